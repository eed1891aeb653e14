/*
 * Network extents: the remote-name test, the open invariant, the translation of the client's
 * results (through a scripted client that the build wraps around the real one), requests that
 * the client finishes later, and whole-disk reads and writes against the testbed's raw NBD
 * server and NFC service in both NFC modes.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../nbdclient/nbdTestHost.h"
#include "extentSupport.h"
#include "featureState/featureState.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "kestor/nbdExtentInt.h"
#include "nbdclient/nbdClientInt.h"
#include "ssl/sslBinding.h"
#include "support/pinnedThumbprint.h"
#include "testbed/authDaemon.h"

namespace {

/* What the scripted client answers while it is on; off, every call reaches the real client. */
struct ClientScript {
  // Only the open wrapper reads this flag. The other wrappers recognise the script by the context
  // pointer that a scripted open handed out, so an extent opened while the flag was on keeps its
  // scripted client until it is closed.
  bool on = false;
  NbdErr open = NBD_ERR_SUCCESS;
  NbdErr io = NBD_ERR_SUCCESS;
  NbdErr wait = NBD_ERR_SUCCESS;
  NbdErr sync = NBD_ERR_SUCCESS;
  NbdErr close = NBD_ERR_SUCCESS;
  KestorError diskErr = KESTOR_SUCCESS; /* left in every out-value */
  // Only the asynchronous read looks at this. The scripted sync answers at once whatever it says.
  bool later = false;                   /* asynchronous calls return 20 and keep the routine */
  // The scripted asynchronous read stores its caller's routine, data and error slot in these
  // three, so that a test can finish the request itself: first write through doneErr, then call
  // done with doneData.
  NbdDoneFn done = nullptr;
  void *doneData = nullptr;
  KestorError *doneErr = nullptr;
  uint64_t ioStart = 0;
  uint32_t ioEntries = 0;
};
ClientScript script;
// A tag made from the address of the script, not a real context. The wrappers only compare it, so
// nothing may look inside it. Resetting the script assigns to the same object, which keeps the
// address and therefore the tag valid.
NBD_Context *const kScriptedClient = reinterpret_cast<NBD_Context *>(&script);

// Writes the scripted disk error even when it is KESTOR_SUCCESS, so a caller sees the script's
// value and not what its variable held before. Callers that pass no error slot are tolerated.
void Leave(KestorError *out) {
  if (out != nullptr) {
    *out = script.diskErr;
  }
}

}  // namespace

