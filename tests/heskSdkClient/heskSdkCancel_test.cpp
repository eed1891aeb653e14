/* Cancellation with the switch on: requested, raised once per request, never reset. */
#include <gtest/gtest.h>

#include <string>

#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkTestSupport.h"

namespace {

/* The message CheckCancel throws, or "" when it returns. */
std::string CheckResult() {
  try {
    HeskSdkClient::CheckCancel();
  } catch (const HeskSdkClient::HeskSdkException &e) {
    return e.GetMessage().empty() ? "<empty>" : e.GetMessage();
  }
  return "";
}

TEST(CancelEnabled, EachRequestRaisesItsReasonOnce) {
  LogRecorder log;
  HeskSdkClient::SetCancelEnabled(true);
  ASSERT_TRUE(HeskSdkClient::IsCancelEnabled());
  EXPECT_FALSE(HeskSdkClient::IsCancelRequested());
  EXPECT_EQ(CheckResult(), "");

  struct Step {
    const char *request;  // nullptr: no request before the checks
    const char *firstCheck;
    bool requestedAfter;
  };
  const Step kSteps[] = {
      {"Connection to server was lost.", "Connection to server was lost.", true},
      {nullptr, "", true},
      {"Second reason", "Second reason", true},
      {nullptr, "", true},
      {"Operation canceled by user.", "Operation canceled by user.", true},
  };
  size_t requests = 0;
  for (const Step &step : kSteps) {
    SCOPED_TRACE(step.request != nullptr ? step.request : "(no request)");
    if (step.request != nullptr) {
      HeskSdkClient::RequestCancel(step.request);
      ++requests;
      EXPECT_TRUE(HeskSdkClient::IsCancelRequested());
    }
    EXPECT_EQ(CheckResult(), step.firstCheck);
    EXPECT_EQ(CheckResult(), "");
    EXPECT_EQ(HeskSdkClient::IsCancelRequested(), step.requestedAfter);
  }

  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), requests);
  for (const std::string &line : lines) {
    EXPECT_EQ(line.substr(line.find('|')), "|4|Preparing to cancel, please wait...");
  }
}

}  // namespace
