/*
 * API version negotiation against the simulated management server's version documents, the
 * choice rule over the version table, and the fetch's failure paths through a scripted agent.
 */
#include "heskSdkClient/apiVersion.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "heskSdkTestSupport.h"
#include "qiv/qiv.h"
#include "testbed/mgmtServer.h"

namespace {

using Tandrel::Ref;

constexpr const char kQivDocument[] = "/sdk/qivServiceVersions.xml";
constexpr const char kZelapiDocument[] = "/sdk/zelapiServiceVersions.xml";
constexpr const char kNfcDocument[] = "/sdk/nfcServiceVersions.xml";
constexpr const char kZelDocument[] = "/sdk/zelServiceVersions.xml";
// ClearServer removes the documents listed here. A path missing from this list would stay on the
// shared server and leak into the next case.
const char *const kDocuments[] = {kQivDocument, kZelapiDocument, kNfcDocument, kZelDocument};

// The name must be in the version table, as callers dereference the result directly. The message
// prints the name that was not found.
const Oskan::Version *V(const char *name) {
  const Oskan::Version *version = Oskan::FindVersionByNuskName(name);
  EXPECT_NE(version, nullptr) << name;
  return version;
}

// Turns null into a printable text, so that an expected "no version" can be compared as a string
// and a mismatch shows both names.
std::string NameOf(const Oskan::Version *version) {
  return version != nullptr ? version->GetName() : "(none)";
}

/* A version document written by hand, for forms MakeVersionDocument does not make. */
std::string HandDocument(const std::string &namespaceBody) {
  // The body is inserted unchecked, which allows a namespace without a name or version element.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<serviceVersions><namespaces "
         "version=\"1.0\"><namespace>" +
         namespaceBody + "</namespace></namespaces></serviceVersions>";
}

/* The default logger's lines as "level|text". */
std::vector<std::string> DefaultLines(LogRecorder &log) {
  std::vector<std::string> lines;
  // Recorded lines start with the logger's name. Cutting it off leaves "4|text", and lines from
  // other loggers are dropped.
  const std::string prefix = Tandrel::Service::GetApp()->GetDefaultLogger()->GetName() + "|";
  for (const std::string &line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

/* Keeps the default logger at verbose for the test and restores its level after. */
class VerboseDefaultLogger {
 public:
  VerboseDefaultLogger() : logger_(Tandrel::Service::GetApp()->GetDefaultLogger()) {
    // The level has to be saved before it is changed; otherwise the destructor would put back
    // verbose.
    level_ = logger_->GetLevel();
    logger_->SetLevel(Tandrel::Service::kLogVerbose);
  }
  ~VerboseDefaultLogger() { logger_->SetLevel(level_); }

 private:
  Ref<Tandrel::Service::Logger> logger_;
  int32_t level_;
};

// No certificate is added to the key store, so the thumbprint is what identifies the server.
// WrongThumbprintLetsVerificationExceptionOut depends on this.
Ref<Tandrel::Http::HttpUserAgent> AgentFor(int32_t port, const std::string &thumbprint) {
  return Tandrel::Http::CreateHttpUserAgent(Tandrel::Http::CreateSSLConnectionSpec(
      Tandrel::Http::CreateTCPConnectionSpec("127.0.0.1", port),
      Tandrel::Ssl::CreateSSLContext(Tandrel::Crypto::CreateKeyStore()), "127.0.0.1", thumbprint));
}

/* The fault a call threw, or null when it threw none. */
Ref<Oskan::MethodFault> FaultOf(const std::function<void()> &call) {
  // Catches method faults alone. Any other exception leaves this helper and fails the test, unless
  // the test expects it.
  try {
    call();
  } catch (const Oskan::MethodFaultException &e) {
    return e.GetFault();
  }
  return nullptr;
}

void ExpectHttpFaultNotFound(const Ref<Oskan::MethodFault> &fault) {
  // A failed assertion returns from this helper and not from the calling test; it keeps the lines
  // below from using a null fault.
  ASSERT_TRUE(fault);
  // Types are compared by address, so a fault of a derived type would not pass. The 404 is what
  // the code under test reports even when no HTTP answer arrived at all.
  EXPECT_EQ(&fault->GetType(), &Qiv::Fault::HttpFault);
  EXPECT_EQ(fault->GetInt("statusCode"), Tandrel::Http::kStatusNotFound);
  EXPECT_EQ(fault->GetString("statusText"), "Not Found");
}

/* The one line a failed send leaves, with the runtime's message after the dash. */
void ExpectOneSendErrorLine(LogRecorder &log) {
  std::vector<std::string> lines = DefaultLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, since the text after the dash comes from the runtime and depends
  // on how the connection failed.
  EXPECT_EQ(lines[0].rfind("4|[FetchOverHttp] Error in sending request - ", 0), 0u) << lines[0];
}

class ApiVersionTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, because starting it for every test would be costly. The
  // types and SSL are initialised before it starts.
  static void SetUpTestSuite() {
    Qiv::InitTypes();
    Tandrel::Ssl::InitSSL();
    server_ = new Testbed::MgmtServer();
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server outlives the single test, so its documents and call counts are reset before each
  // one.
  void SetUp() override { ClearServer(); }

  /* No version documents, no calls recorded. */
  static void ClearServer() {
    for (const char *path : kDocuments) {
      server_->RemoveVersionDocument(path);
    }
    // Resets the counters, so that GetCallCount sees requests made since this point.
    server_->ResetCalls();
  }

  Ref<Tandrel::Http::HttpUserAgent> Agent() const {
    // Port and thumbprint are read from the running server, so a fresh agent matches it.
    return AgentFor(server_->GetPort(), server_->GetThumbprint());
  }

  static Testbed::MgmtServer *server_;
  // GoogleTest builds a new fixture object per test, so the level is raised for each test and
  // restored when the object is destroyed.
  VerboseDefaultLogger verbose_;
};

Testbed::MgmtServer *ApiVersionTest::server_ = nullptr;

// Runs a negotiation over HTTP for each case: the documents decide the remote version, which is
// then weighed against the local one. Both the chosen version and the complete log are checked, so
// the log shows which documents were asked for and in what order.
TEST_F(ApiVersionTest, NegotiatesByTheServersDocuments) {
  struct Document {
    const char *path;
    std::string xml;
  };
  // One negotiation. A document not listed here is answered with 404, and that is how the
  // fall-back cases are set up.
  struct Case {
    const char *label;
    const char *local;
    std::vector<Document> documents;
    const char *expected;  // nullptr: no version
    // The exact default logger output in order; an extra or missing line fails the case.
    std::vector<std::string> lines;
  };
  using Testbed::MgmtServer;
  // If the server's version is unknown, the prior versions are tried as the document lists them:
  // for 13.0 with 12.0, 8.0, 10.0 and 2.0, version8 wins although version10 is newer. A zel
  // version falls back to the qiv document when its own is missing; zela3 does not. internal11 is
  // negotiated as version11 and handed back as internal11 if version11 is chosen, whereas an older
  // result such as version9 is returned as it is.
  const Case kCases[] = {
      {"same version",
       "qiv.version.version11",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "11.0", {"10.0", "9.0"})}},
       "qiv.version.version11",
       {"32|Local and Remote Version are the same. Talking with version qiv.version.version11"}},
      {"older server",
       "qiv.version.version11",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "9.0", {"8.0"})}},
       "qiv.version.version9",
       {"32|Local version qiv.version.version11 is compatible with remote version "
        "qiv.version.version9; using remote version"}},
      {"newer server",
       "qiv.version.version9",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "11.0", {})}},
       "qiv.version.version9",
       {"32|Remote version qiv.version.version11 is compatible with local version "
        "qiv.version.version9; using local version"}},
      {"unknown server version, first known prior version in document order",
       "qiv.version.version11",
       {{kQivDocument,
         MgmtServer::MakeVersionDocument("qiv25", "13.0", {"12.0", "8.0", "10.0", "2.0"})}},
       "qiv.version.version8",
       {"32|Local version qiv.version.version11 is compatible with remote version "
        "qiv.version.version8; using remote version"}},
      {"unknown server version, no known prior version",
       "qiv.version.version11",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "13.0", {"12.0"})}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"no document",
       "qiv.version.version11",
       {},
       nullptr,
       {"4|[QivXml] Error fetching /sdk/qivServiceVersions.xml: 404 (Not Found)",
        "4|Remote does not report support for WSDL namespace qiv25"}},
      {"the part after the first ':' names the namespace",
       "qiv.version.version11",
       {{kQivDocument, HandDocument("<name>x:qiv25</name><version>11.0</version>")}},
       "qiv.version.version11",
       {"32|Local and Remote Version are the same. Talking with version qiv.version.version11"}},
      {"name with a second ':'",
       "qiv.version.version11",
       {{kQivDocument, HandDocument("<name>urn:qiv25:x</name><version>11.0</version>")}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"name without ':'",
       "qiv.version.version11",
       {{kQivDocument, HandDocument("<name>qiv25</name><version>11.0</version>")}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"no version element",
       "qiv.version.version11",
       {{kQivDocument, HandDocument("<name>urn:qiv25</name>")}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"no name element",
       "qiv.version.version11",
       {{kQivDocument, HandDocument("<version>11.0</version>")}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"document of another root form",
       "qiv.version.version11",
       {{kQivDocument, "<other><name>urn:qiv25</name><version>11.0</version></other>"}},
       nullptr,
       {"4|Remote does not report support for WSDL namespace qiv25"}},
      {"walk down the local list",
       "qiv.version.version5",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "4.0", {})}},
       "qiv.version.version3",
       {"32|Checking if qiv.version.version5 is compatible with qiv.version.version4",
        "32|Checking if qiv.version.version3 is compatible with qiv.version.version4"}},
      {"zela3 reads its own document",
       "zela3.version.version2",
       {{kZelapiDocument, MgmtServer::MakeVersionDocument("zela3", "1.0", {})},
        {kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "11.0", {})}},
       "zela3.version.version1",
       {"32|Local version zela3.version.version2 is compatible with remote version "
        "zela3.version.version1; using remote version"}},
      {"zela3 has no fall-back",
       "zela3.version.version2",
       {{kZelDocument, MgmtServer::MakeVersionDocument("zela3", "1.0", {})},
        {kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "11.0", {})}},
       nullptr,
       {"4|[QivXml] Error fetching /sdk/zelapiServiceVersions.xml: 404 (Not Found)",
        "4|Remote does not report support for WSDL namespace zela3"}},
      {"nfc reads its own document",
       "nfc.version.version1",
       {{kNfcDocument, MgmtServer::MakeVersionDocument("nfc", "2.0", {"1.0"})}},
       "nfc.version.version1",
       {"32|Remote version nfc.version.version2 is compatible with local version "
        "nfc.version.version1; using local version"}},
      {"zel reads its own document first",
       "zel.version.version3",
       {{kZelDocument, MgmtServer::MakeVersionDocument("zel", "3.0", {})},
        {kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "5.0", {})}},
       "zel.version.version3",
       {"32|Local and Remote Version are the same. Talking with version zel.version.version3"}},
      {"zel without its document, through the qiv document",
       "zel.version.version3",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "9.0", {})}},
       "zel.version.version2",
       {"4|[QivXml] Error fetching /sdk/zelServiceVersions.xml: 404 (Not Found)",
        "32|Remote doesn't report supported ZEL versions, falling back to QIV discovery",
        "32|Local version zel.version.version3 is compatible with remote version "
        "zel.version.version2; using remote version"}},
      {"zel through the qiv document down to the oldest that lists it",
       "zel.version.version3",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "6.0", {})}},
       "zel.version.version1",
       {"4|[QivXml] Error fetching /sdk/zelServiceVersions.xml: 404 (Not Found)",
        "32|Remote doesn't report supported ZEL versions, falling back to QIV discovery",
        "32|Local version zel.version.version3 is compatible with remote version "
        "zel.version.version1; using remote version"}},
      {"zel through a qiv document no zel version lists",
       "zel.version.version3",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "4.0", {})}},
       nullptr,
       {"4|[QivXml] Error fetching /sdk/zelServiceVersions.xml: 404 (Not Found)",
        "32|Remote doesn't report supported ZEL versions, falling back to QIV discovery",
        "4|Remote does not report support for WSDL namespace zel"}},
      {"zel with neither document",
       "zel.version.version1",
       {},
       nullptr,
       {"4|[QivXml] Error fetching /sdk/zelServiceVersions.xml: 404 (Not Found)",
        "32|Remote doesn't report supported ZEL versions, falling back to QIV discovery",
        "4|[QivXml] Error fetching /sdk/qivServiceVersions.xml: 404 (Not Found)",
        "4|Remote does not report support for WSDL namespace zel"}},
      {"indirect version mapped back",
       "qiv.version.internal11",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "11.0", {})}},
       "qiv.version.internal11",
       {"32|Local and Remote Version are the same. Talking with version qiv.version.version11"}},
      {"indirect version against an older server speaks the older version",
       "qiv.version.internal11",
       {{kQivDocument, MgmtServer::MakeVersionDocument("qiv25", "9.0", {})}},
       "qiv.version.version9",
       {"32|Local version qiv.version.version11 is compatible with remote version "
        "qiv.version.version9; using remote version"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    // The cases share one test and thus one SetUp, so documents from the previous case must be
    // removed here.
    ClearServer();
    for (const Document &document : c.documents) {
      server_->SetVersionDocument(document.path, document.xml);
    }
    // Created after the server is prepared and anew for each case, so it holds this negotiation's
    // lines alone.
    LogRecorder log;
    const Oskan::Version *chosen = HeskSdkClient::NegotiateApiVersion(Agent(), *V(c.local));
    // Null is a normal result here: it means that no remote version was found, unlike
    // NothingInCommonThrowsNotSupportedHost, where one was found and rejected.
    EXPECT_EQ(NameOf(chosen), c.expected != nullptr ? c.expected : "(none)");
    EXPECT_EQ(DefaultLines(log), c.lines);
  }
}

