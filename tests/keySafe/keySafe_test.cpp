/*
 * Seals keys and small data under rings of passwords and keys, then checks which rings open the
 * resulting text again. Seal produces the text, Ring builds the rings, and Unlock imports a text
 * with one of them and compares the recovered key with the expected one. Rings belong to the
 * fixture and live until TearDown, while keys, safes and texts are released by the helpers and
 * test bodies. Further tests drive import, unlock, lock and clone directly, or pass damaged text
 * and bad arguments to pin down error codes and cleared outputs.
 */
#include "keySafe/keySafe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/cryptoKeyText.h"
#include "misc/base64.h"
#include "misc/util.h"
#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

class KeySafeTest : public StateDirTest {
 protected:
  // Runs after the test body has freed the keys it put into the rings, so destroying a ring must
  // not depend on the caller's key pointers.
  void TearDown() override {
    for (KeySafeUserRing *ring : rings_) {
      KeySafeUserRing_Destroy(ring);
    }
    StateDirTest::TearDown();
  }

  /* A ring of the given passwords (AES-128) and keys, in that order; owned by the fixture. */
  KeySafeUserRing *Ring(std::initializer_list<const char *> passwords,
                        std::initializer_list<CryptoKey *> keys = {}) {
    KeySafeUserRing *ring;
    EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
    for (const char *password : passwords) {
      EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password, "AES-128"), KEYSAFE_SUCCESS);
    }
    for (CryptoKey *key : keys) {
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), KEYSAFE_SUCCESS);
    }
    // The checks above don't end the function, so a ring is registered for cleanup even when
    // adding an entry failed.
    rings_.push_back(ring);
    return ring;
  }

  /* Seals a new key under the ring; hands out the safe's text. */
  static std::string Seal(KeySafeUserRing *ring, CryptoKey **key) {
    // Starting from NULL lets a failed seal yield an empty string below instead of reading an
    // unset pointer. The caller's *key steers the call: NULL asks for a new key, which is handed
    // back, while a key already there is the one sealed.
    char *text = NULL;
    size_t length = 0;
    EXPECT_EQ(KeySafe_Seal(ring, key, NULL, &text, &length), KEYSAFE_SUCCESS);
    std::string out = text == NULL ? "" : text;
    // The reported length includes the terminating NUL, so a text of 10 characters reports 11.
    EXPECT_EQ(length, out.size() + 1);
    Util_ZeroFreeString(text);
    return out;
  }

  /* Unlocks the text with the ring; on success the key inside must be `expected`. */
  static KeySafeError Unlock(const std::string &text, const KeySafeUserRing *ring,
                             const CryptoKey *expected) {
    // A non-null marker, so the failure branch can tell an output that was set to NULL from one
    // that was left untouched.
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    KeySafeError err =
        KeySafe_ImportAndUnlockKey(NULL, text.c_str(), text.size(), ring, NULL, &key);
    if (err == KEYSAFE_SUCCESS) {
      EXPECT_EQ(TestKey_Bytes(key), TestKey_Bytes(expected));
    } else {
      EXPECT_EQ(key, nullptr);
    }
    // On failure the marker may still be in key, and passing it to CryptoKey_Free would crash, so
    // NULL goes in instead.
    CryptoKey_Free(err == KEYSAFE_SUCCESS ? key : NULL);
    return err;
  }

  std::vector<KeySafeUserRing *> rings_;
};

TEST_F(KeySafeTest, PasswordSafeOpensWithTheSamePasswordOnly) {
  CryptoKey *key = NULL;
  const std::string text = Seal(Ring({"correct horse"}), &key);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), std::string("AES-128"));
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("orbalt:key/list/(pair/(phrase/", 0), 0u) << text;
  EXPECT_EQ(Unlock(text, Ring({"correct horse"}), key), KEYSAFE_SUCCESS);
  // A wrong password gives the same error as a ring with no entries, so callers can't tell the two
  // apart by the code.
  EXPECT_EQ(Unlock(text, Ring({"correct horsf"}), key), KEYSAFE_ERROR_NEED_KEY);
  EXPECT_EQ(Unlock(text, Ring({}), key), KEYSAFE_ERROR_NEED_KEY);
  CryptoKey_Free(key);
}

