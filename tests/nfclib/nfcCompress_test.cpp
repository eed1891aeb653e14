/*
 * Checks the compression layer by size bound, by exact payload bytes and by round trip, for zlib,
 * FastLZ and SkipZ. Most tests ask the bound function for an output size, compress into a buffer
 * of that size, then decompress and compare with the input. The two wrappers around the
 * type-dispatching calls also verify that nothing is written past the given limit and that a
 * reported size stays within it. Other tests call one codec directly to reach its own argument
 * checks. Those that count log lines attach the capture first and raise the log level only around
 * the calls under test.
 */
#include "nfclib/nfcCompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "nfclib/nfcMessage.h"
#include "support/logLines.h"
#include "testData.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, the order SkipZ payloads use whatever the host's byte order. U32(24)
// gives 18 00 00 00 in hex.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Low half first, so the eight bytes are little-endian as a whole: U64(65) is 41 in hex followed
// by seven zero bytes.
Bytes U64(uint64_t v) {
  Bytes b = U32(static_cast<uint32_t>(v));
  Bytes high = U32(static_cast<uint32_t>(v >> 32));
  b.insert(b.end(), high.begin(), high.end());
  return b;
}

// Joins the parts in the order given, with no padding between them, so expected payloads can be
// written field by field.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

Bytes Fill(size_t n, uint8_t value) {
  return Bytes(n, value);
}

constexpr uint8_t kCanary = 0xEE;

/* Compresses into a buffer of exactly outMax bytes followed by canaries that must survive. */
bool Compress(uint32_t type, const Bytes &data, uint32_t outMax, Bytes *out) {
  // The callee is told only about outMax, while the 64 bytes after it belong to the same
  // allocation. A short overrun therefore shows up as a changed canary instead of damaging the
  // heap.
  Bytes buffer(outMax + 64, kCanary);
  uint32_t size = 0;
  bool ok = NfcFssrvrCompress(type, data.data(), static_cast<uint32_t>(data.size()), buffer.data(),
                              outMax, &size);
  // Runs before the result is looked at, because a compressor that gives up may already have
  // written part of its output. The limit has to hold for failures too.
  for (size_t i = outMax; i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], kCanary) << "written past outMax at " << i;
  }
  if (ok) {
    EXPECT_LE(size, outMax);
    // Cuts off the unused room and the canaries, so the caller gets the payload alone. On failure
    // *out keeps its earlier contents.
    buffer.resize(size);
    *out = buffer;
  }
  return ok;
}

bool Decompress(uint32_t type, const Bytes &payload, uint32_t outMax, Bytes *out) {
  // No slack here, unlike in Compress: the allocation ends where the permitted output ends. With
  // outMax 0 the vector is empty and data() may be null.
  Bytes buffer(outMax);
  // Starts at the largest value, so a success that forgets to store the size fails the check
  // against outMax below.
  uint32_t size = UINT32_MAX;
  bool ok = NfcFssrvrDecompress(type, payload.data(), static_cast<uint32_t>(payload.size()),
                                buffer.data(), outMax, &size);
  if (ok) {
    EXPECT_LE(size, outMax);
    buffer.resize(size);
    *out = buffer;
  }
  return ok;
}

// Use it only for sizes whose bound fits 32 bits; an overflow is recorded as a test failure.
// Starting the flag at true proves that the function clears it and does not merely leave it alone.
uint32_t Bound(uint32_t type, uint32_t n) {
  bool overflow = true;
  uint32_t bound = NfcFssrvrCompressOutputMaxSize(type, n, &overflow);
  EXPECT_FALSE(overflow);
  return bound;
}

