/*
 * The object library's front end: counted start-up and shutdown, the back-end registry, the
 * class table, the choice of back end for an identifier, the calls by identifier and the
 * extended parameters. The calls on open handles are in objLibHandle.cpp.
 */
#include "objlib/objLib.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aiomgr/aioMgr.h"
#include "file/file.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

// The name and rank are given to the same lock in both ObjLib_Init and ObjLib_Exit, so the two
// calls must keep using these values together.
constexpr MX_Rank kInitLockRank = 0xf0005085;
constexpr uint32_t kInitialRegistrySize = 8;
// Upper bound for counted error types: ObjLib_RegisterBE refuses once the next number reaches 255,
// so the highest one it hands out is 254.
constexpr uint32_t kLastErrorType = 255;
constexpr uint64_t kDefaultMaxSize = 2199023255552ull; /* 2 TiB */

// The position in this list is the class number: "Invalid" is 0, "vmswap" is 4, "pemrapersist" is
// 9 and "coredump" is 10. Reordering or inserting a name would renumber the classes for every
// caller that passes a number.
const char *const kBuiltinClasses[] = {
    "Invalid", "vdisk",  "snapshot", "vmnamespace",  "vmswap",   "generic",
    "vmem",    "digest", "sidecar",  "pemrapersist", "coredump",
};

/* One registry entry; capability and class names are sorted for case-insensitive search. */
struct BEEntry {
  // NULL marks a free slot, and every walk over the registry tests for it before using the other
  // fields.
  const ObjLibBEDesc *desc;
  GrowArray capabilities; /* const char * */
  GrowArray classes;      /* const char *; empty accepts every class */
  uint32_t errorType;
};

// Start-up and shutdown both pass this slot to the singleton call, so whichever runs first creates
// the lock and the other gets the same one.
std::atomic<MXUserExclLock *> initLockSlot;
// Read without the lock by ObjLibIsInitialized. It becomes 1 only as the last step of a successful
// start-up and drops to 0 before shutdown takes anything down, so the calls that test it refuse to
// work in both of those phases.
std::atomic<uint32_t> initCount;

/* Written only under "objLibInitLock" during start-up and shutdown. */
BEEntry *registry;
// Number of slots, including slot 0, which is never filled because registration rejects types
// below 1. Usable types therefore run from 1 to registrySize - 1.
uint32_t registrySize;
uint32_t numRegistered;
// Next counted error type to hand out. Back ends with a fixed error type do not use up a number.
uint32_t nextErrorType;
// Indexed by class number. It starts with the built-in names in their order, and names that back
// ends bring are appended, so the first new one gets number 11.
GrowArray classTable; /* char *, owned copies */

const ObjLibBEOps *testObjectStoreOps;

// Gives the address of the slot rather than the string, so the result must not be kept across a
// call that can grow the array.
const char *const *NameAt(const GrowArray *array, size_t index) {
  return static_cast<const char *const *>(array->buf.data) + index;
}

// Divides by the element width, so the array must have been through GrowArray_Init; a zeroed one
// has width 0. The public class functions test for start-up before they come here for that reason.
size_t CountOf(const GrowArray *array) {
  return array->buf.size / array->width;
}

