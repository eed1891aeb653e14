/*
 * The two NAS offloads: cloning a file onto another and reserving the space of a new file, each
 * sent to the plug-in that claims the destination's file system.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/nasPluginInt.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

/*
 * The file system of a path as a claim. This platform's query never answers; and where it would,
 * it names neither the type nor the identity that a plug-in claims by, so no path has a claim.
 */
bool PlatformClaimOf(const char *path, NasOffloadClaim *) {
  uint64_t type = 0, blockSize = 0, freeBlocks = 0, totalBlocks = 0;
  File_QueryFsAttributes(path, &type, &blockSize, &freeBlocks, &totalBlocks);
  return false;
}

std::atomic<NasFsQueryFn> fsQuery{nullptr};

bool ClaimOf(const char *path, NasOffloadClaim *claim) {
  NasFsQueryFn query = fsQuery.load();
  return (query != nullptr ? query : PlatformClaimOf)(path, claim);
}

bool SameFileSystem(const NasOffloadClaim &a, const NasOffloadClaim &b) {
  return a.fsVersion == b.fsVersion && strcmp(a.fsType, b.fsType) == 0 &&
         (a.fsId == nullptr ? b.fsId == nullptr : b.fsId != nullptr && strcmp(a.fsId, b.fsId) == 0);
}

/* The destination's full long path: its directory (or the current one) made long, then its
 * base name. */
char *LongDestination(const char *destination) {
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(destination, &dir, &base);
  char *cwd = dir == nullptr || dir[0] == '\0' ? File_Cwd(nullptr) : nullptr;
  char *longDir = Util_LocalLongPath(cwd != nullptr ? cwd : dir);
  char *full = longDir != nullptr && base != nullptr ? File_JoinPath(longDir, base) : nullptr;
  free(longDir);
  free(cwd);
  free(dir);
  free(base);
  return full;
}

}  // namespace

void NasPlugin_SetFsQuery(NasFsQueryFn query) {
  fsQuery = query;
}

KestorError Kestor_NasPluginClone(const char *source, const char *destination, uint32_t flags,
                                  KestorProgress *progress) {
  /* Bit 1 has no meaning to the plug-ins; it is the caller's mistake, not the process's end. */
  if ((flags & 0x2) != 0) {
    LogInfo("KESTOR-PLUGIN : %s: flag 0x2 is not a clone flag.\n", "Kestor_NasPluginClone");
    return KESTOR_INVAL;
  }
  char *longSource = Util_LocalLongPath(source);
  char *longDestination = destination != nullptr ? LongDestination(destination) : nullptr;
  NasOffloadClaim sourceFs = {};
  NasOffloadClaim destinationFs = {};
  KestorError error = KESTOR_NOTSUPPORTED;
  if (longSource != nullptr && longDestination != nullptr && ClaimOf(longSource, &sourceFs) &&
      ClaimOf(longDestination, &destinationFs)) {
    NasOffloadRequest request = {};
    request.source = longSource;
    request.destination = longDestination;
    request.mode = ((flags & 0x1) != 0 ? NAS_OFFLOAD_MODE_LAZY : 0) + ((flags & 0xC) << 1);
    if (!SameFileSystem(sourceFs, destinationFs)) {
      request.mode += NAS_OFFLOAD_MODE_CROSS_FS;
      request.sourceFs = &sourceFs;
    }
    error = NasPlugin_Offload(NAS_OFFLOAD_CLONE, &destinationFs, &request, flags, 100, progress);
  }
  free(longSource);
  free(longDestination);
  return error;
}

KestorError NasPlugin_ReserveSpace(const char *path, uint32_t weight, KestorProgress *progress,
                                   bool *reserved) {
  *reserved = false;
  NasOffloadClaim fs = {};
  if (!ClaimOf(path, &fs)) {
    return KESTOR_NOTSUPPORTED;
  }
  if (strncmp(fs.fsType, "NFS", 3) != 0) {
    return KESTOR_SUCCESS;
  }
  NasOffloadRequest request = {};
  request.source = path;
  KestorError error = NasPlugin_Offload(NAS_OFFLOAD_RESERVE, &fs, &request, 0, weight, progress);
  *reserved = error == KESTOR_SUCCESS;
  return error;
}

KestorError Kestor_NasPluginReserveSpace(const char *path, uint32_t weight,
                                         KestorProgress *progress) {
  bool reserved = false;
  return NasPlugin_ReserveSpace(path, weight, progress, &reserved);
}
