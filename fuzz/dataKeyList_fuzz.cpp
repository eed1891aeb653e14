/*
 * The data-key list text that an encrypted disk's key safe unlocks to, on arbitrary bytes: the
 * wrapped entries ("dataKey<n>.key" key text and "dataKey<n>.iv") are imported; the list's text
 * must import again to a list of as many keys whose text, read once more, is the same (an import
 * puts each entry at the front, so the text comes back after two rounds).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "crypto/cryptoDict.h"
#include "kestor/kestorDataKeyList.h"

namespace {

std::string Export(const KestorDataKeyList *list) {
  char *text = nullptr;
  size_t length = 0;
  if (KestorDataKeyListExport(list, &text, &length) != CRYPTO_ERROR_SUCCESS ||
      strlen(text) != length) {
    abort();
  }
  std::string copy(text, length);
  Crypto_ZeroFree(text, length + 1);
  return copy;
}

/* Imports the text into a new list: its text and the number of keys imported. */
std::string ReadBack(const std::string &text, uint32_t *count) {
  KestorDataKeyList *list = KestorDataKeyListCreate();
  *count = KestorDataKeyListImport(list, text.data(), text.size());
  std::string again = Export(list);
  KestorDataKeyListDestroy(list);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KestorDataKeyList *list = KestorDataKeyListCreate();
  KestorDataKeyListImport(list, reinterpret_cast<const char *>(data), size);
  std::string first = Export(list);
  KestorDataKeyListDestroy(list);
  uint32_t keys = 0;
  for (size_t at = first.find(".keyID="); at != std::string::npos;
       at = first.find(".keyID=", at + 1)) {
    keys++;
  }
  uint32_t count = 0;
  std::string second = ReadBack(first, &count);
  if (count != keys) {
    abort();  // every entry written has an identifier, a key and an IV that fit
  }
  if (ReadBack(second, &count) != first || count != keys) {
    abort();
  }
  return 0;
}
