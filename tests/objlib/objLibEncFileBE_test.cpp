/* The encrypted-file back end through the object library: creation with a key ring, round trips
 * across shrink and grow, the identifiers it accepts, sizes and refusals. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encFile/encFile.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "misc/ddb.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/encBETestUtil.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

constexpr uint32_t kAccessRW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

ObjLibError Make(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

class EncFileBETest : public EncBETest {
 protected:
  std::string Id(const std::string &name) const { return "encfile://" + Path(name); }

  /* Creates `id` with the ring; *madeID gets the identifier the back end hands back. */
  ObjLibError Create(const std::string &id, KeySafeUserRing *ring, std::string *madeID = nullptr,
                     const char *compress = nullptr) {
    ObjLibExtParams *ext = nullptr;
    EXPECT_EQ(ObjLib_CreateExtParams(WinScratch().c_str(), OBJLIB_BE_FILE, OBJLIB_CLASS_VDISK, 0,
                                     nullptr, nullptr, &ext),
              OBJLIB_SUCCESS);
    ext->keyRing = ring;
    if (compress != nullptr) {
      DDB_Store(ext->options, "encfile.compress", compress);
    }
    ObjLibCreateParams params = {strdup(id.c_str()), 0, FILEIO_OPEN_CREATE_SAFE, kAccessRW, 384,
                                 ext};
    ObjLibError err = ObjLib_Create(&params);
    if (madeID != nullptr) {
      *madeID = params.objectID;
    }
    free(params.objectID);
    ObjLib_FreeExtParams(&ext);
    return err;
  }
  uint64_t SizeOf(ObjLibHandle handle) {
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(handle, &size), OBJLIB_SUCCESS);
    return size;
  }
};

