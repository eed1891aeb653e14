/*
 * The checker of hosted sparse extents with the legacy header: the header's fields, then every
 * directory and table entry as a record sorted by sector, which shows entries outside the file
 * or inside the maps, holes between the pieces and pieces that overlap.
 *
 * The map checked is the extent's: the legacy directory of a file with only the legacy header,
 * the sparse header's primary map of a file with both. Record indices are 32 bits wide, so every
 * directory entry of any header has its own number.
 * The checker reads through the extent's handle and changes only its own copy of the directory.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/kestorSettings.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Validates a legacy sparse extent and, in a separate step, repairs the damage that can be undone
// by clearing entries and cutting the file's end. LegacyChecker_Check judges the header, then
// splits the map entries into two lists in a LegacyCheckState: plausible ones, whose sorted
// neighbours are compared for gaps and overlaps, and impossible ones, kept as the work list for
// repair. LegacyChecker_Repair takes that same state, so it must follow a check of the same extent
// with the file unchanged in between. The state belongs to the caller once it is handed out, and
// LegacyChecker_FreeState releases it.
constexpr uint32_t kRecordGrowth = 32768;

// Compares instead of subtracting, because the difference of two unsigned 32-bit sectors need not
// fit an int: 3000000000 minus 1 would turn negative and sort the higher sector first. Records
// with equal sectors compare as 0, and qsort leaves their relative order unspecified.
int CompareRecords(const void *a, const void *b) {
  uint32_t left = static_cast<const LegacyRecord *>(a)->sector;
  uint32_t right = static_cast<const LegacyRecord *>(b)->sector;
  return left < right ? -1 : left > right ? 1 : 0;
}

// A directory entry has no entry index of its own, so its record carries a marker in that field;
// the other records describe grains.
bool IsTable(const LegacyRecord *record) {
  return record->entryIndex == LEGACY_RECORD_TABLE;
}

}  // namespace

// Overwrites the fields without freeing, so an array that already holds a buffer must go through
// RecordArray_Free instead.
void RecordArray_Init(RecordArray *array) {
  *array = {};
}

// Needs an initialised array, since the first append reallocates from a null pointer. Growing may
// move the buffer: pointers obtained from RecordArray_Get do not survive an append, and the record
// passed in must not lie inside the same array.
void RecordArray_Append(RecordArray *array, const LegacyRecord &record) {
  if (array->count == array->capacity) {
    // Capacity grows by a fixed step, so the 32769th record raises it from 32768 to 65536.
    array->capacity += kRecordGrowth;
    array->records = static_cast<LegacyRecord *>(
        Util_MustRealloc(array->records, static_cast<size_t>(array->capacity) * sizeof record));
  }
  array->records[array->count++] = record;
}

void RecordArray_Sort(RecordArray *array) {
  // An array without records may still have a null buffer, which must not be passed to qsort.
  if (array->count > 0) {
    qsort(array->records, array->count, sizeof(LegacyRecord), CompareRecords);
  }
}

uint32_t RecordArray_Count(const RecordArray *array) {
  return array->count;
}

// An index past the end yields null, and FindHoles relies on this when it asks for the last record
// of an empty array. The pointer refers to the array's own storage, so changes made through it are
// kept.
LegacyRecord *RecordArray_Get(RecordArray *array, uint32_t index) {
  return index < array->count ? &array->records[index] : nullptr;
}

// Resets the fields after freeing, so the array can be filled again or freed a second time without
// harm.
void RecordArray_Free(RecordArray *array) {
  free(array->records);
  *array = {};
}

// Accepts null and partly filled states: the state starts zeroed, so a directory that was never
// read is a null pointer, which free ignores.
void LegacyChecker_FreeState(LegacyCheckState *state) {
  if (state == nullptr) {
    return;
  }
  free(state->directory);
  RecordArray_Free(&state->all);
  RecordArray_Free(&state->invalid);
  free(state);
}

namespace {

/* The header's fields; the number of errors found. */
uint32_t CheckLegacyHeader(const SparseExtent *sparse, uint64_t fileSectors) {
  const COWDHeader *h = sparse->legacyHeader;
  uint32_t errors = 0;
  // Only some findings add to the error count, and a single counted one makes LegacyChecker_Check
  // give up before it reads the directory. The others, such as unusual flags or too many heads,
  // are merely logged.
  if (h->version == 0 || h->version > 3) {
    LogInfo("KESTOR-LEGCHK: Invalid header version %d\n", static_cast<int32_t>(h->version));
    errors++;
  }
  if (h->flags > 31) {
    LogInfo("KESTOR-LEGCHK: Invalid flags %d found during virtual disk header analysis.\n",
            static_cast<int32_t>(h->flags));
  }
  bool root = (h->flags & COWD_FLAG_ROOT) != 0;
  if (root) {
    if (h->u.root.heads >= 256) {
      LogInfo("KESTOR-LEGCHK: Number of heads too large: %d\n",
              static_cast<int32_t>(h->u.root.heads));
    }
    if (h->u.root.sectors >= 64) {
      LogInfo("KESTOR-LEGCHK: Number of sectors too large: %d\n",
              static_cast<int32_t>(h->u.root.sectors));
    }
  }
  if (!sparse->zrfsSparse) {
    // The product is formed in 64 bits, for example 1024 cylinders * 16 heads * 63 sectors =
    // 1032192. It is compared only when the root flag is set.
    uint64_t geometry =
        static_cast<uint64_t>(h->u.root.cylinders) * h->u.root.heads * h->u.root.sectors;
    if (root && h->numSectors != geometry) {
      LogInfo("KESTOR-LEGCHK: Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
              static_cast<int32_t>(h->numSectors), static_cast<int32_t>(geometry),
              static_cast<int32_t>(h->u.root.cylinders), static_cast<int32_t>(h->u.root.heads),
              static_cast<int32_t>(h->u.root.sectors));
      errors++;
    }
    uint64_t perTable = static_cast<uint64_t>(h->grainSize) * COWD_GTES_PER_GT;
    // Rounds up, because a last, partly used table still needs a directory entry: with 4096
    // sectors per table, 10000 sectors give (10000 + 4095) / 4096 = 3. A grain size of zero would
    // divide by zero, so it yields 0 entries instead.
    uint64_t entries = perTable == 0 ? 0 : (h->numSectors + perTable - 1) / perTable;
    if (h->numRootEntries != entries) {
      LogInfo("KESTOR-LEGCHK: Invalid number of root entries: %d\n",
              static_cast<int32_t>(h->numRootEntries));
      errors++;
    }
  }
  if (h->grainSize > 128) {
    LogInfo("KESTOR-LEGCHK: Cannot handle grainSize: %d\n", static_cast<int32_t>(h->grainSize));
    errors++;
  }
  if (h->rootOffset != COWD_HEADER_SECTORS) {
    LogInfo("KESTOR-LEGCHK: Non-default offset to the grain directory: %d -ok\n",
            static_cast<int32_t>(h->rootOffset));
  }
  if (!sparse->zrfsSparse && h->freeSector != fileSectors) {
    LogInfo("KESTOR-LEGCHK: Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
            static_cast<int32_t>(h->freeSector), static_cast<int32_t>(fileSectors));
  }
  if (h->freeSector == 0 && (!SparseLegacyNameIsDefault(h->name, sizeof h->name) ||
                             !SparseLegacyNameIsDefault(h->description, sizeof h->description))) {
    LogInfo(
        "KESTOR-LEGCHK: Invalid freeSector, non-default node file name and\nnode description "
        "in header -ok\n");
  }
  return errors;
}

