/* SEAM (descriptor kinds): only text descriptors open and write back yet. */
#include "kestor/descriptorKindsSeam.h"

#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

// Refuses to open, write back or seal anything but plain text descriptors, logging the reason and
// giving NOTSUPPORTED each time.
KestorError KindNotBuilt(const DescriptorInfo *info, const char *what) {
  LogInfo("KESTOR-DSCPTR: %s: Cannot %s a descriptor of kind %d.\n", info->printableName, what,
          info->kind);
  return Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
}

}  // namespace

KestorError DescriptorOpenOtherKind(DescriptorInfo *info, uint32_t, const KeySafeUserRing *,
                                    KestorDataKeyList *, ExtentHeader **, CryptoDataKey **) {
  return KindNotBuilt(info, "open");
}

KestorError DescriptorWriteOtherKind(DescriptorInfo *info, ExtentHeader *, bool, bool) {
  return KindNotBuilt(info, "write back");
}

// Both outputs are cleared before the refusal, so the caller finds no stale blob. There is no
// record here to take a name or kind from, hence a log line of its own.
KestorError DescriptorSealNewText(const KeySafeUserRing *, const char *, size_t, char **blob,
                                  size_t *blobLength) {
  *blob = nullptr;
  *blobLength = 0;
  LogInfo("KESTOR-DSCPTR: Cannot seal a new descriptor.\n");
  return Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
}
