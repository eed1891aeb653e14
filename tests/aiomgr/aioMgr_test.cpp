/* The I/O manager registry and the "Simple" and "Unbuf" managers. */
#include "aiomgr/aioMgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "public/memaligned.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32Disk.h"
#include "win32/win32File.h"

namespace {

constexpr uint32_t kReadWrite = AIOMGR_OPEN_READ | AIOMGR_OPEN_WRITE;
// An error holds its code in the low 16 bits and a detail above them, so 0x50002 is code 2 with
// detail 5. End of file has no detail, whichever layer noticed it.
constexpr AIOMgrError kEof = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_EOF, 0);
// What a call must return when it fails but the last error is 0: still a failure, not a success.
constexpr AIOMgrError kFailedWithoutError = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_ERROR);
// A whole number of 512-byte sectors, since "Unbuf" refuses a file that ends inside one.
constexpr size_t kFileBytes = 64 * 1024;

/* A completion that records what it got. */
struct Completion {
  // Counted rather than flagged, so that a second completion of one request shows up.
  int calls = 0;
  uint32_t tag = 0;
  uint64_t bytes = 0;
  AIOMgrError result = 0;
  // `data` must point to a Completion that is still alive when the request completes. The tests
  // keep it on the stack and check it right after the call.
  static void Done(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result) {
    auto *c = static_cast<Completion *>(data);
    c->calls++;
    c->tag = tag;
    c->bytes = bytes;
    c->result = result;
  }
};

// The product repeats every 256 bytes, so the sector number is added to make neighbouring sectors
// differ: with seed 1, byte 0 is 7 and byte 512 is 8. Data that lands one sector off is therefore
// noticed.
std::string Pattern(size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 512) & 0xFF);
  }
  return bytes;
}

// Each test starts with one AIOMgr_Init in force and TearDown undoes exactly one. A test that
// calls AIOMgr_Exit itself must initialise again before it ends.
class AIOMgrTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    // Shortens the pause between lock retries to a microsecond so the retry test does not wait.
    AIOMgr_SetLockRetryPauseMicros(1);
    ASSERT_TRUE(AIOMgr_Init());
    WriteScratch("data", Pattern(kFileBytes, 1));
  }
  void TearDown() override {
    // Reached with a handle when a test ends early on a failed ASSERT or leaves it open on
    // purpose. It is closed before the registry goes.
    if (handle_ != nullptr) {
      AIOMgr_Close(handle_);
    }
    AIOMgr_Exit();
    StateDirTest::TearDown();
  }
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  // Stores the result in `handle_`, so close the previous handle first or it is lost. A null
  // manager name leaves the choice to the registry.
  AIOMgrError Open(const std::string &path, const char *mgr, uint32_t access = kReadWrite) {
    return AIOMgr_Open(&handle_, path.c_str(), access, FILEIO_OPEN, mgr);
  }
  // Passes no callback, so the return value is the final result of the transfer. The buffer is not
  // const even for writes because the entry type serves both directions.
  AIOMgrError Transfer(bool write, void *buffer, uint64_t length, uint64_t offset) {
    IOVecEntry entry = {buffer, length};
    return AIOMgr_Queue(handle_, &entry, 1, write, offset, length, 0, nullptr, nullptr);
  }
  void Close() {
    EXPECT_EQ(AIOMgr_Close(handle_), AIOMGR_SUCCESS);
    // Cleared so that TearDown does not close the handle a second time.
    handle_ = nullptr;
  }
  /* A disk of the device table backed by the scratch file `name`. */
  void AddDisk(const std::string &name) const {
    // Drive 0 is what the tests open as PhysicalDrive0. The backing file is named by its host
    // path, not by the Windows form that Win gives. A failing ASSERT leaves only this helper, not
    // the calling test.
    ASSERT_TRUE(StandIn_WriteState("devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000000 "
                                              "drive=0 file=" + Scratch() + "/" + name + "\n"));
  }

  AIOHandle *handle_ = nullptr;
};

const char *const kManagers[] = {AIOMGR_SIMPLE, AIOMGR_UNBUF};

/* ---- Registry ------------------------------------------------------------------------------- */

