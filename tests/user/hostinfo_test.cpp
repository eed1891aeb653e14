/*
 * Checks the host queries: Windows version, clocks, process liveness, module paths, machine id,
 * random bytes and WMI. Tests steer what the Windows calls report by writing named state with
 * StandIn_WriteState, such as "version", "dlls.off" or "adapters", before the call under test,
 * then compare the result and in several failure cases the recorded log lines. Some answers are
 * kept for the life of the process, so a test that relies on its own state must make the first
 * such call there. The clock arithmetic is tested apart from the running clock, on counter values
 * the tests supply.
 */
#include "user/hostinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "support/stateDir.h"
#include "user/hostinfoInt.h"
#include "user/random.h"
#include "win32/win32Registry.h"

namespace {

// Takes over an allocated string and frees it. The text "<null>" stands for a null result, and the
// module path test compares with it.
std::string Take(char *text) {
  std::string out = text != nullptr ? text : "<null>";
  free(text);
  return out;
}

// One list shared by Record, which fills it, and by RecordLog, Logged and the tests, which clear
// or search it. Being a local static, it is built on first use.
std::vector<std::string> &LogLines() {
  static std::vector<std::string> lines;
  return lines;
}

void Record(int32_t, const char *line) {
  LogLines().push_back(line);
}

/* Starts recording the log afresh; the output is attached once per process. */
void RecordLog() {
  // The static initialiser runs once, so a second test in the same process does not attach Record
  // again and get its lines twice.
  static bool attached = Log_AddCallbackSink(Record, LOG_INFO) != nullptr;
  ASSERT_TRUE(attached);
  LogLines().clear();
}

// Compares whole lines, so the expected text must include the closing newline.
bool Logged(const std::string &line) {
  return std::find(LogLines().begin(), LogLines().end(), line) != LogLines().end();
}

/* ---- Windows version -------------------------------------------------------------------- */

struct VersionCase {
  const char *name;
  // Lines of key=value. A key left out takes a default: "major=6, minor=1" alone counts as a
  // workstation, and the empty string gives the same id as Windows 10.
  const char *settings;     // the stand-in's "version" state
  const char *productType;  // ProductOptions in the registry, or NULL
  int32_t id;
  uint32_t threadBits;
  uint32_t processBits;
};

// Suite 0x82 holds both 0x80 and 0x2 and must give Datacenter, so 0x80 has to win over the 0x2
// that alone means Advanced or Enterprise. Product types 2 and 3 both count as servers. With
// extended=0 the type comes from the registry, and without that either the id is 99999. The access
// masks change at major version 6; an unknown or unreadable version gets the newer pair.
const VersionCase kVersionCases[] = {
    {"Win95", "platform=1\nmajor=4\nminor=0\n", nullptr, 1, 0x40, 0x400},
    {"Win98", "platform=1\nmajor=4\nminor=10\n", nullptr, 2, 0x40, 0x400},
    {"WinMe", "platform=1\nmajor=4\nminor=90\n", nullptr, 3, 0x40, 0x400},
    {"NT4", "major=4\nminor=0\n", nullptr, 4, 0x40, 0x400},
    {"Win2000Pro", "major=5\nminor=0\n", nullptr, 6, 0x40, 0x400},
    {"Win2000Datacenter", "major=5\nminor=0\nproductType=3\nsuite=0x82\n", nullptr, 7, 0x40, 0x400},
    {"Win2000Advanced", "major=5\nminor=0\nproductType=3\nsuite=0x2\n", nullptr, 8, 0x40, 0x400},
    {"XPHome", "major=5\nminor=1\nsuite=0x200\n", nullptr, 10, 0x40, 0x400},
    {"XPPro", "major=5\nminor=1\nsuite=0\n", nullptr, 11, 0x40, 0x400},
    {"XPBasicRecordOnly", "major=5\nminor=1\nextended=0\n", "WinNT", 9, 0x40, 0x400},
    {"XPx64", "major=5\nminor=2\n", nullptr, 12, 0x40, 0x400},
    {"Server2003Web", "major=5\nminor=2\nproductType=3\nsuite=0x400\n", nullptr, 14, 0x40, 0x400},
    {"Server2003Standard", "major=5\nminor=2\nproductType=3\nsuite=0\n", nullptr, 15, 0x40, 0x400},
    {"Server2003Enterprise", "major=5\nminor=2\nproductType=3\nsuite=0x2\n", nullptr, 16, 0x40,
     0x400},
    {"Server2003Datacenter", "major=5\nminor=2\nproductType=2\nsuite=0x82\n", nullptr, 17, 0x40,
     0x400},
    {"Vista", "major=6\nminor=0\n", nullptr, 18, 0x800, 0x1000},
    {"Server2008", "major=6\nminor=0\nproductType=3\n", nullptr, 19, 0x800, 0x1000},
    {"Server2008FromRegistry", "major=6\nminor=0\nextended=0\n", "ServerNT", 19, 0x800, 0x1000},
    {"Win7", "major=6\nminor=1\n", nullptr, 20, 0x800, 0x1000},
    {"Server2008R2", "major=6\nminor=1\nproductType=3\n", nullptr, 21, 0x800, 0x1000},
    {"Win81", "major=6\nminor=3\n", nullptr, 22, 0x800, 0x1000},
    {"Server2012R2", "major=6\nminor=3\nproductType=2\n", nullptr, 23, 0x800, 0x1000},
    {"Win10Default", "", nullptr, 24, 0x800, 0x1000},
    {"Server2016", "major=10\nminor=0\nproductType=3\n", nullptr, 25, 0x800, 0x1000},
    {"UnknownNewer", "major=10\nminor=1\n", nullptr, 99999, 0x800, 0x1000},
    {"NoProductTypeAnywhere", "major=6\nminor=1\nextended=0\n", nullptr, 99999, 0x800, 0x1000},
    {"NoVersionAtAll", "fail=1\n", nullptr, 99999, 0x800, 0x1000},
};

// gtest finds this by argument type and prints the name of a failing case instead of the bytes of
// the struct.
void PrintTo(const VersionCase &c, std::ostream *os) {
  *os << c.name;
}

class WindowsVersionTest : public StateDirTest,
                           public ::testing::WithParamInterface<VersionCase> {};

TEST_P(WindowsVersionTest, IdAndAccessMasksFollowTheVersion) {
  const VersionCase &c = GetParam();
  ASSERT_TRUE(StandIn_WriteState("version", c.settings));
  // Rows without a product type leave the key out, which NoProductTypeAnywhere depends on.
  if (c.productType != nullptr) {
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The size of a REG_SZ value includes its terminator, hence the + 1: "WinNT" is stored as 6
    // bytes.
    RegSetValueExA(key, "ProductType", 0, REG_SZ, reinterpret_cast<const BYTE *>(c.productType),
                   static_cast<DWORD>(strlen(c.productType) + 1));
    RegCloseKey(key);
  }
  EXPECT_EQ(Hostinfo_WindowsVersionId(), c.id);
  EXPECT_EQ(Hostinfo_ThreadAccessBits(), c.threadBits);
  EXPECT_EQ(Hostinfo_OpenProcessBits(), c.processBits);
}

// The case name becomes part of the test name, where gtest allows no spaces or punctuation. The
// names in kVersionCases must keep to that and be unique.
INSTANTIATE_TEST_SUITE_P(Versions, WindowsVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto &info) { return std::string(info.param.name); });

