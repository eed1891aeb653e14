/*
 * SAN disk maps opened through the block-list table against the simulated management server and
 * the testbed's LUN images: the lease with its legacy fallback, the map fetched in pieces, the
 * LUNs found through "SanMp" by volume id and by NAA identity over two paths, the descriptor
 * entries, block 0 allocation, the lease of a failed attempt released at once, a seSparse disk's
 * lazily zeroed blocks, and one copy of the disk shared with the host's NFC service.
 *
 * "SanMp" is registered by the process's first Connect and builds its disk list from the device
 * table then; each test runs in a process of its own (as ctest runs them).
 */
#include "blockListOskan/sanDiskMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "blockListOskan/sanMp.h"
#include "blockListOskan/sanTestSupport.h"
#include "nbdclient/nbdClient.h"
#include "ssl/sslBinding.h"
#include "support/pinnedThumbprint.h"
#include "testbed/authDaemon.h"
#include "testbed/hypervisorHost.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"

namespace {

using Kind = Testbed::SanBlock::Kind;

constexpr uint32_t kBlock = 1 << 20;
constexpr const char *kProduct = "VIRTUAL DISK";

int32_t gOpenLuns = 0;

int32_t OpenLun(void *, uint32_t, const char *id, bool readOnly, uint64_t *device) {
  AIOHandle *handle = nullptr;
  uint32_t access = AIOMGR_OPEN_READ | (readOnly ? 0 : AIOMGR_OPEN_WRITE);
  if (!AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Open(&handle, id, access, 0, "SanMp"))) {
    return 1;
  }
  gOpenLuns++;
  *device = reinterpret_cast<uintptr_t>(handle);
  return 0;
}

int32_t CloseLun(void *, uint32_t, const char *, uint64_t device) {
  gOpenLuns--;
  return AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Close(reinterpret_cast<AIOHandle *>(device))) ? 0 : 1;
}

int32_t LunIo(uint64_t device, IOVec *vector, uint64_t) {
  return AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Queue(
             reinterpret_cast<AIOHandle *>(device), vector->entries, vector->numEntries,
             !vector->read, static_cast<uint64_t>(vector->startSector) * 512, vector->numBytes, 0,
             nullptr, nullptr))
             ? 0
             : 1;
}

const BlockListLunCallbacks kCallbacks = {7, &OpenLun, &CloseLun, &LunIo};

void NoSleep(uint32_t) {}

/* The calls and last status of a completion. */
struct Completions {
  int calls = 0;
  uint32_t status = ~0u;
};
void Record(void *data, uint32_t status) {
  auto *done = static_cast<Completions *>(data);
  done->calls++;
  done->status = status;
}

class SanDiskMapTest : public SanSessionTest {
 protected:
  void SetUp() override {
    SanSessionTest::SetUp();
    zrfs_.bytes = 32 << 20;
    zrfs_.fsUuid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    zrfs_.label = "ds1";
    lun1_ = Scratch() + "/lun1";
    lun2_ = Scratch() + "/lun2";
    ASSERT_TRUE(Testbed::SanLun_Write(lun1_, zrfs_));
    Testbed::SanLunImage plain;
    plain.bytes = 32 << 20;
    plain.table = Testbed::SanLunImage::Table::kNone;
    plain.volume = Testbed::SanLunImage::Volume::kNone;
    ASSERT_TRUE(Testbed::SanLun_Write(lun2_, plain));
    ASSERT_TRUE(StandIn_WriteState(
        "devices",
        Testbed::SanLun_DeviceLine({2, "FC", 1, 0, 0, 0, ""}, lun1_, kZrfsNaa, kProduct) + "\n" +
            Testbed::SanLun_DeviceLine({2, "FC", 2, 0, 1, 0, ""}, lun2_, kNaa, kProduct) + "\n" +
            Testbed::SanLun_DeviceLine({3, "FC", 3, 0, 1, 0, ""}, lun2_, kNaa, kProduct) + "\n"));
    SanMp_SetSleepFunction(&NoSleep);
    ASSERT_TRUE(AIOMgr_Init());
    gOpenLuns = 0;
    // The map's progress lines are trivia of the default logger.
    Tandrel::Service::GetApp()->GetDefaultLogger()->SetLevel(Tandrel::Service::kLogTrivia);
  }
  void TearDown() override {
    EXPECT_EQ(gOpenLuns, 0);
    AIOMgr_Exit();
    SanMp_SetSleepFunction(nullptr);
    SanSessionTest::TearDown();
  }

