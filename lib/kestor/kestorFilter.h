/*
 * IO filters of an open disk: the filter list of the disk data base ("KMFilters", names
 * separated by ','), the per-handle filter context that the open makes for a disk opened for
 * I/O, and the filter-library context. No filter library is part of this system: every filter
 * name is refused, so a disk that lists filters opens for I/O only when the opener skips them
 * (OPEN_NO_FILTERS), and no filter is ever active.
 *
 * Ownership: the handle owns its context (handle->filterContext), freed by the close. Log lines
 * start with "KESTOR-LIB_GRIB   : ".
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

struct DiskChainInfo;
struct KestorHandle;
struct KestorInfo;

struct KestorFilterContext {
  void *session;            /* the filter library's session; none in this system */
  uint8_t started;          /* a session was started */
  const void *extentFacts;  /* what the top link's first extent attaches; none here */
  uint32_t topCreateType;
};

KestorError KestorGRIBFilterAttachOne(KestorHandle *handle, const char *name, bool recordInDDB);
/* Attaches the ','-separated names in order, stopping at the first failure. */
KestorError KestorGRIBAttachMultiple(KestorHandle *handle, const char *list, bool recordInDDB);
/* Attaches what "KMFilters" lists; an absent or empty list succeeds. */
KestorError KestorGRIBAttachAllFromDDB(KestorHandle *handle);
/* The open's set-up: a context for a disk opened for I/O, filters attached unless skipped.
 * chainInfo may be NULL. On failure the handle has no context. */
KestorError KestorGRIBInit(KestorHandle *handle, const DiskChainInfo *chainInfo);
void KestorGRIBShutdown(KestorHandle *handle);
/* Whether the handle's filters run; never in this system. */
bool KestorGRIBIsActive(const KestorHandle *handle);
KestorError Kestor_GRIBFilterAttachAll(KestorHandle *handle, const KestorInfo *info);
/* The detach error wins over a failed removal of "KMFilters". */
KestorError Kestor_GRIBFilterDetachAll(KestorHandle *handle, bool removeFromDDB);

/* The filter-library context: checked (info NULL) or taken as given. */
KestorError KestorFiltLibInit(KestorHandle *handle, const KestorInfo *info, bool flag);
KestorError KestorFiltLibExit(KestorHandle *handle);
/* Sidecars (forced with `flag`), then the filter-library context. */
KestorError KestorFilterAndSidecarInit(KestorHandle *handle, const KestorInfo *info, bool flag);
/* Ends both and sets them up again, after the disk's metadata changed. */
KestorError KestorFilterAndSidecarExit(KestorHandle *handle, const KestorInfo *info, bool flag);