TEST(NfcCompressBound, WorstCaseSizes) {
  struct Case {
    uint32_t type;
    uint32_t inSize;
    uint32_t bound;
    bool overflow;
  };
  // Zlib adds 15 bytes per whole 100 of input: 1099 has 10 whole hundreds, so 1099 + 150 = 1249.
  // FastLZ adds 5 per whole 100 plus 1: 200 + 10 + 1 = 211. SkipZ adds 8, so UINT32_MAX - 8 is the
  // last input that fits. Overflow gives bound 0 with the flag set, while type NONE and the
  // unknown type 7 give 0 with the flag clear.
  const Case kCases[] = {
      {NFC_COMPRESSION_ZLIB, 0, 0, false},
      {NFC_COMPRESSION_ZLIB, 1000, 1150, false},
      {NFC_COMPRESSION_ZLIB, 1001, 1151, false},
      {NFC_COMPRESSION_ZLIB, 1099, 1249, false},
      {NFC_COMPRESSION_ZLIB, 65536, 65536 + 655 * 15, false},
      {NFC_COMPRESSION_ZLIB, 4000000000u, 0, true},
      {NFC_COMPRESSION_FASTLZ, 0, 1, false},
      {NFC_COMPRESSION_FASTLZ, 100, 106, false},
      {NFC_COMPRESSION_FASTLZ, 101, 107, false},
      {NFC_COMPRESSION_FASTLZ, 199, 205, false},
      {NFC_COMPRESSION_FASTLZ, 200, 211, false},
      {NFC_COMPRESSION_FASTLZ, UINT32_MAX - 100, 0, true},
      {NFC_COMPRESSION_SKIPZ, 0, 8, false},
      {NFC_COMPRESSION_SKIPZ, 4096, 4104, false},
      {NFC_COMPRESSION_SKIPZ, UINT32_MAX - 8, UINT32_MAX - 0, false},
      {NFC_COMPRESSION_SKIPZ, UINT32_MAX - 7, 0, true},
      {NFC_COMPRESSION_NONE, 4096, 0, false},
      {7, 4096, 0, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.inSize));
    // Preset to the opposite of the expected value, so a call that never writes the flag fails in
    // both directions.
    bool overflow = !c.overflow;
    EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(c.type, c.inSize, &overflow), c.bound);
    EXPECT_EQ(overflow, c.overflow);
  }
}

TEST(NfcCompressBound, OverflowIsLogged) {
  LogLines_Attach();
  NfcSetLogLevel(1);
  bool overflow = false;
  // UINT32_MAX + 8 does not fit 32 bits. The log line must appear exactly once and print the size
  // as unsigned.
  NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_SKIPZ, UINT32_MAX, &overflow);
  NfcSetLogLevel(0);
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcFssrvrCompressOutputMaxSize: Input size is too large "
                           "to fit in size type, inSize=4294967295.\n"),
            1);
}

TEST(NfcCompress, UnknownTypesFailWithALogLine) {
  LogLines_Attach();
  NfcSetLogLevel(1);
  Bytes data(64, 1), out(256);
  uint32_t size = 0;
  // Each type goes through both directions, so each function logs once per type. The counts below
  // can therefore be exactly 1, as the type number is part of the text.
  for (uint32_t type : {0u, 4u}) {
    EXPECT_FALSE(NfcFssrvrCompress(type, data.data(), 64, out.data(), 256, &size));
    EXPECT_FALSE(NfcFssrvrDecompress(type, data.data(), 64, out.data(), 256, &size));
  }
  NfcSetLogLevel(0);
  EXPECT_EQ(
      LogLines_Count("[NFC ERROR] NfcFssrvrCompress: Unknown/unsupported compression type 4\n"), 1);
  EXPECT_EQ(
      LogLines_Count("[NFC ERROR] NfcFssrvrDecompress: Unknown/unsupported compression type 0\n"),
      1);
}

