/* Named ciphers and keys: look-up, the AES modes against published vectors, argument checks,
 * key life cycle and the result-code texts. */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "crypto/cryptoTestUtil.h"
#include "support/logLines.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Set only when the compiler defines __SANITIZE_ADDRESS__. Without it
// LastReferenceZeroesTheKeyBytes skips itself, as that test needs the sanitizer's poisoning calls.
#define CRYPTO_TEST_ASAN 1
#endif

namespace {

// Looks a cipher up by name for the other helpers and tests. It uses EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns one. A failed
// look-up is therefore reported but does not stop the caller.
const CryptoCipher *Cipher(const char *name) {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CryptoCipher_FromString(name, &cipher), CRYPTO_ERROR_SUCCESS) << name;
  return cipher;
}

// The caller owns the returned key and releases it with CryptoKey_Free. A failed creation is only
// recorded here, so a test that must not go on with a null key has to assert on the result itself.
CryptoKey *MakeKey(const char *name, const Bytes &bytes) {
  CryptoKey *key = nullptr;
  EXPECT_EQ(CryptoKey_Create(Cipher(name), bytes.data(), bytes.size(), &key), CRYPTO_ERROR_SUCCESS);
  return key;
}

TEST(CryptoErrorTest, TextsWithAndWithoutTheirIds) {
  struct Case {
    // Held as a plain integer so that the table can also carry values outside the known result
    // codes, such as 0xFFFFFFFF, which has to give the same text as 13.
    uint32_t code;
    const char *msg;
  };
  const Case kCases[] = {
      {0, "@&!*@*@(msg.crypto.success)The operation completed successfully"},
      {1, "@&!*@*@(msg.crypto.failed)Cryptographic operation failed"},
      {3, "@&!*@*@(msg.crypto.buffer)Input or output buffer invalid size"},
      {7, "@&!*@*@(msg.crypto.badPass)Incorrect password supplied"},
      {12, "@&!*@*@(msg.crypto.lockFailure)Locking failure"},
      {13, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
      {0xFFFFFFFF, "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    CryptoError code = static_cast<CryptoError>(c.code);
    EXPECT_STREQ(CryptoError_ToMsg(code), c.msg);
    // The plain text is expected to be whatever follows the first closing bracket of the tagged
    // message: for code 7, "Incorrect password supplied". Each row therefore needs a bracketed id,
    // and the id itself must not contain a closing bracket.
    EXPECT_STREQ(CryptoError_ToString(code), std::strchr(c.msg, ')') + 1);
  }
}

TEST(CryptoCipherTest, NamesAreLookedUpExactly) {
  struct Case {
    const char *name;
    CryptoError result;
    // The defaults let the rows for refused names stop after the result, as their properties are
    // not looked at.
    uint32_t type = 0;
    size_t ivSize = 0;
    size_t keySize = 0;
  };
  // Sizes are in bytes, so RSA-4096 expects 4096 / 8 = 512, and XTS-AES-256 expects 64 because XTS
  // takes two 32-byte keys. The refused names differ from good ones in case, in number or by one
  // trailing space, which shows that the look-up neither folds case nor trims.
  const Case kCases[] = {
      {"AES-128", CRYPTO_ERROR_SUCCESS, 1, 16, 16},
      {"AES-192", CRYPTO_ERROR_SUCCESS, 1, 16, 24},
      {"AES-256", CRYPTO_ERROR_SUCCESS, 1, 16, 32},
      {"XTS-AES-256", CRYPTO_ERROR_SUCCESS, 1, 16, 64},
      {"RSA-512", CRYPTO_ERROR_SUCCESS, 2, CRYPTO_NO_IV, 64},
      {"RSA-4096", CRYPTO_ERROR_SUCCESS, 2, CRYPTO_NO_IV, 512},
      {"DSA-1024", CRYPTO_ERROR_SUCCESS, 2, CRYPTO_NO_IV, 128},
      {"aes-128", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"AES-512", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"AES-128 ", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
      {"", CRYPTO_ERROR_UNKNOWN_ALGORITHM},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts as a non-null dummy address, so the null check below passes only if a failed look-up
    // really writes null to its output. The dummy is never dereferenced.
    const CryptoCipher *cipher = reinterpret_cast<const CryptoCipher *>(1);
    ASSERT_EQ(CryptoCipher_FromString(c.name, &cipher), c.result);
    if (c.result != CRYPTO_ERROR_SUCCESS) {
      EXPECT_EQ(cipher, nullptr);
      // There is no cipher to query after a refused name, so the getters below must not be
      // reached.
      continue;
    }
    EXPECT_STREQ(CryptoCipher_GetName(cipher), c.name);
    EXPECT_EQ(CryptoCipher_GetType(cipher), c.type);
    EXPECT_EQ(CryptoCipher_GetIVSize(cipher), c.ivSize);
    EXPECT_EQ(cipher->keySize, c.keySize);
  }
}

/* NIST SP 800-38A F.1 and F.2 (confirmed with `openssl enc -nopad`). */
const char *const kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *const kIv = "000102030405060708090a0b0c0d0e0f";

// All fields are hex. The ecb and cbc fields are the ciphertexts of the whole of kPlain, 64 bytes
// or 128 digits each, and cbc starts from kIv.
struct AesCase {
  const char *cipher;
  const char *key;
  const char *ecb;
  const char *cbc;
};

const AesCase kAesCases[] = {
    {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // The XTS cipher's ECB and CBC use the first 32 bytes of its 64-byte key.
    {"XTS-AES-256",
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
     "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST_F(CryptoTest, EcbAndCbcMatchThePublishedVectors) {
  const Bytes plain = FromHex(kPlain);
  const Bytes iv = FromHex(kIv);
  for (const AesCase &c : kAesCases) {
    SCOPED_TRACE(c.cipher);
    CryptoKey *key = MakeKey(c.cipher, FromHex(c.key));
    ASSERT_NE(key, nullptr);
    Bytes out(plain.size());
    // The ECB call is given one 16-byte block at a time, so the 64 bytes of plaintext take four
    // calls, at offsets 0, 16, 32 and 48. ECB does not chain blocks, so the joined results equal
    // the published ciphertext.
    for (size_t i = 0; i < plain.size(); i += 16) {
      ASSERT_EQ(CryptoKey_ECBEncryptBlock(key, &plain[i], &out[i], 16), CRYPTO_ERROR_SUCCESS);
    }
    EXPECT_EQ(ToHex(out), c.ecb);
    Bytes back(16);
    // Decryption goes straight through the cipher's own function pointer, which takes no length
    // and handles a single block. Only the first block is checked: 16 bytes, which are the first
    // 32 hex digits of kPlain.
    ASSERT_EQ(key->cipher->ecbDecrypt(key, out.data(), back.data()), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(back), std::string(kPlain, 32));

    // Overwrites the ECB output in the same buffer, so the ECB checks have to come before this
    // call.
    ASSERT_EQ(
        CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), plain.data(), out.data(), plain.size()),
        CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(out), c.cbc);
    Bytes decrypted(plain.size());
    // Decrypts with the same unchanged IV, into a separate buffer, so the comparison with the
    // plaintext cannot pass on leftover data.
    ASSERT_EQ(
        CryptoKey_CBCDecrypt(key, iv.data(), iv.size(), out.data(), decrypted.data(), out.size()),
        CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(decrypted, plain);
    CryptoKey_Free(key);
  }
}

/* IEEE 1619-2007 XTS-AES-256 vector 10: data unit 0xff, 512 bytes 00 01 .. ff 00 .. ff. */
const char *const kXtsKey =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";
// The data unit number is written as 16 bytes with the lowest byte first, so 0xff becomes ff
// followed by fifteen zero bytes.
const char *const kXtsTweak = "ff000000000000000000000000000000";
const char *const kXtsCipher =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
    "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
    "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
    "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
    "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
    "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
    "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
    "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
    "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
    "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
    "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
    "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
    "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
    "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
    "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
    "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

TEST_F(CryptoTest, XtsMatchesTheIeee1619Vector) {
  CryptoKey *key = MakeKey("XTS-AES-256", FromHex(kXtsKey));
  ASSERT_NE(key, nullptr);
  Bytes plain(512);
  for (size_t i = 0; i < plain.size(); i++) {
    // The cast keeps the low 8 bits, so index 256 gives 00 again and the 512 bytes are two runs of
    // 00 to ff.
    plain[i] = static_cast<uint8_t>(i);
  }
  const Bytes tweak = FromHex(kXtsTweak);
  Bytes out(plain.size());
  ASSERT_EQ(
      CryptoKey_XTSEncrypt(key, tweak.data(), tweak.size(), plain.data(), out.data(), plain.size()),
      CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(out), kXtsCipher);
  // Input and output are the same buffer, so this checks in-place decryption as well as the round
  // trip.
  ASSERT_EQ(
      CryptoKey_XTSDecrypt(key, tweak.data(), tweak.size(), out.data(), out.data(), out.size()),
      CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(out, plain);
  CryptoKey_Free(key);
}

TEST_F(CryptoTest, BlockOperationsCarryNoStateAndWorkInPlace) {
  const AesCase &c = kAesCases[0];
  CryptoKey *key = MakeKey(c.cipher, FromHex(c.key));
  const Bytes iv = FromHex(kIv);
  // CBC chains each block into the next. If the key kept the last ciphertext block as its next IV,
  // the second round would give a different result from the first.
  for (int round = 0; round < 2; round++) {
    // Rebuilt in each round because the encryption overwrites its own input.
    Bytes inPlace = FromHex(kPlain);
    ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), inPlace.data(), inPlace.data(),
                                   inPlace.size()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(ToHex(inPlace), c.cbc);
  }
  CryptoKey_Free(key);
}

TEST_F(CryptoTest, BlockOperationArgumentsAreChecked) {
  LogLines_Attach();
  CryptoKey *aes = MakeKey("AES-128", Bytes(16, 7));
  CryptoKey *rsa = nullptr;
  ASSERT_EQ(CryptoKey_Generate(Cipher("RSA-512"), &rsa), CRYPTO_ERROR_SUCCESS);
  using Operation =
      CryptoError (*)(CryptoKey *, const uint8_t *, size_t, const uint8_t *, uint8_t *, size_t);
  struct Case {
    const char *what;
    Operation operation;
    CryptoKey *key;
    size_t ivLength;
    size_t length;
    CryptoError result;
    // Null means that the row makes no check of the log.
    const char *logged;
  };
  // The rows with length 0 pin down the order of the checks. A 15-byte IV is refused even when
  // there is nothing to encrypt, yet XTS on an AES-128 key succeeds for zero bytes and is refused
  // as an invalid operation for 32.
  const Case kCases[] = {
      {"CBC of nothing", CryptoKey_CBCEncrypt, aes, 16, 0, CRYPTO_ERROR_SUCCESS, nullptr},
      {"15-byte IV, nothing", CryptoKey_CBCEncrypt, aes, 15, 0, CRYPTO_ERROR_BAD_BUFFER_SIZE,
       "CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 15)\n"},
      {"17 bytes", CryptoKey_CBCDecrypt, aes, 16, 17, CRYPTO_ERROR_BAD_BUFFER_SIZE,
       "CryptoKey_CBCDecrypt: text size (17 bytes) not a multiple of block size (16 bytes)\n"},
      {"XTS of AES-128", CryptoKey_XTSEncrypt, aes, 16, 32, CRYPTO_ERROR_INVALID_OPERATION,
       nullptr},
      {"XTS of nothing on AES-128", CryptoKey_XTSDecrypt, aes, 16, 0, CRYPTO_ERROR_SUCCESS,
       nullptr},
      {"CBC of RSA", CryptoKey_CBCEncrypt, rsa, 16, 16, CRYPTO_ERROR_INVALID_OPERATION, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes iv(c.ivLength, 1);
    // The extra byte keeps the vectors non-empty in the rows with length 0, where data() could
    // otherwise be null. The length passed to the operation is still c.length.
    Bytes in(c.length + 1, 0x55);
    Bytes out(c.length + 1, 0xEE);
    EXPECT_EQ(c.operation(c.key, iv.data(), iv.size(), in.data(), out.data(), c.length), c.result);
    if (c.result == CRYPTO_ERROR_BAD_BUFFER_SIZE) {
      // After a size error the output must be zeroed over the stated length. In the 17-byte row
      // all 17 bytes have to change from the 0xEE fill to 0; in the 15-byte IV row the length is 0
      // and two empty vectors are compared.
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.length)), Bytes(c.length, 0));
    }
    if (c.logged != nullptr) {
      EXPECT_EQ(LogLines_Count(c.logged), 1);
    }
  }
  uint8_t block[16] = {};
  EXPECT_EQ(CryptoKey_ECBEncryptBlock(aes, block, block, 0), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKey_ECBEncryptBlock(aes, block, block, 15), CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(CryptoKey_ECBEncryptBlock(rsa, block, block, 16), CRYPTO_ERROR_INVALID_OPERATION);
  CryptoKey_Free(rsa);
  CryptoKey_Free(aes);
}

TEST_F(CryptoTest, KeyOfTheWrongSizeIsRefused) {
  LogLines_Attach();
  struct Case {
    const char *cipher;
    size_t length;
    const char *logged;
  };
  // Lengths are in bytes but the messages speak of bits: 32 bytes are reported as 256. Each row's
  // message is different, so a count of exactly one holds even as lines from earlier rows add up.
  const Case kCases[] = {
      {"AES-128", 32, "can't use 256-bit key with 128-bit cipher\n"},
      {"AES-256", 16, "can't use 128-bit key with 256-bit cipher\n"},
      {"XTS-AES-256", 32, "can't use 256-bit key with 512-bit cipher\n"},
      {"AES-192", 0, "can't use 0-bit key with 192-bit cipher\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.cipher);
    Bytes bytes(c.length, 1);
    // A non-null dummy, so that the check below proves a refused creation sets the output to null.
    // Nothing needs freeing afterwards.
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(CryptoKey_Create(Cipher(c.cipher), bytes.data(), bytes.size(), &key),
              CRYPTO_ERROR_OPERATION_FAILED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(LogLines_Count(c.logged), 1);
  }
}

TEST_F(CryptoTest, CloneIsIndependentOfItsSource) {
  const AesCase &c = kAesCases[2];
  CryptoKey *key = MakeKey(c.cipher, FromHex(c.key));
  CryptoKey *clone = CryptoKey_Clone(key);
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone->bytes, key->bytes);
  EXPECT_NE(clone->state, key->state);
  // The source goes first, on purpose: the clone must still encrypt, and still hand out its key
  // bytes, once the source's memory has been released.
  CryptoKey_Free(key);
  const Bytes plain = FromHex(kPlain);
  const Bytes iv = FromHex(kIv);
  Bytes out(plain.size());
  ASSERT_EQ(
      CryptoKey_CBCEncrypt(clone, iv.data(), iv.size(), plain.data(), out.data(), plain.size()),
      CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(out), c.cbc);
  const uint8_t *bytes;
  size_t length;
  CryptoKey_GetData(clone, &bytes, &length);
  EXPECT_EQ(ToHex(bytes, length), c.key);
  // Compares pointers, so it also relies on repeated look-ups of one name returning the same
  // cipher object.
  EXPECT_EQ(CryptoKey_GetCipher(clone), Cipher("AES-256"));
  CryptoKey_Free(clone);
  CryptoKey_Free(nullptr);
}

TEST_F(CryptoTest, GeneratedKeysAreFreshAndOfTheCipherSize) {
  for (const char *name : {"AES-128", "AES-192", "AES-256", "XTS-AES-256"}) {
    SCOPED_TRACE(name);
    CryptoKey *first = nullptr;
    CryptoKey *second = nullptr;
    ASSERT_EQ(CryptoKey_Generate(Cipher(name), &first), CRYPTO_ERROR_SUCCESS);
    ASSERT_EQ(CryptoKey_Generate(Cipher(name), &second), CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(first->length, Cipher(name)->keySize);
    // Two random keys of even the shortest size, 16 bytes, match with a chance of 1 in 2^128, so
    // equal keys mean that the generator repeated itself.
    EXPECT_NE(ToHex(first->bytes, first->length), ToHex(second->bytes, second->length));
    CryptoKey_Free(first);
    CryptoKey_Free(second);
  }
}

TEST_F(CryptoTest, LastReferenceZeroesTheKeyBytes) {
#ifndef CRYPTO_TEST_ASAN
  GTEST_SKIP() << "reads freed memory, which only AddressSanitizer's quarantine keeps readable";
#else
  CryptoKey *key = MakeKey("AES-256", Bytes(32, 0xA5));
  // Saved now because the key structure can no longer be read after the last release.
  uint8_t *bytes = key->bytes;
  // Raises the count from one to two, so the first CryptoKey_Free below must leave the bytes alone
  // and the second must wipe and release them. The field is a plain integer, hence the atomic_ref.
  std::atomic_ref<uint32_t>(key->refCount).fetch_add(1);  // a second holder
  CryptoKey_Free(key);
  EXPECT_EQ(bytes[0], 0xA5) << "freed while referenced";
  CryptoKey_Free(key);
  // The sanitizer marks freed memory as off limits and would report the read below. Lifting the
  // mark allows the check of bytes 8 to 31, which are 24 bytes or 48 hex zeros.
  __asan_unpoison_memory_region(bytes, 32);
  // The allocator keeps its own record of the free in the first bytes of a freed block.
  EXPECT_EQ(ToHex(bytes + 8, 24), std::string(48, '0'));
  // Puts the mark back, so that later stray reads of the freed block are reported again.
  __asan_poison_memory_region(bytes, 32);
#endif
}

TEST_F(CryptoTest, RandomBytesFillTheBuffer) {
  Bytes first(64, 0);
  Bytes second(64, 0);
  EXPECT_EQ(CryptoRandom_GetBytes(first.data(), first.size()), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoRandom_GetBytes(second.data(), second.size()), CRYPTO_ERROR_SUCCESS);
  EXPECT_NE(first, second);
  // The buffer started as zeros, so this fails if the call reports success without writing.
  EXPECT_NE(first, Bytes(64, 0));
  EXPECT_EQ(CryptoRandom_GetBytes(nullptr, 0), CRYPTO_ERROR_SUCCESS);
  // A null pointer must be accepted even with a non-zero size; the check is simply that the call
  // returns.
  Crypto_ZeroFree(nullptr, 10);
}

}  // namespace
