/*
 * The cipher table: every cipher the system knows, in the order in which key import tries the
 * public-key ones.
 */
#include "crypto/cryptoInt.h"

#include <cstring>

#include "crypto/cryptoPublicKey.h"

#include "win32/winCrtPoison.h"

namespace {

// Lookup of ciphers by name over one constant table of records, each holding the sizes and
// function pointers of a cipher. CryptoCipher_FromString hands out a pointer into the table, and
// the accessors read fields through it, so a cipher lasts as long as the program and nobody frees
// it. A nullptr entry marks an operation the cipher does not have.
constexpr size_t kAesBlock = 16;

// The plain AES entries differ only in name and key size, which is in bytes: 16 for "AES-128".
// Designated initialisers must follow the field order of CryptoCipher, so a field moved there has
// to move here too.
#define AES_CIPHER(cipherName, bytes)                                                            \
  {                                                                                              \
    .name = cipherName, .type = CRYPTO_CIPHER_SYMMETRIC, .ivSize = kAesBlock, .keySize = bytes,  \
    .init = AesCipherInit, .generate = AesCipherGenerate, .getPublic = nullptr,                  \
    .free = AesCipherFree, .ecbEncrypt = AesCipherECBEncrypt, .ecbDecrypt = AesCipherECBDecrypt, \
    .publicEncrypt = nullptr, .privateDecrypt = nullptr, .sign = nullptr, .verify = nullptr,     \
    .importKey = nullptr, .exportKey = nullptr, .getNative = nullptr,                            \
    .cbcEncrypt = AesCipherCBCEncrypt, .cbcDecrypt = AesCipherCBCDecrypt, .xtsEncrypt = nullptr, \
    .xtsDecrypt = nullptr                                                                        \
  }

// Here `bytes` is the modulus length, 2048 / 8 = 256 for "RSA-2048". Without ECB or CBC functions
// such a key cannot encrypt bulk data itself.
#define RSA_CIPHER(cipherName, bytes)                                                              \
  {                                                                                                \
    .name = cipherName, .type = CRYPTO_CIPHER_PUBLIC_KEY, .ivSize = CRYPTO_NO_IV,                  \
    .keySize = bytes, .init = RsaCipherInit, .generate = RsaCipherGenerate,                        \
    .getPublic = RsaCipherGetPublic, .free = RsaCipherFree, .ecbEncrypt = nullptr,                 \
    .ecbDecrypt = nullptr, .publicEncrypt = RsaCipherPublicEncrypt,                                \
    .privateDecrypt = RsaCipherPrivateDecrypt, .sign = RsaCipherSign, .verify = RsaCipherVerify,   \
    .importKey = CryptoRSA_Import, .exportKey = CryptoRSA_Export, .getNative = RsaCipherGetNative, \
    .cbcEncrypt = nullptr, .cbcDecrypt = nullptr, .xtsEncrypt = nullptr, .xtsDecrypt = nullptr     \
  }

// The names are matched exactly elsewhere: CryptoDataKeyPickCiphers compares them with its own
// list, so a renamed AES entry could no longer back a data key. "XTS-AES-256" has a 64-byte key
// because XTS takes two 32-byte AES keys. The DSA entry can sign and verify but not encrypt.
const CryptoCipher kCiphers[] = {
    AES_CIPHER("AES-128", 16),
    AES_CIPHER("AES-192", 24),
    AES_CIPHER("AES-256", 32),
    {.name = "XTS-AES-256",
     .type = CRYPTO_CIPHER_SYMMETRIC,
     .ivSize = kAesBlock,
     .keySize = 64,
     .init = AesXTSCipherInit,
     .generate = AesCipherGenerate,
     .getPublic = nullptr,
     .free = AesCipherFree,
     .ecbEncrypt = AesCipherECBEncrypt,
     .ecbDecrypt = AesCipherECBDecrypt,
     .publicEncrypt = nullptr,
     .privateDecrypt = nullptr,
     .sign = nullptr,
     .verify = nullptr,
     .importKey = nullptr,
     .exportKey = nullptr,
     .getNative = nullptr,
     .cbcEncrypt = AesCipherCBCEncrypt,
     .cbcDecrypt = AesCipherCBCDecrypt,
     .xtsEncrypt = AesXTSCipherXTSEncrypt,
     .xtsDecrypt = AesXTSCipherXTSDecrypt},
    RSA_CIPHER("RSA-512", 64),
    RSA_CIPHER("RSA-1024", 128),
    RSA_CIPHER("RSA-2048", 256),
    RSA_CIPHER("RSA-4096", 512),
    {.name = "DSA-1024",
     .type = CRYPTO_CIPHER_PUBLIC_KEY,
     .ivSize = CRYPTO_NO_IV,
     .keySize = 128,
     .init = DsaCipherInit,
     .generate = DsaCipherGenerate,
     .getPublic = DsaCipherGetPublic,
     .free = DsaCipherFree,
     .ecbEncrypt = nullptr,
     .ecbDecrypt = nullptr,
     .publicEncrypt = nullptr,
     .privateDecrypt = nullptr,
     .sign = DsaCipherSign,
     .verify = DsaCipherVerify,
     .importKey = CryptoDSA_Import,
     .exportKey = CryptoDSA_Export,
     .getNative = DsaCipherGetNative,
     .cbcEncrypt = nullptr,
     .cbcDecrypt = nullptr,
     .xtsEncrypt = nullptr,
     .xtsDecrypt = nullptr},
};

}  // namespace

CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher) {
  *cipher = nullptr;
  for (const CryptoCipher &c : kCiphers) {
    // The null test keeps strcmp off a null name, which ends as an unknown algorithm. Case counts:
    // "aes-128" finds nothing.
    if (name != nullptr && std::strcmp(c.name, name) == 0) {
      *cipher = &c;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoCipher_GetName(const CryptoCipher *cipher) {
  return cipher->name;
}

uint32_t CryptoCipher_GetType(const CryptoCipher *cipher) {
  return cipher->type;
}

// 16 for the symmetric entries, but CRYPTO_NO_IV for public-key ones, so check the type before
// using the result as a length.
size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher) {
  return cipher->ivSize;
}