// A payload starts with the 64-bit length of the data. Then come either the raw bytes or records
// of a 32-bit offset, a 32-bit length and that many bytes; gaps between records stand for zeros. A
// payload of exactly length + 8 bytes is read as raw, so the encoder must not emit records of that
// total size.
TEST(NfcCompressSkipZ, Forms) {
  Bytes nz8 = Fill(8, 0x11);
  struct Case {
    const char *name;
    Bytes data;
    Bytes payload;
  };
  // In the mixed row, data covers 0 to 16, zeros run to 40, the word starting with 9 runs to 48
  // and zeros fill up to 80. That gives the records (0, 16) and (40, 8) and nothing for the last
  // run. The word with the 9 is stored whole, its seven zeros included, since runs are found by
  // whole words. Zeros alone need only the length.
  const Case kCases[] = {
      {"empty", {}, U64(0)},
      {"16 zero then 8 non-zero", Cat({Fill(16, 0), nz8}), Cat({U64(24), U32(16), U32(8), nz8})},
      {"24 non-zero raw", Fill(24, 0x22), Cat({U64(24), Fill(24, 0x22)})},
      {"a single zero word is not a run", Cat({Fill(8, 0), nz8}), Cat({U64(16), Fill(8, 0), nz8})},
      {"4096 zeros", Fill(4096, 0), U64(4096)},
      {"4096 zeros and 3 bytes", Cat({Fill(4096, 0), {1, 2, 3}}),
       Cat({U64(4099), U32(4096), U32(3), {1, 2, 3}})},
      {"data, run, data, run at the end",
       Cat({nz8, nz8, Fill(24, 0), {9}, Fill(7, 0), Fill(32, 0)}),
       Cat({U64(80), U32(0), U32(16), nz8, nz8, U32(40), U32(8), {9}, Fill(7, 0)})},
      {"under a word", {5, 6, 7}, Cat({U64(3), {5, 6, 7}})},
      // Records would make exactly length + 8 bytes, which reads as the raw form: written raw.
      {"8 non-zero, 16 zero, 8 non-zero", Cat({nz8, Fill(16, 0), nz8}),
       Cat({U64(32), nz8, Fill(16, 0), nz8})},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes payload;
    ASSERT_TRUE(Compress(NFC_COMPRESSION_SKIPZ, c.data,
                         Bound(NFC_COMPRESSION_SKIPZ, static_cast<uint32_t>(c.data.size())),
                         &payload));
    // Compares the exact bytes, so an encoder change that still decodes correctly is caught here
    // as a format change.
    EXPECT_EQ(payload, c.payload);
    Bytes back;
    ASSERT_TRUE(
        Decompress(NFC_COMPRESSION_SKIPZ, payload, static_cast<uint32_t>(c.data.size()), &back));
    EXPECT_EQ(back, c.data);
  }
}

TEST(NfcCompressSkipZ, MalformedPayloadsFail) {
  struct Case {
    const char *name;
    Bytes payload;
    uint32_t outMax;
  };
  // Each row breaks one rule. With 32 bits, (1 << 32) | 16 would shrink to 16 and fit, and
  // 0xFFFFFFF8 + 16 would wrap to 8. The record at 28 with 8 bytes ends at 36, within the 64-byte
  // output but past the stated length of 32. In the last row the first record ends at 20 and the
  // next starts at 8. No payload with a length of 32 is 40 bytes long, so none is taken for the
  // raw form.
  const Case kCases[] = {
      {"shorter than the length", {1, 0, 0}, 64},
      {"length beyond the output", U64(65), 64},
      {"length with high bits", U64((uint64_t{1} << 32) | 16), 64},
      {"record header cut", Cat({U64(32), U32(0)}), 64},
      {"record bytes beyond the payload", Cat({U64(32), U32(0), U32(9), Fill(8, 1)}), 64},
      {"record beyond the length", Cat({U64(32), U32(28), U32(8), Fill(8, 1)}), 64},
      {"record offset wraps 32 bits", Cat({U64(32), U32(0xFFFFFFF8), U32(16), Fill(16, 1)}), 64},
      {"record behind the previous one",
       Cat({U64(32), U32(16), U32(4), Fill(4, 1), U32(8), U32(4), Fill(4, 2)}), 64},
  };
  LogLines_Attach();
  NfcSetLogLevel(1);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Exact-size heap buffers: ASan catches any access outside them.
    Bytes out(c.outMax);
    // Calls the SkipZ decoder directly, with a null size pointer, so rejecting a payload must not
    // involve storing a size.
    EXPECT_FALSE(NfcFssrvrDecompressSkipZ(c.payload.data(), static_cast<uint32_t>(c.payload.size()),
                                          out.data(), c.outMax, nullptr));
  }
  NfcSetLogLevel(0);
  // Two rows consist of nothing but the eight length bytes, 65 and the one with high bits, and
  // both end in this message.
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcFssrvrDecompressSkipZ: Output buffer too small "
                           "inSize=8 outMaxSize=64.\n"),
            2);
}