TEST_F(KeySafeTest, PasswordAndKeyEntriesEachOpenTheSafeAndTheKeyIsNeverWritten) {
  CryptoKey *opener = TestKey_New("AES-128");
  CryptoKey *key = TestKey_New("AES-128");
  const std::string text = Seal(Ring({"pw"}, {opener}), &key);
  /* Pairs stand in the reverse order of the ring: the key entry's first, with a null locator. */
  EXPECT_EQ(text.rfind("orbalt:key/list/(pair/(null/%3cORBALT%2dEMPTYSTRING%3e,", 0), 0u) << text;
  EXPECT_NE(text.find(",pair/(phrase/"), std::string::npos);
  EXPECT_EQ(text.find("rawkey"), std::string::npos);
  // Neither the wrapping key nor the wrapped one may show up. Sixteen Base64 digits stand for the
  // first 12 key bytes and end before any padding.
  for (const CryptoKey *secret : {opener, key}) {
    char *base64;
    std::string bytes = TestKey_Bytes(secret);
    ASSERT_TRUE(Base64_EncodeAlloc(bytes.data(), bytes.size(), &base64));
    EXPECT_EQ(text.find(std::string(base64, 16)), std::string::npos);
    free(base64);
  }
  EXPECT_EQ(Unlock(text, Ring({"pw"}), key), KEYSAFE_SUCCESS);
  EXPECT_EQ(Unlock(text, Ring({}, {opener}), key), KEYSAFE_SUCCESS);
  // It has the opener's cipher, so the refusal comes from the key bytes and not from a cipher
  // mismatch.
  CryptoKey *stranger = TestKey_New("AES-128");
  EXPECT_EQ(Unlock(text, Ring({}, {stranger}), key), KEYSAFE_ERROR_NEED_KEY);
  /* A failing phrase attempt does not stop a later key entry. */
  EXPECT_EQ(Unlock(text, Ring({"nope"}, {opener}), key), KEYSAFE_SUCCESS);
  CryptoKey_Free(stranger);
  CryptoKey_Free(key);
  CryptoKey_Free(opener);
}

TEST_F(KeySafeTest, ANewKeyTakesTheRingsSymmetricCipher) {
  CryptoKey *aes128 = TestKey_New("AES-128");
  CryptoKey *aes256 = TestKey_New("AES-256");
  struct Case {
    KeySafeUserRing *ring;
    KeySafeError expected;
    const char *cipher;
  };
  // An empty ring falls back to AES-128. Repeating AES-256 is no conflict, but AES-128 beside
  // AES-256 leaves no single cipher to choose, and sealing fails. A NULL cipher name marks the
  // failing row.
  const Case kCases[] = {
      {Ring({}), KEYSAFE_SUCCESS, "AES-128"},
      {Ring({}, {aes256}), KEYSAFE_SUCCESS, "AES-256"},
      {Ring({}, {aes256, aes256}), KEYSAFE_SUCCESS, "AES-256"},
      {Ring({}, {aes128, aes256}), KEYSAFE_ERROR_CRYPTO, NULL},
  };
  for (const Case &c : kCases) {
    CryptoKey *key = NULL;
    // Both text and safe start as non-null markers, so the failing row proves that they are
    // cleared.
    char *text = reinterpret_cast<char *>(1);
    size_t length;
    KeySafe *safe = reinterpret_cast<KeySafe *>(1);
    EXPECT_EQ(KeySafe_Seal(c.ring, &key, &safe, &text, &length), c.expected);
    if (c.cipher == NULL) {
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(safe, nullptr);
      EXPECT_EQ(text, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(CryptoCipher_GetName(CryptoKey_GetCipher(key)), std::string(c.cipher));
    const uint8_t *data;
    size_t size;
    // A freshly sealed safe is already unlocked: its data can be read without a ring, and it is
    // the exported text of the key.
    ASSERT_EQ(KeySafe_GetData(safe, &data, &size), KEYSAFE_SUCCESS);
    char *keyText;
    size_t keyTextLength;
    ASSERT_EQ(CryptoKey_Export(key, NULL, &keyText, &keyTextLength), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), keyText);
    Crypto_ZeroFree(keyText, keyTextLength);
    Util_ZeroFreeString(text);
    KeySafe_Destroy(safe);
    CryptoKey_Free(key);
  }
  const CryptoCipher *cipher;
  // A missing ring is accepted when choosing a cipher, but a missing output pointer is not.
  EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(NULL, &cipher), KEYSAFE_SUCCESS);
  EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(NULL, NULL), KEYSAFE_ERROR_PARAM);
  CryptoKey_Free(aes256);
  CryptoKey_Free(aes128);
}

