/* The object library's front end: registry, identifiers, results, handles and their lifetimes. */
#include "objlib/objLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "keySafe/keySafe.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "support/logLines.h"
#include "support/objLibFaultOp.h"
#include "support/stateDir.h"
#include "win32/standinState.h"
#include "win32/win32.h"

#include "objLibFakes.h"

namespace {

// Lies past the built-in types 1 to 7 and leaves 8 free, which the tests use as a type inside the
// registry that nobody has registered.
constexpr int32_t kFakeType = 9;

// Composes an expected result from a code in the low 16 bits and a detail above it: Make(4, 112)
// is 112 * 65536 + 4, or 0x700004.
ObjLibError Make(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

/* ---- A counting fake back end, "fake" ---------------------------------------------------- */

enum class FakeQueue { kSync, kCallback, kRefuse };
/* How the fake's prepare-snapshot slot answers a request: with `forwardResult`, completing it
 * through its callback at once (0x10001), or keeping it for the test to complete (15). */
enum class FakePrepare { kAnswer, kCompleteNow, kHold };

// Shared notebook between the fake's slots and the tests: a test sets the modes and answers, the
// slots count their calls and note their arguments, and the test reads them back. SetUp replaces
// it before each test, so counts start at 0.
struct FakeBE {
  int opens = 0;
  int closes = 0;
  int queues = 0;
  int truncates = 0;
  // Matters only for requests with a callback; one without gets syncResult whatever the mode.
  FakeQueue queueMode = FakeQueue::kSync;
  ObjLibError syncResult = OBJLIB_SUCCESS;
  // Objects in the order they were opened. The pointers do not own anything and stay in the list
  // after FakeClose has freed the object, so after a close they may be compared but not followed.
  std::vector<ObjLibBEObject *> opened;
  /* The forwarding slots (clone, snapshots, chunk maps): calls, what the last one got, answer. */
  int forwards = 0;
  ObjLibBEObject *object = nullptr;
  ObjLibBEObject *second = nullptr;
  uint64_t offset = 0;
  void *arg = nullptr;
  // Differs from the refusals the front end gives in these tests (OBJLIB_INVALID and
  // OBJLIB_UNSUPPORTED), so getting it back means that the slot was really reached.
  ObjLibError forwardResult = Make(OBJLIB_ENCOBJ, 7);
  FakePrepare prepareMode = FakePrepare::kAnswer;
  ObjLibSnapshotRequest *heldSnapshot = nullptr;
};
// A global, because slots are plain function pointers with no argument through which a test could
// pass its own state.
FakeBE fake;

// Declared ahead of its definition to break a circle: FakeOpen needs the descriptor, the
// descriptor needs the operations table, and the table needs FakeOpen.
extern const ObjLibBEDesc kFakeDesc;

ObjLibError FakeOpen(const ObjLibOpenParams *params, uint32_t recordSize, ObjLibBEObject **out) {
  fake.opens++;
  *out = FakeObject_New(&kFakeDesc, recordSize, params->flags);
  fake.opened.push_back(*out);
  return OBJLIB_SUCCESS;
}

// Frees with free, so FakeObject_New has to hand out malloc memory. The count lets tests prove
// that each object is closed exactly once.
ObjLibError FakeClose(ObjLibBEObject *object) {
  fake.closes++;
  free(object);
  return OBJLIB_SUCCESS;
}

uint32_t FakeOpenFlags(ObjLibBEObject *object) {
  return object->openFlags;
}

// Serves both reads and queued requests. Without a callback the answer is returned directly. With
// one, the slot either refuses and leaves the callback alone, or completes the request before it
// returns.
ObjLibError FakeQueueOp(ObjLibBEObject *, const ObjLibIORequest *request) {
  fake.queues++;
  if (request->callback == nullptr) {
    return fake.syncResult;
  }
  if (fake.queueMode == FakeQueue::kRefuse) {
    return OBJLIB_INVALID;
  }
  // Runs the completion inside the call, so the front end has to cope with a request that is
  // finished before the slot has returned OBJLIB_ASYNC. The full length is reported as
  // transferred.
  request->callback(request->callbackData, request->tag, request->length, OBJLIB_SUCCESS);
  return OBJLIB_ASYNC;
}

// Fails with a fixed system error, so a test can see the result passed on unchanged and the front
// end's log line written.
ObjLibError FakeTruncate(ObjLibBEObject *, uint64_t, void *) {
  fake.truncates++;
  return Make(OBJLIB_SYSTEM, 5);
}

// Common end of the forwarding slots. It keeps only the arguments of the latest call, so a test
// that looks at several calls has to check after each one. Slots without a second object or an
// offset pass null or 0.
ObjLibError Forwarded(ObjLibBEObject *object, ObjLibBEObject *second, uint64_t offset, void *arg) {
  fake.forwards++;
  fake.object = object;
  fake.second = second;
  fake.offset = offset;
  fake.arg = arg;
  return fake.forwardResult;
}

ObjLibError FakeClone(ObjLibBEObject *object, ObjLibCloneRequest *request) {
  return Forwarded(object, nullptr, 0, request);
}

ObjLibError FakeSnapshot(ObjLibBEObject *object, ObjLibSnapshotRequest *request) {
  return Forwarded(object, nullptr, 0, request);
}

ObjLibError FakePrepareSnapshot(ObjLibBEObject *object, ObjLibSnapshotRequest *request) {
  // Recorded before the mode is looked at, so the call counts as forwarded even when it is
  // completed or held.
  ObjLibError answer = Forwarded(object, nullptr, 0, request);
  switch (fake.prepareMode) {
    case FakePrepare::kCompleteNow:
      // The status goes in before the callback runs, because the callback reads its result from
      // the request.
      request->status = OBJLIB_SUCCESS;
      request->callback(request);
      return OBJLIB_ASYNC;
    case FakePrepare::kHold:
      // Keeps the pointer past the return. The request must stay alive until the test has set its
      // status and called its callback.
      fake.heldSnapshot = request;
      return OBJLIB_SNAPSHOT_ASYNC;
    case FakePrepare::kAnswer:
      break;
  }
  return answer;
}

ObjLibError FakeRevert(ObjLibBEObject *object, ObjLibBEObject *second, void *arg) {
  return Forwarded(object, second, 0, arg);
}

// Notes the offset and the first pointer argument; the other three are ignored, and the tests pass
// null for them.
ObjLibError FakeChunks(ObjLibBEObject *object, uint64_t offset, void *arg1, void *, void *,
                       void *) {
  return Forwarded(object, nullptr, offset, arg1);
}

ObjLibError FakeDiff(ObjLibBEObject *object, ObjLibBEObject *second, void *arg1, void *, void *,
                     void *) {
  return Forwarded(object, second, 0, arg1);
}

// Begins with every slot null and fills in only some. The gaps are used on purpose: sync, size,
// asynchrony and device control have no function here, so tests can see what the front end answers
// for an empty slot.
const ObjLibBEOps kFakeOps = [] {
  ObjLibBEOps ops = {};
  ops.openObject = FakeOpen;
  ops.close = FakeClose;
  ops.getOpenFlags = FakeOpenFlags;
  ops.queue = FakeQueueOp;
  ops.truncate = FakeTruncate;
  ops.prepareSnapshot = FakePrepareSnapshot;
  ops.snapshot = FakeSnapshot;
  ops.revertSnapshot = FakeRevert;
  ops.getAllocatedChunks = FakeChunks;
  ops.diffAllocatedChunks = FakeDiff;
  ops.clone = FakeClone;
  return ops;
}();
const ObjLibBEDesc kFakeDesc = {"fake", &kFakeOps, nullptr, nullptr, nullptr};

/* ---- Fixture ------------------------------------------------------------------------------ */

class ObjLibTest : public ObjLibFixture {
 protected:
  // The order matters: the notebook is cleared, the base set-up starts the library, and only then
  // can the fake be registered. A type that is already taken is refused, so type 9 has to be free
  // at each start.
  void SetUp() override {
    fake = FakeBE();
    ObjLibFixture::SetUp();
    ASSERT_TRUE(ObjLib_RegisterBE(&kFakeDesc, kFakeType));
  }
};

/* ---- Start-up and registry ---------------------------------------------------------------- */

TEST_F(ObjLibTest, StartUpIsCountedAndExitWithoutStartUpGives13) {
  // The fixture has already started the library once, so this raises the count to 2. The first
  // exit brings it to 1 and the back ends stay registered; the second brings it to 0.
  EXPECT_TRUE(ObjLib_Init());
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
  EXPECT_NE(ObjLib_GetBEOps(OBJLIB_BE_FILE), nullptr);
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
  // Tells the fixture that the library is already down, so that it does not exit it again.
  running_ = false;
  // The output pointer is null, yet the answer is OBJLIB_UNINIT: the start-up check comes before
  // the arguments are judged.
  EXPECT_EQ(ObjLib_GetBETypeForPath("C:\\", nullptr), OBJLIB_UNINIT);
  EXPECT_EQ(ObjLib_Exit(), OBJLIB_UNINIT);
  EXPECT_EQ(LogLines_Count("OBJLIB-LIB: ObjLib_Exit: Called without first initializing objLib."),
            1);
  // The class names go away with the library too: a class that has a name while it runs now reads
  // as "Invalid".
  EXPECT_STREQ(ObjLib_ObjClassToString(OBJLIB_CLASS_VDISK), "Invalid");
}

TEST_F(ObjLibTest, BuiltinBackEndsRegisterInListOrderWithCapabilitiesAndErrorTypes) {
  struct Case {
    int32_t type;
    const char *name;
    bool namespaceFile;
    bool snapshotPrepare;
    // Back ends without a fixed error type take the next number from 28 in order of registration:
    // "file" gets 28, "pmem" 29 and the fake, registered last, 30. Adding or moving such a back
    // end shifts the numbers after it.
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
    // The prefix is a new allocation that the caller has to free.
    char *prefix = ObjLib_GetURIPrefix(c.type);
    EXPECT_EQ(std::string(prefix), std::string(c.name) + "://");
    free(prefix);
    /* Counted error types read as 26; fixed ones as themselves. */
    EXPECT_EQ(ObjLib_ErrCode(c.errorType), c.errorType >= 28 ? 26u : c.errorType);
  }
  // 31 has not been handed out to a back end yet, so it is not folded into 26.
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
  // Checks both directions for indexes 0 to 10. Index 0 is the name "Invalid" itself, which is
  // also the answer for an index past the end.
  for (uint32_t i = 0; i < 11; i++) {
    EXPECT_STREQ(ObjLib_ObjClassToString(i), kNames[i]);
    EXPECT_EQ(ObjLib_StringToObjClass(kNames[i]), i);
  }
  EXPECT_STREQ(ObjLib_ObjClassToString(11), "Invalid");
  // The lookup is case-sensitive, and a name it does not know gives class 0.
  EXPECT_EQ(ObjLib_StringToObjClass("VDISK"), 0u);
}

TEST_F(ObjLibTest, IdentifierTypeFollowsTheCaseSensitivePrefix) {
  struct Case {
    const char *id;
    int32_t type;
  };
  // Whatever does not match a registered prefix exactly counts as a plain file, type 1. That
  // includes a prefix in the wrong case and "nimbo:/x", which lacks the second slash.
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
  // The two queries treat null differently: this one falls back to the plain file, while
  // ObjLib_GetBEType reports it as invalid.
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
    // The thread's last Windows error, which decides only the generic FILEIO_ERROR. With 112 that
    // failure becomes Make(4, 112); with 0 there is nothing better to report and it stays Make(2,
    // FILEIO_ERROR). Specific codes such as FILEIO_EXISTS keep their own meaning.
    DWORD lastError;
    ObjLibError result;
  };
  // A nested result is unpacked to the layer that caused it. For example, a manager error of kind
  // 2 with detail 5 becomes the system error Make(4, 5), and detail 38, the Windows end-of-file
  // error, becomes OBJLIB_READEOF.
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
    // Set directly before the call, because building the trace message could change the last error
    // on the way.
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
    // The plain text is expected to be what follows the first closing parenthesis, for example
    // "Success". Each expected text therefore needs an id in parentheses, including those fetched
    // from the manager and the file library.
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
    // Building the parameters works even for a back end without operations, so the refusal below
    // comes from the creation itself.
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
  // Without a limit of its own a back end gets 2 TiB, inclusive: 2199023255552 is accepted and one
  // byte more is not.
  EXPECT_EQ(ObjLib_SupportsSize("nimbo://a", 2199023255552ull), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_SupportsSize("nimbo://a", 2199023255553ull), OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_SupportsSize(nullptr, 1), OBJLIB_INVALID);
  EXPECT_EQ(ObjLib_FinalizeCreate("nimbo://a", nullptr), OBJLIB_UNSUPPORTED);
  // Points the variable at itself to start with a non-null value, so the null found afterwards
  // must have been written by the call.
  void *set = &set;
  EXPECT_EQ(ObjLib_GetRenameFileSet("C:\\a", nullptr, nullptr, nullptr, nullptr, nullptr, &set),
            OBJLIB_SUCCESS);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(ObjLib_GetRenameFileSet(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &set),
            OBJLIB_INVALID_OBJID);
}

TEST_F(ObjLibTest, OpenChoosesTheBackEndByIdentifierKeysAndFlags) {
  KeySafeUserRing *ring = nullptr;
  // A ring with no keys in it. Passing it is enough to change which back end opens a plain path,
  // and having no key makes the open fail in a way that names the back end chosen.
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
  // A plain open of the same file still works after the refused ones, which shows that they left
  // nothing behind that blocks it.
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
  // Closing sets the caller's variable to 0, so the id is copied first in order to try it again
  // once it is stale.
  ObjLibHandle closed = a;
  EXPECT_EQ(ObjLib_Close(&a), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&closed), OBJLIB_INVALID);
  char buffer[16];
  // A read has no slot of its own in the fake: it arrives at the queue slot as a request without a
  // callback. The read on the closed id must not get that far, which is why queues stays at 1.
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
  // Waiting on an id that no longer exists counts as having nothing to wait for, and is not an
  // error.
  EXPECT_EQ(ObjLib_Wait(closed, 0, 0), 0);
  EXPECT_EQ(ObjLib_Close(&b), OBJLIB_SUCCESS);
  // Two objects, two closes: the repeated close of the stale id did not reach the back end.
  EXPECT_EQ(fake.closes, 2);
  EXPECT_EQ(ObjLib_Close(nullptr), OBJLIB_INVALID);
}

