#include "file/fileLock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "file/fileLockInt.h"
#include "misc/msgList.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/takeText.h"
#include "win32/win32.h"
#include "win32/win32Process.h"
#include "win32/win32Security.h"

namespace {

namespace fs = std::filesystem;

/* The creation time every reader sees for a process. */
uint64_t CreationTime(pid_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  EXPECT_NE(process, nullptr);
  FILETIME created, exited, kernel, user;
  EXPECT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
  CloseHandle(process);
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

/* An execution id without the program's name. */
std::string Exec(pid_t pid, uint64_t time) {
  return std::to_string(pid) + "-" + std::to_string(time);
}

/* The id of a process that has ended and been reaped. */
pid_t DeadProcess() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  return pid;
}

/*
 * Another process: it takes the lock (when given a path) and reports the outcome, then waits
 * until told to go, releases and ends.
 */
class OtherProcess {
 public:
  explicit OtherProcess(const std::string &path = "", bool readOnly = false) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      FileLockTicket *ticket =
          path.empty() ? nullptr : FileLock_Acquire(path.c_str(), readOnly, 0, nullptr, nullptr);
      char held = ticket != nullptr ? 'y' : 'n';
      char go;
      bool ok = write(up[1], &held, 1) == 1 && read(down[0], &go, 1) >= 0;
      ok = (ticket == nullptr || FileLock_Release(ticket, nullptr, nullptr)) && ok;
      _exit(ok ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    goFd_ = down[1];
    char held = 'n';
    EXPECT_EQ(read(up[0], &held, 1), 1);
    close(up[0]);
    held_ = held == 'y';
  }
  ~OtherProcess() { Stop(); }
  /* Lets the process release and end; true when it ended cleanly. */
  bool Stop() {
    if (pid_ <= 0) {
      return true;
    }
    close(goFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

 private:
  pid_t pid_ = 0;
  int goFd_ = -1;
  bool held_ = false;
};

class FileLockTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    path_ = WinScratch() + "\\locked";
    lockDir_ = Scratch() + "/locked.lck";
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    if (fs::is_directory(lockDir_)) {
      for (const auto &entry : fs::directory_iterator(lockDir_)) {
        names.insert(entry.path().filename().string());
      }
    }
    return names;
  }
  void Put(const std::string &name, const std::string &contents) const {
    fs::create_directories(lockDir_);
    std::ofstream(lockDir_ + "/" + name, std::ios::binary) << contents;
  }
  /* A member's text padded with `pad` to 512 bytes. */
  static std::string Member(const std::string &text, char pad = '\0') {
    std::string out = text;
    out.resize(512, pad);
    return out;
  }

  std::string path_;
  std::string lockDir_;
};

TEST_F(FileLockTest, SharedAndExclusiveAgainstAHolderInAnotherProcess) {
  struct Case {
    bool holderShared;
    bool requestShared;
    bool granted;
  };
  const Case kCases[] = {
      {true, true, true},
      {true, false, false},
      {false, true, false},
      {false, false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.holderShared ? "S" : "X") + " held, " +
                 (c.requestShared ? "S" : "X") + " asked");
    OtherProcess holder(path_, c.holderShared);
    ASSERT_TRUE(holder.held());
    std::set<std::string> holderNames = Names();
    ASSERT_EQ(holderNames.size(), 1u);

    int err = -1;
    MsgList *msgs = nullptr;
    FileLockTicket *ticket = FileLock_Acquire(path_.c_str(), c.requestShared, 0, &err, &msgs);
    EXPECT_EQ(ticket != nullptr, c.granted);
    if (ticket == nullptr) {
      // A live holder of another process is waited for, and nothing of this try stays behind.
      EXPECT_EQ(err, 0);
      EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
      EXPECT_EQ(Names(), holderNames);
      ASSERT_NE(msgs, nullptr);
      EXPECT_STREQ(msgs->id, "msg.fileLock.win32");
      MsgList_Destroy(msgs);
    } else {
      EXPECT_EQ(Names().size(), 2u);
      EXPECT_TRUE(FileLock_Release(ticket, &err, nullptr));
      EXPECT_EQ(Names(), holderNames);
    }
    EXPECT_TRUE(holder.Stop());
    EXPECT_FALSE(fs::exists(lockDir_));

    ticket = FileLock_Acquire(path_.c_str(), c.requestShared, 0, &err, nullptr);
    ASSERT_NE(ticket, nullptr);
    EXPECT_TRUE(FileLock_Release(ticket, &err, nullptr));
    EXPECT_EQ(err, 0);
  }
}

