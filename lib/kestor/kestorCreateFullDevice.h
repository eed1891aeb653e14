/*
 * Disks over a whole physical drive: the drive's facts for creation and the one extent of a
 * "fullDevice" disk. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "kestor/kestorProgress.h"
#include "kestor/linkCreateParam.h"
#include "objlib/objLib.h"

struct KestorCreateParam;

/* What creation needs of a drive. */
struct KestorDriveFacts {
  uint64_t capacityBytes;
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
};

/* Opens a physical drive through the object library with the buffered I/O manager. */
ObjLibError KestorOpenDrive(const char *path, uint32_t access, ObjLibHandle *handle);
/* The facts of the physical drive at `path`: INVALIDDEVICE for a path that is not a drive. */
KestorError KestorDeviceFacts(const char *path, KestorDriveFacts *facts);
/* Creates the link of a "fullDevice" disk over param->device: one flat extent, not created,
 * over the whole drive, in `link` (the caller's descriptor path, encoding and encryption; its
 * extents are set for the call). *facts receives the drive's facts for the post-create step. */
KestorError KestorCreateFullDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                   KestorProgressFn progress, void *progressData,
                                   KestorDriveFacts *facts);
