/* Sealed descriptors: the blob layout and its refusals, opening under a user ring, write-back
 * under the same key safe, and new sealed descriptors. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptorFixture.h"
#include "kestor/descriptorInt.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/linkCreateParam.h"
#include "keySafe/keySafe.h"
#include "misc/ddb.h"

namespace {

constexpr uint32_t kProbeOnly = 0x1000000;
const char kText[] =
    "# Disk Descriptor file\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n\nRW 64 FLAT \"disk-flat.img\" 0\n\n"
    "ddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"7\"\n";

std::string Word(uint32_t value) {
  std::string out(4, '\0');
  DescriptorPutLE32(reinterpret_cast<uint8_t *>(out.data()), value);
  return out;
}

uint32_t WordAt(const std::string &blob, size_t at) {
  const auto *p = reinterpret_cast<const uint8_t *>(blob.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class SealedDescriptorTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring_));
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring_, "right", "AES-128"));
    ASSERT_EQ(KESTOR_SUCCESS, KestorNewKeySafeFromUserRing(ring_, &safe_));
    WriteScratch("disk-flat.img", std::string(64 * 512, 'd'));
  }
  void TearDown() override {
    DescriptorCloseExtents(extents_);
    KeySafe_Destroy(safe_);
    KeySafeUserRing_Destroy(ring_);
    DescriptorTest::TearDown();
  }

  /* The text sealed under safe_ behind a header. */
  std::string Seal(const std::string &text, const std::string &header = std::string(24, 'h')) {
    uint8_t *blob = nullptr;
    size_t length = 0;
    EXPECT_EQ(KESTOR_SUCCESS,
              DescriptorFileEncrypt(text.data(), text.size(),
                                    reinterpret_cast<const uint8_t *>(header.data()), safe_,
                                    &blob, &length));
    std::string out(reinterpret_cast<char *>(blob), length);
    Crypto_ZeroFree(blob, length);
    return out;
  }

  static KestorError Unpack(const std::string &blob, bool all, std::string *header = nullptr,
                            std::string *sealed = nullptr, uint64_t size = 0) {
    uint8_t head[24] = {};
    KeySafe *safe = nullptr;
    uint8_t *text = nullptr;
    uint32_t length = 99;
    KestorError error = DescriptorReadEncDescFromBuf(
        reinterpret_cast<const uint8_t *>(blob.data()), size != 0 ? size : blob.size(),
        all ? head : nullptr, all ? &safe : nullptr, all ? &text : nullptr,
        all ? &length : nullptr);
    if (all && error != KESTOR_SUCCESS) {
      EXPECT_EQ(nullptr, safe);
      EXPECT_EQ(nullptr, text);
      EXPECT_EQ(0u, length);
    }
    if (header != nullptr) {
      *header = std::string(reinterpret_cast<char *>(head), 24);
    }
    if (sealed != nullptr && text != nullptr) {
      *sealed = std::string(reinterpret_cast<char *>(text), length);
    }
    KeySafe_Destroy(safe);
    Crypto_ZeroFree(text, length);
    return error;
  }

  KestorError Open(const KeySafeUserRing *ring, uint32_t flags = OPEN_RDONLY,
                   bool withExtents = false) {
    DescriptorCloseExtents(extents_);
    extents_ = nullptr;
    DescriptorFree(info_);
    info_ = nullptr;
    return DescriptorOpen(WinPath("disk.sprx").c_str(), &info_, flags, ring, nullptr,
                          withExtents ? &extents_ : nullptr, nullptr);
  }

  KeySafeUserRing *ring_ = nullptr;
  KeySafe *safe_ = nullptr;
  ExtentHeader *extents_ = nullptr;
};

