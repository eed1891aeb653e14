/*
 * Plug-in extents over a test plug-in that keeps its disk in memory: entry checks, one entry
 * handed over and several through a bounce buffer, transfers the plug-in finishes later,
 * close, flush with the plug-in's wait, and the information slots.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/pluginExtentInt.h"

namespace {

// Small enough to keep in memory, and large enough for the highest request below, which covers
// sectors 20-23.
constexpr uint64_t kSectors = 32;

/* The test plug-in: one disk of kSectors sectors; answers as the test sets. */
struct TestDisk {
  // The two geometries, 2 x 4 x 4, both multiply out to the 32 sectors of the disk.
  KestorPluginDiskInfo info = {kSectors, 2, 2, 4, 4, 2, 4, 4, 7, 0};
  std::vector<uint8_t> data = std::vector<uint8_t>(kSectors * 512);
  QelError answer = 0;  /* of ReadWrite; 25000 keeps the transfer for Finish */
  QelError closeAnswer = 0;
  QelError waitAnswer = 0;
  int transfers = 0;
  int closes = 0;
  int waits = 0;
  // The latest transfer, kept both for the tests to inspect and for Move and Finish to act on. The
  // next transfer overwrites it, so one kept transfer has to be finished before another is
  // started.
  bool lastRead = false;
  uint64_t lastStart = 0;
  uint64_t lastCount = 0;
  uint8_t *lastBuffer = nullptr;
  KestorPluginCompletion pending = nullptr;
  void *pendingData = nullptr;

  /* Moves the kept transfer's bytes and reports its end with `result`. */
  void Finish(QelError result) {
    // A failed transfer moves no bytes, which lets the tests check that the caller's buffer is
    // left alone.
    if (result == 0) {
      Move();
    }
    // Taken out before the call, so that a transfer started from within the callback can store its
    // own completion. Finish needs a kept transfer; with none it would call a null pointer.
    KestorPluginCompletion done = pending;
    pending = nullptr;
    done(pendingData, result);
  }
  // lastBuffer must still be alive here, also when Finish runs long after the request returned.
  // The copy has no bounds check of its own, so requests must stay within kSectors.
  void Move() {
    uint8_t *disk = data.data() + lastStart * 512;
    if (lastRead) {
      memcpy(lastBuffer, disk, lastCount * 512);
    } else {
      memcpy(disk, lastBuffer, lastCount * 512);
    }
  }
};
// The plug-in's functions are plain callbacks, so they find the test's disk through this pointer.
// The fixture sets it before creating the extent and clears it after closing.
TestDisk *disk = nullptr;

QelError TestClose(KestorPluginDiskInfo *) {
  disk->closes++;
  return disk->closeAnswer;
}

QelError TestReadWrite(KestorPluginDiskInfo *info, bool read, uint64_t start, uint64_t count,
                       uint8_t *buffer, KestorPluginCompletion completion, void *data) {
  EXPECT_EQ(info, &disk->info);
  disk->transfers++;
  disk->lastRead = read;
  disk->lastStart = start;
  disk->lastCount = count;
  disk->lastBuffer = buffer;
  // Three outcomes: 25000 stores the completion for Finish, 0 moves the bytes at once, and another
  // code moves nothing. In the last two the completion is not called from here; the extent reports
  // the end itself.
  if (disk->answer == 25000) {
    disk->pending = completion;
    disk->pendingData = data;
  } else if (disk->answer == 0) {
    disk->Move();
  }
  return disk->answer;
}

QelError TestWait(KestorPluginDiskInfo *) {
  disk->waits++;
  return disk->waitAnswer;
}

// Slots not set here stay null; the tests get by with close, readWrite and wait.
KestorPluginDescriptor TestDescriptor() {
  KestorPluginDescriptor descriptor = {};
  descriptor.version = 1;
  descriptor.type = 0;
  descriptor.name = "testdisk";
  descriptor.close = TestClose;
  descriptor.readWrite = TestReadWrite;
  descriptor.wait = TestWait;
  return descriptor;
}

KestorError PluginError(QelError code) {
  return Kestor_PluginErrorToKestor(code);
}

