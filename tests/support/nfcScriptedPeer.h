/*
 * The scripted NFC peer for tests of the NFC client and of the simulated host: raw 264-byte
 * messages built and read with the peer's own little-endian helpers, never with the client's
 * encoder, so that a symmetric misreading fails; raw reads and writes on a stand-in socket; and a
 * Peer, a connected loopback socket pair whose client end is a plain NfcSession
 * (NfcNet_SessionFromFd) and whose server end a script reads and writes on a thread of its own.
 *
 * Every wait of the peer is bounded (a safety net against a hung client, not a timing check): a
 * read that gets nothing within it fails.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcMessage.h"
#include "nfclib/nfcSession.h"
#include "support/nfcLoopbackPair.h"
#include "win32/win32Socket.h"

namespace NfcScriptedPeer {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMessageSize = 264;
constexpr uint32_t kWaitLimitMs = 30000;

inline void PutLE(uint8_t *bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

/* The field's value; bytes past `size` read as zero. */
inline uint64_t GetLE(const uint8_t *bytes, size_t size, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && offset + i < size; i++) {
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

inline uint64_t GetLE(const Bytes &bytes, size_t offset, size_t width) {
  return GetLE(bytes.data(), bytes.size(), offset, width);
}

inline uint32_t U32(const Bytes &bytes, size_t offset) {
  return static_cast<uint32_t>(GetLE(bytes, offset, 4));
}

inline uint64_t U64(const Bytes &bytes, size_t offset) {
  return GetLE(bytes, offset, 8);
}

/* One message built and read field by field: the type in bytes 0-3, zeros elsewhere. */
struct RawMessage {
  uint8_t bytes[kMessageSize] = {};

  explicit RawMessage(uint32_t type = 0) { Set32(0, type); }
  RawMessage &Set8(size_t offset, uint8_t value) { return Set(offset, value, 1); }
  RawMessage &Set16(size_t offset, uint16_t value) { return Set(offset, value, 2); }
  RawMessage &Set32(size_t offset, uint32_t value) { return Set(offset, value, 4); }
  RawMessage &Set64(size_t offset, uint64_t value) { return Set(offset, value, 8); }
  RawMessage &SetText(size_t offset, const std::string &text) {
    EXPECT_LE(offset + text.size(), kMessageSize);
    memcpy(bytes + offset, text.data(), std::min(text.size(), kMessageSize - offset));
    return *this;
  }
  uint8_t Get8(size_t offset) const { return static_cast<uint8_t>(Get(offset, 1)); }
  uint32_t Get32(size_t offset) const { return static_cast<uint32_t>(Get(offset, 4)); }
  uint64_t Get64(size_t offset) const { return Get(offset, 8); }
  uint32_t Type() const { return Get32(0); }

 private:
  RawMessage &Set(size_t offset, uint64_t value, size_t width) {
    EXPECT_LE(offset + width, kMessageSize);
    if (offset + width <= kMessageSize) {
      PutLE(bytes, offset, value, width);
    }
    return *this;
  }
  uint64_t Get(size_t offset, size_t width) const {
    return GetLE(bytes, kMessageSize, offset, width);
  }
};

/* One field of a message: its offset, width in bytes and value. */
struct Field {
  size_t offset;
  size_t width;
  uint64_t value;
};

/* A 264-byte message: the type in bytes 0-3, the fields, zeros elsewhere. */
inline Bytes Message(uint32_t type, std::initializer_list<Field> fields = {}) {
  Bytes message(kMessageSize, 0);
  PutLE(message.data(), 0, type, 4);
  for (const Field &field : fields) {
    PutLE(message.data(), field.offset, field.value, field.width);
  }
  return message;
}

/* Bytes of a text with its NUL. */
inline Bytes WithNul(const std::string &text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

/* Checks a captured message against its non-zero bytes {offset: value}; all others are zero. */
inline void ExpectMessageBytes(const Bytes &got, const std::map<size_t, uint8_t> &nonZero) {
  ASSERT_EQ(got.size(), kMessageSize);
  for (size_t i = 0; i < kMessageSize; i++) {
    auto it = nonZero.find(i);
    uint8_t expected = it == nonZero.end() ? 0 : it->second;
    EXPECT_EQ(got[i], expected) << "byte " << i;
  }
}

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
  SocketPair pair;
  EXPECT_TRUE(NfcLoopbackPair(&pair.client, &pair.peer)) << "no loopback connection";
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

/* Exactly `length` bytes, or false on EOF, error or nothing within the wait limit. */
inline bool ReadExact(SOCKET socket, void *buffer, size_t length) {
  auto *out = static_cast<char *>(buffer);
  while (length > 0) {
    if (!Readable(socket, kWaitLimitMs)) {
      return false;
    }
    int32_t piece = length > (1u << 30) ? (1 << 30) : static_cast<int32_t>(length);
    int32_t got = Ws_recv(socket, out, piece, 0);
    if (got <= 0) {
      return false;
    }
    out += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

inline bool ReadMessage(SOCKET socket, RawMessage *message) {
  return ReadExact(socket, message->bytes, kMessageSize);
}

inline bool WriteAll(SOCKET socket, const void *data, size_t length) {
  const auto *in = static_cast<const char *>(data);
  while (length > 0) {
    int32_t piece = length > (1u << 30) ? (1 << 30) : static_cast<int32_t>(length);
    int32_t sent = Ws_send(socket, in, piece, 0);
    if (sent <= 0) {
      return false;
    }
    in += sent;
    length -= static_cast<size_t>(sent);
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
  return Readable(socket, kWaitLimitMs) && Ws_recv(socket, &byte, 1, 0) == 0;
}

/* True when the connection ends (closed or reset) after whatever bytes are still on it. */
inline bool EndsAfterDraining(SOCKET socket) {
  char buffer[4096];
  for (int i = 0; i < 256 && Readable(socket, kWaitLimitMs); i++) {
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

class Peer {
 public:
  Peer() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(0x0202, &data), 0);
    SOCKET client;
    if (!NfcLoopbackPair(&client, &server_)) {
      ADD_FAILURE() << "no loopback connection";
      return;
    }
    EXPECT_EQ(NfcNet_SessionFromFd(&session_, false, false, client, nullptr), NFC_SUCCESS);
  }

  ~Peer() {
    Finish();
    CloseSession();
    if (server_ != INVALID_SOCKET) {
      Ws_closesocket(server_);
    }
    WSACleanup();
  }

  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  NfcSession *Session() const { return session_; }

  /* Runs the server's script on its own thread; Finish waits for it. */
  void Serve(std::function<void(Peer &)> script) {
    Finish();
    thread_ = std::thread([this, script] { script(*this); });
  }
  void Finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  /* Closes the client's session (it sends the session end of a greeted session). */
  void CloseSession() {
    if (session_ != nullptr) {
      NfcSessionClose(session_);
      session_ = nullptr;
    }
  }

  /* Exactly `length` bytes, or false (EOF, error, or nothing within the wait limit). */
  bool ReadExact(void *buffer, size_t length) {
    return NfcScriptedPeer::ReadExact(server_, buffer, length);
  }

  Bytes Read(size_t length) {
    Bytes bytes(length);
    if (!ReadExact(bytes.data(), length)) {
      ADD_FAILURE() << "the peer did not get " << length << " bytes";
      return {};
    }
    return bytes;
  }
  Bytes ReadMessage() { return Read(kMessageSize); }

  bool Write(const void *data, size_t length) { return WriteAll(server_, data, length); }
  bool Write(const Bytes &bytes) { return Write(bytes.data(), bytes.size()); }
  void WriteMessage(uint32_t type, std::initializer_list<Field> fields = {}) {
    EXPECT_TRUE(Write(Message(type, fields)));
  }
  /* An error reply (type 20) of a kind and code with its text and NUL. */
  void WriteError(uint32_t kind, uint32_t code, const std::string &text) {
    WriteMessage(20, {{4, 4, kind}, {8, 4, code}, {12, 4, text.size() + 1}});
    EXPECT_TRUE(Write(WithNul(text)));
  }

  /* Bytes the client sent that the server has not read (the client's call has returned). */
  uint32_t Pending() {
    uint32_t count = 0;
    EXPECT_EQ(Ws_ioctlsocket(server_, WS_FIONREAD, &count), 0);
    return count;
  }

  /* Ends the server's sending side: the client sees the stream end after what was sent. */
  void ShutdownWrite() { EXPECT_EQ(Ws_shutdown(server_, WS_SD_SEND), 0); }

  /* Closes the server's end: the client sees the connection end. */
  void CloseServer() {
    Ws_closesocket(server_);
    server_ = INVALID_SOCKET;
  }

 private:
  SOCKET server_ = INVALID_SOCKET;
  NfcSession *session_ = nullptr;
  std::thread thread_;
};

/* A request as the peer reads it: the message and the bulk bytes its fields announce. */
struct Request {
  Bytes message;
  Bytes bulk;
};

inline Request ReadRequest(Peer &peer) {
  Request request{peer.ReadMessage(), {}};
  if (request.message.empty()) {
    return request;
  }
  size_t bulk = 0;
  switch (U32(request.message, 0)) {
    case 21:  // open: the name
    case 29:  // disk-database get: the key
    case 30:  // disk-database set: key and value
    case 42:
      bulk = U32(request.message, 4);
      break;
    case 23:  // I/O: a write's data
      bulk = request.message[4] != 0 ? U32(request.message, 16) : 0;
      break;
    case 46:  // extended I/O: a write's data
      bulk = request.message[4] != 0 ? U32(request.message, 20) : 0;
      break;
    default:
      break;
  }
  request.bulk = peer.Read(bulk);
  return request;
}

}  // namespace NfcScriptedPeer
