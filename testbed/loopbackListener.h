/* Listening sockets of the testbed's peers. */
#pragma once

#include <cstdint>
#include <string>

namespace Testbed {

/*
 * A listening TCP socket on a loopback address ("127.0.0.1" or "::1", IPv6 only) and an
 * ephemeral port (written to `port`). Throws std::runtime_error naming `owner`.
 */
int ListenOnLoopback(const std::string &address, const char *owner, int32_t *port);

/* An accepted connection within `timeoutMs` (a blocking socket), or -1. */
int AcceptWithin(int listener, int timeoutMs);

}  // namespace Testbed
