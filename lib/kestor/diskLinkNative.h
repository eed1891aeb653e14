/*
 * The native operations of links (link slots 33, 46-50 and 52): clones, snapshots, reverts and
 * copies that the storage under a link performs itself, through its extent type's native slots
 * (34-38, 40), the object library's snapshots or a NAS offload plug-in, while the link writes
 * the descriptors around them. No extent table of this system fills those slots, so each
 * operation ends, after its own checks, in its refusal: INVAL where a provider is required,
 * NOTSUPPORTED where a slot is merely empty.
 */
#pragma once

#include "kestor/diskLink.h"

/* What a native slot of an extent table is handed as its request. */
struct ExtentNativeRequest {
  ExtentCreateParam *entry; /* clone, snapshot and prepare: the new extent */
  uint32_t flags;           /* the create parameters' nativeFlags */
  const char *prepareId;    /* snapshot of a type that prepares first: the prepared object */
  ExtentHeader *other;      /* revert: the other link's extent; copy-diffs: the link's own */
  ExtentHeader *target;     /* copy-diffs: the target's extent */
  KestorProgress *progress;
  /* prepare: with `done` the provider may answer ASYNC and call done(doneData, result) later */
  KestorCompletionFn done;
  void *doneData;
};

/* The descriptor of a native child of `source` at `targetPath`. */
KestorError DiskLinkCreateNativeDesc(DiskLink *source, const DiskLinkInfo *sourceInfo,
                                     const char *targetPath, const DiskLinkCreateParam *params,
                                     bool linkedClone, DescriptorInfo **out);

/* Writes the native child's descriptor with the parameters' first extent name and keys; with
 * `freeDesc` the record is freed whatever the result. */
KestorError DiskLinkWriteNativeDesc(DiskLinkCreateParam *params, DescriptorInfo *desc,
                                    bool freeDesc);
/* Nothing without an encryption block; else a new data key when its keyId is 0, and the list
 * sealed for the block's ring into the descriptor. */
KestorError DiskLinkNativeUpdateCrypto(DiskLinkEncryption *encryption, DescriptorInfo *desc);

KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *encryption,
                                    KestorProgressFn progress, void *progressData);
KestorError DiskLinkNativeClone(DiskLink *link, DiskLinkCreateParam *params,
                                KestorProgressFn progress, void *progressData);
/* A snapshot, or with DISKLINK_NATIVE_LINKED_CLONE a linked clone, at the parameters' path. A
 * source that is a native snapshot itself is snapped through its object's snapshots when it lies
 * in an object store (DiskLinkNestedNativeSnap), else refused. */
KestorError DiskLinkNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                               KestorProgressFn progress, void *progressData);
/* The snapshot of a native snapshot: its object is prepared and snapped in place, the child
 * records the prepared object ("nativeCopyPrepareID") and the object is reverted. */
KestorError DiskLinkNestedNativeSnap(DiskLink *link, DiskLinkCreateParam *params);
KestorError DiskLinkPrepareNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                                      KestorCompletionFn done, void *doneData,
                                      KestorProgressFn progress, void *progressData);
KestorError DiskLinkRevert(DiskLink *link, DiskLink *other, KestorProgressFn progress,
                           void *progressData, uint32_t flags);
KestorError DiskLinkCopyDiffs(DiskLink *link, DiskLink *target, KestorProgressFn progress,
                              void *progressData);
KestorError DiskLinkFinalizeCopiedChild(DiskLink *link, KestorProgressFn progress,
                                        void *progressData);
