/*
 * Links: checking create parameters, the space a new link needs, and creating a link's extent
 * files and descriptor, with the rollback that leaves none of the files it made.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "kestor/diskLink.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorPath.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kFileStatusExists = 3;
constexpr uint32_t kObjLibUnsupported = 11;

/* Extent types that may reuse an existing file or device when not asked to create it. */
bool MayReuse(int32_t type) {
  switch (type) {
    case EXTENT_TYPE_FLAT:
    case EXTENT_TYPE_ZRFS:
    case EXTENT_TYPE_LEGACYZRFS:
    case EXTENT_TYPE_ZRFSSPARSE:
    case EXTENT_TYPE_SESPARSE:
    case EXTENT_TYPE_ZRFSRDM:
    case EXTENT_TYPE_ZRFSRAW:
    case EXTENT_TYPE_LEGACYZRFSSPARSE:
    case EXTENT_TYPE_LEGACYZRFSRDM:
      return true;
    default:
      return false;
  }
}

/* Whether creating the entry makes a file of its own (the files a rollback removes). */
bool MakesFile(const ExtentCreateParam &entry) {
  if (entry.type == EXTENT_TYPE_ZERO || entry.type == EXTENT_TYPE_ZRFSRAW) {
    return false;
  }
  return entry.create || !MayReuse(entry.type);
}

/* Types whose table a descriptor line may name (the plug-in table is reached otherwise). */
bool HasTable(int32_t type) {
  return type >= 0 && type < EXTENT_TYPE_COUNT && type != EXTENT_TYPE_EMPTY &&
         type != EXTENT_TYPE_ZRFSFLATDELTA && type != EXTENT_TYPE_PLUGIN;
}

bool IsLegacy(const ExtentCreateParam &entry) {
  return entry.type == EXTENT_TYPE_SPARSE && entry.headerKind != 1;
}

/* The entry's file as a path the object library can reach: relative names are in `dir`. */
char *EntryPath(const ExtentCreateParam &entry, const char *dir) {
  if (entry.backingFile == nullptr) {
    return nullptr;
  }
  if (dir == nullptr || File_PathIsAbsolute(entry.backingFile) ||
      Kestor_IsPhysicalDrivePath(entry.backingFile)) {
    return Util_MustStrdup(entry.backingFile);
  }
  return File_JoinPath(dir, entry.backingFile);
}

/* What a rollback removes of an entry that was created: its file, or its object name. */
void RemoveEntry(const ExtentCreateParam &entry, const char *dir) {
  char *path = EntryPath(entry, dir);
  const char *name = path != nullptr ? path : entry.objectName;
  if (name != nullptr && (!ObjLib_IsFileBackedPath(name) || File_IsRegular(name))) {
    ObjLib_Unlink(name, 0, nullptr);
  }
  free(path);
}

KestorError ExistsFailure(const char *path) {
  LogInfo("KESTOR-LINK  :'%s' already exists.\n", path);
  return Kestor_ComposeError(KESTOR_FILEIO, kFileStatusExists);
}

KestorError NewDataKey(const DiskLinkEncryption &encryption, CryptoDataKey **dataKey) {
  *dataKey = nullptr;
  if (!encryption.enabled) {
    return KESTOR_SUCCESS;
  }
  KestorError error = KESTOR_SUCCESS;
  if (encryption.keyId != 0) {
    *dataKey = encryption.keyList != nullptr
                   ? KestorDataKeyListFind(encryption.keyList, encryption.keyId)
                   : nullptr;
    error = *dataKey != nullptr ? KESTOR_SUCCESS : KESTOR_NEEDKEY;
  } else {
    CryptoError crypto = CryptoDataKey_Generate(encryption.cipher, dataKey);
    error = crypto == CRYPTO_ERROR_SUCCESS ? KESTOR_SUCCESS
                                           : Kestor_ComposeError(KESTOR_CRYPTO, crypto);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to create cipher context, %s.\n", "DiskLinkCreate",
            Kestor_ErrorText(error));
  }
  return error;
}

}  // namespace