  std::string ByVolume() const { return Testbed::SanLun_ZrfsId(zrfs_); }
  std::string ByNaa() const { return Testbed::SanLun_NaaId(kNaa, kProduct) + "/lun0"; }

  /* Places a disk of `blocks` 1 MiB blocks over both LUNs (data, hole, zero, lazy zero). */
  void PlaceDisk(const std::vector<Testbed::SanBlock> &blocks, int32_t blockSize = kBlock,
                 const std::string &datastorePath = kSanDisk) {
    content_.assign(blocks.size() * kBlock, 0);
    for (size_t i = 0; i < content_.size(); i++) {
      content_[i] = blocks[i / kBlock].kind == Kind::kData ? static_cast<uint8_t>(i * 7 / 512 + i)
                                                           : 0;
    }
    placement_ = Testbed::SanLun_PlaceFile(datastorePath, content_, kBlock, blocks);
    placement_.blockSize = blockSize;
    placement_.ddb = {{"adapterType", "lsilogic"}, {"uuid", "first"}, {"uuid", "second"}};
    server_.SetSanDisk(placement_);
  }
  std::vector<Testbed::SanBlock> MixedBlocks() const {
    return {
        {Kind::kData, lun1_, ByVolume(), 0, true}, {Kind::kData, lun2_, ByNaa(), 3, true},
        {Kind::kHole, "", "", 0, false},           {Kind::kZero, "", "", 0, false},
        {Kind::kLazyZero, lun1_, ByVolume(), 1, true}, {Kind::kData, lun1_, ByVolume(), 2, true},
        {Kind::kData, lun2_, ByNaa(), 4, true},    {Kind::kData, lun1_, ByVolume(), 3, true},
    };
  }

