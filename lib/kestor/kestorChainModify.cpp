/*
 * Reparenting, cutting a disk loose from its native parent, and the estimate of the bytes a
 * chain of native snapshots holds.
 */
#include "kestor/kestorChainModify.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorMiscDisk.h"
#include "kestor/kestorNativeWalkInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSpace.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

// Changes or removes the parent that a disk's descriptor names, and adds up the delta bytes
// recorded along a chain of native parents. Both changes open the disk without I/O, take the
// estimate while the old parent fields can still be followed, alter the fields, and then treat an
// attached digest disk the same way. A reparent edits a KestorInfo in memory and writes it back in
// one call, while a removal deletes keys from the disk data base. A failed estimate is logged and
// does not stop the change.
constexpr char kPrefix[] = "KESTOR-LIB_CHAINMODIFY   : ";

// On success the caller owns both results: the info goes to Kestor_FreeInfo and the handle to
// Kestor_CloseHandle.
KestorError OpenNoIO(const char *path, uint64_t openParam, KestorHandle **handle,
                     KestorInfo **info) {
  return KestorOpenInt(path, true, false, OPEN_NOIO, openParam, handle, info, nullptr);
}

/* The disk's own "nativeDeltaBytes"; 0 when it has none. */
uint64_t OwnDeltaBytes(KestorHandle *handle) {
  char *text = nullptr;
  // The result is not checked: a failed read leaves text null and counts as 0, like a missing key.
  Kestor_DBGet(handle, "nativeDeltaBytes", false, &text);
  uint64_t bytes = text != nullptr ? strtoull(text, nullptr, 10) : 0;
  free(text);
  return bytes;
}

bool HasText(const char *text) {
  return text != nullptr && text[0] != '\0';
}

// The format is not a literal here, so the compiler may not check it. It must take exactly four
// strings and one integer, in the order of the arguments below.
void LogFailure(const char *format, const char *fn, const char *path, KestorError error) {
  LogInfo(format, kPrefix, fn, path, Kestor_ErrorText(error), static_cast<int32_t>(error));
}

/* Closes, logging a failure with `format` (prefix, fn, path, text, code); the result is
 * `first` unless that is success. */
KestorError CloseKeepingFirst(KestorHandle *handle, const char *format, const char *fn,
                              const char *path, KestorError first) {
  // The close runs even when earlier work failed, which lets callers end with this call on success
  // and failure alike. With INVAL from before and a failing close, INVAL is returned and the close
  // error is only logged.
  KestorError closed = Kestor_CloseHandle(handle);
  if (closed != KESTOR_SUCCESS) {
    LogFailure(format, fn, path, closed);
  }
  return first != KESTOR_SUCCESS ? first : closed;
}

/* Keeps the name of the last extent reported. */
void LastExtentName(void *data, const char *name, int32_t, int32_t) {
  // data is the address of a char pointer that must start as null or as heap text, because it is
  // freed on each call. Extents a, b and c leave c; a null name leaves null.
  char **last = static_cast<char **>(data);
  free(*last);
  *last = name != nullptr ? Util_MustStrdup(name) : nullptr;
}

KestorError LastObjectName(const char *path, uint64_t openParam, char **name) {
  *name = nullptr;
  // Success does not promise a name: if no extent is reported, *name stays null, and callers test
  // for that.
  return Kestor_EnumExtents(path, openParam, LastExtentName, name);
}

KestorError MarkNativeLinkedClone(KestorHandle *handle, const char *objectName) {
  KestorError error = Kestor_DBSetValue(handle, "isNativeLinkedClone", "true");
  return error != KESTOR_SUCCESS ? error
                                 : Kestor_DBSetValue(handle, "objectParentUri", objectName);
}

