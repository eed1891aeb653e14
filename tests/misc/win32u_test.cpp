#include "misc/win32u.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"

namespace {

class Win32UTest : public StateDirTest {};

std::string Take(char *text) {
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

TEST_F(Win32UTest, TempPathIntoReportsSizesAndRefusesToCut) {
  ASSERT_TRUE(StandIn_WriteState("folders", "temp " + Scratch() + "/t\xc3\xa9mp\n"));
  std::string expected = WinScratch() + "\\t\xc3\xa9mp\\";
  EXPECT_EQ(Take(Win32U_GetTempPath()), expected);
  EXPECT_EQ(Win32U_GetTempPathInto(0, nullptr), expected.size() + 1);
  char buffer[300];
  EXPECT_EQ(Win32U_GetTempPathInto(sizeof buffer, buffer), expected.size());
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(Win32U_GetTempPathInto(static_cast<DWORD>(expected.size()), buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Win32UTest, UserNameIntoReportsTheNeededSize) {
  ASSERT_TRUE(StandIn_WriteState("username", "J\xc3\xbcrgen\n"));  // 7 bytes in UTF-8
  EXPECT_EQ(Take(Win32U_GetUserName()), "J\xc3\xbcrgen");
  struct Case {
    bool withBuffer;
    DWORD size;
    bool ok;
  };
  const Case kCases[] = {{false, 100, false}, {true, 0, false}, {true, 7, false}, {true, 8, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.size);
    char buffer[16] = {};
    DWORD size = c.size;
    EXPECT_EQ(Win32U_GetUserNameInto(c.withBuffer ? buffer : nullptr, &size), c.ok);
    EXPECT_EQ(size, 8u);
    if (c.ok) {
      EXPECT_EQ(std::string(buffer), "J\xc3\xbcrgen");
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
  }
}

TEST_F(Win32UTest, NamesFoldersAndModules) {
  ASSERT_TRUE(StandIn_WriteState("computername", "proxy.example.com\n"));
  EXPECT_EQ(Take(Win32U_GetComputerNameEx(ComputerNameDnsFullyQualified)), "proxy.example.com");
  EXPECT_EQ(Take(Win32U_GetComputerNameEx(ComputerNameNetBIOS)), "PROXY");
  char *folder = nullptr;
  EXPECT_EQ(Win32U_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                                   &folder),
            S_OK);
  EXPECT_EQ(Take(folder),
            Take(Win32U_GetFullPathName((root_ + "/state/ProgramData").c_str(), nullptr)));
  EXPECT_NE(Win32U_SHGetFolderPath(nullptr, CSIDL_APPDATA, nullptr, 0, &folder), S_OK);
  EXPECT_EQ(folder, nullptr);
  EXPECT_NE(Win32U_GetModuleHandle("kernel32.dll"), nullptr);
  EXPECT_EQ(Win32U_GetModuleHandle("nosuch.dll"), nullptr);
  EXPECT_TRUE(Take(Win32U_GetModuleFileName(nullptr)).ends_with("\\win32u_test"));
}

TEST_F(Win32UTest, LoadLibraryNeverLooksInTheCurrentDirectory) {
  // A planted copy in the current directory is not what a bare name loads; a full path to a
  // directory that holds the library loads that one.
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libssl.so.3", Scratch() + "/libssl.so.3");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(Scratch().c_str()), 0);
  HMODULE bare = Win32U_LoadLibrary("ssleay32.dll");
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(Take(Win32U_GetModuleFileName(bare)).find(WinScratch()), std::string::npos);
  HMODULE beside = Win32U_LoadLibrary((WinScratch() + "\\ssleay32.dll").c_str());
  ASSERT_NE(beside, nullptr);
  EXPECT_EQ(Take(Win32U_GetModuleFileName(beside)), WinScratch() + "\\libssl.so.3");
  EXPECT_NE(Win32U_LoadLibrary("advapi32"), nullptr);
  EXPECT_EQ(Win32U_LoadLibrary("newdev.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  FreeLibrary(beside);
  FreeLibrary(bare);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Win32UTest, DebugOutputEscapesTextThatIsNotPlainAscii) {
  Win32U_OutputDebugString("plain\n");
  Win32U_OutputDebugString("caf\xc3\xa9");
  Win32U_MessageBox(nullptr, "Stopped", "Kestor", MB_OK);
  std::string text;
  ASSERT_TRUE(StandIn_ReadState("debugoutput", &text));
  EXPECT_EQ(text, "plain\nWin32U_OutputDebugString: String with invalid encoding: caf\\C3\\A9");
  ASSERT_TRUE(StandIn_ReadState("messagebox", &text));
  EXPECT_EQ(text, "Kestor: Stopped\n");
}

}  // namespace

namespace {

TEST_F(Win32UTest, VersionExGivesTheServicePackTextAsUtf8) {
  // "Service Pack 1 é" in code page 1252, then a text that must be cut to 127 bytes.
  struct Case {
    const char *name;
    std::string csd;
    std::string expected;
  };
  const std::string longText = std::string(126, 'x') + "\xe9";
  const Case kCases[] = {
      {"plain", "Service Pack 1", "Service Pack 1"},
      {"code page text", "Service Pack 1 \xe9", "Service Pack 1 \xc3\xa9"},
      {"cut at a character", longText, std::string(126, 'x')},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn_WriteState("version", "major=6\nminor=1\ncsd=" + c.csd + "\n"));
    OSVERSIONINFOEXA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(Win32U_GetVersionEx(&info));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(std::string(info.szCSDVersion), c.expected);
  }
}

TEST_F(Win32UTest, VersionExStopsOnARecordOfAnotherSize) {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info + 1;
  EXPECT_DEATH(Win32U_GetVersionEx(&info), "VERIFY");
}

}  // namespace
