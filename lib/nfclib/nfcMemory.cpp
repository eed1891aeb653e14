/*
 * The process-wide NFC memory budget. Reservations move the counters by compare-and-swap, so a
 * counter never passes its limit, not even for a moment, and concurrent reservations that fit
 * together all succeed.
 */
#include <atomic>
#include <cstdlib>

#include "nfclib/nfcSession.h"
#include "win32/winCrtPoison.h"

namespace {

std::atomic<uint32_t> memoryInUse{0};
std::atomic<uint32_t> streamMemoryInUse{0};
std::atomic<uint32_t> maxMemory{NFC_DEFAULT_MAX_MEMORY};
std::atomic<uint32_t> maxStreamMemory{NFC_DEFAULT_MAX_STREAM_MEMORY};

NfcErr NfcReserveOn(std::atomic<uint32_t> &counter, uint32_t limit, uint32_t size,
                    const char *caller) {
  if (size > limit) {
    NfcLog_Error(
        "%s: Cannot allocate memory of size %u because it will increase the memory beyond the "
        "maximum allocated memory for NFC",
        caller, size);
    return NFC_NO_MEMORY;
  }
  uint32_t old = counter.load();
  do {
    if (uint64_t{old} + size > limit) {
      NfcLog_Error(
          "%s: Cannot allocate any more memory as NFC is already using %u and allocating %u will "
          "make it more than the maximum allocated: %u. Please close some sessions and try again",
          caller, old, size, limit);
      return NFC_NO_MEMORY;
    }
  } while (!counter.compare_exchange_weak(old, old + size));
  return NFC_SUCCESS;
}

}  // namespace

NfcErr NfcCheckAndReserveMem(uint32_t size) {
  return NfcReserveOn(memoryInUse, maxMemory.load(), size, __func__);
}

void NfcUnreserveMem(uint32_t size) {
  memoryInUse.fetch_sub(size);
}

NfcErr NfcReserveStreamMem(uint32_t size) {
  NfcErr result = NfcCheckAndReserveMem(size);
  if (result != NFC_SUCCESS) {
    return result;
  }
  result = NfcReserveOn(streamMemoryInUse, maxStreamMemory.load(), size, __func__);
  if (result != NFC_SUCCESS) {
    NfcUnreserveMem(size);
    return result;
  }
  NfcLog_Debug("%s: Allocated stream memory of size %u\n", __func__, size);
  return NFC_SUCCESS;
}

void NfcUnreserveStreamMem(uint32_t size) {
  streamMemoryInUse.fetch_sub(size);
  NfcUnreserveMem(size);
  NfcLog_Debug("%s: Freed stream memory of size %u\n", __func__, size);
}

void *NfcFssrvrAllocateIoBuf(uint32_t size) {
  if (NfcCheckAndReserveMem(size) != NFC_SUCCESS) {
    return nullptr;
  }
  void *buffer = malloc(size);
  if (buffer == nullptr) {
    NfcLog_Error("%s: Cannot allocate fssrvr IO buffer, malloc failed", __func__);
    NfcUnreserveMem(size);
  }
  return buffer;
}

void Nfc_SetMemoryLimits(uint32_t maxMemoryBytes, uint32_t maxStreamMemoryBytes) {
  maxMemory.store(maxMemoryBytes);
  maxStreamMemory.store(maxStreamMemoryBytes);
}

uint32_t Nfc_GetMemoryLimit() {
  return maxMemory.load();
}

uint32_t Nfc_GetMemoryInUse() {
  return memoryInUse.load();
}

uint32_t Nfc_GetStreamMemoryInUse() {
  return streamMemoryInUse.load();
}
