/*
 * CRC-32C through the slice-by-8 tables or the SSE4.2 crc32 instruction.
 *
 * One crc32 instruction stream is bound by the instruction's latency, so large buffers are cut
 * into three adjacent blocks whose CRCs run interleaved and are then joined: the CRC register of
 * a block that follows is the register of the first block shifted over the second block's length
 * in zero bytes, exclusive-or the second block's register from zero. The shift over a fixed block
 * length is linear in the register and comes from four tables built at compile time.
 */
#include "misc/crc32c.h"

#include <nmmintrin.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "misc/crc32cInt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;

uint32_t gTables[8][256];
std::atomic<bool> gTablesBuilt{false};
std::once_flag gTablesOnce;

void BuildTables() {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t crc = n;
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc & 1) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
    gTables[0][n] = crc;
  }
  for (uint32_t n = 0; n < 256; n++) {
    for (int k = 1; k < 8; k++) {
      uint32_t previous = gTables[k - 1][n];
      gTables[k][n] = (previous >> 8) ^ gTables[0][previous & 0xFF];
    }
  }
}

inline uint32_t TableByte(uint32_t crc, uint8_t byte) {
  return gTables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

/* Product of two polynomials modulo the CRC polynomial, in the reflected bit order. */
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t mask = 1u << 31; mask != 0; mask >>= 1) {
    if ((a & mask) != 0) {
      product ^= b;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

/* x to the power 8 * byteCount modulo the polynomial: the operator of byteCount zero bytes. */
constexpr uint32_t ZeroBytesOperator(size_t byteCount) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8
  for (; byteCount != 0; byteCount >>= 1) {
    if ((byteCount & 1) != 0) {
      result = MultiplyModP(square, result);
    }
    square = MultiplyModP(square, square);
  }
  return result;
}

struct ShiftTables {
  uint32_t byteTable[4][256];
};

constexpr ShiftTables MakeShiftTables(size_t byteCount) {
  ShiftTables tables{};
  uint32_t op = ZeroBytesOperator(byteCount);
  for (int k = 0; k < 4; k++) {
    for (uint32_t n = 0; n < 256; n++) {
      tables.byteTable[k][n] = MultiplyModP(op, n << (8 * k));
    }
  }
  return tables;
}

inline uint32_t Shift(const ShiftTables &tables, uint32_t crc) {
  return tables.byteTable[0][crc & 0xFF] ^ tables.byteTable[1][(crc >> 8) & 0xFF] ^
         tables.byteTable[2][(crc >> 16) & 0xFF] ^ tables.byteTable[3][crc >> 24];
}

/* Long blocks for bulk data, short ones so that a 4 KiB header still runs interleaved. */
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;
constexpr ShiftTables kLongShift = MakeShiftTables(kLongBlock);
constexpr ShiftTables kShortShift = MakeShiftTables(kShortBlock);

inline uint64_t Load64(const uint8_t *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

/* Runs whole rounds of three `blockSize` blocks; `p` and `count` advance past them. */
__attribute__((target("sse4.2"))) inline uint32_t HardwareRounds(uint32_t crc, const uint8_t *&p,
                                                                 size_t &count, size_t blockSize,
                                                                 const ShiftTables &shift) {
  for (; count >= 3 * blockSize; p += 3 * blockSize, count -= 3 * blockSize) {
    uint64_t crc0 = crc, crc1 = 0, crc2 = 0;
    for (size_t i = 0; i < blockSize; i += 8) {
      crc0 = _mm_crc32_u64(crc0, Load64(p + i));
      crc1 = _mm_crc32_u64(crc1, Load64(p + blockSize + i));
      crc2 = _mm_crc32_u64(crc2, Load64(p + 2 * blockSize + i));
    }
    crc = Shift(shift, static_cast<uint32_t>(crc0)) ^ static_cast<uint32_t>(crc1);
    crc = Shift(shift, crc) ^ static_cast<uint32_t>(crc2);
  }
  return crc;
}

}  // namespace

uint32_t Crc32cUpdateTable(uint32_t crc, const void *bytes, size_t count) {
  Crc32c_InitTables();
  const auto *p = static_cast<const uint8_t *>(bytes);
  crc = ~crc;
  for (; count != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; count--) {
    crc = TableByte(crc, *p++);
  }
  for (; count >= 8; p += 8, count -= 8) {
    uint64_t word = Load64(p);
    uint32_t low = crc ^ static_cast<uint32_t>(word);
    uint32_t high = static_cast<uint32_t>(word >> 32);
    crc = gTables[7][low & 0xFF] ^ gTables[6][(low >> 8) & 0xFF] ^ gTables[5][(low >> 16) & 0xFF] ^
          gTables[4][low >> 24] ^ gTables[3][high & 0xFF] ^ gTables[2][(high >> 8) & 0xFF] ^
          gTables[1][(high >> 16) & 0xFF] ^ gTables[0][high >> 24];
  }
  for (; count != 0; count--) {
    crc = TableByte(crc, *p++);
  }
  return ~crc;
}

bool Crc32cHaveHardware() {
  static const bool kHave = __builtin_cpu_supports("sse4.2");
  return kHave;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cUpdateHardware(uint32_t crc, const void *bytes,
                                                                size_t count) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  crc = ~crc;
  for (; count != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; count--) {
    crc = _mm_crc32_u8(crc, *p++);
  }
  crc = HardwareRounds(crc, p, count, kLongBlock, kLongShift);
  crc = HardwareRounds(crc, p, count, kShortBlock, kShortShift);
  uint64_t wide = crc;
  for (; count >= 8; p += 8, count -= 8) {
    wide = _mm_crc32_u64(wide, Load64(p));
  }
  crc = static_cast<uint32_t>(wide);
  for (; count != 0; count--) {
    crc = _mm_crc32_u8(crc, *p++);
  }
  return ~crc;
}

uint32_t Crc32c_Update(uint32_t crc, const void *bytes, size_t count) {
  return Crc32cHaveHardware() ? Crc32cUpdateHardware(crc, bytes, count)
                              : Crc32cUpdateTable(crc, bytes, count);
}

void Crc32c_InitTables() {
  if (!gTablesBuilt.load(std::memory_order_acquire)) {
    std::call_once(gTablesOnce, BuildTables);
    gTablesBuilt.store(true, std::memory_order_release);
  }
}
