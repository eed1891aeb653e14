/* Reading dictionary files: lines, encoding lines and the conversion of values to UTF-8. */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "dict/dictionaryInt.h"
#include "dict/dictll.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/codeset.h"
#include "misc/utf8Posix.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/* More duplicates than this in one file end the read. */
constexpr int32_t kMaxDuplicates = 100;

// A line with one of these names sets the encoding of the whole dictionary and is not stored as an
// entry. Names are compared whole and without regard to case.
const char *const kEncodingNames[] = {"config.encoding", "preferences.encoding", "vmlist.encoding",
                                      "snapshot.encoding", ".encoding"};

// The verdict on one line. It separates failures that let the rest of the file be read, so that
// further problems are reported too, from those that end the read at once.
enum class LineResult {
  Accepted,
  Counted,  // a duplicate or a failed encoding line: reading goes on, the load fails
  // Syntax errors, names outside ASCII and values not valid in the known encoding end here.
  Stop,
};

bool IsEncodingName(const char *name) {
  for (const char *encodingName : kEncodingNames) {
    if (WinCrt_stricmp(name, encodingName) == 0) {
      return true;
    }
  }
  return false;
}

bool IsCommentLine(const char *line) {
  // Skips the same blanks as the line splitter, so an empty line, a line of blanks and an indented
  // '#' all count as comments.
  line += strspn(line, " \t");
  return *line == '\0' || *line == '#';
}

bool IsAscii(const char *text) {
  for (; *text != '\0'; text++) {
    // The cast matters where char is signed: the byte 0xE9 would then be -23 and pass as less than
    // 0x80.
    if (static_cast<unsigned char>(*text) >= 0x80) {
      return false;
    }
  }
  return true;
}

void ReportBadValue(const Dictionary *dict, MsgList **msgs, const char *value, const char *name,
                    UnicodeEncoding encoding) {
  // The value is known not to be valid text in the encoding, so only its escaped form goes into
  // the message. That copy holds the value's content and is zeroed when freed, like the value
  // itself.
  char *escaped = DictionaryEscape(value, strlen(value));
  DictionaryAppendPlaced(dict, msgs,
                         "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" "
                         "for variable \"%s\" is not valid in encoding \"%s\".\n",
                         "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" "
                         "for variable \"%s\" is not valid in encoding \"%s\".\n",
                         "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable "
                         "\"%s\" is not valid in encoding \"%s\".\n",
                         escaped, name, Unicode_EncodingEnumToName(encoding));
  Util_ZeroFreeString(escaped);
}

