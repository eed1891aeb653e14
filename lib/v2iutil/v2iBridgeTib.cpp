/*
 * TIB images: "IMAGE+PIT+DISK+PARTITION" names one volume of one disk of one point in time. The
 * library is registered once per process under the kind name "TIB" and counted: every context's
 * Init takes a reference, its Exit gives it back, and the last one unloads the library.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log/log.h"
#include "v2iutil/v2iVendorApi.h"
#include "v2iutil/v2iutilInt.h"

#include "win32/winCrtPoison.h"

namespace {

enum Entry { kGetInfo, kFreeInfo, kOpen, kRead = 4, kClose = 7, kVolumeSize = 15, kEntries = 16 };

constexpr const char *kNames[kEntries] = {"KARVOGetBackupSystemInfo",
                                          "KARVOFreeBackupSystemInfo",
                                          "KARVOOpenImage",
                                          "KARVOIsFormatSupported",
                                          "KARVOReadImage",
                                          "KARVOWriteImage",
                                          "KARVOReadWriteIOV",
                                          "KARVOCloseImage",
                                          "KARVOError2String",
                                          "KARVOFreeResultStr",
                                          "KARVOGetSupportedFormats",
                                          "KARVOFreeSupportedFormats",
                                          "KARVOGetAPIVersion",
                                          "KARVOGetLibraryVersion",
                                          "KARVOGetLibraryCapabilities",
                                          "KARVOGetVolumeSize"};

constexpr char kKindName[] = "TIB";

/* The process-wide registration of an image library. */
struct ImageLibrary {
  const char *kind;
  HMODULE module;
  FARPROC at[kEntries];
  uint32_t users;
};

std::mutex gLibrariesLock;
ImageLibrary *gTib = nullptr;  // the one kind registered this way

/* The registration of a kind name, compared without regard to case; the caller holds the lock. */
ImageLibrary *Registered(const char *kind) {
  return gTib != nullptr && strcasecmp(gTib->kind, kind) == 0 ? gTib : nullptr;
}

uint32_t TibInit(ThirdPartyBridgeContext *ctx) {
  std::lock_guard<std::mutex> hold(gLibrariesLock);
  ImageLibrary *library = Registered(kKindName);
  if (library == nullptr) {
    library = new ImageLibrary{kKindName, nullptr, {}, 0};
    uint32_t result = ThirdPartyLoadLibrary("acronis_api_vs.dll", kNames, kEntries,
                                            &library->module, library->at);
    if (result != V2I_SUCCESS) {
      delete library;
      LogInfo("KESTOR-THIRDPARTY: Failed to load TIB image library.\n");
      return result;
    }
    gTib = library;
  }
  library->users++;
  ctx->module = library->module;
  ctx->entries = library->at;
  ctx->loaded = true;
  return V2I_SUCCESS;
}

void TibExit(ThirdPartyBridgeContext *ctx) {
  if (!ctx->loaded) {
    return;
  }
  std::lock_guard<std::mutex> hold(gLibrariesLock);
  ImageLibrary *library = Registered(kKindName);
  if (--library->users == 0) {
    gTib = nullptr;
    FreeLibrary(library->module);
    delete library;
  }
  ctx->entries = nullptr;
  ctx->loaded = false;
}

/* Splits "IMAGE+A+B+C" into the image and its three numbers. */
bool SplitNumbers(const std::u16string &name, std::u16string *image, uint32_t numbers[3]) {
  size_t end = name.size();
  for (int i = 2; i >= 0; i--) {
    size_t plus = end == 0 ? std::u16string::npos : name.rfind(u'+', end - 1);
    if (plus == std::u16string::npos || plus + 1 == end) {
      return false;
    }
    uint64_t value = 0;
    for (size_t j = plus + 1; j < end; j++) {
      char16_t c = name[j];
      if (c < u'0' || c > u'9' || (value = value * 10 + (c - u'0')) > UINT32_MAX) {
        return false;
      }
    }
    numbers[i] = static_cast<uint32_t>(value);
    end = plus;
  }
  *image = name.substr(0, end);
  return true;
}

