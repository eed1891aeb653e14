/*
 * Runs SSLSocket over real loopback connections against a peer written directly on OpenSSL, first
 * as client and then as server. The peer plays its script on its own thread, while promises and
 * shared futures hold it back until the test has seen the state it wants to check. The handshake's
 * time budget is driven by a scripted clock, which also counts how often it is read, so the number
 * of retries can be checked without waiting. Peer threads use the fixture's contexts, so they are
 * joined before the contexts are freed.
 */
#include "ssl/sslSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ssl/ssl.h"
#include "ssl/sslSocketInt.h"
#include "ssl/sslVerify.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/tlsPeer.h"

namespace {

/* Reads exactly `length` bytes from a host descriptor. */
std::string ReadExactly(int fd, size_t length) {
  std::string out(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = recv(fd, &out[got], length - got, 0);
    // An orderly close (0) and an error (-1) both end the loop. The result is then shorter than
    // asked, so a comparison fails instead of the read hanging.
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

/* Reads exactly `length` bytes through an SSLSocket that blocks. */
std::string SocketReadExactly(SSLSocket *sslSock, int32_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  int32_t got = 0;
  while (got < length) {
    int32_t n = SSLSocket_Read(sslSock, &out[static_cast<size_t>(got)], length - got);
    // A would-block also comes back as -1 and would end the loop early, which is why this helper
    // needs a blocking socket.
    if (n <= 0) {
      break;
    }
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  return out;
}

// The clock of the handshake's budget: each reading counts, and the test decides what it says.
std::atomic<int> clockReads{0};
// Has to be set before ScriptedClock is installed, since calling an empty std::function throws.
std::function<int64_t(int)> clockScript;
int64_t ScriptedClock() {
  // The count goes up first, so the script sees 1 for the first reading.
  return clockScript(++clockReads);
}

class SSLSocketTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    WSADATA data;
    // A fatal failure in SetUp makes the framework skip the test body, but TearDown still runs.
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    SSL_InitLibrary(nullptr, nullptr, false);
    serverCtx_ = TlsPeer_NewServerContext(identity_);
  }
  void TearDown() override {
    // The peer may still be using serverCtx_, so it is joined before the context is freed. The
    // thread is not joinable when a test started no peer or has joined it already.
    if (peer_.joinable()) {
      peer_.join();
    }
    SSL_CTX_free(serverCtx_);
    SSLSocket_SetClock(nullptr);
    // OpenSSL 3 locks itself: the check must stay silent on every call.
    EXPECT_EQ(LogLines_Count("SSLCheckLockingCallback"), 0);
    StateDirTest::TearDown();
  }

  /* Runs the peer on its own thread with the accepted descriptor. */
  void StartPeer(std::function<void(int fd)> script) {
    // The script is copied into the thread, so it may outlive the caller's lambda object; whatever
    // that lambda captured by reference must still live as long as the script uses it.
    peer_ = std::thread([this, script] {
      int fd = listener_.Accept();
      script(fd);
      // SSL_free leaves a descriptor set by SSL_set_fd open, so the TCP connection ends here,
      // after the script has returned.
      close(fd);
    });
  }

  /* A TLS server connection on `fd` whose handshake has completed (NULL on failure). */
  SSL *PeerAccept(int fd) {
    SSL *ssl = SSL_new(serverCtx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // The queue of OpenSSL errors belongs to the thread; it is emptied so that a failed accept
      // leaves nothing behind on the peer's side.
      ERR_clear_error();
      return nullptr;
    }
    return ssl;
  }

  /* A connected client SOCKET, blocking unless asked. */
  SOCKET Connect(bool nonBlocking = false) {
    SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    WsSockAddrIn address = {};
    address.sin_family = WS_AF_INET;
    // The port is stored as Port() gives it, with no byte swap here. The two address bytes set
    // below and the zeros between them make 127.0.0.1.
    address.sin_port = listener_.Port();
    address.sin_addr[0] = 127;
    address.sin_addr[3] = 1;
    EXPECT_EQ(Ws_connect(s, reinterpret_cast<WsSockAddr *>(&address), sizeof address), 0);
    uint32_t on = nonBlocking ? 1 : 0;
    // The mode is switched after the connect. A non-blocking connect could return before it is
    // complete and fail the check above.
    EXPECT_EQ(Ws_ioctlsocket(s, WS_FIONBIO, &on), 0);
    return s;
  }

  void WaitReadable(SOCKET s) {
    WsFdSet readable;
    Ws_FdZero(&readable);
    Ws_FdSet(s, &readable);
    // There is no timeout: the call sleeps until data or the peer's close arrives, so a peer that
    // does neither would hang the test.
    ASSERT_EQ(Ws_select(0, &readable, nullptr, nullptr, nullptr), 1);
  }

  TlsIdentity identity_{"localhost"};
  SSL_CTX *serverCtx_ = nullptr;
  TlsPeerListener listener_;
  std::thread peer_;
};

TEST_F(SSLSocketTest, PlainExchangeThenTlsOnTheSameSocket) {
  StartPeer([this](int fd) {
    // Exactly six bytes are taken, so no byte of the TLS handshake that follows on the same
    // descriptor is swallowed as plain text.
    ASSERT_EQ(ReadExactly(fd, 6), "HELLO\n");
    ASSERT_EQ(send(fd, "READY\n", 6, 0), 6);
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    char buffer[64];
    int n = SSL_read(ssl, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // One record of 100 bytes: the client takes 10 and TLS holds the rest.
    std::string reply = std::string(buffer, static_cast<size_t>(n)) + std::string(100 - n, 'z');
    ASSERT_EQ(SSL_write(ssl, reply.data(), 100), 100);
    SSL_read(ssl, buffer, sizeof buffer);  // waits for the client's close
    SSL_free(ssl);
  });
  // The second argument hands the socket over: SSLSocket_Close closes it too.
  SSLSocket *sslSock = SSLSocket_New(Connect(), true);
  EXPECT_FALSE(sslSock->encrypted);
  ASSERT_EQ(SSLSocket_Write(sslSock, "HELLO\n", 6), 6);
  // The client waits for the whole answer before it starts TLS, so both sides change over at the
  // same byte.
  EXPECT_EQ(SocketReadExactly(sslSock, 6), "READY\n");
  EXPECT_EQ(SSLSocket_Pending(sslSock), 0);

  ASSERT_TRUE(SSL_Connect(sslSock));
  EXPECT_EQ(
      LogLines_Count("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead"), 1);
  EXPECT_TRUE(sslSock->encrypted);
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(sslSock->lastError, 0);

  ASSERT_EQ(SSLSocket_Write(sslSock, "secret", 6), 6);
  // The record is "secret" and 94 times z. Ten bytes take the six letters and four z, which leaves
  // 100 - 10 = 90 pending inside TLS.
  EXPECT_EQ(SocketReadExactly(sslSock, 10), "secretzzzz");
  EXPECT_EQ(SSLSocket_Pending(sslSock), 90);
  EXPECT_EQ(SocketReadExactly(sslSock, 90), std::string(90, 'z'));
  EXPECT_EQ(SSLSocket_Pending(sslSock), 0);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, PlainReadReturnsWhatRecvReturnsAndPendingStaysZero) {
  std::promise<void> sent;
  std::promise<void> checked;
  // The peer waits on its own copy: it may get there after the test body has ended.
  std::shared_future<void> checkedReleased = checked.get_future().share();
  StartPeer([&, checkedReleased](int fd) {
    ASSERT_EQ(send(fd, "abc", 3, 0), 3);
    sent.set_value();
    // Keeps the connection open until the three bytes have been read, so the first read cannot
    // meet the close.
    checkedReleased.wait();
  });
  SOCKET s = Connect();
  SSLSocket *sslSock = SSLSocket_New(s, true);
  sent.get_future().wait();
  // The promise says the peer has sent, not that the bytes have arrived; the select makes sure of
  // that. Pending must still be 0, because bytes waiting in the kernel are not counted.
  WaitReadable(s);
  EXPECT_EQ(SSLSocket_Pending(sslSock), 0);
  char buffer[8];
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), 3);
  // Lets the peer's script return, and StartPeer then closes the descriptor. The next read sees
  // that as 0.
  checked.set_value();
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), 0);  // the peer's orderly close
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, CloseWithoutCloseFdLeavesTheSocketOpen) {
  StartPeer([](int fd) { EXPECT_EQ(ReadExactly(fd, 2), "ok"); });
  SOCKET s = Connect();
  EXPECT_EQ(SSLSocket_Close(SSLSocket_New(s, false)), 0);
  // The send works only if the close above left the descriptor alone, and the peer checks that
  // both bytes arrive. The test then has to close the socket itself.
  EXPECT_EQ(Ws_send(s, "ok", 2, 0), 2);
  EXPECT_EQ(Ws_closesocket(s), 0);
}

