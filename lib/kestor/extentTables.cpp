/*
 * Turns an extent type number into the constant table of operations for that format. A lookup
 * first consults an array of overrides, one entry per type, and falls back to a fixed switch over
 * the built-in tables when the entry is NULL. Callers get a pointer to a shared table that they
 * neither own nor free.
 */
#include "kestor/extentTables.h"

#include <atomic>

#include "kestor/descriptor.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Static storage starts zeroed, so every type uses its built-in table until a test sets one.
std::atomic<const ExtentInterface *> testTables[EXTENT_TYPE_COUNT];

}  // namespace

void ExtentTableSetForTest(int32_t type, const ExtentInterface *table) {
  VERIFY(type >= 0 && type < EXTENT_TYPE_COUNT);
  testTables[type].store(table);
}

const ExtentInterface *ExtentTypeToInterface(int32_t type) {
  if (type >= 0 && type < EXTENT_TYPE_COUNT) {
    // Loaded once, so the pointer tested is the pointer returned even if another thread changes
    // the entry in between.
    const ExtentInterface *table = testTables[type].load();
    if (table != nullptr) {
      return table;
    }
  }
  switch (type) {
    case EXTENT_TYPE_SPARSE:
      return &SparseExtentInterface;
    case EXTENT_TYPE_FLAT:
      return &FlatExtentInterface;
    case EXTENT_TYPE_ZERO:
      return &ZeroExtentInterface;
    case EXTENT_TYPE_ZRFS:
      return &ZrfsExtentInterface;
    case EXTENT_TYPE_VPCSPARSE:
      return &VpcSparseExtentInterface;
    case EXTENT_TYPE_VHDX:
      return &VhdxExtentInterface;
    case EXTENT_TYPE_NBD:
      return &NbdExtentInterface;
    case EXTENT_TYPE_VPCFLAT:
      return &VpcFlatExtentInterface;
    case EXTENT_TYPE_LEGACYZRFS:
      return &ZrfsLegacyExtentInterface;
    case EXTENT_TYPE_ZRFSSPARSE:
      return &ZrfsSparseExtentInterface;
    case EXTENT_TYPE_ZRFSRDM:
      return &ZrfsRDMExtentInterface;
    case EXTENT_TYPE_ZRFSRAW:
      return &ZrfsRawExtentInterface;
    case EXTENT_TYPE_LEGACYZRFSSPARSE:
      return &ZrfsLegacySparseExtentInterface;
    case EXTENT_TYPE_LEGACYZRFSRDM:
      return &ZrfsLegacyRDMExtentInterface;
    case EXTENT_TYPE_PARALLELSSPARSE:
      return &ParallelsSparseExtentInterface;
    case EXTENT_TYPE_THIRDPARTY:
      return &ThirdPartyExtentInterface;
    case EXTENT_TYPE_SESPARSE:
      return &SeSparseExtentInterface;
    case EXTENT_TYPE_DROVASPARSE:
      return &DrovaSparseExtentInterface;
    default:
      NOT_REACHED();
  }
}