// The qiv document would lead to a different answer, so both the chosen version and the call
// counts show that it is not consulted.
TEST_F(ApiVersionTest, ZelDocumentFoundSkipsTheQivDocument) {
  server_->SetVersionDocument(kZelDocument,
                              Testbed::MgmtServer::MakeVersionDocument("zel", "2.0", {}));
  server_->SetVersionDocument(kQivDocument,
                              Testbed::MgmtServer::MakeVersionDocument("qiv25", "11.0", {}));
  EXPECT_EQ(NameOf(HeskSdkClient::NegotiateApiVersion(Agent(), *V("zel.version.version3"))),
            "zel.version.version2");
  // Calls are counted under the method and path, separated by a space.
  EXPECT_EQ(server_->GetCallCount(std::string("GET ") + kZelDocument), 1);
  EXPECT_EQ(server_->GetCallCount(std::string("GET ") + kQivDocument), 0);
}

// Here the server does report a known version, but neither side can speak the other's and no entry
// in the local list helps. That ends in a fault and not in a null result.
TEST_F(ApiVersionTest, NothingInCommonThrowsNotSupportedHost) {
  struct Case {
    const char *local;
    const char *remoteText;
    const char *remoteName;
  };
  // The second case has the newer side on the server, the others on the client. The internal
  // version is refused just as version11 would be.
  const Case kCases[] = {
      {"qiv.version.version11", "3.0", "qiv.version.version3"},
      {"qiv.version.version4", "6.0", "qiv.version.version6"},
      {"qiv.version.internal11", "2.0", "qiv.version.version2"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.local);
    // Setting the same path again replaces the document, so no clearing is needed between these
    // cases.
    server_->SetVersionDocument(
        kQivDocument, Testbed::MgmtServer::MakeVersionDocument("qiv25", c.remoteText, {}));
    LogRecorder log;
    Ref<Oskan::MethodFault> fault =
        FaultOf([&] { HeskSdkClient::NegotiateApiVersion(Agent(), *V(c.local)); });
    ASSERT_TRUE(fault);
    // The fault names no product: its two properties are left unset, and an empty string in them
    // would fail the checks below.
    EXPECT_EQ(&fault->GetType(), &Qiv::Fault::NotSupportedHost);
    EXPECT_FALSE(fault->Get("productName").IsSet());
    EXPECT_FALSE(fault->Get("productVersion").IsSet());
    std::vector<std::string> lines = DefaultLines(log);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because the lines before it list the versions tried and
    // differ by case.
    EXPECT_EQ(lines.back(), std::string("4|Version ") + c.remoteName + " not supported");
  }
}

