/*
 * The associative container of the procedural libraries: a chained hash table with a fixed
 * power-of-two number of buckets (never resized), keyed by text, by text ignoring ASCII case, or
 * by a pointer-sized integer.
 *
 * Ownership: the table owns its entries; with HASH_FLAG_COPYKEY it also owns copies of text keys,
 * otherwise the caller keeps each key alive while its entry exists. Values belong to the caller
 * unless a value-free function is given, which the table calls on every value it lets go of
 * (removal without an out value, clearing, replacement).
 *
 * Concurrency: no table has a lock. In a HASH_FLAG_ATOMIC table, lookups, inserts and value
 * replacements may run from any threads at once (inserts link by compare-and-exchange on the
 * bucket head); removal, clearing, listing and destruction must not overlap anything else on that
 * table. Other tables are guarded by their owners.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  HASH_STRING_KEY = 0,   // text compared byte-wise
  HASH_ISTRING_KEY = 1,  // text compared ignoring ASCII case
  HASH_INT_KEY = 2,      // pointer-sized integer (or pointer) compared by value
  HASH_KEY_TYPE_MASK = 0x7,
  HASH_FLAG_ATOMIC = 0x8,
  HASH_FLAG_COPYKEY = 0x10,
};

struct HashTable;
using HashTableFreeEntryFn = void (*)(void *value);

/* Stops the process unless numBuckets is a power of two of at least 2. */
HashTable *HashTable_Alloc(uint32_t numBuckets, uint32_t flags, HashTableFreeEntryFn freeValue);
/* The table *slot holds, created and installed race-free when it holds none. */
HashTable *HashTable_LazyAlloc(std::atomic<HashTable *> *slot, uint32_t numBuckets, uint32_t flags,
                               HashTableFreeEntryFn freeValue);
void HashTable_Destroy(HashTable *table);

bool HashTable_Find(const HashTable *table, const void *key, void **value);
/* True when the key was new; a present key keeps its value. */
bool HashTable_Add(HashTable *table, const void *key, void *value);
/* The value stored under the key after the call: the given one when it was absent. */
void *HashTable_FindOrAdd(HashTable *table, const void *key, void *value);
/* True when the key was present (its old value released); false when it was added. */
bool HashTable_Overwrite(HashTable *table, const void *key, void *value);
/* Replaces the value (releasing the old one) only when it equals oldValue. */
bool HashTable_SwapIfEqual(HashTable *table, const void *key, void *oldValue, void *newValue);

/* With an out value the value goes to the caller; without one it is released. */
bool HashTable_RemoveEntry(HashTable *table, const void *key, void **value);
bool HashTable_Erase(HashTable *table, const void *key);
void HashTable_RemoveAll(HashTable *table);
void HashTable_Clear(HashTable *table);

uint64_t HashTable_EntryCount(const HashTable *table);
/* New arrays (freed with free()) in bucket order, newest first within a bucket; NULL and 0 for an
 * empty table. Keys are the table's own, not copies. */
void HashTable_ListKeys(const HashTable *table, const void ***keys, size_t *numKeys);
void HashTable_ListValues(const HashTable *table, void ***values, size_t *numValues);
