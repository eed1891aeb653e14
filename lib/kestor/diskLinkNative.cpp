/*
 * Native snapshots, reverts, copies of differences and the finishing of a copied child, with the
 * descriptor of a native child that they share.
 */
#include "kestor/diskLinkNative.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorError.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* The information of a link of exactly one extent; the failure lines are the caller's. */
KestorError OneExtentInfo(const char *fn, DiskLink *link, DiskLinkInfo **info) {
  KestorError error = DiskLinkGetInfo(link, info);
  if (error == KESTOR_SUCCESS && (*info)->extentCount != 1) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", fn,
            (*info)->extentCount);
    DiskLinkFreeInfo(*info);
    *info = nullptr;
    return KESTOR_INVAL;
  }
  return error;
}

const ExtentInterface *EntryType(const DiskLinkCreateParam *params) {
  return params->numExtents > 0 ? ExtentTypeToInterface(params->extents[0].type) : nullptr;
}

/* NativeSnap and PrepareNativeSnap both, or the refusal of their snapshot. */
KestorError NeedSnapSlots(const char *fn, const DiskLinkCreateParam *params, bool prepare) {
  const ExtentInterface *type = EntryType(params);
  if (type == nullptr || type->NativeSnap == nullptr ||
      (prepare && type->PrepareNativeSnap == nullptr)) {
    LogInfo("KESTOR-LINK  : %s: No Native SnapExtent for '%s' (%d).\n", fn,
            params->descriptorPath, params->numExtents > 0 ? params->extents[0].type : -1);
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

bool TargetExists(const DiskLinkCreateParam *params) {
  return params->descriptorPath != nullptr && ObjLib_Exists(params->descriptorPath);
}

}  // namespace

namespace {

/* A preparation on its way: what its finish needs, kept until the provider answers. */
struct PrepareState {
  DescriptorInfo *desc;
  char *objectName; /* the prepared object's, recorded as "nativeSnapPrepareID" */
  KestorCompletionFn done;
  void *doneData;
  KestorProgress progress;
};

/* Records the prepared snapshot in the new descriptor, or removes that descriptor. */
KestorError FinishPrepare(PrepareState *state, KestorError error) {
  static const char kFn[] = "DiskLinkPrepareNativeSnap";
  DescriptorInfo *desc = state->desc;
  if (error == KESTOR_SUCCESS && state->objectName != nullptr) {
    DDB_Store(desc->ddb, "nativeSnapPrepareID", state->objectName);
    desc->dirty = true;
    error = DescriptorWriteNew(desc);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to create native snap of '%s' (%d).\n", kFn,
              desc->fileName, static_cast<int32_t>(error));
    }
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: NativeSnap failed: %s\n", kFn, Kestor_ErrorText(error));
    File_RemoveFileIfPresent(desc->fileName);
  } else {
    LogInfo("KESTOR-LINK  : %s: Native snap %s created successfully.\n", kFn, desc->fileName);
  }
  DescriptorFree(desc);
  free(state->objectName);
  return error;
}

/* A snapshot that keeps a digest names its own one beside it. */
void NameTargetDigest(DescriptorInfo *desc) {
  char *present = DDB_Lookup(desc->ddb, "digestFilename");
  if (present == nullptr) {
    return;
  }
  free(present);
  char *digest = KestorExtentFileName(desc->fileName, UINT32_MAX, "digest");
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(digest, &dir, &base);
  DDB_Store(desc->ddb, "digestFilename", base);
  free(dir);
  free(base);
  free(digest);
}

void PrepareDone(void *data, KestorError error) {
  auto *state = static_cast<PrepareState *>(data);
  error = FinishPrepare(state, error);
  state->done(state->doneData, error);
  delete state;
}

}  // namespace

