/*
 * The block-list interface: the seam between the plain "san" disk plug-in and the class-based SAN
 * machinery. Thirteen plain slots take and return opaque handles, plain values and 32-bit status
 * codes; no exception ever leaves a slot. Every slot runs between the worker pool's enter and
 * leave, which exclude no other thread: calls for different disks run at the same time and the
 * objects they share guard themselves.
 *
 * A connection handle is one claim on a shared management-server session
 * (rpcOskan::CachedConnection); a map handle is one open disk map (rpcOskan::DiskMap). The caller
 * owns the texts and arrays that GetMetadataKeys and GetMetadata return (free each with free()).
 * The process-wide state (the "BlockList" logger, the connection cache, the "SanMp" manager's
 * registration) is made by the first Connect, or the first failure mapping, and lives to exit.
 */
#pragma once

#include <cstdint>
#include <exception>

#include "misc/iovector.h"

enum BlockListStatus : uint32_t {
  BLOCKLIST_OK = 0,
  BLOCKLIST_FAIL = 1,
  BLOCKLIST_CONNECT_FAILED = 2,
  BLOCKLIST_VERSION_MISMATCH = 3,
  BLOCKLIST_NOT_FOUND = 4,
  BLOCKLIST_LOCKED = 5,
  BLOCKLIST_TIMEOUT = 6,
  BLOCKLIST_INVALID_HANDLE = 7,
  BLOCKLIST_INVALID_REQUEST = 8,
  BLOCKLIST_LEASE_EXPIRED = 9,
  BLOCKLIST_INVALID_REPLY = 10,
  BLOCKLIST_MAP_INCOMPLETE = 11,
  BLOCKLIST_NO_MEMORY = 12,
  BLOCKLIST_INVALID_MAP_TYPE = 13,
  BLOCKLIST_RPC_FAILURE = 14,
  BLOCKLIST_RENEWAL_FAILED = 15,
  BLOCKLIST_NEED_ENDIO = 16,
  BLOCKLIST_IO_STARTED = 17,
  BLOCKLIST_LUN_INACCESSIBLE = 18,
  BLOCKLIST_LUN_NOT_CLOSED = 19,
  BLOCKLIST_OUT_OF_RANGE = 20,
  BLOCKLIST_NOT_MAPPABLE = 21,
  BLOCKLIST_BROKEN_CHAIN = 22,
  BLOCKLIST_NOT_INITIALIZED = 23,
  BLOCKLIST_INVALID_ARGUMENT = 24,
  BLOCKLIST_ALREADY_INITIALIZED = 25,
  BLOCKLIST_INVALID_SCSI_ID = 26,
  BLOCKLIST_INVALID_ADAPTER = 27,
  BLOCKLIST_IO_FAILED = 28,
};

/* The status's text; "Unknown error code" above 28. */
const char *BlockList_GetErrorText(uint32_t status);

/* Reports the end of an asynchronous write: (completion data, status). */
using BlockListCompletion = void (*)(void *data, uint32_t status);

/* The caller's LUN functions, kept by the map; each answers 0 on success. A device handle is
 * the caller's 64-bit word, 0 while the LUN is not open; the vector's start sector is the LUN
 * sector. */
struct BlockListLunCallbacks {
  uint64_t clientData;
  int32_t (*openLun)(void *map, uint32_t lun, const char *lunId, bool readOnly,
                     uint64_t *device);
  int32_t (*closeLun)(void *map, uint32_t lun, const char *lunId, uint64_t device);
  int32_t (*lunIo)(uint64_t device, IOVec *vector, uint64_t clientValue);
};

using BlockListConnection = void *;
using BlockListMap = void *;

struct BlockListInterface {
  uint32_t (*connect)(const char *server, const char *userName, const char *password,
                      BlockListConnection *connection);
  void (*release)(BlockListConnection connection);
  uint32_t (*openMap)(BlockListConnection connection, const char *diskPath, bool readOnly,
                      uint64_t unused, const BlockListLunCallbacks *callbacks, BlockListMap *map);
  uint32_t (*closeMap)(BlockListMap map);
  uint32_t (*startIO)(BlockListMap map);
  uint32_t (*endIO)(BlockListMap map);
  uint64_t (*getCapacity)(BlockListMap map);
  uint32_t (*getSectorSize)(BlockListMap map);
  uint64_t (*getField8)(BlockListMap map);
  uint32_t (*readWrite)(BlockListMap map, uint64_t clientValue, IOVec *vector, uint64_t *out,
                        BlockListCompletion completion, void *completionData);
  uint32_t (*wait)(BlockListMap map);
  char **(*getMetadataKeys)(BlockListMap map);
  char *(*getMetadata)(BlockListMap map, const char *key);
};

/* The table of the SAN machinery. */
extern const BlockListInterface gBlockListInterface;

/* The status of a caught exception, by its exact fault class (a kind of a listed class gives 1). */
uint32_t BlockList_FaultToStatus(const std::exception &exception);

/* BlockList_FaultToStatus, logging the exception's user text on the "BlockList" logger at
 * warning. */
uint32_t BlockList_ExceptionToError(const std::exception &exception);
