#include "kestor/kestorClone.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kestor/createType.h"
#include "kestor/digestLib.h"
#include "kestor/diskChainCopy.h"
#include "kestor/kestor.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSidecar.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "log/log.h"
#include "objlib/objLib.h"
#include "misc/util.h"
#include "public/verify.h"
#include "user/random.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kCloneGrain = 128;
constexpr uint64_t kBufferedFlatSectors = 0x500000000ull;

/* One clone's progress: creation counts a fifth of each sector, the copy the other four. */
struct CloneProgress {
  KestorProgressFn callback;
  void *data;
  uint64_t total;
  uint64_t reported;
  uint64_t pending;
  bool creating;
  bool weighted;
};

bool KestorCloneProgress(void *record, uint64_t done, uint64_t phaseTotal, uint64_t state) {
  CloneProgress *p = static_cast<CloneProgress *>(record);
  if (p->total == 0) {
    p->total = phaseTotal;
  }
  uint64_t v = done < phaseTotal ? done : phaseTotal;
  if (p->weighted) {
    v = p->creating ? v * 20 / 100 : v + v * 80 / 100;
  }
  if (v > p->pending) {
    p->reported += v - p->pending;
  } else {
    p->reported += v;
  }
  if (done >= phaseTotal) {
    p->pending = 0;
    if (p->total > p->reported && p->total - p->reported <= 5) {
      p->reported = p->total;
    }
  } else {
    p->pending = v;
  }
  p->reported = p->reported < p->total ? p->reported : p->total;
  return p->callback == nullptr || p->callback(p->data, p->reported, p->total, state);
}

struct CopyWait {
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;
  KestorError result = KESTOR_SUCCESS;
};

void CopyFinished(void *data, KestorError result) {
  CopyWait *wait = static_cast<CopyWait *>(data);
  std::lock_guard<std::mutex> guard(wait->lock);
  wait->result = result;
  wait->finished = true;
  wait->cv.notify_all();
}

/* A full clone copies the content of the whole source chain, a linked one its top link alone. */
KestorError KestorCloneCopy(KestorHandle *source, KestorHandle *dest, CloneProgress *progress,
                            bool linked) {
  CopyWait wait;
  KestorError result = DiskChainCopyData(source->chain, dest->chain, KestorCloneProgress,
                                         progress, CopyFinished, &wait, !linked);
  if (result != KESTOR_ASYNC) {
    return result;
  }
  std::unique_lock<std::mutex> guard(wait.lock);
  wait.cv.wait(guard, [&wait] { return wait.finished; });
  return wait.result;
}

void LogDDB(const char *what, const char *key, KestorError error) {
  LogInfo("KESTOR-LIB_CLONE   : %s: Failed to %s DDB '%s' on %s: %s (%d)\n", "KestorCloneDone",
          what, key, strcmp(what, "get") == 0 ? "source" : "destination",
          Kestor_ErrorText(error), static_cast<int32_t>(error));
}

/* The destination's sidecars become copies of the source's; failures are only logged. */
void CloneSidecars(const char *function, KestorHandle *source, KestorHandle *dest,
                   KestorSidecarProgressFn progress, void *progressData) {
  KestorError error = KestorSidecarClone(source, dest, progress, progressData);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Sidecar clone failed: %s\n", function,
            Kestor_ErrorText(error));
  }
  error = KestorSidecarReinit(dest, true);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Failed to reinitialize sidecars: %s.\n", function,
            Kestor_ErrorText(error));
  }
}

