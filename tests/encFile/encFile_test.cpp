/* The encrypted data file: its stored format (checked with OpenSSL), the stream calls, shrinking
 * and growing, and the refusals of damaged files and wrong keys. */
#include "encFile/encFile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

constexpr uint32_t kAccessRW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
// A stored block is 4064 data bytes, a 16-byte IV and a 16-byte MAC, 4096 in all. Block 0 is the
// header, so stream byte p sits in block p / 4064 + 1: byte 5000, for example, is in block 2.
constexpr uint32_t kDataSize = 4064;
constexpr uint32_t kBlock = 4096;

// The step of 7 is coprime to 251, so the bytes repeat only every 251 positions. 4064 leaves a
// remainder of 48 by 251, so neighbouring blocks start at different points of the pattern, and a
// swapped or repeated block shows up in a comparison.
std::string Pattern(size_t length, char seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; i++) {
    out[i] = static_cast<char>(seed + i * 7 % 251);
  }
  return out;
}

// memcpy is used because the field need not be aligned in the string's buffer. The value is taken
// in the host's byte order and `at` is not checked, so the bytes must be known to be there.
uint32_t U32At(const std::string &bytes, size_t at) {
  uint32_t value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

uint64_t U64At(const std::string &bytes, size_t at) {
  uint64_t value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Tests hand the library Windows paths from Win(), but reach the stored bytes through ReadScratch
// and WriteScratch with the bare name. What a test wrote through a handle is read raw only after a
// close or a flush, since changed blocks may stay in the cache until then.
class EncFileTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    key_ = TestKey_New("AES-128");
  }
  void TearDown() override {
    CryptoKey_Free(key_);
    StateDirTest::TearDown();
  }
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }

  // FILEIO_OPEN_CREATE makes a missing file but keeps the content of an existing one, so this
  // serves for reopening as well. The check is an EXPECT because ASSERT macros work only in
  // functions returning void.
  EncFile *Open(const std::string &name, CryptoKey *key, int32_t expected = ENCFILE_SUCCESS) {
    EncFile *file = nullptr;
    EXPECT_EQ(EncFile_OpenDefault(&file, Win(name).c_str(), kAccessRW, FILEIO_OPEN_CREATE, key),
              expected);
    return file;
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void WriteAt(EncFile *file, uint64_t offset, const std::string &bytes) {
    ASSERT_EQ(EncFile_Seek(file, static_cast<int64_t>(offset), 0), static_cast<int64_t>(offset));
    uint64_t written = 0;
    ASSERT_EQ(EncFile_Write(file, bytes.data(), bytes.size(), &written), ENCFILE_SUCCESS);
    ASSERT_EQ(written, bytes.size());
  }
  /* Reads `length` bytes at `offset`; `err` gets the result. */
  std::string ReadAt(EncFile *file, uint64_t offset, uint64_t length, int32_t *err) {
    EXPECT_EQ(EncFile_Seek(file, static_cast<int64_t>(offset), 0), static_cast<int64_t>(offset));
    std::string out(length, '\0');
    uint64_t got = 0;
    *err = EncFile_Read(file, out.data(), length, &got);
    // Cut to the delivered count, so a read that stops early still shows the bytes that came
    // before the stop.
    out.resize(got);
    return out;
  }
  std::string ReadAllAt(EncFile *file, uint64_t offset, uint64_t length) {
    int32_t err = -1;
    std::string out = ReadAt(file, offset, length, &err);
    EXPECT_EQ(err, ENCFILE_SUCCESS);
    return out;
  }
  /* A file of `length` pattern bytes, closed. */
  std::string MakeFile(const std::string &name, size_t length) {
    std::string bytes = Pattern(length, 'a');
    EncFile *file = Open(name, key_);
    WriteAt(file, 0, bytes);
    EXPECT_EQ(EncFile_Close(file), 0);
    return bytes;
  }
  // Works on a closed file and leaves the MACs as they were, so the block it hits no longer
  // matches its own. The range must lie inside the file, because replace() would otherwise
  // lengthen the string or throw.
  void Patch(const std::string &name, size_t at, const std::string &bytes) {
    std::string stored = ReadScratch(name);
    stored.replace(at, bytes.size(), bytes);
    WriteScratch(name, stored);
  }

  // One key for the whole test, so that a file sealed by MakeFile can be opened again.
  CryptoKey *key_ = nullptr;
};

