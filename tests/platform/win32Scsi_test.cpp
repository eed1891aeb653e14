/* SCSI answers, adapters, per-path faults and watched writes of the Win32 stand-in's raw disks. */
#include "win32/win32Scsi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32File.h"
#include "win32/win32Volume.h"

namespace {

/* A pass-through request with its data right behind the header. */
struct Request {
  SCSI_PASS_THROUGH header;
  uint8_t data[255];
};

class Win32ScsiTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    WriteScratch("lun", std::string(1 << 20, '\0'));
  }
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
    StateDirTest::TearDown();
  }
  void SetDevices(const std::string &fields, const std::string &adapters = "") {
    ASSERT_TRUE(StandIn_WriteState(
        "devices", adapters + "4 SAS SCSI\\DISK&VEN_T&PROD_P\\0 drive=3 file=" + Scratch() +
                       "/lun " + fields + "\n"));
  }
  HANDLE Open(const char16_t *name, DWORD flags = 0) {
    handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, flags, nullptr);
    return handle_;
  }
  /* INQUIRY through the pass-through request; false when the request itself failed. */
  bool Inquiry(bool vpd, uint8_t page, Request *request) {
    *request = Request{};
    request->header.Length = sizeof(SCSI_PASS_THROUGH);
    request->header.CdbLength = 6;
    request->header.DataIn = SCSI_IOCTL_DATA_IN;
    request->header.DataTransferLength = sizeof request->data;
    request->header.DataBufferOffset = offsetof(Request, data);
    request->header.Cdb[0] = SCSIOP_INQUIRY;
    request->header.Cdb[1] = vpd ? 1 : 0;
    request->header.Cdb[2] = page;
    request->header.Cdb[4] = 255;
    DWORD returned = 0;
    return DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH, request, sizeof *request, request,
                           sizeof *request, &returned, nullptr);
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(Win32ScsiTest, ADiskAnswersItsAddressAndInquiryPages) {
  SetDevices("path=1 target=2 lun=3 vendor=ACME product=BIG%20LUN version=6 serial=S1 "
             "naa=600a0b80000000000000000000000001 inq=124:aabb");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  SCSI_ADDRESS address = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle_, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address,
                              sizeof address, &returned, nullptr));
  EXPECT_EQ(address.PortNumber, 4);
  EXPECT_EQ(address.PathId, 1);
  EXPECT_EQ(address.TargetId, 2);
  EXPECT_EQ(address.Lun, 3);

  Request request;
  ASSERT_TRUE(Inquiry(false, 0, &request));
  EXPECT_EQ(request.header.ScsiStatus, SCSISTAT_GOOD);
  EXPECT_EQ(request.data[2], 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(request.data + 8), 28),
            std::string("ACME    ") + "BIG LUN         " + "    ");
  EXPECT_EQ(request.data[124], 0xaa);
  EXPECT_EQ(request.data[125], 0xbb);

  ASSERT_TRUE(Inquiry(true, 0x00, &request));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(request.data), 7),
            std::string("\x00\x00\x00\x03\x00\x80\x83", 7));
  ASSERT_TRUE(Inquiry(true, 0x80, &request));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(request.data), 6), std::string("\x00\x80\x00\x02S1", 6));
  ASSERT_TRUE(Inquiry(true, 0x83, &request));
  EXPECT_EQ(request.data[3], 20);  // one designator of 4 + 16 bytes
  EXPECT_EQ(request.data[5], 0x03);
  EXPECT_EQ(request.data[7], 16);
  EXPECT_EQ(request.data[8], 0x60);
  EXPECT_EQ(request.data[23], 0x01);
  // A page the device does not have: CHECK CONDITION and no data, the request itself succeeds.
  ASSERT_TRUE(Inquiry(true, 0xb0, &request));
  EXPECT_EQ(request.header.ScsiStatus, SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(request.header.DataTransferLength, 0u);
}