  /* Connect and OpenMap through the table; the status of OpenMap. */
  uint32_t Open(bool readOnly, BlockListMap *map, const std::string &diskPath =
                                                      "snapshot-1" + std::string(kSanDisk)) {
    claim_ = Claim();
    return gBlockListInterface.openMap(claim_, diskPath.c_str(), readOnly, 0, &kCallbacks, map);
  }
  void Close(BlockListMap map) {
    if (map != nullptr) {
      EXPECT_EQ(gBlockListInterface.endIO(map), BLOCKLIST_OK);
      EXPECT_EQ(gBlockListInterface.closeMap(map), BLOCKLIST_OK);
    }
    Drop(claim_);
    claim_ = nullptr;
  }
  /* A synchronous transfer (no completion). */
  uint32_t Transfer(BlockListMap map, uint64_t offset, uint8_t *buffer, uint64_t length,
                    bool read) {
    IOVecEntry entry = {buffer, length};
    IOVec request = {static_cast<int64_t>(offset / 512), static_cast<int64_t>(length / 512),
                     length, 1, read, &entry, nullptr};
    uint64_t bytes = 0;
    return gBlockListInterface.readWrite(map, 0, &request, &bytes, nullptr, nullptr);
  }
  uint32_t Read(BlockListMap map, uint64_t offset, uint8_t *buffer, uint64_t length) {
    return Transfer(map, offset, buffer, length, true);
  }
  int32_t CountMentions(const std::string &text) {
    int32_t count = 0;
    for (const std::string &line : Lines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  static constexpr Testbed::SanUuid kZrfsNaa = {0x60, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  static constexpr Testbed::SanUuid kNaa = {0x60, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  Testbed::SanLunImage zrfs_;
  std::string lun1_;
  std::string lun2_;
  std::vector<uint8_t> content_;
  Testbed::SanDiskPlacement placement_;
  rpcOskan::CachedConnection *claim_ = nullptr;
};

TEST_F(SanDiskMapTest, AMapFetchedInPiecesReadsTheWholeDiskOverBothLuns) {
  PlaceDisk(MixedBlocks());
  server_.SetMapPieceBytes(3 << 20);
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  // 8 MiB in answers of at most 3 MiB: the lease's answer, then two queries.
  EXPECT_EQ(server_.GetCallCount("QueryDiskBlockMap"), 2);
  EXPECT_EQ(CountMentions("Fetching large block map: (3145728 out of 5242880 bytes mapped)."), 1);
  EXPECT_EQ(CountMentions("Fetching large block map: (6291456 out of 5242880 bytes mapped)."), 1);
  EXPECT_EQ(CountMentions("Blockmap fetch completed."), 1);
  EXPECT_EQ(gBlockListInterface.getCapacity(map), content_.size());
  EXPECT_EQ(gBlockListInterface.getSectorSize(map), 512u);
  EXPECT_EQ(gBlockListInterface.getField8(map), 7u);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  EXPECT_EQ(gOpenLuns, 2);  // each LUN once, though the map names the second by two paths
  std::vector<uint8_t> disk(content_.size(), 0xEE);
  constexpr uint64_t kPiece = 3 << 19;  // crosses block, extent, hole and LUN borders
  for (uint64_t at = 0; at < disk.size(); at += kPiece) {
    uint64_t length = std::min<uint64_t>(kPiece, disk.size() - at);
    ASSERT_EQ(Read(map, at, disk.data() + at, length), BLOCKLIST_OK) << at;
  }
  EXPECT_TRUE(disk == content_);
  // Of two equal descriptor keys the later value stays.
  char *uuid = gBlockListInterface.getMetadata(map, "uuid");
  EXPECT_STREQ(uuid, "second");
  free(uuid);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 1);
  Close(map);
}

TEST_F(SanDiskMapTest, AMapAnswerOfNothingOrBeyondTheDiskFailsTheFetchAndReleasesTheLease) {
  PlaceDisk(MixedBlocks());
  server_.SetMapPieceBytes(3 << 20);
  struct Case {
    int64_t claimed;
    const char *text;
  } const kCases[] = {
      {0, "maps 0 of the 5242880 bytes asked for."},
      {6 << 20, "maps 6291456 of the 5242880 bytes asked for."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.claimed);
    server_.SetMapQueryMappedLength(c.claimed);
    ClearLog();
    BlockListMap map = nullptr;
    // Each of the two attempts asks once and gives its lease back.
    EXPECT_EQ(Open(true, &map), BLOCKLIST_FAIL);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(CountMentions(c.text), 2 + 1);  // both attempts, and the status mapping's warning
    EXPECT_EQ(CountMentions("Releasing lease for"), 2);
    EXPECT_EQ(server_.GetLiveLeaseCount(), 0);
    EXPECT_EQ(gOpenLuns, 0);
    Close(nullptr);
  }
}

TEST_F(SanDiskMapTest, AWholeMapInTheLeaseAnswerAsksForNoPieces) {
  PlaceDisk(MixedBlocks());
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  EXPECT_EQ(server_.GetCallCount("QueryDiskBlockMap"), 0);
  EXPECT_EQ(CountMentions("Blockmap fetch completed."), 1);
  Close(map);
}

TEST_F(SanDiskMapTest, AServerWithoutTheNewerRequestGivesReadOnlyLegacyLeases) {
  PlaceDisk(MixedBlocks());
  server_.SetNewerLeaseRequestKnown(false);
  BlockListMap map = nullptr;
  EXPECT_EQ(Open(false, &map), BLOCKLIST_FAIL);
  EXPECT_EQ(map, nullptr);
  EXPECT_GE(CountMentions("Cannot open disk \"snapshot-1[ds1] alpha/alpha.sprx\" for writing: "
                          "This feature is only supported by Quarl 3.0.2 or newer and HESK 2.0.2 "
                          "or newer."),
            1);
  EXPECT_EQ(server_.GetCallCount("AcquireDiskLease"), 0);
  Close(nullptr);

  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  EXPECT_EQ(server_.GetCallCount("AcquireDiskLease"), 1);
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), rpcOskan::LegacyLeasePeriodMs);
  EXPECT_GE(CountMentions("Using legacy access mode for disk \"snapshot-1[ds1] alpha/alpha.sprx\"."),
            2);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  std::vector<uint8_t> block(kBlock);
  ASSERT_EQ(Read(map, 0, block.data(), block.size()), BLOCKLIST_OK);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content_.begin()));
  Close(map);
}

