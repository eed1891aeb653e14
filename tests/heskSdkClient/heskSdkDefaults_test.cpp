/* The process-wide settings as the library starts: cancellation off, no event-handler script. */
#include <gtest/gtest.h>

#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkTestSupport.h"

namespace {

TEST(CancelDefaults, RequestsHaveNoEffectWhileCancellationIsOff) {
  struct Case {
    const char *reason;
  };
  const Case kCases[] = {{"Connection to server was lost."}, {""}, {"Operation canceled by user."}};
  LogRecorder log;
  EXPECT_FALSE(HeskSdkClient::IsCancelEnabled());
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.reason);
    HeskSdkClient::RequestCancel(c.reason);
    EXPECT_FALSE(HeskSdkClient::IsCancelRequested());
    EXPECT_NO_THROW(HeskSdkClient::CheckCancel());
    EXPECT_NO_THROW(HeskSdkClient::CheckCancel());
  }
  EXPECT_TRUE(log.Lines().empty());
}

using EventHandlerDefaults = InterpreterTest;

TEST_F(EventHandlerDefaults, NoScriptStartsNothing) {
  // The interpreter's directory alone does not make the handler run: no script path is set.
  HeskSdkClient::SetEventHandlerRoot(WinRoot());
  for (const char *event : {"pre-snapshot-create", "post-snapshot-create", "pre-snapshot-delete",
                            "post-snapshot-delete"}) {
    SCOPED_TRACE(event);
    EXPECT_NO_THROW(HeskSdkClient::RunEventHandler(event, "vm", "snapshot", "success", ""));
  }
  EXPECT_FALSE(Started());
}

}  // namespace
