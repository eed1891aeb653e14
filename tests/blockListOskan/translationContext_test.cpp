/* The block map, its translation of requests into LUN pieces, and the LUNs of a map. */
#include "blockListOskan/translationContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "blockListOskan/sanMp.h"
#include "heskSdkClient/heskSdkException.h"
#include "qiv/qiv.h"
#include "support/stateDir.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"

namespace {

// Checks how a TranslationContext turns requests on a virtual disk into transfers on LUNs, first
// with callbacks that merely record and then over LUN files served by the SanMp manager.
// AddMappings builds the block map and opens the LUNs it names; a request is then cut into pieces
// at extent, hole and block borders, and each mapped piece goes to the LUN callback with its own
// sector. Later parts cover the edits of the map when blocks are taken, cleared or allocated, and
// the opening and closing of LUNs. The recording callbacks reach their test through gLuns, so a
// context must be destroyed before the fixture resets that pointer.
constexpr uint64_t kKiB = 1024;
constexpr uint32_t kBlock = 64 * kKiB;
// Sixteen blocks of 64 KiB, so sizes and offsets in the cases can be read as block numbers: 192
// KiB is the start of block 3.
constexpr uint64_t kCapacity = 1024 * kKiB;

// One transfer as the callback received it. The sector counts 512-byte units on the LUN, not on
// the virtual disk.
struct LunCall {
  uint64_t handle;
  int64_t lunSector;
  uint64_t bytes;
  bool read;
};

/* What the LUN callbacks saw; one per test. */
struct Luns {
  std::vector<std::string> opens;
  std::vector<std::string> closes;
  std::vector<LunCall> transfers;
  std::string failOpen;  // the id whose open fails
  // The first LUN a test opens gets 100 and the next one 101; the expected bytes in the read tests
  // count on that.
  uint64_t nextHandle = 100;
};
// The callbacks are plain functions, so they find the running test's record here. It is null
// outside a TranslationContextTest.
Luns *gLuns = nullptr;

/* The byte a LUN holds at an offset. */
uint8_t LunByte(uint64_t handle, uint64_t offset) {
  // The value depends on the LUN and on the sector, and is the same throughout a sector. For
  // handle 100 at 1028 KiB, sector 2056, it is 100 + 6168 + 1 = 6269, which the cast cuts to 125.
  // A piece sent to the wrong LUN or to the next sector therefore gives another byte.
  return static_cast<uint8_t>(handle + offset / 512 * 3 + 1);
}

int32_t TestOpenLun(void *, uint32_t number, const char *id, bool, uint64_t *handle) {
  EXPECT_EQ(number, 1u);
  // Recorded before the failure check, so a refused open appears in `opens` too.
  // AFailedLunOpenUndoesThatStart uses this to see where the opening stopped.
  gLuns->opens.push_back(id);
  if (gLuns->failOpen == id) {
    // A result other than zero means failure, and the handle is left unset.
    return 5;
  }
  *handle = gLuns->nextHandle++;
  return 0;
}

int32_t TestCloseLun(void *, uint32_t, const char *id, uint64_t) {
  gLuns->closes.push_back(id);
  return 0;
}

int32_t TestLunIo(uint64_t handle, IOVec *vector, uint64_t word) {
  // Transfer passes 77 with each request; it has to arrive here unchanged, also when the request
  // was cut into pieces.
  EXPECT_EQ(word, 77u);
  gLuns->transfers.push_back({handle, vector->startSector, vector->numBytes, vector->read});
  // A read is filled from the LUN's byte formula, running on from one buffer entry to the next. A
  // write leaves only its record; its data is not kept.
  if (vector->read) {
    uint64_t offset = static_cast<uint64_t>(vector->startSector) * 512;
    for (uint32_t i = 0; i < vector->numEntries; i++) {
      auto *bytes = static_cast<uint8_t *>(vector->entries[i].base);
      for (uint64_t b = 0; b < vector->entries[i].len; b++, offset++) {
        bytes[b] = LunByte(handle, offset);
      }
    }
  }
  return 0;
}

// A context without a server: its lease is a switch that a test turns off to see requests refused.
// Capacity, sector and block size are set directly, where a real map would bring them along.
class TestContext : public TranslationContext {
 public:
  explicit TestContext(bool readOnly, bool withOpen = true)
      : TranslationContext("snapshot-1[ds1] vm/vm.sprx", readOnly,
                           {42, withOpen ? &TestOpenLun : nullptr, &TestCloseLun, &TestLunIo}) {
    capacity = kCapacity;
    sectorSize = 512;
    blockSize = kBlock;
  }
  bool EnsureLease() override { return leaseValid; }
  bool EnsureLeaseMapLocked() override { return leaseValid; }
  bool leaseValid = true;
};

/* The fault type a call throws, or "" when it throws none or another exception. */
std::string FaultOf(const std::function<void()> &call) {
  // An empty result means that the call returned normally. A fault from the server's vocabulary
  // gives its type name and an SDK exception its message behind a prefix; an exception of another
  // type passes through and fails the test.
  try {
    call();
  } catch (const Oskan::MethodFaultException &e) {
    return e.GetFault()->GetType().GetName();
  } catch (const HeskSdkClient::HeskSdkException &e) {
    return std::string("HeskSdkException: ") + e.what();
  }
  return "";
}

DiskBlockExtent Ext(uint64_t disk, uint64_t lun, uint64_t length, int8_t readOnly = 0,
                    int8_t lazy = -1) {
  // For the two flags, -1 means that the server gave none. A missing lazy flag counts as not lazy,
  // but a missing read-only flag counts as read-only, so the default here is an explicit 0, which
  // a writable map accepts.
  return DiskBlockExtent{disk, lun, length, readOnly, lazy};
}

class TranslationContextTest : public ::testing::Test {
 protected:
  void SetUp() override { gLuns = &luns_; }
  // Contexts are locals of the test body, so their destructors, which still close LUNs through
  // gLuns, have run by now.
  void TearDown() override { gLuns = nullptr; }