/* The destination takes the source's content ID, change tracking and sidecars. */
KestorError KestorCloneDone(KestorHandle *source, KestorHandle *dest, const char *destPath,
                            uint32_t cid, KestorError status) {
  KestorError hint = dest->chain->interface->SetPerformanceHint(dest->chain, 0);
  status = status == KESTOR_SUCCESS ? hint : status;
  if (status == KESTOR_SUCCESS) {
    KestorInfo *info = nullptr;
    status = Kestor_GetInfo(dest, &info);
    if (status == KESTOR_SUCCESS) {
      info->cid = cid;
      status = Kestor_UpdateInfo(dest, info);
    }
    Kestor_FreeInfo(info);
  }
  if (status == KESTOR_SUCCESS) {
    status = Kestor_BlockTrackClone(source, destPath, dest);
  }
  if (status != KESTOR_SUCCESS) {
    return status;
  }
  KestorDBRemove(dest, "sidecars", true);
  char *dirty = nullptr;
  KestorError error = Kestor_DBGet(source, "iofilters.dirty", true, &dirty);
  if (error != KESTOR_SUCCESS) {
    LogDDB("get", "iofilters.dirty", error);
  } else if (dirty != nullptr && (error = KestorDBSet(dest, "iofilters.dirty", dirty, true,
                                                      false)) != KESTOR_SUCCESS) {
    LogDDB("set", "iofilters.dirty", error);
  }
  free(dirty);
  CloneSidecars("KestorCloneDone", source, dest, nullptr, nullptr);
  return status;
}

void Hint(KestorHandle *handle, uint32_t hint) {
  handle->chain->interface->SetPerformanceHint(handle->chain, hint);
}

uint32_t DestOpenFlags(const KestorCreateParam *params, bool linked) {
  uint32_t flags = OPEN_LOCK | DISKCHAIN_OPEN_KEEP_CONTENT_ID | (linked ? DISKCHAIN_OPEN_PARENTS : 0);
  uint32_t sectorSize = params->logicalSectorSize != 0 ? params->logicalSectorSize : 512;
  bool buffered = (kestorSettings.cloneOptions & 1) != 0 ||
                  (params->createType == CREATETYPE_MONOLITHIC_FLAT &&
                   params->capacity > kBufferedFlatSectors);
  return buffered && sectorSize <= 512 ? flags | OPEN_BUFFERED : flags;
}

/* The keys a linked clone takes from its source; "grain" only when the destination cannot
 * answer for its own. */
KestorError CopyLinkedKeys(KestorHandle *source, KestorHandle *dest) {
  static const char *const kKeys[] = {"grain", "longContentID", "toolsVersion", "KMFilters"};
  for (const char *key : kKeys) {
    char *held = nullptr;
    if (strcmp(key, "grain") == 0 && Kestor_DBGetValue(dest, key, &held) == KESTOR_SUCCESS) {
      free(held);
      continue;
    }
    char *value = nullptr;
    KestorError error = Kestor_DBGetValue(source, key, &value);
    if (error == KESTOR_SUCCESS && value != nullptr) {
      error = KestorDBSet(dest, key, value, true, true);
    }
    free(value);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

/* Everything after the destination exists: fill it and finish it. */
KestorError FillDestination(KestorHandle *source, const KestorCreateParam *params,
                            const KestorInfo *sourceInfo, CloneProgress *progress, bool linked) {
  const KeySafeUserRing *ring = params->encryption != nullptr ? params->encryption->ring : nullptr;
  KestorHandle *dest = nullptr;
  KestorError result = Kestor_OpenByPath(params->descriptorPath, DestOpenFlags(params, linked),
                                         reinterpret_cast<uint64_t>(ring), &dest);
  if (result != KESTOR_SUCCESS) {
    return result;
  }
  KestorInfo *destInfo = nullptr;
  result = Kestor_GetInfo(dest, &destInfo);
  if (result == KESTOR_SUCCESS && destInfo->capacity < sourceInfo->capacity) {
    LogInfo("KESTOR-LIB_CLONE   : The destination disk isn't large enough: %I64u < %I64u\n",
            destInfo->capacity, sourceInfo->capacity);
    result = KESTOR_RAWTOOSMALL;
  }
  Kestor_FreeInfo(destInfo);
  if (result == KESTOR_SUCCESS && ring != nullptr) {
    KestorInfo *sealed = nullptr;
    result = Kestor_GetInfo(dest, &sealed);
    if (result == KESTOR_SUCCESS && sealed->sealedDescriptor != 0) {
      result = Kestor_ReencryptDescriptor(dest, ring);
    }
    Kestor_FreeInfo(sealed);
  }
  if (result == KESTOR_SUCCESS) {
    Hint(dest, 1);
    Hint(dest, 5);
    if (linked) {
      result = CopyLinkedKeys(source, dest);
    } else {
      result = KestorDBCopy(source, dest, true, params->copyMask);
      if (result == KESTOR_SUCCESS) {
        result = KestorDBSet(dest, "deletable", "true", true, true);
      }
    }
    if (result == KESTOR_SUCCESS) {
      result = KestorSetDigestMetadata(source, dest, params);
      if (result != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB_CLONE   : Cannot create digest metadata on destination: %s (%d)\n",
                Kestor_ErrorText(result), static_cast<int32_t>(result));
      }
    }
  }
  if (result == KESTOR_SUCCESS) {
    Hint(source, 3);
    Hint(dest, 3);
    result = KestorCloneCopy(source, dest, progress, linked);
    result = KestorCloneDone(source, dest, params->descriptorPath, sourceInfo->cid, result);
  }
  if ((params->childFlags & KESTOR_CLONE_FINALIZE_CHILD) != 0) {
    KestorError finalized = Kestor_FinalizeCopiedChild(dest, nullptr, nullptr);
    if (finalized != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CLONE   : %s: Failed to finalize '%s': %s (%d)\n", "KestorCloneGrowInt",
              params->descriptorPath, Kestor_ErrorText(finalized),
              static_cast<int32_t>(finalized));
      result = result == KESTOR_SUCCESS ? finalized : result;
    }
  }
  Hint(source, 2);
  KestorError closed = Kestor_CloseHandle(dest);
  return result != KESTOR_SUCCESS ? result : closed;
}

