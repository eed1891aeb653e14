/*
 * Records every log line of a test (from any thread) for checks on what was logged.
 * LogLines_Attach attaches the recorder once per test process.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

inline std::mutex logLinesMutex;
inline std::vector<std::string> logLines;

inline void LogLines_Record(int32_t, const char *line) {
  std::lock_guard<std::mutex> hold(logLinesMutex);
  logLines.push_back(line);
}

inline void LogLines_Attach() {
  logLines.clear();
  ASSERT_NE(Log_AddCallbackSink(LogLines_Record, LOG_INFO), nullptr);
}

/* Lines that begin with the prefix. */
inline int LogLines_Count(const std::string &prefix) {
  std::lock_guard<std::mutex> hold(logLinesMutex);
  int count = 0;
  for (const std::string &line : logLines) {
    count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}
