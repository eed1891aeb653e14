#include "testbed/hypervisorHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nfcPeer.h"
#include "support/stateDir.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcGreeting.h"
#include "testbed/nfcService.h"

namespace {

namespace fs = std::filesystem;
using NfcPeer::Msg;
using NfcPeer::WithNul;
using Testbed::HypervisorHost;

constexpr char kDisk[] = "[ds1] alpha/alpha.sprx";
constexpr uint64_t kDiskSize = 1u << 20;

int Connect(const std::string &address, int32_t port) {
  bool v6 = address == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  sockaddr_storage storage = {};
  socklen_t length;
  if (v6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(*in6);
  } else {
    auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*in4);
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&storage), length), 0);
  return fd;
}

std::string ReadFile(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256Hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

uint32_t CompressedSize(uint32_t type, const std::string &data) {
  std::string out;
  return NfcPeer::Compress(type, data, &out) ? static_cast<uint32_t>(out.size()) : UINT32_MAX;
}

/* A direct session: connected and greeted with the shared client text. */
std::unique_ptr<NfcPeer::Stream> Greeted(const std::string &address, int32_t port) {
  auto stream = std::make_unique<NfcPeer::Stream>(Connect(address, port));
  std::string text(kNfcDefaultClientGreeting);
  stream->Send(Msg(0).SetText(4, text));
  Msg reply;
  EXPECT_TRUE(stream->ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.bytes.data() + 4)),
            kNfcDefaultServerGreeting);
  return stream;
}

class HypervisorHostTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    dir_ = Scratch();
  }

  std::string dir_;
};

TEST_F(HypervisorHostTest, CreateDiskIsDeterministicAndGivesEveryCodecWork) {
  HypervisorHost host(nullptr, dir_);
  std::string sha = host.CreateDisk(kDisk, kDiskSize, 5);
  std::string file = dir_ + "/ds1/alpha/alpha.sprx";
  std::string content = ReadFile(file);
  ASSERT_EQ(content.size(), kDiskSize);
  EXPECT_EQ(sha, Sha256Hex(content));
  EXPECT_EQ(host.GetDiskSha256(kDisk), sha);
  EXPECT_EQ(host.CreateDisk(kDisk, kDiskSize, 5), sha) << "the seed fixes the content";
  EXPECT_NE(host.CreateDisk("[ds1] alpha/other.sprx", kDiskSize, 6), sha);
  EXPECT_EQ(host.CreateDisk("[ds2] odd.sprx", 1000, 5).size(), 64u) << "a size of no sectors";
  EXPECT_EQ(fs::file_size(dir_ + "/ds2/odd.sprx"), 1000u);

  int zeroSectors = 0;
  int incompressible = 0;
  for (size_t at = 0; at < content.size(); at += 4096) {
    std::string sector = content.substr(at, 4096);
    zeroSectors += sector == std::string(4096, '\0');
    incompressible += CompressedSize(1, sector) >= sector.size();
  }
  EXPECT_GT(zeroSectors, 0);
  EXPECT_GT(incompressible, 0);
  for (uint32_t type = 1; type <= 3; type++) {
    SCOPED_TRACE(type);
    EXPECT_LT(CompressedSize(type, content), kDiskSize * 3 / 4);
  }
}

TEST_F(HypervisorHostTest, DiskPathsOutsideTheDatastoreAreRefused) {
  HypervisorHost host(nullptr, dir_);
  EXPECT_THROW(host.CreateDisk("[ds1] ../../outside.sprx", 512, 1), std::runtime_error);
  EXPECT_THROW(host.CreateDisk("no datastore", 512, 1), std::runtime_error);
  EXPECT_EQ(host.GetDiskSha256("[ds1] missing.sprx"), "");
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "outside.sprx"));
}

TEST_F(HypervisorHostTest, DirectEndpointServesGreetedSessionsOnEachAddress) {
  for (const char *address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    HypervisorHost host(nullptr, dir_);
    host.CreateDisk(kDisk, kDiskSize, 9);
    host.Start(address);
    EXPECT_NE(host.GetDirectPort(), host.GetDaemonPort());
    std::string content = ReadFile(dir_ + "/ds1/alpha/alpha.sprx");
    auto stream = Greeted(address, host.GetDirectPort());
    stream->Send(NfcPeer::Open(kDisk), WithNul(kDisk));
    Msg reply;
    ASSERT_TRUE(stream->ReceiveMessage(&reply));
    ASSERT_EQ(reply.Type(), 22u);
    EXPECT_EQ(reply.Get64(4), kDiskSize);
    stream->Send(NfcPeer::Io(false, 12288, 4096));
    ASSERT_TRUE(stream->ReceiveMessage(&reply));
    EXPECT_TRUE(stream->Receive(4096) == content.substr(12288, 4096));
    stream->Send(Msg(4));
    EXPECT_TRUE(stream->AtEnd());

    /* The daemon listens on the same address and greets. */
    NfcPeer::Stream daemon(Connect(address, host.GetDaemonPort()));
    EXPECT_EQ(daemon.Receive(4).substr(0, 4), "220 ");
  }
}

TEST_F(HypervisorHostTest, DirectSessionsAreBoundedAndEndAtStop) {
  HypervisorHost host(nullptr, dir_);
  host.Start();
  std::vector<std::unique_ptr<NfcPeer::Stream>> sessions;
  for (int i = 0; i < 16; i++) {
    sessions.push_back(Greeted("127.0.0.1", host.GetDirectPort()));
  }
  EXPECT_EQ(host.GetNfcService().GetOpenSessions(), 16);
  NfcPeer::Stream refused(Connect("127.0.0.1", host.GetDirectPort()));
  EXPECT_TRUE(refused.AtEnd()) << "a session beyond the bound is closed at once";
  host.Stop();
  for (auto &session : sessions) {
    EXPECT_TRUE(session->AtEnd());
  }
  EXPECT_EQ(host.GetNfcService().GetOpenSessions(), 0) << "Stop joined the sessions";
}

}  // namespace
