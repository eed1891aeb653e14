/*
 * Default scramble settings of the "XPAS " login, shared by the client and the testbed's daemon.
 * The key is built at run time: each character of the text plus the constant (modulo 256). These
 * values are never logged.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CNX_SCRAMBLE_KEY_SIZE = 8;
constexpr char kCnxScrambleDefaultText[CNX_SCRAMBLE_KEY_SIZE + 1] = "Qt7#mPz2";
constexpr uint8_t kCnxScrambleDefaultConstant = 0x5b;

inline void CnxScrambleBuildKey(const char *text, uint8_t constant,
                                uint8_t key[CNX_SCRAMBLE_KEY_SIZE]) {
  for (size_t i = 0; i < CNX_SCRAMBLE_KEY_SIZE; i++) {
    key[i] = static_cast<uint8_t>(static_cast<uint8_t>(text[i]) + constant);
  }
}