// Builds by hand the chain the library would set up for an opened path: descriptor, node,
// PluginUri, extent. These are members of the fixture, so they outlive the extent that points to
// them, and a test can change the plug-in under an open extent.
class PluginExtentTest : public ExtentTest {
 protected:
  void SetUp() override {
    ExtentTest::SetUp();
    disk = &disk_;
    for (size_t i = 0; i < disk_.data.size(); i++) {
      // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding the sector
      // number makes neighbours differ, so data from a wrong sector is noticed.
      disk_.data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    descriptor_ = TestDescriptor();
    node_ = {&descriptor_, 0, nullptr, nullptr};
    uri_ = {&node_, rest_, &disk_.info};
    extent_ = PluginExtentNew(&uri_, 0x4, 16);
  }
  void TearDown() override {
    // Null after a test has closed the extent itself. The close comes before `disk` is cleared,
    // because it calls TestClose.
    if (extent_ != nullptr) {
      EXPECT_EQ(extent_->interface->Close(extent_), KESTOR_SUCCESS);
    }
    disk = nullptr;
    ExtentTest::TearDown();
  }
  /* A request of entries of the given lengths over `buffer`, through slot 4. */
  KestorError Request(const std::vector<uint64_t> &lengths, uint8_t *buffer, int64_t start,
                      bool read, WaitedCompletion *done) {
    IOVec *range = IOVec_New(static_cast<uint32_t>(lengths.size()));
    range->startSector = start;
    range->numEntries = static_cast<uint32_t>(lengths.size());
    range->read = read;
    uint64_t bytes = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
      // The entries are consecutive parts of one buffer: {512, 1024} puts them at offsets 0 and
      // 512, with 1536 bytes and 3 sectors in total.
      range->entries[i] = {buffer + bytes, lengths[i]};
      bytes += lengths[i];
    }
    range->numBytes = bytes;
    // Rounds down: a request of 1000 bytes claims one sector, so the misfit shows in the byte
    // lengths.
    range->numSectors = static_cast<int64_t>(bytes / 512);
    KestorError result = extent_->interface->DoRWv(extent_, nullptr, range, &done->record, 0);
    IOVec_Release(range);  // the caller keeps the range only for the call
    return result;
  }
  std::vector<uint8_t> DiskPart(uint64_t sector, uint64_t bytes) const {
    auto begin = disk_.data.begin() + static_cast<ptrdiff_t>(sector * 512);
    return std::vector<uint8_t>(begin, begin + static_cast<ptrdiff_t>(bytes));
  }

  TestDisk disk_;
  KestorPluginDescriptor descriptor_ = {};
  KestorPluginNode node_ = {};
  char rest_[16] = "store/disk-1";
  PluginUri uri_ = {};
  ExtentHeader *extent_ = nullptr;
};

using PluginExtentDeathTest = PluginExtentTest;

TEST_F(PluginExtentTest, TheRecordCoversThePluginDisk) {
  EXPECT_EQ(extent_->interface, &PluginExtentInterface);
  EXPECT_EQ(extent_->params.flags, 0x4u);
  EXPECT_EQ(extent_->params.access, static_cast<uint32_t>(DESCRIPTOR_ACCESS_RW));
  EXPECT_EQ(extent_->params.firstSector, 0u);
  EXPECT_EQ(extent_->params.numSectors, kSectors);
  EXPECT_EQ(extent_->params.type, 25u);

  ExtentInfo *info = nullptr;
  ASSERT_EQ(extent_->interface->GetInfo(extent_, &info), KESTOR_SUCCESS);
  EXPECT_STREQ(info->fileName, "store/disk-1");
  EXPECT_EQ(info->sectors, kSectors);
  EXPECT_EQ(info->type, static_cast<uint32_t>(EXTENT_TYPE_PLUGIN));
  EXPECT_NE(info->objectParams, nullptr);
  ExtentFreeInfo(info);
  ExtentSpaceUsed used = {};
  ASSERT_EQ(extent_->interface->GetSpaceUsed(extent_, &used), KESTOR_SUCCESS);
  EXPECT_STREQ(used.fileName, "store/disk-1");
  // The full capacity is reported as used, 16384 bytes here.
  EXPECT_EQ(used.bytes, kSectors * 512);
  free(used.fileName);
}

