/*
 * The one recorder of log lines for tests, from any thread, of both logs of the system:
 *   - the procedural libraries' log (lib/log): LogLines_Attach attaches the recorder once per
 *     test process (the first call's level holds) and forgets what was recorded so far;
 *   - the runtime's application log: a LogRecorder records its lines while it lives, each as
 *     "logger|level|text".
 * Lines are kept as they were delivered, so a test checks secrets and exact texts on them.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "log/log.h"
#include "tandrel/tandrel.h"

/* One line of the procedural libraries' log as its output received it. */
struct LogLine {
  int32_t level;
  std::string text;
  bool operator==(const LogLine &) const = default;
};
std::ostream &operator<<(std::ostream &os, const LogLine &line);

/* Attaches the recorder at `maxLevel` (first call of the process) and forgets every line. */
void LogLines_Attach(int32_t maxLevel = LOG_INFO);
void LogLines_Clear();
/* The texts recorded since the last attach or clear, in order. */
std::vector<std::string> LogLines_All();
/* The lines recorded since the last attach, clear or take, with their levels; forgets them. */
std::vector<LogLine> LogLines_Take();
/* Lines that begin with the prefix. */
int LogLines_Count(const std::string &prefix);
/* Whether a recorded line contains the text. */
bool LogLines_Mention(const std::string &text);

/* Whether a line of `lines` contains the text. */
bool AnyLineHolds(const std::vector<std::string> &lines, const std::string &text);

class RecordingLogWriter;

/* Records the runtime's application log while it lives. */
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder &) = delete;
  LogRecorder &operator=(const LogRecorder &) = delete;

  /* Every line as "logger|level|text", in order. */
  std::vector<std::string> Lines();
  /* The lines of one logger, each as "level|text". */
  std::vector<std::string> Texts(const std::string &loggerName);
  /* True when no recorded line holds the text: secrets stay out of the log. */
  bool NeverHeld(const std::string &text);

 private:
  Tandrel::Ref<RecordingLogWriter> writer_;
};

/* While it lives, the runtime's default logger, whose level new sessions take, logs every level. */
class DetailedRuntimeLog {
 public:
  DetailedRuntimeLog();
  ~DetailedRuntimeLog();
  DetailedRuntimeLog(const DetailedRuntimeLog &) = delete;
  DetailedRuntimeLog &operator=(const DetailedRuntimeLog &) = delete;

 private:
  int32_t savedLevel_;
};
