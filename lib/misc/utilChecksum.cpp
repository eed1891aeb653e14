/* The XOR checksum of the disk library core. */
#include "misc/util.h"

#include "win32/winCrtPoison.h"

uint32_t Util_XorChecksum32(const void *buffer, uint32_t length) {
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  uint32_t sum = 0;
  uint32_t i = 0;
  for (; i + 4 <= length; i += 4) {
    sum ^= static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
           static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
  }
  for (uint32_t shift = 0; i < length; i++, shift += 8) {
    sum ^= static_cast<uint32_t>(bytes[i]) << shift;
  }
  return sum;
}
