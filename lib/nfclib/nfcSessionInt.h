/* Private helpers shared by the NFC session and its TCP operations. */
#pragma once

#include <cstdint>

#include "win32/win32Socket.h"

/* Turns a boolean socket option on; false when the socket refuses it. */
bool NfcNetTcpSetFlag(SOCKET socket, int32_t level, int32_t name);
