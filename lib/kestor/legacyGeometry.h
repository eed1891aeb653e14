/*
 * Legacy information records as the extent formats make them for GetLegacyInfo: a record of a
 * disk's members, and the record of a disk that is one root member (what whole-disk formats,
 * network and fixed VPC extents, report). The caller frees a record with KestorFreeLegacyInfo.
 */
#pragma once

#include <cstdint>

#include "kestor/legacyInfo.h"

/* A new record of member `memberIndex` of `members`, each of `memberSize` sectors, of a disk of
 * `capacity` sectors; every other field 0. */
LegacyInfo *LegacyGeometryNew(uint32_t members, uint32_t memberIndex, uint64_t capacity,
                              uint64_t memberSize);
/*
 * A new record for a disk that is one root member of `capacity` sectors with the given geometry:
 * member 0 of 1, generation 1, tools version 1, hardware version 13, a SCSI adapter.
 */
LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors);