/* A failed estimate leaves the stored number as it is: only the estimate flag is written. */
void SetEstimatedDeltaBytes(const char *fn, KestorHandle *handle, const char *path,
                            KestorError estimated, uint64_t bytes) {
  if (estimated != KESTOR_SUCCESS) {
    LogFailure("%s%s: Failed to estimate delta bytes '%s': %s (%d)\n", fn, path, estimated);
    bytes = KESTOR_DELTA_BYTES_UNKNOWN;
  }
  // No result goes back, because the descriptor has already been changed when this runs. A number
  // that cannot be stored is logged and the change stands.
  KestorError error = KestorSetDeltaBytes(handle, bytes, true);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s%s: Failed to set delta bytes %I64u for '%s': %s (%d)\n", kPrefix, fn, bytes, path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
}

// Carries one reparent through its steps; the strings are borrowed from the caller. native is
// fixed from the child's hint before that hint is replaced, and the same choice is applied to the
// digest. parentHasDigest starts as false and is filled in by TakeNativeParent.
struct ReparentState {
  const char *child;
  const char *parent;
  uint64_t openParam;
  bool object;
  bool native;
  bool parentHasDigest;
};

/* The fields a reparent changes: the native pair for a native child, else the descriptor's. */
char **HintOf(KestorInfo *info, bool native) {
  // Returning the field's address lets callers free the old text and put a new one in its place.
  // The info owns whatever is stored there, and Kestor_FreeInfo releases it.
  return native ? &info->nativeParentHint : &info->parentFileNameHint;
}
uint32_t *CidOf(KestorInfo *info, bool native) {
  return native ? &info->nativeParentCid : &info->parentCid;
}

/* Step 5: the native parent's CID, and the linked-clone keys with `object`. */
KestorError TakeNativeParent(ReparentState *state, KestorHandle *child, KestorInfo *info) {
  static const char kFn[] = "KestorReparentInt";
  char *objectName = nullptr;
  KestorError error = KESTOR_SUCCESS;
  if (state->object) {
    // The parent's last extent name is what the child later stores as objectParentUri.
    error = LastObjectName(state->parent, state->openParam, &objectName);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%sFailed to get extents for disk %s : %s (%d).\n", kPrefix, state->parent,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return error;
    }
  }
  KestorHandle *parent = nullptr;
  KestorInfo *parentInfo = nullptr;
  error = OpenNoIO(state->parent, state->openParam, &parent, &parentInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%sFailed to open native parent '%s' : %s (%d).\n", kPrefix, state->parent,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    free(objectName);
    return error;
  }
  // This changes only the record in memory; Repoint writes it to the child afterwards.
  info->nativeParentCid = parentInfo->cid;
  // Either sign is enough: a digest file name in the info or a digest disk on the handle. Both
  // must be read before the info is freed and the parent closed.
  state->parentHasDigest =
      parentInfo->digestFilename != nullptr || KestorGetDigestDisk(parent) != nullptr;
  Kestor_FreeInfo(parentInfo);
  // Unlike the CID, these keys go straight into the child's data base. Nothing is marked when the
  // parent reported no extent name.
  if (state->object && objectName != nullptr) {
    error = MarkNativeLinkedClone(child, objectName);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%sFailed to set native linked clone flag for disk %s : %s (%d).\n", kPrefix,
              state->child, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  free(objectName);
  return CloseKeepingFirst(parent, "%s%s: failed to close native parent'%s': %s (%d)\n", kFn,
                           state->parent, error);
}

