/* The encrypted-object back end through the object library: the stored layout, round trips
 * across shrink and grow, creation over existing objects, and refusals of damaged objects. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/encBETestUtil.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

constexpr uint32_t kAccessRW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
// Step by which the data offset and the stored data length are rounded up in the expected values
// below.
constexpr uint64_t kUnit = 4096;

// Copies instead of casting, because the header's 64-bit fields sit at 12, 20 and 28, which are
// not multiples of 8. The caller makes sure that `at` + 8 lies within the string.
uint64_t U64At(const std::string &bytes, size_t at) {
  uint64_t value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The inverse of U64At, in the same native byte order, for patching header fields.
std::string U64Bytes(uint64_t value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

/* Where two byte strings first differ (their length when one is the other's start), so that a
 * failure names an offset instead of printing the bytes. */
size_t FirstDifference(const std::string &a, const std::string &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    i++;
  }
  // Equal strings give npos, so callers expect npos for "no difference".
  return i == a.size() && i == b.size() ? std::string::npos : i;
}

// The bytes repeat only every 241 positions, and 241 shares no factor with 512 or 4096, so data
// that lands in the wrong sector or unit does not match by accident. Different seeds give
// different bytes at the same index.
std::string Pattern(size_t length, char seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; i++) {
    out[i] = static_cast<char>(seed + i * 13 % 241);
  }
  return out;
}

class EncObjBETest : public EncBETest {
 protected:
  /* A ring of one password (none when NULL) and `keys` random AES keys; owned by the fixture. */
  KeySafeUserRing *Ring(const char *password, int keys = 0) {
    KeySafeUserRing *ring = password != nullptr ? PasswordRing(password) : NewRing();
    for (int i = 0; i < keys; i++) {
      CryptoKey *key = TestKey_New("AES-128");
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), KEYSAFE_SUCCESS);
      CryptoKey_Free(key);
    }
    return ring;
  }

  // With the prefix a name reaches the encrypted object; Path(name) alone reaches the inner file
  // that holds it.
  std::string Id(const std::string &name) const { return "encobj://" + Path(name); }

  // Also checks on each call, failed ones included, that the caller's parameters come back
  // unchanged. The identifier is a strdup copy, so it is compared before it is freed.
  ObjLibError Create(const std::string &id, uint64_t size, KeySafeUserRing *ring,
                     uint32_t action = FILEIO_OPEN_CREATE_SAFE) {
    ObjLibExtParams *ext = nullptr;
    EXPECT_EQ(ObjLib_CreateExtParams(WinScratch().c_str(), OBJLIB_BE_ENCOBJ, OBJLIB_CLASS_VDISK,
                                     0, nullptr, nullptr, &ext),
              OBJLIB_SUCCESS);
    ext->keyRing = ring;
    ObjLibCreateParams params = {strdup(id.c_str()), size, action, kAccessRW, 384, ext};
    ObjLibError err = ObjLib_Create(&params);
    /* Everything the back end borrowed is back in place. */
    EXPECT_EQ(std::string(params.objectID), id);
    EXPECT_EQ(params.size, size);
    EXPECT_EQ(ext->keyRing, ring);
    EXPECT_EQ(ext->beType, OBJLIB_BE_ENCOBJ);
    free(params.objectID);
    ObjLib_FreeExtParams(&ext);
    return err;
  }
  // A short or failed read fails the test but still returns `length` bytes, so comparisons stay
  // within bounds.
  std::string Read(ObjLibHandle handle, uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    EXPECT_EQ(ObjLib_Read(handle, out.data(), length, offset), OBJLIB_SUCCESS);
    return out;
  }
  void Write(ObjLibHandle handle, uint64_t offset, const std::string &bytes) {
    EXPECT_EQ(ObjLib_Write(handle, bytes.data(), bytes.size(), offset), OBJLIB_SUCCESS);
  }
  void Close(ObjLibHandle *handle) { EXPECT_EQ(ObjLib_Close(handle), OBJLIB_SUCCESS); }
  /* The inner object's bytes. */
  std::string Stored(const std::string &name) const { return ReadScratch(name); }
  // Replaces as many bytes as it is given, so nothing after them moves and the file keeps its
  // length.
  void Patch(const std::string &name, size_t at, const std::string &bytes) {
    std::string stored = ReadScratch(name);
    stored.replace(at, bytes.size(), bytes);
    WriteScratch(name, stored);
  }
};