KestorError CheckParams(KestorHandle *source, KestorCreateParam *params,
                        const KestorInfo *info, bool linked) {
  if (params->createType < 1 || params->createType > 28) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid type (%d)\n", static_cast<int32_t>(params->createType));
    return KESTOR_INVAL;
  }
  if (linked && info->numLinks == 1 &&
      (info->nativeParentHint == nullptr || info->nativeParentHint[0] == '\0')) {
    LogInfo("KESTOR-LIB_CLONE   : Cannot create a sibling for a child link in a single-link "
            "chain.\n");
    return KESTOR_INVAL;
  }
  if (info->parentCid != DESCRIPTOR_NO_PARENT_CID && info->numLinks > 0) {
    DiskChainInfo *chain = nullptr;
    KestorError error = DiskChainGetInfo(source->chain, &chain);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    bool partial = chain->records[chain->count - 1]->parentCid != DESCRIPTOR_NO_PARENT_CID;
    DiskChainFreeInfo(chain);
    if (partial) {
      return KESTOR_PARTIALCHAIN;
    }
  }
  if ((params->adapterType < 1 || params->adapterType > 5) &&
      KestorGetAdapterType(source, params) != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid adapter type\n");
    return KESTOR_INVAL;
  }
  int32_t type = static_cast<int32_t>(params->createType);
  if (params->createType != CREATETYPE_CUSTOM) {
    params->capacity = info->capacity;
    /* Allocation 4 needs a back end that allocates objects itself. */
    int32_t backEnd = params->objParams != nullptr ? params->objParams->beType : -1;
    if (KestorCreateTypeIsZrfsFamily(type) && params->allocation == 4 &&
        backEnd != OBJLIB_BE_NIMBO && backEnd != OBJLIB_BE_DROVA) {
      params->allocation = 3;
    }
  } else if (params->capacity != info->capacity) {
    LogInfo("KESTOR-LIB_CLONE   : The total capacity of your disk is different than the "
            "source.\n");
    return KESTOR_INVAL;
  }
  if (Kestor_BlockTrackIsActive(source) && !KestorCreateTypeAllowsChangeTracking(type)) {
    LogInfo("KESTOR-LIB_CLONE   : Change tracking not supported for disk type %d\n",
            static_cast<int32_t>(params->createType));
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

/* The object parameters of the clone target when the source's top link has some; else none,
 * and the create takes the defaults for the destination's path and type. */
KestorError CloneTargetObjParams(KestorHandle *source, const KestorCreateParam *params,
                                 ObjLibExtParams **made) {
  DiskChainInfo *chain = nullptr;
  KestorError error = DiskChainGetInfo(source->chain, &chain);
  if (error == KESTOR_SUCCESS && chain->records[0]->objectParams != nullptr) {
    error = Kestor_CloneObjExtParams(chain, params->descriptorPath, params->createType, -1, 0,
                                     nullptr, 0, made);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CLONE   : %s Failed to clone object params: %s %d.\n",
              params->descriptorPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  DiskChainFreeInfo(chain);
  return error;
}

/* The object clone needs the system's own hypervisor platform. */
KestorError KestorCreateNativeClone(KestorHandle *, const KestorCreateParam *) {
  LogInfo("KESTOR-LIB_CLONE   : Failed to object clone on non-Quarl platform.\n");
  return KESTOR_UNSUPPORTEDFEATURE;
}

/* Opens a disk without I/O for Kestor_PostCloneRDM, logging a failure. */
KestorError OpenForPostClone(const char *path, uint32_t flags, KestorHandle **handle) {
  KestorError error = Kestor_OpenByPath(path, OPEN_NOIO | flags, 0, handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Failed to open '%s': %s (%d)\n", "Kestor_PostCloneRDM",
            path, Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

/* Copies the source's value of `key`, when it has one, logging a failure. */
KestorError CopyPostCloneKey(KestorHandle *source, const char *sourcePath, KestorHandle *dest,
                      const char *destPath, const char *key) {
  char *value = nullptr;
  KestorError error = Kestor_DBGet(source, key, false, &value);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Failed to get %s for '%s': %s (%d)\n",
            "Kestor_PostCloneRDM", key, sourcePath, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  } else if (value != nullptr && (error = KestorDBSet(dest, key, value, false, true)) !=
                                     KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Failed to set %s for '%s': %s (%d)\n",
            "Kestor_PostCloneRDM", key, destPath, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  }
  free(value);
  return error;
}

}  // namespace

KestorError Kestor_CloneObjExtParams(const DiskChainInfo *source, const char *destPath,
                                     uint32_t createType, int32_t objType, uint32_t objClass,
                                     const char *policy, uint32_t flags, ObjLibExtParams **out) {
  if (source == nullptr || source->count < 1 || source->records[0]->objectParams == nullptr ||
      destPath == nullptr || out == nullptr) {
    return KESTOR_INVAL;
  }
  const DiskLinkInfo *top = source->records[0];
  int32_t type = objType;
  if (!ObjLib_IsValidBEType(type)) {
    if (top->objectParams->beType == OBJLIB_BE_OSTRA &&
        ((flags & KESTOR_CLONE_OBJ_KEEP_OSTRA) != 0 || (flags & KESTOR_CLONE_OBJ_NEW_TYPE) == 0)) {
      type = OBJLIB_BE_OSTRA;
    } else {
      KestorError error = Kestor_GetDefaultObjType(destPath, createType, &type);
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB_CLONE   : Could not get default Object Type for %s - %s:%d.\n",
                destPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
        return error;
      }
      if (!ObjLib_IsValidBEType(type)) {
        return KESTOR_INVAL;
      }
    }
  } else if (type == OBJLIB_BE_ENCFILE || type == OBJLIB_BE_ENCOBJ ||
             !Kestor_IsCreateTypeSupported(static_cast<int32_t>(createType), type)) {
    /* An encrypting back end is never a target of its own: it wraps another. */
    LogInfo("KESTOR-LIB_CLONE   : %s is not supported on %s.\n",
            KestorCreateTypeNameRef(static_cast<int32_t>(createType)), ObjLib_GetBEName(type));
    return KESTOR_INVAL;
  }
  ObjLibError error = ObjLib_CloneExtParams(top->objectParams, top->fileName, destPath, type,
                                            objClass, policy, nullptr, out);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LIB_CLONE   : CloneExtParams failed %s:%d.\n", ObjLib_Err2String(error),
            static_cast<int32_t>(ObjLibError_Code(error)));
    return Kestor_ObjLibErrorToKestor(error);
  }
  return KESTOR_SUCCESS;
}

