/*
 * The peer side of NFC session tests: a connected pair of stand-in sockets on 127.0.0.1 and raw
 * 264-byte messages built and read here, independently of the client's message code; and a
 * session's last error.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nfclib/nfcSession.h"
#include "win32/win32Socket.h"

namespace nfcTest {

constexpr size_t kMessageSize = 264;
// Bounds the peer's waits so that a broken client fails the test instead of hanging it.
constexpr uint32_t kPeerWaitMs = 20000;

struct RawMessage {
  uint8_t bytes[kMessageSize] = {};

  explicit RawMessage(uint32_t type = 0) { PutU32(0, type); }
  void PutU32(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; i++) {
      bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  uint32_t GetU32(size_t offset) const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++) {
      value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
  }
  uint32_t Type() const { return GetU32(0); }
  void PutText(size_t offset, const std::string &text) {
    memcpy(bytes + offset, text.data(), text.size());
  }
};

inline uint16_t Swap16(uint16_t value) {
  return static_cast<uint16_t>(((value & 0xff) << 8) | (value >> 8));
}

/* A listening socket on 127.0.0.1 and its port. */
inline SOCKET Listen(uint16_t *port) {
  SOCKET listener = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  EXPECT_NE(listener, INVALID_SOCKET);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  EXPECT_EQ(Ws_bind(listener, reinterpret_cast<WsSockAddr *>(&address), sizeof address), 0);
  EXPECT_EQ(Ws_listen(listener, 4), 0);
  int32_t size = sizeof address;
  EXPECT_EQ(Ws_getsockname(listener, reinterpret_cast<WsSockAddr *>(&address), &size), 0);
  *port = Swap16(address.sin_port);
  return listener;
}

/* The two ends of one loopback TCP connection. */
struct SocketPair {
  SOCKET client = INVALID_SOCKET;
  SOCKET peer = INVALID_SOCKET;
};

inline SocketPair MakePair() {
  uint16_t port = 0;
  SOCKET listener = Listen(&port);
  SocketPair pair;
  pair.client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = Swap16(port);
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  EXPECT_EQ(Ws_connect(pair.client, reinterpret_cast<WsSockAddr *>(&address), sizeof address), 0);
  pair.peer = Ws_accept(listener, nullptr, nullptr);
  EXPECT_NE(pair.peer, INVALID_SOCKET);
  Ws_closesocket(listener);
  return pair;
}

/* Whether bytes (or EOF) can be read within the time; 0 ms asks without waiting. */
inline bool Readable(SOCKET socket, uint32_t timeoutMs) {
  WsFdSet set;
  Ws_FdZero(&set);
  Ws_FdSet(socket, &set);
  WsTimeval timeout = {static_cast<int32_t>(timeoutMs / 1000),
                       static_cast<int32_t>((timeoutMs % 1000) * 1000)};
  return Ws_select(0, &set, nullptr, nullptr, &timeout) > 0;
}

/* Exactly `length` bytes, or false on EOF, error or the peer's bound. */
inline bool ReadExact(SOCKET socket, void *buffer, size_t length) {
  char *bytes = static_cast<char *>(buffer);
  size_t got = 0;
  while (got < length) {
    if (!Readable(socket, kPeerWaitMs)) {
      return false;
    }
    int32_t n = Ws_recv(socket, bytes + got, static_cast<int32_t>(length - got), 0);
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

inline bool ReadMessage(SOCKET socket, RawMessage *message) {
  return ReadExact(socket, message->bytes, kMessageSize);
}

inline bool WriteAll(SOCKET socket, const void *data, size_t length) {
  const char *bytes = static_cast<const char *>(data);
  size_t sent = 0;
  while (sent < length) {
    int32_t n = Ws_send(socket, bytes + sent, static_cast<int32_t>(length - sent), 0);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteMessage(SOCKET socket, const RawMessage &message) {
  return WriteAll(socket, message.bytes, kMessageSize);
}

/* True when the peer has nothing to read now and the connection is still open. */
inline bool Quiet(SOCKET socket) {
  return !Readable(socket, 0);
}

/* True when the next read sees the connection's end. */
inline bool AtEof(SOCKET socket) {
  char byte;
  return Readable(socket, kPeerWaitMs) && Ws_recv(socket, &byte, 1, 0) == 0;
}

/* True when the connection ends (closed or reset) after whatever bytes are still on it. */
inline bool EndsAfterDraining(SOCKET socket) {
  char buffer[4096];
  for (int i = 0; i < 256 && Readable(socket, kPeerWaitMs); i++) {
    int32_t n = Ws_recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return n == 0 || WSAGetLastError() == WSAECONNRESET;
    }
  }
  return false;
}

inline std::string LastErrorText(NfcSession *session) {
  char text[NFC_ERROR_TEXT_SIZE];
  NfcGetSessionError(session, text, sizeof text);
  return text;
}

}  // namespace nfcTest
