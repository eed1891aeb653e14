/* The mode switch: login data, set-up, the examination of the modes, tokens and release. */
#include "zubLib/transportSwitch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "modeTestServer.h"
#include "zubLib/transportMode.h"

namespace {

using Tandrel::Ref;
using ZubLib::Transport::CreateSwitch;
using ZubLib::Transport::Switch;
using ZubLib::Transport::TokenEntry;

/* ---- Login data and reason texts ------------------------------------------------------------ */

TEST(SwitchLoginCredentials, ServerAddressAndLoginOfEachCredentialType) {
  char user[] = "backup";
  char password[] = "pw";
  char cookie[] = "c00kie";
  struct Case {
    const char *serverName;
    uint32_t port;
    uint32_t credType;
    bool nullTexts;
    const char *server;
    const char *user;
    const char *password;
    const char *cookie;
  };
  const Case kCases[] = {
      {"mgmt.example.test", 902, QEL_CRED_TYPE_UID, false, "mgmt.example.test:902", "backup", "pw",
       ""},
      {"mgmt.example.test", 0, QEL_CRED_TYPE_UID, true, "mgmt.example.test:443", "", "", ""},
      {"fe80::1", 0, QEL_CRED_TYPE_UID, false, "[fe80::1]:443", "backup", "pw", ""},
      // An IPv6 literal the host bracketed already is not bracketed again.
      {"[fe80::1]", 902, QEL_CRED_TYPE_UID, false, "[fe80::1]:902", "backup", "pw", ""},
      {"10.0.0.7", 0, QEL_CRED_TYPE_SESSION_ID, false, "10.0.0.7:443", "backup", "pw", "c00kie"},
      {"10.0.0.7", 0, QEL_CRED_TYPE_SESSION_ID, true, "10.0.0.7:443", "", "", ""},
      {"10.0.0.7", 0, QEL_CRED_TYPE_CURRENT_USER, false, "10.0.0.7:443", "__sspi__", "", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.serverName) + " type " + std::to_string(c.credType));
    ConnectParams params{};
    std::string serverName = c.serverName;
    params.serverName = serverName.data();
    params.port = c.port;
    params.credType = c.credType;
    if (c.credType == QEL_CRED_TYPE_SESSION_ID) {
      params.creds.sessionId.cookie = c.nullTexts ? nullptr : cookie;
      params.creds.sessionId.userName = c.nullTexts ? nullptr : user;
      params.creds.sessionId.key = c.nullTexts ? nullptr : password;
    } else if (c.credType == QEL_CRED_TYPE_UID) {
      params.creds.uid.userName = c.nullTexts ? nullptr : user;
      params.creds.uid.password = c.nullTexts ? nullptr : password;
    }
    std::string server = "stale";
    std::string gotUser = "stale";
    SecretText gotPassword(std::string("stale"));
    SecretText gotCookie(std::string("stale"));
    ZubLib::Transport::GetLoginCredentials(params, server, gotUser, gotPassword, gotCookie);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(gotUser, c.user);
    EXPECT_EQ(gotPassword.Get(), c.password);
    EXPECT_EQ(gotCookie.Get(), c.cookie);
  }
}

TEST(SwitchLoginCredentials, OtherCredentialTypesAreRefused) {
  for (uint32_t credType : {0u, 3u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(credType);
    ConnectParams params{};
    char name[] = "mgmt";
    params.serverName = name;
    params.credType = credType;
    std::string server, user;
    SecretText password, cookie;
    try {
      ZubLib::Transport::GetLoginCredentials(params, server, user, password, cookie);
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkClient::HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), "Unsupported login credential type.");
    }
  }
}

