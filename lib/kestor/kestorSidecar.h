/*
 * The sidecars of an open disk: the handle's sidecar table, loaded from the disk data base value
 * "sidecars" (entries "key,file" separated by ';', the files beside the descriptor), and the
 * operations that open, create, close, copy, clone, rename and delete sidecars and keep that
 * value in step.
 *
 * Ownership: a handle owns at most one table (handle->sidecarContext), made by the open of a
 * disk for I/O (or on demand) and freed by its close. Log lines start with
 * "KESTOR-LIB_SIDECAR : ".
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "objlib/objLib.h"

struct DiskChainInfo;
struct KestorHandle;
struct KeySafeUserRing;
struct SidecarTable;

/* Progress of a sidecar copy: (data, done, total), both in 512ths of the whole; false cancels. */
using KestorSidecarProgressFn = bool (*)(void *data, uint64_t done, uint64_t total);

/* The sidecar file of `key` beside the descriptor: "<dir>\<base>-<16 hex digits>.nelk", the
 * digits the first 8 bytes of SHA-1(base, key) as a little-endian number. A new text. */
char *KestorSidecarFileName(const char *descriptorPath, const char *key);
/* The object-library open flags of a disk's sidecars. */
uint32_t KestorSidecarOpenFlags(uint32_t diskOpenFlags);

/* Loads the table unless the handle has one or is opened without I/O (and not forced). */
KestorError KestorSidecarInit(KestorHandle *handle, bool force);
void KestorSidecarExit(KestorHandle *handle);
KestorError KestorSidecarReinit(KestorHandle *handle, bool force);
/* Fills the handle's table from "sidecars"; a failure frees the table. */
KestorError KestorSidecarAddFromDDB(KestorHandle *handle);
/* Writes "sidecars" from the table, or removes it when the table is empty. */
KestorError KestorSidecarUpdateConfig(KestorHandle *handle, const SidecarTable *table);
/* A key ring with the data key of an encrypted disk (NULL for others); info may be NULL. */
KestorError KestorSidecarGetUserRing(KestorHandle *handle, const DiskChainInfo *info,
                                     KeySafeUserRing **ring);
/* Opens (1), creates (0) or either (2) the sidecar of `key`, recording it in "sidecars". */
KestorError KestorSidecarOpenInt(KestorHandle *handle, const char *key, uint64_t size,
                                 uint32_t action, ObjLibHandle *object);
KestorError Kestor_SidecarClose(KestorHandle *handle, const char *key, ObjLibHandle object);
/* Copies `size` bytes between two open sidecars; progress (may be NULL) is called per piece. */
struct KestorSidecarProgress {
  KestorSidecarProgressFn fn;
  void *data;
  uint32_t count; /* sidecars in the whole copy */
  uint32_t index; /* of this one, from 1 */
};
KestorError KestorSidecarCopy(ObjLibHandle source, ObjLibHandle target, uint64_t size,
                              const KestorSidecarProgress *progress);
/* Replaces the target's sidecars with copies of the source's. */
KestorError KestorSidecarClone(KestorHandle *source, KestorHandle *target,
                               KestorSidecarProgressFn progress, void *data);
/* Copies every sidecar to its name for newDescriptorPath and points "sidecars" at the copies;
 * a sidecar whose file already has that name stays as it is. */
KestorError KestorSidecarRename(KestorHandle *handle, const char *newDescriptorPath,
                                KestorSidecarProgressFn progress, void *data);
KestorError Kestor_SidecarDeleteAll(KestorHandle *handle);
/* After the descriptor moved: every sidecar is renamed in "sidecars" for its new name. */
KestorError Kestor_SidecarUpdateDDB(KestorHandle *handle);
