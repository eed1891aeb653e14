#include "misc/w32util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "misc/win32u.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32Path.h"
#include "win32/win32Volume.h"

namespace {

class W32UtilTest : public StateDirTest {
 protected:
  std::string Win(const std::string &rest) const { return WinScratch() + rest; }
};

std::string Take(char *text) {
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

TEST_F(W32UtilTest, RobustLongPathRestoresStoredNamesOfExistingComponents) {
  std::filesystem::create_directories(Scratch() + "/Program Files/SomeDir");
  ASSERT_TRUE(StandIn_WriteState("shortnames", Win("\\Program Files") + "\tPROGRA~1\n"));
  std::string lower = "c" + Win("\\progra~1\\somedir\\missing").substr(1);
  struct Case {
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {lower, Win("\\Program Files\\SomeDir\\missing")},
      {Win("\\somedir/../Program Files"), Win("\\Program Files")},
      {"c:foo", "(null)"},
      {"relative\\path", "(null)"},
      {"\\\\server\\share\\dir", "\\\\server\\share\\dir"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Take(W32Util_RobustGetLongPath(c.in.c_str())), c.out);
  }
}

TEST_F(W32UtilTest, ShortPathAndModuleOfAnAddress) {
  std::filesystem::create_directories(Scratch() + "/Program Files");
  ASSERT_TRUE(StandIn_WriteState("shortnames", Win("\\Program Files") + "\tPROGRA~1\n"));
  std::u16string path = StandIn_Widen(Win("\\Program Files"));
  EXPECT_EQ(Take(W32Util_ShortPath(path.c_str())), Win("\\PROGRA~1"));
  EXPECT_EQ(W32Util_ShortPath(u"C:\\no\\such\\path"), nullptr);

  HMODULE self = W32Util_ModuleFromAddress(reinterpret_cast<const void *>(&W32Util_ShortPath));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self, GetModuleHandleW(nullptr));
  std::string name = Take(Win32U_GetModuleFileName(self));
  EXPECT_EQ(name.substr(0, 3), "C:\\");
  EXPECT_TRUE(name.ends_with("\\w32util_test")) << name;
}

/* A directory with a descriptor of the test's own making. */
void MakeDirWith(const std::string &path, PSID owner, const std::vector<PSID> &grants,
                 bool protect) {
  std::vector<BYTE> acl(1024);
  ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), 1024, ACL_REVISION));
  for (PSID sid : grants) {
    ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION,
                                    FILE_ALL_ACCESS, sid));
  }
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, owner, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
  if (protect) {
    ASSERT_TRUE(SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  ASSERT_TRUE(Win32U_CreateDirectory(path.c_str(), &sa));
}

TEST_F(W32UtilTest, SafeDirectoryRules) {
  PSID admin;
  PSID user;
  PSID other;
  ASSERT_TRUE(W32Util_GetLocalAdminGroupSid(&admin));
  ASSERT_TRUE(W32Util_GetCurrentUserSid(&user));
  ASSERT_TRUE(
      AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 5, 21, 0, 0, 0, 4242, 0, 0, 0, &other));
  ASSERT_TRUE(W32Util_MakeSafeDirectory(Win("\\made").c_str()));
  EXPECT_FALSE(W32Util_MakeSafeDirectory(Win("\\made").c_str()));  // exists already
  std::filesystem::create_directory(Scratch() + "/inherits");
  std::filesystem::create_directory_symlink(Scratch() + "/made", Scratch() + "/link");
  FILE *f = std::fopen((Scratch() + "/plain-file").c_str(), "w");
  std::fclose(f);
  MakeDirWith(Scratch() + "/both", user, {admin, user}, true);
  MakeDirWith(Scratch() + "/third", user, {admin, user, other}, true);
  MakeDirWith(Scratch() + "/unprotected", user, {admin, user}, false);
  MakeDirWith(Scratch() + "/foreign-owner", other, {admin, user}, true);
  MakeDirWith(Scratch() + "/no-admin", user, {other, user}, true);

  struct Case {
    const char *name;
    bool safe;
  };
  const Case kCases[] = {
      {"made", true},         {"both", true},           {"inherits", false}, {"third", false},
      {"unprotected", false}, {"foreign-owner", false}, {"no-admin", false}, {"link", false},
      {"plain-file", false},  {"missing", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(W32Util_IsDirectorySafe(Win(std::string("\\") + c.name).c_str()), c.safe);
  }
  FreeSid(admin);
  FreeSid(other);
  free(user);
}

class DismountTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("diskvolumes",
                                   "\\\\?\\Volume{a}\\ 1:0:1000\n"
                                   "\\\\?\\Volume{b}\\ 1:5000:1000 2:0:10\n"
                                   "\\\\?\\Volume{c}\\ 2:0:100 1:2000:500\n"
                                   "\\\\?\\Volume{d}\\ 1:3000:100 1:8000:100\n"
                                   "\\\\?\\Volume{e}\\ none\n"));
  }
  static bool Locked(const char *guid) {
    std::string state;
    return StandIn_ReadState(std::string("diskvolumes.state/{") + guid + "}", &state) &&
           state.find("locked") != std::string::npos &&
           state.find("dismounted") != std::string::npos;
  }
  static std::string LockedSet() {
    std::string out;
    for (const char *guid : {"a", "b", "c", "d", "e"}) {
      out += Locked(guid) ? guid : "";
    }
    return out;
  }
};

