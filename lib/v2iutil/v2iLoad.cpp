#include "v2iutil/v2iutilInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/util.h"
#include "misc/win32u.h"
#include "unicode/unicode.h"

#include "win32/winCrtPoison.h"

uint32_t ThirdPartyLoadLibrary(const char *dll, const char *const *names, size_t count,
                               HMODULE *module, FARPROC *entries) {
  // A bare name: from the system directory only, never from the current directory or PATH.
  HMODULE loaded = Win32U_LoadLibrary(dll);
  if (loaded == nullptr) {
    return V2I_DLL_LOAD_FAILED;
  }
  for (size_t i = 0; i < count; i++) {
    entries[i] = GetProcAddress(loaded, names[i]);
    if (entries[i] == nullptr) {
      FreeLibrary(loaded);
      return V2I_API_NOT_FOUND;
    }
  }
  *module = loaded;
  return V2I_SUCCESS;
}

uint32_t ThirdPartyLoadContext(ThirdPartyBridgeContext *ctx, const char *dll,
                               const char *const *names, size_t count) {
  auto *entries = new FARPROC[count];
  uint32_t result = ThirdPartyLoadLibrary(dll, names, count, &ctx->module, entries);
  if (result != V2I_SUCCESS) {
    delete[] entries;
    return result;
  }
  ctx->entries = entries;
  ctx->loaded = true;
  return V2I_SUCCESS;
}

void ThirdPartyUnloadContext(ThirdPartyBridgeContext *ctx) {
  if (ctx->loaded) {
    FreeLibrary(ctx->module);
    delete[] ctx->entries;
  }
  ctx->entries = nullptr;
  ctx->loaded = false;
}

namespace {

bool IsAbsolute(const char *name) {
  return name[0] == '\\' || name[0] == '/' ||
         (name[0] != '\0' && name[1] == ':' && (name[2] == '\\' || name[2] == '/'));
}

}  // namespace

bool ThirdPartyAbsoluteName(const char *name, const char *dir, std::u16string *wide) {
  std::string joined = name;
  if (dir != nullptr && dir[0] != '\0' && !IsAbsolute(name)) {
    joined = std::string(dir) + "\\" + name;
  }
  if (!Unicode_CheckBuffer(joined.c_str(), -1, UNICODE_ENCODING_UTF8)) {
    return false;
  }
  char16_t *converted = Unicode_ToUtf16(joined.c_str());
  if (converted == nullptr) {
    return false;
  }
  wide->assign(converted);
  free(converted);
  return true;
}

bool ThirdPartyCopyName(const std::u16string &wide, char16_t *buffer, size_t units) {
  if (wide.size() + 1 > units) {
    return false;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return true;
}

bool ThirdPartyPrepareSingleName(const char *name, const char *dir, char16_t *wide, size_t units) {
  std::u16string prepared;
  return ThirdPartyAbsoluteName(name, dir, &prepared) && ThirdPartyCopyName(prepared, wide, units);
}

std::string ThirdPartyNarrow(const char16_t *wide) {
  if (wide == nullptr) {
    return "";
  }
  size_t units = 0;
  while (wide[units] != 0) {
    units++;
  }
  auto bytes = static_cast<ptrdiff_t>(units * sizeof(char16_t));
  // Texts of a vendor library are checked first: the conversion stops the process on bad input.
  if (!Unicode_CheckBuffer(wide, bytes, UNICODE_ENCODING_UTF16LE)) {
    return "";
  }
  char *text = Unicode_AllocWithLength(wide, bytes, UNICODE_ENCODING_UTF16LE);
  std::string narrow = text != nullptr ? text : "";
  free(text);
  return narrow;
}

void ThirdPartyWipeWide(char16_t *wide) {
  if (wide == nullptr) {
    return;
  }
  size_t units = 0;
  while (wide[units] != 0) {
    units++;
  }
  Util_Zero(wide, units * sizeof(char16_t));
  free(wide);
}
