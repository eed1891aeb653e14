/*
 * Runs the testbed's hypervisor host against a scratch directory and checks it from three sides:
 * the files it writes, raw protocol messages sent by NfcPeer::Stream, and the NFC client library.
 * The free helpers open loopback connections, speak HTTPS and SOAP to the management server and
 * walk the daemon's dialogue. A ticket session takes a fixed path: log in, have a ticket issued,
 * give its session id to the daemon, then talk NFC on the same connection. Expected bytes come
 * from the extent files on disk, so a read over the wire is compared with what the host stored.
 * Tests share no state except the client library's process-wide settings, which the client fixture
 * sets up and restores.
 */
#include "testbed/hypervisorHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/cnx.h"
#include "nfcPeer.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcSession.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "support/stateDir.h"
#include "testbed/authDaemon.h"
#include "testbed/mgmtServer.h"
#include "testbed/nfcService.h"
#include "testbed/sparseDisk.h"

namespace {

namespace fs = std::filesystem;
using NfcPeer::Msg;
using NfcPeer::WithNul;
using Testbed::HypervisorHost;

constexpr char kDisk[] = "[ds1] alpha/alpha.sprx";
// 1 MiB, which is 2048 sectors of 512 bytes; the extent lines and the split sizes expected below
// follow from this number.
constexpr uint64_t kDiskSize = 1u << 20;

// Only "::1" selects IPv6; any other text connects to the IPv4 loopback, whatever address it
// names. A failed connect is recorded as a non-fatal failure and the descriptor is still returned,
// so the caller's next read or write fails too.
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

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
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
  // High half of the byte first: 0xa7 gives 'a' (0xa7 >> 4 is 10) and then '7' (0xa7 & 15 is 7).
  // The 32 digest bytes become 64 lower-case digits, the form the host's checksums are compared
  // in.
  for (unsigned int i = 0; i < length; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

uint32_t CompressedSize(uint32_t type, const std::string &data) {
  std::string out;
  // A failed compression counts as the largest possible size, so it can never pass a test that the
  // output is small enough.
  return NfcPeer::Compress(type, data, &out) ? static_cast<uint32_t>(out.size()) : UINT32_MAX;
}

/* A direct session: connected and greeted with the shared client text. */
std::unique_ptr<NfcPeer::Stream> Greeted(const std::string &address, int32_t port) {
  auto stream = std::make_unique<NfcPeer::Stream>(Connect(address, port));
  std::string text(kNfcDefaultClientGreeting);
  // The greeting is a message of type 0 with its text from byte 4 on. The server's text is read
  // from the same position up to its NUL.
  stream->Send(Msg(0).SetText(4, text));
  Msg reply;
  EXPECT_TRUE(stream->ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.bytes + 4)),
            kNfcDefaultServerGreeting);
  return stream;
}

