/* Printable paths. */
#include "kestor/kestorPath.h"

#include <cstring>

#include "kestor/kestorPluginPathSeam.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

const char *const kCredentialSchemes[] = {
    "authd://", "zela-nfc://", "zela-nfcssl://", "ha-nfc://", "ha-nfcssl://",
};

bool HasCredentialScheme(const char *path) {
  for (const char *scheme : kCredentialSchemes) {
    if (Util_HasPrefixNoCase(path, scheme)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void KestorScrubPath(char *path) {
  if (path == nullptr || !HasCredentialScheme(path)) {
    return;
  }
  char *at = strchr(path, '@');
  char *colon = at == nullptr ? nullptr : strchr(at, ':');
  if (colon != nullptr) {
    colon[strcspn(colon, "?!")] = '\0';
  }
}

char *KestorPrintablePath(const char *path) {
  char *printable = KestorPluginPrintablePath(path);
  if (printable == nullptr) {
    printable = Util_MustStrdup(path);
    KestorScrubPath(printable);
  }
  return printable;
}