TEST_F(Win32ScsiTest, MalformedPassThroughRequestsAreRefused) {
  SetDevices("");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  struct Case {
    const char *name;
    void (*spoil)(Request &);
  } const kCases[] = {
      {"header length", [](Request &r) { r.header.Length = 44; }},
      {"data beyond the buffer", [](Request &r) { r.header.DataTransferLength = 300; }},
      {"data inside the header", [](Request &r) { r.header.DataBufferOffset = 8; }},
      {"data out", [](Request &r) { r.header.DataIn = 0; }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_TRUE(Inquiry(false, 0, &request));
    c.spoil(request);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH, &request, sizeof request,
                                 &request, sizeof request, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(Win32ScsiTest, AdaptersAnswerTheirBusType) {
  SetDevices("", "0 SATA\n2 FC\n");
  struct Case {
    const char16_t *name;
    int busType;  // -1: not found
  } const kCases[] = {
      {u"\\\\.\\Scsi0:", BusTypeSata}, {u"\\\\.\\Scsi2:", BusTypeFibre},
      {u"\\\\.\\scsi4:", BusTypeSas},  {u"\\\\.\\Scsi1:", -1},
      {u"\\\\.\\Scsi4", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(StandIn_Narrow(c.name));
    HANDLE adapter = CreateFileW(c.name, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    if (c.busType < 0) {
      EXPECT_EQ(adapter, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_NE(adapter, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query = {StorageAdapterProperty, PropertyStandardQuery, {0}};
    STORAGE_ADAPTER_DESCRIPTOR descriptor = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(adapter, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                &descriptor, sizeof descriptor, &returned, nullptr));
    EXPECT_EQ(descriptor.BusType, c.busType);
    query.PropertyId = StorageDeviceProperty;
    EXPECT_FALSE(DeviceIoControl(adapter, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                 &descriptor, sizeof descriptor, &returned, nullptr));
    CloseHandle(adapter);
  }
}

TEST_F(Win32ScsiTest, PathFaultsFailTransfersAsCountedAndShortenWrites) {
  SetDevices("busy=1 ioerror=1 shortwrite=1");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  char buffer[4096] = {};
  OVERLAPPED at = {};
  DWORD done = 0;
  EXPECT_FALSE(ReadFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  EXPECT_FALSE(WriteFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_TRUE(WriteFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_EQ(done, 2048u);
  EXPECT_TRUE(WriteFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_EQ(done, 4096u);
  std::string devices;
  ASSERT_TRUE(StandIn_ReadState("devices", &devices));
  EXPECT_NE(devices.find("busy=0 ioerror=0 shortwrite=0"), std::string::npos);

  CloseHandle(handle_);
  SetDevices("inactive");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(handle_, buffer, sizeof buffer, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  Request request;
  EXPECT_TRUE(Inquiry(false, 0, &request));  // a standby path still answers INQUIRY
}

TEST_F(Win32ScsiTest, AWatchedDiskLogsItsWritesInOrderAndFailsThoseOverItsRange) {
  SetDevices("writelog=" + Scratch() + "/writes failwrite=8192+512");
  ASSERT_NE(Open(u"\\\\.\\PhysicalDrive3"), INVALID_HANDLE_VALUE);
  char buffer[4096] = {};
  DWORD done = 0;
  struct Write {
    uint32_t offset;
    DWORD length;
    bool ok;
  } const kWrites[] = {
      {4096, 4096, true},   // ends where the range begins
      {0, 1024, true},
      {8704, 512, true},    // begins where it ends
      {8192, 512, false},
      {7680, 1024, false},  // overlaps its first sector
  };
  for (const Write &w : kWrites) {
    OVERLAPPED at = {};
    at.Offset = w.offset;
    EXPECT_EQ(WriteFile(handle_, buffer, w.length, &done, &at) != FALSE, w.ok) << w.offset;
    if (!w.ok) {
      EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    }
  }
  OVERLAPPED at = {};
  EXPECT_TRUE(ReadFile(handle_, buffer, sizeof buffer, &done, &at));  // reads are not logged
  EXPECT_EQ(ReadScratch("writes"),
            "4096 4096\n0 1024\n8704 512\n8192 512 failed\n7680 1024 failed\n");
}

TEST(Win32ErrorModeTest, SetErrorModeReturnsTheEarlierMode) {
  UINT first = SetErrorMode(SEM_FAILCRITICALERRORS);
  EXPECT_EQ(SetErrorMode(first), SEM_FAILCRITICALERRORS);
}

}  // namespace
