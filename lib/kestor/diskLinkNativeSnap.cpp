/*
 * Native snapshots and linked clones of a link, and the preparation of a snapshot, through the
 * entry type's native slots; the new disk names its source as native parent and the source is
 * marked as a parent that native children depend on.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/diskLinkNativeInt.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* NativeSnap, with PrepareNativeSnap when the snapshot is prepared, or the refusal. */
KestorError NeedSnapSlots(const char *fn, const DiskLinkCreateParam *params, bool prepare) {
  const ExtentInterface *type = NativeEntryType(params);
  if (type == nullptr || type->NativeSnap == nullptr ||
      (prepare && type->PrepareNativeSnap == nullptr)) {
    LogInfo("KESTOR-LINK  : %s: No Native SnapExtent for '%s' (%d).\n", fn, params->descriptorPath,
            params->numExtents > 0 ? params->extents[0].type : -1);
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

bool TargetExists(const DiskLinkCreateParam *params) {
  return params->descriptorPath != nullptr && ObjLib_Exists(params->descriptorPath);
}

/* The request (the chain's callers may hand none) and the source's one-extent information. */
KestorError SourceInfo(const char *fn, DiskLink *link, const DiskLinkCreateParam *params,
                       DiskLinkInfo **info) {
  if (params == nullptr || params->numExtents < 1 || params->extents == nullptr ||
      params->descriptorPath == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Invalid create parameters\n", fn);
    return KESTOR_INVAL;
  }
  return NativeOneExtentInfo(fn, link, info);
}

/* A preparation on its way: what its finish needs, kept until the provider answers. */
struct PrepareState {
  DescriptorInfo *desc;
  DiskLinkCreateParam *params; /* its entry holds the two texts below during the type's call */
  char *dir;
  char *sourceObject;
  char *objectName; /* the prepared object's, recorded as "nativeSnapPrepareID" */
  bool noIO;        /* a disk for metadata only records no prepared object */
  KestorCompletionFn done;
  void *doneData;
  KestorProgress progress;
};

/* Records the prepared snapshot in the new descriptor, or removes that descriptor. */
KestorError FinishPrepare(PrepareState *state, KestorError error) {
  static const char kFn[] = "DiskLinkPrepareNativeSnap";
  DescriptorInfo *desc = state->desc;
  if (error == KESTOR_SUCCESS && !state->noIO && state->objectName != nullptr) {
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
  NativeEntryDropSource(state->params);
  free(state->dir);
  free(state->sourceObject);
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
  KestorError error = SourceInfo(kFn, link, params, &info);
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
  char *dir = nullptr;
  char *sourceObject = nullptr;
  if (error == KESTOR_SUCCESS) {
    sourceObject = Util_MustStrdup(info->extentInfos[0]->fileName);
    error = NativeEntryTakesSource(params, sourceObject, &dir);
  }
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
    NativeEntryDropSource(params);
    free(dir);
    free(sourceObject);
    DescriptorFree(desc);
    return error;
  }
  auto *state = new PrepareState{
      desc,
      params,
      dir,
      sourceObject,
      params->extents[0].objectName != nullptr ? Util_MustStrdup(params->extents[0].objectName)
                                               : nullptr,
      (params->nativeFlags & DISKLINK_NATIVE_NO_IO) != 0,
      done,
      doneData,
      KestorProgress{sectors, 0, sectors / 100 + 1, progress, progressData, 0, 0}};
  ExtentNativeRequest request = {};
  request.entry = &params->extents[0];
  request.flags = params->nativeFlags;
  request.progress = &state->progress;
  request.done = done != nullptr ? PrepareDone : nullptr;
  request.doneData = state;
  error = NativeEntryType(params)->PrepareNativeSnap(link->extents, &request);
  if (error == KESTOR_ASYNC && done != nullptr) {
    return KESTOR_ASYNC;
  }
  error = FinishPrepare(state, error);
  delete state;
  return error;
}

namespace {

constexpr uint32_t kSnapfileOpenFlags = OPEN_NOIO | DISKLINK_OPEN_METADATA;

/* The new disk opened for its metadata. */
KestorError OpenSnapfile(const char *path, DiskLink **target) {
  KestorError error = DiskLinkOpen(path, kSnapfileOpenFlags, 0, nullptr, nullptr, target);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : Cannot open snapfile '%s': %s (%d)\n", path, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  }
  return error;
}

/* What one native child in the making holds; `created` says the descriptor is this call's. */
struct NativeChild {
  DiskLink *source;
  const DiskLinkInfo *info;
  DiskLinkCreateParam *params;
  KestorProgress *progress;
  DiskLink *target;
  bool created;
};

ExtentNativeRequest RequestOf(const NativeChild *child, const char *prepareId) {
  ExtentNativeRequest request = {};
  request.entry = &child->params->extents[0];
  request.flags = child->params->nativeFlags;
  request.prepareId = prepareId;
  request.progress = child->progress;
  return request;
}

/* A linked clone: the entry type's clone makes the data under a new linked-clone descriptor. */
KestorError MakeLinkedClone(const char *fn, NativeChild *child) {
  DiskLinkCreateParam *params = child->params;
  if (TargetExists(params)) {
    LogInfo("KESTOR-LINK  :%s: '%s' already exists.\n", fn, params->descriptorPath);
    return KESTOR_INVAL;
  }
  const ExtentInterface *type = NativeEntryType(params);
  if (type->NativeClone == nullptr) {
    LogInfo("KESTOR-LINK  : %s: Object Cloning not supported for '%s'.\n", fn,
            params->descriptorPath);
    return KESTOR_INVAL;
  }
  DescriptorInfo *desc = nullptr;
  KestorError error = DiskLinkCreateNativeDesc(child->source, child->info, params->descriptorPath,
                                               params, true, &desc);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to create descriptor for '%s'.\n", fn,
            params->descriptorPath);
    return error;
  }
  ExtentNativeRequest request = RequestOf(child, nullptr);
  error = type->NativeClone(child->source->extents, &request);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : Linked clone request failed for '%s': %s (%d)\n",
            params->descriptorPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
    DescriptorFree(desc);
    return error;
  }
  error = DiskLinkWriteNativeDesc(params, desc, true);
  child->created = error == KESTOR_SUCCESS;
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Failed to write descriptor for '%s'.\n", fn,
            params->descriptorPath);
  } else {
    error = NativeFinalizeCreated(&params->extents[0]);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to finalize creation of disk '%s': %s (%d)\n", fn,
              params->descriptorPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = OpenSnapfile(params->descriptorPath, &child->target);
  }
  if (error != KESTOR_SUCCESS && params->extents[0].objectName != nullptr) {
    ObjLib_Unlink(params->extents[0].objectName, 0, nullptr); /* the cloned data */
  }
  return error;
}

