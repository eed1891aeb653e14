/*
 * The block allocations and lazy-zero clears the simulated disk manager receives (mgmtSan.h),
 * recorded in arrival order as batches (first block, count), and what a test makes of them: a
 * fault for a chosen call or for every batch that holds a chosen block, a hook that holds a call
 * (a slow server), an allocation answer the client cannot merge, and the LUN files on which a
 * newly allocated block gets non-zero bytes until a client writes it.
 *
 * One lock of its own guards everything here, so a test reads and sets it from any thread while
 * the server answers; the hook runs without that lock (under the server's), and must not call
 * the server.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Testbed {

struct SanBlockCall {
  enum class Kind { kAllocate, kClear };
  Kind kind = Kind::kAllocate;
  int64_t firstBlock = 0;
  int64_t count = 0;
  bool operator==(const SanBlockCall &) const = default;
};

/* The bytes a newly allocated block holds on its LUN before a client writes it. */
inline constexpr uint8_t kSanAllocatedFiller = 0xA7;

class SanBlockCalls {
 public:
  using Kind = SanBlockCall::Kind;

  /* Every call received, failed ones included, in order. */
  std::vector<SanBlockCall> Received() const;
  /* The calls of one kind as (first block, count) pairs, in order. */
  std::vector<std::pair<int64_t, int64_t>> Batches(Kind kind) const;
  /* The nth call of the kind from now (1 = the next; 0 = every one) answers a fault of the wire
   * type. */
  void FailCall(Kind kind, int32_t nth, const std::string &faultType);
  /* Every call of the kind whose batch holds the block answers a fault of the wire type. */
  void FailBlock(Kind kind, int64_t block, const std::string &faultType);
  /* Allocations still change the record but answer an extent with a negative LUN offset. */
  void SetUnmergeable(bool unmergeable);
  /* Runs at every call before it is answered (see the lock rule above). */
  void SetHook(std::function<void(const SanBlockCall &)> hook);
  /* The image file of the LUN of that name; allocations on it write their filler there. */
  void SetLunFile(const std::string &lunId, const std::string &hostPath);
  /* Allocations on this LUN place block b at b × block size, not in the disk's free space: a
   * LUN that is the disk's flat extent, so the datastore's file and the LUN are one store. */
  void SetAllocateInPlace(const std::string &lunId);
  /* Forgets the calls, faults, hook and settings. */
  void Reset();

  /* ---- For the disk manager. */
  /* Records the call, runs the hook and throws the fault due (Soap::FaultError). */
  void Receive(const SanBlockCall &call);
  bool Unmergeable() const;
  /* The LUN allocations place in place, or "" when none. */
  std::string InPlaceLun() const;
  /* Writes the filler over a newly allocated range of the LUN, when its file is known. */
  void FillAllocated(const std::string &lunId, int64_t lunOffset, int64_t length) const;

 private:
  struct Failure {
    Kind kind;
    int32_t nth;    // 0: by block or every call
    int64_t block;  // -1: by count
    std::string faultType;
  };

  mutable std::mutex lock_;  // guards everything below
  std::vector<SanBlockCall> calls_;
  std::vector<Failure> failures_;
  bool unmergeable_ = false;
  std::function<void(const SanBlockCall &)> hook_;
  std::map<std::string, std::string> lunFiles_;
  std::string inPlaceLun_;
};

}  // namespace Testbed
