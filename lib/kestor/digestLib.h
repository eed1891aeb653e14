/*
 * The digest of a disk ("DIGESTLIB-FILE"): a second disk, opened through this library, holding a
 * hash per block of the data disk with a bitmap of the valid hashes and a journal of the regions
 * written since. Here are the header, the bitmaps, the journal, the re-creation of a digest whose
 * content ID no longer matches its disk, the size of a new digest disk and the copy of a digest's
 * metadata to another disk. The hash values themselves are not computed in this system.
 *
 * The calls run under the disk library's own serialisation, except DigestLib_FileMarkWritten,
 * which the writers of the data disk call from any thread; the digest's IO lock guards it.
 */
#pragma once

#include <cstdint>

struct KestorHandle;
struct DigestFile;

using DigestLibError = uint32_t;
constexpr DigestLibError DIGESTLIB_SUCCESS = 0;
constexpr DigestLibError DIGESTLIB_MEM = 1;
constexpr DigestLibError DIGESTLIB_IO = 2;
constexpr DigestLibError DIGESTLIB_CRYPTO = 3;
constexpr DigestLibError DIGESTLIB_FAILED = 4;
constexpr DigestLibError DIGESTLIB_CANCELLED = 5;
constexpr DigestLibError DIGESTLIB_FILENOTFOUND = 6;
constexpr DigestLibError DIGESTLIB_KESTORERROR = 7;
constexpr DigestLibError DIGESTLIB_INVALID = 8;
constexpr DigestLibError DIGESTLIB_TOOLARGE = 9;
constexpr DigestLibError DIGESTLIB_UNKNOWN = 10;

/* What a new digest is made with. */
struct DigestConfig {
  uint32_t journalCoverage; /* bytes of the data disk per journal entry */
  uint32_t blockSize;       /* bytes per hash */
  uint8_t hashAlgorithm;    /* 1 SHA-1, 2 SHA-256 */
  uint8_t extendedRecords;
  uint8_t skipFirstTrack;
  uint8_t reopen;
};
constexpr DigestConfig DIGESTLIB_DEFAULT_CONFIG = {0x800000, 4096, 1, 0, 0, 0};

/* The digest result's text, without its message id. */
const char *DigestLib_ErrorText(DigestLibError error);
/* The message id of a digest result: "msg.digest." and its name. */
const char *DigestLib_ErrorId(DigestLibError error);

/* Opens the digest disk at `path` for the data disk. The CID and value play no part: the data
 * disk's own content ID is used. *digest may be NULL on success (no digest for these flags). */
DigestLibError DigestLib_FileOpen(const char *path, KestorHandle *disk, uint32_t openFlags,
                                  uint32_t cid, uint32_t value, DigestFile **digest);
DigestLibError DigestLib_FileClose(DigestFile *digest);
/* 0, or 7 when the digest disk could not be deleted. */
DigestLibError DigestLib_FileUnlink(const char *path);
KestorHandle *DigestLib_FileGetDiskHandle(DigestFile *digest);
/* Sectors of a new digest disk for a data disk of `sectors`. */
DigestLibError DigestLib_FileGetCreateSize(uint64_t sectors, const DigestConfig *config,
                                           uint64_t *size);
/* As DigestLib_FileGetCreateSize with the configuration of an open digest's header. */
DigestLibError DigestLib_FileCopyConfig(DigestFile *digest, uint64_t sectors, uint64_t *size);
/* Writes the digest's metadata (header with `cid`, bitmaps) to sector 0 of `dest`. */
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t cid, KestorHandle *dest,
                                             DigestFile *digest, uint64_t capacity);
/* Records in the journal, before the data is written, that data sectors
 * [start, start + count) change; a writable digest only. */
DigestLibError DigestLib_FileMarkWritten(DigestFile *digest, uint64_t start, uint64_t count);
