/*
 * A bare NFC client for the tests of the simulated host: the scripted peer's 264-byte messages
 * (tests/support/nfcScriptedPeer.h), the file service's requests and a raw stream with bounded
 * waits, in the clear or over TLS, so that the host's tests do not lean on the system's client
 * code.
 */
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "nfclib/nfcCompress.h"
#include "support/nfcScriptedPeer.h"

namespace NfcPeer {

using NfcScriptedPeer::kMessageSize;
using Msg = NfcScriptedPeer::RawMessage;
constexpr int kWaitMs = 10000;

inline uint32_t Le32(const std::string &bytes, size_t offset) {
  return static_cast<uint32_t>(NfcScriptedPeer::GetLE(
      reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), offset, 4));
}

/* The requests of the file service. */
inline Msg Open(const std::string &path, uint32_t flags = 0) {
  return Msg(21).Set32(4, static_cast<uint32_t>(path.size() + 1)).Set32(8, flags);
}
inline std::string WithNul(const std::string &text) {
  return text + std::string(1, '\0');
}
inline Msg Io(bool write, uint64_t offset, uint32_t length) {
  return Msg(23).Set8(4, write ? 1 : 0).Set64(8, offset).Set32(16, length);
}
inline Msg IoEx(bool write, uint32_t compression, uint64_t offset, uint32_t dataLength,
                uint32_t uncompressed) {
  return Msg(46)
      .Set8(4, write ? 1 : 0)
      .Set32(8, compression)
      .Set64(12, offset)
      .Set32(20, dataLength)
      .Set32(24, uncompressed);
}

/* Data compressed in a type by the system's codecs, sized by their worst case; false when the
 * codec refuses (the output would not fit). */
inline bool Compress(uint32_t type, const std::string &data, std::string *out) {
  bool overflow = false;
  out->assign(NfcFssrvrCompressOutputMaxSize(type, static_cast<uint32_t>(data.size()), &overflow),
              '\0');
  uint32_t size = 0;
  bool done = NfcFssrvrCompress(type, data.data(), static_cast<uint32_t>(data.size()), out->data(),
                                static_cast<uint32_t>(out->size()), &size);
  out->resize(size);
  return done && !overflow;
}

/*
 * The client end of one connection: raw bytes with bounded waits, in the clear or through a TLS
 * session that can end without a close alert (the bare socket goes on), as the daemon's
 * hand-over wants.
 */
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    EndTls();
    SSL_CTX_free(context_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  int Fd() const { return fd_; }
  /* A client handshake that trusts any certificate; its SHA-1 thumbprint through `thumbprint`. */
  bool StartTls(std::string *thumbprint = nullptr) {
    timeval limit = {kWaitMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (context_ == nullptr) {
      context_ = SSL_CTX_new(TLS_client_method());
    }
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      return false;
    }
    X509 *cert = SSL_get1_peer_certificate(ssl_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool hashed = cert != nullptr && X509_digest(cert, EVP_sha1(), digest, &length) == 1;
    X509_free(cert);
    if (thumbprint != nullptr && hashed) {
      static const char kHex[] = "0123456789abcdef";
      thumbprint->clear();
      for (unsigned int i = 0; i < length; i++) {
        *thumbprint += std::string(i == 0 ? "" : ":") + kHex[digest[i] >> 4] + kHex[digest[i] & 15];
      }
    }
    return hashed;
  }
  void EndTls() {
    if (ssl_ != nullptr) {
      SSL_set_quiet_shutdown(ssl_, 1);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  void SendBytes(const std::string &bytes) {
    if (ssl_ != nullptr) {
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
                static_cast<int>(bytes.size()));
      return;
    }
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void Send(const Msg &message, const std::string &bulk = "") {
    SendBytes(std::string(std::begin(message.bytes), std::end(message.bytes)) + bulk);
  }
  /* Exactly `length` bytes, or fewer when the stream ends or nothing comes in time. */
  std::string Receive(size_t length) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < length) {
      pollfd p = {fd_, POLLIN, 0};
      if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&p, 1, kWaitMs) <= 0) {
        break;
      }
      size_t piece = std::min(sizeof(buffer), length - bytes.size());
      ssize_t got = ssl_ != nullptr ? SSL_read(ssl_, buffer, static_cast<int>(piece))
                                    : ::recv(fd_, buffer, piece, 0);
      if (got <= 0) {
        break;
      }
      bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
  }
  bool ReceiveMessage(Msg *message) {
    std::string bytes = Receive(kMessageSize);
    if (bytes.size() != kMessageSize) {
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), message->bytes);
    return true;
  }
  /* One line with its CR LF ("" when none comes). */
  std::string Line() {
    std::string line;
    while (line.size() < 4096 && (line.empty() || line.back() != '\n')) {
      std::string byte = Receive(1);
      if (byte.empty()) {
        return "";
      }
      line += byte;
    }
    return line;
  }
  /* True when the peer closed: the stream ends with nothing more on it. */
  bool AtEnd() {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) {
      return false;
    }
    char byte;
    return (ssl_ != nullptr ? SSL_read(ssl_, &byte, 1) : ::recv(fd_, &byte, 1, 0)) <= 0;
  }

 private:
  int fd_;
  SSL_CTX *context_ = nullptr;
  SSL *ssl_ = nullptr;
};

/* An error reply as it travelled. */
struct ErrorReply {
  uint32_t type = 0;
  uint32_t kind = 0;
  uint32_t code = 0;
  std::string text;  // without its NUL
};

inline ErrorReply ReceiveError(Stream &stream) {
  ErrorReply error;
  Msg reply;
  if (!stream.ReceiveMessage(&reply)) {
    error.type = UINT32_MAX;
    return error;
  }
  error.type = reply.Type();
  error.kind = reply.Get32(4);
  error.code = reply.Get32(8);
  uint32_t length = reply.Get32(12);
  if (error.type == 20 && length > 0 && length < 65536) {
    std::string text = stream.Receive(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.back(), '\0') << "the text's length counts its NUL";
    error.text = text.substr(0, text.size() - 1);
  }
  return error;
}

}  // namespace NfcPeer
