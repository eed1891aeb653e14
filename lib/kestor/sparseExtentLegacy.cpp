/*
 * Hosted sparse extents with the legacy copy-on-write header: recognising and loading it at
 * open, its length rule and consistency words, writing it (at creation and as header updates),
 * its dump, and the legacy information slots 20 and 21.
 *
 * The header's text fields come from the file: each is read only within its own field, so a
 * field without its terminating NUL never reads into the next one.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "file/fileIO.h"
#include "kestor/kestorMisc.h"
#include "kestor/legacyGeometry.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Growth step of SparseLegacyReserve, in 512-byte sectors: 32768 of them are 16 MiB.
constexpr uint32_t kZrfsGrowSectors = 32768;

/* A text field of the header as a new NUL-terminated text. */
char *FieldText(const char *field, size_t size) {
  return Util_MustStrndup(field, strnlen(field, size));
}

// The lengths are compared first, so a prefix never matches: a field holding "scsi2" is not
// "scsi". An empty `text` matches a field that starts with NUL, which
// SparseExtentGetLegacyGeometry relies on for a blank drive type.
bool FieldEquals(const char *field, size_t size, const char *text, bool ignoreCase) {
  size_t length = strnlen(field, size);
  if (length != strlen(text)) {
    return false;
  }
  return ignoreCase ? strncasecmp(field, text, length) == 0 : memcmp(field, text, length) == 0;
}

/* Copies `text` into a field, NUL-padded; false when it does not fit with its NUL. */
bool PutField(char *field, size_t size, const char *text) {
  size_t length = strlen(text);
  // One byte is kept for the NUL, so a 10-byte field takes at most 9 characters. A refused text
  // leaves the field as it was.
  if (length >= size) {
    return false;
  }
  // The whole field is cleared, not just one byte after the text, so no tail of an older, longer
  // value stays in the header and reaches the file.
  memset(field, 0, size);
  memcpy(field, text, length);
  return true;
}

// A stored piece size of zero means the default one, so callers never get zero from a header that
// left the field blank.
uint64_t PieceSectors(const COWDHeader *header) {
  return header->singleCOWDiskSize != 0 ? header->singleCOWDiskSize : COWD_DEFAULT_PIECE_SECTORS;
}

// These are unsigned values, so a plain subtraction would wrap to a huge length when `b` is the
// larger.
uint64_t SaturatingSub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

bool IsRoot(const COWDHeader *header) {
  return (header->flags & COWD_FLAG_ROOT) != 0;
}

bool IsBig(const COWDHeader *header) {
  return (header->flags & COWD_FLAG_BIG) != 0;
}

// The cast widens the product before the first multiplication; in 32 bits, 65536 cylinders by
// 65536 heads would already come out as 0.
uint64_t RootGeometrySectors(uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  return static_cast<uint64_t>(cylinders) * heads * sectors;
}

// The block has to be released with Aligned_Free, not free.
void *MustAlignedAlloc(size_t bytes) {
  void *block = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
  VERIFY(block != nullptr);
  return block;
}

}  // namespace

// Either output may be null. They are written only when the header is recognised, so a caller must
// not read them after a false result.
bool SparseExtentIsLegacySparse(ObjLibHandle handle, uint32_t *diskNum, uint32_t *numDisks) {
  COWDHeader *header = static_cast<COWDHeader *>(MustAlignedAlloc(sizeof(COWDHeader)));
  bool legacy = SparseLegacyReadHeader(handle, header) == KESTOR_SUCCESS;
  if (legacy && diskNum != nullptr) {
    *diskNum = header->diskNum;
  }
  if (legacy && numDisks != nullptr) {
    *numDisks = header->numDisks;
  }
  Aligned_Free(header);
  return legacy;
}

