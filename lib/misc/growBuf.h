/*
 * A byte buffer that grows on demand, an array of fixed-width elements kept in one, a line reader
 * that fills one from a stdio stream, and byte-wide atomic exchanges.
 *
 * Invariants: the buffer owns `data` (NULL when nothing is held); `size` <= `allocated`, except
 * after GrowBuf_Detach, which hands `data` over and keeps `size` for the caller to read. Bytes past
 * `size` are unspecified and content is not NUL-terminated unless a user appends a NUL. Capacity
 * grows to 1024 bytes first, doubles below 256 KiB, then grows by 256 KiB, never to less than
 * asked. A failed operation leaves the buffer as it was. No lock: a buffer belongs to one thread
 * at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct GrowBuf {
  void *data;
  size_t size;
  size_t allocated;
};

/* Elements of `width` bytes; the count is size / width and element i starts at data + i * width.
 * A count whose byte size overflows fails like a failed enlargement: counts may come from files. */
struct GrowArray {
  GrowBuf buf;
  size_t width;
};

void GrowBuf_Init(GrowBuf *buf);
void GrowBuf_Destroy(GrowBuf *buf);
/* Grows by the growth rule to at least minSize (always grows); false on overflow or when the
 * reallocation fails. */
bool GrowBuf_Enlarge(GrowBuf *buf, size_t minSize);
bool GrowBuf_Append(GrowBuf *buf, const void *bytes, size_t count);
/* Reallocates down to `size`; a size of 0 releases the block. */
bool GrowBuf_Shrink(GrowBuf *buf);
/* A new block (freed with free()) holding the used bytes; NULL when memory runs out. */
void *GrowBuf_CopyOut(const GrowBuf *buf);
/* Takes the caller's heap block, `count` bytes used and allocated, releasing the old one. */
void GrowBuf_Adopt(GrowBuf *buf, size_t count, void *block);
/* Hands `data` to the caller; `size` keeps its value. */
void *GrowBuf_Detach(GrowBuf *buf);

/* Makes room for `count` elements and sets the count; new elements are not zeroed. */
bool GrowArray_Init(GrowArray *array, uint32_t count, size_t width);
/* Shrinking keeps the block; new elements are not zeroed. */
bool GrowArray_SetCount(GrowArray *array, uint32_t count);
void GrowArray_Sort(GrowArray *array, int (*compare)(const void *, const void *));
void GrowArray_Destroy(GrowArray *array);

enum : int {
  UTIL_READLINE_FAILED = 0,  // errno says why: ENOMEM, E2BIG (longer than the limit) or the read's
  UTIL_READLINE_EOF = 1,     // end of the stream before any byte
  UTIL_READLINE_LINE = 2,
};

/*
 * Reads one line ended by LF or CR (consumed, not stored; a CR LF pair gives an empty line after
 * the line). `*line` is a new NUL-terminated text the caller frees; `*length` (optional) excludes
 * the NUL. A non-zero `maxLength` is checked only when a full buffer has to grow, against the
 * bytes held then. Nothing is left with the caller on failure.
 */
int Util_ReadLineFromFile(FILE *stream, char **line, size_t maxLength, size_t *length);

/* Stores the new byte and returns the old one. */
uint8_t Atomic_Exchange8(uint8_t *var, uint8_t newValue);
/* Stores the new byte only when the current one equals `expected`; returns the byte found. */
uint8_t Atomic_CompareExchange8(uint8_t *var, uint8_t newValue, uint8_t expected);
