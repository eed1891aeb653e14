/*
 * Changed-block tracking of an open disk: the glue between a KestorHandle and its
 * ChangeTracker. A disk is tracked when its top link's descriptor names a tracking file
 * ("changeTrackPath", a name relative to the descriptor's directory); the open resumes the
 * tracker, writes mark it as they complete, and the close suspends it (the file stays, clean).
 *
 * Ownership: the handle owns its tracker; the handle's trackerLock guards it against requests
 * that complete on other threads. Log lines start with "KESTOR-LIB_BLOCKTRACK   : ".
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

struct DiskChainInfo;
struct KestorHandle;

/* Modes of Kestor_BlockTrackStop. */
constexpr uint32_t KESTOR_BLOCKTRACK_KEEP = 0;
constexpr uint32_t KESTOR_BLOCKTRACK_SUSPEND = 1;
constexpr uint32_t KESTOR_BLOCKTRACK_STOP = 2;

/* Opens the tracker of a disk whose first link names a tracking file; nothing for a handle that
 * has one or an open with OPEN_NOIO or 0x80000. diskPath NULL: the link's descriptor file. */
KestorError Kestor_BlockTrackResume(KestorHandle *handle, const char *diskPath,
                                    uint32_t openFlags, const DiskChainInfo *info);
/* The tracking file's full path (a new text), or NULL when the disk is not tracked. */
char *Kestor_BlockTrackFileName(KestorHandle *handle);
bool Kestor_BlockTrackIsActive(KestorHandle *handle);
/* Mode 1 suspends (the file stays, clean), 2 stops (the file and its name in the descriptor go);
 * 0 does nothing and any other mode is INVAL. */
KestorError Kestor_BlockTrackStop(KestorHandle *handle, uint32_t mode);
/* INVAL when the disk is tracked and a disk of createType cannot be. */
KestorError Kestor_BlockTrackCheckSupported(KestorHandle *handle, int32_t createType);
/* Gives target a copy of the source's tracking file, named for newDiskPath, and names it in the
 * target's descriptor. Nothing when the source is not tracked. */
KestorError Kestor_BlockTrackClone(KestorHandle *source, const char *newDiskPath,
                                   KestorHandle *target);
/* Names the tracking file of the disk's descriptor file in its descriptor. */
KestorError Kestor_BlockTrackSetFileName(KestorHandle *handle);
/* Copies a raw-device mapping's tracking file to the disk's own tracking file name, tracks the
 * disk with it and names it in the descriptor. */
KestorError Kestor_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle);

/* The completion of a write that reached the disk: marks its sectors. */
void KestorBlockTrackMark(KestorHandle *handle, uint64_t startSector, uint64_t numSectors);
/* The periodic flush after a synchronous request. */
void KestorBlockTrackFlush(KestorHandle *handle);