// The header takes 36 bytes: magic at 0, version at 8, data offset at 12, logical size at 20,
// key-safe text length at 28. The text starts at 4096. With at most 4096 bytes of text, the data
// starts at 8192.
TEST_F(EncObjBETest, CreateLaysOutHeaderKeySafeAndZeroedData) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("obj"), 10000, ring), OBJLIB_SUCCESS);
  std::string stored = Stored("obj");
  ASSERT_GE(stored.size(), 36u);
  EXPECT_EQ(stored.substr(0, 8), "ENCOBJBE");
  uint32_t version;
  memcpy(&version, stored.data() + 8, 4);
  EXPECT_EQ(version, 1u);
  uint64_t textLength = U64At(stored, 28);
  EXPECT_GT(textLength, 0u);
  EXPECT_LE(textLength, 4096u);
  EXPECT_EQ(U64At(stored, 12), 8192u);
  EXPECT_EQ(U64At(stored, 20), 10000u);
  EXPECT_EQ(stored.substr(36, 4096 - 36), std::string(4096 - 36, '\0'));
  // The text is followed by zero bytes, so strlen must agree with the length in the header.
  EXPECT_EQ(strlen(stored.c_str() + 4096), textLength);
  /* The inner object spans the data offset and the size rounded up to a unit, all zeros. */
  ASSERT_EQ(stored.size(), 8192u + 12288u);
  EXPECT_EQ(stored.substr(8192), std::string(12288, '\0'));

  ObjLibHandle handle = MustOpen(Id("obj"), ring);
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(handle, &size), OBJLIB_SUCCESS);
  EXPECT_EQ(size, 10000u);
  // The stored data is all zeros here, and it must read back as zeros rather than as the
  // decryption of zeros.
  EXPECT_EQ(Read(handle, 0, 10000), std::string(10000, '\0'));
  Close(&handle);
}

/* Rings with more entries have longer key-safe texts; past 4096 bytes the header is read a
 * second time at its full length, and the data offset follows the text. */
TEST_F(EncObjBETest, LongKeySafesMoveTheDataOffset) {
  struct Case {
    int keys;
  };
  const Case kCases[] = {{0}, {12}, {40}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.keys);
    KeySafeUserRing *ring = Ring("pw", c.keys);
    std::string name = "keys" + std::to_string(c.keys);
    ASSERT_EQ(Create(Id(name), 3000, ring), OBJLIB_SUCCESS);
    std::string stored = Stored(name);
    uint64_t textLength = U64At(stored, 28);
    // Rounds the end of the text up to a unit: a text of 1000 bytes gives 9191 / 4096 = 2 units,
    // or 8192, and one of 4097 bytes gives 3 units, or 12288.
    uint64_t dataOffset = (4096 + textLength + kUnit - 1) / kUnit * kUnit;
    EXPECT_EQ(U64At(stored, 12), dataOffset);
    EXPECT_EQ(stored.size(), dataOffset + kUnit);
    ObjLibHandle handle = MustOpen(Id(name), ring);
    Write(handle, 10, "abc");
    // The explicit length is needed because the expected string begins with a zero byte. Bytes 8,
    // 9, 13 and 14 were not written and must still be zero.
    EXPECT_EQ(Read(handle, 8, 7), std::string("\0\0abc\0\0", 7));
    Close(&handle);
    // Makes sure the largest ring really passes 4096 bytes; otherwise the case of the second
    // header read would go untested.
    if (c.keys == 40) {
      EXPECT_GT(textLength, 4096u);
    }
  }
}

TEST_F(EncObjBETest, WritesRoundTripAndKeepTheRestOfTheirUnits) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("rt"), 20000, ring), OBJLIB_SUCCESS);
  std::string expected(20000, '\0');
  struct Piece {
    uint64_t offset;
    size_t length;
  };
  // In order: a whole unit, a few bytes inside a sector, a span over the unit edge at 4096, a long
  // span from 5000 to 13999, a whole unit over the tail of that span, two bytes astride the sector
  // edge at 512, and the last byte of the object.
  const Piece kPieces[] = {{0, 4096}, {100, 10}, {4000, 200}, {5000, 9000}, {12288, 4096},
                           {511, 2}, {19999, 1}};
  ObjLibHandle handle = MustOpen(Id("rt"), ring);
  char seed = 'A';
  for (const Piece &p : kPieces) {
    std::string bytes = Pattern(p.length, seed++);
    Write(handle, p.offset, bytes);
    // Applied in the same order as the writes, so where pieces overlap the later one wins in both.
    expected.replace(p.offset, p.length, bytes);
  }
  Close(&handle);
  /* Nothing of the data is stored in clear. */
  std::string stored = Stored("rt");
  // These 64 bytes come from the 9000-byte piece, so they are patterned data and not zeros, which
  // would be found anywhere.
  EXPECT_EQ(stored.find(expected.substr(5000, 64)), std::string::npos);
  handle = MustOpen(Id("rt"), ring);
  EXPECT_EQ(FirstDifference(Read(handle, 0, 20000), expected), std::string::npos);
  EXPECT_EQ(FirstDifference(Read(handle, 97, 20), expected.substr(97, 20)), std::string::npos);
  // Takes the last byte of the first unit, all of the second and the first byte of the third.
  EXPECT_EQ(FirstDifference(Read(handle, 4095, 4098), expected.substr(4095, 4098)),
            std::string::npos);
  Close(&handle);
}

