/* The TLS sockets' clock, settable so that tests drive the handshake's 120 s budget. */
#pragma once

#include <cstdint>

/* Wall-clock time in whole seconds; NULL restores the real clock. */
using SSLSocketClock = int64_t (*)();
void SSLSocket_SetClock(SSLSocketClock clock);
