/* Who wrote a lock-file member and whether that writer still lives. */
#include "file/fileLockInt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/base64.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "user/hostinfo.h"
#include "user/uuid.h"
#include "win32/win32Process.h"
#include "win32/win32Security.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kUuidPrefix[] = "uuid=";
constexpr size_t kUuidPrefixLength = sizeof kUuidPrefix - 1;

using GetProcessTimesFn = BOOL (*)(HANDLE, FILETIME *, FILETIME *, FILETIME *, FILETIME *);

std::atomic<char *> machineId;
std::atomic<char *> hardwareMachineId;

/* Publishes a computed text once; a thread that lost the race frees its copy. */
const char *PublishOnce(std::atomic<char *> *slot, char *(*compute)()) {
  char *current = slot->load(std::memory_order_acquire);
  if (current != nullptr) {
    return current;
  }
  char *mine = compute();
  if (slot->compare_exchange_strong(current, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  free(mine);
  return current;
}

char *ComputeHardwareMachineId() {
  uint32_t hostNameHash = 0;
  uint64_t hardwareId = 0;
  Hostinfo_MachineID(&hostNameHash, &hardwareId);
  uint8_t bytes[12];
  for (int i = 0; i < 4; i++) {
    bytes[i] = static_cast<uint8_t>(hostNameHash >> (8 * i));
  }
  for (int i = 0; i < 8; i++) {
    bytes[4 + i] = static_cast<uint8_t>(hardwareId >> (8 * i));
  }
  char text[17];
  size_t length = 0;
  Base64_EncodeInto(bytes, sizeof bytes, text, sizeof text, &length);
  for (char *c = text; *c != '\0'; c++) {
    *c = *c == '/' ? '-' : *c;
  }
  return Util_MustStrdup(text);
}

bool IsWhiteSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

char *ComputeMachineId() {
  char *uuid = Uuid_HostUuidText();
  if (uuid[0] == '\0') {
    // "uuid=" alone would make every host without a UUID look like this one.
    free(uuid);
    return Util_MustStrdup(FileLockHardwareMachineId());
  }
  for (char *c = uuid; *c != '\0'; c++) {
    *c = IsWhiteSpace(*c) ? '-' : *c;
  }
  char *id = Str_AllocFormatOrPanic(nullptr, "%s%s", kUuidPrefix, uuid);
  free(uuid);
  return id;
}

/* GetProcessTimes, looked up once in kernel32; NULL when it is not there. */
GetProcessTimesFn FileLockDynaLink() {
  static const GetProcessTimesFn getProcessTimes = [] {
    HMODULE kernel32 = Win32U_GetModuleHandle("kernel32");
    GetProcessTimesFn fn =
        kernel32 != nullptr
            ? reinterpret_cast<GetProcessTimesFn>(GetProcAddress(kernel32, "GetProcessTimes"))
            : nullptr;
    LogInfo("FILE: %s: Further process validation tools are: %s\n", "FileLockDynaLink",
            fn != nullptr ? "available" : "unavailable");
    return fn;
  }();
  return getProcessTimes;
}

/* The creation time of an open process, or false when it cannot be read. */
bool ProcessCreationTime(HANDLE process, uint64_t *creationTime) {
  GetProcessTimesFn getProcessTimes = FileLockDynaLink();
  FILETIME created, exited, kernel, user;
  if (getProcessTimes == nullptr || !getProcessTimes(process, &created, &exited, &kernel, &user)) {
    return false;
  }
  *creationTime = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

/* The program's file name with spaces as "_", or NULL when its module path gives none. */
char *ProgramName() {
  char *path = Win32U_GetModuleFileName(nullptr);
  if (path == nullptr) {
    return nullptr;
  }
  const char *slash = strrchr(path, '\\');
  char *name = slash != nullptr && slash[1] != '\0' ? Util_MustStrdup(slash + 1) : nullptr;
  free(path);
  for (char *c = name; c != nullptr && *c != '\0'; c++) {
    *c = *c == ' ' ? '_' : *c;
  }
  return name;
}

}  // namespace

const char *FileLockHardwareMachineId() {
  return PublishOnce(&hardwareMachineId, ComputeHardwareMachineId);
}

const char *FileLockMachineId() {
  return PublishOnce(&machineId, ComputeMachineId);
}

bool FileLockSameMachine(const char *ownMachineId, const char *otherMachineId) {
  bool ownUuid = strncmp(ownMachineId, kUuidPrefix, kUuidPrefixLength) == 0;
  bool otherUuid = strncmp(otherMachineId, kUuidPrefix, kUuidPrefixLength) == 0;
  if (ownUuid && otherUuid) {
    return strcmp(ownMachineId + kUuidPrefixLength, otherMachineId + kUuidPrefixLength) == 0;
  }
  if (ownUuid) {
    return strcmp(otherMachineId, FileLockHardwareMachineId()) == 0;
  }
  return !otherUuid && strcmp(ownMachineId, otherMachineId) == 0;
}

char *FileLockExecutionId() {
  uint64_t creationTime = 0;
  if (!ProcessCreationTime(GetCurrentProcess(), &creationTime)) {
    creationTime = 0;
  }
  int32_t processId = static_cast<int32_t>(GetCurrentProcessId());
  char *program = ProgramName();
  char *id = program != nullptr
                 ? Str_AllocFormatOrPanic(nullptr, "%d-%I64u(%s)", processId, creationTime, program)
                 : Str_AllocFormatOrPanic(nullptr, "%d-%I64u", processId, creationTime);
  free(program);
  return id;
}

int FileLockScanExecutionId(const char *executionId, int32_t *processId, uint64_t *creationTime) {
  char *end = nullptr;
  *processId = WinCrt_strtol(executionId, &end, 10);
  if (end == executionId) {
    return 0;
  }
  if (*end != '-') {
    return 1;
  }
  const char *timeText = end + 1;
  *creationTime = WinCrt_strtoull(timeText, &end, 10);
  return end == timeText ? 1 : 2;
}

bool FileLockValidExecutionId(const char *executionId) {
  int32_t processId = 0;
  uint64_t recorded = 0;
  int scanned = FileLockScanExecutionId(executionId, &processId, &recorded);
  if (scanned == 0) {
    return true;
  }
  int32_t existence = Hostinfo_QueryProcessExistence(static_cast<uint32_t>(processId));
  if (existence != 1 || scanned == 1) {
    return existence != 0;
  }
  HANDLE process = OpenProcess(Hostinfo_OpenProcessBits(), FALSE, static_cast<DWORD>(processId));
  if (process == nullptr) {
    return true;
  }
  uint64_t actual = 0;
  bool valid = !ProcessCreationTime(process, &actual) || actual == recorded;
  CloseHandle(process);
  return valid;
}

char *FileLockLocationChecksum(const char *path) {
  uint32_t hash = 5381;
  for (const char *p = path; *p != '\0'; p++) {
    int8_t c = static_cast<int8_t>(WinCrt_tolower(static_cast<unsigned char>(*p)));
    hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(c));
  }
  return Str_AllocFormatOrPanic(nullptr, "%u", hash);
}
