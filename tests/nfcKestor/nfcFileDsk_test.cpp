/*
 * The disk NFC file type over flat disks: the error mapping, a disk streamed out and into
 * another and compared, the stream's block and run layout, the metadata-only read, refused
 * blocks, positioned I/O, the slots that describe the disk, and raw-device mapping clones
 * over a drive of the device table.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../kestor/diskSupport.h"
#include "../kestor/encryptedDiskSupport.h"
#include "driveSupport.h"
#include "kestor/createType.h"
#include "kestor/kestorMiscDisk.h"
#include "misc/bitVector.h"
#include "nfcKestor/nfcFileDsk.h"
#include "nfcKestor/nfcKestor.h"
#include "nfclib/nfcSession.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Size of both flat disks, 563,200 bytes. The descriptors repeat it as the literal "RW 1100", and
// the refused block of 18 zero runs counts on 1,152 being more than it, so a new value has to be
// carried to those places by hand.
constexpr uint64_t kSectors = 1100;

// Copies the bytes instead of casting the pointer, because the strings of metadata entries have
// odd lengths and push what follows off 4-byte alignment. Nothing checks the range: the caller
// makes sure that `at` + 4 lies within the block.
uint32_t Get32(const Bytes &block, size_t at) {
  uint32_t value;
  memcpy(&value, block.data() + at, 4);
  return value;
}

// Appends the four bytes in host order, the order Get32 reads them back in. `value` is the
// function's own copy, so taking its address for the insert is fine even when the caller passed a
// constant.
void Put32(Bytes &block, uint32_t value) {
  block.insert(block.end(), reinterpret_cast<uint8_t *>(&value),
               reinterpret_cast<uint8_t *>(&value) + 4);
}

// Starts a block with its 8-byte head, magic then kind. This is why the parsers here begin at
// offset 8 and find the kind at offset 4.
Bytes Block(uint32_t kind) {
  Bytes block;
  Put32(block, NFC_DSK_BLOCK_MAGIC);
  Put32(block, kind);
  return block;
}

// Both lengths count the terminating NUL, and the strings follow the 12-byte head without padding.
// "adapterType" = "ide" gives lengths 12 and 4, so the entry takes 12 + 12 + 4 = 28 bytes.
void AddEntry(Bytes &block, const std::string &key, const std::string &value) {
  Put32(block, NFC_DSK_ENTRY_MAGIC);
  Put32(block, static_cast<uint32_t>(key.size() + 1));
  Put32(block, static_cast<uint32_t>(value.size() + 1));
  block.insert(block.end(), key.c_str(), key.c_str() + key.size() + 1);
  block.insert(block.end(), value.c_str(), value.c_str() + value.size() + 1);
}

/* The entries of a test descriptor's disk database, as the disk library lists them. */
void AddDiskEntries(Bytes &block) {
  // The order counts: the streamed metadata is compared byte for byte with a block built from
  // these entries, so swapping the two would fail the tests although the same keys are there.
  AddEntry(block, "adapterType", "ide");
  AddEntry(block, "encoding", "windows-1252");
}

// An entry with both lengths zero closes the metadata. It can't be mistaken for a real one, since
// even an empty key has length 1 with its NUL.
void AddEnd(Bytes &block) {
  Put32(block, NFC_DSK_ENTRY_MAGIC);
  Put32(block, 0);
  Put32(block, 0);
}

// A run has no position of its own; it starts where the one before it ended. Its second word holds
// the count in the low 15 bits next to the data flag, so `count` has to stay below 32,768. Two
// data sectors take 8 + 1,024 bytes, while a zero run of any length is only the 8-byte head.
void AddRun(Bytes &block, uint16_t count, bool data, uint8_t fill = 0) {
  Put32(block, NFC_DSK_RUN_MAGIC);
  uint32_t word = count | (data ? NFC_DSK_RUN_DATA : 0);
  Put32(block, word);
  if (data) {
    block.insert(block.end(), size_t{count} * 512, fill);
  }
}

/* The source: runs of zero sectors (some longer than one run holds) between data. */
std::string SourceBytes() {
  // Starts from a full pattern and blanks sector ranges in it, so zero runs and data runs
  // alternate in the stream. The 150 sectors from 10 split into runs of 64, 64 and 22, and the
  // last 100 into 64 and 36, because a zero run holds at most 64 sectors.
  std::string out = Pattern('s', 0, kSectors);
  auto zero = [&](uint64_t first, uint64_t count) {
    memset(&out[first * 512], 0, count * 512);
  };
  zero(3, 1);
  zero(10, 150);   // three runs
  zero(505, 20);   // across the first buffer's end
  zero(1000, 100); // the disk's end
  return out;
}

// Two flat disks of equal size in the scratch directory: src.sprx over s.img with the mixed source
// bytes, and dst.sprx over t.img filled with 'x'. The filler lets a test tell a sector that was
// never written from one that was written with zeros.
class NfcFileDskTest : public DiskTest {
 protected:
  void SetUp() override {
    // The base goes first, since it sets up the scratch directory the files below are written to.
    // The log level is raised for the tests that look for log lines, and the old one is kept
    // because the setting outlives the fixture.
    DiskTest::SetUp();
    previousLevel_ = NfcSetLogLevel(4);
    WriteScratch("s.img", SourceBytes());
    WriteScratch("t.img", std::string(kSectors * 512, 'x'));
    DescriptorSpec spec;
    spec.extents = "RW 1100 FLAT \"s.img\" 0\n";
    WriteDescriptor("src.sprx", spec);
    // The same spec is reused, so the target differs from the source only in content ID and extent
    // file. The source keeps the default ID, which the tests expect as 1234abcd; with 0x77 on the
    // target, a test can see whether the ID was taken over.
    spec.cid = 0x77;
    spec.extents = "RW 1100 FLAT \"t.img\" 0\n";
    WriteDescriptor("dst.sprx", spec);
  }
  void TearDown() override {
    NfcSetLogLevel(previousLevel_);
    DiskTest::TearDown();
  }
  // Opens a disk that exists already: `params.size` stays 0, whereas the tests that want the write
  // side to create its target set a size. `error` starts at 1, so the check for 0 proves that the
  // open wrote it. On failure the handle returned is null unless the slot set it.
  void *Open(const std::string &name, bool writeSide, uint64_t flags = 0) {
    NfcFileOpenParams params = {};
    params.writeSide = writeSide;
    params.flags = flags;
    void *handle = nullptr;
    uint64_t error = 1;
    EXPECT_EQ(nfcFileDskOps.openFile(Path(name).c_str(), &params, &handle, nullptr, &error),
              NFC_SUCCESS);
    EXPECT_EQ(error, 0u);
    return handle;
  }
  /* Every block a read gives with buffers of `size` bytes. */
  std::vector<Bytes> ReadAll(void *handle, size_t size) {
    // Each positive result is one block, cut to the length the read gave; 0 ends the stream, and a
    // negative result ends it too after failing the test. The delta tests pass handles opened
    // through nfcFileDeltaDskOps, so the read slot of this table has to work on those as well.
    std::vector<Bytes> blocks;
    for (;;) {
      Bytes block(size);
      int64_t got = nfcFileDskOps.read(handle, block.data(), size);
      EXPECT_GE(got, 0);
      if (got <= 0) {
        return blocks;
      }
      block.resize(static_cast<size_t>(got));
      blocks.push_back(block);
    }
  }
  // Demands a clean close, with the error value overwritten by 0. Where the result of closing
  // doesn't matter or a failure is expected, the tests call the slot directly instead.
  void Close(void *handle) {
    uint64_t error = 1;
    EXPECT_EQ(nfcFileDskOps.close(handle, &error), NFC_SUCCESS);
    EXPECT_EQ(error, 0u);
  }
  int32_t previousLevel_ = 0;
};