TEST_F(AIOMgrTest, OpenFindsTheManagerByNameIgnoringCase) {
  struct Case {
    const char *name;
    AIOMgrError result;
    bool unbuffered;
  };
  const Case kCases[] = {{"Unbuf", 0, true},  {"UNBUF", 0, true}, {"simple", 0, false},
                         {nullptr, 0, false}, {"SanMp", 5, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "NULL");
    // Drops the lines of earlier cases so the count below belongs to this one.
    LogLines_Clear();
    ASSERT_EQ(Open(Win("data"), c.name), c.result);
    if (c.result != 0) {
      // The name is not null here, as the one failing case has a name; appending a null pointer to
      // a string would be undefined.
      EXPECT_EQ(LogLines_Count("AIOMGR: Failed to open \"" + Win("data") + "\": aiomgr \"" +
                               c.name + "\" not found."),
                1);
      continue;
    }
    uint32_t flags = 0;
    EXPECT_EQ(AIOMgr_GetOpenFlags(handle_, &flags), AIOMGR_SUCCESS);
    EXPECT_EQ((flags & AIOMGR_OPEN_UNBUFFERED) != 0, c.unbuffered);
    Close();
  }
}

// Init and Exit are counted. The fixture's init and the one here make two, the first exit leaves
// one and the names stay, and the second removes them.
TEST_F(AIOMgrTest, IsRegisteredFollowsTheRegistryUntilItsLastExit) {
  EXPECT_TRUE(AIOMgr_IsRegistered("unbuf"));
  EXPECT_TRUE(AIOMgr_IsRegistered("Simple"));
  EXPECT_FALSE(AIOMgr_IsRegistered("SanMp"));
  ASSERT_TRUE(AIOMgr_Init());
  AIOMgr_Exit();
  EXPECT_TRUE(AIOMgr_IsRegistered("Simple"));  // the fixture's init still holds it
  AIOMgr_Exit();
  EXPECT_FALSE(AIOMgr_IsRegistered("Simple"));
  ASSERT_TRUE(AIOMgr_Init());  // for the fixture's exit
  EXPECT_TRUE(AIOMgr_IsRegistered("Simple"));
}

TEST_F(AIOMgrTest, OpenFlagsTheManagersDoNotServe) {
  struct Case {
    const char *mgr;
    uint32_t access;
    AIOMgrError result;
  };
  const Case kCases[] = {
      // "Simple" opens buffered when a caller falling back from "Unbuf" passes the bit.
      {AIOMGR_SIMPLE, kReadWrite | AIOMGR_OPEN_UNBUFFERED, 0},
      {AIOMGR_SIMPLE, kReadWrite | AIOMGR_OPEN_AUTHD, AIOMGR_ERROR_AUTHD},
      {AIOMGR_UNBUF, kReadWrite | AIOMGR_OPEN_AUTHD, AIOMGR_ERROR_AUTHD},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mgr);
    // The authd bit is refused by both managers with its own error, while the unbuffered bit is
    // accepted by "Simple" and then missing from the flags it reports.
    ASSERT_EQ(Open(Win("data"), c.mgr, c.access), c.result);
    if (c.result == 0) {
      uint32_t flags = 0;
      EXPECT_EQ(AIOMgr_GetOpenFlags(handle_, &flags), AIOMGR_SUCCESS);
      EXPECT_EQ(flags & AIOMGR_OPEN_UNBUFFERED, 0u);
      Close();
    }
  }
}

// Reports zero bytes for both sizes, enough for an entry that exists just to be refused.
void NoSizes(uint64_t *mgrSize, uint64_t *handleSize) {
  *mgrSize = *handleSize = 0;
}
// Differs from the built-in "Simple" in the case of its name, which must still count as a
// duplicate. All members not set here are zero.
AIOMgr SecondSimple() {
  AIOMgr mgr{};
  mgr.name = "SIMPLE";
  mgr.sizes = NoSizes;
  return mgr;
}
// Has static lifetime, so its address is valid for as long as a registry might keep it.
const AIOMgr kSecondSimple = SecondSimple();

