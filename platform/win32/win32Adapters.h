/*
 * The network adapter list of the Win32 stand-in (GetAdaptersInfo of the IP helper). The state
 * file "adapters" gives it, one adapter a line: the hardware address in hex (any length up to 8
 * bytes, ":" allowed between bytes), a blank, the adapter name, a blank and the description to
 * the end of the line; an empty file means no adapter, and a line "unsupported" makes the call
 * fail with ERROR_NOT_SUPPORTED. Without the file the list is this machine's interfaces that have
 * a hardware address (/sys/class/net), in name order.
 */
#pragma once

#include "win32/win32.h"

constexpr UINT MAX_ADAPTER_ADDRESS_LENGTH = 8;

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO *Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
};

/*
 * Fills the buffer with the list, linked through Next; with too small a buffer sets `*size` to the
 * size needed and returns ERROR_BUFFER_OVERFLOW. ERROR_NO_DATA when there is no adapter.
 */
ULONG GetAdaptersInfo(IP_ADAPTER_INFO *adapters, ULONG *size);
