/*
 * Flat extent lines: the text after a line's access word, sector count and keyword, read into a
 * file name and an offset, and written back. A quoted name runs to the last quote of the line;
 * unquoted fields are '|'-escaped ('|', line feed, '"', blank and tab).
 */
#include "kestor/flatExtentInt.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kEscape = '|';

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

/* The next blank-separated field from *cursor, unescaped; NULL at the end of the text. */
char *NextField(const char **cursor) {
  const char *start = *cursor;
  while (IsBlank(*start)) {
    start++;
  }
  if (*start == '\0') {
    *cursor = start;
    return nullptr;
  }
  const char *end = start;
  while (*end != '\0' && !IsBlank(*end)) {
    end++;
  }
  *cursor = end;
  return HexEscape_Decode(kEscape, start, static_cast<size_t>(end - start), nullptr);
}

bool ParseOffset(const char *text, uint64_t *offset) {
  uint64_t value = 0;
  if (*text == '\0') {
    return false;
  }
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *offset = value;
  return true;
}

const uint32_t *EscapeSet() {
  static const uint32_t *const set = [] {
    static uint32_t flags[256] = {};
    for (unsigned char c : {'|', '\n', '"', ' ', '\t'}) {
      flags[c] = 1;
    }
    return flags;
  }();
  return set;
}

char *Escaped(const char *text) {
  char *out = HexEscape_Encode(kEscape, EscapeSet(), text, strlen(text), nullptr);
  VERIFY(out != nullptr);
  return out;
}

}  // namespace

KestorError FlatExtentParseExtentLine(const char *extentText, const char *descBasePath,
                                      char **fileName, uint64_t *offset, uint32_t openFlags) {
  const char *reason = nullptr;
  char *name = nullptr;
  char *fields[3] = {};
  const char *cursor = extentText;
  const char *firstQuote = strchr(extentText, '"');
  if (firstQuote != nullptr) {
    const char *lastQuote = strrchr(extentText, '"');
    if (lastQuote == firstQuote) {
      reason = "Missing double-quote after file path";
    } else {
      name = Util_MustStrndup(firstQuote + 1, static_cast<size_t>(lastQuote - firstQuote - 1));
      cursor = lastQuote + 1;
    }
  } else {
    name = NextField(&cursor);
  }
  for (char *&field : fields) {
    if (reason == nullptr) {
      field = NextField(&cursor);
    }
  }
  if (reason == nullptr && name == nullptr) {
    reason = "Missing file path";
  } else if (reason == nullptr && fields[0] == nullptr) {
    reason = "Missing offset";
  } else if (reason == nullptr && !ParseOffset(fields[0], offset)) {
    reason = "Invalid offset";
  } else if (reason == nullptr && fields[1] != nullptr &&
             strcmp(fields[1], "partitionUUID") == 0) {
    if (fields[2] == nullptr) {
      reason = "Missing partition UUID";
    } else if ((openFlags & OPEN_NOIO) == 0) {
      char *drive = DeviceCreateHost_UniqueIDToDiskDevice(fields[2]);
      if (drive == nullptr) {
        LogInfo("KESTOR-FLAT  : Failed to convert UUID path %s to \\\\.\\PhysicalDriveX format\n",
                fields[2]);
        reason = "Failed to convert UUID path to \\\\.\\PhysicalDriveX format";
      } else {
        free(name);
        name = drive;
      }
    }
  }
  if (reason == nullptr && descBasePath != nullptr && descBasePath[0] != '\0' &&
      ObjLib_IsFileBackedPath(name) && !File_PathIsAbsolute(name)) {
    char *joined = Str_AllocFormatOrPanic(nullptr, "%s\\%s", descBasePath, name);
    free(name);
    name = joined;
  }
  for (char *field : fields) {
    free(field);
  }
  if (reason != nullptr) {
    LogInfo("KESTOR-FLAT  : %s: %s\n", "FlatExtentParseExtentLine", reason);
    free(name);
    return KESTOR_INVALIDDISK;
  }
  *fileName = name;
  return KESTOR_SUCCESS;
}

char *FlatExtentNameInDirectory(const char *name, const char *descBasePath) {
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(name, &dir, &base);
  bool inDir = descBasePath != nullptr && dir != nullptr && WinCrt_stricmp(dir, descBasePath) == 0;
  free(dir);
  if (inDir) {
    return base;
  }
  free(base);
  return Util_MustStrdup(name);
}

char *FlatExtentComposeLine(const char *prefix, const char *name, const char *descBasePath,
                            uint64_t offset, const char *suffix) {
  char *relative = FlatExtentNameInDirectory(name, descBasePath);
  char *written = strchr(relative, '\n') != nullptr
                      ? Escaped(relative)
                      : Str_AllocFormatOrPanic(nullptr, "\"%s\"", relative);
  free(relative);
  char *interfacePath =
      Kestor_IsPhysicalDrivePath(name) ? DeviceCreateHost_DiskDeviceToUniqueID(name) : nullptr;
  char *line = nullptr;
  if (interfacePath != nullptr) {
    char *escapedPath = Escaped(interfacePath);
    line = Str_AllocFormatOrPanic(nullptr, "%s%s %I64u partitionUUID %s%s", prefix, written,
                                  offset, escapedPath, suffix);
    free(escapedPath);
    free(interfacePath);
  } else {
    line = Str_AllocFormatOrPanic(nullptr, "%s%s %I64u%s", prefix, written, offset, suffix);
  }
  free(written);
  return line;
}

uint32_t FlatExtentLockRetries(uint32_t openFlags) {
  return (openFlags & 0x4000) != 0 ? 0 : kestorSettings.descriptorLockRetries;
}
