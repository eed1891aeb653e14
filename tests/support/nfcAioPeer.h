/*
 * The asynchronous NFC stream as the scripted peer speaks it: frames {u32 magic 0xA100DA7A, u32
 * type, u32 body size, u32 operation id} and a body, built and read with the peer's own
 * little-endian helpers (never the client's encoder), and the requests with the bytes that follow
 * them. Every read is bounded by the scripted peer's wait limit.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/nfcScriptedPeer.h"

namespace NfcAioPeer {

using NfcScriptedPeer::Bytes;
using NfcScriptedPeer::Field;
using NfcScriptedPeer::Peer;

constexpr uint32_t kMagic = 0xA100DA7A;
constexpr size_t kHeaderSize = 16;

/* A frame: header, then `bodySize` body bytes with the fields (body offsets), zeros elsewhere. */
inline Bytes Frame(uint32_t type, uint32_t opId, uint32_t bodySize,
                   std::initializer_list<Field> fields = {}, uint32_t magic = kMagic) {
  Bytes frame(kHeaderSize + bodySize, 0);
  NfcScriptedPeer::PutLE(frame.data(), 0, magic, 4);
  NfcScriptedPeer::PutLE(frame.data(), 4, type, 4);
  NfcScriptedPeer::PutLE(frame.data(), 8, bodySize, 4);
  NfcScriptedPeer::PutLE(frame.data(), 12, opId, 4);
  for (const Field &field : fields) {
    EXPECT_LE(field.offset + field.width, bodySize);
    NfcScriptedPeer::PutLE(frame.data(), kHeaderSize + field.offset, field.value, field.width);
  }
  return frame;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

inline Bytes Text(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

/* A request as the peer reads it. */
struct AioRequest {
  uint32_t magic = 0;
  uint32_t type = 0;
  uint32_t opId = 0;
  Bytes body;
  Bytes bulk;  // what follows the body: strings, a write's data
  bool ok = false;

  uint64_t Body(size_t offset, size_t width) const {
    return NfcScriptedPeer::GetLE(body, offset, width);
  }
};

/* One request with the bytes its body announces (types 4, 7, 10 and 11). */
inline AioRequest ReadAioRequest(Peer &peer) {
  AioRequest request;
  uint8_t header[kHeaderSize];
  if (!peer.ReadExact(header, sizeof header)) {
    return request;
  }
  request.magic = static_cast<uint32_t>(NfcScriptedPeer::GetLE(header, kHeaderSize, 0, 4));
  request.type = static_cast<uint32_t>(NfcScriptedPeer::GetLE(header, kHeaderSize, 4, 4));
  uint32_t bodySize = static_cast<uint32_t>(NfcScriptedPeer::GetLE(header, kHeaderSize, 8, 4));
  request.opId = static_cast<uint32_t>(NfcScriptedPeer::GetLE(header, kHeaderSize, 12, 4));
  if (bodySize > 64) {
    ADD_FAILURE() << "request body of " << bodySize << " bytes";
    return request;
  }
  request.body.resize(bodySize);
  if (!peer.ReadExact(request.body.data(), bodySize)) {
    return request;
  }
  size_t bulk = 0;
  switch (request.type) {
    case 4:  // path, base path
      bulk = request.Body(0, 4) + request.Body(4, 4);
      break;
    case 7:  // a write's data
      bulk = (request.Body(8, 4) & 1) != 0 ? 0 : request.Body(36, 4);
      break;
    case 10:  // key, value
      bulk = request.Body(8, 4) + request.Body(12, 4);
      break;
    case 11:  // key
      bulk = request.Body(8, 4);
      break;
    default:
      break;
  }
  request.bulk.resize(bulk);
  request.ok = peer.ReadExact(request.bulk.data(), bulk);
  return request;
}

/* The opening: the control message of type 52 and its reply, then the open-session request
 * (type 2) and its acknowledgement. Returns the open-session request. */
inline AioRequest AcceptOpen(Peer &peer) {
  Bytes open = peer.ReadMessage();
  EXPECT_EQ(NfcScriptedPeer::U32(open, 0), 52u);
  peer.WriteMessage(52);
  AioRequest session = ReadAioRequest(peer);
  EXPECT_EQ(session.type, 2u);
  EXPECT_TRUE(peer.Write(Frame(2, session.opId, 0)));
  return session;
}

/* Answers an open-disk request: handle, open type 2, flags and a geometry. */
inline void AnswerOpen(Peer &peer, const AioRequest &open, uint64_t handle, uint32_t flags,
                       uint64_t capacity) {
  EXPECT_EQ(open.type, 4u);
  EXPECT_TRUE(peer.Write(Frame(4, open.opId, 52,
                               {{8, 8, handle},
                                {16, 4, 2},
                                {20, 4, flags},
                                {28, 8, capacity},
                                {36, 4, 512},
                                {40, 4, 1024},
                                {44, 4, 16},
                                {48, 4, 63}})));
}

/* The closing: close-session request (type 3) answered, then the greeted session's end. */
inline void AnswerCloseSession(Peer &peer) {
  AioRequest close = ReadAioRequest(peer);
  EXPECT_EQ(close.type, 3u);
  EXPECT_EQ(close.body.size(), 4u);
  EXPECT_TRUE(peer.Write(Frame(3, close.opId, 0)));
}

}  // namespace NfcAioPeer
