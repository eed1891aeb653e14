/*
 * Deleting and renaming a disk with every file that belongs to it: the descriptor, the extent
 * files named after it and the partition-table file of a partitioned device. A delete that
 * meets an extent it must not remove (a physical drive) removes nothing; a rename that fails
 * after the descriptor's extent names were rewritten puts the old names and files back. No
 * state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"
#include "kestor/kestorProgress.h"

KestorError Kestor_UnlinkDisk(const char *path, const KeySafeUserRing *ring);
/* Deletes a child that nothing uses yet, such as a clone's destination or a digest disk made
 * again: the delete by path takes disks of one link only, so the child first forgets its
 * parent. */
KestorError KestorUnlinkNewChild(const char *path, const KeySafeUserRing *ring);
/* Bit 0 of flags is handed to the object deletes. */
KestorError KestorUnlinkInt(const char *path, const KeySafeUserRing *ring, uint32_t flags);
/* A descriptor that is not there counts as removed. */
KestorError KestorUnlinkDescriptor(const char *path);
/* FILEEXISTS for an existing destination; X_FS across volumes. */
KestorError Kestor_RenameDisk(const char *oldPath, const char *newPath,
                              const KeySafeUserRing *ring);
/* Renames a child that nothing uses yet, on its volume, such as a digest disk made again beside
 * the one it replaces; its parent hint stays as it is. */
KestorError KestorRenameNewChild(const char *oldPath, const char *newPath);
KestorError KestorRenameInt(const char *oldPath, const char *newPath, const KeySafeUserRing *ring,
                            bool allowCopy, KestorProgressFn progress, void *progressData);
/*
 * The old and new names of the open disk's files (parallel arrays of new texts, the
 * descriptor's pair last unless it is the first extent), with the descriptor's extent names
 * rewritten to the new ones. FILEEXISTS when a new name exists; NOTSUPPORTED for types without
 * a file-set rule.
 */
KestorError KestorMakeFileSetNames(KestorHandle *handle, const char *oldPath, const char *newPath,
                                   const KeySafeUserRing *ring, uint32_t *count, char ***oldNames,
                                   char ***newNames);
/* Renames from[i] to to[i] in order; with rollBack a failure renames the files moved so far
 * back. */
KestorError KestorRenameFileSet(char *const *from, char *const *to, uint64_t count, bool rollBack);
/* Copies the disk to a new path through the clone, in the source's type; an encrypted source
 * gives an encrypted copy holding every link's data key, sealed for the ring. */
KestorError KestorCopyInt(KestorHandle *handle, const DiskChainInfo *links, const char *newPath,
                          const KeySafeUserRing *ring, uint32_t mode, KestorProgressFn progress,
                          void *progressData);
