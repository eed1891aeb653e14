/* The object library's front end: registry, identifiers, results, handles and their lifetimes. */
#include "objlib/objLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "keySafe/keySafe.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinState.h"
#include "win32/win32.h"

namespace {

constexpr int32_t kFakeType = 9;
constexpr uint64_t kHeldFileBytes = 64 * 1024;

ObjLibError Make(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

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

/* ---- A counting fake back end, "fake" ---------------------------------------------------- */

enum class FakeQueue { kSync, kCallback, kRefuse };

struct FakeBE {
  int opens = 0;
  int closes = 0;
  int queues = 0;
  int truncates = 0;
  FakeQueue queueMode = FakeQueue::kSync;
  ObjLibError syncResult = OBJLIB_SUCCESS;
};
FakeBE fake;

struct FakeObject {
  ObjLibBEObject head;
  alignas(std::max_align_t) unsigned char record[1];
};

extern const ObjLibBEDesc kFakeDesc;

ObjLibError FakeOpen(const ObjLibOpenParams *params, uint32_t recordSize, ObjLibBEObject **out) {
  fake.opens++;
  auto *object = static_cast<FakeObject *>(calloc(1, sizeof(FakeObject) + recordSize));
  object->head.desc = &kFakeDesc;
  object->head.record = object->record;
  object->head.openFlags = params->flags;
  *reinterpret_cast<ObjLibBEObject **>(object->record) = &object->head;
  *out = &object->head;
  return OBJLIB_SUCCESS;
}

ObjLibError FakeClose(ObjLibBEObject *object) {
  fake.closes++;
  free(object);
  return OBJLIB_SUCCESS;
}

uint32_t FakeOpenFlags(ObjLibBEObject *object) {
  return object->openFlags;
}

ObjLibError FakeQueueOp(ObjLibBEObject *, const ObjLibIORequest *request) {
  fake.queues++;
  if (request->callback == nullptr) {
    return fake.syncResult;
  }
  if (fake.queueMode == FakeQueue::kRefuse) {
    return OBJLIB_INVALID;
  }
  request->callback(request->callbackData, request->tag, request->length, OBJLIB_SUCCESS);
  return OBJLIB_ASYNC;
}

ObjLibError FakeTruncate(ObjLibBEObject *, uint64_t, void *) {
  fake.truncates++;
  return Make(OBJLIB_SYSTEM, 5);
}

const ObjLibBEOps kFakeOps = [] {
  ObjLibBEOps ops = {};
  ops.openObject = FakeOpen;
  ops.close = FakeClose;
  ops.getOpenFlags = FakeOpenFlags;
  ops.queue = FakeQueueOp;
  ops.truncate = FakeTruncate;
  return ops;
}();
const ObjLibBEDesc kFakeDesc = {"fake", &kFakeOps, nullptr, nullptr, nullptr};

/* ---- A fake I/O manager, "Held", that completes on its own thread when released ---------- */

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
};
HeldMgr heldMgr;

void HeldSizes(uint64_t *mgrSize, uint64_t *handleSize) {
  *mgrSize = 8;
  *handleSize = 8;
}
bool HeldInit(AIOMgrInstance *) {
  return true;
}
void HeldExit(AIOMgrInstance *) {}
AIOMgrError HeldOpen(AIOMgrInstance *, AIOHandle *, const char *, uint32_t, int32_t) {
  return AIOMGR_ERROR_SUCCESS;
}
AIOMgrError HeldClose(AIOHandle *) {
  std::lock_guard<std::mutex> hold(heldMgr.mutex);
  heldMgr.pendingAtClose = static_cast<int>(heldMgr.held.size());
  heldMgr.closes++;
  return AIOMGR_ERROR_SUCCESS;
}
AIOMgrError HeldQueue(AIOHandle *, const IOVecEntry *entries, uint32_t, bool write, uint64_t offset,
                      uint64_t, uint32_t tag, AIOMgrCallback cb, void *cbData) {
  HeldRequest request = {entries[0], write, offset, tag, cb, cbData};
  if (cb == nullptr) {
    return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_UNSUPPORTED, 0);
  }
  std::lock_guard<std::mutex> hold(heldMgr.mutex);
  heldMgr.held.push_back(request);
  return AIOMGR_ERROR_ASYNC;
}
AIOMgrError HeldGetOpenFlags(AIOHandle *, uint32_t *flags) {
  *flags = 0;
  return AIOMGR_ERROR_SUCCESS;
}
AIOMgrError HeldAllocSizes(AIOHandle *, uint64_t *size, uint64_t *allocated) {
  *size = *allocated = kHeldFileBytes;
  return AIOMGR_ERROR_SUCCESS;
}

