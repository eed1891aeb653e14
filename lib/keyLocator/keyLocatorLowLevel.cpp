/*
 * Creating, copying and freeing locator trees, and the list operations.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

static void ListInit(KeyLocatorLinks *head) {
  head->prev = head;
  head->next = head;
}

static void ListInsertAfter(KeyLocatorLinks *where, KeyLocatorLinks *item) {
  item->prev = where;
  item->next = where->next;
  where->next->prev = item;
  where->next = item;
}

static void IndirectFree(KeyLocatorIndirect *indirect) {
  if (indirect == NULL) {
    return;
  }
  free(indirect->id);
  switch (indirect->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      Crypto_ZeroFree(indirect->u.phrase.params, indirect->u.phrase.paramsLength);
      break;
    case KEYLOCATOR_TYPE_LDAP:
      free(indirect->u.ldap.first);
      free(indirect->u.ldap.second);
      free(indirect->u.ldap.third);
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      free(indirect->u.script.text);
      free(indirect->u.script.data);
      break;
    case KEYLOCATOR_TYPE_ROLE:
      break;
    case KEYLOCATOR_TYPE_FQID:
      free(indirect->u.fqid.first);
      free(indirect->u.fqid.second);
      break;
    default:
      NOT_IMPLEMENTED();
  }
  free(indirect);
}

/* A copy of an optional text; false when memory runs out. */
static bool DupText(const char *text, char **copy) {
  *copy = NULL;
  if (text == NULL) {
    return true;
  }
  *copy = strdup(text);
  return *copy != NULL;
}

static bool DupBytes(const uint8_t *bytes, size_t length, uint8_t **copy) {
  *copy = NULL;
  if (bytes == NULL) {
    return true;
  }
  *copy = static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));
  if (*copy == NULL) {
    return false;
  }
  memcpy(*copy, bytes, length);
  return true;
}

static KeyLocatorError IndirectCopy(const KeyLocatorIndirect *from, KeyLocatorIndirect *to) {
  to->type = from->type;
  bool ok = DupText(from->id, &to->id);
  switch (from->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      ok = ok && DupBytes(from->u.phrase.params, from->u.phrase.paramsLength, &to->u.phrase.params);
      to->u.phrase.paramsLength = from->u.phrase.paramsLength;
      break;
    case KEYLOCATOR_TYPE_LDAP:
      ok = ok && DupText(from->u.ldap.first, &to->u.ldap.first) &&
           DupText(from->u.ldap.second, &to->u.ldap.second) &&
           DupText(from->u.ldap.third, &to->u.ldap.third);
      to->u.ldap.number = from->u.ldap.number;
      to->u.ldap.flag = from->u.ldap.flag;
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      ok = ok && DupText(from->u.script.text, &to->u.script.text) &&
           DupBytes(from->u.script.data, from->u.script.dataLength, &to->u.script.data);
      to->u.script.dataLength = from->u.script.dataLength;
      break;
    case KEYLOCATOR_TYPE_ROLE:
      to->u.role.role = from->u.role.role;
      break;
    case KEYLOCATOR_TYPE_FQID:
      ok = ok && DupText(from->u.fqid.first, &to->u.fqid.first) &&
           DupText(from->u.fqid.second, &to->u.fqid.second);
      break;
    default:
      NOT_IMPLEMENTED();
  }
  return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

KeyLocatorError KeyLocator_Create(uint32_t type, KeyLocator **locator) {
  *locator = NULL;
  if (type < KEYLOCATOR_TYPE_NULL || type > KEYLOCATOR_TYPE_PAIR) {
    return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
  }
  KeyLocator *created = static_cast<KeyLocator *>(calloc(1, sizeof *created));
  if (created == NULL) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  ListInit(&created->links);
  created->type = type;
  if (KeyLocatorIsIndirectType(type)) {
    created->u.indirect = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof(KeyLocatorIndirect)));
    if (created->u.indirect == NULL) {
      free(created);
      return KEYLOCATOR_ERROR_NOMEM;
    }
    created->u.indirect->type = type;
  } else if (type == KEYLOCATOR_TYPE_LIST) {
    ListInit(&created->u.list);
  } else if (type == KEYLOCATOR_TYPE_PAIR) {
    created->u.pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof(KeyLocatorPair)));
    if (created->u.pair == NULL) {
      free(created);
      return KEYLOCATOR_ERROR_NOMEM;
    }
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator) {
  return KeyLocator_Create(KEYLOCATOR_TYPE_NULL, locator);
}

