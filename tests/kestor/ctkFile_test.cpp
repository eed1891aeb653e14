/*
 * Tests the change tracker against the bytes of its file: a 512-byte header followed by one 32-bit
 * epoch per block of the disk. The fixture creates, opens and closes trackers on a scratch
 * directory and reads the file back on its own, without the tracker's reader. Write sends a mark
 * both to the tracker and to a reference kept in the test, and CheckPoints compares that reference
 * with the entries in the file. Marks stay in memory until a flush, resize, clone or close, so one
 * of these must come before a check. Further tests damage the file, leave it unclean, move or
 * delete it, or make a map allocation fail.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kestor/changeTracker.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/bitVector.h"
#include "misc/msgfmt.h"
#include "objlib/objLib.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "user/uuid.h"

/* The tracker's map allocations go through this wrapper (linked with --wrap), so that a test can
 * make the next one fail as a heap without memory would. */
namespace {
// The number of coming allocations that shall fail; each failed call takes one off, so a test sets
// it right before the call it aims at.
int failAllocs = 0;
}
extern "C" BitVector *__real__Z15BitVector_Allocj(uint32_t numBits);
// The linker's --wrap sends calls for a symbol to __wrap_ plus its name and offers the real
// function as __real_ plus its name. The symbol here is the mangled C++ name, hence the extern
// "C"; a changed name or parameter type of BitVector_Alloc changes the symbol, and these two names
// and the link option must follow.
extern "C" BitVector *__wrap__Z15BitVector_Allocj(uint32_t numBits) {
  if (failAllocs > 0) {
    failAllocs--;
    return nullptr;
  }
  return __real__Z15BitVector_Allocj(numBits);
}

namespace {

constexpr uint64_t kCapacity = 2097152;  // 16,384 blocks of 128 sectors
constexpr uint64_t kBlock = 128;

// The file's header as it lies on disk. The fields pack without gaps: capacity at 16, epoch at 24,
// state at 32, blockSize at 36, numBlocks at 40. The uuid ends at 60, but the struct is 64 bytes
// long because of the alignment of capacity.
struct Header {
  uint32_t magic, version, zero, headerSize;
  uint64_t capacity;
  uint32_t epoch, lastChange, state, blockSize, numBlocks;
  uint8_t uuid[16];
};
static_assert(offsetof(Header, uuid) == 44);

class CtkFileTest : public StateDirTest {
 protected:
  static void SetUpTestSuite() { LogLines_Attach(); }
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(ObjLib_Init());
    // The tracker is given paths in Windows form, while the test looks at the same files through
    // Host and ReadScratch in the host's own form.
    disk_ = WinScratch() + "\\disk.sprx";
    ctk_ = WinScratch() + "\\disk-ctk.sprx";
    LogLines_Clear();
  }
  void TearDown() override {
    // The tracker still has its file open, so it is closed before the object library goes down and
    // before the scratch directory is cleaned up. The pointer is null when a test has already
    // closed it, which ChangeTracker_Close accepts.
    ChangeTracker_Close(tracker_);
    ObjLib_Exit();
    // An allocation failure that was set but not used up would otherwise hit the next test.
    failAllocs = 0;
    StateDirTest::TearDown();
  }

