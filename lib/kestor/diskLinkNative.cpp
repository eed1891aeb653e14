/*
 * Reverts and copies of differences, and what the native operations share.
 */
#include "kestor/diskLinkNativeInt.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorError.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

// On success the caller owns *info. A link with two or more extents, or with none, is refused with
// INVAL, because the native operations hand a type only the first extent and would leave the rest
// out.
KestorError NativeOneExtentInfo(const char *fn, DiskLink *link, DiskLinkInfo **info) {
  KestorError error = DiskLinkGetInfo(link, info);
  if (error == KESTOR_SUCCESS && (*info)->extentCount != 1) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", fn,
            (*info)->extentCount);
    // The information is freed and the pointer cleared, so a caller that frees it on every path,
    // as DiskLinkRevert does, does not free it twice.
    DiskLinkFreeInfo(*info);
    *info = nullptr;
    return KESTOR_INVAL;
  }
  return error;
}

// The type comes from the entry to be created, not from the source link, so the clone is carried
// out by the destination's type.
const ExtentInterface *NativeEntryType(const DiskLinkCreateParam *params) {
  return params->numExtents > 0 ? ExtentTypeToInterface(params->extents[0].type) : nullptr;
}

KestorError NativeEntryTakesSource(DiskLinkCreateParam *params, const char *sourceObject,
                                   char **dir) {
  *dir = nullptr;
  // Without entries this is a success with *dir null. The caller finds the missing entry later,
  // when NativeEntryType returns null.
  if (params->numExtents < 1 || params->extents == nullptr) {
    return KESTOR_SUCCESS;
  }
  KestorError error = DiskLinkGetBasePath(params, dir);
  if (error == KESTOR_SUCCESS) {
    // The entry only borrows both pointers: the directory belongs to the caller and the source
    // name to the source's DiskLinkInfo. NativeEntryDropSource has to run before either is freed,
    // or the entry keeps dangling pointers.
    params->extents[0].baseDir = *dir;
    params->extents[0].sourceObject = sourceObject;
  }
  return error;
}

void NativeEntryDropSource(DiskLinkCreateParam *params) {
  if (params->numExtents > 0 && params->extents != nullptr) {
    params->extents[0].baseDir = nullptr;
    params->extents[0].sourceObject = nullptr;
  }
}

char *NativeRenamedExtentText(const char *text, const char *name) {
  // Whatever follows the last quote is kept. For example, the text "old.dat" 128 renamed to
  // new.dat becomes "new.dat" 128. A null text, or one that does not start with a quote, gives
  // just the quoted new name.
  const char *close = text != nullptr && text[0] == '"' ? strrchr(text + 1, '"') : nullptr;
  return Str_AllocFormatOrPanic(nullptr, "\"%s\"%s", name, close != nullptr ? close + 1 : "");
}

KestorError NativeFinalizeCreated(const ExtentCreateParam *entry) {
  // The object name wins. An entry without one is finalized under its backing file's name.
  const char *name = entry->objectName != nullptr ? entry->objectName : entry->backingFile;
  ObjLibError finalized = ObjLib_FinalizeCreate(name, entry->extParams);
  return ObjLib_IsSuccess(finalized) || ObjLibError_Code(finalized) == OBJLIB_UNSUPPORTED
             ? KESTOR_SUCCESS
             : ExtentObjLibFailure(finalized);
}