KestorError Kestor_PostCloneRDM(const char *sourcePath, const char *destPath,
                                KestorSidecarProgressFn progress, void *progressData) {
  static const char *const kKeys[] = {"uuid",           "fcd.uuid",  "fcd.name",
                                      "fcd.createTime", "KMFilters", "iofilters.dirty"};
  if (sourcePath == nullptr || destPath == nullptr) {
    return KESTOR_INVAL;
  }
  KestorHandle *source = nullptr;
  KestorHandle *dest = nullptr;
  KestorError result = OpenForPostClone(sourcePath, OPEN_RDONLY, &source);
  if (result == KESTOR_SUCCESS) {
    result = OpenForPostClone(destPath, 0, &dest);
  }
  for (size_t i = 0; result == KESTOR_SUCCESS && i < sizeof kKeys / sizeof kKeys[0]; i++) {
    result = CopyPostCloneKey(source, sourcePath, dest, destPath, kKeys[i]);
  }
  if (dest != nullptr) {
    CloneSidecars("Kestor_PostCloneRDM", source, dest, progress, progressData);
    KestorError closed = Kestor_CloseHandle(dest);
    result = result != KESTOR_SUCCESS ? result : closed;
  }
  if (source != nullptr) {
    Kestor_CloseHandle(source);
  }
  return result;
}

