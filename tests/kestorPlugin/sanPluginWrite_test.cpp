/*
 * Asynchronous SAN writes as the host makes them: through the "san" descriptor that the host
 * stand-in finds in this program's exported list, against the testbed's management server and a
 * LUN that is the disk's own flat extent, so that the LUN file and a read of the disk through the
 * testbed's NBD server are one store. Many writes from several host threads over mapped,
 * unallocated and lazy-zero blocks and their borders, then the wait: each completes once, and
 * the LUN and the NBD read equal the model. Injected failures of each stage complete every
 * touched request once with the mapped code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockListOskan/blockList.h"
#include "blockListOskan/sanMp.h"
#include "blockListOskan/sanTestSupport.h"
#include "host/networkDiskCopy.h"
#include "host/qelKestorHost.h"
#include "public/memaligned.h"
#include "sanPluginInt.h"
#include "ssl/sslBinding.h"
#include "testbed/hostedDisk.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nfcService.h"
#include "testbed/sanLun.h"
#include "testbed/sanLunWrites.h"
#include "win32/standinState.h"

namespace {

using Kind = Testbed::SanBlockCall::Kind;

constexpr uint64_t kB = 2048;  // sectors of a block
constexpr uint64_t kBlockBytes = kB * 512;
constexpr uint64_t kSectors = 8 * kB + kB / 2;  // the last block is half on the disk
constexpr uint8_t kLazyFiller = 0x5C;
constexpr char kProduct[] = "VIRTUAL DISK";
constexpr Testbed::SanUuid kNaa = {0x60, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

enum class Block { kMapped, kFresh, kLazy };
/* Blocks 0 to 8: what each holds before the writes. */
const Block kLayout[] = {Block::kMapped, Block::kFresh, Block::kLazy,  Block::kMapped, Block::kFresh,
                         Block::kFresh,  Block::kLazy,  Block::kMapped, Block::kFresh};

void NoSleep(uint32_t) {}

const KestorPluginDescriptor *SanDescriptor() {
  static QelKestorHost::Plugin program("");
  return program.DiskPlugin("san");
}

/* One write of the host: its range, its data and every code its completion got. */
struct HostWrite {
  uint64_t sector = 0;
  uint64_t sectors = 0;
  uint8_t *data = nullptr;
  std::vector<QelError> results;
};

std::mutex gDoneLock;  // guards every HostWrite::results
void WriteDone(void *data, QelError result) {
  std::lock_guard<std::mutex> hold(gDoneLock);
  static_cast<HostWrite *>(data)->results.push_back(result);
}

