/* Hex tables and a fixture for the crypto library's tests. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/stateDir.h"

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::string ToHex(const Bytes &bytes) {
  return ToHex(bytes.data(), bytes.size());
}

inline Bytes FromText(const std::string &text) {
  return Bytes(text.begin(), text.end());
}

/* Each test runs with its own stand-in state, which OpenSSL's one-time set-up reads. */
class CryptoTest : public StateDirTest {};
