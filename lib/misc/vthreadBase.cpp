/*
 * Thread numbers and names.
 *
 * The id table maps each handed-out number to the thread id of its holder. Numbers are dense, so
 * the table is an array of atomic slots in chunks published by compare-and-swap; a number is
 * taken over from an ended thread by compare-and-swap on its slot, so two threads never hold the
 * same number at once.
 */
#include "misc/vthreadBase.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/hostinfo.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kChunkSize = 4096;
constexpr uint32_t kChunkCount = 256;
constexpr uint32_t kFirstInvalidId = 0xFFFFFFF5u;

struct IdChunk {
  std::atomic<DWORD> slots[kChunkSize];
};
std::atomic<IdChunk *> gIdTable[kChunkCount];
std::atomic<uint32_t> gIdsHandedOut{0};
std::atomic<uint32_t> gThreadsWithRecord{0};
std::atomic<uint32_t> gAssigning{0};
char gFallbackName[48];

thread_local VThreadRecord *tlsRecord = nullptr;
thread_local uint32_t tlsIdPlusOne = 0;

/* The table slot of an id, creating its chunk when `create` is set; NULL when out of range. */
std::atomic<DWORD> *IdSlot(uint32_t id, bool create) {
  uint32_t chunk = id / kChunkSize;
  if (chunk >= kChunkCount) {
    return nullptr;
  }
  IdChunk *entries = gIdTable[chunk].load(std::memory_order_acquire);
  if (entries == nullptr) {
    if (!create) {
      return nullptr;
    }
    auto *fresh = new IdChunk{};
    if (gIdTable[chunk].compare_exchange_strong(entries, fresh, std::memory_order_acq_rel)) {
      entries = fresh;
    } else {
      delete fresh;
    }
  }
  return &entries->slots[id % kChunkSize];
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
  uint32_t handedOut = gIdsHandedOut.load(std::memory_order_acquire);
  for (uint32_t id = 0; id < handedOut; id++) {
    std::atomic<DWORD> *slot = IdSlot(id, false);
    DWORD holder = slot != nullptr ? slot->load(std::memory_order_acquire) : 0;
    if (holder == 0 || holder == self || HolderIsAlive(holder)) {
      continue;
    }
    if (slot->compare_exchange_strong(holder, self, std::memory_order_acq_rel)) {
      InstallNewRecord(id);
      return;
    }
  }
  uint32_t id = gIdsHandedOut.fetch_add(1, std::memory_order_acq_rel);
  VERIFY(id < kFirstInvalidId);
  std::atomic<DWORD> *slot = IdSlot(id, true);
  VERIFY(slot != nullptr);
  slot->store(self, std::memory_order_release);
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
    Str_FormatTruncated(gFallbackName, sizeof gFallbackName, "host-%I64u",
                        static_cast<uint64_t>(GetCurrentThreadId()));
    return gFallbackName;
  }
  gAssigning.fetch_add(1, std::memory_order_acq_rel);
  VThreadBase_Assign();
  gAssigning.fetch_sub(1, std::memory_order_acq_rel);
  return tlsRecord->name;
}