TEST_F(SSLSocketTest, TlsReadAfterThePeersCloseNotifyGivesLastErrorSix) {
  StartPeer([this](int fd) {
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    // Sends the close alert, which sets this case apart from a bare TCP close.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  });
  SSLSocket *sslSock = SSLSocket_New(Connect(), true);
  ASSERT_TRUE(SSL_Connect(sslSock));
  char buffer[8];
  // An orderly end gives 0 on a plain socket but -1 under TLS, so a caller has to look at
  // lastError to tell it from a failure.
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), -1);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_ZERO_RETURN);
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, NonBlockingTlsReadWouldBlockAndStaysUsable) {
  std::promise<void> wouldBlockSeen;
  // The peer waits on its own copy: it may get there after the test body has ended.
  std::shared_future<void> wouldBlockSeenReleased = wouldBlockSeen.get_future().share();
  StartPeer([&, wouldBlockSeenReleased](int fd) {
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    // Without this wait the peer's data could arrive before the client's first read, which has to
    // find none.
    wouldBlockSeenReleased.wait();
    ASSERT_EQ(SSL_write(ssl, "late", 4), 4);
    char c;
    SSL_read(ssl, &c, 1);  // waits for the client's close
    SSL_free(ssl);
  });
  SOCKET s = Connect(true);
  SSLSocket *sslSock = SSLSocket_New(s, true);
  ASSERT_TRUE(SSL_Connect(sslSock));
  char buffer[8];
  // Cleared first, so the code checked below must come from the read itself.
  WSASetLastError(0);
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_WANT_READ);
  EXPECT_FALSE(sslSock->failed);
  wouldBlockSeen.set_value();
  int32_t n = -1;
  while (n < 0) {
    // Readable does not mean that application data is there: a TLS 1.3 session ticket also wakes
    // the select and leaves the read at -1. Hence a loop and not one retry.
    WaitReadable(s);
    n = SSLSocket_Read(sslSock, buffer, sizeof buffer);
  }
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "late");
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, HandshakeOnANonBlockingSocketIsRetriedUntilThePeerAnswers) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  bool released = false;
  clockScript = [&](int reads) {
    // The peer answers only once the client has come back a few times.
    if (reads == 3 && !released) {
      released = true;
      answer.set_value();
    }
    return int64_t{1000};
  };
  SSLSocket_SetClock(ScriptedClock);
  StartPeer([this, answered](int fd) {
    answered.wait();
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    char c;
    SSL_read(ssl, &c, 1);
    SSL_free(ssl);
  });
  SSLSocket *sslSock = SSLSocket_New(Connect(true), true);
  EXPECT_TRUE(SSL_Connect(sslSock));
  EXPECT_TRUE(sslSock->encrypted);
  // The third reading is what releases the peer, so a successful handshake proves that the client
  // came back at least that often.
  EXPECT_GE(clockReads.load(), 3);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, HandshakeThatKeepsBlockingFailsWhenTheBudgetIsSpent) {
  // Start, one retry, then 120 s later by the clock.
  clockScript = [](int reads) { return reads < 3 ? int64_t{5000} : int64_t{5120}; };
  SSLSocket_SetClock(ScriptedClock);
  std::promise<void> done;
  // The peer waits on its own copy: it may get there after the test body has ended.
  std::shared_future<void> doneReleased = done.get_future().share();
  // The peer also keeps its descriptor open, since a close would fail the handshake for another
  // reason.
  StartPeer([&, doneReleased](int) { doneReleased.wait(); });  // never answers
  SSLSocket *sslSock = SSLSocket_New(Connect(true), true);
  EXPECT_FALSE(SSL_Connect(sslSock));
  done.set_value();
  EXPECT_EQ(clockReads.load(), 3);
  EXPECT_TRUE(sslSock->failed);
  EXPECT_FALSE(sslSock->encrypted);
  // The handshake was still waiting for input when it was given up, so the last code stays
  // SSL_ERROR_WANT_READ, the 2 in the log line.
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_WANT_READ);
  EXPECT_EQ(LogLines_Count("SSL: connect failed (2)\n"), 1);
  char c;
  EXPECT_EQ(SSLSocket_Read(sslSock, &c, 1), -1);
  // Once failed is set, a read reports access denied and not would-block, so a caller does not
  // keep waiting for data.
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, FailedHandshakeLeavesReadsAndWritesFailingWithAccessDenied) {
  std::promise<void> checked;
  // The peer waits on its own copy: it may get there after the test body has ended.
  std::shared_future<void> checkedReleased = checked.get_future().share();
  StartPeer([&, checkedReleased](int fd) {
    char hello[5];
    // Takes just the start of the client's first message, enough to know that the handshake is
    // under way before the answer goes out.
    ReadExactly(fd, sizeof hello);
    // Not TLS: the client's handshake fails at once, and these bytes stay unread.
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    // The size less one leaves out the closing NUL of the literal.
    send(fd, reply, sizeof reply - 1, 0);
    checkedReleased.wait();
  });
  clockScript = [](int) { return int64_t{0}; };
  SSLSocket_SetClock(ScriptedClock);
  SOCKET s = Connect();
  SSLSocket *sslSock = SSLSocket_New(s, true);
  EXPECT_FALSE(SSL_Connect(sslSock));
  EXPECT_TRUE(sslSock->failed);
  // The one reading marks the start. A protocol error is final, so the retry path, which would
  // read the clock again, is not entered.
  EXPECT_EQ(clockReads.load(), 1);  // no retries
  EXPECT_EQ(LogLines_Count("SSL: Unknown SSL Error\n"), 1);
  uint32_t waiting = 0;
  // Counts the bytes waiting in the kernel before the refused calls. The same count afterwards
  // shows that a read on a failed socket takes nothing from it, so no plain text slips through to
  // the caller.
  ASSERT_EQ(Ws_ioctlsocket(s, WS_FIONREAD, &waiting), 0);
  struct Case {
    const char *name;
    std::function<int32_t()> call;
  };
  char buffer[8];
  const Case kCases[] = {
      {"read", [&] { return SSLSocket_Read(sslSock, buffer, sizeof buffer); }},
      {"write", [&] { return SSLSocket_Write(sslSock, "x", 1); }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Reset for each row, so the write cannot pass on the code left by the read.
    WSASetLastError(0);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  }
  uint32_t after = 0;
  ASSERT_EQ(Ws_ioctlsocket(s, WS_FIONREAD, &after), 0);
  EXPECT_EQ(after, waiting);
  checked.set_value();
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, PeerThatClosesDuringTheHandshakeFailsItAtOnce) {
  clockScript = [](int) { return int64_t{0}; };
  SSLSocket_SetClock(ScriptedClock);
  StartPeer([](int fd) {
    // Ends the sending side alone. A full close with the client's hello unread could send a reset,
    // and the client would then see a connection error instead of an end of stream.
    shutdown(fd, SHUT_WR);  // an orderly close, then whatever the client still sends
    char buffer[512];
    // Drains the client's bytes until it closes, so the later close leaves none unread.
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  SSLSocket *sslSock = SSLSocket_New(Connect(), true);
  EXPECT_FALSE(SSL_Connect(sslSock));
  EXPECT_TRUE(sslSock->failed);
  EXPECT_EQ(clockReads.load(), 1);
  // A close without a close alert is the end of the stream, not an unknown protocol error.
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_SYSCALL);
  EXPECT_EQ(LogLines_Count("SSL: EOF in violation of protocol\n"), 1);
  EXPECT_EQ(LogLines_Count("SSL: Unknown SSL Error\n"), 0);
  EXPECT_EQ(LogLines_Count("SSL: connect failed (5)\n"), 1);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, TlsReadAfterAPeerClosedWithoutAnAlertIsTheEofOfCodeFive) {
  StartPeer([this](int fd) {
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    // With no SSL_shutdown before it, no close alert is sent; StartPeer then closes the
    // descriptor.
    SSL_free(ssl);  // a quiet shutdown: the socket closes without a close alert
  });
  SSLSocket *sslSock = SSLSocket_New(Connect(), true);
  ASSERT_TRUE(SSL_Connect(sslSock));
  // Plants a stale code. An end of stream sets no Winsock error, so a read that trusted the old
  // value would take it for a would-block.
  WSASetLastError(WSAEWOULDBLOCK);
  char buffer[8];
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), -1);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_SYSCALL);
  EXPECT_EQ(LogLines_Count("SSL: EOF in violation of protocol\n"), 1);
  EXPECT_EQ(LogLines_Count("SSL: Unknown SSL Error\n"), 0);
  EXPECT_EQ(LogLines_Count("SSL: syscall error"), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);  // drained
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, ResetDuringATlsReadIsASyscallErrorWithTheWinsockCode) {
  StartPeer([this](int fd) {
    SSL *ssl = PeerAccept(fd);
    ASSERT_NE(ssl, nullptr);
    char c;
    // Waits for the client's byte, so the reset cannot overtake the client's handshake or its
    // write.
    SSL_read(ssl, &c, 1);
    // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly end.
    linger hard = {1, 0};  // close with a reset
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    SSL_free(ssl);
  });
  SSLSocket *sslSock = SSLSocket_New(Connect(), true);
  ASSERT_TRUE(SSL_Connect(sslSock));
  ASSERT_EQ(SSLSocket_Write(sslSock, "x", 1), 1);
  char buffer[8];
  EXPECT_EQ(SSLSocket_Read(sslSock, buffer, sizeof buffer), -1);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_SYSCALL);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // 10054 is WSAECONNRESET. The text after the colon is left out of the check, as it is the
  // system's wording.
  EXPECT_EQ(LogLines_Count("SSL: syscall error 10054: "), 1);
  // An error while reading sets lastError, but failed stays clear; the tests see it set by
  // handshakes that fail.
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketTest, VerifiedConnectAcceptsTheExpectedThumbprintAndRejectsAnother) {
  char thumbprint[SSL_THUMBPRINT_SIZE];
  // The right pin is computed from the peer's own certificate, so the test does not depend on a
  // fixed key.
  ASSERT_TRUE(SSL_GetCertThumbprint(identity_.cert, thumbprint, sizeof thumbprint));
  struct Case {
    const char *expected;
    bool connects;
    uint32_t result;
  };
  const Case kCases[] = {
      {thumbprint, true, SSL_VERIFY_RESULT_THUMBPRINT},
      {"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", false,
       SSL_VERIFY_RESULT_REJECTED},
  };
  clockScript = [](int) { return int64_t{0}; };
  SSLSocket_SetClock(ScriptedClock);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    // Both rows run in one test, so the count starts again and each handshake can be checked for
    // exactly one reading.
    clockReads = 0;
    StartPeer([this](int fd) {
      SSL *ssl = PeerAccept(fd);
      // In the rejected row the client breaks off, and the server's handshake may fail. That is no
      // error of the test, so the peer just ends.
      if (ssl != nullptr) {
        char b;
        SSL_read(ssl, &b, 1);
        SSL_free(ssl);
      }
    });
    SSLVerifyParam param = {};
    // Differs from the identity's localhost, so a host name match cannot be what lets the first
    // row through; the thumbprint has to.
    std::strcpy(param.hostName, "another.example");
    std::strcpy(param.expectedThumbprint, c.expected);
    SSLSocket *sslSock = SSLSocket_New(Connect(), true);
    EXPECT_EQ(SSL_ConnectAndVerify(sslSock, &param), c.connects);
    EXPECT_EQ(param.result, c.result);
    // The peer's thumbprint is filled in for a rejected peer too, so a caller can show it to the
    // user.
    EXPECT_STREQ(param.peerThumbprint, thumbprint);
    EXPECT_EQ(sslSock->failed, !c.connects);
    EXPECT_EQ(clockReads.load(), 1);  // a rejected peer is not retried
    // The block is detached once the handshake is over.
    EXPECT_EQ(Ssl_SSL_get_ex_data(sslSock->ssl, SSL_VerifyParamIndex()), nullptr);
    EXPECT_EQ(SSLSocket_Close(sslSock), 0);
    // The next row assigns a new thread to peer_, and assigning over a joinable std::thread ends
    // the process.
    peer_.join();
  }
}