/* One HTTPS request to the management server; the answer with its headers. */
std::string HttpsRequest(int32_t port, const std::string &verb, const std::string &path,
                         const std::string &headers, const std::string &cookie,
                         const std::string &body) {
  // Each call makes its own connection. The caller's header text must end every line with CRLF,
  // because the cookie, length and blank line are appended straight after it; the cookie is passed
  // without its header name.
  NfcPeer::Stream stream(Connect("127.0.0.1", port));
  EXPECT_TRUE(stream.StartTls());
  stream.SendBytes(verb + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                   (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return stream.Receive(1 << 20);  // the server closes after its answer
}

/* The body of an answer of status 200 ("" for another status, with a failure). */
std::string OkBody(const std::string &answer) {
  // The prefix is 13 characters long, with the space after the status included. An answer of
  // status 200 without a blank line also gives "", but records no failure.
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 200 ") << answer;
  size_t end = answer.find("\r\n\r\n");
  return answer.starts_with("HTTP/1.1 200 ") && end != std::string::npos ? answer.substr(end + 4)
                                                                         : "";
}

/* One HTTPS request to the management server's SOAP service; the answer with its headers. */
std::string SoapPost(int32_t port, const std::string &method, const std::string &thisType,
                     const std::string &params, const std::string &cookie) {
  // The method name becomes the body element, and thisType serves as both the type and the id of
  // the object called. The parameters are inserted as they are, so callers pass finished XML
  // elements.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
      method + " xmlns=\"urn:qiv\"><_this xsi:type=\"ManagedObjectReference\" type=\"" + thisType +
      "\">" + thisType + "</_this>" + params + "</" + method +
      "></soapenv:Body></soapenv:Envelope>";
  return HttpsRequest(port, "POST", "/sdk/qivService",
                      "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"urn:qiv/11.0\"\r\n",
                      cookie, body);
}

/* A logged-in session's cookie. */
std::string LoginCookie(const Testbed::MgmtServer &server) {
  std::string login = SoapPost(server.GetPort(), "Login", "SessionManager",
                               "<userName xsi:type=\"xsd:string\">alice</userName>"
                               "<password xsi:type=\"xsd:string\">secret</password>",
                               "");
  // "Set-Cookie: " is 12 characters long. The value runs from there to the first ';' or carriage
  // return, which drops attributes and leaves the bare name=value pair that HttpsRequest puts into
  // its Cookie header.
  size_t at = login.find("Set-Cookie: ");
  EXPECT_NE(at, std::string::npos) << login;
  return login.substr(at + 12, login.find_first_of(";\r", at) - at - 12);
}

/* A file ticket of the machine's disk 2000, issued by a logged-in session; its session id. */
std::string IssueTicket(Testbed::MgmtServer &server) {
  std::string cookie = LoginCookie(server);
  std::string answer =
      SoapPost(server.GetPort(), "GetVmFileTicket", "NfcService",
               "<vm xsi:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-101</vm>"
               "<diskKey xsi:type=\"xsd:int\">2000</diskKey>",
               cookie);
  EXPECT_NE(answer.find("NfcTicket"), std::string::npos) << answer;
  // The id is taken from the server's own record and not parsed out of the answer. The last entry
  // is the ticket just issued, as long as nothing else requests tickets at the same time.
  std::vector<Testbed::IssuedNfcTicket> tickets = server.GetIssuedTickets();
  return tickets.empty() ? "" : tickets.back().sessionId;
}

/* The daemon's dialogue up to its PROXY reply, in the dialogue's TLS; the reply line. */
std::string ThroughDaemon(NfcPeer::Stream &stream, const std::string &thumbprint,
                          const std::string &sessionId, const std::string &service) {
  // The "220 " line arrives in plain text, before TLS starts; starting TLS first would take the
  // greeting for handshake bytes. The encryption is still on when this returns, so a caller that
  // goes on to NFC has to end it first.
  EXPECT_EQ(stream.Line().substr(0, 4), "220 ");
  std::string seen;
  EXPECT_TRUE(stream.StartTls(&seen));
  EXPECT_EQ(seen, thumbprint);
  // This token must be the same one the ticket test later sends in message 43.
  stream.SendBytes("THUMBPRINT 0a1b2c3d\r\n");
  EXPECT_EQ(stream.Line(), "200 " + thumbprint + "\r\n");
  // Both commands go out in one write and a single line is read back: either the "200 Connect"
  // line of the service, or the 550 refusal when the session id is not valid.
  stream.SendBytes("SESSION " + sessionId + "\r\nPROXY " + service + "\r\n");
  return stream.Line();
}

class HypervisorHostTest : public StateDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the scratch directory is asked for only after its set-up has
    // run.
    StateDirTest::SetUp();
    dir_ = Scratch();
  }

  // Root of the host's datastores: "[ds1] alpha/alpha.sprx" is the file ds1/alpha/alpha.sprx below
  // it.
  std::string dir_;
};

TEST_F(HypervisorHostTest, CreateDiskIsDeterministicAndGivesEveryCodecWork) {
  HypervisorHost host(nullptr, dir_);
  // The entries are passed with uuid first, but the descriptor is expected in key order, with
  // adapterType before it. The seed 5 also appears at the end of the expected CID, 5eed0005.
  std::string sha = host.CreateDisk(kDisk, kDiskSize, 5, {{"uuid", "60 00"}, {"adapterType", "ide"}});
  std::string content = ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx");
  ASSERT_EQ(content.size(), kDiskSize);
  EXPECT_EQ(sha, Sha256Hex(content));
  EXPECT_EQ(ReadFile(dir_ + "/ds1/alpha/alpha.sprx"),
            "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=5eed0005\n"
            "parentCID=ffffffff\nisNativeSnapshot=\"no\"\ncreateType=\"monolithicFlat\"\n\n"
            "# Extent description\nRW 2048 FLAT \"alpha-flat.sprx\" 0\n\n"
            "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\nddb.uuid = \"60 00\"\n");
  EXPECT_EQ(host.GetDiskSha256(kDisk), sha);
  EXPECT_EQ(host.CreateDisk(kDisk, kDiskSize, 5), sha) << "the seed fixes the content";
  EXPECT_NE(host.CreateDisk("[ds1] alpha/other.sprx", kDiskSize, 6), sha);
  // 1000 bytes fill one sector and part of a second, so the extent is rounded up to 2 * 512 = 1024
  // bytes. The 64 is the length of the checksum in hex digits.
  EXPECT_EQ(host.CreateDisk("[ds2] odd.sprx", 1000, 5).size(), 64u) << "a size of no sectors";
  EXPECT_EQ(fs::file_size(dir_ + "/ds2/odd-flat.sprx"), 1024u) << "disks hold whole sectors";

  int zeroSectors = 0;
  int incompressible = 0;
  // The content is cut into 256 blocks of 4096 bytes, eight disk sectors each. At least one has to
  // be all zeros and at least one must not shrink under type 1, so that reads meet both extremes.
  for (size_t at = 0; at < content.size(); at += 4096) {
    std::string sector = content.substr(at, 4096);
    zeroSectors += sector == std::string(4096, '\0');
    incompressible += CompressedSize(1, sector) >= sector.size();
  }
  EXPECT_GT(zeroSectors, 0);
  EXPECT_GT(incompressible, 0);
  // Each codec must still bring the whole disk below three quarters, 786432 of 1048576 bytes;
  // otherwise a compressed transfer might never carry compressed data.
  for (uint32_t type = 1; type <= 3; type++) {
    SCOPED_TRACE(type);
    EXPECT_LT(CompressedSize(type, content), kDiskSize * 3 / 4);
  }
}

