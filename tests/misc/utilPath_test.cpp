#include "misc/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/stateDir.h"

namespace {

class UtilPathTest : public StateDirTest {};

TEST_F(UtilPathTest, LocalLongPathOnlyLengthensLocalPaths) {
  std::filesystem::create_directories(Scratch() + "/Dir");
  std::ofstream(Scratch() + "/Dir/File.txt") << "x";
  const std::string asked = WinScratch() + "\\dir\\file.txt";
  const std::string onDisk = WinScratch() + "\\Dir\\File.txt";
  struct Case {
    const char *path;
    const char *expected;  // NULL: NULL
    bool remote;           // C: reports a network drive
  };
  const Case kCases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"\\\\server\\share\\a", "\\\\server\\share\\a", false},
      {"//server/share/a", "//server/share/a", false},
      {"\\/x", "\\/x", false},
      {asked.c_str(), onDisk.c_str(), false},
      {asked.c_str(), asked.c_str(), true},
      {"c:relative", nullptr, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "NULL");
    ASSERT_TRUE(c.remote ? StandIn_WriteState("volumes/c", "type 4\n")
                         : StandIn_RemoveState("volumes/c"));
    char *result = Util_LocalLongPath(c.path);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_STREQ(result, c.expected);
    }
    free(result);
  }
}

}  // namespace