KestorError DiskLinkPrepareNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                                      KestorCompletionFn done, void *doneData,
                                      KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkPrepareNativeSnap";
  DiskLinkInfo *info = nullptr;
  KestorError error = OneExtentInfo(kFn, link, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DescriptorInfo *desc = nullptr;
  if (TargetExists(params)) {
    LogInfo("KESTOR-LINK  :%s: '%s' already exists.\n", kFn, params->descriptorPath);
    error = KESTOR_INVAL;
  } else {
    error = DiskLinkCreateNativeDesc(link, info, params->descriptorPath, params, false, &desc);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  :%s: Failed to clone descriptor: %s\n", kFn, Kestor_ErrorText(error));
    } else {
      NameTargetDigest(desc);
    }
  }
  uint64_t sectors = info->extentInfos != nullptr ? info->extentInfos[0]->sectors : 0;
  DiskLinkFreeInfo(info);
  if (error == KESTOR_SUCCESS) {
    error = NeedSnapSlots(kFn, params, true);
  }
  if (error == KESTOR_SUCCESS) {
    error = DiskLinkWriteNativeDesc(params, desc, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to write descritor '%s': %s (%d).\n", kFn,
              params->descriptorPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  if (error != KESTOR_SUCCESS) {
    DescriptorFree(desc);
    return error;
  }
  auto *state = new PrepareState{desc,
                                 params->extents[0].objectName != nullptr
                                     ? Util_MustStrdup(params->extents[0].objectName)
                                     : nullptr,
                                 done, doneData,
                                 KestorProgress{sectors, 0, sectors / 100 + 1, progress,
                                                progressData, 0, 0}};
  ExtentNativeRequest request = {&params->extents[0], nullptr, nullptr, &state->progress,
                                 done != nullptr ? PrepareDone : nullptr, state};
  error = EntryType(params)->PrepareNativeSnap(link->extents, &request);
  if (error == KESTOR_ASYNC && done != nullptr) {
    return KESTOR_ASYNC;
  }
  error = FinishPrepare(state, error);
  delete state;
  return error;
}

namespace {

/* The snapshot itself once its descriptor is built: the provider, the new descriptor, and the
 * source marked as a parent that native children depend on. */
KestorError TakeSnapshot(DiskLink *link, DiskLinkCreateParam *params, DescriptorInfo *desc,
                         uint64_t deltaBytes, KestorProgress *progress) {
  static const char kFn[] = "DiskLinkNativeSnap";
  ExtentNativeRequest request = {&params->extents[0], nullptr, nullptr, progress, nullptr,
                                 nullptr};
  KestorError error = EntryType(params)->NativeSnap(link->extents, &request);
  if (error == KESTOR_SUCCESS) {
    error = DiskLinkWriteNativeDesc(params, desc, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to write descritor '%s': %s (%d).\n", kFn,
              desc->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  if (error == KESTOR_SUCCESS && desc->cid != link->descriptor->cid) {
    LogInfo("KESTOR-LINK  :%s(): Destination CID %x is not same as source CID %x\n", kFn,
            desc->cid, link->descriptor->cid);
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    DDB_Store(link->descriptor->ddb, "deletable", "false");
    DDB_StoreF(link->descriptor->ddb, "nativeDeltaBytes", "%I64u", deltaBytes);
    link->descriptor->dirty = true;
    error = DescriptorWrite(link->descriptor, link->extents);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s(): Failed to write NATIVEDELTA to '%s'.\n", kFn,
              link->descriptor->fileName);
    }
  }
  if (error != KESTOR_SUCCESS) {
    File_RemoveFileIfPresent(desc->fileName);
  }
  return error;
}

}  // namespace

KestorError DiskLinkNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                               KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkNativeSnap";
  DiskLinkInfo *info = nullptr;
  KestorError error = OneExtentInfo(kFn, link, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLinkDeltaInfo delta = {};
  error = link->interface->GetDeltaInfo(link, &delta);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to get size info of '%s'.\n", kFn,
            link->descriptor->fileName);
  }
  char *linkedClone = DDB_Lookup(link->descriptor->ddb, "isNativeLinkedClone");
  bool snapshotOfSnapshot = error == KESTOR_SUCCESS && link->descriptor->isNativeSnapshot &&
                            (linkedClone == nullptr || WinCrt_stricmp(linkedClone, "true") != 0);
  free(linkedClone);
  if (snapshotOfSnapshot) {
    LogInfo("KESTOR-LINK  :%s: Attempting to take a snapshot of '%s' which is already a snapshot "
            "of '%s'\n",
            kFn, params->descriptorPath, link->descriptor->fileName,
            info->nativeParentHint != nullptr ? info->nativeParentHint : "");
    error = KESTOR_INVAL;
  }
  const ExtentInterface *type = error == KESTOR_SUCCESS ? EntryType(params) : nullptr;
  /* The entry type says whether a snapshot is prepared first; a type that cannot say takes
   * none. */
  if (error == KESTOR_SUCCESS && (type == nullptr || type->NativeSnapNeedsPrepare == nullptr)) {
    LogInfo("KESTOR-LINK  : %s: No native snapshot preparation answer for '%s'.\n", kFn,
            params->descriptorPath);
    error = KESTOR_NOTSUPPORTED;
  }
  bool prepare = error == KESTOR_SUCCESS && type->NativeSnapNeedsPrepare(&params->extents[0]);
  if (error == KESTOR_SUCCESS) {
    error = NeedSnapSlots(kFn, params, prepare);
  }
  if (error == KESTOR_SUCCESS && prepare) {
    /* Snapshots prepared first are taken on the prepared object, which no back end of this
     * system makes. */
    LogInfo("KESTOR-LINK  : %s: Native PrepareSnap failed for '%s' (%d).\n", kFn,
            params->descriptorPath, static_cast<int32_t>(KESTOR_NOTSUPPORTED));
    error = KESTOR_NOTSUPPORTED;
  }
  DescriptorInfo *desc = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = DiskLinkCreateNativeDesc(link, info, params->descriptorPath, params, false, &desc);
  }
  if (error == KESTOR_SUCCESS) {
    KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress,
                             progressData, 0, 0};
    error = TakeSnapshot(link, params, desc, delta.sums[0], &record);
  }
  DescriptorFree(desc);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to create native snapshot of '%s' (%d).\n", kFn,
            link->descriptor->fileName, static_cast<int32_t>(error));
  } else {
    LogInfo("KESTOR-LINK  : %s: Native snapshot %s created successfully.\n", kFn,
            params->descriptorPath);
  }
  DiskLinkFreeInfo(info);
  return error;
}

