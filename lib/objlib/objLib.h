/*
 * The object library: one way for the disk library and the extent formats to create, open, read,
 * write, size, truncate, clone and delete storage objects, whatever stores them. An object is
 * named by an identifier: a plain file path, or a back end's name, "://" and the back end's own
 * name for the object. Every operation forwards to one slot of a back end's table
 * (objLibBackend.h); the front end keeps the registry of back ends, the class table and the
 * handle table.
 *
 * Invariants and ownership:
 * - Start-up and shutdown are counted under "objLibInitLock"; the registry and the class table
 *   are written only then and read without a lock.
 * - "objLibLock" guards the handle table and the counts of its records; it is held only for
 *   lookups, inserts, removals and count changes, never during a back-end call or a wait.
 * - A handle's record lives inside the back end's object. Every call on a handle raises its
 *   in-flight count for as long as the call (or its pending completion) uses the object; the
 *   last ObjLib_Close of an object and the last ObjLib_Exit wait for that count to reach 0 before
 *   the object is freed.
 * - Live handle ids always lie within 2^31 of each other, so the handle table's signed key order
 *   is their numeric order.
 * - Extended parameters belong to their creator, who frees them with ObjLib_FreeExtParams; the
 *   base directory and the key ring they point at are references, not owned.
 */
#pragma once

#include <cstdint>

#include "misc/iovector.h"

struct DDB;
struct KeySafeUserRing;

/* ---- Results ------------------------------------------------------------------------------ */

/* Code in bits 0-7, 0 in bits 8-15, the nested detail from bit 16. */
using ObjLibError = uint64_t;

/* Codes. */
constexpr ObjLibError OBJLIB_SUCCESS = 0;
constexpr ObjLibError OBJLIB_AIOMGR = 1;  /* detail: an AIOMgrError */
constexpr ObjLibError OBJLIB_FILEIO = 2;  /* detail: a FileIOStatus */
constexpr ObjLibError OBJLIB_ENCFILE = 3; /* detail: the encrypted-file back end's error */
constexpr ObjLibError OBJLIB_SYSTEM = 4;  /* detail: an operating-system error number */
constexpr ObjLibError OBJLIB_READEOF = 5;
constexpr ObjLibError OBJLIB_WRITEEOF = 6;
constexpr ObjLibError OBJLIB_READONLY = 7;
constexpr ObjLibError OBJLIB_INVALID_OBJID = 8;
constexpr ObjLibError OBJLIB_INVALID = 9;
constexpr ObjLibError OBJLIB_INVALID_BE = 10;
constexpr ObjLibError OBJLIB_UNSUPPORTED = 11;
constexpr ObjLibError OBJLIB_UNSUPPORTED_VERSION = 12;
constexpr ObjLibError OBJLIB_UNINIT = 13;
constexpr ObjLibError OBJLIB_CANCELLED = 14;
/* Only between ObjLib_PrepareSnapshot and its caller. */
constexpr ObjLibError OBJLIB_SNAPSHOT_ASYNC = 15;
constexpr ObjLibError OBJLIB_NIMBO = 17;
constexpr ObjLibError OBJLIB_DROVA = 18;
constexpr ObjLibError OBJLIB_OSTRA = 19;
constexpr ObjLibError OBJLIB_ENCOBJ = 20;
constexpr ObjLibError OBJLIB_TOOMANY_SNAPSHOTS = 21;
constexpr ObjLibError OBJLIB_INCOMPATIBLE_OBJECT = 22;
constexpr ObjLibError OBJLIB_INVALID_POLICY = 23;
constexpr ObjLibError OBJLIB_MANAGED = 24;
constexpr ObjLibError OBJLIB_UNKNOWN = 25;
/* ObjLib_ErrCode of every counted back-end error type. */
constexpr ObjLibError OBJLIB_DYNAMIC_BE = 26;
/* The first error type the counter hands out. */
constexpr ObjLibError OBJLIB_FIRST_COUNTED_TYPE = 28;

/* A request given a callback has been or will be completed through it. */
constexpr ObjLibError OBJLIB_ASYNC = 0x10001;