class OSVersionTest : public StateDirTest {};

TEST_F(OSVersionTest, FieldsOfTheRecord) {
  ASSERT_TRUE(StandIn_WriteState("version", "major=6\nminor=1\nbuild=7601\nservicePack=1\n"));
  EXPECT_EQ(Hostinfo_OSVersionField(0), 6u);
  EXPECT_EQ(Hostinfo_OSVersionField(1), 1u);
  EXPECT_EQ(Hostinfo_OSVersionField(2), 7601u);
  EXPECT_EQ(Hostinfo_OSVersionField(3), 1u);
  // An index outside 0 to 3 gives 0 on either side instead of failing.
  EXPECT_EQ(Hostinfo_OSVersionField(4), 0u);
  EXPECT_EQ(Hostinfo_OSVersionField(-1), 0u);
}

// The same state gives Hostinfo_WindowsVersionId the unknown id 99999, but here there is no value
// to hand back and the process ends.
TEST_F(OSVersionTest, UnreadableVersionStopsTheProcess) {
  ASSERT_TRUE(StandIn_WriteState("version", "fail=1\n"));
  EXPECT_DEATH(Hostinfo_OSVersionField(0), "NOT_IMPLEMENTED lib/user/hostinfoVersion:");
}

/* ---- Clocks ----------------------------------------------------------------------------- */

