/* The plain-file back end ("file"): creation, opening with and without I/O, open flags, lock
 * retries, deletion, sizes and the largest object of a volume. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "aiomgr/aioMgr.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "support/logLines.h"
#include "win32/standinState.h"
#include "win32/win32.h"

#include "objLibFakes.h"

namespace {

constexpr uint32_t kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

// Builds the result a test expects: the code in the low 16 bits and the detail above them. Access
// denied is 5 and the operating-system code is 4, so Make(OBJLIB_SYSTEM, ERROR_ACCESS_DENIED) is 5
// * 65536 + 4 = 327684. The code has to stay below 65536 or it would run into the detail.
ObjLibError Make(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

// Runs the back end by two routes: most tests go through the ObjLib_ front end, while those about
// open flags and volume limits call the operations table in ops_ directly, where the back end's
// own object and raw outputs can be seen.
class FileBETest : public ObjLibFixture {
 protected:
  void SetUp() override {
    // Cuts the wait between lock attempts to a microsecond, so that the case with two retries
    // costs no noticeable time.
    AIOMgr_SetLockRetryPauseMicros(1);
    ObjLibFixture::SetUp();
    // The table can be looked up only once the base set-up has started the library. A failed
    // assertion here makes GoogleTest skip the test body, so no test runs with a null ops_.
    ops_ = ObjLib_GetBEOps(OBJLIB_BE_FILE);
    ASSERT_NE(ops_, nullptr);
  }
  // Asks the host file system directly, so the answer does not depend on the library being tested.
  bool Exists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
  /* Creates `name` through the front end; `extText` set makes the back end refuse. */
  ObjLibError Create(const std::string &name, uint32_t openAction, bool extText = false) {
    ObjLibExtParams *ext = nullptr;
    // EXPECT instead of ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a result.
    EXPECT_EQ(ObjLib_CreateExtParams(WinScratch().c_str(), OBJLIB_BE_FILE, OBJLIB_CLASS_VDISK, 0,
                                     nullptr, nullptr, &ext),
              OBJLIB_SUCCESS);
    if (extText) {
      // A heap copy handed to the parameter block. The helper itself frees only objectID; the
      // block and what hangs from it are left to ObjLib_FreeExtParams.
      ext->extText = strdup("text");
    }
    // objectID is a heap copy as well and stays with the caller: it is freed below whether or not
    // the creation succeeded.
    ObjLibCreateParams params = {strdup(Win(name).c_str()), 1 << 20, openAction, kReadWrite, 384,
                                 ext};
    ObjLibError err = ObjLib_Create(&params);
    free(params.objectID);
    ObjLib_FreeExtParams(&ext);
    return err;
  }

  const ObjLibBEOps *ops_ = nullptr;
};

