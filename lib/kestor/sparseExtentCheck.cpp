/*
 * The checker of hosted sparse extents with a sparse header only: the quick check (header and
 * directories) and the regular check, which also classifies every grain-table entry pair, finds
 * grains claimed twice and grains claimed by nothing, and works out the fix of each entry.
 *
 * The checker reads the file through the extent's handle and changes nothing; what it found
 * stays in a SparseCheckState for the repair, made on the same open extent.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/sparseBitmap.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kKnownFlags = 0x30007;
constexpr uint32_t kTablesPerRead = 32;

/* Categories of one entry value. */
enum Category : uint32_t { CAT_G = 0, CAT_Z = 1, CAT_E = 2, CAT_D = 3, CAT_X = 4 };

// Class of an entry pair: the first letter is the category of the grain-table entry, the second
// that of the redundant copy. The value is first * 6 + second, and the sixth place of a row holds
// pairs of one category but different values, such as EE2 = 2 * 6 + 5 = 17. Place 11 stays empty,
// as two Z values always count as ZZ.
enum Class : uint32_t {
  GG = 0,
  GZ = 1,
  GE = 2,
  GD = 3,
  GX = 4,
  GG2 = 5,
  ZG = 6,
  ZZ = 7,
  ZE = 8,
  ZD = 9,
  ZX = 10,
  EG = 12,
  EZ = 13,
  EE = 14,
  ED = 15,
  EX = 16,
  EE2 = 17,
  DG = 18,
  DZ = 19,
  DE = 20,
  DD = 21,
  DX = 22,
  DD2 = 23,
  XG = 24,
  XZ = 25,
  XE = 26,
  XD = 27,
  XX = 28,
  XX2 = 29,
};

// Indexed by Class, so the order must follow the enum, with a filler at the unused 11.
const char *const kClassNames[30] = {"GG", "GZ",  "GE", "GD",      "GX", "GG2", "ZG", "ZZ",
                                     "ZE", "ZD",  "ZX", "INVALID", "EG", "EZ",  "EE", "ED",
                                     "EX", "EE2", "DG", "DZ",      "DE", "DD",  "DX", "DD2",
                                     "XG", "XZ",  "XE", "XD",      "XX", "XX2"};

// D (3) with X (4) gives 3 * 6 + 4 = 22, which is DX. ResolvedClass undoes this with / 6 and % 6.
uint32_t ClassOf(uint32_t a, uint32_t b) {
  return a * 6 + b;
}

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

// One entry to rewrite. The repair puts the value into the table and, when the file keeps one,
// into the redundant copy.
struct SparseCheckFix {
  uint32_t table;
  uint32_t entry;
  uint32_t value;
};

// An entry pair's claim on a grain that is claimed more than once. usesGTE tells which of the two
// values names the contested grain; the other value is kept because the fix may fall back on it.
struct SparseCheckClaim {
  uint32_t table;
  uint32_t entry;
  uint32_t gte;
  uint32_t rgte;
  bool usesGTE;
  uint32_t cls;
  uint32_t priority;
};

/* Grain slots a check records: one bit per slot in a flat array over the file's first slots (all
 * of them in files of up to 2^28 slots), and a sparse bitmap, made when first needed, for the
 * slots beyond (values past the end of the file, the far slots of very large files). */
struct SparseCheckSlots {
  std::vector<uint64_t> flat;
  uint64_t flatSlots = 0;
  SparseBitmap rest = nullptr;
};

struct SparseCheckUnrepairable {
  uint32_t table;
  uint32_t entry;
  bool flag;
};

// Findings of one check, handed to the caller only when a repair is needed. It must be released
// with SparseChecker_FreeState, since the sparse bitmaps are not freed by destructors.
struct SparseCheckState {
  uint32_t excessBytes;
  bool compressedFlag;
  bool unclean;
  bool badGrainSize;
  bool badDescriptor;
  bool badNumGTEs;
  bool badRgdOffset;
  bool badGdOffset;
  bool textMode;
  bool gdMismatch;
  std::vector<SparseCheckFix> fixes; /* the newest last; the repair takes them newest first */
  bool zeroRGT;
  uint32_t orphansToTruncate;
  // Borrowed from the caller of SparseChecker_Check, not owned.
  SparseCheckResult *result;
  SparseCheckSlots seen;
  SparseCheckSlots duplicates;
  uint32_t numDuplicates;
  std::vector<uint32_t> orphans; /* ascending slots */
  // Claims by contested grain slot, each list in ascending priority.
  std::map<uint32_t, std::vector<SparseCheckClaim>> groups;
  std::vector<SparseCheckUnrepairable> unrepairableEntries;
  bool unrepairableMark;
};

