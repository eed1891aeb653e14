/*
 * The simulated disk manager through the management API's stubs: lease answers with their block
 * maps (whole or in pieces), one writer per disk, the older request and a server without the
 * newer one, block allocation into lazily zeroed extents, renewal with its failures and the
 * leases that end unrenewed, the block calls as recorded and shaped by a test, and the host
 * identity the SAN code reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "heskSdkClient/mgmtSessionTestSupport.h"
#include "qiv/qiv.h"
#include "testbed/sanPlacement.h"

namespace {

using Qiv::Host::DiskBlockInfo;
using Qiv::Host::DiskManager;
using Tandrel::Ref;

// Serves both as a byte count and as the block size of the test disk, so block n starts at byte n
// * kMiB, and block 1 at 1048576. The int64_t type keeps products such as 66 * kMiB in 64-bit
// arithmetic.
constexpr int64_t kMiB = 1 << 20;
constexpr const char *kDisk = "[ds1] alpha/alpha.sprx";
constexpr const char *kLunA = "NAA:600a0b80001111550000c0de00000001";
constexpr const char *kLunB = "ZRFS:5e0f1a2b-3c4d5e6f-7a8b-001122334455";

// Works on one 4 MiB disk of four 1 MiB blocks: block 0 lies on kLunA, block 1 is a hole, block 2
// lies on kLunB and block 3 is a zero extent. The expected offsets in the tests follow from this
// layout.
class MgmtSanTest : public MgmtSessionTest {
 protected:
  void SetUp() override {
    MgmtSessionTest::SetUp();
    // The server asks this clock instead of real time, so a test ends a lease by raising nowMs_
    // and needs no sleep.
    server_.SetLeaseClock([this] { return nowMs_; });
    Testbed::SanDiskPlacement disk;
    disk.datastorePath = kDisk;
    disk.capacity = 4 * kMiB;
    disk.blockSize = static_cast<int32_t>(kMiB);
    // The fields are disk offset, LUN name, LUN offset, length and flags. The entries stand out of
    // disk order on purpose of the check that the lease answer sorts them: offset 2 MiB comes
    // first here but second in the map.
    disk.extents = {
        {2 * kMiB, kLunB, 8 * kMiB, kMiB, Testbed::kSanExtentWritable | Testbed::kSanExtentLazyZero},
        {0, kLunA, kMiB, kMiB, 0},
        {3 * kMiB, "<ZERO>", 0, kMiB, 0},
    };
    // Room for two blocks, at 64 and 65 MiB of kLunA. The first allocated block is expected at the
    // front of it.
    disk.freeSpace = {{0, kLunA, 64 * kMiB, 2 * kMiB, 0}};
    disk.ddb = {{"ddb.adapterType", "lsilogic"}, {"ddb.uuid", "60 00 c2 9a"}};
    server_.SetSanDisk(disk);
    session_ = LoggedIn();
    adapter_ = session_->GetStubAdapter();
    manager_ = Oskan::NarrowStub<DiskManager>(DiskManager::kType.CreateStub(
        session_->GetServiceInstance()->RetrieveContent()->GetMoRef("diskManager"), adapter_));
    snapshot_ = Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-1",
                                 adapter_->GetServerIdentity());
  }
  // A test has to release its leases or let them run out. The count is taken before Logout so that
  // it shows what the test itself left behind.
  void TearDown() override {
    EXPECT_EQ(server_.GetLiveLeaseCount(), 0);
    session_->Logout();
    MgmtSessionTest::TearDown();
  }

  Ref<DiskManager::Lease> Stub(const DiskManager::LeaseInfo &info) {
    return Oskan::NarrowStub<DiskManager::Lease>(DiskManager::Lease::kType.CreateStub(info.lease,
                                                                                      adapter_));
  }
  Ref<DiskManager::Lease> Acquire(bool readOnly, DiskManager::LeaseInfo *info = nullptr) {
    DiskManager::LeaseInfo answer = manager_->AcquireLease(snapshot_, kDisk, readOnly);
    if (info != nullptr) {
      *info = answer;
    }
    return Stub(answer);
  }
  // Runs the call and gives the type of the fault it raised, or nullptr when it raised none. The
  // types are single objects compared by address, as in &Qiv::Fault::LeaseFault. Another kind of
  // exception passes through and fails the test.
  template <typename Call>
  const Oskan::Type *FaultOf(Call call) {
    try {
      call();
    } catch (const Oskan::MethodFaultException &e) {
      return Oskan::FaultTypeOf(e);
    }
    return nullptr;
  }

  int64_t nowMs_ = 1000;
  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<Oskan::StubAdapter> adapter_;
  Ref<DiskManager> manager_;
  Ref<Oskan::MoRef> snapshot_;
};

TEST_F(MgmtSanTest, TheLeaseAnswerMapsTheWholeDiskWithFlagsHolesAndDescriptorEntries) {
  DiskManager::LeaseInfo info;
  Ref<DiskManager::Lease> lease = Acquire(true, &info);
  EXPECT_EQ(info.leaseTimeSeconds, 120);
  const DiskBlockInfo &map = info.blockInfo;
  EXPECT_EQ(map.size, 4 * kMiB);
  EXPECT_EQ(map.sectorSize, 512);
  EXPECT_EQ(map.blockSize, std::optional<int32_t>(kMiB));
  EXPECT_FALSE(map.mappedLength.has_value());  // the whole disk
  ASSERT_EQ(map.GetMap().size(), 3u);
  EXPECT_EQ(map.GetMap()[0].name, kLunA);  // in disk order: the hole between maps nothing
  ASSERT_EQ(map.GetMap()[0].GetExtent().size(), 1u);
  const DiskBlockInfo::Extent &a = map.GetMap()[0].GetExtent()[0];
  EXPECT_EQ(a.diskOffset, 0);
  EXPECT_EQ(a.lunOffset, kMiB);
  EXPECT_EQ(a.length, kMiB);
  EXPECT_EQ(a.readOnly, -1);  // no flags: read-only to the client
  EXPECT_EQ(a.lazyZero, -1);
  EXPECT_EQ(map.GetMap()[1].name, kLunB);
  const DiskBlockInfo::Extent &b = map.GetMap()[1].GetExtent()[0];
  EXPECT_EQ(b.diskOffset, 2 * kMiB);
  // The writable flag gives readOnly 0 and the lazy-zero flag gives lazyZero 1, while extent a,
  // placed with flags 0, reports -1 for both.
  EXPECT_EQ(b.readOnly, 0);
  EXPECT_EQ(b.lazyZero, 1);
  EXPECT_EQ(map.GetMap()[2].name, "<ZERO>");
  ASSERT_EQ(info.GetDdbOption().size(), 2u);
  EXPECT_EQ(info.GetDdbOption()[1].first, "ddb.uuid");
  EXPECT_EQ(info.GetDdbOption()[1].second.AsString(), "60 00 c2 9a");
  lease->Release();
  EXPECT_EQ(FaultOf([&] { lease->Renew(); }), &Qiv::Fault::LeaseFault);
}

TEST_F(MgmtSanTest, MapsComeInPiecesOfTheSetSizeFromEachEnd) {
  server_.SetMapPieceBytes(kMiB);
  DiskManager::LeaseInfo info;
  Ref<DiskManager::Lease> lease = Acquire(true, &info);
  EXPECT_EQ(info.blockInfo.mappedLength, std::optional<int64_t>(kMiB));
  ASSERT_EQ(info.blockInfo.GetMap().size(), 1u);

  // Asks for 3 MiB but gets one piece: mappedLength says that 1 MiB was looked at, and the empty
  // map says that this part is a hole. Without mappedLength the two mapped blocks behind it would
  // seem to be holes too.
  DiskBlockInfo hole = lease->QueryBlockMap(kMiB, 3 * kMiB);
  EXPECT_EQ(hole.mappedLength, std::optional<int64_t>(kMiB));
  EXPECT_TRUE(hole.GetMap().empty());
  // The piece starts 4096 bytes into block 2 and is 1 MiB long, so it ends 4096 bytes into block
  // 3. That gives two extents, of 1 MiB - 4096 and of 4096 bytes.
  DiskBlockInfo piece = lease->QueryBlockMap(2 * kMiB + 4096, 2 * kMiB - 4096);
  EXPECT_EQ(piece.mappedLength, std::optional<int64_t>(kMiB));
  ASSERT_EQ(piece.GetMap().size(), 2u);
  const DiskBlockInfo::Extent &b = piece.GetMap()[0].GetExtent()[0];
  EXPECT_EQ(b.diskOffset, 2 * kMiB + 4096);  // cut to the piece
  EXPECT_EQ(b.lunOffset, 8 * kMiB + 4096);
  EXPECT_EQ(b.length, kMiB - 4096);
  EXPECT_EQ(piece.GetMap()[1].name, "<ZERO>");
  EXPECT_EQ(piece.GetMap()[1].GetExtent()[0].length, 4096);
  // The range would end at 5 MiB, past the 4 MiB capacity.
  EXPECT_EQ(FaultOf([&] { lease->QueryBlockMap(3 * kMiB, 2 * kMiB); }), &Qiv::Fault::OutOfBounds);
  lease->Release();
}

TEST_F(MgmtSanTest, OneWriterPerDiskAndReadersBesideIt) {
  Ref<DiskManager::Lease> writer = Acquire(false);
  EXPECT_EQ(FaultOf([&] { Acquire(false); }), &Qiv::Fault::ConcurrentAccess);
  Ref<DiskManager::Lease> reader = Acquire(true);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 2);
  writer->Release();
  // The reader still holds its lease here, so it is the first writer's release that lets a second
  // writer in.
  Ref<DiskManager::Lease> next = Acquire(false);
  next->Release();
  reader->Release();
}

TEST_F(MgmtSanTest, AServerWithoutTheNewerRequestAnswersMethodNotFoundAndServesTheOlder) {
  server_.SetNewerLeaseRequestKnown(false);
  EXPECT_EQ(FaultOf([&] { Acquire(true); }), &Oskan::Fault::MethodNotFound);
  Ref<DiskManager::Lease> lease = Stub(manager_->AcquireLeaseLegacy(snapshot_, kDisk));
  // The older request has no readOnly argument, and its lease refuses allocation as a read-only
  // one would.
  EXPECT_EQ(FaultOf([&] { lease->AllocateBlocks(1, 1, true); }), &Qiv::Fault::FileNotWritable);
  lease->Release();
}

TEST_F(MgmtSanTest, UnknownDisksAndSnapshotsAreFaults) {
  // Caught by hand because FaultOf gives the type alone, and the fault's file field is checked as
  // well.
  try {
    manager_->AcquireLease(snapshot_, "[ds1] nothere.sprx", true);
    ADD_FAILURE() << "no fault";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_EQ(Oskan::FaultTypeOf(e), &Qiv::Fault::FileNotFound);
    EXPECT_EQ(e.GetFault()->GetString("file"), "[ds1] nothere.sprx");
  }
  Ref<Oskan::MoRef> gone =
      Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-99", adapter_->GetServerIdentity());
  EXPECT_EQ(FaultOf([&] { manager_->AcquireLease(gone, kDisk, true); }),
            &Oskan::Fault::ManagedObjectNotFound);
}

TEST_F(MgmtSanTest, AllocatedBlocksAreLazilyZeroedUntilCleared) {
  Ref<DiskManager::Lease> lease = Acquire(false);
  DiskBlockInfo allocated = lease->AllocateBlocks(1, 1, true);
  EXPECT_EQ(allocated.mappedLength, std::optional<int64_t>(kMiB));
  ASSERT_EQ(allocated.GetMap().size(), 1u);
  EXPECT_EQ(allocated.GetMap()[0].name, kLunA);
  const DiskBlockInfo::Extent &block = allocated.GetMap()[0].GetExtent()[0];
  EXPECT_EQ(block.diskOffset, kMiB);
  EXPECT_EQ(block.lunOffset, 64 * kMiB);
  EXPECT_EQ(block.length, kMiB);
  EXPECT_EQ(block.readOnly, 0);
  EXPECT_EQ(block.lazyZero, 1);

  // Block 0 at LUN offset 1 MiB and block 1 at 64 MiB share kLunA, so they come as one map entry
  // with two extents.
  DiskBlockInfo again = lease->AllocateBlocks(0, 2, true);  // both mapped now: nothing new
  ASSERT_EQ(again.GetMap().size(), 1u);
  EXPECT_EQ(again.GetMap()[0].GetExtent().size(), 2u);

  lease->ClearLazyZero(1, 1);
  Testbed::SanDiskPlacement placed;
  ASSERT_TRUE(server_.GetSanDisk(kDisk, &placed));
  bool found = false;
  for (const Testbed::SanExtent &extent : placed.extents) {
    if (extent.fileOffset == kMiB) {
      found = true;
      EXPECT_EQ(extent.flags, Testbed::kSanExtentWritable);
    }
  }
  EXPECT_TRUE(found);
  // Blocks 3 and 4 are asked for, but the disk ends with block 3.
  EXPECT_EQ(FaultOf([&] { lease->AllocateBlocks(3, 2, true); }), &Oskan::Fault::InvalidArgument);
  lease->Release();
}

TEST_F(MgmtSanTest, BlockCallsAreRecordedInOrderAndFailHoldOrMisanswerWhereTold) {
  using Kind = Testbed::SanBlockCall::Kind;
  Testbed::SanBlockCalls &calls = server_.GetSanBlockCalls();
  const std::string lunFile = ::testing::TempDir() + "/mgmtSanLunA.img";
  // Reaches to the end of the free space at 66 MiB, so both allocatable blocks have bytes in the
  // file that can be compared.
  std::vector<char> empty(66 * kMiB, 0);
  std::ofstream(lunFile, std::ios::binary).write(empty.data(), static_cast<std::streamsize>(empty.size()));
  calls.SetLunFile(kLunA, lunFile);
  std::vector<Testbed::SanBlockCall> held;
  calls.SetHook([&held](const Testbed::SanBlockCall &call) { held.push_back(call); });
  // One rule counts calls and the other looks at blocks: the second allocation fails whatever it
  // asks for, and a clear fails when its range holds block 1. So clearing blocks 0 and 1 faults,
  // and clearing block 2 passes.
  calls.FailCall(Kind::kAllocate, 2, "ConcurrentAccess");
  calls.FailBlock(Kind::kClear, 1, "OutOfBounds");
  Ref<DiskManager::Lease> lease = Acquire(false);

  lease->AllocateBlocks(1, 1, false);
  EXPECT_EQ(FaultOf([&] { lease->AllocateBlocks(3, 1, false); }),
            &Qiv::Fault::ConcurrentAccess);  // the second call only
  EXPECT_EQ(FaultOf([&] { lease->ClearLazyZero(0, 2); }), &Qiv::Fault::OutOfBounds);
  lease->ClearLazyZero(2, 1);
  calls.SetUnmergeable(true);
  DiskBlockInfo misanswered = lease->AllocateBlocks(3, 1, false);
  EXPECT_EQ(misanswered.GetMap()[0].GetExtent()[0].lunOffset, -1);

  // The refused calls are in the record too: the second allocation and the first clear stand here
  // beside the three that were answered.
  const std::vector<Testbed::SanBlockCall> expected = {{Kind::kAllocate, 1, 1},
                                                       {Kind::kAllocate, 3, 1},
                                                       {Kind::kClear, 0, 2},
                                                       {Kind::kClear, 2, 1},
                                                       {Kind::kAllocate, 3, 1}};
  EXPECT_EQ(calls.Received(), expected);
  EXPECT_EQ(held, expected);
  EXPECT_EQ(calls.Batches(Kind::kClear), (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {2, 1}}));
  // Block 1 went to the front of the free space, which now holds the filler; block 3 has its
  // range without storage, so nothing else was placed.
  std::ifstream lun(lunFile, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(lun)), {});
  for (int64_t at : {64 * kMiB, 65 * kMiB - 1}) {
    EXPECT_EQ(static_cast<uint8_t>(image.at(static_cast<size_t>(at))), Testbed::kSanAllocatedFiller);
  }
  EXPECT_EQ(image.at(static_cast<size_t>(64 * kMiB - 1)), 0);
  EXPECT_EQ(image.at(static_cast<size_t>(65 * kMiB)), 0);
  lease->Release();
  calls.Reset();
  std::remove(lunFile.c_str());
}

TEST_F(MgmtSanTest, AllocationInPlacePutsEachBlockAtItsOwnOffset) {
  Testbed::SanBlockCalls &calls = server_.GetSanBlockCalls();
  // The block's LUN offset now equals its disk offset, 1 MiB on kLunB, instead of coming from the
  // free space on kLunA.
  calls.SetAllocateInPlace(kLunB);
  Ref<DiskManager::Lease> lease = Acquire(false);
  DiskBlockInfo allocated = lease->AllocateBlocks(1, 1, false);
  ASSERT_EQ(allocated.GetMap().size(), 1u);
  EXPECT_EQ(allocated.GetMap()[0].name, kLunB);
  EXPECT_EQ(allocated.GetMap()[0].GetExtent()[0].lunOffset, kMiB);
  EXPECT_EQ(allocated.GetMap()[0].GetExtent()[0].lazyZero, 1);
  lease->Release();
  calls.Reset();
}

TEST_F(MgmtSanTest, RenewalExtendsTheSessionsLeasesAndFailsWhereTold) {
  Ref<DiskManager::Lease> lease = Acquire(true);
  int hooked = 0;
  server_.SetRenewHook([&hooked] { hooked++; });
  nowMs_ += 100000;
  manager_->RenewAll();
  // The clock started at 1000, so the grant would have ended at 121000. The renewal at 101000
  // moved the end to 221000, and the time is now 201000.
  nowMs_ += 100000;  // 200 s after the grant, 100 s after the renewal
  EXPECT_EQ(server_.GetLiveLeaseCount(), 1);
  // Counts from here: Renew is the first renewal and passes, RenewAll is the second and fails. The
  // hook has then run three times, the failed renewal included.
  server_.FailRenewal(2);
  lease->Renew();
  EXPECT_EQ(FaultOf([&] { manager_->RenewAll(); }), &Qiv::Fault::LeaseFault);
  EXPECT_EQ(hooked, 3);
  // The hook holds a reference to the local counter, so it has to go before the test returns.
  server_.SetRenewHook(nullptr);
  // The last renewal that passed was at 201000 and lasts to 321000; the clock now stands at
  // 322000. The failed one gave no further time.
  nowMs_ += 121000;
  EXPECT_EQ(server_.GetLiveLeaseCount(), 0);  // unrenewed: ended
  EXPECT_EQ(FaultOf([&] { lease->Release(); }), &Qiv::Fault::LeaseFault);
}

TEST_F(MgmtSanTest, TheHostOfTheSnapshotsMachineNamesItsProduct) {
  server_.SetHostProduct("host-10", "Orbalt Quarl", "3.0.1 build-1234");
  Ref<Qiv::HostSystem> host = Oskan::NarrowStub<Qiv::HostSystem>(Qiv::HostSystem::kType.CreateStub(
      Oskan::MakeMoRef(Qiv::HostSystem::kType, "host-10", adapter_->GetServerIdentity()),
      adapter_));
  Ref<Oskan::DataObject> product =
      host->GetSummary()->GetObject("config")->GetObject("product");
  EXPECT_EQ(product->GetString("name"), "Orbalt Quarl");
  EXPECT_EQ(product->GetString("version"), "3.0.1 build-1234");
}

}  // namespace