/* The name of the volume of that rank among the volumes of the disk with that index. */
bool FindVolume(const KarvoBackupInfo *info, uint32_t pit, uint32_t disk, uint32_t partition,
                std::u16string *volume) {
  const KarvoPointInTime &point = info->points[pit];
  const uint32_t diskId = point.disks[disk].id;
  uint32_t rank = 0;
  for (uint32_t i = 0; i < point.volumeCount; i++) {
    if (point.volumes[i].diskId != diskId) {
      continue;
    }
    if (rank++ == partition) {
      *volume = point.volumes[i].name != nullptr ? point.volumes[i].name : u"";
      return true;
    }
  }
  return false;
}

void *TibOpen(ThirdPartyBridgeContext *ctx, const char16_t *name, const char16_t *password) {
  std::u16string image;
  uint32_t numbers[3] = {};
  if (!SplitNumbers(name, &image, numbers)) {
    LogInfo("KESTOR-THIRDPARTY: Failed to get handle numbers from sprx.rdonly file.\n");
    return nullptr;
  }
  const std::string shown = ThirdPartyNarrow(image.c_str());
  const KarvoBackupInfo *info = nullptr;
  if (ThirdPartyEntry<KarvoGetBackupSystemInfoFn>(ctx, kGetInfo)(image.c_str(), password, &info,
                                                                 numbers[0]) != 0 ||
      info == nullptr) {
    LogInfo("KESTOR-THIRDPARTY: Failed to get TIB image info for %s.\n", shown.c_str());
    return nullptr;
  }
  std::u16string volume;
  bool found = false;
  if (numbers[0] >= info->count) {
    LogInfo("KESTOR-THIRDPARTY: PIT index is out of range.\n");
  } else if (numbers[1] >= info->points[numbers[0]].diskCount) {
    LogInfo("KESTOR-THIRDPARTY: Disk index is out of range.\n");
  } else {
    found = FindVolume(info, numbers[0], numbers[1], numbers[2], &volume);
    if (!found) {
      LogInfo("KESTOR-THIRDPARTY: Failed to find the requested partition in .TIB image %s.\n",
              shown.c_str());
    }
  }
  ThirdPartyEntry<KarvoFreeBackupSystemInfoFn>(ctx, kFreeInfo)(info);
  if (!found) {
    return nullptr;
  }
  size_t slash = image.rfind(u'\\');
  std::u16string dir = slash == std::u16string::npos ? u"" : image.substr(0, slash);
  void *handle = nullptr;
  if (ThirdPartyEntry<KarvoOpenImageFn>(ctx, kOpen)(dir.c_str(), volume.c_str(), password, 0,
                                                    &handle) != 0) {
    LogInfo("KESTOR-THIRDPARTY: Failed to open the .TIB image.\n");
    return nullptr;
  }
  return handle;
}

bool TibClose(ThirdPartyBridgeContext *ctx, void *handle) {
  return ThirdPartyEntry<KarvoCloseImageFn>(ctx, kClose)(handle) == 0;
}

bool TibGetInfo(ThirdPartyBridgeContext *ctx, void *handle, ThirdPartyImageInfo *info) {
  uint64_t bytes = 0;
  int64_t inUse = 0;
  if (ThirdPartyEntry<KarvoGetVolumeSizeFn>(ctx, kVolumeSize)(handle, &bytes, &inUse) != 0) {
    LogInfo("KESTOR-THIRDPARTY: Failed to get volume size from .TIB image file.\n");
    return false;
  }
  info->capacity = bytes / 512;
  info->sectorsInUse = inUse < 0 ? info->capacity : static_cast<uint64_t>(inUse);
  info->kind = THIRDPARTY_KIND_TIB;
  return true;
}

bool TibRead(ThirdPartyBridgeContext *ctx, void **handle, uint64_t first, uint64_t end,
             void *buffer) {
  return ThirdPartyEntry<KarvoReadImageFn>(ctx, kRead)(*handle, buffer, first, end - first) == 0;
}

bool TibIsValid(void *handle) {
  return handle != nullptr;
}

}  // namespace

const ThirdPartyBridge ThirdPartyTibBridge = {TibInit, TibExit,   ThirdPartyPrepareSingleName,
                                              TibOpen, TibClose,  TibGetInfo,
                                              TibRead, TibIsValid};
