/* What the NFC local file types share: the file library's status as an NfcErr, progress, the
 * block copy of the stream types and the chunk difference of types without allocation data. */
#include "nfclib/nfcFile.h"

#include <cstdlib>

#include "misc/bitVector.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kCopyBlock = 262144;

}  // namespace

NfcErr NfcFile_FileIOToNfc(uint32_t status) {
  switch (status) {
    case 0:
      return NFC_SUCCESS;
    case 1:
      return NFC_CANCELLED;
    case 3:
      return NFC_PATH_EXISTS;
    case 4:
      return NFC_FILE_LOCKED;
    case 5:
      return NFC_INVALID_REQUEST;
    case 6:
      return NFC_FILE_MISSING;
    case 7:
      return NFC_NO_PERMISSION;
    case 8:
    case 9:
      return NFC_INVALID_ARGUMENT;
    case 10:
    case 11:
      return NFC_NO_DISKSPACE;
    default:
      return NFC_OBJDESC_ERROR;
  }
}

int32_t NfcFile_Percent(uint64_t done, uint64_t total) {
  if (total == 0) {
    return 100;
  }
  return static_cast<int32_t>(done * 100 / total);
}

NfcErr NfcFile_CopyThrough(const NfcFileOps *ops, void *source, const char *target,
                           const NfcFileOpenParams *params, const NfcProgressCallback *progress,
                           uint64_t *error) {
  static const char kFn[] = "NfcFile_CopyThrough";
  NfcFileOpenParams targetParams = *params;
  targetParams.writeSide = true;
  uint64_t total = 0;
  NfcErr result = ops->size(source, &total, nullptr, error);
  if (result != NFC_SUCCESS) {
    return result;
  }
  void *copy = nullptr;
  result = ops->openFile(target, &targetParams, &copy, nullptr, error);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: file open failed", kFn);
    return result;
  }
  auto *buffer = static_cast<uint8_t *>(malloc(kCopyBlock));
  if (buffer == nullptr) {
    ops->close(copy, nullptr);
    return NFC_NO_MEMORY;
  }
  uint64_t moved = 0;
  for (;;) {
    int64_t got = ops->read(source, buffer, kCopyBlock);
    if (got < 0) {
      NfcLog_Error("%s: read failed\n", kFn);
      result = ops->lastError(source);
      break;
    }
    if (got == 0) {
      NfcLog_Debug("%s: got eof with source file\n", kFn);
      break;
    }
    int64_t put = ops->write(copy, buffer, static_cast<size_t>(got), nullptr);
    if (put != got) {
      NfcLog_Error("%s: write failed. expected %d, got  %d\n", kFn, static_cast<int32_t>(got),
                   static_cast<int32_t>(put));
      result = ops->lastError(copy);
      break;
    }
    moved += static_cast<uint64_t>(got);
    if (progress != nullptr && progress->function != nullptr &&
        !progress->function(progress->argument, NfcFile_Percent(moved, total))) {
      result = NFC_CANCELLED;
      break;
    }
  }
  free(buffer);
  NfcErr closed = ops->close(copy, result == NFC_SUCCESS ? error : nullptr);
  if (result == NFC_SUCCESS) {
    result = closed;
  }
  NfcFileSetError(error, result);
  return result;
}

NfcErr NfcFile_AllChunksChanged(const char *parent, uint64_t length, uint64_t chunkSize,
                                BitVector **bits) {
  if (parent != nullptr) {
    NfcLog_Error("%s: Non-null parent path not supported\n", "NfcFile_AllChunksChanged");
    return NFC_INVALID_ARGUMENT;
  }
  if (chunkSize == 0 || length / chunkSize > BitVector_MaxBits()) {
    return NFC_INVALID_ARGUMENT;
  }
  uint32_t count = static_cast<uint32_t>(length / chunkSize);
  BitVector *all = BitVector_Alloc(count);
  if (all == nullptr) {
    NfcLog_Error("%s: Failed to allocate the bitvector\n", "NfcFile_AllChunksChanged");
    return NFC_NO_MEMORY;
  }
  BitVector_FillRange(all, 0, count);
  *bits = all;
  return NFC_SUCCESS;
}