// Even an empty stream has its header on disk after a close. The fields at 0 to 20 are 32 bits
// wide and the stream length at 24 is 64 bits. The zero check runs from 32 to 4080 and so takes in
// the header's IV place; the last 16 bytes, its MAC, are left out.
TEST_F(EncFileTest, NewFileIsOneBlockHoldingTheHeader) {
  EncFile *file = Open("new", key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(EncFile_GetLength(file), 0u);
  EXPECT_EQ(EncFile_Close(file), 0);
  std::string stored = ReadScratch("new");
  ASSERT_EQ(stored.size(), kBlock);
  EXPECT_EQ(U32At(stored, 0), ENCFILE_MAGIC);
  EXPECT_EQ(U32At(stored, 4), 1u);
  EXPECT_EQ(U32At(stored, 8), kDataSize);
  EXPECT_EQ(U32At(stored, 12), 16u);
  EXPECT_EQ(U32At(stored, 16), 16u);
  EXPECT_EQ(U32At(stored, 20), 0u);
  EXPECT_EQ(U64At(stored, 24), 0u);
  EXPECT_EQ(stored.substr(32, kDataSize + 16 - 32), std::string(kDataSize + 16 - 32, '\0'));
}

/* Each data block is CBC under the key with its stored IV, and every block's MAC is HMAC-SHA-1
 * keyed with the key's bytes over the block number, data and IV, cut to 16 bytes. */
TEST_F(EncFileTest, StoredBlocksFollowTheFormat) {
  std::string bytes = MakeFile("fmt", 5000);
  std::string stored = ReadScratch("fmt");
  ASSERT_EQ(stored.size(), 3u * kBlock);
  EXPECT_EQ(U64At(stored, 24), 5000u);
  std::string keyBytes = TestKey_Bytes(key_);
  for (uint64_t n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    const unsigned char *block = reinterpret_cast<const unsigned char *>(stored.data()) + n * kBlock;
    // The block number goes in front as 8 bytes, so a block moved to another place in the file
    // would fail its MAC. The data is taken as stored, still encrypted, so a block can be checked
    // before it is decrypted.
    std::string text(8, '\0');
    memcpy(text.data(), &n, 8);
    text.append(reinterpret_cast<const char *>(block), kDataSize + 16);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), keyBytes.data(), static_cast<int>(keyBytes.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac, &macLength);
    EXPECT_EQ(memcmp(mac, block + kDataSize + 16, 16), 0);
    // The header carries a MAC like the other blocks but is stored in the clear, so there is
    // nothing to decrypt.
    if (n == 0) {
      continue;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char *>(keyBytes.data()),
                                 block + kDataSize),
              1);
    // The data area is a whole number of cipher blocks (4064 = 254 * 16) and carries no padding.
    // With padding left on, EVP_DecryptUpdate would hold back the last 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string plain(kDataSize, '\0');
    int outLength = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &outLength,
                                block, kDataSize),
              1);
    EVP_CIPHER_CTX_free(ctx);
    // Block 2 holds stream bytes 4064 to 4999, which is 936 bytes; the resize adds 3128 zeros,
    // because the unused tail of the last block is stored as encrypted zeros.
    std::string expected = bytes.substr((n - 1) * kDataSize, kDataSize);
    expected.resize(kDataSize, '\0');
    EXPECT_EQ(plain, expected);
  }
}

