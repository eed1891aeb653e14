#include "win32/win32Process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "win32/win32Security.h"

namespace {

uint64_t Units(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

uint64_t CreationTime(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  EXPECT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  return Units(creation);
}

TEST(Win32Process, CreationTimeReadsAlikeInEveryProcess) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  if (child == 0) {
    uint64_t own = CreationTime(GetCurrentProcess());
    char c;
    bool ok = write(toParent[1], &own, sizeof own) == sizeof own && read(toChild[0], &c, 1) == 1;
    _exit(ok ? 0 : 1);
  }
  uint64_t childOwn = 0;
  ASSERT_EQ(read(toParent[0], &childOwn, sizeof childOwn), static_cast<ssize_t>(sizeof childOwn));
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(CreationTime(process), childOwn);
  CloseHandle(process);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  waitpid(child, nullptr, 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) {
    close(fd);
  }
  // A process started after 2001 and not in the future.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  EXPECT_GT(childOwn, 126000000000000000ULL);
  EXPECT_LE(childOwn, Units(now));
  EXPECT_EQ(CreationTime(GetCurrentProcess()), CreationTime(GetCurrentProcess()));
}

TEST(Win32Process, ExitCodeOfRunningEndedAndReapedProcesses) {
  DWORD code = 0;
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, getpid());
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(GetExitCodeProcess(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(self);

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    _exit(read(go[0], &c, 1) == 1 ? 7 : 1);
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  siginfo_t info;
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child), nullptr);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_NE(code, STILL_ACTIVE);
  CloseHandle(process);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  close(go[0]);
  close(go[1]);
}

TEST(Win32Process, SnapshotListsThisProcess) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry;
  entry.dwSize = 1;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    found = found || entry.th32ProcessID == static_cast<DWORD>(getpid());
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  CloseHandle(snapshot);
}

}  // namespace
