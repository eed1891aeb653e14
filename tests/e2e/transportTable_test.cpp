/*
 * The exported transport table, driven as the host drives it: the host stand-in finds the table
 * by name in this program (which links the plug-in's code and exports the table) and calls it
 * against the simulated management server, with Windows paths under the test's own directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "host/hostThumbprint.h"
#include "host/networkDiskCopy.h"
#include "host/qelKestorHost.h"
#include "host/uidLogin.h"
#include "pluginLog.h"
#include "scsiEnum/scsiEnum.h"
#include "ssl/sslIdDb.h"
#include "support/simulatedServer.h"
#include "support/stateDir.h"
#include "support/takeText.h"
#include "tandrel/tandrel.h"
#include "testbed/hypervisorHost.h"
#include "transportTable.h"
#include "zubLib/transportMode.h"

namespace {

// Drives the table's calls against one simulated server that the whole suite shares, and checks
// return codes, texts, directories and log lines. The fixture builds connect parameters from its
// own fields, which a test changes to provoke a failure. A test calls init, connects, takes
// tokens, releases them and disconnects; TearDown then calls exit, which also ends connections
// left open. Server settings, options and thumbprint registrations outlive a test, so tests that
// change them put them back where later ones depend on them. The last tests add a simulated
// hypervisor host that serves the disk a token names.
constexpr uint32_t kReadOnly = 0x4;
const char kDisk[] = "[ds1] alpha/alpha.sprx";
// The UUID of vm-101 in the inventory. It is both a way to specify the machine ("uuid=...") and
// the first part of its mount directory's name.
const char kVmUuid[] = "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01";

/*
 * The basic inventory, with a snapshot "snapshot-2" of vm-102 beside vm-101's "snapshot-1", so that
 * a snapshot of another machine can be named.
 */
void AddSnapshotOfVm102(nlohmann::ordered_json &fixture) {
  // The snapshot is entered twice: in the machine's snapshot tree here, and below as an object of
  // its own whose "vm" property points back to vm-102.
  SimulatedServer::Object(fixture, "vm-102")["properties"]["snapshot"] = {
      {"_type", "VirtualMachineSnapshotInfo"},
      {"currentSnapshot", {{"_ref", "VirtualMachineSnapshot:snapshot-2"}}},
      {"rootSnapshotList",
       {{{"_type", "VirtualMachineSnapshotTree"},
         {"snapshot", {{"_ref", "VirtualMachineSnapshot:snapshot-2"}}},
         {"vm", {{"_ref", "VirtualMachine:vm-102"}}},
         {"name", "snap-2"},
         {"id", {{"_type", "xsd:int"}, {"v", 2}}},
         {"childSnapshotList", nlohmann::ordered_json::array()}}}}};
  fixture["objects"].push_back({{"type", "VirtualMachineSnapshot"},
                                {"id", "snapshot-2"},
                                {"properties", {{"vm", {{"_ref", "VirtualMachine:vm-102"}}}}}});
}

// The host's log callback takes a va_list, so this wraps the variable arguments for it.
void HostLog(const char *format, ...) {
  va_list args;
  va_start(args, format);
  QelKestorHost::GetCallbacks().log(format, args);
  va_end(args);
}

/* What the "san" plug-in's forwarder does with each line of the runtime. */
void ForwardToHost(const char *line) {
  // The line goes in as an argument, not as the format, so a percent sign in it is not taken for a
  // conversion.
  HostLog("%s", line);
}

