/* SEAM (disk encryption): until data keys exist, "encryptionKeys" yields no data key, so an
 * encrypted disk opens only without I/O. */
#include "kestor/descriptorKeysSeam.h"

KestorError DescriptorImportDataKeys(DescriptorInfo *, const KeySafeUserRing *, KestorDataKeyList *,
                                     CryptoDataKey **dataKey) {
  *dataKey = nullptr;
  return KESTOR_SUCCESS;
}

/* Encrypted disks cannot be made before data keys exist. */
KestorError DescriptorSealDataKey(const DiskLinkEncryption *, CryptoDataKey *, uint32_t,
                                  char **exported) {
  *exported = nullptr;
  return Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
}
