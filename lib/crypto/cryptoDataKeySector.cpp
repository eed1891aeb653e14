/*
 * Sector encryption of data keys, on the data path of every encrypted disk. Every context is
 * keyed once, when a slot first needs it; a sector then costs one IV (or tweak) set and one update
 * for XTS, and an ECB block plus a CBC pass for CBC keys.
 */
#include <cstring>

#include "crypto/cryptoDataKeyInt.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

struct AesCiphers {
  const char *name;
  const EVP_CIPHER *(*ecb)(void);
  const EVP_CIPHER *(*cbc)(void);
  const EVP_CIPHER *(*xts)(void);
  size_t blockKeyLength;
};

/* "XTS-AES-256" runs ECB and CBC with the first 32 of its 64 key bytes. */
static const AesCiphers kAesCiphers[] = {
    {"AES-128", Ssl_EVP_aes_128_ecb, Ssl_EVP_aes_128_cbc, NULL, 16},
    {"AES-192", Ssl_EVP_aes_192_ecb, Ssl_EVP_aes_192_cbc, NULL, 24},
    {"AES-256", Ssl_EVP_aes_256_ecb, Ssl_EVP_aes_256_cbc, NULL, 32},
    {"XTS-AES-256", Ssl_EVP_aes_256_ecb, Ssl_EVP_aes_256_cbc, Ssl_EVP_aes_256_xts, 32},
};

static thread_local unsigned slotHint;

bool CryptoDataKeyPickCiphers(CryptoDataKey *dataKey) {
  const char *name = CryptoCipher_GetName(CryptoKey_GetCipher(dataKey->key));
  for (const AesCiphers &aes : kAesCiphers) {
    if (strcmp(aes.name, name) == 0) {
      dataKey->ecbCipher = aes.ecb();
      dataKey->cbcCipher = aes.cbc();
      dataKey->xtsCipher = aes.xts == NULL ? NULL : aes.xts();
      dataKey->xts = aes.xts != NULL;
      return dataKey->keyLength >= aes.blockKeyLength;
    }
  }
  return false;
}

void CryptoDataKeyFreeContexts(CryptoSectorContexts *contexts) {
  /* Freeing a context clears its key schedule. */
  EVP_CIPHER_CTX *all[] = {contexts->ecb, contexts->cbcEncrypt, contexts->cbcDecrypt,
                           contexts->xtsEncrypt, contexts->xtsDecrypt};
  for (EVP_CIPHER_CTX *context : all) {
    if (context != NULL) {
      Ssl_EVP_CIPHER_CTX_free(context);
    }
  }
  memset(contexts, 0, sizeof *contexts);
}

/* The context at *slot, keyed for the cipher on first use. Padding is turned off only where it
 * matters, for CBC decryption, whose update would hold the last block back: OpenSSL re-applies
 * that setting at every IV change, which costs the XTS path a tenth of its speed. */
static EVP_CIPHER_CTX *Keyed(EVP_CIPHER_CTX **slot, const EVP_CIPHER *cipher, const uint8_t *key,
                             bool encrypt, bool unpadded = false) {
  if (*slot != NULL) {
    return *slot;
  }
  EVP_CIPHER_CTX *context = Ssl_EVP_CIPHER_CTX_new();
  if (context == NULL) {
    return NULL;
  }
  int ok = encrypt ? Ssl_EVP_EncryptInit_ex(context, cipher, NULL, key, NULL)
                   : Ssl_EVP_DecryptInit_ex(context, cipher, NULL, key, NULL);
  if (ok != 1 || (unpadded && Ssl_EVP_CIPHER_CTX_set_padding(context, 0) != 1)) {
    Ssl_EVP_CIPHER_CTX_free(context);
    return NULL;
  }
  *slot = context;
  return context;
}

/* One pass of a keyed context under a new IV (ECB: none, and no re-initialisation, as no state
 * is left between whole blocks); `length` is a multiple of the block size. */
