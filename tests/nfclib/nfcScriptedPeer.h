/*
 * A scripted server for tests of the NFC client: a connected loopback socket pair, whose client
 * end is a plain NfcSession (NfcNet_SessionFromFd) and whose server end a script reads and writes
 * as raw bytes on a thread of its own. The peer builds and reads its messages with its own
 * little-endian helpers, never with the client's encoder, so that a symmetric misreading fails.
 *
 * Every wait of the server end is bounded (a safety net against a hung client, not a timing
 * check): a read that gets nothing within it fails the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcLoopbackPair.h"
#include "nfclib/nfcMessage.h"
#include "nfclib/nfcSession.h"
#include "win32/win32Socket.h"

namespace NfcScriptedPeer {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMessageSize = 264;
constexpr int32_t kWaitLimitSeconds = 30;

inline void PutLE(uint8_t *bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint64_t GetLE(const Bytes &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); i++) {
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

inline uint32_t U32(const Bytes &bytes, size_t offset) {
  return static_cast<uint32_t>(GetLE(bytes, offset, 4));
}

inline uint64_t U64(const Bytes &bytes, size_t offset) {
  return GetLE(bytes, offset, 8);
}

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
    auto *out = static_cast<char *>(buffer);
    while (length > 0) {
      if (!WaitReadable()) {
        return false;
      }
      int32_t piece = length > (1u << 30) ? (1 << 30) : static_cast<int32_t>(length);
      int32_t got = Ws_recv(server_, out, piece, 0);
      if (got <= 0) {
        return false;
      }
      out += got;
      length -= static_cast<size_t>(got);
    }
    return true;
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

  bool Write(const void *data, size_t length) {
    const auto *in = static_cast<const char *>(data);
    while (length > 0) {
      int32_t piece = length > (1u << 30) ? (1 << 30) : static_cast<int32_t>(length);
      int32_t sent = Ws_send(server_, in, piece, 0);
      if (sent <= 0) {
        return false;
      }
      in += sent;
      length -= static_cast<size_t>(sent);
    }
    return true;
  }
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

  /* Closes the server's end: the client sees the connection end. */
  void CloseServer() {
    Ws_closesocket(server_);
    server_ = INVALID_SOCKET;
  }

 private:
  bool WaitReadable() {
    WsFdSet set;
    Ws_FdZero(&set);
    Ws_FdSet(server_, &set);
    WsTimeval limit{kWaitLimitSeconds, 0};
    return Ws_select(0, &set, nullptr, nullptr, &limit) == 1;
  }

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