TEST(HostinfoClock, ScaleTurnsTicksIntoNanoseconds) {
  struct Case {
    uint64_t frequency;
    uint64_t ticks;
    uint64_t nanos;
  };
  // The last row is 8.64e12 ticks. Multiplying them by 10^9 before dividing would need about
  // 8.64e21, far beyond 64 bits, so the scale has to avoid that product.
  const Case kCases[] = {
      {10000000, 10000000, 1000000000},  // 10 MHz, one second
      {10000000, 1, 100},
      {1000000000, 123456789, 123456789},                       // 1 GHz
      {3579545, 3579545, 1000000000},                           // ACPI timer, within rounding
      {1, 3, 3000000000},                                       // 1 Hz
      {2400000000ULL, 2400000000ULL * 3600, 3600000000000ULL},  // an hour at 2.4 GHz
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.frequency);
    HostinfoClockScale scale;
    ASSERT_TRUE(HostinfoMakeClockScale(c.frequency, &scale));
    uint64_t nanos = HostinfoScaleTicks(scale, c.ticks);
    // The values are unsigned, so the smaller is taken from the larger to avoid wrapping round.
    uint64_t error = nanos > c.nanos ? nanos - c.nanos : c.nanos - nanos;
    // Allows one part in a million and 1 ns more: 99 to 101 ns for the single tick at 10 MHz,
    // about 3.6 ms for the hour.
    EXPECT_LE(error, c.nanos / 1000000 + 1);
  }
  HostinfoClockScale scale;
  // Frequency 0 has no scale. For 2^62, 10^9 / F is about 2.2e-10, under the limit of 2^-31, about
  // 4.7e-10.
  EXPECT_FALSE(HostinfoMakeClockScale(0, &scale));
  EXPECT_FALSE(HostinfoMakeClockScale(1ULL << 62, &scale));  // 10^9 / F below 2^-31
}

TEST(HostinfoClock, MonotonicStepNeverGoesBack) {
  HostinfoMonotonicState state;
  ASSERT_TRUE(HostinfoMakeClockScale(10000000, &state.scale));
  state.frequency = 10000000;
  // Makes counter 1000 the zero point: at 100 ns a tick the offset is -100000, held as a wrapped
  // unsigned number that comes right again when added.
  state.offset = 0 - HostinfoScaleTicks(state.scale, 1000);
  // The start would compute to 0; the last value of 1 lifts it to 1, the least the clock gives.
  state.lastNanos = 1;

  struct Step {
    uint64_t counter;
    uint64_t nanos;
  };
  // The steps share one state, so their order matters. Counter 2000 gives 200000 - 100000 = 100000
  // ns; 1500 would give 50000 and is held at 100000. After the reset, counter 0 stands for
  // 20000000 ns, so 10000000 ticks read 20000000 + 1000000000 = 1020000000.
  const Step kSteps[] = {
      {1000, 1},       // the start: nothing has passed
      {2000, 100000},  // 1000 ticks of 100 ns
      {1500, 100000},  // a small step back holds the last value
      {3000, 200000},  // and the clock goes on as before
      {201000, 20000000},
      {0, 20000000},           // a reset, back by more than the frequency's worth
      {10000000, 1020000000},  // later values continue from where it stood
      {9999999, 1020000000},
  };
  for (const Step &s : kSteps) {
    SCOPED_TRACE(s.counter);
    EXPECT_EQ(HostinfoMonotonicStep(&state, s.counter), s.nanos);
  }
}