// A plug-in extent is made from a PluginUri by PluginExtentNew, so reaching the table's Open is a
// programming error that ends the process. The death test runs it in a child, and the fixture's
// extent is unaffected.
TEST_F(PluginExtentDeathTest, OpenThroughADescriptorStops) {
  ExtentOpenParams params = {0, DESCRIPTOR_ACCESS_RW, 0, 0, 25};
  ExtentHeader *other = nullptr;
  EXPECT_DEATH(PluginExtentInterface.Open(&params, "x", "", 16, nullptr, &other), "NOT_REACHED");
}

TEST_F(PluginExtentTest, EntriesThatAreNotWholeSectorsAreRefusedUntouched) {
  struct Case {
    std::vector<uint64_t> lengths;
  };
  // The odd length comes first, second and third in turn, so every entry has to be checked before
  // the transfer begins.
  const Case kCases[] = {{{1000}}, {{512, 1000}}, {{1024, 512, 100}}};
  std::vector<uint8_t> buffer(4096, 0xEE);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.lengths.size());
    WaitedCompletion done(0);
    EXPECT_EQ(Request(c.lengths, buffer.data(), 0, true, &done), PluginError(16000));
    // The refusal is the return value alone; a completion as well would report the request twice.
    EXPECT_EQ(done.calls, 0);
  }
  EXPECT_EQ(disk_.transfers, 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0xEE));
  WaitedCompletion none(0);
  // An empty request is finished on return, hence SUCCESS and not ASYNC, and the plug-in is not
  // asked.
  EXPECT_EQ(Request({}, buffer.data(), 0, true, &none), KESTOR_SUCCESS);
  EXPECT_EQ(disk_.transfers, 0);
}

TEST_F(PluginExtentTest, OneEntryIsHandedOverAndSeveralGoThroughOneTransfer) {
  std::vector<uint8_t> buffer(1536, 0xEE);
  WaitedCompletion one(1024);
  // ASYNC is returned even though the plug-in finished during the call; the outcome always travels
  // through the completion, which has already run once by now.
  EXPECT_EQ(Request({1024}, buffer.data(), 5, true, &one), KESTOR_ASYNC);
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(one.error, KESTOR_SUCCESS);
  // The same address shows that a single entry is passed on without a copy.
  EXPECT_EQ(disk_.lastBuffer, buffer.data());
  EXPECT_TRUE(disk_.lastRead);
  EXPECT_EQ(disk_.lastStart, 5u);
  EXPECT_EQ(disk_.lastCount, 2u);

  // 512 + 1024 bytes: one 3-sector transfer, each entry its part.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  WaitedCompletion two(1536);
  EXPECT_EQ(Request({512, 1024}, buffer.data(), 9, true, &two), KESTOR_ASYNC);
  EXPECT_EQ(two.calls, 1);
  EXPECT_EQ(two.error, KESTOR_SUCCESS);
  // A different address: the plug-in filled a bounce buffer, whose parts were then copied to the
  // entries.
  EXPECT_NE(disk_.lastBuffer, buffer.data());
  EXPECT_EQ(disk_.lastStart, 9u);
  EXPECT_EQ(disk_.lastCount, 3u);
  EXPECT_EQ(buffer, DiskPart(9, 1536));

  // A write of three entries is gathered first.
  std::vector<uint8_t> data(2048);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 31 + 5);
  }
  WaitedCompletion write(2048);
  EXPECT_EQ(Request({512, 1024, 512}, data.data(), 20, false, &write), KESTOR_ASYNC);
  EXPECT_EQ(write.error, KESTOR_SUCCESS);
  EXPECT_FALSE(disk_.lastRead);
  EXPECT_EQ(disk_.lastCount, 4u);
  EXPECT_EQ(DiskPart(20, 2048), data);
  EXPECT_EQ(disk_.transfers, 3);
}

