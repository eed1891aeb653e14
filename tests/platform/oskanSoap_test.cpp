/*
 * Exercises the SOAP stub adapter end to end without a network: a fake HTTP user agent records
 * each request and returns a canned or computed answer. A test sets the answer, calls Invoke, then
 * checks either the recorded request, the decoded value or the exception thrown. The answer has to
 * be in place before Invoke, since the fake calls it for each request. Most tests build a fresh
 * Harness per case, but the type registry and the application's log writers outlive a single test.
 * Types are often compared by address, so a check passes only if decoding yields the very type
 * object that was registered.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "support/fixedHttpResponse.h"

namespace {

using Oskan::DataObject;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;
using namespace Tandrel::Http;

/* Records each request and answers with what `answer` makes of its body. */
class FakeAgent : public Tandrel::ObjectImpl, public virtual HttpUserAgent {
 public:
  // The request is recorded before `answer` runs, so it is counted whatever the answer does.
  // `answer` must be set by then: calling an empty std::function throws std::bad_function_call.
  // The second argument is ignored.
  Ref<HttpResponse> SendRequest(const Ref<HttpRequest> &request, int64_t) override {
    requests.push_back(request);
    auto [status, body] = answer(request->GetBody());
    return MakeRef<FixedHttpResponse>(status, body);
  }
  Ref<CookieStore> GetCookieStore() const override { return nullptr; }
  Ref<ConnectionSpec> GetConnectionSpec() const override { return spec; }

  // The adapter's server identity comes from this host and port, which is why decoded references
  // are expected to carry "mgmt.example:8443". A test that wants another identity replaces the
  // spec before creating its adapter.
  Ref<ConnectionSpec> spec = CreateTCPConnectionSpec("mgmt.example", 8443);
  // Receives the request body and returns the HTTP status and the response body.
  std::function<std::pair<int32_t, std::string>(const std::string &)> answer;
  std::vector<Ref<HttpRequest>> requests;
};

// Kept apart from the envelope head so that a case can put a document type declaration in front of
// the envelope.
const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Serves both directions. The request test compares the whole body with it, so attribute order and
// spacing must match what the adapter writes; the canned answers rely on it to declare the
// soapenc, xsd and xsi prefixes they use.
const char kEnvelopeHead[] =
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<soapenv:Body>";
const char kEnvelopeTail[] = "</soapenv:Body></soapenv:Envelope>";

// Content goes in as raw markup, so callers escape their own text. The first operand must be a
// std::string because two character arrays cannot be added.
std::string Envelope(const std::string &content) {
  return std::string(kXmlDeclaration) + kEnvelopeHead + content + kEnvelopeTail;
}

// Both arguments are raw XML: a message with an ampersand has to be passed as "&amp;". An empty
// detail still leaves an empty detail element in the fault.
std::string FaultAnswer(const std::string &message, const std::string &detail) {
  return Envelope("<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring>" + message +
                  "</faultstring><detail>" + detail + "</detail></soapenv:Fault>");
}

// The name must be a known one, as the lookup result is dereferenced at once. Repeated calls are
// expected to give the same object, since a later test compares its address with the adapter's
// version.
const Oskan::Version &Version11() {
  return *Oskan::FindVersionByNuskName("qiv.version.version11");
}

// The usual fixture: fake agent, adapter without a logger, and a SessionManager reference to
// invoke methods on. The construction order matters, because the adapter takes the agent and the
// reference takes the adapter's server identity.
struct Harness {
  Harness() {
    agent = MakeRef<FakeAgent>();
    adapter = Oskan::CreateSoapStubAdapter(agent, "/sdk/qivService", Version11(), nullptr);
    self = Oskan::MakeMoRef(Oskan::GetMoType("SessionManager"), "SessionManager",
                            adapter->GetServerIdentity());
  }
  // Gives every later request the same answer, whatever its body. The lambda captures copies, so
  // the caller's strings may be temporaries; calling this again replaces the answer.
  void Answer(int32_t status, const std::string &body) {
    agent->answer = [status, body](const std::string &) { return std::make_pair(status, body); };
  }

  Ref<FakeAgent> agent;
  Ref<Oskan::StubAdapter> adapter;
  Ref<Oskan::MoRef> self;
};

