/*
 * The links of disks over physical drives: the one extent of a "fullDevice" disk and the
 * extents of a "partitionedDevice" disk (the drive's facts and partition lists are the device
 * module's). No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorProgress.h"
#include "kestor/linkCreateParam.h"

struct KestorCreateParam;

/* Creates the link of a "fullDevice" disk over param->device: one flat extent, not created,
 * over the whole drive, in `link` (the caller's descriptor path, encoding and encryption; its
 * extents are set for the call). *facts receives the drive's facts for the post-create step. */
KestorError KestorCreateFullDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                   KestorProgressFn progress, void *progressData,
                                   KestorDriveFacts *facts);
/*
 * Creates the link of a "partitionedDevice" disk from param->partitions: the drive's selected
 * partitions read-write, the others as zeros (hidden in the table copy), the region before the
 * first partition read-only from the drive, and every partition-table area from the "pt" file
 * beside the descriptor, which receives the tables. In `link` as KestorCreateFullDevice's.
 * Nothing is left behind when it fails.
 */
KestorError KestorCreatePartitionedDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                          KestorProgressFn progress, void *progressData);