static CryptoError Run(EVP_CIPHER_CTX *context, bool encrypt, const uint8_t *iv, const uint8_t *in,
                       uint8_t *out, size_t length) {
  int written = 0;
  if (context == NULL) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (encrypt) {
    if ((iv != NULL && Ssl_EVP_EncryptInit_ex(context, NULL, NULL, NULL, iv) != 1) ||
        Ssl_EVP_EncryptUpdate(context, out, &written, in, (int)length) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
    }
  } else if (Ssl_EVP_DecryptInit_ex(context, NULL, NULL, NULL, iv) != 1 ||
             Ssl_EVP_DecryptUpdate(context, out, &written, in, (int)length) != 1) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return (size_t)written == length ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoDataKeyCBC(CryptoDataKey *dataKey, CryptoSectorContexts *contexts, bool encrypt,
                             const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t length) {
  EVP_CIPHER_CTX *context =
      encrypt ? Keyed(&contexts->cbcEncrypt, dataKey->cbcCipher, dataKey->keyBytes, true)
              : Keyed(&contexts->cbcDecrypt, dataKey->cbcCipher, dataKey->keyBytes, false, true);
  return length == 0 ? CRYPTO_ERROR_SUCCESS : Run(context, encrypt, iv, in, out, length);
}

static CryptoError CryptOne(bool encrypt, CryptoDataKey *dataKey, CryptoSectorContexts *contexts,
                            uint64_t sector, const uint8_t *in, uint8_t *out) {
  uint8_t iv[CRYPTO_DATAKEY_BLOCK];
  CryptoError err;
  if (dataKey->xts) {
    /* Tweak: the sector number little-endian, then zeros. */
    for (int i = 0; i < 8; i++) {
      iv[i] = (uint8_t)(sector >> (8 * i));
    }
    memset(iv + 8, 0, sizeof iv - 8);
    EVP_CIPHER_CTX *context =
        encrypt ? Keyed(&contexts->xtsEncrypt, dataKey->xtsCipher, dataKey->keyBytes, true)
                : Keyed(&contexts->xtsDecrypt, dataKey->xtsCipher, dataKey->keyBytes, false);
    err = Run(context, encrypt, iv, in, out, CRYPTO_DATAKEY_SECTOR_SIZE);
  } else {
    /* IV of the sector: ECB(data key IV XOR the sector number big-endian in its first bytes). */
    memcpy(iv, dataKey->iv, sizeof iv);
    for (int i = 0; i < 8; i++) {
      iv[i] ^= (uint8_t)(sector >> (56 - 8 * i));
    }
    EVP_CIPHER_CTX *ecb = Keyed(&contexts->ecb, dataKey->ecbCipher, dataKey->keyBytes, true);
    err = Run(ecb, true, NULL, iv, iv, sizeof iv);
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDataKeyCBC(dataKey, contexts, encrypt, iv, in, out, CRYPTO_DATAKEY_SECTOR_SIZE);
    }
  }
  Util_Zero(iv, sizeof iv);
  return err;
}

CryptoDataKeySlot *CryptoDataKeyAcquireSlot(CryptoDataKey *dataKey) {
  /* A thread starts at the slot it had last, so threads settle on slots of their own. */
  unsigned start = slotHint;
  for (unsigned i = 0; i < CRYPTO_DATAKEY_SLOTS; i++) {
    unsigned index = (start + i) % CRYPTO_DATAKEY_SLOTS;
    CryptoDataKeySlot *slot = &dataKey->slots[index];
    if (!slot->busy.load(std::memory_order_relaxed) &&
        !slot->busy.exchange(true, std::memory_order_acquire)) {
      slotHint = index;
      return slot;
    }
  }
  return NULL;
}

void CryptoDataKeyReleaseSlot(CryptoDataKeySlot *slot) {
  slot->busy.store(false, std::memory_order_release);
}

CryptoError CryptoDataKey_CryptSectors(bool encrypt, CryptoDataKey *dataKey, uint64_t firstSector,
                                       size_t count, const uint8_t *in, uint8_t *out) {
  CryptoDataKeySlot *slot = CryptoDataKeyAcquireSlot(dataKey);
  CryptoSectorContexts own = {};
  CryptoSectorContexts *contexts = slot == NULL ? &own : &slot->contexts;
  CryptoError err = CRYPTO_ERROR_SUCCESS;
  for (size_t i = 0; i < count && err == CRYPTO_ERROR_SUCCESS; i++) {
    size_t offset = i * CRYPTO_DATAKEY_SECTOR_SIZE;
    err = CryptOne(encrypt, dataKey, contexts, firstSector + i, in + offset, out + offset);
  }
  if (slot == NULL) {
    CryptoDataKeyFreeContexts(&own);
  } else {
    CryptoDataKeyReleaseSlot(slot);
  }
  return err;
}

CryptoError CryptoDataKey_CryptSector(bool encrypt, CryptoDataKey *dataKey, uint64_t sector,
                                      const uint8_t *in, uint8_t *out) {
  return CryptoDataKey_CryptSectors(encrypt, dataKey, sector, 1, in, out);
}