TEST_F(SanDiskMapTest, ALegacyHostGoesStraightToTheOlderRequest) {
  PlaceDisk(MixedBlocks());
  server_.SetHostProduct("host-10", "Orbalt Quarl", "3.0.1");
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  EXPECT_EQ(server_.GetCallCount("AcquireDiskLeaseEx"), 0);
  EXPECT_EQ(server_.GetCallCount("AcquireDiskLease"), 1);
  EXPECT_EQ(CountMentions("VM Hosted by Orbalt Quarl, version 3.0.1"), 1);
  Close(map);
}

TEST_F(SanDiskMapTest, AWritableDiskWithoutBlocksHasBlockZeroAllocatedOnce) {
  PlaceDisk({{Kind::kHole, "", "", 0, false}, {Kind::kHole, "", "", 0, false}});
  placement_.freeSpace = {{0, ByNaa(), static_cast<int64_t>(Testbed::kSanDataOffset), 8 << 20,
                           Testbed::kSanExtentWritable}};
  server_.SetSanDisk(placement_);
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(false, &map), BLOCKLIST_OK);
  EXPECT_EQ(server_.GetCallCount("AllocateDiskBlocks"), 1);
  EXPECT_EQ(gOpenLuns, 1);
  Testbed::SanDiskPlacement now;
  ASSERT_TRUE(server_.GetSanDisk(kSanDisk, &now));
  ASSERT_EQ(now.extents.size(), 1u);
  EXPECT_EQ(now.extents[0].fileOffset, 0);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  EXPECT_EQ(gOpenLuns, 1);  // opened while the map was built, not again
  // The writable map's pipeline takes a write with a completion and reports it once it is done.
  EXPECT_EQ(CountMentions("Enabling asynchronous writes."), 1);
  alignas(4096) static uint8_t data[4096];
  std::memset(data, 0x5A, sizeof data);
  IOVecEntry entry = {data, sizeof data};
  IOVec request = {0, 8, sizeof data, 1, false, &entry, nullptr};
  uint64_t bytes = 0;
  Completions done;
  EXPECT_EQ(gBlockListInterface.readWrite(map, 0, &request, &bytes, &Record, &done), BLOCKLIST_OK);
  EXPECT_EQ(gBlockListInterface.wait(map), BLOCKLIST_OK);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.status, BLOCKLIST_OK);
  std::vector<uint8_t> back(sizeof data);
  ASSERT_EQ(Read(map, 0, back.data(), back.size()), BLOCKLIST_OK);
  EXPECT_EQ(std::memcmp(back.data(), data, sizeof data), 0);
  Close(map);
}

TEST_F(SanDiskMapTest, AWritableMapWithoutABlockSizeIsRefusedAndItsLeaseReleased) {
  PlaceDisk(MixedBlocks(), 0);
  BlockListMap map = nullptr;
  EXPECT_EQ(Open(false, &map), BLOCKLIST_FAIL);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 0);
  Close(nullptr);
  // Read-only, the map is served by its extents alone.
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  std::vector<uint8_t> disk(content_.size());
  ASSERT_EQ(Read(map, 0, disk.data(), disk.size()), BLOCKLIST_OK);
  EXPECT_TRUE(disk == content_);
  Close(map);
}

