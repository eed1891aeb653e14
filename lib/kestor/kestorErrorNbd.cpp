/*
 * The NBD client's texts.
 */
#include "kestor/nbdError.h"

#include <iterator>

#include "misc/msgfmt.h"

#include "win32/winCrtPoison.h"

namespace {

// Maps an NBD client error code to a static message whose text is the code's own symbolic name
// behind a message id.
#define NBD_MSG(name) MSG_MAGIC "(msg.nbd." #name ")" #name

// Indexed by the code, so the order must follow the numeric values: 5 gives
// NBD_ERR_MALFORMED_NAME.
const char *const kNbdMessages[NBD_ERR_COUNT] = {
    NBD_MSG(NBD_ERR_SUCCESS),
    NBD_MSG(NBD_ERR_GENERIC),
    NBD_MSG(NBD_ERR_INVALID_INPUT),
    NBD_MSG(NBD_ERR_INSUFFICIENT_RESOURCES),
    NBD_MSG(NBD_ERR_SYSTEM_CALL),
    NBD_MSG(NBD_ERR_MALFORMED_NAME),
    NBD_MSG(NBD_ERR_HANDSHAKE),
    NBD_MSG(NBD_ERR_SOCKET_CREATION),
    NBD_MSG(NBD_ERR_HOSTNAME_LOOKUP),
    NBD_MSG(NBD_ERR_NETWORK_CONNECT),
    NBD_MSG(NBD_ERR_SOCKET_IO),
    NBD_MSG(NBD_ERR_DEVICE_SERVER),
    NBD_MSG(NBD_ERR_LOST_CONNECTION),
    NBD_MSG(NBD_ERR_HASHFILE_VOLUME),
    NBD_MSG(NBD_ERR_HASHFILE_CREATION),
    NBD_MSG(NBD_ERR_HASHFILE_INIT),
    NBD_MSG(NBD_ERR_HASHFILE_IO),
    NBD_MSG(NBD_ERR_WRITE_FAILED),
    NBD_MSG(NBD_ERR_NOT_IMPLEMENTED),
    NBD_MSG(NBD_ERR_KESTOR),
    NBD_MSG(NBD_ERR_ASYNC),
};

}  // namespace

// The code is signed, so the lower bound matters: -1 would otherwise read before the table.
// NBD_ERR_COUNT itself already gets the invalid text.
const char *NBD_Err2MsgString(int32_t code) {
  return code >= 0 && code < NBD_ERR_COUNT ? kNbdMessages[code]
                                           : MSG_MAGIC "(msg.nbd.invalid)invalid NBD error code";
}