class TransportTableTest : public StateDirTest {
 protected:
  // Server and plug-in live as long as the suite, so issued tickets and ticket settings carry over
  // from one test to the next. The empty plug-in name selects the table linked into this program
  // instead of a library file.
  static void SetUpTestSuite() {
    server_ = new SimulatedServer("basic", {AddSnapshotOfVm102});
    server_->Start();
    plugin_ = new QelKestorHost::Plugin("");
    TransportPlugin_SetExitPause(1000);
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    delete plugin_;
  }

  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(Scratch() + "/tmp");
    table_ = plugin_->Transport();
    ASSERT_NE(table_, nullptr);
    thumbprint_ = server_->GetThumbprint();
  }
  // The table's exit comes before the base class's TearDown because it still has to remove the
  // directories of open connections under the scratch directory. It also runs after tests that did
  // not call init. The captured log lines are cleared so that the next test sees its own only.
  void TearDown() override {
    table_->exit();
    QelKestorHost::ClearLogLines();
    StateDirTest::TearDown();
  }

  // The same directory as Scratch() + "/tmp", written as the Windows path that the plug-in is
  // given. Tests use this form for calls and error texts, and the other form to look at the file
  // system.
  std::string WinTmp() const { return WinScratch() + "\\tmp"; }
  // A connection's directory is named by the machine's UUID and MoRef, for example
  // "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01-vm-101". The snapshot has no part in it, so two
  // connections to one machine want the same directory.
  std::string MountDir() const { return Scratch() + "/tmp/" + kVmUuid + "-vm-101"; }

  // The default list is normalised to "san:hotadd:nbdssl:nbd". The result is null when init
  // refuses its arguments.
  const char *Init(const char *modes = "nbd:nbdssl:san", uint32_t logLevel = 3) {
    return table_->init(WinTmp().c_str(), modes, logLevel);
  }

  // Reads the fields at the time of the call. A test that changes one, such as password_, has to
  // call this again before the change counts.
  ConnectParams Params() {
    return QelKestorHost::UidConnectParams(vmSpec_, serverName_, thumbprint_, user_, password_,
                                           static_cast<uint32_t>(server_->GetPort()));
  }

  /* A connection for vmSpec_ (none: *error gets the text). */
  TransportConnection Connect(const char *snapshot, std::string *error = nullptr) {
    ConnectParams params = Params();
    char *errText = nullptr;
    TransportConnection connection = table_->connect(&params, snapshot, 1, &errText);
    // The caller owns the error text. It stays null on success, and that becomes an empty string
    // here.
    std::string text = errText != nullptr ? TakeText(errText) : "";
    // Passing error says that the caller judges the outcome itself; without it a failed connection
    // fails the test here, with the text in the message.
    if (error != nullptr) {
      *error = text;
    } else {
      EXPECT_NE(connection, nullptr) << text;
    }
    return connection;
  }

  /* Init with the usual modes and a connection for the machine with its snapshot. */
  TransportConnection Session() {
    if (Init() == nullptr) {
      // ASSERT macros need a function returning void, so the failure is recorded by hand and null
      // is returned. Callers check for null.
      ADD_FAILURE() << "Init failed";
      return nullptr;
    }
    return Connect("snapshot-1");
  }

  // For tests that look at the result code alone: the error text is dropped, and freeing the null
  // left by a success does nothing.
  QelError GetToken(TransportConnection connection, uint32_t flags, DiskToken *token) {
    char *errText = nullptr;
    QelError result = table_->getToken(connection, kDisk, flags, token, &errText);
    free(errText);
    return result;
  }

  // The "san" token names the snapshot, the disk, the server with its port, and the login in plain
  // text. That login is what LogLinesReachTheHostWithTheLoginMasked expects to be masked in the
  // log.
  std::string SanToken() const {
    return "san://snapshot-1" + std::string(kDisk) +
           "@127.0.0.1:" + std::to_string(server_->GetPort()) + "?alice/secret";
  }

  /* The network token of kDisk for the last ticket the server issued. */
  std::string NfcToken(const std::string &scheme) const {
    // The last ticket is the right one only until another network token is requested, so call this
    // straight after the request. Without a ticket the placeholder makes the comparison fail
    // instead of reading from an empty vector. Port 902 stands for a ticket that names no port.
    std::vector<Testbed::IssuedNfcTicket> tickets = server_->GetIssuedTickets();
    std::string sessionId = tickets.empty() ? "(no ticket)" : tickets.back().sessionId;
    return scheme + "://" + kDisk + "@127.0.0.1:902!" + sessionId;
  }

  static SimulatedServer *server_;
  static QelKestorHost::Plugin *plugin_;
  const TransportPluginTable *table_ = nullptr;
  std::string vmSpec_ = "moref=vm-101";
  std::string serverName_ = "127.0.0.1";
  std::string thumbprint_;
  std::string user_ = "alice";
  std::string password_ = "secret";
};

SimulatedServer *TransportTableTest::server_ = nullptr;
QelKestorHost::Plugin *TransportTableTest::plugin_ = nullptr;

TEST_F(TransportTableTest, TheTableIsVersion3Revision1) {
  EXPECT_EQ(table_->version, 3u);
  EXPECT_EQ(table_->revision, 1u);
  ASSERT_NE(plugin_->DiskPlugins(), nullptr);  // beside it the "san" disk plug-in
  EXPECT_STREQ(plugin_->DiskPlugins()[0]->name, "san");
}

// In these cases "hotadd" lands in second place, or alone for an empty list. It is put in even
// when already named, so "hotadd" gives "hotadd:hotadd". Empty parts between colons vanish,
// repeated names stay, and "NBD" keeps its capitals. "san" comes before "nbdssl" and "nbd" in
// whatever order the host lists them.
TEST_F(TransportTableTest, InitNormalisesTheHostsModeList) {
  struct Case {
    const char *modes;
    const char *normalized;
  };
  const Case kCases[] = {
      {"nbd:san", "san:hotadd:nbd"},    {"", "hotadd"},
      {"hotadd", "hotadd:hotadd"},      {"vendorx:nbd", "vendorx:hotadd:nbd"},
      {"nbd:nbd", "nbd:hotadd:nbd"},    {"NBD", "NBD:hotadd"},
      {":nbd::san:", "san:hotadd:nbd"}, {"nbd:nbdssl:san", "san:hotadd:nbdssl:nbd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.modes);
    const char *normalized = Init(c.modes);
    ASSERT_NE(normalized, nullptr);
    EXPECT_STREQ(normalized, c.normalized);
  }
  // Null is refused for either argument, unlike the empty mode list above, which is valid.
  EXPECT_EQ(table_->init(nullptr, "nbd", 3), nullptr);
  EXPECT_EQ(table_->init(WinTmp().c_str(), nullptr, 3), nullptr);
}

// The runtime level is two to the power of the host's level, up to 6: level 3 gives 8 and level 6
// gives 64. Higher values stay at 64, as 9 shows. Init is called again without an exit between,
// and each call sets the level anew.
TEST_F(TransportTableTest, InitSetsTheRuntimeLevelOfTheHostsLevel) {
  struct Case {
    uint32_t hostLevel;
    int32_t runtimeLevel;
  };
  const Case kCases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {9, 64}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.hostLevel);
    ASSERT_NE(Init("nbd", c.hostLevel), nullptr);
    EXPECT_EQ(Tandrel::Service::GetApp()->GetDefaultLogger()->GetLevel(), c.runtimeLevel);
  }
}