TEST_F(EncObjBETest, WritingPastTheLogicalSizeRaisesIt) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("grow"), 100, ring), OBJLIB_SUCCESS);
  ObjLibHandle handle = MustOpen(Id("grow"), ring);
  Write(handle, 50, "inside");
  // A write that ends at 56 stays within the 100 bytes and leaves the size field alone.
  EXPECT_EQ(U64At(Stored("grow"), 20), 100u);
  Write(handle, 9000, "beyond");
  // 9000 + 6 = 9006. The handle is still open, so the header has to be updated by the write itself
  // and not at close.
  EXPECT_EQ(U64At(Stored("grow"), 20), 9006u);
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(handle, &size), OBJLIB_SUCCESS);
  EXPECT_EQ(size, 9006u);
  Close(&handle);
  handle = MustOpen(Id("grow"), ring);
  // The gap from 56 to 9000 must read as zeros, both the part within the old size and the part
  // beyond it.
  EXPECT_EQ(Read(handle, 0, 9006),
            std::string(50, '\0') + "inside" + std::string(9000 - 56, '\0') + "beyond");
  Close(&handle);
}

/* A shrink clears what it drops, so growing again reads zeros there, for ends in the middle of a
 * sector, on a sector edge and on a unit edge; also when shrunk by identifier. */
TEST_F(EncObjBETest, GrowingAfterAShrinkReadsZeros) {
  struct Case {
    uint64_t shrinkTo;
    bool byIdentifier;
  };
  // 5000 lies 392 bytes into the sector that starts at 4608, 5120 is 10 * 512, and 8192 is two
  // units. The rows that shrink by identifier cut on sector edges only.
  const Case kCases[] = {{5000, false}, {5120, false}, {8192, false}, {100, false},
                         {5120, true},  {8192, true}};
  KeySafeUserRing *ring = Ring("pw");
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.shrinkTo);
    std::string name = "shrink" + std::to_string(index++);
    ASSERT_EQ(Create(Id(name), 12000, ring), OBJLIB_SUCCESS);
    std::string bytes = Pattern(12000, 'k');
    ObjLibHandle handle = MustOpen(Id(name), ring);
    Write(handle, 0, bytes);
    if (c.byIdentifier) {
      Close(&handle);
      // The handle is closed first and `ring` is not passed, so this shrink works from the
      // identifier alone.
      EXPECT_EQ(ObjLib_TruncateByObjID(Id(name).c_str(), c.shrinkTo, OBJLIB_CLASS_VDISK, nullptr),
                OBJLIB_SUCCESS);
      handle = MustOpen(Id(name), ring);
    } else {
      EXPECT_EQ(ObjLib_Truncate(handle, c.shrinkTo, nullptr), OBJLIB_SUCCESS);
    }
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(handle, &size), OBJLIB_SUCCESS);
    EXPECT_EQ(size, c.shrinkTo);
    // The inner object shrinks too, but only to whole units: 5000 and 8192 both leave 8192 + 8192
    // bytes, and 100 leaves 8192 + 4096.
    EXPECT_EQ(Stored(name).size(), 8192 + (c.shrinkTo + kUnit - 1) / kUnit * kUnit);
    EXPECT_EQ(ObjLib_Truncate(handle, 12000, nullptr), OBJLIB_SUCCESS);
    Close(&handle);
    handle = MustOpen(Id(name), ring);
    // Old pattern bytes showing up after `shrinkTo` would mean that the shrink had left dropped
    // data in the last kept unit.
    EXPECT_EQ(FirstDifference(Read(handle, 0, 12000),
                              bytes.substr(0, c.shrinkTo) + std::string(12000 - c.shrinkTo, '\0')),
              std::string::npos);
    Close(&handle);
  }
}

