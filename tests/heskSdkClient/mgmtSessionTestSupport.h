/*
 * A fixture for tests of management sessions: its own state directory, the simulated management
 * server on the basic fixture with its thumbprint in the thumbprint table (as the transport front
 * end fills it), a recorder of log lines, and bounded polling on conditions.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "heskSdkClient/heskSdkTestSupport.h"
#include "heskSdkClient/rpcConnection.h"
#include "support/pinnedThumbprint.h"
#include "support/simulatedServer.h"

constexpr const char *kTestUser = "backupadmin";
constexpr const char *kTestPassword = "s3cret-Pa55";

/* Polls the condition every millisecond until it holds; false after `limitMs` without it. */
inline bool WaitFor(const std::function<bool()> &condition, int limitMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class MgmtSessionTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("username", "backupuser"));
    server_.AddUser(kTestUser, kTestPassword);
    server_.Start();
    // Counted with the test's own registrations, which a test may release all of.
    PinServerThumbprint(server_.GetThumbprint());
  }
  void TearDown() override {
    HeskSdkClient::SetKeepAlivePeriod(60000000);
    server_.Stop();
    while (pinned_ > 0) {
      UnpinLoopbackThumbprint();
      pinned_--;
    }
    StateDirTest::TearDown();
  }

  /* Registers the thumbprint the front end would give for 127.0.0.1. */
  void PinServerThumbprint(const std::string &thumbprint) {
    ASSERT_TRUE(PinLoopbackThumbprint(thumbprint));
    pinned_++;
  }

  Tandrel::Ref<HeskSdkClient::RpcConnection> Connect(const std::string &cookie = "",
                                                     const std::string &loggerName = "transport") {
    return server_.Connect(loggerName, cookie);
  }

  Tandrel::Ref<HeskSdkClient::RpcConnection> LoggedIn(const std::string &loggerName = "transport") {
    return server_.LogIn(kTestUser, kTestPassword, loggerName);
  }

  /* Later reads see only the lines recorded from now on. */
  void ClearLog() { logMark_ = log_.Lines().size(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(logMark_));
    return lines;
  }

  /* The session cookie a logged-in session's last call of the method carried, as it sent it. */
  std::string CookieOfLast(const std::string &method) { return server_.CookieOfLast(method); }

  /* The recorded texts of one logger's lines, each as "level|text". */
  std::vector<std::string> Texts(const std::string &loggerName) {
    std::vector<std::string> texts;
    for (const std::string &line : Lines()) {
      if (line.starts_with(loggerName + "|")) {
        texts.push_back(line.substr(loggerName.size() + 1));
      }
    }
    return texts;
  }
  /* Lines of the logger whose text begins with the prefix (given as "level|text"). */
  int CountLines(const std::string &loggerName, const std::string &prefix) {
    int count = 0;
    for (const std::string &text : Texts(loggerName)) {
      count += text.starts_with(prefix) ? 1 : 0;
    }
    return count;
  }
  /* True when no recorded line holds the text. */
  bool NeverLogged(const std::string &secret) { return log_.NeverHeld(secret); }

  SimulatedServer server_{"basic"};
  LogRecorder log_;
  size_t logMark_ = 0;
  int pinned_ = 0;
};
