/*
 * Native clones of a link: through the entry type's own clone, or file by file through the NAS
 * offload plug-in that claims the destination's file system.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/diskLinkNativeInt.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorError.h"
#include "kestor/nasPlugin.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "objlib/objLib.h"

#include "win32/winCrtPoison.h"

namespace {

// Goes into the composed KESTOR_FILEIO error as its detail, so that a caller can tell an existing
// destination from other file errors.
constexpr uint32_t kFileStatusExists = 3;

}  // namespace

// The entry type clones the object first, then the descriptor is written, and last the object is
// finalized. In this order no descriptor is written for an object that could not be cloned. Each
// stage runs only if the one before it succeeded, and the cleanup at the end runs for all of them.
KestorError DiskLinkNativeClone(DiskLink *link, DiskLinkCreateParam *params,
                                KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkNativeClone";
  DiskLinkInfo *info = nullptr;
  char *dir = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of source: %s\n", kFn, Kestor_ErrorText(error));
    return error;
  }
  // Parameters without a descriptor path skip this test. It comes before anything is created, so
  // an existing disk is left as it was.
  if (params->descriptorPath != nullptr && ObjLib_Exists(params->descriptorPath)) {
    LogInfo("KESTOR-LINK  : File '%s' already exists.\n", params->descriptorPath);
    error = Kestor_ComposeError(KESTOR_FILEIO, kFileStatusExists);
  } else if (info->extentCount != 1) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", kFn,
            info->extentCount);
    error = KESTOR_INVAL;
  } else {
    // Lends the entry the new disk's directory and the source's file name, which the type's clone
    // call needs. Both are taken back before dir and info are freed.
    error = NativeEntryTakesSource(params, info->extentInfos[0]->fileName, &dir);
  }
  const ExtentInterface *type = error == KESTOR_SUCCESS ? NativeEntryType(params) : nullptr;
  // Parameters without entries also end here, since they have no type. The result is INVAL and not
  // NOTSUPPORTED, unlike an empty slot in DiskLinkRevert.
  if (error == KESTOR_SUCCESS && (type == nullptr || type->NativeClone == nullptr)) {
    LogInfo("KESTOR-LINK  : %s: Object Cloning not supported for '%s'.\n", kFn,
            params->descriptorPath != nullptr ? params->descriptorPath : "");
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    // Progress is measured in the source extent's sectors, and the third value is a hundredth of
    // them plus one: 204800 sectors give 2049.
    KestorProgress record = {info->extentInfos[0]->sectors, 0,
                             info->extentInfos[0]->sectors / 100 + 1, progress, progressData, 0,
                             0};
    ExtentNativeRequest request = {};
    request.entry = &params->extents[0];
    request.flags = params->nativeFlags;
    request.progress = &record;
    error = type->NativeClone(link->extents, &request);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  ::Clone failed : %s\n", Kestor_ErrorText(error));
    } else {
      bool created = false;
      // The source link's data key goes along, as the new descriptor describes a copy of the
      // source's data.
      error = DescriptorCreate(params, link->dataKey, nullptr, nullptr, true, &created);
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LINK  :%s :Clone failed to write descriptor: %s\n", kFn,
                Kestor_ErrorText(error));
      } else {
        error = NativeFinalizeCreated(&params->extents[0]);
        if (error != KESTOR_SUCCESS) {
          LogInfo("KESTOR-LINK  :%s: Failed to finalize creation of cloned disk: %s (%d)\n", kFn,
                  Kestor_ErrorText(error), static_cast<int32_t>(error));
        }
      }
      // Reached only when the clone itself succeeded, so the object exists. A failed descriptor or
      // finalize step removes it again, so that no object is left without a usable disk.
      if (error != KESTOR_SUCCESS && params->extents[0].objectName != nullptr) {
        ObjLib_Unlink(params->extents[0].objectName, 0, nullptr);
      }
    }
  }
  // Has to come before the two frees below, because the entry still points at dir and at a name
  // inside info. It also runs after early failures, when dir is null.
  NativeEntryDropSource(params);
  free(dir);
  DiskLinkFreeInfo(info);
  return error;
}

namespace {

/* The create types whose server-side file names are known. */
bool HasServerSideName(int32_t createType) {
  // CloneNew has to predict the name of each extent file before the plug-in creates it. A create
  // type outside this list makes it return INVAL.
  switch (createType) {
    case CREATETYPE_ZRFS:
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_ZRFS_SPARSE:
    case CREATETYPE_ZRFS_RDM:
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
    case CREATETYPE_SE_SPARSE:
    case CREATETYPE_DROVA_SPARSE:
      return true;
    default:
      return false;
  }
}

