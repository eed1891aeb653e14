/* The digest header, its bitmaps and journal, and the size of a new digest disk. */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kestor/digestFileInt.h"
#include "kestor/kestor.h"
#include "kestor/kestorMiscDisk.h"
#include "kestor/kestorOpenFlags.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

namespace {

// Lays out, checks and updates the metadata of a digest disk: a header, a journal bitmap with one
// bit per stretch of the data disk, and a hash bitmap with one bit per block.
// DigestLib_FileMarkWritten sets journal bits for written sectors. DigestLibFileProcessJournal
// later walks the journal on disk, clears the hash bits of the blocks behind each set entry, and
// only then clears the journal. DigestHeader_Layout gives the positions that the other methods
// take from digest->header, so a header must be built or checked before the bitmaps are used.
constexpr uint64_t kMaxTransferSectors = 8192; /* 4 MiB */
// 512 sectors are 256 KiB of bitmap, or 2097152 journal entries in one pass.
constexpr uint64_t kJournalChunkSectors = 512;
constexpr uint64_t kHashChunkSectors = 1024;
// In sectors, so the hash data starts on a multiple of 64 KiB.
constexpr uint64_t kHashDataAlign = 128;

struct ErrorRow {
  const char *id;
  const char *text;
};
// Indexed by the error's value, so the rows must keep the order of DigestLibError, and a new error
// needs its row at the matching position.
const ErrorRow kErrors[] = {
    {"msg.digest.success", "The operation completed successfully"},
    {"msg.digest.mem", "Memory exhausted"},
    {"msg.digest.io", "I/O error"},
    {"msg.digest.crypto", "Cryptography error"},
    {"msg.digest.failed", "Operation failed"},
    {"msg.digest.cancelled", "Operation cancelled"},
    {"msg.digest.filenotfound", "File not found"},
    {"msg.digest.kestorerror", "Kestor failed"},
    {"msg.digest.invalid", "Invalid parameter"},
    {"msg.digest.toolarge", "The disk is too large"},
    {"msg.digest.unknown", "Unknown error"},
};
// Stands in for values beyond the table; its id differs from that of the table's last row.
const ErrorRow kUnknownError = {"msg.digest.digest.unknown", "Unknown digest error"};

const ErrorRow &ErrorRowOf(DigestLibError error) {
  return error < sizeof kErrors / sizeof kErrors[0] ? kErrors[error] : kUnknownError;
}

// Rounds up: 1000 by 512 gives 2, 1024 by 512 also gives 2, and 0 gives 0. The divisor must not be
// 0, and value + by - 1 must fit 64 bits.
uint64_t CeilDiv(uint64_t value, uint64_t by) {
  return (value + by - 1) / by;
}

bool IsReadOnly(const DigestFile *digest) {
  return (digest->openFlags & OPEN_RDONLY) != 0;
}

using Transfer = KestorError (*)(KestorHandle *, uint64_t, uint64_t, uint8_t *);

// Has the same signature as WriteChunk, so that TransferBitmap can serve both directions.
KestorError ReadChunk(KestorHandle *disk, uint64_t start, uint64_t count, uint8_t *buffer) {
  return Kestor_ReadSectors(disk, start, count, buffer, nullptr, nullptr);
}

/* Every write of the digest's metadata: a crash test stops them all from a given one on. */
KestorError WriteChunk(KestorHandle *disk, uint64_t start, uint64_t count, uint8_t *buffer) {
  return DigestFileCrashPointForTest()
             ? KESTOR_FILEIO
             : Kestor_WriteSectors(disk, start, count, buffer, nullptr, nullptr);
}

// Moves at most kMaxTransferSectors per request: 10000 sectors go as 8192 and then 1808. No
// sectors means success without a request. An error stops midway, with the earlier pieces already
// transferred.
KestorError TransferBitmap(Transfer transfer, KestorHandle *disk, uint64_t start,
                           uint64_t sectors, uint8_t *buffer) {
  for (uint64_t done = 0; done < sectors;) {
    uint64_t count = std::min(sectors - done, kMaxTransferSectors);
    KestorError error = transfer(disk, start + done, count, buffer + done * 512);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    done += count;
  }
  return KESTOR_SUCCESS;
}

/* A zeroed vector of whole bitmap sectors. */
BitVector *SectorBits(uint64_t sectors) {
  // Whole sectors let the vector's words serve directly as the I/O buffer. The vector can
  // therefore be longer than the entries it tracks, and its users must clip to the header's
  // counts.
  return BitVector_Alloc(static_cast<uint32_t>(sectors * DIGEST_BITS_PER_SECTOR));
}

uint8_t *Bytes(BitVector *bits) {
  return reinterpret_cast<uint8_t *>(bits->words);
}

/* Writes zeroed chunks over `sectors` from `start`. */
DigestLibError ZeroRange(DigestFile *digest, uint64_t start, uint64_t sectors, uint64_t chunk,
                         const char *what, const char *blanks) {
  static const char kName[] = "DigestLibZeroBitmaps";
  uint64_t count = std::min(sectors, chunk);
  // At least one sector is asked for, since calloc with a count of 0 may return null and would
  // look like exhausted memory.
  uint8_t *zeros = static_cast<uint8_t *>(calloc(std::max<uint64_t>(count, 1), 512));
  if (zeros == nullptr) {
    LogInfo("DIGESTLIB-FILE : %s: failed to allocate memory for %s bitmap.\n", kName, what);
    return DIGESTLIB_MEM;
  }
  DigestLibError result = DIGESTLIB_SUCCESS;
  // count is the buffer's size and n the part of it in use: 1200 sectors in chunks of 512 go as
  // 512, 512 and 176.
  for (uint64_t done = 0; done < sectors && result == DIGESTLIB_SUCCESS; done += count) {
    uint64_t n = std::min(count, sectors - done);
    if (WriteChunk(digest->digestDisk, start + done, n, zeros) != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not write %s bitmap at%soffset %I64x.\n", kName, what,
              blanks, start + done);
      result = DIGESTLIB_IO;
    }
  }
  free(zeros);
  return result;
}

