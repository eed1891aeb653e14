/*
 * The clean-up of leftover mount directories against the simulated server, with their locks held
 * by this process, by a live second process and by one that has ended.
 */
#include "zubLib/transportCleanup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file/fileLock.h"
#include "mountTestSupport.h"
#include "support/takeText.h"
#include "zubLib/mountCoordinator.h"

namespace {

using Tandrel::Ref;
using ZubLib::Mount::UnmountInfo;

namespace fs = std::filesystem;

// No machine of the simulated server has this uuid, so a leftover naming it belongs to a machine
// that is gone.
constexpr const char *kGoneUuid = "00000000-0000-4000-8000-000000000000";

// The counters start at a value that no test expects, so a 0 in a result proves that the call
// wrote it, also when it fails.
struct Result {
  int code = -1;
  uint32_t cleaned = 77;
  uint32_t remaining = 77;
  std::string errText;
};

// Host() gives a path for the test's own file access, Win() the same place in the form the code
// under test takes. ConnectParams holds bare pointers, so the strings behind them are members and
// outlive each call.
class CleanupTest : public BackupServerTest {
 protected:
  void SetUp() override {
    BackupServerTest::SetUp();
    server_text_ = "127.0.0.1";
    fs::create_directories(Host("tmp"));
  }

  /* The host's block for the credential type, pointing at the simulated server. */
  ConnectParams Params(uint32_t credType, const char *password = kPassword) {
    // The parameters point into the member strings, so a later call of Params can change the
    // password behind earlier parameters; use them up before building the next.
    password_ = password;
    ConnectParams params = {};
    params.serverName = server_text_.data();
    params.credType = credType;
    params.port = static_cast<uint32_t>(server_->GetPort());
    // Only the session type fills the sessionId block; every other type, including the unsupported
    // one, gets the user name and password.
    if (credType == QEL_CRED_TYPE_SESSION_ID) {
      params.creds.sessionId.cookie = cookie_.data();
      params.creds.sessionId.userName = user_.data();
      params.creds.sessionId.key = password_.data();
    } else {
      params.creds.uid.userName = user_.data();
      params.creds.uid.password = password_.data();
    }
    return params;
  }

  Result Clean(const std::string &base, const ConnectParams &params) {
    Result result;
    char *errText = nullptr;
    result.code = ZubLib::Transport::CleanLeftoverMountPoints(base, params, &result.cleaned,
                                                              &result.remaining, &errText);
    result.errText = errText != nullptr ? TakeText(errText) : "";
    return result;
  }
  Result Clean(uint32_t credType = QEL_CRED_TYPE_UID) {
    return Clean(Win("tmp"), Params(credType));
  }

  /* A mode directory of a leftover with its unmount file (no file for an empty mode name). */
  void Leftover(const std::string &dir, const std::string &mode, const std::string &vmUuid,
                const std::string &snapshotId = "any:") {
    fs::create_directories(Host("tmp/" + dir + "/" + mode));
    ZubLib::Mount::WriteUnmountInfo(Win("tmp\\" + dir + "\\" + mode),
                                    UnmountInfo{"diskhandle", "uuid:" + vmUuid, snapshotId, mode});
  }

  /* Starts the second process on the directory's lock and waits until it holds it. */
  Ref<Tandrel::System::Process> LockInSecondProcess(const std::string &dir, const char *mode) {
    // The ready and stop files lie beside tmp, not in it, so the clean-up does not meet them as
    // entries. The ready file tells that the lock is held; in hold mode the stop file tells the
    // process to end.
    std::string ready = Host(dir + ".ready");
    Ref<Tandrel::System::Process> holder = Tandrel::System::GetSystemFactory()->StartProcess(
        LOCK_HOLDER, {Win("tmp\\" + dir + "\\LOCK"), mode, ready, Host(dir + ".stop")});
    // The wait also ends when the process does, so a holder that fails early is reported by the
    // check below without waiting longer. In exit mode the process may be gone already although it
    // took the lock.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(ready) || holder->Wait(0); }));
    EXPECT_TRUE(fs::exists(ready));
    return holder;
  }

