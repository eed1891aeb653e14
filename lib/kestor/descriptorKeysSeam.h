/*
 * SEAM (disk encryption): what the descriptor parser needs of the data-key list. Replaced,
 * with this header's .cpp, when disk encryption arrives.
 */
#pragma once

#include "kestor/descriptor.h"

/*
 * Unlocks the record's key safe with the ring, imports its data keys into `keyList` (a
 * temporary list when NULL), locks the safe again and hands out the data key of keyId (a new
 * reference) or NULL. A ring that holds no fitting key is not an error.
 */
KestorError DescriptorImportDataKeys(DescriptorInfo *info, const KeySafeUserRing *ring,
                                     KestorDataKeyList *keyList, CryptoDataKey **dataKey);

struct DiskLinkEncryption;

/*
 * Adds the data key to the encryption block's data-key list under `keyId`, seals the list into
 * a key safe for the block's ring and hands out the safe's export text (Util_ZeroFreeString).
 */
KestorError DescriptorSealDataKey(const DiskLinkEncryption *encryption, CryptoDataKey *dataKey,
                                  uint32_t keyId, char **exported);