TEST(SwitchExceptionReason, RuntimeExceptionsAsTheClientsMessageElseInternalError) {
  Qiv::InitTypes();
  struct Case {
    const char *name;
    std::exception_ptr exception;
    const char *reason;
  };
  std::exception_ptr fault;
  try {
    Oskan::ThrowFault(Oskan::Fault::ManagedObjectNotFound, "gone");
  } catch (...) {
    fault = std::current_exception();
  }
  const Case kCases[] = {
      {"client", std::make_exception_ptr(HeskSdkClient::HeskSdkException("No way.")), "No way."},
      {"runtime", std::make_exception_ptr(Tandrel::Exception("boom")),
       "Other error encountered: boom"},
      {"fault", fault, "A managed object (virtual machine/snapshot) could not be found."},
      {"std", std::make_exception_ptr(std::runtime_error("boom")), "Internal error occurred"},
      {"int", std::make_exception_ptr(7), "Internal error occurred"},
      {"none", nullptr, "Internal error occurred"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZubLib::Transport::ExceptionReason(c.exception), c.reason);
  }
}

/* ---- Against the simulated server ----------------------------------------------------------- */

constexpr const char *kPlainDisk = "[ds1] gamma/gamma.sprx";
constexpr const char *kIdeDisk = "[ds1] gamma/ide.sprx";
constexpr const char *kEncryptedDisk = "[ds1] gamma/data-000002.sprx";
constexpr const char *kObjectDisk = "[obj1] gamma/sata.sprx";
/* The proxy of these tests is a bare machine record: reading its hardware fails. */
constexpr const char *kHotAddFailure =
    "Mounting VM vm-201 using transport hotadd failed : Could not get file info.";

class TransportSwitchTest : public ModeServerTest {
 protected:
  void TearDown() override {
    free(errText_);
    ModeServerTest::TearDown();
  }

  /* The switch, or none with its error text in `error`. */
  Ref<Switch> Create(const std::string &modes, const ConnectParams &params,
                     const std::string &snapshotId = "", std::string *error = nullptr,
                     const std::string &tmpDir = "") {
    char *errText = nullptr;
    Ref<Switch> created = CreateSwitch(modes, params, tmpDir.empty() ? WinScratch() : tmpDir,
                                       snapshotId, true, &errText);
    if (error != nullptr) {
      *error = errText != nullptr ? errText : "";
    }
    EXPECT_EQ(static_cast<bool>(created), errText == nullptr) << (errText ? errText : "");
    free(errText);
    return created;
  }

  std::string MountDirName(const std::string &vm = "vm-201") const {
    return std::string(kVmUuid) + "-" + vm;
  }
  std::string WinMountDir() const { return WinScratch() + "\\" + MountDirName(); }
  std::string HostMountDir() const { return Scratch() + "/" + MountDirName(); }

  /* GetToken's result; `errText` is kept from call to call, as the host does. */
  TokenEntry Token(const Ref<Switch> &transportSwitch, const std::string &disk) {
    TokenEntry entry;
    entry.token = "stale";
    transportSwitch->GetToken(disk, &entry, &errText_);
    return entry;
  }
  std::string ErrText() const { return errText_ != nullptr ? errText_ : ""; }

  /* The recorded lines that begin with one of the prefixes, in order. */
  std::vector<std::string> LinesStartingWith(const std::vector<std::string> &prefixes) {
    std::vector<std::string> found;
    for (const std::string &line : Texts()) {
      for (const std::string &prefix : prefixes) {
        if (line.starts_with(prefix)) {
          found.push_back(line);
          break;
        }
      }
    }
    return found;
  }

  /* The session cookie the last call of the method carried. */
  std::string CookieOfLast(const std::string &method) { return server_->CookieOfLast(method); }

  char *errText_ = nullptr;
};

