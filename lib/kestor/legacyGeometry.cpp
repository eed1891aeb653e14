/* Legacy information records made by the extent formats. */
#include "kestor/legacyGeometry.h"

#include "kestor/kestorMisc.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

LegacyInfo *LegacyGeometryNew(uint32_t members, uint32_t memberIndex, uint64_t capacity,
                              uint64_t memberSize) {
  auto *info = static_cast<LegacyInfo *>(Util_MustCalloc(1, sizeof(LegacyInfo)));
  info->members = members;
  info->memberIndex = memberIndex;
  info->capacity = capacity;
  info->memberSize = memberSize;
  return info;
}

LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors) {
  LegacyInfo *info = LegacyGeometryNew(1, 0, capacity, capacity);
  info->cid = 1;
  info->toolsVersion = 1;
  info->hwVersion = 13;
  info->adapterType = KESTOR_ADAPTER_BUSLOGIC;
  info->parentCidOrCylinders = cylinders;
  info->heads = heads;
  info->sectors = sectors;
  return info;
}