/* The network extent's calls into the client (linked with --wrap). */
extern "C" {
// The linker's --wrap option sends calls of a symbol to __wrap_ plus its name and resolves __real_
// plus its name to the original. The symbols here are mangled C++ names, and extern "C" keeps them
// from being mangled a second time. The parameter types are part of those names, so a changed
// client signature needs a new name here and in the link options.
NbdErr __real__Z14NBD_ClientOpenPKcjjPP11NBD_ContextP12NBD_DiskInfoPj(const char *, uint32_t,
                                                                     uint32_t, NBD_Context **,
                                                                     NBD_DiskInfo *,
                                                                     KestorError *);
NbdErr __wrap__Z14NBD_ClientOpenPKcjjPP11NBD_ContextP12NBD_DiskInfoPj(
    const char *text, uint32_t flags, uint32_t openFlags, NBD_Context **context,
    NBD_DiskInfo *info, KestorError *error) {
  if (!script.on) {
    return __real__Z14NBD_ClientOpenPKcjjPP11NBD_ContextP12NBD_DiskInfoPj(text, flags, openFlags,
                                                                         context, info, error);
  }
  Leave(error);
  // NBD_ERR_ASYNC counts as an open that worked, so it hands out the context as well; on other
  // results the out-values stay untouched. The disk has 64 sectors of 512 bytes, and its geometry
  // agrees with that: 1 * 16 * 4 = 64.
  if (script.open == NBD_ERR_SUCCESS || script.open == NBD_ERR_ASYNC) {
    *context = kScriptedClient;
    *info = {64 * 512, 512, 64, 1, 16, 4};
  }
  return script.open;
}

NbdErr __real__Z15NBD_ClientCloseP11NBD_ContextPj(NBD_Context *, KestorError *);
// There is nothing to release for the scripted context, so closing it only reports the scripted
// result.
NbdErr __wrap__Z15NBD_ClientCloseP11NBD_ContextPj(NBD_Context *context, KestorError *error) {
  if (context != kScriptedClient) {
    return __real__Z15NBD_ClientCloseP11NBD_ContextPj(context, error);
  }
  Leave(error);
  return script.close;
}

NbdErr __real__Z15NBD_ClientReadvP11NBD_ContextmjPK10IOVecEntryPj(NBD_Context *, uint64_t,
                                                                 uint32_t, const IOVecEntry *,
                                                                 KestorError *);
NbdErr __wrap__Z15NBD_ClientReadvP11NBD_ContextmjPK10IOVecEntryPj(NBD_Context *context,
                                                                 uint64_t start, uint32_t count,
                                                                 const IOVecEntry *entries,
                                                                 KestorError *error) {
  if (context != kScriptedClient) {
    return __real__Z15NBD_ClientReadvP11NBD_ContextmjPK10IOVecEntryPj(context, start, count,
                                                                     entries, error);
  }
  // Start and entry count are recorded for the tests to check. The buffers are not filled, so
  // scripted reads can test results but not data.
  script.ioStart = start;
  script.ioEntries = count;
  Leave(error);
  return script.io;
}

NbdErr __real__Z20NBD_ClientReadvAsyncP11NBD_ContextmjPK10IOVecEntryPjPFviPvES5_(
    NBD_Context *, uint64_t, uint32_t, const IOVecEntry *, KestorError *, NbdDoneFn, void *);
NbdErr __wrap__Z20NBD_ClientReadvAsyncP11NBD_ContextmjPK10IOVecEntryPjPFviPvES5_(
    NBD_Context *context, uint64_t start, uint32_t count, const IOVecEntry *entries,
    KestorError *error, NbdDoneFn done, void *doneData) {
  if (context != kScriptedClient) {
    return __real__Z20NBD_ClientReadvAsyncP11NBD_ContextmjPK10IOVecEntryPjPFviPvES5_(
        context, start, count, entries, error, done, doneData);
  }
  script.ioStart = start;
  script.ioEntries = count;
  if (!script.later) {
    Leave(error);
    return script.io;  // refused: the routine is not called
  }
  // script.io plays no part on this path. The outcome is whatever the test later passes to the
  // stored routine.
  script.done = done;
  script.doneData = doneData;
  script.doneErr = error;
  return NBD_ERR_ASYNC;
}

NbdErr __real__Z14NBD_ClientWaitP11NBD_ContextPj(NBD_Context *, KestorError *);
NbdErr __wrap__Z14NBD_ClientWaitP11NBD_ContextPj(NBD_Context *context, KestorError *error) {
  if (context != kScriptedClient) {
    return __real__Z14NBD_ClientWaitP11NBD_ContextPj(context, error);
  }
  Leave(error);
  return script.wait;
}

NbdErr __real__Z14NBD_ClientSyncP11NBD_ContextPjPFviPvES2_(NBD_Context *, KestorError *,
                                                          NbdDoneFn, void *);
// The scripted sync neither calls nor keeps the routine, so its return value is the whole answer.
NbdErr __wrap__Z14NBD_ClientSyncP11NBD_ContextPjPFviPvES2_(NBD_Context *context,
                                                          KestorError *error, NbdDoneFn done,
                                                          void *doneData) {
  if (context != kScriptedClient) {
    return __real__Z14NBD_ClientSyncP11NBD_ContextPjPFviPvES2_(context, error, done, doneData);
  }
  Leave(error);
  return script.sync;
}
}

