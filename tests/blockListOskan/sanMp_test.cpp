/* The "SanMp" I/O manager over LUNs of the testbed with one or two paths and per-path faults. */
#include "blockListOskan/sanMp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"
#include "win32/win32Scsi.h"

namespace {

using Testbed::SanLun_DeviceLine;
using Testbed::SanLun_NaaId;
using Testbed::SanLunPath;
using Testbed::SanUuid;

// Drives the SanMp manager through the public AIOMgr calls against LUN files described in a device
// table, and checks how it picks a path, pauses, moves to the other path and reports failure. A
// test writes the table with SetDevices, calls Start, which builds the disk list from it, and then
// opens a LUN by its NAA identifier; SetFault edits the table later, under the open handle. Pauses
// land in gSleeps through RecordSleep instead of being slept, and log lines tell which path was
// taken. The handle has to be closed before the manager stops, which TearDown sees to for whatever
// a test left open.
constexpr SanUuid kTwoPaths = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x21};
constexpr SanUuid kOnePath = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x22};
constexpr char kProduct[] = "VIRTUAL DISK";
constexpr size_t kLunBytes = 8 << 20;

std::mutex gSleepsLock;
std::vector<uint32_t> gSleeps;

void RecordSleep(uint32_t milliseconds) {
  std::lock_guard<std::mutex> hold(gSleepsLock);
  gSleeps.push_back(milliseconds);
}

// 251 is prime, so the values repeat out of step with sectors and data from a wrong sector shows:
// offset 0 gives 0, offset 512 gives 3584 % 251 = 70. SetUp fills both LUN files with this
// pattern, so it proves the offset of a read but not which LUN served it.
uint8_t Pattern(uint64_t offset) {
  return static_cast<uint8_t>(offset * 7 % 251);
}

class SanMpTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    for (const char *name : {"lunA", "lunB"}) {
      std::string bytes(kLunBytes, '\0');
      for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<char>(Pattern(i));
      }
      WriteScratch(name, bytes);
    }
    gSleeps.clear();
    // Has to be installed before Start, whose volume scan already probes the paths and may pause
    // on them.
    SanMp_SetSleepFunction(&RecordSleep);
    logger_ = Tandrel::Service::GetApp()->GetDefaultLogger();
    savedLevel_ = logger_->GetLevel();
    // Several tests look for path messages in the log, so the level is opened fully here and put
    // back in TearDown.
    logger_->SetLevel(Tandrel::Service::kLogTrivia);
    LogLines_Attach();
  }
  void TearDown() override {
    // A test that closes the handle or stops the manager itself must reset handle_ and started_,
    // or the same step would run a second time here.
    if (handle_ != nullptr) {
      AIOMgr_Close(handle_);
    }
    if (started_) {
      AIOMgr_Exit();
    }
    SanMp_SetSleepFunction(nullptr);
    logger_->SetLevel(savedLevel_);
    StateDirTest::TearDown();
  }
  /* LUN A on drives 1 and 2 (ports 2 and 3), LUN B on drive 3 alone; extra fields per drive. */
  void SetDevices(const std::string &drive1, const std::string &drive2 = "",
                  const std::string &drive3 = "") {
    // The first two lines name the same backing file and the same identifier, which makes drives 1
    // and 2 two paths to one LUN.
    std::string text =
        SanLun_DeviceLine(SanLunPath{2, "FC", 1, 0, 4, 1, drive1}, Scratch() + "/lunA",
                          kTwoPaths, kProduct) + "\n" +
        SanLun_DeviceLine(SanLunPath{3, "FC", 2, 0, 5, 1, drive2}, Scratch() + "/lunA",
                          kTwoPaths, kProduct) + "\n" +
        SanLun_DeviceLine(SanLunPath{3, "FC", 3, 0, 6, 2, drive3}, Scratch() + "/lunB", kOnePath,
                          kProduct) + "\n";
    ASSERT_TRUE(StandIn_WriteState("devices", text));
  }
  /* Starts the manager (the disk list is built from the device table now). */
  void Start() {
    ASSERT_TRUE(AIOMgr_Init());
    // Set before the manager is added, so that TearDown still stops AIOMgr when AIOMgr_AddMgr
    // fails.
    started_ = true;
    ASSERT_TRUE(AIOMgr_AddMgr(&SanMpManager));
    std::lock_guard<std::mutex> hold(gSleepsLock);
    gSleeps.clear();  // the start's volume scan probes the paths too
  }
  AIOMgrError Open(const SanUuid &naa, uint32_t access = AIOMGR_OPEN_READ | AIOMGR_OPEN_WRITE) {
    return AIOMgr_Open(&handle_, SanLun_NaaId(naa, kProduct).c_str(), access, 0, "SanMp");
  }
  /* Raises a counted fault of a drive's line while it is open. */
  void SetFault(uint32_t drive, const std::string &from, const std::string &to) {
    std::string text;
    ASSERT_TRUE(StandIn_ReadState("devices", &text));
    // The trailing space ends the number, so drive 1 would not match a "drive=10".
    std::string marker = "drive=" + std::to_string(drive) + " ";
    size_t line = text.find(marker);
    ASSERT_NE(line, std::string::npos);
    // The search runs from the drive's marker to the end of the text, so the drive's line must
    // already hold `from`. That is why tests that raise a fault later start with a field such as
    // "busy=0".
    size_t at = text.find(from, line);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    ASSERT_TRUE(StandIn_WriteState("devices", text));
  }
  AIOMgrError Read(uint64_t offset, uint8_t *buffer, uint64_t length) {
    IOVecEntry entry = {buffer, length};
    // Without a callback the queue call returns the result of the finished transfer, so the buffer
    // can be checked straight after it.
    return AIOMgr_Queue(handle_, &entry, 1, false, offset, length, 0, nullptr, nullptr);
  }
  static bool HoldsPattern(const uint8_t *buffer, uint64_t offset, uint64_t length) {
    for (uint64_t i = 0; i < length; i++) {
      if (buffer[i] != Pattern(offset + i)) {
        return false;
      }
    }
    return true;
  }
  std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> hold(gSleepsLock);
    return gSleeps;
  }
  // The drive comes first in the arguments but last in the name: DevicePath(2, 3, 5, 1) ends its
  // address part in "3&0&5&1&2".
  std::string DevicePath(uint32_t drive, uint32_t port, uint32_t target, uint32_t lun) {
    return "\\\\?\\scsi#disk&ven_testbed&prod_virtual_disk#" + std::to_string(port) + "&0&" +
           std::to_string(target) + "&" + std::to_string(lun) + "&" + std::to_string(drive) +
           "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  }

  AIOHandle *handle_ = nullptr;
  bool started_ = false;
  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  int32_t savedLevel_ = 0;
};