TEST_F(ObjLibTest, EarlyFailuresOfCallbackRequestsGoToTheCallback) {
  char buffer[8];
  IOVecEntry entry = {buffer, sizeof buffer};
  Completion done;
  ObjLibIORequest request = {&entry, 1, 0, 0, sizeof buffer, 42, Completion::Done, &done};
  // No object has this id. Since the request has a callback, the failure is delivered there with
  // the request's tag and 0 bytes, and the call itself returns OBJLIB_ASYNC. The caller then has a
  // single place to handle the outcome.
  EXPECT_EQ(ObjLib_Queue(12345, &request), OBJLIB_ASYNC);
  EXPECT_EQ(done.calls.load(), 1);
  EXPECT_EQ(done.tag, 42u);
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.result, OBJLIB_INVALID);
  // The same request without a callback gets the failure as its return value.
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
  // In the first row the completion lowers the count, from inside the slot. In the second no
  // completion comes, so the front end has to lower it itself when it sees the refusal.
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
  // The counter holds the last id given out. The next one is 0xFFFFFFFF; after that it wraps, and
  // 0 is passed over because it means "no handle", so the second open gets 1.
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
  // The back end had already opened its object when the id was refused, so the front end must
  // close it again.
  EXPECT_EQ(fake.closes, 1);
  // Now the oldest live id is 1, and 0x7FFFFFFF is only 0x7FFFFFFE away, so the same id is
  // accepted.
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