const AIOMgr kHeldMgr = {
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
void ReleaseHeld() {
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

class ObjLibTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    fake = FakeBE();
    {
      std::lock_guard<std::mutex> hold(heldMgr.mutex);
      heldMgr.held.clear();
      heldMgr.pendingAtClose = -1;
      heldMgr.closes = 0;
    }
    ASSERT_TRUE(ObjLib_Init());
    ASSERT_TRUE(ObjLib_RegisterBE(&kFakeDesc, kFakeType));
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
  ObjLibError Open(const std::string &id, ObjLibHandle *handle, const char *mgr = nullptr,
                   uint32_t flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                   KeySafeUserRing *ring = nullptr) {
    ObjLibOpenParams params = {};
    params.objectID = id.c_str();
    params.flags = flags;
    params.openAction = FILEIO_OPEN;
    params.ioMgrName = mgr;
    params.keyRing = ring;
    return ObjLib_Open(&params, handle);
  }
  bool running_ = true;
};

/* ---- Start-up and registry ---------------------------------------------------------------- */

TEST_F(ObjLibTest, StartUpIsCountedAndExitWithoutStartUpGives13) {
  EXPECT_TRUE(ObjLib_Init());
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
  EXPECT_NE(ObjLib_GetBEOps(OBJLIB_BE_FILE), nullptr);
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
  running_ = false;
  EXPECT_EQ(ObjLib_GetBETypeForPath("C:\\", nullptr), OBJLIB_UNINIT);
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_UNINIT);
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: ObjLib_Exit: Called without first initializing objLib."),
            1);
  EXPECT_STREQ(ObjLib_ObjClassToString(OBJLIB_CLASS_VDISK), "Invalid");
}

TEST_F(ObjLibTest, BuiltinBackEndsRegisterInListOrderWithCapabilitiesAndErrorTypes) {
  struct Case {
    int32_t type;
    const char *name;
    bool namespaceFile;
    bool snapshotPrepare;
    uint32_t errorType;
  };
  const Case kCases[] = {
      {1, "file", true, false, 28},   {2, "nimbo", false, false, 17},
      {3, "drova", false, false, 18}, {4, "encfile", true, false, 3},
      {5, "ostra", false, false, 19}, {6, "pmem", false, false, 29},
      {7, "encobj", true, true, 20},  {kFakeType, "fake", false, false, 30},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(ObjLib_GetBEName(c.type), c.name);
    EXPECT_EQ(ObjLib_GetBETypeByName(c.name), c.type);
    EXPECT_EQ(ObjLib_IsCapabilitySupported(c.type, "NAMESPACEFILENEEDED"), c.namespaceFile);
    EXPECT_EQ(ObjLib_IsCapabilitySupported(c.type, "snapshotPrepare"), c.snapshotPrepare);
    EXPECT_TRUE(ObjLib_BESupportsObjClass(OBJLIB_CLASS_VMSWAP, c.type));
    char *prefix = ObjLib_GetURIPrefix(c.type);
    EXPECT_EQ(std::string(prefix), std::string(c.name) + "://");
    free(prefix);
    /* Counted error types read as 26; fixed ones as themselves. */
    EXPECT_EQ(ObjLib_ErrCode(c.errorType), c.errorType >= 28 ? 26u : c.errorType);
  }
  EXPECT_EQ(ObjLib_ErrCode(31), 31u);
  EXPECT_EQ(ObjLib_GetBETypeByName("FILE"), 1);
  EXPECT_EQ(ObjLib_GetBETypeByName(nullptr), -1);
  EXPECT_EQ(ObjLib_GetBEOps(8), nullptr);
  EXPECT_EQ(ObjLib_GetBEName(0), nullptr);
  EXPECT_FALSE(ObjLib_IsCapabilitySupported(12, "x"));
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: ObjLib_IsCapabilitySupported: Querying capability 'x' on "
                           "invalid object type 12."),
            1);
  /* A second registration of a type is refused. */
  EXPECT_FALSE(ObjLib_RegisterBE(&kFakeDesc, OBJLIB_BE_NIMBO));
  EXPECT_FALSE(ObjLib_RegisterBE(&kFakeDesc, kFakeType));
}