class SanPluginWriteTest : public SanSessionTest {
 protected:
  static void SetUpTestSuite() { SSL_InitLibrary(nullptr, nullptr, false); }
  void SetUp() override {
    SanSessionTest::SetUp();
    SanMp_SetSleepFunction(&NoSleep);
    host_ = std::make_unique<Testbed::HypervisorHost>(&server_, Scratch() + "/datastore");
    host_->Start();
    host_->CreateDisk(kSanDisk, kSectors * 512, 11);
    flat_ = Testbed::FlatExtentFile(host_->GetNfcService().GetDiskFile(kSanDisk));
    writeLog_ = Scratch() + "/lun-writes";
    san_ = SanDescriptor();
    ASSERT_NE(san_, nullptr);
    QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
    ASSERT_EQ(san_->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
  }
  void TearDown() override {
    san_->exit();
    server_.GetSanBlockCalls().Reset();
    for (HostWrite &write : writes_) {
      Aligned_Free(write.data);
    }
    host_->Stop();
    host_.reset();
    SanMp_SetSleepFunction(nullptr);
    SanSessionTest::TearDown();
  }

  std::string LunName() const { return Testbed::SanLun_NaaId(kNaa, kProduct) + "/lun0"; }

  /*
   * Lays the disk out as kLayout says over the flat extent as its LUN (failing the LUN's writes
   * of the byte range when given) and makes the model: fresh blocks read zeros and hold zeros in
   * the file, lazy-zero ones read zeros and hold a filler.
   */
  void Place(uint64_t failOffset = 0, uint64_t failLength = 0) {
    std::ifstream in(flat_, std::ios::binary);
    model_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(model_.size(), kSectors * 512);
    std::vector<uint8_t> file = model_;
    Testbed::SanDiskPlacement disk;
    disk.datastorePath = kSanDisk;
    disk.capacity = static_cast<int64_t>(kSectors * 512);
    disk.blockSize = static_cast<int32_t>(kBlockBytes);
    disk.ddb = {{"ddb.adapterType", "lsilogic"}};
    for (size_t b = 0; b < std::size(kLayout); b++) {
      uint64_t from = b * kBlockBytes;
      uint64_t length = std::min<uint64_t>(kBlockBytes, model_.size() - from);
      if (kLayout[b] != Block::kMapped) {
        std::fill_n(model_.begin() + static_cast<ptrdiff_t>(from), length, 0);
        std::fill_n(file.begin() + static_cast<ptrdiff_t>(from), length,
                    kLayout[b] == Block::kLazy ? kLazyFiller : 0);
      }
      if (kLayout[b] != Block::kFresh) {
        uint32_t flags = Testbed::kSanExtentWritable |
                         (kLayout[b] == Block::kLazy ? Testbed::kSanExtentLazyZero : 0);
        disk.extents.push_back({static_cast<int64_t>(from), LunName(), static_cast<int64_t>(from),
                                static_cast<int64_t>(length), flags});
      }
    }
    std::ofstream(flat_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    server_.SetSanDisk(disk);
    Testbed::SanBlockCalls &calls = server_.GetSanBlockCalls();
    calls.SetAllocateInPlace(LunName());
    calls.SetLunFile(LunName(), flat_);
    ASSERT_TRUE(StandIn_WriteState(
        "devices", Testbed::SanLun_DeviceLine(
                       {2, "FC", 1, 0, 0, 0, Testbed::SanLun_WatchFields(writeLog_, failOffset, failLength)},
                       flat_, kNaa, kProduct) +
                       "\n"));
  }

  std::string Token() const {
    return "snapshot-1" + std::string(kSanDisk) + "@" + ServerText() + "?" + kTestUser + "/" +
           kTestPassword;
  }

  /* A write of the range with data of its own, kept for the model. */
  HostWrite &Prepare(uint64_t sector, uint64_t sectors) {
    HostWrite &write = writes_.emplace_back();
    write.sector = sector;
    write.sectors = sectors;
    write.data = static_cast<uint8_t *>(Aligned_Malloc(sectors * 512, 4096));
    for (uint64_t i = 0; i < sectors * 512; i++) {
      write.data[i] = static_cast<uint8_t>(1 + (sector * 13 + i + writes_.size() * 29) % 251);
    }
    std::copy_n(write.data, sectors * 512, model_.begin() + static_cast<ptrdiff_t>(sector * 512));
    return write;
  }

  /* Submits the writes from `threads` host threads, each its share in turn; every call must
   * answer that the write was queued. */
  void Submit(KestorPluginDiskInfo *info, size_t threads) {
    std::vector<std::thread> hosts;
    for (size_t t = 0; t < threads; t++) {
      hosts.emplace_back([this, info, t, threads] {
        for (size_t n = t; n < writes_.size(); n += threads) {
          HostWrite &w = writes_[n];
          EXPECT_EQ(san_->readWrite(info, false, w.sector, w.sectors, w.data, &WriteDone, &w),
                    QEL_ASYNC);
        }
      });
    }
    for (std::thread &host : hosts) {
      host.join();
    }
  }

  /* The server's allocations and clears wait from now until ReleaseBlockCalls. */
  void HoldBlockCalls() {
    server_.GetSanBlockCalls().SetHook([this](const Testbed::SanBlockCall &) {
      std::unique_lock<std::mutex> hold(holdLock_);
      released_.wait(hold, [this] { return go_; });
    });
  }
  void ReleaseBlockCalls() {
    std::lock_guard<std::mutex> hold(holdLock_);
    go_ = true;
    released_.notify_all();
  }

  std::vector<uint8_t> FileBytes(const std::string &path) const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  /* Every write completed exactly once, with `result`. */
  void ExpectEachCompletedOnce(QelError result) {
    std::lock_guard<std::mutex> hold(gDoneLock);
    for (const HostWrite &w : writes_) {
      EXPECT_EQ(w.results, std::vector<QelError>{result}) << "the write at sector " << w.sector;
    }
  }

  std::unique_ptr<Testbed::HypervisorHost> host_;
  std::string flat_;
  std::string writeLog_;
  const KestorPluginDescriptor *san_ = nullptr;
  std::vector<uint8_t> model_;
  std::deque<HostWrite> writes_;
  std::mutex holdLock_;  // guards go_
  std::condition_variable released_;
  bool go_ = false;
};

TEST_F(SanPluginWriteTest, ManyWritesFromSeveralHostThreadsLandAsTheModelOnTheLunAndOverNbd) {
  Place();
  // Disjoint ranges of random lengths with gaps, in random order: every block gets several,
  // many cross a block border, and every lazy-zero block is written, so it ends defined.
  std::mt19937 random(20261229);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t sector = 0; sector < kSectors;) {
    uint64_t length = std::min<uint64_t>(1 + random() % 1500, kSectors - sector);
    if (random() % 4 != 0 || sector % kB == 0) {
      ranges.emplace_back(sector, length);
    }
    sector += length + random() % 300;
  }
  ranges.emplace_back(kSectors - 1, 1);  // the disk's last sector
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end(),
                           [](const auto &a, const auto &b) { return a.first + a.second > b.first; }),
               ranges.end());
  std::shuffle(ranges.begin(), ranges.end(), random);
  std::set<uint64_t> written;
  for (const auto &[sector, sectors] : ranges) {
    Prepare(sector, sectors);
    for (uint64_t b = sector / kB; b <= (sector + sectors - 1) / kB; b++) {
      written.insert(b);
    }
  }
  for (size_t b = 0; b < std::size(kLayout); b++) {
    ASSERT_TRUE(kLayout[b] != Block::kLazy || written.count(b) != 0) << "block " << b;
  }
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(san_->open(Token().c_str(), 0, &info), QEL_OK);
  // Every write is in before the first allocation is answered, so they share batches.
  HoldBlockCalls();
  Submit(info, 4);
  ReleaseBlockCalls();
  EXPECT_EQ(san_->wait(info), QEL_OK);
  ExpectEachCompletedOnce(QEL_OK);
  EXPECT_EQ(san_->close(info), QEL_OK);

  EXPECT_TRUE(FileBytes(flat_) == model_) << "the LUN differs from the model";
  for (const Testbed::SanLunWrite &w : Testbed::SanLun_ReadWriteLog(writeLog_)) {
    EXPECT_FALSE(w.failed);
    EXPECT_LE(w.offset + w.length, kSectors * 512) << "a write past the disk's end";
  }
  // Each written fresh block was allocated in exactly one batch, and nothing else was.
  std::multiset<uint64_t> allocated;
  for (const auto &[first, count] : server_.GetSanBlockCalls().Batches(Kind::kAllocate)) {
    EXPECT_LE(count, 32);
    for (int64_t b = first; b < first + count; b++) {
      allocated.insert(static_cast<uint64_t>(b));
    }
  }
  std::multiset<uint64_t> fresh;
  for (uint64_t b : written) {
    if (kLayout[b] == Block::kFresh) {
      fresh.insert(b);
    }
  }
  EXPECT_EQ(allocated, fresh);
  Testbed::SanDiskPlacement after;
  ASSERT_TRUE(server_.GetSanDisk(kSanDisk, &after));
  for (const Testbed::SanExtent &extent : after.extents) {
    bool touched = written.count(static_cast<uint64_t>(extent.fileOffset) / kBlockBytes) != 0;
    EXPECT_FALSE(touched && (extent.flags & Testbed::kSanExtentLazyZero) != 0)
        << "still lazy-zero at " << extent.fileOffset;
  }

  std::string why;
  QelKestorHost::NetworkDiskCopy copy;
  const std::string nbdCopy = Scratch() + "/nbd-copy.raw";
  ASSERT_TRUE(QelKestorHost::CopyNetworkDisk(
      std::string(kSanDisk) + "@127.0.0.1:" + std::to_string(host_->GetNbdPort()), nbdCopy,
      nullptr, &copy, &why))
      << why;
  EXPECT_TRUE(FileBytes(nbdCopy) == model_) << "the NBD read differs from the model";
}

