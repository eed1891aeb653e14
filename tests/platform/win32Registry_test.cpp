#include "win32/win32Registry.h"

#include <gtest/gtest.h>

#include "support/stateDir.h"

namespace {

class Win32RegistryTest : public StateDirTest {};

TEST_F(Win32RegistryTest, ValuesPersistAcrossHandlesIgnoringCase) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Co\\Sub", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const char16_t text[] = u"abc";
  ASSERT_EQ(
      RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
      ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\CO\\sub", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 2;
  BYTE small[2];
  EXPECT_EQ(RegQueryValueExW(key, u"NAME", nullptr, &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  char16_t out[8];
  size = sizeof out;
  ASSERT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, reinterpret_cast<BYTE *>(out), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(out), u"abc");
  char narrow[8];
  size = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE *>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(RegQueryValueExW(key, u"other", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\None", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32RegistryTest, VolatileKeyVanishesAtTheNextBoot) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Co\\volatile", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Co\\volatile", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // A key made under another boot id is gone; its parent stays.
  ASSERT_TRUE(StandIn_WriteState("registry/hklm/software/co/volatile/.key", "volatile other"));
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Co\\volatile", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Co", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
