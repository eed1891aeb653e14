/*
 * The plug-in's logging: level names and mapping, the host log writer's pieces, its
 * installation under "hook" and the runtime set-up.
 */
#include "pluginLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "heskSdkClient/heskSdkTestSupport.h"

namespace {

using Tandrel::Ref;
using Tandrel::Service::GetApp;

// Guards both vectors below. A hook is a bare function taking just the text, with no context
// argument, so what it receives has to go into globals. The concurrent test calls HookA from four
// threads, hence the lock.
std::mutex gReceivedMutex;
std::vector<std::string> gReceived;  // what HookA received
std::vector<std::string> gReceivedB;

void HookA(const char *text) {
  std::lock_guard<std::mutex> hold(gReceivedMutex);
  gReceived.push_back(text);
}

void HookB(const char *text) {
  std::lock_guard<std::mutex> hold(gReceivedMutex);
  gReceivedB.push_back(text);
}

// Takes the global by reference and copies it under the lock, so the caller can compare the result
// without holding anything. Calling it with gReceivedMutex already held would deadlock, since
// std::mutex is not recursive.
std::vector<std::string> Received(const std::vector<std::string> &which) {
  std::lock_guard<std::mutex> hold(gReceivedMutex);
  return which;
}

class PluginLogTest : public ::testing::Test {
 protected:
  // The received lines and the default logger outlive a single test, so the lines are emptied here
  // and the level is remembered for TearDown.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(gReceivedMutex);
      gReceived.clear();
      gReceivedB.clear();
    }
    logger_ = GetApp()->GetDefaultLogger();
    savedLevel_ = logger_->GetLevel();
  }
  void TearDown() override {
    // The installed writer belongs to the application, not to the fixture. Without this a hook
    // from one test would go on collecting lines in the next.
    GetApp()->SetLogWriter("hook", nullptr);
    logger_->SetLevel(savedLevel_);
  }

  Ref<Tandrel::Service::Logger> logger_;
  int32_t savedLevel_ = 0;
};

TEST(PluginLogLevelNameTest, NamesFollowTheLevelsAndClampAtBothEnds) {
  struct Case {
    int32_t level;
    const char *name;
  };
  // Levels below 0 clamp to "none" and levels above 6 to "trivia". INT32_MIN is the lowest
  // possible input and must still land on the lower end.
  const Case kCases[] = {{-3, "none"},   {0, "none"},        {1, "panic"},   {2, "error"},
                         {3, "warning"}, {4, "info"},        {5, "verbose"}, {6, "trivia"},
                         {9, "trivia"},  {INT32_MIN, "none"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(PluginLogLevelName(c.level), c.name);
  }
}

TEST_F(PluginLogTest, PluginLevelsMapToRuntimeLevels) {
  struct Case {
    int32_t pluginLevel;
    int32_t loggerLevel;
    const char *expected;  // "" for no line
  };
  // Plug-in levels 1 to 7 become the powers of two 1 to 64, so 4 gives 8 and 7 gives 64; a level
  // outside that range is logged as 32. The logger's level is an upper bound: at 8, plug-in level
  // 4 (8) passes and level 5 (16) yields no line.
  const Case kCases[] = {
      {1, 64, "1|line"},  {2, 64, "2|line"},   {3, 64, "4|line"},  {4, 64, "8|line"},
      {5, 64, "16|line"}, {6, 64, "32|line"},  {7, 64, "64|line"}, {0, 64, "32|line"},
      {8, 64, "32|line"}, {-1, 64, "32|line"}, {5, 8, ""},         {4, 8, "8|line"},
      {7, 32, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.pluginLevel) + " at " + std::to_string(c.loggerLevel));
    LogRecorder recorder;
    logger_->SetLevel(c.loggerLevel);
    PluginLog(c.pluginLevel, "%s", "line");
    std::vector<std::string> expected;
    // With no line expected the vector stays empty, so the comparison also fails if an empty line
    // is logged.
    if (*c.expected != '\0') {
      expected.push_back(std::string("Default|") + c.expected);
    }
    EXPECT_EQ(recorder.Lines(), expected);
  }
}

TEST_F(PluginLogTest, MessagesAreFormattedByTheSystemEngineAndCutAt1023Bytes) {
  LogRecorder recorder;
  logger_->SetLevel(64);
  std::string longText(3000, 'x');
  PluginLog(4, "ScsiEnum_AddExtraDevice: added %s", "\\\\.\\PhysicalDrive7");
  // I64 is the Windows C runtime's 64-bit size prefix. 2 to the power 40 does not fit in 32 bits,
  // so a formatter that read a 32-bit argument would show a different number and shift the
  // arguments after it.
  PluginLog(4, "%I64u %d%% %s", uint64_t{1} << 40, -5, "%1");
  PluginLog(4, "%s", longText.c_str());
  std::vector<std::string> lines = recorder.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Default|8|ScsiEnum_AddExtraDevice: added \\\\.\\PhysicalDrive7");
  EXPECT_EQ(lines[1], "Default|8|1099511627776 -5% %1");  // "%1" is text, not a place
  EXPECT_EQ(lines[2], "Default|8|" + std::string(1023, 'x'));
}