TEST_F(EncFileBETest, CreateLeavesAnEncryptedFileAndNamesItWithThePrefix) {
  KeySafeUserRing *ring = PasswordRing("pw");
  struct Case {
    const char *name;
    bool withPrefix;
  };
  const Case kCases[] = {{"plain", false}, {"prefixed", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string made;
    ASSERT_EQ(Create(c.withPrefix ? Id(c.name) : Path(c.name), ring, &made, "TRUE"),
              OBJLIB_SUCCESS);
    /* A given prefix is not part of the file's name, nor doubled in the identifier. */
    EXPECT_EQ(made, Id(c.name));
    std::string stored = ReadScratch(c.name);
    ASSERT_EQ(stored.size(), 4096u);
    uint32_t magic;
    memcpy(&magic, stored.data(), sizeof magic);
    EXPECT_EQ(magic, ENCFILE_MAGIC);
  }
  EXPECT_FALSE(ObjLib_Exists(("encfile://encfile://" + Path("prefixed")).c_str()));
}

TEST_F(EncFileBETest, ObjectsRoundTripAcrossShrinkAndGrow) {
  CryptoKey *key = TestKey_New("AES-128");
  KeySafeUserRing *ring = KeyRing(key);
  CryptoKey_Free(key);
  ASSERT_EQ(Create(Path("obj"), ring), OBJLIB_SUCCESS);
  std::string bytes(9000, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>('a' + i % 26);
  }
  /* The prefixed identifier and the plain path with keys reach the same file. */
  ObjLibHandle handle = MustOpen(Id("obj"), ring);
  EXPECT_EQ(ObjLib_Write(handle, bytes.data(), bytes.size(), 0), OBJLIB_SUCCESS);
  EXPECT_EQ(SizeOf(handle), 9000u);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);

  handle = MustOpen(Path("obj"), ring);
  std::string back(9000, '\0');
  EXPECT_EQ(ObjLib_Read(handle, back.data(), back.size(), 0), OBJLIB_SUCCESS);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(ObjLib_Truncate(handle, 5000, nullptr), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Sync(handle), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);

  handle = MustOpen(Id("obj"), ring);
  EXPECT_EQ(SizeOf(handle), 5000u);
  EXPECT_EQ(ObjLib_Truncate(handle, 9000, nullptr), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  handle = MustOpen(Id("obj"), ring);
  EXPECT_EQ(ObjLib_Read(handle, back.data(), back.size(), 0), OBJLIB_SUCCESS);
  EXPECT_EQ(back, bytes.substr(0, 5000) + std::string(4000, '\0'));
  /* A read past the end of the stream is "beyond end". */
  EXPECT_EQ(ObjLib_Read(handle, back.data(), 100, 8950), OBJLIB_READEOF);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
}

/* The file's key is key 0 of the ring itself: another key, or a password entry of its own
 * (whose key is derived with a salt of its own), does not open it. */
TEST_F(EncFileBETest, WrongKeysAndMissingRingsAreRefused) {
  CryptoKey *key = TestKey_New("AES-128");
  KeySafeUserRing *ring = KeyRing(key);
  ASSERT_EQ(Create(Path("keyed"), ring), OBJLIB_SUCCESS);
  CryptoKey *other = TestKey_New("AES-128");
  ObjLibHandle handle = 0;
  EXPECT_EQ(Open(Id("keyed"), KeyRing(other), &handle), Make(3, ENCFILE_ERROR_BAD_MAC));
  CryptoKey_Free(other);
  EXPECT_STREQ(ObjLib_Err2String(Make(3, ENCFILE_ERROR_BAD_MAC)),
               "Message authentication code mismatch.");
  EXPECT_EQ(Open(Id("keyed"), PasswordRing("pw"), &handle), Make(3, ENCFILE_ERROR_BAD_MAC));
  EXPECT_EQ(Open(Id("keyed"), nullptr, &handle), Make(3, ENCFILE_ERROR_CRYPTO));
  EXPECT_EQ(LogLines_Count("OBJLIB-ENCFILEBE :EncFileBEOpen: Failed to get key"), 1);
  EXPECT_EQ(Open(Id("missing"), ring, &handle), Make(2, FILEIO_NOT_FOUND));
  /* Without keys the plain-file back end serves the path, and its bytes are not the data. */
  ASSERT_EQ(Open(Path("keyed"), nullptr, &handle), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  ASSERT_EQ(Open(Id("keyed"), KeyRing(key), &handle), OBJLIB_SUCCESS);
  CryptoKey_Free(key);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
}

TEST_F(EncFileBETest, OnlySynchronousSingleEntryRequestsAreServed) {
  KeySafeUserRing *ring = PasswordRing("pw");
  ASSERT_EQ(Create(Path("req"), ring), OBJLIB_SUCCESS);
  ObjLibHandle handle = MustOpen(Id("req"), ring);
  char buffer[100] = {};
  EXPECT_EQ(ObjLib_Write(handle, buffer, 50, 0), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Read(handle, buffer, 100, 0), OBJLIB_READEOF);
  IOVecEntry entry = {buffer, sizeof buffer};
  int calls = 0;
  ObjLibIORequest request = CountingRequest(&entry, &calls);
  EXPECT_EQ(ObjLib_Queue(handle, &request), OBJLIB_INVALID);
  EXPECT_EQ(calls, 0);
  bool isAsync = true;
  EXPECT_EQ(ObjLib_IsHandleAsync(handle, &isAsync), OBJLIB_SUCCESS);
  EXPECT_FALSE(isAsync);
  EXPECT_EQ(ObjLib_ForceSyncMode(handle, 1), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_ForceSyncMode(handle, 0), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
}

TEST_F(EncFileBETest, IdentifierCallsNeedThePrefix) {
  KeySafeUserRing *ring = PasswordRing("pw");
  ASSERT_EQ(Create(Path("named"), ring), OBJLIB_SUCCESS);
  /* Sizes by path report the allocated bytes as the logical size too. */
  ObjLibSizeInfo sizes = {};
  EXPECT_EQ(ObjLib_GetAllocSizeByPath(Id("named").c_str(), 0, &sizes), OBJLIB_SUCCESS);
  EXPECT_EQ(sizes.logicalSize, sizes.allocatedSize);
  EXPECT_TRUE(ObjLib_Exists(Id("named").c_str()));
  EXPECT_FALSE(ObjLib_Exists(Id("other").c_str()));

  const ObjLibBEOps *ops = ObjLib_GetBEOps(OBJLIB_BE_ENCFILE);
  std::string plain = Path("named");
  EXPECT_EQ(ops->unlinkObject(plain.c_str(), 0, nullptr), OBJLIB_INVALID);
  EXPECT_EQ(ReadScratch("named").size(), 4096u);
  EXPECT_EQ(ops->getAllocSizeByPath(plain.c_str(), 0, &sizes), OBJLIB_INVALID);
  EXPECT_FALSE(ops->exists(plain.c_str()));
  EXPECT_GE(LogLines_Count("OBJLIB-ENCFILEBE : EncFileBEUnlink: Could not parse the object uri"),
            1);

  EXPECT_EQ(ObjLib_Unlink(Id("named").c_str(), 0, nullptr), OBJLIB_SUCCESS);
  EXPECT_FALSE(ObjLib_Exists(Id("named").c_str()));
  /* A failed delete is a failure, whatever the last error says. */
  ObjLibError err = ObjLib_Unlink(Id("named").c_str(), 0, nullptr);
  EXPECT_FALSE(ObjLib_IsSuccess(err));
  EXPECT_EQ(LogLines_Count("OBJLIB-ENCFILEBE :EncFileBEUnlink : Failed to unlink the file"), 1);
}

}  // namespace