  std::string Host(const std::string &name) const { return Scratch() + "/" + name; }
  Header ReadHeader(const std::string &name = "disk-ctk.sprx") const {
    Header h{};
    std::string bytes = ReadScratch(name);
    EXPECT_GE(bytes.size(), 512u);
    // A file shorter than the header fills only the front of the struct; the rest stays zero.
    memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
  }
  std::vector<uint32_t> Entries(const std::string &name = "disk-ctk.sprx") const {
    std::string bytes = ReadScratch(name);
    // The file must hold at least its 512-byte header, or the unsigned subtraction wraps. A file
    // of 66,048 bytes gives 65,536 / 4 = 16,384 entries.
    std::vector<uint32_t> out((bytes.size() - 512) / 4);
    memcpy(out.data(), bytes.data() + 512, out.size() * 4);
    return out;
  }
  // Reads the whole file, lets the caller change the header and writes everything back, so no
  // tracker should have the file open meanwhile.
  void PatchHeader(const std::function<void(Header &)> &change,
                   const std::string &name = "disk-ctk.sprx") const {
    std::string bytes = ReadScratch(name);
    Header h;
    memcpy(&h, bytes.data(), sizeof h);
    change(h);
    memcpy(bytes.data(), &h, sizeof h);
    WriteScratch(name, bytes);
  }
  // Leaves a cleanly closed file (state 1) on disk and does not touch tracker_, so a test can go
  // on with Open or alter the file first.
  void CreateClosed(uint64_t capacity = kCapacity) {
    ChangeTracker *t = nullptr;
    ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Create(ctk_.c_str(), disk_.c_str(), capacity, 0, &t));
    ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(t));
  }
  void CloseTracker() {
    ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(tracker_));
    // Without this, TearDown or the next Open would close the freed tracker a second time.
    tracker_ = nullptr;
  }
  // Closes the fixture's tracker first, which also writes its pending marks, so that one file is
  // never held by two of them. Flags of 0 open it for writing.
  ChangeTrackerError Open(uint32_t flags = 0, uint64_t capacity = kCapacity) {
    CloseTracker();
    return ChangeTracker_Open(ctk_.c_str(), disk_.c_str(), flags, capacity, &tracker_);
  }

  /*
   * The reference kept beside the tracker: the blocks written since each backup point. A backup
   * point is the header's epoch after a flush; the blocks whose entries exceed it must be
   * exactly the blocks written after it.
   */
  void Write(uint64_t start, uint64_t count) {
    ChangeTracker_MarkChanged(tracker_, start, count);
    uint64_t end = std::min(start + count, tracker_->capacity);
    // Write(300, 200) ends at 500 and covers blocks 300 / 128 = 2 to 499 / 128 = 3. The test start
    // < end is needed for empty writes: Write(5000, 0) would otherwise count block 39, as both
    // 5000 and 4999 lie in it.
    for (uint64_t b = start / tracker_->blockSize; start < end && b <= (end - 1) / tracker_->blockSize;
         b++) {
      // The mark is newer than each point taken so far, so it belongs to all of them. Sectors are
      // stored, not block numbers, because a resize may change the block size.
      for (Point &p : points_) {
        p.written.insert(b * tracker_->blockSize);
      }
    }
  }
  // The epoch comes from the file, not from the tracker's memory, so marks still pending at this
  // moment count as written after the point.
  void TakePoint() { points_.push_back({ReadHeader().epoch, {}}); }
  void CheckPoints(const std::string &name = "disk-ctk.sprx") {
    Header h = ReadHeader(name);
    std::vector<uint32_t> entries = Entries(name);
    for (const Point &p : points_) {
      SCOPED_TRACE("since epoch " + std::to_string(p.epoch));
      std::set<uint64_t> changed;
      for (uint32_t b = 0; b < entries.size(); b++) {
        // Strictly greater: an entry equal to the point's epoch was written before the point was
        // taken.
        if (entries[b] > p.epoch) {
          changed.insert(uint64_t{b} * h.blockSize);
        }
      }
      // A block is changed when any sector of it was written: compare by the file's blocks.
      std::set<uint64_t> expected;
      for (uint64_t sector : p.written) {
        // Rounds down to the start of the file's block: sector 384 in blocks of 256 becomes 384 /
        // 256 * 256 = 256.
        expected.insert(sector / h.blockSize * h.blockSize);
      }
      EXPECT_EQ(expected, changed);
    }
  }

  struct Point {
    uint32_t epoch;
    std::set<uint64_t> written;  // first sectors of the blocks written since
  };
  std::vector<Point> points_;
  std::string disk_, ctk_;
  ChangeTracker *tracker_ = nullptr;
};

TEST(CtkFileName, TheWordGoesBeforeTheExtensionOfTheBaseName) {
  struct Case {
    const char *disk, *ctk;
  };
  // Only a dot in the base name starts an extension, so "vms.d\\disk" gets the word at its end,
  // and with several dots the last one counts. A drive letter without a backslash stays in front
  // as it is.
  const Case kCases[] = {
      {"D:\\vms\\disk.sprx", "D:\\vms\\disk-ctk.sprx"},
      {"disk", "disk-ctk"},
      {"disk.sprx", "disk-ctk.sprx"},
      {"\\disk.sprx", "\\disk-ctk.sprx"},
      {"D:\\vms.d\\disk", "D:\\vms.d\\disk-ctk"},
      {"D:\\vms\\disk.a.sprx", "D:\\vms\\disk.a-ctk.sprx"},
      {"D:disk.sprx", "D:disk-ctk.sprx"},
  };
  for (const Case &c : kCases) {
    char *name = ChangeTracker_FileName(c.disk);
    EXPECT_STREQ(c.ctk, name) << c.disk;
    free(name);
  }
}

