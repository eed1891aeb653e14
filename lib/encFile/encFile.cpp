/*
 * The encrypted data file: block transfers through a one-block cache, the header, and the
 * stream calls on top of them. A file opened without a key passes every call to the file
 * library.
 */
#include "encFile/encFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoCompare.h"
#include "crypto/cryptoHash.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr const char kKeyedHashName[] = "HMAC-SHA-1-128";
constexpr uint32_t kNewBlockSize = 4096;
constexpr uint32_t kSmallestNewDataSize = 32;
constexpr uint32_t kSmallestDataSize = 16;
constexpr uint32_t kLargestDataSize = 262144;
constexpr uint32_t kLargestPadSize = 4096;
constexpr int64_t kUnknownPosition = -1;
/* Whole blocks a read takes from storage in one transfer. */
constexpr uint64_t kRunBlocks = 64;
constexpr int32_t kNoRun = -1;

/* The texts of 12 and up, indexed from 12. */
const char *const kErrorTexts[] = {
    "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing.",
    "@&!*@*@(msg.encfile.badversion)Unsupported encrypted file version.",
    "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.",
    "@&!*@*@(msg.encfile.nomem)Memory exhausted.",
    "@&!*@*@(msg.encfile.corrupt)Encrypted data file corrupt.",
    "@&!*@*@(msg.encfile.crypto)Encryption operation failed.",
    "@&!*@*@(msg.encfile.needkey)Cannot open the encrypted file without a key.",
};
constexpr const char kUnknownText[] =
    "@&!*@*@(msg.encfile.unknown)Unknown encrypted data file error.";

struct EncFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t dataSize;
  uint32_t ivSize;
  uint32_t macSize;
  uint32_t padSize;
  uint64_t length;
};
static_assert(sizeof(EncFileHeader) == ENCFILE_HEADER_SIZE, "the header is 32 packed bytes");

struct EncFileCache {
  bool valid;
  bool dirty;
  uint64_t block;
  uint8_t *plain; /* data size bytes */
  uint8_t *raw;   /* one whole block: data, IV, MAC, pad */
};

}  // namespace

struct EncFile {
  FileIODesc fd;
  int64_t filePos; /* as the last block transfer left it, or kUnknownPosition */
  uint64_t pos;    /* the stream position */
  CryptoKey *key;  /* NULL for a plain file */
  const CryptoKeyedHash *keyedHash;
  uint8_t *chainIV;
  size_t chainIVSize;
  EncFileHeader header;
  bool headerDirty;
  uint64_t blockSize;
  uint64_t numBlocks;
  EncFileCache cache;
  uint8_t *runRaw; /* kRunBlocks raw blocks for reads of whole blocks, allocated on first need */
};

