/* Encrypted vectored I/O: the sector iterator, the request record and its completions. */
#include "kestor/kestorEncryptedIO.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kSector = CRYPTO_DATAKEY_SECTOR_SIZE;

/*
 * Hands out the data of an entry array 512 bytes at a time: a pointer into an entry when the
 * sector lies within it, else the bounce sector holding the bytes gathered from the entries it
 * straddles (fewer than 512 only at the end of the data).
 */
struct SectorIterator {
  const IOVecEntry *entries;
  uint32_t count;
  uint32_t index;
  uint64_t offset;
  uint64_t remaining;
  uint32_t savedIndex;
  uint64_t savedOffset;
  uint64_t savedRemaining;
  uint8_t *bounce;
  bool usedBounce;
};

void IteratorInit(SectorIterator *it, const IOVecEntry *entries, uint32_t count, uint64_t bytes) {
  *it = SectorIterator{};
  it->entries = entries;
  it->count = count;
  it->remaining = bytes;
}

uint8_t *EntryAt(const SectorIterator *it) {
  return static_cast<uint8_t *>(it->entries[it->index].base) + it->offset;
}

/* Moves past `n` bytes of the current entry, and past the entry when it is used up. */
void Advance(SectorIterator *it, uint64_t n) {
  it->offset += n;
  it->remaining -= n;
  if (it->offset == it->entries[it->index].len) {
    it->index++;
    it->offset = 0;
  }
}

void SkipUsed(SectorIterator *it) {
  while (it->index < it->count && it->offset >= it->entries[it->index].len) {
    it->index++;
    it->offset = 0;
  }
}

/* The whole sectors that follow within the current entry, handed out at once (*sectors of
 * them; 0 when the next sector straddles entries or is the partial last one). Leaves the
 * position that IteratorRewind returns to alone. */
uint8_t *IteratorRun(SectorIterator *it, uint64_t *sectors) {
  SkipUsed(it);
  *sectors = 0;
  if (it->index == it->count) {
    return nullptr;
  }
  uint64_t bytes = std::min(it->entries[it->index].len - it->offset, it->remaining);
  *sectors = bytes / kSector;
  uint8_t *run = EntryAt(it);
  if (*sectors > 0) {
    Advance(it, *sectors * kSector);
  }
  return run;
}

/* The next sector's bytes (*bytes of them; 0 at the end). */
uint8_t *IteratorNext(SectorIterator *it, size_t *bytes) {
  it->savedIndex = it->index;
  it->savedOffset = it->offset;
  it->savedRemaining = it->remaining;
  it->usedBounce = false;
  SkipUsed(it);
  if (it->index == it->count || it->remaining == 0) {
    *bytes = 0;
    return nullptr;
  }
  uint64_t want = std::min<uint64_t>(kSector, it->remaining);
  if (want == kSector && it->entries[it->index].len - it->offset >= kSector) {
    uint8_t *sector = EntryAt(it);
    Advance(it, kSector);
    *bytes = kSector;
    return sector;
  }
  if (it->bounce == nullptr) {
    it->bounce = static_cast<uint8_t *>(Util_MustMalloc(kSector));
  }
  size_t copied = 0;
  while (copied < want && it->index < it->count) {
    uint64_t n = std::min<uint64_t>(it->entries[it->index].len - it->offset, want - copied);
    memcpy(it->bounce + copied, EntryAt(it), static_cast<size_t>(n));
    copied += static_cast<size_t>(n);
    Advance(it, n);
  }
  it->usedBounce = true;
  *bytes = copied;
  return it->bounce;
}

void IteratorRewind(SectorIterator *it) {
  it->index = it->savedIndex;
  it->offset = it->savedOffset;
  it->remaining = it->savedRemaining;
}

/* Copies the bounce sector's `bytes` back into the entries it was gathered from. */
void IteratorScatter(SectorIterator *it, size_t bytes) {
  if (!it->usedBounce) {
    return;
  }
  IteratorRewind(it);
  size_t copied = 0;
  while (copied < bytes && it->index < it->count) {
    uint64_t n = std::min<uint64_t>(it->entries[it->index].len - it->offset, bytes - copied);
    memcpy(EntryAt(it), it->bounce + copied, static_cast<size_t>(n));
    copied += static_cast<size_t>(n);
    Advance(it, n);
  }
}

/* The outcome a synchronous caller waits for. */
struct SyncResult {
  std::atomic<bool> done{false};
  ObjLibError result = OBJLIB_SUCCESS;
};

