/* Links: open, the refusals and the split of vectored I/O, the first write's content ID, the
 * information record and its write-back, the disk data base and the attach check. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "public/memaligned.h"

namespace {

class DiskLinkTest : public DiskTest {
 protected:
  void TearDown() override {
    for (DiskLink *link : open_) {
      EXPECT_EQ(DiskLinkClose(link), KESTOR_SUCCESS);
    }
    kestorSettings = kestorDefaultSettings;
    DiskTest::TearDown();
  }
  KestorError Open(const std::string &name, uint32_t flags, DiskLink **link) {
    KestorError error = DiskLinkOpen(Path(name).c_str(), flags, 16, nullptr, nullptr, link);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*link);
    }
    return error;
  }
  void Close(DiskLink *link) {
    std::erase(open_, link);
    EXPECT_EQ(DiskLinkClose(link), KESTOR_SUCCESS);
  }
  /* One request through DiskLinkRWv; the callback's result after checking it ran once. */
  static KestorError Transfer(DiskLink *link, int64_t start, int64_t sectors, void *buffer,
                              bool read, uint32_t flags = 0) {
    IOVec vec;
    IOVecEntry entry;
    IOVec_InitSingle(&vec, &entry, start, sectors, 512, buffer, read);
    WaitedCompletion done(vec.numBytes);
    EXPECT_EQ(DiskLinkRWv(link, nullptr, &vec, &done.record, nullptr, flags), KESTOR_ASYNC);
    KestorError error = done.Wait();
    EXPECT_EQ(done.calls, 1);
    return error;
  }
  /* A link of one flat extent of 100 sectors over "a.img". */
  void OneExtentDisk(const std::string &ddb = "") {
    WriteFlat("a.img", 'a', 100);
    DescriptorSpec spec;
    spec.extents = "RW 100 FLAT \"a.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
  }
  /* a.img (10 sectors) then b.img (30) behind `second`, e.g. "RW 20 FLAT \"b.img\" 10". */
  void TwoExtentDisk(const std::string &second) {
    WriteFlat("a.img", 'a', 10);
    WriteFlat("b.img", 'b', 30);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentFlat";
    spec.extents = "RW 10 FLAT \"a.img\" 0\n" + second + "\n";
    WriteDescriptor("disk.sprx", spec);
  }
  std::vector<DiskLink *> open_;
};

TEST_F(DiskLinkTest, RefusedRequestsCompleteOnceWithTheirError) {
  OneExtentDisk();
  struct Case {
    const char *what;
    uint32_t flags;
    int64_t start;
    int64_t sectors;
    bool read;
    KestorError error;
  };
  const Case kCases[] = {
      {"last sector", OPEN_LOCK, 99, 1, true, KESTOR_SUCCESS},
      {"one sector past the end", OPEN_LOCK, 99, 2, true, KESTOR_OUTOFRANGE},
      {"start at the capacity", OPEN_LOCK, 100, 1, true, KESTOR_OUTOFRANGE},
      {"count beyond the capacity", OPEN_LOCK, 0, 101, true, KESTOR_OUTOFRANGE},
      {"no I/O", OPEN_NOIO, 0, 1, true, KESTOR_NOIO},
      {"write on read-only", OPEN_RDONLY, 0, 1, false, KESTOR_RDONLY},
      {"read on write-only", OPEN_WRONLY | OPEN_LOCK, 0, 1, true, KESTOR_WRONLY},
  };
  std::string buffer(101 * 512, 'x');
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    LogLines_Clear();
    DiskLink *link = nullptr;
    ASSERT_EQ(Open("disk.sprx", c.flags, &link), KESTOR_SUCCESS);
    EXPECT_EQ(Transfer(link, c.start, c.sectors, buffer.data(), c.read), c.error);
    EXPECT_EQ(LogLines_Mention("KESTOR-LINK  : DiskLinkRWv failed : "), c.error != 0);
    Close(link);
  }
}