TEST_F(ObjLibTest, ClassTableHoldsTheBuiltinNames) {
  const char *const kNames[] = {"Invalid", "vdisk",        "snapshot", "vmnamespace",
                                "vmswap",  "generic",      "vmem",     "digest",
                                "sidecar", "pemrapersist", "coredump"};
  for (uint32_t i = 0; i < 11; i++) {
    EXPECT_STREQ(ObjLib_ObjClassToString(i), kNames[i]);
    EXPECT_EQ(ObjLib_StringToObjClass(kNames[i]), i);
  }
  EXPECT_STREQ(ObjLib_ObjClassToString(11), "Invalid");
  EXPECT_EQ(ObjLib_StringToObjClass("VDISK"), 0u);
}

TEST_F(ObjLibTest, IdentifierTypeFollowsTheCaseSensitivePrefix) {
  struct Case {
    const char *id;
    int32_t type;
  };
  const Case kCases[] = {
      {"encfile://C:\\a", 4}, {"encobj://x", 7},      {"nimbo://obj", 2},
      {"drova://o", 3},       {"ENCFILE://C:\\a", 1}, {"Nimbo://obj", 1},
      {"C:\\disk.sprx", 1},   {"nimbo:/x", 1},        {"fake://x", kFakeType},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ObjLib_GetBETypeOfURI(c.id), c.type);
    EXPECT_EQ(ObjLib_IsFileBackedPath(c.id), c.type == 1);
  }
  EXPECT_EQ(ObjLib_GetBETypeOfURI(nullptr), 1);
  int32_t type = 0;
  EXPECT_EQ(ObjLib_GetBEType(nullptr, &type), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_GetBETypeForPath("C:\\dir", &type), OBJLIB_SUCCESS);
  EXPECT_EQ(type, OBJLIB_BE_FILE);
}

/* ---- Results ------------------------------------------------------------------------------ */

TEST_F(ObjLibTest, MakeErrorNormalisesNestedResults) {
  struct Case {
    uint32_t code;
    uint64_t detail;
    DWORD lastError;
    ObjLibError result;
  };
  const Case kCases[] = {
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(0, 0), 0, OBJLIB_SUCCESS},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(2, 0), 0, OBJLIB_SUCCESS},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(2, 38), 0, OBJLIB_READEOF},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(2, 5), 0, Make(4, 5)},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(3, FILEIO_EXISTS), 0, Make(2, FILEIO_EXISTS)},
      /* A generic file failure that left no operating-system error stays a failure. */
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(3, FILEIO_ERROR), 0, Make(2, FILEIO_ERROR)},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(3, FILEIO_ERROR), 112, Make(4, 112)},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(9, 0), 0, OBJLIB_READEOF},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(14, 0), 0, OBJLIB_UNSUPPORTED},
      {OBJLIB_AIOMGR, AIOMGR_ERROR_COMPOSE(6, 0), 0, Make(1, 6)},
      {OBJLIB_FILEIO, FILEIO_EOF, 0, OBJLIB_READEOF},
      {OBJLIB_FILEIO, FILEIO_ERROR, 0, Make(2, FILEIO_ERROR)},
      {OBJLIB_FILEIO, FILEIO_ERROR, 38, OBJLIB_READEOF},
      {OBJLIB_FILEIO, FILEIO_ERROR, 5, Make(4, 5)},
      {OBJLIB_FILEIO, FILEIO_NOT_FOUND, 0, Make(2, FILEIO_NOT_FOUND)},
      {OBJLIB_SYSTEM, 0, 0, OBJLIB_SUCCESS},
      {OBJLIB_SYSTEM, 38, 0, OBJLIB_READEOF},
      {OBJLIB_SYSTEM, 2, 0, Make(4, 2)},
      {OBJLIB_INVALID, 0, 0, OBJLIB_INVALID},
      {20, 77, 0, Make(20, 77)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.code << "/" << c.detail << "/" << c.lastError);
    SetLastError(c.lastError);
    EXPECT_EQ(ObjLib_MakeError(c.code, c.detail), c.result);
  }
  SetLastError(0);
  EXPECT_EQ(ObjLib_MakeErrorFromFileIO(FILEIO_SUCCESS), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_MakeErrorFromFileIO(FILEIO_ERROR), Make(2, FILEIO_ERROR));
}

