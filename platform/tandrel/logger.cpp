/* Named loggers: a name and a level; lines at or below the level go to the application. */
#include "tandrel/tandrelInternal.h"

#include <cstdlib>
#include <initializer_list>

namespace Tandrel::Service {

namespace {

class LoggerImpl : public ObjectImpl, public virtual Logger {
 public:
  LoggerImpl(std::string name, int32_t level) : name_(std::move(name)), level_(level) {}

  std::string GetName() const override { return name_; }
  int32_t GetLevel() const override { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int32_t level) override { level_.store(level, std::memory_order_relaxed); }

 private:
  const std::string name_;
  std::atomic<int32_t> level_;
};

struct LevelName {
  int32_t level;
  const char *name;
};

const LevelName kLevelNames[] = {
    {kLogNone, "none"}, {kLogPanic, "panic"},     {kLogError, "error"},   {kLogWarning, "warning"},
    {kLogInfo, "info"}, {kLogVerbose, "verbose"}, {kLogTrivia, "trivia"},
};

/* A level's name or its number; 0 for other text. */
int32_t ParseLevel(const std::string &text) {
  for (const LevelName &entry : kLevelNames) {
    if (text == entry.name) {
      return entry.level;
    }
  }
  return std::atoi(text.c_str());
}

void Log(const Ref<Logger> &logger, int32_t level, std::string_view format,
         std::initializer_list<MessageFormatter::Arg> values) {
  if (!logger || logger->GetLevel() < level) {
    return;
  }
  DispatchLog(logger->GetName(), level,
              MessageFormatter::Substitute(format, values.begin(), values.size()));
}

}  // namespace

std::string GetLogLevelName(int32_t level) {
  for (const LevelName &entry : kLevelNames) {
    if (level == entry.level) {
      return entry.name;
    }
  }
  return "";
}

void Logger::CreateLogger(const std::string &name, int32_t level, Ref<Logger> &logger) {
  logger = Ref<Logger>(new LoggerImpl(name, level));
}

void Logger::CreateLogger(const std::string &name, Ref<Logger> &logger) {
  std::string configured = GetApp()->GetConfig("log/level");
  int32_t level = configured.empty() ? kLogInfo : ParseLevel(configured);
  CreateLogger(name, level, logger);
}

void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format) {
  Log(logger, level, format, {});
}

void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1) {
  Log(logger, level, format, {v1});
}

void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2) {
  Log(logger, level, format, {v1, v2});
}

void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2,
                 const MessageFormatter::Arg &v3) {
  Log(logger, level, format, {v1, v2, v3});
}

void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2,
                 const MessageFormatter::Arg &v3, const MessageFormatter::Arg &v4) {
  Log(logger, level, format, {v1, v2, v3, v4});
}

}  // namespace Tandrel::Service
