#include "crypto/cryptoAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

#include "crypto/cryptoTestUtil.h"
#include "support/logLines.h"

namespace {

class CryptoAuthTest : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    LogLines_Attach();
    ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher_), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKey_Create(cipher_, kKey, sizeof kKey, &key_), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac_), CRYPTO_ERROR_SUCCESS);
  }
  void TearDown() override {
    CryptoKey_Free(key_);
    CryptoTest::TearDown();
  }

  Bytes Seal(const Bytes &message) {
    uint8_t *out;
    size_t length;
    EXPECT_EQ(CryptoKey_EncryptWithMAC(key_, hmac_, message.data(), message.size(), &out, &length),
              CRYPTO_ERROR_SUCCESS);
    Bytes sealed(out, out + length);
    Crypto_ZeroFree(out, length);
    return sealed;
  }
  CryptoError Open(const Bytes &sealed, Bytes *message) {
    uint8_t *out;
    size_t length;
    CryptoError err =
        CryptoKey_DecryptWithMAC(key_, hmac_, sealed.data(), sealed.size(), &out, &length);
    if (err == CRYPTO_ERROR_SUCCESS) {
      message->assign(out, out + length);
      Crypto_ZeroFree(out, length);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
    }
    return err;
  }

  static constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const CryptoCipher *cipher_;
  const CryptoKeyedHash *hmac_;
  CryptoKey *key_;
};

TEST_F(CryptoAuthTest, LayoutIsIvPaddedCbcAndMacOverThePlaintext) {
  const struct {
    size_t length;
    size_t sealed;
  } kCases[] = {{0, 52}, {1, 52}, {15, 52}, {16, 68}, {31, 68}, {100, 148}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.length);
    Bytes message(c.length, 'm');
    Bytes sealed = Seal(message);
    ASSERT_EQ(sealed.size(), c.sealed);

    /* Independently: CBC with PKCS #7 padding under the leading IV, HMAC over the message. */
    Bytes expected(sealed.begin(), sealed.begin() + 16);
    Bytes body(message.size() + 16);
    int n1;
    int n2;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), NULL, kKey, sealed.data());
    EVP_EncryptUpdate(context, body.data(), &n1, message.data(), (int)message.size());
    EVP_EncryptFinal_ex(context, body.data() + n1, &n2);
    EVP_CIPHER_CTX_free(context);
    expected.insert(expected.end(), body.begin(), body.begin() + n1 + n2);
    uint8_t mac[20];
    HMAC(EVP_sha1(), kKey, sizeof kKey, message.data(), message.size(), mac, NULL);
    expected.insert(expected.end(), mac, mac + 20);
    EXPECT_EQ(sealed, expected);

    Bytes opened;
    ASSERT_EQ(Open(sealed, &opened), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(opened, message);
  }
}

TEST_F(CryptoAuthTest, TwoSealsDifferInIvAndCiphertextButNotInMac) {
  Bytes message(16, 'x');
  Bytes a = Seal(message);
  Bytes b = Seal(message);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_NE(Bytes(a.begin() + 16, a.end() - 20), Bytes(b.begin() + 16, b.end() - 20));
  EXPECT_EQ(Bytes(a.end() - 20, a.end()), Bytes(b.end() - 20, b.end()));
}

TEST_F(CryptoAuthTest, EveryFlippedBitIsRefused) {
  Bytes sealed = Seal(Bytes(20, 'q'));
  for (size_t i = 0; i < sealed.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes damaged = sealed;
      damaged[i] ^= (uint8_t)(1 << bit);
      Bytes opened;
      EXPECT_EQ(Open(damaged, &opened), CRYPTO_ERROR_OPERATION_FAILED) << i << ":" << bit;
    }
  }
}