TEST_F(SanDiskMapTest, AnAttemptFailingWhileTheMapIsBuiltReleasesItsLease) {
  PlaceDisk(MixedBlocks());
  placement_.extents.push_back({static_cast<int64_t>(content_.size()), "NAA:60ffffffffff/lun9",
                                0, 0, 0});
  placement_.extents.back().length = kBlock;
  placement_.capacity += kBlock;
  server_.SetSanDisk(placement_);
  BlockListMap map = nullptr;
  // The unknown LUN fails both attempts; each released its lease before the next.
  EXPECT_EQ(Open(true, &map), BLOCKLIST_FAIL);
  EXPECT_EQ(server_.GetCallCount("AcquireDiskLeaseEx"), 2);
  EXPECT_EQ(server_.GetCallCount("ReleaseDiskLease"), 2);
  EXPECT_EQ(CountMentions("Releasing lease for snapshot-1[ds1] alpha/alpha.sprx."), 2);
  EXPECT_EQ(CountMentions("Giving up."), 1);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 0);
  EXPECT_EQ(gOpenLuns, 0);  // the LUNs opened before the failure were closed with the map
  // The session renews nothing for the dead map.
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 0);
  Close(nullptr);
}

TEST_F(SanDiskMapTest, AConnectAfterTheRegistrysLastExitRegistersSanMpAgain) {
  PlaceDisk(MixedBlocks());
  claim_ = Claim();
  EXPECT_TRUE(AIOMgr_IsRegistered("SanMp"));
  Close(nullptr);
  // As a plug-in's Exit ends the disk library, and a later Init starts it again.
  AIOMgr_Exit();
  EXPECT_FALSE(AIOMgr_IsRegistered("SanMp"));
  ASSERT_TRUE(AIOMgr_Init());
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  std::vector<uint8_t> block(kBlock);
  ASSERT_EQ(Read(map, 0, block.data(), block.size()), BLOCKLIST_OK);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content_.begin()));
  Close(map);
}

TEST_F(SanDiskMapTest, ADiskPathWithoutABracketIsAnInvalidRequest) {
  PlaceDisk(MixedBlocks());
  claim_ = Claim();
  BlockListMap map = nullptr;
  EXPECT_EQ(gBlockListInterface.openMap(claim_, "snapshot-1 alpha.sprx", true, 0, &kCallbacks,
                                        &map),
            BLOCKLIST_INVALID_REQUEST);
  Close(nullptr);
}

TEST_F(SanDiskMapTest, ASeSparseDisksLazilyZeroedBlocksAreReadAndWrittenOnTheLun) {
  constexpr uint64_t kLazy = 4ull << 20;  // block 4 of the mixed disk
  alignas(4096) static uint8_t data[4096];
  std::memset(data, 0x6B, sizeof data);
  struct Case {
    const char *snapshot;
    const char *disk;
    bool seSparse;
  };
  // snapshot-901's disk has a space-efficient sparse top file; snapshot-1's does not.
  const Case kCases[] = {{"snapshot-1", kSanDisk, false},
                         {"snapshot-901", "[ds1] alpha/alpha-000001.sprx", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.disk);
    PlaceDisk(MixedBlocks(), kBlock, c.disk);
    BlockListMap map = nullptr;
    ASSERT_EQ(Open(false, &map, std::string(c.snapshot) + c.disk), BLOCKLIST_OK);
    ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
    std::vector<uint8_t> block(kBlock);
    ASSERT_EQ(Read(map, kLazy, block.data(), block.size()), BLOCKLIST_OK);
    uint8_t expected = c.seSparse ? Testbed::kSanLazyFiller : 0;
    EXPECT_EQ(std::count(block.begin(), block.end(), expected), kBlock);
    // Over the lazily zeroed block a synchronous write reaches the LUN only for seSparse.
    EXPECT_EQ(Transfer(map, kLazy, data, sizeof data, false),
              c.seSparse ? BLOCKLIST_OK : BLOCKLIST_IO_FAILED);
    std::string lun = ReadScratch("lun1");
    std::string stored = lun.substr(Testbed::kSanDataOffset + kBlock, sizeof data);
    EXPECT_EQ(stored, std::string(sizeof data, static_cast<char>(c.seSparse ? 0x6B : 0xA5)));
    Close(map);
  }
}