namespace {

uint64_t BlocksFor(uint64_t length, uint32_t dataSize) {
  return (length + dataSize - 1) / dataSize + 1;
}

int32_t FromCrypto(CryptoError err) {
  return err == CRYPTO_ERROR_NOMEM ? ENCFILE_ERROR_NOMEM : ENCFILE_ERROR_CRYPTO;
}

/* The keyed hash of block n: its number (8 bytes little-endian), then its data and IV parts. */
CryptoError BlockMac(const EncFile *file, uint64_t n, const uint8_t *raw, uint8_t *mac) {
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetData(file->key, &keyBytes, &keyLength);
  uint8_t number[8];
  for (int i = 0; i < 8; i++) {
    number[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  const CryptoKeyedHashPiece pieces[] = {
      {number, sizeof number},
      {raw, static_cast<size_t>(file->header.dataSize) + file->header.ivSize},
  };
  return CryptoKeyedHash_Compute(file->keyedHash, keyBytes, keyLength, pieces, 2, mac,
                                 file->header.macSize);
}

/* Moves the file to block n unless it is there already; 2 after the log line on failure. */
int32_t SeekToBlock(EncFile *file, uint64_t n, const char *func) {
  int64_t offset = static_cast<int64_t>(n * file->blockSize);
  if (file->filePos == offset) {
    return FILEIO_SUCCESS;
  }
  if (FileIO_SetPosition(&file->fd, offset, FILEIO_SEEK_BEGIN) != offset) {
    LogInfo("%s: seek failed.\n", func);
    file->filePos = kUnknownPosition;
    return FILEIO_ERROR;
  }
  file->filePos = offset;
  return FILEIO_SUCCESS;
}

/* Checks block n's MAC over its raw bytes and decrypts its data into `plain` (data size bytes);
 * the plaintext past the end of the stream reads as zeros. */
int32_t OpenBlock(EncFile *file, uint64_t n, const uint8_t *raw, uint8_t *plain) {
  const EncFileHeader &h = file->header;
  const uint8_t *iv = raw + h.dataSize;
  const uint8_t *storedMac = iv + h.ivSize;
  uint8_t *mac = static_cast<uint8_t *>(malloc(h.macSize));
  if (mac == nullptr) {
    LogInfo("%s: memory allocation failed.\n", __func__);
    return ENCFILE_ERROR_NOMEM;
  }
  CryptoError cryptoErr = BlockMac(file, n, raw, mac);
  bool macMatches = cryptoErr == CRYPTO_ERROR_SUCCESS &&
                    CryptoEqualConstTime(mac, storedMac, h.macSize);
  free(mac);
  if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
    LogInfo("%s: MAC failed: %s\n", __func__, CryptoError_ToString(cryptoErr));
    return FromCrypto(cryptoErr);
  }
  if (!macMatches) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  if (n == 0) {
    memcpy(plain, raw, h.dataSize);
    return ENCFILE_SUCCESS;
  }
  cryptoErr = CryptoKey_CBCDecrypt(file->key, iv, h.ivSize, raw, plain, h.dataSize);
  if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
    LogInfo("%s: crypto failed: %s\n", __func__, CryptoError_ToString(cryptoErr));
    return ENCFILE_ERROR_CRYPTO;
  }
  uint64_t tail = h.length % h.dataSize;
  if (n == file->numBlocks - 1 && tail != 0) {
    memset(plain + tail, 0, h.dataSize - tail);
  }
  return ENCFILE_SUCCESS;
}

/* Reads the raw bytes of `count` blocks from block n on into `raw`; 2 or the file status after
 * the log line on failure. */
int32_t ReadRaw(EncFile *file, uint64_t n, uint64_t count, uint8_t *raw, const char *func) {
  int32_t err = SeekToBlock(file, n, func);
  if (err != FILEIO_SUCCESS) {
    return err;
  }
  size_t actual = 0;
  FileIOStatus status = FileIO_ReadBytes(&file->fd, raw, count * file->blockSize, &actual);
  if (status != FILEIO_SUCCESS) {
    LogInfo("%s: read failed: %s.\n", func, FileIO_ResultText(status));
    file->filePos = kUnknownPosition;
    return status;
  }
  file->filePos += static_cast<int64_t>(count * file->blockSize);
  return FILEIO_SUCCESS;
}

int32_t EncFileReadBlock(EncFile *file, uint64_t n) {
  EncFileCache *cache = &file->cache;
  cache->valid = false;
  int32_t err = ReadRaw(file, n, 1, cache->raw, __func__);
  if (err == FILEIO_SUCCESS) {
    err = OpenBlock(file, n, cache->raw, cache->plain);
  }
  if (err != ENCFILE_SUCCESS) {
    return err;
  }
  cache->block = n;
  cache->valid = true;
  cache->dirty = false;
  return ENCFILE_SUCCESS;
}

/* How many whole blocks from block n on, up to block `last`, a transfer of `length` bytes from
 * a block's start can move straight between the caller and storage: at most kRunBlocks, and
 * none from the cached block on, which may hold bytes not yet written back. */
uint64_t RunOfBlocks(const EncFile *file, uint64_t n, uint64_t length, uint64_t last) {
  uint64_t run = length / file->header.dataSize;
  run = n > last ? 0 : run < last - n + 1 ? run : last - n + 1;
  run = run < kRunBlocks ? run : kRunBlocks;
  if (file->cache.valid && file->cache.block >= n && file->cache.block - n < run) {
    run = file->cache.block - n;
  }
  return run;
}

/* The buffer of the runs, or NULL when it cannot be had. */
uint8_t *RunBuffer(EncFile *file) {
  if (file->runRaw == nullptr) {
    file->runRaw = static_cast<uint8_t *>(malloc(kRunBlocks * file->blockSize));
  }
  return file->runRaw;
}

/* Reads `run` whole blocks from block n on in one transfer and decrypts them into `to`; *done
 * counts the bytes handed out. When the buffer or the transfer fails it hands out nothing and
 * gives kNoRun: the one-block road then reads and reports block by block. */
int32_t ReadRun(EncFile *file, uint64_t n, uint64_t run, uint8_t *to, uint64_t *done) {
  *done = 0;
  if (RunBuffer(file) == nullptr ||
      ReadRaw(file, n, run, file->runRaw, __func__) != FILEIO_SUCCESS) {
    return kNoRun;
  }
  int32_t err = ENCFILE_SUCCESS;
  for (uint64_t i = 0; i < run && err == ENCFILE_SUCCESS; i++) {
    err = OpenBlock(file, n + i, file->runRaw + i * file->blockSize, to + *done);
    *done += err == ENCFILE_SUCCESS ? file->header.dataSize : 0;
  }
  return err;
}

/* Encrypts the data of block n from `plain` into `raw` under the chaining IV (block 0 stays
 * plain), then adds its MAC and zero pad. */
int32_t SealBlock(EncFile *file, uint64_t n, const uint8_t *plain, uint8_t *raw) {
  const EncFileHeader &h = file->header;
  uint8_t *iv = raw + h.dataSize;
  uint8_t *mac = iv + h.ivSize;
  if (n == 0) {
    /* Block 0's IV part is not used; zeros keep it from carrying a data block's IV. */
    memcpy(raw, plain, h.dataSize);
    memset(iv, 0, h.ivSize);
  } else {
    memcpy(iv, file->chainIV, h.ivSize);
    CryptoError cryptoErr = CryptoKey_CBCEncrypt(file->key, iv, h.ivSize, plain, raw, h.dataSize);
    if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      LogInfo("%s: crypto failed: %s.\n", __func__, CryptoError_ToString(cryptoErr));
      return ENCFILE_ERROR_CRYPTO;
    }
    memcpy(file->chainIV, raw + h.dataSize - h.ivSize, h.ivSize);
  }
  CryptoError cryptoErr = BlockMac(file, n, raw, mac);
  if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
    LogInfo("%s: MAC failed: %s.\n", __func__, CryptoError_ToString(cryptoErr));
    return FromCrypto(cryptoErr);
  }
  memset(mac + h.macSize, 0, h.padSize);
  return ENCFILE_SUCCESS;
}

