/*
 * The front door's own records: the handle of an open disk (the caller area of its chain) and
 * the request records of its pool, and the library state the front door's sources share.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kestor/diskChain.h"
#include "kestor/kestor.h"
#include "misc/freeList.h"

struct ChangeTracker;
struct DigestFile;
struct KestorFilterContext;
struct SidecarTable;

/* Entries a request record holds in place; longer vectors are copied to the heap. */
constexpr uint32_t KESTOR_REQUEST_INLINE_ENTRIES = 128;

struct KestorHandle {
  DiskChain *chain;   /* these two are the chain's caller head */
  uint32_t openFlags;
  std::atomic<uint32_t> numIOs;
  std::atomic<uint32_t> numSplitIOs;
  std::atomic<uint32_t> numMergedIOs;
  FreeList requestPool; /* KestorIORequest records */
  ChangeTracker *changeTracker;
  std::mutex trackerLock; /* guards changeTracker against completions on other threads */
  /* Whether changeTracker is set, read without the lock so that an untracked disk's requests
   * take no lock; it changes only with changeTracker, under the lock. */
  std::atomic<bool> tracked;
  KestorFilterContext *filterContext;
  DigestFile *digest; /* the digest that the disk names, when open */
  KestorHandle *offloadedParent;
  void *filtLibContext; /* the filter library's; none in this system */
  SidecarTable *sidecarContext;
  KestorHandle *next; /* in the open-disk list */
};

/* Where a waiting caller finds its result. */
struct KestorSyncAnswer {
  KestorError result;
  std::atomic<bool> answered;
};

struct KestorIORequest {
  KestorIOCallback callback;
  void *callbackData;
  IOVec vec;
  IOVecEntry inlineEntries[KESTOR_REQUEST_INLINE_ENTRIES];
  KestorCompletion completion;
  KestorSyncAnswer *answer; /* without a callback */
  uint32_t ioId;
  bool split;
  bool merged;
  KestorHandle *handle;
};

/* Whether the library is started (read under no lock: a start or stop races no caller). */
bool KestorIsStarted();
/* Takes the handle off the open-disk list; false when it is not on it. */
bool KestorUnlinkHandle(KestorHandle *handle);
void KestorLinkHandle(KestorHandle *handle);
/* Ends what the open set up beside the chain (tracker, sidecars, filters); nothing here fails. */
void KestorShutDownHandleParts(KestorHandle *handle);
