/*
 * Translates between the numbering schemes of disk flags, allocation types and adapter types, and
 * decides which sector sizes, create types and back ends go together. The functions keep nothing
 * between calls; the one outside state read is kestorSettings, for file locking. Choosing a back
 * end for a new disk goes from the path's directory through the object library to the same support
 * check that callers can ask directly. Values from outside mostly come back as an error, false or
 * 0, while an unknown internal number ends in NOT_REACHED.
 */
#include "kestor/kestorMisc.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "kestor/kestorSettings.h"
#include "objlib/objLib.h"
#include "log/log.h"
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

// Clearing the lowest set bit leaves 0 when it was the sole one: 4096 & 4095 is 0, 6 & 5 is 4.
// Zero would pass that test, so it is excluded first.
bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

}  // namespace

// The first step sets the base value and the later ones add bits. OPEN_DIRECT together with 0x20
// gives 20, and 22 once the disk is also writable.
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

// KestorAllocTypeToObjAllocType uses this as its bounds check, so raising the limit needs a longer
// table there.
bool KestorAllocTypeHasObjAllocType(uint32_t allocType) {
  return allocType <= 5 && allocType != 2;
}

uint32_t KestorAllocTypeToObjAllocType(uint32_t allocType) {
  // Indexed by allocation type. The 0 at index 2 fills a gap and is not returned, because type 2
  // is stopped by the check below.
  static const uint32_t kKinds[] = {3, 4, 0, 3, 2, 1};
  if (!KestorAllocTypeHasObjAllocType(allocType)) {
    NOT_REACHED();
  }
  return kKinds[allocType];
}

// The result can go on into KestorAllocTypeToObjAllocType: provisioning 0 becomes type 4 and then
// kind 2.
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

// The match is case-sensitive, and a null name gives 0 like an unknown one.
uint32_t KestorAdapterTypeFromName(const char *name) {
  for (const AdapterName &entry : kAdapterNames) {
    if (name != nullptr && strcmp(name, entry.name) == 0) {
      return entry.type;
    }
  }
  return 0;
}

// KESTOR_ADAPTER_NONE is not in the table, so a caller must rule it out first. The caller frees
// the text.
char *KestorAdapterTypeName(uint32_t adapterType) {
  for (const AdapterName &entry : kAdapterNames) {
    if (entry.type == adapterType) {
      return Util_MustStrdup(entry.name);
    }
  }
  NOT_REACHED();
}

// The order of the tests prevents division by zero. Logical is known to be at least 512 before it
// divides, and a physical size of 0 gives ratio 0, which fails as a power of two before `size %
// physical` is reached. Sizes 512 and 4096 give ratio 8 and pass if the disk is a multiple of 4096
// bytes.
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
  // No digit was consumed, and `*value` stays as it was. Text after the digits is ignored, so
  // "1f,x" gives 31.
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

bool Kestor_IsCreateTypeSupported(int32_t createType, int32_t backingType) {
  if (createType < 1 || createType > 28) {
    LogInfo("KESTOR-LIB_MISC   : Invalid create type (%d)\n", createType);
    return false;
  }
  if (!ObjLib_IsValidBEType(backingType)) {
    return false;
  }
  // This type is settled before the switch, since the file case there accepts whatever reaches it.
  if (createType == CREATETYPE_DROVA_SPARSE) {
    return backingType == OBJLIB_BE_DROVA;
  }
  bool serverSide = KestorCreateTypeIsZrfsFamily(createType) &&
                    !KestorCreateTypeIsDevice(createType) && !KestorCreateTypeIsLegacy(createType);
  switch (backingType) {
    case OBJLIB_BE_FILE:
      return true;
    case OBJLIB_BE_NIMBO:
      return serverSide;
    case OBJLIB_BE_DROVA:
      return serverSide && createType != CREATETYPE_SE_SPARSE;
    case OBJLIB_BE_OSTRA:
    case OBJLIB_BE_PMEM:
      return createType == CREATETYPE_ZRFS;
    default:
      NOT_REACHED();
  }
}