KestorError Kestor_MakeCloneCreateParams(KestorHandle *source, uint32_t mode, const char *destPath,
                                         uint32_t adapterType, uint32_t createType,
                                         uint32_t allocType, KestorCreateEncryption *encryption,
                                         KestorCreateParam *out) {
  if (source == nullptr || out == nullptr || mode < 1 || mode > 3) {
    return KESTOR_INVAL;
  }
  if (mode == 3) {
    *out = {};
    out->encryption = encryption;
    return KestorDefaultChildParams(source, destPath, out);
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(source, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  *out = {};
  if (mode == 1) {
    out->createType = info->createType;
    error = KestorGetAdapterType(source, out);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CLONE   : Couldn't get adapter type of src disk while creating clone  "
              "param : %s (%d).\n",
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      error = KESTOR_SUCCESS;
    }
  } else if (createType < 1 || createType > 28) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid createType for customizing clone createParam.\n");
    error = KESTOR_INVAL;
  } else if (adapterType < 1 || adapterType > 5) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid adapterType for customizing clone createParam.\n");
    error = KESTOR_INVAL;
  } else if (allocType > 5) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid allocType for customizing clone createParam.\n");
    error = KESTOR_INVAL;
  } else {
    out->createType = createType;
    out->adapterType = adapterType;
  }
  if (error == KESTOR_SUCCESS) {
    out->encryption = encryption;
    out->capacity = info->capacity;
    out->descriptorPath = destPath;
    out->grain = kCloneGrain;
    if (out->createType == CREATETYPE_MONOLITHIC_FLAT) {
      out->allocation = mode == 1 ? 1 : allocType;
    } else if (out->createType == CREATETYPE_ZRFS_LEGACY ||
               out->createType == CREATETYPE_ZRFS_LEGACY_SPARSE || out->createType == 15) {
      LogInfo("KESTOR-LIB_CLONE   : Unsupported legacy type while creating clone createParam.\n");
      error = KESTOR_INVAL;
    } else if (out->createType == CREATETYPE_PLUGIN) {
      LogInfo("KESTOR-LIB_CLONE   : Unsupported plugin create type while creating clone "
              "createParam.\n");
      error = KESTOR_INVAL;
    } else if (KestorCreateTypeIsZrfsFamily(static_cast<int32_t>(out->createType))) {
      out->allocation = allocType;
    }
  }
  Kestor_FreeInfo(info);
  return error;
}

