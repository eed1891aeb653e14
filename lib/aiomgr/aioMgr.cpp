/* The I/O manager registry, the forwarding calls and the AIOMgrError values with their texts. */
#include "aiomgr/aioMgr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "aiomgr/aioMgrInt.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/http.h"
#include "misc/msgfmt.h"
#include "misc/util.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

// Keeps a lock-guarded circular list of manager instances and routes each handle operation to the
// table of the manager that opened the file. A manager has to be registered, by AIOMgr_Init or
// AIOMgr_AddMgr, before AIOMgr_Open can find it by name. Each open handle holds a reference on its
// instance, so teardown falls to whoever drops the last one, AIOMgr_Exit or a later AIOMgr_Close.
// Calls on an open handle go straight through its table without the lock, and the error functions
// pack a code and its detail into one 64-bit value.
constexpr MX_Rank kAioMgrLockRank = 0xff000000;
constexpr int kBugNullHandle = 1427095;
constexpr int kBugNullPath = 1427096;

/*
 * "aioMgrLock" lives for the process: an instance that outlives AIOMgr_Exit (a handle was still
 * open) drops its last reference under it at AIOMgr_Close.
 */
std::atomic<MXUserExclLock *> aioMgrLockSlot{nullptr};
/* Under "aioMgrLock": the start-up count and the circular list of registered instances. */
int32_t aioMgrInitCount = 0;
AIOMgrInstance *aioMgrList = nullptr;
std::atomic<uint32_t> lockRetryPauseMicros{300000};

// The lock is created on demand, so the registry can be locked even before AIOMgr_Init has run.
MXUserExclLock *RegistryLock() {
  return MXUser_CreateSingletonExclLock(&aioMgrLockSlot, "aioMgrLock", kAioMgrLockRank);
}

/* Under the lock: the registered instance of that name, ignoring case, or NULL. */
AIOMgrInstance *FindByName(const char *name, bool usableOnly) {
  AIOMgrInstance *inst = aioMgrList;
  if (inst == nullptr) {
    return nullptr;
  }
  // The list is circular and has no null end, so the walk stops on coming back to the head.
  // Testing at the bottom lets a list of one instance, whose next is itself, still be examined
  // once.
  do {
    if (WinCrt_stricmp(inst->mgr->name, name) == 0 &&
        (!usableOnly || (inst->active && !inst->retiring))) {
      return inst;
    }
    inst = inst->next;
  } while (inst != aioMgrList);
  return nullptr;
}

// The caller holds the lock. The lookup passes false for usableOnly, so a linked instance blocks
// its name whatever its flags say.
void StopIfRegistered(const AIOMgr *mgr) {
  if (FindByName(mgr->name, false) != nullptr) {
    Panic("%s: Attempt to insert AIOMgr %s twice.\n", "AIOMgr_AddMgr", mgr->name);
  }
}

/* Under the lock. */
void Unlink(AIOMgrInstance *inst) {
  if (inst->next == inst) {
    aioMgrList = nullptr;
  } else {
    inst->prev->next = inst->next;
    inst->next->prev = inst->prev;
    // Removing the head moves it on: with A, B, C linked and A removed, C and B become neighbours
    // and B is the new head.
    if (aioMgrList == inst) {
      aioMgrList = inst->next;
    }
  }
  // A null next marks the instance as unlinked. DropInstanceRef tests for it, and AIOMgr_Exit
  // reuses the field to chain the instances it will destroy.
  inst->next = inst->prev = nullptr;
}

/* Outside the lock: the instance is no longer reachable. */
void Destroy(AIOMgrInstance *inst) {
  // The exit slot is optional. It runs before the free because the manager's private area lies in
  // the same block as the instance.
  if (inst->mgr->exit != nullptr) {
    inst->mgr->exit(inst);
  }
  free(inst);
}

// Whether this was the last reference is decided under the lock, so just one caller sees the count
// reach 0. Destroy then runs after the release, which keeps the manager's exit callback from
// running with the registry locked.
void DropInstanceRef(AIOMgrInstance *inst) {
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  bool last = --inst->refCount == 0;
  // After AIOMgr_Exit the instance is already off the list and its next is null; unlinking it
  // again would dereference null neighbours.
  if (last && inst->next != nullptr) {
    Unlink(inst);
  }
  MXUser_ReleaseExclLock(lock);
  if (last) {
    Destroy(inst);
  }
}

