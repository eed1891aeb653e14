/*
 * Key safe text on arbitrary bytes, as a descriptor or an encrypted object stores it. A safe that
 * imports must export, and its text and a clone's must read as locators equal to the input's. It is then unlocked under a ring of the fixed key and the fixed password: unlocked
 * data sealed again under that ring must unlock to the same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzKey.h"
#include "fuzzLocator.h"
#include "keySafe/keySafe.h"
#include "misc/util.h"

namespace {

KeySafeUserRing *ring = nullptr;

std::string Export(const KeySafe *safe) {
  char *text = nullptr;
  size_t length = 0;
  if (KeySafe_Export(safe, &text, &length) != KEYSAFE_SUCCESS || strlen(text) + 1 != length) {
    abort();  // everything that reads can be written
  }
  std::string copy = text;
  Util_ZeroFreeString(text);
  return copy;
}

/* Whether the safe's text reads as the same locator as the text. */
bool SameLocator(const KeySafe *safe, const std::string &text) {
  KeyLocator *expected = nullptr;
  KeyLocator *actual = nullptr;
  bool same = KeyLocator_Import(text.c_str(), &expected) == KEYLOCATOR_SUCCESS &&
              KeyLocator_Import(Export(safe).c_str(), &actual) == KEYLOCATOR_SUCCESS &&
              FuzzLocator::Same(expected, actual);
  KeyLocator_Free(expected);
  KeyLocator_Free(actual);
  return same;
}

/* The data of the safe unlocked under the ring, or false when it stays locked. */
bool Unlock(KeySafe *safe, std::string *data) {
  if (KeySafe_Unlock(nullptr, safe, ring) != KEYSAFE_SUCCESS) {
    return false;
  }
  const uint8_t *bytes = nullptr;
  size_t size = 0;
  if (KeySafe_GetData(safe, &bytes, &size) != KEYSAFE_SUCCESS || bytes[size] != '\0') {
    abort();  // an unlocked safe's data reads as a text
  }
  data->assign(reinterpret_cast<const char *>(bytes), size);
  return true;
}

void CheckResealed(const std::string &data) {
  KeySafe *sealed = nullptr;
  if (KeySafe_SealData(ring, data.data(), data.size(), &sealed) != KEYSAFE_SUCCESS) {
    abort();
  }
  std::string text = Export(sealed);
  KeySafe_Destroy(sealed);
  KeySafe *again = nullptr;
  std::string unlocked;
  if (KeySafe_Import(text.data(), text.size(), &again) != KEYSAFE_SUCCESS ||
      !Unlock(again, &unlocked) || unlocked != data) {
    abort();
  }
  KeySafe_Destroy(again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
      KeySafeUserRing_AddKey(ring, FuzzKey_Get()) != KEYSAFE_SUCCESS ||
      KeySafeUserRing_AddPassword(ring, "fuzz-password", "AES-128") != KEYSAFE_SUCCESS) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KeySafe *safe = nullptr;
  if (KeySafe_Import(reinterpret_cast<const char *>(data), size, &safe) != KEYSAFE_SUCCESS) {
    if (safe != nullptr) {
      abort();
    }
    return 0;
  }
  std::string first = Export(safe);
  KeySafe *again = nullptr;
  KeySafe *clone = nullptr;
  if (KeySafe_Import(first.data(), first.size(), &again) != KEYSAFE_SUCCESS ||
      !SameLocator(again, first) || KeySafe_Clone(safe, &clone) != KEYSAFE_SUCCESS ||
      !SameLocator(clone, first)) {
    abort();
  }
  KeySafe_Destroy(again);
  KeySafe_Destroy(clone);
  std::string unlocked;
  if (Unlock(safe, &unlocked)) {
    CheckResealed(unlocked);
  }
  KeySafe_Destroy(safe);
  return 0;
}
