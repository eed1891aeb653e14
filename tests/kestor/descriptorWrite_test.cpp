/* Writing descriptors: write-back of changed records, a locked file held by another process,
 * the in-place fallback forced by injected file faults, embedded areas, refused texts, and the
 * descriptors of new disks. */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "descriptorFixture.h"
#include "file/fileLock.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/linkCreateParam.h"
#include "keySafe/keySafe.h"
#include "win32/standinState.h"

namespace {

// Besides its length, this text differs from a composed one in its comment line, so comparing
// Stored() with it shows whether a write took place. Its CID, 0000abcd, differs from each CID the
// tests below set.
const char kStored[] =
    "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n\n# Extent description\nRW 2048 FLAT \"disk-flat.img\" 0\n"
    "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n# a comment no compose writes, "
    "long enough to make the stored text longer than any composed one: "
    "..........................................................................................\n";

/* Another process holding a shared lock on a path until told to let go. */
class OtherHolder {
 public:
  // Forks a child and talks to it over two pipes: up carries the child's 'y' or 'n' for the lock,
  // down keeps it waiting. The constructor returns after that answer has arrived, so held() is
  // settled before a test uses the path.
  explicit OtherHolder(const std::string &path) {
    int up[2], down[2];
    EXPECT_EQ(0, pipe(up));
    EXPECT_EQ(0, pipe(down));
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      // The child must drop its copy of this write end. While it stays open, the child's read on
      // down never sees end of file, and the destructor would wait for the child without end.
      close(down[1]);
      FileLockTicket *ticket = FileLock_Acquire(path.c_str(), true, 0, nullptr, nullptr);
      char held = ticket != nullptr ? 'y' : 'n';
      char go = 0;
      // The parent sends no byte: it closes its end, and read then returns 0. Hence 0 counts as
      // the signal to go on, and a negative result alone as a failure.
      bool ok = write(up[1], &held, 1) == 1 && read(down[0], &go, 1) >= 0;
      ok = (ticket == nullptr || FileLock_Release(ticket, nullptr, nullptr)) && ok;
      // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
      // The status is what the destructor checks.
      _exit(ok ? 0 : 1);
    }
    close(up[1]);
    close(down[0]);
    go_ = down[1];
    char held = 'n';
    // Blocks until the child has tried the lock. If nothing arrives, held keeps its 'n' and the
    // holder reports that it has no lock.
    EXPECT_EQ(1, read(up[0], &held, 1));
    close(up[0]);
    held_ = held == 'y';
  }
  ~OtherHolder() {
    // Closing the pipe tells the child to release, so it has to come before waitpid; the other
    // order would deadlock. Once waitpid returns, the child has ended and its lock is gone.
    close(go_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
  bool held_ = false;
};

class DescriptorWriteTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    // Keeps the lock tests short: with the 300000 microseconds that TearDown puts back, five
    // pauses would take 1.5 seconds.
    DescriptorSetLockRetryPauseMicros(1);
  }
  void TearDown() override {
    // The settings are global and one test lowers descriptorLockRetries, so they are put back
    // before another test reads them.
    kestorSettings = kestorDefaultSettings;
    DescriptorSetLockRetryPauseMicros(300000);
    DescriptorTest::TearDown();
  }
  /* The stored descriptor read back as a record in info_, without its extents. */
  void OpenStored(const std::string &text = kStored) {
    WriteScratch("disk.sprx", text);
    // A test may call this more than once, so the record of the earlier call is released before
    // the pointer is reused.
    DescriptorFree(info_);
    info_ = nullptr;
    ASSERT_EQ(KESTOR_SUCCESS, DescriptorOpen(Path().c_str(), &info_, OPEN_RDONLY, nullptr,
                                             nullptr, nullptr, nullptr));
  }
  std::string Path() const { return WinPath("disk.sprx"); }
  std::string Stored() const { return ReadScratch("disk.sprx"); }
  // Each line names an operation, an error number and the path it applies to. Aiming at the path
  // with '~' hits the temporary file alone; aiming at the plain path hits the descriptor itself.
  static void Fault(const std::string &lines) { ASSERT_TRUE(StandIn_WriteState("faults", lines)); }
  bool TempLeft() const { return std::filesystem::exists(Scratch() + "/disk.sprx~"); }
  // Writes a given text without going through a record. Offset and size 0 stand for a file that is
  // all descriptor; other values name the embedded area inside a larger file.
  KestorError Write(const std::string &text, uint64_t offset = 0, uint64_t size = 0,
                    bool created = false) {
    return DescriptorWriteFromBuffer(Path().c_str(), offset, size, nullptr, text.data(),
                                     text.size(), created, nullptr);
  }
};