/* Reads the directory and every table it points at into records; an error ends the check. */
KestorError CollectRecords(SparseExtent *sparse, LegacyCheckState *state) {
  const SparseExtentHeader *header = sparse->sparseHeader;
  uint64_t dirOffset = header->gdOffset;
  uint32_t entries = static_cast<uint32_t>(SparseExtentNumGDEntries(sparse));
  uint64_t dirBytes = state->dirSectors * 512;
  // The state owns this buffer, also when the read below fails, so the caller's
  // LegacyChecker_FreeState releases it. Later steps edit this copy, and it reaches the file only
  // through LegacyChecker_Repair.
  state->directory = static_cast<uint32_t *>(Util_MustCalloc(1, dirBytes + 512));
  ObjLibError error =
      SparseUtil_ReadWrite(sparse->handle, dirBytes, false, state->directory, dirOffset * 512);
  if (!ObjLib_IsSuccess(error)) {
    LogWarning("Unable to read the grain directory.\n");
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  uint32_t gtes = header->numGTEsPerGT;
  // One buffer serves every table in turn, so a leaf's values must be copied into its record
  // before the next table is read.
  uint32_t *table = static_cast<uint32_t *>(Aligned_Malloc(gtes * 4, SPARSE_ALIGNMENT));
  VERIFY(table != nullptr);
  uint64_t files = state->fileSectors;
  uint64_t grain = header->grainSize;
  uint32_t badDirectory = 0;
  uint32_t badTables = 0;
  KestorError result = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < entries && result == KESTOR_SUCCESS; i++) {
    uint32_t d = state->directory[i];
    if (d == 0) {
      continue;
    }
    LegacyRecord record = {d, i, LEGACY_RECORD_TABLE, 0, 0, 0, 0};
    // A table may not start before the end of the directory, nor run past the last whole sector of
    // the file. With a directory at sector 21 that takes 4 sectors, entry 24 is refused and 25 is
    // the lowest accepted.
    bool inMaps = d < dirOffset + state->dirSectors;
    if (inMaps || d + state->tableSectors > files) {
      LogInfo(inMaps ? "KESTOR-LEGCHK:  The root offset [%u] points to an invalid block of "
                       "sectors\n"
                     : "KESTOR-LEGCHK:  The root offset [%u] points to a block of sectors "
                       "beyond EOF\n",
              i);
      LogInfo("KESTOR-LEGCHK: The GDE [%u] is invalid (%u)\n", i, d);
      record.invalid = 1;
      RecordArray_Append(&state->invalid, record);
      state->unambiguousErrors++;
      badDirectory++;
      // The table behind a bad entry is not read, so its leaves appear in neither list and the
      // whole table counts as one error.
      continue;
    }
    RecordArray_Append(&state->all, record);
    // The sector is widened before it is multiplied, as 8388608 * 512 is already 2^32 and would
    // wrap to offset 0 in 32 bits.
    error = SparseUtil_ReadWrite(sparse->handle, gtes * 4, false, table,
                                 static_cast<uint64_t>(d) * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("Unable to read a GT.\n");
      result = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
      break;
    }
    uint32_t errors = 0;
    for (uint32_t j = 0; j < gtes; j++) {
      uint32_t g = table[j];
      if (g == 0) {
        continue;
      }
      LegacyRecord leaf = {g, i, j, 0, 0, 0, 0};
      // A grain has to lie behind the table that names it, so a leaf below its own table is
      // refused along with one inside it. At the other end the whole grain must fit: in a file of
      // 1000 sectors with grains of 128, leaf 872 is accepted and 873 is not.
      bool inTable = g < d + state->tableSectors;
      if (inTable || g + grain > files) {
        LogInfo(inTable ? "KESTOR-LEGCHK:  The leaf offset [%u] points to an invalid block of "
                          "sectors\n"
                        : "KESTOR-LEGCHK:  The leaf offset [%u] points to a block of sectors "
                          "beyond EOF\n",
                j);
        LogInfo("KESTOR-LEGCHK: The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, g);
        leaf.invalid = 1;
        RecordArray_Append(&state->invalid, leaf);
        // This total covers the whole extent and drives the verdict, while the local count serves
        // only the log lines for this table.
        state->unambiguousErrors++;
        errors++;
      } else {
        RecordArray_Append(&state->all, leaf);
      }
    }
    if (errors > 0) {
      LogInfo("KESTOR-LEGCHK: Found %d unambiguous errors in GT [%u]\n",
              static_cast<int32_t>(errors), i);
      badTables++;
    }
  }
  Aligned_Free(table);
  if (badTables > 0) {
    LogInfo("KESTOR-LEGCHK: Found unambiguous errors in %d leafBlocks\n",
            static_cast<int32_t>(badTables));
  }
  if (badDirectory > 0) {
    LogInfo("KESTOR-LEGCHK: Found %d unambiguous errors in grain directory\n",
            static_cast<int32_t>(badDirectory));
  }
  return result;
}

// Tables and grains share one sorted list but differ in length, so each distance between
// neighbours has to start from the length of the right kind.
uint64_t SpanOf(const LegacyCheckState *state, const LegacyRecord *record, uint64_t grain) {
  return IsTable(record) ? state->tableSectors : grain;
}

// Needs the list sorted by sector, since each record is compared only with its successor. A grain
// at sector 128 with a length of 128 ends at 256; if the next record starts at 384, that is one
// hole of 128 sectors. Holes are counted by number, not by size.
void FindHoles(const SparseExtent *sparse, LegacyCheckState *state) {
  uint64_t grain = sparse->sparseHeader->grainSize;
  RecordArray *all = &state->all;
  for (uint32_t k = 0; k + 1 < RecordArray_Count(all); k++) {
    const LegacyRecord *a = RecordArray_Get(all, k);
    const LegacyRecord *b = RecordArray_Get(all, k + 1);
    uint64_t end = a->sector + SpanOf(state, a, grain);
    if (!IsTable(a) && b->sector == a->sector) {
      LogInfo("KESTOR-LEGCHK: Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a->dirIndex,
              a->entryIndex, b->dirIndex, b->entryIndex, a->sector);
    } else if (b->sector > end) {
      uint32_t gap = static_cast<uint32_t>(b->sector - end);
      if (IsTable(a)) {
        LogInfo("KESTOR-LEGCHK: There is a hole of %d sectors after GT [%u]\n",
                static_cast<int32_t>(gap), a->dirIndex);
      } else {
        LogInfo("KESTOR-LEGCHK: There is a hole of %d sectors after grain [%u][%u]\n",
                static_cast<int32_t>(gap), a->dirIndex, a->entryIndex);
      }
      state->holes++;
    }
  }
  // With an empty list the index wraps to the largest 32-bit value, for which RecordArray_Get
  // returns null. When the last piece is a table, no trailing hole is computed.
  const LegacyRecord *last = RecordArray_Get(all, RecordArray_Count(all) - 1);
  if (last != nullptr && !IsTable(last)) {
    // The end of the data is the header's free sector for a zrfsSparse extent and the file size
    // otherwise. LegacyChecker_Repair must choose the same way, because it subtracts the hole from
    // this end.
    uint64_t end = sparse->zrfsSparse ? sparse->legacyHeader->freeSector : state->fileSectors;
    uint64_t used = last->sector + grain;
    // An end below the last grain's end gives 0 instead of a wrapped, huge hole.
    state->trailingHole = end > used ? end - used : 0;
    if (state->trailingHole != 0) {
      LogInfo("KESTOR-LEGCHK: Repairable hole of %d sectors after the last block.\n",
              static_cast<int32_t>(state->trailingHole));
      // The trailing hole joins the same counter as the invalid entries, and LegacyChecker_Check
      // takes it out again when it adds up the lost sectors.
      state->unambiguousErrors++;
    }
  }
  if (state->holes > 0) {
    LogInfo("KESTOR-LEGCHK: Found %d hole%s\n", static_cast<int32_t>(state->holes),
            state->holes > 1 ? "s" : "");
  }
}

// Works on sorted neighbours like FindHoles. Where a table is involved, its directory entry is
// zeroed in memory, which also keeps LegacyChecker_Repair from touching that table. Between two
// grains nothing is cleared, because neither can be told to be the rightful owner.
void FindOverlaps(const SparseExtent *sparse, LegacyCheckState *state) {
  uint64_t grain = sparse->sparseHeader->grainSize;
  RecordArray *all = &state->all;
  for (uint32_t k = 0; k + 1 < RecordArray_Count(all); k++) {
    LegacyRecord *a = RecordArray_Get(all, k);
    LegacyRecord *b = RecordArray_Get(all, k + 1);
    if (b->overlap != 0 || b->sector >= a->sector + SpanOf(state, a, grain)) {
      continue;
    }
    if (IsTable(a) && IsTable(b)) {
      LogInfo("KESTOR-LEGCHK: The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n",
              a->dirIndex, b->dirIndex, a->sector, b->sector);
      state->directory[a->dirIndex] = 0;
      state->directory[b->dirIndex] = 0;
    } else if (IsTable(a)) {
      LogInfo("KESTOR-LEGCHK: The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
              a->dirIndex, b->entryIndex, b->dirIndex, a->sector, b->sector);
      state->directory[a->dirIndex] = 0;
    } else if (!IsTable(b)) {
      LogInfo(
          "KESTOR-LEGCHK: The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap "
          "(%u and %u)\n",
          a->entryIndex, a->dirIndex, b->entryIndex, b->dirIndex, a->sector, b->sector);
    } else {
      LogInfo("KESTOR-LEGCHK: The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
              a->entryIndex, a->dirIndex, b->dirIndex, a->sector, b->sector);
      state->directory[b->dirIndex] = 0;
    }
    // Counts records, not pairs. Three grains of 128 sectors at 1000, 1010 and 1020 form two
    // overlapping pairs: the first adds 2, the second only 1 because its left record is already
    // marked, so the total is 3.
    state->overlapErrors += a->overlap == 0 ? 2 : 1;
    a->overlap = 1;
    b->overlap = 1;
  }
}

}  // namespace