// qsort-style comparison: both arguments point at an array slot that holds a name, not at the name
// itself.
int CompareNoCase(const void *a, const void *b) {
  return WinCrt_stricmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

/* A sorted array of the names of a NULL-terminated list (which may be NULL). */
bool BuildSortedNames(GrowArray *array, const char *const *names) {
  // The copied pointers still refer to the strings of the list, so those strings must live as long
  // as the array.
  uint32_t count = 0;
  while (names != nullptr && names[count] != nullptr) {
    count++;
  }
  // The array is given its full length here because the memcpy below does not change the recorded
  // size, which CountOf relies on later.
  if (!GrowArray_Init(array, count, sizeof(const char *))) {
    return false;
  }
  if (count > 0) {
    memcpy(array->buf.data, names, count * sizeof(const char *));
    GrowArray_Sort(array, CompareNoCase);
  }
  return true;
}

// Binary search, valid only on an array sorted with the same comparison, as BuildSortedNames
// leaves it. The key is passed as &name so that it has the same shape as a slot.
bool SortedContains(const GrowArray *array, const char *name) {
  return bsearch(&name, array->buf.data, CountOf(array), sizeof(const char *), CompareNoCase) !=
         nullptr;
}

// Zero means that the type has no fixed number and ObjLib_RegisterBE should give it a counted one.
uint32_t FixedErrorType(int32_t type) {
  switch (type) {
    case OBJLIB_BE_NIMBO:
      return OBJLIB_NIMBO;
    case OBJLIB_BE_DROVA:
      return OBJLIB_DROVA;
    case OBJLIB_BE_ENCFILE:
      return OBJLIB_ENCFILE;
    case OBJLIB_BE_OSTRA:
      return OBJLIB_OSTRA;
    case OBJLIB_BE_ENCOBJ:
      return OBJLIB_ENCOBJ;
    default:
      return 0;
  }
}

// The single bounds check for a back-end type. The sign is tested before the cast, since a
// negative type would turn into a huge unsigned index. The pointer leads into the registry block,
// which ObjLib_RegisterBE may move with realloc, so do not hold it across a registration.
const BEEntry *EntryOf(int32_t type) {
  if (type < 1 || static_cast<uint32_t>(type) >= registrySize || registry[type].desc == nullptr) {
    return nullptr;
  }
  return &registry[type];
}

// Not NULL once start-up has succeeded: the type found is either that of a filled slot or
// OBJLIB_BE_FILE, and start-up fails when the file slot is empty. That is why the calls by
// identifier use the result without a test.
const ObjLibBEOps *OpsOfURI(const char *objectID) {
  return ObjLib_GetBEOps(ObjLib_GetBETypeOfURI(objectID));
}

// Case matters here, unlike in the per-back-end lists: "VMem" from a back end would become a class
// of its own beside "vmem", although SortedContains treats the two as equal.
bool ClassKnown(const char *name) {
  for (size_t i = 0; i < CountOf(&classTable); i++) {
    if (strcmp(*NameAt(&classTable, i), name) == 0) {
      return true;
    }
  }
  return false;
}

// Appends a private copy; the old count is both the index of the new slot and the new class
// number. Growing may move the array of pointers but not the strings, so names already handed out
// by ObjLib_ObjClassToString stay valid.
bool AddClass(const char *name) {
  size_t count = CountOf(&classTable);
  if (!GrowArray_SetCount(&classTable, static_cast<uint32_t>(count + 1))) {
    return false;
  }
  static_cast<char **>(classTable.buf.data)[count] = Util_MustStrdup(name);
  return true;
}

void FreeClassTable() {
  for (size_t i = 0; i < CountOf(&classTable); i++) {
    free(static_cast<char **>(classTable.buf.data)[i]);
  }
  GrowArray_Destroy(&classTable);
}

// Frees only the two sorted arrays of each filled slot, not the descriptors. With the size back at
// 0, EntryOf answers NULL for every type afterwards.
void FreeRegistry() {
  for (uint32_t type = 0; type < registrySize; type++) {
    if (registry[type].desc != nullptr) {
      GrowArray_Destroy(&registry[type].capabilities);
      GrowArray_Destroy(&registry[type].classes);
    }
  }
  free(registry);
  registry = nullptr;
  registrySize = 0;
  numRegistered = 0;
}

/* Undoes a start-up that got as far as the handle table and the registry. */
bool UndoInit(MXUserExclLock *initLock) {
  // Also releases the lock and returns false, so a failing step can simply return this call. The
  // start-up count is still 0 at this point, which lets a later ObjLib_Init begin from nothing.
  FreeRegistry();
  FreeClassTable();
  ObjLibHandleTableExit();
  AIOMgr_Exit();
  MXUser_ReleaseExclLock(initLock);
  return false;
}

const ObjLibBEDesc *BuiltinDesc(const ObjLibBuiltin &builtin, ObjLibBEDesc *storeDesc) {
  if (builtin.type != OBJLIB_BE_NIMBO || testObjectStoreOps == nullptr) {
    return builtin.desc;
  }
  *storeDesc = *builtin.desc;
  storeDesc->ops = testObjectStoreOps;
  return storeDesc;
}

// Everything not set here is zero from the calloc. The policy is copied, so the caller keeps its
// own text, and the two values start at -1, which a back end's hook or a later step may replace.
ObjLibExtParams *NewExtParams(int32_t type, uint32_t objClass, const char *policy) {
  ObjLibExtParams *ext =
      static_cast<ObjLibExtParams *>(Util_MustCalloc(1, sizeof(ObjLibExtParams)));
  ext->beType = type;
  ext->objClass = objClass;
  ext->policy = Util_MustStrdup(policy);
  ext->options = DDB_Create();
  ext->extValue1 = -1;
  ext->extValue2 = -1;
  return ext;
}

/* Frees the parameters' own fields and the record, as ObjLib_FreeExtParams does. */
void DestroyExtParams(ObjLibExtParams *ext) {
  free(ext->policy);
  free(ext->extText);
  // The hook runs after the policy and the extra text have been freed, so it must not read either.
  // The options dictionary is still alive and may be used until the hook returns.
  const ObjLibBEOps *ops = ObjLib_GetBEOps(ext->beType);
  if (ops != nullptr && ops->freeExtParams != nullptr) {
    ops->freeExtParams(ext);
  }
  DDB_Destroy(ext->options);
  free(ext);
}

/*
 * Hands out parameters that the back end's hook (`hookResult`) has seen: on failure the hook's
 * message `format` (function name, text, result) is logged and the parameters freed.
 */
ObjLibError HandOutExtParams(ObjLibExtParams *made, ObjLibError hookResult, const char *format,
                             const char *func, ObjLibExtParams **ext) {
  // The caller's output is written only on success. On failure ownership never leaves this
  // function, which is why callers can pass the hook's result straight in without cleaning up
  // themselves.
  if (!ObjLib_IsSuccess(hookResult)) {
    LogInfo(format, func, ObjLib_Err2String(hookResult), hookResult);
    DestroyExtParams(made);
    return hookResult;
  }
  *ext = made;
  return OBJLIB_SUCCESS;
}

/* The type shared by every identifier of a hint call, or -1 after the warning. */
int32_t SharedType(const char *func, const char *const *objectIDs, uint32_t count) {
  // Reads the first identifier unconditionally, so callers must reject a NULL array and a count of
  // 0 beforehand. Since real types start at 1, a negative answer can only mean a mix.
  int32_t type = ObjLib_GetBETypeOfURI(objectIDs[0]);
  for (uint32_t i = 1; i < count; i++) {
    if (ObjLib_GetBETypeOfURI(objectIDs[i]) != type) {
      LogWarning(
          "OBJLIB-LIB: %s : failed as objects belong to different ObjLib backends "
          "(%s : %s)\n",
          func, objectIDs[0], objectIDs[i]);
      return -1;
    }
  }
  return type;
}

}  // namespace