TEST_F(DescriptorWriteTest, ADirtyRecordIsComposedIntoItsFileAndACleanOneIsLeftAlone) {
  OpenStored();
  // The record now differs from the file, but dirty is still false. The flag, not a comparison of
  // contents, decides that nothing is written.
  info_->cid = 0x1234;
  EXPECT_EQ(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
  EXPECT_EQ(kStored, Stored());  // not dirty: nothing written

  info_->dirty = true;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
  EXPECT_FALSE(info_->dirty);
  EXPECT_FALSE(TempLeft());
  std::string text = Stored();
  EXPECT_NE(std::string::npos, text.find("CID=00001234\n"));
  EXPECT_EQ(std::string::npos, text.find("a comment no compose writes"));
  EXPECT_EQ(text, Compose());
}

TEST_F(DescriptorWriteTest, ALockedFileIsRetriedAndSkippedOnlyWhenTheStoredRecordMatches) {
  OpenStored();
  info_->dirty = true;  // nothing changed: the stored descriptor already holds the record
  {
    OtherHolder holder(Path());
    ASSERT_TRUE(holder.held());
    ClearLog();
    EXPECT_EQ(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
    // One line shows that the stored record is compared after the first failed attempt, not after
    // the retries have run out.
    EXPECT_EQ(1, LinesContaining("Descriptor file is locked (retries left 5/5)"));
    EXPECT_EQ(1, LinesContaining("up-to-date. Skip updating it again"));
    EXPECT_EQ(kStored, Stored());

    /* A new content ID with the same DDB must still be written: the retries go on. */
    info_->cid = 0x1234;
    info_->dirty = true;
    ClearLog();
    EXPECT_NE(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
    // One line per failed attempt, five in all with the default setting, since the stored CID
    // 0000abcd never matches 00001234.
    EXPECT_EQ(5, LinesContaining("Descriptor file is locked (retries left"));
    EXPECT_EQ(0, LinesContaining("up-to-date"));
    EXPECT_EQ(1, LinesContaining("Couldn't open descriptor file for writing"));
    EXPECT_TRUE(info_->dirty);
    EXPECT_EQ(kStored, Stored());

    // Takes effect on the next write without opening the record again. The record is still dirty
    // from the failed write, so the flag needs no setting here.
    kestorSettings.descriptorLockRetries = 2;
    ClearLog();
    EXPECT_NE(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
    EXPECT_EQ(1, LinesContaining("Descriptor file is locked (retries left 2/2)"));
    EXPECT_EQ(2, LinesContaining("Descriptor file is locked (retries left"));
  }
  // The closing brace above ran the holder's destructor, which waits for the child to exit. The
  // record kept its dirty flag through both failures, so this call writes it.
  EXPECT_EQ(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));  // the holder is gone
  EXPECT_NE(std::string::npos, Stored().find("CID=00001234\n"));
}

TEST_F(DescriptorWriteTest, AFailingTemporaryFileFallsBackToARewriteInPlace) {
  const std::string text = "version=1\nCID=00000002\n";
  const char *kOps[] = {"write", "flush"};
  for (const char *op : kOps) {
    SCOPED_TRACE(op);
    WriteScratch("disk.sprx", kStored);
    // The fault names the temporary file alone, so the rewrite of disk.sprx itself goes through
    // and the call still succeeds.
    Fault(std::string(op) + " 112 " + Path() + "~\n");
    ClearLog();
    ASSERT_EQ(KESTOR_SUCCESS, Write(text));
    EXPECT_EQ(text, Stored());  // exactly the text: the longer old file was cut
    EXPECT_FALSE(TempLeft());
    // The logged verb tells which step failed: a failed write gives "update", a failed flush gives
    // "commit".
    EXPECT_EQ(1, LinesContaining(std::string("Could not ") +
                                 (op[0] == 'w' ? "update" : "commit") + " descriptor"));
  }
}

TEST_F(DescriptorWriteTest, ARewriteInPlaceLeavesExactlyTheText) {
  struct Case {
    const char *old;
    const char *text;
  };
  // The old text is longer, shorter or empty: 34 bytes cut to 10, 6 bytes grown to 23, and 0 grown
  // to 10. The first case fails if the file is not shortened after the write.
  const Case kCases[] = {
      {"a much longer old descriptor text\n", "version=1\n"},
      {"short\n", "version=1\nCID=00000002\n"},
      {"", "version=1\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.old);
    WriteScratch("disk.sprx", c.old);
    FileIODesc file;
    FileIO_ResetDesc(&file);
    ASSERT_EQ(FILEIO_SUCCESS, FileIO_OpenPath(&file, Path().c_str(),
                                              FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                              FILEIO_OPEN));
    EXPECT_EQ(KESTOR_SUCCESS, DescriptorRewriteInPlace(Path().c_str(), &file, c.text,
                                                       strlen(c.text)));
    // The rewrite works on a file its caller opened, and the caller closes it. The content is read
    // back only after that.
    FileIO_CloseDesc(&file);
    EXPECT_EQ(c.text, Stored());
  }
}

TEST_F(DescriptorWriteTest, AnInterruptedRewriteEndsTheTextAtItsNul) {
  OpenStored();
  info_->cid = 0x77;
  info_->dirty = true;
  // The first fault forces the rewrite in place, the second makes the cut after it fail. That
  // leaves the new text at the front of a file that still has its old length.
  Fault("write 112 " + Path() + "~\nsetlength 112 " + Path() + "\n");
  EXPECT_NE(KESTOR_SUCCESS, DescriptorWrite(info_, nullptr));
  EXPECT_EQ(1, LinesContaining("Could not truncate descriptor"));
  // The failed write keeps the flag, so a later DescriptorWrite would try again.
  EXPECT_TRUE(info_->dirty);
  std::string stored = Stored();
  EXPECT_EQ(strlen(kStored), stored.size());  // the old tail is still there, behind a NUL
  EXPECT_EQ(Compose(), stored.substr(0, stored.find('\0')));
  // The string carries its NUL and the old tail along, so the reader gets the same bytes as the
  // interrupted write left. Reading 0x77 rather than 0xabcd shows that it took the new text.
  OpenStored(stored);
  EXPECT_EQ(0x77u, info_->cid);
}

TEST_F(DescriptorWriteTest, AnEmbeddedAreaIsWrittenWholeAndZeroFilled) {
  const std::string extent(8 * 512, 'x');
  WriteScratch("disk.sprx", extent);
  const std::string text = "version=1\nCID=00000001\n";
  // The area covers bytes 1024 to 3071 of a 4096-byte file. The text has 23 bytes, so 2025 zeros
  // must follow it, and the extent data on both sides must stay.
  ASSERT_EQ(KESTOR_SUCCESS, Write(text, 1024, 2048));
  std::string stored = Stored();
  EXPECT_EQ(extent.substr(0, 1024), stored.substr(0, 1024));
  EXPECT_EQ(text + std::string(2048 - text.size(), '\0'), stored.substr(1024, 2048));
  EXPECT_EQ(extent.substr(3072), stored.substr(3072));
  EXPECT_FALSE(TempLeft());

  /* A text that does not fit is refused and nothing changes. */
  WriteScratch("disk.sprx", extent);
  EXPECT_EQ(KESTOR_INVAL, Write(std::string(2049, 'v'), 1024, 2048));
  EXPECT_EQ(1, LinesContaining("longer than the embedded descriptor size"));
  EXPECT_EQ(extent, Stored());
}

TEST_F(DescriptorWriteTest, ANewEmbeddedDescriptorNeverEmptiesItsExtent) {
  const std::string extent(8 * 512, 'x');
  // Serves only to get a record; the next line replaces the file with plain extent data. The area
  // set below then ends at 512 + 2048 = 2560.
  OpenStored();
  WriteScratch("disk.sprx", extent);
  info_->embeddedOffset = 512;
  info_->embeddedSize = 2048;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorWriteNew(info_));
  std::string stored = Stored();
  ASSERT_EQ(extent.size(), stored.size());
  EXPECT_EQ(extent.substr(2560), stored.substr(2560));
  // A result of 0 checks two things at once: the first 512 bytes are still extent data, and the
  // composed text begins right behind them.
  EXPECT_EQ(0u, stored.find(extent.substr(0, 512) + "# Disk Descriptor"));
}

TEST_F(DescriptorWriteTest, ALineTheReaderWouldRefuseIsNeverWritten) {
  WriteScratch("disk.sprx", kStored);
  // The limit counts the line without its newline: DESCRIPTOR_MAX_LINE - 1 characters are written,
  // one more is refused before the file changes.
  const std::string fits = "version=1\n" + std::string(DESCRIPTOR_MAX_LINE - 1, 'a') + "\n";
  EXPECT_EQ(KESTOR_SUCCESS, Write(fits));
  EXPECT_EQ(fits, Stored());
  WriteScratch("disk.sprx", kStored);
  EXPECT_EQ(KESTOR_INVAL, Write("version=1\n" + std::string(DESCRIPTOR_MAX_LINE, 'a') + "\n"));
  EXPECT_EQ(kStored, Stored());
}

TEST_F(DescriptorWriteTest, KindsWithoutAWriterRefuseAndLeaveTheFile) {
  struct Case {
    int32_t kind;
    KestorError expected;
  };
  const Case kCases[] = {
      {DESCRIPTOR_KIND_VHDX, KESTOR_NOTSUPPORTED},
      {DESCRIPTOR_KIND_UNUSED_12, KESTOR_NOTSUPPORTED},
      {DESCRIPTOR_KIND_SEALED, KESTOR_RDONLY},  // no key safe to seal it under
      {DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR, KESTOR_INVALIDDISK},
      {DESCRIPTOR_KIND_VPC_FLAT, KESTOR_SUCCESS},  // nothing to write
  };
  OpenStored();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.kind);
    // One record serves all cases, so kind, CID and dirty are set afresh each time; the flag goes
    // down after a success.
    info_->kind = c.kind;
    info_->cid = 0x99;
    info_->dirty = true;
    EXPECT_EQ(c.expected, DescriptorWriteForce(info_, nullptr, false));
    // The flag falls exactly when the call succeeds, even for the flat kind, where success writes
    // nothing.
    EXPECT_EQ(c.expected != KESTOR_SUCCESS, info_->dirty);
    EXPECT_EQ(kStored, Stored());
  }
}

class DescriptorCreateTest : public DescriptorWriteTest {
 protected:
  void SetUp() override {
    DescriptorWriteTest::SetUp();
    path_ = WinPath("disk.sprx");
    file_ = WinPath("disk-flat.img");
    // entry_ and params_ hold bare pointers into path_, file_ and entry_. Those members must not
    // be reassigned once they are wired up here, or the pointers may dangle.
    entry_.backingFile = file_.data();
    entry_.perm = 2;
    entry_.length = 2048;
    entry_.type = EXTENT_TYPE_FLAT;
    params_.descriptorPath = path_.data();
    params_.numExtents = 1;
    params_.extents = &entry_;
    params_.encoding = UNICODE_ENCODING_UTF8;
  }
  std::string path_;
  std::string file_;
  ExtentCreateParam entry_{};
  DiskLinkCreateParam params_{};
};

TEST_F(DescriptorCreateTest, ANewDescriptorIsWrittenIntoTheFileItMade) {
  bool created = false;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorCreate(&params_, nullptr, nullptr, nullptr, false,
                                             &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(0u, Stored().find("# Disk Descriptor file\nversion=1\n"));
  EXPECT_NE(std::string::npos, Stored().find("RW 2048 FLAT \"disk-flat.img\" 0\n"));
}

TEST_F(DescriptorCreateTest, AFailureAfterTheFileWasMadeLeavesNoFile) {
  // Both ways of writing fail, the temporary file and the rewrite in place, so the error comes
  // after the new file has been made and has to be undone.
  Fault("write 112 " + path_ + "~\nwrite 112 " + path_ + "\n");
  // Starts as true so that the false below must come from the call.
  bool created = true;
  EXPECT_NE(KESTOR_SUCCESS, DescriptorCreate(&params_, nullptr, nullptr, nullptr, false,
                                             &created));
  EXPECT_FALSE(created);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/disk.sprx"));
  EXPECT_FALSE(TempLeft());

  // The same for a sealed descriptor.
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring));
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring, "pass", "AES-128"));
  Fault("write 112 " + path_ + "~\nwrite 112 " + path_ + "\n");
  EXPECT_NE(KESTOR_SUCCESS, DescriptorCreate(&params_, nullptr, nullptr, ring, false, &created));
  EXPECT_FALSE(created);
  EXPECT_FALSE(TempLeft());
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/disk.sprx"));
  KeySafeUserRing_Destroy(ring);
}

}  // namespace
