/*
 * Hosted sparse extents: open and close with the unclean-shutdown protocol, the information
 * slots, flushing and hints, and the "sparse" table.
 *
 * Close writes a pending end-of-stream marker, then every dirty table, and the clean header
 * last, so that a crash at any point leaves the header unclean while some acknowledged table
 * update may still be missing from the file.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/flatExtentInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorZeroBuffer.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

// A bit of the extent's open flags. OpenObject tests it: when it is set the open asks for zero
// lock retries instead of the number in kestorSettings.descriptorLockRetries.
constexpr uint32_t kNoLockRetries = 0x4000;
/* The largest grain table an open loads (16 MiB). */
constexpr uint32_t kMaxGTEsPerGT = 1u << 22;

/* An open failure: the error and the reason that the failure line prints. */
struct OpenFailure {
  // KESTOR_SUCCESS here means that the step passed, and reason is then null. Otherwise reason
  // points to a string literal, so nobody frees it.
  KestorError error;
  const char *reason;
};

// Either source is enough: the flag given at open, or the access that the descriptor grants. Code
// that writes to the file must ask this and not look at the open flags alone.
bool IsReadOnly(const SparseExtent *sparse) {
  return (sparse->header.params.flags & OPEN_RDONLY) != 0 ||
         sparse->header.params.access == DESCRIPTOR_ACCESS_RDONLY;
}

// LoadExtent stops early for such an extent, before the maps are loaded, so sparse->md stays null.
// That is why later methods test md before they use it.
bool IsNoIO(const SparseExtent *sparse) {
  return (sparse->header.params.flags & OPEN_NOIO) != 0;
}

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass. For example 128 & 127 is 0 and
// passes, while 96 & 95 is 64 and fails.
bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

// Returns a new text that the caller owns, or null with *reason set when the line has no quoted
// name.
char *PathOfLine(const char *text, const char *descBasePath, const char **reason) {
  char *name = ExtentQuotedName(text);
  if (name == nullptr) {
    *reason = strchr(text, '"') == nullptr ? "Failed to parse first quote in extent line."
                                           : "Failed to parse last quote in extent line.";
    return nullptr;
  }
  // A name is joined to the base directory only if it is relative and a base is given: base
  // "C:\vm" and name "a.vmdk" give "C:\vm\a.vmdk".
  if (descBasePath == nullptr || descBasePath[0] == '\0' || File_PathIsAbsolute(name)) {
    return name;
  }
  char *joined = Str_AllocFormatOrPanic(nullptr, "%s\\%s", descBasePath, name);
  free(name);
  return joined;
}

/* Opens the object, falling back once from the unbuffered manager to the buffered one. */
KestorError OpenObject(SparseExtent *sparse, const char **reason) {
  uint32_t openFlags = sparse->header.params.flags;
  // The no-I/O bit is masked out and read access is always added, because even a no-I/O open has
  // to read the headers.
  uint32_t objFlags = (KestorOpenFlagsToObjFlags(openFlags) & ~OBJLIB_OPEN_NO_IO) |
                      FILEIO_OPEN_ACCESS_READ;
  // An extent can be read-only through the descriptor while its open flags still ask for writing,
  // so write access is taken away here as well.
  if (IsReadOnly(sparse)) {
    objFlags &= ~FILEIO_OPEN_ACCESS_WRITE;
  }
  const char *manager = (openFlags & OPEN_BUFFERED) != 0 ? kestorSettings.bufferedIOManager
                                                         : kestorSettings.unbufferedIOManager;
  // Runs at most twice. The second round uses the buffered manager, and a failure with that
  // manager returns. When the flags or settings already name the buffered manager in the first
  // round, there is no second try.
  for (;;) {
    ObjLibOpenParams params = {};
    params.objectID = sparse->fileName;
    params.flags = objFlags;
    params.openAction = FILEIO_OPEN;
    params.lockRetries =
        (openFlags & kNoLockRetries) != 0 ? 0 : kestorSettings.descriptorLockRetries;
    params.ioMgrName = manager;
    params.baseDir = sparse->descBasePath;
    ObjLibError error = ObjLib_Open(&params, &sparse->handle);
    if (ObjLib_IsSuccess(error)) {
      return KESTOR_SUCCESS;
    }
    // A nonzero handle means "open" to FreeExtent and the other methods, so a failed try must not
    // leave a value behind.
    sparse->handle = 0;
    if (strcmp(manager, kestorSettings.bufferedIOManager) == 0) {
      *reason = "ObjLib_Open failed";
      return ExtentObjLibFailure(error);
    }
    LogInfo("KESTOR-SPARSE: Opening unbuffered failed; trying Simple.\n");
    manager = kestorSettings.bufferedIOManager;
  }
}

