/*
 * Allocation that never hands back NULL for a real request: on failure the process stops with
 * "Unrecoverable memory allocation failure\n". Blocks are freed with free(). Also the small
 * helpers of the runtime that keep no state.
 */
#pragma once

#include <cstddef>
#include <cstdint>

void *Util_MustMalloc(size_t size);
void *Util_MustRealloc(void *block, size_t size);
void *Util_MustCalloc(size_t count, size_t elementSize);
char *Util_MustStrdup(const char *text);
char *Util_MustStrndup(const char *text, size_t n);
/* A NUL-terminated copy of `count` bytes, NUL bytes included. */
char *Util_MustDupBytes(const void *bytes, uint32_t count);

/* Copies `length` bytes: in 64-bit words when all three are 8-aligned, else 32-bit words when
 * 4-aligned, else bytewise. Returns the destination. */
void *Util_AlignedCopy(void *dest, const void *src, size_t length);

/*
 * Text utilities. Strings returned are new heap strings the caller frees with free(); none of
 * these functions keeps state of its own.
 */

/*
 * Skips delimiters from *index; NULL at the end of the text. Otherwise a copy of the bytes up to
 * the next delimiter (or the end), with *index left on that delimiter (or the NUL).
 */
char *Util_NextToken(int32_t *index, const char *text, const char *delimiters);
/*
 * A decimal number at *cursor (leading white space and a sign as strtoul takes them); trailing
 * text is allowed. On success the value is stored and the cursor moved behind the number; false,
 * with neither changed, when no digit was read or the value does not fit in 32 bits.
 */
bool Util_ScanUint32(uint32_t *value, const char **cursor);
/*
 * The whole text as a number ("0x" hex, a leading "0" octal, else decimal). True only when the
 * whole text is a number in 0 to 4294967295; a negative one is refused. The value is stored even
 * when false is returned.
 */
bool Util_ParseUint32(uint32_t *value, const char *text);
/* "0 bytes", "1 byte", "1023 bytes", "1 KB", "1.5 KB", ... "1 TB": powers of 1024, one decimal
 * place unless the value is within 0.01 of a whole number. */
char *Util_FormatByteSize(uint64_t bytes);
/* The length of the longest line with its line feed; a last piece without one counts too. */
size_t Util_LongestLine(const char *buffer, size_t length);
bool Util_HasPrefix(const char *text, const char *prefix);
/* Ignores ASCII case. */
bool Util_HasPrefixNoCase(const char *text, const char *prefix);
/* A copy without leading and trailing white space. */
char *Util_TrimDup(const char *text);
/*
 * NULL for a NULL or empty path; a path beginning with two separators, or one on a network drive,
 * as an unchanged copy; otherwise its long form (NULL when it cannot be formed).
 */
char *Util_LocalLongPath(const char *path);
/* The operating system's id of the calling thread. */
uint32_t Util_CurrentThreadId();
/*
 * The file name with each "$NAME" (letters, digits and '_') replaced by the environment variable;
 * when unset, "PID" (any case) gives the process id, "USER" (any case) the Windows user name
 * ("unknown" when not known), and any other name stays as it is and is logged. NULL, logged,
 * for a name of more than 100 pieces or when the result cannot be allocated.
 */
char *Util_ExpandString(const char *fileName);

/* The XOR of the buffer's whole 32-bit little-endian words, each of the 1 to 3 trailing bytes
 * XORed in at bit offsets 0, 8 and 16 in turn. */
uint32_t Util_XorChecksum32(const void *buffer, uint32_t length);

/* Sleeps at least `micros` microseconds. */
void Util_SleepMicros(uint32_t micros);

/*
 * Overwrites `size` bytes with zeros in a way the optimiser keeps, also right before the memory is
 * freed (SecureZeroMemory). The one wipe of passwords, keys, tickets and session ids.
 */
void Util_Zero(void *bytes, size_t size);

/* Overwrites a NUL-terminated text with zeros (Util_Zero) and frees it; NULL is allowed. */
void Util_ZeroFreeString(char *text);
