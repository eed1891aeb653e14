/*
 * The handle table and the calls on open objects. The tree under "objLibLock" is the table; beside
 * it a direct-mapped index by the id's low bits lets a call find its record and raise the
 * in-flight count with one compare-and-swap, without the lock. An id whose index slot is taken
 * at open is looked up in the tree under the lock. A call runs the back end's slot outside the
 * lock and lowers the count again, atomically and without the lock unless a closer waits for it;
 * a request with a callback keeps the count raised until its completion. Whoever frees an object
 * (the last close, the last exit) first takes it out of the table and the index, then waits for
 * the count to reach 0; the wait releases the lock, which completion routines take.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "log/log.h"
#include "misc/spareBlock.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "objlib/rbTree.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kLockRank = 0xfeffffff;
/* Live ids stay within this distance of each other, so the table's signed order holds. */
constexpr uint32_t kIdWindow = 0x80000000u;

MXUserExclLock *objLibLock;
MXUserCondVar *idleCond;
RbTree *handleTable;
/* The last id handed out; process-wide, it keeps counting across restarts of the library. */
uint32_t lastHandleId;
/* Closers waiting in WaitIdle, so that a call leaving takes the lock only to wake one. */
std::atomic<uint32_t> idleWaiters;

}  // namespace

/*
 * One slot of the index: the id in the high half of `word`, the count of calls in flight on its
 * record in the low bits. Retiring clears the id and sets the retired bit, so no call enters
 * any more while those in flight still leave; the slot is free (0) again once the closer has
 * seen the count at 0. Slots live as long as the process, so a call that read a slot which
 * changed meanwhile only fails its swap. Installing and freeing are done under the lock.
 */
struct ObjLibHandleSlot {
  std::atomic<uint64_t> word;
  std::atomic<ObjLibHandleRec *> rec;
};

namespace {

constexpr uint32_t kSlotCount = 1024;
constexpr uint64_t kSlotRetired = 1ull << 31;
constexpr uint64_t kSlotCountMask = kSlotRetired - 1;

ObjLibHandleSlot handleSlots[kSlotCount];

ObjLibHandleSlot *SlotOf(uint32_t id) {
  return &handleSlots[id % kSlotCount];
}

uint64_t SlotWord(uint32_t id) {
  return static_cast<uint64_t>(id) << 32;
}

/* Under the lock, for a record going into the table: its id's slot when that is free. */
void Install(ObjLibHandleRec *rec, uint32_t id) {
  ObjLibHandleSlot *slot = SlotOf(id);
  rec->slot = nullptr;
  if (slot->word.load(std::memory_order_relaxed) == 0) {
    slot->rec.store(rec, std::memory_order_relaxed);
    slot->word.store(SlotWord(id), std::memory_order_release);
    rec->slot = slot;
  }
}

/* Under the lock, for a record leaving the table: no call finds it through its slot any more. */
void Retire(ObjLibHandleRec *rec) {
  if (rec->slot != nullptr) {
    uint64_t word = rec->slot->word.load();
    while (!rec->slot->word.compare_exchange_weak(word, (word & kSlotCountMask) | kSlotRetired)) {
    }
  }
}

uint32_t InFlightCount(ObjLibHandleRec *rec) {
  if (rec->slot != nullptr) {
    return static_cast<uint32_t>(rec->slot->word.load() & kSlotCountMask);
  }
  return std::atomic_ref<uint32_t>(rec->inFlight).load();
}

/* Under the lock: the next id that is not 0, not held and within the window, or 0. */
uint32_t AssignId() {
  RbNode *oldest = RbTree_First(handleTable);
  uint32_t id;
  do {
    id = ++lastHandleId;
  } while (id == 0 || RbTree_Find(handleTable, id) != nullptr);
  if (oldest != nullptr && id - oldest->key >= kIdWindow) {
    return 0;
  }
  return id;
}

/* Enter for an id that its index slot does not hold: the table, under the lock. */
ObjLibHandleRec *EnterByTable(ObjLibHandle handle) {
  MXUser_AcquireExclLock(objLibLock);
  RbNode *node = RbTree_Find(handleTable, handle);
  ObjLibHandleRec *rec = node != nullptr ? static_cast<ObjLibHandleRec *>(node->payload) : nullptr;
  if (rec != nullptr) {
    if (rec->slot != nullptr) {
      rec->slot->word.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::atomic_ref<uint32_t>(rec->inFlight).fetch_add(1, std::memory_order_relaxed);
    }
  }
  MXUser_ReleaseExclLock(objLibLock);
  return rec;
}

/* The record of a live id with its in-flight count raised, or NULL. Inlined with Leave into the
 * calls: a transfer's cost above the bare system call is mostly calls and returns. */
[[gnu::always_inline]] inline ObjLibHandleRec *Enter(ObjLibHandle handle) {
  ObjLibHandleSlot *slot = SlotOf(handle);
  uint64_t word = slot->word.load(std::memory_order_acquire);
  /* 0 is no id, and a free slot's word. */
  while (handle != 0 && (word & ~kSlotCountMask) == SlotWord(handle)) {
    if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire)) {
      return slot->rec.load(std::memory_order_relaxed);
    }
  }
  return EnterByTable(handle);
}