/* The server role on a context of the system, against a client written on OpenSSL. */
class SSLSocketAcceptTest : public SSLSocketTest {
 protected:
  void SetUp() override {
    SSLSocketTest::SetUp();
    ctx_ = SSL_NewContext();
    ASSERT_EQ(Ssl_SSL_CTX_use_certificate(ctx_, identity_.cert), 1);
    ASSERT_EQ(Ssl_SSL_CTX_use_PrivateKey(ctx_, identity_.key), 1);
    clientCtx_ = SSL_CTX_new(TLS_client_method());
  }
  void TearDown() override {
    // The client thread uses clientCtx_, so it is joined here, before the base class does so. The
    // base TearDown then finds nothing to join.
    if (peer_.joinable()) {
      peer_.join();
    }
    SSL_CTX_free(clientCtx_);
    SSL_FreeContext(ctx_);
    SSLSocketTest::TearDown();
  }

  /* Runs a client on its own thread; returns the server's SOCKET, accepted by the stand-in. */
  SOCKET StartClient(std::function<void(int fd)> script) {
    SOCKET listening = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
    WsSockAddrIn address = {};
    address.sin_family = WS_AF_INET;
    address.sin_addr[0] = 127;
    address.sin_addr[3] = 1;
    int32_t length = sizeof address;
    EXPECT_EQ(Ws_bind(listening, reinterpret_cast<WsSockAddr *>(&address), length), 0);
    EXPECT_EQ(Ws_listen(listening, 1), 0);
    EXPECT_EQ(Ws_getsockname(listening, reinterpret_cast<WsSockAddr *>(&address), &length), 0);
    uint16_t port = address.sin_port;
    peer_ = std::thread([port, script] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in host = {};
      host.sin_family = AF_INET;
      host.sin_port = port;
      host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr *>(&host), sizeof host) == 0) {
        script(fd);
      }
      close(fd);
    });
    // Blocks until the client has connected. One connection is all a test needs, so the listening
    // socket can go at once.
    SOCKET accepted = Ws_accept(listening, nullptr, nullptr);
    Ws_closesocket(listening);
    return accepted;
  }

  /* A client handshake and a ping-pong exchange on `fd`. */
  void PingPong(int fd) {
    SSL *ssl = SSL_new(clientCtx_);
    SSL_set_fd(ssl, fd);
    // A fatal assertion leaves PingPong alone; the thread then closes the descriptor, and the
    // server sees the connection end.
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_EQ(SSL_write(ssl, "ping", 4), 4);
    char buffer[4];
    ASSERT_EQ(SSL_read(ssl, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    SSL_free(ssl);
  }

  SSL_CTX *ctx_ = nullptr;
  SSL_CTX *clientCtx_ = nullptr;
};

TEST_F(SSLSocketAcceptTest, AcceptOnABlockingSocketCompletesTheHandshake) {
  SOCKET s = StartClient([this](int fd) { PingPong(fd); });
  SSLSocket *sslSock = SSLSocket_New(s, true);
  ASSERT_TRUE(SSLSocket_Accept(sslSock, ctx_));
  EXPECT_TRUE(sslSock->encrypted);
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(sslSock->lastError, 0);
  EXPECT_EQ(SocketReadExactly(sslSock, 4), "ping");
  EXPECT_EQ(SSLSocket_Write(sslSock, "pong", 4), 4);
  // The client has read the pong and freed its side once the thread ends, so closing the server's
  // socket cannot cut the exchange short.
  peer_.join();
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketAcceptTest, HandshakeThatWouldBlockFinishesInsideTheFirstReads) {
  std::promise<void> accepted;
  std::shared_future<void> acceptedSeen = accepted.get_future().share();
  SOCKET s = StartClient([this, acceptedSeen](int fd) {
    // The client stays silent until the accept has returned, so the server finds no hello and its
    // handshake must block.
    acceptedSeen.wait();
    PingPong(fd);
  });
  uint32_t on = 1;
  ASSERT_EQ(Ws_ioctlsocket(s, WS_FIONBIO, &on), 0);
  SSLSocket *sslSock = SSLSocket_New(s, true);
  // A handshake that would block counts as success: encrypted is set and failed is not, while
  // lastError keeps SSL_ERROR_WANT_READ. The first reads carry the handshake to its end before
  // they give data.
  ASSERT_TRUE(SSLSocket_Accept(sslSock, ctx_));
  EXPECT_TRUE(sslSock->encrypted);
  EXPECT_FALSE(sslSock->failed);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_WANT_READ);
  accepted.set_value();
  char buffer[4];
  int32_t n;
  while ((n = SSLSocket_Read(sslSock, buffer, sizeof buffer)) < 0) {
    // Any other error ends the test here; without this check a broken connection would keep the
    // loop going.
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WaitReadable(s);
  }
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "ping");
  EXPECT_EQ(SSLSocket_Write(sslSock, "pong", 4), 4);
  peer_.join();
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

TEST_F(SSLSocketAcceptTest, FailedServerHandshakeShowsOnlyThroughFailed) {
  std::promise<void> checked;
  // The client waits on its own copy: it may get there after the test body has ended.
  std::shared_future<void> checkedReleased = checked.get_future().share();
  SOCKET s = StartClient([&, checkedReleased](int fd) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    send(fd, request, sizeof request - 1, 0);
    checkedReleased.wait();
  });
  SSLSocket *sslSock = SSLSocket_New(s, true);
  // The result is true even for a client that does not speak TLS, so a server has to look at
  // failed before it uses the connection.
  EXPECT_TRUE(SSLSocket_Accept(sslSock, ctx_));
  EXPECT_TRUE(sslSock->failed);
  EXPECT_EQ(sslSock->lastError, SSL_ERROR_SSL);
  char c;
  EXPECT_EQ(SSLSocket_Read(sslSock, &c, 1), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  checked.set_value();
  EXPECT_EQ(SSLSocket_Close(sslSock), 0);
}

}  // namespace