/* Writes the raw bytes of `count` blocks from block n on; 2 or the file status after the log
 * line on failure. */
int32_t WriteRaw(EncFile *file, uint64_t n, uint64_t count, const uint8_t *raw, const char *func) {
  int32_t err = SeekToBlock(file, n, func);
  if (err != FILEIO_SUCCESS) {
    return err;
  }
  size_t actual = 0;
  FileIOStatus status = FileIO_WriteBytes(&file->fd, raw, count * file->blockSize, &actual);
  if (status != FILEIO_SUCCESS) {
    LogInfo("%s: write failed: %s.\n", func, FileIO_ResultText(status));
    file->filePos = kUnknownPosition;
    return status;
  }
  file->filePos += static_cast<int64_t>(count * file->blockSize);
  return FILEIO_SUCCESS;
}

int32_t EncFileWriteBlock(EncFile *file) {
  EncFileCache *cache = &file->cache;
  int32_t err = SealBlock(file, cache->block, cache->plain, cache->raw);
  if (err == ENCFILE_SUCCESS) {
    err = WriteRaw(file, cache->block, 1, cache->raw, __func__);
  }
  if (err == ENCFILE_SUCCESS) {
    cache->dirty = false;
  }
  return err;
}

int32_t WriteBack(EncFile *file) {
  return file->cache.valid && file->cache.dirty ? EncFileWriteBlock(file) : ENCFILE_SUCCESS;
}

/* Makes the cache hold block n, writing the block it held back first. */
int32_t LoadBlock(EncFile *file, uint64_t n) {
  if (file->cache.valid && file->cache.block == n) {
    return ENCFILE_SUCCESS;
  }
  int32_t err = WriteBack(file);
  return err != ENCFILE_SUCCESS ? err : EncFileReadBlock(file, n);
}