TEST_F(ApiVersionTest, SendErrorBecomesHttpFaultNotFound) {
  // The document is in place, so the dropped connection is the one thing that can make the
  // negotiation fail.
  server_->SetVersionDocument(kQivDocument,
                              Testbed::MgmtServer::MakeVersionDocument("qiv25", "11.0", {}));
  // The pattern matches any request, so the drop hits the first one the negotiation sends.
  server_->InjectDrop("*");
  LogRecorder log;
  ExpectHttpFaultNotFound(
      FaultOf([&] { HeskSdkClient::NegotiateApiVersion(Agent(), *V("qiv.version.version11")); }));
  ExpectOneSendErrorLine(log);

  /* The drop was for one request; the next negotiation succeeds. */
  EXPECT_EQ(NameOf(HeskSdkClient::NegotiateApiVersion(Agent(), *V("qiv.version.version11"))),
            "qiv.version.version11");
}

TEST_F(ApiVersionTest, StoppedServerBecomesHttpFaultNotFound) {
  // A server of its own, as stopping the shared one would break the tests that run after this.
  Testbed::MgmtServer stopped;
  stopped.Start();
  // Port and thumbprint are taken while the server runs; the agent is then pointed at a port where
  // nothing listens any more.
  const int32_t port = stopped.GetPort();
  const std::string thumbprint = stopped.GetThumbprint();
  stopped.Stop();
  LogRecorder log;
  ExpectHttpFaultNotFound(FaultOf([&] {
    HeskSdkClient::NegotiateApiVersion(AgentFor(port, thumbprint), *V("qiv.version.version11"));
  }));
  ExpectOneSendErrorLine(log);
}