// Answers for an empty slot in the way the caller asked: without a callback the unsupported error
// is returned, with one it is delivered there and the return value only says asynchronous.
AIOMgrError Unsupported(AIOMgrCallback cb, void *cbData) {
  AIOMgrError result = AIOMgr_MakeError(AIOMGR_ERROR_UNSUPPORTED, 0);
  return cb != nullptr ? AIOMgr_Complete(cb, cbData, 0, 0, result) : result;
}

/* The wording of the codes that have their own text. */
const char *FixedText(uint32_t code) {
  switch (code) {
    case AIOMGR_ERROR_SUCCESS:
      return MSG_MAGIC "(msg.aiomgr.success)The command completed successfully";
    case AIOMGR_ERROR_ASYNC:
      return MSG_MAGIC "(msg.aiomgr.async)Command completes asynchronously";
    case AIOMGR_ERROR_INVALID:
      return MSG_MAGIC "(msg.aiomgr.invalid)Invalid IO manager type";
    case AIOMGR_ERROR_SECTORCHECK:
      return MSG_MAGIC "(msg.aiomgr.sectorcheck)Disk sector size check failed";
    case AIOMGR_ERROR_EOF:
      return MSG_MAGIC "(msg.aiomgr.endoffile)Read beyond the end of file";
    case AIOMGR_ERROR_CORRUPT:
      return MSG_MAGIC "(msg.aiomgr.corrupt)Data corruption detected";
    case AIOMGR_ERROR_RDONLY:
      return MSG_MAGIC "(msg.aiomgr.rdonly)Cannot write read-only file";
    case AIOMGR_ERROR_AUTHD:
      return MSG_MAGIC "(msg.aiomgr.authd)Failed to open file using authd";
    case AIOMGR_ERROR_UNSUPPORTED:
      return MSG_MAGIC "(msg.aiomgr.unsupported)Operation not supported";
    default:
      return MSG_MAGIC "(msg.aiomgr.unknown)Invalid IO Manager error";
  }
}

}  // namespace

// The callback runs on the calling thread before this returns, so the caller must be ready for its
// completion to arrive inside the call. The real result goes only to the callback.
AIOMgrError AIOMgr_Complete(AIOMgrCallback cb, void *cbData, uint32_t tag, uint64_t bytes,
                            AIOMgrError result) {
  cb(cbData, tag, bytes, result);
  return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_ASYNC, 0);
}

bool AIOMgr_Init() {
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  bool first = aioMgrInitCount++ == 0;
  MXUser_ReleaseExclLock(lock);
  // Registration happens after the lock is released because AIOMgr_AddMgr acquires it itself.
  // Later calls only raise the count.
  if (first) {
    AIOMgr_AddMgr(&AIOMgr_SimpleMgr);
    AIOMgr_AddMgr(&AIOMgr_UnbufMgr);
  }
  return true;
}

void AIOMgr_Exit() {
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  // The zero test comes first, so a surplus exit leaves the count at 0 instead of making it
  // negative. After three AIOMgr_Init calls, the first two exits return here and the third tears
  // the list down.
  if (aioMgrInitCount == 0 || --aioMgrInitCount > 0) {
    MXUser_ReleaseExclLock(lock);
    return;
  }
  // Each instance loses the registry's reference; one whose handles are open retires and goes at
  // its last AIOMgr_Close. The exits run in list order, outside the lock.
  AIOMgrInstance *gone = nullptr;
  AIOMgrInstance **goneTail = &gone;
  while (aioMgrList != nullptr) {
    AIOMgrInstance *inst = aioMgrList;
    // Unlinking has to come before the chaining below, since it clears the next field that the
    // chain of doomed instances then uses.
    Unlink(inst);
    inst->active = false;
    inst->retiring = true;
    if (--inst->refCount == 0) {
      *goneTail = inst;
      goneTail = &inst->next;
    }
  }
  MXUser_ReleaseExclLock(lock);
  while (gone != nullptr) {
    // The successor is read first because Destroy frees the block that holds it.
    AIOMgrInstance *next = gone->next;
    Destroy(gone);
    gone = next;
  }
}

