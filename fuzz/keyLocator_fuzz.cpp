/*
 * Key locator text on arbitrary bytes, read as a stored locator is read (a NUL-terminated text).
 * A locator that imports must export, and its text must import again to an equal locator (raw
 * keys are wrapped under a new salt each time, so equal by their keys, not by their text); a copy
 * is equal too. It is then followed with a callback that hands out a
 * fixed pass phrase for phrase records and nothing for the others: a key comes out only on
 * success.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzLocator.h"
#include "keyLocator/keyLocator.h"
#include "misc/util.h"

namespace {

const char kPassPhrase[] = "fuzz-password";

std::string Export(const KeyLocator *locator) {
  char *text = nullptr;
  if (KeyLocator_Export(locator, &text) != KEYLOCATOR_SUCCESS) {
    abort();  // everything that reads can be written
  }
  std::string copy = text;
  Util_ZeroFreeString(text);
  return copy;
}

bool HandOutPhrase(KeyLocatorContext *, void *, const KeyLocatorIndirect *indirect, char **text,
                   size_t *length) {
  if (indirect->type != KEYLOCATOR_TYPE_PHRASE) {
    return false;
  }
  *text = Util_MustStrdup(kPassPhrase);
  *length = strlen(kPassPhrase);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  KeyLocator *locator = nullptr;
  if (KeyLocator_Import(text.c_str(), &locator) != KEYLOCATOR_SUCCESS) {
    if (locator != nullptr) {
      abort();
    }
    return 0;
  }
  KeyLocator *again = nullptr;
  if (KeyLocator_Import(Export(locator).c_str(), &again) != KEYLOCATOR_SUCCESS ||
      !FuzzLocator::Same(again, locator)) {
    abort();
  }
  KeyLocator_Free(again);
  KeyLocator *copy = nullptr;
  if (KeyLocator_Copy(locator, &copy) != KEYLOCATOR_SUCCESS || !FuzzLocator::Same(copy, locator)) {
    abort();
  }

  KeyLocatorContext *context = KeyLocatorContext_Create(false, HandOutPhrase, nullptr);
  CryptoKey *key = nullptr;
  KeyLocatorError err =
      KeyLocator_FollowExtract(context, locator, false, HandOutPhrase, nullptr, &key);
  if ((err == KEYLOCATOR_SUCCESS) != (key != nullptr) || !FuzzLocator::Same(copy, locator)) {
    abort();  // following works on a copy
  }
  CryptoKey_Free(key);
  KeyLocatorContext_Destroy(context);
  KeyLocator_Free(copy);
  KeyLocator_Free(locator);
  return 0;
}