TEST_F(SealedDescriptorTest, ABlobUnpacksIntoItsHeaderKeySafeAndSealedText) {
  std::string blob = Seal(kText, "clear-header-of-24-bytes");
  EXPECT_EQ(24u, WordAt(blob, 0));
  std::string header;
  std::string sealed;
  ASSERT_EQ(KESTOR_SUCCESS, Unpack(blob, true, &header, &sealed));
  EXPECT_EQ("clear-header-of-24-bytes", header);
  uint32_t safeLength = WordAt(blob, 28);
  EXPECT_EQ(WordAt(blob, 32 + safeLength), sealed.size());
  EXPECT_EQ(blob.size(), 36u + safeLength + sealed.size());
  EXPECT_EQ(std::string::npos, blob.find("CID=0000abcd"));  // the text is sealed
}

TEST_F(SealedDescriptorTest, BrokenLayoutsAreRefused) {
  const std::string good = Seal(kText);
  const uint32_t safeLength = WordAt(good, 28);
  std::string badSafe = good;
  badSafe.replace(32, 8, "garbage!");
  struct Case {
    const char *name;
    std::string blob;
    bool all;  // every output asked for; else only the layout is checked
    KestorError expected;
    const char *line;
  };
  const Case kCases[] = {
      {"3 bytes", "\x18\0\0", false, KESTOR_NEEDSREPAIR, nullptr},
      {"first word 25", Word(25) + good.substr(4), false, KESTOR_NEEDSREPAIR, nullptr},
      {"header length past the end", Word(24) + std::string(10, 'h'), true, KESTOR_NEEDSREPAIR,
       nullptr},
      {"no key-safe length", good.substr(0, 30), true, KESTOR_NEEDSREPAIR,
       "DescriptorUnpackageBytes failed (2)"},
      {"key safe past the end", good.substr(0, 28) + Word(0xFFFFFFF0) + good.substr(32), false,
       KESTOR_NEEDSREPAIR, "DescriptorUnpackageBytes failed (2)"},
      {"key safe damaged", badSafe, true, KESTOR_KEYSAFE, "KeySafe_Import failed"},
      {"no sealed length", good.substr(0, 32 + safeLength + 2), true, KESTOR_NEEDSREPAIR,
       "error unpackaging descriptor"},
      {"sealed text past the end", good.substr(0, good.size() - 1), true, KESTOR_NEEDSREPAIR,
       "error unpackaging descriptor"},
      {"layout only", good.substr(0, 32 + safeLength), false, KESTOR_SUCCESS, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    EXPECT_EQ(c.expected & 0xFF, Unpack(c.blob, c.all) & 0xFF);
    if (c.line != nullptr) {
      EXPECT_EQ(1, LinesContaining(c.line));
    } else {
      EXPECT_EQ(0, LinesContaining("KESTOR-DSCPTR"));
    }
  }
}

TEST_F(SealedDescriptorTest, ABlobAboveSixteenMebibytesIsRefusedBeforeAnythingIsRead) {
  const uint64_t kTooBig = DESCRIPTOR_SEALED_MAX + 1;
  std::string blob = Seal(kText);
  EXPECT_EQ(KESTOR_NOTENCDESC, Unpack(blob, true, nullptr, nullptr, kTooBig));
  EXPECT_EQ(1, LinesContaining("Encrypted descriptor above max size: 16777217"));
  // No file of that name exists: the size alone decides, before any open.
  EXPECT_EQ(KESTOR_NOTENCDESC,
            DescriptorReadEncDescFromFile(WinPath("absent.sprx").c_str(), 0, 0, kTooBig, nullptr,
                                          nullptr, nullptr, nullptr));
  EXPECT_EQ(1, LinesContaining("KESTOR-DSCPTR: descriptor above max size: 16777217"));
  EXPECT_EQ(0, LinesContaining("Failed to open"));
}

TEST_F(SealedDescriptorTest, AKeySafeThatHoldsNoKeyTextIsRefused) {
  KeySafe *noKey = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_SealData(ring_, "not a key", 9, &noKey));
  CryptoKey *key = nullptr;
  EXPECT_EQ(KESTOR_CRYPTO, DescriptorGetKeyFromKeySafe(noKey, &key) & 0xFF);
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(1, LinesContaining("CryptoKey_Import failed"));
  KeySafe_Lock(noKey);
  EXPECT_EQ(KESTOR_KEYSAFE, DescriptorGetKeyFromKeySafe(noKey, &key) & 0xFF);
  EXPECT_EQ(1, LinesContaining("KeySafe_GetData failed"));
  KeySafe_Destroy(noKey);
}