TEST_F(HypervisorHostTest, MachineDisksFollowTheFixturesLayout) {
  Testbed::MgmtServer server;
  HypervisorHost host(&server, dir_);
  std::vector<Testbed::VmDisk> disks = server.GetVmDisks("vm-101");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].descriptor, "[ds1] alpha/alpha.sprx");
  EXPECT_TRUE(disks[0].thinProvisioned);
  EXPECT_EQ(disks[0].extents, (std::vector<std::string>{"[ds1] alpha/alpha-s001.sprx",
                                                        "[ds1] alpha/alpha-s002.sprx"}));
  EXPECT_EQ(disks[1].descriptor, "[ds1] alpha/alpha_1.sprx");
  EXPECT_FALSE(disks[1].thinProvisioned);
  EXPECT_EQ(disks[1].extents, (std::vector<std::string>{"[ds1] alpha/alpha_1-flat.sprx"}));
  EXPECT_TRUE(server.GetVmDisks("vm-102").empty());

  // The thin disk, read back by the testbed's own reader: 2048 sectors split 1031 + 1017, so
  // that both extents end inside a grain; grains 2 and 7 of each hold zeros.
  std::string sha = host.CreateVmDisk(disks[0], kDiskSize, 1);
  std::string descriptor = ReadFile(dir_ + "/ds1/alpha/alpha.sprx");
  // The extent lengths add up to the disk: 1031 + 1017 = 2048 sectors.
  EXPECT_NE(descriptor.find("createType=\"twoGbMaxExtentSparse\"\n\n# Extent description\n"
                            "RW 1031 SPARSE \"alpha-s001.sprx\"\nRW 1017 SPARSE \"alpha-s002.sprx\"\n"),
            std::string::npos)
      << descriptor;
  Testbed::SparseDiskImage first = Testbed::ReadSparseDisk(ReadFile(dir_ + "/ds1/alpha/alpha-s001.sprx"));
  Testbed::SparseDiskImage second = Testbed::ReadSparseDisk(ReadFile(dir_ + "/ds1/alpha/alpha-s002.sprx"));
  // The extents have to be joined in descriptor order, since the checksum covers the disk's
  // content as a guest reads it and not the bytes of the sparse files.
  EXPECT_EQ(Sha256Hex(first.content + second.content), sha) << "the checksum is of the content";
  EXPECT_EQ(first.header.capacity, 1031u);
  EXPECT_EQ(second.header.capacity, 1017u);
  // A grain is 128 sectors here, so 1031 sectors make eight full grains and one of 7 sectors. Of
  // these nine, the two that hold zeros have no grain at all, which leaves 7.
  EXPECT_EQ(first.allocatedGrains, 7u) << "two of nine grains unallocated";
  EXPECT_EQ(first.zeroEntries, 0u);
  // 1017 sectors are seven full grains and one of 121. Six of the eight are stored and two are
  // marked as zeros, so the two extents cover both ways a reader can meet an empty grain.
  EXPECT_EQ(second.allocatedGrains, 6u);
  EXPECT_EQ(second.zeroEntries, 2u) << "grains of zeros as zero-grain entries";
  // Sector 1024 is where the ninth grain starts (8 * 128). If its 7 sectors were zeros, a reader
  // that drops a partial last grain would go unnoticed.
  EXPECT_NE(first.content.substr(1024 * 512), std::string(7 * 512, '\0'))
      << "the partial last grain holds data";

  // The flat disk: its extent holds the content.
  std::string flatSha = host.CreateVmDisk(disks[1], kDiskSize, 2);
  EXPECT_EQ(flatSha, Sha256Hex(ReadFile(dir_ + "/ds1/alpha/alpha_1-flat.sprx")));
  EXPECT_NE(ReadFile(dir_ + "/ds1/alpha/alpha_1.sprx").find("RW 2048 FLAT \"alpha_1-flat.sprx\" 0\n"),
            std::string::npos);
  EXPECT_THROW(host.CreateVmDisk({"[ds1] alpha/none.sprx", true, {"[ds1] alpha/one.sprx"}},
                                 kDiskSize, 3),
               std::runtime_error)
      << "a thin disk of one extent is not the fixture's layout";
}

TEST_F(HypervisorHostTest, DiskPathsOutsideTheDatastoreAreRefused) {
  HypervisorHost host(nullptr, dir_);
  // From ds1 below the scratch directory, two steps up lead to the directory's parent, which is
  // where the last check of this test looks for a stray file.
  EXPECT_THROW(host.CreateDisk("[ds1] ../../outside.sprx", 512, 1), std::runtime_error);
  EXPECT_THROW(host.CreateDisk("no datastore", 512, 1), std::runtime_error);
  // A disk that doesn't exist gives an empty checksum, not an exception as CreateDisk does for a
  // bad path.
  EXPECT_EQ(host.GetDiskSha256("[ds1] missing.sprx"), "");
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "outside.sprx"));
}

