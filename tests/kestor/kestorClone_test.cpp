/* Clones: progress weighting to flat and sparse destinations from flat and sparse sources, the
 * content, content ID and data base of the clone, a dry run, refusals made before anything is
 * created, change tracking and sidecars carried over, stream-optimised destinations, and linked
 * clones as siblings and as children of a given parent. */
#include "kestor/kestorClone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/diskLink.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorSidecar.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "kestor/sidecar.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"

namespace {

constexpr uint64_t kSectors = 1000;

class KestorCloneTest : public OpenDiskTest {
 protected:
  /* source.sprx: a version 6 descriptor over a patterned flat file, tracked when asked. */
  void MakeSource(bool tracked) {
    // A member and not a local, because the create parameters take its c_str() and are used after
    // Params returns.
    dest_ = Path("dest.sprx");
    WriteFlat("source.img", 's', kSectors);
    DescriptorSpec spec;
    spec.cid = 0x5eed5eed;
    spec.extents = "RW " + std::to_string(kSectors) + " FLAT \"source.img\" 0\n";
    // The data base names no uuid, which lets the clone test tell the new disk's own uuid from a
    // copied one.
    spec.ddb = "ddb.logicalSectorSize = \"512\"\nddb.toolsVersion = \"77\"\n";
    std::string text = DescriptorText(spec);
    text.replace(text.find("version=1"), 9, "version=6");
    if (tracked) {
      text.insert(text.find("createType"), "changeTrackPath=\"source-ctk.sprx\"\n");
    }
    WriteScratch("source.sprx", text);
  }
  // Mode 2 with a flat destination; allocation 5 is the variant whose creation reports progress.
  KestorCreateParam Params(KestorHandle *source, uint32_t allocation = 1) {
    KestorCreateParam params;
    EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3,
                                           CREATETYPE_MONOLITHIC_FLAT, allocation, nullptr,
                                           &params),
              KESTOR_SUCCESS);
    return params;
  }
  static bool Progress(void *data, uint64_t done, uint64_t total, uint64_t) {
    static_cast<KestorCloneTest *>(data)->calls_.push_back({done, total});
    return true;
  }
  std::string ReadAll(const std::string &name) {
    KestorHandle *handle = Open(name);
    // Filled with '?' so that a failed read cannot pass for zeros or for copied content.
    std::string data(kSectors * 512, '?');
    if (handle != nullptr) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      Close(handle);
    }
    return data;
  }
  std::string dest_;
  // Progress reports in order of arrival, as pairs of sectors done and total, which the tests
  // compare with weights worked out by hand.
  std::vector<std::pair<uint64_t, uint64_t>> calls_;
};

TEST_F(KestorCloneTest, AFlatCloneWeighsCreationAFifthAndCarriesTheContentAndContentId) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  // Written before the clone so that the copy must include changes made through the open handle,
  // beside what the flat file held at first.
  std::string data = Pattern('w', 10, 5);
  ASSERT_EQ(Kestor_WriteSectors(source, 10, 5, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  KestorCreateParam params = Params(source, 5); /* a zeroed destination reports its creation */
  ASSERT_EQ(Kestor_CloneDiskDefault(source, &params, Progress, this), KESTOR_SUCCESS);
  ASSERT_FALSE(calls_.empty());
  // The total is 1000 used sectors counted twice, 2000. Creating the flat destination takes 1000 /
  // 5 = 200 of it, and the copy moves the count from there to 2000.
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), std::make_pair(kSectors / 5, 2 * kSectors)),
            calls_.end())
      << "creation ends at a fifth of each sector";
  uint64_t last = 0;
  for (const auto &[done, total] : calls_) {
    EXPECT_EQ(total, 2 * kSectors) << "weighted: used sectors twice";
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(last, 2 * kSectors);
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_GetInfo(source, &info), KESTOR_SUCCESS);
  // Taken from the open handle after the write, so the clone is held against the current content
  // ID and not just against what the descriptor said at first.
  uint32_t cid = info->cid;
  Kestor_FreeInfo(info);
  Close(source);
  EXPECT_EQ(ReadAll("dest.sprx"), ReadAll("source.sprx"));
  EXPECT_EQ(StoredHeader("dest.sprx", "CID"), StoredHeader("source.sprx", "CID"));
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", cid);
  EXPECT_EQ(StoredHeader("dest.sprx", "CID"), hex);
  EXPECT_EQ(StoredKey("dest.sprx", "deletable"), "true");
  EXPECT_EQ(StoredKey("dest.sprx", "toolsVersion"), "77");
  std::string uuid = StoredKey("dest.sprx", "uuid");
  // Sixteen two-digit hex pairs with 15 separators make 32 + 15 = 47 characters; the separator
  // after the eighth pair, at index 8 * 2 + 7 = 23, is a dash.
  EXPECT_EQ(uuid.size(), 47u);
  EXPECT_EQ(uuid.substr(0, 10), "60 00 C2 9") << "the source has none: the new disk's stays";
  EXPECT_EQ(uuid[23], '-');
  EXPECT_EQ(StoredKey("dest.sprx", "adapterType"), "ide") << "the source's data base wins";
}

