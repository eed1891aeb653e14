/*
 * The NAS mapping: which plug-in claims a file system, remembered for at most 32 file systems,
 * least recently used first out, with the ageing of file systems that no plug-in claimed.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/nasPluginInt.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

// Remembers which plug-in claims each file system. A hash table finds an entry by key, and a list
// from oldest to newest gives the eviction order; both change together under the mapping lock. A
// lookup returns its entry read-locked, and the caller gives it back through NasMapping_Unlock.
// Removal has two steps: the entry leaves table and list under the mapping lock, then is freed
// after that lock is released, once its readers are gone. Ageing only marks entries; the next
// lookup of a marked key drops it and reports a miss.
struct NasMappingEntry {
  char key[NAS_MAPPING_KEY_MAX + 1];
  const KestorPluginDescriptor *descriptor; /* NULL: no plug-in claimed the file system */
  KestorPluginNode *node;
  NasMappingEntry *older;
  NasMappingEntry *newer;
  MXUserRWLock *lock;
  bool stale;
};

namespace {

// The mapping lock is taken before an entry's lock, so its rank is the lower one.
constexpr MX_Rank kMappingLockRank = 0xf0005007;
constexpr MX_Rank kEntryLockRank = 0xf0005008;

enum MappingState : uint32_t { kNotSetUp, kRunning, kShuttingDown };

struct Mapping {
  HashTable *table;
  NasMappingEntry *oldest;
  NasMappingEntry *newest;
  uint32_t count;
  MappingState state;
  uint64_t agedAtMs;
  MXUserExclLock *lock;
};

Mapping mapping;

// A missing neighbour means the entry is at that end of the list, so the list's own end pointer is
// moved instead. For a sole entry both ends become NULL.
void Unlink(NasMappingEntry *entry) {
  (entry->older != nullptr ? entry->older->newer : mapping.oldest) = entry->newer;
  (entry->newer != nullptr ? entry->newer->older : mapping.newest) = entry->older;
  entry->older = entry->newer = nullptr;
}

void AppendNewest(NasMappingEntry *entry) {
  entry->older = mapping.newest;
  entry->newer = nullptr;
  (mapping.newest != nullptr ? mapping.newest->newer : mapping.oldest) = entry;
  mapping.newest = entry;
}

/* Off the list and out of the table; the caller holds the mapping lock. */
void Remove(NasMappingEntry *entry) {
  Unlink(entry);
  // The erase reads the key out of the entry, so it must come before the entry is freed.
  HashTable_Erase(mapping.table, entry->key);
  mapping.count--;
}

/* Waits out the entry's readers (trading the caller's read hold, if any), then frees it. */
void FreeEntry(NasMappingEntry *entry, bool heldForRead) {
  if (heldForRead) {
    MXUser_ReleaseRWLock(entry->lock);
  }
  // The entry has already left the table, so no new reader can reach it; once the write lock is
  // granted, the last reader is gone. A read hold of the caller's own would block this forever,
  // hence the release above.
  MXUser_AcquireForWrite(entry->lock);
  MXUser_ReleaseRWLock(entry->lock);
  // Balances the user that NasPluginAddMapping counted, also for an entry that never got into the
  // table.
  KestorPlugin_AddUsers(entry->node, -1);
  MXUser_DestroyRWLock(entry->lock);
  free(entry);
}

}  // namespace