/* ---- Internals ---------------------------------------------------------------------------- */

uint32_t ObjLibNextErrorType() {
  return nextErrorType;
}

// The NULL test also keeps unused slots out of the search, whose zeroed error type would otherwise
// match an argument of 0.
const ObjLibBEDesc *ObjLibBEByErrorType(uint32_t errorType) {
  for (uint32_t type = 1; type < registrySize; type++) {
    if (registry[type].desc != nullptr && registry[type].errorType == errorType) {
      return registry[type].desc;
    }
  }
  return nullptr;
}

bool ObjLibIsInitialized() {
  return initCount.load() > 0;
}

// Only the plain file type changes when keys are present; every other back end keeps its type with
// or without a key ring.
int32_t ObjLibTypeWithKeys(int32_t type, const KeySafeUserRing *keyRing) {
  return keyRing != nullptr && type == OBJLIB_BE_FILE ? OBJLIB_BE_ENCFILE : type;
}

void ObjLibTest_SetObjectStoreOps(const ObjLibBEOps *ops) {
  testObjectStoreOps = ops;
}

/* ---- Start-up and registry ---------------------------------------------------------------- */

bool ObjLib_Init() {
  // The lock is held for the whole start-up, so a second thread calling at the same time waits and
  // then only raises the count. Each successful call needs its own ObjLib_Exit; with three starts,
  // the third exit is the one that tears down.
  MXUserExclLock *initLock =
      MXUser_CreateSingletonExclLock(&initLockSlot, "objLibInitLock", kInitLockRank);
  MXUser_AcquireExclLock(initLock);
  if (initCount.load() > 0) {
    initCount++;
    MXUser_ReleaseExclLock(initLock);
    return true;
  }
  if (!AIOMgr_Init()) {
    MXUser_ReleaseExclLock(initLock);
    return false;
  }
  if (!ObjLibHandleTableInit()) {
    AIOMgr_Exit();
    MXUser_ReleaseExclLock(initLock);
    return false;
  }
  // The class table must exist and hold the built-in names before the first registration, because
  // ObjLib_RegisterBE looks names up in it and appends those it lacks.
  GrowArray_Init(&classTable, 0, sizeof(char *));
  for (const char *name : kBuiltinClasses) {
    AddClass(name);
  }
  numRegistered = 0;
  nextErrorType = OBJLIB_FIRST_COUNTED_TYPE;
  registrySize = kInitialRegistrySize;
  // Zeroed memory makes every slot free. Eight slots hold types 1 to 7; a higher type makes
  // ObjLib_RegisterBE grow the block.
  registry = static_cast<BEEntry *>(Util_MustCalloc(registrySize, sizeof(BEEntry)));

  ObjLibBEDesc storeDesc;
  for (const ObjLibBuiltin &builtin : objLibBuiltins) {
    const ObjLibBEDesc *desc = BuiltinDesc(builtin, &storeDesc);
    if (!ObjLib_RegisterBE(desc, builtin.type)) {
      LogInfo("OBJLIB-LIB: %s: Error registering '%s' backend.\n", __func__, desc->name);
      return UndoInit(initLock);
    }
  }
  // Other code takes these back ends for granted, the file one above all as the fallback for
  // identifiers without a known prefix, so a gap anywhere in the range stops the start-up.
  for (int32_t type = OBJLIB_BE_FILE; type <= OBJLIB_BE_ENCOBJ; type++) {
    if (EntryOf(type) == nullptr) {
      LogInfo("OBJLIB-LIB: %s: Missing objlib Backends.\n", __func__);
      return UndoInit(initLock);
    }
  }
  // Hooks run only after every built-in back end is registered. The count is still 0 here, so a
  // hook that calls a function guarded by ObjLibIsInitialized is told that the library is not
  // started.
  for (uint32_t type = 1; type < registrySize; type++) {
    const ObjLibBEDesc *desc = registry[type].desc;
    if (desc == nullptr || desc->ops->init == nullptr || desc->ops->init()) {
      continue;
    }
    // Unwinds in reverse and leaves out the back end that failed: if type 3 fails, the exit hooks
    // of 2 and then 1 run. When type 1 fails, `earlier` starts at 0 and the loop does not run, so
    // the unsigned counter never wraps.
    for (uint32_t earlier = type - 1; earlier >= 1; earlier--) {
      const ObjLibBEDesc *done = registry[earlier].desc;
      if (done != nullptr && done->ops->exit != nullptr) {
        done->ops->exit();
      }
    }
    return UndoInit(initLock);
  }
  LogInfo("OBJLIB-LIB: Objlib initialized.\n");
  // Published last, so that callers testing the count without the lock see the library as started
  // only when the registry and class table are complete.
  initCount = 1;
  MXUser_ReleaseExclLock(initLock);
  return true;
}

