/* Raw disks of the device table and the settable file faults of the Win32 stand-in. */
#include "win32/win32Disk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32File.h"
#include "win32/win32Volume.h"

namespace {

// The instance id and the interface path below name the same disk: the path is the id in lower
// case with '#' for the backslash, plus a prefix and a class GUID. Change both together.
constexpr char kDiskId[] = "SCSI\\DISK&VEN_ACME&PROD_LUN\\1&2&0&000100";
constexpr char16_t kInterface[] =
    u"\\\\?\\scsi#disk&ven_acme&prod_lun#1&2&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
// 16777216 bytes, or 32768 sectors of 512; the geometry, length and identify checks derive their
// numbers from it.
constexpr size_t kDiskBytes = 16 * 1024 * 1024;

// Gives each test a device table with one disk, number 3, backed by the scratch file lun0. The
// open handle lives in handle_, so that TearDown can close it when an assertion ends a test early.
class Win32DiskTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    WriteScratch("lun0", std::string(kDiskBytes, '\0'));
    SetDevices(" sector=512");
  }
  void TearDown() override {
    // A test that closes the handle itself must put INVALID_HANDLE_VALUE back or open again,
    // otherwise it would be closed a second time here.
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
    StateDirTest::TearDown();
  }
  void SetDevices(const std::string &extra) {
    // One table line; `extra` is appended right after the file path and so has to start with a
    // space. Tests call this again to give the same disk other properties, and open it afterwards.
    ASSERT_TRUE(StandIn_WriteState("devices", std::string("0 SCSI ") + kDiskId + " drive=3 file=" +
                                                  Scratch() + "/lun0" + extra + "\n"));
  }
  HANDLE Open(const char16_t *name, DWORD flags = 0) {
    // OPEN_EXISTING creates nothing, so an unknown device name fails here. The result replaces
    // handle_ without closing the old one; callers close first.
    handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, flags, nullptr);
    return handle_;
  }
  std::u16string WinFile(const std::string &name) const {
    return StandIn_Widen(WinScratch() + "\\" + name);
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Win32DiskTest, EveryNameOfTheDiskOpensItsBackingFile) {
  // Letter case and the Global prefix make no difference, and the interface path leads to the same
  // disk as its number.
  const char16_t *kNames[] = {u"\\\\.\\PhysicalDrive3", u"\\\\.\\physicaldrive3",
                              u"\\\\.\\Global\\PhysicalDrive3", kInterface};
  for (const char16_t *name : kNames) {
    SCOPED_TRACE(StandIn_Narrow(name));
    ASSERT_NE(Open(name), INVALID_HANDLE_VALUE);
    // The handle is synchronous; the OVERLAPPED only carries the position, and the write is
    // finished on return.
    OVERLAPPED at = {};
    at.Offset = 4096;
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(handle_, "disk", 4, &done, &at));
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadScratch("lun0").substr(4096, 4), "disk");
  }
}

