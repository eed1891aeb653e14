/* Disks over a whole physical drive. */
#include "kestor/kestorCreateFullDevice.h"

#include <cstdlib>

#include "kestor/descriptor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

ObjLibError KestorOpenDrive(const char *path, uint32_t access, ObjLibHandle *handle) {
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = access;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = kestorSettings.bufferedIOManager;
  params.objClass = OBJLIB_CLASS_VDISK;
  return ObjLib_Open(&params, handle);
}

KestorError KestorDeviceFacts(const char *path, KestorDriveFacts *facts) {
  if (!Kestor_IsPhysicalDrivePath(path)) {
    LogInfo("KESTOR-DEVCRW: '%s' does not appear to be a valid device.\n",
            path != nullptr ? path : "");
    return KESTOR_INVALIDDEVICE;
  }
  ObjLibHandle handle = 0;
  ObjLibError opened =
      KestorOpenDrive(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, &handle);
  if (!ObjLib_IsSuccess(opened)) {
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened));
  }
  KestorError error = DeviceCreateHost_GetDriveFacts(handle, &facts->capacityBytes,
                                                     &facts->logicalSectorSize,
                                                     &facts->physicalSectorSize);
  ObjLib_Close(&handle);
  return error;
}

KestorError KestorCreateFullDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                   KestorProgressFn progress, void *progressData,
                                   KestorDriveFacts *facts) {
  if (param->device == nullptr) {
    return KESTOR_INVAL;
  }
  KestorError error = KestorDeviceFacts(param->device, facts);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  ExtentCreateParam entry = {};
  entry.backingFile = Util_MustStrdup(param->device);
  entry.perm = DESCRIPTOR_ACCESS_RW;
  entry.hintFile = const_cast<char *>(param->hint);
  entry.length = facts->capacityBytes / 512;
  entry.type = EXTENT_TYPE_FLAT;
  link->numExtents = 1;
  link->extents = &entry;
  error = KestorCreateLink(link, progress, progressData);
  link->numExtents = 0;
  link->extents = nullptr;
  free(entry.backingFile);
  return error;
}