void WakeClosers() {
  MXUser_AcquireExclLock(objLibLock);
  MXUser_BroadcastCondVar(idleCond);
  MXUser_ReleaseExclLock(objLibLock);
}

/*
 * Lowers the in-flight count without the lock, which is taken only to wake a closer when the
 * count reaches 0 while one waits. The record is not touched after the drop: its closer may free
 * it at once. (The drop and the waiter count are sequentially consistent against WaitIdle's
 * raise and read, so either the closer sees 0 or this call sees the closer.)
 */
[[gnu::always_inline]] inline void Leave(ObjLibHandleRec *rec) {
  bool idle = rec->slot != nullptr ? (rec->slot->word.fetch_sub(1) & kSlotCountMask) == 1
                                   : std::atomic_ref<uint32_t>(rec->inFlight).fetch_sub(1) == 1;
  if (idle && idleWaiters.load() > 0) {
    WakeClosers();
  }
}

/* Under the lock, for a record already out of the table and retired: waits until nothing uses
 * it, then frees its slot. */
void WaitIdle(ObjLibHandleRec *rec) {
  idleWaiters.fetch_add(1);
  while (InFlightCount(rec) > 0) {
    MXUser_WaitCondVarExclLock(objLibLock, idleCond);
  }
  idleWaiters.fetch_sub(1);
  if (rec->slot != nullptr) {
    rec->slot->rec.store(nullptr, std::memory_order_relaxed);
    rec->slot->word.store(0, std::memory_order_relaxed);
  }
}

ObjLibError CloseObject(ObjLibBEObject *object) {
  if (object->desc->ops->close == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibError err = object->desc->ops->close(object);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: Failed to close object %p : %s (%I64u).\n", object, ObjLib_Err2String(err),
            err);
  }
  return err;
}

const ObjLibBEOps *OpsOf(const ObjLibHandleRec *rec) {
  return rec->object->desc->ops;
}

int32_t TypeOf(const ObjLibHandleRec *rec) {
  return ObjLib_GetBETypeByName(rec->object->desc->name);
}

/* Runs `call` on the handle's object with the in-flight count raised: 13, 9 or its result. */
template <typename Call>
ObjLibError OnHandle(ObjLibHandle handle, Call call) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  ObjLibHandleRec *rec = Enter(handle);
  if (rec == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = call(rec);
  Leave(rec);
  return err;
}

/* What a request with a callback keeps while the back end holds it: a spare block, as every
 * transfer of an extent has a callback. */
struct KeptCompletion {
  ObjLibCompletionFn callback;
  ObjLibHandleRec *rec;
  void *callbackData;
};

void KeptCompletionDone(void *data, uint32_t tag, uint64_t bytes, ObjLibError result) {
  KeptCompletion kept = *static_cast<KeptCompletion *>(data);
  SpareBlock_Free(data);
  Leave(kept.rec);
  kept.callback(kept.callbackData, tag, bytes, result);
}

/* A back end's request slot: queue (8) or device control (9). */
template <typename Request>
using RequestSlot = ObjLibError (*ObjLibBEOps::*)(ObjLibBEObject *object, const Request *request);