TEST(HostinfoClock, MonotonicNanosDoNotDecrease) {
  uint64_t last = Hostinfo_MonotonicNanos();
  EXPECT_GE(last, 1u);
  for (int i = 0; i < 10000; i++) {
    uint64_t now = Hostinfo_MonotonicNanos();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(HostinfoClock, InterruptTimeIsJudgedAgainstTheMonotonicClock) {
  struct Case {
    const char *name;
    uint64_t it1, it2, st1, st2;
    HostinfoInterruptVerdict verdict;
  };
  // Interrupt time counts units of 100 ns, the monotonic clock nanoseconds. In the first row
  // 200000 units are 20 ms, the same as the other clock's 20000000 ns. Against those 20 ms, 50 ms
  // still pass and 60 ms are too fast. No progress and a step back get the same verdict.
  const Case kCases[] = {
      {"agrees", 1000000, 1200000, 5000000, 25000000, HOSTINFO_INTERRUPT_TRUSTED},
      {"within the slack", 1000000, 1500000, 5000000, 25000000, HOSTINFO_INTERRUPT_TRUSTED},
      {"stands still", 1000000, 1000000, 5000000, 25000000, HOSTINFO_INTERRUPT_STALLED},
      {"goes back", 1000000, 900000, 5000000, 25000000, HOSTINFO_INTERRUPT_STALLED},
      {"too fast", 1000000, 1600000, 5000000, 25000000, HOSTINFO_INTERRUPT_TOO_FAST},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostinfoJudgeInterruptTime(c.it1, c.it2, c.st1, c.st2), c.verdict);
  }
}

TEST(HostinfoClock, UptimeAndTimeOfDay) {
  uint64_t up = Hostinfo_UptimeMicros();
  EXPECT_GT(up, 0u);
  EXPECT_GE(Hostinfo_UptimeMicros(), up);

  // The fine wall clock: time() reads a coarse one that may still show the previous second.
  auto seconds = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t before = seconds();
  uint64_t micros;
  Hostinfo_TimeOfDayMicros(&micros);
  uint64_t after = seconds();
  // The time of day has millisecond resolution, although it is given in microseconds.
  EXPECT_EQ(micros % 1000, 0u);
  // Whole seconds read before and after bracket the value, so the test also holds when a second
  // ends in between.
  EXPECT_GE(micros / 1000000, before);
  EXPECT_LE(micros / 1000000, after);
}

TEST(HostinfoClock, MonotonicNanosDoNotDecreaseOnAnyThread) {
  constexpr int kThreads = 8;
  constexpr int kReads = 20000;
  std::atomic<bool> go{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // All threads make their first call together, racing to create the clock's lock and scale.
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      // Kept per thread: the test compares a thread's readings with its own earlier ones, not with
      // those of other threads.
      uint64_t last = 0;
      for (int i = 0; i < kReads; i++) {
        uint64_t now = Hostinfo_MonotonicNanos();
        backwards += now < last ? 1 : 0;
        last = now;
      }
    });
  }
  // Set after the last thread has been created, so that they leave the spin loop at about the same
  // time.
  go = true;
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(backwards.load(), 0);
}

/* ---- Processes -------------------------------------------------------------------------- */

pid_t ExitedChild() {
  // Gives a child that has ended but still holds its process id. The caller has to reap it with
  // waitpid, and can test the id before and after.
  pid_t child = fork();
  if (child == 0) {
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(3);
  }
  siginfo_t info;
  // Waits for the end of the child; WNOWAIT leaves it unreaped.
  waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  return child;
}

// The answers are 1 for a running process, 0 for one that is gone and 2 when it cannot be told. An
// ended child counts as gone even while its id is still taken.
TEST(HostinfoProcess, LivenessOfSelfAndOfEndedChildren) {
  EXPECT_EQ(Hostinfo_QueryProcessExistence(static_cast<uint32_t>(getpid())), 1);

  pid_t zombie = ExitedChild();  // ended, not reaped yet
  EXPECT_EQ(Hostinfo_QueryProcessExistence(static_cast<uint32_t>(zombie)), 0);
  waitpid(zombie, nullptr, 0);
  EXPECT_EQ(Hostinfo_QueryProcessExistence(static_cast<uint32_t>(zombie)), 0);
}

class ProcessTest : public StateDirTest {};

// A process that can be opened is still reported as running without the snapshot function. For a
// reaped child the answer changes from 0 to 2, as a failed open alone does not prove that the
// process is gone.
TEST_F(ProcessTest, WithoutToolhelpAProcessThatCannotBeOpenedCannotBeTold) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "kernel32!CreateToolhelp32Snapshot\n"));
  EXPECT_EQ(Hostinfo_QueryProcessExistence(static_cast<uint32_t>(getpid())), 1);
  pid_t reaped = ExitedChild();
  waitpid(reaped, nullptr, 0);
  EXPECT_EQ(Hostinfo_QueryProcessExistence(static_cast<uint32_t>(reaped)), 2);
}

/* ---- Module paths ----------------------------------------------------------------------- */

const int kProgramData = 0;

std::string WindowsForm(std::string hostPath) {
  std::replace(hostPath.begin(), hostPath.end(), '/', '\\');
  return "C:" + hostPath;
}

