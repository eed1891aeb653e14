/* Disk creation: each create type built here and its layout, the refusals, the file names and
 * fields of create records, the post-create keys, clean-up after a failed post-create, and a
 * "fullDevice" disk made as the hot-add transport makes it. */
#include "kestor/kestorCreate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "diskSupport.h"
#include "keySafe/keySafe.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorUnlink.h"
#include "partition/partition.h"
#include "partition/partitionFixture.h"
#include "win32/standinState.h"

namespace {

// Given as the extent index, this asks for a name without a number: base-flat.sprx, where index 0
// would put 001 after the word.
constexpr uint32_t kNoIndex = 0xFFFFFFFF;

// Base of the disk fixtures below: it builds parameters for disks in the scratch directory and
// checks the made disks through real opens, writes and reads.
class KestorCreateTest : public DiskTest {
 protected:
  // The result holds a bare pointer into path_, so it is good only until path_ changes, for
  // instance by the next call of Param. Fields not set here stay zero, among them grain,
  // allocation and extentSizeLimit; a sparse type is refused with a zero grain, so its tests must
  // set one. Adapter 3 is the one stored as "lsilogic".
  KestorCreateParam Param(uint32_t type, uint64_t capacity, const std::string &name = "disk.sprx") {
    path_ = Path(name);
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = type;
    param.descriptorPath = path_.c_str();
    param.capacity = capacity;
    return param;
  }
  // Bytes, not sectors, so callers multiply by 512. A missing file makes file_size throw, which
  // fails the test rather than passing for an empty file.
  uint64_t Size(const std::string &name) const {
    return std::filesystem::file_size(Scratch() + "/" + name);
  }
  /* Writes a pattern through the disk and reads it back. */
  void RoundTrip(const std::string &name, uint64_t sector, uint32_t flags = OPEN_LOCK) {
    KestorHandle *handle = nullptr;
    // A failed ASSERT leaves this helper alone; the calling test goes on. On the normal path the
    // handle is closed before the return, so a caller may delete the disk right afterwards.
    ASSERT_EQ(Kestor_OpenByPath(Path(name).c_str(), flags, 0, &handle), KESTOR_SUCCESS);
    std::string data = Pattern('w', sector, 4);
    EXPECT_EQ(Kestor_WriteSectors(handle, sector, 4, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    // Filled with '?' so that a read which reports success but delivers nothing can't pass for the
    // pattern.
    std::string back(data.size(), '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, sector, 4, back.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  std::string path_;
};

TEST(KestorCreateNamesTest, FileNamesInsertTheirWordBeforeTheExtension) {
  struct Case {
    std::string made;
    std::string expected;
  };
  // The naming functions return a malloc'ed string that the caller must free; this copies it and
  // frees it at once, so the table below owns plain strings.
  auto take = [](char *text) {
    std::string out = text;
    free(text);
    return out;
  };
  // Indexes count from 0 and names from 1: extent index 0 gives s001 and index 2 gives f003, while
  // split index 1 gives -02 and index 9 gives -10. Split index 0 is the unchanged name. Only a dot
  // in the last path component starts an extension, so C:\d.x\base gets its word at the very end.
  // With base.ext.REDO the number goes before .ext, not before .REDO.
  const Case kCases[] = {
      {take(KestorExtentFileName("C:\\d\\base.sprx", kNoIndex, "flat")), "C:\\d\\base-flat.sprx"},
      {take(KestorExtentFileName("C:\\d\\base.sprx", 0, "s")), "C:\\d\\base-s001.sprx"},
      {take(KestorExtentFileName("C:\\d\\base.sprx", 1, "s")), "C:\\d\\base-s002.sprx"},
      {take(KestorExtentFileName("C:\\d.x\\base", 2, "f")), "C:\\d.x\\base-f003"},
      {take(KestorExtentFileName("C:\\d\\base.sprx", kNoIndex, "pt")), "C:\\d\\base-pt.sprx"},
      {take(KestorSplitExtentName("C:\\d\\base.ext.REDO", 0)), "C:\\d\\base.ext.REDO"},
      {take(KestorSplitExtentName("C:\\d\\base.ext.REDO", 1)), "C:\\d\\base-02.ext.REDO"},
      {take(KestorSplitExtentName("C:\\d\\base.dsk", 9)), "C:\\d\\base-10.dsk"},
      {take(KestorTypeFileName(CREATETYPE_ZRFS_SPARSE, "C:\\d\\v.sprx")), "C:\\d\\v-delta.sprx"},
      {take(KestorTypeFileName(CREATETYPE_SE_SPARSE, "C:\\d\\v.sprx")), "C:\\d\\v-sesparse.sprx"},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(c.made, c.expected);
  }
  // This type has no single type file, and asking for its name ends the process. EXPECT_DEATH runs
  // the statement in a child process, so the remaining tests still run.
  EXPECT_DEATH(free(KestorTypeFileName(CREATETYPE_2GB_FLAT, "v.sprx")), "NOT_IMPLEMENTED");
}

TEST(KestorCreateFieldsTest, FieldsFollowTheCreateType) {
  // A custom disk answers from its extents: the capacity is their sum, 10 + 30 = 40, not the 2 in
  // the parameters, and the name is the first extent's backing file.
  ExtentCreateParam extents[2] = {};
  extents[0].length = 10;
  extents[0].backingFile = const_cast<char *>("first.img");
  extents[1].length = 30;
  struct Case {
    uint32_t type;
    uint32_t asked;
    uint32_t done;
    uint64_t capacity;
    const char *name;
    uint32_t grain;
  };
  // The second and third columns are bit masks: what the request asks and what the type grants.
  // Bits 1, 2 and 4 fetch capacity, name and grain; 8 and 32 store a capacity and a grain. A type
  // drops the bits it has no use for: a flat disk asked for 1 and 4 grants 1, and a plugin disk
  // grants none.
  const Case kCases[] = {
      {CREATETYPE_CUSTOM, 1 | 2 | 4 | 8, 1 | 2, 40, "first.img", 0},
      {CREATETYPE_MONOLITHIC_SPARSE, 1 | 2 | 4, 1 | 2 | 4, 2, "d.sprx", 64},
      {CREATETYPE_MONOLITHIC_SPARSE, 1 | 8 | 32 | 4, 8 | 32, 0, nullptr, 0},
      {CREATETYPE_MONOLITHIC_FLAT, 1 | 4, 1, 2, nullptr, 0},
      {CREATETYPE_FULL_DEVICE, 1 | 2 | 4, 2, 0, "d.sprx", 0},
      {CREATETYPE_ZRFS, 4, 4, 0, nullptr, 7},
      {CREATETYPE_PLUGIN, 1 | 2 | 4, 0, 0, nullptr, 0},
      {CREATETYPE_VHDX, 1 | 2 | 4, 0, 0, nullptr, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.asked);
    KestorCreateParam param = {};
    param.createType = c.type;
    param.capacity = c.type == CREATETYPE_CUSTOM ? 2 : 2;
    param.extents = c.type == CREATETYPE_CUSTOM ? extents : nullptr;
    param.descriptorPath = c.type == CREATETYPE_CUSTOM ? nullptr : "d.sprx";
    param.grain = 64;
    param.cowGranularity = 7;
    // The values 99, "x" and 5 are input for the storing bits. For fetches they are also leftovers
    // that must vanish: a field that wasn't granted has to come back as 0 or null, as the name
    // does for the flat type.
    KestorCreateParamRequest request = {c.asked, 99, "x", 5};
    KestorCreateParamFields(&param, &request);
    EXPECT_EQ(request.flags, c.done);
    // Reached by the row that asks 1, 4, 8 and 32. The request's 99 and 5 land in the parameters,
    // and bits 1 and 4 drop out of the granted mask.
    if ((c.done & 8) != 0) {
      EXPECT_EQ(param.capacity, 99u) << "a set wins over the get";
      EXPECT_EQ(param.grain, 5u);
      continue;
    }
    EXPECT_EQ(request.capacity, c.capacity);
    EXPECT_STREQ(request.name, c.name);
    EXPECT_EQ(request.grain, c.grain);
  }
}

TEST_F(KestorCreateTest, FlatLayoutsMakeTheirFilesAndFirstKeys) {
  struct Case {
    uint32_t type;
    uint32_t allocation;
    uint64_t limit;
    std::vector<std::pair<std::string, uint64_t>> files; /* extent files and their sectors */
    bool thin;
  };
  // Allocation 1 marks the disk thin and 5 does not, yet both files must have the full length, 250
  // x 512 = 128000 bytes. A limit of 100 cuts 250 sectors into 100, 100 and 50.
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_FLAT, 5, 0, {{"disk-flat.sprx", 250}}, false},
      {CREATETYPE_MONOLITHIC_FLAT, 1, 0, {{"disk-flat.sprx", 250}}, true},
      {CREATETYPE_2GB_FLAT, 5, 100, {{"disk-f001.sprx", 100}, {"disk-f002.sprx", 100},
                                     {"disk-f003.sprx", 50}}, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << " allocation " << c.allocation);
    KestorCreateParam param = Param(c.type, 250);
    param.allocation = c.allocation;
    param.extentSizeLimit = c.limit;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    std::string text = ReadScratch("disk.sprx");
    // Two records of each extent have to agree: the length of its file in bytes and the sector
    // count on its descriptor line.
    for (const auto &[file, sectors] : c.files) {
      EXPECT_EQ(Size(file), sectors * 512) << file;
      EXPECT_NE(text.find("RW " + std::to_string(sectors) + " FLAT \"" + file + "\" 0"),
                std::string::npos)
          << text;
    }
    // A new base disk starts with fffffffe as its content ID; ffffffff as the parent's ID stands
    // for no parent.
    EXPECT_EQ(StoredHeader("disk.sprx", "CID"), "fffffffe");
    EXPECT_EQ(StoredHeader("disk.sprx", "parentCID"), "ffffffff");
    EXPECT_NE(text.find(std::string("createType=\"") +
                        KestorCreateTypeNameRef(static_cast<int32_t>(c.type)) + "\""),
              std::string::npos);
    EXPECT_EQ(StoredKey("disk.sprx", "adapterType"), "lsilogic");
    EXPECT_EQ(StoredKey("disk.sprx", "virtualHWVersion"), "13");
    EXPECT_NE(StoredKey("disk.sprx", "geometry.sectors"), "(absent)");
    EXPECT_NE(StoredKey("disk.sprx", "geometry.heads"), "(absent)");
    EXPECT_EQ(StoredKey("disk.sprx", "longContentID").size(), 32u);
    EXPECT_EQ(StoredKey("disk.sprx", "uuid").size(), 47u);
    EXPECT_EQ(StoredKey("disk.sprx", "thinProvisioned"), c.thin ? "1" : "(absent)");
    // Sectors 240 to 243 lie near the end on purpose: in the split layout they fall into the third
    // file, which holds sectors 200 to 249.
    RoundTrip("disk.sprx", 240);
    // The delete also clears the way for the next row, which uses the same names; creation refuses
    // an extent file that is already there.
    ASSERT_EQ(Kestor_UnlinkDisk(path_.c_str(), nullptr), KESTOR_SUCCESS);
    EXPECT_TRUE(Files().empty()) << "the delete removes every file";
  }
}

/* A little-endian field of a file's bytes. */
uint64_t FileField(const std::string &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    // The first byte is the lowest: 80 00 00 00 with width 4 gives 0x80 = 128. The cast through
    // uint8_t keeps a char of 0x80 or more from being sign-extended over the higher bytes. Width
    // may be at most 8, or the shift would pass 64 bits. at() throws if the file ends too early.
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
  }
  return value;
}

TEST_F(KestorCreateTest, SparseLayoutsMakeTheirFilesAndFirstKeys) {
  struct Case {
    uint32_t type;
    uint64_t capacity;
    uint64_t limit;
    std::vector<std::pair<std::string, uint64_t>> files; /* extent files and their sectors */
    uint64_t flags;          /* of the first extent's header */
    uint64_t descriptorSize; /* its embedded area */
  };
  // The split disk has a full first piece and the exact rest in the second, 5000000 - 4194304 =
  // 805696 sectors. That rest is no multiple of the grain (6294 x 128 + 64), and the header must
  // keep it unrounded. A limit of 0 goes with the layouts of one file.
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, 250, 0, {{"disk.sprx", 250}}, 0x3, 20},
      {CREATETYPE_STREAM_OPTIMIZED, 250, 0, {{"disk.sprx", 250}}, 0x30001, 20},
      {CREATETYPE_2GB_SPARSE, 5000000, 4194304,
       {{"disk-s001.sprx", 4194304}, {"disk-s002.sprx", 805696}}, 0x3, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type);
    KestorCreateParam param = Param(c.type, c.capacity);
    param.grain = 128;
    param.extentSizeLimit = c.limit;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS)
        << testing::PrintToString(LogLines_All());
    std::vector<std::string> expected = {"disk.sprx"};
    for (const auto &[file, sectors] : c.files) {
      // In the one-file layouts the extent is the descriptor file itself; adding it again would
      // put disk.sprx into the expected list twice.
      if (file != "disk.sprx") {
        expected.push_back(file);
      }
    }
    // Files() is compared as an ordered list. disk-s001.sprx sorts before disk.sprx because '-'
    // comes before '.', so the descriptor, pushed first, has to move to the end.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
    // For the one-file layouts this is the whole extent, binary header included, with the
    // descriptor text embedded in it. The searches below work on both forms because std::string
    // carries zero bytes.
    std::string text = ReadScratch("disk.sprx");
    for (const auto &[file, sectors] : c.files) {
      std::string extent = ReadScratch(file);
      // The header is packed: 8-byte fields start at 12, 20, 28 and 36, so they are put together
      // byte by byte instead of through an aligned struct.
      EXPECT_EQ(FileField(extent, 0, 4), 0x53505258u) << file;
      EXPECT_EQ(FileField(extent, 8, 4), c.flags) << file;
      EXPECT_EQ(FileField(extent, 12, 8), sectors) << file;
      EXPECT_EQ(FileField(extent, 20, 8), 128u) << file;
      // The place of the embedded area is 1 when there is one and 0 when its size is 0, as in the
      // split pieces, whose descriptor is a file of its own.
      EXPECT_EQ(FileField(extent, 28, 8), c.descriptorSize != 0 ? 1u : 0u) << file;
      EXPECT_EQ(FileField(extent, 36, 8), c.descriptorSize) << file;
      EXPECT_NE(text.find("RW " + std::to_string(sectors) + " SPARSE \"" + file + "\""),
                std::string::npos)
          << text;
    }
    EXPECT_NE(text.find(std::string("createType=\"") +
                        KestorCreateTypeNameRef(static_cast<int32_t>(c.type)) + "\""),
              std::string::npos);
    EXPECT_EQ(StoredHeader("disk.sprx", "CID"), "fffffffe");
    EXPECT_EQ(StoredKey("disk.sprx", "adapterType"), "lsilogic");
    EXPECT_EQ(StoredKey("disk.sprx", "longContentID").size(), 32u);
    EXPECT_EQ(StoredKey("disk.sprx", "thinProvisioned"), "(absent)");
    // The end of the disk comes first, then its start. With 250 sectors, 246 to 249 lie in the
    // second grain, which the capacity cuts short (128 to 249); in the split disk the two calls
    // reach the last and the first piece.
    RoundTrip("disk.sprx", c.capacity - 4);
    RoundTrip("disk.sprx", 0);
    ASSERT_EQ(Kestor_UnlinkDisk(path_.c_str(), nullptr), KESTOR_SUCCESS);
    EXPECT_TRUE(Files().empty()) << "the delete removes every file";
  }
}

