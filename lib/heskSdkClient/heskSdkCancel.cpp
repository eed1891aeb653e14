/* Process-wide cancellation state and the event-handler script runner. */
#include "heskSdkClient/heskSdkCancel.h"

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "file/file.h"
#include "heskSdkClient/rwLockHold.h"
#include "unicode/unicode.h"
#include "win32/win32Path.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Tandrel::Ref;

constexpr const char *kDefaultCancelReason = "Operation canceled by user.";

/* The runtime's reader-writer lock object, living as long as the process. */
class ProcessLock : public Tandrel::System::RWLockableObjectImpl {
 public:
  ~ProcessLock() override = default;
};

/* 0 none, 1 requested, 2 raised. */
enum CancelStateValue : int32_t { kCancelNone = 0, kCancelRequested = 1, kCancelRaised = 2 };

struct CancelData {
  std::atomic<bool> enabled{false};
  int32_t state = kCancelNone;               // guarded by lock
  std::string reason{kDefaultCancelReason};  // guarded by lock
  ProcessLock lock;
};

struct EventHandlerSettings {
  std::mutex mutex;  // guards both texts
  std::string script;
  std::string root;
};

/* Created once and never destroyed, so no check at exit meets a destroyed lock. */
CancelData &Cancel() {
  static CancelData *const data = new CancelData;
  return *data;
}

EventHandlerSettings &EventHandler() {
  static EventHandlerSettings *const settings = new EventHandlerSettings;
  return *settings;
}

/* Initialised at load, as the process-wide state is. */
[[maybe_unused]] CancelData &cancelAtLoad = Cancel();
[[maybe_unused]] EventHandlerSettings &eventHandlerAtLoad = EventHandler();

/* The host path for the runtime's process start, which takes paths of this machine. */
bool HostPathOf(const std::string &windowsPath, std::string *hostPath) {
  char16_t *wide = Unicode_ToUtf16(windowsPath.c_str());
  bool mapped = wide != nullptr && StandIn_HostPath(wide, hostPath);
  free(wide);
  return mapped;
}

}  // namespace

bool IsCancelEnabled() {
  return Cancel().enabled.load(std::memory_order_acquire);
}

bool IsCancelRequested() {
  CancelData &data = Cancel();
  RWLockHold hold(data.lock, RWLockHold::kShared);
  return data.state > kCancelNone;
}

void CheckCancel() {
  CancelData &data = Cancel();
  RWLockHold hold(data.lock, RWLockHold::kExclusive);
  if (data.state == kCancelRequested) {
    data.state = kCancelRaised;
    throw HeskSdkException(data.reason);
  }
}

void RequestCancel(const std::string &reason) {
  if (!IsCancelEnabled()) {
    return;
  }
  CancelData &data = Cancel();
  RWLockHold hold(data.lock, RWLockHold::kExclusive);
  Tandrel::Service::LogInternal(Tandrel::Service::GetApp()->GetDefaultLogger(),
                                Tandrel::Service::kLogError, "Preparing to cancel, please wait...");
  data.state = kCancelRequested;
  data.reason = reason;
}

void RunEventHandler(const std::string &eventName, const std::string &subject1,
                     const std::string &subject2, const std::string &result,
                     const std::string &extra) {
  std::string script;
  std::string root;
  {
    EventHandlerSettings &settings = EventHandler();
    std::lock_guard<std::mutex> hold(settings.mutex);
    script = settings.script;
    root = settings.root;
  }
  if (script.empty() || !File_PathExists(script.c_str())) {
    return;
  }
  const std::string program = root + "\\" + "system32" + "\\" + "cmd.exe";
  /*
   * Each text is one argument of its own: the runtime starts the program with this argument
   * vector as it is, through no shell, so no text can add a command.
   */
  std::vector<std::string> args{"/C", script};
  for (const std::string *text : {&eventName, &subject1, &subject2, &result, &extra}) {
    if (!text->empty()) {
      args.push_back(*text);
    }
  }
  args.push_back("\"");

  const std::string startFailure =
      "Failed to execute the event handler " + script + "(" + eventName + ")";
  std::string hostProgram;
  if (!HostPathOf(program, &hostProgram)) {
    throw HeskSdkException(startFailure);
  }
  Ref<Tandrel::System::Process> process;
  try {
    process = Tandrel::System::GetSystemFactory()->StartProcess(hostProgram, args);
  } catch (const Tandrel::Exception &) {
    throw HeskSdkException(startFailure);
  }
  process->Wait(-1);
  int32_t code = process->GetExitCode();
  if (code != 0) {
    throw HeskSdkException("The event handler " + script + "(" + eventName + ")" +
                           " failed with error code " + std::to_string(code));
  }
}

void SetCancelEnabled(bool enabled) {
  Cancel().enabled.store(enabled, std::memory_order_release);
}

void SetEventHandlerScript(const std::string &scriptPath) {
  EventHandlerSettings &settings = EventHandler();
  std::lock_guard<std::mutex> hold(settings.mutex);
  settings.script = scriptPath;
}

void SetEventHandlerRoot(const std::string &rootPath) {
  EventHandlerSettings &settings = EventHandler();
  std::lock_guard<std::mutex> hold(settings.mutex);
  settings.root = rootPath;
}

}  // namespace HeskSdkClient