TEST_F(HypervisorHostTest, DirectEndpointServesGreetedSessionsOnEachAddress) {
  for (const char *address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // Each address gets a new host on the same directory. The host is destroyed at the end of the
    // pass, and the same seed writes the same disk again.
    HypervisorHost host(nullptr, dir_);
    host.CreateDisk(kDisk, kDiskSize, 9);
    host.Start(address);
    EXPECT_NE(host.GetDirectPort(), host.GetDaemonPort());
    std::string content = ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx");
    auto stream = Greeted(address, host.GetDirectPort());
    // The path follows the message as separate bytes, with its NUL included.
    stream->Send(NfcPeer::Open(kDisk), WithNul(kDisk));
    Msg reply;
    ASSERT_TRUE(stream->ReceiveMessage(&reply));
    ASSERT_EQ(reply.Type(), 22u);
    EXPECT_EQ(reply.Get64(4), kDiskSize);
    // A read of 4096 bytes at offset 12288. The answer is a message followed by the raw data, so
    // the message has to be received before the bytes.
    stream->Send(NfcPeer::Io(false, 12288, 4096));
    ASSERT_TRUE(stream->ReceiveMessage(&reply));
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 4096 binary bytes.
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
    // Greeted waits for the server's greeting, so each of the 16 sessions is being served before
    // the count is checked. Bare connections could still be waiting to be accepted at that point.
    sessions.push_back(Greeted("127.0.0.1", host.GetDirectPort()));
  }
  EXPECT_EQ(host.GetNfcService().GetOpenSessions(), 16);
  // The connect itself succeeds; the refusal shows only as the end of the stream, with no greeting
  // or error message before it.
  NfcPeer::Stream refused(Connect("127.0.0.1", host.GetDirectPort()));
  EXPECT_TRUE(refused.AtEnd()) << "a session beyond the bound is closed at once";
  host.Stop();
  // The client ends are still open here, so Stop has to end sessions that sit idle waiting for a
  // message.
  for (auto &session : sessions) {
    EXPECT_TRUE(session->AtEnd());
  }
  EXPECT_EQ(host.GetNfcService().GetOpenSessions(), 0) << "Stop joined the sessions";
}

TEST_F(HypervisorHostTest, TicketSessionIdsOpenOneDaemonSessionEach) {
  Testbed::MgmtServer server;
  server.Start();
  HypervisorHost host(&server, dir_);
  host.CreateDisk(kDisk, kDiskSize, 3);
  host.Start();
  std::string content = ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx");
  struct Case {
    const char *service;
    bool tls;
  };
  // The ticket names the service "nfc" in both cases. Whether the session is encrypted depends on
  // the service named in the PROXY command alone.
  const Case kCases[] = {{"nfc", false}, {"nfcssl", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.service);
    std::string sessionId = IssueTicket(server);
    ASSERT_FALSE(sessionId.empty());
    Testbed::IssuedNfcTicket ticket = server.GetIssuedTickets().back();
    EXPECT_EQ(ticket.settings.host, "127.0.0.1");
    EXPECT_EQ(ticket.settings.port, host.GetDaemonPort());
    EXPECT_EQ(ticket.settings.sslThumbprint, host.GetThumbprint());
    EXPECT_EQ(ticket.settings.service, "nfc");
    {
      NfcPeer::Stream stream(Connect("127.0.0.1", host.GetDaemonPort()));
      ASSERT_EQ(ThroughDaemon(stream, host.GetThumbprint(), sessionId, c.service),
                "200 Connect " + std::string(c.service) + "\r\n");
      // The daemon's TLS ends before the NFC session begins, for both services. For "nfcssl" a
      // second handshake then follows on the same connection and must present the same certificate
      // thumbprint.
      stream.EndTls();
      if (c.tls) {
        std::string seen;
        ASSERT_TRUE(stream.StartTls(&seen));
        EXPECT_EQ(seen, host.GetThumbprint());
      }
      /* A session handed over is greeted: the credentials repeat the THUMBPRINT token. */
      stream.Send(Msg(43).SetText(4, "0a1b2c3d"));
      stream.Send(Msg(33));
      Msg reply;
      ASSERT_TRUE(stream.ReceiveMessage(&reply));
      EXPECT_EQ(reply.Get8(16), 1u);
      stream.Send(Msg(51).Set32(4, 1));
      ASSERT_TRUE(stream.ReceiveMessage(&reply));
      EXPECT_EQ(reply.Type(), 51u);
      stream.Send(NfcPeer::Open(kDisk, 4), WithNul(kDisk));
      ASSERT_TRUE(stream.ReceiveMessage(&reply));
      ASSERT_EQ(reply.Type(), 22u);
      // The range ends exactly at the last byte of the disk, so an off-by-one in the bounds check
      // would refuse it.
      stream.Send(NfcPeer::Io(false, kDiskSize - 8192, 8192));
      ASSERT_TRUE(stream.ReceiveMessage(&reply));
      EXPECT_TRUE(stream.Receive(8192) == content.substr(kDiskSize - 8192));
      stream.Send(Msg(4));
      EXPECT_TRUE(stream.AtEnd());
    }
    // A complete second dialogue with the same id: the daemon still greets and answers THUMBPRINT,
    // and refuses only at SESSION and PROXY.
    NfcPeer::Stream again(Connect("127.0.0.1", host.GetDaemonPort()));
    EXPECT_EQ(ThroughDaemon(again, host.GetThumbprint(), sessionId, c.service),
              "550 Session not valid.\r\n")
        << "the ticket's session id is used up";
    EXPECT_FALSE(server.ConsumeNfcTicket(sessionId));
  }
  // One session per case. The two refused attempts don't count, because they never got past the
  // daemon.
  EXPECT_EQ(host.GetNfcService().GetSessionCount(), 2);
}

