/*
 * Reconfiguration of a machine in the simulated management server (ReconfigVM_Task): the device
 * additions and removals and the extra configuration of a VirtualMachineConfigSpec applied to
 * the machine's configuration, and, for the proxy machine the system runs in, the guest's view
 * of the change: each added disk becomes a line of the Win32 stand-in's device table
 * ("devices", platform/win32/win32SetupApi.h) on its controller's adapter, and each removed one
 * leaves it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mgmtSoap.h"
#include "testbed/mgmtServer.h"

namespace Testbed {

/* One disk a reconfiguration attached or detached, with its controller as it is now. */
struct DiskChange {
  bool added = false;
  Soap::Value disk;
  Soap::Value controller;
  /* SCSI: the controller's bus number; SATA: its index among the AHCI controllers by PCI slot. */
  int32_t adapterIndex = 0;
  bool sata = false;
};

/*
 * Applies the spec to a VirtualMachineConfigInfo: "deviceChange" items ("add" gives the device a
 * positive key, "remove" drops the device of the key) and "extraConfig" options (replacing one
 * of the same key). Throws Soap::RequestError for a change that names no device or controller.
 */
std::vector<DiskChange> ApplyConfigSpec(Soap::Value &config, const Soap::Value &spec);

/* Writes the device-table lines of the changes (state file "devices") and their disk service
 * states ("vds/disks"), using up the guest's scripted states. */
void ApplyToDeviceTable(ProxyGuest &guest, const std::vector<DiskChange> &changes);

/*
 * Makes this host the guest of the fixture's proxy vm-300 in the stand-ins' state: its BIOS UUID
 * (an empty firmware table, and WMI's UUID whose canonical form is vm-300's), the guest's
 * adapters of the proxy's controllers in the device table, kept as it is otherwise (ports 0 to 3,
 * which must be free: the AHCI controllers' two SATA adapters first, as the guest numbers them,
 * then the two SCSI controllers'), the system disk at target 0 of the first SCSI adapter (an
 * empty file of 8 MiB at `systemDiskFile`, the next free drive number) and the guest's system
 * volume on it ("diskvolumes", replaced). Throws std::runtime_error.
 */
void ProxyGuest_WriteState(const std::string &systemDiskFile);

}  // namespace Testbed