// The mapping is many to one: both permission errors give NFC_NO_PERMISSION, and an error without
// an NFC result of its own, such as KESTOR_TOOMANYREDO, falls back to NFC_KESTOR_ERROR. Errors
// that wrap a file I/O or system code are judged by the wrapped code, so two of the same wrapper
// can map differently.
TEST(NfcFileDskMapping, DiskLibraryErrorsBecomeNfcResults) {
  struct Case {
    KestorError error;
    NfcErr nfc;
  };
  const Case kCases[] = {
      {KESTOR_SUCCESS, NFC_SUCCESS},
      {Kestor_FileIOErrorToKestor(FILEIO_LOCK_FAILED), NFC_FILE_LOCKED},
      {Kestor_FileIOErrorToKestor(FILEIO_FILE_TOO_BIG), NFC_KESTOR_ERROR},
      {Kestor_Win32ErrorToKestor(28), NFC_NO_DISKSPACE},
      {Kestor_Win32ErrorToKestor(1392), NFC_KESTOR_ERROR},
      {KESTOR_NOSPACE, NFC_NO_DISKSPACE},
      {KESTOR_INVALIDDISK, NFC_NOT_VDISK},
      {KESTOR_PERMISSIONS, NFC_NO_PERMISSION},
      {KESTOR_FILENOPERMISSION, NFC_NO_PERMISSION},
      {KESTOR_OPENPARENT, NFC_FILE_LOCKED},
      {KESTOR_NOTSUPPORTED, NFC_NOT_SUPPORTED},
      {KESTOR_FILENOTFOUND, NFC_FILE_MISSING},
      {KESTOR_CANCELLED, NFC_CANCELLED},
      {KESTOR_FILEEXISTS, NFC_PATH_EXISTS},
      {KESTOR_TOOMANYOPENFILES, NFC_TOOMANY_FILES},
      {KESTOR_TOOMANYREDO, NFC_KESTOR_ERROR},
      {KESTOR_OBJLIB, NFC_KESTOR_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(NfcFileDsk_KestorToNfc(c.error), c.nfc);
  }
}

TEST_F(NfcFileDskTest, ADiskStreamsIntoAnotherAndBack) {
  // The small buffer forces the data into many blocks: with 8 bytes of block head and 8 of run
  // head, seven sectors fill 3,600 of the 4,096 bytes and an eighth no longer fits. The large one
  // could hold the whole disk's 563,200 bytes.
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // The target is reset for each buffer size. Otherwise the second round would find the first
    // round's copy in t.img and pass even if it wrote nothing.
    WriteScratch("t.img", std::string(kSectors * 512, 'x'));
    void *source = Open("src.sprx", false);
    std::vector<Bytes> blocks = ReadAll(source, size);
    EXPECT_EQ(nfcFileDskOps.progress(source), 100);
    Close(source);
    // Stops the test here if the stream is too short, since blocks[0] is used next without another
    // check and a copy needs at least one data block after it.
    ASSERT_GE(blocks.size(), 2u);

    // The metadata block: the disk database, the source's content ID, then the end entry.
    Bytes expected = Block(NFC_DSK_BLOCK_METADATA);
    AddDiskEntries(expected);
    AddEntry(expected, "nfcSourceCID", "1234abcd");
    AddEnd(expected);
    EXPECT_EQ(blocks[0], expected);
    // Data blocks: runs with zero runs of at most 64 sectors, covering the disk once.
    uint64_t covered = 0;
    for (size_t i = 1; i < blocks.size(); i++) {
      const Bytes &block = blocks[i];
      ASSERT_LE(block.size(), size);
      ASSERT_EQ(Get32(block, 0), NFC_DSK_BLOCK_MAGIC);
      ASSERT_EQ(Get32(block, 4), NFC_DSK_BLOCK_DATA);
      // Steps from run to run by the length each head implies: a data run of 3 sectors advances 8
      // + 1,536 bytes, a zero run just 8. The magic is asserted at each step, so one wrong length
      // shows up at the next head and the walk stops.
      for (size_t at = 8; at < block.size();) {
        ASSERT_EQ(Get32(block, at), NFC_DSK_RUN_MAGIC);
        uint32_t word = Get32(block, at + 4);
        uint32_t count = word & 0x7fff;
        bool data = (word & NFC_DSK_RUN_DATA) != 0;
        EXPECT_EQ(word >> 16, 0u);
        if (!data) {
          EXPECT_LE(count, NFC_DSK_MAX_ZERO_RUN);
        }
        at += 8 + (data ? count * 512 : 0);
        covered += count;
      }
    }
    // Runs carry no sector numbers, so their counts must add up to exactly the disk's 1,100
    // sectors. A sum that is short or long would shift or cut what the target writes below.
    EXPECT_EQ(covered, kSectors);

    // Replays the blocks in the order they were read, which the format needs because each run goes
    // to where the last one ended. Every write has to report the full block length as taken.
    void *target = Open("dst.sprx", true);
    for (const Bytes &block : blocks) {
      EXPECT_EQ(nfcFileDskOps.write(target, block.data(), block.size(), nullptr),
                static_cast<int64_t>(block.size()));
    }
    // The close comes before the comparison, because the write side may hold the end of the stream
    // in its buffer until then. The comparison uses EXPECT_TRUE so that a mismatch doesn't print
    // two images of 563,200 bytes.
    Close(target);
    EXPECT_TRUE(ReadScratch("t.img") == ReadScratch("s.img"));
  }
}

TEST_F(NfcFileDskTest, MetadataOnlyReadsStopAfterTheMetadata) {
  void *source = Open("src.sprx", false, NFC_CONV_METADATA_ONLY);
  // With the flag set the read after the metadata returns 0 instead of a data block, so the loop
  // in ReadAll ends with a single block.
  std::vector<Bytes> blocks = ReadAll(source, 4096);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Get32(blocks[0], 4), NFC_DSK_BLOCK_METADATA);
  Close(source);
}

TEST_F(NfcFileDskTest, AStreamEndingInsideTheBufferIsWrittenAtClose) {
  void *target = Open("dst.sprx", true);
  // A stream of five sectors for a disk of 1,100: two zero sectors, then three of 'q'. Sectors 0-1
  // must turn to zeros, 2-4 to 'q', and sector 5 must keep its 'x', which shows that the close
  // writes only the part of the buffer that was filled.
  Bytes meta = Block(NFC_DSK_BLOCK_METADATA);
  AddEntry(meta, "nfcSourceParentCID", "abc");
  AddEntry(meta, "adapterType", "lsilogic");
  AddEnd(meta);
  EXPECT_EQ(nfcFileDskOps.write(target, meta.data(), meta.size(), nullptr),
            static_cast<int64_t>(meta.size()));
  Bytes data = Block(NFC_DSK_BLOCK_DATA);
  AddRun(data, 2, false);
  AddRun(data, 3, true, 'q');
  EXPECT_EQ(nfcFileDskOps.write(target, data.data(), data.size(), nullptr),
            static_cast<int64_t>(data.size()));
  Close(target);
  std::string stored = ReadScratch("t.img");
  EXPECT_EQ(stored.substr(0, 1024), std::string(1024, '\0'));
  EXPECT_EQ(stored.substr(1024, 3 * 512), std::string(3 * 512, 'q'));
  EXPECT_EQ(stored.substr(5 * 512, 512), std::string(512, 'x'));
  // The parent's content ID differs from the source's: a log line only.
  EXPECT_TRUE(LogLines_Mention("NfcFileDskClose: Parent CID mismatch.\n"));
}

TEST_F(NfcFileDskTest, MalformedBlocksAreRefused) {
  Bytes badMagic = Block(NFC_DSK_BLOCK_DATA);
  badMagic[0] ^= 1;
  Bytes unknownKind = Block(7);
  Bytes entryPastBlock = Block(NFC_DSK_BLOCK_METADATA);
  // Claims a key of 4,000 bytes in a block that holds 24 in all: 8 for the block head, 12 for the
  // entry head and 4 for the strings.
  Put32(entryPastBlock, NFC_DSK_ENTRY_MAGIC);
  Put32(entryPastBlock, 4000);
  Put32(entryPastBlock, 2);
  entryPastBlock.insert(entryPastBlock.end(), {'k', 0, 'v', 0});
  Bytes lengthsWrong = Block(NFC_DSK_BLOCK_METADATA);
  // Here the lengths do add up, 4 + 2 bytes for the six that follow, so a range check alone
  // passes. What is wrong is the key: its NUL stands at the second byte, not the fourth, so the
  // string is shorter than its length says.
  Put32(lengthsWrong, NFC_DSK_ENTRY_MAGIC);
  Put32(lengthsWrong, 4);
  Put32(lengthsWrong, 2);
  lengthsWrong.insert(lengthsWrong.end(), {'k', 0, 'x', 0, 'v', 0});
  AddEnd(lengthsWrong);
  Bytes noEnd = Block(NFC_DSK_BLOCK_METADATA);
  AddEntry(noEnd, "a", "b");
  Bytes runPastBlock = Block(NFC_DSK_BLOCK_DATA);
  // The run announces two sectors, but the block is cut by 512 bytes and holds one, so 528 bytes
  // are left of the 1,040 the head implies.
  AddRun(runPastBlock, 2, true);
  runPastBlock.resize(runPastBlock.size() - 512);
  Bytes beyondDisk = Block(NFC_DSK_BLOCK_DATA);
  // Seventeen runs of 64 reach sector 1,088, still on the disk; the eighteenth would end 52
  // sectors past it. Each run is valid alone, so the writer has to check the running position and
  // not just the single count.
  for (int i = 0; i < 18; i++) {
    AddRun(beyondDisk, NFC_DSK_MAX_ZERO_RUN, false);  // 1152 sectors
  }
  // `block` is a reference, so the named blocks above have to live as long as the table does.
  struct Case {
    const char *name;
    const Bytes &block;
  };
  const Case kCases[] = {{"bad magic", badMagic},          {"unknown kind", unknownKind},
                         {"entry past block", entryPastBlock}, {"lengths wrong", lengthsWrong},
                         {"no end entry", noEnd},         {"run past block", runPastBlock},
                         {"beyond the disk", beyondDisk}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each block, so that the state left by one refusal can't be the cause of
    // the next. The close result is not looked at; only the -1 of the write counts.
    void *target = Open("dst.sprx", true);
    EXPECT_EQ(nfcFileDskOps.write(target, c.block.data(), c.block.size(), nullptr), -1);
    nfcFileDskOps.close(target, nullptr);
  }
}

