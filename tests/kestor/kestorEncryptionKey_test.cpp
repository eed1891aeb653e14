/* Encrypted flat disks through the front door: data keys sealed under a user ring (password and
 * key rings), written, closed, reopened and read; the key safe read and replaced, the keys
 * re-sealed by the chain's rekey, the descriptor sealed and unsealed; wrong rings refused. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "diskSupport.h"
#include "encryptedDiskSupport.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"

namespace {

// Create() seals the new data key under this id. The stored descriptor writes it as eight hex
// digits, so 0x42 appears there as keyID=00000042.
constexpr uint32_t kKeyId = 0x42;
constexpr uint64_t kSectors = 64;

// Fixture that owns the user rings and the opened handles of one test. Create() lays down an
// encrypted disk, Open() and its wrappers reach it through Kestor_OpenByPath, and each successful
// open is noted in open_ until Close() takes it out. TearDown() closes what is left before it
// destroys the rings.
class EncryptedDiskTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    right_ = PasswordRing({"right"});
    other_ = PasswordRing({"other"});
    // Holds both passwords, for the case where the descriptor and the data key are sealed under
    // different ones and neither ring alone opens the disk.
    both_ = PasswordRing({"right", "other"});
    wrong_ = PasswordRing({"wrong"});
    keyRing_ = KeyRing();
    wrongKey_ = KeyRing();
  }
  void TearDown() override {
    // Closes handles that a test left open, for instance when an ASSERT returned early. It calls
    // Kestor_CloseHandle directly because Close() would erase from the vector being iterated.
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(KESTOR_SUCCESS, Kestor_CloseHandle(handle));
    }
    for (KeySafeUserRing *ring : {right_, other_, both_, wrong_, keyRing_, wrongKey_}) {
      KeySafeUserRing_Destroy(ring);
    }
    DiskTest::TearDown();
  }

  /* disk.sprx over a zeroed disk-flat.img, a new data key sealed under `ring` in its
   * "encryptionKeys". */
  void Create(KeySafeUserRing *ring) {
    // 64 sectors of 512 bytes make 32768 zero bytes. Both files are written anew, so a test that
    // calls Create() again starts from a blank disk with a new key.
    WriteScratch("disk-flat.img", std::string(kSectors * 512, '\0'));
    DescriptorSpec spec;
    spec.extents = "RW " + std::to_string(kSectors) + " FLAT \"disk-flat.img\" 0\n";
    WriteScratch("disk.sprx", WithNewDataKey(DescriptorText(spec), ring, kKeyId));
  }
  // Wraps the open so that a successful handle is recorded for TearDown(). The handle is set to
  // null first, since callers test it after a refused open.
  KestorError Open(const KeySafeUserRing *ring, uint32_t flags, KestorHandle **handle) {
    *handle = nullptr;
    KestorError error =
        Kestor_OpenByPath(Path("disk.sprx").c_str(), flags, RingParam(ring), handle);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*handle);
    }
    return error;
  }
  /* disk.sprx over a.img in clear, opened read/write. */
  KestorHandle *ClearDisk() {
    // This replaces disk.sprx, so a test that used an encrypted disk closes its handle before
    // coming here.
    WriteFlat("a.img", 'a', 8);
    DescriptorSpec spec;
    spec.extents = "RW 8 FLAT \"a.img\" 0\n";
    WriteDescriptor("disk.sprx", spec);
    return MustOpen(nullptr);
  }
  // Records a failed open without ending the test: gtest's fatal assertions need a void function,
  // and this one returns the handle. Callers therefore check the result for null themselves.
  KestorHandle *MustOpen(const KeySafeUserRing *ring, uint32_t flags = OPEN_LOCK) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(KESTOR_SUCCESS, Open(ring, flags, &handle));
    return handle;
  }
  void Close(KestorHandle *handle) {
    // The handle leaves the list first, otherwise TearDown() would close it a second time.
    std::erase(open_, handle);
    EXPECT_EQ(KESTOR_SUCCESS, Kestor_CloseHandle(handle));
  }
  /* Writes the pattern at sectors 3 to 9 and closes. */
  void WritePattern(const KeySafeUserRing *ring) {
    KestorHandle *handle = MustOpen(ring);
    // A fatal failure here returns from this helper only, and the calling test runs on. A handle
    // left open by the write check below is still in open_ and gets closed at teardown.
    ASSERT_NE(nullptr, handle);
    // Seven sectors from sector 3 end at sector 9 and take 7 * 512 = 3584 bytes.
    std::string data = Pattern('p', 3, 7);
    ASSERT_EQ(KESTOR_SUCCESS, Kestor_WriteSectors(handle, 3, 7, data.data(), nullptr, nullptr));
    Close(handle);
  }
  /* Opens read-only with `ring`, reads sectors 3 to 9 and closes. */
  std::string ReadPattern(const KeySafeUserRing *ring) {
    KestorHandle *handle = MustOpen(ring, OPEN_LOCK | OPEN_RDONLY);
    if (handle == nullptr) {
      // A text that cannot equal the pattern, so the caller's comparison fails as well.
      return "(not opened)";
    }
    // Prefilled with '?', so bytes that the read does not deliver are visible in the comparison.
    std::string data(7 * 512, '?');
    EXPECT_EQ(KESTOR_SUCCESS, Kestor_ReadSectors(handle, 3, 7, data.data(), nullptr, nullptr));
    Close(handle);
    return data;
  }
  KestorError OpenError(const KeySafeUserRing *ring) {
    KestorHandle *handle = nullptr;
    KestorError error = Open(ring, OPEN_LOCK | OPEN_RDONLY, &handle);
    // An unexpected success is closed at once, so the next open in the test does not meet a handle
    // that still holds the disk.
    if (handle != nullptr) {
      Close(handle);
    }
    return error;
  }
  /* The disk's key safe text, unlocked with `ring`: its data keys. */
  static KestorDataKeyList *Unlock(const char *text, const KeySafeUserRing *ring,
                                   KeySafeError *unlocked) {
    KeySafe *safe = nullptr;
    EXPECT_EQ(KEYSAFE_SUCCESS, KeySafe_Import(text, strlen(text), &safe));
    *unlocked = KeySafe_Unlock(nullptr, safe, ring);
    // The list is created whether or not the ring fits, so the caller has one to destroy in both
    // cases; after a refusal nothing is imported into it.
    KestorDataKeyList *list = KestorDataKeyListCreate();
    const uint8_t *data = nullptr;
    size_t size = 0;
    if (*unlocked == KEYSAFE_SUCCESS && KeySafe_GetData(safe, &data, &size) == KEYSAFE_SUCCESS) {
      KestorDataKeyListImport(list, reinterpret_cast<const char *>(data), size);
    }
    // The safe goes only after the import, which reads from the data pointer that the safe handed
    // out.
    KeySafe_Destroy(safe);
    return list;
  }
  /* The disk's data keys sealed anew under `ring`, as text. */
  static std::string Reseal(const char *text, const KeySafeUserRing *from,
                            const KeySafeUserRing *to) {
    KeySafeError unlocked = KEYSAFE_ERROR_UNKNOWN;
    KestorDataKeyList *list = Unlock(text, from, &unlocked);
    EXPECT_EQ(KEYSAFE_SUCCESS, unlocked);
    // The same data keys go into the new safe and only the sealing changes, which is why sectors
    // written earlier stay readable under the new ring.
    std::string out = SealKeyList(to, list);
    KestorDataKeyListDestroy(list);
    return out;
  }
  std::string KeySafeText(KestorHandle *handle, uint32_t *keyId) {
    char *text = nullptr;
    EXPECT_EQ(KESTOR_SUCCESS, Kestor_GetEncryptionKey(handle, &text, keyId));
    // A null text, as a disk in clear gives, becomes "(none)". The text is copied into a string
    // before the C buffer is freed.
    std::string out = text != nullptr ? text : "(none)";
    free(text);
    return out;
  }

  KeySafeUserRing *right_ = nullptr;
  KeySafeUserRing *other_ = nullptr;
  KeySafeUserRing *both_ = nullptr;
  KeySafeUserRing *wrong_ = nullptr;
  KeySafeUserRing *keyRing_ = nullptr;
  KeySafeUserRing *wrongKey_ = nullptr;
  // Handles that Open() returned and Close() has not yet taken back.
  std::vector<KestorHandle *> open_;
};

