#include "misc/util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/logLines.h"
#include "support/stateDir.h"

namespace {

class UtilExpandTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(StandIn_WriteState("username", "tester"));
    setenv("KESTOR_T", "v", 1);
    unsetenv("KESTOR_UNSET");
    unsetenv("PID");
    unsetenv("USER");
  }

  /* The result (or "NULL") and the lines logged meanwhile. */
  std::string Expand(const std::string &name, std::vector<std::string> *logged) {
    LogLines_Clear();
    char *result = Util_ExpandString(name.c_str());
    std::string text = result != nullptr ? result : "NULL";
    free(result);
    *logged = LogLines_All();
    return text;
  }
};

TEST_F(UtilExpandTest, VariablesAreReplacedAndTheRestKept) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    std::string name;
    std::string expected;
    std::string logged;  // the one line logged, or empty
  };
  const Case kCases[] = {
      {"plain.log", "plain.log", ""},
      {"$PID.log", pid + ".log", ""},
      {"x-$pid", "x-" + pid, ""},
      {"$USER.log", "tester.log", ""},
      {"$User", "tester", ""},
      {"$KESTOR_T/$KESTOR_T$KESTOR_T.", "v/vv.", ""},
      {"~/x", "~/x", ""},
      {"~$KESTOR_T", "~v", ""},
      {"a$", "a$", ""},
      {"${KESTOR_T}", "${KESTOR_T}", ""},  // the brace ends the name at the bare "$"
      {"$KESTOR_UNSET/x", "$KESTOR_UNSET/x",
       "Environment variable 'KESTOR_UNSET' not defined in '$KESTOR_UNSET/x'.\n"},
      {std::string(100, '$'), std::string(100, '$'), ""},
      {std::string(101, '$'), "NULL",
       "Util_ExpandString: Filename \"" + std::string(101, '$') + "\" has too many chunks.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logged;
    EXPECT_EQ(Expand(c.name, &logged), c.expected);
    EXPECT_EQ(logged,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST_F(UtilExpandTest, SetVariablesWinOverTheFallbacks) {
  setenv("PID", "p", 1);
  setenv("USER", "u", 1);
  std::vector<std::string> logged;
  EXPECT_EQ(Expand("$PID-$USER", &logged), "p-u");
}

TEST_F(UtilExpandTest, AUserNameThatCannotBeReadIsUnknown) {
  ASSERT_TRUE(StandIn_WriteState("username", std::string(120, 'a')));  // over 100 units
  std::vector<std::string> logged;
  EXPECT_EQ(Expand("$USER", &logged), "unknown");
}

}  // namespace