// KESTOR_SUCCESS means that the check ran, not that the extent is sound. A null state with success
// says nothing needs repair; otherwise the caller gets the state and must free it. On an error no
// state is handed out.
KestorError LegacyChecker_Check(SparseExtent *sparse, SparseCheckResult *result,
                                LegacyCheckState **out) {
  *out = nullptr;
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(sizeError));
  }
  if (size / 512 > UINT32_MAX) {
    /* Every sector number of the format is 32 bits wide. */
    LogInfo("KESTOR-LEGCHK: File of %I64u sectors is too large for a legacy extent.\n", size / 512);
    return KESTOR_INVALIDDISK;
  }
  LegacyCheckState *state = static_cast<LegacyCheckState *>(Util_MustCalloc(1, sizeof *state));
  // The division drops an incomplete last sector, so a piece that reaches into it counts as beyond
  // the end of the file.
  state->fileSectors = size / 512;
  state->dirSectors = SparseSectorsOf(SparseExtentNumGDEntries(sparse) * 4);
  state->tableSectors =
      SparseSectorsOf(static_cast<uint64_t>(sparse->sparseHeader->numGTEsPerGT) * 4);
  RecordArray_Init(&state->all);
  RecordArray_Init(&state->invalid);
  if (CheckLegacyHeader(sparse, state->fileSectors) > 0) {
    LogInfo("KESTOR-LEGCHK: Corrupt legacy header\n");
    SparseUtil_DumpLegacyHeader(sparse->fileName, sparse->legacyHeader);
    result->needsRepair = 1;
    result->unrepairable = 1;
    result->realDamage = 1;
    // The directory has not been read at this point, so the flag tells LegacyChecker_Repair to
    // refuse before it uses the null pointer.
    state->corruptHeader = true;
    *out = state;
    return KESTOR_SUCCESS;
  }
  KestorError error = CollectRecords(sparse, state);
  if (error != KESTOR_SUCCESS) {
    LegacyChecker_FreeState(state);
    return error;
  }
  // Both passes below compare neighbours and depend on this order. The invalid list is ordered by
  // sector too, so the entries of one table may lie scattered in it.
  RecordArray_Sort(&state->all);
  RecordArray_Sort(&state->invalid);
  FindHoles(sparse, state);
  FindOverlaps(sparse, state);
  if (state->holes > 0 && kestorSettings.legacyIgnoreHoles != 0) {
    LogInfo("KESTOR-LEGCHK:  Ignoring holes in extent. --Ok\n");
    // Dropping the count here, ahead of the verdict, means that ignored holes neither demand a
    // repair nor make other errors unrepairable.
    state->holes = 0;
  }
  if (state->unambiguousErrors == 0 && state->overlapErrors == 0 && state->trailingHole == 0 &&
      state->holes == 0) {
    LegacyChecker_FreeState(state);
    return KESTOR_SUCCESS;
  }
  result->needsRepair = 1;
  // The trailing hole is among the unambiguous errors, so together with an inner hole it is enough
  // for this verdict.
  if (state->unambiguousErrors > 0 && state->holes > 0) {
    LogInfo("KESTOR-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n");
    result->unrepairable = 1;
  }
  if (state->overlapErrors > 0) {
    LogInfo("KESTOR-LEGCHK: Unrepairable disk due to ambiguous errors\n");
    result->unrepairable = 1;
  }
  /* The trailing hole counts as one error, but costs its own sectors, not a grain's. */
  uint64_t lostGrains = state->unambiguousErrors - (state->trailingHole != 0 ? 1 : 0);
  // With grains of 128 sectors and three errors, one of them a trailing hole of 104, this adds 128
  // * 2 + 104 = 360. The sum is added to what the caller's result already holds.
  result->discardedSectors += sparse->sparseHeader->grainSize * lostGrains + state->trailingHole;
  *out = state;
  return KESTOR_SUCCESS;
}

