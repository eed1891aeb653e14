/* The writing side of a testbed peer's stream; see streamSender.h. */
#include "testbed/streamSender.h"

#include <utility>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

/* Batches queued beyond the one being sent: enough to overlap, few enough to bound memory. */
constexpr size_t kMaxQueued = 2;

}  // namespace

Outgoing::Outgoing(std::vector<uint8_t> bytes) : own_(std::move(bytes)) {
  if (!own_.empty()) {
    spans_.push_back({nullptr, 0, own_.size()});
  }
}

size_t Outgoing::Keep(const void *data, size_t size) {
  size_t at = own_.size();
  const auto *in = static_cast<const uint8_t *>(data);
  own_.insert(own_.end(), in, in + size);
  return at;
}

void Outgoing::Append(const void *data, size_t size) {
  if (size == 0) {
    return;
  }
  size_t at = Keep(data, size);
  if (!spans_.empty() && spans_.back().external == nullptr &&
      spans_.back().offset + spans_.back().size == at) {
    spans_.back().size += size;
  } else {
    spans_.push_back({nullptr, at, size});
  }
}

void Outgoing::Refer(const void *data, size_t size, std::shared_ptr<const void> owner) {
  if (size == 0) {
    return;
  }
  spans_.push_back({data, 0, size});
  if (owners_.empty() || owners_.back() != owner) {
    owners_.push_back(std::move(owner));
  }
}

void Outgoing::Prepend(const void *data, size_t size) {
  // Kept after the own bytes, so that the head and the spans' offsets stay where they are.
  if (size > 0) {
    spans_.insert(spans_.begin(), {nullptr, Keep(data, size), size});
  }
}

void Outgoing::AddTo(std::vector<iovec> *pieces) const {
  for (const Span &span : spans_) {
    const void *base = span.external != nullptr ? span.external : own_.data() + span.offset;
    pieces->push_back({const_cast<void *>(base), span.size});
  }
}

StreamSender::StreamSender(HostStream &stream) : stream_(stream) {
  if (!stream.IsTls()) {
    thread_ = std::thread([this] { Loop(); });
  }
}

StreamSender::~StreamSender() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

bool StreamSender::Write(const std::vector<Outgoing> &batch) {
  pieces_.clear();
  for (const Outgoing &out : batch) {
    out.AddTo(&pieces_);
  }
  return stream_.WriteGather(pieces_.data(), pieces_.size());
}

bool StreamSender::Send(std::vector<Outgoing> batch) {
  if (!thread_.joinable()) {
    failed_ = failed_ || !Write(batch);
    return !failed_;
  }
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return failed_ || queue_.size() < kMaxQueued; });
  if (failed_) {
    return false;
  }
  queue_.push_back(std::move(batch));
  changed_.notify_all();
  return true;
}

bool StreamSender::Drain() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return queue_.empty() && !busy_; });
  return !failed_;
}

void StreamSender::Loop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;
    }
    std::vector<Outgoing> batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    guard.unlock();
    bool sent = !failed_ && Write(batch);
    batch.clear();  // the read buffers go back before the next batch needs them
    guard.lock();
    busy_ = false;
    if (!sent) {
      failed_ = true;
      queue_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace Testbed