  std::string server_text_;
  std::string user_ = kUser;
  std::string password_;
  std::string cookie_ = "a-session-cookie";
};

// The counters are set to 0 and the call list stays empty: the credentials are not even tried when
// there is nothing to clean.
TEST_F(CleanupTest, AnEmptyBaseCleansNothingWithoutLoggingIn) {
  Result result = Clean();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.cleaned, 0u);
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_EQ(result.errText, "");
  EXPECT_EQ(server_->GetCalls(), std::vector<std::string>{});
}

// A missing base and one that is a plain file fail alike with code 1, before any call to the
// server, and the counters are still written.
TEST_F(CleanupTest, ABaseThatCannotBeListedIsInvalid) {
  std::ofstream(Host("plain")) << "x";
  for (const std::string &base : {Win("missing"), Win("plain")}) {
    SCOPED_TRACE(base);
    Result result = Clean(base, Params(QEL_CRED_TYPE_UID));
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.cleaned, 0u);
    EXPECT_EQ(result.remaining, 0u);
    EXPECT_EQ(result.errText, "Invalid base dire (" + base + ")");
  }
  EXPECT_EQ(server_->GetCalls(), std::vector<std::string>{});
}

// Each case puts a single entry e into tmp. A directory counts once however many modes it holds,
// and it goes only when all of them could be unmounted. An entry that is not a directory counts in
// neither number.
TEST_F(CleanupTest, EachKindOfEntryIsCountedByWhatBecomesOfIt) {
  struct Case {
    const char *name;
    std::function<void()> make;
    uint32_t cleaned;
    uint32_t remaining;
    bool kept;
    const char *errText;  // relative to the entry's Windows path
  };
  const Case kCases[] = {
      {"a plain file is skipped", [this] { std::ofstream(Host("tmp/e")) << "x"; }, 0, 0, true,
       nullptr},
      {"an empty directory", [this] { fs::create_directories(Host("tmp/e")); }, 1, 0, false,
       nullptr},
      {"a directory holding only a stale lock",
       [this] {
         // The lock directory of a holder that released: empty, or left by a crash.
         fs::create_directories(Host("tmp/e/LOCK.lck"));
       },
       1, 0, false, nullptr},
      {"an nbd mount whose machine is gone", [this] { Leftover("e", "nbd", kGoneUuid); }, 1, 0,
       false, nullptr},
      {"a san mount of a machine that exists, three lines",
       [this] {
         // Written by hand because WriteUnmountInfo is given a mode as well: this file ends after
         // the snapshot line and must still be accepted. Binary mode keeps the line ends exactly
         // as spelled.
         fs::create_directories(Host("tmp/e/san"));
         std::ofstream(Host("tmp/e/san/unmount.dat"), std::ios::binary)
             << "diskhandle\r\nuuid:" << kVmUuid << "\r\nssid:snapshot-21\r\n";
       },
       1, 0, false, nullptr},
      {"two modes",
       [this] {
         Leftover("e", "nbd", kVmUuid);
         Leftover("e", "nbdssl", kGoneUuid);
       },
       1, 0, false, nullptr},
      {"a mode directory without its unmount file",
       [this] {
         // The nbd part has its unmount file, the san part has none; one failing mode is enough
         // for the directory to stay and count as remaining.
         Leftover("e", "nbd", kVmUuid);
         fs::create_directories(Host("tmp/e/san"));
       },
       0, 1, true, "Could not unmount %s\\san: Could not read unmount information."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // An entry kept by the case before would be counted again, so tmp starts empty each time.
    fs::remove_all(Host("tmp"));
    fs::create_directories(Host("tmp"));
    c.make();
    Result result = Clean();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.cleaned, c.cleaned);
    EXPECT_EQ(result.remaining, c.remaining);
    EXPECT_EQ(fs::exists(Host("tmp/e")), c.kept);
    std::string expected = c.errText != nullptr ? c.errText : "";
    // The Windows path is known only at run time, so the table carries %s and it is filled in
    // here; an expectation of no text has none and stays empty.
    if (size_t at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, Win("tmp\\e"));
    }
    EXPECT_EQ(result.errText, expected);
    // The lock was given back, or went with the directory.
    EXPECT_FALSE(fs::exists(Host("tmp/e/LOCK.lck")));
  }
  EXPECT_TRUE(Logged("cleanup", "32|Skipping " + Win("tmp\\e") + ": Not a directory."));
  EXPECT_TRUE(Logged("cleanup", "32|Cleaning up all leftover mount points in " + Win("tmp")));
  EXPECT_TRUE(Logged("cleanup", "32|Trying to unmount " + Win("tmp\\e\\nbd") + "."));
  EXPECT_TRUE(Logged("cleanup", "8|Could not unmount " + Win("tmp\\e\\san") +
                                    ": Could not read unmount information."));
  // The entries' unmounts left the server's snapshots alone.
  EXPECT_EQ(server_->GetCallCount("RemoveSnapshotTask"), 0);
}