TEST(CtkFileErrors, TextsCarryTheTrackersMessageIdsAndTheErrorModelFindsThem) {
  EXPECT_STREQ(MSG_MAGIC "(msg.changetracker.NEEDREINIT)Change tracking invalid or disk in use",
               ChangeTracker_ErrorText(CHANGETRACKER_NEEDREINIT));
  // ErrorMsg gives the plain text, without the magic and the message id that ErrorText puts in
  // front; a code out of range, like 23, gets a text of its own and not null.
  EXPECT_STREQ("Nonmatching disk size", ChangeTracker_ErrorMsg(CHANGETRACKER_INVALIDSIZE));
  EXPECT_STREQ("Invalid change tracker error code", ChangeTracker_ErrorMsg(23));
  // Takes the code into the general error model and back to a text, which must still be the
  // tracker's own with its message id.
  EXPECT_STREQ(ChangeTracker_ErrorText(CHANGETRACKER_IO),
               Kestor_Err2MsgString(Kestor_ChangeTrackErrorToKestor(CHANGETRACKER_IO)));
}

TEST_F(CtkFileTest, BlockSizeFollowsTheCapacityAndTheRequest) {
  struct Case {
    uint64_t capacity, requested;
    ChangeTrackerError result;
    uint64_t blockSize;
    uint32_t numBlocks;
    const char *log;
  };
  // With no request the block size starts at 128 and doubles until the map is small enough:
  // 1073741824 sectors make 8,388,608 blocks of 128, 4,194,304 of 256 and 2,097,152 of 512, which
  // fits. A requested size is raised to 128 if smaller but never doubled, so 4294967296 with 128
  // is refused while 2048 works. The number of blocks rounds up: 1000 sectors need 8 blocks of
  // 128, and 2097152 sectors need 2,098 blocks of 1000.
  const Case kCases[] = {
      {2097152, 0, CHANGETRACKER_OK, 128, 16384, "Auto blocksize for size 2097152 is 128."},
      {1073741824, 0, CHANGETRACKER_OK, 512, 2097152, "Auto blocksize for size 1073741824 is 512."},
      {0x10000000 + 1023, 0, CHANGETRACKER_OK, 128, 2097160, nullptr},  // rounds down to 2^28
      {0x10000000 + 1024, 0, CHANGETRACKER_OK, 256, 1048580, nullptr},  // doubles at least once
      {1000, 0, CHANGETRACKER_OK, 128, 8, nullptr},
      {0, 0, CHANGETRACKER_OK, 128, 0, nullptr},
      {kCapacity, 64, CHANGETRACKER_OK, 128, 16384,
       "Rounding block size up to minimum of 128 sectors."},
      {kCapacity, 1000, CHANGETRACKER_OK, 1000, 2098, nullptr},
      {4294967296, 128, CHANGETRACKER_MAPTOOBIG, 0, 0, nullptr},
      {4294967296, 2048, CHANGETRACKER_OK, 2048, 2097152, nullptr},
      {UINT64_MAX, 0, CHANGETRACKER_MAPTOOBIG, 0, 0, nullptr},  // no 32-bit block size fits
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.requested));
    LogLines_Clear();
    ChangeTracker *t = nullptr;
    // A null path makes a tracker that lives in memory only, so the cases leave no files. When the
    // creation is refused, t stays null.
    ASSERT_EQ(c.result, ChangeTracker_Create(nullptr, disk_.c_str(), c.capacity, c.requested, &t));
    if (t != nullptr) {
      EXPECT_EQ(c.blockSize, t->blockSize);
      EXPECT_EQ(c.numBlocks, t->numBlocks);
      EXPECT_EQ(1u, t->currentEpoch);
      EXPECT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(t));
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.log));
    }
  }
}