// Works in two stages: the type's Revert slot changes the data of link's extent to that of other,
// then link's descriptor takes over the matching identity. Bit 0x2 leaves out the second stage,
// and bit 0x1 chooses which native parent that stage records.
KestorError DiskLinkRevert(DiskLink *link, DiskLink *other, KestorProgressFn progress,
                           void *progressData, uint32_t flags) {
  static const char kFn[] = "DiskLinkRevert";
  // Bit 0x1 only has a meaning while the descriptor is updated, which bit 0x2 turns off, so the
  // pair is refused. Either bit alone, or neither, passes.
  if ((flags & 0x3) == 0x3) {
    LogInfo("KESTOR-LINK  :%s: Invalid flags passed %x\n", kFn, flags);
    return KESTOR_INVAL;
  }
  if (link->descriptor->kind != DESCRIPTOR_KIND_NORMAL ||
      other->descriptor->kind != DESCRIPTOR_KIND_NORMAL) {
    LogInfo("KESTOR-LINK  :%s: Invalid descriptor type given\n", kFn);
    return KESTOR_INVAL;
  }
  DiskLinkInfo *info = nullptr;
  DiskLinkInfo *otherInfo = nullptr;
  KestorError error = NativeOneExtentInfo(kFn, link, &info);
  if (error == KESTOR_SUCCESS) {
    error = NativeOneExtentInfo(kFn, other, &otherInfo);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of link: %s\n", kFn, Kestor_ErrorText(error));
  }
  // The extent is looked at only after both links have passed the one-extent check. On an earlier
  // error the type stays null and the next test is skipped, so that error is not replaced by
  // NOTSUPPORTED.
  const ExtentInterface *type = error == KESTOR_SUCCESS ? link->extents->interface : nullptr;
  if (type != nullptr && type->Revert == nullptr) {
    error = KESTOR_NOTSUPPORTED;
  }
  if (error == KESTOR_SUCCESS) {
    // The third value is a hundredth of the capacity plus one, so it never becomes 0 on a small
    // disk: a capacity of 50 gives 1, and 2048 gives 21.
    KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress, progressData,
                             0, 0};
    ExtentNativeRequest request = {};
    request.other = other->extents;
    request.progress = &record;
    error = type->Revert(link->extents, &request);
  }
  // Nothing in the descriptor changes before the data has been reverted, so a refused or failed
  // Revert leaves the old identity in place.
  if (error == KESTOR_SUCCESS && (flags & 0x2) == 0) {
    DDB *ddb = link->descriptor->ddb;
    char *relative = nullptr;
    if ((flags & 0x1) != 0) {
      // With bit 0x1 link becomes a sibling of other and takes over the same parent hint. Without
      // the bit, link becomes a child of other, and the hint is the path from link's file to
      // other's.
      relative = otherInfo->nativeParentHint != nullptr
                     ? Util_MustStrdup(otherInfo->nativeParentHint)
                     : nullptr;
    } else {
      error = KestorGetRelativeParentName(info->fileName, otherInfo->fileName, &relative);
    }
    if (relative != nullptr) {
      DDB_Store(ddb, "nativeParentHint", relative);
    } else {
      // An old hint must not outlive the revert, as it would name a parent the data no longer
      // comes from.
      DDB_Erase(ddb, "nativeParentHint");
    }
    free(relative);
    // The content now equals other's, so link takes its content identifier too.
    link->descriptor->cid = otherInfo->cid;
    for (const char *key : {"longContentID", "nativeParentCID"}) {
      char *value = DDB_Lookup(other->descriptor->ddb, key);
      if (value != nullptr) {
        DDB_Store(ddb, key, value);
      }
      free(value);
    }
    link->descriptor->dirty = true;
    if (error == KESTOR_SUCCESS) {
      error = DescriptorWrite(link->descriptor, link->extents);
    }
  }
  DiskLinkFreeInfo(otherInfo);
  DiskLinkFreeInfo(info);
  return error;
}

// Finds link's native parent through the stored hint, opens it, and has the storage carry the
// differences between parent and link over to target. Link and target stay open and remain the
// caller's; only the parent is opened and closed here.
KestorError DiskLinkCopyDiffs(DiskLink *link, DiskLink *target, KestorProgressFn progress,
                              void *progressData) {
  static const char kFn[] = "DiskLinkCopyDiffs";
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get info of link for %s: %s (%d)\n", kFn,
            link->descriptor->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  // A missing hint means link is no native snapshot, while an empty one means it is a snapshot
  // whose parent is unknown. Both end in INVAL, but with different log lines.
  if (info->nativeParentHint == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Given source object '%s' is not a native snapshot!\n", kFn,
            info->fileName);
    DiskLinkFreeInfo(info);
    return KESTOR_INVAL;
  }
  if (info->nativeParentHint[0] == '\0') {
    LogInfo("KESTOR-LINK  :%s: Unable to determine native parent!\n", kFn);
    DiskLinkFreeInfo(info);
    return KESTOR_INVAL;
  }
  char *parentPath = nullptr;
  // The hint may be relative, as DiskLinkRevert and DiskLinkCreateNativeDesc store it, so it is
  // resolved against link's own file name.
  error = KestorResolveExtentPath(info->fileName, info->nativeParentHint, true, &parentPath);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Failed to get full parent path for '%s': %s (%d)\n", kFn,
            info->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    DiskLinkFreeInfo(info);
    return error;
  }
  DiskLink *parent = nullptr;
  error = DiskLinkOpen(parentPath, OPEN_NOIO, 0, nullptr, nullptr, &parent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  :%s: Cannot open parent '%s': %s (%d)\n", kFn, parentPath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  // Link, parent and target must each have one extent, since the request carries only one of each.
  // The null test comes first because a failed open leaves no parent to look into.
  bool single = parent != nullptr && info->extentCount == 1 &&
                parent->descriptor->numExtents == 1 && target->descriptor->numExtents == 1;
  // Tested only after a successful open, so that an open error reaches the caller instead of
  // INVAL.
  if (error == KESTOR_SUCCESS && !single) {
    LogInfo("KESTOR-LINK  :%s: Multiple extents are not supported : %d\n", kFn,
            info->extentCount);
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    // The slot is taken from the target's type, the side that receives the data.
    const ExtentInterface *type = target->extents->interface;
    if (type->CopyDiffs == nullptr) {
      error = KESTOR_NOTSUPPORTED;
    } else {
      KestorProgress record = {link->capacity, 0, link->capacity / 100 + 1, progress,
                               progressData, 0, 0};
      ExtentNativeRequest request = {};
      request.other = link->extents;
      request.target = target->extents;
      request.progress = &record;
      // The call runs on the parent's extent, with link's extent as `other` and the target's as
      // `target`. Mixing up these roles would copy the wrong differences.
      error = type->CopyDiffs(parent->extents, &request);
    }
  }
  if (parent != nullptr) {
    DiskLinkClose(parent);
  }
  free(parentPath);
  DiskLinkFreeInfo(info);
  return error;
}
