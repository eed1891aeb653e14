/*
 * An HTTP response of a fixed status and body, as fake user agents hand them to the SOAP stub
 * adapter (tests and fuzz targets).
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tandrel/tandrel.h"

class FixedHttpResponse : public Tandrel::ObjectImpl, public virtual Tandrel::Http::HttpResponse {
 public:
  FixedHttpResponse(int32_t status, std::string body) : status_(status), body_(std::move(body)) {}
  int32_t GetStatus() const override { return status_; }
  std::string GetStatusText() const override { return Tandrel::Http::GetStatusText(status_); }
  std::string GetHeader(const std::string &) const override { return ""; }
  std::string GetBody() const override { return body_; }
  int32_t ReadBody(char *, int32_t) override { return -1; }

 private:
  int32_t status_;
  std::string body_;
};