TEST_F(CtkFileTest, ANewFileHoldsTheHeaderAndOneZeroEntryPerBlock) {
  ChangeTracker *t = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Create(ctk_.c_str(), disk_.c_str(), kCapacity, 0, &t));
  // The header plus 16,384 entries of 4 bytes.
  EXPECT_EQ(512u + 65536u, std::filesystem::file_size(Host("disk-ctk.sprx")));
  Header h = ReadHeader();
  EXPECT_EQ(0xF61972A2u, h.magic);
  EXPECT_EQ(1u, h.version);
  EXPECT_EQ(0u, h.zero);
  EXPECT_EQ(512u, h.headerSize);
  EXPECT_EQ(kCapacity, h.capacity);
  EXPECT_EQ(1u, h.epoch);
  EXPECT_EQ(0u, h.state);  // in use
  EXPECT_EQ(128u, h.blockSize);
  EXPECT_EQ(16384u, h.numBlocks);
  char *uuid = Uuid_FormatSpaced(h.uuid);
  EXPECT_STREQ(t->changeUuid, uuid);
  free(uuid);
  // Zero means never written: the first epoch is 1, so no mark can leave a zero.
  EXPECT_EQ(std::vector<uint32_t>(16384, 0), Entries());
  // The uuid ends at 60, and 60 + 452 = 512: the rest of the header must be zeros.
  std::string rest = ReadScratch("disk-ctk.sprx").substr(60, 452);
  EXPECT_EQ(std::string(452, '\0'), rest);
  EXPECT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(t));
  // Closing sets bit 0 of the state, and this is how a later open tells a clean file from one left
  // in use.
  EXPECT_EQ(1u, ReadHeader().state);
}

TEST_F(CtkFileTest, MarksReachTheFileAcrossFlushesReopenAndResize) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  TakePoint();
  Write(0, 1);
  Write(300, 200);                     // blocks 2 and 3
  Write(kCapacity - 10, 100);          // clipped at the end: the last block only
  Write(kCapacity, 5);                 // wholly past the end: nothing
  Write(5000, 0);                      // nothing
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  CheckPoints();
  TakePoint();
  // A flush that changes nothing keeps the epochs: later marks still reach the file.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  Write(128 * 4000, 128);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  CheckPoints();
  TakePoint();
  // Not flushed on purpose: the close inside Open has to bring this mark to the file.
  Write(128 * 5000, 1);
  ASSERT_EQ(CHANGETRACKER_OK, Open());  // closes (sync) and reopens writable
  // A writable open clears the clean bit in the file at once, so that a crash from here on can be
  // noticed.
  EXPECT_EQ(0u, ReadHeader().state & 1);
  CheckPoints();
  TakePoint();
  Write(128 * 6000, 1);
  Write(0, 1);                         // rewritten: newer than every point
  // Growing without a new block size; then marks past the old number of blocks.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Resize(tracker_, 2 * kCapacity));
  EXPECT_EQ(32768u, ReadHeader().numBlocks);
  // No flush comes before this check: the resize itself must have written the marks on blocks 6000
  // and 0.
  CheckPoints();
  TakePoint();
  // Block 16,387, which exists only since the resize; the map must have grown together with the
  // header.
  Write(kCapacity + 128 * 3, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  CheckPoints();
  TakePoint();
  // A resize that changes nothing, then marks, then close.
  Write(2 * kCapacity - 1, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Resize(tracker_, 2 * kCapacity));
  Write(128 * 7, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(tracker_));
  tracker_ = nullptr;
  CheckPoints();
  EXPECT_EQ(1u, ReadHeader().state);
  EXPECT_EQ(512u + 4 * 32768u, std::filesystem::file_size(Host("disk-ctk.sprx")));
}

TEST_F(CtkFileTest, ThePeriodicFlushActsOnTheHundredThousandthCall) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  TakePoint();
  Write(128, 1);
  for (int i = 0; i < 99999; i++) {
    ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, false));
  }
  // 99,999 unforced calls only count down; the mark is still in memory and the file is unchanged.
  EXPECT_EQ(std::vector<uint32_t>(16384, 0), Entries());
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, false));
  EXPECT_EQ(1, LogLines_Count("KESTOR-CTK   : Periodic flush was triggered for"));
  CheckPoints();
  // The countdown starts again at its full length after it has fired.
  EXPECT_EQ(100000, tracker_->flushCountdown);
}