// A machine that is gone counts as cleaned for nbd, but for hotadd it is a failure: the disk
// cannot be removed, so the directory remains and keeps its unmount file.
TEST_F(CleanupTest, ALeftoverHotAddMountGoesOnceNothingOfItCanBeAttached) {
  struct Case {
    const char *name;
    const char *vmUuid;
    const char *reason;  // nullptr: cleaned
  };
  const Case kCases[] = {
      {"machine gone", kGoneUuid,
       "HotAdd: Cannot remove hot-added disk for VM that does not exist anymore."},
      // This process runs in no machine of the server: no disk of it can be attached here.
      {"machine found, no proxy", kVmUuid, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Host("tmp"));
    fs::create_directories(Host("tmp"));
    Leftover("e", "hotadd", c.vmUuid);
    Result result = Clean();
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.cleaned, c.reason == nullptr ? 1u : 0u);
    EXPECT_EQ(result.remaining, c.reason == nullptr ? 0u : 1u);
    EXPECT_EQ(fs::exists(Host("tmp/e/hotadd/unmount.dat")), c.reason != nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(result.errText,
                "Could not unmount " + Win("tmp\\e\\hotadd") + ": " + c.reason + ".");
    }
    EXPECT_FALSE(fs::exists(Host("tmp/e/LOCK.lck")));
  }
}

// A lock must protect its directory whether another process holds it or this very one. Neither is
// an error: the code stays 0, both directories count as remaining and their unmount files are
// untouched.
TEST_F(CleanupTest, ADirectoryLockedByALiveConnectionRemains) {
  Leftover("mine", "nbd", kGoneUuid);
  Leftover("other", "nbd", kGoneUuid);
  int err = -1;
  FileLockTicket *own = FileLock_Acquire(Win("tmp\\mine\\LOCK").c_str(), false, 0, &err, nullptr);
  ASSERT_NE(own, nullptr);
  Ref<Tandrel::System::Process> holder = LockInSecondProcess("other", "hold");

  Result result = Clean();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.cleaned, 0u);
  EXPECT_EQ(result.remaining, 2u);
  EXPECT_TRUE(fs::exists(Host("tmp/mine/nbd/unmount.dat")));
  EXPECT_TRUE(fs::exists(Host("tmp/other/nbd/unmount.dat")));
  EXPECT_TRUE(Logged("cleanup", "16|Cannot lock directory " + Win("tmp\\mine\\LOCK") + "."));
  EXPECT_TRUE(Logged("cleanup", "16|Cannot lock directory " + Win("tmp\\other\\LOCK") + "."));

  // Once both holders are done, the directories are free to go.
  std::ofstream(Host("other.stop")) << "stop";
  // The holder must have ended before the second run, or its lock could still be in force and
  // other would remain again.
  ASSERT_TRUE(holder->Wait(20000));
  EXPECT_EQ(holder->GetExitCode(), 0);
  EXPECT_TRUE(FileLock_Release(own, nullptr, nullptr));
  result = Clean();
  EXPECT_EQ(result.cleaned, 2u);
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_TRUE(fs::is_empty(Host("tmp")));
}

