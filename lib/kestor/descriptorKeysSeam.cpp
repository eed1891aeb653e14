/* SEAM (disk encryption): until data keys exist, "encryptionKeys" yields no data key, so an
 * encrypted disk opens only without I/O. */
#include "kestor/descriptorKeysSeam.h"

KestorError DescriptorImportDataKeys(DescriptorInfo *, const KeySafeUserRing *, KestorDataKeyList *,
                                     CryptoDataKey **dataKey) {
  *dataKey = nullptr;
  return KESTOR_SUCCESS;
}
