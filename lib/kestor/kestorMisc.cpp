#include "kestor/kestorMisc.h"

#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "objlib/objLib.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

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