TEST_F(CtkFileTest, ShrinkingAndGrowingPastTheMapLimitReblocksTheEntries) {
  // 2^28 sectors keep blocks of 128: 2,097,152 entries; twice that needs blocks of 256.
  const uint64_t capacity = uint64_t{1} << 28;
  ChangeTracker *t = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Create(ctk_.c_str(), disk_.c_str(), capacity, 0, &t));
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(t));
  ASSERT_EQ(CHANGETRACKER_OK, Open(0, capacity));
  Write(0, 1);                                  // block 0 in the first epoch
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  Write(128, 1);                                // block 1 later: block 0 of 256 takes the newer
  Write(128 * 9001, 1);                         // block 9001 -> 4500 of 256
  Write(capacity - 1, 1);                       // the last block -> the last block of 256
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  std::vector<uint32_t> before = Entries();
  // 2^29 sectors would need 4,194,304 blocks of 128, so the size doubles to 256 and the entries
  // are merged in pairs.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Resize(tracker_, 2 * capacity));
  EXPECT_TRUE(LogLines_Mention("Resized change tracking block size from 128 to 256"));
  Header h = ReadHeader();
  EXPECT_EQ(256u, h.blockSize);
  EXPECT_EQ(2097152u, h.numBlocks);
  EXPECT_EQ(2 * capacity, h.capacity);
  std::vector<uint32_t> after = Entries();
  ASSERT_EQ(2097152u, after.size());
  for (uint32_t k = 0; k < after.size(); k++) {
    // The newer of the two old epochs must win, or a backup point between them would miss a
    // change. The 2,097,152 old entries fill the first 1,048,576 new ones; the blocks after them
    // belong to the added half and start at zero.
    uint32_t expected = k < 1048576 ? std::max(before[2 * k], before[2 * k + 1]) : 0;
    // ASSERT and not EXPECT, so that a wrong merge stops at the first entry instead of reporting
    // up to two million of them.
    ASSERT_EQ(expected, after[k]) << k;
  }
  EXPECT_EQ(before[1], after[0]);
  EXPECT_NE(0u, after[4500]);
  EXPECT_NE(0u, after[1048575]);
  // Shrinking keeps the block size and cuts the file.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Resize(tracker_, 256 * 10));
  EXPECT_EQ(512u + 40u, std::filesystem::file_size(Host("disk-ctk.sprx")));
  EXPECT_EQ(256u, ReadHeader().blockSize);
  EXPECT_EQ(after[0], Entries()[0]);
}

TEST_F(CtkFileTest, AnUncleanFileIsRecreatedForWritingAndUncleanForReading) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  std::string uuid = tracker_->changeUuid;
  Write(0, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  // Left as a crash leaves it: state 0, with entries.
  std::string crashed = ReadScratch("disk-ctk.sprx");
  ASSERT_EQ(0u, ReadHeader().state);
  CloseTracker();
  WriteScratch("disk-ctk.sprx", crashed);

  ASSERT_EQ(CHANGETRACKER_OK, Open(OPEN_RDONLY));
  EXPECT_TRUE(tracker_->unclean);
  EXPECT_TRUE(LogLines_Mention("Change tracking info is unclean. Queries will fail."));
  // A read-only open reports the problem through the unclean flag and must leave the file as it
  // is.
  EXPECT_TRUE(crashed == ReadScratch("disk-ctk.sprx"));

  // Without I/O cleanliness is not demanded.
  ASSERT_EQ(CHANGETRACKER_OK, Open(OPEN_NOIO));
  EXPECT_FALSE(tracker_->unclean);
  EXPECT_EQ(uuid, tracker_->changeUuid);
  CloseTracker();
  // Closing a tracker opened without I/O must not set the clean bit either, or the next open would
  // trust entries that a crash left behind.
  EXPECT_TRUE(crashed == ReadScratch("disk-ctk.sprx"));

  LogLines_Clear();
  // A temporary file left by an earlier attempt must not stop the file from being recreated, and
  // it must be gone afterwards.
  WriteScratch("disk-ctk.sprx-tmp", "leftover");
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  EXPECT_TRUE(LogLines_Mention("Change tracking invalid; reinitializing."));
  // The old entries are lost, so the recreated file gets a new uuid; with the old one, a reader
  // could not tell that its remembered epoch no longer fits.
  EXPECT_NE(uuid, tracker_->changeUuid);
  EXPECT_FALSE(std::filesystem::exists(Host("disk-ctk.sprx-tmp")));
  EXPECT_EQ(std::vector<uint32_t>(16384, 0), Entries());
}

