/* Rewriting whole sparse extents through the link: the allocated-chunk report, unmap, shrink in
 * place and by copy, and defragmentation, over files the testbed writes and reads back; their
 * progress, cancellation, refusals and failures. */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "recordingIOManager.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSettings.h"
#include "misc/bitVector.h"
#include "support/stateDir.h"
#include "testbed/sparseDisk.h"

namespace {

/* 2048 sectors of grain 128, one table: the redundant table at 2, the table at 7, grains from
 * sector 128. Disk grains 0, 2, 3 and 5 hold data, stored at 128, 256, 384 and 512. */
constexpr uint64_t kSectors = 2048;
// The disk has 2048 / 128 = 16 grains, numbered 0 to 15. Tables are addressed in bytes below, so
// kGT is 3584 and kRGT is 1024, while the entries themselves hold sector numbers.
constexpr uint64_t kGrain = 128;
constexpr size_t kGrainBytes = kGrain * 512;
constexpr size_t kGT = 7 * 512;
constexpr size_t kRGT = 2 * 512;

// The first byte of each sector is the sector's index modulo 10, so sectors swapped inside a grain
// are noticed as well as a wrong grain. Sector 13 of a grain tagged 'A' starts with '3', followed
// by 511 times 'A'.
std::string GrainData(char tag) {
  std::string data(kGrainBytes, tag);
  for (size_t i = 0; i < data.size(); i += 512) {
    data[i] = static_cast<char>('0' + i / 512 % 10);
  }
  return data;
}

// Grains that are not listed stay zeros, so comparing with the result also proves that nothing
// turned up where no data belongs.
std::string Content(const std::vector<std::pair<size_t, char>> &grains) {
  std::string content(kSectors * 512, '\0');
  for (const auto &[grain, tag] : grains) {
    content.replace(grain * kGrainBytes, kGrainBytes, GrainData(tag));
  }
  return content;
}

const std::vector<std::pair<size_t, char>> kGrains = {{0, 'A'}, {2, 'C'}, {3, 'D'}, {5, 'F'}};

// The table is a byte offset and the result is a file sector: for grain 5 of kGT it reads the four
// bytes at 3584 + 20. There is no bounds check, so the file must reach past the entry.
uint32_t Entry(const std::string &file, size_t table, size_t grain) {
  uint32_t value = 0;
  memcpy(&value, file.data() + table + grain * 4, 4);
  return value;
}

// Both copies of the table get the same value, since a file whose tables disagree would no longer
// be the same consistent disk.
void SetEntry(std::string *file, size_t grain, uint32_t value) {
  memcpy(file->data() + kGT + grain * 4, &value, 4);
  memcpy(file->data() + kRGT + grain * 4, &value, 4);
}

/* Disk grains 0 and 5 trade places in the file. */
void Fragment(std::string *file) {
  // Data and entries are swapped together, so the disk reads as before and only the order in the
  // file changes. The offsets hold only for four stored grains starting at sector 128.
  std::string first = file->substr(128 * 512, kGrainBytes);
  file->replace(128 * 512, kGrainBytes, file->substr(512 * 512, kGrainBytes));
  file->replace(512 * 512, kGrainBytes, first);
  SetEntry(file, 0, 512);
  SetEntry(file, 5, 128);
}

/* A progress record whose callback runs the test's function (false cancels). */
struct Progress {
  // The record points back at this object, which must therefore stay where it was built: a copy's
  // record would still call the original.
  KestorProgress record = {kSectors, 0, 1, Call, this, 0, 0};
  std::function<bool()> step = [] { return true; };
  int calls = 0;
  // The position arguments are ignored. The tests care only that the callback was reached and what
  // it answers.
  static bool Call(void *data, uint64_t, uint64_t, uint64_t) {
    Progress *self = static_cast<Progress *>(data);
    self->calls++;
    return self->step();
  }
};

// Fixture for one disk of a single extent, d.img, described by disk.sprx. A test builds the file's
// bytes, hands them to Disk, opens the link, runs an operation, closes the link and then examines
// the file itself through Stored and ReadScratch.
class SparseShrinkTest : public OpenLinkTest {
 protected:
  void SetUp() override {
    OpenLinkTest::SetUp();
    // The settings are global, so they are put back before and after a test; a value changed by
    // one test would otherwise reach the next.
    kestorSettings = kestorDefaultSettings;
  }
  void TearDown() override {
    OpenLinkTest::TearDown();
    kestorSettings = kestorDefaultSettings;
  }
  /* disk.sprx over d.img holding `file`, a child of p.sprx when asked. */
  void Disk(const std::string &file, bool child = false) {
    // An earlier d.img and descriptor are replaced, which lets loops call this once per case. The
    // link of the previous round must be closed by then.
    WriteScratch("d.img", file);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentSparse";
    spec.extents = "RW 2048 SPARSE \"d.img\"\n";
    if (child) {
      spec.parentCid = 0x42;
      spec.parentHint = "p.sprx";
    }
    WriteDescriptor("disk.sprx", spec);
  }
  DiskLink *Open() { return OpenLinkTest::Open("disk.sprx"); }
  /* The regular check of the closed disk finds nothing. */
  void ExpectClean() {
    KestorCheckResult *result = nullptr;
    // The ASSERT leaves only this helper and not the calling test, and the result is freed only
    // when the check itself ran.
    ASSERT_EQ(KestorCheckDisk(Path("disk.sprx").c_str(), 0, &result), KESTOR_SUCCESS);
    EXPECT_EQ(result->hasErrors, 0) << ::testing::PrintToString(LogLines_All());
    Kestor_FreeCheckResult(result);
  }
  Testbed::SparseDiskImage Stored() { return Testbed::ReadSparseDisk(ReadScratch("d.img")); }
  /* The extent works on the new file at once after a copy: disk grain 5 (moved) reads back. */
  void ExpectReadsTheNewFile(DiskLink *link) {
    // The buffer starts as '?' so that a transfer that reports success without filling it does not
    // pass. Reading through the link that is still open shows that it uses the moved grain's new
    // position.
    std::string read(kGrainBytes, '?');
    ASSERT_EQ(ExtentTest_Transfer(link->extents, 5 * kGrain, kGrain, read.data(), true),
              KESTOR_SUCCESS);
    EXPECT_TRUE(read == GrainData('F'));
  }