/* Ids this far apart meet in one slot of the table's lock-free index. */
constexpr uint32_t kSameIndexSlot = 1u << 20;

TEST_F(ObjLibTest, IdsSharingAnIndexSlotEachReachTheirOwnObject) {
  // Shows which back-end object an id leads to, using the chunk-map slot because it records its
  // object. The field is cleared first, so null means that the call did not reach the fake.
  auto reached = [](ObjLibHandle handle) -> ObjLibBEObject * {
    fake.object = nullptr;
    ObjLib_GetAllocatedSectorChunksInRange(handle, 0, nullptr, nullptr, nullptr, nullptr);
    return fake.object;
  };
  // Gives a the id 5001. Setting the counter to a + 2^20 - 1 then gives b the id 1053577, which
  // falls into the same slot while a still holds it, so b has to be found by another way.
  ObjLibTest_SetHandleCounter(5000);
  ObjLibHandle a = 0;
  ObjLibHandle b = 0;
  ObjLibHandle c = 0;
  ASSERT_EQ(Open("fake://a", &a), OBJLIB_SUCCESS);
  ObjLibTest_SetHandleCounter(a + kSameIndexSlot - 1);
  ASSERT_EQ(Open("fake://b", &b), OBJLIB_SUCCESS);
  ASSERT_EQ(b, a + kSameIndexSlot);
  EXPECT_EQ(reached(a), fake.opened[0]);
  EXPECT_EQ(reached(b), fake.opened[1]);
  /* The slot's holder closes; the other id keeps its object, the closed one finds nothing, and
   * an id opened in the freed slot reaches its own object. */
  ObjLibHandle closedA = a;
  EXPECT_EQ(ObjLib_Close(&a), OBJLIB_SUCCESS);
  EXPECT_EQ(reached(closedA), nullptr);
  EXPECT_EQ(ObjLib_GetAllocatedSectorChunksInRange(closedA, 0, nullptr, nullptr, nullptr, nullptr),
            OBJLIB_INVALID);
  EXPECT_EQ(reached(b), fake.opened[1]);
  // c becomes 2102153 and meets the slot that a has left. From here on b, outside the slot, and c
  // have to be kept apart.
  ObjLibTest_SetHandleCounter(b + kSameIndexSlot - 1);
  ASSERT_EQ(Open("fake://c", &c), OBJLIB_SUCCESS);
  EXPECT_EQ(reached(c), fake.opened[2]);
  ObjLibHandle closedB = b;
  // Closing b must not disturb c, although both ids point at the same slot.
  EXPECT_EQ(ObjLib_Close(&b), OBJLIB_SUCCESS);
  EXPECT_EQ(reached(closedB), nullptr);
  EXPECT_EQ(reached(c), fake.opened[2]);
  EXPECT_EQ(ObjLib_Close(&c), OBJLIB_SUCCESS);
  EXPECT_EQ(fake.closes, 3);
  /* 0, never an id, finds nothing in the free slots either. */
  EXPECT_EQ(ObjLib_GetAllocatedSectorChunksInRange(0, 0, nullptr, nullptr, nullptr, nullptr),
            OBJLIB_INVALID);
}

