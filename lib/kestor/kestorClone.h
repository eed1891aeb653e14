/*
 * Full clones: a new, independent disk made from create parameters and filled with the content
 * of an open disk, with its content ID, change tracking, data base and sidecars. Log lines start
 * with "KESTOR-LIB_CLONE   : ".
 */
#pragma once

#include <cstdint>

#include "kestor/kestorCreate.h"

struct KestorHandle;

/* Create flags of a clone (KestorCreateParam::childFlags). */
constexpr uint32_t KESTOR_CLONE_DRY_RUN = 0x4;       /* the destination is deleted after */
constexpr uint32_t KESTOR_CLONE_CREATING = 0x100;    /* set while the destination is created */

/* Mode 1 takes the source's create type and adapter, mode 2 the given ones. */
KestorError Kestor_MakeCloneCreateParams(KestorHandle *source, uint32_t mode, const char *destPath,
                                         uint32_t adapterType, uint32_t createType,
                                         uint32_t allocType, KestorCreateEncryption *encryption,
                                         KestorCreateParam *out);
KestorError Kestor_Clone(KestorHandle *source, const KestorCreateParam *params,
                         KestorProgressFn progress, void *progressData, uint32_t flags);
/* A new disk's "uuid": 16 random hexadecimal pairs, blank-separated with a dash after the
 * eighth, whose first ten characters are "60 00 C2 9". A new text. */
char *KestorNewDiskUuid();
KestorError Kestor_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                    KestorProgressFn progress, void *progressData);