TEST_F(Win32DiskTest, OtherDriveNumbersAndFormsAreNotFound) {
  // No such number, no number at all, a trailing letter, and 30, which merely begins with the
  // existing 3: the number must match as a whole.
  const char16_t *kNames[] = {u"\\\\.\\PhysicalDrive4", u"\\\\.\\PhysicalDrive", u"\\\\.\\PhysicalDrive3x",
                              u"\\\\.\\Global\\PhysicalDrive30"};
  for (const char16_t *name : kNames) {
    SCOPED_TRACE(StandIn_Narrow(name));
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(Win32DiskTest, DeviceNamesAreNeitherDeletedNorMoved) {
  const char16_t *kNames[] = {u"\\\\.\\PhysicalDrive3", u"\\\\.\\Global\\PhysicalDrive3",
                              kInterface};
  // An ordinary file as the source shows that a device name is refused as the target of a move
  // too, even with MOVEFILE_REPLACE_EXISTING.
  std::u16string file = WinFile("plain");
  WriteScratch("plain", "x");
  for (const char16_t *name : kNames) {
    SCOPED_TRACE(StandIn_Narrow(name));
    // Clears the error left by the previous name, so that the first check sees the one from
    // DeleteFileW.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(DeleteFileW(name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExW(name, WinFile("moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExW(file.c_str(), name, MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_EQ(ReadScratch("lun0").size(), kDiskBytes) << "the backing file stays";
  EXPECT_EQ(ReadScratch("plain"), "x");
}

TEST_F(Win32DiskTest, NoBufferingChecksTheDisksSectorSize) {
  SetDevices(" sector=4096");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3", FILE_FLAG_NO_BUFFERING), INVALID_HANDLE_VALUE);
  // Buffer address and count both fit 4096-byte sectors, which leaves the offset as the only thing
  // wrong in the first read: 512 would do for 512-byte sectors but not for these.
  void *buffer = std::aligned_alloc(4096, 8192);
  OVERLAPPED at = {};
  at.Offset = 512;
  DWORD done = 0;
  EXPECT_FALSE(ReadFile(handle_, buffer, 4096, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  at.Offset = 4096;
  EXPECT_TRUE(ReadFile(handle_, buffer, 4096, &done, &at));
  EXPECT_EQ(done, 4096u);
  std::free(buffer);
}

TEST_F(Win32DiskTest, DeviceRequestsAnswerGeometryLengthAndNumber) {
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                              sizeof geometry, &returned, nullptr));
  // An 8-byte cylinder count and four 4-byte fields.
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.TracksPerCylinder, 255u);
  EXPECT_EQ(geometry.SectorsPerTrack, 63u);
  // A cylinder is 255 * 63 * 512 = 8225280 bytes, so 16777216 bytes give 2 whole cylinders and the
  // rest is dropped. The exact size comes only from the length request below.
  EXPECT_EQ(geometry.Cylinders.QuadPart, static_cast<LONGLONG>(kDiskBytes / (255 * 63 * 512)));
  EXPECT_EQ(geometry.MediaType, FixedMedia);

  GET_LENGTH_INFORMATION length{};
  ASSERT_TRUE(DeviceIoControl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                              sizeof length, &returned, nullptr));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(length.Length.QuadPart, static_cast<LONGLONG>(kDiskBytes));

  STORAGE_DEVICE_NUMBER number{};
  ASSERT_TRUE(DeviceIoControl(handle_, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                              sizeof number, &returned, nullptr));
  EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
  // The number is the drive=3 of the device table; partition 0 stands for the whole disk.
  EXPECT_EQ(number.DeviceNumber, 3u);
  EXPECT_EQ(number.PartitionNumber, 0u);

  // Four bytes cannot hold the 8-byte length, so the call must fail and not cut the value.
  EXPECT_FALSE(DeviceIoControl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 4,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(Win32DiskTest, IdentifyAnswersOnlyForAnIdeDisk) {
  uint8_t in[33] = {};
  // The command register is the seventh register byte after the 4-byte buffer size: 4 + 6 = 10.
  in[10] = ID_CMD;  // irDriveRegs.bCommandReg
  uint8_t out[529] = {};
  DWORD returned = 0;
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(handle_, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(handle_);

  // The table is changed while the disk is closed; the open that follows meets it as an IDE disk.
  SetDevices(" ide");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeviceIoControl(handle_, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out,
                              &returned, nullptr));
  EXPECT_GT(returned, 0u);
  // The identify data follows 16 bytes of size and driver status; the 529-byte buffer has room for
  // its 512 bytes.
  const uint8_t *identify = out + 16;
  // Identify data is made of little-endian 16-bit words. Bit 9 of word 49 is therefore bit 1 of
  // the byte at 2 * 49 + 1 = 99.
  EXPECT_EQ(identify[2 * 49 + 1] & 0x2, 0x2);  // LBA supported
  // Words 60 and 61 hold the sector count, low byte first. 32768 is 0x8000, so byte 121 is 0x80
  // and the other three are zero.
  uint32_t lba = identify[120] | identify[121] << 8 | identify[122] << 16 | identify[123] << 24;
  EXPECT_EQ(lba, kDiskBytes / 512);
}

TEST_F(Win32DiskTest, ADiskMarkedNoLengthRefusesTheLengthRequestAlone) {
  // The pass without the mark shows that the request works on this disk, so the refusal in the
  // second pass is due to the mark alone.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    SetDevices(refused ? " nolength" : "");
    ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                              sizeof length, &returned, nullptr),
              refused ? FALSE : TRUE);
    if (refused) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    } else {
      EXPECT_EQ(length.Length.QuadPart, static_cast<LONGLONG>(kDiskBytes));
    }
    // Geometry and number are asked in both passes: the mark must not spread to other requests.
    DISK_GEOMETRY geometry{};
    EXPECT_TRUE(DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                                sizeof geometry, &returned, nullptr));
    STORAGE_DEVICE_NUMBER number{};
    EXPECT_TRUE(DeviceIoControl(handle_, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                sizeof number, &returned, nullptr));
    EXPECT_EQ(number.DeviceNumber, 3u);
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
}

