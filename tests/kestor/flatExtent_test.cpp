/* Flat extents over files and device-table drives: line forms, opens, I/O through the table,
 * closes, creation with zero-fill, and the extent lines they write. */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "public/memaligned.h"
#include "win32/standinState.h"

namespace {

// Looks the table up by type, so the flat tests reach the functions the same way as code that
// knows only the type number.
const ExtentInterface *Flat() {
  return ExtentTypeToInterface(EXTENT_TYPE_FLAT);
}

// Makes text in which neighbouring sectors differ, so a read from the wrong sector shows up.
// Adding the sector number i / 512 moves the start by 513 % 26 = 19 letters per sector: sector 0
// begins with 'a', sector 1 with 't', sector 2 with 'm'. Sectors repeat only 26 apart; without
// that term they would repeat after 13.
std::string Pattern(size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) {
    out[i] = static_cast<char>('a' + (i / 512 + i) % 26);
  }
  return out;
}

class FlatExtentTest : public ExtentTest {
 protected:
  // Closes what Open recorded, and requires each close to succeed. A test that closes an extent
  // itself must also take it out of open_, or it is closed twice.
  void TearDown() override {
    for (ExtentHeader *extent : open_) {
      EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
    }
    ExtentTest::TearDown();
  }
  // Opens with the scratch directory as the descriptor's directory, so relative names in the text
  // are found there. Only a successful open is recorded for TearDown; after a failure there is no
  // extent to close.
  KestorError Open(const std::string &text, uint64_t sectors, ExtentHeader **extent,
                   uint32_t flags = 0, uint64_t firstSector = 0, uint32_t access = 2) {
    // The order is flags, access, first sector in the link, sector count, type. A count of 0 asks
    // for the rest of the file.
    ExtentOpenParams params = {flags, access, firstSector, sectors, EXTENT_TYPE_FLAT};
    KestorError error = Flat()->Open(&params, text.c_str(), WinScratch().c_str(), 16, nullptr,
                                     extent);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*extent);
    }
    return error;
  }
  // Start is counted from the extent's first sector, not the file's; the offset in the extent line
  // is added underneath. The data is copied into the string before the aligned buffer is released.
  std::string Read(ExtentHeader *extent, int64_t start, int64_t sectors) {
    char *buffer = static_cast<char *>(Aligned_Malloc(static_cast<size_t>(sectors) * 512, 4096));
    EXPECT_EQ(Transfer(extent, start, sectors, buffer, true), KESTOR_SUCCESS);
    std::string out(buffer, static_cast<size_t>(sectors) * 512);
    Aligned_Free(buffer);
    return out;
  }
  std::vector<ExtentHeader *> open_;
};

// The file sector is recovered from the data: with offset 3, extent sector 0 must return the
// pattern from byte 1536 on. The extents stay open until TearDown, so three of them share
// plain.img, which means that an open must not shut out later ones of the same file.
TEST_F(FlatExtentTest, EveryNameFormOpensItsFileAtItsOffset) {
  WriteScratch("plain.img", Pattern(256 * 512));
  WriteScratch("with \"quote\".img", Pattern(256 * 512));
  WriteScratch("two words.img", Pattern(256 * 512));
  struct Case {
    std::string text;
    uint64_t offset;
  };
  // Quoting decides how the name ends. A quoted name runs to the last quote and so may hold quotes
  // itself; an unquoted one ends at the first blank or tab, which is why a blank inside it is
  // written as |20.
  const Case kCases[] = {
      {"\"" + WinScratch() + "\\plain.img\" 0", 0},  // quoted absolute
      {"plain.img 128", 128},                        // unquoted relative, beside the descriptor
      {"\"plain.img\" 3", 3},                        // quoted relative
      {"\"with \"quote\".img\" 1", 1},               // runs to the last quote
      {"two|20words.img\t2", 2},                     // unquoted, escaped blank, tab-separated
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(Open(c.text, 8, &extent), KESTOR_SUCCESS);
    EXPECT_EQ(Read(extent, 0, 2), Pattern(256 * 512).substr(c.offset * 512, 1024));
  }
}

