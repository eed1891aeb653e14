/*
 * Checks the operations on I/O vectors: splitting by sectors, cloning, copying to and from flat
 * buffers, zero handling and the log dump. Layout supplies one buffer cut into entries, and
 * NewVector builds a vector that points into it, so results can be compared as offsets and
 * lengths. The vectors own their entry lists but not the data bytes, so a layout has to outlive
 * the vectors made from it. Each vector that comes from IOVec_New, IOVec_Clone or IOVec_SplitOff
 * is given to IOVec_Release, while those on the stack are not.
 */
#include "misc/iovector.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "support/logLines.h"

namespace {

constexpr uint32_t kSector = 512;

/* Entries laid end to end over one buffer, so that an entry reads as (offset, length). */
struct Layout {
  std::vector<uint8_t> buffer;
  // These point into `buffer`, so the buffer must not grow after construction, and a copied Layout
  // would still refer to the memory of its source.
  std::vector<IOVecEntry> entries;

  explicit Layout(const std::vector<uint64_t> &lengths, uint8_t fill = 0) {
    // The buffer gets its full size before an entry takes an address in it, since a later
    // reallocation would leave the earlier entries dangling. Lengths {512, 100} give the entries
    // (0, 512) and (512, 100).
    uint64_t total = 0;
    for (uint64_t length : lengths) {
      total += length;
    }
    buffer.assign(total, fill);
    uint64_t offset = 0;
    for (uint64_t length : lengths) {
      entries.push_back({buffer.data() + offset, length});
      offset += length;
    }
  }

  // Turns addresses back into offsets, so that expectations can be written as plain numbers. Each
  // base has to lie within `buffer`, which rules out the zero marker.
  std::vector<std::pair<uint64_t, uint64_t>> Describe(const IOVecEntry *list, uint32_t count) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (uint32_t i = 0; i < count; i++) {
      pieces.emplace_back(static_cast<uint8_t *>(list[i].base) - buffer.data(), list[i].len);
    }
    return pieces;
  }
};

/* A vector of `numSectors` sectors at sector 100 over the layout's entries. */
IOVec *NewVector(const Layout &layout, int64_t numSectors) {
  IOVec *vec = IOVec_New(static_cast<uint32_t>(layout.entries.size()));
  vec->startSector = 100;
  vec->numSectors = numSectors;
  // The size follows from the sector count and not from the entries. Tests use this to describe
  // less data than the layout holds, or more.
  vec->numBytes = numSectors * kSector;
  vec->read = true;
  for (size_t i = 0; i < layout.entries.size(); i++) {
    vec->entries[i] = layout.entries[i];
  }
  return vec;
}