// Asks the /proc file system, so the expected path does not depend on the code under test.
std::string ProgramPath() {
  return WindowsForm(std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(HostinfoModule, ProgramPathForEachPrivilegeSelector) {
  RecordLog();
  struct Case {
    int32_t privilege;
    bool valid;
  };
  const Case kCases[] = {{0, true}, {1, true}, {2, false}, {-1, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.privilege);
    LogLines().clear();
    EXPECT_EQ(Take(Hostinfo_GetModulePath(c.privilege)), c.valid ? ProgramPath() : "<null>");
    // Checks both ways: the message appears for the selectors 2 and -1 and stays away for 0 and 1.
    EXPECT_EQ(Logged("Hostinfo_GetModulePath: invalid privilege parameter\n"), !c.valid);
  }
}

/* The module of an address is the same whether GetModuleHandleExW is there or the allocation base
 * has to tell it; each case runs in its own process, since the function is looked up once. */
struct ModuleCase {
  const char *name;
  // State "dlls.off", one entry per line: a library name disables the library, library!function a
  // single function. The rows of the tests show that case and the .dll ending do not matter.
  const char *dllsOff;
};

void PrintTo(const ModuleCase &c, std::ostream *os) {
  *os << c.name;
}

class ModulePathTest : public StateDirTest, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModulePathTest, ModuleOfAnAddressInWindowsForm) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", GetParam().dllsOff));
  auto code = reinterpret_cast<const void *>(&Hostinfo_GetModulePathOfAddress);
  EXPECT_EQ(Take(Hostinfo_GetModulePathOfAddress(code)), ProgramPath());
  // An address in the program's data must lead to the same module as one in its code.
  EXPECT_EQ(Take(Hostinfo_GetModulePathOfAddress(&kProgramData)), ProgramPath());
  // Only the drive and the file name are compared, since the directory of the C library differs
  // between systems.
  std::string libc = Take(Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(&getpid)));
  EXPECT_TRUE(libc.starts_with("C:\\") && libc.ends_with("\\libc.so.6")) << libc;
  // Memory of no module does not name the program.
  auto heap = std::make_unique<int>(0);
  EXPECT_EQ(Hostinfo_GetModulePathOfAddress(heap.get()), nullptr);
}

const ModuleCase kModuleCases[] = {
    {"GetModuleHandleEx", ""},
    {"AllocationBaseWithoutTheFunction", "kernel32.dll!GetModuleHandleExW\n"},
    {"AllocationBaseWithoutKernel32", "KERNEL32\n"},
};

INSTANTIATE_TEST_SUITE_P(Lookups, ModulePathTest, ::testing::ValuesIn(kModuleCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Machine id, host name, random bytes ---------------------------------------------- */

class MachineIdTest : public StateDirTest {};

TEST_F(MachineIdTest, HardwareIdFromTheFirstQualifyingAdapter) {
  struct Case {
    const char *name;
    const char *adapters;
    int result;
    uint64_t id;
  };
  // The first address byte becomes the lowest byte of the id: 0a 0b 0c 0d 0e 0f gives
  // 0x0f0e0d0c0b0a. Colons between the bytes are accepted, and an eight-byte address is passed
  // over. Finding no adapter is not an error: the result is 0 and so is the id.
  const Case kCases[] = {
      {"first six-byte adapter", "0a0b0c0d0e0f eth0 Intel\n102030405060 eth1 Other\n", 0,
       0x0f0e0d0c0b0aULL},
      {"product adapters and other lengths are skipped",
       "aabbccddeeff v0 Orbalt Virtual Ethernet\n0102030405060708 fw0 FireWire\n"
       "00:11:22:33:44:55 eth0\n",
       0, 0x554433221100ULL},
      {"none qualifies", "aabbccddeeff v0 Orbalt Adapter\n", 0, 0},
      {"no adapters", "", 0, 0},
      {"not supported", "unsupported\n", 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn_WriteState("adapters", c.adapters));
    // A start value of 99 shows that the id is written even when it is 0.
    uint64_t id = 99;
    EXPECT_EQ(ObtainHardwareID(&id), c.result);
    EXPECT_EQ(id, c.id);
  }
}

TEST_F(MachineIdTest, MachineIdHashesTheHostName) {
  ASSERT_TRUE(StandIn_WriteState("computername", "ab.example\n"));
  ASSERT_TRUE(StandIn_WriteState("adapters", "0a0b0c0d0e0f eth0 x\n"));
  EXPECT_EQ(Take(Hostinfo_HostName()), "ab.example");
  // The expected hash is computed here: start at 5381, then multiply by 33 and add each byte,
  // wrapping at 32 bits. After the first 'a' it is 5381 * 33 + 97 = 177670.
  uint32_t expected = 5381;
  for (char c : std::string("ab.example")) {
    expected = expected * 33 + static_cast<unsigned char>(c);
  }
  uint32_t hash;
  uint64_t id;
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(hash, expected);
  EXPECT_EQ(id, 0x0f0e0d0c0b0aULL);
  // Both parts are kept for the process.
  ASSERT_TRUE(StandIn_WriteState("computername", "other\n"));
  ASSERT_TRUE(StandIn_WriteState("adapters", ""));
  // The new state would give another hash and id 0, so equal results show that the second call did
  // not ask again.
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(hash, expected);
  EXPECT_EQ(id, 0x0f0e0d0c0b0aULL);
}

TEST_F(MachineIdTest, NoHostNameGivesHashZero) {
  ASSERT_TRUE(StandIn_WriteState("computername", "fail"));
  // Both socket libraries must be off as well, since the host name falls back to them when the
  // computer name cannot be read.
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "ws2_32\nwsock32\n"));
  EXPECT_EQ(Hostinfo_HostName(), nullptr);
  uint32_t hash = 1;
  uint64_t id;
  Hostinfo_MachineID(&hash, &id);
  // Without a name the hash is 0, not the 5381 that hashing an empty string would leave.
  EXPECT_EQ(hash, 0u);
}

