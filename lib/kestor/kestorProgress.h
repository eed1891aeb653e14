/*
 * Progress of long operations (creation, copies): the caller's record and the one update that
 * every operation reports through. A record is used by one operation on one thread.
 */
#pragma once

#include <cstdint>

/* (data, done sectors, total sectors, sectors of this step) -> false to cancel. */
using KestorProgressFn = bool (*)(void *data, uint64_t done, uint64_t total, uint64_t step);

struct KestorProgress {
  uint64_t total; /* sectors */
  uint64_t done;  /* sectors */
  uint64_t step;  /* sectors between two calls of the callback */
  KestorProgressFn callback;
  void *callbackData;
  uint8_t cancelled;
  uint8_t finished;
};

/* Adds bytes / 512 to done (capped at total) and tells the callback when a step is crossed,
 * the total is reached or the bytes alone make a step; nothing for NULL, cancelled or finished. */
void KestorProgressUpdate(KestorProgress *progress, uint64_t bytes);
