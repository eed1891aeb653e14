/*
 * One accepted connection of a testbed peer: a socket read and written in the clear, or through a
 * server-side TLS session set up on it and ended again (the socket stays open), so one
 * connection can carry a plain greeting, a TLS dialogue and a plain or TLS service afterwards.
 *
 * Every wait is bounded by the time-out given and by the stop flag; a failed read or write
 * leaves the stream failed. One thread at a time, but for a plain stream, which one thread may
 * write while another reads.
 */
#pragma once

#include <openssl/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Testbed {

class HostStream {
 public:
  /* Takes the socket; `stop` (may be NULL) ends every wait early. */
  HostStream(int fd, const std::atomic<bool> *stop);
  ~HostStream();
  HostStream(const HostStream &) = delete;
  HostStream &operator=(const HostStream &) = delete;

  int GetFd() const { return fd_; }
  bool IsTls() const { return ssl_ != nullptr; }

  /* Server handshake with the context's certificate; false (and the stream failed) on failure. */
  bool StartTls(SSL_CTX *context, uint32_t timeoutMs);
  /* Drops the TLS session without a close alert: the peer goes on on the bare socket. */
  void EndTls();

  /* Waits until bytes can be read; false on time-out, stop or error. */
  bool WaitReadable(uint32_t timeoutMs);
  /* Exactly `length` bytes, each piece within timeoutMs; false on EOF, error, time-out, stop. */
  bool ReadExact(void *buffer, size_t length, uint32_t timeoutMs);
  /* Up to `length` bytes as they come (at least 1); 0 on EOF, error, time-out or stop. */
  size_t ReadSome(void *buffer, size_t length, uint32_t timeoutMs);
  /* Every byte, or false. */
  bool Write(const void *data, size_t length);
  /* Every byte of the pieces, in order, gathered straight from where they lie; or false. */
  bool WriteGather(const iovec *pieces, size_t count);
  /* Shuts the socket down in both directions (the peer sees EOF); later calls fail. */
  void Shutdown();

 private:
  bool WaitFor(short events, uint32_t timeoutMs);
  int fd_;
  SSL *ssl_ = nullptr;
  const std::atomic<bool> *stop_;
  std::atomic<bool> failed_{false};
};

}  // namespace Testbed