struct EncryptedRequest {
  ObjLibHandle handle;
  CryptoDataKey *dataKey;
  uint64_t firstSector; /* tweak of the first sector */
  bool write;
  SyncResult *sync;
  uint64_t offset;
  ObjLibCompletionFn callback;
  void *callbackData;
  uint64_t length;
  IOVecEntry *entries; /* the caller's entries, copied */
  uint32_t numEntries;
  uint8_t *bounce; /* the length rounded up to 512, 4,096-aligned */
  uint64_t bounceSize; /* what the buffer holds, at least `rounded` */
  uint64_t rounded;
  IOVecEntry bounceEntry;
  IOVecEntry lastEntry; /* the bounce buffer's last sector */
  SectorIterator it;
  /* The object's 512-byte units the request covers, and whether the last is merged. */
  uint64_t firstUnit;
  uint64_t lastUnit;
  bool merges;
};

/*
 * Bounce buffers of finished requests, kept for the next ones: a stream of large requests would
 * otherwise map fresh pages for each and fault them in during its transfer. At most
 * kPooledBounces buffers of at most kLargestPooledBounce bytes; guarded by bounceLock.
 */
constexpr size_t kPooledBounces = 8;
constexpr uint64_t kLargestPooledBounce = 1 << 20;
constexpr size_t kBounceAlignment = 4096;

struct PooledBounce {
  uint8_t *base;
  uint64_t size;
};

std::mutex bounceLock;
PooledBounce pooledBounces[kPooledBounces];
size_t numPooledBounces = 0;

/* The smallest pooled buffer of at least `size` bytes, else a new one of exactly that. */
uint8_t *GetBounce(uint64_t size, uint64_t *got) {
  {
    std::lock_guard<std::mutex> guard(bounceLock);
    size_t best = numPooledBounces;
    for (size_t i = 0; i < numPooledBounces; i++) {
      if (pooledBounces[i].size >= size &&
          (best == numPooledBounces || pooledBounces[i].size < pooledBounces[best].size)) {
        best = i;
      }
    }
    if (best != numPooledBounces) {
      PooledBounce taken = pooledBounces[best];
      pooledBounces[best] = pooledBounces[--numPooledBounces];
      *got = taken.size;
      return taken.base;
    }
  }
  auto *bounce =
      static_cast<uint8_t *>(Aligned_Malloc(static_cast<size_t>(size), kBounceAlignment));
  VERIFY(bounce != nullptr);
  *got = size;
  return bounce;
}

/* Keeps the buffer for a later request, in place of a smaller one when the pool is full. */
void PutBounce(uint8_t *bounce, uint64_t size) {
  if (size <= kLargestPooledBounce) {
    std::lock_guard<std::mutex> guard(bounceLock);
    if (numPooledBounces < kPooledBounces) {
      pooledBounces[numPooledBounces++] = {bounce, size};
      return;
    }
    size_t smallest = 0;
    for (size_t i = 1; i < numPooledBounces; i++) {
      smallest = pooledBounces[i].size < pooledBounces[smallest].size ? i : smallest;
    }
    if (pooledBounces[smallest].size < size) {
      std::swap(pooledBounces[smallest].base, bounce);
      std::swap(pooledBounces[smallest].size, size);
    }
  }
  Aligned_Free(bounce);
}

/* Writes in flight and writes waiting for one they meet, in arrival order. */
std::mutex writeLock;
std::vector<EncryptedRequest *> writesInFlight;
std::vector<EncryptedRequest *> writesWaiting;

/* Two writes meet when one merges a unit that the other writes. */
bool Meet(const EncryptedRequest *a, const EncryptedRequest *b) {
  auto merges = [](const EncryptedRequest *m, const EncryptedRequest *o) {
    return m->merges && o->firstUnit <= m->lastUnit && m->lastUnit <= o->lastUnit;
  };
  return a->handle == b->handle && (merges(a, b) || merges(b, a));
}

bool MeetsAny(const EncryptedRequest *request, const std::vector<EncryptedRequest *> &writes,
              size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (Meet(request, writes[i])) {
      return true;
    }
  }
  return false;
}

/* True when the write may start now; else it waits for the writes it meets. */
bool AdmitWrite(EncryptedRequest *request) {
  std::lock_guard<std::mutex> guard(writeLock);
  if (MeetsAny(request, writesInFlight, writesInFlight.size()) ||
      MeetsAny(request, writesWaiting, writesWaiting.size())) {
    writesWaiting.push_back(request);
    return false;
  }
  writesInFlight.push_back(request);
  return true;
}

