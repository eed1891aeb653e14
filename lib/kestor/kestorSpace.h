/*
 * Sizes and free space: the per-volume list of sectors that new extents need, whether a
 * volume's file system can hold a file of a size, the free-space check before a create, the
 * largest extent of a split disk, and what an open disk's files use (with its digest disk's).
 * Lists belong to their maker's caller, who frees them with their free function. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "kestor/kestorProgress.h"
#include "misc/growBuf.h"

struct KestorSpaceNeeded {
  char *volumeId; /* File_VolumeIdText of the path */
  char *path;
  uint64_t sectors;
  KestorSpaceNeeded *next;
};

/* Adds to the element of the path's volume, or pushes a new one at the head; a path whose volume
 * cannot be identified is logged and adds nothing. */
void KestorAddSpaceNeeded(KestorSpaceNeeded **head, const char *path, uint64_t sectors);
/* The same under a key of the caller's (taken over). */
void KestorAddSpaceNeededByKey(KestorSpaceNeeded **head, char *volumeId, const char *path,
                               uint64_t sectors);
void KestorFreeSpaceNeeded(KestorSpaceNeeded *head);
/* Whether the object back end of the path (or, with `useDirectory`, of its directory: "\" or "."
 * when it has none) accepts an object of that many bytes. */
bool KestorFileSizeSupported(const char *path, uint64_t bytes, bool useDirectory);

struct DiskLinkCreateParam;

/* Whether the volumes of a new link's files have room for them and the settings' reserve:
 * NOSPACE, TOOBIGFORFS, SYSTEM (a missing directory) or INVAL (free space unknown). Disks on
 * other back ends than files pass. */
KestorError KestorCheckFreeSpace(const DiskLinkCreateParam *params);
/* The largest extent of a split disk of `capacity` sectors that the volume of the path's
 * directory supports; TOOBIGFORFS when it supports none. */
KestorError KestorMaxExtentSectors(const char *path, uint64_t capacity, uint64_t *sectors);

struct DiskLinkDeltaInfo;
struct KestorHandle;

/* One element per distinct file name. */
struct KestorSpaceUsed {
  char *fileName;
  uint64_t bytes;
};
/* A GrowArray of KestorSpaceUsed. */
struct KestorSpaceUsedList {
  GrowArray files;
};

/* The chain's delta sums for links [firstLink, firstLink + linkCount), with the digest disk's
 * added member by member (the mask stays the disk's). */
KestorError KestorGetSpaceCounters(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                   DiskLinkDeltaInfo *info);
KestorSpaceUsedList *KestorSpaceUsedNew();
/* Adds the bytes to the element of the name (compared exactly), or appends one. */
KestorError KestorSpaceUsedAdd(const char *name, uint64_t bytes, KestorSpaceUsedList *list);
/* Adds every element of `from` into `into`. */
bool KestorSpaceUsedMerge(const KestorSpaceUsedList *from, KestorSpaceUsedList *into);
/* NULL is allowed. */
void KestorSpaceUsedFree(KestorSpaceUsedList *list);
/* The files of links [linkOffset, linkOffset + numLinks), and unless noDigest those of the
 * digest disk's links at the same places; *list is NULL on failure. */
KestorError KestorGetSpaceUsedByFile(KestorHandle *handle, uint32_t linkOffset, uint32_t numLinks,
                                     bool noDigest, KestorSpaceUsedList **list);
/* The bytes of link 0's files, summed when it has several. */
KestorError Kestor_BottomLinkSpaceUsed(KestorHandle *handle, bool noDigest, uint64_t *bytes);
bool Kestor_HasDigestHandle(const KestorHandle *handle);
/* The digest disk's handle, or NULL. */
KestorHandle *KestorGetDigestDisk(const KestorHandle *handle);

/* The progress of a create made in two phases, handed to the create as its progress function. */
struct KestorTwoPhaseRecord {
  KestorProgressFn progress; /* the caller's; may be NULL */
  void *progressData;
  uint8_t phaseA;
  uint8_t phaseB;
};
/* (record, done, total): reported as (done + total when exactly one mark is set, else done) of
 * twice the total; true without a caller's function. */
bool KestorTwoPhaseProgress(void *record, uint64_t done, uint64_t total, uint64_t step);
