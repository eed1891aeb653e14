/*
 * Feeds descriptor texts through Parse and checks the resulting record in info_, the exact error
 * code and the log. Many texts are built from kHeader and kExtent, which together form a small
 * valid descriptor, so that the added line decides the outcome. Parse also takes open flags, a
 * user ring, a file name, and an offset with a limit for a descriptor embedded in a larger file.
 * It can be called repeatedly, info_ then belonging to the latest call, but the log goes on
 * growing until ClearLog. The tests with KeyRingTest add a ring with a password for sealed keys
 * and image passwords.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "descriptorFixture.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "misc/util.h"
#include "win32/standinState.h"

namespace {

// Valid except that it has no extent line, so on its own it is refused. It names no encoding,
// which leaves strings to the machine's code page unless a test adds one.
const char kHeader[] =
    "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n";
const char kExtent[] = "RW 2048 FLAT \"disk-flat.sprx\" 0\n";

// Puts the more detailed code above the low byte, so comparing with the result checks both parts.
// With sub left at 0 an error that carries a detailed code does not match.
constexpr KestorError Code(uint32_t code, uint32_t sub = 0) {
  return (sub << 8) | code;
}

// Also covers what the reader tolerates: access and type words in lower case, tabs and repeated
// blanks between words, leading blanks, the ddb prefix in capitals, and header keys that come
// after the extent lines.
TEST_F(DescriptorTest, ParsesHeaderKeysExtentLinesAndTheDiskDataBase) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse("# Disk DescriptorFile\n"
                                  "version=3\n"
                                  "encoding=\"UTF-8\"\n"
                                  "CID=1234abcd\n"
                                  "parentCID=0badf00d\n"
                                  "isNativeSnapshot=\"YES\"\n"
                                  "createType=\"twoGbMaxExtentSparse\"\n"
                                  "parentFileNameHint=\"C:\\disks\\base.sprx\"\n"
                                  "keyID=00000007\n"
                                  "\n"
                                  "# Extent description\n"
                                  "RW 4192256 SPARSE \"child-s001.sprx\"\n"
                                  "  rdonly\t\t100   zero\n"
                                  "NOACCESS 18446744073709551615 FLAT \"tail.sprx\" 12\n"
                                  "\n"
                                  "changeTrackPath=\"child-ctk.sprx\"\n"
                                  "ddb.virtualHWVersion = \"4\"\n"
                                  "DDB.adapterType = \"ide\"\n"
                                  "someKey = \"ignored\"\n",
                                  OPEN_NOIO));
  EXPECT_EQ(3, info_->version);
  EXPECT_EQ(UNICODE_ENCODING_UTF8, info_->encoding);
  EXPECT_TRUE(info_->encodingInHeader);
  EXPECT_EQ(0x1234abcdu, info_->cid);
  EXPECT_EQ(0x0badf00du, info_->parentCid);
  EXPECT_TRUE(info_->isNativeSnapshot);
  EXPECT_EQ(CREATETYPE_2GB_SPARSE, info_->createType);
  EXPECT_STREQ("C:\\disks\\base.sprx", info_->parentFileNameHint);
  // Key and content IDs are read as hexadecimal digits.
  EXPECT_EQ(7u, info_->keyId);
  EXPECT_STREQ("child-ctk.sprx", info_->changeTrackPath);
  EXPECT_FALSE(info_->dirty);
  ASSERT_EQ(3, info_->numExtents);
  EXPECT_EQ(EXTENT_TYPE_SPARSE, info_->extents[0].type);
  EXPECT_EQ(DESCRIPTOR_ACCESS_RW, info_->extents[0].access);
  EXPECT_EQ(4192256u, info_->extents[0].sectors);
  EXPECT_STREQ("\"child-s001.sprx\"", info_->extents[0].text);
  EXPECT_EQ(EXTENT_TYPE_ZERO, info_->extents[1].type);
  EXPECT_EQ(DESCRIPTOR_ACCESS_RDONLY, info_->extents[1].access);
  // A line that ends after its type word has no text at all, which is null and not an empty
  // string.
  EXPECT_EQ(nullptr, info_->extents[1].text);
  EXPECT_EQ(DESCRIPTOR_ACCESS_NOACCESS, info_->extents[2].access);
  // 18446744073709551615 is the largest 64-bit number and is still accepted. One more is refused
  // in the table of damaged descriptors.
  EXPECT_EQ(UINT64_MAX, info_->extents[2].sectors);
  EXPECT_STREQ("\"tail.sprx\" 12", info_->extents[2].text);
  EXPECT_EQ("4", Ddb("virtualHWVersion"));
  EXPECT_EQ("ide", Ddb("adapterType"));
  EXPECT_EQ("(absent)", Ddb("encoding"));  // named in the header
  // An unknown key does not fail the parse. It is logged with its value and dropped.
  EXPECT_EQ(1,
            LogLines_Count("KESTOR-DSCPTR: Unrecognized ddb entry. ID='someKey' Val='ignored'\n"));
}

// Type words are matched without regard to case. V2I, TIB and SPF all lead to the one third-party
// type, so the record alone no longer tells which word was read.
TEST_F(DescriptorTest, ExtentKeywordsAreTheReadersWords) {
  struct Case {
    const char *word;
    int32_t type;  // -1: not an extent line
  };
  const Case kCases[] = {
      {"SPARSE", EXTENT_TYPE_SPARSE},
      {"flat", EXTENT_TYPE_FLAT},
      {"Zero", EXTENT_TYPE_ZERO},
      {"ZRFS", EXTENT_TYPE_ZRFS},
      {"VPCSPARSE", EXTENT_TYPE_VPCSPARSE},
      {"VHDX", EXTENT_TYPE_VHDX},
      {"VPCFLAT", EXTENT_TYPE_VPCFLAT},
      {"LEGACYZRFS", EXTENT_TYPE_LEGACYZRFS},
      {"ZRFSSPARSE", EXTENT_TYPE_ZRFSSPARSE},
      {"ZRFSRDM", EXTENT_TYPE_ZRFSRDM},
      {"ZRFSRAW", EXTENT_TYPE_ZRFSRAW},
      {"LEGACYZRFSSPARSE", EXTENT_TYPE_LEGACYZRFSSPARSE},
      {"LEGACYZRFSRDM", EXTENT_TYPE_LEGACYZRFSRDM},
      {"PARALLELSSPARSE", EXTENT_TYPE_PARALLELSSPARSE},
      {"V2I", EXTENT_TYPE_THIRDPARTY},
      {"tib", EXTENT_TYPE_THIRDPARTY},
      {"SPF", EXTENT_TYPE_THIRDPARTY},
      {"SESPARSE", EXTENT_TYPE_SESPARSE},
      {"DROVASPARSE", EXTENT_TYPE_DROVASPARSE},
      /* Written for synthesised records only, never read. */
      {"NBD", -1},
      {"EMPTY", -1},
      {"ZRFSFLATDELTA", -1},
      {"THIRDPARTY", -1},
      {"PLUGIN", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.word);
    // Each word gets the same text, although a flat line normally has an offset as well. The
    // parser keeps the text as it stands and leaves its meaning to the code that opens the extent.
    KestorError error = Parse(std::string(kHeader) + "RW 10 " + c.word + " \"x\"\n");
    if (c.type < 0) {
      EXPECT_EQ(Code(KESTOR_INVALIDDISK), error);
      EXPECT_EQ(1, LinesContaining("normal mode: Wrong line format.\n"));
      // Only refused words are counted in the log, so clearing after each of them keeps the next
      // count at 1.
      ClearLog();
    } else {
      ASSERT_EQ(KESTOR_SUCCESS, error);
      ASSERT_EQ(1, info_->numExtents);
      EXPECT_EQ(c.type, info_->extents[0].type);
    }
  }
}

