/*
 * The log core: level filter, formatting, the ring, and delivery to the outputs.
 *
 * Everything that touches the outputs, the ring and the mid-line flag runs under the log's
 * recursive lock. Formatting runs outside it, into a 320-byte stack buffer or, for longer
 * messages, the shared 32 KB spare buffer taken by atomic exchange. The lock depth that tells a
 * line logged from inside an output from an outside one is the depth of the holding thread.
 * An output that runs foreign code releases the lock around it (LogRunOutsideLock) and counts
 * itself busy meanwhile, so that a detach frees it only once no thread is inside.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/logInt.h"
#include "misc/util.h"
#include "misc/vthreadBase.h"
#include "string/str.h"
#include "string/strfmt.h"
#include "tandrel/tandrel.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kStackBufferSize = 320;
constexpr size_t kLargeBufferSize = 32768;
constexpr size_t kRingSize = 32768;
constexpr uint32_t kMaxSinks = 10;
constexpr int32_t kDefaultLevel = LOG_INFO;

struct LogLevelEntry {
  const char *name;
  int32_t number;
  int32_t levelClass;
  char tag;
};

const LogLevelEntry kLogLevelTable[] = {
    {"panic", 105, 1, 'E'},   {"error", 110, 1, 'E'},  {"warning", 115, 2, 'W'},
    {"audit", 100, 4, 'A'},   {"notice", 120, 4, 'I'}, {"info", 125, 4, 'I'},
    {"verbose", 130, 4, 'I'}, {"trivia", 135, 4, 'I'}, {"debug", 140, 4, 'D'},
    {"debug1", 141, 4, 'D'},  {"debug2", 142, 4, 'D'}, {"debug3", 143, 4, 'D'},
    {"debug4", 144, 4, 'D'},  {"debug5", 145, 4, 'D'}, {"debug6", 146, 4, 'D'},
    {"debug7", 147, 4, 'D'},  {"debug8", 148, 4, 'D'}, {"debug9", 149, 4, 'D'},
    {"debug10", 150, 4, 'D'},
};
static_assert(std::size(kLogLevelTable) == 19);

struct LogRing {
  char *start;
  size_t writePos;
  size_t readPos;
  size_t held;
  size_t size;
};

/* A thread inside an output with the lock released; the frames of one thread form a stack. */
struct OutsideFrame {
  LogSink *sink;
  OutsideFrame *prev;
};

thread_local uint32_t tlsLockDepth = 0;
thread_local OutsideFrame *tlsOutsideFrames = nullptr;

}  // namespace

struct LogState {
  MX_Rank lockRank = 0xFF000002;
  std::atomic<uint32_t> lockCreating{0};
  std::atomic<int32_t> highestLevel{kDefaultLevel};
  uint32_t numSinks = 0;
  std::atomic<MXUserRecLock *> lock{nullptr};
  std::atomic<LogRing *> ring{nullptr};
  std::atomic<char *> flushBuffer{nullptr};
  std::atomic<char *> spareBuffer{nullptr};
  // Under the lock. Once made, the buffers stay: an empty slot may only mean another thread
  // holds that buffer for now and will put it back.
  bool buffersMade = false;
  LogSink *sinks[kMaxSinks] = {};
  bool midLine = false;
  std::atomic<char *> product[4] = {};
};