TEST_F(HypervisorHostTest, StartLeavesTheTicketsAloneWhenAsked) {
  Testbed::MgmtServer server;
  server.Start();
  HypervisorHost host(&server, dir_);
  // With false as the second argument the host runs, but issued tickets keep port 0 and an empty
  // thumbprint instead of pointing at this daemon.
  host.Start("127.0.0.1", false);
  ASSERT_FALSE(IssueTicket(server).empty());
  Testbed::IssuedNfcTicket ticket = server.GetIssuedTickets().back();
  EXPECT_EQ(ticket.settings.port, 0);
  EXPECT_EQ(ticket.settings.sslThumbprint, "");
}

/* ---- The system's NFC client against the host ---- */

class HypervisorHostClientTest : public HypervisorHostTest {
 protected:
  // Runs once for the whole suite, before the first fixture object exists. The start-up call asks
  // for Winsock 2.2 and is paired with the clean-up in TearDownTestSuite.
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    SSL_InitLibrary(nullptr, nullptr, false);
  }
  static void TearDownTestSuite() { WSACleanup(); }
  void SetUp() override {
    HypervisorHostTest::SetUp();
    // The order matters: the base set-up provides dir_, and the disk exists before the host starts
    // serving. content_ is then the test's own copy of the disk, which tests that write must
    // update along with it.
    server_.Start();
    host_ = std::make_unique<HypervisorHost>(&server_, dir_);
    host_->CreateDisk(kDisk, kDiskSize, 11);
    host_->Start();
    host_->GetNfcService().SetSlowReplyMs(5);
    content_ = ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx");
  }
  void TearDown() override {
    // The client side is closed while the host is still there to answer, and the host goes before
    // its directory is torn down. The read time-out belongs to the library and not to a session,
    // so a test that shortened it would otherwise affect the tests after it.
    Close();
    host_.reset();
    Nfc_SetReadTimeout(60000);
    HypervisorHostTest::TearDown();
  }

  /* A session through the daemon with a fresh ticket's session id. */
  bool BindWithTicket(bool useTls, std::string *sessionId = nullptr) {
    std::string id = IssueTicket(server_);
    if (sessionId != nullptr) {
      *sessionId = id;
    }
    SSLVerifyParam verify = {};
    strcpy(verify.hostName, "127.0.0.1");
    // The ticket session is bound to the thumbprint of this host's certificate, the same value the
    // raw dialogue checks.
    strcpy(verify.expectedThumbprint, host_->GetThumbprint().c_str());
    char *errorText = nullptr;
    bool bound =
        Nfc_BindAndEstablishAuthdCnx2("127.0.0.1", &verify, nullptr, id.c_str(), true,
                                      static_cast<uint32_t>(host_->GetDaemonPort()), useTls,
                                      &session_, &connection_, nullptr, &errorText, 10000);
    // Freed whether or not the bind succeeded; on success the pointer may still be null, which
    // free accepts.
    free(errorText);
    return bound;
  }
  void Close() {
    // A daemon session has a connection object that must be closed together with the session; a
    // direct one has only the session. Both pointers are cleared afterwards, so the Close in
    // TearDown can't release them twice. That second call passes a null session, which
    // NfcSessionClose therefore has to accept.
    if (connection_ != nullptr) {
      Nfc_CloseAuthdConnection(session_, connection_);
    } else {
      NfcSessionClose(session_);
    }
    session_ = nullptr;
    connection_ = nullptr;
  }
  NfcErr OpenDisk(uint32_t flags = 0) {
    NfcDiskGeometry geometry = {};
    uint32_t detail = 0;
    NfcErr result = NfcFssrvr_OpenDisk(session_, kDisk, flags, &geometry, &detail);
    // The geometry is looked at only after a successful open; on failure the error goes back to
    // the caller unchecked, so tests can expect one.
    if (result == NFC_SUCCESS) {
      EXPECT_EQ(geometry.capacity, kDiskSize);
      EXPECT_EQ(geometry.sectorSize, 512u);
    }
    return result;
  }

  // Declared before host_, which holds a pointer to it: members are destroyed in reverse order, so
  // the server outlives the host.
  Testbed::MgmtServer server_;
  std::unique_ptr<HypervisorHost> host_;
  std::string content_;
  NfcSession *session_ = nullptr;
  CnxConnection *connection_ = nullptr;
};

