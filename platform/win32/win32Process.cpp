/* Processes of the Win32 stand-in, from /proc. */
#include "win32/win32Process.h"

#include "win32/standinObject.h"
#include "win32/win32Security.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Turns what /proc reports into Win32 process handles, times and snapshots. StandIn_ReadProcStat
// splits a stat line into fields, ReadStat picks out the needed ones, and OpenProcess keeps the id
// and its start tick in a handle object. Later queries get that object from FindProcess and read
// /proc again, comparing the start tick because an id can pass to another process. A snapshot
// instead copies its entries at creation, and Process32FirstW and Process32NextW walk that copy.
constexpr uint64_t kUnitsPerSecond = 10000000ULL;
constexpr uint64_t kEpochDelta = 11644473600ULL;  // seconds from 1601-01-01 to 1970-01-01

struct ProcStat {
  char state;
  DWORD parent;
  uint64_t userTicks;
  uint64_t kernelTicks;
  uint64_t startTicks;
  DWORD exitCode;
};

bool ReadStat(DWORD pid, ProcStat *stat) {
  // Fields from the third on: state, ppid, ... utime (14), stime (15), ... starttime (22), ...
  // exit_code (52).
  std::vector<std::string> fields;
  if (!StandIn_ReadProcStat(pid, &fields)) {
    return false;
  }
  // The list begins with field 3, so field n is at index n - 3: utime, field 14, is fields[11].
  // The start tick at index 19 must exist, whereas the exit code at index 49 is optional.
  if (fields.size() < 20) {
    return false;
  }
  stat->state = fields[0][0];
  stat->parent = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
  stat->userTicks = std::strtoull(fields[11].c_str(), nullptr, 10);
  stat->kernelTicks = std::strtoull(fields[12].c_str(), nullptr, 10);
  stat->startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
  // The field is a wait status with the exit code in its second byte: exit(3) is stored as 768,
  // and 768 >> 8 is 3.
  stat->exitCode = fields.size() > 49
                       ? static_cast<DWORD>(std::strtoul(fields[49].c_str(), nullptr, 10) >> 8)
                       : 0;
  return true;
}

// A zombie keeps its /proc entry until its parent reaps it, so an existing entry does not prove
// that the process still runs.
bool Ended(const ProcStat &stat) {
  return stat.state == 'Z' || stat.state == 'X';
}

uint64_t BootSeconds() {
  // Read once and kept for the life of the program. It stays 0 when /proc/stat cannot be opened or
  // has no btime line.
  static const uint64_t boot = [] {
    uint64_t seconds = 0;
    if (FILE *f = std::fopen("/proc/stat", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "btime ", 6) == 0) {
          seconds = std::strtoull(line + 6, nullptr, 10);
        }
      }
      std::fclose(f);
    }
    return seconds;
  }();
  return boot;
}

uint64_t TicksToUnits(uint64_t ticks) {
  static const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  // Multiplying first keeps fractions of a second: at 100 ticks per second, 250 ticks become
  // 25,000,000 units of 100 ns, or 2.5 s.
  return ticks * kUnitsPerSecond / hz;
}

void SetFileTime(uint64_t units, FILETIME *time) {
  // Accepting NULL here lets callers of GetProcessTimes leave out times they do not want.
  if (time != nullptr) {
    time->dwLowDateTime = static_cast<DWORD>(units);
    time->dwHighDateTime = static_cast<DWORD>(units >> 32);
  }
}

/* An open process: its id and the start tick that tells it from a later holder of the id. */
class ProcessObject : public StandInObject {
 public:
  ProcessObject(DWORD pid, uint64_t startTicks) : pid_(pid), startTicks_(startTicks) {}
  /* The process's stat while it is the one this handle opened and has not ended. */
  bool Running(ProcStat *stat) const {
    return ReadStat(pid_, stat) && stat->startTicks == startTicks_ && !Ended(*stat);
  }
  DWORD pid_;
  uint64_t startTicks_;
};

class SnapshotObject : public StandInObject {
 public:
  std::vector<PROCESSENTRY32W> entries_;
  // Index of the entry handed out next. It belongs to the object, so all users of one snapshot
  // handle advance the same cursor.
  size_t next_ = 0;
};

std::shared_ptr<ProcessObject> FindProcess(HANDLE handle) {
  // The pseudo handle of the current process is answered with a temporary object made for this
  // call, carrying the present start tick so that later comparisons hold.
  if (handle == GetCurrentProcess()) {
    ProcStat stat;
    DWORD self = static_cast<DWORD>(getpid());
    return ReadStat(self, &stat) ? std::make_shared<ProcessObject>(self, stat.startTicks) : nullptr;
  }
  return StandIn_Find<ProcessObject>(handle);
}

