/*
 * Settable file faults of the Win32 stand-in: the state file "faults" (format in win32File.h).
 * The table is cached per process and re-read at every open and whenever this process changes the
 * state, so the transfers of a file without faults check one flag.
 */
#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32Path.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fault {
  std::string line; /* as written, to remove it once used */
  StandIn_FaultOp op;
  DWORD error;
  std::string hostPath;
};

std::mutex faultsLock;
std::vector<Fault> faults;         // guarded by faultsLock
std::atomic<bool> anyFaults{false};
std::atomic<uint64_t> loadedGeneration{~0ULL}; /* the state generation the table was read at */

bool OpOf(const std::string &word, StandIn_FaultOp *op) {
  static const struct {
    const char *word;
    StandIn_FaultOp op;
  } kOps[] = {{"read", StandIn_FaultOp::Read},         {"write", StandIn_FaultOp::Write},
              {"flush", StandIn_FaultOp::Flush},       {"setlength", StandIn_FaultOp::SetLength},
              {"close", StandIn_FaultOp::Close},       {"control", StandIn_FaultOp::Control},
              {"move", StandIn_FaultOp::Move}};
  for (const auto &entry : kOps) {
    if (word == entry.word) {
      *op = entry.op;
      return true;
    }
  }
  return false;
}

/* The host path a fault's name stands for: a raw disk's backing file, else the mapped path. */
bool HostPathOfName(const std::string &name, std::string *hostPath) {
  std::u16string wide = StandIn_Widen(name);
  StandIn_RawDisk disk;
  if (StandIn_FindRawDisk(wide, &disk)) {
    *hostPath = disk.file;
    return true;
  }
  return StandIn_HostPath(wide.c_str(), hostPath);
}

/* Under faultsLock. */
void Load() {
  loadedGeneration.store(StandIn_StateGeneration(), std::memory_order_release);
  faults.clear();
  std::string text;
  if (StandIn_ReadState("faults", &text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string opWord, name;
      unsigned long error = 0;
      Fault fault{line, StandIn_FaultOp::Read, 0, ""};
      if (!(words >> opWord >> error) || !OpOf(opWord, &fault.op) ||
          !std::getline(words >> std::ws, name) || !HostPathOfName(name, &fault.hostPath)) {
        continue;
      }
      fault.error = static_cast<DWORD>(error);
      faults.push_back(fault);
    }
  }
  anyFaults.store(!faults.empty(), std::memory_order_release);
}

}  // namespace

void StandIn_LoadFaults() {
  std::lock_guard<std::mutex> guard(faultsLock);
  Load();
}

bool StandIn_TakeFault(StandIn_FaultOp op, const std::string &hostPath, DWORD *error) {
  if (!anyFaults.load(std::memory_order_acquire) &&
      loadedGeneration.load(std::memory_order_acquire) == StandIn_StateGeneration()) {
    return false;
  }
  std::lock_guard<std::mutex> guard(faultsLock);
  if (loadedGeneration.load(std::memory_order_relaxed) != StandIn_StateGeneration()) {
    Load();
  }
  for (auto at = faults.begin(); at != faults.end(); ++at) {
    if (at->op != op || at->hostPath != hostPath) {
      continue;
    }
    *error = at->error;
    std::string used = at->line;
    faults.erase(at);
    anyFaults.store(!faults.empty(), std::memory_order_release);
    // The state file loses the line, so the fault fires once across processes as well.
    std::string text, rest, line;
    if (StandIn_ReadState("faults", &text)) {
      std::istringstream lines(text);
      bool removed = false;
      while (std::getline(lines, line)) {
        if (!removed && line == used) {
          removed = true;
        } else {
          rest += line + "\n";
        }
      }
      StandIn_WriteState("faults", rest);
    }
    return true;
  }
  return false;
}