TEST_F(KestorCreateTest, ALegacySparseDiskIsMadeOfLegacyPiecesOverWholeCylinders) {
  /* BusLogic: 255 x 63 cylinders, so 261 of them; one full piece and 709 sectors. */
  KestorCreateParam param = Param(CREATETYPE_LEGACY_SPARSE, 0x3ff800 + 5000);
  // The capacity is cut down to whole cylinders: 4197256 / (255 x 63) gives 261, hence 4192965
  // sectors, and 4291 of those asked for are dropped. The first piece takes 0x3ff800 = 4192256 of
  // them, which leaves the 709 of the second.
  param.adapterType = 2;
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS)
      << testing::PrintToString(LogLines_All());
  // Both files are pieces: the first bears the given path itself and numbering starts at 02, so
  // there is no separate descriptor file.
  EXPECT_EQ(Files(), (std::vector<std::string>{"disk-02.sprx", "disk.sprx"}));
  struct Piece {
    const char *file;
    uint64_t sectors;
  };
  for (const Piece &p : {Piece{"disk.sprx", 0x3ff800}, Piece{"disk-02.sprx", 709}}) {
    std::string piece = ReadScratch(p.file);
    EXPECT_EQ(FileField(piece, 0, 4), 0x44574F43u) << p.file;
    EXPECT_EQ(FileField(piece, 12, 4), p.sectors) << p.file;
  }
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_OpenByPathAndInfo(path_.c_str(), OPEN_LOCK, 0, &handle, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->capacity, 261u * 255 * 63);
  EXPECT_EQ(info->createType, static_cast<uint32_t>(CREATETYPE_LEGACY_SPARSE));
  Kestor_FreeInfo(info);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  // The four sectors straddle the edge between the pieces, two in each file.
  RoundTrip("disk.sprx", 0x3ff800 - 2);
  ASSERT_EQ(Kestor_UnlinkDisk(path_.c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(Files().empty());

  struct Refusal {
    uint32_t adapter;
    uint64_t capacity;
    const char *line;
  };
  // Adapter 3, accepted for the other layouts, is refused for this one. The size limit depends on
  // the adapter: the row for adapter 2 asks for about twice the capacity that adapter 1 is
  // refused. The disk above has to be deleted first, as each row expects an empty directory.
  const Refusal kRefusals[] = {
      {3, 100000, "KESTOR-LIB_CREATE   : Invalid adapter type (3)\n"},
      {1, 0x10000001, "KESTOR-LIB_CREATE   : Too big a disk for legacy use (268435457)\n"},
      {2, 0x20000001, "KESTOR-LIB_CREATE   : Too big a disk for legacy use (536870913)\n"},
      {1, 1000, "KESTOR-LIB_CREATE   : Disk is too small\n"},
  };
  for (const Refusal &r : kRefusals) {
    SCOPED_TRACE(r.line);
    LogLines_Clear();
    param.adapterType = r.adapter;
    param.capacity = r.capacity;
    EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_INVAL);
    EXPECT_EQ(LogLines_Count(r.line), 1);
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(KestorCreateTest, ASparseDiskWithoutAValidGrainIsRefusedAndLeavesNoFile) {
  // 100 is no power of two; 4 is one and is refused as well, so that alone is not enough. 0 is
  // what Param leaves, which means there is no default grain for a new sparse disk.
  for (uint32_t grain : {0u, 4u, 100u}) {
    SCOPED_TRACE(grain);
    KestorCreateParam param = Param(CREATETYPE_MONOLITHIC_SPARSE, 250);
    param.grain = grain;
    EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_INVAL);
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(KestorCreateTest, CustomExtentsAreTakenAsGivenAndGeometryMayBeGiven) {
  WriteFlat("old.img", 'o', 20);
  ExtentCreateParam extents[2] = {};
  // Named by file name alone and found beside the descriptor, while the second extent gives its
  // full path. The create field stays false from the zero initialisation, so this file must exist
  // and is taken over with its contents.
  extents[0].backingFile = const_cast<char *>("old.img");
  extents[0].perm = 2;
  extents[0].length = 20;
  extents[0].type = EXTENT_TYPE_FLAT;
  // The extent keeps a bare pointer to these characters, so the string has to live until
  // Kestor_Create has returned.
  std::string fresh = Path("new.img");
  extents[1].backingFile = fresh.data();
  extents[1].perm = 2;
  extents[1].length = 12;
  extents[1].create = true;
  extents[1].type = EXTENT_TYPE_FLAT;
  extents[1].allocate = 5;
  // The 2 does not bound the disk: the extents add up to 32 sectors, and sector 19 is read below.
  KestorCreateParam param = Param(CREATETYPE_CUSTOM, 2);
  param.extents = extents;
  param.adapterType = 5;
  // A given geometry is stored as it stands. 7 x 2 x 3 is 42 and the extents hold 32 sectors, so
  // the two are not matched with each other.
  param.geometry[0] = 7;
  param.geometry[1] = 2;
  param.geometry[2] = 3;
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("old.img"), Pattern('o', 0, 20)) << "a reused file is kept";
  EXPECT_EQ(Size("new.img"), 12u * 512);
  EXPECT_EQ(StoredKey("disk.sprx", "adapterType"), "(absent)") << "adapter 5 writes none";
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.cylinders"), "7");
  EXPECT_EQ(StoredKey("disk.sprx", "geometry.sectors"), "3");
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  std::string back(512, '?');
  // Sector 19 is the last of the reused file, read through the new descriptor.
  EXPECT_EQ(Kestor_ReadSectors(handle, 19, 1, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(back, SectorPattern('o', 19));
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
}

TEST_F(KestorCreateTest, AnEncryptedDiskTakesAKeyOfTheRing) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
  // The leading 1 asks for encryption; the ring supplies the key that seals the disk. The
  // structure holds the ring by pointer, so a password added later is seen by the second creation,
  // which reuses the same parameters.
  KestorCreateEncryption encryption = {1, nullptr, ring, nullptr};
  KestorCreateParam param = Param(CREATETYPE_MONOLITHIC_FLAT, 64);
  param.allocation = 5;
  param.encryption = &encryption;
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_NOKEY) << "an empty ring";
  EXPECT_TRUE(Files().empty());
  ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "secret", "AES-128"), KEYSAFE_SUCCESS);
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  std::string text = ReadScratch("disk.sprx");
  EXPECT_NE(text.find("encryptionKeys=\""), std::string::npos) << text;
  KestorHandle *handle = nullptr;
  EXPECT_NE(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS)
      << "the key needs the ring";
  // The open call takes the ring as a 64-bit number, hence the cast; 0 stands for no ring, as in
  // the failing open just above.
  ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, reinterpret_cast<uint64_t>(ring), &handle),
            KESTOR_SUCCESS);
  std::string data = Pattern('e', 3, 2);
  EXPECT_EQ(Kestor_WriteSectors(handle, 3, 2, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  std::string back(data.size(), '?');
  EXPECT_EQ(Kestor_ReadSectors(handle, 3, 2, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  // Looks for the first 64 bytes of the pattern in the raw extent file. Finding them would mean
  // that the write went past the cipher, even though the read back through the disk was right.
  EXPECT_EQ(ReadScratch("disk-flat.sprx").find(data.substr(0, 64)), std::string::npos)
      << "the file holds no clear data";
  KeySafeUserRing_Destroy(ring);
}

TEST_F(KestorCreateTest, EncryptedSparseDisksHoldNoClearData) {
  KeySafeUserRing *ring = nullptr;
  ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
  ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "secret", "AES-128"), KEYSAFE_SUCCESS);
  KestorCreateEncryption encryption = {1, nullptr, ring, nullptr};
  const uint32_t kTypes[] = {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_2GB_SPARSE,
                             CREATETYPE_STREAM_OPTIMIZED};
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    KestorCreateParam param = Param(type, 512);
    // With a grain of 16 the 64 sectors written below fill four whole grains.
    param.grain = 16;
    param.encryption = &encryption;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_NE(ReadScratch("disk.sprx").find("encryptionKeys=\""), std::string::npos);
    KestorHandle *handle = nullptr;
    EXPECT_NE(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS)
        << "the key needs the ring";
    ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, reinterpret_cast<uint64_t>(ring),
                                &handle),
              KESTOR_SUCCESS);
    std::string data = Pattern('e', 0, 64);
    EXPECT_EQ(Kestor_WriteSectors(handle, 0, 64, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    // The disk is opened afresh before the read, so the data, the grain tables and the unsealed
    // key must all come from the files and not from the state of the handle that wrote them.
    ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, reinterpret_cast<uint64_t>(ring),
                                &handle),
              KESTOR_SUCCESS);
    std::string back(data.size(), '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, 64, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_EQ(back, data) << "after a reopen";
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    // Looks through every file, because in the split layout the data lies in an extent file and
    // not in disk.sprx.
    for (const std::string &file : Files()) {
      EXPECT_EQ(ReadScratch(file).find(data.substr(0, 64)), std::string::npos)
          << file << " holds no clear data";
    }
    ASSERT_EQ(Kestor_UnlinkDisk(path_.c_str(), ring), KESTOR_SUCCESS);
    EXPECT_TRUE(Files().empty());
  }
  // One ring serves all three types and is still handed to each unlink, so it goes only after the
  // loop.
  KeySafeUserRing_Destroy(ring);
}

