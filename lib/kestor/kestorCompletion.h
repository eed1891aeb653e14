/*
 * The completion record through which every asynchronous disk request finishes, and the
 * sub-requests by which an extent's object-library I/O completes part of one.
 *
 * A request is finished by completing all its bytes: each piece of work completes the bytes it
 * covered with its result. A failure (low byte not 0) replaces the stored error, so the error
 * reported is the last failure; a success leaves it. The callback runs exactly once: when the
 * outstanding bytes reach 0, or when 0 bytes are completed on a record already at 0 that has not
 * fired. The pieces of one request may complete on several threads at once (object-library and
 * network completions), so remaining, error and the fired mark change atomically; after the
 * callback a record marked freeWhenDone is freed and must not be touched again.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "kestor/kestorError.h"
#include "objlib/objLib.h"

using KestorCompletionFn = void (*)(void *data, KestorError error);

struct KestorCompletion {
  std::atomic<uint64_t> remaining; /* bytes still outstanding */
  std::atomic<uint32_t> error;     /* a KestorError; SUCCESS at creation */
  KestorCompletionFn callback;     /* may be NULL */
  void *callbackData;
  uint8_t freeWhenDone; /* freed with free() right after the callback */
  std::atomic<bool> fired;
};

/* A record on the heap (freed after its callback when `freeWhenDone`). */
KestorCompletion *KestorCompletion_New(uint64_t bytes, KestorCompletionFn callback, void *data,
                                       bool freeWhenDone);
/* Sets up a record in the caller's storage. */
void KestorCompletion_Init(KestorCompletion *completion, uint64_t bytes,
                           KestorCompletionFn callback, void *data);

void DiskLinkCompleteBytes(KestorCompletion *completion, uint64_t bytes, KestorError error);

/* Part of a request that an extent hands to the object library. */
struct DiskLinkSubRequest {
  uint64_t bytes;
  KestorCompletion *parent;
};

DiskLinkSubRequest *DiskLinkNewSubRequest(KestorCompletion *parent, uint64_t bytes);
/* The object library's completion of a sub-request (an ObjLibCompletionFn): completes the
 * sub-request's bytes on the parent with the converted error and frees the sub-request. */
void DiskLinkSubRequestDone(void *subRequest, uint32_t tag, uint64_t bytes, ObjLibError error);

/*
 * A sub-request in the issuer's own storage, for an object handle that completes every request
 * before its queue call returns (one that is not asynchronous): no allocation per request.
 * `done` tells the issuer that the callback ran, so a handle that called back later is caught.
 */
struct DiskLinkInPlaceSubRequest {
  DiskLinkSubRequest sub;
  bool done;
};

/* Its completion (an ObjLibCompletionFn): sets done and completes the bytes on the parent. */
void DiskLinkInPlaceSubRequestDone(void *subRequest, uint32_t tag, uint64_t bytes,
                                   ObjLibError error);