// Write and read go through separate opens, so the data must survive the close and be decrypted
// from the file. The refusals come last, when the disk is known to open with its own ring.
TEST_F(EncryptedDiskTest, DisksRoundTripUnderTheirRingAndRefuseEveryOther) {
  struct Case {
    const char *name;
    KeySafeUserRing *ring;
    KeySafeUserRing *refused;
  };
  const Case kCases[] = {
      {"password ring", right_, wrong_},
      {"key ring", keyRing_, wrongKey_},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    KeySafeUserRing *ring = c.ring;
    Create(ring);
    WritePattern(ring);
    EXPECT_EQ(Pattern('p', 3, 7), ReadPattern(ring));
    /* What reached the file is no plain sector. */
    std::string raw = ReadScratch("disk-flat.img");
    // Sector 5 lies inside the written range 3 to 9, so its first 16 bytes would be found if the
    // data had been stored in clear.
    EXPECT_EQ(std::string::npos, raw.find(SectorPattern('p', 5).substr(0, 16)));

    EXPECT_EQ(KESTOR_NEEDKEY, OpenError(c.refused));
    EXPECT_EQ(KESTOR_NEEDKEY, OpenError(nullptr));
    /* An open that does no I/O needs no key. */
    KestorHandle *noIO = nullptr;
    EXPECT_EQ(KESTOR_SUCCESS, Open(c.refused, OPEN_RDONLY | OPEN_NOIO, &noIO));
    if (noIO != nullptr) {
      Close(noIO);
    }
  }
}

