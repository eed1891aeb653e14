/*
 * Thread numbers and names.
 *
 * The id table maps each handed-out number to the thread id of its holder (an atomic hash table,
 * so lookups and inserts need no lock). A number is taken over from an ended thread by
 * compare-and-swap on its value, so two threads never hold the same number at once.
 */
#include "misc/vthreadBase.h"

#include <atomic>
#include <cstdint>

#include "log/log.h"
#include "misc/hashTable.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/hostinfo.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kIdTableBuckets = 128;
constexpr uint32_t kFirstInvalidId = 0xFFFFFFF5u;

std::atomic<HashTable *> gIdTable{nullptr};
std::atomic<uint32_t> gIdsHandedOut{0};
std::atomic<uint32_t> gThreadsWithRecord{0};
std::atomic<uint32_t> gAssigning{0};
/* Per thread: a shared buffer would let two threads' fall-back names overwrite each other. */
thread_local char tlsFallbackName[48];

thread_local VThreadRecord *tlsRecord = nullptr;
thread_local uint32_t tlsIdPlusOne = 0;

HashTable *IdTable() {
  return HashTable_LazyAlloc(&gIdTable, kIdTableBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

/* Keys and values of the id table are the numbers themselves. */
const void *IdKey(uint32_t id) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(id));
}

void *HolderValue(DWORD threadId) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(threadId));
}

/* An id stays in use while its holder runs, or while we may not look at it. */
bool HolderIsAlive(DWORD threadId) {
  HANDLE thread = OpenThread(Hostinfo_ThreadAccessBits(), FALSE, threadId);
  if (thread == nullptr) {
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD exitCode = 0;
  bool alive = GetExitCodeThread(thread, &exitCode) && exitCode == STILL_ACTIVE;
  CloseHandle(thread);
  return alive;
}

/* The record lives as long as its thread; the id table outlives it to tell that it has ended. */
thread_local VThreadRecord tlsOwnRecord;

void InstallNewRecord(uint32_t id) {
  VThreadRecord *record = &tlsOwnRecord;
  record->vthreadId = id;
  Str_FormatOrPanic(record->name, sizeof record->name, "vthread-%u", id);
  VERIFY(VThreadBase_SetRecord(record));
}

}  // namespace

void VThreadBase_Assign() {
  DWORD self = GetCurrentThreadId();
  HashTable *table = IdTable();
  uint32_t handedOut = gIdsHandedOut.load(std::memory_order_acquire);
  for (uint32_t id = 0; id < handedOut; id++) {
    void *value;
    if (!HashTable_Find(table, IdKey(id), &value)) {
      continue;  // handed out, not yet entered
    }
    auto holder = static_cast<DWORD>(reinterpret_cast<uintptr_t>(value));
    if (holder == self || HolderIsAlive(holder)) {
      continue;
    }
    if (HashTable_SwapIfEqual(table, IdKey(id), value, HolderValue(self))) {
      InstallNewRecord(id);
      return;
    }
  }
  uint32_t id = gIdsHandedOut.fetch_add(1, std::memory_order_acq_rel);
  VERIFY(id < kFirstInvalidId);
  VERIFY(HashTable_Add(table, IdKey(id), HolderValue(self)));
  InstallNewRecord(id);
}

bool VThreadBase_SetRecord(VThreadRecord *record) {
  if (tlsRecord != nullptr) {
    LogWarning("VThreadBase reinitialization, old: %d %s, new: %d %s.\n", tlsRecord->vthreadId,
               tlsRecord->name, record->vthreadId, record->name);
    return false;
  }
  tlsRecord = record;
  tlsIdPlusOne = record->vthreadId + 1;
  gThreadsWithRecord.fetch_add(1, std::memory_order_relaxed);
  return true;
}

VThreadRecord *VThreadBase_SelfRecord() {
  if (tlsRecord == nullptr) {
    VThreadBase_Assign();
  }
  return tlsRecord;
}

uint32_t VThreadBase_SelfId() {
  if (tlsIdPlusOne == 0) {
    VThreadBase_Assign();
  }
  return tlsIdPlusOne - 1;
}

const char *VThreadBase_SelfName() {
  if (tlsRecord != nullptr) {
    return tlsRecord->name;
  }
  if (gAssigning.load(std::memory_order_acquire) != 0) {
    // A line logged while a record is being assigned must not assign again.
    Str_FormatTruncated(tlsFallbackName, sizeof tlsFallbackName, "host-%I64u",
                        static_cast<uint64_t>(GetCurrentThreadId()));
    return tlsFallbackName;
  }
  gAssigning.fetch_add(1, std::memory_order_acq_rel);
  VThreadBase_Assign();
  gAssigning.fetch_sub(1, std::memory_order_acq_rel);
  return tlsRecord->name;
}