/* Takes a finished write out of flight; the waiting writes it released, to be started. */
std::vector<EncryptedRequest *> RetireWrite(EncryptedRequest *request) {
  std::lock_guard<std::mutex> guard(writeLock);
  writesInFlight.erase(std::find(writesInFlight.begin(), writesInFlight.end(), request));
  std::vector<EncryptedRequest *> released;
  for (size_t i = 0; i < writesWaiting.size();) {
    EncryptedRequest *waiting = writesWaiting[i];
    if (MeetsAny(waiting, writesInFlight, writesInFlight.size()) ||
        MeetsAny(waiting, writesWaiting, i)) {
      i++;
      continue;
    }
    writesWaiting.erase(writesWaiting.begin() + static_cast<ptrdiff_t>(i));
    writesInFlight.push_back(waiting);
    released.push_back(waiting);
  }
  return released;
}

/* Sectors `index` on of the request, `count` of them. */
void CryptSectors(bool encrypt, const EncryptedRequest *request, uint64_t index, uint64_t count,
                  const uint8_t *in, uint8_t *out) {
  VERIFY(CryptoDataKey_CryptSectors(encrypt, request->dataKey, request->firstSector + index,
                                    static_cast<size_t>(count), in, out) == CRYPTO_ERROR_SUCCESS);
}

void CryptSector(bool encrypt, const EncryptedRequest *request, uint64_t index,
                 const uint8_t *in, uint8_t *out) {
  CryptSectors(encrypt, request, index, 1, in, out);
}

EncryptedRequest *NewRequest(CryptoDataKey *dataKey, ObjLibHandle handle,
                             const IOVecEntry *entries, uint32_t numEntries, bool isWrite,
                             uint64_t offset, uint64_t bytes, ObjLibCompletionFn callback,
                             void *callbackData, uint64_t tweakSector) {
  auto *request = static_cast<EncryptedRequest *>(Util_MustCalloc(1, sizeof(EncryptedRequest)));
  request->handle = handle;
  request->dataKey = dataKey;
  request->firstSector = tweakSector;
  request->write = isWrite;
  request->offset = offset;
  request->callback = callback;
  request->callbackData = callbackData;
  request->length = bytes;
  request->numEntries = numEntries;
  request->entries =
      static_cast<IOVecEntry *>(Util_MustMalloc(std::max<size_t>(numEntries, 1) * sizeof(IOVecEntry)));
  std::copy(entries, entries + numEntries, request->entries);
  request->rounded = (bytes + kSector - 1) / kSector * kSector;
  request->bounce = GetBounce(request->rounded, &request->bounceSize);
  request->bounceEntry = {request->bounce, request->rounded};
  request->lastEntry = {request->bounce + request->rounded - kSector, kSector};
  IteratorInit(&request->it, request->entries, numEntries, bytes);
  request->firstUnit = offset / kSector;
  request->lastUnit = (offset + request->rounded) / kSector - 1;
  request->merges = isWrite && bytes % kSector != 0;
  return request;
}

void FreeRequest(EncryptedRequest *request) {
  PutBounce(request->bounce, request->bounceSize);
  free(request->it.bounce);
  free(request->entries);
  free(request);
}

ObjLibError Queue(EncryptedRequest *request, const IOVecEntry *entry, bool write,
                  uint64_t offset, ObjLibCompletionFn done) {
  ObjLibIORequest io = {entry, 1, write ? 1u : 0u, offset, entry->len, 0, done, request};
  return ObjLib_Queue(request->handle, &io);
}

ObjLibError StartWrite(EncryptedRequest *request);
void Complete(EncryptedRequest *request, ObjLibError result, uint64_t bytes);

/* Starts the writes that a finished one held back; one that cannot start completes at once. */
void StartReleased(const std::vector<EncryptedRequest *> &released) {
  for (EncryptedRequest *next : released) {
    ObjLibError started = StartWrite(next);
    if (started != OBJLIB_ASYNC) {
      Complete(next, started, 0);
    }
  }
}

/* The end of a request: its result to the caller, its record freed, and the writes it held
 * back started. */
void Complete(EncryptedRequest *request, ObjLibError result, uint64_t bytes) {
  std::vector<EncryptedRequest *> released;
  if (request->write) {
    released = RetireWrite(request);
  }
  ObjLibCompletionFn callback = request->callback;
  void *callbackData = request->callbackData;
  SyncResult *sync = request->sync;
  uint64_t done = std::min(bytes, request->length);
  FreeRequest(request);
  StartReleased(released);
  if (sync != nullptr) {
    sync->result = result;
    sync->done.store(true, std::memory_order_release);
  } else {
    callback(callbackData, 0, done, result);
  }
}

void WriteDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  Complete(static_cast<EncryptedRequest *>(data), result, bytes);
}

/* The stored last sector has arrived: merge the caller's tail into it and write everything. A
 * failed read writes nothing, so the stored sector stays intact. */
