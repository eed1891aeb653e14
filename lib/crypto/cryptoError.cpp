/*
 * The texts of the crypto library's result codes.
 */
#include "crypto/crypto.h"

#include "misc/msgfmt.h"

#include "win32/winCrtPoison.h"

namespace {

const char *const kErrorTexts[] = {
    MSG_MAGIC "(msg.crypto.success)The operation completed successfully",
    MSG_MAGIC "(msg.crypto.failed)Cryptographic operation failed",
    MSG_MAGIC "(msg.crypto.algorithm)The specified algorithm is unknown",
    MSG_MAGIC "(msg.crypto.buffer)Input or output buffer invalid size",
    MSG_MAGIC "(msg.crypto.invalid)Invalid operation",
    MSG_MAGIC "(msg.crypto.mem)Memory exhausted",
    MSG_MAGIC "(msg.crypto.password)Password required for operation",
    MSG_MAGIC "(msg.crypto.badPass)Incorrect password supplied",
    MSG_MAGIC "(msg.crypto.io)I/O error",
    MSG_MAGIC "(msg.crypto.unknown)Unknown error",
    MSG_MAGIC "(msg.crypto.name)Name not found in dictionary",
    MSG_MAGIC "(msg.crypto.noCrypto)Cryptography not supported",
    MSG_MAGIC "(msg.crypto.lockFailure)Locking failure",
};

const char *const kUnknownText = MSG_MAGIC "(msg.crypto.crypto.unknown)Unknown cryptographic error";

}  // namespace

const char *CryptoError_ToMsg(CryptoError error) {
  return error < sizeof kErrorTexts / sizeof kErrorTexts[0] ? kErrorTexts[error] : kUnknownText;
}

const char *CryptoError_ToString(CryptoError error) {
  return MsgFmt_TextAfterId(CryptoError_ToMsg(error));
}
