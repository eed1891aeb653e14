/* Strings and text pieces shared by the descriptor composers. */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kestor/descriptorInt.h"
#include "log/log.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

// Encodes the strings that go into a descriptor text and appends formatted pieces to the growing
// buffer. The strings of one descriptor share one encoding, so DescriptorEncodeString reports OK,
// FAILED or UPGRADE for a single string, and DescriptorEncodeStrings runs the whole array and, on
// an UPGRADE, starts again in UTF-8. Encoded copies belong to the caller, who releases them with
// DescriptorFreeStrings. A null text is a success with a null result.
DescriptorEncodeResult DescriptorEncodeString(const char *text, UnicodeEncoding encoding,
                                              char **out, const char *upgradeFormat) {
  *out = nullptr;
  if (text == nullptr) {
    return DESCRIPTOR_ENCODE_OK;
  }
  bool utf8 =
      Unicode_CheckBuffer(text, static_cast<ptrdiff_t>(strlen(text)), UNICODE_ENCODING_UTF8);
  if (encoding == UNICODE_ENCODING_UTF8) {
    if (!utf8) {
      LogInfo("KESTOR-DSCPTR: '%s' is not in internally used utf-8 encoding.\n", text);
      return DESCRIPTOR_ENCODE_FAILED;
    }
    *out = Util_MustStrdup(text);
    return DESCRIPTOR_ENCODE_OK;
  }
  if (utf8 && Unicode_CanEncode(text, encoding)) {
    size_t length = 0;
    auto *encoded = static_cast<char *>(Unicode_EncodeAlloc(text, encoding, -1, &length));
    /* A text line cannot hold a zero byte (wide encodings): such an encoding does not fit. */
    if (encoded != nullptr && memchr(encoded, '\0', length) == nullptr) {
      *out = encoded;
      return DESCRIPTOR_ENCODE_OK;
    }
    free(encoded);
  }
  if (utf8) {
    LogInfo(upgradeFormat, text);
    return DESCRIPTOR_ENCODE_UPGRADE;
  }
  LogInfo("KESTOR-DSCPTR: '%s' is not in internally using utf-8 encoding after upgrade.\n", text);
  return DESCRIPTOR_ENCODE_FAILED;
}

namespace {

/* One pass over the strings; *upgrade when one needs UTF-8. */
KestorError EncodeAll(DescriptorString *strings, size_t count, UnicodeEncoding encoding,
                      const char *upgradeFormat, bool *upgrade) {
  *upgrade = false;
  // The pass goes on after an upgrade, since a later string that is not UTF-8 must still fail the
  // whole call.
  for (size_t i = 0; i < count; i++) {
    DescriptorEncodeResult result =
        DescriptorEncodeString(strings[i].text, encoding, &strings[i].encoded, upgradeFormat);
    if (result == DESCRIPTOR_ENCODE_FAILED) {
      LogInfo(strings[i].failFormat, strings[i].text, Unicode_EncodingEnumToName(encoding));
      return Kestor_ComposeError(KESTOR_ENCODING, 0);
    }
    *upgrade = *upgrade || result == DESCRIPTOR_ENCODE_UPGRADE;
  }
  return KESTOR_SUCCESS;
}

}  // namespace

// A failed pass leaves the copies made before the failing string in place, so the caller frees the
// array on error too. *encoding goes in as the wish and comes out as the encoding really used.
KestorError DescriptorEncodeStrings(DescriptorString *strings, size_t count,
                                    UnicodeEncoding *encoding, const char *upgradeFormat,
                                    const char *upgradedLine) {
  bool upgrade = false;
  KestorError error = EncodeAll(strings, count, *encoding, upgradeFormat, &upgrade);
  if (error == KESTOR_SUCCESS && upgrade) {
    DescriptorFreeStrings(strings, count);
    if (upgradedLine != nullptr) {
      LogInfo("%s", upgradedLine);
    }
    *encoding = UNICODE_ENCODING_UTF8;
    // This pass cannot ask for another upgrade: in UTF-8 a string is either copied or refused.
    error = EncodeAll(strings, count, *encoding, upgradeFormat, &upgrade);
  }
  return error;
}

void DescriptorFreeStrings(DescriptorString *strings, size_t count) {
  for (size_t i = 0; i < count; i++) {
    free(strings[i].encoded);
    strings[i].encoded = nullptr;
  }
}

// No error is returned: a failed format or append trips VERIFY instead.
void DescriptorAppendF(GrowBuf *out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  char *text = Str_AllocFormatV(&length, format, args);
  va_end(args);
  VERIFY(text != nullptr);
  VERIFY(GrowBuf_Append(out, text, length));
  free(text);
}

void DescriptorAppendChangeTrack(GrowBuf *out, const char *changeTrackPath) {
  if (changeTrackPath != nullptr) {
    DescriptorAppendF(out, "\n# Change Tracking File\nchangeTrackPath=\"%s\"\n", changeTrackPath);
  }
}
