/*
 * A peer on 127.0.0.1 that answers one connection with the input: it sends the bytes, half-closes
 * and reads what the client still sends until the client closes, so that the client sees the
 * input and then the end of the stream, as from a server that said all it had; clients of the
 * Win32 stand-in's sockets connect to it with FuzzPeer_Connect.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "win32/win32Socket.h"

struct FuzzPeer {
  int listener = -1;
  int32_t port = 0; /* host order */
};

/* Listens on an ephemeral port; a failure stops the fuzzer. */
inline FuzzPeer FuzzPeer_Listen() {
  FuzzPeer peer;
  peer.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (peer.listener < 0 ||
      bind(peer.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(peer.listener, 4) != 0 ||
      getsockname(peer.listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    abort();
  }
  peer.port = ntohs(address.sin_port);
  return peer;
}

/* Answers the next connection on a thread of its own, which the caller joins once its client
 * has closed the connection. */
inline std::thread FuzzPeer_Answer(const FuzzPeer &peer, const uint8_t *data, size_t size) {
  return std::thread([listener = peer.listener, data, size] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      abort();
    }
    for (size_t at = 0; at < size;) {
      ssize_t put = send(fd, data + at, size - at, MSG_NOSIGNAL);
      if (put <= 0) {
        break;  // the client has closed: it refused what came
      }
      at += static_cast<size_t>(put);
    }
    shutdown(fd, SHUT_WR);
    char chunk[1024];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
  });
}

/* Starts the Win32 stand-in's sockets and listens; a failure stops the fuzzer. */
inline FuzzPeer FuzzPeer_ListenForWsClients() {
  WSADATA wsa;
  if (WSAStartup(0x0202, &wsa) != 0) {
    abort();
  }
  return FuzzPeer_Listen();
}

/* A client socket of the Win32 stand-in connected to the peer; a failure stops the fuzzer. */
inline SOCKET FuzzPeer_Connect(const FuzzPeer &peer) {
  SOCKET client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = static_cast<uint16_t>(((peer.port & 0xff) << 8) | ((peer.port >> 8) & 0xff));
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  if (client == INVALID_SOCKET ||
      Ws_connect(client, reinterpret_cast<WsSockAddr *>(&address), sizeof address) != 0) {
    abort();
  }
  return client;
}
