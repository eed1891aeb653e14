/*
 * AIOMgr: the registry of I/O managers and the interface through which the object library reads
 * and writes files. A manager is a named, static table of operations (AIOMgr); registering it
 * creates its one instance (AIOMgrInstance) with the manager's private area; AIOMgr_Open finds an
 * instance by name (ignoring case) and creates a handle (AIOHandle) whose private area holds the
 * manager's per-file state. "Simple" and "Unbuf" are built in; others register with AIOMgr_AddMgr.
 *
 * Ownership and locking: "aioMgrLock" guards the instance list and every instance's reference
 * count. An instance holds one reference for the registry and one per open handle; AIOMgr_Exit
 * drops the registry's, so an instance with open handles lives until its last AIOMgr_Close.
 * Operations on a handle take no registry lock; a handle belongs to its opener, who must not
 * close it while another call on it runs. A call given a completion callback delivers its final
 * result there exactly once and returns AIOMGR_ERROR_ASYNC (1); without one it returns the result.
 * The private areas are allocated zeroed and belong to the manager.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "misc/iovector.h"

/*
 * AIOMgrError: the code in bits 0-7, 0 in bits 8-15, the detail from bit 16 (an operating-system
 * error for code 2, a FileIOStatus for code 3, an HTTP-library error for code 13).
 */
using AIOMgrError = uint64_t;

enum AIOMgrErrorCode : uint32_t {
  AIOMGR_ERROR_SUCCESS = 0,
  AIOMGR_ERROR_ASYNC = 1,        /* completed, or to be completed, through the callback */
  AIOMGR_ERROR_OS = 2,           /* detail: operating-system error */
  AIOMGR_ERROR_FILEIO = 3,       /* detail: FileIOStatus */
  AIOMGR_ERROR_INVALID = 5,      /* no manager of that name */
  AIOMGR_ERROR_SECTORCHECK = 6,  /* the file does not suit 512-byte sectors */
  AIOMGR_ERROR_EOF = 9,          /* read beyond the end of the file */
  AIOMGR_ERROR_CORRUPT = 10,
  AIOMGR_ERROR_RDONLY = 11,
  AIOMGR_ERROR_AUTHD = 12,       /* an open through the authentication daemon failed */
  AIOMGR_ERROR_HTTP = 13,        /* detail: HTTP-library error */
  AIOMGR_ERROR_UNSUPPORTED = 14, /* the manager has no such operation */
};

/* The success value, of the result type. */
constexpr AIOMgrError AIOMGR_SUCCESS = AIOMGR_ERROR_SUCCESS;

#define AIOMGR_ERROR_COMPOSE(code, detail) \
  ((static_cast<uint64_t>(detail) << 16) | (static_cast<uint64_t>(code) & 0xFF))
#define AIOMGR_ERROR_CODE(err) (static_cast<uint32_t>((err) & 0xFF))
#define AIOMGR_ERROR_DETAIL(err) (static_cast<uint64_t>(err) >> 16)
#define AIOMGR_ERROR_IS_SUCCESS(err) (AIOMGR_ERROR_CODE(err) == AIOMGR_ERROR_SUCCESS)

/* Access flags of AIOMgr_Open: the file library's access bits, plus the daemon bit. */
constexpr uint32_t AIOMGR_OPEN_READ = FILEIO_OPEN_ACCESS_READ;
constexpr uint32_t AIOMGR_OPEN_WRITE = FILEIO_OPEN_ACCESS_WRITE;
constexpr uint32_t AIOMGR_OPEN_UNBUFFERED = FILEIO_OPEN_UNBUFFERED;
/* Open through the host's authentication daemon, which this system does not contain. */
constexpr uint32_t AIOMGR_OPEN_AUTHD = 0x100;
constexpr uint32_t AIOMGR_OPEN_LOCK_MANDATORY = FILEIO_OPEN_LOCK_MANDATORY;