TEST_F(ApiVersionTest, WrongThumbprintLetsVerificationExceptionOut) {
  server_->SetVersionDocument(kQivDocument,
                              Testbed::MgmtServer::MakeVersionDocument("qiv25", "11.0", {}));
  // Well formed, with 20 bytes in hexadecimal, so it is refused for its value and not for its
  // form. The assertion below rules out an accidental match.
  const std::string wrong = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";
  ASSERT_NE(wrong, server_->GetThumbprint());
  LogRecorder log;
  EXPECT_THROW(HeskSdkClient::NegotiateApiVersion(AgentFor(server_->GetPort(), wrong),
                                                  *V("qiv.version.version11")),
               Tandrel::Http::VerificationException);
  // A refused certificate is not logged as a send error, unlike the dropped and stopped
  // connections above.
  EXPECT_EQ(DefaultLines(log), std::vector<std::string>());
}

TEST_F(ApiVersionTest, BodyThatIsNoDocumentLetsTheParsersExceptionOut) {
  /* The runtime's parser gives no document without a root element: it refuses such a body. */
  const char *const kBodies[] = {"", "<?xml version=\"1.0\"?>", "not xml", "<serviceVersions>"};
  for (const char *body : kBodies) {
    SCOPED_TRACE(body);
    server_->SetVersionDocument(kQivDocument, body);
    bool threw = false;
    try {
      HeskSdkClient::NegotiateApiVersion(Agent(), *V("qiv.version.version11"));
    } catch (const Oskan::MethodFaultException &e) {
      ADD_FAILURE() << "fault " << e.what();
    } catch (const Tandrel::Exception &) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }
}

