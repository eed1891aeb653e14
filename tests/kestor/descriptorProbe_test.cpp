/* The probe of descriptor paths: which texts are text descriptors, and the refusals. */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "descriptorFixture.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/kestorOpenFlags.h"

namespace {

constexpr uint32_t kProbeOnly = 0x1000000;

TEST_F(DescriptorTest, ATextIsADescriptorWhenItsFirstLineOfContentIsItsVersion) {
  struct Case {
    const char *text;
    KestorError expected;
  };
  const Case kCases[] = {
      {"version=1\n", KESTOR_SUCCESS},
      {"# comment\n\n  \t\nversion=3\nCID=1\n", KESTOR_SUCCESS},
      {"version= 2\n", KESTOR_SUCCESS},  // a blank after the '=' is accepted
      {"version =1\n", KESTOR_INVALIDDISK},
      {" version=1\n", KESTOR_INVALIDDISK},
      {"version=x\n", KESTOR_INVALIDDISK},
      {"CID=1\nversion=1\n", KESTOR_INVALIDDISK},
      {"", KESTOR_INVALIDDISK},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    WriteScratch("disk.sprx", c.text);
    DescriptorInfo *info = nullptr;
    EXPECT_EQ(c.expected, DescriptorOpen(WinPath("disk.sprx").c_str(), &info, kProbeOnly, nullptr,
                                         nullptr, nullptr, nullptr));
    if (c.expected == KESTOR_SUCCESS) {
      ASSERT_NE(nullptr, info);
      EXPECT_EQ(DESCRIPTOR_KIND_NORMAL, info->kind);
      EXPECT_FALSE(info->objectOpen);  // the probe-only open closes the object
    } else {
      EXPECT_EQ(nullptr, info);
    }
    DescriptorFree(info);
  }
}

TEST_F(DescriptorTest, ASchemeWithoutAPlugInIsNotFoundAndAMissingFileFailsItsOpen) {
  DescriptorInfo *info = nullptr;
  EXPECT_EQ(KESTOR_FILENOTFOUND,
            DescriptorOpen("nothing://disk", &info, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, LinesContaining("Attempt to open non-existent plugin nothing://disk."));
  KestorError error = DescriptorOpen(WinPath("absent.sprx").c_str(), &info, OPEN_RDONLY, nullptr,
                                     nullptr, nullptr, nullptr);
  EXPECT_EQ(KESTOR_FILENOTFOUND, error);  // the object library's error, mapped
  EXPECT_EQ(1, LinesContaining("DescriptorOpenInt: failed to open"));
  EXPECT_EQ(nullptr, info);
}

/* ---- The order of the probe, with format tests installed by the test ----------------------- */

std::vector<std::string> asked;
std::string answering;

bool Ask(const char *name) {
  asked.push_back(name);
  return answering == name;
}

const DescriptorProbeFormats kRecordingFormats = {
    .isRemoteName = [](const char *) { return Ask("remote"); },
    .isLegacySparse = [](ObjLibHandle) { return Ask("cowd"); },
    .sparseDescriptorArea =
        [](ObjLibHandle, uint64_t *offset, uint64_t *size) {
          *offset = 0;
          *size = 0;
          return Ask("sparse");
        },
    .isVhdx = [](ObjLibHandle) { return Ask("vhdx"); },
    .isVpcSparse = [](ObjLibHandle) { return Ask("vpcSparse"); },
    .isVpcFlat = [](ObjLibHandle) { return Ask("vpcFlat"); },
    .isBundle3x = [](const char *) { return Ask("bundle"); },
    .isParallels2x = [](ObjLibHandle) { return Ask("parallels2x"); },
    .hasHddExtension = [](const char *) { return Ask("hdd"); },
};

class DescriptorProbeOrderTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    DescriptorSetProbeFormatsForTest(&kRecordingFormats);
    asked.clear();
    answering.clear();
  }
  void TearDown() override {
    DescriptorSetProbeFormatsForTest(nullptr);
    DescriptorTest::TearDown();
  }
};