ObjLibError ObjLib_Exit() {
  MXUserExclLock *initLock =
      MXUser_CreateSingletonExclLock(&initLockSlot, "objLibInitLock", kInitLockRank);
  MXUser_AcquireExclLock(initLock);
  if (initCount.load() == 0) {
    MXUser_ReleaseExclLock(initLock);
    LogInfo("OBJLIB-LIB: %s: Called without first initializing objLib.\n", __func__);
    return OBJLIB_UNINIT;
  }
  // Reaching 0 here makes the guarded calls refuse new work before the tables below are freed.
  if (--initCount > 0) {
    MXUser_ReleaseExclLock(initLock);
    return OBJLIB_SUCCESS;
  }
  // The handle table goes first, while the back ends and the registry are still in place. The
  // registry can be freed only after the exit hooks, which are found through it.
  ObjLibHandleTableExit();
  for (uint32_t type = 1; type < registrySize; type++) {
    const ObjLibBEDesc *desc = registry[type].desc;
    if (desc != nullptr && desc->ops->exit != nullptr) {
      desc->ops->exit();
    }
  }
  FreeRegistry();
  AIOMgr_Exit();
  FreeClassTable();
  LogInfo("OBJLIB-LIB: ObjLib cleanup done.\n");
  MXUser_ReleaseExclLock(initLock);
  return OBJLIB_SUCCESS;
}

// Takes neither the lock nor the start-up test, which is what lets ObjLib_Init call it while it
// holds the lock and the count is still 0.
bool ObjLib_RegisterBE(const ObjLibBEDesc *desc, int32_t type) {
  if (desc == nullptr || type < 1) {
    return false;
  }
  // Grows to just fit the type: with 8 slots, type 10 gives 11. Slots 8 to 10 are then zeroed,
  // because realloc leaves the added memory undefined and EntryOf would take garbage for a
  // descriptor.
  if (static_cast<uint32_t>(type) >= registrySize) {
    uint32_t newSize = static_cast<uint32_t>(type) + 1;
    BEEntry *grown = static_cast<BEEntry *>(realloc(registry, newSize * sizeof(BEEntry)));
    if (grown == nullptr) {
      LogInfo("OBJLIB-LIB: %s: Out of memory, cannot register back-end '%s'\n", __func__,
              desc->name);
      return false;
    }
    memset(grown + registrySize, 0, (newSize - registrySize) * sizeof(BEEntry));
    registry = grown;
    registrySize = newSize;
  }
  BEEntry *entry = &registry[type];
  // A slot is filled at most once; a second back end for the same type is refused and the first
  // stays as it was.
  if (entry->desc != nullptr) {
    LogInfo("OBJLIB-LIB: %s: Back-end '%s' already registered\n", __func__, desc->name);
    return false;
  }
  if (nextErrorType >= kLastErrorType) {
    LogInfo("OBJLIB-LIB: %s: Too many error types registered.\n", __func__);
    return false;
  }
  uint32_t errorType = FixedErrorType(type);
  // The counter moves only when the type has no fixed number, so counted types stay consecutive in
  // order of registration.
  entry->errorType = errorType != 0 ? errorType : nextErrorType++;
  entry->desc = desc;
  numRegistered++;
  BuildSortedNames(&entry->capabilities, desc->capabilities);
  BuildSortedNames(&entry->classes, desc->classes);
  // Names new to the class table get the next free numbers, so the number of an added class
  // depends on the order in which back ends are registered. Code outside should look it up with
  // ObjLib_StringToObjClass.
  for (const char *const *name = desc->classes; name != nullptr && *name != nullptr; name++) {
    if (!ClassKnown(*name) && !AddClass(*name)) {
      LogInfo("OBJLIB-LIB: %s: Failed to register class %s: %s.\n", __func__, *name,
              ObjLib_Err2String(OBJLIB_INVALID));
      return false;
    }
  }
  return true;
}