/* Sets up the block geometry and the cache from the header. */
int32_t SetUpBlocks(EncFile *file) {
  const EncFileHeader &h = file->header;
  file->blockSize = static_cast<uint64_t>(h.dataSize) + h.ivSize + h.macSize + h.padSize;
  file->numBlocks = BlocksFor(h.length, h.dataSize);
  file->cache.plain = static_cast<uint8_t *>(calloc(1, h.dataSize));
  file->cache.raw = static_cast<uint8_t *>(calloc(1, file->blockSize));
  return file->cache.plain != nullptr && file->cache.raw != nullptr ? ENCFILE_SUCCESS
                                                                    : ENCFILE_ERROR_NOMEM;
}

int32_t NewHeader(EncFile *file) {
  EncFileHeader &h = file->header;
  uint32_t ivSize = static_cast<uint32_t>(file->chainIVSize);
  uint32_t macSize = static_cast<uint32_t>(file->keyedHash->outputSize);
  uint32_t dataSize = kNewBlockSize - ivSize - macSize;
  h = {ENCFILE_MAGIC, ENCFILE_VERSION,
       dataSize > kSmallestNewDataSize ? dataSize : kSmallestNewDataSize,
       ivSize, macSize, 0, 0};
  int32_t err = SetUpBlocks(file);
  if (err != ENCFILE_SUCCESS) {
    return err;
  }
  file->headerDirty = true;
  return EncFile_Flush(file);
}

int32_t CheckHeader(EncFile *file, int64_t fileLength) {
  EncFileHeader &h = file->header;
  size_t actual = 0;
  FileIOStatus status = FILEIO_ERROR;
  if (FileIO_SetPosition(&file->fd, 0, FILEIO_SEEK_BEGIN) == 0) {
    status = FileIO_ReadBytes(&file->fd, &h, sizeof h, &actual);
  }
  file->filePos = kUnknownPosition;
  if (status != FILEIO_SUCCESS) {
    return status;
  }
  if (h.magic != ENCFILE_MAGIC) {
    return ENCFILE_ERROR_BAD_MAGIC;
  }
  if (h.version != ENCFILE_VERSION) {
    return ENCFILE_ERROR_BAD_VERSION;
  }
  /* The size limits come first, so that a data size below the smallest reads as corrupt rather
   * than as a size that does not fit the cipher. */
  if (h.dataSize < kSmallestDataSize || h.dataSize > kLargestDataSize ||
      h.padSize > kLargestPadSize) {
    return ENCFILE_ERROR_CORRUPT;
  }
  if (h.ivSize != file->chainIVSize || h.macSize != file->keyedHash->outputSize ||
      h.dataSize % h.ivSize != 0) {
    return ENCFILE_ERROR_BAD_MAC;
  }
  uint64_t blockSize = static_cast<uint64_t>(h.dataSize) + h.ivSize + h.macSize + h.padSize;
  uint64_t wholeBlocks = static_cast<uint64_t>(fileLength) / blockSize;
  if (wholeBlocks < 1 || h.length > (wholeBlocks - 1) * h.dataSize) {
    return ENCFILE_ERROR_CORRUPT;
  }
  int32_t err = SetUpBlocks(file);
  return err != ENCFILE_SUCCESS ? err : EncFileReadBlock(file, 0);
}

/* Frees the file, zeroing what held key material; the descriptor is already closed. */
void Destroy(EncFile *file) {
  if (file->key != nullptr) {
    Crypto_ZeroFree(file->chainIV, file->chainIVSize);
    CryptoKey_Free(file->key);
    Crypto_ZeroFree(file->cache.plain, file->header.dataSize);
    Crypto_ZeroFree(file->cache.raw, file->blockSize);
    free(file->runRaw);
  }
  Crypto_ZeroFree(file, sizeof *file);
}

int32_t OpenPlain(EncFile *file) {
  uint8_t magic[4];
  size_t actual = 0;
  if (FileIO_ReadBytes(&file->fd, magic, sizeof magic, &actual) == FILEIO_SUCCESS) {
    uint32_t value = 0;
    memcpy(&value, magic, sizeof value);
    if (value == ENCFILE_MAGIC) {
      FileIO_CloseDesc(&file->fd);
      return ENCFILE_ERROR_NEED_KEY;
    }
  }
  FileIO_SetPosition(&file->fd, 0, FILEIO_SEEK_BEGIN);
  return ENCFILE_SUCCESS;
}