TEST_F(MachineIdTest, HardwareIdNeedsTheIcmpAndIpHelperLibraries) {
  RecordLog();
  ASSERT_TRUE(StandIn_WriteState("adapters", "0a0b0c0d0e0f eth0 x\n"));
  struct Case {
    const char *dllsOff;
    int result;
    const char *line;  // logged on failure
  };
  // 22 is EINVAL, the "Invalid argument" in the log line of the next test. Unlike
  // Hostinfo_MachineID, ObtainHardwareID looks for its libraries again on each call: the first row
  // succeeds and the later ones still fail in the same process.
  const Case kCases[] = {
      {"", 0, nullptr},
      {"icmp.dll\n", 22, "ObtainHardwareID Failed to load icmp.dll.\n"},
      {"IPHLPAPI\n", 22, "ObtainHardwareID Failed to load iphlpapi.dll.\n"},
      {"iphlpapi.dll!GetAdaptersInfo\n", 22, "ObtainHardwareID Failed to find GetAdaptersInfo.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.dllsOff);
    LogLines().clear();
    ASSERT_TRUE(StandIn_WriteState("dlls.off", c.dllsOff));
    uint64_t id = 99;
    EXPECT_EQ(ObtainHardwareID(&id), c.result);
    if (c.line == nullptr) {
      EXPECT_EQ(id, 0x0f0e0d0c0b0aULL);
    } else {
      EXPECT_TRUE(Logged(c.line));
    }
  }
}

// ObtainHardwareID fails here although the adapter would qualify. Hostinfo_MachineID passes no
// error on to its caller but gives id 0 and logs the reason.
TEST_F(MachineIdTest, FailedHardwareIdGivesIdZero) {
  RecordLog();
  ASSERT_TRUE(StandIn_WriteState("adapters", "0a0b0c0d0e0f eth0 x\n"));
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "icmp\n"));
  uint32_t hash;
  uint64_t id = 99;
  Hostinfo_MachineID(&hash, &id);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(Logged(
      "Hostinfo_MachineID ObtainHardwareID failure (Invalid argument); providing default.\n"));
}

