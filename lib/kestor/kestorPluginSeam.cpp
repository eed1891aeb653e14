/* SEAM (disk plug-ins): no registry yet, so no lock, nothing loaded and nothing to shut down;
 * every load is refused. */
#include "kestor/kestorPluginSeam.h"

#include "win32/winCrtPoison.h"

void KestorPlugin_CreateLock() {}

void KestorPlugin_UnloadAll() {}

void NasPlugin_Shutdown() {}

KestorError KestorPlugin_Load(const char *) {
  return KESTOR_INVAL;
}
