/* Named ranked locks over the C++ standard library's mutexes. */
#include "tandrel/tandrel.h"

#include <chrono>
#include <condition_variable>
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
  // Set only while held for writing, so a release by any other thread is a reader's.
  std::atomic<std::thread::id> writer{};
};

/* Exactly one of the two locks is set: the one the waits release. */
struct MXUserCondVar {
  MXUserExclLock *exclLock;
  MXUserRecLock *recLock;
  std::condition_variable_any cond;
};

namespace {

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
  lock->writer.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void MXUser_ReleaseRWLock(MXUserRWLock *lock) {
  if (lock->writer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    lock->writer.store(std::thread::id{}, std::memory_order_relaxed);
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

namespace {

void CheckCondVar(const MXUserCondVar *condVar, const void *lock) {
  if (condVar->exclLock != lock && condVar->recLock != lock) {
    Panic("MXUser: condition variable waited on with another lock\n");
  }
}

/* Waits on the held lock; a negative wait has no time-out. False when the time ran out. */
template <typename Held>
bool WaitHeld(std::condition_variable_any &cond, Held &held, int64_t msecWait) {
  if (msecWait < 0) {
    cond.wait(held);
    return true;
  }
  return cond.wait_for(held, std::chrono::milliseconds(msecWait)) == std::cv_status::no_timeout;
}

bool WaitExcl(MXUserExclLock *lock, MXUserCondVar *condVar, int64_t msecWait) {
  CheckCondVar(condVar, lock);
  std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
  bool signalled = WaitHeld(condVar->cond, held, msecWait);
  held.release();
  return signalled;
}

/* The waiter gives up its single hold of the recursive lock for the wait and takes it back. */
bool WaitRec(MXUserRecLock *lock, MXUserCondVar *condVar, int64_t msecWait) {
  CheckCondVar(condVar, lock);
  if (!MXUser_IsCurThreadHoldingRecLock(lock) || lock->depth != 1) {
    Panic("MXUser: wait on recursive lock %s not held exactly once\n", lock->name.c_str());
  }
  lock->depth = 0;
  lock->owner.store(std::thread::id{}, std::memory_order_relaxed);
  std::unique_lock<std::recursive_mutex> held(lock->mutex, std::adopt_lock);
  bool signalled = WaitHeld(condVar->cond, held, msecWait);
  held.release();
  lock->depth = 1;
  lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return signalled;
}

}  // namespace

MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock) {
  return new MXUserCondVar{lock, nullptr, {}};
}

MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock) {
  return new MXUserCondVar{nullptr, lock, {}};
}

void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar) {
  WaitExcl(lock, condVar, -1);
}

void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar) {
  WaitRec(lock, condVar, -1);
}

bool MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t msecWait) {
  return WaitExcl(lock, condVar, msecWait);
}

bool MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                                    uint32_t msecWait) {
  return WaitRec(lock, condVar, msecWait);
}

void MXUser_SignalCondVar(MXUserCondVar *condVar) {
  condVar->cond.notify_one();
}

void MXUser_BroadcastCondVar(MXUserCondVar *condVar) {
  condVar->cond.notify_all();
}

void MXUser_DestroyCondVar(MXUserCondVar *condVar) {
  delete condVar;
}
