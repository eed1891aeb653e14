/*
 * SEAM (descriptor kinds): the openers and writers of the descriptor kinds other than text
 * descriptors (legacy plain and sparse disks, sealed descriptors, foreign and network disks,
 * plug-in disks), and the sealing of a new descriptor. Replaced, with this header's .cpp, as
 * those kinds arrive; until then each refuses with NOTSUPPORTED and changes nothing.
 */
#pragma once

#include <cstddef>

#include "kestor/descriptor.h"

/* The opener of the record's kind (any but 0 and 6); see DescriptorOpen. */
KestorError DescriptorOpenOtherKind(DescriptorInfo *info, uint32_t openFlags,
                                    const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                                    ExtentHeader **extents, CryptoDataKey **dataKey);
/* The writer of a dirty record of kind 1 to 5 or 7; see DescriptorWriteInt. */
KestorError DescriptorWriteOtherKind(DescriptorInfo *info, ExtentHeader *extents, bool created,
                                     bool compare);
/* The text of a new descriptor sealed under a fresh key safe of the ring: a new blob
 * (Util_ZeroFree) in *blob. */
KestorError DescriptorSealNewText(const KeySafeUserRing *ring, const char *text, size_t length,
                                  char **blob, size_t *blobLength);