TEST_F(DiskLinkTest, RequestsSplitAcrossExtentsAtTheirOffsets) {
  TwoExtentDisk("RW 20 FLAT \"b.img\" 10");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  EXPECT_EQ(link->capacity, 30u);
  std::string buffer(12 * 512, '\0');
  ASSERT_EQ(Transfer(link, 4, 12, buffer.data(), true), KESTOR_SUCCESS);
  EXPECT_EQ(buffer, Pattern('a', 4, 6) + Pattern('b', 10, 6));

  std::string data = Pattern('w', 0, 4);
  ASSERT_EQ(Transfer(link, 8, 4, data.data(), false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("a.img").substr(8 * 512), data.substr(0, 1024));
  EXPECT_EQ(ReadScratch("b.img").substr(10 * 512, 1024), data.substr(1024));
}

TEST_F(DiskLinkTest, RequestsUpToAnExtentEndAndAcrossItReadAndWriteTheirOwnSectors) {
  TwoExtentDisk("RW 20 FLAT \"b.img\" 10");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  struct Case {
    const char *what;
    int64_t start;
    int64_t sectors;
    std::string expected;
  };
  const Case kCases[] = {
      {"the first extent whole", 0, 10, Pattern('a', 0, 10)},
      {"ending at the first extent's end", 7, 3, Pattern('a', 7, 3)},
      {"starting at the second extent", 10, 2, Pattern('b', 10, 2)},
      {"the second extent up to its end", 25, 5, Pattern('b', 25, 5)},
      {"one sector on each side", 9, 2, Pattern('a', 9, 1) + Pattern('b', 10, 1)},
      {"the whole disk", 0, 30, Pattern('a', 0, 10) + Pattern('b', 10, 20)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string buffer(static_cast<size_t>(c.sectors) * 512, '\0');
    ASSERT_EQ(Transfer(link, c.start, c.sectors, buffer.data(), true), KESTOR_SUCCESS);
    EXPECT_EQ(buffer, c.expected);
  }
  /* Writes that end at an extent's end or start at the next one touch no sector beside them. */
  std::string first = Pattern('x', 0, 2);
  std::string second = Pattern('y', 0, 2);
  ASSERT_EQ(Transfer(link, 8, 2, first.data(), false), KESTOR_SUCCESS);
  ASSERT_EQ(Transfer(link, 10, 2, second.data(), false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("a.img"), Pattern('a', 0, 8) + first);
  EXPECT_EQ(ReadScratch("b.img"), Pattern('b', 0, 10) + second + Pattern('b', 12, 18));
}

TEST_F(DiskLinkTest, WriteIntoAReadOnlyExtentFailsFromThatExtentOnUnlessAccessIsIgnored) {
  TwoExtentDisk("RDONLY 10 FLAT \"b.img\" 0");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  std::string data = Pattern('w', 0, 4);
  EXPECT_EQ(Transfer(link, 8, 4, data.data(), false), KESTOR_PERMISSIONS);
  EXPECT_EQ(ReadScratch("a.img").substr(8 * 512), data.substr(0, 1024));
  EXPECT_EQ(ReadScratch("b.img"), Pattern('b', 0, 30));
  Close(link);

  kestorSettings.ignoreExtentAccess = 1;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  EXPECT_EQ(Transfer(link, 8, 4, data.data(), true), KESTOR_SUCCESS);
}

TEST_F(DiskLinkTest, FirstWriteAskingForItTakesOneNewContentIdAndWritesTheDescriptorOnce) {
  OneExtentDisk();
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  std::string data = Pattern('w', 0, 1);
  ASSERT_EQ(Transfer(link, 0, 1, data.data(), false, DISKLINK_RW_NEW_CONTENT_ID),
            KESTOR_SUCCESS);
  std::string cid = StoredHeader("disk.sprx", "CID");
  EXPECT_NE(cid, "1234abcd");
  std::string longId = StoredKey("disk.sprx", "longContentID");
  ASSERT_EQ(longId.size(), 32u);
  EXPECT_EQ(longId.substr(24), cid);

  /* A second write leaves the stored descriptor alone. */
  std::string stored = ReadScratch("disk.sprx");
  WriteScratch("disk.sprx", stored + "ddb.marker = \"untouched\"\n");
  ASSERT_EQ(Transfer(link, 1, 1, data.data(), false, DISKLINK_RW_NEW_CONTENT_ID),
            KESTOR_SUCCESS);
  Close(link);
  EXPECT_EQ(StoredKey("disk.sprx", "marker"), "untouched");
}

TEST_F(DiskLinkTest, FlagBitZeroReachesTheExtentsOnlyAfterTheFirstWrite) {
  static uint32_t seen[2];
  static int calls;
  calls = 0;
  struct Recorder {
    static KestorError RWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                           KestorCompletion *completion, const DiskChainHook *hook,
                           uint32_t flags) {
      seen[calls++ % 2] = flags;
      return PartialExtents::RWv(extent, link, chain, range, completion, hook, flags);
    }
  };
  PartialExtents::Install({{'s', {0, 1, 2, 3}}}, EXTENT_RANGE_PARENT_MAY_HOLD);
  static ExtentInterface recording = PartialExtents::table;
  recording.RWv = Recorder::RWv;
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &recording);
  WriteFlat("s.img", 's', 100);
  DescriptorSpec spec;
  spec.createType = "twoGbMaxExtentSparse";
  spec.extents = "RW 100 SPARSE \"s.img\"\n";
  WriteDescriptor("disk.sprx", spec);
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  std::string data = Pattern('w', 0, 1);
  ASSERT_EQ(Transfer(link, 0, 1, data.data(), false, DISKLINK_RW_NEW_CONTENT_ID),
            KESTOR_SUCCESS);
  ASSERT_EQ(Transfer(link, 1, 1, data.data(), false, DISKLINK_RW_NEW_CONTENT_ID),
            KESTOR_SUCCESS);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen[0] & DISKLINK_RW_NEW_CONTENT_ID, 0u);
  EXPECT_EQ(seen[1] & DISKLINK_RW_NEW_CONTENT_ID, DISKLINK_RW_NEW_CONTENT_ID);
}

