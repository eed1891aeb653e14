/*
 * The text form of locators: "orbalt:key", '/', then the locator as its type word, '/' and its
 * body. Fields are escaped (every byte but ASCII letters and digits as '%' and two lower-case hex
 * digits); an absent text is "<ORBALT-NULL>", an empty one "<ORBALT-EMPTYSTRING>". List and pair
 * bodies stand in brackets. Reading is bounded by the text: every field is checked, every number
 * for overflow, and nesting is cut at KEYLOCATOR_MAX_DEPTH, so damaged text is refused with 7
 * rather than read past.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoHash.h"
#include "crypto/cryptoKeyText.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/base64.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

#define URL_PREFIX "orbalt:key"
#define MARKER_NULL "<ORBALT-NULL>"
#define MARKER_EMPTY "<ORBALT-EMPTYSTRING>"

static const char *const kTypeWords[] = {
    NULL, "null", "rawkey", "phrase", "ldap", "script", "role", "fqid", "list", "pair",
};
static const char *const kRoleWords[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

static char gRawKeyPassPhrase[] = KEYLOCATOR_RAWKEY_PASSPHRASE_DEFAULT;

static bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static int HexValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

bool KeyLocator_SetRawKeyPassPhrase(const char *passPhrase) {
  if (strlen(passPhrase) != sizeof gRawKeyPassPhrase - 1 || passPhrase[0] != '{' ||
      passPhrase[37] != '}') {
    return false;
  }
  for (int i = 1; i < 37; i++) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? passPhrase[i] != '-' : !IsHexDigit(passPhrase[i])) {
      return false;
    }
  }
  memcpy(gRawKeyPassPhrase, passPhrase, sizeof gRawKeyPassPhrase);
  return true;
}

const char *KeyLocator_GetRawKeyPassPhrase() {
  return gRawKeyPassPhrase;
}

/* ---- Writing -------------------------------------------------------------------------------- */

struct UrlWriter {
  GrowBuf buf;
  bool ok;
};

static void Put(UrlWriter *w, const char *text, size_t length) {
  w->ok = w->ok && GrowBuf_Append(&w->buf, text, length);
}

static void PutChar(UrlWriter *w, char c) {
  Put(w, &c, 1);
}

static void PutEscaped(UrlWriter *w, const uint8_t *bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; i++) {
    uint8_t b = bytes[i];
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      PutChar(w, static_cast<char>(b));
    } else {
      char escape[3] = {'%', kHex[b >> 4], kHex[b & 15]};
      Put(w, escape, sizeof escape);
    }
  }
}

static void PutBytes(UrlWriter *w, const uint8_t *bytes, size_t length) {
  if (bytes == NULL) {
    Put(w, MARKER_NULL, strlen(MARKER_NULL));
  } else if (length == 0) {
    Put(w, MARKER_EMPTY, strlen(MARKER_EMPTY));
  } else {
    PutEscaped(w, bytes, length);
  }
}

static void PutText(UrlWriter *w, const char *text) {
  PutBytes(w, reinterpret_cast<const uint8_t *>(text), text == NULL ? 0 : strlen(text));
}

static void PutUint(UrlWriter *w, uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    PutChar(w, digits[--n]);
  }
}

static KeyLocatorError WriteLocator(UrlWriter *w, const KeyLocator *locator);

static void WriteIndirect(UrlWriter *w, const KeyLocatorIndirect *record) {
  PutText(w, record->id);
  PutChar(w, '/');
  switch (record->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      PutBytes(w, record->u.phrase.params, record->u.phrase.paramsLength);
      break;
    case KEYLOCATOR_TYPE_LDAP:
      PutText(w, record->u.ldap.first);
      PutChar(w, '/');
      PutText(w, record->u.ldap.second);
      PutChar(w, '/');
      PutUint(w, record->u.ldap.number);
      PutChar(w, '/');
      PutText(w, record->u.ldap.flag ? "TRUE" : "FALSE");
      PutChar(w, '/');
      PutText(w, record->u.ldap.third);
      break;
    case KEYLOCATOR_TYPE_SCRIPT:
      PutText(w, record->u.script.text);
      PutChar(w, '/');
      PutBytes(w, record->u.script.data, record->u.script.dataLength);
      break;
    case KEYLOCATOR_TYPE_ROLE:
      PutText(w, record->u.role.role < 4 ? kRoleWords[record->u.role.role] : NULL);
      break;
    case KEYLOCATOR_TYPE_FQID:
      PutText(w, record->u.fqid.first);
      PutChar(w, '/');
      PutText(w, record->u.fqid.second);
      break;
    default:
      NOT_REACHED();
  }
}