/* One line read from the file; takes over `name` and `value` (NULL for other lines). */
LineResult DictionaryParseReadLine(Dictionary *dict, const char *line, char *name, char *value,
                                   MsgList **msgs) {
  // The order of the tests below matters. Encoding names come before the '.' test, which would
  // otherwise swallow ".encoding", and before the duplicate test, so a repeated encoding line is
  // judged by DictionarySetEncoding: the same encoding again is accepted, a different one is
  // counted as a failure.
  LineResult result = LineResult::Accepted;
  if (name == nullptr) {
    if (!IsCommentLine(line)) {
      char *escaped = DictionaryEscape(line, strlen(line));
      // The text of the line goes to the log only; the caller's message gives just the place.
      LogInfo("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", escaped);
      Util_ZeroFreeString(escaped);
      DictionaryAppendPlaced(
          dict, msgs,
          "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax error.\n",
          "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
          "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
      result = LineResult::Stop;
    }
  } else if (IsEncodingName(name)) {
    // Set even when the name turns out to be unsupported. It keeps DictionaryLoad from applying
    // the default encoding over the file's own choice.
    dict->encodingLineSeen = true;
    if (!DictionarySetEncodingName(dict, value, msgs)) {
      result = LineResult::Counted;
    }
  } else if (name[0] == '.') {
    // Other names with a leading dot are logged and dropped. The result stays Accepted, so such a
    // line does not make the load fail.
    LogInfo("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
            dict->fileName, dict->lineNumber, name);
  } else if (DictionaryFind(dict, name) != nullptr) {
    // The first definition wins. After a = "1", a line A = "2" is reported and dropped, because
    // the lookup ignores case, and the entry keeps "1".
    DictionaryAppendPlaced(dict, msgs,
                           "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable "
                           "\"%s\" is already defined.\n",
                           "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable "
                           "\"%s\" is already defined.\n",
                           "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
                           "defined.\n",
                           name);
    result = LineResult::Counted;
  } else if (!IsAscii(name)) {
    char *escaped = DictionaryEscape(name, strlen(name));
    MsgList_Append(msgs,
                   "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: Variable \"%s\" is "
                   "not valid ASCII.\n",
                   dict->fileName, dict->lineNumber, escaped);
    Util_ZeroFreeString(escaped);
    result = LineResult::Stop;
  } else if (dict->encoding == UNICODE_ENCODING_UNKNOWN) {
    // No encoding is known yet, so the bytes are stored as read; DictionarySetEncoding checks and
    // converts them once an encoding line or the end of the file settles it. The entry now owns
    // both texts, hence the return that skips the frees at the end.
    DictionaryAddEntry(dict, name, DICT_ANY, value);
    return result;
  } else if (!Unicode_CheckBuffer(value, strlen(value), dict->encoding)) {
    ReportBadValue(dict, msgs, value, name, dict->encoding);
    result = LineResult::Stop;
  } else {
    // The encoding is already known, so the value is converted at once. The entry takes over the
    // name and the converted copy, which leaves only the raw value to free here.
    DictionaryAddEntry(dict, name, DICT_ANY,
                       Unicode_AllocWithLength(value, strlen(value), dict->encoding));
    Util_ZeroFreeString(value);
    return result;
  }
  // Reached by the paths that stored nothing. For comment lines and syntax errors both pointers
  // are NULL.
  Util_ZeroFreeString(name);
  Util_ZeroFreeString(value);
  return result;
}

bool DictionaryReadLines(Dictionary *dict, FILE *stream, MsgList **msgs) {
  int32_t counted = 0;
  for (;;) {
    // Counted before the read, so the first line is number 1 and a read error names the line that
    // could not be read.
    dict->lineNumber++;
    char *line;
    char *name;
    char *value;
    int rc = DictLL_ReadLine(stream, &line, &name, &value);
    if (rc == DICTLL_EOF) {
      break;
    }
    if (rc == DICTLL_ERROR) {
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                     dict->fileName, dict->lineNumber, Err_LastErrorText());
      return false;
    }
    LineResult result = DictionaryParseReadLine(dict, line, name, value, msgs);
    // The name and value now belong to the parser or to an entry; the line itself is still owned
    // here and must be freed before any of the returns below.
    Util_ZeroFreeString(line);
    if (result == LineResult::Stop) {
      return false;
    }
    // Only Counted lines raise the count. The 100th still lets reading go on and the 101st ends
    // it.
    if (result == LineResult::Counted && ++counted > kMaxDuplicates) {
      LogInfo("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
              "DictionaryReadLines", dict->fileName, dict->lineNumber);
      return false;
    }
  }
  // One duplicate or one failed encoding line is enough to fail the load, though the entries read
  // stay in the dictionary.
  return counted == 0;
}

/* Opens the file and checks that it is one; false with the message of what failed. */
FILE *DictionaryOpen(const char *path, MsgList **msgs) {
  FILE *stream = Utf8Posix_Fopen(path, "r");
  if (stream == nullptr) {
    // The error text is fetched before the log call, which could itself change the last error.
    const char *error = Err_LastErrorText();
    LogInfo("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", path, error);
    MsgList_Append(msgs, "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                   path, error);
    return nullptr;
  }
  DWORD attributes = Win32U_GetFileAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const char *error = Err_LastErrorText();
    LogInfo("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad", path,
            error);
    MsgList_Append(msgs,
                   "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about file "
                   "\"%s\": %s.\n",
                   path, error);
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    LogInfo("%s: \"%s\" is a directory.\n", "DictionaryLoad", path);
    MsgList_Append(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
  } else {
    // The only way out with an open stream; both failure branches above fall through to the close
    // below.
    return stream;
  }
  fclose(stream);
  return nullptr;
}

void ReportUnknownEncoding(const Dictionary *dict, MsgList **msgs, const char *name) {
  DictionaryAppendPlaced(
      dict, msgs,
      "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies a "
      "character encoding (%s) that is not supported.\n",
      "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character "
      "encoding \"%s\" is not supported.\n",
      "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" is "
      "not supported.\n",
      name);
}

}  // namespace

