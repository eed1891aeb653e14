#include "kestor/kestorEncryptionParams.h"

#include <cstdlib>

#include "misc/util.h"

#include "win32/winCrtPoison.h"

DiskLinkEncryption *KestorEncryptionParamsCreate(bool enabled) {
  auto *block = static_cast<DiskLinkEncryption *>(Util_MustCalloc(1, sizeof(DiskLinkEncryption)));
  block->enabled = enabled;
  return block;
}

void KestorEncryptionParamsSetRing(DiskLinkEncryption *block, KeySafeUserRing *ring) {
  block->ring = ring;
}

void KestorEncryptionParamsDestroy(DiskLinkEncryption *block) {
  free(block);
}
