/*
 * The asynchronous write pipeline over a translation context whose lease calls are faked and
 * whose LUN writes land in a memory image: the pieces, allocation batches, zero fills, clears and
 * completions of each write, the failures of every stage, and start-up and shut-down.
 */
#include "blockListOskan/asyncWriteInt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockListOskan/blockList.h"
#include "blockListOskan/diskLease.h"
#include "blockListOskan/sanTestSupport.h"
#include "oskan/oskan.h"
#include "public/memaligned.h"
#include "qiv/qiv.h"
#include "support/logLines.h"

namespace {

// Block b covers sectors b * 2048 up to (b + 1) * 2048, so most sectors below are written as a
// block start plus an offset.
constexpr uint64_t kB = 2048;                       // sectors of a block
constexpr uint32_t kBlockBytes = kB * 512;          // 1 MiB
// 8 * 2048 + 1024 = 17408 sectors, so block 8 starts at 16384 and has 1024 of its 2048 sectors on
// the disk.
constexpr uint64_t kCapacitySectors = 8 * kB + 1024;  // the last block is half on the disk
constexpr const char *kLun = "NAA:600a0b80001111550000c0de000000aa";

// One call of the fake LUN, recorded even when the call is then failed. `base` is kept for its
// address alone: ExpectBuffers compares it with the submitted buffers to tell a direct write from
// a copied one.
struct LunWrite {
  uint64_t sector;
  uint64_t sectors;
  bool zeros;
  const uint8_t *base;
};

/* A fault the fake throws: its type and the call (0: every call) or block it hits. */
struct Failure {
  // A null type means that nothing is thrown, which is how both faults of a fresh Record start.
  const Oskan::Type *type = nullptr;
  int32_t call = 0;
  int64_t block = -1;
  // Tells whether call number `n`, counted from 1 and covering blocks `first` to `first + count -
  // 1`, is to fail. A block that is set takes precedence and `call` is then ignored: with block 2,
  // a batch of blocks 1 and 2 fails whichever call it is.
  bool Hits(int32_t n, uint64_t first, int32_t count) const {
    if (type == nullptr) {
      return false;
    }
    if (block >= 0) {
      return static_cast<uint64_t>(block) >= first && static_cast<uint64_t>(block) < first + count;
    }
    return call == 0 || call == n;
  }
};

/* What the pipeline did, as the fake lease and LUN saw it; guarded by `lock`. */
struct Record {
  // The pipeline's threads write the record under this lock. The tests mostly read it without the
  // lock, once Wait() has returned and the writes are over.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint8_t> image;  // the LUN: disk sector s at byte s * 512
  // In the order the LUN calls got past any hold, which with several writers need not be the order
  // of submission.
  std::vector<LunWrite> writes;
  // One text per step, such as "alloc 1+3", "write 6152 zeros", "clear 3" or "done 0". Index()
  // turns these into positions, so a test can check which step came first.
  std::vector<std::string> events;
  std::vector<std::pair<uint64_t, int32_t>> allocs;
  std::vector<std::pair<uint64_t, int32_t>> clears;
  std::map<int32_t, std::vector<uint32_t>> done;  // by tag: every status its callback got
  Failure allocFail;
  Failure clearFail;
  bool unmergeable = false;
  int64_t failLunSector = -1;   // a LUN write covering this sector fails
  int64_t holdLunSector = -1;   // a LUN write starting here waits for `released`
  bool holding = false;
  bool holdAlloc = false;       // allocation calls wait for `allocReleased`
  bool released = false;
  bool allocReleased = false;

  void Event(const std::string &text) { events.push_back(text); }
  // Position of the first event with exactly this text, or -1 when there is none. It takes no
  // lock, so it can be called inside a WaitFor condition, where the lock is already held.
  int Index(const std::string &text) {
    auto at = std::find(events.begin(), events.end(), text);
    return at == events.end() ? -1 : static_cast<int>(at - events.begin());
  }
  // Blocks until the condition holds, with no time limit. The condition runs with `lock` held and
  // must not take it again. It is checked again only on a notification, so whatever changes the
  // record has to notify `changed`.
  void WaitFor(const std::function<bool()> &condition) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, condition);
  }
  /* Lets held LUN writes and, unless `lunOnly`, held allocations go on. */
  void Release(bool lunOnly = false) {
    // The flags stay set, so held calls that arrive later pass straight through. A release for the
    // LUN alone does not take back an earlier release of the allocations.
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    allocReleased |= !lunOnly;
    changed.notify_all();
  }
};
// Gives the plain callback functions, which have no pointer to the fixture, access to the record
// of the running test. It must stay set as long as a pipeline thread can still call them.
Record *gRecord = nullptr;

// Any handle will do, because TestLunIo ignores the one it gets.
int32_t TestOpenLun(void *, uint32_t, const char *, bool, uint64_t *handle) {
  *handle = 7;
  return 0;
}

int32_t TestCloseLun(void *, uint32_t, const char *, uint64_t) {
  return 0;
}

// Stands in for the LUN: notes the write, then copies it into the image or fails it. It reads the
// whole transfer from the first entry, so it relies on the pipeline handing over one contiguous
// buffer.
int32_t TestLunIo(uint64_t, IOVec *vector, uint64_t) {
  std::unique_lock<std::mutex> hold(gRecord->lock);
  auto sector = static_cast<uint64_t>(vector->startSector);
  auto *base = static_cast<const uint8_t *>(vector->entries[0].base);
  // Zero fills are recognised by content. This works because the data the tests write has no zero
  // bytes, see Pattern().
  bool zeros = std::all_of(base, base + vector->numBytes, [](uint8_t b) { return b == 0; });
  // The wait gives up the lock, so other writers and the test itself go on while this call hangs.
  // The write is recorded after the hold, so its event marks when it took effect and not when it
  // was issued.
  if (static_cast<int64_t>(sector) == gRecord->holdLunSector) {
    gRecord->holding = true;
    gRecord->changed.notify_all();
    gRecord->changed.wait(hold, [] { return gRecord->released; });
  }
  gRecord->writes.push_back({sector, static_cast<uint64_t>(vector->numSectors), zeros, base});
  gRecord->Event("write " + std::to_string(sector) + (zeros ? " zeros" : ""));
  gRecord->changed.notify_all();
  // The sector may lie anywhere in the write: failing sector 2152 hits a write of 8 sectors at
  // 2148. A failed write returns a nonzero code and leaves the image untouched.
  if (gRecord->failLunSector >= 0 && static_cast<uint64_t>(gRecord->failLunSector) >= sector &&
      static_cast<uint64_t>(gRecord->failLunSector) < sector + vector->numSectors) {
    return 5;
  }
  std::memcpy(gRecord->image.data() + sector * 512, base, vector->numBytes);
  return 0;
}