namespace {

constexpr uint64_t kFlatSlots = uint64_t{1} << 28; /* 32 MiB of bits */

// A count of 0 leaves the flat array empty and sends every slot to the sparse bitmap. Otherwise
// the words are rounded up: 100 slots take 2.
void Slots_Init(SparseCheckSlots *slots, uint64_t count) {
  slots->flatSlots = std::min(count, kFlatSlots);
  slots->flat.assign((slots->flatSlots + 63) / 64, 0);
}

/* Sets the slot's bit; whether it was set before. */
bool Slots_Add(SparseCheckSlots *slots, uint32_t slot) {
  if (slot < slots->flatSlots) {
    uint64_t &word = slots->flat[slot / 64];
    uint64_t bit = uint64_t{1} << (slot % 64);
    bool was = (word & bit) != 0;
    word |= bit;
    return was;
  }
  if (slots->rest == nullptr) {
    slots->rest = SparseBitmap_New();
  }
  return SparseBitmap_Assign(slots->rest, slot, true);
}

// Unlike Slots_Add, never creates the sparse bitmap; without one, every slot beyond the flat part
// is clear.
bool Slots_Has(const SparseCheckSlots *slots, uint32_t slot) {
  if (slot < slots->flatSlots) {
    return ((slots->flat[slot / 64] >> (slot % 64)) & 1) != 0;
  }
  return slots->rest != nullptr && SparseBitmap_Test(slots->rest, slot);
}

/* The first clear slot from `slot` on, below `end`; `end` when there is none. */
uint64_t Slots_NextClear(const SparseCheckSlots *slots, uint64_t slot, uint64_t end) {
  while (slot < end && slot < slots->flatSlots) {
    // Inverting turns clear slots into ones and the shift drops those below `slot`. With bits 0 to
    // 4 set and slot 2, the lowest one left is bit 3, so the answer is 2 + 3 = 5.
    uint64_t clear = ~slots->flat[slot / 64] >> (slot % 64);
    if (clear != 0) {
      /* The bits past flatSlots in the last word are clear without meaning anything. */
      slot = std::min(slot + static_cast<uint64_t>(__builtin_ctzll(clear)), slots->flatSlots);
      if (slot < slots->flatSlots) {
        return std::min(slot, end);
      }
      // The flat part is used up and slot equals flatSlots; the search goes on in the sparse
      // bitmap.
      break;
    }
    // No clear bit is left in this word, so go to the start of the next, but not past the flat
    // part.
    slot = std::min((slot / 64 + 1) * 64, slots->flatSlots);
  }
  // From here slot is at the end or beyond the flat part, where a slot missing from the bitmap is
  // itself the answer.
  if (slot >= end || slots->rest == nullptr ||
      !SparseBitmap_Test(slots->rest, static_cast<uint32_t>(slot))) {
    return std::min(slot, end);
  }
  uint32_t next = SparseBitmap_FindNext(slots->rest, static_cast<uint32_t>(slot), false);
  // A result that is not above `slot` counts as no clear slot found.
  return next > slot ? std::min<uint64_t>(next, end) : end;
}

void Slots_Free(SparseCheckSlots *slots) {
  if (slots->rest != nullptr) {
    SparseBitmap_Destroy(&slots->rest);
  }
}

/* What sorts an entry value into G, Z, E and X, copied where a walk classifies. */
struct SlotBounds {
  uint64_t unitMask;
  uint32_t unitShift;
  uint64_t overhead;
  uint64_t lastSlotStart; /* 0 when the file holds no slot */
};

/* The category of a value without regard to duplicates. */
inline uint32_t BoundsCategory(const SlotBounds &bounds, uint32_t value) {
  // Both an unallocated entry (0) and the zero-grain marker are Z; neither names a place in the
  // file.
  if (value <= SPARSE_GTE_ZERO_GRAIN) {
    return CAT_Z;
  }
  // X is a value that cannot start a grain: not on a unit boundary, or inside the metadata. With
  // unit 128, overhead 1280 and a file of 12800 sectors, 1300 and 1152 are X, 1408 is G, and 12800
  // is E because the last slot starts at 12672.
  if ((value & bounds.unitMask) != 0 || value < bounds.overhead) {
    return CAT_X;
  }
  /* Without slots lastSlotStart is 0, below every value here. */
  return value > bounds.lastSlotStart ? CAT_E : CAT_G;
}

// Only for G, E and D values: anything below overhead would wrap around. With overhead 1280 and a
// shift of 7, value 1408 is slot 1.
inline uint32_t BoundsSlot(const SlotBounds &bounds, uint32_t value) {
  return static_cast<uint32_t>((value - bounds.overhead) >> bounds.unitShift);
}

/* What a check works on: the header and the sizes it derives. */
struct CheckContext {
  SparseExtent *sparse;
  const SparseExtentHeader *header;
  SparseCheckState *state;
  // A compressed file counts in single sectors, any other in whole grains.
  uint64_t unit; /* sectors of a grain slot: a power of two once the header passed */
  uint32_t unitShift;
  uint64_t eof;           /* sectors, without excess bytes */
  uint64_t lastSlotStart; /* where the last slot begins */
  uint32_t numTables;
  uint64_t gdSectors;
  uint64_t gtSectors;
  bool redundant;
  SlotBounds bounds;
  KestorError error; /* the first failure of a walk that writes */
};

/* Sectors of a grain slot. */
uint64_t UnitOf(const SparseExtentHeader *header) {
  // Also called before the header is checked, so a grain size of 0 becomes 1 to keep the divisions
  // by the unit defined.
  uint64_t unit = (header->flags & SPARSE_FLAG_COMPRESSED) != 0 ? 1 : header->grainSize;
  return unit == 0 ? 1 : unit;
}

/* The sizes a check and its repair work with, for a file of `eof` whole slots' sectors. */
void InitContext(SparseExtent *sparse, SparseCheckState *state, uint64_t eof,
                 CheckContext *context) {
  // Runs before CheckHeader, which needs the sizes for its offset tests. Until the header has
  // passed, they are only as good as its fields.
  const SparseExtentHeader *header = sparse->sparseHeader;
  *context = {};
  context->sparse = sparse;
  context->header = header;
  context->state = state;
  context->unit = UnitOf(header);
  // Finds the smallest power of two not below the unit, so the shift is exact only for a power of
  // two: 128 gives 7.
  while ((uint64_t{1} << context->unitShift) < context->unit) {
    context->unitShift++;
  }
  context->eof = eof;
  // A file shorter than one unit has no slot; the test keeps the subtraction below from wrapping.
  bool hasSlots = eof / context->unit != 0;
  context->lastSlotStart = hasSlots ? (eof / context->unit - 1) * context->unit : 0;
  context->numTables = static_cast<uint32_t>(
      SparseUtil_NumGDEntries(header->capacity, header->numGTEsPerGT, header->grainSize));
  context->gdSectors = SparseSectorsOf(static_cast<uint64_t>(context->numTables) * 4);
  context->gtSectors = SparseSectorsOf(static_cast<uint64_t>(header->numGTEsPerGT) * 4);
  context->redundant = (header->flags & SPARSE_FLAG_REDUNDANT_GD) != 0;
  context->bounds = {context->unit - 1, context->unitShift, header->overhead,
                     context->lastSlotStart};
}

const char *NameOf(const CheckContext *context) {
  return context->sparse->fileName;
}

// For header damage that leaves the sizes useless: headerUnusable stops the check before it reads
// directories or tables.
void FlagAll(SparseCheckResult *result) {
  result->needsRepair = 1;
  result->unrepairable = 1;
  result->realDamage = 1;
  result->headerUnusable = 1;
}

// The area must start after sector 0 and end before the last sector's end: with eof 1000, offset
// 900 and span 100 fail because 1000 < 1000 is false, while span 99 passes.
bool OffsetValid(uint64_t offset, uint64_t span, uint64_t eof) {
  return offset >= 1 && offset < eof && offset + span >= 1 && offset + span < eof;
}

/* The header check; false when the header is unusable. */
bool CheckHeader(CheckContext *context) {
  const SparseExtentHeader *header = context->header;
  SparseCheckState *state = context->state;
  SparseCheckResult *result = state->result;
  const char *name = NameOf(context);
  const uint8_t newline[4] = {'\n', ' ', '\r', '\n'};
  // The newline bytes change when a transfer converts line ends, and then no other field can be
  // relied on, so the check ends here without looking at them.
  if ((header->flags & SPARSE_FLAG_NEWLINE_TEST) != 0 &&
      memcmp(header->newlineTest, newline, sizeof newline) != 0) {
    LogInfo(
        "KESTOR-SPARSECHK: [%s] The file appears to have been copied in text mode, with "
        "newline conversion.\n",
        name);
    state->textMode = true;
    result->needsRepair = 1;
    result->unrepairable = 1;
    result->headerUnusable = 1;
    return false;
  }
  if (header->uncleanShutdown == 1) {
    state->unclean = true;
    result->needsRepair = 1;
  }
  // Only logged: unknown flags neither call for a repair nor stop the check.
  if ((header->flags & ~kKnownFlags) != 0) {
    LogInfo("KESTOR-SPARSECHK: [%s] Unknown flags: %08x -ok\n", name, header->flags);
  }
  // The repair clears the flag. During this check the flag still holds, so the unit is one sector
  // and the orphan search is skipped.
  if ((header->flags & SPARSE_FLAG_COMPRESSED) != 0 && header->compressionAlgorithm == 0) {
    LogInfo("KESTOR-SPARSECHK: [%s] Compressed flag set but extent not compressed\n", name);
    state->compressedFlag = true;
    result->needsRepair = 1;
  }
  // This finding has no flag of its own, so it sets unrepairableMark, which makes
  // SparseChecker_Repair refuse the file.
  if (header->capacity > UINT32_MAX) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid capacity: %I64u\n", name, header->capacity);
    state->unrepairableMark = true;
    FlagAll(result);
  }
  if (header->grainSize < 8 || !IsPowerOfTwo(header->grainSize)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid grainsize: %I64u\n", name, header->grainSize);
    state->badGrainSize = true;
    FlagAll(result);
  }
  // No descriptor at all is fine, but offset and size must then both be 0; a single zero counts as
  // invalid. The header stays usable, so the check goes on, though the repair will refuse the
  // file.
  bool noDescriptor = header->descriptorOffset == 0 && header->descriptorSize == 0;
  bool descriptorInside =
      header->descriptorOffset != 0 && header->descriptorSize != 0 &&
      OffsetValid(header->descriptorOffset, header->descriptorSize, context->eof);
  if (!noDescriptor && !descriptorInside) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid descriptor offset (%I64u) or size (%I64u)\n", name,
            header->descriptorOffset, header->descriptorSize);
    state->badDescriptor = true;
    result->needsRepair = 1;
    result->unrepairable = 1;
    result->realDamage = 1;
  }
  if (!IsPowerOfTwo(header->numGTEsPerGT)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid numGTEsPerGT %d\n", name,
            static_cast<int32_t>(header->numGTEsPerGT));
    state->badNumGTEs = true;
    FlagAll(result);
  }
  // A file with markers is not tested for directory offsets, and SparseChecker_Check skips its
  // directories and tables as well.
  if ((header->flags & SPARSE_FLAG_MARKERS) != 0) {
    return result->headerUnusable == 0;
  }
  // A directory and its tables are one contiguous area: 32 tables of 4 sectors behind a 1-sector
  // directory span 129. Both areas are tested, even in a file without the redundant flag.
  uint64_t span = context->gdSectors + context->numTables * context->gtSectors;
  if (!OffsetValid(header->rgdOffset, span, context->eof)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid rgdOffset %I64u\n", name, header->rgdOffset);
    state->badRgdOffset = true;
    FlagAll(result);
  }
  if (!OffsetValid(header->gdOffset, span, context->eof)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Invalid gdOffset %I64u\n", name, header->gdOffset);
    state->badGdOffset = true;
    FlagAll(result);
  }
  return result->headerUnusable == 0;
}

