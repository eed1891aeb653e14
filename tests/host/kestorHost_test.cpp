/*
 * The host program as the main job runs it: the built plug-in, the simulated management server
 * and hypervisor host in this process, the program a child that backs the fixture machine's disk
 * up through "nbd" and "nbdssl" tokens, "NBD_AIO" from its feature switch file, and compares each
 * copy with the source's checksum. And the program's own open of a disk by path: encrypted flat
 * disks and sealed descriptors made by this process's disk library, opened by the child with a
 * ring of a password file.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kestor/diskSupport.h"
#include "kestor/encryptedDiskSupport.h"
#include "kestor/kestorOpenFlags.h"
#include "support/stateDir.h"
#include "testbed/hypervisorHost.h"
#include "testbed/mgmtProxy.h"
#include "testbed/mgmtServer.h"
#include "testbed/nfcService.h"
#include "testbed/sanDatastore.h"
#include "win32/standinState.h"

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

/* The program with these (quoted) arguments: its status and output. */
HostRun RunHost(const std::vector<std::string> &arguments) {
  std::string command = Quoted(KESTOR_HOST);
  for (const std::string &argument : arguments) {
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

/* The status, and the parts of the output in this order. */
void ExpectRun(const HostRun &run, int status, const std::vector<std::string> &lines) {
  EXPECT_EQ(run.status, status) << run.output;
  size_t at = 0;
  for (const std::string &line : lines) {
    size_t found = run.output.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << run.output;
    at = found == std::string::npos ? at : found + line.size();
  }
}

class KestorHostTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    server_ = std::make_unique<Testbed::MgmtServer>();
    server_->Start();
    host_ = std::make_unique<Testbed::HypervisorHost>(server_.get(), Scratch() + "/datastore");
    host_->Start();
    sha256_ = host_->CreateDisk(kDisk, 3 * 1048576 + 512, 5);
    // The same content over SAN: the flat extent's bytes laid out on the testbed's LUNs.
    std::ifstream flat(host_->GetNfcService().GetDiskFile("[ds1] alpha/alpha-flat.sprx"),
                       std::ios::binary);
    Testbed::SanDatastoreDisk disk{kDisk, {std::istreambuf_iterator<char>(flat), {}}};
    Testbed::SanDatastore_Place(*server_, *host_, Scratch() + "/san", {disk});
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
    std::vector<std::string> arguments = {
        KESTOR_PLUGIN_LIBRARY, "--server",   "127.0.0.1", "--port",
        std::to_string(server_->GetPort()), "--thumbprint", server_->GetThumbprint(),
        "--user", "alice", "--password", "secret", "--vm", "moref=vm-101", "--snapshot",
        "snapshot-1", "--disk", kDisk, "--backup-dir", Scratch()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunHost(arguments);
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
      {"a san copy through the plug-in's disk plug-in",
       nullptr,
       {"--backup", "san", "--expect", expect},
       0,
       {"SetModes \"san\": \"san\"",
        "token san://snapshot-1[ds1] alpha/alpha.sprx@<server and login", "(100%)", equal,
        "Exit"}},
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
    ExpectRun(run, c.status, c.lines);
  }
  // Tokens are shown up to the '@': no session id of a ticket reached the output.
  std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
  EXPECT_FALSE(issued.empty());
  for (const Testbed::IssuedNfcTicket &ticket : issued) {
    EXPECT_EQ(outputs.find(ticket.sessionId), std::string::npos);
  }
}

TEST_F(KestorHostTest, AHotAddBackupInsideTheProxyReadsEachStubAsTheSource) {
  // This host is the guest of the fixture's proxy vm-300 (its BIOS UUID as WMI reports it); a
  // disk attached to it appears on the guest's SCSI adapter, backed by the disk's flat extent.
  ASSERT_NO_THROW(Testbed::ProxyGuest_WriteState(Scratch() + "/system.img"));
  ASSERT_TRUE(StandIn_WriteState("sleepScale", "0"));
  // The hot-add reads the metadata of every disk of the machine over NFC before it attaches
  // one: the host's datastore holds vm-101's second disk too.
  host_->CreateDisk("[ds1] alpha/alpha_1.sprx", 65536, 6);
  const std::string flat = host_->GetNfcService().GetDiskFile("[ds1] alpha/alpha-flat.sprx");
  Testbed::ProxyGuest guest;
  guest.vmId = "vm-300";
  guest.hostFileOf = [flat](const std::string &path) { return path == kDisk ? flat : ""; };
  server_->SetProxyGuest(guest);

  const std::string folderPath = Testbed::MgmtServer::FolderPath(kDisk);
  const std::string descriptor = server_->GetFile(folderPath);
  const std::string equal = "sha256 " + sha256_ + ", testbed's sha256 " + sha256_ + ": equal";
  HostRun run = Host({"--modes", "nbd:nbdssl:san:hotadd", "--backup", "san:hotadd", "--expect",
                      std::string(kDisk) + "|" + sha256_});
  // "san" stays usable inside the proxy: the host allows it. The hot-add runs with the strict
  // state check, then again without NFC sessions.
  const std::vector<std::string> hotAdd = {
      "SetModes \"hotadd\": \"hotadd\"", "GetToken [ds1] alpha/alpha.sprx: mode hotadd, token C:",
      "\\SprxStubs\\scsi0-0-0-", "(100%)", equal, "Unmount: moref=vm-101"};
  std::vector<std::string> lines = {"SetOption 3: SAN allowed inside a virtual machine",
                                    "SetModes \"san\": \"san\"", equal,
                                    "SetOption 5: strict disk status check"};
  lines.insert(lines.end(), hotAdd.begin(), hotAdd.end());
  lines.push_back("SetOption 4: hot-add without NFC sessions");
  lines.insert(lines.end(), hotAdd.begin(), hotAdd.end());
  lines.push_back("Exit");
  ExpectRun(run, 0, lines);
  // The second hot-add read the descriptor through the server; a read-only backup wrote
  // nothing back. Unmount detached the disk again.
  EXPECT_GT(server_->GetCallCount("GET " + folderPath), 0);
  EXPECT_EQ(server_->GetCallCount("PUT " + folderPath), 0);
  EXPECT_EQ(server_->GetFile(folderPath), descriptor);
  std::string devices;
  ASSERT_TRUE(StandIn_ReadState("devices", &devices));
  EXPECT_EQ(devices.find(flat), std::string::npos) << devices;
}

class KestorHostOpenDiskTest : public DiskTest {
 protected:
  static constexpr const char *kPassword = "correct-horse-7";
  static constexpr uint64_t kSectors = 96;

  void SetUp() override {
    DiskTest::SetUp();
    ring_ = PasswordRing({kPassword});
    WriteScratch("right.txt", std::string(kPassword) + "\r\n");
    WriteScratch("wrong.txt", "incorrect-horse-7\n");
    /* An encrypted flat disk holding the pattern. */
    WriteScratch("disk-flat.img", std::string(kSectors * 512, '\0'));
    DescriptorSpec spec;
    spec.extents = "RW " + std::to_string(kSectors) + " FLAT \"disk-flat.img\" 0\n";
    WriteScratch("disk.sprx", WithNewDataKey(DescriptorText(spec), ring_, 0x51));
    KestorHandle *handle = OpenHere();
    ASSERT_NE(nullptr, handle);
    std::string data = Pattern('e', 0, kSectors);
    ASSERT_EQ(KESTOR_SUCCESS,
              Kestor_WriteSectors(handle, 0, kSectors, data.data(), nullptr, nullptr));
    ASSERT_EQ(KESTOR_SUCCESS, Kestor_CloseHandle(handle));
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), sum, &length, EVP_sha256(), nullptr));
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; i++) {
      sha256_ += digits[sum[i] >> 4];
      sha256_ += digits[sum[i] & 0xf];
    }
  }
  void TearDown() override {
    KeySafeUserRing_Destroy(ring_);
    DiskTest::TearDown();
  }
  KestorHandle *OpenHere() {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(KESTOR_SUCCESS, Kestor_OpenByPath(Path("disk.sprx").c_str(), OPEN_LOCK,
                                                RingParam(ring_), &handle));
    return handle;
  }

  KeySafeUserRing *ring_ = nullptr;
  std::string sha256_;
};

