/*
 * Walking the set bits of a sparse bitmap (one bit per 2^20 indices, and a few dense leaves)
 * with SparseBitmap_FindNext, against its peer: the same walk over a std::set with upper_bound.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <set>
#include <vector>

#include "misc/sparseBitmap.h"
#include "pairReporter.h"

namespace {

std::vector<uint32_t> Indices() {
  std::vector<uint32_t> indices;
  for (uint64_t i = 12345; i <= UINT32_MAX; i += uint64_t{1} << 20) {
    indices.push_back(static_cast<uint32_t>(i));
  }
  for (uint32_t i = 0; i < 4096; i += 3) {
    indices.push_back(0x40000000 + i);
  }
  return indices;
}

void BM_SparseBitmapFindNextWalk(benchmark::State &state) {
  SparseBitmap root = SparseBitmap_New();
  for (uint32_t i : Indices()) {
    SparseBitmap_Assign(root, i, true);
  }
  for (auto _ : state) {
    uint32_t at = SparseBitmap_FindNext(root, UINT32_MAX, true);  // the first set bit
    uint32_t found = 1;
    for (uint32_t next; (next = SparseBitmap_FindNext(root, at, true)) != at; at = next) {
      found++;
    }
    benchmark::DoNotOptimize(found);
  }
  SparseBitmap_Destroy(&root);
}
BENCHMARK(BM_SparseBitmapFindNextWalk);

void BM_StdSetUpperBoundWalkPeer(benchmark::State &state) {
  std::vector<uint32_t> indices = Indices();
  std::set<uint32_t> set(indices.begin(), indices.end());
  for (auto _ : state) {
    uint32_t found = 0;
    for (auto it = set.begin(); it != set.end(); it = set.upper_bound(*it)) {
      found++;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StdSetUpperBoundWalkPeer);

}  // namespace

int main(int argc, char **argv) {
  PairReporter reporter({{"BM_SparseBitmapFindNextWalk", "BM_StdSetUpperBoundWalkPeer"}}, 1e6,
                        "us/walk");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}