namespace {

const ExtentInterface *Nbd() {
  return ExtentTypeToInterface(EXTENT_TYPE_NBD);
}

// Builds the value expected when the client's own code is reported, as opposed to a disk error
// that the client passed along.
KestorError NbdError(int32_t code) {
  return Kestor_ComposeError(KESTOR_NBD, code);
}

// The first sector defaults to 0 because the extent stands for a whole remote disk; the death test
// below passes 8 to trip that check.
KestorError OpenNbd(const std::string &text, ExtentHeader **extent, uint64_t firstSector = 0) {
  ExtentOpenParams params = {0, DESCRIPTOR_ACCESS_RW, firstSector, 0, EXTENT_TYPE_NBD};
  return Nbd()->Open(&params, text.c_str(), "", 16, nullptr, extent);
}

/* A one-entry request that completes without a callback, as a synchronous caller makes it. */
KestorError ReadWithoutCallback(ExtentHeader *extent, int64_t start, int64_t sectors,
                                void *buffer) {
  KestorCompletion completion;
  // The record expects sectors * 512 bytes and has neither routine nor data, so the result can
  // only be read from the record itself.
  KestorCompletion_Init(&completion, static_cast<uint64_t>(sectors) * 512, nullptr, nullptr);
  IOVecEntry entry;
  IOVec range;
  IOVec_InitSingle(&range, &entry, start, sectors, 512, buffer, true);
  // DoRWv answers KESTOR_ASYNC even for a request that is already over; the real result is in the
  // record. Nothing may remain outstanding at this point, because the record, the entry and the
  // range live on this function's stack.
  EXPECT_EQ(extent->interface->DoRWv(extent, nullptr, &range, &completion, 0), KESTOR_ASYNC);
  EXPECT_EQ(completion.remaining.load(), 0u);
  return completion.error.load();
}

TEST(NbdExtentRemoteName, AnAtWithAColonAfterItNamesANetworkDisk) {
  struct Case {
    const char *name;
    bool remote;
  };
  // Both characters are needed, and in this order. "host:902@disk" has both, but its colon comes
  // first, so it is local. In the first name the colon of the scheme does not count; the one
  // before 902 does.
  const Case kCases[] = {
      {"ha-nfc://[ds1] vm/vm.sprx@esx.test:902!52-abc", true},
      {"[ds1] vm/vm.sprx@127.0.0.1:10809", true},
      {"a@b@c:1", true},
      {"user@[::1]:902", true},
      {"C:\\disks\\vm.sprx", false},
      {"C:\\disks\\vm@home.sprx", false},  // the only ':' before the '@'
      {"host:902@disk", false},
      {"", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NbdExtentIsRemoteName(c.name), c.remote);
  }
}

// The script is a global that outlives each test, so it is reset on both sides: before a test to
// drop old answers, and after it so that later suites reach the real client again.
class NbdExtentScriptTest : public ExtentTest {
 protected:
  void SetUp() override {
    ExtentTest::SetUp();
    script = ClientScript{};
    script.on = true;
  }
  void TearDown() override {
    script = ClientScript{};
    ExtentTest::TearDown();
  }
  // Uses EXPECT because the ASSERT macros work only in functions that return void. After a failed
  // open the caller gets whatever the extent pointer holds, which starts as null.
  ExtentHeader *Open() {
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(OpenNbd("disk@host:1", &extent), KESTOR_SUCCESS);
    return extent;
  }
};

using NbdExtentScriptDeathTest = NbdExtentScriptTest;

TEST_F(NbdExtentScriptDeathTest, OpenAtASectorOtherThan0Stops) {
  ExtentHeader *extent = nullptr;
  // The open runs in a child process that is expected to die with this text on its error output,
  // so no extent has to be closed here.
  EXPECT_DEATH(OpenNbd("disk@host:1", &extent, 8), "VERIFY lib/kestor/nbdExtent");
}

TEST_F(NbdExtentScriptTest, OpenAndCloseTranslateTheClientsResult) {
  struct Case {
    NbdErr result;
    KestorError diskErr;
    KestorError expected;
  };
  // NBD_ERR_KESTOR means that the disk error is the real answer. If that error is KESTOR_SUCCESS,
  // the client's code is reported instead, so a failure cannot turn into success. With other
  // failures the disk error is ignored: the last row leaves KESTOR_FILENOTFOUND and still expects
  // the connect error.
  const Case kCases[] = {
      {NBD_ERR_SUCCESS, KESTOR_SUCCESS, KESTOR_SUCCESS},
      {NBD_ERR_ASYNC, KESTOR_SUCCESS, KESTOR_SUCCESS},
      {NBD_ERR_KESTOR, KESTOR_FILENOTFOUND, KESTOR_FILENOTFOUND},
      {NBD_ERR_KESTOR, KESTOR_SUCCESS, NbdError(NBD_ERR_KESTOR)},
      {NBD_ERR_NETWORK_CONNECT, KESTOR_FILENOTFOUND, NbdError(NBD_ERR_NETWORK_CONNECT)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.result);
    script.open = c.result;
    script.diskErr = c.diskErr;
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenNbd("disk@host:1", &extent), c.expected);
    if (c.expected == KESTOR_SUCCESS) {
      EXPECT_EQ(extent->params.numSectors, 64u);
      // Only the success and asynchronous rows get here, so this also shows that a close answering
      // NBD_ERR_ASYNC counts as done.
      script.close = c.result;
      EXPECT_EQ(Nbd()->Close(extent), KESTOR_SUCCESS);
    }
  }
  // The last case left a connect failure in the script, which would make the following Open()
  // fail, so the open result is restored before the close failure is set.
  script.open = NBD_ERR_SUCCESS;
  script.diskErr = KESTOR_SUCCESS;
  script.close = NBD_ERR_SOCKET_IO;
  EXPECT_EQ(Nbd()->Close(Open()), NbdError(NBD_ERR_SOCKET_IO));
}

