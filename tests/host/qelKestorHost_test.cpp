/* The host stand-in: its callbacks, its fault query, its path form and its module loading. */
#include "host/qelKestorHost.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The host's callbacks take a va_list, which only a variadic function can build, so the tests
// reach them through this one.
void Call(KestorPluginLogFunc function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  function(format, args);
  va_end(args);
}

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    QelKestorHost::ClearLogLines();
    QelKestorHost::ClearFaults();
  }
};

TEST_F(HostTest, CallbacksRecordEachLineWithItsKind) {
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  Call(callbacks.log, "%s", "Found vm moref:vm-101\n");
  Call(callbacks.warning, "San transport error: %s.", "lease lost");
  Call(callbacks.log, "%d of %d", 1, 2);
  // The kind goes in front and the formatted text stays as it was: the first line keeps its
  // newline and the others gain none.
  EXPECT_EQ(QelKestorHost::GetLogLines(),
            (std::vector<std::string>{"log: Found vm moref:vm-101\n",
                                      "warning: San transport error: lease lost.", "log: 1 of 2"}));
  QelKestorHost::ClearLogLines();
  EXPECT_TRUE(QelKestorHost::GetLogLines().empty());
}

TEST_F(HostTest, PanicRecordsTheLineOnStderrAndAborts) {
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  // EXPECT_DEATH runs the call in a child process, so the abort does not end this program; the
  // pattern is matched against the child's stderr.
  EXPECT_DEATH(Call(callbacks.panic, "NOT_REACHED %s:%d", "lib/x.cpp", 7),
               "panic: NOT_REACHED lib/x.cpp:7");
}

TEST_F(HostTest, TheFaultQueryAnswersTheFaultsSetWithTheirParameters) {
  struct Case {
    uint32_t id;
    bool enabled;
    uint32_t parameter;
  };
  QelKestorHost::SetFault(0, 0);
  QelKestorHost::SetFault(3, 256);
  QelKestorHost::SetFault(3, 3);  // the later setting holds
  const Case kCases[] = {{0, true, 0}, {3, true, 3}, {1, false, 99}, {6, false, 99}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.id);
    // No fault is set with 99, so finding it afterwards shows that a disabled fault leaves the
    // caller's variable alone.
    uint32_t parameter = 99;
    EXPECT_EQ(QelKestor_IsFaultEnabled_Func(c.id, &parameter), c.enabled);
    EXPECT_EQ(parameter, c.parameter);
  }
  // A caller that wants only the yes or no may pass null for the parameter.
  EXPECT_TRUE(QelKestor_IsFaultEnabled_Func(3, nullptr));
  QelKestorHost::ClearFaults();
  EXPECT_FALSE(QelKestor_IsFaultEnabled_Func(3, nullptr));
}

TEST_F(HostTest, PathsGoToThePlugInInWindowsForm) {
  EXPECT_EQ(QelKestorHost::WindowsPath("/tmp/kestor-host-1/tmp"), "C:\\tmp\\kestor-host-1\\tmp");
  EXPECT_EQ(QelKestorHost::WindowsPath("/"), "C:\\");
}

TEST_F(HostTest, TheDiskPlugInsOfAModuleAreItsExportedList) {
  QelKestorHost::Plugin module(TABLE_MODULE);
  EXPECT_EQ(module.Transport(), nullptr);
  KestorPluginList descriptors = module.DiskPlugins();
  ASSERT_NE(descriptors, nullptr);
  ASSERT_NE(descriptors[0], nullptr);
  EXPECT_STREQ(descriptors[0]->name, "tmod");
  EXPECT_EQ(descriptors[0]->type, 2u);
  // Calling through the descriptor shows that its function pointers lead into the loaded module;
  // the list then ends with a null entry.
  EXPECT_EQ(descriptors[0]->open("x", 0, nullptr), QEL_E_FAIL);
  EXPECT_EQ(descriptors[1], nullptr);
}

TEST_F(HostTest, AModuleWithoutTablesHasNoneAndAMissingOneIsRefused) {
  QelKestorHost::Plugin self("");  // this program exports no table
  EXPECT_EQ(self.Transport(), nullptr);
  EXPECT_EQ(self.DiskPlugins(), nullptr);
  EXPECT_THROW(QelKestorHost::Plugin("/nonexistent/libkestorPlugin.so"), std::runtime_error);
}

}  // namespace