char *KestorNewDiskUuid() {
  static const char kPrefix[] = "60 00 C2 9";
  uint8_t bytes[16] = {};
  if (!Random_Crypto(sizeof bytes, bytes)) {
    NOT_REACHED();
  }
  char *text = static_cast<char *>(Util_MustCalloc(1, 48));
  char *end = text;
  for (int i = 0; i < 16; i++) {
    static const char kHex[] = "0123456789abcdef";
    if (i > 0) {
      *end++ = i == 8 ? '-' : ' ';
    }
    *end++ = kHex[bytes[i] >> 4];
    *end++ = kHex[bytes[i] & 0xF];
  }
  VERIFY(strlen(text) == 47);
  memcpy(text, kPrefix, sizeof kPrefix - 1);
  return text;
}

KestorError Kestor_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                    KestorProgressFn progress, void *progressData) {
  return Kestor_Clone(source, params, progress, progressData, 0);
}

namespace {

/* The destination of a linked clone: a child of the parent path, or a sibling of the source. */
KestorError CreateLinked(KestorHandle *source, const char *parentPath, KestorCreateParam *params,
                         CloneProgress *state) {
  if (parentPath == nullptr) {
    return KestorCreateSiblingInt(source, params, KestorCloneProgress, state, true);
  }
  const KeySafeUserRing *ring = params->encryption != nullptr ? params->encryption->ring : nullptr;
  KestorHandle *parent = nullptr;
  KestorError result = Kestor_OpenByPath(parentPath, OPEN_NOIO | OPEN_RDONLY,
                                         reinterpret_cast<uint64_t>(ring), &parent);
  if (result == KESTOR_SUCCESS) {
    KestorCreateParam child = *params;
    child.childFlags |= KESTOR_CHILD_NO_DIGEST;
    result = Kestor_CreateChild(parent, &child, KestorCloneProgress, state);
    if (result != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CLONE   :%s: Fail to create child without digest for file %s status %s "
              "%d\n",
              "KestorCloneGrowInt", parentPath, Kestor_ErrorText(result),
              static_cast<int32_t>(result));
    }
    Kestor_CloseHandle(parent);
  }
  return result;
}

KestorError KestorCloneGrow(KestorHandle *source, const char *parentPath,
                            const KestorCreateParam *given, KestorProgressFn progress,
                            void *progressData, bool linked);

/* The digest disk of the parent path's disk; NULL with INVAL when it names none. */
KestorError ParentDigestPath(const char *parentPath, char **path) {
  static const char kName[] = "KestorCloneGrowDigest";
  *path = nullptr;
  KestorHandle *parent = nullptr;
  KestorError error = Kestor_OpenByPath(parentPath, OPEN_NOIO | OPEN_RDONLY, 0, &parent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   :%s: Fail to open %s file status %s %d\n", kName, parentPath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  char *name = nullptr;
  error = Kestor_DBGet(parent, "digestFilename", false, &name);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   :%s: Fail to get digest ddb for %s file status %s %d\n", kName,
            parentPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
  } else if (name == nullptr) {
    LogInfo("KESTOR-LIB_CLONE   :%s: Invalid attempt to take clone of child whose parent, %s, "
            "has no digest.\n",
            kName, parentPath);
    error = KESTOR_INVAL;
  } else {
    *path = KestorDigestPath(parentPath, name);
  }
  free(name);
  Kestor_CloseHandle(parent);
  return error;
}

/* Clones the source's digest disk beside the destination; *digestPath is the clone's, NULL
 * when the source has none or the flags want none. */