constexpr uint32_t ObjLibError_Code(ObjLibError error) {
  return static_cast<uint32_t>(error & 0xff);
}
constexpr uint64_t ObjLibError_Detail(ObjLibError error) {
  return error >> 16;
}
constexpr bool ObjLib_IsSuccess(ObjLibError error) {
  return (error & 0xff) == 0;
}

/* ---- Handles, classes, requests ----------------------------------------------------------- */

/* Names one open object; never 0. */
using ObjLibHandle = uint32_t;

enum ObjLibObjClass : uint32_t {
  OBJLIB_CLASS_INVALID = 0,
  OBJLIB_CLASS_VDISK = 1,
  OBJLIB_CLASS_SNAPSHOT = 2,
  OBJLIB_CLASS_VMNAMESPACE = 3,
  OBJLIB_CLASS_VMSWAP = 4,
  OBJLIB_CLASS_GENERIC = 5,
  OBJLIB_CLASS_VMEM = 6,
  OBJLIB_CLASS_DIGEST = 7,
  OBJLIB_CLASS_SIDECAR = 8,
  OBJLIB_CLASS_PEMRAPERSIST = 9,
  OBJLIB_CLASS_COREDUMP = 10,
};

/* Built-in back-end types. */
enum ObjLibBEType : int32_t {
  OBJLIB_BE_FILE = 1,
  OBJLIB_BE_NIMBO = 2,
  OBJLIB_BE_DROVA = 3,
  OBJLIB_BE_ENCFILE = 4,
  OBJLIB_BE_OSTRA = 5,
  OBJLIB_BE_PMEM = 6,
  OBJLIB_BE_ENCOBJ = 7,
};

/* The object library's own open flags, beside the file library's access bits. */
constexpr uint32_t OBJLIB_OPEN_NO_IO = 0x20000;
constexpr uint32_t OBJ_OPEN_NO_LOCK = 0x800000;       /* type 2 only */
constexpr uint32_t OBJ_OPEN_SESSION_LOCK = 0x1000000; /* type 3 only */

/* Completion of a request with a callback: (callback data, tag, bytes transferred, result). */
using ObjLibCompletionFn = void (*)(void *callbackData, uint32_t tag, uint64_t bytes,
                                    ObjLibError result);

struct ObjLibExtParams {
  char *policy; /* owned copy or NULL */
  int32_t beType;
  uint32_t objClass;
  uint32_t createFlags; /* the creator's word (0 for disks, 3 for sidecar files) */
  DDB *options;         /* owned: back-end options such as "encfile.compress" */
  uint8_t extFlag;      /* carried and copied, not interpreted here */
  int64_t extValue1;    /* -1 */
  int64_t extValue2;    /* -1 */
  char *extText;        /* owned; the file and encrypted back ends refuse to create when set */
  uint32_t extTextWord;
  const char *baseDir;      /* reference */
  KeySafeUserRing *keyRing; /* reference; NULL for unencrypted objects */
  uint8_t finalFlag;
};

struct ObjLibOpenParams {
  const char *objectID;
  uint32_t flags;      /* file-library access bits plus the OBJLIB/OBJ_OPEN bits above */
  uint32_t openAction; /* FileIOOpenAction */
  uint32_t lockRetries;
  const char *ioMgrName; /* NULL means "Simple" */
  const char *baseDir;
  const void *unused;
  KeySafeUserRing *keyRing;
  uint32_t objClass;
};

struct ObjLibCreateParams {
  char *objectID; /* heap text, in and out: a back end may replace it (freeing the old) */
  uint64_t size;
  uint32_t openAction; /* FileIOOpenAction, usually 3 (create new) */
  uint32_t access;
  uint32_t mode; /* permission bits of a new file (384) */
  ObjLibExtParams *extParams;
};

struct ObjLibIORequest {
  const IOVecEntry *entries;
  uint32_t numEntries;
  uint32_t write; /* 0 read, 1 write */
  uint64_t offset;
  uint64_t length;
  uint32_t tag;
  ObjLibCompletionFn callback; /* NULL: synchronous */
  void *callbackData;
};

