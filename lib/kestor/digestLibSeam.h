/*
 * SEAM (digest library): the calls the disk library makes of a disk's digest. Until the digest
 * library is built every call fails with DIGESTLIB_FAILED, so a digest is never opened, made or
 * removed; replaced, with this header's .cpp, when the digest library arrives.
 */
#pragma once

#include <cstdint>

struct DiskChain;
struct KestorHandle;
struct DigestFile;

using DigestLibError = uint32_t;
constexpr DigestLibError DIGESTLIB_SUCCESS = 0;
constexpr DigestLibError DIGESTLIB_FAILED = 4;

/* The digest result's text. */
const char *DigestLib_ErrorText(DigestLibError error);
DigestLibError DigestLib_FileOpen(const char *path, KestorHandle *disk, uint32_t openFlags,
                                  uint32_t createType, uint32_t value, DigestFile **digest);
DigestLibError DigestLib_FileClose(DigestFile *digest);
DigestLibError DigestLib_FileCopyConfig(DigestFile *digest, uint64_t capacity, uint64_t *size);
/* NULL: no digest is ever open. */
KestorHandle *DigestLib_FileGetDiskHandle(DigestFile *digest);
DigestLibError DigestLib_FileUnlink(const char *path);
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t cid, KestorHandle *childDigest,
                                             DigestFile *parentDigest, DiskChain *childChain);
