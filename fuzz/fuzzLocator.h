/*
 * Equality of key locators for the locator and key-safe fuzz targets: the same tree, field by
 * field. Raw keys compare by their keys, since their text wraps them under a new salt each time.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "keyLocator/keyLocator.h"

namespace FuzzLocator {

// Null matches only null, so a missing string differs from an empty one. The first test also
// guarantees that strcmp gets two non-null strings.
inline bool SameText(const char *a, const char *b) {
  return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

// The lengths are compared before memcmp, so it never reads past the shorter buffer. A null buffer
// and a non-null one of length 0 count as different.
inline bool SameBytes(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength) {
  return (a == nullptr) == (b == nullptr) && aLength == bLength &&
         (a == nullptr || memcmp(a, b, aLength) == 0);
}

inline bool SameIndirect(const KeyLocatorIndirect *a, const KeyLocatorIndirect *b) {
  // The type selects the union member, so it must match before the switch on a's type reads both
  // unions.
  if (a->type != b->type || !SameText(a->id, b->id)) {
    return false;
  }
  switch (a->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      return SameBytes(a->u.phrase.params, a->u.phrase.paramsLength, b->u.phrase.params,
                       b->u.phrase.paramsLength);
    case KEYLOCATOR_TYPE_LDAP:
      return SameText(a->u.ldap.first, b->u.ldap.first) &&
             SameText(a->u.ldap.second, b->u.ldap.second) &&
             a->u.ldap.number == b->u.ldap.number && a->u.ldap.flag == b->u.ldap.flag &&
             SameText(a->u.ldap.third, b->u.ldap.third);
    case KEYLOCATOR_TYPE_SCRIPT:
      return SameText(a->u.script.text, b->u.script.text) &&
             SameBytes(a->u.script.data, a->u.script.dataLength, b->u.script.data,
                       b->u.script.dataLength);
    case KEYLOCATOR_TYPE_ROLE:
      return a->u.role.role == b->u.role.role;
    // Each type without a case of its own is compared through the fqid member.
    default:
      return SameText(a->u.fqid.first, b->u.fqid.first) &&
             SameText(a->u.fqid.second, b->u.fqid.second);
  }
}

inline bool Same(const KeyLocator *a, const KeyLocator *b) {
  if ((a == nullptr) != (b == nullptr) || (a != nullptr && a->type != b->type)) {
    return false;
  }
  // The test above leaves both null or both of one type, so checking `a` is enough here.
  if (a == nullptr || a->type == KEYLOCATOR_TYPE_NULL) {
    return true;
  }
  if (a->type == KEYLOCATOR_TYPE_RAWKEY) {
    const uint8_t *aBytes;
    const uint8_t *bBytes;
    size_t aLength;
    size_t bLength;
    CryptoKey_GetData(a->u.key, &aBytes, &aLength);
    CryptoKey_GetData(b->u.key, &bBytes, &bLength);
    // Ciphers are compared by pointer, so equal key bytes under different ciphers do not match.
    return CryptoKey_GetCipher(a->u.key) == CryptoKey_GetCipher(b->u.key) &&
           SameBytes(aBytes, aLength, bBytes, bLength);
  }
  if (a->type == KEYLOCATOR_TYPE_LIST) {
    const KeyLocator *am = KeyLocator_ListFirst(a);
    const KeyLocator *bm = KeyLocator_ListFirst(b);
    // Members are compared in step, so order counts. For lists of two and one equal members, the
    // loop ends with bm null and am at the second, and the result is false.
    for (; am != nullptr && bm != nullptr;
         am = KeyLocator_ListNext(a, am), bm = KeyLocator_ListNext(b, bm)) {
      if (!Same(am, bm)) {
        return false;
      }
    }
    return am == nullptr && bm == nullptr;
  }
  if (a->type == KEYLOCATOR_TYPE_PAIR) {
    const KeyLocatorPair *ap = a->u.pair;
    const KeyLocatorPair *bp = b->u.pair;
    // The recursion compares the whole subtree under the pair, whatever its type.
    return ap->keyedHash == bp->keyedHash && Same(ap->locator, bp->locator) &&
           SameBytes(ap->data, ap->dataLength, bp->data, bp->dataLength);
  }
  // Any type not handled above is read as an indirect locator.
  return SameIndirect(a->u.indirect, b->u.indirect);
}

}  // namespace FuzzLocator