TEST_F(TransportSwitchTest, SetUpFailuresNameServerMachineSnapshotAndReason) {
  StartServer();
  ConnectParams wrongType = Params();
  wrongType.credType = 3;
  struct Case {
    const char *name;
    ConnectParams params;
    const char *snapshot;
    std::string tmpDir;
    std::string reason;
  };
  const std::string missing = WinScratch() + "\\missing";
  const Case kCases[] = {
      {"no directory", Params(), "", missing, missing + " is not a usable directory."},
      {"credential type", wrongType, "", "", "Unsupported login credential type."},
      {"no equals sign", Params("moref:vm-201"), "", "", "Invalid VM MoRef: moref:vm-201"},
      {"no machine", Params("moref=vm-999"), "", "",
       "Could not find virtual machine specified by moref:vm-999"},
      {"snapshot of another machine", Params(), "snapshot-22", "",
       "Snapshot with MoRef \"snapshot-22\" does not belong to Virtual Machine with MoRef "
       "\"vm-201\"."},
      {"snapshot of the first machine", Params("moref=vm-202"), "snapshot-21", "",
       "Snapshot with MoRef \"snapshot-21\" does not belong to Virtual Machine with MoRef "
       "\"vm-202\"."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Create("nbd", c.params, c.snapshot, &error, c.tmpDir));
    const std::string expected = "Cannot use advanced transport modes for 127.0.0.1/" +
                                 std::string(c.params.vmSpec) + "/" + c.snapshot + ": " + c.reason +
                                 ".";
    EXPECT_EQ(error, expected);
    EXPECT_EQ(Count("4|" + expected), 1);
    // Nothing is left behind in the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(Scratch()));
  }
}

TEST_F(TransportSwitchTest, AMachineWithoutSnapshotsHasNoSnapshotOfItsOwn) {
  StartServer(false, {"42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a05"});
  std::string error;
  EXPECT_FALSE(Create("nbd", Params("moref=vm-401"), "snapshot-21", &error));
  EXPECT_EQ(error,
            "Cannot use advanced transport modes for 127.0.0.1/moref=vm-401/snapshot-21: Virtual "
            "Machine with MoRef \"vm-401\" has no snapshot..");
}

TEST_F(TransportSwitchTest, AMountDirectoryNameMustBeAPlainName) {
  const std::vector<std::string> uuids = {"..\\..\\escape", "../escape", "c:escape",   "a/b",
                                          "dots..",         "bad|char",  "line\nbreak"};
  StartServer(false, uuids);
  for (size_t i = 0; i < uuids.size(); i++) {
    SCOPED_TRACE(uuids[i]);
    const std::string vm = "vm-" + std::to_string(401 + i);
    std::string error;
    EXPECT_FALSE(Create("nbd", Params(("moref=" + vm).c_str()), "", &error));
    const std::string mountDir = WinScratch() + "\\" + uuids[i] + "-" + vm;
    EXPECT_EQ(error, "Cannot use advanced transport modes for 127.0.0.1/moref=" + vm +
                         "/: Cannot create directory " + mountDir +
                         ": the virtual machine's UUID and MoRef do not make a plain directory "
                         "name..");
    EXPECT_TRUE(std::filesystem::is_empty(Scratch()));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escape-" + vm));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(root_).parent_path() / ("escape-" + vm)));
  }
}

TEST_F(TransportSwitchTest, ASecondSwitchForTheSameMachineFailsAtTheDirectory) {
  StartServer();
  Ref<Switch> first = Create("nbd", Params());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::filesystem::is_directory(HostMountDir()));
  EXPECT_TRUE(std::filesystem::is_directory(HostMountDir() + "/LOCK.lck"));
  std::string error;
  EXPECT_FALSE(Create("nbd", Params(), "", &error));
  EXPECT_EQ(error,
            "Cannot use advanced transport modes for 127.0.0.1/moref=vm-201/: Cannot "
            "create directory " +
                WinMountDir() + ".");
  // The failed switch leaves the first one's directory alone.
  EXPECT_TRUE(std::filesystem::is_directory(HostMountDir() + "/LOCK.lck"));
  first.Reset();
  EXPECT_FALSE(std::filesystem::exists(HostMountDir()));
  EXPECT_TRUE(Create("nbd", Params()));
}

