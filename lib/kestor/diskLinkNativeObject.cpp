/*
 * Native snapshots taken through the object library: the snapshot of a native snapshot, whose
 * object is prepared and snapped in place, and the finishing of a child copied that way. The
 * object back ends decide what preparing, snapping and reverting do to their objects.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileIO.h"
#include "kestor/diskLinkNativeInt.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorProgress.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

KestorError NativeObjectOpen(NativeObject *object, const char *fn, const char *name,
                             const char *extOf) {
  *object = NativeObject{fn, name, 0, nullptr, {}};
  ObjLibOpenParams params = {};
  params.objectID = name;
  params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  params.openAction = FILEIO_OPEN;
  ObjLibError error = ObjLib_Open(&params, &object->handle);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LINK  :%s: Failed to open object %s\n", fn, name);
    return ExtentObjLibFailure(error);
  }
  error = ObjLib_GetExtParams(extOf, nullptr, &object->ext);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LINK  :%s: Failed to get extParams for object %s\n", fn, extOf);
    return ExtentObjLibFailure(error);
  }
  object->request.extParams = object->ext;
  return KESTOR_SUCCESS;
}

void NativeObjectClose(NativeObject *object) {
  if (object->handle != 0) {
    ObjLib_Close(&object->handle);
  }
  ObjLib_FreeExtParams(&object->ext);
  free(object->request.objectID);
  object->request.objectID = nullptr;
}

KestorError NativeObjectPrepare(NativeObject *object, char **prepared) {
  ObjLibError error = ObjLib_PrepareSnapshot(object->handle, &object->request);
  if (ObjLib_IsSuccess(error) && object->request.objectID == nullptr) {
    error = OBJLIB_INVALID; /* a preparation must name what it prepared */
  }
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LINK  :%s: Failed to do an inline prepare for object %s\n", object->fn,
            object->name);
    return ExtentObjLibFailure(error);
  }
  *prepared = object->request.objectID;
  object->request.objectID = nullptr;
  return KESTOR_SUCCESS;
}

KestorError NativeLinkTakesObject(const char *fn, DiskLink *link, const char *prepared) {
  DescriptorExtent *line = &link->descriptor->extents[0];
  char *quoted = NativeRenamedExtentText(line->text, prepared);
  ExtentInfo *info = nullptr;
  KestorError error = link->extents->interface->GetInfo(link->extents, &info);
  if (error == KESTOR_SUCCESS) {
    free(info->fileName);
    info->fileName = Util_MustStrdup(prepared);
    error = link->extents->interface->SetInfo(link->extents, info);
    ExtentFreeInfo(info);
  }
  if (error == KESTOR_SUCCESS) {
    free(line->text);
    line->text = quoted;
    quoted = nullptr;
    link->descriptor->dirty = true;
    error = DescriptorWrite(link->descriptor, link->extents);
  }
  free(quoted);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to update descriptor with new snapshot\n", fn);
  }
  return error;
}

KestorError NativeObjectSnapAndRevert(NativeObject *object, const char *descriptorPath,
                                      const char *revertTo) {
  DDB_Store(object->ext->options, "nimbo.Descriptor", descriptorPath);
  ObjLibError error = ObjLib_Snapshot(object->handle, &object->request);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LINK  :%s: Failed to do temp snapshot for object %s\n", object->fn,
            object->name);
    return ExtentObjLibFailure(error);
  }
  NativeObject target;
  KestorError result = NativeObjectOpen(&target, object->fn, revertTo, revertTo);
  if (result == KESTOR_SUCCESS) {
    error = ObjLib_RevertSnapshot(object->handle, target.handle, nullptr);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-LINK  :%s: Failed to revert object %s to %s\n", object->fn, object->name,
              revertTo);
      result = ExtentObjLibFailure(error);
    }
  }
  NativeObjectClose(&target);
  return result;
}

namespace {

/* The descriptor that names `object`: its own record of it, else the path it was made from. */
char *DescriptorOfObject(const ObjLibExtParams *ext) {
  char *path = DDB_Lookup(ext->options, "nimbo.Descriptor");
  return path != nullptr ? path : DDB_Lookup(ext->options, "nimbo.descriptorPath");
}

/* The native child of a nested snapshot, recording the prepared copy it is finished from. */
KestorError WriteNestedChild(const char *fn, DiskLink *link, const DiskLinkInfo *info,
                             DiskLinkCreateParam *params, const char *prepared) {
  DescriptorInfo *desc = nullptr;
  KestorError error =
      DiskLinkCreateNativeDesc(link, info, params->descriptorPath, params, false, &desc);
  if (error == KESTOR_SUCCESS) {
    DDB_Store(desc->ddb, "nativeCopyPrepareID", prepared);
    DDB_Store(desc->ddb, "forceCreatedLockFile", "TRUE");
    error = DiskLinkWriteNativeDesc(params, desc, true);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to write child descriptor '%s'\n", fn,
            params->descriptorPath);
  }
  return error;
}

}  // namespace

