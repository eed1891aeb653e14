/* The NFC binding to the disk library: its operations, result readings and stream buffers. */
#include "nfcKestor/nfcKestor.h"

#include <cstdlib>

#include "nfcKestor/kestorWrap.h"
#include "nfclib/nfcSession.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kDefaultStreamBuffer = 262144;

/* One field of the disk information; the record is freed before the return. */
template <typename Take>
KestorError WithInfo(KestorHandle *handle, Take take) {
  KestorInfo *info = nullptr;
  KestorError error = KestorWrap_GetInfo(handle, &info);
  if (Nfc_Kestor_IsSuccess(error)) {
    take(info);
  }
  KestorWrap_FreeInfo(info);
  return error;
}

}  // namespace

uint32_t nfcKestorExtraOpenFlags = 0;

KestorError Nfc_Kestor_Open(const char *path, uint32_t flags, uint64_t openParam,
                            KestorHandle **handle) {
  if ((flags & NFC_KESTOR_OPEN_BUFFERED) == 0 && nfcKestorExtraOpenFlags != 0) {
    NfcLog_Info("Added force-direct flag (%#x) to open flags (%#x)", nfcKestorExtraOpenFlags,
                flags);
    flags |= nfcKestorExtraOpenFlags;
  }
  return KestorWrap_OpenByPath(path, flags, openParam, handle);
}

KestorError Nfc_Kestor_Close(KestorHandle *handle) {
  return KestorWrap_CloseHandle(handle);
}

KestorError Nfc_Kestor_GetInfo(KestorHandle *handle, KestorInfo **info) {
  return KestorWrap_GetInfo(handle, info);
}

void Nfc_Kestor_FreeInfo(KestorInfo *info) {
  KestorWrap_FreeInfo(info);
}

KestorError Nfc_Kestor_GetCapacity(KestorHandle *handle, uint64_t *capacity) {
  return WithInfo(handle, [&](const KestorInfo *info) { *capacity = info->capacity; });
}

KestorError Nfc_Kestor_GetCreateType(KestorHandle *handle, uint32_t *nfcType) {
  return WithInfo(handle, [&](const KestorInfo *info) {
    *nfcType = Nfc_Kestor_CreateTypeToNfc(info->createType);
  });
}

KestorError Nfc_Kestor_GetContentID(KestorHandle *handle, uint32_t *cid) {
  return WithInfo(handle, [&](const KestorInfo *info) { *cid = info->cid; });
}

KestorError Nfc_Kestor_GetParentContentID(KestorHandle *handle, uint32_t *parentCid) {
  return WithInfo(handle, [&](const KestorInfo *info) { *parentCid = info->parentCid; });
}

KestorError Nfc_Kestor_SetContentID(KestorHandle *handle, uint32_t cid) {
  KestorInfo *info = nullptr;
  KestorError error = KestorWrap_GetInfo(handle, &info);
  if (Nfc_Kestor_IsSuccess(error)) {
    info->cid = cid;
    error = KestorWrap_UpdateInfo(handle, info);
  }
  KestorWrap_FreeInfo(info);
  return error;
}

KestorError Nfc_Kestor_Read(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                            void *buffer, KestorIOCallback callback, void *callbackData) {
  return KestorWrap_ReadSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError Nfc_Kestor_Write(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                             const void *buffer, KestorIOCallback callback, void *callbackData) {
  return KestorWrap_WriteSectors(handle, startSector, numSectors, buffer, callback,
                                 callbackData);
}

KestorError Nfc_Kestor_Sync(KestorHandle *handle) {
  return KestorWrap_Sync(handle);
}

bool Nfc_Kestor_IsSuccess(KestorError error) {
  return (error & 0xff) == KESTOR_SUCCESS;
}

uint32_t Nfc_Kestor_ErrorCode(KestorError error) {
  return error & 0xff;
}

uint32_t Nfc_Kestor_FileIOError(KestorError error) {
  return (error >> 12) & 0xf;
}

uint32_t Nfc_Kestor_SystemError(KestorError error) {
  return error >> 16;
}

NfcErr Nfc_Kestor_ToNfcError(uint32_t code) {
  switch (code) {
    case KESTOR_SUCCESS:
      return NFC_SUCCESS;
    case KESTOR_TOOBIGFORFS:
    case KESTOR_NOSPACE:
      return NFC_NO_DISKSPACE;
    case KESTOR_INVALIDDISK:
    case KESTOR_NOTZRFS:
      return NFC_NOT_VDISK;
    case KESTOR_PERMISSIONS:
    case KESTOR_FILENOPERMISSION:
      return NFC_NO_PERMISSION;
    case KESTOR_OPENPARENT:
      return NFC_FILE_LOCKED;
    case KESTOR_FILENOTFOUND:
      return NFC_FILE_MISSING;
    case KESTOR_FILEEXISTS:
      return NFC_WOULD_OVERWRITE;
    default:
      return NFC_KESTOR_ERROR;
  }
}

uint32_t Nfc_Kestor_CreateTypeToNfc(uint32_t createType) {
  if ((createType >= 1 && createType <= 6) || createType == 21 || createType == 22 ||
      createType == 23 || createType == 27) {
    return createType;
  }
  if ((createType >= 7 && createType <= 11) || (createType >= 13 && createType <= 17) ||
      createType == 19) {
    return createType + 1;
  }
  if (createType == 12 || createType == 28) {
    return 13;
  }
  return 0;
}

void *NfcAllocStreamBuffer(uint32_t size, uint32_t *outSize) {
  uint32_t bytes = size != 0 ? size : kDefaultStreamBuffer;
  if (NfcReserveStreamMem(bytes) != NFC_SUCCESS) {
    return nullptr;
  }
  void *buffer = calloc(1, bytes);
  if (buffer == nullptr) {
    NfcUnreserveStreamMem(bytes);
    return nullptr;
  }
  if (outSize != nullptr) {
    *outSize = bytes;
  }
  return buffer;
}

void NfcFreeStreamBuffer(void *buffer, uint32_t size) {
  if (buffer == nullptr) {
    return;
  }
  free(buffer);
  NfcUnreserveStreamMem(size);
}
