/* The testbed process: what it prints for the jobs that start it, and how it ends. */
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "testbed/faultControl.h"
#include "testbed/hypervisorHost.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

/* The testbed started with its standard input and output on pipes and TMPDIR set. */
class TestbedProcess {
 public:
  TestbedProcess(const std::vector<std::string> &arguments, const std::string &tmpDir) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<std::string> texts = {KESTOR_TESTBED_PATH};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &text : texts) {
      argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"TMPDIR=" + tmpDir};
    for (char **entry = environ; *entry != nullptr; entry++) {
      if (std::string(*entry).rfind("TMPDIR=", 0) != 0) {
        environment.push_back(*entry);
      }
    }
    std::vector<char *> envp;
    for (std::string &entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    stdin_ = input[1];
    stdout_ = output[0];
  }
  ~TestbedProcess() {
    CloseInput();
    if (pid_ > 0) {
      Wait();
    }
    ::close(stdout_);
  }

  /* The lines printed up to "ready" (or up to the end of the output). */
  std::vector<std::string> LinesUntilReady() { return LinesUntil("ready"); }
  /* The lines printed up to `last` (or up to the end of the output). */
  std::vector<std::string> LinesUntil(const std::string &last) {
    std::vector<std::string> lines;
    std::string line;
    char byte;
    while (true) {
      pollfd p = {stdout_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0 || ::read(stdout_, &byte, 1) != 1) {
        return lines;
      }
      if (byte != '\n') {
        line += byte;
        continue;
      }
      lines.push_back(line);
      if (line == last) {
        return lines;
      }
      line.clear();
    }
  }
  void Send(const std::string &line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }
  /* The exit status; the process is gone afterwards. */
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class KestorTestbedTest : public StateDirTest {};

TEST_F(KestorTestbedTest, PrintsItsPeersAndTheMachinesDisksThenEndsWithItsInput) {
  std::string tmp = Scratch() + "/tmp";
  fs::create_directories(tmp);
  TestbedProcess testbed({"--disk-size", "1048576"}, tmp);
  std::vector<std::string> lines = testbed.LinesUntilReady();
  ASSERT_EQ(lines.size(), 10u);
  const std::regex thumbprint("([0-9a-f]{2}:){19}[0-9a-f]{2}");
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("port=[0-9]+"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1].substr(11), thumbprint)) << lines[1];
  EXPECT_EQ(lines[1].substr(0, 11), "thumbprint=");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("host-port=[0-9]+"))) << lines[2];
  EXPECT_EQ(lines[3].substr(0, 16), "host-thumbprint=");
  EXPECT_TRUE(std::regex_match(lines[3].substr(16), thumbprint)) << lines[3];
  EXPECT_NE(lines[1].substr(11), lines[3].substr(16)) << "the host has an identity of its own";
  /* One line per disk of vm-101, each with the checksum of the content the host generated: the
   * host's for that size and the disk's seed (counted from 1), in any process. */
  Testbed::MgmtServer fixture;
  Testbed::HypervisorHost local(&fixture, Scratch() + "/datastore");
  std::vector<Testbed::VmDisk> disks = fixture.GetVmDisks("vm-101");
  ASSERT_EQ(disks.size(), 2u);
  for (size_t i = 0; i < disks.size(); i++) {
    SCOPED_TRACE(disks[i].descriptor);
    EXPECT_EQ(lines[4 + i],
              "disk=" + disks[i].descriptor +
                  "|sha256=" + local.CreateVmDisk(disks[i], 1048576, static_cast<uint32_t>(i + 1)));
  }
  /* The images of other formats, beside the datastore while it runs (the main job reads them). */
  const std::regex image(
      "image=(.*/images/(dynamic\\.vhd|replayed\\.vhdx|bundle\\.hdd/"
      ".*\\.hds))\\|sha256=[0-9a-f]{64}");
  for (const std::string &line : {lines[6], lines[7], lines[8]}) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, image)) << line;
    EXPECT_TRUE(fs::is_regular_file(match[1].str())) << line;
  }
  EXPECT_NE(lines[6], lines[7]);
  EXPECT_EQ(lines[9], "ready");

  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1)
      << "one datastore directory while it runs";
  testbed.CloseInput();
  EXPECT_EQ(testbed.Wait(), 0);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the datastore directory is removed at exit";
}