// These live at namespace scope because decoded objects refer to these very instances by address,
// so they must outlast every test that registers or uses them. The first is a plain data object,
// the second a fault derived from NotAuthenticated.
const Oskan::Type kTestInfoType("OskanSoapTestInfo", &Oskan::kDataObjectType);
const Oskan::Type kTestChallenge("OskanSoapTestChallenge", &Oskan::Fault::NotAuthenticated);

// Several tests call this in the same process, and each may also run alone, so registering the
// same two types again has to be harmless. The count passed must match the array.
void RegisterTestTypes() {
  const Oskan::Type *const types[] = {&kTestInfoType, &kTestChallenge};
  Oskan::RegisterTypes(types, 2);
}

/* ---- Requests ----------------------------------------------------------------------------- */

TEST(OskanSoap, RequestEncodesEveryKindInParameterOrderAndLeavesUnsetOnesOut) {
  Harness h;
  // An empty response element is enough for Invoke to finish; this test looks only at the request.
  h.Answer(200, Envelope("<LoginResponse xmlns=\"urn:qiv\"/>"));
  // This test does not register the type: the encoder gets the name for xsi:type from the object
  // itself.
  Ref<DataObject> inner = MakeRef<DataObject>(kTestInfoType);
  // Stored as 64 bits but expected on the wire as xsd:int, because the value decides the XML type:
  // 5 fits 32 bits, while the parameter 1 << 40 = 1099511627776 does not and becomes xsd:long.
  inner->Set("size", Value(int64_t{5}));
  Ref<DataObject> spec = MakeRef<DataObject>(kTestInfoType);
  spec->Set("name", Value("a<b"));
  // A field set to an unset Value must leave no element behind, just like the unset "locale"
  // parameter below.
  spec->Set("missing", Value());
  spec->Set("inner", Value(inner));
  Ref<Oskan::MoRef> vm = Oskan::MakeMoRef(Oskan::GetMoType("VirtualMachine"), "vm-7", "x");

  h.adapter->Invoke(*h.self, "Login",
                    {{"userName", Value("al&ce")},
                     {"locale", Value()},
                     {"count", Value(int32_t{-3})},
                     {"big", Value(int64_t{1} << 40)},
                     {"flag", Value(false)},
                     {"vm", Value(vm)},
                     {"list", Value(std::vector<Value>{Value("x"), Value(int32_t{2})})},
                     {"spec", Value(spec)}});

  // An ASSERT, since the next line indexes the first request and must not run on an empty vector.
  ASSERT_EQ(h.agent->requests.size(), 1u);
  const Ref<HttpRequest> &request = h.agent->requests[0];
  EXPECT_EQ(request->GetMethod(), "POST");
  EXPECT_EQ(request->GetPath(), "/sdk/qivService");
  std::vector<std::pair<std::string, std::string>> expectedHeaders = {
      {"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:qiv/11.0\""}};
  // Comparing the whole vector also pins the header order and rules out additional headers. The
  // quotation marks are part of the SOAPAction value.
  EXPECT_EQ(request->GetHeaders(), expectedHeaders);
  // The target comes first as _this, then the parameters in call order. "al&ce" turns into
  // "al&amp;ce" and "a<b" into "a&lt;b", while "locale" and "missing" do not appear at all.
  EXPECT_EQ(request->GetBody(),
            Envelope("<Login xmlns=\"urn:qiv\">"
                     "<_this xsi:type=\"ManagedObjectReference\" type=\"SessionManager\">"
                     "SessionManager</_this>"
                     "<userName xsi:type=\"xsd:string\">al&amp;ce</userName>"
                     "<count xsi:type=\"xsd:int\">-3</count>"
                     "<big xsi:type=\"xsd:long\">1099511627776</big>"
                     "<flag xsi:type=\"xsd:boolean\">false</flag>"
                     "<vm xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-7</vm>"
                     "<list xsi:type=\"soapenc:Array\"><item xsi:type=\"xsd:string\">x</item>"
                     "<item xsi:type=\"xsd:int\">2</item></list>"
                     "<spec xsi:type=\"OskanSoapTestInfo\">"
                     "<name xsi:type=\"xsd:string\">a&lt;b</name>"
                     "<inner xsi:type=\"OskanSoapTestInfo\"><size xsi:type=\"xsd:int\">5</size>"
                     "</inner></spec>"
                     "</Login>"));
}

