#include "crypto/cryptoKeyText.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoTestUtil.h"
#include "support/logLines.h"

namespace {

std::string Export(const CryptoDict *dict, bool lineForm = false) {
  char *text;
  size_t length;
  EXPECT_EQ(CryptoDict_Export(dict, lineForm, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string out(text, length);
  EXPECT_EQ(strlen(text), length);
  Crypto_ZeroFree(text, length + 1);
  return out;
}

CryptoDict *Import(const std::string &text) {
  CryptoDict *dict;
  EXPECT_EQ(CryptoDict_Import(text.data(), text.size(), &dict), CRYPTO_ERROR_SUCCESS);
  return dict;
}

TEST(CryptoDictTest, EscapesWhatTheTextFormReserves) {
  CryptoDict *dict;
  ASSERT_EQ(CryptoDict_Create(&dict), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDict_Set(dict, "a:b", "x=y%"), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Export(dict), "a%3ab=x%3dy%25");
  ASSERT_EQ(CryptoDict_Set(dict, "c", "\x01\x7f\xff z"), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Export(dict), "a%3ab=x%3dy%25:c=%01%7f%ff z");
  EXPECT_EQ(Export(dict, true), "a%3ab=x%3dy%25\nc=%01%7f%ff z\n");
  CryptoDict *back = Import(Export(dict));
  EXPECT_STREQ(CryptoDict_Get(back, "a:b"), "x=y%");
  EXPECT_STREQ(CryptoDict_Get(back, "c"), "\x01\x7f\xff z");
  EXPECT_EQ(Export(back), Export(dict));
  CryptoDict_Free(back);
  CryptoDict_Free(dict);

  ASSERT_EQ(CryptoDict_Create(&dict), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Export(dict), "");
  EXPECT_EQ(Export(dict, true), "");
  CryptoDict_Free(dict);
}

TEST(CryptoDictTest, ReadsPiecesAsTheTextFormSays) {
  struct Case {
    std::string text;
    std::string exported; /* what the entries read give back */
  };
  const Case kCases[] = {
      {"a=1\r\nb=2::c", "a=1:b=2:c="},
      {"a=1:a=2", "a=2"},
      {"b=2:a=1:b=3", "b=3:a=1"},
      {"k=%4A%4a", "k=JJ"},
      {"k=v%4", "k=v%254"},
      {"k=%zz%", "k=%25zz%25"},
      {"k=a=b", "k=a%3db"},
      {"=v", "=v"},
      {"noValue", "noValue="},
      {"", ""},
      {":::\n\r", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    CryptoDict *dict = Import(c.text);
    EXPECT_EQ(Export(dict), c.exported);
    CryptoDict_Free(dict);
  }
  /* Only the given length is read. */
  CryptoDict *dict;
  ASSERT_EQ(CryptoDict_Import("a=12:b=3", 3, &dict), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Export(dict), "a=1");
  CryptoDict_Free(dict);
}

TEST(CryptoDictTest, NumbersAndBase64) {
  struct Case {
    const char *value;
    CryptoError result;
    uint32_t number;
  };
  const Case kCases[] = {
      {"1000", CRYPTO_ERROR_SUCCESS, 1000},
      {"0x3e8", CRYPTO_ERROR_SUCCESS, 1000},
      {"0X3E8", CRYPTO_ERROR_SUCCESS, 1000},
      {"01750", CRYPTO_ERROR_SUCCESS, 1000},
      {"4294967295", CRYPTO_ERROR_SUCCESS, 4294967295u},
      {"1000x", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"0x", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"09", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"4294967296", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"99999999999999999999", CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"0x100000000", CRYPTO_ERROR_OPERATION_FAILED, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.value);
    CryptoDict *dict;
    ASSERT_EQ(CryptoDict_Create(&dict), CRYPTO_ERROR_SUCCESS);
    CryptoDict_Set(dict, "n", c.value);
    uint32_t number = 77;
    EXPECT_EQ(CryptoDict_GetUint(dict, "n", &number), c.result);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(CryptoDict_GetUint(dict, "N", &number), CRYPTO_ERROR_NAME_NOT_FOUND);
    CryptoDict_Free(dict);
  }

  CryptoDict *dict;
  ASSERT_EQ(CryptoDict_Create(&dict), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDict_SetUint(dict, "n", 4294967295u), CRYPTO_ERROR_SUCCESS);
  EXPECT_STREQ(CryptoDict_Get(dict, "n"), "4294967295");
  const uint8_t bytes[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(CryptoDict_SetBase64(dict, "b", bytes, sizeof bytes), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Export(dict), "n=4294967295:b=AAEC/w%3d%3d");
  uint8_t *out;
  size_t length;
  ASSERT_EQ(CryptoDict_GetBase64(dict, "b", &out, &length), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(out, out + length), Bytes(bytes, bytes + sizeof bytes));
  Crypto_ZeroFree(out, length);
  EXPECT_EQ(CryptoDict_GetBase64(dict, "x", &out, &length), CRYPTO_ERROR_NAME_NOT_FOUND);
  CryptoDict_Set(dict, "bad", "AA!A");
  EXPECT_EQ(CryptoDict_GetBase64(dict, "bad", &out, &length), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(CryptoDict_Get(dict, "absent"), "");
  CryptoDict_Free(dict);
}

CryptoKey *MakeKey(const char *cipherName, const Bytes &bytes) {
  const CryptoCipher *cipher;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoKey *key;
  EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key), CRYPTO_ERROR_SUCCESS);
  return key;
}

Bytes KeyBytes(const CryptoKey *key) {
  const uint8_t *bytes;
  size_t length;
  CryptoKey_GetData(key, &bytes, &length);
  return Bytes(bytes, bytes + length);
}

std::string ExportKey(CryptoKey *key, const char *password) {
  char *text;
  size_t length;
  EXPECT_EQ(CryptoKey_Export(key, password, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string out(text, length);
  Crypto_ZeroFree(text, length + 1);
  return out;
}

class KeyTextTest : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    LogLines_Attach();
  }
};

TEST_F(KeyTextTest, KeyTextOfAnAes128Key) {
  Bytes bytes(16);
  for (int i = 0; i < 16; i++) {
    bytes[i] = (uint8_t)i;
  }
  CryptoKey *key = MakeKey("AES-128", bytes);
  std::string text = ExportKey(key, NULL);
  EXPECT_EQ(text, "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d");
  EXPECT_EQ(text.size(), 56u);
  CryptoKey *back;
  ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), NULL, &back), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(KeyBytes(back), bytes);
  EXPECT_EQ(CryptoKey_GetCipher(back), CryptoKey_GetCipher(key));
  CryptoKey_Free(back);
  CryptoKey_Free(key);
}

TEST_F(KeyTextTest, WrappedKeyRoundTripsOnlyWithItsPassword) {
  Bytes bytes(32, 0x5A);
  CryptoKey *key = MakeKey("AES-256", bytes);
  std::string text = ExportKey(key, "secret");
  CryptoKey *back;
  ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), "secret", &back), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(KeyBytes(back), bytes);
  CryptoKey_Free(back);

  EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), "other", &back),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(LogLines_Count("Crypto_PasswordUnwrapData: decryption failed"), 1);
  EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), NULL, &back), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(LogLines_Count("ImportEncryptedKey: cannot import encrypted key without password"), 1);
  EXPECT_EQ(ImportEncryptedKey(text.data(), text.size(), "other", &back),
            CRYPTO_ERROR_BAD_PASSWORD);
  EXPECT_EQ(ImportEncryptedKey(text.data(), text.size(), NULL, &back), CRYPTO_ERROR_NEED_PASSWORD);
  EXPECT_EQ(back, nullptr);
  CryptoKey_Free(key);
}

/* Wrapping nests one level: the text inside a wrapped text is read without a password. */
TEST_F(KeyTextTest, WrappedTextInsideWrappedTextIsNotUnwrapped) {
  CryptoKey *key = MakeKey("AES-128", Bytes(16, 7));
  std::string once = ExportKey(key, "pw");
  char *twice;
  size_t twiceLength;
  ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, (const uint8_t *)once.data(), once.size(), &twice,
                                    &twiceLength),
            CRYPTO_ERROR_SUCCESS);
  CryptoKey *back;
  EXPECT_EQ(ImportEncryptedKey(twice, twiceLength, "pw", &back), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(LogLines_Count("ImportEncryptedKey: cannot import encrypted key without password"), 1);
  Crypto_ZeroFree(twice, twiceLength + 1);
  CryptoKey_Free(key);
}

/* The stored form, checked with OpenSSL directly: PBKDF2-HMAC-SHA-1 of 1000 rounds over the
 * 8-byte salt, AES-128-CBC with PKCS #7 padding after the IV, HMAC-SHA-1 over the plaintext. */
