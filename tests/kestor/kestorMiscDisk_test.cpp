/* Small operations on disks: default back ends, parent names, chunk sizes and allocated-chunk
 * maps through the front door, enumeration of extents, object identifiers, migration hints,
 * plug-in loading and the digest glue with the digest library's seam. */
#include "kestor/kestorMiscDisk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/digestLib.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/bitVector.h"

namespace {

class KestorMiscDiskTest : public DiskTest {
 protected:
  void TearDown() override {
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  /* disk.sprx over a.img (10 sectors) and b.img (300). */
  void TwoFileDisk(const std::string &ddb = "") {
    WriteFlat("a.img", 'a', 10);
    WriteFlat("b.img", 'b', 300);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentFlat";
    spec.extents = "RW 10 FLAT \"a.img\" 0\nRW 300 FLAT \"b.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
  }
  KestorHandle *Open(const std::string &name, uint32_t flags = OPEN_LOCK) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), flags, 0, &handle), KESTOR_SUCCESS);
    if (handle != nullptr) {
      open_.push_back(handle);
    }
    return handle;
  }
  std::vector<KestorHandle *> open_;
};

TEST_F(KestorMiscDiskTest, DefaultBackEndsAndParentNames) {
  int32_t type = 0;
  EXPECT_EQ(Kestor_GetDefaultObjType(Path("d.sprx").c_str(), CREATETYPE_MONOLITHIC_FLAT, &type),
            KESTOR_SUCCESS);
  EXPECT_EQ(type, OBJLIB_BE_FILE);
  EXPECT_EQ(Kestor_GetDefaultObjType("", CREATETYPE_MONOLITHIC_FLAT, &type), KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_MISC   : Cannot get default object type for empty path"),
            1);
  EXPECT_EQ(Kestor_GetDefaultObjType("x", 29, &type), KESTOR_INVAL);
  EXPECT_EQ(Kestor_GetDefaultObjType("x", CREATETYPE_DROVA_SPARSE, &type), KESTOR_SUCCESS);
  EXPECT_EQ(type, OBJLIB_BE_DROVA);
  EXPECT_EQ(Kestor_GetDefaultObjType("x", CREATETYPE_FULL_DEVICE, &type), KESTOR_SUCCESS);
  EXPECT_EQ(type, OBJLIB_BE_FILE);

  char *name = nullptr;
  ASSERT_EQ(KestorGetRelativeParentName("C:\\vm\\child.sprx", "C:\\VM\\base.sprx", &name),
            KESTOR_SUCCESS);
  EXPECT_STREQ(name, "base.sprx");
  free(name);
  ASSERT_EQ(KestorGetRelativeParentName("C:\\vm\\child.sprx", "C:\\other\\base.sprx", &name),
            KESTOR_SUCCESS);
  EXPECT_STREQ(name, "C:\\other\\base.sprx");
  free(name);

  WriteScratch("here", "");
  const std::string paths[] = {Path("absent"), Path("here")};
  const char *names[] = {paths[0].c_str(), paths[1].c_str()};
  EXPECT_EQ(KestorCheckFilesAbsent(1, names), KESTOR_SUCCESS);
  EXPECT_EQ(KestorCheckFilesAbsent(2, names), KESTOR_FILEEXISTS);
}

TEST_F(KestorMiscDiskTest, ChunksOfAFlatLinkComeInChunksOf128) {
  TwoFileDisk();
  KestorHandle *handle = Open("disk.sprx");
  uint64_t chunk = 0;
  ASSERT_EQ(Kestor_GetChunkSize(handle, 0, 1, &chunk), KESTOR_SUCCESS);
  EXPECT_EQ(chunk, 128u);
  EXPECT_EQ(Kestor_GetChunkSize(handle, 1, 1, &chunk), KESTOR_INVAL);

  BitVector *chunks = nullptr;
  ASSERT_EQ(Kestor_GetAllocatedSectorChunks(handle, 0, 1, &chunk, &chunks), KESTOR_SUCCESS);
  EXPECT_EQ(chunks->numBits, 3u) << "ceil(310 / 128)";
  EXPECT_EQ(BitVector_CountSet(chunks), 3u);
  BitVector_Free(chunks);

  uint64_t bits = 100;
  EXPECT_EQ(Kestor_GetAllocatedSectorChunksInRange(handle, 0, 1, 96, 0, nullptr, nullptr, &bits,
                                                   &chunks),
            KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_MISC   : KestorGetAllocatedSectorChunksInRangeInt : "
                           "invalid parameter, chunkSize=96"),
            1);
  EXPECT_EQ(Kestor_GetAllocatedSectorChunksInRange(handle, 0, 1, 64, 32, nullptr, nullptr, &bits,
                                                   &chunks),
            KESTOR_INVAL) << "the offset must be a multiple of the chunk";
  ASSERT_EQ(Kestor_GetAllocatedSectorChunksInRange(handle, 0, 1, 64, 256, nullptr, nullptr, &bits,
                                                   &chunks),
            KESTOR_SUCCESS);
  EXPECT_EQ(bits, 1u) << "sectors 256 to 309";
  BitVector_Free(chunks);
  bits = 100;
  ASSERT_EQ(Kestor_GetAllocatedSectorChunksInRange(handle, 0, 1, 64, 320, nullptr, nullptr, &bits,
                                                   &chunks),
            KESTOR_SUCCESS);
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(chunks, nullptr);
  EXPECT_EQ(Kestor_SetPerformanceHint(handle, 4), KESTOR_INVAL);
  EXPECT_EQ(Kestor_SetPerformanceHint(handle, 1), KESTOR_SUCCESS);
}

