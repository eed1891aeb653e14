/* What the reader and the type names of the partition library share. */
#pragma once

#include "partition/partition.h"

/* The EFI system partition: a GPT partition of this type has `flag` 1. */
inline constexpr PartitionGuid kPartitionEfiSystemTypeGuid =
    PartitionGuidFromFields(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93B);
