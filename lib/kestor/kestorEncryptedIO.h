/*
 * The vectored I/O of a disk's data through the object library, encrypting sector by sector
 * with the disk's data key (the sector's disk number as the tweak). Every extent format calls it
 * for its file I/O; without a data key the request goes to the object library unchanged.
 *
 * A request keeps its state in a record of its own from the call to its completion, so requests
 * on one object run concurrently; a write whose last sector is partial reads, merges and writes
 * that sector back, and is serialised with the other writes that meet it on the same object
 * (one process-wide lock guards the list of such writes in flight). The caller's entries are
 * never written by a write.
 */
#pragma once

#include <cstdint>

#include "misc/iovector.h"
#include "objlib/objLib.h"

struct CryptoDataKey;

/*
 * Reads or writes `bytes` at the object's byte `offset` (a multiple of 512 when there is a
 * key); `tweakSector` is the disk sector of the first byte. With a callback the result is
 * OBJLIB_ASYNC once the request is under way and the callback (data, 0, bytes done, result)
 * runs on completion; any other result means nothing was started and no callback comes. Without
 * a callback the call waits and returns the request's result.
 */
ObjLibError Kestor_EncryptedRWv(CryptoDataKey *dataKey, ObjLibHandle handle,
                                const IOVecEntry *entries, uint32_t numEntries, bool isWrite,
                                uint64_t offset, uint64_t bytes, ObjLibCompletionFn callback,
                                void *callbackData, uint64_t tweakSector);
