/* One accepted connection of a testbed peer; see hostStream.h. */
#include "testbed/hostStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <vector>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr int kPollSliceMs = 10;
/* Pieces shorter than this are joined into one TLS write. */
constexpr size_t kTlsJoin = 16384;

}  // namespace

HostStream::HostStream(int fd, const std::atomic<bool> *stop) : fd_(fd), stop_(stop) {
  // TLS writes go through the library's own send, without MSG_NOSIGNAL: a write to a connection
  // the peer (or Stop) closed must fail, not end the process. A handler already installed stays.
  struct sigaction current = {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

HostStream::~HostStream() {
  EndTls();
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool HostStream::WaitFor(short events, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (stop_ == nullptr || !stop_->load()) {
    pollfd p = {fd_, events, 0};
    // A wait of 0 ms only asks: no slice is slept then.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, kPollSliceMs)));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

bool HostStream::WaitReadable(uint32_t timeoutMs) {
  if (failed_) {
    return false;
  }
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
    return true;
  }
  return WaitFor(POLLIN, timeoutMs);
}

bool HostStream::StartTls(SSL_CTX *context, uint32_t timeoutMs) {
  if (failed_ || ssl_ != nullptr) {
    return false;
  }
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    failed_ = true;
    return false;
  }
  // A blocking socket whose reads give up after a slice: TLS then reports "want read" instead of
  // waiting inside a record for ever, and the waits here bound a peer that stalls mid-record.
  timeval slice = {0, kPollSliceMs * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice));
  /* Poll first so a silent client cannot hold the handshake for ever. */
  while (true) {
    if (!WaitFor(POLLIN, timeoutMs)) {
      failed_ = true;
      return false;
    }
    int result = SSL_accept(ssl_);
    if (result == 1) {
      return true;
    }
    int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      failed_ = true;
      return false;
    }
  }
}

void HostStream::EndTls() {
  if (ssl_ != nullptr) {
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

size_t HostStream::ReadSome(void *buffer, size_t length, uint32_t timeoutMs) {
  if (failed_ || length == 0) {
    return 0;
  }
  int piece = static_cast<int>(length > INT_MAX ? INT_MAX : length);
  while (true) {
    if (!WaitReadable(timeoutMs)) {
      failed_ = true;
      return 0;
    }
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, buffer, piece);
      if (got > 0) {
        return static_cast<size_t>(got);
      }
      int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        continue;
      }
      ERR_clear_error();
    } else {
      ssize_t got = ::recv(fd_, buffer, static_cast<size_t>(piece), 0);
      if (got > 0) {
        return static_cast<size_t>(got);
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
    }
    failed_ = true;
    return 0;
  }
}

bool HostStream::ReadExact(void *buffer, size_t length, uint32_t timeoutMs) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < length) {
    size_t got = ReadSome(bytes + done, length - done, timeoutMs);
    if (got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

bool HostStream::Write(const void *data, size_t length) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  size_t done = 0;
  while (!failed_ && done < length) {
    size_t rest = length - done;
    int piece = static_cast<int>(rest > INT_MAX ? INT_MAX : rest);
    if (ssl_ != nullptr) {
      int sent = SSL_write(ssl_, bytes + done, piece);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      ERR_clear_error();
    } else {
      ssize_t sent = ::send(fd_, bytes + done, static_cast<size_t>(piece), MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
    }
    failed_ = true;
  }
  return !failed_;
}

bool HostStream::WriteGather(const iovec *pieces, size_t count) {
  if (ssl_ != nullptr) {
    // Small pieces go out together: a TLS record per frame header would cost the peer a record
    // each, where a plain socket gathers them for nothing.
    std::vector<unsigned char> joined;
    for (size_t i = 0; i < count; i++) {
      const auto *base = static_cast<const unsigned char *>(pieces[i].iov_base);
      size_t length = pieces[i].iov_len;
      if (!joined.empty() && joined.size() + length > kTlsJoin) {
        if (!Write(joined.data(), joined.size())) {
          return false;
        }
        joined.clear();
      }
      if (length >= kTlsJoin) {
        if (!Write(base, length)) {
          return false;
        }
      } else {
        joined.insert(joined.end(), base, base + length);
      }
    }
    return joined.empty() || Write(joined.data(), joined.size());
  }
  std::vector<iovec> rest(pieces, pieces + count);  // advanced in place over short sends
  size_t first = 0;
  while (!failed_) {
    while (first < rest.size() && rest[first].iov_len == 0) {
      first++;
    }
    if (first == rest.size()) {
      return true;
    }
    msghdr message = {};
    message.msg_iov = rest.data() + first;
    message.msg_iovlen = std::min<size_t>(rest.size() - first, IOV_MAX);
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      failed_ = true;
      break;
    }
    for (auto left = static_cast<size_t>(sent); left > 0; first++) {
      size_t taken = std::min(left, rest[first].iov_len);
      rest[first].iov_base = static_cast<char *>(rest[first].iov_base) + taken;
      rest[first].iov_len -= taken;
      left -= taken;
      if (rest[first].iov_len > 0) {
        break;
      }
    }
  }
  return false;
}

void HostStream::Shutdown() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
  failed_ = true;
}

}  // namespace Testbed