/* The results positioned transfers report, from any thread. */
struct Done {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<NfcErr, uint64_t>> results;
  // Matches the completion callback's signature, with the Done object passed as `data`. The notify
  // happens under the lock, so a waiter can't return and let the object on the test's stack go
  // while notify_all is still running on it.
  static void Record(void *data, NfcErr result, uint64_t error) {
    auto *self = static_cast<Done *>(data);
    std::lock_guard<std::mutex> hold(self->lock);
    self->results.emplace_back(result, error);
    self->cv.notify_all();
  }
  // `count` is the total since the object was made, not the number of new results, hence 1 and
  // then 2 in the test. The predicate also covers results that came before the wait began. There
  // is no timeout: a callback that never comes hangs the test.
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return results.size() >= count; });
  }
};

TEST_F(NfcFileDskTest, PositionedTransfersNeedWholeSectors) {
  void *disk = Open("dst.sprx", true);
  Done done;
  Bytes data(1024, 'p');
  // Writes sectors 9 and 10 and waits for the result before reading them back; without the wait
  // the read could overtake the write and return the old 'x' bytes.
  nfcFileDskOps.pwrite(disk, data.data(), data.size(), 512 * 9, Done::Record, &done);
  done.WaitFor(1);
  Bytes back(1024, 0);
  nfcFileDskOps.pread(disk, back.data(), back.size(), 512 * 9, Done::Record, &done);
  done.WaitFor(2);
  // One bad length (1,000 is not a multiple of 512) and one bad offset (100). Both aim at `back`,
  // so the later comparison of `back` with `data` also shows that refused reads leave the caller's
  // buffer alone.
  nfcFileDskOps.pread(disk, back.data(), 1000, 512, Done::Record, &done);
  nfcFileDskOps.pread(disk, back.data(), 512, 100, Done::Record, &done);
  EXPECT_EQ(nfcFileDskOps.sync(disk, nullptr), NFC_SUCCESS);
  std::vector<std::pair<NfcErr, uint64_t>> expected = {
      {NFC_SUCCESS, 0}, {NFC_SUCCESS, 0}, {NFC_INVALID_ARGUMENT, 266}, {NFC_INVALID_ARGUMENT, 266}};
  // The order of the results is part of the check. The vector is read here without its lock, so
  // all four callbacks must have run by now.
  EXPECT_EQ(done.results, expected);
  EXPECT_EQ(back, data);
  Close(disk);
  EXPECT_EQ(ReadScratch("t.img").substr(9 * 512, 1024), std::string(1024, 'p'));
}

TEST_F(NfcFileDskTest, SlotsDescribeTheDisk) {
  void *disk = Open("src.sprx", false);
  NfcFileInfo info = {};
  EXPECT_EQ(nfcFileDskOps.fileInfo(disk, &info), NFC_SUCCESS);
  EXPECT_EQ(info.size, kSectors * 512);
  EXPECT_EQ(info.diskKind, 3u);  // monolithicFlat
  uint64_t size = 0;
  EXPECT_EQ(nfcFileDskOps.size(disk, &size, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(size, kSectors * 512);
  // Progress is 0 because nothing was read from this handle yet; the streaming test sees 100 at
  // the other end.
  EXPECT_EQ(nfcFileDskOps.progress(disk), 0);
  EXPECT_NE(nfcFileDskOps.nativeHandle(disk), nullptr);
  EXPECT_STREQ(nfcFileDskOps.lastErrorText(nullptr, nullptr), "File not open");
  Close(disk);

  // A write-side open with a size asks for a new disk, so the unsupported type is refused at the
  // create and not at an open.
  NfcFileOpenParams params = {};
  params.writeSide = true;
  params.size = 1 << 20;
  params.flags = NFC_CONV_ZRFS;  // a type of the cluster file system, not built here
  void *none = nullptr;
  uint64_t error = 0;
  EXPECT_EQ(nfcFileDskOps.openFile(Path("new.sprx").c_str(), &params, &none, nullptr, &error),
            NFC_NOT_SUPPORTED);
  // Only the low byte is compared: it holds the NFC code, and the disk library's own error sits in
  // the bits above it.
  EXPECT_EQ(error & 0xff, static_cast<uint64_t>(NFC_KESTOR_ERROR));
  params = {};
  EXPECT_NE(nfcFileDskOps.openFile(Path("missing.sprx").c_str(), &params, &none, nullptr, &error),
            NFC_SUCCESS);
  EXPECT_EQ(none, nullptr);
  // Comes last on purpose: the total is meaningful only once the handle above is closed, and it
  // then covers the two failed opens as well.
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), 0u);  // every buffer given back
}

// Unlike a run, a delta record names its start sector, so records can leave gaps. The head is 24
// bytes: magic, a zero word, then start and count of 8 bytes each. Two sectors make a record of 24
// + 1,024 = 1,048 bytes.
void AddDelta(Bytes &block, uint64_t start, uint64_t count, uint8_t fill) {
  Put32(block, NFC_DSK_DELTA_MAGIC);
  Put32(block, 0);
  block.insert(block.end(), reinterpret_cast<uint8_t *>(&start),
               reinterpret_cast<uint8_t *>(&start) + 8);
  block.insert(block.end(), reinterpret_cast<uint8_t *>(&count),
               reinterpret_cast<uint8_t *>(&count) + 8);
  block.insert(block.end(), count * 512, fill);
}

/* Delta records written to a flat disk, and the read side's content IDs. */
TEST_F(NfcFileDskTest, DeltaRecordsLandAtTheirSectors) {
  NfcFileOpenParams params = {};
  // No size is set, so the existing dst.sprx is opened. It is a root disk, whose parent ID counts
  // as ffffffff; the metadata below sends that same value, and the close therefore has no mismatch
  // to log.
  params.writeSide = true;
  void *target = nullptr;
  ASSERT_EQ(nfcFileDeltaDskOps.openFile(Path("dst.sprx").c_str(), &params, &target, nullptr,
                                        nullptr),
            NFC_SUCCESS);
  Bytes meta = Block(NFC_DSK_BLOCK_METADATA);
  AddEntry(meta, "nfcSourceParentCID", "ffffffff");
  AddEnd(meta);
  EXPECT_EQ(nfcFileDeltaDskOps.write(target, meta.data(), meta.size(), nullptr),
            static_cast<int64_t>(meta.size()));
  Bytes data = Block(NFC_DSK_BLOCK_DATA);
  // The records leave sectors between them untouched and end exactly at the last sector, 1,099.
  // The empty record in the middle is a bare 24-byte head, which the writer has to step over to
  // find the third one.
  AddDelta(data, 5, 2, 'r');
  AddDelta(data, 9, 0, 0);
  AddDelta(data, kSectors - 3, 3, 'k');
  EXPECT_EQ(nfcFileDeltaDskOps.write(target, data.data(), data.size(), nullptr),
            static_cast<int64_t>(data.size()));
  EXPECT_TRUE(LogLines_Mention("Getting a NfcFileDeltaDiskHdr with 0 sectors. Skipping.\n"));
  // The first block would end at sector 1,101 of 1,100; the second is one byte short of its 8 + 24
  // + 1,024. Both carry 'z' aimed at sectors checked below: sector 0 must still hold 'x' and
  // sector 1,099 still 'k', so a refused record must not be written in part.
  for (const Bytes &bad : {[] {
                             Bytes b = Block(NFC_DSK_BLOCK_DATA);
                             AddDelta(b, kSectors - 1, 2, 'z');  // past the disk
                             return b;
                           }(),
                           [] {
                             Bytes b = Block(NFC_DSK_BLOCK_DATA);
                             AddDelta(b, 0, 2, 'z');
                             b.resize(b.size() - 1);  // past the block
                             return b;
                           }()}) {
    EXPECT_EQ(nfcFileDeltaDskOps.write(target, bad.data(), bad.size(), nullptr), -1);
  }
  // Only the delta type finishes a copied child: a disk that no native copy prepared has
  // nothing to finish.
  uint64_t error = 1;
  EXPECT_EQ(nfcFileDeltaDskOps.finish(target, nullptr, &error), NFC_SUCCESS);
  EXPECT_EQ(nfcFileDskOps.finish(target, nullptr, &error), NFC_SUCCESS);
  // Its clone is a linked clone onto the cluster file system only.
  EXPECT_EQ(nfcFileDeltaDskOps.clone(target, Path("c.sprx").c_str(), &params, nullptr, &error),
            NFC_NOT_SUPPORTED);
  Close(target);
  EXPECT_FALSE(LogLines_Mention("Parent CID mismatch"));  // a root's parent ID matches
  std::string stored = ReadScratch("t.img");
  EXPECT_EQ(stored.substr(0, 5 * 512), std::string(5 * 512, 'x'));
  EXPECT_EQ(stored.substr(5 * 512, 2 * 512), std::string(2 * 512, 'r'));
  EXPECT_EQ(stored.substr(7 * 512, 512), std::string(512, 'x'));
  EXPECT_EQ(stored.substr((kSectors - 3) * 512), std::string(3 * 512, 'k'));

  // The read side sends both content IDs.
  params.writeSide = false;
  void *source = nullptr;
  // The same params serve the read side once writeSide is cleared. Only the first block is read,
  // because the content IDs travel in the metadata.
  ASSERT_EQ(nfcFileDeltaDskOps.openFile(Path("src.sprx").c_str(), &params, &source, nullptr,
                                        nullptr),
            NFC_SUCCESS);
  Bytes block(4096);
  int64_t got = nfcFileDeltaDskOps.read(source, block.data(), block.size());
  ASSERT_GT(got, 0);
  block.resize(static_cast<size_t>(got));
  Bytes expected = Block(NFC_DSK_BLOCK_METADATA);
  AddDiskEntries(expected);
  AddEntry(expected, "nfcSourceCID", "1234abcd");
  AddEntry(expected, "nfcSourceParentCID", "ffffffff");
  AddEnd(expected);
  // Compared as strings so that a failure prints the keys and values as text instead of lists of
  // numbers.
  EXPECT_EQ(std::string(block.begin(), block.end()), std::string(expected.begin(), expected.end()));
  Close(source);
}

}  // namespace

