/* The thumbprint table's clock, which tests replace to step through the expiry period. */
#pragma once

#include <cstdint>

using SSLIdDbClock = uint64_t (*)();

/* Installs the microsecond clock of the table (NULL restores Hostinfo_UptimeMicros). */
void SSLIdDbSetClock(SSLIdDbClock clock);