/* ---- Clones, snapshots and chunk maps ----------------------------------------------------- */

constexpr ObjLibHandle kUnknownHandle = 12345;

/* A fake object and a plain file open side by side: two handles of different back ends. */
class ForwardingTest : public ObjLibTest {
 protected:
  void SetUp() override {
    ObjLibTest::SetUp();
    // The order counts: ObjectA and ObjectB rely on the fake's first two opens being these.
    ASSERT_EQ(Open("fake://a", &fakeA_), OBJLIB_SUCCESS);
    ASSERT_EQ(Open("fake://b", &fakeB_), OBJLIB_SUCCESS);
    ASSERT_EQ(Open(Win("data"), &file_), OBJLIB_SUCCESS);
    ASSERT_EQ(Open(Win("data"), &file2_), OBJLIB_SUCCESS);
    fakeExt_.beType = kFakeType;
    fileExt_.beType = OBJLIB_BE_FILE;
  }
  // The handles go before the base tear-down, which ends the library they belong to.
  void TearDown() override {
    /* Each close waits for its in-flight count: a leaked raise would hang here. */
    for (ObjLibHandle *h : {&fakeA_, &fakeB_, &file_, &file2_}) {
      EXPECT_EQ(ObjLib_Close(h), OBJLIB_SUCCESS);
    }
    ObjLibTest::TearDown();
  }
  ObjLibBEObject *ObjectA() const { return fake.opened[0]; }
  ObjLibBEObject *ObjectB() const { return fake.opened[1]; }

  ObjLibHandle fakeA_ = 0;
  ObjLibHandle fakeB_ = 0;
  ObjLibHandle file_ = 0;
  ObjLibHandle file2_ = 0;
  /* Extended parameters naming each back end. */
  ObjLibExtParams fakeExt_ = {};
  ObjLibExtParams fileExt_ = {};
};

