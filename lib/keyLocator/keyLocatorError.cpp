/*
 * Texts of the locator result codes.
 */
#include "keyLocator/keyLocator.h"
#include "win32/winCrtPoison.h"

static const char *const kErrorTexts[] = {
    "The operation completed successfully.",
    "Memory exhausted.",
    "Unknown error.",
    "Key locator cache not enabled.",
    "Collision in key locator cache.",
    "Exported cache is bad.",
    "Key locator is of the wrong type.",
    "Exported key locator is invalid.",
    "Illegal locator type.",
    "Invalid element building URL.",
    "Crypto operation failed.",
    "KeyLocator module not initialized.",
    "NULL callback prevents locator follow.",
    "Bad parameter.",
    "Key was not found in the cache.",
};

const char *KeyLocatorError_ToString(KeyLocatorError error) {
  if (error < sizeof kErrorTexts / sizeof kErrorTexts[0]) {
    return kErrorTexts[error];
  }
  return "Unknown KeyLocator error.";
}
