#include "kestor/kestorZeroBuffer.h"

#include "win32/winCrtPoison.h"

alignas(4096) const uint8_t kestorZeroBuffer[KESTOR_ZERO_BUFFER_SIZE] = {};