TEST_F(TransportTableTest, ConnectChecksTheServersThumbprint) {
  ASSERT_NE(Init(), nullptr);
  std::string wrong = thumbprint_;
  // Changes one character to another digit, so the thumbprint keeps its length and form and just
  // its value is wrong.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  thumbprint_ = wrong;
  std::string error;
  EXPECT_EQ(Connect(nullptr, &error), nullptr);
  // Searching backwards from position 0 can match at the start only, so this is a prefix check.
  // The reason after the colon is left open.
  EXPECT_EQ(error.rfind("Cannot use advanced transport modes for 127.0.0.1/moref=vm-101/: ", 0), 0u)
      << error;
  // A refused connection must leave no directory behind, or the next attempt for the same machine
  // would fail on it.
  EXPECT_FALSE(std::filesystem::exists(MountDir()));

  thumbprint_ = server_->GetThumbprint();
  TransportConnection connection = Connect(nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(MountDir()));
  table_->disconnect(connection);
  EXPECT_FALSE(std::filesystem::exists(MountDir()));
}

// The two failures differ in kind. "moref:vm-101" has a colon where "=" belongs and is refused as
// malformed, while "moref=vm-404" is well formed but names no machine; its message repeats the
// specifier with a colon.
TEST_F(TransportTableTest, ConnectFindsTheMachineByItsSpecifier) {
  ASSERT_NE(Init(), nullptr);
  struct Case {
    const char *vmSpec;
    const char *error;  // "" when the connection comes up
  };
  const Case kCases[] = {
      {"moref=vm-101", ""},
      {"uuid=42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01", ""},
      {"moref:vm-101",
       "Cannot use advanced transport modes for 127.0.0.1/moref:vm-101/: Invalid VM MoRef: "
       "moref:vm-101."},
      {"moref=vm-404",
       "Cannot use advanced transport modes for 127.0.0.1/moref=vm-404/: Could not find virtual "
       "machine specified by moref:vm-404."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.vmSpec);
    vmSpec_ = c.vmSpec;
    std::string error;
    TransportConnection connection = Connect(nullptr, &error);
    EXPECT_EQ(error, c.error);
    // Handle and text have to agree: a connection comes with no text, and a failure with both a
    // null handle and a text.
    EXPECT_EQ(connection != nullptr, *c.error == '\0');
    // For the failing cases this passes null, which disconnect accepts without effect.
    table_->disconnect(connection);
  }
}

TEST_F(TransportTableTest, ConnectChecksThatTheSnapshotBelongsToTheMachine) {
  ASSERT_NE(Init(), nullptr);
  std::string error;
  // snapshot-2 exists in the inventory but belongs to vm-102, so what fails here is the ownership
  // check and not the lookup.
  EXPECT_EQ(Connect("snapshot-2", &error), nullptr);
  EXPECT_EQ(error,
            "Cannot use advanced transport modes for 127.0.0.1/moref=vm-101/snapshot-2: Snapshot "
            "with MoRef \"snapshot-2\" does not belong to Virtual Machine with MoRef \"vm-101\"..");
  EXPECT_FALSE(std::filesystem::exists(MountDir()));

  // With its own snapshot "san" passes its pre-flight check; without one it does not.
  TransportConnection withSnapshot = Connect("snapshot-1");
  ASSERT_NE(withSnapshot, nullptr);
  EXPECT_STREQ(table_->getModes(withSnapshot), "san:nbdssl:nbd");
  table_->disconnect(withSnapshot);
  // An empty snapshot name connects just as null does in other tests; "san" then drops out of the
  // usable modes.
  TransportConnection without = Connect("");
  ASSERT_NE(without, nullptr);
  EXPECT_STREQ(table_->getModes(without), "nbdssl:nbd");
  table_->disconnect(without);
}

// Both connections want the same directory, so the second fails when it tries to create it. Its
// failure must not remove the directory of the first, and once the first disconnects the name is
// free again.
TEST_F(TransportTableTest, ASecondConnectionToTheMachineFailsAtItsDirectory) {
  ASSERT_NE(Init(), nullptr);
  TransportConnection first = Connect(nullptr);
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(Connect(nullptr, &error), nullptr);
  EXPECT_EQ(error,
            "Cannot use advanced transport modes for 127.0.0.1/moref=vm-101/: Cannot "
            "create directory " +
                WinTmp() + "\\" + kVmUuid + "-vm-101.");
  EXPECT_STREQ(table_->getModes(first), "nbdssl:nbd");  // the first one is untouched
  table_->disconnect(first);
  TransportConnection again = Connect(nullptr);
  EXPECT_NE(again, nullptr);
  table_->disconnect(again);
}