TEST_F(FileBETest, CreateMakesAnEmptyFileAndRefusesAnExistingOneWithCreateNew) {
  // One row gives the state of the file before the call, the result, and the state after it, so a
  // refused creation is also checked for leaving the old content alone.
  struct Case {
    const char *name;
    const char *before; /* NULL: no file */
    uint32_t openAction;
    bool extText;
    ObjLibError result;
    const char *after; /* NULL: no file */
  };
  const Case kCases[] = {
      /* The requested size (1 MiB) is not applied. */
      {"new file", nullptr, FILEIO_OPEN_CREATE_SAFE, false, OBJLIB_SUCCESS, ""},
      {"existing file, create new", "old", FILEIO_OPEN_CREATE_SAFE, false,
       Make(OBJLIB_FILEIO, FILEIO_EXISTS), "old"},
      {"existing file, open or create", "old", FILEIO_OPEN_CREATE, false, OBJLIB_SUCCESS, "old"},
      {"text field of the parameters set", nullptr, FILEIO_OPEN_CREATE_SAFE, true,
       OBJLIB_UNSUPPORTED, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows share one file name, and the one before may have left the file behind. Removing a
    // file that is not there is no error.
    std::filesystem::remove(Scratch() + "/made");
    if (c.before != nullptr) {
      WriteScratch("made", c.before);
    }
    // The log count below is per row, so lines from the row before must go first.
    LogLines_Clear();
    EXPECT_EQ(Create("made", c.openAction, c.extText), c.result);
    // Stops the test here on a mismatch, since the content check below needs a file to read.
    ASSERT_EQ(Exists("made"), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(ReadScratch("made"), c.after);
    }
    // Only the failure that comes from the file library is logged as a creation error. The row
    // refused for its text field expects OBJLIB_UNSUPPORTED and no such line.
    int logged = c.result == Make(OBJLIB_FILEIO, FILEIO_EXISTS) ? 1 : 0;
    EXPECT_EQ(LogLines_Count("OBJLIB-FILEBE : Error creating file '" + Win("made") + "': 3 ("),
              logged);
  }
}

TEST_F(FileBETest, AnObjectOpenedWithoutIOOpensNoFileAndRefusesFileCalls) {
  ObjLibHandle handle = 0;
  // The file does not exist, yet the open succeeds: with OBJLIB_OPEN_NO_IO nothing looks at the
  // path. The check for "missing" after the close shows that nothing created it either.
  ASSERT_EQ(Open(Win("missing"), &handle, nullptr, kReadWrite | OBJLIB_OPEN_NO_IO), OBJLIB_SUCCESS);
  char buffer[512];
  IOVecEntry entry = {buffer, sizeof buffer};
  Completion done;
  ObjLibIORequest queued = {&entry, 1, 0, 0, sizeof buffer, 3, Completion::Done, &done};
  ObjLibIoctlRequest control = {};
  ObjLibIoctlRequest controlWithCallback = {};
  controlWithCallback.callback = Completion::Done;
  controlWithCallback.callbackData = &done;
  uint64_t size = 0;
  ObjLibSizeInfo sizes = {};
  bool isAsync = false;
  // Each call is stored as a closure over the one handle and run in table order, so every refusal
  // must also leave the handle usable for the next call and for the close.
  struct Case {
    const char *name;
    std::function<ObjLibError()> call;
    ObjLibError result;
  };
  /* 9, never a stop: there is no manager handle to give the manager. */
  const Case kCases[] = {
      {"read", [&] { return ObjLib_Read(handle, buffer, sizeof buffer, 0); }, OBJLIB_INVALID},
      {"write", [&] { return ObjLib_Write(handle, buffer, sizeof buffer, 0); }, OBJLIB_INVALID},
      /* A refusal, not a completion: the callback is not called. */
      {"queue with callback", [&] { return ObjLib_Queue(handle, &queued); }, OBJLIB_INVALID},
      {"device control", [&] { return ObjLib_Ioctl(handle, &control); }, OBJLIB_INVALID},
      {"device control with callback", [&] { return ObjLib_Ioctl(handle, &controlWithCallback); },
       OBJLIB_INVALID},
      {"truncate", [&] { return ObjLib_Truncate(handle, 10, nullptr); }, OBJLIB_INVALID},
      {"size", [&] { return ObjLib_GetSize(handle, &size); }, OBJLIB_INVALID},
      {"sizes", [&] { return ObjLib_GetAllocSize(handle, 0, &sizes); }, OBJLIB_INVALID},
      {"asynchrony", [&] { return ObjLib_IsHandleAsync(handle, &isAsync); }, OBJLIB_INVALID},
      {"sync", [&] { return ObjLib_Sync(handle); }, OBJLIB_INVALID},
      {"sync mode", [&] { return ObjLib_ForceSyncMode(handle, 1); }, OBJLIB_INVALID},
      {"wait", [&] { return static_cast<ObjLibError>(ObjLib_Wait(handle, 0, 0)); }, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // Covers both requests that carry a callback. It differs from queueing on an unknown handle,
  // where the front end reports through the callback and returns OBJLIB_ASYNC; here the caller
  // gets the refusal as the return value alone.
  EXPECT_EQ(done.calls.load(), 0);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  EXPECT_FALSE(Exists("missing"));

  /* Closing such an object closes nothing: a close fault on the file stays unused. */
  const std::string fault = "close 6 " + Win("data") + "\n";
  ASSERT_TRUE(StandIn_WriteState("faults", fault));
  ASSERT_EQ(Open(Win("data"), &handle, nullptr, kReadWrite | OBJLIB_OPEN_NO_IO), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  std::string faults;
  // The state must read back exactly as written. Had the close reached the file, the entry for
  // that path would have been used and the close would have failed.
  ASSERT_TRUE(StandIn_ReadState("faults", &faults));
  EXPECT_EQ(faults, fault);
}

TEST_F(FileBETest, OpenFlagsAreTheManagersOrTheRequestedOnesWhenItReportsNone) {
  /* What "Simple" itself reports for a read-write open. */
  AIOHandle *aio = nullptr;
  ASSERT_EQ(AIOMgr_Open(&aio, Win("data").c_str(), kReadWrite, FILEIO_OPEN, AIOMGR_SIMPLE),
            AIOMGR_SUCCESS);
  uint32_t simpleFlags = 0;
  ASSERT_EQ(AIOMgr_GetOpenFlags(aio, &simpleFlags), AIOMGR_SUCCESS);
  ASSERT_EQ(AIOMgr_Close(aio), AIOMGR_SUCCESS);
  // With 0 the first row would prove nothing, because 0 is the value that makes the back end fall
  // back to the requested flags.
  ASSERT_NE(simpleFlags, 0u);

  // heldReports is what the "Held" manager claims as its flags, and heldCloses counts closes that
  // reached that manager. The count stays 0 for "Simple" and for an object without I/O, which has
  // no manager handle to close.
  struct Case {
    const char *name;
    const char *mgr;
    uint32_t flags;
    uint32_t heldReports;
    uint32_t expected;
    int heldCloses;
  };
  // A manager's non-zero answer replaces the requested flags and is not merged with them: a
  // read-write request answered with 0x40 gives 0x40 alone. An answer of 0 leaves the request as
  // it was.
  const Case kCases[] = {
      {"the manager's flags", AIOMGR_SIMPLE, kReadWrite, 0, simpleFlags, 0},
      {"a manager reporting its own", "Held", kReadWrite, 0x40, 0x40, 1},
      {"a manager reporting 0", "Held", kReadWrite, 0, kReadWrite, 1},
      {"no I/O: no manager at all", "Held", kReadWrite | OBJLIB_OPEN_NO_IO, 0x40,
       kReadWrite | OBJLIB_OPEN_NO_IO, 0},
  };
  const std::string id = Win("data");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    heldMgr.Reset();
    heldMgr.reportedFlags = c.heldReports;
    ObjLibOpenParams params = Params(id, c.mgr, c.flags);
    ObjLibBEObject *object = nullptr;
    // Opened through the slot, not the front end, so that the object can be inspected. 32 is the
    // size asked for the record that comes with it.
    ASSERT_EQ(ops_->openObject(&params, 32, &object), OBJLIB_SUCCESS);
    // The record has to begin with a pointer back to its object, so that code holding only the
    // record can find the object.
    EXPECT_EQ(*static_cast<ObjLibBEObject **>(object->record), object);
    EXPECT_EQ(object->openFlags, c.expected);
    EXPECT_EQ(ops_->getOpenFlags(object), c.expected);
    // The object belongs to the back end and must not be touched after this call.
    EXPECT_EQ(ops_->close(object), OBJLIB_SUCCESS);
    EXPECT_EQ(heldMgr.closes, c.heldCloses);
  }

  /* A failed flag query closes the manager handle again and gives the converted failure. */
  heldMgr.Reset();
  // The open itself works and only the later query fails. The operating-system error inside the
  // manager's result must come out as an OBJLIB_SYSTEM result, and the one close counted below
  // shows that the manager handle was not leaked.
  heldMgr.openFlagsResult = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, ERROR_ACCESS_DENIED);
  ObjLibHandle handle = 0;
  EXPECT_EQ(Open(id, &handle, "Held"), Make(OBJLIB_SYSTEM, ERROR_ACCESS_DENIED));
  EXPECT_EQ(heldMgr.closes, 1);
  EXPECT_EQ(LogLines_Count("OBJLIB-FILEBE : FileBEOpen: can't get the open flags '" + id + "'"), 1);
}

TEST_F(FileBETest, LockRetriesOfTheOpenReachTheManager) {
  // attempts counts the first try as well: 0 retries give 1 attempt and 2 retries give 3.
  struct Case {
    const char *name;
    uint32_t flags;
    uint32_t retries;
    ObjLibError result;
    int attempts;
  };
  /* A mandatory lock is one this platform never grants: every attempt finds the file locked. */
  constexpr uint32_t kLocked = kReadWrite | FILEIO_OPEN_LOCK_MANDATORY;
  const ObjLibError locked = Make(OBJLIB_FILEIO, FILEIO_LOCK_FAILED);
  const Case kCases[] = {
      {"data", kLocked, 0, locked, 1},
      {"data", kLocked, 2, locked, 3},
      /* Only a lock failure is retried. */
      {"missing", kReadWrite, 2, Make(OBJLIB_FILEIO, FILEIO_NOT_FOUND), 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " retries " + std::to_string(c.retries));
    LogLines_Clear();
    const std::string id = Win(c.name);
    ObjLibOpenParams params = Params(id, nullptr, c.flags);
    params.lockRetries = c.retries;
    ObjLibHandle handle = 0;
    EXPECT_EQ(ObjLib_Open(&params, &handle), c.result);
    // The manager logs a line for each attempt that is followed by another, so 3 attempts leave 2
    // lines. The missing file fails for a different reason and leaves none, although it too allows
    // 2 retries.
    EXPECT_EQ(LogLines_Count("AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '" + id + "' locked"),
              c.attempts - 1);
    // The back end reports the failed open once, however many attempts the manager made.
    EXPECT_EQ(LogLines_Count("OBJLIB-FILEBE : FileBEOpen: can't open '" + id + "'"), 1);
  }
}

TEST_F(FileBETest, UnlinkDeletesTheFileAndReportsWhyNot) {
  WriteScratch("readonly", "r");
  // Without the owner's write bit the file counts as read-only, and Windows refuses to delete a
  // read-only file with access denied.
  std::filesystem::permissions(Scratch() + "/readonly", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  struct Case {
    const char *name;
    ObjLibError result;
  };
  const Case kCases[] = {
      {"data", OBJLIB_SUCCESS},
      {"missing", Make(OBJLIB_SYSTEM, ERROR_FILE_NOT_FOUND)},
      {"readonly", Make(OBJLIB_SYSTEM, ERROR_ACCESS_DENIED)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    const std::string id = Win(c.name);
    EXPECT_EQ(ObjLib_Unlink(id.c_str(), 0, nullptr), c.result);
    // Holds for each row: "data" has been deleted, "missing" was not there to begin with, and
    // "readonly" must survive its refused deletion.
    EXPECT_EQ(Exists(c.name), std::string(c.name) == "readonly");
    int logged = c.result == OBJLIB_SUCCESS ? 0 : 1;
    // The line carries the whole composed result in decimal. For the missing file that is 2 *
    // 65536 + 4 = 131076.
    EXPECT_EQ(LogLines_Count("OBJLIB-FILEBE :FileBEUnlink : Failed to unlink the file '" + id +
                             "' : " + std::to_string(c.result)),
              logged);
  }
}

TEST_F(FileBETest, SizesOfAnOpenFileAndByPathLeaveTheOtherFieldsZero) {
  // 5000 is no multiple of 512 (9 sectors and 392 bytes), so a size rounded to sectors would be
  // noticed.
  WriteScratch("sized", std::string(5000, 's'));
  const std::string id = Win("sized");
  ObjLibHandle handle = 0;
  ASSERT_EQ(Open(id, &handle), OBJLIB_SUCCESS);
  // The second pass grows the file to 3 MiB through the open handle, then asks again by handle and
  // by path, so a size remembered from the open would fail.
  for (uint64_t expected : {5000ull, 3ull << 20}) {
    SCOPED_TRACE(expected);
    if (expected != 5000) {
      ASSERT_EQ(ObjLib_Truncate(handle, expected, nullptr), OBJLIB_SUCCESS);
    }
    uint64_t size = 0;
    ASSERT_EQ(ObjLib_GetSize(handle, &size), OBJLIB_SUCCESS);
    EXPECT_EQ(size, expected);
    ObjLibSizeInfo open;
    ObjLibSizeInfo byPath;
    // Fills both structures with a non-zero byte first. A field that the call leaves unwritten
    // then shows up as 0xA5A5... and not as an accidental zero.
    memset(&open, 0xA5, sizeof open);
    memset(&byPath, 0xA5, sizeof byPath);
    ASSERT_EQ(ObjLib_GetAllocSize(handle, 0, &open), OBJLIB_SUCCESS);
    ASSERT_EQ(ObjLib_GetAllocSizeByPath(id.c_str(), 0, &byPath), OBJLIB_SUCCESS);
    for (const ObjLibSizeInfo &info : {open, byPath}) {
      EXPECT_EQ(info.logicalSize, expected);
      // How much space the host allocates is not known beforehand, so the two ways of asking are
      // only compared with each other.
      EXPECT_EQ(info.allocatedSize, open.allocatedSize);
      EXPECT_EQ(info.reserved1, 0u);
      EXPECT_EQ(info.reserved2, 0u);
      EXPECT_EQ(info.reserved3, 0u);
    }
  }
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);

  ObjLibSizeInfo missing;
  memset(&missing, 0xA5, sizeof missing);
  const std::string gone = Win("missing");
  EXPECT_EQ(ObjLib_GetAllocSizeByPath(gone.c_str(), 0, &missing),
            Make(OBJLIB_FILEIO, FILEIO_NOT_FOUND));
  // A failed query has to clear the output too; the filler bytes must not remain.
  EXPECT_EQ(missing.logicalSize, 0u);
  EXPECT_EQ(LogLines_Count("OBJLIB-FILEBE : FileBEGetAllocSizeByPath: could not get size for '" +
                           gone + "' : 6"),
            1);
}

TEST_F(FileBETest, LargestObjectFollowsTheVolumesFileSystem) {
  std::filesystem::create_directories(Scratch() + "/d");
  // Maps drive D: to a scratch directory. Q: has no entry, which makes it the row without a
  // volume.
  ASSERT_TRUE(StandIn_WriteState("drives", "D: " + Scratch() + "/d\n"));
  struct Case {
    const char *fileSystem;
    const char *path;
    ObjLibError result;
    uint64_t storageMax;
    uint64_t objectMax;
  };
  // The reduced limits round down. For NTFS, 17592185978880 * 100 / 101 is 17418005919683.17,
  // giving 17418005919683; for 64 TiB, 70368744177664 * 100 / 101 is 69672023938281.19, giving
  // 69672023938281.
  const Case kCases[] = {
      /* 16 TiB less 64 KiB: above 2 TiB, so 100/101 of it. */
      {"NTFS", "D:\\disk.sprx", OBJLIB_SUCCESS, 0xFFFFFFF0000ull, 17418005919683ull},
      {"exFAT", "D:\\disk.sprx", OBJLIB_SUCCESS, 0x400000000000ull, 69672023938281ull},
      /* 4 GiB less 1: below 2 TiB, so the limit itself. */
      {"FAT32", "D:\\disk.sprx", OBJLIB_SUCCESS, 0xFFFFFFFFull, 0xFFFFFFFFull},
      /* No volume: the file library assumes 64 TiB. */
      {"NTFS", "Q:\\disk.sprx", OBJLIB_SUCCESS, 0x400000000000ull, 69672023938281ull},
      /* A file system whose limit the file library does not know. */
      {"UDF", "D:\\disk.sprx", OBJLIB_UNKNOWN, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.fileSystem) + " " + c.path);
    // Rewritten for each row, so the same D: path takes on a different file system each time. The
    // disk file itself is not created, as only its volume matters.
    ASSERT_TRUE(StandIn_WriteState("volumes/d", std::string("fs ") + c.fileSystem + "\n"));
    uint64_t storageMax = 0;
    uint64_t objectMax = 0;
    EXPECT_EQ(ops_->getMaxSize(c.path, &storageMax, &objectMax), c.result);
    // The outputs are compared only on success; the zeros in the UDF row are placeholders that
    // nothing checks.
    if (c.result == OBJLIB_SUCCESS) {
      EXPECT_EQ(storageMax, c.storageMax);
      EXPECT_EQ(objectMax, c.objectMax);
    }
  }
  /* The size check of the same volume. */
  ASSERT_TRUE(StandIn_WriteState("volumes/d", "fs FAT32\n"));
  // The limit is inclusive: 4294967295 bytes fit on FAT32 and one byte more does not.
  EXPECT_EQ(ObjLib_SupportsSize("D:\\disk.sprx", 0xFFFFFFFFull), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_SupportsSize("D:\\disk.sprx", 0x100000000ull), OBJLIB_UNSUPPORTED);
}

}  // namespace
