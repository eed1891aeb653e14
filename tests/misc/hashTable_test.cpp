#include "misc/hashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<void *> gReleased;

void RecordRelease(void *value) {
  gReleased.push_back(value);
}

void *Value(uintptr_t n) {
  return reinterpret_cast<void *>(n);
}

const void *IntKey(uint64_t n) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(n));
}

TEST(HashTableDeathTest, BucketCountMustBeAPowerOfTwoOfAtLeastTwo) {
  for (uint32_t numBuckets : {48u, 0u, 1u, 3u}) {
    SCOPED_TRACE(numBuckets);
    EXPECT_DEATH(HashTable_Alloc(numBuckets, HASH_STRING_KEY, nullptr),
                 "HashTable_Alloc only takes powers of 2 \n");
  }
}

TEST(HashTableDeathTest, UnknownKeyTypeIsNotReached) {
  HashTable *table = HashTable_Alloc(16, 3, nullptr);
  EXPECT_DEATH(HashTable_Find(table, "x", nullptr), "NOT_REACHED lib/misc/hashTable:[0-9]+\n");
  HashTable_Destroy(table);
}

TEST(HashTable, KeyTypesDecideWhichKeysAreOne) {
  struct Case {
    uint32_t flags;
    const char *first;
    const char *second;
    bool sameKey;
  };
  const Case kCases[] = {
      {HASH_STRING_KEY, "Name", "NAME", false},
      {HASH_ISTRING_KEY, "Name", "NAME", true},
      // Only letters fold: '@' and '`' differ by the case bit too.
      {HASH_ISTRING_KEY, "x@", "X`", false},
      {HASH_STRING_KEY | HASH_FLAG_COPYKEY, "Name", "Name", true},
      {HASH_ISTRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC, "Name", "nAmE", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.first << "/" << c.second);
    HashTable *table = HashTable_Alloc(16, c.flags, nullptr);
    std::string first = c.first;  // a key the table must not rely on when it copies keys
    ASSERT_TRUE(HashTable_Add(table, first.c_str(), Value(1)));
    if ((c.flags & HASH_FLAG_COPYKEY) != 0) {
      first.assign(first.size(), '#');
    }
    EXPECT_EQ(HashTable_Add(table, c.second, Value(2)), !c.sameKey);
    void *value = nullptr;
    ASSERT_TRUE(HashTable_Find(table, c.second, &value));
    EXPECT_EQ(value, Value(c.sameKey ? 1 : 2));
    EXPECT_EQ(HashTable_EntryCount(table), c.sameKey ? 1u : 2u);
    HashTable_Destroy(table);
  }
}

TEST(HashTable, IntegerKeysAreValues) {
  HashTable *table = HashTable_Alloc(64, HASH_INT_KEY, nullptr);
  EXPECT_TRUE(HashTable_Add(table, IntKey(0), Value(10)));
  EXPECT_TRUE(HashTable_Add(table, IntKey(1), Value(11)));
  // Same 32-bit fold as key 1: one chain, two keys.
  EXPECT_TRUE(HashTable_Add(table, IntKey(0x100000000ull), Value(12)));
  void *value = nullptr;
  EXPECT_TRUE(HashTable_Find(table, IntKey(1), &value));
  EXPECT_EQ(value, Value(11));
  EXPECT_TRUE(HashTable_Find(table, IntKey(0x100000000ull), &value));
  EXPECT_EQ(value, Value(12));
  EXPECT_TRUE(HashTable_Find(table, IntKey(0), nullptr));
  EXPECT_FALSE(HashTable_Find(table, IntKey(2), &value));
  HashTable_Destroy(table);
}

TEST(HashTable, ListingIsInBucketOrderNewestFirst) {
  // With 128 buckets key 0 lands in bucket 0, key 2 in 105 and key 1 in 116; key 2^32 shares
  // key 1's hash and chain.
  HashTable *table = HashTable_Alloc(128, HASH_INT_KEY, nullptr);
  for (uint64_t key : {1ull, 2ull, 0x100000000ull, 0ull}) {
    HashTable_Add(table, IntKey(key), Value(static_cast<uintptr_t>(key) + 100));
  }
  const void **keys = nullptr;
  size_t numKeys = 0;
  HashTable_ListKeys(table, &keys, &numKeys);
  ASSERT_EQ(numKeys, 4u);
  EXPECT_EQ(keys[0], IntKey(0));
  EXPECT_EQ(keys[1], IntKey(2));
  EXPECT_EQ(keys[2], IntKey(0x100000000ull));
  EXPECT_EQ(keys[3], IntKey(1));
  void **values = nullptr;
  size_t numValues = 0;
  HashTable_ListValues(table, &values, &numValues);
  ASSERT_EQ(numValues, 4u);
  EXPECT_EQ(values[1], Value(102));
  EXPECT_EQ(values[3], Value(101));
  free(keys);
  free(values);

  HashTable_RemoveAll(table);
  HashTable_ListKeys(table, &keys, &numKeys);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(numKeys, 0u);
  HashTable_ListValues(table, &values, &numValues);
  EXPECT_EQ(values, nullptr);
  EXPECT_EQ(numValues, 0u);
  HashTable_Destroy(table);
}