TEST_F(AIOMgrTest, ProcessStops) {
  // Each death statement runs in a child process, so the parent's registry and handle are
  // unchanged afterwards. The expected text is a regular expression; the pattern [0-9]+ keeps the
  // test independent of the line of the check.
  EXPECT_DEATH(AIOMgr_AddMgr(&kSecondSimple), "AIOMgr_AddMgr: Attempt to insert AIOMgr SIMPLE twice.");
  EXPECT_DEATH(AIOMgr_Open(&handle_, nullptr, 1, 0, nullptr), "VERIFY lib/aiomgr/aioMgr:[0-9]+ bugNr=");
  EXPECT_DEATH(AIOMgr_Sync(nullptr), "VERIFY lib/aiomgr/aioMgr:[0-9]+ bugNr=");
}

TEST_F(AIOMgrTest, OpenWithRetryRetriesOnlyALockFailure) {
  struct Case {
    const char *name;
    uint32_t access;
    uint32_t retries;
    AIOMgrError result;
    int attempts;
  };
  // The file library refuses a mandatory lock as a lock it could not get (status 4).
  const AIOMgrError locked = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_LOCK_FAILED);
  // Attempts are one more than retries when the lock keeps failing: 3 retries make 4 attempts. A
  // missing file is not a lock failure and is tried once whatever the count.
  const Case kCases[] = {
      {"data", kReadWrite | AIOMGR_OPEN_LOCK_MANDATORY, 3, locked, 4},
      {"data", kReadWrite | AIOMGR_OPEN_LOCK_MANDATORY, 0, locked, 1},
      {"missing", kReadWrite, 3, AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_NOT_FOUND), 1},
      {"data", kReadWrite, 3, AIOMGR_SUCCESS, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " retries " + std::to_string(c.retries));
    LogLines_Clear();
    EXPECT_EQ(AIOMgr_OpenWithRetry(&handle_, Win(c.name).c_str(), c.access, FILEIO_OPEN, nullptr,
                                   c.retries),
              c.result);
    // One line per repeated attempt; the last failure is returned without a line, so 4 attempts
    // log 3.
    EXPECT_EQ(LogLines_Count("AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '"), c.attempts - 1);
    // Tries are numbered from 0, so 4 attempts log tries 0, 1 and 2.
    for (int i = 0; i + 1 < c.attempts; i++) {
      EXPECT_EQ(LogLines_Count("AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '" + Win(c.name) +
                               "' locked (try " + std::to_string(i) + ")"),
                1);
    }
    if (c.result == AIOMGR_SUCCESS) {
      Close();
    }
  }
}

TEST_F(AIOMgrTest, MakeErrorFoldsEndOfFileAndSuccess) {
  struct Case {
    uint32_t code;
    uint64_t detail;
    AIOMgrError result;
  };
  // For code 2 the detail is a Windows error: 38, end of file, becomes 9, and 5 becomes 0x50002.
  // For code 3 it is a file library status, where 5 means end of file. Detail 0 means success for
  // codes 2, 3 and 13, but code 6 without a detail stays an error.
  const Case kCases[] = {
      {2, 0, 0},        {2, 38, 9},       {2, 5, 0x50002},   {3, 0, 0},       {3, 5, 9},
      {3, 4, 0x40003},  {13, 0, 0},       {13, 7, 0x7000D},  {6, 0, 6},       {14, 3, 0x3000E},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.detail));
    // A value that must not matter: if the last error were used in place of the detail, the case
    // 2/0 would give 0x50002 and not 0.
    SetLastError(5);
    EXPECT_EQ(AIOMgr_MakeError(c.code, c.detail), c.result);
  }
}

TEST_F(AIOMgrTest, AGenericFileFailureStaysAFailureWhenTheLastErrorIsZero) {
  struct Case {
    FileIOStatus status;
    DWORD lastError;
    AIOMgrError result;
  };
  // Only the generic error consults the last error, and with 0 there it falls back to 0x20003. The
  // specific statuses ignore it: success stays 0 though the last error is 5, and no space gives
  // 0xA0003.
  const Case kCases[] = {
      {FILEIO_SUCCESS, 5, 0},       {FILEIO_ERROR, 5, 0x50002}, {FILEIO_ERROR, 38, 9},
      {FILEIO_ERROR, 0, 0x20003},   {FILEIO_EOF, 0, 9},         {FILEIO_NO_SPACE, 0, 0xA0003},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.lastError));
    // Set directly before the call, since the string work above may itself change the thread's
    // last error.
    SetLastError(c.lastError);
    EXPECT_EQ(AIOMgr_MakeErrorFromFileIO(c.status), c.result);
  }
}

