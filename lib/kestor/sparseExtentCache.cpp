/*
 * The grain-table cache: GCache, fixed-size aligned buffers by key with least-recently-used
 * eviction that stops at the first referenced entry, and GTCache over it with a loaded bit per
 * table and the continuations that wait for a table to load.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kestor/kestorSettings.h"
#include "kestor/sparseExtentInt.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Given to the hash table as its value destructor, so an entry and its buffer go when the key is
// erased. Callers must be done with the entry by then.
void FreeEntry(void *value) {
  GCacheEntry *entry = static_cast<GCacheEntry *>(value);
  Aligned_Free(entry->buffer);
  free(entry);
}

const void *KeyOf(uint32_t key) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(key));
}

// Searching does not change the order: GCache_Contains, GCache_AddRef and GCache_Release do not
// count as a use, GCache_Lookup does. The list is a ring with the oldest entry at the head, so
// head->prev is the newest.
GCacheEntry *FindEntry(const GCache *cache, uint32_t key) {
  /* A request asks for the same table many times over; the newest entry answers first. */
  if (cache->head != nullptr && cache->head->prev->key == key) {
    return cache->head->prev;
  }
  void *value = nullptr;
  return HashTable_Find(cache->table, KeyOf(key), &value) ? static_cast<GCacheEntry *>(value)
                                                          : nullptr;
}

void Unlink(GCache *cache, GCacheEntry *entry) {
  // An entry linked to itself is the last one in the ring.
  if (entry->next == entry) {
    cache->head = nullptr;
  } else {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    if (cache->head == entry) {
      cache->head = entry->next;
    }
  }
  entry->prev = entry->next = nullptr;
}

/* Links the entry at the most-recently-used end, just before the head. */
void LinkNewest(GCache *cache, GCacheEntry *entry) {
  if (cache->head == nullptr) {
    cache->head = entry->prev = entry->next = entry;
    return;
  }
  GCacheEntry *head = cache->head;
  entry->next = head;
  entry->prev = head->prev;
  head->prev->next = entry;
  head->prev = entry;
}

// Evicts from the oldest end while the cache is over capacity. With capacity 4 and five entries
// whose oldest is referenced, nothing goes, even if the other four are free; the count stays 5
// until a later call finds the head unreferenced.
void Trim(GCache *cache) {
  while (cache->count > cache->capacity && cache->head != nullptr && cache->head->refs == 0) {
    GCacheEntry *oldest = cache->head;
    // Unlinking comes first, because the erase hands the entry to FreeEntry.
    Unlink(cache, oldest);
    HashTable_Erase(cache->table, KeyOf(oldest->key));
    cache->count--;
    cache->evictions++;
  }
}

/* Takes the waiters of a table off the list, oldest first. */
GTCacheWaiter *TakeWaiters(GTCache *cache, uint32_t index) {
  GTCacheWaiter *taken = nullptr;
  for (GTCacheWaiter **link = &cache->waiters; *link != nullptr;) {
    GTCacheWaiter *waiter = *link;
    if (waiter->index == index) {
      *link = waiter->next;
      waiter->next = taken; /* the list is newest first, so this reverses it */
      taken = waiter;
    } else {
      link = &waiter->next;
    }
  }
  return taken;
}

// The waiters are already off the cache's list, so a callback may add new ones without disturbing
// this loop. Each waiter is freed only after its callback returns.
void RunWaiters(GTCacheWaiter *waiters, KestorError error) {
  while (waiters != nullptr) {
    GTCacheWaiter *next = waiters->next;
    waiters->fn(waiters->data, error);
    free(waiters);
    waiters = next;
  }
}

}  // namespace

/* ---- GCache --------------------------------------------------------------------------------- */