DigestLibError ZeroBitmaps(DigestFile *digest) {
  const DigestHeader &h = digest->header;
  DigestLibError result = ZeroRange(digest, h.journalBitmapStart, h.journalBitmapSectors,
                                    kJournalChunkSectors, "journal", "             ");
  if (result == DIGESTLIB_SUCCESS) {
    result = ZeroRange(digest, h.hashBitmapStart, h.hashBitmapSectors, kHashChunkSectors, "hash",
                       "              ");
  }
  return result;
}

/* Clears the hash bits of journal entries [entry, entry + count), within the blocks. */
DigestLibError ReconcileHashBitmap(DigestFile *digest, uint64_t entry, uint64_t count) {
  static const char kName[] = "DigestLibReconcileHashBitmap";
  const DigestHeader &h = digest->header;
  // With 4096-byte blocks and 1 MiB per entry, one entry spans 256 blocks, so entry 2 with a count
  // of 3 clears the bits from 512 up to but not including 1280. Both ends are clipped to
  // numBlocks, as the last entry may cover fewer blocks.
  uint64_t perEntry = h.journalCoverage / h.blockSize;
  uint64_t first = std::min<uint64_t>(entry * perEntry, h.numBlocks);
  uint64_t end = std::min<uint64_t>((entry + count) * perEntry, h.numBlocks);
  while (first < end) {
    uint64_t sector = first / DIGEST_BITS_PER_SECTOR;
    // Each pass reads whole bitmap sectors, changes only the bits in range and writes the sectors
    // back, so that neighbouring blocks keep their state.
    uint64_t sectors = std::min(CeilDiv(end, DIGEST_BITS_PER_SECTOR) - sector, kHashChunkSectors);
    BitVector *bits = SectorBits(sectors);
    if (bits == nullptr) {
      return DIGESTLIB_MEM;
    }
    uint64_t at = h.hashBitmapStart + sector;
    DigestLibError result = DIGESTLIB_SUCCESS;
    if (ReadChunk(digest->digestDisk, at, sectors, Bytes(bits)) != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not read hash bitmap for disk at             offset "
              "%I64x.\n",
              kName, at);
      result = DIGESTLIB_IO;
    } else {
      // The block number of the buffer's first bit. Only the first pass can start inside a sector;
      // later ones begin where the previous buffer ended.
      uint64_t base = sector * DIGEST_BITS_PER_SECTOR;
      uint64_t stop = std::min(end, base + sectors * DIGEST_BITS_PER_SECTOR);
      BitVector_AssignRange(bits, static_cast<uint32_t>(first - base),
                            static_cast<uint32_t>(stop - first), false);
      if (WriteChunk(digest->digestDisk, at, sectors, Bytes(bits)) != KESTOR_SUCCESS) {
        LogInfo("DIGESTLIB-FILE : %s: could not write hash bitmap for disk at             "
                "offset %I64x.\n",
                kName, at);
        result = DIGESTLIB_IO;
      }
      first = stop;
    }
    BitVector_Free(bits);
    if (result != DIGESTLIB_SUCCESS) {
      return result;
    }
  }
  return DIGESTLIB_SUCCESS;
}

