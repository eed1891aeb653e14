/* Change tracking of open disks: the tracking file against a reference set of written blocks
 * kept by the test, across writes, flushes, a resize, reopens, clones, suspend and stop, and
 * what an unclean file does to writable and read-only opens. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/changeTracker.h"
#include "kestor/createType.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"

namespace {

constexpr uint64_t kSectors = 4096; /* 32 blocks of 128 sectors */
constexpr uint64_t kBlock = 128;
constexpr uint32_t kWritable = OPEN_LOCK;

// Header copies the first bytes of the tracking file over this struct unchanged, so field order
// and widths matter: version lands at byte 4, state at 32 and uuid at 44. The tests that alter or
// compare raw file bytes use those same offsets.
struct CtkHeader {
  uint32_t magic, version, zero, headerSize;
  uint64_t capacity;
  // The tests mask state with 3: they expect 0 while a writable tracker holds the file and 1 once
  // it was closed or suspended.
  uint32_t epoch, lastChange, state, blockSize, numBlocks;
  uint8_t uuid[16];
};

// Compares two views of the same writes: reference_, which Write fills with block numbers, and the
// entries that ChangedSince reads back from the tracking file on disk.
class BlockTrackTest : public OpenDiskTest {
 protected:
  /* name.sprx over name.img; tracked by `ctk` when it is not empty. */
  void MakeDisk(const std::string &name, uint64_t sectors, const std::string &ctk) {
    WriteFlat(name + ".img", 'a', sectors);
    DescriptorSpec spec;
    spec.extents = "RW " + std::to_string(sectors) + " FLAT \"" + name + ".img\" 0\n";
    WriteDescriptor(name + ".sprx", spec);
    if (!ctk.empty()) {
      std::string text = ReadScratch(name + ".sprx");
      // This stores just the name. The tracking file itself comes into being at the first writable
      // open.
      text.insert(text.find("createType"), "changeTrackPath=\"" + ctk + "\"\n");
      WriteScratch(name + ".sprx", text);
    }
  }
  /* Writes and records the blocks in the reference. */
  void Write(KestorHandle *handle, uint64_t start, uint64_t sectors) {
    std::string data = Pattern('w', start, sectors);
    ASSERT_EQ(Kestor_WriteSectors(handle, start, sectors, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    // The loop ends at the block of the last sector written, so a request across a boundary counts
    // on both sides: start 127 with 2 sectors gives (127 + 2 - 1) / 128 = 1, hence blocks 0 and 1.
    // The length must be at least 1, as the unsigned subtraction would wrap for 0 sectors at start
    // 0.
    for (uint64_t b = start / kBlock; b <= (start + sectors - 1) / kBlock; b++) {
      reference_.insert(b);
    }
  }
  CtkHeader Header(const std::string &ctk = "disk-ctk.sprx") const {
    CtkHeader header{};
    std::string bytes = ReadScratch(ctk);
    EXPECT_GE(bytes.size(), 512u);
    memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof header));
    return header;
  }
  std::vector<uint32_t> Entries(const std::string &ctk = "disk-ctk.sprx") const {
    std::string bytes = ReadScratch(ctk);
    // Entries are 32-bit numbers that follow the 512-byte header, so index b is block b. The file
    // must hold the whole header, because the unsigned difference would otherwise wrap.
    std::vector<uint32_t> out((bytes.size() - 512) / 4);
    memcpy(out.data(), bytes.data() + 512, out.size() * 4);
    return out;
  }
  /* The blocks whose entries are at least `since`. */
  std::set<uint64_t> ChangedSince(uint32_t since, const std::string &ctk = "disk-ctk.sprx") const {
    std::set<uint64_t> out;
    std::vector<uint32_t> entries = Entries(ctk);
    for (uint64_t b = 0; b < entries.size(); b++) {
      // An entry holds the epoch of the block's latest mark, and 0 means no mark. The second test
      // keeps unmarked blocks out even when since is 0.
      if (entries[b] >= since && entries[b] != 0) {
        out.insert(b);
      }
    }
    return out;
  }
  /* The descriptor's changeTrackPath without its quotes, "(absent)" when it has none. */
  std::string StoredHeaderOf(const std::string &name) const {
    std::string value = StoredHeader(name, "changeTrackPath");
    if (value.size() >= 2 && value.front() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  bool ScratchExists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
  void RemoveScratch(const std::string &name) const {
    // Removing a file that does not exist is no error, which the first round of the stop test
    // relies on.
    std::filesystem::remove(Scratch() + "/" + name);
  }
  static ChangeTracker *Tracker(KestorHandle *handle) { return handle->changeTracker; }

  // Block numbers, not sectors. Tests empty it to collect the marks of one phase, then merge the
  // earlier ones back.
  std::set<uint64_t> reference_;
};

TEST_F(BlockTrackTest, WritesReachTheFileAtFlushAndCloseAndReopensKeepThem) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  ASSERT_NE(Tracker(handle), nullptr);
  EXPECT_EQ(Header().state & 0x3, 0u) << "a tracker in use leaves the file unclean";
  Write(handle, 0, 1);
  Write(handle, 127, 2);    /* crosses into block 1 */
  Write(handle, 1000, 300); /* blocks 7 to 10 */
  Write(handle, kSectors - 1, 1);
  /* Refused writes mark nothing. */
  std::string data(512 * 4, 'x');
  // Sectors 4094 to 4097 run two past the end, and the two that would fit must not be marked
  // either. The mask reduces the result to its low byte, which is compared with the plain error
  // code.
  EXPECT_EQ(Kestor_WriteSectors(handle, kSectors - 2, 4, data.data(), nullptr, nullptr) & 0xff,
            static_cast<uint32_t>(KESTOR_OUTOFRANGE));
  EXPECT_TRUE(ChangedSince(1).empty()) << "marks stay in memory until a flush";
  ASSERT_EQ(ChangeTracker_Flush(Tracker(handle), true), CHANGETRACKER_OK);
  EXPECT_EQ(ChangedSince(1), reference_);
  /* The header holds the epoch of the flushed entries; later marks get a newer one. */
  uint32_t flushed = Header().epoch + 1;

  std::set<uint64_t> before = reference_;
  // Emptied so that Write gathers the second phase alone: 130 / 128 = 1 and 2000 / 128 = 15.
  reference_.clear();
  Write(handle, 130, 1); /* again block 1 */
  Write(handle, 2000, 1);
  Close(handle);
  CtkHeader header = Header();
  EXPECT_EQ(header.state & 0x3, 1u);
  // Block 1 was flushed before and shows up again, so a new write must raise the entry of a block
  // that is already marked.
  EXPECT_EQ(ChangedSince(flushed), reference_);
  reference_.insert(before.begin(), before.end());
  EXPECT_EQ(ChangedSince(1), reference_);

  /* A reopen starts a newer epoch and keeps what the file holds. */
  handle = Open("disk.sprx", kWritable);
  uint32_t reopened = Header().epoch + 1;
  EXPECT_GE(reopened, header.epoch + 1);
  std::set<uint64_t> old = reference_;
  reference_.clear();
  Write(handle, 3000, 129);
  Close(handle);
  EXPECT_EQ(ChangedSince(reopened), reference_);
  reference_.insert(old.begin(), old.end());
  EXPECT_EQ(ChangedSince(1), reference_);
}

TEST_F(BlockTrackTest, ManyRequestsCompletingOnOtherThreadsAreAllMarked) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  std::atomic<int> pending{0};
  std::string data = Pattern('p', 0, 1);
  // Runs once per finished request, possibly on another thread, so the count it lowers is atomic
  // and arrives through the data pointer.
  auto done = [](void *count, KestorError error) {
    EXPECT_EQ(error, KESTOR_SUCCESS);
    static_cast<std::atomic<int> *>(count)->fetch_sub(1);
  };
  for (uint64_t b = 0; b < kSectors / kBlock; b++) {
    // Raised before the request goes out, because the completion may run before the call returns.
    pending.fetch_add(1);
    EXPECT_EQ(Kestor_WriteSectors(handle, b * kBlock, 1, data.data(), done, &pending),
              KESTOR_ASYNC);
    // Write cannot be used here, as it expects a direct success and not KESTOR_ASYNC, so the block
    // is recorded by hand.
    reference_.insert(b);
  }
  // Requests still in flight use data and pending, both local, so the wait has to come before the
  // checks and the close.
  handle->chain->interface->Wait(handle->chain);
  EXPECT_EQ(pending.load(), 0);
  Close(handle);
  EXPECT_EQ(ChangedSince(1), reference_);
}

