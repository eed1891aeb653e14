#include "heskSdkClient/rpcConnection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/mgmtSessionTestSupport.h"
#include "misc/base64.h"

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Tandrel::Ref;

std::string Base64(const std::string &text) {
  std::string out(Base64_EncodeBound(text.data(), text.size()), '\0');
  size_t length = 0;
  EXPECT_TRUE(Base64_EncodeInto(text.data(), text.size(), out.data(), out.size(), &length));
  out.resize(length);
  return out;
}

std::string Unbase64(const std::string &text) {
  std::string out(Base64_DecodeBound(text.c_str(), text.size()), '\0');
  size_t length = 0;
  EXPECT_TRUE(
      Base64_DecodeInto(text.c_str(), reinterpret_cast<uint8_t *>(out.data()), out.size(), &length))
      << text;
  out.resize(length);
  return out;
}

/* The message of what the call throws, "" when it throws nothing. */
template <typename Call>
std::string ThrownText(Call call) {
  try {
    call();
  } catch (const Tandrel::Throwable &e) {
    return e.GetMessage();
  }
  return "";
}

/* ---- Texts of the session ------------------------------------------------------------------ */

TEST(RpcConnectionTexts, ServerTextBecomesUrlOnlyWithoutHttpInIt) {
  struct Case {
    const char *server;
    const char *url;
  };
  const Case kCases[] = {
      {"mgmt.example.test:443", "https://mgmt.example.test:443"},
      {"mgmt.example.test", "https://mgmt.example.test"},
      {"[fe80::1]:443", "https://[fe80::1]:443"},
      {"https://mgmt.example.test:8443/sdk", "https://mgmt.example.test:8443/sdk"},
      {"http://mgmt.example.test/sdk", "http://mgmt.example.test/sdk"},
      // "http" anywhere keeps the text as it is, also inside a host name.
      {"myhttpbox:443", "myhttpbox:443"},
      {"HTTPS://mgmt.example.test", "https://HTTPS://mgmt.example.test"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(HeskSdkClient::ApplyServerUrlRule(c.server), c.url);
  }
}

TEST(RpcConnectionTexts, ThumbprintKeyDropsTheBracketsOfAnIpv6Host) {
  struct Case {
    const char *host;
    const char *key;
  };
  const Case kCases[] = {
      {"[fe80::1]", "fe80::1"},
      {"[::1]", "::1"},
      {"[::1]:443", "::1"},
      {"[a]b]", "a]b"},
      {"mgmt.example.test", "mgmt.example.test"},
      {"10.0.0.7", "10.0.0.7"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HeskSdkClient::GetThumbprintKey(c.host), c.key);
  }
}

TEST(RpcConnectionTexts, SessionCookieText) {
  EXPECT_EQ(HeskSdkClient::MakeSessionCookieText("52a1c0de"),
            "orbalt_soap_session=52a1c0de;$Path=/");
  EXPECT_EQ(HeskSdkClient::MakeSessionCookieText("\"52a1\""),
            "orbalt_soap_session=\"52a1\";$Path=/");
}

/* ---- Connect ------------------------------------------------------------------------------- */

using RpcConnectionConnect = MgmtSessionTest;

TEST_F(RpcConnectionConnect, LatestConnectsLoggedOutWithVersion11) {
  Ref<RpcConnection> session = Connect();
  ASSERT_TRUE(session);
  const Oskan::Version *version11 = Oskan::FindVersionByNuskName("qiv.version.version11");
  ASSERT_NE(version11, nullptr);
  EXPECT_EQ(session->GetApiVersion(), version11->GetNamespace());
  EXPECT_FALSE(session->IsLoggedIn());
  EXPECT_FALSE(session->GetUserSession());
  EXPECT_EQ(session->GetHost(), "127.0.0.1");
  EXPECT_EQ(session->GetPort(), server_.GetPort());
  EXPECT_EQ(session->GetLogger()->GetName(), "transport");
  EXPECT_TRUE(session->GetServiceInstance());
  EXPECT_EQ(session->GetStubAdapter()->GetServerIdentity(), server_.GetServerText());
  // The connect step's service content and the announcement's.
  EXPECT_EQ(server_.GetCallCount("RetrieveServiceContent"), 2);
  std::vector<std::string> texts = Texts("transport");
  const std::string connecting = "16|Connecting to host 127.0.0.1 on port " +
                                 std::to_string(server_.GetPort()) + " using protocol https via " +
                                 version11->GetNamespace() + ".\n";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), connecting), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "16|Connected using API Namespace " + version11->GetNamespace() + "."),
            1);
}

