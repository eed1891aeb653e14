/*
 * Builds the inventory text before the base server exists, then adds to that server a loopback
 * thumbprint entry and ready-made sessions. The constructor hands the edited fixture to the base
 * class; StartPinned starts the server and notes that an entry was added, and the destructor
 * undoes both. LogIn builds on Connect, and CookieOfLast reads back what the server received. A
 * setup that fails throws, while a missing cookie only marks the test as failed.
 */
#include "support/simulatedServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "qiv/qiv.h"
#include "support/pinnedThumbprint.h"

SimulatedServer::SimulatedServer(const std::string &fixture, const std::vector<FixtureEdit> &edits)
    : Testbed::MgmtServer(Inventory(fixture, edits)) {
  // The sessions' stub adapters decode the server's answers into these types.
  Qiv::InitTypes();
}

SimulatedServer::~SimulatedServer() {
  Stop();
  if (pinned_) {
    UnpinLoopbackThumbprint();
  }
}

std::string SimulatedServer::Inventory(const std::string &fixture,
                                       const std::vector<FixtureEdit> &edits) {
  const std::string path = std::string(KESTOR_FIXTURE_DIR) + "/" + fixture + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read the fixture " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  // Without edits the text goes out byte for byte; with edits it is parsed and dumped, which keeps
  // the key order but not the white space.
  if (edits.empty()) {
    return text.str();
  }
  nlohmann::ordered_json inventory = nlohmann::ordered_json::parse(text.str());
  for (const FixtureEdit &edit : edits) {
    edit(inventory);
  }
  return inventory.dump();
}

// The result refers into `inventory`, so an edit changes the object in place; adding to "objects"
// can invalidate it.
nlohmann::ordered_json &SimulatedServer::Object(nlohmann::ordered_json &inventory,
                                                const std::string &id) {
  for (nlohmann::ordered_json &object : inventory["objects"]) {
    if (object["id"] == id) {
      return object;
    }
  }
  throw std::runtime_error("the fixture has no " + id);
}

void SimulatedServer::StartPinned() {
  Start();
  if (!PinLoopbackThumbprint(GetThumbprint())) {
    throw std::runtime_error("the server's thumbprint does not parse");
  }
  // Set last, so that after a throw above the destructor releases no entry.
  pinned_ = true;
}

Tandrel::Ref<HeskSdkClient::RpcConnection> SimulatedServer::Connect(
    const std::string &loggerName, const std::string &cookie) const {
  Tandrel::Ref<HeskSdkClient::RpcConnection> session;
  HeskSdkClient::CreateRpcConnection(session, GetServerText(), loggerName, "latest", 0, cookie);
  return session;
}

Tandrel::Ref<HeskSdkClient::RpcConnection> SimulatedServer::LogIn(
    const std::string &user, const std::string &password, const std::string &loggerName) const {
  Tandrel::Ref<HeskSdkClient::RpcConnection> session = Connect(loggerName);
  session->Login(user, password);
  return session;
}

std::string SimulatedServer::CookieOfLast(const std::string &method) const {
  const std::string name = "orbalt_soap_session=";
  std::string request = GetLastRequest(method);
  size_t start = request.find(name);
  if (start == std::string::npos) {
    ADD_FAILURE() << "no session cookie in " << request;
    return "";
  }
  start += name.size();
  // When the cookie ends the request, find_first_of gives npos and substr takes the rest.
  return request.substr(start, request.find_first_of(";\r\n", start) - start);
}