TEST_F(ObjLibTest, MessagesCarryTheirIdsAndNestedTexts) {
  struct Case {
    ObjLibError error;
    const char *text;
  };
  const Case kCases[] = {
      {OBJLIB_SUCCESS, "@&!*@*@(msg.objlib.success)Success"},
      {OBJLIB_READEOF, "@&!*@*@(msg.objlib.readeof)Read beyond end of object"},
      {OBJLIB_UNINIT, "@&!*@*@(msg.objlib.uninit)Object library has not been initialized"},
      {OBJLIB_UNKNOWN, "@&!*@*@(msg.objlib.unknownerr)Unknown object error"},
      {Make(1, AIOMGR_ERROR_COMPOSE(6, 0)), AIOMgr_Err2MsgString(AIOMGR_ERROR_COMPOSE(6, 0))},
      {Make(2, FILEIO_EXISTS), FileIO_MsgError(FILEIO_EXISTS)},
      {15, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
      {20, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
      {28, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
      {200, "@&!*@*@(msg.objlib.unknown)Invalid object library error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_STREQ(ObjLib_Err2MsgString(c.error), c.text);
    EXPECT_STREQ(ObjLib_Err2String(c.error), strchr(c.text, ')') + 1);
  }
}

/* ---- Back ends without operations ------------------------------------------------------- */

TEST_F(ObjLibTest, EmptyBackEndsRefuseTheirIdentifiers) {
  for (const char *id : {"nimbo://a", "drova://a", "ostra://a", "pmem://a"}) {
    SCOPED_TRACE(id);
    ObjLibHandle handle = 0;
    EXPECT_EQ(Open(id, &handle), OBJLIB_UNSUPPORTED);
    EXPECT_EQ(ObjLib_Unlink(id, 0, nullptr), OBJLIB_UNSUPPORTED);
    EXPECT_FALSE(ObjLib_Exists(id));
    ObjLibExtParams *ext = nullptr;
    ASSERT_EQ(ObjLib_CreateExtParams("C:\\", ObjLib_GetBETypeOfURI(id), OBJLIB_CLASS_VDISK, 0,
                                     nullptr, nullptr, &ext),
              OBJLIB_SUCCESS);
    char *objectID = strdup(id);
    ObjLibCreateParams create = {objectID, 1024, FILEIO_OPEN_CREATE_SAFE, 2, 384, ext};
    EXPECT_EQ(ObjLib_Create(&create), OBJLIB_UNSUPPORTED);
    free(create.objectID);
    ObjLib_FreeExtParams(&ext);
    EXPECT_EQ(ext, nullptr);
  }
  EXPECT_EQ(ObjLib_SupportsSize("nimbo://a", 2199023255552ull), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_SupportsSize("nimbo://a", 2199023255553ull), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_SupportsSize(nullptr, 1), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_FinalizeCreate("nimbo://a", nullptr), OBJLIB_UNSUPPORTED);
  void *set = &set;
  EXPECT_EQ(ObjLib_GetRenameFileSet("C:\\a", nullptr, nullptr, nullptr, nullptr, nullptr, &set),
            OBJLIB_SUCCESS);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(ObjLib_GetRenameFileSet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set),
            OBJLIB_INVALID_OBJID);
}

TEST_F(ObjLibTest, OpenChoosesTheBackEndByIdentifierKeysAndFlags) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
  ObjLibHandle handle = 0;
  /* A plain path with keys is an encrypted data file, which an empty ring has no key for. */
  EXPECT_EQ(Open(Win("data"), &handle, nullptr, FILEIO_OPEN_ACCESS_READ, ring), Make(3, 17));
  EXPECT_EQ(LogLines_Count("OBJLIB-ENCFILEBE :EncFileBEOpen: Failed to get key"), 1);
  /* An encrypted object stays with its back end, which opens the inner object first. */
  EXPECT_NE(Open("encobj://x", &handle, nullptr, FILEIO_OPEN_ACCESS_READ, ring), OBJLIB_SUCCESS);
  EXPECT_EQ(LogLines_Count("OBJLIB-encObjBE :EncObjBEOpen: Failed to Open object"), 1);
  KeySafeUserRing_Destroy(ring);
  EXPECT_EQ(Open(Win("data"), &handle, nullptr, FILEIO_OPEN_ACCESS_READ | OBJ_OPEN_NO_LOCK),
            OBJLIB_UNSUPPORTED);
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type 'file'"), 1);
  EXPECT_EQ(Open(Win("data"), &handle, nullptr, FILEIO_OPEN_ACCESS_READ | OBJ_OPEN_SESSION_LOCK),
            OBJLIB_UNSUPPORTED);
  ASSERT_EQ(Open(Win("data"), &handle, nullptr, FILEIO_OPEN_ACCESS_READ), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  EXPECT_EQ(handle, 0u);
}

/* ---- Handles ------------------------------------------------------------------------------ */

TEST_F(ObjLibTest, TwoOpensGiveTwoIdsAndCallsForwardToTheirSlots) {
  ObjLibHandle a = 0;
  ObjLibHandle b = 0;
  ASSERT_EQ(Open("fake://x", &a), OBJLIB_SUCCESS);
  ASSERT_EQ(Open("fake://x", &b), OBJLIB_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(fake.opens, 2);
  ObjLibHandle closed = a;
  EXPECT_EQ(ObjLib_Close(&a), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&closed), OBJLIB_INVALID);
  char buffer[16];
  EXPECT_EQ(ObjLib_Read(b, buffer, sizeof buffer, 0), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Read(closed, buffer, sizeof buffer, 0), OBJLIB_INVALID);
  EXPECT_EQ(fake.queues, 1);
  EXPECT_EQ(ObjLib_Truncate(b, 10, nullptr), Make(4, 5));
  EXPECT_EQ(fake.truncates, 1);
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: ObjLib_Truncate: Failed to truncate handle"), 1);
  /* Empty slots answer 11; a NULL output of the asynchrony query answers 13. */
  EXPECT_EQ(ObjLib_Sync(b), OBJLIB_UNSUPPORTED);
  bool isAsync = false;
  EXPECT_EQ(ObjLib_IsHandleAsync(b, &isAsync), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_IsHandleAsync(b, nullptr), OBJLIB_UNINIT);
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(b, nullptr), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_GetSize(b, &size), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_Wait(closed, 0, 0), 0);
  EXPECT_EQ(ObjLib_Close(&b), OBJLIB_SUCCESS);
  EXPECT_EQ(fake.closes, 2);
  EXPECT_EQ(ObjLib_Close(nullptr), OBJLIB_INVALID);
}

TEST_F(ObjLibTest, EarlyFailuresOfCallbackRequestsGoToTheCallback) {
  char buffer[8];
  IOVecEntry entry = {buffer, sizeof buffer};
  Completion done;
  ObjLibIORequest request = {&entry, 1, 0, 0, sizeof buffer, 42, Completion::Done, &done};
  EXPECT_EQ(ObjLib_Queue(12345, &request), OBJLIB_ASYNC);
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.tag, 42u);
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.result, OBJLIB_INVALID);
  request.callback = nullptr;
  EXPECT_EQ(ObjLib_Queue(12345, &request), OBJLIB_INVALID);
  /* An empty device-control slot: 11 through the callback. */
  ObjLibHandle handle = 0;
  ASSERT_EQ(Open("fake://x", &handle), OBJLIB_SUCCESS);
  Completion ioctlDone;
  ObjLibIoctlRequest ioctl = {};
  ioctl.callback = Completion::Done;
  ioctl.callbackData = &ioctlDone;
  EXPECT_EQ(ObjLib_Ioctl(handle, &ioctl), OBJLIB_ASYNC);
  EXPECT_EQ(ioctlDone.result, OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
}

TEST_F(ObjLibTest, EveryPathOfACallbackRequestLowersTheInFlightCount) {
  struct Case {
    FakeQueue mode;
    ObjLibError result;
    int calls;
  };
  const Case kCases[] = {
      {FakeQueue::kCallback, OBJLIB_ASYNC, 1},
      {FakeQueue::kRefuse, OBJLIB_INVALID, 0},
  };
  for (const Case &c : kCases) {
    ObjLibHandle handle = 0;
    ASSERT_EQ(Open("fake://x", &handle), OBJLIB_SUCCESS);
    fake.queueMode = c.mode;
    char buffer[8];
    IOVecEntry entry = {buffer, sizeof buffer};
    Completion done;
    ObjLibIORequest request = {&entry, 1, 0, 0, sizeof buffer, 7, Completion::Done, &done};
    EXPECT_EQ(ObjLib_Queue(handle, &request), c.result);
    EXPECT_EQ(done.calls.load(), c.calls);
    /* Closing waits for the count: it returns only because the count is back at 0. */
    EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  }
}

TEST_F(ObjLibTest, IdsSkipZeroAndStayWithinHalfTheIdSpaceOfEachOther) {
  ObjLibTest_SetHandleCounter(0xFFFFFFFEu);
  ObjLibHandle a = 0;
  ObjLibHandle b = 0;
  ObjLibHandle c = 0;
  ASSERT_EQ(Open("fake://x", &a), OBJLIB_SUCCESS);
  ASSERT_EQ(Open("fake://x", &b), OBJLIB_SUCCESS);
  EXPECT_EQ(a, 0xFFFFFFFFu);
  EXPECT_EQ(b, 1u);
  /* An id 2^31 past the oldest live one would break the table's order: refused. */
  ObjLibTest_SetHandleCounter(0x7FFFFFFEu);
  EXPECT_EQ(Open("fake://x", &c), OBJLIB_INVALID);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(ObjLib_Close(&a), OBJLIB_SUCCESS);
  ObjLibTest_SetHandleCounter(0x7FFFFFFEu);
  ASSERT_EQ(Open("fake://x", &c), OBJLIB_SUCCESS);
  EXPECT_EQ(c, 0x7FFFFFFFu);
  char buffer[4];
  EXPECT_EQ(ObjLib_Read(b, buffer, sizeof buffer, 0), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Read(c, buffer, sizeof buffer, 0), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&b), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&c), OBJLIB_SUCCESS);
}

