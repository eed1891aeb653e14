/* The text NFC file type: lines written with CR LF or LF, read back one per call, long lines,
 * clones, and the positioned slots that text files do not have. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfclib/nfcFile.h"
#include "nfcFileTest.h"

namespace {

// Every call goes through the operations table, so the tests check what the table holds and not
// just the functions behind it.
const NfcFileOps &Txt() {
  return nfcFileTxtOps;
}

class NfcFileTxtTest : public NfcFileTest {
 protected:
  // A failed open is reported but does not stop the test, and the handle then comes back null. A
  // null mode leaves openArg unset.
  void *Open(const std::string &name, bool writeSide, uint64_t flags, const char *mode = nullptr) {
    NfcFileOpenParams params = {};
    params.writeSide = writeSide;
    params.flags = flags;
    params.openArg = mode;
    void *handle = nullptr;
    EXPECT_EQ(Txt().openFile(Path(name).c_str(), &params, &handle, nullptr, nullptr),
              NFC_SUCCESS);
    return handle;
  }
  std::vector<std::string> Lines(void *handle) {
    std::vector<std::string> lines;
    char buffer[256];
    // Zero and -1 both end the loop, so an error looks like the end of the file here; callers see
    // it only as missing lines.
    for (int64_t got; (got = Txt().read(handle, buffer, sizeof buffer)) > 0;) {
      lines.emplace_back(buffer, static_cast<size_t>(got));
    }
    return lines;
  }
};

TEST_F(NfcFileTxtTest, LinesAreWrittenWithTheChosenEndAndReadBackWithOneLF) {
  struct Case {
    uint64_t flags;
    const char *readMode;
    const char *stored;
  };
  const Case kCases[] = {
      {NFC_CONV_CRLF, "rt", "alpha\r\n\r\nbeta gamma\r\nlast\r\n"},
      {0, nullptr, "alpha\n\nbeta gamma\nlast\n"},
  };
  // The last entry has no line end, yet the stored text has one: a write completes the line
  // itself.
  const std::vector<std::string> kLines = {"alpha\n", "\n", "beta gamma\n", "last"};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.stored);
    void *writer = Open("t.txt", true, c.flags);
    for (const std::string &line : kLines) {
      // The result counts the bytes handed in, not those stored: "alpha\n" gives 6 even where CR
      // LF makes it 7 in the file.
      EXPECT_EQ(Txt().write(writer, line.data(), line.size(), nullptr),
                static_cast<int64_t>(line.size()));
    }
    EXPECT_EQ(Txt().sync(writer, nullptr), NFC_SUCCESS);
    EXPECT_EQ(Txt().close(writer, nullptr), NFC_SUCCESS);
    EXPECT_EQ(ReadScratch("t.txt"), c.stored);

    void *reader = Open("t.txt", false, 0, c.readMode);
    uint64_t size = 0;
    EXPECT_EQ(Txt().size(reader, &size, nullptr, nullptr), NFC_SUCCESS);
    // The size is that of the stored bytes, before line ends are reduced: 27 with CR LF, 23 with
    // LF.
    EXPECT_EQ(size, strlen(c.stored));
    EXPECT_EQ(Lines(reader),
              (std::vector<std::string>{"alpha\n", "\n", "beta gamma\n", "last\n"}));
    EXPECT_EQ(Txt().progress(reader), 100);
    EXPECT_TRUE(LogLines_Mention("NfcFileTxtRead: got eof!\n"));
    EXPECT_EQ(Txt().close(reader, nullptr), NFC_SUCCESS);
  }
}

TEST_F(NfcFileTxtTest, ALineLongerThanTheBufferFails) {
  // With its LF the line has 301 bytes, more than the 256 the read below offers.
  WriteScratch("long.txt", std::string(300, 'w') + "\n");
  void *reader = Open("long.txt", false, 0);
  char buffer[256];
  EXPECT_EQ(Txt().read(reader, buffer, sizeof buffer), -1);
  EXPECT_TRUE(LogLines_Mention("NfcFileTxtRead: line too long (not a text file?)!\n"));
  EXPECT_EQ(Txt().lastError(reader), NFC_FILE_ERROR);
  EXPECT_STREQ(Txt().lastErrorText(reader, nullptr), "Generic file IO error");
  EXPECT_EQ(Txt().close(reader, nullptr), NFC_SUCCESS);
}

TEST_F(NfcFileTxtTest, ACloneCopiesLineByLineWithTheTargetsLineEnd) {
  WriteScratch("src.txt", "one\ntwo\nthree\n");
  void *source = Open("src.txt", false, 0);
  NfcFileOpenParams params = {};
  params.flags = NFC_CONV_CRLF;
  // The clone makes and finishes the target itself but leaves the source open, so the source still
  // needs its own close.
  EXPECT_EQ(Txt().clone(source, Path("copy.txt").c_str(), &params, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Txt().close(source, nullptr), NFC_SUCCESS);
  EXPECT_EQ(ReadScratch("copy.txt"), "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(Txt().remove(Path("copy.txt").c_str(), nullptr), NFC_SUCCESS);
  // The second removal fails because the first one really deleted the file.
  EXPECT_EQ(Txt().remove(Path("copy.txt").c_str(), nullptr), NFC_FILE_ERROR);
}

TEST_F(NfcFileTxtTest, OpenFailuresAreFileErrors) {
  NfcFileOpenParams params = {};
  void *handle = nullptr;
  uint64_t error = 0;
  EXPECT_EQ(Txt().openFile(Path("none.txt").c_str(), &params, &handle, nullptr, &error),
            NFC_FILE_ERROR);
  // The error out-value repeats the returned code.
  EXPECT_EQ(error, static_cast<uint64_t>(NFC_FILE_ERROR));
  EXPECT_EQ(handle, nullptr);
}

using NfcFileTxtDeathTest = NfcFileTxtTest;

TEST_F(NfcFileTxtDeathTest, PositionedTransfersStop) {
  WriteScratch("p.txt", "x\n");
  void *reader = Open("p.txt", false, 0);
  char buffer[8];
  // The statement runs in a child process, so the parent's reader survives it and still has to be
  // closed.
  EXPECT_DEATH(Txt().pread(reader, buffer, 1, 0, nullptr, nullptr), "NOT_IMPLEMENTED");
  EXPECT_EQ(Txt().close(reader, nullptr), NFC_SUCCESS);
}

}  // namespace
