/*
 * Small operations on disks by handle or path: the top link's cipher and content ID, the
 * performance hint, object parameters, enumeration of a disk's extents, identifiers of disks
 * that are objects, migration hints, chunk sizes and allocated-chunk maps, loading plug-ins
 * from a path, and the unit reader that the partition-table reader is given. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"
#include "kestor/kestorProgress.h"

struct BitVector;

KestorError Kestor_GetDataKeyCipher(KestorHandle *handle, const CryptoCipher **cipher);
KestorError Kestor_GetContentID(KestorHandle *handle, uint32_t *cid);
/* Always false. */
KestorError Kestor_GetSparseDiskInfo(KestorHandle *handle, bool *sparse);
/* Hints 0 to 3. */
KestorError Kestor_SetPerformanceHint(KestorHandle *handle, uint32_t hint);
KestorError KestorCopyObjExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy);
void Kestor_FreeObjExtParams(ObjLibExtParams **params);

/* (data, extent name, extent count, index) for each extent of a disk of one link. */
using KestorEnumExtentsFn = void (*)(void *data, const char *name, int32_t count, int32_t index);
KestorError Kestor_EnumExtents(const char *path, uint64_t openParam, KestorEnumExtentsFn callback,
                               void *data);
/* With fileObjectsOnly a link on another back end than files gives no calls. */
KestorError KestorEnumExtents(const char *path, uint64_t openParam, bool fileObjectsOnly,
                              KestorEnumExtentsFn callback, void *data);
KestorError KestorEnumExtentsFromInfo(const DiskChainInfo *chainInfo, bool fileObjectsOnly,
                                      KestorEnumExtentsFn callback, void *data);

/* A copy of the single extent's name of a disk of one link and one extent. */
KestorError Kestor_GetObjectId(KestorHandle *handle, char **id);
/* The same for the disk at a path, which must be a nimbo or ostra object (INVALIDDISK). */
KestorError Kestor_GetObjectIdByFilename(const char *path, uint64_t openParam, char **id);
/* NULL and success without a parent path. */
KestorError KestorGetParentObjectUri(const char *childPath, const char *parentPath,
                                     uint64_t openParam, char **uri);
KestorError Kestor_GlidraHintBegin(const char *path, void *arg1, void *arg2);
KestorError Kestor_GlidraHintComplete(const char *path);

/* The smallest grain (sectors) of the extents of links [firstLink, firstLink + count); 0 when no
 * extent has one. */
uint32_t KestorMinGrainOfLinks(const DiskChainInfo *chainInfo, int32_t firstLink, int32_t count);
/* linkCount 0: to the last link. 128 for a range of one link that is not sparse. */
KestorError Kestor_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                uint64_t *sectors);
/* *bits in: the most bits wanted; out: the bits of the map (0 and no map from the capacity on). */
KestorError KestorGetAllocatedSectorChunksInRangeInt(KestorHandle *handle, uint32_t firstLink,
                                                     uint32_t linkCount, uint64_t chunkSectors,
                                                     uint64_t offset, uint32_t flags,
                                                     KestorProgressFn progress,
                                                     void *progressData, uint64_t *bits,
                                                     BitVector **chunks);
KestorError Kestor_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                   uint32_t linkCount, uint64_t chunkSectors,
                                                   uint64_t offset, KestorProgressFn progress,
                                                   void *progressData, uint64_t *bits,
                                                   BitVector **chunks);
/* The whole disk in chunks of Kestor_GetChunkSize. */
KestorError Kestor_GetAllocatedSectorChunks(KestorHandle *handle, uint32_t firstLink,
                                            uint32_t linkCount, uint64_t *chunkSectors,
                                            BitVector **chunks);

/* A file, or every entry of a directory; a directory that cannot be listed is success. */
KestorError Kestor_LoadPlugins(const char *path);

/* What the partition-table reader reads device-backed disks through. */
struct KestorUnitReader {
  ObjLibHandle object;
  uint32_t unitSize;
};
/* A PartitionReadCallback: reads `count` units from `first` with one object-library request;
 * non-zero on success. */
uint32_t KestorReadUnitsCallback(void *reader, uint64_t first, uint64_t count, void *buffer);