TEST_F(EncryptedDiskTest, TheKeySafeReadsBackSealedAndUnlocksOnlyWithTheRing) {
  Create(right_);
  KestorHandle *handle = MustOpen(right_, OPEN_LOCK | OPEN_RDONLY);
  ASSERT_NE(nullptr, handle);
  uint32_t keyId = 0;
  std::string text = KeySafeText(handle, &keyId);
  EXPECT_EQ(kKeyId, keyId);
  // The password itself must not appear in the text of the safe.
  EXPECT_EQ(std::string::npos, text.find("right"));
  KeySafeError unlocked = KEYSAFE_ERROR_UNKNOWN;
  KestorDataKeyList *list = Unlock(text.c_str(), right_, &unlocked);
  EXPECT_EQ(KEYSAFE_SUCCESS, unlocked);
  CryptoDataKey *key = KestorDataKeyListFind(list, kKeyId);
  EXPECT_NE(nullptr, key);
  // The key found is released separately from the list, which is destroyed on its own.
  CryptoDataKey_Release(key);
  KestorDataKeyListDestroy(list);
  // Unlock() returns a new list even when the ring is refused, so the former one has to be
  // destroyed before the variable is reused.
  list = Unlock(text.c_str(), wrong_, &unlocked);
  EXPECT_NE(KEYSAFE_SUCCESS, unlocked);
  KestorDataKeyListDestroy(list);
  Close(handle);

  /* A disk in clear has none. */
  handle = ClearDisk();
  // Starts at 7 so that the 0 expected below can only come from the call.
  keyId = 7;
  EXPECT_EQ("(none)", KeySafeText(handle, &keyId));
  EXPECT_EQ(0u, keyId);
}

