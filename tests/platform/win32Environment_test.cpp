/*
 * Checks the calls that report environment variables, folders, user and computer names, short
 * paths and debug output. Tests put their facts into the process environment or into state files,
 * make the call, and compare both the text and the returned count. The counts need care: as a rule
 * success leaves out the terminating NUL and a too small buffer gives the needed size with it.
 */
#include "win32/win32Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32Debug.h"
#include "win32/win32Path.h"

namespace {

class Win32EnvironmentTest : public StateDirTest {};

TEST_F(Win32EnvironmentTest, EnvironmentVariablesIgnoreCaseAndReportSizes) {
  // The variable belongs to the whole test process, not to the state directory, so the test
  // removes it itself.
  setenv("KESTOR_TEST_VAR", "value", 1);
  char16_t buffer[16];
  EXPECT_EQ(GetEnvironmentVariableW(u"kestor_test_var", buffer, 16), 5u);
  EXPECT_EQ(std::u16string(buffer), u"value");
  // "value" has 5 characters: a buffer of 16 returned 5 above, while one of 5 lacks room for the
  // NUL and returns the 6 it needs.
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTOR_TEST_VAR", buffer, 5), 6u);  // needs the NUL
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTOR_TEST_VAR", nullptr, 0), 6u);
  unsetenv("KESTOR_TEST_VAR");
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTOR_TEST_VAR", buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST_F(Win32EnvironmentTest, FoldersComeFromTheStateInWindowsForm) {
  char16_t path[MAX_PATH];
  // Without a line the folders live in the state directory; missing ones are made on request.
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path),
            HResultFromWin32(ERROR_PATH_NOT_FOUND));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), StandIn_WindowsPath(root_ + "/state/AppData/Roaming"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/state/AppData/Roaming"));
  // A folder number that is not served is a bad argument, distinct from a known folder that does
  // not exist yet.
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x28, nullptr, 0, path), E_INVALIDARG);

  ASSERT_TRUE(
      StandIn_WriteState("folders", "commonappdata " + Scratch() + "\ntemp " + Scratch() + "/t\n"));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::u16string(path), StandIn_Widen(WinScratch()));
  // Backslash, 't' and the closing backslash add 3 characters; the call with the short buffer also
  // counts the NUL, hence 4.
  EXPECT_EQ(GetTempPathW(MAX_PATH, path), WinScratch().size() + 3);
  EXPECT_EQ(std::u16string(path), StandIn_Widen(WinScratch() + "\\t\\"));
  EXPECT_EQ(GetTempPathW(3, path), WinScratch().size() + 4);
}

TEST_F(Win32EnvironmentTest, UserAndComputerNames) {
  ASSERT_TRUE(StandIn_WriteState("username", "backup-operator\n"));
  ASSERT_TRUE(StandIn_WriteState("computername", "proxyhost-with-long-name.example.com\n"));
  char16_t buffer[64];
  DWORD size = 4;
  EXPECT_FALSE(GetUserNameW(buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // "backup-operator" is 15 characters plus the NUL. The failed call stores the needed size, so
  // the retry can pass the same variable.
  EXPECT_EQ(size, 16u);
  ASSERT_TRUE(GetUserNameW(buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"backup-operator");

  struct Case {
    COMPUTER_NAME_FORMAT format;
    const char16_t *name;
  };
  // The NetBIOS form is the first 15 characters of the host name in upper case; the DNS forms
  // split the full name at its first dot.
  const Case kCases[] = {
      {ComputerNameNetBIOS, u"PROXYHOST-WITH-"},
      {ComputerNameDnsHostname, u"proxyhost-with-long-name"},
      {ComputerNameDnsDomain, u"example.com"},
      {ComputerNameDnsFullyQualified, u"proxyhost-with-long-name.example.com"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    size = 0;
    EXPECT_FALSE(GetComputerNameExW(c.format, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // For example.com the failed call asks for 12 with the NUL, and the successful one reports 11
    // without it.
    EXPECT_EQ(size, std::u16string(c.name).size() + 1);
    ASSERT_TRUE(GetComputerNameExW(c.format, buffer, &size));
    EXPECT_EQ(size, std::u16string(c.name).size());
    EXPECT_EQ(std::u16string(buffer), c.name);
  }
}

TEST_F(Win32EnvironmentTest, ShortPathsUseRegisteredAliasesElseTheLongForm) {
  std::filesystem::create_directories(Scratch() + "/Program Files/Some Dir");
  // A tab separates the long path from the alias of its last component. Lookup ignores case, and
  // "Some Dir", which has no alias, stays long.
  ASSERT_TRUE(StandIn_WriteState("shortnames", WinScratch() + "\\Program Files\tPROGRA~1\n"));
  std::u16string longPath = StandIn_Widen(WinScratch() + "\\program files\\Some Dir");
  char16_t out[MAX_PATH];
  DWORD n = GetShortPathNameW(longPath.c_str(), out, MAX_PATH);
  EXPECT_EQ(std::u16string(out), StandIn_Widen(WinScratch() + "\\PROGRA~1\\Some Dir"));
  EXPECT_EQ(n, std::u16string(out).size());
  EXPECT_EQ(GetShortPathNameW(longPath.c_str(), out, 3), n + 1);
  // The path has to exist: a missing one is an error and is not handed back unchanged.
  std::u16string missing = StandIn_Widen(WinScratch() + "\\missing");
  EXPECT_EQ(GetShortPathNameW(missing.c_str(), out, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32EnvironmentTest, DebugOutputAndMessageBoxesAreRecorded) {
  OutputDebugStringA("line one\n");
  // Nobody has to answer the box: it returns IDOK and leaves caption and text in the state.
  EXPECT_EQ(MessageBoxW(nullptr, u"text", u"caption", MB_OK), IDOK);
  std::string text;
  ASSERT_TRUE(StandIn_ReadState("debugoutput", &text));
  EXPECT_EQ(text, "line one\n");
  ASSERT_TRUE(StandIn_ReadState("messagebox", &text));
  EXPECT_EQ(text, "caption: text\n");
}

}  // namespace
