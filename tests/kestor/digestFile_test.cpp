/* The digest file: header figures, open and its checks, journal processing, writes recorded in
 * the journal, re-creation and the metadata copy, over sparse disks in a scratch directory. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/digestFileInt.h"
#include "kestor/kestorClone.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "support/logLines.h"

namespace {

// Counted in sectors: 4194304 * 512 bytes = 2 GiB.
constexpr uint64_t kTwoGiB = 4194304;
/* Four journal entries of 2048 blocks: 8192 blocks, a hash bitmap of two sectors. */
constexpr uint64_t kDataSectors = 65536;

// One layout to compute and the figures it must give. The figures default to 0 because a refused
// case has none to compare.
struct LayoutCase {
  const char *name;
  uint64_t capacity;
  DigestConfig config;
  uint32_t recordSize;
  DigestLibError result;
  uint32_t blocks = 0, entries = 0;
  uint64_t journalSectors = 0, hashBitmapSectors = 0, hashBitmapStart = 0, hashDataStart = 0,
           perEntry = 0;
};

class DigestLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Fills in only the settings a caller chooses and lets DigestHeader_Layout derive the rest.
// Leaving out the first track shifts the data by 63 sectors: (4194304 - 63) / 8 rounds up to
// 524281 blocks, and a disk of just 63 sectors has nothing left, which is refused.
TEST_P(DigestLayoutTest, Figures) {
  const LayoutCase &c = GetParam();
  DigestHeader h = {};
  h.blockSize = c.config.blockSize;
  h.journalCoverage = c.config.journalCoverage;
  h.sectorOffset = c.config.skipFirstTrack != 0 ? 63 : 0;
  h.extendedRecords = c.config.extendedRecords;
  ASSERT_EQ(DigestHeader_Layout(&h, c.capacity, 7, c.recordSize), c.result);
  // After a refusal only the result is checked; the figures in the header are not looked at.
  if (c.result != DIGESTLIB_SUCCESS) {
    return;
  }
  // The unary plus hands EXPECT_EQ a promoted copy, as the macro takes its arguments by reference.
  // It also makes a one-byte field print as a number instead of a character.
  EXPECT_EQ(+h.magic, DIGEST_MAGIC);
  EXPECT_EQ(+h.numBlocks, c.blocks);
  EXPECT_EQ(+h.numJournalEntries, c.entries);
  EXPECT_EQ(+h.journalBitmapSectors, c.journalSectors);
  EXPECT_EQ(+h.hashBitmapSectors, c.hashBitmapSectors);
  EXPECT_EQ(+h.hashBitmapStart, c.hashBitmapStart);
  EXPECT_EQ(+h.hashDataStart, c.hashDataStart);
  EXPECT_EQ(+h.hashSectorsPerEntry, c.perEntry);
  EXPECT_EQ(+h.journalBitmapStart, 8u);
  EXPECT_EQ(+h.cid, 7u);
}

