/* File creation with the permission policy. */
#include "kestor/kestorCreateObject.h"

#include <cstdlib>

#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

// Creates files with a mode taken from the settings' permission policy. KestorCreateObjectWithHint
// calls KestorCreateObjectByPath, which builds a record, passes it to KestorCreateObject and frees
// what it allocated whether or not that worked. KestorCreateObject either fills in access, open
// action and mode itself or leaves the whole creation to the hook.
KestorError KestorCreateObject(ObjLibCreateParams *record, const char *hint, bool truncate) {
  uint32_t mode = 0600;
  switch (kestorSettings.createPermissionMode) {
    case KESTOR_PERMISSION_OWNER:
      break;
    case KESTOR_PERMISSION_EVERYONE:
      mode = 0666;
      break;
    // The hint only appears in the log here; the mode stays at the 0600 set above.
    case KESTOR_PERMISSION_DEFAULT:
      LogInfo("KESTOR-LIB_CREATE   : Cannot get file permission (hint '%s'), using default\n",
              hint != nullptr ? hint : "<none>");
      break;
    default:
      if (kestorSettings.createPermissionHook == nullptr) {
        LogInfo("KESTOR-LIB_CREATE   : No permission hook for permission mode %I64u\n",
                kestorSettings.createPermissionMode);
        return Kestor_ComposeError(KESTOR_INVAL, 0);
      }
      // The record goes over before access, openAction and mode are filled in, so the hook has to
      // choose them itself, and its result is returned as it is.
      return kestorSettings.createPermissionHook(record, hint, truncate);
  }
  record->access = FILEIO_OPEN_ACCESS_WRITE;
  record->openAction = truncate ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE;
  record->mode = mode;
  ObjLibError error = ObjLib_Create(record);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LIB_CREATE   : Cannot create the requested object : %s (%I64u)\n",
            ObjLib_Err2String(error), error);
  }
  return Kestor_ObjLibErrorToKestor(error);
}

KestorError KestorCreateObjectByPath(const char *path, const char *hint, bool truncate) {
  ObjLibExtParams *ext = nullptr;
  ObjLibError error = ObjLib_CreateExtParams(nullptr, OBJLIB_BE_FILE, OBJLIB_CLASS_VDISK, 0,
                                             nullptr, nullptr, &ext);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ObjLibErrorToKestor(error);
  }
  ObjLibCreateParams record = {};
  record.objectID = Util_MustStrdup(path);
  record.extParams = ext;
  KestorError result = KestorCreateObject(&record, hint, truncate);
  free(record.objectID);
  ObjLib_FreeExtParams(&ext);
  return result;
}

// The bool is ignored: an existing file at the path is emptied, not refused.
KestorError KestorCreateObjectWithHint(const char *path, const char *hint, bool) {
  return KestorCreateObjectByPath(path, hint, true);
}