TEST_F(CryptoAuthTest, ShortAndTruncatedInputsAreRefused) {
  Bytes sealed = Seal(Bytes(40, 'z'));
  Bytes opened;
  EXPECT_EQ(Open(Bytes(20 + 2 * 16 - 1, 0), &opened), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(LogLines_Count("SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 "
                           "bytes)"),
            1);
  for (size_t cut : {1, 15, 16, 20, 37}) {
    SCOPED_TRACE(cut);
    EXPECT_NE(Open(Bytes(sealed.begin(), sealed.end() - cut), &opened), CRYPTO_ERROR_SUCCESS);
  }
  EXPECT_EQ(Open(Bytes(), &opened), CRYPTO_ERROR_OPERATION_FAILED);
}

/* CBC-encrypts one final block whose padding bytes the case chooses. */
TEST_F(CryptoAuthTest, DecryptWithPaddingChecksEveryPaddingByte) {
  const uint8_t iv[16] = {};
  struct Case {
    const char *what;
    Bytes tail; /* the last bytes of the block */
    CryptoError result;
    size_t length;
  };
  const Case kCases[] = {
      {"three of 3", {3, 3, 3}, CRYPTO_ERROR_SUCCESS, 13},
      {"first padding byte differs", {9, 3, 3}, CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"middle byte differs", {3, 2, 3}, CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"zero", {0}, CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"above the block size", {17}, CRYPTO_ERROR_OPERATION_FAILED, 0},
      {"a whole block", Bytes(16, 16), CRYPTO_ERROR_SUCCESS, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes block(16, 'p');
    std::copy(c.tail.begin(), c.tail.end(), block.end() - c.tail.size());
    Bytes cipherText(16);
    ASSERT_EQ(CryptoKey_CBCEncrypt(key_, iv, 16, block.data(), cipherText.data(), 16),
              CRYPTO_ERROR_SUCCESS);
    Bytes out(16, 0xEE);
    size_t length = out.size();
    EXPECT_EQ(DecryptWithPadding(key_, iv, 16, cipherText.data(), 16, out.data(), &length),
              c.result);
    if (c.result == CRYPTO_ERROR_SUCCESS) {
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(out, Bytes(16, 0));
    }
  }
}

TEST_F(CryptoAuthTest, PaddingLayerRefusesUnusableLengths) {
  const uint8_t iv[16] = {};
  uint8_t in[32] = {};
  uint8_t out[32];
  size_t room = 32;
  EXPECT_EQ(DecryptWithPadding(key_, iv, 16, in, 0, out, &room), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(DecryptWithPadding(key_, iv, 16, in, 17, out, &room), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  room = 16;
  EXPECT_EQ(DecryptWithPadding(key_, iv, 16, in, 32, out, &room), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(LogLines_Count("DecryptWithPadding: plainTextSize (16 bytes) < cipherTextSize (32 "
                           "bytes)"),
            1);
  EXPECT_EQ(EncryptWithPadding(key_, iv, 16, in, 16, out, 16), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(LogLines_Count("EncryptWithPadding: cipherTextSize (16 bytes) incorrect for "
                           "plainTextSize (16 bytes)"),
            1);
}

TEST_F(CryptoAuthTest, AnotherKeyIsRefused) {
  Bytes sealed = Seal(Bytes(10, 'k'));
  CryptoKey *other;
  ASSERT_EQ(CryptoKey_Generate(cipher_, &other), CRYPTO_ERROR_SUCCESS);
  uint8_t *out;
  size_t length;
  EXPECT_EQ(CryptoKey_DecryptWithMAC(other, hmac_, sealed.data(), sealed.size(), &out, &length),
            CRYPTO_ERROR_OPERATION_FAILED);
  CryptoKey_Free(other);
}

TEST_F(CryptoAuthTest, RsaKeysCarryASessionKeyAndNeedTheirPrivatePart) {
  const CryptoCipher *rsa;
  CryptoKey *key;
  ASSERT_EQ(CryptoCipher_FromString("RSA-2048", &rsa), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(rsa, &key), CRYPTO_ERROR_SUCCESS);
  Bytes message(16, 'r');
  uint8_t *sealed;
  size_t sealedLength;
  ASSERT_EQ(
      CryptoKey_EncryptWithMAC(key, hmac_, message.data(), message.size(), &sealed, &sealedLength),
      CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(sealedLength, 256u + 16 + 32 + 20);
  uint8_t *out;
  size_t length;
  ASSERT_EQ(CryptoKey_DecryptWithMAC(key, hmac_, sealed, sealedLength, &out, &length),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(out, out + length), message);
  Crypto_ZeroFree(out, length);

  char *publicText;
  size_t publicLength;
  ASSERT_EQ(rsa->getPublic(key, &publicText, &publicLength), CRYPTO_ERROR_SUCCESS);
  CryptoKey *publicKey;
  ASSERT_EQ(rsa->importKey(publicText, publicLength, NULL, &publicKey), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKey_DecryptWithMAC(publicKey, hmac_, sealed, sealedLength, &out, &length),
            CRYPTO_ERROR_INVALID_OPERATION);
  Crypto_ZeroFree(publicText, publicLength);
  Crypto_ZeroFree(sealed, sealedLength);
  CryptoKey_Free(publicKey);
  CryptoKey_Free(key);
}

/* DSA keys encrypt nothing: like any missing operation, that is an invalid operation. */
TEST_F(CryptoAuthTest, DsaKeysAreAnInvalidOperation) {
  const CryptoCipher *dsa;
  CryptoKey *key;
  ASSERT_EQ(CryptoCipher_FromString("DSA-1024", &dsa), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(dsa, &key), CRYPTO_ERROR_SUCCESS);
  const uint8_t message[4] = {1, 2, 3, 4};
  uint8_t *out;
  size_t length;
  EXPECT_EQ(CryptoKey_EncryptWithMAC(key, hmac_, message, sizeof message, &out, &length),
            CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(out, nullptr);
  Bytes sealed(300, 0);
  EXPECT_EQ(CryptoKey_DecryptWithMAC(key, hmac_, sealed.data(), sealed.size(), &out, &length),
            CRYPTO_ERROR_INVALID_OPERATION);
  CryptoKey_Free(key);
}

}  // namespace
