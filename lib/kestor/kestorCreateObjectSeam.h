/*
 * SEAM (disk creation): the creation of a new, empty file with the library's permission policy.
 * Replaced, with this header's .cpp, when disk creation arrives.
 */
#pragma once

#include "kestor/kestorError.h"

/* Creates (or truncates) the file at `path`, its permissions following the hint's. */
KestorError KestorCreateObjectWithHint(const char *path, const char *hint, bool flag);
