/*
 * The NBD client's result codes and their texts. They live in the error model's leaf library so
 * that the disk library's text lookup can follow a nested NBD error down to them without linking
 * the client, which sits above the disk library.
 *
 * NBD_ERR_ASYNC says that the operation completes through its completion routine: callers treat
 * 0 and 20 as success of the call. NBD_ERR_KESTOR says that the disk library's own error is in the
 * caller's error out-value.
 */
#pragma once

#include <cstdint>

enum NbdErr : int32_t {
  NBD_ERR_SUCCESS = 0,
  NBD_ERR_GENERIC = 1,
  NBD_ERR_INVALID_INPUT = 2,
  NBD_ERR_INSUFFICIENT_RESOURCES = 3,
  NBD_ERR_SYSTEM_CALL = 4,
  NBD_ERR_MALFORMED_NAME = 5,
  NBD_ERR_HANDSHAKE = 6,
  NBD_ERR_SOCKET_CREATION = 7,
  NBD_ERR_HOSTNAME_LOOKUP = 8,
  NBD_ERR_NETWORK_CONNECT = 9,
  NBD_ERR_SOCKET_IO = 10,
  NBD_ERR_DEVICE_SERVER = 11,
  NBD_ERR_LOST_CONNECTION = 12,
  NBD_ERR_HASHFILE_VOLUME = 13,
  NBD_ERR_HASHFILE_CREATION = 14,
  NBD_ERR_HASHFILE_INIT = 15,
  NBD_ERR_HASHFILE_IO = 16,
  NBD_ERR_WRITE_FAILED = 17,
  NBD_ERR_NOT_IMPLEMENTED = 18,
  NBD_ERR_KESTOR = 19,
  NBD_ERR_ASYNC = 20,
};
constexpr int32_t NBD_ERR_COUNT = 21;

/* The message of a code, message id ("msg.nbd." and the name) included; a negative code or one
 * of 21 or more gives the "invalid" message. Static text. */
const char *NBD_Err2MsgString(int32_t code);
