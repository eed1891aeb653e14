/* SEAM (digest library): every call fails. */
#include "kestor/digestLibSeam.h"

#include "win32/winCrtPoison.h"

// Stands in for the digest library: it maps result codes to text and answers the other calls with
// a fixed failure or a null handle.
const char *DigestLib_ErrorText(DigestLibError error) {
  static const char *const kTexts[] = {
      "The operation completed successfully", "Memory exhausted", "I/O error",
      "Cryptography error", "Operation failed", "Operation cancelled", "File not found",
      "Kestor failed", "Invalid parameter", "The disk is too large", "Unknown error",
  };
  // The code is the index, so the order of the texts must follow the numbering of the codes: 4
  // gives "Operation failed", while 11 is past the last entry and gets the fallback.
  return error < sizeof kTexts / sizeof kTexts[0] ? kTexts[error] : "Unknown digest error";
}

DigestLibError DigestLib_FileOpen(const char *, KestorHandle *, uint32_t, uint32_t, uint32_t,
                                  DigestFile **digest) {
  *digest = nullptr;
  return DIGESTLIB_FAILED;
}

DigestLibError DigestLib_FileClose(DigestFile *) {
  return DIGESTLIB_FAILED;
}

DigestLibError DigestLib_FileCopyConfig(DigestFile *, uint64_t, uint64_t *) {
  return DIGESTLIB_FAILED;
}

KestorHandle *DigestLib_FileGetDiskHandle(DigestFile *) {
  return nullptr;
}

DigestLibError DigestLib_FileUnlink(const char *) {
  return DIGESTLIB_FAILED;
}

DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t, KestorHandle *, DigestFile *, DiskChain *) {
  return DIGESTLIB_FAILED;
}