  /* One request over `buffer_` (filled with 0xEE before a read, 0x11 before a write); the
   * byte count the context reports. */
  uint64_t Transfer(TestContext &context, uint64_t offset, uint64_t length, bool read,
                    TranslationCompletion completion) {
    // The fill values make untouched memory visible: a hole has to overwrite 0xEE with zeros to
    // pass.
    buffer_.assign(length, read ? 0xEE : 0x11);
    IOVecEntry entry = {buffer_.data(), length};
    IOVec request = {static_cast<int64_t>(offset / 512), static_cast<int64_t>(length / 512),
                     length, 1, read, &entry, nullptr};
    // Starts at a value that no request here moves, so a count that was never set shows up. When
    // ReadWrite throws, nothing is returned at all.
    uint64_t bytes = 99;
    context.ReadWrite(77, &request, &bytes, completion, nullptr);
    return bytes;
  }
  uint64_t Read(TestContext &context, uint64_t offset, uint64_t length) {
    return Transfer(context, offset, length, true, nullptr);
  }
  uint64_t Write(TestContext &context, uint64_t offset, uint64_t length,
                 TranslationCompletion completion = nullptr) {
    return Transfer(context, offset, length, false, completion);
  }
  static std::vector<std::string> Extents(const TranslationContext &context) {
    std::vector<std::string> out;
    for (const BlockExtent &e : context.blockMap) {
      // Writes an extent as disk start, length and LUN offset in KiB: "192K+64K@1216K NAA:aa ro"
      // is 64 KiB at 192 KiB of the disk, stored at 1216 KiB of that LUN and read-only.
      out.push_back(std::to_string(e.start / kKiB) + "K+" + std::to_string(e.length / kKiB) +
                    "K@" + std::to_string(e.lunOffset / kKiB) + "K " +
                    (e.lun ? e.lun->lunId : "-") + (e.lazyZero ? " lazy" : "") +
                    (e.readOnly ? " ro" : ""));
    }
    return out;
  }

