/*
 * Verifies the CRC-32C code by running the same inputs through each implementation the CPU can
 * use. Published check values anchor the results, and the table version then serves as the
 * reference for random data at many offsets and lengths. Other tests confirm that a checksum can
 * be continued piece by piece and that threads may build the tables at the same time.
 */
#include "misc/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "misc/crc32cInt.h"

namespace {

using CrcFunction = uint32_t (*)(uint32_t, const void *, size_t);

struct Way {
  const char *name;
  CrcFunction update;
};

/* Every way to compute that this CPU supports. */
std::vector<Way> Ways() {
  std::vector<Way> ways = {{"dispatch", Crc32c_Update}, {"table", Crc32cUpdateTable}};
  // The hardware function uses instructions that a CPU may lack, so it joins the list only after
  // this check.
  if (Crc32cHaveHardware()) {
    ways.push_back({"hardware", Crc32cUpdateHardware});
  }
  return ways;
}

// A fixed seed makes each run see the same bytes, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t &byte : bytes) {
    byte = static_cast<uint8_t>(generator());
  }
  return bytes;
}

TEST(Crc32c, KnownVectors) {
  std::vector<uint8_t> ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  // Filling from the back gives 31 down to 0.
  std::iota(descending.rbegin(), descending.rend(), 0);
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  const Case kCases[] = {
      {"check value", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {"empty", {}, 0},
      {"32 zeros", std::vector<uint8_t>(32, 0), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"ascending", ascending, 0x46DD794E},
      {"descending", descending, 0x113FDB5C},
  };
  for (const Way &way : Ways()) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(way.name) + " " + c.name);
      EXPECT_EQ(way.update(0, c.bytes.data(), c.bytes.size()), c.crc);
    }
  }
}

// The checksum of the first piece is the start value for the second, and 0 starts a new one. Cuts
// at 0 and 100000 leave one piece empty, which must not change the value.
TEST(Crc32c, ContinuingOverPiecesGivesTheCrcOfTheWhole) {
  std::vector<uint8_t> bytes = RandomBytes(100000, 1);
  for (const Way &way : Ways()) {
    uint32_t whole = way.update(0, bytes.data(), bytes.size());
    for (size_t cut : {0, 1, 7, 8, 9, 255, 4096, 24575, 24576, 50000, 99999, 100000}) {
      SCOPED_TRACE(std::string(way.name) + " cut " + std::to_string(cut));
      uint32_t first = way.update(0, bytes.data(), cut);
      EXPECT_EQ(way.update(first, bytes.data() + cut, bytes.size() - cut), whole);
    }
  }
}

/* Lengths around the 8-byte words and the interleaved rounds (3 x 256 and 3 x 8192 bytes). */
TEST(Crc32c, AllWaysAgreeAtEveryAlignmentAndLength) {
  // The 64 spare bytes cover the largest read: length 3 * 24576 + 9 at offset 7 ends 16 bytes past
  // the rounds.
  std::vector<uint8_t> bytes = RandomBytes(3 * 24576 + 64, 2);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 80; length++) {
    lengths.push_back(length);
  }
  for (size_t round : {768, 24576}) {
    for (size_t multiple = 1; multiple <= 3; multiple++) {
      for (int delta = -9; delta <= 9; delta++) {
        // A negative delta wraps in size_t arithmetic and still gives the right length: 768 - 9 =
        // 759.
        lengths.push_back(round * multiple + delta);
      }
    }
  }
  std::mt19937 generator(3);
  for (int i = 0; i < 200; i++) {
    lengths.push_back(generator() % (bytes.size() - 8));
  }
  std::vector<Way> ways = Ways();
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t length : lengths) {
      // A nonzero start value also checks that the running checksum is carried in correctly.
      uint32_t expected = Crc32cUpdateTable(0x12345678, bytes.data() + offset, length);
      for (const Way &way : ways) {
        ASSERT_EQ(way.update(0x12345678, bytes.data() + offset, length), expected)
            << way.name << " offset " << offset << " length " << length;
      }
    }
  }
}

TEST(Crc32c, TablesBuiltConcurrentlyGiveTheSameResults) {
  const char kDigits[] = "123456789";
  std::vector<uint32_t> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); i++) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // element, so the results need no lock, and they are read only after every join.
    threads.emplace_back([&, i] {
      Crc32c_InitTables();
      results[i] = Crc32cUpdateTable(0, kDigits, 9);
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(results, std::vector<uint32_t>(results.size(), 0xE3069283));
}

}  // namespace