 public:
  // Public because the lambdas in the case tables call it through a SparseShrinkTest pointer,
  // which a derived test class could not do with a protected member. Failures, even an invalid
  // mode, arrive through the completion, while the call itself is expected to return KESTOR_ASYNC.
  KestorError Shrink(DiskLink *link, uint32_t mode, Progress *progress = nullptr) {
    WaitedCompletion done(0);
    // Here the callback and its data are passed separately, whereas Defragment passes the whole
    // record; Progress::Call receives the same object either way. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    EXPECT_EQ(DiskLinkShrink(link, progress != nullptr ? Progress::Call : nullptr, progress,
                             WaitedCompletion::Done, &done, mode, nullptr),
              KESTOR_ASYNC);
    return done.Wait();
  }
  KestorError Defragment(DiskLink *link, Progress *progress = nullptr) {
    // The completion lives on this stack frame, so the function must not return before Wait has
    // seen it finish.
    WaitedCompletion done(0);
    EXPECT_EQ(DiskLinkDefragment(link, progress != nullptr ? &progress->record : nullptr,
                                 WaitedCompletion::Done, &done, nullptr),
              KESTOR_ASYNC);
    return done.Wait();
  }

 protected:
};

TEST_F(SparseShrinkTest, AllocatedChunksAreThoseOfGrainsWithData) {
  Testbed::SparseDiskSpec spec;
  spec.zeroGrainEntries = true;  // grains 1 and 4 are zero-grain entries: not allocated
  std::string content = Content(kGrains);
  Disk(Testbed::WriteSparseDisk(spec, content));
  struct Case {
    uint64_t chunk, start, count;
    std::vector<uint32_t> set;
  };
  // Grain 2 covers sectors 256 to 383, so it is bit 2 with chunks of 128 and bits 4 and 5 with
  // chunks of 64. In the third case chunk 0 spans sectors 128 to 383 and is set by grain 2 alone,
  // chunk 1 by grain 3 and chunk 2 by grain 5; chunk 3 stays clear.
  const Case kCases[] = {
      {128, 0, kSectors, {0, 2, 3, 5}},
      {64, 0, kSectors, {0, 1, 4, 5, 6, 7, 10, 11}},
      {256, 128, 1024, {0, 1, 2}},  // counted from the range's first sector
      {1024, 1024, 1024, {}},
  };
  DiskLink *link = Open();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.chunk * 10000 + c.start);
    // Rounded up so that a partial last chunk would have a bit too; 1024 sectors in chunks of 256
    // need 4 bits.
    uint32_t bits = static_cast<uint32_t>((c.count + c.chunk - 1) / c.chunk);
    BitVector *chunks = BitVector_MustAlloc(bits);
    ASSERT_EQ(
        DiskLinkGetAllocatedSectorChunks(link, c.chunk, c.start, c.count, 0, 0x1, nullptr, chunks),
        KESTOR_SUCCESS);
    std::vector<uint32_t> set;
    // The search writes the index it found back into the loop variable, and the increment then
    // starts the next search one bit further.
    for (uint32_t bit = 0; BitVector_FindFrom(chunks, bit, true, &bit); bit++) {
      set.push_back(bit);
    }
    EXPECT_EQ(set, c.set);
    BitVector_Free(chunks);
  }
}

