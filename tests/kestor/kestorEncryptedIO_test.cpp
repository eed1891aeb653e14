/* Encrypted vectored I/O over a scratch file: sector shapes of reads and writes, the merge of a
 * partial last sector, a failed merge read, writes that meet in one sector, and no key. */
#include "kestor/kestorEncryptedIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "file/fileIO.h"
#include "objLibScratchTest.h"
#include "win32/standinState.h"

namespace {

std::string Pattern(size_t bytes, char seed) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) {
    out[i] = static_cast<char>(seed + i % 61 + i / 512);
  }
  return out;
}

class EncryptedIOTest : public ObjLibScratchTest {
 protected:
  void SetUp() override {
    ObjLibScratchTest::SetUp();
    const CryptoCipher *cipher = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("XTS-AES-256", &cipher));
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_Generate(cipher, &key_));
    WriteScratch("data.img", std::string(kSectors * 512, '\0'));
    ObjLibOpenParams params{};
    std::string path = Path();
    params.objectID = path.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
    params.openAction = FILEIO_OPEN;
    ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &handle_)));
    plain_ = Pattern(kSectors * 512, 'a');
    ASSERT_EQ(OBJLIB_SUCCESS, Write(0, plain_));
  }
  void TearDown() override {
    ObjLib_Close(&handle_);
    CryptoDataKey_Release(key_);
    ObjLibScratchTest::TearDown();
  }
  std::string Path() const { return WinScratch() + "\\data.img"; }
  /* Writes at sector `sector` through the cipher, synchronously. */
  ObjLibError Write(uint64_t sector, const std::string &data, CryptoDataKey *key = nullptr) {
    IOVecEntry entry = {const_cast<char *>(data.data()), data.size()};
    return Kestor_EncryptedRWv(key != nullptr ? key : key_, handle_, &entry, 1, true,
                               sector * 512, data.size(), nullptr, nullptr, sector);
  }
  /* Reads into entries of the given sizes and joins them. */
  std::string Read(uint64_t sector, const std::vector<size_t> &sizes) {
    std::vector<std::string> pieces;
    std::vector<IOVecEntry> entries;
    size_t total = 0;
    for (size_t size : sizes) {
      pieces.emplace_back(size, '?');
      total += size;
    }
    for (std::string &piece : pieces) {
      entries.push_back({piece.data(), piece.size()});
    }
    EXPECT_EQ(OBJLIB_SUCCESS,
              Kestor_EncryptedRWv(key_, handle_, entries.data(),
                                  static_cast<uint32_t>(entries.size()), false, sector * 512,
                                  total, nullptr, nullptr, sector));
    std::string out;
    for (const std::string &piece : pieces) {
      out += piece;
    }
    return out;
  }
  /* Sector `sector` of the file, decrypted here. */
  std::string Decrypted(uint64_t sector) {
    std::string raw = ReadScratch("data.img").substr(sector * 512, 512);
    std::string out(512, '\0');
    EXPECT_EQ(CRYPTO_ERROR_SUCCESS,
              CryptoDataKey_CryptSector(false, key_, sector,
                                        reinterpret_cast<const uint8_t *>(raw.data()),
                                        reinterpret_cast<uint8_t *>(out.data())));
    return out;
  }
  static constexpr size_t kSectors = 16;
  CryptoDataKey *key_ = nullptr;
  ObjLibHandle handle_ = 0;
  std::string plain_;
};

TEST_F(EncryptedIOTest, SectorsAreStoredEncryptedUnderTheirOwnNumbers) {
  std::string raw = ReadScratch("data.img");
  EXPECT_NE(plain_.substr(0, 512), raw.substr(0, 512));
  EXPECT_NE(raw.substr(512, 512), raw.substr(1024, 512));
  for (uint64_t sector : {0u, 5u, 15u}) {
    EXPECT_EQ(plain_.substr(sector * 512, 512), Decrypted(sector));
  }
}

TEST_F(EncryptedIOTest, ReadsOfEveryEntryShapeGiveThePlainText) {
  const std::vector<std::vector<size_t>> kShapes = {
      {300, 724},       // sector 0 straddles: 300 and 212; sector 1 straight into the second
      {1024},           // both straight
      {100, 100, 824},  // a sector gathered from three entries
      {512, 1, 511},
      {1000},           // a partial last sector
      {7, 993},
  };
  for (const auto &shape : kShapes) {
    size_t total = 0;
    for (size_t size : shape) {
      total += size;
    }
    SCOPED_TRACE(testing::Message() << shape.size() << " entries, " << total << " bytes");
    EXPECT_EQ(plain_.substr(2 * 512, total), Read(2, shape));
  }
}

