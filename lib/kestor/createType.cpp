/* The create-type table and its lookups. */
#include "kestor/createType.h"

#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* The properties, one bit each, by the code that reads them. */
enum : uint16_t {
  /* A legacy child needs a legacy parent; a legacy parent gets legacy sparse children; the link
   * takes a legacy server-side disk's content ID from its first extent. */
  PROP_LEGACY = 1 << 0,
  /* May be created as a child (delta) of another disk. */
  PROP_CHILD = 1 << 1,
  /* Sparse extents: split extents named with "s", accepted by native clone, sparse for combine
   * and clone. */
  PROP_SPARSE = 1 << 2,
  /* Deleting the disk deletes its extent files. */
  PROP_DELETE_EXTENTS = 1 << 3,
  /* One extent file. */
  PROP_SINGLE_FILE = 1 << 4,
  /* Preallocated flat extents. */
  PROP_FLAT = 1 << 5,
  /* A server-side format: files named with a type word, own object and content-ID rules. */
  PROP_ZRFS_FAMILY = 1 << 6,
  /* Backed by a device or a device map. */
  PROP_DEVICE = 1 << 7,
  /* The link reports content ID 0. */
  PROP_NO_CONTENT_ID = 1 << 8,
  /* May be a parent. */
  PROP_PARENT_ALLOWED = 1 << 9,
  /* Change tracking may be enabled. */
  PROP_CHANGE_TRACKING = 1 << 10,
  /* Chain combine may work in place. */
  PROP_COMBINE_IN_PLACE = 1 << 11,
  /* One of the four classic server-side types. */
  PROP_ZRFS_VARIANT = 1 << 12,
  /* IO filters may be attached. */
  PROP_FILTERS = 1 << 13,
};

struct CreateTypeRow {
  const char *name;
  uint16_t properties;
};

constexpr uint16_t L = PROP_LEGACY, C = PROP_CHILD, S = PROP_SPARSE, D = PROP_DELETE_EXTENTS,
                   M = PROP_SINGLE_FILE, F = PROP_FLAT, Z = PROP_ZRFS_FAMILY, V = PROP_DEVICE,
                   N = PROP_NO_CONTENT_ID, A = PROP_PARENT_ALLOWED, T = PROP_CHANGE_TRACKING,
                   I = PROP_COMBINE_IN_PLACE, Y = PROP_ZRFS_VARIANT, R = PROP_FILTERS;

/* What the first start writes into the table. */
const CreateTypeRow kCreateTypeRows[KESTOR_CREATETYPE_COUNT] = {
    {nullptr, 0},
    {"custom", A | R},
    {"monolithicSparse", C | S | D | M | A | T | I | R},
    {"monolithicFlat", D | M | F | A | T | I | R},
    {"legacySparse", L | C | S | D | A | R},
    {"legacyPlain", L | D | F | N | A | R},
    {"legacySafeRaw", L | V | N | A},
    {"twoGbMaxExtentSparse", C | S | D | A | T | I | R},
    {"twoGbMaxExtentFlat", D | F | A | T | I | R},
    {"fullDevice", V | A | T},
    {"partitionedDevice", V | A | T},
    {"zrfs", D | M | Z | A | T | Y | R},
    {"zrfsSparse", C | S | D | M | Z | A | T | Y | R},
    {"zrfsLegacy", L | D | Z | A | Y | R},
    {"zrfsLegacySparse", L | C | S | D | Z | A | Y | R},
    {nullptr, L | D | Z | V | A | R},
    {"zrfsRawDeviceMap", D | Z | V | A | T | R},
    {"zrfsPassthroughRawDeviceMap", D | Z | V},
    {nullptr, 0},
    {"zrfsRaw", Z | V},
    {"vhdx", C | S | D | M | A | R},
    {"vpcFlat", D | M | F | A | R},
    {"vpcSparse", C | S | D | M | A | R},
    {"streamOptimized", C | S | D | M | A | T | R},
    {"parallels", C | D | F | A | R},
    {"plugin", A | R},
    {nullptr, 0},
    {"seSparse", C | S | D | M | Z | A | T | R},
    {"drovaSparse", C | S | D | M | Z | A | T | R},
};