TEST_F(KestorCloneTest, ADryRunFillsAndDeletesTheDestination) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::vector<std::string> before = Files();
  KestorCreateParam params = Params(source);
  params.childFlags |= KESTOR_CLONE_DRY_RUN;
  EXPECT_EQ(Kestor_Clone(source, &params, Progress, this, 0), KESTOR_SUCCESS);
  EXPECT_FALSE(calls_.empty()) << "the copy ran";
  EXPECT_EQ(Files(), before);
  Close(source);
}

TEST_F(KestorCloneTest, RefusalsComeBeforeAnythingIsCreated) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  std::vector<std::string> before = Files();
  struct Case {
    const char *name;
    uint32_t createType;
    uint64_t capacity;
    KestorError want;
  };
  const Case kCases[] = {
      {"custom with another capacity", CREATETYPE_CUSTOM, kSectors + 1, KESTOR_INVAL},
      {"type 0", 0, kSectors, KESTOR_INVAL},
      {"type 29", 29, kSectors, KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so that a field changed by one does not leak into the next.
    KestorCreateParam params = Params(source);
    params.createType = c.createType;
    params.capacity = c.capacity;
    EXPECT_EQ(Kestor_Clone(source, &params, nullptr, nullptr, 0), c.want);
    // The directory listing must be the same, as a refusal that came after creation could leave
    // files behind.
    EXPECT_EQ(Files(), before);
  }
  KestorCreateParam params;
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 4, dest_.c_str(), 3, 3, 1, nullptr, &params),
            KESTOR_INVAL);
  // Mode 3 accepts a create type of 0 and picks the type itself.
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 3, dest_.c_str(), 0, 0, 0, nullptr, &params),
            KESTOR_SUCCESS);
  EXPECT_EQ(params.createType, static_cast<uint32_t>(CREATETYPE_MONOLITHIC_SPARSE))
      << "mode 3: the default child of the source";
  EXPECT_STREQ(params.descriptorPath, dest_.c_str());
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 6, 3, 1, nullptr, &params),
            KESTOR_INVAL);
  EXPECT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3, 3, 6, nullptr, &params),
            KESTOR_INVAL);
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 1, dest_.c_str(), 0, 0, 0, nullptr, &params),
            KESTOR_SUCCESS);
  // Mode 1 takes these values from the source: its flat type, adapter 1 and 1000 sectors, although
  // the call passed zeros.
  EXPECT_EQ(params.createType, static_cast<uint32_t>(CREATETYPE_MONOLITHIC_FLAT));
  EXPECT_EQ(params.adapterType, 1u);
  EXPECT_EQ(params.capacity, kSectors);
  Close(source);
}