TEST_F(EncryptedIOTest, WritesOfEveryEntryShapeStoreTheirSectorsEncrypted) {
  const std::vector<std::vector<size_t>> kShapes = {
      {1024, 512},             // runs of whole sectors in each entry
      {300, 724, 512},         // a straddling sector between a tail and a run
      {2048, 100, 412, 1000},  // run, a sector of two entries, a run and a partial last sector
      {512, 1, 511, 1024},
  };
  for (const auto &shape : kShapes) {
    std::string data;
    std::vector<std::string> pieces;
    for (size_t size : shape) {
      pieces.push_back(Pattern(size, static_cast<char>('k' + pieces.size())));
      data += pieces.back();
    }
    std::vector<IOVecEntry> entries;
    for (std::string &piece : pieces) {
      entries.push_back({piece.data(), piece.size()});
    }
    SCOPED_TRACE(testing::Message() << shape.size() << " entries, " << data.size() << " bytes");
    ASSERT_EQ(OBJLIB_SUCCESS, Kestor_EncryptedRWv(key_, handle_, entries.data(),
                                                  static_cast<uint32_t>(entries.size()), true,
                                                  3 * 512, data.size(), nullptr, nullptr, 3));
    std::string stored;
    for (uint64_t sector = 3; sector < 3 + (data.size() + 511) / 512; sector++) {
      stored += Decrypted(sector);
    }
    plain_.replace(3 * 512, data.size(), data);
    EXPECT_EQ(plain_.substr(3 * 512, stored.size()), stored);
  }
}

TEST_F(EncryptedIOTest, APartialLastSectorIsMergedIntoTheStoredOne) {
  const std::string data = Pattern(1000, 'K');
  ASSERT_EQ(OBJLIB_SUCCESS, Write(10, data));
  EXPECT_EQ(data.substr(0, 512), Decrypted(10));
  EXPECT_EQ(data.substr(512) + plain_.substr(11 * 512 + 488, 24), Decrypted(11));
  EXPECT_EQ(plain_.substr(12 * 512, 512), Decrypted(12));
  EXPECT_EQ(plain_.substr(9 * 512, 512), Decrypted(9));
}

TEST_F(EncryptedIOTest, AFailedMergeReadWritesNothing) {
  const std::string before = ReadScratch("data.img");
  ASSERT_TRUE(StandIn_WriteState("faults", "read 23 " + Path() + "\n"));
  ObjLibError error = Write(10, Pattern(1000, 'K'));
  EXPECT_FALSE(ObjLib_IsSuccess(error));
  EXPECT_EQ(before, ReadScratch("data.img"));
}

TEST_F(EncryptedIOTest, AsynchronousCompletionsReportTheCallersLength) {
  struct Done {
    std::atomic<int> calls{0};
    uint64_t bytes = 0;
    ObjLibError result = 1;
  } done;
  const std::string data = Pattern(700, 'Q');
  IOVecEntry entry = {const_cast<char *>(data.data()), data.size()};
  auto callback = [](void *d, uint32_t, uint64_t bytes, ObjLibError result) {
    auto *self = static_cast<Done *>(d);
    self->bytes = bytes;
    self->result = result;
    self->calls++;
  };
  ASSERT_EQ(OBJLIB_ASYNC, Kestor_EncryptedRWv(key_, handle_, &entry, 1, true, 3 * 512,
                                              data.size(), callback, &done, 3));
  while (done.calls.load() == 0) {
    ObjLib_Wait(handle_, 0, 0);
  }
  EXPECT_EQ(1, done.calls.load());
  EXPECT_EQ(700u, done.bytes);  // not the 1,024 bytes written
  EXPECT_EQ(OBJLIB_SUCCESS, done.result);
  EXPECT_EQ(data.substr(0, 512), Decrypted(3));
}

TEST_F(EncryptedIOTest, WritesMeetingInOneSectorNeverLoseEachOthersBytes) {
  /* A full write of sector 4 and a 100-byte write at sector 4 race; whichever lands last, the
   * sector is either X, or Y's 100 bytes over X, never Y over the old bytes. */
  const std::string x = Pattern(512, 'X');
  const std::string y = Pattern(100, 'y');
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(OBJLIB_SUCCESS, Write(4, plain_.substr(4 * 512, 512)));
    std::thread full([&] { EXPECT_EQ(OBJLIB_SUCCESS, Write(4, x)); });
    std::thread partial([&] { EXPECT_EQ(OBJLIB_SUCCESS, Write(4, y)); });
    full.join();
    partial.join();
    std::string sector = Decrypted(4);
    EXPECT_TRUE(sector == x || sector == y + x.substr(100)) << "lost update";
  }
}

TEST_F(EncryptedIOTest, WithoutAKeyTheBytesGoToTheObjectUnchanged) {
  const std::string data = Pattern(1000, 'n');
  IOVecEntry entry = {const_cast<char *>(data.data()), data.size()};
  ASSERT_EQ(OBJLIB_SUCCESS, Kestor_EncryptedRWv(nullptr, handle_, &entry, 1, true, 512,
                                                data.size(), nullptr, nullptr, 1));
  EXPECT_EQ(data, ReadScratch("data.img").substr(512, 1000));
}

}  // namespace
