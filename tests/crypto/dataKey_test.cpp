#include "crypto/cryptoDataKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cryptoTestUtil.h"

namespace {

class DataKeyTest : public CryptoTest {};

constexpr size_t kSector = CRYPTO_DATAKEY_SECTOR_SIZE;

Bytes Pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; i++) {
    out[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  }
  return out;
}

/* A data key of the named cipher over fixed key bytes and IV. */
CryptoDataKey *MakeDataKey(const char *cipherName, const Bytes &keyBytes, const Bytes &iv) {
  const CryptoCipher *cipher;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoKey *key;
  EXPECT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &key), CRYPTO_ERROR_SUCCESS);
  CryptoDataKey *dataKey = CryptoDataKey_Create(key, iv.data(), iv.size());
  CryptoKey_Free(key);
  EXPECT_NE(dataKey, nullptr);
  return dataKey;
}

Bytes AesEcb(const uint8_t *key, const Bytes &block) {
  Bytes out(16);
  int n;
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), NULL, key, NULL);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, out.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(context);
  return out;
}

/* XTS-AES-256 of IEEE 1619 written out over single AES blocks: T = AES(K2, tweak); each block
 * is AES(K1, P xor T) xor T, and T is multiplied by alpha between blocks. */
Bytes XtsOracle(const Bytes &key, const Bytes &tweak, const Bytes &plain) {
  Bytes t = AesEcb(key.data() + 32, tweak);
  Bytes out;
  for (size_t offset = 0; offset < plain.size(); offset += 16) {
    Bytes block(plain.begin() + offset, plain.begin() + offset + 16);
    for (int i = 0; i < 16; i++) {
      block[i] ^= t[i];
    }
    block = AesEcb(key.data(), block);
    for (int i = 0; i < 16; i++) {
      out.push_back(block[i] ^ t[i]);
    }
    uint8_t carry = 0;
    for (int i = 0; i < 16; i++) {
      uint8_t next = t[i] >> 7;
      t[i] = (uint8_t)(t[i] << 1 | carry);
      carry = next;
    }
    t[0] ^= carry ? 0x87 : 0;
  }
  return out;
}

Bytes XtsTweak(uint64_t sector) {
  Bytes tweak(16, 0);
  for (int i = 0; i < 8; i++) {
    tweak[i] = (uint8_t)(sector >> (8 * i));
  }
  return tweak;
}

const Bytes kXtsKey = Pattern(64, 0x11);
const Bytes kIv = Pattern(16, 0xA0);

