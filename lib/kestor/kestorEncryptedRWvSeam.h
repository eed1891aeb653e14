/*
 * SEAM (disk encryption): the vectored I/O of a disk's data through the object library, which
 * encrypts sector by sector with the disk's data key. Replaced, with this header's .cpp, when
 * disk encryption arrives; until then no open hands an extent a data key.
 */
#pragma once

#include <cstdint>

#include "misc/iovector.h"
#include "objlib/objLib.h"

struct CryptoDataKey;

/* Without a key: one object-library request with the pieces (a callback makes it asynchronous).
 * `tweakSector` is the disk sector of the first byte. */
ObjLibError Kestor_EncryptedRWv(CryptoDataKey *dataKey, ObjLibHandle handle,
                                const IOVecEntry *entries, uint32_t numEntries, bool isWrite,
                                uint64_t offset, uint64_t bytes, ObjLibCompletionFn callback,
                                void *callbackData, uint64_t tweakSector);
