/*
 * Dictionaries: typed name/value stores with case-insensitive names, read from text files of
 * lines name = "value" (the preference files, the feature-switch file) and consulted by name with
 * a typed default.
 *
 * Entries read from a file are untyped text until the first typed request, which parses the text
 * once and fixes the entry's type. From then on a request of another type answers with its
 * default and a message, never with the entry's storage read as that type; text requests answer
 * with the value's text form whatever the type. Every text a dictionary lets go of is overwritten
 * with zeros first.
 *
 * Ownership: the dictionary owns its entries, their names, values and text caches. Addresses that
 * Dictionary_Get and Dictionary_LookupText return stay valid until the dictionary is changed
 * (a put, a request that types or creates an entry, a text lookup of the same entry, a clear).
 * Concurrency: none; the owner serialises every call on one dictionary.
 */
#pragma once

#include <cstdint>

#include "unicode/unicode.h"

struct Dictionary;
struct MsgList;

/* Entry types; the value storage of each is named beside it. */
enum : int32_t {
  DICT_ANY = 0,       // untyped text read from a file (char *)
  DICT_STRING = 1,    // text (char *, may be NULL)
  DICT_BOOL = 2,      // bool
  DICT_LONG = 3,      // int32_t
  DICT_DOUBLE = 4,    // double
  DICT_TRISTATE = 5,  // int32_t: 0 false, 1 true, -1 default
  DICT_INT64 = 6,     // int64_t
};

Dictionary *Dictionary_New();
/* Clears and frees it; NULL is allowed. */
void Dictionary_Dispose(Dictionary *dict);
/* Removes every entry and forgets the encoding. */
void Dictionary_Clear(Dictionary *dict);

/* Clears the dictionary and reads the file with the current Windows code page as the default
 * encoding; true on success. Problems go to *msgs (which may be NULL). */
bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **msgs);
/*
 * Reads a dictionary file (UTF-8 path; "-" is standard input) into the dictionary, clearing it
 * first when asked. A NULL path only clears and succeeds. Entries read before a failure stay.
 */
bool DictionaryLoad(Dictionary *dict, const char *path, bool clearFirst,
                    UnicodeEncoding defaultEncoding, MsgList **msgs);

/*
 * The typed request: `defaultValue` points at a value of `type`'s storage. Returns the address of
 * the value found, of the default recorded for an absent name (a non-trivial default creates an
 * entry with the default mark), or of a constant for a trivial default (false, true, 0, -1, 0.0,
 * NULL). Bad text, and an entry of another type, give the default and a message in *msgs.
 */
const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int32_t type,
                           const char *name, MsgList **msgs);
/* A new copy of the text value of the formatted name (at most 1024 bytes), of the default when
 * absent, or NULL when absent with a NULL default. */
char *Dictionary_GetTextF(Dictionary *dict, const char *defaultText, const char *nameFormat, ...);
/* The value as text, owned by the dictionary, or NULL when absent: texts as they are, booleans and
 * tristates "TRUE", "FALSE" (and "DEFAULT"), numbers by "%d", "%g" and "%I64d". */
const char *Dictionary_LookupText(Dictionary *dict, const char *name);
bool Dictionary_IsDefined(const Dictionary *dict, const char *name);
/* Sets a copy of the text as the value of the formatted name (at most 1024 bytes): a new text
 * entry when absent; an entry of another type than text keeps its value. */
void Dictionary_PutTextF(Dictionary *dict, const char *text, const char *nameFormat, ...);
/* Entries without the default mark. */
uint32_t Dictionary_CountEntries(const Dictionary *dict);
