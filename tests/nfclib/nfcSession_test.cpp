/*
 * Drives the NFC client session through real sockets and checks what it returns, what it puts on
 * the wire, what error text it keeps and what it logs. The fixture gives each of its tests a new
 * loopback pair: the session works on the client end, while the test, often from a second thread,
 * plays the server on the peer end. Tests that close one side early mark it as gone so that the
 * teardown does not close it again. The TLS tests swap the plain session for one that shakes hands
 * with an OpenSSL server on the same kind of pair. The memory-budget tests use no session but
 * process-wide counters, so they must bring these back to zero.
 */
#include "nfclib/nfcSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/nfcScriptedPeer.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "support/logLines.h"
#include "testbed/tlsIdentity.h"

namespace {

using NfcScriptedPeer::LastErrorText;
using NfcScriptedPeer::RawMessage;

// The text of NFC_NETWORK_ERROR. A session's error text starts with it, and the tests append " --
// ", the message and, after a colon, the detail.
const char kNetworkError[] = "The operation experienced a network error";

// Ownership is split: the session takes over pair_.client and closes it with itself, so the
// fixture closes only pair_.peer. A test that closes the peer early sets it to INVALID_SOCKET,
// because the system may hand the same descriptor number out again before the teardown runs.
class NfcSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    SSL_InitLibrary(nullptr, nullptr, false);
  }
  static void TearDownTestSuite() { WSACleanup(); }

  void SetUp() override {
    // The capture is in place before the level goes up. Level 4 has to let debug lines through,
    // since the time-out test looks for an "[NFC DEBUG]" line.
    LogLines_Attach();
    NfcSetLogLevel(4);
    // An ASSERT inside Reconnect only returns from Reconnect. This wrapper carries the failure on,
    // so that SetUp stops too and no test body runs with a null session.
    ASSERT_NO_FATAL_FAILURE(Reconnect());
  }
  void TearDown() override {
    NfcSessionClose(session_);
    Ws_closesocket(pair_.peer);
    NfcSetLogLevel(0);
  }

  /* A fresh session over a fresh connection. */
  void Reconnect() {
    // On the call from SetUp session_ is still null, so the fixture relies on NfcSessionClose
    // accepting null. The old session goes first, while its peer end is still open for what
    // closing sends.
    NfcSessionClose(session_);
    Ws_closesocket(pair_.peer);
    pair_ = NfcScriptedPeer::MakePair();
    // The first flag selects TLS. Without it no verify block is needed, hence the null.
    ASSERT_EQ(NfcNet_SessionFromFd(&session_, false, false, pair_.client, nullptr), NFC_SUCCESS);
    ASSERT_NE(session_, nullptr);
  }

  /* Closes the session now; the peer then sees what closing sends. */
  void CloseSession() {
    NfcSessionClose(session_);
    // Cleared so that TearDown or a later Reconnect does not close the same session twice.
    session_ = nullptr;
  }

  NfcScriptedPeer::SocketPair pair_;
  NfcSession *session_ = nullptr;
};

// A session made from a connected descriptor counts as greeted from the start, with no server
// version known (0). That matters at the end of its life, because a greeted session sends a
// session end when it closes.
TEST_F(NfcSessionTest, SessionFromSocketIsGreetedServerRoleOverTcp) {
  EXPECT_EQ(session_->magic, NFC_SESSION_MAGIC);
  EXPECT_EQ(session_->netOps, &kNfcNetTcpOps);
  EXPECT_EQ(session_->greeted, 1);
  EXPECT_EQ(session_->role, NFC_ROLE_SERVER);
  EXPECT_EQ(session_->serverNfcVersion, 0u);
  EXPECT_EQ(NfcGetSessionError(session_, nullptr, 0), NFC_SUCCESS);
  SOCKET descriptor = INVALID_SOCKET;
  EXPECT_EQ(NfcNet_GetSockFd(session_, &descriptor), NFC_SUCCESS);
  EXPECT_EQ(descriptor, pair_.client);
}