using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(IOVecSplitOff, SplitsEntriesAtTheSectorBoundary) {
  struct Case {
    const char *name;
    std::vector<uint64_t> lengths;
    int64_t numSectors;
    int64_t split;
    Pieces head;
    Pieces rest;
  };
  // The split is counted in sectors, but the cut falls on a byte. In "second entry cut", 3 sectors
  // are 1536 bytes: all 1024 of the first entry and 512 of the second, which leaves (1536, 512).
  // In the last case 512 bytes are 300 + 100 + 112, so the third entry keeps 1536 of its 1648
  // bytes.
  const Case kCases[] = {
      {"one entry cut in half", {8192}, 16, 8, {{0, 4096}}, {{4096, 4096}}},
      {"second entry cut", {1024, 1024}, 4, 3, {{0, 1024}, {1024, 512}}, {{1536, 512}}},
      {"at an entry boundary", {1024, 1024}, 4, 2, {{0, 1024}}, {{1024, 1024}}},
      {"all sectors", {1024, 1024}, 4, 4, {{0, 1024}, {1024, 1024}}, {}},
      {"nothing", {1024, 1024}, 4, 0, {}, {{0, 1024}, {1024, 1024}}},
      {"odd entries, first sector",
       {512, 100, 412, 1024},
       4,
       1,
       {{0, 512}},
       {{512, 100}, {612, 412}, {1024, 1024}}},
      {"odd entries, two sectors",
       {512, 100, 412, 1024},
       4,
       2,
       {{0, 512}, {512, 100}, {612, 412}},
       {{1024, 1024}}},
      {"odd entries, cut inside the small one",
       {300, 100, 1648},
       4,
       1,
       {{0, 300}, {300, 100}, {400, 112}},
       {{512, 1536}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.lengths);
    IOVec *vec = NewVector(layout, c.numSectors);
    // The returned vector covers the first `split` sectors, while `vec` itself is changed to
    // describe the remainder.
    IOVec *head = IOVec_SplitOff(vec, c.split, kSector);

    EXPECT_EQ(head->startSector, 100);
    EXPECT_EQ(head->numSectors, c.split);
    EXPECT_EQ(head->numBytes, static_cast<uint64_t>(c.split) * kSector);
    EXPECT_TRUE(head->read);
    // Null here means that the head has no separately allocated entry array.
    EXPECT_EQ(head->allocEntries, nullptr);
    EXPECT_EQ(layout.Describe(head->entries, head->numEntries), c.head);

    // The remainder starts where the head ends, so the two sector ranges meet without a gap or an
    // overlap. This also holds when one of them is empty.
    EXPECT_EQ(vec->startSector, 100 + c.split);
    EXPECT_EQ(vec->numSectors, c.numSectors - c.split);
    EXPECT_EQ(vec->numBytes, static_cast<uint64_t>(c.numSectors - c.split) * kSector);
    EXPECT_EQ(layout.Describe(vec->entries, vec->numEntries), c.rest);
    IOVec_Release(head);
    IOVec_Release(vec);
  }
}

TEST(IOVecSplitOff, ZeroMarkerStaysInBothHalves) {
  // The base is a marker value and not an address, and the length is 0. Such an entry cannot be
  // cut by bytes, so both halves keep it whole and only the sector and byte counts are divided: 40
  // sectors are 20480 bytes and 60 are 30720.
  IOVecEntry marker = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  IOVec *vec = IOVec_New(1);
  vec->startSector = 0;
  vec->numSectors = 100;
  vec->numBytes = 100 * kSector;
  vec->read = false;
  vec->entries[0] = marker;

  IOVec *head = IOVec_SplitOff(vec, 40, kSector);
  EXPECT_EQ(head->numSectors, 40);
  EXPECT_EQ(head->numBytes, 20480u);
  ASSERT_EQ(head->numEntries, 1u);
  EXPECT_EQ(head->entries[0].base, marker.base);
  EXPECT_EQ(head->entries[0].len, 0u);
  EXPECT_EQ(vec->startSector, 40);
  EXPECT_EQ(vec->numSectors, 60);
  EXPECT_EQ(vec->numBytes, 60 * kSector);
  ASSERT_EQ(vec->numEntries, 1u);
  EXPECT_EQ(vec->entries[0].base, marker.base);
  IOVec_Release(head);
  IOVec_Release(vec);
}

/* Splitting a vector into pieces and gathering each piece gives back the whole I/O's bytes. */
TEST(IOVecSplitOff, PiecesGatherToTheWholeData) {
  Layout layout({700, 1, 2047, 512, 1836, 3000});  // 8096 bytes: 15 sectors and 416 spare
  for (size_t i = 0; i < layout.buffer.size(); i++) {
    // Neighbouring bytes differ, so a piece that begins one byte too early or too late shows up in
    // the comparison.
    layout.buffer[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  for (int64_t step : {1, 2, 3, 7}) {
    SCOPED_TRACE(step);
    IOVec *vec = NewVector(layout, 15);
    std::vector<uint8_t> gathered;
    // Ends because each split lowers `vec->numSectors`. The minimum keeps the last request within
    // what is left: steps of 7 take 7, 7 and 1 sectors.
    while (vec->numSectors > 0) {
      IOVec *piece = IOVec_SplitOff(vec, std::min(step, vec->numSectors), kSector);
      std::vector<uint8_t> bytes(piece->numBytes);
      // Has to run before the piece is released, since it reads the piece's own entry list.
      IOVec_GatherToBuf(piece->entries, piece->numEntries, bytes.data(), bytes.size());
      gathered.insert(gathered.end(), bytes.begin(), bytes.end());
      IOVec_Release(piece);
    }
    EXPECT_EQ(gathered,
              std::vector<uint8_t>(layout.buffer.begin(), layout.buffer.begin() + 15 * kSector));
    // The vector is used up by now, with no sectors left, but it still has to be released.
    IOVec_Release(vec);
  }
}

TEST(IOVec, InitSingleDescribesTheBuffer) {
  uint8_t buffer[4 * kSector];
  IOVec vec;
  IOVecEntry entry;
  // The caller provides both the vector and its single entry. Nothing is allocated, so there is
  // nothing to release afterwards.
  IOVec_InitSingle(&vec, &entry, 77, 4, kSector, buffer, false);
  EXPECT_EQ(vec.startSector, 77);
  EXPECT_EQ(vec.numSectors, 4);
  EXPECT_EQ(vec.numBytes, 4 * kSector);
  EXPECT_EQ(vec.numEntries, 1u);
  EXPECT_FALSE(vec.read);
  EXPECT_EQ(vec.entries, &entry);
  EXPECT_EQ(vec.allocEntries, nullptr);
  EXPECT_EQ(entry.base, buffer);
  EXPECT_EQ(entry.len, 4 * kSector);
}

TEST(IOVec, CopiesHaveTheirOwnEntries) {
  Layout layout({512, 512, 1024});
  IOVec *vec = NewVector(layout, 4);
  const Pieces kAll = {{0, 512}, {512, 512}, {1024, 1024}};

  IOVec *clone = IOVec_Clone(vec);
  // Only the entry list is separate. The entries of the clone still point to the same data bytes,
  // as the comparison with kAll at the end shows.
  EXPECT_NE(clone->entries, vec->entries);
  EXPECT_EQ(clone->allocEntries, nullptr);
  EXPECT_EQ(clone->numSectors, 4);
  EXPECT_EQ(clone->numBytes, 4 * kSector);

  struct Case {
    uint32_t capacity;
    bool allocates;
  };
  // The source has three entries. Capacities 8 and 3 are enough for the caller's storage, while 2
  // and 0 force an allocated list.
  const Case kCases[] = {{8, false}, {3, false}, {2, true}, {0, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.capacity);
    IOVecEntry storage[8];
    IOVec copy;
    IOVec_DuplicateInto(vec, c.capacity, storage, &copy);
    EXPECT_EQ(copy.allocEntries != nullptr, c.allocates);
    EXPECT_EQ(copy.entries, c.allocates ? copy.allocEntries : storage);
    EXPECT_EQ(copy.startSector, 100);
    EXPECT_EQ(copy.numBytes, 4 * kSector);
    EXPECT_EQ(layout.Describe(copy.entries, copy.numEntries), kAll);
    // The copy and `storage` live on the stack, so the allocated list is all there is to free. It
    // is null when the storage was large enough, and free accepts that.
    free(copy.allocEntries);
  }

  // A split of the source leaves the clone as it was.
  IOVec_Release(IOVec_SplitOff(vec, 1, kSector));
  EXPECT_EQ(layout.Describe(clone->entries, clone->numEntries), kAll);
  IOVec_Release(clone);
  IOVec_Release(vec);
}

TEST(IOVecCopy, GatherAndScatterStopAtTheShorterSide) {
  struct Case {
    const char *name;
    std::vector<uint64_t> lengths;
    size_t bufferLength;
  };
  // Each copy moves the smaller of the two sizes. With 30 bytes of entries, a buffer of 25 ends
  // five bytes into the last entry, and a buffer of 40 keeps its last ten bytes untouched.
  const Case kCases[] = {
      {"buffer ends inside the last entry", {10, 10, 10}, 25},
      {"entries end first", {10, 10, 10}, 40},
      {"exact", {10, 10, 10}, 30},
      {"empty entries between", {3, 0, 0, 9}, 12},
      {"empty buffer", {8, 8}, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Layout source(c.lengths);
    for (size_t i = 0; i < source.buffer.size(); i++) {
      // The values run from 1 to at most 30, so copied data cannot be mistaken for the 0xEE
      // filler.
      source.buffer[i] = static_cast<uint8_t>(i + 1);
    }
    size_t copied = std::min(c.bufferLength, source.buffer.size());

    // The extra byte lies just past the length given to the copy, so a write beyond the end
    // changes its 0xEE.
    std::vector<uint8_t> gathered(c.bufferLength + 1, 0xEE);
    IOVec_GatherToBuf(source.entries.data(), static_cast<uint32_t>(source.entries.size()),
                      gathered.data(), c.bufferLength);
    std::vector<uint8_t> expected(source.buffer.begin(), source.buffer.begin() + copied);
    expected.resize(c.bufferLength + 1, 0xEE);
    EXPECT_EQ(gathered, expected);

    Layout target(c.lengths, 0xEE);
    IOVec_ScatterFromBuf(gathered.data(), c.bufferLength, target.entries.data(),
                         static_cast<uint32_t>(target.entries.size()));
    // The same rule in the other direction: entry bytes that the buffer does not reach keep their
    // filler.
    expected.assign(source.buffer.begin(), source.buffer.begin() + copied);
    expected.resize(target.buffer.size(), 0xEE);
    EXPECT_EQ(target.buffer, expected);
  }
}

TEST(IOVecCopy, RoundTripAtOddAlignments) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // The skew moves the source as well as the start of each entry, so both sides of the copy begin
  // at odd addresses.
  for (size_t skew : {0, 1, 3, 4}) {
    SCOPED_TRACE(skew);
    std::vector<uint8_t> memory(data.size() + 64, 0);
    // The lengths add up to 5000 and the entries lie apart from each other. The last one ends at
    // 5029 + skew, within the 5064 bytes of `memory`. The data is `skew` bytes shorter than the
    // entries, so the last entry is not filled completely.
    std::vector<IOVecEntry> entries = {{memory.data() + skew, 1003},
                                       {memory.data() + 1024 + skew, 2048},
                                       {memory.data() + 3080 + skew, 1949}};
    IOVec_ScatterFromBuf(data.data() + skew, data.size() - skew, entries.data(), 3);
    std::vector<uint8_t> back(data.size() - skew);
    IOVec_GatherToBuf(entries.data(), 3, back.data(), back.size());
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin() + skew, data.end()));
  }
}

TEST(IOVecCopyDeathTest, ScatterFromNoBufferStops) {
  uint8_t byte;
  IOVecEntry entry = {&byte, 1};
  // The statement runs in a child process, so the stop does not end the test run.
  EXPECT_DEATH(IOVec_ScatterFromBuf(nullptr, 1, &entry, 1),
               "VERIFY lib/misc/iovector:[0-9]+ bugNr=29009");
}

TEST(IOVecZero, ZeroFillWritesNumBytesAcrossTheEntries) {
  Layout layout({5, 700, 2000}, 0xAA);
  IOVec *vec = NewVector(layout, 2);  // 1024 bytes: the first two entries and 319 of the third
  IOVec_ZeroFill(vec);
  // The byte count limits the fill, not the entries: the last 1681 bytes of the third entry have
  // to keep 0xAA.
  std::vector<uint8_t> expected(layout.buffer.size(), 0xAA);
  std::fill_n(expected.begin(), 1024, 0);
  EXPECT_EQ(layout.buffer, expected);
  IOVec_Release(vec);
}

TEST(IOVecZeroDeathTest, ZeroFillOfTooShortEntriesStops) {
  Layout layout({100, 100});
  IOVec *vec = NewVector(layout, 1);  // 512 bytes over 200
  EXPECT_DEATH(IOVec_ZeroFill(vec), "VERIFY lib/misc/iovector:[0-9]+");
  // The vector died only in the child process; here it is still alive and has to be released.
  IOVec_Release(vec);
}

TEST(IOVecZero, AllZeroLooksAtWholeEntries) {
  struct Case {
    const char *name;
    std::vector<uint64_t> lengths;
    int64_t nonZeroAt; /* byte of the layout set to 1, or -1 */
  };
  // The three entries cover bytes 0 to 2, 3 to 63 and 64 to 80. Byte 63 is thus the last one of
  // the second entry, and 80 the last of all. A vector without entries counts as zero.
  const Case kCases[] = {
      {"no entries", {}, -1},
      {"all zero", {3, 61, 17, 4096}, -1},
      {"unaligned head", {3, 61, 17}, 1},
      {"in a word", {3, 61, 17}, 40},
      {"in the tail", {3, 61, 17}, 63},
      {"last byte", {3, 61, 17}, 80},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.lengths);
    if (c.nonZeroAt >= 0) {
      layout.buffer[c.nonZeroAt] = 1;
    }
    // `numBytes` stays 0 and yet a set byte has to be found, so the answer depends on the entry
    // lengths alone.
    IOVec vec = {};
    vec.entries = layout.entries.data();
    vec.numEntries = static_cast<uint32_t>(layout.entries.size());
    EXPECT_EQ(IOVec_AllZero(&vec), c.nonZeroAt < 0);
  }
}

