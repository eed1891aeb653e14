/*
 * Crypto dictionaries: the small ordered name/value list from which key text, wrapped text and
 * locator parameters are made. Names compare exactly; setting an existing name replaces its value
 * in place, a new name goes to the end. Names and values are owned by the dictionary and are
 * overwritten with zeros before they are freed, since values often hold key material.
 *
 * Text form: name "=" value per entry, joined by ':' (or each followed by a line feed in the line
 * form); every byte below 0x20 or above 0x7E and each of '%', ':' and '=' is written as '%' and
 * two lower-case hex digits. Reading splits at line feeds, carriage returns and ':', skips empty
 * pieces, splits a piece at its first '=' and turns '%' with two hex digits of either case back
 * into the byte; any other '%' stays.
 *
 * The error flag is set, and never cleared, when storing an entry ran out of memory; such a
 * dictionary is not exported.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct CryptoDict;

CryptoError CryptoDict_Create(CryptoDict **dict);
void CryptoDict_Free(CryptoDict *dict);

CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value);
/* Takes both texts over, also on failure. */
CryptoError CryptoDict_SetOwned(CryptoDict *dict, char *name, char *value);
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const void *bytes,
                                 size_t length);
CryptoError CryptoDict_SetUint(CryptoDict *dict, const char *name, uint32_t value);

/* The value, or an empty text when the name is absent; never NULL. */
const char *CryptoDict_Get(const CryptoDict *dict, const char *name);
/* The decoded value in a new buffer (free with Crypto_ZeroFree); 10 when absent. */
CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length);
/* Decimal, hexadecimal after "0x" or octal after a leading "0"; the whole value must be a number
 * of 32 bits, else 1 with 0 out; 10 when absent. */
CryptoError CryptoDict_GetUint(const CryptoDict *dict, const char *name, uint32_t *value);
bool CryptoDict_HadError(const CryptoDict *dict);

/* A new NUL-terminated text (free with Crypto_ZeroFree); the length excludes the NUL. */
CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineForm, char **text, size_t *length);
/* A new dictionary read from the first `length` bytes of the text. */
CryptoError CryptoDict_Import(const char *text, size_t length, CryptoDict **dict);
