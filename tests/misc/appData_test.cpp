/*
 * Checks that the application data paths are joined under the configured base folders and that the
 * folders are created along the way. The fixture redirects both bases into a scratch directory.
 * Results are compared as backslash paths, while the directories themselves are looked up through
 * forward-slash paths. The registry test then points the common folder elsewhere and expects that
 * value to win over the configured one.
 */
#include "misc/appData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "misc/win32u.h"
#include "productState/productState.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

class AppDataTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // A fatal failure here keeps the test body from running, so no test works on folders that were
    // not redirected.
    ASSERT_TRUE(StandIn_WriteState("folders", "appdata " + Scratch() + "/roaming\ncommonappdata " +
                                                  Scratch() + "/programdata\n"));
  }
};

// Takes ownership: the text is freed here, so the pointer must not be used afterwards. NULL turns
// into "(null)" because a std::string cannot be built from a null pointer.
std::string Take(char *text) {
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

TEST_F(AppDataTest, FoldersAreMadeAndFilesJoined) {
  std::string shortName = ProductState_ShortProductName();
  struct Case {
    char *(*fn)(const char *);
    const char *file;
    std::string path;
  };
  const Case kCases[] = {
      {AppData_UserFilePath, "config.ini", WinScratch() + "\\roaming\\Orbalt\\config.ini"},
      {AppData_UserFilePath, nullptr, WinScratch() + "\\roaming\\Orbalt"},
      {AppData_CommonFilePath, "hotAddLock.dat",
       WinScratch() + "\\programdata\\Orbalt\\hotAddLock.dat"},
      {AppData_CommonFilePath, nullptr, WinScratch() + "\\programdata\\Orbalt"},
      {AppData_ProductFilePath, "settings.ini",
       WinScratch() + "\\programdata\\Orbalt\\" + shortName + "\\settings.ini"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Take(c.fn(c.file)), c.path);
  }
  EXPECT_TRUE(std::filesystem::is_directory(Scratch() + "/roaming/Orbalt"));
  EXPECT_TRUE(std::filesystem::is_directory(Scratch() + "/programdata/Orbalt/" + shortName));
}

TEST_F(AppDataTest, RegistryValueNamesTheCommonFolder) {
  HKEY key;
  ASSERT_EQ(Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, ProductState_RegistryKey(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string value = StandIn_Widen(WinScratch() + "\\elsewhere");
  // The size is in bytes and includes the terminator, so n characters need (n + 1) * 2.
  ASSERT_EQ(
      RegSetValueExW(key, u"AppDataPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
      ERROR_SUCCESS);
  RegCloseKey(key);
  std::filesystem::create_directory(Scratch() + "/elsewhere");
  EXPECT_EQ(Take(AppData_GetCommonDir()), WinScratch() + "\\elsewhere\\Orbalt");
  // A folder that cannot be made gives NULL.
  std::filesystem::remove(Scratch() + "/elsewhere/Orbalt");
  // Orbalt had to go first, since remove deletes only an empty directory.
  std::filesystem::remove(Scratch() + "/elsewhere");
  EXPECT_EQ(AppData_GetCommonDir(), nullptr);
}

}  // namespace