  Luns luns_;
  std::vector<uint8_t> buffer_;
};

// Handed to requests that must be refused before they start, so a call of it is itself the
// failure.
void Complete(void *, uint32_t) {
  ADD_FAILURE() << "a completion was called";
}

/* The server's map is taken only in whole sectors, which is how requests and LUN transfers go. */
TEST(DiskBlockInfoFromWireTest, AMapNotInWholeSectorsIsRefused) {
  struct Case {
    const char *name;
    int64_t diskOffset, lunOffset, length, blockSize;
    bool taken;
  };
  // Each refused row changes one value of the good one; 65536 + 256, for example, is 128.5
  // sectors. The good row begins at sector 2, inside a block, which shows that extents need whole
  // sectors but not block borders.
  const Case kCases[] = {
      {"whole sectors", 1024, 4096, 65536, 65536, true},
      {"disk offset", 1024 + 100, 4096, 65536, 65536, false},
      {"LUN offset", 1024, 4096 + 100, 65536, 65536, false},
      {"length", 1024, 4096, 65536 + 1, 65536, false},
      {"block size", 1024, 4096, 65536, 65536 + 256, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Qiv::Host::DiskBlockInfo wire;
    wire.size = 1 << 20;
    wire.sectorSize = 512;
    wire.blockSize = c.blockSize;
    wire.map.push_back({"ZRFS:5e0f1ab2-01020304-bbaa-102030405060",
                        {{c.diskOffset, c.lunOffset, c.length, 0, 0}}});
    bool taken = true;
    try {
      DiskBlockInfoFromWire(wire);
    } catch (const Tandrel::Exception &e) {
      taken = false;
      EXPECT_STREQ(e.what(), "The server's block map is invalid.");
    }
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(TranslationContextTest, MappingNamesGiveLunIds) {
  struct Case {
    const char *name;
    const char *id;
  } const kCases[] = {
      {"NAA:600a0b80/lun1", "NAA:600a0b80"}, {"NAA:600a0b80/lun2", "NAA:600a0b80"},
      {"NAA:600a0b80", "NAA:600a0b80"},      {"EUI:0011", "EUI:0011"},
      {"XNAA:12/3", "XNAA:12/3"},            {"ZRFS:1-2-3-4/5", "ZRFS:1-2-3-4/5"},
  };
  // An NAA name loses what follows the slash, so several names can lead to one LUN. The prefix
  // must stand at the very start, as the XNAA row shows, and names of other kinds stay whole.
  for (const Case &c : kCases) {
    EXPECT_EQ(LunIdOf(c.name), c.id) << c.name;
  }
}

TEST_F(TranslationContextTest, MappingsMergeContinuingExtentsAndOpenEachLunOnce) {
  // Read-only, because a writable map would refuse the extents flagged read-only below.
  TestContext context(true);
  context.AddMappings({
      {"NAA:aa/lun1", {Ext(0, 1024 * kKiB, 128 * kKiB)}},
      {"NAA:aa/lun2", {Ext(128 * kKiB, 1152 * kKiB, 64 * kKiB)}},         // continues: merged
      {"NAA:aa/lun1", {Ext(192 * kKiB, 1216 * kKiB, 64 * kKiB, 1)}},      // other flags
      {"NAA:aa", {Ext(256 * kKiB, 1344 * kKiB, 64 * kKiB, 1)}},           // gap on the LUN
      {"EUI:0011", {Ext(320 * kKiB, 1408 * kKiB, 64 * kKiB, 1)}},         // another LUN
      {"<ZERO>", {Ext(384 * kKiB, 0, 64 * kKiB)}},                        // no storage
      {"EUI:0011", {Ext(100 * kKiB, 0, 64 * kKiB), Ext(448 * kKiB, 0, 0)}},  // overlap, empty
  });
  // Seven mappings lead to two opens: the names with /lun1 and /lun2 share an id, and <ZERO> has
  // no LUN to open.
  EXPECT_EQ(luns_.opens, (std::vector<std::string>{"NAA:aa", "EUI:0011"}));
  // Extents merge when disk offset, LUN offset, LUN and flags all carry on. The first two do: 0 +
  // 128 = 128 KiB on the disk and 1024 + 128 = 1152 KiB on the LUN. The fourth misses on the LUN,
  // where 1216 + 64 = 1280 KiB and not 1344. The extent at 100 KiB overlaps mapped space and is
  // dropped, as is the empty one.
  EXPECT_EQ(Extents(context), (std::vector<std::string>{
                                  "0K+192K@1024K NAA:aa",
                                  "192K+64K@1216K NAA:aa ro",
                                  "256K+64K@1344K NAA:aa ro",
                                  "320K+64K@1408K EUI:0011 ro",
                              }));
  EXPECT_EQ(context.luns.size(), 2u);
}

TEST_F(TranslationContextTest, PiecesNeverCrossExtentHoleOrBlockBorders) {
  TestContext context(true);
  // The map has a hole from 192 to 256 KiB between the two extents, and another from 320 KiB to
  // the capacity.
  context.AddMappings({{"NAA:aa", {Ext(0, 1024 * kKiB, 192 * kKiB)}},
                       {"NAA:bb", {Ext(256 * kKiB, 2048 * kKiB, 64 * kKiB, 0, 1)}}});
  struct Case {
    const char *name;
    uint64_t offset, bytes;
    uint64_t lunOffset, length;
    const char *lun;
    // An empty name stands for a piece in a hole, which has no LUN and a LUN offset of 0.
    bool lazy;
  } const kCases[] = {
      {"inside one extent and block", 1 * kKiB, 4 * kKiB, 1025 * kKiB, 4 * kKiB, "NAA:aa", false},
      {"up to a block border inside an extent", 60 * kKiB, 8 * kKiB, 1084 * kKiB, 4 * kKiB,
       "NAA:aa", false},
      {"from an extent to a hole", 188 * kKiB, 8 * kKiB, 1212 * kKiB, 4 * kKiB, "NAA:aa", false},
      {"a hole up to the next extent", 192 * kKiB, 128 * kKiB, 0, 64 * kKiB, "", false},
      {"a lazily zeroed extent", 256 * kKiB, 4 * kKiB, 2048 * kKiB, 4 * kKiB, "NAA:bb", true},
      {"beyond the last extent, to a block border", 328 * kKiB, 128 * kKiB, 0, 56 * kKiB, "",
       false},
      {"the last sector", kCapacity - 512, 512, 0, 512, "", false},
  };
  // Translate gives the first piece of a request, and the length says where it was cut. At 60 KiB
  // the block border at 64 KiB leaves 4 of the 8 KiB, and the LUN offset is 1024 + 60 = 1084 KiB.
  // At 328 KiB, with no extent left, the next block border at 384 KiB leaves 56 KiB.
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The request carries no buffers: translation has to manage with the position and the byte
    // count.
    IOVec request = {static_cast<int64_t>(c.offset / 512), static_cast<int64_t>(c.bytes / 512),
                     c.bytes, 0, true, nullptr, nullptr};
    BlockExtent piece = context.Translate(request);
    EXPECT_EQ(piece.start, c.offset);
    EXPECT_EQ(piece.lunOffset, c.lunOffset);
    EXPECT_EQ(piece.length, c.length);
    EXPECT_EQ(piece.lun ? piece.lun->lunId : "", c.lun);
    EXPECT_EQ(piece.lazyZero, c.lazy);
  }
}

TEST_F(TranslationContextTest, ReadsGoToTheLunOncePerPieceAndHolesReadAsZeros) {
  TestContext context(true);
  context.AddMappings({{"NAA:aa", {Ext(0, 1024 * kKiB, 192 * kKiB)}},
                       {"NAA:bb", {Ext(256 * kKiB, 2048 * kKiB, 64 * kKiB, 0, 1)}}});
  // One piece: the caller's request goes down unchanged but for its LUN sector.
  EXPECT_EQ(Read(context, 4 * kKiB, 8 * kKiB), 8 * kKiB);
  ASSERT_EQ(luns_.transfers.size(), 1u);
  // Disk offset 4 KiB plus the extent's LUN start of 1024 KiB gives 1028 KiB, passed down as a
  // sector number.
  EXPECT_EQ(luns_.transfers[0].lunSector, static_cast<int64_t>(1028 * kKiB / 512));
  EXPECT_EQ(buffer_[0], LunByte(100, 1028 * kKiB));

  // Extent, block border, hole: three pieces, two on the LUN.
  luns_.transfers.clear();
  EXPECT_EQ(Read(context, 120 * kKiB, 80 * kKiB), 80 * kKiB);
  // The request runs from 120 to 200 KiB. It is cut at the block border at 128 KiB and at the
  // extent's end at 192 KiB, giving 8 and 64 KiB on the LUN and a last 8 KiB of hole that is
  // filled without a transfer.
  ASSERT_EQ(luns_.transfers.size(), 2u);
  EXPECT_EQ(luns_.transfers[0].bytes, 8 * kKiB);
  EXPECT_EQ(luns_.transfers[1].bytes, 64 * kKiB);
  // The second piece must land behind the first in the caller's buffer: byte 8 KiB of the buffer
  // is disk offset 128 KiB, which is 1152 KiB on the LUN.
  EXPECT_EQ(buffer_[8 * kKiB], LunByte(100, 1152 * kKiB));
  EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 72 * kKiB, buffer_.end()),
            std::vector<uint8_t>(8 * kKiB, 0));

  // A lazily zeroed block reads as zeros, unless the disk is space-efficient sparse.
  luns_.transfers.clear();
  EXPECT_EQ(Read(context, 256 * kKiB, 4 * kKiB), 4 * kKiB);
  EXPECT_TRUE(luns_.transfers.empty());
  EXPECT_EQ(buffer_, std::vector<uint8_t>(4 * kKiB, 0));
  // For such a disk the lazy flag no longer answers the read by itself, and the same request now
  // reaches the LUN.
  context.seSparse = true;
  EXPECT_EQ(Read(context, 256 * kKiB, 4 * kKiB), 4 * kKiB);
  EXPECT_EQ(luns_.transfers.size(), 1u);

  // Up to the capacity, and not one byte beyond.
  EXPECT_EQ(Read(context, kCapacity - 4 * kKiB, 4 * kKiB), 4 * kKiB);
  EXPECT_EQ(buffer_, std::vector<uint8_t>(4 * kKiB, 0));
  // One sector too many refuses the whole request; it is not shortened to the part that fits.
  EXPECT_EQ(FaultOf([&] { Read(context, kCapacity - 4 * kKiB, 4 * kKiB + 512); }),
            "OutOfBounds");
}

TEST_F(TranslationContextTest, WritesReachOnlyMappedStorageOfAWritableMap) {
  TestContext context(false);
  context.AddMappings({{"NAA:aa", {Ext(0, 1024 * kKiB, 128 * kKiB)}},
                       {"NAA:bb", {Ext(256 * kKiB, 2048 * kKiB, 64 * kKiB, 0, 1)}}});
  EXPECT_EQ(Write(context, 64 * kKiB, 8 * kKiB), 8 * kKiB);
  ASSERT_EQ(luns_.transfers.size(), 1u);
  EXPECT_FALSE(luns_.transfers[0].read);
  // The same sum as for reads: 1024 + 64 = 1088 KiB.
  EXPECT_EQ(luns_.transfers[0].lunSector, static_cast<int64_t>(1088 * kKiB / 512));
  struct Case {
    const char *name;
    uint64_t offset, bytes;
  } const kCases[] = {
      {"a hole", 192 * kKiB, 4 * kKiB},
      {"a lazily zeroed block", 256 * kKiB, 4 * kKiB},
      {"an extent running into a hole", 124 * kKiB, 8 * kKiB},
  };
  // A read of a hole or a lazy block can be answered with zeros, but a write there needs storage
  // that the map does not have yet. The last case starts on 4 KiB of good storage and is refused
  // all the same.
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    uint64_t bytes = 0;
    EXPECT_EQ(FaultOf([&] { bytes = Write(context, c.offset, c.bytes); }), "FileNotWritable");
    EXPECT_EQ(bytes, 0u);
  }
  // A writable map refuses a completion outright, even for mapped storage where the synchronous
  // write above worked.
  EXPECT_EQ(FaultOf([&] { Write(context, 0, 4 * kKiB, &Complete); }),
            "HeskSdkException: Asynchronous SAN writes are not available yet.");
  // The same mapped range now fails for want of a lease, and a read gets the same fault as a
  // write.
  context.leaseValid = false;
  EXPECT_EQ(FaultOf([&] { Write(context, 0, 4 * kKiB); }), "FileNotWritable");
  EXPECT_EQ(FaultOf([&] { Read(context, 0, 4 * kKiB); }), "FileNotWritable");
  // A writable map takes no read-only extent.
  EXPECT_EQ(FaultOf([&] { context.AddMappings({{"NAA:aa", {Ext(512 * kKiB, 0, 4 * kKiB, -1)}}}); }),
            "FileNotWritable");
}

