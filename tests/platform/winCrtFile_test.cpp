#include "win32/winCrtFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32File.h"
#include "win32/winCrt.h"

namespace {

class WinCrtFileTest : public StateDirTest {
 protected:
  std::u16string W(const std::string &name) const {
    return StandIn_Widen(WinScratch() + "\\" + name);
  }
  std::string Host(const std::string &name) const { return Scratch() + "/" + name; }
};

std::string ReadAll(FILE *file) {
  std::string text;
  char buffer[3];  // small, so that line ends and CRs straddle the reads
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

TEST_F(WinCrtFileTest, TextModeReadsCrLfAsLfAndStopsAtCtrlZ) {
  struct Case {
    const char *name;
    const char16_t *mode;
    std::string bytes;
    std::string expected;
  };
  const Case kCases[] = {
      {"crlf", u"r", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr stays", u"rt", "a\rb\r", "a\rb\r"},
      {"cr cr lf", u"r", "a\r\r\nb", "a\r\nb"},
      {"ctrl-z ends", u"r",
       "ab\r\n\x1A"
       "after",
       "ab\n"},
      {"binary keeps all", u"rb",
       "a\r\n\x1A"
       "b",
       "a\r\n\x1A"
       "b"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("t.txt", c.bytes);
    FILE *file = WinCrt_wfopen(W("t.txt").c_str(), c.mode);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file), c.expected);
    EXPECT_EQ(fclose(file), 0);
  }
}

TEST_F(WinCrtFileTest, TextModeWritesLfAsCrLfAndAppendsAtTheEnd) {
  FILE *file = WinCrt_wfopen(W("w.txt").c_str(), u"w");
  ASSERT_NE(file, nullptr);
  fputs("one\ntwo\n", file);
  ASSERT_EQ(fclose(file), 0);
  EXPECT_EQ(ReadScratch("w.txt"), "one\r\ntwo\r\n");

  file = WinCrt_wfopen(W("w.txt").c_str(), u"ab");
  ASSERT_NE(file, nullptr);
  fputs("three\n", file);
  ASSERT_EQ(fclose(file), 0);
  EXPECT_EQ(ReadScratch("w.txt"), "one\r\ntwo\r\nthree\n");
}

TEST_F(WinCrtFileTest, SeekToTheEndMeasuresTheFileAndRewindReadsAgain) {
  WriteScratch("s.txt", "ab\r\ncd");
  FILE *file = WinCrt_wfopen(W("s.txt").c_str(), u"r");
  ASSERT_NE(file, nullptr);
  char c = static_cast<char>(fgetc(file));
  EXPECT_EQ(c, 'a');
  ASSERT_EQ(fseeko(file, 0, SEEK_END), 0);
  EXPECT_EQ(ftello(file), 6);
  ASSERT_EQ(fseeko(file, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(file), "ab\ncd");
  fclose(file);
}

TEST_F(WinCrtFileTest, OpenFailuresGiveWindowsErrnoNumbers) {
  WriteScratch("ro.txt", "x");
  chmod(Host("ro.txt").c_str(), 0444);
  WriteScratch("exists.txt", "x");
  std::filesystem::create_directories(Host("dir"));
  struct Case {
    const char *name;
    std::u16string path;
    const char16_t *mode;
    int errorNumber;
    DWORD lastError;
  };
  const Case kCases[] = {
      {"missing", W("missing.txt"), u"r", WINCRT_ENOENT, ERROR_FILE_NOT_FOUND},
      {"missing directory", W("nodir\\f.txt"), u"w", WINCRT_ENOENT, ERROR_PATH_NOT_FOUND},
      {"read-only for write", W("ro.txt"), u"r+", WINCRT_EACCES, ERROR_ACCESS_DENIED},
      {"directory", W("dir"), u"r", WINCRT_EACCES, ERROR_ACCESS_DENIED},
      {"bad mode", W("exists.txt"), u"rq", WINCRT_EINVAL, ERROR_SUCCESS},
      {"text and binary", W("exists.txt"), u"rbt", WINCRT_EINVAL, ERROR_SUCCESS},
      {"unmapped drive", u"Q:\\f.txt", u"r", WINCRT_ENOENT, ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    *WinCrt_errno() = 0;
    EXPECT_EQ(WinCrt_wfopen(c.path.c_str(), c.mode), nullptr);
    EXPECT_EQ(*WinCrt_errno(), c.errorNumber);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
}

TEST_F(WinCrtFileTest, OpenTakesCreateFlagsAndHonoursShareModes) {
  struct Case {
    const char *name;
    int flags;
    int pmode;
    bool exists;
    int errorNumber;  // 0: opens
  };
  const Case kCases[] = {
      {"open existing", WINCRT_O_RDONLY, 0, true, 0},
      {"open missing", WINCRT_O_RDONLY, 0, false, WINCRT_ENOENT},
      {"create", WINCRT_O_WRONLY | WINCRT_O_CREAT, 0666, false, 0},
      {"create excl on existing", WINCRT_O_RDWR | WINCRT_O_CREAT | WINCRT_O_EXCL, 0666, true,
       WINCRT_EEXIST},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Host("o.bin"));
    if (c.exists) {
      WriteScratch("o.bin", "x");
    }
    int fd = WinCrt_wopen(W("o.bin").c_str(), c.flags, c.pmode);
    if (c.errorNumber == 0) {
      ASSERT_GE(fd, 3);
      EXPECT_EQ(WinCrt_close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(*WinCrt_errno(), c.errorNumber);
    }
  }
  EXPECT_EQ(WinCrt_close(1234), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_EBADF);

  // A new file without write permission is read-only, but its own descriptor was opened.
  int fd = WinCrt_wopen(W("new-ro.bin").c_str(), WINCRT_O_WRONLY | WINCRT_O_CREAT, WINCRT_S_IREAD);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(WinCrt_wopen(W("new-ro.bin").c_str(), WINCRT_O_WRONLY, 0), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_EACCES);
  WinCrt_close(fd);

  // The runtime shares read and write, never delete.
  WriteScratch("held.bin", "x");
  fd = WinCrt_wopen(W("held.bin").c_str(), WINCRT_O_RDONLY, 0);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(WinCrt_wunlink(W("held.bin").c_str()), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_EACCES);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  WinCrt_close(fd);
  EXPECT_EQ(WinCrt_wunlink(W("held.bin").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(Host("held.bin")));
}

TEST_F(WinCrtFileTest, UnlinkRefusesReadOnlyFilesAndDirectories) {
  WriteScratch("ro.txt", "x");
  chmod(Host("ro.txt").c_str(), 0444);
  std::filesystem::create_directories(Host("dir"));
  struct Case {
    const char *name;
    std::u16string path;
    int errorNumber;
  };
  const Case kCases[] = {
      {"read-only", W("ro.txt"), WINCRT_EACCES},
      {"directory", W("dir"), WINCRT_EACCES},
      {"missing", W("missing"), WINCRT_ENOENT},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WinCrt_wunlink(c.path.c_str()), -1);
    EXPECT_EQ(*WinCrt_errno(), c.errorNumber);
  }
}

TEST_F(WinCrtFileTest, StatReportsWindowsModesSizesAndDrive) {
  WriteScratch("f.txt", "12345");
  WriteScratch("run.EXE", "x");
  WriteScratch("ro.txt", "x");
  chmod(Host("ro.txt").c_str(), 0444);
  std::filesystem::create_directories(Host("dir"));
  struct Case {
    const char *name;
    uint16_t mode;
    int64_t size;
  };
  const Case kCases[] = {
      {"f.txt", WINCRT_S_IFREG | 0666, 5},  {"run.EXE", WINCRT_S_IFREG | 0777, 1},
      {"ro.txt", WINCRT_S_IFREG | 0444, 1}, {"dir", WINCRT_S_IFDIR | 0777, 0},
      {"F.TXT", WINCRT_S_IFREG | 0666, 5},  // a name in another case is the same file
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WinCrt_stat64 st;
    ASSERT_EQ(WinCrt_wstat64(W(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_dev, 2u);  // C:
    EXPECT_GT(st.st_mtime64, 0);
  }
  WinCrt_stat64 st;
  EXPECT_EQ(WinCrt_wstat64(W("missing").c_str(), &st), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOENT);
}

TEST_F(WinCrtFileTest, FullPathIsLexicalAndHonoursTheBufferSize) {
  std::u16string root = StandIn_Widen(WinScratch());
  char16_t *full = WinCrt_wfullpath(nullptr, (root + u"\\a\\.\\b\\..\\c.").c_str(), 0);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::u16string(full), root + u"\\a\\c");
  free(full);

  char16_t small[8];
  EXPECT_EQ(WinCrt_wfullpath(small, root.c_str(), sizeof small / sizeof small[0]), nullptr);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ERANGE);
  char16_t exact[5];
  ASSERT_NE(WinCrt_wfullpath(exact, u"C:\\x", 5), nullptr);  // NUL included
  EXPECT_EQ(WinCrt_wfullpath(exact, u"C:\\x", 4), nullptr);
}

TEST_F(WinCrtFileTest, CurrentDirectoryOfEachDrive) {
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(Scratch());
  char16_t *current = WinCrt_wgetdcwd(0, nullptr, 0);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::u16string(current), StandIn_Widen(WinScratch()));
  free(current);
  char16_t *c = WinCrt_wgetdcwd(3, nullptr, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::u16string(c), StandIn_Widen(WinScratch()));
  free(c);

  std::ofstream(root_ + "/state/drives") << "D: " << Scratch() << "\n";
  char16_t buffer[4];
  ASSERT_NE(WinCrt_wgetdcwd(4, buffer, 4), nullptr);
  EXPECT_EQ(std::u16string(buffer), u"D:\\");
  EXPECT_EQ(WinCrt_wgetdcwd(4, buffer, 3), nullptr);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ERANGE);
  EXPECT_EQ(WinCrt_wgetdcwd(17, buffer, 4), nullptr);  // Q: is not mapped
  EXPECT_EQ(*WinCrt_errno(), WINCRT_EACCES);
  std::filesystem::current_path(saved);
}

}  // namespace