TEST_F(KestorCloneTest, ChangeTrackingAndSidecarsAreCarriedOver) {
  MakeSource(true);
  KestorHandle *source = Open("source.sprx");
  ObjLibHandle object = 0;
  ASSERT_EQ(KestorSidecarOpenInt(source, "A", 8192, SIDECAR_CREATE, &object), KESTOR_SUCCESS);
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(8192, 4096));
  memset(buffer, 'A', 8192);
  EXPECT_EQ(ObjLib_Write(object, buffer, 8192, 0), OBJLIB_SUCCESS);
  Aligned_Free(buffer);
  EXPECT_EQ(Kestor_SidecarClose(source, "A", object), KESTOR_SUCCESS);
  KestorCreateParam params = Params(source);
  ASSERT_EQ(Kestor_Clone(source, &params, nullptr, nullptr, 0), KESTOR_SUCCESS);
  Close(source);
  EXPECT_NE(ReadScratch("dest.sprx").find("changeTrackPath=\"dest-ctk.sprx\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/dest-ctk.sprx"));
  // The sidecar's file name is worked out from the destination path and the key, then cut after
  // the last backslash, because ReadScratch takes a bare name.
  char *sidecar = KestorSidecarFileName(dest_.c_str(), "A");
  std::string name = strrchr(sidecar, '\\') + 1;
  free(sidecar);
  EXPECT_EQ(ReadScratch(name), std::string(8192, 'A'));
  EXPECT_NE(StoredKey("dest.sprx", "sidecars").find(name), std::string::npos);
  // The clone must have a sidecar file of its own; the same name in both would make two disks
  // share one file.
  EXPECT_NE(StoredKey("source.sprx", "sidecars"), StoredKey("dest.sprx", "sidecars"));
}

/* ---- Sparse sources and destinations, linked clones ------------------------------------------ */

class KestorSparseCloneTest : public KestorCloneTest {
 protected:
  void SetUp() override {
    KestorCloneTest::SetUp();
    // These tests may run without MakeSource, which would otherwise be what sets dest_.
    dest_ = Path("dest.sprx");
  }
  KestorError Create(uint32_t type, const std::string &name, uint32_t grain = 8) {
    // Stays a named local, since descriptorPath points into it during Kestor_Create.
    std::string path = Path(name);
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = type;
    param.descriptorPath = path.c_str();
    param.capacity = kSectors;
    param.grain = grain;
    param.allocation = 5;
    return Kestor_Create(&param, nullptr, nullptr);
  }
  KestorError Child(const std::string &parent, const std::string &name) {
    KestorHandle *handle = Open(parent);
    std::string path = Path(name);
    KestorCreateParam param = {};
    // No capacity is set: the child takes it from the open parent.
    param.createType = CREATETYPE_MONOLITHIC_SPARSE;
    param.descriptorPath = path.c_str();
    param.grain = 8;
    KestorError error = Kestor_CreateChild(handle, &param, nullptr, nullptr);
    Close(handle);
    return error;
  }
  void Write(const std::string &name, uint64_t start, const std::string &data) {
    KestorHandle *handle = Open(name, kChain);
    // data must be a whole number of sectors, since the division drops a remainder.
    ASSERT_EQ(Kestor_WriteSectors(handle, start, data.size() / 512, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(handle);
  }
  std::string ReadChain(const std::string &name) {
    KestorHandle *handle = Open(name, kChain);
    std::string data(kSectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    Close(handle);
    return data;
  }
  uint64_t UsedSectors(KestorHandle *handle, uint32_t links) {
    DiskLinkDeltaInfo used = {};
    // links counts from the top link, so 1 measures the disk itself without its parents. The
    // counter is in bytes, hence the division by 512.
    EXPECT_EQ(KestorGetSpaceCounters(handle, 0, links, &used), KESTOR_SUCCESS);
    return used.sums[0] / 512;
  }
  // A child is opened together with its parents, so that sectors it does not hold itself are read
  // from below.
  static constexpr uint32_t kChain = OPEN_LOCK | DISKCHAIN_OPEN_PARENTS;
};

TEST_F(KestorSparseCloneTest, AMonolithicSparseSourceCountsItsUsedSectorsOnceOrTwiceWhenFlat) {
  ASSERT_EQ(Create(CREATETYPE_MONOLITHIC_SPARSE, "source.sprx"), KESTOR_SUCCESS);
  std::string data = Pattern('s', 0, 600);
  // 600 sectors fill 75 grains of 8, leaving 400 sectors of the disk without data.
  Write("source.sprx", 0, data);
  struct Case {
    uint32_t type;
    // How many times a used sector counts in the total: once for a sparse destination, twice for a
    // flat one.
    uint64_t weight;
    uint64_t creationEnd; /* 0: creation reports nothing */
  };
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, 1, 0},
      {CREATETYPE_MONOLITHIC_FLAT, 2, kSectors / 5},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type);
    calls_.clear();
    KestorHandle *source = Open("source.sprx");
    // Measured before the clone, as the expected total rests on the space in use and not on the
    // capacity of 1000.
    uint64_t used = UsedSectors(source, 1);
    EXPECT_GE(used, 600u) << "the grains written and the metadata";
    EXPECT_LT(used, 700u);
    KestorCreateParam params;
    ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3, c.type, 5, nullptr,
                                           &params),
              KESTOR_SUCCESS);
    params.grain = 8;
    ASSERT_EQ(Kestor_Clone(source, &params, Progress, this, 0), KESTOR_SUCCESS);
    Close(source);
    ASSERT_FALSE(calls_.empty());
    uint64_t last = 0;
    for (const auto &[done, total] : calls_) {
      EXPECT_EQ(total, used * c.weight);
      EXPECT_GE(done, last);
      last = done;
    }
    EXPECT_EQ(last, used * c.weight);
    if (c.creationEnd != 0) {
      // Creation is weighed by capacity, 1000 / 5 = 200, although the total is twice the used
      // sectors and so lies between 1200 and 1398.
      EXPECT_NE(std::find(calls_.begin(), calls_.end(),
                          std::make_pair(c.creationEnd, used * c.weight)),
                calls_.end())
          << "creation counts a fifth";
    }
    // The 400 sectors without data must read as zeros, whether the destination stores them or not.
    EXPECT_EQ(ReadAll("dest.sprx"), data + std::string((kSectors - 600) * 512, '\0'));
    EXPECT_EQ(StoredHeader("dest.sprx", "CID"), StoredHeader("source.sprx", "CID"));
    // Both cases use the same destination name, so it has to be gone before the next round.
    ASSERT_EQ(Kestor_UnlinkDisk(dest_.c_str(), nullptr), KESTOR_SUCCESS);
  }
}

