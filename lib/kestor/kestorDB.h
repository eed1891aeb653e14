/*
 * The disk data base front: get, set, remove and list the "ddb." keys of an open disk, typed
 * readers, a set-like editor of delimited lists, a filtered copy of one disk's data base to
 * another, the dirty mark of filters and the two keys of a native delta's size. Which link
 * answers and where a value goes is the chain's decision; this front checks the arguments and
 * passes the flags on. Values handed out are new texts that the caller frees. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"

struct HashTable;
struct KestorCreateParam;

/* Data-base copy mask bits (KestorDBCopy): a group of keys is copied only with its bit. */
constexpr uint32_t KESTOR_DBCOPY_THIN = 0x1;
constexpr uint32_t KESTOR_DBCOPY_UUID = 0x2;
constexpr uint32_t KESTOR_DBCOPY_DIGEST = 0x4;
constexpr uint32_t KESTOR_DBCOPY_NATIVE_PARENT = 0x8;
constexpr uint32_t KESTOR_DBCOPY_NATIVE_DELTA = 0x10;
constexpr uint32_t KESTOR_DBCOPY_OBJECT_PARENT = 0x20;
constexpr uint32_t KESTOR_DBCOPY_LINKED_CLONE = 0x40;
constexpr uint32_t KESTOR_DBCOPY_SIDECARS = 0x80;
constexpr uint32_t KESTOR_DBCOPY_IOFILTERS = 0x100;
constexpr uint32_t KESTOR_DBCOPY_IOFILTERS_DIRTY = 0x200;

/* completeChain: a key that the links of a chain opened without its parents do not hold is
 * PARTIALCHAIN. *value is NULL when no link holds the key. */
KestorError Kestor_DBGet(KestorHandle *handle, const char *key, bool completeChain, char **value);
KestorError Kestor_DBGetValue(KestorHandle *handle, const char *key, char **value);
/* KestorDBSet (kestor.h) with both flags set: checked against a partial chain, written back
 * later (at the next write or the close). */
KestorError Kestor_DBSetValue(KestorHandle *handle, const char *key, const char *value);
KestorError KestorDBRemove(KestorHandle *handle, const char *key, bool defer);
KestorError Kestor_DBRemoveKey(KestorHandle *handle, const char *key);
/* A NULL-terminated array of new texts (free each and the array); NULL on failure. */
char **Kestor_DBListKeys(KestorHandle *handle);

/* True when the key holds a decimal number that uses the whole value. */
bool KestorDBGetUint(KestorHandle *handle, const char *key, uint32_t *value);
/* The decimal value, or `defaultValue` when the key is absent. */
KestorError KestorDBGetIntDefault(KestorHandle *handle, const char *key, int32_t *value,
                                  int32_t defaultValue);
/* "adapterType" into params->adapterType: 5 (none) when absent, INVAL for an unknown name. */
KestorError KestorGetAdapterType(KestorHandle *handle, KestorCreateParam *params);

/* Adds (`add`) or removes one item of the delimited list under `key`; a NULL item removes the
 * key. Items are a set without case; an emptied list removes the key. */
KestorError Kestor_DBSetDelimited(KestorHandle *handle, bool add, const char *key, char delimiter,
                                  const char *item);
/* A set (HashTable of items ignoring case, keys copied, no values) of the text's trimmed items;
 * empty items between delimiters vanish. NULL text gives an empty set. */
HashTable *KestorDelimitedListParse(const char *text, char delimiter);
/* The set's items in its own order joined by the delimiter; a new text ("" for an empty set). */
char *KestorDelimitedListCompose(const HashTable *set, char delimiter);

/* Copies the source's keys that the mask lets through ("iofilters.copy" never; "grain" only to
 * a destination that cannot read one); the destination is written once, after the last key,
 * unless alwaysDefer. The first failure ends the copy. */
KestorError KestorDBCopy(KestorHandle *source, KestorHandle *dest, bool alwaysDefer,
                         uint32_t mask);
/* "iofilters.dirty" present and not empty. */
KestorError KestorIsDirty(KestorHandle *handle, bool *dirty);
/* Sets "nativeDeltaBytes" (unless bytes is all ones) and "nativeDeltaBytesIsEstimate"; a redo
 * log (a parent but no native parent) is INVAL. */
KestorError KestorSetDeltaBytes(KestorHandle *handle, uint64_t bytes, bool estimate);
