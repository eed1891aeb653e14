/*
 * Other vendors' backup images: the bridge through which the THIRDPARTY extent reads an image
 * with that vendor's own library, loaded at run time. One bridge per image kind, eight
 * operations in a fixed order; images are only read.
 *
 * The vendor libraries are not part of the system: each is loaded by its bare DLL name through
 * the Win32 loader (from the system directory only) and its entry points resolved by name, as
 * v2iVendorApi.h declares them. A ShadowProtect or V2I context loads its library for itself and
 * frees it at Exit; the TIB library is registered once per process and counted, so that it is
 * unloaded only when the last TIB context exits.
 *
 * Passwords reach the vendor library in UTF-16 only; no log line and no descriptor text ever
 * holds one. A V2I context keeps the name and password it opened with (to reopen an image whose
 * library asks for it) until its Close, which wipes them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/win32Loader.h"

/* Sub-errors of the THIRDPARTY error. */
enum V2iError : uint32_t {
  V2I_SUCCESS = 0,
  V2I_NOT_IMPLEMENTED = 1,
  V2I_NOT_INITIALIZED = 2,
  V2I_DLL_LOAD_FAILED = 3,
  V2I_OUT_OF_MEMORY = 4,
  V2I_API_NOT_FOUND = 5,
  V2I_INVALID_INPUT = 6,
  V2I_MULTIPLE_DISKS = 7,
  V2I_LAYOUT_CREATION = 8,
  V2I_CHARSET = 9,
  V2I_NO_WRITE = 10,
  V2I_SYSTEM = 11,
  V2I_V2ILIB = 12,
  V2I_DLL_VERSION_ERROR = 13,
};

enum ThirdPartyImageKind : uint32_t {
  THIRDPARTY_KIND_SHADOWPROTECT = 0,
  THIRDPARTY_KIND_V2I = 1,
  THIRDPARTY_KIND_TIB = 2,
  THIRDPARTY_KIND_UNSUPPORTED = 3,
};

/* UTF-16 units of a prepared name, its NUL included. */
constexpr size_t THIRDPARTY_NAME_UNITS = 4096;

struct ThirdPartyImageInfo {
  uint64_t capacity; /* sectors */
  uint64_t sectorsInUse;
  uint32_t kind;
};

struct ThirdPartyBridgeContext {
  HMODULE module;
  const FARPROC *entries; /* the kind's entry points, resolved in the bridge's order */
  bool loaded;
  /* From Open to Close: the name the image opened with (ShadowProtect: for its information;
   * V2I: with the password, for reopening). Close wipes both. */
  char16_t *name;
  char16_t *password;
};

struct ThirdPartyBridge {
  uint32_t (*Init)(ThirdPartyBridgeContext *ctx);
  void (*Exit)(ThirdPartyBridgeContext *ctx);
  bool (*PrepareName)(const char *name, const char *dir, char16_t *wide, size_t units);
  void *(*Open)(ThirdPartyBridgeContext *ctx, const char16_t *name, const char16_t *password);
  bool (*Close)(ThirdPartyBridgeContext *ctx, void *handle);
  bool (*GetInfo)(ThirdPartyBridgeContext *ctx, void *handle, ThirdPartyImageInfo *info);
  /* Sectors [first, end) into buffer; an image the library had to open again replaces
   * *handle. */
  bool (*Read)(ThirdPartyBridgeContext *ctx, void **handle, uint64_t first, uint64_t end,
               void *buffer);
  bool (*IsValid)(void *handle);
};

/* The kind of an image name, from the text after its last '.', case-sensitive. */
ThirdPartyImageKind ThirdPartyImage_Kind(const char *name);
/* The bridge of a kind; NULL for THIRDPARTY_KIND_UNSUPPORTED. */
const ThirdPartyBridge *ThirdPartyImage_Bridge(ThirdPartyImageKind kind);
/* A UTF-8 copy of a wide text ("" when it cannot be converted). */
std::string ThirdPartyNarrow(const char16_t *wide);
/* Overwrites a wide text with zeros and frees it; NULL is allowed. */
void ThirdPartyWipeWide(char16_t *wide);