const ObjLibBEOps *ObjLib_GetBEOps(int32_t type) {
  const BEEntry *entry = EntryOf(type);
  return entry != nullptr ? entry->desc->ops : nullptr;
}

const char *ObjLib_GetBEName(int32_t type) {
  const BEEntry *entry = EntryOf(type);
  return entry != nullptr ? entry->desc->name : nullptr;
}

// Ignores case, whereas the prefix match in ObjLib_GetBETypeOfURI does not: a name found here in
// another case will not be recognised in front of an identifier.
int32_t ObjLib_GetBETypeByName(const char *name) {
  if (name == nullptr) {
    return -1;
  }
  for (uint32_t type = 1; type < registrySize; type++) {
    if (registry[type].desc != nullptr && WinCrt_stricmp(registry[type].desc->name, name) == 0) {
      return static_cast<int32_t>(type);
    }
  }
  return -1;
}

bool ObjLib_IsValidBEType(int32_t type) {
  return type >= 1 && static_cast<uint32_t>(type) <= numRegistered;
}

bool ObjLib_IsCapabilitySupported(int32_t type, const char *capability) {
  if (!ObjLibIsInitialized()) {
    LogInfo("OBJLIB-LIB: %s: Querying capability '%s' without initializing objLib.\n", __func__,
            capability);
    return false;
  }
  const BEEntry *entry = EntryOf(type);
  if (entry == nullptr) {
    LogInfo("OBJLIB-LIB: %s: Querying capability '%s' on invalid object type %u.\n", __func__,
            capability, static_cast<uint32_t>(type));
    return false;
  }
  return capability != nullptr && SortedContains(&entry->capabilities, capability);
}

bool ObjLib_BESupportsObjClass(uint32_t objClass, int32_t type) {
  if (!ObjLibIsInitialized()) {
    return false;
  }
  const BEEntry *entry = EntryOf(type);
  if (entry == nullptr) {
    return false;
  }
  // The empty list has to be tested first, since a search in it would refuse every class instead
  // of accepting them all. A class number beyond the table is looked up under the name "Invalid".
  return CountOf(&entry->classes) == 0 ||
         SortedContains(&entry->classes, ObjLib_ObjClassToString(objClass));
}

// The caller frees the text, and gets NULL for a type that is not registered.
char *ObjLib_GetURIPrefix(int32_t type) {
  const char *name = ObjLib_GetBEName(type);
  return name != nullptr ? Str_AllocFormatOrPanic(nullptr, "%s://", name) : nullptr;
}

/* ---- Classes and identifiers -------------------------------------------------------------- */

const char *ObjLib_ObjClassToString(uint32_t objClass) {
  // The start-up test must come first, because the class table has no element width before then.
  // An unknown number yields the constant "Invalid"; other names belong to the class table and
  // stay valid until the last ObjLib_Exit.
  if (!ObjLibIsInitialized() || objClass >= CountOf(&classTable)) {
    return kBuiltinClasses[OBJLIB_CLASS_INVALID];
  }
  return *NameAt(&classTable, objClass);
}

uint32_t ObjLib_StringToObjClass(const char *name) {
  if (!ObjLibIsInitialized() || name == nullptr) {
    return OBJLIB_CLASS_INVALID;
  }
  for (size_t i = 0; i < CountOf(&classTable); i++) {
    if (strcmp(*NameAt(&classTable, i), name) == 0) {
      return static_cast<uint32_t>(i);
    }
  }
  return OBJLIB_CLASS_INVALID;
}

int32_t ObjLib_GetBETypeOfURI(const char *objectID) {
  if (objectID == nullptr) {
    return OBJLIB_BE_FILE;
  }
  // Type 1 is left out of the search, so its prefix is not recognised and such an identifier ends
  // at the fallback below, like any plain path.
  for (uint32_t type = 2; type < registrySize; type++) {
    const ObjLibBEDesc *desc = registry[type].desc;
    if (desc == nullptr) {
      continue;
    }
    size_t nameLength = strlen(desc->name);
    if (strncmp(objectID, desc->name, nameLength) == 0 &&
        strncmp(objectID + nameLength, "://", 3) == 0) {
      return static_cast<int32_t>(type);
    }
  }
  return OBJLIB_BE_FILE;
}

ObjLibError ObjLib_GetBEType(const char *objectID, int32_t *type) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr || type == nullptr) {
    return OBJLIB_INVALID;
  }
  *type = ObjLib_GetBETypeOfURI(objectID);
  return OBJLIB_SUCCESS;
}

bool ObjLib_IsFileBackedPath(const char *objectID) {
  return ObjLib_GetBETypeOfURI(objectID) == OBJLIB_BE_FILE;
}

