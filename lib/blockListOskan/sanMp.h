/*
 * "SanMp": the I/O manager through which the SAN transport reads and writes storage LUNs. A LUN
 * is opened by its id (an "NAA:" id or a cluster file-system volume id); the manager takes the
 * LUN's device paths from the SCSI device enumeration, uses one that answers, and moves data
 * with unbuffered positioned transfers on it. A busy device is retried after randomised, growing
 * pauses; a failed transfer is repeated once on another working path. Read buffers that are not
 * whole sectors go through 4096-aligned bounce buffers from a pool of at most 30 of 4 MiB.
 *
 * Results are AIOMgrError values; nothing here throws. A handle carries its own lock, held for
 * each transfer and query: a read positions the path's file before it reads, and a path change
 * closes and reopens it, so two transfers on one handle never interleave. The counters are
 * atomic; the pool is guarded by "alignedPoolLock", created at the first unaligned read.
 *
 * The manager's start builds the process-wide disk list of the enumeration with the cluster
 * file-system scan as its volume operations; its stop frees the list.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "aiomgr/aioMgr.h"
#include "scsiEnum/scsiEnum.h"

/* The manager record, named "SanMp"; registered once per process. */
extern const AIOMgr SanMpManager;

/* A handle of the manager (also the private area of an AIOHandle). */
struct SanMpDevice;

/* A read-only scan handle over the caller's paths (the paths stay the caller's); false when no
 * path works. */
bool SanMpOpenPaths(const ScsiDevicePaths *paths, SanMpDevice **handle);
/* Reads `count` bytes at the byte offset; false on failure or a short read. */
bool SanMpReadAt(SanMpDevice *handle, uint64_t offset, uint32_t count, void *buffer);
/* The length in bytes of the device behind the scan handle's path, -1 when unknown. */
int64_t SanMpDeviceLength(SanMpDevice *handle);
/* Closes the scan handle and clears the pointer. */
void SanMpClosePaths(SanMpDevice **handle);

/* A pooled 4 MiB bounce buffer for up to 4 MiB, or NULL (the caller then allocates its own). */
void *SanMpAlignedPoolMalloc(size_t size);
/* Gives a pooled buffer back; false when the pool does not own it. */
bool SanMpAlignedPoolFree(void *buffer);

/* The pauses between retries go through this function (milliseconds); tests record them. NULL
 * restores the platform's sleep. */
void SanMp_SetSleepFunction(void (*sleep)(uint32_t milliseconds));
