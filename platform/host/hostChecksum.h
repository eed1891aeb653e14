/*
 * The host's checksum of a file: SHA-256 straight from OpenSSL, never the system's own crypto,
 * so that a copy is checked by a hand other than the one that made it.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* The SHA-256 of a file as lower-case hex; "" when it cannot be read. */
std::string FileSha256(const std::string &path);
/* A digest's bytes as lower-case hex. */
std::string DigestHex(const unsigned char *digest, unsigned int length);

}  // namespace QelKestorHost
