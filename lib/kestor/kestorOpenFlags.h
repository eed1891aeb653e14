/* The disk library's open flags that callers name (the rest are numbers in their rules). */
#pragma once

#include <cstdint>

constexpr uint32_t OPEN_NOIO = 0x1;
constexpr uint32_t OPEN_RDONLY = 0x4;
constexpr uint32_t OPEN_LOCK = 0x8;
constexpr uint32_t OPEN_BUFFERED = 0x10;
constexpr uint32_t OPEN_DIRECT = 0x8000;
constexpr uint32_t OPEN_WRONLY = 0x20000;
/* Do not attach the filters the disk data base lists (nor resume change tracking). */
constexpr uint32_t OPEN_NO_FILTERS = 0x80000;