KestorError DiskLinkGetBasePath(const DiskLinkCreateParam *params, char **dir) {
  static const char kName[] = "DiskLinkGetBasePath";
  const char *path =
      params->descriptorPath != nullptr ? params->descriptorPath : params->extents[0].backingFile;
  char *full = path != nullptr ? File_FullPath(path) : nullptr;
  if (full == nullptr) {
    LogInfo("KESTOR-LINK  : %s: Could not get the full path for '%s'.\n", kName,
            path != nullptr ? path : "");
    return KESTOR_INVAL;
  }
  File_DirAndBase(full, dir, nullptr);
  if (*dir == nullptr || (*dir)[0] == '\0') {
    LogInfo("KESTOR-LINK  : %s: Could not get the base path for '%s'.\n", kName, full);
    free(*dir);
    *dir = nullptr;
    free(full);
    return KESTOR_INVAL;
  }
  free(full);
  return KESTOR_SUCCESS;
}

KestorError DiskLinkCheckCreateParams(const DiskLinkCreateParam *params) {
  if (params->numExtents < 1) {
    LogInfo("KESTOR-LINK  : Invalid # of custom extents\n");
    return KESTOR_INVAL;
  }
  if (params->extents == nullptr) {
    LogInfo("KESTOR-LINK  : Invalid custom extent descriptor list\n");
    return KESTOR_INVAL;
  }
  bool sawLegacy = false;
  bool sawOther = false;
  for (int32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParam &entry = params->extents[i];
    int32_t beType = entry.extParams != nullptr ? entry.extParams->beType : OBJLIB_BE_FILE;
    if (entry.backingFile == nullptr &&
        ObjLib_IsCapabilitySupported(beType, "namespaceFileNeeded")) {
      LogInfo("KESTOR-LINK  : Invalid backing file for extent %d\n", i);
      return KESTOR_INVAL;
    }
    if (entry.perm < 1 || entry.perm > 3) {
      LogInfo("KESTOR-LINK  : Invalid permission for extent %d (%d)\n", i, entry.perm);
      return KESTOR_INVAL;
    }
    if (entry.length == 0) {
      LogInfo("KESTOR-LINK  : Invalid length for extent %d\n", i);
      return KESTOR_INVAL;
    }
    /* A type without a table would stop the process at its lookup. */
    if (!HasTable(entry.type)) {
      LogInfo("KESTOR-LINK  : Invalid type for extent %d (%d)\n", i, entry.type);
      return KESTOR_INVAL;
    }
    KestorError error = ExtentTypeToInterface(entry.type)->CheckCreateParams(&entry);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    if (i == 0 && params->descriptorPath == nullptr) {
      bool embedded = entry.type == EXTENT_TYPE_LEGACYZRFS ||
                      (entry.type == EXTENT_TYPE_SPARSE &&
                       (entry.descriptorSize > 1 || entry.headerKind != 1));
      if (!embedded) {
        LogInfo("KESTOR-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n", entry.type,
                entry.headerKind);
        return KESTOR_INVAL;
      }
    } else if (entry.type == EXTENT_TYPE_SPARSE && entry.descriptorSize != 0) {
      LogInfo("KESTOR-LINK  : Invalid/ambiguous descriptor specified (%d)\n", entry.type);
      return KESTOR_INVAL;
    }
    if (IsLegacy(entry)) {
      if (sawOther) {
        LogInfo("KESTOR-LINK  : Inconsistent legacy usage\n");
        return KESTOR_INVAL;
      }
      sawLegacy = true;
    } else {
      if (sawLegacy) {
        LogInfo("KESTOR-LINK  : Inconsistent legacy usage (%d, %d)\n", entry.type,
                entry.headerKind);
        return KESTOR_INVAL;
      }
      sawOther = true;
    }
  }
  return KESTOR_SUCCESS;
}