// Tables follow their directory in order. With a directory at sector 21 taking 1 sector and tables
// of 4, table 3 starts at 21 + 1 + 12 = 34. The checker and the repair find tables this way and
// never through the directory entries.
uint64_t TablePosition(const CheckContext *context, uint64_t directory, uint64_t table) {
  return directory + context->gdSectors + table * context->gtSectors;
}

// Wraps an object library error; the repair uses it for failed writes and truncations too.
KestorError ReadFailure(ObjLibError error) {
  return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

/* Both directories against the positions that creation gave them. */
KestorError CheckDirectories(CheckContext *context) {
  const SparseExtentHeader *header = context->header;
  const char *name = NameOf(context);
  // The spare 512 bytes below keep the allocation nonempty even when there are no tables.
  uint64_t bytes = SparseSectorsOf(static_cast<uint64_t>(context->numTables) * 4) * 512;
  uint32_t *gd = static_cast<uint32_t *>(Aligned_Malloc(bytes + 512, SPARSE_ALIGNMENT));
  uint32_t *rgd = static_cast<uint32_t *>(Aligned_Malloc(bytes + 512, SPARSE_ALIGNMENT));
  VERIFY(gd != nullptr && rgd != nullptr);
  KestorError result = KESTOR_SUCCESS;
  ObjLibError error =
      SparseUtil_ReadWrite(context->sparse->handle, bytes, false, gd, header->gdOffset * 512);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Couldn't read GD\n", name);
    result = ReadFailure(error);
  } else {
    error =
        SparseUtil_ReadWrite(context->sparse->handle, bytes, false, rgd, header->rgdOffset * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSECHK: [%s] Couldn't read RGD\n", name);
      result = ReadFailure(error);
    }
  }
  // Runs only if both reads succeeded, as the buffers are otherwise uninitialized. A mismatch is a
  // finding and not an error: all entries are compared, and the regular check can still follow,
  // since it computes the table positions.
  for (uint32_t i = 0; result == KESTOR_SUCCESS && i < context->numTables; i++) {
    uint64_t expectGD = TablePosition(context, header->gdOffset, i);
    uint64_t expectRGD = TablePosition(context, header->rgdOffset, i);
    if (gd[i] != expectGD || rgd[i] != expectRGD) {
      LogInfo("KESTOR-SPARSECHK: [%s] Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n", name,
              static_cast<int32_t>(i), gd[i], rgd[i], static_cast<uint32_t>(expectGD),
              static_cast<uint32_t>(expectRGD));
      context->state->gdMismatch = true;
      context->state->result->needsRepair = 1;
      context->state->result->realDamage = 1;
    }
  }
  Aligned_Free(gd);
  Aligned_Free(rgd);
  return result;
}

