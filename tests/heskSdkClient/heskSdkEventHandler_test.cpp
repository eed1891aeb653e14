/* The event-handler script runner with a script path and an interpreter of the test's own. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkTestSupport.h"

namespace {

class EventHandler : public InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    WriteScratch("handler.bat", "rem event handler\r\n");
    HeskSdkClient::SetEventHandlerRoot(WinRoot());
    HeskSdkClient::SetEventHandlerScript(Script());
  }
  void TearDown() override {
    HeskSdkClient::SetEventHandlerScript("");
    HeskSdkClient::SetEventHandlerRoot("");
    InterpreterTest::TearDown();
  }
  std::string Script() const { return WinScratch() + "\\handler.bat"; }

  /* The message RunEventHandler throws, or "" when it returns. */
  std::string Run(const std::string &event, const std::string &s1, const std::string &s2,
                  const std::string &result, const std::string &extra) {
    try {
      HeskSdkClient::RunEventHandler(event, s1, s2, result, extra);
    } catch (const HeskSdkClient::HeskSdkException &e) {
      return e.GetMessage();
    }
    return "";
  }
};

TEST_F(EventHandler, InterpreterReceivesExactlyTheArgumentList) {
  struct Case {
    const char *event, *s1, *s2, *result, *extra;
    std::vector<std::string> tail;  // after "/C" and the script, before the closing quote
  };
  const Case kCases[] = {
      {"pre-snapshot-create", "vm-1", "snap", "", "", {"pre-snapshot-create", "vm-1", "snap"}},
      {"post-snapshot-create",
       "vm-1",
       "snap",
       "success",
       "",
       {"post-snapshot-create", "vm-1", "snap", "success"}},
      {"post-snapshot-delete", "", "", "fail", "", {"post-snapshot-delete", "fail"}},
      {"pre-snapshot-delete", "", "snap", "", "x", {"pre-snapshot-delete", "snap", "x"}},
      {"", "", "", "", "", {}},
      // Texts from the server stay single arguments: blanks, quotes and the interpreter's
      // metacharacters reach the program as they are and start nothing.
      {"post-snapshot-create",
       "My VM & del /q C:\\*",
       "a\"b | calc",
       "success",
       "%PATH% ^ < > ( )",
       {"post-snapshot-create", "My VM & del /q C:\\*", "a\"b | calc", "success",
        "%PATH% ^ < > ( )"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.event);
    ASSERT_EQ(Run(c.event, c.s1, c.s2, c.result, c.extra), "");
    std::vector<std::string> expected{Interpreter(), "/C", Script()};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    expected.push_back("\"");
    EXPECT_EQ(ReceivedArgs(), expected);
  }
}

TEST_F(EventHandler, FailuresCarryTheScriptAndEvent) {
  struct Case {
    int exitCode;
    std::string expected;
  };
  const Case kCases[] = {
      {0, ""},
      {3, "The event handler " + Script() + "(post-snapshot-create) failed with error code 3"},
      {255, "The event handler " + Script() + "(post-snapshot-create) failed with error code 255"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.exitCode);
    SetExitCode(c.exitCode);
    EXPECT_EQ(Run("post-snapshot-create", "vm", "snap", "success", ""), c.expected);
  }
}

TEST_F(EventHandler, MissingScriptStartsNothing) {
  const std::string kScripts[] = {WinScratch() + "\\missing.bat", ""};
  for (const std::string &script : kScripts) {
    SCOPED_TRACE(script);
    HeskSdkClient::SetEventHandlerScript(script);
    EXPECT_EQ(Run("pre-snapshot-create", "vm", "snap", "", ""), "");
    EXPECT_FALSE(Started());
  }
}

TEST_F(EventHandler, InterpreterThatCannotStartIsReported) {
  const std::string kRoots[] = {WinScratch() + "\\noSuchRoot", "Q:\\unmapped"};
  for (const std::string &root : kRoots) {
    SCOPED_TRACE(root);
    HeskSdkClient::SetEventHandlerRoot(root);
    EXPECT_EQ(Run("pre-snapshot-delete", "vm", "snap", "", ""),
              "Failed to execute the event handler " + Script() + "(pre-snapshot-delete)");
  }
}

}  // namespace
