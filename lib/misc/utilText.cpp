/* Text utilities: tokens, unsigned numbers, byte sizes, prefixes and trimming. */
#include "misc/util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/* isspace of the "C" locale, which the Windows runtime keeps. */
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/* strtoul of the Windows runtime with errno cleared first; true unless it reported a range
 * error. */
bool ConvertUint32(const char *text, int base, uint32_t *value, char **end) {
  *WinCrt_errno() = 0;
  *value = WinCrt_strtoul(text, end, base);
  return *WinCrt_errno() != WINCRT_ERANGE;
}

}  // namespace

char *Util_NextToken(int32_t *index, const char *text, const char *delimiters) {
  size_t start = static_cast<size_t>(*index) + strspn(text + *index, delimiters);
  size_t length = strcspn(text + start, delimiters);
  *index = static_cast<int32_t>(start + length);
  if (text[start] == '\0') {
    return nullptr;
  }
  return Util_MustStrndup(text + start, length);
}

bool Util_ScanUint32(uint32_t *value, const char **cursor) {
  char *end = nullptr;
  uint32_t scanned = 0;
  if (!ConvertUint32(*cursor, 10, &scanned, &end) || end == *cursor) {
    return false;
  }
  *value = scanned;
  *cursor = end;
  return true;
}

bool Util_ParseUint32(uint32_t *value, const char *text) {
  char *end = nullptr;
  bool inRange = ConvertUint32(text, 0, value, &end);
  // The runtime negates a number after '-' in 32 bits, so "-1" would pass as 4294967295.
  const char *sign = text;
  while (IsSpace(*sign)) {
    sign++;
  }
  bool negative = *sign == '-' && *value != 0;
  return inRange && !negative && end != text && *end == '\0';
}

char *Util_FormatByteSize(uint64_t bytes) {
  struct Unit {
    uint64_t size;
    const char *pattern;
  };
  static const Unit kUnits[] = {
      {1ull << 40, "%s TB"},
      {1ull << 30, "%s GB"},
      {1ull << 20, "%s MB"},
      {1ull << 10, "%s KB"},
  };
  const char *pattern = bytes == 1 ? "%s byte" : "%s bytes";
  double value = static_cast<double>(bytes);
  uint32_t decimals = 0;
  for (const Unit &unit : kUnits) {
    if (bytes >= unit.size) {
      pattern = unit.pattern;
      value /= static_cast<double>(unit.size);
      decimals = 1;
      break;
    }
  }
  uint32_t whole = static_cast<uint32_t>(value + 0.5);
  if (std::fabs(value - whole) <= 0.01) {
    value = whole;
    decimals = 0;
  }
  char numberFormat[16];
  Str_FormatOrPanic(numberFormat, sizeof numberFormat, "%%.%uf", decimals);
  char number[64];
  Str_FormatOrPanic(number, sizeof number, numberFormat, value);
  return Str_AllocFormatOrPanic(nullptr, pattern, number);
}

size_t Util_LongestLine(const char *buffer, size_t length) {
  size_t longest = 0;
  size_t start = 0;
  while (start < length) {
    const void *feed = memchr(buffer + start, '\n', length - start);
    size_t end = feed != nullptr ? static_cast<size_t>(static_cast<const char *>(feed) - buffer) + 1
                                 : length;
    longest = end - start > longest ? end - start : longest;
    start = end;
  }
  return longest;
}

bool Util_HasPrefix(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool Util_HasPrefixNoCase(const char *text, const char *prefix) {
  for (size_t i = 0; prefix[i] != '\0'; i++) {
    if (WinCrt_tolower(static_cast<unsigned char>(text[i])) !=
        WinCrt_tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

char *Util_TrimDup(const char *text) {
  while (IsSpace(*text)) {
    text++;
  }
  size_t length = strlen(text);
  while (length > 0 && IsSpace(text[length - 1])) {
    length--;
  }
  return Util_MustStrndup(text, length);
}