/* A snapshot: prepared first when the entry type says so (or found prepared already), else
 * under a descriptor written once the provider has made it. */
KestorError MakeSnapshot(const char *fn, NativeChild *child, KestorProgressFn progressFn,
                         void *progressData) {
  DiskLinkCreateParam *params = child->params;
  const ExtentInterface *type = NativeEntryType(params);
  /* A type that cannot say whether its snapshots are prepared takes none. */
  if (type->NativeSnapNeedsPrepare == nullptr) {
    LogInfo("KESTOR-LINK  : %s: No native snapshot preparation answer for '%s'.\n", fn,
            params->descriptorPath);
    return KESTOR_NOTSUPPORTED;
  }
  bool prepare = type->NativeSnapNeedsPrepare(&params->extents[0]);
  KestorError error = NeedSnapSlots(fn, params, prepare);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  if (!prepare) {
    DescriptorInfo *desc = nullptr;
    error = DiskLinkCreateNativeDesc(child->source, child->info, params->descriptorPath, params,
                                     false, &desc);
    ExtentNativeRequest request = RequestOf(child, nullptr);
    if (error == KESTOR_SUCCESS) {
      error = type->NativeSnap(child->source->extents, &request);
    }
    if (error == KESTOR_SUCCESS) {
      error = DiskLinkWriteNativeDesc(params, desc, false);
      child->created = error == KESTOR_SUCCESS;
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LINK  : %s: Failed to write descritor '%s': %s (%d).\n", fn,
                params->descriptorPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
      }
    }
    DescriptorFree(desc);
    return error == KESTOR_SUCCESS ? OpenSnapfile(params->descriptorPath, &child->target) : error;
  }
  if (!TargetExists(params)) {
    error = DiskLinkPrepareNativeSnap(child->source, params, nullptr, nullptr, progressFn,
                                      progressData);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Native PrepareSnap failed for '%s' (%d).\n", fn,
              params->descriptorPath, static_cast<int32_t>(error));
      return error;
    }
    child->created = true;
  }
  error = OpenSnapfile(params->descriptorPath, &child->target);
  char *prepareId = nullptr;
  if (error == KESTOR_SUCCESS) {
    DiskLinkDBGet(child->target, "nativeSnapPrepareID", &prepareId);
    if (prepareId == nullptr) {
      LogInfo("KESTOR-LINK  : Cannot get prepare snap ID from '%s'\n", params->descriptorPath);
      error = KESTOR_INVAL;
    }
  }
  if (error == KESTOR_SUCCESS) {
    ExtentNativeRequest request = RequestOf(child, prepareId);
    error = type->NativeSnap(child->source->extents, &request);
  }
  free(prepareId);
  return error;
}

