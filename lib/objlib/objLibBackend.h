/*
 * The contract between the object library's front end and its storage back ends: a back end is a
 * static descriptor with a name (also its URI scheme) and a table of 62 operation slots in a
 * fixed order. An empty slot means "not supported"; the front end answers for it (usually 11).
 *
 * Every open object begins with ObjLibBEObject. Slot 3 allocates the object with the number of
 * extra bytes the front end asks for, points `record` at that zeroed area and stores the object's
 * address in its first word; slot 4 frees the object, record area included.
 *
 * A request given a callback (slots 8, 9, 15) is either completed through the callback exactly
 * once, also on failure, and answered with OBJLIB_ASYNC, or refused with a result and the
 * callback never called.
 */
#pragma once

#include <cstdint>

#include "objlib/objLib.h"

struct ObjLibBEObject {
  const ObjLibBEDesc *desc;
  void *record; /* the front end's area; its first word points back here */
  uint32_t openFlags;
};

struct ObjLibBEOps {
  /* 0 */ bool (*init)();
  /* 1 */ void (*exit)();
  /* 2 */ ObjLibError (*create)(ObjLibCreateParams *params);
  /* 3 */ ObjLibError (*openObject)(const ObjLibOpenParams *params, uint32_t recordSize,
                                    ObjLibBEObject **object);
  /* 4 */ ObjLibError (*close)(ObjLibBEObject *object);
  /* 5 */ uint32_t (*getOpenFlags)(ObjLibBEObject *object);
  /* 6 */ ObjLibError (*fullPath)(const char *objectID, char **path);
  /* 7 */ ObjLibError (*unlinkObject)(const char *objectID, uint32_t flags, const char *baseDir);
  /* 8 */ ObjLibError (*queue)(ObjLibBEObject *object, const ObjLibIORequest *request);
  /* 9 */ ObjLibError (*ioctl)(ObjLibBEObject *object, const ObjLibIoctlRequest *request);
  /* 10 */ uint8_t (*wait)(ObjLibBEObject *object, uint32_t arg1, uint64_t arg2);
  /* 11 */ ObjLibError (*truncate)(ObjLibBEObject *object, uint64_t size, void *arg);
  /* 12 */ ObjLibError (*truncateByObjID)(const char *objectID, uint64_t size, uint32_t objClass,
                                          void *arg);
  /* 13 */ ObjLibError (*getAllocSize)(ObjLibBEObject *object, uint32_t flags,
                                       ObjLibSizeInfo *sizeInfo);
  /* 14 */ ObjLibError (*getAllocSizeByPath)(const char *objectID, uint32_t flags,
                                             ObjLibSizeInfo *sizeInfo);
  /* 15 */ ObjLibError (*setAllocSize)(ObjLibBEObject *object, uint64_t size,
                                       ObjLibCompletionFn callback, void *callbackData);
  /* 16 */ ObjLibError (*supportsSize)(const char *objectID, uint64_t size);
  /* 17 */ const void *unused17;
  /* 18 */ ObjLibError (*isAsync)(ObjLibBEObject *object, bool *isAsync);
  /* 19 */ ObjLibError (*sync)(ObjLibBEObject *object);
  /* 20 */ ObjLibError (*forceSyncMode)(ObjLibBEObject *object, uint8_t on);
  /* 21 */ bool (*exists)(const char *objectID);
  /* 22 */ ObjLibError (*getRenameFileSet)(const char *objectID, void *arg1, void *arg2, void *arg3,
                                           void *arg4, void *arg5, void **fileSet);
  /* 23 */ ObjLibError (*createExtParams)(const char *baseDir, void *arg, ObjLibExtParams *ext);
  /* 24 */ ObjLibError (*getExtParams)(const char *objectID, void *arg, ObjLibExtParams *ext);
  /* 25 */ ObjLibError (*copyExtParams)(const ObjLibExtParams *source, ObjLibExtParams *copy);
  /* 26 */ ObjLibError (*cloneExtParams)(const ObjLibExtParams *source, const char *destPath,
                                         void *arg, ObjLibExtParams *ext);
  /* 27 */ ObjLibError (*acceptParamKind)(const void *notRead, int32_t kind, char **text);
  /* 28 */ void (*freeExtParams)(ObjLibExtParams *ext);
  /* 29 */ ObjLibError (*prepareSnapshot)(ObjLibBEObject *object, ObjLibSnapshotRequest *request);
  /* 30 */ ObjLibError (*snapshot)(ObjLibBEObject *object, ObjLibSnapshotRequest *request);
  /* 31 */ ObjLibError (*revertSnapshot)(ObjLibBEObject *object, ObjLibBEObject *second, void *arg);
  /* 32 */ const void *unused32;
  /* 33 */ const void *unused33;
  /* 34 */ ObjLibError (*getAllocatedChunks)(ObjLibBEObject *object, uint64_t offset, void *arg1,
                                             void *arg2, void *arg3, void *arg4);
  /* 35 */ ObjLibError (*diffAllocatedChunks)(ObjLibBEObject *object, ObjLibBEObject *second,
                                              void *arg1, void *arg2, void *arg3, void *arg4);
  /* 36 */ const void *unused36;
  /* 37 */ const void *unused37;
  /* 38 */ ObjLibError (*clone)(ObjLibBEObject *object, ObjLibCloneRequest *request);
  /* 39 */ ObjLibError (*objectIDForPath)(const char *objectID, void *arg, char **out);
  /* 40 */ ObjLibError (*slot40)();
  /* 41 */ const void *unused41;
  /* 42 */ ObjLibError (*getBlockSize)(ObjLibBEObject *object, uint64_t *blockSize);
  /* 43 */ ObjLibError (*getMaxSize)(const char *objectID, uint64_t *storageMax,
                                     uint64_t *objectMax);
  /* 44 */ const void *slot44;
  /* 45 */ const void *slot45;
  /* 46 */ ObjLibError (*setOpenFlags)(ObjLibBEObject *object, uint32_t flags, uint8_t set);
  /* 47 */ ObjLibError (*uriForName)(const void *notRead, const char *name, char **uri);
  /* 48 */ ObjLibError (*finalizeCreate)(const char *objectID, void *arg);
  /* 49 */ ObjLibError (*glidraHintBegin)(const char *const *objectIDs, uint32_t count, void *arg,
                                          void *arg2, ObjLibBatchResults **results);
  /* 50 */ const void *unused50;
  /* 51 */ ObjLibError (*glidraHintComplete)(const char *const *objectIDs, uint32_t count,
                                             void *arg);
  /* 52 */ const char *(*err2MsgString)(uint32_t detail);
  /* 53 */ const void *slot53;
  /* 54-58 */ const void *unused54[5];
  /* 59 */ ObjLibError (*setInnerHandle)(ObjLibBEObject *object, uint32_t handle);
  /* 60 */ ObjLibError (*getInnerHandle)(ObjLibBEObject *object, uint32_t *handle);
  /* 61 */ const void *unused61;
};

struct ObjLibBEDesc {
  const char *name;
  const ObjLibBEOps *ops;
  const char *const *capabilities; /* NULL-terminated, or NULL */
  const void *unused;
  const char *const *classes; /* NULL-terminated, or NULL for every class */
};
