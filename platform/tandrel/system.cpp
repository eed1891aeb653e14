/* System objects: reader-writer lock objects, started programs and the calling thread. */
#include "tandrel/tandrelInternal.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "win32/standinState.h"

extern char **environ;

namespace Tandrel::System {

LockableObjectImpl::LockableObjectImpl() : lock_(MXUser_CreateExclLock("LockableObject", 0)) {}

LockableObjectImpl::~LockableObjectImpl() {
  MXUser_DestroyExclLock(lock_);
}

void LockableObjectImpl::Lock() {
  MXUser_AcquireExclLock(lock_);
}

void LockableObjectImpl::Unlock() {
  MXUser_ReleaseExclLock(lock_);
}

WaitableObjectImpl::WaitableObjectImpl()
    : lock_(MXUser_CreateExclLock("WaitableObject", 0)),
      condition_(MXUser_CreateCondVarExclLock(lock_)) {}

WaitableObjectImpl::~WaitableObjectImpl() {
  MXUser_DestroyCondVar(condition_);
  MXUser_DestroyExclLock(lock_);
}

void WaitableObjectImpl::Lock() {
  MXUser_AcquireExclLock(lock_);
}

void WaitableObjectImpl::Unlock() {
  MXUser_ReleaseExclLock(lock_);
}

void WaitableObjectImpl::Wait() {
  MXUser_WaitCondVarExclLock(lock_, condition_);
}

bool WaitableObjectImpl::TimedWait(int64_t microseconds) {
  // The lock's timed wait counts milliseconds: round up, so no wait ends early.
  int64_t ms = microseconds <= 0 ? 0 : (microseconds + 999) / 1000;
  return MXUser_TimedWaitCondVarExclLock(lock_, condition_,
                                         static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)));
}

void WaitableObjectImpl::Signal() {
  MXUser_SignalCondVar(condition_);
}

void WaitableObjectImpl::Broadcast() {
  MXUser_BroadcastCondVar(condition_);
}

RWLockableObjectImpl::RWLockableObjectImpl() : lock_(MXUser_CreateRWLock("RWLockableObject", 0)) {}

RWLockableObjectImpl::~RWLockableObjectImpl() {
  MXUser_DestroyRWLock(lock_);
}

void RWLockableObjectImpl::LockShared() {
  MXUser_AcquireForRead(lock_);
}

void RWLockableObjectImpl::LockExclusive() {
  MXUser_AcquireForWrite(lock_);
}

void RWLockableObjectImpl::Unlock() {
  MXUser_ReleaseRWLock(lock_);
}

namespace {

/* The exit code of a wait status: the program's own, or 128 + the signal that ended it. */
int32_t ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ProcessImpl : public ObjectImpl, public virtual Process {
 public:
  ProcessImpl(std::string path, pid_t pid) : path_(std::move(path)), pid_(pid) {}

  bool Wait(int64_t timeoutMs) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (timeoutMs < 0) {
      while (!ended_ && Reap(0)) {
      }
      return ended_;
    }
    // No child-exit event to wait on: poll in steps short enough for callers' time-outs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended_ && Reap(WNOHANG)) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        break;
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    }
    return ended_;
  }

  int32_t GetExitCode() override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ended_) {
      Reap(WNOHANG);
    }
    if (!ended_) {
      throw Exception("Process " + path_ + " is still running");
    }
    return exitCode_;
  }

 private:
  ~ProcessImpl() override {
    // A program still running is left to run; one that ended is not left a zombie.
    if (!ended_) {
      Reap(WNOHANG);
    }
  }

  /* One waitpid; false when there is nothing more to wait for (ended, or not our child). */
  bool Reap(int options) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, options);
    if (got == pid_) {
      ended_ = true;
      exitCode_ = ExitCodeOf(status);
      return false;
    }
    return got == 0 || (got < 0 && errno == EINTR);
  }

  const std::string path_;
  const pid_t pid_;
  std::mutex mutex_;  // guards ended_ and exitCode_, and keeps one waitpid at a time
  bool ended_ = false;
  int32_t exitCode_ = 0;
};

/* Pointers into the texts for exec; the texts must outlive the vector. */
std::vector<char *> CStrings(const std::string *first, const std::vector<std::string> &rest) {
  std::vector<char *> out;
  if (first != nullptr) {
    out.push_back(const_cast<char *>(first->c_str()));
  }
  for (const std::string &text : rest) {
    out.push_back(const_cast<char *>(text.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

Ref<Process> Spawn(const std::string &path, const std::vector<std::string> &args,
                   char *const *envp) {
  std::vector<char *> argv = CStrings(&path, args);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp);
  if (err != 0) {
    throw Exception("Cannot start " + path + ": " + std::generic_category().message(err));
  }
  return Ref<Process>(new ProcessImpl(path, pid));
}

class SystemFactoryImpl : public ObjectImpl, public virtual SystemFactory {
 public:
  Ref<RWLockable> CreateRWLock() override { return Ref<RWLockable>(new RWLockableObjectImpl); }

  Ref<Process> StartProcess(const std::string &path,
                            const std::vector<std::string> &args) override {
    return Spawn(path, args, environ);
  }

  Ref<Process> StartProcess(const std::string &path, const std::vector<std::string> &args,
                            const std::vector<std::string> &environment) override {
    std::vector<char *> envp = CStrings(nullptr, environment);
    return Spawn(path, args, envp.data());
  }
};

/* The factor of the state file "sleepScale" (0 to 1; 1 without one or for any other text). */
double SleepScale() {
  std::string text;
  if (!StandIn_ReadState("sleepScale", &text)) {
    return 1.0;
  }
  char *end = nullptr;
  const double scale = std::strtod(text.c_str(), &end);
  return end != text.c_str() && scale >= 0.0 && scale <= 1.0 ? scale : 1.0;
}

class ThreadImpl : public ObjectImpl, public virtual Thread {
 public:
  void Sleep(int64_t microseconds) override {
    const double scaled = microseconds > 0 ? static_cast<double>(microseconds) * SleepScale() : 0;
    if (scaled >= 1.0) {
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(scaled)));
    }
  }
};

}  // namespace

Ref<SystemFactory> GetSystemFactory() {
  static SystemFactoryImpl *const factory = Immortal(new SystemFactoryImpl);
  return Ref<SystemFactory>(factory);
}

Ref<Thread> GetThisThread() {
  // Sleeping needs no per-thread state, so every thread shares one object.
  static ThreadImpl *const thread = Immortal(new ThreadImpl);
  return Ref<Thread>(thread);
}

}  // namespace Tandrel::System