// This test creates no plain.img, so the lines must be refused while they are parsed, before the
// file is looked for. Otherwise the result would be KESTOR_FILENOTFOUND instead of
// KESTOR_INVALIDDISK.
TEST_F(FlatExtentTest, DamagedLinesAreRefusedWithTheirReason) {
  struct Case {
    const char *text;
    const char *reason;
  };
  // The offset must be digits to its end and fit in 64 bits: 12ab has letters left over, and
  // twenty nines exceed the largest value, about 1.8 * 10^19. A partitionUUID keyword needs a
  // value, and that value must lead to a device.
  const Case kCases[] = {
      {"\"plain.img 0", "Missing double-quote after file path"},
      {"\"plain.img\"", "Missing offset"},
      {"\"plain.img\" 12ab", "Invalid offset"},
      {"\"plain.img\" 99999999999999999999", "Invalid offset"},
      {"   ", "Missing file path"},
      {"\"plain.img\" 0 partitionUUID", "Missing partition UUID"},
      {"\"plain.img\" 0 partitionUUID \\\\?\\scsi#none", "Failed to convert UUID path"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    LogLines_Clear();
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(Open(c.text, 8, &extent), KESTOR_INVALIDDISK);
    EXPECT_TRUE(LogLines_Mention(std::string("KESTOR-FLAT  : FlatExtentParseExtentLine: ") +
                                 c.reason));
  }
}

// The test is offset plus length against the file's size: 0 + 10 fits in 10 sectors, while 1 + 10
// and 0 + 11 do not. The flag 0x400 lets the last one through, and an empty file passes at any
// length because it may not have been filled yet.
TEST_F(FlatExtentTest, ExtentBeyondTheFileIsRefusedUnlessEmptyOrAllowed) {
  WriteScratch("short.img", Pattern(10 * 512));
  WriteScratch("empty.img", "");
  struct Case {
    const char *text;
    uint64_t sectors;
    uint32_t flags;
    KestorError result;
  };
  const Case kCases[] = {
      {"short.img 0", 10, 0, KESTOR_SUCCESS},
      {"short.img 1", 10, 0, KESTOR_INVALIDDISK},
      {"short.img 0", 11, 0, KESTOR_INVALIDDISK},
      {"short.img 0", 11, 0x400, KESTOR_SUCCESS},
      {"empty.img 0", 100, 0, KESTOR_SUCCESS},
      {"missing.img 0", 1, 0, KESTOR_FILENOTFOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.sectors));
    ExtentHeader *extent = nullptr;
    // Only the low byte is compared, since the returned error may carry more above the Kestor
    // code.
    EXPECT_EQ(Open(c.text, c.sectors, &extent, c.flags) & 0xff, c.result);
  }
}

// 1 MiB is 2048 sectors. With offset 2000 the rest is 48, and the first sector 5000 must play no
// part: it is a position in the link, and taking it from the file's size would go below zero.
TEST_F(FlatExtentTest, NoSectorCountTakesTheRestOfTheFile) {
  WriteScratch("mib.img", Pattern(1024 * 1024));
  ExtentHeader *whole = nullptr;
  ASSERT_EQ(Open("mib.img 0", 0, &whole), KESTOR_SUCCESS);
  EXPECT_EQ(whole->params.numSectors, 2048u);
  // A second extent of a link: what lies behind its own offset, whatever its first sector.
  ExtentHeader *tail = nullptr;
  ASSERT_EQ(Open("mib.img 2000", 0, &tail, 0, 5000), KESTOR_SUCCESS);
  EXPECT_EQ(tail->params.numSectors, 48u);
}

// Extent sector 2 behind offset 16 is file sector 18, and that is where the file itself is
// checked. Reading back through the extent alone would not notice an offset that is wrong in the
// same way for reads and writes.
TEST_F(FlatExtentTest, WritesLandAtTheOffsetAndReadBack) {
  WriteScratch("disk.img", std::string(64 * 512, '\0'));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(Open("disk.img 16", 48, &extent), KESTOR_SUCCESS);
  std::string data = Pattern(4 * 512);
  char *buffer = static_cast<char *>(Aligned_Malloc(data.size(), 4096));
  memcpy(buffer, data.data(), data.size());
  EXPECT_EQ(Transfer(extent, 2, 4, buffer, false), KESTOR_SUCCESS);
  Aligned_Free(buffer);
  EXPECT_EQ(Read(extent, 2, 4), data);
  // The file is read outside the extent next, so the written data is flushed first.
  EXPECT_EQ(Flat()->Sync(extent), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("disk.img").substr(18 * 512, data.size()), data);
}