/* The category of a value once every grain is recorded: D for a grain claimed twice. */
inline uint32_t CategoryOf(const CheckContext *context, uint32_t value) {
  // Correct only after pass 1 has seen all tables. Only G can become D; a value past the end of
  // the file stays E, however often it is claimed.
  uint32_t category = BoundsCategory(context->bounds, value);
  if (category == CAT_G && context->state->numDuplicates != 0 &&
      Slots_Has(&context->state->duplicates, BoundsSlot(context->bounds, value))) {
    return CAT_D;
  }
  return category;
}

// Two G values that differ become GG2, and likewise EE2, DD2 and XX2. Z is exempt: 0 beside the
// zero-grain marker is still ZZ and raises no finding.
uint32_t PairClass(uint32_t catG, uint32_t catR, uint32_t g, uint32_t r) {
  uint32_t cls = ClassOf(catG, catR);
  if (catG == catR && g != r && catG != CAT_Z) {
    return cls == GG ? GG2 : cls == EE ? EE2 : cls == DD ? DD2 : XX2;
  }
  return cls;
}

uint32_t SlotOf(const CheckContext *context, uint32_t value) {
  return BoundsSlot(context->bounds, value);
}

/* The slots from the end of the metadata to the end of the file. */
uint64_t InFileSlots(const CheckContext *context) {
  // With eof 12800, overhead 1280 and unit 128 there are 90 slots, 0 to 89. A file that ends
  // inside its metadata has none.
  uint64_t overhead = context->header->overhead;
  return context->eof > overhead ? (context->eof - overhead) / context->unit : 0;
}

/* Every entry pair of every table, read at the tables' created positions, 32 tables a read;
 * fn(context, table, entry, g, r) for each. */
template <typename PairFn>
KestorError WalkGTs(CheckContext *context, PairFn fn) {
  const SparseExtentHeader *header = context->header;
  const char *name = NameOf(context);
  // For tables of 4 sectors this is 64 KiB for each of the two buffers.
  uint64_t chunkBytes = kTablesPerRead * context->gtSectors * 512;
  uint32_t *gts = static_cast<uint32_t *>(Aligned_Malloc(chunkBytes, SPARSE_ALIGNMENT));
  uint32_t *rgts = static_cast<uint32_t *>(Aligned_Malloc(chunkBytes, SPARSE_ALIGNMENT));
  VERIFY(gts != nullptr && rgts != nullptr);
  KestorError result = KESTOR_SUCCESS;
  // The distance between tables in the buffer, counted in entries and including the padding to a
  // whole sector. Tables of 64 entries still lie 128 apart, and only the first 64 are visited.
  uint64_t perTable = context->gtSectors * 512 / 4;
  // Only a failed read ends the walk early. The callback returns nothing, so one that can fail has
  // to note it in its context and ignore the pairs that follow.
  for (uint32_t first = 0; first < context->numTables && result == KESTOR_SUCCESS;
       first += kTablesPerRead) {
    // The last read takes what is left: 70 tables are read as 32, 32 and 6.
    uint32_t count = std::min(kTablesPerRead, context->numTables - first);
    uint64_t bytes = count * context->gtSectors * 512;
    ObjLibError error = SparseUtil_ReadWrite(context->sparse->handle, bytes, false, gts,
                                             TablePosition(context, header->gdOffset, first) * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSECHK: [%s] Couldn't read GT\n", name);
      result = ReadFailure(error);
      break;
    }
    error = SparseUtil_ReadWrite(context->sparse->handle, bytes, false, rgts,
                                 TablePosition(context, header->rgdOffset, first) * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSECHK: [%s] Couldn't read RGT\n", name);
      result = ReadFailure(error);
      break;
    }
    const uint32_t entries = header->numGTEsPerGT;
    for (uint32_t t = 0; t < count; t++) {
      for (uint32_t e = 0; e < entries; e++) {
        fn(context, first + t, e, gts[t * perTable + e], rgts[t * perTable + e]);
      }
    }
  }
  Aligned_Free(gts);
  Aligned_Free(rgts);
  return result;
}

void RecordSlot(CheckContext *context, uint32_t slot, uint32_t value) {
  SparseCheckState *state = context->state;
  // Each claim after the first is counted, so a grain named by three entries adds 2 to
  // numDuplicates but only one bit to the duplicates.
  if (Slots_Add(&state->seen, slot)) {
    LogInfo("KESTOR-SPARSECHK: [%s] Grain #%u @%u is pointed to by multiple GTEs\n",
            NameOf(context), slot, value);
    Slots_Add(&state->duplicates, slot);
    state->numDuplicates++;
  }
}

/* A pair that pass 2 leaves alone unless one of its grains turns out to be claimed twice. */
struct PendingPair {
  uint32_t table;
  uint32_t entry;
  uint32_t g;
  uint32_t r;
};

/* Pass 1 keeps the pairs that pass 2 has work for, which are all it has when no grain is claimed
 * twice: the usual file's tables are then read once. Past kMaxPending pairs it stops keeping
 * them and pass 2 walks the tables again. */
constexpr size_t kMaxPending = size_t{1} << 20;

/* Pass 1 with what it reads per pair in its own copies, which its stores into the seen bits
 * cannot overwrite. */
struct Pass1 {
  // WalkGTs takes its callback by value, so what must outlive the walk is reached through
  // pointers.
  CheckContext *context;
  SlotBounds bounds;
  bool redundant;
  uint64_t *seen;
  uint64_t seenSlots;
  std::vector<PendingPair> *pending;
  bool *overflow;

  // Takes the address of the flat array, so Slots_Init must have sized it before and nothing may
  // resize it during the walk.
  Pass1(CheckContext *c, std::vector<PendingPair> *p, bool *o)
      : context(c),
        bounds(c->bounds),
        redundant(c->redundant),
        seen(c->state->seen.flat.data()),
        seenSlots(c->state->seen.flatSlots),
        pending(p),
        overflow(o) {}