/* Step 7: the child's digest follows it to the new parent's digest. */
KestorError ReparentDigest(const ReparentState *state, KestorHandle *digest) {
  static const char kFn[] = "KestorReparentInt";
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(digest, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The digest must have the same kind of hint as the child. A native child whose digest has only
  // a parentFileNameHint ends here with INVAL.
  if (*HintOf(info, state->native) == nullptr) {
    LogInfo("%sCannot reparent digest for '%s' - no parent detected: %s (%d).\n", kPrefix,
            state->child, Kestor_ErrorText(KESTOR_INVAL), static_cast<int32_t>(KESTOR_INVAL));
    Kestor_FreeInfo(info);
    return KESTOR_INVAL;
  }
  // The parent's digest name is derived from the parent's path and not read from its descriptor.
  char *parentDigest = KestorExtentFileName(state->parent, UINT32_MAX, "digest");
  char *relative = nullptr;
  error = KestorGetRelativeParentName(state->child, parentDigest, &relative);
  if (error == KESTOR_SUCCESS) {
    free(*HintOf(info, state->native));
    *HintOf(info, state->native) = relative;
  }
  // The CID is looked up only for a native child whose new parent has a digest. parentHasDigest
  // comes from TakeNativeParent, so the child has to be handled before its digest.
  if (error == KESTOR_SUCCESS && state->native && state->parentHasDigest) {
    char *objectName = nullptr;
    if (state->object) {
      error = LastObjectName(parentDigest, state->openParam, &objectName);
    }
    KestorHandle *parent = nullptr;
    KestorInfo *parentInfo = nullptr;
    if (error == KESTOR_SUCCESS) {
      error = OpenNoIO(parentDigest, state->openParam, &parent, &parentInfo);
      if (error != KESTOR_SUCCESS) {
        LogInfo("%sFailed to open digest native parent '%s' : %s (%d).\n", kPrefix,
                parentDigest, Kestor_ErrorText(error), static_cast<int32_t>(error));
      }
    }
    if (parent != nullptr) {
      info->nativeParentCid = parentInfo->cid;
      Kestor_FreeInfo(parentInfo);
      if (state->object && objectName != nullptr) {
        error = MarkNativeLinkedClone(digest, objectName);
      }
      error = CloseKeepingFirst(parent, "%s%s: failed to close digest native parent '%s': %s (%d)\n",
                                kFn, parentDigest, error);
    }
    free(objectName);
  }
  // The hint and CID are written together and only after each step has succeeded, so an earlier
  // failure leaves the stored ones unchanged.
  if (error == KESTOR_SUCCESS) {
    error = Kestor_UpdateInfo(digest, info);
  }
  free(parentDigest);
  Kestor_FreeInfo(info);
  return error;
}

/* Steps 4 to 7. */
KestorError Repoint(ReparentState *state, KestorHandle *child, KestorInfo *info) {
  char *relative = nullptr;
  // The new hint is worked out before anything is replaced, so a failure here leaves info as it
  // was read.
  KestorError error = KestorGetRelativeParentName(state->child, state->parent, &relative);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The info owns its hint: the old text is freed, and the new one is released later by
  // Kestor_FreeInfo and not here.
  free(*HintOf(info, state->native));
  *HintOf(info, state->native) = relative;
  // For a child that is not native only the hint changes; its parentCid is written back as it was
  // read.
  if (state->native) {
    error = TakeNativeParent(state, child, info);
  }
  if (error == KESTOR_SUCCESS) {
    error = Kestor_UpdateInfo(child, info);
  }
  KestorHandle *digest = KestorGetDigestDisk(child);
  // The digest follows once the child's own fields are stored. If it fails, its error is returned
  // although the child already names the new parent.
  if (error == KESTOR_SUCCESS && digest != nullptr) {
    error = ReparentDigest(state, digest);
  }
  return error;
}

}  // namespace

