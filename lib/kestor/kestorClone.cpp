#include "kestor/kestorClone.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kestor/createType.h"
#include "kestor/diskChainCopy.h"
#include "kestor/kestor.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSidecar.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "log/log.h"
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
  error = KestorSidecarClone(source, dest, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Sidecar clone failed: %s\n", "KestorCloneDone",
            Kestor_ErrorText(error));
  }
  error = KestorSidecarReinit(dest, true);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : %s: Failed to reinitialize sidecars: %s.\n", "KestorCloneDone",
            Kestor_ErrorText(error));
  }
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
  if (params->createType != CREATETYPE_CUSTOM) {
    params->capacity = info->capacity;
  } else if (params->capacity != info->capacity) {
    LogInfo("KESTOR-LIB_CLONE   : The total capacity of your disk is different than the "
            "source.\n");
    return KESTOR_INVAL;
  }
  if (Kestor_BlockTrackIsActive(source) &&
      !KestorCreateTypeAllowsChangeTracking(static_cast<int32_t>(params->createType))) {
    LogInfo("KESTOR-LIB_CLONE   : Change tracking not supported for disk type %d\n",
            static_cast<int32_t>(params->createType));
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

}  // namespace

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

/* Deletes a destination. The delete by path takes disks of one link only, so a linked
 * destination, which nothing else uses yet, first forgets its parent. */
KestorError UnlinkDestination(const char *path, const KeySafeUserRing *ring, bool linked) {
  if (linked) {
    KestorHandle *dest = nullptr;
    KestorError error = KestorOpenInt(path, false, true, KESTOR_POST_CREATE_OPEN_FLAGS,
                                      reinterpret_cast<uint64_t>(ring), &dest, nullptr, nullptr);
    KestorInfo *info = nullptr;
    if (error == KESTOR_SUCCESS) {
      error = Kestor_GetInfo(dest, &info);
    }
    if (error == KESTOR_SUCCESS) {
      free(info->parentFileNameHint);
      info->parentFileNameHint = nullptr;
      info->parentCid = DESCRIPTOR_NO_PARENT_CID;
      error = Kestor_UpdateInfo(dest, info);
    }
    Kestor_FreeInfo(info);
    if (dest != nullptr) {
      KestorError closed = Kestor_CloseHandle(dest);
      error = error != KESTOR_SUCCESS ? error : closed;
    }
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return Kestor_UnlinkDisk(path, ring);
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
  DiskLinkDeltaInfo used = {};
  if (result == KESTOR_SUCCESS) {
    uint32_t links = linked ? 1 : static_cast<uint32_t>(info->numLinks);
    result = KestorGetSpaceCounters(source, 0, links, &used);
  }
  if (result == KESTOR_SUCCESS) {
    int32_t type = static_cast<int32_t>(params.createType);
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
      bool dryRun = (params.childFlags & KESTOR_CLONE_DRY_RUN) != 0;
      if (result != KESTOR_SUCCESS || dryRun) {
        KestorError removed = UnlinkDestination(params.descriptorPath, ring, linked);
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
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CLONE   : Failed to clone : %s (%d).\n", Kestor_ErrorText(result),
            static_cast<int32_t>(result));
  }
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
