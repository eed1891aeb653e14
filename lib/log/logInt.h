/*
 * The log's outputs and core, for the output kinds and for tests.
 *
 * Every LogLineHeader travels with each piece handed to an output and is stored in the ring in
 * front of each line.
 */
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "log/log.h"

constexpr uint32_t LOG_SINK_MAGIC = 0x01010101;
constexpr uint32_t LOG_SINK_FILE = 0x12345;
constexpr uint32_t LOG_SINK_KIND_2 = 0x23456;
constexpr uint32_t LOG_SINK_KIND_3 = 0x34567;
constexpr uint32_t LOG_SINK_CALLBACK = 0x45678;

constexpr size_t LOG_HEADER_SIZE = 82;

struct LogLineHeader {
  char dateTime[32];  // "%04d-%02d-%02dT%02d:%02d:%02d", local time
  char millis[8];     // ".%03d"
  char zone[8];       // "Z" or "%c%02d:%02d"
  char thread[32];    // the thread's name, "*UNKNOWN*" when empty
  char continuation;  // 'T' for later lines of one message, else 'F'
  uint8_t level;
};
static_assert(sizeof(LogLineHeader) == LOG_HEADER_SIZE);

struct LogState;

struct LogSink {
  uint32_t magic;
  uint32_t kind;
  char *name;
  LogState *owner;  // set while attached
  int32_t maxLevel;
  void (*write)(LogSink *sink, const LogLineHeader *header, bool startOfLine, const char *text,
                size_t length);
  bool (*accept)(LogSink *sink);
  void (*free)(LogSink *sink);
  LogCallback callback;
  // Threads running inside this output with the log's lock released; it is freed at zero.
  std::atomic<uint32_t> busy;
  std::atomic<bool> freeWhenIdle;
};

/* Builds a callback output; NULL for an empty name, a NULL callback or a level out of range. */
LogSink *LogNewCallbackSink(const char *name, LogCallback callback, int32_t maxLevel);

/* Logs one message at a level number; a number not in the level table counts as 125. */
void LogEmitV(int32_t level, const char *format, va_list args);

/*
 * For an output that runs foreign code: releases the log's lock (taken once by the delivering
 * thread) around `run`, counting the thread inside the output meanwhile, so that the output is
 * not freed under it and a line the foreign code logs on this thread is delivered at once.
 */
void LogRunOutsideLock(LogSink *sink, void (*run)(void *data), void *data);