TEST_F(NbdExtentScriptTest, SynchronousIOTranslatesTheClientsResult) {
  struct Case {
    NbdErr result;
    KestorError diskErr;
    KestorError expected;
    bool logged;
  };
  const KestorError kIoMgr = Kestor_ComposeError(KESTOR_IOMGR, 5);
  // A disk error is passed on unchanged in both NBD_ERR_KESTOR rows, but only the second is
  // logged: an error composed for KESTOR_IOMGR passes silently, while KESTOR_FILENOTFOUND leaves a
  // line.
  const Case kCases[] = {
      {NBD_ERR_SUCCESS, KESTOR_SUCCESS, KESTOR_SUCCESS, false},
      {NBD_ERR_SOCKET_IO, KESTOR_SUCCESS, NbdError(NBD_ERR_SOCKET_IO), false},
      {NBD_ERR_KESTOR, kIoMgr, kIoMgr, false},
      {NBD_ERR_KESTOR, KESTOR_FILENOTFOUND, KESTOR_FILENOTFOUND, true},
  };
  // One extent serves all the cases, which also shows that a failed request does not spoil the
  // ones after it.
  ExtentHeader *extent = Open();
  std::vector<uint8_t> buffer(4 * 512);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.result);
    // Cleared for each case, so that a line logged by one case cannot satisfy or break the check
    // of the next.
    LogLines_Clear();
    script.io = c.result;
    script.diskErr = c.diskErr;
    EXPECT_EQ(ReadWithoutCallback(extent, 12, 4, buffer.data()), c.expected);
    // The client is given the start in sectors, so 12 arrives as 12 and not as the byte offset
    // 6144.
    EXPECT_EQ(script.ioStart, 12u);
    EXPECT_EQ(LogLines_Mention("KESTOR-NBD  : translateNbdClientError: NBD_ClientRead failed with "
                               "a kestor error: "),
              c.logged);
  }
  script.diskErr = KESTOR_SUCCESS;
  EXPECT_EQ(Nbd()->Close(extent), KESTOR_SUCCESS);
}

