/*
 * Inputs that describe a large file of mostly zeros as a list of pieces laid over it:
 * {offset u32, length u16, bytes}, little-endian, until the input ends; the last piece's length
 * is cut to the bytes left.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

/* Calls lay(offset, bytes, length) for each piece in order; false, stopping, at a piece that
 * ends past `limit`. */
template <typename Lay>
bool FuzzPieces_Walk(const uint8_t *data, size_t size, uint64_t limit, Lay lay) {
  size_t at = 0;
  while (size - at >= 6) {
    uint32_t offset = 0;
    uint16_t length = 0;
    memcpy(&offset, data + at, 4);
    memcpy(&length, data + at + 4, 2);
    at += 6;
    length = static_cast<uint16_t>(std::min<size_t>(length, size - at));
    if (offset > limit || length > limit - offset) {
      return false;
    }
    lay(offset, data + at, length);
    at += length;
  }
  return true;
}