TEST_F(PluginLogTest, WriteHandsOnPiecesOfAtMost32767Bytes) {
  struct Case {
    int32_t length;
    std::vector<size_t> pieces;
  };
  const Case kCases[] = {
      {0, {}},
      {-4, {}},
      {1, {1}},
      {32767, {32767}},
      {32768, {32767, 1}},
      {2 * 32767 + 5, {32767, 32767, 5}},
  };
  // The letters repeat every 26 bytes, and 32767 leaves 7 when divided by 26, so the second piece
  // must start with 'h'. A piece taken from the wrong offset, such as the start again, would
  // differ.
  std::string bytes(3 * 32767, '\0');
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>('a' + i % 26);
  }
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.length);
    {
      std::lock_guard<std::mutex> hold(gReceivedMutex);
      gReceived.clear();
    }
    Ref<qelKestor::HookWriter> writer = Tandrel::MakeRef<qelKestor::HookWriter>();
    writer->Write(bytes.data(), c.length);  // no callback yet: nothing
    writer->SetCallback(HookA);
    writer->Write(bytes.data(), c.length);
    std::vector<std::string> received = Received(gReceived);
    // Stops the test on a wrong count, because the loop below indexes c.pieces by the number of
    // received pieces.
    ASSERT_EQ(received.size(), c.pieces.size());
    size_t offset = 0;
    for (size_t i = 0; i < received.size(); i++) {
      EXPECT_EQ(received[i], bytes.substr(offset, c.pieces[i]));
      offset += c.pieces[i];
    }
  }
}

TEST_F(PluginLogTest, ConcurrentWritesNeverMixTheirBytes) {
  Ref<qelKestor::HookWriter> writer = Tandrel::MakeRef<qelKestor::HookWriter>();
  writer->SetCallback(HookA);
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (char fill : {'a', 'b', 'c', 'd'}) {
    threads.emplace_back([writer, fill] {
      // 40000 bytes exceed one piece, so a write arrives as 32767 and 7233 bytes. Four threads
      // with 50 rounds give 400 pieces.
      std::string text(40000, fill);
      for (int i = 0; i < kRounds; i++) {
        writer->Write(text.data(), static_cast<int32_t>(text.size()));
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  std::vector<std::string> received = Received(gReceived);
  ASSERT_EQ(received.size(), 4u * kRounds * 2);
  // Checks that a piece holds one thread's letter throughout. The order in which pieces of
  // different threads arrive is not checked.
  for (const std::string &piece : received) {
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(piece.find_first_not_of(piece[0]), std::string::npos);
  }
}

TEST_F(PluginLogTest, TheHookReceivesEveryRuntimeLineAndALaterInstallationReplacesIt) {
  logger_->SetLevel(64);
  InstallHookWriter("hook", HookA);
  Tandrel::Service::LogInternal(logger_, 64, "Found vm %1", "moref:vm-101");
  // The line before gets a newline added on its way to the hook; this one has its own and must not
  // get a second.
  Tandrel::Service::LogInternal(logger_, 4, "ends in a newline\n");
  InstallHookWriter("hook", nullptr);  // changes nothing
  Tandrel::Service::LogInternal(logger_, 8, "still A");
  InstallHookWriter("hook", HookB);
  Tandrel::Service::LogInternal(logger_, 8, "only B");
  EXPECT_EQ(Received(gReceived), (std::vector<std::string>{"Found vm moref:vm-101\n",
                                                           "ends in a newline\n", "still A\n"}));
  EXPECT_EQ(Received(gReceivedB), (std::vector<std::string>{"only B\n"}));
}

TEST_F(PluginLogTest, SetupStartsTheRuntimeWithThePluginsConfigurationAndInstallsTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // each case in a process not started yet
  struct Case {
    uint32_t level;
    const char *levelName;
  };
  // 0xffffffff would be -1 as a signed level and clamp to "none"; expecting "trivia" shows that
  // the set-up treats it as a large unsigned value.
  const Case kCases[] = {{6, "trivia"}, {3, "warning"}, {0, "none"}, {0xffffffffu, "trivia"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.level);
    // Runs in the child process of the death test, so its changes to the application and to
    // gReceived are lost to the parent, which sees the exit code and what was printed to stderr.
    auto check = [&] {
      PluginLogSetup(c.level, HookA);
      std::string settings;
      for (const char *key : {"log/level", "log/outputToConsole", "log/outputToFiles",
                              "log/subsystem", "tandrel/sysCommand/enable",
                              "tandrel/quickExitInAtExit"}) {
        settings += GetApp()->GetConfig(key) + "|";
      }
      // Lets the error line through whatever level the case configured, so the "none" case can
      // test the hook as well.
      logger_->SetLevel(Tandrel::Service::kLogWarning);
      Tandrel::Service::LogInternal(logger_, Tandrel::Service::kLogError, "hooked");
      std::string expected = std::string(c.levelName) + "|false|false|KestorPlugin|false|false|";
      std::fprintf(stderr, "settings %s, received %zu\n", settings.c_str(),
                   Received(gReceived).size());
      return settings == expected && Received(gReceived) == std::vector<std::string>{"hooked\n"};
    };
    EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PluginLogTest, ARuntimeStartedAlreadyKeepsTheHostsLogLevel) {
  // What the transport table's Init does before the "san" plug-in sets its logging up.
  Tandrel::Service::InitApp();
  GetApp()->SetConfig("log/level", "error");
  PluginLogSetup(6, HookA);
  EXPECT_EQ(GetApp()->GetConfig("log/level"), "error");
  Ref<Tandrel::Service::Logger> later;
  // A logger created after the set-up shows the level really in effect, not just the configuration
  // string.
  Tandrel::Service::Logger::CreateLogger("later", later);
  EXPECT_EQ(later->GetLevel(), Tandrel::Service::kLogError);
  logger_->SetLevel(Tandrel::Service::kLogWarning);
  Tandrel::Service::LogInternal(logger_, Tandrel::Service::kLogError, "hooked");
  EXPECT_EQ(Received(gReceived), (std::vector<std::string>{"hooked\n"}));
  GetApp()->SetConfig("log/level", "");
}

}  // namespace
