#include "file/fileIO.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "win32/standinState.h"
#include "win32/win32.h"
#include "win32/win32File.h"

namespace {

class FileIOTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    FileIO_ResetDesc(&fd_);
  }
  void TearDown() override {
    if (FileIO_DescIsOpen(&fd_)) {
      FileIO_CloseDesc(&fd_);
    }
    StateDirTest::TearDown();
  }
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  void Make(const std::string &name, const std::string &contents) const {
    std::ofstream(Scratch() + "/" + name, std::ios::binary) << contents;
  }
  std::string Contents(const std::string &name) const {
    std::ifstream in(Scratch() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  FileIOStatus Open(const std::string &name, uint32_t access, FileIOOpenAction action) {
    return FileIO_OpenPath(&fd_, Win(name).c_str(), access, action);
  }

  FileIODesc fd_;
};

constexpr uint32_t kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

TEST_F(FileIOTest, OpenFailuresGiveTheirStatusAndLeaveTheDescriptorReset) {
  Make("exists", "x");
  std::filesystem::permissions(Scratch() + "/exists", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  struct Case {
    const char *name;
    uint32_t access;
    FileIOOpenAction action;
    FileIOStatus status;
    DWORD lastError;
  };
  const Case kCases[] = {
      {"missing", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {"nodir\\missing", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, FILEIO_NOT_FOUND,
       ERROR_PATH_NOT_FOUND},
      {"exists", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN_CREATE_SAFE, FILEIO_EXISTS,
       ERROR_FILE_EXISTS},
      {"exists", kReadWrite, FILEIO_OPEN, FILEIO_NO_PERMISSION, ERROR_ACCESS_DENIED},
      {"exists", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCK_MANDATORY, FILEIO_OPEN,
       FILEIO_LOCK_FAILED, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(Open(c.name, c.access, c.action), c.status);
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_FALSE(FileIO_DescIsOpen(&fd_));
    EXPECT_EQ(fd_.fileName, nullptr);
    EXPECT_EQ(fd_.flags, 0u);
  }
  EXPECT_EQ(FileIO_OpenPath(&fd_, nullptr, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(FileIOTest, PathLengthLimitIs259UnitsUnlessPrefixed) {
  std::string base = Win("");
  std::string at260 = base + std::string(260 - base.size(), 'n');
  EXPECT_EQ(FileIO_OpenPath(&fd_, at260.c_str(), kReadWrite, FILEIO_OPEN_CREATE),
            FILEIO_NAME_TOO_LONG);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(FileIO_OpenPath(&fd_, at260.substr(0, 259).c_str(), kReadWrite, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  FileIO_CloseDesc(&fd_);
  std::string prefixed = "\\\\?\\" + at260;
  EXPECT_EQ(FileIO_OpenPath(&fd_, prefixed.c_str(), kReadWrite, FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
}

TEST_F(FileIOTest, StatusTextsAndErrorMapping) {
  EXPECT_STREQ(FileIO_MsgError(FILEIO_EOF),
               "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file");
  EXPECT_STREQ(FileIO_ResultText(FILEIO_QUOTA_EXCEEDED), FileIO_ResultText(FILEIO_NO_SPACE));
  EXPECT_STREQ(FileIO_ResultText(FILEIO_SUCCESS), "Success");
  EXPECT_STREQ(FileIO_MsgError(static_cast<FileIOStatus>(13)),
               "@&!*@*@(msg.fileio.unknown)Unknown error");
  EXPECT_DEATH(FileIO_MsgError(FILEIO_ERROR_LAST), "NOT_IMPLEMENTED lib/file/fileIO:");
  struct Case {
    DWORD error;
    FileIOStatus status;
  };
  const Case kCases[] = {
      {0, FILEIO_SUCCESS},
      {ERROR_FILE_NOT_FOUND, FILEIO_NOT_FOUND},
      {ERROR_ACCESS_DENIED, FILEIO_NO_PERMISSION},
      {ERROR_NOT_ENOUGH_MEMORY, FILEIO_NO_SPACE},
      {ERROR_INVALID_USER_BUFFER, FILEIO_NO_SPACE},
      {ERROR_LOCK_VIOLATION, FILEIO_LOCK_FAILED},
      {ERROR_LOCK_FAILED, FILEIO_LOCK_FAILED},
      {ERROR_HANDLE_EOF, FILEIO_EOF},
      {ERROR_FILE_EXISTS, FILEIO_EXISTS},
      {ERROR_FILENAME_EXCED_RANGE, FILEIO_NAME_TOO_LONG},
      {ERROR_FILE_TOO_LARGE, FILEIO_FILE_TOO_BIG},
      {ERROR_OPERATION_ABORTED, FILEIO_CANCELLED},
      {ERROR_NOT_ENOUGH_QUOTA, FILEIO_QUOTA_EXCEEDED},
      {ERROR_DISK_FULL, FILEIO_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(FileIOErrorToStatus(c.error), c.status);
  }
}

TEST_F(FileIOTest, ReadBytesAtTheEndGivesEofWithTheCountRead) {
  Make("f", std::string(100, 'a'));
  ASSERT_EQ(Open("f", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_SetPosition(&fd_, 40, FILEIO_SEEK_BEGIN), 40);
  char buf[100];
  size_t actual = 0;
  EXPECT_EQ(FileIO_ReadBytes(&fd_, buf, sizeof buf, &actual), FILEIO_EOF);
  EXPECT_EQ(actual, 60u);
  EXPECT_EQ(FileIO_SetPosition(&fd_, -10, FILEIO_SEEK_END), 90);
  EXPECT_EQ(FileIO_SetPosition(&fd_, -100, FILEIO_SEEK_CURRENT), -1);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
}

TEST_F(FileIOTest, WriteThroughAReadOnlyHandleFailsWithItsStatus) {
  Make("f", "abc");
  ASSERT_EQ(Open("f", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  size_t actual = 99;
  EXPECT_EQ(FileIO_WriteBytes(&fd_, "xyz", 3, &actual), FILEIO_NO_PERMISSION);
  EXPECT_EQ(actual, 0u);
  EXPECT_FALSE(FileIO_SetLength(&fd_, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Contents("f"), "abc");
}

TEST_F(FileIOTest, ZeroLengthEntriesAreNotMistakenForAStalledWrite) {
  ASSERT_EQ(Open("f", kReadWrite, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
  IOVecEntry entries[] = {
      {const_cast<char *>("ab"), 2}, {nullptr, 0}, {const_cast<char *>("c"), 1}};
  size_t actual = 0;
  EXPECT_EQ(FileIO_WriteVector(&fd_, entries, 3, 3, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 3u);
  EXPECT_EQ(Contents("f"), "abc");
}

TEST_F(FileIOTest, VectorsMoveEveryEntryInOrder) {
  ASSERT_EQ(Open("f", kReadWrite, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
  char a[] = "0123";
  char b[] = "456789";
  IOVecEntry out[] = {{a, 4}, {b, 6}};
  size_t actual = 0;
  ASSERT_EQ(FileIO_WriteVectorAt(&fd_, out, 2, 5, 10, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(actual, 10u);
  EXPECT_EQ(Contents("f"), std::string(5, '\0') + "0123456789");
  EXPECT_EQ(FileIO_SetPosition(&fd_, 0, FILEIO_SEEK_CURRENT), 0);  // position not used
  char x[3];
  char y[7];
  IOVecEntry in[] = {{x, 3}, {y, 7}};
  ASSERT_EQ(FileIO_ReadVectorAt(&fd_, in, 2, 5, 10, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 7), "0123456789");
  ASSERT_EQ(FileIO_SetPosition(&fd_, 5, FILEIO_SEEK_BEGIN), 5);
  ASSERT_EQ(FileIO_ReadVector(&fd_, in, 2, 10, &actual), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(x, 3) + std::string(y, 7), "0123456789");
}

TEST_F(FileIOTest, PositionedVectorReadMeetingTheEndReadsOnAfterTheBytesRead) {
  Make("f", "abcdefghij");
  ASSERT_EQ(Open("f", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  struct Case {
    uint64_t offset;
    size_t first;
    size_t second;
    FileIOStatus status;
    size_t actual;
    const char *firstBytes;
  };
  const Case kCases[] = {
      // The first entry is short at the end; the second starts there and fails with EOF.
      {6, 8, 2, FILEIO_EOF, 4, "ghij"},
      // Past the end: the first call fails at once.
      {10, 4, 4, FILEIO_EOF, 0, ""},
      {0, 4, 4, FILEIO_SUCCESS, 8, "abcd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.offset);
    std::vector<char> x(c.first, '.');
    std::vector<char> y(c.second, '.');
    IOVecEntry in[] = {{x.data(), c.first}, {y.data(), c.second}};
    size_t actual = 99;
    EXPECT_EQ(FileIO_ReadVectorAt(&fd_, in, 2, c.offset, c.first + c.second, &actual), c.status);
    EXPECT_EQ(actual, c.actual);
    EXPECT_EQ(std::string(x.data(), strlen(c.firstBytes)), c.firstBytes);
  }
  char one[4];
  EXPECT_EQ(FileIO_ReadAt(&fd_, one, 4, 20), FILEIO_EOF);
}

/* One entry, the common transfer, takes a path of its own: it ends as the entries' rule says. */
TEST_F(FileIOTest, PositionedOneEntryReadEndsAsSeveralEntriesDo) {
  Make("f", "abcdefghij");
  ASSERT_EQ(Open("f", FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN), FILEIO_SUCCESS);
  struct Case {
    uint64_t offset;
    size_t length;
    FileIOStatus status;
    size_t actual;
    const char *bytes;
  };
  const Case kCases[] = {
      {2, 4, FILEIO_SUCCESS, 4, "cdef"},
      {6, 8, FILEIO_SUCCESS, 4, "ghij"},  // short at the end: the only entry is the short one
      {10, 4, FILEIO_EOF, 0, ""},
      {3, 0, FILEIO_SUCCESS, 0, ""},  // nothing to move, no call
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.offset);
    std::vector<char> x(c.length + 1, '.');
    IOVecEntry in[] = {{x.data(), c.length}};
    size_t actual = 99;
    EXPECT_EQ(FileIO_ReadVectorAt(&fd_, in, 1, c.offset, c.length, &actual), c.status);
    EXPECT_EQ(actual, c.actual);
    EXPECT_EQ(std::string(x.data(), c.actual), c.bytes);
  }
}

TEST_F(FileIOTest, SetLengthKeepsThePositionAndSizesFollow) {
  Make("f", "abcdef");
  ASSERT_EQ(Open("f", kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_SetPosition(&fd_, 2, FILEIO_SEEK_BEGIN), 2);
  EXPECT_TRUE(FileIO_SetLength(&fd_, 4));
  EXPECT_EQ(FileIO_SetPosition(&fd_, 0, FILEIO_SEEK_CURRENT), 2);
  EXPECT_EQ(FileIO_LengthOf(&fd_), 4);
  EXPECT_TRUE(FileIO_SetLength(&fd_, 8192));
  uint64_t size = 0;
  uint64_t alloced = 0;
  EXPECT_EQ(FileIO_QuerySizes(&fd_, &size, &alloced), FILEIO_SUCCESS);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(FileIO_FlushToDisk(&fd_), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_LengthByPath(Win("f").c_str()), 8192);
  EXPECT_EQ(FileIO_LengthByPath(Win("missing").c_str()), -1);
}

TEST_F(FileIOTest, DeleteOnCloseUnlinksAtTheLastClose) {
  ASSERT_EQ(Open("t", kReadWrite | FILEIO_OPEN_DELETE_ASAP | FILEIO_OPEN_SHARE_DELETE,
                 FILEIO_OPEN_CREATE),
            FILEIO_SUCCESS);
  FileIODesc second;
  FileIO_ResetDesc(&second);
  ASSERT_EQ(FileIO_OpenPath(&second, Win("t").c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_DELETE, FILEIO_OPEN),
            FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_CloseDesc(&fd_), FILEIO_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/t"));
  EXPECT_EQ(FileIO_CloseDesc(&second), FILEIO_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/t"));
}

TEST_F(FileIOTest, UnbufferedTransfersMustBeSectorAligned) {
  ASSERT_EQ(Open("u", kReadWrite | FILEIO_OPEN_UNBUFFERED, FILEIO_OPEN_CREATE), FILEIO_SUCCESS);
  alignas(512) static char block[1024];
  struct Case {
    const char *what;
    size_t bufferOffset;
    size_t count;
    uint64_t fileOffset;
    FileIOStatus status;
  };
  const Case kCases[] = {
      {"aligned", 0, 1024, 512, FILEIO_SUCCESS},
      {"buffer", 1, 512, 0, FILEIO_ERROR},
      {"length", 0, 100, 0, FILEIO_ERROR},
      {"offset", 0, 512, 100, FILEIO_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FileIO_WriteAt(&fd_, block + c.bufferOffset, c.count, c.fileOffset), c.status);
    if (c.status != FILEIO_SUCCESS) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(FileIO_LengthOf(&fd_), 1536);
}

TEST_F(FileIOTest, DenyWriteOpenRetriesWithinTheBudgetAgainstAnotherProcess) {
  Make("shared", "x");
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    FileIODesc held;
    FileIO_ResetDesc(&held);
    FileIOStatus status = FileIO_OpenPath(&held, Win("shared").c_str(),
                                          kReadWrite | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN);
    char c = status == FILEIO_SUCCESS ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(FileIOCreateRetry(&fd_, Win("shared").c_str(), kReadWrite, FILEIO_OPEN, 0, 1),
            FILEIO_CANCELLED);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(FileIO_OpenPath(&fd_, Win("shared").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  FileIO_CloseDesc(&fd_);
  EXPECT_EQ(Open("shared", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUSIVE_READ, FILEIO_OPEN_EMPTY),
            FILEIO_CANCELLED);
  EXPECT_EQ(Contents("shared"), "x");  // a refused truncating open leaves the data
  ASSERT_EQ(write(done[1], "q", 1), 1);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  EXPECT_EQ(Open("shared", kReadWrite | FILEIO_OPEN_EXCLUSIVE_WRITE, FILEIO_OPEN), FILEIO_SUCCESS);
}

TEST_F(FileIOTest, AtomicReplaceSwapsInTheTemporaryContent) {
  Make("d", "old");
  ASSERT_EQ(Open("d", kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);
  Make("d~", "stale");
  FileIODesc temp;
  FileIO_ResetDesc(&temp);
  ASSERT_EQ(FileIO_AtomicTempFile(&fd_, &temp), FILEIO_SUCCESS);
  EXPECT_STREQ(temp.fileName, (Win("d") + "~").c_str());
  ASSERT_EQ(FileIO_WriteBytes(&temp, "new!", 4, nullptr), FILEIO_SUCCESS);
  EXPECT_TRUE(FileIO_AtomicReplace(&temp, &fd_));
  EXPECT_FALSE(FileIO_DescIsOpen(&temp));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d~"));
  char buf[4];
  ASSERT_EQ(FileIO_ReadBytes(&fd_, buf, 4, nullptr), FILEIO_SUCCESS);
  EXPECT_EQ(std::string(buf, 4), "new!");
}

TEST_F(FileIOTest, AttachDerivesFlagsAndCheckAccessSeesReadOnly) {
  Make("ro", "x");
  std::filesystem::permissions(Scratch() + "/ro", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  std::u16string wide;
  for (char ch : Win("ro")) {
    wide += static_cast<char16_t>(ch);
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_NO_BUFFERING,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FileIO_AttachHandle(&fd_, h, GENERIC_READ, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(fd_.flags, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_DELETE_ASAP);
  EXPECT_EQ(FileIO_CheckAccess(Win("ro").c_str(), 0), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_CheckAccess(Win("ro").c_str(), FILEIO_OPEN_ACCESS_WRITE), FILEIO_ERROR);
  EXPECT_EQ(FileIO_CheckAccess(WinScratch().c_str(), FILEIO_OPEN_ACCESS_WRITE), FILEIO_SUCCESS);
  EXPECT_EQ(FileIO_CheckAccess(nullptr, 0), FILEIO_ERROR);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(FileIO_SizeFits(&fd_, 127 << 20));
  uint32_t sector = 0;
  EXPECT_TRUE(File_VolumeSectorSize(Win("ro").c_str(), &sector));
  EXPECT_EQ(sector, 512u);
}

}  // namespace

namespace {

TEST_F(FileIOTest, ACallThatFailsWithTheLastErrorZeroIsAGenericFailure) {
  Make("f", std::string(1024, 'a'));
  const char *kOps[] = {"read", "write", "flush"};
  for (const char *op : kOps) {
    SCOPED_TRACE(op);
    ASSERT_EQ(Open("f", kReadWrite, FILEIO_OPEN), FILEIO_SUCCESS);
    ASSERT_TRUE(StandIn_WriteState("faults", std::string(op) + " 0 " + Win("f") + "\n"));
    char buf[100] = {};
    FileIOStatus status = std::string(op) == "read"    ? FileIO_ReadAt(&fd_, buf, sizeof buf, 0)
                          : std::string(op) == "write" ? FileIO_WriteAt(&fd_, buf, sizeof buf, 0)
                                                       : FileIO_FlushToDisk(&fd_);
    EXPECT_EQ(status, FILEIO_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    FileIO_CloseDesc(&fd_);
  }
}

/*
 * Positioned vectors that go in fewer calls than entries: entries that follow each other in
 * memory in one call, and on an asynchronous descriptor (overlapped and unbuffered) entries of
 * whole, aligned pages in scatter/gather calls. The results are those of one call per entry.
 */
class FileIOPagedTest : public FileIOTest {
 protected:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kFileSize = 256 * kPage + 512;  // a sector past the first full call
  void SetUp() override {
    FileIOTest::SetUp();
    std::string data(kFileSize, '\0');
    for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    Make("p", data);
    contents_ = data;
    buffer_ = static_cast<char *>(std::aligned_alloc(kPage, kBufferPages * kPage));
  }
  void TearDown() override {
    std::free(buffer_);
    FileIOTest::TearDown();
  }
  /* Entries of the given page counts, laid out in the buffer last entry first (no two follow
   * each other in memory), or in order one after the other. */
  std::vector<IOVecEntry> Entries(const std::vector<size_t> &pages, bool inOrder = false) const {
    std::vector<IOVecEntry> entries;
    size_t at = inOrder ? 0 : kBufferPages * kPage;
    for (size_t n : pages) {
      at -= inOrder ? 0 : n * kPage;
      entries.push_back({buffer_ + at, n * kPage});
      at += inOrder ? n * kPage : 0;
    }
    return entries;
  }
  static std::string Joined(const std::vector<IOVecEntry> &entries, size_t bytes) {
    std::string out;
    for (const IOVecEntry &e : entries) {
      out.append(static_cast<const char *>(e.base), e.len);
    }
    return out.substr(0, bytes);
  }
  static constexpr size_t kBufferPages = 320;
  std::string contents_;
  char *buffer_ = nullptr;
};

TEST_F(FileIOPagedTest, ReadsMeetingTheEndGiveThePerEntryResults) {
  struct Case {
    const char *what;
    uint64_t offset;
    std::vector<size_t> pages;
    FileIOStatus status;
    size_t actual;
  };
  const Case kCases[] = {
      {"whole", 0, {2, 3, 1}, FILEIO_SUCCESS, 6 * kPage},
      {"a short entry, then the end", 254 * kPage, {2, 1, 1}, FILEIO_EOF, 2 * kPage + 512},
      {"short entry ends it", 254 * kPage, {2, 1}, FILEIO_SUCCESS, 2 * kPage + 512},
      {"one entry over two calls, short", 0, {300}, FILEIO_SUCCESS, kFileSize},
      {"the second call meets the end in an entry", 0, {257, 1}, FILEIO_EOF, kFileSize},
      {"the second call starts at the end", 512, {300}, FILEIO_SUCCESS, kFileSize - 512},
      {"the second call starts at the end, more follows", 512, {300, 1}, FILEIO_EOF,
       kFileSize - 512},
      {"past the end", 300 * kPage, {1}, FILEIO_EOF, 0},
  };
  struct Mode {
    const char *what;
    uint32_t async;
    bool inOrder;
  };
  const Mode kModes[] = {
      {"one call per entry", 0, false},
      {"entries in order in memory", 0, true},
      {"pages", FILEIO_ASYNCHRONOUS, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    size_t total = 0;
    for (size_t n : c.pages) {
      total += n * kPage;
    }
    for (const Mode &mode : kModes) {
      SCOPED_TRACE(mode.what);
      std::vector<IOVecEntry> entries = Entries(c.pages, mode.inOrder);
      ASSERT_EQ(
          Open("p", FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED | mode.async, FILEIO_OPEN),
          FILEIO_SUCCESS);
      std::memset(buffer_, '.', kBufferPages * kPage);
      size_t actual = 99;
      EXPECT_EQ(FileIO_ReadVectorAt(&fd_, entries.data(), static_cast<int32_t>(entries.size()),
                                    c.offset, total, &actual),
                c.status);
      EXPECT_EQ(actual, c.actual);
      std::string got = Joined(entries, total);
      EXPECT_EQ(got.substr(0, actual), contents_.substr(std::min<size_t>(c.offset, kFileSize), actual));
      EXPECT_EQ(got.substr(actual), std::string(total - actual, '.'));
      FileIO_CloseDesc(&fd_);
    }
  }
}

TEST_F(FileIOPagedTest, WrittenVectorsLandInOrderAndUnpagedEntriesStillComplete) {
  ASSERT_EQ(Open("p", kReadWrite | FILEIO_ASYNCHRONOUS, FILEIO_OPEN), FILEIO_SUCCESS);
  for (size_t i = 0; i < kBufferPages * kPage; i++) {
    buffer_[i] = static_cast<char>('A' + i % 23);
  }
  struct Case {
    const char *what;
    std::vector<IOVecEntry> entries;
    uint64_t offset;
  };
  const Case kCases[] = {
      {"pages over two calls", Entries({1, 270, 2}), 3 * kPage},
      // Sector-sized entries do not suit the scatter call: one waited call each.
      {"sectors", {{buffer_ + 512, 512}, {buffer_, 512}, {buffer_ + 2048, 1024}}, 1024},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    size_t total = 0;
    for (const IOVecEntry &e : c.entries) {
      total += e.len;
    }
    size_t actual = 0;
    ASSERT_EQ(FileIO_WriteVectorAt(&fd_, c.entries.data(), static_cast<int32_t>(c.entries.size()),
                                   c.offset, total, &actual),
              FILEIO_SUCCESS);
    EXPECT_EQ(actual, total);
    contents_.replace(c.offset, total, Joined(c.entries, total));
    EXPECT_EQ(Contents("p"), contents_);
  }
}

TEST_F(FileIOPagedTest, InjectedFaultsFailThePagedCallWithTheirStatus) {
  ASSERT_EQ(Open("p", kReadWrite | FILEIO_ASYNCHRONOUS, FILEIO_OPEN), FILEIO_SUCCESS);
  std::vector<IOVecEntry> entries = Entries({2, 2});
  struct Case {
    const char *op;
    DWORD error;
    FileIOStatus status;
  };
  const Case kCases[] = {
      {"read", ERROR_LOCK_VIOLATION, FILEIO_LOCK_FAILED},
      {"read", 0, FILEIO_ERROR},
      {"write", ERROR_NOT_ENOUGH_QUOTA, FILEIO_QUOTA_EXCEEDED},
      {"write", 0, FILEIO_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.error));
    ASSERT_TRUE(StandIn_WriteState("faults", std::string(c.op) + " " + std::to_string(c.error) +
                                                 " " + Win("p") + "\n"));
    bool write = std::string(c.op) == "write";
    auto run = [&](size_t *actual) {
      return write ? FileIO_WriteVectorAt(&fd_, entries.data(), 2, 0, 4 * kPage, actual)
                   : FileIO_ReadVectorAt(&fd_, entries.data(), 2, 0, 4 * kPage, actual);
    };
    size_t actual = 99;
    EXPECT_EQ(run(&actual), c.status);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(run(&actual), FILEIO_SUCCESS);  // the fault fired once
    EXPECT_EQ(actual, 4 * kPage);
  }
}

}  // namespace
