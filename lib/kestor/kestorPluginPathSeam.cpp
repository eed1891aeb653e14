/* SEAM (plug-in disks): no plug-in is registered yet, so no path is a plug-in's. */
#include "kestor/kestorPluginPathSeam.h"

char *KestorPluginPrintablePath(const char *) {
  return nullptr;
}

bool KestorPluginServesPath(const char *) {
  return false;
}