/* Step 1 of a keyed open: the keyed hash, the key's clone and a random chaining IV. */
int32_t PrepareKey(EncFile *file, CryptoKey *key) {
  if (CryptoKeyedHash_FromString(kKeyedHashName, &file->keyedHash) != CRYPTO_ERROR_SUCCESS) {
    return ENCFILE_ERROR_CRYPTO;
  }
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return ENCFILE_ERROR_CRYPTO;
  }
  file->key = CryptoKey_Clone(key);
  if (file->key == nullptr) {
    return ENCFILE_ERROR_CRYPTO;
  }
  file->chainIVSize = CryptoCipher_GetIVSize(cipher);
  file->chainIV = static_cast<uint8_t *>(malloc(file->chainIVSize));
  if (file->chainIV == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  return CryptoRandom_GetBytes(file->chainIV, file->chainIVSize) == CRYPTO_ERROR_SUCCESS
             ? ENCFILE_SUCCESS
             : ENCFILE_ERROR_CRYPTO;
}

}  // namespace

int32_t EncFile_Open(EncFile **out, const char *path, uint32_t access, uint32_t openAction,
                     uint32_t, uint32_t, CryptoKey *key) {
  /* The mode has no effect on this platform's files; the options word none anywhere. */
  *out = nullptr;
  EncFile *file = static_cast<EncFile *>(calloc(1, sizeof(EncFile)));
  if (file == nullptr) {
    return ENCFILE_ERROR_NOMEM;
  }
  FileIO_ResetDesc(&file->fd);
  file->filePos = kUnknownPosition;
  int32_t err = key != nullptr ? PrepareKey(file, key) : ENCFILE_SUCCESS;
  if (err == ENCFILE_SUCCESS) {
    err = FileIO_OpenPath(&file->fd, path, access | FILEIO_OPEN_ACCESS_READ,
                          static_cast<FileIOOpenAction>(openAction));
  }
  if (err != ENCFILE_SUCCESS) {
    Destroy(file);
    return err;
  }
  if (key == nullptr) {
    err = OpenPlain(file);
  } else {
    int64_t length = FileIO_LengthOf(&file->fd);
    err = length < 0 ? FILEIO_ERROR : length == 0 ? NewHeader(file) : CheckHeader(file, length);
    if (err != ENCFILE_SUCCESS) {
      FileIO_CloseDesc(&file->fd);
    }
  }
  if (err != ENCFILE_SUCCESS) {
    Destroy(file);
    return err;
  }
  *out = file;
  return ENCFILE_SUCCESS;
}

int32_t EncFile_OpenDefault(EncFile **file, const char *path, uint32_t access,
                            uint32_t openAction, CryptoKey *key) {
  return EncFile_Open(file, path, access, openAction, 0, 0, key);
}

int32_t EncFile_Read(EncFile *file, void *buffer, uint64_t length, uint64_t *bytesRead) {
  uint64_t done = 0;
  int32_t err = ENCFILE_SUCCESS;
  if (file->key == nullptr) {
    size_t actual = 0;
    err = FileIO_ReadBytes(&file->fd, buffer, length, &actual);
    done = actual;
  } else {
    const uint32_t dataSize = file->header.dataSize;
    uint8_t *to = static_cast<uint8_t *>(buffer);
    while (done < length) {
      uint64_t block = file->pos / dataSize + 1;
      uint64_t offset = file->pos % dataSize;
      uint64_t piece = dataSize - offset < length - done ? dataSize - offset : length - done;
      if (block >= file->numBlocks) {
        err = FILEIO_EOF;
        break;
      }
      if (block == file->numBlocks - 1) {
        uint64_t end = file->header.length - (block - 1) * dataSize;
        if (offset >= end) {
          err = FILEIO_EOF;
          break;
        }
        piece = piece < end - offset ? piece : end - offset;
      }
      /* Blocks 1 .. length / data size are whole. */
      uint64_t run =
          offset == 0 ? RunOfBlocks(file, block, length - done, file->header.length / dataSize) : 0;
      if (run > 0) {
        uint64_t moved = 0;
        err = ReadRun(file, block, run, to + done, &moved);
        done += moved;
        file->pos += moved;
        if (err == ENCFILE_SUCCESS) {
          continue;
        }
        if (err != kNoRun) {
          break;
        }
      }
      err = LoadBlock(file, block);
      if (err != ENCFILE_SUCCESS) {
        break;
      }
      memcpy(to + done, file->cache.plain + offset, piece);
      done += piece;
      file->pos += piece;
    }
  }
  if (bytesRead != nullptr) {
    *bytesRead = done;
  }
  return err;
}

