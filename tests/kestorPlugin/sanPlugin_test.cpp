/*
 * The "san" disk plug-in through its exported descriptor, as the host stand-in finds it in this
 * program: Init and Exit counting, the host library's absence, token parsing and masking, the
 * fault points, adapter types and geometry, metadata, status mapping and asynchronous writes.
 * The block-list calls go to a table of the test's own, which records them and counts what is
 * open, so every undo is checked; one test goes through the real table to the testbed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "blockListOskan/sanTestSupport.h"
#include "host/qelKestorHost.h"
#include "log/log.h"
#include "sanPluginInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"

namespace {

/* What the fake block-list table was asked and answers. */
struct FakeBlockList {
  // Results the fakes below return. They start as success, so a test changes just the one whose
  // failure it studies.
  uint32_t connectStatus = BLOCKLIST_OK;
  uint32_t openStatus = BLOCKLIST_OK;
  uint32_t startStatus = BLOCKLIST_OK;
  uint32_t endStatus = BLOCKLIST_OK;
  uint32_t ioStatus = BLOCKLIST_OK;
  uint64_t capacity = 4096;
  uint32_t sectorSize = 512;
  // A list and not a map, because FakeKeys hands the keys out in this order and the key listing
  // test compares the order too.
  std::vector<std::pair<std::string, std::string>> metadata;

  std::string server, user, password, path;
  bool readOnly = false;
  BlockListLunCallbacks callbacks{};
  // Balance of what the plug-in has open. A fake that answers with a failure does not count up, so
  // undoing something that was not opened shows as a negative number.
  int liveConnections = 0;
  int liveMaps = 0;
  int started = 0;
  int waits = 0;
  int transfers = 0;
  // Copies of the last transfer's description. The first entry is copied separately because
  // vector.entries still points at the plug-in's memory, which need not outlive the call.
  IOVec vector{};
  IOVecEntry entry{};
  BlockListCompletion completion = nullptr;
  void *completionData = nullptr;
};
// Global because the table's functions have no argument for a test's own state. SetUp replaces it
// with a fresh one.
FakeBlockList gFake;
// Connections and maps are both represented by this variable's address; its value is not read.
int gToken = 0;  // the handles' storage

