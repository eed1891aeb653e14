/*
 * The encrypted data file: a byte stream of any length kept in fixed-size blocks, each block's
 * data CBC-encrypted under the caller's key with its IV stored beside it and the whole block
 * authenticated by "HMAC-SHA-1-128" keyed with the key's bytes, so that the stream can be read
 * and written at any offset like a plain file. Opened without a key the same calls serve a plain
 * file, and a file that carries the encrypted signature is refused.
 *
 * Layout: block n starts at n * B, B = data + IV + MAC + pad bytes; block 0 holds the 32-byte
 * header (magic 0x8943dd9e, version 1, the four sizes, the stream length) in plain; stream byte p
 * lives in block p / data + 1.
 *
 * Invariants: the open file owns a clone of the key, the chaining IV and a one-block cache; every
 * switch of the cache to another block writes a dirty block back first, and no block that fails
 * its MAC is handed to a reader. The plaintext past the end of the stream is zero in the last
 * block, on storage as well as in the cache. Key material is zeroed before it is freed. An
 * EncFile belongs to one thread at a time.
 *
 * Errors are i32: below 12 a FileIOStatus of the file library, else one of EncFileError.
 */
#pragma once

#include <cstdint>

#include "crypto/crypto.h"
#include "file/fileIO.h"

struct EncFile;

enum EncFileError : int32_t {
  ENCFILE_SUCCESS = 0,
  ENCFILE_ERROR_BAD_MAGIC = 12,
  ENCFILE_ERROR_BAD_VERSION = 13,
  ENCFILE_ERROR_BAD_MAC = 14,
  ENCFILE_ERROR_NOMEM = 15,
  ENCFILE_ERROR_CORRUPT = 16,
  ENCFILE_ERROR_CRYPTO = 17,
  ENCFILE_ERROR_NEED_KEY = 18,
};

constexpr uint32_t ENCFILE_MAGIC = 0x8943dd9e;
constexpr uint32_t ENCFILE_VERSION = 1;
constexpr uint32_t ENCFILE_HEADER_SIZE = 32;

/* Read access is always added; `options` is accepted and has no effect. A NULL key opens a plain
 * file. */
int32_t EncFile_Open(EncFile **file, const char *path, uint32_t access, uint32_t openAction,
                     uint32_t mode, uint32_t options, CryptoKey *key);
int32_t EncFile_OpenDefault(EncFile **file, const char *path, uint32_t access,
                            uint32_t openAction, CryptoKey *key);
/* At the stream position, which advances; the bytes moved are reported also on failure. */
int32_t EncFile_Read(EncFile *file, void *buffer, uint64_t length, uint64_t *bytesRead);
int32_t EncFile_Write(EncFile *file, const void *buffer, uint64_t length, uint64_t *bytesWritten);
/* whence 0 start, 1 current, 2 end: the new position (a negative one becomes 0), or -1 when the
 * addition overflows. */
int64_t EncFile_Seek(EncFile *file, int64_t offset, uint32_t whence);
uint64_t EncFile_GetLength(EncFile *file);
bool EncFile_Truncate(EncFile *file, uint64_t length);
/* Writes the dirty cached block and a changed header. */
int32_t EncFile_Flush(EncFile *file);
/* 0, or -1 when flushing or closing failed; the file is gone in either case. */
int32_t EncFile_Close(EncFile *file);
/* The underlying file, for the calls that need the handle (device control, sizes, sync). */
FileIODesc *EncFile_GetDesc(EncFile *file);

const char *EncFile_Err2MsgString(int32_t error);
const char *EncFile_Err2String(int32_t error);
