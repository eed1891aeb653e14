/*
 * Clones: a new, independent disk made from create parameters and filled with the content of an
 * open disk (a full clone), or a child or sibling given what the disk's top link holds (a linked
 * clone), each with the source's content ID, change tracking, data base keys and sidecars.
 * Log lines start with "KESTOR-LIB_CLONE   : ".
 */
#pragma once

#include <cstdint>

#include "kestor/kestorCreate.h"

struct KestorHandle;

/* Create flags of a clone (KestorCreateParam::childFlags). */
constexpr uint32_t KESTOR_CLONE_DRY_RUN = 0x4;       /* the destination is deleted after */
constexpr uint32_t KESTOR_CLONE_CREATING = 0x100;    /* set while the destination is created */
constexpr uint32_t KESTOR_CLONE_FINALIZE_CHILD = 0x200; /* the destination is a copied child */
/* Flags of Kestor_CloneDisk. */
constexpr uint32_t KESTOR_CLONE_AS_COPIED_CHILD = 0x2;

/* Mode 1 takes the source's create type and adapter, mode 2 the given ones, mode 3 makes the
 * default child parameters for the destination path. */
KestorError Kestor_MakeCloneCreateParams(KestorHandle *source, uint32_t mode, const char *destPath,
                                         uint32_t adapterType, uint32_t createType,
                                         uint32_t allocType, KestorCreateEncryption *encryption,
                                         KestorCreateParam *out);
KestorError Kestor_Clone(KestorHandle *source, const KestorCreateParam *params,
                         KestorProgressFn progress, void *progressData, uint32_t flags);
/* A linked clone: a child of the disk at parentPath, or (parentPath NULL) a sibling of the
 * source, given what the source's top link holds. A source of one link is refused (INVAL).
 * KESTOR_CLONE_AS_COPIED_CHILD finalizes the destination as a copied child. */
KestorError Kestor_CloneDisk(KestorHandle *source, const char *parentPath,
                             const KestorCreateParam *params, KestorProgressFn progress,
                             void *progressData, uint32_t flags);
/* A new disk's "uuid": 16 random hexadecimal pairs, blank-separated with a dash after the
 * eighth, whose first ten characters are "60 00 C2 9". A new text. */
char *KestorNewDiskUuid();
KestorError Kestor_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                    KestorProgressFn progress, void *progressData);
