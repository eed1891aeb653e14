#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "descriptorFixture.h"
#include "kestor/linkCreateParam.h"

namespace {

class NewDescriptorTest : public DescriptorTest {
 protected:
  ExtentCreateParam Extent(int32_t type, const std::string &file, uint64_t length,
                           uint64_t offset = 0) {
    names_.push_back(file);
    ExtentCreateParam entry{};
    entry.backingFile = names_.back().data();
    entry.perm = 2;
    entry.length = length;
    entry.type = type;
    entry.backingFileOffset = offset;
    entry.headerKind = 1;
    return entry;
  }

  DiskLinkCreateParam Params(std::vector<ExtentCreateParam> &extents, const char *descriptor) {
    DiskLinkCreateParam params{};
    if (descriptor != nullptr) {
      names_.push_back(descriptor);
      params.descriptorPath = names_.back().data();
    }
    params.numExtents = static_cast<int32_t>(extents.size());
    params.extents = extents.data();
    params.encoding = UNICODE_ENCODING_UTF8;
    return params;
  }

  struct Result {
    KestorError error;
    std::string text;
    uint64_t offset;
    uint64_t size;
    std::string path;
    bool created;
  };

  Result Compose(const DiskLinkCreateParam &params, const char *changeTrack = nullptr,
                 bool objectExtents = false) {
    GrowBuf out;
    GrowBuf_Init(&out);
    Result result{};
    char *path = nullptr;
    result.error =
        DescriptorComposeFromCreateParam(&params, nullptr, changeTrack, objectExtents, &out,
                                         &result.offset, &result.size, &path, &result.created);
    result.text.assign(static_cast<const char *>(out.data), out.size);
    result.path = path == nullptr ? "(none)" : path;
    free(path);
    GrowBuf_Destroy(&out);
    return result;
  }

