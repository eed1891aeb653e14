/* SEAM (disk encryption): data keys do not reach extents yet, so a key here is refused. */
#include "kestor/kestorEncryptedRWvSeam.h"

#include "win32/winCrtPoison.h"

ObjLibError Kestor_EncryptedRWv(CryptoDataKey *dataKey, ObjLibHandle handle,
                                const IOVecEntry *entries, uint32_t numEntries, bool isWrite,
                                uint64_t offset, uint64_t bytes, ObjLibCompletionFn callback,
                                void *callbackData, uint64_t) {
  if (dataKey != nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  ObjLibIORequest request = {};
  request.entries = entries;
  request.numEntries = numEntries;
  request.write = isWrite ? 1 : 0;
  request.offset = offset;
  request.length = bytes;
  request.callback = callback;
  request.callbackData = callbackData;
  return ObjLib_Queue(handle, &request);
}