// The page alignment lets a transfer at gBuffer itself go without a bounce buffer, while gBuffer +
// 1 or + 3 forces one.
alignas(4096) uint8_t gBuffer[(8 << 20) + 4096];

TEST_F(SanMpTest, AnInactiveFirstPathIsSkippedAfterAPauseAndTheSecondServes) {
  // The enumeration lists drive 2 first (the later probe), so it is the first path.
  SetDevices("", "inactive");
  Start();
  LogRecorder log;
  ASSERT_EQ(Open(kTwoPaths), AIOMGR_SUCCESS);
  // Exactly one pause of a second: the path that works adds none of its own.
  EXPECT_EQ(Sleeps(), std::vector<uint32_t>{1000});
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Path " + DevicePath(2, 3, 5, 1) +
                                            " seems to be inactive, ignoring."));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Now using Path " + DevicePath(1, 2, 4, 1) + "."));
  ASSERT_EQ(Read(1 << 20, gBuffer, 65536), AIOMGR_SUCCESS);
  EXPECT_TRUE(HoldsPattern(gBuffer, 1 << 20, 65536));
}

TEST_F(SanMpTest, ABusyDeviceGetsSixteenGrowingPausesThenTheTransferMovesToTheOtherPath) {
  SetDevices("busy=0", "busy=0");
  Start();
  ASSERT_EQ(Open(kTwoPaths), AIOMGR_SUCCESS);
  // Seventeen busy answers use up one path exactly: a pause follows each of the first sixteen, and
  // the seventeenth makes the manager give up and switch.
  SetFault(2, "busy=0", "busy=17");
  LogRecorder log;
  ASSERT_EQ(Read(4096, gBuffer, 8192), AIOMGR_SUCCESS);
  EXPECT_TRUE(HoldsPattern(gBuffer, 4096, 8192));
  std::vector<uint32_t> sleeps = Sleeps();
  ASSERT_EQ(sleeps.size(), 16u);
  // The first six pauses are a flat 50 ms. Pause 6 has shift 1, so it lies between 62 and 242 ms
  // in steps of 12; pauses 10 to 15 have shift 5 and lie between 242 and 3122 ms in steps of 192.
  // The factor from 1 to 16 may vary from run to run, hence ranges and not fixed values.
  for (size_t n = 0; n < sleeps.size(); n++) {
    SCOPED_TRACE(n);
    if (n <= 5) {
      EXPECT_EQ(sleeps[n], 50u);
      continue;
    }
    // d << shift + 50 with d = 6 × (1..16), the shift doubling up to 5.
    uint32_t shift = n <= 10 ? static_cast<uint32_t>(n - 5) : 5;
    // A pause under 50 ms would wrap to a huge unsigned value and fail the upper bound below.
    uint32_t delay = sleeps[n] - 50;
    EXPECT_EQ(delay % (6u << shift), 0u);
    EXPECT_GE(delay, 6u << shift);
    EXPECT_LE(delay, 96u << shift);
  }
  EXPECT_TRUE(AnyLineHolds(log.Lines(),
                           "Failed to issue SCSI command on bus 0, target 5, LUN 1 mapped to "
                           "device " + DevicePath(2, 3, 5, 1) +
                               ". Device remains busy. Giving up after 17 retries."));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Now using Path " + DevicePath(1, 2, 4, 1) + "."));
  // The new path's busy answers are retried as before.
  SetFault(1, "busy=0", "busy=2");
  {
    std::lock_guard<std::mutex> hold(gSleepsLock);
    gSleeps.clear();
  }
  ASSERT_EQ(Read(0, gBuffer, 4096), AIOMGR_SUCCESS);
  // The growth starts over with a new transfer: two busy answers cost two flat pauses.
  EXPECT_EQ(Sleeps(), (std::vector<uint32_t>{50, 50}));
}

