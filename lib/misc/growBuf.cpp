/* Growable buffer and array, the line reader and byte-wide atomics. */
#include "misc/growBuf.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kGrowBufFirstSize = 1024;
constexpr size_t kGrowBufLinearStep = 0x40000;  // 256 KiB

/* The byte size of `count` elements; false when it overflows (a count may come from a file). */
bool GrowArrayBytes(const GrowArray *array, uint32_t count, size_t *bytes) {
  return !__builtin_mul_overflow(static_cast<size_t>(count), array->width, bytes);
}

int ReadLineFail(GrowBuf *buf, int error) {
  GrowBuf_Destroy(buf);
  *WinCrt_errno() = error;
  return UTIL_READLINE_FAILED;
}

}  // namespace

void GrowBuf_Init(GrowBuf *buf) {
  buf->data = nullptr;
  buf->size = 0;
  buf->allocated = 0;
}

void GrowBuf_Destroy(GrowBuf *buf) {
  free(buf->data);
  GrowBuf_Init(buf);
}

bool GrowBuf_Enlarge(GrowBuf *buf, size_t minSize) {
  size_t old = buf->allocated;
  size_t candidate = old == 0                   ? kGrowBufFirstSize
                     : old < kGrowBufLinearStep ? 2 * old
                                                : old + kGrowBufLinearStep;
  size_t newSize = candidate > minSize ? candidate : minSize;
  if (newSize < old) {
    return false;
  }
  void *data = realloc(buf->data, newSize);
  if (data == nullptr && newSize != 0) {
    return false;
  }
  buf->data = data;
  buf->allocated = newSize;
  return true;
}

bool GrowBuf_Append(GrowBuf *buf, const void *bytes, size_t count) {
  if (count == 0) {
    return true;
  }
  size_t newSize;
  if (__builtin_add_overflow(buf->size, count, &newSize)) {
    return false;
  }
  if (newSize > buf->allocated && !GrowBuf_Enlarge(buf, newSize)) {
    return false;
  }
  memcpy(static_cast<char *>(buf->data) + buf->size, bytes, count);
  buf->size = newSize;
  return true;
}

bool GrowBuf_Shrink(GrowBuf *buf) {
  if (buf->size == 0) {
    free(buf->data);
    buf->data = nullptr;
    buf->allocated = 0;
    return true;
  }
  void *data = realloc(buf->data, buf->size);
  if (data == nullptr) {
    return false;
  }
  buf->data = data;
  buf->allocated = buf->size;
  return true;
}

void *GrowBuf_CopyOut(const GrowBuf *buf) {
  void *copy = malloc(buf->size);
  if (copy != nullptr && buf->size != 0) {
    memcpy(copy, buf->data, buf->size);
  }
  return copy;
}

void GrowBuf_Adopt(GrowBuf *buf, size_t count, void *block) {
  free(buf->data);
  buf->data = block;
  buf->size = count;
  buf->allocated = count;
}

void *GrowBuf_Detach(GrowBuf *buf) {
  void *data = buf->data;
  buf->data = nullptr;
  buf->allocated = 0;
  return data;
}

bool GrowArray_Init(GrowArray *array, uint32_t count, size_t width) {
  GrowBuf_Init(&array->buf);
  array->width = width;
  return GrowArray_SetCount(array, count);
}

bool GrowArray_SetCount(GrowArray *array, uint32_t count) {
  size_t bytes;
  if (!GrowArrayBytes(array, count, &bytes) ||
      (bytes > array->buf.allocated && !GrowBuf_Enlarge(&array->buf, bytes))) {
    return false;
  }
  array->buf.size = bytes;
  return true;
}

void GrowArray_Sort(GrowArray *array, int (*compare)(const void *, const void *)) {
  qsort(array->buf.data, static_cast<uint32_t>(array->buf.size / array->width), array->width,
        compare);
}

void GrowArray_Destroy(GrowArray *array) {
  GrowBuf_Destroy(&array->buf);
}

namespace {

int ReadLineLocked(FILE *stream, char **line, size_t maxLength, size_t *length) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  if (!GrowBuf_Enlarge(&buf, 0)) {
    return ReadLineFail(&buf, WINCRT_ENOMEM);
  }
  for (;;) {
    if (maxLength != 0 && buf.size > maxLength) {
      return ReadLineFail(&buf, WINCRT_E2BIG);
    }
    *WinCrt_errno() = 0;
    bool ended = false;
    bool atEnd = false;
    auto *data = static_cast<char *>(buf.data);
    while (buf.size < buf.allocated) {
      int c = getc_unlocked(stream);
      if (c == EOF) {
        if (ferror(stream)) {
          return ReadLineFail(&buf, WinCrt_ErrnoFromHost(errno));
        }
        ended = atEnd = true;
        break;
      }
      if (c == '\n' || c == '\r') {
        ended = true;
        break;
      }
      data[buf.size++] = static_cast<char>(c);
    }
    if (ended) {
      if (buf.size == 0 && atEnd) {
        GrowBuf_Destroy(&buf);
        return UTIL_READLINE_EOF;
      }
      break;
    }
    if (!GrowBuf_Enlarge(&buf, 0)) {
      return ReadLineFail(&buf, WINCRT_ENOMEM);
    }
  }
  if (!GrowBuf_Append(&buf, "", 1)) {
    return ReadLineFail(&buf, WINCRT_ENOMEM);
  }
  if (length != nullptr) {
    *length = buf.size - 1;
  }
  *line = static_cast<char *>(GrowBuf_Detach(&buf));
  return UTIL_READLINE_LINE;
}

}  // namespace

int Util_ReadLineFromFile(FILE *stream, char **line, size_t maxLength, size_t *length) {
  // One lock for the line instead of one for every byte.
  flockfile(stream);
  int result = ReadLineLocked(stream, line, maxLength, length);
  funlockfile(stream);
  return result;
}

uint8_t Atomic_Exchange8(uint8_t *var, uint8_t newValue) {
  return std::atomic_ref<uint8_t>(*var).exchange(newValue);
}

uint8_t Atomic_CompareExchange8(uint8_t *var, uint8_t newValue, uint8_t expected) {
  std::atomic_ref<uint8_t>(*var).compare_exchange_strong(expected, newValue);
  return expected;
}
