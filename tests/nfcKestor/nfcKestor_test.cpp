/* The NFC binding to the disk library: the readings of disk-library results, the create-type
 * and error mappings, the records of create, child and clone requests, the operations over flat
 * disks, creates and clones through the binding (with the object parameters and policy of
 * cluster clones), the post-clone steps over disks of a mapped drive, the extra open flags and
 * stream buffers. */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../kestor/diskSupport.h"
#include "driveSupport.h"
#include "kestor/createType.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/bitVector.h"
#include "nfcKestor/nfcKestor.h"
#include "nfcKestor/nfcKestorInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcSession.h"

namespace {

// The mapping is many to one, so the disk library's code cannot be recovered from the NFC result:
// both space errors give NFC_NO_DISKSPACE, for instance. The bare 200 checks a number given
// without a name, which gets the same general NFC_KESTOR_ERROR as KESTOR_INVAL and KESTOR_FILEIO.
TEST(NfcKestorMapping, DiskLibraryCodesBecomeNfcResults) {
  struct Case {
    uint32_t code;
    NfcErr nfc;
  };
  const Case kCases[] = {
      {KESTOR_SUCCESS, NFC_SUCCESS},
      {KESTOR_TOOBIGFORFS, NFC_NO_DISKSPACE},
      {KESTOR_NOSPACE, NFC_NO_DISKSPACE},
      {KESTOR_INVALIDDISK, NFC_NOT_VDISK},
      {KESTOR_NOTZRFS, NFC_NOT_VDISK},
      {KESTOR_PERMISSIONS, NFC_NO_PERMISSION},
      {KESTOR_FILENOPERMISSION, NFC_NO_PERMISSION},
      {KESTOR_OPENPARENT, NFC_FILE_LOCKED},
      {KESTOR_FILENOTFOUND, NFC_FILE_MISSING},
      {KESTOR_FILEEXISTS, NFC_WOULD_OVERWRITE},
      {KESTOR_INVAL, NFC_KESTOR_ERROR},
      {KESTOR_NOTSUPPORTED, NFC_KESTOR_ERROR},
      {KESTOR_FILEIO, NFC_KESTOR_ERROR},
      {200, NFC_KESTOR_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Nfc_Kestor_ToNfcError(c.code), c.nfc);
  }
}

// The two numberings differ, so a type must pass through the mapping before it is compared with an
// NFC type. They agree from 0 to 6, then the NFC value runs one ahead (7 gives 8, 17 gives 18),
// and they agree again at 21, 22, 23 and 27. Types 12 and 28 both give 13, so the mapping has no
// inverse.
TEST(NfcKestorMapping, CreateTypesBecomeNfcDiskTypes) {
  // Index: the disk library's create type; value: the NFC disk type.
  const uint32_t kNfc[] = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15,
                           16, 17, 18, 0,  20, 0,  21, 22, 23, 0,  0,  0,  27, 13, 0};
  // The position in the table is the input, so an entry put in or taken out in the middle shifts
  // the expectation of all types after it.
  for (uint32_t type = 0; type < std::size(kNfc); type++) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Nfc_Kestor_CreateTypeToNfc(type), kNfc[type]);
  }
  // A type far past the table's 30 entries gives 0, the same value as the types inside it that
  // have no NFC counterpart.
  EXPECT_EQ(Nfc_Kestor_CreateTypeToNfc(1000), 0u);
}

// One KestorError carries a main code and a detail. The readers split it again: the low byte is
// the code and decides success, and the detail is a file error or a system error depending on that
// code.
TEST(NfcKestorMapping, ReadingsOfADiskLibraryError) {
  KestorError fileError = Kestor_FileIOErrorToKestor(FILEIO_LOCK_FAILED);
  EXPECT_FALSE(Nfc_Kestor_IsSuccess(fileError));
  EXPECT_EQ(Nfc_Kestor_ErrorCode(fileError), static_cast<uint32_t>(KESTOR_FILEIO));
  EXPECT_EQ(Nfc_Kestor_FileIOError(fileError), 4u);
  // 1392 does not fit in one byte, so reading it back whole shows that the detail is kept apart
  // from the low byte that holds KESTOR_SYSTEM.
  KestorError systemError = Kestor_Win32ErrorToKestor(1392);
  EXPECT_EQ(Nfc_Kestor_ErrorCode(systemError), static_cast<uint32_t>(KESTOR_SYSTEM));
  EXPECT_EQ(Nfc_Kestor_SystemError(systemError), 1392u);
  EXPECT_TRUE(Nfc_Kestor_IsSuccess(0x1200));  // only the low byte decides
}


/* The fields of a create record that the requests choose. */
struct Record {
  uint32_t createType;
  uint32_t adapterType;
  uint32_t allocation;
  uint32_t grain;
  uint32_t cowGranularity;
  uint32_t childFlags;
  uint32_t copyMask;
  // The defaulted comparison covers all seven fields, so a row also fails when a mapping sets a
  // field that the row expects to stay 0.
  bool operator==(const Record &) const = default;
};

// The values are matched to Record's fields by position, and all of them are uint32_t. A changed
// order here or in Record would still compile and would compare the wrong fields.
Record RecordOf(const KestorCreateParam &param) {
  return {param.createType,     param.adapterType, param.allocation, param.grain,
          param.cowGranularity, param.childFlags,  param.copyMask};
}

// GoogleTest finds this operator for a failed comparison and prints named fields instead of raw
// bytes. The numbers come out in decimal, so child flags of 0x100 in a table show as 256.
std::ostream &operator<<(std::ostream &out, const Record &r) {
  return out << "{type " << r.createType << ", adapter " << r.adapterType << ", alloc "
             << r.allocation << ", grain " << r.grain << ", cow " << r.cowGranularity
             << ", childFlags " << r.childFlags << ", copyMask " << r.copyMask << "}";
}