TEST_F(TransportTableTest, SetModesNarrowsAndReordersTheUsableModes) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  struct Case {
    const char *requested;
    const char *modes;
  };
  // The cases build on each other, since all run on one connection that starts with
  // "san:nbdssl:nbd". The first puts "nbd" ahead, loses "nbdssl" because it is not named, and does
  // not gain "hotadd", which was not usable. The second leaves "san" alone, so the third finds no
  // "nbd" to pick.
  const Case kCases[] = {
      {"nbd:san:hotadd", "nbd:san"},
      {"san", "san"},
      {"nbd", ""},  // dropped before: gone for good
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.requested);
    table_->setModes(connection, c.requested);
    EXPECT_STREQ(table_->getModes(connection), c.modes);
  }
  table_->disconnect(connection);
}

TEST_F(TransportTableTest, TokensOfOnePathAreCountedAndSharedOnlyReadOnly) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  DiskToken one{}, two{};
  ASSERT_EQ(GetToken(connection, kReadOnly, &one), QEL_OK);
  EXPECT_EQ(one.token, SanToken());
  EXPECT_STREQ(one.modeName, "san");
  EXPECT_STREQ(one.diskPath, kDisk);
  EXPECT_EQ(one.flags, kReadOnly);
  ASSERT_EQ(GetToken(connection, kReadOnly, &two), QEL_OK);
  // These compare pointers, not characters: both holders share one text, which therefore has to
  // last until the last of them is released.
  EXPECT_EQ(two.token, one.token);  // the same texts
  EXPECT_EQ(two.diskPath, one.diskPath);
  DiskToken other{};
  EXPECT_EQ(GetToken(connection, 0, &other), QEL_E_FILE_ALREADY_LOCKED);
  // 0x5 includes the read-only bit 0x4 and is still refused. Sharing needs flags of exactly 0x4 on
  // both sides, which the pair 0x5 and then 0x4 further down checks the other way round.
  EXPECT_EQ(GetToken(connection, 0x5, &other), QEL_E_FILE_ALREADY_LOCKED);
  table_->releaseToken(connection, &two);
  // A release clears the caller's token, so its pointers cannot be used by mistake afterwards.
  EXPECT_EQ(two.diskPath, nullptr);
  EXPECT_EQ(GetToken(connection, 0, &other), QEL_E_FILE_ALREADY_LOCKED);  // one still out
  table_->releaseToken(connection, &one);

  // Released twice: the path is free for a request of other flags, which nothing shares.
  DiskToken writable{};
  ASSERT_EQ(GetToken(connection, 0, &writable), QEL_OK);
  EXPECT_EQ(GetToken(connection, 0, &other), QEL_E_FILE_ALREADY_LOCKED);
  table_->releaseToken(connection, &writable);
  DiskToken first{}, second{};
  ASSERT_EQ(GetToken(connection, 0x5, &first), QEL_OK);
  EXPECT_EQ(GetToken(connection, kReadOnly, &second), QEL_E_FILE_ALREADY_LOCKED);
  table_->releaseToken(connection, &first);
  table_->disconnect(connection);
}

TEST_F(TransportTableTest, ReleasesFromAnotherThreadCountWhileTokensAreHandedOut) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  constexpr int kTokens = 200;
  // Each thread works on a vector of its own, so the bookkeeping inside the plug-in is all that
  // the two share.
  std::vector<DiskToken> early(kTokens), late(kTokens);
  for (DiskToken &token : early) {
    ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
  }
  // ReleaseToken takes no process lock: it runs while this thread asks for more tokens.
  std::thread releaser([&] {
    for (DiskToken &token : early) {
      table_->releaseToken(connection, &token);
    }
  });
  for (DiskToken &token : late) {
    // EXPECT and not ASSERT: returning from the test while the thread is still joinable would end
    // the whole program through std::terminate.
    EXPECT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
  }
  releaser.join();
  for (DiskToken &token : late) {
    EXPECT_EQ(token.token, SanToken());
    table_->releaseToken(connection, &token);
  }
  DiskToken writable{};
  // A request with flags 0 is granted only when no token of the path is out. One lost release
  // among the 400 would show here as QEL_E_FILE_ALREADY_LOCKED.
  EXPECT_EQ(GetToken(connection, 0, &writable), QEL_OK);  // every count was given back
  table_->releaseToken(connection, &writable);
  table_->disconnect(connection);
}

TEST_F(TransportTableTest, NextTokenFallsOverAndEndsWithTheLastMode) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  DiskToken token{};
  ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
  char *errText = nullptr;
  // After "san" come "nbdssl" and "nbd", each with an NFC ticket token; "nbd" is the last.
  for (const char *mode : {"nbdssl", "nbd"}) {
    SCOPED_TRACE(mode);
    // The call replaces the token in place: it gives up the failed mode's token and fills in that
    // of the next mode in the connection's list.
    EXPECT_EQ(table_->getNextToken(connection, &token, &errText), QEL_OK);
    EXPECT_STREQ(token.modeName, mode);
    // The std::string makes this compare characters; two plain pointers would be compared by
    // address.
    EXPECT_EQ(token.token, NfcToken(mode == std::string("nbdssl") ? "ha-nfcssl" : "ha-nfc"));
  }
  // No mode follows "nbd", so the call fails and clears the token. Passing that cleared token once
  // more is then an invalid argument, not another access error.
  EXPECT_EQ(table_->getNextToken(connection, &token, &errText), QEL_E_FILE_ACCESS_ERROR);
  free(errText);
  EXPECT_EQ(token.diskPath, nullptr);
  EXPECT_EQ(token.token, nullptr);
  errText = nullptr;
  EXPECT_EQ(table_->getNextToken(connection, &token, &errText), QEL_E_INVALID_ARG);
  // The entry went with the fall-over: a new request is counted afresh.
  ASSERT_EQ(GetToken(connection, 0, &token), QEL_OK);
  EXPECT_EQ(token.token, SanToken());
  table_->releaseToken(connection, &token);
  table_->disconnect(connection);
}