TEST_F(SparseShrinkTest, UnmapDropsTheMarkedGrainsAndCompactsTheFile) {
  Disk(Testbed::WriteSparseDisk({}, Content(kGrains)));
  DiskLink *link = Open();
  // One bit for each 64 sectors, two for a grain: 2048 / 64 = 32.
  BitVector *chunks = BitVector_MustAlloc(32);
  // A grain goes when the chunk holding its first sector is marked. Bit 4 starts at sector 256,
  // where grain 2 starts, while bit 7 starts at 448, in the middle of grain 3 (384 to 511).
  BitVector_FillRange(chunks, 4, 1);  // grain 2 (sector 256) by the chunk at its start
  BitVector_FillRange(chunks, 7, 1);  // the second half of grain 3 alone: it stays
  BitVector_FillRange(chunks, 0, 1);  // grain 0
  // A chunk size of zero and one larger than a grain are refused. The same link and bits are then
  // used with a valid size, so a refusal must leave both usable.
  for (uint64_t chunk : {0ull, 256ull}) {
    EXPECT_EQ(DiskLinkInvalidateChunks(link, chunk, nullptr, chunks), KESTOR_INVAL);
  }
  Progress progress;
  ASSERT_EQ(DiskLinkInvalidateChunks(link, 64, &progress.record, chunks), KESTOR_SUCCESS)
      << ::testing::PrintToString(LogLines_All());
  EXPECT_GT(progress.calls, 0);
  // A grain appended after the unmap follows the kept ones.
  ExtentHeader *extent = link->extents;
  std::string late = GrainData('L');
  // Writing to a grain without storage makes the open link allocate at the end of the file as it
  // knows it, which shows whether the unmap updated that end.
  ASSERT_EQ(ExtentTest_Transfer(extent, 7 * kGrain, kGrain, late.data(), false), KESTOR_SUCCESS);
  Close(link);
  BitVector_Free(chunks);
  Testbed::SparseDiskImage image = Stored();
  EXPECT_TRUE(image.content == Content({{3, 'D'}, {5, 'F'}, {7, 'L'}}));
  // 128 sectors of header and tables plus three grains make 512 sectors. The file had 640 before,
  // lost two grains and gained the late one.
  EXPECT_EQ(ReadScratch("d.img").size(), (128 + 3 * kGrain) * 512);
  ExpectClean();
}

TEST_F(SparseShrinkTest, ACancelledUnmapFillsItsHoleAndStops) {
  Disk(Testbed::WriteSparseDisk({}, Content(kGrains)));
  DiskLink *link = Open();
  BitVector *chunks = BitVector_MustAlloc(32);
  BitVector_FillRange(chunks, 0, 1);  // grain 0
  BitVector_FillRange(chunks, 6, 1);  // grain 3
  Progress progress;
  // Cancels at the first report. The operation must still finish the hole it has opened, as a file
  // with a gap in it would not have the size expected below.
  progress.step = [] { return false; };
  EXPECT_EQ(DiskLinkInvalidateChunks(link, 64, &progress.record, chunks), KESTOR_CANCELLED);
  Close(link);
  BitVector_Free(chunks);
  // Grain 0 went and grain 5 filled its place; grain 3 was not reached.
  EXPECT_TRUE(Stored().content == Content({{2, 'C'}, {3, 'D'}, {5, 'F'}}));
  // Grain 5 was last in the file, at sector 512, and now sits where grain 0 was.
  EXPECT_EQ(Entry(ReadScratch("d.img"), kGT, 5), 128u);
  EXPECT_EQ(ReadScratch("d.img").size(), (128 + 3 * kGrain) * 512);
  ExpectClean();
}

