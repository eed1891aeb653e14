#include "win32/win32Stdio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/stateDir.h"
#include "win32/win32.h"
#include "win32/winCrt.h"

namespace {

class Win32StdioTest : public StateDirTest {
 protected:
  std::u16string Wide(const std::string &name) const {
    std::string win = WinScratch() + "\\" + name;
    return std::u16string(win.begin(), win.end());
  }
  std::string Bytes(const std::string &name) const {
    std::ifstream in(Scratch() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string ReadAll(const std::string &name, const char16_t *mode) const {
    FILE *f = _wfopen(Wide(name).c_str(), mode);
    EXPECT_NE(f, nullptr);
    std::string out;
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;) {
      out += static_cast<char>(c);
    }
    if (f != nullptr) {
      fclose(f);
    }
    return out;
  }
};

TEST_F(Win32StdioTest, TextModeReadsAndWritesWindowsLines) {
  std::ofstream(Scratch() + "/in", std::ios::binary) << "a\r\nb\rc\r\n\x1Atail";
  struct Case {
    const char16_t *mode;
    std::string read;
  };
  const Case kCases[] = {
      {u"r", "a\nb\rc\n"},
      {u"rt", "a\nb\rc\n"},
      {u"rb", "a\r\nb\rc\r\n\x1Atail"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.mode, c.mode + std::char_traits<char16_t>::length(c.mode)));
    EXPECT_EQ(ReadAll("in", c.mode), c.read);
  }

  FILE *f = _wfopen(Wide("out").c_str(), u"w");
  ASSERT_NE(f, nullptr);
  fputs("x\ny\n", f);
  fclose(f);
  EXPECT_EQ(Bytes("out"), "x\r\ny\r\n");

  // A text stream rewinds to the file's first byte.
  f = _wfopen(Wide("in").c_str(), u"r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'a');
  rewind(f);
  EXPECT_EQ(fgetc(f), 'a');
  fclose(f);
}

TEST_F(Win32StdioTest, FailuresSetTheRuntimesErrno) {
  EXPECT_EQ(_wfopen(Wide("missing").c_str(), u"r"), nullptr);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOENT);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
