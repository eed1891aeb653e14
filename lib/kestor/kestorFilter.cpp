/* IO filters of an open disk: the filter list, the filter context and the filter library's. */
#include "kestor/kestorFilter.h"

#include <cstdlib>

#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSidecar.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

// Manages the filter state of an open disk: it reads the filter list from the disk's data base,
// tries to attach each name, and keeps a context on the handle. The open path goes through
// KestorGRIBInit, which makes the context first and then attaches the listed filters; the public
// attach and detach calls refuse a handle without that context. The filter-library steps run
// beside the sidecars, which are set up before them and ended after them. Since every name is
// refused here, a non-empty list normally ends in KESTOR_INVAL.
constexpr char kFiltersKey[] = "KMFilters";

/* The filter library this system does not have: it knows no filter and detaches nothing. */
bool FilterNameIsValid(const char *) {
  return false;
}
// The fixed failure makes a detach report an error even when no filter was attached; the caller
// still goes on to its remaining steps.
ObjLibError FilterDetachAll() {
  return OBJLIB_UNSUPPORTED;
}

// On success the caller owns *list and frees it; it may be null when nothing is stored, so callers
// test the pointer as well as the result.
KestorError ReadFilters(KestorHandle *handle, const char *function, char **list) {
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->DBGet(chain, kFiltersKey, false, list);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: KestorDBGet failed : %s (0x%x).\n", function,
            Kestor_ErrorText(error), error);
  }
  return error;
}

}  // namespace

KestorError KestorGRIBFilterAttachOne(KestorHandle *, const char *name, bool) {
  if (!FilterNameIsValid(name)) {
    LogInfo("KESTOR-LIB_GRIB   : %s: Filter name %s is invalid.\n", "KestorGRIBFilterAttachOne",
            name);
    return KESTOR_INVAL;
  }
  return KESTOR_SUCCESS;
}

KestorError KestorGRIBAttachMultiple(KestorHandle *handle, const char *list, bool recordInDDB) {
  KestorError error = KESTOR_SUCCESS;
  int32_t index = 0;
  char *name = nullptr;
  // The error is tested before the next token is fetched, so no token is allocated after a
  // failure. With two names in the list, the first is refused with KESTOR_INVAL and the second is
  // never looked at.
  while (error == KESTOR_SUCCESS && (name = Util_NextToken(&index, list, ",")) != nullptr) {
    error = KestorGRIBFilterAttachOne(handle, name, recordInDDB);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_GRIB   : %s: KestorGRIBFilterAttach failed for filter %s: %s (0x%x).\n",
              "KestorGRIBAttachMultiple", name, Kestor_ErrorText(error), error);
    }
    // Each token is a separate allocation and is released only after the log line above has used
    // it.
    free(name);
  }
  return error;
}

KestorError KestorGRIBAttachAllFromDDB(KestorHandle *handle) {
  static const char kFn[] = "KestorGRIBAttachAllFromDDB";
  char *list = nullptr;
  KestorError error = ReadFilters(handle, kFn, &list);
  if (error == KESTOR_SUCCESS && list != nullptr && list[0] != '\0') {
    error = KestorGRIBAttachMultiple(handle, list, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_GRIB   : %s: KestorGRIBAttachMultiple failed for filters %s: %s "
              "(0x%x).\n",
              kFn, list, Kestor_ErrorText(error), error);
    }
  }
  // Runs on every path; list starts as null, so a read that stored nothing is harmless here.
  free(list);
  return error;
}

KestorError KestorGRIBInit(KestorHandle *handle, const DiskChainInfo *chainInfo) {
  static const char kFn[] = "KestorGRIBInit";
  // A second call keeps the existing context, and a disk opened without I/O gets none. Both count
  // as success, so success does not prove that a context exists.
  if (handle->filterContext != nullptr || (handle->openFlags & OPEN_NOIO) != 0) {
    return KESTOR_SUCCESS;
  }
  // Stays null when the caller supplied chainInfo, which keeps the caller's structure out of the
  // free below.
  DiskChainInfo *own = nullptr;
  if (chainInfo == nullptr) {
    DiskChain *chain = handle->chain;
    KestorError error = chain->interface->GetInfo(chain, &own);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_GRIB   : %s: CHAIN_IF()->GetInfo failed: %s (0x%x).\n", kFn,
              Kestor_ErrorText(error), error);
      return error;
    }
    chainInfo = own;
  }
  KestorFilterContext *context =
      static_cast<KestorFilterContext *>(Util_MustCalloc(1, sizeof *context));
  // Must come before the free, because chainInfo may point to the same structure as own. The chain
  // info needs at least one record.
  context->topCreateType = static_cast<uint32_t>(chainInfo->records[0]->createType);
  handle->filterContext = context;
  DiskChainFreeInfo(own);
  KestorError error = KESTOR_SUCCESS;
  if ((handle->openFlags & OPEN_NO_FILTERS) == 0) {
    error = KestorGRIBAttachAllFromDDB(handle);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_GRIB   : %s: KestorGRIBAttachAllFromDDB failed : %s (0x%x).\n", kFn,
              Kestor_ErrorText(error), error);
      // Drops the context again, since one left behind would make a later call return success at
      // the guard above without attaching anything.
      KestorGRIBShutdown(handle);
    }
  }
  return error;
}