// For the defaults, 4194304 sectors / 8 per block give 524288 blocks, and 8 MiB of coverage (16384
// sectors) gives 256 entries. Their 256 bits fit one sector at 8; the block bits take 65536 bytes,
// 128 sectors from 9 to 136, and the hashes start at the next multiple of 128, 256. Each entry
// needs 2048 * 20 bytes = 80 sectors, or 128 with 32-byte and 208 with 52-byte records. In the
// refused cases 1000 is no multiple of 512, and 0x800001 none of 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestLayoutTest,
    ::testing::Values(
        LayoutCase{"defaults2GiB", kTwoGiB, DIGESTLIB_DEFAULT_CONFIG, 20, DIGESTLIB_SUCCESS,
                   524288, 256, 1, 128, 9, 256, 80},
        LayoutCase{"sha256", kTwoGiB, {0x800000, 4096, 2, 0, 0, 0}, 32, DIGESTLIB_SUCCESS,
                   524288, 256, 1, 128, 9, 256, 128},
        LayoutCase{"extended", kTwoGiB, {0x800000, 4096, 1, 1, 0, 0}, 52, DIGESTLIB_SUCCESS,
                   524288, 256, 1, 128, 9, 256, 208},
        /* 63 sectors left out: the last block and entry are partial. */
        LayoutCase{"firstTrack", kTwoGiB, {0x800000, 4096, 1, 0, 1, 0}, 20, DIGESTLIB_SUCCESS,
                   524281, 256, 1, 128, 9, 256, 80},
        LayoutCase{"blockNotSectors", kTwoGiB, {0x800000, 1000, 1, 0, 0, 0}, 20,
                   DIGESTLIB_INVALID},
        LayoutCase{"coverageNotBlocks", kTwoGiB, {0x800001, 4096, 1, 0, 0, 0}, 20,
                   DIGESTLIB_INVALID},
        LayoutCase{"noCoverage", kTwoGiB, {0, 4096, 1, 0, 0, 0}, 20, DIGESTLIB_INVALID},
        LayoutCase{"onlyFirstTrack", 63, {0x800000, 4096, 1, 0, 1, 0}, 20, DIGESTLIB_INVALID},
        LayoutCase{"beyondTheHeader", 0x100000000ull, DIGESTLIB_DEFAULT_CONFIG, 20,
                   DIGESTLIB_TOOLARGE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DigestSize, NewDigestDiskFollowsTheSizingRule) {
  uint64_t size = 0;
  ASSERT_EQ(DigestLib_FileGetCreateSize(kTwoGiB, &DIGESTLIB_DEFAULT_CONFIG, &size),
            DIGESTLIB_SUCCESS);
  /* metadata 256, hashes 20480: 20736 * 101 / 100 + 2047 rounded down to 2048. */
  EXPECT_EQ(size, 22528u);
  DigestConfig sha256 = {0x800000, 4096, 2, 0, 0, 0};
  ASSERT_EQ(DigestLib_FileGetCreateSize(kTwoGiB, &sha256, &size), DIGESTLIB_SUCCESS);
  // 33024 * 101 / 100 is 33354, which rounds down to 32768; adding 2048 gives 34816. Adding a full
  // step agrees with the rule above because 33354 is not itself a multiple of 2048.
  EXPECT_EQ(size, (256 + 32768) * 101 / 100 / 2048 * 2048 + 2048);
  // A missing configuration and one filled with zeros are told apart: the first gives the unknown
  // error, the second an invalid parameter.
  EXPECT_EQ(DigestLib_FileGetCreateSize(kTwoGiB, nullptr, &size), DIGESTLIB_UNKNOWN);
  DigestConfig empty = {0, 0, 1, 0, 0, 0};
  EXPECT_EQ(DigestLib_FileGetCreateSize(kTwoGiB, &empty, &size), DIGESTLIB_INVALID);
}

TEST(DigestErrors, TextsAndIds) {
  const std::vector<std::pair<const char *, const char *>> rows = {
      {"msg.digest.success", "The operation completed successfully"},
      {"msg.digest.mem", "Memory exhausted"},
      {"msg.digest.io", "I/O error"},
      {"msg.digest.crypto", "Cryptography error"},
      {"msg.digest.failed", "Operation failed"},
      {"msg.digest.cancelled", "Operation cancelled"},
      {"msg.digest.filenotfound", "File not found"},
      {"msg.digest.kestorerror", "Kestor failed"},
      {"msg.digest.invalid", "Invalid parameter"},
      {"msg.digest.toolarge", "The disk is too large"},
      {"msg.digest.unknown", "Unknown error"},
      {"msg.digest.digest.unknown", "Unknown digest error"},
  };
  // The position in the table is the error code, so the order of the rows matters: "Operation
  // failed" is 4 and "File not found" is 6, the numbers the log lines further down show. Row 11
  // gives the text that codes past the table get too, as the check on 0xFFFFFFFF shows.
  for (uint32_t code = 0; code < rows.size(); code++) {
    EXPECT_STREQ(DigestLib_ErrorId(code), rows[code].first) << code;
    EXPECT_STREQ(DigestLib_ErrorText(code), rows[code].second) << code;
  }
  EXPECT_STREQ(DigestLib_ErrorText(0xFFFFFFFF), "Unknown digest error");
}

// Sets up a data disk and a digest disk linked by descriptor keys. The digest disk is still blank
// when a test starts; the first writable open of the data disk fills in its header. Most checks
// close the disks and read the raw sectors back through a separate open.
class DigestFileTest : public OpenDiskTest {
 protected:
  void SetUp() override {
    OpenDiskTest::SetUp();
    LogLines_Attach();
    ASSERT_EQ(CreateSparse("data.sprx", kDataSectors), KESTOR_SUCCESS);
    uint64_t size = 0;
    // For 65536 sectors the metadata takes 128 sectors and the hashes 4 * 80 = 320. 448 * 101 /
    // 100 is 452, rounded up to a digest disk of 2048 sectors.
    ASSERT_EQ(DigestLib_FileGetCreateSize(kDataSectors, &DIGESTLIB_DEFAULT_CONFIG, &size),
              DIGESTLIB_SUCCESS);
    ASSERT_EQ(CreateSparse("data-digest.sprx", size), KESTOR_SUCCESS);
    // The mark is set before the data disk names the digest, as an unmarked digest disk is
    // refused. The data disk's file name key comes last, so the first open that finds the whole
    // link is the test's own.
    SetKey("data-digest.sprx", "isDigest", "true");
    SetKey("data.sprx", "digestType", "file");
    SetKey("data.sprx", "digestFilename", "data-digest.sprx");
  }
  void TearDown() override {
    OpenDiskTest::TearDown();
    // Comes after the base class has shut down, so that lines logged while closing do not reach
    // the next test.
    LogLines_Clear();
  }
  /* A monolithic sparse disk at `path`, which must outlive the parameters. */
  static KestorCreateParam SparseParam(const std::string &path) {
    KestorCreateParam param = {};
    param.adapterType = 1;
    param.createType = CREATETYPE_MONOLITHIC_SPARSE;
    param.descriptorPath = path.c_str();
    param.grain = 128;
    return param;
  }
  KestorError CreateSparse(const std::string &name, uint64_t sectors) {
    std::string path = Path(name);
    KestorCreateParam param = SparseParam(path);
    param.capacity = sectors;
    return Kestor_Create(&param, nullptr, nullptr);
  }
  // Stores one descriptor key through an open of its own. Closing the handle again leaves the disk
  // free for the next open.
  void SetKey(const std::string &name, const char *key, const char *value) {
    KestorHandle *handle = Open(name, OPEN_LOCK);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(KestorDBSet(handle, key, value, false, false), KESTOR_SUCCESS);
    Close(handle);
  }
  // Reads raw sectors through a read-only open, 512 bytes for each, so looking at a digest disk
  // does not alter what the test is about to compare.
  std::string Sectors(const std::string &name, uint64_t start, uint64_t count) {
    KestorHandle *handle = Open(name, OPEN_LOCK | OPEN_RDONLY);
    std::string out(count * 512, '\0');
    EXPECT_EQ(Kestor_ReadSectors(handle, start, count, out.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(handle);
    return out;
  }
  /* Writes without opening the disk's digest. */
  void PutSectors(const std::string &name, uint64_t start, const std::string &bytes) {
    // Without OPEN_NO_FILTERS, a write to the data disk would first make its digest and then be
    // recorded in the journal. The length must be a multiple of 512, since the division drops a
    // remainder.
    KestorHandle *handle = Open(name, OPEN_LOCK | OPEN_NO_FILTERS);
    EXPECT_EQ(Kestor_WriteSectors(handle, start, bytes.size() / 512, bytes.data(), nullptr,
                                  nullptr),
              KESTOR_SUCCESS);
    Close(handle);
  }
  DigestHeader Header() {
    DigestHeader h;
    std::string bytes = Sectors("data-digest.sprx", 0, DIGEST_HEADER_SECTORS);
    // Copies sizeof h bytes, so the header structure must not be larger than DIGEST_HEADER_SECTORS
    // sectors.
    memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  void PutHeader(const DigestHeader &h) {
    PutSectors("data-digest.sprx", 0, std::string(reinterpret_cast<const char *>(&h), sizeof h));
  }
  // Opens read-only by default: a read-only open leaves the digest's header and journal as they
  // are, so asking for the CID does not repair what a test has damaged.
  uint32_t CidOf(const std::string &name, uint32_t flags = OPEN_LOCK | OPEN_RDONLY) {
    KestorHandle *handle = Open(name, flags);
    KestorInfo *info = nullptr;
    EXPECT_EQ(Kestor_GetInfo(handle, &info), KESTOR_SUCCESS);
    uint32_t cid = info->cid;
    Kestor_FreeInfo(info);
    Close(handle);
    return cid;
  }
  /* Opens and closes the data disk; true when its digest was open. */
  bool OpenData(uint32_t flags) {
    KestorHandle *handle = Open("data.sprx", flags);
    bool digest = Kestor_HasDigestHandle(handle);
    Close(handle);
    return digest;
  }
  /* A sound digest: made by a first writable open. */
  DigestHeader Made() {
    // The digest disk starts out blank, and it takes a writable open to give it a header. The
    // tests that damage a digest start from the header returned here.
    EXPECT_TRUE(OpenData(OPEN_LOCK));
    return Header();
  }
};

TEST_F(DigestFileTest, FirstOpenMakesTheHeaderFromTheDataDisk) {
  // Puts known data in sector 0 before any digest exists. The header made next must hold a copy of
  // that sector.
  PutSectors("data.sprx", 0, Pattern('m', 0, 1));
  LogLines_Clear();
  DigestHeader h = Made();
  // The new digest disk reads as zeros, so its missing header shows up as magic 0x0.
  EXPECT_TRUE(LogLines_Mention("DIGESTLIB-FILE : DigestLibFileOpenInt: invalid magic 0x0."));
  EXPECT_EQ(+h.magic, DIGEST_MAGIC);
  EXPECT_EQ(+h.cid, CidOf("data.sprx"));
  EXPECT_EQ(+h.headerValid, 1);
  EXPECT_EQ(+h.sector0Copied, 1);
  EXPECT_EQ(+h.hashAlgorithm, 1);
  EXPECT_EQ(+h.recordSize, 20);
  EXPECT_EQ(+h.numBlocks, 8192u);
  EXPECT_EQ(+h.numJournalEntries, 4u);
  EXPECT_EQ(+h.hashBitmapSectors, 2u);
  EXPECT_EQ(+h.hashDataStart, 128u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.sector0), 512), Pattern('m', 0, 1));
  // Sector 8 is the journal bitmap, 9 and 10 are the hash bitmap. A new digest claims no valid
  // hash and no pending write.
  EXPECT_EQ(Sectors("data-digest.sprx", 8, 3), std::string(3 * 512, '\0'));

  LogLines_Clear();
  EXPECT_TRUE(OpenData(OPEN_LOCK)) << "a sound header is kept";
  EXPECT_FALSE(LogLines_Mention("invalid magic"));
  DigestHeader now = Header();
  // Compares the whole structure, so a second open that changed even one field of a sound header
  // would fail here.
  EXPECT_EQ(memcmp(&h, &now, sizeof h), 0);
}

TEST_F(DigestFileTest, JournalBitClearsTheHashesOfItsEntry) {
  DigestHeader h = Made();
  // Sets every bit, so that each block counts as hashed and any clearing shows.
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(2 * 512, '\xff'));
  std::string journal(512, '\0');
  // Bits count from the lowest of the first byte: 0x08 is bit 3.
  journal[0] = 0x08; /* entry 3 */
  PutSectors("data-digest.sprx", 8, journal);

  EXPECT_TRUE(OpenData(OPEN_LOCK));
  std::string hashes = Sectors("data-digest.sprx", h.hashBitmapStart, 2);
  /* 2048 blocks per entry: bits 6144-8191 are the last 256 bytes. */
  EXPECT_EQ(hashes.substr(0, 768), std::string(768, '\xff'));
  EXPECT_EQ(hashes.substr(768), std::string(256, '\0'));
  // The processed bit is taken back too; left in place, it would clear the entry's hashes again at
  // the next open.
  EXPECT_EQ(Sectors("data-digest.sprx", 8, 1), std::string(512, '\0'));
  EXPECT_EQ(+Header().headerValid, 1);
}

TEST_F(DigestFileTest, AJournalBitPastTheEntriesEndsTheProcessing) {
  DigestHeader h = Made();
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(2 * 512, '\xff'));
  std::string journal(512, '\0');
  journal[0] = 0x30; /* entries 4 and 5 do not exist */
  PutSectors("data-digest.sprx", 8, journal);
  // The stray bits do not keep the digest from opening; they end the processing before anything is
  // written.
  EXPECT_TRUE(OpenData(OPEN_LOCK));
  EXPECT_EQ(Sectors("data-digest.sprx", h.hashBitmapStart, 2), std::string(2 * 512, '\xff'));
  EXPECT_EQ(Sectors("data-digest.sprx", 8, 1), journal) << "nothing processed, nothing written";
}