TEST(OskanSoap, RequestsThatXmlCannotCarryAreRefusedBeforeSending) {
  Harness h;
  h.Answer(200, Envelope("<LoginResponse/>"));
  Ref<DataObject> loop = MakeRef<DataObject>(kTestInfoType);
  // Makes a cycle that an encoder following fields blindly would descend into forever.
  loop->Set("self", Value(loop));
  struct Case {
    const char *name;
    std::string method;
    Oskan::Params params;
  };
  // U+0001 is not allowed in XML 1.0 even as a character reference, so escaping cannot rescue it.
  // Method and field names become element names, where markup or a space would change the
  // structure of the document.
  const Case kCases[] = {
      {"control character", "Login", {{"userName", Value("a\x01")}}},
      {"markup in a method name", "Login><x", {}},
      {"markup in a field name", "Login", {{"a b", Value("x")}}},
      {"object holding itself", "Login", {{"spec", Value(loop)}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(h.adapter->Invoke(*h.self, c.method, c.params), Tandrel::Exception);
  }
  // The exception alone does not prove an early refusal, because the canned LoginResponse would
  // not fit the method "Login><x" either. The empty request list shows that nothing was sent.
  EXPECT_TRUE(h.agent->requests.empty());
  // Breaks the reference cycle; otherwise the object would keep itself alive and never be freed.
  loop->Set("self", Value());
}

/* Texts and values come back as they went: the fake server returns the parameter as the
 * result, so encoding and decoding meet through the XML parser. */
TEST(OskanSoap, ValuesRoundTripThroughTheWire) {
  RegisterTestTypes();
  Harness h;
  // Renames the parameter element to returnval and keeps its attributes and content. The offset 6
  // is the length of "<value" without the space, so <value xsi:type="xsd:int">5</value> becomes
  // <returnval xsi:type="xsd:int">5</returnval>. This needs a separate end tag, even for an empty
  // string or array, because a self-closing element would leave rfind without a match.
  h.agent->answer = [](const std::string &request) {
    size_t begin = request.find("<value ");
    size_t end = request.rfind("</value>");
    std::string element = "<returnval";
    element += request.substr(begin + 6, end - begin - 6);
    element += "</returnval>";
    return std::make_pair(200, Envelope("<EchoResponse>" + element + "</EchoResponse>"));
  };
  Ref<DataObject> object = MakeRef<DataObject>(kTestInfoType);
  object->Set("text", Value("in <object> & \"quoted\""));
  // The magnitude of LLONG_MIN is one more than LLONG_MAX, so a decoder that read the digits as a
  // positive int64 and then negated them would fail here.
  object->Set("list", Value(std::vector<Value>{Value(true), Value(int64_t{LLONG_MIN})}));
  using Check = std::function<void(const Value &)>;
  struct Case {
    const char *name;
    Value value;
    Check check;
  };
  // The text is captured by value because the returned check runs long after this call has ended.
  auto sameString = [](std::string text) {
    return [text](const Value &v) { EXPECT_EQ(v.AsString(), text); };
  };
  // The texts are ones that XML changes unless they are escaped. A parser turns a literal CR LF
  // into a single LF, so the CR has to travel as a character reference, and "]]>" may not stand
  // literally in character data. The UTF-8 literal is split before the "e" because a hex escape
  // takes every hex digit that follows and would otherwise read \x9fe.
  const Case kCases[] = {
      {"markup characters", Value("<&>\"'"), sameString("<&>\"'")},
      {"CDATA end", Value("]]>"), sameString("]]>")},
      {"line ends and tabs", Value("a\r\nb\tc\n"), sameString("a\r\nb\tc\n")},
      {"UTF-8",
       Value("Gr\xc3\xbc\xc3\x9f"
             "e"),
       sameString("Gr\xc3\xbc\xc3\x9f"
                  "e")},
      {"empty", Value(""), sameString("")},
      {"int64 max", Value(int64_t{LLONG_MAX}),
       [](const Value &v) { EXPECT_EQ(v.AsInt(), LLONG_MAX); }},
      {"int32 min", Value(int32_t{INT_MIN}), [](const Value &v) { EXPECT_EQ(v.AsInt(), INT_MIN); }},
      {"true", Value(true), [](const Value &v) { EXPECT_TRUE(v.AsBool()); }},
      {"reference", Value(Oskan::MakeMoRef(Oskan::GetMoType("Odd\"&Type"), "id <1>", "other:1")),
       [](const Value &v) {
         EXPECT_STREQ(v.AsMoRef()->GetType().GetName(), "Odd\"&Type");
         EXPECT_EQ(v.AsMoRef()->GetId(), "id <1>");
         // The reference was created with "other:1", but the identity is not part of the encoded
         // element; decoding fills in the adapter's own.
         EXPECT_EQ(v.AsMoRef()->GetServerIdentity(), "mgmt.example:8443");
       }},
      {"object", Value(object),
       [](const Value &v) {
         const DataObject &o = *v.AsObject();
         EXPECT_EQ(&o.GetType(), &kTestInfoType);
         EXPECT_EQ(o.GetString("text"), "in <object> & \"quoted\"");
         // ASSERT leaves only this lambda, which is enough to keep the index below within bounds.
         ASSERT_EQ(o.Get("list").AsArray().size(), 2u);
         EXPECT_EQ(o.Get("list").AsArray()[1].AsInt(), LLONG_MIN);
       }},
      {"empty array", Value(std::vector<Value>{}),
       [](const Value &v) { EXPECT_TRUE(v.AsArray().empty()); }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    c.check(h.adapter->Invoke(*h.self, "Echo", {{"value", c.value}}));
  }
}

/* ---- Answers ------------------------------------------------------------------------------ */

TEST(OskanSoap, ResultsDecodeWithTheirTypesAndTheAdaptersServerIdentity) {
  RegisterTestTypes();
  using Check = std::function<void(const Value &)>;
  struct Case {
    const char *name;
    std::string returnval;
    Check check;
  };
  // The cases also fix how lenient decoding is. White space between array items is not an item, "
  // 902 " is trimmed before it is read as a number, and "1" counts as true. Type prefixes are
  // resolved through their namespace, so "xs:long" works once xs is bound to the XML Schema URI.
  const Case kCases[] = {
      {"no result", "", [](const Value &v) { EXPECT_FALSE(v.IsSet()); }},
      {"reference",
       "<returnval xsi:type=\"ManagedObjectReference\" type=\"Task\">task-9</returnval>",
       [](const Value &v) {
         EXPECT_STREQ(v.AsMoRef()->GetType().GetName(), "Task");
         // Asking twice for the same managed object type has to give the same object, not merely
         // one of equal name.
         EXPECT_EQ(&v.AsMoRef()->GetType(), &Oskan::GetMoType("Task"));
         EXPECT_EQ(v.AsMoRef()->GetId(), "task-9");
         EXPECT_EQ(v.AsMoRef()->GetServerIdentity(), "mgmt.example:8443");
       }},
      {"array of references",
       "<returnval xsi:type=\"soapenc:Array\">\n"
       "  <item xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-1</item>\n"
       "  <item xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-2</item>\n"
       "</returnval>",
       [](const Value &v) {
         ASSERT_EQ(v.AsArray().size(), 2u);
         EXPECT_EQ(v.AsArray()[0].AsMoRef()->GetId(), "vm-1");
         EXPECT_EQ(v.AsArray()[1].AsMoRef()->GetId(), "vm-2");
       }},
      {"nested objects of a registered and an unknown type",
       "<returnval xsi:type=\"OskanSoapTestInfo\">"
       "<name xsi:type=\"xsd:string\"><![CDATA[<cdata>]]> &amp; text</name>"
       "<when xsi:type=\"xsd:dateTime\">2024-01-02T03:04:05Z</when>"
       "<port xsi:type=\"xsd:short\"> 902 </port>"
       "<on xsi:type=\"xsd:boolean\">1</on>"
       "<backing xsi:type=\"OskanSoapTestUnknownBacking\">"
       "<fileName xsi:type=\"xsd:string\">[ds1] vm/vm.sprx</fileName></backing>"
       "</returnval>",
       [](const Value &v) {
         const DataObject &o = *v.AsObject();
         EXPECT_EQ(&o.GetType(), &kTestInfoType);
         // A CDATA section and the ordinary text after it are joined into one string, with the
         // entity resolved only in the latter.
         EXPECT_EQ(o.GetString("name"), "<cdata> & text");
         // A dateTime is handed over as its text, not converted.
         EXPECT_EQ(o.GetString("when"), "2024-01-02T03:04:05Z");
         EXPECT_EQ(o.GetInt("port"), 902);
         EXPECT_TRUE(o.GetBool("on"));
         const DataObject &backing = *o.GetObject("backing");
         // An unknown type name still yields an object that reports that name and derives from the
         // base data object type. The last check shows that decoding does not add the name to the
         // registry.
         EXPECT_STREQ(backing.GetType().GetName(), "OskanSoapTestUnknownBacking");
         EXPECT_TRUE(backing.GetType().IsA(Oskan::kDataObjectType));
         EXPECT_EQ(backing.GetString("fileName"), "[ds1] vm/vm.sprx");
         EXPECT_EQ(Oskan::FindType("OskanSoapTestUnknownBacking"), nullptr);
       }},
      {"schema types under another prefix",
       "<returnval xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xs:long\">"
       "-9</returnval>",
       [](const Value &v) { EXPECT_EQ(v.AsInt(), -9); }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The response element is named after the invoked method plus "Response"; a different name is
    // refused, as a later test shows.
    h.Answer(200, Envelope("<RetrievePropertyResponse xmlns=\"urn:qiv\">" + c.returnval +
                           "</RetrievePropertyResponse>"));
    c.check(h.adapter->Invoke(*h.self, "RetrieveProperty", {{"name", Value("x")}}));
  }
}

TEST(OskanSoap, FaultAnswersThrowTheRegisteredFaultWithMessageAndFields) {
  RegisterTestTypes();
  struct Case {
    const char *name;
    std::string detail;
    const Oskan::Type *type;
    const char *field;
  };
  // A detail decodes to its own type only if that type is registered and is a fault. An unknown
  // name, a plain data type or an empty detail all fall back to MethodFault, so the message still
  // reaches the caller. The first entry is used again after the loop and has to stay first.
  const Case kCases[] = {
      {"not found with its object",
       "<fault xsi:type=\"ManagedObjectNotFound\">"
       "<obj xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-404</obj></fault>",
       &Oskan::Fault::ManagedObjectNotFound, "obj"},
      {"derived fault with a token",
       "<fault xsi:type=\"OskanSoapTestChallenge\">"
       "<base64Token xsi:type=\"xsd:string\">Q0hBTExFTkdFMQ==</base64Token></fault>",
       &kTestChallenge, "base64Token"},
      {"unknown fault type", "<fault xsi:type=\"SomeFutureFault\"/>", &Oskan::Fault::MethodFault,
       nullptr},
      {"data type that is no fault", "<fault xsi:type=\"OskanSoapTestInfo\"/>",
       &Oskan::Fault::MethodFault, nullptr},
      {"no detail", "", &Oskan::Fault::MethodFault, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Answer(500, FaultAnswer("It failed &amp; stopped.", c.detail));
    try {
      h.adapter->Invoke(*h.self, "Login", {});
      // Without this, an Invoke that returned normally would let the case pass.
      ADD_FAILURE() << "no fault";
    } catch (const Oskan::MethodFaultException &e) {
      EXPECT_EQ(&e.GetFault()->GetType(), c.type);
      // The answer carried "&amp;", so this also shows that the message is unescaped. The fault
      // object and the exception's what() must agree on it.
      EXPECT_EQ(e.GetFault()->GetMsg(), "It failed & stopped.");
      EXPECT_STREQ(e.what(), "It failed & stopped.");
      if (c.field != nullptr) {
        EXPECT_TRUE(e.GetFault()->Get(c.field).IsSet());
      }
    }
  }
  // The loop checks only that "obj" is set. This looks inside the reference and confirms that it
  // gets the adapter's server identity, which the XML does not contain.
  Harness h;
  h.Answer(500, FaultAnswer("gone", kCases[0].detail));
  try {
    h.adapter->Invoke(*h.self, "Login", {});
  } catch (const Oskan::MethodFaultException &e) {
    const Ref<Oskan::MoRef> &obj = e.GetFault()->GetMoRef("obj");
    EXPECT_STREQ(obj->GetType().GetName(), "VirtualMachine");
    EXPECT_EQ(obj->GetId(), "vm-404");
    EXPECT_EQ(obj->GetServerIdentity(), "mgmt.example:8443");
  }
}

TEST(OskanSoap, ApiFaultsDecodeToTheTypesTheApiRegisters) {
  // Must come before the answers are decoded, because a fault type that is not registered would
  // come back as plain MethodFault.
  Qiv::InitTypes();
  struct Case {
    std::string detail;
    const Oskan::Type *type;
    const char *field;
    const char *value;
  };
  const Case kCases[] = {
      {"<fault xsi:type=\"SSPIChallenge\"><base64Token xsi:type=\"xsd:string\">TlRMTVNTUAAC"
       "</base64Token></fault>",
       &Qiv::Fault::SSPIChallenge, "base64Token", "TlRMTVNTUAAC"},
      {"<fault xsi:type=\"FileNotFound\"><file xsi:type=\"xsd:string\">[ds] a.sprx</file>"
       "</fault>",
       &Qiv::Fault::FileNotFound, "file", "[ds] a.sprx"},
      {"<fault xsi:type=\"InvalidLogin\"/>", &Qiv::Fault::InvalidLogin, nullptr, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type->GetName());
    Harness h;
    h.Answer(500, FaultAnswer("refused", c.detail));
    try {
      h.adapter->Invoke(*h.self, "LoginBySSPI", {});
      ADD_FAILURE() << "no fault";
    } catch (const Oskan::MethodFaultException &e) {
      EXPECT_EQ(&e.GetFault()->GetType(), c.type);
      EXPECT_EQ(e.GetFault()->GetMsg(), "refused");
      // Also keeps the null value of the InvalidLogin case out of a comparison with a std::string.
      if (c.field != nullptr) {
        EXPECT_EQ(e.GetFault()->GetString(c.field), c.value);
      }
    }
  }
}

TEST(OskanSoap, FailedOrUndecodableAnswersThrowTheRuntimeException) {
  struct Case {
    const char *name;
    int32_t status;
    std::string body;
  };
  // The status matters as much as the body: a well-formed fault under 401 is not treated as a
  // fault, and a 500 without a fault is an error too. 9223372036854775808 is LLONG_MAX + 1, so it
  // must be rejected rather than wrapped or clamped. Names such as "kéy" are legal in XML but
  // refused here, in line with what the adapter can encode. The document type case declares an
  // entity and uses it, and the whole answer must be refused instead of expanding it.
  const Case kCases[] = {
      {"not found", 404, "<html>no</html>"},
      {"unauthorized with a fault body", 401,
       FaultAnswer("x", "<fault xsi:type=\"InvalidLogin\"/>")},
      {"garbage", 200, "this is not XML"},
      {"empty body", 200, ""},
      {"document type declaration", 200,
       std::string("<!DOCTYPE e [<!ENTITY x \"boom\">]>") + kEnvelopeHead +
           "<LoginResponse><returnval xsi:type=\"xsd:string\">&x;</returnval></LoginResponse>" +
           kEnvelopeTail},
      {"server error without a fault", 500, Envelope("<LoginResponse/>")},
      {"another method's response", 200, Envelope("<LogoutResponse/>")},
      {"not an envelope", 200, "<Envelope><Body><LoginResponse/></Body></Envelope>"},
      {"value without a type", 200,
       Envelope("<LoginResponse><returnval>x</returnval></LoginResponse>")},
      {"integer that is none", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"xsd:int\">12a</returnval></LoginResponse>")},
      {"integer out of range", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"xsd:long\">9223372036854775808</returnval>"
                "</LoginResponse>")},
      {"undeclared prefix", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"q:int\">1</returnval></LoginResponse>")},
      {"reference without a type", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"ManagedObjectReference\">vm-1</returnval>"
                "</LoginResponse>")},
      {"encoding type other than an array", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"soapenc:string\">x</returnval>"
                "</LoginResponse>")},
      {"type that is no name", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"xsd=string\">x</returnval>"
                "</LoginResponse>")},
      {"field that is no name", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"UserSession\">"
                "<r\xc3\xa9ponse xsi:type=\"xsd:int\">1</r\xc3\xa9ponse></returnval>"
                "</LoginResponse>")},
      {"data object of a type the adapter cannot encode", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"Opt\xc6\x84ion\"/></LoginResponse>")},
      {"data object field the adapter cannot encode", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"OptionValue\">"
                "<k\xc3\xa9y xsi:type=\"xsd:int\">1</k\xc3\xa9y></returnval></LoginResponse>")},
      {"array item of another name", 200,
       Envelope("<LoginResponse><returnval xsi:type=\"soapenc:Array\">"
                "<x xsi:type=\"xsd:int\">1</x></returnval></LoginResponse>")},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Answer(c.status, c.body);
    try {
      h.adapter->Invoke(*h.self, "Login", {});
      ADD_FAILURE() << "no exception";
    } catch (const Oskan::MethodFaultException &e) {
      ADD_FAILURE() << "fault " << e.what();
    } catch (const Tandrel::Exception &e) {
      // Every failure must name the method and the HTTP status, even when the status is 200 and
      // only the body was at fault.
      EXPECT_NE(e.GetMessage().find("Login"), std::string::npos) << e.GetMessage();
      EXPECT_NE(e.GetMessage().find(std::to_string(c.status)), std::string::npos) << e.GetMessage();
    }
  }
}

