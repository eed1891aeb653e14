/*
 * Checks the table of disk create types through its public accessors: each row's name and
 * properties, the lookup from name to number, and the rule for which child may sit on which
 * parent. The suite fills the table once before the first test, and the tests then only read it.
 * Properties and Name turn a row into short strings, so that a whole row is compared at once and a
 * mismatch prints readably. The lookup test also reads the captured log, which the tests of the
 * suite share.
 */
#include "kestor/createType.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/logLines.h"

namespace {

class CreateTypeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lookups read a table that is filled at run time, so this has to come before the first of
    // them; once for the suite is enough.
    KestorCreateTypeTableInit();
    LogLines_Attach();
  }
};

/* The table's row of a type as letters in the order L C S D M F Z V N A T I Y R. */
std::string Properties(int32_t type) {
  // The order here must match kLetters below, since the two are paired by index. Type 2, for
  // example, gives ".CSDM....ATI.R": a set property shows its letter and an unset one a dot.
  bool (*const kAccessors[])(int32_t) = {
      KestorCreateTypeIsLegacy,
      KestorCreateTypeIsChildType,
      KestorCreateTypeIsSparse,
      KestorCreateTypeDeletesExtents,
      KestorCreateTypeIsSingleFile,
      KestorCreateTypeIsFlat,
      KestorCreateTypeIsZrfsFamily,
      KestorCreateTypeIsDevice,
      KestorCreateTypeHasNoContentId,
      KestorCreateTypeIsParentAllowed,
      KestorCreateTypeAllowsChangeTracking,
      KestorCreateTypeCombinesInPlace,
      KestorCreateTypeIsZrfsVariant,
      KestorCreateTypeAllowsFilters,
  };
  const char kLetters[] = "LCSDMFZVNATIYR";
  std::string out;
  for (size_t i = 0; i < std::size(kAccessors); i++) {
    out += kAccessors[i](type) ? kLetters[i] : '.';
  }
  return out;
}

std::string Name(int32_t type) {
  char *name = Kestor_CreateTypeName(type);
  // The name is a heap copy that the caller frees. A null result is turned into "(none)", as a
  // std::string cannot be built from null.
  std::string out = name == nullptr ? "(none)" : name;
  free(name);
  return out;
}

TEST_F(CreateTypeTest, EveryRowHasItsNameAndProperties) {
  struct Row {
    const char *name;
    const char *properties;
  };
  // The position in this array is the type's number, so rows may not be reordered, and a new type
  // needs its row here. A row without a name need not be empty: number 15 has no name but still
  // has properties.
  const Row kRows[KESTOR_CREATETYPE_COUNT] = {
      {"(none)", ".............."},
      {"custom", ".........A...R"},
      {"monolithicSparse", ".CSDM....ATI.R"},
      {"monolithicFlat", "...DMF...ATI.R"},
      {"legacySparse", "LCSD.....A...R"},
      {"legacyPlain", "L..D.F..NA...R"},
      {"legacySafeRaw", "L......VNA...."},
      {"twoGbMaxExtentSparse", ".CSD.....ATI.R"},
      {"twoGbMaxExtentFlat", "...D.F...ATI.R"},
      {"fullDevice", ".......V.AT..."},
      {"partitionedDevice", ".......V.AT..."},
      {"zrfs", "...DM.Z..AT.YR"},
      {"zrfsSparse", ".CSDM.Z..AT.YR"},
      {"zrfsLegacy", "L..D..Z..A..YR"},
      {"zrfsLegacySparse", "LCSD..Z..A..YR"},
      {"(none)", "L..D..ZV.A...R"},
      {"zrfsRawDeviceMap", "...D..ZV.AT..R"},
      {"zrfsPassthroughRawDeviceMap", "...D..ZV......"},
      {"(none)", ".............."},
      {"zrfsRaw", "......ZV......"},
      {"vhdx", ".CSDM....A...R"},
      {"vpcFlat", "...DMF...A...R"},
      {"vpcSparse", ".CSDM....A...R"},
      {"streamOptimized", ".CSDM....AT..R"},
      {"parallels", ".C.D.F...A...R"},
      {"plugin", ".........A...R"},
      {"(none)", ".............."},
      {"seSparse", ".CSDM.Z..AT..R"},
      {"drovaSparse", ".CSDM.Z..AT..R"},
  };
  for (int32_t type = 0; type < KESTOR_CREATETYPE_COUNT; type++) {
    SCOPED_TRACE(type);
    EXPECT_EQ(kRows[type].name, Name(type));
    EXPECT_EQ(kRows[type].properties, Properties(type));
  }
}

