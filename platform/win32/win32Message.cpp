/* System message texts of the Win32 stand-in. */
#include "win32/win32Message.h"

#include "win32/win32Memory.h"

#include <algorithm>
#include <cstring>

namespace {

// Serves system message texts from a constant table that pairs each code with its UTF-16 text.
// FormatMessageW first rejects the flags and languages the table cannot answer, then finds the
// text through Lookup, measures it with Length and copies it with its NUL. The copy goes to the
// caller's buffer or, on request, to a LocalAlloc block that the caller has to release with
// LocalFree. A failed call returns 0 with the last error set.
struct Message {
  DWORD code;
  const char16_t *text;
};

/* Windows' en-US texts, in code order. */
constexpr Message kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {18, u"There are no more files.\r\n"},
    {24, u"The program issued a command but the command length is incorrect.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {80, u"The file exists.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {317,
     u"The system cannot find message text for message number 0x%1 in the message file for "
     u"%2.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {995,
     u"The I/O operation has been aborted because of either a thread exit or an application "
     u"request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1336, u"The access control list (ACL) structure is invalid.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1338, u"The security descriptor structure is invalid.\r\n"},
    {1344, u"No more memory is available for security information updates.\r\n"},
    {1815, u"The specified resource language ID cannot be found in the image file.\r\n"},
    {0x80004002, u"No such interface supported\r\n"},
    {0x80004005, u"Unspecified error\r\n"},
    {0x80010106, u"Cannot change thread mode after it is set.\r\n"},
};

// Binary search, so the table has to stay sorted by ascending code; a row added out of order could
// hide itself or others. Codes compare as unsigned, which puts 0x80004002 after 1815.
const char16_t *Lookup(DWORD code) {
  const Message *end = kMessages + sizeof kMessages / sizeof kMessages[0];
  const Message *it =
      std::lower_bound(kMessages, end, code, [](const Message &m, DWORD c) { return m.code < c; });
  // lower_bound gives the first row whose code is not smaller, which need not be an equal one:
  // code 4 lands on the row of 5 and yields NULL. A code above the last row gives end, which must
  // be ruled out before it is dereferenced.
  return it != end && it->code == code ? it->text : nullptr;
}

// Counts char16_t units, with the closing "\r\n" but without the NUL.
size_t Length(const char16_t *text) {
  size_t n = 0;
  while (text[n] != 0) {
    n++;
  }
  return n;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, const void *, DWORD messageId, DWORD languageId, char16_t *buffer,
                     DWORD size, va_list *) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no message tables but the system's here
    return 0;
  }
  if (languageId != LANG_NEUTRAL && languageId != LANG_USER_DEFAULT && languageId != LANG_EN_US) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const char16_t *text = Lookup(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  size_t length = Length(text);
  char16_t *out = buffer;
  // In this mode buffer is really the address of a char16_t pointer, hence the cast below, and
  // size is a minimum instead of a limit. The text of code 5 has 19 units: size 0 allocates (19 +
  // 1) * 2 = 40 bytes, size 64 allocates 130.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    out = static_cast<char16_t *>(LocalAlloc(LMEM_FIXED, (std::max<size_t>(length, size) + 1) * 2));
    // LocalAlloc has already set the last error.
    if (out == nullptr) {
      return 0;
    }
    *reinterpret_cast<char16_t **>(buffer) = out;
  } else if (buffer == nullptr || size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Inserts such as the %1 in the text of 317 are copied as they stand; the argument list is not
  // read.
  std::memcpy(out, text, (length + 1) * sizeof(char16_t));
  return static_cast<DWORD>(length);
}