[[noreturn]] void Throw(const Oskan::Type &type) {
  Oskan::ThrowFault(type, "refused by the test", {{"file", Oskan::Value(std::string("f"))}});
}

// The translation context under the pipeline, with the lease calls answered from the record. The
// LUN functions above go to the base class, so translation and the block map are the real ones.
class PipeContext : public TranslationContext {
 public:
  PipeContext()
      : TranslationContext("snapshot-1[ds1] vm/vm.sprx", false,
                           {0, &TestOpenLun, &TestCloseLun, &TestLunIo}) {
    capacity = kCapacitySectors * 512;
    sectorSize = 512;
    blockSize = kBlockBytes;
  }
  // The lease always counts as held here. LeasedContext below brings the real check back for the
  // map.
  bool EnsureLease() override { return true; }
  bool EnsureLeaseMapLocked() override { return true; }

  // The call is recorded and announced before it can block or fail, so a test can wait for an
  // allocation to be in flight and refused calls are counted too.
  Qiv::Host::DiskBlockInfo RequestBlockAllocation(uint64_t first, int32_t count) override {
    std::unique_lock<std::mutex> hold(gRecord->lock);
    gRecord->allocs.emplace_back(first, count);
    gRecord->Event("alloc " + std::to_string(first) + "+" + std::to_string(count));
    gRecord->changed.notify_all();
    if (gRecord->holdAlloc) {
      gRecord->changed.wait(hold, [] { return gRecord->allocReleased; });
    }
    // The list already holds this call, so its size is the call number counted from 1.
    if (gRecord->allocFail.Hits(static_cast<int32_t>(gRecord->allocs.size()), first, count)) {
      Throw(*gRecord->allocFail.type);
    }
    // New extents are lazy-zero; the LUN lies at the disk's own offsets.
    Qiv::Host::DiskBlockInfo info;
    // The answer covers `count` whole blocks even when the last one runs past the end of the disk.
    // Block 8 is handed out at its full 1 MiB although half of it is usable, and the pipeline has
    // to stop at the capacity.
    auto offset = static_cast<int64_t>(first * kBlockBytes);
    int64_t length = static_cast<int64_t>(count) * kBlockBytes;
    // The last field marks the extent lazy-zero. The one before it is 0 in a normal answer and 1
    // for `unmergeable`, which makes the pipeline fail when it adds the extent to its map.
    info.map.push_back({kLun, {{offset, offset, length, gRecord->unmergeable ? int8_t{1} : int8_t{0},
                                1}}});
    return info;
  }

  // Records the call and leaves the map alone. When LazyInMap() turns false after a write, the
  // code under test did it.
  void RequestLazyZeroClear(uint64_t first, int32_t count) override {
    std::lock_guard<std::mutex> hold(gRecord->lock);
    gRecord->clears.emplace_back(first, count);
    gRecord->Event("clear " + std::to_string(first));
    if (gRecord->clearFail.Hits(static_cast<int32_t>(gRecord->clears.size()), first, count)) {
      Throw(*gRecord->clearFail.type);
    }
  }

  /* Block `block` on the LUN at its own offset. */
  void Map(uint64_t block, bool lazy) {
    AddMappings({{kLun,
                  {{block * kBlockBytes, block * kBlockBytes, kBlockBytes, 0, lazy ? int8_t{1} : int8_t{0}}}}});
  }
  // Translates the first sector of the block. No data moves, so the entry needs no buffer. An
  // unmapped block also gives false.
  bool LazyInMap(uint64_t block) {
    IOVecEntry entry{nullptr, 512};
    IOVec probe{static_cast<int64_t>(block * kB), 1, 512, 1, false, &entry, nullptr};
    BlockExtent extent = TranslateLocked(probe);
    return extent.lun && extent.lazyZero;
  }
};

struct WriteSpec {
  uint64_t sector;
  uint64_t sectors;
  // At most 4096, the spare room that Submit() allocates behind the data.
  uint32_t misalign = 0;  // bytes past a 4096 boundary
};

// The completion callback. The tag travels as the pointer value itself and is not dereferenced, so
// a null pointer is tag 0. Statuses are appended, so a second completion shows up as a second
// entry.
void Done(void *data, uint32_t status) {
  std::lock_guard<std::mutex> hold(gRecord->lock);
  auto tag = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
  gRecord->done[tag].push_back(status);
  gRecord->Event("done " + std::to_string(tag));
  gRecord->changed.notify_all();
}

// Yields 1 to 250, so data is not mistaken for a zero fill. The tag shifts the value, so
// overlapping writes can be told apart: sector 6144, byte 0 gives 9 for tag 0 and 40 for tag 1.
uint8_t Pattern(uint64_t sector, uint64_t byte, int32_t tag) {
  return static_cast<uint8_t>(1 + (sector * 7 + byte + static_cast<uint64_t>(tag) * 31) % 250);
}

class AsyncWriteTest : public ::testing::Test {
 public:
  /* Submits write `tag` (its index when not given) through the context; its data is kept for
   * the model. */
  void Submit(const WriteSpec &spec, int32_t tag = -1) {
    if (tag < 0) {
      tag = static_cast<int32_t>(specs_.size());
    }
    uint64_t bytes = spec.sectors * 512;
    // The 4096 extra bytes let the data start `misalign` bytes in. The unshifted pointer is kept,
    // because that is the one to free.
    auto *block = static_cast<uint8_t *>(Aligned_Malloc(bytes + 4096, 4096));
    buffers_.push_back(block);
    uint8_t *data = block + spec.misalign;
    for (uint64_t i = 0; i < bytes; i++) {
      data[i] = Pattern(spec.sector + i / 512, i % 512, tag);
    }
    // Both lists share an index, which is the order of submission and differs from the tag when a
    // tag was given.
    specs_.push_back(spec);
    datas_.push_back(data);
    // The vector and its entry are gone when this method returns, while the data stays allocated
    // until TearDown().
    IOVecEntry entry{data, bytes};
    IOVec vector{static_cast<int64_t>(spec.sector), static_cast<int64_t>(spec.sectors), bytes, 1,
                 false, &entry, nullptr};
    // Starts at a value that cannot pass, so the check shows that ReadWrite stored 0 for a write
    // that is completed through the callback.
    uint64_t out = 99;
    context_.ReadWrite(0, &vector, &out, &Done, reinterpret_cast<void *>(static_cast<intptr_t>(tag)));
    EXPECT_EQ(out, 0u);
  }