TEST_F(KeySafeTest, ImportedSafesAreLockedUntilUnlockedAndAfterLock) {
  CryptoKey *opener = TestKey_New("AES-256");
  KeySafe *sealed;
  ASSERT_EQ(KeySafe_SealData(Ring({}, {opener}), "abc", 3, &sealed), KEYSAFE_SUCCESS);
  char *text;
  size_t length;
  ASSERT_EQ(KeySafe_Export(sealed, &text, &length), KEYSAFE_SUCCESS);
  EXPECT_EQ(length, strlen(text) + 1);

  KeySafe *safe;
  // Export counted the NUL and Import takes the text alone, hence the minus one.
  ASSERT_EQ(KeySafe_Import(text, length - 1, &safe), KEYSAFE_SUCCESS);
  const uint8_t *data;
  size_t size;
  EXPECT_EQ(KeySafe_GetData(safe, &data, &size), KEYSAFE_ERROR_LOCKED);
  // A failed unlock must leave the safe locked but usable, since the next line opens the same
  // object with the right ring.
  EXPECT_EQ(KeySafe_Unlock(NULL, safe, Ring({"pw"})), KEYSAFE_ERROR_NEED_KEY);
  ASSERT_EQ(KeySafe_Unlock(NULL, safe, Ring({}, {opener})), KEYSAFE_SUCCESS);
  ASSERT_EQ(KeySafe_GetData(safe, &data, &size), KEYSAFE_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), "abc");
  /* Unlocking an unlocked safe needs no ring. */
  EXPECT_EQ(KeySafe_Unlock(NULL, safe, NULL), KEYSAFE_SUCCESS);
  KeySafe *clone;
  ASSERT_EQ(KeySafe_Clone(safe, &clone), KEYSAFE_SUCCESS);
  // The clone was taken while the safe was open. Locking the original must not lock the clone or
  // wipe its data.
  KeySafe_Lock(safe);
  EXPECT_EQ(KeySafe_GetData(safe, &data, &size), KEYSAFE_ERROR_LOCKED);
  ASSERT_EQ(KeySafe_GetData(clone, &data, &size), KEYSAFE_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), "abc");
  KeySafe_Destroy(clone);
  KeySafe_Destroy(safe);
  Util_ZeroFreeString(text);
  KeySafe_Destroy(sealed);
  CryptoKey_Free(opener);
}

TEST_F(KeySafeTest, AChangedByteInASealedCopyIsRefused) {
  CryptoKey *opener = TestKey_New("AES-128");
  CryptoKey *key = TestKey_New("AES-128");
  const std::string text = Seal(Ring({}, {opener}), &key);
  // Shows that the undamaged text opens, so the refusals below are due to the changed digit.
  ASSERT_EQ(Unlock(text, Ring({}, {opener}), key), KEYSAFE_SUCCESS);
  /* The pair's Base64 data ends the text before "))" (its '+', '/' and '=' escaped).
   * Flipping the top bit of a Base64 digit always changes data, even in the last digit. */
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Drops the closing "))". The last comma before that point separates the pair's final field, the
  // data, from the one in front of it.
  const size_t dataEnd = text.size() - 2;
  const size_t dataBegin = text.rfind(',', dataEnd) + 1;
  int flipped = 0;
  for (size_t at = dataBegin; at < dataEnd; at += 7) {
    /* Letters and digits of escapes, and the two digits whose flip would need '+' or '/'. */
    size_t digit = kDigits.find(text[at]);
    // XOR with 32 flips the top bit of a six-bit digit: 'A' (0) becomes 'g' (32) and back. 'e'
    // (30) and 'f' (31) would turn into 62 and 63, which lie outside the 62 entries of kDigits. A
    // '%' one or two places back means the character belongs to an escape.
    if (digit == std::string::npos || (digit ^ 32) >= kDigits.size() || text[at - 1] == '%' ||
        text[at - 2] == '%') {
      continue;
    }
    std::string damaged = text;
    damaged[at] = kDigits[digit ^ 32];
    // The damaged text still parses, so the error is the one for a key that doesn't fit, not the
    // one for a bad locator.
    EXPECT_EQ(Unlock(damaged, Ring({}, {opener}), key), KEYSAFE_ERROR_NEED_KEY) << at;
    flipped++;
  }
  // Guards against a loop that skipped its positions and so proved nothing.
  EXPECT_GT(flipped, 5);
  CryptoKey_Free(key);
  CryptoKey_Free(opener);
}

