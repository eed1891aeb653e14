/*
 * Small shared rules of the disk library: the mapping of disk open flags to object-library open
 * flags and the allocation types of new extents. No state.
 */
#pragma once

#include <cstdint>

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