/* The header rules of an open: version, flags, grain and table sizes, and where the maps lie. */
OpenFailure CheckHeader(SparseExtent *sparse, uint64_t fileSectors) {
  // The header is changed in place below, and callers go on using the same buffer. The checks run
  // in order, as later ones divide by or subtract values that earlier ones have vetted.
  SparseExtentHeader *header = sparse->sparseHeader;
  if (header->version > 3) {
    return {KESTOR_UNSUPPORTEDDISKVERSION, "Unsupported file header version."};
  }
  // The whole flags word is compared as a number, so a single bit above the known range is enough
  // to refuse the file.
  if (header->version == 3 && header->flags > SPARSE_KNOWN_INCOMPATIBLE_MAX) {
    return {KESTOR_UNSUPPORTEDFEATURE, "Unsupported incompatible flags."};
  }
  if (header->version < 3 && (header->flags & SPARSE_INCOMPATIBLE_FLAGS) != 0) {
    LogWarning("KESTOR-SPARSE: Dropping incompatible flags from disk whose version pre-dates "
               "incompatible flags.\n");
    // This changes the copy in memory. headerDirty makes SparseExtentWriteBack store it later,
    // which it skips for a read-only extent.
    header->flags &= ~SPARSE_INCOMPATIBLE_FLAGS;
    sparse->headerDirty = true;
  }
  OpenFailure damaged = {KESTOR_NEEDSREPAIR, "Failed to check header."};
  // A grain has at least 8 sectors (4 KiB). A zrfsSparse extent is exempt from that minimum, but
  // its grain size must still be a power of two, so zero is refused there too.
  if ((header->grainSize < 8 && !sparse->zrfsSparse) || !IsPowerOfTwo(header->grainSize)) {
    return damaged;
  }
  /* A header from elsewhere sizes divisions, allocations and reads: the table size, the
   * directory size and its place are checked before anything trusts them. */
  if (!IsPowerOfTwo(header->numGTEsPerGT) || header->numGTEsPerGT > kMaxGTEsPerGT) {
    return damaged;
  }
  uint64_t entries = SparseExtentNumGDEntries(sparse);
  // SparseExtentInitGrainMD allocates two bit vectors with one bit per directory entry, and that
  // allocation has no error path. The count is therefore limited here, where the open can still
  // fail with an error.
  if (entries > BitVector_MaxBits()) {
    return damaged;
  }
  // A directory entry takes 4 bytes: 1024 entries are 4096 bytes, which is 8 sectors.
  uint64_t gdSectors = SparseSectorsOf(entries * 4);
  // gdOffset is compared with the file size first, so the subtraction cannot wrap, whereas a sum
  // of offset and length could. In a file of 1000 sectors with the directory at 990, 8 sectors fit
  // in the remaining 10 and 16 do not.
  if (header->gdOffset == 0 || header->gdOffset > fileSectors ||
      gdSectors > fileSectors - header->gdOffset) {
    return damaged;
  }
  return {KESTOR_SUCCESS, nullptr};
}

/* The footer at file size − 1024 of a marker file whose header defers its directory there. */
OpenFailure LoadFooter(SparseExtent *sparse, uint64_t fileSize) {
  OpenFailure unreadable = {KESTOR_INVALIDDISK, "Unable to read footer."};
  // 1536 bytes is the smallest size at which the footer (then at offset 512) does not fall on the
  // header's sector. The size test comes first so that fileSize - 1024 cannot wrap. The footer
  // replaces the header in the same buffer, and one that again defers its directory is refused.
  if (fileSize < 1536 ||
      SparseExtentReadHeader(sparse->handle, fileSize - 1024, sparse->sparseHeader) !=
          KESTOR_SUCCESS ||
      sparse->sparseHeader->gdOffset == SPARSE_GD_AT_FOOTER) {
    return unreadable;
  }
  // The loaded footer now stands in for the header, so the write-back of a writable extent has to
  // store it.
  sparse->headerDirty = true;
  return {KESTOR_SUCCESS, nullptr};
}

/* The checker's single call point for open, close and slot 17: the legacy checker for a file
 * with the legacy header, else the sparse checker (quick unless `regular`). The findings go to
 * *record when one is asked for, else they are dropped. */
KestorError SparseExtentRunChecker(SparseExtent *sparse, bool regular, SparseCheckResult *result,
                                   ExtentCheckResult **record) {
  if (record != nullptr) {
    *record = nullptr;
  }
  // Returns success and leaves *result as the caller set it. Callers pass a zeroed result, so a
  // disabled checker reads as "no repair needed", and a requested record stays null.
  if (kestorSettings.sparseCheckerDisabled != 0) {
    LogWarning("KESTOR-SPARSECHK:  Sparse checker has been disabled\n");
    return KESTOR_SUCCESS;
  }
  bool legacy = sparse->legacyHeader != nullptr;
  // The two checkers have unrelated state types. The state is kept as void * here, and the legacy
  // flag decides which type it is cast back to.
  void *state = nullptr;
  KestorError error = KESTOR_SUCCESS;
  if (legacy) {
    LegacyCheckState *legacyState = nullptr;
    error = LegacyChecker_Check(sparse, result, &legacyState);
    state = legacyState;
  } else {
    SparseCheckState *sparseState = nullptr;
    error = SparseChecker_Check(sparse, !regular, result, &sparseState);
    state = sparseState;
  }
  // The state has one owner after this: the record, if the caller asked for one and the check
  // produced a state, or nobody, because it is freed below. A record is later released with
  // SparseExtentFreeCheckResult.
  if (state != nullptr && record != nullptr) {
    ExtentCheckResult *found = static_cast<ExtentCheckResult *>(Util_MustCalloc(1, sizeof *found));
    found->isLegacy = legacy;
    found->result = *result;
    found->state = state;
    *record = found;
  } else if (legacy) {
    LegacyChecker_FreeState(static_cast<LegacyCheckState *>(state));
  } else {
    SparseChecker_FreeState(static_cast<SparseCheckState *>(state));
  }
  return error;
}