TEST_F(KestorSparseCloneTest, AStreamOptimizedCloneReadsBackEqualInLessSpace) {
  MakeSource(false);
  KestorHandle *source = Open("source.sprx");
  // Puts 100 sectors of zeros into the pattern, at 300 to 399, so that the clone also has to bring
  // back a zeroed stretch correctly.
  std::string zeros(100 * 512, '\0');
  ASSERT_EQ(Kestor_WriteSectors(source, 300, 100, zeros.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  KestorCreateParam params;
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3,
                                         CREATETYPE_STREAM_OPTIMIZED, 0, nullptr, &params),
            KESTOR_SUCCESS);
  ASSERT_EQ(Kestor_Clone(source, &params, Progress, this, 0), KESTOR_SUCCESS)
      << testing::PrintToString(LogLines_All());
  Close(source);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dest.sprx", "source.img", "source.sprx"}));
  std::string file = ReadScratch("dest.sprx");
  // The file opens with a binary header's magic and not with descriptor text, so createType is
  // searched for in the whole file.
  EXPECT_EQ(file.substr(0, 4), "XRPS");
  EXPECT_NE(file.find("createType=\"streamOptimized\""), std::string::npos);
  EXPECT_LT(file.size(), kSectors * 512 / 2) << "patterned sectors deflate";
  EXPECT_EQ(ReadAll("dest.sprx"), ReadAll("source.sprx"));
}