// The directory is only tested for NULL; its text plays no part in the answer.
ObjLibError ObjLib_GetBETypeForPath(const char *directory, int32_t *type) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (directory == nullptr || type == nullptr) {
    return OBJLIB_INVALID;
  }
  *type = testObjectStoreOps != nullptr ? OBJLIB_BE_NIMBO : OBJLIB_BE_FILE;
  return OBJLIB_SUCCESS;
}

/* ---- Objects by identifier ---------------------------------------------------------------- */

ObjLibError ObjLib_Create(ObjLibCreateParams *params) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (params == nullptr || params->extParams == nullptr) {
    return OBJLIB_INVALID;
  }
  const ObjLibExtParams *ext = params->extParams;
  // A key ring redirects a plain file to the encrypted file back end, and the slot and class
  // checks below apply to that type, not to the one stored in the parameters.
  int32_t type = ObjLibTypeWithKeys(ext->beType, ext->keyRing);
  if (EntryOf(type) == nullptr) {
    LogInfo("OBJLIB-LIB: Invalid object type.\n");
    return OBJLIB_INVALID;
  }
  if (!ObjLib_BESupportsObjClass(ext->objClass, type)) {
    LogInfo("OBJLIB-LIB: %s: Invalid object class.\n", __func__);
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  return ops->create != nullptr ? ops->create(params) : OBJLIB_UNSUPPORTED;
}

ObjLibError ObjLib_FinalizeCreate(const char *objectID, void *arg) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = OpsOfURI(objectID);
  return ops->finalizeCreate != nullptr ? ops->finalizeCreate(objectID, arg) : OBJLIB_UNSUPPORTED;
}

ObjLibError ObjLib_Unlink(const char *objectID, uint32_t flags, const char *baseDir) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = OpsOfURI(objectID);
  return ops->unlinkObject != nullptr ? ops->unlinkObject(objectID, flags, baseDir)
                                      : OBJLIB_UNSUPPORTED;
}

bool ObjLib_Exists(const char *objectID) {
  if (!ObjLibIsInitialized()) {
    LogInfo("OBJLIB-LIB: %s : Objlib not initialized.\n", __func__);
    return false;
  }
  if (objectID == nullptr) {
    return false;
  }
  const ObjLibBEOps *ops = OpsOfURI(objectID);
  return ops->exists != nullptr && ops->exists(objectID);
}

ObjLibError ObjLib_TruncateByObjID(const char *objectID, uint64_t size, uint32_t objClass,
                                   void *arg) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  int32_t type = ObjLib_GetBETypeOfURI(objectID);
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  if (ops->truncateByObjID == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  // OBJLIB_CLASS_INVALID lets a caller that does not know the object's class skip this check. The
  // class is passed to the back end unchanged either way.
  if (objClass != OBJLIB_CLASS_INVALID && !ObjLib_BESupportsObjClass(objClass, type)) {
    LogInfo("OBJLIB-LIB: %s: Invalid object class.\n", __func__);
    return OBJLIB_INVALID;
  }
  ObjLibError err = ops->truncateByObjID(objectID, size, objClass, arg);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s: Failed to truncate object %s: %s (%I64u).\n", __func__, objectID,
            ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_GetAllocSizeByPath(const char *objectID, uint32_t flags,
                                      ObjLibSizeInfo *sizeInfo) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr || sizeInfo == nullptr) {
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = OpsOfURI(objectID);
  return ops->getAllocSizeByPath != nullptr ? ops->getAllocSizeByPath(objectID, flags, sizeInfo)
                                            : OBJLIB_UNSUPPORTED;
}

ObjLibError ObjLib_SupportsSize(const char *objectID, uint64_t size) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr) {
    LogInfo(
        "OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, "
        "Error: %s\n",
        __func__, objectID, ObjLib_Err2String(OBJLIB_INVALID));
    return OBJLIB_INVALID;
  }
  int32_t type = ObjLib_GetBETypeOfURI(objectID);
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  if (ops->supportsSize != nullptr) {
    return ops->supportsSize(objectID, size);
  }
  LogInfo(
      "OBJLIB-LIB: %s: Backend (%s) doesn't support SupportsSize API. Assuming 2TB as max "
      "supported.\n",
      __func__, ObjLib_GetBEName(type));
  // The limit is inclusive: exactly 2199023255552 bytes succeeds, and one byte more gives
  // OBJLIB_UNSUPPORTED.
  return size <= kDefaultMaxSize ? OBJLIB_SUCCESS : OBJLIB_UNSUPPORTED;
}

ObjLibError ObjLib_GetRenameFileSet(const char *objectID, void *arg1, void *arg2, void *arg3,
                                    void *arg4, void *arg5, void **fileSet) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (fileSet == nullptr) {
    return OBJLIB_INVALID;
  }
  if (objectID == nullptr) {
    return OBJLIB_INVALID_OBJID;
  }
  const ObjLibBEOps *ops = OpsOfURI(objectID);
  // A back end without this hook has nothing to add to a rename, so the answer is success with an
  // empty set, unlike the other calls by identifier, which give OBJLIB_UNSUPPORTED.
  if (ops->getRenameFileSet == nullptr) {
    *fileSet = nullptr;
    return OBJLIB_SUCCESS;
  }
  return ops->getRenameFileSet(objectID, arg1, arg2, arg3, arg4, arg5, fileSet);
}