TEST_F(EncFileTest, WrittenBytesReadBackAfterReopenAndTheEndGives5) {
  std::string bytes = MakeFile("rt", 5000);
  EncFile *file = Open("rt", key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(EncFile_GetLength(file), 5000u);
  EXPECT_EQ(ReadAllAt(file, 0, 5000), bytes);
  // Crosses the block edge at 4064: 64 bytes come from the first data block and 36 from the
  // second.
  EXPECT_EQ(ReadAllAt(file, 4000, 100), bytes.substr(4000, 100));
  int32_t err = 0;
  EXPECT_EQ(ReadAt(file, 5000, 10, &err), "");
  EXPECT_EQ(err, FILEIO_EOF);
  /* A read across the end hands out what there is, with 5. */
  EXPECT_EQ(ReadAt(file, 4990, 100, &err), bytes.substr(4990));
  EXPECT_EQ(err, FILEIO_EOF);
  EXPECT_EQ(EncFile_Close(file), 0);
}

// Byte 10000 falls in the third data block, at offset 1872. The two blocks before it were never
// written by the caller, yet they must be stored with valid MACs or the read after the reopen
// would fail. With the header that makes 4 blocks.
TEST_F(EncFileTest, WritePastTheEndFillsTheGapWithZeroBlocks) {
  EncFile *file = Open("gap", key_);
  WriteAt(file, 10000, "z");
  EXPECT_EQ(EncFile_GetLength(file), 10001u);
  EXPECT_EQ(EncFile_Close(file), 0);
  EXPECT_EQ(ReadScratch("gap").size(), 4u * kBlock);
  file = Open("gap", key_);
  EXPECT_EQ(ReadAllAt(file, 0, 10001), std::string(10000, '\0') + "z");
  EXPECT_EQ(EncFile_Close(file), 0);
}

TEST_F(EncFileTest, BlocksAndLengthsAtTheBlockEdges) {
  struct Case {
    uint64_t length;
    size_t storedBlocks;
  };
  // The stored count is the length divided by 4064, rounded up, plus the header. An exact multiple
  // gets no empty block after it: 4064 bytes take 2 blocks and 4065 take 3.
  const Case kCases[] = {{1, 2}, {kDataSize - 1, 2}, {kDataSize, 2}, {kDataSize + 1, 3},
                         {3 * kDataSize, 4}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.length);
    std::string name = "edge" + std::to_string(c.length);
    std::string bytes = MakeFile(name, c.length);
    EXPECT_EQ(ReadScratch(name).size(), c.storedBlocks * kBlock);
    EncFile *file = Open(name, key_);
    EXPECT_EQ(ReadAllAt(file, 0, c.length), bytes);
    /* A write straddling a block edge changes only its bytes. */
    uint64_t at = c.length > 3 ? c.length - 3 : 0;
    WriteAt(file, at, "XYZW");
    // replace() overwrites what is there and appends the rest, just as the write does. For length
    // 4064 the write starts at 4061, puts three bytes before the edge and one after it, and the
    // stream grows to 4065.
    bytes.replace(at, 4, "XYZW");
    EXPECT_EQ(EncFile_Close(file), 0);
    file = Open(name, key_);
    EXPECT_EQ(EncFile_GetLength(file), bytes.size());
    EXPECT_EQ(ReadAllAt(file, 0, bytes.size()), bytes);
    EXPECT_EQ(EncFile_Close(file), 0);
  }
}

TEST_F(EncFileTest, LongReadsSeeUnwrittenBytesAndStopAtTheFirstBadBlock) {
  /* More whole blocks than one transfer takes, and a partial last block. */
  const size_t length = 70 * kDataSize + 100;
  std::string bytes = MakeFile("long", length);
  EncFile *file = Open("long", key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAllAt(file, 0, length), bytes);
  // Starts 10 bytes into a block, so the whole blocks in the middle no longer line up with the
  // start of the caller's buffer.
  EXPECT_EQ(ReadAllAt(file, 10, length - 10), bytes.substr(10));
  // Starts and ends exactly on block edges, with no partial block at either side.
  EXPECT_EQ(ReadAllAt(file, kDataSize, 3 * kDataSize), bytes.substr(kDataSize, 3 * kDataSize));
  /* A block changed in the cache and not yet written back reads with its new bytes. */
  WriteAt(file, 5 * kDataSize + 7, "NEW");
  bytes.replace(5 * kDataSize + 7, 3, "NEW");
  EXPECT_EQ(ReadAllAt(file, 0, length), bytes);
  EXPECT_EQ(EncFile_Close(file), 0);

  /* Block 40 holds stream bytes from 39 data sizes on. */
  std::string stored = ReadScratch("long");
  Patch("long", 40 * kBlock + 10, std::string(1, static_cast<char>(stored[40 * kBlock + 10] ^ 1)));
  file = Open("long", key_);
  ASSERT_NE(file, nullptr);
  int32_t err = 0;
  // The bytes of the 39 good blocks are handed out along with the error, and nothing from the bad
  // block or after it. A caller must therefore look at the count as well as the result.
  EXPECT_EQ(ReadAt(file, 0, length, &err), bytes.substr(0, 39 * kDataSize));
  EXPECT_EQ(err, ENCFILE_ERROR_BAD_MAC);
  EXPECT_EQ(EncFile_Close(file), 0);
}

