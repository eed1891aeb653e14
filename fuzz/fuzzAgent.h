/*
 * A fake HTTP user agent for the SOAP stub adapter: it answers every request with the status and
 * body it holds and keeps the last request's body, as a management server that said the input.
 */
#pragma once

#include <cstdint>
#include <string>

#include "../tests/support/fixedHttpResponse.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

class FuzzAgent : public Tandrel::ObjectImpl, public virtual Tandrel::Http::HttpUserAgent {
 public:
  Tandrel::Ref<Tandrel::Http::HttpResponse> SendRequest(
      const Tandrel::Ref<Tandrel::Http::HttpRequest> &request, int64_t) override {
    sent++;
    lastRequest = request->GetBody();
    return Tandrel::MakeRef<FixedHttpResponse>(status, body);
  }
  Tandrel::Ref<Tandrel::Http::CookieStore> GetCookieStore() const override { return nullptr; }
  Tandrel::Ref<Tandrel::Http::ConnectionSpec> GetConnectionSpec() const override { return spec; }

  Tandrel::Ref<Tandrel::Http::ConnectionSpec> spec =
      Tandrel::Http::CreateTCPConnectionSpec("mgmt.example", 443);
  int32_t status = Tandrel::Http::kStatusOK;
  std::string body;
  std::string lastRequest;
  int sent = 0;
};

/* Registers the management API's types and makes `agent`; the SOAP stub adapter of the API
 * (version 11) over it. */
inline Tandrel::Ref<Oskan::StubAdapter> FuzzAgent_Start(Tandrel::Ref<FuzzAgent> &agent) {
  Qiv::InitTypes();
  agent = Tandrel::MakeRef<FuzzAgent>();
  return Oskan::CreateSoapStubAdapter(
      agent, "/sdk", *Oskan::FindVersionByNuskName("qiv.version.version11"), nullptr);
}

/* A stub of T for the object `id` on the adapter's server. */
template <typename T>
Tandrel::Ref<T> FuzzAgent_Stub(const Tandrel::Ref<Oskan::StubAdapter> &adapter, const char *id) {
  Tandrel::Ref<Oskan::MoRef> ref =
      Oskan::MakeMoRef(Oskan::GetMoType<T>(), id, adapter->GetServerIdentity());
  return Oskan::NarrowStub<T>(ref->GetType().CreateStub(ref, adapter));
}
