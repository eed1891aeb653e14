/* The NFC binding to the disk library: the readings of disk-library results, the create-type
 * and error mappings, the operations over a flat disk, the extra open flags and stream
 * buffers. */
#include <gtest/gtest.h>

#include <string>

#include "../kestor/diskSupport.h"
#include "kestor/kestorOpenFlags.h"
#include "nfcKestor/nfcKestor.h"
#include "nfclib/nfcSession.h"

namespace {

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

TEST(NfcKestorMapping, CreateTypesBecomeNfcDiskTypes) {
  // Index: the disk library's create type; value: the NFC disk type.
  const uint32_t kNfc[] = {0,  1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15,
                           16, 17, 18, 0,  20, 0,  21, 22, 23, 0,  0,  0,  27, 13, 0};
  for (uint32_t type = 0; type < std::size(kNfc); type++) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Nfc_Kestor_CreateTypeToNfc(type), kNfc[type]);
  }
  EXPECT_EQ(Nfc_Kestor_CreateTypeToNfc(1000), 0u);
}

TEST(NfcKestorMapping, ReadingsOfADiskLibraryError) {
  KestorError fileError = Kestor_FileIOErrorToKestor(FILEIO_LOCK_FAILED);
  EXPECT_FALSE(Nfc_Kestor_IsSuccess(fileError));
  EXPECT_EQ(Nfc_Kestor_ErrorCode(fileError), static_cast<uint32_t>(KESTOR_FILEIO));
  EXPECT_EQ(Nfc_Kestor_FileIOError(fileError), 4u);
  KestorError systemError = Kestor_Win32ErrorToKestor(1392);
  EXPECT_EQ(Nfc_Kestor_ErrorCode(systemError), static_cast<uint32_t>(KESTOR_SYSTEM));
  EXPECT_EQ(Nfc_Kestor_SystemError(systemError), 1392u);
  EXPECT_TRUE(Nfc_Kestor_IsSuccess(0x1200));  // only the low byte decides
}

class NfcKestorDiskTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    previousLevel_ = NfcSetLogLevel(4);
    WriteFlat("d.img", 'd', 40);
    DescriptorSpec spec;
    spec.extents = "RW 40 FLAT \"d.img\" 0\n";
    WriteDescriptor("disk.sprx", spec);
  }
  void TearDown() override {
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
  EXPECT_EQ(Nfc_Kestor_GetCapacity(handle, &capacity, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(capacity, 40u);
  uint32_t value = 0;
  EXPECT_EQ(Nfc_Kestor_GetCreateType(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 3u);  // monolithicFlat
  EXPECT_EQ(Nfc_Kestor_GetContentID(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0x1234abcdu);
  EXPECT_EQ(Nfc_Kestor_GetParentContentID(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0xffffffffu);

  std::string data = Pattern('z', 0, 2);
  EXPECT_EQ(Nfc_Kestor_Write(handle, 7, 2, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_Sync(handle), KESTOR_SUCCESS);
  std::string back(3 * 512, '?');
  EXPECT_EQ(Nfc_Kestor_Read(handle, 6, 3, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(back, SectorPattern('d', 6) + data);

  EXPECT_EQ(Nfc_Kestor_SetContentID(handle, 0x5150aa01), KESTOR_SUCCESS);
  EXPECT_EQ(Nfc_Kestor_GetContentID(handle, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, 0x5150aa01u);
  EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  EXPECT_EQ(StoredHeader("disk.sprx", "CID"), "5150aa01");
  EXPECT_EQ(ReadScratch("d.img").substr(7 * 512, 1024), data);
}

TEST_F(NfcKestorDiskTest, ExtraOpenFlagsJoinEveryUnbufferedOpen) {
  nfcKestorExtraOpenFlags = OPEN_RDONLY;
  std::string data = Pattern('z', 0, 1);
  struct Case {
    uint32_t flags;
    bool added;
  };
  const Case kCases[] = {{OPEN_LOCK, true}, {OPEN_LOCK | NFC_KESTOR_OPEN_BUFFERED, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    LogLines_Clear();
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Nfc_Kestor_Open(Path("disk.sprx").c_str(), c.flags, 0, &handle), KESTOR_SUCCESS);
    EXPECT_EQ(LogLines_Mention("Added force-direct flag (0x4) to open flags (0x8)"), c.added);
    KestorError wrote = Nfc_Kestor_Write(handle, 0, 1, data.data(), nullptr, nullptr);
    EXPECT_EQ(Nfc_Kestor_IsSuccess(wrote), !c.added);  // the read-only flag took effect
    EXPECT_EQ(Nfc_Kestor_Close(handle), KESTOR_SUCCESS);
  }
}

TEST(NfcKestorStreamBuffer, BuffersAreChargedToTheStreamLimit) {
  uint32_t before = Nfc_GetStreamMemoryInUse();
  uint32_t size = 0;
  void *buffer = NfcAllocStreamBuffer(0, &size);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 262144u);
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[size - 1], 0);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before + size);
  NfcFreeStreamBuffer(buffer, size);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before);

  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, 4096);
  EXPECT_EQ(NfcAllocStreamBuffer(8192, &size), nullptr);
  EXPECT_EQ(Nfc_GetStreamMemoryInUse(), before);
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
}

}  // namespace