// One record covers 4 * 64 * 512 = 131072 bytes and each extent completes a quarter of it. The
// callback may fire only when the last quarter is in, whichever thread or extent that is.
TEST_F(FlatExtentTest, ARequestSplitAcrossExtentsCompletesOnceFromSeveralThreads) {
  constexpr int kExtents = 4;
  std::vector<ExtentHeader *> extents;
  for (int i = 0; i < kExtents; i++) {
    std::string name = "part" + std::to_string(i) + ".img";
    WriteScratch(name, Pattern(64 * 512));
    ExtentHeader *extent = nullptr;
    // The extents lie one after the other in the link, at first sectors 0, 64, 128 and 192.
    ASSERT_EQ(Open(name + " 0", 64, &extent, 0, static_cast<uint64_t>(i) * 64),
              KESTOR_SUCCESS);
    extents.push_back(extent);
  }
  char *buffer = static_cast<char *>(Aligned_Malloc(kExtents * 64 * 512, 4096));
  WaitedCompletion done(kExtents * 64 * 512);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExtents; i++) {
    threads.emplace_back([&, i] {
      // The range starts at 0 for each extent because RWv takes sectors relative to the extent.
      // The buffer slices do not overlap, so the threads need no lock for the data.
      IOVec *range = NewRange(0, 64, buffer + i * 64 * 512, true);
      EXPECT_EQ(extents[i]->interface->RWv(extents[i], nullptr, nullptr, range, &done.record,
                                           nullptr, 0),
                KESTOR_ASYNC);
    });
  }
  // Joining shows only that the requests were handed over. The I/O may still be running, so the
  // buffer must stay until Wait returns.
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(done.Wait(), KESTOR_SUCCESS);
  EXPECT_EQ(done.calls, 1);
  for (int i = 0; i < kExtents; i++) {
    EXPECT_EQ(std::string(buffer + i * 64 * 512, 64 * 512), Pattern(64 * 512)) << i;
  }
  Aligned_Free(buffer);
}

// The file starts empty, which is why a 20-sector extent opens over it at all. The information
// gives the full path, while ComposeFileName gives the form used in an extent line: a name
// relative to the descriptor, in quotes, and the offset.
TEST_F(FlatExtentTest, InformationNamesSizesAndHints) {
  WriteScratch("info.img", "");
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(Open("info.img 0", 20, &extent), KESTOR_SUCCESS);
  ExtentInfo *info = nullptr;
  ASSERT_EQ(Flat()->GetInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->fileName, WinScratch() + "\\info.img");
  EXPECT_EQ(info->sectors, 20u);
  EXPECT_EQ(info->type, 1u);
  EXPECT_EQ(info->objectParams->beType, OBJLIB_BE_FILE);
  ExtentFreeInfo(info);
  ExtentSizes sizes = {};
  EXPECT_EQ(Flat()->GetSizes(extent, &sizes), KESTOR_SUCCESS);
  // Both sizes come from the extent's 20 sectors, 10240 bytes, although the file still holds
  // nothing.
  EXPECT_EQ(sizes.sizes[0], 20u * 512);
  EXPECT_EQ(sizes.sizes[2], 20u * 512);
  char *name = Flat()->ComposeFileName(extent);
  EXPECT_STREQ(name, "\"info.img\" 0");
  free(name);
  // Hint 5 sizes an empty file, and leaves a non-empty one alone.
  EXPECT_EQ(Flat()->SetPerformanceHint(extent, 5), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("info.img").size(), 20u * 512);
  WriteScratch("full.img", "x");
  ExtentHeader *full = nullptr;
  // The file is one byte long, so a 20-sector extent over it opens only with 0x400.
  ASSERT_EQ(Open("full.img 0", 20, &full, 0x400), KESTOR_SUCCESS);
  EXPECT_EQ(Flat()->SetPerformanceHint(full, 5), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("full.img"), "x");
}