TEST_F(ApiVersionTest, FetchRemoteApiVersionReadsOneDocument) {
  server_->SetVersionDocument(kNfcDocument,
                              Testbed::MgmtServer::MakeVersionDocument("nfc", "2.0", {}));
  EXPECT_EQ(NameOf(HeskSdkClient::FetchRemoteApiVersion(Agent(), kNfcDocument)),
            "nfc.version.version2");
  // A missing document yields null without a fault and without trying another path. The counts
  // below confirm one request for each of the two.
  EXPECT_EQ(HeskSdkClient::FetchRemoteApiVersion(Agent(), kQivDocument), nullptr);
  EXPECT_EQ(server_->GetCallCount(std::string("GET ") + kNfcDocument), 1);
  EXPECT_EQ(server_->GetCallCount(std::string("GET ") + kQivDocument), 1);
}

// Calls the choice rule directly with versions from the table, so no server or agent is involved.
TEST(ChooseApiVersion, FollowsTheChoiceRule) {
  struct Case {
    const char *label;
    const char *remote;  // nullptr: none
    const char *local;
    const char *expected;  // nullptr: none
    std::vector<std::string> lines;
  };
  // The rule tries equality, then local against remote, then remote against local, and last the
  // entries of the local list. With remote version4 and local version5 neither speaks the other,
  // but version3 from the local list works with version4 and is chosen. Local version6 against
  // version3 gets as far as version5 and finds nothing, since an entry's own compatibility does
  // not carry over to the local version.
  const Case kCases[] = {
      {"same",
       "qiv.version.version7",
       "qiv.version.version7",
       "qiv.version.version7",
       {"32|Local and Remote Version are the same. Talking with version qiv.version.version7"}},
      {"no remote",
       nullptr,
       "qiv.version.version7",
       "qiv.version.version7",
       {"32|Remote version not found. Assuming it's a newer version so try using local version "
        "qiv.version.version7"}},
      {"local compatible with remote",
       "qiv.version.version1",
       "qiv.version.version4",
       "qiv.version.version1",
       {"32|Local version qiv.version.version4 is compatible with remote version "
        "qiv.version.version1; using remote version"}},
      {"remote compatible with local",
       "qiv.version.version11",
       "qiv.version.version5",
       "qiv.version.version5",
       {"32|Remote version qiv.version.version11 is compatible with local version "
        "qiv.version.version5; using local version"}},
      {"compatible through a list entry only",
       "qiv.version.version4",
       "qiv.version.version5",
       "qiv.version.version3",
       {"32|Checking if qiv.version.version5 is compatible with qiv.version.version4",
        "32|Checking if qiv.version.version3 is compatible with qiv.version.version4"}},
      {"not transitive",
       "qiv.version.version3",
       "qiv.version.version6",
       nullptr,
       {"32|Checking if qiv.version.version6 is compatible with qiv.version.version3",
        "32|Checking if qiv.version.version5 is compatible with qiv.version.version3"}},
      {"lines apart",
       "qiv.version.version2",
       "qiv.version.version7",
       nullptr,
       {"32|Checking if qiv.version.version7 is compatible with qiv.version.version2",
        "32|Checking if qiv.version.version6 is compatible with qiv.version.version2",
        "32|Checking if qiv.version.version5 is compatible with qiv.version.version2"}},
      {"namespaces apart",
       "nfc.version.version2",
       "zela3.version.version2",
       nullptr,
       {"32|Checking if zela3.version.version2 is compatible with nfc.version.version2",
        "32|Checking if zela3.version.version1 is compatible with nfc.version.version2"}},
      {"zel against the qiv version its server comes with",
       "qiv.version.version7",
       "zel.version.version1",
       "qiv.version.version7",
       {"32|Local version zel.version.version1 is compatible with remote version "
        "qiv.version.version7; using remote version"}},
  };
  // This test has no fixture, so it raises the log level itself; the expected "Checking if" lines
  // depend on it.
  VerboseDefaultLogger verbose;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    LogRecorder log;
    // A null remote is passed on as it is: the rule then assumes a newer server and picks the
    // local version.
    const Oskan::Version *remote = c.remote != nullptr ? V(c.remote) : nullptr;
    EXPECT_EQ(NameOf(HeskSdkClient::ChooseApiVersion(remote, *V(c.local))),
              c.expected != nullptr ? c.expected : "(none)");
    EXPECT_EQ(DefaultLines(log), c.lines);
  }
}