TEST_F(AIOMgrTest, ErrorTextsWithAndWithoutTheirId) {
  struct Case {
    AIOMgrError err;
    const char *withId;
    const char *text;
  };
  // A null text means the message is the localised one without its id prefix. A composed file
  // error must give the file library's own texts.
  const Case kCases[] = {
      {0, "@&!*@*@(msg.aiomgr.success)The command completed successfully", nullptr},
      {1, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously", nullptr},
      {5, "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type", nullptr},
      {6, "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed", nullptr},
      {9, "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file", nullptr},
      {14, "@&!*@*@(msg.aiomgr.unsupported)Operation not supported", nullptr},
      {77, "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error", nullptr},
      {AIOMGR_ERROR_COMPOSE(3, FILEIO_NOT_FOUND), FileIO_MsgError(FILEIO_NOT_FOUND),
       FileIO_ResultText(FILEIO_NOT_FOUND)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_STREQ(AIOMgr_Err2MsgString(c.err), c.withId);
    // The first closing bracket ends the message id, so the plain text starts right after it.
    const char *text = c.text != nullptr ? c.text : std::strchr(c.withId, ')') + 1;
    EXPECT_STREQ(AIOMgr_Err2String(c.err), text);
  }
}

TEST_F(AIOMgrTest, SetAllocSizeIsNotSupported) {
  ASSERT_EQ(Open(Win("data"), nullptr), AIOMGR_SUCCESS);
  // Without a callback the error is the return value. With one, the call returns 1, "completes
  // asynchronously", and the error arrives through the callback.
  EXPECT_EQ(AIOMgr_SetAllocSize(handle_, 4096, nullptr, nullptr), 14u);
  Completion done;
  EXPECT_EQ(AIOMgr_SetAllocSize(handle_, 4096, Completion::Done, &done), 1u);
  // The callback has already run when the call returns, so the record can be checked without
  // waiting.
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.tag, 0u);
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.result, 14u);
}

TEST_F(AIOMgrTest, ExitLogsTheStatisticsOfEachManagerThatOpened) {
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Open(Win("data"), AIOMGR_UNBUF), AIOMGR_SUCCESS);
    char buffer[100];
    // 100 bytes at offset 10 are less than a sector. Three such reads must add up to br=300, so
    // the statistics count the bytes asked for and not the sectors touched.
    EXPECT_EQ(Transfer(false, buffer, sizeof buffer, 10), AIOMGR_SUCCESS);
    Close();
  }
  AIOMgr_Exit();
  EXPECT_EQ(LogLines_Count("AIOMGR-U : stat o=3 r=3 w=0 i=0 br=300 bw=0"), 1);
  // "Simple" was registered but opened nothing, so it logs no line.
  EXPECT_EQ(LogLines_Count("AIOMGR-S : stat"), 0);
  // Balances the exit above, which used up the fixture's init.
  ASSERT_TRUE(AIOMgr_Init());
}

TEST_F(AIOMgrTest, AnInstanceWithOpenHandlesOutlivesExitUntilItsLastClose) {
  ASSERT_EQ(Open(Win("data"), AIOMGR_SIMPLE), AIOMGR_SUCCESS);
  AIOMgr_Exit();
  // The statistics are held back because the instance still serves a handle.
  EXPECT_EQ(LogLines_Count("AIOMGR-S : stat"), 0);
  std::string bytes(512, '\0');
  EXPECT_EQ(Transfer(false, bytes.data(), bytes.size(), 0), AIOMGR_SUCCESS);
  EXPECT_EQ(bytes, Pattern(kFileBytes, 1).substr(0, 512));
  // A new registry does not see the retired instance; its names are free again.
  ASSERT_TRUE(AIOMgr_Init());
  // A second variable, because `handle_` still holds the handle of the retired instance.
  AIOHandle *other = nullptr;
  ASSERT_EQ(AIOMgr_Open(&other, Win("data").c_str(), kReadWrite, FILEIO_OPEN, nullptr),
            AIOMGR_SUCCESS);
  EXPECT_EQ(AIOMgr_Close(other), AIOMGR_SUCCESS);
  Close();
  // One open and one read: the open made through the new registry belongs to another instance and
  // is not counted here. The line appears with the last close.
  EXPECT_EQ(LogLines_Count("AIOMGR-S : stat o=1 r=1 w=0 i=0 br=512 bw=0"), 1);
}