/* Makes the redundant map follow the keep-redundant setting. */
KestorError ToggleRedundant(SparseExtent *sparse) {
  // When the setting and the header flag disagree, every redundant table that has a place is
  // rewritten: with a copy of its primary table when redundancy is switched on, with zeros when it
  // is switched off. The header flag follows at the end.
  GrainMD *md = sparse->md;
  bool keep = kestorSettings.redundantGrainDirectory != 0;
  bool has = SparseHasFlag(sparse, SPARSE_FLAG_REDUNDANT_GD);
  /* Without a redundant directory the redundant positions would fall on the header and the
   * primary map, so such a file is never given redundant tables. */
  if (keep == has || (keep && md->rgdOffset == 0)) {
    return KESTOR_SUCCESS;
  }
  // Done before the first table write, so that a stop halfway does not leave a half-converted file
  // marked as clean.
  SparseUtil_MarkUnclean(sparse);
  uint32_t *table = static_cast<uint32_t *>(Aligned_Malloc(md->gtBytes, SPARSE_ALIGNMENT));
  VERIFY(table != nullptr);
  KestorError result = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < md->numGDEntries && result == KESTOR_SUCCESS; i++) {
    // A zero directory entry has no grain table, so there is nothing to copy or clear for it.
    if (md->gd[i] == 0 || !SparseHasRGTPosition(sparse, i)) {
      continue;
    }
    ObjLibError error = OBJLIB_SUCCESS;
    if (keep) {
      // Directory entries are 32-bit sector numbers. They are widened before the multiplication,
      // since sector 8388608 times 512 is already 4294967296, one more than 32 bits can hold.
      error = SparseUtil_ReadWrite(sparse->handle, md->gtBytes, false, table,
                                   static_cast<uint64_t>(md->gd[i]) * 512);
      if (!ObjLib_IsSuccess(error)) {
        LogInfo("KESTOR-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n",
                sparse->fileName, static_cast<int32_t>(i), static_cast<int32_t>(error));
        result = ExtentObjLibFailure(error);
        break;
      }
    } else {
      memset(table, 0, md->gtBytes);
    }
    error = SparseUtil_ReadWrite(sparse->handle, md->gtBytes, true, table,
                                 SparseRGTSector(md, i) * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n",
              sparse->fileName, static_cast<int32_t>(i), static_cast<int32_t>(error));
      result = ExtentObjLibFailure(error);
    }
  }
  Aligned_Free(table);
  // The flag is left as it was, so the next writable open with the same setting finds the mismatch
  // again and repeats the whole conversion.
  if (result != KESTOR_SUCCESS) {
    return result;
  }
  // The flag changes only after all tables are written. Set earlier, it would announce redundant
  // tables that are not there yet.
  if (keep) {
    sparse->sparseHeader->flags |= SPARSE_FLAG_REDUNDANT_GD;
  } else {
    sparse->sparseHeader->flags &= ~SPARSE_FLAG_REDUNDANT_GD;
  }
  result = SparseUtil_WriteHeader(sparse);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", sparse->fileName);
  }
  return result;
}

// Copies the pair, so a later change of the settings does not reach this extent. As the callers
// below use them, a mode of 0 asks for no flush in either slot, any nonzero mode makes
// SparseExtentFlush write the tables, and 2 makes SparseExtentFlushMetadataSlot do so as well.
void SetFlushModes(GrainMD *md, const uint32_t modes[2]) {
  md->flushMode[0] = static_cast<int32_t>(modes[0]);
  md->flushMode[1] = static_cast<int32_t>(modes[1]);
}

// Drops the cached maps without writing them. Dirty tables are lost unless the caller has flushed
// them, and nothing may still be in flight.
void FreeGrainMD(GrainMD *md) {
  if (md == nullptr) {
    return;
  }
  VERIFY(md->inFlight == nullptr);
  GTCache_Destroy(md->gtCache);
  BitVector_Free(md->dirty[0]);
  BitVector_Free(md->dirty[1]);
  Aligned_Free(md->gd);
  free(md);
}

KestorError SparseExtentInitGrainMD(SparseExtent *sparse) {
  // Hung on the extent at once, so that after a failure below FreeExtent still finds and frees it.
  GrainMD *md = static_cast<GrainMD *>(Util_MustCalloc(1, sizeof *md));
  sparse->md = md;
  // Must come first: the structure starts zeroed, and the table cache and the dirty vectors are
  // sized from the entry count and table size that this call fills in.
  KestorError result = SparseGDInit(sparse);
  const char *what = "Failed to initialize GD cache.";
  if (result == KESTOR_SUCCESS) {
    md->gtCache = GTCache_Create(md->numGDEntries, md->gtBytes);
    for (int kind = 0; kind < 2; kind++) {
      md->dirty[kind] = BitVector_MustAlloc(md->numGDEntries);
      // With nothing dirty the lower bound starts at the last entry, for example 99 for 100
      // entries. An empty directory gets 0, because 0 - 1 would wrap.
      md->lowestDirty[kind] = md->numGDEntries > 0 ? md->numGDEntries - 1 : 0;
    }
    SetFlushModes(md, kestorSettings.sparseCacheHint0);
    // The toggle writes tables and the header, so it is kept away from read-only extents. Marker
    // files are left alone too.
    if (!IsReadOnly(sparse) && !SparseHasFlag(sparse, SPARSE_FLAG_MARKERS)) {
      result = ToggleRedundant(sparse);
      what = "Failed to toggle redundant grain directory.";
    }
  }
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: \"%s\" : Grain MD init failed : %s\n", sparse->fileName, what);
  }
  return result;
}

// Releases everything without writing anything back, which suits a failed open. SparseExtentClose
// runs SparseExtentWriteBack before it comes here. The lock is deleted too, so the caller must not
// hold this extent's own lock.
void FreeExtent(SparseExtent *sparse) {
  if (sparse->handle != 0) {
    ObjLib_Close(&sparse->handle);
  }
  FreeGrainMD(sparse->md);
  Aligned_Free(sparse->sparseHeader);
  Aligned_Free(sparse->legacyHeader);
  CryptoDataKey_Release(sparse->dataKey);
  free(sparse->fileName);
  free(sparse->descBasePath);
  delete sparse->lock;
  ExtentFreeRecord(&sparse->header);
}

/* Whether a marker file ends with its end-of-stream marker, where the next grain goes. A file
 * left by a crash after an append ends with that grain instead, which must not be overwritten. */
