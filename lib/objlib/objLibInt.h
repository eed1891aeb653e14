/*
 * Internals shared by the object library's front-end files: the handle record kept in each back
 * end's object, the registry lookups of the error texts, and the test seams.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/rbTree.h"

/* A slot of the handle table's lock-free index (objLibHandle.cpp). */
struct ObjLibHandleSlot;

/*
 * The front end's record of one open object, in the area the back end keeps at the end of its
 * object. `openCount` is guarded by "objLibLock". A record reached through a slot of the index
 * counts its calls in that slot; `inFlight` counts them for one without a slot, atomic, raised
 * under the lock and lowered without it. `node` is the handle table's node for the id, so
 * opening allocates nothing in the front end.
 */
struct ObjLibHandleRec {
  ObjLibBEObject *object; /* first word: the back end points it back at its object */
  uint32_t openFlags;
  uint32_t inFlight; /* calls and pending completions using the object, without a slot */
  uint32_t openCount;
  ObjLibHandleSlot *slot; /* NULL when the id's slot was taken at open */
  RbNode node;
};

/* The next free error type: the counted back-end types lie in 28 up to, not including, it. */
uint32_t ObjLibNextErrorType();
/* The registered back end whose error type this is, or NULL. */
const ObjLibBEDesc *ObjLibBEByErrorType(uint32_t errorType);
bool ObjLibIsInitialized();
/* The back end of a new or opened object: a plain file with a key ring is an encrypted file. */
int32_t ObjLibTypeWithKeys(int32_t type, const KeySafeUserRing *keyRing);

/* The handle table with "objLibLock": created at start-up; at shutdown every entry is taken out
 * under the lock, then each object is closed once its in-flight count is 0, outside the lock. */
bool ObjLibHandleTableInit();
void ObjLibHandleTableExit();

/* The seven built-in descriptors, in registration order, and their types. */
struct ObjLibBuiltin {
  const ObjLibBEDesc *desc;
  int32_t type;
};
extern const ObjLibBuiltin objLibBuiltins[7];
extern const ObjLibBEDesc objLibFileBE;
extern const ObjLibBEDesc objLibEncFileBE;
extern const ObjLibBEDesc objLibEncObjBE;

/* What the built-in back ends share. ObjLibBENewObject makes an open object as slot 3 must: a
 * zeroed block of `objectSize` bytes (an ObjLibBEObject first) and, aligned after it, the record
 * area of `recordSize` bytes whose first word points back at the object; freed with free(). */
ObjLibBEObject *ObjLibBENewObject(const ObjLibBEDesc *desc, size_t objectSize, uint32_t recordSize,
                                  uint32_t openFlags);
uint32_t ObjLibBEGetOpenFlags(ObjLibBEObject *object);

/*
 * Test seams. ObjLibTest_SetObjectStoreOps, before ObjLib_Init, puts an object-store table in
 * place of the empty "nimbo" one (NULL restores it); while it is set, ObjLib_GetBETypeForPath
 * answers "nimbo" for every directory. ObjLibTest_SetHandleCounter sets the last id handed out.
 */
void ObjLibTest_SetObjectStoreOps(const ObjLibBEOps *ops);
void ObjLibTest_SetHandleCounter(uint32_t lastId);
