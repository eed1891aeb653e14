/* The host disk library stand-in: plug-in loading, the host callbacks and the fault query. */
#include "host/qelKestorHost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace QelKestorHost {

namespace {

// Every access goes through State() and holds the mutex from start to finish. The mutex is not
// recursive, so code that holds it must not call another function here that locks it.
struct HostState {
  std::mutex mutex;  // guards everything below
  std::vector<std::string> lines;
  bool echo = false;
  // Fault id to parameter. An id is on by being present, so a parameter of 0 still counts as
  // enabled.
  std::map<uint32_t, uint32_t> faults;
};

HostState &State() {
  // Never destroyed: plug-in threads may still log while the process exits.
  static HostState *const state = new HostState;
  return *state;
}

void Record(const char *kind, const char *format, va_list args) {
  va_list copy;
  // The measuring pass uses up the argument list it is given, so it gets a copy and args stays
  // fresh for the second pass.
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error gives a negative length; the line is then recorded with its kind and no text.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  std::string line = std::string(kind) + ": " + text;
  HostState &state = State();
  // Formatting is done by now, so other threads wait only for the echo and the append, and stderr
  // shows lines in the stored order.
  std::lock_guard<std::mutex> hold(state.mutex);
  if (state.echo) {
    std::fprintf(stderr, "%s%s", line.c_str(), line.empty() || line.back() != '\n' ? "\n" : "");
  }
  state.lines.push_back(std::move(line));
}

void HostLog(const char *format, va_list args) {
  Record("log", format, args);
}

void HostWarning(const char *format, va_list args) {
  Record("warning", format, args);
}

void HostPanic(const char *format, va_list args) {
  // Echo must be on before Record runs, because the stored lines vanish with the process at abort.
  SetLogEcho(true);
  Record("panic", format, args);
  std::abort();
}

void *Symbol(void *module, const char *name) {
  dlerror();
  return dlsym(module, name);
}

}  // namespace

Plugin::Plugin(const std::string &path) {
  // RTLD_NOW makes an unresolved symbol fail the load here instead of a later call into the
  // plug-in.
  void *module = dlopen(path.empty() ? nullptr : path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char *error = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (error != nullptr ? error : "?"));
  }
  transport_ =
      static_cast<const TransportPluginTable *>(Symbol(module, "TransportPlugin_EntryPoint"));
  const auto *diskPlugins =
      static_cast<const KestorPluginList *>(Symbol(module, "QelKestorPlugin_EntryPoint"));
  // The exported symbol is a variable holding the list, so its address is dereferenced once. A
  // missing export leaves a null list, which DiskPlugin accepts.
  diskPlugins_ = diskPlugins != nullptr ? *diskPlugins : nullptr;
}

const KestorPluginDescriptor *Plugin::DiskPlugin(const char *name) const {
  for (KestorPluginList plugin = diskPlugins_; plugin != nullptr && *plugin != nullptr; plugin++) {
    if ((*plugin)->name != nullptr && std::strcmp((*plugin)->name, name) == 0) {
      return *plugin;
    }
  }
  return nullptr;
}

Callbacks GetCallbacks() {
  return {HostLog, HostWarning, HostPanic};
}

std::vector<std::string> GetLogLines() {
  HostState &state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  // The copy is made while the lock is still held.
  return state.lines;
}

void ClearLogLines() {
  HostState &state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.lines.clear();
}

void SetLogEcho(bool echo) {
  HostState &state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.echo = echo;
}

void SetFault(uint32_t faultId, uint32_t parameter) {
  HostState &state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.faults[faultId] = parameter;
}

void ClearFaults() {
  HostState &state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.faults.clear();
}

std::string WindowsPath(const std::string &hostPath) {
  std::string path = "C:" + hostPath;
  for (char &c : path) {
    c = c == '/' ? '\\' : c;
  }
  return path;
}

}  // namespace QelKestorHost

bool QelKestor_IsFaultEnabled_Func(uint32_t faultId, uint32_t *parameter) {
  QelKestorHost::HostState &state = QelKestorHost::State();
  std::lock_guard<std::mutex> hold(state.mutex);
  auto found = state.faults.find(faultId);
  if (found == state.faults.end()) {
    // The caller's parameter stays untouched when the fault is off.
    return false;
  }
  if (parameter != nullptr) {
    *parameter = found->second;
  }
  return true;
}