TEST_F(CleanupTest, ALockLeftByAProcessThatEndedIsTakenAndTheDirectoryCleaned) {
  Leftover("dead", "nbd", kGoneUuid);
  Ref<Tandrel::System::Process> holder = LockInSecondProcess("dead", "exit");
  // While the process runs its lock is live, so the test waits for its end. The check for the
  // leftover member then makes sure that the lock was abandoned; a released one would prove
  // nothing about taking it over.
  ASSERT_TRUE(holder->Wait(20000));
  ASSERT_EQ(holder->GetExitCode(), 0);
  // The ended holder's member is still there.
  ASSERT_FALSE(fs::is_empty(Host("tmp/dead/LOCK.lck")));

  Result result = Clean();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.cleaned, 1u);
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_FALSE(fs::exists(Host("tmp/dead")));
}

// With these types there is no login and the directories are only counted: the code is 0 and there
// is no error text. Even the empty b stays, which a login by user name would have cleaned.
TEST_F(CleanupTest, OtherCredentialTypesLeaveEveryDirectoryInPlace) {
  Leftover("a", "nbd", kGoneUuid);
  fs::create_directories(Host("tmp/b"));
  for (uint32_t credType : {QEL_CRED_TYPE_SESSION_ID, QEL_CRED_TYPE_CURRENT_USER}) {
    SCOPED_TRACE(credType);
    server_->ResetCalls();
    Result result = Clean(credType);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.cleaned, 0u);
    EXPECT_EQ(result.remaining, 2u);
    EXPECT_EQ(result.errText, "");
    EXPECT_TRUE(fs::exists(Host("tmp/a/nbd/unmount.dat")));
    EXPECT_TRUE(fs::exists(Host("tmp/b")));
    EXPECT_EQ(server_->GetCallCount("Login"), 0);
    // The locks were given back.
    EXPECT_FALSE(fs::exists(Host("tmp/a/LOCK.lck")));
  }
}

// A failed login gives code 2 and leaves both counters at 0, although a leftover is there: the
// directories are not even counted. A refused password and an unknown credential type are reported
// in the same form.
TEST_F(CleanupTest, ALoginThatFailsTouchesNothing) {
  struct Case {
    uint32_t credType;
    const char *password;
    const char *reason;
  };
  const Case kCases[] = {
      {QEL_CRED_TYPE_UID, "wrong", "Invalid user name or password."},
      {3, kPassword, "Unsupported login credential type."},
  };
  Leftover("a", "nbd", kGoneUuid);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.reason);
    Result result = Clean(Win("tmp"), Params(c.credType, c.password));
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.cleaned, 0u);
    EXPECT_EQ(result.remaining, 0u);
    std::string expected =
        "Cannot log into 127.0.0.1:" + std::to_string(server_->GetPort()) + ": " + c.reason;
    EXPECT_EQ(result.errText, expected);
    EXPECT_TRUE(Logged("cleanup", "4|" + expected) || Logged("Default", "4|" + expected));
    EXPECT_TRUE(fs::exists(Host("tmp/a/nbd/unmount.dat")));
    EXPECT_FALSE(fs::exists(Host("tmp/a/LOCK.lck")));
  }
}

