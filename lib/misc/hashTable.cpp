/* Chained hash table with a lock-free insert mode. */
#include "misc/hashTable.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "misc/util.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

/*
 * An entry's key and next link are fixed once the entry is published (linked by a release store
 * or compare-and-exchange of the bucket head), so lock-free readers may follow them plainly; only
 * the value changes afterwards, through atomic operations.
 */
struct HashTableEntry {
  HashTableEntry *next;
  const void *key;
  uint32_t hash;  // the key's hash before the fold: most text compares in a chain end on it
  std::atomic<void *> value;
};

struct HashTable {
  uint32_t numBuckets;
  uint32_t bucketBits;
  uint32_t keyType;
  bool atomic;
  bool copyKeys;
  HashTableFreeEntryFn freeValue;
  std::atomic<HashTableEntry *> *buckets;
  std::atomic<uint64_t> numEntries;
};

namespace {

uint32_t HashTableHashText(const void *key, bool ignoreCase) {
  uint32_t hash = 0;
  for (const auto *p = static_cast<const unsigned char *>(key); *p != '\0'; p++) {
    hash ^= ignoreCase ? static_cast<uint32_t>(WinCrt_tolower(*p)) : *p;
    hash = std::rotl(hash, 5);
  }
  return hash;
}

uint32_t HashTableHash(const HashTable *table, const void *key) {
  switch (table->keyType) {
    case HASH_STRING_KEY:
    case HASH_ISTRING_KEY:
      return HashTableHashText(key, table->keyType == HASH_ISTRING_KEY);
    case HASH_INT_KEY: {
      uint64_t value = reinterpret_cast<uintptr_t>(key);
      return (static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32)) * 48271u;
    }
    default:
      NOT_REACHED();
  }
}

uint32_t HashTableBucket(const HashTable *table, uint32_t hash) {
  uint32_t mask = table->numBuckets - 1;
  while (hash > mask) {
    hash = (hash >> table->bucketBits) ^ (hash & mask);
  }
  return hash;
}

/* The chain's entry for the key; `Equal` compares two keys of the table's type. */
template <typename Equal>
HashTableEntry *HashTableFindInChain(HashTableEntry *entry, const void *key, uint32_t hash,
                                     Equal equal) {
  for (; entry != nullptr; entry = entry->next) {
    if (entry->hash == hash && equal(entry->key, key)) {
      return entry;
    }
  }
  return nullptr;
}

/* The key type's comparison is chosen once for a whole walk of the chain. */
HashTableEntry *HashTableFindInChain(const HashTable *table, HashTableEntry *head,
                                     const void *key, uint32_t hash) {
  switch (table->keyType) {
    case HASH_STRING_KEY:
      return HashTableFindInChain(head, key, hash, [](const void *a, const void *b) {
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
      });
    case HASH_ISTRING_KEY:
      return HashTableFindInChain(head, key, hash, [](const void *a, const void *b) {
        return WinCrt_stricmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
      });
    case HASH_INT_KEY:
      return HashTableFindInChain(head, key, hash,
                                  [](const void *a, const void *b) { return a == b; });
    default:
      NOT_REACHED();
  }
}

HashTableEntry *HashTableLookup(const HashTable *table, const void *key) {
  uint32_t hash = HashTableHash(table, key);
  HashTableEntry *head =
      table->buckets[HashTableBucket(table, hash)].load(std::memory_order_acquire);
  return HashTableFindInChain(table, head, key, hash);
}

/* Releases an entry and its copied key; the value is the caller's business. */
void HashTableFreeEntry(const HashTable *table, HashTableEntry *entry) {
  if (table->copyKeys) {
    free(const_cast<void *>(entry->key));
  }
  free(entry);
}

/* Releases a value an entry no longer holds; storing the value already held keeps it alive. */
void HashTableReleaseReplaced(const HashTable *table, void *old, void *stored) {
  if (table->freeValue != nullptr && old != stored) {
    table->freeValue(old);
  }
}

/*
 * The entry holding the key, linked at the head of its chain with the given value when it was
 * absent (*added true). An atomic table publishes by compare-and-exchange and, when another
 * thread changed the head meanwhile, searches the chain again: that thread may have added the key.
 */