TEST_F(CtkFileTest, DamagedFilesAreRefusedEachWithItsError) {
  struct Case {
    const char *name;
    std::function<void(std::string &)> damage;
    ChangeTrackerError refusal;  // what the header check finds
    ChangeTrackerError writable;  // what a writable open returns
  };
  auto field = [](size_t offset, uint32_t value) {
    // Captured by value, since offset and value are gone by the time the damage is applied. The
    // offsets used below are those of Header.
    return [=](std::string &bytes) { memcpy(bytes.data() + offset, &value, 4); };
  };
  // Only an unknown version refuses the open in both modes. With any other damage a writable open
  // makes the file anew, and a read-only one succeeds with an unclean tracker. In the last case 3
  // has the clean bit set as well, so bit 1 alone must cause the refusal.
  const Case kCases[] = {
      {"bad magic", field(0, 0xF61972A3), CHANGETRACKER_INVSIGNATURE, CHANGETRACKER_OK},
      {"version 2", field(4, 2), CHANGETRACKER_UNKNOWNVERSION, CHANGETRACKER_UNKNOWNVERSION},
      {"header size", field(12, 256), CHANGETRACKER_NEEDREINIT, CHANGETRACKER_OK},
      {"block size 0", field(36, 0), CHANGETRACKER_NEEDREINIT, CHANGETRACKER_OK},
      {"block size 64", field(36, 64), CHANGETRACKER_NEEDREINIT, CHANGETRACKER_OK},
      {"too few blocks", field(40, 16383), CHANGETRACKER_NEEDREINIT, CHANGETRACKER_OK},
      {"short file", [](std::string &b) { b.resize(b.size() - 4); }, CHANGETRACKER_NEEDREINIT,
       CHANGETRACKER_OK},
      {"long file", [](std::string &b) { b += std::string(4, '\0'); }, CHANGETRACKER_NEEDREINIT,
       CHANGETRACKER_OK},
      {"no header", [](std::string &b) { b.resize(100); }, CHANGETRACKER_NEEDREINIT,
       CHANGETRACKER_OK},
      {"state bit 1", field(32, 3), CHANGETRACKER_NEEDREINIT, CHANGETRACKER_OK},
  };
  CreateClosed();
  const std::string good = ReadScratch("disk-ctk.sprx");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    for (uint32_t flags : {uint32_t{OPEN_RDONLY}, uint32_t{0}}) {
      // The tracker of the previous round has to let go of the file before the damaged bytes are
      // written, as its close writes to the file too. The damage is applied afresh for each mode,
      // since a writable open repairs it.
      CloseTracker();
      std::string bytes = good;
      c.damage(bytes);
      WriteScratch("disk-ctk.sprx", bytes);
      LogLines_Clear();
      ASSERT_EQ(flags == 0 ? c.writable : c.refusal == CHANGETRACKER_UNKNOWNVERSION
                                              ? CHANGETRACKER_UNKNOWNVERSION
                                              : CHANGETRACKER_OK,
                Open(flags));
      // The reason is logged even when the open as a whole succeeds.
      EXPECT_TRUE(LogLines_Mention(std::string("Could not open change tracking file \"") + ctk_ +
                                   "\": " + ChangeTracker_ErrorMsg(c.refusal) + "."));
      // This is the refused version: the file must not be touched, as a recreation would destroy
      // data in a format this code does not know.
      if (tracker_ == nullptr) {
        EXPECT_TRUE(bytes == ReadScratch("disk-ctk.sprx"));
      } else if (flags != 0) {
        EXPECT_TRUE(tracker_->unclean);
        EXPECT_TRUE(bytes == ReadScratch("disk-ctk.sprx"));
      } else {
        EXPECT_EQ(good.size(), ReadScratch("disk-ctk.sprx").size());
        EXPECT_EQ(0xF61972A2u, ReadHeader().magic);
      }
    }
  }
  // A file of another disk size, and a missing file.
  CloseTracker();
  // The file itself is sound and clean; only its capacity differs from the one that Open passes.
  CreateClosed(kCapacity * 2);
  ASSERT_EQ(CHANGETRACKER_OK, Open(OPEN_RDONLY));
  EXPECT_TRUE(tracker_->unclean);
  EXPECT_TRUE(LogLines_Mention("Change tracking info size mismatch. Need re-init"));
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  // The recreated file takes the capacity given by the caller, not the one it had before.
  EXPECT_EQ(kCapacity, ReadHeader().capacity);
  CloseTracker();
  std::filesystem::remove(Host("disk-ctk.sprx"));
  LogLines_Clear();
  ASSERT_EQ(CHANGETRACKER_OK, Open(OPEN_RDONLY));
  EXPECT_TRUE(tracker_->unclean);
  EXPECT_TRUE(LogLines_Mention("is missing."));
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  EXPECT_FALSE(tracker_->unclean);
  EXPECT_TRUE(std::filesystem::exists(Host("disk-ctk.sprx")));
}

