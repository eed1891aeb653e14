#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descriptorFixture.h"
#include "kestor/kestorOpenFlags.h"

namespace {

const char kBase[] = "version=1\ncreateType=\"monolithicFlat\"\nRW 10 FLAT \"a.sprx\" 0\n";

TEST_F(DescriptorTest, TheVersionFollowsWhatTheRecordHolds) {
  struct Case {
    const char *what;
    int32_t version;
    int32_t kind;
    const char *extra;  // lines added to the base text
    const char *extentText;
    KestorError result;
    int32_t expected;
  };
  const Case kCases[] = {
      {"plain", 3, DESCRIPTOR_KIND_NORMAL, "", nullptr, KESTOR_SUCCESS, 1},
      {"sealed", 1, DESCRIPTOR_KIND_SEALED, "", nullptr, KESTOR_SUCCESS, 2},
      {"change tracking", 1, DESCRIPTOR_KIND_SEALED, "changeTrackPath=\"c\"\n", nullptr,
       KESTOR_SUCCESS, 3},
      {"version 4 stays", 4, DESCRIPTOR_KIND_NORMAL, "", nullptr, KESTOR_SUCCESS, 4},
      {"physical sector size", 1, DESCRIPTOR_KIND_NORMAL, "ddb.physicalSectorSize = \"4096\"\n",
       nullptr, KESTOR_SUCCESS, 6},
      {"logical sector size", 2, DESCRIPTOR_KIND_NORMAL, "ddb.logicalSectorSize = \"4096\"\n",
       nullptr, KESTOR_SUCCESS, 6},
      {"object extent at version 5", 5, DESCRIPTOR_KIND_NORMAL, "", "\"nimbo://disk-1\"",
       KESTOR_SUCCESS, 4},
      {"file extents at version 6", 6, DESCRIPTOR_KIND_NORMAL, "", "\"C:\\d\\a.sprx\" 0",
       KESTOR_SUCCESS, 1},
      {"no quotes at version 5", 5, DESCRIPTOR_KIND_NORMAL, "", "a.sprx 0",
       Kestor_ComposeError(KESTOR_INVALIDDISK, 0), 5},
      {"one quote at version 5", 5, DESCRIPTOR_KIND_NORMAL, "", "\"a.sprx 0",
       Kestor_ComposeError(KESTOR_INVALIDDISK, 0), 5},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kBase) + c.extra));
    info_->version = c.version;
    info_->kind = c.kind;
    if (c.extentText != nullptr) {
      free(info_->extents[0].text);
      info_->extents[0].text = strdup(c.extentText);
    }
    EXPECT_EQ(c.result, DescriptorUpdateVersion(info_));
    EXPECT_EQ(c.expected, info_->version);
  }
}

TEST_F(DescriptorTest, FilterAndSidecarStateIsNeverWrittenBack) {
  for (const char *key : {"iofilters", "iofilters.copy", "sidecars"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(kBase));
    info_->version = 3;
    DDB_Store(info_->ddb, key, "x");
    EXPECT_EQ(Kestor_ComposeError(KESTOR_INVAL, 0), DescriptorUpdateVersion(info_));
    EXPECT_EQ(3, info_->version);
  }
}

TEST_F(DescriptorTest, AnObjectIsNamedByTheFirstLineOfAnExtentOnly) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse(kBase));
  free(info_->extents[0].text);
  /* A second line (an image password) holding a quote changes nothing. */
  info_->extents[0].text = strdup("\"C:\\a.v2i\"\npass\"nimbo://x\"");
  info_->extents[0].type = EXTENT_TYPE_THIRDPARTY;
  bool isObject = true;
  EXPECT_EQ(KESTOR_SUCCESS, DescriptorIsObject(info_, &isObject));
  EXPECT_FALSE(isObject);
  free(info_->extents[0].text);
  info_->extents[0].text = strdup("\"C:\\a.v2i\npass\"");
  EXPECT_EQ(Kestor_ComposeError(KESTOR_INVALIDDISK, 0), DescriptorIsObject(info_, &isObject));
  EXPECT_EQ(0, LinesContaining("pass"));
}