TEST_F(ForwardingTest, CloneChecksTheDestinationBeforeTheHandle) {
  struct Case {
    const char *name;
    ObjLibHandle handle;
    int32_t destType; /* 0: no destination parameters */
    ObjLibError result;
  };
  // The rows follow the order of the checks: destination type, its clone slot, then the handle. An
  // unknown handle therefore gets OBJLIB_UNSUPPORTED when the destination is a plain file, but
  // OBJLIB_INVALID when it is the fake.
  const Case kCases[] = {
      {"no destination parameters", fakeA_, 0, OBJLIB_INVALID},
      {"destination type beyond the registry", fakeA_, 99, OBJLIB_INVALID},
      {"destination type not registered", fakeA_, 8, OBJLIB_INVALID},
      /* The slot is checked before the handle: an unknown handle still gets 11. */
      {"destination without a clone slot, unknown handle", kUnknownHandle, OBJLIB_BE_FILE,
       OBJLIB_UNSUPPORTED},
      {"destination without a clone slot", fakeA_, OBJLIB_BE_FILE, OBJLIB_UNSUPPORTED},
      {"unknown handle", kUnknownHandle, kFakeType, OBJLIB_INVALID},
      {"handle of another back end", file_, kFakeType, OBJLIB_INVALID},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ObjLibExtParams dest = {};
    dest.beType = c.destType;
    ObjLibCloneRequest request = {};
    request.destParams = c.destType != 0 ? &dest : nullptr;
    EXPECT_EQ(ObjLib_Clone(c.handle, &request), c.result);
  }
  EXPECT_EQ(ObjLib_Clone(fakeA_, nullptr), OBJLIB_INVALID);
  EXPECT_EQ(fake.forwards, 0);

  ObjLibExtParams dest = {};
  dest.beType = kFakeType;
  ObjLibCloneRequest request = {};
  request.destParams = &dest;
  // Uses the second object, so a front end that simply took the first one opened would be caught.
  EXPECT_EQ(ObjLib_Clone(fakeB_, &request), fake.forwardResult);
  EXPECT_EQ(fake.forwards, 1);
  EXPECT_EQ(fake.object, ObjectB());
  EXPECT_EQ(fake.arg, &request);
}