// Error 9 is the one failure that Close passes over without a result or a log line. A close that
// fails with error code 0 is still a failure and must be reported, so the code alone cannot tell
// success from failure.
TEST_F(FlatExtentTest, CloseReportsEveryFailureButABadHandleAlone) {
  struct Case {
    int error;
    bool reported;
  };
  const Case kCases[] = {{9, false}, {5, true}, {0, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.error);
    WriteScratch("close.img", Pattern(512));
    // Opened through the table and not through Open, so that TearDown does not close the extent a
    // second time.
    ExtentOpenParams params = {0, 2, 0, 1, EXTENT_TYPE_FLAT};
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(Flat()->Open(&params, "close.img 0", WinScratch().c_str(), 16, nullptr, &extent),
              KESTOR_SUCCESS);
    // The fault is set between open and close and is tied to this path, so that only the close
    // under test fails.
    ASSERT_TRUE(StandIn_WriteState("faults", "close " + std::to_string(c.error) + " " +
                                                 WinScratch() + "\\close.img\n"));
    KestorError result = Flat()->Close(extent);
    EXPECT_EQ(result == KESTOR_SUCCESS, !c.reported) << std::hex << result;
    EXPECT_EQ(LogLines_Mention("KESTOR-FLAT  :FlatExtentClose: Failed to close objhandle"),
              c.reported);
    LogLines_Clear();
  }
}

/* ---- Creation --------------------------------------------------------------------------------- */

class FlatCreateTest : public FlatExtentTest {
 protected:
  // The entry's backingFile points into path_, so path_ must stay unchanged and alive for as long
  // as the entry is used.
  void SetUp() override {
    FlatExtentTest::SetUp();
    path_ = WinScratch() + "\\new.img";
    entry_.backingFile = path_.data();
    entry_.create = true;
    entry_.type = EXTENT_TYPE_FLAT;
    entry_.perm = 2;
  }
  // The settings are global to the process. Without this reset a chunk size set in one test would
  // carry over into the next.
  void TearDown() override {
    kestorSettings = kestorDefaultSettings;
    FlatExtentTest::TearDown();
  }
  // Records the size of each step. Returning true lets the work go on; false cancels it.
  static bool CountSteps(void *data, uint64_t, uint64_t, uint64_t step) {
    static_cast<std::vector<uint64_t> *>(data)->push_back(step);
    return true;
  }
  std::string path_;
  ExtentCreateParam entry_ = {};
};

// With chunks of 128 sectors, 400 sectors make three full chunks (384) and a last one of 16. The
// steps must add up to the length exactly, since a fourth full chunk would make the file 112
// sectors too long.
TEST_F(FlatCreateTest, ZeroFillWritesWholeChunksAndAShortLastOne) {
  kestorSettings.flatCreateChunkSectors = 128;
  entry_.length = 400;  // 200 KiB
  entry_.allocate = 5;
  std::vector<uint64_t> steps;
  KestorProgress progress = {400, 0, 1, CountSteps, &steps, 0, 0};
  ASSERT_EQ(Flat()->CheckCreateParams(&entry_), KESTOR_SUCCESS);
  ASSERT_EQ(Flat()->Create(&entry_, nullptr, 0, &progress, 0), KESTOR_SUCCESS);
  EXPECT_EQ(steps, (std::vector<uint64_t>{128, 128, 128, 16}));
  EXPECT_EQ(ReadScratch("new.img"), std::string(400 * 512, '\0'));
  EXPECT_EQ(progress.finished, 1);
}

// Allocation 1 still gives the file its full length of 2048 * 512 bytes at once, so a later open
// passes the size check.
TEST_F(FlatCreateTest, OnDemandGivesTheFileItsFullSize) {
  entry_.length = 2048;
  entry_.allocate = 1;
  ASSERT_EQ(Flat()->Create(&entry_, nullptr, 0, nullptr, 0), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("new.img").size(), 2048u * 512);
}