TEST_F(DigestFileTest, WritesAreRecordedInTheJournalBeforeTheyLand) {
  Made();
  // The handle stays open through both writes and the check, because the journal has to be seen
  // before a close can tidy it.
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK);
  ASSERT_TRUE(Kestor_HasDigestHandle(handle));
  std::string data = Pattern('w', 0, 2);
  /* Entry 1 (sectors 16384-32767), and across entries 2 and 3. */
  ASSERT_EQ(Kestor_WriteSectors(handle, 20000, 2, data.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  // An entry covers 16384 sectors. Sector 49151 is the last of entry 2 and 49152 the first of
  // entry 3, so one write of two sectors has to set two bits.
  ASSERT_EQ(Kestor_WriteSectors(handle, 49151, 2, data.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  /* Read while the data disk is still open, as a crash would leave it. */
  KestorHandle *digestDisk = KestorGetDigestDisk(handle);
  std::string journal(512, '\0');
  ASSERT_EQ(Kestor_ReadSectors(digestDisk, 8, 1, journal.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  // 0x0e is bits 1, 2 and 3. Entry 0 was not written and stays out.
  EXPECT_EQ(journal[0], 0x0e);
  Close(handle);
}

TEST_F(DigestFileTest, ReadOnlyDigestWithAnotherCidIsUsedUnchanged) {
  DigestHeader h = Made();
  // Flipping one bit is sure to give a CID other than the data disk's.
  h.cid ^= 1;
  PutHeader(h);
  std::string journal(512, '\0');
  // A pending entry is left in the journal so that the last check can tell whether the open
  // processed it.
  journal[0] = 0x01;
  PutSectors("data-digest.sprx", 8, journal);
  LogLines_Clear();
  EXPECT_TRUE(OpenData(OPEN_LOCK | OPEN_RDONLY));
  EXPECT_TRUE(LogLines_Mention("CID mismatch"));
  // The run of spaces inside the message is part of the logged text and has to match exactly.
  EXPECT_TRUE(LogLines_Mention("Digest opened read-only, skipping digest          header "
                               "re-init"));
  DigestHeader now = Header();
  EXPECT_EQ(memcmp(&h, &now, sizeof h), 0);
  EXPECT_EQ(Sectors("data-digest.sprx", 8, 1), journal) << "the journal is not processed";
}

/* What a damaged header does to it, and the line the open logs before making it again. */
struct DamageCase {
  const char *name;
  void (*damage)(DigestHeader *h);
  const char *line;
};

class DigestDamageTest : public DigestFileTest,
                         public ::testing::WithParamInterface<DamageCase> {};

// Starts from a sound digest with all hashes marked valid, stores a damaged header over it and
// opens the disk for writing. The open must log its reason, write a fresh header and drop the old
// hashes, as nothing vouches for them any longer.
TEST_P(DigestDamageTest, WritableOpenMakesTheHeaderAgain) {
  DigestHeader h = Made();
  // Comes before the damage, since the hash bitmap is found through a field of the header.
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(2 * 512, '\xff'));
  GetParam().damage(&h);
  PutHeader(h);
  LogLines_Clear();
  EXPECT_TRUE(OpenData(OPEN_LOCK));
  // Ties the repair to its cause: each kind of damage has its own expected line, so a header
  // rejected for another reason fails.
  EXPECT_TRUE(LogLines_Mention(GetParam().line)) << GetParam().line;
  DigestHeader made = Header();
  EXPECT_EQ(+made.magic, DIGEST_MAGIC);
  EXPECT_EQ(+made.cid, CidOf("data.sprx"));
  EXPECT_EQ(+made.headerValid, 1);
  // The entry count comes out at 4 again even where the damage put zeros into the settings, so it
  // is not computed from the stored figures.
  EXPECT_EQ(+made.numJournalEntries, 4u);
  EXPECT_EQ(Sectors("data-digest.sprx", made.hashBitmapStart, 2), std::string(2 * 512, '\0'))
      << "no hash of the old header stays valid";
}

// Each damage works on the copy in memory, which the test then stores. The notValid case zeroes
// the coverage as well as the flag, and the last three keep the flag set, so the open has to check
// the figures and not the flag alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestDamageTest,
    ::testing::Values(
        DamageCase{"magic", [](DigestHeader *h) { h->magic = 0x12345678; },
                   "invalid magic 0x12345678."},
        DamageCase{"notValid",
                   [](DigestHeader *h) {
                     h->headerValid = 0;
                     h->journalCoverage = 0;
                   },
                   "header not valid."},
        DamageCase{"cid", [](DigestHeader *h) { h->cid ^= 0x10; }, "CID mismatch -> disk=0x"},
        /* Figures that would send the journal past the digest disk. */
        DamageCase{"journalSectors", [](DigestHeader *h) { h->journalBitmapSectors = 1u << 30; },
                   "header not valid."},
        DamageCase{"blockSize", [](DigestHeader *h) { h->blockSize = 0; },
                   "header not valid."},
        DamageCase{"hashDataStart", [](DigestHeader *h) { h->hashDataStart = 1ull << 40; },
                   "header not valid."}),
    [](const auto &info) { return std::string(info.param.name); });

// One value of the isDigest key, the result of opening the digest directly, and the log line that
// explains a refusal.
struct MarkCase {
  const char *name;
  const char *mark; /* NULL: key removed */
  DigestLibError result;
  const char *line;
};

class DigestMarkTest : public DigestFileTest, public ::testing::WithParamInterface<MarkCase> {};

// Checks the mark on two paths. Opening the data disk only logs a refusal and goes on without a
// digest, while DigestLib_FileOpen hands the error code back to its caller.
TEST_P(DigestMarkTest, DigestDiskMustBeMarked) {
  const MarkCase &c = GetParam();
  KestorHandle *marked = Open("data-digest.sprx", OPEN_LOCK);
  if (c.mark == nullptr) {
    ASSERT_EQ(KestorDBRemove(marked, "isDigest", false), KESTOR_SUCCESS);
  } else {
    ASSERT_EQ(KestorDBSet(marked, "isDigest", c.mark, false, false), KESTOR_SUCCESS);
  }
  Close(marked);
  LogLines_Clear();
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK);
  EXPECT_EQ(Kestor_HasDigestHandle(handle), c.result == DIGESTLIB_SUCCESS);
  if (c.line != nullptr) {
    EXPECT_TRUE(LogLines_Mention(c.line));
    // The 4 in the message is DIGESTLIB_FAILED, the same code the direct open below returns.
    EXPECT_TRUE(LogLines_Mention("KestorOpenInt: could not open digest disk: Operation failed "
                                 "(4)."));
  }
  Close(handle);
  /* Without its filters the disk opens no digest: the digest disk is free for the call. */
  handle = Open("data.sprx", OPEN_LOCK | OPEN_NO_FILTERS);
  ASSERT_FALSE(Kestor_HasDigestHandle(handle));
  DigestFile *digest = nullptr;
  EXPECT_EQ(DigestLib_FileOpen(Path("data-digest.sprx").c_str(), handle, OPEN_LOCK | OPEN_RDONLY,
                               0, 128, &digest),
            c.result);
  // The pointer stays null on a refusal, so only a successful open leaves something to close.
  EXPECT_EQ(digest != nullptr, c.result == DIGESTLIB_SUCCESS);
  if (digest != nullptr) {
    EXPECT_EQ(DigestLib_FileClose(digest), DIGESTLIB_SUCCESS);
  }
}

// The fixture stores "true" and the last case "TRUE"; both count as the mark, so capitals make no
// difference there. A missing key and a false one are both refused, but with different lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestMarkTest,
    ::testing::Values(MarkCase{"missing", nullptr, DIGESTLIB_FAILED,
                               "DDB_DIGEST_FLAG is likely not set."},
                      MarkCase{"false", "false", DIGESTLIB_FAILED,
                               "DDB_DIGEST_FLAG is not set to TRUE."},
                      MarkCase{"upperCase", "TRUE", DIGESTLIB_SUCCESS, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DigestFileTest, MissingDigestDiskDropsTheKeys) {
  // Only the digest file goes; the data disk still names it in its keys.
  std::filesystem::remove(Scratch() + "/data-digest.sprx");
  LogLines_Clear();
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK);
  // The open itself succeeds: a lost digest does not stop the data disk from being used.
  EXPECT_FALSE(Kestor_HasDigestHandle(handle));
  EXPECT_TRUE(LogLines_Mention("DIGESTLIB-FILE :DigestLibFileOpenInt : digest disk '"));
  EXPECT_TRUE(LogLines_Mention("could not open digest disk: File not found (6)."));
  Close(handle);
  // The writable open removed both keys from the stored descriptor, so a later open no longer
  // looks for the file.
  EXPECT_EQ(StoredKey("data.sprx", "digestFilename"), "(absent)");
  EXPECT_EQ(StoredKey("data.sprx", "digestType"), "(absent)");
}

TEST_F(DigestFileTest, NoDigestForTheFlagsThatSkipIt) {
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK | OPEN_NO_FILTERS);
  // A value that is not null to begin with, so the null below proves that the call has set it.
  DigestFile *digest = reinterpret_cast<DigestFile *>(1);
  // With this flag the call reports success but opens nothing. A caller therefore has to look at
  // the pointer as well as the result.
  EXPECT_EQ(DigestLib_FileOpen(Path("data-digest.sprx").c_str(), handle, OPEN_LOCK | 0x80000, 0,
                               128, &digest),
            DIGESTLIB_SUCCESS);
  EXPECT_EQ(digest, nullptr);
  Close(handle);
}

TEST_F(DigestFileTest, HandleKeepsItsDigestDisk) {
  Made();
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK | OPEN_RDONLY);
  bool opened = false;
  EXPECT_EQ(Kestor_HasDigestAndOpened(handle, &opened), KESTOR_SUCCESS);
  EXPECT_TRUE(opened);
  KestorHandle *digestDisk = KestorGetDigestDisk(handle);
  ASSERT_NE(digestDisk, nullptr);
  EXPECT_FALSE(Kestor_HasDigestHandle(digestDisk)) << "a digest disk has no digest";
  uint64_t size = 0;
  // Works out the size of a new digest disk from the settings of the open digest. This digest was
  // made with the defaults, so the result must equal the size computed from them.
  EXPECT_EQ(DigestLib_FileCopyConfig(handle->digest, kDataSectors, &size), DIGESTLIB_SUCCESS);
  uint64_t expected = 0;
  DigestLib_FileGetCreateSize(kDataSectors, &DIGESTLIB_DEFAULT_CONFIG, &expected);
  EXPECT_EQ(size, expected);
  Close(handle);
}