TEST_F(SparseShrinkTest, InPlaceShrinkDropsGrainsOfZerosAndMovesTheLastIntoTheirPlace) {
  struct Case {
    const char *name;
    std::vector<size_t> zeroed; /* disk grains whose stored data is made zeros */
    uint64_t fileSectors;
    std::vector<std::pair<size_t, uint32_t>> entries; /* expected (grain, file sector) */
  };
  // In the first case the last grain, 5, is cut off, and grain 3 then moves from sector 384 into
  // the place of grain 2 at 256, leaving 128 + 2 * 128 = 384 sectors. With nothing to drop, the
  // file keeps 128 + 4 * 128 = 640.
  const Case kCases[] = {
      {"a hole in the middle and zeros at the end", {2, 5}, 384, {{0, 128}, {3, 256}}},
      {"zeros at the end only are cut without a move", {5}, 512, {{0, 128}, {2, 256}, {3, 384}}},
      {"nothing to drop", {}, 640, {{0, 128}, {5, 512}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = Testbed::WriteSparseDisk({}, Content(kGrains));
    std::vector<std::pair<size_t, char>> kept;
    for (const auto &[grain, tag] : kGrains) {
      if (std::find(c.zeroed.begin(), c.zeroed.end(), grain) != c.zeroed.end()) {
        // Only the stored data is cleared and the entry is left alone, so the grain is still
        // allocated and the shrink has to read it to find that it can go.
        file.replace(Entry(file, kGT, grain) * 512, kGrainBytes, kGrainBytes, '\0');
      } else {
        kept.push_back({grain, tag});
      }
    }
    Disk(file);
    DiskLink *link = Open();
    // Mode 1 asks for the shrink in place; modes 0 and 2 make a copy.
    ASSERT_EQ(Shrink(link, 1), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    ExtentHeader *extent = link->extents;
    std::string late = GrainData('L');
    ASSERT_EQ(ExtentTest_Transfer(extent, 9 * kGrain, kGrain, late.data(), false), KESTOR_SUCCESS);
    Close(link);
    std::string after = ReadScratch("d.img");
    // The late grain must land directly behind the shrunken file, at sector 384 in the first case.
    // A link that still held the old end would leave a gap and a longer file.
    EXPECT_EQ(after.size(), (c.fileSectors + kGrain) * 512);
    for (const auto &[grain, sector] : c.entries) {
      EXPECT_EQ(Entry(after, kGT, grain), sector) << grain;
    }
    kept.push_back({9, 'L'});
    EXPECT_TRUE(Stored().content == Content(kept));
    ExpectClean();
  }
}

TEST_F(SparseShrinkTest, DefragmentWritesTheGrainsInDiskOrder) {
  Testbed::SparseDiskSpec spec;
  spec.zeroGrainEntries = true;
  std::string file = Testbed::WriteSparseDisk(spec, Content(kGrains));
  // Done before the disk is opened, so that grains 0 and 5 really have to change places for the
  // order expected below.
  Fragment(&file);
  Disk(file);
  DiskLink *link = Open();
  Progress progress;
  ASSERT_EQ(Defragment(link, &progress), KESTOR_SUCCESS)
      << ::testing::PrintToString(LogLines_All());
  EXPECT_GT(progress.calls, 0);
  ExpectReadsTheNewFile(link);
  Close(link);
  std::string after = ReadScratch("d.img");
  // Every grain in disk order; the zero-grain entries became grains of zeros.
  for (size_t grain = 0; grain < kSectors / kGrain; grain++) {
    // The loop takes in the grains that never held data: grain 15 is expected at 128 + 15 * 128 =
    // 2048, so the file is fully allocated afterwards.
    EXPECT_EQ(Entry(after, kGT, grain), 128 + grain * kGrain) << grain;
  }
  EXPECT_TRUE(Stored().content == Content(kGrains));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.img-dfgshkgrw-tmp"));
  ExpectClean();
}

TEST_F(SparseShrinkTest, DefragmentingAStreamOptimisedExtentKeepsItCompressedWithoutMarkers) {
  Testbed::SparseDiskSpec spec;
  spec.kind = Testbed::SparseDiskKind::StreamOptimized;
  Disk(Testbed::WriteSparseDisk(spec, Content(kGrains)));
  DiskLink *link = Open();
  ASSERT_EQ(Defragment(link), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
  Close(link);
  Testbed::SparseDiskImage image = Stored();
  // Of the two bits tested, the lower must survive, as the grains stay compressed, and the upper
  // must be clear, as the copy has no markers.
  EXPECT_EQ(image.header.flags & 0x30000, 0x10000u);
  EXPECT_TRUE(image.content == Content(kGrains));
  ExpectClean();
}

// A missing grain of a base reads as zeros, so its entry can simply be 0. In a child, 0 would let
// the parent's data show through, so zeros need an entry of their own.
TEST_F(SparseShrinkTest, ShrinkByCopyDropsZerosOfABaseAndKeepsThemAsEntriesInAChild) {
  Testbed::SparseDiskSpec spec;
  spec.zeroGrainEntries = true;  // grains 1 and 4 are zero-grain entries
  std::string file = Testbed::WriteSparseDisk(spec, Content(kGrains));
  file.replace(Entry(file, kGT, 3) * 512, kGrainBytes, kGrainBytes, '\0');  // grain 3: zeros
  std::string expected = Content({{0, 'A'}, {2, 'C'}, {5, 'F'}});
  std::string base;
  // Mode 0 must come first: its result is kept in `base`, and the file made by mode 2 is compared
  // with it byte for byte.
  for (uint32_t mode : {0u, 2u}) {
    SCOPED_TRACE(mode);
    Disk(file);
    DiskLink *link = Open();
    ASSERT_EQ(Shrink(link, mode), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    Close(link);
    std::string after = ReadScratch("d.img");
    for (size_t grain : {1, 3, 4}) {
      EXPECT_EQ(Entry(after, kGT, grain), 0u) << grain;
    }
    EXPECT_EQ(after.size(), (128 + 3 * kGrain) * 512);
    EXPECT_TRUE(Stored().content == expected);
    ExpectClean();
    if (mode == 0) {
      base = after;
    } else {
      EXPECT_TRUE(after == base) << "mode 2 is mode 0";
    }
  }
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Disk(file, true);
    DiskLink *link = Open();
    // Cleared after opening, so that a message found below was logged by this shrink.
    LogLines_Clear();
    ASSERT_EQ(Shrink(link, mode), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    // The message is required in mode 1 and must be absent in mode 0. Both modes then have to give
    // the same result, so the refused in-place shrink is carried out as a copy.
    EXPECT_EQ(LogLines_Mention("SHRINK_IN_PLACE not implemented for child links"), mode == 1);
    Close(link);
    std::string after = ReadScratch("d.img");
    // Entry serves here as a plain reader of the 32-bit word at byte 8 of the header.
    EXPECT_NE(Entry(after, 8, 0) & 0x4, 0u);  // zero-grain entries
    for (size_t grain : {1, 3, 4}) {
      EXPECT_EQ(Entry(after, kGT, grain), 1u) << grain;
    }
    // The three grains of zeros take up entries only, so the child's file is as short as the
    // base's.
    EXPECT_EQ(after.size(), (128 + 3 * kGrain) * 512);
  }
}

/* The testbed's legacy-only file of the same disk: directory at 4, table at 5, disk grains 0, 2, 3
 * and 5 stored at 9, 137, 265 and 393. */
constexpr size_t kLegacyGT = 5 * 512;

TEST_F(SparseShrinkTest, ALegacyFileIsCopiedWithItsHeaderAndItsContent) {
  std::string file =
      Testbed::WriteSparseDisk({.kind = Testbed::SparseDiskKind::Legacy}, Content(kGrains));
  // Disk grains 0 and 5 trade places; the header says who the disk is.
  std::string first = file.substr(9 * 512, kGrainBytes);
  file.replace(9 * 512, kGrainBytes, file.substr(393 * 512, kGrainBytes));
  file.replace(393 * 512, kGrainBytes, first);
  // Entries are little-endian sector numbers: 0x189 is 393, now the place of grain 0. The entry of
  // grain 5, 20 bytes into the table, becomes 9.
  memcpy(file.data() + kLegacyGT, "\x89\x01\0\0", 4);
  memcpy(file.data() + kLegacyGT + 20, "\x09\0\0\0", 4);
  // Twelve bytes include the terminating zero. This name and the 7 at byte 1060 are values the
  // copy could not make up, so finding them afterwards as name and generation shows that the
  // header was carried over.
  memcpy(file.data() + 1064, "legacy disk", 12);
  memcpy(file.data() + 1060, "\x07\0\0\0", 4);
  std::string zeroed = file;  // disk grain 3 holds zeros
  // Sector 265 is still grain 3, as the swap touched only grains 0 and 5. The copy is taken after
  // the header was written, so both files carry it.
  zeroed.replace(265 * 512, kGrainBytes, kGrainBytes, '\0');
  struct Case {
    const char *name;
    const std::string *file;
    bool child;
    std::function<KestorError(SparseShrinkTest *, DiskLink *)> run;
    std::vector<std::pair<size_t, char>> content;
    std::vector<size_t> stored; /* disk grains in file order from sector 9 */
  };
  auto defragment = [](SparseShrinkTest *t, DiskLink *link) { return t->Defragment(link); };
  auto shrink = [](SparseShrinkTest *t, DiskLink *link) { return t->Shrink(link, 0); };
  // In the child case grain 3 is missing from the content but present in the stored list: its
  // zeros remain as a real grain in the file.
  const Case kCases[] = {
      {"defragment", &file, false, defragment, kGrains, {0, 2, 3, 5}},
      {"shrink of a base drops a grain of zeros",
       &zeroed,
       false,
       shrink,
       {{0, 'A'}, {2, 'C'}, {5, 'F'}},
       {0, 2, 5}},
      {"shrink of a child keeps it over the parent",
       &zeroed,
       true,
       shrink,
       {{0, 'A'}, {2, 'C'}, {5, 'F'}},
       {0, 2, 3, 5}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Disk(*c.file, c.child);
    DiskLink *link = Open();
    ASSERT_EQ(c.run(this, link), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    ExpectReadsTheNewFile(link);
    Close(link);
    std::string after = ReadScratch("d.img");
    EXPECT_EQ(after.size(), (9 + c.stored.size() * kGrain) * 512);
    for (size_t k = 0; k < c.stored.size(); k++) {
      // The k-th stored grain starts at 9 + k * 128, so without grain 3 the last one, grain 5, is
      // at 265 instead of 393.
      EXPECT_EQ(Entry(after, kLegacyGT, c.stored[k]), 9 + k * kGrain) << c.stored[k];
    }
    Testbed::SparseDiskImage image = Stored();
    EXPECT_TRUE(image.legacy && !image.hasSparseHeader);
    EXPECT_TRUE(image.content == Content(c.content));
    EXPECT_EQ(image.legacyHeader.version, 1u);
    EXPECT_EQ(image.legacyHeader.generation, 7u);
    EXPECT_EQ(image.legacyHeader.name, "legacy disk");
    EXPECT_EQ(image.legacyHeader.cylinders, kSectors);
    // The header's free sector must be the end of the new file: 521 with four grains, 393 with
    // three.
    EXPECT_EQ(image.legacyHeader.freeSector, after.size() / 512);
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.img-dfgshkgrw-tmp"));
    ExpectClean();
  }
}

TEST_F(SparseShrinkTest, RefusalsAndFailuresLeaveTheOldFileInUse) {
  // The grains are out of order on purpose. A copy that was switched in by mistake would have them
  // sorted, and the comparison with the old bytes would show it.
  const std::string file = [] {
    std::string f = Testbed::WriteSparseDisk({}, Content(kGrains));
    Fragment(&f);
    return f;
  }();
  const std::string tmp = Path("d.img") + "-dfgshkgrw-tmp";
  struct Case {
    const char *name;
    std::function<KestorError(SparseShrinkTest *, DiskLink *)> run;
    // KESTOR_SUCCESS can stand for "any failure" because no case here expects its run to succeed.
    KestorError expected; /* SUCCESS: any failure */
  };
  const Case kCases[] = {
      {"an invalid shrink mode",
       [](SparseShrinkTest *t, DiskLink *link) { return t->Shrink(link, 3); }, KESTOR_INVAL},
      {"a cancelled copy",
       [](SparseShrinkTest *t, DiskLink *link) {
         Progress progress;
         progress.step = [] { return false; };
         return t->Defragment(link, &progress);
       },
       KESTOR_CANCELLED},
      {"a write during the copy",
       [](SparseShrinkTest *t, DiskLink *link) {
         Progress progress;
         // Starts as success so that the first progress call makes the attempt. Once a write has
         // been refused, later calls do nothing but let the copy go on.
         KestorError refused = KESTOR_SUCCESS;
         std::string data = GrainData('W');
         progress.step = [&] {
           if (refused == KESTOR_SUCCESS) {
             refused = ExtentTest_Transfer(link->extents, 1 * kGrain, kGrain, data.data(), false);
             BitVector *chunks = BitVector_MustAlloc(32);
             // No bit is set, so the unmap has nothing to drop and is still refused while the copy
             // runs.
             EXPECT_EQ(DiskLinkInvalidateChunks(link, 64, nullptr, chunks), KESTOR_RDONLY);
             BitVector_Free(chunks);
           }
           return true;
         };
         // The copy itself must succeed in spite of the refused write; the refusal is what the
         // case returns for comparison.
         EXPECT_EQ(t->Defragment(link, &progress), KESTOR_SUCCESS);
         return refused;
       },
       KESTOR_RDONLY},
      {"a new file that cannot be written",
       [tmp](SparseShrinkTest *t, DiskLink *link) {
         EXPECT_TRUE(StandIn_WriteState("faults", "write 5 " + tmp + "\n"));
         return t->Defragment(link);
       },
       KESTOR_SUCCESS},
      {"a rename that fails",
       [tmp](SparseShrinkTest *t, DiskLink *link) {
         EXPECT_TRUE(StandIn_WriteState("faults", "move 32 " + tmp + "\n"));
         // Mode 0 writes a new file and then renames it, which an in-place shrink would not do.
         KestorError error = t->Shrink(link, 0);
         EXPECT_TRUE(LogLines_Mention("Failed to rename from"));
         return error;
       },
       KESTOR_SUCCESS},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Disk(file);
    DiskLink *link = Open();
    LogLines_Clear();
    KestorError error = c.run(this, link);
    if (c.expected != KESTOR_SUCCESS) {
      EXPECT_EQ(error, c.expected) << ::testing::PrintToString(LogLines_All());
    } else {
      EXPECT_NE(error, KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    }
    // The old file is still the extent's: it reads and takes writes.
    std::string read(kGrainBytes, '?');
    ASSERT_EQ(ExtentTest_Transfer(link->extents, 0, kGrain, read.data(), true), KESTOR_SUCCESS);
    EXPECT_TRUE(read == GrainData('A'));
    Close(link);
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.img-dfgshkgrw-tmp"));
    // The write case is left out because its defragmentation went through and d.img is the new
    // file. For the others the tables and grains must be unchanged; the header's sector is not
    // compared.
    if (c.expected != KESTOR_RDONLY) {
      EXPECT_TRUE(ReadScratch("d.img").substr(512) == file.substr(512));
    }
    // Holds for the write case too: had the refused write got through, grain 1 would hold 'W'
    // data.
    EXPECT_TRUE(Stored().content == Content(kGrains));
  }
}

/* Every operation again with every write failing from the k-th on, for k = 0, 1, ... until it
 * succeeds, and with each other file fault of the steps it takes. */
class SparseShrinkFailureTest : public SparseShrinkTest {
 protected:
  void SetUp() override {
    // Must run first, because it resets the settings and would wipe out the manager chosen below.
    SparseShrinkTest::SetUp();
    RecordingIOManager_Register(false);
    kestorSettings.unbufferedIOManager = "Recorder";
  }
  void TearDown() override {
    // Lifts failing writes that a test may have left behind before the rest is torn down.
    RecordingState::Get().Reset(false);
    SparseShrinkTest::TearDown();
  }
  using Run = std::function<KestorError(SparseShrinkTest *, DiskLink *)>;
  /* Runs `run` on a fresh disk of `file` once per failure point; `failed` checks each failed
   * run with the link still open. The writes of the run that succeeded. */
  size_t Walk(const std::string &file, const Run &run,
              const std::function<void(DiskLink *&)> &failed,
              const std::vector<std::string> &faults) {
    size_t writes = 0;
    // The named faults come first, then the write failures: with five faults, k = 5 fails from
    // write 0 on and k = 7 from write 2 on. The loop ends at the first write round that succeeds.
    for (size_t k = 0;; k++) {
      bool byFault = k < faults.size();
      SCOPED_TRACE(byFault ? faults[k] : "write " + std::to_string(k - faults.size()));
      Disk(file);
      DiskLink *link = Open();
      // Reset after opening, so that writes are counted from the start of the operation and not
      // from the opening of the disk.
      RecordingState::Get().Reset(false);
      if (byFault) {
        EXPECT_TRUE(StandIn_WriteState("faults", faults[k] + "\n"));
      } else {
        RecordingState::Get().FailWritesFrom(k - faults.size());
      }
      KestorError error = run(this, link);
      // Both kinds of failure are lifted before the checks, which read and write through the same
      // link and must not fail themselves.
      RecordingState::Get().Reset(false);
      EXPECT_TRUE(StandIn_WriteState("faults", ""));
      if (error == KESTOR_SUCCESS) {
        // An operation that succeeds with a fault set never reached that step, so the list of
        // faults no longer matches the steps taken.
        EXPECT_FALSE(byFault) << "the fault was not met";
        Close(link);
        if (!byFault) {
          // Failing from write n on first does no harm when the operation makes exactly n writes,
          // so this is their number.
          writes = k - faults.size();
          break;
        }
        continue;
      }
      // The link is passed by reference because a check may close it and open another; the one
      // closed next is whichever it leaves behind.
      failed(link);
      Close(link);
      EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.img-dfgshkgrw-tmp"));
    }
    return writes;
  }
  /* Disk grains read through the extent: `kept` as they were, `dropped` as they were or zeros. */
  void ExpectGrains(DiskLink *link, const std::vector<std::pair<size_t, char>> &kept,
                    const std::vector<std::pair<size_t, char>> &dropped = {}) {
    for (const auto &[grain, tag] : kept) {
      std::string read(kGrainBytes, '?');
      ASSERT_EQ(ExtentTest_Transfer(link->extents, grain * kGrain, kGrain, read.data(), true),
                KESTOR_SUCCESS);
      EXPECT_TRUE(read == GrainData(tag)) << grain;
    }
    for (const auto &[grain, tag] : dropped) {
      std::string read(kGrainBytes, '?');
      ASSERT_EQ(ExtentTest_Transfer(link->extents, grain * kGrain, kGrain, read.data(), true),
                KESTOR_SUCCESS);
      // Either state is right, since the failure may have come before or after this grain was
      // dropped. A mixture or another grain's data is not.
      EXPECT_TRUE(read == GrainData(tag) || read == std::string(kGrainBytes, '\0')) << grain;
    }
  }
};

TEST_F(SparseShrinkFailureTest, ACopyThatFailsAtAnyStepLeavesTheOldFileInUse) {
  std::string file = Testbed::WriteSparseDisk({}, Content(kGrains));
  Fragment(&file);
  const std::string tmp = Path("d.img") + "-dfgshkgrw-tmp";
  const std::vector<std::string> faults = {
      "write 5 " + tmp,           // the new file's creation
      "read 5 " + Path("d.img"),  // the old file's tables
      "flush 5 " + tmp,           // the sync before the switch
      "close 5 " + tmp,
      "move 32 " + tmp,  // the rename over the old name
  };
  const Run kRuns[] = {
      [](SparseShrinkTest *t, DiskLink *link) { return t->Defragment(link); },
      [](SparseShrinkTest *t, DiskLink *link) { return t->Shrink(link, 0); },
  };
  for (const Run &run : kRuns) {
    size_t writes = Walk(
        file, run,
        [&](DiskLink *&link) {
          // Compared before the write below, which allocates grain 1 and changes the file.
          EXPECT_TRUE(ReadScratch("d.img").substr(512) == file.substr(512));
          ExpectGrains(link, kGrains);
          // It still takes writes.
          std::string data = GrainData('W');
          EXPECT_EQ(ExtentTest_Transfer(link->extents, 1 * kGrain, kGrain, data.data(), false),
                    KESTOR_SUCCESS);
        },
        faults);
    EXPECT_GT(writes, 4u);  // grains, tables and the header of the new file
    // Walk has closed the link of its last, successful run, so d.img is now the finished copy.
    EXPECT_TRUE(Stored().content == Content(kGrains));
    ExpectClean();
  }
}

TEST_F(SparseShrinkFailureTest, AnUnmapOrShrinkInPlaceThatFailsAtAnyStepLosesNoKeptGrain) {
  // Unmap drops disk grains 0 and 3; the shrink drops grain 2, whose stored data is zeros.
  BitVector *chunks = BitVector_MustAlloc(16);
  // Chunks are whole grains here, 16 bits for 2048 sectors, so the bit number is the disk grain.
  BitVector_FillRange(chunks, 0, 1);
  BitVector_FillRange(chunks, 3, 1);
  std::string zeroed = Testbed::WriteSparseDisk({}, Content(kGrains));
  zeroed.replace(Entry(zeroed, kGT, 2) * 512, kGrainBytes, kGrainBytes, '\0');
  struct Case {
    const char *name;
    std::string file;
    Run run;
    std::vector<std::pair<size_t, char>> kept, dropped;
  };
  const Case kCases[] = {
      {"unmap",
       Testbed::WriteSparseDisk({}, Content(kGrains)),
       [chunks](SparseShrinkTest *, DiskLink *link) {
         // The lambda holds only the pointer, so the bits must outlive the runs; they are freed at
         // the end of the test.
         return DiskLinkInvalidateChunks(link, kGrain, nullptr, chunks);
       },
       {{2, 'C'}, {5, 'F'}},
       {{0, 'A'}, {3, 'D'}}},
      {"shrink in place",
       zeroed,
       [](SparseShrinkTest *t, DiskLink *link) { return t->Shrink(link, 1); },
       {{0, 'A'}, {3, 'D'}, {5, 'F'}},
       {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // These name d.img itself, as nothing is written to a second file: what fails is reading it or
    // cutting it to its new length.
    const std::vector<std::string> faults = {"read 5 " + Path("d.img"),
                                             "setlength 5 " + Path("d.img")};
    size_t writes = Walk(
        c.file, c.run,
        [&](DiskLink *&link) {
          // Checked once through the link that saw the failure and once through a new one, since
          // its state in memory could be right while the tables in the file are not.
          ExpectGrains(link, c.kept, c.dropped);
          Close(link);
          // The file opens again and reads the same.
          link = Open();
          ExpectGrains(link, c.kept, c.dropped);
        },
        faults);
    EXPECT_GT(writes, 2u);
    ExpectClean();
    DiskLink *link = Open();
    // The dropped grains are not looked at here; what matters after the successful run is that the
    // kept ones survived being moved.
    ExpectGrains(link, c.kept);
    Close(link);
  }
  BitVector_Free(chunks);
}

}  // namespace