KestorError KestorGetEstimateDeltaBytes(KestorHandle *handle, const char *target,
                                        uint64_t openParam, uint64_t *bytes) {
  static const char kFn[] = "KestorGetEstimateDeltaBytes";
  *bytes = 0;
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s%s: Failed to get info: %s (%d)\n", kPrefix, kFn, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    return error;
  }
  // The sum starts with the disk itself and takes in each parent before target, but not target.
  // With 300 for the disk, 200 for its parent and 100 for the grandparent, the grandparent as
  // target gives 500 and a null target gives 600.
  uint64_t sum = OwnDeltaBytes(handle);
  // The names are copied because info is freed before the walk begins.
  char *current = Util_MustStrdup(info->linkFileNames[0]);
  char *next = HasText(info->nativeParentHint) ? Util_MustStrdup(info->nativeParentHint) : nullptr;
  Kestor_FreeInfo(info);
  KestorNativeWalk walk;
  error = walk.Visit(kPrefix, kFn, current);
  bool found = false;
  while (error == KESTOR_SUCCESS && next != nullptr && !found) {
    char *resolved = nullptr;
    // A hint is resolved against the disk that holds it, so current may move on only after this
    // call.
    error = KestorResolveExtentPath(current, next, true, &resolved);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s%s: Failed to get full path '%s' '%s': %s (%d)\n", kPrefix, kFn, current, next,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      break;
    }
    free(next);
    // Clearing next ends the loop when the opened parent has no hint of its own, and keeps the
    // free after the loop from releasing the same text twice.
    next = nullptr;
    free(current);
    current = resolved;
    // The target is recognised before it is opened, so its bytes stay out of the sum.
    if (target != nullptr && File_PathsAreSameFile(current, target)) {
      found = true;
      break;
    }
    error = walk.Visit(kPrefix, kFn, current);
    KestorHandle *parent = nullptr;
    KestorInfo *parentInfo = nullptr;
    if (error == KESTOR_SUCCESS) {
      error = OpenNoIO(current, openParam, &parent, &parentInfo);
      if (error != KESTOR_SUCCESS) {
        LogFailure("%s%s: Failed to open '%s': %s (%d)\n", kFn, current, error);
      }
    }
    if (parent != nullptr) {
      sum += OwnDeltaBytes(parent);
      if (HasText(parentInfo->nativeParentHint)) {
        next = Util_MustStrdup(parentInfo->nativeParentHint);
      }
      Kestor_FreeInfo(parentInfo);
      // Passing success makes a failed close the error of the walk, which ends the loop and
      // discards the sum.
      error = CloseKeepingFirst(parent, "%s%s: Failed to close '%s': %s (%d)\n", kFn, current,
                                KESTOR_SUCCESS);
    }
  }
  free(next);
  free(current);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // Reaching the end of the chain is the normal finish without a target, but with one it means
  // that target is not an ancestor. As on each earlier error, *bytes is then still 0.
  if (target != nullptr && !found) {
    LogInfo("%s%s: Cannot find '%s' in disk chain\n", kPrefix, kFn, target);
    return KESTOR_INVAL;
  }
  *bytes = sum;
  LogInfo("%s%s: Estimate of delta bytes %I64u\n", kPrefix, kFn, sum);
  return KESTOR_SUCCESS;
}

KestorError KestorReparentInt(const char *child, const char *parent, uint64_t openParam,
                              bool estimate, bool object) {
  static const char kFn[] = "KestorReparentInt";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (child == nullptr || parent == nullptr) {
    return KESTOR_INVAL;
  }
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  KestorError error = OpenNoIO(child, openParam, &handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  ReparentState state = {child, parent, openParam, object, HasText(info->nativeParentHint), false};
  // A reparent replaces an existing parent and does not add a first one, so both the hint and a
  // real parent CID must already be there.
  if (*HintOf(info, state.native) == nullptr ||
      *CidOf(info, state.native) == DESCRIPTOR_NO_PARENT_CID) {
    LogInfo("%sCannot reparent '%s' - no parent detected: %s (%d).\n", kPrefix, child,
            Kestor_ErrorText(KESTOR_INVAL), static_cast<int32_t>(KESTOR_INVAL));
    error = KESTOR_INVAL;
  }
  uint64_t delta = 0;
  KestorError estimated = KESTOR_SUCCESS;
  bool withEstimate = error == KESTOR_SUCCESS && state.native && estimate;
  if (withEstimate) {
    // This has to run before Repoint, since it follows the old hints from the child up to the new
    // parent. With child, A and B in a chain and B as the new parent, the bytes of child and A are
    // summed. If the new parent is not in the old chain, the error is kept in estimated and the
    // reparent goes on.
    estimated = KestorGetEstimateDeltaBytes(handle, parent, openParam, &delta);
  }
  if (error == KESTOR_SUCCESS) {
    error = Repoint(&state, handle, info);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%sFailed to reparent '%s' : %s (%d).\n", kPrefix, child, Kestor_ErrorText(error),
              static_cast<int32_t>(error));
    }
  }
  // The number is stored only once the child really points to its new parent.
  if (error == KESTOR_SUCCESS && withEstimate) {
    SetEstimatedDeltaBytes(kFn, handle, child, estimated, delta);
  }
  Kestor_FreeInfo(info);
  return CloseKeepingFirst(handle, "%s%s: failed to close '%s': %s (%d)\n", kFn, child, error);
}

