/* The glue to a disk's digest. */
#include "kestor/kestorDigest.h"

#include <cstdlib>

#include "file/file.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorSpace.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kNoDigestChild = 0x8;

/* The digest's file name of a disk path: "-digest" before the extension. */
char *DigestFileName(const char *path) {
  char *base = nullptr;
  File_DirAndBase(path, nullptr, &base);
  char *name = KestorExtentFileName(base != nullptr ? base : path, 0xFFFFFFFF, "digest");
  free(base);
  return name;
}

}  // namespace

KestorError Kestor_CreateDigestObjExtParams(const char *name, uint32_t createType,
                                            int32_t backingType, const ObjLibExtParams *,
                                            void *value, ObjLibExtParams **params) {
  static const char kName[] = "Kestor_CreateDigestObjExtParams";
  int32_t type = backingType;
  if (!ObjLib_IsValidBEType(type)) {
    LogInfo("KESTOR-LIB_DIGEST   : %s: Figuring out the most suitable backing type for digest "
            "disk '%s'\n",
            kName, name);
    KestorError error = Kestor_GetDefaultObjType(name, createType, &type);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_DIGEST   :%s : failed to determine digest object type : %s (%d)", kName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return error;
    }
  }
  type = type == OBJLIB_BE_NIMBO ? OBJLIB_BE_NIMBO : OBJLIB_BE_FILE;
  KestorError error = Kestor_CreateObjExtParams(name, createType, type, value, nullptr, params);
  if (error == KESTOR_SUCCESS && ObjLib_BESupportsObjClass(OBJLIB_CLASS_DIGEST, type)) {
    (*params)->objClass = OBJLIB_CLASS_DIGEST;
  }
  return error;
}

KestorError KestorSetDigestMetadata(KestorHandle *source, KestorHandle *dest,
                                    const KestorCreateParam *param) {
  if (source == nullptr || dest == nullptr || !Kestor_HasDigestHandle(source) ||
      (param != nullptr && (param->childFlags & kNoDigestChild) != 0)) {
    return KESTOR_SUCCESS;
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(dest, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  char *name = DigestFileName(info->linkFileNames[0]);
  Kestor_FreeInfo(info);
  error = KestorDBSet(dest, "digestFilename", name, true, true);
  free(name);
  if (error == KESTOR_SUCCESS) {
    error = KestorDBSet(dest, "digestType", "file", true, true);
  }
  return error;
}

KestorError Kestor_HasDigestAndOpened(KestorHandle *handle, bool *opened) {
  *opened = false;
  char *name = nullptr;
  KestorError error = Kestor_DBGet(handle, "digestFilename", false, &name);
  if (error != KESTOR_SUCCESS || name == nullptr) {
    return error;
  }
  if (!Kestor_HasDigestHandle(handle)) {
    LogInfo("KESTOR-LIB_DIGEST   : %s: could not open digest %s for disk  ...exiting.\n",
            "Kestor_HasDigestAndOpened", name);
    free(name);
    return KESTOR_INVAL;
  }
  free(name);
  *opened = true;
  return KESTOR_SUCCESS;
}