TEST_F(CtkFileTest, TheStateBitsAboveTheTwoFlagsStayAsRead) {
  CreateClosed();
  // The closed file has state 1, which becomes 0xF1. Opening clears bit 0 and gives 0xF0, and
  // closing sets it again.
  PatchHeader([](Header &h) { h.state |= 0xF0; });
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  EXPECT_EQ(0xF0u, ReadHeader().state);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(tracker_));
  tracker_ = nullptr;
  EXPECT_EQ(0xF1u, ReadHeader().state);
}

TEST_F(CtkFileTest, ACloneCarriesTheEntriesAndBothTakeLaterMarks) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  TakePoint();
  Write(128 * 10, 1);
  const std::string cloneDisk = WinScratch() + "\\copy.sprx";
  WriteScratch("copy-ctk.sprx", "leftover");
  ChangeTracker *clone = nullptr;
  // The mark on block 10 is still pending here. The clone has to write it out first, since both
  // files are checked below without a flush.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Clone(tracker_, cloneDisk.c_str(), &clone));
  EXPECT_TRUE(LogLines_Mention("ChangeTrackerCloneFD: clobbering leftover CTK file"));
  EXPECT_STREQ((WinScratch() + "\\copy-ctk.sprx").c_str(), clone->path);
  // The clone keeps the uuid, so an epoch remembered for the source is valid for the copy too.
  EXPECT_STREQ(tracker_->changeUuid, clone->changeUuid);
  CheckPoints("copy-ctk.sprx");
  CheckPoints();
  // A clone whose flush changed nothing: the marks after it still reach the source.
  ChangeTracker *second = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK,
            ChangeTracker_Clone(tracker_, (WinScratch() + "\\second.sprx").c_str(), &second));
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(second));
  Write(128 * 11, 1);
  // Marked directly and not through Write, as the reference follows only the source. Block 11 is
  // marked in the source alone and must stay zero in the copy.
  ChangeTracker_MarkChanged(clone, 128 * 12, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(clone));
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  CheckPoints();
  std::vector<uint32_t> copied = Entries("copy-ctk.sprx");
  EXPECT_NE(0u, copied[10]);
  EXPECT_EQ(0u, copied[11]);
  // Block 12 was marked after the clone was taken, so its epoch must be newer than that of block
  // 10.
  EXPECT_GT(copied[12], copied[10]);
  EXPECT_EQ(1u, ReadHeader("copy-ctk.sprx").state);

  // From a file by name; a missing source is NOTOPEN and makes nothing.
  ChangeTracker *byName = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_CloneFile(ctk_.c_str(), kCapacity, 0,
                                                      (WinScratch() + "\\third").c_str(), &byName));
  EXPECT_EQ(Entries(), Entries("third-ctk"));
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(byName));
  EXPECT_EQ(CHANGETRACKER_NOTOPEN,
            ChangeTracker_CloneFile((WinScratch() + "\\none-ctk").c_str(), kCapacity, 0,
                                    (WinScratch() + "\\fourth").c_str(), &byName));
  EXPECT_FALSE(std::filesystem::exists(Host("fourth-ctk")));

  // A tracker without a file clones into a fresh tracker and file.
  ChangeTracker *memoryOnly = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Create(nullptr, disk_.c_str(), kCapacity, 256, &memoryOnly));
  ASSERT_EQ(CHANGETRACKER_OK,
            ChangeTracker_Clone(memoryOnly, (WinScratch() + "\\fifth").c_str(), &byName));
  // The fresh file takes over the block size of 256 and not the automatic 128. There was no file
  // whose history could go on, hence the new uuid below.
  EXPECT_EQ(256u, ReadHeader("fifth-ctk").blockSize);
  EXPECT_NE(std::string(memoryOnly->changeUuid), byName->changeUuid);
  ChangeTracker_Close(byName);
  ChangeTracker_Close(memoryOnly);
}