  std::list<std::string> names_;
};

TEST_F(NewDescriptorTest, ADescriptorFileOfItsOwnIsCreatedAndComposed) {
  std::vector<ExtentCreateParam> extents = {
      Extent(EXTENT_TYPE_FLAT, WinPath("d-f001.sprx"), 2048),
      Extent(EXTENT_TYPE_FLAT, "D:\\other\\d-f002.sprx", 1024, 7),
      Extent(EXTENT_TYPE_ZERO, "", 100),
      Extent(EXTENT_TYPE_SPARSE, WinPath("d-s003.sprx"), 64),
  };
  extents[2].perm = 1;
  DiskLinkCreateParam params = Params(extents, WinPath("d.sprx").c_str());
  Result r = Compose(params);
  ASSERT_EQ(KESTOR_SUCCESS, r.error);
  EXPECT_EQ(
      "# Disk Descriptor file\nversion=1\n# Extent description\n"
      "RW 2048 FLAT \"d-f001.sprx\" 0\nRW 1024 FLAT \"D:\\other\\d-f002.sprx\" 7\n"
      "RDONLY 100 ZERO\nRW 64 SPARSE \"d-s003.sprx\"\n"
      "\n# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n",
      r.text);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(WinPath("d.sprx"), r.path);
  EXPECT_EQ(0u, r.offset);
  EXPECT_EQ(0u, r.size);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/d.sprx"));
  EXPECT_EQ(
      1, LogLines_Count("KESTOR-DSCPTR: \"" + WinPath("d.sprx") + "\" : creation successful.\n"));
}

TEST_F(NewDescriptorTest, TheVersionAndHeaderFollowWhatTheDiskHas) {
  struct Case {
    const char *what;
    const char *changeTrack;
    bool objectExtents;
    bool encodingInHeader;
    std::string text;
  };
  const std::string extent = "# Extent description\nRW 8 FLAT \"d-flat.sprx\" 0\n";
  const std::string ddb = "\n# The Disk Data Base \n#DDB\n\n";
  const Case kCases[] = {
      {"change tracking", "d-ctk.sprx", false, false,
       "# Disk Descriptor file\nversion=3\n" + extent +
           "\n# Change Tracking File\nchangeTrackPath=\"d-ctk.sprx\"\n" + ddb +
           "ddb.encoding = \"UTF-8\"\n"},
      {"object extents", "d-ctk.sprx", true, true,
       "# Disk Descriptor file\nversion=4\nencoding=\"UTF-8\"\n" + extent +
           "\n# Change Tracking File\nchangeTrackPath=\"d-ctk.sprx\"\n" + ddb},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<ExtentCreateParam> extents = {Extent(EXTENT_TYPE_FLAT, WinPath("d-flat.sprx"), 8)};
    DiskLinkCreateParam params = Params(extents, WinPath("d.sprx").c_str());
    params.encodingInHeader = c.encodingInHeader;
    Result r = Compose(params, c.changeTrack, c.objectExtents);
    ASSERT_EQ(KESTOR_SUCCESS, r.error);
    EXPECT_EQ(c.text, r.text);
  }
}

TEST_F(NewDescriptorTest, ASingleSparseExtentHoldsItsDescriptorInItsArea) {
  for (uint32_t kind : {1u, 3u}) {
    SCOPED_TRACE(kind);
    std::vector<ExtentCreateParam> extents = {Extent(EXTENT_TYPE_SPARSE, WinPath("s.sprx"), 64)};
    extents[0].descriptorSize = 20;
    extents[0].headerKind = kind;
    Result r = Compose(Params(extents, nullptr));
    ASSERT_EQ(KESTOR_SUCCESS, r.error);
    EXPECT_FALSE(r.created);
    EXPECT_EQ(WinPath("s.sprx"), r.path);
    EXPECT_EQ(kind == 1 ? 512u : 2560u, r.offset);
    EXPECT_EQ(10240u, r.size);
    EXPECT_NE(std::string::npos, r.text.find("RW 64 SPARSE \"s.sprx\"\n"));
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/s.sprx"));
  }
}

TEST_F(NewDescriptorTest, LayoutsWithoutADescriptorComposeNothing) {
  struct Case {
    int32_t type;
    bool descriptor;
  };
  const Case kCases[] = {
      {EXTENT_TYPE_SPARSE, false},
      {EXTENT_TYPE_LEGACYZRFS, true},
      {EXTENT_TYPE_LEGACYZRFSSPARSE, false},
      {EXTENT_TYPE_LEGACYZRFSRDM, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type);
    std::vector<ExtentCreateParam> extents = {Extent(c.type, WinPath("x.sprx"), 64)};
    Result r = Compose(Params(extents, c.descriptor ? WinPath("d.sprx").c_str() : nullptr));
    EXPECT_EQ(KESTOR_SUCCESS, r.error);
    EXPECT_EQ("", r.text);
    EXPECT_EQ("(none)", r.path);
    EXPECT_FALSE(r.created);
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.sprx"));
  }
  DiskLinkCreateParam none{};
  EXPECT_EQ(Kestor_ComposeError(KESTOR_INVAL, 0), Compose(none).error);
}

TEST_F(NewDescriptorTest, ANameTheEncodingCannotHoldMakesTheDescriptorUtf8) {
  std::vector<ExtentCreateParam> extents = {
      Extent(EXTENT_TYPE_FLAT, WinPath("\xc3\xa9.sprx"), 8),
      Extent(EXTENT_TYPE_FLAT, WinPath("\xd0\xb4.sprx"), 8),
  };
  DiskLinkCreateParam params = Params(extents, WinPath("d.sprx").c_str());
  params.encoding = 100000;  // not an encoding: the machine's code page
  Result r = Compose(params);
  ASSERT_EQ(KESTOR_SUCCESS, r.error);
  EXPECT_NE(std::string::npos, r.text.find("RW 8 FLAT \"\xc3\xa9.sprx\" 0\nRW 8 FLAT \"\xd0\xb4"));
  EXPECT_NE(std::string::npos, r.text.find("ddb.encoding = \"UTF-8\"\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Upgrading disk encoding to utf-8.\n"));
  /* Names the code page holds stay in it. */
  extents.pop_back();
  params = Params(extents, WinPath("d.sprx").c_str());
  params.encoding = Unicode_LocalEncoding();
  params.encodingInHeader = true;
  r = Compose(params);
  ASSERT_EQ(KESTOR_SUCCESS, r.error);
  EXPECT_NE(std::string::npos, r.text.find("RW 8 FLAT \"\xe9.sprx\" 0\n"));
  EXPECT_NE(std::string::npos,
            r.text.find(std::string("encoding=\"") +
                        Unicode_EncodingEnumToName(Unicode_LocalEncoding()) + "\"\n"));
}

TEST_F(NewDescriptorTest, AFailureLeavesNoDescriptorFileBehind) {
  std::vector<ExtentCreateParam> extents = {Extent(EXTENT_TYPE_FLAT, WinPath("\xff.sprx"), 8)};
  Result r = Compose(Params(extents, WinPath("d.sprx").c_str()));
  EXPECT_EQ(Kestor_ComposeError(KESTOR_ENCODING, 0), r.error);
  EXPECT_EQ("", r.text);
  EXPECT_FALSE(r.created);
  EXPECT_EQ("(none)", r.path);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.sprx"));
  EXPECT_EQ(1, LinesContaining("KESTOR-DSCPTR: Invalid extent line 'RW 8 FLAT \""));
  /* An extent without a name has no line. */
  std::vector<ExtentCreateParam> nameless = {Extent(EXTENT_TYPE_FLAT, "", 8)};
  nameless[0].backingFile = nullptr;
  r = Compose(Params(nameless, WinPath("d.sprx").c_str()));
  EXPECT_EQ(Kestor_ComposeError(KESTOR_INVAL, 0), r.error);
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Failed to compose extent lines.\n"));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/d.sprx"));
}

TEST_F(NewDescriptorTest, ExtentNamesAloneAreTheQuotedPartOfTheLines) {
  std::vector<ExtentCreateParam> extents = {
      Extent(EXTENT_TYPE_SPARSE, WinPath("s.sprx"), 64),
      Extent(EXTENT_TYPE_FLAT, "D:\\f.sprx", 8, 3),
  };
  extents[0].objectName = names_.emplace_back(WinPath("s-object.sprx")).data();
  DiskLinkCreateParam params = Params(extents, WinPath("d.sprx").c_str());
  char **names = DescriptorComposeExtentLines(&params, WinPath("d.sprx").c_str(), true);
  ASSERT_NE(nullptr, names);
  EXPECT_STREQ("\"s-object.sprx\"", names[0]);
  EXPECT_STREQ("\"D:\\f.sprx\" 3", names[1]);
  EXPECT_EQ(nullptr, names[2]);
  for (char **name = names; *name != nullptr; name++) {
    free(*name);
  }
  free(names);
}

}  // namespace
