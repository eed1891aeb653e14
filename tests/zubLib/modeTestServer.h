/*
 * The simulated management server for the tests of the transport modes and the mode switch, on
 * the backup fixture (testbed/fixtures/backup.json) reshaped here:
 *   - vm-201 ("gamma") with the snapshot snapshot-21, whose saved configuration holds all of the
 *     machine's disks: "[ds1] gamma/ide.sprx", "[ds1] gamma/gamma.sprx", the encrypted
 *     "[ds1] gamma/data-000002.sprx" (parents data-000001 and data), and the object-store disks
 *     "[obj1] gamma/sata.sprx" and "[drv1] gamma/nvme.sprx";
 *   - vm-202 ("delta"), a copy of it with its own snapshot snapshot-22;
 *   - when asked, the proxy vm-300 whose BIOS UUID is this host's, so the process runs "in" it.
 * The host's BIOS UUID is fixed for every test (the process keeps it once read). The thumbprint
 * is registered for 127.0.0.1 as the front end's Connect does; the default logger logs at the
 * most detailed level, so every session logger does too.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "public/pluginTables.h"
#include "support/logLines.h"
#include "support/simulatedServer.h"
#include "support/stateDir.h"

class ModeServerTest : public StateDirTest {
 protected:
  static constexpr const char *kUser = "alice";
  static constexpr const char *kPassword = "secret";
  static constexpr const char *kVmUuid = "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a03";
  /* The canonical form of the BIOS UUID the stand-in reports for this host. */
  static constexpr const char *kHostUuid = "67452301-ab89-efcd-0123-456789abcdef";

  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("smbios", ""));
    ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct",
                                   "UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n"));
    detailed_.emplace();
  }

  void TearDown() override {
    session_.Reset();
    server_.reset();
    detailed_.reset();
    StateDirTest::TearDown();
  }

  /*
   * Starts the server; with `inProxyVm` the host's BIOS UUID names a virtual machine. Each of
   * `strayUuids` gives one more copy of vm-201 with that UUID: vm-401, vm-402, ...
   */
  void StartServer(bool inProxyVm = false, const std::vector<std::string> &strayUuids = {}) {
    std::vector<FixtureEdit> edits = {
        [inProxyVm](nlohmann::ordered_json &fixture) { Reshape(fixture, inProxyVm); }};
    for (size_t i = 0; i < strayUuids.size(); i++) {
      edits.push_back([i, uuid = strayUuids[i]](nlohmann::ordered_json &fixture) {
        AddCopy(fixture, "vm-" + std::to_string(401 + i), uuid);
      });
    }
    ASSERT_NO_THROW({
      server_ = std::make_unique<SimulatedServer>("backup", edits);
      server_->StartPinned();
    });
  }

  /* A logged-in session of its own. */
  const Tandrel::Ref<HeskSdkClient::RpcConnection> &Session() {
    if (!session_) {
      session_ = server_->LogIn(kUser, kPassword);
    }
    return session_;
  }

  /* The server address the switch builds: "127.0.0.1:<port>". */
  std::string ServerAddress() const { return server_->GetServerText(); }
  /* The text with "{server}" in place of the server address (the port is the run's own). */
  std::string AtServer(std::string text) const {
    const size_t at = text.find("{server}");
    return at == std::string::npos ? text : text.replace(at, 8, ServerAddress());
  }

  /* The host's block for a user-and-password login to the machine; its texts live with the test. */
  ConnectParams Params(const char *vmSpec = "moref=vm-201") {
    ConnectParams params{};
    params.vmSpec = Keep(vmSpec);
    params.serverName = serverName_.data();
    params.credType = QEL_CRED_TYPE_UID;
    params.creds.uid.userName = user_.data();
    params.creds.uid.password = password_.data();
    params.port = static_cast<uint32_t>(server_->GetPort());
    return params;
  }

  /* The block for a login with an existing session's cookie. */
  ConnectParams CookieParams(const std::string &cookie) {
    ConnectParams params = Params();
    params.credType = QEL_CRED_TYPE_SESSION_ID;
    params.creds.sessionId.cookie = Keep(cookie);
    params.creds.sessionId.userName = user_.data();
    params.creds.sessionId.key = password_.data();
    return params;
  }

  /* The lines of the transport's loggers as "level|text", in order. */
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const std::string &line : log_.Lines()) {
      for (const char *logger : {"transport|", "Default|"}) {
        if (line.starts_with(logger)) {
          texts.push_back(line.substr(std::string(logger).size()));
        }
      }
    }
    return texts;
  }
  int Count(const std::string &text) {
    int count = 0;
    for (const std::string &line : Texts()) {
      count += line == text ? 1 : 0;
    }
    return count;
  }
  bool NeverLogged(const std::string &secret) { return log_.NeverHeld(secret); }

  std::optional<DetailedRuntimeLog> detailed_;
  std::unique_ptr<SimulatedServer> server_;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session_;
  LogRecorder log_;

 private:
  /* The summary the finder reads of every machine it returns. */
  static nlohmann::ordered_json Summary(const std::string &id,
                                        const nlohmann::ordered_json &config) {
    return {{"_type", "VirtualMachineSummary"},
            {"vm", {{"_ref", "VirtualMachine:" + id}}},
            {"config",
             {{"_type", "VirtualMachineConfigSummary"},
              {"name", config["name"]},
              {"uuid", config["uuid"]},
              {"instanceUuid", config["instanceUuid"]}}}};
  }

  static nlohmann::ordered_json Tree(const std::string &snapshotId, const std::string &vmId) {
    return {{"_type", "VirtualMachineSnapshotInfo"},
            {"currentSnapshot", {{"_ref", "VirtualMachineSnapshot:" + snapshotId}}},
            {"rootSnapshotList",
             {{{"_type", "VirtualMachineSnapshotTree"},
               {"snapshot", {{"_ref", "VirtualMachineSnapshot:" + snapshotId}}},
               {"vm", {{"_ref", "VirtualMachine:" + vmId}}},
               {"name", "backup"},
               {"childSnapshotList", nlohmann::ordered_json::array()}}}}};
  }

  static void AddToRootFolder(nlohmann::ordered_json &fixture, const std::string &vmId) {
    SimulatedServer::Object(fixture, "fold-d1")["properties"]["childEntity"].push_back(
        {{"_ref", "VirtualMachine:" + vmId}});
  }

  /* A copy of vm-201 (without snapshots) under another id and UUID. */
  static void AddCopy(nlohmann::ordered_json &fixture, const std::string &id,
                      const std::string &uuid) {
    nlohmann::ordered_json copy = SimulatedServer::Object(fixture, "vm-201");
    copy["id"] = id;
    nlohmann::ordered_json &props = copy["properties"];
    props.erase("snapshot");
    props["config"]["uuid"] = uuid;
    props["config"]["instanceUuid"] = "50a1b2c3-0000-4000-8000-" + id;
    props["summary"] = Summary(id, props["config"]);
    fixture["objects"].push_back(copy);
    AddToRootFolder(fixture, id);
  }

  static void Reshape(nlohmann::ordered_json &fixture, bool inProxyVm) {
    nlohmann::ordered_json &gamma = SimulatedServer::Object(fixture, "vm-201");
    nlohmann::ordered_json &gammaProps = gamma["properties"];
    gammaProps["summary"] = Summary("vm-201", gammaProps["config"]);
    SimulatedServer::Object(fixture, "snapshot-21")["properties"]["config"] = gammaProps["config"];

    nlohmann::ordered_json delta = gamma;
    delta["id"] = "vm-202";
    nlohmann::ordered_json &deltaProps = delta["properties"];
    deltaProps["name"] = "delta";
    deltaProps["config"]["name"] = "delta";
    deltaProps["config"]["uuid"] = "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a04";
    deltaProps["config"]["instanceUuid"] = "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b04";
    deltaProps["summary"] = Summary("vm-202", deltaProps["config"]);
    deltaProps["snapshot"] = Tree("snapshot-22", "vm-202");
    nlohmann::ordered_json deltaSnapshot = SimulatedServer::Object(fixture, "snapshot-21");
    deltaSnapshot["id"] = "snapshot-22";
    deltaSnapshot["properties"]["vm"] = {{"_ref", "VirtualMachine:vm-202"}};
    deltaSnapshot["properties"]["config"] = deltaProps["config"];
    fixture["objects"].push_back(delta);
    fixture["objects"].push_back(deltaSnapshot);
    AddToRootFolder(fixture, "vm-202");

    if (inProxyVm) {
      nlohmann::ordered_json config = {{"_type", "VirtualMachineConfigInfo"},
                                       {"name", "proxy"},
                                       {"uuid", kHostUuid},
                                       {"instanceUuid", "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b99"}};
      fixture["objects"].push_back(
          {{"type", "VirtualMachine"},
           {"id", "vm-300"},
           {"properties",
            {{"name", "proxy"}, {"config", config}, {"summary", Summary("vm-300", config)}}}});
      AddToRootFolder(fixture, "vm-300");
    }
  }

  char *Keep(const std::string &text) { return texts_.emplace_back(text).data(); }

  std::deque<std::string> texts_;
  std::string serverName_ = "127.0.0.1";
  std::string user_ = kUser;
  std::string password_ = kPassword;
};