/* The requests' mappings with the NFC log lines recorded. */
class NfcKestorRequests : public testing::Test {
 protected:
  // The level must be raised before a mapping runs, since the rows check lines that the mapping
  // logs. The old level is kept because the setting outlives the test.
  void SetUp() override {
    LogLines_Attach();
    previousLevel_ = NfcSetLogLevel(4);
  }
  // Puts back the level found by SetUp, so that later tests in the same process do not inherit
  // level 4.
  void TearDown() override { NfcSetLogLevel(previousLevel_); }
  int32_t previousLevel_ = 0;
};

constexpr uint64_t ZRFS = NFC_CONV_ZRFS;
constexpr uint64_t PRE = NFC_CONV_PREALLOCATED;
constexpr uint64_t THIN = NFC_CONV_THIN;

// Each row is a request's flags and paths with the record expected from them. Off the cluster file
// system preallocation picks flat over sparse and one file picks monolithic over split, while
// stream-optimized wins over preallocation. With ZRFS the choice goes to a device map first, then
// seSparse, then plain zrfs.
TEST_F(NfcKestorRequests, CreateRequestsBecomeCreateRecords) {
  // The order counts: the device path is chosen with paths >= DEVICE, so a value added after
  // DEVICE gets the physical drive's path unless it is handled before that test, as EMPTY_DEVICE
  // is.
  enum Paths { NONE, PARENT, DEVICE, PASS_THROUGH, EMPTY_DEVICE };
  struct Case {
    uint64_t flags;
    Paths paths; /* the parent and device paths given */
    Record record;
    const char *log; /* a line the mapping logs, or nullptr */
  };
  // Short names keep each table row readable; the numbers after them are adapter, allocation,
  // grain, copy-on-write granularity, child flags and copy mask, in Record's order.
  constexpr uint32_t S2G = CREATETYPE_2GB_SPARSE, SMONO = CREATETYPE_MONOLITHIC_SPARSE,
                     F2G = CREATETYPE_2GB_FLAT, FMONO = CREATETYPE_MONOLITHIC_FLAT,
                     SO = CREATETYPE_STREAM_OPTIMIZED, Z = CREATETYPE_ZRFS,
                     SE = CREATETYPE_SE_SPARSE;
  const char *enabled = "scrubbedPreallocated is enabled";
  const char *disabled = "scrubbedPreallocated is disabled";
  // Thinness changes the allocation and not the type. A split flat disk goes from 1 to 0 and a
  // monolithic one from 5 to 1. For zrfs the value is 3 when scrubbed, 5 when preallocated without
  // scrubbing, and 1 when thin, whatever the scrubbing line in the log says. For the adapter, 2 is
  // the default, the IDE flag gives 1, and the lsilogic flag wins over it with 3.
  const Case kCases[] = {
      // Hosted types by preallocation and one file; the adapter by its two flags.
      {0, NONE, {S2G, 2, 0, 128, 0, 0, 0}, nullptr},
      {NFC_CONV_ONE_FILE, NONE, {SMONO, 2, 0, 128, 0, 0, 0}, nullptr},
      {PRE, NONE, {F2G, 2, 1, 0, 0, 0, 0}, nullptr},
      {PRE | THIN, NONE, {F2G, 2, 0, 0, 0, 0, 0}, nullptr},
      {PRE | NFC_CONV_ONE_FILE, NONE, {FMONO, 2, 5, 0, 0, 0, 0}, nullptr},
      {PRE | NFC_CONV_ONE_FILE | THIN, NONE, {FMONO, 2, 1, 0, 0, 0, 0}, nullptr},
      {NFC_CONV_STREAM_OPTIMIZED | PRE, NONE, {SO, 2, 0, 128, 0, 0, 0}, nullptr},
      {NFC_CONV_ADAPTER_IDE, NONE, {S2G, 1, 0, 128, 0, 0, 0}, nullptr},
      {NFC_CONV_ADAPTER_IDE | NFC_CONV_ADAPTER_LSILOGIC, NONE, {S2G, 3, 0, 128, 0, 0, 0}, nullptr},
      // A parent path or device path means nothing off the cluster file system.
      {NFC_CONV_RDM, PARENT, {S2G, 2, 0, 128, 0, 0, 0}, nullptr},
      {NFC_CONV_RDM, DEVICE, {S2G, 2, 0, 128, 0, 0, 0}, nullptr},
      // Cluster file system: raw-device maps, seSparse, zrfs by scrubbing and thinness.
      {ZRFS | NFC_CONV_RDM, DEVICE, {CREATETYPE_ZRFS_RDM, 2, 0, 0, 0, 0, 0}, nullptr},
      {ZRFS | NFC_CONV_RDM, PASS_THROUGH, {CREATETYPE_ZRFS_PASSTHROUGH_RDM, 2, 0, 0, 0, 0, 0},
       nullptr},
      {ZRFS | NFC_CONV_RDM, EMPTY_DEVICE, {Z, 2, 3, 0, 128, 0x100, 0}, enabled},
      {ZRFS | NFC_CONV_SE_SPARSE, NONE, {SE, 2, 1, 0, 16, 0, 0},
       "seSparse type is enabled: grainSize=16"},
      {ZRFS, NONE, {Z, 2, 3, 0, 128, 0x100, 0}, enabled},
      {ZRFS | THIN, NONE, {Z, 2, 1, 0, 128, 0x100, 0}, enabled},
      {ZRFS | PRE, NONE, {Z, 2, 5, 0, 128, 0x100, 0}, disabled},
      {ZRFS | PRE | THIN, NONE, {Z, 2, 1, 0, 128, 0x100, 0}, disabled},
      {ZRFS | PRE | NFC_CONV_SCRUB, NONE, {Z, 2, 3, 0, 128, 0x100, 0}, enabled},
  };
  const char *device = "\\\\.\\PhysicalDrive1";
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << " paths " << c.paths);
    // Without this a line logged for an earlier row could satisfy the check of the current one.
    LogLines_Clear();
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    // The request gives its size in bytes and the record holds sectors: 10 << 20 is 10485760
    // bytes, and divided by 512 that is the 20480 expected below.
    request.size = 10 << 20;
    request.parentPath = c.paths == PARENT ? "p.sprx" : nullptr;
    // The empty path has to be tested first, because EMPTY_DEVICE also satisfies >= DEVICE. An
    // empty path counts as no device, so that row falls through to plain zrfs.
    request.devicePath = c.paths == EMPTY_DEVICE ? "" : c.paths >= DEVICE ? device : nullptr;
    request.passThrough = c.paths == PASS_THROUGH;
    // The grain size is given in all rows but shows up just in the seSparse one, as a
    // copy-on-write granularity of 16. The other rows keep 128 or 0 and so prove that it is
    // ignored there.
    request.grainSize = 16;
    // The record is left uninitialized on purpose of the check: the mapping has to fill the fields
    // compared below by itself, including those that end as 0.
    KestorCreateParam param;
    ASSERT_EQ(NfcKestorCreateParams(&request, "C:\\d\\new.sprx", &param), NFC_KESTOR_CREATE_BASE);
    EXPECT_EQ(RecordOf(param), c.record);
    EXPECT_EQ(param.capacity, 20480u);
    EXPECT_STREQ(param.descriptorPath, "C:\\d\\new.sprx");
    bool rdm = c.record.createType == CREATETYPE_ZRFS_RDM ||
               c.record.createType == CREATETYPE_ZRFS_PASSTHROUGH_RDM;
    // This compares addresses and not text. The record borrows the request's device path, so that
    // string has to live as long as the record is used. Types other than the two device maps must
    // carry no device path, even when the request had one.
    EXPECT_EQ(param.devicePath, rdm ? device : nullptr);
    EXPECT_EQ(param.objParams, nullptr);
    if (c.log != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.log));
    }
  }
  // On the cluster file system a parent path asks for a child, unless it is a device map.
  NfcFileOpenParams child = {};
  child.flags = ZRFS;
  child.parentPath = "p.sprx";
  KestorCreateParam param;
  EXPECT_EQ(NfcKestorCreateParams(&child, "c.sprx", &param), NFC_KESTOR_CREATE_CHILD);
  // An empty parent path is treated like a missing one, so the same request now asks for a base
  // disk.
  child.parentPath = "";
  EXPECT_EQ(NfcKestorCreateParams(&child, "c.sprx", &param), NFC_KESTOR_CREATE_BASE);
}

