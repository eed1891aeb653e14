/*
 * Collects log lines from two sources so tests can query them. The procedural log pushes into one
 * process-wide vector through a callback, and the LogLines functions read or empty it under a
 * shared mutex. The application log goes to a writer object that each LogRecorder registers and
 * removes, so its lines end with that recorder. Queries work on copies, so no lock is held while
 * they search.
 */
#include "support/logLines.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

std::mutex recordedMutex;
std::vector<LogLine> recorded;

void Record(int32_t level, const char *line) {
  std::lock_guard<std::mutex> hold(recordedMutex);
  recorded.push_back({level, line});
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const LogLine &line) {
  return os << line.level << ":" << testing::PrintToString(line.text);
}

void LogLines_Attach(int32_t maxLevel) {
  // The log takes one callback output per process; later tests of the process share it.
  static const bool attached = Log_AddCallbackSink(Record, maxLevel) != nullptr;
  // On failure this returns from here only, leaving old lines in place and the caller running; the
  // static keeps the failed result, so later calls fail too.
  ASSERT_TRUE(attached) << "the log refused the recorder";
  LogLines_Clear();
}

void LogLines_Clear() {
  std::lock_guard<std::mutex> hold(recordedMutex);
  recorded.clear();
}

std::vector<std::string> LogLines_All() {
  std::lock_guard<std::mutex> hold(recordedMutex);
  std::vector<std::string> texts;
  for (const LogLine &line : recorded) {
    texts.push_back(line.text);
  }
  return texts;
}

std::vector<LogLine> LogLines_Take() {
  std::lock_guard<std::mutex> hold(recordedMutex);
  std::vector<LogLine> lines;
  // Swapping under the lock empties the store in the same step, so a line logged meanwhile lands
  // in this batch or the next, never lost.
  lines.swap(recorded);
  return lines;
}

int LogLines_Count(const std::string &prefix) {
  int count = 0;
  for (const std::string &text : LogLines_All()) {
    count += text.starts_with(prefix) ? 1 : 0;
  }
  return count;
}

bool LogLines_Mention(const std::string &text) {
  return AnyLineHolds(LogLines_All(), text);
}

bool AnyLineHolds(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &line : lines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

/* Every line written to the application's log while it is attached. */
class RecordingLogWriter : public Tandrel::ObjectImpl, public virtual Tandrel::Service::LogWriter {
 public:
  void Write(const std::string &loggerName, int32_t level, const std::string &text) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(loggerName + "|" + std::to_string(level) + "|" + text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

LogRecorder::LogRecorder() : writer_(new RecordingLogWriter) {
  Tandrel::Service::GetApp()->AddLogWriter(writer_);
}

LogRecorder::~LogRecorder() {
  Tandrel::Service::GetApp()->RemoveLogWriter(writer_);
}

std::vector<std::string> LogRecorder::Lines() {
  return writer_->Lines();
}

std::vector<std::string> LogRecorder::Texts(const std::string &loggerName) {
  std::vector<std::string> texts;
  for (const std::string &line : Lines()) {
    // The separator keeps logger "net" from matching "network|3|up"; "net|3|up" is cut at 3 + 1
    // and yields "3|up".
    if (line.starts_with(loggerName + "|")) {
      texts.push_back(line.substr(loggerName.size() + 1));
    }
  }
  return texts;
}

bool LogRecorder::NeverHeld(const std::string &text) {
  // With nothing recorded this is true, so a test should also check that lines arrived.
  return !AnyLineHolds(Lines(), text);
}

DetailedRuntimeLog::DetailedRuntimeLog()
    : savedLevel_(Tandrel::Service::GetApp()->GetDefaultLogger()->GetLevel()) {
  Tandrel::Service::GetApp()->GetDefaultLogger()->SetLevel(Tandrel::Service::kLogTrivia);
}

DetailedRuntimeLog::~DetailedRuntimeLog() {
  // Nested instances must end in reverse order, or a stale level is restored.
  Tandrel::Service::GetApp()->GetDefaultLogger()->SetLevel(savedLevel_);
}
