/*
 * Changing and measuring chains from outside an open chain: pointing a child at a new parent
 * (its descriptor parent, or its native parent for disks made by server-side snapshots),
 * cutting a disk loose from its native parent, estimating the bytes a chain of native snapshots
 * holds, and the offloaded parent that a disk of the "pmem" back end names. Every disk opened
 * here is closed before the call returns (but the offloaded parent, which the main handle keeps).
 *
 * Walks along native parents follow hints read from descriptors: they stop with INVALIDCHAIN on
 * a disk they have already visited or past KESTOR_NATIVE_CHAIN_MAX_DEPTH disks.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"

constexpr uint32_t KESTOR_NATIVE_CHAIN_MAX_DEPTH = 255;
/* The delta bytes of a failed estimate: the stored number stays, only the estimate flag is set. */
constexpr uint64_t KESTOR_DELTA_BYTES_UNKNOWN = UINT64_MAX;

/* The sum of "nativeDeltaBytes" from the disk down its native parents, stopping before
 * `target` (INVAL when the chain does not reach it); NULL target: the whole chain. */
KestorError KestorGetEstimateDeltaBytes(KestorHandle *handle, const char *target,
                                        uint64_t openParam, uint64_t *bytes);
KestorError KestorReparentInt(const char *child, const char *parent, uint64_t openParam,
                              bool estimate, bool object);
KestorError KestorReparent(const char *child, const char *parent, uint64_t openParam,
                           bool object);
KestorError Kestor_RemoveNativeParent(const char *path, uint64_t openParam, bool estimate);
/* The "offloadedParent" of the disk at the base of the native chain from `path`; NULL and
 * success when it has none or the path cannot be made full. */
KestorError KestorGetOffloadSPRXPath(const char *path, uint64_t openParam, char **out);
/* Run by the open with the parent-chain flag: opens the disk's offloaded parent, if it has one,
 * as the handle's offloadedParent. */
KestorError KestorOpenOffloadSPRX(KestorHandle *handle, const char *path, uint64_t openParam,
                                  const DiskChainInfo *chainInfo);
