/* Small operations on disks by handle or path. */
#include "kestor/kestorMiscDisk.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorPluginPath.h"
#include "kestor/kestorPlugin.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kEnumOpenFlags = 0x110004;
// Chunk size in sectors where no grain decides it: a range of one link that is not sparse, or a
// range whose extents have no grain.
constexpr uint64_t kSingleLinkChunk = 128;
constexpr uint32_t kLinkOpenedWithParents = 0x2;

// value & (value - 1) clears the lowest set bit: 128 & 127 is 0 and passes, 96 & 95 leaves 64 and
// fails. Zero is tested by itself because the bit test would let it through.
bool IsPowerOfTwo(uint64_t value) {
  return value != 0 && (value & (value - 1)) == 0;
}

/* The object parameters' back end of a link (file when it names none). */
int32_t BackEndOf(const DiskLinkInfo *link) {
  return link->objectParams != nullptr ? link->objectParams->beType : OBJLIB_BE_FILE;
}

/* Opens without I/O for the chain information, closing again. */
KestorError ChainInfoOf(const char *name, const char *path, uint64_t openParam,
                        DiskChainInfo **chainInfo) {
  KestorHandle *handle = nullptr;
  // A failed open leaves *chainInfo as the caller set it, so callers must start it at null.
  KestorError error = KestorOpenInt(path, false, true, kEnumOpenFlags, openParam, &handle, nullptr,
                                    chainInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: failed to open '%s': %s (%d).\n", name, path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  error = Kestor_CloseHandle(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: failed to close '%s': %s (%d).\n", name, path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    // The pointer is cleared as well because KestorEnumExtents frees what it holds after a failure
    // too.
    DiskChainFreeInfo(*chainInfo);
    *chainInfo = nullptr;
  }
  return error;
}

KestorError SingleLink(const char *name, const DiskChainInfo *chainInfo) {
  if (chainInfo->count != 1) {
    LogInfo("KESTOR-LIB_MISC   : %s: expecting 1 link; got %d\n", name, chainInfo->count);
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

/* Collects the extent names of a disk for the migration hints. */
struct NameList {
  // `count` pointers and the texts they point to; the list owns both, and GlidraHint frees them at
  // its end.
  char **names;
  uint32_t count;
};

// The name is copied because it belongs to the chain information, which KestorEnumExtents frees
// before GlidraHint uses the list. With count 2 the array is resized to three pointers, the copy
// goes to slot 2 and count becomes 3.
void CollectName(void *data, const char *name, int32_t, int32_t) {
  NameList *list = static_cast<NameList *>(data);
  list->names = static_cast<char **>(Util_MustRealloc(list->names, sizeof(char *) * (list->count + 1)));
  list->names[list->count++] = Util_MustStrdup(name);
}

// Sends a begin or complete hint with the extent names of one disk. The back end is read from the
// path first, so a disk on any other back end than Nimbo returns success with nothing sent. The
// names come through KestorEnumExtents, which needs a started library and a disk of one link.
// `arg2` matters for a begin hint alone.
KestorError GlidraHint(const char *path, bool begin, void *arg1, void *arg2) {
  int32_t type = 0;
  ObjLibError error = ObjLib_GetBEType(path, &type);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LIB_MISC   : Failed to get type from file '%s'. Error: %s", path,
            ObjLib_Err2String(error));
    return Kestor_ObjLibErrorToKestor(error);
  }
  if (type != OBJLIB_BE_NIMBO) {
    LogInfo("KESTOR-LIB_MISC   : Ignoring file '%s'. type: %d", path, type);
    return KESTOR_SUCCESS;
  }
  NameList list = {};
  KestorError result = KestorEnumExtents(path, 0, false, CollectName, &list);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : Failed to get URI/UID from file '%s'. Error: %s", path,
            Kestor_ErrorText(result));
  } else {
    const char *const *names = list.names;
    ObjLibBatchResults *results = nullptr;
    ObjLibError sent = begin ? ObjLib_GlidraHintBegin(names, list.count, arg1, arg2, &results)
                             : ObjLib_GlidraHintComplete(names, list.count, arg1);
    const char *caller = begin ? "ObjLib_GlidraHintBegin" : "ObjLib_GlidraHintComplete";
    if (!ObjLib_IsBatchResultSuccess(sent, nullptr, 0, names, list.count, results, caller)) {
      LogInfo(begin ? "KESTOR-LIB_MISC   : Failed to send begin hint on file '%s'. Error: %s"
                    : "KESTOR-LIB_MISC   : Failed to send complete hint on file '%s'. Error: %s",
              path, ObjLib_Err2String(sent));
      result = Kestor_ObjLibErrorToKestor(sent);
      // The batch check gets the batch results besides the overall error, so it can fail while
      // `sent` maps to KESTOR_SUCCESS. KESTOR_INVAL keeps such a failure from being returned as
      // success.
      result = result != KESTOR_SUCCESS ? result : KESTOR_INVAL;
    }
  }
  // Also runs after a failed enumeration, to free the names collected before it; with none, free
  // gets null, which does nothing.
  for (uint32_t i = 0; i < list.count; i++) {
    free(list.names[i]);
  }
  free(list.names);
  return result;
}