KestorError DiskLinkNestedNativeSnap(DiskLink *link, DiskLinkCreateParam *params) {
  static const char kFn[] = "DiskLinkNestedNativeSnap";
  if ((params->nativeFlags & DISKLINK_NATIVE_HOT_SNAPSHOT) != 0) {
    LogInfo("KESTOR-LINK  :%s: Nested snapshots not supported on hot-snapshots\n", kFn);
    return KESTOR_NOTSUPPORTED;
  }
  DiskLinkInfo *info = nullptr;
  KestorError error = NativeOneExtentInfo(kFn, link, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const char *name = info->extentInfos[0]->fileName;
  NativeObject object;
  error = NativeObjectOpen(&object, kFn, name, name);
  char *roamingPath = error == KESTOR_SUCCESS ? DescriptorOfObject(object.ext) : nullptr;
  if (error == KESTOR_SUCCESS && roamingPath == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Failed to reverse-lookup descriptor for object '%s'\n", kFn, name);
    error = KESTOR_INVAL;
  }
  /* The source itself when it is the object's descriptor: a second open would not see its
   * state. */
  DiskLink *roaming = nullptr;
  bool ownRoaming = false;
  if (error == KESTOR_SUCCESS && strcmp(roamingPath, link->descriptor->fileName) == 0) {
    roaming = link;
  } else if (error == KESTOR_SUCCESS) {
    error = DiskLinkOpen(roamingPath, OPEN_NOIO | DISKLINK_OPEN_METADATA, 0, nullptr, nullptr,
                         &roaming);
    ownRoaming = error == KESTOR_SUCCESS;
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  :%s: Failed to open roaming descriptor '%s'\n", kFn, roamingPath);
    }
  }
  char *prepared = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = NativeObjectPrepare(&object, &prepared);
  }
  if (error == KESTOR_SUCCESS) {
    error = NativeLinkTakesObject(kFn, roaming, prepared);
  }
  bool childWritten = false;
  if (error == KESTOR_SUCCESS) {
    error = WriteNestedChild(kFn, link, info, params, prepared);
    childWritten = error == KESTOR_SUCCESS;
  }
  if (error == KESTOR_SUCCESS) {
    error = NativeObjectSnapAndRevert(&object, roamingPath, prepared);
  }
  if (error != KESTOR_SUCCESS && childWritten) {
    File_RemoveFileIfPresent(params->descriptorPath);
  }
  if (ownRoaming) {
    DiskLinkClose(roaming);
  }
  free(prepared);
  free(roamingPath);
  NativeObjectClose(&object);
  DiskLinkFreeInfo(info);
  return error;
}

namespace {

/* The full path of the link's descriptor and its directory, new texts; INVAL when either cannot
 * be made. */
KestorError DescriptorFullPathAndDir(const char *fn, const DiskLink *link, char **full,
                                     char **dir) {
  const char *name = link->descriptor->fileName;
  *full = File_FullPath(name);
  *dir = nullptr;
  if (*full == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Could not get the full path for '%s'\n", fn, name);
    return KESTOR_INVAL;
  }
  char *base = nullptr;
  File_DirAndBase(*full, dir, &base);
  free(base);
  if (**dir == '\0') {
    LogInfo("KESTOR-LINK  :%s: Could not get the base path for '%s'\n", fn, name);
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

}  // namespace

KestorError DiskLinkFinalizeCopiedChild(DiskLink *link, KestorProgressFn progress,
                                        void *progressData) {
  static const char kFn[] = "DiskLinkFinalizeCopiedChild";
  char *prepareId = nullptr;
  DiskLinkDBGet(link, "nativeCopyPrepareID", &prepareId);
  if (prepareId == nullptr) {
    return KESTOR_SUCCESS;
  }
  char *forced = nullptr;
  DiskLinkDBGet(link, "forceCreatedLockFile", &forced);
  uint32_t snapFlags = forced != nullptr && WinCrt_stricmp(forced, "TRUE") == 0
                           ? OBJLIB_SNAPSHOT_FORCED_LOCK_FILE
                           : 0;
  free(forced);
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of source\n", kFn);
  }
  char *fullPath = nullptr;
  char *dir = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = DescriptorFullPathAndDir(kFn, link, &fullPath, &dir);
  }
  uint64_t sectors = error == KESTOR_SUCCESS ? info->extentInfos[0]->sectors : 0;
  KestorProgress record = {sectors, 0, sectors / 100 + 1, progress, progressData, 0, 0};
  char *parentUri = nullptr;
  if (error == KESTOR_SUCCESS) {
    DiskLinkDBGet(link, "objectParentUri", &parentUri);
    if (parentUri == nullptr) {
      LogInfo("KESTOR-LINK  : %s: Unable to determine objectParentURI in %s\n", kFn,
              link->descriptor->fileName);
      error = KESTOR_INVAL;
    }
  }
  NativeObject object = {};
  if (error == KESTOR_SUCCESS) {
    error = NativeObjectOpen(&object, kFn, info->extentInfos[0]->fileName, parentUri);
    object.request.flags = snapFlags;
  }
  if (object.ext != nullptr) {
    object.ext->baseDir = dir;
  }
  char *prepared = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = NativeObjectPrepare(&object, &prepared);
  }
  if (error == KESTOR_SUCCESS) {
    error = NativeLinkTakesObject(kFn, link, prepared);
  }
  if (error == KESTOR_SUCCESS) {
    error = NativeObjectSnapAndRevert(&object, fullPath, prepareId);
  }
  if (error == KESTOR_SUCCESS) {
    /* The copy it was finished from has served. */
    ObjLib_Unlink(prepareId, 0, nullptr);
    DiskLinkDBRemoveKey(link, "forceCreatedLockFile", true);
    DiskLinkDBRemoveKey(link, "nativeCopyPrepareID", true);
    KestorProgressUpdate(&record, sectors * 512);
  }
  free(prepared);
  NativeObjectClose(&object);
  free(parentUri);
  free(dir);
  free(fullPath);
  DiskLinkFreeInfo(info);
  free(prepareId);
  return error;
}