TEST_F(TranslationContextTest, AReadOnlyMapRefusesWritesOfBothKinds) {
  TestContext context(true);
  context.AddMappings({{"NAA:aa", {Ext(0, 0, 128 * kKiB)}}});
  EXPECT_EQ(FaultOf([&] { Write(context, 0, 4 * kKiB); }), "FileNotWritable");
  // With a completion the mode is checked before the map's read-only state, so the message differs
  // from the fault of the synchronous write.
  EXPECT_EQ(FaultOf([&] { Write(context, 0, 4 * kKiB, &Complete); }),
            "HeskSdkException: Async and sync modes cannot be mixed on the same file handle");
  // Both refusals have to come before anything reaches the LUN.
  EXPECT_TRUE(luns_.transfers.empty());
}

TEST_F(TranslationContextTest, WithoutABlockSizePiecesFollowExtentsAndWritesAreRefused) {
  TestContext reader(true);
  reader.blockSize = 0;
  reader.AddMappings({{"NAA:aa", {Ext(0, 0, 512 * kKiB)}}});
  EXPECT_EQ(Read(reader, 4 * kKiB, 256 * kKiB), 256 * kKiB);
  // With 64 KiB blocks this range, 4 to 260 KiB, would be cut at four borders into five pieces;
  // without a block size the extent alone limits it.
  EXPECT_EQ(luns_.transfers.size(), 1u);
  TestContext writer(false);
  writer.blockSize = 0;
  writer.AddMappings({{"NAA:aa", {Ext(0, 0, 512 * kKiB)}}});
  // The storage is mapped and writable, so the missing block size alone refuses this write.
  EXPECT_EQ(FaultOf([&] { Write(writer, 0, 4 * kKiB); }), "FileNotWritable");
  // A block number cannot be turned into an offset without a block size, so taking a block throws.
  EXPECT_THROW(writer.TakeBlock(0), Tandrel::Exception);
}

