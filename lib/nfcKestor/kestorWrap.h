/*
 * The wrappers through which the NFC binding calls the disk library: one per disk-library call,
 * named KestorWrap_ and the call's name, each passing its arguments and result through unchanged.
 * They are the only place where the NFC side names the disk library's front door.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"

KestorError KestorWrap_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                                  KestorHandle **handle);
KestorError KestorWrap_CloseHandle(KestorHandle *handle);
KestorError KestorWrap_GetInfo(KestorHandle *handle, KestorInfo **info);
void KestorWrap_FreeInfo(KestorInfo *info);
KestorError KestorWrap_UpdateInfo(KestorHandle *handle, const KestorInfo *info);
KestorError KestorWrap_ReadSectors(KestorHandle *handle, uint64_t startSector,
                                   uint64_t numSectors, void *buffer, KestorIOCallback callback,
                                   void *callbackData);
KestorError KestorWrap_WriteSectors(KestorHandle *handle, uint64_t startSector,
                                    uint64_t numSectors, const void *buffer,
                                    KestorIOCallback callback, void *callbackData);
KestorError KestorWrap_Sync(KestorHandle *handle);
