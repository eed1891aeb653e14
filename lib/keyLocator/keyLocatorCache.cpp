/*
 * The locator context: a default callback and a cache of followed keys, newest first, at most
 * KEYLOCATOR_CACHE_MAX entries, guarded by the context's exclusive lock.
 */
#include <cstdlib>
#include <cstring>

#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

constexpr uint32_t KEYLOCATOR_CACHE_MAX = 50;

struct KeyLocatorCacheEntry {
  KeyLocatorCacheEntry *next;
  char *id;
  CryptoKey *key;
};

struct KeyLocatorContext {
  MXUserExclLock *lock;
  KeyLocatorCallback callback;
  void *callbackData;
  bool cacheEnabled;
  uint32_t cacheCount;
  KeyLocatorCacheEntry *cache;  // newest first
};

static void EntryFree(KeyLocatorCacheEntry *entry) {
  free(entry->id);
  CryptoKey_Free(entry->key);
  free(entry);
}

KeyLocatorContext *KeyLocatorContext_Create(bool cacheEnabled, KeyLocatorCallback callback,
                                            void *callbackData) {
  KeyLocatorContext *context = static_cast<KeyLocatorContext *>(calloc(1, sizeof *context));
  if (context == NULL) {
    return NULL;
  }
  context->lock = MXUser_CreateExclLock("keyLocatorContextLock", 0);
  context->callback = callback;
  context->callbackData = callbackData;
  context->cacheEnabled = cacheEnabled;
  return context;
}

void KeyLocatorContext_Destroy(KeyLocatorContext *context) {
  if (context == NULL) {
    return;
  }
  while (context->cache != NULL) {
    KeyLocatorCacheEntry *entry = context->cache;
    context->cache = entry->next;
    EntryFree(entry);
  }
  MXUser_DestroyExclLock(context->lock);
  free(context);
}

bool KeyLocatorCacheEnabled(const KeyLocatorContext *context) {
  return context != NULL && context->cacheEnabled;
}

KeyLocatorCallback KeyLocatorContextCallback(const KeyLocatorContext *context, void **data) {
  *data = context == NULL ? NULL : context->callbackData;
  return context == NULL ? NULL : context->callback;
}

static KeyLocatorCacheEntry *FindLocked(KeyLocatorContext *context, const char *id) {
  for (KeyLocatorCacheEntry *entry = context->cache; entry != NULL; entry = entry->next) {
    if (WinCrt_stricmp(entry->id, id) == 0) {
      return entry;
    }
  }
  return NULL;
}

CryptoKey *KeyLocatorCacheLookup(KeyLocatorContext *context, const char *id) {
  if (!KeyLocatorCacheEnabled(context) || id == NULL) {
    return NULL;
  }
  MXUser_AcquireExclLock(context->lock);
  KeyLocatorCacheEntry *entry = FindLocked(context, id);
  CryptoKey *key = entry == NULL ? NULL : CryptoKey_Clone(entry->key);
  MXUser_ReleaseExclLock(context->lock);
  return key;
}

KeyLocatorError KeyLocatorCacheStore(KeyLocatorContext *context, const char *id, CryptoKey *key) {
  if (!KeyLocatorCacheEnabled(context)) {
    return KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
  }
  if (id == NULL) {
    return KEYLOCATOR_ERROR_BAD_PARAMETER;
  }
  KeyLocatorCacheEntry *entry = static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof *entry));
  if (entry == NULL || (entry->id = strdup(id)) == NULL ||
      (entry->key = CryptoKey_Clone(key)) == NULL) {
    if (entry != NULL) {
      EntryFree(entry);
    }
    return KEYLOCATOR_ERROR_NOMEM;
  }
  MXUser_AcquireExclLock(context->lock);
  KeyLocatorError err = KEYLOCATOR_SUCCESS;
  if (FindLocked(context, id) != NULL) {
    err = KEYLOCATOR_ERROR_CACHE_COLLISION;
  } else {
    if (context->cacheCount == KEYLOCATOR_CACHE_MAX) {
      KeyLocatorCacheEntry **last = &context->cache;
      while ((*last)->next != NULL) {
        last = &(*last)->next;
      }
      EntryFree(*last);
      *last = NULL;
      context->cacheCount--;
    }
    entry->next = context->cache;
    context->cache = entry;
    context->cacheCount++;
    entry = NULL;
  }
  MXUser_ReleaseExclLock(context->lock);
  if (entry != NULL) {
    EntryFree(entry);
  }
  return err;
}