TEST_F(TranslationContextTest, TakeBlockAndClearLazyZeroCutAndMergeTheMap) {
  TestContext context(false);
  // Both extents carry on from each other on the disk and on the LUN; the lazy flag alone keeps
  // them apart, so clearing it lets them merge.
  context.AddMappings({{"NAA:aa", {Ext(0, 1024 * kKiB, 64 * kKiB)}},
                       {"NAA:aa", {Ext(64 * kKiB, 1088 * kKiB, 192 * kKiB, 0, 1)}}});
  ASSERT_EQ(Extents(context), (std::vector<std::string>{"0K+64K@1024K NAA:aa",
                                                        "64K+192K@1088K NAA:aa lazy"}));
  // The first lazy block merges with the cleared extent before it; the rest stays lazy.
  context.ClearLazyZero(1, 1);
  EXPECT_EQ(Extents(context), (std::vector<std::string>{"0K+128K@1024K NAA:aa",
                                                        "128K+128K@1152K NAA:aa lazy"}));
  // A block in the middle leaves a head and a tail; a hole gives a piece without a LUN.
  BlockExtent middle = context.TakeBlock(2);
  // Block 2 starts at 128 KiB of the disk, the very start of the lazy extent and so 1152 KiB on
  // the LUN. The piece keeps its LUN and flag and leaves the map, in which just the tail from 192
  // KiB remains.
  EXPECT_EQ(middle.lunOffset, 1152 * kKiB);
  EXPECT_TRUE(middle.lazyZero);
  EXPECT_EQ(Extents(context), (std::vector<std::string>{"0K+128K@1024K NAA:aa",
                                                        "192K+64K@1216K NAA:aa lazy"}));
  // The same block again: the first call removed it, so the map now has a hole there. The piece
  // still covers the full block, so the caller learns which range lacks storage.
  BlockExtent hole = context.TakeBlock(2);
  EXPECT_FALSE(hole.lun);
  EXPECT_EQ(hole.start, 128 * kKiB);
  EXPECT_EQ(hole.length, kBlock);
  context.TakeBlock(0);  // at an extent's start: only the tail stays
  EXPECT_EQ(Extents(context), (std::vector<std::string>{"64K+64K@1088K NAA:aa",
                                                        "192K+64K@1216K NAA:aa lazy"}));
  // Clearing a hole leaves it a hole.
  context.ClearLazyZero(2, 1);
  // Clearing works on what the map holds; it must not bring in an extent for a block without
  // storage.
  EXPECT_EQ(context.blockMap.size(), 2u);
  // Allocated blocks replace what the map had for them.
  DiskBlockInfo allocated;
  // The new extent covers blocks 2 and 3. Block 2 was a hole and block 3 was mapped at 1216 KiB,
  // so applying it has to fill the one and replace the other: afterwards block 3 lies at 4096 + 64
  // = 4160 KiB.
  allocated.mappings = {{"NAA:aa", {Ext(128 * kKiB, 4096 * kKiB, 128 * kKiB, 0, 1)}}};
  context.ApplyBlockInfo(allocated);
  EXPECT_EQ(Extents(context), (std::vector<std::string>{"64K+64K@1088K NAA:aa",
                                                        "128K+128K@4096K NAA:aa lazy"}));
}