TEST_F(TransportTableTest, NetworkModesGiveTicketTokensAndTheCompressionPrefixOnce) {
  ASSERT_NE(Init(), nullptr);
  struct Case {
    const char *mode;
    const char *scheme;
  };
  const Case kCases[] = {{"nbd", "ha-nfc"}, {"nbdssl", "ha-nfcssl"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mode);
    TransportConnection connection = Connect("snapshot-1");
    ASSERT_NE(connection, nullptr);
    // With one mode left in the list, the token has to come from that mode.
    table_->setModes(connection, c.mode);
    DiskToken token{};
    ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
    EXPECT_STREQ(token.modeName, c.mode);
    EXPECT_EQ(token.token, NfcToken(c.scheme));
    table_->releaseToken(connection, &token);

    char zlib[] = "zlib";
    ASSERT_EQ(table_->setConnectOption(connection, 1, zlib), QEL_OK);
    ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
    EXPECT_EQ(token.token, "ZLIB-" + NfcToken(c.scheme));
    table_->releaseToken(connection, &token);
    // The prefix was for that token only; each token has a ticket of its own.
    std::string previous = NfcToken(c.scheme);
    ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
    // NfcToken now describes the newer ticket, while previous was built before this request. The
    // two differ in the session id.
    EXPECT_EQ(token.token, NfcToken(c.scheme));
    EXPECT_NE(token.token, previous);
    table_->releaseToken(connection, &token);
    table_->disconnect(connection);
  }
}

TEST_F(TransportTableTest, UnmountDisconnectAndExitGiveTheDirectoryBack) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  DiskToken token{};
  ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
  table_->releaseToken(connection, &token);
  char *errText = nullptr;
  // Unmount can be repeated on the same connection, and the second call shows that an empty
  // specifier will do. A null one is refused, as NullAndEndedHandlesAreRefused checks.
  EXPECT_EQ(table_->unmount(connection, "moref=vm-101", &errText), QEL_OK);
  free(errText);
  errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, "", &errText), QEL_OK);
  free(errText);
  table_->disconnect(connection);
  EXPECT_FALSE(std::filesystem::exists(MountDir()));

  // Exit ends the connections still open: the machine can be connected again afterwards.
  ASSERT_NE(Connect("snapshot-1"), nullptr);
  // The handle is dropped on purpose, so exit alone has to end the connection and remove its
  // directory.
  table_->exit();
  EXPECT_FALSE(std::filesystem::exists(MountDir()));
  ASSERT_NE(Init(), nullptr);
  TransportConnection again = Connect("snapshot-1");
  EXPECT_NE(again, nullptr);
  table_->disconnect(again);
}