TEST_F(SanDiskMapTest, TheHostsNfcServiceAndTheMapShareOneCopyOfTheDisk) {
  constexpr char kSessionId[] = "store-4471";
  PlaceDisk(MixedBlocks());
  Testbed::HypervisorHost host(&server_, Scratch() + "/datastore");
  host.Start();
  // The descriptor gives the disk's open; its bytes are the LUNs' alone.
  host.CreateDisk(kSanDisk, content_.size(), 11);
  host.AttachLun(ByVolume(), lun1_);
  host.AttachLun(ByNaa(), lun2_);
  SSL_InitLibrary(nullptr, nullptr, false);
  const std::string nfcToken = std::string("ha-nfc://") + kSanDisk + "@127.0.0.1:" +
                               std::to_string(host.GetDaemonPort()) + "!" + kSessionId;
  const std::string rawToken = std::string(kSanDisk) + "@127.0.0.1:" +
                               std::to_string(host.GetNbdPort());
  auto nbdTransfer = [&](uint64_t offset, uint8_t *buffer, size_t length, bool read,
                         const std::string &token) {
    host.GetDaemon().AddSessionId(kSessionId);
    EXPECT_TRUE(PinLoopbackThumbprint(host.GetThumbprint()));
    NBD_Context *context = nullptr;
    NBD_DiskInfo info{};
    NbdErr done = NBD_ClientOpen(token.c_str(), 0, 0, &context, &info, nullptr);
    if (done == NBD_ERR_SUCCESS) {
      IOVecEntry entry = {buffer, length};
      done = read ? NBD_ClientReadv(context, offset / 512, 1, &entry, nullptr)
                  : NBD_ClientWritev(context, offset / 512, 1, &entry, nullptr);
      // A raw write's failure comes back with the close.
      NbdErr closed = NBD_ClientClose(context, nullptr);
      done = done == NBD_ERR_SUCCESS ? closed : done;
    }
    // Both hosts are 127.0.0.1: the client's registrations go, the server's comes back.
    for (SSLId *id; (id = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1));) {
      SSLId_Free(id);
      SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
    }
    PinServerThumbprint(server_.GetThumbprint());
    return done;
  };

  // A synchronous write through the map lands on the second LUN's block 3 (file block 1) ...
  alignas(4096) static uint8_t data[8192];
  std::memset(data, 0x3C, sizeof data);
  BlockListMap map = nullptr;
  ASSERT_EQ(Open(false, &map), BLOCKLIST_OK);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  ASSERT_EQ(Transfer(map, kBlock + 4096, data, sizeof data, false), BLOCKLIST_OK);
  Close(map);
  std::memcpy(content_.data() + kBlock + 4096, data, sizeof data);
  // ... and the host reads it back through NBD over NFC and raw, with zeros for the hole,
  // "<ZERO>" and lazy blocks.
  for (const std::string *token : {&nfcToken, &rawToken}) {
    std::vector<uint8_t> disk(content_.size(), 0xEE);
    ASSERT_EQ(nbdTransfer(0, disk.data(), disk.size(), true, *token), NBD_ERR_SUCCESS);
    EXPECT_TRUE(disk == content_) << *token;
  }

  // A write through NBD is what the map then reads; one over a hole is refused, not kept aside.
  std::vector<uint8_t> written(4096, 0x71);
  ASSERT_EQ(nbdTransfer((5 << 20) + 512, written.data(), written.size(), false, nfcToken),
            NBD_ERR_SUCCESS);
  EXPECT_NE(nbdTransfer(2 << 20, written.data(), written.size(), false, nfcToken),
            NBD_ERR_SUCCESS);
  EXPECT_NE(nbdTransfer(2 << 20, written.data(), written.size(), false, rawToken),
            NBD_ERR_SUCCESS);
  ASSERT_EQ(Open(true, &map), BLOCKLIST_OK);
  ASSERT_EQ(gBlockListInterface.startIO(map), BLOCKLIST_OK);
  std::vector<uint8_t> back(written.size());
  ASSERT_EQ(Read(map, (5 << 20) + 512, back.data(), back.size()), BLOCKLIST_OK);
  EXPECT_EQ(back, written);
  std::vector<uint8_t> hole(written.size(), 0xEE);
  ASSERT_EQ(Read(map, 2 << 20, hole.data(), hole.size()), BLOCKLIST_OK);
  EXPECT_EQ(std::count(hole.begin(), hole.end(), 0), 4096);
  Close(map);
  host.Stop();
}

}  // namespace
