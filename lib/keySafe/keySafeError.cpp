/*
 * The texts of the key-safe result codes.
 */
#include "keySafe/keySafe.h"
#include "misc/msgfmt.h"
#include "win32/winCrtPoison.h"

// Turns result codes into texts by using the code as an index, so the entries must stay in the
// order of the enum: KEYSAFE_ERROR_LOCKED is 6 and picks the seventh text.
static const char *const kErrorTexts[] = {
    MSG_MAGIC "(msg.keysafe.success)The operation completed successfully",
    MSG_MAGIC "(msg.keysafe.mem)Memory exhausted",
    MSG_MAGIC "(msg.keysafe.failed)Encryption failed",
    MSG_MAGIC "(msg.keysafe.needKey)Required key was not supplied",
    MSG_MAGIC "(msg.keysafe.badFormat)The import data format is not recognized",
    MSG_MAGIC "(msg.keysafe.unknown)Unknown error",
    MSG_MAGIC "(msg.keysafe.locked)This operation is not valid on locked key safe",
    MSG_MAGIC "(msg.keysafe.empty)Key safe contains no locators",
    MSG_MAGIC "(msg.keysafe.io)I/O error",
    MSG_MAGIC "(msg.keysafe.locator)Key locator error",
    MSG_MAGIC "(msg.keysafe.param)Incorrect parameter",
};

const char *KeySafeError_ToMsg(KeySafeError error) {
  // The enum's base type is unsigned, so one upper bound is enough: with 11 texts, 10 is the last
  // valid code and 11 gets the fallback.
  if (error < sizeof kErrorTexts / sizeof kErrorTexts[0]) {
    return kErrorTexts[error];
  }
  return MSG_MAGIC "(msg.keysafe.inval)Unknown Key safe error";
}

const char *KeySafeError_ToString(KeySafeError error) {
  return MsgFmt_TextAfterId(KeySafeError_ToMsg(error));
}