/* ---- Closing and exiting with completions outstanding ------------------------------------ */

class HeldCompletionTest : public ObjLibTest {
 protected:
  /* Opens the scratch file through "Held" and queues one read that the manager holds. */
  void QueueHeldRead(ObjLibHandle *handle) {
    ASSERT_EQ(Open(Win("data"), handle, "Held"), OBJLIB_SUCCESS);
    entry_ = {buffer_, sizeof buffer_};
    request_ = {&entry_, 1, 0, 0, sizeof buffer_, 5, Completion::Done, &done_};
    ASSERT_EQ(ObjLib_Queue(*handle, &request_), OBJLIB_ASYNC);
    EXPECT_EQ(done_.calls.load(), 0);
  }
  /* Spins until the id is gone from the table, then lets the manager complete. */
  void ReleaseOnceGone(ObjLibHandle id) {
    uint64_t size = 0;
    while (ObjLib_GetSize(id, &size) == OBJLIB_SUCCESS) {
      std::this_thread::yield();
    }
    ReleaseHeld();
  }

  char buffer_[512];
  IOVecEntry entry_;
  ObjLibIORequest request_;
  Completion done_;
};

TEST_F(HeldCompletionTest, LastCloseWaitsForThePendingCompletion) {
  ObjLibHandle handle = 0;
  QueueHeldRead(&handle);
  ObjLibHandle id = handle;
  uint64_t size = 0;
  EXPECT_EQ(ObjLib_GetSize(id, &size), OBJLIB_SUCCESS);
  EXPECT_EQ(size, kHeldFileBytes);
  std::thread closer([&] { EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS); });
  ReleaseOnceGone(id);
  closer.join();
  EXPECT_EQ(done_.calls.load(), 1);
  EXPECT_EQ(done_.result, OBJLIB_SUCCESS);
  EXPECT_EQ(done_.bytes, sizeof buffer_);
  EXPECT_EQ(heldMgr.closes, 1);
  EXPECT_EQ(heldMgr.pendingAtClose, 0);
}

