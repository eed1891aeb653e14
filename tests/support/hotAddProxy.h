/*
 * The guest side of the basic fixture's proxy machine vm-300 for the hot-add tests: the BIOS UUID
 * the Win32 stand-in reports when the state holds WriteProxyIdentity's product, so the process
 * runs "in" the proxy, and the guest's adapters and system disk.
 */
#pragma once

#include <string>

#include "win32/standinState.h"

/* The state that makes this process run in the proxy. */
inline bool WriteProxyIdentity() {
  return StandIn_WriteState("smbios", "") &&
         StandIn_WriteState("wmi/Win32_ComputerSystemProduct",
                            "UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n");
}

/*
 * The proxy guest's adapters and its system disk (drive 0, backed by the host file): the SATA
 * adapters come first, as a SATA rescan takes the adapter's port as its index among the disk
 * controllers; the system volume lies on the system disk, as every booted guest's does.
 */
inline bool WriteProxyDevices(const std::string &systemImage) {
  return StandIn_WriteState(
             "devices",
             "0 SATA\n1 SATA\n2 SCSI SCSI\\DISK&VEN_QIV&PROD_VIRTUAL_DISK\\sys drive=0 file=" +
                 systemImage +
                 " path=0 target=0 lun=0 product=VIRTUAL%20DISK "
                 "naa=6000c299000000000000000000000001\n3 SCSI\n") &&
         StandIn_WriteState("diskvolumes",
                            "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\ 0:0:1048576\n");
}