bool AIOMgr_IsRegistered(const char *name) {
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  // The answer holds only for the moment of the lookup; another thread may change the list once
  // the lock is released.
  bool registered = FindByName(name, false) != nullptr;
  MXUser_ReleaseExclLock(lock);
  return registered;
}

bool AIOMgr_AddMgr(const AIOMgr *mgr) {
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  // This early check stops a duplicate before its sizes and init callbacks run. The lock is then
  // released, so those callbacks run without it.
  StopIfRegistered(mgr);
  MXUser_ReleaseExclLock(lock);

  uint64_t mgrSize = 0;
  uint64_t handleSize = 0;
  mgr->sizes(&mgrSize, &handleSize);
  // One block: the instance, then its private area (the instance's size keeps it 8-aligned).
  auto *inst = static_cast<AIOMgrInstance *>(Util_MustCalloc(1, sizeof(AIOMgrInstance) + mgrSize));
  inst->mgr = mgr;
  inst->mgrPrivate = mgrSize != 0 ? inst + 1 : nullptr;
  inst->handlePrivateSize = handleSize;
  inst->refCount = 1;
  inst->active = true;
  // Nothing has been linked yet, so freeing the block undoes everything. The manager's exit is not
  // called after a refused init, which must therefore clean up after itself.
  if (mgr->init != nullptr && !mgr->init(inst)) {
    free(inst);
    return false;
  }

  MXUser_AcquireExclLock(lock);
  // The name is checked again because another thread could have registered it while the lock was
  // free.
  StopIfRegistered(mgr);
  if (aioMgrList == nullptr) {
    inst->next = inst->prev = inst;
    aioMgrList = inst;
  } else {
    // Inserts at the tail, which is the head's prev: adding C to A, B gives B, C, A as neighbours
    // and leaves A as the head, so registration order is kept.
    inst->next = aioMgrList;
    inst->prev = aioMgrList->prev;
    aioMgrList->prev->next = inst;
    aioMgrList->prev = inst;
  }
  MXUser_ReleaseExclLock(lock);
  return true;
}

AIOMgrError AIOMgr_Open(AIOHandle **handle, const char *path, uint32_t access, int32_t action,
                        const char *mgrName) {
  VERIFY_BUG(kBugNullPath, path != nullptr);
  const char *name = mgrName != nullptr ? mgrName : AIOMGR_SIMPLE;
  MXUserExclLock *lock = RegistryLock();
  MXUser_AcquireExclLock(lock);
  AIOMgrInstance *inst = FindByName(name, true);
  if (inst == nullptr) {
    MXUser_ReleaseExclLock(lock);
    LogInfo("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
    return AIOMgr_MakeError(AIOMGR_ERROR_INVALID, 0);
  }
  // The reference is taken in the same locked section as the lookup; otherwise AIOMgr_Exit could
  // free the instance before the open uses it.
  inst->refCount++;
  MXUser_ReleaseExclLock(lock);

  // The handle and the manager's per-file area share one zeroed block, so a single free releases
  // both.
  auto *h =
      static_cast<AIOHandle *>(Util_MustCalloc(1, sizeof(AIOHandle) + inst->handlePrivateSize));
  h->refCount = 1;
  h->instance = inst;
  h->mgr = inst->mgr;
  h->handlePrivate = inst->handlePrivateSize != 0 ? h + 1 : nullptr;
  AIOMgrError result = inst->mgr->openFile(inst, h, path, access, action);
  // On failure the manager's close is not called, so openFile must release whatever it acquired.
  // The caller's handle pointer is left unwritten.
  if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
    free(h);
    DropInstanceRef(inst);
    return result;
  }
  *handle = h;
  return result;
}

void AIOMgr_SetLockRetryPauseMicros(uint32_t micros) {
  lockRetryPauseMicros.store(micros, std::memory_order_relaxed);
}