TEST_F(DescriptorTest, ACloneStartsFromACopyWithoutKeysTrackingOrFilters) {
  ASSERT_EQ(KESTOR_SUCCESS,
            Parse("version=3\nencoding=\"UTF-8\"\nCID=00000011\nparentCID=00000022\n"
                  "isNativeSnapshot=\"yes\"\ncreateType=\"twoGbMaxExtentSparse\"\nkeyID=5\n"
                  "parentFileNameHint=\"p.sprx\"\nRW 100 SPARSE \"s1.sprx\"\nRDONLY 7 ZERO\n"
                  "changeTrackPath=\"c.sprx\"\nddb.KMFilters = \"f\"\nddb.uuid = \"u\"\n"
                  "ddb.kmfilters = \"kept\"\n",
                  OPEN_NOIO, nullptr, "src.sprx", 0, 0));
  info_->dirty = true;
  info_->kind = DESCRIPTOR_KIND_SEALED;
  DescriptorInfo *copy = nullptr;
  DescriptorCopy(info_, &copy);
  EXPECT_STREQ(info_->fileName, copy->fileName);
  EXPECT_EQ(DESCRIPTOR_KIND_SEALED, copy->kind);
  EXPECT_TRUE(copy->dirty);
  EXPECT_EQ(3, copy->version);
  EXPECT_EQ(UNICODE_ENCODING_UTF8, copy->encoding);
  EXPECT_TRUE(copy->encodingInHeader);
  EXPECT_EQ(0x11u, copy->cid);
  EXPECT_EQ(0x22u, copy->parentCid);
  EXPECT_EQ(5u, copy->keyId);
  EXPECT_FALSE(copy->isNativeSnapshot);
  EXPECT_STREQ("p.sprx", copy->parentFileNameHint);
  EXPECT_EQ(CREATETYPE_2GB_SPARSE, copy->createType);
  EXPECT_EQ(nullptr, copy->changeTrackPath);
  EXPECT_EQ(nullptr, copy->keySafe);
  EXPECT_FALSE(FileIO_DescIsOpen(&copy->lockDesc));
  ASSERT_EQ(2, copy->numExtents);
  EXPECT_STREQ("\"s1.sprx\"", copy->extents[0].text);
  EXPECT_NE(info_->extents[0].text, copy->extents[0].text);
  EXPECT_EQ(nullptr, copy->extents[1].text);
  EXPECT_EQ(7u, copy->extents[1].sectors);
  char *filters = DDB_Lookup(copy->ddb, "KMFilters");
  EXPECT_EQ(nullptr, filters);
  char **keys = DDB_KeyList(copy->ddb);
  std::string all;
  for (char **key = keys; *key != nullptr; key++) {
    all += std::string(*key) + ";";
    free(*key);
  }
  free(keys);
  EXPECT_EQ("kmfilters;uuid;", all);
  DescriptorFree(copy);
}

TEST_F(DescriptorTest, TheClearHeaderOfASealedDescriptorHoldsAdapterVersionAndCid) {
  struct Case {
    const char *ddb;
    uint8_t expected[DESCRIPTOR_NOIO_INFO_SIZE];
  };
  const Case kCases[] = {
      {"ddb.adapterType = \"lsilogic\"\nddb.virtualHWVersion = \"7\"\n",
       {'l', 's', 'i', 'l', 'o', 'g', 'i', 'c', 0,    0,    0,    0,
        0,   0,   0,   0,   7,   0,   0,   0,   0xef, 0xbe, 0xad, 0xde}},
      /* Sixteen bytes at most, not terminated; no version reads as 3. */
      {"ddb.adapterType = \"abcdefghijklmnopqrst\"\n",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',  'j',  'k',  'l',
        'm', 'n', 'o', 'p', 3,   0,   0,   0,   0xef, 0xbe, 0xad, 0xde}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.ddb);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kBase) + "CID=deadbeef\n" + c.ddb));
    uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE];
    memset(header, 0xAA, sizeof header);
    DescriptorComposeNoIOInfo(info_, header);
    EXPECT_EQ(0, memcmp(c.expected, header, sizeof header));
  }
  EXPECT_EQ(
      1, LogLines_Count("KESTOR-DSCPTR: " + WinPath("disk.sprx") + ": couldn't get adapterType\n"));
  EXPECT_EQ(
      2, LogLines_Count("KESTOR-DSCPTR: " + WinPath("disk.sprx") + ": couldn't get hwVersion\n"));
}

TEST_F(DescriptorTest, ANewRecordHasNoParentAndAPrintableName) {
  DescriptorInfo *info = DescriptorAlloc("zela-nfc://[ds] vm/vm.sprx@host:902!52 1a 9f");
  EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, info->parentCid);
  EXPECT_EQ(UNICODE_ENCODING_UNKNOWN, info->encoding);
  EXPECT_STREQ("zela-nfc://[ds] vm/vm.sprx@host:902", info->printableName);
  EXPECT_STREQ("zela-nfc://[ds] vm/vm.sprx@host:902!52 1a 9f", info->fileName);
  EXPECT_EQ(0u, info->ddb->count);
  DescriptorFree(info);
  DescriptorFree(nullptr);
}

}  // namespace