TEST_F(DiskLinkTest, AWriteClearsTheResumeSector) {
  OneExtentDisk("ddb.resumeConsolidateSector = \"77\"\n");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  uint64_t sector = 0;
  DiskLinkGetResumeSector(link, &sector);
  EXPECT_EQ(sector, 77u);
  std::string data = Pattern('w', 0, 1);
  ASSERT_EQ(Transfer(link, 0, 1, data.data(), false), KESTOR_SUCCESS);
  DiskLinkGetResumeSector(link, &sector);
  EXPECT_EQ(sector, 0u);
  EXPECT_EQ(StoredKey("disk.sprx", "resumeConsolidateSector"), "0");
}

TEST_F(DiskLinkTest, InformationFollowsTheDescriptorAndItsDataBase) {
  OneExtentDisk("ddb.grain = \"128\"\nddb.nativeParentCID = \"00c0ffee\"\n"
                "ddb.deletable = \"FALSE\"\nddb.immutableLength = \"4096\"\n"
                "ddb.nativeParentHint = \"native.sprx\"\n");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(DiskLinkGetInfo(link, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->capacity, 100u);
  EXPECT_EQ(info->createType, CREATETYPE_MONOLITHIC_FLAT);
  EXPECT_EQ(info->cid, 0x1234abcdu);
  EXPECT_EQ(info->parentCid, 0xffffffffu);
  EXPECT_EQ(info->parentFileNameHint, nullptr);
  EXPECT_EQ(info->nativeParentCid, 0x00c0ffeeu);
  EXPECT_TRUE(info->hasNativeParent);
  EXPECT_FALSE(info->deletable);
  EXPECT_EQ(info->immutableLength, 4096u);
  ASSERT_EQ(info->extentCount, 1);
  EXPECT_EQ(info->extentInfos[0]->grainSize, 128u);
  EXPECT_EQ(info->extentInfos[0]->sectors, 100u);
  EXPECT_EQ(info->extentInfos[0]->access, static_cast<uint32_t>(DESCRIPTOR_ACCESS_RW));
  ASSERT_NE(info->objectParams, nullptr);
  EXPECT_EQ(info->objectParams->beType, OBJLIB_BE_FILE);
  DiskLinkFreeInfo(info);
}

TEST_F(DiskLinkTest, ContentIdOfATypeWithoutOneIsZero) {
  WriteFlat("a.img", 'a', 10);
  DescriptorSpec spec;
  spec.createType = "legacyPlain";
  spec.extents = "RW 10 FLAT \"a.img\" 0\n";
  WriteDescriptor("disk.sprx", spec);
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(DiskLinkGetInfo(link, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->cid, 0u);
  DiskLinkFreeInfo(info);
}

TEST_F(DiskLinkTest, SetInfoWritesOnlyWhatChanged) {
  OneExtentDisk();
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(DiskLinkGetInfo(link, &info), KESTOR_SUCCESS);
  std::string stored = ReadScratch("disk.sprx") + "ddb.marker = \"untouched\"\n";
  WriteScratch("disk.sprx", stored);
  ASSERT_EQ(DiskLinkSetInfo(link, info), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("disk.sprx"), stored);

  info->keyId = 7;
  ASSERT_EQ(DiskLinkSetInfo(link, info), KESTOR_SUCCESS);
  EXPECT_NE(ReadScratch("disk.sprx"), stored);
  EXPECT_EQ(link->descriptor->keyId, 7u);
  DiskLinkFreeInfo(info);
}

TEST_F(DiskLinkTest, DataBaseWritesSkipEqualValuesAndRefuseReadOnlyLinks) {
  OneExtentDisk("ddb.color = \"blue\"\n");
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  std::string stored = ReadScratch("disk.sprx") + "ddb.marker = \"untouched\"\n";
  WriteScratch("disk.sprx", stored);
  EXPECT_EQ(DiskLinkDBSet(link, "color", "blue", false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("disk.sprx"), stored);
  EXPECT_EQ(DiskLinkDBRemoveKey(link, "absent", false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("disk.sprx"), stored);

  EXPECT_EQ(DiskLinkDBSet(link, "color", "red", false), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "color"), "red");
  EXPECT_EQ(DiskLinkDBSet(link, "shape", "round", true), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "shape"), "(absent)");  // deferred to the close
  EXPECT_EQ(DiskLinkDBRemoveKey(link, "color", false), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "color"), "(absent)");
  Close(link);
  EXPECT_EQ(StoredKey("disk.sprx", "shape"), "round");

  ASSERT_EQ(Open("disk.sprx", OPEN_RDONLY, &link), KESTOR_SUCCESS);
  EXPECT_EQ(DiskLinkDBSet(link, "shape", "square", false), KESTOR_RDONLY);
  EXPECT_EQ(DiskLinkDBRemoveKey(link, "shape", false), KESTOR_RDONLY);
  char **keys = DiskLinkDBListKeys(link);
  ASSERT_NE(keys, nullptr);
  std::set<std::string> names;
  for (char **key = keys; *key != nullptr; key++) {
    names.insert(*key);
    free(*key);
  }
  free(keys);
  EXPECT_EQ(names.count("shape"), 1u);
  EXPECT_EQ(names.count("adapterType"), 1u);
}

TEST_F(DiskLinkTest, KeyOperationsOfAnUnencryptedLinkRefuseOrChangeOnlyTheDescriptor) {
  OneExtentDisk();
  DiskLink *link = nullptr;
  ASSERT_EQ(Open("disk.sprx", OPEN_RDONLY, &link), KESTOR_SUCCESS);
  KestorDataKeyList *keys = KestorDataKeyListCreate();
  EXPECT_EQ(DiskLinkRekey(link, nullptr, keys, nullptr), KESTOR_RDONLY);
  EXPECT_EQ(DiskLinkSetKeySafe(link, "x", 1), KESTOR_RDONLY);
  EXPECT_EQ(DiskLinkReencryptDescriptor(link, nullptr), KESTOR_RDONLY);
  KeySafe *safe = reinterpret_cast<KeySafe *>(1);
  EXPECT_EQ(DiskLinkGetKeySafe(link, &safe), KESTOR_SUCCESS);
  EXPECT_EQ(safe, nullptr);
  Close(link);

  ASSERT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_SUCCESS);
  EXPECT_EQ(DiskLinkRekey(link, nullptr, keys, nullptr), KESTOR_NOTENCRYPTED);
  EXPECT_EQ(DiskLinkSetKeySafe(link, "not a key safe", 1) & 0xff, KESTOR_KEYSAFE);
  std::string stored = ReadScratch("disk.sprx") + "ddb.marker = \"gone\"\n";
  WriteScratch("disk.sprx", stored);
  EXPECT_EQ(DiskLinkReencryptDescriptor(link, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(link->descriptor->kind, DESCRIPTOR_KIND_NORMAL);
  EXPECT_EQ(StoredKey("disk.sprx", "marker"), "(absent)");  // written back
  KestorDataKeyListDestroy(keys);
}

class AttachTest : public DiskLinkTest {
 protected:
  /* parent.sprx (100 sectors unless said) and child.sprx over it. */
  void Pair(const DescriptorSpec &parent, const DescriptorSpec &child) {
    WriteFlat("p.img", 'p', 200);
    WriteFlat("c.img", 'c', 200);
    WriteDescriptor("parent.sprx", parent);
    WriteDescriptor("child.sprx", child);
  }
  static DescriptorSpec Parent(uint32_t cid, const char *type = "monolithicFlat",
                               uint32_t sectors = 100) {
    DescriptorSpec spec;
    spec.cid = cid;
    spec.createType = type;
    spec.extents = "RW " + std::to_string(sectors) + " FLAT \"p.img\" 0\n";
    return spec;
  }
  static DescriptorSpec Child(uint32_t parentCid, const std::string &ddb = "") {
    DescriptorSpec spec;
    spec.cid = 0x22222222;
    spec.parentCid = parentCid;
    spec.extents = "RW 100 FLAT \"c.img\" 0\n";
    spec.parentHint = "parent.sprx";
    spec.ddb = ddb;
    return spec;
  }
};

TEST_F(AttachTest, TheChecksRefuseWithTheirCodes) {
  struct Case {
    const char *what;
    DescriptorSpec parent;
    DescriptorSpec child;
    KestorError error;
    const char *line;
  };
  const Case kCases[] = {
      {"capacities differ", Parent(0x11111111, "monolithicFlat", 90), Child(0x11111111),
       KESTOR_CAPACITY_MISMATCH, "the capacity of each link is different (90 != 100)"},
      {"parent type not allowed", Parent(0x11111111, "zrfsRaw"), Child(0x11111111),
       KESTOR_PARENT_NOTALLOWED, "base disk type 19 not allowed as parent"},
      {"two roots", Parent(0x11111111), Child(0xffffffff), KESTOR_ATTACH_ROOTLINK,
       "can't attach 2 root links"},
      {"content IDs differ", Parent(0x11111111), Child(0x33333333, "ddb.alternateParentCID = \"44\"\n"),
       KESTOR_CID_MISMATCH, "Content ID mismatch (parentCID 33333333 != 11111111)"},
      {"content IDs agree", Parent(0x11111111), Child(0x11111111), KESTOR_SUCCESS, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Pair(c.parent, c.child);
    LogLines_Clear();
    DiskLink *parent = nullptr;
    DiskLink *child = nullptr;
    ASSERT_EQ(Open("parent.sprx", OPEN_RDONLY, &parent), KESTOR_SUCCESS);
    ASSERT_EQ(Open("child.sprx", OPEN_RDONLY, &child), KESTOR_SUCCESS);
    EXPECT_EQ(DiskLinkIsAttachPossible(parent, child), c.error);
    if (c.line != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.line));
    }
    Close(child);
    Close(parent);
  }
}

TEST_F(AttachTest, AMatchingAlternateParentIdIsWrittenBackOnAWritableChild) {
  Pair(Parent(0x11111111), Child(0x33333333, "ddb.alternateParentCID = \"11111111\"\n"));
  DiskLink *parent = nullptr;
  DiskLink *child = nullptr;
  ASSERT_EQ(Open("parent.sprx", OPEN_RDONLY, &parent), KESTOR_SUCCESS);
  ASSERT_EQ(Open("child.sprx", OPEN_LOCK, &child), KESTOR_SUCCESS);
  EXPECT_EQ(DiskLinkIsAttachPossible(parent, child), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("parentCID has been set to11111111"));
  EXPECT_EQ(StoredHeader("child.sprx", "parentCID"), "11111111");
  EXPECT_EQ(StoredKey("child.sprx", "alternateParentCID"), "(absent)");
}

TEST_F(AttachTest, OnAReadOnlyChildTheCorrectionStaysInMemory) {
  Pair(Parent(0x11111111), Child(0x33333333, "ddb.alternateParentCID = \"11111111\"\n"));
  std::string stored = ReadScratch("child.sprx");
  DiskLink *parent = nullptr;
  DiskLink *child = nullptr;
  ASSERT_EQ(Open("parent.sprx", OPEN_RDONLY, &parent), KESTOR_SUCCESS);
  ASSERT_EQ(Open("child.sprx", OPEN_RDONLY, &child), KESTOR_SUCCESS);
  EXPECT_EQ(DiskLinkIsAttachPossible(parent, child), KESTOR_SUCCESS);
  EXPECT_EQ(child->descriptor->parentCid, 0x11111111u);
  Close(child);
  EXPECT_EQ(ReadScratch("child.sprx"), stored);
}

TEST_F(DiskLinkTest, AnExtentOfNoSectorsFailsTheOpen) {
  WriteScratch("empty.img", "");
  DescriptorSpec spec;
  spec.extents = "RW 0 FLAT \"empty.img\" 0\n";
  WriteDescriptor("disk.sprx", spec);
  DiskLink *link = nullptr;
  EXPECT_EQ(Open("disk.sprx", OPEN_LOCK, &link), KESTOR_INVALIDDISK);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : \"" + Path("disk.sprx") + "\" : failed to open"));
}

TEST_F(DiskLinkTest, AProbeMakesNoLink) {
  OneExtentDisk();
  DiskLink *link = nullptr;
  EXPECT_EQ(DiskLinkOpen(Path("disk.sprx").c_str(), DISKLINK_OPEN_PROBE, 16, nullptr, nullptr,
                         &link),
            KESTOR_SUCCESS);
  EXPECT_EQ(link, nullptr);
}

}  // namespace