TEST_F(ForwardingTest, SnapshotNeedsParametersOfTheHandlesBackEnd) {
  struct Case {
    const char *name;
    ObjLibHandle handle;
    int32_t extType; /* 0: no extended parameters */
    ObjLibError result;
    int forwards;
  };
  // The parameters must name the same back end as the handle, and this is checked before the slot.
  // The plain file is refused as unsupported only when its own parameters are given.
  const Case kCases[] = {
      {"no extended parameters", fakeA_, 0, OBJLIB_INVALID, 0},
      {"parameters of another back end", fakeA_, OBJLIB_BE_FILE, OBJLIB_INVALID, 0},
      {"unknown handle", kUnknownHandle, kFakeType, OBJLIB_INVALID, 0},
      {"back end without the slot", file_, OBJLIB_BE_FILE, OBJLIB_UNSUPPORTED, 0},
      {"forwarded", fakeA_, kFakeType, fake.forwardResult, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    fake.forwards = 0;
    ObjLibExtParams ext = {};
    ext.beType = c.extType;
    ObjLibSnapshotRequest request = {};
    request.extParams = c.extType != 0 ? &ext : nullptr;
    EXPECT_EQ(ObjLib_Snapshot(c.handle, &request), c.result);
    EXPECT_EQ(fake.forwards, c.forwards);
    if (c.forwards == 1) {
      EXPECT_EQ(fake.object, ObjectA());
      EXPECT_EQ(fake.arg, &request);
    }
  }
  EXPECT_EQ(ObjLib_Snapshot(fakeA_, nullptr), OBJLIB_INVALID);
}

/* What the caller's snapshot callback saw: it must get its own callback and data back. */
struct SnapshotSeen {
  int calls = 0;
  ObjLibError status = 0;
  // Noted during the callback itself. The front end puts its own callback into the request while
  // the back end has it, and must have restored the caller's by this point.
  ObjLibSnapshotCompletionFn callback = nullptr;
  void *callbackData = nullptr;
};
// Global because the completion function receives only the request, and the request's data pointer
// is itself one of the things being checked.
SnapshotSeen snapshotSeen;
// Only its address is used, as a recognisable value for the callback data.
int snapshotCallerData;

void SnapshotDone(ObjLibSnapshotRequest *request) {
  snapshotSeen.calls++;
  snapshotSeen.status = request->status;
  snapshotSeen.callback = request->callback;
  snapshotSeen.callbackData = request->callbackData;
}

TEST_F(ForwardingTest, PrepareSnapshotChecksComeBeforeTheCallbackIsWrapped) {
  struct Case {
    const char *name;
    ObjLibHandle handle;
    ObjLibExtParams *ext;
  };
  const Case kCases[] = {
      {"unknown handle", kUnknownHandle, &fakeExt_},
      {"no extended parameters", fakeA_, nullptr},
      {"parameters of another back end", fakeA_, &fileExt_},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    snapshotSeen = {};
    ObjLibSnapshotRequest request = {c.ext,   0, SnapshotDone, &snapshotCallerData,
                                     nullptr, 0, nullptr};
    // Unlike ObjLib_Queue, these early failures come back as the return value and the callback is
    // not run. The request must also still hold the caller's own callback and data, ready to be
    // used again.
    EXPECT_EQ(ObjLib_PrepareSnapshot(c.handle, &request), OBJLIB_INVALID);
    EXPECT_EQ(snapshotSeen.calls, 0);
    EXPECT_EQ(request.callback, SnapshotDone);
    EXPECT_EQ(request.callbackData, &snapshotCallerData);
  }
  EXPECT_EQ(ObjLib_PrepareSnapshot(fakeA_, nullptr), OBJLIB_INVALID);
  EXPECT_EQ(fake.forwards, 0);
}

TEST_F(ForwardingTest, PrepareSnapshotCompletesACallbackRequestExactlyOnce) {
  struct Case {
    const char *name;
    bool onFile; /* the plain file's back end has no prepare slot */
    FakePrepare mode;
    ObjLibError answer;
    bool callback;
    ObjLibError result;
    // Calls seen by the time the function returns. Together with the total of 1 checked later,
    // this tells a completion during the call from one that came afterwards.
    int callsAtReturn;
    ObjLibError status;
  };
  const ObjLibError kFailure = Make(OBJLIB_ENCOBJ, 7);
  // When the slot simply answers, or is empty, the front end runs the callback itself and returns
  // OBJLIB_SNAPSHOT_ASYNC. When the back end has completed the request, its own OBJLIB_ASYNC is
  // passed on and the callback must not run a second time.
  const Case kCases[] = {
      {"failure, completed at once", false, FakePrepare::kAnswer, kFailure, true,
       OBJLIB_SNAPSHOT_ASYNC, 1, kFailure},
      {"success, completed at once", false, FakePrepare::kAnswer, OBJLIB_SUCCESS, true,
       OBJLIB_SNAPSHOT_ASYNC, 1, OBJLIB_SUCCESS},
      {"empty slot, completed at once", true, FakePrepare::kAnswer, 0, true, OBJLIB_SNAPSHOT_ASYNC,
       1, OBJLIB_UNSUPPORTED},
      {"back end completes inside the call", false, FakePrepare::kCompleteNow, 0, true,
       OBJLIB_ASYNC, 1, OBJLIB_SUCCESS},
      {"back end completes later", false, FakePrepare::kHold, 0, true, OBJLIB_SNAPSHOT_ASYNC, 0,
       OBJLIB_SUCCESS},
      {"no callback: the answer", false, FakePrepare::kAnswer, kFailure, false, kFailure, 0, 0},
      {"no callback, empty slot: 11, also in the status", true, FakePrepare::kAnswer, 0, false,
       OBJLIB_UNSUPPORTED, 0, OBJLIB_UNSUPPORTED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    fake.prepareMode = c.mode;
    fake.forwardResult = c.answer;
    fake.heldSnapshot = nullptr;
    snapshotSeen = {};
    ObjLibSnapshotRequest request = {c.onFile ? &fileExt_ : &fakeExt_, 0,
                                     c.callback ? SnapshotDone : nullptr,
                                     c.callback ? &snapshotCallerData : nullptr, nullptr, 0,
                                     nullptr};
    EXPECT_EQ(ObjLib_PrepareSnapshot(c.onFile ? file_ : fakeA_, &request), c.result);
    EXPECT_EQ(snapshotSeen.calls, c.callsAtReturn);
    // Plays the part of a back end that finishes later. Calling the callback found in the held
    // request must lead to the caller's own, with the original data.
    if (fake.heldSnapshot != nullptr) {
      fake.heldSnapshot->status = OBJLIB_SUCCESS;
      fake.heldSnapshot->callback(fake.heldSnapshot);
    }
    if (c.callback) {
      EXPECT_EQ(snapshotSeen.calls, 1);
      EXPECT_EQ(snapshotSeen.callback, SnapshotDone);
      EXPECT_EQ(snapshotSeen.callbackData, &snapshotCallerData);
      EXPECT_EQ(snapshotSeen.status, c.status);
    } else {
      // Without a callback the answer is the return value. The status stays 0 for a failure that
      // came from the slot, but an empty slot also writes OBJLIB_UNSUPPORTED into it.
      EXPECT_EQ(request.status, c.status);
    }
    // Checked once more after everything has finished: the caller may reuse the request, so no
    // trace of the wrapping may stay in it.
    EXPECT_EQ(request.callback, c.callback ? SnapshotDone : nullptr);
  }
}

TEST_F(ForwardingTest, CallsOnTwoHandlesNeedOneBackEnd) {
  enum Call { kRevert, kDiff };
  struct Case {
    const char *name;
    Call call;
    ObjLibHandle first;
    ObjLibHandle second;
    ObjLibError result;
    ObjLibBEObject *secondObject; /* what the slot got, when it was called */
  };
  const ObjLibError kForwarded = fake.forwardResult;
  // Handle 0 as the second handle of a diff means "compare with nothing" and reaches the slot as a
  // null object, while an unknown non-zero handle is refused. Mixed back ends are refused in both
  // directions, before either object is passed on.
  const Case kCases[] = {
      {"revert on two fake objects", kRevert, fakeA_, fakeB_, kForwarded, ObjectB()},
      {"revert onto a plain file", kRevert, fakeA_, file_, OBJLIB_INVALID, nullptr},
      {"revert of a plain file onto a fake object", kRevert, file_, fakeA_, OBJLIB_INVALID,
       nullptr},
      {"revert onto an unknown handle", kRevert, fakeA_, kUnknownHandle, OBJLIB_INVALID, nullptr},
      {"revert of an unknown handle", kRevert, kUnknownHandle, fakeA_, OBJLIB_INVALID, nullptr},
      {"revert without the slot", kRevert, file_, file2_, OBJLIB_UNSUPPORTED, nullptr},
      {"diff against nothing", kDiff, fakeA_, 0, kForwarded, nullptr},
      {"diff on two fake objects", kDiff, fakeA_, fakeB_, kForwarded, ObjectB()},
      {"diff against a plain file", kDiff, fakeA_, file_, OBJLIB_INVALID, nullptr},
      {"diff against an unknown handle", kDiff, fakeA_, kUnknownHandle, OBJLIB_INVALID, nullptr},
      {"diff without the slot", kDiff, file_, 0, OBJLIB_UNSUPPORTED, nullptr},
  };
  int marker = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    fake.forwards = 0;
    // Cleared for each row, so that an object noted earlier cannot be mistaken for this call's
    // second object.
    fake.second = nullptr;
    ObjLibError result =
        c.call == kRevert
            ? ObjLib_RevertSnapshot(c.first, c.second, &marker)
            : ObjLib_DiffAllocatedChunks(c.first, c.second, &marker, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, c.result);
    // The result alone tells whether the slot was called, since no refusal equals kForwarded. The
    // call count then has to agree.
    bool forwarded = result == kForwarded;
    EXPECT_EQ(fake.forwards, forwarded ? 1 : 0);
    if (forwarded) {
      EXPECT_EQ(fake.object, ObjectA());
      EXPECT_EQ(fake.second, c.secondObject);
      EXPECT_EQ(fake.arg, &marker);
    }
  }
}

TEST_F(ForwardingTest, ChunkMapsPassTheirArgumentsThrough) {
  int marker = 0;
  // The offset of 2^40 does not fit in 32 bits, so it would come out changed if it were narrowed
  // on its way to the slot.
  EXPECT_EQ(ObjLib_GetAllocatedSectorChunksInRange(fakeB_, 1ull << 40, &marker, nullptr, nullptr,
                                                   nullptr),
            fake.forwardResult);
  EXPECT_EQ(fake.object, ObjectB());
  EXPECT_EQ(fake.offset, 1ull << 40);
  EXPECT_EQ(fake.arg, &marker);
  EXPECT_EQ(ObjLib_GetAllocatedSectorChunksInRange(file_, 0, nullptr, nullptr, nullptr, nullptr),
            OBJLIB_UNSUPPORTED);
  EXPECT_EQ(ObjLib_GetAllocatedSectorChunksInRange(kUnknownHandle, 0, nullptr, nullptr, nullptr,
                                                   nullptr),
            OBJLIB_INVALID);
  EXPECT_EQ(fake.forwards, 1);
}

/* ---- Closing and exiting with completions outstanding ------------------------------------ */

class HeldCompletionTest : public ObjLibTest {
 protected:
  /* Opens the scratch file through "Held" and queues one read that the manager holds. */
  void QueueHeldRead(ObjLibHandle *handle) {
    ASSERT_EQ(Open(Win("data"), handle, "Held"), OBJLIB_SUCCESS);
    // The entry, request and buffer are members and not locals, because the manager keeps using
    // them after this helper has returned.
    entry_ = {buffer_, sizeof buffer_};
    request_ = {&entry_, 1, 0, 0, sizeof buffer_, 5, Completion::Done, &done_};
    ASSERT_EQ(ObjLib_Queue(*handle, &request_), OBJLIB_ASYNC);
    EXPECT_EQ(done_.calls.load(), 0);
  }
  /* Spins until the id is gone from the table, then lets the manager complete. */
  void ReleaseOnceGone(ObjLibHandle id) {
    uint64_t size = 0;
    // The size query succeeds for as long as the id is in the table. This relies on a close or
    // exit removing the id before it starts to wait; if it waited first, this loop and the waiting
    // thread would wait for each other for ever.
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
  /* A handle counted in its slot of the index, and one whose slot another id holds. */
  for (bool slotTaken : {false, true}) {
    SCOPED_TRACE(slotTaken ? "slot taken" : "own slot");
    // Both passes share the fixture, so the counters from the first are cleared before the second.
    heldMgr.closes = 0;
    done_.calls = 0;
    ObjLibHandle holder = 0;
    if (slotTaken) {
      ASSERT_EQ(Open("fake://x", &holder), OBJLIB_SUCCESS);
      // The next id is holder + 2^20 and shares the holder's slot, so the pending read has to be
      // counted somewhere other than in that slot.
      ObjLibTest_SetHandleCounter(holder + kSameIndexSlot - 1);
    }
    ObjLibHandle handle = 0;
    QueueHeldRead(&handle);
    // The closing thread changes handle, so this thread works with its own copy of the id.
    ObjLibHandle id = handle;
    uint64_t size = 0;
    EXPECT_EQ(ObjLib_GetSize(id, &size), OBJLIB_SUCCESS);
    EXPECT_EQ(size, kHeldFileBytes);
    // The close runs on a second thread because it blocks until the completion that this thread
    // releases.
    std::thread closer([&] { EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS); });
    ReleaseOnceGone(id);
    closer.join();
    EXPECT_EQ(done_.calls.load(), 1);
    EXPECT_EQ(done_.result, OBJLIB_SUCCESS);
    EXPECT_EQ(done_.bytes, sizeof buffer_);
    EXPECT_EQ(heldMgr.closes, 1);
    // The manager handle may be closed only when no request is outstanding; the manager noted the
    // number at the moment of the close.
    EXPECT_EQ(heldMgr.pendingAtClose, 0);
    if (slotTaken) {
      EXPECT_EQ(ObjLib_Close(&holder), OBJLIB_SUCCESS);
    }
  }
}

TEST_F(HeldCompletionTest, LastExitWaitsForPendingCompletionsOutsideTheLock) {
  ObjLibHandle handle = 0;
  QueueHeldRead(&handle);
  ObjLibHandle second = 0;
  // An idle second handle, left open like the first. Exit has to close both, which makes 2 closes
  // in the manager, although only one has a completion to wait for.
  ASSERT_EQ(Open(Win("data"), &second, "Held"), OBJLIB_SUCCESS);
  std::thread exiter([&] { EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS); });
  ReleaseOnceGone(handle);
  exiter.join();
  // The exit on the other thread was the last one, so the fixture must not call it again.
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
    // Adding i / 512 makes sectors differ. 512 * 131 is a multiple of 256, so without it every
    // sector would hold the same bytes and a swapped one would go unnoticed. With seed 1, byte 0
    // is 7 and byte 512 is 8.
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) & 0xFF);
  }
  return bytes;
}