ObjLibError ObjLib_GlidraHintBegin(const char *const *objectIDs, uint32_t count, void *arg,
                                   void *arg2, ObjLibBatchResults **results) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectIDs == nullptr || count == 0 || arg == nullptr) {
    return OBJLIB_INVALID;
  }
  // The whole batch goes to one back end's hook, so identifiers of different back ends cannot be
  // mixed. Plain paths all count as the file back end and may be combined.
  int32_t type = SharedType(__func__, objectIDs, count);
  if (type < 0) {
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  if (ops->glidraHintBegin == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibError err = ops->glidraHintBegin(objectIDs, count, arg, arg2, results);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s : failed for %u objects with %s : (%I64u).\n", __func__, count,
            ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError ObjLib_GlidraHintComplete(const char *const *objectIDs, uint32_t count, void *arg) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  // Unlike ObjLib_GlidraHintBegin, this call passes a NULL `arg` through to the back end.
  if (objectIDs == nullptr || count == 0) {
    return OBJLIB_INVALID;
  }
  int32_t type = SharedType(__func__, objectIDs, count);
  if (type < 0) {
    return OBJLIB_INVALID;
  }
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  if (ops->glidraHintComplete == nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibError err = ops->glidraHintComplete(objectIDs, count, arg);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-LIB: %s : failed for %u objects with %s : (%I64u).\n", __func__, count,
            ObjLib_Err2String(err), err);
  }
  return err;
}

bool ObjLib_IsBatchResultSuccess(ObjLibError overall, const ObjLibError *accepted,
                                 uint32_t numAccepted, const char *const *objectNames,
                                 uint32_t numObjects, ObjLibBatchResults *results,
                                 const char *caller) {
  auto isAccepted = [&](ObjLibError err) {
    for (uint32_t i = 0; i < numAccepted; i++) {
      if (accepted[i] == err) {
        return true;
      }
    }
    return false;
  };
  bool success = true;
  // An accepted overall code settles the answer without a look at the single results, even when it
  // is an error. An overall failure that is not accepted settles it the other way.
  if (isAccepted(overall)) {
    success = true;
  } else if (!ObjLib_IsSuccess(overall)) {
    success = false;
  } else if (results != nullptr) {
    // Runs to the smaller of the two counts, so neither the names nor the results are read past
    // their end. With results {success, E, success} the answer is true if E is among the accepted
    // codes; otherwise E is logged with its object's name, the loop stops there and the answer is
    // false.
    for (uint32_t i = 0; i < numObjects && i < results->count; i++) {
      ObjLibError err = results->results[i];
      if (!ObjLib_IsSuccess(err) && !isAccepted(err)) {
        LogWarning("%s: %s returned error for object '%s': %s.\n", caller, __func__, objectNames[i],
                   ObjLib_Err2String(err));
        success = false;
        break;
      }
    }
  }
  /* The holder is the caller's to give up whatever the answer: freed on every path. */
  if (results != nullptr) {
    // Both the array and its holder are freed here, so the caller must not touch `results` after
    // the call or free it again.
    free(results->results);
    free(results);
  }
  return success;
}

/* ---- Extended parameters ------------------------------------------------------------------ */

ObjLibError ObjLib_CreateExtParams(const char *baseDir, int32_t type, uint32_t objClass,
                                   uint32_t flags, const char *policy, void *arg,
                                   ObjLibExtParams **ext) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (ext == nullptr) {
    LogInfo("OBJLIB-LIB: %s: Invalid parameters.\n", __func__);
    return OBJLIB_INVALID;
  }
  *ext = nullptr;
  if (!ObjLib_IsValidBEType(type) || EntryOf(type) == nullptr) {
    LogInfo("OBJLIB-LIB: %s: Invalid object type.\n", __func__);
    return OBJLIB_INVALID;
  }
  if (!ObjLib_BESupportsObjClass(objClass, type)) {
    LogInfo("OBJLIB-LIB: %s: Invalid object class.\n", __func__);
    return OBJLIB_INVALID;
  }
  ObjLibExtParams *made = NewExtParams(type, objClass, policy);
  made->createFlags = flags;
  // Borrowed, not copied, and not freed with the record: the caller's text must stay valid for as
  // long as these parameters are used. Flags and directory are set before the hook so that it sees
  // them.
  made->baseDir = baseDir;
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  ObjLibError err = OBJLIB_SUCCESS;
  if (ops->createExtParams != nullptr) {
    err = ops->createExtParams(baseDir, arg, made);
  }
  return HandOutExtParams(made, err,
                          "OBJLIB-LIB: %s : Failed to set params in the backend : %s %I64u\n",
                          __func__, ext);
}

