/*
 * The simulated management server on an inventory fixture of the finder's tests and benchmark,
 * started on loopback with its thumbprint in the thumbprint table (as the transport front end
 * fills it), and a session logged in to it. Stopping releases the thumbprint again.
 */
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "qiv/qiv.h"
#include "support/pinnedThumbprint.h"
#include "tandrel/tandrel.h"
#include "testbed/mgmtServer.h"

class FinderServer {
 public:
  static constexpr const char *kUser = "alice";
  static constexpr const char *kPassword = "s3cret-Pa55";

  explicit FinderServer(const std::string &fixtureJson) {
    Qiv::InitTypes();
    server_ = std::make_unique<Testbed::MgmtServer>(fixtureJson);
    server_->AddUser(kUser, kPassword);
    server_->Start();
    if (!PinLoopbackThumbprint(server_->GetThumbprint())) {
      throw std::runtime_error("the server's thumbprint does not parse");
    }
    HeskSdkClient::CreateRpcConnection(session_, server_->GetServerText(), "finder", "latest", 0,
                                       "");
    session_->Login(kUser, kPassword);
    server_->ResetCalls();
  }

  ~FinderServer() {
    session_.Reset();
    server_->Stop();
    UnpinLoopbackThumbprint();
  }

  FinderServer(const FinderServer &) = delete;
  FinderServer &operator=(const FinderServer &) = delete;

  /* The text of a fixture file. */
  static std::string ReadFixture(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      throw std::runtime_error("cannot read the fixture " + path);
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Testbed::MgmtServer &Server() { return *server_; }
  const Tandrel::Ref<HeskSdkClient::RpcConnection> &Session() const { return session_; }

  /* The SOAP calls the server received since the last reset. */
  size_t CallCount() const { return server_->GetCalls().size(); }

 private:
  std::unique_ptr<Testbed::MgmtServer> server_;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session_;
};