// The extent has 16 sectors in each case. A Create that set the size by writing the last sector
// would destroy data in the first case, and one that set the size outright would cut the 20-sector
// file in the second. Only the 10-sector file changes, by 6 sectors of zeros at its end.
TEST_F(FlatCreateTest, OnDemandOverAnExistingFileKeepsItsDataAndOnlyFillsItOut) {
  struct Case {
    const char *name;
    uint64_t fileSectors;
    std::string want;
  };
  const Case kCases[] = {
      {"a file of the full size keeps its last sector", 16, Pattern(16 * 512)},
      {"a longer file is left as it is", 20, Pattern(20 * 512)},
      {"a shorter file grows to the full size", 10, Pattern(10 * 512) + std::string(6 * 512, '\0')},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("new.img", Pattern(c.fileSectors * 512));
    entry_.create = false;
    entry_.length = 16;
    entry_.allocate = 1;
    ASSERT_EQ(Flat()->Create(&entry_, nullptr, 0, nullptr, 0), KESTOR_SUCCESS);
    EXPECT_EQ(ReadScratch("new.img"), c.want);
  }
}

// Numbers 6 and 99 have no rule at all. Allocation 5 is refused without create, since filling with
// zeros would wipe the existing file, and allocation 2 is refused for this object backend. Create
// repeats the check itself, so skipping CheckCreateParams does not leave a file behind.
TEST_F(FlatCreateTest, AllocationsWithoutARuleAreRefusedBeforeAnyFileIsMade) {
  ObjLibExtParams nimbo = {};
  nimbo.beType = OBJLIB_BE_NIMBO;
  struct Case {
    uint32_t allocate;
    bool create;
    ObjLibExtParams *ext;
  };
  const Case kCases[] = {
      {6, true, nullptr}, {99, true, nullptr}, {5, false, nullptr}, {2, true, &nimbo}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.allocate);
    entry_.allocate = c.allocate;
    entry_.create = c.create;
    entry_.extParams = c.ext;
    entry_.length = 8;
    EXPECT_EQ(Flat()->CheckCreateParams(&entry_), KESTOR_INVAL);
    if (c.create) {
      EXPECT_EQ(Flat()->Create(&entry_, nullptr, 0, nullptr, 0), KESTOR_INVAL);
    }
    // The file is looked for by its host path, as the name in the entry is in Windows form.
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/new.img"));
  }
}

// The callback refuses at its first call, so the fill stops partway. The file was made by this
// very call, and a partly filled one must not remain.
TEST_F(FlatCreateTest, CancelledProgressRemovesTheNewFile) {
  entry_.length = 1024;
  entry_.allocate = 5;
  KestorProgress progress = {1024, 0, 1, [](void *, uint64_t, uint64_t, uint64_t) { return false; },
                             nullptr, 0, 0};
  EXPECT_EQ(Flat()->Create(&entry_, nullptr, 0, &progress, 0), KESTOR_CANCELLED);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/new.img"));
}

// Allocation 5 needs its whole length now, 100 sectors. Allocation 1 adds only 1 to the same
// tally, giving 101, because the rest is not taken up at creation. Both files lie on one volume,
// so the second call must add to the existing element and not chain a new one.
TEST_F(FlatCreateTest, SpaceNeededAndExtentLines) {
  entry_.length = 100;
  entry_.allocate = 5;
  KestorSpaceNeeded *tally = nullptr;
  bool enough = false;
  Flat()->CheckSpace(&entry_, &tally, &enough);
  EXPECT_TRUE(enough);
  ASSERT_NE(tally, nullptr);
  EXPECT_EQ(tally->sectors, 100u);
  entry_.allocate = 1;
  Flat()->CheckSpace(&entry_, &tally, &enough);
  EXPECT_EQ(tally->sectors, 101u) << "one volume, one element";
  EXPECT_EQ(tally->next, nullptr);
  KestorFreeSpaceNeeded(tally);

  struct Case {
    std::string name;
    std::string dir;
    std::string line;
  };
  // The name is shortened only under the descriptor's directory. A line break would split the
  // descriptor line, so it is written as |0A and the name then goes without quotes, the same
  // escape that the open reads back.
  const Case kCases[] = {
      {path_, WinScratch(), "FLAT \"new.img\" 7\n"},
      {path_, "C:\\elsewhere", "FLAT \"" + path_ + "\" 7\n"},
      {"C:\\vm\\a\nb", "C:\\vm", "FLAT a|0Ab 7\n"},
  };
  for (const Case &c : kCases) {
    // A copy, because backingFile takes a writable pointer and the cases are const.
    std::string name = c.name;
    entry_.backingFile = name.data();
    entry_.backingFileOffset = 7;
    char *line = nullptr;
    EXPECT_EQ(Flat()->ComposeExtentLine(&entry_, c.dir.c_str(), &line), KESTOR_SUCCESS);
    EXPECT_EQ(std::string(line), c.line);
    free(line);
  }
}

