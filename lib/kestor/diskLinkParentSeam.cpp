/*
 * SEAM (link layer and chain): the chain's rule for a link without a parent and without hooks,
 * which is all that an extent met on its own needs: a range the extent holds, or a write of data,
 * goes to the extent; a read it does not hold reads zeros; a write of zeros it does not hold
 * writes nothing.
 */
#include "kestor/diskLinkParentSeam.h"

#include "win32/winCrtPoison.h"

namespace {

bool IsZeroWrite(const IOVec *range) {
  return (range->numEntries > 0 &&
          reinterpret_cast<uintptr_t>(range->entries[0].base) == IOVEC_ZERO_MARKER) ||
         IOVec_AllZero(range);
}

}  // namespace

KestorError DiskLinkParentRWv(DiskLink *, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t mode, const DiskChainHook *,
                              uint32_t flags) {
  uint64_t bytes = range->numBytes;
  if (mode == EXTENT_RANGE_HELD || (!range->read && !IsZeroWrite(range))) {
    KestorError result = extent->interface->DoRWv(extent, chain, range, completion, flags);
    if (result != KESTOR_ASYNC) {
      DiskLinkCompleteBytes(completion, bytes, result);
    }
  } else {
    if (range->read) {
      IOVec_ZeroFill(range);
    }
    DiskLinkCompleteBytes(completion, bytes, KESTOR_SUCCESS);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}