TEST_F(TransportSwitchTest, ExaminesTheModesTheHostHasPluginsFor) {
  StartServer();
  struct Case {
    const char *modes;
    const char *snapshot;
    const char *usable;
  };
  const Case kCases[] = {
      {"nbd", "", "nbd"},
      {"san:nbd:nbdssl", "", "nbdssl:nbd"},
      {"nbd:nbdssl:san", "snapshot-21", "san:nbdssl:nbd"},
      // All modes failing or missing still give a connection, with no modes.
      {"", "", ""},
      {"NBD:vendor", "snapshot-21", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.modes);
    Ref<Switch> transportSwitch = Create(c.modes, Params(), c.snapshot);
    ASSERT_TRUE(transportSwitch);
    EXPECT_EQ(transportSwitch->GetModeNames(), c.usable);
  }
}

TEST_F(TransportSwitchTest, AHostListOfNbdExaminesHotAddAndNbdOnly) {
  StartServer();
  Ref<Switch> transportSwitch = Create("nbd", Params());
  ASSERT_TRUE(transportSwitch);
  EXPECT_EQ(LinesStartingWith({"64|Checking transport mode", "64|Not using", "64|Transport mode"}),
            (std::vector<std::string>{
                "64|Checking transport mode san.",
                "64|Not using transport mode san. The required kestor plugin is not available.",
                "64|Checking transport mode hotadd.",
                "64|Transport mode hotadd failed pre-flight check. Ignoring.",
                "64|Checking transport mode nbdssl.",
                "64|Not using transport mode nbdssl. The required kestor plugin is not available.",
                "64|Checking transport mode nbd.",
                "64|Transport mode nbd passed pre-flight checks. Adding to list of available "
                "transports.",
            }));
  EXPECT_EQ(Count("64|Get advanced transport modes."), 1);
  EXPECT_EQ(Count("64|Found vm moref=vm-201"), 1);
}