TEST_F(NfcSessionTest, MessagesAndBulkBytesCrossWhole) {
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_IO);
  NfcMessage_SetU8(&message, NFC_IO_IS_WRITE_OFFSET, 1);
  NfcMessage_SetU64(&message, NFC_IO_OFFSET_OFFSET, 0x0102030405060708ull);
  NfcMessage_SetU32(&message, NFC_IO_LENGTH_OFFSET, 0xa0b0c0d0u);
  ASSERT_EQ(NfcSendMessage(session_, &message), NFC_SUCCESS);
  RawMessage seen;
  ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair_.peer, &seen));
  EXPECT_EQ(memcmp(seen.bytes, message.bytes, NFC_MESSAGE_SIZE), 0);

  // Bulk transfers larger than the socket buffers, in both directions at once.
  std::vector<uint8_t> out(6 << 20);
  // Filled by the client's receive from the same pattern the peer gets, so one buffer serves as
  // the expected content of both directions.
  std::vector<uint8_t> back(out.size());
  for (size_t i = 0; i < out.size(); i++) {
    // The term i * 7 alone repeats every 256 bytes; i >> 13 adds one more per 8 KiB block. Byte 0
    // is 0 and byte 8192 is 1, so swapped neighbouring blocks show up in the comparison.
    out[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  }
  std::vector<uint8_t> peerGot(out.size());
  std::thread peer([&] {
    // The peer writes and reads at the same time. The client sends all 6 MiB before it receives
    // anything, so a peer that wrote first on a single thread would block on full buffers, and so
    // would the client.
    std::thread writer([&] { NfcScriptedPeer::WriteAll(pair_.peer, out.data(), out.size()); });
    NfcScriptedPeer::ReadExact(pair_.peer, peerGot.data(), peerGot.size());
    writer.join();
  });
  EXPECT_EQ(NfcNet_Send(session_, out.data(), out.size()), NFC_SUCCESS);
  EXPECT_EQ(NfcNet_Recv(session_, back.data(), back.size()), NFC_SUCCESS);
  // The thread fills peerGot, so it must have ended before the comparison reads that buffer.
  peer.join();
  EXPECT_TRUE(peerGot == out);
  EXPECT_TRUE(back == out);

  RawMessage reply(NFC_MSG_OPEN_REPLY);
  reply.Set32(12, 512);
  ASSERT_TRUE(NfcScriptedPeer::WriteMessage(pair_.peer, reply));
  NfcMessage got;
  ASSERT_EQ(NfcGetMessage(session_, &got), NFC_SUCCESS);
  EXPECT_EQ(memcmp(got.bytes, reply.bytes, NFC_MESSAGE_SIZE), 0);
}

/* A write operation that reports a chosen count, for the send's verdict. */
int64_t gFakeWritten;
// The operations table holds plain function pointers, which cannot capture anything, so the count
// to report comes from a global. Nothing is sent to the peer.
int64_t FakeWrite(NfcNetHandle *, const void *, size_t) {
  return gFakeWritten;
}
const char *FakeErrorString(NfcNetHandle *) {
  return "fake OS text";
}

TEST_F(NfcSessionTest, IncompleteWriteIsANetworkErrorWithTheHandlesText) {
  struct Case {
    int64_t written;
    bool countLogged;
  };
  // A message has 264 bytes: 263 is one short, 0 is nothing sent, and -1 is an outright failure.
  // All three give the same error, but the line with the count is expected only where there is a
  // count, not for -1.
  const Case kCases[] = {{263, true}, {0, true}, {-1, false}};
  // A copy of the real table, so that the operations not replaced here keep working and the shared
  // table stays as it is.
  NfcNetOps fake = kNfcNetTcpOps;
  fake.write = FakeWrite;
  fake.errorString = FakeErrorString;
  const NfcNetOps *real = session_->netOps;
  session_->netOps = &fake;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.written);
    // The -1 case checks that a line is absent, so lines of earlier cases must be gone.
    LogLines_Clear();
    gFakeWritten = c.written;
    NfcMessage message;
    NfcMessage_Init(&message, NFC_MSG_CLOSE);
    EXPECT_EQ(NfcSendMessage(session_, &message), NFC_NETWORK_ERROR);
    EXPECT_EQ(NfcGetSessionError(session_, nullptr, 0), NFC_NETWORK_ERROR);
    EXPECT_EQ(LastErrorText(session_),
              std::string(kNetworkError) + " -- Failed to send complete message: fake OS text");
    EXPECT_EQ(LogLines_Mention("NfcNet_Send: sending 264, only " + std::to_string(c.written) +
                               " bytes made it"),
              c.countLogged);
    EXPECT_TRUE(LogLines_Mention("[NFC ERROR] NfcSendMessage: send failed: NFC_NETWORK_ERROR"));
  }
  // Must come before the teardown: closing a greeted session sends through netOps, and the fake
  // table is a local that dies with this test. The loop uses EXPECT, which does not return, so
  // this line is reached after a failed check too.
  session_->netOps = real;
}

TEST_F(NfcSessionTest, SendingToAClosedPeerFailsAndIsNeverTakenForAFullWrite) {
  Ws_closesocket(pair_.peer);
  pair_.peer = INVALID_SOCKET;
  std::vector<uint8_t> piece(1 << 20, 0x5a);
  NfcErr result = NFC_SUCCESS;
  // The first sends may succeed, because the system buffers data until it learns that the other
  // end is gone. The loop therefore sends up to 64 pieces of 1 MiB and stops at the first failure.
  for (int i = 0; i < 64 && result == NFC_SUCCESS; i++) {
    result = NfcNet_Send(session_, piece.data(), piece.size());
  }
  EXPECT_EQ(result, NFC_NETWORK_ERROR);
  const std::string prefix = std::string(kNetworkError) + " -- Failed to send complete message: ";
  std::string text = LastErrorText(session_);
  // rfind with position 0 matches only at the start, so this asks whether the text begins with the
  // prefix. The rest is the operating system's wording, which varies, so it only has to be
  // non-empty.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size()) << "the operating-system text is missing";
  // The operation itself: a failed write reports less than it was asked for.
  EXPECT_LT(kNfcNetTcpOps.write(session_->netHandle, piece.data(), piece.size()),
            static_cast<int64_t>(piece.size()));
}

