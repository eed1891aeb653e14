/*
 * The testbed's raw NBD server spoken to in bytes written here from the wire format, so that the
 * server and the client cannot share a misreading of it.
 */
#include "testbed/nbdServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "testbed/wireBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Testbed::GetLe;
using Testbed::NbdServerFault;
using Testbed::PutLe;

// Each test gets its own disk file, server and single connected socket, so what one test writes,
// breaks or leaves unread cannot reach another.
class NbdServerTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    disk_ = Scratch() + "/disk.raw";
    content_.resize(3 * 10240);
    for (size_t i = 0; i < content_.size(); i++) {
      // 13 is odd, so any 256 neighbouring bytes all differ and a read that is off by a byte shows
      // up.
      content_[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the server starts.
    std::ofstream(disk_, std::ios::binary)
        .write(reinterpret_cast<const char *>(content_.data()),
               static_cast<std::streamsize>(content_.size()));
    // Just one datastore path resolves to the file; an empty answer stands for an unknown disk.
    server_ = std::make_unique<Testbed::NbdServer>(
        [this](const std::string &path) { return path == "[ds1] d.sprx" ? disk_ : ""; });
    server_->Start();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->GetPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  void TearDown() override {
    ::close(fd_);
    // The server goes before the base class tears down, as its lookup uses this fixture's `disk_`.
    server_.reset();
    StateDirTest::TearDown();
  }

  void Send(const Bytes &bytes) {
    // MSG_NOSIGNAL turns a connection the server has closed into a failed assertion instead of a
    // SIGPIPE that ends the test process.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  /* Exactly `length` bytes, or fewer when the server closed. */
  Bytes Receive(size_t length) {
    Bytes out(length);
    size_t got = 0;
    while (got < length) {
      // One recv may return part of a reply, hence the loop. The wait has no time limit.
      ssize_t n = ::recv(fd_, out.data() + got, length - got, 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // The path starts at byte 24 of a zeroed 280-byte request, so it is NUL-padded and must stay
  // under 256 bytes.
  Bytes Open(const std::string &path) {
    Bytes request(280, 0);
    PutLe(&request[12], 280, 4);
    memcpy(&request[24], path.data(), path.size());
    Send(request);
    return Receive(80);
  }
  // The length field stays 40 even when write data follows. Just the 24-byte reply header is read
  // here: after a successful read the caller must Receive the data too, or the next reply would
  // start in the middle of it.
  Bytes Io(uint32_t type, uint64_t offset, uint32_t count, const Bytes &data = {}) {
    Bytes request(40, 0);
    PutLe(&request[0], type, 4);
    PutLe(&request[12], 40, 4);
    PutLe(&request[24], offset, 8);
    PutLe(&request[32], count, 4);
    request.insert(request.end(), data.begin(), data.end());
    Send(request);
    return Receive(24);
  }

  std::string disk_;
  Bytes content_;
  std::unique_ptr<Testbed::NbdServer> server_;
  int fd_ = -1;
};

TEST_F(NbdServerTest, OpenReadAndWriteFollowTheWireFormat) {
  Bytes reply = Open("[ds1] d.sprx");
  ASSERT_EQ(reply.size(), 80u);
  EXPECT_EQ(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[24], 8), content_.size());
  // 30720 bytes are 60 sectors of 512, and a cylinder holds 255 * 63 = 16065.
  EXPECT_EQ(GetLe(&reply[64], 4), 0u);  // less than one cylinder
  EXPECT_EQ(GetLe(&reply[68], 4), 255u);
  EXPECT_EQ(GetLe(&reply[72], 4), 63u);
  reply = Io(2, 100, 10240);
  EXPECT_EQ(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[16], 4), 10240u);
  EXPECT_TRUE(Receive(10240) == Bytes(content_.begin() + 100, content_.begin() + 10340));
  reply = Io(3, 512, 4, {9, 8, 7, 6});
  EXPECT_EQ(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[16], 4), 0u);
  reply = Io(2, 512, 4);
  // The fill pattern had 1, 14, 27, 40 here, so a match proves that the write landed.
  EXPECT_TRUE(Receive(4) == (Bytes{9, 8, 7, 6}));
  // Beyond the end: a failed status without data.
  reply = Io(2, content_.size() - 2, 4);
  EXPECT_NE(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[16], 4), 0u);
  // One open, three reads and one write: the failed read counts as well.
  EXPECT_EQ(server_->GetRequests().size(), 5u);
}

TEST_F(NbdServerTest, UnknownDiskGivesAFailedOpenAndIoBeforeAnOpenFails) {
  EXPECT_NE(GetLe(&Open("[ds1] none.sprx")[8], 4), 0u);
  // The connection survives the failed open and still answers with a full header.
  Bytes reply = Io(2, 0, 512);
  EXPECT_NE(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[16], 4), 0u);
}

TEST_F(NbdServerTest, FaultsShapeTheNextReply) {
  Open("[ds1] d.sprx");
  server_->InjectFault(NbdServerFault::LongerReply);
  Bytes reply = Io(2, 0, 1000);
  EXPECT_EQ(GetLe(&reply[16], 4), 1512u);
  // All 1512 bytes, 512 more than asked for, are drained so that the next header is read from its
  // start.
  Bytes data = Receive(1512);
  EXPECT_TRUE(Bytes(data.begin(), data.begin() + 1000) == Bytes(content_.begin(),
                                                                 content_.begin() + 1000));
  server_->InjectFault(NbdServerFault::ReadWithoutData);
  reply = Io(2, 0, 1000);
  EXPECT_EQ(GetLe(&reply[8], 4), 0u);
  EXPECT_EQ(GetLe(&reply[16], 4), 0u);
  server_->InjectFault(NbdServerFault::ErrorStatus);
  reply = Io(3, 0, 2, {1, 2});
  EXPECT_EQ(GetLe(&reply[8], 4), 5u);
  server_->InjectFault(NbdServerFault::DropMidStream);
  // Half of the 24-byte header arrives before the close, so this fault has to come last on the
  // connection.
  EXPECT_EQ(Io(2, 0, 8).size(), 12u);
  EXPECT_EQ(Receive(1).size(), 0u);  // closed
  // The refused write left the disk alone.
  std::ifstream in(disk_, std::ios::binary);
  // Had the refused write gone through, byte 1 would be 2 instead of 14.
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == content_);
}

TEST_F(NbdServerTest, ARequestThatBreaksTheProtocolEndsTheConnection) {
  Bytes request(40, 0);
  PutLe(&request[0], 2, 4);
  PutLe(&request[12], 41, 4);  // a length no request has
  Send(request);
  EXPECT_EQ(Receive(24).size(), 0u);
}

}  // namespace
