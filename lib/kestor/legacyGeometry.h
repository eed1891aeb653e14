/*
 * Legacy information of disks that are one root member: what whole-disk formats (network and
 * fixed VPC extents) report through GetLegacyInfo.
 */
#pragma once

#include <cstdint>

#include "kestor/legacyInfo.h"

/*
 * A new record for a disk that is one root member of `capacity` sectors with the given geometry:
 * member 0 of 1, generation 1, tools version 1, hardware version 13, a SCSI adapter. The caller
 * frees it with KestorFreeLegacyInfo.
 */
LegacyInfo *LegacyGeometryNewSingleRoot(uint64_t capacity, uint32_t cylinders, uint32_t heads,
                                        uint32_t sectors);