HashTableEntry *HashTableInsert(HashTable *table, const void *key, void *value, bool *added) {
  uint32_t hash = HashTableHash(table, key);
  std::atomic<HashTableEntry *> &bucket = table->buckets[HashTableBucket(table, hash)];
  HashTableEntry *prepared = nullptr;
  HashTableEntry *head = bucket.load(std::memory_order_acquire);
  for (;;) {
    HashTableEntry *found = HashTableFindInChain(table, head, key, hash);
    if (found != nullptr) {
      if (prepared != nullptr) {
        HashTableFreeEntry(table, prepared);
      }
      *added = false;
      return found;
    }
    if (prepared == nullptr) {
      const void *ownKey = table->copyKeys ? Util_MustStrdup(static_cast<const char *>(key)) : key;
      prepared =
          new (Util_MustMalloc(sizeof *prepared)) HashTableEntry{nullptr, ownKey, hash, value};
    }
    prepared->next = head;
    if (!table->atomic) {
      bucket.store(prepared, std::memory_order_relaxed);
      break;
    }
    if (bucket.compare_exchange_weak(head, prepared, std::memory_order_release,
                                     std::memory_order_acquire)) {
      break;
    }
  }
  table->numEntries.fetch_add(1, std::memory_order_relaxed);
  *added = true;
  return prepared;
}

template <typename Item, typename Pick>
void HashTableList(const HashTable *table, Item **items, size_t *numItems, Pick pick) {
  size_t count = table->numEntries.load(std::memory_order_relaxed);
  *items = nullptr;
  *numItems = 0;
  if (count == 0) {
    return;
  }
  VERIFY(count <= SIZE_MAX / sizeof(Item));
  Item *list = static_cast<Item *>(Util_MustMalloc(count * sizeof(Item)));
  size_t n = 0;
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    for (HashTableEntry *entry = table->buckets[i].load(std::memory_order_acquire);
         entry != nullptr; entry = entry->next) {
      VERIFY(n < count);
      list[n++] = pick(entry);
    }
  }
  *items = list;
  *numItems = n;
}

}  // namespace

HashTable *HashTable_Alloc(uint32_t numBuckets, uint32_t flags, HashTableFreeEntryFn freeValue) {
  // One bucket would leave the fold to a bucket index without a way to shrink the hash.
  if (numBuckets < 2 || (numBuckets & (numBuckets - 1)) != 0) {
    Panic("%s only takes powers of 2 \n", "HashTable_Alloc");
  }
  auto *buckets = static_cast<std::atomic<HashTableEntry *> *>(
      Util_MustMalloc(numBuckets * sizeof(std::atomic<HashTableEntry *>)));
  for (uint32_t i = 0; i < numBuckets; i++) {
    new (&buckets[i]) std::atomic<HashTableEntry *>(nullptr);
  }
  return new (Util_MustMalloc(sizeof(HashTable)))
      HashTable{numBuckets,
                static_cast<uint32_t>(std::countr_zero(numBuckets)),
                flags & HASH_KEY_TYPE_MASK,
                (flags & HASH_FLAG_ATOMIC) != 0,
                (flags & HASH_FLAG_COPYKEY) != 0,
                freeValue,
                buckets,
                {0}};
}

