/* Named ranked locks over the C++ standard library's mutexes. */
#include "tandrel/tandrel.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

struct MXUserExclLock {
  std::string name;
  MX_Rank rank;
  std::mutex mutex;
};

struct MXUserRecLock {
  std::string name;
  MX_Rank rank;
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  uint32_t depth = 0;  // guarded by mutex
};

struct MXUserRWLock {
  std::string name;
  MX_Rank rank;
  std::shared_mutex mutex;
  // The mode of the last acquisition by this thread decides how ReleaseRWLock unlocks.
};

namespace {

thread_local int tlsRWWriteDepth = 0;

/* Installs a new lock in the slot unless another thread got there first. */
template <typename Lock, typename Create, typename Destroy>
Lock *CreateSingleton(std::atomic<Lock *> *slot, Create create, Destroy destroy) {
  Lock *lock = slot->load(std::memory_order_acquire);
  if (lock != nullptr) {
    return lock;
  }
  Lock *mine = create();
  if (slot->compare_exchange_strong(lock, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  destroy(mine);
  return lock;
}

}  // namespace

MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank) {
  return new MXUserExclLock{name != nullptr ? name : "", rank, {}};
}

MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank) {
  auto *lock = new MXUserRecLock;
  lock->name = name != nullptr ? name : "";
  lock->rank = rank;
  return lock;
}

MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank) {
  auto *lock = new MXUserRWLock;
  lock->name = name != nullptr ? name : "";
  lock->rank = rank;
  return lock;
}

MXUserExclLock *MXUser_CreateSingletonExclLock(std::atomic<MXUserExclLock *> *slot,
                                               const char *name, MX_Rank rank) {
  return CreateSingleton(
      slot, [&] { return MXUser_CreateExclLock(name, rank); }, MXUser_DestroyExclLock);
}

MXUserRecLock *MXUser_CreateSingletonRecLock(std::atomic<MXUserRecLock *> *slot, const char *name,
                                             MX_Rank rank) {
  return CreateSingleton(
      slot, [&] { return MXUser_CreateRecLock(name, rank); }, MXUser_DestroyRecLock);
}

MXUserRWLock *MXUser_CreateSingletonRWLock(std::atomic<MXUserRWLock *> *slot, const char *name,
                                           MX_Rank rank) {
  return CreateSingleton(
      slot, [&] { return MXUser_CreateRWLock(name, rank); }, MXUser_DestroyRWLock);
}

void MXUser_AcquireExclLock(MXUserExclLock *lock) {
  lock->mutex.lock();
}
void MXUser_ReleaseExclLock(MXUserExclLock *lock) {
  lock->mutex.unlock();
}
void MXUser_DestroyExclLock(MXUserExclLock *lock) {
  delete lock;
}

void MXUser_AcquireRecLock(MXUserRecLock *lock) {
  lock->mutex.lock();
  if (lock->depth++ == 0) {
    lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
}

void MXUser_ReleaseRecLock(MXUserRecLock *lock) {
  if (--lock->depth == 0) {
    lock->owner.store(std::thread::id{}, std::memory_order_relaxed);
  }
  lock->mutex.unlock();
}

void MXUser_DestroyRecLock(MXUserRecLock *lock) {
  delete lock;
}

bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock) {
  return lock->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void MXUser_AcquireForRead(MXUserRWLock *lock) {
  lock->mutex.lock_shared();
}

void MXUser_AcquireForWrite(MXUserRWLock *lock) {
  lock->mutex.lock();
  tlsRWWriteDepth++;
}

void MXUser_ReleaseRWLock(MXUserRWLock *lock) {
  if (tlsRWWriteDepth > 0) {
    tlsRWWriteDepth--;
    lock->mutex.unlock();
  } else {
    lock->mutex.unlock_shared();
  }
}

void MXUser_DestroyRWLock(MXUserRWLock *lock) {
  delete lock;
}

const char *MXUser_GetName(const MXUserExclLock *lock) {
  return lock->name.c_str();
}
const char *MXUser_GetName(const MXUserRecLock *lock) {
  return lock->name.c_str();
}
const char *MXUser_GetName(const MXUserRWLock *lock) {
  return lock->name.c_str();
}
MX_Rank MXUser_GetRank(const MXUserExclLock *lock) {
  return lock->rank;
}
MX_Rank MXUser_GetRank(const MXUserRecLock *lock) {
  return lock->rank;
}
MX_Rank MXUser_GetRank(const MXUserRWLock *lock) {
  return lock->rank;
}