// Unlike a create, a child starts from a record already filled for its parent and changes just
// what the flags ask for. 0x100 is added in all rows, the no-digest flag adds 8 and the other
// child flag adds 0x20. The native flag adds 0x202 and drops a default 0x4, so 0x4 becomes 0x302.
// With all of them the sum is 0x100 + 0x200 + 0x20 + 0x8 + 0x2 = 0x32a.
TEST_F(NfcKestorRequests, ChildRequestsChangeTheParentsDefaultRecord) {
  struct Case {
    uint64_t flags;
    uint32_t defaultFlags;
    Record record;
  };
  // Adapter 3 differs from the 2 that a create picks by default, so finding 3 in the results shows
  // that it was inherited from the parent's record.
  const Record kDefault = {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0, 0};
  const Case kCases[] = {
      {0, 0, {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0x100, 0}},
      {0, 0x4, {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0x104, 0}},  // defaults kept
      {NFC_CONV_NATIVE, 0x4, {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0x302, 0}},
      {NFC_CONV_NO_DIGEST, 0, {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0x108, 0}},
      {NFC_CONV_CHILD_FLAG_20, 0, {CREATETYPE_MONOLITHIC_SPARSE, 3, 0, 128, 0, 0x120, 0}},
      {NFC_CONV_SE_SPARSE | NFC_CONV_NATIVE | NFC_CONV_NO_DIGEST | NFC_CONV_CHILD_FLAG_20, 0,
       {CREATETYPE_SE_SPARSE, 3, 1, 128, 16, 0x32a, 0}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    request.grainSize = 16;
    // The record is input as well as output here, so it must be set before the call. The lines
    // below copy just the fields of kDefault that are not 0; another nonzero field in kDefault
    // would need a line of its own.
    KestorCreateParam param = {};
    param.createType = kDefault.createType;
    param.adapterType = kDefault.adapterType;
    param.grain = kDefault.grain;
    param.childFlags = c.defaultFlags;
    NfcKestorChildParams(&request, &param);
    EXPECT_EQ(RecordOf(param), c.record);
  }
}

// A clone's record differs from a create's for the same flags. Plain zrfs has no copy-on-write
// granularity and no 0x100 child flag, and preallocated zrfs gets allocation 4 where a create gets
// 5. The identity-key and no-digest flags set copy mask 2 and child flag 8 with ZRFS, and are
// ignored without it, as the second row shows.
TEST_F(NfcKestorRequests, CloneRequestsBecomeCloneRecords) {
  struct Case {
    uint64_t flags;
    Record record;
  };
  const Case kCases[] = {
      {0, {CREATETYPE_2GB_SPARSE, 2, 0, 128, 0, 0, 0}},
      {NFC_CONV_IDENTITY_KEYS | NFC_CONV_NO_DIGEST, {CREATETYPE_2GB_SPARSE, 2, 0, 128, 0, 0, 0}},
      {PRE, {CREATETYPE_2GB_FLAT, 2, 1, 0, 0, 0, 0}},
      {PRE | THIN, {CREATETYPE_2GB_FLAT, 2, 0, 0, 0, 0, 0}},
      {ZRFS, {CREATETYPE_ZRFS, 2, 3, 0, 0, 0, 0}},
      {ZRFS | PRE, {CREATETYPE_ZRFS, 2, 4, 0, 0, 0, 0}},
      {ZRFS | PRE | THIN, {CREATETYPE_ZRFS, 2, 1, 0, 0, 0, 0}},
      {ZRFS | NFC_CONV_SE_SPARSE | PRE, {CREATETYPE_SE_SPARSE, 2, 1, 0, 16, 0, 0}},
      {ZRFS | NFC_CONV_IDENTITY_KEYS, {CREATETYPE_ZRFS, 2, 3, 0, 0, 0, 2}},
      {ZRFS | NFC_CONV_NO_DIGEST, {CREATETYPE_ZRFS, 2, 3, 0, 0, 8, 0}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    NfcFileOpenParams request = {};
    request.flags = c.flags | NFC_CONV_ADAPTER_IDE;  // clones keep buslogic
    request.grainSize = 16;
    KestorCreateParam param;
    // The capacity is handed over in sectors and reaches the record unchanged. The request's own
    // size stays 0 here and plays no part.
    NfcKestorCloneParams(&request, 777, "t.sprx", &param);
    EXPECT_EQ(RecordOf(param), c.record);
    EXPECT_EQ(param.capacity, 777u);
    EXPECT_STREQ(param.descriptorPath, "t.sprx");
  }
}

// The child flags combine differently from those of a child create. Native gives 2 and suppresses
// the 8 of no-digest, whereas a child create keeps both. Without native, no-digest and the other
// child flag add up: 8 + 0x20 = 0x28. No row gets 0x100.
TEST_F(NfcKestorRequests, LinkedCloneRequestsBecomeLinkedCloneRecords) {
  struct Case {
    uint64_t flags;
    Record record;
  };
  const Case kCases[] = {
      {ZRFS, {CREATETYPE_ZRFS_SPARSE, 2, 0, 0, 0, 0, 0}},
      {ZRFS | NFC_CONV_SE_SPARSE, {CREATETYPE_SE_SPARSE, 2, 1, 0, 16, 0, 0}},
      {ZRFS | NFC_CONV_NATIVE | NFC_CONV_NO_DIGEST, {CREATETYPE_ZRFS_SPARSE, 2, 0, 0, 0, 2, 0}},
      {ZRFS | NFC_CONV_NO_DIGEST, {CREATETYPE_ZRFS_SPARSE, 2, 0, 0, 0, 8, 0}},
      {ZRFS | NFC_CONV_NO_DIGEST | NFC_CONV_CHILD_FLAG_20,
       {CREATETYPE_ZRFS_SPARSE, 2, 0, 0, 0, 0x28, 0}},
      {ZRFS | NFC_CONV_CHILD_FLAG_20, {CREATETYPE_ZRFS_SPARSE, 2, 0, 0, 0, 0x20, 0}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    request.grainSize = 16;
    KestorCreateParam param;
    // As with full clones, the capacity comes from the argument and not from the request.
    NfcKestorCloneToZrfsParams(&request, 777, "t.sprx", &param);
    EXPECT_EQ(RecordOf(param), c.record);
    EXPECT_EQ(param.capacity, 777u);
  }
}

// Gives each test a fresh flat disk of 40 sectors: the descriptor disk.sprx over the extent d.img,
// which is filled with the 'd' pattern. Tests may write to it or delete it, since the set-up runs
// again for the next one.
class NfcKestorDiskTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    previousLevel_ = NfcSetLogLevel(4);
    WriteFlat("d.img", 'd', 40);
    // Fields not set here keep the defaults of DescriptorSpec. The tests below rely on them: a
    // monolithicFlat type, content ID 1234abcd and no parent.
    DescriptorSpec spec;
    spec.extents = "RW 40 FLAT \"d.img\" 0\n";
    WriteDescriptor("disk.sprx", spec);
  }
  void TearDown() override {
    // The extra flags are a global that the opens read. Clearing them here and not at the end of a
    // test also covers a test that stops early at a failed ASSERT, which would otherwise change
    // the opens of the tests after it.
    nfcKestorExtraOpenFlags = 0;
    NfcSetLogLevel(previousLevel_);
    DiskTest::TearDown();
  }
  int32_t previousLevel_ = 0;
};

TEST_F(NfcKestorDiskTest, OperationsReachTheDisk) {
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  uint64_t capacity = 0;
  // The used-space result is optional; null asks for the capacity alone.
  EXPECT_EQ(Nfc_Kestor_GetCapacity(handle, &capacity, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(capacity, 40u);
  uint32_t value = 0;
  EXPECT_EQ(Nfc_Kestor_GetCreateType(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 3u);  // monolithicFlat
  EXPECT_EQ(Nfc_Kestor_GetContentID(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0x1234abcdu);
  EXPECT_EQ(Nfc_Kestor_GetParentContentID(handle, &value), KESTOR_SUCCESS);
  // All bits set is the parent content ID of a disk that has no parent.
  EXPECT_EQ(value, 0xffffffffu);

  // Two sectors go to 7 and 8, and the read starts one sector earlier. Sector 6 must still hold
  // the 'd' pattern, which catches a write that lands too early.
  std::string data = Pattern('z', 0, 2);
  EXPECT_EQ(Nfc_Kestor_Write(handle, 7, 2, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_Sync(handle), KESTOR_SUCCESS);
  std::string back(3 * 512, '?');
  EXPECT_EQ(Nfc_Kestor_Read(handle, 6, 3, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(back, SectorPattern('d', 6) + data);

  EXPECT_EQ(Nfc_Kestor_SetContentID(handle, 0x5150aa01), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_GetContentID(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0x5150aa01u);
  // The files are examined after the close, so the checks below see what was stored and not the
  // state of the handle.
  EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  EXPECT_EQ(StoredHeader("disk.sprx", "CID"), "5150aa01");
  // In a flat extent with offset 0 a sector lies at its number times 512, so sector 7 begins at
  // byte 3584 of d.img.
  EXPECT_EQ(ReadScratch("d.img").substr(7 * 512, 1024), data);
}

TEST_F(NfcKestorDiskTest, DiskDatabaseAllocationAndTrackingReachTheDisk) {
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  uint64_t capacity = 0;
  uint64_t used = 0;
  EXPECT_EQ(Nfc_Kestor_GetCapacity(handle, &capacity, &used), KESTOR_SUCCESS);
  // The two results have different units: capacity is in sectors, while the used space is in
  // bytes, here 40 * 512 = 20480. The descriptor's own size is not counted.
  EXPECT_EQ(used, 40u * 512);  // d.img
  // Starts as true so that the false expected below must have been written by the call.
  bool sparse = true;
  EXPECT_EQ(Nfc_Kestor_GetSparseDiskInfo(handle, &sparse), KESTOR_SUCCESS);
  EXPECT_FALSE(sparse);

  EXPECT_EQ(Nfc_Kestor_DBSet(handle, "toolsVersion", "42"), KESTOR_SUCCESS);
  // The value comes back as a string that the caller has to free.
  char *value = nullptr;
  EXPECT_EQ(Nfc_Kestor_DBGet(handle, "toolsVersion", &value), KESTOR_SUCCESS);
  EXPECT_STREQ(value, "42");
  free(value);
  // A missing key is not an error. The call succeeds and sets the pointer to null, which also
  // replaces the pointer to the string just freed.
  EXPECT_EQ(Nfc_Kestor_DBGet(handle, "absent", &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, nullptr);
  char **keys = Nfc_Kestor_DBListKeys(handle);
  ASSERT_NE(keys, nullptr);
  std::set<std::string> listed;
  // The list ends with a null pointer. The caller owns the strings and the array, so the strings
  // are freed in the loop and the array after it.
  for (char **key = keys; *key != nullptr; key++) {
    listed.insert(*key);
    free(*key);
  }
  free(keys);
  EXPECT_TRUE(listed.count("adapterType") == 1 && listed.count("toolsVersion") == 1);

  uint64_t chunk = 0;
  EXPECT_EQ(Nfc_Kestor_GetChunkSize(handle, 0, 1, &chunk), KESTOR_SUCCESS);
  EXPECT_EQ(chunk, 128u);
  // With chunks of 8 sectors starting at sector 16, the disk has (40 - 16) / 8 = 3 chunks left.
  // The initial 100 makes sure that the count is really written.
  uint64_t bits = 100;
  BitVector *map = nullptr;
  ASSERT_EQ(Nfc_Kestor_GetAllocatedSectorChunksInRange(handle, 0, 0, 8, 16, nullptr, nullptr,
                                                       &bits, &map),
            KESTOR_SUCCESS);
  EXPECT_EQ(bits, 3u);  // sectors 16 to 39 of a flat disk, all allocated
  EXPECT_EQ(BitVector_CountSet(map), 3u);
  // The bit map belongs to the caller as well, and has its own release function in place of free.
  BitVector_Free(map);

  // Before tracking is set up there is no name to give, and null says so. Setting it takes no name
  // from the caller: the binding derives one from the disk's, which is why the name is searched
  // for "disk" below.
  EXPECT_EQ(Nfc_Kestor_BlockTrackFileName(handle), nullptr);
  EXPECT_EQ(Nfc_Kestor_BlockTrackSetFileName(handle), KESTOR_SUCCESS);
  char *tracker = Nfc_Kestor_BlockTrackFileName(handle);
  ASSERT_NE(tracker, nullptr);
  EXPECT_NE(strstr(tracker, "disk"), nullptr);
  free(tracker);
  EXPECT_EQ(Nfc_Kestor_SidecarUpdateDDB(handle), KESTOR_SUCCESS);
  char *keySafe = nullptr;
  uint32_t keyId = 0;
  // An unencrypted disk is reported by success with a null key safe, so callers must test the
  // pointer and not just the result.
  EXPECT_EQ(Nfc_Kestor_GetEncryptionKey(handle, &keySafe, &keyId), KESTOR_SUCCESS);
  EXPECT_EQ(keySafe, nullptr);  // not encrypted
  EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "toolsVersion"), "42");

  // Migration hints leave plain files alone; the delete takes the descriptor and its extent.
  EXPECT_EQ(Nfc_Kestor_GlidraHintBegin(Path("disk.sprx").c_str(), nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_GlidraHintComplete(Path("disk.sprx").c_str()), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_Unlink(Path("disk.sprx").c_str(), nullptr), KESTOR_SUCCESS);
  // rfind with position 0 tests whether the name starts with "disk". That makes the check wider
  // than the descriptor: a leftover tracking file named after the disk fails it too.
  for (const std::string &file : Files()) {
    EXPECT_TRUE(file.rfind("disk", 0) != 0 && file != "d.img") << file;
  }
}

// Runs real creates and reopens the results, so the type, size and adapter checked are those
// stored in the new disk and not those of the request's record.
TEST_F(NfcKestorDiskTest, CreatesMakeTheRequestedDisk) {
  struct Case {
    uint64_t flags;
    uint32_t nfcType; /* of the new disk; 0: the create fails */
    uint32_t code;    /* the disk library's code of a failure */
  };
  const Case kCases[] = {
      {PRE | NFC_CONV_ONE_FILE, 3, 0},  // monolithicFlat
      {PRE, 9, 0},                      // twoGbMaxExtentFlat
      {PRE | NFC_CONV_ONE_FILE | NFC_CONV_ADAPTER_LSILOGIC, 3, 0},
      {0, 8, 0},                        // twoGbMaxExtentSparse
      {NFC_CONV_ONE_FILE, 2, 0},        // monolithicSparse
      {NFC_CONV_STREAM_OPTIMIZED, 23, 0},
      // The cluster file system's types are not built here.
      {ZRFS, 0, KESTOR_NOTSUPPORTED},
      {ZRFS | NFC_CONV_SE_SPARSE, 0, KESTOR_NOTSUPPORTED},
  };
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags);
    // A new number for each case keeps a create from meeting the file of the case before it.
    std::string path = Path("new" + std::to_string(index++) + ".sprx");
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    request.size = 64 * 512;
    KestorError created = Nfc_Kestor_Create(&request, path.c_str());
    // 0 can mark a failing case because the types of the disks built here are all nonzero. The
    // failure is compared by its code, since a KestorError may carry a detail above the low byte.
    if (c.nfcType == 0) {
      EXPECT_EQ(Nfc_Kestor_ErrorCode(created), c.code);
      continue;
    }
    ASSERT_EQ(created, KESTOR_SUCCESS);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Nfc_Kestor_Open(path.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
    uint64_t capacity = 0;
    uint32_t type = 0;
    EXPECT_EQ(Nfc_Kestor_GetCapacity(handle, &capacity, nullptr), KESTOR_SUCCESS);
    EXPECT_EQ(Nfc_Kestor_GetCreateType(handle, &type), KESTOR_SUCCESS);
    EXPECT_EQ(capacity, 64u);
    EXPECT_EQ(type, c.nfcType);
    char *adapter = nullptr;
    EXPECT_EQ(Nfc_Kestor_DBGet(handle, "adapterType", &adapter), KESTOR_SUCCESS);
    // The names match the adapter numbers of the create records: lsilogic for the flag that gives
    // 3, and buslogic for the default 2.
    EXPECT_STREQ(adapter, (c.flags & NFC_CONV_ADAPTER_LSILOGIC) != 0 ? "lsilogic" : "buslogic");
    free(adapter);
    EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  }
}

TEST_F(NfcKestorDiskTest, ChildCreatesOpenTheParentAndMayKeepItFromDeletion) {
  struct Case {
    uint64_t flags;
    const char *deletable; /* the parent's key afterwards */
  };
  // Both children share one parent, so the order matters. The key written for the second case
  // stays in the parent's descriptor, and the first case could not find it absent if it ran later.
  const Case kCases[] = {{ZRFS, "(absent)"}, {ZRFS | NFC_CONV_KEEP_PARENT, "false"}};
  std::string parent = Path("disk.sprx");
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    // No size is given. The child takes its extent from the parent, as the read of all 40 sectors
    // below shows.
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    request.parentPath = parent.c_str();
    std::string child = Path("child" + std::to_string(index++) + ".sprx");
    ASSERT_EQ(Nfc_Kestor_Create(&request, child.c_str()), KESTOR_SUCCESS);
    EXPECT_TRUE(LogLines_Mention("Nfc_Kestor_Create: Creating child disk (" + child +
                                 ") with parent path (" + parent + ")"));
    EXPECT_EQ(StoredKey("disk.sprx", "deletable"), c.deletable);
    // The child reads its parent and names it.
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Nfc_Kestor_Open(child.c_str(), OPEN_LOCK | 0x2, 0, &handle), KESTOR_SUCCESS);
    std::string back(40 * 512, '?');
    EXPECT_EQ(Nfc_Kestor_Read(handle, 0, 40, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
    // Nothing was written to the child, so all the data must come through from the parent's d.img.
    EXPECT_TRUE(back == Pattern('d', 0, 40));
    EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
    // The index was already advanced when the path was made, hence the - 1. The child's parentCID
    // must equal the parent's content ID, as that is how the link between the two is checked.
    EXPECT_EQ(StoredHeader("child" + std::to_string(index - 1) + ".sprx", "parentCID"),
              "1234abcd");
  }

  NfcFileOpenParams request = {};
  request.flags = ZRFS;
  std::string missing = Path("missing.sprx");
  // The parent is opened before the child is made, so a missing parent gives the open's own code,
  // KESTOR_FILENOTFOUND.
  request.parentPath = missing.c_str();
  KestorError result = Nfc_Kestor_Create(&request, Path("orphan.sprx").c_str());
  EXPECT_EQ(Nfc_Kestor_ErrorCode(result), static_cast<uint32_t>(KESTOR_FILENOTFOUND));
  EXPECT_TRUE(LogLines_Mention("Nfc_Kestor_Create: Failed to open parent disk " + missing));
  // A child of a type the parent cannot have fails, and the parent stays deletable.
  request.flags = ZRFS | NFC_CONV_SE_SPARSE | NFC_CONV_KEEP_PARENT;
  DescriptorSpec spec;
  spec.extents = "RW 40 FLAT \"d.img\" 0\n";
  // The loop left deletable = false in the parent. Writing the descriptor anew removes it, so that
  // the last check can tell whether the failed create set it.
  WriteDescriptor("disk.sprx", spec);
  request.parentPath = parent.c_str();
  result = Nfc_Kestor_Create(&request, Path("bad.sprx").c_str());
  EXPECT_FALSE(Nfc_Kestor_IsSuccess(result));
  EXPECT_TRUE(LogLines_Mention("Nfc_Kestor_Create: Failed to create child disk "));
  // The key is stored once the child exists. Writing it earlier would leave a parent marked as
  // undeletable for a child that was never made.
  EXPECT_EQ(StoredKey("disk.sprx", "deletable"), "(absent)");
}

/* (done, total) of each progress call. */
bool RecordProgress(void *data, uint64_t done, uint64_t total, uint64_t) {
  // The cast undoes the void pointer given to the clone, so the caller must pass a vector of
  // exactly this type.
  static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(data)->emplace_back(done, total);
  return true;
}

// One open source serves a working clone and three refused ones. The refusals come after the good
// clone, which is then reopened to show that its data, type and content ID are intact.
TEST_F(NfcKestorDiskTest, ClonesCopyTheDiskInTheRequestedType) {
  KestorHandle *source = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &source), KESTOR_SUCCESS);
  NfcFileOpenParams request = {};
  request.flags = PRE;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string target = Path("clone.sprx");
  ASSERT_EQ(Nfc_Kestor_Clone(source, 40, target.c_str(), &request, RecordProgress, &progress),
            KESTOR_SUCCESS);
  ASSERT_FALSE(progress.empty());
  // The last report must reach the total. Just the ratio is checked, so the unit of progress may
  // change without breaking the test.
  EXPECT_EQ(progress.back().first, progress.back().second);
  request.flags = ZRFS;  // zrfs, not built here
  EXPECT_EQ(Nfc_Kestor_ErrorCode(Nfc_Kestor_Clone(source, 40, Path("zrfs.sprx").c_str(),
                                                   &request, nullptr, nullptr)),
            static_cast<uint32_t>(KESTOR_NOTSUPPORTED));
  // Linked clones need the cluster file system, and a source of more than one link.
  request.flags = 0;
  // The two refusals have different causes. Without ZRFS the request is refused as unsupported;
  // with it the call gets further and finds that disk.sprx is a single link, which gives
  // KESTOR_INVAL. A source of two links passes that check in the next test.
  EXPECT_EQ(Nfc_Kestor_CloneToZrfs(source, 40, Path("linked.sprx").c_str(), &request, nullptr,
                                   nullptr),
            KESTOR_NOTSUPPORTED);
  request.flags = ZRFS;
  EXPECT_EQ(Nfc_Kestor_CloneToZrfs(source, 40, Path("linked.sprx").c_str(), &request, nullptr,
                                   nullptr),
            KESTOR_INVAL);
  EXPECT_EQ(Nfc_Kestor_Close(source), KESTOR_SUCCESS);

  KestorHandle *clone = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(target.c_str(), OPEN_LOCK, 0, &clone), KESTOR_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(Nfc_Kestor_GetCreateType(clone, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 9u);  // twoGbMaxExtentFlat
  // The clone keeps the source's content ID instead of getting a new one.
  EXPECT_EQ(Nfc_Kestor_GetContentID(clone, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0x1234abcdu);
  std::string back(40 * 512, '?');
  EXPECT_EQ(Nfc_Kestor_Read(clone, 0, 40, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(back == Pattern('d', 0, 40));
  EXPECT_EQ(Nfc_Kestor_Close(clone), KESTOR_SUCCESS);
}

// Clones to the cluster file system cannot finish here, so the test reads the line logged by the
// create to see which type and policy reached it. The failing result is therefore expected, and
// the log holds the real evidence.
TEST_F(NfcKestorDiskTest, ClusterClonesMakeTheTargetsObjectParametersWithTheRequestsPolicy) {
  // A child gives the linked clone a source of two links.
  NfcFileOpenParams child = {};
  child.flags = ZRFS;
  std::string parent = Path("disk.sprx");
  child.parentPath = parent.c_str();
  ASSERT_EQ(Nfc_Kestor_Create(&child, Path("child.sprx").c_str()), KESTOR_SUCCESS);
  enum Kind { FULL, LINKED };
  struct Case {
    Kind kind;
    uint64_t flags;
    const char *policy;
    const char *created; /* the target's type in the create's line */
  };
  const Case kCases[] = {
      {FULL, ZRFS, "gold-tier", "-- zrfs capacity=40"},
      {FULL, ZRFS | NFC_CONV_SE_SPARSE | NFC_CONV_NO_DIGEST, "gold-tier", "-- seSparse"},
      {LINKED, ZRFS, "gold-tier", "-- zrfsSparse"},
      {LINKED, ZRFS | NFC_CONV_CHILD_FLAG_20, "silver", "-- zrfsSparse"},
      // Off the cluster file system the policy is not the request's to give.
      {FULL, PRE, "gold-tier", "-- twoGbMaxExtentFlat"},
  };
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << c.flags << " kind " << c.kind);
    KestorHandle *source = nullptr;
    // A full clone takes the single flat disk. A linked one takes the child made above, because a
    // source without a parent would be refused before any create is logged.
    std::string name = c.kind == FULL ? "disk.sprx" : "child.sprx";
    ASSERT_EQ(Nfc_Kestor_Open(Path(name).c_str(), OPEN_LOCK | 0x2, 0, &source), KESTOR_SUCCESS);
    NfcFileOpenParams request = {};
    request.flags = c.flags;
    request.policy = c.policy;
    request.grainSize = 16;
    std::string target = Path("target" + std::to_string(index++) + ".sprx");
    // The line searched for below must come from this clone.
    LogLines_Clear();
    KestorError result =
        c.kind == FULL
            ? Nfc_Kestor_Clone(source, 40, target.c_str(), &request, nullptr, nullptr)
            : Nfc_Kestor_CloneToZrfs(source, 40, target.c_str(), &request, nullptr, nullptr);
    // The one flag decides both expectations: with ZRFS the create is refused but logged with the
    // request's policy, without it the clone succeeds and the logged policy is empty.
    bool cluster = (c.flags & ZRFS) != 0;
    // The cluster file system's types are not built here: the create refuses them.
    EXPECT_EQ(Nfc_Kestor_ErrorCode(result),
              static_cast<uint32_t>(cluster ? KESTOR_NOTSUPPORTED : KESTOR_SUCCESS));
    // The policy is checked inside the loop, so it would go unchecked if no line matched. This
    // flag turns that case into a failure.
    bool logged = false;
    for (const std::string &line : LogLines_All()) {
      // The quoted target followed by the type picks out the create's line among the others that
      // mention the same path.
      if (line.find("\"" + target + "\" " + c.created) != std::string::npos) {
        logged = true;
        EXPECT_NE(line.find(std::string("policy='") + (cluster ? c.policy : "") + "'"),
                  std::string::npos)
            << line;
      }
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(Nfc_Kestor_Close(source), KESTOR_SUCCESS);
  }

  // Parameters that cannot be made end the clone before anything is created.
  KestorHandle *source = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(parent.c_str(), OPEN_LOCK, 0, &source), KESTOR_SUCCESS);
  NfcFileOpenParams request = {};
  request.flags = ZRFS;
  // The list of files is taken before the failing call, so that comparing it afterwards shows that
  // no partial target was left behind.
  std::vector<std::string> before = Files();
  LogLines_Clear();
  // The empty target path is what makes the object parameters fail. The missing "CREATE: " line
  // shows that the clone stopped before the create step and did not fail inside it.
  EXPECT_NE(Nfc_Kestor_Clone(source, 40, "", &request, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_FALSE(LogLines_Mention("CREATE: "));
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Nfc_Kestor_Close(source), KESTOR_SUCCESS);
}

// Follows the steps after a device map is cloned. Both disks map the same drive, so no data is
// copied; what must move from source to copy is the change tracking and the identity keys in the
// descriptor.
TEST_F(NfcKestorDiskTest, AMappedDriveTakesTheSourcesTrackingIdentityAndSidecars) {
  MapDrive(root_, Pattern('L', 0, 4096));
  std::string source = Path("map.sprx");
  std::string dest = Path("copy.sprx");
  ASSERT_EQ(CreateDriveDisk(source), KESTOR_SUCCESS);
  ASSERT_EQ(CreateDriveDisk(dest), KESTOR_SUCCESS);
  std::string text = ReadScratch("map.sprx");
  // The tracking path goes in ahead of createType, which puts it in the descriptor's header. The
  // edit is made while the disk is closed, so that the open below reads it.
  text.insert(text.find("createType"), "changeTrackPath=\"map-ctk.sprx\"\n");
  WriteScratch("map.sprx", text);
  const char *const kKeys[] = {"uuid", "fcd.uuid", "fcd.name", "fcd.createTime",
                               "iofilters.dirty"};
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Nfc_Kestor_Open(source.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  for (const char *key : kKeys) {
    // Each value contains its own key, so values exchanged between keys would be noticed.
    EXPECT_EQ(Nfc_Kestor_DBSet(handle, key, (std::string("v-") + key).c_str()), KESTOR_SUCCESS);
  }
  std::string data = Pattern('w', 9, 1);
  EXPECT_EQ(Nfc_Kestor_Write(handle, 9, 1, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  // The name is fetched while the source is open but used after its close. It is a separate
  // string, freed once the tracking has been cloned.
  char *tracker = Nfc_Kestor_BlockTrackFileName(handle);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);

  // The copy is opened without I/O, which is enough for cloning the tracking, as that concerns the
  // descriptor and the tracking file.
  ASSERT_EQ(Nfc_Kestor_Open(dest.c_str(), OPEN_NOIO, 0, &handle), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_BlockTrackRdmClone(tracker, handle), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  free(tracker);
  // The copy gets a tracking file named after itself, with the same contents as the source's.
  // Sharing the source's path would tie both disks to one file. The stored header value includes
  // its quotes.
  EXPECT_EQ(StoredHeader("copy.sprx", "changeTrackPath"), "\"copy-ctk.sprx\"");
  EXPECT_EQ(ReadScratch("copy-ctk.sprx"), ReadScratch("map-ctk.sprx"));

  // This step takes paths instead of handles and opens the disks itself, so both were closed
  // before it.
  EXPECT_EQ(Nfc_Kestor_PostCloneRDM(source.c_str(), dest.c_str(), nullptr, nullptr),
            KESTOR_SUCCESS);
  for (const char *key : kKeys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(StoredKey("copy.sprx", key), std::string("v-") + key);
  }
  EXPECT_EQ(DriveContents(root_).substr(9 * 512, 512), data) << "both map the one drive";
  // A missing destination must be reported and not passed over, even though the source is fine.
  EXPECT_NE(Nfc_Kestor_PostCloneRDM(source.c_str(), Path("missing.sprx").c_str(), nullptr,
                                    nullptr),
            KESTOR_SUCCESS);
}

TEST_F(NfcKestorDiskTest, ExtraOpenFlagsJoinEveryUnbufferedOpen) {
  // Read-only is used as the extra flag because its effect is easy to see: a write through the
  // handle fails.
  nfcKestorExtraOpenFlags = OPEN_RDONLY;
  std::string data = Pattern('z', 0, 1);
  struct Case {
    uint32_t flags;
    bool added;
  };
  // The second case has the buffered flag, which keeps the extra flags out of the open.
  const Case kCases[] = {{OPEN_LOCK, true}, {OPEN_LOCK | NFC_KESTOR_OPEN_BUFFERED, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    LogLines_Clear();
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Nfc_Kestor_Open(Path("disk.sprx").c_str(), c.flags, 0, &handle), KESTOR_SUCCESS);
    // The text shows the extra flags first and the caller's flags second: 0x4 is OPEN_RDONLY and
    // 0x8 is OPEN_LOCK. For the buffered case the comparison with false demands that the line is
    // absent.
    EXPECT_EQ(LogLines_Mention("Added force-direct flag (0x4) to open flags (0x8)"), c.added);
    KestorError wrote = Nfc_Kestor_Write(handle, 0, 1, data.data(), nullptr, nullptr);
    EXPECT_EQ(Nfc_Kestor_IsSuccess(wrote), !c.added);  // the read-only flag took effect
    EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  }
}

TEST(NfcKestorStreamBuffer, BuffersAreChargedToTheStreamLimit) {
  // The count covers the whole process, so the test compares against this starting value and not
  // against 0.
  uint32_t before = Nfc_GetStreamMemoryInUse();
  uint32_t size = 0;
  // A size of 0 asks for the default, which is returned through the second argument: 262144 bytes,
  // or 256 KiB.
  void *buffer = NfcAllocStreamBuffer(0, &size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 262144u);
  // Reading the last byte shows that the buffer really has the reported size and that its end is
  // zeroed.
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[size - 1], 0);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before + size);
  // The size has to be the one returned by the allocation, because it is the amount taken off the
  // count.
  NfcFreeStreamBuffer(buffer, size);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before);

  // With the stream limit at 4096 a buffer of 8192 cannot fit. The allocation returns null and
  // must leave the count as it was, or the limit would shrink with each refusal.
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, 4096);
  EXPECT_EQ(NfcAllocStreamBuffer(8192, &size), nullptr);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before);
  // The limits are global too, so the defaults are put back for the tests that follow.
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
}

}  // namespace
