/* Data-key lists: entries, the dictionary form, sealing under a user ring, new key safes. */
#include "kestor/kestorDataKeyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyText.h"
#include "keySafe/keySafe.h"
#include "misc/util.h"

namespace {

CryptoDataKey *NewKey(const char *cipherName = "AES-256") {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString(cipherName, &cipher));
  CryptoDataKey *key = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_Generate(cipher, &key));
  return key;
}

/* A sector of the key's ciphertext: keys compare by what they do. */
std::string Cipher(CryptoDataKey *key, uint64_t sector = 7) {
  uint8_t in[512];
  uint8_t out[512];
  for (int i = 0; i < 512; i++) {
    in[i] = static_cast<uint8_t>(i);
  }
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_CryptSector(true, key, sector, in, out));
  return std::string(reinterpret_cast<char *>(out), sizeof out);
}

std::string Export(const KestorDataKeyList *list) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, KestorDataKeyListExport(list, &text, &length));
  std::string out(text, length);
  Crypto_ZeroFree(text, length);
  return out;
}

class DataKeyListTest : public testing::Test {
 protected:
  void SetUp() override {
    list_ = KestorDataKeyListCreate();
    a_ = NewKey();
    b_ = NewKey("XTS-AES-256");
  }
  void TearDown() override {
    KestorDataKeyListDestroy(list_);
    CryptoDataKey_Release(a_);
    CryptoDataKey_Release(b_);
  }
  /* The dictionary text of entries given as {keyID, key text, IV bytes} per field, by name. */
  static std::string Dictionary(const std::vector<std::pair<std::string, std::string>> &fields) {
    CryptoDict *dict = nullptr;
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
    for (const auto &[name, value] : fields) {
      EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Set(dict, name.c_str(), value.c_str()));
    }
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Export(dict, false, &text, &length));
    std::string out(text, length);
    Crypto_ZeroFree(text, length);
    CryptoDict_Free(dict);
    return out;
  }
  static std::string KeyText(CryptoDataKey *key) {
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Export(CryptoDataKey_GetKey(key), nullptr, &text,
                                                     &length));
    std::string out(text, length);
    Crypto_ZeroFree(text, length);
    return out;
  }
  /* The base64 text of an IV of `length` bytes, through the dictionary's own encoder. */
  static std::string IvText(size_t length) {
    CryptoDict *dict = nullptr;
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_Create(&dict));
    std::string iv(length, 'i');
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDict_SetBase64(dict, "iv", iv.data(), iv.size()));
    std::string out = CryptoDict_Get(dict, "iv");
    CryptoDict_Free(dict);
    return out;
  }
  KestorDataKeyList *list_ = nullptr;
  CryptoDataKey *a_ = nullptr;
  CryptoDataKey *b_ = nullptr;
};

TEST_F(DataKeyListTest, AnIdentifierKeepsItsFirstKey) {
  KestorDataKeyListAdd(list_, 5, a_);
  KestorDataKeyListAdd(list_, 5, b_);
  KestorDataKeyListAdd(list_, 6, b_);
  CryptoDataKey *found = KestorDataKeyListFind(list_, 5);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(Cipher(a_), Cipher(found));
  CryptoDataKey_Release(found);
  EXPECT_EQ(nullptr, KestorDataKeyListFind(list_, 7));
}

TEST_F(DataKeyListTest, TheDictionaryFormRoundTripsEveryKeyInListOrder) {
  KestorDataKeyListAdd(list_, 0x10, a_);
  KestorDataKeyListAdd(list_, 0xdeadbeef, b_);
  std::string text = Export(list_);
  /* New entries go to the front: the last added is entry 1. */
  EXPECT_NE(std::string::npos, text.find("dataKey1.keyID=deadbeef"));
  EXPECT_NE(std::string::npos, text.find("dataKey2.keyID=00000010"));
  KestorDataKeyList *copy = KestorDataKeyListCreate();
  EXPECT_EQ(2u, KestorDataKeyListImport(copy, text.data(), text.size()));
  for (auto [id, key] : {std::pair{0x10u, a_}, std::pair{0xdeadbeefu, b_}}) {
    CryptoDataKey *found = KestorDataKeyListFind(copy, id);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(Cipher(key), Cipher(found));
    EXPECT_EQ(CryptoDataKey_GetIVLength(key), CryptoDataKey_GetIVLength(found));
    EXPECT_EQ(0, memcmp(CryptoDataKey_GetIV(key), CryptoDataKey_GetIV(found),
                        CryptoDataKey_GetIVLength(key)));
    CryptoDataKey_Release(found);
  }
  KestorDataKeyListDestroy(copy);
}

