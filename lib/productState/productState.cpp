/* The built-in product identity; the two composed texts are made once under the state's lock. */
#include "productState/productState.h"

#include <atomic>
#include <cstdint>

#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

// The build fixes the version and build number (see lib/productState/CMakeLists.txt).
#ifndef PRODUCT_VERSION
#error "PRODUCT_VERSION must be defined by the build"
#endif
#ifndef PRODUCT_BUILD_NUMBER
#error "PRODUCT_BUILD_NUMBER must be defined by the build"
#endif

namespace {

constexpr const char *kProductName = "Orbalt Pellumbra";
constexpr const char *kProductVersion = PRODUCT_VERSION;
constexpr uint32_t kBuildNumber = PRODUCT_BUILD_NUMBER;

std::atomic<MXUserRWLock *> gProductStateLock{nullptr};
// Guarded by gProductStateLock; never freed.
char *gBuildText = nullptr;
char *gRegistryKey = nullptr;

MXUserRWLock *ProductStateLock() {
  return MXUser_CreateSingletonRWLock(&gProductStateLock, "productStateLock", 0xFF000000);
}

const char *ProductStateRead(const char *value) {
  MXUserRWLock *lock = ProductStateLock();
  MXUser_AcquireForRead(lock);
  const char *result = value;
  MXUser_ReleaseRWLock(lock);
  return result;
}

/* The text kept in *slot, made by `make` on the first request. */
template <typename Make>
const char *ProductStateKept(char **slot, Make make) {
  MXUserRWLock *lock = ProductStateLock();
  MXUser_AcquireForWrite(lock);
  if (*slot == nullptr) {
    *slot = make();
  }
  const char *text = *slot;
  MXUser_ReleaseRWLock(lock);
  return text;
}

}  // namespace

const char *ProductState_ProductName() {
  return ProductStateRead(kProductName);
}

const char *ProductState_ShortProductName() {
  return ProductStateRead(kProductName);
}

const char *ProductState_ProductVersion() {
  return ProductStateRead(kProductVersion);
}

const char *ProductState_BuildText() {
  return ProductStateKept(
      &gBuildText, [] { return Str_AllocFormatOrPanic(nullptr, "build-%05u", kBuildNumber); });
}

const char *ProductState_BuildKind() {
  return "Release";
}

const char *ProductState_RegistryKey() {
  return ProductStateKept(&gRegistryKey, [] {
    return Str_AllocFormatOrPanic(nullptr, "SOFTWARE\\Orbalt, Inc.\\%s", kProductName);
  });
}