struct StageFailure {
  const char *name;
  std::function<void(Testbed::SanBlockCalls &)> inject;
  uint64_t block;  // the block whose stage fails
  bool lunFails;   // the LUN fails the writes of that block
  uint32_t status;
};

class SanPluginFailureTest : public SanPluginWriteTest,
                             public ::testing::WithParamInterface<StageFailure> {};

TEST_P(SanPluginFailureTest, EveryTouchedRequestCompletesOnceWithTheMappedCode) {
  const StageFailure &c = GetParam();
  Place(c.block * kBlockBytes, c.lunFails ? kBlockBytes : 0);
  c.inject(server_.GetSanBlockCalls());
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(san_->open(Token().c_str(), 0, &info), QEL_OK);
  // Blocks 1 (fresh) and 2 (lazy-zero): two writes into the failing block and one across both;
  // all are in before the server answers, so each still waits when the failure is reported.
  Prepare(c.block * kB + 100, 8);
  Prepare(kB + 1000, kB);
  Prepare(c.block * kB + 1500, 8);
  HoldBlockCalls();
  Submit(info, 3);
  ReleaseBlockCalls();
  EXPECT_EQ(san_->wait(info), QEL_OK);
  ExpectEachCompletedOnce(static_cast<QelError>(SanPlugin_MapError(c.status)));
  EXPECT_EQ(san_->close(info), QEL_OK);
  bool lunFailed = false;
  for (const Testbed::SanLunWrite &w : Testbed::SanLun_ReadWriteLog(writeLog_)) {
    lunFailed |= w.failed;
    EXPECT_TRUE(!w.failed || w.offset / kBlockBytes == c.block);
  }
  EXPECT_EQ(lunFailed, c.lunFails);
}

const StageFailure kStageFailures[] = {
    {"allocation",
     [](Testbed::SanBlockCalls &calls) { calls.FailBlock(Kind::kAllocate, 1, "ConcurrentAccess"); },
     1, false, BLOCKLIST_LOCKED},
    {"clear",
     [](Testbed::SanBlockCalls &calls) { calls.FailBlock(Kind::kClear, 2, "OutOfBounds"); }, 2,
     false, BLOCKLIST_OUT_OF_RANGE},
    {"merge", [](Testbed::SanBlockCalls &calls) { calls.SetUnmergeable(true); }, 1, false,
     BLOCKLIST_FAIL},
    {"LUN write", [](Testbed::SanBlockCalls &) {}, 2, true, BLOCKLIST_IO_FAILED},
};

INSTANTIATE_TEST_SUITE_P(Stages, SanPluginFailureTest, ::testing::ValuesIn(kStageFailures),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
