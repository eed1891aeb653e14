/* The library's shared 2 MiB of zeros: read-only, so writes of zeros can point at it and extents
 * recognise zero data by its address. */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KESTOR_ZERO_BUFFER_SIZE = 0x200000;

extern const uint8_t kestorZeroBuffer[KESTOR_ZERO_BUFFER_SIZE];
