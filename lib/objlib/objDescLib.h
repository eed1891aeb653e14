/*
 * Object descriptor files: on a datastore whose objects live in an object store, a small text
 * file stands for a file a virtual machine expects to see (swap, memory, sidecar, persistent
 * state) and names the backing object by its identifier and class, with key/value pairs. This
 * library decides whether a path is such a descriptor, creates an object with its descriptor,
 * reads descriptors, opens, clones and deletes the objects they name, and keeps the lock files of
 * classes 4 and 9.
 *
 * A descriptor's objectID always names an object of a back end other than "file": a descriptor
 * whose objectID is a plain path is invalid, so file content never opens or deletes a host file.
 * The object library answers "file" for every directory of this system, so ObjDescLib_IsObjDescPath
 * answers no here and callers take their plain-file paths.
 */
#pragma once

#include <cstdint>

#include "objlib/objLib.h"

struct DDB;
struct GrowBuf;
struct KeySafeUserRing;

/* Longest line of a descriptor, in bytes. */
constexpr uint32_t OBJDESC_MAX_LINE = 8192;

bool ObjDescLib_IsObjDescPath(const char *path);
uint32_t ObjDescLib_GetObjClassFromPath(const char *path);
uint32_t ObjDescLib_CloneFlagsForClass(uint32_t objClass);

ObjLibError ObjDescLib_Create(const char *descPath, const char *policy, uint32_t objClass,
                              uint32_t flags, uint64_t size);
ObjLibError ObjDescLib_CreateWithParams(const char *descPath, const char *policy, uint32_t objClass,
                                        uint32_t flags, uint64_t size, KeySafeUserRing *keyRing);

/* Each output is optional; the caller frees the texts and destroys the dictionary, which is
 * given only when the descriptor held a key/value line. */
ObjLibError ObjDescLib_Parse(const char *descPath, char **objectID, char **className,
                             DDB **dictionary);
ObjLibError ObjDescLib_ReadDescriptor(const char *descPath, char **objectID);
/* The descriptor text into `buffer`; a key line over OBJDESC_MAX_LINE gives code 4 detail 7. */
ObjLibError ObjDescLib_WriteDescriptor(GrowBuf *buffer, const char *objectID, uint32_t objClass,
                                       const DDB *dictionary);

ObjLibError ObjDescLib_OpenWithParams(const char *descPath, uint32_t flags,
                                      KeySafeUserRing *keyRing, ObjLibHandle *handle);
ObjLibError ObjDescLib_Open(const char *descPath, uint32_t flags, ObjLibHandle *handle);
/* Whether the sizes of the named object could be read, that is whether it is still there. */
bool ObjDescLib_GetAllocSize(const char *descPath);

/* `callerWords` (five words, or NULL) go to the clone request as they are. */
ObjLibError ObjDescLib_Clone(const char *sourceDesc, const char *destDesc, const char *policy,
                             uint32_t cloneFlags, void *const *callerWords);

ObjLibError ObjDescLib_Unlink(const char *descPath, bool force, DDB **dictionary);
/* The same, with an operating-system "file not found" counted as success. */
ObjLibError ObjDescLib_UnlinkIfExists(const char *descPath, bool force, DDB **dictionary);
