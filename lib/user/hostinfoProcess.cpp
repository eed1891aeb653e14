/* Whether a process is alive: its exit code when it can be opened, else a process snapshot. */
#include "user/hostinfo.h"

#include <atomic>

#include "err/err.h"
#include "log/log.h"
#include "misc/w32util.h"
#include "win32/win32Process.h"
#include "win32/winCrtPoison.h"

namespace {

using SnapshotFn = HANDLE (*)(DWORD, DWORD);
using WalkFn = BOOL (*)(HANDLE, PROCESSENTRY32W *);

/* The Toolhelp functions of "kernel32", looked up once. */
std::atomic<FARPROC> gCreateSnapshot{nullptr};
std::atomic<FARPROC> gProcessFirst{nullptr};
std::atomic<FARPROC> gProcessNext{nullptr};

/* 1 when the snapshot lists the process, 0 when a complete walk does not, 2 when no walk ran. */
int32_t FindInSnapshot(uint32_t processId) {
  auto createSnapshot = reinterpret_cast<SnapshotFn>(
      W32Util_LookUpOnce(&gCreateSnapshot, "kernel32", "CreateToolhelp32Snapshot"));
  auto processFirst =
      reinterpret_cast<WalkFn>(W32Util_LookUpOnce(&gProcessFirst, "kernel32", "Process32FirstW"));
  auto processNext =
      reinterpret_cast<WalkFn>(W32Util_LookUpOnce(&gProcessNext, "kernel32", "Process32NextW"));
  if (createSnapshot == nullptr || processFirst == nullptr || processNext == nullptr) {
    return 2;
  }
  HANDLE snapshot = createSnapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    LogInfo("%s: CreateToolhelp32Snapshot failed: %d\n", __func__, GetLastError());
    return 2;
  }
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  if (!processFirst(snapshot, &entry)) {
    LogInfo("%s: at least one process assertion failure: %d\n", __func__, GetLastError());
    CloseHandle(snapshot);
    return 2;
  }
  int32_t found = 0;
  do {
    if (entry.th32ProcessID == processId) {
      found = 1;
      break;
    }
  } while (processNext(snapshot, &entry));
  if (found == 0 && GetLastError() != ERROR_NO_MORE_FILES) {
    LogInfo("%s: Process32Next failure: %d\n", __func__, GetLastError());
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int32_t Hostinfo_QueryProcessExistence(uint32_t processId) {
  HANDLE process = OpenProcess(Hostinfo_OpenProcessBits(), FALSE, processId);
  if (process != nullptr) {
    DWORD exitCode;
    BOOL known = GetExitCodeProcess(process, &exitCode);
    if (!known) {
      LogInfo("%s: could not obtain exit code for %u: %s\n", __func__, processId,
              Err_LastErrorText());
    }
    CloseHandle(process);
    if (known) {
      return exitCode == STILL_ACTIVE ? 1 : 0;
    }
  }
  return FindInSnapshot(processId);
}
