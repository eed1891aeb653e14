/* Reading the dictionary file form: byte-order mark and line splitting. */
#include "dict/dictll.h"

#include <cstdint>
#include <cstdlib>

#include "misc/growBuf.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool EndsName(char c) {
  return c == '\0' || IsBlank(c) || c == '#' || c == '=';
}

bool EndsBareValue(char c) {
  // Unlike in a name, '=' does not end a bare value: a = b=c gives the value b=c.
  return c == '\0' || IsBlank(c) || c == '#';
}

size_t SkipBlanks(const char *line, size_t length, size_t i) {
  while (i < length && IsBlank(line[i])) {
    i++;
  }
  return i;
}

}  // namespace

bool DictLL_ReadUTF8BOM(FILE *stream) {
  static const unsigned char kMark[3] = {0xEF, 0xBB, 0xBF};
  unsigned char head[3];
  if (fread(head, 1, sizeof head, stream) == sizeof head && head[0] == kMark[0] &&
      head[1] == kMark[1] && head[2] == kMark[2]) {
    return true;
  }
  // The bytes taken for the test are the start of the first line. Rewinding also clears the
  // end-of-file state that a file shorter than three bytes leaves behind.
  rewind(stream);
  return false;
}

// For the line a = "x|22y" # note, the name is a and the value x"y: the escape is decoded only
// after the closing quote is found, so an escaped quote does not end the value.
bool DictLL_UnmarshalLine(const char *line, size_t length, char **name, char **value) {
  size_t i = SkipBlanks(line, length, 0);
  size_t nameStart = i;
  while (i < length && !EndsName(line[i])) {
    i++;
  }
  size_t nameEnd = i;
  i = SkipBlanks(line, length, i);
  if (nameEnd == nameStart || i == length || line[i] != '=') {
    return false;
  }
  i = SkipBlanks(line, length, i + 1);
  size_t valueStart;
  size_t valueEnd;
  if (i < length && line[i] == '"') {
    valueStart = ++i;
    while (i < length && line[i] != '"' && line[i] != '\0') {
      i++;
    }
    if (i == length || line[i] != '"') {
      return false;
    }
    // The value ends before the quote, while the scan goes on after it.
    valueEnd = i++;
  } else {
    valueStart = i;
    while (i < length && !EndsBareValue(line[i])) {
      i++;
    }
    valueEnd = i;
  }
  i = SkipBlanks(line, length, i);
  // Only a comment may follow the value, so a = b c is rejected as a whole.
  if (i < length && line[i] != '#') {
    return false;
  }
  // Nothing is allocated before this point, so every false return above leaves no memory to free.
  char *decoded = HexEscape_Decode('|', line + valueStart, valueEnd - valueStart, nullptr);
  VERIFY(decoded != nullptr);
  *name = Util_MustStrndup(line + nameStart, nameEnd - nameStart);
  *value = decoded;
  return true;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  size_t length;
  int rc = Util_ReadLineFromFile(stream, line, 0, &length);
  if (rc != UTIL_READLINE_LINE) {
    return rc == UTIL_READLINE_EOF ? DICTLL_EOF : DICTLL_ERROR;
  }
  // The result is not needed: a line that is no entry leaves the name NULL, which is how the
  // caller tells.
  DictLL_UnmarshalLine(*line, length, name, value);
  return DICTLL_LINE;
}