TEST_F(DescriptorProbeOrderTest, TheFirstFormatThatTakesTheFileDecidesItsKind) {
  struct Case {
    const char *format;
    int32_t kind;
  };
  const Case kCases[] = {
      {"remote", DESCRIPTOR_KIND_NETWORK},
      {"cowd", DESCRIPTOR_KIND_LEGACY_SPARSE},
      {"sparse", DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR},  // a sparse extent without descriptor
      {"vhdx", DESCRIPTOR_KIND_VHDX},
      {"vpcSparse", DESCRIPTOR_KIND_VPC_SPARSE},
      {"vpcFlat", DESCRIPTOR_KIND_VPC_FLAT},
      {"bundle", DESCRIPTOR_KIND_PARALLELS_BUNDLE},
      {"parallels2x", DESCRIPTOR_KIND_PARALLELS_SPARSE},
      {"hdd", DESCRIPTOR_KIND_PARALLELS_FLAT},
  };
  const std::vector<std::string> kOrder = {"remote", "cowd",   "sparse",      "vhdx", "vpcSparse",
                                           "vpcFlat", "bundle", "parallels2x", "hdd"};
  WriteScratch("disk.img", std::string("\x7f binary\n", 9) + std::string(1024, 'z'));
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case &c = kCases[i];
    SCOPED_TRACE(c.format);
    asked.clear();
    answering = c.format;
    DescriptorInfo *info = nullptr;
    ASSERT_EQ(KESTOR_SUCCESS, DescriptorOpen(WinPath("disk.img").c_str(), &info, kProbeOnly,
                                             nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.kind, info->kind);
    EXPECT_FALSE(info->objectOpen);
    EXPECT_EQ(std::vector<std::string>(kOrder.begin(), kOrder.begin() + i + 1), asked);
    DescriptorFree(info);
  }
  // Texts are decided before any format is asked; a file no format takes is not a disk.
  const char *const kTexts[] = {"version=1\n", "DRIVETYPE ide\n", "DEVICE PhysicalDrive0\n"};
  for (const char *text : kTexts) {
    SCOPED_TRACE(text);
    WriteScratch("disk.img", text);
    asked.clear();
    DescriptorInfo *info = nullptr;
    ASSERT_EQ(KESTOR_SUCCESS, DescriptorOpen(WinPath("disk.img").c_str(), &info, kProbeOnly,
                                             nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(text[0] == 'v' ? DESCRIPTOR_KIND_NORMAL : DESCRIPTOR_KIND_LEGACY_PLAIN, info->kind);
    EXPECT_EQ(std::vector<std::string>{"remote"}, asked);
    DescriptorFree(info);
  }
  WriteScratch("disk.img", std::string(1024, 'z'));
  asked.clear();
  answering.clear();
  DescriptorInfo *info = nullptr;
  EXPECT_EQ(KESTOR_INVALIDDISK, DescriptorOpen(WinPath("disk.img").c_str(), &info, 0, nullptr,
                                               nullptr, nullptr, nullptr));
  EXPECT_EQ(kOrder, asked);
}

TEST_F(DescriptorProbeOrderTest, OpenersOfFormatsNotBuiltFailAndLeaveNothingOpen) {
  struct Case {
    const char *format;
    const char *line;
  };
  const Case kCases[] = {
      {"remote", "Failed to open NBD extent."},
      {"cowd", "Failed to open first BigCOWMember."},
      {"vhdx", "Failed to open first VHDX member."},
      {"vpcSparse", "Failed to open first VPC sparse member."},
      {"vpcFlat", "Failed to open first VPC flat member."},
      {"bundle", "DiskDescriptor.xml failed."},
      {"parallels2x", "Failed to open 2x sparse Parallels member."},
  };
  WriteScratch("disk.img", std::string(4096, '\x01'));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    ClearLog();
    answering = c.format;
    DescriptorInfo *info = nullptr;
    ExtentHeader *extents = nullptr;
    EXPECT_NE(KESTOR_SUCCESS, DescriptorOpen(WinPath("disk.img").c_str(), &info, 0, nullptr,
                                             nullptr, &extents, nullptr));
    EXPECT_EQ(nullptr, info);
    EXPECT_EQ(nullptr, extents);
    EXPECT_EQ(1, LinesContaining(c.line));
  }
}

/* ---- Kinds decided by name -------------------------------------------------------------------- */

TEST_F(DescriptorTest, AnHddFileOpensAsOneFlatParallelsExtentAndOtherNamesAreNoDisks) {
  WriteScratch("old.hdd", std::string(8 * 512, 'p'));
  DescriptorInfo *info = nullptr;
  ExtentHeader *extents = nullptr;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorOpen(WinPath("old.hdd").c_str(), &info, 0, nullptr, nullptr,
                                           &extents, nullptr));
  EXPECT_EQ(DESCRIPTOR_KIND_PARALLELS_FLAT, info->kind);
  EXPECT_EQ(CREATETYPE_PARALLELS, info->createType);
  EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, info->parentCid);
  ASSERT_EQ(1, info->numExtents);
  EXPECT_EQ(EXTENT_TYPE_FLAT, info->extents[0].type);
  EXPECT_EQ(8u, info->extents[0].sectors);
  ASSERT_NE(nullptr, extents);
  EXPECT_EQ(8u, extents->params.numSectors);
  EXPECT_EQ(nullptr, DescriptorNextExtent(extents));
  char *adapter = DDB_Lookup(info->ddb, "adapterType");
  EXPECT_STREQ("buslogic", adapter);
  free(adapter);
  EXPECT_EQ(KESTOR_SUCCESS, DescriptorCloseExtents(extents));
  DescriptorFree(info);

  const char *const kOthers[] = {"old.HDD", "old.hdd.bak", "old"};
  for (const char *name : kOthers) {
    SCOPED_TRACE(name);
    WriteScratch(name, std::string(8 * 512, 'p'));
    EXPECT_EQ(KESTOR_INVALIDDISK, DescriptorOpen(WinPath(name).c_str(), &info, 0, nullptr,
                                                 nullptr, nullptr, nullptr));
  }
}

TEST_F(DescriptorTest, ANetworkDiskNameIsProbedByItsNameAlone) {
  DescriptorInfo *info = nullptr;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorOpen("user@server:disk", &info, kProbeOnly, nullptr,
                                           nullptr, nullptr, nullptr));
  EXPECT_EQ(DESCRIPTOR_KIND_NETWORK, info->kind);
  DescriptorFree(info);
  EXPECT_FALSE(NbdExtentIsRemoteName("C:\\disks\\a:b@c"));  // the colon must come later
  EXPECT_TRUE(NbdExtentIsRemoteName("@:"));
}

}  // namespace