TEST_F(KestorCreateTest, RefusalsLeaveNoFile) {
  struct Case {
    uint32_t type;
    uint32_t adapter;
    uint64_t capacity;
    KestorError result;
    const char *line; /* NULL: none checked */
  };
  // Rows ending in KESTOR_INVAL name the log line that must give the reason; the others leave the
  // log unchecked. Each row breaks one rule and keeps the remaining fields plausible, so that the
  // expected check is the one that answers.
  const Case kCases[] = {
      {CREATETYPE_LEGACY_PLAIN, 3, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Unsupported create type (5)\n"},
      {CREATETYPE_LEGACY_SAFE_RAW, 3, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Unsupported create type (6)\n"},
      {CREATETYPE_MONOLITHIC_FLAT, 0, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Invalid adapter type (0)\n"},
      {CREATETYPE_MONOLITHIC_FLAT, 6, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Invalid adapter type (6)\n"},
      {0, 3, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Invalid create type (0)\n"},
      {29, 3, 100, KESTOR_INVAL, "KESTOR-LIB_CREATE   : Invalid create type (29)\n"},
      {CREATETYPE_MONOLITHIC_FLAT, 3, 0, KESTOR_INVAL,
       "KESTOR-LIB_CREATE   : Invalid disk size of 0 sectors specified\n"},
      {CREATETYPE_PLUGIN, 3, 100, KESTOR_INVAL,
       "KESTOR-LIB_CREATE   : Creating disk types backed by plugins is not supported.\n"},
      {CREATETYPE_ZRFS, 3, 100, KESTOR_NOTSUPPORTED, nullptr},
      {CREATETYPE_ZRFS_LEGACY, 3, 100, KESTOR_NOTSUPPORTED, nullptr},
      {CREATETYPE_VHDX, 3, 100, KESTOR_NOTSUPPORTED, nullptr},
      {CREATETYPE_FULL_DEVICE, 3, 0, KESTOR_INVALIDDEVICE, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " adapter " << c.adapter);
    LogLines_Clear();
    KestorCreateParam param = Param(c.type, c.capacity);
    param.adapterType = c.adapter;
    // A full-device disk takes its size from the drive, so the capacity of 0 isn't what fails in
    // that row; the path that names no drive is.
    param.device = c.type == CREATETYPE_FULL_DEVICE ? "C:\\not-a-drive" : nullptr;
    EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(LogLines_Count(c.line), 1);
    }
    EXPECT_TRUE(Files().empty());
  }
  EXPECT_EQ(Kestor_Create(nullptr, nullptr, nullptr), KESTOR_INVAL);
  // The extent's name is already taken. Creation has to stop without leaving a descriptor, and its
  // clean-up must not delete or empty a file that it did not make.
  WriteScratch("disk-flat.sprx", "taken");
  KestorCreateParam param = Param(CREATETYPE_MONOLITHIC_FLAT, 100);
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_FILEEXISTS);
  EXPECT_EQ(Files(), std::vector<std::string>{"disk-flat.sprx"});
  EXPECT_EQ(ReadScratch("disk-flat.sprx"), "taken");
}

TEST_F(KestorCreateTest, AFailedPostCreateLeavesNoDescriptor) {
  /* The post-create open is the first read of the new descriptor. */
  ASSERT_TRUE(StandIn_WriteState("faults", "read 5 " + Path("disk.sprx") + "\n"));
  KestorCreateParam param = Param(CREATETYPE_2GB_FLAT, 300);
  // 300 sectors with a limit of 200 need two extent files, so the clean-up has several files to
  // remove besides the descriptor. The fault names the descriptor's path alone.
  param.extentSizeLimit = 200;
  EXPECT_NE(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_CREATE   : Encountered error in KestorPostCreate, "
                           "unlinking disk: "),
            1);
  EXPECT_TRUE(Files().empty()) << "neither the descriptor nor an extent file stays";
}

TEST(KestorCreateStoppedTest, NothingIsCreatedBeforeTheStart) {
  // Without a fixture no set-up runs before this call. The parameters lack a path and a capacity,
  // which would be refused too, but KESTOR_NOINIT has to come first.
  KestorCreateParam param = {};
  param.createType = CREATETYPE_MONOLITHIC_FLAT;
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_NOINIT);
}

/* ---- A disk over a drive of the device table --------------------------------------------- */

class KestorFullDeviceTest : public KestorCreateTest {
 protected:
  void SetUp() override {
    KestorCreateTest::SetUp();
    // A plain file of 4096 sectors plays the drive: in the state line, drive=3 ties it to the name
    // PhysicalDrive3 and file= to these bytes.
    std::filesystem::create_directories(root_ + "/luns");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything opens the drive. The pattern differs from the one the tests write, which
    // lets a stray write show.
    std::ofstream(root_ + "/luns/lun3", std::ios::binary) << Pattern('L', 0, 4096);
    ASSERT_TRUE(StandIn_WriteState(
        "devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000300 drive=3 file=" + root_ +
                       "/luns/lun3\n"));
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 3:0:65536\n"));
  }
  // Reads the backing file directly, not through a disk handle, and so shows what has really
  // reached the drive.
  std::string Lun() const {
    std::ifstream in(root_ + "/luns/lun3", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(KestorFullDeviceTest, MadeAsHotAddMakesItItOpensReadsWritesAndKeepsKeys) {
  std::string path = Path("scsi0-0-0-disk.sprx");
  // No capacity is given: the size is asked of the drive, and the 4096 in the extent line below is
  // the proof.
  KestorCreateParam param = {};
  param.adapterType = 3;
  param.createType = CREATETYPE_FULL_DEVICE;
  param.descriptorPath = path.c_str();
  param.device = "\\\\.\\PhysicalDrive3";
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Files(), std::vector<std::string>{"scsi0-0-0-disk.sprx"});
  std::string text = ReadScratch("scsi0-0-0-disk.sprx");
  EXPECT_NE(text.find("RW 4096 FLAT \"\\\\.\\PhysicalDrive3\" 0"), std::string::npos) << text;
  EXPECT_NE(text.find("createType=\"fullDevice\""), std::string::npos);
  EXPECT_EQ(Lun(), Pattern('L', 0, 4096)) << "creation writes nothing to the drive";

  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(path.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  std::string back(1024, '?');
  // 4094 and 4095 are the last two sectors, so this read also shows that the disk reaches to the
  // end of the drive.
  EXPECT_EQ(Kestor_ReadSectors(handle, 4094, 2, back.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(back, Pattern('L', 4094, 2));
  std::string data = Pattern('w', 100, 2);
  EXPECT_EQ(Kestor_WriteSectors(handle, 100, 2, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  EXPECT_EQ(Lun().substr(100 * 512, 1024), data) << "the write reaches the drive";

  ASSERT_EQ(Kestor_OpenByPath(path.c_str(), 3, 0, &handle), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_DBSetValue(handle, "hotadd.node", "n1"), KESTOR_SUCCESS);
  char **keys = Kestor_DBListKeys(handle);
  bool listed = false;
  // The list is an array ended by a null pointer, and the caller owns both levels: each string is
  // freed in the loop and the array after it. A null list is let through, and the search then
  // simply finds nothing.
  for (char **key = keys; key != nullptr && *key != nullptr; key++) {
    listed = listed || std::string(*key) == "hotadd.node";
    free(*key);
  }
  free(keys);
  EXPECT_TRUE(listed);
  char *value = nullptr;
  EXPECT_EQ(Kestor_DBGetValue(handle, "adapterType", &value), KESTOR_SUCCESS);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  // Taken from the descriptor file after the close, so the key was stored and not just held by the
  // handle.
  EXPECT_EQ(StoredKey("scsi0-0-0-disk.sprx", "hotadd.node"), "n1");

  ASSERT_EQ(Kestor_UnlinkDisk(path.c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Lun().size(), 4096u * 512) << "deleting the disk leaves the drive";
}

}  // namespace

namespace {

/* ---- Children ----------------------------------------------------------------------------- */

class KestorCreateChildTest : public KestorCreateTest {
 protected:
  // Writes the parent's descriptor by hand instead of creating the disk, so a test can choose the
  // type text and add database lines at will. p.img holds plain sectors in either case; only the
  // extent line changes with the type. A failed open is reported but not fatal, so callers check
  // the handle, and they must close it.
  KestorHandle *Parent(const std::string &type, const std::string &ddb = "") {
    PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
    WriteFlat("p.img", 'p', 64);
    DescriptorSpec spec;
    spec.createType = type;
    spec.extents = type == "twoGbMaxExtentSparse" ? "RW 64 SPARSE \"p.img\"\n"
                                              : "RW 64 FLAT \"p.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("parent.sprx", spec);
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path("parent.sprx").c_str(), OPEN_LOCK, 0, &handle),
              KESTOR_SUCCESS);
    return handle;
  }
};

TEST_F(KestorCreateChildTest, ChildrenAreCheckedAndTypesWithoutALayoutAreRefused) {
  struct Case {
    const char *parent;
    uint32_t child;
    uint32_t flags;
    KestorError result;
    const char *line;
  };
  // Each row meets a different refusal. In the last one the child's type is fine, since a sparse
  // child of a flat parent is made further down; KESTOR_CHILD_NATIVE alone gets it refused.
  const Case kCases[] = {
      {"twoGbMaxExtentSparse", CREATETYPE_SE_SPARSE, 0, KESTOR_INVAL,
       "KESTOR-LIB_CREATE   : seSparse cannot be a child of twoGbMaxExtentSparse\n"},
      {"monolithicFlat", CREATETYPE_MONOLITHIC_FLAT, 0, KESTOR_INVAL,
       "KESTOR-LIB_CREATE   : Child type makes no sense (3)\n"},
      {"monolithicFlat", CREATETYPE_LEGACY_SPARSE, 0, KESTOR_INVAL,
       "KESTOR-LIB_CREATE   : Invalid child type (4)\n"},
      {"monolithicFlat", CREATETYPE_VHDX, 0, KESTOR_NOTSUPPORTED, nullptr},
      {"monolithicFlat", CREATETYPE_MONOLITHIC_SPARSE, KESTOR_CHILD_NATIVE,
       KESTOR_UNSUPPORTEDFEATURE, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.parent << " / " << c.child);
    KestorHandle *parent = Parent(c.parent);
    ASSERT_NE(parent, nullptr);
    LogLines_Clear();
    // The capacity stays 0 because a child takes its size from its parent.
    KestorCreateParam param = Param(c.child, 0, "child.sprx");
    param.childFlags = c.flags;
    EXPECT_EQ(Kestor_CreateChild(parent, &param, nullptr, nullptr), c.result);
    if (c.line != nullptr) {
      EXPECT_EQ(LogLines_Count(c.line), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/child.sprx"));
    EXPECT_EQ(Kestor_CloseHandle(parent), KESTOR_SUCCESS);
  }
}

TEST_F(KestorCreateChildTest, ADirtyParentIsRefusedAndDefaultsFollowTheParent) {
  // The dirty mark is an entry in the database part of the parent's descriptor. It refuses the
  // creation of a child, but not the opening of the parent.
  KestorHandle *parent = Parent("monolithicFlat", "ddb.iofilters.dirty = \"f\"\n");
  KestorCreateParam param = Param(CREATETYPE_MONOLITHIC_SPARSE, 0, "child.sprx");
  EXPECT_EQ(Kestor_CreateChild(parent, &param, nullptr, nullptr), KESTOR_DIRTY);
  EXPECT_EQ(Kestor_CreateChild(nullptr, &param, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_EQ(Kestor_CreateChild(parent, nullptr, nullptr, nullptr), KESTOR_INVAL);

  KestorCreateParam defaults = {};
  std::string child = Path("child.sprx");
  // The dirty mark doesn't stop this call, which fills in parameters and makes no file. For this
  // flat parent it proposes a monolithic sparse child with a grain of 128.
  ASSERT_EQ(KestorDefaultChildParams(parent, child.c_str(), &defaults), KESTOR_SUCCESS);
  EXPECT_EQ(defaults.createType, static_cast<uint32_t>(CREATETYPE_MONOLITHIC_SPARSE));
  EXPECT_EQ(defaults.grain, 128u);
  // Both sides are char pointers, so this compares addresses and not text: the parameters keep the
  // caller's pointer, and the string must outlive them.
  EXPECT_EQ(defaults.descriptorPath, child.c_str());
  EXPECT_EQ(Kestor_FinalizeCopiedChild(nullptr, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_EQ(KestorCreateSiblingInt(parent, &param, nullptr, nullptr, false), KESTOR_INVAL)
      << "a disk of one link has no parent to share";
  EXPECT_EQ(Kestor_CloseHandle(parent), KESTOR_SUCCESS);
}

}  // namespace

namespace {

/* ---- Sparse children over real links ------------------------------------------------------- */

constexpr uint64_t kChainSectors = 2048;
// Small enough that 2048 sectors make 128 grains, so random writes of up to 40 sectors often cross
// grain edges.
constexpr uint32_t kChainGrain = 16;

// Builds real chains of disks and checks them by content. Base makes the lowest link, Child puts
// one on top, and Open and ReadAll look through the chain. Calling UseRing first turns the same
// helpers to encrypted disks.
class KestorSparseChildTest : public KestorCreateTest {
 protected:
  // The ring made by UseRing is released here and not by the tests. In a test without UseRing,
  // ring_ is still null at this point.
  void TearDown() override {
    KeySafeUserRing_Destroy(ring_);
    KestorCreateTest::TearDown();
  }
  /* A base disk of kChainSectors: flat (zeroed) or of a sparse type. */
  void Base(uint32_t type, const std::string &name) {
    KestorCreateParam param = Param(type, kChainSectors, name);
    // Allocation matters to flat bases, the grain to sparse ones and the limit to split ones;
    // filling in all three lets one helper make any of them. A limit of 700 cuts 2048 sectors into
    // three pieces.
    param.allocation = 5;
    param.grain = kChainGrain;
    param.extentSizeLimit = 700;
    param.encryption = encryption_.ring != nullptr ? &encryption_ : nullptr;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS)
        << testing::PrintToString(LogLines_All());
  }
  // Removes file by file instead of unlinking disks, so it needs neither a ring nor any order
  // among the links of a chain.
  void ClearScratch() const {
    for (const std::string &name : Files()) {
      std::filesystem::remove(Scratch() + "/" + name);
    }
  }
  // Opens the parents too by default; without them a child could not supply the sectors it doesn't
  // hold itself. A null ring_ becomes 0, no ring, so plain and encrypted disks share this helper.
  // A failed open marks the test as failed but still returns, so callers check for null.
  KestorHandle *Open(const std::string &name, uint32_t flags = OPEN_LOCK | DISKCHAIN_OPEN_PARENTS) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), flags, reinterpret_cast<uint64_t>(ring_),
                                &handle),
              KESTOR_SUCCESS)
        << name << testing::PrintToString(LogLines_All());
    return handle;
  }
  // The path is kept in childPath_, apart from the path_ that Param uses, so a base's parameters
  // stay usable. Two results alive at once share childPath_ and must name the same child. Capacity
  // and adapter stay 0, values refused for a new base disk, because a child follows its parent.
  KestorCreateParam ChildParam(uint32_t type, const std::string &name) {
    childPath_ = Path(name);
    KestorCreateParam param = {};
    param.createType = type;
    param.descriptorPath = childPath_.c_str();
    param.grain = kChainGrain;
    param.extentSizeLimit = 700;
    param.encryption = encryption_.ring != nullptr ? &encryption_ : nullptr;
    return param;
  }
  KestorError Child(const std::string &parent, uint32_t type, const std::string &name) {
    KestorHandle *handle = Open(parent);
    if (handle == nullptr) {
      // The same code as a refused creation, but Open has already failed the test by then, so the
      // two can't be mistaken for each other.
      return KESTOR_INVAL;
    }
    KestorCreateParam param = ChildParam(type, name);
    KestorError error = Kestor_CreateChild(handle, &param, nullptr, nullptr);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    return error;
  }
  std::string ReadAll(KestorHandle *handle) {
    std::string data(kChainSectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, kChainSectors, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    return data;
  }
  std::string ReadAll(const std::string &name, uint32_t flags = OPEN_LOCK | DISKCHAIN_OPEN_PARENTS) {
    KestorHandle *handle = Open(name, flags);
    if (handle == nullptr) {
      // An empty string can't equal the 1 MiB that callers expect, so their comparison fails too.
      return "";
    }
    std::string data = ReadAll(handle);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    return data;
  }
  /* Random writes of 1 to 40 sectors, some across grain and extent edges, kept in the model. */
  void RandomWrites(const std::string &name, std::mt19937 *random, int count, std::string *model) {
    KestorHandle *handle = Open(name);
    ASSERT_NE(handle, nullptr);
    for (int i = 0; i < count; i++) {
      uint64_t sectors = (*random)() % 40 + 1;
      // The + 1 lets a write end exactly at the end of the disk: with 40 sectors the start runs
      // from 0 to 2008, and 2008 + 40 = 2048.
      uint64_t start = (*random)() % (kChainSectors - sectors + 1);
      std::string data = Pattern(static_cast<char>('a' + (*random)() % 26), start, sectors);
      ASSERT_EQ(Kestor_WriteSectors(handle, start, sectors, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      model->replace(start * 512, data.size(), data);
    }
    // Read through the handle that did the writing; the callers read again after a reopen. A
    // mismatch here points to the write path, one that shows only later points to what the close
    // left in the files.
    EXPECT_EQ(ReadAll(handle), *model) << "before the close";
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  // Has to run before Base, ChildParam or Open: they look at encryption_ and ring_ when called,
  // and a base made earlier would be a plain one.
  void UseRing() {
    ASSERT_EQ(KeySafeUserRing_Create(&ring_), KEYSAFE_SUCCESS);
    ASSERT_EQ(KeySafeUserRing_AddPassword(ring_, "secret", "AES-128"), KEYSAFE_SUCCESS);
    encryption_ = {1, nullptr, ring_, nullptr};
  }
  std::string childPath_;
  KeySafeUserRing *ring_ = nullptr;
  KestorCreateEncryption encryption_ = {};
};

TEST_F(KestorSparseChildTest, AChildNamesItsParentSharesItsContentIdAndTakesTheWrites) {
  struct Case {
    uint32_t parent;
    uint32_t child;
    std::vector<std::string> childFiles;
  };
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_FLAT, CREATETYPE_MONOLITHIC_SPARSE, {"child.sprx"}},
      {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_2GB_SPARSE,
       {"child-s001.sprx", "child-s002.sprx", "child-s003.sprx", "child.sprx"}},
      {CREATETYPE_2GB_SPARSE, CREATETYPE_STREAM_OPTIMIZED, {"child.sprx"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.parent << " -> " << c.child);
    Base(c.parent, "base.sprx");
    KestorHandle *base = Open("base.sprx");
    ASSERT_NE(base, nullptr);
    std::string data = Pattern('p', 0, kChainSectors);
    ASSERT_EQ(Kestor_WriteSectors(base, 0, kChainSectors, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_CloseHandle(base), KESTOR_SUCCESS);
    // Listed before the child exists, so that the difference of the two listings is just what the
    // creation of the child added.
    std::vector<std::string> baseFiles = Files();
    ASSERT_EQ(Child("base.sprx", c.child, "child.sprx"), KESTOR_SUCCESS)
        << testing::PrintToString(LogLines_All());
    std::vector<std::string> files = Files();
    std::vector<std::string> made;
    // set_difference needs both ranges sorted, which Files() provides; the expected names are in
    // the same order.
    std::set_difference(files.begin(), files.end(), baseFiles.begin(), baseFiles.end(),
                        std::back_inserter(made));
    EXPECT_EQ(made, c.childFiles);
    std::string text = ReadScratch("child.sprx");
    EXPECT_NE(text.find("parentFileNameHint=\"base.sprx\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("createType=\"") +
                        KestorCreateTypeNameRef(static_cast<int32_t>(c.child)) + "\""),
              std::string::npos);
    // Right after its creation the child has the same content as its parent, so the parent's
    // content ID appears in it twice: as its own and as its parent's.
    EXPECT_EQ(StoredHeader("child.sprx", "CID"), StoredHeader("base.sprx", "CID"));
    EXPECT_EQ(StoredHeader("child.sprx", "parentCID"), StoredHeader("base.sprx", "CID"));
    EXPECT_EQ(ReadAll("child.sprx"), data) << "the child shows its parent";

    KestorHandle *child = Open("child.sprx");
    ASSERT_NE(child, nullptr);
    std::string mine = Pattern('c', 0, 64);
    EXPECT_EQ(Kestor_WriteSectors(child, 0, 64, mine.data(), nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_EQ(Kestor_CloseHandle(child), KESTOR_SUCCESS);
    EXPECT_NE(StoredHeader("child.sprx", "CID"), StoredHeader("base.sprx", "CID"))
        << "the first write gives the child a content ID of its own";
    // The first 64 sectors (32768 bytes, four grains) now come from the child and the rest still
    // from the parent.
    EXPECT_EQ(ReadAll("child.sprx"), mine + data.substr(mine.size()));
    EXPECT_EQ(ReadAll("base.sprx"), data) << "the parent is untouched";
    // The next row uses the names base.sprx and child.sprx again.
    ClearScratch();
  }
}

/* Chains of flat and sparse links: every link written at random while it is the top, each
 * reopened and read whole against a model, and the links below left as they were. */
TEST_F(KestorSparseChildTest, RandomWritesInChainsMatchAModelAcrossCloseAndReopen) {
  struct Case {
    uint32_t base;
    std::vector<uint32_t> children;
  };
  const Case kCases[] = {
      {CREATETYPE_MONOLITHIC_FLAT, {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_2GB_SPARSE}},
      {CREATETYPE_MONOLITHIC_SPARSE, {CREATETYPE_2GB_SPARSE, CREATETYPE_MONOLITHIC_SPARSE}},
      {CREATETYPE_2GB_FLAT, {CREATETYPE_2GB_SPARSE}},
  };
  // A fixed seed repeats the same writes on every run, so a failure can be reproduced. The engine
  // runs on through all rows: changing one row or count shifts the writes of those after it.
  std::mt19937 random(19);
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "base " << c.base);
    std::vector<std::string> names = {"l0.sprx"};
    std::vector<std::string> models;
    Base(c.base, names[0]);
    // A new base reads as zeros. The model isn't reset between links, because a new child first
    // shows exactly what the link below it shows.
    std::string model(kChainSectors * 512, '\0');
    for (size_t level = 0; level <= c.children.size(); level++) {
      SCOPED_TRACE(testing::Message() << "link " << level);
      if (level > 0) {
        // Link 0 is the base, so children[level - 1] is the type of names[level]; two children
        // give the levels 0, 1 and 2.
        names.push_back("l" + std::to_string(level) + ".sprx");
        ASSERT_EQ(Child(names[level - 1], c.children[level - 1], names[level]), KESTOR_SUCCESS)
            << testing::PrintToString(LogLines_All());
      }
      // Later rounds reopen a link that already holds grains, so they overwrite allocated grains
      // as well as adding new ones.
      for (int round = 0; round < 3; round++) {
        RandomWrites(names[level], &random, 30, &model);
        ASSERT_EQ(ReadAll(names[level]), model) << "after a reopen, round " << round;
      }
      models.push_back(model);
    }
    // Leaves out the top link, which was compared in its last round. Each lower link is opened as
    // a disk of its own and must match the copy taken when it stopped being the top, so no write
    // to a higher link has leaked down.
    for (size_t level = 0; level + 1 < names.size(); level++) {
      EXPECT_EQ(ReadAll(names[level]), models[level]) << "link " << level << " as it was";
    }
    ClearScratch();
  }
}

TEST_F(KestorSparseChildTest, ASiblingSharesTheParentButNotTheOtherChild) {
  Base(CREATETYPE_MONOLITHIC_SPARSE, "base.sprx");
  std::string data = Pattern('b', 0, kChainSectors);
  KestorHandle *base = Open("base.sprx");
  ASSERT_EQ(Kestor_WriteSectors(base, 0, kChainSectors, data.data(), nullptr, nullptr),
            KESTOR_SUCCESS);
  ASSERT_EQ(Kestor_CloseHandle(base), KESTOR_SUCCESS);
  ASSERT_EQ(Child("base.sprx", CREATETYPE_MONOLITHIC_SPARSE, "first.sprx"), KESTOR_SUCCESS);
  // The first child is written before its sibling is made: a sibling hung under it, or copied from
  // it, would show these ten sectors.
  KestorHandle *first = Open("first.sprx");
  std::string mine = Pattern('f', 100, 10);
  ASSERT_EQ(Kestor_WriteSectors(first, 100, 10, mine.data(), nullptr, nullptr), KESTOR_SUCCESS);
  KestorCreateParam param = ChildParam(CREATETYPE_2GB_SPARSE, "second.sprx");
  // The handle passed is that of the first child, and the new disk goes under that child's parent.
  // The two children may differ in type, here monolithic and split.
  ASSERT_EQ(KestorCreateSiblingInt(first, &param, nullptr, nullptr, false), KESTOR_SUCCESS)
      << testing::PrintToString(LogLines_All());
  EXPECT_EQ(Kestor_CloseHandle(first), KESTOR_SUCCESS);
  EXPECT_NE(ReadScratch("second.sprx").find("parentFileNameHint=\"base.sprx\""),
            std::string::npos);
  EXPECT_EQ(ReadAll("second.sprx"), data) << "the sibling sees the parent alone";
  // This changes data in place, so it has to follow the comparison with the second child. Sectors
  // 100 to 109 fill only part of the grain 96 to 111; its other six sectors must still show the
  // parent's bytes.
  EXPECT_EQ(ReadAll("first.sprx"), data.replace(100 * 512, mine.size(), mine));
}

TEST_F(KestorSparseChildTest, AChildOfAnEncryptedParentIsSealedWithTheParentsKey) {
  UseRing();
  Base(CREATETYPE_MONOLITHIC_SPARSE, "base.sprx");
  ASSERT_EQ(ReadAll("base.sprx"), std::string(kChainSectors * 512, '\0'));
  // The raw file, kept for comparing the keyID text with the child's further down.
  std::string before = ReadScratch("base.sprx");
  KestorHandle *base = Open("base.sprx");
  ASSERT_NE(base, nullptr);
  KestorCreateParam refused = ChildParam(CREATETYPE_MONOLITHIC_SPARSE, "child.sprx");
  // Without the encryption structure no ring reaches the creation. The base handle was opened with
  // one, but that doesn't stand in for it.
  refused.encryption = nullptr;
  EXPECT_EQ(Kestor_CreateChild(base, &refused, nullptr, nullptr), KESTOR_NOKEY)
      << "an encrypted parent's child needs a ring";
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/child.sprx"));
  KestorCreateParam param = ChildParam(CREATETYPE_MONOLITHIC_SPARSE, "child.sprx");
  KestorCreateEncryption asked = {0, nullptr, ring_, nullptr};
  param.encryption = &asked; /* not asked for: the parent's key is taken all the same */
  ASSERT_EQ(Kestor_CreateChild(base, &param, nullptr, nullptr), KESTOR_SUCCESS)
      << testing::PrintToString(LogLines_All());
  EXPECT_EQ(Kestor_CloseHandle(base), KESTOR_SUCCESS);
  std::string text = ReadScratch("child.sprx");
  EXPECT_NE(text.find("encryptionKeys=\""), std::string::npos);
  // Compares the first eight characters after keyID= in both descriptors. If either lacked the
  // text, substr would throw on the position npos, so two missing keys can't pass as equal.
  std::string key = "keyID=";
  EXPECT_EQ(text.substr(text.find(key), key.size() + 8),
            before.substr(before.find(key), key.size() + 8))
      << "one data key for the chain";
  KestorHandle *child = Open("child.sprx");
  ASSERT_NE(child, nullptr);
  std::string data = Pattern('e', 0, 64);
  EXPECT_EQ(Kestor_WriteSectors(child, 0, 64, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(child), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("child.sprx").find(data.substr(0, 64)), std::string::npos)
      << "the child holds no clear data";
  EXPECT_EQ(ReadAll("child.sprx").substr(0, data.size()), data);
}

TEST_F(KestorSparseChildTest, ALegacyChildIsNotMadeHere) {
  KestorCreateParam param = Param(CREATETYPE_LEGACY_SPARSE, 100000, "base.sprx");
  // Param sets adapter 3, which the legacy layout refuses.
  param.adapterType = 1;
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  std::vector<std::string> before = Files();
  // Under a flat parent this child type is refused as invalid. A legacy parent gets it past that
  // check, and it then ends as not supported, with a different log line.
  EXPECT_EQ(Child("base.sprx", CREATETYPE_LEGACY_SPARSE, "child.sprx"), KESTOR_NOTSUPPORTED);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_CREATE   : Create type 4 is not supported.\n"), 1);
  EXPECT_EQ(Files(), before);
}

TEST_F(KestorSparseChildTest, AFailedPostCreateLeavesNoFileOfTheChild) {
  Base(CREATETYPE_MONOLITHIC_FLAT, "base.sprx");
  // Taken once the base is complete, so equality at the end means both that the child's descriptor
  // and pieces are gone and that the parent's files are still there. The fault set next names the
  // child's path alone and leaves the opening of the parent unharmed.
  std::vector<std::string> before = Files();
  ASSERT_TRUE(StandIn_WriteState("faults", "read 5 " + Path("child.sprx") + "\n"));
  EXPECT_NE(Child("base.sprx", CREATETYPE_2GB_SPARSE, "child.sprx"), KESTOR_SUCCESS);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_CREATE   : Encountered error in KestorPostCreateChild: "), 1);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_CREATE   : Failed to create link: "), 1);
  EXPECT_EQ(Files(), before);
}

}  // namespace

namespace {

/* ---- A disk over selected partitions -------------------------------------------------------- */

using PartitionFixture::Disk;

// Puts a partition table on the drive file and makes a disk that shows only the selected
// partitions. The order is Drive, List, Create, and then KestorFreePartitionList by the test.
class KestorPartitionedDeviceTest : public KestorFullDeviceTest {
 protected:
  // Replaces the pattern that SetUp wrote. It must come before List, which reads the partition
  // tables from the drive.
  void Drive(const Disk &disk) { disk.SaveTo(root_ + "/luns/lun3"); }
  /* The list of drive 3 with the partitions of `selected` (by index) marked. */
  KestorPartitionList *List(const std::vector<int> &selected) {
    KestorPartitionList *list = nullptr;
    EXPECT_EQ(KestorGetDevicePartitionList("\\\\.\\PhysicalDrive3", &list), KESTOR_SUCCESS);
    // Indexes beyond the list are passed over, and a list that couldn't be read comes back null,
    // so tests check the pointer and numEntries before they rely on a selection.
    for (int i : selected) {
      if (list != nullptr && i < list->numEntries) {
        list->entries[i].selected = 1;
      }
    }
    return list;
  }
  // No device and no capacity are set: for this type both follow from the list. The list stays
  // with the caller, who frees it after the creation.
  KestorError Create(KestorPartitionList *list) {
    path_ = Path("disk.sprx");
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = CREATETYPE_PARTITIONED_DEVICE;
    param.descriptorPath = path_.c_str();
    param.partitions = list;
    return Kestor_Create(&param, nullptr, nullptr);
  }
  /* The extent lines of the descriptor. */
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string text = ReadScratch("disk.sprx");
    size_t at = 0;
    // Starts at the first line break, so the first line of the file is never returned. On the last
    // line next becomes npos: substr then takes the rest of the text, and the following find ends
    // the loop.
    while ((at = text.find('\n', at)) != std::string::npos) {
      size_t next = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, next - at - 1);
      if (line.rfind("RW ", 0) == 0 || line.rfind("RDONLY ", 0) == 0) {
        // Drops the partitionUUID part, then trailing blanks and the carriage return, so that
        // lines compare with fixed text. A line without that part is kept whole, as find then
        // gives npos.
        line = line.substr(0, line.find(" partitionUUID"));
        out.push_back(line.substr(0, line.find_last_not_of(" \r") + 1));
      }
      at = next;
    }
    return out;
  }
};

TEST_F(KestorPartitionedDeviceTest, AnMbrDriveShowsItsSelectedPartitions) {
  Disk disk(4096);
  // Each entry gives flag, type, first sector and size: sectors 100 to 999, which is selected
  // below, and 2048 to 3071, which is not.
  PartitionFixture::WriteBootRecord(disk, 0, {{0x80, 0x07, 100, 900}, {0, 0x83, 2048, 1024}});
  Drive(disk);
  KestorPartitionList *list = List({0});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->numEntries, 2);
  uint64_t tableSectors = list->facts.table->copies[0].bytes.size / 512;
  ASSERT_EQ(Create(list), KESTOR_SUCCESS);
  const std::string drive = "\"\\\\.\\PhysicalDrive3\"";
  // The lines must cover the drive without a gap: 1000 sectors up to the end of the first
  // partition, 1048 to the start of the second, its own 1024 and 1024 more, 4096 in all. The table
  // comes from a file of the disk's own, the sectors before the first partition are read-only on
  // the drive, and the rest reads as zeros.
  std::vector<std::string> expected = {
      "RW " + std::to_string(tableSectors) + " FLAT \"disk-pt.sprx\" 0",
      "RDONLY " + std::to_string(100 - tableSectors) + " FLAT " + drive + " " +
          std::to_string(tableSectors),
      "RW 900 FLAT " + drive + " 100",
      "RDONLY 1048 ZERO",
      "RDONLY 1024 ZERO",
      "RDONLY 1024 ZERO",
  };
  EXPECT_EQ(Lines(), expected) << ReadScratch("disk.sprx");
  std::string table = ReadScratch("disk-pt.sprx");
  ASSERT_EQ(table.size(), tableSectors * 512);
  // Partition entries start at byte 446 of the boot record, 16 bytes each, with the type in the
  // fifth byte: 450 for the first entry and 466 for the second.
  EXPECT_EQ(static_cast<uint8_t>(table[446 + 4]), 0x07) << "the selected partition keeps its type";
  EXPECT_EQ(static_cast<uint8_t>(table[446 + 16 + 4]), PARTITION_MBR_TYPE_HIDDEN);
  // The hidden type was put into the table copy alone; on the drive the second partition still has
  // type 0x83.
  EXPECT_EQ(Lun().substr(446 + 16 + 4, 1), "\x83") << "the drive itself is never written";
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), 3, 0, &handle), KESTOR_SUCCESS);
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_GetInfo(handle, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->capacity, 4096u);
  Kestor_FreeInfo(info);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  KestorFreePartitionList(list);
}

TEST_F(KestorPartitionedDeviceTest, AGptDriveKeepsBothTablesInThePartitionTableFile) {
  Disk disk(8192);
  PartitionFixture::WriteGpt(
      disk, {{0, PartitionFixture::GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
              PartitionFixture::GuidFromText("11111111-2222-3333-4444-555555555555"), 2048,
              4095, 0, u"a"},
             {1, PartitionFixture::GuidFromText("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
              PartitionFixture::GuidFromText("66666666-7777-8888-9999-AAAAAAAAAAAA"), 4096,
              6143, 0, u"b"}});
  Drive(disk);
  KestorPartitionList *list = List({1});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->numEntries, 2);
  // A GPT drive has a main table and a backup, and the table file holds every copy in full, so its
  // size must be their sum.
  uint64_t all = 0;
  for (uint32_t i = 0; i < list->facts.table->numCopies; i++) {
    all += list->facts.table->copies[i].bytes.size;
  }
  ASSERT_EQ(Create(list), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("disk-pt.sprx").size(), all) << "every table in full";
  std::vector<std::string> lines = Lines();
  // A lower bound, because the number of lines for the gaps between tables and partitions isn't
  // pinned here; the lines that matter are looked up one by one.
  ASSERT_GE(lines.size(), 5u) << ReadScratch("disk.sprx");
  EXPECT_EQ(lines[0].rfind("RW ", 0), 0u);
  EXPECT_NE(lines[0].find("\"disk-pt.sprx\" 0"), std::string::npos);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RDONLY 2048 ZERO"), lines.end())
      << "the first partition reads as zeros";
  // The last sector of a GPT entry is inclusive: 4096 to 6143 makes 2048 sectors, mapped to the
  // same place on the drive.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "RW 2048 FLAT \"\\\\.\\PhysicalDrive3\" 4096"),
            lines.end());
  EXPECT_NE(lines.back().find("\"disk-pt.sprx\""), std::string::npos) << "the backup table";
  KestorFreePartitionList(list);
}

TEST_F(KestorPartitionedDeviceTest, ListsRefuseBogusTablesAndSkipEmptyPartitions) {
  Disk disk(4096);
  // The first entry has a type and a start but a size of 0, so one of the two remains.
  PartitionFixture::WriteBootRecord(disk, 0, {{0, 0x07, 100, 0}, {0, 0x83, 2048, 1024}});
  Drive(disk);
  KestorPartitionList *list = List({});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->numEntries, 1) << "a partition of size 0 is skipped";
  KestorFreePartitionList(list);

  // An active flag may be 0x80 or 0; 0x01 makes the whole table refused, not just this entry.
  PartitionFixture::WriteBootRecord(disk, 0, {{0x01, 0x07, 100, 900}});
  Drive(disk);
  EXPECT_EQ(KestorGetDevicePartitionList("\\\\.\\PhysicalDrive3", &list),
            KESTOR_INVALIDPARTITIONTABLE);
  EXPECT_EQ(LogLines_Count("DEVCREAT: Bogus partition table detected. Invalid active flag.\n"), 1);
  // The variable held the list freed above, so the failed call itself has to put null here; a
  // caller can tell from the pointer that there is nothing to free.
  EXPECT_EQ(list, nullptr);
  // A path that isn't a drive gets an error of its own, apart from that of a drive with a bad
  // table.
  EXPECT_EQ(KestorGetDevicePartitionList("C:\\file", &list), KESTOR_INVALIDDEVICE);
  KestorCreateParam param = Param(CREATETYPE_PARTITIONED_DEVICE, 0);
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_INVAL) << "no partition list";
  EXPECT_TRUE(Files().empty());
}

}  // namespace
