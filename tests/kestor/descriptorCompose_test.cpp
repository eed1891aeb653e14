#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descriptorFixture.h"
#include "kestor/kestorOpenFlags.h"

namespace {

std::string LocalName() {
  return Unicode_EncodingEnumToName(Unicode_LocalEncoding());
}

/* Texts in the form the composer writes read back and compose to the same bytes. */
TEST_F(DescriptorTest, ComposedTextsReadBackToTheSameBytes) {
  const std::string local = LocalName();
  const std::string kTexts[] = {
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
      "isNativeSnapshot=\"no\"\ncreateType=\"monolithicFlat\"\n\n# Extent description\n"
      "RW 2048 FLAT \"disk-flat.sprx\" 0\n\n# The Disk Data Base \n#DDB\n\n"
      "ddb.adapterType = \"lsilogic\"\nddb.encoding = \"" +
          local +
          "\"\nddb.geometry.cylinders = \"2\"\nddb.geometry.heads = \"64\"\n"
          "ddb.geometry.sectors = \"32\"\nddb.virtualHWVersion = \"4\"\n",
      "# Disk DescriptorFile\nversion=3\nencoding=\"UTF-8\"\nCID=00c0ffee\nparentCID=12345678\n"
      "isNativeSnapshot=\"yes\"\ncreateType=\"twoGbMaxExtentSparse\"\nkeyID=0000002a\n"
      "parentFileNameHint=\"C:\\vms\\base \xd0\xb4.sprx\"\n# Extent description\n"
      "RW 4192256 SPARSE \"child-s001.sprx\"\nRDONLY 100 ZERO \nNOACCESS 8 FLAT "
      "\"\\\\.\\PhysicalDrive1\" 64\n"
      "\n# Change Tracking File\nchangeTrackPath=\"child-ctk.sprx\"\n"
      "\n# The Disk Data Base \n#DDB\n\nddb.deletable = \"true\"\n"
      "ddb.longContentID = \"0123456789abcdef0123456789abcdef\"\nddb.uuid = \"60 00 C2 9b\"\n",
      "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
      "isNativeSnapshot=\"no\"\ncreateType=\"fullDevice\"\n\n# Extent description\n"
      "RW 41943040 FLAT \"\\\\.\\PhysicalDrive3\" 0\n\n# The Disk Data Base \n#DDB\n\n"
      "ddb.encoding = \"" +
          local + "\"\n",
  };
  for (const std::string &text : kTexts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(text, OPEN_NOIO));
    EXPECT_EQ(text, Compose());
  }
}

/* Texts in any accepted form compose to the one form the writer writes. */
TEST_F(DescriptorTest, AnyAcceptedFormComposesToTheWritersForm) {
  const std::string local = LocalName();
  struct Case {
    std::string read;
    std::string written;
  };
  const std::string header =
      "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
      "isNativeSnapshot=\"no\"\ncreateType=\"monolithicFlat\"\n\n# Extent description\n";
  const std::string ddbHead = "\n# The Disk Data Base \n#DDB\n\n";
  const Case kCases[] = {
      /* Case of words, blanks, quotes, line ends, order of the data base. */
      {"# x\r\nVERSION = 1\rcid=ABCD\r\nCreateType = 'MONOLITHICFLAT'\n"
       "  rw\t2048   flat   \"f.sprx\" 0\nddb.z = 'last'\nddb.A = \"upper\"\nddb.a = \"lower\"\n",
       header + "RW 2048 FLAT \"f.sprx\" 0\n" + ddbHead + "ddb.A = \"upper\"\nddb.a = \"lower\"\n" +
           "ddb.encoding = \"" + local + "\"\nddb.z = \"last\"\n"},
      /* A line ending after its keyword is composed with a blank after it. */
      {"version=1\nCID=0000abcd\ncreateType=\"monolithicFlat\"\nRW 10 ZERO\n",
       header + "RW 10 ZERO \n" + ddbHead + "ddb.encoding = \"" + local + "\"\n"},
      /* The data-base forms of the header keys go into the header. */
      {"version=1\nCID=0000abcd\nRW 10 FLAT \"f\" 0\nddb.createType = \"monolithicFlat\"\n"
       "ddb.parentFileName = \"p.sprx\"\n",
       "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
       "isNativeSnapshot=\"no\"\ncreateType=\"monolithicFlat\"\nparentFileNameHint=\"p.sprx\"\n"
       "# Extent description\nRW 10 FLAT \"f\" 0\n" +
           ddbHead + "ddb.encoding = \"" + local + "\"\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.read);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(c.read));
    EXPECT_EQ(c.written, Compose());
  }
}

TEST_F(DescriptorTest, StringsAreWrittenInTheDescriptorsEncoding) {
  ASSERT_EQ(KESTOR_SUCCESS,
            Parse("version=1\ncreateType=\"monolithicFlat\"\nRW 1 FLAT \"\xe9t\xe9.sprx\" 0\n"));
  std::string text = Compose();
  EXPECT_NE(std::string::npos, text.find("RW 1 FLAT \"\xe9t\xe9.sprx\" 0\n"));
  EXPECT_EQ(0, LinesContaining("Upgrad"));
}

TEST_F(DescriptorTest, AStringTheEncodingCannotHoldUpgradesTheDescriptorToUtf8) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse("version=1\ncreateType=\"monolithicFlat\"\n"
                                  "RW 1 FLAT \"\xe9t\xe9.sprx\" 0\nRW 1 FLAT \"b.sprx\" 0\n"));
  ASSERT_NE(UNICODE_ENCODING_UTF8, info_->encoding);
  free(info_->extents[1].text);
  info_->extents[1].text = strdup("\"\xd0\xb4.sprx\" 0");
  std::string text = Compose();
  EXPECT_EQ(UNICODE_ENCODING_UTF8, info_->encoding);
  EXPECT_NE(std::string::npos, text.find("RW 1 FLAT \"\xc3\xa9t\xc3\xa9.sprx\" 0\n"));
  EXPECT_NE(std::string::npos, text.find("RW 1 FLAT \"\xd0\xb4.sprx\" 0\n"));
  EXPECT_NE(std::string::npos, text.find("ddb.encoding = \"UTF-8\"\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Upgrading encoding to utf-8 for string "
                              "'\"\xd0\xb4.sprx\" 0'.\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Upgraded disk encoding to utf-8.\n"));
  /* Read back, the text names the same strings. */
  ASSERT_EQ(KESTOR_SUCCESS, Parse(text));
  EXPECT_STREQ("\"\xd0\xb4.sprx\" 0", info_->extents[1].text);
}