TEST_F(MachineIdTest, HostNameFallsBackToTheSocketLibrary) {
  RecordLog();
  ASSERT_TRUE(StandIn_WriteState("computername", "fail"));
  struct Case {
    const char *name;
    const char *dllsOff;
    bool named;
    const char *line;  // logged, or NULL
  };
  // A missing ws2_32 library leads on to wsock32, but a function missing from a loaded ws2_32 does
  // not: those rows end without a name.
  const Case kCases[] = {
      {"ws2_32", "", true, nullptr},
      {"wsock32 without ws2_32", "ws2_32.dll\n", true,
       "Hostinfo_HostName Failed to load ws2_32, will try wsock32.\n"},
      {"neither", "ws2_32\nWSOCK32\n", false, "Hostinfo_HostName Failed to wsock32.\n"},
      {"no gethostname", "ws2_32!gethostname\n", false,
       "Hostinfo_HostName Failed to find gethostname.\n"},
      {"no gethostbyname", "ws2_32!gethostbyname\n", false,
       "Hostinfo_HostName Failed to find gethostbyname.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines().clear();
    ASSERT_TRUE(StandIn_WriteState("dlls.off", c.dllsOff));
    char *name = Hostinfo_HostName();
    EXPECT_TRUE(Logged("Hostinfo_HostName GetComputerNameEx failed: 50\n"));
    if (c.line != nullptr) {
      EXPECT_TRUE(Logged(c.line));
    }
    // An assertion, because the next check reads through name when one is expected.
    ASSERT_EQ(name != nullptr, c.named);
    if (c.named) {
      EXPECT_NE(name[0], '\0');
    }
    free(name);
  }
}

TEST(HostinfoRandom, CryptoRandomBytes) {
  uint8_t bytes[64] = {};
  ASSERT_TRUE(RandomBytesWin32(sizeof bytes, bytes));
  // 64 random bytes are all zero with a chance of 1 in 2^512, so one set byte is enough to show
  // that the buffer was filled.
  bool anySet = false;
  for (uint8_t b : bytes) {
    anySet = anySet || b != 0;
  }
  EXPECT_TRUE(anySet);
  EXPECT_TRUE(Random_Crypto(0, bytes));
  // 2^32 does not fit a 32-bit length. It has to be refused as a whole: cut to 32 bits it would
  // become 0 and seem to succeed.
  EXPECT_FALSE(RandomBytesWin32(0x100000000ULL, bytes));
}

/* ---- WMI -------------------------------------------------------------------------------- */

class WmiTest : public StateDirTest {};

TEST_F(WmiTest, ComputerSystemProductProperties) {
  struct Case {
    const char *name;
    const char *instance;  // NULL: the stand-in's default
    const char *connect;   // "wmi/connect" state, or NULL
    bool ok;
    const char *uuid;
    const char *vendor;
  };
  // A property line is name=value for a string and name:type=value for other types. Strings and
  // booleans are accepted; null, i4 and missing properties fail the call. Nothing resets
  // "wmi/connect" between rows, so the row that sets it to "fail" has to stay last.
  const Case kCases[] = {
      {"strings", "Name=Box\nUUID=u-1\nVendor=Maker\n", nullptr, true, "u-1", "Maker"},
      {"a boolean becomes TRUE", "Name=Box\nUUID:bool=1\nVendor:bool=0\n", nullptr, true, "TRUE",
       "FALSE"},
      {"a null property fails", "Name=Box\nUUID:null=\nVendor=Maker\n", nullptr, false, nullptr,
       nullptr},
      {"another type fails", "Name=Box\nUUID:i4=5\nVendor=Maker\n", nullptr, false, nullptr,
       nullptr},
      {"a missing property fails", "Name=Box\nUUID=u\n", nullptr, false, nullptr, nullptr},
      {"no instance", "instances=0\n", nullptr, false, nullptr, nullptr},
      {"no connection", "Name=Box\nUUID=u\nVendor=v\n", "fail", false, nullptr, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct", c.instance));
    if (c.connect != nullptr) {
      ASSERT_TRUE(StandIn_WriteState("wmi/connect", c.connect));
    }
    char *name = nullptr, *uuid = nullptr, *vendor = nullptr;
    ASSERT_EQ(Hostinfo_WmiComputerSystemProduct(&name, &uuid, &vendor), c.ok);
    if (c.ok) {
      EXPECT_EQ(Take(name), "Box");
      EXPECT_EQ(Take(uuid), c.uuid);
      EXPECT_EQ(Take(vendor), c.vendor);
    } else {
      // A failure is all or nothing: in the row with a null UUID, Name and Vendor could be read,
      // yet no pointer is set.
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(uuid, nullptr);
      EXPECT_EQ(vendor, nullptr);
    }
  }
}

TEST_F(WmiTest, OnlyRequestedPropertiesAreRead) {
  ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct", "UUID=u-2\n"));
  char *uuid = nullptr;
  // A null argument means that the property is not wanted. Name and Vendor are missing from this
  // instance, which would fail the call if they were asked for.
  ASSERT_TRUE(Hostinfo_WmiComputerSystemProduct(nullptr, &uuid, nullptr));
  EXPECT_EQ(Take(uuid), "u-2");
}

}  // namespace