TEST_F(NbdExtentScriptTest, ARequestTheClientFinishesLaterStaysOpenUntilItsRoutine) {
  ExtentHeader *extent = Open();
  // Must be set before the request is made, because the wrapper decides at the call whether to
  // keep the routine or to answer at once.
  script.later = true;
  std::vector<uint8_t> buffer(8 * 512);
  WaitedCompletion done(buffer.size());
  IOVec *range = NewRange(3, 8, buffer.data(), true);
  EXPECT_EQ(extent->interface->DoRWv(extent, nullptr, range, &done.record, 0), KESTOR_ASYNC);
  IOVec_Release(range);  // the extent works on its own copy
  ASSERT_NE(script.done, nullptr);
  EXPECT_EQ(done.calls, 0);
  // The scripted wait finishes nothing, so the request is still in flight afterwards and can be
  // completed by hand below.
  EXPECT_TRUE(Nbd()->Wait(extent));  // a request was in flight
  *script.doneErr = KESTOR_SUCCESS;
  // The test acts as the client here. The error slot was filled first, since the extent may read
  // it as soon as the routine runs.
  script.done(NBD_ERR_LOST_CONNECTION, script.doneData);
  EXPECT_EQ(done.Wait(), NbdError(NBD_ERR_LOST_CONNECTION));
  EXPECT_EQ(done.calls, 1);
  // False now, because the finished request no longer counts as in flight.
  EXPECT_FALSE(Nbd()->Wait(extent));

  // Refused before it started: the client never calls back, the request ends at once.
  script.later = false;
  // A refusal comes back as the return value and the routine is never called, so the extent must
  // complete the request itself. The call count is checked below without waiting, which requires
  // the completion to have happened inside DoRWv.
  script.io = NBD_ERR_INVALID_INPUT;
  WaitedCompletion refused(buffer.size());
  range = NewRange(0, 8, buffer.data(), true);
  EXPECT_EQ(extent->interface->DoRWv(extent, nullptr, range, &refused.record, 0), KESTOR_ASYNC);
  IOVec_Release(range);
  EXPECT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.error, NbdError(NBD_ERR_INVALID_INPUT));
  EXPECT_FALSE(Nbd()->Wait(extent));
  EXPECT_EQ(Nbd()->Close(extent), KESTOR_SUCCESS);
}

// Wait returns only whether requests were in flight, so it cannot report a failure. The extent
// therefore remembers a failed client wait, and the next Sync, or else Close, returns it.
TEST_F(NbdExtentScriptTest, FlushAndSyncPassTheClientsFailureOn) {
  ExtentHeader *extent = Open();
  script.wait = NBD_ERR_DEVICE_SERVER;
  EXPECT_FALSE(Nbd()->Wait(extent));
  // With the scripted wait healthy again, the error from the first Sync below can only be the
  // remembered one. The second Sync succeeds because reporting the error cleared it.
  script.wait = NBD_ERR_SUCCESS;
  EXPECT_EQ(Nbd()->Sync(extent), NbdError(NBD_ERR_DEVICE_SERVER));  // the failed wait
  EXPECT_EQ(Nbd()->Sync(extent), KESTOR_SUCCESS);                   // reported once
  // Sync translates its own result by the same rule as open: NBD_ERR_KESTOR yields the disk error,
  // here KESTOR_NOSPACE, and another code is reported as the client's own.
  script.sync = NBD_ERR_KESTOR;
  script.diskErr = KESTOR_NOSPACE;
  EXPECT_EQ(Nbd()->Sync(extent), KESTOR_NOSPACE);
  script.sync = NBD_ERR_SOCKET_IO;
  script.diskErr = KESTOR_SUCCESS;
  EXPECT_EQ(Nbd()->Sync(extent), NbdError(NBD_ERR_SOCKET_IO));
  // A failed wait that no sync reported fails the close.
  script.wait = NBD_ERR_WRITE_FAILED;
  Nbd()->Wait(extent);
  // The scripted close succeeds, so this error comes from the wait alone.
  EXPECT_EQ(Nbd()->Close(extent), NbdError(NBD_ERR_WRITE_FAILED));
}