struct ObjLibIoctlRequest {
  const void *unused;
  uint32_t tag;
  ObjLibCompletionFn callback;
  void *callbackData;
  uint32_t code;
  void *inBuf;
  uint32_t inSize;
  void *outBuf;
  uint32_t outSize;
  uint32_t *bytesReturned;
};

struct ObjLibSizeInfo {
  uint64_t logicalSize;
  uint64_t allocatedSize;
  uint64_t reserved1;
  uint64_t reserved2;
  uint32_t reserved3;
};

/* Snapshot request of ObjLib_PrepareSnapshot and ObjLib_Snapshot. */
struct ObjLibSnapshotRequest;
using ObjLibSnapshotCompletionFn = void (*)(ObjLibSnapshotRequest *request);
struct ObjLibSnapshotRequest {
  ObjLibExtParams *extParams; /* its options carry the descriptor keys ("nimbo.Descriptor") */
  ObjLibError status;
  ObjLibSnapshotCompletionFn callback;
  void *callbackData;
  void *beArgs;   /* the back end's business */
  uint32_t flags; /* OBJLIB_SNAPSHOT_* */
  char *objectID; /* prepare, out: heap identifier of the prepared object, the caller's */
};
/* The snapshot is taken although the object's lock file was made by force. */
constexpr uint32_t OBJLIB_SNAPSHOT_FORCED_LOCK_FILE = 0x1;

/* Clone request of ObjLib_Clone. */
struct ObjLibCloneRequest {
  char *cloneObjectID; /* out: heap identifier of the clone */
  uint32_t cloneFlags;
  ObjLibExtParams *destParams;
  void *callerWords[5];
};

/* Per-object results of the migration hints; freed by ObjLib_IsBatchResultSuccess. */
struct ObjLibBatchResults {
  uint32_t count;
  ObjLibError *results;
};

/* ---- Start-up and registry ---------------------------------------------------------------- */

struct ObjLibBEDesc;
struct ObjLibBEOps;

bool ObjLib_Init();
ObjLibError ObjLib_Exit();
bool ObjLib_RegisterBE(const ObjLibBEDesc *desc, int32_t type);
const ObjLibBEOps *ObjLib_GetBEOps(int32_t type);
const char *ObjLib_GetBEName(int32_t type);
int32_t ObjLib_GetBETypeByName(const char *name);
bool ObjLib_IsValidBEType(int32_t type);
bool ObjLib_IsCapabilitySupported(int32_t type, const char *capability);
bool ObjLib_BESupportsObjClass(uint32_t objClass, int32_t type);
/* A new text, the back end's name and "://"; the caller frees it. */
char *ObjLib_GetURIPrefix(int32_t type);

/* ---- Classes and identifiers -------------------------------------------------------------- */

const char *ObjLib_ObjClassToString(uint32_t objClass);
uint32_t ObjLib_StringToObjClass(const char *name);

int32_t ObjLib_GetBETypeOfURI(const char *objectID);
ObjLibError ObjLib_GetBEType(const char *objectID, int32_t *type);
bool ObjLib_IsFileBackedPath(const char *objectID);
ObjLibError ObjLib_GetBETypeForPath(const char *directory, int32_t *type);

/* ---- Objects by identifier ---------------------------------------------------------------- */

ObjLibError ObjLib_Create(ObjLibCreateParams *params);
ObjLibError ObjLib_FinalizeCreate(const char *objectID, void *arg);
ObjLibError ObjLib_Unlink(const char *objectID, uint32_t flags, const char *baseDir);
bool ObjLib_Exists(const char *objectID);
ObjLibError ObjLib_TruncateByObjID(const char *objectID, uint64_t size, uint32_t objClass,
                                   void *arg);
ObjLibError ObjLib_GetAllocSizeByPath(const char *objectID, uint32_t flags,
                                      ObjLibSizeInfo *sizeInfo);
ObjLibError ObjLib_SupportsSize(const char *objectID, uint64_t size);
ObjLibError ObjLib_GetRenameFileSet(const char *objectID, void *arg1, void *arg2, void *arg3,
                                    void *arg4, void *arg5, void **fileSet);