TEST_F(KeyTextTest, WrappedTextHasTheStoredForm) {
  const char data[] = "type=key:cipher=AES-128:key=x";
  char *text;
  size_t length;
  ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, (const uint8_t *)data, strlen(data), &text, &length),
            CRYPTO_ERROR_SUCCESS);
  CryptoDict *dict = Import(std::string(text, length));
  Crypto_ZeroFree(text, length + 1);
  std::string order;
  for (const char *name : {"type", "pass2key", "cipher", "rounds", "salt", "mac", "data"}) {
    order += std::string(name) + "=" + CryptoDict_Get(dict, name) + "\n";
  }
  EXPECT_EQ(order.substr(0, order.find("salt=")),
            "type=wrappedData\npass2key=PBKDF2-HMAC-SHA-1\ncipher=AES-128\nrounds=1000\n");
  uint8_t *salt;
  size_t saltLength;
  uint8_t *sealed;
  size_t sealedLength;
  ASSERT_EQ(CryptoDict_GetBase64(dict, "salt", &salt, &saltLength), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDict_GetBase64(dict, "data", &sealed, &sealedLength), CRYPTO_ERROR_SUCCESS);
  EXPECT_STREQ(CryptoDict_Get(dict, "mac"), "HMAC-SHA-1");
  ASSERT_EQ(saltLength, 8u);
  ASSERT_EQ(sealedLength, 16u + 32 + 20);

  uint8_t key[16];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("pw", 2, salt, (int)saltLength, 1000, 16, key), 1);
  uint8_t plain[48];
  int n1;
  int n2;
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), NULL, key, sealed);
  ASSERT_EQ(EVP_DecryptUpdate(context, plain, &n1, sealed + 16, 32), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(context, plain + n1, &n2), 1);
  EVP_CIPHER_CTX_free(context);
  EXPECT_EQ(std::string((char *)plain, n1 + n2), data);
  uint8_t mac[20];
  HMAC(EVP_sha1(), key, 16, (const uint8_t *)data, strlen(data), mac, NULL);
  EXPECT_EQ(Bytes(mac, mac + 20), Bytes(sealed + 48, sealed + 68));
  Crypto_ZeroFree(salt, saltLength);
  Crypto_ZeroFree(sealed, sealedLength);
  CryptoDict_Free(dict);
}

/* A wrapped text of "payload" under "pw" with one entry changed (or removed, for NULL). */
std::string Altered(const char *name, const char *value) {
  char *text;
  size_t length;
  EXPECT_EQ(Crypto_PasswordWrapData("pw", 2, (const uint8_t *)"payload", 7, &text, &length),
            CRYPTO_ERROR_SUCCESS);
  CryptoDict *dict = Import(std::string(text, length));
  Crypto_ZeroFree(text, length + 1);
  CryptoDict *out;
  EXPECT_EQ(CryptoDict_Create(&out), CRYPTO_ERROR_SUCCESS);
  for (const char *entry : {"type", "pass2key", "cipher", "rounds", "salt", "mac", "data"}) {
    if (strcmp(entry, name) != 0) {
      CryptoDict_Set(out, entry, CryptoDict_Get(dict, entry));
    } else if (value != NULL) {
      CryptoDict_Set(out, entry, value);
    }
  }
  std::string result = Export(out);
  CryptoDict_Free(out);
  CryptoDict_Free(dict);
  return result;
}

CryptoError Unwrap(const std::string &text, std::string *payload = NULL) {
  uint8_t *data;
  size_t length;
  CryptoError err = Crypto_PasswordUnwrapData("pw", 2, text.data(), text.size(), &data, &length);
  if (err == CRYPTO_ERROR_SUCCESS) {
    if (payload != NULL) {
      payload->assign((char *)data, length);
    }
    Crypto_ZeroFree(data, length);
  } else {
    EXPECT_EQ(data, nullptr);
  }
  return err;
}

/* Two faults: the first in the order of reading is the result. */
std::string UnknownKdfAndBrokenRounds() {
  std::string text = Altered("pass2key", "x");
  return text.replace(text.find("rounds=1000"), 11, "rounds=zz");
}