TEST_F(KestorMiscDiskTest, ExtentsAreEnumeratedInOrderAndObjectIdsNeedOneExtent) {
  TwoFileDisk();
  std::vector<std::string> seen;
  auto collect = [](void *data, const char *name, int32_t count, int32_t index) {
    auto *out = static_cast<std::vector<std::string> *>(data);
    out->push_back(std::string(name) + "/" + std::to_string(index) + "/" + std::to_string(count));
  };
  ASSERT_EQ(Kestor_EnumExtents(Path("disk.sprx").c_str(), 0, collect, &seen), KESTOR_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("a.img/0/2"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("b.img/1/2"), std::string::npos) << seen[1];
  EXPECT_EQ(Kestor_EnumExtents(nullptr, 0, collect, &seen), KESTOR_INVAL);

  KestorHandle *handle = Open("disk.sprx");
  char *id = nullptr;
  EXPECT_EQ(Kestor_GetObjectId(handle, &id), KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_MISC   : Kestor_GetObjectId: expecting 1 extent; got 2\n"),
            1);
  EXPECT_EQ(Kestor_GetObjectIdByFilename(Path("disk.sprx").c_str(), 0, &id),
            KESTOR_INVALIDDISK) << "a disk of files is no object";
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(KestorGetParentObjectUri(Path("disk.sprx").c_str(), nullptr, 0, &id), KESTOR_SUCCESS);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(Kestor_GlidraHintBegin(Path("disk.sprx").c_str(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Ignoring file"));
}

TEST_F(KestorMiscDiskTest, PluginsAreNeverLoaded) {
  EXPECT_EQ(Kestor_LoadPlugins(nullptr), KESTOR_INVAL);
  WriteScratch("one.dll", "");
  EXPECT_EQ(Kestor_LoadPlugins(Path("one.dll").c_str()), KESTOR_INVAL);
  EXPECT_EQ(Kestor_LoadPlugins(WinScratch().c_str()), KESTOR_SUCCESS)
      << "a directory's entries are tried one by one";
}

TEST_F(KestorMiscDiskTest, DigestGlueWithAMissingDigestDisk) {
  TwoFileDisk("ddb.digestFilename = \"disk-digest.sprx\"\nddb.digestType = \"file\"\n");
  KestorHandle *handle = Open("disk.sprx", OPEN_LOCK | OPEN_RDONLY);
  bool opened = true;
  EXPECT_EQ(Kestor_HasDigestAndOpened(handle, &opened), KESTOR_INVAL) << "named, but not open";
  EXPECT_FALSE(opened);

  DigestFile *digest = reinterpret_cast<DigestFile *>(1);
  EXPECT_EQ(DigestLib_FileOpen(Path("d.sprx").c_str(), handle, OPEN_LOCK | OPEN_RDONLY, 0, 128,
                               &digest),
            DIGESTLIB_FILENOTFOUND);
  EXPECT_EQ(digest, nullptr);
  EXPECT_EQ(DigestLib_FileUnlink(Path("d.sprx").c_str()), DIGESTLIB_KESTORERROR);
  EXPECT_EQ(DigestLib_FileGetDiskHandle(nullptr), nullptr);

  ObjLibExtParams *params = nullptr;
  ASSERT_EQ(Kestor_CreateDigestObjExtParams(Path("disk-digest.sprx").c_str(),
                                            CREATETYPE_MONOLITHIC_SPARSE, -1, nullptr, nullptr,
                                            &params),
            KESTOR_SUCCESS);
  EXPECT_EQ(params->beType, OBJLIB_BE_FILE);
  Kestor_FreeObjExtParams(&params);
  EXPECT_EQ(params, nullptr);
}

}  // namespace