TEST_F(HeldCompletionTest, LastExitWaitsForPendingCompletionsOutsideTheLock) {
  ObjLibHandle handle = 0;
  QueueHeldRead(&handle);
  ObjLibHandle second = 0;
  ASSERT_EQ(Open(Win("data"), &second, "Held"), OBJLIB_SUCCESS);
  std::thread exiter([&] { EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS); });
  ReleaseOnceGone(handle);
  exiter.join();
  running_ = false;
  EXPECT_EQ(done_.calls.load(), 1);
  EXPECT_EQ(heldMgr.closes, 2);
  EXPECT_EQ(heldMgr.pendingAtClose, 0);
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: ObjLib cleanup done."), 1);
}

/* ---- The plain-file back end through the front end --------------------------------------- */

std::string Pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) & 0xFF);
  }
  return bytes;
}

TEST_F(ObjLibTest, ThreadsOnOneHandleKeepEveryByte) {
  constexpr int kThreads = 8;
  constexpr size_t kRegion = 64 * 1024;
  for (const char *mgr : {"Simple", "Unbuf"}) {
    SCOPED_TRACE(mgr);
    WriteScratch("shared", std::string(kThreads * kRegion, '\0'));
    ObjLibHandle handle = 0;
    ASSERT_EQ(Open(Win("shared"), &handle, mgr), OBJLIB_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        std::string mine = Pattern(kRegion, t + 1);
        /* Pieces of varied sizes, some not whole sectors, all inside the thread's region. */
        for (size_t at = 0; at < kRegion;) {
          size_t piece = std::min<size_t>(kRegion - at, 512 * ((at / 512) % 7 + 1) + 100);
          if (!ObjLib_IsSuccess(ObjLib_Write(handle, mine.data() + at, piece, t * kRegion + at))) {
            failures++;
          }
          at += piece;
        }
        std::string back(kRegion, '\0');
        if (!ObjLib_IsSuccess(ObjLib_Read(handle, back.data(), kRegion, t * kRegion)) ||
            back != mine) {
          failures++;
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
    std::string all = ReadScratch("shared");
    for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(all.substr(t * kRegion, kRegion), Pattern(kRegion, t + 1)) << "thread " << t;
    }
  }
}

TEST_F(ObjLibTest, InjectedFileFaultsAreReportedAsFailures) {
  struct Case {
    const char *op;
    DWORD error;
    ObjLibError result;
  };
  const Case kCases[] = {
      {"write", 0, Make(2, FILEIO_ERROR)},     {"write", 112, Make(4, 112)},
      {"read", 0, Make(2, FILEIO_ERROR)},      {"read", 23, Make(4, 23)},
      {"flush", 0, Make(2, FILEIO_ERROR)},     {"flush", 5, Make(4, 5)},
      {"setlength", 0, Make(2, FILEIO_ERROR)}, {"setlength", 112, Make(4, 112)},
      {"close", 0, Make(2, FILEIO_ERROR)},     {"close", 6, Make(4, 6)},
  };
  for (const char *mgr : {"Simple", "Unbuf"}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " " + c.op + " " + std::to_string(c.error));
      ObjLibHandle handle = 0;
      ASSERT_EQ(Open(Win("data"), &handle, mgr), OBJLIB_SUCCESS);
      ASSERT_TRUE(StandIn_WriteState(
          "faults", std::string(c.op) + " " + std::to_string(c.error) + " " + Win("data") + "\n"));
      char buffer[512] = {};
      ObjLibError err = OBJLIB_SUCCESS;
      std::string op = c.op;
      if (op == "write") {
        err = ObjLib_Write(handle, buffer, sizeof buffer, 0);
      } else if (op == "read") {
        err = ObjLib_Read(handle, buffer, sizeof buffer, 0);
      } else if (op == "flush") {
        err = ObjLib_Sync(handle);
      } else if (op == "setlength") {
        err = ObjLib_Truncate(handle, 1024, nullptr);
      } else {
        err = ObjLib_Close(&handle);
      }
      EXPECT_EQ(err, c.result);
      EXPECT_FALSE(ObjLib_IsSuccess(err));
      if (handle != 0) {
        EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
      }
    }
  }
}