 protected:
  void SetUp() override {
    // The image has one block more than the disk, so a fill running past the end of block 8 lands
    // in memory and shows up as a difference instead of overrunning the vector.
    record_.image.assign((kCapacitySectors + kB) * 512, 0xEE);  // fresh storage is not zero
    gRecord = &record_;
  }
  void TearDown() override {
    // The threads must stop first: they still use the record and the buffers that are taken away
    // next. Some tests start no pipeline, hence the check.
    if (context_.asyncWrite) {
      context_.asyncWrite->Shutdown();
    }
    gRecord = nullptr;
    for (uint8_t *buffer : buffers_) {
      Aligned_Free(buffer);
    }
  }

  // Call it after the faults, holds and block size are set. With the default of one writer the LUN
  // writes run one after the other, which several tests rely on.
  void Start(int32_t writers = 1) { context_.asyncWrite = CreateAsyncWrite(&context_, writers); }


  /* The LUN as it must be: zeros over the fresh blocks written, data over them in order. */
  void ExpectImage(const std::vector<uint64_t> &freshBlocks) {
    std::vector<uint8_t> expected(record_.image.size(), 0xEE);
    for (uint64_t b : freshBlocks) {
      // Block 8 ends at 17408 and not at 18432, so its second half must still hold 0xEE.
      uint64_t end = std::min((b + 1) * kB, kCapacitySectors);
      std::fill(expected.begin() + static_cast<int64_t>(b * kB * 512),
                expected.begin() + static_cast<int64_t>(end * 512), 0);
    }
    // Later writes overlay earlier ones, as the pipeline must do where they overlap. The model
    // takes every submitted write as successful, so it does not suit tests with failures.
    for (size_t n = 0; n < specs_.size(); n++) {
      std::memcpy(expected.data() + specs_[n].sector * 512, datas_[n], specs_[n].sectors * 512);
    }
    EXPECT_TRUE(expected == record_.image) << "the LUN differs from the model";
    for (const LunWrite &w : record_.writes) {
      EXPECT_LE(w.sector + w.sectors, kCapacitySectors) << "a write past the disk's end";
    }
  }
  /* Every data write went straight from its request's buffer when that is sector-aligned, else
   * from a 4096-aligned copy. */
  void ExpectBuffers() {
    for (const LunWrite &w : record_.writes) {
      bool direct = false;
      bool aligned = true;
      for (size_t n = 0; n < specs_.size(); n++) {
        // Looks for the requests that contain the first sector of this write. With overlapping
        // requests, the buffer of either counts as direct.
        if (w.sector >= specs_[n].sector && w.sector < specs_[n].sector + specs_[n].sectors) {
          direct |= w.base == datas_[n] + (w.sector - specs_[n].sector) * 512;
          aligned &= specs_[n].misalign % 512 == 0;
        }
      }
      // A zero fill has no request buffer to compare with.
      if (w.zeros) {
        continue;
      }
      // At misalign 8 the data is not sector-aligned, so the write must come from a copy. At 0 it
      // must use the request's own address.
      EXPECT_EQ(direct, aligned) << "the write at sector " << w.sector;
      EXPECT_TRUE(direct || reinterpret_cast<uintptr_t>(w.base) % 4096 == 0);
    }
  }
  // Sorted by sector, so the order of the fills does not matter. Touching fills are not joined, so
  // a fill split into more pieces than expected is noticed.
  std::vector<std::pair<uint64_t, uint64_t>> ZeroWrites() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const LunWrite &w : record_.writes) {
      if (w.zeros) {
        out.emplace_back(w.sector, w.sectors);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  /* Every write completed exactly once, with the status expected of its tag. */
  void ExpectDone(const std::map<int32_t, uint32_t> &statuses) {
    // Comparing the whole map catches a missing completion, a repeated one and one with an
    // unexpected tag.
    std::map<int32_t, std::vector<uint32_t>> expected;
    for (const auto &[tag, status] : statuses) {
      expected[tag] = {status};
    }
    EXPECT_EQ(record_.done, expected) << ::testing::PrintToString(record_.events);
  }

  // Declared before the context, so it is destroyed after it.
  Record record_;
  PipeContext context_;
  std::vector<uint8_t *> buffers_;
  std::vector<WriteSpec> specs_;
  std::vector<uint8_t *> datas_;
};

struct PipeCase {
  const char *name;
  std::vector<std::pair<uint64_t, bool>> mapped;  // block, lazy-zero
  std::vector<WriteSpec> writes;
  std::vector<std::pair<uint64_t, int32_t>> allocs;
  int32_t cleared;  // blocks cleared on the server, however batched
  std::vector<std::pair<uint64_t, uint64_t>> zeroWrites;
  std::vector<uint64_t> fresh;  // blocks that end zero-filled around the data
  bool holdAlloc = false;       // every write is in before the first allocation answers
};

// The first sector of block 3, 6144.
const uint64_t S = 3 * kB;

// Zero fills are what the data leaves of a fresh or lazy-zero block. 8 sectors at S leave 2040
// from S + 8. 2.5 blocks from block 1 end at 2048 + 5120 = 7168, halfway into block 3, and leave
// 1024. The last 8 sectors of the disk leave 1024 - 8 = 1016 in block 8. Two ranges at S and S +
// 100 leave the gap of 92 sectors between them and 1940 behind the second.
const PipeCase kPipeCases[] = {
    {"mapped block: no server call", {{2, false}}, {{2 * kB + 16, 32}}, {}, 0, {}, {}},
    {"whole fresh block: no zero fill", {}, {{S, kB}}, {{3, 1}}, 1, {}, {3}},
    {"4 KiB into a fresh block", {}, {{S, 8}}, {{3, 1}}, 1, {{S + 8, 2040}}, {3}},
    {"lazy-zero block written in part", {{5, true}}, {{5 * kB + 2040, 8}}, {}, 1,
     {{5 * kB, 2040}}, {5}},
    {"2.5 blocks from a block boundary", {}, {{kB, 5 * kB / 2}}, {{1, 3}}, 3,
     {{3 * kB + 1024, 1024}}, {1, 2, 3}},
    {"the disk's last sector", {}, {{kCapacitySectors - 8, 8}}, {{8, 1}}, 1,
     {{8 * kB, 1016}}, {8}},
    {"two ranges of one fresh block", {}, {{S, 8}, {S + 100, 8}}, {{3, 1}}, 1,
     {{S + 8, 92}, {S + 108, 1940}}, {3}, true},
    {"a whole-block write and a part of the same fresh block", {}, {{S, kB}, {S + 64, 8}},
     {{3, 1}}, 1, {}, {3}, true},
    {"buffers at 8 mod 512 and at 4096", {{6, false}, {7, false}},
     {{6 * kB + 8, 16, 8}, {7 * kB, 24, 0}}, {}, 0, {}, {}},
};

class AsyncWriteCaseTest : public AsyncWriteTest,
                           public ::testing::WithParamInterface<PipeCase> {};

TEST_P(AsyncWriteCaseTest, WritesAllocatesFillsClearsAndCompletes) {
  const PipeCase &c = GetParam();
  for (const auto &[block, lazy] : c.mapped) {
    context_.Map(block, lazy);
  }
  // With the allocation held, both writes wait on the block together, so one fill is planned
  // around both. Without the hold the first could be finished before the second is submitted.
  record_.holdAlloc = c.holdAlloc;
  Start();
  std::map<int32_t, uint32_t> statuses;
  for (const WriteSpec &spec : c.writes) {
    statuses[static_cast<int32_t>(specs_.size())] = 0;
    Submit(spec);
  }
  record_.Release();
  context_.asyncWrite->Wait();
  ExpectDone(statuses);
  EXPECT_EQ(record_.allocs, c.allocs);
  int32_t cleared = 0;
  // Just the sum is compared, since neighbouring blocks may be cleared in one call or in several.
  for (const auto &[first, count] : record_.clears) {
    cleared += count;
  }
  EXPECT_EQ(cleared, c.cleared);
  EXPECT_EQ(ZeroWrites(), c.zeroWrites);
  ExpectImage(c.fresh);
  ExpectBuffers();
  for (uint64_t b : c.fresh) {
    EXPECT_FALSE(context_.LazyInMap(b)) << "block " << b;
  }
  // A request completes only after its blocks were cleared.
  if (c.cleared > 0) {
    EXPECT_LT(record_.Index("clear " + std::to_string(record_.clears[0].first)),
              record_.Index("done 0"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AsyncWriteCaseTest, ::testing::ValuesIn(kPipeCases),
                         [](const auto &info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must stay distinct after the replacement.
                           std::string name = info.param.name;
                           std::replace_if(name.begin(), name.end(),
                                           [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

// The second write lies inside the gap being zeroed. If it reached the LUN before the fill, the
// fill would wipe it out.
TEST_F(AsyncWriteTest, ASecondWriteWaitsForTheZeroFillInFlight) {
  record_.holdLunSector = static_cast<int64_t>(S + 8);  // the zero fill's gap
  Start();
  Submit({S, 8});
  // Makes sure the fill has been issued before the second write arrives, so the two cannot be
  // planned together.
  record_.WaitFor([&] { return record_.holding; });
  Submit({S + 100, 8});
  record_.Release();
  context_.asyncWrite->Wait();
  ExpectDone({{0, 0}, {1, 0}});
  // One fill over the full gap: the second write neither splits it nor causes another.
  EXPECT_EQ(ZeroWrites(), (std::vector<std::pair<uint64_t, uint64_t>>{{S + 8, 2040}}));
  EXPECT_LT(record_.Index("write " + std::to_string(S + 8) + " zeros"),
            record_.Index("write " + std::to_string(S + 100)));
  EXPECT_EQ(record_.allocs.size(), 1u);
  EXPECT_EQ(record_.clears.size(), 1u);
  ExpectImage({3});
}

// The list before the call is sorted and has no overlaps, and must be so afterwards. Adding
// sectors 5 to 27 to {10, 10} and {25, 5} bridges both into {5, 25}. {20, 5} touches the end of
// {10, 10} and joins it, while a range with a gap on both sides stays separate.
TEST(AsyncWriteCovered, MergesOverlappingAndTouchingRanges) {
  struct Case {
    std::vector<CoveredRange> before;
    CoveredRange added;
    std::vector<std::pair<uint64_t, int32_t>> after;
  } cases[] = {
      {{{10, 10}}, {20, 5}, {{10, 15}}},
      {{{10, 10}}, {15, 15}, {{10, 20}}},
      {{{10, 10}, {25, 5}}, {5, 23}, {{5, 25}}},
      {{{10, 10}, {40, 5}}, {25, 5}, {{10, 10}, {25, 5}, {40, 5}}},
      {{{10, 10}}, {0, 4}, {{0, 4}, {10, 10}}},
      {{}, {7, 1}, {{7, 1}}},
  };
  for (auto &c : cases) {
    std::vector<CoveredRange> covered = c.before;
    AddCovered(covered, c.added.startSector, c.added.sectorCount);
    std::vector<std::pair<uint64_t, int32_t>> got;
    for (const CoveredRange &r : covered) {
      got.emplace_back(r.startSector, r.sectorCount);
    }
    EXPECT_EQ(got, c.after) << "adding " << c.added.startSector;
  }
}

/* Batches over requests made in the given order; each batch's requests are settled before the
 * next is taken. */
std::vector<std::pair<uint64_t, int32_t>> Batches(const std::vector<uint64_t> &blocks) {
  // Sized once and not grown, so the pointers in the queue and the map stay valid.
  std::vector<BlockRequest> storage(blocks.size());
  std::vector<BlockRequest *> queue;
  std::map<uint64_t, BlockRequest *> pending;
  for (size_t n = 0; n < blocks.size(); n++) {
    storage[n] = BlockRequest{blocks[n], false, false, 0};
    // The queue holds the requests by age, and the map finds the neighbours of a block by its
    // number.
    queue.push_back(&storage[n]);
    pending.emplace(blocks[n], &storage[n]);
  }
  std::vector<std::pair<uint64_t, int32_t>> out;
  for (BlockBatch batch = TakeBlockBatch(queue, pending); batch.count > 0;
       batch = TakeBlockBatch(queue, pending)) {
    out.emplace_back(batch.first, batch.count);
    // The requests a batch took are recognised by `inFlight`. Marking them done keeps them out of
    // the next batch, so the loop ends with an empty batch.
    for (BlockRequest &request : storage) {
      if (request.inFlight) {
        request.inFlight = false;
        request.done = true;
      }
    }
  }
  return out;
}

// A batch starts from the oldest open request and grows to its neighbours, first down and then up,
// to at most 32 blocks.
TEST(AsyncWriteBatches, TakesRunsOfOpenBlocksDownwardsFirst) {
  using Runs = std::vector<std::pair<uint64_t, int32_t>>;
  EXPECT_EQ(Batches({10, 11, 12, 40}), (Runs{{10, 3}, {40, 1}}));
  std::vector<uint64_t> oldestTwenty{20};
  for (uint64_t b = 5; b <= 50; b++) {
    if (b != 20) {
      oldestTwenty.push_back(b);
    }
  }
  // From block 20 the run goes down to 5 and then up to 36, which makes 32. Blocks 37 to 50 remain
  // for a second batch of 14.
  EXPECT_EQ(Batches(oldestTwenty), (Runs{{5, 32}, {37, 14}}));
  // Going down has to stop at block 0, as the block number is unsigned.
  EXPECT_EQ(Batches({0, 1}), (Runs{{0, 2}}));
  EXPECT_EQ(Batches({1, 0}), (Runs{{0, 2}}));
  EXPECT_EQ(Batches({}), Runs{});
}

TEST_F(AsyncWriteTest, EachBlockIsAllocatedOnce) {
  record_.holdAlloc = true;
  Start();
  // 10 * 2048 / 4 = 5120, the middle of block 2.
  Submit({10 * kB / 4, 8});  // block 2 (the first fresh one)
  Submit({4 * kB, 3 * kB});  // blocks 4 to 6
  Submit({kB, 8});           // block 1
  record_.Release();
  context_.asyncWrite->Wait();
  ExpectDone({{0, 0}, {1, 0}, {2, 0}});
  // However the processing thread met the writes, no block is asked for twice.
  int32_t total = 0;
  // Blocks 1 and 2 may come in one batch or in two, so the counts are added up: 1 + 3 + 1 = 5.
  for (const auto &[first, count] : record_.allocs) {
    total += count;
  }
  EXPECT_EQ(total, 5);
  ExpectImage({1, 2, 4, 5, 6});
}

/* The failure tables: every touched request completes once with the mapped status. */
TEST_F(AsyncWriteTest, AFailedAllocationFailsItsBatchOnly) {
  LogRecorder log;
  context_.Map(6, false);
  // The fault is tied to block 2 and not to a call number, so it hits the right batch whatever the
  // order of the calls.
  record_.allocFail = {&Qiv::Fault::CannotAccessFile, 0, 2};
  Start();
  // Sectors 2056 to 4103: 2040 of them in block 1 and 8 in block 2.
  Submit({kB + 8, kB});      // blocks 1 and 2: one batch, which fails
  Submit({6 * kB, 8});       // mapped
  // Nobody asks for block 3, so the run of blocks 1 and 2 cannot reach block 4.
  Submit({4 * kB, 8});       // fresh, in a batch of its own
  context_.asyncWrite->Wait();
  ExpectDone({{0, BLOCKLIST_LUN_INACCESSIBLE}, {1, 0}, {2, 0}});
  int logged = 0;
  // The error is logged once for the failed batch, not once for each of its blocks.
  for (const std::string &line : log.Lines()) {
    logged += line.find("An error occurred while allocating blocks: refused by the test") !=
              std::string::npos;
  }
  EXPECT_EQ(logged, 1);
}

// A fault to set up in the record before the pipeline starts, and the status that all three writes
// of the test must then get.
struct FailureCase {
  const char *name;
  std::function<void(Record &)> inject;
  uint32_t status;
};

class AsyncWriteFailureTest : public AsyncWriteTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AsyncWriteFailureTest, CompletesEveryTouchedRequestOnceWithTheMappedStatus) {
  GetParam().inject(record_);
  // Holds all three writes on blocks 1 and 2 until they are in. The middle one, sectors 3048 to
  // 5095, spans both blocks and ties the other two together, so a failure in either block must
  // reach all three.
  record_.holdAlloc = true;
  Start();
  Submit({kB + 100, 8});      // block 1, fresh
  Submit({kB + 1000, 2048});  // blocks 1 and 2
  Submit({2 * kB + 8, 8});    // block 2
  record_.Release();
  context_.asyncWrite->Wait();
  uint32_t s = GetParam().status;
  ExpectDone({{0, s}, {1, s}, {2, s}});
}

// The faults name no call or block, so they hit every call. The LUN failure at kB + 104 lies in
// the first write alone, yet the other two are expected to fail with it.
const FailureCase kFailureCases[] = {
    {"allocation", [](Record &r) { r.allocFail = {&Qiv::Fault::ConcurrentAccess}; },
     BLOCKLIST_LOCKED},
    {"derived fault", [](Record &r) { r.allocFail = {&Qiv::Fault::InvalidDatastorePath}; },
     BLOCKLIST_FAIL},
    {"clear", [](Record &r) { r.clearFail = {&Qiv::Fault::OutOfBounds}; },
     BLOCKLIST_OUT_OF_RANGE},
    {"merge", [](Record &r) { r.unmergeable = true; }, BLOCKLIST_IO_FAILED},
    {"LUN write", [](Record &r) { r.failLunSector = static_cast<int64_t>(kB + 104); },
     BLOCKLIST_IO_FAILED},
};

INSTANTIATE_TEST_SUITE_P(Failures, AsyncWriteFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(AsyncWriteTest, AFailedClearKeepsTheBlockLazyAndALaterWriteFillsItAgain) {
  // Call 1 alone is refused, so the second clear succeeds.
  record_.clearFail = {&Qiv::Fault::ConcurrentAccess, 1};
  Start();
  Submit({S, 8});
  context_.asyncWrite->Wait();
  ExpectDone({{0, BLOCKLIST_LOCKED}});
  // The data and the zeros did reach the LUN, but without the clear the server still counts the
  // block as lazy-zero. The map must say the same, or the next write would skip the fill.
  EXPECT_TRUE(context_.LazyInMap(3));
  Submit({S + 16, 8});
  context_.asyncWrite->Wait();
  ExpectDone({{0, BLOCKLIST_LOCKED}, {1, 0}});
  EXPECT_EQ(record_.clears.size(), 2u);
  EXPECT_FALSE(context_.LazyInMap(3));
  // The first fill is the 2040 sectors behind the first write. The second surrounds the new data
  // with 16 sectors before and 2024 after it. That also zeroes the sectors of the first write,
  // which was reported as failed.
  EXPECT_EQ(ZeroWrites(), (std::vector<std::pair<uint64_t, uint64_t>>{
                              {S, 16}, {S + 8, 2040}, {S + 24, 2024}}));
  // The block stayed mapped after the failed clear, so it is not allocated again.
  EXPECT_EQ(record_.allocs.size(), 1u);
}

TEST_F(AsyncWriteTest, AFailureWidensToWholeRequestsAndWaitsForTheWriterInFlight) {
  for (uint64_t b : {5, 6, 7}) {
    context_.Map(b, false);
  }
  // A covers sectors 12280 to 12295 and is cut at the block boundary, so its second piece starts
  // exactly at 12288, the start that is held.
  record_.holdLunSector = static_cast<int64_t>(6 * kB);  // A's piece in block 6
  record_.failLunSector = static_cast<int64_t>(7 * kB + 4);
  // One writer hangs in A's piece, so a second one is needed to carry out B.
  Start(2);
  Submit({6 * kB - 8, 16});  // A: blocks 5 and 6
  record_.WaitFor([&] { return record_.holding; });
  Submit({7 * kB - 8, 16});  // B: blocks 6 and 7; its piece in 7 fails
  // B can finish while A hangs: its failure in block 7 also takes block 6, which A shares, and
  // through it A.
  record_.WaitFor([&] { return record_.done.count(1) != 0; });
  // A's piece in block 6 is marked, but A waits for its writer.
  EXPECT_EQ(record_.done.count(0), 0u);
  record_.Release();
  context_.asyncWrite->Wait();
  ExpectDone({{0, BLOCKLIST_IO_FAILED}, {1, BLOCKLIST_IO_FAILED}});
}

TEST_F(AsyncWriteTest, ASecondFailureKeepsTheFirstStatus) {
  context_.Map(2, false);
  context_.Map(3, false);
  record_.holdAlloc = true;
  // Maps to BLOCKLIST_LOCKED, unlike the LUN failure, so the final status shows which of the two
  // was kept.
  record_.allocFail = {&Qiv::Fault::ConcurrentAccess};
  record_.failLunSector = static_cast<int64_t>(2 * kB + 1);
  record_.holdLunSector = static_cast<int64_t>(2 * kB);
  Start();
  Submit({2 * kB - 8, 16});  // block 1 is being allocated when block 2's write fails
  // Both halves of the write are now under way: the allocation for block 1 and the LUN write in
  // block 2.
  record_.WaitFor([&] { return !record_.allocs.empty() && record_.holding; });
  Submit({3 * kB, 8});
  // Lets the LUN write fail while the allocation is still held, which settles the order of the two
  // failures.
  record_.Release(true);
  // The one writer starts block 3 only after it reported block 2's failure.
  const std::string third = "write " + std::to_string(3 * kB);
  record_.WaitFor([&] { return record_.Index(third) >= 0; });
  record_.Release();  // now the allocation fails too
  context_.asyncWrite->Wait();
  context_.asyncWrite->Shutdown();  // the allocation call has ended
  ExpectDone({{0, BLOCKLIST_IO_FAILED}, {1, 0}});
  EXPECT_EQ(record_.allocs.size(), 1u);
}

// Records the completion before it throws, so the test can still count it.
void ThrowingDone(void *data, uint32_t status) {
  Done(data, status);
  throw Tandrel::Exception("the host is gone");
}

TEST_F(AsyncWriteTest, AThrowingCallbackIsLoggedAndTheNextStillCompletes) {
  LogRecorder log;
  context_.Map(2, false);
  Start();
  IOVecEntry entry{nullptr, 4096};
  std::vector<uint8_t> data(4096, 3);
  entry.base = data.data();
  IOVec vector{static_cast<int64_t>(2 * kB), 8, 4096, 1, false, &entry, nullptr};
  // Goes to the pipeline directly, because Submit() always passes Done as the callback.
  context_.asyncWrite->Write(vector, &ThrowingDone, reinterpret_cast<void *>(intptr_t{5}));
  context_.asyncWrite->Wait();
  // Shows that the processing thread outlived the exception. The tag is given because the write
  // above bypassed Submit() and its count.
  Submit({2 * kB + 8, 8}, 6);
  context_.asyncWrite->Wait();
  ExpectDone({{5, 0}, {6, 0}});
  EXPECT_TRUE(AnyLineHolds(log.Lines(),
                           "An error occurred while making a completion callback: the host is gone"));
}

// The callback receives just its tag, so it finds the fixture here.
AsyncWriteTest *gChained = nullptr;

// Would hang if the pipeline made callbacks while holding a lock that accepting a write needs.
void ChainedDone(void *data, uint32_t status) {
  Done(data, status);
  gChained->Submit({2 * kB + 64, 8}, 9);  // on the processing thread, inside its pass
}

TEST_F(AsyncWriteTest, ACallbackMayStartAnotherWrite) {
  context_.Map(2, false);
  Start();
  gChained = this;
  IOVecEntry entry{nullptr, 4096};
  std::vector<uint8_t> data(4096, 3);
  entry.base = data.data();
  IOVec vector{static_cast<int64_t>(2 * kB), 8, 4096, 1, false, &entry, nullptr};
  context_.asyncWrite->Write(vector, &ChainedDone, reinterpret_cast<void *>(intptr_t{8}));
  // Waits for the chained write itself. Wait() then lets the pipeline finish with it before the
  // fixture pointer is cleared.
  record_.WaitFor([&] { return record_.done.count(9) != 0; });
  context_.asyncWrite->Wait();
  ExpectDone({{8, 0}, {9, 0}});
  gChained = nullptr;
}

TEST_F(AsyncWriteTest, RefusedWritesNeverComplete) {
  Start();
  std::vector<uint8_t> data(8192, 1);
  IOVecEntry entries[2] = {{data.data(), 4096}, {data.data() + 4096, 4096}};
  // No sectors at all, one sector more than an int32_t holds, two entries, and 16 sectors (8192
  // bytes) with a single entry of 4096 bytes.
  struct Refused {
    int64_t sectors;
    uint32_t numEntries;
  } refused[] = {{0, 1}, {int64_t{INT32_MAX} + 1, 1}, {16, 2}, {16, 1}};
  for (const Refused &r : refused) {
    IOVec vector{0, r.sectors, static_cast<uint64_t>(r.sectors) * 512, r.numEntries, false,
                 entries, nullptr};
    try {
      // A refusal is an exception from the call itself, so the caller must not expect a callback
      // as well.
      context_.asyncWrite->Write(vector, &Done, nullptr);
      ADD_FAILURE() << r.sectors << " sectors in " << r.numEntries << " entries were taken";
    } catch (const std::exception &e) {
      EXPECT_EQ(BlockList_FaultToStatus(e), BLOCKLIST_INVALID_REQUEST);
    }
  }
  context_.asyncWrite->Wait();
  EXPECT_TRUE(record_.done.empty());
}

TEST_F(AsyncWriteTest, AMapWithoutBlockSizeRefusesWrites) {
  // Without a block size a sector cannot be assigned to a block. It is set before Start(), so the
  // pipeline never sees the valid value.
  context_.blockSize = 0;
  Start();
  std::vector<uint8_t> data(4096, 1);
  IOVecEntry entry{data.data(), 4096};
  IOVec vector{0, 8, 4096, 1, false, &entry, nullptr};
  uint64_t out = 0;
  try {
    context_.ReadWrite(0, &vector, &out, &Done, nullptr);
    ADD_FAILURE() << "the write was taken";
  } catch (const std::exception &e) {
    EXPECT_EQ(BlockList_FaultToStatus(e), BLOCKLIST_IO_FAILED);
  }
  EXPECT_TRUE(record_.done.empty());
}

// Wait() must return when there is nothing to wait for, even after the shutdown, and a second
// Shutdown() must do nothing.
TEST_F(AsyncWriteTest, WaitWithoutWritesAndShutdownTwice) {
  Start(3);
  context_.asyncWrite->Wait();
  context_.asyncWrite->Shutdown();
  context_.asyncWrite->Shutdown();
  context_.asyncWrite->Wait();
}

/* A pipeline whose third thread cannot start. */
class FailingStart : public AsyncWriteImpl {
 public:
  using AsyncWriteImpl::AsyncWriteImpl;
  // Names of the threads that were started, in order. Its size decides when the next start fails.
  std::vector<std::string> started;

 protected:
  // Reached from Init(), which runs on the finished object. A call from the base constructor would
  // not get to this override.
  void StartThread(std::function<void()> body, const std::string &name,
                   Tandrel::Ref<Tandrel::System::NamedThread> &thread) override {
    if (started.size() == 2) {
      throw Tandrel::Exception("no more threads");
    }
    started.push_back(name);
    AsyncWriteImpl::StartThread(std::move(body), name, thread);
  }
};

TEST_F(AsyncWriteTest, AStartThatFailsAfterTwoThreadsStopsThemAndThrows) {
  LogRecorder log;
  // Not attached to the context, so TearDown() does not shut it down.
  Tandrel::Ref<FailingStart> pipeline(new FailingStart(&context_, 1));
  EXPECT_THROW(pipeline->Init(), Tandrel::Exception);
  EXPECT_EQ(pipeline->started,
            (std::vector<std::string>{"AsyncProcessThread", "AsyncAllocThread"}));
  EXPECT_TRUE(AnyLineHolds(log.Lines(),
                           "An error occurred while starting the service threads: no more threads"));
  pipeline->Shutdown();  // finds nothing left to do
}

// The context has no pipeline here because Start() was not called.
TEST_F(AsyncWriteTest, WithoutAPipelineAsynchronousWritesStayRefused) {
  std::vector<uint8_t> data(4096, 1);
  IOVecEntry entry{data.data(), 4096};
  IOVec vector{0, 8, 4096, 1, false, &entry, nullptr};
  uint64_t out = 0;
  EXPECT_THROW(context_.ReadWrite(0, &vector, &out, &Done, nullptr), std::exception);
  EXPECT_TRUE(record_.done.empty());
}

/* A map whose lease is kept by the real bookkeeping on a claim of the testbed's session. */
class LeasedContext : public PipeContext, public rpcOskan::DiskLeaseKeeper {
 public:
  /* The lease calls go to the server through the lease stub. */
  Qiv::Host::DiskBlockInfo RequestBlockAllocation(uint64_t first, int32_t count) override {
    // Skips the fake answer of PipeContext and calls the real implementation one level up.
    return TranslationContext::RequestBlockAllocation(first, count);
  }
  void RequestLazyZeroClear(uint64_t first, int32_t count) override {
    TranslationContext::RequestLazyZeroClear(first, count);
  }
  Tandrel::Ref<Qiv::Host::DiskManager::Lease> GetLease() const override { return lease_; }
  void SetLease(rpcOskan::LeaseRef lease) { lease_ = std::move(lease); }
  explicit LeasedContext(const rpcOskan::CachedConnection &connection)
      : DiskLeaseKeeper(connection, "snapshot-1[ds1] vm/vm.sprx", mapLock, state) {}
  // The writers ask the keeper: they stop before the keeper goes.
  ~LeasedContext() override {
    if (asyncWrite) {
      asyncWrite->Shutdown();
    }
  }
  // Replaces the answer of PipeContext, which is always true, with the keeper's check for a lost
  // lease.
  bool EnsureLeaseMapLocked() override { return DiskLeaseKeeper::EnsureLeaseMapLocked(); }
  int32_t attempts = 0;

 protected:
  // Counts the attempt and marks the lease valid without asking a server, so the writers that look
  // afterwards find it in order.
  void AcquireLeaseAndMap() override {
    attempts++;
    GetConnection().SetLeaseValid(true);
    state_ = 1;
  }
};

class AsyncWriteLeaseTest : public SanSessionTest {
 protected:
  void SetUp() override {
    SanSessionTest::SetUp();
    record_.image.assign((kCapacitySectors + kB) * 512, 0xEE);
    gRecord = &record_;
  }
  void TearDown() override {
    // The tests destroy their contexts in an inner scope, so no writer is left that could use the
    // record.
    gRecord = nullptr;
    SanSessionTest::TearDown();
  }
  Record record_;
};

TEST_F(AsyncWriteLeaseTest, ALeaseLostUnderSeveralWritersIsAcquiredAgainOnce) {
  rpcOskan::CachedConnection *claim = Claim();
  ASSERT_NE(claim, nullptr);
  {
    // Lives in a scope of its own, because it uses the connection of the claim and must be gone
    // before the claim is dropped.
    LeasedContext context(*claim);
    for (uint64_t b = 0; b < 8; b++) {
      // All blocks are mapped and not lazy-zero, so the writes need no allocation or clear and the
      // lease is the only thing to renew.
      context.Map(b, false);
    }
    context.asyncWrite = CreateAsyncWrite(&context, 4);
    // Lost after the pipeline was created and before the first write, so up to four writers can
    // run into it at the same time.
    context.GetConnection().SetLeaseValid(false);
    std::vector<uint8_t> data(8 * 512 * 8, 9);
    for (uint64_t b = 0; b < 8; b++) {
      IOVecEntry entry{data.data() + b * 4096, 4096};
      IOVec vector{static_cast<int64_t>(b * kB), 8, 4096, 1, false, &entry, nullptr};
      // Straight to the pipeline: the hand-off would see the lost lease first.
      context.asyncWrite->Write(vector, &Done, reinterpret_cast<void *>(static_cast<intptr_t>(b)));
    }
    context.asyncWrite->Wait();
    std::map<int32_t, std::vector<uint32_t>> expected;
    for (int32_t b = 0; b < 8; b++) {
      expected[b] = {0};
    }
    EXPECT_EQ(record_.done, expected);
    // The writer that notices the loss first acquires the lease, and the others must use its
    // result. More than one attempt would mean that they raced.
    EXPECT_EQ(context.attempts, 1);
    EXPECT_EQ(context.GetLostLeases(), 1u);
    // One LUN write per request: none was dropped or repeated because of the lost lease.
    EXPECT_EQ(record_.writes.size(), 8u);
  }
  Drop(claim);
}

TEST_F(AsyncWriteLeaseTest, TheServerAllocatesAndClearsWhatThePipelineWrites) {
  Testbed::SanDiskPlacement disk;
  disk.datastorePath = kSanDisk;
  disk.capacity = static_cast<int64_t>(kCapacitySectors * 512);
  disk.blockSize = kBlockBytes;
  disk.extents = {{0, kLun, 0, kBlockBytes, Testbed::kSanExtentWritable}};
  // The free space starts at 4 MiB on the LUN, while block 2 lies at 2 MiB on the disk. The two
  // offsets differ, so a write that skipped the translation would land in the wrong place.
  disk.freeSpace = {{0, kLun, 4 * kBlockBytes, 4 * kBlockBytes, 0}};
  server_.SetSanDisk(disk);
  rpcOskan::CachedConnection *claim = Claim();
  ASSERT_NE(claim, nullptr);
  {
    LeasedContext context(*claim);
    Tandrel::Ref<HeskSdkClient::RpcConnection> session = claim->GetRpcConnection();
    Tandrel::Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
    // The lease is acquired by hand and given to the context, so the allocation and the clear go
    // through a real lease on the test server.
    Qiv::Host::DiskManager::LeaseInfo info = claim->GetShared()->GetDiskManager()->AcquireLease(
        Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-1", adapter->GetServerIdentity()),
        kSanDisk, false);
    rpcOskan::LeaseRef lease = Oskan::NarrowStub<Qiv::Host::DiskManager::Lease>(
        Qiv::Host::DiskManager::Lease::kType.CreateStub(info.lease, adapter));
    context.SetLease(lease);
    // The pipeline starts from the map the server sent with the lease, in which block 2 is absent.
    context.AddMappings(DiskBlockInfoFromWire(info.blockInfo).mappings);
    context.asyncWrite = CreateAsyncWrite(&context, 2);
    std::vector<uint8_t> data(4096, 0x5A);
    IOVecEntry entry{data.data(), 4096};
    IOVec vector{static_cast<int64_t>(2 * kB + 16), 8, 4096, 1, false, &entry, nullptr};
    context.asyncWrite->Write(vector, &Done, nullptr);
    context.asyncWrite->Wait();
    EXPECT_EQ(record_.done, (std::map<int32_t, std::vector<uint32_t>>{{0, {0}}}));
    // The block went to the front of the free space; its rest is zeros, its data in place.
    const uint64_t lunBlock = 4 * kBlockBytes;
    EXPECT_TRUE(std::all_of(record_.image.begin() + static_cast<int64_t>(lunBlock),
                            record_.image.begin() + static_cast<int64_t>(lunBlock + 16 * 512),
                            [](uint8_t b) { return b == 0; }));
    // The 8 sectors of data start at sector 16 of the block and end before sector 24, where the
    // zeros begin again. The image held 0xEE before, so these zeros were written by the pipeline.
    EXPECT_EQ(record_.image[lunBlock + 16 * 512], 0x5A);
    EXPECT_EQ(record_.image[lunBlock + 24 * 512], 0);
    EXPECT_FALSE(context.LazyInMap(2));
    Testbed::SanDiskPlacement after;
    ASSERT_TRUE(server_.GetSanDisk(kSanDisk, &after));
    bool placed = false;
    for (const Testbed::SanExtent &extent : after.extents) {
      // Finds the new extent by its place on the disk, 2 MiB for block 2.
      if (extent.fileOffset == 2 * int64_t{kBlockBytes}) {
        placed = true;
        EXPECT_EQ(extent.lunOffset, static_cast<int64_t>(lunBlock));
        // The clear must have reached the server too, not just the map on this side.
        EXPECT_EQ(extent.flags & Testbed::kSanExtentLazyZero, 0u);
      }
    }
    EXPECT_TRUE(placed);
    // First block 2, count 1: exactly one allocation and one clear are expected, each for this
    // block alone.
    const std::vector<std::pair<int64_t, int64_t>> block2 = {{2, 1}};
    EXPECT_EQ(server_.GetSanBlockCalls().Batches(Testbed::SanBlockCall::Kind::kAllocate), block2);
    EXPECT_EQ(server_.GetSanBlockCalls().Batches(Testbed::SanBlockCall::Kind::kClear), block2);
    // Stops the threads before the lease they could still call is released.
    context.asyncWrite->Shutdown();
    lease->Release();
  }
  Drop(claim);
}

}  // namespace