TEST_F(EncObjBETest, CreatingOverAnExistingObjectKeepsOrEmptiesIt) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("again"), 6000, ring), OBJLIB_SUCCESS);
  ObjLibHandle handle = MustOpen(Id("again"), ring);
  Write(handle, 0, "precious");
  Close(&handle);
  // Everything between the header block and the data, kept to compare after the object is emptied.
  std::string keySafe = Stored("again").substr(4096, 4096);

  /* Open or create: the object and its key stay as they are. */
  EXPECT_EQ(Create(Id("again"), 6000, Ring("other"), FILEIO_OPEN_CREATE), OBJLIB_SUCCESS);
  handle = MustOpen(Id("again"), ring);
  EXPECT_EQ(Read(handle, 0, 8), "precious");
  Close(&handle);

  /* Create or truncate: the data goes, the key safe stays, the new size holds. */
  EXPECT_EQ(Create(Id("again"), 10000, ring, FILEIO_OPEN_CREATE_EMPTY), OBJLIB_SUCCESS);
  std::string stored = Stored("again");
  EXPECT_EQ(stored.substr(4096, 4096), keySafe);
  EXPECT_EQ(U64At(stored, 20), 10000u);
  EXPECT_EQ(stored.size(), 8192u + 12288u);
  handle = MustOpen(Id("again"), ring);
  // Zeros from the start show that "precious" is gone, and the open shows that the kept key safe
  // still unseals with the same ring.
  EXPECT_EQ(Read(handle, 0, 10000), std::string(10000, '\0'));
  Close(&handle);
}

TEST_F(EncObjBETest, DamagedHeadersAreRefusedWith20) {
  struct Case {
    const char *name;
    size_t at;
    std::string bytes;
  };
  // Each row damages one field of an otherwise good object. 10485761 is 10 * 1024 * 1024 + 1. A
  // text length of 4097 ends at 4096 + 4097 = 8193, one byte past the data offset of 8192. Offset
  // 4100 is the fifth byte of the text. The version bytes need an explicit length because they
  // contain zeros.
  const Case kCases[] = {
      {"magic", 0, "ENCOBJBF"},
      {"version", 8, std::string("\x02\0\0\0", 4)},
      {"data offset below 8192", 12, U64Bytes(4096)},
      {"data offset too far", 12, U64Bytes(10485761)},
      {"key safe too long", 28, U64Bytes(10485761)},
      {"key safe past the data offset", 28, U64Bytes(4097)},
      {"key safe text damaged", 4100, "#"},
      {"key safe cut short", 28, U64Bytes(40)},
  };
  KeySafeUserRing *ring = Ring("pw");
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = "bad" + std::to_string(index++);
    // A new object for each row, so that damage does not add up from one row to the next.
    ASSERT_EQ(Create(Id(name), 100, ring), OBJLIB_SUCCESS);
    Patch(name, c.at, c.bytes);
    ObjLibHandle handle = 0;
    EXPECT_EQ(Open(Id(name), ring, &handle), OBJLIB_ENCOBJ);
    // A refused open must leave the caller's handle at 0.
    EXPECT_EQ(handle, 0u);
  }
  EXPECT_GE(LogLines_Count("OBJLIB-encObjBE :EncObjBEOpen: Wrong header magic number"), 1);
}

TEST_F(EncObjBETest, WrongPasswordsKeysAndMissingRingsAreRefused) {
  CryptoKey *key = TestKey_New("AES-128");
  KeySafeUserRing *keyRing = Ring(nullptr);
  ASSERT_EQ(KeySafeUserRing_AddKey(keyRing, key), KEYSAFE_SUCCESS);
  ASSERT_EQ(Create(Id("keyed"), 100, keyRing), OBJLIB_SUCCESS);
  ObjLibHandle handle = 0;
  EXPECT_EQ(Open(Id("keyed"), Ring("pw"), &handle), OBJLIB_ENCOBJ);
  EXPECT_EQ(Open(Id("keyed"), Ring(nullptr, 1), &handle), OBJLIB_ENCOBJ);
  EXPECT_EQ(Open(Id("keyed"), nullptr, &handle), OBJLIB_ENCOBJ);
  // One line for each of the three opens above: a password for an object sealed with a key, a
  // different key, and no ring.
  EXPECT_GE(LogLines_Count("OBJLIB-encObjBE :EncObjBEOpen: Failed to unseal keySafe"), 3);
  /* The same key in a ring of its own opens it. */
  KeySafeUserRing *again = Ring(nullptr);
  ASSERT_EQ(KeySafeUserRing_AddKey(again, key), KEYSAFE_SUCCESS);
  // Freed before the open, so the ring must be able to use the key without the test's own hold on
  // it.
  CryptoKey_Free(key);
  ASSERT_EQ(Open(Id("keyed"), again, &handle), OBJLIB_SUCCESS);
  Close(&handle);

  ASSERT_EQ(Create(Id("pw"), 100, Ring("secret")), OBJLIB_SUCCESS);
  // Passwords differing only in case do not match.
  EXPECT_EQ(Open(Id("pw"), Ring("Secret"), &handle), OBJLIB_ENCOBJ);
  /* Creating without a ring seals for no one: refused, nothing left behind. */
  EXPECT_EQ(Create(Id("none"), 100, nullptr), OBJLIB_ENCOBJ);
  // Looks at the plain path, where a leftover inner object would show up.
  EXPECT_FALSE(ObjLib_Exists(Path("none").c_str()));
}