GCache *GCache_Create(const GCacheParams *params) {
  GCache *cache = static_cast<GCache *>(Util_MustCalloc(1, sizeof *cache));
  cache->capacity = params->capacity;
  cache->entrySize = params->entrySize;
  // Doubles from 64 until there is at least one bucket per two entries: a capacity of 1000 gives
  // 512 buckets.
  uint32_t buckets = 64;
  while (buckets < params->capacity / 2) {
    buckets *= 2;
  }
  cache->table = HashTable_Alloc(buckets, HASH_INT_KEY, FreeEntry);
  VERIFY(cache->table != nullptr);
  return cache;
}

// Returns a zeroed buffer that already holds one reference, which keeps the Trim below from
// evicting it and which the caller gives back with GCache_Release. The key must not be in the
// cache yet.
void *GCache_Insert(GCache *cache, uint32_t key) {
  GCacheEntry *entry = static_cast<GCacheEntry *>(Util_MustCalloc(1, sizeof *entry));
  entry->key = key;
  entry->refs = 1;
  entry->buffer = Aligned_Malloc(cache->entrySize, SPARSE_ALIGNMENT);
  VERIFY(entry->buffer != nullptr);
  memset(entry->buffer, 0, cache->entrySize);
  VERIFY(HashTable_Add(cache->table, KeyOf(key), entry));
  LinkNewest(cache, entry);
  cache->count++;
  Trim(cache);
  return entry->buffer;
}

// The key must be present. No reference is taken, so the buffer is sure to last only until the
// next insert, release or removal, unless the caller holds a reference of its own.
void *GCache_Lookup(GCache *cache, uint32_t key) {
  GCacheEntry *entry = FindEntry(cache, key);
  VERIFY(entry != nullptr);
  if (cache->head->prev != entry) {
    Unlink(cache, entry);
    LinkNewest(cache, entry);
  }
  return entry->buffer;
}

bool GCache_Contains(const GCache *cache, uint32_t key) {
  return FindEntry(cache, key) != nullptr;
}

void GCache_AddRef(GCache *cache, uint32_t key) {
  GCacheEntry *entry = FindEntry(cache, key);
  VERIFY(entry != nullptr && entry->refs < UINT16_MAX);
  entry->refs++;
}

void GCache_Release(GCache *cache, uint32_t key) {
  GCacheEntry *entry = FindEntry(cache, key);
  VERIFY(entry != nullptr && entry->refs > 0);
  // The last release may unblock an eviction that had stopped at this entry, and may free this
  // very entry.
  if (--entry->refs == 0) {
    Trim(cache);
  }
}

// Drops an unreferenced entry at once, whatever the capacity; it is not counted as an eviction.
void GCache_Remove(GCache *cache, uint32_t key) {
  GCacheEntry *entry = FindEntry(cache, key);
  VERIFY(entry != nullptr && entry->refs == 0);
  Unlink(cache, entry);
  HashTable_Erase(cache->table, KeyOf(key));
  cache->count--;
}

void GCache_Destroy(GCache *cache) {
  if (cache == nullptr) {
    return;
  }
  HashTable_Destroy(cache->table);
  free(cache);
}

/* ---- GTCache -------------------------------------------------------------------------------- */

GTCache *GTCache_Create(uint32_t numTables, uint32_t gtBytes) {
  GTCache *cache = static_cast<GTCache *>(Util_MustCalloc(1, sizeof *cache));
  // The product is taken in 64 bits, since a large setting times 1024 would overflow 32. A setting
  // of 1024 with 2048-byte tables gives room for 512; tiny settings still get 4.
  uint64_t fit = static_cast<uint64_t>(kestorSettings.grainTableCacheKB) * 1024 / gtBytes;
  GCacheParams params = {static_cast<uint32_t>(std::max<uint64_t>(4, fit)), gtBytes};
  cache->cache = GCache_Create(&params);
  cache->numTables = numTables;
  cache->loaded = BitVector_MustAlloc(numTables);
  return cache;
}

void GTCache_Destroy(GTCache *cache) {
  if (cache == nullptr) {
    return;
  }
  VERIFY(cache->waiters == nullptr);
  GCache_Destroy(cache->cache);
  BitVector_Free(cache->loaded);
  free(cache);
}