bool DictionarySetEncoding(Dictionary *dict, UnicodeEncoding encoding, MsgList **msgs) {
  // Turns UNICODE_ENCODING_DEFAULT into a concrete encoding, so that the comparisons below and the
  // value stored at the end never deal with the placeholder.
  UnicodeEncoding resolved = Unicode_ResolveEncoding(encoding);
  if (!Unicode_EncodingInRange(resolved)) {
    ReportUnknownEncoding(dict, msgs, Codeset_CurrentCodeSetName());
    return false;
  }
  if (dict->encoding == resolved) {
    // Converting again would read texts that are already UTF-8 as if they were still in the file's
    // encoding.
    return true;  // already converted
  }
  if (dict->encoding != UNICODE_ENCODING_UNKNOWN) {
    DictionaryAppendPlaced(dict, msgs,
                           "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has "
                           "encoding \"%s\".\n",
                           "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\" already has "
                           "encoding \"%s\".\n",
                           "@&!*@*@(msg.dictionary.hasEncodingNoFile)The dictionary already has "
                           "encoding \"%s\".\n",
                           Unicode_EncodingEnumToName(dict->encoding));
    return false;
  }
  /* All or nothing: every text is checked before the first is converted. */
  for (DictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    // Entries typed as numbers or booleans hold no text in the union, so their storage must not be
    // read as a pointer. A DICT_STRING value may also be NULL.
    const char *text = DictionaryIsTextType(entry->type) ? entry->value.text : nullptr;
    if (text != nullptr && !Unicode_CheckBuffer(text, strlen(text), resolved)) {
      ReportBadValue(dict, msgs, text, entry->name, resolved);
      return false;
    }
  }
  for (DictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    char *text = DictionaryIsTextType(entry->type) ? entry->value.text : nullptr;
    if (text != nullptr) {
      // The old text is the source of the conversion, so it is freed only afterwards. For example,
      // a raw byte 0xE9 read as windows-1252 becomes the two bytes 0xC3 0xA9.
      entry->value.text = Unicode_AllocWithLength(text, strlen(text), resolved);
      Util_ZeroFreeString(text);
    }
  }
  // Set last, once every text is converted. From here on DictionaryParseReadLine converts each new
  // value as it arrives.
  dict->encoding = resolved;
  return true;
}

bool DictionarySetEncodingName(Dictionary *dict, const char *name, MsgList **msgs) {
  UnicodeEncoding encoding = Unicode_LookupEncoding(name);
  // Tested here as well, so that the message shows the name written in the file; the test in
  // DictionarySetEncoding would report the current code set's name instead.
  if (!Unicode_EncodingInRange(encoding)) {
    ReportUnknownEncoding(dict, msgs, name);
    return false;
  }
  return DictionarySetEncoding(dict, encoding, msgs);
}

bool DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst,
                    UnicodeEncoding defaultEncoding, MsgList **msgs) {
  if (path == nullptr) {
    if (clearFirst) {
      Dictionary_Clear(dict);
    }
    return true;
  }
  bool isStdin = strcmp(path, "-") == 0;
  // The file is opened before anything is cleared, so a path that cannot be opened leaves the
  // dictionary as it was.
  FILE *stream = isStdin ? stdin : DictionaryOpen(path, msgs);
  if (stream == nullptr) {
    return false;
  }
  if (clearFirst) {
    Dictionary_Clear(dict);
  }
  // A borrowed pointer, valid for this call only. It is reset at the end, after which messages
  // about this dictionary take the form without a place.
  dict->fileName = isStdin ? "<stdin>" : path;
  dict->lineNumber = 0;
  dict->encodingLineSeen = false;
  // Standard input is never tested for a mark, because the test may have to rewind the stream and
  // a pipe cannot go back.
  bool marked = !isStdin && DictLL_ReadUTF8BOM(stream);
  bool ok = DictionaryReadLines(dict, stream, msgs);
  // Without an encoding line, the values of a freshly cleared dictionary are still raw bytes and
  // get their encoding here.
  if (ok && !dict->encodingLineSeen) {
    bool set = false;
    // The mark suggests UTF-8, so that is tried before the default. When the default is UTF-8
    // already, the call below does the same work.
    if (marked && Unicode_ResolveEncoding(defaultEncoding) != UNICODE_ENCODING_UTF8) {
      set = DictionarySetEncoding(dict, UNICODE_ENCODING_UTF8, msgs);
      if (!set && msgs != nullptr) {
        // The failed attempt is not final, so its messages are dropped. It converted nothing, and
        // the default encoding starts from the same raw bytes.
        MsgList_Destroy(*msgs);
        *msgs = nullptr;
      }
    }
    // With clearFirst false, the dictionary may already have an encoding from an earlier load. The
    // default must then resolve to that same one, or the load fails.
    if (!set && !DictionarySetEncoding(dict, defaultEncoding, msgs)) {
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.badDefaultEncoding)An error occurred while decoding "
                     "file \"%s\" using the default character encoding.\n",
                     dict->fileName);
      ok = false;
    }
  }
  dict->fileName = nullptr;
  dict->lineNumber = 0;
  // stdin belongs to the process and stays open for others.
  if (!isStdin) {
    fclose(stream);
  }
  return ok;
}

bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **msgs) {
  return DictionaryLoad(dict, path, true, UNICODE_ENCODING_DEFAULT, msgs);
}