/* ORs the data disk's allocation of the chunk's journal entries into it. */
DigestLibError AddAllocated(DigestFile *digest, uint64_t firstEntry, BitVector *chunk) {
  const DigestHeader &h = digest->header;
  // Chunks are whole sectors, so the end of a chunk can lie past the last entry. The query is
  // clipped to real entries and left out when there are none.
  if (firstEntry >= h.numJournalEntries) {
    return DIGESTLIB_SUCCESS;
  }
  uint64_t entrySectors = h.journalCoverage / 512;
  uint64_t bits = std::min<uint64_t>(chunk->numBits, h.numJournalEntries - firstEntry);
  BitVector *allocated = nullptr;
  // The query's unit is one journal entry and it starts behind the sector offset, so bit n of the
  // result lines up with bit n of the journal chunk.
  KestorError error = KestorGetAllocatedSectorChunksInRangeInt(
      digest->disk, 0, 1, entrySectors, h.sectorOffset + firstEntry * entrySectors, 0, nullptr,
      nullptr, &bits, &allocated);
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not retrieve allocation bitmap: %s (%d).\n",
            "DigestLibFileProcessJournal", Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_KESTORERROR;
  }
  // Without a vector the chunk stays as the journal had it.
  if (allocated != nullptr) {
    BitVector_MergeFrom(allocated, chunk);
    BitVector_Free(allocated);
  }
  return DIGESTLIB_SUCCESS;
}

/* Handles the runs of one chunk; *ended when a run starts past the entries. */
DigestLibError ProcessChunk(DigestFile *digest, uint64_t firstEntry, BitVector *chunk,
                            bool *found, bool *ended) {
  static const char kName[] = "DigestLibFileProcessJournal";
  uint64_t entries = digest->header.numJournalEntries;
  uint32_t first = 0;
  uint32_t length = 0;
  for (uint32_t at = 0; BitVector_FindRun(chunk, at, true, &first, &length); at = first + length) {
    uint64_t entry = firstEntry + first;
    // A run that starts in the unused tail of the bitmap ends the whole walk, not just this chunk.
    if (entry >= entries) {
      *ended = true;
      return DIGESTLIB_SUCCESS;
    }
    // Cleared in memory only; DigestLibFileProcessJournal writes the chunk once all its runs are
    // done. A run that crosses the last entry is cleared whole, while the reconcile below is
    // clipped to the entries.
    BitVector_AssignRange(chunk, first, length, false);
    if (ReconcileHashBitmap(digest, entry, std::min<uint64_t>(length, entries - entry)) !=
        DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: hash bitmap reconcile error at journal                  "
              "offset %I64x.\n",
              kName, entry);
      // Also the answer when the reconcile ran out of memory.
      return DIGESTLIB_IO;
    }
    *found = true;
  }
  return DIGESTLIB_SUCCESS;
}

}  // namespace

