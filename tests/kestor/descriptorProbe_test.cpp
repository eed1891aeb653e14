/* The probe of descriptor paths: which texts are text descriptors, and the refusals. */
#include <gtest/gtest.h>

#include <string>

#include "descriptorFixture.h"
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
      {"DRIVETYPE ide\n", KESTOR_INVALIDDISK},  // no legacy reader on this road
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

}  // namespace