AIOMgrError AIOMgr_OpenWithRetry(AIOHandle **handle, const char *path, uint32_t access,
                                 int32_t action, const char *mgrName, uint32_t retries) {
  const AIOMgrError locked = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_LOCK_FAILED);
  AIOMgrError result = AIOMgr_Open(handle, path, access, action, mgrName);
  // Retries come on top of the first attempt: with retries at 2 there are up to three opens and
  // two pauses, 0.6 seconds at the default pause. The whole value is compared, so an error with
  // another code or detail ends the loop at once.
  for (uint32_t tries = 0; result == locked && tries < retries; tries++) {
    LogInfo("AIOMGR: %s: Descriptor file '%s' locked (try %u)\n", "AIOMgr_OpenWithRetry", path,
            tries);
    Util_SleepMicros(lockRetryPauseMicros.load(std::memory_order_relaxed));
    result = AIOMgr_Open(handle, path, access, action, mgrName);
  }
  return result;
}

AIOMgrError AIOMgr_Close(AIOHandle *handle) {
  VERIFY_BUG(kBugNullHandle, handle != nullptr);
  // The order matters: the manager's close still needs the handle's private area, the instance
  // pointer must be read before the handle is freed, and the reference goes last because dropping
  // it may destroy the instance.
  AIOMgrError result = handle->mgr->close(handle);
  AIOMgrInstance *inst = handle->instance;
  free(handle);
  DropInstanceRef(inst);
  return result;
}

AIOMgrError AIOMgr_Queue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                         uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                         void *cbData) {
  // The slot is called without a null test, so a manager has to supply it, as it does sizes,
  // openFile and close.
  return handle->mgr->queue(handle, entries, count, write, offset, length, tag, cb, cbData);
}

AIOMgrError AIOMgr_IoctlWithCallback(AIOHandle *handle, uint32_t code, void *in, uint32_t inSize,
                                     void *out, uint32_t outSize, uint32_t *bytesReturned,
                                     uint32_t tag, AIOMgrCallback cb, void *cbData) {
  VERIFY_BUG(kBugNullHandle, handle != nullptr);
  if (handle->mgr->ioctl == nullptr) {
    return Unsupported(cb, cbData);
  }
  return handle->mgr->ioctl(handle, code, in, inSize, out, outSize, bytesReturned, tag, cb,
                            cbData);
}

AIOMgrError AIOMgr_Ioctl(AIOHandle *handle, uint32_t code, void *in, uint32_t inSize, void *out,
                         uint32_t outSize, uint32_t *bytesReturned) {
  // With no callback the manager's result comes back directly, and the tag is passed as 0.
  return AIOMgr_IoctlWithCallback(handle, code, in, inSize, out, outSize, bytesReturned, 0,
                                  nullptr, nullptr);
}

bool AIOMgr_Wait(AIOHandle *handle, uint32_t arg1, uint64_t arg2) {
  // False can mean either that the manager has no wait operation or that its wait answered false;
  // the caller cannot tell them apart.
  return handle->mgr->wait != nullptr && handle->mgr->wait(handle, arg1, arg2);
}

AIOMgrError AIOMgr_GetSize(AIOHandle *handle, uint64_t *bytes) {
  return handle->mgr->getSize != nullptr ? handle->mgr->getSize(handle, bytes)
                                         : Unsupported(nullptr, nullptr);
}

AIOMgrError AIOMgr_SetSize(AIOHandle *handle, uint64_t bytes) {
  return handle->mgr->setSize != nullptr ? handle->mgr->setSize(handle, bytes)
                                         : Unsupported(nullptr, nullptr);
}

AIOMgrError AIOMgr_Sync(AIOHandle *handle) {
  VERIFY_BUG(kBugNullHandle, handle != nullptr);
  return handle->mgr->sync != nullptr ? handle->mgr->sync(handle) : Unsupported(nullptr, nullptr);
}

bool AIOMgr_IsAsync(AIOHandle *handle) {
  VERIFY_BUG(kBugNullHandle, handle != nullptr);
  return handle->mgr->isAsync != nullptr && handle->mgr->isAsync(handle);
}