TEST_F(KeyTextTest, DamagedWrappedTextsAreRefusedAsStored) {
  struct Case {
    const char *what;
    std::string text;
    CryptoError result;
  };
  std::string good = Altered("", NULL);
  std::string flipped = good;
  flipped[flipped.size() - 10] = flipped[flipped.size() - 10] == 'A' ? 'B' : 'A';
  const Case kCases[] = {
      {"untouched", good, CRYPTO_ERROR_SUCCESS},
      {"rounds in hex", Altered("rounds", "0x3e8"), CRYPTO_ERROR_SUCCESS},
      {"type is not examined", Altered("type", "other"), CRYPTO_ERROR_SUCCESS},
      {"rounds 1000x", Altered("rounds", "1000x"), CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds 0", Altered("rounds", "0"), CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds beyond 32 bits", Altered("rounds", "4294968296"), CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds far above any written", Altered("rounds", "1000001"), CRYPTO_ERROR_OPERATION_FAILED},
      {"rounds negative", Altered("rounds", "-1"), CRYPTO_ERROR_OPERATION_FAILED},
      {"other rounds", Altered("rounds", "999"), CRYPTO_ERROR_BAD_PASSWORD},
      {"missing rounds", Altered("rounds", NULL), CRYPTO_ERROR_NAME_NOT_FOUND},
      {"missing salt", Altered("salt", NULL), CRYPTO_ERROR_NAME_NOT_FOUND},
      {"broken salt", Altered("salt", "A!"), CRYPTO_ERROR_OPERATION_FAILED},
      {"other salt", Altered("salt", "AAAAAAAAAAA="), CRYPTO_ERROR_BAD_PASSWORD},
      {"missing data", Altered("data", NULL), CRYPTO_ERROR_NAME_NOT_FOUND},
      {"broken data", Altered("data", "***"), CRYPTO_ERROR_OPERATION_FAILED},
      {"short data", Altered("data", "AAAA"), CRYPTO_ERROR_BAD_PASSWORD},
      {"flipped data", flipped, CRYPTO_ERROR_BAD_PASSWORD},
      {"unknown KDF", Altered("pass2key", "PBKDF2-HMAC-MD5"), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"KDF name in lower case", Altered("pass2key", "pbkdf2-hmac-sha-1"),
       CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"missing KDF", Altered("pass2key", NULL), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"unknown cipher", Altered("cipher", "AES-512"), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"unknown MAC", Altered("mac", "HMAC-MD5"), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"other MAC", Altered("mac", "HMAC-SHA-256"), CRYPTO_ERROR_BAD_PASSWORD},
      {"KDF before rounds", UnknownKdfAndBrokenRounds(), CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"not a dictionary", "-----BEGIN RSA PRIVATE KEY-----", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"empty", "", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string payload;
    EXPECT_EQ(Unwrap(c.text, &payload), c.result);
    if (c.result == CRYPTO_ERROR_SUCCESS) {
      EXPECT_EQ(payload, "payload");
    }
  }
  /* Every truncation fails, but for the last Base64 padding, whose first '=' ends the value. */
  ASSERT_EQ(good.substr(good.size() - 6), "%3d%3d");
  for (size_t cut = 0; cut < good.size() - 3; cut++) {
    EXPECT_NE(Unwrap(good.substr(0, cut)), CRYPTO_ERROR_SUCCESS) << cut;
  }
}

TEST_F(KeyTextTest, KeyTextThatGivesNoKeyEndsWithTheLastPemImport) {
  const char *const kTexts[] = {
      "type=key:cipher=AES-512:key=AAECAwQFBgcICQoLDA0ODw%3d%3d",
      "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0O",
      "type=key:cipher=AES-128",
      "type=key:cipher=AES-128:key=!!",
      "type=other:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d",
      "type=key:cipher=aes-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d",
      "not PEM at all",
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
      "",
  };
  for (const char *text : kTexts) {
    SCOPED_TRACE(text);
    CryptoKey *key;
    EXPECT_EQ(CryptoKey_Import(text, strlen(text), NULL, &key), CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(key, nullptr);
  }
}

TEST_F(KeyTextTest, RsaKeysTravelAsPem) {
  const CryptoCipher *rsa;
  CryptoKey *key;
  ASSERT_EQ(CryptoCipher_FromString("RSA-1024", &rsa), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(rsa, &key), CRYPTO_ERROR_SUCCESS);
  char *publicText;
  size_t publicLength;
  ASSERT_EQ(rsa->getPublic(key, &publicText, &publicLength), CRYPTO_ERROR_SUCCESS);
  CryptoKey *publicKey;
  ASSERT_EQ(CryptoKey_Import(publicText, publicLength, NULL, &publicKey), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKey_GetCipher(publicKey), rsa);
  EXPECT_FALSE(publicKey->hasPrivate);
  std::string privateText = ExportKey(key, NULL);
  CryptoKey *back;
  ASSERT_EQ(CryptoKey_Import(privateText.data(), privateText.size(), NULL, &back),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_TRUE(back->hasPrivate);
  CryptoKey_Free(back);
  CryptoKey_Free(publicKey);
  Crypto_ZeroFree(publicText, publicLength);
  CryptoKey_Free(key);
}

}  // namespace