  // Handles the common case, a first claim within the flat part, on the spot. A repeated claim or
  // a slot beyond goes to RecordSlot, which sets the bit or reports the duplicate.
  void Record(uint32_t value) const {
    uint32_t slot = BoundsSlot(bounds, value);
    if (slot < seenSlots) {
      uint64_t bit = uint64_t{1} << (slot % 64);
      if ((seen[slot / 64] & bit) == 0) {
        seen[slot / 64] |= bit;
        return;
      }
    }
    RecordSlot(context, slot, value);
  }
  void operator()(CheckContext *, uint32_t table, uint32_t entry, uint32_t g, uint32_t r) const {
    /* The usual pair of a file with both maps: one value twice, GG or ZZ when sound. */
    if (g == r && redundant) {
      if (g <= SPARSE_GTE_ZERO_GRAIN) {
        return;
      }
      // The same value in both copies is one claim, so it is recorded once; twice would make every
      // sound grain a duplicate.
      uint32_t cat = BoundsCategory(bounds, g);
      if (cat == CAT_G || cat == CAT_E) {
        Record(g);
      }
      // G pairs are not kept. Should one turn out to be claimed twice, numDuplicates is no longer
      // 0 and pass 2 walks all tables again.
      if (cat != CAT_G) {
        Keep(table, entry, g, r);
      }
      return;
    }
    uint32_t catG = BoundsCategory(bounds, g);
    uint32_t catR = BoundsCategory(bounds, r);
    uint32_t cls = PairClass(catG, catR, g, r);
    if (catG == CAT_G || catG == CAT_E) {
      Record(g);
    }
    // GG and EE here mean that r equals g, which has just been recorded.
    if ((catR == CAT_G || catR == CAT_E) && cls != GG && cls != EE) {
      Record(r);
    }
    // Without a redundant copy, the second value has to be Z, and the first may be G or Z;
    // anything else needs pass 2.
    bool quiet =
        redundant ? cls == GG || cls == ZZ : catR == CAT_Z && (catG == CAT_G || catG == CAT_Z);
    if (!quiet) {
      Keep(table, entry, g, r);
    }
  }
  void Keep(uint32_t table, uint32_t entry, uint32_t g, uint32_t r) const {
    // Once a pair has been dropped the list is incomplete and will not be used, so nothing more is
    // added.
    if (*overflow) {
      return;
    }
    if (pending->size() < kMaxPending) {
      pending->push_back({table, entry, g, r});
    } else {
      *overflow = true;
    }
  }
};

// The lowest number wins a contested grain. DD comes first, because both copies of that entry
// agree on the grain.
uint32_t ClaimPriority(uint32_t cls) {
  switch (cls) {
    case DD:
      return 0;
    case DX:
    case XD:
      return 1;
    case ED:
    case DE:
      return 2;
    case ZD:
    case DZ:
      return 3;
    default:
      return 4; /* DD2 */
  }
}

void AddClaim(CheckContext *context, const SparseCheckClaim &claim) {
  uint32_t value = claim.usesGTE ? claim.gte : claim.rgte;
  // Creates the group at the grain's first claim.
  std::vector<SparseCheckClaim> &claims = context->state->groups[SlotOf(context, value)];
  auto at = claims.begin();
  // Keeps the list sorted. The new claim goes before those of equal priority: adding 2 to
  // priorities 0, 2, 2 puts it second.
  while (at != claims.end() && at->priority < claim.priority) {
    ++at;
  }
  claims.insert(at, claim);
}

// Only notes the fix; nothing is written until SparseChecker_Repair runs.
void AddFix(CheckContext *context, uint32_t table, uint32_t entry, uint32_t value) {
  LogInfo("KESTOR-SPARSECHK: [%s] Resolving      GT[%d][%d] = %u\n", NameOf(context),
          static_cast<int32_t>(table), static_cast<int32_t>(entry), value);
  context->state->fixes.push_back({table, entry, value});
}

/* The rule of one classified pair: its finding and its fix. */
void ApplyRule(CheckContext *context, uint32_t table, uint32_t entry, uint32_t g, uint32_t r,
               uint32_t cls) {
  SparseCheckState *state = context->state;
  SparseCheckResult *result = state->result;
  if (cls != GG && cls != ZZ) {
    LogInfo("KESTOR-SPARSECHK: [%s] GT Error (%s): GT[%d][%d] = %u / %u\n", NameOf(context),
            kClassNames[cls], static_cast<int32_t>(table), static_cast<int32_t>(entry), g, r);
    result->needsRepair = 1;
    // In a file not shut down cleanly, these classes are taken as leftovers of interrupted writes:
    // they need a repair but are not reported as real damage.
    bool explained = context->header->uncleanShutdown != 0 &&
                     (cls == GZ || cls == ZG || cls == ZE || cls == EZ || cls == EE);
    if (!explained) {
      result->realDamage = 1;
    }
  }
  switch (cls) {
    // The table's own value is kept and will overwrite the redundant one. In GD this also ends the
    // pair's claim on the grain that is claimed twice.
    case GZ:
    case GE:
    case GD:
    case GX:
    case ZE:
    case ZX:
      AddFix(context, table, entry, g);
      break;
    // The mirror case: the redundant value is kept.
    case ZG:
    case EG:
    case EZ:
    case DG:
    case XG:
    case XZ:
      AddFix(context, table, entry, r);
      break;
    // Both copies name the same place past the end of the file, where there is no data, so the
    // entry becomes unallocated.
    case EE:
      AddFix(context, table, entry, 0);
      break;
    // Two sound but different grains leave nothing to choose by. The mark makes the repair refuse
    // the file before it touches any table.
    case GG2:
      state->unrepairableMark = true;
      result->needsRepair = 1;
      result->unrepairable = 1;
      result->realDamage = 1;
      break;
    // The redundant value names the contested grain. The fix has to wait for ResolveDuplicates,
    // which sees all claims on it.
    case ZD:
    case ED:
    case XD:
      AddClaim(context, {table, entry, g, r, false, cls, ClaimPriority(cls)});
      break;
    case DZ:
    case DE:
    case DD:
    case DX:
      AddClaim(context, {table, entry, g, r, true, cls, ClaimPriority(cls)});
      break;
    // The two values name two contested grains, so the pair joins both groups.
    case DD2:
      AddClaim(context, {table, entry, g, r, true, cls, ClaimPriority(cls)});
      AddClaim(context, {table, entry, g, r, false, cls, ClaimPriority(cls)});
      break;
    // No fix is recorded for these. A nonempty list makes the check report the file as
    // unrepairable and keeps RegularCheck from planning an orphan truncation.
    case EX:
    case EE2:
    case XE:
      state->unrepairableEntries.push_back({table, entry, context->header->uncleanShutdown == 0});
      break;
    case XX:
    case XX2:
      state->unrepairableEntries.push_back({table, entry, false});
      break;
    default: /* GG, ZZ */
      break;
  }
}

