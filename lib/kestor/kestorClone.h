/*
 * Clones: a new, independent disk made from create parameters and filled with the content of an
 * open disk (a full clone), or a child or sibling given what the disk's top link holds (a linked
 * clone), each with the source's content ID, change tracking, data base keys and sidecars.
 * Log lines start with "KESTOR-LIB_CLONE   : ".
 */
#pragma once

#include <cstdint>

#include "kestor/diskChain.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorSidecar.h"

struct KestorHandle;

/* Create flags of a clone (KestorCreateParam::childFlags). */
constexpr uint32_t KESTOR_CLONE_DRY_RUN = 0x4;       /* the destination is deleted after */
constexpr uint32_t KESTOR_CLONE_CREATING = 0x100;    /* set while the destination is created */
constexpr uint32_t KESTOR_CLONE_FINALIZE_CHILD = 0x200; /* the destination is a copied child */
/* Flags of Kestor_CloneDisk. */
constexpr uint32_t KESTOR_CLONE_AS_COPIED_CHILD = 0x2;

/* Flags of Kestor_CloneObjExtParams. */
constexpr uint32_t KESTOR_CLONE_OBJ_NEW_TYPE = 0x1;   /* an "ostra" source may change back end */
constexpr uint32_t KESTOR_CLONE_OBJ_KEEP_OSTRA = 0x20; /* an "ostra" source keeps its back end */

/* Mode 1 takes the source's create type and adapter, mode 2 the given ones, mode 3 makes the
 * default child parameters for the destination path. The legacy (zrfsLegacy,
 * zrfsLegacySparse, 15) and plug-in types are refused (INVAL). */
KestorError Kestor_MakeCloneCreateParams(KestorHandle *source, uint32_t mode, const char *destPath,
                                         uint32_t adapterType, uint32_t createType,
                                         uint32_t allocType, KestorCreateEncryption *encryption,
                                         KestorCreateParam *out);
/* With no object parameters given, the destination's are made from the source's top link
 * (Kestor_CloneObjExtParams); a zrfs-family destination first tries the object clone, which
 * never succeeds on this platform. */
KestorError Kestor_Clone(KestorHandle *source, const KestorCreateParam *params,
                         KestorProgressFn progress, void *progressData, uint32_t flags);
/* A linked clone: a child of the disk at parentPath, or (parentPath NULL) a sibling of the
 * source, given what the source's top link holds. A source of one link is refused (INVAL).
 * KESTOR_CLONE_AS_COPIED_CHILD finalizes the destination as a copied child. */
KestorError Kestor_CloneDisk(KestorHandle *source, const char *parentPath,
                             const KestorCreateParam *params, KestorProgressFn progress,
                             void *progressData, uint32_t flags);
/*
 * The object parameters of a clone target at destPath from the source's top link. An objType
 * that is not a valid back end takes the default for the path and create type, except that an
 * "ostra" source keeps its back end with KESTOR_CLONE_OBJ_KEEP_OSTRA or without
 * KESTOR_CLONE_OBJ_NEW_TYPE; a valid one must support the create type (INVAL). objClass and
 * policy go to the object library. INVAL for a missing input or a top link without object
 * parameters.
 */
KestorError Kestor_CloneObjExtParams(const DiskChainInfo *source, const char *destPath,
                                     uint32_t createType, int32_t objType, uint32_t objClass,
                                     const char *policy, uint32_t flags, ObjLibExtParams **out);
/* After a raw-device-mapped disk was copied: the destination takes the source's "uuid",
 * "fcd.uuid", "fcd.name", "fcd.createTime", "KMFilters" and "iofilters.dirty" (the first
 * failure stops) and copies of its sidecars. Both are opened without I/O. */
KestorError Kestor_PostCloneRDM(const char *sourcePath, const char *destPath,
                                KestorSidecarProgressFn progress, void *progressData);
/* A new disk's "uuid": 16 random hexadecimal pairs, blank-separated with a dash after the
 * eighth, whose first ten characters are "60 00 C2 9". A new text. */
char *KestorNewDiskUuid();
KestorError Kestor_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                    KestorProgressFn progress, void *progressData);