TEST_F(TransportTableTest, CleanupMapsTheClean_upsResults) {
  ASSERT_NE(Init(), nullptr);
  ConnectParams params = Params();
  // The counts start at 7, a value no case here yields, so a zero afterwards proves that cleanup
  // wrote it. The same is done before the failing call at the end, where both counts must be
  // zeroed as well.
  uint32_t cleaned = 7, remaining = 7;
  char *errText = nullptr;
  EXPECT_EQ(table_->cleanup(&params, &cleaned, &remaining, &errText), QEL_OK);
  EXPECT_EQ(errText, nullptr);
  EXPECT_EQ(cleaned, 0u);
  EXPECT_EQ(remaining, 0u);

  // A leftover directory needs a login, which a wrong password fails.
  std::filesystem::create_directories(Scratch() + "/tmp/leftover");
  password_ = "wrong";
  params = Params();
  // The failed login stops the clean-up before anything is removed, so the leftover is still there
  // for the next call, which has the right password.
  EXPECT_EQ(table_->cleanup(&params, &cleaned, &remaining, &errText), QEL_E_HOST_NOT_CONNECTED);
  EXPECT_EQ(TakeText(errText).rfind(
                "Cannot log into 127.0.0.1:" + std::to_string(server_->GetPort()) + ": ", 0),
            0u);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/tmp/leftover"));
  password_ = "secret";
  params = Params();
  errText = nullptr;
  EXPECT_EQ(table_->cleanup(&params, &cleaned, &remaining, &errText), QEL_OK);
  EXPECT_EQ(cleaned, 1u);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/tmp/leftover"));
  free(errText);

  // A temporary directory that is gone cannot be listed.
  std::filesystem::remove_all(Scratch() + "/tmp");
  cleaned = remaining = 7;
  errText = nullptr;
  EXPECT_EQ(table_->cleanup(&params, &cleaned, &remaining, &errText), QEL_E_NOT_A_DIRECTORY);
  EXPECT_EQ(TakeText(errText), "Invalid base dire (" + WinTmp() + ")");
  EXPECT_EQ(cleaned, 0u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(table_->cleanup(nullptr, &cleaned, &remaining, &errText), QEL_E_INVALID_ARG);
}

TEST_F(TransportTableTest, CleanupLeavesALiveConnectionsDirectoryAndTakesADeadOnes) {
  ASSERT_NE(Init(), nullptr);
  // Two leftovers whose locks a second process takes: one holds it, one ends without releasing.
  struct Holder {
    const char *dir;
    const char *mode;
    Tandrel::Ref<Tandrel::System::Process> process;
  };
  // The lock decides whether a directory is in use, and a second process is needed to hold one as
  // another running host would. "live" keeps its lock until its stop file appears; "dead" has
  // ended by the time cleanup runs.
  Holder holders[] = {{"live", "hold", nullptr}, {"dead", "exit", nullptr}};
  for (Holder &holder : holders) {
    std::filesystem::create_directories(Scratch() + "/tmp/" + holder.dir);
    const std::string ready = Scratch() + "/" + holder.dir + ".ready";
    holder.process = Tandrel::System::GetSystemFactory()->StartProcess(
        LOCK_HOLDER, {WinTmp() + "\\" + holder.dir + "\\LOCK", holder.mode, ready,
                      Scratch() + "/" + holder.dir + ".stop"});
    // Waits for the child's ready file, in up to 10000 steps of a millisecond. Cleanup must not
    // start before the locks were taken, or "live" would look abandoned.
    for (int i = 0; i < 10000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(std::filesystem::exists(ready)) << holder.dir;
  }
  // The process has to be gone first: while it runs, its lock could still count as held.
  ASSERT_TRUE(holders[1].process->Wait(10000));

  ConnectParams params = Params();
  uint32_t cleaned = 7, remaining = 7;
  char *errText = nullptr;
  EXPECT_EQ(table_->cleanup(&params, &cleaned, &remaining, &errText), QEL_OK);
  free(errText);
  EXPECT_EQ(cleaned, 1u);
  // A directory in use is counted as remaining and is no error: the result is QEL_OK with one
  // cleaned and one remaining.
  EXPECT_EQ(remaining, 1u);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/tmp/live"));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/tmp/dead"));

  std::ofstream(Scratch() + "/live.stop") << "stop";
  EXPECT_TRUE(holders[0].process->Wait(10000));
  EXPECT_EQ(holders[0].process->GetExitCode(), 0);
}

TEST_F(TransportTableTest, ABracketedServerNameRegistersItsThumbprintWithoutTheBrackets) {
  ASSERT_NE(Init(), nullptr);
  // Brackets belong to the address in a server name, but the thumbprint is looked up by the bare
  // "::1". With no leftover directory cleanup does not log in, so the registration can be checked
  // without a session. Null count pointers are accepted.
  serverName_ = "[::1]";
  ConnectParams params = Params();
  char *errText = nullptr;
  ASSERT_EQ(table_->cleanup(&params, nullptr, nullptr, &errText), QEL_OK);  // nothing to clean
  SSLId *registered = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), "::1", SSLID_TYPE_SHA1);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(SSLId_ToString(registered), thumbprint_);
  // The looked-up id is the caller's to free. The registration itself is a separate matter and is
  // released below, because the database is shared by the process.
  SSLId_Free(registered);
  SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "::1", SSLID_TYPE_SHA1);
}

TEST_F(TransportTableTest, LogLinesReachTheHostWithTheLoginMasked) {
  PluginLogSetup(6, ForwardToHost);
  ASSERT_NE(Init("nbd:nbdssl:san", 6), nullptr);
  TransportConnection connection = Connect("snapshot-1");
  ASSERT_NE(connection, nullptr);
  DiskToken token{};
  ASSERT_EQ(GetToken(connection, kReadOnly, &token), QEL_OK);
  table_->releaseToken(connection, &token);
  table_->disconnect(connection);
  // Takes the writer out again, so that later tests do not log through it.
  Tandrel::Service::GetApp()->SetLogWriter("hook", nullptr);

  const std::string masked = "**** TryMode: Use mode san to access " + std::string(kDisk) +
                             ", diskToken san://snapshot-1" + kDisk +
                             "@127.0.0.1:" + std::to_string(server_->GetPort()) + "?xxxx/xxxx\n";
  bool sawMasked = false;
  std::vector<std::string> lines = QelKestorHost::GetLogLines();
  // Without this check an empty list would pass the loop below without testing anything.
  EXPECT_FALSE(lines.empty());
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.rfind("log: ", 0), 0u);
    // One matching line is enough, whereas the password must be absent from every line.
    sawMasked = sawMasked || line.find(masked) != std::string::npos;
  }
  EXPECT_TRUE(sawMasked);
}