TEST(HashTable, ValueFreeFunctionSeesExactlyTheValuesLetGo) {
  struct Case {
    const char *operation;
    bool keyPresent;
    bool expectedResult;
    std::vector<void *> released;  // beyond what Destroy releases
    void *storedAfter;             // NULL: the key is gone
  };
  // The table starts with "k" -> 1 when keyPresent; the operations use value 2 (and 1 expected).
  const Case kCases[] = {
      {"Add", true, false, {}, Value(1)},
      {"Add", false, true, {}, Value(2)},
      {"FindOrAdd", true, true, {}, Value(1)},
      {"FindOrAdd", false, true, {}, Value(2)},
      {"Overwrite", true, true, {Value(1)}, Value(2)},
      {"Overwrite", false, false, {}, Value(2)},
      {"OverwriteSame", true, true, {}, Value(1)},  // the held value is not released
      {"SwapIfEqual", true, true, {Value(1)}, Value(2)},
      {"SwapIfEqualOther", true, false, {}, Value(1)},
      {"SwapIfEqualSame", true, true, {}, Value(1)},  // the held value is not released
      {"SwapIfEqual", false, false, {}, nullptr},
      {"RemoveEntryOut", true, true, {}, nullptr},
      {"RemoveEntry", true, true, {Value(1)}, nullptr},
      {"Erase", true, true, {Value(1)}, nullptr},
      {"Erase", false, false, {}, nullptr},
  };
  // Atomic tables replace by exchange and compare-and-exchange: the same values are let go.
  for (uint32_t atomic : {0u, static_cast<uint32_t>(HASH_FLAG_ATOMIC)}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(testing::Message() << c.operation << (c.keyPresent ? " present" : " absent")
                                      << (atomic != 0 ? " atomic" : ""));
      HashTable *table =
          HashTable_Alloc(8, HASH_STRING_KEY | HASH_FLAG_COPYKEY | atomic, RecordRelease);
      if (c.keyPresent) {
        HashTable_Add(table, "k", Value(1));
      }
      gReleased.clear();
      std::string op = c.operation;
      bool result = false;
      void *out = nullptr;
      if (op == "Add") {
        result = HashTable_Add(table, "k", Value(2));
      } else if (op == "FindOrAdd") {
        result = HashTable_FindOrAdd(table, "k", Value(2)) == c.storedAfter;
      } else if (op == "Overwrite") {
        result = HashTable_Overwrite(table, "k", Value(2));
      } else if (op == "OverwriteSame") {
        result = HashTable_Overwrite(table, "k", Value(1));
      } else if (op == "SwapIfEqual") {
        result = HashTable_SwapIfEqual(table, "k", Value(1), Value(2));
      } else if (op == "SwapIfEqualOther") {
        result = HashTable_SwapIfEqual(table, "k", Value(3), Value(2));
      } else if (op == "SwapIfEqualSame") {
        result = HashTable_SwapIfEqual(table, "k", Value(1), Value(1));
      } else if (op == "RemoveEntryOut") {
        result = HashTable_RemoveEntry(table, "k", &out) && out == Value(1);
      } else if (op == "RemoveEntry") {
        result = HashTable_RemoveEntry(table, "k", nullptr);
      } else if (op == "Erase") {
        result = HashTable_Erase(table, "k");
      }
      EXPECT_EQ(result, c.expectedResult);
      EXPECT_EQ(gReleased, c.released);
      void *stored = nullptr;
      EXPECT_EQ(HashTable_Find(table, "k", &stored), c.storedAfter != nullptr);
      EXPECT_EQ(stored, c.storedAfter);
      EXPECT_EQ(HashTable_EntryCount(table), c.storedAfter != nullptr ? 1u : 0u);
      HashTable_Destroy(table);
    }
  }
}

