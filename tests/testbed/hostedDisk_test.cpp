/* The testbed's disks against the system's disk library: a split sparse disk and its descriptor
 * as the testbed writes them open and read back as the content they were written from. */
#include "testbed/hostedDisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestor/kestor.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorOpenFlags.h"
#include "support/stateDir.h"
#include "testbed/sparseDisk.h"

namespace {

/* Sectors of bytes that differ from sector to sector, with grains of zeros between them. */
std::string Content(uint64_t sectors) {
  std::string content(sectors * 512, '\0');
  for (uint64_t s = 0; s < sectors; s++) {
    if ((s / 128) % 3 != 1) {
      content.replace(s * 512, 12, "sector " + std::to_string(100000 + s).substr(1));
    }
  }
  return content;
}

class HostedDiskTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(Kestor_InitLibrary());
  }
  void TearDown() override {
    Kestor_Exit();
    StateDirTest::TearDown();
  }
};

TEST_F(HostedDiskTest, SplitSparseDisksReadBackThroughTheDiskLibrary) {
  // 1000 sectors: 411 in the first extent (3 grains and 27 sectors), 589 in the second.
  const std::string content = Content(1000);
  std::vector<std::string> extents = {Scratch() + "/d-s001.sprx", Scratch() + "/d-s002.sprx"};
  Testbed::WriteSplitSparseDisk(Scratch() + "/d.sprx", extents, {411}, content, 0x1234abcd,
                                {{"adapterType", "lsilogic"}});
  EXPECT_EQ(ReadScratch("d.sprx"),
            "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
            "parentCID=ffffffff\nisNativeSnapshot=\"no\"\ncreateType=\"twoGbMaxExtentSparse\"\n\n"
            "# Extent description\nRW 411 SPARSE \"d-s001.sprx\"\nRW 589 SPARSE \"d-s002.sprx\"\n\n"
            "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n");
  Testbed::SparseDiskImage first = Testbed::ReadSparseDisk(ReadScratch("d-s001.sprx"));
  Testbed::SparseDiskImage second = Testbed::ReadSparseDisk(ReadScratch("d-s002.sprx"));
  EXPECT_EQ(first.zeroEntries, 0u) << "grains of zeros stay unallocated in the first extent";
  EXPECT_EQ(second.zeroEntries, 1u) << "and a zero-grain entry in the second (its last grain)";

  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath((WinScratch() + "\\d.sprx").c_str(), OPEN_RDONLY | OPEN_LOCK, 0,
                              &handle),
            KESTOR_SUCCESS);
  std::string read(content.size(), 'x');
  EXPECT_EQ(Kestor_ReadSectors(handle, 0, 1000, read.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(read == content);
  char *value = nullptr;
  EXPECT_EQ(Kestor_DBGetValue(handle, "adapterType", &value), KESTOR_SUCCESS);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
}

TEST_F(HostedDiskTest, SplitsThatDoNotFitTheContentAreRefused) {
  struct Case {
    const char *what;
    size_t extents;
    std::vector<uint64_t> sizes;
    uint64_t bytes;
  };
  const Case kCases[] = {
      {"no extent", 0, {}, 4096},
      {"a size too many", 2, {1, 2}, 4096},
      {"an extent of no sectors", 2, {0}, 4096},
      {"a first extent beyond the content", 2, {9}, 4096},
      {"a last extent of no sectors", 2, {8}, 4096},
      {"content of no whole sectors", 1, {}, 1000},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files;
    for (size_t i = 0; i < c.extents; i++) {
      files.push_back(Scratch() + "/x-" + std::to_string(i) + ".sprx");
    }
    EXPECT_THROW(Testbed::WriteSplitSparseDisk(Scratch() + "/x.sprx", files, c.sizes,
                                               std::string(c.bytes, 'a'), 1, {}),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/x.sprx"));
  }
}

TEST_F(HostedDiskTest, ExtentsAreNamedBesideTheirDescriptor) {
  EXPECT_EQ(Testbed::FlatExtentFile("/ds/vm/disk.sprx"), "/ds/vm/disk-flat.sprx");
  EXPECT_EQ(Testbed::FlatExtentFile("/ds/plain"), "/ds/plain-flat");
  EXPECT_EQ(Testbed::ExtentName("/ds/vm/disk.sprx", "/ds/vm/disk-s001.sprx"), "disk-s001.sprx");
  // The descriptor names extents by base name: one elsewhere could not be found from it.
  EXPECT_THROW(Testbed::ExtentName("/ds/vm/disk.sprx", "/ds/other/disk-s001.sprx"),
               std::runtime_error);
  EXPECT_THROW(Testbed::WriteSplitSparseDisk(Scratch() + "/d.sprx", {Scratch() + "/sub/d.sprx"},
                                             {}, std::string(512, 'a'), 1, {}),
               std::runtime_error);
}

}  // namespace