TEST_F(TranslationContextTest, EachLunIsOpenedOnceAndClosedOnce) {
  {
    // The inner scope ends the context before the lists are compared, so the closes made by its
    // destructor are counted too.
    TestContext context(true);
    context.AddMappings({{"NAA:aa", {Ext(0, 0, 64 * kKiB)}}, {"NAA:bb", {Ext(64 * kKiB, 0, 64 * kKiB)}}});
    // AddMappings opened both LUNs already, so this call changes the state but opens nothing.
    context.OpenLuns();  // both are open already
    EXPECT_EQ(context.state, static_cast<uint32_t>(TRANSLATION_IO_STARTED));
    context.CloseLuns();
    EXPECT_EQ(context.state, static_cast<uint32_t>(TRANSLATION_IO_ENDED));
    context.OpenLuns();  // a new start opens them again
  }
  EXPECT_EQ(luns_.opens, (std::vector<std::string>{"NAA:aa", "NAA:bb", "NAA:aa", "NAA:bb"}));
  // The end closed each once; the destruction closed what the second start opened.
  EXPECT_EQ(luns_.closes, (std::vector<std::string>{"NAA:aa", "NAA:bb", "NAA:aa", "NAA:bb"}));
}

TEST_F(TranslationContextTest, AFailedLunOpenUndoesThatStart) {
  TestContext context(true);
  // The LUNs go into the set directly, because AddMappings would open them at once and leave
  // nothing for OpenLuns to do.
  for (const char *id : {"NAA:01", "NAA:02", "NAA:03"}) {
    auto lun = Tandrel::MakeRef<LunInfo>(id);
    context.luns.emplace(lun->lunId, lun);
  }
  luns_.failOpen = "NAA:02";
  EXPECT_EQ(FaultOf([&] { context.OpenLuns(); }), "CannotAccessFile");
  EXPECT_EQ(context.state, static_cast<uint32_t>(TRANSLATION_LUN_FAILED));
  // The LUNs are tried in the order of their ids and the first failure ends the attempt: the third
  // is never asked for, and the first, opened by this same call, is closed again.
  EXPECT_EQ(luns_.opens, (std::vector<std::string>{"NAA:01", "NAA:02"}));
  EXPECT_EQ(luns_.closes, std::vector<std::string>{"NAA:01"});
  // The name is cut to NAA:02, whose open fails again; AddMappings reports it with the same fault
  // as OpenLuns.
  EXPECT_EQ(FaultOf([&] { context.AddMappings({{"NAA:02/x", {Ext(0, 0, 4096)}}}); }),
            "CannotAccessFile");

  // With neither an open callback nor LUNs there is nothing to open, and the start still succeeds.
  TestContext noOpen(true, false);
  noOpen.OpenLuns();
  EXPECT_EQ(noOpen.state, static_cast<uint32_t>(TRANSLATION_IO_STARTED));
}

/* LUN callbacks as the plug-in's: each LUN opened by id through "SanMp". */
int32_t SanOpenLun(void *map, uint32_t, const char *id, bool readOnly, uint64_t *handle) {
  AIOHandle *lun = nullptr;
  // Write access is left out for a read-only map, so the LUN handle itself cannot be used to
  // change the disk.
  uint32_t access = AIOMGR_OPEN_READ | (readOnly ? 0 : AIOMGR_OPEN_WRITE);
  if (!AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Open(&lun, id, access, 0, "SanMp"))) {
    return 1;
  }
  // The first argument is the context that owns the map; 42 is the client data SanContext handed
  // to its base.
  EXPECT_EQ(static_cast<TranslationContext *>(map)->clientData, 42u);
  *handle = reinterpret_cast<uintptr_t>(lun);
  return 0;
}

int32_t SanCloseLun(void *, uint32_t, const char *, uint64_t handle) {
  // Turns the number back into the pointer that SanOpenLun stored, and the manager's result into
  // the callback's zero for success.
  return AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Close(reinterpret_cast<AIOHandle *>(handle))) ? 0 : 1;
}

int32_t SanLunIo(uint64_t handle, IOVec *vector, uint64_t) {
  // The map counts in 512-byte sectors and marks reads, while the queue call takes a byte offset
  // and marks writes, hence the multiplication and the negation. Without a callback the transfer
  // is finished on return, as the synchronous path of the context needs.
  return AIOMGR_ERROR_IS_SUCCESS(AIOMgr_Queue(
             reinterpret_cast<AIOHandle *>(handle), vector->entries, vector->numEntries,
             !vector->read, static_cast<uint64_t>(vector->startSector) * 512, vector->numBytes, 0,
             nullptr, nullptr))
             ? 0
             : 1;
}

// A context whose map comes from a disk placed on the testbed's LUNs. The lease counts as held
// throughout, so results depend on the map and the LUNs alone.
class SanContext : public TranslationContext {
 public:
  SanContext(bool readOnly, const Testbed::SanDiskPlacement &placement)
      : TranslationContext("snapshot-1" + placement.datastorePath, readOnly,
                           {42, &SanOpenLun, &SanCloseLun, &SanLunIo}) {
    capacity = placement.capacity;
    sectorSize = 512;
    blockSize = placement.blockSize;
    std::vector<DiskBlockMapping> mappings;
    for (const Testbed::SanExtent &e : placement.extents) {
      /* As the server answers: flags only when the record has any. */
      int8_t readOnly = e.flags == 0 ? -1 : (e.flags & Testbed::kSanExtentWritable) == 0;
      // A record flagged just writable gives readOnly 0 and lazyZero 0, while one without flags
      // gives -1 for both. The local readOnly belongs to the extent and hides the constructor's
      // parameter of that name.
      int8_t lazyZero = e.flags == 0 ? -1 : (e.flags & Testbed::kSanExtentLazyZero) != 0;
      mappings.push_back({e.lunId,
                          {{static_cast<uint64_t>(e.fileOffset), static_cast<uint64_t>(e.lunOffset),
                            static_cast<uint64_t>(e.length), readOnly, lazyZero}}});
    }
    // Opens the LUNs through the callbacks right here in the constructor, so the manager must be
    // running and the device table written before a SanContext is made.
    AddMappings(mappings);
  }
  bool EnsureLease() override { return true; }
  bool EnsureLeaseMapLocked() override { return true; }
};

