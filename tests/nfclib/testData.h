/* Data shapes for the compression tests: zeros, random bytes and disk-like sectors. */
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(n);
  for (uint8_t &b : data) {
    b = static_cast<uint8_t>(rng());
  }
  return data;
}

/*
 * 512-byte sectors: mostly zero sectors, some with a text header and a counter, some random, as
 * a used file system looks.
 */
inline std::vector<uint8_t> DiskLikeSectors(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(n, 0);
  for (size_t sector = 0; sector * 512 < n; sector++) {
    size_t base = sector * 512;
    size_t room = n - base < 512 ? n - base : 512;
    switch (rng() % 4) {
      case 0: {
        std::string text = "FILE0" + std::to_string(sector) + " record header";
        memcpy(&data[base], text.data(), text.size() < room ? text.size() : room);
        break;
      }
      case 1:
        for (size_t i = 0; i < room; i++) {
          data[base + i] = static_cast<uint8_t>(rng());
        }
        break;
      default:
        break;
    }
  }
  return data;
}