KestorError DiskLinkRevert(DiskLink *link, DiskLink *other, KestorProgressFn progress,
                           void *progressData, uint32_t flags) {
  static const char kFn[] = "DiskLinkRevert";
  if ((flags & 0x3) == 0x3) {
    LogInfo("KESTOR-LINK  :%s: Invalid flags passed %x\n", kFn, flags);
    return KESTOR_INVAL;
  }
  if (link->descriptor->kind != DESCRIPTOR_KIND_NORMAL ||
      other->descriptor->kind != DESCRIPTOR_KIND_NORMAL) {
    LogInfo("KESTOR-LINK  :%s: Invalid descriptor type given\n", kFn);
    return KESTOR_INVAL;
  }
  DiskLinkInfo *info = nullptr;
  DiskLinkInfo *otherInfo = nullptr;
  KestorError error = OneExtentInfo(kFn, link, &info);
  if (error == KESTOR_SUCCESS) {
    error = OneExtentInfo(kFn, other, &otherInfo);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of link: %s\n", kFn, Kestor_ErrorText(error));
  }
  const ExtentInterface *type = error == KESTOR_SUCCESS ? link->extents->interface : nullptr;
  if (type != nullptr && type->Revert == nullptr) {
    error = KESTOR_NOTSUPPORTED;
  }
  if (error == KESTOR_SUCCESS) {
    KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress, progressData,
                             0, 0};
    ExtentNativeRequest request = {nullptr, other->extents, nullptr, &record, nullptr, nullptr};
    error = type->Revert(link->extents, &request);
  }
  if (error == KESTOR_SUCCESS && (flags & 0x2) == 0) {
    DDB *ddb = link->descriptor->ddb;
    char *relative = nullptr;
    if ((flags & 0x1) != 0) {
      relative = otherInfo->nativeParentHint != nullptr
                     ? Util_MustStrdup(otherInfo->nativeParentHint)
                     : nullptr;
    } else {
      error = KestorGetRelativeParentName(info->fileName, otherInfo->fileName, &relative);
    }
    if (relative != nullptr) {
      DDB_Store(ddb, "nativeParentHint", relative);
    } else {
      DDB_Erase(ddb, "nativeParentHint");
    }
    free(relative);
    link->descriptor->cid = otherInfo->cid;
    for (const char *key : {"longContentID", "nativeParentCID"}) {
      char *value = DDB_Lookup(other->descriptor->ddb, key);
      if (value != nullptr) {
        DDB_Store(ddb, key, value);
      }
      free(value);
    }
    link->descriptor->dirty = true;
    if (error == KESTOR_SUCCESS) {
      error = DescriptorWrite(link->descriptor, link->extents);
    }
  }
  DiskLinkFreeInfo(otherInfo);
  DiskLinkFreeInfo(info);
  return error;
}