TEST_F(EncFileTest, LongWritesOverAndPastTheEndReadBackAfterReopen) {
  std::string bytes = MakeFile("lw", 3 * kDataSize + 50);
  EncFile *file = Open("lw", key_);
  ASSERT_NE(file, nullptr);
  /* Block 3 changed in the cache: a long write over it must not be undone by its write-back. */
  WriteAt(file, 2 * kDataSize + 5, "old");
  std::string big = Pattern(70 * kDataSize, 'q');
  WriteAt(file, kDataSize, big);
  // The long write begins one block in and runs far past the old end, so the expected stream
  // becomes 71 data sizes long; only its first block keeps the old bytes.
  bytes.resize(kDataSize + big.size());
  bytes.replace(kDataSize, big.size(), big);
  /* Past the end over a gap of more than a block, then whole blocks again. */
  std::string after = Pattern(5 * kDataSize + 9, 'r');
  // The gap is 8138 bytes, so the write begins 10 bytes into a block and the blocks before it have
  // to be filled with zeros.
  uint64_t at = bytes.size() + 2 * kDataSize + 10;
  WriteAt(file, at, after);
  bytes.resize(at, '\0');
  bytes += after;
  EXPECT_EQ(EncFile_GetLength(file), bytes.size());
  EXPECT_EQ(EncFile_Close(file), 0);
  // Data blocks rounded up, plus the header: the stream is 78 * 4064 + 19 bytes, giving 79 data
  // blocks and 80 stored ones.
  EXPECT_EQ(ReadScratch("lw").size(), ((bytes.size() + kDataSize - 1) / kDataSize + 1) * kBlock);
  file = Open("lw", key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAllAt(file, 0, bytes.size()), bytes);
  EXPECT_EQ(EncFile_Close(file), 0);
}

TEST_F(EncFileTest, TruncateShrinksTheStreamNotTheFile) {
  MakeFile("cut", 5000);
  EncFile *file = Open("cut", key_);
  EXPECT_TRUE(EncFile_Truncate(file, 100));
  // Cutting to the length the stream already has must succeed too.
  EXPECT_TRUE(EncFile_Truncate(file, 100));
  // The stored bytes are read next while the handle is still open, so the new length has to reach
  // the header first.
  EXPECT_EQ(EncFile_Flush(file), ENCFILE_SUCCESS);
  std::string stored = ReadScratch("cut");
  EXPECT_EQ(stored.size(), 3u * kBlock);
  EXPECT_EQ(U64At(stored, 24), 100u);
  int32_t err = 0;
  EXPECT_EQ(ReadAt(file, 100, 1, &err), "");
  EXPECT_EQ(err, FILEIO_EOF);
  EXPECT_EQ(EncFile_Close(file), 0);
}

/* After a shrink the cut-off bytes never come back, whether or not the cache held the new last
 * block, and also across a reopen. */