TEST(NfcCompressSkipZ, ReportsTheLengthAsTheOutputSize) {
  Bytes payload = Cat({U64(40), U32(8), U32(2), {7, 7}});
  // The 0xAA fill shows that the decoder writes the zeros itself: bytes 0 to 7 and 10 to 39 appear
  // in no record. The reported size is 40, the stated length, not 10, where the last record ends.
  Bytes out(40, 0xAA);
  uint32_t size = 0;
  ASSERT_TRUE(NfcFssrvrDecompressSkipZ(payload.data(), static_cast<uint32_t>(payload.size()),
                                       out.data(), 40, &size));
  EXPECT_EQ(size, 40u);
  Bytes expected(40, 0);
  expected[8] = expected[9] = 7;
  EXPECT_EQ(out, expected);
}

/* Random inputs built of word-sized zero and non-zero pieces decode back and stay in the bound. */
TEST(NfcCompressSkipZ, RandomWordPatternsRoundTrip) {
  // The fixed seed makes the generator deliver the same number sequence on each run; the round
  // number in the trace identifies a failing input.
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; round++) {
    Bytes data;
    size_t pieces = rng() % 12;
    for (size_t i = 0; i < pieces; i++) {
      size_t words = rng() % 4;
      uint8_t value = rng() % 2 ? 0 : static_cast<uint8_t>(1 + rng() % 255);
      // A piece is 0 to 3 words of one value. Zero pieces next to each other merge into longer
      // runs, and a lone zero word also occurs, so both sides of the run threshold are covered.
      data.insert(data.end(), words * 8, value);
    }
    // Adds 0 to 8 further bytes of value 0 or 1, so the length is often not a multiple of the word
    // size.
    data.insert(data.end(), rng() % 9, static_cast<uint8_t>(rng() % 2));
    SCOPED_TRACE(round);
    Bytes payload, back;
    uint32_t n = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(Compress(NFC_COMPRESSION_SKIPZ, data, Bound(NFC_COMPRESSION_SKIPZ, n), &payload));
    ASSERT_TRUE(Decompress(NFC_COMPRESSION_SKIPZ, payload, n, &back));
    ASSERT_EQ(back, data);
  }
}

TEST(NfcCompressSkipZ, OutputLimitIsKept) {
  // These 33 bytes need 41 in either form: 8 + 33 raw, or 8 + (8 + 8) + (8 + 9) as records. The
  // limits stop the encoder before the length, right after it, inside the first unit of data and
  // one byte short of the end.
  Bytes data = Cat({Fill(8, 1), Fill(16, 0), Fill(9, 2)});
  Bytes payload;
  for (uint32_t outMax : {0u, 7u, 8u, 20u, 40u}) {
    SCOPED_TRACE(outMax);
    EXPECT_FALSE(Compress(NFC_COMPRESSION_SKIPZ, data, outMax, &payload));
  }
}

/*
 * Every type over several shapes and sizes: a success decodes back; only zlib under 74 bytes and
 * FastLZ on small incompressible inputs may report that the output does not fit.
 */
TEST(NfcCompress, RoundTripsEveryTypeAndShape) {
  struct Shape {
    const char *name;
    // A plain function pointer suffices because the lambdas below capture nothing. The random
    // shapes use n as their seed, which ties the content to the size.
    Bytes (*make)(size_t n);
    bool compressible;
  };
  const Shape kShapes[] = {
      {"zeros", [](size_t n) { return Bytes(n, 0); }, true},
      {"random", [](size_t n) { return RandomBytes(n, static_cast<uint32_t>(n)); }, false},
      {"sectors", [](size_t n) { return DiskLikeSectors(n, static_cast<uint32_t>(n)); }, false},
  };
  // The sizes sit around the limits: 73 is just under the zlib allowance, 193 and 199 are under
  // the FastLZ one, and 65535 and 65536 lie on either side of the FastLZ level change.
  const uint32_t kSizes[] = {1, 7, 8, 73, 100, 193, 199, 512, 4096, 65535, 65536, 1 << 20};
  const uint32_t kTypes[] = {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ};
  for (uint32_t type : kTypes) {
    for (const Shape &shape : kShapes) {
      for (uint32_t n : kSizes) {
        SCOPED_TRACE(std::to_string(type) + " " + shape.name + " " + std::to_string(n));
        Bytes data = shape.make(n);
        Bytes payload, back;
        if (!Compress(type, data, Bound(type, n), &payload)) {
          bool zlibSmall = type == NFC_COMPRESSION_ZLIB && n < 74;
          bool fastLZSmall = type == NFC_COMPRESSION_FASTLZ && !shape.compressible && n < 200;
          EXPECT_TRUE(zlibSmall || fastLZSmall);
          // Without a payload there is nothing to decode; the failure itself has just been checked
          // against the permitted cases.
          continue;
        }
        ASSERT_TRUE(Decompress(type, payload, n, &back));
        EXPECT_EQ(back, data);
        // Smaller inputs are left out because fixed costs dominate there: SkipZ spends 8 bytes on
        // the length even for a single byte. At 512 zeros the payload must stay under 64 bytes.
        if (shape.compressible && n >= 512) {
          EXPECT_LT(payload.size(), n / 8);
        }
      }
    }
  }
}

