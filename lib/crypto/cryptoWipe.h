/*
 * Small helpers for secrets: wiping that the compiler may not drop, and comparison whose time
 * does not depend on where the inputs differ (for MACs).
 */
#pragma once

#include <cstddef>
#include <cstdint>

inline void CryptoWipe(void *buffer, size_t length) {
  volatile uint8_t *p = (volatile uint8_t *)buffer;
  while (length-- > 0) {
    *p++ = 0;
  }
}

inline bool CryptoEqualConstTime(const void *a, const void *b, size_t length) {
  const volatile uint8_t *x = (const volatile uint8_t *)a;
  const volatile uint8_t *y = (const volatile uint8_t *)b;
  uint8_t diff = 0;
  for (size_t i = 0; i < length; i++) {
    diff |= x[i] ^ y[i];
  }
  return diff == 0;
}