/* IEEE 1619 XTS-AES-256 vector 10: data unit 0xff, the first and last 32 bytes of its text. */
TEST_F(DataKeyTest, XtsSectorMatchesTheIeee1619Vector) {
  Bytes key = FromHex(
      "27182818284590452353602874713526624977572470936999595749669676273141592653589793238462643383"
      "279502884197169399375105820974944592");
  CryptoDataKey *dataKey = MakeDataKey("XTS-AES-256", key, kIv);
  Bytes sector(kSector);
  for (size_t i = 0; i < kSector; i++) {
    sector[i] = (uint8_t)i;
  }
  ASSERT_EQ(CryptoDataKey_CryptSector(true, dataKey, 0xff, sector.data(), sector.data()),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(ToHex(sector.data(), 32),
            "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
  EXPECT_EQ(ToHex(sector.data() + kSector - 32, 32),
            "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151");
  CryptoDataKey_Release(dataKey);
}

TEST_F(DataKeyTest, XtsSectorsUseTheSectorNumberAsTweak) {
  CryptoDataKey *dataKey = MakeDataKey("XTS-AES-256", kXtsKey, kIv);
  const uint64_t sectors[] = {0, 1, 255, 0x100000005ULL, UINT64_MAX};
  for (uint64_t sector : sectors) {
    SCOPED_TRACE(sector);
    Bytes plain = Pattern(kSector, (uint8_t)sector);
    Bytes cipher(kSector);
    ASSERT_EQ(CryptoDataKey_CryptSector(true, dataKey, sector, plain.data(), cipher.data()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(cipher, XtsOracle(kXtsKey, XtsTweak(sector), plain));
    ASSERT_EQ(CryptoDataKey_CryptSector(false, dataKey, sector, cipher.data(), cipher.data()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(cipher, plain);
  }
  CryptoDataKey_Release(dataKey);
}

/* The CBC rule: IV of sector n = ECB(data key IV with n big-endian XORed into its first 8 bytes).
 */
Bytes CbcSectorOracle(const EVP_CIPHER *ecb, const EVP_CIPHER *cbc, const Bytes &key,
                      const Bytes &iv, uint64_t sector, const Bytes &plain) {
  Bytes block = iv;
  for (int i = 0; i < 8; i++) {
    block[i] ^= (uint8_t)(sector >> (56 - 8 * i));
  }
  Bytes sectorIv(16);
  Bytes out(plain.size());
  int n;
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, ecb, NULL, key.data(), NULL);
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, sectorIv.data(), &n, block.data(), 16);
  EVP_EncryptInit_ex(context, cbc, NULL, key.data(), sectorIv.data());
  EVP_CIPHER_CTX_set_padding(context, 0);
  EVP_EncryptUpdate(context, out.data(), &n, plain.data(), (int)plain.size());
  EVP_CIPHER_CTX_free(context);
  return out;
}

TEST_F(DataKeyTest, CbcSectorsFollowTheIvRule) {
  struct Case {
    const char *cipher;
    size_t keyLength;
    const EVP_CIPHER *(*ecb)(void);
    const EVP_CIPHER *(*cbc)(void);
  };
  const Case kCases[] = {
      {"AES-128", 16, EVP_aes_128_ecb, EVP_aes_128_cbc},
      {"AES-192", 24, EVP_aes_192_ecb, EVP_aes_192_cbc},
      {"AES-256", 32, EVP_aes_256_ecb, EVP_aes_256_cbc},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.cipher);
    Bytes key = Pattern(c.keyLength, 0x33);
    CryptoDataKey *dataKey = MakeDataKey(c.cipher, key, kIv);
    Bytes plain = Pattern(kSector, 5);
    Bytes first;
    for (uint64_t sector : {0ULL, 1ULL, 0x0102030405060708ULL, ~0ULL}) {
      SCOPED_TRACE(sector);
      Bytes cipher(kSector);
      ASSERT_EQ(CryptoDataKey_CryptSector(true, dataKey, sector, plain.data(), cipher.data()),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(cipher, CbcSectorOracle(c.ecb(), c.cbc(), key, kIv, sector, plain));
      EXPECT_NE(cipher, first); /* the same plaintext differs from sector to sector */
      first = first.empty() ? cipher : first;
      ASSERT_EQ(CryptoDataKey_CryptSector(false, dataKey, sector, cipher.data(), cipher.data()),
                CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(cipher, plain);
    }
    CryptoDataKey_Release(dataKey);
  }
}

TEST_F(DataKeyTest, RunOfSectorsEqualsSectorBySector) {
  for (const char *name : {"XTS-AES-256", "AES-256"}) {
    SCOPED_TRACE(name);
    CryptoDataKey *dataKey = MakeDataKey(name, Pattern(strcmp(name, "AES-256") ? 64 : 32, 9), kIv);
    const size_t count = 9;
    Bytes plain = Pattern(count * kSector, 1);
    Bytes run(plain.size());
    Bytes single(plain.size());
    ASSERT_EQ(CryptoDataKey_CryptSectors(true, dataKey, 1000, count, plain.data(), run.data()),
              CRYPTO_ERROR_SUCCESS);
    for (size_t i = 0; i < count; i++) {
      ASSERT_EQ(CryptoDataKey_CryptSector(true, dataKey, 1000 + i, &plain[i * kSector],
                                          &single[i * kSector]),
                CRYPTO_ERROR_SUCCESS);
    }
    EXPECT_EQ(run, single);
    ASSERT_EQ(CryptoDataKey_CryptSectors(false, dataKey, 1000, count, run.data(), run.data()),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_EQ(run, plain);
    CryptoDataKey_Release(dataKey);
  }
}

/* More threads than the key has context slots, so some calls work on contexts of their own. */
TEST_F(DataKeyTest, ConcurrentSectorCallsGiveTheSameBytes) {
  for (const char *name : {"XTS-AES-256", "AES-128"}) {
    SCOPED_TRACE(name);
    CryptoDataKey *dataKey = MakeDataKey(name, Pattern(strcmp(name, "AES-128") ? 64 : 16, 3), kIv);
    const size_t sectors = 64;
    Bytes plain = Pattern(sectors * kSector, 2);
    Bytes expected(plain.size());
    ASSERT_EQ(CryptoDataKey_CryptSectors(true, dataKey, 0, sectors, plain.data(), expected.data()),
              CRYPTO_ERROR_SUCCESS);
    const int kThreads = 24;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        CryptoDataKey *mine = CryptoDataKey_Ref(dataKey);
        Bytes buffer(kSector);
        for (int round = 0; round < 20; round++) {
          for (size_t s = 0; s < sectors; s++) {
            CryptoDataKey_CryptSector(true, mine, s, &plain[s * kSector], buffer.data());
            mismatches[t] += memcmp(buffer.data(), &expected[s * kSector], kSector) != 0;
            CryptoDataKey_CryptSector(false, mine, s, buffer.data(), buffer.data());
            mismatches[t] += memcmp(buffer.data(), &plain[s * kSector], kSector) != 0;
          }
        }
        CryptoDataKey_Release(mine);
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
    CryptoDataKey_Release(dataKey);
  }
}

TEST_F(DataKeyTest, MacOverheadOfTheAesFamily) {
  CryptoDataKey *dataKey = MakeDataKey("AES-128", Pattern(16, 1), kIv);
  const struct {
    size_t length;
    size_t overhead;
  } kCases[] = {{0, 36}, {1, 51}, {15, 37}, {16, 36}, {32, 36}, {33, 51}};
  for (const auto &c : kCases) {
    EXPECT_EQ(CryptoDataKey_MACOverhead(dataKey, c.length), c.overhead) << c.length;
  }
  EXPECT_EQ(CryptoDataKey_MaxMACOverhead(dataKey), 51u);
  CryptoDataKey_Release(dataKey);
}

TEST_F(DataKeyTest, RecordsRoundTripAndRefuseEveryDamage) {
  CryptoDataKey *dataKey = MakeDataKey("XTS-AES-256", kXtsKey, kIv);
  const uint8_t extra[] = {'h', 'd', 'r'};
  for (size_t length : {0, 1, 15, 16, 17, 100}) {
    SCOPED_TRACE(length);
    size_t overhead = CryptoDataKey_MACOverhead(dataKey, length);
    Bytes plain = Pattern(length, 4);
    Bytes record = plain;
    record.resize(length + overhead);
    ASSERT_EQ(CryptoDataKey_EncryptWithMAC(dataKey, 7, record.data(), length, overhead, extra,
                                           sizeof extra),
              CRYPTO_ERROR_SUCCESS);
    const Bytes sealed = record;

    struct Damage {
      const char *what;
      uint64_t sequence;
      const uint8_t *extra;
      size_t extraLength;
    };
    const Damage kDamages[] = {{"other sequence", 8, extra, sizeof extra},
                               {"other extra", 7, extra, 2},
                               {"no extra", 7, NULL, 0}};
    for (const Damage &d : kDamages) {
      SCOPED_TRACE(d.what);
      record = sealed;
      EXPECT_EQ(CryptoDataKey_DecryptWithMAC(dataKey, d.sequence, record.data(), length, overhead,
                                             d.extra, d.extraLength),
                CRYPTO_ERROR_OPERATION_FAILED);
      EXPECT_EQ(record, sealed);
    }
    for (size_t i = 0; i < sealed.size(); i++) {
      record = sealed;
      record[i] ^= 0x01;
      Bytes damaged = record;
      EXPECT_EQ(CryptoDataKey_DecryptWithMAC(dataKey, 7, record.data(), length, overhead, extra,
                                             sizeof extra),
                CRYPTO_ERROR_OPERATION_FAILED)
          << "byte " << i;
      EXPECT_EQ(record, damaged);
    }
    record = sealed;
    EXPECT_EQ(CryptoDataKey_DecryptWithMAC(dataKey, 7, record.data(), length, overhead + 16, extra,
                                           sizeof extra),
              CRYPTO_ERROR_BAD_BUFFER_SIZE);
    ASSERT_EQ(CryptoDataKey_DecryptWithMAC(dataKey, 7, record.data(), length, overhead, extra,
                                           sizeof extra),
              CRYPTO_ERROR_SUCCESS);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), record.begin()));
  }
  CryptoDataKey_Release(dataKey);
}

TEST_F(DataKeyTest, GenerateRefusesPublicKeyCiphers) {
  const CryptoCipher *cipher;
  CryptoDataKey *dataKey;
  ASSERT_EQ(CryptoCipher_FromString("RSA-2048", &cipher), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoDataKey_Generate(cipher, &dataKey), CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(dataKey, nullptr);

  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoDataKey_Generate(cipher, &dataKey), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoDataKey_GetCipher(dataKey), cipher);
  EXPECT_EQ(CryptoDataKey_GetIVLength(dataKey), 16u);
  CryptoDataKey_Release(dataKey);
}

TEST_F(DataKeyTest, CreateRefusesAnIvOfAnotherSize) {
  const CryptoCipher *cipher;
  CryptoKey *key;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoDataKey_Create(key, kIv.data(), 15), nullptr);
  CryptoKey_Free(key);
}

}  // namespace