bool EndsWithEndOfStream(SparseExtent *sparse, uint64_t size) {
  if (size < 1024) {
    return false;
  }
  uint8_t *last = static_cast<uint8_t *>(Aligned_Malloc(512, SPARSE_ALIGNMENT));
  VERIFY(last != nullptr);
  // Reads the last whole sector: 10240 bytes give sector 19 at offset 9728. If the first byte is 0
  // and each byte equals the one after it, all 512 are zero. A failed read counts as "no marker",
  // so the last sector is then kept and not overwritten.
  bool marker = ObjLib_IsSuccess(SparseUtil_ReadWrite(sparse->handle, 512, false, last,
                                                      (size / 512 - 1) * 512)) &&
                last[0] == 0 && memcmp(last, last + 1, 511) == 0;
  Aligned_Free(last);
  return marker;
}

/* The headers at the start of the file: a sparse header, or the legacy header alone or in
 * front of a sparse header at sector 4. */
OpenFailure LoadHeaders(SparseExtent *sparse, const char *extentText) {
  if (SparseExtentReadHeader(sparse->handle, 0, sparse->sparseHeader) == KESTOR_SUCCESS) {
    return {KESTOR_SUCCESS, nullptr};
  }
  // Allocated only when sector 0 holds no sparse header. From here on a non-null legacyHeader
  // tells the checker, the length calculation and others that the file starts with the legacy
  // header.
  sparse->legacyHeader = static_cast<COWDHeader *>(Aligned_Malloc(sizeof(COWDHeader), 4096));
  VERIFY(sparse->legacyHeader != nullptr);
  if (SparseLegacyReadHeader(sparse->handle, sparse->legacyHeader) != KESTOR_SUCCESS) {
    return {KESTOR_INVALIDDISK, "Failed to load header."};
  }
  // Has to be known before CheckHeader, which relaxes the grain minimum for it, and before
  // LoadExtent chooses the first free sector.
  sparse->zrfsSparse = SparseLegacyIsZrfsLine(extentText);
  if (SparseExtentReadHeader(sparse->handle, COWD_HEADER_SECTORS * 512, sparse->sparseHeader) ==
      KESTOR_SUCCESS) {
    // Remembers that the sparse header does not start at sector 0 in this file.
    sparse->headerSector = COWD_HEADER_SECTORS;
    return {KESTOR_SUCCESS, nullptr};
  }
  // The file has no sparse header of its own. One is built in memory from the legacy header, so
  // that the code after this can work from sparseHeader in each case.
  sparse->legacyOnly = true;
  if (!SparseLegacyMakeHeader(sparse)) {
    return {KESTOR_NEEDSREPAIR, "Failed to check header."};
  }
  return {KESTOR_SUCCESS, nullptr};
}

/* Steps 4 to 9 of an open, on an extent whose object is open. */
OpenFailure LoadExtent(SparseExtent *sparse, const char *extentText) {
  sparse->sparseHeader =
      static_cast<SparseExtentHeader *>(Aligned_Malloc(sizeof(SparseExtentHeader), 4096));
  VERIFY(sparse->sparseHeader != nullptr);
  // The size is taken once and used for the footer position, the header limits and the allocation
  // point, so all of them rest on the same value.
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    return {ExtentObjLibFailure(sizeError), "Failed to determine file size."};
  }
  OpenFailure headers = LoadHeaders(sparse, extentText);
  if (headers.error != KESTOR_SUCCESS) {
    return headers;
  }
  // SparseExtentGetSpaceUsed answers from this value for extents that do not grow through this
  // handle. For the others it asks the object each time.
  if (IsNoIO(sparse) || IsReadOnly(sparse)) {
    sparse->fileSize = size;
  }
  SparseExtentHeader *header = sparse->sparseHeader;
  bool markers = (header->flags & SPARSE_FLAG_MARKERS) != 0;
  // The footer must be in place before CheckHeader, which needs the real directory position. It is
  // read into the same buffer, so header stays valid.
  if (markers && header->gdOffset == SPARSE_GD_AT_FOOTER) {
    OpenFailure footer = LoadFooter(sparse, size);
    if (footer.error != KESTOR_SUCCESS) {
      return footer;
    }
  }
  OpenFailure checked = CheckHeader(sparse, size / 512);
  if (checked.error != KESTOR_SUCCESS) {
    return checked;
  }
  // The sector where the next grain goes: the legacy header's own counter for a zrfsSparse extent,
  // else the end of the file in whole sectors.
  sparse->allocSector = sparse->zrfsSparse ? sparse->legacyHeader->freeSector : size / 512;
  if (SparseHasFlag(sparse, SPARSE_FLAG_MARKERS) && EndsWithEndOfStream(sparse, size)) {
    // Steps back over the end marker so that the next grain replaces it. In a file of 20 sectors
    // that ends with a marker, allocation goes on at sector 19.
    sparse->allocSector--;
  }
  // Zero means that the caller gave no length, so the header on disk supplies it.
  if (sparse->header.params.numSectors == 0) {
    sparse->header.params.numSectors =
        sparse->legacyHeader != nullptr
            ? SparseLegacyLength(sparse->legacyHeader, sparse->header.params.firstSector)
            : header->capacity;
  }
  // A no-I/O open ends here with headers and sizes only: no check has run, md is null and no
  // compression is set.
  if (IsNoIO(sparse)) {
    return {KESTOR_SUCCESS, nullptr};
  }
  if (kestorSettings.checkLargeFileSupport != 0) {
    // A writable extent is judged by the size it can grow to, not by its present one. With an
    // overhead of 128 and 4194304 data sectors that is 4194432 * 512 = 2147549184 bytes.
    uint64_t bytes =
        IsReadOnly(sparse) ? size : (header->overhead + sparse->header.params.numSectors) * 512;
    if (!KestorFileSizeSupported(sparse->fileName, bytes, false)) {
      return {Kestor_FileIOErrorToKestor(FILEIO_FILE_TOO_BIG),
              "Underlying file system does not support files that large."};
    }
  }
  // An unclean header means that table updates may be missing, so the quick check is not enough.
  bool regular = kestorSettings.sparseOpenFlag != 0 || header->uncleanShutdown != 0;
  bool legacy = sparse->legacyHeader != nullptr;
  // The check is left out only for a read-only extent without a legacy header whose header is
  // clean, while sparseOpenFlag is off.
  if (legacy || regular || !IsReadOnly(sparse)) {
    SparseCheckResult result = {};
    KestorError error = SparseExtentRunChecker(sparse, regular, &result, nullptr);
    if (error != KESTOR_SUCCESS) {
      return {error, regular ? "Failed trying to check disk for errors (regular check)."
                             : "Failed trying to check disk for errors (quick check)."};
    }
    // Comes before the refusal below, so that the legacy header is updated with the outcome even
    // when the open then fails.
    if (legacy && !IsReadOnly(sparse)) {
      SparseLegacyUpdateConsistency(sparse, result.needsRepair != 0);
    }
    if (result.needsRepair != 0) {
      return {KESTOR_NEEDSREPAIR, "Disk needs repair."};
    }
  }
  // Runs after the check, because it loads the maps and may rewrite redundant tables from the
  // primary ones. Damaged tables must not be copied.
  KestorError error = SparseExtentInitGrainMD(sparse);
  if (error != KESTOR_SUCCESS) {
    return {error, "Failed to init meta data cache."};
  }
  // If the flag is missing or the algorithm is 0, compression stays null, which the rest of the
  // code reads as "grains are stored uncompressed".
  if (SparseHasFlag(sparse, SPARSE_FLAG_COMPRESSED) && header->compressionAlgorithm != 0) {
    sparse->compression = Compression_GetAlgorithm(header->compressionAlgorithm);
    if (sparse->compression == nullptr) {
      LogInfo("KESTOR-SPARSE: \"%s\" : unknown compression algorithm %d.\n", sparse->fileName,
              static_cast<int32_t>(header->compressionAlgorithm));
      return {KESTOR_CMPUNSUP, "Unknown compression algorithm."};
    }
  }
  return {KESTOR_SUCCESS, nullptr};
}

