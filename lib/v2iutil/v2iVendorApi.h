/*
 * The entry points of the vendor image libraries as the bridges call them, and the records they
 * exchange. A library answers the bridge of its kind when it exports these names (each resolved
 * by name, the V2I ones with their "V2iKestor::" prefix) with these shapes. Entry points that
 * a kind requires but the bridge never calls are only resolved, never typed here.
 */
#pragma once

#include <cstdint>

/* ---- ShadowProtect ("sbimageapi.dll"): results 0 on success. */
using SBImageFilesOpenFn = int32_t (*)(const char16_t *files, const char16_t *password,
                                       uint32_t flags, void **handle);
using SBImageFilesCloseFn = int32_t (*)(void *handle, uint32_t, uint32_t, uint32_t);
using SBImageFilesReadFn = int32_t (*)(void *handle, uint64_t offset, void *buffer, uint32_t bytes,
                                       uint32_t *bytesRead);
/* Fills a record of SB_IMAGE_INFO_BYTES bytes: u32 sector size, then (at byte 4) u64 total
 * bytes. */
using SBImageFileGetInfoFn = int32_t (*)(const char16_t *file, uint8_t *record);
constexpr uint32_t SB_IMAGE_INFO_BYTES = 512;

/* ---- V2I ("V2iKestor.dll"). */
using V2iOpenImageFn = void *(*)(const char16_t *name, const char16_t *password);
using V2iCloseImageFn = uint32_t (*)(void *handle);
/* Fills a record that starts with u64 capacity and u64 sectors in use (sectors). */
struct V2iImageProperties {
  uint64_t capacity;
  uint64_t sectorsInUse;
  uint8_t rest[48];
};
using V2iGetImagePropertiesFn = bool (*)(void *handle, V2iImageProperties *properties);
/* Sectors [first, end). */
using V2iReadSectorsFn = bool (*)(void *handle, void *buffer, uint64_t first, uint64_t end);
/* The last failure's code and its message (units UTF-16 units, NUL included). */
using V2iGetLastResultFn = uint32_t (*)(char16_t *message, uint32_t units);
/* The code of a failure after which the image must be opened again. */
constexpr uint32_t V2I_RESULT_REOPEN = 6;

/* ---- TIB ("acronis_api_vs.dll"): results 0 on success. */
struct KarvoVolume {
  uint32_t diskId;
  const char16_t *name;
};
struct KarvoDisk {
  uint32_t id;
};
struct KarvoPointInTime {
  uint32_t diskCount;
  const KarvoDisk *disks;
  uint32_t volumeCount;
  const KarvoVolume *volumes;
};
struct KarvoBackupInfo {
  uint32_t count; /* points in time */
  const KarvoPointInTime *points;
};
using KarvoGetBackupSystemInfoFn = int32_t (*)(const char16_t *image, const char16_t *password,
                                               const KarvoBackupInfo **info, uint32_t pit);
using KarvoFreeBackupSystemInfoFn = void (*)(const KarvoBackupInfo *info);
using KarvoOpenImageFn = int32_t (*)(const char16_t *dir, const char16_t *volume,
                                     const char16_t *password, uint32_t flags, void **handle);
using KarvoCloseImageFn = int32_t (*)(void *handle);
using KarvoGetVolumeSizeFn = int32_t (*)(void *handle, uint64_t *bytes, int64_t *inUse);
using KarvoReadImageFn = int32_t (*)(void *handle, void *buffer, uint64_t first, uint64_t count);