/* The names of the built-in managers. */
#define AIOMGR_SIMPLE "Simple"
#define AIOMGR_UNBUF "Unbuf"

struct AIOMgr;
struct AIOMgrInstance;
struct AIOHandle;

/* Completion of a request: (callback data, tag, bytes transferred, result). */
using AIOMgrCallback = void (*)(void *cbData, uint32_t tag, uint64_t bytes, AIOMgrError result);

using AIOMgrIoctlFn = AIOMgrError (*)(AIOHandle *handle, uint32_t code, void *in,
                                      uint32_t inSize, void *out, uint32_t outSize,
                                      uint32_t *bytesReturned, uint32_t tag, AIOMgrCallback cb,
                                      void *cbData);

/*
 * A manager's table, in slot order. An empty (NULL) slot is "not supported", which the registry
 * answers itself with AIOMGR_ERROR_UNSUPPORTED (false for the boolean queries).
 */
struct AIOMgr {
  const char *name;
  /* 1: the sizes of the manager-private and the handle-private areas. */
  void (*sizes)(uint64_t *mgrPrivateSize, uint64_t *handlePrivateSize);
  /* 2: false refuses the registration. */
  bool (*init)(AIOMgrInstance *instance);
  /* 3: the instance goes away. */
  void (*exit)(AIOMgrInstance *instance);
  /* 4 ("open" is a name the C-runtime poison list takes) */
  AIOMgrError (*openFile)(AIOMgrInstance *instance, AIOHandle *handle, const char *path,
                      uint32_t access, int32_t action);
  /* 5 */
  AIOMgrError (*close)(AIOHandle *handle);
  /* 6: one read or write of `length` bytes at `offset` across `count` entries. */
  AIOMgrError (*queue)(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                       uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                       void *cbData);
  /* 7 */
  AIOMgrIoctlFn ioctl;
  /* 8: a second device-control entry that nothing calls. */
  AIOMgrIoctlFn ioctl2;
  /* 9: waits for outstanding requests; the two arguments of ObjLib_Wait pass through. */
  bool (*wait)(AIOHandle *handle, uint32_t arg1, uint64_t arg2);
  /* 10 */
  AIOMgrError (*getSize)(AIOHandle *handle, uint64_t *bytes);
  /* 11 */
  AIOMgrError (*setSize)(AIOHandle *handle, uint64_t bytes);
  /* 12: writes buffered data to the device. */
  AIOMgrError (*sync)(AIOHandle *handle);
  /* 13 */
  bool (*isAsync)(AIOHandle *handle);
  /* 14: synchronous writes forced on or off. */
  void (*syncMode)(AIOHandle *handle, bool on);
  /* 15: no role; nothing calls it. */
  void (*unused)(AIOHandle *handle);
  /* 16: can the file's volume hold this size. */
  bool (*sizeFits)(AIOHandle *handle, uint64_t size);
  /* 17 */
  AIOMgrError (*getAllocSizes)(AIOHandle *handle, uint64_t *size, uint64_t *allocated);
  /* 18 */
  AIOMgrError (*setAllocSize)(AIOHandle *handle, uint64_t size, AIOMgrCallback cb,
                              void *cbData);
  /* 19: the access flags the file is open with. */
  AIOMgrError (*getOpenFlags)(AIOHandle *handle, uint32_t *flags);
};

/* One per registered manager; the registry owns it. */
struct AIOMgrInstance {
  const AIOMgr *mgr;
  void *mgrPrivate; /* zeroed, of the size the manager asked for */
  uint64_t handlePrivateSize;
  int32_t refCount; /* 1 for the registry, plus one per open handle; under "aioMgrLock" */
  bool active;
  bool retiring;
  AIOMgrInstance *next; /* the registry's circular list, in registration order */
  AIOMgrInstance *prev;
};

