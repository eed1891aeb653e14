/*
 * What the store and the file reader of the dictionary share: the records and the few operations
 * both use. Entries are kept in insertion order in a list and found through a case-insensitive
 * index whose keys are the entries' own names.
 */
#pragma once

#include <cstdint>

#include "dict/dictionary.h"
#include "misc/msgList.h"

struct HashTable;

struct DictEntry {
  DictEntry *next;
  char *name;
  int32_t type;
  union {
    char *text;  // DICT_ANY and DICT_STRING
    bool flag;
    int32_t int32;
    double real;
    int64_t int64;
  } value;
  bool isDefault;   // created by a request with a non-trivial default; not counted
  char *textCache;  // last text form of a non-text value
};

struct Dictionary {
  DictEntry *first;
  DictEntry **tail;  // where the next entry is linked
  HashTable *index;
  UnicodeEncoding encoding;  // UNICODE_ENCODING_UNKNOWN while none is known
  const char *fileName;      // while a file is read, for messages
  int32_t lineNumber;        // while a file is read: the current line, for messages
  bool encodingLineSeen;     // while a file is read
};

inline bool DictionaryIsTextType(int32_t type) {
  return type == DICT_ANY || type == DICT_STRING;
}

DictEntry *DictionaryFind(const Dictionary *dict, const char *name);
/* Links a new entry that takes over `name` and `text` (an untyped value, or a text value). */
DictEntry *DictionaryAddEntry(Dictionary *dict, char *name, int32_t type, char *text);
/* `bytes` of the escaped form messages show of names, values and lines; a new text. */
char *DictionaryEscape(const char *bytes, size_t length);
/* Sets the encoding (UNICODE_ENCODING_DEFAULT: the current code page), converting every text
 * stored so far; false with a message when it is unknown, differs from the one set, or a text is
 * not valid in it. */
bool DictionarySetEncoding(Dictionary *dict, UnicodeEncoding encoding, MsgList **msgs);
/* The same for an encoding name from an encoding line. */
bool DictionarySetEncodingName(Dictionary *dict, const char *name, MsgList **msgs);

/*
 * Adds a message in the form that fits what is known of the place: with the file name and the
 * line number, with the file name only, or without either; the place arguments come first.
 */
template <typename... Args>
void DictionaryAppendPlaced(const Dictionary *dict, MsgList **msgs, const char *withLine,
                            const char *noLine, const char *noFile, Args... args) {
  if (dict->fileName == nullptr) {
    MsgList_Append(msgs, noFile, args...);
  } else if (dict->lineNumber == 0) {
    MsgList_Append(msgs, noLine, dict->fileName, args...);
  } else {
    MsgList_Append(msgs, withLine, dict->fileName, dict->lineNumber, args...);
  }
}
