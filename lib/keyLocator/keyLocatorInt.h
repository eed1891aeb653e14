/*
 * Private helpers shared by the locator module's files.
 */
#pragma once

#include "keyLocator/keyLocator.h"

/* The deepest nesting of lists and pairs that text or following may build; far above what the
 * system writes (a safe is a list of pairs of one level each). */
constexpr uint32_t KEYLOCATOR_MAX_DEPTH = 16;
/* The most steps one follow may take before it gives up on a chain of locators. */
constexpr uint32_t KEYLOCATOR_MAX_FOLLOW_STEPS = 16;

inline bool KeyLocatorIsIndirectType(uint32_t type) {
  return type >= KEYLOCATOR_TYPE_PHRASE && type <= KEYLOCATOR_TYPE_FQID;
}

/* A new id: 8 random bytes in Base64 (free with free()). */
KeyLocatorError KeyLocatorNewId(char **id);

/* A clone of the cached key for the id, or NULL. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorContext *context, const char *id);
KeyLocatorError KeyLocatorCacheStore(KeyLocatorContext *context, const char *id, CryptoKey *key);
bool KeyLocatorCacheEnabled(const KeyLocatorContext *context);
KeyLocatorCallback KeyLocatorContextCallback(const KeyLocatorContext *context, void **data);
