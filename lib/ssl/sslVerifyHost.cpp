/*
 * The host check of peer verification: the subject's common name as a pattern, then the subject
 * alternative names of type DNS name and IP address.
 */
#include <cstring>

#include "log/log.h"
#include "ssl/sslInt.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kProblemHostName = 0x2;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsExactChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.';
}

/* A leading "*." passes over the host's first label; then letters match ignoring case, digits,
 * '-', ':' and '.' exactly, and any other character fails the match. */
bool MatchPattern(const char *pattern, const char *host) {
  // A star is accepted only as the whole first label; "*a.example.com" fails here, and a star
  // further on fails in the loop, being neither a letter nor an exact character.
  if (pattern[0] == '*') {
    if (pattern[1] != '.') {
      return false;
    }
    const char *dot = strchr(host, '.');
    host = dot != nullptr ? dot + 1 : host + strlen(host);
    pattern += 2;
  }
  for (;; pattern++, host++) {
    char p = *pattern;
    char h = *host;
    // Both texts must end together: "example.com" does not match the host "example.com.au",
    // although it is a prefix of it.
    if (p == '\0' || h == '\0') {
      return p == h;
    }
    if (IsLetter(p) && IsLetter(h)) {
      if (WinCrt_tolower(p) != WinCrt_tolower(h)) {
        return false;
      }
    } else if (!IsExactChar(p) || p != h) {
      return false;
    }
  }
}

/* Equal lengths and equal bytes ignoring case; a NUL in the name never equals the host. */
bool EqualsNoCase(const unsigned char *name, size_t length, const char *host, size_t hostLength) {
  if (length != hostLength) {
    return false;
  }
  for (size_t i = 0; i < length; i++) {
    // Host bytes are widened as unsigned, like the name's, so that a byte from 0x80 up does not
    // become negative on one side only.
    if (WinCrt_tolower(name[i]) != WinCrt_tolower(static_cast<unsigned char>(host[i]))) {
      return false;
    }
  }
  return true;
}

bool MatchDnsName(const ASN1_STRING *name, const char *host) {
  const unsigned char *bytes = Ssl_ASN1_STRING_data(name);
  size_t length = static_cast<size_t>(Ssl_ASN1_STRING_length(name));
  if (EqualsNoCase(bytes, length, host, strlen(host))) {
    return true;
  }
  const char *domain = strchr(host, '.');
  return domain != nullptr && length > 0 && bytes[0] == '*' &&
         EqualsNoCase(bytes + 1, length - 1, domain, strlen(domain));
}

// Turns the address bytes into text and compares that with the host, so the host must be spelled
// as the text is made here. IPv6 is written as eight groups without leading zeros and without
// "::", which makes the loopback address "0:0:0:0:0:0:0:1".
bool MatchIpAddress(const ASN1_STRING *address, const char *host) {
  const unsigned char *bytes = Ssl_ASN1_STRING_data(address);
  int length = Ssl_ASN1_STRING_length(address);
  // The longest IPv6 text fits exactly: eight groups of 4 digits, 7 colons and the NUL make 40
  // bytes. No piece is therefore cut, and the returned lengths can be added up.
  char text[40];
  if (length == 4) {
    Str_FormatTruncated(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (length == 16) {
    size_t used = 0;
    for (int group = 0; group < 8; group++) {
      used += static_cast<size_t>(
          Str_FormatTruncated(text + used, sizeof text - used, group == 0 ? "%X" : ":%X",
                              bytes[2 * group] << 8 | bytes[2 * group + 1]));
    }
  } else {
    return false;
  }
  return EqualsNoCase(reinterpret_cast<const unsigned char *>(text), strlen(text), host,
                      strlen(host));
}

bool MatchAltNames(X509 *cert, const char *host) {
  auto *names = static_cast<GENERAL_NAMES *>(
      Ssl_X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return false;
  }
  const auto *stack = reinterpret_cast<const OPENSSL_STACK *>(names);
  bool matched = false;
  for (int i = 0; i < Ssl_sk_num(stack) && !matched; i++) {
    const auto *name = static_cast<const GENERAL_NAME *>(Ssl_sk_value(stack, i));
    // The type is tested before the value is read, because `d` is a union and holds a string of
    // the matching kind only for that type.
    matched = (name->type == GEN_DNS && MatchDnsName(name->d.dNSName, host)) ||
              (name->type == GEN_IPADD && MatchIpAddress(name->d.iPAddress, host));
  }
  // The decoded list is this function's own copy and is freed on the matched path as well, which
  // is why the loop ends by its condition and not by a return.
  Ssl_GENERAL_NAMES_free(names);
  return matched;
}

}  // namespace

bool SSL_MatchX509SubjectName(X509 *cert, const char *hostName) {
  X509_NAME *subject = Ssl_X509_get_subject_name(cert);
  int index = Ssl_X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const ASN1_STRING *cn = Ssl_X509_NAME_ENTRY_get_data(Ssl_X509_NAME_get_entry(subject, index));
    const unsigned char *bytes = Ssl_ASN1_STRING_data(cn);
    int length = Ssl_ASN1_STRING_length(cn);
    // The text fetched below is used as a C string and would end at an embedded NUL, so only the
    // part before it would be compared. Such a name is refused while its true length is still
    // known. The refusal covers the common name only: SSLVerifyHostName goes on to the alternative
    // names.
    if (memchr(bytes, '\0', static_cast<size_t>(length)) != nullptr) {
      LogWarning(
          "%s: Certificate with embedded NUL in the CN rejected: CN is \"%s\", yet length is "
          "claimed as %u.\n",
          "SSL_MatchX509SubjectName", bytes, static_cast<uint32_t>(length));
      return false;
    }
  }
  char pattern[256] = "";
  // A negative result means that there is no common name; the pattern is then empty and matches no
  // host that has at least one character.
  if (Ssl_X509_NAME_get_text_by_NID(subject, NID_commonName, pattern, sizeof pattern) < 0) {
    pattern[0] = '\0';
  }
  return MatchPattern(pattern, hostName);
}

bool SSLVerifyHostName(X509 *cert, SSLVerifyParam *param) {
  if (param->hostName[0] == '\0') {
    return false;
  }
  // The alternative names are read only when the common name fails, and a problem is recorded only
  // when both fail.
  if (SSL_MatchX509SubjectName(cert, param->hostName) || MatchAltNames(cert, param->hostName)) {
    return true;
  }
  SSLVerifyAddProblem(param, "Host name does not match the subject name(s) in certificate.",
                      kProblemHostName);
  return false;
}
