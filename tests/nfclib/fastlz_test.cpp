/*
 * Checks FastLZ_Compress and FastLZ_Decompress in several ways: against stored reference blocks,
 * against each other in round trips, against a separate block walker, and with malformed,
 * truncated or altered input. Vectors are read from disk, and the other inputs come from small
 * literals or seeded generators, so a failing case can be repeated. Both functions report failure
 * as size 0, which is why the tests compare sizes as well as bytes. Most buffers are cut to the
 * exact length in use, so an off-by-one shows up as a wrong size or a stray access.
 */
#include "nfclib/fastlz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testData.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened only records a failure and yields an empty vector, so the caller
// has to stop on empty data itself.
std::vector<uint8_t> ReadVector(const std::string &name) {
  std::string path = std::string(FASTLZ_VECTORS) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Each name stands for a .bin file with the plain bytes and three .flz blocks made from it.
const char *const kVectorNames[] = {
    "farmatch-200k", "random-1k", "sectors-262144", "sectors-65535",
    "sectors-65536", "text-4k",   "tiny-5",         "zeros-64k",
};

// Decodes into exactly `outMax` bytes of room and cuts the result to the size reported. A failed
// decode reports 0 and so returns an empty vector, which cannot equal non-empty expected data.
std::vector<uint8_t> Decode(const std::vector<uint8_t> &block, size_t outMax, size_t *size) {
  std::vector<uint8_t> out(outMax);
  *size = FastLZ_Decompress(block.data(), block.size(), out.data(), out.size());
  out.resize(*size);
  return out;
}

TEST(FastLZ, DecoderRestoresEveryReferenceVector) {
  for (const char *name : kVectorNames) {
    std::vector<uint8_t> plain = ReadVector(std::string(name) + ".bin");
    ASSERT_FALSE(plain.empty()) << name;
    for (const char *kind : {".level1.flz", ".level2.flz", ".auto.flz"}) {
      SCOPED_TRACE(std::string(name) + kind);
      std::vector<uint8_t> block = ReadVector(name + std::string(kind));
      size_t size;
      EXPECT_EQ(Decode(block, plain.size(), &size), plain);
      // One byte less of output room is a too small output, never a partial success.
      EXPECT_EQ(FastLZ_Decompress(block.data(), block.size(),
                                  std::vector<uint8_t>(plain.size() - 1).data(), plain.size() - 1),
                0u);
    }
  }
}

TEST(FastLZ, EncoderOutputDecodesToItsInputWithinTheBound) {
  struct Case {
    const char *name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases;
  for (const char *name : kVectorNames) {
    cases.push_back({name, ReadVector(std::string(name) + ".bin")});
  }
  cases.push_back({"one byte", {42}});
  cases.push_back({"four bytes", {1, 2, 3, 4}});
  cases.push_back({"long run", std::vector<uint8_t>(300000, 0x55)});
  cases.push_back({"sectors 1 MiB", DiskLikeSectors(1 << 20, 7)});
  // The second copy lies 40000 bytes after the first, beyond the 8192 a near match can reach, so
  // level 2 needs far matches to shrink it and level 1 has to store it again.
  std::vector<uint8_t> farRepeat = RandomBytes(40000, 9);
  farRepeat.insert(farRepeat.end(), farRepeat.begin(), farRepeat.end());
  cases.push_back({"repeat 40000 back", farRepeat});
  for (const Case &c : cases) {
    for (int level : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      // The size FastLZ needs for incompressible data: one control byte per 32 literals.
      size_t bound = c.data.size() + (c.data.size() + 31) / 32;
      // For 33 bytes the bound is 33 + 2 = 35: a run of 32 literals and a run of 1, with a control
      // byte each.
      std::vector<uint8_t> block(bound);
      size_t written = FastLZ_Compress(level, c.data.data(), c.data.size(), block.data(), bound);
      ASSERT_GT(written, 0u);
      // The top three bits of the first byte hold the level minus one, so a level 2 block starts
      // with 0x20 to 0x3F.
      EXPECT_EQ(block[0] >> 5, level - 1);
      block.resize(written);
      size_t size;
      EXPECT_EQ(Decode(block, c.data.size(), &size), c.data);
    }
  }
}

/* Runs of one byte value, 1 to 4 KiB long, each value a little off the one before. */
Bytes SlowlyChangingRuns(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data;
  uint8_t value = static_cast<uint8_t>(rng());
  while (data.size() < n) {
    // The last run is cut to what is left, so the result has exactly `n` bytes.
    data.insert(data.end(), std::min<size_t>(1 + rng() % 4096, n - data.size()), value);
    // The step is -2 to +2 and wraps modulo 256, so 1 can become 255. A step of 0 joins two runs
    // into a longer one.
    value = static_cast<uint8_t>(value + rng() % 5 - 2);
  }
  return data;
}

/* Zeros with a random byte here and there and an occasional short random burst. */
Bytes MostlyZero(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(n, 0);
  for (size_t i = 0; i < n; i += 1 + rng() % 400) {
    // About one start in eight gets a burst of 1 to 24 bytes. A burst may run into the next start,
    // and the inner loop cuts it at `n`.
    size_t burst = rng() % 8 == 0 ? 1 + rng() % 24 : 1;
    for (size_t j = i; j < n && j < i + burst; j++) {
      data[j] = static_cast<uint8_t>(rng());
    }
  }
  return data;
}

enum class Instruction { kLiteral, kNearMatch, kFarMatch };

/*
 * Walks a block's instructions as a strict decoder does, without the decoder under test: every
 * read inside the block, every reference inside what was produced. Returns false for a block it
 * cannot walk; otherwise `*produced` is the decoded size and `*last` the last instruction.
 */
bool WalkBlock(const Bytes &block, size_t *produced, Instruction *last) {
  // The level is read before the loop, so the block must hold at least one byte.
  const int level = (block[0] >> 5) + 1;
  size_t ip = 0;
  size_t op = 0;
  while (ip < block.size()) {
    // The first control byte shares its top bits with the level. Masking them leaves a value below
    // 32, so a block necessarily opens with a literal run: 0x20 means level 2 and one literal.
    const size_t control = ip == 0 ? block[0] & 31 : block[ip];
    ip++;
    if (control < 32) {
      // A run that claims more bytes than remain pushes `ip` past the end. The loop then stops and
      // the final comparison rejects the block.
      ip += control + 1;
      op += control + 1;
      *last = Instruction::kLiteral;
      continue;
    }
    // The top three bits give lengths 3 to 8, and the value 7 means 9 plus extension bytes. Level
    // 1 has exactly one such byte, so it stops at 264. Level 2 goes on while the byte is 255:
    // 0xE0, 0xFF, 0x03 gives 9 + 255 + 3 = 267.
    size_t length = (control >> 5) + 2;
    if (control >> 5 == 7) {
      for (bool more = true; more;) {
        if (ip >= block.size()) {
          return false;
        }
        length += block[ip];
        more = level == 2 && block[ip] == 255;
        ip++;
      }
    }
    if (ip >= block.size()) {
      return false;
    }
    // Thirteen bits plus one give distances 1 to 8192; control 0x21 followed by 0x05 is 256 + 5 +
    // 1 = 262.
    size_t distance = ((control & 31) << 8) + block[ip++] + 1;
    *last = Instruction::kNearMatch;
    // At level 2 the largest near distance, 8192, is an escape for two more bytes, high byte
    // first. A distance of 40000 is stored as 31808, the bytes 0x7C and 0x40.
    if (level == 2 && distance == (31u << 8) + 256) {
      if (ip + 2 > block.size()) {
        return false;
      }
      distance = (size_t{block[ip]} << 8) + block[ip + 1] + 8192;
      ip += 2;
      *last = Instruction::kFarMatch;
    }
    // Only the start of the reference is checked. A distance shorter than the length is valid, as
    // the copy then repeats bytes it has just produced.
    if (distance > op) {
      return false;
    }
    op += length;
  }
  *produced = op;
  return ip == block.size();
}

/*
 * The hosts' reference decoder refuses a block whose last instruction is a far match, so every
 * block ends in a literal run, as the reference encoder writes it, at both levels and for the
 * data disks hold: random bytes, slowly changing runs, mostly zeros.
 */
TEST(FastLZ, EveryBlockEndsInALiteralRun) {
  struct Shape {
    const char *name;
    Bytes (*make)(size_t, uint32_t);
  };
  const Shape kShapes[] = {
      {"random", RandomBytes},
      {"slowly changing runs", SlowlyChangingRuns},
      {"mostly zero", MostlyZero},
  };
  // 32 is the longest literal run, so sizes 31 to 33 cross the point where a second control byte
  // is needed.
  std::vector<size_t> sizes = {1, 2, 3, 4, 12, 13, 14, 15, 16, 17, 31, 32, 33, 100,
                               4096, 16384, 65535, 65536, 65537, 200000, 256 * 1024};
  std::mt19937 rng(2024);
  for (int i = 0; i < 24; i++) {
    sizes.push_back(1 + rng() % (256 * 1024));
  }
  uint32_t seed = 1;
  for (const Shape &shape : kShapes) {
    for (size_t size : sizes) {
      Bytes data = shape.make(size, seed++);
      for (int level : {1, 2}) {
        SCOPED_TRACE(std::string(shape.name) + " of " + std::to_string(size) + " level " +
                     std::to_string(level));
        Bytes block(size + size / 32 + 1);
        size_t written = FastLZ_Compress(level, data.data(), size, block.data(), block.size());
        ASSERT_GT(written, 0u);
        block.resize(written);
        size_t produced = 0;
        // Starts as a kind the test rejects, so a walk that set nothing could not pass.
        Instruction last = Instruction::kNearMatch;
        ASSERT_TRUE(WalkBlock(block, &produced, &last));
        EXPECT_EQ(produced, size);
        // A far match at the end fails both checks and a near match only the second, which tells
        // the two apart in the log.
        EXPECT_NE(last, Instruction::kFarMatch);
        EXPECT_EQ(last, Instruction::kLiteral);
        size_t decoded;
        ASSERT_EQ(Decode(block, size, &decoded), data);
      }
    }
  }
}

TEST(FastLZ, OnlyLevel2ReachesBeyond8192Bytes) {
  Bytes data = RandomBytes(40000, 9);
  data.insert(data.end(), data.begin(), data.end());
  Bytes block(data.size() * 2);
  size_t level1 = FastLZ_Compress(1, data.data(), data.size(), block.data(), block.size());
  size_t level2 = FastLZ_Compress(2, data.data(), data.size(), block.data(), block.size());
  // Without a usable match the control bytes make level 1 output larger than its input. Level 2
  // stores the first half for about 41250 bytes and refers back for the second, which stays under
  // the limit of 48000.
  EXPECT_GT(level1, data.size());
  EXPECT_LT(level2, data.size() * 6 / 10);
}

TEST(FastLZ, EncoderThatWouldPassTheOutputReportsDoesNotFit) {
  std::vector<uint8_t> data = RandomBytes(1024, 3);
  // 1024 random bytes take 32 runs of 32 literals, 1024 + 32 = 1056 bytes, so 1055 is one byte
  // short.
  for (size_t outMax : {size_t{0}, size_t{1}, size_t{1024}, size_t{1055}}) {
    SCOPED_TRACE(outMax);
    // The 64 extra bytes are a guard area: the encoder is told only of `outMax`, and a write
    // beyond it would change the 0xEE pattern.
    std::vector<uint8_t> block(outMax + 64, 0xEE);
    EXPECT_EQ(FastLZ_Compress(1, data.data(), data.size(), block.data(), outMax), 0u);
    for (size_t i = outMax; i < block.size(); i++) {
      ASSERT_EQ(block[i], 0xEE) << i;
    }
  }
  std::vector<uint8_t> block(1056);
  EXPECT_EQ(FastLZ_Compress(1, data.data(), data.size(), block.data(), block.size()), 1056u);
  EXPECT_EQ(FastLZ_Compress(3, data.data(), data.size(), block.data(), block.size()), 0u);
  EXPECT_EQ(FastLZ_Compress(1, data.data(), 0, block.data(), block.size()), 0u);
}

TEST(FastLZ, MalformedBlocksFail) {
  struct Case {
    const char *name;
    std::vector<uint8_t> block;
  };
  // Each block breaks one rule. In "reference before the start", one literal has been produced
  // when 0x20, 0x01 asks for distance 2. In the far match case, 0x3F, 0xFF is the escape, but the
  // two distance bytes are absent.
  const Case kCases[] = {
      {"empty", {}},
      {"level 3", {0x40, 'a'}},
      {"literal past the input", {0x03, 'a', 'b'}},
      {"reference before the start", {0x00, 'a', 0x20, 0x01}},
      {"reference without its distance byte", {0x00, 'a', 0x20}},
      {"level 1 long match without its length byte", {0x00, 'a', 0xE0}},
      {"level 2 far match without its distance", {0x20, 'a', 0x3F, 0xFF}},
      {"level 2 length bytes run off the input", {0x20, 'a', 0xE0, 0xFF, 0xFF}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(64);
    EXPECT_EQ(FastLZ_Decompress(c.block.data(), c.block.size(), out.data(), out.size()), 0u);
  }
}

/* Truncations and random byte flips of real blocks never read or write outside the buffers. */
TEST(FastLZ, CorruptedBlocksNeverLeaveTheirBuffers) {
  std::mt19937 rng(12345);
  for (const char *name : {"text-4k", "sectors-65536", "zeros-64k", "random-1k"}) {
    std::vector<uint8_t> plain = ReadVector(std::string(name) + ".bin");
    for (const char *kind : {".level1.flz", ".level2.flz"}) {
      SCOPED_TRACE(std::string(name) + kind);
      std::vector<uint8_t> block = ReadVector(name + std::string(kind));
      for (size_t cut = 0; cut < block.size(); cut += 1 + block.size() / 97) {
        // Exact-size heap copies so that ASan sees any access past either end.
        std::vector<uint8_t> truncated(block.begin(), block.begin() + cut);
        std::vector<uint8_t> out(plain.size());
        size_t size = FastLZ_Decompress(truncated.data(), truncated.size(), out.data(), out.size());
        // Only the size is checked, since a block cut right after an instruction can still decode
        // to a shorter result.
        EXPECT_LE(size, out.size());
      }
      for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> flipped = block;
        for (int flips = 1 + rng() % 4; flips > 0; flips--) {
          // The mask is 1 to 255, so a flip does change its byte, though a second flip of the same
          // byte may undo it.
          flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        // About half the rounds get full room and the rest a random amount down to 0, so the
        // output limit is tested together with the damaged input.
        size_t outMax = rng() % 2 ? plain.size() : rng() % (plain.size() + 1);
        std::vector<uint8_t> out(outMax);
        size_t size = FastLZ_Decompress(flipped.data(), flipped.size(), out.data(), out.size());
        EXPECT_LE(size, outMax);
      }
    }
  }
}

}  // namespace