/* Truncated and flipped payloads of every type fail or decode within the exact-size buffers. */
TEST(NfcCompress, CorruptedPayloadsNeverLeaveTheirBuffers) {
  std::mt19937 rng(4242);
  Bytes data = DiskLikeSectors(16384, 21);
  const uint32_t kTypes[] = {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ};
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    Bytes payload;
    ASSERT_TRUE(Compress(type, data, Bound(type, 16384), &payload));
    for (int round = 0; round < 400; round++) {
      // Even rounds keep a random prefix, possibly empty, and odd rounds keep the whole payload.
      Bytes corrupt(payload.begin(),
                    payload.begin() + (round % 2 ? payload.size() : rng() % payload.size()));
      // Zero to four flips per round. XOR with a value from 1 to 255 changes the byte each time,
      // so no single flip is without effect.
      for (int flips = round % 5; flips > 0 && !corrupt.empty(); flips--) {
        corrupt[rng() % corrupt.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      // About three rounds in four offer the full 16384 bytes, the others a random limit from 0 to
      // 16384.
      uint32_t outMax = rng() % 4 ? 16384 : rng() % 16385;
      Bytes out;
      // Either result is accepted, since damaged data can still decode to something. Only the size
      // limit is checked here; the allocation sizes expose stray accesses.
      if (Decompress(type, corrupt, outMax, &out)) {
        EXPECT_LE(out.size(), outMax);
      }
    }
  }
}

TEST(NfcCompress, SmallIncompressibleInputsThatPassTheBoundDoNotFit) {
  struct Case {
    uint32_t type;
    uint32_t n;
  };
  // FastLZ spends one control byte per run of up to 32 literals. 193 literals need 7, making 200
  // bytes against a bound of 193 + 5 + 1 = 199; 199 literals need 206 against 205. For zlib the
  // bound adds nothing below 100 bytes, so 8 and 50 leave no room for its header and checksum.
  const Case kCases[] = {
      {NFC_COMPRESSION_FASTLZ, 193},
      {NFC_COMPRESSION_FASTLZ, 199},
      {NFC_COMPRESSION_ZLIB, 8},
      {NFC_COMPRESSION_ZLIB, 50},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.n));
    Bytes payload;
    EXPECT_FALSE(Compress(c.type, RandomBytes(c.n, 5), Bound(c.type, c.n), &payload));
  }
}

TEST(NfcCompressFastLZ, LevelFollowsTheInputSize) {
  for (uint32_t n : {65535u, 65536u}) {
    SCOPED_TRACE(n);
    Bytes payload;
    ASSERT_TRUE(
        Compress(NFC_COMPRESSION_FASTLZ, Bytes(n, 3), Bound(NFC_COMPRESSION_FASTLZ, n), &payload));
    // The top three bits of the first byte hold the FastLZ level minus one, so 65535 bytes use
    // level 1 and 65536 use level 2.
    EXPECT_EQ(payload[0] >> 5, n < 65536 ? 0 : 1);
  }
}

