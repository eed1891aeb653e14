#include "win32/win32File.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

class Win32FileTest : public StateDirTest {
 protected:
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
  at.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &done, &at));
  EXPECT_EQ(std::string(buf, done), "ello");
  at.Offset = 5;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32FileTest, DispositionsGiveWindowsErrors) {
  std::ofstream(Scratch() + "/exists").put('x');
  struct Case {
    const char *name;
    DWORD disposition;
    bool opens;
    DWORD error;
  };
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
  ASSERT_TRUE(SetFileAttributesW(W("\\ro").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(W("\\ro").c_str()));
}

TEST_F(Win32FileTest, DirectoriesAndSearch) {
  ASSERT_TRUE(CreateDirectoryW(W("\\Dir").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(W("\\dir").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(W("\\none\\sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(W("\\DIR").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  std::ofstream(Scratch() + "/Dir/One.txt").put('x');
  std::ofstream(Scratch() + "/Dir/two.dat").put('x');

  WIN32_FIND_DATAW data;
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
  EXPECT_EQ(FindFirstFileW(W("\\dir\\*.none").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(RemoveDirectoryW(W("\\Dir").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(Win32FileTest, RemovalsOfMissingPathsGiveWindowsErrors) {
  std::filesystem::create_directories(Scratch() + "/dir");
  std::ofstream(Scratch() + "/file").put('x');
  struct Case {
    const char *what;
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
  EXPECT_FALSE(MoveFileExW(W("\\gone\\f").c_str(), W("\\dir\\f").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(MoveFileExW(W("\\file").c_str(), W("\\gone\\f").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/file"));
}

TEST_F(Win32FileTest, VolumeFactsFollowTheState) {
  DWORD flags = 0;
  char16_t fs[16];
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs, 16));
  EXPECT_EQ(StandIn_Narrow(fs), "NTFS");
  EXPECT_EQ(flags, FILE_PERSISTENT_ACLS);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_FIXED);
  ASSERT_TRUE(StandIn_WriteState("volumes/c", "fs FAT32\nnoacls\ntype 5\n"));
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs, 16));
  EXPECT_EQ(StandIn_Narrow(fs), "FAT32");
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_CDROM);
  EXPECT_EQ(GetDriveTypeW(u"Q:\\"), DRIVE_NO_ROOT_DIR);
}

/* A listening Unix socket at the pipe's place in the state directory. */
int ListenOnPipe(const std::string &stateDir, const char *name) {
  std::filesystem::create_directories(stateDir + "/pipes");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = stateDir + "/pipes/" + name;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  return fd;
}

TEST_F(Win32FileTest, OverlappedReadCompletesOrIsCancelled) {
  int listener = ListenOnPipe(root_ + "/state", "p");
  HANDLE pipe = CreateFileW(u"\\\\.\\pipe\\p", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  int peer = accept(listener, nullptr, nullptr);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[4];
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD done = 0;
  EXPECT_FALSE(ReadFile(pipe, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  ASSERT_EQ(write(peer, "abc", 3), 3);
  ASSERT_TRUE(GetOverlappedResult(pipe, &ov, &done, TRUE));
  EXPECT_EQ(std::string(buf, done), "abc");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  EXPECT_FALSE(ReadFile(pipe, buf, sizeof buf, &done, &ov));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelIo(pipe));
  EXPECT_FALSE(GetOverlappedResult(pipe, &ov, &done, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(event);
  CloseHandle(pipe);
  close(peer);
  close(listener);
}

TEST_F(Win32FileTest, MissingPipeIsNotFound) {
  EXPECT_EQ(CreateFileW(u"\\\\.\\pipe\\none", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