TEST_F(CleanupTest, LinksAreNeverFollowedOutOfTheTemporaryDirectory) {
  // What lies outside: a file and something that looks like a mount directory.
  fs::create_directories(Host("outside/nbd"));
  std::ofstream(Host("outside/keep")) << "precious";
  ZubLib::Mount::WriteUnmountInfo(
      Win("outside\\nbd"),
      UnmountInfo{"diskhandle", std::string("uuid:") + kGoneUuid, "any:", "nbd"});
  // The link leads to a directory, yet it is skipped as not being one and counted nowhere, which
  // is why cleaned is 1 below and not 2.
  fs::create_directory_symlink(Host("outside"), Host("tmp/linked"));
  Leftover("left", "nbd", kGoneUuid);
  // Links inside a leftover are removed as links. Following dir-link would delete what lies under
  // outside, and dangling has no target, so a check that follows links would take it for missing
  // and leave the directory non-empty.
  fs::create_directory_symlink(Host("outside"), Host("tmp/left/nbd/dir-link"));
  fs::create_symlink(Host("outside/keep"), Host("tmp/left/nbd/file-link"));
  fs::create_symlink(Host("nowhere"), Host("tmp/left/nbd/dangling"));

  Result result = Clean();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.cleaned, 1u);
  EXPECT_EQ(result.remaining, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Host("tmp/left"))));
  EXPECT_TRUE(fs::is_symlink(Host("tmp/linked")));
  EXPECT_EQ(Read("outside/keep"), "precious");
  EXPECT_TRUE(fs::exists(Host("outside/nbd/unmount.dat")));
  // A lock taken through tmp/linked would have shown up here.
  EXPECT_FALSE(fs::exists(Host("outside/LOCK.lck")));
  EXPECT_TRUE(Logged("cleanup", "32|Skipping " + Win("tmp\\linked") + ": Not a directory."));
}

TEST_F(CleanupTest, OnlyTheLastErrorTextIsHandedOut) {
  fs::create_directories(Host("tmp/a/nbd"));
  fs::create_directories(Host("tmp/a/san"));
  fs::create_directories(Host("tmp/b/nbd"));
  Result result = Clean();
  // Three mode directories fail but only two entries remain, because the count is of the
  // directories directly under the base.
  EXPECT_EQ(result.remaining, 2u);
  // Earlier texts of the walk were freed (the leak check of the sanitizer build would see them).
  EXPECT_TRUE(result.errText.starts_with("Could not unmount " + Win("tmp\\")));
  EXPECT_TRUE(result.errText.ends_with(": Could not read unmount information."));
}

TEST_F(CleanupTest, CleanMountDirAnswersForEveryEntry) {
  LogIn();
  Leftover("a", "nbd", kGoneUuid);
  Leftover("a", "san", kVmUuid);
  char *errText = nullptr;
  EXPECT_TRUE(ZubLib::Transport::CleanMountDir(session_, Win("tmp\\a"), &errText));
  EXPECT_EQ(errText, nullptr);
  // Only the contents go and the directory itself stays, whereas CleanLeftoverMountPoints removes
  // it too.
  EXPECT_TRUE(fs::is_empty(Host("tmp/a")));
  EXPECT_TRUE(Logged("transport", "32|Attempting to clean mount dir " + Win("tmp\\a") + "."));

  std::ofstream(Host("tmp/file")) << "x";
  // A plain file or a missing path leaves nothing to clean, so the answer is true and no error
  // text is set.
  EXPECT_TRUE(ZubLib::Transport::CleanMountDir(session_, Win("tmp\\file"), &errText));
  EXPECT_TRUE(ZubLib::Transport::CleanMountDir(session_, Win("tmp\\missing"), &errText));
  EXPECT_TRUE(Logged("transport", "32|Ignoring entry " + Win("tmp\\file") + ": Not a directory."));
  EXPECT_EQ(errText, nullptr);

  // The directory a is still there from above; one mode directory without an unmount file turns
  // the answer to false and sets the text.
  fs::create_directories(Host("tmp/a/nbd"));
  EXPECT_FALSE(ZubLib::Transport::CleanMountDir(session_, Win("tmp\\a"), &errText));
  EXPECT_EQ(TakeText(errText),
            "Could not unmount " + Win("tmp\\a\\nbd") + ": Could not read unmount information.");
}

}  // namespace