void TailReadDone(void *data, uint32_t, uint64_t, ObjLibError result) {
  auto *request = static_cast<EncryptedRequest *>(data);
  if (!ObjLib_IsSuccess(result)) {
    Complete(request, result, 0);
    return;
  }
  uint8_t *last = request->bounce + request->rounded - kSector;
  uint64_t lastIndex = request->rounded / kSector - 1;
  CryptSector(false, request, lastIndex, last, last);
  IteratorRewind(&request->it);
  size_t tail = 0;
  const uint8_t *bytes = IteratorNext(&request->it, &tail);
  VERIFY(tail == request->length % kSector);
  memcpy(last, bytes, tail);
  CryptSector(true, request, lastIndex, last, last);
  ObjLibError queued = Queue(request, &request->bounceEntry, true, request->offset, WriteDone);
  if (queued != OBJLIB_ASYNC) {
    Complete(request, queued, 0);
  }
}

ObjLibError StartWrite(EncryptedRequest *request) {
  if (!request->merges) {
    return Queue(request, &request->bounceEntry, true, request->offset, WriteDone);
  }
  uint64_t lastOffset = request->offset + request->rounded - kSector;
  /* A short read leaves the rest of the sector as zeros, never as stale heap bytes. */
  memset(request->lastEntry.base, 0, kSector);
  return Queue(request, &request->lastEntry, false, lastOffset, TailReadDone);
}

/* Encrypts every full sector of the caller's data into the bounce buffer, runs within an entry
 * at once; the iterator then stands at the partial tail, if any. */
void EncryptFullSectors(EncryptedRequest *request) {
  for (uint64_t index = 0;;) {
    uint64_t count = 0;
    const uint8_t *run = IteratorRun(&request->it, &count);
    if (count > 0) {
      CryptSectors(true, request, index, count, run, request->bounce + index * kSector);
      index += count;
      continue;
    }
    size_t bytes = 0;
    const uint8_t *sector = IteratorNext(&request->it, &bytes);
    if (bytes < kSector) {
      break;
    }
    CryptSector(true, request, index, sector, request->bounce + index * kSector);
    index++;
  }
}

void ReadDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  auto *request = static_cast<EncryptedRequest *>(data);
  if (ObjLib_IsSuccess(result)) {
    for (uint64_t index = 0;;) {
      uint64_t count = 0;
      uint8_t *run = IteratorRun(&request->it, &count);
      if (count > 0) {
        CryptSectors(false, request, index, count, request->bounce + index * kSector, run);
        index += count;
        continue;
      }
      /* A sector straddling entries, or the partial last one: through the bounce sector. */
      size_t got = 0;
      IteratorNext(&request->it, &got);
      if (got == 0) {
        break;
      }
      CryptSector(false, request, index, request->bounce + index * kSector, request->it.bounce);
      IteratorScatter(&request->it, got);
      index++;
    }
  }
  Complete(request, result, bytes);
}

}  // namespace

ObjLibError Kestor_EncryptedRWv(CryptoDataKey *dataKey, ObjLibHandle handle,
                                const IOVecEntry *entries, uint32_t numEntries, bool isWrite,
                                uint64_t offset, uint64_t bytes, ObjLibCompletionFn callback,
                                void *callbackData, uint64_t tweakSector) {
  if (dataKey == nullptr || bytes == 0) {
    ObjLibIORequest request = {entries, numEntries, isWrite ? 1u : 0u, offset, bytes, 0,
                               callback, callbackData};
    return ObjLib_Queue(handle, &request);
  }
  VERIFY(offset % kSector == 0);
  EncryptedRequest *request = NewRequest(dataKey, handle, entries, numEntries, isWrite, offset,
                                         bytes, callback, callbackData, tweakSector);
  SyncResult sync;
  if (callback == nullptr) {
    request->sync = &sync;
  }
  ObjLibError started = OBJLIB_ASYNC;
  if (!isWrite) {
    started = Queue(request, &request->bounceEntry, false, offset, ReadDone);
  } else {
    EncryptFullSectors(request);
    if (AdmitWrite(request)) {
      started = StartWrite(request);
    }
  }
  if (started != OBJLIB_ASYNC) {
    /* Nothing is under way: the caller completes the request itself. */
    if (isWrite) {
      StartReleased(RetireWrite(request));
    }
    FreeRequest(request);
    return started;
  }
  if (callback != nullptr) {
    return OBJLIB_ASYNC;
  }
  while (!sync.done.load(std::memory_order_acquire)) {
    ObjLib_Wait(handle, 0, 0);
  }
  return sync.result;
}
