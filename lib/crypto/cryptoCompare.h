/*
 * Comparison of secrets (MACs) whose time does not depend on where the inputs differ.
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline bool CryptoEqualConstTime(const void *a, const void *b, size_t length) {
  const volatile uint8_t *x = (const volatile uint8_t *)a;
  const volatile uint8_t *y = (const volatile uint8_t *)b;
  uint8_t diff = 0;
  for (size_t i = 0; i < length; i++) {
    diff |= x[i] ^ y[i];
  }
  return diff == 0;
}
