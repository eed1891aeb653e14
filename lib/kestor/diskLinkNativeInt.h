/*
 * What the native operations of links share: the one-extent rule, the entry's extent type and
 * what the entry is handed for the type's call, the extent line renamed to another object, the
 * finishing of created objects, and the object library's snapshot steps on one object.
 */
#pragma once

#include "kestor/diskLinkNative.h"

/* The information of a link of exactly one extent; the failure lines are the caller's. */
KestorError NativeOneExtentInfo(const char *fn, DiskLink *link, DiskLinkInfo **info);
/* The extent table of the parameters' first entry, or NULL without entries. */
const ExtentInterface *NativeEntryType(const DiskLinkCreateParam *params);
/* The extent line text with its quoted file name replaced by `name`; a new text. */
char *NativeRenamedExtentText(const char *text, const char *name);
/* The first entry gets the new disk's directory (*dir, the caller's to free) and the source's
 * first object for the type's native call; parameters without entries get nothing. */
KestorError NativeEntryTakesSource(DiskLinkCreateParam *params, const char *sourceObject,
                                   char **dir);
/* The entry forgets the references once the type's call is over. */
void NativeEntryDropSource(DiskLinkCreateParam *params);
/* ObjLib_FinalizeCreate of the entry's created object; a back end without the step has nothing
 * to finish. */
KestorError NativeFinalizeCreated(const ExtentCreateParam *entry);

/* An object opened for its snapshots, with the request the steps share. */
struct NativeObject {
  const char *fn; /* the operation's name in the failure lines */
  const char *name;
  ObjLibHandle handle;
  ObjLibExtParams *ext;
  ObjLibSnapshotRequest request;
};

/* Opens `name` and reads its extended parameters ("Failed to open object %s", "Failed to get
 * extParams for object %s"); `extOf` names the object whose parameters the request carries. */
KestorError NativeObjectOpen(NativeObject *object, const char *fn, const char *name,
                             const char *extOf);
/* Prepares a snapshot inline; *prepared is the prepared object's identifier, a new text. */
KestorError NativeObjectPrepare(NativeObject *object, char **prepared);
/* Points the link's first extent at `prepared` and writes its descriptor ("Failed to update
 * descriptor with new snapshot"). */
KestorError NativeLinkTakesObject(const char *fn, DiskLink *link, const char *prepared);
/* The temporary snapshot with the descriptor path in the request, then the object reverted to
 * `revertTo` ("Failed to do temp snapshot ...", "Failed to open object ...", "Failed to revert
 * object %s to %s"). */
KestorError NativeObjectSnapAndRevert(NativeObject *object, const char *descriptorPath,
                                      const char *revertTo);
void NativeObjectClose(NativeObject *object);