TEST_F(EncObjBETest, UnlinkShredsTheKeySafeAndDeletes) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("gone"), 100, ring), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Unlink(Id("gone").c_str(), 0, nullptr), OBJLIB_SUCCESS);
  EXPECT_FALSE(ObjLib_Exists(Path("gone").c_str()));
  EXPECT_NE(ObjLib_Unlink(Id("gone").c_str(), 0, nullptr), OBJLIB_SUCCESS);

  /* A delete that fails at the end still leaves the object unreadable. */
  ASSERT_EQ(Create(Id("held"), 100, ring), OBJLIB_SUCCESS);
  ObjLibHandle holder = 0;
  ObjLibOpenParams params = {};
  std::string path = Path("held");
  params.objectID = path.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  // Opens the inner file by its plain path, without a ring, to keep it in use while the object is
  // unlinked.
  ASSERT_EQ(ObjLib_Open(&params, &holder), OBJLIB_SUCCESS);
  ObjLibError err = ObjLib_Unlink(Id("held").c_str(), 0, nullptr);
  Close(&holder);
  // Whether the open holder makes the delete fail is left open. If it does, the file is still
  // there, and even the right ring must no longer open it.
  if (err != OBJLIB_SUCCESS) {
    ObjLibHandle handle = 0;
    EXPECT_EQ(Open(Id("held"), ring, &handle), OBJLIB_ENCOBJ);
  }
}

TEST_F(EncObjBETest, OnlySynchronousSingleEntryRequestsAreServed) {
  KeySafeUserRing *ring = Ring("pw");
  ASSERT_EQ(Create(Id("req"), 100, ring), OBJLIB_SUCCESS);
  ObjLibHandle handle = MustOpen(Id("req"), ring);
  char buffer[16];
  IOVecEntry entry = {buffer, sizeof buffer};
  int calls = 0;
  ObjLibIORequest request = CountingRequest(&entry, &calls);
  // A request with a callback is asynchronous: it is turned down at once, and the callback must
  // not run.
  EXPECT_EQ(ObjLib_Queue(handle, &request), OBJLIB_INVALID);
  EXPECT_EQ(calls, 0);
  request.callback = nullptr;
  // Now synchronous, but its length of 8 disagrees with the 16 bytes of its only entry, so it is
  // refused as well.
  request.length = 8;
  EXPECT_EQ(ObjLib_Queue(handle, &request), OBJLIB_INVALID);
  // Starts as true so that the check below passes only if the call really stores false.
  bool isAsync = true;
  EXPECT_EQ(ObjLib_IsHandleAsync(handle, &isAsync), OBJLIB_SUCCESS);
  EXPECT_FALSE(isAsync);
  EXPECT_EQ(ObjLib_Sync(handle), OBJLIB_SUCCESS);
  Close(&handle);

  const ObjLibBEOps *ops = ObjLib_GetBEOps(OBJLIB_BE_ENCOBJ);
  char *uri = nullptr;
  // The back end's table is called directly here. The prefix is put before the name as it stands,
  // and the caller frees the string.
  EXPECT_EQ(ops->uriForName(nullptr, "C:\\x", &uri), OBJLIB_SUCCESS);
  EXPECT_STREQ(uri, "encobj://C:\\x");
  free(uri);
  EXPECT_EQ(ops->uriForName(nullptr, nullptr, &uri), OBJLIB_INVALID);
}

}  // namespace
