/* The stand-in's handle table, its border's UTF-16 conversions and errno translation. */
#include "win32/standinObject.h"

#include "win32/win32CodePage.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace {

std::mutex tableLock;
std::map<uintptr_t, std::shared_ptr<StandInObject>> &Table() {
  static auto *table = new std::map<uintptr_t, std::shared_ptr<StandInObject>>();
  return *table;
}
// Handle values are multiples of 4 as on Windows and never reused within a process.
uintptr_t nextHandle = 0x1000;

}  // namespace

HANDLE StandIn_NewHandle(std::shared_ptr<StandInObject> object) {
  std::lock_guard<std::mutex> guard(tableLock);
  uintptr_t value = nextHandle;
  nextHandle += 4;
  Table()[value] = std::move(object);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<StandInObject> StandIn_FindObject(HANDLE handle) {
  // The weak references delay no close: a closed object is still destroyed at once (only its
  // memory waits for this thread's next lookup through the entry), and its mark keeps it from
  // being found again. Handles are handed out in sequence, so the files of one disk's extents,
  // used in turn, lie in entries of their own.
  struct Recent {
    uintptr_t handle = 0;
    std::weak_ptr<StandInObject> object;
  };
  constexpr size_t kRecent = 16;
  thread_local Recent recent[kRecent];
  auto value = reinterpret_cast<uintptr_t>(handle);
  Recent &entry = recent[(value / 4) % kRecent];
  if (value == entry.handle) {
    std::shared_ptr<StandInObject> object = entry.object.lock();
    if (object != nullptr && !object->closed_.load(std::memory_order_acquire)) {
      return object;
    }
  }
  std::lock_guard<std::mutex> guard(tableLock);
  auto it = Table().find(value);
  if (it == Table().end()) {
    return nullptr;
  }
  entry.handle = value;
  entry.object = it->second;
  return it->second;
}

bool StandIn_CloseObject(HANDLE handle) {
  std::shared_ptr<StandInObject> object;  // released after the lock
  std::lock_guard<std::mutex> guard(tableLock);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) {
    return false;
  }
  object = std::move(it->second);
  object->closed_.store(true, std::memory_order_release);
  Table().erase(it);
  return true;
}

std::string StandIn_Narrow(const char16_t *text) {
  int n =
      text == nullptr ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  }
  out.pop_back();
  return out;
}

std::string StandIn_Narrow(const std::u16string &text) {
  return StandIn_Narrow(text.c_str());
}

std::u16string StandIn_Widen(const std::string &text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::u16string out(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  }
  out.pop_back();
  return out;
}

DWORD StandIn_ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

BOOL StandIn_FailFromErrno() {
  SetLastError(StandIn_ErrorFromErrno(errno));
  return FALSE;
}