/* ---- Physical drives of the device table ------------------------------------------------------ */

class FlatDriveTest : public FlatExtentTest {
 protected:
  // Two drives of the same make, told apart only by the end of their instance names, are backed by
  // scratch files. Drive 3 holds the pattern and drive 0 a single empty sector, so a lookup that
  // picks the wrong one fails on both length and data.
  void SetUp() override {
    FlatExtentTest::SetUp();
    WriteScratch("lun", Pattern(2048 * 512));
    ASSERT_TRUE(StandIn_WriteState(
        "devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000000 drive=0 file=" + Scratch() +
                       "/other\n0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000100 drive=3 file=" +
                       Scratch() + "/lun\n"));
    WriteScratch("other", std::string(512, '\0'));
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 3:0:65536\n"));
  }
  // The device path of the table's second entry, drive 3, in lower case with # between its parts.
  // It must change together with that entry.
  const std::string kInterface =
      "\\\\?\\scsi#disk&ven_a&prod_b#1&2&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
};

// The last text names drive 9, which the table lacks, and still has to reach drive 3: the
// partitionUUID wins over the drive number, which may change while the device path stays.
TEST_F(FlatDriveTest, ADriveOpensByItsNameAndByItsPartitionUUID) {
  const std::string kTexts[] = {"\"\\\\.\\PhysicalDrive3\" 0",
                                "\"\\\\.\\global\\physicaldrive3\" 0",
                                "\"\\\\.\\PhysicalDrive9\" 0 partitionUUID " + kInterface};
  for (const std::string &text : kTexts) {
    SCOPED_TRACE(text);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(Open(text, 0, &extent), KESTOR_SUCCESS);
    EXPECT_EQ(extent->params.numSectors, 2048u) << "the drive's length";
    EXPECT_EQ(Read(extent, 100, 2), Pattern(2048 * 512).substr(100 * 512, 1024));
    // The drive's volumes stay locked and dismounted while the extent is open.
    ExtentHeader *second = nullptr;
    EXPECT_EQ(Open(text, 0, &second), KESTOR_RAWDISKINUSE);
    // Closed here and not in TearDown because the next text opens the same drive, which would be
    // refused while this extent holds it. The failed second open was not recorded, so the last
    // element of open_ is this extent.
    EXPECT_EQ(Flat()->Close(extent), KESTOR_SUCCESS);
    open_.pop_back();
  }
}

// The partitionUUID is looked up from the drive number while the line is composed; the entry does
// not supply it. Creating over a drive makes no file and needs no space, so the tally stays null.
TEST_F(FlatDriveTest, ADriveLineNamesItsPartitionUUIDAndANoIOOpenTouchesNoDrive) {
  char drive[] = "\\\\.\\PhysicalDrive3";
  ExtentCreateParam entry = {};
  entry.backingFile = drive;
  char *line = nullptr;
  EXPECT_EQ(Flat()->ComposeExtentLine(&entry, WinScratch().c_str(), &line), KESTOR_SUCCESS);
  EXPECT_EQ(std::string(line), "FLAT \"\\\\.\\PhysicalDrive3\" 0 partitionUUID " + kInterface + "\n");
  free(line);
  EXPECT_EQ(Flat()->Create(&entry, nullptr, 0, nullptr, 0), KESTOR_SUCCESS);
  bool enough = false;
  KestorSpaceNeeded *tally = nullptr;
  Flat()->CheckSpace(&entry, &tally, &enough);
  EXPECT_TRUE(enough);
  EXPECT_EQ(tally, nullptr);

  ExtentHeader *extent = nullptr;
  // The table has no drive 7, so this open succeeds only because OPEN_NOIO keeps it from touching
  // the device. The length is then the 10 sectors passed in, since no drive can be asked for it.
  ASSERT_EQ(Open("\"\\\\.\\PhysicalDrive7\" 0", 10, &extent, OPEN_NOIO), KESTOR_SUCCESS);
  EXPECT_EQ(extent->params.numSectors, 10u);
}

}  // namespace