KestorError KestorCloneGrowDigest(KestorHandle *source, const char *parentPath,
                                  const KestorCreateParam *params, uint64_t capacity, bool linked,
                                  char **digestPath) {
  static const char kName[] = "KestorCloneGrowDigest";
  *digestPath = nullptr;
  if (!Kestor_HasDigestHandle(source) || (params->childFlags & KESTOR_CHILD_NO_DIGEST) != 0) {
    return KESTOR_SUCCESS;
  }
  if (params->encryption != nullptr && params->encryption->encrypt != 0) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Cannot encrypt digest disk.\n", kName);
    return KESTOR_NOTSUPPORTED;
  }
  char *parentDigest = nullptr;
  KestorError error =
      parentPath != nullptr ? ParentDigestPath(parentPath, &parentDigest) : KESTOR_SUCCESS;
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KestorHandle *sourceDigest = KestorGetDigestDisk(source);
  KestorInfo *info = nullptr;
  uint64_t digestSize = 0;
  int32_t grain = 0;
  error = Kestor_GetInfo(sourceDigest, &info);
  if (error == KESTOR_SUCCESS) {
    DigestLib_FileCopyConfig(source->digest, capacity, &digestSize);
    KestorDBGetIntDefault(sourceDigest, "grain", &grain, 0);
  }
  char *name = KestorExtentFileName(params->descriptorPath, 0xFFFFFFFF, "digest");
  ObjLibExtParams *objParams = nullptr;
  if (error == KESTOR_SUCCESS) {
    /* The digest disk keeps its own capacity: the clone is never smaller than its source. */
    LogInfo("KESTOR-LIB_CLONE   : %s: cloning digest with name='%s', grain=%u, "
            "capacity=%I64u, digest=%I64u.\n",
            kName, name, static_cast<uint32_t>(grain), info->capacity, digestSize);
    error = Kestor_CreateDigestObjExtParams(name, params->createType, -1, params->objParams,
                                            nullptr, &objParams);
  }
  if (error == KESTOR_SUCCESS) {
    KestorCreateParam digest = *params;
    digest.descriptorPath = name;
    digest.grain = grain > 0 ? static_cast<uint32_t>(grain) : params->grain;
    digest.capacity = info->capacity;
    digest.objParams = objParams;
    digest.encryption = nullptr;
    error = KestorCloneGrow(sourceDigest, parentDigest, &digest, nullptr, nullptr, linked);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CLONE   : %s: cloning of the digest failed: %s (%d).\n", kName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  ObjLib_FreeExtParams(&objParams);
  Kestor_FreeInfo(info);
  free(parentDigest);
  if (error != KESTOR_SUCCESS) {
    free(name);
    return error;
  }
  *digestPath = name;
  return KESTOR_SUCCESS;
}

