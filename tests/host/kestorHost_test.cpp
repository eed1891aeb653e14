/*
 * The host program as the main job runs it: the built plug-in, the simulated management server
 * and hypervisor host in this process, the program a child that backs the fixture machine's disk
 * up through "nbd" and "nbdssl" tokens, "NBD_AIO" from its feature switch file, and compares each
 * copy with the source's checksum.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "testbed/hypervisorHost.h"
#include "testbed/mgmtServer.h"

namespace {

constexpr const char *kDisk = "[ds1] alpha/alpha.sprx";

std::string Quoted(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

struct HostRun {
  int status = -1;
  std::string output;
};

class KestorHostTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    server_ = std::make_unique<Testbed::MgmtServer>();
    server_->Start();
    host_ = std::make_unique<Testbed::HypervisorHost>(server_.get(), Scratch() + "/datastore");
    host_->Start();
    sha256_ = host_->CreateDisk(kDisk, 3 * 1048576 + 512, 5);
  }
  void TearDown() override {
    host_->Stop();
    host_.reset();
    server_->Stop();
    server_.reset();
    StateDirTest::TearDown();
  }

  /* The program with the login of the fixture and the extra arguments; its status and output. */
  HostRun Host(const std::vector<std::string> &extra) {
    std::string command = Quoted(KESTOR_HOST) + " " + Quoted(KESTOR_PLUGIN_LIBRARY) +
                          " --server 127.0.0.1 --port " + std::to_string(server_->GetPort()) +
                          " --thumbprint " + server_->GetThumbprint() +
                          " --user alice --password secret --vm moref=vm-101 --snapshot snapshot-1"
                          " --disk " +
                          Quoted(kDisk) + " --backup-dir " + Quoted(Scratch());
    for (const std::string &argument : extra) {
      command += " " + Quoted(argument);
    }
    HostRun run;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
      return run;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      run.output.append(buffer, n);
    }
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::unique_ptr<Testbed::MgmtServer> server_;
  std::unique_ptr<Testbed::HypervisorHost> host_;
  std::string sha256_;
};

TEST_F(KestorHostTest, EveryDiskIsCopiedThroughEachModeAndCheckedAgainstTheSource) {
  const std::string backup = "nbd:nbdssl";
  const std::string hostThumbprint = host_->GetThumbprint();
  const std::string expect = std::string(kDisk) + "|" + sha256_;
  const std::string equal = "sha256 " + sha256_ + ", testbed's sha256 " + sha256_ + ": equal";
  struct Case {
    const char *what;
    const char *switches;  // the feature switch file's text; NULL: no configuration directory
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> lines;  // parts of the output, in this order
  };
  const Case kCases[] = {
      {"the copies equal the source",
       nullptr,
       {"--backup", backup, "--host-thumbprint", hostThumbprint, "--expect", expect},
       0,
       {"Feature switch NBD_AIO: disabled", "SetModes \"nbd\": \"nbd\"",
        "token ha-nfc://[ds1] alpha/alpha.sprx@<server and login", "(100%)", equal,
        "SetModes \"nbdssl\": \"nbdssl\"",
        "token ha-nfcssl://[ds1] alpha/alpha.sprx@<server and login", "(100%)", equal, "Exit"}},
      {"asynchronous NBD from the switch file",
       "NBD_AIO = \"enabled\"\n",
       {"--backup", "nbdssl", "--host-thumbprint", hostThumbprint, "--expect", expect},
       0,
       {"Feature switch NBD_AIO: enabled", "SetModes \"nbdssl\": \"nbdssl\"", "(100%)", equal,
        "Exit"}},
      {"a checksum that differs",
       nullptr,
       {"--backup", backup, "--host-thumbprint", hostThumbprint, "--expect",
        std::string(kDisk) + "|00"},
       1,
       {"DIFFERENT",
        "kestorHost: Backup through nbd failed: [ds1] alpha/alpha.sprx: the copy's "
        "checksum differs from the source's"}},
      {"no host thumbprint",
       nullptr,
       {"--backup", backup, "--expect", expect},
       1,
       {"kestorHost: Backup through nbd failed: [ds1] alpha/alpha.sprx: Opening the disk "
        "failed: "}},
      {"not a thumbprint",
       nullptr,
       {"--backup", backup, "--host-thumbprint", "not-a-thumbprint", "--expect", expect},
       1,
       {"kestorHost: Backup through nbd failed: [ds1] alpha/alpha.sprx: not a thumbprint: "
        "not-a-thumbprint"}},
      {"no checksum to compare with",
       nullptr,
       {"--backup", backup, "--host-thumbprint", hostThumbprint},
       1,
       {"kestorHost: Backup through nbd failed: no checksum of [ds1] alpha/alpha.sprx to compare "
        "with"}},
      {"a mode whose tokens are no network tokens",
       nullptr,
       {"--backup", "san", "--host-thumbprint", hostThumbprint, "--expect", expect},
       1,
       {"kestorHost: Backup through san failed: [ds1] alpha/alpha.sprx: not a network disk "
        "token"}},
      {"a mode the connection does not offer",
       nullptr,
       {"--backup", "nbd:hotadd", "--host-thumbprint", hostThumbprint, "--expect", expect},
       1,
       {equal, "SetModes \"hotadd\": \"\"",
        "kestorHost: Backup through hotadd failed: the connection does not offer the mode"}},
  };
  std::string outputs;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.switches != nullptr) {
      std::filesystem::create_directories(Scratch() + "/cfg/calyraFeatures");
      std::ofstream(Scratch() + "/cfg/calyraFeatures/calyraFeatures.cfg") << c.switches;
      setenv("ORBALT_CFG_DIR", (WinScratch() + "\\cfg").c_str(), 1);
    }
    HostRun run = Host(c.arguments);
    unsetenv("ORBALT_CFG_DIR");
    outputs += run.output;
    EXPECT_EQ(run.status, c.status) << run.output;
    size_t at = 0;
    for (const std::string &line : c.lines) {
      size_t found = run.output.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << run.output;
      at = found == std::string::npos ? at : found + line.size();
    }
  }
  // Tokens are shown up to the '@': no session id of a ticket reached the output.
  std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
  EXPECT_FALSE(issued.empty());
  for (const Testbed::IssuedNfcTicket &ticket : issued) {
    EXPECT_EQ(outputs.find(ticket.sessionId), std::string::npos);
  }
}

}  // namespace