/*
 * ObjLib_Queue and ObjLib_Ioctl. An early failure of a request with a callback goes to the
 * callback. With a callback the count stays raised until the completion; a back end that refuses
 * the request without calling back has its refusal returned and the count lowered here.
 */
template <typename Request>
ObjLibError QueueRequest(ObjLibHandle handle, const Request *request, RequestSlot<Request> slot) {
  if (request == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError early = OBJLIB_SUCCESS;
  ObjLibHandleRec *rec = nullptr;
  if (!ObjLibIsInitialized()) {
    early = OBJLIB_UNINIT;
  } else if ((rec = Enter(handle)) == nullptr) {
    early = OBJLIB_INVALID;
  } else if (OpsOf(rec)->*slot == nullptr) {
    Leave(rec);
    early = OBJLIB_UNSUPPORTED;
  }
  if (early != OBJLIB_SUCCESS) {
    if (request->callback == nullptr) {
      return early;
    }
    request->callback(request->callbackData, request->tag, 0, early);
    return OBJLIB_ASYNC;
  }
  auto call = OpsOf(rec)->*slot;
  if (request->callback == nullptr) {
    ObjLibError err = call(rec->object, request);
    Leave(rec);
    return err;
  }
  KeptCompletion *kept = static_cast<KeptCompletion *>(SpareBlock_Alloc(sizeof(KeptCompletion)));
  *kept = {request->callback, rec, request->callbackData};
  Request wrapped = *request;
  wrapped.callback = KeptCompletionDone;
  wrapped.callbackData = kept;
  ObjLibError err = call(rec->object, &wrapped);
  if (err != OBJLIB_ASYNC) {
    SpareBlock_Free(kept);
    Leave(rec);
  }
  return err;
}

/* Snapshot requests: the caller's callback comes back into the request before it is called. */
struct KeptSnapshot {
  ObjLibSnapshotCompletionFn callback;
  ObjLibHandleRec *rec;
  void *callbackData;
};

void KeptSnapshotDone(ObjLibSnapshotRequest *request) {
  KeptSnapshot kept = *static_cast<KeptSnapshot *>(request->callbackData);
  free(request->callbackData);
  Leave(kept.rec);
  request->callback = kept.callback;
  request->callbackData = kept.callbackData;
  kept.callback(request);
}

}  // namespace

/* ---- The table ---------------------------------------------------------------------------- */

bool ObjLibHandleTableInit() {
  objLibLock = MXUser_CreateExclLock("objLibLock", kLockRank);
  idleCond = MXUser_CreateCondVarExclLock(objLibLock);
  handleTable = RbTree_Create();
  if (handleTable == nullptr) {
    MXUser_DestroyCondVar(idleCond);
    MXUser_DestroyExclLock(objLibLock);
    return false;
  }
  return true;
}

void ObjLibHandleTableExit() {
  MXUser_AcquireExclLock(objLibLock);
  uint32_t count = handleTable->root->count;
  ObjLibHandleRec **taken =
      count > 0 ? static_cast<ObjLibHandleRec **>(Util_MustCalloc(count, sizeof(*taken))) : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    RbNode *node = RbTree_First(handleTable);
    taken[i] = static_cast<ObjLibHandleRec *>(node->payload);
    RbTree_Remove(handleTable, node);
    Retire(taken[i]);
  }
  MXUser_ReleaseExclLock(objLibLock);
  for (uint32_t i = 0; i < count; i++) {
    MXUser_AcquireExclLock(objLibLock);
    WaitIdle(taken[i]);
    MXUser_ReleaseExclLock(objLibLock);
    CloseObject(taken[i]->object);
  }
  free(taken);
  RbTree_Destroy(handleTable);
  handleTable = nullptr;
  MXUser_DestroyCondVar(idleCond);
  MXUser_DestroyExclLock(objLibLock);
}

void ObjLibTest_SetHandleCounter(uint32_t lastId) {
  lastHandleId = lastId;
}

/* ---- Open and close ----------------------------------------------------------------------- */