/* The extent line text naming `path`'s base name. */
char *RenamedExtentText(const char *text, const char *path) {
  char *dir = nullptr;
  char *base = nullptr;
  // Only the base name goes into the line: /vol/a/new.dat gives "new.dat" in quotes, followed by
  // the rest of the old line.
  File_DirAndBase(path, &dir, &base);
  char *renamed = NativeRenamedExtentText(text, base);
  free(dir);
  free(base);
  return renamed;
}

// The count limits removal to files this clone has tried to create. Names beyond it were never
// handed to the plug-in.
void RemoveFiles(const std::vector<char *> &names, size_t count) {
  for (size_t i = 0; i < count; i++) {
    File_RemoveFileIfPresent(names[i]);
  }
}

/* A new clone at `targetPath`: each extent offloaded to a file named for the create type, a
 * descriptor naming the source as native parent, and the source marked as that parent. */
KestorError CloneNew(DiskLink *source, const DiskLinkInfo *info, const char *targetPath,
                     uint32_t flags, KestorProgress *progress) {
  static const char kFn[] = "DiskLinkNativeZrfsCloneNew";
  // Later loops use one index for the source's information, the names and the copied descriptor's
  // extents, so the two counts must agree or an index would run past an array.
  if (!HasServerSideName(info->createType) ||
      info->extentCount != source->descriptor->numExtents) {
    return KESTOR_INVAL;
  }
  char *typeName = KestorTypeFileName(info->createType, targetPath);
  std::vector<char *> names;
  for (int32_t i = 0; i < info->extentCount; i++) {
    names.push_back(KestorSplitExtentName(typeName, static_cast<uint32_t>(i)));
  }
  free(typeName);
  KestorError error = KESTOR_SUCCESS;
  // Every name is tested before the first offload, so a clash on the last extent is found while
  // nothing has been created and there is nothing to undo.
  for (int32_t i = 0; i < info->extentCount && error == KESTOR_SUCCESS; i++) {
    if (ObjLib_Exists(names[i]) || ObjLib_Exists(targetPath)) {
      LogInfo("KESTOR-LINK  : Failed to clone '%s' -> '%s'. The destination file already "
              "exists.\n",
              info->extentInfos[i]->fileName, names[i]);
      error = Kestor_ComposeError(KESTOR_FILEIO, kFileStatusExists);
    }
  }
  size_t made = 0;
  // The counter also advances after a failing call, so it includes the file that failed. If the
  // second of three extents fails, made is 2, and the cleanup removes the first file and whatever
  // the second call left behind.
  for (; error == KESTOR_SUCCESS && made < names.size(); made++) {
    error = Kestor_NasPluginClone(info->extentInfos[made]->fileName, names[made], flags, progress);
    if (error == KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s(): Created snapfile '%s' successfully.\n", kFn, names[made]);
    }
  }
  DescriptorInfo *desc = nullptr;
  if (error == KESTOR_SUCCESS) {
    // Empty parameters are enough here: the function reads them only for the first entry's back
    // end, and the extent names are set below.
    DiskLinkCreateParam none = {};
    error = DiskLinkCreateNativeDesc(source, info, targetPath, &none, false, &desc);
  }
  if (error == KESTOR_SUCCESS) {
    for (int32_t i = 0; i < desc->numExtents; i++) {
      // The copied lines still name the source's files. Each gets its clone's file name and keeps
      // the rest of its text, and the old text is freed only after the new one has been built from
      // it.
      char *text = RenamedExtentText(desc->extents[i].text, names[i]);
      free(desc->extents[i].text);
      desc->extents[i].text = text;
    }
    // DiskLinkCreateNativeDesc has just stored the source's extent name under this key. The clone
    // made here is recorded without it.
    DDB_Erase(desc->ddb, "objectParentUri");
    DDB_StoreF(desc->ddb, "immutableLength", "%I64u", source->capacity);
    DDB_Store(desc->ddb, "nativeDeltaBytesIsEstimate", "no");
    error = DescriptorWriteNew(desc);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s(): Failed to write native clone descriptor '%s'.\n", kFn,
              targetPath);
    }
  }
  DescriptorFree(desc);
  DiskLinkDeltaInfo delta = {};
  // The source is marked only once the child's descriptor is on disk. If the source cannot report
  // its delta, this step is skipped and the clone still counts as a success.
  if (error == KESTOR_SUCCESS && source->interface->GetDeltaInfo(source, &delta) == KESTOR_SUCCESS) {
    DDB *ddb = source->descriptor->ddb;
    DDB_StoreF(ddb, "nativeDeltaBytes", "%I64u", delta.sums[0]);
    DDB_Store(ddb, "nativeDeltaBytesIsEstimate", "no");
    // The child now depends on the source as its native parent, so the source is recorded as not
    // deletable. DiskLinkCreateNativeDesc erases this key from its copies, so a child does not
    // inherit the mark.
    DDB_Store(ddb, "deletable", "false");
    source->descriptor->dirty = true;
    error = DescriptorWrite(source->descriptor, source->extents);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s(): Failed to write  NATIVEDELTA, NATIVEDELTAISESTIMATE and "
              "DELETABLE DDBs to '%s'.\n",
              kFn, source->descriptor->fileName);
      // The child's descriptor is already written at this point and goes first; its extent files
      // follow in the common cleanup below.
      File_RemoveFileIfPresent(targetPath);
    }
  }
  if (error != KESTOR_SUCCESS) {
    // After a refusal in the existence test made is still 0, so the files that were already there
    // are kept.
    RemoveFiles(names, made);
    LogInfo("KESTOR-LINK  : %s: Failed to create native clone '%s' (%d).\n", kFn, targetPath,
            static_cast<int32_t>(error));
  } else {
    LogInfo("KESTOR-LINK  : %s: Native clone %s created successfully.\n", kFn, targetPath);
  }
  // The names are allocated texts held as plain pointers, so the vector does not free them itself.
  for (char *name : names) {
    free(name);
  }
  return error;
}

