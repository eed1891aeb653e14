/*
 * The hash table's inserts and lookups of text and integer keys against its peer,
 * std::unordered_map, on the same keys in the same run. Both own their text keys (the table copies
 * them). The table has 2048 buckets, the most its owners use, and is never resized; the map grows
 * as it likes. After the runs, one line per pair gives both times and the ratio (table / map).
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "pairReporter.h"
#include "misc/hashTable.h"

namespace {

// Every benchmark here draws on the same key and value builders, so the table and the map handle
// identical pairs in identical order. The insert runs build and tear down a whole container in
// each iteration, while the find runs fill one before timing starts and then look up each key once
// per pass. One iteration is thus kNumKeys operations, which main divides back out to get a time
// per key.
constexpr size_t kNumKeys = 4096;
// With 4096 keys this averages two entries per bucket, so lookups also pay for telling apart keys
// that share one.
constexpr uint32_t kNumBuckets = 2048;

// Built on the first call and kept until exit, so references and c_str() pointers taken from it
// stay valid across runs. The multiplier keeps the texts distinct: i = 2 gives "[ds1]
// disks/vm-15838/disk.sprx".
const std::vector<std::string> &TextKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (size_t i = 0; i < kNumKeys; i++) {
      k.push_back("[ds1] disks/vm-" + std::to_string(i * 7919) + "/disk.sprx");
    }
    return k;
  }();
  return keys;
}

// The key is the pointer's own value and is never dereferenced. Multiplying by an odd constant
// modulo 2^64 spreads the indexes without making two equal: 0 stays a null pointer, and 2 wraps to
// 0x3C6EF372FE94F82A.
const void *IntKey(size_t i) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(i * 0x9E3779B97F4A7C15ull));
}

// Adding one keeps every stored value non-null, even for index 0.
void *Value(size_t i) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(i + 1));
}

// The caller owns the table and must pass it to HashTable_Destroy. The key kind chosen here must
// match the key passed to HashTable_Add below: text pointer or bare integer.
HashTable *FilledTable(bool textKeys) {
  HashTable *table = HashTable_Alloc(
      kNumBuckets, textKeys ? HASH_STRING_KEY | HASH_FLAG_COPYKEY : HASH_INT_KEY, nullptr);
  for (size_t i = 0; i < kNumKeys; i++) {
    HashTable_Add(table, textKeys ? TextKeys()[i].c_str() : IntKey(i), Value(i));
  }
  return table;
}

void BM_HashTableInsertText(benchmark::State &state) {
  for (auto _ : state) {
    HashTable *table = FilledTable(true);
    benchmark::DoNotOptimize(table);
    // Teardown is inside the timed loop, matching the map's destructor, which runs at the end of
    // each iteration on the other side.
    HashTable_Destroy(table);
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_HashTableInsertText);

void BM_UnorderedMapInsertText(benchmark::State &state) {
  for (auto _ : state) {
    std::unordered_map<std::string, void *> map;
    for (size_t i = 0; i < kNumKeys; i++) {
      map.emplace(TextKeys()[i], Value(i));
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_UnorderedMapInsertText);

void BM_HashTableFindText(benchmark::State &state) {
  // Filled outside the loop, so only lookups are timed.
  HashTable *table = FilledTable(true);
  for (auto _ : state) {
    for (const std::string &key : TextKeys()) {
      void *value;
      // Both the result and the value found are kept observable, or the compiler could drop the
      // lookup.
      benchmark::DoNotOptimize(HashTable_Find(table, key.c_str(), &value));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
  HashTable_Destroy(table);
}
BENCHMARK(BM_HashTableFindText);

void BM_UnorderedMapFindText(benchmark::State &state) {
  std::unordered_map<std::string, void *> map;
  for (size_t i = 0; i < kNumKeys; i++) {
    map.emplace(TextKeys()[i], Value(i));
  }
  for (auto _ : state) {
    for (const std::string &key : TextKeys()) {
      // Dereferenced without comparing to end(), which holds only because the map was filled from
      // these same keys.
      benchmark::DoNotOptimize(map.find(key)->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_UnorderedMapFindText);

void BM_HashTableInsertInt(benchmark::State &state) {
  for (auto _ : state) {
    HashTable *table = FilledTable(false);
    benchmark::DoNotOptimize(table);
    HashTable_Destroy(table);
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_HashTableInsertInt);

void BM_UnorderedMapInsertInt(benchmark::State &state) {
  for (auto _ : state) {
    std::unordered_map<const void *, void *> map;
    for (size_t i = 0; i < kNumKeys; i++) {
      map.emplace(IntKey(i), Value(i));
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_UnorderedMapInsertInt);

void BM_HashTableFindInt(benchmark::State &state) {
  HashTable *table = FilledTable(false);
  for (auto _ : state) {
    for (size_t i = 0; i < kNumKeys; i++) {
      void *value;
      benchmark::DoNotOptimize(HashTable_Find(table, IntKey(i), &value));
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
  HashTable_Destroy(table);
}
BENCHMARK(BM_HashTableFindInt);

void BM_UnorderedMapFindInt(benchmark::State &state) {
  std::unordered_map<const void *, void *> map;
  for (size_t i = 0; i < kNumKeys; i++) {
    map.emplace(IntKey(i), Value(i));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kNumKeys; i++) {
      // IntKey is recomputed for each lookup on both sides, so its cost cancels out of the
      // comparison.
      benchmark::DoNotOptimize(map.find(IntKey(i))->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * kNumKeys);
}
BENCHMARK(BM_UnorderedMapFindInt);

/* Keeps each run's time per key so that the pairs can be set side by side at the end. */

}  // namespace

int main(int argc, char **argv) {
  // The names must equal the function names given to BENCHMARK, table first. The scale turns
  // seconds per iteration into nanoseconds per key: 0.004096 s * 1e9 / 4096 = 1000 ns.
  PairReporter reporter({{"BM_HashTableInsertText", "BM_UnorderedMapInsertText"},
                         {"BM_HashTableFindText", "BM_UnorderedMapFindText"},
                         {"BM_HashTableInsertInt", "BM_UnorderedMapInsertInt"},
                         {"BM_HashTableFindInt", "BM_UnorderedMapFindInt"}},
                        1e9 / kNumKeys, "ns/key");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}