TEST_F(DigestFileTest, StopWithTheDiskOpenReleasesItsDigest) {
  Made();
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(Path("data.sprx").c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  ASSERT_TRUE(Kestor_HasDigestHandle(handle));
  /* Left open: the library's stop in the fixture closes it and its digest (no leak). */
}

TEST_F(DigestFileTest, MetadataGoesToAnotherDiskWithTheGivenCid) {
  DigestHeader h = Made();
  // Marks only the first sector of the hash bitmap with a pattern, enough to see that the bitmap
  // travels with the header.
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(512, '\x5a'));
  ASSERT_EQ(CreateSparse("copy.sprx", 2048), KESTOR_SUCCESS);
  KestorHandle *handle = Open("data.sprx", OPEN_LOCK | OPEN_RDONLY);
  KestorHandle *dest = Open("copy.sprx", OPEN_LOCK);
  // The given CID goes into the copy alone; the digest that is open must keep its own, or it would
  // no longer match its data disk.
  ASSERT_EQ(DigestLib_FlushMetaDataToDisk(0xabcd0123, dest, handle->digest, kDataSectors),
            DIGESTLIB_SUCCESS);
  EXPECT_EQ(+handle->digest->header.cid, h.cid) << "the open digest keeps its own CID";
  Close(dest);
  Close(handle);
  // 129 sectors take in the whole metadata, 0 to 127, and the first sector of the hash data. The
  // header and the bitmap are then picked out of that one read.
  std::string copied = Sectors("copy.sprx", 0, 129);
  DigestHeader c;
  memcpy(&c, copied.data(), sizeof c);
  EXPECT_EQ(+c.cid, 0xabcd0123u);
  EXPECT_EQ(+c.magic, DIGEST_MAGIC);
  EXPECT_EQ(copied.substr(h.hashBitmapStart * 512, 512), std::string(512, '\x5a'));
}