TEST_F(FileLockTest, ThreadsOfOneProcessContendLikeProcesses) {
  FileLockTicket *held = FileLock_Acquire(path_.c_str(), false, 0, nullptr, nullptr);
  ASSERT_NE(held, nullptr);
  FileLockTicket *other = reinterpret_cast<FileLockTicket *>(1);
  int err = -1;
  std::thread([&] { other = FileLock_Acquire(path_.c_str(), true, 0, &err, nullptr); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(Names().size(), 1u);  // the holder's member, same execution id, is kept
  EXPECT_TRUE(FileLock_Release(held, nullptr, nullptr));
}

TEST_F(FileLockTest, MemberFileIsTheSharedFormat) {
  FileLockTicket *ticket = FileLock_Acquire(path_.c_str(), false, 0, nullptr, nullptr);
  ASSERT_NE(ticket, nullptr);
  std::set<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u);
  std::string name = *names.begin();
  ASSERT_EQ(name.size(), 10u);
  EXPECT_EQ(name[0], 'M');
  EXPECT_EQ(name.substr(6), ".lck");

  std::ifstream in(lockDir_ + "/" + name, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 512u);
  std::string text = bytes.c_str();
  EXPECT_EQ(bytes.find_first_not_of('\0', text.size()), std::string::npos);

  uint64_t created = CreationTime(getpid());
  ASSERT_GT(created, 0xFFFFFFFFull);  // a time cut to 32 bits would not match
  std::string own = TakeText(FileLockExecutionId());
  EXPECT_EQ(own.rfind(Exec(getpid(), created) + "(", 0), 0u) << own;
  std::string checksum =
      TakeText(FileLockLocationChecksum((WinScratch() + "\\locked.lck").c_str()));
  EXPECT_EQ(text, std::string(FileLockMachineId()) + " " + own + " 1 X " + std::to_string(created) +
                      " lc=" + checksum);
  EXPECT_TRUE(FileLock_Release(ticket, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(lockDir_));
}

TEST_F(FileLockTest, MembersFoundAreKeptOrDiscardedByWhoWroteThemAndWhatTheyHold) {
  OtherProcess live;  // holds no lock: only its identity is used
  uint64_t liveTime = CreationTime(live.pid());
  pid_t dead = DeadProcess();
  std::string me = FileLockMachineId();
  std::string ownExec = TakeText(FileLockExecutionId());
  std::string liveExec = Exec(live.pid(), liveTime);
  std::string deadExec = Exec(dead, 1234);
  auto fields = [](const std::string &machine, const std::string &exec, const char *type,
                   uint64_t time) {
    return machine + " " + exec + " 5 " + type + " " + std::to_string(time) + " lc=1";
  };

  struct Case {
    const char *what;
    std::string name;
    std::string contents;
    bool acquired;
    bool kept;
  };
  const Case kCases[] = {
      {"live process of this host", "M00005.lck", Member(fields(me, liveExec, "X", liveTime)),
       false, true},
      {"live shared member", "M00005.lck", Member(fields(me, liveExec, "S", liveTime)), false,
       true},
      {"dead process", "M00005.lck", Member(fields(me, deadExec, "X", 1234)), true, false},
      {"pid now held by a later process", "M00005.lck",
       Member(fields(me, Exec(live.pid(), liveTime + 1), "X", liveTime + 1)), true, false},
      {"dead process of another host", "M00005.lck",
       Member(fields("uuid=00-11", deadExec, "X", 1234)), false, true},
      {"older form, dead process", "M00005.lck",
       Member(me + " " + std::to_string(dead) + " 5 X 1234 lc=1"), true, false},
      {"older form, live process", "M00005.lck",
       Member(me + " " + std::to_string(live.pid()) + " 5 X " + std::to_string(liveTime) + " lc=1"),
       false, true},
      {"this process for another path", "M00005.lck", Member(fields(me, ownExec, "X", 1)), true,
       false},
      {"no NUL in its 512 bytes", "M00005.lck", Member(fields(me, liveExec, "X", liveTime), ' '),
       false, true},
      {"garbage without NUL", "M00005.lck", std::string(512, 'g'), true, false},
      {"511 bytes", "M00005.lck", Member(fields(me, liveExec, "X", liveTime)).substr(0, 511), true,
       false},
      {"513 bytes", "M00005.lck", Member(fields(me, liveExec, "X", liveTime)) + '\0', true, false},
      {"lock type Q", "M00005.lck", Member(fields(me, liveExec, "Q", liveTime)), true, false},
      {"four fields", "M00005.lck", Member(me + " " + liveExec + " 5 X"), true, false},
      {"seventeen fields", "M00005.lck",
       Member(fields(me, liveExec, "X", liveTime) + " a=1 b=1 c=1 d=1 e=1 f=1 g=1 h=1 i=1 j=1 k=1"),
       true, false},
      {"extra field without a value", "M00005.lck",
       Member(fields(me, liveExec, "X", liveTime) + " x="), true, false},
      {"number that does not scan", "M00005.lck",
       Member(me + " " + liveExec + " five X " + std::to_string(liveTime) + " lc=1"), true, false},
      {"number beyond 32 bits", "M00005.lck",
       Member(me + " " + liveExec + " 4294967296 X " + std::to_string(liveTime) + " lc=1"), true,
       false},
      {"name of no member", "stray.txt", "x", true, false},
      {"entry file being written", "E00005.lck", "", true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lockDir_);
    Put(c.name, c.contents);
    int err = -1;
    FileLockTicket *ticket = FileLock_Acquire(path_.c_str(), false, 0, &err, nullptr);
    EXPECT_EQ(ticket != nullptr, c.acquired);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fs::exists(lockDir_ + "/" + c.name), c.kept);
    if (ticket != nullptr) {
      EXPECT_TRUE(FileLock_Release(ticket, nullptr, nullptr));
    }
  }
}

TEST_F(FileLockTest, AMemberHoldingTheLargestNumberLeavesNoPlaceBehindIt) {
  OtherProcess live;
  uint64_t liveTime = CreationTime(live.pid());
  Put("M00005.lck", Member(std::string(FileLockMachineId()) + " " + Exec(live.pid(), liveTime) +
                           " 4294967295 X " + std::to_string(liveTime) + " lc=1"));
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "exclusive");
    int err = -1;
    EXPECT_EQ(FileLock_Acquire(path_.c_str(), shared, 2500, &err, nullptr), nullptr);
    EXPECT_EQ(err, 16);  // refused at once: a number that wrapped to 0 would go first
    EXPECT_EQ(Names(), std::set<std::string>{"M00005.lck"});
  }
}

