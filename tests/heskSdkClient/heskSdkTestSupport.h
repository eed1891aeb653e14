/*
 * Support for the management client's tests: the recorder of the runtime's log lines and a stand-in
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
#include <string>
#include <vector>

#include "support/logLines.h"
#include "support/stateDir.h"
#include "tandrel/tandrel.h"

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