ObjLibError ObjLib_GetExtParams(const char *objectID, void *arg, ObjLibExtParams **ext) {
  // Cleared before any check, so the caller finds NULL after every failure, including a call
  // before start-up.
  if (ext != nullptr) {
    *ext = nullptr;
  }
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (objectID == nullptr) {
    return OBJLIB_INVALID_OBJID;
  }
  if (ext == nullptr) {
    return OBJLIB_INVALID;
  }
  int32_t type = ObjLib_GetBETypeOfURI(objectID);
  ObjLibExtParams *made = NewExtParams(type, OBJLIB_CLASS_INVALID, nullptr);
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  ObjLibError err = OBJLIB_SUCCESS;
  if (ops->getExtParams != nullptr) {
    err = ops->getExtParams(objectID, arg, made);
  }
  return HandOutExtParams(made, err, "OBJLIB-LIB: %s : Failed to get ext params : %s (%I64u)\n",
                          __func__, ext);
}

ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *ext, ObjLibExtParams **copy) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (ext == nullptr || copy == nullptr) {
    return OBJLIB_INVALID;
  }
  *copy = nullptr;
  // The copy gets its own policy, extra text and options dictionary, so source and copy can be
  // freed in either order. The options dictionary starts as a new one.
  ObjLibExtParams *made = NewExtParams(ext->beType, ext->objClass, ext->policy);
  made->createFlags = ext->createFlags;
  made->extFlag = ext->extFlag;
  made->extValue1 = ext->extValue1;
  made->extValue2 = ext->extValue2;
  made->extText = Util_MustStrdup(ext->extText);
  made->extTextWord = ext->extTextWord;
  made->finalFlag = ext->finalFlag;
  const ObjLibBEOps *ops = ObjLib_GetBEOps(ext->beType);
  ObjLibError err = OBJLIB_SUCCESS;
  if (ops != nullptr && ops->copyExtParams != nullptr) {
    err = ops->copyExtParams(ext, made);
  }
  return HandOutExtParams(made, err, "OBJLIB-LIB: %s : Failed to copy obj params : %s (%I64u)\n",
                          __func__, copy);
}

ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *sourceExt, const char *sourcePath,
                                  const char *destPath, int32_t type, uint32_t objClass,
                                  const char *policy, void *arg, ObjLibExtParams **ext) {
  if (!ObjLibIsInitialized()) {
    return OBJLIB_UNINIT;
  }
  if (ext == nullptr || sourceExt == nullptr || sourcePath == nullptr || destPath == nullptr ||
      !ObjLib_BESupportsObjClass(objClass, type)) {
    return OBJLIB_INVALID;
  }
  *ext = nullptr;
  ObjLibExtParams *made = NewExtParams(type, objClass, policy);
  // A clone starts with 0 in both values instead of the -1 that NewExtParams sets.
  made->extValue1 = 0;
  made->extValue2 = 0;
  // The source's policy carries over only if the caller named none, the back end stays the same
  // and both paths are on the same volume. With any other back end or an explicit policy, the
  // volumes are not looked up at all.
  if (type == sourceExt->beType && policy == nullptr) {
    char *sourceVolume = File_VolumeIdText(sourcePath);
    char *destVolume = File_VolumeIdText(destPath);
    bool known = sourceVolume != nullptr && destVolume != nullptr;
    bool same = known && strcmp(sourceVolume, destVolume) == 0;
    free(sourceVolume);
    free(destVolume);
    // Not knowing a volume fails the whole call rather than counting as "different", so the clone
    // never silently loses its policy. The record is not handed out yet and has to be freed here.
    if (!known) {
      LogInfo("OBJLIB-LIB: %s: Failed to get the file system unique id.\n", __func__);
      DestroyExtParams(made);
      return OBJLIB_INVALID;
    }
    if (same) {
      // Nothing is overwritten that needs freeing, because this branch is reached only when no
      // policy was given.
      made->policy = Util_MustStrdup(sourceExt->policy);
    }
  }
  const ObjLibBEOps *ops = ObjLib_GetBEOps(type);
  ObjLibError err = OBJLIB_SUCCESS;
  if (ops != nullptr && ops->cloneExtParams != nullptr) {
    err = ops->cloneExtParams(sourceExt, destPath, arg, made);
  }
  return HandOutExtParams(made, err,
                          "OBJLIB-LIB: %s : Failed to clone params in the backend : %s %I64u\n",
                          __func__, ext);
}

void ObjLib_FreeExtParams(ObjLibExtParams **ext) {
  // Does nothing once the library is shut down, since the back end's free hook is found through
  // the registry. Parameters must therefore be freed before the last ObjLib_Exit. Clearing the
  // caller's pointer makes a second call harmless.
  if (!ObjLibIsInitialized() || ext == nullptr || *ext == nullptr) {
    return;
  }
  DestroyExtParams(*ext);
  *ext = nullptr;
}