KeyLocatorError KeyLocator_CreateList(KeyLocator **locator) {
  return KeyLocator_Create(KEYLOCATOR_TYPE_LIST, locator);
}

KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator) {
  *locator = NULL;
  KeyLocator *created;
  KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_RAWKEY, &created);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  created->u.key = CryptoKey_Clone(key);
  if (created->u.key == NULL) {
    KeyLocator_Free(created);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

void KeyLocator_Free(KeyLocator *locator) {
  if (locator == NULL) {
    return;
  }
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      break;
    case KEYLOCATOR_TYPE_RAWKEY:
      CryptoKey_Free(locator->u.key);
      break;
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
    case KEYLOCATOR_TYPE_FQID:
      IndirectFree(locator->u.indirect);
      break;
    case KEYLOCATOR_TYPE_LIST:
      while (locator->u.list.next != &locator->u.list) {
        KeyLocatorLinks *item = locator->u.list.next;
        item->prev->next = item->next;
        item->next->prev = item->prev;
        KeyLocator_Free(reinterpret_cast<KeyLocator *>(item));
      }
      break;
    case KEYLOCATOR_TYPE_PAIR:
      if (locator->u.pair != NULL) {
        KeyLocator_Free(locator->u.pair->locator);
        Crypto_ZeroFree(locator->u.pair->data, locator->u.pair->dataLength);
        free(locator->u.pair);
      }
      break;
    default:
      NOT_REACHED();
  }
  free(locator);
}

KeyLocatorError KeyLocator_Copy(const KeyLocator *locator, KeyLocator **copy) {
  *copy = NULL;
  if (locator->type < KEYLOCATOR_TYPE_NULL || locator->type > KEYLOCATOR_TYPE_PAIR) {
    NOT_REACHED();
  }
  KeyLocator *created;
  KeyLocatorError err = KeyLocator_Create(locator->type, &created);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      break;
    case KEYLOCATOR_TYPE_RAWKEY:
      created->u.key = CryptoKey_Clone(locator->u.key);
      if (created->u.key == NULL) {
        err = KEYLOCATOR_ERROR_NOMEM;
      }
      break;
    case KEYLOCATOR_TYPE_LIST:
      for (const KeyLocator *member = KeyLocator_ListFirst(locator);
           member != NULL && err == KEYLOCATOR_SUCCESS;
           member = KeyLocator_ListNext(locator, member)) {
        KeyLocator *memberCopy;
        err = KeyLocator_Copy(member, &memberCopy);
        if (err == KEYLOCATOR_SUCCESS) {
          KeyLocator_ListAppend(created, memberCopy);
        }
      }
      break;
    case KEYLOCATOR_TYPE_PAIR: {
      const KeyLocatorPair *from = locator->u.pair;
      KeyLocatorPair *to = created->u.pair;
      to->keyedHash = from->keyedHash;
      if (from->locator != NULL) {
        err = KeyLocator_Copy(from->locator, &to->locator);
      }
      if (err == KEYLOCATOR_SUCCESS && !DupBytes(from->data, from->dataLength, &to->data)) {
        err = KEYLOCATOR_ERROR_NOMEM;
      }
      to->dataLength = to->data == NULL ? 0 : from->dataLength;
      break;
    }
    default:
      err = IndirectCopy(locator->u.indirect, created->u.indirect);
      break;
  }
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Free(created);
    return err;
  }
  *copy = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_GetKey(const KeyLocator *locator, CryptoKey **key) {
  *key = NULL;
  if (locator->type != KEYLOCATOR_TYPE_RAWKEY) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  *key = CryptoKey_Clone(locator->u.key);
  return *key == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
}

KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator) {
  return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->u.pair : NULL;
}

bool KeyLocator_ListIsEmpty(const KeyLocator *list) {
  return list->type != KEYLOCATOR_TYPE_LIST || list->u.list.next == &list->u.list;
}

KeyLocator *KeyLocator_ListFirst(const KeyLocator *list) {
  if (KeyLocator_ListIsEmpty(list)) {
    return NULL;
  }
  return reinterpret_cast<KeyLocator *>(list->u.list.next);
}

KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST || member->links.next == &list->u.list) {
    return NULL;
  }
  return reinterpret_cast<KeyLocator *>(member->links.next);
}

bool KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return false;
  }
  ListInsertAfter(&list->u.list, &member->links);
  return true;
}

bool KeyLocator_ListAppend(KeyLocator *list, KeyLocator *member) {
  if (list->type != KEYLOCATOR_TYPE_LIST) {
    return false;
  }
  ListInsertAfter(list->u.list.prev, &member->links);
  return true;
}
