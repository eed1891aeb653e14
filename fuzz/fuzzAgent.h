/*
 * A fake HTTP user agent for the SOAP stub adapter: it answers every request with the status and
 * body it holds and keeps the last request's body, as a management server that said the input.
 */
#pragma once

#include <cstdint>
#include <string>

#include "../tests/support/fixedHttpResponse.h"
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
