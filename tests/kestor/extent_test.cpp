/* The extent tables by type, their defaults, the ZERO and server-side tables, the placeholders,
 * and completion records finished from several threads. */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "misc/bitVector.h"

namespace {

using ExtentTablesTest = ExtentTest;

// The type numbers have gaps, since 10, 13 and 18 own no table and stop the process when looked
// up, so the cases are listed one by one instead of counted through. A new type is checked here
// only once it has a row of its own.
TEST_F(ExtentTablesTest, EachTypeHasItsTableAndNoEmptySlotOutsideTheTestedOnes) {
  struct Case {
    int32_t type;
    const char *name;
  };
  const Case kCases[] = {
      {0, "sparse"},          {1, "flat"},           {2, "Zero"},          {3, "zrfs"},
      {4, "vpcSparse"},       {5, "vhdx"},           {6, "nbd"},           {7, "vpcFlat"},
      {8, "zrfsLegacy"},      {9, "zrfsSparse"},     {11, "zrfsRDM"},      {12, "zrfsRaw"},
      {14, "zrfsLegacySparse"}, {15, "zrfsLegacyRDM"}, {16, "parallelsSprase"}, {17, "v2i"},
      {19, "seSparse"},       {20, "drovaSparse"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const ExtentInterface *table = ExtentTypeToInterface(c.type);
    EXPECT_STREQ(table->name, c.name);
    // Slots 1-28, 30-33 and 39 are never NULL; 34-38, 40 and 41 are in every table here.
    const void *const *slots = reinterpret_cast<const void *const *>(&table->Open);
    // Slot n is read from slots[n - 1], which holds only while Open is slot 1 and the members
    // after it are one unbroken run of pointers. Moving a member within the table shifts the
    // numbers used below.
    for (int slot = 1; slot <= 41; slot++) {
      // Slot 29 may be filled or empty, so neither branch tests it. Slots 34 to 38, 40 and 41 must
      // be empty, and filling one of them in a listed table fails here until this condition is
      // changed too.
      bool mayBeNull = slot == 29 || (slot >= 34 && slot <= 38) || slot >= 40;
      if (!mayBeNull) {
        EXPECT_NE(slots[slot - 1], nullptr) << "slot " << slot;
      } else if (slot != 29) {
        EXPECT_EQ(slots[slot - 1], nullptr) << "slot " << slot;
      }
    }
  }
}

// The values are the three gaps in the numbering and the neighbours of the valid range, -1 below
// and 21 above. EXPECT_DEATH runs the lookup in a child process, so the loop goes on after each
// death, and it matches the text against what the child wrote to stderr.
TEST(ExtentTablesDeathTest, TypesWithoutATableStopTheProcess) {
  for (int32_t type : {10, 13, 18, 21, -1}) {
    EXPECT_DEATH(ExtentTypeToInterface(type), "NOT_REACHED lib/kestor/extentTables") << type;
  }
}

// Null extents and arguments are enough here because these slots must answer without looking at
// them. An implementation that starts to use its extent would crash in this test.
TEST_F(ExtentTablesTest, SlotsAFormatLeavesEmptyAnswerNotSupported) {
  // Wait of a table without I/O of its own.
  const ExtentInterface *thirdParty = ExtentTypeToInterface(EXTENT_TYPE_THIRDPARTY);
  EXPECT_FALSE(thirdParty->Wait(nullptr));
  const ExtentInterface *zrfsRdm = ExtentTypeToInterface(EXTENT_TYPE_ZRFSRDM);
  // The refusal is the return value itself. With a null completion record there is no callback
  // that could carry it.
  EXPECT_EQ(zrfsRdm->RWv(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            KESTOR_NOTSUPPORTED);
  // The two size queries answer KESTOR_INVAL where RWv answers KESTOR_NOTSUPPORTED, so a caller
  // that tests for one code has to know which slot it called.
  EXPECT_EQ(zrfsRdm->GetSizes(nullptr, nullptr), KESTOR_INVAL);
  EXPECT_EQ(zrfsRdm->GetSpaceUsed(nullptr, nullptr), KESTOR_INVAL);
}

TEST_F(ExtentTablesTest, ServerSideExtentsAreRefusedAtOpenAndAtCreation) {
  for (int32_t type : {8, 9, 11, 12, 14, 15, 19, 20}) {
    const ExtentInterface *table = ExtentTypeToInterface(type);
    SCOPED_TRACE(table->name);
    // The log is compared as a whole below, so a line left over from the previous type would make
    // two where exactly one is expected.
    LogLines_Clear();
    ExtentOpenParams params = {0, 2, 0, 10, static_cast<uint32_t>(type)};
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(table->Open(&params, "\"x\"", "", 16, nullptr, &extent), KESTOR_NOTSUPPORTED);
    EXPECT_EQ(LogLines_All(),
              std::vector<std::string>{"ZrfsExtentOpen: Zrfs not supported on this product.\n"});
    ExtentCreateParam entry = {};
    EXPECT_EQ(table->CheckCreateParams(&entry), KESTOR_NOTSUPPORTED);
  }
}

TEST_F(ExtentTablesTest, ServerSideFlatLinesNameTheFileRelativeToTheDescriptor) {
  const ExtentInterface *zrfs = ExtentTypeToInterface(EXTENT_TYPE_ZRFS);
  char name[] = "C:\\vm\\disk-flat.vmx";
  ExtentCreateParam entry = {};
  entry.backingFile = name;
  entry.backingFileOffset = 7;
  struct Case {
    int32_t type;
    const char *dir;
    const char *line;
  };
  const Case kCases[] = {
      {EXTENT_TYPE_ZRFS, "C:\\vm", "ZRFS \"disk-flat.vmx\"\n"},
      {EXTENT_TYPE_ZRFS, "C:\\other", "ZRFS \"C:\\vm\\disk-flat.vmx\"\n"},
      {EXTENT_TYPE_FLAT, "C:\\vm", "FLAT \"disk-flat.vmx\" 7\n"},
  };
  for (const Case &c : kCases) {
    entry.type = c.type;
    char *line = nullptr;
    EXPECT_EQ(zrfs->ComposeExtentLine(&entry, c.dir, &line), KESTOR_SUCCESS);
    EXPECT_STREQ(line, c.line);
    free(line);
  }
}

/* ---- ZERO extents and the defaults ---------------------------------------------------------- */

class ZeroExtentTest : public ExtentTest {
 protected:
  // The base class goes first because the open relies on the object library it starts. The file
  // named in the extent line is not created by this fixture, and the open still has to succeed.
  void SetUp() override {
    ExtentTest::SetUp();
    ExtentOpenParams params = {0, 2, 0, 100, EXTENT_TYPE_ZERO};
    ASSERT_EQ(ExtentTypeToInterface(EXTENT_TYPE_ZERO)
                  ->Open(&params, "\"C:\\vm\\gone.img\" 0", "C:\\vm", 16, nullptr, &extent_),
              KESTOR_SUCCESS);
  }
  // The extent is closed before the base class takes down what its SetUp made.
  void TearDown() override {
    EXPECT_EQ(extent_->interface->Close(extent_), KESTOR_SUCCESS);
    ExtentTest::TearDown();
  }
  ExtentHeader *extent_ = nullptr;
};

TEST_F(ZeroExtentTest, ReadsGiveZerosAndWritesStoreNothingButALine) {
  // The caller area begins with a pointer back to its own extent, so code that holds only the area
  // can reach the extent.
  EXPECT_EQ(*static_cast<void **>(extent_->callerArea), extent_);
  // The buffer starts as 'x' so that zeros can only come from the read; 4 sectors are 2048 bytes.
  std::vector<char> buffer(2048, 'x');
  EXPECT_EQ(Transfer(extent_, 3, 4, buffer.data(), true), KESTOR_SUCCESS);
  EXPECT_EQ(buffer, std::vector<char>(2048, '\0'));
  std::vector<char> data(1024, 'y');
  EXPECT_EQ(Transfer(extent_, 0, 2, data.data(), false), KESTOR_SUCCESS);
  EXPECT_EQ(Transfer(extent_, 5, 2, data.data(), false), KESTOR_SUCCESS);
  // One line per write request, whatever its length, and none for the read before them.
  EXPECT_EQ(LogLines_Count("KESTOR-ZERO  : Writing to Zero extent!\n"), 2);
}

TEST_F(ZeroExtentTest, InformationLineAndSpaceUsed) {
  ExtentInfo *info = nullptr;
  ASSERT_EQ(extent_->interface->GetInfo(extent_, &info), KESTOR_SUCCESS);
  EXPECT_STREQ(info->fileName, "C:\\vm\\gone.img");
  EXPECT_EQ(info->type, 2u);
  EXPECT_EQ(info->objectParams->beType, OBJLIB_BE_FILE);
  ExtentFreeInfo(info);
  char *line = nullptr;
  ExtentCreateParam entry = {};
  EXPECT_EQ(extent_->interface->ComposeExtentLine(&entry, "C:\\vm", &line), KESTOR_SUCCESS);
  EXPECT_STREQ(line, "ZERO\n");
  free(line);
  // Both fields start as junk so that the checks show they were cleared and not just left alone.
  // The pointer value 1 is only compared, never followed.
  ExtentSpaceUsed used = {reinterpret_cast<char *>(1), 7};
  EXPECT_EQ(extent_->interface->GetSpaceUsed(extent_, &used), KESTOR_SUCCESS);
  EXPECT_EQ(used.fileName, nullptr);
  EXPECT_EQ(used.bytes, 0u);
  EXPECT_FALSE(extent_->interface->Wait(extent_));
  // A ZERO extent leaves this slot null, while the zrfsRDM table answers it with an error, so
  // callers have to test the slot before they call it.
  EXPECT_EQ(extent_->interface->GetSizes, nullptr);
}

// The callback counts are read without a Wait, so these defaults must complete the record on the
// calling thread before they return KESTOR_ASYNC. The unmap has to complete exactly 100 * 512 =
// 51200 bytes; fewer would leave its count at 0.
TEST_F(ZeroExtentTest, DefaultsCompleteTheirBytesAndReportEveryChunkAllocated) {
  const ExtentInterface *table = extent_->interface;
  WaitedCompletion unmap(51200);
  EXPECT_EQ(table->Unmap(extent_, 0, 100, nullptr, &unmap.record), KESTOR_ASYNC);
  EXPECT_EQ(unmap.calls, 1);
  WaitedCompletion defrag(100 * 512);
  EXPECT_EQ(table->Defragment(extent_, &defrag.record, nullptr, nullptr), KESTOR_ASYNC);
  EXPECT_EQ(defrag.calls, 1);
  WaitedCompletion async(0);
  EXPECT_EQ(table->AsyncOp(extent_, &async.record), KESTOR_ASYNC);
  EXPECT_EQ(async.calls, 1);
  // Eight bits for seven chunks: 100 sectors in chunks of 16 make 6.25, rounded up to 7, so the
  // run must stop before the last bit. A run of 8 would mean that a chunk past the end was marked.
  BitVector *chunks = BitVector_Alloc(8);
  EXPECT_EQ(table->GetAllocatedChunks(extent_, 16, 0, 100, 0, nullptr, chunks), KESTOR_SUCCESS);
  uint32_t first = 9;
  uint32_t length = 0;
  EXPECT_TRUE(BitVector_FindRun(chunks, 0, true, &first, &length));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(length, 7u) << "ceil(100 / 16) chunks";
  BitVector_Free(chunks);
  EXPECT_EQ(table->InvalidateChunks(extent_, 16, nullptr, nullptr), KESTOR_INVAL);
  uint64_t record[4] = {1, 2, 3, 4};
  EXPECT_EQ(table->Query(extent_, record), KESTOR_SUCCESS);
  EXPECT_EQ(record[0] | record[1] | record[2] | record[3], 0u);
  uint64_t work = 9;
  EXPECT_TRUE(table->EstimateWork(0, extent_, 0, 100, &work));
  EXPECT_EQ(work, 0u);
}

// These two defaults have no answer to give, so a format whose callers reach them must supply its
// own function.
TEST_F(ZeroExtentTest, StopDefaultsStopTheProcess) {
  ExtentCreateParam entry = {};
  EXPECT_DEATH(extent_->interface->EmbeddedDescriptorSector(&entry), "NOT_REACHED");
  EXPECT_DEATH(extent_->interface->GetLegacyInfo(extent_, nullptr), "NOT_REACHED");
}

TEST_F(ZeroExtentTest, CloneFileCopyDefaultRefusesInsteadOfStopping) {
  EXPECT_EQ(extent_->interface->CloneFileCopy(extent_, extent_, 1, 0, nullptr, nullptr, nullptr),
            KESTOR_NOTSUPPORTED);
}

/* ---- Completion records --------------------------------------------------------------------- */

TEST(KestorCompletionTest, LastFailureIsReportedAndZeroBytesFireARecordAtZero) {
  // Three pieces of 1000 bytes use up the 3000. The success in the middle does not clear
  // KESTOR_NOSPACE, and the later KESTOR_PERMISSIONS replaces it, so the callback sees the last
  // failure and not the last result.
  WaitedCompletion done(3000);
  DiskLinkCompleteBytes(&done.record, 1000, KESTOR_NOSPACE);
  DiskLinkCompleteBytes(&done.record, 1000, KESTOR_SUCCESS);
  EXPECT_EQ(done.calls, 0);
  DiskLinkCompleteBytes(&done.record, 1000, KESTOR_PERMISSIONS);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.error, KESTOR_PERMISSIONS);
  DiskLinkCompleteBytes(&done.record, 0, KESTOR_SUCCESS);
  EXPECT_EQ(done.calls, 1) << "a record that fired does not fire again";

  WaitedCompletion empty(0);
  DiskLinkCompleteBytes(&empty.record, 0, KESTOR_SUCCESS);
  EXPECT_EQ(empty.calls, 1);
}

// Eight threads each complete 2000 pieces of 512 bytes, 8192000 in all, and a single piece fails.
// Whichever thread brings the count to zero has to report that failure, even though nearly all
// other pieces succeed after it.
TEST(KestorCompletionTest, PiecesCompletedOnManyThreadsFireTheCallbackOnce) {
  constexpr int kThreads = 8;
  constexpr int kPieces = 2000;
  // Repeated because the thread that finishes last differs from run to run, and one round may miss
  // a bad interleaving.
  for (int round = 0; round < 20; round++) {
    WaitedCompletion done(static_cast<uint64_t>(kThreads) * kPieces * 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&done, t] {
        for (int i = 0; i < kPieces; i++) {
          KestorError error = (t == 3 && i == 10) ? KESTOR_OBJLIB : KESTOR_SUCCESS;
          // A zero-byte completion must neither use up the count nor fire the callback early. It
          // comes before this thread's own 512 bytes, so the record still has bytes outstanding
          // and cannot have fired yet.
          if (i % 2 == 0) {
            DiskLinkCompleteBytes(&done.record, 0, KESTOR_SUCCESS);
          }
          DiskLinkCompleteBytes(&done.record, 512, error);
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    // The joins above make this plain read sound, since no thread can still be inside the
    // callback.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, KESTOR_OBJLIB);
  }
}

TEST(KestorCompletionTest, ARecordIsNotTouchedAfterItsCallback) {
  // The owner may end the record as soon as it learns of the completion, as a waiter on
  // another thread does; here the callback scribbles over it at once.
  alignas(KestorCompletion) unsigned char storage[sizeof(KestorCompletion)];
  // Built in raw storage so that no destructor runs on the record once the callback has
  // overwritten it with 0xA5.
  KestorCompletion *record = new (storage) KestorCompletion;
  KestorCompletion_Init(
      record, 512,
      [](void *data, KestorError) { memset(data, 0xA5, sizeof(KestorCompletion)); }, storage);
  DiskLinkCompleteBytes(record, 512, KESTOR_SUCCESS);  // ASan reports a free of the storage
}

TEST(KestorCompletionTest, HeapRecordIsFreedAfterItsCallback) {
  int calls = 0;
  KestorCompletion *record = KestorCompletion_New(
      1024, [](void *data, KestorError) { ++*static_cast<int *>(data); }, &calls, true);
  // The sub-request carries all 1024 bytes of the record, so finishing it alone must fire the
  // callback.
  DiskLinkSubRequest *sub = DiskLinkNewSubRequest(record, 1024);
  DiskLinkSubRequestDone(sub, 0, 0, OBJLIB_SUCCESS);
  EXPECT_EQ(calls, 1);  // ASan reports a leak if the record stayed
}

}  // namespace
