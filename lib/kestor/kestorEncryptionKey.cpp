/*
 * The front door: reading and replacing an open disk's key safe. The text travels sealed, so
 * neither call takes a user ring; the caller unlocks the text with its own.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/kestorInt.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

/* The handle of a started library, or false after the log line. */
bool ValidHandle(const KestorHandle *handle, const char *fn) {
  if (!KestorIsStarted() || handle == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : %s: Invalid handle.\n", fn);
    return false;
  }
  return true;
}

}  // namespace

KestorError Kestor_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId) {
  static const char kFn[] = "Kestor_GetEncryptionKey";
  *keySafeText = nullptr;
  *keyId = 0;
  if (!ValidHandle(handle, kFn)) {
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  KeySafe *safe = nullptr;
  KestorError error = chain->interface->GetKeySafe(chain, &safe);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to get keySafe, %s.\n", kFn, Kestor_ErrorText(error));
    return error;
  }
  if (safe == nullptr) {
    return KESTOR_SUCCESS;
  }
  char *text = nullptr;
  size_t length = 0;
  KeySafeError safeError = KeySafe_Export(safe, &text, &length);
  KeySafe_Destroy(safe);
  if (safeError != KEYSAFE_SUCCESS) {
    return Kestor_ComposeError(KESTOR_KEYSAFE, static_cast<int64_t>(safeError));
  }
  DiskChainInfo *info = nullptr;
  error = chain->interface->GetInfo(chain, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to get chain info, %s.\n", kFn,
            Kestor_ErrorText(error));
    Util_ZeroFreeString(text);
    return error;
  }
  *keySafeText = text;
  *keyId = info->records[0]->keyId;
  chain->interface->FreeInfo(info);
  return KESTOR_SUCCESS;
}

KestorError Kestor_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                    uint32_t keyId) {
  static const char kFn[] = "Kestor_SetEncryptionKey";
  if (!ValidHandle(handle, kFn)) {
    return KESTOR_INVAL;
  }
  if (keySafeText == nullptr || *keySafeText == '\0') {
    LogInfo("KESTOR-LIB_MISC   : %s: Invalid keySafe.\n", kFn);
    return KESTOR_INVAL;
  }
  if (keyId == 0) {
    LogInfo("KESTOR-LIB_MISC   : %s: Invalid keyId %u.\n", kFn, keyId);
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->SetKeySafe(chain, keySafeText, keyId);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to set keySafe and keyId, %s.\n", kFn,
            Kestor_ErrorText(error));
  }
  return error;
}