TEST_F(CreateTypeTest, NumbersOutsideTheTableReadAsEmptyRows) {
  const int32_t kOutside[] = {CREATETYPE_UNKNOWN, 30, 1000, INT32_MAX, -1, INT32_MIN};
  for (int32_t type : kOutside) {
    SCOPED_TRACE(type);
    EXPECT_EQ("..............", Properties(type));
    EXPECT_EQ(nullptr, Kestor_CreateTypeName(type));
    EXPECT_EQ(nullptr, KestorCreateTypeNameChecked(type));
    EXPECT_EQ(nullptr, KestorCreateTypeNameRef(type));
  }
  char *name = KestorCreateTypeNameChecked(CREATETYPE_ZRFS_SPARSE);
  EXPECT_STREQ("zrfsSparse", name);
  free(name);
}

TEST_F(CreateTypeTest, NamesLookUpIgnoringCaseAndUnknownNamesLogOnce) {
  // The captured lines outlive a test, so the counts below hold only when they start from an empty
  // log.
  logLines.clear();
  struct Case {
    const char *name;
    int32_t type;
  };
  const Case kCases[] = {
      {"MONOLITHICSPARSE", CREATETYPE_MONOLITHIC_SPARSE},
      {"monolithicsparse", CREATETYPE_MONOLITHIC_SPARSE},
      {"fullDevice", CREATETYPE_FULL_DEVICE},
      {"zrfsPassthroughRawDeviceMap", CREATETYPE_ZRFS_PASSTHROUGH_RDM},
      {"drovaSparse", CREATETYPE_DROVA_SPARSE},
      {"", CREATETYPE_UNKNOWN},
      {"unknownKind", CREATETYPE_UNKNOWN},
      {"monolithicSparse ", CREATETYPE_UNKNOWN},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type, KestorCreateTypeFromName(c.name));
  }
  EXPECT_EQ(1, LogLines_Count("KESTOR-LIB_CREATE   : Unknown type of disk ''\n"));
  EXPECT_EQ(1, LogLines_Count("KESTOR-LIB_CREATE   : Unknown type of disk 'unknownKind'\n"));
  // The search text stops before the name, so it matches the message of each unknown name: the
  // empty one, "unknownKind", and "monolithicSparse " with its trailing space, which the lookup
  // does not trim.
  EXPECT_EQ(3, LogLines_Count("KESTOR-LIB_CREATE   : Unknown type of disk"));
}

TEST_F(CreateTypeTest, NoNameLooksUpANamelessRow) {
  for (int32_t type = 0; type < KESTOR_CREATETYPE_COUNT; type++) {
    const char *name = KestorCreateTypeNameRef(type);
    if (name != nullptr) {
      // This also shows that no two rows share a name: if they did, the lookup would return one
      // number for both, and the check would fail for the other row.
      EXPECT_EQ(type, KestorCreateTypeFromName(name)) << name;
    }
  }
}

TEST_F(CreateTypeTest, ChildRuleTiesServerSideSparseChildrenToTheirParents) {
  struct Case {
    uint32_t child;
    int32_t parent;
    bool allowed;
  };
  // MONOLITHIC_FLAT on MONOLITHIC_SPARSE is refused because of the child: its row has no C. The
  // other way round is allowed, since the sparse type has C and the flat one has A. The last row
  // is -1 passed as unsigned, which must be refused as out of range and not used as an index.
  const Case kCases[] = {
      {CREATETYPE_SE_SPARSE, CREATETYPE_ZRFS_RDM, true},
      {CREATETYPE_SE_SPARSE, CREATETYPE_SE_SPARSE, true},
      {CREATETYPE_SE_SPARSE, CREATETYPE_ZRFS, true},
      {CREATETYPE_SE_SPARSE, CREATETYPE_MONOLITHIC_SPARSE, false},
      {CREATETYPE_DROVA_SPARSE, CREATETYPE_ZRFS, true},
      {CREATETYPE_DROVA_SPARSE, CREATETYPE_DROVA_SPARSE, true},
      {CREATETYPE_DROVA_SPARSE, CREATETYPE_SE_SPARSE, false},
      {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_SE_SPARSE, false},
      {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_DROVA_SPARSE, false},
      {CREATETYPE_MONOLITHIC_SPARSE, CREATETYPE_MONOLITHIC_FLAT, true},
      {CREATETYPE_MONOLITHIC_FLAT, CREATETYPE_MONOLITHIC_SPARSE, false},
      {CREATETYPE_UNKNOWN, CREATETYPE_MONOLITHIC_SPARSE, false},
      {0xFFFFFFFFu, CREATETYPE_MONOLITHIC_SPARSE, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.child << " on " << c.parent);
    EXPECT_EQ(c.allowed, KestorCanCreateChild(c.child, c.parent));
  }
}

}  // namespace
