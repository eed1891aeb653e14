/*
 * Drives the file calls against a scratch directory and a state directory and checks data, results
 * and last errors as Windows gives them. The tests cover plain files, handle lifetime across
 * threads, directories and searches, volume facts, overlapped pipe reads and scatter/gather
 * transfers. State files decide volume facts and one-time faults, and a Unix socket plays the
 * other end of a pipe. GetLastError belongs to the latest call, so it is read straight after the
 * call it checks.
 */
#include "win32/win32File.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"

namespace {

class Win32FileTest : public StateDirTest {
 protected:
  // Turns a path below the scratch directory into its wide Windows form; `relative` starts with a
  // backslash.
  std::u16string W(const std::string &relative) const {
    return StandIn_Widen(WinScratch() + relative);
  }
};

TEST_F(Win32FileTest, CreateWriteReadAndPositionedEof) {
  HANDLE h = CreateFileW(W("\\f.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &done, nullptr));
  EXPECT_EQ(done, 5u);
  char buf[8] = {};
  OVERLAPPED at{};
  // Four of the five bytes lie behind offset 1, so an 8-byte read succeeds with a short count.
  at.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, &at));
  EXPECT_EQ(std::string(buf, done), "ello");
  // Offset 5 is exactly the end. A positioned read there fails with an error, where a short read
  // one byte earlier would succeed.
  at.Offset = 5;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &done, &at));  // this thread looked it up last
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

/* More files than a thread keeps recent handles of, so that handles share entries: each read
 * finds its own file, and a closed handle is never found again, whichever entry it was in. */
TEST_F(Win32FileTest, RecentHandlesFindTheirOwnFilesAndClosedOnesNever) {
  constexpr int kFiles = 40;
  std::vector<HANDLE> handles;
  for (int i = 0; i < kFiles; i++) {
    HANDLE h = CreateFileW(W("\\r" + std::to_string(i)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // One distinct byte per file, 'A' to 'A' + 39, so a read that reached a wrong file shows at
    // once.
    char byte = static_cast<char>('A' + i);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, &byte, 1, &done, nullptr));
    handles.push_back(h);
  }
  auto readsOwnByte = [&](int i) {
    char byte = 0;
    DWORD done = 0;
    OVERLAPPED at{};
    return ReadFile(handles[i], &byte, 1, &done, &at) && done == 1 &&
           byte == static_cast<char>('A' + i);
  };
  // In the second pass each handle is looked up after the 39 others, when entries that share a
  // place have pushed each other out.
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < kFiles; i++) {
      EXPECT_TRUE(readsOwnByte(i)) << i;
    }
  }
  // Closing every second handle leaves open and closed ones side by side; the open ones must still
  // find their files.
  for (int i = 0; i < kFiles; i += 2) {
    EXPECT_TRUE(CloseHandle(handles[i]));
  }
  for (int i = 0; i < kFiles; i++) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      char byte = 0;
      DWORD done = 0;
      OVERLAPPED at{};
      EXPECT_FALSE(ReadFile(handles[i], &byte, 1, &done, &at));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    } else {
      EXPECT_TRUE(readsOwnByte(i));
      EXPECT_TRUE(CloseHandle(handles[i]));
    }
  }
}

/* Threads reading through a handle while another closes it: each read either moves the file's
 * bytes or fails as an invalid handle, none touches a closed file's freed state, and once the
 * close has returned every read fails. */
