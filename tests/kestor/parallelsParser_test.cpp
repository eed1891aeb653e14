/* The bundle descriptor parser: numbers in their three bases, snapshots and storages, damaged
 * descriptors refused, the storage walk (consecutive storages, a gap, a storage that does not
 * advance, an end past the disk) and parents along the snapshot chain. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestor/descriptorProbeFormats.h"
#include "objLibScratchTest.h"

namespace {

// A shot with this parent is the root of the chain, for which the parser reports no parent.
constexpr char kRoot[] = "{00000000-0000-0000-0000-000000000000}";

// The numbers are kept as text so that a case can also give a missing or malformed one.
struct Storage {
  std::string start;
  std::string end;
  std::string images; /* Image elements */
};

std::string ImageXml(const std::string &guid, const std::string &file,
                     const std::string &type = "Compressed") {
  return "<Image><GUID>" + guid + "</GUID><Type>" + type + "</Type><File>" + file +
         "</File></Image>";
}

// Builds the XML by plain joining, without escaping, so a case can insert broken parts. The extra
// text lands inside Disk_Parameters, and storages appear in the order given, which the
// out-of-order case relies on.
std::string Descriptor(const std::string &diskSize, const std::vector<Storage> &storages,
                       const std::string &shots, const std::string &extra = "") {
  std::string xml = "<?xml version=\"1.0\"?><Parallels_disk_image><Disk_Parameters><Disk_size>" +
                    diskSize +
                    "</Disk_size><Cylinders>2</Cylinders><Heads>16</Heads><Sectors>63</Sectors>" +
                    extra + "</Disk_Parameters><StorageData>";
  for (const Storage &storage : storages) {
    xml += "<Storage><Start>" + storage.start + "</Start><End>" + storage.end +
           "</End><Blocksize>2048</Blocksize>" + storage.images + "</Storage>";
  }
  return xml + "</StorageData><Snapshots>" + shots + "</Snapshots></Parallels_disk_image>";
}

std::string Shot(const std::string &guid, const std::string &parent) {
  return "<Shot><GUID>" + guid + "</GUID><ParentGUID>" + parent + "</ParentGUID></Shot>";
}

/* One root snapshot "{a}" in one storage [0, 2048) of a.hds. */
std::string Simple(const std::string &diskSize = "2048", const std::string &extra = "") {
  // The storage always ends at 2048, whatever the disk size. Parsing still succeeds with size 0,
  // because the two are compared only in the storage walk.
  return Descriptor(diskSize, {{"0", "2048", ImageXml("{a}", "a.hds")}}, Shot("{a}", kRoot), extra);
}

class ParallelsParserTest : public ObjLibScratchTest {
 protected:
  void TearDown() override {
    // Also runs after a refused parse or with a parser that was never filled, so freeing has to
    // accept an empty parser.
    ParallelsParserFree(&parser_);
    ObjLibScratchTest::TearDown();
  }
  bool Parse(const std::string &xml) {
    // Tests parse many descriptors in a row, so the previous result is released first. The zeroed
    // initial value makes the first call harmless.
    ParallelsParserFree(&parser_);
    WriteScratch("DiskDescriptor.xml", xml);
    return ParallelsParserParse((WinScratch() + "\\DiskDescriptor.xml").c_str(), &parser_);
  }
  /* The walk's storages as "start-end file" texts; "refused" when it fails. */
  std::string Walk(const std::string &file) {
    ParallelsLinkInfo *links = nullptr;
    uint32_t count = 0;
    // The file name selects the snapshot: the walk returns the images of the snapshot that this
    // file belongs to, one for each storage. A failure must leave the list null, since nobody
    // frees it then.
    if (!ParallelsParserGetLinkInfo(&parser_, file.c_str(), &links, &count)) {
      EXPECT_EQ(links, nullptr);
      return "refused";
    }
    std::string out;
    for (uint32_t i = 0; i < count; i++) {
      // A successful walk without storages gives an empty text, which stays distinct from
      // "refused".
      out += (i > 0 ? " " : "") + std::to_string(links[i].start) + "-" +
             std::to_string(links[i].end) + " " + links[i].file;
    }
    ParallelsParserFreeLinkInfo(links, count);
    return out;
  }
  std::string Parent(const std::string &guid) {
    char *parent = nullptr;
    // Three outcomes are kept apart: a failed lookup, success with a null name for the root, and
    // success with a file name that the caller frees.
    if (!ParallelsParserGetParent(&parser_, guid.c_str(), &parent)) {
      return "refused";
    }
    std::string out = parent != nullptr ? parent : "(none)";
    free(parent);
    return out;
  }
  ParallelsParser parser_ = {};
};

