/*
 * Drives the simulated management server over TLS on the loopback address with handwritten SOAP
 * text and reads the raw answers, so that no client stub stands between a test and the wire
 * format. Small builders put the request together, Call and Send post it, and At, AllAt and
 * FaultType pick the answer apart. The tests of a suite share one running server, so a test that
 * changes its settings has to put them back. A login belongs to the cookie store of an agent,
 * which makes a new agent a stranger to the server. Injected faults, drops, delays and task
 * scripts wait at the server until matching calls use them up.
 */
#include "testbed/mgmtServer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/stateDir.h"
#include "tandrel/tandrel.h"

namespace {

using Tandrel::Ref;
using Testbed::MgmtServer;
using namespace Tandrel::Http;

// Bounds a call that is expected to be answered. The delay test passes a much shorter limit of its
// own.
constexpr int64_t kTimeoutMs = 30000;

/* ---- Handwritten requests of docs/soapWireFormat.md ---- */

std::string Envelope(const std::string &method, const std::string &thisType,
                     const std::string &thisId, const std::string &params = "") {
  // The texts go in as they are, without XML escaping, so an argument must not hold markup by
  // accident. The malformed-request test searches this output for exact pieces such as the _this
  // element, so a change of spacing or attribute order here has to be made there too.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
         "    xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
         "    xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
         "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "  <soapenv:Body>\n"
         "    <" +
         method +
         " xmlns=\"urn:qiv\">\n"
         "      <_this xsi:type=\"ManagedObjectReference\" type=\"" +
         thisType + "\">" + thisId + "</_this>\n" + params + "    </" + method +
         ">\n"
         "  </soapenv:Body>\n"
         "</soapenv:Envelope>\n";
}

// The type is a free argument so that a test can send one that does not fit the parameter, such as
// xsd:int for a user name.
std::string Scalar(const std::string &name, const std::string &type, const std::string &text) {
  return "      <" + name + " xsi:type=\"" + type + "\">" + text + "</" + name + ">\n";
}
std::string Str(const std::string &name, const std::string &text) {
  return Scalar(name, "xsd:string", text);
}
// Spelled as words because the server refuses the digit form: a boolean sent as "1" is answered
// with InvalidRequest.
std::string Bool(const std::string &name, bool value) {
  return Scalar(name, "xsd:boolean", value ? "true" : "false");
}
std::string MoRef(const std::string &name, const std::string &type, const std::string &id) {
  return "      <" + name + " xsi:type=\"ManagedObjectReference\" type=\"" + type + "\">" + id +
         "</" + name + ">\n";
}

// The order of the two parameters matters: the same pair with the password first is refused as
// InvalidRequest.
std::string LoginBody(const std::string &user, const std::string &password) {
  return Envelope("Login", "SessionManager", "SessionManager",
                  Str("userName", user) + Str("password", password));
}
std::string RetrievePropertyBody(const std::string &type, const std::string &id,
                                 const std::string &name) {
  return Envelope("RetrieveProperty", type, id, Str("name", name));
}

std::string Base64(const std::string &bytes) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes at the end. For the five bytes of "hello" that is 4 * (7 / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                               reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 for "hello".
  // Otherwise the NUL would end up inside the request.
  out.resize(static_cast<size_t>(length));
  return out;
}

/* ---- Reading answers ---- */

Ref<Tandrel::Xml::Element> Root(const std::string &body) {
  return Tandrel::Xml::CreateXMLParser()->Parse(body)->GetRootElement();
}

/* The text at the path below the envelope, or "<none>". */
std::string At(const std::string &body, const std::string &path) {
  std::string text;
  return Tandrel::Xml::EvaluateSimplePath(Root(body), path, text) ? text : "<none>";
}

std::vector<std::string> AllAt(const std::string &body, const std::string &path) {
  std::vector<std::string> texts;
  Tandrel::Xml::EvaluateMultiPath(Root(body), path, texts);
  return texts;
}

/* The type of the fault's detail object, or "" for an answer without a fault. */
std::string FaultType(const std::string &body) {
  // Searches the raw text because the type is an attribute, while At gives element text. The
  // pattern is tied to the attribute standing right behind the element name. It is static so that
  // it is compiled once.
  std::smatch match;
  static const std::regex kFault("<fault xsi:type=\"([^\"]+)\"");
  return std::regex_search(body, match, kFault) ? match[1].str() : "";
}

// What the tests need of a response, copied out so that the response object can go. setCookie is
// empty when the server set no cookie.
struct Answer {
  int32_t status;
  std::string body;
  std::string setCookie;
};

// Holds one server for the whole suite and the helpers to talk to it. Tests may run in any order
// or alone, so they compare growing records, such as issued tickets, with a count taken at their
// start.
class MgmtServerTest : public ::testing::Test {
 protected:
  // Runs once per suite. A suite derived from this class goes through it again and so gets a new
  // server, with none of the state the earlier suite left.
  static void SetUpTestSuite() {
    server_ = new MgmtServer();
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Clears the record of calls, so that a test's counts start at zero. Settings such as the number
  // of SSPI challenges or the ticket values are put back by the tests that change them.
  void SetUp() override { server_->ResetCalls(); }

  // The default argument is evaluated anew at each call, so Agent() has an empty cookie store of
  // its own and thus no session. Passing a store is how a test hands a known cookie on.
  static Ref<HttpUserAgent> Agent(const Ref<CookieStore> &cookies = CreateCookieStore("")) {
    return AgentFor(*server_, cookies);
  }
  // Pins the server's thumbprint, which lets the connection succeed although the key store knows
  // nothing of the certificate. Taking the server as an argument also serves tests that start one
  // of their own.
  static Ref<HttpUserAgent> AgentFor(const MgmtServer &server,
                                     const Ref<CookieStore> &cookies = CreateCookieStore("")) {
    Ref<Tandrel::Ssl::SSLContext> context =
        Tandrel::Ssl::CreateSSLContext(Tandrel::Crypto::CreateKeyStore());
    Ref<ConnectionSpec> tcp = CreateTCPConnectionSpec("127.0.0.1", server.GetPort());
    return CreateHttpUserAgent(
        CreateSSLConnectionSpec(tcp, context, "127.0.0.1", server.GetThumbprint()), cookies);
  }

  static Answer Send(const Ref<HttpUserAgent> &agent, const Ref<HttpRequest> &request,
                     int64_t timeoutMs = kTimeoutMs) {
    Ref<HttpResponse> response = agent->SendRequest(request, timeoutMs);
    return {response->GetStatus(), response->GetBody(), response->GetHeader("Set-Cookie")};
  }
  static Answer Get(const Ref<HttpUserAgent> &agent, const std::string &path) {
    return Send(agent, CreateHttpRequest("GET", path));
  }
  static Answer Put(const Ref<HttpUserAgent> &agent, const std::string &path,
                    const std::string &body) {
    Ref<HttpRequest> request = CreateHttpRequest("PUT", path);
    request->SetBody(body);
    return Send(agent, request);
  }
  // The double quotes belong to the header's value: the same text without them is refused. An
  // empty action leaves the header out altogether, which is a case of its own in the
  // malformed-request test.
  static Ref<HttpRequest> SoapRequest(const std::string &body,
                                      const std::string &action = "\"urn:qiv/11.0\"") {
    Ref<HttpRequest> request = CreateHttpRequest("POST", "/sdk/qivService");
    request->SetHeader("Content-Type", "text/xml; charset=utf-8");
    if (!action.empty()) {
      request->SetHeader("SOAPAction", action);
    }
    request->SetBody(body);
    return request;
  }
  static Answer Call(const Ref<HttpUserAgent> &agent, const std::string &body,
                     int64_t timeoutMs = kTimeoutMs) {
    return Send(agent, SoapRequest(body), timeoutMs);
  }
  /* A new agent logged in as alice; the session key through `key`. */
  static Ref<HttpUserAgent> LoggedIn(std::string *key = nullptr) {
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns an agent. After a failed login the test goes on with an agent that is not logged in.
    Ref<HttpUserAgent> agent = Agent();
    Answer answer = Call(agent, LoginBody("alice", "secret"));
    EXPECT_EQ(answer.status, kStatusOK) << answer.body;
    if (key != nullptr) {
      *key = At(answer.body, "Body/LoginResponse/returnval/key");
    }
    return agent;
  }

  static MgmtServer *server_;
};

// Null outside a running suite; SetUpTestSuite and TearDownTestSuite set and clear it.
MgmtServer *MgmtServerTest::server_ = nullptr;

/* ---- Version documents ---- */

TEST_F(MgmtServerTest, VersionDocumentsServedMissingAndSet) {
  Ref<HttpUserAgent> agent = Agent();
  Answer qiv = Get(agent, "/sdk/qivServiceVersions.xml");
  ASSERT_EQ(qiv.status, kStatusOK);
  EXPECT_EQ(At(qiv.body, "namespaces/namespace/name"), "urn:qiv25");
  EXPECT_EQ(At(qiv.body, "namespaces/namespace/version"), "11.0");
  // The list is compared whole, so it also fixes the order: newest first, and without the current
  // version.
  EXPECT_EQ(AllAt(qiv.body, "namespaces/namespace/priorVersions/version"),
            (std::vector<std::string>{"10.0", "9.0", "8.0", "7.0", "6.0", "5.0", "4.0", "3.0",
                                      "2.0", "1.0"}));
  EXPECT_TRUE(qiv.setCookie.empty()) << "a version document needs no session";

  for (const char *path : {"/sdk/zelapiServiceVersions.xml", "/sdk/nfcServiceVersions.xml",
                           "/sdk/zelServiceVersions.xml"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(agent, path).status, kStatusNotFound);
  }

  server_->SetVersionDocument("/sdk/zelServiceVersions.xml",
                              MgmtServer::MakeVersionDocument("zel", "2.0", {"1.0"}));
  Answer zel = Get(agent, "/sdk/zelServiceVersions.xml");
  EXPECT_EQ(zel.status, kStatusOK);
  EXPECT_EQ(At(zel.body, "namespaces/namespace/name"), "urn:zel");
  server_->RemoveVersionDocument("/sdk/zelServiceVersions.xml");
  EXPECT_EQ(Get(agent, "/sdk/zelServiceVersions.xml").status, kStatusNotFound);

  // Takes away the document that other tests of this suite read, and puts it back below from the
  // body saved at the start. The last comparison shows that it is served again byte for byte.
  server_->RemoveVersionDocument("/sdk/qivServiceVersions.xml");
  EXPECT_EQ(Get(agent, "/sdk/qivServiceVersions.xml").status, kStatusNotFound);
  server_->SetVersionDocument("/sdk/qivServiceVersions.xml", qiv.body);
  EXPECT_EQ(Get(agent, "/sdk/qivServiceVersions.xml").body, qiv.body);
}

TEST_F(MgmtServerTest, MakeVersionDocumentHasTheDocumentedForm) {
  std::string document = MgmtServer::MakeVersionDocument("qiv25", "9.0", {"8.0", "7.0"});
  Ref<Tandrel::Xml::Element> root = Root(document);
  EXPECT_EQ(root->GetName(), "serviceVersions");
  EXPECT_EQ(At(document, "namespaces/namespace/name"), "urn:qiv25");
  EXPECT_EQ(At(document, "namespaces/namespace/version"), "9.0");
  EXPECT_EQ(AllAt(document, "namespaces/namespace/priorVersions/version"),
            (std::vector<std::string>{"8.0", "7.0"}));
  // Looked for in the raw text because the version is an attribute here, which At does not return.
  EXPECT_NE(document.find("<namespaces version=\"1.0\">"), std::string::npos) << document;
}

/* ---- Sessions and logins ---- */

TEST_F(MgmtServerTest, RetrieveServiceContentNeedsNoSessionAndSetsACookie) {
  Answer answer =
      Call(Agent(), Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance"));
  ASSERT_EQ(answer.status, kStatusOK) << answer.body;
  const std::string content = "Body/RetrieveServiceContentResponse/returnval/";
  EXPECT_EQ(At(answer.body, content + "rootFolder"), "fold-d1");
  EXPECT_EQ(At(answer.body, content + "sessionManager"), "SessionManager");
  EXPECT_EQ(At(answer.body, content + "searchIndex"), "SearchIndex");
  EXPECT_EQ(At(answer.body, content + "about/version"), "11.0");
  EXPECT_NE(answer.body.find("<rootFolder xsi:type=\"ManagedObjectReference\" type=\"Folder\">"),
            std::string::npos)
      << answer.body;
  std::smatch match;
  // Fixes the cookie's whole form: 32 hex digits in quotes, followed by its attributes. The cookie
  // test further down counts on it with 32 + 2 = 34 characters.
  ASSERT_TRUE(
      std::regex_match(answer.setCookie, match,
                       std::regex("orbalt_soap_session=\"([0-9a-f]{32})\"; Path=/; HttpOnly")))
      << answer.setCookie;
}

TEST_F(MgmtServerTest, LoginChecksNameAndPassword) {
  struct Case {
    const char *user;
    const char *password;
    bool accepted;
  };
  // Name and password are both compared with regard to case, and a password that is valid for
  // another user does not help: bob is refused with alice's.
  const Case kCases[] = {
      {"alice", "secret", true}, {"bob", "hunter2", true},   {"alice", "Secret", false},
      {"alice", "", false},      {"ALICE", "secret", false}, {"nobody", "secret", false},
      {"bob", "secret", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    // A new agent for each pair, so that an earlier accepted login cannot carry a later one.
    Answer answer = Call(Agent(), LoginBody(c.user, c.password));
    if (c.accepted) {
      ASSERT_EQ(answer.status, kStatusOK) << answer.body;
      const std::string session = "Body/LoginResponse/returnval/";
      EXPECT_EQ(At(answer.body, session + "userName"), c.user);
      EXPECT_EQ(At(answer.body, session + "key").size(), 32u);
      EXPECT_NE(At(answer.body, session + "loginTime"), "<none>");
      EXPECT_NE(answer.body.find("<returnval xsi:type=\"UserSession\">"), std::string::npos);
    } else {
      EXPECT_EQ(answer.status, kStatusInternalServerError);
      EXPECT_EQ(FaultType(answer.body), "InvalidLogin") << answer.body;
      // The text is the same for an unknown user and for a wrong password, so the answer does not
      // tell which of the two was at fault.
      EXPECT_EQ(At(answer.body, "Body/Fault/faultstring"),
                "Cannot complete login due to an incorrect user name or password.");
      EXPECT_EQ(At(answer.body, "Body/Fault/faultcode"), "soapenv:Server");
    }
  }
}

TEST_F(MgmtServerTest, SessionCookieCarriesTheLoginAndOnlyIt) {
  const std::string config = RetrievePropertyBody("VirtualMachine", "vm-101", "name");
  Ref<HttpUserAgent> agent = Agent();
  Answer before = Call(agent, config);
  // The refused call still opens a session: its answer sets the cookie that the login below then
  // fills.
  EXPECT_EQ(FaultType(before.body), "NotAuthenticated") << before.body;
  std::string cookie = agent->GetCookieStore()->GetCookie("orbalt_soap_session");
  ASSERT_EQ(cookie.size(), 34u) << "the cookie is kept with its quotes: " << cookie;

  ASSERT_EQ(Call(agent, LoginBody("alice", "secret")).status, kStatusOK);
  // The login is attached to the session the cookie already names, and no new cookie is handed
  // out. An agent that kept the old value therefore stays logged in.
  EXPECT_EQ(agent->GetCookieStore()->GetCookie("orbalt_soap_session"), cookie)
      << "a known cookie is not replaced";
  Answer after = Call(agent, config);
  EXPECT_EQ(after.status, kStatusOK) << after.body;
  EXPECT_EQ(At(after.body, "Body/RetrievePropertyResponse/returnval"), "alpha");
  EXPECT_TRUE(after.setCookie.empty());

  /* The session cookie handed on as the management session does it. */
  Ref<HttpUserAgent> reused =
      Agent(CreateCookieStore("orbalt_soap_session=" + cookie + ";$Path=/"));
  EXPECT_EQ(Call(reused, config).status, kStatusOK);
  // Strips the first and the last character, the quotes, so that 34 characters become 32. The
  // server takes both forms as the same session.
  Ref<HttpUserAgent> unquoted =
      Agent(CreateCookieStore("orbalt_soap_session=" + cookie.substr(1, cookie.size() - 2)));
  EXPECT_EQ(Call(unquoted, config).status, kStatusOK);

  /* An unknown cookie is not adopted: the answer names a new session, logged out. */
  Ref<HttpUserAgent> forged =
      Agent(CreateCookieStore("orbalt_soap_session=\"0123456789abcdef0123456789abcdef\""));
  Answer forgedAnswer = Call(forged, config);
  EXPECT_EQ(FaultType(forgedAnswer.body), "NotAuthenticated");
  EXPECT_EQ(forgedAnswer.setCookie.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(forgedAnswer.setCookie.empty());

  EXPECT_EQ(FaultType(Call(Agent(), config).body), "NotAuthenticated");
}

TEST_F(MgmtServerTest, CallsOutsideTheLoginNeedALoggedInSession) {
  struct Case {
    const char *what;
    std::string body;
  };
  // The parameters are complete and in order, because a malformed request would be answered with
  // InvalidRequest before the login is looked at, and the case would show nothing.
  const Case kCases[] = {
      {"RetrieveProperty of a VM", RetrievePropertyBody("VirtualMachine", "vm-101", "config")},
      {"RetrieveProperty of a folder", RetrievePropertyBody("Folder", "fold-d1", "childEntity")},
      {"Logout", Envelope("Logout", "SessionManager", "SessionManager")},
      {"SessionIsActive", Envelope("SessionIsActive", "SessionManager", "SessionManager",
                                   Str("sessionID", "x") + Str("userName", "alice"))},
      {"ImpersonateUser",
       Envelope("ImpersonateUser", "SessionManager", "SessionManager", Str("userName", "bob"))},
      {"CreateSnapshotTask",
       Envelope("CreateSnapshotTask", "VirtualMachine", "vm-101",
                Str("name", "s") + Bool("memory", false) + Bool("quiesce", false))},
      {"FindByUuid", Envelope("FindByUuid", "SearchIndex", "SearchIndex",
                              Str("uuid", "x") + Bool("vmSearch", true))},
      {"CancelTask", Envelope("CancelTask", "Task", "task-1")},
  };
  // One agent for the whole table: the session it gets from the first refusal stays logged out, so
  // knowing a cookie is not enough.
  Ref<HttpUserAgent> agent = Agent();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Answer answer = Call(agent, c.body);
    EXPECT_EQ(answer.status, kStatusInternalServerError);
    EXPECT_EQ(FaultType(answer.body), "NotAuthenticated") << answer.body;
  }
  // The one property read without a login here. A client needs it to find the session manager it
  // is to log in through.
  Answer content =
      Call(agent, RetrievePropertyBody("ServiceInstance", "ServiceInstance", "content"));
  EXPECT_EQ(content.status, kStatusOK) << "the ServiceInstance's content is open: " << content.body;
  EXPECT_EQ(At(content.body, "Body/RetrievePropertyResponse/returnval/rootFolder"), "fold-d1");
}

TEST_F(MgmtServerTest, RetrievePropertyReadsTheFixtureGenerically) {
  Ref<HttpUserAgent> agent = LoggedIn();
  Answer config = Call(agent, RetrievePropertyBody("VirtualMachine", "vm-101", "config"));
  ASSERT_EQ(config.status, kStatusOK) << config.body;
  const std::string value = "Body/RetrievePropertyResponse/returnval/";
  EXPECT_NE(config.body.find("<returnval xsi:type=\"VirtualMachineConfigInfo\">"),
            std::string::npos);
  EXPECT_EQ(At(config.body, value + "uuid"), "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01");
  EXPECT_EQ(At(config.body, value + "files/vmPathName"), "[ds1] alpha/alpha.kvr");
  // Three devices but two file names below: 1000 is a controller and has no backing file. AllAt
  // skips devices without the path, so the positions of the two lists do not match up.
  EXPECT_EQ(AllAt(config.body, value + "hardware/device/item/key"),
            (std::vector<std::string>{"1000", "2000", "2001"}));
  EXPECT_EQ(AllAt(config.body, value + "hardware/device/item/backing/fileName"),
            (std::vector<std::string>{"[ds1] alpha/alpha.sprx", "[ds1] alpha/alpha_1.sprx"}));
  EXPECT_NE(config.body.find("<item xsi:type=\"VirtualDisk\">"), std::string::npos);
  EXPECT_NE(config.body.find("<datastore xsi:type=\"ManagedObjectReference\" "
                             "type=\"Datastore\">datastore-11</datastore>"),
            std::string::npos);

  struct Case {
    const char *type;
    const char *id;
    const char *property;
    const char *text; /* the returnval's text, "<none>" for an unset one */
  };
  // A list property shows up as the run-together text of its items, so "vm-101vm-102" stands for
  // two references. The snapshot entry gives just the beginning of the tree's text, which is why
  // the check below uses starts_with.
  const Case kCases[] = {
      {"Datacenter", "datacenter-2", "vmFolder", "fold-v3"},
      {"Folder", "fold-v3", "childEntity", "vm-101vm-102"},
      {"ComputeResource", "farm-s7", "resourcePool", "pool-8"},
      {"ResourcePool", "pool-8", "vm", "vm-101vm-102"},
      {"VirtualMachine", "vm-101", "snapshot", "snapshot-1snapshot-1vm-101snap-1"},
      {"VirtualMachine", "vm-102", "snapshot", "<none>"},
      {"VirtualMachine", "vm-102", "fileMap", "<none>"},
      {"Datastore", "datastore-11", "summary", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.type) + ":" + c.id + "." + c.property);
    Answer answer = Call(agent, RetrievePropertyBody(c.type, c.id, c.property));
    ASSERT_EQ(answer.status, kStatusOK) << answer.body;
    std::string text = At(answer.body, "Body/RetrievePropertyResponse/returnval");
    // Null stands for a property whose type is checked instead of its text. It has to be tested
    // first, since building a std::string from a null pointer is undefined.
    if (c.text == nullptr) {
      EXPECT_EQ(At(answer.body, "Body/RetrievePropertyResponse/returnval/type"), "NFS");
    } else if (std::string(c.text) == "<none>") {
      EXPECT_EQ(text, "<none>");
      // An unset property is no fault: the response element is there, but it holds no returnval.
      EXPECT_EQ(At(answer.body, "Body/RetrievePropertyResponse"), "");
    } else {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    }
  }
}

TEST_F(MgmtServerTest, UnknownObjectsMethodsAndPropertiesAreFaults) {
  Ref<HttpUserAgent> agent = LoggedIn();
  struct Case {
    const char *what;
    std::string body;
    const char *fault;
    const char *field; /* a detail field and its text */
    const char *text;
  };
  // The second and fourth entries name things that exist, but not together: vm-101 is no Folder,
  // and Login is no method of a virtual machine. So an id or a method name is looked up along with
  // its type.
  const Case kCases[] = {
      {"object", RetrievePropertyBody("VirtualMachine", "vm-999", "config"),
       "ManagedObjectNotFound", "obj", "vm-999"},
      {"object of another type", RetrievePropertyBody("Folder", "vm-101", "name"),
       "ManagedObjectNotFound", "obj", "vm-101"},
      {"method", Envelope("PowerOffMachine", "VirtualMachine", "vm-101"), "MethodNotFound",
       "method", "PowerOffMachine"},
      {"method of another type", Envelope("Login", "VirtualMachine", "vm-101"), "MethodNotFound",
       "receiver", "vm-101"},
      {"property", RetrievePropertyBody("VirtualMachine", "vm-101", "colour"), "InvalidProperty",
       "name", "colour"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Answer answer = Call(agent, c.body);
    EXPECT_EQ(answer.status, kStatusInternalServerError);
    EXPECT_EQ(FaultType(answer.body), c.fault) << answer.body;
    EXPECT_EQ(At(answer.body, std::string("Body/Fault/detail/fault/") + c.field), c.text);
  }
  Answer notFound = Call(agent, RetrievePropertyBody("VirtualMachine", "vm-999", "config"));
  EXPECT_NE(notFound.body.find("<obj xsi:type=\"ManagedObjectReference\" "
                               "type=\"VirtualMachine\">vm-999</obj>"),
            std::string::npos)
      << notFound.body;
}

TEST_F(MgmtServerTest, MalformedRequestsAreInvalidRequest) {
  const std::string login = LoginBody("alice", "secret");
  // Changes the first place where the text occurs, in a copy of a valid login. The text has to be
  // there: find would otherwise give npos, and replace would throw std::out_of_range, so a change
  // to Envelope shows up as an error here and not as a case that tests nothing.
  auto replace = [&login](const std::string &from, const std::string &to) {
    std::string out = login;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char *what;
    std::string body;
    std::string action;
  };
  // Each entry departs from a valid request in one point, so that the refusal can be put down to
  // that point. For an entry with changed parameters the method, the object and the header are
  // still right.
  const Case kCases[] = {
      {"not XML", "this is not XML", "\"urn:qiv/11.0\""},
      {"truncated", login.substr(0, login.size() / 2), "\"urn:qiv/11.0\""},
      {"a document type declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           login.substr(login.find("<soapenv:Envelope")),
       "\"urn:qiv/11.0\""},
      {"an undeclared entity", replace(">alice<", ">&x;<"), "\"urn:qiv/11.0\""},
      {"another envelope namespace",
       replace("http://schemas.xmlsoap.org/soap/envelope/", "urn:other"), "\"urn:qiv/11.0\""},
      {"the call outside urn:qiv", replace("xmlns=\"urn:qiv\"", "xmlns=\"urn:other\""),
       "\"urn:qiv/11.0\""},
      {"no _this",
       replace("<_this xsi:type=\"ManagedObjectReference\" type=\"SessionManager\">"
               "SessionManager</_this>",
               ""),
       "\"urn:qiv/11.0\""},
      {"a missing parameter",
       Envelope("Login", "SessionManager", "SessionManager", Str("userName", "alice")),
       "\"urn:qiv/11.0\""},
      {"parameters out of order",
       Envelope("Login", "SessionManager", "SessionManager",
                Str("password", "secret") + Str("userName", "alice")),
       "\"urn:qiv/11.0\""},
      {"an unknown parameter",
       Envelope("Login", "SessionManager", "SessionManager",
                Str("userName", "alice") + Str("password", "secret") + Str("colour", "red")),
       "\"urn:qiv/11.0\""},
      {"a parameter of the wrong type",
       Envelope("Login", "SessionManager", "SessionManager",
                Scalar("userName", "xsd:int", "7") + Str("password", "secret")),
       "\"urn:qiv/11.0\""},
      {"a value without xsi:type", replace(" xsi:type=\"xsd:string\">alice", ">alice"),
       "\"urn:qiv/11.0\""},
      {"a boolean of another spelling",
       Envelope("CreateSnapshotTask", "VirtualMachine", "vm-101",
                Str("name", "s") + Scalar("memory", "xsd:boolean", "1") + Bool("quiesce", false)),
       "\"urn:qiv/11.0\""},
      {"no SOAPAction", login, ""},
      {"a SOAPAction of another form", login, "urn:qiv/11.0"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Not logged in, and the CreateSnapshotTask entry is answered with InvalidRequest all the
    // same. The form of a request is thus checked before its session.
    Ref<HttpUserAgent> agent = Agent();
    Answer answer = Send(agent, SoapRequest(c.body, c.action));
    EXPECT_EQ(answer.status, kStatusInternalServerError);
    EXPECT_EQ(FaultType(answer.body), "InvalidRequest") << answer.body;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << "no file content leaks";
  }
}

TEST_F(MgmtServerTest, OversizedRequestHeadIsRefusedAndTheServerGoesOn) {
  Ref<HttpRequest> request =
      SoapRequest(Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance"));
  // Three headers of 30 KiB make a request head of more than 92160 bytes. The body stays small, so
  // it is the head alone that is too large.
  for (const char *name : {"X-Padding-1", "X-Padding-2", "X-Padding-3"}) {
    request->SetHeader(name, std::string(30 * 1024, 'p'));
  }
  Answer answer = Send(Agent(), request);
  EXPECT_EQ(answer.status, 413);
  // The refusal comes before the call is recorded, so the count stays at zero. The next request,
  // on a new connection, shows that the server still answers.
  EXPECT_EQ(server_->GetCallCount("RetrieveServiceContent"), 0) << "nothing of it was handled";
  EXPECT_EQ(Call(Agent(), Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance"))
                .status,
            kStatusOK);
}

TEST_F(MgmtServerTest, SspiLoginAnswersTheScriptedChallenges) {
  const std::string first = "NEG1:carol@127.0.0.1";
  struct Round {
    std::string token;     /* the decoded token sent */
    const char *challenge; /* the challenge answered, "" for a login, nullptr for a refusal */
  };
  struct Case {
    const char *what;
    int32_t challenges;
    std::vector<Round> rounds;
  };
  // With two challenges set, the first token gets CHALLENGE1, its answer gets CHALLENGE2, and the
  // answer to that logs carol in. An answer has to repeat the challenge just given:
  // NEG2:CHALLENGE7 after CHALLENGE1 is refused. Sending the first token again starts over and
  // gets CHALLENGE1 once more.
  const Case kCases[] = {
      {"accepted at once", 0, {{first, ""}}},
      {"one challenge", 1, {{first, "CHALLENGE1"}, {"NEG2:CHALLENGE1", ""}}},
      {"two challenges",
       2,
       {{first, "CHALLENGE1"}, {"NEG2:CHALLENGE1", "CHALLENGE2"}, {"NEG2:CHALLENGE2", ""}}},
      {"challenged beyond the client's limit",
       3,
       {{first, "CHALLENGE1"},
        {"NEG2:CHALLENGE1", "CHALLENGE2"},
        {"NEG2:CHALLENGE2", "CHALLENGE3"}}},
      {"an answer to another challenge", 1, {{first, "CHALLENGE1"}, {"NEG2:CHALLENGE7", nullptr}}},
      {"a restart instead of an answer", 1, {{first, "CHALLENGE1"}, {first, "CHALLENGE1"}}},
      {"a later leg without a first", 0, {{"NEG2:CHALLENGE1", nullptr}}},
      {"a first leg without a user", 0, {{"NEG1:@127.0.0.1", nullptr}}},
      {"not a token of the package", 0, {{"hello", nullptr}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    server_->SetSspiChallenges(c.challenges);
    // The server goes on collecting tokens over the cases, so the new ones are found behind this
    // count.
    size_t tokensBefore = server_->GetSspiTokens().size();
    // The rounds of a case share one agent, because the challenge given in one round has to be
    // known in the next. A new agent per case keeps an unfinished exchange from reaching into the
    // following one.
    Ref<HttpUserAgent> agent = Agent();
    for (const Round &round : c.rounds) {
      SCOPED_TRACE(round.token);
      Answer answer =
          Call(agent, Envelope("LoginBySSPI", "SessionManager", "SessionManager",
                               Str("base64Token", Base64(round.token)) + Str("locale", "")));
      // Null has to be tested before the pointer is read in the next branch. The three outcomes
      // are a refusal, a login for the empty string, and a further challenge.
      if (round.challenge == nullptr) {
        EXPECT_EQ(FaultType(answer.body), "InvalidLogin") << answer.body;
      } else if (*round.challenge == '\0') {
        ASSERT_EQ(answer.status, kStatusOK) << answer.body;
        EXPECT_EQ(At(answer.body, "Body/LoginBySSPIResponse/returnval/userName"), "carol");
      } else {
        EXPECT_EQ(FaultType(answer.body), "SSPIChallenge") << answer.body;
        EXPECT_EQ(At(answer.body, "Body/Fault/detail/fault/base64Token"), Base64(round.challenge));
      }
    }
    std::vector<std::string> tokens = server_->GetSspiTokens();
    // Refused tokens are recorded as well: the count grows by the number of rounds, whatever the
    // answers were.
    ASSERT_EQ(tokens.size(), tokensBefore + c.rounds.size());
    for (size_t i = 0; i < c.rounds.size(); i++) {
      EXPECT_EQ(tokens[tokensBefore + i], Base64(c.rounds[i].token));
    }
  }
  // Back to logins without a challenge, the setting under which other tests on this server may log
  // in by token.
  server_->SetSspiChallenges(0);
}

TEST_F(MgmtServerTest, SessionIsActiveSeesOnlyLoggedInSessionsAndLogoutEndsThem) {
  std::string askerKey;
  std::string otherKey;
  Ref<HttpUserAgent> asker = LoggedIn(&askerKey);
  Ref<HttpUserAgent> other = LoggedIn(&otherKey);
  EXPECT_NE(askerKey, otherKey);
  // Asks through a second session, so that the question can still be put after the session in
  // question has logged out.
  auto isActive = [&asker](const std::string &key, const std::string &user) {
    Answer answer = Call(asker, Envelope("SessionIsActive", "SessionManager", "SessionManager",
                                         Str("sessionID", key) + Str("userName", user)));
    EXPECT_EQ(answer.status, kStatusOK) << answer.body;
    return At(answer.body, "Body/SessionIsActiveResponse/returnval");
  };
  EXPECT_EQ(isActive(otherKey, "alice"), "true");
  // The key alone is not enough: the user name must belong to that session too.
  EXPECT_EQ(isActive(otherKey, "bob"), "false");
  EXPECT_EQ(isActive("0123456789abcdef0123456789abcdef", "alice"), "false");
  std::vector<std::string> sessions = server_->GetLoggedInSessions();
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), otherKey), sessions.end());

  const std::string logout = Envelope("Logout", "SessionManager", "SessionManager");
  Answer first = Call(other, logout);
  EXPECT_EQ(first.status, kStatusOK) << first.body;
  EXPECT_EQ(At(first.body, "Body/LogoutResponse/returnval"), "<none>");
  EXPECT_EQ(isActive(otherKey, "alice"), "false");
  // The list is a copy taken at the time of the call, so it has to be fetched again to show the
  // logout. The asker's session must still be in it: the logout ends one session, not those of the
  // same user.
  sessions = server_->GetLoggedInSessions();
  EXPECT_EQ(std::find(sessions.begin(), sessions.end(), otherKey), sessions.end());
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), askerKey), sessions.end());
  // A second logout is refused like other calls without a login; it is not accepted as already
  // done.
  EXPECT_EQ(FaultType(Call(other, logout).body), "NotAuthenticated");
  EXPECT_EQ(FaultType(Call(other, RetrievePropertyBody("VirtualMachine", "vm-101", "name")).body),
            "NotAuthenticated");
}

TEST_F(MgmtServerTest, ExtensionLoginAndImpersonation) {
  server_->AddExtensionKey("com.example.added");
  struct Case {
    const char *key;
    bool accepted;
  };
  // The first key was not added here, so the server knows it from its fixture; the second comes
  // from AddExtensionKey. An empty key is refused like an unknown one.
  const Case kCases[] = {
      {"com.example.kestor", true},
      {"com.example.added", true},
      {"com.example.other", false},
      {"", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.key);
    Answer answer = Call(Agent(), Envelope("LoginExtension", "SessionManager", "SessionManager",
                                           Str("extensionKey", c.key) + Str("locale", "en")));
    if (c.accepted) {
      EXPECT_EQ(answer.status, kStatusOK) << answer.body;
      // An extension has no user of its own: the session carries the extension's key as its user
      // name.
      EXPECT_EQ(At(answer.body, "Body/LoginExtensionResponse/returnval/userName"), c.key);
    } else {
      EXPECT_EQ(FaultType(answer.body), "InvalidLogin") << answer.body;
    }
  }

  std::string key;
  Ref<HttpUserAgent> agent = LoggedIn(&key);
  auto impersonate = [&agent](const std::string &user) {
    return Call(agent, Envelope("ImpersonateUser", "SessionManager", "SessionManager",
                                Str("userName", user)));
  };
  Answer bob = impersonate("bob");
  ASSERT_EQ(bob.status, kStatusOK) << bob.body;
  EXPECT_EQ(At(bob.body, "Body/ImpersonateUserResponse/returnval/userName"), "bob");
  // The session changes its user but keeps its key, so the agent goes on with the cookie it has.
  EXPECT_EQ(At(bob.body, "Body/ImpersonateUserResponse/returnval/key"), key);
  EXPECT_EQ(FaultType(impersonate("mallory").body), "InvalidLogin");
  // Takes effect on the running server: the same impersonation that was refused one line above now
  // passes, and so does a plain login.
  server_->AddUser("mallory", "pw");
  EXPECT_EQ(impersonate("mallory").status, kStatusOK);
  EXPECT_EQ(Call(Agent(), LoginBody("mallory", "pw")).status, kStatusOK);
}

/* ---- Files ---- */

TEST_F(MgmtServerTest, FilesNeedALoggedInSessionAndRoundTrip) {
  std::string content;
  // Stops once the text has reached 100 KiB, far more than the 512-byte pieces it is read back in.
  // The numbered lines differ from each other, so a lost or repeated piece shows in the
  // comparison.
  for (int i = 0; content.size() < 100 * 1024; i++) {
    content += "line " + std::to_string(i) + " of the file\n";
  }
  const std::string path = "/folder/alpha/alpha.kvr";
  const std::string withQuery = path + "?dcPath=dc1&dsName=ds1";

  Ref<HttpUserAgent> stranger = Agent();
  EXPECT_EQ(Put(stranger, withQuery, content).status, kStatusUnauthorized);
  EXPECT_EQ(Get(stranger, withQuery).status, kStatusUnauthorized);
  // Set to true beforehand, so that false afterwards can come from nowhere but GetFile.
  bool found = true;
  server_->GetFile(path, &found);
  EXPECT_FALSE(found) << "a refused PUT stores nothing";

  Ref<HttpUserAgent> agent = LoggedIn();
  EXPECT_EQ(Get(agent, withQuery).status, kStatusNotFound);
  EXPECT_EQ(Put(agent, withQuery, content).status, kStatusOK);
  // Stored under the path without the query, although the PUT named dcPath and dsName. The call
  // record leaves the query out in the same way.
  EXPECT_EQ(server_->GetFile(path, &found), content);
  EXPECT_TRUE(found);
  EXPECT_EQ(server_->GetCallCount("PUT " + path), 2) << "the refused PUT counts too";

  Ref<HttpResponse> response = agent->SendRequest(CreateHttpRequest("GET", withQuery), kTimeoutMs);
  ASSERT_EQ(response->GetStatus(), kStatusOK);
  std::string read;
  char piece[512];
  // The end of the body is a negative result. Zero does not end the loop, so an empty read in
  // between would do no harm.
  for (int32_t n; (n = response->ReadBody(piece, sizeof piece)) >= 0;) {
    read.append(piece, static_cast<size_t>(n));
  }
  EXPECT_EQ(read, content);

  server_->SetFile("/folder/empty", "");
  // An empty file is a file: it is answered with 200, where an unknown path gets 404.
  EXPECT_EQ(Get(agent, "/folder/empty").status, kStatusOK);
  EXPECT_EQ(Get(agent, "/folder/empty").body, "");

  ASSERT_EQ(Call(agent, Envelope("Logout", "SessionManager", "SessionManager")).status, kStatusOK);
  EXPECT_EQ(Get(agent, withQuery).status, kStatusUnauthorized);
}

/* ---- Fault injection and call records ---- */

TEST_F(MgmtServerTest, InjectedFaultsAnswerTheNamedCallsForTheirCount) {
  // The count of 2 is used up by the two logins of the loop, and the third goes through with the
  // same agent and the same password. The field given here comes back in the fault's detail.
  server_->InjectFault("Login", "NoPermission", "Permission to perform this operation was denied.",
                       {{"privilegeId", "System.View"}}, 2);
  Ref<HttpUserAgent> agent = Agent();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Answer answer = Call(agent, LoginBody("alice", "secret"));
    EXPECT_EQ(answer.status, kStatusInternalServerError);
    EXPECT_EQ(FaultType(answer.body), "NoPermission") << answer.body;
    EXPECT_EQ(At(answer.body, "Body/Fault/faultstring"),
              "Permission to perform this operation was denied.");
    EXPECT_EQ(At(answer.body, "Body/Fault/detail/fault/privilegeId"), "System.View");
  }
  EXPECT_EQ(Call(agent, LoginBody("alice", "secret")).status, kStatusOK);
  EXPECT_TRUE(server_->GetLoggedInSessions().size() >= 1);

  const std::string content =
      Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance");
  // The star matches whichever call comes next, and without a count the fault is used once. The
  // call it answered is still recorded, so the count below is 2.
  server_->InjectFault("*", "HostCommunication", "host down");
  EXPECT_EQ(FaultType(Call(agent, content).body), "HostCommunication");
  EXPECT_EQ(Call(agent, content).status, kStatusOK);
  EXPECT_EQ(server_->GetCallCount("RetrieveServiceContent"), 2);
}

TEST_F(MgmtServerTest, InjectedDropClosesTheConnectionUnanswered) {
  const std::string content =
      Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance");
  Ref<HttpUserAgent> agent = Agent();
  server_->InjectDrop("RetrieveServiceContent");
  EXPECT_THROW(Call(agent, content), Tandrel::Exception);
  EXPECT_EQ(Call(agent, content).status, kStatusOK);

  // For requests other than SOAP calls the name is the HTTP method and the path. The final count
  // of 3 takes in both dropped requests and also shows that the client did not quietly repeat
  // them, which would have used up the drops sooner.
  server_->InjectDrop("GET /sdk/qivServiceVersions.xml", 2);
  EXPECT_THROW(Get(agent, "/sdk/qivServiceVersions.xml"), Tandrel::Exception);
  EXPECT_THROW(Get(agent, "/sdk/qivServiceVersions.xml"), Tandrel::Exception);
  EXPECT_EQ(Get(agent, "/sdk/qivServiceVersions.xml").status, kStatusOK);
  EXPECT_EQ(server_->GetCallCount("GET /sdk/qivServiceVersions.xml"), 3);
}

TEST_F(MgmtServerTest, CallsAreRecordedByNameInOrder) {
  Ref<HttpUserAgent> agent = Agent();
  Get(agent, "/sdk/qivServiceVersions.xml");
  Call(agent, Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance"));
  Call(agent, LoginBody("alice", "secret"));
  Call(agent, RetrievePropertyBody("VirtualMachine", "vm-101", "name"));
  Call(agent, RetrievePropertyBody("VirtualMachine", "vm-102", "name"));
  // The text cannot be read as a call, so there is no method name to record; it appears as the
  // POST and its path.
  Call(agent, "not XML");
  Get(agent, "/folder/none?dsName=ds1");
  EXPECT_EQ(server_->GetCalls(),
            (std::vector<std::string>{"GET /sdk/qivServiceVersions.xml", "RetrieveServiceContent",
                                      "Login", "RetrieveProperty", "RetrieveProperty",
                                      "POST /sdk/qivService", "GET /folder/none"}));
  EXPECT_EQ(server_->GetCallCount("RetrieveProperty"), 2);
  EXPECT_EQ(server_->GetCallCount("Logout"), 0);
  // Holds the request as it came in, headers and body, and the later one of two by the same name:
  // vm-102, not vm-101.
  std::string last = server_->GetLastRequest("RetrieveProperty");
  EXPECT_NE(last.find("POST /sdk/qivService HTTP/1.1"), std::string::npos) << last;
  EXPECT_NE(last.find("SOAPAction: \"urn:qiv/11.0\""), std::string::npos) << last;
  EXPECT_NE(last.find("orbalt_soap_session="), std::string::npos) << last;
  EXPECT_NE(last.find(">vm-102</_this>"), std::string::npos) << last;
  EXPECT_NE(server_->GetLastRequest("GET /folder/none").find("GET /folder/none?dsName=ds1"),
            std::string::npos);
  server_->ResetCalls();
  EXPECT_TRUE(server_->GetCalls().empty());
  EXPECT_EQ(server_->GetCallCount("Login"), 0);
  // For a name without a record the answer is the empty string.
  EXPECT_EQ(server_->GetLastRequest("Login"), "");
}

TEST_F(MgmtServerTest, ConcurrentClientsKeepTheirOwnSessions) {
  constexpr int kClients = 8;
  // Sized before the threads start, so that each thread writes its own element and the vectors
  // never move. That is why no lock is needed.
  std::vector<std::string> keys(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([i, &keys, &failures] {
      // An exception that left the thread function would end the whole test process. It is kept as
      // text instead and checked after the join.
      try {
        Ref<HttpUserAgent> agent = Agent();
        // Even numbers log in as alice and odd ones as bob, so four sessions of one user exist
        // beside four of the other. A mix-up between sessions would show as a key that is not
        // active for its user.
        const std::string user = i % 2 == 0 ? "alice" : "bob";
        Answer login = Call(agent, LoginBody(user, i % 2 == 0 ? "secret" : "hunter2"));
        keys[i] = At(login.body, "Body/LoginResponse/returnval/key");
        Answer active = Call(agent, Envelope("SessionIsActive", "SessionManager", "SessionManager",
                                             Str("sessionID", keys[i]) + Str("userName", user)));
        if (At(active.body, "Body/SessionIsActiveResponse/returnval") != "true") {
          failures[i] = "not active: " + active.body;
        }
        if (Call(agent, Envelope("Logout", "SessionManager", "SessionManager")).status !=
            kStatusOK) {
          failures[i] = "logout failed";
        }
      } catch (const std::exception &error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread &client : clients) {
    client.join();
  }
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    EXPECT_EQ(keys[i].size(), 32u);
    // A count of one means that no other client got the same key.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), keys[i]), 1);
  }
  EXPECT_EQ(server_->GetCallCount("Login"), kClients);
}

/* ---- Stop and restart ---- */

TEST_F(MgmtServerTest, RestartKeepsPortAndCertificateAndForgetsSessions) {
  std::string key;
  Ref<HttpUserAgent> agent = LoggedIn(&key);
  const std::string name = RetrievePropertyBody("VirtualMachine", "vm-101", "name");
  ASSERT_EQ(Call(agent, name).status, kStatusOK);
  int32_t port = server_->GetPort();
  std::string thumbprint = server_->GetThumbprint();
  std::string pem = server_->GetCertificatePem();

  server_->Stop();
  // Stopping twice and, below, starting twice must do no harm. The first call does the work, and
  // the second finds it done.
  server_->Stop();
  EXPECT_THROW(Call(agent, name), Tandrel::Exception);
  server_->Start();
  server_->Start();
  // The agent has both the port and the thumbprint built in, so it can reach the server again only
  // if neither has changed.
  EXPECT_EQ(server_->GetPort(), port);
  EXPECT_EQ(server_->GetServerText(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server_->GetThumbprint(), thumbprint);
  EXPECT_EQ(server_->GetCertificatePem(), pem);
  EXPECT_TRUE(server_->GetLoggedInSessions().empty());

  /* The same agent, with its old cookie, reaches the restarted server through the pin. */
  Answer after = Call(agent, name);
  // The old cookie names a session the restarted server does not know. It is treated like any
  // unknown cookie: a new session, logged out, which the login below then uses.
  EXPECT_EQ(FaultType(after.body), "NotAuthenticated") << after.body;
  EXPECT_FALSE(after.setCookie.empty());
  EXPECT_EQ(Call(agent, LoginBody("alice", "secret")).status, kStatusOK);
  EXPECT_EQ(Call(agent, name).status, kStatusOK);
}

TEST_F(MgmtServerTest, InjectedDelayOutlastsAClientTimeoutAndEndsAtStop) {
  const std::string content =
      Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance");
  // Ten minutes, far beyond the limits of the calls in this test, so the delay cannot run out by
  // itself and let a call succeed.
  server_->InjectDelay("RetrieveServiceContent", 600000);
  EXPECT_THROW(Call(Agent(), content, 50), TimeoutException);
  // On a busy machine the server may take the timed-out call only after the client gave up.
  auto awaitCalls = [&](int32_t calls) {
    // Gives the server at least 100000 * 100 microseconds, which is 10 seconds, before it gives
    // up. The caller checks the returned count, so running out of rounds shows as a failure and
    // not as a hang.
    for (int i = 0; i < 100000 && server_->GetCallCount("RetrieveServiceContent") < calls; i++) {
      std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return server_->GetCallCount("RetrieveServiceContent");
  };
  // The first delay has to be taken by the first call before another is injected. Otherwise it
  // would not be clear which call holds which delay.
  ASSERT_EQ(awaitCalls(1), 1);

  /* A second delayed call is still waiting at the server when Stop comes; Stop ends it. */
  server_->InjectDelay("RetrieveServiceContent", 600000);
  std::atomic<bool> failed{false};
  Ref<HttpUserAgent> agent = Agent();
  // Runs in a thread of its own because the call blocks until Stop comes, and Stop has to be
  // called from here.
  std::thread waiting([&] {
    try {
      Call(agent, content);
    } catch (const Tandrel::Exception &) {
      failed = true;
    }
  });
  // Waits until the call has reached the server, as a Stop before that would refuse the call and
  // test nothing of the delay. EXPECT is used on purpose of going on: an ASSERT would leave the
  // function with the thread still joinable, and its destructor would then end the process.
  EXPECT_EQ(awaitCalls(2), 2);
  server_->Stop();
  waiting.join();
  EXPECT_TRUE(failed);
  server_->Start();
  EXPECT_EQ(Call(Agent(), content).status, kStatusOK) << "each delay was used once";
}

/* ---- Snapshots, tasks and finders ---- */

TEST_F(MgmtServerTest, SnapshotTasksCompleteAndChangeTheTree) {
  Ref<HttpUserAgent> agent = LoggedIn();
  Answer created = Call(agent, Envelope("CreateSnapshotTask", "VirtualMachine", "vm-101",
                                        Str("name", "backup") + Str("description", "nightly") +
                                            Bool("memory", false) + Bool("quiesce", true)));
  ASSERT_EQ(created.status, kStatusOK) << created.body;
  std::string task = At(created.body, "Body/CreateSnapshotTaskResponse/returnval");
  EXPECT_NE(created.body.find("type=\"Task\">" + task + "<"), std::string::npos);

  Answer info = Call(agent, RetrievePropertyBody("Task", task, "info"));
  ASSERT_EQ(info.status, kStatusOK) << info.body;
  const std::string taskInfo = "Body/RetrievePropertyResponse/returnval/";
  // A task without a script has finished by the time it is first read, so a single read is enough
  // and there is no loop.
  EXPECT_EQ(At(info.body, taskInfo + "state"), "success");
  std::string snapshot = At(info.body, taskInfo + "result");
  EXPECT_EQ(At(info.body, taskInfo + "entity"), "vm-101");

  Answer tree = Call(agent, RetrievePropertyBody("VirtualMachine", "vm-101", "snapshot"));
  const std::string snapshotInfo = "Body/RetrievePropertyResponse/returnval/";
  EXPECT_EQ(At(tree.body, snapshotInfo + "currentSnapshot"), snapshot);
  // Two levels down: the root item is the fixture's snapshot, and the new one hangs below it
  // because that was the current snapshot when it was made.
  EXPECT_EQ(At(tree.body, snapshotInfo + "rootSnapshotList/item/childSnapshotList/item/name"),
            "backup")
      << "the new snapshot is a child of the current one";
  Answer config = Call(agent, RetrievePropertyBody("VirtualMachineSnapshot", snapshot, "config"));
  // The snapshot has a config of its own that can be read by its id, and it carries the machine's
  // name, not the snapshot's.
  EXPECT_EQ(At(config.body, "Body/RetrievePropertyResponse/returnval/name"), "alpha");

  Answer removed = Call(agent, Envelope("RemoveSnapshotTask", "VirtualMachineSnapshot", snapshot,
                                        Bool("removeChildren", false)));
  ASSERT_EQ(removed.status, kStatusOK) << removed.body;
  std::string removeTask = At(removed.body, "Body/RemoveSnapshotTaskResponse/returnval");
  EXPECT_EQ(
      At(Call(agent, RetrievePropertyBody("Task", removeTask, "info")).body, taskInfo + "state"),
      "success");
  // The snapshot is gone as an object too, not just from the tree of its machine.
  EXPECT_EQ(
      FaultType(
          Call(agent, RetrievePropertyBody("VirtualMachineSnapshot", snapshot, "config")).body),
      "ManagedObjectNotFound");
  tree = Call(agent, RetrievePropertyBody("VirtualMachine", "vm-101", "snapshot"));
  // Removing the current snapshot makes its parent the current one again, which leaves the tree as
  // the test found it.
  EXPECT_EQ(At(tree.body, snapshotInfo + "currentSnapshot"), "snapshot-1");
  EXPECT_EQ(At(tree.body, snapshotInfo + "rootSnapshotList/item/childSnapshotList/item"), "<none>");
  // Cancelling a task that has ended is accepted without a fault and changes nothing, as the state
  // read below shows.
  EXPECT_EQ(Call(agent, Envelope("CancelTask", "Task", task)).status, kStatusOK);
  EXPECT_EQ(At(Call(agent, RetrievePropertyBody("Task", task, "info")).body, taskInfo + "state"),
            "success")
      << "a finished task stays as it ended";
}

/* ---- Scripted tasks, on vm-103, whose snapshot tree each test leaves as the fixture has it ----
 */

const std::string kInfo = "Body/RetrievePropertyResponse/returnval/";

/* The occurrences of the text in the body. */
int CountOf(const std::string &body, const std::string &text) {
  int count = 0;
  // The next search starts one character on, so overlapping places count as well: "aa" is found
  // twice in "aaa".
  for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) {
    count++;
  }
  return count;
}

// Adds a logged-in agent and short forms for starting, reading and cancelling tasks. The Start
// helpers give back a task id, and ReadInfo takes a scripted task one step further at each call,
// so a needless read changes what the next one reports.
class MgmtServerTaskTest : public MgmtServerTest {
 protected:
  void SetUp() override {
    MgmtServerTest::SetUp();
    agent_ = LoggedIn();
  }

  /* A snapshot of vm-103 by that name; the task's id. */
  std::string StartCreate(const std::string &name) {
    Answer created =
        Call(agent_, Envelope("CreateSnapshotTask", "VirtualMachine", "vm-103",
                              Str("name", name) + Bool("memory", false) + Bool("quiesce", false)));
    EXPECT_EQ(created.status, kStatusOK) << created.body;
    return At(created.body, "Body/CreateSnapshotTaskResponse/returnval");
  }
  std::string StartRemove(const std::string &snapshot) {
    Answer removed = Call(agent_, Envelope("RemoveSnapshotTask", "VirtualMachineSnapshot", snapshot,
                                           Bool("removeChildren", false)));
    EXPECT_EQ(removed.status, kStatusOK) << removed.body;
    // Gives the id of the task and not of the snapshot. The id comes from the answer to the call,
    // so it is there before the task has done anything.
    return At(removed.body, "Body/RemoveSnapshotTaskResponse/returnval");
  }
  /* One read of the task's info; the answer's body. */
  std::string ReadInfo(const std::string &task) {
    // One request and thus one step of the script. At the last step the script stays, and further
    // reads repeat it.
    Answer info = Call(agent_, RetrievePropertyBody("Task", task, "info"));
    EXPECT_EQ(info.status, kStatusOK) << info.body;
    return info.body;
  }
  Answer Cancel(const std::string &task) {
    // Gives the whole answer without a check, since a refused cancel is an expected outcome in
    // some cases.
    return Call(agent_, Envelope("CancelTask", "Task", task));
  }
  /* How many snapshots of vm-103 carry the name. */
  int SnapshotsNamed(const std::string &name) {
    // The brackets around the name make it match the whole element text, so a longer name that
    // merely ends in this one is not counted. This reads the machine and not the task, so it does
    // not move a script on.
    return CountOf(Call(agent_, RetrievePropertyBody("VirtualMachine", "vm-103", "snapshot")).body,
                   ">" + name + "</name>");
  }
  /* With unscripted tasks, which finish at once. */
  std::string CreateNow(const std::string &name) {
    // The result is the new snapshot's id. A script still waiting for CreateSnapshotTask would be
    // used here and could leave the task unfinished, so the callers make sure that none is left.
    return At(ReadInfo(StartCreate(name)), kInfo + "result");
  }
  void RemoveNow(const std::string &snapshot) {
    EXPECT_EQ(At(ReadInfo(StartRemove(snapshot)), kInfo + "state"), "success");
  }

  Ref<HttpUserAgent> agent_;
};

TEST_F(MgmtServerTaskTest, ScriptedTaskReportsOneStepPerReadAndChangesTheInventoryOnlyAtSuccess) {
  using Testbed::TaskStep;
  // One script and what is seen of it: states lists one entry per read and may be longer than
  // steps, because the last step repeats.
  struct Case {
    const char *what;
    bool remove; /* else a create */
    std::vector<TaskStep> steps;
    std::vector<std::string> states; /* what each read reports; "<none>" for an unset state */
    bool changed;                    /* the method's change was made */
    const char *faultType;           /* the final error's class, when it ends in one */
    const char *message;             /* and its localizedMessage */
  };
  const TaskStep fileFault = TaskStep::Error("FileFault", "Unable to create the snapshot file.",
                                             {{"file", "[ds1] gamma/data-000003.sprx"}});
  // In the first case the fourth read finds the third step again. In the second the script goes on
  // to a success that is not reached, because an error ends the task: the third read still says
  // error.
  const Case kCases[] = {
      {"queued, running, success",
       false,
       {TaskStep::Queued(), TaskStep::Running(), TaskStep::Success()},
       {"queued", "running", "success", "success"},
       true,
       nullptr,
       nullptr},
      {"an error ends the task",
       false,
       {TaskStep::Running(), fileFault, TaskStep::Success()},
       {"running", "error", "error"},
       false,
       "FileFault",
       "Unable to create the snapshot file."},
      {"unset and unknown states pass as they are",
       false,
       {{"", "", "", {}}, {"paused", "", "", {}}, TaskStep::Success()},
       {"<none>", "paused", "success"},
       true,
       nullptr,
       nullptr},
      {"the last step repeats",
       false,
       {TaskStep::Queued(), TaskStep::Running()},
       {"queued", "running", "running", "running"},
       false,
       nullptr,
       nullptr},
      {"remove: running, success",
       true,
       {TaskStep::Running(), TaskStep::Success()},
       {"running", "success"},
       true,
       nullptr,
       nullptr},
      {"remove: an error",
       true,
       {TaskStep::Queued(), TaskStep::Error("ConcurrentAccess", "The snapshot is locked.")},
       {"queued", "error", "error"},
       false,
       "ConcurrentAccess",
       "The snapshot is locked."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Made by an unscripted create, since the script below is for the other method. A remove case
    // needs an existing snapshot to work on.
    const std::string victim = c.remove ? CreateNow("victim") : "";
    server_->ScriptTasks(c.remove ? "RemoveSnapshotTask" : "CreateSnapshotTask", c.steps);
    std::string task = c.remove ? StartRemove(victim) : StartCreate("scripted");
    std::string body;
    for (size_t i = 0; i < c.states.size(); i++) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      body = ReadInfo(task);
      EXPECT_EQ(At(body, kInfo + "state"), c.states[i]) << body;
      EXPECT_EQ(At(body, kInfo + "cancelable"), "true");
      // Counting the snapshots between two reads shows that starting a task changes nothing: the
      // victim is still there, or the new snapshot is not there yet.
      if (c.states[i] == "queued" || c.states[i] == "running") {
        EXPECT_EQ(At(body, kInfo + "result"), "<none>");
        EXPECT_EQ(SnapshotsNamed(c.remove ? "victim" : "scripted"), c.remove ? 1 : 0)
            << "nothing changes before the task succeeds";
      }
    }
    if (c.faultType != nullptr) {
      EXPECT_NE(body.find("<error xsi:type=\"" + std::string(c.faultType) + "\">"),
                std::string::npos)
          << body;
      EXPECT_EQ(At(body, kInfo + "error/localizedMessage"), c.message);
      EXPECT_EQ(At(body, kInfo + "cancelled"), "false");
    }
    if (c.remove) {
      EXPECT_EQ(SnapshotsNamed("victim"), c.changed ? 0 : 1);
      if (!c.changed) {
        // The script served the one task that failed, so this remove runs without a script and
        // succeeds. It clears the victim away for the next case.
        RemoveNow(victim);
      }
    } else {
      EXPECT_EQ(SnapshotsNamed("scripted"), c.changed ? 1 : 0);
      if (c.changed) {
        std::string snapshot = At(body, kInfo + "result");
        EXPECT_NE(body.find("type=\"VirtualMachineSnapshot\">" + snapshot + "<"), std::string::npos)
            << body;
        RemoveNow(snapshot);
      } else if (c.states.back() == "running") {
        // The script ends in running, which would be repeated for as long as the task is read.
        EXPECT_EQ(Cancel(task).status, kStatusOK) << "a task that never ends is cancelled";
      }
    }
  }
  // These two belong to the fixture. That they are still there shows that the clean-up of the
  // cases took away no more than the cases had made.
  EXPECT_EQ(SnapshotsNamed("_ZUB-BACKUP_"), 2);
  EXPECT_EQ(SnapshotsNamed("scripted") + SnapshotsNamed("victim"), 0)
      << "the fixture's tree is as it was";
}

TEST_F(MgmtServerTaskTest, ErrorStepCarriesTheFaultsFieldsAsTheWireFormatWritesThem) {
  server_->ScriptTasks("CreateSnapshotTask",
                       {Testbed::TaskStep::Error("FileFault", "Unable to create the snapshot file.",
                                                 {{"file", "[ds1] gamma/data-000003.sprx"}})});
  // With a single step the first read already reports the end of the task.
  std::string body = ReadInfo(StartCreate("scripted"));
  EXPECT_EQ(At(body, kInfo + "state"), "error");
  EXPECT_EQ(At(body, kInfo + "error/file"), "[ds1] gamma/data-000003.sprx");
  EXPECT_NE(body.find("<file xsi:type=\"xsd:string\">[ds1] gamma/data-000003.sprx</file>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<completeTime xsi:type=\"xsd:dateTime\">"), std::string::npos) << body;
  EXPECT_EQ(SnapshotsNamed("scripted"), 0);
}

TEST_F(MgmtServerTaskTest, ScriptsServeTheNextCallsInOrderAndOnlyCallsThatRun) {
  using Testbed::TaskStep;
  // The third argument says whether the tasks can be cancelled, and the fourth how many calls the
  // script serves. So the first script is for two creates, the second for one, and a fourth create
  // runs without any.
  server_->ScriptTasks("CreateSnapshotTask", {TaskStep::Running(), TaskStep::Success()}, true, 2);
  server_->ScriptTasks("CreateSnapshotTask", {TaskStep::Queued(), TaskStep::Success()}, false);
  // A call refused before the method runs uses no script.
  server_->InjectFault("CreateSnapshotTask", "NoPermission", "denied");
  Answer refused = Call(
      agent_, Envelope("CreateSnapshotTask", "VirtualMachine", "vm-103",
                       Str("name", "scripted") + Bool("memory", false) + Bool("quiesce", false)));
  EXPECT_EQ(FaultType(refused.body), "NoPermission");
  // Lacks the memory and quiesce parameters. It is refused for its form, before the method runs,
  // and so leaves the scripts untouched like the call above.
  Answer malformed =
      Call(agent_, Envelope("CreateSnapshotTask", "VirtualMachine", "vm-103", Str("name", "x")));
  EXPECT_EQ(FaultType(malformed.body), "InvalidRequest");

  std::vector<std::string> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.push_back(StartCreate("scripted"));
  }
  struct Read {
    const char *state;
    const char *cancelable;
  };
  // One entry per create: two from the first script, one from the second, which is queued and not
  // cancelable, and one unscripted, which is finished at its first read. Had a refused call used a
  // script, the row would be shifted by one.
  const Read kFirstReads[] = {
      {"running", "true"}, {"running", "true"}, {"queued", "false"}, {"success", "false"}};
  for (size_t i = 0; i < tasks.size(); i++) {
    SCOPED_TRACE("task " + std::to_string(i + 1));
    std::string body = ReadInfo(tasks[i]);
    EXPECT_EQ(At(body, kInfo + "state"), kFirstReads[i].state);
    EXPECT_EQ(At(body, kInfo + "cancelable"), kFirstReads[i].cancelable);
  }
  // The fourth task has already succeeded. The other three reach the second and last step of their
  // scripts with this read.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(At(ReadInfo(tasks[i]), kInfo + "state"), "success");
  }
  EXPECT_EQ(SnapshotsNamed("scripted"), 4);
  // A finished task goes on reporting its result.
  for (const std::string &task : tasks) {
    RemoveNow(At(ReadInfo(task), kInfo + "result"));
  }
  EXPECT_EQ(SnapshotsNamed("scripted"), 0);

  struct Bad {
    const char *what;
    const char *method;
    std::vector<TaskStep> steps;
  };
  const Bad kBad[] = {
      {"a method without tasks", "CancelTask", {TaskStep::Success()}},
      {"no steps", "CreateSnapshotTask", {}},
      {"an error without a class", "RemoveSnapshotTask", {TaskStep::Error("", "failed")}},
      {"an error of a scalar type", "RemoveSnapshotTask", {TaskStep::Error("xsd:string", "x")}},
  };
  for (const Bad &c : kBad) {
    SCOPED_TRACE(c.what);
    // The script is checked when it is handed in, so a mistake shows at this line and not later as
    // an odd answer to some task read.
    EXPECT_THROW(server_->ScriptTasks(c.method, c.steps), std::invalid_argument);
  }
  std::string body = ReadInfo(StartCreate("unscripted"));
  EXPECT_EQ(At(body, kInfo + "state"), "success") << "a refused script is not kept";
  RemoveNow(At(body, kInfo + "result"));
}

TEST_F(MgmtServerTaskTest, CancelTaskFollowsTheScriptsCancelRules) {
  using Testbed::TaskStep;
  const std::vector<TaskStep> kLong = {TaskStep::Queued(), TaskStep::Running(), TaskStep::Running(),
                                       TaskStep::Success()};
  struct Case {
    const char *what;
    std::vector<TaskStep> steps;
    bool cancelable;
    int readsBefore;
    const char *cancelFault; /* "" for a cancel answered without a fault */
    std::vector<std::string> statesAfter;
    bool cancelled;
  };
  // A refused cancel uses no step: after it the untouched script still runs from queued to
  // success. A task that has ended is no longer asked whether it can be cancelled, so the last
  // entry gets no fault although it is not cancelable. Its one step is a success, which counts as
  // ended even before the first read.
  const Case kCases[] = {
      {"cancelable, before any read", kLong, true, 0, "", {"error", "error"}, true},
      {"cancelable, queued", kLong, true, 1, "", {"error"}, true},
      {"cancelable, running", kLong, true, 2, "", {"error"}, true},
      {"not cancelable, before any read",
       kLong,
       false,
       0,
       "NotSupported",
       {"queued", "running", "running", "success"},
       false},
      {"not cancelable, running", kLong, false, 2, "NotSupported", {"running", "success"}, false},
      {"finished", {TaskStep::Queued(), TaskStep::Success()}, true, 2, "", {"success"}, false},
      {"failed", {TaskStep::Error("FileFault", "No space left.")}, true, 1, "", {"error"}, false},
      {"finished at its first step", {TaskStep::Success()}, false, 0, "", {"success"}, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    server_->ScriptTasks("CreateSnapshotTask", c.steps, c.cancelable);
    // The count of CancelTask is checked for each case, so it has to start at zero within the loop
    // as well.
    server_->ResetCalls();
    std::string task = StartCreate("scripted");
    for (int i = 0; i < c.readsBefore; i++) {
      ReadInfo(task);
    }
    Answer cancel = Cancel(task);
    EXPECT_EQ(cancel.status, *c.cancelFault != '\0' ? kStatusInternalServerError : kStatusOK);
    EXPECT_EQ(FaultType(cancel.body), c.cancelFault) << cancel.body;
    std::string body;
    for (size_t i = 0; i < c.statesAfter.size(); i++) {
      SCOPED_TRACE("read " + std::to_string(i + 1) + " after the cancel");
      body = ReadInfo(task);
      EXPECT_EQ(At(body, kInfo + "state"), c.statesAfter[i]) << body;
    }
    // Judged by the last read. A task that ended by itself, in success or in error, reports false
    // even after an accepted cancel.
    EXPECT_EQ(At(body, kInfo + "cancelled"), c.cancelled ? "true" : "false");
    if (c.cancelled) {
      EXPECT_NE(body.find("<error xsi:type=\"RequestCanceled\">"), std::string::npos) << body;
      EXPECT_NE(At(body, kInfo + "error/localizedMessage"), "<none>");
      EXPECT_EQ(SnapshotsNamed("scripted"), 0) << "a cancelled task changes nothing";
      EXPECT_EQ(Cancel(task).status, kStatusOK);
      EXPECT_EQ(At(ReadInfo(task), kInfo + "state"), "error") << "it stays as it ended";
    }
    // A cancelled task was cancelled a second time above, to show that this changes nothing more.
    EXPECT_EQ(server_->GetCallCount("CancelTask"), c.cancelled ? 2 : 1);
    if (c.statesAfter.back() == "success") {
      RemoveNow(At(body, kInfo + "result"));
    }
    EXPECT_EQ(SnapshotsNamed("scripted"), 0);
  }
}

TEST_F(MgmtServerTest, FixtureTasksFollowTheCancelRules) {
  // Builds one Task object of the fixture as JSON. The id is used twice, as the object's id and as
  // the key in its info, and cancelable is written as a bare JSON boolean.
  auto task = [](const char *id, const char *state, bool cancelable) {
    return std::string(R"({"type": "Task", "id": ")") + id +
           R"(", "properties": {"info": {"_type": "TaskInfo", "key": ")" + id + R"(", "state": ")" +
           state + R"(", "cancelled": false, "cancelable": )" + (cancelable ? "true" : "false") +
           "}}}";
  };
  // A server of its own, because these tasks come from the fixture and not from a call. The
  // inventory holds what a login needs, a user, the service instance and the session manager, and
  // the four tasks.
  MgmtServer own(
      R"({"users": [{"name": "alice", "password": "secret"}], "objects": [
          {"type": "ServiceInstance", "id": "ServiceInstance", "properties": {"content":
            {"_type": "ServiceContent", "sessionManager": {"_ref": "SessionManager:SessionManager"}}}},
          {"type": "SessionManager", "id": "SessionManager"}, )" +
      task("task-1", "queued", true) + ", " + task("task-2", "running", false) + ", " +
      task("task-3", "success", true) + ", " + task("task-4", "error", false) + "]}");
  own.Start();
  Ref<HttpUserAgent> agent = AgentFor(own);
  ASSERT_EQ(Call(agent, LoginBody("alice", "secret")).status, kStatusOK);
  struct Case {
    const char *task;
    const char *cancelFault; /* "" for a cancel answered without a fault */
    const char *state;       /* read after the cancel */
    const char *cancelled;
  };
  // The same rules as for scripted tasks: task-1 can be cancelled, task-2 refuses, and the last
  // two have ended and accept the cancel without changing. task-4 is not cancelable, yet gets no
  // fault because it is already over.
  const Case kCases[] = {
      {"task-1", "", "error", "true"},
      {"task-2", "NotSupported", "running", "false"},
      {"task-3", "", "success", "false"},
      {"task-4", "", "error", "false"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.task);
    Answer cancel = Call(agent, Envelope("CancelTask", "Task", c.task));
    EXPECT_EQ(FaultType(cancel.body), c.cancelFault) << cancel.body;
    std::string body = Call(agent, RetrievePropertyBody("Task", c.task, "info")).body;
    EXPECT_EQ(At(body, kInfo + "state"), c.state);
    EXPECT_EQ(At(body, kInfo + "cancelled"), c.cancelled);
  }
  // A cancelled task's error is the fault itself, as the wire format writes a task's error.
  std::string cancelled = Call(agent, RetrievePropertyBody("Task", "task-1", "info")).body;
  EXPECT_NE(cancelled.find("<error xsi:type=\"RequestCanceled\">"), std::string::npos) << cancelled;
  EXPECT_EQ(At(cancelled, kInfo + "error/localizedMessage"), "The task was canceled by a user.");
}

TEST_F(MgmtServerTest, BasicFixtureGammaHoldsTheDiskKindsItsReadmeLists) {
  Ref<HttpUserAgent> agent = LoggedIn();
  Answer config = Call(agent, RetrievePropertyBody("VirtualMachine", "vm-103", "config"));
  ASSERT_EQ(config.status, kStatusOK) << config.body;
  const std::string devices = "Body/RetrievePropertyResponse/returnval/hardware/device/item/";
  struct Case {
    const char *path;
    std::vector<std::string> texts;
  };
  // The lists have different lengths because a device without the path is left out: eight keys, of
  // which two are controllers, six files, three parents and one grandparent. So data-000002 stands
  // on data-000001 and that on data, while both clones share golden.sprx.
  const Case kCases[] = {
      {"key", {"1000", "1001", "2000", "2001", "2002", "2003", "2004", "2005"}},
      {"backing/fileName",
       {"[ds1] gamma/data-000002.sprx", "[ds1] gamma/secure.sprx", "[ds1] gamma/scratch.sprx",
        "[ds1] gamma/rdm.sprx", "[ds1] gamma/clone-a.sprx", "[ds1] gamma/clone-b.sprx"}},
      {"backing/parent/fileName",
       {"[ds1] gamma/data-000001.sprx", "[ds1] golden/golden.sprx", "[ds1] golden/golden.sprx"}},
      {"backing/parent/parent/fileName", {"[ds1] gamma/data.sprx"}},
      {"backing/diskMode",
       {"persistent", "persistent", "independent_persistent", "persistent", "persistent",
        "persistent"}},
      {"backing/keyId/keyId", {"key-gamma-1"}},
      {"backing/mappingMode", {"virtual"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AllAt(config.body, devices + c.path), c.texts);
  }
  EXPECT_NE(config.body.find("<backing xsi:type=\"VirtualDiskRawDiskMappingVer1BackingInfo\">"),
            std::string::npos);
}

/* ---- NFC tickets ---- */

std::string FileTicketBody(const std::string &vm, const std::string &diskKey) {
  // The key is passed as text so that a test can send "-1" or a controller's key in the same way
  // as a valid one. The parameter is still typed as xsd:int.
  return Envelope("GetVmFileTicket", "NfcService", "NfcService",
                  MoRef("vm", "VirtualMachine", vm) + Scalar("diskKey", "xsd:int", diskKey));
}

TEST_F(MgmtServerTest, NfcTicketsCarryTheSettingsAndAFreshSessionIdEach) {
  Ref<HttpUserAgent> agent = LoggedIn();
  Answer content =
      Call(agent, Envelope("RetrieveServiceContent", "ServiceInstance", "ServiceInstance"));
  EXPECT_NE(content.body.find("<nfcService xsi:type=\"ManagedObjectReference\" "
                              "type=\"NfcService\">NfcService</nfcService>"),
            std::string::npos)
      << content.body;
  // The server's list of tickets grows over the tests of the suite, so the new ones are looked for
  // from this position on.
  const size_t before = server_->GetIssuedTickets().size();
  const std::string ticket = "Body/GetVmFileTicketResponse/returnval/";
  Answer first = Call(agent, FileTicketBody("vm-101", "2000"));
  ASSERT_EQ(first.status, kStatusOK) << first.body;
  EXPECT_NE(first.body.find("<returnval xsi:type=\"NfcTicket\">"), std::string::npos);
  EXPECT_EQ(At(first.body, ticket + "host"), "127.0.0.1");
  // Port and thumbprint are left out of the ticket when the settings do not give them, instead of
  // being sent as 0 or as an empty text.
  EXPECT_EQ(At(first.body, ticket + "port"), "<none>");
  EXPECT_EQ(At(first.body, ticket + "sslThumbprint"), "<none>");
  EXPECT_EQ(At(first.body, ticket + "service"), "nfc");
  Answer second = Call(agent, FileTicketBody("vm-101", "2000"));
  EXPECT_EQ(std::regex_match(At(second.body, ticket + "sessionId"), std::regex("[0-9a-f]{32}")),
            true);
  // Two tickets for the same disk differ in their session id, so one can be told from the other
  // when it is presented.
  EXPECT_NE(At(first.body, ticket + "sessionId"), At(second.body, ticket + "sessionId"));

  server_->SetNfcTicketSettings({"::1", 9020, "aa:bb", "zela-nfc"});
  Answer machine =
      Call(agent, Envelope("GetVmTicket", "NfcService", "NfcService",
                           MoRef("vm", "VirtualMachine", "vm-102") + Str("hostName", "host1")));
  // Put back before the answer is checked. The ASSERT below could leave the test, and the shared
  // server would then keep these values for the tests that follow.
  server_->SetNfcTicketSettings({});
  ASSERT_EQ(machine.status, kStatusOK) << machine.body;
  const std::string vmTicket = "Body/GetVmTicketResponse/returnval/";
  EXPECT_EQ(At(machine.body, vmTicket + "host"), "::1");
  EXPECT_EQ(At(machine.body, vmTicket + "port"), "9020");
  EXPECT_NE(machine.body.find("<port xsi:type=\"xsd:int\">9020</port>"), std::string::npos);
  EXPECT_EQ(At(machine.body, vmTicket + "sslThumbprint"), "aa:bb");
  EXPECT_EQ(At(machine.body, vmTicket + "service"), "zela-nfc");

  // The server keeps what it issued, so that a host can honour exactly these.
  std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
  ASSERT_EQ(issued.size(), before + 3);
  EXPECT_EQ(issued[before].method, "GetVmFileTicket");
  EXPECT_EQ(issued[before].vmId, "vm-101");
  EXPECT_EQ(issued[before].diskKey, 2000);
  EXPECT_EQ(issued[before].sessionId, At(first.body, ticket + "sessionId"));
  EXPECT_EQ(issued[before + 2].method, "GetVmTicket");
  EXPECT_EQ(issued[before + 2].vmId, "vm-102");
  // A ticket for a whole machine has no disk key, and the record says so with -1.
  EXPECT_EQ(issued[before + 2].diskKey, -1);
  // The record keeps the settings as they were when the ticket was issued, although they have been
  // put back since.
  EXPECT_EQ(issued[before + 2].settings.port, 9020);
  EXPECT_EQ(issued[before + 2].sessionId, At(machine.body, vmTicket + "sessionId"));
}

TEST_F(MgmtServerTest, NfcTicketRefusalsIssueNothing) {
  Ref<HttpUserAgent> agent = LoggedIn();
  // Used up by the first entry of the table, which therefore has to stay first: moved down, the
  // fault would hit another case and spoil both.
  server_->InjectFault("GetVmFileTicket", "NoPermission", "Permission denied.");
  struct Case {
    const char *what;
    Ref<HttpUserAgent> agent;
    std::string body;
    const char *fault;
  };
  // vm-101 has the devices 1000, 2000 and 2001, so 1000 exists but is no disk, and 2002 does not
  // exist. A key of the wrong type or a reference to a Folder is already refused for its form,
  // with InvalidRequest instead of InvalidArgument.
  const Case kCases[] = {
      {"injected", agent, FileTicketBody("vm-101", "2000"), "NoPermission"},
      {"logged out", Agent(), FileTicketBody("vm-101", "2000"), "NotAuthenticated"},
      {"a controller's key", agent, FileTicketBody("vm-101", "1000"), "InvalidArgument"},
      {"no such key", agent, FileTicketBody("vm-101", "2002"), "InvalidArgument"},
      {"negative key", agent, FileTicketBody("vm-101", "-1"), "InvalidArgument"},
      {"key as text", agent,
       Envelope("GetVmFileTicket", "NfcService", "NfcService",
                MoRef("vm", "VirtualMachine", "vm-101") + Str("diskKey", "2000")),
       "InvalidRequest"},
      {"unknown machine", agent, FileTicketBody("vm-999", "2000"), "ManagedObjectNotFound"},
      {"not a machine", agent,
       Envelope("GetVmTicket", "NfcService", "NfcService", MoRef("vm", "Folder", "fold-d1")),
       "InvalidRequest"},
  };
  const size_t before = server_->GetIssuedTickets().size();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Answer answer = Call(c.agent, c.body);
    EXPECT_EQ(answer.status, kStatusInternalServerError);
    EXPECT_EQ(FaultType(answer.body), c.fault) << answer.body;
  }
  // None of the refusals left a ticket in the record. The valid request after it shows that the
  // injected fault is spent and that this agent can still get one.
  EXPECT_EQ(server_->GetIssuedTickets().size(), before);
  EXPECT_EQ(Call(agent, FileTicketBody("vm-101", "2000")).status, kStatusOK);
}

TEST_F(MgmtServerTest, FindersSearchTheInventory) {
  Ref<HttpUserAgent> agent = LoggedIn();
  // An optional first parameter that limits the search to one datacenter; the entries without it
  // search as well.
  const std::string dc = MoRef("datacenter", "Datacenter", "datacenter-2");
  struct Case {
    const char *what;
    const char *method;
    std::string params;
    const char *found; /* returnval text; "<none>" for no result */
  };
  const Case kCases[] = {
      {"uuid", "FindByUuid",
       Str("uuid", "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a02") + Bool("vmSearch", true), "vm-102"},
      {"uuid in capitals", "FindByUuid",
       dc + Str("uuid", "42A1B2C3-D4E5-4F60-8A1B-2C3D4E5F6A01") + Bool("vmSearch", true), "vm-101"},
      {"instance uuid", "FindByUuid",
       Str("uuid", "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b01") + Bool("vmSearch", true) +
           Bool("instanceUuid", true),
       "vm-101"},
      {"instance uuid as a bios uuid", "FindByUuid",
       Str("uuid", "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b01") + Bool("vmSearch", true), "<none>"},
      {"host uuid", "FindByUuid",
       Str("uuid", "4c4c4544-0042-3510-8052-b3c04f4e3132") + Bool("vmSearch", false), "host-10"},
      {"unknown uuid", "FindAllByUuid", Str("uuid", "nope") + Bool("vmSearch", true), ""},
      {"all by uuid", "FindAllByUuid",
       Str("uuid", "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01") + Bool("vmSearch", true), "vm-101"},
      {"ip", "FindByIp", dc + Str("ip", "192.0.2.102") + Bool("vmSearch", true), "vm-102"},
      {"all by ip", "FindAllByIp", Str("ip", "192.0.2.101") + Bool("vmSearch", true), "vm-101"},
      {"datastore path", "FindByDatastorePath", dc + Str("path", "[ds1] beta/beta.kvr"), "vm-102"},
      {"unknown datastore path", "FindByDatastorePath", dc + Str("path", "[ds1] x/x.kvr"),
       "<none>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Answer answer = Call(agent, Envelope(c.method, "SearchIndex", "SearchIndex", c.params));
    ASSERT_EQ(answer.status, kStatusOK) << answer.body;
    EXPECT_EQ(At(answer.body, std::string("Body/") + c.method + "Response/returnval"), c.found);
  }
  // An unknown datacenter is a fault, not an empty result, even though the path itself exists in
  // the inventory.
  Answer missing = Call(agent, Envelope("FindByDatastorePath", "SearchIndex", "SearchIndex",
                                        MoRef("datacenter", "Datacenter", "datacenter-9") +
                                            Str("path", "[ds1] beta/beta.kvr")));
  EXPECT_EQ(FaultType(missing.body), "ManagedObjectNotFound");
}

/* ---- Certificate and fixtures ---- */

class MgmtServerCertificateTest : public StateDirTest {};

TEST_F(MgmtServerCertificateTest, CertificateNamesLoopbackAndIsTrustedThroughTheStore) {
  // Not started until further down: the certificate and its thumbprint are there from construction
  // on.
  MgmtServer server;
  const std::string pem = server.GetCertificatePem();
  // The BIO reads straight from the memory of pem and makes no copy, so pem has to live longer. It
  // is declared first and therefore destroyed last.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert.get(), EVP_sha1(), digest, &length);
  std::string hex;
  // Writes each byte as two lowercase hex digits, the high half first, with a colon before each
  // byte but the first. The bytes 0x0a 0xff give "0a:ff". A SHA-1 digest has 20 bytes, so the
  // thumbprint has 20 pairs.
  for (unsigned int i = 0; i < length; i++) {
    static const char kDigits[] = "0123456789abcdef";
    hex += std::string(i > 0 ? ":" : "") + kDigits[digest[i] >> 4] + kDigits[digest[i] & 0xf];
  }
  EXPECT_EQ(server.GetThumbprint(), hex);
  // OpenSSL answers 1 for a match, 0 for none and a negative number for an error, so the result is
  // compared with 1 and not taken as a truth value.
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_EC);

  std::filesystem::create_directories(root_ + "/state/certstore/root");
  // The stream is a temporary and is closed at the end of the statement, so the file is complete
  // on disk before the context is created below.
  std::ofstream(root_ + "/state/certstore/root/testbed.pem") << server.GetCertificatePem();
  server.Start();
  Ref<Tandrel::Ssl::SSLContext> context =
      Tandrel::Ssl::CreateSSLContext(Tandrel::Crypto::CreateKeyStore());
  for (const char *host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The last argument is empty, so no thumbprint is pinned and the connection rests on the
    // certificate in the store and on the host name. The TCP address stays the same for both
    // names.
    Ref<HttpUserAgent> agent = CreateHttpUserAgent(CreateSSLConnectionSpec(
        CreateTCPConnectionSpec("127.0.0.1", server.GetPort()), context, host, ""));
    EXPECT_EQ(
        agent->SendRequest(CreateHttpRequest("GET", "/sdk/qivServiceVersions.xml"), kTimeoutMs)
            ->GetStatus(),
        kStatusOK);
  }
  // Same address and same context as the connections that succeeded; just the expected name
  // differs, so the exception comes from the name.
  Ref<HttpUserAgent> wrongName = CreateHttpUserAgent(CreateSSLConnectionSpec(
      CreateTCPConnectionSpec("127.0.0.1", server.GetPort()), context, "example.com", ""));
  EXPECT_THROW(wrongName->SendRequest(CreateHttpRequest("GET", "/"), kTimeoutMs),
               VerificationException);
}

TEST(MgmtServerFixtureTest, BrokenFixturesAreRefusedWithTheirPlace) {
  // The smallest inventory that is accepted, as the first case shows. The other cases put one
  // broken object behind it, so that the refusal is about that object.
  const std::string service =
      R"({"type": "ServiceInstance", "id": "ServiceInstance", "properties": {"content":
          {"_type": "ServiceContent", "sessionManager": {"_ref": "SessionManager:SessionManager"}}}},
         {"type": "SessionManager", "id": "SessionManager"})";
  struct Case {
    const char *what;
    std::string json;
    const char *message; /* part of the error text; nullptr for an accepted fixture */
  };
  // The message has to name the place of the mistake, as in "f.n" for property n of object f. In
  // the wrong-type case an object with the id SessionManager exists, but not as a Folder, so the
  // reference is looked up by type and id together.
  const Case kCases[] = {
      {"minimal", "{\"objects\": [" + service + "]}", nullptr},
      {"not JSON", "{", "not a JSON object"},
      {"no service instance", R"({"objects": []})", "ServiceInstance"},
      {"a dangling reference",
       "{\"objects\": [" + service +
           R"(, {"type": "Folder", "id": "f", "properties": {"childEntity": [{"_ref": "VirtualMachine:vm-1"}]}}]})",
       "f.childEntity"},
      {"a reference of the wrong type",
       "{\"objects\": [" + service +
           R"(, {"type": "Folder", "id": "f", "properties": {"parent": {"_ref": "Folder:SessionManager"}}}]})",
       "no object Folder:SessionManager"},
      {"a repeated id",
       "{\"objects\": [" + service + R"(, {"type": "Folder", "id": "SessionManager"}]})",
       "repeated"},
      {"an invalid integer",
       "{\"objects\": [" + service +
           R"(, {"type": "Folder", "id": "f", "properties": {"n": {"_type": "xsd:int", "v": "x"}}}]})",
       "f.n"},
      {"an unknown scalar type",
       "{\"objects\": [" + service +
           R"(, {"type": "Folder", "id": "f", "properties": {"n": {"_type": "xsd:float", "v": 1}}}]})",
       "f.n"},
      {"a value without a type",
       "{\"objects\": [" + service +
           R"(, {"type": "Folder", "id": "f", "properties": {"n": {"name": "x"}}}]})",
       "f.n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.message == nullptr) {
      // Building the server is enough to have the fixture read; it is not started.
      EXPECT_NO_THROW(MgmtServer server(c.json));
      continue;
    }
    try {
      MgmtServer server(c.json);
      // Reached when the constructor did not throw. It records the failure and goes on, so the
      // remaining cases still run. An exception that is not a std::runtime_error is not caught
      // here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