TEST_F(CtkFileTest, RenameMovesTheFileAndARenameOntoItselfKeepsIt) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  Write(0, 1);
  // The new name is the one the file already has. Clearing away a leftover at the target would
  // delete the tracker's own file here, so the same name must be noticed first, also when only the
  // case differs, as in the next call.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Rename(tracker_, disk_.c_str()));
  ASSERT_TRUE(std::filesystem::exists(Host("disk-ctk.sprx")));
  ASSERT_EQ(CHANGETRACKER_OK,
            ChangeTracker_Rename(tracker_, (WinScratch() + "\\DISK.sprx").c_str()));
  ASSERT_TRUE(std::filesystem::exists(Host("disk-ctk.sprx")));

  WriteScratch("new-ctk.sprx", "leftover");
  ASSERT_EQ(CHANGETRACKER_OK,
            ChangeTracker_Rename(tracker_, (WinScratch() + "\\new.sprx").c_str()));
  EXPECT_TRUE(LogLines_Mention("ChangeTracker_Rename: clobbering leftover CTK file"));
  EXPECT_FALSE(std::filesystem::exists(Host("disk-ctk.sprx")));
  EXPECT_STREQ((WinScratch() + "\\new-ctk.sprx").c_str(), tracker_->path);
  // The file stays open under its new name: the marks reach it.
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  // The mark was made before the renames and is flushed only now, to the file under its new name.
  EXPECT_NE(0u, Entries("new-ctk.sprx")[0]);

  ChangeTracker *memoryOnly = nullptr;
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Create(nullptr, disk_.c_str(), kCapacity, 0, &memoryOnly));
  // Without a file there is nothing to move: the call succeeds and must not create one.
  EXPECT_EQ(CHANGETRACKER_OK, ChangeTracker_Rename(memoryOnly, disk_.c_str()));
  EXPECT_FALSE(std::filesystem::exists(Host("disk-ctk.sprx")));
  ChangeTracker_Close(memoryOnly);
}

TEST_F(CtkFileTest, UnlinkDeletesTheFileAndFreesTheTracker) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  EXPECT_EQ(CHANGETRACKER_OK, ChangeTracker_Unlink(tracker_, nullptr));
  // Unlink has freed the tracker, so the pointer is dropped here without a close.
  tracker_ = nullptr;
  EXPECT_FALSE(std::filesystem::exists(Host("disk-ctk.sprx")));
  EXPECT_EQ(CHANGETRACKER_OK, ChangeTracker_Unlink(nullptr, ctk_.c_str()));  // already gone
  // A directory that is not empty cannot be unlinked, which gives a failure other than a missing
  // file.
  std::filesystem::create_directories(Host("dir-ctk.sprx/inner"));
  EXPECT_EQ(CHANGETRACKER_CTKUNLINK,
            ChangeTracker_Unlink(nullptr, (WinScratch() + "\\dir-ctk.sprx").c_str()));
  EXPECT_TRUE(LogLines_Mention("Could not unlink tracking file"));
}

TEST_F(CtkFileTest, WithoutMemoryForTheNewMapAFlushKeepsAMapAndReportsNoMem) {
  CreateClosed();
  ASSERT_EQ(CHANGETRACKER_OK, Open());
  TakePoint();
  Write(128 * 3, 1);
  failAllocs = 1;
  // The flush needs a fresh map for the next epoch. Without one it reports NOMEM, yet the mark on
  // block 3 must have reached the file, as the check after it shows.
  EXPECT_EQ(CHANGETRACKER_NOMEM, ChangeTracker_Flush(tracker_, true));
  CheckPoints();
  TakePoint();
  Write(128 * 4, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Flush(tracker_, true));
  // The second point expects block 4 alone: the map kept after the failure must not carry block 3
  // into the next epoch.
  CheckPoints();
  // A resize without memory for its map changes nothing.
  failAllocs = 1;
  EXPECT_EQ(CHANGETRACKER_NOMEM, ChangeTracker_Resize(tracker_, 2 * kCapacity));
  // The header still has the old capacity, and the mark below shows that the tracker goes on
  // working with its old map.
  EXPECT_EQ(kCapacity, ReadHeader().capacity);
  Write(128 * 5, 1);
  ASSERT_EQ(CHANGETRACKER_OK, ChangeTracker_Close(tracker_));
  tracker_ = nullptr;
  CheckPoints();
}

}  // namespace