TEST(NfcCompressFastLZ, SizeChecksAreLogged) {
  LogLines_Attach();
  NfcSetLogLevel(1);
  Bytes data(1000, 1), out(2000);
  uint32_t size;
  // 1000 bytes of input need 1000 + 50 + 1 = 1051, so this limit is one byte short.
  EXPECT_FALSE(NfcFssrvrCompressFastLZ(data.data(), 1000, out.data(), 1050, &size));
  // 2^31 is the first value beyond a signed 32-bit int. The real buffer has only 2000 bytes, so
  // the call must refuse on the numbers alone.
  EXPECT_FALSE(NfcFssrvrCompressFastLZ(data.data(), 1000, out.data(), 0x80000000u, &size));
  // 0x40 >> 5 is 2, neither of the level marks 0 and 1 that the compressor writes.
  Bytes garbage = {0x40, 1, 2};
  EXPECT_FALSE(NfcFssrvrDecompressFastLZ(garbage.data(), 3, out.data(), 2000, &size));
  NfcSetLogLevel(0);
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcFssrvrCompressFastLZ: Compression output buffer not "
                           "large enough. inSize=1000 outMaxSize=1050 minOutSize = 1051\n"),
            1);
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcFssrvrCompressFastLZ: Overly large buffer size(s) "
                           "inSize=1000 outMaxSize=2147483648.\n"),
            1);
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcFssrvrDecompressFastLZ: Corrupt data or output buffer "
                           "too small inSize=3 outMaxSize=2000.\n"),
            1);
}

TEST(NfcCompressZlib, EmptyOrMissingInputFails) {
  Bytes out(64);
  uint32_t size;
  // A missing pointer with a non-zero length and a valid pointer with length 0 are tried
  // separately, as each must fail by itself.
  EXPECT_FALSE(NfcFssrvrCompressZlib(nullptr, 10, out.data(), 64, &size));
  EXPECT_FALSE(NfcFssrvrCompressZlib(out.data(), 0, out.data(), 64, &size));
}

/* Deflates with the real library, level 1, as a peer would. */
Bytes PeerDeflate(const Bytes &data, int flush) {
  // Zeroing the struct leaves the allocator fields null, which deflateInit takes as a request for
  // zlib's default allocator.
  z_stream s{};
  EXPECT_EQ(deflateInit(&s, 1), Z_OK);
  // The extra 1024 bytes leave enough room for a single deflate call to take all input and
  // complete the flush, so no loop is needed.
  Bytes out(data.size() + 1024);
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, flush);
  out.resize(s.total_out);
  // After Z_SYNC_FLUSH the stream has no final block, and deflateEnd then returns Z_DATA_ERROR
  // although it frees the state. Its result is therefore not checked.
  deflateEnd(&s);
  return out;
}

TEST(NfcCompressZlib, InflateResults) {
  Bytes data = DiskLikeSectors(64 * 1024, 1);
  Bytes finished = PeerDeflate(data, Z_FINISH);
  Bytes synced = PeerDeflate(data, Z_SYNC_FLUSH);
  Bytes cut(finished.begin(), finished.begin() + finished.size() / 2);
  Bytes corrupt = finished;
  // The low four bits of the first zlib byte name the method, 8 for deflate. Inverting the byte
  // turns them into 7, which inflate rejects at once.
  corrupt[0] ^= 0xFF;
  struct Case {
    const char *name;
    Bytes payload;
    uint32_t outMax;
    bool ok;
    bool whole;
  };
  // A stream that stops early counts as success with whatever was decoded, so a caller must
  // compare the size to notice a cut. Output one byte too small, 65535 for 65536, is a failure
  // instead.
  const Case kCases[] = {
      {"finished", finished, 65536, true, true},
      {"without a final block", synced, 65536, true, true},
      {"cut in the middle: shorter output", cut, 65536, true, false},
      {"output too small", finished, 65535, false, false},
      {"bad header", corrupt, 65536, false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    ASSERT_EQ(Decompress(NFC_COMPRESSION_ZLIB, c.payload, c.outMax, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out == data, c.whole);
      // Checked apart from the content, so the cut stream must come out with a different length
      // and not just with different bytes.
      EXPECT_EQ(out.size() == data.size(), c.whole);
    }
  }
}

}  // namespace
