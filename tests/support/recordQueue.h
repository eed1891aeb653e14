/*
 * Records that peer threads hand to a test (a service handler's findings, for example), taken
 * in order with a bounded wait, so that a test never sleeps and never hangs on a peer that
 * failed.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

template <class Record>
class RecordQueue {
 public:
  void Add(Record record) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(std::move(record));
    changed_.notify_all();
  }
  /* The oldest record, waiting for one up to 10 s; false when none came. */
  bool Next(Record *out) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::seconds(10), [this] { return !records_.empty(); })) {
      return false;
    }
    *out = std::move(records_.front());
    records_.pop_front();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Record> records_;
};
