/*
 * The offloaded parent: the disk that a disk of the "pmem" back end moved its data to, named by
 * "offloadedParent" at the base of its native chain and opened beside it by an open that
 * follows parents.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/kestorChainModify.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorNativeWalkInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-LIB_OFFLOADSPRX : ";

/* The walk of the offloaded-parent opens in progress on this thread: an offloaded disk opens
 * with the parent-chain flag, so it may name an offloaded parent of its own. */
thread_local KestorNativeWalk *offloadWalk = nullptr;

/* A hint, a relative one joined to the directory of `base`; a new text or NULL. */
char *JoinHint(const char *base, const char *hint) {
  // The error of the resolving call is dropped; callers recognise a failure by the null alone.
  // They free the text.
  char *joined = nullptr;
  KestorResolveExtentPathCopy(base, hint, &joined);
  return joined;
}

KestorError OpenOffloaded(KestorHandle *handle, const char *offloaded, uint64_t openParam,
                          uint64_t capacity);

}  // namespace

// Follows native parents from `path` to the disk that names none and reads the entry there.
// Success with *out null means that there is no offloaded parent; otherwise the caller frees the
// text.
KestorError KestorGetOffloadSPRXPath(const char *path, uint64_t openParam, char **out) {
  static const char kFn[] = "KestorGetOffloadSPRXPath";
  *out = nullptr;
  char *full = File_FullPath(path);
  if (full == nullptr) {
    return KESTOR_SUCCESS;
  }
  char *current = Util_MustStrdup(full);
  KestorNativeWalk walk;
  KestorError error = KESTOR_SUCCESS;
  while (error == KESTOR_SUCCESS) {
    // Visited before it is opened, so hints in a circle end here: for A, B, A the third visit
    // gives KESTOR_INVALIDCHAIN.
    error = walk.Visit(kPrefix, kFn, current);
    if (error != KESTOR_SUCCESS) {
      break;
    }
    KestorHandle *handle = nullptr;
    KestorInfo *info = nullptr;
    // Opened without the parents flag, so that KestorOpenInt does not look for an offloaded parent
    // of this disk in turn.
    error = Kestor_OpenByPathAndInfo(current, OPEN_NOIO, openParam, &handle, &info);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s%s: failed to open %s in NOIO mode: '%s'\n", kPrefix, kFn, current,
              Kestor_ErrorText(error));
      break;
    }
    char *hint = info->nativeParentHint != nullptr && info->nativeParentHint[0] != '\0'
                     ? JoinHint(full, info->nativeParentHint)
                     : nullptr;
    Kestor_FreeInfo(info);
    if (hint == nullptr) {
      // The entry is read through the handle and so before it is closed.
      error = Kestor_DBGet(handle, "offloadedParent", false, out);
      if (error != KESTOR_SUCCESS) {
        LogInfo("%s%s: Failed to get DDB entry for OFFLOAD SPRX: '%s'\n", kPrefix, kFn,
                Kestor_ErrorText(error));
      }
      Kestor_CloseHandle(handle);
      break;
    }
    Kestor_CloseHandle(handle);
    free(current);
    current = hint;
  }
  free(current);
  free(full);
  return error;
}

KestorError KestorOpenOffloadSPRX(KestorHandle *handle, const char *path, uint64_t openParam,
                                  const DiskChainInfo *chainInfo) {
  static const char kFn[] = "KestorOpenOffloadSPRX";
  const DiskLinkInfo *top = chainInfo->records[0];
  if (top->objectParams == nullptr || top->objectParams->beType != OBJLIB_BE_PMEM) {
    return KESTOR_SUCCESS;
  }
  char *offloaded = nullptr;
  KestorError error = KESTOR_SUCCESS;
  // The entry lies at the base of the native chain. A top link with a native parent needs the walk
  // from that parent; one without is the base itself, and its open handle is asked directly.
  if (top->nativeParentHint != nullptr && top->nativeParentHint[0] != '\0') {
    char *native = JoinHint(path, top->nativeParentHint);
    error = native != nullptr ? KestorGetOffloadSPRXPath(native, openParam, &offloaded)
                              : KESTOR_INVAL;
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s%s: Failed to get the offload SPRX file path: '%s'\n", kPrefix, kFn,
              Kestor_ErrorText(error));
    }
    free(native);
  } else {
    error = Kestor_DBGet(handle, "offloadedParent", false, &offloaded);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s%s: Failed to get DDB entry for OFFLOAD SPRX: '%s' from the main SPRX disk "
              "handle.\n",
              kPrefix, kFn, Kestor_ErrorText(error));
    }
  }
  if (error != KESTOR_SUCCESS || offloaded == nullptr) {
    if (error == KESTOR_SUCCESS) {
      LogInfo("%s%s: No offload file present for SPRX: %s\n", kPrefix, kFn, path);
    }
    free(offloaded);
    return error;
  }
  // Opening the offloaded disk can lead back into this function on the same thread. The outermost
  // call lends its walk to the nested ones through offloadWalk, so that they all count against one
  // depth and one set of paths.
  bool outer = offloadWalk == nullptr;
  KestorNativeWalk walk;
  if (outer) {
    offloadWalk = &walk;
    // Only the outermost call enters its own path; a nested one was entered as `offloaded` by its
    // caller. If A names B and B names A, the outer call enters A and B, and the nested call fails
    // on A.
    error = walk.Visit(kPrefix, kFn, path);
  }
  if (error == KESTOR_SUCCESS) {
    error = offloadWalk->Visit(kPrefix, kFn, offloaded);
  }
  if (error == KESTOR_SUCCESS) {
    error = OpenOffloaded(handle, offloaded, openParam, top->capacity);
  }
  // The walk lives on this stack frame, so the pointer must be cleared before the return, or the
  // next open on this thread would use a dead object.
  if (outer) {
    offloadWalk = nullptr;
  }
  free(offloaded);
  return error;
}

namespace {

KestorError OpenOffloaded(KestorHandle *handle, const char *offloaded, uint64_t openParam,
                          uint64_t mainCapacity) {
  static const char kFn[] = "KestorOpenOffloadSPRX";
  // An open without I/O stays one and keeps the lock bit of the main disk. Any other is read-only
  // and must carry OPEN_LOCK, which KestorOpenInt demands for opens with I/O.
  uint32_t flags = (handle->openFlags & OPEN_NOIO) != 0
                       ? OPEN_NOIO | 0x2 | 0x80000 | (handle->openFlags & OPEN_LOCK)
                       : 0x2 | OPEN_RDONLY | OPEN_LOCK | 0x80000;
  KestorHandle *parent = nullptr;
  KestorInfo *parentInfo = nullptr;
  KestorError error =
      Kestor_OpenByPathAndInfo(offloaded, flags, openParam, &parent, &parentInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s%s: Failed to open the offload SPRX file %s: '%s'\n", kPrefix, kFn, offloaded,
            Kestor_ErrorText(error));
    return error;
  }
  uint64_t capacity = parentInfo->capacity;
  Kestor_FreeInfo(parentInfo);
  // Both disks must have the same size: 2048 sectors beside 4096 closes the second again and fails
  // the main open.
  if (capacity != mainCapacity) {
    LogInfo("%s%s: Offloaded SPRX's capacity (%I64u) doesn't match with Main SPRX's capacity "
            "(%I64u).\n",
            kPrefix, kFn, capacity, mainCapacity);
    Kestor_CloseHandle(parent);
    return KESTOR_INVAL;
  }
  // From here the main handle owns the parent, and CloseOpenHandle closes it.
  handle->offloadedParent = parent;
  return KESTOR_SUCCESS;
}

}  // namespace