TEST_F(HypervisorHostClientTest, TicketSessionsReadAndWriteInEveryCompressionType) {
  for (bool useTls : {true, false}) {
    SCOPED_TRACE(useTls ? "nfcssl" : "nfc");
    std::string sessionId;
    ASSERT_TRUE(BindWithTicket(useTls, &sessionId));
    EXPECT_EQ(session_->serverNfcVersion, 3u);
    ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
    uint32_t detail = 0;
    for (uint32_t type = 0; type <= 3; type++) {
      SCOPED_TRACE(type);
      std::string buffer(65536, '\0');
      // Each type works in its own 64 KiB window, shifted by one sector: type 2 starts at 2 *
      // 65536 + 512 = 131584. The 20000 bytes written for one type therefore never fall into the
      // range the next type reads.
      uint64_t offset = type * 65536 + 512;
      NfcCompressionInfo info = {};
      ASSERT_EQ(
          NfcFssrvr_IOEx(session_, false, 0, type, offset, 65536, buffer.data(), &info, &detail),
          NFC_SUCCESS);
      EXPECT_TRUE(buffer == content_.substr(offset, 65536));
      std::string data(20000, static_cast<char>('a' + type));
      ASSERT_EQ(NfcFssrvr_IOEx(session_, true, 0, type, offset, 20000, data.data(), &info, &detail),
                NFC_SUCCESS);
      // The copy takes the same write, and keeps its size as both ranges are equally long. The
      // second pass, without TLS, then reads back what the first one wrote.
      content_.replace(offset, data.size(), data);
    }
    std::string tail(4096, '\0');
    ASSERT_EQ(NfcFssrvr_IO(session_, false, kDiskSize - 4096, 4096, tail.data(), &detail),
              NFC_SUCCESS);
    EXPECT_TRUE(tail == content_.substr(kDiskSize - 4096));
    EXPECT_EQ(NfcFssrvr_Close(session_, &detail), NFC_SUCCESS);
    // The session is closed before the extent file is compared, and the pointers are free for the
    // next pass to bind again.
    Close();
    EXPECT_TRUE(ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx") == content_);
    EXPECT_FALSE(server_.ConsumeNfcTicket(sessionId)) << "the session id was used up";
  }
}

TEST_F(HypervisorHostClientTest, DiskDatabaseThroughTheClient) {
  ASSERT_TRUE(BindWithTicket(true));
  ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
  uint32_t detail = 0;
  // Set in the opposite of key order, so the enumeration below can't pass by returning the entries
  // as they were written.
  EXPECT_EQ(NfcFssrvr_DDBSet(session_, "uuid", "60 00 C2 91", &detail), NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_DDBSet(session_, "adapterType", "lsilogic", &detail), NFC_SUCCESS);
  NfcDDBList list = {};
  ASSERT_EQ(NfcFssrvr_DDBEnum(session_, &list), NFC_SUCCESS);
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.keys[0], "adapterType") << "the descriptor's data base is in key order";
  EXPECT_STREQ(list.keys[1], "uuid");
  // The list has its own release function, while a single value from NfcFssrvr_DDBGet is released
  // with free.
  NfcFssrvr_FreeDDBList(&list);
  char *value = nullptr;
  ASSERT_EQ(NfcFssrvr_DDBGet(session_, "adapterType", &value, &detail), NFC_SUCCESS);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  // A missing key is not an error: the call succeeds and the value stays null. It is reset first
  // because the old pointer has just been freed.
  value = nullptr;
  EXPECT_EQ(NfcFssrvr_DDBGet(session_, "missing", &value, &detail), NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(NfcFssrvr_DDBSet(session_, "bad\nkey", "x", &detail), NFC_INVALID_ARGUMENT)
      << "a key that would break its descriptor line";
  // The close writes the entries into the descriptor; no side file holds them.
  EXPECT_EQ(NfcFssrvr_Close(session_, &detail), NFC_SUCCESS);
  std::string descriptor = ReadFile(dir_ + "/ds1/alpha/alpha.sprx");
  EXPECT_NE(descriptor.find("ddb.adapterType = \"lsilogic\"\nddb.uuid = \"60 00 C2 91\"\n"),
            std::string::npos)
      << descriptor;
  EXPECT_FALSE(fs::exists(dir_ + "/ds1/alpha/alpha.sprx.ddb"));
}

TEST_F(HypervisorHostClientTest, FolderFileAndNfcDiskDatabaseAreOneState) {
  const std::string path = Testbed::MgmtServer::FolderPath(kDisk);
  const std::string file = dir_ + "/ds1/alpha/alpha.sprx";
  const std::string cookie = LoginCookie(server_);
  auto get = [&](const std::string &at) {
    return OkBody(HttpsRequest(server_.GetPort(), "GET", at, "", cookie, ""));
  };
  auto put = [&](const std::string &at, const std::string &text) {
    OkBody(HttpsRequest(server_.GetPort(), "PUT", at, "", cookie, text));
  };
  const std::string written = ReadFile(file);
  EXPECT_EQ(get(path), written) << "the descriptor the host wrote";

  // A PUT replaces the host's descriptor whole, and the NFC service reads it.
  const std::string changed = written + "ddb.custom = \"put\"\n";
  put(path, changed);
  EXPECT_EQ(ReadFile(file), changed);
  // The two files are the descriptor and its flat extent.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/ds1/alpha"), fs::directory_iterator()), 2)
      << "no temporary file left beside it";
  ASSERT_TRUE(BindWithTicket(true));
  ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
  uint32_t detail = 0;
  char *value = nullptr;
  ASSERT_EQ(NfcFssrvr_DDBGet(session_, "custom", &value, &detail), NFC_SUCCESS);
  EXPECT_STREQ(value, "put");
  free(value);

  // What the NFC service writes, and an edit of the host's file, are what GET answers.
  EXPECT_EQ(NfcFssrvr_DDBSet(session_, "custom", "nfc", &detail), NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_Close(session_, &detail), NFC_SUCCESS);
  const std::string afterNfc = ReadFile(file);
  EXPECT_NE(afterNfc.find("ddb.custom = \"nfc\"\n"), std::string::npos) << afterNfc;
  EXPECT_EQ(get(path), afterNfc);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next GET. The NFC session has already closed the disk and can't write its own entries over
  // the edit.
  std::ofstream(file, std::ios::binary | std::ios::app) << "ddb.edited = \"1\"\n";
  EXPECT_EQ(get(path), afterNfc + "ddb.edited = \"1\"\n");
  EXPECT_EQ(server_.GetFile(path), afterNfc + "ddb.edited = \"1\"\n");

  // A disk of the inventory that no host wrote keeps the server's own text.
  const std::string other = Testbed::MgmtServer::FolderPath("[ds1] alpha/alpha_1.sprx");
  EXPECT_NE(get(other).find("ddb.adapterType = \"lsilogic\"\n"), std::string::npos);
  put(other, "own text");
  EXPECT_EQ(get(other), "own text");
  EXPECT_FALSE(fs::exists(dir_ + "/ds1/alpha/alpha_1.sprx"));
}

TEST_F(HypervisorHostClientTest, TheMachinesDisksAreServedThroughTheDiskLibrary) {
  // The fixture's vm-101: a thin disk of two sparse extents and a flat one, read whole through
  // the client and checked against the content the host generated.
  std::vector<Testbed::VmDisk> disks = server_.GetVmDisks("vm-101");
  ASSERT_EQ(disks.size(), 2u);
  for (size_t i = 0; i < disks.size(); i++) {
    SCOPED_TRACE(disks[i].descriptor);
    // Three extra sectors give 2051 in all, 1050112 bytes, so the size is no round number of
    // grains. The index serves as the seed, which gives the disks different content; the first one
    // replaces the flat disk made by SetUp.
    std::string sha = host_->CreateVmDisk(disks[i], kDiskSize + 3 * 512, static_cast<uint32_t>(i));
    ASSERT_TRUE(BindWithTicket(false));
    NfcDiskGeometry geometry = {};
    uint32_t detail = 0;
    ASSERT_EQ(NfcFssrvr_OpenDisk(session_, disks[i].descriptor.c_str(), 4, &geometry, &detail),
              NFC_SUCCESS);
    EXPECT_EQ(geometry.capacity, kDiskSize + 3 * 512);
    std::string content(geometry.capacity, '\0');
    // Pieces that start and end inside sectors as well as whole ones.
    for (uint64_t at = 0; at < content.size();) {
      // 100000 is no multiple of 512, so after the first piece every one starts inside a sector.
      // Ten full pieces are read and the last is cut to the remaining 50112 bytes.
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(100000, content.size() - at));
      ASSERT_EQ(NfcFssrvr_IO(session_, false, at, length, content.data() + at, &detail),
                NFC_SUCCESS);
      at += length;
    }
    EXPECT_EQ(Sha256Hex(content), sha);
    EXPECT_EQ(NfcFssrvr_Close(session_, &detail), NFC_SUCCESS);
    Close();
  }
}