// Needs the complete record of pass 1, as only then is it known which grains are claimed twice.
void Pass2(CheckContext *context, uint32_t table, uint32_t entry, uint32_t g, uint32_t r) {
  uint32_t catG = CategoryOf(context, g);
  uint32_t catR = CategoryOf(context, r);
  uint32_t cls = PairClass(catG, catR, g, r);
  if (!context->redundant) {
    // A file without a redundant directory should have empty redundant tables. One stray value is
    // enough for the repair to zero them all.
    if (catR != CAT_Z) {
      LogInfo("KESTOR-SPARSECHK: [%s] Non-zero RGTE[%d][%d] = %u\n", NameOf(context),
              static_cast<int32_t>(table), static_cast<int32_t>(entry), r);
      context->state->zeroRGT = true;
      context->state->result->needsRepair = 1;
      context->state->result->realDamage = 1;
    }
    // Judges the entry by its own value alone, as if the copy agreed: E becomes EE and is cleared,
    // X becomes XX.
    cls = ClassOf(catG, catG);
  }
  if (cls != GG && cls != ZZ) {
    ApplyRule(context, table, entry, g, r, cls);
  }
}

/* The claim's class with its duplicate side turned into `category`. */
uint32_t ResolvedClass(const SparseCheckClaim &claim, uint32_t category) {
  // Both sides of these claims are duplicates, so both take the new category.
  if (claim.cls == DD || claim.cls == DD2) {
    return ClassOf(category, category);
  }
  // ED is 15, which splits into 2 (E) and 3 (D). As a winner its D turns into G, giving EG, and
  // the redundant value is kept; as a loser it becomes EX, which has no fix.
  uint32_t catG = claim.cls / 6;
  uint32_t catR = claim.cls % 6;
  return claim.usesGTE ? ClassOf(category, catR) : ClassOf(catG, category);
}

/* Each grain claimed by more than one entry goes to the claim of lowest priority, when one
 * claim alone has it. */
void ResolveDuplicates(CheckContext *context) {
  SparseCheckResult *result = context->state->result;
  /* The rules add no claims for the classes they are given here, so the groups stay put. */
  std::map<uint32_t, std::vector<SparseCheckClaim>> groups;
  groups.swap(context->state->groups);
  for (auto &[slot, claims] : groups) {
    // Counts the claims that share the lowest priority; only a count of 1 gives a winner.
    size_t leading = 1;
    while (leading < claims.size() && claims[leading].priority == claims[0].priority) {
      leading++;
    }
    // Losers are treated as if their contested value were invalid. A DZ that loses becomes XZ and
    // takes its Z value. They are settled even when the leaders are tied.
    for (size_t i = leading; i < claims.size(); i++) {
      const SparseCheckClaim &loser = claims[i];
      if (loser.cls == DD2) {
        result->unrepairable = 1;
        continue;
      }
      ApplyRule(context, loser.table, loser.entry, loser.gte, loser.rgte,
                ResolvedClass(loser, CAT_X));
    }
    // Tied leaders, or a leader whose two values disagree, cannot be decided, and the grain stays
    // claimed by several entries.
    if (leading > 1 || claims[0].cls == DD2) {
      result->unrepairable = 1;
      continue;
    }
    // The winner keeps the grain as a normal one. DD becomes GG, for which ApplyRule does nothing;
    // ZD becomes ZG and takes the redundant value.
    const SparseCheckClaim &winner = claims[0];
    ApplyRule(context, winner.table, winner.entry, winner.gte, winner.rgte,
              ResolvedClass(winner, CAT_G));
  }
  context->state->groups.swap(groups);
}

void FindOrphans(CheckContext *context) {
  SparseCheckState *state = context->state;
  uint64_t overhead = context->header->overhead;
  // Searches only slots inside the file; claims past its end were recorded too, but lie beyond
  // this range.
  uint64_t slots = InFileSlots(context);
  for (uint64_t slot = Slots_NextClear(&state->seen, 0, slots); slot < slots;
       slot = Slots_NextClear(&state->seen, slot + 1, slots)) {
    uint32_t at = static_cast<uint32_t>(slot);
    LogInfo("KESTOR-SPARSECHK: [%s] Grain #%u @%I64u is orphaned.\n", NameOf(context), at,
            overhead + static_cast<uint64_t>(at) * context->unit);
    state->orphans.push_back(at);
    state->result->needsRepair = 1;
    // After an unclean shutdown, a grain without an entry is expected and is not reported as real
    // damage.
    if (context->header->uncleanShutdown == 0) {
      state->result->realDamage = 1;
    }
  }
}

KestorError RegularCheck(CheckContext *context) {
  SparseCheckState *state = context->state;
  Slots_Init(&state->seen, InFileSlots(context));
  Slots_Init(&state->duplicates, 0); /* few: all in the sparse part */
  std::vector<PendingPair> pending;
  bool overflow = false;
  KestorError error = WalkGTs(context, Pass1(context, &pending, &overflow));
  // Without duplicates no G can turn into D, so the kept pairs are all that pass 2 could act on
  // and the tables need no second read.
  if (error == KESTOR_SUCCESS && state->numDuplicates == 0 && !overflow) {
    for (const PendingPair &pair : pending) {
      Pass2(context, pair.table, pair.entry, pair.g, pair.r);
    }
  } else if (error == KESTOR_SUCCESS) {
    error = WalkGTs(context, Pass2);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSECHK: [%s] Unable to generate bitmaps and classify\n", NameOf(context));
    return error;
  }
  // In a compressed file a slot is one sector and an entry marks only the first sector of its
  // grain, so the remaining sectors would all look orphaned.
  if ((context->header->flags & SPARSE_FLAG_COMPRESSED) == 0) {
    FindOrphans(context);
  }
  ResolveDuplicates(context);
  // Orphans are removed only if no pair was listed as unrepairable. This has to follow
  // ResolveDuplicates, which can still add to that list.
  if (!state->orphans.empty()) {
    if (!state->unrepairableEntries.empty()) {
      LogInfo("KESTOR-SPARSECHK:  uncleanShutdown: %d\n",
              static_cast<int32_t>(context->header->uncleanShutdown));
      state->result->unrepairable = 1;
    } else {
      LogInfo("KESTOR-SPARSECHK: [%s] %u orphan(s) detected\n", NameOf(context),
              static_cast<uint32_t>(state->orphans.size()));
      state->orphansToTruncate = static_cast<uint32_t>(state->orphans.size());
    }
  }
  return KESTOR_SUCCESS;
}

}  // namespace

void SparseChecker_FreeState(SparseCheckState *state) {
  if (state == nullptr) {
    return;
  }
  Slots_Free(&state->seen);
  Slots_Free(&state->duplicates);
  delete state;
}

