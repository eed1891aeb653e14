/* Code-point operations on UTF-8 text: counting, searching, cutting, comparing, joining. */
#include "unicode/unicode.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "misc/codeset.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

/* The text's code points, zero-terminated, with their count; invalid text stops the process. */
char32_t *DecodeOrStop(const char *text, const char *operation, UnicodeIndex *count) {
  char32_t *codePoints;
  if (!Codeset_Utf8ToUtf32(text, &codePoints)) {
    Panic("%s: invalid UTF8 string @ %p\n", operation, text);
  }
  UnicodeIndex n = 0;
  while (codePoints[n] != 0) {
    n++;
  }
  *count = n;
  return codePoints;
}

/*
 * Clamps a range to [0, count]: a negative length (or one running past the end) means to the
 * end, a start outside the text means the end.
 */
void ClampRange(UnicodeIndex count, UnicodeIndex *start, UnicodeIndex *length) {
  if (*start < 0 || *start > count) {
    *start = count;
  }
  if (*length < 0 || *length > count - *start) {
    *length = count - *start;
  }
}

UnicodeIndex FindInRange(const char *text, UnicodeIndex start, UnicodeIndex length,
                         const char *search, UnicodeIndex searchStart, UnicodeIndex searchLength,
                         bool last, const char *operation) {
  UnicodeIndex textCount;
  UnicodeIndex searchCount;
  char32_t *textCps = DecodeOrStop(text, operation, &textCount);
  char32_t *searchCps = DecodeOrStop(search, operation, &searchCount);
  ClampRange(textCount, &start, &length);
  ClampRange(searchCount, &searchStart, &searchLength);
  UnicodeIndex found = -1;
  if (length >= searchLength) {
    UnicodeIndex positions = length - searchLength + 1;
    size_t bytes = size_t(searchLength) * sizeof(char32_t);
    for (UnicodeIndex i = 0; i < positions; i++) {
      UnicodeIndex pos = last ? start + positions - 1 - i : start + i;
      if (memcmp(textCps + pos, searchCps + searchStart, bytes) == 0) {
        found = pos;
        break;
      }
    }
  }
  free(textCps);
  free(searchCps);
  return found;
}

/* The code point at the first differing unit: a surrogate pair counts as its combined value. */
char32_t CodePointAt(const char16_t *units, size_t i, char16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
    return 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
  }
  return unit;
}

}  // namespace

UnicodeIndex Unicode_CodePointCount(const char *text) {
  return Codeset_Utf8CodePointCount(text);
}

UnicodeIndex Unicode_FindSubstrInRange(const char *text, UnicodeIndex start, UnicodeIndex length,
                                       const char *search, UnicodeIndex searchStart,
                                       UnicodeIndex searchLength) {
  return FindInRange(text, start, length, search, searchStart, searchLength, false,
                     "Unicode_FindSubstrInRange");
}

UnicodeIndex Unicode_FindLastSubstrInRange(const char *text, UnicodeIndex start,
                                           UnicodeIndex length, const char *search,
                                           UnicodeIndex searchStart, UnicodeIndex searchLength) {
  return FindInRange(text, start, length, search, searchStart, searchLength, true,
                     "Unicode_FindLastSubstrInRange");
}

char *Unicode_Substr(const char *text, UnicodeIndex start, UnicodeIndex length) {
  UnicodeIndex count;
  char32_t *codePoints = DecodeOrStop(text, "Unicode_Substr", &count);
  ClampRange(count, &start, &length);
  codePoints[start + length] = 0;
  char *result;
  Codeset_Utf32ToUtf8(codePoints + start, &result);
  free(codePoints);
  return result;
}

int Unicode_CompareSpans(const char *textA, UnicodeIndex startA, UnicodeIndex lengthA,
                         const char *textB, UnicodeIndex startB, UnicodeIndex lengthB,
                         bool ignoreCase) {
  bool wholeA = startA == 0 && lengthA == -1;
  bool wholeB = startB == 0 && lengthB == -1;
  char *cutA = wholeA ? nullptr : Unicode_Substr(textA, startA, lengthA);
  char *cutB = wholeB ? nullptr : Unicode_Substr(textB, startB, lengthB);
  bool cutFailed = (!wholeA && cutA == nullptr) || (!wholeB && cutB == nullptr);
  char16_t *a = cutFailed ? nullptr : Unicode_ToUtf16(wholeA ? textA : cutA);
  char16_t *b = cutFailed ? nullptr : Unicode_ToUtf16(wholeB ? textB : cutB);
  int result = -1;
  for (size_t i = 0; a != nullptr && b != nullptr; i++) {
    char16_t unitA = ignoreCase ? Unicode_SimpleFold(a[i]) : a[i];
    char16_t unitB = ignoreCase ? Unicode_SimpleFold(b[i]) : b[i];
    if (unitA != unitB) {
      result = CodePointAt(a, i, unitA) < CodePointAt(b, i, unitB) ? -1 : 1;
      break;
    }
    if (unitA == 0) {
      result = 0;
      break;
    }
  }
  free(a);
  free(b);
  free(cutA);
  free(cutB);
  return result;
}

char *Unicode_ConcatList(const char *first, ...) {
  if (first == nullptr) {
    return nullptr;
  }
  va_list args;
  va_start(args, first);
  size_t total = strlen(first);
  for (const char *t = va_arg(args, const char *); t != nullptr; t = va_arg(args, const char *)) {
    total += strlen(t);
  }
  va_end(args);
  auto *result = static_cast<char *>(Util_MustMalloc(total + 1));
  size_t used = strlen(first);
  memcpy(result, first, used);
  va_start(args, first);
  for (const char *t = va_arg(args, const char *); t != nullptr; t = va_arg(args, const char *)) {
    size_t n = strlen(t);
    memcpy(result + used, t, n);
    used += n;
  }
  va_end(args);
  result[used] = '\0';
  return result;
}

char *Unicode_SpliceRange(const char *text, UnicodeIndex start, UnicodeIndex length,
                          const char *source, UnicodeIndex sourceStart, UnicodeIndex sourceLength) {
  char *head = Unicode_Substr(text, 0, start < 0 ? 0 : start);
  char *middle = Unicode_Substr(source, sourceStart, sourceLength);
  // A negative length replaces everything from start on.
  UnicodeIndex tailStart = length < 0 || length > INT64_MAX - start ? -1 : start + length;
  char *tail = tailStart < 0 ? Util_MustStrdup("") : Unicode_Substr(text, tailStart, -1);
  char *result = head != nullptr && middle != nullptr && tail != nullptr
                     ? Unicode_ConcatList(head, middle, tail, nullptr)
                     : nullptr;
  free(head);
  free(middle);
  free(tail);
  return result;
}