/* Every damaged descriptor is refused, each with its own error and reason. */
TEST_F(DescriptorTest, DamagedDescriptorsAreRefusedWithTheirErrors) {
  struct Case {
    const char *what;
    std::string text;
    KestorError error;
    const char *reason;  // the end of the failure line
  };
  const std::string h = kHeader;
  const std::string e = kExtent;
  // Has no version line, unlike kHeader, so that each version case can bring its own. Added to
  // kHeader, it would be a second version line, which is an error of its own.
  const std::string base =
      "# Disk DescriptorFile\nCID=0000abcd\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n" +
      e;
  // Some cases turn on one character: the count 2O48 contains a letter, and 18446744073709551616
  // is one more than 64 bits hold. The two parents are given once as a header key and once in the
  // ddb form, which count as the same setting. The broken UTF-8 comes in three kinds: 0xFF, which
  // never occurs in UTF-8; 0xC3 followed by 0x28, which is no continuation byte; and 0xE2 0x82,
  // which stops before its third byte.
  const Case kCases[] = {
      {"version too new", base + "version=7\n", Code(KESTOR_UNSUPPORTEDDISKVERSION),
       "Descriptor version too new."},
      {"version 0", base + "version=0\n", Code(KESTOR_INVALIDDISK), "Invalid version string."},
      {"version negative", base + "version=-3\n", Code(KESTOR_INVALIDDISK),
       "Invalid version string."},
      {"version text", base + "version=one\n", Code(KESTOR_INVALIDDISK), "Invalid version string."},
      {"two versions", h + "version=1\n" + e, Code(KESTOR_INVALIDDISK),
       "Multiple descriptor versions specified."},
      {"two CIDs", h + "CID=00000001\n" + e, Code(KESTOR_INVALIDDISK), "Multiple CIDs specified."},
      {"CID not hex", "CID=wxyz\n" + e, Code(KESTOR_INVALIDDISK), "CID invalid"},
      {"two parent CIDs", h + "parentCID=00000001\n" + e, Code(KESTOR_INVALIDDISK),
       "Multiple parentCIDs specified."},
      {"parent CID not hex", "parentCID=\"\"\n" + e, Code(KESTOR_INVALIDDISK),
       "parent CID invalid"},
      {"two create types", h + "createType=\"custom\"\n" + e, Code(KESTOR_INVALIDDISK),
       "Multiple create types specified."},
      {"ddb create type after create type", h + "ddb.createType=\"custom\"\n" + e,
       Code(KESTOR_INVALIDDISK), "Multiple create types specified."},
      {"unknown create type", "createType=\"bigDisk\"\n" + e, Code(KESTOR_INVALIDDISK),
       "Invalid create type."},
      {"nameless create type", "createType=\"\"\n" + e, Code(KESTOR_INVALIDDISK),
       "Invalid create type."},
      {"two parents", h + "parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n" + e,
       Code(KESTOR_INVALIDDISK), "Multiple parents specified."},
      {"two key IDs", h + "keyID=1\nkeyID=2\n" + e, Code(KESTOR_INVALIDDISK),
       "Multiple key IDs specified."},
      {"encryption keys unreadable", h + "encryptionKeys=\"not a key safe\"\n" + e,
       Code(KESTOR_KEYSAFE, KEYSAFE_ERROR_LOCATOR), "Error parsing encryption keys."},
      {"unknown encoding", h + "encoding=\"klingon\"\n" + e, Code(KESTOR_ENCODING),
       "Invalid encoding tag value in descriptor file."},
      {"filters", h + e + "ddb.iofilters = \"f\"\n", Code(KESTOR_INVALIDDISK),
       "Unsupported ddb entry."},
      {"filter copy", h + e + "DDB.IOFilters.Copy = \"f\"\n", Code(KESTOR_INVALIDDISK),
       "Unsupported ddb entry."},
      {"sidecars", h + e + "ddb.sidecars = \"s\"\n", Code(KESTOR_INVALIDDISK),
       "Unsupported ddb entry."},
      {"not a line of either kind", h + e + "RW 2048\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"unknown access word", h + "READWRITE 2048 FLAT \"x\" 0\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"count not a number", h + "RW 2O48 FLAT \"x\" 0\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"count past 64 bits", h + "RW 18446744073709551616 FLAT \"x\" 0\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"access word alone", h + "RW\n", Code(KESTOR_INVALIDDISK), "Wrong line format."},
      {"unclosed quote", h + e + "ddb.uuid = \"60 00 C2\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"comment not in the first column", h + e + "  # indented\n", Code(KESTOR_INVALIDDISK),
       "Wrong line format."},
      {"no extents", h, Code(KESTOR_INVALIDDISK), "Descriptor file contains no extents."},
      {"only comments", "# Disk DescriptorFile\n", Code(KESTOR_INVALIDDISK),
       "Descriptor file contains no extents."},
      {"empty file", "", Code(KESTOR_INVALIDDISK), "Descriptor file contains no extents."},
      {"unknown encoding in the data base", h + e + "ddb.encoding = \"klingon\"\n",
       Code(KESTOR_ENCODING), "Possible invalid line in descriptor"},
      {"parent not in its encoding", h + "encoding=\"UTF-8\"\nparentFileNameHint=\"\xff\"\n" + e,
       Code(KESTOR_ENCODING), "Possible invalid line in descriptor"},
      {"extent not in its encoding", h + "encoding=\"UTF-8\"\nRW 1 FLAT \"\xc3\x28\" 0\n",
       Code(KESTOR_ENCODING), "Possible invalid line in descriptor"},
      {"change track path not in its encoding",
       h + e + "encoding=\"UTF-8\"\nchangeTrackPath=\"\xe2\x82\"\n", Code(KESTOR_ENCODING),
       "Possible invalid line in descriptor"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    // Compares the whole value, so the key safe case must also return its detailed locator code.
    EXPECT_EQ(c.error, Parse(c.text));
    // The count must be exactly 1: a damaged text is reported once, and with the reason that
    // belongs to it.
    EXPECT_EQ(1, LogLines_Count(std::string("KESTOR-DSCPTR: Failed to parse descriptor file in "
                                            "normal mode: ") +
                                c.reason + "\n"));
  }
}

TEST_F(DescriptorTest, DataBaseKeysKeepTheLastValueAndRefusedOnesAreLogged) {
  EXPECT_EQ(Code(KESTOR_INVALIDDISK),
            Parse(std::string(kHeader) + kExtent + "ddb.sidecars = 'a b'\n"));
  EXPECT_EQ(1,
            LogLines_Count("KESTOR-DSCPTR: Unsupported ddb entry. ID='ddb.sidecars' Val='a b'\n"));
  /* A version 6 descriptor, as the writer makes one that holds them, keeps them. */
  std::string version6 = kHeader;
  // Replaces the nine characters of the version line in place. A second version line could not
  // simply be appended, as duplicates are refused.
  version6.replace(version6.find("version=1"), 9, "version=6");
  ASSERT_EQ(KESTOR_SUCCESS, Parse(version6 + kExtent + "ddb.sidecars = \"a,b.nelk\"\n"));
  EXPECT_EQ("a,b.nelk", Ddb("sidecars"));

  ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kHeader) + kExtent +
                                  "ddb.uuid = \"1\"\nddb.uuid = \"2\"\nddb.Uuid = \"3\"\n"));
  // The second uuid replaces the first, while Uuid is kept beside it: names in the data base are
  // case sensitive, although the ddb prefix is not.
  EXPECT_EQ("2", Ddb("uuid"));
  EXPECT_EQ("3", Ddb("Uuid"));

  EXPECT_EQ(Code(KESTOR_ENCODING),
            Parse(std::string(kHeader) + kExtent + "ddb.encoding = \"klingon\"\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: " + WinPath("disk.sprx") +
                              " : Invalid encoding tag in DDB.\n"));
}

