/* A connected pair of stand-in sockets on 127.0.0.1, for tests and benchmarks of the NFC client. */
#pragma once

#include <cstdint>

#include "win32/win32Socket.h"

/* The two ends of a new TCP connection over 127.0.0.1; false (nothing left open) on failure. */
inline bool NfcLoopbackPair(SOCKET *client, SOCKET *server) {
  *client = INVALID_SOCKET;
  *server = INVALID_SOCKET;
  SOCKET listener = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    return false;
  }
  WsSockAddrIn address{};
  address.sin_family = WS_AF_INET;
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  int32_t length = sizeof address;
  auto *any = reinterpret_cast<WsSockAddr *>(&address);
  bool ok = Ws_bind(listener, any, sizeof address) == 0 && Ws_listen(listener, 1) == 0 &&
            Ws_getsockname(listener, any, &length) == 0;
  if (ok) {
    *client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    ok = *client != INVALID_SOCKET && Ws_connect(*client, any, sizeof address) == 0;
  }
  if (ok) {
    *server = Ws_accept(listener, nullptr, nullptr);
    ok = *server != INVALID_SOCKET;
  }
  Ws_closesocket(listener);
  if (!ok && *client != INVALID_SOCKET) {
    Ws_closesocket(*client);
    *client = INVALID_SOCKET;
  }
  return ok;
}
