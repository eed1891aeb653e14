#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "misc/msgInt.h"
#include "support/stateDir.h"
#include "win32/win32.h"

namespace {

class FileCopyTest : public StateDirTest {
 protected:
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  std::string Host(const std::string &name) const { return Scratch() + "/" + name; }
  /* The id of the newest message the thread posted, or "" when none. */
  static std::string LastMessageId() {
    MsgThreadState *state = MsgThreadRecord(false);
    const MsgList *last = nullptr;
    for (const MsgList *m = state != nullptr ? state->pending : nullptr; m != nullptr;
         m = m->next) {
      last = m;
    }
    return last != nullptr ? last->id : "";
  }
};

TEST_F(FileCopyTest, CopiesWholeBlocksAndTheRest) {
  struct Case {
    const char *name;
    size_t size;
  };
  const Case kCases[] = {{"empty", 0}, {"one block", 8192}, {"blocks and a rest", 3 * 8192 + 17}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<char>(i * 7);
    }
    WriteScratch("src", bytes);
    std::filesystem::remove(Host("dst"));
    ASSERT_TRUE(File_Copy(Win("src").c_str(), Win("dst").c_str(), false));
    EXPECT_EQ(ReadScratch("dst"), bytes);
  }
}

TEST_F(FileCopyTest, AnExistingDestinationIsReplacedOnlyWhenAsked) {
  WriteScratch("src", "new");
  WriteScratch("dst", "old and longer");
  EXPECT_FALSE(File_Copy(Win("src").c_str(), Win("dst").c_str(), false));
  EXPECT_EQ(LastMessageId(), "msg.File.CopyFromFdToName.create.failure");
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadScratch("dst"), "old and longer");  // refused, not deleted
  EXPECT_TRUE(File_Copy(Win("src").c_str(), Win("dst").c_str(), true));
  EXPECT_EQ(ReadScratch("dst"), "new");
}

TEST_F(FileCopyTest, FailuresPostTheirMessageAndKeepTheLastError) {
  WriteScratch("src", "x");
  std::filesystem::create_directories(Host("dir"));
  struct Case {
    const char *name;
    std::string src;
    std::string dst;
    const char *id;
    DWORD lastError;
  };
  const Case kCases[] = {
      {"missing source", Win("missing"), Win("dst"), "msg.File.Copy.open.failure",
       ERROR_FILE_NOT_FOUND},
      {"destination in a missing directory", Win("src"), Win("nodir\\dst"),
       "msg.File.CopyFromFdToName.create.failure", ERROR_PATH_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(File_Copy(c.src.c_str(), c.dst.c_str(), true));
    EXPECT_EQ(LastMessageId(), c.id);
    EXPECT_EQ(GetLastError(), c.lastError);
  }
}

TEST_F(FileCopyTest, AReadErrorDeletesThePartialCopy) {
  // A descriptor opened for writing only cannot be read: the copy fails at its first read.
  WriteScratch("src", std::string(20000, 'a'));
  FileIODesc src;
  FileIO_ResetDesc(&src);
  ASSERT_EQ(FileIO_OpenPath(&src, Win("src").c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN),
            FILEIO_SUCCESS);
  EXPECT_FALSE(File_CopyFromFdToName(&src, Win("dst").c_str(), true));
  EXPECT_EQ(LastMessageId(), "msg.File.CopyFromFdToFd.read.failure");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(std::filesystem::exists(Host("dst")));
  FileIO_CloseDesc(&src);
}

TEST_F(FileCopyTest, CopyFromADescriptorTakesTheRestOfTheFile) {
  WriteScratch("src", "headerbody");
  FileIODesc src;
  FileIO_ResetDesc(&src);
  ASSERT_EQ(FileIO_OpenPath(&src, Win("src").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  ASSERT_EQ(FileIO_SetPosition(&src, 6, FILEIO_SEEK_BEGIN), 6);
  EXPECT_TRUE(File_CopyFromFdToName(&src, Win("dst").c_str(), false));
  EXPECT_EQ(ReadScratch("dst"), "body");
  FileIO_CloseDesc(&src);
}

TEST_F(FileCopyTest, MoveRenamesOrCopiesAndDeletes) {
  WriteScratch("src", "data");
  bool asRename = false;
  ASSERT_TRUE(File_MoveOrCopy(Win("src").c_str(), Win("moved").c_str(), &asRename));
  EXPECT_TRUE(asRename);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ReadScratch("moved"), "data");

  // A target held open without delete sharing refuses the rename; the copy replaces its data.
  WriteScratch("src", "again");
  WriteScratch("held", "old");
  FileIODesc held;
  FileIO_ResetDesc(&held);
  ASSERT_EQ(FileIO_OpenPath(&held, Win("held").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  ASSERT_TRUE(File_MoveOrCopy(Win("src").c_str(), Win("held").c_str(), &asRename));
  EXPECT_FALSE(asRename);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ReadScratch("held"), "again");
  EXPECT_FALSE(std::filesystem::exists(Host("src")));
  FileIO_CloseDesc(&held);

  // A read-only target refuses both: the source stays.
  WriteScratch("src", "kept");
  WriteScratch("ro", "keep");
  chmod(Host("ro").c_str(), 0444);
  EXPECT_FALSE(File_MoveOrCopy(Win("src").c_str(), Win("ro").c_str(), nullptr));
  EXPECT_EQ(ReadScratch("src"), "kept");
  EXPECT_EQ(ReadScratch("ro"), "keep");
}

}  // namespace