KestorError KestorReparent(const char *child, const char *parent, uint64_t openParam,
                           bool object) {
  // The estimate is always requested here, though it takes effect only for a native child.
  return KestorReparentInt(child, parent, openParam, true, object);
}

namespace {

/* Removes "nativeParentCID", then "nativeParentHint". */
KestorError RemoveNativeKeys(const char *fn, KestorHandle *handle, const char *path) {
  // The first failure ends the loop, so the hint is never removed while the CID stays.
  for (const char *key : {"nativeParentCID", "nativeParentHint"}) {
    KestorError error = Kestor_DBRemoveKey(handle, key);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s%s: failed to remove %s for '%s': %s (%d)\n", kPrefix, fn, key, path,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

/* Step 6: a digest disk that names a native parent is cut loose as well. */
KestorError RemoveDigestNativeParent(const char *fn, KestorHandle *digest, const char *path,
                                     uint64_t openParam, bool estimate) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(digest, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // Both a hint and a nonzero CID are needed. A digest without them is left alone and counts as
  // success, whereas the disk itself gives INVAL in that case.
  bool native = HasText(info->nativeParentHint) && info->nativeParentCid != 0;
  Kestor_FreeInfo(info);
  if (!native) {
    return KESTOR_SUCCESS;
  }
  uint64_t delta = 0;
  // The walk starts from the hint that is about to be removed, so it has to come first. The null
  // target sums the whole chain.
  KestorError estimated =
      estimate ? KestorGetEstimateDeltaBytes(digest, nullptr, openParam, &delta) : KESTOR_SUCCESS;
  error = RemoveNativeKeys(fn, digest, path);
  if (error == KESTOR_SUCCESS && estimate) {
    SetEstimatedDeltaBytes(fn, digest, path, estimated, delta);
  }
  return error;
}

}  // namespace

KestorError Kestor_RemoveNativeParent(const char *path, uint64_t openParam, bool estimate) {
  static const char kFn[] = "Kestor_RemoveNativeParent";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  KestorError error = OpenNoIO(path, openParam, &handle, &info);
  if (error != KESTOR_SUCCESS) {
    // A null path is replaced by an empty text, because passing null for %s is undefined.
    LogFailure("%s%s: failed to open '%s': %s (%d)\n", kFn, path != nullptr ? path : "", error);
    return error;
  }
  uint64_t delta = 0;
  KestorError estimated = KESTOR_SUCCESS;
  if (estimate) {
    // The whole chain is summed, since no native parent remains afterwards. The hint must still be
    // in the descriptor at this point.
    estimated = KestorGetEstimateDeltaBytes(handle, nullptr, openParam, &delta);
  }
  if (!HasText(info->nativeParentHint) || info->nativeParentCid == 0) {
    LogInfo("%s%s: '%s' is not a native snapshot child disk\n", kPrefix, kFn, path);
    error = KESTOR_INVAL;
  }
  Kestor_FreeInfo(info);
  if (error == KESTOR_SUCCESS) {
    error = RemoveNativeKeys(kFn, handle, path);
  }
  if (error == KESTOR_SUCCESS && estimate) {
    SetEstimatedDeltaBytes(kFn, handle, path, estimated, delta);
  }
  // The digest disk is reached through the open handle, so it has to be dealt with before that
  // handle is closed. It gets no close of its own here.
  KestorHandle *digest = KestorGetDigestDisk(handle);
  if (error == KESTOR_SUCCESS && digest != nullptr) {
    error = RemoveDigestNativeParent(kFn, digest, path, openParam, estimate);
  }
  return CloseKeepingFirst(handle, "%s%s: failed to close '%s': %s (%d)\n", kFn, path, error);
}
