/* Threads, last error and sleeping of the Win32 stand-in. */
#include "win32/win32.h"

#include "win32/standinObject.h"
#include "win32/win32File.h"

#include <atomic>
#include <ctime>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local DWORD tlsLastError = ERROR_SUCCESS;

/* The table keeps thread handles with every other object, so a stale handle finds nothing. */
class ThreadObject : public StandInObject {
 public:
  explicit ThreadObject(DWORD threadId) : threadId_(threadId) {}
  DWORD threadId_;
};

/* A thread started by CreateThread: its handle is the event its end sets. */
class StartedThread : public StandInEvent {
 public:
  StartedThread() : StandInEvent(true, false) {}
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
};

/* A thread runs while /proc knows it and it is not a zombie. */
bool ThreadIsRunning(DWORD threadId) {
  std::vector<std::string> fields;
  return StandIn_ReadProcStat(threadId, &fields) && fields[0][0] != 'Z' && fields[0][0] != 'X';
}

}  // namespace

DWORD GetLastError() {
  return tlsLastError;
}

void SetLastError(DWORD error) {
  tlsLastError = error;
}

DWORD GetCurrentThreadId() {
  return static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(getpid());
}

HANDLE OpenThread(DWORD, BOOL, DWORD threadId) {
  if (threadId == 0 || !ThreadIsRunning(threadId)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return StandIn_NewHandle(std::make_shared<ThreadObject>(threadId));
}

HANDLE CreateThread(void *, size_t, LPTHREAD_START_ROUTINE start, void *parameter, DWORD,
                    DWORD *threadId) {
  auto started = std::make_shared<StartedThread>();
  std::atomic<DWORD> id{0};
  StandInEvent idKnown(true, false);
  try {
    // The thread keeps its object alive, so it may end after its handle was closed.
    std::thread([started, start, parameter, &id, &idKnown] {
      id.store(GetCurrentThreadId());
      idKnown.Set();
      started->exitCode.store(start(parameter));
      started->Set();
    }).detach();
  } catch (const std::system_error &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  idKnown.Wait(INFINITE);
  if (threadId != nullptr) {
    *threadId = id.load();
  }
  return StandIn_NewHandle(started);
}

BOOL GetExitCodeThread(HANDLE handle, DWORD *exitCode) {
  if (std::shared_ptr<StartedThread> started = StandIn_Find<StartedThread>(handle);
      started != nullptr && exitCode != nullptr) {
    *exitCode = started->exitCode.load();
    return TRUE;
  }
  std::shared_ptr<ThreadObject> thread = StandIn_Find<ThreadObject>(handle);
  if (thread == nullptr || exitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = ThreadIsRunning(thread->threadId_) ? STILL_ACTIVE : 0;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  // A set close fault reports its error, yet the handle is gone as after any close.
  if (DWORD error; StandIn_TakeCloseFault(handle, &error)) {
    StandIn_CloseObject(handle);
    SetLastError(error);
    return FALSE;
  }
  if (!StandIn_CloseObject(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