TEST_F(DataKeyListTest, ImportStopsAtAMissingIdentifierAndSkipsEntriesThatDoNotFit) {
  const std::string iv = IvText(16);
  struct Case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> fields;
    uint32_t imported;
    std::vector<uint32_t> present;
  };
  const std::vector<Case> kCases = {
      {"no second identifier",
       {{"dataKey1.keyID", "00000001"}, {"dataKey1.key", KeyText(a_)}, {"dataKey1.iv", iv},
        {"dataKey2.key", KeyText(a_)}, {"dataKey2.iv", iv},
        {"dataKey3.keyID", "00000003"}, {"dataKey3.key", KeyText(a_)}, {"dataKey3.iv", iv}},
       1, {1}},
      {"wrong IV length",
       {{"dataKey1.keyID", "00000001"}, {"dataKey1.key", KeyText(a_)}, {"dataKey1.iv", IvText(8)},
        {"dataKey2.keyID", "00000002"}, {"dataKey2.key", KeyText(a_)}, {"dataKey2.iv", iv}},
       1, {2}},
      {"identifier that is not hex",
       {{"dataKey1.keyID", "zz"}, {"dataKey1.key", KeyText(a_)}, {"dataKey1.iv", iv}}, 0, {}},
      {"key text that is no key",
       {{"dataKey1.keyID", "00000001"}, {"dataKey1.key", "type=key"}, {"dataKey1.iv", iv},
        {"dataKey2.keyID", "00000002"}, {"dataKey2.key", KeyText(a_)}, {"dataKey2.iv", iv}},
       1, {2}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    KestorDataKeyList *list = KestorDataKeyListCreate();
    std::string text = Dictionary(c.fields);
    EXPECT_EQ(c.imported, KestorDataKeyListImport(list, text.data(), text.size()));
    for (uint32_t id = 1; id <= 3; id++) {
      CryptoDataKey *found = KestorDataKeyListFind(list, id);
      bool expected = std::find(c.present.begin(), c.present.end(), id) != c.present.end();
      EXPECT_EQ(expected, found != nullptr) << id;
      CryptoDataKey_Release(found);
    }
    KestorDataKeyListDestroy(list);
  }
}

TEST_F(DataKeyListTest, SealingNeedsARingThatHoldsAKey) {
  KestorDataKeyListAdd(list_, 9, a_);
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring));
  KeySafe *safe = nullptr;
  EXPECT_EQ(KESTOR_NOKEY, KestorDataKeyListSeal(ring, list_, &safe));
  EXPECT_EQ(nullptr, safe);

  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring, "secret", "AES-128"));
  ASSERT_EQ(KESTOR_SUCCESS, KestorDataKeyListSeal(ring, list_, &safe));
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Export(safe, &text, &length));
  KeySafe_Destroy(safe);
  /* Another holder of the ring unlocks the exported safe and finds the key. */
  KeySafe *imported = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Import(text, length, &imported));
  Util_ZeroFreeString(text);
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Unlock(nullptr, imported, ring));
  const uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_GetData(imported, &data, &size));
  KestorDataKeyList *copy = KestorDataKeyListCreate();
  EXPECT_EQ(1u, KestorDataKeyListImport(copy, reinterpret_cast<const char *>(data), size));
  CryptoDataKey *found = KestorDataKeyListFind(copy, 9);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(Cipher(a_), Cipher(found));
  CryptoDataKey_Release(found);
  KestorDataKeyListDestroy(copy);
  KeySafe_Destroy(imported);

  KeySafe *fresh = nullptr;
  ASSERT_EQ(KESTOR_SUCCESS, KestorNewKeySafeFromUserRing(ring, &fresh));
  ASSERT_NE(nullptr, fresh);
  KeySafe_Lock(fresh);
  EXPECT_EQ(KEYSAFE_SUCCESS, KeySafe_Unlock(nullptr, fresh, ring));
  KeySafe_Destroy(fresh);
  KeySafeUserRing_Destroy(ring);
}

}  // namespace
