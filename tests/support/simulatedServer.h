/*
 * The one simulated management server of the tests: the testbed's server on an inventory fixture
 * of testbed/fixtures/ changed by the test's edits, in order, before it loads. StartPinned
 * registers the server's thumbprint for 127.0.0.1 as the front end's Connect does; the
 * registration is released when the server goes.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "tandrel/tandrel.h"
#include "testbed/mgmtServer.h"

/* One change of a fixture's inventory (its form: testbed/fixtures/README.md). */
using FixtureEdit = std::function<void(nlohmann::ordered_json &inventory)>;

class SimulatedServer : public Testbed::MgmtServer {
 public:
  /* `fixture` names a file of testbed/fixtures/ without ".json"; throws std::runtime_error. */
  explicit SimulatedServer(const std::string &fixture, const std::vector<FixtureEdit> &edits = {});
  ~SimulatedServer();

  /* The fixture's text after the edits. */
  static std::string Inventory(const std::string &fixture, const std::vector<FixtureEdit> &edits);
  /* The inventory's object of the id; throws std::runtime_error when there is none. */
  static nlohmann::ordered_json &Object(nlohmann::ordered_json &inventory, const std::string &id);

  /* Starts the server with its thumbprint registered; throws when the thumbprint does not parse. */
  void StartPinned();

  /* A new session to the server whose lines are logged as `loggerName`. */
  Tandrel::Ref<HeskSdkClient::RpcConnection> Connect(const std::string &loggerName = "transport",
                                                     const std::string &cookie = "") const;
  /* A new session logged in as the user. */
  Tandrel::Ref<HeskSdkClient::RpcConnection> LogIn(
      const std::string &user, const std::string &password,
      const std::string &loggerName = "transport") const;

  /* The session cookie the last call of the method carried, as it was sent. */
  std::string CookieOfLast(const std::string &method) const;

 private:
  bool pinned_ = false;
};