TEST_F(EncFileTest, GrowingAfterAShrinkReadsZeros) {
  // The shrink leaves the old blocks in the file, so their bytes would decrypt cleanly if growth
  // simply raised the length. Each case takes a different route by which they could return:
  // through a cached block, through the disk, or after a reopen.
  struct Case {
    const char *name;
    int64_t loadFirst; /* a byte read before the shrink, or -1 */
    bool reopen;       /* close and reopen between shrink and growth */
    bool growByTruncate;
  };
  // Of the 9000 bytes 100 remain, so the first data block becomes the last. Byte 50 loads that
  // block into the cache; byte 4500 loads the second one, which the shrink cuts off.
  const Case kCases[] = {
      {"uncached", -1, false, false},      {"cachedLast", 50, false, false},
      {"cachedBeyond", 4500, false, true}, {"reopened", -1, true, false},
      {"reopenedCached", 50, true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = MakeFile(c.name, 9000);
    EncFile *file = Open(c.name, key_);
    if (c.loadFirst >= 0) {
      EXPECT_EQ(ReadAllAt(file, c.loadFirst, 1), bytes.substr(c.loadFirst, 1));
    }
    ASSERT_TRUE(EncFile_Truncate(file, 100));
    if (c.reopen) {
      EXPECT_EQ(EncFile_Close(file), 0);
      file = Open(c.name, key_);
    }
    if (c.growByTruncate) {
      ASSERT_TRUE(EncFile_Truncate(file, 12000));
    } else {
      // The byte written is itself zero, so both ways of growing lead to the same expected stream
      // of 12000 bytes.
      WriteAt(file, 11999, std::string(1, '\0'));
    }
    EXPECT_EQ(EncFile_Close(file), 0);
    file = Open(c.name, key_);
    EXPECT_EQ(EncFile_GetLength(file), 12000u);
    EXPECT_EQ(ReadAllAt(file, 0, 12000), bytes.substr(0, 100) + std::string(11900, '\0'));
    EXPECT_EQ(EncFile_Close(file), 0);
  }
}

// The last argument picks the base: 0 the start, 1 the current position, 2 the end. With 100
// bytes, -10 from the end gives 90, and 5 more gives 95. A target below zero becomes 0, but one
// beyond the 64-bit range gives -1.
TEST_F(EncFileTest, SeekClampsAtZeroAndRefusesOverflow) {
  MakeFile("seek", 100);
  EncFile *file = Open("seek", key_);
  EXPECT_EQ(EncFile_Seek(file, -10, 2), 90);
  EXPECT_EQ(EncFile_Seek(file, 5, 1), 95);
  EXPECT_EQ(EncFile_Seek(file, -1, 0), 0);
  EXPECT_EQ(EncFile_Seek(file, INT64_MAX, 2), -1);
  EXPECT_EQ(EncFile_Close(file), 0);
}

// Opening does not check the data blocks, so the damage shows only when block 2 is read, and block
// 1 stays readable.
TEST_F(EncFileTest, AChangedDataByteFailsTheBlocksMac) {
  std::string bytes = MakeFile("mac", 5000);
  std::string stored = ReadScratch("mac");
  Patch("mac", 2 * kBlock + 10, std::string(1, static_cast<char>(stored[2 * kBlock + 10] ^ 1)));
  EncFile *file = Open("mac", key_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAllAt(file, 0, 100), bytes.substr(0, 100));
  int32_t err = 0;
  EXPECT_EQ(ReadAt(file, kDataSize, 10, &err), "");
  EXPECT_EQ(err, ENCFILE_ERROR_BAD_MAC);
  EXPECT_EQ(EncFile_Close(file), 0);
}

// The key's bytes also key the header's MAC, so a wrong key is noticed at open, before any data is
// read. This relies on TestKey_New giving different bytes on each call.
TEST_F(EncFileTest, WrongKeysAndWrongCiphersAreRefused) {
  MakeFile("keys", 10);
  CryptoKey *other = TestKey_New("AES-128");
  EXPECT_EQ(Open("keys", other, ENCFILE_ERROR_BAD_MAC), nullptr);
  CryptoKey_Free(other);
  /* Another cipher with the same IV size and a different key length: the MAC does not match. */
  CryptoKey *aes256 = TestKey_New("AES-256");
  EXPECT_EQ(Open("keys", aes256, ENCFILE_ERROR_BAD_MAC), nullptr);
  CryptoKey_Free(aes256);
  // The refused opens asked for write access as well; the right key must still find the file as it
  // was.
  EncFile *file = Open("keys", key_);
  EXPECT_EQ(EncFile_GetLength(file), 10u);
  EXPECT_EQ(EncFile_Close(file), 0);
}

// Patch leaves the header's MAC alone, so it is wrong in every row. A row expecting another error
// therefore shows that its check comes before the MAC comparison.
TEST_F(EncFileTest, DamagedHeadersAreRefusedWithTheirNumbers) {
  struct Case {
    const char *name;
    size_t at;
    uint64_t value;
    size_t width;
    int32_t expected;
  };
  // Two data blocks hold 8128 bytes. A length of 8129 cannot fit and counts as corrupt, while 8128
  // is possible and only the MAC gives it away. Likewise 4072 passes the size limits, though it is
  // no multiple of 16, and fails at the MAC.
  const Case kCases[] = {
      {"magic", 0, 0x8943dd9f, 4, ENCFILE_ERROR_BAD_MAGIC},
      {"version 2", 4, 2, 4, ENCFILE_ERROR_BAD_VERSION},
      {"data size 8", 8, 8, 4, ENCFILE_ERROR_CORRUPT},
      {"data size not a multiple of the IV", 8, 4072, 4, ENCFILE_ERROR_BAD_MAC},
      {"data size too big", 8, 262160, 4, ENCFILE_ERROR_CORRUPT},
      {"IV size", 12, 8, 4, ENCFILE_ERROR_BAD_MAC},
      {"MAC size", 16, 20, 4, ENCFILE_ERROR_BAD_MAC},
      {"pad too big", 20, 4097, 4, ENCFILE_ERROR_CORRUPT},
      {"pad past the file", 20, 16, 4, ENCFILE_ERROR_CORRUPT},
      {"length past the blocks", 24, 2 * kDataSize + 1, 8, ENCFILE_ERROR_CORRUPT},
      {"header changed under its MAC", 24, 2 * kDataSize, 8, ENCFILE_ERROR_BAD_MAC},
  };
  int index = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = "bad" + std::to_string(index++);
    MakeFile(name, 5000);
    // Takes the low `width` bytes of the value, which come first on a little-endian host.
    Patch(name, c.at, std::string(reinterpret_cast<const char *>(&c.value), c.width));
    EXPECT_EQ(Open(name, key_, c.expected), nullptr);
  }
  WriteScratch("short", std::string(100, '\0'));
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end. The file's 100 bytes are less than one block.
  Patch("short", 0, std::string("\x9e\xdd\x43\x89\x01\0\0\0\xe0\x0f\0\0\x10\0\0\0\x10\0\0\0", 20));
  EXPECT_EQ(Open("short", key_, ENCFILE_ERROR_CORRUPT), nullptr);
}