TEST_F(ObjLibTest, ExtendedParametersAreBuiltCopiedAndFreed) {
  ObjLibExtParams *ext = nullptr;
  EXPECT_EQ(ObjLib_CreateExtParams("C:\\", 0, 1, 0, nullptr, nullptr, &ext), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_CreateExtParams("C:\\", 1, 1, 0, nullptr, nullptr, nullptr), OBJLIB_INVALID);
  ASSERT_EQ(ObjLib_CreateExtParams("C:\\dir", 1, OBJLIB_CLASS_SIDECAR, 3, "gold", nullptr, &ext),
            OBJLIB_SUCCESS);
  EXPECT_EQ(ext->beType, 1);
  EXPECT_EQ(ext->objClass, OBJLIB_CLASS_SIDECAR);
  EXPECT_EQ(ext->createFlags, 3u);
  EXPECT_STREQ(ext->policy, "gold");
  EXPECT_EQ(ext->extValue1, -1);
  EXPECT_EQ(ext->extValue2, -1);
  EXPECT_NE(ext->options, nullptr);
  ObjLibExtParams *copy = nullptr;
  ASSERT_EQ(ObjLib_CopyExtParams(ext, &copy), OBJLIB_SUCCESS);
  EXPECT_STREQ(copy->policy, "gold");
  EXPECT_NE(copy->policy, ext->policy);
  EXPECT_EQ(copy->baseDir, nullptr);
  ObjLibExtParams *clone = nullptr;
  std::string a = Win("data");
  ASSERT_EQ(ObjLib_CloneExtParams(ext, a.c_str(), a.c_str(), 1, OBJLIB_CLASS_VDISK, nullptr,
                                  nullptr, &clone),
            OBJLIB_SUCCESS);
  EXPECT_STREQ(clone->policy, "gold");
  ObjLibExtParams *found = nullptr;
  ASSERT_EQ(ObjLib_GetExtParams(a.c_str(), nullptr, &found), OBJLIB_SUCCESS);
  EXPECT_EQ(found->beType, 1);
  for (ObjLibExtParams **p : {&ext, &copy, &clone, &found}) {
    ObjLib_FreeExtParams(p);
    EXPECT_EQ(*p, nullptr);
  }
}

