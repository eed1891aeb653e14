/*
 * SEAM (native clones and snapshots): every slot answers NOTSUPPORTED, so nothing is cloned
 * natively or snapshotted.
 */
#include "kestor/diskMaintenanceSeam.h"

#include "win32/winCrtPoison.h"

// Neither link is touched and the progress function is never called, so the target stays as the
// caller left it.
KestorError DiskLinkNativeZrfsClone(DiskLink *, DiskLink *, const char *, uint32_t,
                                    const DiskLinkEncryption *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

// The creation parameters are neither read nor changed, so the caller still owns whatever they
// hold.
KestorError DiskLinkNativeClone(DiskLink *, DiskLinkCreateParam *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkNativeSnap(DiskLink *, DiskLinkCreateParam *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

// The refusal comes back directly and the completion function is never called: a caller that
// waited for it after this result would wait forever.
KestorError DiskLinkPrepareNativeSnap(DiskLink *, DiskLinkCreateParam *, KestorCompletionFn,
                                      void *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkRevert(DiskLink *, DiskLink *, KestorProgressFn, void *, uint32_t) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkCopyDiffs(DiskLink *, DiskLink *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkFinalizeCopiedChild(DiskLink *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}