TEST_F(KestorTestbedTest, ReportsChangedDescriptorsAndDisksLeftOnTheProxy) {
  std::string tmp = Scratch() + "/tmp";
  fs::create_directories(tmp);
  TestbedProcess testbed({"--disk-size", "1048576"}, tmp);
  ASSERT_EQ(testbed.LinesUntilReady().size(), 10u);
  const std::vector<std::string> unchanged = {"descriptor=[ds1] alpha/alpha.sprx|unchanged",
                                              "descriptor=[ds1] alpha/alpha_1.sprx|unchanged",
                                              "proxy-disks-left=0", "reported"};
  testbed.Send("report");
  EXPECT_EQ(testbed.LinesUntil("reported"), unchanged);
  // A line added to a descriptor in the datastore is a change; the report asks again each time.
  const fs::path datastore = fs::directory_iterator(tmp)->path();
  std::ofstream(datastore / "ds1/alpha/alpha_1.sprx", std::ios::app) << "ddb.extra = \"1\"\n";
  testbed.Send("other");
  testbed.Send("report");
  std::vector<std::string> changed = unchanged;
  changed[1] = "descriptor=[ds1] alpha/alpha_1.sprx|changed";
  EXPECT_EQ(testbed.LinesUntil("reported"), changed);
  testbed.CloseInput();
  EXPECT_EQ(testbed.Wait(), 0);
}

TEST_F(KestorTestbedTest, RefusesABadDiskSize) {
  for (const char *size : {"", "0", "12x", "-5", "99999999999999999999"}) {
    SCOPED_TRACE(size);
    TestbedProcess testbed({"--disk-size", size}, Scratch());
    EXPECT_TRUE(testbed.LinesUntilReady().empty());
    EXPECT_EQ(testbed.Wait(), 1);
  }
}

/* The fault commands a soak sends: each well-formed one applied, every other refused with a reason
 * that names only its kind (a login's password never reaches the log), none after Close. */
TEST_F(KestorTestbedTest, FaultControlAppliesWellFormedCommandsOnly) {
  Testbed::MgmtServer server;
  Testbed::HypervisorHost host(&server, Scratch() + "/datastore");
  Testbed::FaultControl control(server, host);
  const struct {
    const char *line;
    bool applied;
  } cases[] = {
      {"mgmt-drop 1", true},
      {"mgmt-slow 1500 3", true},
      {"mgmt-fault * SystemError", true},
      {"reconfig-fail", true},
      {"reconfig-slow 4", true},
      {"lease-lost", true},
      {"lease-time 1", true},
      {"nfc drop", true},
      {"nfc short", true},
      {"daemon malformed greeting", true},
      {"daemon slow PROXY", true},
      {"ticket-refuse 2", true},
      {"user soak s3cr3t-word", true},
      {"", false},
      {"mgmt-drop", false},
      {"mgmt-drop -1", false},
      {"mgmt-drop 1x", false},
      {"mgmt-slow 1500", false},
      {"nfc bogus", false},
      {"daemon drop", false},
      {"reconfig-fail now", false},
      {"user soak s3cr3t-word again", false},
      {"user s3cr3t-word", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string why = control.Apply(c.line);
    EXPECT_EQ(why.empty(), c.applied) << why;
    EXPECT_EQ(why.find("s3cr3t"), std::string::npos) << why;
  }
  control.Close();
  EXPECT_FALSE(control.Apply("lease-lost").empty());
}

}  // namespace