// Every failure gives KESTOR_INVAL, so a caller can't tell an I/O error from a file of another
// kind. Only the magic number is checked; the other fields come back exactly as the file has them.
KestorError SparseLegacyReadHeader(ObjLibHandle handle, COWDHeader *header) {
  uint64_t size = 0;
  // The order matters: the size test keeps a short file from being read at all, and the magic
  // number is looked at only once the read has filled the buffer.
  if (!ObjLib_IsSuccess(ObjLib_GetSize(handle, &size)) || size < sizeof(COWDHeader) ||
      !ObjLib_IsSuccess(SparseUtil_ReadWrite(handle, sizeof(COWDHeader), false, header, 0)) ||
      header->magicNumber != COWD_MAGIC) {
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

// Without the BIG flag the header describes one extent, and `firstSector` plays no part. With it
// the header describes the whole disk, and the length is this extent's share of that.
uint64_t SparseLegacyLength(const COWDHeader *header, uint64_t firstSector) {
  if (!IsBig(header)) {
    return IsRoot(header) ? RootGeometrySectors(header->u.root.cylinders, header->u.root.heads,
                                                header->u.root.sectors)
                          : header->numSectors;
  }
  uint64_t total =
      IsRoot(header) ? header->totalCapacity : std::max(header->numSectors, header->totalCapacity);
  // What remains after `firstSector`, but at most one piece. With a total of 10,000,000 and pieces
  // of 4,000,000, an extent starting at 0 gets 4,000,000, one at 8,000,000 gets 2,000,000, and one
  // at or past the total gets 0.
  return std::min(PieceSectors(header), SaturatingSub(total, firstSector));
}

// Directory entries take 4 bytes each, so 128 entries fill one 512-byte sector.
uint32_t SparseLegacyDirSectors(const COWDHeader *header) {
  return static_cast<uint32_t>(SparseSectorsOf(static_cast<uint64_t>(header->numRootEntries) * 4));
}

bool SparseLegacyIsZrfsLine(const char *extentText) {
  // The last quote is the one that closes the file name, so quotes or the word itself inside the
  // name don't matter.
  const char *quote = strrchr(extentText, '"');
  if (quote == nullptr) {
    return false;
  }
  const char *tail = quote + 1;
  while (*tail == ' ' || *tail == '\t') {
    tail++;
  }
  size_t length = strlen(tail);
  while (length > 0 && (tail[length - 1] == ' ' || tail[length - 1] == '\t' ||
                        tail[length - 1] == '\n' || tail[length - 1] == '\r')) {
    length--;
  }
  // The match is exact after trimming: a further word behind `zrfsSparse` makes the line an
  // ordinary one. Comparing lengths first also keeps memcmp within the tail.
  return length == strlen("zrfsSparse") && memcmp(tail, "zrfsSparse", length) == 0;
}

// Fills the extent's sparse header from the legacy one, so both kinds can be handled through the
// same fields. `zrfsSparse` and the extent's `firstSector` must be set before the call, since the
// table size and the capacity depend on them.
bool SparseLegacyMakeHeader(SparseExtent *sparse) {
  const COWDHeader *legacy = sparse->legacyHeader;
  SparseExtentHeader *header = sparse->sparseHeader;
  memset(header, 0, sizeof *header);
  SparseUtil_InitHeaderFlags(header, 0);
  header->grainSize = legacy->grainSize;
  header->numGTEsPerGT = sparse->zrfsSparse ? COWD_ZRFS_GTES_PER_GT : COWD_GTES_PER_GT;
  header->gdOffset = legacy->rootOffset;
  header->capacity = SparseLegacyLength(legacy, sparse->header.params.firstSector);
  uint64_t tableSectors = SparseSectorsOf(header->numGTEsPerGT * 4);
  // Directory start, plus the directory, plus a table for each root entry whether or not it is in
  // use. With a root offset of 4, 128 entries and 4-sector tables this is 4 + 1 + 512 = 517
  // sectors.
  header->overhead = static_cast<uint64_t>(legacy->rootOffset) + SparseLegacyDirSectors(legacy) +
                     static_cast<uint64_t>(legacy->numRootEntries) * tableSectors;
  /* Where the directory lies in the file is checked with the header's; here only that it
   * does not lie on the legacy header itself. */
  return legacy->rootOffset >= COWD_HEADER_SECTORS;
}

KestorError SparseUtil_WriteLegacyHeader(SparseExtent *sparse) {
  COWDHeader *legacy = sparse->legacyHeader;
  // Ordinary extents take the free sector from the allocation position at every write. For zrfs
  // extents the stored value is kept, and SparseLegacyAppended is what moves it.
  if (!sparse->zrfsSparse) {
    legacy->freeSector = static_cast<uint32_t>(sparse->allocSector);
  }
  ObjLibError error = SparseUtil_ReadWrite(sparse->handle, sizeof(COWDHeader), true, legacy, 0);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  // The dirty mark is dropped only when the legacy header is the extent's only one; otherwise it
  // stays set after this write. A failed write returns earlier and leaves it set too.
  if (sparse->legacyOnly) {
    sparse->headerDirty = false;
  }
  return KESTOR_SUCCESS;
}

void SparseUtil_DumpLegacyHeader(const char *name, const COWDHeader *header) {
  LogInfo("****** Dumping legacy header of \"%s\" ******\n", name);
  // Shows the magic number as its four bytes in memory order, which is also their order in the
  // file.
  const char *magic = reinterpret_cast<const char *>(&header->magicNumber);
  LogInfo("\tmagicNumber: %#x (%c%c%c%c)\n", header->magicNumber, magic[0], magic[1], magic[2],
          magic[3]);
  LogInfo("\tversion: %u\n", header->version);
  uint32_t flags = header->flags;
  LogInfo("\tflags: %#x : %s%s%s%s%s\n", flags, (flags & COWD_FLAG_ROOT) ? "ROOT " : "",
          (flags & COWD_FLAG_BIG) ? "BIG " : "", (flags & COWD_FLAG_VERSIONED) ? "VERSIONED " : "",
          (flags & COWD_FLAG_CHECKCAPABLE) ? "CHECKCAPABLE " : "",
          (flags & COWD_FLAG_INCONSISTENT) ? "INCONSISTENT" : "");
  LogInfo("\tnumSectors: %u\n", header->numSectors);
  LogInfo("\tgrainSize: %u\n", header->grainSize);
  LogInfo("\trootOffset: %u\n", header->rootOffset);
  LogInfo("\tnumRootEntries: %u\n", header->numRootEntries);
  LogInfo("\tfreeSector (useless): %u\n", header->freeSector);
  // The root geometry and the parent fields share a union, so the ROOT flag decides which view is
  // meaningful.
  if (IsRoot(header)) {
    LogInfo("\t  cylinders: %u\n", header->u.root.cylinders);
    LogInfo("\t  heads: %u\n", header->u.root.heads);
    LogInfo("\t  sectors: %u\n", header->u.root.sectors);
  } else {
    // The text is copied out first because `%s` would run past a field that has no NUL.
    char *parent = FieldText(header->u.child.parentFileName, sizeof header->u.child.parentFileName);
    LogInfo("\t  parentFileName: %s\n", parent);
    free(parent);
    LogInfo("\t  parentGeneration: %u\n", header->u.child.parentGeneration);
  }
  LogInfo("\tgeneration: %u\n", header->generation);
  char *text = FieldText(header->name, sizeof header->name);
  LogInfo("\tname: %s\n", text);
  free(text);
  text = FieldText(header->description, sizeof header->description);
  LogInfo("\tdescription: %s\n", text);
  free(text);
  LogInfo("\tsavedGeneration: %u\n", header->savedGeneration);
  text = FieldText(header->driveType, sizeof header->driveType);
  LogInfo("\tdriveType: %s\n", text);
  free(text);
  LogInfo("\tdiskNum: %u\n", header->diskNum);
  LogInfo("\tnumDisks: %u\n", header->numDisks);
  LogInfo("\ttotalCylinders: %u\n", header->totalCylinders);
  LogInfo("\ttotalHeads: %u\n", header->totalHeads);
  LogInfo("\ttotalSectors: %u\n", header->totalSectors);
  LogInfo("\ttotalCapacity: %u\n", header->totalCapacity);
  LogInfo("\tsequenceNumber: %u\n", header->sequenceNumber);
  LogInfo("\tsingleCOWDiskSize: %u\n", header->singleCOWDiskSize);
  LogInfo("\tvirtualHWVersion: %u\n", header->virtualHWVersion);
  LogInfo("\ttoolsVersion: %u\n", header->toolsVersion);
  LogInfo("****** end of legacy header dump ******\n");
}

// "nothing" is the filler that SparseExtentWriteLegacyHeader puts in the name and description; any
// letter case counts.
bool SparseLegacyNameIsDefault(const char *field, size_t size) {
  return FieldEquals(field, size, "nothing", true);
}

// Records the outcome of a check in two places: the INCONSISTENT flag, and a saved generation that
// differs from the current one. With generation 7, a found problem stores 8, and a later clean
// result puts 7 back.
void SparseLegacyUpdateConsistency(SparseExtent *sparse, bool found) {
  COWDHeader *legacy = sparse->legacyHeader;
  if (found) {
    legacy->flags |= COWD_FLAG_INCONSISTENT;
    legacy->savedGeneration = legacy->generation + 1;
  } else if ((legacy->flags & COWD_FLAG_INCONSISTENT) != 0 ||
             legacy->savedGeneration != legacy->generation) {
    legacy->flags &= ~COWD_FLAG_INCONSISTENT;
    legacy->savedGeneration = legacy->generation;
  } else {
    // Already marked consistent in both places, so the file is not written.
    return;
  }
  // A failed write is only logged; the header in memory keeps the new marks.
  if (SparseUtil_WriteLegacyHeader(sparse) != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: Failed to write header to update consistency info\n");
  }
}

// Makes sure the file reaches `sectors` past the allocation position, growing it in large steps so
// that most small appends need no resize.
ObjLibError SparseLegacyReserve(SparseExtent *sparse, uint64_t sectors) {
  uint64_t size = 0;
  ObjLibError error = ObjLib_GetSize(sparse->handle, &size);
  uint64_t needed = (sparse->allocSector + sectors) * 512;
  // One return for two cases: the error if the size could not be read, or success if the file is
  // already long enough.
  if (!ObjLib_IsSuccess(error) || size >= needed) {
    return error;
  }
  uint64_t shortfall = SparseSectorsOf(needed - size);
  // Rounds up to whole steps: a shortfall of 1 sector grows the file by 32768, one of 32769 by
  // 65536. The step is added to the current size, so the new size itself need not be a multiple.
  uint64_t grow = (shortfall + kZrfsGrowSectors - 1) / kZrfsGrowSectors * kZrfsGrowSectors;
  return ObjLib_Truncate(sparse->handle, size + grow * 512, nullptr);
}

// Call this after `allocSector` has moved. It changes memory only; the dirty mark leaves the write
// for later.
void SparseLegacyAppended(SparseExtent *sparse) {
  sparse->legacyHeader->freeSector = static_cast<uint32_t>(sparse->allocSector);
  sparse->headerDirty = true;
}

// Only a child header has its own capacity in the parameters; a root, or an entry without
// parameters, uses the extent's length.
uint64_t SparseLegacyCreateCapacity(const ExtentCreateParam *entry) {
  const CowdCreateParams *params = static_cast<const CowdCreateParams *>(entry->cowdParams);
  return params != nullptr && !params->root ? params->capacity : entry->length;
}

KestorError SparseExtentWriteLegacyHeader(const ExtentCreateParam *entry, FileIODesc *fd,
                                          uint64_t freeSector) {
  const CowdCreateParams *params = static_cast<const CowdCreateParams *>(entry->cowdParams);
  if (params == nullptr) {
    return KESTOR_INVAL;
  }
  // Zeroed memory matters for a child: its total capacity stays 0, so SparseLegacyLength falls
  // back on `numSectors` as the larger of the two.
  COWDHeader *header = static_cast<COWDHeader *>(Util_MustCalloc(1, sizeof(COWDHeader)));
  uint64_t capacity = SparseLegacyCreateCapacity(entry);
  header->magicNumber = COWD_MAGIC;
  header->version = 3;
  header->flags = COWD_FLAG_CHECKCAPABLE | COWD_FLAG_BIG | COWD_FLAG_VERSIONED |
                  (params->root ? COWD_FLAG_ROOT : 0);
  header->numSectors = static_cast<uint32_t>(capacity);
  header->grainSize = entry->grainSize;
  header->rootOffset = COWD_HEADER_SECTORS;
  header->numRootEntries =
      static_cast<uint32_t>(SparseUtil_NumGDEntries(capacity, COWD_GTES_PER_GT, entry->grainSize));
  header->freeSector = static_cast<uint32_t>(freeSector);
  bool fits = true;
  if (params->root) {
    // The extent's own geometry is written as capacity × 1 × 1, so its product is the capacity.
    // The disk's real geometry goes into the total fields, which are the ones read back for a BIG
    // header.
    header->u.root.cylinders = static_cast<uint32_t>(capacity);
    header->u.root.heads = 1;
    header->u.root.sectors = 1;
    header->totalCylinders = params->cylinders;
    header->totalHeads = params->heads;
    header->totalSectors = params->sectors;
    header->totalCapacity = params->totalCapacity;
  } else {
    fits = PutField(header->u.child.parentFileName, sizeof header->u.child.parentFileName,
                    params->parentFileName != nullptr ? params->parentFileName : "");
    header->u.child.parentGeneration = params->parentGeneration;
  }
  // Equal generations mark the new extent as consistent, in the sense
  // SparseLegacyUpdateConsistency uses.
  header->generation = params->generation;
  header->savedGeneration = params->generation;
  PutField(header->name, sizeof header->name, "nothing");
  PutField(header->description, sizeof header->description, "nothing");
  fits = fits && PutField(header->driveType, sizeof header->driveType,
                          params->driveType != nullptr ? params->driveType : "");
  header->diskNum = params->diskNum;
  header->numDisks = params->numDisks;
  header->sequenceNumber = 0;
  header->singleCOWDiskSize =
      params->singleCOWDiskSize != 0 ? params->singleCOWDiskSize : COWD_DEFAULT_PIECE_SECTORS;
  header->virtualHWVersion = params->virtualHWVersion != 0 ? params->virtualHWVersion : 2;
  header->toolsVersion = params->toolsVersion;
  KestorError result = KESTOR_INVAL;
  // If the parent name or drive type is too long, nothing is written and the result stays
  // KESTOR_INVAL.
  if (fits) {
    FileIOStatus status = FileIO_WriteAt(fd, header, sizeof *header, 0);
    result = status == FILEIO_SUCCESS ? KESTOR_SUCCESS : Kestor_FileIOErrorToKestor(status);
  }
  free(header);
  return result;
}

// On success the caller owns the record and frees it with KestorFreeLegacyInfo; on every failure
// `*out` is null.
KestorError SparseExtentGetLegacyGeometry(ExtentHeader *extent, LegacyInfo **out) {
  SparseExtent *sparse = SparseOf(extent);
  const COWDHeader *legacy = sparse->legacyHeader;
  *out = nullptr;
  if (legacy == nullptr) {
    return KESTOR_NOTSUPPORTED;
  }
  uint32_t adapter = 0;
  // Letter case counts here, and a blank type is taken as IDE. The header can't tell SCSI adapters
  // apart, so one set as LSI Logic reads back as BusLogic.
  if (FieldEquals(legacy->driveType, sizeof legacy->driveType, "scsi", false)) {
    adapter = KESTOR_ADAPTER_BUSLOGIC;
  } else if (FieldEquals(legacy->driveType, sizeof legacy->driveType, "ide", false) ||
             FieldEquals(legacy->driveType, sizeof legacy->driveType, "", false)) {
    adapter = KESTOR_ADAPTER_IDE;
  } else {
    LogInfo("KESTOR-SPARSE: \"%s\" : unknown drive type in legacy header.\n", sparse->fileName);
    return KESTOR_INVALIDDISK;
  }
  // For a child these bytes are part of the parent's name, but the values are used only in the
  // root branch below.
  uint32_t geometry[3] = {legacy->u.root.cylinders, legacy->u.root.heads, legacy->u.root.sectors};
  LegacyInfo *info = nullptr;
  if (IsBig(legacy)) {
    info = LegacyGeometryNew(legacy->numDisks, legacy->diskNum,
                             IsRoot(legacy) ? legacy->totalCapacity
                                            : std::max(legacy->numSectors, legacy->totalCapacity),
                             PieceSectors(legacy));
    geometry[0] = legacy->totalCylinders;
    geometry[1] = legacy->totalHeads;
    geometry[2] = legacy->totalSectors;
  } else {
    // Without BIG the extent is the whole disk: one piece, number 0, as large as the capacity.
    uint64_t capacity = SparseLegacyLength(legacy, 0);
    info = LegacyGeometryNew(1, 0, capacity, capacity);
  }
  info->adapterType = adapter;
  info->cid = legacy->generation;
  info->toolsVersion = legacy->toolsVersion;
  info->hwVersion = legacy->virtualHWVersion;
  info->hasParent = !IsRoot(legacy);
  if (info->hasParent) {
    // This field has two meanings: the parent's generation when there is a parent, otherwise the
    // cylinder count.
    info->parentCidOrCylinders = legacy->u.child.parentGeneration;
    info->parentName =
        FieldText(legacy->u.child.parentFileName, sizeof legacy->u.child.parentFileName);
  } else {
    // The geometry may cover less than the capacity but not more: 1024 × 16 × 63 needs at least
    // 1,032,192 sectors.
    if (RootGeometrySectors(geometry[0], geometry[1], geometry[2]) > info->capacity) {
      LogInfo("KESTOR-SPARSE: \"%s\" : legacy geometry exceeds the capacity.\n", sparse->fileName);
      KestorFreeLegacyInfo(info);
      return KESTOR_INVALIDDISK;
    }
    info->parentCidOrCylinders = geometry[0];
    info->heads = geometry[1];
    info->sectors = geometry[2];
  }
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError SparseExtentSetLegacyGeometry(ExtentHeader *extent, const LegacyInfo *info) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->legacyHeader == nullptr) {
    return KESTOR_NOTSUPPORTED;
  }
  const char *driveType = nullptr;
  switch (info->adapterType) {
    case KESTOR_ADAPTER_IDE:
      driveType = "ide";
      break;
    case KESTOR_ADAPTER_BUSLOGIC:
      driveType = "scsi";
      break;
    case KESTOR_ADAPTER_LSILOGIC:
      LogInfo("KESTOR-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
      driveType = "scsi";
      break;
    default:
      LogInfo("KESTOR-SPARSE: \"%s\" : adapter type %u has no legacy drive type.\n",
              sparse->fileName, info->adapterType);
      return KESTOR_INVAL;
  }
  /* Everything is checked on a copy, so a refused record changes nothing. */
  COWDHeader updated = *sparse->legacyHeader;
  // Must come before the generation changes. Equal values move together, so 7 and 7 with a new id
  // of 9 become 9 and 9; with 7 and 8 the saved value stays 8, and the mark of an inconsistency is
  // not wiped out by the new id.
  if (updated.generation == updated.savedGeneration) {
    updated.savedGeneration = info->cid;
  }
  updated.generation = info->cid;
  if (IsRoot(&updated)) {
    uint32_t *fields[3] = {&updated.u.root.cylinders, &updated.u.root.heads,
                           &updated.u.root.sectors};
    // A BIG root keeps the disk's geometry in the total fields, the same ones
    // SparseExtentGetLegacyGeometry reads; the extent's own geometry is left alone.
    if (IsBig(&updated)) {
      fields[0] = &updated.totalCylinders;
      fields[1] = &updated.totalHeads;
      fields[2] = &updated.totalSectors;
    }
    *fields[0] = info->parentCidOrCylinders;
    *fields[1] = info->heads;
    *fields[2] = info->sectors;
  } else {
    updated.u.child.parentGeneration = info->parentCidOrCylinders;
    if (!PutField(updated.u.child.parentFileName, sizeof updated.u.child.parentFileName,
                  info->parentName != nullptr ? info->parentName : "")) {
      return KESTOR_INVAL;
    }
  }
  PutField(updated.driveType, sizeof updated.driveType, driveType);
  updated.toolsVersion = info->toolsVersion;
  updated.virtualHWVersion = info->hwVersion;
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  // SparseUtil_WriteLegacyHeader writes from the extent's header, so the update has to be in place
  // first. This copy undoes it in memory if the write fails, including the free sector that the
  // write may have changed.
  COWDHeader previous = *sparse->legacyHeader;
  *sparse->legacyHeader = updated;
  KestorError error = SparseUtil_WriteLegacyHeader(sparse);
  if (error != KESTOR_SUCCESS) {
    *sparse->legacyHeader = previous;
  }
  return error;
}

// Copies everything except the three fields that say where this file's own directory and free
// space lie. They are saved first because the memcpy overwrites them. The grain size does come
// from `from`, and the result is only in memory until the header is written.
void SparseLegacyTakeIdentity(const COWDHeader *from, COWDHeader *to) {
  const uint32_t rootOffset = to->rootOffset;
  const uint32_t numRootEntries = to->numRootEntries;
  const uint32_t freeSector = to->freeSector;
  memcpy(to, from, sizeof *to);
  to->rootOffset = rootOffset;
  to->numRootEntries = numRootEntries;
  to->freeSector = freeSector;
}