TEST_F(SealedDescriptorTest, ASealedFileOpensOnlyWithARingThatUnlocksIt) {
  WriteScratch("disk.sprx", Seal(kText));
  ASSERT_EQ(KESTOR_SUCCESS, Open(nullptr, kProbeOnly));
  EXPECT_EQ(DESCRIPTOR_KIND_SEALED, info_->kind);
  EXPECT_EQ(0u, info_->embeddedOffset);
  EXPECT_EQ(ReadScratch("disk.sprx").size(), info_->embeddedSize);

  EXPECT_EQ(KESTOR_NEEDKEY, Open(nullptr));
  KeySafeUserRing *wrong = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&wrong));
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(wrong, "wrong", "AES-128"));
  ClearLog();
  EXPECT_EQ(KESTOR_NEEDKEY, Open(wrong));
  EXPECT_EQ(1, LinesContaining("KeySafe_Unlock failed"));
  KeySafeUserRing_Destroy(wrong);

  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_, 0, true));
  EXPECT_EQ(DESCRIPTOR_KIND_SEALED, info_->kind);
  EXPECT_EQ(0xabcdu, info_->cid);
  EXPECT_NE(nullptr, info_->descriptorKeySafe);
  EXPECT_FALSE(info_->objectOpen);
  ASSERT_NE(nullptr, extents_);
  EXPECT_EQ(64u, extents_->params.numSectors);
  EXPECT_EQ("7", Ddb("virtualHWVersion"));
}

TEST_F(SealedDescriptorTest, AnAlteredSealedTextFailsItsAuthentication) {
  std::string blob = Seal(kText);
  blob[blob.size() - 40] ^= 0x01;
  WriteScratch("disk.sprx", blob);
  EXPECT_EQ(KESTOR_NEEDSREPAIR, Open(ring_));
  EXPECT_EQ(1, LinesContaining("CryptoKey_DecryptWithMAC failed"));
  EXPECT_EQ(nullptr, info_);
}

TEST_F(SealedDescriptorTest, AWriteBackSealsAgainUnderTheSameKeySafeWithTheCurrentCID) {
  WriteScratch("disk.sprx", Seal(kText));
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_, 0, true));
  const std::string before = ReadScratch("disk.sprx");
  info_->cid = 0x5678;
  DDB_Store(info_->ddb, "toolsVersion", "42");
  info_->dirty = true;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorWrite(info_, extents_));
  const std::string after = ReadScratch("disk.sprx");
  std::string header;
  ASSERT_EQ(KESTOR_SUCCESS, Unpack(after, true, &header));
  EXPECT_EQ(0x5678u, WordAt(header, 20));
  EXPECT_EQ(std::string("lsilogic\0\0\0\0\0\0\0\0", 16), header.substr(0, 16));
  EXPECT_EQ(7u, WordAt(header, 16));
  uint32_t safeLength = WordAt(before, 28);
  EXPECT_EQ(before.substr(28, 4 + safeLength), after.substr(28, 4 + safeLength));

  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_));
  EXPECT_EQ(0x5678u, info_->cid);
  EXPECT_EQ("42", Ddb("toolsVersion"));
}