// The number of metadata writes that may still succeed: -1 switches the test off, and 0 fails each
// further write.
std::atomic<int32_t> digestFileWritesLeftForTest{-1};

// The value before the decrement decides: starting from 2, two writes pass and the third and all
// later ones fail, because 0 is not counted down any further.
bool DigestFileCrashPointForTest() {
  int32_t left = digestFileWritesLeftForTest.load();
  if (left > 0) {
    digestFileWritesLeftForTest.store(left - 1);
  }
  return left == 0;
}

const char *DigestLib_ErrorText(DigestLibError error) {
  return ErrorRowOf(error).text;
}

const char *DigestLib_ErrorId(DigestLibError error) {
  return ErrorRowOf(error).id;
}

// Fills in the layout from blockSize, journalCoverage, sectorOffset and extendedRecords, which the
// caller must have set. For 2097152 covered sectors, 4096-byte blocks, 1 MiB per entry and 20-byte
// records it gives 262144 blocks, 1024 entries, 64 hash bitmap sectors, 1 journal bitmap sector
// and 10 hash sectors per entry. On an error the header is left unchanged.
DigestLibError DigestHeader_Layout(DigestHeader *h, uint64_t capacity, uint32_t cid,
                                   uint32_t recordSize) {
  // These tests also keep zero out of the divisors below and make each journal entry a whole
  // number of blocks. The capacity has to exceed sectorOffset, or the subtraction would wrap.
  if (h->blockSize < 512 || h->blockSize % 512 != 0 || h->journalCoverage < h->blockSize ||
      h->journalCoverage % h->blockSize != 0 || capacity <= h->sectorOffset) {
    return DIGESTLIB_INVALID;
  }
  uint64_t covered = capacity - h->sectorOffset;
  // The count is stored in 32 bits, so 2^32 covered sectors (2 TiB) are already one too many.
  if (covered > UINT32_MAX) {
    return DIGESTLIB_TOOLARGE;
  }
  h->magic = DIGEST_MAGIC;
  h->coveredSectors = static_cast<uint32_t>(covered);
  h->cid = cid;
  h->numBlocks = static_cast<uint32_t>(CeilDiv(covered, h->blockSize / 512));
  h->numJournalEntries = static_cast<uint32_t>(CeilDiv(covered * 512, h->journalCoverage));
  h->one = 1;
  h->recordSize = static_cast<uint8_t>(recordSize);
  // Widened to 64 bits before the 7 is added, as a count near the 32-bit limit would otherwise
  // wrap and give a tiny bitmap.
  h->hashBitmapBytes = static_cast<uint32_t>((uint64_t{h->numBlocks} + 7) / 8);
  h->journalBitmapBytes = static_cast<uint32_t>((uint64_t{h->numJournalEntries} + 7) / 8);
  h->hashBitmapSectors = CeilDiv(h->hashBitmapBytes, 512);
  h->journalBitmapSectors = CeilDiv(h->journalBitmapBytes, 512);
  h->journalBitmapStart = DIGEST_JOURNAL_BITMAP_START;
  h->hashBitmapStart = DIGEST_JOURNAL_BITMAP_START + h->journalBitmapSectors;
  // Rounded up to the alignment: a hash bitmap that ends at sector 74 puts the hash data at sector
  // 128.
  h->hashDataStart = CeilDiv(h->hashBitmapStart + h->hashBitmapSectors, kHashDataAlign) *
                     kHashDataAlign;
  h->ioBufferSectors = h->extendedRecords != 0 ? 8320 : 1280;
  h->hashSectorsPerEntry =
      uint64_t{recordSize} * h->journalCoverage / (uint64_t{h->blockSize} * 512);
  return DIGESTLIB_SUCCESS;
}

