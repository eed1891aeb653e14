/*
 * Records every log line of a test (from any thread) for checks on what was logged.
 * LogLines_Attach attaches the recorder once per test process.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

extern std::mutex logLinesMutex;
extern std::vector<std::string> logLines;

void LogLines_Attach();

/* Lines that begin with the prefix. */
int LogLines_Count(const std::string &prefix);
