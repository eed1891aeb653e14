/*
 * An NBD connection string made of the input (up to its first NUL), parsed and sanitized. A
 * string that parses names a path, a host and a TCP port inside the parser's copy, a user or a
 * session id for every kind but the raw one, and its sanitized form (the text a log line shows)
 * is a prefix of the string that stops before the user and password or the session id.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nbdclient/nbdClientInt.h"

namespace {

bool Inside(const NbdConnection &parsed, const char *field) {
  return field == nullptr ||
         (field >= parsed.text && field < parsed.text + sizeof parsed.text &&
          memchr(field, '\0', static_cast<size_t>(parsed.text + sizeof parsed.text - field)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data),
                          strnlen(reinterpret_cast<const char *>(data), size));
  NbdConnection parsed;
  NbdErr result = NbdParseConnectionString(input.c_str(), &parsed);
  char *sanitized = NbdSanitizeConnectionString(input.c_str());
  if (input.compare(0, strlen(sanitized), sanitized) != 0) {
    abort();
  }
  if (result == NBD_ERR_SUCCESS) {
    if (!Inside(parsed, parsed.path) || !Inside(parsed, parsed.host) ||
        !Inside(parsed, parsed.user) || !Inside(parsed, parsed.password) ||
        !Inside(parsed, parsed.sessionId) || parsed.path == nullptr || parsed.host == nullptr ||
        parsed.port <= 0 || parsed.port > 65535 ||
        (parsed.user == nullptr) != (parsed.password == nullptr)) {
      abort();
    }
    // The last field runs to the string's end: it gives where the copy starts in the input.
    const char *last = parsed.user != nullptr ? parsed.password : parsed.sessionId;
    if (last != nullptr) {
      size_t copyStart = input.size() - static_cast<size_t>(last - parsed.text) - strlen(last);
      const char *first = parsed.user != nullptr ? parsed.user : parsed.sessionId;
      size_t secretAt = copyStart + static_cast<size_t>(first - parsed.text) - 1;
      if (strlen(sanitized) > secretAt) {
        abort();  // a log line would show the secret
      }
    }
  }
  free(sanitized);
  return 0;
}
