/* The host commands print their steps on stdout: a run of one with stdout sent to a file. */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

/* The command's status; what it printed goes through `file` into `output`. */
inline int HostStdout_Run(const std::string &file, const std::function<int()> &command,
                          std::string *output) {
  fflush(stdout);
  FILE *saved = fdopen(dup(fileno(stdout)), "w");
  EXPECT_NE(freopen(file.c_str(), "w", stdout), nullptr);
  int status = command();
  fflush(stdout);
  dup2(fileno(saved), fileno(stdout));
  fclose(saved);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  *output = text.str();
  return status;
}