TEST_F(BlockTrackTest, MarksAfterAResizeReachTheGrownFile) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  Write(handle, 5, 1);
  ASSERT_EQ(ChangeTracker_Resize(Tracker(handle), 2 * kSectors), CHANGETRACKER_OK);
  uint32_t resized = Header().epoch;
  EXPECT_EQ(Header().numBlocks, 2 * kSectors / kBlock);
  Write(handle, 600, 1);
  Close(handle);
  EXPECT_EQ(ChangedSince(1), reference_);
  // Block 4 alone reaches the epoch read after the resize; block 0, marked before it, keeps a
  // lower entry.
  EXPECT_EQ(ChangedSince(resized), (std::set<uint64_t>{600 / kBlock}));
  uint32_t closed = Header().epoch;

  /* The disk grows to the tracker's size: blocks past the old end are tracked as well. */
  MakeDisk("disk", 2 * kSectors, "disk-ctk.sprx");
  // MakeDisk rewrote the flat file and the descriptor but left the tracking file, so blocks 0 and
  // 4 must survive next to the new ones, 4296 / 128 = 33 and 8191 / 128 = 63.
  handle = Open("disk.sprx", kWritable);
  Write(handle, kSectors + 200, 1);
  Write(handle, 2 * kSectors - 1, 1);
  Close(handle);
  EXPECT_EQ(ChangedSince(1), reference_);
  EXPECT_EQ(ChangedSince(closed + 1), (std::set<uint64_t>{(kSectors + 200) / kBlock,
                                                           (2 * kSectors - 1) / kBlock}));
}

