/* V2I images: one file; a read that the library fails with its reopen code is tried once more
 * on the image opened again with the remembered name and password. */
#include <cstdlib>

#include "log/log.h"
#include "unicode/unicode.h"
#include "v2iutil/v2iVendorApi.h"
#include "v2iutil/v2iutilInt.h"

#include "win32/winCrtPoison.h"

namespace {

enum Entry { kOpen, kClose, kProperties, kRead, kLastResult, kEntries = 7 };

constexpr const char *kNames[kEntries] = {
    "V2iKestor::OpenImage",   "V2iKestor::CloseImage",    "V2iKestor::GetImageProperties",
    "V2iKestor::ReadSectors", "V2iKestor::GetLastResult", "V2iKestor::GetActiveStateList",
    "V2iKestor::ReadMbr"};

constexpr uint32_t kMessageUnits = 256;

uint32_t V2iInit(ThirdPartyBridgeContext *ctx) {
  return ThirdPartyLoadContext(ctx, "V2iKestor.dll", kNames, kEntries);
}

void Forget(ThirdPartyBridgeContext *ctx) {
  ThirdPartyWipeWide(ctx->name);
  ThirdPartyWipeWide(ctx->password);
  ctx->name = ctx->password = nullptr;
}

void *V2iOpen(ThirdPartyBridgeContext *ctx, const char16_t *name, const char16_t *password) {
  void *handle = ThirdPartyEntry<V2iOpenImageFn>(ctx, kOpen)(name, password);
  if (handle != nullptr) {
    Forget(ctx);
    ctx->name = Unicode_CopyWide(name);
    ctx->password = Unicode_CopyWide(password);
    LogInfo("Opened V2I image %S - handle %x\n", name,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  }
  return handle;
}

unsigned Shown(void *handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

bool V2iClose(ThirdPartyBridgeContext *ctx, void *handle) {
  LogInfo("Closing V2I image %x\n", Shown(handle));
  uint32_t result = ThirdPartyEntry<V2iCloseImageFn>(ctx, kClose)(handle);
  LogInfo("Calling V2IClose image %x, result %x\n", Shown(handle), result);
  Forget(ctx);
  return result == 0;
}

bool V2iGetInfo(ThirdPartyBridgeContext *ctx, void *handle, ThirdPartyImageInfo *info) {
  V2iImageProperties properties = {};
  if (!ThirdPartyEntry<V2iGetImagePropertiesFn>(ctx, kProperties)(handle, &properties)) {
    return false;
  }
  info->capacity = properties.capacity;
  info->sectorsInUse = properties.sectorsInUse;
  info->kind = THIRDPARTY_KIND_V2I;
  return true;
}

bool V2iRead(ThirdPartyBridgeContext *ctx, void **handlePtr, uint64_t first, uint64_t end,
             void *buffer) {
  void *handle = *handlePtr;
  auto read = ThirdPartyEntry<V2iReadSectorsFn>(ctx, kRead);
  if (read(handle, buffer, first, end)) {
    return true;
  }
  char16_t message[kMessageUnits] = {};
  uint32_t code = ThirdPartyEntry<V2iGetLastResultFn>(ctx, kLastResult)(message, kMessageUnits);
  message[kMessageUnits - 1] = 0;
  if (code == V2I_RESULT_REOPEN && ctx->name != nullptr) {
    LogInfo("Reopening file: %S\n", ctx->name);
    void *reopened = ThirdPartyEntry<V2iOpenImageFn>(ctx, kOpen)(ctx->name, ctx->password);
    if (reopened != nullptr) {
      // The extent holds one handle and closes only that one: the old one is given back here.
      ThirdPartyEntry<V2iCloseImageFn>(ctx, kClose)(handle);
      *handlePtr = reopened;
      if (read(reopened, buffer, first, end)) {
        return true;
      }
    }
    LogInfo("V2IKestor failed to re-read from %x file: %S\n", Shown(handle), message);
    return false;
  }
  LogInfo("V2IKestor failed to read from %x file: %S\n", Shown(handle), message);
  return false;
}

bool V2iIsValid(void *handle) {
  return handle != nullptr;
}

}  // namespace

const ThirdPartyBridge ThirdPartyV2iBridge = {V2iInit,
                                              ThirdPartyUnloadContext,
                                              ThirdPartyPrepareSingleName,
                                              V2iOpen,
                                              V2iClose,
                                              V2iGetInfo,
                                              V2iRead,
                                              V2iIsValid};