KestorError SparseExtentOpen(const ExtentOpenParams *params, const char *extentText,
                             const char *descBasePath, size_t callerAreaSize,
                             CryptoDataKey *dataKey, ExtentHeader **out) {
  const char *reason = "";
  char *fileName = PathOfLine(extentText, descBasePath, &reason);
  if (fileName == nullptr) {
    LogInfo("KESTOR-SPARSE: \"%s\" : failed to %s (%d): %s\n", extentText, "parse",
            static_cast<int32_t>(KESTOR_INVALIDDISK), reason);
    return KESTOR_INVALIDDISK;
  }
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(SparseExtent), callerAreaSize, &SparseExtentInterface, params);
  SparseExtent *sparse = SparseOf(extent);
  // From here the extent owns fileName and FreeExtent releases it. The same holds for the copied
  // base path, the key reference and the lock.
  sparse->fileName = fileName;
  sparse->descBasePath = Util_MustStrdup(descBasePath != nullptr ? descBasePath : "");
  sparse->dataKey = dataKey != nullptr ? CryptoDataKey_Ref(dataKey) : nullptr;
  sparse->lock = new std::recursive_mutex;
  // The members of a braced list are evaluated from left to right, so reason is read after
  // OpenObject has set it.
  OpenFailure failure = {OpenObject(sparse, &reason), reason};
  if (failure.error == KESTOR_SUCCESS) {
    failure = LoadExtent(sparse, extentText);
  }
  if (failure.error != KESTOR_SUCCESS) {
    // Logged before FreeExtent, which frees the fileName printed here.
    LogInfo("KESTOR-SPARSE: \"%s\" : failed to %s (%d): %s\n", fileName, "open",
            static_cast<int32_t>(failure.error), failure.reason);
    FreeExtent(sparse);
    return failure.error;
  }
  *out = extent;
  return KESTOR_SUCCESS;
}

}  // namespace

KestorError SparseExtentReopen(SparseExtent *sparse) {
  // The open takes an extent line and looks for a quoted name in it, so the stored path is put in
  // quotes.
  char *line = Str_AllocFormatOrPanic(nullptr, "\"%s\"", sparse->fileName);
  ExtentHeader *opened = nullptr;
  // Opens the file a second time beside the old handle. If that fails, the extent is returned
  // untouched and still usable. The new state is read from the file, so changes held in memory
  // must be written back before this method is called.
  KestorError error = SparseExtentOpen(&sparse->header.params, line, sparse->descBasePath, 0,
                                       sparse->dataKey, &opened);
  free(line);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  SparseExtent *fresh = SparseOf(opened);
  // Callers have already placed this extent in a disk by its length, so a reopened file must not
  // change it.
  VERIFY(fresh->header.params.numSectors == sparse->header.params.numSectors);
  // Taken only now, so that the open and its check do not hold up other users of the extent.
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // The swaps hand the old state to fresh, and FreeExtent(fresh) then closes the old handle and
  // frees the old maps. The lock is not swapped: fresh's own lock is deleted, while the one held
  // here stays with sparse.
  std::swap(sparse->handle, fresh->handle);
  std::swap(sparse->allocSector, fresh->allocSector);
  std::swap(sparse->md, fresh->md);
  std::swap(sparse->sparseHeader, fresh->sparseHeader);
  std::swap(sparse->legacyHeader, fresh->legacyHeader);
  std::swap(sparse->legacyOnly, fresh->legacyOnly);
  std::swap(sparse->headerSector, fresh->headerSector);
  std::swap(sparse->fileSize, fresh->fileSize);
  std::swap(sparse->dataKey, fresh->dataKey);
  std::swap(sparse->compression, fresh->compression);
  std::swap(sparse->eosPending, fresh->eosPending);
  std::swap(sparse->headerDirty, fresh->headerDirty);
  std::swap(sparse->flushError, fresh->flushError);
  FreeExtent(fresh);
  return KESTOR_SUCCESS;
}