/* Each extent of the source offloaded onto the matching extent of an existing target. */
KestorError CloneExisting(const DiskLinkInfo *info, const DiskLinkInfo *targetInfo,
                          uint32_t flags, KestorProgress *progress) {
  static const char kFn[] = "DiskLinkNativeZrfsCloneExisting";
  KestorError error = KESTOR_SUCCESS;
  // The target's extents are reached by the source's index, which relies on the caller having
  // compared the counts. The loop stops at the first failure, and extents already cloned keep
  // their new content.
  for (int32_t i = 0; i < info->extentCount && error == KESTOR_SUCCESS; i++) {
    const char *from = info->extentInfos[i]->fileName;
    const char *to = targetInfo->extentInfos[i]->fileName;
    error = Kestor_NasPluginClone(from, to, flags, progress);
    if (error == KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Natively cloned from '%s' to '%s' successfully.\n", kFn, from,
              to);
    }
  }
  if (error == KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Native clone created successfully.\n", kFn);
  } else {
    LogInfo("KESTOR-LINK  : %s: Failed to create native clone. (%d).\n", kFn,
            static_cast<int32_t>(error));
  }
  return error;
}

}  // namespace

// With a target the source is cloned onto its existing extents and targetPath is not used. Without
// one a new disk is created at targetPath. The encryption argument is unnamed and has no effect
// here.
KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *,
                                    KestorProgressFn progress, void *progressData) {
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(source, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLinkInfo *targetInfo = nullptr;
  if (target != nullptr) {
    error = DiskLinkGetInfo(target, &targetInfo);
    // Extents are paired by index, so both disks need the same create type and the same number of
    // extents.
    if (error == KESTOR_SUCCESS && (targetInfo->createType != info->createType ||
                                    targetInfo->extentCount != info->extentCount)) {
      error = KESTOR_INVAL;
    }
  }
  KestorProgress record = {source->capacity, 0, source->capacity / 100 + 1, progress,
                           progressData, 0, 0};
  // Without a callback the plug-in gets no record at all. With one, a single record sized to the
  // whole disk serves all extents in turn.
  KestorProgress *tracked = progress != nullptr ? &record : nullptr;
  if (error == KESTOR_SUCCESS) {
    error = target != nullptr ? CloneExisting(info, targetInfo, flags, tracked)
                              : CloneNew(source, info, targetPath, flags, tracked);
  }
  DiskLinkFreeInfo(targetInfo);
  DiskLinkFreeInfo(info);
  return error;
}
