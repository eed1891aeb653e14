/* The callback output "custom": forwards each line to a function, such as the host's log. */
#include <cstdlib>
#include <cstring>

#include "log/logInt.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

namespace {

struct CallbackCall {
  LogCallback callback;
  int32_t level;
  const char *line;
};

void RunCallback(void *data) {
  auto *call = static_cast<CallbackCall *>(data);
  call->callback(call->level, call->line);
}

/* The piece lies in the log's own buffer: its end is made a NUL for the call, then restored. */
void CallbackSinkWrite(LogSink *sink, const LogLineHeader *header, bool, const char *text,
                       size_t length) {
  char *end = const_cast<char *>(text) + length;
  char saved = *end;
  *end = '\0';
  CallbackCall call{sink->callback, header->level, text};
  LogRunOutsideLock(sink, RunCallback, &call);
  *end = saved;
}

bool CallbackSinkAccept(LogSink *) {
  return true;
}

void CallbackSinkFree(LogSink *sink) {
  sink->magic = 0;
  sink->kind = 0;
  free(sink->name);
  sink->~LogSink();
  free(sink);
}

}  // namespace

LogSink *LogNewCallbackSink(const char *name, LogCallback callback, int32_t maxLevel) {
  if (name == nullptr || name[0] == '\0' || callback == nullptr ||
      (maxLevel != -1 && (maxLevel < LOG_AUDIT || maxLevel > 150))) {
    return nullptr;
  }
  auto *sink = new (Util_MustCalloc(1, sizeof(LogSink))) LogSink{};
  sink->magic = LOG_SINK_MAGIC;
  sink->kind = LOG_SINK_CALLBACK;
  sink->name = Util_MustStrdup(name);
  sink->maxLevel = maxLevel;
  sink->write = CallbackSinkWrite;
  sink->accept = CallbackSinkAccept;
  sink->free = CallbackSinkFree;
  sink->callback = callback;
  return sink;
}