TEST_F(NbdExtentScriptTest, InformationGeometryAndSpaceDescribeTheRemoteDisk) {
  ExtentHeader *extent = Open();
  ExtentInfo *info = nullptr;
  ASSERT_EQ(Nbd()->GetInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_STREQ(info->fileName, "disk@host:1");
  EXPECT_EQ(info->sectors, 64u);
  EXPECT_EQ(info->type, static_cast<uint32_t>(EXTENT_TYPE_NBD));
  EXPECT_NE(info->objectParams, nullptr);
  ExtentFreeInfo(info);

  LegacyInfo *geometry = nullptr;
  ASSERT_EQ(Nbd()->GetLegacyInfo(extent, &geometry), KESTOR_SUCCESS);
  // The remote disk is presented as a single member, number 0, whose size is the whole capacity.
  EXPECT_EQ(geometry->members, 1u);
  EXPECT_EQ(geometry->memberIndex, 0u);
  EXPECT_EQ(geometry->capacity, 64u);
  EXPECT_EQ(geometry->memberSize, 64u);
  EXPECT_EQ(geometry->cid, 1u);
  EXPECT_EQ(geometry->toolsVersion, 1u);
  EXPECT_EQ(geometry->hwVersion, 13u);
  EXPECT_EQ(geometry->adapterType, 2u);
  EXPECT_FALSE(geometry->hasParent);
  // Without a parent this shared field carries the cylinder count, and 1 * 16 * 4 gives the 64
  // sectors again.
  EXPECT_EQ(geometry->parentCidOrCylinders, 1u);
  EXPECT_EQ(geometry->heads, 16u);
  EXPECT_EQ(geometry->sectors, 4u);
  KestorFreeLegacyInfo(geometry);

  ExtentInfo renamed = {};
  // The field is a plain char pointer, hence the cast; the literal behind it must be neither
  // written nor freed.
  renamed.fileName = const_cast<char *>("disk@other:2");
  EXPECT_EQ(Nbd()->SetInfo(extent, &renamed), KESTOR_SUCCESS);
  ExtentSpaceUsed used = {};
  ASSERT_EQ(Nbd()->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
  EXPECT_STREQ(used.fileName, "disk@other:2");
  // All of the disk counts as used: 64 * 512 = 32768 bytes. The returned name belongs to the
  // caller, who frees it.
  EXPECT_EQ(used.bytes, 64u * 512);
  free(used.fileName);
  EXPECT_EQ(Nbd()->Close(extent), KESTOR_SUCCESS);
}

/* ---- Against the testbed ---- */

constexpr char kSessionId[] = "52-Sess-9731-secret";
// 308736 bytes, or 603 sectors. That is a multiple of neither 40 nor 24, the request sizes used
// below, so both loops end with a short request of 3 sectors.
constexpr uint64_t kDiskSize = 300 * 1024 + 3 * 512;
// The feature switch holds a pointer to a bool, not a value, so both settings need storage that
// outlives every use of the switch.
const bool kOn = true;
const bool kOff = false;

class NbdExtentHostTest : public NbdHostTest {
 protected:
  static void SetUpTestSuite() { SSL_InitLibrary(nullptr, nullptr, false); }
  void SetUp() override {
    NbdHostTest::SetUp();
    ASSERT_TRUE(ObjLib_Init());
    // The switch is global to the process. Its old pointer is kept here and put back in TearDown,
    // so the mode a test chose does not leak into the next one.
    previousAio_ = FeatureStateLib_NBD_AIO.load();
    host_->GetDaemon().AddSessionId(kSessionId);
    MakeDisk(kDiskSize);
  }
  void TearDown() override {
    FeatureStateLib_NBD_AIO.store(previousAio_);
    // NFC tokens carry the session id inside the disk name, and names easily end up in log lines.
    // Checking here covers each test of this fixture.
    EXPECT_FALSE(LogLines_Mention("9731-secret"));
    ObjLib_Exit();
    NbdHostTest::TearDown();
  }
  std::string NfcToken(const char *scheme) {
    return std::string(scheme) + kDisk + "@127.0.0.1:" + std::to_string(host_->GetDaemonPort()) +
           "!" + kSessionId;
  }
  // Raw access goes to the NBD server's own port and needs neither a scheme nor a session id.
  std::string RawToken() {
    return std::string(kDisk) + "@127.0.0.1:" + std::to_string(host_->GetNbdPort());
  }
  const bool *previousAio_ = nullptr;
};

TEST_F(NbdExtentHostTest, TheRemoteDiskReadsAndWritesEqualInEveryMode) {
  struct Mode {
    const char *name;
    bool nfc;
    const char *scheme;
    bool aio;
  };
  const Mode kModes[] = {
      {"raw", false, "", false},
      {"nfc synchronous", true, "ha-nfc://", false},
      {"nfc asynchronous", true, "ha-nfc://", true},
      {"nfcssl asynchronous", true, "ha-nfcssl://", true},
  };
  constexpr uint64_t kSectors = kDiskSize / 512;
  constexpr uint64_t kPiece = 40;  // sectors; the last piece is shorter
  // A local model of the disk. Each mode's write is added to it, and since all modes share one
  // remote disk, the full read of a later mode also checks what earlier modes wrote.
  Bytes written = content_;
  uint64_t round = 0;
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.name);
    // Set before the open, so that the client is created in the mode under test.
    FeatureStateLib_NBD_AIO.store(mode.aio ? &kOn : &kOff);
    std::string token = mode.nfc ? NfcToken(mode.scheme) : RawToken();
    ExtentHeader *extent = nullptr;
    ASSERT_TRUE(PinLoopbackThumbprint(host_->GetThumbprint()));
    KestorError opened = OpenNbd(token, &extent);
    // The thumbprint is pinned only around the open, and removed before the result is asserted so
    // that a failed open does not leave it behind.
    UnpinLoopbackThumbprint();
    ASSERT_EQ(opened, KESTOR_SUCCESS);
    EXPECT_EQ(extent->params.numSectors, kSectors);
    NBD_Context *client = reinterpret_cast<NbdExtent *>(extent)->client;
    // Without this check a switch that had no effect would go unnoticed, because both NFC modes
    // return the same data.
    EXPECT_EQ(client->ops->isAsync(client), mode.aio);

    // The whole disk in pieces through the table, each request completing through its record.
    Bytes got(kDiskSize, 0xEE);
    // 15 requests of 40 sectors and one of 3. The buffer starts as 0xEE, so a part that no request
    // filled shows up in the comparison.
    for (uint64_t at = 0; at < kSectors; at += kPiece) {
      int64_t count = static_cast<int64_t>(std::min(kPiece, kSectors - at));
      EXPECT_EQ(ExtentTest_Transfer(extent, static_cast<int64_t>(at), count,
                                    got.data() + at * 512, true),
                KESTOR_SUCCESS);
    }
    EXPECT_TRUE(got == written);
    Bytes direct(16 * 512, 0xEE);
    EXPECT_EQ(ReadWithoutCallback(extent, 100, 16, direct.data()), KESTOR_SUCCESS);
    EXPECT_TRUE(direct == Bytes(written.begin() + 100 * 512, written.begin() + 116 * 512));

    // Eight sectors written at a place of the mode's own, made durable, read back.
    Bytes data(8 * 512);
    for (size_t i = 0; i < data.size(); i++) {
      // The round number shifts the pattern, so the data differs from mode to mode: round 0 starts
      // with 1, 14, 27 and round 1 with 2, 15, 28.
      data[i] = static_cast<uint8_t>(i * 13 + round + 1);
    }
    // Rounds 0 to 3 write at sectors 8, 32, 56 and 80. Each write is 8 sectors long, so none
    // overwrites another.
    int64_t sector = static_cast<int64_t>(8 + round * 24);
    EXPECT_EQ(ExtentTest_Transfer(extent, sector, 8, data.data(), false), KESTOR_SUCCESS);
    // The answer tells only whether something was still in flight, so it is not checked. A failure
    // of the wait would come out of the Sync that follows.
    Nbd()->Wait(extent);
    EXPECT_EQ(Nbd()->Sync(extent), KESTOR_SUCCESS);
    std::copy(data.begin(), data.end(), written.begin() + sector * 512);
    Bytes back(data.size(), 0);
    EXPECT_EQ(ExtentTest_Transfer(extent, sector, 8, back.data(), true), KESTOR_SUCCESS);
    EXPECT_TRUE(back == data);

    ExtentSpaceUsed used = {};
    ASSERT_EQ(Nbd()->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
    EXPECT_EQ(used.bytes, kDiskSize);
    free(used.fileName);
    EXPECT_EQ(Nbd()->Close(extent), KESTOR_SUCCESS);
    // Compares the disk as the testbed holds it, so a write that only the extent's own read path
    // could see would fail here.
    EXPECT_TRUE(DiskBytes() == written);
    round++;
  }
}

/* A disk request's result, from any thread. */
struct Answer {
  std::mutex lock;
  std::condition_variable cv;
  int calls = 0;
  KestorError error = KESTOR_SUCCESS;
  static void Done(void *data, KestorError error) {
    auto *self = static_cast<Answer *>(data);
    std::lock_guard<std::mutex> hold(self->lock);
    self->calls++;
    // Keeps the latest failure, and a success never overwrites one. An error whose low byte is
    // zero counts as success.
    self->error = (error & 0xff) != 0 ? error : self->error;
    // Notifying under the lock keeps the waiter from returning, and from destroying this object on
    // its stack, before the notification is finished.
    self->cv.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> hold(lock);
    // The count is tested before sleeping, so callbacks that all ran before this call do not leave
    // it waiting.
    cv.wait(hold, [&] { return calls >= count; });
  }
};

TEST_F(NbdExtentHostTest, TheDiskLibraryOpensATokenAsAWholeDiskInEveryMode) {
  struct Mode {
    const char *name;
    bool nfc;
    bool aio;
  };
  const Mode kModes[] = {{"raw", false, false}, {"nfc synchronous", true, false},
                         {"nfc asynchronous", true, true}};
  constexpr uint64_t kSectors = kDiskSize / 512;
  ASSERT_TRUE(Kestor_InitLibrary());
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.name);
    FeatureStateLib_NBD_AIO.store(mode.aio ? &kOn : &kOff);
    std::string token = mode.nfc ? NfcToken("ha-nfcssl://") : RawToken();
    KestorHandle *handle = nullptr;
    ASSERT_TRUE(PinLoopbackThumbprint(host_->GetThumbprint()));
    KestorError opened = Kestor_OpenByPath(token.c_str(), OPEN_LOCK, 0, &handle);
    UnpinLoopbackThumbprint();
    ASSERT_EQ(opened, KESTOR_SUCCESS);
    KestorInfo *info = nullptr;
    ASSERT_EQ(Kestor_GetInfo(handle, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->capacity, kSectors);
    Kestor_FreeInfo(info);

    Bytes whole(kDiskSize, 0xEE);
    // Without a callback the call returns the final result, whereas the reads with a callback
    // below return KESTOR_ASYNC.
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, whole.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_TRUE(whole == content_);
    // Many requests outstanding at once, each finished through its callback.
    Bytes pieces(kDiskSize, 0xEE);
    Answer answer;
    int requests = 0;
    // 26 requests: 25 of 24 sectors and a last one of 3. The buffer and the answer must stay alive
    // until every callback has run, which WaitFor ensures.
    for (uint64_t at = 0; at < kSectors; at += 24, requests++) {
      uint64_t count = std::min<uint64_t>(24, kSectors - at);
      EXPECT_EQ(Kestor_ReadSectors(handle, at, count, pieces.data() + at * 512, Answer::Done,
                                   &answer),
                KESTOR_ASYNC);
    }
    answer.WaitFor(requests);
    EXPECT_EQ(answer.error, KESTOR_SUCCESS);
    EXPECT_TRUE(pieces == content_);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  Kestor_Exit();
}

}  // namespace