TEST_F(NfcSessionTest, PeerClosingMidMessageIsUnexpectedEof) {
  // The end of the stream before the first byte, inside the message, and one byte before its end.
  // All three must read as an unexpected end; a closed peer is not a normal result even with 0
  // bytes received.
  const size_t kSent[] = {0, 100, NFC_MESSAGE_SIZE - 1};
  for (size_t sent : kSent) {
    SCOPED_TRACE(sent);
    // Each round closes the peer's end, so the next one needs a new pair and session.
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    std::vector<uint8_t> bytes(sent, 0x11);
    ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, bytes.data(), bytes.size()));
    Ws_closesocket(pair_.peer);
    pair_.peer = INVALID_SOCKET;
    NfcMessage message;
    EXPECT_EQ(NfcGetMessage(session_, &message), NFC_NETWORK_ERROR);
    EXPECT_STREQ(kNfcNetTcpOps.errorString(session_->netHandle), "Unexpected EOF");
    EXPECT_EQ(
        LastErrorText(session_),
        std::string(kNetworkError) + " -- Failed to receive requested message: Unexpected EOF");
    EXPECT_TRUE(LogLines_Mention("NfcNet_Recv: requested 264, recevied only " +
                                 std::to_string(sent) + " bytes"));
  }
}

// The peer first sends 100 of the 264 bytes. When the wait runs out the client sends one ping and
// waits again. If the other 164 bytes then arrive, they join the first 100 into a whole message;
// if not, the receive fails and logs 100 bytes. A time-out must therefore not discard what was
// already read.
TEST_F(NfcSessionTest, ReceiveTimeOutPingsOnceAndWaitsOnceMore) {
  struct Case {
    const char *name;
    // The answer is the missing rest of the reply, not a message of its own.
    bool peerAnswersThePing;
    // The second wait must outlast the peer's reaction to the ping; without one it may be short.
    uint32_t readTimeoutMs;
    NfcErr result;
  };
  const Case kCases[] = {
      {"answer after the ping", true, 400, NFC_SUCCESS},
      {"no answer at all", false, 20, NFC_NETWORK_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Nfc_SetReadTimeout(c.readTimeoutMs);
    RawMessage reply(NFC_MSG_OPEN_REPLY);
    reply.Set32(16, 77);
    // Half of the reply is there before the wait runs out: the rest lands after it.
    ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, reply.bytes, 100));
    std::thread peer([&] {
      RawMessage ping;
      // A failed ASSERT here ends only this lambda. The test goes on to join the thread, and the
      // failure is still recorded.
      ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair_.peer, &ping));
      EXPECT_EQ(memcmp(ping.bytes, RawMessage(NFC_MSG_PING).bytes, NFC_MESSAGE_SIZE), 0);
      if (c.peerAnswersThePing) {
        NfcScriptedPeer::WriteAll(pair_.peer, reply.bytes + 100, NFC_MESSAGE_SIZE - 100);
      }
    });
    NfcMessage got;
    EXPECT_EQ(NfcGetMessage(session_, &got), c.result);
    peer.join();
    if (c.result == NFC_SUCCESS) {
      EXPECT_EQ(memcmp(got.bytes, reply.bytes, NFC_MESSAGE_SIZE), 0);
    } else {
      const std::string prefix =
          std::string(kNetworkError) + " -- Failed to receive requested message: ";
      EXPECT_EQ(LastErrorText(session_).rfind(prefix, 0), 0u);
      EXPECT_TRUE(LogLines_Mention("NfcNet_Recv: requested 264, recevied only 100 bytes"));
    }
    // Run after the join, when the expected ping has been read, so that anything still arriving
    // would be a second one.
    EXPECT_TRUE(NfcScriptedPeer::Quiet(pair_.peer)) << "only one ping may go out";
    EXPECT_TRUE(LogLines_Mention("[NFC DEBUG] NfcNet_Recv: Timed out. Sending ping message"));
    if (!c.peerAnswersThePing) {
      break;  // the stream is out of step now
    }
  }
}