/* ---- Both managers -------------------------------------------------------------------------- */

TEST_F(AIOMgrTest, ReadsAndWritesOfEveryAlignmentLandInPlace) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    size_t bufferShift;
    int entries;
  };
  // Columns are offset, length, shift of the buffer from a 4096-byte boundary, and number of
  // entries. The cases include a pair of bytes across a sector boundary (511, 2), an aligned range
  // with a misaligned buffer (shift 7), and a range ending exactly at the end of the file (63488 +
  // 2048 = 65536).
  const Case kCases[] = {{0, 512, 0, 1},     {8192, 4096, 0, 1},   {1000, 1, 0, 1},
                         {511, 2, 0, 1},     {100, 5000, 3, 1},    {4096, 8192, 0, 4},
                         {700, 3000, 1, 3},  {0, 512, 7, 1},       {63488, 2048, 0, 2}};
  for (const char *mgr : kManagers) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " at " + std::to_string(c.offset) + " length " +
                   std::to_string(c.length));
      WriteScratch("data", Pattern(kFileBytes, 1));
      ASSERT_EQ(Open(Win("data"), mgr), AIOMGR_SUCCESS);
      // The extra 4096 bytes make room for the shift, so the shifted data still ends inside the
      // block.
      char *block = static_cast<char *>(Aligned_Malloc(c.length + 4096, 4096));
      std::string data = Pattern(c.length, 9);
      std::memcpy(block + c.bufferShift, data.data(), c.length);
      std::vector<IOVecEntry> entries;
      uint64_t piece = c.length / c.entries;
      for (int i = 0; i < c.entries; i++) {
        // The last entry takes what the division leaves over, so the lengths add up to the
        // request.
        uint64_t len = i + 1 == c.entries ? c.length - piece * i : piece;
        entries.push_back({block + c.bufferShift + piece * i, len});
      }
      Completion done;
      // With a callback the call returns 1 even when the work is done; the real result is in the
      // completion.
      EXPECT_EQ(AIOMgr_Queue(handle_, entries.data(), c.entries, true, c.offset, c.length, 7,
                             Completion::Done, &done),
                1u);
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.tag, 7u);
      EXPECT_EQ(done.result, AIOMGR_SUCCESS);
      EXPECT_EQ(done.bytes, c.length);
      // Wipes the written data so that the comparison after the read cannot pass on leftovers.
      std::memset(block, 0, c.length + 4096);
      EXPECT_EQ(AIOMgr_Queue(handle_, entries.data(), c.entries, false, c.offset, c.length, 0,
                             nullptr, nullptr),
                AIOMGR_SUCCESS);
      EXPECT_EQ(std::string(block + c.bufferShift, c.length), data);
      Aligned_Free(block);
      Close();
      // The whole file is compared, since a part-sector write that restores its surroundings
      // wrongly would damage bytes next to the request.
      std::string expected = Pattern(kFileBytes, 1);
      expected.replace(c.offset, c.length, data);
      EXPECT_EQ(ReadScratch("data"), expected) << "no byte outside the request changed";
    }
  }
}

TEST_F(AIOMgrTest, APartialSectorWriteBeyondTheEndWritesZerosAroundIt) {
  WriteScratch("data", std::string(1024, 'x'));
  ASSERT_EQ(Open(Win("data"), AIOMGR_UNBUF), AIOMGR_SUCCESS);
  // Offset 1100 lies in the sector from 1024 to 1535, which does not exist yet. The file grows to
  // 1536 bytes: 76 zeros, the two bytes, then 434 zeros.
  EXPECT_EQ(Transfer(true, const_cast<char *>("ab"), 2, 1100), AIOMGR_SUCCESS);
  Close();
  std::string expected = std::string(1024, 'x') + std::string(76, '\0') + "ab" +
                         std::string(1536 - 1102, '\0');
  EXPECT_EQ(ReadScratch("data"), expected);
}

