#include "kestor/kestorCreate.h"
#include "kestor/kestorPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(KestorPath, CredentialBearingPathsLoseTheirQueryAndSessionId) {
  struct Case {
    const char *path;
    const char *printed;
  };
  const Case kCases[] = {
      {"zela-nfc://[ds1] vm/vm.sprx@esx.example:902!52 9a 1b",
       "zela-nfc://[ds1] vm/vm.sprx@esx.example:902"},
      {"ZELA-NFCSSL://d@h:902?ticket=abc!sid", "ZELA-NFCSSL://d@h:902"},
      {"authd://u@h:902!x?y", "authd://u@h:902"},
      {"ha-nfc://a@b:1?q", "ha-nfc://a@b:1"},
      {"ha-nfcssl://a@b:1!", "ha-nfcssl://a@b:1"},
      /* The cut starts only after the ':' that follows the first at sign. */
      {"zela-nfc://x!y@h:902!sid", "zela-nfc://x!y@h:902"},
      /* Unchanged: no at sign, no ':' after it, another scheme. */
      {"zela-nfc://disk!sid", "zela-nfc://disk!sid"},
      {"zela-nfc://disk@host!sid", "zela-nfc://disk@host!sid"},
      {"nbd://d@h:1!sid", "nbd://d@h:1!sid"},
      {"C:\\vms\\disk@1:2!3.sprx", "C:\\vms\\disk@1:2!3.sprx"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    char *printable = KestorPrintablePath(c.path);
    EXPECT_STREQ(c.printed, printable);
    free(printable);
    std::string inPlace = c.path;
    KestorScrubPath(inPlace.data());
    EXPECT_STREQ(c.printed, inPlace.c_str());
  }
  KestorScrubPath(nullptr);
}

TEST(KestorPath, ExtentNamesResolveAgainstTheirDescriptorsDirectory) {
  struct Case {
    const char *base;
    const char *name;
    bool full;
    KestorError expected;
    const char *path;
  };
  const Case kCases[] = {
      {"C:\\vms\\disk.sprx", "disk-flat.img", false, KESTOR_SUCCESS, "C:\\vms\\disk-flat.img"},
      {"C:\\vms\\disk.sprx", "D:\\other\\x.img", false, KESTOR_SUCCESS, "D:\\other\\x.img"},
      {"C:\\vms\\disk.sprx", "sub\\..\\x.img", true, KESTOR_SUCCESS, "C:\\vms\\x.img"},
      {"C:\\disk.sprx", "x.img", false, KESTOR_SUCCESS, "C:\\x.img"},
      {"D:\\a\\b.sprx", "D:\\a\\.\\c.img", true, KESTOR_SUCCESS, "D:\\a\\c.img"},
      {"vms\\disk.sprx", "x.img", false, KESTOR_INVAL, nullptr},  // relative name, relative base
      {nullptr, "x.img", true, KESTOR_INVAL, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    char *path = nullptr;
    EXPECT_EQ(c.expected, KestorResolveExtentPath(c.base, c.name, c.full, &path));
    EXPECT_STREQ(c.path, path);
    free(path);
  }
  char *path = nullptr;
  EXPECT_EQ(KESTOR_SUCCESS, KestorResolveExtentPathCopy("C:\\vms\\d.sprx", "a\\..\\b", &path));
  EXPECT_STREQ("C:\\vms\\a\\..\\b", path);  // not made full
  free(path);
}

TEST(KestorPathTest, SplitMemberNamesCarryTheirNumberBeforeTheExtension) {
  struct Case {
    const char *name;
    uint32_t index;
    const char *member;
  };
  const Case kCases[] = {
      {"C:\\vms\\disk.dsk", 0, "C:\\vms\\disk.dsk"},
      {"C:\\vms\\disk.dsk", 1, "C:\\vms\\disk-02.dsk"},
      {"C:\\vms\\disk.dsk", 10, "C:\\vms\\disk-11.dsk"},
      {"C:\\vms\\disk.dsk.REDO", 1, "C:\\vms\\disk-02.dsk.REDO"},
      {"C:\\vms\\disk.REDO", 1, "C:\\vms\\disk-02.REDO"},
      {"C:\\v.ms\\disk", 2, "C:\\v.ms\\disk-03"},  // a dot of the directory is no extension
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.member);
    char *member = KestorSplitExtentName(c.name, c.index);
    EXPECT_STREQ(c.member, member);
    free(member);
  }
}

}  // namespace