TEST_F(RpcConnectionConnect, RefusedBeforeAnyNetworkUse) {
  struct Case {
    std::string server;
    const char *version;
    const char *message;
  };
  const Case kCases[] = {
      {server_.GetServerText(), "qiv.version.nonesuch",
       "Cannot find api namespace: qiv.version.nonesuch"},
      {server_.GetServerText(), "", "Cannot find api namespace: "},
      {server_.GetServerText(), "Latest", "Cannot find api namespace: Latest"},
      // Kept unchanged because it holds "http", the text is no URL.
      {"myhttpbox:" + std::to_string(server_.GetPort()), "latest",
       "Cannot parse the server URL: myhttpbox:"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.server + " " + c.version);
    Ref<RpcConnection> session = Connect();
    server_.ResetCalls();
    try {
      HeskSdkClient::CreateRpcConnection(session, c.server, "transport", c.version, 0, "");
      ADD_FAILURE() << "connected";
    } catch (const HeskSdkException &e) {
      EXPECT_TRUE(e.GetMessage().starts_with(c.message)) << e.GetMessage();
    }
    EXPECT_FALSE(session) << "the out reference is emptied first";
    EXPECT_TRUE(server_.GetCalls().empty());
  }
}

TEST_F(RpcConnectionConnect, ServerWithoutACommonVersionIsRefused) {
  struct Case {
    const char *name;
    std::string document;
    bool notSupportedHost;  // the server's refusal as a fault, else the session's own text
  };
  const Case kCases[] = {
      {"version unknown, prior versions unknown",
       Testbed::MgmtServer::MakeVersionDocument("qiv25", "99.0", {"98.0"}), false},
      {"another namespace", Testbed::MgmtServer::MakeVersionDocument("other", "11.0", {}), false},
      {"known version of the other line",
       Testbed::MgmtServer::MakeVersionDocument("qiv25", "1.0", {}), true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    server_.SetVersionDocument("/sdk/qivServiceVersions.xml", c.document);
    Ref<RpcConnection> session;
    try {
      session = Connect();
      ADD_FAILURE() << "connected";
    } catch (const HeskSdkException &e) {
      EXPECT_FALSE(c.notSupportedHost);
      EXPECT_EQ(e.GetMessage(),
                "Cannot get compatible api namespace against \"latest\" available on server.");
    } catch (const Oskan::MethodFaultException &e) {
      EXPECT_TRUE(c.notSupportedHost);
      EXPECT_TRUE(e.GetFault()->GetType().IsA(Qiv::Fault::NotSupportedHost));
    }
    EXPECT_EQ(server_.GetCallCount("RetrieveServiceContent"), 0);
  }
}

TEST_F(RpcConnectionConnect, ServerCertificateIsCheckedByThumbprintOrTrustedStore) {
  struct Case {
    const char *name;
    bool pinOther;      // a wrong thumbprint is registered instead of the server's
    bool unpin;         // no thumbprint is registered
    bool trustInStore;  // the server's certificate is a trusted root of the store
    bool connects;
  };
  const Case kCases[] = {
      {"pinned", false, false, false, true},
      {"wrong pin, even when the store trusts it", true, false, true, false},
      {"no pin, untrusted", false, true, false, false},
      {"no pin, trusted through the store", false, true, true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.unpin || c.pinOther) {
      while (pinned_ > 0) {
        SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
        pinned_--;
      }
    }
    if (c.pinOther) {
      PinServerThumbprint("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
    }
    StandIn_RemoveState("certstore/root/mgmt.pem");
    if (c.trustInStore) {
      ASSERT_TRUE(StandIn_WriteState("certstore/root/mgmt.pem", server_.GetCertificatePem()));
    }
    Ref<RpcConnection> session;
    if (c.connects) {
      EXPECT_NO_THROW(session = Connect());
      EXPECT_TRUE(session);
    } else {
      EXPECT_THROW(session = Connect(), Tandrel::Http::VerificationException);
      EXPECT_FALSE(session);
    }
  }
}

TEST_F(RpcConnectionConnect, GivenCookieIsSentAsTheSessionCookieText) {
  Ref<RpcConnection> owner = LoggedIn("owner");
  const std::string cookie = CookieOfLast("Login");
  struct Case {
    std::string cookie;
    std::string header;  // the Cookie line of the connect's calls
  };
  const Case kCases[] = {
      {cookie, "\r\nCookie: orbalt_soap_session=" + cookie + "; $Path=/\r\n"},
      // Without a cookie the session takes the one the server sets, as it came.
      {"", "\r\nCookie: orbalt_soap_session=\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.cookie);
    Ref<RpcConnection> session = Connect(c.cookie, "cookie");
    std::string request = server_.GetLastRequest("RetrieveServiceContent");
    EXPECT_NE(request.find(c.header), std::string::npos) << request;
    EXPECT_EQ(request.find("$Path") != std::string::npos, !c.cookie.empty()) << request;
  }
  EXPECT_TRUE(NeverLogged(cookie));
}

TEST_F(RpcConnectionConnect, PlainHttpUrlFetchesVersionsOverTlsButConnectsWithoutIt) {
  // The testbed serves HTTPS only: the version documents arrive over TLS, then the session's
  // plain connection cannot speak to it.
  std::string url = "http://127.0.0.1:" + std::to_string(server_.GetPort());
  Ref<RpcConnection> session;
  EXPECT_THROW(HeskSdkClient::CreateRpcConnection(session, url, "transport", "latest", 0, ""),
               Tandrel::Exception);
  EXPECT_FALSE(session);
  EXPECT_GE(server_.GetCallCount("GET /sdk/qivServiceVersions.xml"), 1);
  EXPECT_EQ(server_.GetCallCount("RetrieveServiceContent"), 0);
}

/* ---- Login and logout ---------------------------------------------------------------------- */

using RpcConnectionLogin = MgmtSessionTest;

TEST_F(RpcConnectionLogin, PasswordLogin) {
  struct Case {
    const char *user;
    const char *password;
    bool loggedIn;
  };
  const Case kCases[] = {
      {kTestUser, kTestPassword, true},
      {kTestUser, "wrong-password", false},
      {"mallory", kTestPassword, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    Ref<RpcConnection> session = Connect();
    if (c.loggedIn) {
      session->Login(c.user, c.password);
      ASSERT_TRUE(session->GetUserSession());
      EXPECT_EQ(session->GetUserSession()->GetString("userName"), c.user);
      EXPECT_FALSE(session->GetUserSession()->GetString("key").empty());
    } else {
      try {
        session->Login(c.user, c.password);
        ADD_FAILURE() << "logged in";
      } catch (const Oskan::MethodFaultException &e) {
        EXPECT_TRUE(e.GetFault()->GetType().IsA(Qiv::Fault::InvalidLogin));
      }
      EXPECT_FALSE(session->GetUserSession());
    }
    EXPECT_EQ(session->IsLoggedIn(), c.loggedIn);
    EXPECT_EQ(CountLines("transport", std::string("16|Authenticating user ") + c.user), 1);
    EXPECT_EQ(CountLines("transport", "16|Logged in!"), c.loggedIn ? 1 : 0);
    session.Reset();
    ClearLog();
  }
  EXPECT_TRUE(NeverLogged(kTestPassword));
  EXPECT_TRUE(NeverLogged(Base64(kTestPassword)));
}

TEST_F(RpcConnectionLogin, SspiLoginTakesUpToThreeAttempts) {
  struct Case {
    int32_t challenges;
    bool loggedIn;
  };
  const Case kCases[] = {{0, true}, {1, true}, {2, true}, {3, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.challenges);
    server_.SetSspiChallenges(c.challenges);
    Ref<RpcConnection> session = Connect();
    size_t tokensBefore = server_.GetSspiTokens().size();
    if (c.loggedIn) {
      session->Login("__sspi__", "");
      EXPECT_EQ(
          session->GetUserSession()->GetString("userName").find("backupuser") != std::string::npos,
          true);
    } else {
      EXPECT_EQ(ThrownText([&] { session->Login("__sspi__", ""); }),
                "Exceeded maximum supported challenge token requests via SSPI.");
      EXPECT_EQ(CountLines("transport",
                           "16|Exceeded maximum supported challenge token requests via SSPI."),
                1);
    }
    EXPECT_EQ(session->IsLoggedIn(), c.loggedIn);
    std::vector<std::string> tokens = server_.GetSspiTokens();
    tokens.erase(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(tokensBefore));
    size_t attempts = static_cast<size_t>(c.loggedIn ? c.challenges + 1 : 3);
    ASSERT_EQ(tokens.size(), attempts);
    EXPECT_EQ(Unbase64(tokens[0]), "NEG1:backupuser@127.0.0.1");
    for (size_t i = 1; i < tokens.size(); i++) {
      // Each later attempt answers the previous attempt's challenge on a new context.
      EXPECT_EQ(Unbase64(tokens[i]), "NEG2:CHALLENGE" + std::to_string(i));
    }
    int challengeLines = c.loggedIn ? c.challenges : 3;
    EXPECT_EQ(CountLines("transport", "16|SSPI Challenge buffer received, size "), challengeLines);
    EXPECT_TRUE(NeverLogged(Base64("CHALLENGE1")));
    session.Reset();
    ClearLog();
  }
}

TEST_F(RpcConnectionLogin, CookieOfALoggedInSessionSeesThatSession) {
  Ref<RpcConnection> first = LoggedIn();
  std::string cookie = CookieOfLast("Login");
  server_.SetFile("/folder/vm-101/vm.cfg", "config");
  Ref<RpcConnection> second = Connect(cookie, "reuse");
  EXPECT_FALSE(second->IsLoggedIn());
  EXPECT_EQ(second->GetFile("/folder/vm-101/vm.cfg?dsName=ds1"), "config");
  EXPECT_EQ(CookieOfLast("RetrieveServiceContent"), cookie);
  EXPECT_TRUE(NeverLogged(cookie));
  // The reused session goes when its owner logs out.
  first.Reset();
  EXPECT_THROW(second->GetFile("/folder/vm-101/vm.cfg"), HeskSdkException);
}

TEST_F(RpcConnectionLogin, ExtensionLoginLogsIn) {
  Ref<RpcConnection> session = Connect();
  session->LoginExtension("com.example.kestor", std::nullopt, std::nullopt);
  EXPECT_TRUE(session->IsLoggedIn());
  EXPECT_TRUE(session->GetUserSession());
  EXPECT_EQ(server_.GetCallCount("LoginExtension"), 1);
  EXPECT_EQ(CountLines("transport", "16|Authenticating extension com.example.kestor"), 1);
}

TEST_F(RpcConnectionLogin, ImpersonateOnALoggedOutSessionCallsTheServerAndStaysLoggedOut) {
  Ref<RpcConnection> session = Connect();
  try {
    session->ImpersonateUser(kTestUser, std::nullopt);
  } catch (const Oskan::MethodFaultException &) {
    // The server's answer to a logged-out caller is its own.
  }
  EXPECT_EQ(server_.GetCallCount("ImpersonateUser"), 1);
  EXPECT_FALSE(session->IsLoggedIn());
  EXPECT_EQ(CountLines("transport", std::string("16|ImpersonateUser user ") + kTestUser), 1);
}

TEST_F(RpcConnectionLogin, SessionIsActiveLogsTheIdMasked) {
  Ref<RpcConnection> session = LoggedIn();
  std::string id = session->GetUserSession()->GetString("key");
  ASSERT_GT(id.size(), 8u);
  struct Case {
    std::string id;
    bool active;
    std::string shown;
  };
  const Case kCases[] = {
      {id, true, id.substr(0, 4) + "..."},
      {"no-such-session-id", false, "no-s..."},
      {"short", false, "<hidden>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.id);
    ClearLog();
    EXPECT_EQ(session->SessionIsActive(c.id, kTestUser), c.active);
    std::vector<std::string> expected = {
        "16|Session: " + c.shown + "; user " + kTestUser,
        std::string("16|Active? ") + (c.active ? "true" : "false")};
    EXPECT_EQ(Texts("transport"), expected);
  }
  EXPECT_TRUE(NeverLogged(id));
}

TEST_F(RpcConnectionLogin, LogoutIsSentOnceAndDestructionAddsNone) {
  struct Case {
    const char *name;
    bool login;
    int logouts;
    int sent;  // Logout calls by the calls and the destruction together
  };
  const Case kCases[] = {
      {"logged in, two logouts", true, 2, 1},
      {"logged in, one logout", true, 1, 1},
      {"logged in, none: destruction logs out", true, 0, 1},
      {"never logged in", false, 1, 0},
      {"never logged in, destroyed", false, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<RpcConnection> session = c.login ? LoggedIn() : Connect();
    server_.ResetCalls();
    for (int i = 0; i < c.logouts; i++) {
      session->Logout();
      EXPECT_FALSE(session->IsLoggedIn());
    }
    session.Reset();
    EXPECT_EQ(server_.GetCallCount("Logout"), c.sent);
    EXPECT_TRUE(server_.GetLoggedInSessions().empty());
  }
}

TEST_F(RpcConnectionLogin, FailedLogoutAtDestructionIsLoggedAndIgnored) {
  Ref<RpcConnection> session = LoggedIn();
  server_.InjectFault("Logout", "SystemError", "disk on fire");
  EXPECT_NO_FATAL_FAILURE(session.Reset());
  EXPECT_EQ(CountLines("transport", "16|Error on logout (ignored): disk on fire"), 1);
}

TEST_F(RpcConnectionLogin, HeldAdapterOutlivesItsSession) {
  Ref<RpcConnection> session = LoggedIn();
  Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
  Ref<Qiv::ServiceInstance> serviceInstance = session->GetServiceInstance();
  session.Reset();
  // The session closed its adapter; what the caller holds is closed, not freed.
  EXPECT_EQ(adapter->GetServerIdentity(), server_.GetServerText());
  EXPECT_THROW(serviceInstance->RetrieveContent(), Tandrel::Exception);
}

TEST_F(RpcConnectionLogin, CreatedAdapterCarriesTheSessionCookies) {
  Ref<RpcConnection> session = LoggedIn();
  Ref<Oskan::StubAdapter> adapter;
  session->CreateStubAdapter(adapter);
  ASSERT_TRUE(adapter);
  EXPECT_NE(adapter, session->GetStubAdapter());
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType<Qiv::VirtualMachine>(), "vm-101",
                                           adapter->GetServerIdentity());
  Ref<Qiv::VirtualMachine> vm =
      Oskan::NarrowStub<Qiv::VirtualMachine>(ref->GetType().CreateStub(ref, adapter));
  EXPECT_FALSE(vm->GetName().empty());
}

/* ---- File transfer ------------------------------------------------------------------------- */

using RpcConnectionFile = MgmtSessionTest;

TEST_F(RpcConnectionFile, PutThenGetRoundTrips) {
  struct Case {
    const char *path;
    std::string content;
  };
  std::string binary;
  for (int i = 0; i < 70000; i++) {
    binary.push_back(static_cast<char>(i * 7));
  }
  const Case kCases[] = {
      {"/folder/vm-101/empty.txt?dcPath=dc1&dsName=ds1", ""},
      {"/folder/vm-101/vm.cfg?dcPath=dc1&dsName=ds1", std::string(513, 'x') + "end"},
      {"/folder/vm-101/disk.bin?dcPath=dc1&dsName=ds1", binary},
      {"/folder/vm-101/exact.bin", std::string(1024, 'y')},
  };
  Ref<RpcConnection> session = LoggedIn();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    session->PutFile(c.path, c.content);
    std::string path(c.path);
    EXPECT_EQ(server_.GetFile(path.substr(0, path.find('?'))), c.content);
    EXPECT_EQ(session->GetFile(c.path), c.content);
  }
}

TEST_F(RpcConnectionFile, BadAnswersAndUnreachableServer) {
  struct Case {
    const char *name;
    bool login;
    bool stop;
    bool put;
    const char *message;
    const char *line;  // the error line, "%s" standing for the path
  };
  const Case kCases[] = {
      {"missing file", true, false, false,
       "Got bad HTTP response during feteching file (Not Found)",
       "4| Error fetching file %s: 404 (Not Found)."},
      {"logged out get", false, false, false,
       "Got bad HTTP response during feteching file (Unauthorized)",
       "4| Error fetching file %s: 401 (Unauthorized)."},
      {"logged out put", false, false, true,
       "Got bad HTTP response during uploading file (Unauthorized)",
       "4| Error putting file %s: 401 (Unauthorized)."},
      {"unreachable get", true, true, false, "Cannot conect to server",
       "4|Cannot connect to Server: "},
      {"unreachable put", true, true, true, "Cannot conect to server",
       "4|Cannot connect to Server: "},
  };
  const std::string path = "/folder/vm-101/missing.log?dsName=ds1";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<RpcConnection> session = c.login ? LoggedIn() : Connect();
    if (c.stop) {
      server_.Stop();
    }
    ClearLog();
    EXPECT_EQ(ThrownText([&] {
                if (c.put) {
                  session->PutFile(path, "body");
                } else {
                  session->GetFile(path);
                }
              }),
              c.message);
    std::string line(c.line);
    size_t at = line.find("%s");
    if (at != std::string::npos) {
      line.replace(at, 2, path);
    }
    std::vector<std::string> texts = Texts("transport");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(line)) << texts[0];
    if (c.stop) {
      server_.Start();
    }
    session.Reset();
  }
}

}  // namespace
