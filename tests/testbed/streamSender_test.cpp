// The writing side of a testbed peer's stream: gathered replies arrive whole and in order, the
// buffers they refer to are let go once sent, and a peer that went away fails the sender
// without a hang.
#include "testbed/streamSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Testbed {
namespace {

// Joins the pieces in the order AddTo lists them: the bytes the peer should see, however they are
// cut.
std::string Bytes(const Outgoing &out) {
  std::vector<iovec> pieces;
  out.AddTo(&pieces);
  std::string bytes;
  for (const iovec &piece : pieces) {
    bytes.append(static_cast<const char *>(piece.iov_base), piece.iov_len);
  }
  return bytes;
}

// Reads until end of stream or an error, so it blocks while the other end is open and silent; call
// it after Shutdown.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// The stream gets one end of a socket pair, the test reads or closes the other. peer_ is -1 once a
// test has closed it, so that TearDown does not close a number that may have been given out again.
class StreamSenderTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A small buffer, so that one gathered write goes out in many short sends.
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    stream_ = std::make_unique<HostStream>(fds[0], nullptr);
    peer_ = fds[1];
  }
  void TearDown() override {
    if (peer_ >= 0) {
      ::close(peer_);
    }
  }
  std::unique_ptr<HostStream> stream_;
  int peer_ = -1;
};

TEST_F(StreamSenderTest, BatchesArriveWholeAndInOrderAndLetTheirBuffersGo) {
  auto data = std::make_shared<std::vector<uint8_t>>(300000);
  // The i / 251 term keeps the bytes from repeating every 256, so a misplaced chunk shows.
  for (size_t i = 0; i < data->size(); i++) {
    (*data)[i] = static_cast<uint8_t>(i * 7 + i / 251);
  }
  // Shares ownership with data, so use_count is 2 before any reply exists.
  std::shared_ptr<const void> owner(data, data->data());
  const long held = owner.use_count();
  std::string expected;
  {
    StreamSender sender(*stream_);
    for (int batch = 0; batch < 3; batch++) {
      std::vector<Outgoing> replies;
      for (int reply = 0; reply < 4; reply++) {
        Outgoing out(std::vector<uint8_t>(16, static_cast<uint8_t>('a' + reply)));
        out.Refer(data->data() + reply * 1000, 70000, owner);
        out.Append("progress", 8);
        out.Refer(data->data(), 0, owner);  // nothing to send
        out.Refer(data->data() + 5, 3, owner);
        if (reply == 2) {
          out.Prepend("stray", 5);
          out.Head()[0] = 'H';  // the first frame as built, amended in place
          // Head still reaches the frame the reply was built with, behind the prepended bytes: 5 +
          // 1 + 15 = 21.
          EXPECT_EQ(Bytes(out).substr(0, 21), "strayH" + std::string(15, 'c'));
        }
        // Has to come before the move below.
        expected += Bytes(out);
        replies.push_back(std::move(out));
      }
      ASSERT_TRUE(sender.Send(std::move(replies)));
    }
    // Started after the three Sends, which therefore must not wait for the peer: a batch is 4 *
    // 70027 + 5 = 280113 bytes against a send buffer set to 4096.
    std::thread reader([this, &expected] {
      std::string got(expected.size(), '\0');
      size_t done = 0;
      while (done < got.size()) {
        ssize_t n = ::read(peer_, got.data() + done, got.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
      }
      EXPECT_TRUE(got == expected);
    });
    EXPECT_TRUE(sender.Drain());
    reader.join();
    // Checked while sender still exists, so the release comes from sending, not from its
    // destructor.
    EXPECT_EQ(owner.use_count(), held) << "every sent reply let its buffer go";
  }
  stream_->Shutdown();
  EXPECT_EQ(ReadAll(peer_), "");
}

TEST_F(StreamSenderTest, APeerThatWentAwayFailsTheSender) {
  ::close(peer_);
  peer_ = -1;
  std::vector<uint8_t> big(1 << 20, 1);
  StreamSender sender(*stream_);
  bool sent = true;
  // The failure may show later than in the first Send, so the verdict is left to Drain.
  for (int batch = 0; batch < 8 && sent; batch++) {
    std::vector<Outgoing> replies;
    replies.emplace_back(big);
    sent = sender.Send(std::move(replies));
  }
  EXPECT_FALSE(sender.Drain());
  std::vector<Outgoing> late;
  late.emplace_back(std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(sender.Send(std::move(late)));
}

}  // namespace
}  // namespace Testbed