TEST_F(ObjLibTest, ThreadsOnOneHandleKeepEveryByte) {
  constexpr int kThreads = 8;
  // 64 KiB is a whole number of sectors, so neighbouring threads share no sector even when an
  // unaligned write has to rewrite whole ones. Within one region, each write follows the last on
  // the same thread.
  constexpr size_t kRegion = 64 * 1024;
  for (const char *mgr : {"Simple", "Unbuf"}) {
    SCOPED_TRACE(mgr);
    WriteScratch("shared", std::string(kThreads * kRegion, '\0'));
    ObjLibHandle handle = 0;
    ASSERT_EQ(Open(Win("shared"), &handle, mgr), OBJLIB_SUCCESS);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value, since the loop changes it while earlier threads are still running.
      threads.emplace_back([&, t] {
        std::string mine = Pattern(kRegion, t + 1);
        /* Pieces of varied sizes, some not whole sectors, all inside the thread's region. */
        for (size_t at = 0; at < kRegion;) {
          // The sizes begin with 612, 1124 and 2148 bytes at offsets 0, 612 and 1736. The extra
          // 100 bytes soon move the offsets off the sector borders, and the minimum trims the last
          // piece to the end of the region.
          size_t piece = std::min<size_t>(kRegion - at, 512 * ((at / 512) % 7 + 1) + 100);
          if (!ObjLib_IsSuccess(ObjLib_Write(handle, mine.data() + at, piece, t * kRegion + at))) {
            // Threads only count failures; the main thread asserts on the total after joining
            // them.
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
    // Reads the file again after the close and outside the library, so the check covers what was
    // stored and not what the handle reported.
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
  // Each operation fails once without a Windows error and once with one. Error 0 leaves the
  // generic file failure; a real error such as 112 takes its place as Make(4, 112).
  const Case kCases[] = {
      {"write", 0, Make(2, FILEIO_ERROR)},     {"write", 112, Make(4, 112)},
      {"read", 0, Make(2, FILEIO_ERROR)},      {"read", 23, Make(4, 23)},
      {"flush", 0, Make(2, FILEIO_ERROR)},     {"flush", 5, Make(4, 5)},
      {"setlength", 0, Make(2, FILEIO_ERROR)}, {"setlength", 112, Make(4, 112)},
      {"close", 0, Make(2, FILEIO_ERROR)},     {"close", 6, Make(4, 6)},
      {"control", 0, Make(2, FILEIO_ERROR)},   {"control", 1117, Make(4, 1117)},
  };
  for (const char *mgr : {"Simple", "Unbuf"}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " " + c.op + " " + std::to_string(c.error));
      ObjLibHandle handle = 0;
      ASSERT_EQ(Open(Win("data"), &handle, mgr), OBJLIB_SUCCESS);
      // Written after the open, so that the fault can strike only the operation under test.
      ASSERT_TRUE(StandIn_WriteState(
          "faults", std::string(c.op) + " " + std::to_string(c.error) + " " + Win("data") + "\n"));
      // Takes the address of the handle because the close case gives the handle up. For the others
      // it stays open and is closed below, which must succeed because the fault has been used.
      ObjLibError err = ObjLibFaultOp_Run(c.op, &handle);
      EXPECT_EQ(err, c.result);
      // The result must also be classed as a failure, since callers test it with ObjLib_IsSuccess
      // and not by its value.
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
  // Both extra values start at -1, which can be told apart from a value of 0 that was really set.
  EXPECT_EQ(ext->extValue1, -1);
  EXPECT_EQ(ext->extValue2, -1);
  EXPECT_NE(ext->options, nullptr);
  ObjLibExtParams *copy = nullptr;
  ASSERT_EQ(ObjLib_CopyExtParams(ext, &copy), OBJLIB_SUCCESS);
  EXPECT_STREQ(copy->policy, "gold");
  // The copy has its own string with the same text. All the blocks are freed at the end, so a
  // shared string would be freed twice.
  EXPECT_NE(copy->policy, ext->policy);
  EXPECT_EQ(copy->baseDir, nullptr);
  ObjLibExtParams *clone = nullptr;
  std::string a = Win("data");
  // No policy is passed here, so the clone takes over "gold" from the block it was made from.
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
  // Both the holder and its array come from malloc because the function being tested frees them in
  // every case. A new pair is built for each call and must not be used afterwards.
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
  // An accepted overall result settles the matter, so the first row succeeds although both entries
  // are invalid. A refused one fails even with clean entries. Only after overall success is each
  // entry compared with the accepted list.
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
  // Only the last row gets as far as naming an object. Its first entry is a success and its second
  // is not accepted, so the line names "b".
  EXPECT_EQ(LogLines_Count("Caller: ObjLib_IsBatchResultSuccess returned error for object 'b'"), 1);
}

}  // namespace
