/*
 * The digest file's private records: the 4096-byte header as it lies in sectors 0-7 of the digest
 * disk, the open digest, and the steps that the open and the re-creation share.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestor/digestLib.h"

struct BitVector;
struct MXUserExclLock;

constexpr uint32_t DIGEST_MAGIC = 0xDCC0DEDC;
constexpr uint32_t DIGEST_HEADER_SECTORS = 8;
constexpr uint64_t DIGEST_JOURNAL_BITMAP_START = 8;
constexpr uint32_t DIGEST_BITS_PER_SECTOR = 4096;

#pragma pack(push, 1)
struct DigestHeader {
  uint32_t magic;
  uint32_t blockSize;
  uint32_t numBlocks;
  uint32_t coveredSectors;
  uint32_t cid;
  uint8_t hashAlgorithm;
  uint8_t one;
  uint8_t recordSize;
  uint8_t headerValid;
  uint8_t sector0Copied;
  uint8_t extendedRecords;
  uint16_t zero;
  uint32_t numJournalEntries;
  uint32_t journalCoverage;
  uint64_t sectorOffset;
  uint64_t journalBitmapStart;
  uint64_t hashBitmapStart;
  uint64_t hashDataStart;
  uint64_t hashBitmapSectors;
  uint64_t journalBitmapSectors;
  uint32_t hashBitmapBytes;
  uint32_t journalBitmapBytes;
  uint64_t ioBufferSectors;
  uint64_t hashSectorsPerEntry;
  uint8_t sector0[512];
  uint8_t unused[4096 - 620];
};
#pragma pack(pop)
static_assert(sizeof(DigestHeader) == 4096);
static_assert(offsetof(DigestHeader, numJournalEntries) == 28);
static_assert(offsetof(DigestHeader, hashSectorsPerEntry) == 100);
static_assert(offsetof(DigestHeader, sector0) == 108);

/* Tests: the number of metadata writes and re-creation steps (deletes, the create, the rename)
 * that still happen (-1: all); at 0 every later one fails as if the process had stopped there. */
extern std::atomic<int32_t> digestFileWritesLeftForTest;
/* True when the next write or step is one that a crash test stops; counts it otherwise. */
bool DigestFileCrashPointForTest();

/* Flush parts. */
constexpr uint32_t DIGEST_FLUSH_HEADER = 1;
constexpr uint32_t DIGEST_FLUSH_JOURNAL = 2;

struct DigestFile {
  DigestHeader header; /* first, so that it is written as it is */
  KestorHandle *disk;   /* the data disk */
  KestorHandle *digestDisk;
  BitVector *journal; /* the journal bitmap sectors as last read or written */
  uint64_t digestCapacity;
  char *path;
  uint32_t recordSizes[2]; /* SHA-1's and SHA-256's digest sizes; 0 when not found */
  uint32_t openFlags;
  uint32_t digestOpenFlags; /* with 0x200 */
  uint8_t reopen;
  MXUserExclLock *ioLock; /* "ZAZE Digest IO Sema" */
};

/*
 * Fills the header's layout from its configuration fields (blockSize, journalCoverage,
 * hashAlgorithm, extendedRecords, sectorOffset), the data disk's capacity and the CID; INVALID
 * for a configuration that does not divide into blocks and sectors, TOOLARGE for a disk whose
 * figures do not fit the header.
 */
DigestLibError DigestHeader_Layout(DigestHeader *header, uint64_t capacity, uint32_t cid,
                                   uint32_t recordSize);
/*
 * Whether a header read from a digest disk of `digestSectors` is sound for a data disk of
 * `capacity` and `cid`: magic, valid mark or coverage, CID, and a layout that follows from its
 * own fields and fits the digest disk. A header that is not is made again.
 */
bool DigestHeader_IsSound(const DigestHeader *header, uint64_t capacity, uint32_t cid,
                          uint64_t digestSectors, const char *name);

/* Synchronous transfers of bitmap sectors, at most 4 MiB each. */
DigestLibError DigestLibFileReadBitmap(KestorHandle *disk, uint64_t start, uint64_t sectors,
                                       void *buffer, const char *name);
DigestLibError DigestLibFileWriteBitmap(KestorHandle *disk, uint64_t start, uint64_t sectors,
                                        const void *buffer, const char *name);
DigestLibError DigestLibFileFlush(DigestFile *digest, uint8_t headerValid, uint32_t what);
DigestLibError DigestLibFileInitHeader(DigestFile *digest, const DigestConfig *config,
                                       uint64_t capacity, uint32_t cid, bool keepConfig,
                                       bool copySector0);
DigestLibError DigestLibFileProcessJournal(DigestFile *digest, bool addAllocated);
/* (Re)reads the journal bitmap into digest->journal. */
DigestLibError DigestLibFileLoadJournal(DigestFile *digest);
/* Reads the data disk's sector 0 into the header and marks it. */
DigestLibError DigestLibFileCopySector0(DigestFile *digest);