/* Seals `run` whole blocks of the caller's data from block n on and writes them in one transfer,
 * growing the stream when they reach past its end; kNoRun when there is no buffer. A failure
 * counts none of the run as written. */
int32_t WriteRun(EncFile *file, uint64_t n, uint64_t run, const uint8_t *from) {
  if (RunBuffer(file) == nullptr) {
    return kNoRun;
  }
  const EncFileHeader &h = file->header;
  int32_t err = ENCFILE_SUCCESS;
  for (uint64_t i = 0; i < run && err == ENCFILE_SUCCESS; i++) {
    err = SealBlock(file, n + i, from + i * h.dataSize, file->runRaw + i * file->blockSize);
  }
  if (err == ENCFILE_SUCCESS) {
    err = WriteRaw(file, n, run, file->runRaw, __func__);
  }
  if (err == ENCFILE_SUCCESS && n + run > file->numBlocks) {
    file->numBlocks = n + run;
  }
  return err;
}

int32_t EncFile_Write(EncFile *file, const void *buffer, uint64_t length, uint64_t *bytesWritten) {
  uint64_t done = 0;
  int32_t err = ENCFILE_SUCCESS;
  if (file->key == nullptr) {
    size_t actual = 0;
    err = FileIO_WriteBytes(&file->fd, buffer, length, &actual);
    done = actual;
  } else {
    const uint32_t dataSize = file->header.dataSize;
    EncFileCache *cache = &file->cache;
    const uint8_t *from = static_cast<const uint8_t *>(buffer);
    auto advance = [file, &done](uint64_t bytes) {
      done += bytes;
      file->pos += bytes;
      if (file->pos > file->header.length) {
        file->header.length = file->pos;
        file->headerDirty = true;
      }
    };
    while (done < length) {
      uint64_t block = file->pos / dataSize + 1;
      uint64_t offset = file->pos % dataSize;
      uint64_t piece = dataSize - offset < length - done ? dataSize - offset : length - done;
      /* A run starts at an existing block or the one just past the end, never over a gap. */
      uint64_t run = offset == 0 && block <= file->numBlocks
                         ? RunOfBlocks(file, block, length - done, block + kRunBlocks)
                         : 0;
      if (run > 0) {
        err = WriteRun(file, block, run, from + done);
        if (err == ENCFILE_SUCCESS) {
          advance(run * dataSize);
          continue;
        }
        if (err != kNoRun) {
          break;
        }
        err = ENCFILE_SUCCESS;
      }
      if (!cache->valid || cache->block != block) {
        err = WriteBack(file);
        if (err != ENCFILE_SUCCESS) {
          LogInfo("%s: error 1.\n", __func__);
          break;
        }
        if (block >= file->numBlocks) {
          memset(cache->plain, 0, dataSize);
          cache->valid = true;
          for (; file->numBlocks < block; file->numBlocks++) {
            cache->block = file->numBlocks;
            err = EncFileWriteBlock(file);
            if (err != ENCFILE_SUCCESS) {
              break;
            }
          }
          if (err != ENCFILE_SUCCESS) {
            cache->valid = false;
            LogInfo("%s: error 2.\n", __func__);
            break;
          }
          file->numBlocks++;
        } else if (offset != 0 || piece < dataSize) {
          err = EncFileReadBlock(file, block);
          if (err != ENCFILE_SUCCESS) {
            LogInfo("%s: error 3.\n", __func__);
            break;
          }
        }
        cache->block = block;
        cache->valid = true;
      }
      memcpy(cache->plain + offset, from + done, piece);
      cache->dirty = true;
      advance(piece);
    }
  }
  if (bytesWritten != nullptr) {
    *bytesWritten = done;
  }
  return err;
}

