/*
 * CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the VHDX headers and
 * metadata.
 *
 * The running value is inverted on entry and on exit, so a CRC continued over the second half of
 * a buffer equals the CRC of the whole, and a running value of 0 gives the standard CRC-32C.
 * The CPU's crc32 instruction is used where it exists; the slice-by-8 tables are process-wide,
 * built once on first use, and building them concurrently is safe.
 */
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32c_Update(uint32_t crc, const void *bytes, size_t count);
void Crc32c_InitTables();
