/* The front door: start and stop, the open flags, opening, reading, writing and closing disks of
 * one and several extents and of several links, the information record, the check-and-repair
 * open, and requests whose pieces complete on several threads. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"

namespace {

// Each test writes descriptor and extent files into the scratch directory, opens them through the
// fixture's Open, and compares what it reads with the patterns written or with the text stored in
// the descriptor. Open records every handle it gets, Close takes one off the record, and TearDown
// closes the rest, so a handle closed in any other way has to be taken off open_ by the test.
// Tests of sparse extents replace the table of functions for that extent type with their own,
// which lets them choose the sectors held, the errors and the completing thread. The settings are
// shared by the whole library, so TearDown puts the defaults back.
constexpr uint32_t kLock = OPEN_LOCK;
// Added where the test expects the parent links to be opened along with the top one.
constexpr uint32_t kParents = 0x2;

class KestorTest : public DiskTest {
 protected:
  // Handles go first, before the base class takes down what they depend on. A test may therefore
  // leave its handles open, even when an assertion ends it early.
  void TearDown() override {
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    kestorSettings = kestorDefaultSettings;
    DiskTest::TearDown();
  }
  // Only a successful open is recorded. After a failure there is nothing to close, and the
  // caller's handle must not be used.
  KestorError Open(const std::string &name, uint32_t flags, KestorHandle **handle,
                   KestorInfo **info = nullptr) {
    KestorError error = Kestor_OpenByPathAndInfo(Path(name).c_str(), flags, 0, handle, info);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*handle);
    }
    return error;
  }
  // The handle leaves open_ before it is closed. Left there, it would be closed again in TearDown,
  // which would get KESTOR_INVAL and fail the test.
  void Close(KestorHandle *handle) {
    std::erase(open_, handle);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  // Without a callback the read returns its final result directly. The buffer starts as question
  // marks, so a sector that the read reports as done but does not fill shows up in the caller's
  // comparison.
  static std::string Read(KestorHandle *handle, uint64_t start, uint64_t sectors) {
    std::string buffer(sectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, start, sectors, buffer.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    return buffer;
  }
  /* disk.sprx over a.img (sectors 0-9), b.img (10-29, at offset 5) and c.img (30-39). */
  void ThreeExtentDisk() {
    WriteFlat("a.img", 'a', 10);
    // 25 sectors, so that an extent of 20 sectors starting at file sector 5 ends exactly at the
    // end of the file.
    WriteFlat("b.img", 'b', 25);
    WriteFlat("c.img", 'c', 10);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentFlat";
    // The three lines name their files in three ways: quoted and relative, quoted with the full
    // path, and bare. One open thus covers all three forms.
    spec.extents = "RW 10 FLAT \"a.img\" 0\nRW 20 FLAT \"" + Path("b.img") +
                   "\" 5\nRW 10 FLAT c.img 0\n";
    WriteDescriptor("disk.sprx", spec);
  }
  // Writes both files anew on every call, so a loop over cases starts each one from a fresh disk.
  // The text in header goes in just before the createType line and must end with a newline, or it
  // would run into that line.
  void OneExtentDisk(const std::string &ddb = "", uint32_t cid = 0x1234abcd,
                     const std::string &createType = "monolithicFlat",
                     const std::string &header = "") {
    WriteFlat("a.img", 'a', 64);
    DescriptorSpec spec;
    spec.cid = cid;
    spec.createType = createType;
    spec.extents = "RW 64 FLAT \"a.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
    if (!header.empty()) {
      std::string text = ReadScratch("disk.sprx");
      text.insert(text.find("createType"), header);
      WriteScratch("disk.sprx", text);
    }
  }
  /* top.sprx (t.img, of `topKeyword` extents) over base.sprx (b.img, flat). */
  void TwoLinks(const std::string &topKeyword, const std::string &baseDDB = "") {
    WriteFlat("b.img", 'b', 16);
    WriteFlat("t.img", 't', 16);
    // The links match through their content ids: the base has cid 0xb0 and the top names 0xb0 as
    // its parent's.
    DescriptorSpec base;
    base.cid = 0xb0;
    base.extents = "RW 16 FLAT \"b.img\" 0\n";
    base.ddb = baseDDB;
    WriteDescriptor("base.sprx", base);
    DescriptorSpec top;
    top.cid = 0x70;
    top.parentCid = 0xb0;
    top.createType = topKeyword == "FLAT" ? "monolithicFlat" : "twoGbMaxExtentSparse";
    // A flat extent line ends with the offset in the file and a sparse one has none: RW 16 FLAT
    // "t.img" 0 against RW 16 SPARSE "t.img".
    top.extents = "RW 16 " + topKeyword + " \"t.img\"" + (topKeyword == "FLAT" ? " 0" : "") + "\n";
    top.parentHint = "base.sprx";
    WriteDescriptor("top.sprx", top);
  }
  // Handles opened by Open and not yet closed by Close.
  std::vector<KestorHandle *> open_;
};

