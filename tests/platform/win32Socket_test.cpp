#include "win32/win32Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "support/stateDir.h"

namespace {

WsSockAddrIn Loopback(uint16_t portNetworkOrder) {
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = portNetworkOrder;
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  return address;
}

const WsSockAddr *AsAddr(const WsSockAddrIn &address) {
  return reinterpret_cast<const WsSockAddr *>(&address);
}

class Win32SocketTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }

  /* A listening socket on an ephemeral loopback port; its address in `address`. */
  SOCKET Listen(WsSockAddrIn *address) {
    SOCKET listener = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    EXPECT_NE(listener, INVALID_SOCKET);
    WsSockAddrIn any = Loopback(0);
    EXPECT_EQ(Ws_bind(listener, AsAddr(any), sizeof any), 0);
    EXPECT_EQ(Ws_listen(listener, WS_SOMAXCONN), 0);
    int32_t length = sizeof *address;
    EXPECT_EQ(Ws_getsockname(listener, reinterpret_cast<WsSockAddr *>(address), &length), 0);
    return listener;
  }

  /* A connected pair: `client` and the accepted `server`. */
  void Pair(SOCKET listener, const WsSockAddrIn &address, SOCKET *client, SOCKET *server) {
    *client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    ASSERT_EQ(Ws_connect(*client, AsAddr(address), sizeof address), 0);
    *server = Ws_accept(listener, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
  }

  /* Selects a connect in flight for writing and exceptions: which set reported it. */
  enum Outcome { kWritable = 1, kFailed = 2 };
  int ConnectOutcome(SOCKET s) {
    WsFdSet writable;
    WsFdSet failed;
    Ws_FdZero(&writable);
    Ws_FdZero(&failed);
    Ws_FdSet(s, &writable);
    Ws_FdSet(s, &failed);
    EXPECT_EQ(Ws_select(0, nullptr, &writable, &failed, nullptr), 1);
    return (Ws_FdIsSet(s, &writable) ? kWritable : 0) | (Ws_FdIsSet(s, &failed) ? kFailed : 0);
  }

  /* A loopback port that nothing listens on. */
  WsSockAddrIn ClosedPort() {
    WsSockAddrIn address;
    SOCKET listener = Listen(&address);
    Ws_closesocket(listener);
    return address;
  }
};

