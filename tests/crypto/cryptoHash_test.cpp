/* Keyed hashes, hashes and key derivation against the RFC vectors and OpenSSL's kdf tool. */
#include "crypto/cryptoHash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/cryptoTestUtil.h"
#include "support/logLines.h"

namespace {

const CryptoKeyedHash *KeyedHash(const char *name) {
  const CryptoKeyedHash *keyedHash = nullptr;
  EXPECT_EQ(CryptoKeyedHash_FromString(name, &keyedHash), CRYPTO_ERROR_SUCCESS) << name;
  return keyedHash;
}

const CryptoPass2Key *Pass2Key(const char *name) {
  const CryptoPass2Key *pass2Key = nullptr;
  EXPECT_EQ(CryptoPass2Key_FromString(name, &pass2Key), CRYPTO_ERROR_SUCCESS) << name;
  return pass2Key;
}

const CryptoCipher *Cipher(const char *name) {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(name, &cipher), CRYPTO_ERROR_SUCCESS) << name;
  return cipher;
}

std::string Mac(const char *name, const Bytes &key, const Bytes &data) {
  const CryptoKeyedHash *keyedHash = KeyedHash(name);
  Bytes out(keyedHash->outputSize);
  EXPECT_EQ(CryptoKeyedHash_ComputeBuffer(keyedHash, key.data(), key.size(), data.data(),
                                          data.size(), out.data(), out.size()),
            CRYPTO_ERROR_SUCCESS);
  return ToHex(out);
}

const std::string kLargeKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";

