/*
 * The firmware tables of the Win32 stand-in: the raw SMBIOS table ('RSMB', table 0) is the state
 * file "smbios" byte for byte (an 8-byte header, then the structures), so tests can hand the
 * system any table, malformed ones included; an empty file means the firmware gives no table.
 * Without the file the table holds a BIOS structure and a system structure whose UUID is this
 * machine's StandIn_MachineUuid, so the host's identity is stable per machine.
 */
#pragma once

#include "win32/win32.h"

constexpr DWORD FIRMWARE_PROVIDER_RSMB = 0x52534D42;  // 'RSMB'

/*
 * Copies the table into the buffer and returns its size; with too small a buffer (or none) returns
 * the size needed and ERROR_INSUFFICIENT_BUFFER. 0 and ERROR_NOT_FOUND for a table that does not
 * exist.
 */
UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void *buffer, DWORD bufferSize);

/* The sixteen bytes of /etc/machine-id (zeros when it cannot be read), the stand-ins' default
 * identity of this machine. */
void StandIn_MachineUuid(BYTE uuid[16]);
