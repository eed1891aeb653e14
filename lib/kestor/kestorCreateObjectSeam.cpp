/* SEAM (disk creation): new files are plain files of mode 0600 until the permission policy
 * and its settings arrive. */
#include "kestor/kestorCreateObjectSeam.h"

#include <cstdlib>

#include "misc/util.h"

#include "win32/winCrtPoison.h"

KestorError KestorCreateObjectWithHint(const char *path, const char *, bool) {
  ObjLibExtParams *ext = nullptr;
  ObjLibError error = ObjLib_CreateExtParams(nullptr, OBJLIB_BE_FILE, OBJLIB_CLASS_VDISK, 0,
                                             nullptr, nullptr, &ext);
  if (ObjLib_IsSuccess(error)) {
    ObjLibCreateParams params = {};
    params.objectID = Util_MustStrdup(path);
    params.openAction = FILEIO_OPEN_CREATE_EMPTY;
    params.access = FILEIO_OPEN_ACCESS_WRITE;
    params.mode = 0600;
    params.extParams = ext;
    error = ObjLib_Create(&params);
    free(params.objectID);
    ObjLib_FreeExtParams(&ext);
  }
  return Kestor_ObjLibErrorToKestor(error);
}