TEST_F(DescriptorTest, AStringThatIsNotUtf8FailsTheComposeWithNothingWritten) {
  struct Case {
    const char *what;
    const char *header;
    int field;  // 0 parent, 1 change track, 2 extent
    const char *line;
  };
  const Case kCases[] = {
      {"parent in UTF-8", "encoding=\"UTF-8\"\n", 0,
       "KESTOR-DSCPTR: Failed to write descriptor: Invalid parentFileNameHint '\xff' for encoding "
       "UTF-8.\n"},
      {"change track in the code page", "", 1,
       "KESTOR-DSCPTR: Failed to write descriptor: Invalid change track path '\xff' for encoding "},
      {"extent in UTF-8", "encoding=\"UTF-8\"\n", 2,
       "KESTOR-DSCPTR: Failed to write descriptor: Invalid extentLine '\xff' for encoding "
       "UTF-8.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string("version=1\ncreateType=\"monolithicFlat\"\n") +
                                    c.header + "RW 1 FLAT \"a\" 0\n"));
    char **field = c.field == 0   ? &info_->parentFileNameHint
                   : c.field == 1 ? &info_->changeTrackPath
                                  : &info_->extents[0].text;
    free(*field);
    *field = strdup("\xff");
    ClearLog();
    GrowBuf out;
    GrowBuf_Init(&out);
    EXPECT_EQ(KESTOR_ENCODING, DescriptorComposeNormal(info_, &out));
    EXPECT_EQ(0u, out.size);
    GrowBuf_Destroy(&out);
    EXPECT_EQ(1, LogLines_Count(c.line));
  }
}

TEST_F(DescriptorTest, AnRdmDiskWritesCylindersFromItsExtentSize) {
  const std::string head =
      "version=1\ncreateType=\"zrfsRawDeviceMap\"\nRW 16450560 ZRFSRDM \"m\"\n";
  ASSERT_EQ(KESTOR_SUCCESS,
            Parse(head + "ddb.geometry.cylinders = \"1\"\n"
                         "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"));
  EXPECT_NE(std::string::npos, Compose().find("ddb.geometry.cylinders = \"1024\"\n"));
  /* Without heads or sectors the stored value stays. */
  ASSERT_EQ(KESTOR_SUCCESS, Parse(head + "ddb.geometry.cylinders = \"7\"\n"
                                         "ddb.geometry.heads = \"0\"\n"));
  EXPECT_NE(std::string::npos, Compose().find("ddb.geometry.cylinders = \"7\"\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: " + WinPath("disk.sprx") +
                              ": could not recompute geometry for RDM: heads (0), sectors (0).\n"));
  /* A quotient past the largest cylinder count is written as that count. */
  ASSERT_EQ(KESTOR_SUCCESS, Parse("version=1\ncreateType=\"zrfsRawDeviceMap\"\n"
                                  "RW 18446744073709551615 ZRFSRDM \"m\"\n"
                                  "ddb.geometry.heads = \"1\"\nddb.geometry.sectors = \"1\"\n"));
  EXPECT_NE(std::string::npos, Compose().find("ddb.geometry.cylinders = \"2147483647\"\n"));
}

TEST_F(DescriptorTest, ARecordWithoutANamedCreateTypeIsNotComposed) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse("version=1\nRW 1 FLAT \"a\" 0\n"));
  EXPECT_EQ(0, info_->createType);
  Compose(KESTOR_INVALIDDISK);
  info_->createType = CREATETYPE_UNKNOWN;
  Compose(KESTOR_INVALIDDISK);
}

TEST_F(DescriptorTest, AccessOutsideItsWordsIsWrittenAsTheWritersPlaceholder) {
  EXPECT_STREQ("XXX", DescriptorAccessWord(0));
  EXPECT_STREQ("XXX", DescriptorAccessWord(4));
  EXPECT_STREQ("XXX", DescriptorAccessWord(-7));
  EXPECT_STREQ("XXX", DescriptorAccessWord(1000));
  EXPECT_STREQ("NOACCESS", DescriptorAccessWord(3));
}

}  // namespace