/*
 * Children over one flat parent: their links are the "partial" stand-in for sparse extents,
 * holding what was written to them, with an allocation map of the chunks that hold a sector.
 */
class NfcFileDeltaDskTest : public NfcFileDskTest {
 protected:
  // Sixteen grains of 128 sectors. The descriptors of the parent and the children repeat it as the
  // literal "RW 2048".
  static constexpr uint64_t kChildSectors = 2048;
  // Fills the allocation map for one extent: a chunk counts as held as soon as one of its sectors
  // was written. Bits are counted from `start`, so with start 0 and chunks of 128, sector 1,000
  // sets bit 7 and sector 1,300 bit 10. It only sets bits, never clears them.
  static KestorError HeldChunks(ExtentHeader *extent, uint64_t chunkSectors, uint64_t start,
                                uint64_t count, uint32_t, KestorProgress *, BitVector *chunks) {
    char tag = PartialExtents::Tag(extent);
    std::lock_guard<std::mutex> lock(PartialExtents::mutex);
    for (uint64_t sector : PartialExtents::held[tag]) {
      if (sector >= start && sector < start + count) {
        BitVector_FillRange(chunks, static_cast<uint32_t>((sector - start) / chunkSectors), 1);
      }
    }
    return KESTOR_SUCCESS;
  }
  // A copy of the shared table with one slot replaced, which leaves the original as it is for
  // other users. It is static because its address is handed to ExtentTableSetForTest and has to
  // stay valid beyond a single test's fixture object.
  static inline ExtentInterface table = [] {
    ExtentInterface t = PartialExtents::table;
    t.GetAllocatedChunks = HeldChunks;
    return t;
  }();
  void SetUp() override {
    NfcFileDskTest::SetUp();
    // The table with the allocation map is set after Install, so it is the last one registered for
    // sparse extents when the children are opened.
    PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
    ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
    WriteFlat("p.img", 'p', kChildSectors);
    DescriptorSpec parent;
    parent.cid = 0xb0;
    parent.extents = "RW 2048 FLAT \"p.img\" 0\n";
    WriteDescriptor("parent.sprx", parent);
    Child("child.sprx", 'c', 0x70);
    Child("copy.sprx", 'k', 0x71);
  }
  /* A child that holds nothing yet. */
  void Child(const std::string &name, char tag, uint32_t cid) {
    // The tag does two jobs: it names the extent file ('c' gives c.img) and selects the set of
    // held sectors. Two children with the same tag would share both.
    std::string file = std::string(1, tag) + ".img";
    WriteFlat(file, tag, kChildSectors);
    {
      std::lock_guard<std::mutex> lock(PartialExtents::mutex);
      // Clearing the set is what makes the child empty; rewriting the file alone would leave its
      // old sectors marked as held. Calling this again for a name therefore resets that child.
      PartialExtents::held[tag].clear();
    }
    DescriptorSpec child;
    child.cid = cid;
    // Has to equal the parent's content ID set in SetUp, since this is the link by which the child
    // is matched with its parent.
    child.parentCid = 0xb0;
    child.createType = "twoGbMaxExtentSparse";
    child.extents = "RW 2048 SPARSE \"" + file + "\"\n";
    child.parentHint = "parent.sprx";
    WriteDescriptor(name, child);
  }
  // The handle takes the disk's lock, so the helpers below close theirs before anything else opens
  // the same disk. A failed open is reported and gives null.
  KestorHandle *OpenDisk(const std::string &name) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), OPEN_LOCK | 0x2, 0, &handle), KESTOR_SUCCESS);
    return handle;
  }
  /* The child's own allocation in grains of 128 sectors, as set bits. */
  std::vector<uint32_t> OwnGrains(const std::string &name) {
    KestorHandle *disk = OpenDisk(name);
    // An upper limit for the map, well above the 2,048 / 128 = 16 grains of a child, so the whole
    // disk is covered by one call.
    uint64_t bits = 100;
    BitVector *map = nullptr;
    EXPECT_EQ(Kestor_GetAllocatedSectorChunksInRange(disk, 0, 1, 128, 0, nullptr, nullptr, &bits,
                                                     &map),
              KESTOR_SUCCESS);
    std::vector<uint32_t> set;
    // Bit i is bit i % 32 of word i / 32. The null test keeps a failed query from crashing the
    // loop; the expectation above has reported it already.
    for (uint32_t i = 0; map != nullptr && i < map->numBits; i++) {
      if ((map->words[i / 32] >> (i % 32)) & 1) {
        set.push_back(i);
      }
    }
    BitVector_Free(map);
    EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
    return set;
  }
  std::string ReadWhole(const std::string &name) {
    KestorHandle *disk = OpenDisk(name);
    // Sectors the child doesn't hold are read from the parent, so two children compare equal here
    // only if chain and own data agree. The '?' filler exposes any sector the read left out.
    std::string out(kChildSectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(disk, 0, kChildSectors, out.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
    return out;
  }
  /* Sectors 130-131, 1000-1300 and 2047 written into the child: grains 1, 7-10 and 15. */
  void WriteChild() {
    KestorHandle *disk = OpenDisk("child.sprx");
    // None of these ranges begins and ends on a grain boundary, so the stream has to round them
    // out to whole chunks. The middle one spans four grains, and the last is the disk's final
    // sector. A failed ASSERT leaves only this helper, not the test that called it.
    for (auto [start, count] : {std::pair<uint64_t, uint64_t>{130, 2}, {1000, 301}, {2047, 1}}) {
      std::string data = Pattern('w', start, count);
      ASSERT_EQ(Kestor_WriteSectors(disk, start, count, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
    }
    ASSERT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
  }
  void *OpenDelta(const std::string &name, bool writeSide) {
    NfcFileOpenParams params = {};
    params.writeSide = writeSide;
    void *handle = nullptr;
    EXPECT_EQ(nfcFileDeltaDskOps.openFile(Path(name).c_str(), &params, &handle, nullptr, nullptr),
              NFC_SUCCESS);
    return handle;
  }
};

/* (start, count) of each delta record of the data blocks, empty records included. */
std::vector<std::pair<uint64_t, uint64_t>> DeltaRecords(const std::vector<Bytes> &blocks) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // Block 0 is the metadata and is skipped. Within a data block the start stands 8 bytes into the
  // record and the count 16 bytes in; the step of 24 + count * 512 leads to the next head, and an
  // empty record advances by the head alone.
  for (size_t i = 1; i < blocks.size(); i++) {
    EXPECT_EQ(Get32(blocks[i], 4), NFC_DSK_BLOCK_DATA);
    for (size_t at = 8; at < blocks[i].size();) {
      EXPECT_EQ(Get32(blocks[i], at), NFC_DSK_DELTA_MAGIC);
      uint64_t start = 0;
      uint64_t count = 0;
      memcpy(&start, blocks[i].data() + at + 8, 8);
      memcpy(&count, blocks[i].data() + at + 16, 8);
      out.emplace_back(start, count);
      at += 24 + count * 512;
    }
  }
  return out;
}

TEST_F(NfcFileDeltaDskTest, AChildStreamsItsOwnChunksIntoAnotherChild) {
  WriteChild();
  // Confirms the starting point before anything is streamed: if the allocation map were wrong, the
  // record checks below would fail for a reason that has nothing to do with the stream.
  ASSERT_EQ(OwnGrains("child.sprx"), (std::vector<uint32_t>{1, 7, 8, 9, 10, 15}));
  // An empty `records` list doesn't mean that no records are expected; it selects the check by
  // rule below instead of a fixed list. In the fixed list, grains 7-10 join into one record of 512
  // sectors from 896.
  struct Case {
    size_t buffer;
    std::vector<std::pair<uint64_t, uint64_t>> records;
  };
  const Case kCases[] = {
      // Whole grains, runs of them together.
      {size_t{1} << 20, {{128, 128}, {896, 512}, {1920, 128}}},
      // A buffer that holds 4,064 bytes of records: chunks halved to 4 sectors, one a block,
      // the map taken in those chunks.
      {4096, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.buffer);
    // Empties the target again, so the second buffer size can't pass on what the first one wrote.
    Child("copy.sprx", 'k', 0x71);
    void *source = OpenDelta("child.sprx", false);
    std::vector<Bytes> blocks = ReadAll(source, c.buffer);
    nfcFileDeltaDskOps.close(source, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> records = DeltaRecords(blocks);
    if (!c.records.empty()) {
      EXPECT_EQ(records, c.records);
    } else {
      uint64_t sectors = 0;
      for (auto [start, count] : records) {
        // Halving goes 128, 64, 32, 16, 8, 4: eight sectors need 4,096 bytes and don't fit the
        // 4,064 left after both heads, four need 2,048. Two such records would take 4,144 bytes
        // and with the block head exceed the buffer, hence one per block.
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(start % 4, 0u);
        sectors += count;
      }
      // In chunks of 4, sectors 130-131 give 128-131, 1,000-1,300 give 1,000-1,303, and 2,047
      // gives 2,044-2,047. That is 312 sectors in 78 records, far less than the 768 that whole
      // grains send.
      EXPECT_EQ(sectors, 4u + 304 + 4);  // the chunks that hold a written sector
      EXPECT_EQ(records.size(), blocks.size() - 1);
    }
    // The information record's parent ID is the chain's: none for a child opened with its parent.
    EXPECT_TRUE(
        LogLines_Mention("NfcFileDeltaDskOpen: ParentCID is ffffffff, Chunk size is 128"));

    void *target = OpenDelta("copy.sprx", true);
    for (const Bytes &block : blocks) {
      EXPECT_EQ(nfcFileDeltaDskOps.write(target, block.data(), block.size(), nullptr),
                static_cast<int64_t>(block.size()));
    }
    EXPECT_EQ(nfcFileDeltaDskOps.close(target, nullptr), NFC_SUCCESS);
    EXPECT_FALSE(LogLines_Mention("Parent CID mismatch"));
    // Holds for both buffer sizes: the 4-sector chunks never leave the grain they came from, so
    // the copy ends up with the same grains allocated although it receives fewer sectors.
    EXPECT_EQ(OwnGrains("copy.sprx"), OwnGrains("child.sprx"));
    EXPECT_TRUE(ReadWhole("copy.sprx") == ReadWhole("child.sprx"));
  }
}

TEST_F(NfcFileDeltaDskTest, AnUnchangedChildSendsNoRecordsAndSmallBuffersAreRefused) {
  void *source = OpenDelta("child.sprx", false);
  std::vector<Bytes> blocks = ReadAll(source, 4096);
  EXPECT_EQ(blocks.size(), 1u);  // the metadata only
  nfcFileDeltaDskOps.close(source, nullptr);

  source = OpenDelta("child.sprx", false);
  Bytes block(4096);
  // The first read has to take the metadata, because the size check under test belongs to the data
  // blocks. The smallest data block is 8 + 24 + 512 = 544 bytes, so 543 is refused. The refusal
  // leaves the handle usable: the next read succeeds and returns 0, as the child holds nothing.
  ASSERT_GT(nfcFileDeltaDskOps.read(source, block.data(), block.size()), 0);
  EXPECT_EQ(nfcFileDeltaDskOps.read(source, block.data(), 543), -1);
  EXPECT_TRUE(LogLines_Mention("NfcFileDeltaDskReadData: Buf size of 543 is too small"));
  // One record of one sector fits 544 bytes: the chunk halves down to a sector.
  EXPECT_EQ(nfcFileDeltaDskOps.read(source, block.data(), 544), 0);
  nfcFileDeltaDskOps.close(source, nullptr);
}

/* The keys of a metadata block, in order, with their values. */
std::vector<std::pair<std::string, std::string>> Entries(const Bytes &block) {
  std::vector<std::pair<std::string, std::string>> out;
  // The loop needs room for a full 12-byte head and stops at the end entry, whose key length is 0.
  // The value begins right after the key, whose length includes its NUL, so key + keyLength points
  // at the value and both convert to strings by their terminators.
  for (size_t at = 8; at + 12 <= block.size();) {
    uint32_t keyLength = Get32(block, at + 4);
    uint32_t valueLength = Get32(block, at + 8);
    if (keyLength == 0) {
      break;
    }
    const char *key = reinterpret_cast<const char *>(block.data() + at + 12);
    out.emplace_back(key, key + keyLength);
    at += 12 + keyLength + valueLength;
  }
  return out;
}

/* A descriptor of the version that may hold the filters' keys. */
std::string SidecarVersion(std::string text) {
  // The text must contain "version=1": without it find gives npos and replace throws. Old and new
  // text are both 9 characters long, so nothing else moves.
  text.replace(text.find("version=1"), 9, "version=6");
  return text;
}

TEST_F(NfcFileDskTest, MetadataCarriesTheDiskDatabaseButTheFiltersOnlyWhenKept) {
  DescriptorSpec spec;
  spec.extents = "RW 1100 FLAT \"s.img\" 0\n";
  spec.ddb = "ddb.grain = \"128\"\nddb.iofilters.copy = \"c\"\nddb.iofilters.dirty = \"d\"\n"
             "ddb.iofilters = \"f\"\nddb.toolsVersion = \"7\"\n";
  // Replaces the descriptor from SetUp but keeps its extent. "grain" is in this database yet in
  // neither expected list: it reaches the copy engine through `params.grainSize` instead. Without
  // the flag only the two dotted filter keys are dropped; "iofilters" itself still travels.
  WriteScratch("src.sprx", SidecarVersion(DescriptorText(spec)));
  struct Case {
    uint64_t flags;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {0, {"adapterType", "encoding", "iofilters", "toolsVersion", "nfcSourceCID"}},
      {NFC_CONV_KEEP_FILTERS,
       {"adapterType", "encoding", "iofilters.copy", "iofilters.dirty", "iofilters",
        "toolsVersion", "nfcSourceCID"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    NfcFileOpenParams params = {};
    params.flags = c.flags;
    void *source = nullptr;
    ASSERT_EQ(nfcFileDskOps.openFile(Path("src.sprx").c_str(), &params, &source, nullptr, nullptr),
              NFC_SUCCESS);
    EXPECT_EQ(params.grainSize, 128u);  // handed back to the copy engine
    Bytes block(4096);
    int64_t got = nfcFileDskOps.read(source, block.data(), block.size());
    ASSERT_GT(got, 0);
    block.resize(static_cast<size_t>(got));
    std::vector<std::string> keys;
    for (const auto &[key, value] : Entries(block)) {
      keys.push_back(key);
    }
    std::vector<std::string> expected = c.keys;
    // Both lists are sorted first, so this test checks which keys are sent and not their order.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    Close(source);
  }
  // An entry that cannot fit the caller's buffer refuses the block.
  void *source = Open("src.sprx", false);
  // The block head and the adapterType entry come to 8 + 28 = 36 bytes, which leaves less than the
  // 12-byte head of another entry. The read gives -1 rather than a block cut short.
  Bytes small(40);
  EXPECT_EQ(nfcFileDskOps.read(source, small.data(), small.size()), -1);
  Close(source);
}

TEST_F(NfcFileDskTest, WrittenMetadataSetsTheTargetsDatabase) {
  Bytes meta = Block(NFC_DSK_BLOCK_METADATA);
  // Sends keys the target should take next to ones it should not. Those that appear in none of the
  // three `set` lists, such as "deletable" and the native ones, describe the source's own storage
  // and must never arrive.
  const char *const kKeys[] = {"adapterType", "virtualHWVersion", "grain",
                               "deletable",   "thinProvisioned",  "nativeParentHint",
                               "nativeParentCID", "nativeDeltaBytes", "objectParentUri",
                               "isNativeLinkedClone", "toolsVersion"};
  for (const char *key : kKeys) {
    // The values are markers: the test descriptor says "ide" and has no "9", so finding "lsilogic"
    // or "9" later proves that the key came from this block.
    AddEntry(meta, key, strcmp(key, "adapterType") == 0 ? "lsilogic" : "9");
  }
  AddEntry(meta, "iofilters", "f1");
  AddEntry(meta, "nfcBlockTrack", "true");
  AddEntry(meta, "nfcSourceCID", "beef");
  AddEnd(meta);
  struct Case {
    uint64_t flags;
    std::vector<std::string> set; /* of kKeys */
  };
  // One adapter flag alone still lets adapterType through, as the third case shows; the second
  // case, with both adapter flags and the two others, leaves only toolsVersion.
  const Case kCases[] = {
      {0, {"adapterType", "virtualHWVersion", "grain", "toolsVersion"}},
      {NFC_CONV_ADAPTER_LSILOGIC | NFC_CONV_ADAPTER_IDE | NFC_CONV_SKIP_HW_VERSION |
           NFC_CONV_SE_SPARSE,
       {"toolsVersion"}},
      {NFC_CONV_ADAPTER_IDE, {"adapterType", "virtualHWVersion", "grain", "toolsVersion"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    DescriptorSpec spec;
    spec.cid = 0x77;
    spec.extents = "RW 1100 FLAT \"t.img\" 0\n";
    spec.ddb = "ddb.logicalSectorSize = \"512\"\n";
    // The target's descriptor is written anew for each case, so keys stored by an earlier one
    // can't count for the next. The file left by the last case is what the read after the loop
    // opens.
    WriteScratch("dst.sprx", SidecarVersion(DescriptorText(spec)));
    void *target = Open("dst.sprx", true, c.flags);
    EXPECT_EQ(nfcFileDskOps.write(target, meta.data(), meta.size(), nullptr),
              static_cast<int64_t>(meta.size()));
    Close(target);
    for (const char *key : kKeys) {
      bool set = std::find(c.set.begin(), c.set.end(), key) != c.set.end();
      std::string stored = StoredKey("dst.sprx", key);
      EXPECT_EQ(stored == "9" || stored == "lsilogic", set) << key << " = " << stored;
    }
    // The filter list that was sent as "iofilters" is stored under "iofilters.copy", and the plain
    // key stays absent, so the filters are recorded without being put in force on the target.
    EXPECT_EQ(StoredKey("dst.sprx", "iofilters.copy"), "f1");
    EXPECT_EQ(StoredKey("dst.sprx", "iofilters"), "(absent)");
    EXPECT_NE(ReadScratch("dst.sprx").find("changeTrackPath"), std::string::npos);
    // Not created here: the target keeps its own content ID.
    EXPECT_EQ(StoredHeader("dst.sprx", "CID"), "00000077");
  }
  // A tracked disk says so to the next copy.
  void *source = Open("dst.sprx", false);
  Bytes block(4096);
  int64_t got = nfcFileDskOps.read(source, block.data(), block.size());
  ASSERT_GT(got, 0);
  block.resize(static_cast<size_t>(got));
  std::vector<std::pair<std::string, std::string>> entries = Entries(block);
  EXPECT_NE(std::find(entries.begin(), entries.end(), std::pair<std::string, std::string>(
                                                          "nfcBlockTrack", "true")),
            entries.end());
  Close(source);
}

TEST_F(NfcFileDskTest, ACopyCreatesItsTargetAndGivesItTheSourcesContentID) {
  void *source = Open("src.sprx", false);
  std::vector<Bytes> blocks = ReadAll(source, 1 << 20);
  Close(source);
  struct Case {
    uint64_t flags;
    bool zeroSkipped; /* thin targets: zero runs are not written */
  };
  const Case kCases[] = {
      {NFC_CONV_PREALLOCATED | NFC_CONV_ONE_FILE, false},  // monolithicFlat, zeroed
      {NFC_CONV_PREALLOCATED | NFC_CONV_ONE_FILE | NFC_CONV_THIN, true},
      {NFC_CONV_PREALLOCATED, false},  // twoGbMaxExtentFlat, on demand but preallocated
  };
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    // The log is searched in every case, so lines of the previous target have to go first;
    // otherwise the message of the thin case would still be found in the third.
    LogLines_Clear();
    std::string name = "new" + std::to_string(index++) + ".sprx";
    NfcFileOpenParams params = {};
    params.writeSide = true;
    // The size is what makes the write side create the disk. `stored` receives the name really
    // used, in memory that the caller frees.
    params.size = kSectors * 512;
    params.flags = c.flags;
    void *target = nullptr;
    char *stored = nullptr;
    ASSERT_EQ(nfcFileDskOps.openFile(Path(name).c_str(), &params, &target, &stored, nullptr),
              NFC_SUCCESS);
    EXPECT_EQ(std::string(stored), Path(name));
    free(stored);
    for (const Bytes &block : blocks) {
      EXPECT_EQ(nfcFileDskOps.write(target, block.data(), block.size(), nullptr),
                static_cast<int64_t>(block.size()));
    }
    Close(target);
    EXPECT_EQ(LogLines_Mention("Skipping zero write of "), c.zeroSkipped);
    // A created target takes over the source's content ID, unlike an existing one, which keeps its
    // own.
    EXPECT_EQ(StoredHeader(name, "CID"), "1234abcd");
    KestorHandle *disk = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(Path(name).c_str(), OPEN_LOCK, 0, &disk), KESTOR_SUCCESS);
    std::string back(kSectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(disk, 0, kSectors, back.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
    // Holds for the thin target too: the zero runs it skipped must still read as zeros.
    EXPECT_TRUE(back == SourceBytes());
  }
}

TEST_F(NfcFileDskTest, AnExistingTargetIsReplacedRenamedOrRefused) {
  struct Case {
    uint64_t flags;
    NfcErr result;
    const char *stored; /* the name used, when created */
  };
  // The cases build on each other and can't be reordered: taken.sprx exists from the start and is
  // replaced by the second case, the third leaves taken_1.sprx behind, and only because of that
  // does the fourth have to go on to taken_2.sprx.
  const Case kCases[] = {
      {0, NFC_PATH_EXISTS, nullptr},
      {NFC_CONV_OVERWRITE, NFC_SUCCESS, "taken.sprx"},
      {NFC_CONV_NEW_NAME, NFC_SUCCESS, "taken_1.sprx"},
      {NFC_CONV_NEW_NAME, NFC_SUCCESS, "taken_2.sprx"},  // counting up past the first
  };
  const uint64_t kBase = NFC_CONV_PREALLOCATED | NFC_CONV_ONE_FILE;
  DescriptorSpec spec;
  spec.cid = 0x55;
  spec.extents = "RW 1100 FLAT \"t.img\" 0\n";
  WriteDescriptor("taken.sprx", spec);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    NfcFileOpenParams params = {};
    params.writeSide = true;
    // Eight sectors against the old disk's 1,100, so the size read back tells which of the two was
    // opened.
    params.size = 8 * 512;
    params.flags = kBase | c.flags;
    void *target = nullptr;
    char *stored = nullptr;
    uint64_t error = 0;
    EXPECT_EQ(nfcFileDskOps.openFile(Path("taken.sprx").c_str(), &params, &target, &stored,
                                     &error),
              c.result);
    if (c.stored == nullptr) {
      EXPECT_EQ(target, nullptr);
      EXPECT_EQ(error & 0xff, static_cast<uint64_t>(NFC_KESTOR_ERROR));
      continue;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored), Path(c.stored));
    free(stored);
    uint64_t size = 0;
    EXPECT_EQ(nfcFileDskOps.size(target, &size, nullptr, nullptr), NFC_SUCCESS);
    EXPECT_EQ(size, 8u * 512);  // the new disk, not the old one
    Close(target);
  }
  EXPECT_TRUE(LogLines_Mention("Overwrite flag is set, deleting existing file "));
}

TEST_F(NfcFileDskTest, AllocatedChunksNeedAPowerOfTwoAndAnAlignedOffset) {
  void *disk = Open("src.sprx", false);
  struct Case {
    uint64_t chunk;
    uint64_t offset;
    uint64_t bits;
    NfcErr result;
    uint32_t numBits; /* of the map given */
  };
  // Sizes and offsets are in bytes. The last partial chunk counts: 1,100 / 128 gives 9 bits. An
  // offset of 4,096 * 137 is sector 1,096, which leaves 4 sectors and one bit; 138 is sector
  // 1,104, past the end, and is a success with an empty map, not an error.
  const Case kCases[] = {
      {65536, 0, 100, NFC_SUCCESS, 9},        // 1,100 sectors in chunks of 128
      {65536, 65536, 2, NFC_SUCCESS, 2},
      {4096, 4096 * 137, 100, NFC_SUCCESS, 1}, // the last 4 sectors
      {4096, 4096 * 138, 10, NFC_SUCCESS, 0}, // past the end
      {3 * 512, 0, 10, NFC_INVALID_ARGUMENT, 0},
      {256, 0, 10, NFC_INVALID_ARGUMENT, 0},  // less than a sector
      {0, 0, 10, NFC_INVALID_ARGUMENT, 0},
      {4096, 512, 10, NFC_INVALID_ARGUMENT, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.chunk << " @" << c.offset);
    BitVector *bits = nullptr;
    uint64_t error = 1;
    EXPECT_EQ(nfcFileDskOps.allocatedChunks(disk, c.chunk, c.offset, c.bits, &bits, &error),
              c.result);
    if (c.result != NFC_SUCCESS) {
      EXPECT_EQ(bits, nullptr);
      // The whole value equals the result here. The arguments were refused before the disk library
      // was asked, so no library error is packed above the low byte.
      EXPECT_EQ(error, static_cast<uint64_t>(c.result));
      continue;
    }
    // Reports the missing map and goes on, so the remaining cases still run and the null map is
    // not used.
    if (bits == nullptr) {
      ADD_FAILURE() << "no map";
      continue;
    }
    EXPECT_EQ(bits->numBits, c.numBits);
    EXPECT_EQ(BitVector_CountSet(bits), c.numBits);  // a flat disk holds every chunk
    BitVector_Free(bits);
  }
  EXPECT_TRUE(LogLines_Mention(" NfcFileDskGetAllocatedSectorChunksInRange : Invalid parameter, "
                               "chunkSizeBytes=1536, nbBits=10, offsetBytes=0"));
  BitVector *bits = nullptr;
  EXPECT_EQ(nfcFileDskOps.diffChunks(disk, "parent.sprx", 0, 65536, 4096, &bits, nullptr),
            NFC_INVALID_ARGUMENT);
  // The arguments after the parent name are offset, length and chunk size. One byte beyond three
  // chunks must count as a fourth. Naming a parent, as in the call above, is refused.
  ASSERT_EQ(nfcFileDskOps.diffChunks(disk, nullptr, 4096, 4096 * 3 + 1, 4096, &bits, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(bits->numBits, 4u);
  BitVector_Free(bits);
  Close(disk);
}

TEST_F(NfcFileDskTest, DatabaseSlotsSetGetAndListKeys) {
  void *disk = Open("dst.sprx", true);
  uint64_t error = 1;
  EXPECT_EQ(nfcFileDskOps.dbSet(disk, "toolsVersion", "12", &error), NFC_SUCCESS);
  EXPECT_EQ(error, 0u);
  char *value = nullptr;
  EXPECT_EQ(nfcFileDskOps.dbGet(disk, "toolsVersion", &value, &error), NFC_SUCCESS);
  EXPECT_STREQ(value, "12");
  free(value);
  // A missing key is a success with a null value, so a caller has to test the value and not the
  // result. `value` still holds the freed pointer from before, so the slot must really write the
  // null.
  EXPECT_EQ(nfcFileDskOps.dbGet(disk, "absent", &value, &error), NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);
  char **keys = nullptr;
  EXPECT_EQ(nfcFileDskOps.dbEnum(disk, &keys, &error), NFC_SUCCESS);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> listed;
  // The list ends with a null pointer. Each key and the array itself are separate allocations, and
  // the caller frees them all.
  for (char **key = keys; *key != nullptr; key++) {
    listed.push_back(*key);
    free(*key);
  }
  free(keys);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "toolsVersion"), listed.end());
  Close(disk);
  EXPECT_EQ(StoredKey("dst.sprx", "toolsVersion"), "12");
}

/* The percent of each progress call. */
bool Percent(void *data, int32_t percent) {
  // `data` is the vector given in the NfcProgressCallback, so the calls are kept in order and the
  // test can look at the last one.
  static_cast<std::vector<int32_t> *>(data)->push_back(percent);
  return true;
}

TEST_F(NfcFileDskTest, DisksAreClonedCreatedAndDeletedThroughTheirSlots) {
  void *source = Open("src.sprx", false);
  std::vector<int32_t> percents;
  NfcProgressCallback progress = {Percent, &percents};
  NfcFileOpenParams params = {};
  params.flags = NFC_CONV_PREALLOCATED;  // twoGbMaxExtentFlat
  uint64_t error = 1;
  EXPECT_EQ(nfcFileDskOps.clone(source, Path("clone.sprx").c_str(), &params, &progress, &error),
            NFC_SUCCESS);
  EXPECT_EQ(error, 0u);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // The params are reused from the first clone, so each step changes only the fields it names; the
  // device path set further down is new to the third clone.
  params.flags = NFC_CONV_ZRFS;  // zrfs, not built here
  EXPECT_EQ(nfcFileDskOps.clone(source, Path("zrfs.sprx").c_str(), &params, nullptr, &error),
            NFC_NOT_SUPPORTED);
  EXPECT_EQ(error & 0xff, static_cast<uint64_t>(NFC_KESTOR_ERROR));
  // A device path off the cluster file system maps nothing: the sectors are copied.
  params.flags = NFC_CONV_RDM;
  params.devicePath = "\\\\.\\PhysicalDrive1";
  EXPECT_EQ(nfcFileDskOps.clone(source, Path("rdm.sprx").c_str(), &params, nullptr, &error),
            NFC_SUCCESS);
  Close(source);
  EXPECT_EQ(StoredHeader("rdm.sprx", "createType"), "\"twoGbMaxExtentSparse\"");
  KestorHandle *clone = nullptr;
  // The clone can be compared only after its own handle is closed by the slot, as this open takes
  // the lock. Data and content ID both have to match the source.
  ASSERT_EQ(Kestor_OpenByPath(Path("clone.sprx").c_str(), OPEN_LOCK, 0, &clone), KESTOR_SUCCESS);
  std::string back(kSectors * 512, '?');
  EXPECT_EQ(Kestor_ReadSectors(clone, 0, kSectors, back.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(clone), KESTOR_SUCCESS);
  EXPECT_TRUE(back == SourceBytes());
  EXPECT_EQ(StoredHeader("clone.sprx", "CID"), "1234abcd");

  struct Case {
    uint32_t createType;
    uint32_t option;
    NfcErr result;
  };
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_FLAT, 5, NFC_SUCCESS},
      {CREATETYPE_2GB_FLAT, 0, NFC_SUCCESS},
      {CREATETYPE_MONOLITHIC_SPARSE, 0, NFC_SUCCESS},
      {CREATETYPE_STREAM_OPTIMIZED, 0, NFC_SUCCESS},
      {CREATETYPE_ZRFS_SPARSE, 0, NFC_NOT_SUPPORTED},  // by the disk library, here
      {CREATETYPE_LEGACY_PLAIN, 0, NFC_NOT_SUPPORTED},       // by the slot
      {CREATETYPE_FULL_DEVICE, 0, NFC_NOT_SUPPORTED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.createType);
    // `name` is the full path for the slots that take one, while Open adds the directory itself
    // and needs the bare name again.
    std::string name = Path("made" + std::to_string(c.createType) + ".sprx");
    params = {};
    params.createType = c.createType;
    params.allocType = c.option;
    params.size = 16 * 512;
    EXPECT_EQ(nfcFileDskOps.create(name.c_str(), &params, &error), c.result);
    if (c.result != NFC_SUCCESS) {
      continue;
    }
    void *made = Open("made" + std::to_string(c.createType) + ".sprx", false);
    NfcFileInfo info = {};
    EXPECT_EQ(nfcFileDskOps.fileInfo(made, &info), NFC_SUCCESS);
    EXPECT_EQ(info.size, 16u * 512);
    Close(made);
    // The disk is closed before it is removed. The exists check then confirms that the descriptor
    // is really gone, not just that success was returned.
    EXPECT_EQ(nfcFileDskOps.prepareBindingChange(name.c_str()), NFC_SUCCESS);
    EXPECT_EQ(nfcFileDskOps.remove(name.c_str(), &error), NFC_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/made" + std::to_string(c.createType) +
                                         ".sprx"));
  }
  EXPECT_TRUE(LogLines_Mention("NfcFileDskCreate: Unsupported disk create type 5: "));
  EXPECT_EQ(nfcFileDskOps.remove(Path("missing.sprx").c_str(), &error), NFC_FILE_MISSING);
  EXPECT_TRUE(LogLines_Mention("Failed to delete disk '" + Path("missing.sprx") + "'"));
}

/* A raw-device mapping clone maps the source's drive anew instead of copying it; the cluster
 * file system's mappings are not built here, so it ends at the target's create, after the
 * source was closed, and leaves the drive and the directory as they were. */
TEST_F(NfcFileDskTest, ARawDeviceMappingCloneClosesTheSourceAndCreatesAMappingOfTheDrive) {
  // The drive has to be in the device table before a descriptor can name it.
  MapDrive(root_, Pattern('L', 0, 4096));
  ASSERT_EQ(CreateDriveDisk(Path("map.sprx")), KESTOR_SUCCESS);
  // Taken before the source is opened, so any lock file of that open would show as a difference if
  // it were still there after the clone.
  std::vector<std::string> before = Files();
  void *source = Open("map.sprx", false);
  KestorHandle *second = nullptr;
  // Shows that the lock really is held at this point; without that, the successful open after the
  // clone would prove nothing.
  EXPECT_NE(Kestor_OpenByPath(Path("map.sprx").c_str(), OPEN_LOCK, 0, &second), KESTOR_SUCCESS)
      << "the source holds its lock";
  NfcFileOpenParams params = {};
  params.flags = NFC_CONV_ZRFS | NFC_CONV_RDM;
  params.devicePath = kMappedDrive;
  std::string target = Path("rdm.sprx");
  LogLines_Clear();
  uint64_t error = 0;
  EXPECT_EQ(nfcFileDskOps.clone(source, target.c_str(), &params, nullptr, &error),
            NFC_NOT_SUPPORTED);
  // Spells out the packing in full: the disk library's code shifted up by 8 bits, the NFC code in
  // the low byte.
  EXPECT_EQ(error, (static_cast<uint64_t>(KESTOR_NOTSUPPORTED) << 8) | NFC_KESTOR_ERROR);
  EXPECT_TRUE(LogLines_Mention("-- zrfsRawDeviceMap"));
  EXPECT_TRUE(LogLines_Mention("devicePath='" + std::string(kMappedDrive) + "'"));
  EXPECT_TRUE(LogLines_Mention("capacity=4096"));  // the source's, not the request's 0
  EXPECT_TRUE(LogLines_Mention("Failed to create Destination Disk " + target + "."));
  EXPECT_FALSE(LogLines_Mention("Failed to open Destination Disk"));
  EXPECT_EQ(Files(), before) << "no target, and the source's lock is gone";
  EXPECT_EQ(DriveContents(root_), Pattern('L', 0, 4096));
  ASSERT_EQ(Kestor_OpenByPath(Path("map.sprx").c_str(), OPEN_LOCK, 0, &second), KESTOR_SUCCESS)
      << "the source was closed before the mapping was made";
  EXPECT_EQ(Kestor_CloseHandle(second), KESTOR_SUCCESS);
  // The clone closed the disk beneath this handle, but the handle itself lives on and still has to
  // be closed. Until then it answers with the stored failure, and a read gives -1.
  EXPECT_EQ(nfcFileDskOps.lastError(source), NFC_NOT_SUPPORTED);
  Bytes block(65536);
  EXPECT_EQ(nfcFileDskOps.read(source, block.data(), block.size()), -1) << "no disk to read";
  uint64_t closed = 1;
  // The slot is called directly because the Close helper demands success, while this close reports
  // the failure the handle remembers.
  EXPECT_EQ(nfcFileDskOps.close(source, &closed), NFC_KESTOR_ERROR);
  EXPECT_EQ(closed & 0xff, static_cast<uint64_t>(NFC_KESTOR_ERROR)) << "the last failure";
}

/* An encrypted disk opens only when allowed, with the password of its key safe; its key safe
 * and key ID travel in the metadata only when the filters and keys are kept, and make the
 * target encrypted under the same key. */
TEST_F(NfcFileDskTest, AnEncryptedDiskTravelsWithItsKeySafe) {
  // The ring is used for every direct open of both encrypted disks below, so it is destroyed only
  // at the very end.
  KeySafeUserRing *ring = PasswordRing({"secret"});
  WriteScratch("e.img", std::string(64 * 512, '\0'));
  DescriptorSpec spec;
  spec.extents = "RW 64 FLAT \"e.img\" 0\n";
  // The data key gets ID 7, which is the value that must come back as "nfcKeyID" in the metadata.
  WriteScratch("enc.sprx", WithNewDataKey(DescriptorText(spec), ring, 7));
  KestorHandle *disk = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(Path("enc.sprx").c_str(), OPEN_LOCK, RingParam(ring), &disk),
            KESTOR_SUCCESS);
  std::string data = Pattern('e', 0, 64);
  EXPECT_EQ(Kestor_WriteSectors(disk, 0, 64, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
  ASSERT_TRUE(ReadScratch("e.img") != data);  // stored encrypted

  NfcFileOpenParams params = {};
  // The right password is given from the start, so the first refusal can only come from
  // allowEncrypted being unset. The second step opens the disk but can't read it, because its keys
  // would be lost without the keep flag; only the third gets a stream.
  params.password = "secret";
  void *source = nullptr;
  uint64_t error = 0;
  EXPECT_EQ(nfcFileDskOps.openFile(Path("enc.sprx").c_str(), &params, &source, nullptr, &error),
            NFC_NOT_SUPPORTED);
  EXPECT_TRUE(LogLines_Mention("Failing illegal open of encrypted disk"));
  params.allowEncrypted = true;
  ASSERT_EQ(nfcFileDskOps.openFile(Path("enc.sprx").c_str(), &params, &source, nullptr, &error),
            NFC_SUCCESS);
  Bytes block(4096);
  EXPECT_EQ(nfcFileDskOps.read(source, block.data(), block.size()), -1);
  EXPECT_TRUE(LogLines_Mention(
      "Reading from encrypted disk requires NFC_CONV_KEEP_FILTERS flag set."));
  Close(source);

  params.flags = NFC_CONV_KEEP_FILTERS;
  ASSERT_EQ(nfcFileDskOps.openFile(Path("enc.sprx").c_str(), &params, &source, nullptr, &error),
            NFC_SUCCESS);
  std::vector<Bytes> blocks = ReadAll(source, 1 << 20);
  Close(source);
  ASSERT_FALSE(blocks.empty());
  std::map<std::string, std::string> entries;
  for (const auto &[key, value] : Entries(blocks[0])) {
    // Looking up a key that is absent from this map yields an empty string, so a missing
    // "nfcKeySafe" fails the assertion instead of crashing.
    entries[key] = value;
  }
  EXPECT_EQ(entries["nfcKeyID"], "7");
  ASSERT_FALSE(entries["nfcKeySafe"].empty());
  EXPECT_FALSE(LogLines_Mention(entries["nfcKeySafe"]));  // never logged

  // The target is rebuilt with the 64 sectors of the encrypted source. It starts out plain; the
  // key safe in the stream is what turns it into an encrypted disk.
  WriteScratch("t.img", std::string(64 * 512, '\0'));
  spec.cid = 0x77;
  spec.extents = "RW 64 FLAT \"t.img\" 0\n";
  WriteDescriptor("dst.sprx", spec);
  NfcFileOpenParams write = {};
  write.writeSide = true;
  write.flags = NFC_CONV_KEEP_FILTERS;
  void *target = nullptr;
  // Without the password the key safe would name a key the target cannot write with.
  ASSERT_EQ(nfcFileDskOps.openFile(Path("dst.sprx").c_str(), &write, &target, nullptr, nullptr),
            NFC_SUCCESS);
  // The metadata is refused as a whole, and the descriptor is searched afterwards to show that no
  // key was stored in spite of the failure.
  EXPECT_EQ(nfcFileDskOps.write(target, blocks[0].data(), blocks[0].size(), nullptr), -1);
  Close(target);
  EXPECT_EQ(ReadScratch("dst.sprx").find("encryptionKeys"), std::string::npos);
  write.password = "secret";
  ASSERT_EQ(nfcFileDskOps.openFile(Path("dst.sprx").c_str(), &write, &target, nullptr, nullptr),
            NFC_SUCCESS);
  for (const Bytes &each : blocks) {
    EXPECT_EQ(nfcFileDskOps.write(target, each.data(), each.size(), nullptr),
              static_cast<int64_t>(each.size()));
  }
  Close(target);
  EXPECT_TRUE(ReadScratch("t.img") != data);  // stored encrypted too
  // The target opens with the source's ring, and the plain data comes back, so both disks are
  // encrypted under the same key.
  ASSERT_EQ(Kestor_OpenByPath(Path("dst.sprx").c_str(), OPEN_LOCK | OPEN_RDONLY,
                              RingParam(ring), &disk),
            KESTOR_SUCCESS);
  std::string back(64 * 512, '?');
  EXPECT_EQ(Kestor_ReadSectors(disk, 0, 64, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
  EXPECT_TRUE(back == data);
  KeySafeUserRing_Destroy(ring);
}

/* The whole way of a child through the delta type with the disk library's own sparse links:
 * a child made through the binding, streamed into a child that the write side creates. */
TEST_F(NfcFileDskTest, AChildMadeHereTravelsThroughTheDeltaTypeIntoANewChild) {
  NfcFileOpenParams params = {};
  params.flags = NFC_CONV_ZRFS;
  // `params.parentPath` points into this string, and so does its copy in `write`, so it has to
  // live to the end of the test. With a parent path the flag that fails for a base disk elsewhere
  // makes a child here.
  std::string parent = Path("src.sprx");
  params.parentPath = parent.c_str();
  ASSERT_EQ(Nfc_Kestor_Create(&params, Path("child.sprx").c_str()), KESTOR_SUCCESS);
  KestorHandle *disk = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(Path("child.sprx").c_str(), OPEN_LOCK | 0x2, 0, &disk),
            KESTOR_SUCCESS);
  // Writes sectors 200-499 only; what is read next mixes them with the parent's sectors and is the
  // reference for the copy.
  std::string data = Pattern('w', 200, 300);
  ASSERT_EQ(Kestor_WriteSectors(disk, 200, 300, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  std::string expected(kSectors * 512, '?');
  ASSERT_EQ(Kestor_ReadSectors(disk, 0, kSectors, expected.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  ASSERT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);

  void *source = nullptr;
  NfcFileOpenParams read = {};
  ASSERT_EQ(nfcFileDeltaDskOps.openFile(Path("child.sprx").c_str(), &read, &source, nullptr,
                                        nullptr),
            NFC_SUCCESS);
  std::vector<Bytes> blocks = ReadAll(source, 1 << 20);
  Close(source);
  ASSERT_GE(blocks.size(), 2u);

  // Copies flags and parent path from the child's own create, so the new child hangs off the same
  // src.sprx; the size is what asks the write side to create it.
  NfcFileOpenParams write = params;
  write.writeSide = true;
  write.size = kSectors * 512;
  void *target = nullptr;
  char *stored = nullptr;
  ASSERT_EQ(nfcFileDeltaDskOps.openFile(Path("copy.sprx").c_str(), &write, &target, &stored,
                                        nullptr),
            NFC_SUCCESS);
  free(stored);
  for (const Bytes &block : blocks) {
    EXPECT_EQ(nfcFileDeltaDskOps.write(target, block.data(), block.size(), nullptr),
              static_cast<int64_t>(block.size()));
  }
  Close(target);
  // The new child has to name src.sprx's content ID as its parent's, or the chain would not match
  // when it is opened for the final read.
  EXPECT_EQ(StoredHeader("copy.sprx", "parentCID"), "1234abcd");
  ASSERT_EQ(Kestor_OpenByPath(Path("copy.sprx").c_str(), OPEN_LOCK | 0x2, 0, &disk),
            KESTOR_SUCCESS);
  std::string back(kSectors * 512, '?');
  EXPECT_EQ(Kestor_ReadSectors(disk, 0, kSectors, back.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(disk), KESTOR_SUCCESS);
  EXPECT_TRUE(back == expected);
}