// Without a key, a file lacking the signature is passed through byte for byte. Truncating it
// shortens the file itself, unlike an encrypted one, where only the stored length changes.
TEST_F(EncFileTest, WithoutAKeyPlainFilesServeAndEncryptedOnesAreRefused) {
  MakeFile("sealed", 10);
  EXPECT_EQ(Open("sealed", nullptr, ENCFILE_ERROR_NEED_KEY), nullptr);
  WriteScratch("plain", "hello world");
  EncFile *file = Open("plain", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(EncFile_GetLength(file), 11u);
  EXPECT_EQ(ReadAllAt(file, 6, 5), "world");
  WriteAt(file, 0, "HELLO");
  EXPECT_TRUE(EncFile_Truncate(file, 8));
  EXPECT_EQ(EncFile_Close(file), 0);
  EXPECT_EQ(ReadScratch("plain"), "HELLO wo");
}

// The literal numbers pin the codes' values. Err2MsgString puts the message id before the text and
// Err2String gives the text alone; a FileIO code gets FileIO's own strings from both.
TEST_F(EncFileTest, ErrorTextsCarryTheirIds) {
  EXPECT_STREQ(EncFile_Err2MsgString(12),
               "@&!*@*@(msg.encfile.badMagic)Encrypted data file signature bytes missing.");
  EXPECT_STREQ(EncFile_Err2String(14), "Message authentication code mismatch.");
  EXPECT_STREQ(EncFile_Err2String(18), "Cannot open the encrypted file without a key.");
  EXPECT_STREQ(EncFile_Err2MsgString(FILEIO_NOT_FOUND), FileIO_MsgError(FILEIO_NOT_FOUND));
  EXPECT_STREQ(EncFile_Err2String(FILEIO_NOT_FOUND), FileIO_ResultText(FILEIO_NOT_FOUND));
}

}  // namespace