void DiskLinkCheckSpace(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally, bool *fits) {
  *fits = true;
  for (int32_t i = 0; i < params->numExtents; i++) {
    const ExtentCreateParam &entry = params->extents[i];
    bool entryFits = true;
    ExtentTypeToInterface(entry.type)->CheckSpace(&entry, tally, &entryFits);
    *fits = *fits && entryFits;
  }
}

KestorError DiskLinkCreate(DiskLinkCreateParam *params, KestorProgressFn progress,
                           void *progressData) {
  char *dir = nullptr;
  KestorError error = DiskLinkGetBasePath(params, &dir);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  for (int32_t i = 0; i < params->numExtents && error == KESTOR_SUCCESS; i++) {
    const ExtentCreateParam &entry = params->extents[i];
    if (!MakesFile(entry)) {
      continue;
    }
    char *path = EntryPath(entry, dir);
    if (path != nullptr && ObjLib_Exists(path)) {
      error = ExistsFailure(path);
    }
    free(path);
  }
  if (error == KESTOR_SUCCESS && params->descriptorPath != nullptr &&
      ObjLib_Exists(params->descriptorPath)) {
    error = ExistsFailure(params->descriptorPath);
  }
  CryptoDataKey *dataKey = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = NewDataKey(params->encryption, &dataKey);
  }
  if (error != KESTOR_SUCCESS) {
    free(dir);
    return error;
  }
  uint64_t total = 0;
  for (int32_t i = 0; i < params->numExtents; i++) {
    total += params->extents[i].length;
  }
  KestorProgress record = {total, 0, 1, progress, progressData, 0, 0};
  KestorProgress *tracked = progress != nullptr ? &record : nullptr;

  int32_t created = 0;
  bool objectExtents = false;
  uint64_t firstSector = 0;
  for (; created < params->numExtents && error == KESTOR_SUCCESS; created++) {
    ExtentCreateParam &entry = params->extents[created];
    /* The extent creates its file by the name the object library reaches; the descriptor keeps
     * the name as given. */
    ExtentCreateParam work = entry;
    char *path = EntryPath(entry, dir);
    work.backingFile = path;
    error = ExtentTypeToInterface(entry.type)->Create(&work, dataKey, firstSector, tracked, 0);
    entry.length = work.length;
    entry.objectName = work.objectName;
    free(path);
    objectExtents = objectExtents || entry.objectName != nullptr;
    firstSector += entry.length;
    if (error != KESTOR_SUCCESS) {
      break; /* the failed extent removed what it made */
    }
  }
  bool descriptorCreated = false;
  if (error == KESTOR_SUCCESS) {
    error = DescriptorCreate(params, dataKey, nullptr, nullptr, objectExtents, &descriptorCreated);
  }
  for (int32_t i = 0; i < params->numExtents && error == KESTOR_SUCCESS; i++) {
    const ExtentCreateParam &entry = params->extents[i];
    if (entry.objectName == nullptr) {
      continue;
    }
    ObjLibError finalize = ObjLib_FinalizeCreate(entry.objectName, entry.extParams);
    if (!ObjLib_IsSuccess(finalize) && ObjLibError_Code(finalize) != kObjLibUnsupported) {
      error = Kestor_ObjLibErrorToKestor(finalize);
      LogInfo("KESTOR-LINK  :%s: Failed to finalize creation of disk: %s (%d)\n",
              "DiskLinkCreate", Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  if (error != KESTOR_SUCCESS) {
    if (descriptorCreated) {
      File_RemoveFile(params->descriptorPath);
    }
    for (int32_t i = 0; i < created && i < params->numExtents; i++) {
      if (MakesFile(params->extents[i])) {
        RemoveEntry(params->extents[i], dir);
      }
    }
  }
  CryptoDataKey_Release(dataKey);
  free(dir);
  return error;
}