TEST_F(DescriptorTest, LineEndsOfEveryKindParseAlikeAndANulByteEndsTheText) {
  const std::string lines[] = {"version=1", "CID=0000abcd", "createType=\"monolithicFlat\"",
                               "RW 2048 FLAT \"disk-flat.sprx\" 0", "ddb.uuid = \"u\""};
  // A lone CR, a lone LF and the pair must all give the same record. If the pair counted as two
  // ends, it would only add blank lines, which are skipped.
  for (const char *end : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    std::string text;
    for (const std::string &line : lines) {
      text += line + end;
    }
    // The NUL is added as a string of length 1, since a literal would end at it. The valid extent
    // line behind it would raise the count to 2 if reading went on.
    ASSERT_EQ(KESTOR_SUCCESS, Parse(text + std::string(1, '\0') + "RW 1 FLAT \"hidden.sprx\" 0\n"));
    EXPECT_EQ(1, info_->numExtents);
    EXPECT_EQ(0x0000abcdu, info_->cid);
    EXPECT_EQ("u", Ddb("uuid"));
  }
  /* Blank lines between CR LF pairs, and a last line without an end. */
  ASSERT_EQ(KESTOR_SUCCESS, Parse("version=1\r\n\r\n\r\n\t \r\ncreateType=\"monolithicFlat\"\r\n"
                                  "RW 7 FLAT \"x\" 0"));
  ASSERT_EQ(1, info_->numExtents);
  EXPECT_EQ(7u, info_->extents[0].sectors);
  EXPECT_STREQ("\"x\" 0", info_->extents[0].text);
}