KestorError DiskLinkCopyDiffs(DiskLink *link, DiskLink *target, KestorProgressFn progress,
                              void *progressData) {
  static const char kFn[] = "DiskLinkCopyDiffs";
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of link for %s: %s (%d)\n", kFn,
            link->descriptor->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  if (info->nativeParentHint == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Given source object '%s' is not a native snapshot!\n", kFn,
            info->fileName);
    DiskLinkFreeInfo(info);
    return KESTOR_INVAL;
  }
  if (info->nativeParentHint[0] == '\0') {
    LogInfo("KESTOR-LINK  :%s: Unable to determine native parent!\n", kFn);
    DiskLinkFreeInfo(info);
    return KESTOR_INVAL;
  }
  char *parentPath = nullptr;
  error = KestorResolveExtentPath(info->fileName, info->nativeParentHint, true, &parentPath);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get full parent path for '%s': %s (%d)\n", kFn,
            info->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    DiskLinkFreeInfo(info);
    return error;
  }
  DiskLink *parent = nullptr;
  error = DiskLinkOpen(parentPath, OPEN_NOIO, 0, nullptr, nullptr, &parent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Cannot open parent '%s': %s (%d)\n", kFn, parentPath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  bool single = parent != nullptr && info->extentCount == 1 &&
                parent->descriptor->numExtents == 1 && target->descriptor->numExtents == 1;
  if (error == KESTOR_SUCCESS && !single) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", kFn,
            info->extentCount);
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    const ExtentInterface *type = target->extents->interface;
    if (type->CopyDiffs == nullptr) {
      error = KESTOR_NOTSUPPORTED;
    } else {
      KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress,
                               progressData, 0, 0};
      ExtentNativeRequest request = {nullptr, link->extents, target->extents, &record, nullptr,
                                     nullptr};
      error = type->CopyDiffs(parent->extents, &request);
    }
  }
  if (parent != nullptr) {
    DiskLinkClose(parent);
  }
  free(parentPath);
  DiskLinkFreeInfo(info);
  return error;
}

KestorError DiskLinkFinalizeCopiedChild(DiskLink *link, KestorProgressFn, void *) {
  static const char kFn[] = "DiskLinkFinalizeCopiedChild";
  char *prepareId = nullptr;
  DiskLinkDBGet(link, "nativeCopyPrepareID", &prepareId);
  if (prepareId == nullptr) {
    return KESTOR_SUCCESS;
  }
  char *parentUri = nullptr;
  DiskLinkDBGet(link, "objectParentUri", &parentUri);
  KestorError error = KESTOR_NOTSUPPORTED;
  if (parentUri == nullptr) {
    LogInfo("KESTOR-LINK  : %s: Unable to determine objectParentURI in %s\n", kFn,
            link->descriptor->fileName);
    error = KESTOR_INVAL;
  } else {
    ObjLibExtParams *ext = nullptr;
    ObjLibError objError = ObjLib_GetExtParams(parentUri, nullptr, &ext);
    if (!ObjLib_IsSuccess(objError)) {
      LogInfo("KESTOR-LINK  :%s: Failed to get extParams for object %s\n", kFn, parentUri);
      error = ExtentObjLibFailure(objError);
    } else {
      /* The object's snapshot comes next; no back end of this system takes one. */
      LogInfo("KESTOR-LINK  :%s: Failed to do an inline prepare for object %s\n", kFn,
              parentUri);
      ObjLib_FreeExtParams(&ext);
    }
  }
  free(parentUri);
  free(prepareId);
  return error;
}
