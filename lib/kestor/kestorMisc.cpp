#include "kestor/kestorMisc.h"

#include <cstdlib>
#include <cstring>

#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "kestor/kestorSettings.h"
#include "objlib/objLib.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

struct AdapterName {
  uint32_t type;
  const char *name;
};
/* In the order names are looked up. */
const AdapterName kAdapterNames[] = {
    {KESTOR_ADAPTER_IDE, "ide"},
    {KESTOR_ADAPTER_LSILOGIC, "lsilogic"},
    {KESTOR_ADAPTER_BUSLOGIC, "buslogic"},
    {KESTOR_ADAPTER_LEGACYQUARL, "legacyQuarl"},
};

bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

uint32_t KestorOpenFlagsToObjFlags(uint32_t openFlags) {
  uint32_t flags = 0;
  if ((openFlags & OPEN_DIRECT) != 0) {
    flags = (openFlags & 0x20) != 0 ? 20 : 16;
  } else if ((openFlags & 0x20) != 0) {
    flags = 4;
  }
  if ((openFlags & OPEN_RDONLY) == 0) {
    flags |= 2;
  }
  if ((openFlags & OPEN_LOCK) != 0 && kestorSettings.lockFiles != 0) {
    flags |= 32;
  }
  if ((openFlags & OPEN_NOIO) != 0) {
    flags |= OBJLIB_OPEN_NO_IO;
  }
  if ((openFlags & 0x400000) != 0) {
    flags |= OBJ_OPEN_SESSION_LOCK;
  }
  return flags;
}

const char *KestorAllocTypeName(uint32_t allocType) {
  switch (allocType) {
    case KESTOR_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
    case KESTOR_ALLOC_ZRFS_SCRUBBED:
      return "ZRFS_SCRUBBED_PRE_ALLOCATE";
    case KESTOR_ALLOC_ZERO:
      return "ZERO_PRE_ALLOCATE";
    default:
      NOT_REACHED();
  }
}

bool KestorAllocTypeHasObjAllocType(uint32_t allocType) {
  return allocType <= 5 && allocType != 2;
}

uint32_t KestorAllocTypeToObjAllocType(uint32_t allocType) {
  static const uint32_t kKinds[] = {3, 4, 0, 3, 2, 1};
  if (!KestorAllocTypeHasObjAllocType(allocType)) {
    NOT_REACHED();
  }
  return kKinds[allocType];
}

uint32_t KestorProvisioningToAllocType(int32_t provisioning) {
  switch (provisioning) {
    case -1:
      return 0;
    case 0:
      return 4;
    case 1:
      return KESTOR_ALLOC_ZRFS_SCRUBBED;
    case 2:
    case 3:
      return KESTOR_ALLOC_ON_DEMAND;
    default:
      NOT_REACHED();
  }
}

uint32_t KestorAdapterTypeFromName(const char *name) {
  for (const AdapterName &entry : kAdapterNames) {
    if (name != nullptr && strcmp(name, entry.name) == 0) {
      return entry.type;
    }
  }
  return 0;
}

char *KestorAdapterTypeName(uint32_t adapterType) {
  for (const AdapterName &entry : kAdapterNames) {
    if (entry.type == adapterType) {
      return Util_MustStrdup(entry.name);
    }
  }
  NOT_REACHED();
}

bool Kestor_ValidateSectorSizes(uint64_t size, uint32_t logical, uint32_t physical) {
  if (logical < 512 || !IsPowerOfTwo(logical) || physical % logical != 0) {
    return false;
  }
  uint32_t ratio = physical / logical;
  return IsPowerOfTwo(ratio) && ratio < 65536 && size != 0 && size % physical == 0;
}

bool KestorScanHex32(const char *text, uint32_t *value) {
  char *end = nullptr;
  uint32_t parsed = WinCrt_strtoul(text, &end, 16);
  if (end == text) {
    return false;
  }
  *value = parsed;
  return true;
}

void KestorFreeLegacyInfo(LegacyInfo *info) {
  if (info != nullptr) {
    free(info->parentName);
    free(info);
  }
}