/* ---- The adapter -------------------------------------------------------------------------- */

TEST(OskanSoap, ClosedAdapterThrowsWithoutSending) {
  Harness h;
  h.Answer(200, Envelope("<LogoutResponse/>"));
  // Shows that the same call works before Close, so the exception afterwards can be put down to
  // closing. The request count staying at 1 proves the second call never reached the agent.
  h.adapter->Invoke(*h.self, "Logout", {});
  h.adapter->Close();
  EXPECT_THROW(h.adapter->Invoke(*h.self, "Logout", {}), Tandrel::Exception);
  EXPECT_EQ(h.agent->requests.size(), 1u);
}

TEST(OskanSoap, ServerIdentityIsTheHostAndPortOfTheAgentsSpec) {
  struct Case {
    const char *host;
    int32_t port;
    const char *identity;
  };
  // The port is always written out, even 443. An IPv6 host is put in brackets, since "::1:8443"
  // would not show where the address ends.
  const Case kCases[] = {
      {"mgmt.example", 443, "mgmt.example:443"},
      {"::1", 8443, "[::1]:8443"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    Ref<FakeAgent> agent = MakeRef<FakeAgent>();
    agent->spec = CreateTCPConnectionSpec(c.host, c.port);
    EXPECT_EQ(
        Oskan::CreateSoapStubAdapter(agent, "/sdk", Version11(), nullptr)->GetServerIdentity(),
        c.identity);
  }
  // Repeats the check with the real user agent in place of the fake. No method is invoked, only
  // the identity and version are read.
  Ref<HttpUserAgent> real = CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", 8443));
  Ref<Oskan::StubAdapter> adapter =
      Oskan::CreateSoapStubAdapter(real, "/sdk/qivService", Version11(), nullptr);
  EXPECT_EQ(adapter->GetServerIdentity(), "127.0.0.1:8443");
  EXPECT_EQ(&adapter->GetVersion(), &Version11());
}

// Keeps the level and text of each line and drops the first argument. The mutex lets several
// threads log at once.
class CapturingWriter : public Tandrel::ObjectImpl, public virtual Tandrel::Service::LogWriter {
 public:
  void Write(const std::string &, int32_t level, const std::string &text) override {
    std::lock_guard<std::mutex> guard(mutex);
    lines.emplace_back(level, text);
  }
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> lines;
};

TEST(OskanSoap, LogsTheMethodAtTriviaAndNeverTheParameters) {
  using namespace Tandrel::Service;
  Ref<CapturingWriter> writer = MakeRef<CapturingWriter>();
  GetApp()->AddLogWriter(writer);
  Ref<Logger> logger;
  // The logger is opened at trivia level so that the line with the method name is not filtered
  // out. Harness passes no logger, which is why this test builds its own adapter.
  Logger::CreateLogger("oskanSoapTest", kLogTrivia, logger);
  Ref<FakeAgent> agent = MakeRef<FakeAgent>();
  agent->answer = [](const std::string &) {
    return std::make_pair(200, Envelope("<LoginResponse/>"));
  };
  Ref<Oskan::StubAdapter> adapter =
      Oskan::CreateSoapStubAdapter(agent, "/sdk/qivService", Version11(), logger);
  Ref<Oskan::MoRef> self = Oskan::MakeMoRef(Oskan::GetMoType("SessionManager"), "sm", "");
  adapter->Invoke(*self, "Login", {{"userName", Value("alice")}, {"password", Value("s3cret")}});
  // Detached before the loop below, which reads the lines without taking the mutex.
  GetApp()->RemoveLogWriter(writer);

  bool methodLogged = false;
  for (const auto &[level, text] : writer->lines) {
    // The method name counts only at trivia level, whereas the parameter values are searched for
    // in lines of every level. The final check keeps the test from passing when nothing was
    // logged.
    methodLogged |= level == kLogTrivia && text.find("Login") != std::string::npos;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
  EXPECT_TRUE(methodLogged);
}

}  // namespace
