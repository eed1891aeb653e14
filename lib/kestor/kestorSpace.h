/*
 * What creation needs of the volumes: the per-volume list of sectors that new extents need, and
 * whether a volume's file system can hold a file of a size. The list belongs to the creator,
 * which frees it with KestorFreeSpaceNeeded.
 */
#pragma once

#include <cstdint>

struct KestorSpaceNeeded {
  char *volumeId; /* File_VolumeIdText of the path */
  char *path;
  uint64_t sectors;
  KestorSpaceNeeded *next;
};

/* Adds to the element of the path's volume, or pushes a new one at the head; a path whose volume
 * cannot be identified is logged and adds nothing. */
void KestorAddSpaceNeeded(KestorSpaceNeeded **head, const char *path, uint64_t sectors);
void KestorFreeSpaceNeeded(KestorSpaceNeeded *head);
/* Whether the object back end of the path (or, with `useDirectory`, of its directory: "\" or "."
 * when it has none) accepts an object of that many bytes. */
bool KestorFileSizeSupported(const char *path, uint64_t bytes, bool useDirectory);