TEST(IOVecZero, ZeroMarkerIsAllZeroAndNeverRead) {
  IOVecEntry marker = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  IOVec vec = {};
  vec.numSectors = 8;
  vec.numBytes = 8 * kSector;
  // The marker base does not point to data, so the answer has to come from recognising it and not
  // from reading through it.
  vec.entries = &marker;
  vec.numEntries = 1;
  EXPECT_TRUE(IOVec_AllZero(&vec));
}

TEST(IOVec, DumpLogsHeaderAndEntries) {
  LogLines_Attach();
  IOVec_Dump(nullptr);
  // A null vector is reported as a single line and is not dereferenced.
  EXPECT_EQ(LogLines_All(), std::vector<std::string>{"###### iov is NULL!! ######\n"});

  LogLines_Clear();
  Layout layout({1024, 3072});
  IOVec *vec = NewVector(layout, 8);
  vec->read = false;
  IOVec_Dump(vec);
  char first[64], second[64];
  // Pointers print as upper-case hexadecimal without "0x".
  std::snprintf(first, sizeof first, "  entries[0] = %" PRIXPTR " / 1024\n",
                reinterpret_cast<uintptr_t>(vec->entries[0].base));
  std::snprintf(second, sizeof second, "  entries[1] = %" PRIXPTR " / 3072\n",
                reinterpret_cast<uintptr_t>(vec->entries[1].base));
  EXPECT_EQ(LogLines_All(),
            (std::vector<std::string>{"###### dumping content of iov ######\n", "WRITE\n",
                                      "startSector = 100\n", "numSectors = 8\n",
                                      "numBytes = 4096\n", "numEntries = 2\n", first, second}));
  IOVec_Release(vec);
}

}  // namespace