uint32_t *GTCache_Insert(GTCache *cache, uint32_t index) {
  // The loaded bits are kept apart from the entries and survive eviction, so a bit left from the
  // table's previous stay must be cleared before the new, still empty buffer appears.
  GTCache_SetLoaded(cache, index, false);
  return static_cast<uint32_t *>(GCache_Insert(cache->cache, index));
}

uint32_t *GTCache_Lookup(GTCache *cache, uint32_t index) {
  return static_cast<uint32_t *>(GCache_Lookup(cache->cache, index));
}

bool GTCache_Contains(const GTCache *cache, uint32_t index) {
  return GCache_Contains(cache->cache, index);
}

void GTCache_AddRef(GTCache *cache, uint32_t index) {
  GCache_AddRef(cache->cache, index);
}

void GTCache_Release(GTCache *cache, uint32_t index) {
  GCache_Release(cache->cache, index);
}

uint32_t GTCache_GetGTE(GTCache *cache, uint32_t index, uint32_t entry) {
  return GTCache_Lookup(cache, index)[entry];
}

void GTCache_SetGTE(GTCache *cache, uint32_t index, uint32_t entry, uint32_t value) {
  GTCache_Lookup(cache, index)[entry] = value;
}

bool GTCache_IsLoaded(const GTCache *cache, uint32_t index) {
  // Index 70 is bit 6 of word 2. The bit means something only while the table is in the cache.
  return (cache->loaded->words[index / 32] >> (index % 32) & 1) != 0;
}

void GTCache_SetLoaded(GTCache *cache, uint32_t index, bool loaded) {
  BitVector_AssignRange(cache->loaded, index, 1, loaded);
}

// Nothing here looks at the loaded bit: the callback runs at the next wake or failure of this
// table, even if it is loaded already.
void GTCache_AddWaiter(GTCache *cache, uint32_t index, GTCacheWaitFn fn, void *data) {
  GTCacheWaiter *waiter = static_cast<GTCacheWaiter *>(Util_MustCalloc(1, sizeof *waiter));
  waiter->index = index;
  waiter->fn = fn;
  waiter->data = data;
  waiter->next = cache->waiters;
  cache->waiters = waiter;
}

bool GTCache_HasWaiters(const GTCache *cache, uint32_t index) {
  for (const GTCacheWaiter *waiter = cache->waiters; waiter != nullptr; waiter = waiter->next) {
    if (waiter->index == index) {
      return true;
    }
  }
  return false;
}

void GTCache_WakeWaiters(GTCache *cache, uint32_t index) {
  // The loaded bit must be set before the call; without it the waiters stay queued.
  if (GTCache_IsLoaded(cache, index)) {
    RunWaiters(TakeWaiters(cache, index), KESTOR_SUCCESS);
  }
}

void GTCache_FailWaiters(GTCache *cache, uint32_t index, KestorError error) {
  RunWaiters(TakeWaiters(cache, index), error);
}

// Writes *grainState only when it returns GT_LOADED.
uint32_t GTCache_LookupState(SparseExtent *sparse, uint64_t sector, uint32_t *grainState) {
  GrainMD *md = sparse->md;
  uint32_t index = static_cast<uint32_t>(sector / SparseSectorsPerTable(md));
  if (!GTCache_Contains(md->gtCache, index)) {
    return GT_NOT_CACHED;
  }
  // A table still loading has a zeroed buffer, whose entries would read as unallocated grains.
  if (!GTCache_IsLoaded(md->gtCache, index)) {
    return GT_LOADING;
  }
  // With 128-sector grains and 512 entries a table, sector 70000 is in grain 546, which is entry
  // 34 of its table.
  uint32_t entry = static_cast<uint32_t>(sector / md->grainSize % md->numGTEsPerGT);
  uint32_t gte = GTCache_GetGTE(md->gtCache, index, entry);
  *grainState = gte == 0 ? GRAIN_UNALLOCATED : gte == SPARSE_GTE_ZERO_GRAIN ? GRAIN_ZERO
                                                                             : GRAIN_ALLOCATED;
  return GT_LOADED;
}
