/*
 * The log of the procedural libraries.
 *
 * Modules log printf-style messages (formats of the printf engine) at a level number; smaller is
 * more severe. The log hands each line to the attached outputs whose maximum level takes it.
 * Until an output is attached, and while a line is logged from inside an output on the thread
 * that is delivering, lines wait in a 32 KB ring and are delivered later, oldest first.
 *
 * The log core hands lines on exactly as formatted: masking secrets is the callers' job.
 */
#pragma once

#include <cstdint>

constexpr int32_t LOG_AUDIT = 100;
constexpr int32_t LOG_PANIC = 105;
constexpr int32_t LOG_ERROR = 110;
constexpr int32_t LOG_WARNING = 115;
constexpr int32_t LOG_NOTICE = 120;
constexpr int32_t LOG_INFO = 125;
constexpr int32_t LOG_VERBOSE = 130;
constexpr int32_t LOG_TRIVIA = 135;
constexpr int32_t LOG_DEBUG = 140;

struct LogSink;

/* Receives one line exactly as formatted (with its final "\n" when it has one). */
using LogCallback = void (*)(int32_t level, const char *line);

/* Level 125 and 115. Both keep the thread's last error (GetLastError) as they found it. */
void LogInfo(const char *format, ...);
void LogWarning(const char *format, ...);

/*
 * Builds the callback output "custom" with a maximum level (-1, or 100 to 150) and attaches it.
 * NULL when the arguments are refused or the attach rules refuse it.
 */
LogSink *Log_AddCallbackSink(LogCallback callback, int32_t maxLevel);
/* Attaches an output; true when attached. At most 10 are attached, names unique. */
bool Log_AttachSink(LogSink *sink);
/*
 * Replaces an attached output by another of the same kind and name, or detaches it when
 * `newSink` is NULL; the old output is freed (once no thread is inside it) and true returned.
 * `carryContents` is for file outputs only: with a callback output or a NULL new output it fails.
 */
bool Log_SwapSink(LogSink *oldSink, LogSink *newSink, bool carryContents);
/* Frees an output that is not attached; false (and nothing done) when it is attached. */
bool Log_FreeSink(LogSink *sink);

/* Keeps a copy of each value not set yet; later calls change nothing already set. */
void Log_SetProductIdentity(const char *name, const char *version, const char *buildText,
                            const char *buildKind);
