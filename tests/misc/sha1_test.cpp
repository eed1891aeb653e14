#include "misc/sha1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t *bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

/* Bytes (i * 31 + 7) mod 256, so that lengths around the 56- and 64-byte edges differ. */
std::string Pattern(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  }
  return bytes;
}

/* Feeds the message in pieces of `pieceSize` bytes (all at once when 0). */
std::string DigestOf(const std::string &message, size_t pieceSize) {
  SHA1Ctx ctx;
  SHA1Ctx_Init(&ctx);
  size_t step = pieceSize == 0 ? message.size() : pieceSize;
  for (size_t done = 0; done < message.size(); done += step) {
    SHA1Ctx_Update(&ctx, message.data() + done, std::min(step, message.size() - done));
  }
  uint8_t digest[SHA1_DIGEST_SIZE];
  SHA1Ctx_Final(digest, &ctx);
  return Hex(digest, sizeof digest);
}

struct Case {
  const char *name;
  std::string message;
  const char *digest; /* from `openssl dgst -sha1` */
};

const Case kCases[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
     "nopqrsmnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"55 bytes", Pattern(55), "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
    {"56 bytes", Pattern(56), "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
    {"63 bytes", Pattern(63), "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
    {"64 bytes", Pattern(64), "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
    {"65 bytes", Pattern(65), "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
    {"119 bytes", Pattern(119), "562ecf8a430f8e1056e3619bae33628e9a1d0a4e"},
    {"120 bytes", Pattern(120), "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f"},
    {"127 bytes", Pattern(127), "bebc42d2d3d1e5fb8ad8895c2dcef2d68a6c279a"},
    {"128 bytes", Pattern(128), "0060f2a7e34b6e4d459f560197ef93243732a400"},
    {"129 bytes", Pattern(129), "3a16082d1bf09b604907ec6908b9893ca3e937c0"},
};

TEST(SHA1Ctx, DigestsMatchReferenceWhateverThePieces) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t pieceSize : {0, 1, 7, 63, 64, 65, 1000}) {
      if (pieceSize == 1 && c.message.size() > 100000) {
        continue;  // a million single-byte updates add nothing over the short messages
      }
      SCOPED_TRACE(pieceSize);
      EXPECT_EQ(DigestOf(c.message, pieceSize), c.digest);
    }
  }
}

TEST(SHA1Ctx, MixedPieceSizesGiveTheSameDigest) {
  std::string message = Pattern(1 + 63 + 64 + 5);
  SHA1Ctx ctx;
  SHA1Ctx_Init(&ctx);
  size_t done = 0;
  for (size_t piece : {1, 63, 64, 5}) {
    SHA1Ctx_Update(&ctx, message.data() + done, piece);
    done += piece;
  }
  uint8_t digest[SHA1_DIGEST_SIZE];
  SHA1Ctx_Final(digest, &ctx);
  EXPECT_EQ(Hex(digest, sizeof digest), DigestOf(message, 0));
}

TEST(SHA1Ctx, FinalLeavesTheContextAllZeros) {
  SHA1Ctx ctx;
  SHA1Ctx_Init(&ctx);
  SHA1Ctx_Update(&ctx, "secret identifier seed", 22);
  uint8_t digest[SHA1_DIGEST_SIZE];
  SHA1Ctx_Final(digest, &ctx);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof ctx), std::vector<uint8_t>(sizeof ctx, 0));
}

}  // namespace