TEST_F(Win32FileTest, ReadsRacingACloseSucceedOrFindNoHandle) {
  HANDLE h = CreateFileW(W("\\race").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "racing", 6, &done, nullptr));
  // The main thread waits until all four readers have started, so that the close falls among
  // running reads.
  std::atomic<int> started{0};
  std::atomic<bool> closed{false};
  // Readers only count what went wrong; the one check is made after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      started++;
      for (int i = 0; i < 20000; i++) {
        // Sampled before the read. If the close had already returned, success is wrong; if it
        // happens during the read, either outcome is right.
        bool after = closed.load();
        char buf[6] = {};
        DWORD moved = 0;
        OVERLAPPED at{};
        if (ReadFile(h, buf, sizeof buf, &moved, &at)) {
          // Counts a success after the close, or bytes other than the whole text, as wrong.
          wrong += after || std::string(buf, moved) != "racing" ? 1 : 0;
        } else {
          wrong += GetLastError() != ERROR_INVALID_HANDLE ? 1 : 0;
          // A read may fail before the flag is set, since the close takes effect earlier than the
          // store. Such a reader goes on until it has seen one failure with the flag set.
          if (after) {
            break;
          }
        }
      }
    });
  }
  while (started.load() < 4) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(CloseHandle(h));
  // Set only after CloseHandle has returned; the readers' reasoning rests on this order.
  closed.store(true);
  for (std::thread &reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Win32FileTest, DispositionsGiveWindowsErrors) {
  // The temporary stream is closed at the end of the statement, so the byte is on disk before the
  // first open.
  std::ofstream(Scratch() + "/exists").put('x');
  struct Case {
    const char *name;
    DWORD disposition;
    bool opens;
    DWORD error;
  };
  // OPEN_ALWAYS and CREATE_ALWAYS succeed on an existing file and still report
  // ERROR_ALREADY_EXISTS, so the last error alone does not tell whether the open worked.
  const Case kCases[] = {
      {"\\exists", CREATE_NEW, false, ERROR_FILE_EXISTS},
      {"\\exists", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"\\exists", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"\\missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"\\nodir\\missing", OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
      {"\\new", OPEN_ALWAYS, true, ERROR_SUCCESS},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    HANDLE h = CreateFileW(W(c.name).c_str(), GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Nothing resets the error between rows. The last row follows a failure, so its ERROR_SUCCESS
    // shows that a successful create clears the old error.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    }
  }
}

TEST_F(Win32FileTest, ReadOnlyAttributeRefusesWriteOpensAndDeletes) {
  std::ofstream(Scratch() + "/ro").put('x');
  ASSERT_TRUE(SetFileAttributesW(W("\\ro").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(W("\\ro").c_str()), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CreateFileW(W("\\ro").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(W("\\ro").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Dropping the attribute lifts the refusal, which shows that it was the only obstacle.
  ASSERT_TRUE(SetFileAttributesW(W("\\ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(W("\\ro").c_str()));
}

TEST_F(Win32FileTest, DirectoriesAndSearch) {
  ASSERT_TRUE(CreateDirectoryW(W("\\Dir").c_str(), nullptr));
  // Differs from the existing directory only in case and therefore collides with it.
  EXPECT_FALSE(CreateDirectoryW(W("\\dir").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(W("\\none\\sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(W("\\DIR").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  std::ofstream(Scratch() + "/Dir/One.txt").put('x');
  std::ofstream(Scratch() + "/Dir/two.dat").put('x');

  WIN32_FIND_DATAW data;
  // Directory and pattern are both matched without regard to case, while the result carries the
  // stored spelling. Only One.txt fits, so the next step already ends the search.
  HANDLE find = FindFirstFileW(W("\\dir\\*.TXT").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(StandIn_Narrow(data.cFileName), "One.txt");
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  // A plain name reports the name stored on disk.
  find = FindFirstFileW(W("\\DIR").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(StandIn_Narrow(data.cFileName), "Dir");
  FindClose(find);
  // A pattern without any match fails at the first call, and with a different error than a search
  // that has run out.
  EXPECT_EQ(FindFirstFileW(W("\\dir\\*.none").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The two files are still inside, so the directory must stay.
  EXPECT_FALSE(RemoveDirectoryW(W("\\Dir").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(Win32FileTest, RemovalsOfMissingPathsGiveWindowsErrors) {
  std::filesystem::create_directories(Scratch() + "/dir");
  std::ofstream(Scratch() + "/file").put('x');
  struct Case {
    const char *what;
    // A plain function pointer is enough, as the two lambdas below capture nothing.
    BOOL (*remove)(const std::u16string &path);
    const char *path;
    DWORD error;
  };
  auto deleteFile = [](const std::u16string &p) { return DeleteFileW(p.c_str()); };
  auto removeDir = [](const std::u16string &p) { return RemoveDirectoryW(p.c_str()); };
  // A denial would be retried by the callers; a missing directory on the way is no denial.
  const Case kCases[] = {
      {"delete, missing file", deleteFile, "\\dir\\gone", ERROR_FILE_NOT_FOUND},
      {"delete, missing directory", deleteFile, "\\gone\\f", ERROR_PATH_NOT_FOUND},
      {"delete, file on the way", deleteFile, "\\file\\f", ERROR_PATH_NOT_FOUND},
      {"remove, missing directory", removeDir, "\\dir\\gone", ERROR_FILE_NOT_FOUND},
      {"remove, missing parent", removeDir, "\\gone\\d", ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.remove(W(c.path)));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // First the source's directory is missing, then the target's; both count as a missing path.
  EXPECT_FALSE(MoveFileExW(W("\\gone\\f").c_str(), W("\\dir\\f").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(W("\\file").c_str(), W("\\gone\\f").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/file"));
}

TEST_F(Win32FileTest, AMoveFaultFailsTheNextMoveOfItsFileOnce) {
  WriteScratch("f", "x");
  // A fault line holds the operation, the error number and the Windows path; 32 is the
  // ERROR_SHARING_VIOLATION expected below.
  ASSERT_TRUE(StandIn_WriteState("faults", "move 32 " + WinScratch() + "\\f\n"));
  std::u16string from = W("\\f");
  std::u16string to = W("\\g");
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The failed move has left the source in place, so the same call can be repeated.
  EXPECT_EQ(ReadScratch("f"), "x");
  EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), 0)) << "the fault fired once";
  EXPECT_EQ(ReadScratch("g"), "x");
}

TEST_F(Win32FileTest, VolumeFactsFollowTheState) {
  DWORD flags = 0;
  char16_t fs[16];
  // No volume file exists yet, so these are the defaults: NTFS with access control lists on a
  // fixed drive.
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs, 16));
  EXPECT_EQ(StandIn_Narrow(fs), "NTFS");
  EXPECT_EQ(flags, FILE_PERSISTENT_ACLS);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  // Each line replaces one default: the file system name, the access control flag, and the drive
  // type, where 5 is DRIVE_CDROM.
  ASSERT_TRUE(StandIn_WriteState("volumes/c", "fs FAT32\nnoacls\ntype 5\n"));
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs, 16));
  EXPECT_EQ(StandIn_Narrow(fs), "FAT32");
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
}

TEST_F(Win32FileTest, FreeBytesFollowTheVolumeState) {
  ULARGE_INTEGER caller = {};
  ULARGE_INTEGER total = {};
  ULARGE_INTEGER free = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &caller, &total, &free));
  // The total depends on the machine running the test, so it is only checked to be positive and
  // kept for the comparison below.
  uint64_t hostTotal = total.QuadPart;
  EXPECT_GT(hostTotal, 0u);
  ASSERT_TRUE(StandIn_WriteState("volumes/c", "free 5120000\n"));
  ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &caller, &total, &free));
  EXPECT_EQ(caller.QuadPart, 5120000u);
  EXPECT_EQ(free.QuadPart, 5120000u);
  EXPECT_EQ(total.QuadPart, hostTotal) << "only the free count is set";
}

/* A listening Unix socket at the pipe's place in the state directory. */
int ListenOnPipe(const std::string &stateDir, const char *name) {
  // The directory need not exist yet, and bind does not create it.
  std::filesystem::create_directories(stateDir + "/pipes");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = stateDir + "/pipes/" + name;
  // Copies at most one byte less than the field holds; the zeroed address supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  // The caller owns the descriptor and closes it.
  return fd;
}

TEST_F(Win32FileTest, OverlappedReadCompletesOrIsCancelled) {
  // The socket pipes/p in the state directory is what the name \\.\pipe\p opens.
  int listener = ListenOnPipe(root_ + "/state", "p");
  HANDLE pipe = CreateFileW(u"\\\\.\\pipe\\p", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // The open has already connected to the waiting listener, so accept returns at once and the test
  // holds the server's end.
  int peer = accept(listener, nullptr, nullptr);
  // Manual reset: a wait does not clear it. That lets the test see below that starting a new read
  // does.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[4];
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD done = 0;
  // Nothing has been sent, so the read stays pending. Until it ends, buf and ov belong to the
  // transfer and must stay alive.
  EXPECT_FALSE(ReadFile(pipe, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Asks without waiting: a running transfer is reported as incomplete, not as failed.
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // Three bytes for a 4-byte buffer complete the read; it does not wait to be filled.
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(GetOverlappedResult(pipe, &ov, &done, TRUE));
  EXPECT_EQ(std::string(buf, done), "abc");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  EXPECT_FALSE(ReadFile(pipe, buf, sizeof buf, &done, &ov));
  // The event was still signalled from the first read; the timeout shows that the new read has
  // reset it.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelIo(pipe));
  // A cancelled transfer still completes, with an error of its own, so waiting for it returns.
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  // Closed while a pending transfer still holds its file, the handle is not found again, not
  // even by the thread that looked it up last.
  EXPECT_FALSE(ReadFile(pipe, buf, sizeof buf, &done, &ov));
  // Makes this handle the last one the thread looked up before it is closed.
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, FALSE));
  ASSERT_TRUE(CloseHandle(pipe));
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  close(peer);  // ends the transfer
  // The event is signalled although the handle is closed. The wait is needed before leaving: the
  // transfer uses buf and ov on this stack, and the event itself.
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  CloseHandle(event);
  close(listener);
}

TEST_F(Win32FileTest, MissingPipeIsNotFound) {
  EXPECT_EQ(CreateFileW(u"\\\\.\\pipe\\none", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

/* Page-aligned pages of a pattern, for the scatter/gather calls. */
class Pages {
 public:
  // The scatter/gather calls demand page-aligned segments. The contents are undefined until Fill
  // or the caller writes them.
  explicit Pages(size_t count)
      : count_(count), data_(static_cast<char *>(std::aligned_alloc(4096, count * 4096))) {}
  ~Pages() { std::free(data_); }
  char *Page(size_t i) const { return data_ + i * 4096; }
  void Fill(char base) const {
    for (size_t i = 0; i < count_ * 4096; i++) {
      // The pattern repeats every 251 bytes, which does not divide a page: page 1 starts 80 steps
      // further than page 0, so swapped pages are noticed.
      data_[i] = static_cast<char>(base + i % 251);
    }
  }

 private:
  size_t count_;
  char *data_;
};

class Win32ScatterTest : public Win32FileTest {
 protected:
  static constexpr DWORD kPage = 4096;
  // OPEN_ALWAYS makes the file on the first open and keeps its contents on later ones, so one
  // helper serves both.
  HANDLE Open(DWORD flags, DWORD access = GENERIC_READ | GENERIC_WRITE) const {
    return CreateFileW(W("\\s.bin").c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, flags, nullptr);
  }
  /* A scatter or gather call at `offset`, waited for; the result and its error, bytes in `done`. */
  static BOOL Run(HANDLE h, bool write, std::vector<FILE_SEGMENT_ELEMENT> segments, DWORD count,
                  uint64_t offset, DWORD *done, DWORD *error) {
    // A null element ends the list. The vector is a copy, so the caller's segments stay as they
    // were.
    segments.push_back({nullptr});
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    BOOL ok = write ? WriteFileGather(h, segments.data(), count, nullptr, &ov)
                    : ReadFileScatter(h, segments.data(), count, nullptr, &ov);
    *done = 0;
    // A call that is refused at once skips the wait and keeps its own error; a pending one gets
    // its result and byte count here.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = GetOverlappedResult(h, &ov, done, TRUE);  // no event: waits on the handle
    }
    *error = ok ? ERROR_SUCCESS : GetLastError();
    return ok;
  }
  // Both flags are required for these calls; the table of refusals drops each one in turn.
  static constexpr DWORD kAsync = FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING;
};

TEST_F(Win32ScatterTest, SegmentsLandInOrderAndTheEndGivesShortReadsThenEof) {
  HANDLE h = Open(kAsync);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Pages out(3);
  out.Fill('a');
  DWORD done = 0;
  DWORD error = 0;
  // Out of order in memory: the file holds page 2, then 0, then 1.
  ASSERT_TRUE(Run(h, true, {{out.Page(2)}, {out.Page(0)}, {out.Page(1)}}, 3 * kPage, kPage,
                  &done, &error));
  EXPECT_EQ(done, 3 * kPage);
  std::string file;
  {
    std::ifstream in(Scratch() + "/s.bin", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Three pages written from offset 4096 end at 16384, four pages; the page skipped in front reads
  // as zeros.
  ASSERT_EQ(file.size(), 4 * kPage);
  EXPECT_EQ(file.substr(0, kPage), std::string(kPage, '\0'));
  EXPECT_EQ(file.substr(kPage, kPage), std::string(out.Page(2), kPage));
  EXPECT_EQ(file.substr(2 * kPage, kPage), std::string(out.Page(0), kPage));
  EXPECT_EQ(file.substr(3 * kPage, kPage), std::string(out.Page(1), kPage));

  struct Case {
    uint64_t offset;
    DWORD count;
    BOOL ok;
    DWORD error;
    DWORD done;
  };
  // The file ends at 16384. From 2 * 4096 + 512 = 8704 there are 7680 bytes left, so a request for
  // 8192 comes back 512 short. Only a read starting at or past the end fails.
  const Case kCases[] = {
      {2 * kPage, 2 * kPage, TRUE, ERROR_SUCCESS, 2 * kPage},  // up to the end
      {3 * kPage, 2 * kPage, TRUE, ERROR_SUCCESS, kPage},      // meets the end: short
      {2 * kPage + 512, 2 * kPage, TRUE, ERROR_SUCCESS, 2 * kPage - 512},
      {4 * kPage, kPage, FALSE, ERROR_HANDLE_EOF, 0},          // at the end
      {9 * kPage, 512, FALSE, ERROR_HANDLE_EOF, 0},            // past it, a part of a page
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.offset);
    Pages in(2);
    // A marker byte, to see afterwards that nothing beyond the reported count was touched.
    std::memset(in.Page(0), '.', 2 * kPage);
    // Page 1 is the first segment, so the data has to follow the list and not the memory order.
    EXPECT_EQ(Run(h, false, {{in.Page(1)}, {in.Page(0)}}, c.count, c.offset, &done, &error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(done, c.done);
    // Joined in segment order, which makes it comparable with a plain stretch of the file.
    std::string got = std::string(in.Page(1), kPage) + std::string(in.Page(0), kPage);
    // The offset is limited to the file size because substr throws beyond it; the row at 9 pages
    // then compares two empty strings.
    EXPECT_EQ(got.substr(0, done), file.substr(std::min<size_t>(c.offset, file.size()), done));
    EXPECT_EQ(got.substr(done), std::string(2 * kPage - done, '.'));
  }
  CloseHandle(h);
}

TEST_F(Win32ScatterTest, WindowsRulesRefuseTheCall) {
  Pages pages(2);
  struct Case {
    const char *what;
    DWORD flags;
    DWORD access;
    bool write;
    size_t pageOffset; /* into the first segment */
    DWORD count;
    uint64_t offset;
    DWORD error;
  };
  // Each row breaks one rule and keeps the others. The 512 bytes into a page, for example, are
  // whole sectors but not a page start.
  const Case kCases[] = {
      {"synchronous handle", FILE_FLAG_NO_BUFFERING, GENERIC_READ, false, 0, kPage, 0,
       ERROR_INVALID_PARAMETER},
      {"buffered handle", FILE_FLAG_OVERLAPPED, GENERIC_READ, false, 0, kPage, 0,
       ERROR_INVALID_PARAMETER},
      {"segment not page-aligned", kAsync, GENERIC_READ, false, 512, kPage, 0,
       ERROR_INVALID_PARAMETER},
      {"count not whole sectors", kAsync, GENERIC_READ, false, 0, 100, 0,
       ERROR_INVALID_PARAMETER},
      {"offset not whole sectors", kAsync, GENERIC_READ, false, 0, kPage, 100,
       ERROR_INVALID_PARAMETER},
      {"read without read access", kAsync, GENERIC_WRITE, false, 0, kPage, 0,
       ERROR_ACCESS_DENIED},
      {"write without write access", kAsync, GENERIC_READ, true, 0, kPage, 0,
       ERROR_ACCESS_DENIED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    HANDLE h = Open(c.flags, c.access);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    DWORD error = 0;
    // The second segment is spare: no row asks for more than one page.
    EXPECT_FALSE(Run(h, c.write, {{pages.Page(0) + c.pageOffset}, {pages.Page(1)}}, c.count,
                     c.offset, &done, &error));
    EXPECT_EQ(error, c.error);
    CloseHandle(h);
  }
  HANDLE h = Open(kAsync);
  FILE_SEGMENT_ELEMENT one[] = {{pages.Page(0)}, {nullptr}};
  // The handle is good here, so the refusal comes from the missing OVERLAPPED, without which there
  // is no offset.
  EXPECT_FALSE(ReadFileScatter(h, one, kPage, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
  // A valid OVERLAPPED this time, which leaves the closed handle as the only reason to refuse.
  OVERLAPPED ov{};
  EXPECT_FALSE(ReadFileScatter(h, one, kPage, nullptr, &ov));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32ScatterTest, FaultsOfReadsAndWritesFailTheCallOnce) {
  HANDLE h = Open(kAsync);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Pages pages(1);
  pages.Fill('x');
  DWORD done = 0;
  DWORD error = 0;
  // Puts one page into the file, so that the reads below would succeed without a fault.
  ASSERT_TRUE(Run(h, true, {{pages.Page(0)}}, kPage, 0, &done, &error));
  for (const char *op : {"read", "write"}) {
    // With fault 0 the call must fail while the last error says success; Run hands back both, so
    // the two are checked apart.
    for (DWORD fault : {DWORD{ERROR_DISK_FULL}, DWORD{0}}) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(fault));
      ASSERT_TRUE(StandIn_WriteState(
          "faults", std::string(op) + " " + std::to_string(fault) + " " + WinScratch() + "\\s.bin\n"));
      bool write = std::string(op) == "write";
      EXPECT_FALSE(Run(h, write, {{pages.Page(0)}}, kPage, 0, &done, &error));
      EXPECT_EQ(error, fault);
      // The identical call now succeeds in full: the fault is used up and the handle still works.
      EXPECT_TRUE(Run(h, write, {{pages.Page(0)}}, kPage, 0, &done, &error));
      EXPECT_EQ(done, kPage);
    }
  }
  CloseHandle(h);
}

}  // namespace