HashTable *HashTable_LazyAlloc(std::atomic<HashTable *> *slot, uint32_t numBuckets, uint32_t flags,
                               HashTableFreeEntryFn freeValue) {
  HashTable *table = slot->load(std::memory_order_acquire);
  if (table != nullptr) {
    return table;
  }
  HashTable *mine = HashTable_Alloc(numBuckets, flags, freeValue);
  if (slot->compare_exchange_strong(table, mine, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return mine;
  }
  HashTable_Destroy(mine);
  return table;
}

void HashTable_Destroy(HashTable *table) {
  if (table == nullptr) {
    return;
  }
  HashTable_RemoveAll(table);
  free(table->buckets);
  free(table);
}

bool HashTable_Find(const HashTable *table, const void *key, void **value) {
  HashTableEntry *entry = HashTableLookup(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (value != nullptr) {
    *value = entry->value.load(std::memory_order_acquire);
  }
  return true;
}

bool HashTable_Add(HashTable *table, const void *key, void *value) {
  bool added;
  HashTableInsert(table, key, value, &added);
  return added;
}

void *HashTable_FindOrAdd(HashTable *table, const void *key, void *value) {
  bool added;
  HashTableEntry *entry = HashTableInsert(table, key, value, &added);
  return added ? value : entry->value.load(std::memory_order_acquire);
}

bool HashTable_Overwrite(HashTable *table, const void *key, void *value) {
  bool added;
  HashTableEntry *entry = HashTableInsert(table, key, value, &added);
  if (added) {
    return false;
  }
  void *old;
  if (table->atomic && table->freeValue != nullptr) {
    // Exchange so that two racing overwrites each release a different old value.
    old = entry->value.exchange(value, std::memory_order_acq_rel);
  } else {
    old = entry->value.load(std::memory_order_relaxed);
    entry->value.store(value, std::memory_order_release);
  }
  HashTableReleaseReplaced(table, old, value);
  return true;
}

bool HashTable_SwapIfEqual(HashTable *table, const void *key, void *oldValue, void *newValue) {
  HashTableEntry *entry = HashTableLookup(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (table->atomic) {
    if (!entry->value.compare_exchange_strong(oldValue, newValue, std::memory_order_acq_rel)) {
      return false;
    }
  } else {
    if (entry->value.load(std::memory_order_relaxed) != oldValue) {
      return false;
    }
    entry->value.store(newValue, std::memory_order_relaxed);
  }
  HashTableReleaseReplaced(table, oldValue, newValue);
  return true;
}

bool HashTable_RemoveEntry(HashTable *table, const void *key, void **value) {
  uint32_t hash = HashTableHash(table, key);
  std::atomic<HashTableEntry *> &bucket = table->buckets[HashTableBucket(table, hash)];
  HashTableEntry *entry = HashTableFindInChain(table, bucket.load(std::memory_order_relaxed),
                                               key, hash);
  if (entry == nullptr) {
    return false;
  }
  HashTableEntry *prev = nullptr;
  for (HashTableEntry *at = bucket.load(std::memory_order_relaxed); at != entry; at = at->next) {
    prev = at;
  }
  if (prev == nullptr) {
    bucket.store(entry->next, std::memory_order_relaxed);
  } else {
    prev->next = entry->next;
  }
  table->numEntries.fetch_sub(1, std::memory_order_relaxed);
  void *old = entry->value.load(std::memory_order_relaxed);
  if (value != nullptr) {
    *value = old;
  } else if (table->freeValue != nullptr) {
    table->freeValue(old);
  }
  HashTableFreeEntry(table, entry);
  return true;
}

bool HashTable_Erase(HashTable *table, const void *key) {
  return HashTable_RemoveEntry(table, key, nullptr);
}

void HashTable_RemoveAll(HashTable *table) {
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    HashTableEntry *entry = table->buckets[i].exchange(nullptr, std::memory_order_relaxed);
    while (entry != nullptr) {
      HashTableEntry *next = entry->next;
      if (table->freeValue != nullptr) {
        table->freeValue(entry->value.load(std::memory_order_relaxed));
      }
      HashTableFreeEntry(table, entry);
      entry = next;
    }
  }
  table->numEntries.store(0, std::memory_order_relaxed);
}

void HashTable_Clear(HashTable *table) {
  HashTable_RemoveAll(table);
}

uint64_t HashTable_EntryCount(const HashTable *table) {
  return table->numEntries.load(std::memory_order_relaxed);
}

void HashTable_ListKeys(const HashTable *table, const void ***keys, size_t *numKeys) {
  HashTableList(table, keys, numKeys, [](const HashTableEntry *entry) { return entry->key; });
}

void HashTable_ListValues(const HashTable *table, void ***values, size_t *numValues) {
  HashTableList(table, values, numValues, [](const HashTableEntry *entry) {
    return entry->value.load(std::memory_order_relaxed);
  });
}