TEST_F(DescriptorTest, ALineOfEightThousandOneHundredNinetyTwoCharactersIsRefusedWhole) {
  /* Split at the limit, the padded comment below would leave a second extent line behind. */
  const std::string hidden = "RW 1 FLAT \"hidden.sprx\" 0";
  // The # and the blanks fill exactly DESCRIPTOR_MAX_LINE characters, so the hidden extent line
  // would start right at the cut.
  std::string longComment = "#" + std::string(DESCRIPTOR_MAX_LINE - 1, ' ') + hidden + "\n";
  EXPECT_EQ(Code(KESTOR_INVALIDDISK), Parse(std::string(kHeader) + kExtent + longComment));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Failed to parse descriptor file in normal mode: "
                              "Line too long.\n"));
  /* Exactly at the limit, with or without an end, and longer than one read. */
  for (size_t length : {DESCRIPTOR_MAX_LINE, DESCRIPTOR_MAX_LINE + 1, size_t{40000}}) {
    SCOPED_TRACE(length);
    // The # counts towards the length, hence one x less.
    std::string line = "#" + std::string(length - 1, 'x');
    // Tries the long line as the last one without an end, and then in the middle with CR LF,
    // because the limit has to hold whether or not an end is ever found.
    EXPECT_EQ(Code(KESTOR_INVALIDDISK), Parse(std::string(kHeader) + kExtent + line));
    EXPECT_EQ(Code(KESTOR_INVALIDDISK), Parse(std::string(kHeader) + line + "\r\n" + kExtent));
  }
  /* One character less is a line; a CR LF pair may straddle two reads of 16 KiB. */
  std::string text = std::string(kHeader) + "#" + std::string(DESCRIPTOR_MAX_LINE - 2, 'x') + "\n";
  // Pads the text so that the CR is the last byte of the first 16384 and the LF the first byte of
  // the next read. With the 92 bytes of kHeader and the 8192 of the comment line, the text has
  // 8284 bytes. That leaves 16384 - 2 - 8284 = 8098 for the filler, and the line stays below the
  // limit.
  text += "#" + std::string(16384 - 2 - text.size(), 'y') + "\r";
  ASSERT_EQ(16384u, text.size());
  text += "\n" + std::string(kExtent);
  ASSERT_EQ(KESTOR_SUCCESS, Parse(text));
  EXPECT_EQ(1, info_->numExtents);
  // The key, the equals sign, the blanks and both quotes take 13 characters. With 8192 - 14 = 8178
  // for the value the line has 8191, the longest that is accepted.
  std::string value(DESCRIPTOR_MAX_LINE - 14, 'v');
  ASSERT_EQ(KESTOR_SUCCESS,
            Parse(std::string(kHeader) + kExtent + "ddb.long = \"" + value + "\"\n"));
  EXPECT_EQ(value, Ddb("long"));
}