// `*backingType` is written on success alone, so a caller's earlier value survives an error.
KestorError Kestor_GetDefaultObjType(const char *path, uint32_t createType, int32_t *backingType) {
  int32_t type = static_cast<int32_t>(createType);
  if (type < 1 || type > 28) {
    LogInfo("KESTOR-LIB_MISC   : Invalid create type (%d)\n", type);
    return KESTOR_INVAL;
  }
  if (backingType == nullptr) {
    return KESTOR_INVAL;
  }
  if (path == nullptr || path[0] == '\0') {
    LogInfo("KESTOR-LIB_MISC   : Cannot get default object type for empty path name\n");
    return KESTOR_INVAL;
  }
  // Devices and drovaSparse have a fixed back end, so neither needs a directory that can be
  // resolved.
  if (KestorCreateTypeIsDevice(type)) {
    *backingType = OBJLIB_BE_FILE;
    return KESTOR_SUCCESS;
  }
  if (type == CREATETYPE_DROVA_SPARSE) {
    *backingType = OBJLIB_BE_DROVA;
    return KESTOR_SUCCESS;
  }
  char *full = File_FullPath(path);
  char *dir = nullptr;
  if (full != nullptr) {
    File_DirAndBase(full, &dir, nullptr);
  }
  if (dir == nullptr || dir[0] == '\0') {
    LogInfo("KESTOR-LIB_MISC   : Cannot get the directory of '%s'.\n", path);
    free(full);
    free(dir);
    return KESTOR_INVAL;
  }
  // The choice is kept in a local until the support check has passed.
  int32_t chosen = OBJLIB_BE_FILE;
  ObjLibError error = ObjLib_GetBETypeForPath(dir, &chosen);
  free(full);
  free(dir);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LIB_MISC   : Failed to get the default object type: %s %I64u.\n",
            ObjLib_Err2String(error), error);
    return Kestor_ObjLibErrorToKestor(error);
  }
  if (!Kestor_IsCreateTypeSupported(type, chosen)) {
    LogInfo("KESTOR-LIB_MISC   : %s is not supported on %s.\n", KestorCreateTypeNameRef(type),
            ObjLib_GetBEName(chosen));
    return KESTOR_NOTSUPPORTED;
  }
  *backingType = chosen;
  return KESTOR_SUCCESS;
}

// Null entries are skipped, so a caller can pass a list with optional names left out.
KestorError KestorCheckFilesAbsent(uint32_t count, const char *const *paths) {
  for (uint32_t i = 0; i < count; i++) {
    if (paths[i] != nullptr && File_PathExists(paths[i])) {
      LogInfo("KESTOR-LIB_MISC   : File %s already exists.\n", paths[i]);
      return KESTOR_FILEEXISTS;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError KestorGetRelativeParentName(const char *childPath, const char *parentPath,
                                        char **name) {
  *name = nullptr;
  char *child = File_FullPath(childPath);
  char *parent = File_FullPath(parentPath);
  if (child == nullptr || parent == nullptr) {
    free(child);
    free(parent);
    return KESTOR_INVAL;
  }
  char *childDir = nullptr;
  char *parentDir = nullptr;
  char *parentBase = nullptr;
  File_DirAndBase(child, &childDir, nullptr);
  File_DirAndBase(parent, &parentDir, &parentBase);
  // A directory that could not be split off counts as different, which falls back to the full
  // path.
  bool together = childDir != nullptr && parentDir != nullptr &&
                  WinCrt_stricmp(childDir, parentDir) == 0;
  *name = together ? parentBase : parent;
  // One of the two texts now belongs to the caller and the other is freed here. For C:\d\kid and
  // C:\D\base the result is the base name and the full path goes.
  free(together ? parent : parentBase);
  free(child);
  free(childDir);
  free(parentDir);
  return KESTOR_SUCCESS;
}