TEST_F(AIOMgrTest, AReadPastTheEndGivesEndOfFile) {
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  // The ranges run over the end on sector boundaries, start exactly at the end, run over it
  // unaligned, and lie wholly beyond it. None of them may count as a short but successful read.
  const Case kCases[] = {{kFileBytes - 512, 1024}, {kFileBytes, 512}, {kFileBytes - 10, 20},
                         {kFileBytes + 4096, 4096}};
  for (const char *mgr : kManagers) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " at " + std::to_string(c.offset));
      ASSERT_EQ(Open(Win("data"), mgr), AIOMGR_SUCCESS);
      void *buffer = Aligned_Malloc(c.length, 4096);
      EXPECT_EQ(Transfer(false, buffer, c.length, c.offset), kEof);
      Aligned_Free(buffer);
      Close();
    }
  }
}

TEST_F(AIOMgrTest, UnbufRefusesAFileOfPartSectorsAndLeavesItClosed) {
  // 1000 is not a multiple of 512, so the sector check fails with error 6.
  WriteScratch("odd", std::string(1000, 'o'));
  EXPECT_EQ(Open(Win("odd"), AIOMGR_UNBUF), 6u);
  EXPECT_EQ(handle_, nullptr);
  // Share mode 0 is refused while any other handle to the file is open, so success shows that the
  // failed open cleaned up.
  HANDLE exclusive = CreateFileW(StandIn_Widen(Win("odd")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "no handle left open";
  // Must come before the next open, which this exclusive handle would block.
  CloseHandle(exclusive);
  EXPECT_EQ(Open(Win("odd"), AIOMGR_SIMPLE), AIOMGR_SUCCESS);
}

TEST_F(AIOMgrTest, SizesSyncAndSyncMode) {
  for (const char *mgr : kManagers) {
    SCOPED_TRACE(mgr);
    ASSERT_EQ(Open(Win("data"), mgr), AIOMGR_SUCCESS);
    uint64_t size = 0, allocated = 0;
    EXPECT_EQ(AIOMgr_GetSize(handle_, &size), AIOMGR_SUCCESS);
    EXPECT_EQ(size, kFileBytes);
    EXPECT_EQ(AIOMgr_SetSize(handle_, 2 * kFileBytes), AIOMGR_SUCCESS);
    EXPECT_EQ(AIOMgr_GetAllocSizes(handle_, &size, &allocated), AIOMGR_SUCCESS);
    EXPECT_EQ(size, 2 * kFileBytes);
    EXPECT_EQ(AIOMgr_Sync(handle_), AIOMGR_SUCCESS);
    EXPECT_FALSE(AIOMgr_IsAsync(handle_));
    // Both managers finish a request before returning, so there is nothing to wait for.
    EXPECT_FALSE(AIOMgr_Wait(handle_, 0, 0));
    EXPECT_TRUE(AIOMgr_SizeFits(handle_, 4096));
    AIOMgr_SetSyncMode(handle_, true);
    AIOMgr_SetSyncMode(handle_, false);
    // Restores the size, because the next manager's pass opens the same file and expects
    // kFileBytes.
    EXPECT_EQ(AIOMgr_SetSize(handle_, kFileBytes), AIOMGR_SUCCESS);
    Close();
  }
}

TEST_F(AIOMgrTest, SeveralThreadsOnOneHandleKeepEveryByte) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // A part-sector write in "Unbuf" reads, changes and rewrites the whole sector. Threads sharing a
  // sector could undo each other's bytes, so regions are kept to sector boundaries.
  constexpr uint64_t kRegion = 8 * 512;  // each thread owns whole sectors
  for (const char *mgr : kManagers) {
    SCOPED_TRACE(mgr);
    WriteScratch("data", std::string(kThreads * kRegion, '\0'));
    ASSERT_EQ(Open(Win("data"), mgr), AIOMGR_SUCCESS);
    std::vector<std::thread> threads;
    // Each thread touches its own element and the main thread reads them after the joins, so no
    // lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        std::string mine = Pattern(kRegion, t + 2);
        std::string back(kRegion, '\0');
        for (int r = 0; r < kRounds; r++) {
          // Misaligned pieces (bounce buffers in "Unbuf") and an aligned whole.
          uint64_t at = (r * 37) % (kRegion - 600);
          uint64_t base = t * kRegion;
          IOVecEntry piece = {mine.data() + at, 600};
          // Adds 1 when the call does not succeed, so the element ends up as the number of failed
          // calls.
          failures[t] += AIOMgr_Queue(handle_, &piece, 1, true, base + at, 600, 0, nullptr,
                                      nullptr) != AIOMGR_SUCCESS;
          IOVecEntry whole = {back.data(), kRegion};
          failures[t] += AIOMgr_Queue(handle_, &whole, 1, false, base, kRegion, 0, nullptr,
                                      nullptr) != AIOMGR_SUCCESS;
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    Close();
    std::string file = ReadScratch("data");
    for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(failures[t], 0);
      std::string mine = Pattern(kRegion, t + 2);
      std::string expected(kRegion, '\0');
      // Repeats the threads' offsets to know which bytes were written. With 40 rounds the last
      // piece starts at 39 * 37 = 1443 and ends before 2043; the rest of the region must still be
      // zero.
      for (int r = 0; r < kRounds; r++) {
        uint64_t at = (r * 37) % (kRegion - 600);
        expected.replace(at, 600, mine.substr(at, 600));
      }
      EXPECT_EQ(file.substr(t * kRegion, kRegion), expected) << "thread " << t;
    }
  }
}

/* ---- A raw disk of the device table --------------------------------------------------------- */

TEST_F(AIOMgrTest, BothManagersServeADeviceTableDrive) {
  // A part sector at the end: a file would fail the sector check, a raw device skips it.
  WriteScratch("lun", Pattern(kFileBytes + 100, 3));
  AddDisk("lun");
  // Device names must match whatever their case.
  for (const char *name : {"\\\\.\\PhysicalDrive0", "\\\\.\\physicaldrive0"}) {
    for (const char *mgr : kManagers) {
      SCOPED_TRACE(std::string(mgr) + " " + name);
      // Rewritten for every pass, since the pass before changed byte 1000.
      WriteScratch("lun", Pattern(kFileBytes + 100, 3));
      ASSERT_EQ(Open(name, mgr), AIOMGR_SUCCESS);
      EXPECT_EQ(Transfer(true, const_cast<char *>("Z"), 1, 1000), AIOMGR_SUCCESS);
      char *aligned = static_cast<char *>(Aligned_Malloc(4096, 4096));
      EXPECT_EQ(Transfer(false, aligned, 4096, 8192), AIOMGR_SUCCESS);
      EXPECT_EQ(std::string(aligned, 4096), Pattern(kFileBytes + 100, 3).substr(8192, 4096));
      // Only the 100 odd bytes remain at this offset, so the read of 4096 reports end of file.
      EXPECT_EQ(Transfer(false, aligned, 4096, kFileBytes), kEof);
      Aligned_Free(aligned);
      GET_LENGTH_INFORMATION length{};
      uint32_t returned = 0;
      EXPECT_EQ(AIOMgr_Ioctl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                             sizeof length, &returned),
                AIOMGR_SUCCESS);
      EXPECT_EQ(returned, sizeof length);
      // The device reports its exact length, part sector included.
      EXPECT_EQ(length.Length.QuadPart, static_cast<LONGLONG>(kFileBytes + 100));
      Close();
      std::string expected = Pattern(kFileBytes + 100, 3);
      expected[1000] = 'Z';
      EXPECT_EQ(ReadScratch("lun"), expected) << "only byte 1000 of sector 1 changed";
    }
  }
}

