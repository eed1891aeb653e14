#include "win32/win32Volume.h"

#include <gtest/gtest.h>

#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

class Win32VolumeTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("diskvolumes",
                                   "\\\\?\\Volume{a}\\ 1:0:100 2:0:50\n\\\\?\\Volume{b}\\ none\n"));
  }
};

TEST_F(Win32VolumeTest, EnumerationAndExtents) {
  char16_t name[261];
  HANDLE find = FindFirstVolumeW(name, 261);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(name), u"\\\\?\\Volume{a}\\");
  ASSERT_TRUE(FindNextVolumeW(find, name, 261));
  EXPECT_FALSE(FindNextVolumeW(find, name, 261));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindVolumeClose(find);

  HANDLE v = CreateFileW(u"\\\\?\\Volume{a}", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  VOLUME_DISK_EXTENTS one;
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &one,
                               sizeof one, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(one.NumberOfDiskExtents, 2u);
  EXPECT_EQ(one.Extents[0].DiskNumber, 1u);
  // Lock needs a handle with access.
  EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(v);

  v = CreateFileW(u"\\\\?\\Volume{b}", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeviceIoControl(v, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &one,
                               sizeof one, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(v);
}

TEST_F(Win32VolumeTest, LockIsExclusiveAndReleasedAtClose) {
  DWORD got = 0;
  HANDLE first = CreateFileW(u"\\\\?\\Volume{a}", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE second = CreateFileW(u"\\\\?\\Volume{a}", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(DeviceIoControl(first, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(first, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  std::string state;
  ASSERT_TRUE(StandIn_ReadState("diskvolumes.state/{a}", &state));
  EXPECT_NE(state.find("dismounted"), std::string::npos);
  EXPECT_FALSE(DeviceIoControl(second, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeviceIoControl(second, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  CloseHandle(first);
  EXPECT_TRUE(DeviceIoControl(second, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr));
  CloseHandle(second);
  EXPECT_EQ(CreateFileW(u"\\\\.\\PhysicalDrive9", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
