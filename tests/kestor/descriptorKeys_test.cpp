/* Encrypted descriptors end to end: a new descriptor seals its data key under a user ring, and
 * opening it unlocks the key for its flat extent's I/O. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/cryptoDataKey.h"
#include "extentSupport.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/linkCreateParam.h"
#include "keySafe/keySafe.h"
#include "public/memaligned.h"

namespace {

// SetUp stores one encrypted descriptor and keeps its data key in key_, so a test can compare
// whatever key an open hands out with the key the disk was made with.
class EncryptedDescriptorTest : public ExtentTest {
 protected:
  void SetUp() override {
    KestorCreateTypeTableInit();
    ExtentTest::SetUp();
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring_));
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring_, "right", "AES-128"));
    const CryptoCipher *cipher = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("XTS-AES-256", &cipher));
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_Generate(cipher, &key_));
    path_ = WinScratch() + "\\disk.sprx";
    file_ = WinScratch() + "\\disk-flat.img";
    // 64 sectors of 512 bytes make 32768 zero bytes, the length that the single extent entry
    // declares below.
    WriteScratch("disk-flat.img", std::string(64 * 512, '\0'));
    ExtentCreateParam entry{};
    entry.backingFile = file_.data();
    entry.perm = 2;
    entry.length = 64;
    entry.type = EXTENT_TYPE_FLAT;
    DiskLinkCreateParam params{};
    params.descriptorPath = path_.data();
    params.numExtents = 1;
    params.extents = &entry;
    params.encoding = UNICODE_ENCODING_UTF8;
    // The last value, 0x42, is the key ID. It comes back as keyID=00000042 in the stored text and
    // is the number under which a key list files the data key.
    params.encryption = {true, cipher, ring_, nullptr, 0x42};
    bool created = false;
    ASSERT_EQ(KESTOR_SUCCESS, DescriptorCreate(&params, key_, nullptr, nullptr, false, &created));
  }
  void TearDown() override {
    DescriptorCloseExtents(extents_);
    DescriptorFree(info_);
    CryptoDataKey_Release(key_);
    KeySafeUserRing_Destroy(ring_);
    ExtentTest::TearDown();
  }
  // The result goes straight into info_ without freeing an earlier record, so a test that opens
  // again after a success has to free info_ first. Without withExtents a null list is passed and
  // no extent file is opened.
  KestorError Open(const KeySafeUserRing *ring, uint32_t flags, KestorDataKeyList *list,
                   CryptoDataKey **dataKey, bool withExtents = false) {
    return DescriptorOpen(path_.c_str(), &info_, flags, ring, list,
                          withExtents ? &extents_ : nullptr, dataKey);
  }
  // Encrypts a fixed block as sector 3. XTS mixes the sector number into the result, so two keys
  // can be compared by their output only when block and number are the same. The explicit length
  // keeps zero bytes in the ciphertext from cutting the string.
  static std::string Cipher(CryptoDataKey *key) {
    uint8_t in[512] = {1, 2, 3};
    uint8_t out[512];
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_CryptSector(true, key, 3, in, out));
    return std::string(reinterpret_cast<char *>(out), sizeof out);
  }
  KeySafeUserRing *ring_ = nullptr;
  CryptoDataKey *key_ = nullptr;
  std::string path_;
  std::string file_;
  DescriptorInfo *info_ = nullptr;
  ExtentHeader *extents_ = nullptr;
};

TEST_F(EncryptedDescriptorTest, TheRingUnlocksTheDataKeyOfTheDescriptor) {
  std::string text = ReadScratch("disk.sprx");
  EXPECT_NE(std::string::npos, text.find("version=2\n"));
  EXPECT_NE(std::string::npos, text.find("keyID=00000042\nencryptionKeys=\""));
  KestorDataKeyList *list = KestorDataKeyListCreate();
  CryptoDataKey *found = nullptr;
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_, OPEN_RDONLY, list, &found));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(Cipher(key_), Cipher(found));
  CryptoDataKey_Release(found);
  // The lookup hands out its own reference, which is released separately from the one
  // DescriptorOpen returned.
  found = KestorDataKeyListFind(list, 0x42);
  EXPECT_NE(nullptr, found);  // the caller's list received the key
  CryptoDataKey_Release(found);
  KestorDataKeyListDestroy(list);
}

TEST_F(EncryptedDescriptorTest, WithoutTheRightKeyOnlyAnOpenWithoutIOSucceeds) {
  KeySafeUserRing *wrong = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&wrong));
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(wrong, "wrong", "AES-128"));
  CryptoDataKey *found = nullptr;
  EXPECT_EQ(KESTOR_NEEDKEY, Open(wrong, OPEN_RDONLY, nullptr, &found));
  EXPECT_EQ(KESTOR_NEEDKEY, Open(nullptr, OPEN_RDONLY, nullptr, &found));
  ASSERT_EQ(KESTOR_SUCCESS, Open(wrong, OPEN_RDONLY | OPEN_NOIO, nullptr, &found));
  // OPEN_NOIO lets the open succeed without a data key, and the caller has to expect a null key
  // from it.
  EXPECT_EQ(nullptr, found);
  DescriptorFree(info_);
  info_ = nullptr;
  /* A key already in the caller's list serves a ring that cannot unlock the safe. */
  KestorDataKeyList *list = KestorDataKeyListCreate();
  // The list entry must carry the descriptor's own key ID, 0x42, because the open finds the key by
  // that number.
  KestorDataKeyListAdd(list, 0x42, key_);
  EXPECT_EQ(KESTOR_SUCCESS, Open(wrong, OPEN_RDONLY, list, &found));
  EXPECT_NE(nullptr, found);
  CryptoDataKey_Release(found);
  KestorDataKeyListDestroy(list);
  KeySafeUserRing_Destroy(wrong);
}

TEST_F(EncryptedDescriptorTest, TheFlatExtentStoresItsSectorsEncrypted) {
  CryptoDataKey *found = nullptr;
  // Flags 0 instead of OPEN_RDONLY, since this test writes through the extent.
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_, 0, nullptr, &found, true));
  ASSERT_NE(nullptr, extents_);
  auto *buffer = static_cast<char *>(Aligned_Malloc(2 * 512, 4096));
  memset(buffer, 'p', 2 * 512);
  ASSERT_EQ(KESTOR_SUCCESS, Transfer(extents_, 5, 2, buffer, false));
  // Cleared so that the bytes compared below must come from the read and not from the earlier
  // fill.
  memset(buffer, 0, 2 * 512);
  ASSERT_EQ(KESTOR_SUCCESS, Transfer(extents_, 5, 2, buffer, true));
  EXPECT_EQ(std::string(2 * 512, 'p'), std::string(buffer, 2 * 512));
  // The extent starts at the beginning of its file, so sector 5 lies at byte 5 * 512 = 2560.
  std::string raw = ReadScratch("disk-flat.img").substr(5 * 512, 512);
  EXPECT_NE(std::string(512, 'p'), raw);
  std::string plain(512, '\0');
  // Decrypts outside the extent code with the original key and sector number 5. It gives the plain
  // bytes back only if the extent used the same cipher, key and sector numbering.
  ASSERT_EQ(CRYPTO_ERROR_SUCCESS,
            CryptoDataKey_CryptSector(false, key_, 5, reinterpret_cast<const uint8_t *>(raw.data()),
                                      reinterpret_cast<uint8_t *>(plain.data())));
  EXPECT_EQ(std::string(512, 'p'), plain);
  Aligned_Free(buffer);
  CryptoDataKey_Release(found);
}

}  // namespace
