/*
 * What creation needs of the volumes: the per-volume list of sectors that new extents need, and
 * whether a volume's file system can hold a file of a size. The list belongs to the creator,
 * which frees it with KestorFreeSpaceNeeded.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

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