/* The new disk's data is its source's, so it holds the source's data keys unless the request
 * sealed keys of its own for it. */
KestorError CarryKeys(const DescriptorInfo *source, DescriptorInfo *made) {
  if (made->keySafe != nullptr || source->keySafe == nullptr) {
    return KESTOR_SUCCESS;
  }
  KeySafeError error = KeySafe_Clone(source->keySafe, &made->keySafe);
  if (error != KEYSAFE_SUCCESS) {
    return Kestor_ComposeError(KESTOR_KEYSAFE, static_cast<int64_t>(error));
  }
  made->keyId = source->keyId;
  return KESTOR_SUCCESS;
}

/* The new disk takes the source's content IDs and keys; the source becomes a parent that must
 * stay. */
KestorError MarkNativeParent(const char *fn, DiskLink *source, DiskLink *target,
                             uint64_t deltaBytes) {
  DescriptorInfo *made = target->descriptor;
  if (made->cid != source->descriptor->cid) {
    LogInfo("KESTOR-LINK  :%s(): Destination CID %x is not same as source CID %x\n", fn, made->cid,
            source->descriptor->cid);
    return KESTOR_INVAL;
  }
  DDB_StoreF(made->ddb, "nativeParentCID", "%08x", source->descriptor->cid);
  char *longCid = DDB_Lookup(source->descriptor->ddb, "longContentID");
  if (longCid != nullptr) {
    DDB_Store(made->ddb, "longContentID", longCid);
  }
  free(longCid);
  KestorError error = CarryKeys(source->descriptor, made);
  made->dirty = true;
  if (error == KESTOR_SUCCESS) {
    error = DescriptorWrite(made, target->extents);
  }
  if (error == KESTOR_SUCCESS) {
    DDB_Store(source->descriptor->ddb, "deletable", "false");
    DDB_StoreF(source->descriptor->ddb, "nativeDeltaBytes", "%I64u", deltaBytes);
    source->descriptor->dirty = true;
    error = DescriptorWrite(source->descriptor, source->extents);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s(): Failed to write NATIVEDELTA to '%s'.\n", fn,
            source->descriptor->fileName);
  }
  return error;
}

/* A source in an object store; its snapshots go through the object library. */
bool ObjectBacked(const DiskLinkInfo *info) {
  return !ObjLib_IsFileBackedPath(info->extentInfos[0]->fileName);
}

}  // namespace

KestorError DiskLinkNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                               KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkNativeSnap";
  if (params != nullptr && (params->nativeFlags & DISKLINK_NATIVE_KEEP_DESCRIPTORS) != 0) {
    LogInfo("KESTOR-LINK  :%s: Caller requests to not swizzle descriptors\n", kFn);
  }
  DiskLinkInfo *info = nullptr;
  KestorError error = SourceInfo(kFn, link, params, &info);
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
  bool nested = false;
  if (snapshotOfSnapshot && ObjectBacked(info)) {
    nested = true;
    error = DiskLinkNestedNativeSnap(link, params);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : Nested snapshot failed: %s (%d)\n", Kestor_ErrorText(error),
              static_cast<int32_t>(error));
    }
  } else if (snapshotOfSnapshot) {
    LogInfo("KESTOR-LINK  :%s: Attempting to take a snapshot of '%s' which is already a snapshot "
            "of '%s'\n",
            kFn, params->descriptorPath, link->descriptor->fileName,
            info->nativeParentHint != nullptr ? info->nativeParentHint : "");
    error = KESTOR_INVAL;
  }
  ObjLibExtParams *entryExt = params->extents[0].extParams;
  if (error == KESTOR_SUCCESS && !nested && ObjectBacked(info) && entryExt != nullptr) {
    DDB_Store(entryExt->options, "nimbo.ParentDescriptor", link->descriptor->fileName);
    DDB_Store(entryExt->options, "nimbo.Descriptor", params->descriptorPath);
  }
  KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress, progressData,
                           0, 0};
  NativeChild child = {link, info, params, &record, nullptr, false};
  if (error == KESTOR_SUCCESS && !nested) {
    error = (params->nativeFlags & DISKLINK_NATIVE_LINKED_CLONE) != 0
                ? MakeLinkedClone(kFn, &child)
                : MakeSnapshot(kFn, &child, progress, progressData);
  }
  if (error == KESTOR_SUCCESS && !nested) {
    error = MarkNativeParent(kFn, link, child.target, delta.sums[0]);
  }
  if (child.target != nullptr) {
    DiskLinkClose(child.target);
  }
  if (error != KESTOR_SUCCESS && child.created) {
    File_RemoveFileIfPresent(params->descriptorPath);
  }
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
