/*
 * What the object-library suites share: a recorder of completions, the open object of a fake
 * back end, a fixture with the library started, and "Held", a fake I/O manager that keeps every request given a callback until the
 * test releases it, then completes it on a thread of its own. Held reports the open flags a test
 * sets (0 unless changed), as a manager that keeps none would.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "support/logLines.h"
#include "support/stateDir.h"

/* A completion that records what it got. */
struct Completion {
  std::atomic<int> calls{0};
  uint32_t tag = 0;
  uint64_t bytes = 0;
  ObjLibError result = 0;
  static void Done(void *data, uint32_t tag, uint64_t bytes, ObjLibError result) {
    auto *c = static_cast<Completion *>(data);
    c->tag = tag;
    c->bytes = bytes;
    c->result = result;
    c->calls++;
  }
};

/* A fake back end's open object as slot 3 must give it: the head, then the zeroed record area
 * whose first word points back at the head. Freed with free(). */
inline ObjLibBEObject *FakeObject_New(const ObjLibBEDesc *desc, uint32_t recordSize,
                                      uint32_t openFlags) {
  struct Layout {
    ObjLibBEObject head;
    alignas(std::max_align_t) unsigned char record[1];
  };
  auto *object = static_cast<Layout *>(calloc(1, sizeof(Layout) + recordSize));
  object->head.desc = desc;
  object->head.record = object->record;
  object->head.openFlags = openFlags;
  *reinterpret_cast<ObjLibBEObject **>(object->record) = &object->head;
  return &object->head;
}

/* ---- "Held" ------------------------------------------------------------------------------- */

constexpr uint64_t kHeldFileBytes = 64 * 1024;

struct HeldRequest {
  IOVecEntry entry;
  bool write;
  uint64_t offset;
  uint32_t tag;
  AIOMgrCallback cb;
  void *cbData;
};

struct HeldMgr {
  std::mutex mutex;
  std::deque<HeldRequest> held;
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kHeldFileBytes);
  int pendingAtClose = -1;
  int closes = 0;
  uint32_t reportedFlags = 0;
  AIOMgrError openFlagsResult = AIOMGR_SUCCESS;

  void Reset() {
    std::lock_guard<std::mutex> hold(mutex);
    held.clear();
    pendingAtClose = -1;
    closes = 0;
    reportedFlags = 0;
    openFlagsResult = AIOMGR_SUCCESS;
  }
};
inline HeldMgr heldMgr;

inline void HeldSizes(uint64_t *mgrSize, uint64_t *handleSize) {
  *mgrSize = 8;
  *handleSize = 8;
}
inline bool HeldInit(AIOMgrInstance *) {
  return true;
}
inline void HeldExit(AIOMgrInstance *) {}
inline AIOMgrError HeldOpen(AIOMgrInstance *, AIOHandle *, const char *, uint32_t, int32_t) {
  return AIOMGR_ERROR_SUCCESS;
}
inline AIOMgrError HeldClose(AIOHandle *) {
  std::lock_guard<std::mutex> hold(heldMgr.mutex);
  heldMgr.pendingAtClose = static_cast<int>(heldMgr.held.size());
  heldMgr.closes++;
  return AIOMGR_ERROR_SUCCESS;
}
inline AIOMgrError HeldQueue(AIOHandle *, const IOVecEntry *entries, uint32_t, bool write,
                             uint64_t offset, uint64_t, uint32_t tag, AIOMgrCallback cb,
                             void *cbData) {
  HeldRequest request = {entries[0], write, offset, tag, cb, cbData};
  if (cb == nullptr) {
    return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_UNSUPPORTED, 0);
  }
  std::lock_guard<std::mutex> hold(heldMgr.mutex);
  heldMgr.held.push_back(request);
  return AIOMGR_ERROR_ASYNC;
}
inline AIOMgrError HeldGetOpenFlags(AIOHandle *, uint32_t *flags) {
  *flags = heldMgr.reportedFlags;
  return heldMgr.openFlagsResult;
}
inline AIOMgrError HeldAllocSizes(AIOHandle *, uint64_t *size, uint64_t *allocated) {
  *size = *allocated = kHeldFileBytes;
  return AIOMGR_ERROR_SUCCESS;
}

inline const AIOMgr kHeldMgr = {
    .name = "Held",
    .sizes = HeldSizes,
    .init = HeldInit,
    .exit = HeldExit,
    .openFile = HeldOpen,
    .close = HeldClose,
    .queue = HeldQueue,
    .ioctl = nullptr,
    .ioctl2 = nullptr,
    .wait = nullptr,
    .getSize = nullptr,
    .setSize = nullptr,
    .sync = nullptr,
    .isAsync = nullptr,
    .syncMode = nullptr,
    .unused = nullptr,
    .sizeFits = nullptr,
    .getAllocSizes = HeldAllocSizes,
    .setAllocSize = nullptr,
    .getOpenFlags = HeldGetOpenFlags,
};

/* Completes every held request on a thread of the manager's own. */
inline void ReleaseHeld() {
  std::thread([] {
    std::deque<HeldRequest> requests;
    {
      std::lock_guard<std::mutex> hold(heldMgr.mutex);
      requests.swap(heldMgr.held);
    }
    for (const HeldRequest &r : requests) {
      unsigned char *at = heldMgr.bytes.data() + r.offset;
      if (r.write) {
        memcpy(at, r.entry.base, r.entry.len);
      } else {
        memcpy(r.entry.base, at, r.entry.len);
      }
      r.cb(r.cbData, r.tag, r.entry.len, AIOMGR_ERROR_SUCCESS);
    }
  }).join();
}

/* ---- Fixture ------------------------------------------------------------------------------ */

/* The library started with "Held" registered, log lines recorded, and a 4096-byte file "data"
 * in the scratch directory. A test that ends the library itself clears `running_`. */
class ObjLibFixture : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    heldMgr.Reset();
    ASSERT_TRUE(ObjLib_Init());
    ASSERT_TRUE(AIOMgr_AddMgr(&kHeldMgr));
    WriteScratch("data", std::string(4096, 'd'));
  }
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
    }
    StateDirTest::TearDown();
  }
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  /* Open parameters for an existing object; `id` must outlive them. */
  static ObjLibOpenParams Params(const std::string &id, const char *mgr = nullptr,
                                 uint32_t flags = FILEIO_OPEN_ACCESS_READ |
                                                  FILEIO_OPEN_ACCESS_WRITE) {
    ObjLibOpenParams params = {};
    params.objectID = id.c_str();
    params.flags = flags;
    params.openAction = FILEIO_OPEN;
    params.ioMgrName = mgr;
    return params;
  }
  ObjLibError Open(const std::string &id, ObjLibHandle *handle, const char *mgr = nullptr,
                   uint32_t flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                   KeySafeUserRing *ring = nullptr) {
    ObjLibOpenParams params = Params(id, mgr, flags);
    params.keyRing = ring;
    return ObjLib_Open(&params, handle);
  }
  bool running_ = true;
};