/* A field of the disk information into *out; INVAL without an output. */
template <typename T, typename Pick>
KestorError FromInfo(KestorHandle *handle, T *out, Pick pick) {
  if (out == nullptr) {
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error == KESTOR_SUCCESS) {
    *out = pick(info);
    Kestor_FreeInfo(info);
  }
  return error;
}

}  // namespace

KestorError Kestor_GetDataKeyCipher(KestorHandle *handle, const CryptoCipher **cipher) {
  return FromInfo(handle, cipher, [](const KestorInfo *info) { return info->cipher; });
}

KestorError Kestor_GetContentID(KestorHandle *handle, uint32_t *cid) {
  return FromInfo(handle, cid, [](const KestorInfo *info) { return info->cid; });
}

KestorError Kestor_GetSparseDiskInfo(KestorHandle *, bool *sparse) {
  *sparse = false;
  return KESTOR_SUCCESS;
}

// The handle is tested before its chain is read. `hint` is unsigned, so one bound covers the
// range: 3 is passed to the chain, 4 gives KESTOR_INVAL.
KestorError Kestor_SetPerformanceHint(KestorHandle *handle, uint32_t hint) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr || hint > 3) {
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->SetPerformanceHint(chain, hint);
}

KestorError KestorCopyObjExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy) {
  return Kestor_ObjLibErrorToKestor(ObjLib_CopyExtParams(source, copy));
}

void Kestor_FreeObjExtParams(ObjLibExtParams **params) {
  if (params != nullptr && *params != nullptr) {
    ObjLib_FreeExtParams(params);
  }
}

// Works on the chain information alone and opens nothing. The names belong to chainInfo, so a
// callback that keeps one must copy it, as CollectName does. The callback cannot stop the loop,
// and it must not be null: KestorEnumExtents tests that only for its own callers.
KestorError KestorEnumExtentsFromInfo(const DiskChainInfo *chainInfo, bool fileObjectsOnly,
                                      KestorEnumExtentsFn callback, void *data) {
  KestorError error = SingleLink("KestorEnumExtentsFromInfo", chainInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const DiskLinkInfo *link = chainInfo->records[0];
  if (fileObjectsOnly && BackEndOf(link) != OBJLIB_BE_FILE) {
    return KESTOR_SUCCESS;
  }
  for (int32_t i = 0; i < link->extentCount; i++) {
    callback(data, link->extentInfos[i]->fileName, link->extentCount, i);
  }
  return KESTOR_SUCCESS;
}

// The disk is closed again before the callbacks run, since they need just the chain information. A
// chain that does not have exactly one link gives KESTOR_INVAL without a callback.
KestorError KestorEnumExtents(const char *path, uint64_t openParam, bool fileObjectsOnly,
                              KestorEnumExtentsFn callback, void *data) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (path == nullptr || callback == nullptr) {
    return KESTOR_INVAL;
  }
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = ChainInfoOf("KestorEnumExtents", path, openParam, &chainInfo);
  if (error == KESTOR_SUCCESS) {
    error = KestorEnumExtentsFromInfo(chainInfo, fileObjectsOnly, callback, data);
  }
  DiskChainFreeInfo(chainInfo);
  return error;
}

KestorError Kestor_EnumExtents(const char *path, uint64_t openParam, KestorEnumExtentsFn callback,
                               void *data) {
  return KestorEnumExtents(path, openParam, false, callback, data);
}