TEST_F(EncryptedDiskTest, ASetKeySafeDecidesWhichRingOpensTheDisk) {
  Create(right_);
  WritePattern(right_);
  KestorHandle *handle = MustOpen(right_);
  ASSERT_NE(nullptr, handle);
  uint32_t keyId = 0;
  std::string resealed = Reseal(KeySafeText(handle, &keyId).c_str(), right_, keyRing_);
  ASSERT_EQ(KESTOR_SUCCESS, Kestor_SetEncryptionKey(handle, resealed.c_str(), kKeyId));
  /* Written back at once: the stored descriptor holds the new safe before the close. */
  std::string stored = ReadScratch("disk.sprx");
  EXPECT_NE(std::string::npos, stored.find("keyID=00000042\n"));
  // The open handle reports the new safe too, not the one it was opened with.
  EXPECT_EQ(resealed, KeySafeText(handle, &keyId));
  Close(handle);
  // The pattern was written before the safe was replaced. It still reads because the key inside is
  // unchanged.
  EXPECT_EQ(Pattern('p', 3, 7), ReadPattern(keyRing_));
  EXPECT_EQ(KESTOR_NEEDKEY, OpenError(right_));
}

TEST_F(EncryptedDiskTest, BadKeySafesAndHandlesAreRefusedAndChangeNothing) {
  Create(right_);
  std::string before = ReadScratch("disk.sprx");
  KestorHandle *handle = MustOpen(right_);
  KestorHandle *readOnly = nullptr;
  ASSERT_NE(nullptr, handle);
  uint32_t keyId = 0;
  // The case table below keeps pointers into this string, so it must not change or go out of scope
  // while the cases run.
  std::string text = KeySafeText(handle, &keyId);
  Close(handle);
  handle = MustOpen(right_);
  struct Case {
    const char *name;
    bool readOnly;
    bool noHandle;
    const char *text;
    uint32_t keyId;
    uint32_t code;
    const char *line;
  };
  const Case kCases[] = {
      {"no handle", false, true, text.c_str(), kKeyId, KESTOR_INVAL, "Invalid handle."},
      {"no text", false, false, nullptr, kKeyId, KESTOR_INVAL, "Invalid keySafe."},
      {"empty text", false, false, "", kKeyId, KESTOR_INVAL, "Invalid keySafe."},
      {"key id 0", false, false, text.c_str(), 0, KESTOR_INVAL, "Invalid keyId 0."},
      {"no key safe", false, false, "not a key safe", kKeyId, KESTOR_KEYSAFE,
       "Kestor_SetEncryptionKey: Failed to set keySafe and keyId"},
      {"read-only disk", true, false, text.c_str(), kKeyId, KESTOR_RDONLY,
       "Failed to set keySafe and keyId"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // This case must stay last: it closes the writable handle and sets it to null, so a later case
    // would pass a null handle. The writable handle goes before the same disk is opened again with
    // OPEN_LOCK.
    if (c.readOnly) {
      Close(handle);
      handle = nullptr;
      readOnly = MustOpen(right_, OPEN_LOCK | OPEN_RDONLY);
    }
    // Emptied for each case, so a line logged by an earlier one cannot satisfy the check.
    LogLines_Clear();
    KestorError error = Kestor_SetEncryptionKey(
        c.noHandle ? nullptr : c.readOnly ? readOnly : handle, c.text, c.keyId);
    // The low byte is the code; the bits above may carry a nested error, as with KESTOR_KEYSAFE,
    // and are left out of the comparison.
    EXPECT_EQ(c.code, static_cast<uint32_t>(error) & 0xff);
    EXPECT_TRUE(LogLines_Mention(c.line));
    EXPECT_EQ(before, ReadScratch("disk.sprx"));
  }
  // The outputs start as values other than null and 0, to show that the failing call resets both.
  // This pointer is never dereferenced here.
  char *out = reinterpret_cast<char *>(1);
  keyId = 9;
  EXPECT_EQ(KESTOR_INVAL, Kestor_GetEncryptionKey(nullptr, &out, &keyId));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(0u, keyId);
  EXPECT_TRUE(LogLines_Mention("Kestor_GetEncryptionKey: Invalid handle."));
}

TEST_F(EncryptedDiskTest, TheChainsRekeyReSealsTheKeysUnderANewRing) {
  Create(right_);
  WritePattern(right_);
  KestorHandle *handle = MustOpen(right_);
  ASSERT_NE(nullptr, handle);
  DiskChain *chain = handle->chain;
  KeySafeUserRing *empty = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&empty));
  KestorDataKeyList *keys = KestorDataKeyListCreate();
  // A ring with no entries is refused, and the rekey below then succeeds on the same chain with
  // the same key list.
  EXPECT_EQ(KESTOR_NOKEY, chain->interface->Rekey(chain, keys, empty));
  ASSERT_EQ(KESTOR_SUCCESS, chain->interface->Rekey(chain, keys, other_));
  KestorDataKeyListDestroy(keys);
  KeySafeUserRing_Destroy(empty);
  Close(handle);
  EXPECT_EQ(Pattern('p', 3, 7), ReadPattern(other_));
  EXPECT_EQ(KESTOR_NEEDKEY, OpenError(right_));

  /* A read-only disk is not rekeyed, nor one in clear. */
  handle = MustOpen(other_, OPEN_LOCK | OPEN_RDONLY);
  keys = KestorDataKeyListCreate();
  EXPECT_EQ(KESTOR_RDONLY, handle->chain->interface->Rekey(handle->chain, keys, right_));
  Close(handle);
  handle = ClearDisk();
  // The chain of the clear disk is writable, so this refusal comes from the missing encryption and
  // not from the open mode.
  EXPECT_EQ(KESTOR_NOTENCRYPTED, handle->chain->interface->Rekey(handle->chain, keys, right_));
  KestorDataKeyListDestroy(keys);
}