TEST_F(KestorTest, StartsAndStopsAreCounted) {
  // The library is already running here, so this start and the stop after it cancel out. The open
  // that follows shows that the first stop did not shut the library down.
  ASSERT_TRUE(Kestor_InitLibrary());
  Kestor_Exit();
  OneExtentDisk();
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
  Close(handle);

  /* The last stop closes what is still open; a further stop only warns. */
  ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
  // The stop below closes this handle itself, so it is taken off the record to keep TearDown from
  // closing it a second time.
  open_.clear();
  Kestor_Exit();
  EXPECT_EQ(Kestor_OpenByPath(Path("disk.sprx").c_str(), kLock, 0, &handle), KESTOR_NOINIT);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_NOINIT);
  char buffer[512];
  EXPECT_EQ(Kestor_ReadSectors(handle, 0, 1, buffer, nullptr, nullptr), KESTOR_NOINIT);
  // This call answers KESTOR_INVAL even while the library is stopped, unlike the three before it.
  EXPECT_EQ(Kestor_ReencryptDescriptor(handle, nullptr), KESTOR_INVAL);
  LogLines_Clear();
  Kestor_Exit();
  EXPECT_TRUE(LogLines_Mention("Kestor_Exit called on uninitialized Kestor"));
  // Brings the count of starts back to what it was when the test began.
  ASSERT_TRUE(Kestor_InitLibrary());
}

TEST_F(KestorTest, OpenFlagsFollowTheirRules) {
  OneExtentDisk();
  // line is a message the open must log, or null for none. finalFlags is compared with the flags
  // in the information record, and only for opens that succeed.
  struct Case {
    uint32_t flags;
    KestorError error;
    const char *line;
    uint32_t finalFlags;
  };
  // Flags can change on the way in. OPEN_NOIO with OPEN_DIRECT comes back as OPEN_NOIO with
  // OPEN_BUFFERED, and 0x100000 alone gains both OPEN_NOIO and OPEN_BUFFERED. The overlap message
  // prints the whole value, so 0x2000000 with the lock flag shows as 0x2000008.
  const Case kCases[] = {
      {kLock | OPEN_DIRECT | OPEN_BUFFERED, KESTOR_INVAL,
       "OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.", 0},
      {kLock | OPEN_RDONLY | OPEN_WRONLY, KESTOR_INVAL,
       "OPEN_RDONLY and OPEN_WRONLY are mutually exclusive.", 0},
      {OPEN_RDONLY, KESTOR_INVAL, "OPEN_LOCK required unless OPEN_NOIO!", 0},
      {0x1000000, KESTOR_INVAL, "Special flags overlap (0x1000000)?", 0},
      {0x2000000 | kLock, KESTOR_INVAL, "Special flags overlap (0x2000008)?", 0},
      {OPEN_NOIO | OPEN_DIRECT, KESTOR_SUCCESS, nullptr, OPEN_NOIO | OPEN_BUFFERED},
      /* The lock is implied; the file back end, not the flag rules, refuses a session lock. */
      {OPEN_RDONLY | 0x400000, KESTOR_UNSUPPORTEDFEATURE, "Failed to open", 0},
      {0x100000, KESTOR_SUCCESS, nullptr, 0x100000 | OPEN_NOIO | OPEN_BUFFERED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    LogLines_Clear();
    KestorHandle *handle = nullptr;
    KestorInfo *info = nullptr;
    ASSERT_EQ(Open("disk.sprx", c.flags, &handle, &info), c.error);
    if (c.line != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.line));
    }
    // The complaint about the lock must appear exactly when no flag gives or replaces the lock and
    // the value is at most 0xFFFFFF. Larger values are refused earlier with the overlap message.
    // In this table that leaves plain OPEN_RDONLY as the one case that logs it.
    EXPECT_EQ(LogLines_Mention("OPEN_LOCK required"),
              (c.flags & (kLock | 0x400000 | 0x100001)) == 0 && c.flags <= 0xFFFFFF);
    if (c.error == KESTOR_SUCCESS) {
      EXPECT_EQ(info->openFlags, c.finalFlags);
      // The record lacks objParams exactly when the disk was opened with 0x100000.
      EXPECT_EQ(info->objParams == nullptr, (c.flags & 0x100000) != 0);
      Kestor_FreeInfo(info);
      Close(handle);
    }
  }
}

