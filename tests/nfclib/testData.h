/*
 * Data shapes for the compression and transfer tests (zeros, random bytes and disk-like sectors)
 * and a peer's compression of a payload with the shared codec.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nfclib/nfcCompress.h"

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

/* The payload as a peer sends it compressed: the shared codec into a buffer of the worst case. */
inline std::vector<uint8_t> PeerCompress(uint32_t type, const std::vector<uint8_t> &data) {
  bool overflow = false;
  std::vector<uint8_t> out(
      NfcFssrvrCompressOutputMaxSize(type, static_cast<uint32_t>(data.size()), &overflow));
  uint32_t size = 0;
  EXPECT_TRUE(NfcFssrvrCompress(type, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                                static_cast<uint32_t>(out.size()), &size));
  out.resize(size);
  return out;
}
