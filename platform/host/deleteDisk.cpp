/*
 * Runs one unlink inside its own library session and reports the outcome as a printed line and a
 * status.
 */
#include "host/deleteDisk.h"

#include <cstdio>
#include <string>

#include "host/openDisk.h"
#include "kestor/kestor.h"
#include "kestor/kestorUnlink.h"

namespace QelKestorHost {

int DeleteDisk(const std::string &path) {
  if (!Kestor_InitLibrary()) {
    std::printf("FAILED: starting the disk library\n");
    return 1;
  }
  const std::string name = LibraryPath(path);
  KestorError error = Kestor_UnlinkDisk(name.c_str(), nullptr);
  if (error != KESTOR_SUCCESS) {
    std::printf("FAILED: deleting %s: %s\n", name.c_str(), Kestor_ErrorText(error));
  } else {
    std::printf("deleted %s\n", name.c_str());
  }
  // Both outcomes come through here, so a started library is stopped before the kept error becomes
  // the status.
  Kestor_Exit();
  return error == KESTOR_SUCCESS ? 0 : 1;
}

}  // namespace QelKestorHost