TEST_F(KestorTest, DisksOfSeveralExtentsReadAndWriteAtTheirOffsets) {
  ThreeExtentDisk();
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->capacity, 40u);
  EXPECT_EQ(info->numLinks, 1);
  Kestor_FreeInfo(info);
  // The read covers disk sectors 8 to 31: sectors 8 and 9 of a.img, all 20 sectors of the second
  // extent starting at file sector 5 of b.img, and the first 2 of c.img.
  EXPECT_EQ(Read(handle, 8, 24), Pattern('a', 8, 2) + Pattern('b', 5, 20) + Pattern('c', 0, 2));

  std::string data = Pattern('w', 0, 4);
  ASSERT_EQ(Kestor_WriteSectors(handle, 28, 4, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_Sync(handle, nullptr, nullptr), KESTOR_SUCCESS);
  // Disk sector 28 is 18 sectors into the extent that starts at 10, and the extent starts at file
  // sector 5, so it lands on sector 23 of b.img. That file has 25 sectors, so the rest of it is
  // exactly the first 1024 bytes written. The other two sectors go to the start of c.img.
  EXPECT_EQ(ReadScratch("b.img").substr(23 * 512), data.substr(0, 1024));
  EXPECT_EQ(ReadScratch("c.img").substr(0, 1024), data.substr(1024));
  EXPECT_EQ(Read(handle, 28, 4), data);
  // Sector 39 exists but 40 does not, and a request that runs past the capacity of 40 is refused
  // as a whole.
  EXPECT_EQ(Kestor_ReadSectors(handle, 39, 2, data.data(), nullptr, nullptr), KESTOR_OUTOFRANGE);
}

TEST_F(KestorTest, EdgeRequestsAnswerWithoutTheChain) {
  OneExtentDisk();
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
  char buffer[512];
  // An empty request succeeds before its start is looked at: 9999 is far beyond the 64 sectors of
  // the disk.
  EXPECT_EQ(Kestor_ReadSectors(handle, 9999, 0, buffer, nullptr, nullptr), KESTOR_SUCCESS);
  KestorError seen = KESTOR_SUCCESS;
  // With a callback even a bad argument is reported through it. The call itself returns
  // KESTOR_ASYNC and the null buffer shows up as KESTOR_INVAL in seen.
  EXPECT_EQ(Kestor_ReadSectors(handle, 0, 1, nullptr, KestorStoreResult, &seen), KESTOR_ASYNC);
  EXPECT_EQ(seen, KESTOR_INVAL);
  EXPECT_EQ(Kestor_WriteSectors(nullptr, 0, 1, buffer, nullptr, nullptr), KESTOR_INVAL);
  // Sync differs from the reads here: given a callback, it returns KESTOR_INVAL directly.
  EXPECT_EQ(Kestor_Sync(handle, KestorStoreResult, &seen), KESTOR_INVAL);
  EXPECT_EQ(Kestor_Sync(nullptr, nullptr, nullptr), KESTOR_INVAL);
  // Reading seen straight away relies on the callback having run before the call returns, as it
  // does for this flat extent.
  EXPECT_EQ(Kestor_ReadSectors(handle, 0, 1, buffer, KestorStoreResult, &seen), KESTOR_ASYNC);
  EXPECT_EQ(seen, KESTOR_SUCCESS);
}

TEST_F(KestorTest, ClosingAHandleThatIsNotOpenIsRefused) {
  OneExtentDisk();
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
  Close(handle);
  // The pointer is stale by now, so the close has to recognise open handles without trusting what
  // the pointer leads to.
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_INVAL);
  // A block of zeros that no open ever returned, aligned so that it can stand as a handle pointer.
  alignas(8) char stranger[256] = {};
  EXPECT_EQ(Kestor_CloseHandle(reinterpret_cast<KestorHandle *>(stranger)), KESTOR_INVAL);
  EXPECT_EQ(Kestor_CloseHandle(nullptr), KESTOR_INVAL);
}

