/* The disk-library wrappers of the NFC binding. */
#include "nfcKestor/kestorWrap.h"

#include "win32/winCrtPoison.h"

KestorError KestorWrap_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                                  KestorHandle **handle) {
  return Kestor_OpenByPath(path, flags, openParam, handle);
}

KestorError KestorWrap_CloseHandle(KestorHandle *handle) {
  return Kestor_CloseHandle(handle);
}

KestorError KestorWrap_GetInfo(KestorHandle *handle, KestorInfo **info) {
  return Kestor_GetInfo(handle, info);
}

void KestorWrap_FreeInfo(KestorInfo *info) {
  Kestor_FreeInfo(info);
}

KestorError KestorWrap_UpdateInfo(KestorHandle *handle, const KestorInfo *info) {
  return Kestor_UpdateInfo(handle, info);
}

KestorError KestorWrap_ReadSectors(KestorHandle *handle, uint64_t startSector,
                                   uint64_t numSectors, void *buffer, KestorIOCallback callback,
                                   void *callbackData) {
  return Kestor_ReadSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError KestorWrap_WriteSectors(KestorHandle *handle, uint64_t startSector,
                                    uint64_t numSectors, const void *buffer,
                                    KestorIOCallback callback, void *callbackData) {
  return Kestor_WriteSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError KestorWrap_Sync(KestorHandle *handle) {
  return Kestor_Sync(handle, nullptr, nullptr);
}