/*
 * A version of a namespace the table does not have, so that compatibility lists can form a cycle
 * (the table's own lists never do).
 */
class CycleVersion : public Oskan::Version {
 public:
  // The given name also serves as version text and namespace, so each instance is in a namespace
  // of its own.
  explicit CycleVersion(std::string name) : name_(std::move(name)) {}
  const std::string &GetName() const override { return name_; }
  const std::string &GetWsdlName() const override { return wsdlName_; }
  const std::string &GetVersionText() const override { return name_; }
  const std::string &GetNamespace() const override { return name_; }
  // Looks at direct entries and at itself, by address. It does not follow the entries' own lists,
  // so it ends even when the lists form a cycle.
  bool IsCompatible(const Version &other) const override {
    for (const Version *entry : compatible_) {
      if (entry == &other) {
        return true;
      }
    }
    return &other == this;
  }
  /* A walk that never ends fails the test instead of hanging it. */
  const std::vector<const Version *> &GetCompatible() const override {
    // Counts calls per object. The limit of 100 is far above what a walk over three versions
    // needs, so reaching it means the walk is not ending.
    if (++walks_ > kMaxWalks) {
      throw std::runtime_error("compatibility lists walked without end");
    }
    return compatible_;
  }
  const Version *GetReferred() const override { return nullptr; }
  const Version *GetCounterpart() const override { return nullptr; }