ObjLibError ObjLib_Open(const ObjLibOpenParams *params, ObjLibHandle *handle) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (params == nullptr || params->objectID == nullptr || handle == nullptr) {
    return OBJLIB_INVALID;
  }
  int32_t type = ObjLibTypeWithKeys(ObjLib_GetBETypeOfURI(params->objectID), params->keyRing);
  if ((params->flags & OBJ_OPEN_NO_LOCK) != 0 && type != OBJLIB_BE_NIMBO) {
    LogInfo("OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type '%s'\n",
            ObjLib_GetBEName(type));
    return OBJLIB_UNSUPPORTED;
  }
  if ((params->flags & OBJ_OPEN_SESSION_LOCK) != 0 && type != OBJLIB_BE_DROVA) {
    LogInfo("OBJLIB-LIB: OBJ_OPEN_SESSION_LOCK is not supported for type '%s'\n",
            ObjLib_GetBEName(type));
    return OBJLIB_UNSUPPORTED;
  }
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  if (ops == nullptr || ops->openObject == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibBEObject *object = nullptr;
  ObjLibError err = ops->openObject(params, sizeof(ObjLibHandleRec), &object);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  ObjLibHandleRec *rec = static_cast<ObjLibHandleRec *>(object->record);
  VERIFY(rec != nullptr && rec->object == object);
  rec->openFlags = ops->getOpenFlags != nullptr ? ops->getOpenFlags(object) : 0;

  MXUser_AcquireExclLock(objLibLock);
  uint32_t id = AssignId();
  if (id != 0) {
    rec->openCount = 1;
    Install(rec, id);
    RbTree_InsertNode(handleTable, &rec->node, id, rec);
  }
  MXUser_ReleaseExclLock(objLibLock);
  if (id == 0) {
    LogInfo("OBJLIB-LIB: Failed to add handle %p to the list: %s (%I64u).\n", object,
            ObjLib_Err2String(OBJLIB_INVALID), static_cast<uint64_t>(OBJLIB_INVALID));
    CloseObject(object);
    return OBJLIB_INVALID;
  }
  *handle = id;
  return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_Close(ObjLibHandle *handle) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (handle == nullptr) {
    return OBJLIB_INVALID;
  }
  MXUser_AcquireExclLock(objLibLock);
  RbNode *node = RbTree_Find(handleTable, *handle);
  if (node == nullptr) {
    MXUser_ReleaseExclLock(objLibLock);
    return OBJLIB_INVALID;
  }
  ObjLibHandleRec *rec = static_cast<ObjLibHandleRec *>(node->payload);
  if (--rec->openCount > 0) {
    MXUser_ReleaseExclLock(objLibLock);
    return OBJLIB_SUCCESS;
  }
  RbTree_Remove(handleTable, node);
  Retire(rec);
  *handle = 0;
  WaitIdle(rec);
  MXUser_ReleaseExclLock(objLibLock);
  return CloseObject(rec->object);
}

/* ---- I/O ---------------------------------------------------------------------------------- */

ObjLibError ObjLib_Queue(ObjLibHandle handle, const ObjLibIORequest *request) {
  return QueueRequest(handle, request, &ObjLibBEOps::queue);
}

ObjLibError ObjLib_Read(ObjLibHandle handle, void *buffer, uint64_t length, uint64_t offset) {
  IOVecEntry entry = {buffer, length};
  ObjLibIORequest request = {&entry, 1, 0, offset, length, 0, nullptr, nullptr};
  return ObjLib_Queue(handle, &request);
}

ObjLibError ObjLib_Write(ObjLibHandle handle, const void *buffer, uint64_t length,
                         uint64_t offset) {
  IOVecEntry entry = {const_cast<void *>(buffer), length};
  ObjLibIORequest request = {&entry, 1, 1, offset, length, 0, nullptr, nullptr};
  return ObjLib_Queue(handle, &request);
}

ObjLibError ObjLib_Ioctl(ObjLibHandle handle, ObjLibIoctlRequest *request) {
  return QueueRequest<ObjLibIoctlRequest>(handle, request, &ObjLibBEOps::ioctl);
}