TEST_F(HypervisorHostClientTest, WritesThatStartInsideASectorKeepTheRestOfIt) {
  ASSERT_TRUE(BindWithTicket(false));
  ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
  uint32_t detail = 0;
  std::string data(700, 'w');
  // Bytes 1000 to 1699 touch three sectors: the last 24 bytes of sector 1, all of sector 2 and the
  // first 164 of sector 3. The other 488 bytes of sector 1 and 348 of sector 3 must survive, and
  // the read of four whole sectors shows them.
  ASSERT_EQ(NfcFssrvr_IO(session_, true, 1000, 700, data.data(), &detail), NFC_SUCCESS);
  content_.replace(1000, data.size(), data);
  std::string back(2048, '\0');
  ASSERT_EQ(NfcFssrvr_IO(session_, false, 0, 2048, back.data(), &detail), NFC_SUCCESS);
  EXPECT_TRUE(back == content_.substr(0, 2048));
  EXPECT_EQ(NfcFssrvr_Close(session_, &detail), NFC_SUCCESS);
  EXPECT_TRUE(ReadFile(dir_ + "/ds1/alpha/alpha-flat.sprx") == content_);
}

TEST_F(HypervisorHostClientTest, DirectSessionGreetsAndReads) {
  NfcClientParams params;
  NfcClientParams_Init(&params);
  NfcClientParams_SetLocalGreetings(&params);
  // The direct port takes no ticket and no daemon dialogue. connection_ stays null in this test,
  // so Close takes its session-only branch.
  params.port = static_cast<uint16_t>(host_->GetDirectPort());
  strcpy(params.host, "127.0.0.1");
  ASSERT_EQ(NfcSessionAlloc(&session_), NFC_SUCCESS);
  ASSERT_EQ(NfcClientDoHandshake(&params, session_), NFC_SUCCESS);
  // Flag 4 opens the disk read-only, which the refused write at the end relies on.
  ASSERT_EQ(OpenDisk(4), NFC_SUCCESS);
  std::string buffer(8192, '\0');
  uint32_t detail = 0;
  ASSERT_EQ(NfcFssrvr_IO(session_, false, 8192, 8192, buffer.data(), &detail), NFC_SUCCESS);
  EXPECT_TRUE(buffer == content_.substr(8192, 8192));
  EXPECT_EQ(NfcFssrvr_IO(session_, true, 0, 4, buffer.data(), &detail), NFC_KESTOR_ERROR)
      << "a read-only open refuses writes";
  EXPECT_EQ(detail, 6u);
}