TEST_F(SealedDescriptorTest, ARecordWithoutItsKeySafeIsNotWrittenBack) {
  WriteScratch("disk.sprx", Seal(kText));
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_));
  KeySafe_Destroy(info_->descriptorKeySafe);
  info_->descriptorKeySafe = nullptr;
  info_->dirty = true;
  const std::string before = ReadScratch("disk.sprx");
  EXPECT_EQ(KESTOR_RDONLY, DescriptorWriteForce(info_, nullptr, false));
  EXPECT_EQ(before, ReadScratch("disk.sprx"));
}

TEST_F(SealedDescriptorTest, ANewDescriptorWithARingIsSealedUnderAFreshKeySafe) {
  std::string path = WinPath("disk.sprx");
  std::string file = WinPath("disk-flat.img");
  ExtentCreateParam entry{};
  entry.backingFile = file.data();
  entry.perm = 2;
  entry.length = 64;
  entry.type = EXTENT_TYPE_FLAT;
  DiskLinkCreateParam params{};
  params.descriptorPath = path.data();
  params.numExtents = 1;
  params.extents = &entry;
  params.encoding = UNICODE_ENCODING_UTF8;
  bool created = false;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorCreate(&params, nullptr, nullptr, ring_, false, &created));
  EXPECT_TRUE(created);
  std::string header;
  ASSERT_EQ(KESTOR_SUCCESS, Unpack(ReadScratch("disk.sprx"), true, &header));
  EXPECT_EQ(std::string(24, '\0'), header);
  EXPECT_EQ(KESTOR_NEEDKEY, Open(nullptr));
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_));
  EXPECT_EQ(DESCRIPTOR_KIND_SEALED, info_->kind);
  ASSERT_EQ(1, info_->numExtents);
  EXPECT_EQ(64u, info_->extents[0].sectors);
}

/* The embedded area of a sparse extent, as a test-installed sparse probe reports it. */
class EmbeddedSealedTest : public SealedDescriptorTest {
 protected:
  void SetUp() override {
    SealedDescriptorTest::SetUp();
    formats_ = *DescriptorProbeFormatsInUse();
    formats_.sparseDescriptorArea = [](ObjLibHandle, uint64_t *offset, uint64_t *size) {
      *offset = 1024;
      *size = 4096;
      return true;
    };
    DescriptorSetProbeFormatsForTest(&formats_);
  }
  void TearDown() override {
    DescriptorSetProbeFormatsForTest(nullptr);
    SealedDescriptorTest::TearDown();
  }
  void WriteArea(const std::string &area) {
    std::string file(1024, 'S');
    file += area + std::string(4096 - area.size(), '\0');
    WriteScratch("disk.sprx", file + std::string(1024, 'S'));
  }
  DescriptorProbeFormats formats_{};
};

TEST_F(EmbeddedSealedTest, AnAreaHoldingASealedBlobIsKindSevenAndTextIsKindZero) {
  WriteArea(Seal(kText));
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_));
  EXPECT_EQ(DESCRIPTOR_KIND_SEALED, info_->kind);
  EXPECT_EQ(1024u, info_->embeddedOffset);
  EXPECT_EQ(4096u, info_->embeddedSize);
  EXPECT_EQ(0xabcdu, info_->cid);

  // Written back into the area, sealed, with the rest of the file untouched.
  info_->cid = 0x77;
  info_->dirty = true;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorWriteForce(info_, nullptr, false));
  std::string stored = ReadScratch("disk.sprx");
  EXPECT_EQ(std::string(1024, 'S'), stored.substr(0, 1024));
  EXPECT_EQ(std::string(1024, 'S'), stored.substr(1024 + 4096));
  ASSERT_EQ(KESTOR_SUCCESS, Open(ring_));
  EXPECT_EQ(0x77u, info_->cid);

  WriteArea(kText);
  ASSERT_EQ(KESTOR_SUCCESS, Open(nullptr));
  EXPECT_EQ(DESCRIPTOR_KIND_NORMAL, info_->kind);
  EXPECT_EQ(0xabcdu, info_->cid);
}

}  // namespace