void NasMapping_Start() {
  if (mapping.state != kNotSetUp) {
    return;
  }
  mapping.table = HashTable_Alloc(32, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  mapping.lock = MXUser_CreateExclLock("NasPluginMappingLockH", kMappingLockRank);
  mapping.oldest = mapping.newest = nullptr;
  mapping.count = 0;
  mapping.agedAtMs = NasPlugin_NowMs();
  mapping.state = kRunning;
}

void NasMapping_Age() {
  uint64_t now = NasPlugin_NowMs();
  // One clock serves the whole mapping, not each entry: an unclaimed file system added one second
  // before a pass is stale after that second.
  if (mapping.state == kNotSetUp || now - mapping.agedAtMs < NAS_AGEING_PERIOD_MS) {
    return;
  }
  MXUserExclHold hold(mapping.lock);
  if (mapping.state == kRunning) {
    for (NasMappingEntry *entry = mapping.oldest; entry != nullptr; entry = entry->newer) {
      entry->stale = entry->stale || entry->descriptor == nullptr;
    }
  }
  mapping.agedAtMs = now;
}

NasMappingEntry *NasMapping_Lookup(const char *key) {
  if (mapping.state == kNotSetUp) {
    return nullptr;
  }
  NasMappingEntry *found = nullptr;
  NasMappingEntry *stale = nullptr;
  MXUser_AcquireExclLock(mapping.lock);
  void *value = nullptr;
  if (mapping.state == kRunning && HashTable_Find(mapping.table, key, &value)) {
    found = static_cast<NasMappingEntry *>(value);
    // Taken while the mapping lock is held, so the entry cannot be removed and freed between
    // finding and locking it.
    MXUser_AcquireForRead(found->lock);
    if (found->stale) {
      Remove(found);
      stale = found;
      found = nullptr;
    } else {
      Unlink(found);
      AppendNewest(found);
    }
  }
  MXUser_ReleaseExclLock(mapping.lock);
  if (stale != nullptr) {
    // Waits for other readers, so it runs after the mapping lock is released and does not hold up
    // other lookups.
    FreeEntry(stale, true);
  }
  return found;
}

const KestorPluginDescriptor *NasMapping_Descriptor(const NasMappingEntry *entry) {
  return entry->descriptor;
}

KestorPluginNode *NasMapping_Node(const NasMappingEntry *entry) {
  return entry->node;
}

void NasMapping_Unlock(NasMappingEntry *entry) {
  MXUser_ReleaseRWLock(entry->lock);
}

uint32_t NasPluginAddMapping(const char *key, const KestorPluginDescriptor *descriptor,
                             KestorPluginNode *node) {
  static const char kFn[] = "NasPluginAddMapping";
  if (mapping.state != kRunning) {
    return 1;
  }
  /* A longer key would be cut to a prefix that another file system's key may share. */
  if (key == nullptr || strlen(key) > NAS_MAPPING_KEY_MAX) {
    LogInfo("KESTOR-PLUGIN :%s : key '%s' is longer than %u bytes; not mapped.\n", kFn,
            key != nullptr ? key : "", static_cast<uint32_t>(NAS_MAPPING_KEY_MAX));
    return 1;
  }
  auto *entry = static_cast<NasMappingEntry *>(Util_MustCalloc(1, sizeof(NasMappingEntry)));
  memcpy(entry->key, key, strlen(key) + 1);
  entry->descriptor = descriptor;
  entry->node = node;
  entry->lock = MXUser_CreateRWLock("NasPluginMappingLockE", kEntryLockRank);
  // Counted before the entry is published, so a reader never finds a node without this user.
  KestorPlugin_AddUsers(node, 1);

  uint32_t result = 0;
  NasMappingEntry *discard = nullptr;
  NasMappingEntry *evicted = nullptr;
  MXUser_AcquireExclLock(mapping.lock);
  void *value = nullptr;
  if (mapping.state != kRunning) {
    result = 6;
    discard = entry;
  } else if (HashTable_Find(mapping.table, key, &value)) {
    auto *existing = static_cast<NasMappingEntry *>(value);
    // The existing entry wins even when the descriptors differ; it only becomes the most recently
    // used.
    Unlink(existing);
    AppendNewest(existing);
    if (existing->descriptor != descriptor) {
      LogInfo("KESTOR-PLUGIN :%s : WARNING: Mismatched plugin-mapping for IP %s ...\n", kFn, key);
    }
    result = 1;
    discard = entry;
  } else {
    // With 32 entries, a 33rd key removes the oldest, taking the count to 31, and the new entry
    // brings it back to 32.
    if (mapping.count >= NAS_MAPPING_MAX_ENTRIES) {
      evicted = mapping.oldest;
      if (evicted != nullptr) {
        Remove(evicted);
      }
    }
    if (mapping.count >= NAS_MAPPING_MAX_ENTRIES) {
      result = 1;
      discard = entry;
    } else if (!HashTable_Add(mapping.table, entry->key, entry)) {
      LogInfo("KESTOR-PLUGIN : adding Mapping[%s] to hash table failed \n", key);
      result = 1;
      discard = entry;
    } else {
      AppendNewest(entry);
      mapping.count++;
    }
  }
  MXUser_ReleaseExclLock(mapping.lock);
  if (evicted != nullptr) {
    FreeEntry(evicted, false);
  }
  if (discard != nullptr) {
    FreeEntry(discard, false);
  }
  return result;
}

uint32_t NasPluginDeleteMapping(const char *key) {
  if (mapping.state == kNotSetUp) {
    return 1;
  }
  NasMappingEntry *found = nullptr;
  MXUser_AcquireExclLock(mapping.lock);
  void *value = nullptr;
  if (HashTable_Find(mapping.table, key, &value)) {
    found = static_cast<NasMappingEntry *>(value);
    // Gives FreeEntry the read hold it is told to trade.
    MXUser_AcquireForRead(found->lock);
    Remove(found);
  }
  MXUser_ReleaseExclLock(mapping.lock);
  if (found == nullptr) {
    return 1;
  }
  FreeEntry(found, true);
  return 0;
}

void NasMapping_Shutdown() {
  if (mapping.state != kRunning) {
    return;
  }
  MXUser_AcquireExclLock(mapping.lock);
  // From here lookups miss and additions are refused, so the list can only shrink while the loop
  // lets go of the lock.
  mapping.state = kShuttingDown;
  while (mapping.oldest != nullptr) {
    // Read afresh each round, because the list may change while the lock is released for
    // FreeEntry.
    NasMappingEntry *entry = mapping.oldest;
    Remove(entry);
    MXUser_ReleaseExclLock(mapping.lock);
    FreeEntry(entry, false);
    MXUser_AcquireExclLock(mapping.lock);
  }
  MXUser_ReleaseExclLock(mapping.lock);
  HashTable_Destroy(mapping.table);
  mapping.table = nullptr;
  MXUser_DestroyExclLock(mapping.lock);
  mapping.lock = nullptr;
  // Lets a later NasMapping_Start build the mapping again.
  mapping.state = kNotSetUp;
}
