#include "heskSdkClient/sspi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkTestSupport.h"
#include "misc/base64.h"

namespace {

using HeskSdkClient::SspiAuthenticate;
using HeskSdkClient::SspiCleanup;
using HeskSdkClient::SspiGenerateClientToken;
using HeskSdkClient::SspiSession;
using HeskSdkClient::SspiState;

constexpr ULONG_PTR kInvalid = HeskSdkClient::kSspiInvalidHalf;

std::string Decode(const std::string &text) {
  uint8_t *bytes = nullptr;
  size_t length = 0;
  EXPECT_TRUE(Base64_DecodeAlloc(text.c_str(), &bytes, &length)) << text;
  std::string out(reinterpret_cast<const char *>(bytes), length);
  free(bytes);
  return out;
}

bool Invalid(const SecHandle &handle) {
  return handle.dwLower == kInvalid && handle.dwUpper == kInvalid;
}

class SspiTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("username", "backupuser"));
    Tandrel::Service::Logger::CreateLogger("sspiTest", Tandrel::Service::kLogTrivia, logger_);
    baseline_ = StandIn_SspiHandleCounts();
  }
  void TearDown() override {
    SspiCleanup(Session());
    StandIn_SspiCounts now = StandIn_SspiHandleCounts();
    EXPECT_EQ(now.credentials, baseline_.credentials);
    EXPECT_EQ(now.contexts, baseline_.contexts);
    StateDirTest::TearDown();
  }

  SspiSession Session() { return {logger_, server_, state_}; }
  void Script(const std::string &settings) { ASSERT_TRUE(StandIn_WriteState("sspi", settings)); }

  bool Authenticate(const std::string *challenge, std::string &token) {
    return SspiAuthenticate(
        Session(),
        challenge != nullptr ? reinterpret_cast<const uint8_t *>(challenge->data()) : nullptr,
        challenge != nullptr ? challenge->size() : 0, token);
  }

  /* The text of the recorded lines of this test's logger, each with its level. */
  static std::vector<std::string> Texts(LogRecorder &log) {
    std::vector<std::string> texts;
    for (const std::string &line : log.Lines()) {
      if (line.starts_with("sspiTest|")) {
        texts.push_back(line.substr(line.find('|') + 1));
      }
    }
    return texts;
  }

  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  std::string server_ = "mgmt.example.test:443";
  SspiState state_;
  StandIn_SspiCounts baseline_{};
};

TEST_F(SspiTest, StateStartsWithBothHandlesInvalidAndNoTable) {
  EXPECT_EQ(state_.functionTable, nullptr);
  EXPECT_EQ(state_.entryPoint, nullptr);
  EXPECT_TRUE(Invalid(state_.context));
  EXPECT_TRUE(Invalid(state_.credentials));
}

TEST_F(SspiTest, FirstAttemptEncodesTheInitialTokenForTheServerHost) {
  struct Case {
    const char *server;
    const char *script;
    const char *bytes;
  };
  const Case kCases[] = {
      {"mgmt.example.test:443", "legs=2\n", "NEG1:backupuser@mgmt.example.test"},
      {"mgmt.example.test", "legs=1\n", "NEG1:backupuser@mgmt.example.test"},
      {"https://mgmt.example.test:8443/sdk", "legs=2\ncomplete=1\n",
       "NEG1:backupuser@mgmt.example.test"},
      {"http://other.example.test/sdk", "legs=1\ncomplete=1\n",
       "NEG1:backupuser@other.example.test"},
      {"[::1]:443", "", "NEG1:backupuser@::1"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.server);
    server_ = c.server;
    Script(c.script);
    std::string token;
    EXPECT_TRUE(Authenticate(nullptr, token));
    EXPECT_EQ(Decode(token), c.bytes);
    std::string expected(Base64_EncodeBound(c.bytes, strlen(c.bytes)), '\0');
    size_t length = 0;
    ASSERT_TRUE(
        Base64_EncodeInto(c.bytes, strlen(c.bytes), expected.data(), expected.size(), &length));
    EXPECT_EQ(token, expected.substr(0, length));
    EXPECT_NE(state_.functionTable, nullptr);
    EXPECT_TRUE(Invalid(state_.context));
    EXPECT_TRUE(Invalid(state_.credentials));
  }
}

TEST_F(SspiTest, FirstAttemptLogsOnlyItsStepsAtTrivia) {
  LogRecorder log;
  std::string token;
  EXPECT_TRUE(Authenticate(nullptr, token));
  std::vector<std::string> expected = {"64|Authenticate with SSPI.", "64|Clean up SSPI.",
                                       "64|Generate client.", "64|Clean up SSPI."};
  EXPECT_EQ(Texts(log), expected);
}