BOOL NextEntry(HANDLE snapshot, PROCESSENTRY32W *entry, bool first) {
  std::shared_ptr<SnapshotObject> object = StandIn_Find<SnapshotObject>(snapshot);
  if (object == nullptr || entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The caller has to set dwSize before the call. The copy below overwrites the entire record but
  // carries the same dwSize, so the record can be passed on to the next call.
  if (entry->dwSize != sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) {
    object->next_ = 0;
  }
  if (object->next_ >= object->entries_.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *entry = object->entries_[object->next_++];
  return TRUE;
}

}  // namespace

// The fields start with the state; the id and the command name are left out. On success the first
// field is not empty, which ReadStat relies on when it takes fields[0][0].
bool StandIn_ReadProcStat(DWORD id, std::vector<std::string> *fields) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", id);
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    return false;
  }
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may itself hold blanks and parentheses: the fields follow the last ')'.
  char *close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ') {
    return false;
  }
  fields->clear();
  for (char *p = close + 2; *p != '\0';) {
    char *end = std::strchr(p, ' ');
    fields->emplace_back(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
    if (end == nullptr) {
      break;
    }
    p = end + 1;
  }
  return !fields->empty() && !(*fields)[0].empty();
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  ProcStat stat;
  // A zombie is refused like an unknown id. The access and inheritance arguments are ignored.
  if (processId == 0 || !ReadStat(processId, &stat) || Ended(stat)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return StandIn_NewHandle(std::make_shared<ProcessObject>(processId, stat.startTicks));
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD *exitCode) {
  std::shared_ptr<ProcessObject> process = FindProcess(handle);
  if (process == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ProcStat stat;
  if (process->Running(&stat)) {
    *exitCode = STILL_ACTIVE;
  } else {
    // Running is false for a zombie, a reaped process and a reused id alike. Only a zombie with
    // the same start tick still has an exit code to read; for the others 0 is reported.
    bool zombie = ReadStat(process->pid_, &stat) && stat.startTicks == process->startTicks_;
    *exitCode = zombie ? stat.exitCode : 0;
  }
  return TRUE;
}

BOOL GetProcessTimes(HANDLE handle, FILETIME *creationTime, FILETIME *exitTime,
                     FILETIME *kernelTime, FILETIME *userTime) {
  std::shared_ptr<ProcessObject> process = FindProcess(handle);
  ProcStat stat;
  // Running is not used here because a zombie still has its times; only the start tick has to
  // match.
  if (process == nullptr || !ReadStat(process->pid_, &stat) ||
      stat.startTicks != process->startTicks_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Start ticks count from boot, so the boot time, moved from the 1970 to the 1601 epoch, is added
  // to them.
  SetFileTime((BootSeconds() + kEpochDelta) * kUnitsPerSecond + TicksToUnits(stat.startTicks),
              creationTime);
  // The exit time is reported as 0, also for a zombie.
  SetFileTime(0, exitTime);
  SetFileTime(TicksToUnits(stat.kernelTicks), kernelTime);
  SetFileTime(TicksToUnits(stat.userTicks), userTime);
  return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  DIR *dir = (flags & TH32CS_SNAPPROCESS) != 0 ? opendir("/proc") : nullptr;
  if (dir == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_shared<SnapshotObject>();
  while (dirent *d = readdir(dir)) {
    char *end;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    ProcStat stat;
    // Only all-digit names are processes: for "self" strtoul stops at the "s", for "1234" at the
    // NUL. A process that disappears after readdir returned it fails in ReadStat and is skipped
    // too.
    if (*end != '\0' || pid == 0 || !ReadStat(static_cast<DWORD>(pid), &stat) || Ended(stat)) {
      continue;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.th32ParentProcessID = stat.parent;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lu/comm", pid);
    std::string name;
    if (FILE *f = std::fopen(path, "r")) {
      char buf[64] = {};
      name = std::fgets(buf, sizeof buf, f) != nullptr ? buf : "";
      std::fclose(f);
    }
    // comm ends with a newline, which is cut off; without one, find gives npos and the name is
    // taken whole. The copy below omits the NUL, which the zeroed entry supplies.
    std::u16string wide = StandIn_Widen(name.substr(0, name.find('\n')));
    std::memcpy(entry.szExeFile, wide.c_str(),
                std::min<size_t>(wide.size(), 259) * sizeof(char16_t));
    snapshot->entries_.push_back(entry);
  }
  closedir(dir);
  return StandIn_NewHandle(snapshot);
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W *entry) {
  return NextEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W *entry) {
  return NextEntry(snapshot, entry, false);
}
