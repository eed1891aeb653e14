/* Cryptographic random bytes from the system's provider. No state. */
#pragma once

#include <cstddef>
#include <cstdint>

/* True when `count` random bytes were written; a count above 0xFFFFFFFF fails. */
bool RandomBytesWin32(uint64_t count, void *buffer);
bool Random_Crypto(size_t count, void *buffer);
