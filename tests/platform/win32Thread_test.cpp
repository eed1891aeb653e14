#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "win32/win32.h"
#include "win32/win32File.h"

namespace {

struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  DWORD threadId = 0;
};

DWORD WaitAtTheGate(void *parameter) {
  auto *gate = static_cast<Gate *>(parameter);
  gate->threadId = GetCurrentThreadId();
  gate->opened.wait_for(std::chrono::seconds(30));
  return 7;
}

TEST(Win32Thread, CreatedThreadIsJoinedThroughItsHandleAndReportsItsResult) {
  Gate gate;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtTheGate, &gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  gate.open.set_value();
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(gate.threadId, id);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Win32Thread, AThreadMayOutliveItsClosedHandle) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtTheGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(CloseHandle(thread));
  gate.open.set_value();  // it ends on its own; nothing of it is left behind
  HANDLE other = CreateThread(nullptr, 0, WaitAtTheGate, &gate, 0, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
  CloseHandle(other);
}

}  // namespace