TEST_F(ParallelsParserTest, NumbersAreReadInTheirBases) {
  struct Case {
    const char *text;
    bool parses;
    uint64_t diskSize;
  };
  // 0x or 0X means hexadecimal and a leading 0 octal, so "010" is 8 and "09" is no number. The
  // whole text must be used up, which refuses "2048abc". 4294967293, that is 2^32 - 3, still
  // passes, while the next value up does not.
  const Case kCases[] = {
      {"2048", true, 2048},     {"0x200000", true, 2097152},
      {"0X10", true, 16},       {"010", true, 8},
      {"0", true, 0},           {"4294967293", true, 4294967293},
      {"2048abc", false, 0},    {"0x", false, 0},
      {"09", false, 0},         {"4294967296", false, 0},
      {"", false, 0},           {"-1", false, 0},
      {"4294967294", false, 0}, /* at the unset marks */
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Parse(Simple(c.text)), c.parses);
    if (c.parses) {
      EXPECT_EQ(parser_.diskSize, c.diskSize);
      EXPECT_EQ(parser_.cylinders, 2u);
      EXPECT_EQ(parser_.heads, 16u);
      EXPECT_EQ(parser_.sectors, 63u);
      // Padding is optional and reads as 0 when the element is absent; below, 0x3f gives 63.
      EXPECT_EQ(parser_.padding, 0u);
    }
  }
  ASSERT_TRUE(Parse(Simple("2048", "<Padding>0x3f</Padding>")));
  EXPECT_EQ(parser_.padding, 63u);
}

TEST_F(ParallelsParserTest, DamagedDescriptorsAreRefused) {
  // Sound parts to build the cases from, so that a refusal comes from the damage a case names and
  // not from its surroundings.
  const std::string a = ImageXml("{a}", "a.hds");
  const std::string shot = Shot("{a}", kRoot);
  struct Case {
    const char *name;
    std::string xml;
  };
  // GUIDs are compared without regard to case, so "{A}" repeats "{a}". A repeat is refused even
  // when its parent differs. The overlong GUID has 1102 characters with its braces.
  const Case kCases[] = {
      {"not XML", "<Parallels_disk_image><Disk_Parameters>"},
      {"empty file", ""},
      {"no disk parameters", "<x><StorageData/><Snapshots/></x>"},
      {"no sectors",
       "<x><Disk_Parameters><Disk_size>1</Disk_size><Cylinders>1</Cylinders><Heads>1</Heads>"
       "</Disk_Parameters><StorageData><Storage><Start>0</Start><End>1</End><Blocksize>1"
       "</Blocksize>" +
           a + "</Storage></StorageData><Snapshots>" + shot + "</Snapshots></x>"},
      {"two shots of one GUID", Descriptor("2048", {{"0", "2048", a}}, shot + Shot("{a}", "{b}"))},
      {"the same GUID in another case",
       Descriptor("2048", {{"0", "2048", a}}, shot + Shot("{A}", kRoot))},
      {"no shot", Descriptor("2048", {{"0", "2048", a}}, "")},
      {"shot without a parent",
       Descriptor("2048", {{"0", "2048", a}}, "<Shot><GUID>{a}</GUID></Shot>")},
      {"no storage", Descriptor("2048", {}, shot)},
      {"storage without an image", Descriptor("2048", {{"0", "2048", ""}}, shot)},
      {"storage without an end", Descriptor("2048", {{"0", "", a}}, shot)},
      {"image without a file",
       Descriptor("2048", {{"0", "2048", "<Image><GUID>{a}</GUID><Type>Plain</Type></Image>"}},
                  shot)},
      {"a GUID too long for the map",
       Descriptor("2048", {{"0", "2048", a}}, Shot("{" + std::string(1100, 'g') + "}", kRoot))},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.xml));
    // A refused parse must leave no bundle behind, whichever stage it failed at.
    EXPECT_EQ(parser_.bundle, nullptr);
  }
  EXPECT_FALSE(ParallelsParserParse((WinScratch() + "\\missing.xml").c_str(), &parser_));
}