TEST_F(BlockTrackTest, OpensWithoutIOAndUncleanFilesFollowTheOpenKind) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  Write(handle, 0, 1);
  Close(handle);
  std::string clean = ReadScratch("disk-ctk.sprx");

  /* Neither a metadata open nor the no-filters flag touches the file. */
  for (uint32_t flags : {OPEN_NOIO, kWritable | OPEN_NO_FILTERS}) {
    SCOPED_TRACE(flags);
    handle = Open("disk.sprx", flags);
    EXPECT_EQ(Tracker(handle), nullptr);
    // Active means that the descriptor names a tracking file, which holds here although no tracker
    // was opened.
    EXPECT_TRUE(Kestor_BlockTrackIsActive(handle));
    Close(handle);
    EXPECT_EQ(ReadScratch("disk-ctk.sprx"), clean);
  }

  /* An unclean file (as a crash leaves it): a read-only open gets a tracker whose queries fail
   * and leaves the file as it is; a writable open makes it anew. */
  std::string unclean = clean;
  // Byte 32 is the low byte of state; zero there clears the two bits that hold 1 after a clean
  // close.
  unclean[32] = 0;
  WriteScratch("disk-ctk.sprx", unclean);
  handle = Open("disk.sprx", kWritable | OPEN_RDONLY);
  ASSERT_NE(Tracker(handle), nullptr);
  EXPECT_EQ(Tracker(handle)->unclean, 1);
  Close(handle);
  EXPECT_EQ(ReadScratch("disk-ctk.sprx"), unclean);

  handle = Open("disk.sprx", kWritable);
  EXPECT_EQ(Tracker(handle)->unclean, 0);
  Close(handle);
  CtkHeader header = Header();
  EXPECT_EQ(header.state & 0x3, 1u);
  EXPECT_NE(memcmp(header.uuid, clean.data() + 44, 16), 0) << "a new change UUID";
  EXPECT_TRUE(ChangedSince(1).empty());

  /* A file of a newer version is not made anew: the disk does not open. */
  std::string newer = ReadScratch("disk-ctk.sprx");
  newer[4] = 2;
  WriteScratch("disk-ctk.sprx", newer);
  LogLines_Clear();
  EXPECT_EQ(TryOpen("disk.sprx", kWritable, &handle),
            Kestor_ChangeTrackErrorToKestor(CHANGETRACKER_UNKNOWNVERSION));
  EXPECT_TRUE(LogLines_Mention("Could not open change tracker"));
  EXPECT_EQ(ReadScratch("disk-ctk.sprx"), newer);
}

