/*
 * Turns byte counts into sectors for a progress record and decides when its callback runs and when
 * the record is closed to further updates.
 */
#include "kestor/kestorProgress.h"

#include "win32/winCrtPoison.h"

void KestorProgressUpdate(KestorProgress *progress, uint64_t bytes) {
  if (progress == nullptr || progress->cancelled != 0 || progress->finished != 0) {
    return;
  }
  uint64_t sectors = bytes / 512;
  uint64_t before = progress->done;
  // Capped at total: with total 100 and done 90, 10240 bytes add 20 sectors and leave done at 100.
  progress->done = before + sectors < progress->total ? before + sectors : progress->total;
  bool reached = progress->done == progress->total;
  bool crossed = progress->step != 0 && progress->done / progress->step > before / progress->step;
  bool bigStep = progress->step != 0 && sectors >= progress->step;
  if (progress->callback != nullptr && (crossed || reached || bigStep) &&
      !progress->callback(progress->callbackData, progress->done, progress->total, sectors)) {
    progress->cancelled = 1;
  }
  if (reached) {
    progress->finished = 1;
  }
}
