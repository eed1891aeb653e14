/*
 * Create types: the number (1 to 28) that names the layout in which a disk was made, and the
 * table of what each type may do. Descriptors store a type by its name; the rest of the library
 * asks the table whether a type's extents are sparse or flat, whether it may have children, be a
 * parent, track changes or carry filters, and so on.
 *
 * The table is filled once by the library's first start (KestorCreateTypeTableInit) and only
 * read afterwards, so readers take no lock. Every accessor and lookup checks the number: one
 * outside the table (29, "unknown", and anything else) reads as a row without a name or any
 * property. Name texts handed out are heap copies that the caller frees.
 */
#pragma once

#include <cstdint>

enum KestorCreateType : int32_t {
  CREATETYPE_CUSTOM = 1,
  CREATETYPE_MONOLITHIC_SPARSE = 2,
  CREATETYPE_MONOLITHIC_FLAT = 3,
  CREATETYPE_LEGACY_SPARSE = 4,
  CREATETYPE_LEGACY_PLAIN = 5,
  CREATETYPE_LEGACY_SAFE_RAW = 6,
  CREATETYPE_2GB_SPARSE = 7,
  CREATETYPE_2GB_FLAT = 8,
  CREATETYPE_FULL_DEVICE = 9,
  CREATETYPE_PARTITIONED_DEVICE = 10,
  CREATETYPE_ZRFS = 11,
  CREATETYPE_ZRFS_SPARSE = 12,
  CREATETYPE_ZRFS_LEGACY = 13,
  CREATETYPE_ZRFS_LEGACY_SPARSE = 14,
  CREATETYPE_ZRFS_RDM = 16,
  CREATETYPE_ZRFS_PASSTHROUGH_RDM = 17,
  CREATETYPE_ZRFS_RAW = 19,
  CREATETYPE_VHDX = 20,
  CREATETYPE_VPC_FLAT = 21,
  CREATETYPE_VPC_SPARSE = 22,
  CREATETYPE_STREAM_OPTIMIZED = 23,
  CREATETYPE_PARALLELS = 24,
  CREATETYPE_PLUGIN = 25,
  CREATETYPE_SE_SPARSE = 27,
  CREATETYPE_DROVA_SPARSE = 28,
  /* Not a row: what a lookup gives for a name it does not know. */
  CREATETYPE_UNKNOWN = 29,
};

/* Rows 0 to 28. */
constexpr int32_t KESTOR_CREATETYPE_COUNT = 29;

/* Clears the table and writes every row. Called once, by the first start of the library. */
void KestorCreateTypeTableInit();

/* The properties, one accessor each (see createType.cpp for what each one governs). */
bool KestorCreateTypeIsLegacy(int32_t type);
bool KestorCreateTypeIsChildType(int32_t type);
bool KestorCreateTypeIsSparse(int32_t type);
bool KestorCreateTypeDeletesExtents(int32_t type);
bool KestorCreateTypeIsSingleFile(int32_t type);
bool KestorCreateTypeIsFlat(int32_t type);
bool KestorCreateTypeIsZrfsFamily(int32_t type);
bool KestorCreateTypeIsDevice(int32_t type);
bool KestorCreateTypeHasNoContentId(int32_t type);
bool KestorCreateTypeIsParentAllowed(int32_t type);
bool KestorCreateTypeAllowsChangeTracking(int32_t type);
bool KestorCreateTypeCombinesInPlace(int32_t type);
bool KestorCreateTypeIsZrfsVariant(int32_t type);
bool KestorCreateTypeAllowsFilters(int32_t type);

/* A heap copy of the type's name; NULL for a nameless row or a number outside the table. */
char *Kestor_CreateTypeName(int32_t type);
/* The same; the form that messages use. */
char *KestorCreateTypeNameChecked(int32_t type);
/* The type's name itself (not a copy), NULL as above: for composing text. */
const char *KestorCreateTypeNameRef(int32_t type);
/*
 * The first row whose name equals `name` ignoring case; nameless rows never match. No match
 * logs "Unknown type of disk" and gives CREATETYPE_UNKNOWN.
 */
int32_t KestorCreateTypeFromName(const char *name);
/* Whether a disk of `childType` may be created as a child of a disk of `parentType`. */
bool KestorCanCreateChild(uint32_t childType, int32_t parentType);