void AIOMgr_SetSyncMode(AIOHandle *handle, bool on) {
  if (handle->mgr->syncMode != nullptr) {
    handle->mgr->syncMode(handle, on);
  }
}

bool AIOMgr_SizeFits(AIOHandle *handle, uint64_t size) {
  return handle->mgr->sizeFits != nullptr && handle->mgr->sizeFits(handle, size);
}

AIOMgrError AIOMgr_GetAllocSizes(AIOHandle *handle, uint64_t *size, uint64_t *allocated) {
  return handle->mgr->getAllocSizes != nullptr
             ? handle->mgr->getAllocSizes(handle, size, allocated)
             : Unsupported(nullptr, nullptr);
}

AIOMgrError AIOMgr_SetAllocSize(AIOHandle *handle, uint64_t size, AIOMgrCallback cb,
                                void *cbData) {
  return handle->mgr->setAllocSize != nullptr
             ? handle->mgr->setAllocSize(handle, size, cb, cbData)
             : Unsupported(cb, cbData);
}

AIOMgrError AIOMgr_GetOpenFlags(AIOHandle *handle, uint32_t *flags) {
  return handle->mgr->getOpenFlags != nullptr ? handle->mgr->getOpenFlags(handle, flags)
                                              : Unsupported(nullptr, nullptr);
}

AIOMgrError AIOMgr_MakeError(uint32_t code, uint64_t detail) {
  switch (code) {
    case AIOMGR_ERROR_OS:
      if (detail == ERROR_SUCCESS) {
        return AIOMGR_SUCCESS;
      }
      // End of file gets its own code with the detail dropped, so callers test one value whatever
      // the source. Other errors keep their number: error 5 becomes (5 << 16) | 2, or 0x50002.
      return detail == ERROR_HANDLE_EOF ? AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_EOF, 0)
                                        : AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, detail);
    case AIOMGR_ERROR_FILEIO:
      return AIOMgr_MakeErrorFromFileIO(static_cast<FileIOStatus>(detail));
    case AIOMGR_ERROR_HTTP:
      return detail == 0 ? AIOMGR_SUCCESS : AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_HTTP, detail);
    default:
      return AIOMGR_ERROR_COMPOSE(code, detail);
  }
}

AIOMgrError AIOMgr_MakeErrorFromFileIO(FileIOStatus status) {
  switch (status) {
    case FILEIO_SUCCESS:
      return AIOMGR_SUCCESS;
    case FILEIO_EOF:
      return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_EOF, 0);
    // This case depends on the thread's last error, so convert the status before making another
    // call that could overwrite it.
    case FILEIO_ERROR: {
      // A generic failure names its cause in the last error; when that is 0 the failure stays a
      // failure, as the file library's generic status.
      DWORD error = GetLastError();
      return error == ERROR_SUCCESS ? AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_ERROR)
                                    : AIOMgr_MakeError(AIOMGR_ERROR_OS, error);
    }
    default:
      return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, static_cast<uint32_t>(status));
  }
}

const char *AIOMgr_Err2MsgString(AIOMgrError err) {
  // The detail is narrowed back to the type that each code's own text lookup takes; codes without
  // such a lookup use the fixed texts, and an unknown code gets the default one.
  uint64_t detail = AIOMGR_ERROR_DETAIL(err);
  switch (AIOMGR_ERROR_CODE(err)) {
    case AIOMGR_ERROR_OS:
      return Err_CodeToText(static_cast<uint32_t>(detail));
    case AIOMGR_ERROR_FILEIO:
      return FileIO_MsgError(static_cast<FileIOStatus>(detail));
    case AIOMGR_ERROR_HTTP:
      return Http_Err2MsgString(static_cast<int32_t>(detail));
    default:
      return FixedText(AIOMGR_ERROR_CODE(err));
  }
}

const char *AIOMgr_Err2String(AIOMgrError err) {
  const char *text = AIOMgr_Err2MsgString(err);
  const char *bare = MsgFmt_TextAfterId(text);
  // A text without a message id is returned whole.
  return bare != nullptr ? bare : text;
}