TEST_F(SanMpTest, AFailureOnEveryPathIsReturnedAndLaterTransfersNeverSucceedWithoutAPath) {
  SetDevices("");
  Start();
  ASSERT_EQ(Open(kTwoPaths), AIOMGR_SUCCESS);
  // Each read of the LUN file fails once: the transfer, the probe of the other path, the probe of
  // the first one again.
  ASSERT_TRUE(StandIn_WriteState("faults", "read 5 \\\\.\\PhysicalDrive1\nread 5 "
                                           "\\\\.\\PhysicalDrive1\nread 5 \\\\.\\PhysicalDrive1\n"));
  AIOMgrError result = Read(0, gBuffer, 4096);
  EXPECT_EQ(AIOMGR_ERROR_CODE(result), AIOMGR_ERROR_OS);
  // The 5 in the fault lines is the Win32 code ERROR_ACCESS_DENIED, which must reach the caller
  // unchanged as the detail.
  EXPECT_EQ(AIOMGR_ERROR_DETAIL(result), ERROR_ACCESS_DENIED);
  // With the thread's last error cleared, a result built from it would count as success. The read
  // below must fail even so, because the handle has no path left.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(AIOMGR_ERROR_IS_SUCCESS(Read(0, gBuffer, 4096)));
  uint64_t size = 0;
  EXPECT_FALSE(AIOMGR_ERROR_IS_SUCCESS(AIOMgr_GetSize(handle_, &size)));
}

TEST_F(SanMpTest, ShortWritesAreIssuedAgainABoundedNumberOfTimes) {
  SetDevices("", "", "shortwrite=0");
  Start();
  ASSERT_EQ(Open(kOnePath), AIOMGR_SUCCESS);
  std::vector<uint8_t> data(65536, 0x5C);
  memcpy(gBuffer, data.data(), data.size());
  IOVecEntry entry = {gBuffer, data.size()};
  SetFault(3, "shortwrite=0", "shortwrite=2");
  ASSERT_EQ(AIOMgr_Queue(handle_, &entry, 1, true, 1 << 20, data.size(), 0, nullptr, nullptr),
            AIOMGR_SUCCESS);
  std::string lun = ReadScratch("lunB");
  EXPECT_EQ(lun.substr(1 << 20, data.size()), std::string(data.begin(), data.end()));

  // Finding "shortwrite=0" again relies on the two short writes above having counted the field
  // back down to zero.
  SetFault(3, "shortwrite=0", "shortwrite=1000");
  LogRecorder log;
  EXPECT_FALSE(AIOMGR_ERROR_IS_SUCCESS(
      AIOMgr_Queue(handle_, &entry, 1, true, 2 << 20, data.size(), 0, nullptr, nullptr)));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Incomplete write to, Wanted 65536 Got 32768"));
  // The field counts down once per short write, so what is left gives the number of attempts: 1000
  // - 2 * 4 = 992.
  std::string text;
  ASSERT_TRUE(StandIn_ReadState("devices", &text));
  // Two transfers (one on the path again after it was re-evaluated) of four attempts each.
  EXPECT_NE(text.find("shortwrite=992"), std::string::npos);
}

