/*
 * A disk data base: an ordered list of text keys with text values, the "ddb." keys of a disk
 * descriptor and the keys of an object descriptor. The list owns a copy of every key and value;
 * entries are sorted by key in ascending byte order (as strcmp compares) and keys are unique and
 * case-sensitive. Each change of an existing value is logged.
 *
 * No lock: a list belongs to one owner at a time.
 */
#pragma once

#include <cstdint>

struct DDBEntry {
  char *key;
  char *value;
  DDBEntry *next;
};

struct DDB {
  DDBEntry *first;  // NULL when empty
  uint32_t count;
};

DDB *DDB_Create();
/* Releases every key, value and entry and the list; NULL is allowed. */
void DDB_Destroy(DDB *ddb);
/* Inserts or replaces the key's value (copies of both); the same value again changes nothing. */
void DDB_Store(DDB *ddb, const char *key, const char *value);
/* DDB_Store with a value of the printf engine's format. */
void DDB_StoreF(DDB *ddb, const char *key, const char *format, ...);
/* Removes the key's entry when present. */
void DDB_Erase(DDB *ddb, const char *key);
/* A copy of the key's value for the caller to free; NULL when ddb is NULL or the key absent. */
char *DDB_Lookup(const DDB *ddb, const char *key);
/*
 * The value read as a decimal number, as sscanf "%d" (or "%I64u") reads it: leading blanks, a
 * sign, digits; what follows the digits is ignored. False, and *out untouched, when the key is
 * absent, there are no digits, or the number does not fit 32 (64) bits.
 */
bool DDB_LookupInt(const DDB *ddb, const char *key, int32_t *out);
bool DDB_LookupUint64(const DDB *ddb, const char *key, uint64_t *out);
/*
 * Copies of all keys in order in a new array ended by NULL; NULL for a NULL list. The caller
 * frees each key and the array.
 */
char **DDB_KeyList(const DDB *ddb);
/* True when both lists exist and hold the same keys with the same values. */
bool DDB_Equal(const DDB *a, const DDB *b);