TEST_F(BlockTrackTest, StopModesSuspendStopOrRefuse) {
  struct Case {
    uint32_t mode;
    KestorError result;
    bool fileStays;
    bool named;
    bool tracking; /* the handle still marks writes */
  };
  const Case kCases[] = {
      {KESTOR_BLOCKTRACK_KEEP, KESTOR_SUCCESS, true, true, true},
      {KESTOR_BLOCKTRACK_SUSPEND, KESTOR_SUCCESS, true, true, false},
      {KESTOR_BLOCKTRACK_STOP, KESTOR_SUCCESS, false, false, false},
      {3, KESTOR_INVAL, true, true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mode);
    MakeDisk("disk", kSectors, "disk-ctk.sprx");
    // MakeDisk restores the descriptor entry that a stop took out; removing the file makes the
    // open below start without marks of the previous round.
    RemoveScratch("disk-ctk.sprx");
    reference_.clear();
    KestorHandle *handle = Open("disk.sprx", kWritable);
    Write(handle, 0, 1);
    EXPECT_EQ(Kestor_BlockTrackStop(handle, c.mode), c.result);
    EXPECT_EQ(Tracker(handle) != nullptr, c.tracking);
    EXPECT_EQ(Kestor_BlockTrackIsActive(handle), c.named);
    char *name = Kestor_BlockTrackFileName(handle);
    EXPECT_EQ(name != nullptr, c.named);
    if (name != nullptr) {
      // The descriptor stores a bare name, while this call returns a full path that the caller
      // frees.
      EXPECT_EQ(std::string(name), Path("disk-ctk.sprx"));
    }
    free(name);
    if (!c.tracking) {
      /* A suspended file is clean and holds the marks made before. */
      if (c.fileStays) {
        EXPECT_EQ(Header().state & 0x3, 1u);
        EXPECT_EQ(ChangedSince(1), reference_);
      }
      std::string data = Pattern('s', 0, 1);
      // Called directly, since Write would add block 15 to reference_. For the suspended file, the
      // comparison after the close then proves that this write left no mark.
      EXPECT_EQ(Kestor_WriteSectors(handle, 2000, 1, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
    }
    Close(handle);
    EXPECT_EQ(ScratchExists("disk-ctk.sprx"), c.fileStays);
    EXPECT_EQ(StoredHeaderOf("disk.sprx") != "(absent)", c.named);
    if (c.fileStays) {
      EXPECT_EQ(ChangedSince(1), reference_);
    }
  }
}

TEST_F(BlockTrackTest, ANotTrackedDiskHasNoNameAndNullHandlesAreRefused) {
  MakeDisk("disk", kSectors, "");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  EXPECT_FALSE(Kestor_BlockTrackIsActive(handle));
  EXPECT_EQ(Kestor_BlockTrackFileName(handle), nullptr);
  EXPECT_EQ(Kestor_BlockTrackStop(handle, KESTOR_BLOCKTRACK_STOP), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_BlockTrackCheckSupported(handle, CREATETYPE_VHDX), KESTOR_SUCCESS);
  EXPECT_FALSE(Kestor_BlockTrackIsActive(nullptr));
  EXPECT_TRUE(LogLines_Mention("Kestor_BlockTrackIsActive called on invalid disk handle."));
  EXPECT_EQ(Kestor_BlockTrackFileName(nullptr), nullptr);
  EXPECT_TRUE(LogLines_Mention("Kestor_BlockTrackFileName provided invalid diskHandle."));

  /* Naming the file turns tracking on from the next open. */
  EXPECT_EQ(Kestor_BlockTrackSetFileName(handle), KESTOR_SUCCESS);
  EXPECT_EQ(StoredHeaderOf("disk.sprx"), "disk-ctk.sprx");
  // The same type was accepted a moment ago: VHDX is refused once the disk names a tracking file.
  EXPECT_EQ(Kestor_BlockTrackCheckSupported(handle, CREATETYPE_VHDX), KESTOR_INVAL);
  EXPECT_EQ(Kestor_BlockTrackCheckSupported(handle, CREATETYPE_MONOLITHIC_SPARSE),
            KESTOR_SUCCESS);
  Close(handle);
  EXPECT_FALSE(ScratchExists("disk-ctk.sprx"));
  handle = Open("disk.sprx", kWritable);
  Write(handle, 300, 1);
  Close(handle);
  EXPECT_EQ(ChangedSince(1), reference_);
}

TEST_F(BlockTrackTest, ACloneCarriesEveryMarkIncludingThoseNotYetInTheFile) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  MakeDisk("copy", kSectors, "");
  KestorHandle *source = Open("disk.sprx", kWritable);
  Write(source, 0, 1);
  ASSERT_EQ(ChangeTracker_Flush(Tracker(source), true), CHANGETRACKER_OK);
  Write(source, 1500, 1); /* only in memory */
  KestorHandle *target = Open("copy.sprx", kWritable);
  ASSERT_EQ(Kestor_BlockTrackClone(source, Path("copy.sprx").c_str(), target), KESTOR_SUCCESS);
  EXPECT_EQ(StoredHeaderOf("copy.sprx"), "copy-ctk.sprx");
  ASSERT_NE(Tracker(target), nullptr);
  std::string data = Pattern('c', 0, 1);
  // Block 3000 / 128 = 23 belongs to the copy alone, so it is added to cloned and not to
  // reference_, and the source's file must not show it.
  ASSERT_EQ(Kestor_WriteSectors(target, 3000, 1, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  Close(target);
  Close(source);
  EXPECT_EQ(ChangedSince(1), reference_);
  std::set<uint64_t> cloned = reference_;
  cloned.insert(3000 / kBlock);
  EXPECT_EQ(ChangedSince(1, "copy-ctk.sprx"), cloned);

  /* A source opened without I/O clones from its file. */
  MakeDisk("other", kSectors, "");
  // This open has no tracker, so blocks 0 and 11 have to come from the file, which the close above
  // completed.
  source = Open("disk.sprx", OPEN_NOIO);
  target = Open("other.sprx", kWritable);
  ASSERT_EQ(Kestor_BlockTrackClone(source, Path("other.sprx").c_str(), target), KESTOR_SUCCESS);
  Close(target);
  Close(source);
  EXPECT_EQ(ChangedSince(1, "other-ctk.sprx"), reference_);
}

TEST_F(BlockTrackTest, ARawMappingCloneCopiesTheFileAndTracksWithIt) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  Write(handle, 700, 1);
  Close(handle);
  MakeDisk("rdm", kSectors, "");
  handle = Open("rdm.sprx", kWritable);
  ASSERT_EQ(Kestor_BlockTrackRdmClone(Path("disk-ctk.sprx").c_str(), handle), KESTOR_SUCCESS);
  EXPECT_EQ(StoredHeaderOf("rdm.sprx"), "rdm-ctk.sprx");
  // Marks block 0 through the handle that was open during the clone, beside block 5 copied from
  // the other file.
  Write(handle, 100, 1);
  Close(handle);
  EXPECT_EQ(ChangedSince(1, "rdm-ctk.sprx"), reference_);
  handle = Open("rdm.sprx", kWritable);
  EXPECT_EQ(Kestor_BlockTrackRdmClone(Path("missing-ctk.sprx").c_str(), handle) & 0xff,
            static_cast<uint32_t>(KESTOR_CHANGETRACK));
  EXPECT_TRUE(LogLines_Mention("Failed to copy change tracking info from"));
  Close(handle);
}

TEST_F(BlockTrackTest, TheLastStopClosesTheTrackerOfADiskLeftOpen) {
  MakeDisk("disk", kSectors, "disk-ctk.sprx");
  KestorHandle *handle = Open("disk.sprx", kWritable);
  // Kestor_Exit closes this handle, so it first leaves the fixture's list of open handles;
  // otherwise it could be closed a second time.
  std::erase(open_, handle);
  Write(handle, 900, 1);
  Kestor_Exit();
  // Started again so that what runs afterwards finds the library initialised.
  ASSERT_TRUE(Kestor_InitLibrary());
  EXPECT_EQ(Header().state & 0x3, 1u);
  EXPECT_EQ(ChangedSince(1), reference_);
}

}  // namespace