TEST_F(NfcSessionTest, ReceivedTextsMustBeTerminated) {
  struct Case {
    const char *name;
    // The first two cases pass the length 5 explicitly, because building a string from a bare
    // literal stops at the first NUL. All 5 bytes are sent and received, even where the text ends
    // after "ab".
    std::string bytes;
    NfcErr result;
    const char *text;  // NULL: no text handed out
    const char *logged;
  };
  const Case kCases[] = {
      {"terminated", std::string("disk\0", 5), NFC_SUCCESS, "disk", nullptr},
      {"NUL inside", std::string("ab\0cd", 5), NFC_SUCCESS, "ab", nullptr},
      {"no NUL at all", "abcde", NFC_INVALID_REQUEST, nullptr,
       "[NFC ERROR] Caller: Received the key not NULL-terminated."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, c.bytes.data(), c.bytes.size()));
    // A value that is neither null nor a real address: finding null afterwards proves that the
    // call set the pointer itself.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(NfcRecvAllocString(session_, c.bytes.size(), &text, "the key", "Caller"), c.result);
    if (c.text != nullptr) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // The received text belongs to the caller and is released with free, which does nothing for
    // the null of a refused text.
    free(text);
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.logged));
    }
  }

  // Into a caller's buffer: a refused text leaves it empty.
  ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, "wxyz", 4));
  char buffer[4];
  // Filled with 'q' so that the comparison below can tell that all four bytes were cleared, not
  // just the first.
  memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(NfcRecvString(session_, buffer, sizeof buffer, "the key", "Caller"),
            NFC_INVALID_REQUEST);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(4, '\0'));

  // A length of 0 reads nothing: the next byte is still on the stream.
  ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, "Z", 1));
  char *text = reinterpret_cast<char *>(1);
  // Refused before any read, as the 'Z' shows: had the call consumed it, the receive below would
  // not find it.
  EXPECT_EQ(NfcRecvAllocString(session_, 0, &text, "the value", "Caller"), NFC_INVALID_ARGUMENT);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(LogLines_Mention("[NFC ERROR] Caller: Specified the value size is 0."));
  char next = 0;
  ASSERT_EQ(NfcNet_Recv(session_, &next, 1), NFC_SUCCESS);
  EXPECT_EQ(next, 'Z');

  // A receive that fails hands out nothing.
  Ws_closesocket(pair_.peer);
  pair_.peer = INVALID_SOCKET;
  EXPECT_EQ(NfcRecvAllocString(session_, 8, &text, "the value", "Caller"), NFC_NETWORK_ERROR);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(LogLines_Mention("[NFC ERROR] Caller: Failed to receive the value"));
}

TEST_F(NfcSessionTest, SessionErrorTextJoinsCodeMessageAndDetail) {
  const std::string kLong(400, 'd');
  struct Case {
    // Held as a number so that a code without a text can be tried: 40 comes out as "UNKNOWN".
    uint32_t code;
    const char *message;
    const char *detail;
    std::string text;
  };
  // The detail appears only behind a message: an empty message drops "d" as well, and null counts
  // as empty. The long case is cut to NFC_ERROR_TEXT_SIZE - 1 characters, which leaves room for
  // the NUL.
  const Case kCases[] = {
      {NFC_NETWORK_ERROR, "m", "d", std::string(kNetworkError) + " -- m: d"},
      {NFC_NETWORK_ERROR, "m", "", std::string(kNetworkError) + " -- m"},
      {NFC_NETWORK_ERROR, "", "d", kNetworkError},
      {NFC_NETWORK_ERROR, nullptr, nullptr, kNetworkError},
      {40, "m", nullptr, "UNKNOWN -- m"},
      {NFC_TIMEOUT, "m", kLong.c_str(),
       ("The session experienced a timeout -- m: " + kLong).substr(0, NFC_ERROR_TEXT_SIZE - 1)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NfcSetSessionError(session_, static_cast<NfcErr>(c.code), c.message, c.detail),
              c.code);
    EXPECT_EQ(static_cast<uint32_t>(NfcGetSessionError(session_, nullptr, 0)), c.code);
    EXPECT_EQ(LastErrorText(session_), c.text);
  }
  // Reads the error left by the last case, the time-out, so that case must stay last. Six bytes
  // hold five characters and the NUL: "The s".
  char small[6];
  NfcGetSessionError(session_, small, sizeof small);
  EXPECT_STREQ(small, "The s");
}

TEST_F(NfcSessionTest, ClosingAGreetedSessionSendsTheSessionEndWithTheLastError) {
  struct Case {
    const char *name;
    uint8_t greeted;
    bool setError;
  };
  const Case kCases[] = {
      {"greeted, after an error", 1, true},
      {"greeted, no error", 1, false},
      {"not greeted", 0, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    // Set by hand, since a session made from a descriptor is always greeted here and the last case
    // needs one that is not.
    session_->greeted = c.greeted;
    if (c.setError) {
      NfcSetSessionError(session_, NFC_NO_PERMISSION, "refused", "");
    }
    CloseSession();
    if (c.greeted) {
      RawMessage end;
      ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair_.peer, &end));
      RawMessage expected(NFC_MSG_SESSION_END);
      // Bytes 4 to 7 of the session end carry the session's last error code, or NFC_SUCCESS if
      // none was set.
      expected.Set32(4, c.setError ? NFC_NO_PERMISSION : NFC_SUCCESS);
      EXPECT_EQ(memcmp(end.bytes, expected.bytes, NFC_MESSAGE_SIZE), 0);
    }
    // For the session that was not greeted nothing has been read before this, so reaching the end
    // at once also shows that no session end was sent.
    EXPECT_TRUE(NfcScriptedPeer::AtEof(pair_.peer)) << "closing closes the socket";
  }
}

TEST_F(NfcSessionTest, ClosingASessionWithoutNetworkSendsAndClosesNothing) {
  // Kept because closing a session of this role leaves its network handle alone. The test then
  // owns the handle: it proves with one byte that the socket still works, then closes it.
  NfcNetHandle *handle = session_->netHandle;
  session_->role = NFC_ROLE_NO_NETWORK;
  CloseSession();
  EXPECT_TRUE(NfcScriptedPeer::Quiet(pair_.peer)) << "nothing sent, socket still open";
  const char kByte = 'k';
  EXPECT_EQ(kNfcNetTcpOps.write(handle, &kByte, 1), 1);
  char got = 0;
  ASSERT_TRUE(NfcScriptedPeer::ReadExact(pair_.peer, &got, 1));
  EXPECT_EQ(got, 'k');
  kNfcNetTcpOps.close(handle);
  EXPECT_TRUE(NfcScriptedPeer::AtEof(pair_.peer));
}