// Places one 8 MiB file over two LUNs with all the block kinds mixed, and starts the SanMp manager
// on them. Tests build a SanContext from placement_ and compare what comes through it with
// content_ or with the LUN files.
class SanLunMapTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(Testbed::SanLun_Write(Scratch() + "/lun1", zrfs_));
    // The second LUN has neither a partition table nor a volume, so it can be named by its NAA id
    // but not by a volume.
    Testbed::SanLunImage plain;
    plain.bytes = zrfs_.bytes;
    plain.table = Testbed::SanLunImage::Table::kNone;
    plain.volume = Testbed::SanLunImage::Volume::kNone;
    ASSERT_TRUE(Testbed::SanLun_Write(Scratch() + "/lun2", plain));
    // The table has to stand before the manager starts, since the disk list is built from it. The
    // second LUN is listed on drives 2 and 3, which gives it two paths.
    ASSERT_TRUE(StandIn_WriteState(
        "devices",
        Testbed::SanLun_DeviceLine({2, "FC", 1, 0, 0, 0, ""}, Scratch() + "/lun1", kZrfsNaa,
                                   "VIRTUAL DISK") + "\n" +
            Testbed::SanLun_DeviceLine({2, "FC", 2, 0, 1, 0, ""}, Scratch() + "/lun2", kNaaLun,
                                       "VIRTUAL DISK") + "\n" +
            Testbed::SanLun_DeviceLine({3, "FC", 3, 0, 1, 0, ""}, Scratch() + "/lun2", kNaaLun,
                                       "VIRTUAL DISK") + "\n"));
    SanMp_SetSleepFunction(&NoSleep);
    ASSERT_TRUE(AIOMgr_Init());
    ASSERT_TRUE(AIOMgr_AddMgr(&SanMpManager));
    content_.resize(8 << 20);
    for (size_t i = 0; i < content_.size(); i++) {
      // The index alone repeats every 256 bytes and would look the same in each sector. The added
      // term grows by 13 per sector, so byte 0 is 0 and byte 512 is 13, and a sector read from the
      // wrong place shows.
      content_[i] = static_cast<uint8_t>(i * 13 / 512 + i);
    }
    using Kind = Testbed::SanBlock::Kind;
    // The two LUNs are named in the two ways a map can use: by the volume on it, and by NAA id
    // with a suffix that is cut off again when the LUN is opened.
    std::string byVolume = Testbed::SanLun_ZrfsId(zrfs_);
    std::string byNaa = Testbed::SanLun_NaaId(kNaaLun, "VIRTUAL DISK") + "/lun0";
    std::string lun1 = Scratch() + "/lun1", lun2 = Scratch() + "/lun2";
    // The position in the list is the file's block and the number in an entry is the block on the
    // LUN: entry 6 puts file block 6 on block 4 of the second LUN. Neighbours change LUN or kind
    // nearly everywhere, so reads have to cross many borders.
    blocks_ = {
        {Kind::kData, lun1, byVolume, 0, true},     {Kind::kData, lun2, byNaa, 3, true},
        {Kind::kHole, "", "", 0, false},            {Kind::kZero, "", "", 0, false},
        {Kind::kLazyZero, lun1, byVolume, 1, true}, {Kind::kData, lun1, byVolume, 2, true},
        {Kind::kData, lun2, byNaa, 4, true},        {Kind::kData, lun1, byVolume, 3, true},
    };
    // Holes, zero blocks and lazily zeroed blocks must read as zeros, so the expected content is
    // cleared there before the file is placed.
    for (size_t b = 0; b < blocks_.size(); b++) {
      if (blocks_[b].kind != Kind::kData) {
        std::fill(content_.begin() + static_cast<int64_t>(b << 20),
                  content_.begin() + static_cast<int64_t>((b + 1) << 20), 0);
      }
    }
    placement_ = Testbed::SanLun_PlaceFile("[ds1] vm-101/vm-101.sprx", content_, 1 << 20, blocks_);
  }
  void TearDown() override {
    AIOMgr_Exit();
    SanMp_SetSleepFunction(nullptr);
    StateDirTest::TearDown();
  }
  static void NoSleep(uint32_t) {}
  uint64_t Transfer(TranslationContext &context, uint64_t offset, uint8_t *buffer, uint64_t length,
                    bool read) {
    IOVecEntry entry = {buffer, length};
    IOVec request = {static_cast<int64_t>(offset / 512), static_cast<int64_t>(length / 512),
                     length, 1, read, &entry, nullptr};
    uint64_t bytes = 0;
    // No completion is involved: the buffer and the count are final when this returns, and the
    // request may live on the stack.
    context.ReadWriteSync(0, &request, &bytes);
    return bytes;
  }

  static constexpr Testbed::SanUuid kZrfsNaa = {0x60, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  static constexpr Testbed::SanUuid kNaaLun = {0x60, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  Testbed::SanLunImage zrfs_ = [] {
    Testbed::SanLunImage image;
    image.bytes = 16 << 20;
    image.fsUuid = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    image.label = "ds1";
    return image;
  }();
  std::vector<uint8_t> content_;
  std::vector<Testbed::SanBlock> blocks_;
  Testbed::SanDiskPlacement placement_;
};

TEST_F(SanLunMapTest, TheDiskReadsBackThroughItsMapOverTheTestbedsLuns) {
  SanContext context(true, placement_);
  // Six of the eight blocks have storage, but they name just two LUNs between them.
  EXPECT_EQ(context.luns.size(), 2u);
  // Filled with 0xEE so that zeros from holes have to be written, not merely left over.
  std::vector<uint8_t> disk(content_.size(), 0xEE);
  // Pieces of 1.5 MiB cross block, extent, hole and LUN borders.
  constexpr uint64_t kPiece = 3 << 19;
  for (uint64_t at = 0; at < disk.size(); at += kPiece) {
    // Five full pieces end at 7.5 MiB; the sixth is cut to the remaining 512 KiB so as not to pass
    // the capacity.
    uint64_t length = std::min<uint64_t>(kPiece, disk.size() - at);
    ASSERT_EQ(Transfer(context, at, disk.data() + at, length, true), length) << at;
  }
  EXPECT_TRUE(disk == content_);
}

TEST_F(SanLunMapTest, SynchronousWritesLandAtTheMappedLunOffsets) {
  SanContext context(false, placement_);
  // Unbuffered writes take sector-aligned buffers.
  alignas(4096) static uint8_t data[8192];
  memset(data, 0x3C, sizeof data);
  // File block 6 lies on the second LUN's block 4.
  ASSERT_EQ(Transfer(context, (6 << 20) + 4096, data, sizeof data, false), sizeof data);
  std::string lun = ReadScratch("lun2");
  // The place in the LUN file is worked out without the context: the start of the data area, four
  // blocks of 1 MiB, and the 4096 bytes into the block.
  uint64_t at = Testbed::kSanDataOffset + (4 << 20) + 4096;
  EXPECT_EQ(lun.substr(at, sizeof data), std::string(sizeof data, '\x3C'));
  // The byte just before the write still has the file's old content, so the write did not begin
  // too early.
  EXPECT_EQ(static_cast<uint8_t>(lun[at - 1]), content_[(6 << 20) + 4095]);
  std::vector<uint8_t> back(sizeof data);
  ASSERT_EQ(Transfer(context, (6 << 20) + 4096, back.data(), back.size(), true), back.size());
  EXPECT_EQ(back, std::vector<uint8_t>(data, data + sizeof data));
}

TEST(LegacyHostTest, OnlyVersions300And301OfTheOneProductAreLegacy) {
  struct Case {
    const char *product, *version;
    bool legacy;
  } const kCases[] = {
      {"Orbalt Quarl", "3.0.0", true},      {"Orbalt Quarl", "3.0.1", true},
      {"Orbalt Quarl", "3.0.1 build-5", true}, {"Orbalt Quarl", "3.0.1a", true},
      {"Orbalt Quarl", "3.0.", false},      {"Orbalt Quarl", "3.0.2", false},
      {"Orbalt Quarl", "3.0.10", false},    {"Orbalt Quarl", "3.1.0", false},
      {"Other Host", "3.0.1", false},
  };
  // The version must begin with 3.0.0 or 3.0.1 and the number must end there: "3.0.1a" and "3.0.1
  // build-5" match, "3.0.10" does not because a digit follows, and "3.0." lacks the last number.
  for (const Case &c : kCases) {
    EXPECT_EQ(IsLegacyHostVersion(c.product, c.version), c.legacy) << c.product << " " << c.version;
  }
}

TEST(SnapshotTreeTest, ASnapshotTwoLevelsDownIsFound) {
  static const Oskan::Type kTree("VirtualMachineSnapshotTree", nullptr);
  auto node = [](const char *id, std::vector<Oskan::Value> children) {
    auto tree = Tandrel::MakeRef<Oskan::DataObject>(kTree);
    tree->Set("snapshot", Oskan::Value(Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, id, "s")));
    // A leaf gets no child list at all instead of an empty one, so the search has to cope with the
    // missing property.
    if (!children.empty()) {
      tree->Set("childSnapshotList", Oskan::Value(std::move(children)));
    }
    return Oskan::Value(tree);
  };
  // Two roots, the first a chain of three: snapshot-3 is found by going down two levels,
  // snapshot-4 by moving on to the next root.
  Oskan::Value roots(std::vector<Oskan::Value>{
      node("snapshot-1", {node("snapshot-2", {node("snapshot-3", {})})}), node("snapshot-4", {})});
  EXPECT_TRUE(SnapshotTreeContains(roots, *Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-3", "s")));
  EXPECT_TRUE(SnapshotTreeContains(roots, *Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-4", "s")));
  EXPECT_FALSE(SnapshotTreeContains(roots, *Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-5", "s")));
  // A machine without snapshots has an unset value in place of a list, which must give false and
  // not an error.
  EXPECT_FALSE(SnapshotTreeContains(Oskan::Value(), *Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-3", "s")));
}

}  // namespace