// Tests the magic first, then whether the header was filled in, then the cid, and last the whole
// layout. The header is only read, and each refusal is logged under the given name.
bool DigestHeader_IsSound(const DigestHeader *header, uint64_t capacity, uint32_t cid,
                          uint64_t digestSectors, const char *name) {
  if (header->magic != DIGEST_MAGIC) {
    LogInfo("DIGESTLIB-FILE : %s: invalid magic 0x%x.\n", name, header->magic);
    return false;
  }
  if (header->headerValid == 0 && header->journalCoverage == 0) {
    LogInfo("DIGESTLIB-FILE : %s: header not valid.\n", name);
    return false;
  }
  if (header->cid != cid) {
    LogInfo("DIGESTLIB-FILE : %s: CID mismatch -> disk=0x%x, header=0x%x.\n", name, cid,
            header->cid);
    return false;
  }
  /* The journal is processed by the header's own figures: they must be the ones its
   * configuration gives for this disk, and fit the digest disk. */
  DigestHeader expected = *header;
  // Has to agree with the size that DigestLibFileInitHeader laid out, or a header written there
  // would be refused here.
  uint32_t recordSize = header->extendedRecords != 0 ? 52 : header->hashAlgorithm == 1 ? 20 : 32;
  // The copy is laid out anew from the header's own settings. It is then compared from the start
  // up to headerValid and from numJournalEntries up to sector0; the fields outside these two
  // ranges are not compared, so the order of fields in the struct matters.
  bool sound = DigestHeader_Layout(&expected, capacity, cid, recordSize) == DIGESTLIB_SUCCESS &&
               memcmp(&expected, header, offsetof(DigestHeader, headerValid)) == 0 &&
               memcmp(&expected.numJournalEntries, &header->numJournalEntries,
                      offsetof(DigestHeader, sector0) -
                          offsetof(DigestHeader, numJournalEntries)) == 0 &&
               expected.hashDataStart <= digestSectors;
  if (!sound) {
    LogInfo("DIGESTLIB-FILE : %s: header not valid.\n", name);
  }
  return sound;
}

// The buffer must hold sectors * 512 bytes. After an error part of it may have been filled.
DigestLibError DigestLibFileReadBitmap(KestorHandle *disk, uint64_t start, uint64_t sectors,
                                       void *buffer, const char *name) {
  KestorError error =
      TransferBitmap(ReadChunk, disk, start, sectors, static_cast<uint8_t *>(buffer));
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not read the bitmap: %s (%d).\n", name,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_IO;
  }
  return DIGESTLIB_SUCCESS;
}

DigestLibError DigestLibFileWriteBitmap(KestorHandle *disk, uint64_t start, uint64_t sectors,
                                        const void *buffer, const char *name) {
  // The cast only serves the signature shared with ReadChunk; in this direction the buffer is the
  // source.
  KestorError error = TransferBitmap(WriteChunk, disk, start, sectors,
                                     static_cast<uint8_t *>(const_cast<void *>(buffer)));
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not write the bitmap: %s (%d).\n", name,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_IO;
  }
  return DIGESTLIB_SUCCESS;
}

// The journal goes out before the header, and a failed journal write keeps the header from being
// written. headerValid counts only with DIGEST_FLUSH_HEADER and then changes the header in memory
// too. DIGEST_FLUSH_JOURNAL needs a loaded journal. A read-only digest reports success without
// writing.
DigestLibError DigestLibFileFlush(DigestFile *digest, uint8_t headerValid, uint32_t what) {
  static const char kName[] = "DigestLibFileFlush";
  if (IsReadOnly(digest)) {
    return DIGESTLIB_SUCCESS;
  }
  const DigestHeader &h = digest->header;
  if ((what & DIGEST_FLUSH_JOURNAL) != 0 &&
      DigestLibFileWriteBitmap(digest->digestDisk, h.journalBitmapStart, h.journalBitmapSectors,
                               digest->journal->words, kName) != DIGESTLIB_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not write the journal bitmap.\n", kName);
    return DIGESTLIB_IO;
  }
  if ((what & DIGEST_FLUSH_HEADER) != 0) {
    digest->header.headerValid = headerValid;
    KestorError error = WriteChunk(digest->digestDisk, 0, DIGEST_HEADER_SECTORS,
                                   reinterpret_cast<uint8_t *>(&digest->header));
    if (error != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not write digest header: %s (%d).\n", kName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return DIGESTLIB_IO;
    }
  }
  return DIGESTLIB_SUCCESS;
}