TEST_F(NfcSessionTest, PendingBytesAndTheSocketOptions) {
  ASSERT_TRUE(NfcScriptedPeer::WriteAll(pair_.peer, "0123456789", 10));
  uint32_t count = 0;
  // Bytes written to the other end may take a moment to reach the client's socket, so the count is
  // asked for again until it is 10, with a bound on the tries.
  for (int i = 0; i < 2000 && count < 10; i++) {
    ASSERT_EQ(NfcNet_GetPending(session_, &count), NFC_SUCCESS);
    if (count < 10) {
      NfcScriptedPeer::Readable(pair_.client, 5);
    }
  }
  EXPECT_EQ(count, 10u);
  Nfc_TurnOffNagle(session_);
  // The absence of the line has to be checked here, before the second call below logs it on
  // purpose.
  EXPECT_FALSE(LogLines_Mention("setsockopt TCP_NODELAY=1 failed"));

  // A session whose network is gone answers without a socket.
  NfcNet_Close(session_);
  // Starts as 0, a value other than INVALID_SOCKET, so that the check shows the call wrote to it
  // even though it failed.
  SOCKET descriptor = 0;
  EXPECT_EQ(NfcNet_GetSockFd(session_, &descriptor), NFC_NETWORK_ERROR);
  EXPECT_EQ(descriptor, INVALID_SOCKET);
  Nfc_TurnOffNagle(session_);
  EXPECT_TRUE(
      LogLines_Mention("[NFC ERROR] Nfc_TurnOffNagle: setsockopt TCP_NODELAY=1 failedperformance "
                       "degraded"));
  EXPECT_EQ(NfcNet_Send(session_, "x", 1), NFC_NETWORK_ERROR);
  EXPECT_EQ(LastErrorText(session_),
            std::string(kNetworkError) + " -- Failed to send complete message: Socket not open");
}

TEST_F(NfcSessionTest, ListenerAcceptsOneConnectionOrStops) {
  NfcClientParams params;
  NfcClientParams_Init(&params);
  NfcNetHandle *listener = nullptr;
  ASSERT_EQ(kNfcNetTcpOps.createListener(&params, &listener), NFC_SUCCESS);
  // The client below connects to params.port, so it must hold the port that was actually bound.
  ASSERT_NE(params.port, 0);
  EXPECT_TRUE(LogLines_Mention("[NFC INFO] Bound to port " + std::to_string(params.port)));

  // A stop flag that is already set ends the accept with NFC_CANCELLED. The listener survives this
  // and takes a connection in the next accept.
  const volatile int32_t stop = 1;
  EXPECT_EQ(kNfcNetTcpOps.accept(&params, listener, &stop, 0), NFC_CANCELLED);

  SOCKET client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = NfcScriptedPeer::Swap16(params.port);
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  // The system completes the connection for a listening socket before accept is called, so one
  // thread can play both sides.
  ASSERT_EQ(Ws_connect(client, reinterpret_cast<WsSockAddr *>(&address), sizeof address), 0);
  const volatile int32_t go = 0;
  ASSERT_EQ(kNfcNetTcpOps.accept(&params, listener, &go, 30), NFC_SUCCESS);
  // The accept turns the same handle from a listener into the connection: its listening socket is
  // gone, and the read and close below use the handle for the accepted client.
  EXPECT_EQ(listener->listenSocket, INVALID_SOCKET);
  ASSERT_TRUE(NfcScriptedPeer::WriteAll(client, "hi", 2));
  char got[2];
  size_t received = 0;
  EXPECT_EQ(kNfcNetTcpOps.read(listener, got, 2, 0, &received), NFC_SUCCESS);
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(std::string(got, 2), "hi");
  kNfcNetTcpOps.close(listener);
  EXPECT_TRUE(NfcScriptedPeer::AtEof(client));
  Ws_closesocket(client);
}

TEST_F(NfcSessionTest, BandwidthWindowHoldsTheLastSixteenSends) {
  session_->bandwidth.enabled = 1;
  session_->bandwidth.limitMbps = 4000000000u;  // never reached
  size_t total = 0;
  // Sizes 1 to 20 add up to 210. The window keeps sixteen samples, so sends 1 to 4 (1 + 2 + 3 + 4
  // = 10 bytes) drop out and 200 remain. The different sizes make a wrongly dropped sample visible
  // in the sum.
  for (size_t size = 1; size <= 20; size++) {
    std::string bytes(size, 'b');
    ASSERT_EQ(NfcNet_Send(session_, bytes.data(), bytes.size()), NFC_SUCCESS);
    total += size;
  }
  std::string got(total, '\0');
  ASSERT_TRUE(NfcScriptedPeer::ReadExact(pair_.peer, got.data(), got.size()));
  EXPECT_EQ(session_->bandwidth.started, 1);
  EXPECT_EQ(session_->bandwidth.wrapped, 1);
  // Sends 5 to 20 are the newest sixteen samples.
  EXPECT_EQ(session_->bandwidth.windowBytes, 200u);
}