static KeyLocatorError WriteRawKey(UrlWriter *w, CryptoKey *key) {
  char *text;
  size_t length;
  if (CryptoKey_Export(key, gRawKeyPassPhrase, &text, &length) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  PutEscaped(w, reinterpret_cast<const uint8_t *>(text), length);
  Crypto_ZeroFree(text, length);
  return KEYLOCATOR_SUCCESS;
}

static KeyLocatorError WritePair(UrlWriter *w, const KeyLocatorPair *pair) {
  if (pair->keyedHash == NULL || pair->keyedHash->name == NULL) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  if (pair->locator == NULL) {
    return KEYLOCATOR_ERROR_BAD_URL_ELEMENT;
  }
  PutChar(w, '(');
  KeyLocatorError err = WriteLocator(w, pair->locator);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  PutChar(w, ',');
  PutText(w, pair->keyedHash->name);
  PutChar(w, ',');
  char *base64;
  if (!Base64_EncodeAlloc(pair->data, pair->dataLength, &base64)) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  PutText(w, base64);
  free(base64);
  PutChar(w, ')');
  return KEYLOCATOR_SUCCESS;
}

static KeyLocatorError WriteLocator(UrlWriter *w, const KeyLocator *locator) {
  if (locator->type < KEYLOCATOR_TYPE_NULL || locator->type > KEYLOCATOR_TYPE_PAIR) {
    NOT_REACHED();
  }
  const char *word = kTypeWords[locator->type];
  Put(w, word, strlen(word));
  PutChar(w, '/');
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      PutEscaped(w, reinterpret_cast<const uint8_t *>(MARKER_EMPTY), strlen(MARKER_EMPTY));
      return KEYLOCATOR_SUCCESS;
    case KEYLOCATOR_TYPE_RAWKEY:
      return WriteRawKey(w, locator->u.key);
    case KEYLOCATOR_TYPE_LIST: {
      PutChar(w, '(');
      for (const KeyLocator *member = KeyLocator_ListFirst(locator); member != NULL;
           member = KeyLocator_ListNext(locator, member)) {
        if (member != KeyLocator_ListFirst(locator)) {
          PutChar(w, ',');
        }
        KeyLocatorError err = WriteLocator(w, member);
        if (err != KEYLOCATOR_SUCCESS) {
          return err;
        }
      }
      PutChar(w, ')');
      return KEYLOCATOR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_PAIR:
      return WritePair(w, locator->u.pair);
    default:
      WriteIndirect(w, locator->u.indirect);
      return KEYLOCATOR_SUCCESS;
  }
}

KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text) {
  *text = NULL;
  UrlWriter w;
  GrowBuf_Init(&w.buf);
  w.ok = true;
  Put(&w, URL_PREFIX "/", strlen(URL_PREFIX "/"));
  KeyLocatorError err = WriteLocator(&w, locator);
  PutChar(&w, '\0');
  if (err == KEYLOCATOR_SUCCESS) {
    *text = w.ok ? static_cast<char *>(GrowBuf_CopyOut(&w.buf)) : NULL;
    err = *text == NULL ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_SUCCESS;
  }
  /* The text of a raw key is as good as the key. */
  if (w.buf.data != NULL) {
    Util_Zero(w.buf.data, w.buf.size);
  }
  GrowBuf_Destroy(&w.buf);
  return err;
}

/* ---- Reading -------------------------------------------------------------------------------- */

