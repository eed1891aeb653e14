/*
 * The two ways Crc32c_Update computes, for tests and benchmarks that compare them. Both give
 * the same results as Crc32c_Update.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Slice-by-8 through the tables (built on first use). */
uint32_t Crc32cUpdateTable(uint32_t crc, const void *bytes, size_t count);
/* Whether the CPU has the SSE4.2 crc32 instruction. */
bool Crc32cHaveHardware();
/* With the crc32 instruction; call only when Crc32cHaveHardware(). */
uint32_t Crc32cUpdateHardware(uint32_t crc, const void *bytes, size_t count);
