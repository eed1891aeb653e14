/* The disk data base: a sorted singly linked list of copied keys and values. */
#include "misc/ddb.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/*
 * The link that holds the key's entry, or the link before which it would be inserted: the walk
 * stops at the first key not smaller than the one searched.
 */
DDBEntry **FindLink(const DDB *ddb, const char *key) {
  DDBEntry **link = const_cast<DDBEntry **>(&ddb->first);
  while (*link != nullptr && strcmp((*link)->key, key) < 0) {
    link = &(*link)->next;
  }
  return link;
}

/* Whether the entry a walk stopped at is the key's own. */
bool HoldsKey(const DDBEntry *entry, const char *key) {
  return entry != nullptr && strcmp(entry->key, key) == 0;
}

const DDBEntry *Find(const DDB *ddb, const char *key) {
  const DDBEntry *entry = *FindLink(ddb, key);
  return HoldsKey(entry, key) ? entry : nullptr;
}

void FreeEntry(DDBEntry *entry) {
  free(entry->key);
  free(entry->value);
  free(entry);
}

/*
 * The value of a present key, parsed by `parse` (a runtime integer parser); false unless it has
 * digits and the number is in the parser's range.
 */
template <typename T, typename Parse>
bool LookupNumber(const DDB *ddb, const char *key, T *out, Parse parse) {
  const DDBEntry *entry = Find(ddb, key);
  if (entry == nullptr) {
    return false;
  }
  *WinCrt_errno() = 0;
  char *end;
  T value = parse(entry->value, &end, 10);
  bool parsed = end != entry->value && *WinCrt_errno() != WINCRT_ERANGE;
  if (parsed) {
    *out = value;
  }
  return parsed;
}

}  // namespace

DDB *DDB_Create() {
  return static_cast<DDB *>(Util_MustCalloc(1, sizeof(DDB)));
}

void DDB_Destroy(DDB *ddb) {
  if (ddb == nullptr) {
    return;
  }
  for (DDBEntry *entry = ddb->first; entry != nullptr;) {
    DDBEntry *next = entry->next;
    FreeEntry(entry);
    entry = next;
  }
  free(ddb);
}

void DDB_Store(DDB *ddb, const char *key, const char *value) {
  DDBEntry **link = FindLink(ddb, key);
  DDBEntry *entry = *link;
  if (HoldsKey(entry, key)) {
    if (strcmp(entry->value, value) != 0) {
      LogInfo("DDB: \"%s\" = \"%s\" (was \"%s\")\n", key, value, entry->value);
      free(entry->value);
      entry->value = Util_MustStrdup(value);
    }
    return;
  }
  VERIFY(ddb->count < UINT32_MAX);
  auto *added = static_cast<DDBEntry *>(Util_MustMalloc(sizeof(DDBEntry)));
  added->key = Util_MustStrdup(key);
  added->value = Util_MustStrdup(value);
  added->next = entry;
  *link = added;
  ddb->count++;
}

void DDB_StoreF(DDB *ddb, const char *key, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *value = Str_AllocFormatV(nullptr, format, args);
  va_end(args);
  VERIFY(value != nullptr);  // a format the engine refuses is the caller's fault
  DDB_Store(ddb, key, value);
  free(value);
}

void DDB_Erase(DDB *ddb, const char *key) {
  DDBEntry **link = FindLink(ddb, key);
  DDBEntry *entry = *link;
  if (HoldsKey(entry, key)) {
    *link = entry->next;
    FreeEntry(entry);
    ddb->count--;
  }
}

char *DDB_Lookup(const DDB *ddb, const char *key) {
  if (ddb == nullptr) {
    return nullptr;
  }
  const DDBEntry *entry = Find(ddb, key);
  return entry != nullptr ? Util_MustStrdup(entry->value) : nullptr;
}

bool DDB_LookupInt(const DDB *ddb, const char *key, int32_t *out) {
  return LookupNumber(ddb, key, out, WinCrt_strtol);
}

bool DDB_LookupUint64(const DDB *ddb, const char *key, uint64_t *out) {
  return LookupNumber(ddb, key, out, WinCrt_strtoull);
}

char **DDB_KeyList(const DDB *ddb) {
  if (ddb == nullptr) {
    return nullptr;
  }
  VERIFY(ddb->count < UINT32_MAX);
  auto **keys = static_cast<char **>(Util_MustMalloc((size_t{ddb->count} + 1) * sizeof(char *)));
  char **next = keys;
  for (const DDBEntry *entry = ddb->first; entry != nullptr; entry = entry->next) {
    *next++ = Util_MustStrdup(entry->key);
  }
  *next = nullptr;
  return keys;
}

bool DDB_Equal(const DDB *a, const DDB *b) {
  if (a == nullptr || b == nullptr || a->count != b->count) {
    return false;
  }
  const DDBEntry *x = a->first;
  const DDBEntry *y = b->first;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (strcmp(x->key, y->key) != 0 || strcmp(x->value, y->value) != 0) {
      return false;
    }
  }
  return x == y;
}