TEST_F(TransportTableTest, SetOptionKeepsEachKindsValue) {
  using ZubLib::Transport::GetStrictDiskStatusCheckFlag;
  using ZubLib::Transport::gHotAddWithoutNfcSession;
  using ZubLib::Transport::gSanAllowedInVm;
  // A lambda without captures converts to a plain function pointer, which is what the filter type
  // needs. The option value is a void pointer, hence the cast.
  static auto filter = [](const char *) { return 1; };
  ScsiEnumDeviceFilter filterFunction = filter;
  char device[] = "\\\\.\\PhysicalDrive7";
  int any = 0;
  EXPECT_EQ(table_->setOption(1, reinterpret_cast<void *>(filterFunction)), QEL_OK);
  EXPECT_EQ(ScsiEnum_GetDeviceFilter(), filterFunction);
  EXPECT_EQ(table_->setOption(2, device), QEL_OK);
  EXPECT_EQ(ScsiEnum_GetExtraDevices().front(), device);
  struct Case {
    uint32_t kind;
    bool set;
  };
  // Kinds 3 to 5 are switches: a non-null pointer turns one on and null turns it off. The integer
  // pointed to is 0 and the switch still goes on, so the pointer counts and not the value.
  const Case kCases[] = {{3, true}, {4, true}, {5, true}, {3, false}, {4, false}, {5, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(table_->setOption(c.kind, c.set ? &any : nullptr), QEL_OK);
    bool flags[] = {gSanAllowedInVm.load(), gHotAddWithoutNfcSession.load(),
                    GetStrictDiskStatusCheckFlag()};
    // The array follows the order of the kinds, so kind 4 reads flags[1], the flag for "hotadd"
    // without an NFC session.
    EXPECT_EQ(flags[c.kind - 3], c.set);
  }
  // Kinds outside 1 to 5 are refused and leave the switches as they were.
  EXPECT_EQ(table_->setOption(6, &any), QEL_E_FAIL);
  EXPECT_EQ(table_->setOption(0, &any), QEL_E_FAIL);
  EXPECT_FALSE(gSanAllowedInVm.load());
  // Null removes the filter, which would otherwise stay set for the process.
  EXPECT_EQ(table_->setOption(1, nullptr), QEL_OK);
  EXPECT_EQ(ScsiEnum_GetDeviceFilter(), nullptr);
}

TEST_F(TransportTableTest, ConnectOptionOneGoesToTheModesAndOthersAreRefused) {
  TransportConnection connection = Session();
  ASSERT_NE(connection, nullptr);
  char zlib[] = "zlib";
  // An unknown option is an invalid argument whatever the modes. Option 1 is known but needs a
  // mode that takes it, so with "san" alone it gives QEL_E_FAIL instead.
  EXPECT_EQ(table_->setConnectOption(connection, 2, zlib), QEL_E_INVALID_ARG);
  EXPECT_EQ(table_->setConnectOption(connection, 1, zlib), QEL_OK);  // the network modes take it
  table_->setModes(connection, "san");
  EXPECT_EQ(table_->setConnectOption(connection, 1, zlib), QEL_E_FAIL);
  table_->disconnect(connection);
}

TEST_F(TransportTableTest, NullAndEndedHandlesAreRefused) {
  ASSERT_NE(Init(), nullptr);
  TransportConnection ended = Connect("snapshot-1");
  ASSERT_NE(ended, nullptr);
  table_->disconnect(ended);
  char zlib[] = "zlib";
  char marker[] = "untouched";
  for (TransportConnection connection : {static_cast<TransportConnection>(nullptr), ended}) {
    SCOPED_TRACE(connection == nullptr ? "null" : "ended");
    // The fields point at a local array, so a call that cleared or replaced them would be noticed
    // through diskPath below.
    DiskToken token{marker, marker, marker, 4};
    char *errText = nullptr;
    EXPECT_EQ(table_->getModes(connection), nullptr);
    EXPECT_EQ(table_->getToken(connection, kDisk, kReadOnly, &token, &errText), QEL_E_INVALID_ARG);
    EXPECT_EQ(table_->getNextToken(connection, &token, &errText), QEL_E_INVALID_ARG);
    EXPECT_EQ(table_->unmount(connection, "moref=vm-101", &errText), QEL_E_INVALID_ARG);
    EXPECT_EQ(table_->setConnectOption(connection, 1, zlib), QEL_E_INVALID_ARG);
    // These three return nothing. That the token keeps its marker is the sign that they did not
    // act on a refused handle.
    table_->setModes(connection, "nbd");
    table_->releaseToken(connection, &token);
    table_->disconnect(connection);
    EXPECT_EQ(token.diskPath, marker);
    EXPECT_EQ(errText, nullptr);
  }

  TransportConnection live = Connect("snapshot-1");
  ASSERT_NE(live, nullptr);
  DiskToken token{};
  EXPECT_EQ(table_->getToken(live, nullptr, kReadOnly, &token, nullptr), QEL_E_INVALID_ARG);
  EXPECT_EQ(table_->getToken(live, kDisk, kReadOnly, nullptr, nullptr), QEL_E_INVALID_ARG);
  EXPECT_EQ(table_->unmount(live, nullptr, nullptr), QEL_E_INVALID_ARG);
  EXPECT_EQ(table_->getToken(live, kDisk, kReadOnly, &token, nullptr), QEL_OK);  // no text slot
  table_->releaseToken(live, &token);
  table_->disconnect(live);
}

/* ---- Network tokens and the simulated hypervisor host ---- */

/* The network modes' token of kDisk from a connection of that mode alone ("" when none). */
std::string ModeToken(const TransportPluginTable &table, TransportConnection connection,
                      const char *mode) {
  // Narrowing cannot be undone on a connection, so callers open a new one for each mode.
  table.setModes(connection, mode);
  DiskToken token{};
  char *errText = nullptr;
  QelError result = table.getToken(connection, kDisk, kReadOnly, &token, &errText);
  free(errText);
  if (result != QEL_OK) {
    return "";
  }
  // Copied before the release, which clears the token's pointers.
  std::string text = token.token;
  EXPECT_STREQ(token.modeName, mode);
  table.releaseToken(connection, &token);
  return text;
}

TEST_F(TransportTableTest, NetworkTokensNameTheTicketsHostBracketedAndItsPortOr902) {
  ASSERT_NE(Init(), nullptr);
  struct Case {
    Testbed::NfcTicketSettings settings;
    const char *endpoint;  // between '@' and '!'
  };
  // Port 0 means that the ticket names none, and 902 is used. IPv6 addresses are put in brackets
  // so that their colons stay apart from the port's: "::1" with port 903 gives "[::1]:903".
  const Case kCases[] = {
      {{"127.0.0.1", 0, "", "nfc"}, "127.0.0.1:902"},
      {{"127.0.0.1", 9021, "", "nfc"}, "127.0.0.1:9021"},
      {{"::1", 0, "", "nfc"}, "[::1]:902"},
      {{"::1", 903, "", "nfc"}, "[::1]:903"},
      {{"fe80::1:2", 0, "", "zela-nfc"}, "[fe80::1:2]:902"},
      // Without a host in the ticket the management server's stands in.
      {{"", 9022, "", "nfc"}, "127.0.0.1:9022"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.endpoint);
    server_->SetNfcTicketSettings(c.settings);
    // The ticket's service selects the scheme, and "nbdssl" adds "ssl" to it: "nfc" gives
    // "ha-nfcssl" and "zela-nfc" gives "zela-nfcssl".
    const std::string scheme = c.settings.service == "nfc" ? "ha-nfc" : "zela-nfc";
    for (const char *mode : {"nbd", "nbdssl"}) {
      SCOPED_TRACE(mode);
      TransportConnection connection = Connect("snapshot-1");
      ASSERT_NE(connection, nullptr);
      std::string token = ModeToken(*table_, connection, mode);
      const std::string sessionId = server_->GetIssuedTickets().back().sessionId;
      EXPECT_EQ(token, scheme + (mode == std::string("nbdssl") ? "ssl" : "") + "://" + kDisk + "@" +
                           c.endpoint + "!" + sessionId);
      table_->disconnect(connection);
    }
  }
  // The server is shared by the suite, and NfcToken counts on tickets that name no port.
  server_->SetNfcTicketSettings({});
}

TEST_F(TransportTableTest, TheHostOpensATokensDiskThroughTheSimulatedHypervisorHost) {
  ASSERT_NE(Init(), nullptr);
  struct Case {
    const char *address;     // the host's loopback address
    const char *ticketHost;  // what the tickets name ("" the address)
  };
  // The tickets of the IPv4 host name it "localhost": the management server's thumbprint is
  // registered for 127.0.0.1 in this process.
  const Case kCases[] = {{"127.0.0.1", "localhost"}, {"::1", ""}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.address);
    Testbed::HypervisorHost host(server_, Scratch() + "/datastore-" + c.address);
    host.Start(c.address);
    // The returned SHA-256 is what the copy's must match below. The size, 3 * 65536 + 4096 =
    // 200704, is no multiple of 65536.
    const std::string sha256 = host.CreateDisk(kDisk, 3 * 65536 + 4096, 17);
    std::string ticketHost = *c.ticketHost != '\0' ? c.ticketHost : c.address;
    // Tickets now point at the simulated host's own port and thumbprint, so the token's endpoint
    // is one that really answers.
    server_->SetNfcTicketSettings({ticketHost, host.GetDaemonPort(), host.GetThumbprint(), "nfc"});
    for (const char *mode : {"nbd", "nbdssl"}) {
      SCOPED_TRACE(mode);
      TransportConnection connection = Connect("snapshot-1");
      ASSERT_NE(connection, nullptr);
      // ModeToken has already released this token. Its ticket can still open one session, as the
      // first copy shows.
      const std::string token = ModeToken(*table_, connection, mode);
      const std::string file = Scratch() + "/" + mode + ".raw";
      QelKestorHost::NetworkDiskCopy copy;
      std::string why;
      // Each open uses up one registration of the host's thumbprint.
      ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint(ticketHost, host.GetThumbprint()));
      ASSERT_TRUE(QelKestorHost::CopyNetworkDisk(token, file, nullptr, &copy, &why)) << why;
      EXPECT_EQ(copy.sha256, sha256);
      // One ticket, one session: the token's session id is used up.
      ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint(ticketHost, host.GetThumbprint()));
      // The thumbprint was registered again just before, so this failure comes from the used
      // ticket and not from an unknown host.
      EXPECT_FALSE(QelKestorHost::CopyNetworkDisk(token, file, nullptr, &copy, &why));
      table_->disconnect(connection);
    }
    // Gives back a registration under this host's key before the next host starts with a
    // thumbprint of its own.
    SSLIdDb_Release(SSLIdDb_GetMemoryDb(), HeskSdkClient::GetThumbprintKey(ticketHost).c_str(),
                    SSLID_TYPE_SHA1);
    host.Stop();
  }
  // Back to the default tickets for the tests that share this server.
  server_->SetNfcTicketSettings({});
}

}  // namespace