TEST_F(DescriptorTest, AFailedReadFailsTheParseInsteadOfEndingTheText) {
  std::string text = std::string(kHeader) + kExtent;
  // Makes reading this one file fail with Windows error 23, which must come back in its translated
  // form below.
  ASSERT_TRUE(StandIn_WriteState("faults", "read 23 " + WinPath("disk.sprx") + "\n"));
  // A failed read must not look like the end of the file. A descriptor cut short at that point
  // could still parse, only with fewer extents.
  KestorError error = Parse(text);
  EXPECT_EQ(Kestor_Win32ErrorToKestor(23), error);
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Failed to parse descriptor file in normal mode: "
                              "Failed to read descriptor.\n"));
  /* The same text reads when the file does. */
  EXPECT_EQ(KESTOR_SUCCESS, Parse(text));
}

TEST_F(DescriptorTest, AnEmbeddedDescriptorIsReadFromItsAreaOnly) {
  std::string area = std::string(kHeader) + kExtent + "ddb.uuid = \"inside\"\n";
  // Fills the area up to 1024 bytes with zeros, so the text ends at the first NUL well before the
  // limit does.
  area.resize(1024, '\0');
  // One sector of other data comes first, so the text starts at offset 512. The line after the
  // area would replace the value of uuid if it were read, since the last value wins.
  std::string file = std::string(512, 'S') + area + "ddb.uuid = \"outside\"\n";
  ASSERT_EQ(KESTOR_SUCCESS, Parse(file, 0, nullptr, "disk.sprx", 512, 1024));
  EXPECT_EQ("inside", Ddb("uuid"));
  /* An area filled to its end has no NUL: the limit ends the text. */
  std::string full = std::string(kHeader) + kExtent + "ddb.uuid = \"full\"\n";
  // The limit equals the length of the text, so the next byte already belongs to the line that
  // must not be read.
  ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(512, 'S') + full + "ddb.uuid = \"beyond\"\n", 0,
                                  nullptr, "disk.sprx", 512, full.size()));
  EXPECT_EQ("full", Ddb("uuid"));
  /* A failure names the embedded descriptor. */
  EXPECT_EQ(Code(KESTOR_INVALIDDISK),
            Parse(std::string(512, 'S') + "bad line\n", 0, nullptr, "disk.sprx", 512, 1024));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Failed to parse embedded descriptor file in normal "
                              "mode: Wrong line format.\n"));
}

