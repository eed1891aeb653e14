/*
 * What the bridges share: loading a vendor library with its entry points, name preparation and
 * the conversions of their log lines.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "v2iutil/v2iutil.h"

/*
 * Loads `dll` by its bare name and resolves every one of `names` into `entries`: V2I_SUCCESS,
 * V2I_DLL_LOAD_FAILED (no library) or V2I_API_NOT_FOUND (an entry point missing; the library is
 * freed again).
 */
uint32_t ThirdPartyLoadLibrary(const char *dll, const char *const *names, size_t count,
                               HMODULE *module, FARPROC *entries);

/* The name made absolute against `dir` (joined with "\" unless `dir` is empty or the name is
 * absolute), in UTF-16; false when it cannot be converted. */
bool ThirdPartyAbsoluteName(const char *name, const char *dir, std::u16string *wide);
/* Copies `wide` with its NUL into the buffer when it fits. */
bool ThirdPartyCopyName(const std::u16string &wide, char16_t *buffer, size_t units);
/* Init of a kind whose context loads its own library: the entry points go into a new table. */
uint32_t ThirdPartyLoadContext(ThirdPartyBridgeContext *ctx, const char *dll,
                               const char *const *names, size_t count);
/* Exit of such a kind: the library freed, the table too. */
void ThirdPartyUnloadContext(ThirdPartyBridgeContext *ctx);

/* Entry point `index` of the context's table, as its type. */
template <typename Fn>
Fn ThirdPartyEntry(const ThirdPartyBridgeContext *ctx, size_t index) {
  return reinterpret_cast<Fn>(ctx->entries[index]);
}

/* Prepares a single-file name (V2I and TIB). */
bool ThirdPartyPrepareSingleName(const char *name, const char *dir, char16_t *wide, size_t units);

/* The bridge of each kind. */
extern const ThirdPartyBridge ThirdPartyShadowProtectBridge;
extern const ThirdPartyBridge ThirdPartyV2iBridge;
extern const ThirdPartyBridge ThirdPartyTibBridge;
