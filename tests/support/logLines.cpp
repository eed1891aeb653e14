#include "support/logLines.h"

#include <gtest/gtest.h>

#include "log/log.h"

std::mutex logLinesMutex;
std::vector<std::string> logLines;

namespace {

void Record(int32_t, const char *line) {
  std::lock_guard<std::mutex> hold(logLinesMutex);
  logLines.push_back(line);
}

}  // namespace

void LogLines_Attach() {
  logLines.clear();
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
}

int LogLines_Count(const std::string &prefix) {
  std::lock_guard<std::mutex> hold(logLinesMutex);
  int count = 0;
  for (const std::string &line : logLines) {
    count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}