TEST_F(KestorSparseCloneTest, ALinkedCloneOfOneLinkIsRefusedWithOrWithoutAParent) {
  ASSERT_EQ(Create(CREATETYPE_MONOLITHIC_SPARSE, "source.sprx"), KESTOR_SUCCESS);
  KestorHandle *source = Open("source.sprx", kChain);
  std::vector<std::string> before = Files();
  KestorCreateParam params;
  ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 3, dest_.c_str(), 0, 0, 0, nullptr, &params),
            KESTOR_SUCCESS);
  // A source without a parent has none to share with a clone. Naming the source itself as the
  // parent must not get past that rule.
  for (const char *parent : {static_cast<const char *>(nullptr), "source.sprx"}) {
    LogLines_Clear();
    std::string path = parent != nullptr ? Path(parent) : "";
    EXPECT_EQ(Kestor_CloneDisk(source, parent != nullptr ? path.c_str() : nullptr, &params,
                               nullptr, nullptr, 0),
              KESTOR_INVAL);
    EXPECT_EQ(LogLines_Count("KESTOR-LIB_CLONE   : Cannot create a sibling for a child link in "
                             "a single-link chain.\n"),
              1);
    EXPECT_EQ(Files(), before);
  }
  Close(source);
}

/* base <- child (written); linked clones of the child: a sibling, a child of the base named by
 * path, and a dry run. Each holds the child's own sectors over the base and its content ID. */
TEST_F(KestorSparseCloneTest, ALinkedCloneTakesTheTopLinkOverTheSameParent) {
  ASSERT_EQ(Create(CREATETYPE_MONOLITHIC_FLAT, "base.sprx"), KESTOR_SUCCESS);
  std::string base = Pattern('b', 0, kSectors);
  Write("base.sprx", 0, base);
  ASSERT_EQ(Child("base.sprx", "child.sprx"), KESTOR_SUCCESS);
  // 40 sectors at 200 are five whole grains, and the rest of the child has to come from base.
  std::string mine = Pattern('c', 200, 40);
  Write("child.sprx", 200, mine);
  std::string expected = base;
  expected.replace(200 * 512, mine.size(), mine);
  // Checks the source chain first, so that a wrong clone below cannot be blamed on its source.
  ASSERT_EQ(ReadChain("child.sprx"), expected);
  struct Case {
    const char *name;
    bool parentPath;
    bool dryRun;
  };
  const Case kCases[] = {
      {"sibling", false, false},
      {"child of the base", true, false},
      {"dry run", false, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    std::vector<std::string> before = Files();
    KestorHandle *source = Open("child.sprx", kChain);
    // Space of the top link alone: a linked clone copies that much and not the base.
    uint64_t top = UsedSectors(source, 1);
    KestorCreateParam params;
    ASSERT_EQ(Kestor_MakeCloneCreateParams(source, 2, dest_.c_str(), 3,
                                           CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr, &params),
              KESTOR_SUCCESS);
    params.grain = 8;
    params.childFlags = c.dryRun ? KESTOR_CLONE_DRY_RUN : 0;
    std::string parent = Path("base.sprx");
    // A null parent asks for a sibling over the source's own parent; the path names the same base,
    // so both ways must give the same content and the same parent.
    ASSERT_EQ(Kestor_CloneDisk(source, c.parentPath ? parent.c_str() : nullptr, &params,
                               Progress, this, 0),
              KESTOR_SUCCESS)
        << testing::PrintToString(LogLines_All());
    Close(source);
    ASSERT_FALSE(calls_.empty());
    // A sparse destination counts a used sector once, so the last report is the total itself.
    EXPECT_EQ(calls_.back(), std::make_pair(top, top)) << "the top link's used sectors";
    if (c.dryRun) {
      EXPECT_EQ(Files(), before);
      continue;
    }
    EXPECT_NE(ReadScratch("dest.sprx").find("parentFileNameHint=\"base.sprx\""),
              std::string::npos);
    EXPECT_EQ(StoredHeader("dest.sprx", "CID"), StoredHeader("child.sprx", "CID"));
    // The link to the base is recorded twice, as a name and as a content ID, and both have to fit.
    EXPECT_EQ(StoredHeader("dest.sprx", "parentCID"), StoredHeader("base.sprx", "CID"));
    EXPECT_EQ(ReadChain("dest.sprx"), expected);
    // The limit is 51200 bytes against the 512000 of the whole disk, so a clone that had flattened
    // the chain would fail here.
    EXPECT_LT(ReadScratch("dest.sprx").size(), 100u * 512) << "the base's sectors stay there";
    std::filesystem::remove(Scratch() + "/dest.sprx");
  }
}

}  // namespace
