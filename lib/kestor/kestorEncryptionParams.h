/*
 * The encryption block of create parameters: whether the new disk is encrypted, the cipher of a
 * new data key, the user ring that seals the data keys, the data-key list and the identifier of
 * an existing key (0: a new one is made). The block refers to its ring and list; it owns neither.
 */
#pragma once

#include "kestor/linkCreateParam.h"

/* A block with everything but `enabled` empty. */
DiskLinkEncryption *KestorEncryptionParamsCreate(bool enabled);
void KestorEncryptionParamsSetRing(DiskLinkEncryption *block, KeySafeUserRing *ring);
/* NULL is allowed. */
void KestorEncryptionParamsDestroy(DiskLinkEncryption *block);
