#include <cstring>
#include <string>

#include "v2iutil/v2iutilInt.h"

#include "win32/winCrtPoison.h"

ThirdPartyImageKind ThirdPartyImage_Kind(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    return THIRDPARTY_KIND_UNSUPPORTED;
  }
  const std::string extension = dot + 1;
  if (extension == "spf" || extension == "spi") {
    return THIRDPARTY_KIND_SHADOWPROTECT;
  }
  if (extension == "v2i" || extension == "sv2i" || extension == "iv2i") {
    return THIRDPARTY_KIND_V2I;
  }
  if (extension.starts_with("tib")) {
    return THIRDPARTY_KIND_TIB;
  }
  return THIRDPARTY_KIND_UNSUPPORTED;
}

const ThirdPartyBridge *ThirdPartyImage_Bridge(ThirdPartyImageKind kind) {
  switch (kind) {
    case THIRDPARTY_KIND_SHADOWPROTECT:
      return &ThirdPartyShadowProtectBridge;
    case THIRDPARTY_KIND_V2I:
      return &ThirdPartyV2iBridge;
    case THIRDPARTY_KIND_TIB:
      return &ThirdPartyTibBridge;
    default:
      return nullptr;
  }
}