// For these two create types the first extent is the file that holds the descriptor, so its stored
// name is replaced by the name the file was opened under. A disk that has been renamed thus still
// finds its data. The second extent keeps the name from its line.
TEST_F(DescriptorTest, ASparseDiskWithItsDescriptorInsideNamesItsOwnFile) {
  for (const char *type : {"monolithicSparse", "streamOptimized"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(KESTOR_SUCCESS,
              Parse(std::string("version=1\ncreateType=\"") + type +
                        "\"\nRW 100 SPARSE \"elsewhere.sprx\"\nRW 100 SPARSE \"second.sprx\"\n",
                    0, nullptr, "mine.sprx"));
    EXPECT_STREQ("\"mine.sprx\"", info_->extents[0].text);
    EXPECT_STREQ("\"second.sprx\"", info_->extents[1].text);
  }
  // A flat disk has its data in a separate file, so the stored name stays even though the
  // descriptor's own name differs.
  ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kHeader) + kExtent, 0, nullptr, "mine.sprx"));
  EXPECT_STREQ("\"disk-flat.sprx\" 0", info_->extents[0].text);
}

TEST_F(DescriptorTest, QuotedValuesRunToTheirLastQuote) {
  struct Case {
    const char *line;
    const char *value;
  };
  // A quoted value starts after its first quote and ends before the last quote of the same kind.
  // In the fourth line this keeps the inner quotes and drops the word rest. Blanks inside quotes
  // are kept, while an unquoted value loses those around it. Only the first equals sign separates,
  // so a=b stays whole, and a missing value is stored as an empty string rather than left out.
  const Case kCases[] = {
      {"ddb.v = \"a b\"", "a b"},
      {"ddb.v = 'a b'", "a b"},
      {"ddb.v='a \"b\" c'", "a \"b\" c"},
      {"ddb.v = \"a\" trailing \"b\" rest", "a\" trailing \"b"},
      {"ddb.v =   plain value \t ", "plain value"},
      {"ddb.v = \" kept \"", " kept "},
      {"ddb.v = a=b", "a=b"},
      {"ddb.v =", ""},
      {"  ddb.v\t = \"x\"", "x"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kHeader) + kExtent + c.line + "\n"));
    EXPECT_EQ(c.value, Ddb("v"));
  }
}