TEST_F(KestorHostOpenDiskTest, EncryptedAndSealedDisksOpenWithTheRingOfAPasswordFile) {
  struct Case {
    const char *what;
    const char *passwordFile; /* in the scratch directory; NULL: none given */
    int status;
    std::vector<std::string> lines;
  };
  const std::string equal = "sha256 " + sha256_ + ": equal";
  const Case kCases[] = {
      {"the right password", "right.txt", 0, {"opened ", "(100%)", equal}},
      {"no ring", nullptr, 1, {"FAILED: opening "}},
      {"a wrong password", "wrong.txt", 1, {"FAILED: opening "}},
      {"no password file", "absent.txt", 1, {"FAILED: reading the ring password file "}},
  };
  std::string outputs;
  for (bool sealed : {false, true}) {
    if (sealed) {
      KestorHandle *handle = OpenHere();
      ASSERT_NE(nullptr, handle);
      ASSERT_EQ(KESTOR_SUCCESS, Kestor_ReencryptDescriptor(handle, ring_));
      ASSERT_EQ(KESTOR_SUCCESS, Kestor_CloseHandle(handle));
      ASSERT_EQ(std::string::npos, ReadScratch("disk.sprx").find("disk-flat.img"));
    }
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(sealed ? "sealed: " : "encrypted: ") + c.what);
      std::vector<std::string> arguments = {"--open-disk", Scratch() + "/disk.sprx", "--expect",
                                            sha256_};
      if (c.passwordFile != nullptr) {
        arguments.insert(arguments.end(),
                         {"--ring-password-file", Scratch() + "/" + c.passwordFile});
      }
      HostRun run = RunHost(arguments);
      outputs += run.output;
      ExpectRun(run, c.status, c.lines);
    }
  }
  EXPECT_EQ(std::string::npos, outputs.find(kPassword));
  EXPECT_EQ(std::string::npos, outputs.find("incorrect-horse"));
}

}  // namespace