TEST_F(CryptoTest, KeyedHashesMatchTheRfcVectors) {
  struct Case {
    const char *name;
    Bytes key;
    Bytes data;
    const char *mac;
  };
  const Case kCases[] = {
      // RFC 2202 cases 1, 2, 3 and 6.
      {"HMAC-SHA-1", Bytes(20, 0x0b), FromText("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1", Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"HMAC-SHA-1", Bytes(80, 0xaa), FromText(kLargeKeyText),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 cases 1, 2, 3 and 6.
      {"HMAC-SHA-256", Bytes(20, 0x0b), FromText("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"HMAC-SHA-256", Bytes(131, 0xaa), FromText(kLargeKeyText),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // The first 16 bytes of HMAC-SHA-1.
      {"HMAC-SHA-1-128", FromText("Jefe"), FromText("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(Mac(c.name, c.key, c.data), c.mac);
  }
}

TEST_F(CryptoTest, KeyedHashNamesAreExact) {
  for (const char *name : {"hmac-sha-1", "HMAC-SHA-512", "HMAC-SHA1", ""}) {
    const CryptoKeyedHash *keyedHash = reinterpret_cast<const CryptoKeyedHash *>(1);
    EXPECT_EQ(CryptoKeyedHash_FromString(name, &keyedHash), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
    EXPECT_EQ(keyedHash, nullptr);
  }
  EXPECT_EQ(KeyedHash("HMAC-SHA-1-128")->outputSize, 16u);
}

TEST_F(CryptoTest, PiecesHashAsTheirConcatenation) {
  const CryptoKeyedHash *keyedHash = KeyedHash("HMAC-SHA-256");
  const Bytes key = FromText("key");
  const CryptoKeyedHashPiece pieces[] = {{.data = "ab", .length = 2}, {.data = "c", .length = 1}};
  Bytes out(32);
  ASSERT_EQ(
      CryptoKeyedHash_Compute(keyedHash, key.data(), key.size(), pieces, 2, out.data(), out.size()),
      CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(out), Mac("HMAC-SHA-256", key, FromText("abc")));
  ASSERT_EQ(CryptoKeyedHash_Compute(keyedHash, key.data(), key.size(), nullptr, 0, out.data(),
                                    out.size()),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(out), Mac("HMAC-SHA-256", key, Bytes()));
}

TEST_F(CryptoTest, WrongOutputSizeIsRefused) {
  LogLines_Attach();
  const CryptoKeyedHash *keyedHash = KeyedHash("HMAC-SHA-256");
  const Bytes key = FromText("key");
  Bytes out(20, 0xEE);
  EXPECT_EQ(CryptoKeyedHash_ComputeBuffer(keyedHash, key.data(), key.size(), "x", 1, out.data(),
                                          out.size()),
            CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(LogLines_Count("keyedHash outputs 32 bytes but buffer is 20 bytes\n"), 1);
  EXPECT_EQ(out, Bytes(20, 0xEE));

  CryptoKeyedHashContext *context = CryptoKeyedHash_Start(keyedHash, key.data(), key.size());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(CryptoKeyedHash_Update(context, "x", 1), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKeyedHash_Finish(context, nullptr, 5), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(LogLines_Count("keyedHash outputs 32 bytes but buffer is 5 bytes\n"), 0);
}

TEST_F(CryptoTest, HashesMatchTheirVectors) {
  struct Case {
    const char *name;
    size_t digestSize;
    const char *text;
    const char *digest;
  };
  // FIPS 180-2 "abc" and the empty text.
  const Case kCases[] = {
      {"SHA-1", 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1", 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"SHA-256", 32, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256", 32, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const CryptoHash *hash = nullptr;
    ASSERT_EQ(CryptoHash_FromString(c.name, &hash), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(hash->digestSize, c.digestSize);
    EXPECT_EQ(hash->blockSize, 64u);
    CryptoHashObject object = {.hash = hash, .state = nullptr};
    ASSERT_EQ(hash->init(&object), CRYPTO_ERROR_SUCCESS);
    hash->update(&object, reinterpret_cast<const uint8_t *>(c.text), std::string(c.text).size());
    Bytes out(hash->digestSize);
    ASSERT_EQ(hash->final(&object, out.data()), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), c.digest);
    EXPECT_EQ(hash->exportState(&object, out.data(), out.size()), CRYPTO_ERROR_INVALID_OPERATION);
  }
  const CryptoHash *hash = reinterpret_cast<const CryptoHash *>(1);
  EXPECT_EQ(CryptoHash_FromString("sha-256", &hash), CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(hash, nullptr);
}

TEST_F(CryptoTest, Pbkdf2MatchesTheVectors) {
  struct Case {
    const char *name;
    std::string password;
    std::string salt;
    int32_t rounds;
    const char *key;
  };
  const Case kCases[] = {
      // RFC 6070.
      {"PBKDF2-HMAC-SHA-1", "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"PBKDF2-HMAC-SHA-1", "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"PBKDF2-HMAC-SHA-1", "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"PBKDF2-HMAC-SHA-1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
       4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"PBKDF2-HMAC-SHA-1", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      // `openssl kdf -kdfopt digest:SHA256 ... PBKDF2`.
      {"PBKDF2-HMAC-SHA-256", "password", "salt", 1,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"PBKDF2-HMAC-SHA-256", "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.key);
    const CryptoPass2Key *pass2Key = Pass2Key(c.name);
    Bytes out(std::string(c.key).size() / 2);
    ASSERT_EQ(pass2Key->compute(pass2Key, c.rounds, c.password.data(), c.password.size(),
                                reinterpret_cast<const uint8_t *>(c.salt.data()), c.salt.size(),
                                out.data(), out.size()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), c.key);
  }
}

TEST_F(CryptoTest, DerivedKeyHasTheCipherSize) {
  const Bytes givenSalt = FromHex("0001020304050607");
  struct Case {
    const char *pass2Key;
    const char *cipher;
    const char *key;  // `openssl kdf -keylen 16 -kdfopt hexsalt:0001020304050607 -kdfopt iter:1000`
  };
  const Case kCases[] = {
      {"PBKDF2-HMAC-SHA-1", "AES-128", "b033c030bc2241260787f3ad66df63e4"},
      {"PBKDF2-HMAC-SHA-256", "AES-128", "f8b177bdec64144719f02b69ee888b26"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.pass2Key);
    uint8_t *salt = const_cast<uint8_t *>(givenSalt.data());
    size_t saltLength = givenSalt.size();
    uint8_t *key = nullptr;
    size_t keyLength = 0;
    ASSERT_EQ(CryptoPass2Key_Compute(Pass2Key(c.pass2Key), Cipher(c.cipher), 1000, "password", 8,
                                     &salt, &saltLength, &key, &keyLength),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(salt, givenSalt.data());
    EXPECT_EQ(ToHex(key, keyLength), c.key);
    Crypto_ZeroFree(key, keyLength);

    CryptoKey *made = nullptr;
    ASSERT_EQ(CryptoPass2Key_ComputeKey(Pass2Key(c.pass2Key), Cipher(c.cipher), 1000, "password", 8,
                                        &salt, &saltLength, &made),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(made->bytes, made->length), c.key);
    CryptoKey_Free(made);
  }
}

TEST_F(CryptoTest, MissingSaltIsMadeAndHandedOut) {
  uint8_t *salt = nullptr;
  size_t saltLength = 0;
  CryptoKey *key = nullptr;
  ASSERT_EQ(CryptoPass2Key_ComputeKey(Pass2Key("PBKDF2-HMAC-SHA-1"), Cipher("AES-256"), 10, "pw", 2,
                                      &salt, &saltLength, &key),
            CRYPTO_ERROR_SUCCESS);
  ASSERT_NE(salt, nullptr);
  EXPECT_EQ(saltLength, 8u);
  EXPECT_EQ(key->length, 32u);
  CryptoKey_Free(key);
  free(salt);
}

TEST_F(CryptoTest, FewerThanOneRoundFails) {
  LogLines_Attach();
  for (int32_t rounds : {0, -1}) {
    uint8_t *salt = nullptr;
    size_t saltLength = 0;
    uint8_t *key = reinterpret_cast<uint8_t *>(1);
    size_t keyLength = 1;
    EXPECT_EQ(CryptoPass2Key_Compute(Pass2Key("PBKDF2-HMAC-SHA-1"), Cipher("AES-128"), rounds, "pw",
                                     2, &salt, &saltLength, &key, &keyLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(salt, nullptr);
    EXPECT_EQ(saltLength, 0u);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(keyLength, 0u);
  }
  EXPECT_EQ(LogLines_Count("CryptoPass2Key_Compute: at least one round required (0 requested)\n"),
            1);
  EXPECT_EQ(LogLines_Count("CryptoPass2Key_Compute: at least one round required (-1 requested)\n"),
            1);
  const CryptoPass2Key *pass2Key = reinterpret_cast<const CryptoPass2Key *>(1);
  EXPECT_EQ(CryptoPass2Key_FromString("pbkdf2-hmac-sha-1", &pass2Key),
            CRYPTO_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(pass2Key, nullptr);
}

}  // namespace