TEST_F(EncryptedDiskTest, ReencryptingSealsTheDescriptorUnderANewRingAndBack) {
  Create(right_);
  WritePattern(right_);
  KestorHandle *handle = MustOpen(right_);
  ASSERT_NE(nullptr, handle);
  // Only the descriptor is sealed under the new ring. The data key inside it remains sealed under
  // right_, so the disk now has two layers with different passwords.
  ASSERT_EQ(KESTOR_SUCCESS, Kestor_ReencryptDescriptor(handle, other_));
  Close(handle);
  std::string sealed = ReadScratch("disk.sprx");
  // Both words stand in the plain descriptor, one from the key safe entry and one from the extent
  // line, so their absence shows that the text was sealed.
  EXPECT_EQ(std::string::npos, sealed.find("encryptionKeys"));
  EXPECT_EQ(std::string::npos, sealed.find("disk-flat.img"));
  /* The descriptor needs the new ring, the data key the old one. */
  EXPECT_NE(KESTOR_SUCCESS, OpenError(right_));
  EXPECT_NE(KESTOR_SUCCESS, OpenError(other_));
  EXPECT_EQ(Pattern('p', 3, 7), ReadPattern(both_));
  handle = MustOpen(both_);
  ASSERT_NE(nullptr, handle);
  KestorInfo *info = nullptr;
  ASSERT_EQ(KESTOR_SUCCESS, Kestor_GetInfo(handle, &info));
  EXPECT_EQ(1, info->sealedDescriptor);
  // The sealed descriptor and the key safe are reported independently; sealing the first does not
  // remove the second.
  EXPECT_EQ(1, info->hasKeySafe);
  Kestor_FreeInfo(info);

  /* Without a ring it is written in clear again. */
  ASSERT_EQ(KESTOR_SUCCESS, Kestor_ReencryptDescriptor(handle, nullptr));
  Close(handle);
  EXPECT_NE(std::string::npos, ReadScratch("disk.sprx").find("encryptionKeys"));
  // The password of the data key is enough again, since its own sealing was not touched in either
  // direction.
  EXPECT_EQ(Pattern('p', 3, 7), ReadPattern(right_));
}

}  // namespace