// Clearing the pointer makes a repeated call harmless and lets KestorGRIBInit build a new context.
void KestorGRIBShutdown(KestorHandle *handle) {
  free(handle->filterContext);
  handle->filterContext = nullptr;
}

// The context is allocated zeroed, so it reads as inactive until something sets started.
bool KestorGRIBIsActive(const KestorHandle *handle) {
  return KestorIsStarted() && handle != nullptr && handle->filterContext != nullptr &&
         handle->filterContext->started != 0;
}

KestorError Kestor_GRIBFilterAttachAll(KestorHandle *handle, const KestorInfo *info) {
  static const char kFn[] = "Kestor_GRIBFilterAttachAll";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr || handle->filterContext == nullptr) {
    return KESTOR_INVAL;
  }
  KestorError error = KestorGRIBAttachAllFromDDB(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: KestorGRIBAttachAllFromDDB failed : %s (0x%x).\n", kFn,
            Kestor_ErrorText(error), error);
    return error;
  }
  // Reached only when the whole list attached; an absent or empty list counts as attached.
  error = KestorFiltLibInit(handle, info, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: KestorFiltLibInit failed: %s (0x%x).\n", kFn,
            Kestor_ErrorText(error), error);
  }
  return error;
}

KestorError Kestor_GRIBFilterDetachAll(KestorHandle *handle, bool removeFromDDB) {
  static const char kFn[] = "Kestor_GRIBFilterDetachAll";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr || handle->filterContext == nullptr) {
    return KESTOR_INVAL;
  }
  // Comes first so that an active filter's pending data is flushed and the library context is
  // dropped before the filters are detached.
  KestorFiltLibExit(handle);
  KestorError error = KESTOR_SUCCESS;
  ObjLibError detached = FilterDetachAll();
  if (!ObjLib_IsSuccess(detached)) {
    LogInfo("KESTOR-LIB_GRIB   : %s: GRIBlib_FilterDetachAll failed for some filter: %s "
            "(0x%I64x).\n",
            kFn, ObjLib_Err2String(detached), detached);
    error = Kestor_ObjLibErrorToKestor(detached);
  }
  if (removeFromDDB) {
    DiskChain *chain = handle->chain;
    KestorError removed = chain->interface->DBRemoveKey(chain, kFiltersKey, false);
    if (removed != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_GRIB   : %s: KestorDBRemove on %s failed: %s (0x%x).\n", kFn,
              kFiltersKey, Kestor_ErrorText(removed), removed);
      // The key is removed even after a failed detach, and the earlier error is the one kept.
      error = error != KESTOR_SUCCESS ? error : removed;
    }
  }
  return error;
}

// Creates nothing on the handle. With info given it succeeds at once; with null it only checks
// that the disk's info can be read, then releases it.
KestorError KestorFiltLibInit(KestorHandle *handle, const KestorInfo *info, bool) {
  if (info != nullptr) {
    return KESTOR_SUCCESS;
  }
  KestorInfo *checked = nullptr;
  KestorError error = Kestor_GetInfo(handle, &checked);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: Kestor_GetInfo failed : %s (0x%x).\n", "KestorFiltLibInit",
            Kestor_ErrorText(error), error);
  }
  Kestor_FreeInfo(checked);
  return error;
}

// Flushes only when filters are active. The context pointer is cleared even if the flush fails,
// and that failure is still returned. A null handle is accepted, because the activity test is
// false for it and the clearing is guarded.
KestorError KestorFiltLibExit(KestorHandle *handle) {
  KestorError error = KESTOR_SUCCESS;
  if (KestorGRIBIsActive(handle)) {
    error = Kestor_Sync(handle, nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      LogWarning("KESTOR-LIB_GRIB   : %s: Kestor_Sync failed: %s (0x%x).\n", "KestorFiltLibExit",
                 Kestor_ErrorText(error), error);
    }
  }
  if (handle != nullptr) {
    handle->filtLibContext = nullptr;
  }
  return error;
}

KestorError KestorFilterAndSidecarInit(KestorHandle *handle, const KestorInfo *info, bool flag) {
  static const char kFn[] = "KestorFilterAndSidecarInit";
  KestorError error = KestorSidecarInit(handle, flag);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: Failed to initialize sidecars: %s\n", kFn,
            Kestor_ErrorText(error));
    return error;
  }
  error = KestorFiltLibInit(handle, info, flag);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: Failed to initialize filtLib: %s\n", kFn,
            Kestor_ErrorText(error));
  }
  return error;
}

// Success means that both parts are running again, not that they are down. If the flush fails, it
// returns before touching the sidecars, which therefore stay as they were.
KestorError KestorFilterAndSidecarExit(KestorHandle *handle, const KestorInfo *info, bool flag) {
  KestorError error = KestorFiltLibExit(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_GRIB   : %s: Failed to destroy filtLib context: %s\n",
            "KestorFilterAndSidecarExit", Kestor_ErrorText(error));
    return error;
  }
  KestorSidecarExit(handle);
  return KestorFilterAndSidecarInit(handle, info, flag);
}