TEST_F(DismountTest, EveryExtentOnTheDriveIsCheckedAgainstTheRange) {
  struct Case {
    uint16_t drive;
    uint64_t offset;
    uint64_t size;
    const char *locked;
  };
  const Case kCases[] = {
      {1, 0, 0, "abcd"},   // the whole disk
      {2, 0, 0, "bc"},     // a volume's second extent puts it on the disk
      {1, 1000, 100, ""},  // an extent ending at the offset is left alone
      {1, 999, 2, "a"},    // one byte of overlap
      {1, 8050, 10, "d"},  // the volume's second extent on the same disk
      {1, 2400, 3000, "bcd"}, {3, 0, 0, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.drive << " " << c.offset << " " << c.size);
    W32UtilDismountHandle *handle = nullptr;
    ASSERT_TRUE(W32Util_DismountVolumes(c.drive, c.offset, c.size, &handle));
    EXPECT_EQ(LockedSet(), c.locked);
    EXPECT_TRUE(W32Util_CloseDismountHandle(handle));
    EXPECT_EQ(LockedSet(), "");
  }
}

TEST_F(DismountTest, AFailedLockReleasesWhatWasLocked) {
  HANDLE other = CreateFileW(u"\\\\?\\Volume{b}", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(other, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  W32UtilDismountHandle *handle = nullptr;
  EXPECT_FALSE(W32Util_DismountVolumes(1, 0, 0, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(Locked("a"));
  CloseHandle(other);
}

/* A listening pipe "\\.\pipe\NAME" of the state directory and the peer's end once connected. */
class PipeTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(root_ + "/state/pipes");
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root_ + "/state/pipes/auth";
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    pipe_ = CreateFileW(u"\\\\.\\pipe\\auth", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(pipe_, INVALID_HANDLE_VALUE);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    CloseHandle(pipe_);
    close(peer_);
    close(listener_);
    StateDirTest::TearDown();
  }
  int listener_ = -1;
  int peer_ = -1;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

TEST_F(PipeTest, TimedOutReadIsCancelledAndWaitedForBeforeReturning) {
  // Each timed-out read must have ended before the call returns: its buffer stays untouched by
  // the data that arrives later, and that data goes to the next read.
  std::vector<std::vector<char>> abandoned;
  for (int i = 0; i < 20; i++) {
    abandoned.emplace_back(16, 'x');
    DWORD done = 77;
    SetLastError(0);
    EXPECT_FALSE(W32Util_ReadFileTimeout(pipe_, abandoned.back().data(), 16, &done, 1));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(done, 0u);
  }
  ASSERT_EQ(write(peer_, "abc", 3), 3);
  char buffer[16] = {};
  DWORD done = 0;
  ASSERT_TRUE(W32Util_ReadFileTimeout(pipe_, buffer, sizeof buffer, &done, INFINITE));
  EXPECT_EQ(std::string(buffer, done), "abc");
  for (const auto &b : abandoned) {
    EXPECT_EQ(std::string(b.begin(), b.end()), std::string(16, 'x'));
  }
}

TEST_F(PipeTest, WriteWithTimeoutReachesThePeer) {
  DWORD done = 0;
  ASSERT_TRUE(W32Util_WriteFileTimeout(pipe_, "hello", 5, &done, INFINITE));
  EXPECT_EQ(done, 5u);
  char buffer[8];
  EXPECT_EQ(read(peer_, buffer, sizeof buffer), 5);
  // A handle without overlapped I/O support: the transfer's own failure comes back.
  EXPECT_FALSE(W32Util_WriteFileTimeout(reinterpret_cast<HANDLE>(0x7777), "x", 1, &done, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(W32UtilSingletonTest, OneCriticalSectionPerSlotWhoeverComesFirst) {
  static CRITICAL_SECTION *slot = nullptr;
  std::vector<CRITICAL_SECTION *> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    threads.emplace_back([&seen, i] { seen[i] = W32Util_GetSingletonCriticalSection(&slot); });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (CRITICAL_SECTION *s : seen) {
    EXPECT_EQ(s, slot);
  }
  EnterCriticalSection(slot);
  EnterCriticalSection(slot);  // recursive, as on Windows
  LeaveCriticalSection(slot);
  LeaveCriticalSection(slot);
}

}  // namespace