TEST_F(SspiTest, ChallengeAttemptEncodesOnlyTheChallengeStep) {
  struct Case {
    const char *script;
    std::string challenge;
    const char *bytes;
  };
  const Case kCases[] = {
      {"legs=2\n", "srv-challenge", "NEG2:srv-challenge"},
      {"legs=3\n", std::string("a\0b", 3), "NEG2:a"},
      {"legs=2\ncomplete=1\n", "xyz", "NEG2:xyz"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    LogRecorder log;
    std::string token;
    EXPECT_TRUE(Authenticate(&c.challenge, token));
    std::string want =
        c.challenge == std::string("a\0b", 3) ? std::string("NEG2:a\0b", 8) : c.bytes;
    EXPECT_EQ(Decode(token), want);
    std::vector<std::string> expected = {"64|Authenticate with SSPI.", "64|Clean up SSPI.",
                                         "64|Generate client.", "64|Generate client.",
                                         "64|Clean up SSPI."};
    EXPECT_EQ(Texts(log), expected);
    EXPECT_TRUE(Invalid(state_.context));
    EXPECT_TRUE(Invalid(state_.credentials));
  }
}

TEST_F(SspiTest, FailingStepsLogTheirErrorsAndLeaveTheirToken) {
  struct Case {
    const char *name;
    const char *script;
    bool withChallenge;
    std::vector<std::string> errors;
    const char *bytes;
  };
  const Case kCases[] = {
      {"credentials",
       "fail.acquire=0x8009030E\n",
       false,
       {"4|Cannot acquire credentials handle, error -2146893042.",
        "4|Cannot initialize security context, challengeBytes = 0, error -2146893055.",
        "4|Cannot generate client context."},
       ""},
      {"credentials with challenge",
       "fail.acquire=0x8009030E\n",
       true,
       {"4|Cannot acquire credentials handle, error -2146893042.",
        "4|Cannot initialize security context, challengeBytes = 0, error -2146893055.",
        "4|Cannot generate client context."},
       ""},
      {"initial leg",
       "fail.leg1=0x8009030C\n",
       true,
       {"4|Cannot initialize security context, challengeBytes = 0, error -2146893044.",
        "4|Cannot generate client context."},
       ""},
      {"challenge leg",
       "legs=3\nfail.leg2=0x80090308\n",
       true,
       {"4|Cannot initialize security context, challengeBytes = 4, error -2146893048.",
        "4|Cannot generate client context with the challenge token."},
       ""},
      {"completion",
       "legs=1\ncomplete=1\nfail.complete=0x80090300\n",
       false,
       {"4|Cannot complete auth token, error -2146893056.", "4|Cannot generate client context."},
       ""},
  };
  const std::string challenge = "CHAL";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    LogRecorder log;
    std::string token = "stale";
    EXPECT_FALSE(Authenticate(c.withChallenge ? &challenge : nullptr, token));
    EXPECT_EQ(token, "");
    std::vector<std::string> errors;
    for (const std::string &text : Texts(log)) {
      if (text.starts_with("4|")) {
        errors.push_back(text);
      }
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_TRUE(Invalid(state_.context));
    EXPECT_TRUE(Invalid(state_.credentials));
  }
}

TEST_F(SspiTest, MissingPackageFailsWithAnEmptyTokenAndLoadsLater) {
  const char *const kOff[] = {"secur32\n", "SECUR32.DLL\n", "secur32!InitSecurityInterfaceA\n"};
  for (const char *off : kOff) {
    SCOPED_TRACE(off);
    ASSERT_TRUE(StandIn_WriteState("dlls.off", off));
    LogRecorder log;
    std::string token = "stale";
    EXPECT_FALSE(Authenticate(nullptr, token));
    EXPECT_EQ(token, "");
    EXPECT_EQ(state_.functionTable, nullptr);
    std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "64|Authenticate with SSPI.");
    EXPECT_TRUE(texts[1].starts_with("4|")) << texts[1];
  }
  ASSERT_TRUE(StandIn_RemoveState("dlls.off"));
  std::string token;
  EXPECT_TRUE(Authenticate(nullptr, token));
  EXPECT_EQ(Decode(token), "NEG1:backupuser@mgmt.example.test");
}

TEST_F(SspiTest, TableIsLoadedOncePerSession) {
  std::string token;
  ASSERT_TRUE(Authenticate(nullptr, token));
  SecurityFunctionTableA *table = state_.functionTable;
  INIT_SECURITY_INTERFACE_A entry = state_.entryPoint;
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "secur32\n"));
  EXPECT_TRUE(Authenticate(nullptr, token));
  EXPECT_EQ(state_.functionTable, table);
  EXPECT_EQ(state_.entryPoint, entry);
}

TEST_F(SspiTest, StepKeepsHandlesAndCleanupTwiceFreesNothingTheSecondTime) {
  std::string token;
  ASSERT_TRUE(Authenticate(nullptr, token));  // loads the table
  uint8_t *buffer = nullptr;
  size_t length = 99;
  ASSERT_TRUE(SspiGenerateClientToken(Session(), nullptr, 0, &buffer, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length),
            "NEG1:backupuser@mgmt.example.test");
  EXPECT_FALSE(Invalid(state_.context));
  EXPECT_FALSE(Invalid(state_.credentials));
  StandIn_SspiCounts held = StandIn_SspiHandleCounts();
  EXPECT_EQ(held.credentials, baseline_.credentials + 1);
  EXPECT_EQ(held.contexts, baseline_.contexts + 1);

  LogRecorder log;
  SspiCleanup(Session());
  SspiCleanup(Session());
  StandIn_SspiCounts after = StandIn_SspiHandleCounts();
  EXPECT_EQ(after.credentials, baseline_.credentials);
  EXPECT_EQ(after.contexts, baseline_.contexts);
  EXPECT_EQ(Texts(log), (std::vector<std::string>{"64|Clean up SSPI.", "64|Clean up SSPI."}));
  free(buffer);
}

TEST_F(SspiTest, NoLogLineCarriesTheToken) {
  const std::string challenge = "secret-challenge";
  LogRecorder log;
  std::string token;
  ASSERT_TRUE(Authenticate(&challenge, token));
  for (const std::string &line : log.Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("NEG"), std::string::npos) << line;
    EXPECT_EQ(line.find(challenge), std::string::npos) << line;
  }
}

}  // namespace
