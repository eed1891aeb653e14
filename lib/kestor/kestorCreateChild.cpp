/* Child disks: the checks of a child create, siblings, default child parameters and the
 * finalize of a copied child. */
#include <cstdlib>

#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

KestorError NativeChild(KestorHandle *parent, const KestorCreateParam *param,
                        KestorProgressFn progress, void *progressData) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(parent, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  bool onFiles = info->objParams == nullptr || info->objParams->beType == OBJLIB_BE_FILE;
  uint32_t type = info->createType;
  Kestor_FreeInfo(info);
  if (onFiles) {
    /* The native clone of a disk of files is not available on this platform. */
    error = progress != nullptr ? KESTOR_NOTSUPPORTED : KESTOR_UNSUPPORTEDFEATURE;
  } else if (type != CREATETYPE_ZRFS) {
    LogInfo("KESTOR-LIB_CREATE   : Unsupported disk type %d.\n", type);
    error = KESTOR_INVAL;
  } else {
    DiskChain *chain = parent->chain;
    error = chain->interface->NativeSnap(chain, nullptr, progress, progressData);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to %s native snapshot child disk '%s' : %s (%d).\n",
            "KestorPrepareOrCreateChildNativeSnap", progress != nullptr ? "prepare" : "create",
            param->descriptorPath != nullptr ? param->descriptorPath : "",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

KestorError SparseChild(KestorHandle *parent, const KestorCreateParam *param) {
  int32_t childType = static_cast<int32_t>(param->createType);
  if (!KestorCreateTypeIsChildType(childType)) {
    LogInfo("KESTOR-LIB_CREATE   : Child type makes no sense (%d)\n", childType);
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(parent, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  int32_t parentType = static_cast<int32_t>(info->createType);
  Kestor_FreeInfo(info);
  if (!KestorCanCreateChild(param->createType, parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : %s cannot be a child of %s\n",
            KestorCreateTypeNameRef(childType), KestorCreateTypeNameRef(parentType));
    return KESTOR_INVAL;
  }
  if (!KestorCreateTypeIsParentAllowed(parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : Parent type makes no sense (%d)\n", parentType);
    return KESTOR_INVAL;
  }
  if (KestorCreateTypeIsLegacy(childType) && !KestorCreateTypeIsLegacy(parentType)) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid child type (%d)\n", childType);
    return KESTOR_INVAL;
  }
  /* Every child type has sparse extents, and none is built in this system. */
  LogInfo("KESTOR-LIB_CREATE   : Create type %d is not supported.\n", childType);
  return KESTOR_NOTSUPPORTED;
}

}  // namespace

KestorError Kestor_CreateChild(KestorHandle *parent, const KestorCreateParam *param,
                               KestorProgressFn progress, void *progressData) {
  static const char kName[] = "Kestor_CreateChild";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (param == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  if (parent == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid disk handle\n");
    return KESTOR_INVAL;
  }
  bool dirty = false;
  KestorError error = KestorIsDirty(parent, &dirty);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to retrieve dirty state: \"%s\" (%d)\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  if (dirty) {
    error = KESTOR_DIRTY;
    LogInfo("KESTOR-LIB_CREATE   : %s: Failed to create child disk: %s (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  error = (param->childFlags & KESTOR_CHILD_NATIVE) != 0
              ? NativeChild(parent, param, progress, progressData)
              : SparseChild(parent, param);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : %s: failed to create child disk: %s (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

KestorError KestorCreateSiblingInt(KestorHandle *handle, const KestorCreateParam *param,
                                   KestorProgressFn progress, void *progressData,
                                   bool withDigest) {
  static const char kName[] = "KestorCreateSiblingInt";
  if (handle == nullptr || param == nullptr) {
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  if (info->numLinks < 2) {
    Kestor_FreeInfo(info);
    return KESTOR_INVAL;
  }
  const KeySafeUserRing *ring = param->encryption != nullptr ? param->encryption->ring : nullptr;
  KestorHandle *parent = nullptr;
  error = KestorOpenInt(info->linkFileNames[1], false, true, OPEN_NOIO | OPEN_RDONLY,
                        reinterpret_cast<uint64_t>(ring), &parent, nullptr, nullptr);
  if (error == KESTOR_SUCCESS) {
    KestorCreateParam child = *param;
    child.childFlags |= withDigest ? 0 : KESTOR_CHILD_NO_DIGEST;
    error = Kestor_CreateChild(parent, &child, progress, progressData);
    KestorError closed = Kestor_CloseHandle(parent);
    if (closed != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : %s: failed to close '%s': %s (%d).\n", kName,
              info->linkFileNames[1], Kestor_ErrorText(closed), static_cast<int32_t>(closed));
    }
  }
  Kestor_FreeInfo(info);
  return error;
}

KestorError Kestor_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                       void *progressData) {
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : %s: Invalid handle\n", "Kestor_FinalizeCopiedChild");
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->FinalizeCopiedChild(chain, progress, progressData);
}

KestorError KestorDefaultChildParams(KestorHandle *handle, const char *childPath,
                                     KestorCreateParam *param) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  int32_t parentType = static_cast<int32_t>(info->createType);
  uint64_t capacity = info->capacity;
  Kestor_FreeInfo(info);
  uint32_t grain = kestorSettings.childGrainSectors;
  if (KestorCreateTypeIsLegacy(parentType)) {
    param->createType = CREATETYPE_LEGACY_SPARSE;
    param->grain = 0;
  } else {
    uint64_t tables = (capacity + grain * 512ull - 1) / (grain * 512ull);
    bool oneFile = KestorCreateTypeIsSingleFile(parentType) &&
                   KestorFileSizeSupported(childPath, (capacity + tables * 8) * 512, true);
    param->createType = oneFile ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_2GB_SPARSE;
    param->grain = grain;
  }
  param->descriptorPath = childPath;
  return KESTOR_SUCCESS;
}
