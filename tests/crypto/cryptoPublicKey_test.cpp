/* RSA and DSA keys: the stored PEM forms checked with OpenSSL's own readers and writers, padding
 * modes and signatures checked by OpenSSL on the other side, and damaged text refused. */
#include "crypto/cryptoPublicKey.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/cryptoHash.h"
#include "crypto/cryptoTestUtil.h"
#include "support/logLines.h"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *pkey) const { EVP_PKEY_free(pkey); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

template <class Write>
std::string Written(Write write) {
  BIO *bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(write(bio), 1);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string Pkcs8(EVP_PKEY *pkey) {
  return Written([&](BIO *bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string RsaPublicPem(EVP_PKEY *pkey) {
  return Written(
      [&](BIO *bio) { return PEM_write_bio_RSAPublicKey(bio, EVP_PKEY_get0_RSA(pkey)); });
}

std::string RsaTraditionalPem(EVP_PKEY *pkey) {
  return Written([&](BIO *bio) {
    return PEM_write_bio_RSAPrivateKey(bio, EVP_PKEY_get0_RSA(pkey), nullptr, nullptr, 0, nullptr,
                                       nullptr);
  });
}

Pkey ReadPrivate(const std::string &text, const char *password = nullptr) {
  BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY *pkey =
      PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char *>(password ? password : ""));
  BIO_free(bio);
  return Pkey(pkey);
}

std::string KeyText(const CryptoKey *key) {
  return std::string(reinterpret_cast<const char *>(key->bytes), key->length);
}

std::string TakeExport(CryptoError (*exportKey)(CryptoKey *, const char *, char **, size_t *),
                       CryptoKey *key, const char *password) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(exportKey(key, password, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string out = text != nullptr ? std::string(text, length) : "";
  EXPECT_EQ(text != nullptr ? std::strlen(text) : 0, length);
  free(text);
  return out;
}

const CryptoHash *Hash(const char *name) {
  const CryptoHash *hash = nullptr;
  EXPECT_EQ(CryptoHash_FromString(name, &hash), CRYPTO_ERROR_SUCCESS);
  return hash;
}

class CryptoPublicKeyTest : public CryptoTest {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    rsa_.reset(EVP_RSA_gen(2048));
    ASSERT_NE(rsa_, nullptr);
    std::string text = RsaTraditionalPem(rsa_.get());
    ASSERT_EQ(CryptoRSA_Import(text.data(), text.size(), nullptr, &key_), CRYPTO_ERROR_SUCCESS);
    std::string pub = RsaPublicPem(rsa_.get());
    ASSERT_EQ(CryptoRSA_Import(pub.data(), pub.size(), nullptr, &public_), CRYPTO_ERROR_SUCCESS);
  }
  void TearDown() override {
    CryptoKey_Free(public_);
    CryptoKey_Free(key_);
    CryptoTest::TearDown();
  }

  Pkey rsa_;
  CryptoKey *key_ = nullptr;
  CryptoKey *public_ = nullptr;
};

TEST_F(CryptoPublicKeyTest, PrivateRsaKeyIsStoredAsUnencryptedPkcs8) {
  EXPECT_STREQ(key_->cipher->name, "RSA-2048");
  EXPECT_EQ(key_->hasPrivate, 1);
  EXPECT_EQ(KeyText(key_), Pkcs8(rsa_.get()));
  std::string exported = TakeExport(CryptoRSA_Export, key_, nullptr);
  EXPECT_EQ(exported, Pkcs8(rsa_.get()));
  CryptoKey *again = nullptr;
  ASSERT_EQ(CryptoRSA_Import(exported.data(), exported.size(), nullptr, &again),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(KeyText(again), KeyText(key_));
  EXPECT_EQ(again->hasPrivate, 1);
  CryptoKey *clone = CryptoKey_Clone(again);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->hasPrivate, 1);
  CryptoKey_Free(clone);
  CryptoKey_Free(again);
  void *native = nullptr;
  ASSERT_EQ(key_->cipher->getNative(key_, &native), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(RSA_bits(static_cast<RSA *>(native)), 2048);
}

TEST_F(CryptoPublicKeyTest, PublicRsaKeyIsStoredAsPkcs1) {
  const std::string pub = RsaPublicPem(rsa_.get());
  ASSERT_EQ(pub.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_STREQ(public_->cipher->name, "RSA-2048");
  EXPECT_EQ(public_->hasPrivate, 0);
  EXPECT_EQ(KeyText(public_), pub);
  EXPECT_EQ(TakeExport(CryptoRSA_Export, public_, "ignored"), pub);
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(key_->cipher->getPublic(key_, &text, &length), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, length), pub);
  free(text);
}

TEST_F(CryptoPublicKeyTest, KeySizeChoosesTheCipher) {
  LogLines_Attach();
  struct Case {
    int bits;
    CryptoError result;
    const char *cipher;
  };
  const Case kCases[] = {
      {1024, CRYPTO_ERROR_SUCCESS, "RSA-1024"},
      {3072, CRYPTO_ERROR_UNKNOWN_ALGORITHM, nullptr},
      {1536, CRYPTO_ERROR_UNKNOWN_ALGORITHM, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.bits);
    Pkey pkey(EVP_RSA_gen(static_cast<unsigned>(c.bits)));
    for (const std::string &text : {Pkcs8(pkey.get()), RsaPublicPem(pkey.get())}) {
      CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
      ASSERT_EQ(CryptoRSA_Import(text.data(), text.size(), nullptr, &key), c.result);
      if (c.cipher == nullptr) {
        EXPECT_EQ(key, nullptr);
        continue;
      }
      EXPECT_STREQ(key->cipher->name, c.cipher);
      CryptoKey_Free(key);
    }
  }
  EXPECT_EQ(LogLines_Count("CryptoRSA_Import: bit number not supported.\n"), 4);
}

TEST_F(CryptoPublicKeyTest, GeneratedRsaKeyIsPkcs8OfTheCipherSize) {
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("RSA-512", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoKey *key = nullptr;
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  Pkey pkey = ReadPrivate(KeyText(key));
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 512);
  EXPECT_EQ(KeyText(key), Pkcs8(pkey.get()));
  BIGNUM *e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey.get(), "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  CryptoKey_Free(key);
}

/* The encrypted PKCS #8 fields of a text: PBES2, PBKDF2 PRF, rounds, salt bytes and cipher. */
struct Pkcs8Fields {
  int scheme = 0;
  int prf = 0;
  long rounds = 0;
  int saltLength = 0;
  int cipher = 0;
};

Pkcs8Fields EncryptedFields(const std::string &text) {
  Pkcs8Fields fields;
  BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509_SIG *sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (sig == nullptr) {
    return fields;
  }
  const X509_ALGOR *alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  fields.scheme = OBJ_obj2nid(alg->algorithm);
  auto *pbe2 = static_cast<PBE2PARAM *>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (pbe2 != nullptr) {
    fields.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
    auto *kdf = static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    if (kdf != nullptr) {
      // An absent PRF is HMAC-SHA-1.
      fields.prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
      fields.rounds = ASN1_INTEGER_get(kdf->iter);
      fields.saltLength = kdf->salt->value.octet_string->length;
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
  }
  X509_SIG_free(sig);
  return fields;
}

TEST_F(CryptoPublicKeyTest, PasswordExportIsEncryptedPkcs8WithPbkdf2HmacSha1) {
  const std::string text = TakeExport(CryptoRSA_Export, key_, "secret");
  ASSERT_EQ(text.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  Pkcs8Fields fields = EncryptedFields(text);
  EXPECT_EQ(fields.scheme, NID_pbes2);
  EXPECT_EQ(fields.prf, NID_hmacWithSHA1);
  EXPECT_EQ(fields.rounds, 2048);
  EXPECT_EQ(fields.saltLength, 8);
  EXPECT_EQ(fields.cipher, NID_aes_128_cbc);
  Pkey read = ReadPrivate(text, "secret");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(read.get(), rsa_.get()), 1);

  LogLines_Attach();
  struct Case {
    const char *password;
    CryptoError result;
  };
  const Case kCases[] = {
      {"secret", CRYPTO_ERROR_SUCCESS},
      {"Secret", CRYPTO_ERROR_OPERATION_FAILED},
      {"", CRYPTO_ERROR_OPERATION_FAILED},
      {nullptr, CRYPTO_ERROR_OPERATION_FAILED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.password != nullptr ? c.password : "(null)");
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    ASSERT_EQ(CryptoRSA_Import(text.data(), text.size(), c.password, &key), c.result);
    if (c.result == CRYPTO_ERROR_SUCCESS) {
      EXPECT_EQ(KeyText(key), Pkcs8(rsa_.get()));
      CryptoKey_Free(key);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
}

/* Damaged forms of a PEM text. */
std::vector<std::pair<std::string, std::string>> Damaged(const std::string &pem) {
  size_t firstLine = pem.find('\n') + 1;
  size_t secondLine = pem.find('\n', firstLine) + 1;
  size_t thirdLine = pem.find('\n', secondLine) + 1;
  std::string lineGone = pem.substr(0, secondLine) + pem.substr(thirdLine);
  std::string badChar = pem;
  badChar[secondLine + 10] = '*';
  std::string relabelled = pem;
  relabelled.replace(0, firstLine, "-----BEGIN CERTIFICATE-----\n");
  return {
      {"empty", ""},
      {"not PEM", "just some text"},
      {"header only", pem.substr(0, firstLine)},
      {"cut in the middle", pem.substr(0, pem.size() / 2)},
      {"a line missing", lineGone},
      {"a character that is not Base64", badChar},
      {"another label", relabelled},
      {"no end line", pem.substr(0, pem.rfind("-----BEGIN") == 0 ? pem.rfind("-----END") : 0)},
  };
}

TEST_F(CryptoPublicKeyTest, DamagedRsaTextIsRefused) {
  LogLines_Attach();
  int cases = 0;
  for (const std::string &pem : {Pkcs8(rsa_.get()), RsaPublicPem(rsa_.get())}) {
    for (const auto &[what, text] : Damaged(pem)) {
      SCOPED_TRACE(what);
      CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
      EXPECT_EQ(CryptoRSA_Import(text.data(), text.size(), nullptr, &key),
                CRYPTO_ERROR_OPERATION_FAILED);
      EXPECT_EQ(key, nullptr);
      cases++;
    }
    // A length short of the text: the end line is not read.
    CryptoKey *key = nullptr;
    EXPECT_EQ(CryptoRSA_Import(pem.data(), pem.size() - 10, nullptr, &key),
              CRYPTO_ERROR_OPERATION_FAILED);
    cases++;
  }
  EXPECT_EQ(LogLines_Count("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed, error "
                           "code = 0x"),
            cases);
  CryptoKey *key = nullptr;
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("RSA-1024", &cipher), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKey_Create(cipher, reinterpret_cast<const uint8_t *>("x"), 1, &key),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(key, nullptr);
}

TEST_F(CryptoPublicKeyTest, EncryptionUsesThePaddingOfTheMode) {
  struct Case {
    uint32_t mode;
    int padding;
    size_t tooLong;
  };
  const Case kCases[] = {
      {CRYPTO_PK_MODE_DEFAULT, RSA_PKCS1_OAEP_PADDING, 215},
      {CRYPTO_PK_MODE_OAEP, RSA_PKCS1_OAEP_PADDING, 215},
      {CRYPTO_PK_MODE_PKCS1, RSA_PKCS1_PADDING, 245},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mode);
    const CryptoCipher *cipher = public_->cipher;
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t outLength = 1;
    Bytes plain(c.tooLong, 0x42);
    EXPECT_EQ(cipher->publicEncrypt(public_, c.mode, plain.data(), plain.size(), &out, &outLength),
              CRYPTO_ERROR_BAD_BUFFER_SIZE);
    EXPECT_EQ(out, nullptr);
    plain.pop_back();
    ASSERT_EQ(cipher->publicEncrypt(public_, c.mode, plain.data(), plain.size(), &out, &outLength),
              CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(outLength, 256u);

    // OpenSSL decrypts it with the mode's padding (OAEP with its default, SHA-1).
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa_.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding), 1);
    Bytes decrypted(256);
    size_t decryptedLength = decrypted.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, decrypted.data(), &decryptedLength, out, outLength), 1);
    EVP_PKEY_CTX_free(ctx);
    decrypted.resize(decryptedLength);
    EXPECT_EQ(decrypted, plain);

    // And so does the key's own private half; the input may run on beyond the modulus.
    Bytes input(out, out + outLength);
    input.resize(300, 0);
    size_t consumed = input.size();
    uint8_t *back = nullptr;
    size_t backLength = 0;
    ASSERT_EQ(cipher->privateDecrypt(key_, c.mode, input.data(), &consumed, &back, &backLength),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(consumed, 256u);
    EXPECT_EQ(Bytes(back, back + backLength), plain);
    Crypto_ZeroFree(back, backLength);

    consumed = 255;
    EXPECT_EQ(cipher->privateDecrypt(key_, c.mode, input.data(), &consumed, &back, &backLength),
              CRYPTO_ERROR_BAD_BUFFER_SIZE);
    consumed = 256;
    EXPECT_EQ(cipher->privateDecrypt(public_, c.mode, input.data(), &consumed, &back, &backLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    input[10] ^= 1;
    consumed = 256;
    EXPECT_EQ(cipher->privateDecrypt(key_, c.mode, input.data(), &consumed, &back, &backLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(back, nullptr);
    free(out);
  }
}

/* OpenSSL's verdict on a signature of `digest` under `pkey`. */
int OpenSslVerify(EVP_PKEY *pkey, const EVP_MD *md, const Bytes &digest, const uint8_t *sig,
                  size_t sigLength) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  int verdict = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1
                    ? EVP_PKEY_verify(ctx, sig, sigLength, digest.data(), digest.size())
                    : -1;
  EVP_PKEY_CTX_free(ctx);
  return verdict;
}

Bytes Digest(const EVP_MD *md, const std::string &text) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(text.data(), text.size(), out.data(), nullptr, md, nullptr);
  return out;
}

void CheckSignatures(CryptoKey *key, CryptoKey *publicKey, EVP_PKEY *pkey) {
  struct Case {
    const char *hash;
    const EVP_MD *md;
  };
  const Case kCases[] = {{"SHA-1", EVP_sha1()}, {"SHA-256", EVP_sha256()}};
  const CryptoCipher *cipher = key->cipher;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.hash);
    Bytes digest = Digest(c.md, "the text signed");
    uint8_t *sig = nullptr;
    size_t sigLength = 0;
    ASSERT_EQ(cipher->sign(key, Hash(c.hash), digest.data(), digest.size(), &sig, &sigLength),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(OpenSslVerify(pkey, c.md, digest, sig, sigLength), 1);
    EXPECT_EQ(cipher->verify(publicKey, Hash(c.hash), digest.data(), digest.size(), sig, sigLength),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(cipher->verify(key, Hash(c.hash), digest.data(), digest.size(), sig, sigLength),
              CRYPTO_ERROR_SUCCESS);
    Bytes other = Digest(c.md, "another text");
    EXPECT_EQ(cipher->verify(publicKey, Hash(c.hash), other.data(), other.size(), sig, sigLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    sig[sigLength / 2] ^= 1;
    EXPECT_EQ(cipher->verify(publicKey, Hash(c.hash), digest.data(), digest.size(), sig, sigLength),
              CRYPTO_ERROR_OPERATION_FAILED);
    free(sig);
  }
  // A hash descriptor outside the table has no digest identifier.
  CryptoHash foreign = *Hash("SHA-256");
  Bytes digest(32, 1);
  uint8_t *sig = reinterpret_cast<uint8_t *>(1);
  size_t sigLength = 1;
  EXPECT_EQ(cipher->sign(key, &foreign, digest.data(), digest.size(), &sig, &sigLength),
            CRYPTO_ERROR_INVALID_OPERATION);
  EXPECT_EQ(sig, nullptr);
  EXPECT_EQ(cipher->verify(key, &foreign, digest.data(), digest.size(), digest.data(), 32),
            CRYPTO_ERROR_INVALID_OPERATION);
}

TEST_F(CryptoPublicKeyTest, RsaSignaturesVerify) {
  CheckSignatures(key_, public_, rsa_.get());
  Bytes digest(20, 1);
  uint8_t *sig = nullptr;
  size_t sigLength = 0;
  EXPECT_EQ(
      key_->cipher->sign(public_, Hash("SHA-1"), digest.data(), digest.size(), &sig, &sigLength),
      CRYPTO_ERROR_OPERATION_FAILED);
}

TEST_F(CryptoTest, DsaKeysSignStoreAndRoundTrip) {
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("DSA-1024", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoKey *key = nullptr;
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(key->hasPrivate, 1);
  Pkey pkey = ReadPrivate(KeyText(key));
  ASSERT_NE(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_DSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 1024);
  EXPECT_EQ(KeyText(key), Pkcs8(pkey.get()));

  // The public block: the SubjectPublicKeyInfo DER under the DSA public-key label.
  char *pub = nullptr;
  size_t pubLength = 0;
  ASSERT_EQ(cipher->getPublic(key, &pub, &pubLength), CRYPTO_ERROR_SUCCESS);
  std::string pubText(pub, pubLength);
  free(pub);
  BIO *bio = BIO_new_mem_buf(pubText.data(), static_cast<int>(pubText.size()));
  char *name = nullptr;
  char *header = nullptr;
  unsigned char *der = nullptr;
  long derLength = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &derLength), 1);
  BIO_free(bio);
  EXPECT_STREQ(name, "DSA PUBLIC KEY");
  unsigned char *spki = nullptr;
  int spkiLength = i2d_PUBKEY(pkey.get(), &spki);
  EXPECT_EQ(Bytes(der, der + derLength), Bytes(spki, spki + spkiLength));
  OPENSSL_free(spki);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);

  CryptoKey *publicKey = nullptr;
  ASSERT_EQ(CryptoDSA_Import(pubText.data(), pubText.size(), nullptr, &publicKey),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(publicKey->hasPrivate, 0);
  EXPECT_STREQ(publicKey->cipher->name, "DSA-1024");
  EXPECT_EQ(KeyText(publicKey), pubText);
  EXPECT_EQ(TakeExport(CryptoDSA_Export, publicKey, nullptr), pubText);
  CheckSignatures(key, publicKey, pkey.get());

  std::string exported = TakeExport(CryptoDSA_Export, key, nullptr);
  EXPECT_EQ(exported, KeyText(key));
  std::string sealed = TakeExport(CryptoDSA_Export, key, "pw");
  EXPECT_EQ(EncryptedFields(sealed).prf, NID_hmacWithSHA1);
  CryptoKey *again = nullptr;
  ASSERT_EQ(CryptoDSA_Import(sealed.data(), sealed.size(), "pw", &again), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(KeyText(again), KeyText(key));
  CryptoKey_Free(again);

  LogLines_Attach();
  int cases = 0;
  for (const auto &[what, text] : Damaged(pubText)) {
    SCOPED_TRACE(what);
    CryptoKey *damaged = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoDSA_Import(text.data(), text.size(), nullptr, &damaged),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(damaged, nullptr);
    cases++;
  }
  EXPECT_EQ(LogLines_Count("CryptoDSA_Import: PEM_read_bio_DSAPublicKey failed, error code = 0x"),
            cases);
  EXPECT_EQ(cipher->publicEncrypt, nullptr);
  CryptoKey_Free(publicKey);
  CryptoKey_Free(key);
}

TEST_F(CryptoPublicKeyTest, EachFamilyRefusesTheOthersKeys) {
  const std::string text = KeyText(key_);
  CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
  EXPECT_EQ(CryptoDSA_Import(text.data(), text.size(), nullptr, &key),
            CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(key, nullptr);
}

}  // namespace
