/*
 * The plug-in's logging set-up, the host log writer and the plain code's printf-style logging.
 */
#include "pluginLog.h"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

using Tandrel::Ref;
using Tandrel::Service::GetApp;

constexpr size_t kPluginLogBytes = 1024;

/* Runtime levels of plug-in levels 1 to 7; any other level logs at kLogVerbose. */
const int32_t kRuntimeLevels[] = {Tandrel::Service::kLogNone,  Tandrel::Service::kLogPanic,
                                  Tandrel::Service::kLogError, Tandrel::Service::kLogWarning,
                                  Tandrel::Service::kLogInfo,  Tandrel::Service::kLogVerbose,
                                  Tandrel::Service::kLogTrivia};

const char *const kLevelNames[] = {"none", "panic",   "error", "warning",
                                   "info", "verbose", "trivia"};

/*
 * The runtime log writer around a hook writer: each line at "trivia" or below goes on as one
 * line, ended by a newline unless it has one.
 */
class HookLogWriterImpl : public Tandrel::ObjectImpl, public virtual Tandrel::Service::LogWriter {
 public:
  explicit HookLogWriterImpl(const Ref<qelKestor::HookWriter> &hook) : hook_(hook) {}

  void Write(const std::string &, int32_t level, const std::string &text) override {
    if (level > Tandrel::Service::kLogTrivia) {
      return;
    }
    std::string line = text;
    if (line.empty() || line.back() != '\n') {
      line += '\n';
    }
    hook_->Write(line.data(), static_cast<int32_t>(std::min<size_t>(line.size(), INT32_MAX)));
  }

 private:
  const Ref<qelKestor::HookWriter> hook_;
};

}  // namespace

namespace qelKestor {

void HookWriter::Write(const char *bytes, int32_t length) {
  HookCallback callback = callback_.load();
  if (callback == nullptr || bytes == nullptr || length <= 0) {
    return;
  }
  // A buffer per call: the runtime may write from several threads at once.
  std::string piece;
  for (int32_t done = 0; done < length;) {
    int32_t size = std::min(length - done, kPieceBytes);
    piece.assign(bytes + done, static_cast<size_t>(size));
    callback(piece.c_str());
    done += size;
  }
}

}  // namespace qelKestor

const char *PluginLogLevelName(int32_t level) {
  int32_t index = std::clamp<int32_t>(level, 0, static_cast<int32_t>(std::size(kLevelNames)) - 1);
  return kLevelNames[index];
}

void PluginLogSetup(uint32_t level, qelKestor::HookCallback callback) {
  Ref<Tandrel::Service::Config> config = Tandrel::MakeRef<Tandrel::Service::Config>();
  config->Set("log/outputToConsole", "false");
  config->Set("log/outputToFiles", "false");
  config->Set("log/level", PluginLogLevelName(static_cast<int32_t>(std::min<uint32_t>(level, 7))));
  config->Set("log/subsystem", "KestorPlugin");
  config->Set("tandrel/sysCommand/enable", "false");
  config->Set("tandrel/quickExitInAtExit", "false");
  // A runtime started already (by the transport table's Init) is success and keeps the
  // configuration it runs with: the host's log level stays.
  Tandrel::Service::InitApp(config);
  InstallHookWriter("hook", callback);
}

void InstallHookWriter(const char *writerName, qelKestor::HookCallback callback) {
  if (writerName == nullptr || callback == nullptr) {
    return;
  }
  Ref<qelKestor::HookWriter> hook = Tandrel::MakeRef<qelKestor::HookWriter>();
  hook->SetCallback(callback);
  GetApp()->SetLogWriter(writerName, Tandrel::MakeRef<HookLogWriterImpl>(hook));
}

void PluginLog(int32_t level, const char *format, ...) {
  char message[kPluginLogBytes] = "";
  va_list args;
  va_start(args, format);
  Str_FormatV(message, sizeof message, format, args);
  va_end(args);
  message[sizeof message - 1] = '\0';
  int32_t runtimeLevel = level >= 1 && level <= static_cast<int32_t>(std::size(kRuntimeLevels))
                             ? kRuntimeLevels[level - 1]
                             : Tandrel::Service::kLogVerbose;
  Ref<Tandrel::Service::Logger> logger = GetApp()->GetDefaultLogger();
  if (logger && runtimeLevel <= logger->GetLevel()) {
    // The text goes in as a value: a "%1" in it is not a place of the runtime's formatter.
    Tandrel::Service::LogInternal(logger, runtimeLevel, "%1", message);
  }
}