TEST_F(KestorTest, EachOpenChangesTheContentIdOnceUnlessAskedToKeepIt) {
  OneExtentDisk();
  std::string data = Pattern('w', 0, 1);
  std::string previous = "1234abcd";
  // The first write after an open gives the disk a new CID. The second write and the close leave
  // it alone. The second round starts from the CID of the first, which shows that the change
  // happens once for each open and not once for each disk.
  for (int round = 0; round < 2; round++) {
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_WriteSectors(handle, 0, 1, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
    std::string cid = StoredHeader("disk.sprx", "CID");
    EXPECT_NE(cid, previous);
    ASSERT_EQ(Kestor_WriteSectors(handle, 1, 1, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_EQ(StoredHeader("disk.sprx", "CID"), cid);
    Close(handle);
    EXPECT_EQ(StoredHeader("disk.sprx", "CID"), cid);
    previous = cid;
  }
  KestorHandle *handle = nullptr;
  // With 0x200 among the flags the write goes through but the stored CID stays as the last round
  // left it.
  ASSERT_EQ(Open("disk.sprx", kLock | 0x200, &handle), KESTOR_SUCCESS);
  ASSERT_EQ(Kestor_WriteSectors(handle, 0, 1, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  Close(handle);
  EXPECT_EQ(StoredHeader("disk.sprx", "CID"), previous);
}

TEST_F(KestorTest, AChainReadsThroughItsLinksAndReportsTheBottom) {
  TwoLinks("SPARSE",
           "ddb.nativeParentHint = \"native.sprx\"\nddb.nativeParentCID = \"0000abcd\"\n");
  // The sparse extent holds only sector 3 of the 't' file and says of its other sectors that the
  // parent may hold them, so reads of those go on to base.sprx.
  PartialExtents::Install({{'t', {3}}}, EXTENT_RANGE_PARENT_MAY_HOLD);
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  ASSERT_EQ(Open("top.sprx", kLock | OPEN_RDONLY | kParents, &handle, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->numLinks, 2);
  EXPECT_EQ(std::string(info->linkFileNames[0]), Path("top.sprx"));
  EXPECT_EQ(std::string(info->linkFileNames[1]), Path("base.sprx"));
  // The record mixes the two ends of the chain. cid and topCreateType come from top.sprx, while
  // parentCid, createType and the native parent come from base.sprx. The bottom link has no
  // parent, hence 0xffffffff.
  EXPECT_EQ(info->cid, 0x70u);
  EXPECT_EQ(info->parentCid, 0xffffffffu);
  EXPECT_EQ(info->createType, static_cast<uint32_t>(CREATETYPE_MONOLITHIC_FLAT));
  EXPECT_EQ(info->topCreateType, static_cast<uint32_t>(CREATETYPE_2GB_SPARSE));
  EXPECT_EQ(std::string(info->nativeParentHint), "native.sprx");
  EXPECT_EQ(info->nativeParentCid, 0xabcdu);
  EXPECT_EQ(info->contentUnchanged, 0);
  EXPECT_EQ(info->logicalSectorSize, 512u);
  EXPECT_EQ(info->extentFactLast, 0xffffffffu);
  Kestor_FreeInfo(info);
  // Sector 3 comes from the top link and its neighbours 2 and 4 from the base, so one request is
  // split between the links and put together in order.
  EXPECT_EQ(Read(handle, 2, 3), SectorPattern('b', 2) + SectorPattern('t', 3) +
                                    SectorPattern('b', 4));
}

TEST_F(KestorTest, InformationReportsNewDisksAndChecksSectorSizes) {
  struct Case {
    const char *ddb;
    uint32_t cid;
    KestorError error;
    uint8_t unchanged;
  };
  // contentUnchanged follows from the CID alone: 0xfffffffe marks a disk not yet written, and any
  // ordinary value such as 0x1234 does not.
  const Case kCases[] = {
      {"", 0xfffffffe, KESTOR_SUCCESS, 1},
      {"", 0x1234, KESTOR_SUCCESS, 0},
      {"ddb.logicalSectorSize = \"4096\"\nddb.physicalSectorSize = \"512\"\n", 0x1234,
       KESTOR_INVAL, 0},
      {"ddb.logicalSectorSize = \"512\"\nddb.physicalSectorSize = \"4096\"\n", 0x1234,
       KESTOR_SUCCESS, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.ddb);
    LogLines_Clear();
    OneExtentDisk(c.ddb, c.cid);
    KestorHandle *handle = nullptr;
    KestorInfo *info = nullptr;
    ASSERT_EQ(Open("disk.sprx", kLock | OPEN_RDONLY, &handle, &info), c.error);
    if (c.error != KESTOR_SUCCESS) {
      // The capacity is 64 * 512 = 32768 bytes, a whole number of 4096-byte sectors, so the fault
      // lies in the logical size being larger than the physical one. The last case swaps the two
      // sizes and opens.
      EXPECT_TRUE(LogLines_Mention("Invalid combination of capacity (32768 bytes) and sector "
                                   "sizes (4096 logical, 512 physical)."));
      continue;
    }
    EXPECT_EQ(info->contentUnchanged, c.unchanged);
    EXPECT_EQ(info->parentCid, 0xffffffffu);
    Kestor_FreeInfo(info);
    Close(handle);
  }
}

// The same descriptor may open or fail depending on the flags. Filters stop an open for I/O, even
// a read-only one, but not an open with OPEN_NOIO. A partitioned device without its drive fails
// even with OPEN_NOIO, until OPEN_NO_PARTITION_LIST is given as well.
TEST_F(KestorTest, DisksNamingFeaturesOpenOnlyTheWaysTheirRulesAllow) {
  struct Case {
    const char *what;
    std::string ddb;
    std::string createType;
    std::string header;
    uint32_t flags;
    KestorError error;
  };
  const Case kCases[] = {
      {"tracked, writable", "", "monolithicFlat", "changeTrackPath=\"disk.ctk\"\n", kLock,
       KESTOR_SUCCESS},
      {"tracked, read-only", "", "monolithicFlat", "changeTrackPath=\"disk.ctk\"\n",
       kLock | OPEN_RDONLY, KESTOR_SUCCESS},
      /* A digest that does not open only logs. */
      {"digest missing, writable", "ddb.digestFilename = \"d.sprx\"\n", "monolithicFlat", "",
       kLock, KESTOR_SUCCESS},
      {"digest, no I/O", "ddb.digestFilename = \"d.sprx\"\n", "monolithicFlat", "", OPEN_NOIO,
       KESTOR_SUCCESS},
      {"filters, read-only", "ddb.KMFilters = \"f\"\n", "monolithicFlat", "",
       kLock | OPEN_RDONLY, KESTOR_INVAL},
      {"filters, no I/O", "ddb.KMFilters = \"f\"\n", "monolithicFlat", "", OPEN_NOIO,
       KESTOR_SUCCESS},
      /* A partitioned device needs its drive for its partition list and its check. */
      {"partitioned device without a drive, I/O", "", "partitionedDevice", "",
       kLock | OPEN_RDONLY, KESTOR_PARTMISMATCH},
      {"partitioned device without a drive, no I/O", "", "partitionedDevice", "", OPEN_NOIO,
       KESTOR_PARTMISMATCH},
      {"partitioned device without a drive or its list", "", "partitionedDevice", "",
       OPEN_NOIO | OPEN_NO_PARTITION_LIST, KESTOR_SUCCESS},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The disk is written anew for each case, so what an earlier case did to the descriptor cannot
    // reach the next one.
    OneExtentDisk(c.ddb, 0x1234, c.createType, c.header);
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Open("disk.sprx", c.flags, &handle), c.error);
    if (c.error == KESTOR_SUCCESS) {
      Close(handle);
    }
  }
}

TEST_F(KestorTest, UpdateInfoWritesTheBottomAndTopFields) {
  OneExtentDisk();
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle, &info), KESTOR_SUCCESS);
  // The disk has one link, which is both bottom and top, so all the fields land in disk.sprx. The
  // CID is stored as eight hex digits, 0x5555 as 00005555.
  info->cid = 0x5555;
  info->immutableLength = 77;
  ASSERT_EQ(Kestor_UpdateInfo(handle, info), KESTOR_SUCCESS);
  Kestor_FreeInfo(info);
  EXPECT_EQ(StoredHeader("disk.sprx", "CID"), "00005555");
  EXPECT_EQ(Kestor_UpdateInfo(nullptr, nullptr), KESTOR_INVAL);

  // Cylinders, heads and sectors, in that order.
  const uint32_t geometry[3] = {1024, 16, 63};
  ASSERT_EQ(KestorSetGeometry(handle, geometry, false, false, false), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.cylinders"), "1024");
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.sectors"), "63");
  // With the first and last switches on, the values go to the bios keys and wait in memory. The
  // descriptor gets them when the handle is closed, so the key is absent before the close and 16
  // after it.
  ASSERT_EQ(KestorSetGeometry(handle, geometry, true, false, true), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.biosHeads"), "(absent)");  // all deferred
  Close(handle);
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.biosHeads"), "16");
}

TEST_F(KestorTest, TheRepairOpenStopsAtAParentItCannotOpen) {
  WriteFlat("t.img", 't', 16);
  DescriptorSpec top;
  top.cid = 0x70;
  top.parentCid = 0xb0;
  top.extents = "RW 16 FLAT \"t.img\" 0\n";
  // The hint names a file that is not written, so the top link opens and its parent cannot.
  top.parentHint = "absent.sprx";
  WriteDescriptor("top.sprx", top);
  LogLines_Clear();
  KestorHandle *handle = nullptr;
  EXPECT_EQ(Open("top.sprx", kLock | kParents | OPEN_CHECK, &handle), KESTOR_FILENOTFOUND);
  EXPECT_TRUE(LogLines_Mention("Cannot open parent disk '" + Path("absent.sprx") + "'"));
  // Without OPEN_CHECK the same failure is reported as KESTOR_OPENPARENT. With it, the caller
  // above got the parent's own error.
  EXPECT_EQ(Open("top.sprx", kLock | kParents, &handle), KESTOR_OPENPARENT);
}

TEST_F(KestorTest, TheRepairOpenOpensAHealthyChain) {
  TwoLinks("FLAT");
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  // Asking for the check and for a forced repair must not get in the way of a chain that has
  // nothing to repair.
  ASSERT_EQ(Open("top.sprx", kLock | kParents | OPEN_CHECK | OPEN_FORCE_REAPIR, &handle, &info),
            KESTOR_SUCCESS);
  EXPECT_EQ(info->numLinks, 2);
  Kestor_FreeInfo(info);
}

TEST_F(KestorTest, ADiskThatNeedsRepairIsCheckedOnceAndNotOpened) {
  static int opens;
  // Set here and not just at the definition, so that the count is right when the test is repeated
  // in one process.
  opens = 0;
  struct Broken {
    static KestorError Open(const ExtentOpenParams *, const char *, const char *, size_t,
                            CryptoDataKey *, ExtentHeader **) {
      opens++;
      return KESTOR_NEEDSREPAIR;
    }
  };
  // A copy of the partial extents' table with only Open replaced. It is static so that the pointer
  // handed to the extent table stays valid after the test returns.
  static ExtentInterface broken = PartialExtents::table;
  broken.Open = Broken::Open;
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &broken);
  WriteFlat("s.img", 's', 16);
  DescriptorSpec spec;
  spec.createType = "twoGbMaxExtentSparse";
  spec.extents = "RW 16 SPARSE \"s.img\"\n";
  WriteDescriptor("disk.sprx", spec);
  LogLines_Clear();
  KestorHandle *handle = nullptr;
  EXPECT_NE(Open("disk.sprx", kLock | OPEN_CHECK, &handle), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Cannot check disk '" + Path("disk.sprx") + "'"));
  EXPECT_EQ(opens, 2);  // the open and the check's open, nothing more
}

TEST_F(KestorTest, PiecesOfOneRequestCompletingOnSeveralThreadsFinishItOnce) {
  // Static, because the member functions of a local struct cannot use the ordinary locals of the
  // test. The mutex guards the vector of threads.
  static std::mutex mutex;
  static std::vector<std::thread> threads;
  // The start sector of the piece that is to fail, or -1 for none.
  static int failAt;
  struct Threaded {
    /* Each piece completes on a thread of its own. */
    static KestorError DoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                             KestorCompletion *completion, uint32_t flags) {
      // The thread may run after this call has returned, so it works on a clone and does not
      // depend on the caller's range still being there. It releases the clone once the piece is
      // complete.
      IOVec *copy = IOVec_Clone(range);
      std::lock_guard<std::mutex> lock(mutex);
      bool fail = failAt >= 0 && range->startSector == failAt;
      threads.emplace_back([=] {
        if (fail) {
          // A failed piece still has to report its bytes. The request finishes when all of them
          // are accounted for, so without this the test would wait forever.
          DiskLinkCompleteBytes(completion, copy->numBytes, KESTOR_FILEIO);
        } else {
          KestorError result = PartialExtents::DoRWv(extent, chain, copy, completion, flags);
          EXPECT_EQ(result, KESTOR_ASYNC);
        }
        IOVec_Release(copy);
      });
      return KESTOR_ASYNC;
    }
  };
  static ExtentInterface threaded = PartialExtents::table;
  threaded.DoRWv = Threaded::DoRWv;
  std::set<uint64_t> everyOther;
  for (uint64_t s = 0; s < 64; s += 2) {
    everyOther.insert(s);
  }
  // Holding every other sector breaks the read of 64 sectors into many pieces. The sectors not
  // held have no parent to ask and read as zeros.
  PartialExtents::Install({{'s', everyOther}}, EXTENT_RANGE_NOT_HELD);
  // Comes after Install, which puts its own table in place for sparse extents. In the other order
  // the threads would not be used.
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &threaded);
  WriteFlat("s.img", 's', 64);
  DescriptorSpec spec;
  spec.createType = "twoGbMaxExtentSparse";
  spec.extents = "RW 64 SPARSE \"s.img\"\n";
  WriteDescriptor("disk.sprx", spec);
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock | OPEN_RDONLY, &handle), KESTOR_SUCCESS);
  for (int round = 0; round < 2; round++) {
    // The first round has no failure. In the second, the piece that starts at sector 10 fails
    // while the others succeed.
    failAt = round == 0 ? -1 : 10;
    std::string buffer(64 * 512, '?');
    WaitedCompletion done(0);
    ASSERT_EQ(Kestor_ReadSectors(handle, 0, 64, buffer.data(), WaitedCompletion::Done, &done),
              KESTOR_ASYNC);
    KestorError error = done.Wait();
    {
      // The request can finish while some threads are still releasing their clones. They are
      // joined before the vector is cleared, because destroying a running std::thread ends the
      // process. They are also joined before calls is checked, so that a second completion
      // arriving late would be counted. The threads do not take the mutex, so holding it here
      // cannot block them.
      std::lock_guard<std::mutex> lock(mutex);
      for (std::thread &thread : threads) {
        thread.join();
      }
      threads.clear();
    }
    EXPECT_EQ(done.calls, 1);
    if (round == 0) {
      EXPECT_EQ(error, KESTOR_SUCCESS);
      for (uint64_t s = 0; s < 64; s++) {
        EXPECT_EQ(buffer.substr(s * 512, 512),
                  s % 2 == 0 ? SectorPattern('s', s) : std::string(512, '\0'));
      }
    } else {
      // One failed piece is enough to fail the whole request, whatever order the threads finish
      // in.
      EXPECT_EQ(error, KESTOR_FILEIO);
    }
  }
}

TEST_F(KestorTest, TheTraceLogsRequestsAtItsLevel) {
  OneExtentDisk();
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Open("disk.sprx", kLock, &handle), KESTOR_SUCCESS);
  // Level 3 logs each request, its buffers and one checksum for the whole request. Level 5 adds a
  // checksum and a dump for each sector, and level 0 logs none of it.
  kestorSettings.ioTraceLevel = 3;
  LogLines_Clear();
  Read(handle, 2, 2);
  EXPECT_TRUE(LogLines_Mention("TRACE: read  s: 2    n: 2 : 1"));
  EXPECT_TRUE(LogLines_Mention("TRACE: [0]: "));
  EXPECT_TRUE(LogLines_Mention("CHECKSUM: read  s: 2    n: 2 : 0x"));
  EXPECT_FALSE(LogLines_Mention("CHECKSUM:  sector:"));
  kestorSettings.ioTraceLevel = 5;
  LogLines_Clear();
  Read(handle, 2, 1);
  // The dump shows the first 16 bytes of sector 2: the letter, a colon, the sector number in eight
  // digits, another colon, and then the letter repeated as filler.
  EXPECT_TRUE(LogLines_Mention("CHECKSUM:  sector: 2     :     0x"));
  EXPECT_TRUE(LogLines_Mention(
      "61 3a 30 30 30 30 30 30 30 32 3a 61 61 61 61 61 a:00000002:aaaaa"));
  kestorSettings.ioTraceLevel = 0;
  LogLines_Clear();
  Read(handle, 2, 2);
  EXPECT_FALSE(LogLines_Mention("TRACE:"));
}

}  // namespace