/* Filled by KestorCreateTypeTableInit, read-only afterwards. */
CreateTypeRow createTypeTable[KESTOR_CREATETYPE_COUNT];

/* The row of a number, or an empty row for one outside the table. */
const CreateTypeRow &Row(int64_t type) {
  static const CreateTypeRow kNoRow = {nullptr, 0};
  return type >= 0 && type < KESTOR_CREATETYPE_COUNT ? createTypeTable[type] : kNoRow;
}

bool Has(int32_t type, uint16_t property) {
  return (Row(type).properties & property) != 0;
}

}  // namespace

void KestorCreateTypeTableInit() {
  memcpy(createTypeTable, kCreateTypeRows, sizeof createTypeTable);
}

bool KestorCreateTypeIsLegacy(int32_t type) {
  return Has(type, PROP_LEGACY);
}
bool KestorCreateTypeIsChildType(int32_t type) {
  return Has(type, PROP_CHILD);
}
bool KestorCreateTypeIsSparse(int32_t type) {
  return Has(type, PROP_SPARSE);
}
bool KestorCreateTypeDeletesExtents(int32_t type) {
  return Has(type, PROP_DELETE_EXTENTS);
}
bool KestorCreateTypeIsSingleFile(int32_t type) {
  return Has(type, PROP_SINGLE_FILE);
}
bool KestorCreateTypeIsFlat(int32_t type) {
  return Has(type, PROP_FLAT);
}
bool KestorCreateTypeIsZrfsFamily(int32_t type) {
  return Has(type, PROP_ZRFS_FAMILY);
}
bool KestorCreateTypeIsDevice(int32_t type) {
  return Has(type, PROP_DEVICE);
}
bool KestorCreateTypeHasNoContentId(int32_t type) {
  return Has(type, PROP_NO_CONTENT_ID);
}
bool KestorCreateTypeIsParentAllowed(int32_t type) {
  return Has(type, PROP_PARENT_ALLOWED);
}
bool KestorCreateTypeAllowsChangeTracking(int32_t type) {
  return Has(type, PROP_CHANGE_TRACKING);
}
bool KestorCreateTypeCombinesInPlace(int32_t type) {
  return Has(type, PROP_COMBINE_IN_PLACE);
}
bool KestorCreateTypeIsZrfsVariant(int32_t type) {
  return Has(type, PROP_ZRFS_VARIANT);
}
bool KestorCreateTypeAllowsFilters(int32_t type) {
  return Has(type, PROP_FILTERS);
}

const char *KestorCreateTypeNameRef(int32_t type) {
  return Row(type).name;
}

char *Kestor_CreateTypeName(int32_t type) {
  const char *name = KestorCreateTypeNameRef(type);
  return name == nullptr ? nullptr : Util_MustStrdup(name);
}

char *KestorCreateTypeNameChecked(int32_t type) {
  return Kestor_CreateTypeName(type);
}

int32_t KestorCreateTypeFromName(const char *name) {
  if (name != nullptr) {
    for (int32_t type = 0; type < KESTOR_CREATETYPE_COUNT; type++) {
      const char *rowName = createTypeTable[type].name;
      if (rowName != nullptr && WinCrt_stricmp(rowName, name) == 0) {
        return type;
      }
    }
  }
  LogInfo("KESTOR-LIB_CREATE   : Unknown type of disk '%s'\n", name == nullptr ? "" : name);
  return CREATETYPE_UNKNOWN;
}

bool KestorCanCreateChild(uint32_t childType, int32_t parentType) {
  switch (childType) {
    case CREATETYPE_SE_SPARSE:
      return parentType == CREATETYPE_SE_SPARSE || parentType == CREATETYPE_ZRFS ||
             parentType == CREATETYPE_ZRFS_RDM;
    case CREATETYPE_DROVA_SPARSE:
      return parentType == CREATETYPE_ZRFS || parentType == CREATETYPE_DROVA_SPARSE;
    default:
      if (parentType == CREATETYPE_SE_SPARSE || parentType == CREATETYPE_DROVA_SPARSE) {
        return false;
      }
      return childType <= INT32_MAX && KestorCreateTypeIsChildType(static_cast<int32_t>(childType));
  }
}
