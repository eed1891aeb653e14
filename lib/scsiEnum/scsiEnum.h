/*
 * SCSI device enumeration: what the host restricts and adds through the transport table's
 * SetOption (kinds 1 and 2). The enumeration that reads them arrives with the SAN transport;
 * until then the state is only kept. The filter and the extra device names live under
 * "scsiStateLock".
 */
#pragma once

#include <string>
#include <vector>

/* A host function that answers non-zero for a device path the enumeration must leave out. */
using ScsiEnumDeviceFilter = int (*)(const char *devicePath);

/* Stores the filter (or none), replacing the earlier one. */
void ScsiEnum_SetDeviceFilter(ScsiEnumDeviceFilter filter);
/* Stores a copy of the device name in front of the extra names; a NULL name adds nothing. */
void ScsiEnum_AddExtraDevice(const char *deviceName);

/* The stored filter, or NULL. */
ScsiEnumDeviceFilter ScsiEnum_GetDeviceFilter();
/* Copies of the extra device names, newest first. */
std::vector<std::string> ScsiEnum_GetExtraDevices();