TEST_F(TransportSwitchTest, InsideAProxyVirtualMachineHotAddIsUsableAndSanIsNot) {
  StartServer(true);
  Ref<Switch> transportSwitch = Create("san:nbd", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  EXPECT_EQ(transportSwitch->GetModeNames(), "hotadd:nbd");
  // Hot-add cannot read the bare proxy: it gives no token, so nbd gives it.
  TokenEntry entry = Token(transportSwitch, kPlainDisk);
  EXPECT_EQ(entry.diskPath, kPlainDisk);
  EXPECT_EQ(entry.modeName, "nbd");
  EXPECT_TRUE(entry.token.starts_with(std::string("ha-nfc://") + kPlainDisk + "@127.0.0.1:902!"))
      << entry.token;
  EXPECT_EQ(errText_, nullptr);
  EXPECT_EQ(Count(std::string("4|Cannot use mode hotadd to access [ds1] gamma/gamma.sprx: Cannot "
                              "mount using this method. (") +
                  kHotAddFailure + ")"),
            1);
}

TEST_F(TransportSwitchTest, SelectModesNarrowsAndReordersTheModes) {
  StartServer();
  struct Case {
    const char *requested;
    const char *usable;
  };
  const Case kCases[] = {
      {"nbd:san", "nbd:san"}, {"nbd:nbd", "nbd:nbd"}, {"hotadd:nbdssl", "nbdssl"}, {"", ""},
      {"vendor", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.requested);
    Ref<Switch> transportSwitch = Create("san:nbdssl:nbd", Params(), "snapshot-21");
    ASSERT_TRUE(transportSwitch);
    ASSERT_EQ(transportSwitch->GetModeNames(), "san:nbdssl:nbd");
    transportSwitch->SelectModes(c.requested);
    EXPECT_EQ(transportSwitch->GetModeNames(), c.usable);
  }
  EXPECT_EQ(Count("64|Confirmed that mode nbdssl is applicable."), 1);
  EXPECT_EQ(Count("64|Disregarding transport mode hotadd."), 1);
  EXPECT_EQ(Count("64|Disregarding transport mode vendor."), 1);
  EXPECT_EQ(Count("64|Narrowing down applicable transport modes."), 5);
}

TEST_F(TransportSwitchTest, SanGivesTokensForTheSnapshotsDisks) {
  StartServer();
  Ref<Switch> transportSwitch = Create("san", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  struct TokenCase {
    const char *disk;
    const char *token;   // "{server}" stands for the server's address
    const char *logged;  // the token as the log shows it
  };
  const TokenCase kTokenCases[] = {
      {kPlainDisk, "san://snapshot-21[ds1] gamma/gamma.sprx@{server}?alice/secret",
       "san://snapshot-21[ds1] gamma/gamma.sprx@{server}?xxxx/xxxx"},
      {kIdeDisk, "san://snapshot-21[ds1] gamma/ide.sprx@{server}?alice/secret",
       "san://snapshot-21[ds1] gamma/ide.sprx@{server}?xxxx/xxxx"},
  };
  for (const TokenCase &c : kTokenCases) {
    SCOPED_TRACE(c.disk);
    TokenEntry entry = Token(transportSwitch, c.disk);
    EXPECT_EQ(entry.diskPath, c.disk);
    EXPECT_EQ(entry.token, AtServer(c.token));
    EXPECT_EQ(entry.modeName, "san");
    EXPECT_EQ(errText_, nullptr);
    EXPECT_EQ(
        Count(std::string("32|Got credentials to access disk ") + c.disk + " using mode san."), 1);
    EXPECT_EQ(Count(std::string("32|**** TryMode: Use mode san to access ") + c.disk +
                    ", diskToken " + AtServer(c.logged) + "\n"),
              1);
  }
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/san/unmount.dat"));
  // Disks that SAN cannot serve are refused with the reason, also after the first disk.
  struct Case {
    const char *disk;
    std::string text;
  };
  const Case kCases[] = {
      {kObjectDisk,
       "ZubLib::Transport::SanMode::PreMountDisk: A disk is on a datastore that is incompatible "
       "with SAN mode: [obj1] gamma/sata.sprx"},
      {kEncryptedDisk,
       "ZubLib::Transport::SanMode::PreMountDisk: [ds1] gamma/data-000002.sprx is encrypted."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.disk);
    TokenEntry entry = Token(transportSwitch, c.disk);
    EXPECT_EQ(entry.diskPath, "");
    EXPECT_EQ(entry.token, "");
    EXPECT_EQ(ErrText(), c.text);
  }
  // The password is in the tokens only, never in a log line.
  EXPECT_TRUE(NeverLogged(std::string("/") + kPassword));
}

TEST_F(TransportSwitchTest, NbdGivesATicketTokenPerDiskAndLogsItWithoutTheSessionId) {
  StartServer();
  Ref<Switch> transportSwitch = Create("nbd", Params());
  ASSERT_TRUE(transportSwitch);
  struct Case {
    const char *disk;
    const char *scheme;
  };
  const Case kCases[] = {
      {kPlainDisk, "ha-nfc://"},
      // An encrypted disk travels over TLS also in "nbd", though the first disk did not.
      {kEncryptedDisk, "ha-nfcssl://"},
      {kIdeDisk, "ha-nfc://"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.disk);
    TokenEntry entry = Token(transportSwitch, c.disk);
    ASSERT_FALSE(server_->GetIssuedTickets().empty());
    const std::string sessionId = server_->GetIssuedTickets().back().sessionId;
    EXPECT_EQ(entry.diskPath, c.disk);
    EXPECT_EQ(entry.token, std::string(c.scheme) + c.disk + "@127.0.0.1:902!" + sessionId);
    EXPECT_EQ(entry.modeName, "nbd");
    EXPECT_EQ(errText_, nullptr);
    EXPECT_EQ(Count(std::string("32|**** TryMode: Use mode nbd to access ") + c.disk +
                    ", diskToken " + c.scheme + c.disk + "@127.0.0.1:902\n"),
              1);
    EXPECT_TRUE(NeverLogged(sessionId));
  }
  EXPECT_EQ(server_->GetIssuedTickets().size(), std::size(kCases));
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/nbd/unmount.dat"));
}

TEST_F(TransportSwitchTest, TheFirstModeThatGivesATokenWins) {
  StartServer();
  Ref<Switch> transportSwitch = Create("san:nbd", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  // san refuses the object-store disk, nbd serves it and leaves no error text.
  TokenEntry entry = Token(transportSwitch, kObjectDisk);
  EXPECT_EQ(entry.modeName, "nbd");
  EXPECT_EQ(errText_, nullptr);

  transportSwitch->SelectModes("san:nbd");
  entry = Token(transportSwitch, kPlainDisk);
  EXPECT_EQ(entry.modeName, "san");
  EXPECT_EQ(entry.token, AtServer("san://snapshot-21[ds1] gamma/gamma.sprx@{server}?alice/secret"));
}

TEST_F(TransportSwitchTest, GetNextTokenFallsOverToTheModesAfterTheCurrentOne) {
  StartServer();
  Ref<Switch> transportSwitch = Create("nbd:san:nbdssl", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  transportSwitch->SelectModes("san:nbd:nbdssl");
  TokenEntry entry = Token(transportSwitch, kPlainDisk);
  ASSERT_EQ(entry.modeName, "san");

  struct Case {
    const char *modeName;
    const char *diskPath;
    const char *nextMode;  // the mode of the new token, "" for none
    const char *scheme;    // how the new token starts
    int tries;             // the TryMode runs it makes
  };
  const Case kCases[] = {
      // After san comes nbd, then nbdssl, each with a ticket token of its own form.
      {"san", kPlainDisk, "nbd", "ha-nfc://", 1},
      {"nbd", kPlainDisk, "nbdssl", "ha-nfcssl://", 1},
      // The last mode and a mode the switch lacks: cleared without a try.
      {"nbdssl", kPlainDisk, "", "", 0},
      {"hotadd", kPlainDisk, "", "", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.modeName);
    TokenEntry current;
    current.diskPath = c.diskPath;
    current.token = "old";
    current.modeName = c.modeName;
    const int before = static_cast<int>(LinesStartingWith({"32|**** TryMode: Use mode"}).size());
    transportSwitch->GetNextToken(&current, &errText_);
    EXPECT_EQ(current.modeName, c.nextMode);
    EXPECT_EQ(current.diskPath, c.nextMode[0] != '\0' ? c.diskPath : "");
    if (c.nextMode[0] != '\0') {
      EXPECT_TRUE(current.token.starts_with(std::string(c.scheme) + c.diskPath + "@127.0.0.1:902!"))
          << current.token;
    } else {
      EXPECT_EQ(current.token, "");
    }
    const int after = static_cast<int>(LinesStartingWith({"32|**** TryMode: Use mode"}).size());
    // A try that gives a token logs a second TryMode line.
    EXPECT_EQ(after - before, c.tries + (c.nextMode[0] != '\0' ? 1 : 0));
  }
  // An empty entry is left as it is.
  TokenEntry empty;
  empty.modeName = "nbd";
  transportSwitch->GetNextToken(&empty, &errText_);
  EXPECT_EQ(empty.modeName, "nbd");
}

TEST_F(TransportSwitchTest, ConnectOptionsGoToEveryModeThatTakesThem) {
  StartServer();
  Ref<Switch> transportSwitch = Create("san:nbdssl:nbd", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  EXPECT_TRUE(transportSwitch->SetConnectOption(1, "zlib"));
  EXPECT_EQ(LinesStartingWith({"16|Set connect option"}),
            (std::vector<std::string>{"16|Set connect option '1' for mode 'nbdssl'\n",
                                      "16|Set connect option '1' for mode 'nbd'\n"}));
  EXPECT_FALSE(transportSwitch->SetConnectOption(2, "zlib"));
  EXPECT_EQ(Count("8|Cannot set connect option '2' in any mode!\n"), 1);
  transportSwitch->SelectModes("san");
  EXPECT_FALSE(transportSwitch->SetConnectOption(1, "zlib"));
  EXPECT_EQ(Count("8|Cannot set connect option '1' in any mode!\n"), 1);
}

TEST_F(TransportSwitchTest, ReleaseUnmountsEveryModeAndRemovesTheMountDirectory) {
  StartServer();
  Ref<Switch> transportSwitch = Create("san:nbd", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  ASSERT_EQ(Token(transportSwitch, kPlainDisk).modeName, "san");
  // The host's Unmount of a machine leaves san's disks mounted.
  transportSwitch->Unmount("moref=vm-201", &errText_);
  EXPECT_EQ(errText_, nullptr);
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/san/unmount.dat"));
  transportSwitch.Reset();
  EXPECT_FALSE(std::filesystem::exists(HostMountDir()));
  EXPECT_EQ(Count("16|Successfully released all resources."), 1);
  EXPECT_TRUE(std::filesystem::is_empty(Scratch()));
}

TEST_F(TransportSwitchTest, AModeDroppedAfterItMountedIsUnmountedAtRelease) {
  StartServer();
  Ref<Switch> transportSwitch = Create("san:nbd", Params(), "snapshot-21");
  ASSERT_TRUE(transportSwitch);
  ASSERT_EQ(Token(transportSwitch, kPlainDisk).modeName, "san");
  transportSwitch->SelectModes("nbd");
  // The host may still hold san's token: nothing is undone yet.
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/san/unmount.dat"));
  transportSwitch->Unmount("", &errText_);
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/san/unmount.dat"));
  transportSwitch.Reset();
  EXPECT_FALSE(std::filesystem::exists(HostMountDir()));
  EXPECT_EQ(Count("16|Successfully released all resources."), 1);
}

TEST_F(TransportSwitchTest, AMountDirectoryThatStillHoldsSomethingStaysForCleanup) {
  StartServer();
  Ref<Switch> transportSwitch = Create("nbd", Params());
  ASSERT_TRUE(transportSwitch);
  std::ofstream(HostMountDir() + "/stray") << "x";
  transportSwitch.Reset();
  EXPECT_TRUE(std::filesystem::exists(HostMountDir() + "/stray"));
  // The lock is given back all the same.
  EXPECT_FALSE(std::filesystem::exists(HostMountDir() + "/LOCK.lck"));
}

TEST_F(TransportSwitchTest, AnExistingSessionIsUsedWithoutALogin) {
  StartServer();
  Session();
  const std::string cookie = CookieOfLast("Login");
  ASSERT_FALSE(cookie.empty());
  const int32_t logins = server_->GetCallCount("Login");
  Ref<Switch> transportSwitch = Create("nbd", CookieParams(cookie));
  ASSERT_TRUE(transportSwitch);
  EXPECT_EQ(transportSwitch->GetModeNames(), "nbd");
  EXPECT_EQ(server_->GetCallCount("Login"), logins);
  EXPECT_EQ(Count("16|Using the existing session; no login."), 1);
  EXPECT_TRUE(NeverLogged(cookie));
}

TEST_F(TransportSwitchTest, TheCurrentWindowsUserLogsInThroughSspi) {
  ASSERT_TRUE(StandIn_WriteState("username", "backupuser"));
  StartServer();
  ConnectParams params = Params();
  params.credType = QEL_CRED_TYPE_CURRENT_USER;
  Ref<Switch> transportSwitch = Create("nbd", params);
  ASSERT_TRUE(transportSwitch);
  EXPECT_EQ(server_->GetCallCount("LoginBySSPI"), 1);
  EXPECT_EQ(server_->GetCallCount("Login"), 0);
  EXPECT_EQ(transportSwitch->GetModeNames(), "nbd");
}

}  // namespace
