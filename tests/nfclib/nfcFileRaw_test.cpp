/* The raw NFC file type: files streamed out and in, the open rules and their errors, positioned
 * I/O, clones with progress, and the slots without allocation data. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/fileIO.h"
#include "misc/bitVector.h"
#include "nfclib/nfcFile.h"
#include "nfcFileTest.h"

namespace {

const NfcFileOps &Raw() {
  return nfcFileRawOps;
}

// Repeatable content without a stored file: with seed 5, byte 0 is 5 >> 3 = 0 and byte 1 is 136 >>
// 3 = 17. The whole pattern repeats every 2048 bytes.
std::string Bytes(size_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; i++) {
    out[i] = static_cast<char>((i * 131 + seed) >> 3);
  }
  return out;
}

class NfcFileRawTest : public NfcFileTest {
 protected:
  // Covers the common opens by side and flags. Tests that need the stored name or raw open flags
  // fill in the parameters themselves and call openFile directly.
  NfcErr Open(const std::string &name, bool writeSide, uint64_t flags, void **handle,
              uint64_t *error = nullptr, uint64_t size = 0) {
    NfcFileOpenParams params = {};
    params.writeSide = writeSide;
    params.flags = flags;
    params.size = size;
    return Raw().openFile(Path(name).c_str(), &params, handle, nullptr, error);
  }
};

// Keeps each reported percentage in order and hands back a fixed answer, where false asks the
// running operation to stop.
struct Progress {
  std::vector<int32_t> seen;
  bool answer = true;
  static bool Report(void *data, int32_t percent) {
    auto *self = static_cast<Progress *>(data);
    self->seen.push_back(percent);
    return self->answer;
  }
};

TEST_F(NfcFileRawTest, AFileStreamsOutAndIn) {
  std::string content = Bytes(300000, 5);
  WriteScratch("a.bin", content);
  void *source = nullptr;
  ASSERT_EQ(Open("a.bin", false, 0, &source), NFC_SUCCESS);
  void *target = nullptr;
  char *stored = nullptr;
  NfcFileOpenParams params = {};
  params.writeSide = true;
  params.size = content.size();
  ASSERT_EQ(Raw().openFile(Path("b.bin").c_str(), &params, &target, &stored, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(stored, Path("b.bin"));
  // The name comes back as a C heap string that belongs to the caller, so it is released with free
  // and not with delete.
  free(stored);
  std::vector<char> buffer(65536);
  for (;;) {
    int64_t got = Raw().read(source, buffer.data(), buffer.size());
    // A negative result has to stop the test here, since it would otherwise be cast to a huge
    // size_t in the write below. The 300000 bytes arrive as four full buffers and one of 37856,
    // then 0 marks the end.
    ASSERT_GE(got, 0);
    if (got == 0) {
      break;
    }
    ASSERT_EQ(Raw().write(target, buffer.data(), static_cast<size_t>(got), nullptr), got);
  }
  EXPECT_EQ(Raw().progress(source), 100);
  EXPECT_EQ(Raw().progress(target), 100);
  NfcFileInfo info = {};
  EXPECT_EQ(Raw().fileInfo(source, &info), NFC_SUCCESS);
  EXPECT_EQ(info.size, content.size());
  EXPECT_EQ(Raw().sync(target, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Raw().close(source, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Raw().close(target, nullptr), NFC_SUCCESS);
  EXPECT_TRUE(ReadScratch("b.bin") == content);
}

TEST_F(NfcFileRawTest, OpenRulesAndTheirErrors) {
  WriteScratch("there.bin", "old");
  struct Case {
    const char *name;
    bool writeSide;
    uint64_t flags;
    NfcErr result;
    // The expected error as one number: the file layer's result code shifted left by 8, with the
    // NFC error in the low byte. A success expects 0.
    uint64_t composite;
  };
  // The rows share there.bin and run in order: the first must find it in place, the third
  // truncates it, and the fourth only opens the result for reading.
  const Case kCases[] = {
      {"there.bin", true, 0, NFC_WOULD_OVERWRITE, (3 << 8) | NFC_FILE_ERROR},
      {"missing.bin", false, 0, NFC_FILE_MISSING, (6 << 8) | NFC_FILE_ERROR},
      {"there.bin", true, NFC_CONV_OVERWRITE, NFC_SUCCESS, 0},
      {"there.bin", false, NFC_CONV_RAW_WRITE_LOCK, NFC_SUCCESS, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    void *handle = nullptr;
    // Starts at 99, so a successful open must actively store 0 and not just leave the variable
    // alone.
    uint64_t error = 99;
    EXPECT_EQ(Open(c.name, c.writeSide, c.flags, &handle, &error), c.result);
    EXPECT_EQ(error, c.composite);
    if (c.result == NFC_SUCCESS) {
      EXPECT_EQ(Raw().close(handle, nullptr), NFC_SUCCESS);
    } else {
      EXPECT_EQ(handle, nullptr);
      EXPECT_TRUE(LogLines_Mention("NfcFileRawOpen: failed to open: "));
    }
  }
  EXPECT_EQ(ReadScratch("there.bin"), "");  // the overwrite truncated it

  // Raw open flags: access in the low half, action in the high half.
  uint64_t rawFlags = (uint64_t{FILEIO_OPEN_CREATE} << 32) | 0x3;
  NfcFileOpenParams params = {};
  params.openArg = &rawFlags;
  void *handle = nullptr;
  ASSERT_EQ(Raw().openFile(Path("made.bin").c_str(), &params, &handle, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Raw().write(handle, "xyz", 3, nullptr), 3);
  EXPECT_EQ(Raw().close(handle, nullptr), NFC_SUCCESS);
  EXPECT_EQ(ReadScratch("made.bin"), "xyz");
  EXPECT_EQ(Raw().remove(Path("made.bin").c_str(), nullptr), NFC_SUCCESS);
  // The file is already gone, so a second removal reports an error and does not pass as a success.
  EXPECT_EQ(Raw().remove(Path("made.bin").c_str(), nullptr), NFC_FILE_ERROR);
}

TEST_F(NfcFileRawTest, PositionedTransfersReportTheirResult) {
  WriteScratch("p.bin", std::string(4096, 'a'));
  void *handle = nullptr;
  uint64_t rawFlags = (uint64_t{FILEIO_OPEN} << 32) | 0x3;
  NfcFileOpenParams params = {};
  params.openArg = &rawFlags;
  ASSERT_EQ(Raw().openFile(Path("p.bin").c_str(), &params, &handle, nullptr, nullptr),
            NFC_SUCCESS);
  std::vector<std::pair<NfcErr, uint64_t>> results;
  // The lambda captures nothing, so it converts to the plain function pointer the transfer calls
  // take; the result list travels through the data argument instead.
  auto record = [](void *data, NfcErr result, uint64_t error) {
    static_cast<std::vector<std::pair<NfcErr, uint64_t>> *>(data)->emplace_back(result, error);
  };
  // Changes bytes 100 and 101. The read from 99 then covers one old byte on each side, which gives
  // "azza" and shows that the offset is exact.
  Raw().pwrite(handle, "zz", 2, 100, record, &results);
  char back[4] = {};
  Raw().pread(handle, back, 4, 99, record, &results);
  Raw().pread(handle, back, 4, 8192, record, &results);  // past the end
  // The list is read straight after the calls with no lock or wait, so this file type has to run
  // its callbacks before pread and pwrite return.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], std::make_pair(NFC_SUCCESS, uint64_t{0}));
  EXPECT_EQ(results[1], std::make_pair(NFC_SUCCESS, uint64_t{0}));
  EXPECT_EQ(std::string(back, 4), "azza");
  EXPECT_EQ(results[2].first, NFC_FILE_ERROR);
  EXPECT_EQ(results[2].second, (uint64_t{FILEIO_EOF} << 8) | NFC_FILE_ERROR);
  // The handle remembers the failed read past the end, while the error text is looked up from the
  // composite value passed to the callback.
  EXPECT_EQ(Raw().lastError(handle), NFC_FILE_ERROR);
  EXPECT_STREQ(Raw().errorText(results[2].second), FileIO_ResultText(FILEIO_EOF));
  EXPECT_EQ(Raw().close(handle, nullptr), NFC_SUCCESS);
  EXPECT_STREQ(Raw().lastErrorText(nullptr, nullptr), "File not open");
}

TEST_F(NfcFileRawTest, ACloneCopiesWithProgressAndStopsWhenAsked) {
  std::string content = Bytes(600000, 9);
  WriteScratch("src.bin", content);
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    void *source = nullptr;
    ASSERT_EQ(Open("src.bin", false, 0, &source), NFC_SUCCESS);
    Progress progress;
    progress.answer = answer;
    NfcProgressCallback callback = {Progress::Report, &progress};
    NfcFileOpenParams params = {};
    // Both rounds write to copy.bin, so the second would meet the file left by the first and be
    // refused without this flag.
    params.flags = NFC_CONV_OVERWRITE;
    uint64_t error = 99;
    EXPECT_EQ(Raw().clone(source, Path("copy.bin").c_str(), &params, &callback, &error),
              answer ? NFC_SUCCESS : NFC_CANCELLED);
    EXPECT_EQ(Raw().close(source, nullptr), NFC_SUCCESS);
    if (answer) {
      // The values fit steps of 262144 bytes with the percentage rounded down: 262144 of 600000 is
      // 43, 524288 is 87, and the shorter last step reaches 100.
      EXPECT_EQ(progress.seen, (std::vector<int32_t>{43, 87, 100}));
      EXPECT_TRUE(ReadScratch("copy.bin") == content);
    } else {
      // After the first report is answered with false no other may follow, and the clone returns
      // NFC_CANCELLED.
      EXPECT_EQ(progress.seen, std::vector<int32_t>{43});
    }
  }
}

TEST_F(NfcFileRawTest, EveryChunkCountsAsChangedWithoutAParent) {
  WriteScratch("c.bin", "x");
  void *handle = nullptr;
  ASSERT_EQ(Open("c.bin", false, 0, &handle), NFC_SUCCESS);
  BitVector *bits = nullptr;
  // With no parent to compare against, each chunk in the range is marked: 65536 / 4096 = 16 bits.
  // The caller owns the returned vector and frees it.
  EXPECT_EQ(Raw().diffChunks(handle, nullptr, 0, 64 * 1024, 4096, &bits, nullptr), NFC_SUCCESS);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(BitVector_CountSet(bits), 16u);
  BitVector_Free(bits);
  // Naming a parent is refused as an invalid argument, which differs from the next two calls,
  // where the operation as a whole is not supported. Only the return codes count from here on, as
  // bits has already been freed.
  EXPECT_EQ(Raw().diffChunks(handle, "parent", 0, 4096, 4096, &bits, nullptr),
            NFC_INVALID_ARGUMENT);
  EXPECT_EQ(Raw().allocatedChunks(handle, 4096, 0, 1, &bits, nullptr), NFC_NOT_SUPPORTED);
  EXPECT_EQ(Raw().dbEnum(handle, nullptr, nullptr), NFC_NOT_SUPPORTED);
  EXPECT_EQ(Raw().finish(handle, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Raw().close(handle, nullptr), NFC_SUCCESS);
}

}  // namespace