  // Public and filled after construction, because versions that refer to each other must all exist
  // before their addresses can be listed.
  std::vector<const Version *> compatible_;

 private:
  static constexpr int kMaxWalks = 100;
  // Mutable because GetCompatible is const in the interface but has to count its calls.
  mutable int walks_ = 0;
  std::string name_;
  // No server document carries this name, so the negotiation below has to go through the qiv
  // document.
  std::string wsdlName_ = "cycle";
};

// The server reports qiv 9.0, and all three lists contain that version. The search for an older
// candidate therefore finds a next step every time and must notice by itself that it is back at
// the start.
TEST_F(ApiVersionTest, DiscoveryEndsOnACycleOfCompatibilityLists) {
  server_->SetVersionDocument(kQivDocument,
                              Testbed::MgmtServer::MakeVersionDocument("qiv25", "9.0", {}));
  const Oskan::Version *qiv9 = V("qiv.version.version9");
  CycleVersion a("cycle.a");
  CycleVersion b("cycle.b");
  CycleVersion c("cycle.c");
  // a leads to b, b to c and c back to a. The qiv entry sits beside the next candidate in each
  // list, so neither is ever missing.
  a.compatible_ = {&b, qiv9};
  b.compatible_ = {&c, qiv9};
  c.compatible_ = {&a, qiv9};
  /* Each walk finds the qiv version and a candidate; the walk back to a ends it at c. */
  EXPECT_EQ(NameOf(HeskSdkClient::DiscoverVersionThroughQiv(Agent(), a)), "cycle.c");

  LogRecorder log;
  // Discovery returns c as the remote version. a does not list c, but c lists a, so the choice
  // falls on the local version a.
  EXPECT_EQ(NameOf(HeskSdkClient::NegotiateApiVersion(Agent(), a)), "cycle.a");
  std::vector<std::string> lines = DefaultLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "32|Remote version cycle.c is compatible with local version cycle.a; using local "
            "version");
}