/* The clone driver: a full clone (no parent path, not linked) or a linked one. */
KestorError KestorCloneGrow(KestorHandle *source, const char *parentPath,
                            const KestorCreateParam *given, KestorProgressFn progress,
                            void *progressData, bool linked) {
  if (source == nullptr || given == nullptr || given->descriptorPath == nullptr) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid handle\n");
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError result = Kestor_GetInfo(source, &info);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s Failed to get lib info : %s (%d).\n", "KestorGetEncoding",
            Kestor_ErrorText(result), static_cast<int32_t>(result));
    return result;
  }
  KestorCreateParam params = *given;
  result = CheckParams(source, &params, info, linked);
  ObjLibExtParams *madeObjParams = nullptr;
  if (result == KESTOR_SUCCESS && params.objParams == nullptr) {
    result = CloneTargetObjParams(source, &params, &madeObjParams);
    params.objParams = madeObjParams;
  }
  DiskLinkDeltaInfo used = {};
  if (result == KESTOR_SUCCESS) {
    uint32_t links = linked ? 1 : static_cast<uint32_t>(info->numLinks);
    result = KestorGetSpaceCounters(source, 0, links, &used);
  }
  int32_t type = static_cast<int32_t>(params.createType);
  if (result == KESTOR_SUCCESS && KestorCreateTypeIsZrfsFamily(type)) {
    /* The object clone never succeeds here; only a cancelled one ends the clone. */
    result = KestorCreateNativeClone(source, &params);
    if (result != KESTOR_CANCELLED) {
      LogInfo("KESTOR-LIB_CLONE   : Failed to clone disk using Object Cloning\n");
      result = KESTOR_SUCCESS;
    }
  }
  char *digestPath = nullptr;
  if (result == KESTOR_SUCCESS) {
    result = KestorCloneGrowDigest(source, parentPath, &params, info->capacity, linked,
                                   &digestPath);
    params.childFlags |= digestPath == nullptr ? KESTOR_CHILD_NO_DIGEST : 0;
  }
  if (result == KESTOR_SUCCESS) {
    bool weighted = KestorCreateTypeIsFlat(type) || type == CREATETYPE_ZRFS ||
                    type == CREATETYPE_SE_SPARSE;
    uint64_t usedSectors = used.sums[0] / 512;
    CloneProgress state = {progress, progressData, usedSectors * (weighted ? 2 : 1), 0, 0, true,
                           weighted};
    params.childFlags |= KESTOR_CLONE_CREATING;
    result = linked ? CreateLinked(source, parentPath, &params, &state)
                    : KestorCreateInt(&params, false, false,
                                      static_cast<UnicodeEncoding>(info->encoding),
                                      KestorCloneProgress, &state);
    params.childFlags &= ~KESTOR_CLONE_CREATING;
    state.creating = false;
    if (result == KESTOR_SUCCESS) {
      const KeySafeUserRing *ring =
          params.encryption != nullptr ? params.encryption->ring : nullptr;
      result = FillDestination(source, &params, info, &state, linked);
      if (result != KESTOR_SUCCESS || (params.childFlags & KESTOR_CLONE_DRY_RUN) != 0) {
        KestorError removed = linked ? KestorUnlinkNewChild(params.descriptorPath, ring)
                                         : Kestor_UnlinkDisk(params.descriptorPath, ring);
        if (result == KESTOR_SUCCESS && removed != KESTOR_SUCCESS) {
          LogInfo("KESTOR-LIB_CLONE   : Failed to delete the destination '%s' during the dry run "
                  "clone : %s (%d).\n",
                  params.descriptorPath, Kestor_ErrorText(removed),
                  static_cast<int32_t>(removed));
          result = removed;
        }
      }
    }
  }
  bool dryRun = (params.childFlags & KESTOR_CLONE_DRY_RUN) != 0;
  if (digestPath != nullptr && (result != KESTOR_SUCCESS || dryRun)) {
    linked ? KestorUnlinkNewChild(digestPath, nullptr) : Kestor_UnlinkDisk(digestPath, nullptr);
  }
  free(digestPath);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : Failed to clone : %s (%d).\n", Kestor_ErrorText(result),
            static_cast<int32_t>(result));
  }
  ObjLib_FreeExtParams(&madeObjParams);
  Kestor_FreeInfo(info);
  return result;
}

}  // namespace

KestorError Kestor_Clone(KestorHandle *source, const KestorCreateParam *given,
                         KestorProgressFn progress, void *progressData, uint32_t) {
  return KestorCloneGrow(source, nullptr, given, progress, progressData, false);
}

KestorError Kestor_CloneDisk(KestorHandle *source, const char *parentPath,
                             const KestorCreateParam *given, KestorProgressFn progress,
                             void *progressData, uint32_t flags) {
  if (given == nullptr) {
    LogInfo("KESTOR-LIB_CLONE   : Invalid handle\n");
    return KESTOR_INVAL;
  }
  KestorCreateParam params = *given;
  if ((flags & KESTOR_CLONE_AS_COPIED_CHILD) != 0) {
    params.childFlags |= KESTOR_CLONE_FINALIZE_CHILD;
  }
  return KestorCloneGrow(source, parentPath, &params, progress, progressData, true);
}