TEST_F(DescriptorTest, DataBaseFormsOfTheHeaderKeysSetThemAndMarkTheRecordDirty) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse("version=1\nRW 5 FLAT \"x\" 0\nddb.createType = \"fullDevice\"\n"
                                  "ddb.parentFileName = \"base.sprx\"\n"));
  EXPECT_EQ(CREATETYPE_FULL_DEVICE, info_->createType);
  EXPECT_STREQ("base.sprx", info_->parentFileNameHint);
  // These keys belong in the header. The record takes their values out of the data base, no longer
  // agrees with the text it was read from, and is therefore dirty.
  EXPECT_TRUE(info_->dirty);
  EXPECT_EQ("(absent)", Ddb("createType"));
  EXPECT_EQ("(absent)", Ddb("parentFileName"));
}

// Unlike a second parent or create type, a second change track path is no error, and the last one
// wins.
TEST_F(DescriptorTest, ALaterChangeTrackPathReplacesTheEarlierOne) {
  ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kHeader) + kExtent +
                                  "changeTrackPath=\"one.sprx\"\nchangeTrackPath=\"two.sprx\"\n"));
  EXPECT_STREQ("two.sprx", info_->changeTrackPath);
}

TEST_F(DescriptorTest, StringsAreReadInTheDescriptorsEncoding) {
  /* The code page of the machine when nothing names one: 0xE9 is e-acute. */
  ASSERT_EQ(KESTOR_SUCCESS,
            Parse("version=1\ncreateType=\"monolithicFlat\"\nparentFileNameHint=\"caf\xe9.sprx\"\n"
                  "RW 1 FLAT \"\xe9t\xe9.sprx\" 0\nchangeTrackPath=\"\xe9-ctk.sprx\"\n"));
  // The record holds UTF-8 whatever the file uses, so each byte 0xE9 turns into the two bytes 0xC3
  // 0xA9.
  EXPECT_STREQ("caf\xc3\xa9.sprx", info_->parentFileNameHint);
  EXPECT_STREQ("\"\xc3\xa9t\xc3\xa9.sprx\" 0", info_->extents[0].text);
  EXPECT_STREQ("\xc3\xa9-ctk.sprx", info_->changeTrackPath);
  EXPECT_EQ(Unicode_LocalEncoding(), info_->encoding);
  EXPECT_FALSE(info_->encodingInHeader);
  // When the text names no encoding, the one assumed is entered in the data base, where it does
  // not depend on the machine's setting any longer.
  EXPECT_EQ(Unicode_EncodingEnumToName(Unicode_LocalEncoding()), Ddb("encoding"));
  /* The data base may name it instead. */
  ASSERT_EQ(KESTOR_SUCCESS, Parse(std::string(kHeader) +
                                  "RW 1 FLAT \"\xd0\xb4.sprx\" 0\nddb.encoding=\"UTF-8\"\n"));
  // The extent line stands before the line that names the encoding, so strings can be converted
  // only after the whole text has been read. Converted at once, the two bytes would have been
  // taken for two characters of the code page.
  EXPECT_STREQ("\"\xd0\xb4.sprx\" 0", info_->extents[0].text);
  EXPECT_EQ(UNICODE_ENCODING_UTF8, info_->encoding);
}