TEST_F(ObjLibTest, BatchResultsAreCheckedAndTheirHolderAlwaysFreed) {
  const ObjLibError accepted[] = {OBJLIB_UNSUPPORTED};
  const char *const names[] = {"a", "b"};
  auto holder = [](ObjLibError first, ObjLibError second) {
    auto *results = static_cast<ObjLibBatchResults *>(malloc(sizeof(ObjLibBatchResults)));
    results->count = 2;
    results->results = static_cast<ObjLibError *>(malloc(2 * sizeof(ObjLibError)));
    results->results[0] = first;
    results->results[1] = second;
    return results;
  };
  struct Case {
    ObjLibError overall;
    ObjLibError first;
    ObjLibError second;
    bool success;
  };
  const Case kCases[] = {
      {OBJLIB_UNSUPPORTED, OBJLIB_INVALID, OBJLIB_INVALID, true},
      {OBJLIB_INVALID, 0, 0, false},
      {OBJLIB_SUCCESS, 0, OBJLIB_UNSUPPORTED, true},
      {OBJLIB_SUCCESS, 0, OBJLIB_INVALID, false},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(ObjLib_IsBatchResultSuccess(c.overall, accepted, 1, names, 2,
                                          holder(c.first, c.second), "Caller"),
              c.success);
  }
  EXPECT_EQ(LogLines_Count("Caller: ObjLib_IsBatchResultSuccess returned error for object 'b'"), 1);
}

}  // namespace