TEST_F(AIOMgrTest, DeviceControlWithACallbackCompletesOnceWithNoBytes) {
  WriteScratch("lun", std::string(kFileBytes, '\0'));
  AddDisk("lun");
  ASSERT_EQ(Open("\\\\.\\PhysicalDrive0", AIOMGR_UNBUF), AIOMGR_SUCCESS);
  STORAGE_DEVICE_NUMBER number{};
  uint32_t returned = 0;
  Completion done;
  // The size of the answer goes to `returned`, while the completion carries 0 bytes, as a control
  // request transfers no file data.
  EXPECT_EQ(AIOMgr_IoctlWithCallback(handle_, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                     sizeof number, &returned, 5, Completion::Done, &done),
            1u);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.tag, 5u);
  EXPECT_EQ(done.bytes, 0u);
  EXPECT_EQ(done.result, AIOMGR_SUCCESS);
  EXPECT_EQ(returned, sizeof number);
  EXPECT_EQ(number.DeviceNumber, 0u);
  // A request the device does not answer.
  EXPECT_EQ(AIOMgr_Ioctl(handle_, 0x12345, nullptr, 0, nullptr, 0, &returned),
            AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, ERROR_INVALID_FUNCTION));
}

/* ---- Injected faults ------------------------------------------------------------------------ */