KestorError SparseExtentWriteBack(SparseExtent *sparse) {
  KestorError result = KESTOR_SUCCESS;
  if (IsReadOnly(sparse) || sparse->handle == 0) {
    return result;
  }
  // The marker is one zero sector at the allocation point, for example at byte 9728 for
  // allocSector 19. allocSector does not move, so a later grain overwrites the marker. The pending
  // flag is cleared only after a successful write, so a further write-back tries again.
  if (sparse->eosPending) {
    ObjLibError error =
        SparseUtil_ReadWrite(sparse->handle, 512, true, const_cast<uint8_t *>(kestorZeroBuffer),
                             sparse->allocSector * 512);
    if (!ObjLib_IsSuccess(error)) {
      result = ExtentObjLibFailure(error);
      LogInfo("KESTOR-SPARSE: Failed to write EOS marker: %s (%d).\n", Kestor_ErrorText(result),
              static_cast<int32_t>(result));
    } else {
      sparse->eosPending = false;
    }
  }
  if (!IsNoIO(sparse)) {
    /* Every table reaches the disk before the header says the extent is clean. */
    bool flushed = SparseExtentFlushMetadata(sparse);
    ObjLib_Wait(sparse->handle, 0, 0);
    if (!flushed) {
      result = sparse->flushError;
    }
    // Cleared only if the marker and the tables were written without a reported error. Otherwise
    // the header stays unclean, and the next open makes the regular check instead of the quick
    // one.
    if (flushed && result == KESTOR_SUCCESS && sparse->sparseHeader->uncleanShutdown != 0) {
      sparse->sparseHeader->uncleanShutdown = 0;
      sparse->headerDirty = true;
    }
  }
  // Runs even after an earlier failure, as the header may hold other changes. It does not claim a
  // clean shutdown then, because the flag above was left set. An error here replaces the earlier
  // one in the result.
  if (sparse->headerDirty) {
    KestorError error = SparseUtil_WriteHeader(sparse);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-SPARSE: Failed to write out header: %s (%d).\n", Kestor_ErrorText(error),
              static_cast<int32_t>(error));
      result = error;
    }
  }
  return result;
}

namespace {

// The extent is freed whatever happens. An error returned from here reports what went wrong and
// does not mean that the extent can still be used.
KestorError SparseExtentClose(ExtentHeader *extent) {
  SparseExtent *sparse = SparseOf(extent);
  KestorError result = SparseExtentWriteBack(sparse);
  // Checks the file as it was just written. The outcome does not affect the result: a checker that
  // could not run is only logged.
  if (!IsNoIO(sparse) && (!IsReadOnly(sparse) || kestorSettings.sparseOpenFlag != 0)) {
    SparseCheckResult found = {};
    if (SparseExtentRunChecker(sparse, kestorSettings.sparseOpenFlag != 0, &found, nullptr) !=
        KESTOR_SUCCESS) {
      LogInfo("KESTOR-SPARSE: Failed trying to check disk for errors on close.\n");
    }
  }
  // Closed here and not left to FreeExtent, which drops the error. The number is copied first
  // because ObjLib_Close gets the address of the field.
  if (sparse->handle != 0) {
    ObjLibHandle handle = sparse->handle;
    ObjLibError error = ObjLib_Close(&sparse->handle);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSE:%s: Failed to close objhandle %d: %s (%I64u)\n", "SparseExtentClose",
              static_cast<int32_t>(handle), ObjLib_Err2String(error), error);
      result = ExtentObjLibFailure(error);
    }
  }
  FreeExtent(sparse);
  return result;
}

// Returns a new text that the caller frees. It is quoted, the form in which PathOfLine finds a
// name.
char *SparseExtentComposeFileName(ExtentHeader *extent) {
  SparseExtent *sparse = SparseOf(extent);
  char *name = FlatExtentNameInDirectory(sparse->fileName, sparse->descBasePath);
  char *quoted = Str_AllocFormatOrPanic(nullptr, "\"%s\"", name);
  free(name);
  return quoted;
}

KestorError SparseExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  SparseExtent *sparse = SparseOf(extent);
  KestorError error = ExtentNewFileInfo(extent, sparse->fileName, EXTENT_TYPE_SPARSE, out);
  if (error == KESTOR_SUCCESS) {
    (*out)->grainSize = static_cast<uint32_t>(sparse->sparseHeader->grainSize);
  }
  return error;
}

KestorError SparseExtentSetFileName(ExtentHeader *extent, const ExtentInfo *info) {
  return ExtentTakeFileName(&SparseOf(extent)->fileName, info);
}

// A callback for SparseUtil_IterateGTEs; data is the uint64_t counter. Entries up to and including
// SPARSE_GTE_ZERO_GRAIN do not point to a grain in the file and are not counted.
void CountGrain(SparseExtent *, uint32_t, uint32_t entry, const uint32_t *table, void *data) {
  *static_cast<uint64_t *>(data) += table[entry] > SPARSE_GTE_ZERO_GRAIN ? 1 : 0;
}

/* Allocated grains of the whole extent, through every table (none kept in the cache). */
uint64_t AllocatedGrains(SparseExtent *sparse) {
  uint64_t grains = 0;
  SparseUtil_IterateGTEs(sparse, false, nullptr, CountGrain, &grains);
  return grains;
}

