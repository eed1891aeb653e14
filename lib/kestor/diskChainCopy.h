/*
 * The whole-disk data copy from one open chain into another: an ordinary read of the source's
 * capacity through a hook that turns every range an extent holds into writes on the
 * destination. The clone is its user.
 */
#pragma once

#include "kestor/diskChain.h"

/* Bytes of piece buffers in flight at once, whatever the extents hand back. */
constexpr uint64_t DISKCHAIN_COPY_WINDOW_BYTES = 64ull << 20;

/*
 * ASYNC: `done` gets the result once every range is written. With collapse the destination gets
 * the content of the whole source chain (and zeros where no link holds data, unless the
 * destination has a parent); without, only what the source's top link holds.
 */
KestorError DiskChainCopyData(DiskChain *source, DiskChain *dest, KestorProgressFn progress,
                              void *progressData, KestorCompletionFn done, void *doneData,
                              bool collapse);