TEST_F(Win32DiskTest, APlainFileAnswersNoDeviceRequest) {
  WriteScratch("plain", "x");
  ASSERT_NE(Open(WinFile("plain").c_str()), INVALID_HANDLE_VALUE);
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                               sizeof geometry, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(Win32DiskTest, EachFaultFailsTheNextCallOnceWithItsError) {
  WriteScratch("data", std::string(1024, 'd'));
  struct Case {
    const char *op;
    DWORD error;
    bool onDisk;
  };
  // The number is handed through as the last error. With 0 the call still fails, but GetLastError
  // reports no error, a case callers must also survive.
  const Case kCases[] = {{"read", 23, false},  {"write", 112, false}, {"flush", 5, false},
                         {"setlength", 0, false}, {"control", 0, true}, {"read", 0, true},
                         {"close", 6, false},  {"close", 0, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.error));
    std::u16string name = c.onDisk ? u"\\\\.\\PhysicalDrive3" : WinFile("data");
    ASSERT_NE(Open(name.c_str()), INVALID_HANDLE_VALUE);
    // The fault is set after the open: a handle that is already open meets it too.
    ASSERT_TRUE(StandIn_WriteState("faults", std::string(c.op) + " " + std::to_string(c.error) +
                                                 " " + StandIn_Narrow(name) + "\n"));
    char buffer[512];
    DWORD done = 0;
    OVERLAPPED at = {};
    DISK_GEOMETRY geometry{};
    // Runs the operation of the case; used twice, first to meet the fault and then to succeed. It
    // captures by reference, so after a reopen it works on the new handle_.
    auto call = [&]() -> BOOL {
      std::string op = c.op;
      if (op == "read") return ReadFile(handle_, buffer, sizeof buffer, &done, &at);
      if (op == "write") return WriteFile(handle_, buffer, sizeof buffer, &done, &at);
      if (op == "flush") return FlushFileBuffers(handle_);
      if (op == "setlength") return SetEndOfFile(handle_);
      if (op == "control")
        return DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                               sizeof geometry, &done, nullptr);
      BOOL closed = CloseHandle(handle_);
      // Forgotten even when the close reports failure, because the handle is gone either way and
      // must not be closed again.
      handle_ = INVALID_HANDLE_VALUE;
      return closed;
    };
    // A value no case uses: for the cases with error 0 it proves that the failing call set the
    // last error itself.
    SetLastError(1234);
    EXPECT_FALSE(call());
    EXPECT_EQ(GetLastError(), c.error);
    if (std::string(c.op) == "close") {
      ASSERT_NE(Open(name.c_str()), INVALID_HANDLE_VALUE);  // the failed close closed it
    }
    EXPECT_TRUE(call()) << "a fault fires once";
    std::string left;
    ASSERT_TRUE(StandIn_ReadState("faults", &left));
    // A fault that has fired is taken out of the state file, which leaves it empty here.
    EXPECT_EQ(left, "");
    // The close cases have already reset handle_; the others still hold it open.
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
  }
}

TEST_F(Win32DiskTest, AFaultOnAnotherFileOrOperationDoesNotFire) {
  WriteScratch("data", std::string(1024, 'd'));
  // The first line fits the write but names another file, the second names this file but another
  // operation. A fault needs both to match, so only the flush at the end fails.
  ASSERT_TRUE(StandIn_WriteState("faults", "write 5 " + WinScratch() + "\\other\nflush 5 " +
                                               WinScratch() + "\\data\n"));
  ASSERT_NE(Open(WinFile("data").c_str()), INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD done = 0;
  OVERLAPPED at = {};
  EXPECT_TRUE(WriteFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_TRUE(ReadFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_FALSE(FlushFileBuffers(handle_));
}

}  // namespace