int64_t EncFile_Seek(EncFile *file, int64_t offset, uint32_t whence) {
  if (whence > FILEIO_SEEK_END) {
    NOT_REACHED();
  }
  if (file->key == nullptr) {
    return FileIO_SetPosition(&file->fd, offset, static_cast<FileIOSeekOrigin>(whence));
  }
  uint64_t base = whence == FILEIO_SEEK_BEGIN     ? 0
                  : whence == FILEIO_SEEK_CURRENT ? file->pos
                                                  : file->header.length;
  int64_t position = 0;
  if (__builtin_add_overflow(static_cast<int64_t>(base), offset, &position)) {
    return -1;
  }
  file->pos = position < 0 ? 0 : static_cast<uint64_t>(position);
  return static_cast<int64_t>(file->pos);
}

uint64_t EncFile_GetLength(EncFile *file) {
  if (file->key == nullptr) {
    int64_t length = FileIO_LengthOf(&file->fd);
    return length < 0 ? 0 : static_cast<uint64_t>(length);
  }
  return file->header.length;
}

bool EncFile_Truncate(EncFile *file, uint64_t length) {
  if (file->key == nullptr) {
    return FileIO_SetLength(&file->fd, length);
  }
  EncFileHeader &h = file->header;
  if (length == h.length) {
    return true;
  }
  if (length > h.length) {
    uint64_t kept = file->pos;
    file->pos = length - 1;
    const uint8_t zero = 0;
    int32_t err = EncFile_Write(file, &zero, 1, nullptr);
    file->pos = kept;
    return err == ENCFILE_SUCCESS;
  }
  h.length = length;
  file->headerDirty = true;
  file->numBlocks = BlocksFor(length, h.dataSize);
  EncFileCache *cache = &file->cache;
  if (cache->valid && cache->block >= file->numBlocks) {
    cache->valid = false;
    cache->dirty = false;
  }
  /* The rest of the new last block is zeroed on storage too, so that growing the stream again
   * reads zeros there and never the bytes cut off. Loading the block clears that rest. */
  uint64_t tail = length % h.dataSize;
  if (tail == 0) {
    return true;
  }
  uint64_t last = file->numBlocks - 1;
  if (cache->valid && cache->block == last) {
    memset(cache->plain + tail, 0, h.dataSize - tail);
  } else if (LoadBlock(file, last) != ENCFILE_SUCCESS) {
    return false;
  }
  cache->dirty = true;
  return true;
}

int32_t EncFile_Flush(EncFile *file) {
  if (file->key == nullptr) {
    return ENCFILE_SUCCESS;
  }
  int32_t err = WriteBack(file);
  if (err != ENCFILE_SUCCESS || !file->headerDirty) {
    return err;
  }
  EncFileCache *cache = &file->cache;
  memset(cache->plain, 0, file->header.dataSize);
  memcpy(cache->plain, &file->header, sizeof file->header);
  cache->block = 0;
  cache->valid = true;
  cache->dirty = true;
  err = EncFileWriteBlock(file);
  if (err == ENCFILE_SUCCESS) {
    file->headerDirty = false;
  }
  return err;
}

int32_t EncFile_Close(EncFile *file) {
  bool failed = EncFile_Flush(file) != ENCFILE_SUCCESS;
  failed = FileIO_CloseDesc(&file->fd) != FILEIO_SUCCESS || failed;
  Destroy(file);
  return failed ? -1 : 0;
}

FileIODesc *EncFile_GetDesc(EncFile *file) {
  return &file->fd;
}

const char *EncFile_Err2MsgString(int32_t error) {
  if (error >= 0 && error < ENCFILE_ERROR_BAD_MAGIC) {
    return FileIO_MsgError(static_cast<FileIOStatus>(error));
  }
  if (error >= ENCFILE_ERROR_BAD_MAGIC && error <= ENCFILE_ERROR_NEED_KEY) {
    return kErrorTexts[error - ENCFILE_ERROR_BAD_MAGIC];
  }
  return kUnknownText;
}

const char *EncFile_Err2String(int32_t error) {
  if (error >= 0 && error < ENCFILE_ERROR_BAD_MAGIC) {
    return FileIO_ResultText(static_cast<FileIOStatus>(error));
  }
  const char *text = EncFile_Err2MsgString(error);
  return strchr(text, ')') + 1;
}