namespace {

/* Clears the invalid entries of the table of `first` and of every later invalid record of the
 * same table, with one read and one write. */
KestorError ClearTableEntries(SparseExtent *sparse, LegacyCheckState *state, uint32_t first,
                              uint32_t *table) {
  LegacyRecord *record = RecordArray_Get(&state->invalid, first);
  uint32_t dirIndex = record->dirIndex;
  // The read and the write below cover the same whole sectors, so whatever is not cleared goes
  // back as it was read.
  uint64_t bytes = state->tableSectors * 512;
  uint64_t offset = static_cast<uint64_t>(state->directory[dirIndex]) * 512;
  ObjLibError error = SparseUtil_ReadWrite(sparse->handle, bytes, false, table, offset);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LEGCHK: Unable to read a GT.\n");
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  // The scan starts at the given record, as the caller's loop has already dealt with the ones
  // before it.
  for (uint32_t k = first; k < RecordArray_Count(&state->invalid); k++) {
    LegacyRecord *other = RecordArray_Get(&state->invalid, k);
    if (IsTable(other) || other->dirIndex != dirIndex || other->repaired != 0) {
      continue;
    }
    LogInfo("KESTOR-LEGCHK: Clearing GTE [%u] in GT [%u]\n", other->entryIndex, dirIndex);
    table[other->entryIndex] = 0;
    // The mark makes the caller's loop skip this record later, so the table is not read and
    // written again for it.
    other->repaired = 1;
  }
  error = SparseUtil_ReadWrite(sparse->handle, bytes, true, table, offset);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LEGCHK: Unable to write GT after repairing it.\n");
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  return KESTOR_SUCCESS;
}

}  // namespace