uint32_t FakeConnect(const char *server, const char *user, const char *password,
                     BlockListConnection *connection) {
  gFake.server = server;
  gFake.user = user;
  gFake.password = password;
  *connection = gFake.connectStatus == BLOCKLIST_OK ? &gToken : nullptr;
  gFake.liveConnections += gFake.connectStatus == BLOCKLIST_OK ? 1 : 0;
  return gFake.connectStatus;
}
// A null connection is not counted, so the balance stays right if the plug-in releases one that
// failed to open.
void FakeRelease(BlockListConnection connection) {
  gFake.liveConnections -= connection != nullptr ? 1 : 0;
}
// Copies the LUN callback table, so a test can later call openLun and lunIo directly, as the
// block-list side would.
uint32_t FakeOpenMap(BlockListConnection, const char *path, bool readOnly, uint64_t,
                     const BlockListLunCallbacks *callbacks, BlockListMap *map) {
  gFake.path = path;
  gFake.readOnly = readOnly;
  gFake.callbacks = *callbacks;
  *map = gFake.openStatus == BLOCKLIST_OK ? &gToken : nullptr;
  gFake.liveMaps += gFake.openStatus == BLOCKLIST_OK ? 1 : 0;
  return gFake.openStatus;
}
uint32_t FakeCloseMap(BlockListMap) {
  gFake.liveMaps--;
  return BLOCKLIST_OK;
}
uint32_t FakeStartIO(BlockListMap) {
  gFake.started += gFake.startStatus == BLOCKLIST_OK ? 1 : 0;
  return gFake.startStatus;
}
// Counts down even when it reports a failure, so a close whose end of I/O fails still has to leave
// the balance at zero.
uint32_t FakeEndIO(BlockListMap) {
  gFake.started--;
  return gFake.endStatus;
}
uint64_t FakeCapacity(BlockListMap) {
  return gFake.capacity;
}
uint32_t FakeSectorSize(BlockListMap) {
  return gFake.sectorSize;
}
uint64_t FakeField8(BlockListMap) {
  return 0;
}
// Records the call before answering, even if ioStatus refuses it, and does not invoke the
// completion. A test that wants one reported calls gFake.completion itself. Needs a vector with at
// least one entry.
uint32_t FakeReadWrite(BlockListMap, uint64_t, IOVec *vector, uint64_t *,
                       BlockListCompletion completion, void *data) {
  gFake.transfers++;
  gFake.vector = *vector;
  gFake.entry = vector->entries[0];
  gFake.completion = completion;
  gFake.completionData = data;
  return gFake.ioStatus;
}
// Answers with a failure so that a test can tell whether the plug-in passes this status on.
uint32_t FakeWait(BlockListMap) {
  gFake.waits++;
  return BLOCKLIST_FAIL;
}
// The extra zeroed slot ends the list with a null pointer. The array and the strings are allocated
// separately and not remembered here, so freeing them is up to the receiver.
char **FakeKeys(BlockListMap) {
  auto **keys = static_cast<char **>(calloc(gFake.metadata.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < gFake.metadata.size(); i++) {
    keys[i] = strdup(gFake.metadata[i].first.c_str());
  }
  return keys;
}
// Compares names exactly and returns null for a key that is not there; a found value is a fresh
// copy.
char *FakeValue(BlockListMap, const char *key) {
  for (const auto &[name, value] : gFake.metadata) {
    if (name == key) {
      return strdup(value.c_str());
    }
  }
  return nullptr;
}

const BlockListInterface kFakeTable = {
    .connect = FakeConnect,
    .release = FakeRelease,
    .openMap = FakeOpenMap,
    .closeMap = FakeCloseMap,
    .startIO = FakeStartIO,
    .endIO = FakeEndIO,
    .getCapacity = FakeCapacity,
    .getSectorSize = FakeSectorSize,
    .getField8 = FakeField8,
    .readWrite = FakeReadWrite,
    .wait = FakeWait,
    .getMetadataKeys = FakeKeys,
    .getMetadata = FakeValue,
};

// The static object keeps the plug-in loaded for the rest of the program, so the descriptor
// pointer stays usable after this returns and the tests share one init count.
const KestorPluginDescriptor *SanDescriptor() {
  static QelKestorHost::Plugin program("");
  KestorPluginList list = program.DiskPlugins();
  return list != nullptr ? list[0] : nullptr;
}

// The path ends at the '@' before the server, the server at '?', and the user at the '/' after it;
// the rest is the password.
constexpr const char *kToken = "snapshot-1[ds1] alpha/alpha.sprx@srv.example:443?alice/secret";

bool HostLogHolds(const std::string &text) {
  return AnyLineHolds(QelKestorHost::GetLogLines(), text);
}

/* A started plug-in over the fake table; the test's opens must all be closed again. */
class SanPluginTest : public StateDirTest {
 protected:
  // The counters are reset before the plug-in runs. The fake table goes in after Init, and the log
  // is emptied last, so a test sees just the lines of its own actions.
  void SetUp() override {
    StateDirTest::SetUp();
    gFake = FakeBlockList{};
    san_ = SanDescriptor();
    ASSERT_NE(san_, nullptr);
    QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
    ASSERT_EQ(san_->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
    SanPlugin_SetBlockListInterface(&kFakeTable);
    QelKestorHost::ClearLogLines();
    QelKestorHost::ClearFaults();
  }
  // The balances are checked after exit, so every test deriving from this fixture also verifies
  // that its opens and failed opens left nothing behind.
  void TearDown() override {
    QelKestorHost::ClearFaults();
    SanPlugin_SetBlockListInterface(nullptr);
    san_->exit();
    EXPECT_EQ(gFake.liveConnections, 0);
    EXPECT_EQ(gFake.liveMaps, 0);
    EXPECT_EQ(gFake.started, 0);
    StateDirTest::TearDown();
  }

  QelError Open(const char *token, uint32_t flags, KestorPluginDiskInfo **info) {
    return san_->open(token, flags, info);
  }

  const KestorPluginDescriptor *san_ = nullptr;
  DetailedRuntimeLog detailed_;
};

TEST_F(SanPluginTest, TheExportedListHoldsTheOneSanDescriptor) {
  QelKestorHost::Plugin program("");
  KestorPluginList list = program.DiskPlugins();
  ASSERT_NE(list, nullptr);
  // A second Plugin object gives the same pointer: the descriptor is the program's own and not a
  // copy per loader.
  ASSERT_EQ(list[0], san_);
  EXPECT_EQ(list[1], nullptr);
  EXPECT_EQ(san_->version, 1u);
  EXPECT_EQ(san_->active, 0);
  EXPECT_EQ(san_->type, 2u);
  EXPECT_STREQ(san_->name, "san");
  for (const void *slot : {(const void *)san_->init, (const void *)san_->exit,
                           (const void *)san_->open, (const void *)san_->close,
                           (const void *)san_->readWrite, (const void *)san_->printablePath,
                           (const void *)san_->wait, (const void *)san_->getMetadataKeys,
                           (const void *)san_->readMetadata}) {
    EXPECT_NE(slot, nullptr);
  }
  // Writing metadata and setting the geometry are not offered, which the descriptor shows with
  // null slots.
  EXPECT_EQ(san_->writeMetadata, nullptr);
  EXPECT_EQ(san_->setGeometry, nullptr);
}

// The count goes from the fixture's 1 to 2, then with the exits to 1 and 0, where a further exit
// leaves it. The log callbacks stay connected until it reaches 0.
TEST_F(SanPluginTest, OnlyTheFirstInitWorksAndOnlyTheMatchingLastExitStops) {
  EXPECT_EQ(san_->init(nullptr, nullptr, nullptr), QEL_OK);  // counted, arguments unread
  LogInfo("probe one\n");
  EXPECT_TRUE(HostLogHolds("probe one"));
  san_->exit();
  LogInfo("probe two\n");
  EXPECT_TRUE(HostLogHolds("probe two"));  // the fixture's Init still holds

  san_->exit();
  LogInfo("probe three\n");
  EXPECT_FALSE(HostLogHolds("probe three"));
  san_->exit();  // at zero: nothing
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  // At a count of zero the arguments do matter: a missing warning callback is refused, although
  // the nested Init above accepted three nulls.
  EXPECT_EQ(san_->init(callbacks.log, nullptr, callbacks.panic), QEL_E_INVALID_ARG);
  // Restores the one Init that TearDown's exit matches.
  ASSERT_EQ(san_->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
}

TEST_F(SanPluginTest, WithoutTheHostLibraryOrItsFaultQueryInitFails) {
  // Ends the fixture's Init first. While that held, another Init would merely be counted and would
  // not look for the host library.
  san_->exit();
  struct Case {
    const char *off;
    const char *line;
  };
  // The first case takes away the whole library, the second just one function of it; the log line
  // tells the two apart.
  const Case kCases[] = {
      {"qelKestor\n", "Failed to dlopen qelKestor"},
      {"qelKestor.dll!QelKestor_IsFaultEnabled_Func\n",
       "Failed to resolve QelKestor_IsFaultEnabled_Func"},
  };
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.off);
    ASSERT_TRUE(StandIn_WriteState("dlls.off", c.off));
    QelKestorHost::ClearLogLines();
    EXPECT_EQ(san_->init(callbacks.log, callbacks.warning, callbacks.panic),
              QEL_E_DISK_SUBSYSTEM_INIT_FAIL);
    EXPECT_TRUE(HostLogHolds(c.line));
  }
  // Makes the library available again, so that the plug-in is started when TearDown stops it.
  ASSERT_TRUE(StandIn_WriteState("dlls.off", ""));
  ASSERT_EQ(san_->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
}

TEST_F(SanPluginTest, TheTokenSplitsIntoPathServerUserAndPassword) {
  struct Case {
    const char *token;
    uint32_t flags;
    const char *path, *server, *user, *password;
  };
  // Flag 0x4 asks for a read-only map. A missing user or password becomes an empty string and does
  // not fail the open. In the last case the path keeps its own '@' and '/', and the password keeps
  // the slash after its first part.
  const Case kCases[] = {
      {kToken, 0x4, "snapshot-1[ds1] alpha/alpha.sprx", "srv.example:443", "alice", "secret"},
      {"s[ds1] a.sprx@srv", 0, "s[ds1] a.sprx", "srv", "", ""},
      {"s[ds1] a.sprx@srv?bob", 0, "s[ds1] a.sprx", "srv", "bob", ""},
      {"s[ds1] a@b/c.sprx@srv?bob/p/w", 0, "s[ds1] a@b/c.sprx", "srv", "bob", "p/w"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    KestorPluginDiskInfo *info = nullptr;
    ASSERT_EQ(Open(c.token, c.flags, &info), QEL_OK);
    EXPECT_EQ(gFake.path, c.path);
    EXPECT_EQ(gFake.server, c.server);
    EXPECT_EQ(gFake.user, c.user);
    EXPECT_EQ(gFake.password, c.password);
    EXPECT_EQ(gFake.readOnly, c.flags == 0x4);
    EXPECT_EQ(info->capacitySectors, 8u);  // 4096 bytes of 512
    EXPECT_EQ(san_->close(info), QEL_OK);
  }
}

TEST_F(SanPluginTest, AnInvalidTokenIsRefusedAndLoggedWithoutItsPassword) {
  struct Case {
    const char *token;
    const char *logged;
  };
  // The first token has all its parts, but its path ends in .disk where the accepted ones end in
  // .sprx.
  const Case kCases[] = {
      {"snapshot-1[ds1] alpha/alpha.disk@srv?alice/secret",
       "Invalid san specifier: snapshot-1[ds1] alpha/alpha.disk@srv?alice/XXX."},
      // No '@': the user and password are still found and masked.
      {"snapshot-1[ds1] alpha?alice/secret", "Invalid san specifier: snapshot-1[ds1] alpha?alice/XXX."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    QelKestorHost::ClearLogLines();
    KestorPluginDiskInfo *info = nullptr;
    EXPECT_EQ(Open(c.token, 0, &info), QEL_E_INVALID_ARG);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(HostLogHolds(c.logged));
    // Looks through all collected lines, so the password must not slip out in another message
    // either.
    EXPECT_FALSE(HostLogHolds("secret"));
  }
  EXPECT_EQ(Open(nullptr, 0, nullptr), QEL_E_INVALID_ARG);
}

TEST_F(SanPluginTest, FaultPointsOfOpenFailItAndUndoWhatItOpened) {
  struct Case {
    uint32_t fault;
    QelError result;
    const char *line;
  };
  // The later the fault, the more there is to undo: after point 2 both the map and the connection
  // must be closed again. The fake's own statuses stay at success, so the failure comes from the
  // fault query.
  const Case kCases[] = {
      {0, QEL_E_CANNOT_CONNECT_TO_HOST, "Connecting to server srv.example:443 as user alice failed."},
      {1, QEL_E_FILE_NOT_FOUND, "Could not initialize block map."},
      {2, QEL_E_FILE_NOT_FOUND, "Could not start I/O."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.fault);
    QelKestorHost::ClearLogLines();
    QelKestorHost::SetFault(c.fault, 0);
    KestorPluginDiskInfo *info = nullptr;
    EXPECT_EQ(Open(kToken, 0, &info), c.result);
    EXPECT_EQ(info, nullptr);
    EXPECT_TRUE(HostLogHolds(c.line));
    // Checked within the loop, so a leak is reported with the case that caused it and cannot be
    // hidden by a later one.
    EXPECT_EQ(gFake.liveConnections, 0);
    EXPECT_EQ(gFake.liveMaps, 0);
    EXPECT_EQ(gFake.started, 0);
    // Otherwise an earlier point would still fire in the next round and fail the open before it
    // reached its own.
    QelKestorHost::ClearFaults();
  }
  // A query that answers a parameter other than 0 fires nothing.
  QelKestorHost::SetFault(0, 1);
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, TheLunCallbacksAndTheTransferHaveTheirFaultPoints) {
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  QelKestorHost::SetFault(4, 0);
  // Starts at a value other than 0, so the check below shows that the failing callback clears the
  // device itself.
  uint64_t device = 1;
  EXPECT_EQ(gFake.callbacks.openLun(nullptr, 0, "\\\\.\\PhysicalDrive1", true, &device), 3);
  EXPECT_EQ(device, 0u);
  QelKestorHost::SetFault(5, 0);
  IOVec vector{};
  EXPECT_EQ(gFake.callbacks.lunIo(0, &vector, 0), -1);
  QelKestorHost::SetFault(6, 0);
  uint8_t buffer[512] = {};
  // Leaves the log empty just before the transfer, so the text found afterwards is from point 6
  // and not from the two callbacks.
  QelKestorHost::ClearLogLines();
  EXPECT_EQ(san_->readWrite(info, true, 0, 1, buffer, nullptr, nullptr), QEL_E_FAIL);
  EXPECT_TRUE(HostLogHolds("San transport error: The specified request is invalid."));
  QelKestorHost::ClearFaults();
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, AdapterTypesComeFromTheDescriptorAndUnsupportedOnesFailTheOpen) {
  struct Case {
    const char *adapter;  // nullptr: no key
    QelError result;
    uint32_t type;
  };
  // Names match without regard to case. A disk without the key opens with type 0, whereas a key
  // naming an unsupported adapter fails the open.
  const Case kCases[] = {
      {"lsilogic", QEL_OK, 3}, {"LSILOGIC", QEL_OK, 3},  {"ide", QEL_OK, 1},
      {"BusLogic", QEL_OK, 2}, {nullptr, QEL_OK, 0},      {"legacyQuarl", QEL_E_FAIL, 0},
      {"pvscsi", QEL_E_FAIL, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.adapter != nullptr ? c.adapter : "none");
    gFake.metadata.clear();
    if (c.adapter != nullptr) {
      gFake.metadata.emplace_back("ddb.adapterType", c.adapter);
    }
    QelKestorHost::ClearLogLines();
    KestorPluginDiskInfo *info = nullptr;
    EXPECT_EQ(Open(kToken, 0, &info), c.result);
    if (c.result == QEL_OK) {
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->adapterType, c.type);
      EXPECT_EQ(san_->close(info), QEL_OK);
    } else {
      // The type comes from the open map's metadata, so this failure happens with a map and a
      // connection already open; TearDown checks that both were closed.
      EXPECT_EQ(info, nullptr);
      EXPECT_TRUE(HostLogHolds("San transport error: Invalid Adapter input specified."));
    }
  }
  // The fault query's parameter is the adapter type whenever the query answers.
  gFake.metadata = {{"ddb.adapterType", "lsilogic"}};
  // At the other points a parameter of 0 means failure; here it is a value, and 77 replaces the 3
  // that lsilogic would give.
  QelKestorHost::SetFault(3, 77);
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  EXPECT_EQ(info->adapterType, 77u);
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, GeometryIsReadAndTheOtherDdbEntriesAreKeptWithoutTheirPrefix) {
  gFake.metadata = {
      {"ddb.adapterType", "lsilogic"},    {"ddb.geometry.cylinders", "1024"},
      {"ddb.geometry.heads", "255"},      {"ddb.geometry.sectors", "063"},  // decimal
      {"ddb.geometry.biosCylinders", "7"}, {"ddb.geometry.biosHeads", "8"},
      {"ddb.geometry.biosSectors", "9"},  {"ddb.uuid", "60 00 c2"},
      {"ddb.toolsVersion", "12"},         {"encoding", "UTF-8"},
  };
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  EXPECT_EQ(info->cylinders, 1024u);
  EXPECT_EQ(info->heads, 255u);
  // "063" must give 63; read as octal it would be 51.
  EXPECT_EQ(info->sectors, 63u);
  EXPECT_EQ(info->biosCylinders, 7u);
  EXPECT_EQ(info->biosHeads, 8u);
  EXPECT_EQ(info->biosSectors, 9u);

  // The list is each name with its terminator and one more at the end: 5 bytes for uuid, 13 for
  // toolsVersion and 1, so 19, which sizeof counts as well.
  const char kKeys[] = "uuid\0toolsVersion\0";  // and the final terminator of the literal
  uint64_t needed = 0;
  // A size query: no buffer, and the answer is "too small" together with the size needed.
  EXPECT_EQ(san_->getMetadataKeys(info, nullptr, 0, &needed), QEL_E_BUFFER_TOOSMALL);
  EXPECT_EQ(needed, sizeof kKeys);
  char buffer[64];
  EXPECT_EQ(san_->getMetadataKeys(info, buffer, sizeof kKeys - 1, nullptr),
            QEL_E_BUFFER_TOOSMALL);
  ASSERT_EQ(san_->getMetadataKeys(info, buffer, sizeof buffer, nullptr), QEL_OK);
  // Compares by length, because a plain string comparison would stop at the terminator after
  // "uuid".
  EXPECT_EQ(std::string(buffer, sizeof kKeys), std::string(kKeys, sizeof kKeys));

  EXPECT_EQ(san_->readMetadata(info, "uuid", buffer, sizeof buffer, &needed), QEL_OK);
  EXPECT_STREQ(buffer, "60 00 c2");
  EXPECT_EQ(needed, 9u);
  // The value has 8 characters and needs 9 bytes with its terminator, so a buffer that holds just
  // the characters is refused.
  EXPECT_EQ(san_->readMetadata(info, "uuid", buffer, 8, nullptr), QEL_E_BUFFER_TOOSMALL);
  // The adapter type and geometry are consumed by the open and not kept, names are kept without
  // "ddb." and matched by case, and "encoding" lacks the prefix altogether.
  for (const char *missing : {"adapterType", "ddb.uuid", "UUID", "geometry.heads", "encoding"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(san_->readMetadata(info, missing, buffer, sizeof buffer, nullptr),
              QEL_E_DISK_KEY_NOTFOUND);
  }
  EXPECT_EQ(san_->readMetadata(nullptr, "uuid", buffer, sizeof buffer, nullptr),
            QEL_E_INVALID_HANDLE);
  EXPECT_EQ(san_->readMetadata(info, nullptr, buffer, sizeof buffer, nullptr), QEL_E_INVALID_ARG);
  // Unlike the key listing, which answers a null buffer of size 0 with the size needed, reading a
  // value refuses a null buffer.
  EXPECT_EQ(san_->readMetadata(info, "uuid", nullptr, 0, nullptr), QEL_E_INVALID_ARG);
  EXPECT_EQ(san_->getMetadataKeys(nullptr, buffer, sizeof buffer, nullptr), QEL_E_INVALID_HANDLE);
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, ADiskWithoutKeptEntriesListsOneTerminator) {
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  uint64_t needed = 0;
  // The filler shows that exactly one byte is written, even though the buffer has room for more.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(san_->getMetadataKeys(info, buffer, sizeof buffer, &needed), QEL_OK);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, MaskTokenPrintsThroughTheSlashAfterTheUserAndMasksTheRest) {
  struct Case {
    const char *token;
    const char *printed;
  };
  // The mask is appended even where there is no password, so its presence says nothing about one.
  // Just a slash after the '?' ends the printed part; one in the path does not, as "s[ds1]
  // a/b.sprx" shows.
  const Case kCases[] = {
      {kToken, "snapshot-1[ds1] alpha/alpha.sprx@srv.example:443?alice/XXX"},
      {"s[ds1] a.sprx@srv?alice", "s[ds1] a.sprx@srv?aliceXXX"},
      {"s[ds1] a.sprx@srv", "s[ds1] a.sprx@srvXXX"},
      {"s[ds1] a/b.sprx?alice/secret", "s[ds1] a/b.sprx?alice/XXX"},
      {"s[ds1] a/b.sprx", "s[ds1] a/b.sprxXXX"},
      {"", "XXX"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    uint64_t needed = 0;
    EXPECT_EQ(san_->printablePath(c.token, nullptr, 0, &needed), QEL_E_BUFFER_TOOSMALL);
    // Sized to exactly what the query reported: one byte less must fail and this size must do.
    std::vector<char> buffer(needed, '#');
    EXPECT_EQ(san_->printablePath(c.token, buffer.data(), needed - 1, nullptr),
              QEL_E_BUFFER_TOOSMALL);
    ASSERT_EQ(san_->printablePath(c.token, buffer.data(), needed, nullptr), QEL_OK);
    EXPECT_STREQ(buffer.data(), c.printed);
  }
  char buffer[8];
  EXPECT_EQ(san_->printablePath(nullptr, buffer, sizeof buffer, nullptr), QEL_E_INVALID_ARG);
  // A null buffer with a size other than 0 is refused when there is nowhere to put the needed
  // length. With that pointer given, as below, the call succeeds and reports the length alone.
  EXPECT_EQ(san_->printablePath(kToken, nullptr, 100, nullptr), QEL_E_INVALID_ARG);
  uint64_t needed = 0;
  EXPECT_EQ(san_->printablePath("a@b?c/d", nullptr, 100, &needed), QEL_OK);
  EXPECT_EQ(needed, 10u);  // "a@b?c/" and "XXX" with its terminator
}

TEST_F(SanPluginTest, StatusesMapToHostCodesAndEveryFailureLogsItsText) {
  struct Case {
    uint32_t status;
    uint64_t code;
  };
  // Several statuses share a host code, such as 2 and 3. A number without a mapping of its own,
  // such as 99, becomes QEL_E_FAIL.
  const Case kCases[] = {
      {0, QEL_OK},
      {1, QEL_E_FAIL},
      {2, QEL_E_CANNOT_CONNECT_TO_HOST},
      {3, QEL_E_CANNOT_CONNECT_TO_HOST},
      {4, QEL_E_FILE_NOT_FOUND},
      {5, QEL_E_FILE_ALREADY_LOCKED},
      {9, QEL_E_FAIL},
      {12, QEL_E_OUT_OF_MEMORY},
      {18, QEL_E_FILE_ACCESS_ERROR},
      {20, QEL_E_DISK_OUTOFRANGE},
      {21, QEL_E_DISK_NEEDZRFS},
      {22, QEL_E_DISK_INVALIDCHAIN},
      {24, QEL_E_INVALID_ARG},
      {27, QEL_E_FAIL},
      {28, QEL_E_DISK_INVAL},
      {99, QEL_E_FAIL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.status);
    QelKestorHost::ClearLogLines();
    EXPECT_EQ(SanPlugin_MapError(c.status), c.code);
    // The mapping itself writes the log line, so mapping a status a second time logs it again.
    // Success must log nothing.
    EXPECT_EQ(HostLogHolds("San transport error: "), c.status != 0);
    if (c.status != 0) {
      EXPECT_TRUE(HostLogHolds(std::string("San transport error: ") +
                               BlockList_GetErrorText(c.status) + "."));
    }
  }
}

// Counts the calls as well as keeping the last code, so a completion reported twice is noticed.
struct Completed {
  int calls = 0;
  QelError result = 0;
};

void RecordCompletion(void *data, QelError result) {
  auto *completed = static_cast<Completed *>(data);
  completed->calls++;
  completed->result = result;
}

TEST_F(SanPluginTest, AWriteWithACompletionIsQueuedAndAReadWithOneIsServedAtOnce) {
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  std::vector<uint8_t> buffer(3 * 512);
  Completed completed;

  EXPECT_EQ(san_->readWrite(info, false, 10, 3, buffer.data(), RecordCompletion, &completed),
            QEL_ASYNC);
  EXPECT_FALSE(gFake.vector.read);
  EXPECT_EQ(gFake.vector.startSector, 10);
  EXPECT_EQ(gFake.vector.numSectors, 3);
  // Three sectors of 512 bytes, described by the single entry that points straight at the host's
  // buffer.
  EXPECT_EQ(gFake.vector.numBytes, 1536u);
  EXPECT_EQ(gFake.entry.base, buffer.data());
  EXPECT_EQ(gFake.entry.len, 1536u);
  ASSERT_NE(gFake.completion, nullptr);
  // The fake has accepted the write but reported nothing, so the host must not have been called
  // yet.
  EXPECT_EQ(completed.calls, 0);
  // The function passed down takes a block-list status, and the host's takes a host code, so the
  // plug-in translates in between: LOCKED arrives as FILE_ALREADY_LOCKED.
  gFake.completion(gFake.completionData, BLOCKLIST_LOCKED);  // the pipeline reports later
  EXPECT_EQ(completed.calls, 1);
  EXPECT_EQ(completed.result, QEL_E_FILE_ALREADY_LOCKED);

  gFake.ioStatus = BLOCKLIST_IO_FAILED;  // a refused submission: no completion, the code only
  EXPECT_EQ(san_->readWrite(info, false, 0, 1, buffer.data(), RecordCompletion, &completed),
            QEL_E_DISK_INVAL);
  EXPECT_EQ(completed.calls, 1);

  gFake.ioStatus = BLOCKLIST_OK;
  EXPECT_EQ(san_->readWrite(info, true, 0, 1, buffer.data(), RecordCompletion, &completed),
            QEL_OK);
  EXPECT_TRUE(gFake.vector.read);
  // For a read the completion is not passed down and not called. The return value is the whole
  // answer, so a caller must not wait for a callback after QEL_OK.
  EXPECT_EQ(gFake.completion, nullptr);
  EXPECT_EQ(completed.calls, 1);
  // Without a completion a write is also served within the call and answers QEL_OK, not QEL_ASYNC.
  EXPECT_EQ(san_->readWrite(info, false, 0, 1, buffer.data(), nullptr, nullptr), QEL_OK);
  EXPECT_EQ(gFake.completion, nullptr);

  EXPECT_EQ(san_->wait(info), QEL_OK);  // the wait's own status is not passed on
  EXPECT_EQ(gFake.waits, 1);
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, SectorCountsWhoseBytesOverflowAreRefusedUnsent) {
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  uint8_t buffer[512];
  // This is 2 to the power 55, the smallest count whose byte length, 2 to the power 64, no longer
  // fits and would wrap to 0.
  const uint64_t kHuge = std::numeric_limits<uint64_t>::max() / 512 + 1;
  EXPECT_EQ(san_->readWrite(info, true, 0, kHuge, buffer, nullptr, nullptr), QEL_E_INVALID_ARG);
  // The start sector is checked in the same way, even with a length of one sector.
  EXPECT_EQ(san_->readWrite(info, true, kHuge, 1, buffer, nullptr, nullptr), QEL_E_INVALID_ARG);
  EXPECT_EQ(gFake.transfers, 0);
  EXPECT_EQ(san_->close(info), QEL_OK);
}

TEST_F(SanPluginTest, AMapWithoutASectorSizeIsRefusedAndClosed) {
  // The disk's length in sectors is its bytes divided by this, so 0 cannot be used. The map is
  // already open by then, and TearDown checks that it was closed.
  gFake.sectorSize = 0;
  KestorPluginDiskInfo *info = nullptr;
  EXPECT_EQ(Open(kToken, 0, &info), QEL_E_DISK_INVAL);
  EXPECT_EQ(info, nullptr);
}

TEST_F(SanPluginTest, CloseReportsTheEndOfIO) {
  KestorPluginDiskInfo *info = nullptr;
  ASSERT_EQ(Open(kToken, 0, &info), QEL_OK);
  // The failure must be returned, yet the map and the connection must still be closed, which
  // TearDown verifies.
  gFake.endStatus = BLOCKLIST_LUN_NOT_CLOSED;
  EXPECT_EQ(san_->close(info), QEL_E_FAIL);
}

/* Through the real block-list table to the testbed. */
class SanPluginServerTest : public SanSessionTest {};

TEST_F(SanPluginServerTest, ARealConnectWhoseMapCannotOpenLeavesNoSession) {
  // This fixture does not start the plug-in or install the fake table, so the test does its own
  // init and exit.
  const KestorPluginDescriptor *san = SanDescriptor();
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  ASSERT_EQ(san->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
  QelKestorHost::ClearLogLines();
  std::string token = std::string("snapshot-1") + kSanDisk + "@" + ServerText() + "?" + kTestUser +
                      "/" + kTestPassword;
  KestorPluginDiskInfo *info = nullptr;
  EXPECT_EQ(san->open(token.c_str(), 0x4, &info), QEL_E_FAIL);  // no disk maps in this program
  EXPECT_EQ(info, nullptr);
  // One login matched by one logout shows that the connection made before the map failed was given
  // up again.
  EXPECT_EQ(server_.GetCallCount("Login"), 1);
  EXPECT_EQ(server_.GetCallCount("Logout"), 1);
  EXPECT_TRUE(HostLogHolds("Could not initialize block map."));
  EXPECT_FALSE(HostLogHolds(kTestPassword));
  san->exit();
}

}  // namespace