/* One per open file. */
struct AIOHandle {
  int32_t refCount;
  AIOMgrInstance *instance;
  const AIOMgr *mgr;
  void *handlePrivate; /* zeroed, of the instance's handle-private size */
};

/* Counted; the first call creates "aioMgrLock" and registers "Simple", then "Unbuf". */
bool AIOMgr_Init();
/* Counted down; at 0 every instance loses the registry's reference and the lock goes. */
void AIOMgr_Exit();
/* A name already registered (ignoring case) stops the process; false when init refuses. */
bool AIOMgr_AddMgr(const AIOMgr *mgr);
/* Whether a manager of the name (ignoring case) is registered. */
bool AIOMgr_IsRegistered(const char *name);

/* A NULL name means "Simple"; a NULL path stops the process. */
AIOMgrError AIOMgr_Open(AIOHandle **handle, const char *path, uint32_t access, int32_t action,
                        const char *mgrName);
/* Retries, up to `retries` times, an open that fails because the file is locked (code 3, detail
 * FILEIO_LOCK_FAILED), pausing AIOMgr_SetLockRetryPauseMicros() between attempts. */
AIOMgrError AIOMgr_OpenWithRetry(AIOHandle **handle, const char *path, uint32_t access,
                                 int32_t action, const char *mgrName, uint32_t retries);
/* The pause between lock retries, 300,000 microseconds unless a test shortens it. */
void AIOMgr_SetLockRetryPauseMicros(uint32_t micros);
/* The manager's close, then the handle is freed whatever close answered. */
AIOMgrError AIOMgr_Close(AIOHandle *handle);

AIOMgrError AIOMgr_Queue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                         uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                         void *cbData);
AIOMgrError AIOMgr_IoctlWithCallback(AIOHandle *handle, uint32_t code, void *in, uint32_t inSize,
                                     void *out, uint32_t outSize, uint32_t *bytesReturned,
                                     uint32_t tag, AIOMgrCallback cb, void *cbData);
AIOMgrError AIOMgr_Ioctl(AIOHandle *handle, uint32_t code, void *in, uint32_t inSize, void *out,
                         uint32_t outSize, uint32_t *bytesReturned);
bool AIOMgr_Wait(AIOHandle *handle, uint32_t arg1, uint64_t arg2);
AIOMgrError AIOMgr_GetSize(AIOHandle *handle, uint64_t *bytes);
AIOMgrError AIOMgr_SetSize(AIOHandle *handle, uint64_t bytes);
AIOMgrError AIOMgr_Sync(AIOHandle *handle);
bool AIOMgr_IsAsync(AIOHandle *handle);
void AIOMgr_SetSyncMode(AIOHandle *handle, bool on);
bool AIOMgr_SizeFits(AIOHandle *handle, uint64_t size);
AIOMgrError AIOMgr_GetAllocSizes(AIOHandle *handle, uint64_t *size, uint64_t *allocated);
/* Without the operation: 14, or 1 after the callback got (cbData, 0, 0, 14). */
AIOMgrError AIOMgr_SetAllocSize(AIOHandle *handle, uint64_t size, AIOMgrCallback cb,
                                void *cbData);
AIOMgrError AIOMgr_GetOpenFlags(AIOHandle *handle, uint32_t *flags);

/* Code 2: error 0 is success, 38 is 9; code 3: as AIOMgr_MakeErrorFromFileIO; code 13: detail 0
 * is success; any other code is kept with its detail. */
AIOMgrError AIOMgr_MakeError(uint32_t code, uint64_t detail);
/* 0 success; 5 gives 9; 2 reads the thread's last error (38 gives 9, others code 2) and stays a
 * failure when that error is 0 (code 3, detail 2); any other status code 3 with it. */
AIOMgrError AIOMgr_MakeErrorFromFileIO(FileIOStatus status);
/* The text with its message id, and the text without it. */
const char *AIOMgr_Err2MsgString(AIOMgrError err);
const char *AIOMgr_Err2String(AIOMgrError err);