// *id is cleared first and set in the last step alone, so it is null on every failure. On success
// the caller owns the text and frees it.
KestorError Kestor_GetObjectId(KestorHandle *handle, char **id) {
  static const char kName[] = "Kestor_GetObjectId";
  *id = nullptr;
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = KestorGetInfoInt(handle, &info, false, true, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: error getting ChainInfo: %s (%d)\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  Kestor_FreeInfo(info);
  error = SingleLink(kName, chainInfo);
  // records[0] may be read only once SingleLink has passed, hence the test of `error` first. The
  // copy below relies on this extent count in the same way.
  if (error == KESTOR_SUCCESS && chainInfo->records[0]->extentCount != 1) {
    LogInfo("KESTOR-LIB_MISC   : %s: expecting 1 extent; got %d\n", kName,
            chainInfo->records[0]->extentCount);
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    *id = Util_MustStrdup(chainInfo->records[0]->extentInfos[0]->fileName);
  }
  DiskChainFreeInfo(chainInfo);
  return error;
}

// Opens the disk without I/O, checks the back end and lets Kestor_GetObjectId do the rest on the
// open handle. *id is null on every failing return.
KestorError Kestor_GetObjectIdByFilename(const char *path, uint64_t openParam, char **id) {
  static const char kName[] = "Kestor_GetObjectIdByFilename";
  *id = nullptr;
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  KestorError error =
      KestorOpenInt(path, false, false, OPEN_NOIO | OPEN_RDONLY, openParam, &handle, &info, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogWarning("KESTOR-LIB_MISC   : %s: failed to open '%s': %s (%d)", kName, path,
               Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  // Read before the information is freed. A disk without object parameters counts as file-backed
  // and so ends in KESTOR_INVALIDDISK.
  int32_t type = info->objParams != nullptr ? info->objParams->beType : OBJLIB_BE_FILE;
  Kestor_FreeInfo(info);
  if (type != OBJLIB_BE_NIMBO && type != OBJLIB_BE_OSTRA) {
    LogWarning("KESTOR-LIB_MISC   : %s: disk '%s' is not Nimbo or OSTRA", kName, path);
    error = KESTOR_INVALIDDISK;
  } else {
    error = Kestor_GetObjectId(handle, id);
  }
  KestorError closed = Kestor_CloseHandle(handle);
  if (closed != KESTOR_SUCCESS) {
    LogWarning("KESTOR-LIB_MISC   : %s: failed to close '%s': %s (%d)", kName, path,
               Kestor_ErrorText(closed), static_cast<int32_t>(closed));
    // An identifier already found is dropped when the close fails, so that an error never comes
    // with a text the caller would have to free.
    free(*id);
    *id = nullptr;
  }
  return error != KESTOR_SUCCESS ? error : closed;
}

// Resolves `parentPath` against `childPath` and asks for the identifier of the disk found there. A
// parent on a back end that Kestor_GetObjectIdByFilename refuses is an error here, not a null
// result.
KestorError KestorGetParentObjectUri(const char *childPath, const char *parentPath,
                                     uint64_t openParam, char **uri) {
  static const char kName[] = "KestorGetParentObjectUri";
  *uri = nullptr;
  if (parentPath == nullptr) {
    return KESTOR_SUCCESS;
  }
  char *full = nullptr;
  KestorError error = KestorResolveExtentPath(childPath, parentPath, true, &full);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: error getting parent full path for %s: %s (%d)", kName,
            childPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  error = Kestor_GetObjectIdByFilename(full, openParam, uri);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: error getting parent object URI for %s: %s (%d)", kName,
            childPath, Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  free(full);
  return error;
}

KestorError Kestor_GlidraHintBegin(const char *path, void *arg1, void *arg2) {
  return GlidraHint(path, true, arg1, arg2);
}

KestorError Kestor_GlidraHintComplete(const char *path) {
  return GlidraHint(path, false, nullptr, nullptr);
}

// Zero grains are passed over so that they do not pull the minimum to 0: 128, 0 and 16 give 16.
// The range is cut at the end of the chain, but firstLink is not tested and must not be negative.
uint32_t KestorMinGrainOfLinks(const DiskChainInfo *chainInfo, int32_t firstLink, int32_t count) {
  uint32_t grain = 0;
  for (int32_t i = firstLink; i < firstLink + count && i < chainInfo->count; i++) {
    const DiskLinkInfo *link = chainInfo->records[i];
    for (int32_t e = 0; e < link->extentCount; e++) {
      uint32_t one = link->extentInfos[e]->grainSize;
      if (one != 0 && (grain == 0 || one < grain)) {
        grain = one;
      }
    }
  }
  return grain;
}

KestorError Kestor_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                uint64_t *sectors) {
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = KestorGetInfoInt(handle, &info, false, true, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  Kestor_FreeInfo(info);
  uint32_t links = static_cast<uint32_t>(chainInfo->count);
  // With linkCount 0 the rest of the chain is taken: 3 links from link 1 on give 2. Capping
  // firstLink at `links` keeps the unsigned subtraction from wrapping; link 5 of 3 gives 0 and is
  // refused below.
  uint32_t count = linkCount != 0 ? linkCount : links - (firstLink < links ? firstLink : links);
  // The difference is computed only when firstLink is below `links`, and comparing with it avoids
  // the sum firstLink + count, which could wrap. For 3 links, first 1 and count 3, 3 > 2 gives
  // KESTOR_INVAL.
  if (firstLink >= links || count == 0 || count > links - firstLink) {
    DiskChainFreeInfo(chainInfo);
    return KESTOR_INVAL;
  }
  const DiskLinkInfo *last = chainInfo->records[firstLink + count - 1];
  // A last link that is not sparse is left out of the search for a grain: of three links, the
  // first two decide. A range of that link alone would leave nothing to search, so it returns
  // early.
  if (!KestorCreateTypeIsSparse(last->createType)) {
    if (count == 1) {
      *sectors = kSingleLinkChunk;
      DiskChainFreeInfo(chainInfo);
      return KESTOR_SUCCESS;
    }
    count--;
  }
  uint32_t grain = KestorMinGrainOfLinks(chainInfo, static_cast<int32_t>(firstLink),
                                         static_cast<int32_t>(count));
  /* Links without a grain are read in the single link's chunks. */
  *sectors = grain != 0 ? grain : kSingleLinkChunk;
  DiskChainFreeInfo(chainInfo);
  return KESTOR_SUCCESS;
}

// Builds a map of one bit per chunk from `offset` on and has the chain fill it. On an error
// *chunks is null and *bits is unchanged.
KestorError KestorGetAllocatedSectorChunksInRangeInt(KestorHandle *handle, uint32_t firstLink,
                                                     uint32_t linkCount, uint64_t chunkSectors,
                                                     uint64_t offset, uint32_t flags,
                                                     KestorProgressFn progress,
                                                     void *progressData, uint64_t *bits,
                                                     BitVector **chunks) {
  static const char kName[] = "KestorGetAllocatedSectorChunksInRangeInt";
  *chunks = nullptr;
  // IsPowerOfTwo comes before the modulo because it refuses 0, which would divide by zero.
  if (handle == nullptr || !IsPowerOfTwo(chunkSectors) || offset % chunkSectors != 0) {
    LogInfo("KESTOR-LIB_MISC   : %s : invalid parameter, chunkSize=%I64u, nbBits=%I64u, "
            "offset=%I64u\n",
            kName, chunkSectors, *bits, offset);
    return KESTOR_INVAL;
  }
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = KestorGetInfoInt(handle, &info, false, true, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  uint64_t capacity = info->capacity;
  Kestor_FreeInfo(info);
  // Tested before capacity - offset is computed below, which would wrap. This is a success without
  // a map, so callers must look at *bits or *chunks before they use one.
  if (offset >= capacity) {
    DiskChainFreeInfo(chainInfo);
    *bits = 0;
    return KESTOR_SUCCESS;
  }
  // The flag is added only when the request runs from the top link to the end, the handle has the
  // parents bit and the top link names a native parent. An explicit linkCount never adds it, even
  // if it covers the whole chain.
  if (linkCount == 0) {
    linkCount = static_cast<uint32_t>(chainInfo->count) - firstLink;
    if (firstLink == 0 && (handle->openFlags & kLinkOpenedWithParents) != 0 &&
        chainInfo->records[0]->nativeParentHint != nullptr) {
      flags |= 0x1;
    }
  }
  DiskChainFreeInfo(chainInfo);
  // Rounded up so that a partial last chunk gets a bit: with capacity 1000, offset 256 and chunks
  // of 128, 744 sectors remain and (744 + 127) / 128 gives 6.
  uint64_t wanted = (capacity - offset + chunkSectors - 1) / chunkSectors;
  wanted = wanted < *bits ? wanted : *bits;
  // The limit is compared with the 64-bit count, before the cast to 32 bits could cut it.
  BitVector *map = wanted <= BitVector_MaxBits() ? BitVector_Alloc(static_cast<uint32_t>(wanted))
                                                 : nullptr;
  if (map == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : %s: BitVector_Alloc failed for %I64u bits\n", kName, wanted);
    return KESTOR_INVAL;
  }
  uint64_t length = wanted * chunkSectors;
  // The last chunk may reach past the end of the disk: 6 chunks of 128 are 768 sectors, cut to the
  // 744 that remain. If *bits allowed 4 chunks, the length stays 512.
  length = length < capacity - offset ? length : capacity - offset;
  DiskChain *chain = handle->chain;
  error = chain->interface->GetAllocatedSectorChunks(chain, firstLink, linkCount, chunkSectors,
                                                     offset, length, flags, progress,
                                                     progressData, map);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: failed to get allocated sector bitmap with '%s' (%d).\n",
            kName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    BitVector_Free(map);
    return error;
  }
  *bits = (length + chunkSectors - 1) / chunkSectors;
  *chunks = map;
  return KESTOR_SUCCESS;
}

KestorError Kestor_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                   uint32_t linkCount, uint64_t chunkSectors,
                                                   uint64_t offset, KestorProgressFn progress,
                                                   void *progressData, uint64_t *bits,
                                                   BitVector **chunks) {
  return KestorGetAllocatedSectorChunksInRangeInt(handle, firstLink, linkCount, chunkSectors,
                                                  offset, 0, progress, progressData, bits, chunks);
}

// Takes the chunk size from the links, tests that the disk fits one map and then builds it from
// offset 0. When a later step fails, *chunkSectors is already set although *chunks is null.
KestorError Kestor_GetAllocatedSectorChunks(KestorHandle *handle, uint32_t firstLink,
                                            uint32_t linkCount, uint64_t *chunkSectors,
                                            BitVector **chunks) {
  static const char kName[] = "Kestor_GetAllocatedSectorChunks";
  *chunks = nullptr;
  KestorError error = Kestor_GetChunkSize(handle, firstLink, linkCount, chunkSectors);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: failed to get chunk size with '%s' (%d).\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  KestorInfo *info = nullptr;
  error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  uint64_t capacity = info->capacity;
  Kestor_FreeInfo(info);
  // The divisor is a nonzero grain or 128, so it is never 0. Without this test the range function
  // would cut the map to the bits on offer and describe just the beginning of a large disk.
  if (capacity / *chunkSectors > BitVector_MaxBits()) {
    LogInfo("KESTOR-LIB_MISC   : %s: the disk capacity [%I64u] is too big. Can't return the "
            "bitmap for the full disk.\n",
            kName, capacity);
    return KESTOR_INVAL;
  }
  // Offers the largest map, so that the capacity decides the size. The range function wants a
  // power of two, so any other grain ends in KESTOR_INVAL.
  uint64_t bits = BitVector_MaxBits();
  error = KestorGetAllocatedSectorChunksInRangeInt(handle, firstLink, linkCount, *chunkSectors, 0,
                                                   0, nullptr, nullptr, &bits, chunks);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: failed to get allocated sector chunks with '%s' (%d).\n",
            kName, Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

KestorError Kestor_LoadPlugins(const char *path) {
  if (path == nullptr) {
    return KESTOR_INVAL;
  }
  if (!File_IsDir(path)) {
    return KestorPlugin_LoadLibrary(path);
  }
  char **names = nullptr;
  int count = File_EnumerateDir(path, &names);
  for (int i = 0; i < count; i++) {
    char *entry = File_JoinPath(path, names[i]);
    // The result is dropped, so an entry that fails to load neither stops the others nor changes
    // the success returned for the directory.
    KestorPlugin_LoadLibrary(entry);
    free(entry);
  }
  // A negative count from a failed listing skips the loop above and is raised to 0 here.
  Util_FreeStringList(names, count < 0 ? 0 : count);
  return KESTOR_SUCCESS;
}

// Turns units into bytes: with units of 512, first 63 and count 2 read 1024 bytes at byte 32256.
// `buffer` must hold count * unitSize bytes.
uint32_t KestorReadUnitsCallback(void *data, uint64_t first, uint64_t count, void *buffer) {
  const KestorUnitReader *reader = static_cast<const KestorUnitReader *>(data);
  uint64_t unit = reader->unitSize;
  return ObjLib_IsSuccess(ObjLib_Read(reader->object, buffer, count * unit, first * unit)) ? 1
                                                                                          : 0;
}