// Changes only the header in memory; the copy reaches the digest disk with the next header flush.
DigestLibError DigestLibFileCopySector0(DigestFile *digest) {
  KestorError error =
      Kestor_ReadSectors(digest->disk, 0, 1, digest->header.sector0, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: read failed with: %s (%d).\n", "DigestLibFileCopySector0",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_IO;
  }
  digest->header.sector0Copied = 1;
  return DIGESTLIB_SUCCESS;
}

// Builds a fresh header, empties both bitmaps and the journal in memory, and writes the header
// last, after the bitmaps it describes were zeroed. A null config means the defaults, and
// keepConfig takes the settings of the present header instead. A failure on the way leaves the old
// header gone from memory.
DigestLibError DigestLibFileInitHeader(DigestFile *digest, const DigestConfig *config,
                                       uint64_t capacity, uint32_t cid, bool keepConfig,
                                       bool copySector0) {
  DigestHeader &h = digest->header;
  DigestConfig chosen = config != nullptr ? *config : DIGESTLIB_DEFAULT_CONFIG;
  if (keepConfig) {
    // Has to be read out before the memset below wipes the header. Only whether there was an
    // offset is kept, since the offset is rebuilt as 63 or 0.
    chosen = {h.journalCoverage, h.blockSize, h.hashAlgorithm, h.extendedRecords,
              static_cast<uint8_t>(h.sectorOffset != 0), 0};
  }
  memset(&h, 0, sizeof h);
  h.extendedRecords = chosen.extendedRecords;
  h.hashAlgorithm = chosen.hashAlgorithm;
  h.sectorOffset = chosen.skipFirstTrack != 0 ? 63 : 0;
  h.blockSize = chosen.blockSize;
  h.journalCoverage = chosen.journalCoverage;
  // Comes from the caller's config even when keepConfig overrides the other settings.
  digest->reopen = config != nullptr ? config->reopen : 0;
  uint32_t recordSize =
      h.extendedRecords != 0 ? 52 : digest->recordSizes[h.hashAlgorithm == 1 ? 0 : 1];
  // A size of 0 means that none is set for the chosen algorithm, so no hash records could be laid
  // out.
  if (recordSize == 0) {
    return DIGESTLIB_CRYPTO;
  }
  DigestLibError result = DigestHeader_Layout(&h, capacity, cid, recordSize);
  // The copy has to follow the memset, which would erase it, and precede the flush that stores it.
  if (result == DIGESTLIB_SUCCESS && copySector0) {
    result = DigestLibFileCopySector0(digest);
  }
  if (result == DIGESTLIB_SUCCESS) {
    result = ZeroBitmaps(digest);
    if (result != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not zero bitmaps for digest\n",
              "DigestLibFileInitHeader");
    }
  }
  if (result == DIGESTLIB_SUCCESS) {
    // The new zeroed vector matches the journal bitmap just zeroed on disk.
    BitVector_Free(digest->journal);
    digest->journal = SectorBits(h.journalBitmapSectors);
    result = digest->journal != nullptr ? DIGESTLIB_SUCCESS : DIGESTLIB_MEM;
  }
  return result == DIGESTLIB_SUCCESS ? DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER)
                                     : result;
}

