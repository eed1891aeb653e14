/* Disks over a whole physical drive. */
#include "kestor/kestorCreateDevice.h"

#include <cstdlib>

#include "kestor/descriptor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDevice.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

// Checks the request, reads the drive's facts, describes the whole drive as one writable flat
// extent and hands the link to KestorCreateLink. The facts come first because the extent's length
// is derived from them.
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
  bool adapterIDE = param->adapterType == 1;
  // A mismatch is only logged and creation goes on; adapter type 5 skips the comparison.
  if (param->adapterType != 5 && adapterIDE != (facts->isIDE != 0)) {
    LogInfo("KESTOR-LIB_CREATE   : Mismatched adapter type (adapter is %s, device is %s)\n",
            adapterIDE ? "IDE" : "SCSI", facts->isIDE != 0 ? "IDE" : "SCSI");
  }
  ExtentCreateParam entry = {};
  entry.backingFile = Util_MustStrdup(param->device);
  entry.perm = DESCRIPTOR_ACCESS_RW;
  entry.hintFile = const_cast<char *>(param->hint);
  // Lengths count 512-byte sectors: 1,048,576 bytes give 2048.
  entry.length = facts->capacity / 512;
  entry.type = EXTENT_TYPE_FLAT;
  link->numExtents = 1;
  link->extents = &entry;
  error = KestorCreateLink(link, progress, progressData);
  // entry lives in this stack frame, so the caller's link must not keep pointing at it.
  link->numExtents = 0;
  link->extents = nullptr;
  free(entry.backingFile);
  return error;
}