// The walk begins at the local version, whose own list must name the server's qiv version. From
// there it moves to older versions for as long as they name it too.
TEST_F(ApiVersionTest, DiscoveryNeedsTheQivVersionInTheFirstList) {
  struct Case {
    const char *local;
    const char *qivText;
    const char *expected;  // nullptr: none
  };
  // Against 9.0, version3 lists it and so does version2, which is the result; against 7.0 the walk
  // goes down to version1. version2 against 10.0 gives nothing: the search does not go up to
  // version3, although that one lists 10.0.
  const Case kCases[] = {
      {"zel.version.version3", "11.0", "zel.version.version3"},
      {"zel.version.version3", "10.0", "zel.version.version3"},
      {"zel.version.version3", "9.0", "zel.version.version2"},
      {"zel.version.version3", "7.0", "zel.version.version1"},
      {"zel.version.version3", "5.0", "zel.version.version1"},
      {"zel.version.version2", "10.0", nullptr},
      {"zel.version.version1", "8.0", nullptr},
      {"zel.version.version3", "3.0", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.local) + " against qiv " + c.qivText);
    server_->SetVersionDocument(kQivDocument,
                                Testbed::MgmtServer::MakeVersionDocument("qiv25", c.qivText, {}));
    // Calls the discovery step directly, so the zel document, which is not set here, is never
    // asked for.
    EXPECT_EQ(NameOf(HeskSdkClient::DiscoverVersionThroughQiv(Agent(), *V(c.local))),
              c.expected != nullptr ? c.expected : "(none)");
  }
}

/* An agent whose send throws the exception the test gives; it records what was asked of it. */
class ThrowingAgent : public Tandrel::ObjectImpl, public virtual Tandrel::Http::HttpUserAgent {
 public:
  // The callable is expected to throw; which exception it throws decides the path taken in the
  // code under test.
  explicit ThrowingAgent(std::function<void()> raise) : raise_(std::move(raise)) {}
  Ref<Tandrel::Http::HttpResponse> SendRequest(const Ref<Tandrel::Http::HttpRequest> &request,
                                               int64_t timeoutMs) override {
    // Recorded before the throw, since nothing after raise_() runs when it throws. An entry reads
    // "GET /sdk/x.xml 120000": method, path and time-out in milliseconds.
    sent_.push_back(request->GetMethod() + " " + request->GetPath() + " " +
                    std::to_string(timeoutMs));
    raise_();
    // Reached only if the callable returns normally, which none of the cases does.
    return nullptr;
  }
  Ref<Tandrel::Http::CookieStore> GetCookieStore() const override { return nullptr; }
  const std::vector<std::string> &Sent() const { return sent_; }

 private:
  std::function<void()> raise_;
  std::vector<std::string> sent_;
};

// Time-outs and connection failures are turned into an HttpFault and logged, whereas a refused
// certificate must come out unchanged. A caller can thus tell an unreachable server from one whose
// identity is in doubt.
TEST(FetchOverHttp, SendFailuresByKind) {
  struct Case {
    const char *label;
    std::function<void()> raise;
    const char *line;  // nullptr: the exception itself comes out, nothing is logged
  };
  const Case kCases[] = {
      {"time-out", [] { throw Tandrel::Http::TimeoutException("timed out while reading"); },
       "4|[FetchOverHttp] Error in sending request - timed out while reading"},
      {"connection failure", [] { throw Tandrel::Exception("connection refused"); },
       "4|[FetchOverHttp] Error in sending request - connection refused"},
      {"certificate refused",
       [] { throw Tandrel::Http::VerificationException("certificate not trusted"); }, nullptr},
  };
  // There is no fixture here to initialise the types, and the fault is compared with a registered
  // type.
  Qiv::InitTypes();
  VerboseDefaultLogger verbose;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    // A new agent per case, so that Sent() holds the requests of this case alone.
    Ref<ThrowingAgent> agent = Tandrel::MakeRef<ThrowingAgent>(c.raise);
    LogRecorder log;
    Ref<Tandrel::Http::HttpResponse> response;
    if (c.line != nullptr) {
      ExpectHttpFaultNotFound(
          FaultOf([&] { HeskSdkClient::FetchOverHttp(agent, "/sdk/x.xml", response); }));
      EXPECT_EQ(DefaultLines(log), std::vector<std::string>{c.line});
    } else {
      EXPECT_THROW(HeskSdkClient::FetchOverHttp(agent, "/sdk/x.xml", response),
                   Tandrel::Http::VerificationException);
      EXPECT_EQ(DefaultLines(log), std::vector<std::string>());
    }
    /* One GET, waiting at most 120 s. */
    EXPECT_EQ(agent->Sent(), std::vector<std::string>{"GET /sdk/x.xml 120000"});
  }
}

}  // namespace
