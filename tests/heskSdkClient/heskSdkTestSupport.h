/*
 * Support for the management client's tests: a recorder of the runtime's log lines and a stand-in
 * command interpreter that records the program path and arguments it was started with.
 */
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "tandrel/tandrel.h"

/* Every line written to the application's log while it is attached. */
class RecordingLogWriter : public Tandrel::ObjectImpl, public virtual Tandrel::Service::LogWriter {
 public:
  void Write(const std::string &loggerName, int32_t level, const std::string &text) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(loggerName + "|" + std::to_string(level) + "|" + text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogRecorder {
 public:
  LogRecorder() : writer_(new RecordingLogWriter) {
    Tandrel::Service::GetApp()->AddLogWriter(writer_);
  }
  ~LogRecorder() { Tandrel::Service::GetApp()->RemoveLogWriter(writer_); }
  std::vector<std::string> Lines() { return writer_->Lines(); }
  /* True when no recorded line holds the text: secrets stay out of the log. */
  bool NeverHeld(const std::string &text) {
    for (const std::string &line : Lines()) {
      if (line.find(text) != std::string::npos) {
        return false;
      }
    }
    return true;
  }

 private:
  Tandrel::Ref<RecordingLogWriter> writer_;
};

/*
 * A scratch directory "root" whose "system32\cmd.exe" is a small program of the test: it writes
 * its argv (argv[0] included), each ended by a NUL, to "args" beside itself and exits with the
 * number in "exitcode" there.
 */
class InterpreterTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(Scratch() + "/root/system32");
    std::ofstream(Interpreter()) << "#!/bin/sh\n"
                                    "d=$(dirname \"$0\")\n"
                                    "printf '%s\\0' \"$0\" \"$@\" > \"$d/args\"\n"
                                    "exit $(cat \"$d/exitcode\")\n";
    ASSERT_EQ(chmod(Interpreter().c_str(), 0755), 0);
    SetExitCode(0);
  }

  std::string Interpreter() const { return Scratch() + "/root/system32/cmd.exe"; }
  std::string WinRoot() const { return WinScratch() + "\\root"; }
  void SetExitCode(int code) const { WriteScratch("root/system32/exitcode", std::to_string(code)); }
  bool Started() const { return std::filesystem::exists(Scratch() + "/root/system32/args"); }

  /* The interpreter's argv as it received it. */
  std::vector<std::string> ReceivedArgs() const {
    std::string bytes = ReadScratch("root/system32/args");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
      args.push_back(bytes.substr(start, nul - start));
      start = nul + 1;
    }
    return args;
  }
};

/*
 * Runs the body in a child process of its own: a cancellation is process-wide and never
 * withdrawn. The alarm bounds a body that hangs.
 */
inline void RunInChild(const std::function<void()> &body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(120);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