// Replaces the journal in memory with the bitmap on disk. The header has to be in place first, as
// it gives the bitmap's position and size.
DigestLibError DigestLibFileLoadJournal(DigestFile *digest) {
  BitVector_Free(digest->journal);
  digest->journal = SectorBits(digest->header.journalBitmapSectors);
  if (digest->journal == nullptr) {
    return DIGESTLIB_MEM;
  }
  return DigestLibFileReadBitmap(digest->digestDisk, digest->header.journalBitmapStart,
                                 digest->header.journalBitmapSectors, digest->journal->words,
                                 "DigestLibFileLoadJournal");
}

// Turns journal entries on disk into cleared hash bits; addAllocated treats each allocated stretch
// of the data disk as written too. It works on chunks of its own and leaves digest->journal alone,
// so the journal must be loaded after this call to show the cleared entries. Running it again
// after a failure does no harm, as clearing a hash bit twice changes nothing.
DigestLibError DigestLibFileProcessJournal(DigestFile *digest, bool addAllocated) {
  static const char kName[] = "DigestLibFileProcessJournal";
  if (IsReadOnly(digest)) {
    return DIGESTLIB_SUCCESS;
  }
  const DigestHeader &h = digest->header;
  bool anyRun = false;
  bool ended = false;
  for (uint64_t sector = 0; sector < h.journalBitmapSectors && !ended;
       sector += kJournalChunkSectors) {
    uint64_t sectors = std::min(kJournalChunkSectors, h.journalBitmapSectors - sector);
    uint64_t at = h.journalBitmapStart + sector;
    BitVector *chunk = SectorBits(sectors);
    if (chunk == nullptr) {
      return DIGESTLIB_MEM;
    }
    DigestLibError result = DIGESTLIB_SUCCESS;
    if (ReadChunk(digest->digestDisk, at, sectors, Bytes(chunk)) != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not read journal bitmap for disk at             offset "
              "%I64x.\n",
              kName, at);
      result = DIGESTLIB_IO;
    }
    // The entry that bit 0 of this chunk stands for; the second chunk starts at entry 2097152.
    uint64_t firstEntry = sector * DIGEST_BITS_PER_SECTOR;
    if (result == DIGESTLIB_SUCCESS && addAllocated) {
      result = AddAllocated(digest, firstEntry, chunk);
    }
    bool found = false;
    if (result == DIGESTLIB_SUCCESS) {
      result = ProcessChunk(digest, firstEntry, chunk, &found, &ended);
    }
    /* Written only after the hashes of its runs were invalidated: a crash before leaves the
     * runs to the next open. */
    if (result == DIGESTLIB_SUCCESS && found &&
        WriteChunk(digest->digestDisk, at, sectors, Bytes(chunk)) != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not write journal bitmap for disk at                 "
              "offset %I64x.\n",
              kName, at);
      result = DIGESTLIB_IO;
    }
    BitVector_Free(chunk);
    if (result != DIGESTLIB_SUCCESS) {
      return result;
    }
    anyRun |= found;
  }
  // If no run was found, nothing on disk has changed and the header is not rewritten either.
  return anyRun ? DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER) : DIGESTLIB_SUCCESS;
}

// Computes in sectors how large a digest disk to create: metadata and hashes, one per cent more,
// rounded up to a multiple of 2048. For 2097152 sectors with 4096-byte blocks, 1 MiB per entry and
// 20-byte records, 128 sectors of metadata and 10240 of hashes make 10368, then 10471, then 12288.
// *size is set only on success.
DigestLibError DigestLib_FileGetCreateSize(uint64_t sectors, const DigestConfig *config,
                                           uint64_t *size) {
  if (config == nullptr) {
    LogInfo("DIGESTLIB-FILE : %s: could not get config options.\n",
            "DigestLib_FileGetCreateSize");
    return DIGESTLIB_UNKNOWN;
  }
  // Smaller values would turn the divisors below into 0.
  if (config->blockSize < 512 || config->journalCoverage < 512) {
    return DIGESTLIB_INVALID;
  }
  uint64_t blocks = CeilDiv(sectors, config->blockSize / 512);
  uint64_t entries = CeilDiv(sectors, config->journalCoverage / 512);
  uint64_t metadata = (CeilDiv(blocks, 4096) + 2 * CeilDiv(entries, 4096) + 135) / 128 * 128;
  uint64_t record = config->extendedRecords != 0 ? 52 : config->hashAlgorithm == 1 ? 20 : 32;
  uint64_t hashSectors = CeilDiv(blocks * record, 512);
  *size = ((metadata + hashSectors) * 101 / 100 + 2047) / 2048 * 2048;
  return DIGESTLIB_SUCCESS;
}