TEST_F(AIOMgrTest, EveryInjectedFileFaultIsAFailure) {
  WriteScratch("lun", std::string(kFileBytes, '\0'));
  AddDisk("lun");
  enum Call { kRead, kWrite, kSync, kSetSize, kClose, kIoctl };
  struct Case {
    const char *op;
    DWORD error;
    Call call;
    AIOMgrError result;
  };
  // Error 0 stands for a call that fails without setting a last error, the case most easily taken
  // for success. Error 38 must turn into end of file even when it comes from a close.
  const Case kCases[] = {
      {"read", 23, kRead, AIOMGR_ERROR_COMPOSE(2, 23)},
      {"read", 0, kRead, kFailedWithoutError},
      {"read", 38, kRead, kEof},
      {"write", 112, kWrite, AIOMGR_ERROR_COMPOSE(2, 112)},
      {"write", 0, kWrite, kFailedWithoutError},
      {"flush", 0, kSync, kFailedWithoutError},
      {"flush", 5, kSync, AIOMGR_ERROR_COMPOSE(2, 5)},
      {"setlength", 0, kSetSize, kFailedWithoutError},
      {"close", 0, kClose, kFailedWithoutError},
      {"close", 38, kClose, kEof},
      {"control", 0, kIoctl, kFailedWithoutError},
      {"control", 1117, kIoctl, AIOMGR_ERROR_COMPOSE(2, 1117)},
  };
  for (const char *mgr : kManagers) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " " + c.op + " " + std::to_string(c.error));
      ASSERT_EQ(Open("\\\\.\\PhysicalDrive0", mgr), AIOMGR_SUCCESS);
      // Written after the open, so the fault meets the call under test and not the open itself.
      ASSERT_TRUE(StandIn_WriteState("faults", std::string(c.op) + " " + std::to_string(c.error) +
                                                   " \\\\.\\PhysicalDrive0\n"));
      // A misaligned request, so "Unbuf" takes its bounce path with its pre-read.
      char buffer[700] = {};
      GET_LENGTH_INFORMATION length{};
      uint32_t returned = 0;
      AIOMgrError result = 0;
      switch (c.call) {
        case kRead:
          // 700 bytes from offset 100 begin and end inside sectors, covering parts of sectors 0
          // and 1.
          result = Transfer(false, buffer, sizeof buffer, 100);
          break;
        case kWrite:
          result = Transfer(true, buffer, 512, 512);
          break;
        case kSync:
          result = AIOMgr_Sync(handle_);
          break;
        case kSetSize:
          // Sets the size the disk already has, so a call that did go through would leave later
          // cases the same disk.
          result = AIOMgr_SetSize(handle_, kFileBytes);
          break;
        case kClose:
          result = AIOMgr_Close(handle_);
          // The handle is given up even when the close reports an error; keeping it would close it
          // twice.
          handle_ = nullptr;
          break;
        case kIoctl:
          result = AIOMgr_Ioctl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                sizeof length, &returned);
          break;
      }
      EXPECT_EQ(result, c.result);
      // Checked apart from the exact code, because callers test for success with this macro.
      EXPECT_FALSE(AIOMGR_ERROR_IS_SUCCESS(result));
      if (handle_ != nullptr) {
        // Also shows that a failed request leaves the handle usable enough to close without error.
        Close();
      }
    }
  }
}

}  // namespace