// Works in a fixed order: leaf tables, directory, file length, legacy header. The first failure
// ends it, and writes already made stay in the file.
KestorError LegacyChecker_Repair(SparseExtent *sparse, LegacyCheckState *state) {
  if (state->corruptHeader) {
    return KESTOR_NEEDSREPAIR;
  }
  if (state->holes > 0) {
    LogInfo("KESTOR-LEGCHK: Unable to fix internal holes.  Please run defragment.\n");
  }
  uint32_t *table =
      static_cast<uint32_t *>(Aligned_Malloc(state->tableSectors * 512, SPARSE_ALIGNMENT));
  VERIFY(table != nullptr);
  KestorError result = KESTOR_SUCCESS;
  uint32_t clearedDirectory = 0;
  for (uint32_t k = 0; k < RecordArray_Count(&state->invalid) && result == KESTOR_SUCCESS; k++) {
    LegacyRecord *record = RecordArray_Get(&state->invalid, k);
    if (record->repaired != 0) {
      continue;
    }
    if (IsTable(record)) {
      LogInfo("KESTOR-LEGCHK: Clearing GDE [%u]\n", record->dirIndex);
      // Changes only the copy in memory; the directory is written once after the loop, and only if
      // no table failed.
      state->directory[record->dirIndex] = 0;
      record->repaired = 1;
      clearedDirectory++;
    } else if (state->directory[record->dirIndex] != 0) {
      // Reached only while the directory copy still names the table. FindOverlaps may have zeroed
      // that entry, and the table's offset would then be 0, so the write would land on the start
      // of the file.
      result = ClearTableEntries(sparse, state, k, table);
    }
  }
  Aligned_Free(table);
  if (result == KESTOR_SUCCESS && clearedDirectory > 0) {
    LogInfo("KESTOR-LEGCHK: Repaired %d unambiguous errors in the grain directory.\n",
            static_cast<int32_t>(clearedDirectory));
    ObjLibError error =
        SparseUtil_ReadWrite(sparse->handle, state->dirSectors * 512, true, state->directory,
                             sparse->sparseHeader->gdOffset * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-LEGCHK: Unable to write grain directory after repairing it.\n");
      result = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
  }
  if (result != KESTOR_SUCCESS) {
    return result;
  }
  uint64_t end = sparse->zrfsSparse ? sparse->legacyHeader->freeSector : state->fileSectors;
  if (state->trailingHole != 0) {
    // Cuts right behind the last grain: with an end of 1000 and a hole of 104 the file keeps 896
    // sectors, or 458752 bytes.
    ObjLibError error = ObjLib_Truncate(sparse->handle, (end - state->trailingHole) * 512, nullptr);
    if (!ObjLib_IsSuccess(error)) {
      return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
  }
  if (sparse->zrfsSparse) {
    return KESTOR_SUCCESS;
  }
  uint64_t size = 0;
  // The size is asked for again because the truncation may have changed it; the extent's own
  // fields must match the file before the header is written.
  ObjLibError error = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  sparse->allocSector = size / 512;
  sparse->fileSize = size;
  return SparseUtil_WriteLegacyHeader(sparse);
}