TEST_F(PluginExtentTest, AFailedTransferCompletesWithThePluginsError) {
  disk_.answer = 13;
  std::vector<uint8_t> buffer(1536, 0xEE);
  // The first request takes the direct path and the second the bounce buffer; a failure must look
  // the same from both.
  for (const std::vector<uint64_t> &lengths :
       {std::vector<uint64_t>{1536}, std::vector<uint64_t>{512, 1024}}) {
    WaitedCompletion done(1536);
    EXPECT_EQ(Request(lengths, buffer.data(), 0, true, &done), KESTOR_ASYNC);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, PluginError(13));
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(1536, 0xEE));  // no bounce data scattered
}

TEST_F(PluginExtentTest, ATransferThePluginFinishesLaterStaysOpenUntilItsCallback) {
  disk_.answer = 25000;
  // Several entries: the bounce buffer lives on, and the data reaches the entries at the end.
  std::vector<uint8_t> buffer(1536, 0xEE);
  WaitedCompletion read(1536);
  EXPECT_EQ(Request({1024, 512}, buffer.data(), 2, true, &read), KESTOR_ASYNC);
  // The request's range was released in Request, so whatever the extent needs at the end it must
  // have kept itself.
  EXPECT_EQ(read.calls, 0);
  EXPECT_TRUE(extent_->interface->Wait(extent_));  // in flight, so it waited
  EXPECT_EQ(disk_.waits, 1);
  // Fills the bounce buffer and calls back; the extent then scatters the data and completes the
  // request.
  disk_.Finish(0);
  EXPECT_EQ(read.calls, 1);
  EXPECT_EQ(read.error, KESTOR_SUCCESS);
  EXPECT_EQ(buffer, DiskPart(2, 1536));
  // False now that nothing is in flight, where the same call returned true above.
  EXPECT_FALSE(extent_->interface->Wait(extent_));

  // One entry finishing with a failure.
  WaitedCompletion failed(512);
  EXPECT_EQ(Request({512}, buffer.data(), 0, false, &failed), KESTOR_ASYNC);
  EXPECT_EQ(failed.calls, 0);
  disk_.Finish(8);
  EXPECT_EQ(failed.calls, 1);
  EXPECT_EQ(failed.error, PluginError(8));

  // A later failure of a bounced read leaves the entries as they were.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  WaitedCompletion bounced(1536);
  // Finish(7) moves no bytes into the bounce buffer, so scattering it regardless would overwrite
  // the 0xEE with stray contents.
  EXPECT_EQ(Request({512, 1024}, buffer.data(), 0, true, &bounced), KESTOR_ASYNC);
  disk_.Finish(7);
  EXPECT_EQ(bounced.error, PluginError(7));
  EXPECT_EQ(buffer, std::vector<uint8_t>(1536, 0xEE));
}

TEST_F(PluginExtentTest, AFailedWaitIsReportedByTheNextSync) {
  disk_.waitAnswer = 7;
  // Wait can only say whether there was something to wait for. The plug-in's error is therefore
  // kept and returned by the next Sync, once: the second Sync succeeds.
  EXPECT_FALSE(extent_->interface->Wait(extent_));
  EXPECT_EQ(extent_->interface->Sync(extent_), PluginError(7));
  EXPECT_EQ(extent_->interface->Sync(extent_), KESTOR_SUCCESS);
  // Without a wait slot nothing is called.
  descriptor_.wait = nullptr;
  EXPECT_FALSE(extent_->interface->Wait(extent_));
  EXPECT_EQ(disk_.waits, 1);
  EXPECT_EQ(extent_->interface->Sync(extent_), KESTOR_SUCCESS);
}

TEST_F(PluginExtentTest, CloseClosesThePluginDiskAndClearsItsInfo) {
  disk_.closeAnswer = 4;
  EXPECT_EQ(extent_->interface->Close(extent_), PluginError(4));
  // The extent is gone although Close returned an error; TearDown must not close it again.
  extent_ = nullptr;
  EXPECT_EQ(disk_.closes, 1);
  // The plug-in has freed its side of the disk, so the pointer in the caller's PluginUri must not
  // remain.
  EXPECT_EQ(uri_.info, nullptr);
  EXPECT_STREQ(uri_.rest, "store/disk-1");  // the path stays the glue's
}

}  // namespace
