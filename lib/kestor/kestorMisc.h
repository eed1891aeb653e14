/*
 * Small shared rules of the disk library: the mapping of disk open flags to object-library open
 * flags, the allocation and adapter types, and the sector sizes a disk may have. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

/* Allocation types of a new extent. */
constexpr uint32_t KESTOR_ALLOC_ON_DEMAND = 1;
constexpr uint32_t KESTOR_ALLOC_ZRFS_SCRUBBED = 3;
constexpr uint32_t KESTOR_ALLOC_ZERO = 5;

/* The object-library open flags of disk open flags (settings' lockFiles decides OPEN_LOCK). */
uint32_t KestorOpenFlagsToObjFlags(uint32_t openFlags);
/* "ON_DEMAND_ALLOCATE" (1), "ZRFS_SCRUBBED_PRE_ALLOCATE" (3), "ZERO_PRE_ALLOCATE" (5); any other
 * value is a broken invariant. */
const char *KestorAllocTypeName(uint32_t allocType);
/* Whether an allocation type has an object-library allocation kind (0, 1, 3, 4 and 5). */
bool KestorAllocTypeHasObjAllocType(uint32_t allocType);
/* 0 and 3 give 3, 1 gives 4, 4 gives 2, 5 gives 1; any other value is a broken invariant. */
uint32_t KestorAllocTypeToObjAllocType(uint32_t allocType);
/* Provisioning reported by a disk (-1 to 3) to an allocation type: -1 0, 0 4, 1 3, 2 and 3 1;
 * any other value is a broken invariant. */
uint32_t KestorProvisioningToAllocType(int32_t provisioning);

/* Adapter types of a disk; 5 means none. */
constexpr uint32_t KESTOR_ADAPTER_IDE = 1;
constexpr uint32_t KESTOR_ADAPTER_BUSLOGIC = 2;
constexpr uint32_t KESTOR_ADAPTER_LSILOGIC = 3;
constexpr uint32_t KESTOR_ADAPTER_LEGACYQUARL = 4;
constexpr uint32_t KESTOR_ADAPTER_NONE = 5;

/* "ide", "lsilogic", "buslogic", "legacyQuarl" in that order; 0 for any other name. */
uint32_t KestorAdapterTypeFromName(const char *name);
/* A new text of a type 1 to 4; any other number is a broken invariant. */
char *KestorAdapterTypeName(uint32_t adapterType);

/* Logical size at least 512 and a power of two; physical a multiple of it by a power of two
 * below 65,536; `size` (bytes) not 0 and a multiple of physical. */
bool Kestor_ValidateSectorSizes(uint64_t size, uint32_t logical, uint32_t physical);

/* A "%08x" value as descriptors and key dictionaries store it: leading white space, an optional
 * "0x", hex digits; false when there is no digit. */
bool KestorScanHex32(const char *text, uint32_t *value);

/* Whether a disk of the create type can be made on the object back end (1 to 28 and a valid
 * back end; the encrypting back ends are never asked). */
bool Kestor_IsCreateTypeSupported(int32_t createType, int32_t backingType);
/* The back end a new disk at `path` gets: file for devices, drova for "drovaSparse", else the
 * object library's choice for the path's directory, which must support the type. */
KestorError Kestor_GetDefaultObjType(const char *path, uint32_t createType, int32_t *backingType);
/* FILEEXISTS for the first of the paths that exists. */
KestorError KestorCheckFilesAbsent(uint32_t count, const char *const *paths);
/* The parent's base name when both full paths share a directory (ignoring case), else the
 * parent's full path; a new text. INVAL when a full path cannot be made. */
KestorError KestorGetRelativeParentName(const char *childPath, const char *parentPath,
                                        char **name);