bool SparseExtentGetDataSectors(uint32_t, ExtentHeader *extent, uint64_t, uint64_t,
                                uint64_t *sectors) {
  SparseExtent *sparse = SparseOf(extent);
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // Compressed grains take less room than their data, so the file length says little. The
  // allocated grains are counted instead: 100 grains of 128 sectors give 12800.
  if (sparse->compression != nullptr && sparse->md != nullptr) {
    *sectors = AllocatedGrains(sparse) * sparse->md->grainSize;
  } else if (sparse->legacyOnly && sparse->md != nullptr) {
    /* The grain data is all the file but the header, the directory and the tables. */
    const COWDHeader *legacy = sparse->legacyHeader;
    // With the directory at sector 4 and 8 sectors long, and three tables of 16384 bytes (32
    // sectors each), the metadata is 4 + 8 + 96 = 108 sectors. An allocSector of 1000 then leaves
    // 892 sectors of data.
    uint64_t metadata = static_cast<uint64_t>(legacy->rootOffset) + SparseLegacyDirSectors(legacy);
    for (uint32_t i = 0; i < sparse->md->numGDEntries; i++) {
      metadata += sparse->md->gd[i] != 0 ? sparse->md->gtBytes / 512 : 0;
    }
    *sectors = sparse->allocSector > metadata ? sparse->allocSector - metadata : 0;
  } else {
    // The header's overhead covers all metadata before the grains. The comparison keeps the
    // unsigned subtraction from wrapping when the file is shorter than that.
    uint64_t overhead = sparse->sparseHeader->overhead;
    *sectors = sparse->allocSector > overhead ? sparse->allocSector - overhead : 0;
  }
  return true;
}

KestorError SparseExtentCheck(ExtentHeader *extent, const ExtentCheckOptions *,
                              ExtentCheckResult **result) {
  SparseExtent *sparse = SparseOf(extent);
  *result = nullptr;
  if (sparse->md != nullptr) {
    /* The check reads the file: every table the extent changed must be there first. */
    {
      std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
      SparseExtentFlushMetadata(sparse);
    }
    // Outside the inner block on purpose: the lock is released there, because completions need it
    // and the wait would otherwise not end.
    ObjLib_Wait(sparse->handle, 0, 0);
  }
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  SparseCheckResult found = {};
  // The caller owns the record stored in *result. It stays null when the checker is disabled or
  // produced no state, even if the return value is success.
  return SparseExtentRunChecker(sparse, true, &found, result);
}

KestorError SparseExtentRepair(ExtentHeader *extent, ExtentCheckResult *record) {
  SparseExtent *sparse = SparseOf(extent);
  // Refused before the maps are touched, since a repair writes to the file.
  if (IsReadOnly(sparse) || sparse->handle == 0) {
    return KESTOR_RDONLY;
  }
  /* A repair over damage it cannot mend would report it gone. */
  if (record->result.unrepairable != 0) {
    LogInfo("KESTOR-SPARSE: \"%s\" : damage found that no repair can fix.\n", sparse->fileName);
    return KESTOR_NEEDSREPAIR;
  }
  if (sparse->md != nullptr) {
    {
      std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
      SparseExtentFlushMetadata(sparse);
    }
    ObjLib_Wait(sparse->handle, 0, 0);
  }
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // isLegacy must match the checker that made the state, as the cast from void * is not checked.
  // The record itself is not freed here.
  KestorError error =
      record->isLegacy
          ? LegacyChecker_Repair(sparse, static_cast<LegacyCheckState *>(record->state))
          : SparseChecker_Repair(sparse, static_cast<SparseCheckState *>(record->state));
  if (sparse->md != nullptr) {
    /* The repair wrote the maps on disk: the cached ones are dropped. */
    FreeGrainMD(sparse->md);
    // Reloaded even when the repair failed, because it may have changed part of the maps before
    // that. The repair's error then takes precedence over one from the reload.
    sparse->md = nullptr;
    KestorError reloaded = SparseExtentInitGrainMD(sparse);
    error = error != KESTOR_SUCCESS ? error : reloaded;
  }
  return error;
}

void SparseExtentFreeCheckResult(ExtentCheckResult *result) {
  if (result == nullptr) {
    return;
  }
  // The checker that made the state must free it. The record came from Util_MustCalloc, so plain
  // free is right for it.
  if (result->isLegacy) {
    LegacyChecker_FreeState(static_cast<LegacyCheckState *>(result->state));
  } else {
    SparseChecker_FreeState(static_cast<SparseCheckState *>(result->state));
  }
  free(result);
}

// A closed handle and a failed query both count as "not asynchronous".
bool IsAsyncHandle(const SparseExtent *sparse) {
  bool async = false;
  return sparse->handle != 0 && ObjLib_IsSuccess(ObjLib_IsHandleAsync(sparse->handle, &async)) &&
         async;
}

bool SparseExtentFlush(ExtentHeader *extent) {
  SparseExtent *sparse = SparseOf(extent);
  // Without an asynchronous handle there are no completions to wait for, so this returns false and
  // writes no tables either.
  if (!IsAsyncHandle(sparse)) {
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
    // One nonzero mode is enough, and the flush then covers both kinds of table. With both at 0
    // the dirty tables stay in memory until another call, such as the close, writes them.
    if (sparse->md != nullptr && (sparse->md->flushMode[0] != 0 || sparse->md->flushMode[1] != 0)) {
      SparseExtentFlushMetadata(sparse);
    }
  }
  return ObjLib_Wait(sparse->handle, 0, 0) != 0;
}

