/* Legacy information records: the single-member root that whole-disk formats report. */
#include "kestor/legacyGeometry.h"

#include <cstdlib>

#include "kestor/kestorMisc.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors) {
  auto *info = static_cast<LegacyInfo *>(Util_MustCalloc(1, sizeof(LegacyInfo)));
  info->members = 1;
  info->memberIndex = 0;
  info->capacity = capacity;
  info->memberSize = capacity;
  info->cid = 1;
  info->toolsVersion = 1;
  info->hwVersion = 13;
  info->adapterType = KESTOR_ADAPTER_BUSLOGIC;
  info->parentCidOrCylinders = cylinders;
  info->heads = heads;
  info->sectors = sectors;
  return info;
}

void KestorFreeLegacyInfo(LegacyInfo *info) {
  if (info == nullptr) {
    return;
  }
  free(info->parentName);
  free(info);
}
