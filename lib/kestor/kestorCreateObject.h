/*
 * New files of a disk (descriptors, extents, tracking files) with the library's permission
 * policy: the settings' createPermissionMode gives owner-only (0600), everyone (0666) or the
 * default with a warning; any other mode hands the creation to the settings' hook.
 */
#pragma once

#include "kestor/kestorError.h"
#include "objlib/objLib.h"

/* Creates the object of the record (write access; create new, or create or truncate when
 * `truncate`), its permissions following the policy; the hint names a file whose permissions
 * new files should follow. */
KestorError KestorCreateObject(ObjLibCreateParams *record, const char *hint, bool truncate);
/* A plain file at `path`, created new (FILEEXISTS when one is there) or created or truncated. */
KestorError KestorCreateObjectByPath(const char *path, const char *hint, bool truncate);
/* Creates or truncates the file at `path`. */
KestorError KestorCreateObjectWithHint(const char *path, const char *hint, bool flag);