ObjLibError ObjLib_GlidraHintBegin(const char *const *objectIDs, uint32_t count, void *arg,
                                   void *arg2, ObjLibBatchResults **results);
ObjLibError ObjLib_GlidraHintComplete(const char *const *objectIDs, uint32_t count, void *arg);
/* Consumes `results` (may be NULL) on every path. */
bool ObjLib_IsBatchResultSuccess(ObjLibError overall, const ObjLibError *accepted,
                                 uint32_t numAccepted, const char *const *objectNames,
                                 uint32_t numObjects, ObjLibBatchResults *results,
                                 const char *caller);

/* ---- Extended parameters ------------------------------------------------------------------ */

ObjLibError ObjLib_CreateExtParams(const char *baseDir, int32_t type, uint32_t objClass,
                                   uint32_t flags, const char *policy, void *arg,
                                   ObjLibExtParams **ext);
ObjLibError ObjLib_GetExtParams(const char *objectID, void *arg, ObjLibExtParams **ext);
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *ext, ObjLibExtParams **copy);
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *sourceExt, const char *sourcePath,
                                  const char *destPath, int32_t type, uint32_t objClass,
                                  const char *policy, void *arg, ObjLibExtParams **ext);
void ObjLib_FreeExtParams(ObjLibExtParams **ext);

/* ---- Open objects ------------------------------------------------------------------------- */

ObjLibError ObjLib_Open(const ObjLibOpenParams *params, ObjLibHandle *handle);
ObjLibError ObjLib_Close(ObjLibHandle *handle);
ObjLibError ObjLib_Queue(ObjLibHandle handle, const ObjLibIORequest *request);
ObjLibError ObjLib_Read(ObjLibHandle handle, void *buffer, uint64_t length, uint64_t offset);
ObjLibError ObjLib_Write(ObjLibHandle handle, const void *buffer, uint64_t length, uint64_t offset);
ObjLibError ObjLib_Ioctl(ObjLibHandle handle, ObjLibIoctlRequest *request);
uint8_t ObjLib_Wait(ObjLibHandle handle, uint32_t arg1, uint64_t arg2);
ObjLibError ObjLib_Truncate(ObjLibHandle handle, uint64_t size, void *arg);
ObjLibError ObjLib_GetAllocSize(ObjLibHandle handle, uint32_t flags, ObjLibSizeInfo *sizeInfo);
ObjLibError ObjLib_GetSize(ObjLibHandle handle, uint64_t *size);
ObjLibError ObjLib_IsHandleAsync(ObjLibHandle handle, bool *isAsync);
ObjLibError ObjLib_Sync(ObjLibHandle handle);
ObjLibError ObjLib_ForceSyncMode(ObjLibHandle handle, uint8_t on);
ObjLibError ObjLib_GetBlockSize(ObjLibHandle handle, uint64_t *blockSize);
ObjLibError ObjLib_SetOpenFlags(ObjLibHandle handle, uint32_t flags, uint8_t set);
ObjLibError ObjLib_Clone(ObjLibHandle handle, ObjLibCloneRequest *request);
ObjLibError ObjLib_PrepareSnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request);
ObjLibError ObjLib_Snapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request);
ObjLibError ObjLib_RevertSnapshot(ObjLibHandle handle, ObjLibHandle second, void *arg);
ObjLibError ObjLib_GetAllocatedSectorChunksInRange(ObjLibHandle handle, uint64_t offset, void *arg1,
                                                   void *arg2, void *arg3, void *arg4);
ObjLibError ObjLib_DiffAllocatedChunks(ObjLibHandle handle, ObjLibHandle second, void *arg1,
                                       void *arg2, void *arg3, void *arg4);

/* ---- Results ------------------------------------------------------------------------------ */

ObjLibError ObjLib_MakeError(uint32_t code, uint64_t detail);
/* A FileIOStatus; a generic failure (2) whose last operating-system error is 0 stays a failure,
 * as code 2 with detail 2. */
ObjLibError ObjLib_MakeErrorFromFileIO(int32_t status);
uint32_t ObjLib_ErrCode(ObjLibError error);
const char *ObjLib_Err2MsgString(ObjLibError error);
const char *ObjLib_Err2String(ObjLibError error);
