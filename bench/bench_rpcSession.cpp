// A management session's login, one property read and logout against the in-process simulated
// server, beside the same three SOAP calls posted as handwritten texts through a bare runtime
// HTTP user agent. Each call is one TLS connection to loopback on both sides; the session's own
// set-up (version negotiation, service content) is made outside the timed part.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "pairReporter.h"
#include "qiv/qiv.h"
#include "ssl/sslIdDb.h"
#include "tandrel/tandrel.h"
#include "testbed/mgmtServer.h"

namespace {

// Both benchmarks talk to one lazily started server, log in with the same account and read the
// name of the same virtual machine, so their difference is the cost of the typed client layers
// over raw HTTP posts. Each iteration builds its client objects with the clock paused and then
// times login, read and logout in that order. main pairs the two results by their registered
// names.
constexpr const char *kUser = "bench";
constexpr const char *kPassword = "bench-Pa55";

Testbed::MgmtServer &Server() {
  static Testbed::MgmtServer *server = [] {
    Qiv::InitTypes();
    auto *made = new Testbed::MgmtServer();
    made->AddUser(kUser, kPassword);
    made->Start();
    SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, made->GetThumbprint().c_str());
    SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
    SSLId_Free(id);
    return made;
  }();
  return *server;
}

void BM_SessionLoginReadLogout(benchmark::State &state) {
  Testbed::MgmtServer &server = Server();
  for (auto _ : state) {
    state.PauseTiming();
    Tandrel::Ref<HeskSdkClient::RpcConnection> session;
    HeskSdkClient::CreateRpcConnection(session, server.GetServerText(), "bench", "latest", 0, "");
    Tandrel::Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
    // The stub is bound to the session's own adapter, so the property read below travels over the
    // connection that logged in.
    Tandrel::Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType<Qiv::VirtualMachine>(),
                                                      "vm-101", adapter->GetServerIdentity());
    Tandrel::Ref<Qiv::VirtualMachine> vm =
        Oskan::NarrowStub<Qiv::VirtualMachine>(ref->GetType().CreateStub(ref, adapter));
    state.ResumeTiming();

    session->Login(kUser, kPassword);
    std::string name = vm->GetName();
    session->Logout();
    benchmark::DoNotOptimize(name);

    // The references are dropped while the clock is stopped. Left to the end of the scope, they
    // would be released after ResumeTiming and their teardown would count as part of the round
    // trip.
    state.PauseTiming();
    vm.Reset();
    adapter.Reset();
    session.Reset();
    state.ResumeTiming();
  }
}
// Wall-clock time is used because the calling thread spends part of each call waiting for the
// server, which its CPU time would miss. UseRealTime also appends "/real_time" to the benchmark's
// name.
BENCHMARK(BM_SessionLoginReadLogout)->Unit(benchmark::kMillisecond)->UseRealTime();

// Inserts the call as it stands, without escaping, so callers must pass well-formed XML whose
// values hold no markup characters.
std::string Envelope(const std::string &call) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<soapenv:Body>" +
         call + "</soapenv:Body></soapenv:Envelope>";
}

/* Posts one handwritten call; false unless the server answers 200. */
bool Post(const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent, const std::string &body) {
  Tandrel::Ref<Tandrel::Http::HttpRequest> request =
      Tandrel::Http::CreateHttpRequest("POST", "/sdk/qivService");
  request->SetHeader("Content-Type", "text/xml; charset=utf-8");
  request->SetHeader("SOAPAction", "\"urn:qiv/11.0\"");
  request->SetBody(body);
  Tandrel::Ref<Tandrel::Http::HttpResponse> response = agent->SendRequest(request);
  benchmark::DoNotOptimize(response->GetBody());
  return response->GetStatus() == Tandrel::Http::kStatusOK;
}

void BM_HandwrittenSoapCalls(benchmark::State &state) {
  Testbed::MgmtServer &server = Server();
  // The three texts are put together once, before the loop, so the timed part holds no string
  // building for them.
  const std::string login = Envelope(
      "<Login xmlns=\"urn:qiv\">"
      "<_this xsi:type=\"ManagedObjectReference\" type=\"SessionManager\">SessionManager</_this>"
      "<userName xsi:type=\"xsd:string\">" +
      std::string(kUser) + "</userName><password xsi:type=\"xsd:string\">" + kPassword +
      "</password></Login>");
  const std::string readName = Envelope(
      "<RetrieveProperty xmlns=\"urn:qiv\">"
      "<_this xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-101</_this>"
      "<name xsi:type=\"xsd:string\">name</name></RetrieveProperty>");
  const std::string logout = Envelope(
      "<Logout xmlns=\"urn:qiv\">"
      "<_this xsi:type=\"ManagedObjectReference\" type=\"SessionManager\">SessionManager</_this>"
      "</Logout>");
  // One TLS context serves every iteration; only the connection spec and the agent are made anew
  // each time.
  Tandrel::Ref<Tandrel::Ssl::SSLContext> context;
  HeskSdkClient::CreateClientSslContext(context);
  for (auto _ : state) {
    state.PauseTiming();
    Tandrel::Ref<Tandrel::Http::ConnectionSpec> spec = Tandrel::Http::CreateSSLConnectionSpec(
        Tandrel::Http::CreateTCPConnectionSpec("127.0.0.1", server.GetPort()), context, "127.0.0.1",
        server.GetThumbprint());
    // The three posts of a pass share one agent and cookie store, while a new store for each pass
    // keeps cookies from reaching the next login.
    Tandrel::Ref<Tandrel::Http::HttpUserAgent> agent =
        Tandrel::Http::CreateHttpUserAgent(spec, Tandrel::Http::CreateCookieStore(""));
    state.ResumeTiming();

    // The short-circuit keeps the order login, read, logout and stops at the first refusal, so a
    // failed login is not followed by calls that need a session.
    if (!Post(agent, login) || !Post(agent, readName) || !Post(agent, logout)) {
      state.SkipWithError("the server refused a handwritten call");
      break;
    }
  }
}
BENCHMARK(BM_HandwrittenSoapCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The pair's names must carry the "/real_time" suffix to match the registered benchmarks. The
// factor 1e3 turns seconds into milliseconds, so 0.004 s per iteration prints as 4.
int main(int argc, char **argv) {
  PairReporter reporter(
      {{"BM_SessionLoginReadLogout/real_time", "BM_HandwrittenSoapCalls/real_time"}}, 1e3,
      "ms/round trip");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}