uint8_t ObjLib_Wait(ObjLibHandle handle, uint32_t arg1, uint64_t arg2) {
  if (!ObjLibIsInitialized()) {
    LogInfo("OBJLIB-LIB: %s : Objlib not initialized.\n", __func__);
    return 0;
  }
  ObjLibHandleRec *rec = Enter(handle);
  if (rec == nullptr) {
    LogInfo("OBJLIB-LIB: %s: Not a valid handleID : %d\n", __func__, static_cast<int32_t>(handle));
    return 0;
  }
  uint8_t answer = OpsOf(rec)->wait != nullptr ? OpsOf(rec)->wait(rec->object, arg1, arg2) : 0;
  Leave(rec);
  return answer;
}

/* ---- Sizes and state ---------------------------------------------------------------------- */

ObjLibError ObjLib_Truncate(ObjLibHandle handle, uint64_t size, void *arg) {
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto truncate = OpsOf(rec)->truncate;
    return truncate != nullptr ? truncate(rec->object, size, arg) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to truncate handle %d: %s (0x%I64x).\n", __func__,
            static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_GetAllocSize(ObjLibHandle handle, uint32_t flags, ObjLibSizeInfo *sizeInfo) {
  if (sizeInfo == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto getAllocSize = OpsOf(rec)->getAllocSize;
    return getAllocSize != nullptr ? getAllocSize(rec->object, flags, sizeInfo)
                                   : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to get size of backend object %d : %s(%I64u).\n", __func__,
            static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_GetSize(ObjLibHandle handle, uint64_t *size) {
  if (size == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibSizeInfo sizeInfo = {};
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto getAllocSize = OpsOf(rec)->getAllocSize;
    return getAllocSize != nullptr ? getAllocSize(rec->object, 1, &sizeInfo) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s :Failed to get logical size of backend object %d : %s(%I64u).\n",
            __func__, static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
    return err;
  }
  *size = sizeInfo.logicalSize;
  return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_IsHandleAsync(ObjLibHandle handle, bool *isAsync) {
  if (isAsync == nullptr) {
    return OBJLIB_UNINIT;
  }
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto query = OpsOf(rec)->isAsync;
    return query != nullptr ? query(rec->object, isAsync) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to determine if handle '%d' is asynchronous: %s(%I64u).\n",
            __func__, static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_Sync(ObjLibHandle handle) {
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto sync = OpsOf(rec)->sync;
    return sync != nullptr ? sync(rec->object) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to sync object disk state with memory state: %s(%I64u).\n",
            __func__, ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_ForceSyncMode(ObjLibHandle handle, uint8_t on) {
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto forceSyncMode = OpsOf(rec)->forceSyncMode;
    return forceSyncMode != nullptr ? forceSyncMode(rec->object, on) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to set sync mode on handle %d: %s (%I64u).\n", __func__,
            static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_GetBlockSize(ObjLibHandle handle, uint64_t *blockSize) {
  if (blockSize == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto getBlockSize = OpsOf(rec)->getBlockSize;
    return getBlockSize != nullptr ? getBlockSize(rec->object, blockSize) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to get block size for handle %d: %s (%I64u).\n", __func__,
            static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_SetOpenFlags(ObjLibHandle handle, uint32_t flags, uint8_t set) {
  ObjLibError err = OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto setOpenFlags = OpsOf(rec)->setOpenFlags;
    return setOpenFlags != nullptr ? setOpenFlags(rec->object, flags, set) : OBJLIB_UNSUPPORTED;
  });
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to set open flags handle %d: %s (%I64u).\n", __func__,
            static_cast<int32_t>(handle), ObjLib_Err2String(err), err);
  }
  return err;
}

/* ---- Clones, snapshots, chunk maps -------------------------------------------------------- */

ObjLibError ObjLib_Clone(ObjLibHandle handle, ObjLibCloneRequest *request) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (request == nullptr || request->destParams == nullptr) {
    return OBJLIB_INVALID;
  }
  int32_t destType = request->destParams->beType;
  const ObjLibBEOps *destOps = ObjLib_GetBEOps(destType);
  if (destOps == nullptr) {
    return OBJLIB_INVALID;
  }
  if (destOps->clone == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  return OnHandle(handle, [&](ObjLibHandleRec *rec) {
    return TypeOf(rec) == destType ? destOps->clone(rec->object, request) : OBJLIB_INVALID;
  });
}

ObjLibError ObjLib_PrepareSnapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (request == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibHandleRec *rec = Enter(handle);
  if (rec == nullptr) {
    return OBJLIB_INVALID;
  }
  if (request->extParams == nullptr || request->extParams->beType != TypeOf(rec)) {
    Leave(rec);
    return OBJLIB_INVALID;
  }
  auto prepare = OpsOf(rec)->prepareSnapshot;
  if (request->callback == nullptr) {
    ObjLibError err = prepare != nullptr ? prepare(rec->object, request) : OBJLIB_UNSUPPORTED;
    if (prepare == nullptr) {
      request->status = err;
    }
    Leave(rec);
    return err;
  }
  KeptSnapshot *kept = static_cast<KeptSnapshot *>(Util_MustMalloc(sizeof(KeptSnapshot)));
  *kept = {request->callback, rec, request->callbackData};
  request->callback = KeptSnapshotDone;
  request->callbackData = kept;
  ObjLibError err = prepare != nullptr ? prepare(rec->object, request) : OBJLIB_UNSUPPORTED;
  if (err == OBJLIB_SNAPSHOT_ASYNC || err == OBJLIB_ASYNC) {
    return err;
  }
  request->status = err;
  KeptSnapshotDone(request);
  return OBJLIB_SNAPSHOT_ASYNC;
}

ObjLibError ObjLib_Snapshot(ObjLibHandle handle, ObjLibSnapshotRequest *request) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (request == nullptr) {
    return OBJLIB_INVALID;
  }
  return OnHandle(handle, [&](ObjLibHandleRec *rec) {
    if (request->extParams == nullptr || request->extParams->beType != TypeOf(rec)) {
      return static_cast<ObjLibError>(OBJLIB_INVALID);
    }
    auto snapshot = OpsOf(rec)->snapshot;
    return snapshot != nullptr ? snapshot(rec->object, request) : OBJLIB_UNSUPPORTED;
  });
}

ObjLibError ObjLib_RevertSnapshot(ObjLibHandle handle, ObjLibHandle second, void *arg) {
  return OnHandle(handle, [&](ObjLibHandleRec *rec) {
    ObjLibHandleRec *other = Enter(second);
    if (other == nullptr) {
      return static_cast<ObjLibError>(OBJLIB_INVALID);
    }
    ObjLibError err = OBJLIB_INVALID;
    if (OpsOf(other) == OpsOf(rec)) {
      auto revert = OpsOf(rec)->revertSnapshot;
      err = revert != nullptr ? revert(rec->object, other->object, arg) : OBJLIB_UNSUPPORTED;
    }
    Leave(other);
    return err;
  });
}

ObjLibError ObjLib_GetAllocatedSectorChunksInRange(ObjLibHandle handle, uint64_t offset, void *arg1,
                                                   void *arg2, void *arg3, void *arg4) {
  return OnHandle(handle, [&](ObjLibHandleRec *rec) {
    auto chunks = OpsOf(rec)->getAllocatedChunks;
    return chunks != nullptr ? chunks(rec->object, offset, arg1, arg2, arg3, arg4)
                             : OBJLIB_UNSUPPORTED;
  });
}

ObjLibError ObjLib_DiffAllocatedChunks(ObjLibHandle handle, ObjLibHandle second, void *arg1,
                                       void *arg2, void *arg3, void *arg4) {
  return OnHandle(handle, [&](ObjLibHandleRec *rec) {
    ObjLibHandleRec *other = nullptr;
    if (second != 0) {
      other = Enter(second);
      if (other == nullptr) {
        return static_cast<ObjLibError>(OBJLIB_INVALID);
      }
    }
    ObjLibError err = OBJLIB_INVALID;
    if (other == nullptr || OpsOf(other) == OpsOf(rec)) {
      auto diff = OpsOf(rec)->diffAllocatedChunks;
      err = diff != nullptr ? diff(rec->object, other != nullptr ? other->object : nullptr, arg1,
                                   arg2, arg3, arg4)
                            : OBJLIB_UNSUPPORTED;
    }
    if (other != nullptr) {
      Leave(other);
    }
    return err;
  });
}