/* A range of the text; the cursor never passes `end`. */
struct UrlReader {
  const char *cur;
  const char *end;
};

/* One unescaped field. `bytes` is NULL for the absent marker, else a new buffer with a NUL after
 * `length` bytes. */
struct UrlToken {
  char *bytes;
  size_t length;
};

static void TokenFree(UrlToken *token) {
  if (token->bytes != NULL) {
    Crypto_ZeroFree(token->bytes, token->length + 1);
    token->bytes = NULL;
  }
}

static bool EqualsNoCase(const char *bytes, size_t length, const char *word) {
  return strlen(word) == length && WinCrt_strnicmp(bytes, word, length) == 0;
}

/* Reads the token up to `delim` (or the range's end) and passes one delimiter. */
static KeyLocatorError ReadToken(UrlReader *r, char delim, UrlToken *token) {
  token->bytes = NULL;
  token->length = 0;
  const char *stop = r->cur;
  while (stop < r->end && *stop != delim) {
    stop++;
  }
  if (stop == r->cur) {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  char *out = static_cast<char *>(malloc(static_cast<size_t>(stop - r->cur) + 1));
  if (out == NULL) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  size_t n = 0;
  for (const char *p = r->cur; p < stop; p++) {
    if (*p != '%') {
      out[n++] = *p;
    } else if (stop - p >= 3 && IsHexDigit(p[1]) && IsHexDigit(p[2])) {
      out[n++] = static_cast<char>(HexValue(p[1]) << 4 | HexValue(p[2]));
      p += 2;
    } else {
      Crypto_ZeroFree(out, n);
      return KEYLOCATOR_ERROR_INVALID_EXPORT;
    }
  }
  out[n] = '\0';
  r->cur = stop < r->end ? stop + 1 : stop;
  if (EqualsNoCase(out, n, MARKER_NULL)) {
    free(out);
    return KEYLOCATOR_SUCCESS;
  }
  if (EqualsNoCase(out, n, MARKER_EMPTY)) {
    n = 0;
    out[0] = '\0';
  }
  token->bytes = out;
  token->length = n;
  return KEYLOCATOR_SUCCESS;
}

/* A text field; the absent marker only where `absentAllowed`. */
static KeyLocatorError ReadText(UrlReader *r, char delim, bool absentAllowed, char **text) {
  UrlToken token;
  KeyLocatorError err = ReadToken(r, delim, &token);
  if (err == KEYLOCATOR_SUCCESS && token.bytes == NULL && !absentAllowed) {
    err = KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  *text = token.bytes;
  return err;
}

/* One of the words, compared without regard to case; -1 when none. */
static int ReadWord(UrlReader *r, char delim, const char *const *words, int count,
                    KeyLocatorError *err) {
  UrlToken token;
  *err = ReadToken(r, delim, &token);
  int found = -1;
  for (int i = 0; *err == KEYLOCATOR_SUCCESS && token.bytes != NULL && i < count; i++) {
    if (words[i] != NULL && EqualsNoCase(token.bytes, token.length, words[i])) {
      found = i;
    }
  }
  TokenFree(&token);
  if (*err == KEYLOCATOR_SUCCESS && found < 0) {
    *err = KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  return found;
}

/* Leading decimal digits; a value beyond 32 bits is refused. */
static KeyLocatorError ReadNumber(UrlReader *r, char delim, uint32_t *value) {
  UrlToken token;
  KeyLocatorError err = ReadToken(r, delim, &token);
  if (err == KEYLOCATOR_SUCCESS && token.bytes == NULL) {
    err = KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  uint64_t n = 0;
  for (size_t i = 0; err == KEYLOCATOR_SUCCESS && i < token.length; i++) {
    char c = token.bytes[i];
    if (c < '0' || c > '9') {
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) {
      err = KEYLOCATOR_ERROR_INVALID_EXPORT;
    }
  }
  TokenFree(&token);
  *value = static_cast<uint32_t>(n);
  return err;
}

/* The content of a bracketed body, found by counting brackets; passes the ')' and one
 * delimiter, which must follow unless the range ends there. */
static KeyLocatorError ReadBracket(UrlReader *r, char delim, UrlReader *content) {
  if (r->cur == r->end || *r->cur != '(') {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  size_t openCount = 0;
  const char *p = r->cur;
  for (; p < r->end; p++) {
    if (*p == '(') {
      openCount++;
    } else if (*p == ')' && --openCount == 0) {
      break;
    }
  }
  if (p == r->end || (p + 1 < r->end && p[1] != delim)) {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  content->cur = r->cur + 1;
  content->end = p;
  r->cur = p + 1 < r->end ? p + 2 : p + 1;
  size_t length = static_cast<size_t>(content->end - content->cur);
  if (EqualsNoCase(content->cur, length, MARKER_EMPTY)) {
    content->cur = content->end;
  } else if (EqualsNoCase(content->cur, length, MARKER_NULL)) {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  return KEYLOCATOR_SUCCESS;
}

static KeyLocatorError ReadLocator(UrlReader *r, bool nested, uint32_t depth, KeyLocator **locator);

static KeyLocatorError ReadIndirect(UrlReader *r, char last, KeyLocatorIndirect *record) {
  KeyLocatorError err = ReadText(r, '/', record->type == KEYLOCATOR_TYPE_FQID, &record->id);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  UrlToken token;
  switch (record->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      err = ReadToken(r, last, &token);
      if (err == KEYLOCATOR_SUCCESS && token.bytes == NULL) {
        err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      }
      record->u.phrase.params = reinterpret_cast<uint8_t *>(token.bytes);
      record->u.phrase.paramsLength = token.length;
      return err;
    case KEYLOCATOR_TYPE_LDAP: {
      if ((err = ReadText(r, '/', true, &record->u.ldap.first)) != KEYLOCATOR_SUCCESS ||
          (err = ReadText(r, '/', true, &record->u.ldap.second)) != KEYLOCATOR_SUCCESS ||
          (err = ReadNumber(r, '/', &record->u.ldap.number)) != KEYLOCATOR_SUCCESS) {
        return err;
      }
      static const char *const kFlags[] = {"FALSE", "TRUE"};
      int flag = ReadWord(r, '/', kFlags, 2, &err);
      if (err != KEYLOCATOR_SUCCESS) {
        return err;
      }
      record->u.ldap.flag = static_cast<uint8_t>(flag);
      return ReadText(r, last, false, &record->u.ldap.third);
    }
    case KEYLOCATOR_TYPE_SCRIPT:
      if ((err = ReadText(r, '/', false, &record->u.script.text)) != KEYLOCATOR_SUCCESS) {
        return err;
      }
      err = ReadToken(r, last, &token);
      if (err == KEYLOCATOR_SUCCESS && token.bytes == NULL) {
        err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      }
      /* The data counts its terminating NUL; the token buffer always has one after its bytes. */
      record->u.script.data = reinterpret_cast<uint8_t *>(token.bytes);
      record->u.script.dataLength = token.length > 0 && token.bytes[token.length - 1] == '\0'
                                        ? token.length
                                        : token.length + 1;
      return err;
    case KEYLOCATOR_TYPE_ROLE:
      record->u.role.role = static_cast<uint32_t>(ReadWord(r, last, kRoleWords, 4, &err));
      return err;
    case KEYLOCATOR_TYPE_FQID:
      if ((err = ReadText(r, '/', true, &record->u.fqid.first)) != KEYLOCATOR_SUCCESS) {
        return err;
      }
      return ReadText(r, last, false, &record->u.fqid.second);
    default:
      NOT_REACHED();
  }
}

static KeyLocatorError ReadRawKey(UrlReader *r, char last, CryptoKey **key) {
  UrlToken token;
  KeyLocatorError err = ReadToken(r, last, &token);
  if (err == KEYLOCATOR_SUCCESS) {
    if (token.bytes == NULL) {
      err = KEYLOCATOR_ERROR_INVALID_EXPORT;
    } else if (CryptoKey_Import(token.bytes, token.length, gRawKeyPassPhrase, key) !=
               CRYPTO_ERROR_SUCCESS) {
      err = KEYLOCATOR_ERROR_CRYPTO;
    }
  }
  TokenFree(&token);
  return err;
}

static KeyLocatorError ReadPair(UrlReader *r, char last, uint32_t depth, KeyLocatorPair *pair) {
  UrlReader content;
  KeyLocatorError err = ReadBracket(r, last, &content);
  if (err == KEYLOCATOR_SUCCESS) {
    err = ReadLocator(&content, true, depth + 1, &pair->locator);
  }
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  UrlToken token;
  if ((err = ReadToken(&content, ',', &token)) != KEYLOCATOR_SUCCESS) {
    return err;
  }
  if (token.bytes == NULL ||
      CryptoKeyedHash_FromString(token.bytes, &pair->keyedHash) != CRYPTO_ERROR_SUCCESS) {
    err = KEYLOCATOR_ERROR_CRYPTO;
  }
  TokenFree(&token);
  /* The sealed data is the rest of the bracket. */
  if (err == KEYLOCATOR_SUCCESS &&
      (err = ReadToken(&content, '\0', &token)) == KEYLOCATOR_SUCCESS) {
    if (token.bytes == NULL || !Base64_DecodeAlloc(token.bytes, &pair->data, &pair->dataLength)) {
      err = KEYLOCATOR_ERROR_INVALID_EXPORT;
    }
    TokenFree(&token);
  }
  return err;
}

static KeyLocatorError ReadList(UrlReader *r, char last, uint32_t depth, KeyLocator *list) {
  UrlReader content;
  KeyLocatorError err = ReadBracket(r, last, &content);
  while (err == KEYLOCATOR_SUCCESS && content.cur < content.end) {
    KeyLocator *member;
    err = ReadLocator(&content, true, depth + 1, &member);
    if (err == KEYLOCATOR_SUCCESS) {
      KeyLocator_ListAppend(list, member);
    }
  }
  return err;
}

/* A locator at the cursor; `nested` inside a list or pair, where its last field ends at ','. */
static KeyLocatorError ReadLocator(UrlReader *r, bool nested, uint32_t depth,
                                   KeyLocator **locator) {
  *locator = NULL;
  if (depth > KEYLOCATOR_MAX_DEPTH) {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  KeyLocatorError err;
  int type = ReadWord(r, '/', kTypeWords, KEYLOCATOR_TYPE_PAIR + 1, &err);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  KeyLocator *created;
  if ((err = KeyLocator_Create(static_cast<uint32_t>(type), &created)) != KEYLOCATOR_SUCCESS) {
    return err;
  }
  char last = nested ? ',' : '/';
  switch (created->type) {
    case KEYLOCATOR_TYPE_NULL: {
      UrlToken token;
      err = ReadToken(r, last, &token);
      if (err == KEYLOCATOR_SUCCESS && (token.bytes == NULL || token.length != 0)) {
        err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      }
      TokenFree(&token);
      break;
    }
    case KEYLOCATOR_TYPE_RAWKEY:
      err = ReadRawKey(r, last, &created->u.key);
      break;
    case KEYLOCATOR_TYPE_LIST:
      err = ReadList(r, last, depth, created);
      break;
    case KEYLOCATOR_TYPE_PAIR:
      err = ReadPair(r, last, depth, created->u.pair);
      break;
    default:
      err = ReadIndirect(r, last, created->u.indirect);
      break;
  }
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Free(created);
    return err;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_Import(const char *text, KeyLocator **locator) {
  *locator = NULL;
  UrlReader r = {text, text + strlen(text)};
  UrlToken prefix;
  KeyLocatorError err = ReadToken(&r, '/', &prefix);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  bool known = prefix.bytes != NULL && EqualsNoCase(prefix.bytes, prefix.length, URL_PREFIX);
  TokenFree(&prefix);
  if (!known) {
    return KEYLOCATOR_ERROR_INVALID_EXPORT;
  }
  return ReadLocator(&r, false, 1, locator);
}