TEST(HashTable, RemoveAllReleasesEveryValueAndLeavesAUsableTable) {
  HashTable *table = HashTable_Alloc(4, HASH_STRING_KEY | HASH_FLAG_COPYKEY, RecordRelease);
  for (uintptr_t i = 1; i <= 20; i++) {
    HashTable_Add(table, std::to_string(i).c_str(), Value(i));
  }
  EXPECT_EQ(HashTable_EntryCount(table), 20u);
  HashTable_Clear(table);
  EXPECT_EQ(HashTable_EntryCount(table), 0u);
  EXPECT_EQ(gReleased.size(), 20u);
  EXPECT_FALSE(HashTable_Find(table, "7", nullptr));
  EXPECT_TRUE(HashTable_Add(table, "7", Value(7)));
  HashTable_Destroy(table);
  EXPECT_EQ(gReleased.size(), 21u);
  HashTable_Destroy(nullptr);
}

/* Every thread inserts every key, so each insert races the others on the same few chains. */
TEST(HashTableAtomic, ConcurrentInsertsKeepOneEntryPerKey) {
  constexpr int kThreads = 8;
  constexpr uintptr_t kKeys = 1500;
  struct Case {
    uint32_t flags;
  };
  const Case kCases[] = {
      {HASH_INT_KEY | HASH_FLAG_ATOMIC},
      {HASH_STRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC},
      {HASH_ISTRING_KEY | HASH_FLAG_COPYKEY | HASH_FLAG_ATOMIC},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    bool textKeys = (c.flags & HASH_KEY_TYPE_MASK) != HASH_INT_KEY;
    std::vector<std::string> names;
    for (uintptr_t k = 0; k < kKeys; k++) {
      names.push_back("key-" + std::to_string(k));
    }
    auto key = [&](uintptr_t k) -> const void * {
      return textKeys ? static_cast<const void *>(names[k].c_str()) : IntKey(k + 1);
    };
    HashTable *table = HashTable_Alloc(4, c.flags, nullptr);
    std::vector<std::vector<void *>> seen(kThreads, std::vector<void *>(kKeys));
    std::atomic<int> added{0};
    std::atomic<int> lookupMisses{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (uintptr_t k = 0; k < kKeys; k++) {
          void *mine = Value(k * kThreads + t + 1);
          if (t % 2 == 0) {
            seen[t][k] = HashTable_FindOrAdd(table, key(k), mine);
          } else {
            added += HashTable_Add(table, key(k), mine);
            if (!HashTable_Find(table, key(k), &seen[t][k])) {
              lookupMisses++;
            }
          }
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(lookupMisses.load(), 0);
    ASSERT_EQ(HashTable_EntryCount(table), kKeys);
    int byAddThreads = 0;
    for (uintptr_t k = 0; k < kKeys; k++) {
      void *stored = nullptr;
      ASSERT_TRUE(HashTable_Find(table, key(k), &stored));
      for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(seen[t][k], stored) << "key " << k << " thread " << t;
      }
      byAddThreads += (reinterpret_cast<uintptr_t>(stored) - 1) % kThreads % 2 == 1;
    }
    EXPECT_EQ(added.load(), byAddThreads);  // Add said true exactly for the entries it made
    const void **keys = nullptr;
    size_t numKeys = 0;
    HashTable_ListKeys(table, &keys, &numKeys);
    EXPECT_EQ(numKeys, kKeys);
    free(keys);
    HashTable_Destroy(table);
  }
}

TEST(HashTableAtomic, RacingOverwritesReleaseEachOldValueOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  HashTable *table = HashTable_Alloc(16, HASH_INT_KEY | HASH_FLAG_ATOMIC, free);
  HashTable_Add(table, IntKey(7), malloc(1));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; i++) {
        HashTable_Overwrite(table, IntKey(7), malloc(1));
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(HashTable_EntryCount(table), 1u);
  HashTable_Destroy(table);  // the sanitizer reports a double release or a lost value
}

TEST(HashTableAtomic, LazyAllocInstallsOneTableForAllThreads) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    std::atomic<HashTable *> slot{nullptr};
    std::vector<HashTable *> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = HashTable_LazyAlloc(&slot, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    ASSERT_NE(slot.load(), nullptr);
    for (HashTable *table : got) {
      EXPECT_EQ(table, slot.load());
    }
    EXPECT_EQ(HashTable_LazyAlloc(&slot, 128, HASH_INT_KEY, nullptr), slot.load());
    HashTable_Destroy(slot.load());  // the losers' tables are gone already, or the sanitizer says
  }
}

}  // namespace