/* Children and clones of a disk with a digest. */
class DigestChainTest : public DigestFileTest {
 protected:
  // A child disk, and the digest of a child, which is a child disk too, can be read only together
  // with their parents, so the helpers below add this to their opens.
  static constexpr uint32_t kChain = OPEN_LOCK | DISKCHAIN_OPEN_PARENTS;
  /* A sound digest whose hashes are all valid, and a child of its disk. */
  void SetUp() override {
    DigestFileTest::SetUp();
    // Made() has to come first: it writes the header that tells where the hash bitmap starts, and
    // it would leave that bitmap zeroed.
    hashStart_ = Made().hashBitmapStart;
    PutSectors("data-digest.sprx", hashStart_, std::string(2 * 512, '\xff'));
  }
  // Creates the child through the parent's open handle. The parent is opened read-only, so making
  // a child leaves its digest as it was.
  KestorError Child() {
    KestorHandle *parent = Open("data.sprx", OPEN_LOCK | OPEN_RDONLY);
    std::string path = Path("child.sprx");
    KestorCreateParam param = {};
    param.createType = CREATETYPE_MONOLITHIC_SPARSE;
    param.descriptorPath = path.c_str();
    param.grain = 128;
    KestorError error = Kestor_CreateChild(parent, &param, nullptr, nullptr);
    Close(parent);
    return error;
  }
  DigestHeader HeaderOf(const std::string &name) {
    KestorHandle *handle = Open(name, kChain | OPEN_RDONLY);
    DigestHeader h;
    // Reads straight into the structure, which must therefore be at least DIGEST_HEADER_SECTORS
    // sectors long.
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, DIGEST_HEADER_SECTORS, &h, nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(handle);
    return h;
  }
  /* A disk of the chain opens with its parents. */
  uint32_t CidOf(const std::string &name) {
    return DigestFileTest::CidOf(name, kChain | OPEN_RDONLY);
  }
  /* A child that wrote sector 20000 and whose digest now names another content (whatever the
   * write did to the CIDs), so that its next open makes the digest again from the parent. */
  void StaleChildDigest() {
    ASSERT_EQ(Child(), KESTOR_SUCCESS);
    KestorHandle *child = Open("child.sprx", kChain);
    std::string data = Pattern('c', 0, 1);
    ASSERT_EQ(Kestor_WriteSectors(child, 20000, 1, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(child);
    DigestHeader h = HeaderOf("child-digest.sprx");
    // Derived from the child's CID as it is now, after the write, so the two are certain to differ
    // by one bit.
    h.cid = CidOf("child.sprx") ^ 1;
    KestorHandle *digestDisk = Open("child-digest.sprx", kChain | OPEN_NO_FILTERS);
    ASSERT_EQ(Kestor_WriteSectors(digestDisk, 0, DIGEST_HEADER_SECTORS, &h, nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(digestDisk);
  }
  /* A full clone of the data disk at copy.sprx. */
  KestorError CloneData() {
    KestorHandle *source = Open("data.sprx", OPEN_LOCK | OPEN_RDONLY);
    std::string dest = Path("copy.sprx");
    KestorCreateParam param = SparseParam(dest);
    KestorError error = Kestor_Clone(source, &param, nullptr, nullptr, 0);
    Close(source);
    return error;
  }
  uint64_t hashStart_ = 0;
};

TEST_F(DigestChainTest, ChildGetsADigestChildWithItsCid) {
  // The new digest gets its name from the child's: child.sprx leads to child-digest.sprx, and the
  // key holds the bare file name.
  ASSERT_EQ(Child(), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("child.sprx", "digestFilename"), "child-digest.sprx");
  EXPECT_EQ(StoredKey("child.sprx", "digestType"), "file");
  DigestHeader h = HeaderOf("child-digest.sprx");
  EXPECT_EQ(+h.magic, DIGEST_MAGIC);
  EXPECT_EQ(+h.cid, CidOf("child.sprx"));
  LogLines_Clear();
  KestorHandle *child = Open("child.sprx", kChain);
  // The first open must accept the digest as it was created, without making it again; the two log
  // checks below show that.
  EXPECT_TRUE(Kestor_HasDigestHandle(child));
  EXPECT_FALSE(LogLines_Mention("CID mismatch"));
  EXPECT_FALSE(LogLines_Mention("invalid magic"));
  Close(child);
  EXPECT_EQ(Sectors("data-digest.sprx", hashStart_, 2), std::string(2 * 512, '\xff'))
      << "the parent's digest is untouched";
}

TEST_F(DigestChainTest, StaleChildDigestIsMadeAgainFromItsParent) {
  // A fatal failure inside a helper only returns from that helper. The wrapper stops the test too,
  // so it does not run on with half a setup.
  ASSERT_NO_FATAL_FAILURE(StaleChildDigest());

  LogLines_Clear();
  KestorHandle *child = Open("child.sprx", kChain);
  EXPECT_TRUE(Kestor_HasDigestHandle(child));
  EXPECT_TRUE(LogLines_Mention("CID mismatch"));
  Close(child);
  DigestHeader made = HeaderOf("child-digest.sprx");
  EXPECT_EQ(+made.cid, CidOf("child.sprx"));
  EXPECT_EQ(+made.headerValid, 1);
  KestorHandle *check = Open("child-digest.sprx", kChain | OPEN_RDONLY);
  std::string hashes(2 * 512, '\0');
  ASSERT_EQ(Kestor_ReadSectors(check, hashStart_, 2, hashes.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  Close(check);
  /* Entry 1, which the child wrote, lost its hashes (blocks 2048-4095). The rest are those of
   * the parent's digest less what the child's allocation may hold, which the sparse extent
   * answers per grain table: not asserted. */
  EXPECT_EQ(hashes.substr(256, 256), std::string(256, '\0'));
}

TEST_F(DigestChainTest, FullCloneTakesTheDigestAlong) {
  ASSERT_EQ(CloneData(), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("copy.sprx", "digestFilename"), "copy-digest.sprx");
  // The copy has a CID of its own, and its digest has to carry that one rather than the source's,
  // or the first open would throw the hashes away.
  EXPECT_EQ(+HeaderOf("copy-digest.sprx").cid, CidOf("copy.sprx"));
  EXPECT_EQ(Sectors("copy-digest.sprx", hashStart_, 2), std::string(2 * 512, '\xff'))
      << "the hashes stay valid: the copy holds the same data";
  LogLines_Clear();
  // A writable open, which would make the header again if it did not match the copy.
  KestorHandle *copy = Open("copy.sprx", OPEN_LOCK);
  EXPECT_TRUE(Kestor_HasDigestHandle(copy));
  EXPECT_FALSE(LogLines_Mention("CID mismatch"));
  Close(copy);
}

TEST_F(DigestChainTest, FailedCloneLeavesNoDigestBehind) {
  /* The destination's create fails after the digest was cloned. */
  WriteScratch("copy.sprx", "in the way");
  EXPECT_NE(CloneData(), KESTOR_SUCCESS);
  // Shows that the clone got as far as the digest. Without this line the missing file below would
  // prove nothing.
  EXPECT_TRUE(LogLines_Mention("cloning digest with name="));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/copy-digest.sprx"));
  // The cleanup removes only what the clone made itself; the file that was in its way keeps its
  // content.
  EXPECT_EQ(ReadScratch("copy.sprx"), "in the way");
}

TEST_F(DigestChainTest, DeleteTakesTheDigestDiskAlong) {
  ASSERT_EQ(CloneData(), KESTOR_SUCCESS);
  ASSERT_TRUE(std::filesystem::exists(Scratch() + "/copy-digest.sprx"));
  // Deletes by path, so the digest disk has to be found through the keys in the disk's own
  // descriptor.
  EXPECT_EQ(Kestor_UnlinkDisk(Path("copy.sprx").c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/copy.sprx"));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/copy-digest.sprx"));
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/data-digest.sprx"))
      << "the source's digest stays";
  // A digest disk already gone only costs a line: the disk itself is deleted.
  std::filesystem::remove(Scratch() + "/data-digest.sprx");
  LogLines_Clear();
  EXPECT_EQ(Kestor_UnlinkDisk(Path("data.sprx").c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/data.sprx"));
  EXPECT_TRUE(
      LogLines_Mention("failed to unlink digest disk '" + Path("data-digest.sprx") + "'.\n"));
}

/* A crash at each metadata write of an open: the next open processes again or makes again, and
 * no hash stays valid for an entry whose journal bit is gone. */
class DigestCrashTest : public DigestFileTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  void TearDown() override {
    // The counter is global. It is set to -1 here as well, so that a test which ends early does
    // not limit the writes of the next one.
    digestFileWritesLeftForTest.store(-1);
    DigestFileTest::TearDown();
  }
  /* The 256 hash-bitmap bytes of each of the four entries. */
  bool HashesClear(const std::string &hashes, int entry) {
    // An entry has 2048 blocks, one bit each, which makes 256 bytes. Entry 2, for example, is
    // bytes 512 to 767.
    return hashes.substr(entry * 256, 256) == std::string(256, '\0');
  }
  void CrashedOpen() {
    // The counter is set for the open alone, so the writes that prepare the disks are not counted,
    // and it is lifted before the handle is closed.
    digestFileWritesLeftForTest.store(GetParam());
    KestorHandle *handle = Open("data.sprx", OPEN_LOCK);
    digestFileWritesLeftForTest.store(-1);
    Close(handle);
  }
};

TEST_P(DigestCrashTest, JournalProcessing) {
  DigestHeader h = Made();
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(2 * 512, '\xff'));
  std::string journal(512, '\0');
  // 0x05 is bits 0 and 2. Entry 1 between them is not pending, so the two cannot be cleared as one
  // stretch, which gives the open more writes to be stopped at.
  journal[0] = 0x05; /* entries 0 and 2: two runs */
  PutSectors("data-digest.sprx", 8, journal);
  CrashedOpen();
  std::string after = Sectors("data-digest.sprx", 8, 1);
  std::string hashes = Sectors("data-digest.sprx", h.hashBitmapStart, 2);
  for (int entry : {0, 2}) {
    // The rule that keeps stale hashes out: at any point either the journal bit is still set or
    // the entry's hashes are already gone. Clearing the bit first would break it, since a crash in
    // between would leave old hashes looking valid.
    EXPECT_TRUE((after[0] & (1 << entry)) != 0 || HashesClear(hashes, entry)) << entry;
  }
  EXPECT_TRUE(OpenData(OPEN_LOCK));
  hashes = Sectors("data-digest.sprx", h.hashBitmapStart, 2);
  EXPECT_TRUE(HashesClear(hashes, 0));
  // Entries 1 and 3 had no journal bit and must keep their hashes, crash or not; clearing
  // everything would pass the other checks.
  EXPECT_FALSE(HashesClear(hashes, 1));
  EXPECT_TRUE(HashesClear(hashes, 2));
  EXPECT_FALSE(HashesClear(hashes, 3));
  EXPECT_EQ(Sectors("data-digest.sprx", 8, 1), std::string(512, '\0'));
  EXPECT_EQ(+Header().headerValid, 1);
}

TEST_P(DigestCrashTest, HeaderMadeAgain) {
  DigestHeader h = Made();
  PutSectors("data-digest.sprx", h.hashBitmapStart, std::string(2 * 512, '\xff'));
  h.cid ^= 1;
  PutHeader(h);
  CrashedOpen();
  DigestHeader after = Header();
  // A header that is not sound after the crash needs no check here, because the next open makes it
  // again. One that is sound would be accepted as it stands, so its bitmap must already be zeroed.
  if (DigestHeader_IsSound(&after, kDataSectors, CidOf("data.sprx"), 1 << 20, "test")) {
    EXPECT_EQ(Sectors("data-digest.sprx", h.hashBitmapStart, 2), std::string(2 * 512, '\0'))
        << "a header is sound only over zeroed bitmaps";
  }
  // An open without a limit completes the work from wherever the crash left it.
  EXPECT_TRUE(OpenData(OPEN_LOCK));
  EXPECT_EQ(+Header().cid, CidOf("data.sprx"));
  EXPECT_EQ(Sectors("data-digest.sprx", h.hashBitmapStart, 2), std::string(2 * 512, '\0'));
}

// Range leaves out its end: the open is tried with 0 to 4 writes allowed.
INSTANTIATE_TEST_SUITE_P(AtEachWrite, DigestCrashTest, ::testing::Range(0, 5));

/* The crash points of one re-creation: its metadata writes and its disk steps, and past them
 * a run that none stops. */
constexpr int32_t kRecreateCrashPoints = 12;

class DigestRecreateCrashTest : public DigestChainTest,
                                public ::testing::WithParamInterface<int32_t> {
 protected:
  void TearDown() override {
    digestFileWritesLeftForTest.store(-1);
    DigestChainTest::TearDown();
  }
  /* The child digest's hash-bitmap bytes of journal entry 1 (256 bytes per entry). */
  std::string EntryOneHashes() {
    KestorHandle *check = Open("child-digest.sprx", kChain | OPEN_RDONLY);
    std::string hashes(2 * 512, '\0');
    EXPECT_EQ(Kestor_ReadSectors(check, hashStart_, 2, hashes.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(check);
    return hashes.substr(256, 256);
  }
};

/*
 * A crash at each point of a child digest's re-creation from its parent: the next open finds
 * either the old digest, whose header it makes again, or the whole new one, which takes the old
 * one's place; the digest is never lost, and no hash stays valid for the entry the child wrote.
 */
TEST_P(DigestRecreateCrashTest, NextOpenMakesItAgainOrTakesTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(StaleChildDigest());
  digestFileWritesLeftForTest.store(GetParam());
  KestorHandle *child = Open("child.sprx", kChain);
  // Read before the counter is lifted. At 0 the allowance was used up and the open was cut short;
  // a larger rest means it ran to its end.
  bool crashed = digestFileWritesLeftForTest.load() == 0;
  digestFileWritesLeftForTest.store(-1);
  Close(child);
  // With the highest value the open must finish. If the re-creation gains steps, this check fails
  // until kRecreateCrashPoints is raised, so no crash point drops out of the walk unnoticed.
  if (GetParam() == kRecreateCrashPoints) {
    EXPECT_FALSE(crashed) << "the walk passes every crash point";
  }
  uint32_t cid = CidOf("child.sprx");
  // The disk must go on naming its digest even if the file is missing at this moment; losing the
  // key would lose the digest.
  EXPECT_EQ(StoredKey("child.sprx", "digestFilename"), "child-digest.sprx");
  // The crash may fall where the old digest is gone and the new one has not yet taken its name, so
  // the file's existence is checked first. A header with another CID is still the old one, which
  // the next open replaces.
  if (std::filesystem::exists(Scratch() + "/child-digest.sprx") &&
      HeaderOf("child-digest.sprx").cid == cid) {
    EXPECT_EQ(+HeaderOf("child-digest.sprx").headerValid, 1);
    EXPECT_EQ(EntryOneHashes(), std::string(256, '\0'));
  }
  LogLines_Clear();
  // The recovery itself: a writable open with no limit set, from which one digest under the usual
  // name must come out.
  child = Open("child.sprx", kChain);
  EXPECT_TRUE(Kestor_HasDigestHandle(child));
  Close(child);
  EXPECT_EQ(StoredKey("child.sprx", "digestFilename"), "child-digest.sprx");
  EXPECT_EQ(+HeaderOf("child-digest.sprx").cid, cid);
  EXPECT_EQ(EntryOneHashes(), std::string(256, '\0'));
  // The new digest is built under this name beside the old one. After recovery it has been moved
  // into place or removed, and no second file stays behind.
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/child-digest-remade.sprx"));
}

// The + 1 takes in the value 12 itself, the run in which the open is not stopped.
INSTANTIATE_TEST_SUITE_P(AtEachStep, DigestRecreateCrashTest,
                         ::testing::Range(0, kRecreateCrashPoints + 1));

}  // namespace
