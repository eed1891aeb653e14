/*
 * The writing side of a testbed peer's stream: replies gathered from their own bytes and from the
 * buffers their data was read into (no copy), sent in order from a thread of their own while the
 * peer goes on reading requests and the disk, as a real host overlaps the two.
 */
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testbed/hostStream.h"

namespace Testbed {

/* Bytes to go out together: spans of its own bytes and of buffers it keeps alive until sent. */
class Outgoing {
 public:
  Outgoing() = default;
  explicit Outgoing(std::vector<uint8_t> bytes);
  /* Copies the bytes in after what is there. */
  void Append(const void *data, size_t size);
  /* Sends `size` bytes from where they lie; `owner` keeps them there until sent. */
  void Refer(const void *data, size_t size, std::shared_ptr<const void> owner);
  /* Copies the bytes in before everything else. */
  void Prepend(const void *data, size_t size);
  /* The own bytes as first appended (a reply's first frame), to amend in place. */
  uint8_t *Head() { return own_.data(); }
  size_t HeadSize() const { return own_.size(); }
  /* Adds the spans' places, valid until this changes or goes. */
  void AddTo(std::vector<iovec> *pieces) const;

 private:
  struct Span {
    const void *external;  // NULL: own bytes from `offset`
    size_t offset;
    size_t size;
  };
  /* Adds the bytes to the own ones; where they start. */
  size_t Keep(const void *data, size_t size);
  std::vector<uint8_t> own_;
  std::vector<Span> spans_;
  std::vector<std::shared_ptr<const void>> owners_;
};

class StreamSender {
 public:
  /* A TLS session serves one thread at a time: on a TLS stream the caller's thread sends. */
  explicit StreamSender(HostStream &stream);
  /* Sends what is queued, then stops. */
  ~StreamSender();
  StreamSender(const StreamSender &) = delete;
  StreamSender &operator=(const StreamSender &) = delete;

  /* Queues the batch (waiting while a few are queued already); false once a send failed. */
  bool Send(std::vector<Outgoing> batch);
  /* Waits until everything queued is sent; false when a send failed. */
  bool Drain();

 private:
  void Loop();
  bool Write(const std::vector<Outgoing> &batch);

  HostStream &stream_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<Outgoing>> queue_;
  std::vector<iovec> pieces_;
  bool busy_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace Testbed