TEST_F(ParallelsParserTest, TheStorageWalkFollowsConsecutiveStoragesToTheDiskSize) {
  const std::string shot = Shot("{a}", kRoot);
  struct Case {
    const char *name;
    std::string diskSize;
    std::vector<Storage> storages;
    std::string walk;
  };
  // The walk starts at 0 and looks for the storage that starts where the last one ended, until the
  // disk size is reached. With a gap, 1000 is wanted but only 1001 exists. The storages 0-1000,
  // 1000-500 and 500-2048 do link up, yet are refused, because each end must lie beyond its start.
  // An end of 2048 on a disk of 2000 simply finishes the walk.
  const Case kCases[] = {
      {"two storages",
       "2048",
       {{"0", "1000", ImageXml("{a}", "a0.hds")}, {"1000", "2048", ImageXml("{a}", "a1.hds")}},
       "0-1000 a0.hds 1000-2048 a1.hds"},
      {"listed out of order",
       "2048",
       {{"1000", "2048", ImageXml("{a}", "a1.hds")}, {"0", "1000", ImageXml("{a}", "a0.hds")}},
       "0-1000 a0.hds 1000-2048 a1.hds"},
      {"a gap",
       "2048",
       {{"0", "1000", ImageXml("{a}", "a0.hds")}, {"1001", "2048", ImageXml("{a}", "a1.hds")}},
       "refused"},
      {"a storage that does not advance",
       "2048",
       {{"0", "0", ImageXml("{a}", "a0.hds")}},
       "refused"},
      {"a storage that ends before it starts",
       "2048",
       {{"0", "1000", ImageXml("{a}", "a0.hds")},
        {"1000", "500", ImageXml("{a}", "a1.hds")},
        {"500", "2048", ImageXml("{a}", "a2.hds")}},
       "refused"},
      {"an end past the disk", "2000", {{"0", "2048", ImageXml("{a}", "a0.hds")}}, "0-2048 a0.hds"},
      {"disk size 0", "0", {{"0", "2048", ImageXml("{a}", "a0.hds")}}, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The parser accepts all of these layouts; gaps and storages running backwards are found only
    // by the walk.
    ASSERT_TRUE(Parse(Descriptor(c.diskSize, c.storages, shot)));
    EXPECT_EQ(Walk("a0.hds"), c.walk);
  }
  // The parser still holds the disk of size 0, whose walk is empty for a known file. An unknown
  // file is refused all the same, so the lookup does not depend on there being anything to walk.
  EXPECT_EQ(Walk("other.hds"), "refused");
}

TEST_F(ParallelsParserTest, ParentsFollowTheSnapshotChain) {
  // {a} the root, {b} its child, {c} a child whose parent has no image.
  std::vector<Storage> storages = {
      {"0", "1000",
       ImageXml("{a}", "a0.hds") + ImageXml("{b}", "b0.hds", "Compressed") +
           ImageXml("{c}", "c0.hds")},
      {"1000", "2048",
       ImageXml("{a}", "a1.hds") + ImageXml("{b}", "b1.hds") + ImageXml("{c}", "c1.hds")}};
  ASSERT_TRUE(Parse(
      Descriptor("2048", storages, Shot("{a}", kRoot) + Shot("{b}", "{a}") + Shot("{c}", "{z}"))));
  // Asking with the file of the second storage still gives the walk from 0, and only with images
  // of "{b}", although each storage lists three.
  EXPECT_EQ(Walk("b1.hds"), "0-1000 b0.hds 1000-2048 b1.hds");
  EXPECT_EQ(Parent("{a}"), "(none)");
  std::string parent = Parent("{b}");
  // The parent snapshot has one file in each storage, and either of them identifies it, so the
  // test does not fix which one is returned.
  EXPECT_TRUE(parent == "a0.hds" || parent == "a1.hds") << parent;
  // "{c}" names a parent that appears nowhere else. That is a failure and must not look like the
  // root's missing parent.
  EXPECT_EQ(Parent("{c}"), "refused");
  EXPECT_EQ(Parent("{unknown}"), "refused");
}

}  // namespace
