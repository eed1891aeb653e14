/*
 * The filter library's result codes and their texts. The disk library nests them in its FILTLIB
 * error (code from bit 8) and prints them through FiltLib_ErrorMessage (kestor/kestorError.h).
 */
#pragma once

#include <cstdint>

#include "misc/msgfmt.h"

enum FiltLibError : uint32_t {
  FILTLIB_SUCCESS = 0,
  FILTLIB_FAILURE = 1,
  FILTLIB_NO_MEMORY = 2,
  FILTLIB_BAD_PARAM = 3,
  FILTLIB_ASYNC = 4,
  FILTLIB_NO_IO = 5,
  FILTLIB_READ_ONLY = 6,
  FILTLIB_NO_SPACE = 7,
  FILTLIB_OUT_OF_RANGE = 8,
  FILTLIB_INVALID_DISK = 9,
  FILTLIB_NOT_SUPPORTED = 10,
  FILTLIB_NOT_FOUND = 11,
  FILTLIB_NO_RESOURCES = 12,
  FILTLIB_SIDECAR_LIMIT = 13,
  FILTLIB_CANCELLED = 14,
  FILTLIB_IO_ABORTED = 15,
  FILTLIB_ALREADY_EXISTS = 16,
  FILTLIB_MISALIGNED = 17,
  FILTLIB_BUSY = 18,
  FILTLIB_NO_CONNECTION = 19,
  FILTLIB_PERM_DEV_LOSS = 20,
  FILTLIB_LIMIT_EXCEEDED = 21,
  FILTLIB_IO_ERROR = 22,
  FILTLIB_RETRY = 23,
  FILTLIB_INVALID_ADDRESS = 24,
  FILTLIB_NO_ACCESS = 25,
  FILTLIB_SCSI_RESERVATION_CONFLICT = 26,
  FILTLIB_TIMEOUT = 27,
  FILTLIB_SYSTEM_ERROR = 28,
  FILTLIB_FILTER_FAILURE = 29,
  FILTLIB_INVALID_FILTER_NAME = 30,
  FILTLIB_UNSUPPORTED_POLICY = 31,
  FILTLIB_PLUGIN_ERROR = 32,
  FILTLIB_STUN_ERROR = 33,
};
constexpr uint32_t FILTLIB_ERROR_COUNT = 34;

/* The texts with their message ids, indexed by code. */
inline constexpr const char *FILTLIB_ERROR_TEXTS[FILTLIB_ERROR_COUNT] = {
    MSG_MAGIC "(msg.iofilter.success)Operation successful",
    MSG_MAGIC "(msg.iofilter.failure)Operation failed",
    MSG_MAGIC "(msg.iofilter.noMemory)Memory allocation failed",
    MSG_MAGIC "(msg.iofilter.badParam)Bad parameter",
    MSG_MAGIC "(msg.iofilter.async)IO deferred",
    MSG_MAGIC "(msg.iofilter.noIO)Disk opened NO_IO",
    MSG_MAGIC "(msg.iofilter.readOnly)Disk read-only",
    MSG_MAGIC "(msg.iofilter.noSpace)Not enough space",
    MSG_MAGIC "(msg.iofilter.outOfRange)Access out of range",
    MSG_MAGIC "(msg.iofilter.invalidDisk)Invalid disk handle",
    MSG_MAGIC "(msg.iofilter.notSupported)Operation not supported",
    MSG_MAGIC "(msg.iofilter.notFound)Object not found",
    MSG_MAGIC "(msg.iofilter.noResources)Not enough resources",
    MSG_MAGIC "(msg.iofilter.sidecarLimit)Sidecar limit reached",
    MSG_MAGIC "(msg.iofilter.cancelled)Operation cancelled",
    MSG_MAGIC "(msg.iofilter.ioAborted)IO was aborted",
    MSG_MAGIC "(msg.iofilter.alreadyExists)File already exists",
    MSG_MAGIC "(msg.iofilter.misaligned)Parameters misaligned",
    MSG_MAGIC "(msg.iofilter.busy)Busy",
    MSG_MAGIC "(msg.iofilter.noConnection)No connection",
    MSG_MAGIC "(msg.iofilter.permDevLoss)Device is permanently unavailable",
    MSG_MAGIC "(msg.iofilter.limitExceeded)Limit exceeded",
    MSG_MAGIC "(msg.iofilter.ioError)IO error",
    MSG_MAGIC "(msg.iofilter.retry)Retry operation",
    MSG_MAGIC "(msg.iofilter.invalidAddress)Invalid address",
    MSG_MAGIC "(msg.iofilter.noAccess)Permission denied",
    MSG_MAGIC "(msg.iofilter.scsiReservationConflict)SCSI reservation conflict",
    MSG_MAGIC "(msg.iofilter.timeout)Timeout",
    MSG_MAGIC "(msg.iofilter.systemError)System error",
    MSG_MAGIC "(msg.iofilter.filterFailure)Filter failure",
    MSG_MAGIC "(msg.iofilter.invalidFilterName)Invalid filter name",
    MSG_MAGIC "(msg.iofilter.unsupportedPolicy)Unsupported policy",
    MSG_MAGIC "(msg.iofilter.pluginError)Plugin loading error",
    MSG_MAGIC "(msg.iofilter.stunError)Stun required",
};