// The flags in *result are only ever set here, never cleared, so the caller passes it zeroed. *out
// stays null unless a repair is needed; then the caller owns the state. Success means that the
// check ran, not that the file is sound.
KestorError SparseChecker_Check(SparseExtent *sparse, bool quick, SparseCheckResult *result,
                                SparseCheckState **out) {
  *out = nullptr;
  if (sparse->handle == 0) {
    return KESTOR_INVAL;
  }
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    return ReadFailure(sizeError);
  }
  SparseCheckState *state = new SparseCheckState{};
  state->result = result;
  uint64_t unit = UnitOf(sparse->sparseHeader);
  // With 128-sector grains a slot is 65536 bytes, so a file of 200000 bytes has 3392 in excess and
  // is checked as 384 sectors.
  state->excessBytes = static_cast<uint32_t>(size % (unit * 512));
  CheckContext context;
  InitContext(sparse, state, (size - state->excessBytes) / 512, &context);
  if (state->excessBytes != 0) {
    LogInfo("KESTOR-SPARSECHK: [%s] %I64u excess bytes at end of file\n", sparse->fileName,
            static_cast<uint64_t>(state->excessBytes));
    result->needsRepair = 1;
  }
  const SparseExtentHeader *header = sparse->sparseHeader;
  KestorError error = KESTOR_SUCCESS;
  // An unusable header is no error: the findings are in *result and the later stages are skipped.
  // A quick check ends after the directories.
  if (CheckHeader(&context) && (header->flags & SPARSE_FLAG_MARKERS) == 0) {
    error = CheckDirectories(&context);
    if (error == KESTOR_SUCCESS && !quick) {
      error = RegularCheck(&context);
    }
  }
  if (error == KESTOR_SUCCESS && !state->unrepairableEntries.empty()) {
    LogInfo("KESTOR-SPARSECHK:  This is bug 34624.\n");
    result->unrepairable = 1;
  }
  // After a failed read the findings are incomplete, so the state is dropped even if some were
  // made.
  if (error != KESTOR_SUCCESS || result->needsRepair == 0) {
    SparseChecker_FreeState(state);
  } else {
    *out = state;
  }
  return error;
}

/* ---- Repair ------------------------------------------------------------------------------- */

namespace {

KestorError TruncateTo(SparseExtent *sparse, uint64_t sectors) {
  ObjLibError error = ObjLib_Truncate(sparse->handle, sectors * 512, nullptr);
  if (!ObjLib_IsSuccess(error)) {
    return ReadFailure(error);
  }
  // The extent's own idea of its end follows only a successful truncation; new grains would
  // otherwise be placed by the old size.
  sparse->allocSector = sectors;
  sparse->fileSize = sectors * 512;
  return KESTOR_SUCCESS;
}

/* Writes `value` into entry `entry` of table `table` at its created position, and into the
 * redundant copy when the file keeps one. */
KestorError SparseUtil_SetGTE(CheckContext *context, uint32_t table, uint32_t entry,
                              uint32_t value) {
  const SparseExtentHeader *header = context->header;
  const char *name = NameOf(context);
  // The whole table is read, changed and written back. Each copy is read for itself, so the fix of
  // one entry does not carry other differences between the copies along.
  uint64_t bytes = context->gtSectors * 512;
  uint32_t *gt = static_cast<uint32_t *>(Aligned_Malloc(bytes, SPARSE_ALIGNMENT));
  VERIFY(gt != nullptr);
  KestorError result = KESTOR_SUCCESS;
  struct Copy {
    uint64_t directory;
    const char *readText;
    const char *writeText;
  };
  const Copy copies[] = {
      {header->gdOffset, "KESTOR-SPUTIL: [%s] Unable to read in GT.\n",
       "KESTOR-SPUTIL: [%s] Unable to write out GT.\n"},
      {header->rgdOffset, "KESTOR-SPUTIL: [%s] Unable to read in RGT.\n",
       "KESTOR-SPUTIL: [%s] Unable to write out RGT.\n"},
  };
  for (const Copy &copy : copies) {
    // A file without a redundant directory has only the first copy updated.
    if (&copy == &copies[1] && !context->redundant) {
      break;
    }
    uint64_t offset = TablePosition(context, copy.directory, table) * 512;
    ObjLibError error = SparseUtil_ReadWrite(context->sparse->handle, bytes, false, gt, offset);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo(copy.readText, name);
      result = ReadFailure(error);
      break;
    }
    gt[entry] = value;
    error = SparseUtil_ReadWrite(context->sparse->handle, bytes, true, gt, offset);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo(copy.writeText, name);
      result = ReadFailure(error);
      break;
    }
  }
  Aligned_Free(gt);
  return result;
}

KestorError RewriteDirectories(CheckContext *context) {
  const SparseExtentHeader *header = context->header;
  LogInfo("KESTOR-SPARSECHK: [%s] Rewriting GD/RGD to pregenerated values\n", NameOf(context));
  uint64_t bytes = context->gdSectors * 512;
  uint32_t *gd = static_cast<uint32_t *>(Aligned_Malloc(bytes, SPARSE_ALIGNMENT));
  VERIFY(gd != nullptr);
  KestorError result = KESTOR_SUCCESS;
  // Writes both directories, matching CheckDirectories, which compares both whatever the flags
  // say. The tables themselves are not touched.
  for (bool redundant : {false, true}) {
    uint64_t directory = redundant ? header->rgdOffset : header->gdOffset;
    // Clears the rest of the last sector behind the final entry as well.
    memset(gd, 0, bytes);
    for (uint32_t i = 0; i < context->numTables; i++) {
      gd[i] = static_cast<uint32_t>(TablePosition(context, directory, i));
    }
    ObjLibError error =
        SparseUtil_ReadWrite(context->sparse->handle, bytes, true, gd, directory * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo(redundant ? "KESTOR-SPARSECHK: [%s] Unable to write out corrected RGD\n"
                        : "KESTOR-SPARSECHK: [%s] Unable to write out corrected GD\n",
              NameOf(context));
      result = ReadFailure(error);
      break;
    }
  }
  Aligned_Free(gd);
  return result;
}

