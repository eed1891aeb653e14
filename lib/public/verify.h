/*
 * Checks of internal invariants. A broken invariant stops the process through Panic with
 * "VERIFY %s:%d\n", "NOT_REACHED %s:%d\n" or "NOT_IMPLEMENTED %s:%d\n": the source path
 * without its extension (for example "lib/string/str") and the line.
 */
#pragma once

#include "tandrel/tandrel.h"

/* Length of a source path without its extension. */
constexpr int SourceStemLength(const char *path) {
  int length = 0;
  int stem = -1;
  for (; path[length] != '\0'; length++) {
    if (path[length] == '.') {
      stem = length;
    } else if (path[length] == '/') {
      stem = -1;
    }
  }
  return stem < 0 ? length : stem;
}

/* Panic with one of the fixed texts above; `format` holds "%.*s:%d". */
#define PANIC_AT_SOURCE(format) Panic(format, SourceStemLength(__FILE__), __FILE__, __LINE__)

#define VERIFY(cond)                       \
  do {                                     \
    if (__builtin_expect(!(cond), 0)) {    \
      PANIC_AT_SOURCE("VERIFY %.*s:%d\n"); \
    }                                      \
  } while (0)

#define NOT_REACHED() PANIC_AT_SOURCE("NOT_REACHED %.*s:%d\n")
#define NOT_IMPLEMENTED() PANIC_AT_SOURCE("NOT_IMPLEMENTED %.*s:%d\n")

/* VERIFY that also names the bug number of the broken invariant: "VERIFY %s:%d bugNr=%d\n". */
#define VERIFY_BUG(bug, cond)                                                                  \
  do {                                                                                         \
    if (__builtin_expect(!(cond), 0)) {                                                        \
      Panic("VERIFY %.*s:%d bugNr=%d\n", SourceStemLength(__FILE__), __FILE__, __LINE__, bug); \
    }                                                                                          \
  } while (0)
