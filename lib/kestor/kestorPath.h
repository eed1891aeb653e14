/*
 * Paths as the disk library prints and resolves them: credentials and session ids of network
 * disk tokens never reach a log line; extent names are resolved against their descriptor's path.
 *
 * State: the last path whose open failed, one process-wide copy exchanged atomically.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

/* Cuts, in place, the query and the session id ('?' or '!' onwards) after the port of a path
 * that starts with a credential-bearing scheme and holds '@' followed later by ':'. */
void KestorScrubPath(char *path);
/* A new text: the plug-in's printable form of a plug-in path, else a scrubbed copy. */
char *KestorPrintablePath(const char *path);

/*
 * The path of `name` as its descriptor at `basePath` means it, a new text in *path: a plug-in
 * path unchanged; an absolute name itself; a relative name joined to the directory of an
 * absolute base. With `fullPath` the result is made a full path. INVAL for a relative name
 * with a relative base, or when a full path cannot be made.
 */
KestorError KestorResolveExtentPath(const char *basePath, const char *name, bool fullPath,
                                    char **path);
/* The same without making the result a full path. */
KestorError KestorResolveExtentPathCopy(const char *basePath, const char *name, char **path);


/* Keeps the printable form of the last path whose open failed (NULL clears it), freeing the one
 * before. */
void KestorRememberFailedPath(const char *path);

/* The digest disk of the disk at `diskPath`: the digest name itself when the disk path has no
 * directory or the name is absolute, else the disk's directory and the name's last component.
 * A new text. */
char *KestorDigestPath(const char *diskPath, const char *digestName);