TEST_F(HypervisorHostClientTest, ErrorRepliesAndFaultsGiveTheirErrors) {
  using Fault = Testbed::NfcServiceFault;
  struct Case {
    const char *name;
    // Empty for an error the service reports by itself, without an injected fault.
    std::optional<Fault> fault;
    uint32_t compression;
    uint64_t offset;
    NfcErr result;
    uint32_t detail;
  };
  const Case kCases[] = {
      {"read past the end", std::nullopt, 0, kDiskSize - 100, NFC_KESTOR_ERROR, 17},
      {"unknown error kind", Fault::UnknownErrorKind, 0, 0, NFC_SESSION_ERROR, 0},
      {"oversized read header", Fault::OversizedLength, 1, 0, NFC_INVALID_ARGUMENT, 0},
      {"short write", Fault::ShortWrite, 0, 0, NFC_NETWORK_ERROR, 0},
      {"drop mid-message", Fault::DropMidMessage, 2, 0, NFC_NETWORK_ERROR, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case binds a new session, since a fault such as a dropped message leaves the old one
    // unusable.
    ASSERT_TRUE(BindWithTicket(false));
    ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
    // Injected only after the open has succeeded, so that the fault hits the reply to the read and
    // not an earlier one.
    if (c.fault) {
      host_->GetNfcService().InjectFault(*c.fault);
    }
    std::string buffer(4096, '\0');
    NfcCompressionInfo info = {};
    uint32_t detail = 0;
    EXPECT_EQ(NfcFssrvr_IOEx(session_, false, 0, c.compression, c.offset, 4096, buffer.data(),
                             &info, &detail),
              c.result);
    EXPECT_EQ(detail, c.detail);
    Close();
  }
  ASSERT_TRUE(BindWithTicket(false));
  NfcDiskGeometry geometry = {};
  uint32_t detail = 0;
  // Both opens use one session: a refused open must leave it in a state where the next request is
  // still answered.
  EXPECT_EQ(NfcFssrvr_OpenDisk(session_, "[ds1] alpha/none.sprx", 0, &geometry, &detail),
            NFC_FILE_MISSING);
  EXPECT_EQ(NfcFssrvr_OpenDisk(session_, "[ds1] ../../outside.sprx", 0, &geometry, &detail),
            NFC_NO_PERMISSION);
}

TEST_F(HypervisorHostClientTest, SlowReplyIsWaitedOutWithPings) {
  Nfc_SetReadTimeout(400);
  // The reply takes 600 ms against a read time-out of 400 ms. The client times out once at 400 and
  // has its answer before a second time-out at 800.
  host_->GetNfcService().SetSlowReplyMs(600);
  ASSERT_TRUE(BindWithTicket(false));
  ASSERT_EQ(OpenDisk(), NFC_SUCCESS);
  // Cleared after the open, so the record starts with the first read and its front can be checked.
  host_->GetNfcService().ClearReceivedTypes();
  host_->GetNfcService().InjectFault(Testbed::NfcServiceFault::SlowReply);
  std::string buffer(4096, '\0');
  uint32_t detail = 0;
  ASSERT_EQ(NfcFssrvr_IO(session_, false, 0, 4096, buffer.data(), &detail), NFC_SUCCESS);
  EXPECT_TRUE(buffer == content_.substr(0, 4096));
  // If the answer to the ping were still unread, this read would take it for its own reply.
  ASSERT_EQ(NfcFssrvr_IO(session_, false, 4096, 4096, buffer.data(), &detail), NFC_SUCCESS);
  EXPECT_TRUE(buffer == content_.substr(4096, 4096)) << "the ping left no reply behind";
  // One ping per read time-out that passed: one on an idle machine, more on a busy one.
  std::vector<uint32_t> types = host_->GetNfcService().GetReceivedTypes();
  // The shortest valid record is read, ping, read: 23, 8, 23. The check also guards the iterator
  // arithmetic below, which needs at least two entries.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), 23u);
  EXPECT_EQ(types.back(), 23u);
  // All entries between the two reads must be pings: with five recorded types, three of them have
  // to be 8.
  EXPECT_EQ(std::count(types.begin() + 1, types.end() - 1, 8u),
            static_cast<ptrdiff_t>(types.size() - 2));
}

}  // namespace