KestorError SparseExtentSetPerformanceHint(ExtentHeader *extent, uint32_t hint) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->handle == 0) {
    return KESTOR_INVAL;
  }
  // The tables are written before the hint takes effect, so none that became dirty under the old
  // modes is left waiting under new ones that might not flush it.
  bool flushed = true;
  {
    std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
    flushed = sparse->md == nullptr || SparseExtentFlushMetadata(sparse);
  }
  /* Completions take the lock, so the wait for them is made without it. */
  ObjLib_Wait(sparse->handle, 0, 0);
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  ObjLibError error = OBJLIB_SUCCESS;
  // Hints 0 and 1 choose between two pairs of flush modes, while 2 and 3 switch forced synchronous
  // mode off and on. Any other value only causes the flush above.
  if ((hint == 0 || hint == 1) && sparse->md != nullptr) {
    SetFlushModes(sparse->md, hint == 0 ? kestorSettings.sparseCacheHint0
                                        : kestorSettings.sparseCacheHint1);
  } else if (hint == 2 || hint == 3) {
    error = ObjLib_ForceSyncMode(sparse->handle, hint == 3 ? 1 : 0);
  }
  // A failure to switch the mode is reported ahead of a failed flush.
  if (!ObjLib_IsSuccess(error)) {
    return ExtentObjLibFailure(error);
  }
  return flushed ? KESTOR_SUCCESS : sparse->flushError;
}

void SparseExtentFlushMetadataSlot(ExtentHeader *extent) {
  SparseExtent *sparse = SparseOf(extent);
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // Stricter than SparseExtentFlush: only mode 2 counts here. It starts the flush but does not
  // wait for completions.
  if (sparse->md != nullptr && (sparse->md->flushMode[0] == 2 || sparse->md->flushMode[1] == 2)) {
    SparseExtentFlushMetadata(sparse);
  }
}

KestorError SparseExtentSync(ExtentHeader *extent) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->handle == 0) {
    return KESTOR_SUCCESS;
  }
  // Syncs what was already written to the object; dirty tables in the cache are not flushed by
  // this call.
  KestorError result = Kestor_ObjLibErrorToKestor(ObjLib_Sync(sparse->handle));
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // A failed table flush is remembered in flushError, so it is reported here even when the sync
  // itself succeeds.
  return result == KESTOR_SUCCESS ? sparse->flushError : result;
}

KestorError SparseExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  // Counts up to the allocation point and not to the end of the file: with allocSector 19 it is
  // 9728 bytes, even if an end marker makes the file 10240 bytes long.
  uint64_t bytes = SparseOf(extent)->allocSector * 512;
  *sizes = {{bytes, bytes, bytes, 0}, 0};
  return KESTOR_SUCCESS;
}

KestorError SparseExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  SparseExtent *sparse = SparseOf(extent);
  // The size noted at open. It is replaced below for a writable extent with I/O, whose file may
  // have grown since.
  uint64_t size = sparse->fileSize;
  if (!IsNoIO(sparse) && !IsReadOnly(sparse)) {
    ObjLibError error = ObjLib_GetSize(sparse->handle, &size);
    if (!ObjLib_IsSuccess(error)) {
      return Kestor_ObjLibErrorToKestor(error);
    }
  }
  // Filled in only on success, so a failed call leaves nothing to free. The name is a copy that
  // belongs to the caller.
  used->fileName = Util_MustStrdup(sparse->fileName);
  used->bytes = size;
  return KESTOR_SUCCESS;
}

}  // namespace

// Designated initializers have to follow the order in which ExtentInterface declares its members,
// so a new slot goes in at the matching place. Slots set to nullptr have no implementation for
// this type and must be tested before a call.
const ExtentInterface SparseExtentInterface = {
    .name = "sparse",
    .Open = SparseExtentOpen,
    .Close = SparseExtentClose,
    .RWv = SparseExtentRWv,
    .DoRWv = SparseExtentDoRWv,
    .CheckCreateParams = SparseExtentCheckParams,
    .CheckSpace = SparseExtentAddSpaceNeeded,
    .Create = SparseExtentCreate,
    .ComposeExtentLine = SparseExtentComposeExtentLine,
    .ComposeFileName = SparseExtentComposeFileName,
    .EmbeddedDescriptorSector = SparseExtentHeaderSectors,
    .GetInfo = SparseExtentGetInfo,
    .SetInfo = SparseExtentSetFileName,
    .GetFragmentation = SparseExtentGetFragmentation,
    .Defragment = SparseExtentDefragment,
    .Shrink = SparseExtentShrink,
    .EstimateWork = SparseExtentGetDataSectors,
    .Check = SparseExtentCheck,
    .Repair = SparseExtentRepair,
    .FreeCheckResult = SparseExtentFreeCheckResult,
    .GetLegacyInfo = SparseExtentGetLegacyGeometry,
    .SetLegacyInfo = SparseExtentSetLegacyGeometry,
    .Wait = SparseExtentFlush,
    .SetPerformanceHint = SparseExtentSetPerformanceHint,
    .FlushMetadata = SparseExtentFlushMetadataSlot,
    .InvalidateChunks = SparseExtentInvalidateGrains,
    .GetAllocatedChunks = SparseExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = SparseExtentSync,
    .GetSizes = SparseExtentGetExtentSizes,
    .GetSpaceUsed = SparseExtentGetSpaceUsed,
    .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
    .AsyncOp = KestorNotSupportedStub,
    .Unmap = DefaultExtentUnmap,
    .NativeClone = nullptr,
    .NativeSnap = nullptr,
    .PrepareNativeSnap = nullptr,
    .Revert = nullptr,
    .CopyDiffs = nullptr,
    .Query = DefaultExtentQuery,
    .NativeSnapNeedsPrepare = nullptr,
    .unused41 = nullptr,
};