// Adds a ring that holds one password. The password is a known constant so that the tests can
// search texts and log for it.
class KeyRingTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring_));
    ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring_, kPassword, "AES-128"));
  }
  void TearDown() override {
    KeySafeUserRing_Destroy(ring_);
    DescriptorTest::TearDown();
  }
  /* An exported key safe sealed for the ring. */
  std::string SealedKeys() {
    CryptoKey *key = nullptr;
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(KEYSAFE_SUCCESS, KeySafe_Seal(ring_, &key, nullptr, &text, &length));
    std::string out = text;
    // The caller owns both results of the sealing. The text is copied first, because this call
    // wipes and frees it, and the key is released on its own.
    Util_ZeroFreeString(text);
    CryptoKey_Free(key);
    return out;
  }
  static constexpr const char *kPassword = "Pa55-imageW0rd";
  KeySafeUserRing *ring_ = nullptr;
};

TEST_F(KeyRingTest, EncryptionKeysWithoutADataKeyOpenOnlyWithoutIO) {
  std::string text =
      std::string(kHeader) + "keyID=0000002a\nencryptionKeys=\"" + SealedKeys() + "\"\n" + kExtent;
  // The ring is the right one for the key safe, but no data key was sealed with it. That is enough
  // to fail an open with I/O, while OPEN_NOIO keeps the key safe and the key ID in the record.
  EXPECT_EQ(Code(KESTOR_NEEDKEY), Parse(text, 0, ring_));
  EXPECT_EQ(1, LogLines_Count("KESTOR-DSCPTR: Failed to parse descriptor file in normal mode:  "
                              "Encryption key not available.\n"));
  ASSERT_EQ(KESTOR_SUCCESS, Parse(text, OPEN_NOIO, ring_));
  EXPECT_NE(nullptr, info_->keySafe);
  EXPECT_EQ(0x2au, info_->keyId);
}

TEST_F(KeyRingTest, AnImagePasswordReachesTheImageTextButNoComposedTextOrLogLine) {
  std::string text = std::string(kHeader) + "RDONLY 100 V2I \"image.v2i\"\n" +
                     "RDONLY 100 TIB\nRW 5 FLAT \"disk-flat.sprx\" 0\nbad = \"x\"\n";
  ASSERT_EQ(KESTOR_SUCCESS, Parse(text, 0, ring_));
  // The password follows the image's text after a line feed. The opener of the image can thus
  // split the two, but any code that prints this text has to cut it there.
  EXPECT_EQ(std::string("\"image.v2i\"\n") + kPassword, info_->extents[0].text);
  // A third-party line without a text gets no password either and stays null, and flat extents are
  // left alone.
  EXPECT_EQ(nullptr, info_->extents[1].text);
  EXPECT_STREQ("\"disk-flat.sprx\" 0", info_->extents[2].text);
  std::string composed = Compose();
  EXPECT_EQ(std::string::npos, composed.find(kPassword));
  // The composed line ends right after the quoted name, and the type is written with the writer's
  // general word instead of V2I.
  EXPECT_NE(std::string::npos, composed.find("RDONLY 100 THIRDPARTY \"image.v2i\"\n"));
  /* A clone's copy keeps it in memory only. */
  DescriptorInfo *copy = nullptr;
  DescriptorCopy(info_, &copy);
  // The copy has the complete text, password included, and is freed apart from the original.
  EXPECT_STREQ(info_->extents[0].text, copy->extents[0].text);
  DescriptorFree(copy);
  /* Text that fails its encoding is logged without it. */
  ASSERT_EQ(
      Code(KESTOR_ENCODING),
      Parse(std::string(kHeader) + "encoding=\"UTF-8\"\nRDONLY 100 SPF \"\xff.spf\"\n", 0, ring_));
  // The log has not been cleared since the test began, so this covers all the parses above, the
  // unknown entry and the failed encoding among them.
  EXPECT_EQ(0, LinesContaining(kPassword));
  /* A ring of a key, not a password, adds nothing. */
  KeySafeUserRing *keyRing = nullptr;
  ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&keyRing));
  ASSERT_EQ(KESTOR_SUCCESS, Parse(text, 0, keyRing));
  // No password was added to this ring, so the text ends at the closing quote, without a line
  // feed.
  EXPECT_STREQ("\"image.v2i\"", info_->extents[0].text);
  KeySafeUserRing_Destroy(keyRing);
}

}  // namespace
