/*
 * Crypto dictionaries: an ordered singly linked list of owned name/value texts.
 */
#include "crypto/cryptoDict.h"

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

struct CryptoDictEntry {
  CryptoDictEntry *next;
  char *name;
  char *value;
};

struct CryptoDict {
  bool error;
  CryptoDictEntry *first;
};

static const char kHexDigits[] = "0123456789abcdef";

static bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == '%' || c == ':' || c == '=';
}

static size_t EscapedLength(const char *text) {
  size_t length = 0;
  for (const char *p = text; *p != '\0'; p++) {
    length += NeedsEscape((unsigned char)*p) ? 3 : 1;
  }
  return length;
}

static char *WriteEscaped(char *out, const char *text) {
  for (const char *p = text; *p != '\0'; p++) {
    unsigned char c = (unsigned char)*p;
    if (NeedsEscape(c)) {
      *out++ = '%';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 0xF];
    } else {
      *out++ = (char)c;
    }
  }
  return out;
}

static void FreeEntry(CryptoDictEntry *entry) {
  Util_ZeroFreeString(entry->name);
  Util_ZeroFreeString(entry->value);
  free(entry);
}

CryptoError CryptoDict_Create(CryptoDict **dict) {
  *dict = (CryptoDict *)calloc(1, sizeof **dict);
  return *dict == NULL ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

void CryptoDict_Free(CryptoDict *dict) {
  if (dict == NULL) {
    return;
  }
  CryptoDictEntry *entry = dict->first;
  while (entry != NULL) {
    CryptoDictEntry *next = entry->next;
    FreeEntry(entry);
    entry = next;
  }
  free(dict);
}

static CryptoDictEntry *Find(const CryptoDict *dict, const char *name) {
  for (CryptoDictEntry *entry = dict->first; entry != NULL; entry = entry->next) {
    if (strcmp(entry->name, name) == 0) {
      return entry;
    }
  }
  return NULL;
}

CryptoError CryptoDict_SetOwned(CryptoDict *dict, char *name, char *value) {
  if (name == NULL || value == NULL) {
    Util_ZeroFreeString(name);
    Util_ZeroFreeString(value);
    dict->error = true;
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoDictEntry *entry = Find(dict, name);
  if (entry != NULL) {
    Util_ZeroFreeString(name);
    Util_ZeroFreeString(entry->value);
    entry->value = value;
    return CRYPTO_ERROR_SUCCESS;
  }
  entry = (CryptoDictEntry *)calloc(1, sizeof *entry);
  if (entry == NULL) {
    Util_ZeroFreeString(name);
    Util_ZeroFreeString(value);
    dict->error = true;
    return CRYPTO_ERROR_NOMEM;
  }
  entry->name = name;
  entry->value = value;
  CryptoDictEntry **link = &dict->first;
  while (*link != NULL) {
    link = &(*link)->next;
  }
  *link = entry;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value) {
  return CryptoDict_SetOwned(dict, strdup(name), strdup(value));
}

CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const void *bytes,
                                 size_t length) {
  char *encoded;
  if (!Base64_EncodeAlloc(bytes, length, &encoded)) {
    LogInfo("base-64 encoding failed\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CryptoDict_SetOwned(dict, strdup(name), encoded);
}

CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, uint32_t value) {
  char digits[11];
  char *p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return CryptoDict_Set(dict, name, p);
}

const char *CryptoDict_Get(const CryptoDict *dict, const char *name) {
  const CryptoDictEntry *entry = Find(dict, name);
  return entry == NULL ? "" : entry->value;
}

CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length) {
  *bytes = NULL;
  *length = 0;
  const CryptoDictEntry *entry = Find(dict, name);
  if (entry == NULL) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  if (!Base64_DecodeAlloc(entry->value, bytes, length)) {
    LogInfo("base-64 decoding failed\n");
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_GetUint(const CryptoDict *dict, const char *name, uint32_t *value) {
  *value = 0;
  const CryptoDictEntry *entry = Find(dict, name);
  if (entry == NULL) {
    return CRYPTO_ERROR_NAME_NOT_FOUND;
  }
  /* The value comes from stored text: a number beyond 32 bits is refused, not clamped. */
  int savedErrno = *WinCrt_errno();
  *WinCrt_errno() = 0;
  char *end;
  uint32_t number = WinCrt_strtoul(entry->value, &end, 0);
  bool outOfRange = *WinCrt_errno() == WINCRT_ERANGE;
  *WinCrt_errno() = savedErrno;
  if (*end != '\0' || outOfRange) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *value = number;
  return CRYPTO_ERROR_SUCCESS;
}

bool CryptoDict_HadError(const CryptoDict *dict) {
  return dict->error;
}

CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineForm, char **text, size_t *length) {
  *text = NULL;
  *length = 0;
  if (dict->error) {
    return CRYPTO_ERROR_NOMEM;
  }
  size_t size = 0;
  for (const CryptoDictEntry *entry = dict->first; entry != NULL; entry = entry->next) {
    size += EscapedLength(entry->name) + EscapedLength(entry->value) + 2;
  }
  if (!lineForm && size > 0) {
    size--;
  }
  char *out = (char *)malloc(size + 1);
  if (out == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  char *p = out;
  for (const CryptoDictEntry *entry = dict->first; entry != NULL; entry = entry->next) {
    p = WriteEscaped(p, entry->name);
    *p++ = '=';
    p = WriteEscaped(p, entry->value);
    if (lineForm) {
      *p++ = '\n';
    } else if (entry->next != NULL) {
      *p++ = ':';
    }
  }
  *p = '\0';
  *text = out;
  *length = size;
  return CRYPTO_ERROR_SUCCESS;
}

static bool IsSeparator(char c) {
  return c == '\n' || c == '\r' || c == ':';
}

CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict) {
  CryptoError err = CryptoDict_Create(dict);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  size_t i = 0;
  while (i < length) {
    if (IsSeparator(text[i])) {
      i++;
      continue;
    }
    size_t start = i;
    while (i < length && !IsSeparator(text[i])) {
      i++;
    }
    const char *piece = text + start;
    size_t pieceLength = i - start;
    const char *equals = (const char *)memchr(piece, '=', pieceLength);
    size_t nameLength = equals == NULL ? pieceLength : (size_t)(equals - piece);
    const char *value = equals == NULL ? piece + pieceLength : equals + 1;
    CryptoDict_SetOwned(*dict, HexEscape_Decode('%', piece, nameLength, NULL),
                        HexEscape_Decode('%', value, (size_t)(piece + pieceLength - value), NULL));
  }
  if ((*dict)->error) {
    CryptoDict_Free(*dict);
    *dict = NULL;
    return CRYPTO_ERROR_NOMEM;
  }
  return CRYPTO_ERROR_SUCCESS;
}