// Gives the size of a digest with this one's settings for a disk of another length. The config is
// rebuilt from the header in memory, without I/O.
DigestLibError DigestLib_FileCopyConfig(DigestFile *digest, uint64_t sectors, uint64_t *size) {
  const DigestHeader &h = digest->header;
  DigestConfig config = {h.journalCoverage, h.blockSize, h.hashAlgorithm, h.extendedRecords,
                         static_cast<uint8_t>(h.sectorOffset != 0), digest->reopen};
  return DigestLib_FileGetCreateSize(sectors, &config, size);
}

// Marks the journal entries touched by data sectors [start, start + count). With an offset of 63
// and 2048 sectors per entry, 200 sectors from 4000 give first = 3937 / 2048 = 1 and last = 4137 /
// 2048 rounded up = 3, so entries 1 and 2 are marked. A null or read-only digest, or one without a
// journal, records nothing and reports success.
DigestLibError DigestLib_FileMarkWritten(DigestFile *digest, uint64_t start, uint64_t count) {
  if (digest == nullptr || digest->journal == nullptr || IsReadOnly(digest) || count == 0) {
    return DIGESTLIB_SUCCESS;
  }
  const DigestHeader &h = digest->header;
  uint64_t end = start + count;
  // A write that lies wholly before the covered sectors has no journal entry; returning here also
  // keeps end - offset from wrapping.
  if (end <= h.sectorOffset) {
    return DIGESTLIB_SUCCESS;
  }
  uint64_t entrySectors = h.journalCoverage / 512;
  uint64_t offset = h.sectorOffset; /* a copy: the packed field cannot bind to a reference */
  uint64_t first = (std::max(start, offset) - offset) / entrySectors;
  // This end is exclusive, and it is clipped because a write may reach past the covered sectors.
  uint64_t last = std::min<uint64_t>(CeilDiv(end - offset, entrySectors),
                                     h.numJournalEntries);
  if (first >= last) {
    return DIGESTLIB_SUCCESS;
  }
  /* Under the lock, so that no writer passes a bit that another is still writing out. */
  MXUser_AcquireExclLock(digest->ioLock);
  uint32_t found = 0;
  // Looks for a clear bit in the range. If there is none before last, no bit would change, which
  // spares a disk write for repeated changes to the same entries.
  if (!BitVector_FindFrom(digest->journal, static_cast<uint32_t>(first), false, &found) ||
      found >= last) {
    MXUser_ReleaseExclLock(digest->ioLock);
    return DIGESTLIB_SUCCESS; /* recorded already */
  }
  BitVector_FillRange(digest->journal, static_cast<uint32_t>(first),
                      static_cast<uint32_t>(last - first));
  // Only the bitmap sectors that hold the range go to disk: entries 5000 and 5001 both lie in
  // sector 1, so one sector is written.
  uint64_t firstSector = first / DIGEST_BITS_PER_SECTOR;
  uint64_t sectors = CeilDiv(last, DIGEST_BITS_PER_SECTOR) - firstSector;
  DigestLibError result = DigestLibFileWriteBitmap(
      digest->digestDisk, h.journalBitmapStart + firstSector, sectors,
      Bytes(digest->journal) + firstSector * 512, "DigestLib_FileMarkWritten");
  MXUser_ReleaseExclLock(digest->ioLock);
  return result;
}
