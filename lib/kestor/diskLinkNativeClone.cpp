/*
 * Native clones of a link: through the entry type's own clone, or file by file through the NAS
 * offload plug-in that claims the destination's file system.
 */
#include <cstdlib>

#include "kestor/diskLinkNative.h"
#include "kestor/kestorError.h"
#include "kestor/nasPlugin.h"
#include "log/log.h"
#include "objlib/objLib.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kFileStatusExists = 3;

}  // namespace

KestorError DiskLinkNativeClone(DiskLink *link, DiskLinkCreateParam *params,
                                KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkNativeClone";
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of source: %s\n", kFn, Kestor_ErrorText(error));
    return error;
  }
  if (params->descriptorPath != nullptr && ObjLib_Exists(params->descriptorPath)) {
    LogInfo("KESTOR-LINK  : File '%s' already exists.\n", params->descriptorPath);
    error = Kestor_ComposeError(KESTOR_FILEIO, kFileStatusExists);
  } else if (info->extentCount != 1) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", kFn,
            info->extentCount);
    error = KESTOR_INVAL;
  } else if (params->numExtents < 1 ||
             ExtentTypeToInterface(params->extents[0].type)->NativeClone == nullptr) {
    LogInfo("KESTOR-LINK  : %s: Object Cloning not supported for '%s'.\n", kFn,
            params->descriptorPath != nullptr ? params->descriptorPath : "");
    error = KESTOR_INVAL;
  } else {
    KestorProgress record = {info->extentInfos[0]->sectors, 0,
                             info->extentInfos[0]->sectors / 100 + 1, progress, progressData, 0,
                             0};
    ExtentNativeRequest request = {&params->extents[0], nullptr, nullptr, &record, nullptr,
                                   nullptr};
    error = ExtentTypeToInterface(params->extents[0].type)->NativeClone(link->extents, &request);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  ::Clone failed : %s\n", Kestor_ErrorText(error));
    } else {
      bool created = false;
      error = DescriptorCreate(params, link->dataKey, nullptr, nullptr, true, &created);
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LINK  :%s :Clone failed to write descriptor: %s\n", kFn,
                Kestor_ErrorText(error));
      } else {
        ObjLibError finalized =
            ObjLib_FinalizeCreate(params->extents[0].objectName, params->extents[0].extParams);
        if (!ObjLib_IsSuccess(finalized)) {
          error = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(finalized));
          LogInfo("KESTOR-LINK  :%s: Failed to finalize creation of cloned disk: %s (%d)\n", kFn,
                  Kestor_ErrorText(error), static_cast<int32_t>(error));
        }
      }
      if (error != KESTOR_SUCCESS && params->extents[0].objectName != nullptr) {
        ObjLib_Unlink(params->extents[0].objectName, 0, nullptr);
      }
    }
  }
  DiskLinkFreeInfo(info);
  return error;
}

KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *,
                                    KestorProgressFn progress, void *progressData) {
  static const char kFn[] = "DiskLinkNativeZrfsClone";
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(source, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLinkInfo *targetInfo = nullptr;
  if (target != nullptr) {
    error = DiskLinkGetInfo(target, &targetInfo);
    if (error == KESTOR_SUCCESS && (targetInfo->createType != info->createType ||
                                    targetInfo->extentCount != info->extentCount)) {
      error = KESTOR_INVAL;
    }
  }
  KestorProgress record = {source->capacity, 0, source->capacity / 100 + 1, progress,
                           progressData, 0, 0};
  if (error == KESTOR_SUCCESS && target != nullptr) {
    for (int32_t i = 0; i < info->extentCount && error == KESTOR_SUCCESS; i++) {
      const char *from = info->extentInfos[i]->fileName;
      const char *to = targetInfo->extentInfos[i]->fileName;
      error = Kestor_NasPluginClone(from, to, flags, progress != nullptr ? &record : nullptr);
      if (error == KESTOR_SUCCESS) {
        LogInfo("KESTOR-LINK  : %s: Natively cloned from '%s' to '%s' successfully.\n", kFn, from,
                to);
      }
    }
  } else if (error == KESTOR_SUCCESS) {
    /* A new clone: every extent is offloaded before any file is made, so the first refusal
     * leaves nothing behind. */
    error = info->extentCount > 0
                ? Kestor_NasPluginClone(info->extentInfos[0]->fileName, targetPath, flags,
                                        progress != nullptr ? &record : nullptr)
                : KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: Native clone created successfully.\n", kFn);
  } else {
    LogInfo("KESTOR-LINK  : %s: Failed to create native clone. (%d).\n", kFn,
            static_cast<int32_t>(error));
  }
  DiskLinkFreeInfo(targetInfo);
  DiskLinkFreeInfo(info);
  return error;
}