TEST(Win32SocketNoStartup, CallsBeforeStartupFailWithNotInitialised) {
  EXPECT_EQ(Ws_socket(WS_AF_INET, WS_SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WsFdSet set;
  Ws_FdZero(&set);
  EXPECT_EQ(Ws_select(0, &set, nullptr, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST_F(Win32SocketTest, SocketIsAHandleValueNotTheDescriptor) {
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(s % 4, 0u);
  EXPECT_NE(static_cast<int>(s), Ws_HostDescriptor(s));
  EXPECT_EQ(Ws_closesocket(s), 0);
  // A closed socket is no socket any more.
  EXPECT_EQ(Ws_closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(Ws_send(s, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Win32SocketTest, BlockingConnectToAClosedPortIsRefused) {
  WsSockAddrIn address = ClosedPort();
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  EXPECT_EQ(Ws_connect(s, AsAddr(address), sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  Ws_closesocket(s);
}

TEST_F(Win32SocketTest, FailedNonBlockingConnectShowsInTheExceptionSetOnly) {
  WsSockAddrIn address = ClosedPort();
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  uint32_t on = 1;
  ASSERT_EQ(Ws_ioctlsocket(s, WS_FIONBIO, &on), 0);
  int32_t rc = Ws_connect(s, AsAddr(address), sizeof address);
  if (rc == SOCKET_ERROR && WSAGetLastError() == WSAECONNREFUSED) {
    GTEST_SKIP() << "the refusal came before connect returned";
  }
  ASSERT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(ConnectOutcome(s), kFailed);
  int32_t error = 0;
  int32_t length = sizeof error;
  ASSERT_EQ(Ws_getsockopt(s, WS_SOL_SOCKET, WS_SO_ERROR, reinterpret_cast<char *>(&error), &length),
            0);
  EXPECT_EQ(error, WSAECONNREFUSED);
  Ws_closesocket(s);
}

TEST_F(Win32SocketTest, NonBlockingConnectThatSucceedsIsWritable) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  uint32_t on = 1;
  ASSERT_EQ(Ws_ioctlsocket(s, WS_FIONBIO, &on), 0);
  int32_t rc = Ws_connect(s, AsAddr(address), sizeof address);
  EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
  EXPECT_EQ(ConnectOutcome(s), kWritable);
  Ws_closesocket(s);
  Ws_closesocket(listener);
}

TEST_F(Win32SocketTest, NonBlockingReadsAndThePeersClose) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  SOCKET client;
  SOCKET server;
  Pair(listener, address, &client, &server);
  uint32_t on = 1;
  ASSERT_EQ(Ws_ioctlsocket(client, WS_FIONBIO, &on), 0);
  char buffer[16];
  EXPECT_EQ(Ws_recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(Ws_send(server, "hello", 5, 0), 5);
  WsFdSet readable;
  Ws_FdZero(&readable);
  Ws_FdSet(client, &readable);
  ASSERT_EQ(Ws_select(0, &readable, nullptr, nullptr, nullptr), 1);
  uint32_t pending = 0;
  ASSERT_EQ(Ws_ioctlsocket(client, WS_FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 5u);
  EXPECT_EQ(Ws_recv(client, buffer, 2, WS_MSG_PEEK), 2);
  EXPECT_EQ(Ws_recv(client, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  ASSERT_EQ(Ws_closesocket(server), 0);
  Ws_FdSet(client, &readable);
  ASSERT_EQ(Ws_select(0, &readable, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(Ws_recv(client, buffer, sizeof buffer, 0), 0);
  // Writing to a closed connection fails with a reset instead of raising a signal.
  int32_t rc = 0;
  for (int i = 0; i < 100 && rc != SOCKET_ERROR; i++) {
    rc = Ws_send(client, "x", 1, 0);
    Ws_FdSet(client, &readable);
    Ws_select(0, &readable, nullptr, nullptr, nullptr);
  }
  EXPECT_EQ(rc, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  Ws_closesocket(client);
  Ws_closesocket(listener);
}

TEST_F(Win32SocketTest, ShutdownEndsAWaitInAnotherThreadAndThePeerSeesTheEnd) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  SOCKET client;
  SOCKET server;
  Pair(listener, address, &client, &server);
  std::future<int32_t> waiting = std::async(std::launch::async, [client] {
    char byte;
    return Ws_recv(client, &byte, 1, 0);
  });
  EXPECT_EQ(Ws_shutdown(client, 3), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ASSERT_EQ(Ws_shutdown(client, WS_SD_BOTH), 0);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  char byte;
  EXPECT_EQ(Ws_recv(server, &byte, 1, 0), 0);
  EXPECT_EQ(Ws_shutdown(INVALID_SOCKET, WS_SD_BOTH), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  Ws_closesocket(client);
  Ws_closesocket(server);
  Ws_closesocket(listener);
}

TEST_F(Win32SocketTest, AcceptedSocketInheritsNonBlockingMode) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  uint32_t on = 1;
  ASSERT_EQ(Ws_ioctlsocket(listener, WS_FIONBIO, &on), 0);
  EXPECT_EQ(Ws_accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SOCKET client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  ASSERT_EQ(Ws_connect(client, AsAddr(address), sizeof address), 0);
  WsFdSet readable;
  Ws_FdZero(&readable);
  Ws_FdSet(listener, &readable);
  ASSERT_EQ(Ws_select(0, &readable, nullptr, nullptr, nullptr), 1);
  WsSockAddrIn peer = {};
  int32_t length = sizeof peer;
  SOCKET server = Ws_accept(listener, reinterpret_cast<WsSockAddr *>(&peer), &length);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(peer.sin_family, WS_AF_INET);
  EXPECT_EQ(length, static_cast<int32_t>(sizeof peer));
  char c;
  EXPECT_EQ(Ws_recv(server, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  Ws_closesocket(server);
  Ws_closesocket(client);
  Ws_closesocket(listener);
}

TEST_F(Win32SocketTest, SelectServesSixtyFourSocketsAndReportsOnlyTheReadyOnes) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  std::vector<SOCKET> clients(WS_FD_SETSIZE);
  std::vector<SOCKET> servers(WS_FD_SETSIZE);
  WsFdSet readable;
  Ws_FdZero(&readable);
  for (uint32_t i = 0; i < WS_FD_SETSIZE; i++) {
    Pair(listener, address, &clients[i], &servers[i]);
    Ws_FdSet(clients[i], &readable);
  }
  // The list is full: a 65th socket is not taken.
  SOCKET extra = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, 0);
  Ws_FdSet(extra, &readable);
  EXPECT_EQ(readable.fd_count, WS_FD_SETSIZE);
  EXPECT_FALSE(Ws_FdIsSet(extra, &readable));

  WsFdSet idle = readable;
  WsTimeval zero = {0, 0};
  EXPECT_EQ(Ws_select(0, &idle, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(idle.fd_count, 0u);

  for (uint32_t i = 0; i < WS_FD_SETSIZE; i += 3) {
    ASSERT_EQ(Ws_send(servers[i], "x", 1, 0), 1);
  }
  uint32_t expected = (WS_FD_SETSIZE + 2) / 3;
  // Data sent on loopback may take a moment to arrive everywhere; select until all have it.
  WsFdSet ready;
  do {
    ready = readable;
    ASSERT_GT(Ws_select(0, &ready, nullptr, nullptr, nullptr), 0);
  } while (ready.fd_count < expected);
  EXPECT_EQ(ready.fd_count, expected);
  for (uint32_t i = 0; i < WS_FD_SETSIZE; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Ws_FdIsSet(clients[i], &ready), i % 3 == 0);
  }
  for (uint32_t i = 0; i < WS_FD_SETSIZE; i++) {
    Ws_closesocket(clients[i]);
    Ws_closesocket(servers[i]);
  }
  Ws_closesocket(extra);
  Ws_closesocket(listener);
}

TEST_F(Win32SocketTest, SelectArgumentErrors) {
  WsFdSet empty;
  Ws_FdZero(&empty);
  WsTimeval zero = {0, 0};
  EXPECT_EQ(Ws_select(0, &empty, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(Ws_select(0, nullptr, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  WsFdSet bogus;
  Ws_FdZero(&bogus);
  Ws_FdSet(0x7ffffff0, &bogus);
  EXPECT_EQ(Ws_select(0, &bogus, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Win32SocketTest, FdClrKeepsTheOthersInOrder) {
  WsFdSet set;
  Ws_FdZero(&set);
  for (SOCKET s : {SOCKET{4}, SOCKET{8}, SOCKET{12}, SOCKET{8}}) {
    Ws_FdSet(s, &set);
  }
  ASSERT_EQ(set.fd_count, 3u);
  Ws_FdClr(8, &set);
  ASSERT_EQ(set.fd_count, 2u);
  EXPECT_EQ(set.fd_array[0], 4u);
  EXPECT_EQ(set.fd_array[1], 12u);
}

TEST_F(Win32SocketTest, SocketOptions) {
  struct Case {
    int32_t level;
    int32_t name;
    int32_t result;
    int32_t error;
  };
  const Case kCases[] = {
      {WS_SOL_SOCKET, WS_SO_KEEPALIVE, 0, 0},
      {WS_IPPROTO_TCP, WS_TCP_NODELAY, 0, 0},
      {WS_SOL_SOCKET, 0x1001 /* SO_SNDBUF: not served */, SOCKET_ERROR, WSAENOPROTOOPT},
      {WS_IPPROTO_TCP, 0x7777, SOCKET_ERROR, WSAENOPROTOOPT},
  };
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    for (int32_t value : {1, 0}) {
      ASSERT_EQ(
          Ws_setsockopt(s, c.level, c.name, reinterpret_cast<const char *>(&value), sizeof value),
          c.result);
      if (c.result != 0) {
        EXPECT_EQ(WSAGetLastError(), c.error);
        continue;
      }
      int32_t read = -1;
      int32_t length = sizeof read;
      ASSERT_EQ(Ws_getsockopt(s, c.level, c.name, reinterpret_cast<char *>(&read), &length), 0);
      EXPECT_EQ(read, value);
    }
  }
  char small[2];
  int32_t length = sizeof small;
  EXPECT_EQ(Ws_getsockopt(s, WS_SOL_SOCKET, WS_SO_KEEPALIVE, small, &length), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  Ws_closesocket(s);
}

TEST_F(Win32SocketTest, GetAddrInfoGivesWindowsFamiliesAndCodes) {
  struct Case {
    const char *node;
    int32_t flags;
    int32_t result;
    int32_t family;
  };
  const Case kCases[] = {
      {"127.0.0.1", WS_AI_NUMERICHOST, 0, WS_AF_INET},
      {"::1", WS_AI_NUMERICHOST, 0, WS_AF_INET6},
      {"not an address", WS_AI_NUMERICHOST, WSAHOST_NOT_FOUND, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.node);
    WsAddrInfo hints = {};
    hints.ai_flags = c.flags;
    hints.ai_socktype = WS_SOCK_STREAM;
    WsAddrInfo *list = nullptr;
    ASSERT_EQ(Ws_getaddrinfo(c.node, "902", &hints, &list), c.result);
    if (c.result != 0) {
      EXPECT_EQ(WSAGetLastError(), c.result);
      EXPECT_EQ(list, nullptr);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, c.family);
    EXPECT_EQ(list->ai_socktype, WS_SOCK_STREAM);
    EXPECT_EQ(list->ai_addr->sa_family, c.family);
    EXPECT_EQ(list->ai_addrlen,
              c.family == WS_AF_INET ? sizeof(WsSockAddrIn) : sizeof(WsSockAddrIn6));
    uint16_t port;
    std::memcpy(&port, list->ai_addr->sa_data, sizeof port);
    EXPECT_EQ(port, htons(902));
    Ws_freeaddrinfo(list);
  }
}

TEST_F(Win32SocketTest, GetAddrInfoNamesOfTheStateHostTable) {
  ASSERT_TRUE(StandIn_WriteState("hosts", "v6only.test=::1\nMixed.Test=127.0.0.1,::1\n"));
  struct Case {
    const char *node;
    int32_t family;  // hint
    int32_t result;
    std::vector<int32_t> families;
  };
  const Case kCases[] = {
      {"v6only.test", WS_AF_UNSPEC, 0, {WS_AF_INET6}},
      {"MIXED.test", WS_AF_UNSPEC, 0, {WS_AF_INET, WS_AF_INET6}},
      {"mixed.test", WS_AF_INET6, 0, {WS_AF_INET6}},
      {"v6only.test", WS_AF_INET, WSAHOST_NOT_FOUND, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.node);
    WsAddrInfo hints = {};
    hints.ai_family = c.family;
    hints.ai_socktype = WS_SOCK_STREAM;
    WsAddrInfo *list = nullptr;
    ASSERT_EQ(Ws_getaddrinfo(c.node, "902", &hints, &list), c.result);
    std::vector<int32_t> families;
    for (WsAddrInfo *entry = list; entry != nullptr; entry = entry->ai_next) {
      families.push_back(entry->ai_family);
    }
    EXPECT_EQ(families, c.families);
    Ws_freeaddrinfo(list);
  }
}

/* The families of a lookup's answer, or its error code. */
std::vector<int32_t> LookUp(const char *node, const char *service, int32_t flags, int32_t *result) {
  WsAddrInfo hints = {};
  hints.ai_flags = flags;
  hints.ai_socktype = WS_SOCK_STREAM;
  WsAddrInfo *list = nullptr;
  *result = Ws_getaddrinfo(node, service, &hints, &list);
  std::vector<int32_t> families;
  for (WsAddrInfo *entry = list; entry != nullptr; entry = entry->ai_next) {
    families.push_back(entry->ai_family);
  }
  Ws_freeaddrinfo(list);
  if (*result != 0) {
    EXPECT_EQ(WSAGetLastError(), *result);
    EXPECT_EQ(list, nullptr);
  }
  return families;
}

TEST_F(Win32SocketTest, GetAddrInfoNumericServiceTakesOnlyAPortNumber) {
  ASSERT_TRUE(StandIn_WriteState("hosts", "mixed.test=127.0.0.1,::1\n"));
  struct Case {
    const char *node;
    const char *service;
    int32_t result;
  };
  const Case kCases[] = {
      {"127.0.0.1", "902", 0},
      {"mixed.test", "902", 0},
      {"127.0.0.1", "http", WSAHOST_NOT_FOUND},
      {"::1", "ftp", WSAHOST_NOT_FOUND},
      {"mixed.test", "http", WSAHOST_NOT_FOUND},
      {"127.0.0.1", "90a", WSAHOST_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.node << " " << c.service);
    int32_t result = -1;
    LookUp(c.node, c.service, WS_AI_NUMERICSERV, &result);
    EXPECT_EQ(result, c.result);
  }
  // Without the flag a service name is looked up, whatever this machine's service table says.
  int32_t result = -1;
  LookUp("127.0.0.1", "90a", 0, &result);
  EXPECT_NE(result, WSAHOST_NOT_FOUND);
}

TEST_F(Win32SocketTest, GetAddrInfoAddrConfigKeepsTheConfiguredFamilies) {
  ASSERT_TRUE(StandIn_WriteState("hosts", "v6only.test=::1\nmixed.test=127.0.0.1,::1\n"));
  const std::vector<int32_t> kBoth = {WS_AF_INET, WS_AF_INET6};
  struct Case {
    const char *configured;  // nullptr: no state file, this machine's interfaces
    const char *node;
    int32_t flags;
    int32_t result;
    std::vector<int32_t> families;
  };
  const Case kCases[] = {
      {"ipv4", "mixed.test", WS_AI_ADDRCONFIG, 0, {WS_AF_INET}},
      {"ipv4", "v6only.test", WS_AI_ADDRCONFIG, WSAHOST_NOT_FOUND, {}},
      {"ipv4", "::1", WS_AI_ADDRCONFIG, WSAHOST_NOT_FOUND, {}},
      {"ipv4", "mixed.test", 0, 0, kBoth},  // the flag asks for it
      {"ipv6", "mixed.test", WS_AI_ADDRCONFIG, 0, {WS_AF_INET6}},
      {"ipv6", "127.0.0.1", WS_AI_ADDRCONFIG | WS_AI_NUMERICHOST, WSAHOST_NOT_FOUND, {}},
      {"ipv4, ipv6\n", "mixed.test", WS_AI_ADDRCONFIG, 0, kBoth},
      {"", "mixed.test", WS_AI_ADDRCONFIG, WSAHOST_NOT_FOUND, {}},
      // Loopback counts: the testbed's peers stay reachable on any machine.
      {nullptr, "127.0.0.1", WS_AI_ADDRCONFIG, 0, {WS_AF_INET}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << (c.configured != nullptr ? c.configured : "(machine)") << " "
                                    << c.node << " " << c.flags);
    if (c.configured != nullptr) {
      ASSERT_TRUE(StandIn_WriteState("addrconfig", c.configured));
    } else {
      ASSERT_TRUE(StandIn_RemoveState("addrconfig"));
    }
    int32_t result = -1;
    EXPECT_EQ(LookUp(c.node, "902", c.flags, &result), c.families);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(Win32SocketTest, GetAddrInfoAddressConnects) {
  WsSockAddrIn address;
  SOCKET listener = Listen(&address);
  std::string port = std::to_string(ntohs(address.sin_port));
  WsAddrInfo hints = {};
  hints.ai_family = WS_AF_INET;
  hints.ai_socktype = WS_SOCK_STREAM;
  WsAddrInfo *list = nullptr;
  ASSERT_EQ(Ws_getaddrinfo("127.0.0.1", port.c_str(), &hints, &list), 0);
  SOCKET s = Ws_socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  EXPECT_EQ(Ws_connect(s, list->ai_addr, static_cast<int32_t>(list->ai_addrlen)), 0);
  Ws_freeaddrinfo(list);
  Ws_closesocket(s);
  Ws_closesocket(listener);
}

}  // namespace
