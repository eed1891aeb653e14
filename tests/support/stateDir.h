/*
 * A fixture base for tests of code that meets the platform stand-ins: each test gets its own
 * state directory (STANDIN_STATE_DIR) and a scratch directory beside it, both removed at the end.
 * "C:" stays "/", so host paths under the scratch directory are C: paths.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "win32/standinState.h"

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestor-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/state");
    std::filesystem::create_directories(root_ + "/scratch");
    setenv("STANDIN_STATE_DIR", (root_ + "/state").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  /* Host path of the scratch directory and its Windows form. */
  std::string Scratch() const { return root_ + "/scratch"; }
  std::string WinScratch() const {
    std::string out = "C:" + Scratch();
    for (char &c : out) {
      c = c == '/' ? '\\' : c;
    }
    return out;
  }

  /* The bytes of a file below the scratch directory, written and read back. */
  void WriteScratch(const std::string &name, const std::string &bytes) const {
    std::ofstream(Scratch() + "/" + name, std::ios::binary) << bytes;
  }
  std::string ReadScratch(const std::string &name) const {
    std::ifstream in(Scratch() + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::string root_;
};
