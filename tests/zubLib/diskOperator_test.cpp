/*
 * The disk operator over the Virtual Disk Service stand-in: finding a disk by its name, its
 * states from the properties read once, its changes as the service records them, the loader's
 * retries and COM's start on a thread.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/thrownText.h"
#include "win32/standinState.h"
#include "win32/win32Wmi.h"
#include "zubLib/diskOperator.h"
#include "zubLib/hotAddMgr.h"

namespace {

using Tandrel::Ref;
using namespace ZubLib::HotAddWin32;

// Offers drives 0, 5 and 7, and a drive 9 that is not present at first. Tests mostly use drive 5
// and describe it in vds/disks when the defaults do not suit them.
class DiskOperatorTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("devices",
                                   "0 SCSI SCSI\\DISK&VEN_QIV\\sys drive=0\n"
                                   "0 SCSI SCSI\\DISK&VEN_QIV\\a drive=5\n"
                                   "1 SATA SATA\\DISK&VEN_QIV\\b drive=7\n"
                                   "1 SATA SATA\\DISK&VEN_QIV\\c drive=9 appear=2\n"));
    Tandrel::Service::Logger::CreateLogger("vds", 64, logger_);
    // The pauses are recorded instead of slept, so the retry test can count them without waiting
    // about ten seconds.
    ZubLib::HotAdd::HotAdd_SetSleep([this](int64_t micros) { sleeps_.push_back(micros); });
  }
  void TearDown() override {
    // The function set in SetUp captures this fixture. Left in place, it would write to sleeps_
    // after the fixture is gone.
    ZubLib::HotAdd::HotAdd_SetSleep({});
    StateDirTest::TearDown();
  }

  // Each call looks the disk up again and reads its properties afresh, which is how a test sees
  // changes made through an earlier operator.
  Ref<DiskOperator> Operator(const std::string &device) {
    return CreateDiskOperator(logger_, device);
  }
  static std::string Calls() {
    std::string text;
    StandIn_ReadState("vds/calls", &text);
    return text;
  }

  Ref<Tandrel::Service::Logger> logger_;
  LogRecorder log_;
  std::vector<int64_t> sleeps_;
};

// The name after the prefix is compared whole: PhysicalDrive50 does not match drive 5, though it
// begins with the same letters.
TEST_F(DiskOperatorTest, DiskNamesMatchWithoutTheirPrefixIgnoringCase) {
  struct Case {
    const char *device;
    bool found;
  };
  const Case kCases[] = {
      {"\\\\.\\PhysicalDrive5", true},  {"\\\\.\\physicaldrive5", true},
      {"\\\\?\\PHYSICALDRIVE7", true},  {"\\\\.\\PhysicalDrive50", false},
      {"\\\\.\\PhysicalDrive9", false},  // not present yet
      {"abc", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.device);
    // An empty text means nothing was thrown. The message repeats the device name as the caller
    // gave it, prefix included.
    std::string text = ThrownText([&] { Operator(c.device); });
    EXPECT_EQ(text, c.found ? ""
                            : std::string("Failed to find vds disk for device ") + c.device +
                                  ", error (0x80004005) : Unspecified error");
  }
  EXPECT_TRUE(AnyLineHolds(log_.Texts("vds"), "32|Found VDS disk \\PhysicalDrive5 with flags 0x0 status 4"));
  EXPECT_TRUE(AnyLineHolds(log_.Texts("vds"), "4|Failed to find vds disk for device abc, error (0x80004005)"));
}

TEST_F(DiskOperatorTest, DisksOfNoPackAreFoundAmongTheUnallocatedOnes) {
  // Drive 5 is offline by default, so reading it as online proves that its own line was used.
  // Drive 7 has status 2, which is neither 1 for online nor 4 for offline.
  ASSERT_TRUE(StandIn_WriteState("vds/disks", "5 pack=none status=1\n7 status=2\n"));
  EXPECT_TRUE(Operator("\\\\.\\PhysicalDrive5")->IsOnline());
  // A disk that is neither online nor offline is never matched.
  EXPECT_EQ(ThrownText([&] { Operator("\\\\.\\PhysicalDrive7"); }),
            "Failed to find vds disk for device \\\\.\\PhysicalDrive7, error (0x80004005) : "
            "Unspecified error");
}

// A reason counts only while the disk is offline: reason 4 with status 1 is healthy, with status 4
// it is not. Read-only is the single bit 0x40, so 0x41 has it, and so does the decimal 64.
TEST_F(DiskOperatorTest, StatesComeFromStatusReasonAndFlags) {
  struct Case {
    const char *state;
    bool online;
    bool healthy;
    bool readOnly;
  };
  const Case kCases[] = {
      {"", false, true, false},                         // offline by policy, the default
      {"status=1 reason=4", true, true, false},         // online: the reason does not count
      {"status=4 reason=4", false, false, false},       // a signature collision
      {"status=4 reason=2 flags=0x41", false, false, true},
      {"status=1 flags=64", true, true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.state);
    // An empty state writes just the drive number, which leaves every property at its default.
    ASSERT_TRUE(StandIn_WriteState("vds/disks", std::string("5 ") + c.state + "\n"));
    // The operator has to be made after the state is written, because it does not look at the
    // properties again.
    Ref<DiskOperator> disk = Operator("\\\\.\\PhysicalDrive5");
    EXPECT_EQ(disk->IsOnline(), c.online);
    EXPECT_EQ(disk->IsHealthy(), c.healthy);
    EXPECT_EQ(disk->IsReadOnly(), c.readOnly);
  }
}

// An operator keeps answering from the properties it read when it was made. Code that needs the
// state after a change must create another operator.
TEST_F(DiskOperatorTest, ChangesReachTheServiceButNotTheReadProperties) {
  ASSERT_TRUE(StandIn_WriteState("vds/disks", "5 status=1\n"));
  Ref<DiskOperator> disk = Operator("\\\\.\\PhysicalDrive5");
  disk->SetOnline(false);
  disk->SetReadOnly(true);
  disk->SetReadOnly(false);
  // Still true although the disk was just set offline; the new operator further down reports it
  // offline.
  EXPECT_TRUE(disk->IsOnline());
  EXPECT_EQ(Calls(),
            "PhysicalDrive5 Offline\nPhysicalDrive5 SetFlags 0x40\nPhysicalDrive5 ClearFlags 0x40\n");
  EXPECT_FALSE(Operator("\\\\.\\PhysicalDrive5")->IsOnline());
  const std::vector<std::string> texts = log_.Texts("vds");
  // The two spaces before the device name are part of the logged text.
  EXPECT_TRUE(AnyLineHolds(texts, "32|Set disk to offline for  \\\\.\\PhysicalDrive5"));
  EXPECT_TRUE(AnyLineHolds(texts, "32|Set disk state to readonly for  \\\\.\\PhysicalDrive5"));
  EXPECT_TRUE(AnyLineHolds(texts, "32|Set disk state to writable for  \\\\.\\PhysicalDrive5"));
}

// With 49 failures the fiftieth attempt succeeds after 49 pauses of 100000 microseconds. With 50
// failures the loader gives up, and it pauses after the last attempt too, hence 50 pauses.
TEST_F(DiskOperatorTest, TheLoaderIsTriedFiftyTimes) {
  ASSERT_TRUE(StandIn_WriteState("vds/loader", "failures=49\n"));
  EXPECT_NO_THROW(Operator("\\\\.\\PhysicalDrive5"));
  EXPECT_EQ(sleeps_, std::vector<int64_t>(49, 100000));
  // Cleared so that the second half counts its own pauses. The log is not cleared, so the retry
  // lines of both halves add up to 49 + 50 = 99.
  sleeps_.clear();
  ASSERT_TRUE(StandIn_WriteState("vds/loader", "failures=50\n"));
  EXPECT_EQ(ThrownText([&] { Operator("\\\\.\\PhysicalDrive5"); }),
            "Fail to load vds service, error (0x80004005) : Unspecified error");
  EXPECT_EQ(sleeps_, std::vector<int64_t>(50, 100000));
  int retries = 0;
  for (const std::string &line : log_.Texts("vds")) {
    // The comparison yields 0 or 1. The number in the line is 0x80004005 printed as a signed
    // 32-bit value.
    retries += line == "16|LoadService failed, error -2147467259 - Trying again...";
  }
  EXPECT_EQ(retries, 99);
  EXPECT_TRUE(AnyLineHolds(log_.Texts("vds"), "4|Failed to access vds service after 50 retries."));
}

// COM's apartment belongs to a thread, so each half runs on a new thread and leaves the test's own
// thread alone. The texts are compared after join, when no thread can still be writing them.
TEST_F(DiskOperatorTest, ComStartsMultithreadedOnceOrAgainButNotAfterAnotherApartment) {
  std::string first, again, other;
  std::thread([&] {
    first = ThrownText([&] { InitializeCom(logger_); });
    again = ThrownText([&] { InitializeCom(logger_); });
    // Every successful start needs its own CoUninitialize, and a repeated start in the same mode
    // counts as successful.
    CoUninitialize();
    CoUninitialize();
  }).join();
  std::thread([&] {
    // CoInitialize puts the thread in a single-threaded apartment, which a later multithreaded
    // start cannot change. That start fails and needs no counterpart, so one CoUninitialize is
    // enough.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    other = ThrownText([&] { InitializeCom(logger_); });
    CoUninitialize();
  }).join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(again, "");
  EXPECT_EQ(other,
            "Fail to initialize COM, error (0x80010106) : Cannot change thread mode after it is "
            "set.");
}

// Failure codes have the top bit set and are negative as int32_t. The value 1 is a success code
// and must not throw. A code without a system text falls back to "Unknown error" with the number
// in capitals.
TEST_F(DiskOperatorTest, OnlyNegativeResultsThrow) {
  struct Case {
    int32_t result;
    const char *text;
  };
  const Case kCases[] = {
      {0, ""},
      {1, ""},
      {static_cast<int32_t>(0x80004002), "m, error (0x80004002) : No such interface supported"},
      {static_cast<int32_t>(0x8004FFFF), "m, error (0x8004ffff) : Unknown error 0x8004FFFF"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(ThrownText([&] { CheckHResult(logger_, "m", c.result); }), c.text);
  }
}

}  // namespace