TEST_F(NfcSessionTest, ConnectOfAnotherKindStopsTheProcess) {
  NfcClientParams params;
  NfcClientParams_Init(&params);
  params.kind = NFC_CLIENT_KIND_NO_NETWORK;
  // The statement runs in a child process, so the test process outlives the stop. The pattern is
  // matched against what the child writes to standard error.
  EXPECT_DEATH(NfcNet_Connect(session_, &params), "NOT_IMPLEMENTED");
}

/* A TLS server on the peer's end of the pair, written on OpenSSL directly. */
class TlsServerPeer {
 public:
  explicit TlsServerPeer(SOCKET socket) : context_(SSL_CTX_new(TLS_server_method())) {
    Identity().UseIn(context_);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, Ws_HostDescriptor(socket));
  }
  ~TlsServerPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  static const Testbed::TlsIdentity &Identity() {
    // One identity for all servers, so that the thumbprint given to the client belongs to the
    // certificate the server shows. Both threads may ask for it first; the initialisation of a
    // local static is thread-safe.
    static const Testbed::TlsIdentity identity;
    return identity;
  }
  bool Accept() { return SSL_accept(ssl_) == 1; }
  bool Read(RawMessage *message) {
    size_t got = 0;
    // SSL_read may return fewer bytes than asked for, so the loop collects until the message is
    // whole.
    while (got < NfcScriptedPeer::kMessageSize) {
      int n = SSL_read(ssl_, message->bytes + got,
                       static_cast<int>(NfcScriptedPeer::kMessageSize - got));
      if (n <= 0) {
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }
  bool Write(const RawMessage &message) {
    return SSL_write(ssl_, message.bytes, NfcScriptedPeer::kMessageSize) ==
           static_cast<int>(NfcScriptedPeer::kMessageSize);
  }
  // Sends the closing alert and does not wait for the client's own.
  void SendCloseAlert() { SSL_shutdown(ssl_); }

 private:
  SSL_CTX *context_;
  SSL *ssl_;
};

SSLVerifyParam ExpectThumbprint(const std::string &thumbprint) {
  SSLVerifyParam block = {};
  strcpy(block.hostName, "127.0.0.1");
  strcpy(block.expectedThumbprint, thumbprint.c_str());
  return block;
}

TEST_F(NfcSessionTest, TlsSessionCarriesMessagesUntilThePeerEndsIt) {
  struct Case {
    const char *name;
    bool closeAlert;
    const char *handleText;  // NULL: any text
  };
  // With the alert the stream ends in an orderly way and the handle reports "Unexpected EOF".
  // Without it the wording depends on how the TLS library or the system reports the cut, so any
  // text will do.
  const Case kCases[] = {
      {"close alert", true, "Unexpected EOF"},
      {"socket closed without an alert", false, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Reconnect would put a plain session on the new pair, so the steps are done here without it.
    // session_ is cleared because an ASSERT may leave the test before a new session exists.
    NfcSessionClose(session_);
    session_ = nullptr;
    Ws_closesocket(pair_.peer);
    pair_ = NfcScriptedPeer::MakePair();
    RawMessage reply(NFC_MSG_OPEN_REPLY);
    reply.Set32(16, 1234);
    RawMessage seen;
    // Started before the session is made: the client's handshake waits for the server's answers,
    // so one thread could not do both sides.
    std::thread peer([&] {
      TlsServerPeer tls(pair_.peer);
      ASSERT_TRUE(tls.Accept());
      ASSERT_TRUE(tls.Read(&seen));
      ASSERT_TRUE(tls.Write(reply));
      if (c.closeAlert) {
        tls.SendCloseAlert();
      }
    });
    SSLVerifyParam verify = ExpectThumbprint(TlsServerPeer::Identity().GetThumbprint());
    ASSERT_EQ(NfcNet_SessionFromFd(&session_, true, false, pair_.client, &verify), NFC_SUCCESS);
    EXPECT_EQ(session_->netHandle->useTls, 1);
    NfcMessage message;
    NfcMessage_Init(&message, NFC_MSG_CAPABILITY);
    ASSERT_EQ(NfcSendMessage(session_, &message), NFC_SUCCESS);
    ASSERT_EQ(NfcGetMessage(session_, &message), NFC_SUCCESS);
    EXPECT_EQ(memcmp(message.bytes, reply.bytes, NFC_MESSAGE_SIZE), 0);
    // The thread uses seen and pair_.peer by reference. It must have ended before the one is
    // checked and the other is closed and changed.
    peer.join();
    EXPECT_EQ(seen.Type(), NFC_MSG_CAPABILITY);
    Ws_closesocket(pair_.peer);
    pair_.peer = INVALID_SOCKET;
    EXPECT_EQ(NfcGetMessage(session_, &message), NFC_NETWORK_ERROR);
    std::string text = kNfcNetTcpOps.errorString(session_->netHandle);
    if (c.handleText != nullptr) {
      EXPECT_EQ(text, c.handleText);
    } else {
      EXPECT_FALSE(text.empty());
    }
  }
}

TEST_F(NfcSessionTest, TlsPeerWithAnotherThumbprintGivesNoSession) {
  NfcSessionClose(session_);
  session_ = nullptr;
  Ws_closesocket(pair_.peer);
  pair_ = NfcScriptedPeer::MakePair();
  std::thread peer([&] {
    TlsServerPeer tls(pair_.peer);
    // The client refuses the certificate during the handshake, so the server's side of it cannot
    // complete either.
    EXPECT_FALSE(tls.Accept());
  });
  SSLVerifyParam verify =
      ExpectThumbprint("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
  EXPECT_EQ(NfcNet_SessionFromFd(&session_, true, false, pair_.client, &verify), NFC_NETWORK_ERROR);
  EXPECT_EQ(session_, nullptr);
  peer.join();
  EXPECT_TRUE(LogLines_Mention("[NFC ERROR] NfcNet_MakeHandleFromFdEx: SSL connection failed"));
  // The socket went with the failed handle.
  EXPECT_TRUE(NfcScriptedPeer::EndsAfterDraining(pair_.peer));
}

TEST(NfcMemoryBudget, ReservationsStayWithinBothLimits) {
  // One call and the state expected after it. Counters carry over from step to step, so the order
  // matters, and each case ends at zero for the next. An unreserve gives no result, so its row
  // says NFC_SUCCESS.
  struct Step {
    enum Kind { Reserve, Unreserve, ReserveStream, UnreserveStream } kind;
    uint32_t size;
    NfcErr result;
    uint32_t inUse;
    uint32_t streamInUse;
  };
  struct Case {
    const char *name;
    uint32_t maxMemory;  // 0: the defaults
    uint32_t maxStream;
    std::vector<Step> steps;
  };
  const uint32_t kGiB = 1u << 30;
  const uint32_t kMiB = 1u << 20;
  // A stream reservation counts in both counters and must fit both limits. In the second case one
  // more stream byte would fit the 8 MiB total but not the 2 MiB stream limit, so both counters
  // must stay at 2 MiB. In the third, 0xf0000000 + 0x20000000 would wrap to 0x10000000 in 32 bits
  // and seem to fit; the refusal shows that the sum is not taken that way.
  const Case kCases[] = {
      {"defaults take a full budget and no byte more",
       0,
       0,
       {{Step::Reserve, kGiB + 1, NFC_NO_MEMORY, 0, 0},
        {Step::Reserve, kGiB, NFC_SUCCESS, kGiB, 0},
        {Step::Reserve, 1, NFC_NO_MEMORY, kGiB, 0},
        {Step::Unreserve, kGiB, NFC_SUCCESS, 0, 0},
        {Step::ReserveStream, 256 * kMiB + 1, NFC_NO_MEMORY, 0, 0},
        {Step::ReserveStream, 256 * kMiB, NFC_SUCCESS, 256 * kMiB, 256 * kMiB},
        {Step::UnreserveStream, 256 * kMiB, NFC_SUCCESS, 0, 0}}},
      {"a refused stream reservation gives both counters back",
       8 * kMiB,
       2 * kMiB,
       {{Step::ReserveStream, 2 * kMiB, NFC_SUCCESS, 2 * kMiB, 2 * kMiB},
        {Step::ReserveStream, 1, NFC_NO_MEMORY, 2 * kMiB, 2 * kMiB},
        {Step::Reserve, 6 * kMiB, NFC_SUCCESS, 8 * kMiB, 2 * kMiB},
        {Step::UnreserveStream, 2 * kMiB, NFC_SUCCESS, 6 * kMiB, 0},
        {Step::ReserveStream, 2 * kMiB + 1, NFC_NO_MEMORY, 6 * kMiB, 0},
        {Step::ReserveStream, 2 * kMiB, NFC_SUCCESS, 8 * kMiB, 2 * kMiB},
        {Step::UnreserveStream, 2 * kMiB, NFC_SUCCESS, 6 * kMiB, 0},
        {Step::Unreserve, 6 * kMiB, NFC_SUCCESS, 0, 0}}},
      {"a near-4-GiB limit does not wrap",
       0xffffff00u,
       0xffffff00u,
       {{Step::Reserve, 0xf0000000u, NFC_SUCCESS, 0xf0000000u, 0},
        {Step::Reserve, 0x20000000u, NFC_NO_MEMORY, 0xf0000000u, 0},
        {Step::ReserveStream, 0x10000000u, NFC_NO_MEMORY, 0xf0000000u, 0},
        {Step::Unreserve, 0xf0000000u, NFC_SUCCESS, 0, 0}}},
  };
  // These tests do not use the fixture, so the log capture and level are set here and the level is
  // put back at the end.
  LogLines_Attach();
  NfcSetLogLevel(4);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Nfc_SetMemoryLimits(c.maxMemory != 0 ? c.maxMemory : NFC_DEFAULT_MAX_MEMORY,
                        c.maxStream != 0 ? c.maxStream : NFC_DEFAULT_MAX_STREAM_MEMORY);
    int index = 0;
    for (const Step &s : c.steps) {
      SCOPED_TRACE(index++);
      NfcErr result = NFC_SUCCESS;
      switch (s.kind) {
        case Step::Reserve:
          result = NfcCheckAndReserveMem(s.size);
          break;
        case Step::Unreserve:
          NfcUnreserveMem(s.size);
          break;
        case Step::ReserveStream:
          result = NfcReserveStreamMem(s.size);
          break;
        case Step::UnreserveStream:
          NfcUnreserveStreamMem(s.size);
          break;
      }
      EXPECT_EQ(result, s.result);
      EXPECT_EQ(Nfc_GetMemoryInUse(), s.inUse);
      EXPECT_EQ(Nfc_GetStreamMemoryInUse(), s.streamInUse);
    }
  }
  // Two refusals with different texts: a single request larger than the whole limit (1 GiB + 1),
  // and below it a request of 1 byte that fails only because 1 GiB is already in use.
  EXPECT_TRUE(LogLines_Mention(
      "[NFC ERROR] NfcCheckAndReserveMem: Cannot allocate memory of size 1073741825 "
      "because it will increase the memory beyond the maximum allocated memory for "
      "NFC"));
  EXPECT_TRUE(LogLines_Mention(
      "[NFC ERROR] NfcCheckAndReserveMem: Cannot allocate any more memory as NFC is "
      "already using 1073741824 and allocating 1 will make it more than the maximum "
      "allocated: 1073741824. Please close some sessions and try again"));
  EXPECT_TRUE(
      LogLines_Mention("[NFC DEBUG] NfcReserveStreamMem: Allocated stream memory of size 2097152"));
  EXPECT_TRUE(
      LogLines_Mention("[NFC DEBUG] NfcUnreserveStreamMem: Freed stream memory of size 2097152"));
  NfcSetLogLevel(0);
}

TEST(NfcMemoryBudget, IoBuffersAreReservedUntilTheirFreerGivesThemBack) {
  Nfc_SetMemoryLimits(1u << 20, 1u << 20);
  void *buffer = NfcFssrvrAllocateIoBuf(600 << 10);
  ASSERT_NE(buffer, nullptr);
  memset(buffer, 0xee, 600 << 10);
  EXPECT_EQ(Nfc_GetMemoryInUse(), 600u << 10);
  // 600 KiB fits the 1 MiB limit once, but twice would need 1200 of 1024 KiB. The refused call
  // must leave the counter at the first buffer's size.
  EXPECT_EQ(NfcFssrvrAllocateIoBuf(600 << 10), nullptr);
  EXPECT_EQ(Nfc_GetMemoryInUse(), 600u << 10);
  // Freeing the memory does not touch the counter. Whoever frees the buffer must also give back
  // the same size, or the budget stays used up.
  free(buffer);
  NfcUnreserveMem(600 << 10);
  EXPECT_EQ(Nfc_GetMemoryInUse(), 0u);
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
}

// In each round six threads ask for 1 MiB at once where four fit, so exactly four must succeed. A
// check separate from its update would let a fifth through; a refused request that briefly held
// budget could push out one that fits.
TEST(NfcMemoryBudget, ConcurrentReservationsGetExactlyWhatFits) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  constexpr uint32_t kUnit = 1u << 20;
  constexpr uint32_t kFits = 4;
  struct Case {
    const char *name;
    bool stream;
  };
  const Case kCases[] = {{"buffers", false}, {"stream buffers", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The limit that binds is the one of the kind reserved.
    Nfc_SetMemoryLimits(c.stream ? NFC_DEFAULT_MAX_MEMORY : kFits * kUnit,
                        c.stream ? kFits * kUnit : NFC_DEFAULT_MAX_STREAM_MEMORY);
    std::atomic<int> granted{0};
    std::atomic<bool> overLimit{false};
    std::atomic<int> wrongRounds{0};
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; round++) {
          NfcErr result = c.stream ? NfcReserveStreamMem(kUnit) : NfcCheckAndReserveMem(kUnit);
          granted += result == NFC_SUCCESS ? 1 : 0;
          // Read while other threads may still be reserving, so it also catches a counter that
          // passes the limit only for a moment.
          uint32_t inUse = c.stream ? Nfc_GetStreamMemoryInUse() : Nfc_GetMemoryInUse();
          if (inUse > kFits * kUnit) {
            overLimit = true;
          }
          // Three meetings divide a round. After this one all have tried, so thread 0 can judge
          // the count.
          sync.arrive_and_wait();
          if (t == 0 && granted.load() != static_cast<int>(kFits)) {
            wrongRounds++;
          }
          // Holds back the releases until thread 0 has checked the count.
          sync.arrive_and_wait();
          if (result == NFC_SUCCESS) {
            if (c.stream) {
              NfcUnreserveStreamMem(kUnit);
            } else {
              NfcUnreserveMem(kUnit);
            }
          }
          if (t == 0) {
            granted = 0;
          }
          // Without this wait a fast thread could reserve for the next round before the others had
          // released, or before thread 0 had reset the count.
          sync.arrive_and_wait();
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(wrongRounds.load(), 0) << "rounds that did not grant exactly " << kFits;
    EXPECT_FALSE(overLimit.load());
    EXPECT_EQ(Nfc_GetMemoryInUse(), 0u);
    EXPECT_EQ(Nfc_GetStreamMemoryInUse(), 0u);
  }
  // The limits are process-wide, so later tests would otherwise run with the small ones.
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
}

}  // namespace
