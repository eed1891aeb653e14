/*
 * HTTP text functions: percent-encoding of URL query values and the message texts of the HTTP
 * library's error codes. No state; returned texts are constants, encoded texts belong to the
 * caller (freed with free()).
 */
#pragma once

#include <cstdint>

enum HttpError : int32_t {
  HTTP_SUCCESS = 0,
  HTTP_NOT_INITED = 1,
  HTTP_CONNECT = 2,
  HTTP_FILE_NOT_FOUND = 3,
  HTTP_INVALID = 4,
  HTTP_IO = 5,
  HTTP_ASOCK = 6,
  HTTP_CORRUPT_DATA = 7,
  HTTP_ERROR_RESPONSE = 8,
  HTTP_IO_TIMEOUT = 9,
  HTTP_DISCONNECTED = 10,
  HTTP_GENERIC = 11,
};

/*
 * Unreserved bytes (letters, digits, "-._~") are kept; without `encodeAll` reserved bytes and
 * "%" followed by two hex digits (an escape already present) are kept too. Every other byte
 * becomes "%XX" with upper-case digits. The result is allocated with exactly the length needed.
 */
char *Http_PercentEncode(const char *text, bool encodeAll);
/* True for the reserved characters of URLs and for "%". */
bool Http_IsReservedChar(unsigned char c);
/* The message-id text of an error code; an unknown code logs a warning and gets a generic text. */
const char *Http_Err2MsgString(int32_t code);