namespace {

constinit LogState gLog;

bool LogLevelKnown(int32_t level) {
  return std::any_of(std::begin(kLogLevelTable), std::end(kLogLevelTable),
                     [level](const LogLevelEntry &e) { return e.number == level; });
}

/* ---- The lock ---------------------------------------------------------------------------- */

MXUserRecLock *LogGetLock() {
  MXUserRecLock *lock = gLog.lock.load(std::memory_order_acquire);
  if (lock != nullptr) {
    return lock;
  }
  // Lines logged while the lock is being created are dropped, so creating it cannot recurse.
  gLog.lockCreating.fetch_add(1, std::memory_order_acq_rel);
  char name[48];
  Str_FormatTruncated(name, sizeof name, "logLock_%p", static_cast<void *>(&gLog));
  MXUserRecLock *mine = MXUser_CreateRecLock(name, gLog.lockRank);
  if (gLog.lock.compare_exchange_strong(lock, mine, std::memory_order_acq_rel)) {
    lock = mine;
  } else {
    MXUser_DestroyRecLock(mine);
  }
  gLog.lockCreating.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

void LogAcquire() {
  MXUser_AcquireRecLock(LogGetLock());
  tlsLockDepth++;
}

void LogRelease() {
  tlsLockDepth--;
  MXUser_ReleaseRecLock(gLog.lock.load(std::memory_order_relaxed));
}

/* ---- Line headers ------------------------------------------------------------------------ */

char *PutDigits(char *p, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

uint64_t FileTimeUnits(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

/*
 * The parts of a header that change once a second: local date and time, and the zone. Each thread
 * keeps those of its last line, so that a second's lines after the first take no time-zone lock.
 */
struct HeaderClock {
  uint64_t second = UINT64_MAX;  // UTC seconds of the file-time epoch
  bool dated = false;            // false when the time could not be broken down
  char dateTime[sizeof LogLineHeader::dateTime];
  char zone[sizeof LogLineHeader::zone];
};

thread_local HeaderClock tlsHeaderClock;

void LogFillClock(HeaderClock *clock, const FILETIME &utc) {
  memset(clock->dateTime, 0, sizeof clock->dateTime);
  memset(clock->zone, 0, sizeof clock->zone);
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local)) {
    local = utc;
  }
  clock->dated = FileTimeToSystemTime(&local, &st) != FALSE;
  if (clock->dated) {
    char *p = PutDigits(clock->dateTime, st.wYear, 4);
    *p++ = '-';
    p = PutDigits(p, st.wMonth, 2);
    *p++ = '-';
    p = PutDigits(p, st.wDay, 2);
    *p++ = 'T';
    p = PutDigits(p, st.wHour, 2);
    *p++ = ':';
    p = PutDigits(p, st.wMinute, 2);
    *p++ = ':';
    PutDigits(p, st.wSecond, 2);
  }
  int64_t minutes =
      (static_cast<int64_t>(FileTimeUnits(local)) - static_cast<int64_t>(FileTimeUnits(utc))) /
      (60 * 10000000LL);
  if (minutes == 0) {
    clock->zone[0] = 'Z';
  } else {
    uint32_t offset = static_cast<uint32_t>(minutes < 0 ? -minutes : minutes);
    clock->zone[0] = minutes < 0 ? '-' : '+';
    char *p = PutDigits(clock->zone + 1, offset / 60 % 100, 2);
    *p++ = ':';
    PutDigits(p, offset % 60, 2);
  }
}

/* Local time "YYYY-MM-DDTHH:MM:SS", ".mmm", the zone, the thread's name and the level. */
void LogFillHeader(LogLineHeader *header, int32_t level) {
  memset(header, 0, sizeof *header);
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  uint64_t units = FileTimeUnits(utc);
  HeaderClock &clock = tlsHeaderClock;
  if (clock.second != units / 10000000) {
    LogFillClock(&clock, utc);
    clock.second = units / 10000000;
  }
  memcpy(header->dateTime, clock.dateTime, sizeof header->dateTime);
  memcpy(header->zone, clock.zone, sizeof header->zone);
  if (clock.dated) {
    // Zones differ from UTC by whole seconds, so the local milliseconds are UTC's.
    header->millis[0] = '.';
    PutDigits(header->millis + 1, static_cast<uint32_t>(units / 10000 % 1000), 3);
  }
  const char *name = VThreadBase_SelfName();
  if (name == nullptr || name[0] == '\0') {
    name = "*UNKNOWN*";
  }
  memcpy(header->thread, name, Str_BoundedLen(name, sizeof header->thread - 1));
  header->continuation = 'F';
  header->level = static_cast<uint8_t>(level);
}

/* ---- The ring ---------------------------------------------------------------------------- */

LogRing *LogGetRing() {
  LogRing *ring = gLog.ring.load(std::memory_order_acquire);
  if (ring != nullptr) {
    return ring;
  }
  auto *mine = static_cast<LogRing *>(calloc(1, sizeof(LogRing)));
  char *bytes = static_cast<char *>(malloc(kRingSize));
  if (mine == nullptr || bytes == nullptr) {
    free(mine);
    free(bytes);
    return nullptr;  // the line is lost
  }
  *mine = {bytes, 0, 0, 0, kRingSize};
  if (gLog.ring.compare_exchange_strong(ring, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  free(bytes);
  free(mine);
  return ring;
}

/* Offset from the read position of the next line feed among the held bytes, or -1. */
ptrdiff_t RingFindLineFeed(const LogRing *ring) {
  size_t first = std::min(ring->held, ring->size - ring->readPos);
  const void *lf = memchr(ring->start + ring->readPos, '\n', first);
  if (lf != nullptr) {
    return static_cast<const char *>(lf) - (ring->start + ring->readPos);
  }
  lf = memchr(ring->start, '\n', ring->held - first);
  return lf != nullptr
             ? static_cast<ptrdiff_t>(first) + (static_cast<const char *>(lf) - ring->start)
             : -1;
}

/* Takes `length` bytes from the read position, copying the first `keep` of them to `out`. */
void RingTake(LogRing *ring, size_t length, char *out, size_t keep) {
  size_t first = std::min(keep, ring->size - ring->readPos);
  if (out != nullptr) {
    memcpy(out, ring->start + ring->readPos, first);
    memcpy(out + first, ring->start, keep - first);
  }
  ring->readPos = (ring->readPos + length) % ring->size;
  ring->held -= length;
}

void RingPut(LogRing *ring, const char *bytes, size_t length) {
  size_t first = std::min(length, ring->size - ring->writePos);
  memcpy(ring->start + ring->writePos, bytes, first);
  memcpy(ring->start, bytes + first, length - first);
  ring->writePos = (ring->writePos + length) % ring->size;
  ring->held += length;
}

/* Appends one record (header, when given, and text); the oldest whole lines make room. */
void RingAppend(LogRing *ring, const LogLineHeader *header, const char *text, size_t length) {
  size_t total = (header != nullptr ? LOG_HEADER_SIZE : 0) + length;
  while (ring->held > 0 && ring->size - ring->held <= total) {
    ptrdiff_t lf = RingFindLineFeed(ring);
    RingTake(ring, lf < 0 ? ring->held : static_cast<size_t>(lf) + 1, nullptr, 0);
  }
  if (header != nullptr) {
    RingPut(ring, reinterpret_cast<const char *>(header), LOG_HEADER_SIZE);
  }
  RingPut(ring, text, length);
}

/*
 * `buffer` holds the first size - 1 bytes of a longer text: keeps what fits with a line feed and
 * the NUL, never inside a UTF-8 character. Returns the kept length, line feed included.
 */
size_t LogCutOverlong(char *buffer, size_t size) {
  size_t kept = Str_CutAtUtf8Boundary(buffer, size - 2);
  buffer[kept++] = '\n';
  return kept;
}

/*
 * Cuts text[0..length) so that `room` bytes hold it: the kept bytes end at a UTF-8 boundary and,
 * when the text was a line, with its line feed. Returns the new length.
 */
size_t LogCutToFit(char *text, size_t length, size_t room) {
  if (length <= room) {
    return length;
  }
  bool line = text[length - 1] == '\n';
  size_t kept = Str_CutAtUtf8Boundary(text, line ? room - 1 : room);
  if (line) {
    text[kept++] = '\n';
  }
  return kept;
}

/* ---- Delivery ---------------------------------------------------------------------------- */

void LogRecomputeHighestLevel() {
  int32_t highest = kDefaultLevel;
  for (uint32_t i = 0; i < gLog.numSinks; i++) {
    highest = i == 0 ? gLog.sinks[i]->maxLevel : std::max(highest, gLog.sinks[i]->maxLevel);
  }
  gLog.highestLevel.store(highest, std::memory_order_relaxed);
}

/* Hands a piece to every output that takes its level. An output may release the lock meanwhile. */
void LogDeliverPiece(const LogLineHeader *header, bool startOfLine, const char *text,
                     size_t length) {
  for (uint32_t i = 0; i < gLog.numSinks; i++) {
    LogSink *sink = gLog.sinks[i];
    if (sink->maxLevel >= header->level) {
      sink->write(sink, header, startOfLine, text, length);
    }
  }
}

/* Delivers the complete lines of the ring, oldest first; an unfinished last line stays. */
void LogFlushRing() {
  LogRing *ring = gLog.ring.load(std::memory_order_acquire);
  if (ring == nullptr || ring->held == 0) {
    return;
  }
  char stackBuffer[kStackBufferSize];
  char *buffer = gLog.flushBuffer.exchange(nullptr, std::memory_order_acq_rel);
  size_t size = buffer != nullptr ? kLargeBufferSize : kStackBufferSize;
  char *line = buffer != nullptr ? buffer : stackBuffer;
  for (ptrdiff_t lf; ring->held > 0 && (lf = RingFindLineFeed(ring)) >= 0;) {
    size_t length = static_cast<size_t>(lf) + 1;
    size_t kept = std::min(length, size - 1);
    RingTake(ring, length, line, kept);
    if (kept < length) {
      kept = LogCutOverlong(line, size);
    }
    line[kept] = '\0';
    if (kept > LOG_HEADER_SIZE) {
      LogDeliverPiece(reinterpret_cast<const LogLineHeader *>(line), true, line + LOG_HEADER_SIZE,
                      kept - LOG_HEADER_SIZE);
    }
  }
  if (buffer != nullptr) {
    gLog.flushBuffer.store(buffer, std::memory_order_release);
  }
}

/* True when `piece` is a line feed followed by nothing but line feeds up to `end`. */
bool OnlyLineFeeds(const char *piece, const char *end) {
  return std::all_of(piece, end, [](char c) { return c == '\n'; });
}

/* Splits a message into pieces, each up to and including a line feed, and delivers or keeps them.
 */
void LogHandMessage(LogLineHeader *header, char *text, size_t length, bool direct) {
  char *end = text + length;
  bool first = true;
  for (char *piece = text; piece < end;) {
    char *lf = static_cast<char *>(memchr(piece, '\n', static_cast<size_t>(end - piece)));
    size_t pieceLength =
        lf != nullptr ? static_cast<size_t>(lf - piece) + 1 : static_cast<size_t>(end - piece);
    bool startOfLine = !gLog.midLine;
    header->continuation = !first && startOfLine && !OnlyLineFeeds(piece, end) ? 'T' : 'F';
    if (direct) {
      LogDeliverPiece(header, startOfLine, piece, pieceLength);
    } else if (LogRing *ring = LogGetRing(); ring != nullptr) {
      // A record never exceeds the ring: a longer one is cut, keeping its header.
      size_t room = kRingSize - (startOfLine ? LOG_HEADER_SIZE : 0);
      size_t kept = LogCutToFit(piece, pieceLength, room);
      RingAppend(ring, startOfLine ? header : nullptr, piece, kept);
    }
    gLog.midLine = piece[pieceLength - 1] != '\n';
    piece += pieceLength;
    first = false;
  }
}

/* Formats into buffer; -1 when the engine failed, else the length of the whole text. */
int32_t LogFormat(char *buffer, size_t size, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char *out = buffer;
  int32_t length = StrFmt_VFormat(&out, size, format, copy);
  va_end(copy);
  return length;
}

/* Whether an output of this kind may join the attached ones (callback outputs mix only among
 * themselves). */
bool LogKindMayJoin(uint32_t kind) {
  bool callback = false;
  bool fileOr3 = false;
  bool kind2 = false;
  for (uint32_t i = 0; i < gLog.numSinks; i++) {
    uint32_t k = gLog.sinks[i]->kind;
    callback |= k == LOG_SINK_CALLBACK;
    fileOr3 |= k == LOG_SINK_FILE || k == LOG_SINK_KIND_3;
    kind2 |= k == LOG_SINK_KIND_2;
  }
  switch (kind) {
    case LOG_SINK_CALLBACK:
      return !fileOr3 && !kind2;
    case LOG_SINK_FILE:
    case LOG_SINK_KIND_3:
      return !callback;
    case LOG_SINK_KIND_2:
      return !callback && !kind2;
    default:
      return true;
  }
}

bool LogKindKnown(uint32_t kind) {
  return kind == LOG_SINK_FILE || kind == LOG_SINK_KIND_2 || kind == LOG_SINK_KIND_3 ||
         kind == LOG_SINK_CALLBACK;
}

int LogFindSink(const LogSink *sink) {
  for (uint32_t i = 0; i < gLog.numSinks; i++) {
    if (gLog.sinks[i] == sink) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool LogThreadIsInside(const LogSink *sink) {
  for (OutsideFrame *f = tlsOutsideFrames; f != nullptr; f = f->prev) {
    if (f->sink == sink) {
      return true;
    }
  }
  return false;
}

/*
 * Frees a detached output once no thread runs inside it. When the caller itself is inside it,
 * the last thread to leave frees it.
 */
void LogFreeWhenIdle(LogSink *sink) {
  if (LogThreadIsInside(sink)) {
    sink->freeWhenIdle.store(true, std::memory_order_release);
    return;
  }
  for (uint32_t busy; (busy = sink->busy.load(std::memory_order_acquire)) != 0;) {
    sink->busy.wait(busy, std::memory_order_acquire);
  }
  // The last thread to leave notified under the lock; once we get the lock it is gone.
  LogAcquire();
  LogRelease();
  sink->free(sink);
}

void LogEmitVSaved(int32_t level, const char *format, va_list args) {
  DWORD lastError = GetLastError();
  LogEmitV(level, format, args);
  SetLastError(lastError);
}

}  // namespace

void LogEmitV(int32_t level, const char *format, va_list args) {
  if (!LogLevelKnown(level)) {
    level = kDefaultLevel;
  }
  if (gLog.lockCreating.load(std::memory_order_acquire) != 0) {
    return;
  }
  if (level != LOG_AUDIT && level > gLog.highestLevel.load(std::memory_order_relaxed)) {
    return;
  }
  LogLineHeader header;
  LogFillHeader(&header, level);

  char stackBuffer[kStackBufferSize];
  char *text = stackBuffer;
  size_t size = kStackBufferSize;
  char *spare = nullptr;
  int32_t length = LogFormat(text, size, format, args);
  if (length >= static_cast<int32_t>(size)) {
    spare = gLog.spareBuffer.exchange(nullptr, std::memory_order_acq_rel);
    if (spare != nullptr) {
      text = spare;
      size = kLargeBufferSize;
      length = LogFormat(text, size, format, args);
    }
  }
  size_t textLength;
  if (length < 0) {
    textLength = Str_BoundedLen(text, size - 1);  // what the engine produced before failing
  } else if (static_cast<size_t>(length) >= size) {
    textLength = LogCutOverlong(text, size);
  } else {
    textLength = static_cast<size_t>(length);
  }
  text[textLength] = '\0';

  LogAcquire();
  bool direct = gLog.numSinks > 0 && tlsLockDepth == 1;
  if (direct) {
    LogFlushRing();
  }
  LogHandMessage(&header, text, textLength, direct);
  LogRelease();
  if (spare != nullptr) {
    gLog.spareBuffer.store(spare, std::memory_order_release);
  }
}

void LogInfo(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEmitVSaved(LOG_INFO, format, args);
  va_end(args);
}

void LogWarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEmitVSaved(LOG_WARNING, format, args);
  va_end(args);
}

void LogRunOutsideLock(LogSink *sink, void (*run)(void *data), void *data) {
  OutsideFrame frame{sink, tlsOutsideFrames};
  tlsOutsideFrames = &frame;
  sink->busy.fetch_add(1, std::memory_order_acq_rel);
  LogRelease();
  run(data);
  LogAcquire();
  tlsOutsideFrames = frame.prev;
  if (sink->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    sink->busy.notify_all();
    if (sink->freeWhenIdle.load(std::memory_order_acquire)) {
      sink->free(sink);
    }
  }
}

bool Log_AttachSink(LogSink *sink) {
  if (sink == nullptr || sink->magic != LOG_SINK_MAGIC) {
    return false;
  }
  if (sink->accept != nullptr && !sink->accept(sink)) {
    return false;
  }
  LogAcquire();
  bool ok = gLog.numSinks < kMaxSinks && LogKindMayJoin(sink->kind);
  for (uint32_t i = 0; ok && i < gLog.numSinks; i++) {
    ok = strcmp(gLog.sinks[i]->name, sink->name) != 0 && LogKindKnown(gLog.sinks[i]->kind);
  }
  if (ok) {
    gLog.sinks[gLog.numSinks++] = sink;
    sink->owner = &gLog;
    LogRecomputeHighestLevel();
    if (!gLog.buffersMade) {
      gLog.flushBuffer.store(static_cast<char *>(Util_MustMalloc(kLargeBufferSize)));
      gLog.spareBuffer.store(static_cast<char *>(Util_MustMalloc(kLargeBufferSize)));
      gLog.buffersMade = true;
    }
    if (gLog.numSinks == 1) {
      LogFlushRing();
    }
  }
  LogRelease();
  return ok;
}

bool Log_SwapSink(LogSink *oldSink, LogSink *newSink, bool carryContents) {
  if (oldSink == nullptr ||
      (carryContents && (newSink == nullptr || oldSink->kind == LOG_SINK_CALLBACK))) {
    return false;
  }
  if (newSink != nullptr && newSink->accept != nullptr && !newSink->accept(newSink)) {
    return false;
  }
  LogAcquire();
  int slot = LogFindSink(oldSink);
  bool ok = slot >= 0;
  if (ok && newSink != nullptr) {
    ok = LogFindSink(newSink) < 0 && newSink->kind == oldSink->kind &&
         strcmp(newSink->name, oldSink->name) == 0;
  }
  if (ok) {
    if (newSink != nullptr) {
      gLog.sinks[slot] = newSink;
      newSink->owner = &gLog;
    } else {
      gLog.sinks[slot] = gLog.sinks[--gLog.numSinks];
      gLog.sinks[gLog.numSinks] = nullptr;
    }
    oldSink->owner = nullptr;
    LogRecomputeHighestLevel();
  }
  LogRelease();
  if (ok) {
    LogFreeWhenIdle(oldSink);
  }
  return ok;
}

bool Log_FreeSink(LogSink *sink) {
  if (sink == nullptr) {
    return true;
  }
  LogAcquire();
  bool attached = sink->owner != nullptr;
  LogRelease();
  if (attached) {
    return false;
  }
  sink->free(sink);
  return true;
}

LogSink *Log_AddCallbackSink(LogCallback callback, int32_t maxLevel) {
  LogSink *sink = LogNewCallbackSink("custom", callback, maxLevel);
  if (sink != nullptr && !Log_AttachSink(sink)) {
    sink->free(sink);
    sink = nullptr;
  }
  return sink;
}

void Log_SetProductIdentity(const char *name, const char *version, const char *buildText,
                            const char *buildKind) {
  const char *values[] = {name, version, buildText, buildKind};
  for (size_t i = 0; i < std::size(values); i++) {
    if (values[i] == nullptr || gLog.product[i].load(std::memory_order_acquire) != nullptr) {
      continue;
    }
    char *copy = Util_MustStrdup(values[i]);
    char *expected = nullptr;
    if (!gLog.product[i].compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
      free(copy);
    }
  }
}
