/*
 * Checks how log messages travel from the emitting call to attached outputs, or into a ring that
 * holds them while no output is attached. The callbacks store what they receive in gLines under
 * gMutex, and tests compare that list with the expected lines. Later tests park a thread inside a
 * callback through the atomic flags and observe what other threads can do meanwhile. Nothing here
 * clears gLines or the flags or detaches leftover outputs, so each test relies on starting with
 * fresh process state.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logInt.h"
#include "win32/win32.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

struct Line {
  int32_t level;
  std::string text;
  bool operator==(const Line &) const = default;
};

// Lets failed comparisons print readable lines; PrintToString quotes the text and shows a line
// feed as \n.
std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << l.level << ":" << testing::PrintToString(l.text);
}

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Line> gLines;

// Runs on whichever thread delivers the line, so the list is changed under the mutex and waiters
// are woken.
void Record(int32_t level, const char *line) {
  std::lock_guard<std::mutex> guard(gMutex);
  gLines.push_back({level, line});
  gChanged.notify_all();
}

// Returns a copy, so a test can inspect it while other threads go on recording.
std::vector<Line> Lines() {
  std::lock_guard<std::mutex> guard(gMutex);
  return gLines;
}

// Passes a raw level number through to LogEmitV, which lets tests use values such as 99.
void Emit(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEmitV(level, format, args);
  va_end(args);
}

/* Waits (bounded) until the recorder holds a line containing `what`. */
bool WaitForLine(const std::string &what) {
  std::unique_lock<std::mutex> lock(gMutex);
  // The condition is checked before the first wait, so a line recorded earlier is found at once.
  // It runs with gMutex held and therefore reads gLines directly; calling Lines() here would lock
  // the same mutex twice.
  return gChanged.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const Line &l : gLines) {
      if (l.text.find(what) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

TEST(Log, RingIsDeliveredInOrderWhenTheFirstOutputAttaches) {
  // No output is attached yet, so these lines wait in the ring and must reach the recorder ahead
  // of anything logged after the attach.
  for (int i = 0; i < 5; i++) {
    LogInfo("early %d\n", i);
  }
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  LogWarning("warn\n");
  LogInfo("info\n");
  // A level-130 message is dropped before it is formatted: this argument would not survive it.
  Emit(LOG_VERBOSE, "%s\n", reinterpret_cast<const char *>(16));
  std::vector<Line> expected;
  for (int i = 0; i < 5; i++) {
    expected.push_back({LOG_INFO, "early " + std::to_string(i) + "\n"});
  }
  expected.push_back({LOG_WARNING, "warn\n"});
  expected.push_back({LOG_INFO, "info\n"});
  EXPECT_EQ(Lines(), expected);
}

TEST(Log, LinesAreSplitAtLineFeeds) {
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  LogInfo("one\ntwo\n");
  LogInfo("no line feed");
  // An empty message produces no line at all, not an empty one.
  LogInfo("");
  EXPECT_EQ(Lines(), (std::vector<Line>{
                         {LOG_INFO, "one\n"}, {LOG_INFO, "two\n"}, {LOG_INFO, "no line feed"}}));
}

TEST(Log, UnknownLevelsCountAsInfo) {
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  // An unknown level is reported as LOG_INFO as well as filtered like it, so 99 doesn't appear in
  // the recorded line.
  Emit(99, "odd\n");
  Emit(LOG_AUDIT, "audit\n");
  Emit(LOG_DEBUG, "debug\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{LOG_INFO, "odd\n"}, {LOG_AUDIT, "audit\n"}}));
}

TEST(Log, AuditPassesTheGlobalFilterButNotTheOutputsLevel) {
  // Level -1 is a valid threshold that lets neither audit lines nor warnings through.
  LogSink *sink = Log_AddCallbackSink(Record, -1);
  ASSERT_NE(sink, nullptr);
  Emit(LOG_AUDIT, "audit\n");
  LogWarning("warning\n");
  EXPECT_TRUE(Lines().empty());
  // The audit line went through the filter into delivery, which the output refused; a wider
  // output sees only what comes next.
  LogSink *wide = LogNewCallbackSink("wide", Record, LOG_AUDIT);
  ASSERT_TRUE(Log_AttachSink(wide));
  Emit(LOG_AUDIT, "audit 2\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{LOG_AUDIT, "audit 2\n"}}));
}

TEST(Log, LongMessagesAreCutAtTheirBuffer) {
  std::string text(40000, 'a');
  LogInfo("%s", text.c_str());  // before any output: the 320-byte stack buffer
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  LogInfo("%s", text.c_str());  // with an output: the 32 KB spare buffer
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // A cut message still ends in a line feed: 318 characters, the line feed and the NUL fill 320
  // bytes. In the spare buffer it is 32766 + 2 = 32768.
  EXPECT_EQ(lines[0].text, std::string(318, 'a') + "\n");
  EXPECT_EQ(lines[1].text, std::string(32766, 'a') + "\n");
}

TEST(Log, CutsNeverSplitAUtf8Character) {
  // 317 ASCII bytes, then a three-byte character across the 318-byte limit of the stack buffer.
  std::string text = std::string(317, 'b') + "\xE2\x82\xAC" + std::string(10, 'c');
  LogInfo("%s", text.c_str());
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  // The same cut in the spare buffer: 32765 bytes and a three-byte character need 32768, over the
  // limit of 32766, so the whole character goes.
  std::string longText = std::string(32765, 'b') + "\xE2\x82\xAC" + std::string(10, 'c');
  LogInfo("%s", longText.c_str());
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, std::string(317, 'b') + "\n");
  EXPECT_EQ(lines[1].text, std::string(32765, 'b') + "\n");
}

TEST(Log, AFullRingDropsItsOldestWholeLines) {
  // Each record is an 82-byte header and a 100-byte line: the ring keeps 180 of them.
  for (int i = 0; i < 400; i++) {
    // Three digits, a space, 95 letters and the line feed make the 100 bytes.
    LogInfo("%03d %s\n", i, std::string(95, 'x').c_str());
  }
  // An unfinished line takes up room in the ring but isn't delivered by the attach, so 399 is the
  // last line seen.
  LogInfo("unfinished");
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  std::vector<Line> lines = Lines();
  // 180 records of 182 bytes fill the ring; the unfinished one pushed out one more.
  ASSERT_EQ(lines.size(), 179u);
  EXPECT_EQ(lines.back().text.substr(0, 4), "399 ");
  // The survivors run from 221 to 399 without a gap, and each is complete. stoi stops at the space
  // after the number.
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_EQ(std::stoi(lines[i].text), std::stoi(lines[i - 1].text) + 1);
    EXPECT_EQ(lines[i].text.size(), 100u);
  }
}

TEST(Log, ARecordLargerThanTheRingKeepsItsHeader) {
  LogSink *sink = Log_AddCallbackSink(Record, LOG_INFO);
  ASSERT_NE(sink, nullptr);
  // Attaching first and then detaching matters: the spare buffer now exists, so the long message
  // below isn't cut to the 320-byte stack buffer on its way into the ring.
  ASSERT_TRUE(Log_SwapSink(sink, nullptr, false));
  LogInfo("before\n");
  std::string text = std::string(20000, 'z') + "\xC3\xA9" + std::string(20000, 'z');
  LogWarning("%s\n", text.c_str());
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  std::vector<Line> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);  // the huge record pushed everything else out
  EXPECT_EQ(lines[0].level, LOG_WARNING);
  EXPECT_EQ(lines[0].text.back(), '\n');
  EXPECT_GT(lines[0].text.size(), 32000u);
  // Apart from the final line feed, what is left is an unchanged beginning of the message, so the
  // loss is at its end. The two-byte character at offset 20000 lies inside the kept part.
  EXPECT_EQ(lines[0].text.substr(0, lines[0].text.size() - 1),
            text.substr(0, lines[0].text.size() - 1));
}

TEST(Log, AttachRules) {
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  EXPECT_EQ(Log_AddCallbackSink(Record, LOG_INFO), nullptr);  // "custom" is attached
  std::vector<LogSink *> sinks;
  // "custom" and these nine make ten outputs, which is the limit.
  for (int i = 1; i < 10; i++) {
    std::string name = "sink" + std::to_string(i);
    sinks.push_back(LogNewCallbackSink(name.c_str(), Record, LOG_INFO));
    EXPECT_TRUE(Log_AttachSink(sinks.back())) << name;
  }
  LogSink *eleventh = LogNewCallbackSink("sink10", Record, LOG_INFO);
  EXPECT_FALSE(Log_AttachSink(eleventh));
  // A refused attach leaves the output with the caller, who has to free it.
  EXPECT_TRUE(Log_FreeSink(eleventh));
  EXPECT_FALSE(Log_FreeSink(sinks[0]));  // attached
  EXPECT_TRUE(Log_FreeSink(nullptr));

  LogSink *sameName = LogNewCallbackSink("sink3", Record, LOG_INFO);
  // Makes room first, so the refusal that follows is due to the duplicate name and not to the
  // limit.
  ASSERT_TRUE(Log_SwapSink(sinks[0], nullptr, false));
  EXPECT_FALSE(Log_AttachSink(sameName));
  EXPECT_TRUE(Log_FreeSink(sameName));
}

TEST(Log, CallbackOutputArgumentsAreChecked) {
  EXPECT_EQ(Log_AddCallbackSink(nullptr, LOG_INFO), nullptr);
  EXPECT_EQ(Log_AddCallbackSink(Record, 99), nullptr);
  EXPECT_EQ(Log_AddCallbackSink(Record, 151), nullptr);
  EXPECT_EQ(LogNewCallbackSink("", Record, LOG_INFO), nullptr);
  // This succeeds under the same built-in name, so the refused calls above left no output
  // attached.
  LogSink *sink = Log_AddCallbackSink(Record, -1);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(Log_SwapSink(sink, nullptr, false));
}

TEST(Log, SwapAndDetach) {
  LogSink *sink = Log_AddCallbackSink(Record, LOG_INFO);
  ASSERT_NE(sink, nullptr);
  EXPECT_FALSE(Log_SwapSink(sink, nullptr, true));  // carrying contents needs a file output
  LogSink *other = LogNewCallbackSink("other", Record, LOG_WARNING);
  EXPECT_FALSE(Log_SwapSink(sink, other, false));  // another name
  // A replacement must carry the name of the output it replaces, here "custom".
  LogSink *replacement = LogNewCallbackSink("custom", Record, LOG_WARNING);
  ASSERT_TRUE(Log_SwapSink(sink, replacement, false));
  LogInfo("info dropped\n");
  LogWarning("warning kept\n");
  ASSERT_TRUE(Log_SwapSink(replacement, nullptr, false));
  // With the last output gone, lines collect in the ring again and reach the recorder at the next
  // attach.
  LogInfo("to the ring\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{LOG_WARNING, "warning kept\n"}}));
  EXPECT_TRUE(Log_FreeSink(other));
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  EXPECT_EQ(Lines().back(), (Line{LOG_INFO, "to the ring\n"}));
}

TEST(Log, LastErrorIsKept) {
  SetLastError(5);
  LogInfo("x\n");
  EXPECT_EQ(GetLastError(), 5u);
  ASSERT_NE(Log_AddCallbackSink(Record, LOG_INFO), nullptr);
  // Set again because attaching may have changed it. The first check covers a message kept in the
  // ring, this one a message delivered to an output.
  SetLastError(5);
  LogWarning("y\n");
  EXPECT_EQ(GetLastError(), 5u);
}

/* ---- Line headers and continuation marks ------------------------------------------------ */

std::vector<LogLineHeader> gHeaders;
std::vector<bool> gStarts;

// Takes the place of the output's own write function to see the header. It uses no lock, because
// its test logs from a single thread.
void RecordHeader(LogSink *, const LogLineHeader *header, bool startOfLine, const char *, size_t) {
  gHeaders.push_back(*header);
  gStarts.push_back(startOfLine);
}

TEST(Log, HeadersCarryTimeThreadLevelAndContinuation) {
  LogSink *sink = LogNewCallbackSink("headers", Record, LOG_INFO);
  // Must be replaced before the attach, so that no line goes through the original function.
  sink->write = RecordHeader;
  ASSERT_TRUE(Log_AttachSink(sink));
  LogInfo("a\nb\n");   // F, T
  LogInfo("c\n\n\n");  // F, then line feeds only: F, F
  LogInfo("d");        // F, starts a line
  LogWarning("e\n");   // continues the line: F, not a start
  ASSERT_EQ(gHeaders.size(), 7u);
  // One mark for each header in delivery order: a, b, c, two bare line feeds, d, e. Only b follows
  // another text line of the same message, hence the single T.
  std::string marks;
  for (const LogLineHeader &h : gHeaders) {
    marks += h.continuation;
  }
  EXPECT_EQ(marks, "FTFFFFF");
  // The last entry is false because "d" had no line feed, so "e" carries on the same line although
  // its level differs.
  EXPECT_EQ(gStarts, (std::vector<bool>{true, true, true, true, true, true, false}));
  const LogLineHeader &h = gHeaders.back();
  EXPECT_EQ(h.level, LOG_WARNING);
  EXPECT_TRUE(std::regex_match(h.dateTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(h.millis, std::regex(R"(\.\d{3})")));
  EXPECT_TRUE(std::regex_match(h.zone, std::regex(R"(Z|[+-]\d\d:\d\d)")));
  EXPECT_STREQ(h.thread, "vthread-0");
}

/* ---- Concurrency ---------------------------------------------------------------------------- */

std::atomic<bool> gBlockInside{false};
std::atomic<bool> gInside{false};
std::atomic<bool> gLeave{false};

void BlockingRecord(int32_t level, const char *line) {
  // Record has released gMutex by the time the loop spins, so other threads can still record while
  // this one is parked.
  Record(level, line);
  if (gBlockInside && std::strstr(line, "block") != nullptr) {
    gInside = true;
    while (!gLeave) {
      std::this_thread::yield();
    }
  }
}

TEST(Log, AnotherThreadDeliversWhileOneIsInsideTheCallback) {
  ASSERT_NE(Log_AddCallbackSink(BlockingRecord, LOG_INFO), nullptr);
  gBlockInside = true;
  std::thread blocked([] { LogInfo("block\n"); });
  // From here on the other thread is known to be inside the callback, and it stays there until
  // gLeave is set.
  while (!gInside) {
    std::this_thread::yield();
  }
  // The blocked thread holds no lock: this line is delivered at once, not kept in the ring.
  std::thread other([] { LogInfo("other thread\n"); });
  // A check that continues on failure is needed here: returning early would leave the blocked
  // thread spinning and destroy joinable threads, which ends the process.
  EXPECT_TRUE(WaitForLine("other thread"));
  gLeave = true;
  blocked.join();
  other.join();
}

TEST(Log, DetachWaitsForAThreadInsideTheCallback) {
  LogSink *sink = Log_AddCallbackSink(BlockingRecord, LOG_INFO);
  ASSERT_NE(sink, nullptr);
  gBlockInside = true;
  std::thread blocked([] { LogInfo("block\n"); });
  while (!gInside) {
    std::this_thread::yield();
  }
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    EXPECT_TRUE(Log_SwapSink(sink, nullptr, false));
    detached = true;
  });
  // Waiting for the owner to be cleared gives the next check its meaning: the detacher is already
  // at work, and what still holds it back is the thread in the callback. Reading the output is
  // valid for the same reason.
  while (sink->owner != nullptr) {
    std::this_thread::yield();  // detached from the log, but not yet freed
  }
  EXPECT_FALSE(detached);
  gLeave = true;  // the callback returns into an output that must still exist
  blocked.join();
  detacher.join();
  EXPECT_TRUE(detached);
}

TEST(Log, AttachingWhileAThreadHoldsTheSpareBufferLosesNoBuffer) {
  ASSERT_NE(Log_AddCallbackSink(BlockingRecord, LOG_INFO), nullptr);
  gBlockInside = true;
  // Longer than the stack buffer: formatted in the spare buffer, held until delivery ends.
  std::string line = "block " + std::string(1000, 'x') + "\n";
  // The lambda refers to the local string, which stays alive past the join.
  std::thread blocked([&] { LogInfo("%s", line.c_str()); });
  while (!gInside) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(Log_AttachSink(LogNewCallbackSink("second", Record, LOG_INFO)));
  gLeave = true;  // puts its buffer back into the slot the attach found empty
  blocked.join();
  // The text contains "block" again, but gLeave is already set, so the callback returns without
  // parking.
  LogInfo("%s", line.c_str());  // the buffers still serve
  EXPECT_EQ(Lines().back().text, line);
#if defined(__SANITIZE_ADDRESS__)
  // Run after the join, when the buffer is back in place. A non-zero result would mean leaked
  // memory, and this form of the check reports it without ending the process.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

void NestingRecord(int32_t level, const char *line) {
  Record(level, line);
  // The exact comparison ends the recursion: "inner\n" comes through the same callback but logs
  // nothing further.
  if (std::strcmp(line, "outer\n") == 0) {
    // Must come before gMutex is taken below, because the nested delivery locks it in Record on
    // this same thread.
    LogInfo("inner\n");
    // Delivered at once on this thread, before the outer call returns.
    std::lock_guard<std::mutex> guard(gMutex);
    EXPECT_EQ(gLines.back().text, "inner\n");
  }
}

TEST(Log, ALineLoggedInsideTheCallbackIsDeliveredAtOnce) {
  ASSERT_NE(Log_AddCallbackSink(NestingRecord, LOG_INFO), nullptr);
  LogInfo("outer\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{LOG_INFO, "outer\n"}, {LOG_INFO, "inner\n"}}));
}

// The callback receives just a level and a line, so the output it should detach has to be
// reachable from here.
LogSink *gSelfDetaching = nullptr;

void SelfDetachingRecord(int32_t level, const char *line) {
  Record(level, line);
  // Detaching waits for threads inside the callback, but the calling thread is itself inside. It
  // must not count itself, or this call would never return.
  EXPECT_TRUE(Log_SwapSink(gSelfDetaching, nullptr, false));
}

TEST(Log, ACallbackMayDetachItsOwnOutput) {
  gSelfDetaching = Log_AddCallbackSink(SelfDetachingRecord, LOG_INFO);
  ASSERT_NE(gSelfDetaching, nullptr);
  LogInfo("once\n");
  // No output is left after the first line, so this one goes to the ring and isn't recorded.
  LogInfo("ring\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{LOG_INFO, "once\n"}}));
}

}  // namespace
