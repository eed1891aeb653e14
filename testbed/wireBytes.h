/*
 * Little-endian fields of the wire formats the testbed's peers speak, written here once for all
 * of them and never shared with the clients, so that a misreading on one side shows up as a
 * failing exchange.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace Testbed {

inline void PutLe(uint8_t *at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint64_t GetLe(const uint8_t *at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

}  // namespace Testbed