TEST_F(SanMpTest, UnalignedReadsBounceWithOneWarningPerProcess) {
  SetDevices("");
  Start();
  ASSERT_EQ(Open(kTwoPaths), AIOMGR_SUCCESS);
  LogRecorder log;
  // The offset and length are whole sectors here; the odd address alone calls for the bounce
  // buffer.
  ASSERT_EQ(Read(512, gBuffer + 1, 4096), AIOMGR_SUCCESS);
  EXPECT_TRUE(HoldsPattern(gBuffer + 1, 512, 4096));
  // Larger than a pooled buffer: a one-off bounce buffer.
  ASSERT_EQ(Read(0, gBuffer + 3, (4 << 20) + 512), AIOMGR_SUCCESS);
  EXPECT_TRUE(HoldsPattern(gBuffer + 3, 0, (4 << 20) + 512));
  int warnings = 0;
  for (const std::string &line : log.Lines()) {
    warnings += line.find("san transport detected use of unaligned buffers.") != std::string::npos;
  }
  EXPECT_LE(warnings, 1);  // once per process: an earlier test may have had it
  // The pool answers false for a buffer that it did not hand out.
  EXPECT_EQ(SanMpAlignedPoolFree(gBuffer), false);
}

TEST_F(SanMpTest, OpenFailuresAndUnsupportedRequestsGiveTheirResults) {
  SetDevices("inactive", "inactive");
  Start();
  LogRecorder log;
  EXPECT_EQ(AIOMgr_Open(&handle_, "NAA:0badc0de", AIOMGR_OPEN_READ, 0, "SanMp"), 0x20002u);
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "No path to device NAA:0badc0de found."));
  EXPECT_EQ(Open(kTwoPaths), 0x50002u);
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "No active paths found."));
  // LUN B's drive has no fault, so the remaining requests run on a handle that is really open.
  ASSERT_EQ(Open(kOnePath), AIOMGR_SUCCESS);
  EXPECT_EQ(AIOMgr_Ioctl(handle_, 1, nullptr, 0, nullptr, 0, nullptr), 0x50002u);
  EXPECT_EQ(AIOMgr_SetSize(handle_, 0), 0x10002u);
  uint64_t size = 0;
  EXPECT_EQ(AIOMgr_GetSize(handle_, &size), AIOMGR_SUCCESS);
  EXPECT_EQ(size, kLunBytes);
  uint32_t flags = 0;
  EXPECT_EQ(AIOMgr_GetOpenFlags(handle_, &flags), AIOMGR_SUCCESS);
  // Open names no such flag in its arguments; the manager sets it by itself.
  EXPECT_NE(flags & FILEIO_OPEN_UNBUFFERED, 0u);
}

TEST_F(SanMpTest, TheStopLogsStatisticsOnlyAfterAnOpen) {
  SetDevices("");
  Start();
  AIOMgr_Exit();
  started_ = false;
  EXPECT_EQ(LogLines_Count("AIOMGR-U : stat"), 0);
  Start();
  ASSERT_EQ(Open(kOnePath), AIOMGR_SUCCESS);
  ASSERT_EQ(Read(0, gBuffer, 4096), AIOMGR_SUCCESS);
  AIOMgr_Close(handle_);
  handle_ = nullptr;
  AIOMgr_Exit();
  started_ = false;
  // The counts hold the test's own open and its one read of 4096 bytes; the scan at the start adds
  // nothing to them.
  EXPECT_TRUE(LogLines_Mention("AIOMGR-U : stat o=1 r=1 w=0 i=0 br=4096 bw=0"));
}

}  // namespace