// Reached only for files without the redundant flag, since Pass2 sets zeroRGT for no others.
KestorError ZeroRedundantTables(CheckContext *context) {
  uint64_t bytes = context->gtSectors * 512;
  void *zeros = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
  VERIFY(zeros != nullptr);
  memset(zeros, 0, bytes);
  KestorError result = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < context->numTables; i++) {
    uint64_t sector = TablePosition(context, context->header->rgdOffset, i);
    ObjLibError error =
        SparseUtil_ReadWrite(context->sparse->handle, bytes, true, zeros, sector * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSECHK: [%s] Unable to write out corrected RGT\n", NameOf(context));
      result = ReadFailure(error);
      break;
    }
  }
  Aligned_Free(zeros);
  return result;
}

/* Where an orphan move goes: the repair's context and the first slot beyond the kept file. */
struct OrphanMove {
  // Has to stay the first member: MoveGrain gets a pointer to it from WalkGTs and casts that back
  // to the OrphanMove.
  CheckContext context;
  uint64_t newEnd;
  size_t nextOrphan;
  uint8_t *grain;
};

/* A grain beyond the new end moves into the lowest hole; its entry follows it. */
void MoveGrain(CheckContext *context, uint32_t table, uint32_t entry, uint32_t g, uint32_t) {
  OrphanMove *move = reinterpret_cast<OrphanMove *>(context);
  SparseCheckState *state = context->state;
  // The walk cannot be stopped, so after a failure the remaining pairs are skipped here. Grains
  // below the new end stay where they are. Holes are used in ascending order, and those below the
  // new end are as many as the grains beyond it: if one of the last three slots is an orphan, two
  // grains must move and two of three orphans lie below.
  if (context->error != KESTOR_SUCCESS || g <= SPARSE_GTE_ZERO_GRAIN || g < move->newEnd ||
      move->nextOrphan == state->orphans.size()) {
    return;
  }
  // With overhead 1280 and unit 128, orphan slot 5 is the hole at sector 1920.
  uint64_t hole = context->header->overhead + state->orphans[move->nextOrphan] * context->unit;
  LogInfo("KESTOR-SPARSECHK: [%s] Moving grain GT[%d][%d] = %u to @%I64u to fill hole\n",
          NameOf(context), static_cast<int32_t>(table), static_cast<int32_t>(entry), g, hole);
  uint64_t bytes = context->header->grainSize * 512;
  ObjLibHandle handle = context->sparse->handle;
  ObjLibError error =
      SparseUtil_ReadWrite(handle, bytes, false, move->grain, static_cast<uint64_t>(g) * 512);
  if (ObjLib_IsSuccess(error)) {
    error = SparseUtil_ReadWrite(handle, bytes, true, move->grain, hole * 512);
  }
  if (!ObjLib_IsSuccess(error)) {
    context->error = ReadFailure(error);
    return;
  }
  /* The data is in place before the entry names it. */
  context->error = SparseUtil_SetGTE(context, table, entry, static_cast<uint32_t>(hole));
  move->nextOrphan++;
}

KestorError RemoveOrphans(CheckContext *context) {
  SparseCheckState *state = context->state;
  // With eof 12800, unit 128 and 3 orphans the file will end at sector 12416. The walk works on a
  // copy of the context, so a failed move shows up in move.context.error and not in the caller's
  // context.
  OrphanMove move = {*context, context->eof - state->orphansToTruncate * context->unit, 0, nullptr};
  move.grain =
      static_cast<uint8_t *>(Aligned_Malloc(context->header->grainSize * 512, SPARSE_ALIGNMENT));
  VERIFY(move.grain != nullptr);
  // Reads the entries from the file, so the fixes must have been written before; otherwise grains
  // would be moved by outdated values.
  KestorError error = WalkGTs(&move.context, MoveGrain);
  Aligned_Free(move.grain);
  if (error == KESTOR_SUCCESS) {
    error = move.context.error;
  }
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  LogInfo("KESTOR-SPARSECHK: [%s] Truncating %d grain(s) for orphan removal\n", NameOf(context),
          static_cast<int32_t>(state->orphansToTruncate));
  // Cuts the file only after every move has succeeded, since the part cut off held the moved
  // grains until then.
  return TruncateTo(context->sparse, move.newEnd);
}

}  // namespace

// Works on the state of a preceding SparseChecker_Check of the same extent and does not free it.
KestorError SparseChecker_Repair(SparseExtent *sparse, SparseCheckState *state) {
  SparseExtentHeader *header = sparse->sparseHeader;
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    return ReadFailure(sizeError);
  }
  // Done first and even for files refused just below, so that the rest works on whole slots, as
  // the check did.
  if (state->excessBytes != 0) {
    uint64_t newSize = size - state->excessBytes;
    LogInfo("KESTOR-SPARSECHK: [%s] Truncating %I64u bytes from EOF (newsize: %I64u)\n",
            sparse->fileName, static_cast<uint64_t>(state->excessBytes), newSize);
    KestorError error = TruncateTo(sparse, newSize / 512);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    size = newSize;
  }
  if (state->badGrainSize || state->badDescriptor || state->badNumGTEs || state->badRgdOffset ||
      state->badGdOffset || state->textMode || state->unrepairableMark) {
    return KESTOR_NEEDSREPAIR;
  }
  // Must precede InitContext, which takes the unit from this flag. The header changes only in
  // memory here and is written at the end.
  if (state->compressedFlag) {
    header->flags &= ~SPARSE_FLAG_COMPRESSED;
    header->version = SparseUtil_VersionForFlags(header->flags);
    sparse->headerDirty = true;
  }
  CheckContext context;
  InitContext(sparse, state, size / 512, &context);
  KestorError error = KESTOR_SUCCESS;
  // The order matters: directories and redundant tables first, then the single entries, and the
  // orphans last, because moving grains relies on corrected tables.
  if (state->gdMismatch) {
    error = RewriteDirectories(&context);
  }
  if (error == KESTOR_SUCCESS && state->zeroRGT) {
    error = ZeroRedundantTables(&context);
  }
  for (auto fix = state->fixes.rbegin(); error == KESTOR_SUCCESS && fix != state->fixes.rend();
       ++fix) {
    error = SparseUtil_SetGTE(&context, fix->table, fix->entry, fix->value);
  }
  if (error == KESTOR_SUCCESS && state->orphansToTruncate != 0) {
    error = RemoveOrphans(&context);
  }
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  /* The clean mark goes last: a repair cut short leaves the file marked for the regular check
   * at its next open, which finds what is still damaged. */
  if (state->unclean) {
    header->uncleanShutdown = 0;
    sparse->headerDirty = true;
  }
  if (sparse->headerDirty) {
    error = SparseUtil_WriteHeader(sparse);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-SPARSECHK: %s: failed to write out header: %s (%d).\n",
              "SparseCheckerRepairHeader", Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  return error;
}