TEST_F(KeySafeTest, DamagedOrEmptySafeTextIsRefused) {
  CryptoKey *opener = TestKey_New("AES-128");
  struct Case {
    std::string text;
    KeySafeError expected;
  };
  // The first two rows fail while being parsed. The next two parse but hold no entries, which has
  // an error of its own.
  const Case kCases[] = {
      {"", KEYSAFE_ERROR_LOCATOR},
      {"orbalt:key/list/(pair/(null/x", KEYSAFE_ERROR_LOCATOR},
      {"orbalt:key/list/()", KEYSAFE_ERROR_EMPTY},
      {"orbalt:key/null/<ORBALT-EMPTYSTRING>", KEYSAFE_ERROR_EMPTY},
      /* Members that are not pairs open nothing. */
      {"orbalt:key/list/(null/<ORBALT-EMPTYSTRING>,list/())", KEYSAFE_ERROR_NEED_KEY},
      {"orbalt:key/list/(pair/(fqid/<ORBALT-NULL>/<ORBALT-NULL>/x,HMAC%2dSHA%2d1,QUJD))",
       KEYSAFE_ERROR_NEED_KEY},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    // The opener passed as the expected key is read on success alone, which no row here expects.
    EXPECT_EQ(Unlock(c.text, Ring({"pw"}, {opener}), opener), c.expected);
  }
  CryptoKey_Free(opener);
}

TEST_F(KeySafeTest, RingsHandOutTheirKeysAndTheirOnePassword) {
  CryptoKey *opener = TestKey_New("AES-128");
  KeySafeUserRing *one = Ring({"secret"});
  EXPECT_FALSE(KeySafeUserRing_IsEmpty(one));
  char *password;
  ASSERT_EQ(KeySafeUserRing_GetPassword(one, &password), KEYSAFE_SUCCESS);
  EXPECT_STREQ(password, "secret");
  Util_ZeroFreeString(password);
  // A ring whose single entry is a key succeeds with a NULL password. Rings with no entry or with
  // two are a parameter error, even if just one of the two is a password.
  password = reinterpret_cast<char *>(1);
  EXPECT_EQ(KeySafeUserRing_GetPassword(Ring({}, {opener}), &password), KEYSAFE_SUCCESS);
  EXPECT_EQ(password, nullptr);
  EXPECT_EQ(KeySafeUserRing_GetPassword(Ring({"a"}, {opener}), &password), KEYSAFE_ERROR_PARAM);
  EXPECT_EQ(KeySafeUserRing_GetPassword(Ring({}), &password), KEYSAFE_ERROR_PARAM);

  KeySafeUserRing *two = Ring({"a"}, {opener});
  CryptoKey *key;
  // Ring adds passwords before keys, so "a" has index 0 and the opener index 1. Index 2 is one
  // past the end.
  ASSERT_EQ(KeySafeUserRing_GetKey(two, 1, &key), KEYSAFE_SUCCESS);
  EXPECT_EQ(TestKey_Bytes(key), TestKey_Bytes(opener));
  CryptoKey_Free(key);
  EXPECT_EQ(KeySafeUserRing_GetKey(two, 2, &key), KEYSAFE_ERROR_PARAM);
  EXPECT_EQ(KeySafeUserRing_AddPassword(two, "b", "AES-512"), KEYSAFE_ERROR_CRYPTO);
  CryptoKey_Free(opener);
}

TEST_F(KeySafeTest, ErrorTextsCarryTheirMessageIds) {
  // ToMsg keeps the message id in front of the text, while ToString returns the plain text and has
  // a fallback for values it doesn't know.
  EXPECT_STREQ(KeySafeError_ToMsg(KEYSAFE_ERROR_LOCKED),
               "@&!*@*@(msg.keysafe.locked)This operation is not valid on locked key safe");
  EXPECT_STREQ(KeySafeError_ToString(KEYSAFE_ERROR_NEED_KEY), "Required key was not supplied");
  EXPECT_STREQ(KeySafeError_ToString(static_cast<KeySafeError>(11)), "Unknown Key safe error");
}

}  // namespace
