/* ShadowProtect images: a base image and its increments, named as one '|'-separated list. */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "v2iutil/v2iVendorApi.h"
#include "v2iutil/v2iutilInt.h"
#include "unicode/unicode.h"

#include "win32/winCrtPoison.h"

namespace {

enum Entry { kOpen, kClose, kRead, kWrite, kGetInfo, kEntries = 13 };

constexpr const char *kNames[kEntries] = {"SBImageFilesOpen",
                                          "SBImageFilesClose",
                                          "SBImageFilesRead",
                                          "SBImageFilesWrite",
                                          "SBImageFileGetInfo",
                                          "SBImageFileTestPassword",
                                          "SBSparseFileOpen",
                                          "SBSparseFileClose",
                                          "SBSparseFileRead",
                                          "SBSparseFileWrite",
                                          "SBSparseFileGetNumDataBytes",
                                          "SBRunTests",
                                          "SBConvertSparseToIncremental"};

/* The largest read handed to the library at once: its byte count is 32 bits. */
constexpr uint64_t kMaxReadSectors = (1u << 31) / 512;

uint32_t SpInit(ThirdPartyBridgeContext *ctx) {
  return ThirdPartyLoadContext(ctx, "sbimageapi.dll", kNames, kEntries);
}

/* Every file of the list is prepared, and the whole list must fit. */
bool SpPrepareName(const char *name, const char *dir, char16_t *wide, size_t units) {
  std::u16string list;
  const std::string names = name;
  for (size_t start = 0; start <= names.size();) {
    size_t end = std::min(names.find('|', start), names.size());
    std::u16string one;
    if (!ThirdPartyAbsoluteName(names.substr(start, end - start).c_str(), dir, &one)) {
      return false;
    }
    list += (start == 0 ? u"" : u"|") + one;
    start = end + 1;
  }
  return ThirdPartyCopyName(list, wide, units);
}

/* The name list is kept (without the password) for the information of its first file. */
void *SpOpen(ThirdPartyBridgeContext *ctx, const char16_t *name, const char16_t *password) {
  void *handle = nullptr;
  if (ThirdPartyEntry<SBImageFilesOpenFn>(ctx, kOpen)(name, password, 0, &handle) != 0) {
    return nullptr;
  }
  ctx->name = Unicode_CopyWide(name);
  return handle;
}

bool SpClose(ThirdPartyBridgeContext *ctx, void *handle) {
  free(ctx->name);
  ctx->name = nullptr;
  return ThirdPartyEntry<SBImageFilesCloseFn>(ctx, kClose)(handle, 0, 0, 0) == 0;
}

bool SpIsValid(void *handle) {
  return handle != nullptr;
}

/* The information of the list's first file, whose record starts with its sector size and its
 * total size. */
bool SpGetInfo(ThirdPartyBridgeContext *ctx, void *, ThirdPartyImageInfo *info) {
  if (ctx->name == nullptr) {
    return false;
  }
  std::u16string first = ctx->name;
  first = first.substr(0, first.find(u'|'));
  uint8_t record[SB_IMAGE_INFO_BYTES] = {};
  if (ThirdPartyEntry<SBImageFileGetInfoFn>(ctx, kGetInfo)(first.c_str(), record) != 0) {
    return false;
  }
  uint32_t sectorSize = 0;
  uint64_t total = 0;
  std::memcpy(&sectorSize, record, sizeof sectorSize);
  std::memcpy(&total, record + 4, sizeof total);
  if (sectorSize == 0) {
    return false;
  }
  info->capacity = info->sectorsInUse = total / sectorSize;
  info->kind = THIRDPARTY_KIND_SHADOWPROTECT;
  return true;
}

bool SpRead(ThirdPartyBridgeContext *ctx, void **handle, uint64_t first, uint64_t end,
            void *buffer) {
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint64_t sector = first; sector < end;) {
    uint64_t count = std::min(end - sector, kMaxReadSectors);
    uint32_t bytes = static_cast<uint32_t>(count * 512);
    uint32_t read = 0;
    if (ThirdPartyEntry<SBImageFilesReadFn>(ctx, kRead)(*handle, sector * 512, out, bytes, &read) !=
            0 ||
        read < bytes) {
      return false;
    }
    out += bytes;
    sector += count;
  }
  return true;
}

}  // namespace

const ThirdPartyBridge ThirdPartyShadowProtectBridge = {
    SpInit, ThirdPartyUnloadContext, SpPrepareName, SpOpen, SpClose, SpGetInfo, SpRead, SpIsValid};