TEST_F(FileLockTest, ReleaseAfterItsDirectoryWentTriesEachRemovalOnce) {
  LogLines_Attach();
  fs::create_directories(Scratch() + "/sub");
  std::string path = WinScratch() + "\\sub\\locked";
  FileLockTicket *ticket = FileLock_Acquire(path.c_str(), false, 0, nullptr, nullptr);
  ASSERT_NE(ticket, nullptr);
  fs::remove_all(Scratch() + "/sub");
  int err = -1;
  EXPECT_FALSE(FileLock_Release(ticket, &err, nullptr));
  EXPECT_EQ(err, 2);  // the member went with its directory
  // Both removals fail at their first attempt, not after a budget of retries.
  EXPECT_EQ(LogLines_Count("FILE: FileDeletionRetry: Non-retriable error encountered"), 1);
  EXPECT_EQ(LogLines_Count("FILE: FileRemoveDirectoryRetry: Non-retriable error encountered"), 1);
  EXPECT_EQ(LogLines_Count("FILE: FileRemoveDirectoryRetry: Retry time expired"), 0);
}

TEST_F(FileLockTest, WithoutAHostUuidTheMachineIdIsHardwareBasedAndNotShared) {
  ASSERT_TRUE(StandIn_WriteState("smbios", ""));
  ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct", "UUID:null=\n"));
  std::string me = FileLockMachineId();
  EXPECT_EQ(me, FileLockHardwareMachineId());
  EXPECT_EQ(me.size(), 16u);
  EXPECT_EQ(me.find_first_of("/= "), std::string::npos);

  pid_t dead = DeadProcess();
  struct Case {
    const char *what;
    std::string machine;
    bool kept;
  };
  const Case kCases[] = {
      {"this host", me, false},
      {"another host without a UUID",
       me == "AAAAAAAAAAAAAAAA" ? "BAAAAAAAAAAAAAAA" : "AAAAAAAAAAAAAAAA", true},
      {"a host that wrote an empty UUID", "uuid=", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lockDir_);
    Put("M00005.lck", Member(c.machine + " " + Exec(dead, 1) + " 5 X 1 lc=1"));
    FileLockTicket *ticket = FileLock_Acquire(path_.c_str(), false, 0, nullptr, nullptr);
    EXPECT_EQ(ticket == nullptr, c.kept);
    EXPECT_EQ(fs::exists(lockDir_ + "/M00005.lck"), c.kept);
    if (ticket != nullptr) {
      FileLock_Release(ticket, nullptr, nullptr);
    }
  }
}

TEST(FileLockIdentity, SameMachine) {
  std::string hw = FileLockHardwareMachineId();
  struct Case {
    std::string own;
    std::string other;
    bool same;
  };
  const Case kCases[] = {
      {"uuid=00-11", "uuid=00-11", true},
      {"uuid=00-11", "uuid=00-12", false},
      {"uuid=00-11", hw, true},
      {"uuid=00-11", "AAAAAAAAAAAAAAAA", hw == "AAAAAAAAAAAAAAAA"},
      {hw, hw, true},
      {hw, "uuid=00-11", false},
      {hw, hw + "x", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.own + " / " + c.other);
    EXPECT_EQ(FileLockSameMachine(c.own.c_str(), c.other.c_str()), c.same);
  }
}

TEST(FileLockIdentity, LocationChecksumIsTheLowerCasedSignedByteHash) {
  struct Case {
    const char *path;
    const char *checksum;
  };
  const Case kCases[] = {
      {"", "5381"},
      {"a", "177670"},
      {"A", "177670"},
      {"\x80", "177445"},          // bytes above 0x7F count as negative
      {"C:\\X.lck", "688621854"},  // wraps in 32 bits
      {"c:\\x.lck", "688621854"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TakeText(FileLockLocationChecksum(c.path)), c.checksum);
  }
}

TEST(FileLockIdentity, ExecutionIdsAreReadWithWindowsWidthsAndCheckedAgainstTheProcess) {
  int32_t pid = 0;
  uint64_t time = 0;
  EXPECT_EQ(FileLockScanExecutionId("4242-131000000000000123(prog.exe)", &pid, &time), 2);
  EXPECT_EQ(pid, 4242);
  EXPECT_EQ(time, 131000000000000123ull);
  EXPECT_EQ(FileLockScanExecutionId("4242", &pid, &time), 1);
  EXPECT_EQ(FileLockScanExecutionId("x4242", &pid, &time), 0);

  OtherProcess live;
  uint64_t liveTime = CreationTime(live.pid());
  pid_t dead = DeadProcess();
  struct Case {
    std::string id;
    bool valid;
  };
  const Case kCases[] = {
      {"no number", true},
      {std::to_string(dead), false},
      {Exec(dead, liveTime), false},
      {std::to_string(live.pid()), true},
      {Exec(live.pid(), liveTime) + "(prog)", true},
      {Exec(live.pid(), liveTime + 1), false},
      {Exec(live.pid(), liveTime & 0xFFFFFFFF), false},
      {std::to_string(live.pid()) + "-(prog)", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(FileLockValidExecutionId(c.id.c_str()), c.valid);
  }
}

TEST_F(FileLockTest, WhereTheLockDirectoryCannotBeMadeOnlyASharedLockIsHeldWithoutFiles) {
  // Another user's directory that others may only read: no lock directory can be made in it.
  fs::create_directories(Scratch() + "/ro");
  ASSERT_EQ(chown((Scratch() + "/ro").c_str(), 54321, 54321), 0);
  fs::permissions(Scratch() + "/ro", fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  std::string path = WinScratch() + "\\ro\\file";
  // Both tries spend the 2000 ms retry budget of the directory creation on access denied.
  int err = -1;
  FileLockTicket *ticket = FileLock_Acquire(path.c_str(), true, 0, &err, nullptr);
  ASSERT_NE(ticket, nullptr) << err;
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(fs::is_empty(Scratch() + "/ro"));
  EXPECT_TRUE(FileLock_Release(ticket, &err, nullptr));
  EXPECT_EQ(err, 0);

  EXPECT_EQ(FileLock_Acquire(path.c_str(), false, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, 13);
}

TEST_F(FileLockTest, AFileInPlaceOfTheLockDirectoryIsBusy) {
  std::ofstream(lockDir_) << "old";
  int err = -1;
  EXPECT_EQ(FileLock_Acquire(path_.c_str(), true, 0, &err, nullptr), nullptr);
  EXPECT_EQ(err, 16);
}

TEST_F(FileLockTest, PhysicalDrivesLockInTheSafeTemporaryDirectory) {
  fs::create_directories(Scratch() + "/tmp");
  ASSERT_TRUE(StandIn_WriteState("folders", "temp " + Scratch() + "/tmp\n"));
  ASSERT_TRUE(StandIn_WriteState("username", "tester"));
  FileLockTicket *ticket = FileLock_Acquire("\\\\.\\physicaldrive2", false, 0, nullptr, nullptr);
  ASSERT_NE(ticket, nullptr);
  EXPECT_TRUE(fs::is_directory(Scratch() + "/tmp/orbalt-tester/pd2.lck"));
  EXPECT_TRUE(FileLock_Release(ticket, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(Scratch() + "/tmp/orbalt-tester/pd2.lck"));
}

}  // namespace
