/* Adapter ports, node names by address, the rescan of an adapter and the release of a device. */
#include <cstdlib>
#include <cstring>

#include "misc/dynLinkApi.h"
#include "misc/util.h"
#include "pluginLog.h"
#include "scsiEnum/scsiEnumInt.h"
#include "string/str.h"
#include "win32/win32File.h"
#include "win32/win32Volume.h"
#include "win32/winCrtPoison.h"

namespace {

// Ports 0 to 15 are probed, so 16 can double as the answer for "no such port".
constexpr uint32_t kPortCount = 16;
constexpr uint32_t kPhysicalDriveCount = 64;
constexpr char kReleaseFn[] = "ScsiEnum_ReleaseDevice";
constexpr char kNodeNameFn[] = "ScsiEnumGetNodeName";

/* The bus type an adapter port reports; false (logged) when it cannot be opened or asked. */
bool PortBusType(const char *function, uint32_t port, uint8_t *busType) {
  // Port 3 becomes "\\.\Scsi3:", the device name through which Windows exposes an adapter port.
  char name[32];
  Str_FormatOrPanic(name, sizeof name, "\\\\.\\Scsi%d:", static_cast<int32_t>(port));
  HANDLE adapter = ScsiEnumOpenDevice(name);
  if (adapter == INVALID_HANDLE_VALUE) {
    PluginLog(6, "%s: failed to open %s, error %d", function, name,
              static_cast<int32_t>(GetLastError()));
    return false;
  }
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageAdapterProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ADAPTER_DESCRIPTOR descriptor = {};
  DWORD returned = 0;
  BOOL asked = DeviceIoControl(adapter, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                               &descriptor, sizeof descriptor, &returned, nullptr);
  // Saved before CloseHandle, which may change the last error.
  DWORD error = GetLastError();
  CloseHandle(adapter);
  if (!asked) {
    PluginLog(6, "%s: failed to query scsi port %s, error %d", function, name,
              static_cast<int32_t>(error));
    return false;
  }
  *busType = descriptor.BusType;
  PluginLog(6, "%s: scsi port %s bus type is %d", function, name,
            static_cast<int32_t>(descriptor.BusType));
  return true;
}

/* The index-th port whose bus type `counts`; kPortCount when there is none. */
uint32_t NthPort(const char *function, uint32_t index, bool (*counts)(uint8_t busType)) {
  uint32_t seen = 0;
  for (uint32_t port = 0; port < kPortCount; port++) {
    uint8_t busType = 0;
    // The order of the tests matters: `seen` advances only for a port that answered and has a
    // wanted bus type. With index 1 and ports 0 SATA, 1 SCSI, 2 unopenable and 3 SAS, counting
    // SCSI and SAS, port 1 raises `seen` to 1 and port 3 is returned.
    if (PortBusType(function, port, &busType) && counts(busType) && seen++ == index) {
      return port;
    }
  }
  return kPortCount;
}

// Windows gives no direct way here from an address to a drive number, so each physical drive is
// opened and asked for its SCSI address until one matches. The caller owns the returned text; NULL
// means that no drive from 0 to 63 matched.
char *ScsiEnumGetNodeName(uint32_t busType, uint32_t port, uint32_t bus, uint32_t target,
                          uint32_t lun) {
  for (uint32_t n = 0; n < kPhysicalDriveCount; n++) {
    char name[32];
    Str_FormatOrPanic(name, sizeof name, "\\\\.\\PhysicalDrive%d", static_cast<int32_t>(n));
    HANDLE device = ScsiEnumOpenDevice(name);
    if (device == INVALID_HANDLE_VALUE) {
      PluginLog(6, "%s(%d, %d, %d, %d): CreateFile %s failed %d", kNodeNameFn, port, bus, target,
                lun, name, static_cast<int32_t>(GetLastError()));
      // Drive numbers can have gaps after a disk is removed, so a failed open does not end the
      // search.
      continue;
    }
    SCSI_ADDRESS address;
    bool addressed = ScsiEnumGetAddress(device, &address);
    // Read before the handle is closed, so that the log shows the error of the address query.
    DWORD error = GetLastError();
    CloseHandle(device);
    if (!addressed) {
      PluginLog(6, "%s(%d, %d, %d, %d): DeviceIoControl %s failed %d", kNodeNameFn, port, bus,
                target, lun, name, static_cast<int32_t>(error));
      continue;
    }
    PluginLog(6, "%s(%d, %d, %d, %d):DeviceIoControl(%d, %d, %d, %d)", kNodeNameFn, port, bus,
              target, lun, address.PortNumber, address.PathId, address.TargetId, address.Lun);
    if (ScsiEnumAddressMatches(busType, port, bus, target, lun, address)) {
      return Util_MustStrdup(name);
    }
  }
  return nullptr;
}

/* The present devices of a device-setup class, or INVALID_HANDLE_VALUE with the last error. */
HDEVINFO ClassDevices(const char *className, bool logFailures) {
  GUID classGuid;
  DWORD required = 0;
  if (!DynLinkApi_SetupDiClassGuidsFromName(className, &classGuid, 1, &required) ||
      required == 0) {
    // The lookup can succeed and still report no class. The last error would then be
    // ERROR_SUCCESS, and callers that return GetLastError() would report success without having
    // done anything.
    if (required == 0 && GetLastError() == ERROR_SUCCESS) {
      SetLastError(ERROR_NOT_FOUND);
    }
    if (logFailures) {
      PluginLog(3, "%s: DynLinkApi_SetupDiClassGuidsFromName failed. Error = 0x%x.", kReleaseFn,
                GetLastError());
    }
    return INVALID_HANDLE_VALUE;
  }
  // DIGCF_PRESENT leaves out devices that are known to the system but not attached. The caller
  // must destroy the returned set.
  HDEVINFO set = DynLinkApi_SetupDiGetClassDevs(&classGuid, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE && logFailures) {
    PluginLog(3, "%s: DynLinkApi_SetupDiGetClassDevs failed. Error = 0x%x.", kReleaseFn,
              GetLastError());
  }
  return set;
}

/* The in-use interface cannot go: the adapter gets a property change, which restarts it. */
uint32_t RestartAdapter(HDEVINFO adapters, SP_DEVINFO_DATA *adapter) {
  // Works in two steps: the parameters are first stored for the adapter in its device set, then
  // the class installer is called and acts on them. The second call depends on the first.
  SP_PROPCHANGE_PARAMS params = {};
  // This is the size of the header alone; the size of the whole structure is passed separately to
  // the call below.
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = DICS_PROPCHANGE;
  // Together with profile 0 this limits the change to the current hardware profile.
  params.Scope = DICS_FLAG_CONFIGSPECIFIC;
  params.HwProfile = 0;
  if (!DynLinkApi_SetupDiSetClassInstallParams(adapters, adapter, &params.ClassInstallHeader,
                                               sizeof params)) {
    PluginLog(3, "%s: DynLinkApi_SetupDiSetClassInstallParams failed. Error = 0x%x.", kReleaseFn,
              GetLastError());
    return GetLastError();
  }
  if (!DynLinkApi_SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, adapters, adapter)) {
    PluginLog(3, "%s: DynLinkApi_SetupDiCallClassInstaller failed. Error = 0x%x.", kReleaseFn,
              GetLastError());
    return GetLastError();
  }
  return 0;
}

/* Removes the interface of the device `instanceId` when it is the one asked for; true when it
 * was (whatever the removal gave, in `*error`). */
bool ReleaseIfMatches(HDEVINFO adapters, SP_DEVINFO_DATA *adapter, const char *instanceId,
                      uint32_t busType, uint32_t port, uint32_t bus, uint32_t target, uint32_t lun,
                      uint32_t *error, bool *walkEnds) {
  // With DIGCF_DEVICEINTERFACE the second argument is a device instance ID, so the set holds the
  // disk interfaces of this one device. That is why only interface 0 is asked for below.
  HDEVINFO set = DynLinkApi_SetupDiGetClassDevs(&GUID_DEVINTERFACE_DISK, instanceId, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    PluginLog(3, "%s: DynLinkApi_SetupDiGetClassDevs failed. Error = 0x%x.", kReleaseFn,
              GetLastError());
    *walkEnds = true;
    return false;
  }
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  DWORD required = 0;
  SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = nullptr;
  if (DynLinkApi_SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data)) {
    // This call has no buffer and is expected to fail; it serves to learn the required size. If it
    // sets nothing, `required` stays 0 and no buffer is allocated.
    DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
    if (required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
      detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(Util_MustCalloc(1, required));
      // The API wants the size of the fixed structure here, not the size of the allocated buffer
      // with the path in it.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (!DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, detail, required, nullptr,
                                                      nullptr)) {
        free(detail);
        detail = nullptr;
      }
    }
  }
  // Reached when the interface, its size or its detail could not be obtained. Setting `walkEnds`
  // makes the caller drop the remaining children of this adapter and go on with the next adapter.
  if (detail == nullptr) {
    PluginLog(3, "%s: DynLinkApi_SetupDiGetDeviceInterfaceDetail failed. Error = 0x%x.",
              kReleaseFn, GetLastError());
    DynLinkApi_SetupDiDestroyDeviceInfoList(set);
    *walkEnds = true;
    return false;
  }
  bool matches = false;
  HANDLE device = ScsiEnumOpenDevice(detail->DevicePath);
  free(detail);
  // A device that cannot be opened or has no SCSI address merely counts as no match, and the walk
  // continues with its sibling.
  if (device != INVALID_HANDLE_VALUE) {
    SCSI_ADDRESS address;
    matches = ScsiEnumGetAddress(device, &address) &&
              ScsiEnumAddressMatches(busType, port, bus, target, lun, address);
    CloseHandle(device);
  }
  // From here on the result is true even if the removal fails: the device has been found, so
  // searching further would be pointless, and `*error` carries the outcome.
  if (matches) {
    *error = 0;
    if (!DynLinkApi_SetupDiRemoveDeviceInterface(set, &data)) {
      *error = GetLastError();
      PluginLog(3, "%s: DynLinkApi_SetupDiRemoveDeviceInterface failed. Error = 0x%x.",
                kReleaseFn, *error);
      // An interface in use cannot be removed, so the parent adapter is restarted instead and the
      // result of the restart replaces this error.
      if (*error == ERROR_DEVICE_INTERFACE_ACTIVE) {
        *error = RestartAdapter(adapters, adapter);
      }
    }
    PluginLog(6, "%s: Found device to release", kReleaseFn);
  }
  // Destroyed only now because `data` refers to an element of this set during the removal.
  DynLinkApi_SetupDiDestroyDeviceInfoList(set);
  return matches;
}

/* Looks for the device below the index-th adapter; true to go on with the next adapter. */
bool TryReleaseDevice(HDEVINFO adapters, DWORD index, uint32_t busType, uint32_t port,
                      uint32_t bus, uint32_t target, uint32_t lun, uint32_t *error) {
  SP_DEVINFO_DATA adapter = {};
  adapter.cbSize = sizeof adapter;
  // The end of the list is the normal way out and is not logged, but ERROR_NO_MORE_ITEMS stays in
  // `*error`. A search without a match therefore ends with that code and not with 0.
  if (!DynLinkApi_SetupDiEnumDeviceInfo(adapters, index, &adapter)) {
    *error = GetLastError();
    if (*error != ERROR_NO_MORE_ITEMS) {
      PluginLog(3, "%s: DynLinkApi_SetupDiEnumDeviceInfo failed. Error = 0x%x.", kReleaseFn,
                *error);
    }
    return false;
  }
  *error = 0;
  DEVINST child = 0;
  // An adapter with nothing attached has no child node, which is no error; the search moves on.
  if (DynLinkApi_CM_Get_Child(&child, adapter.DevInst, 0) != CR_SUCCESS) {
    return true;
  }
  // Visits the first child and then its siblings, so only devices directly below the adapter are
  // considered.
  do {
    char instanceId[MAX_DEVICE_ID_LEN + 1];
    if (CONFIGRET status = DynLinkApi_CM_Get_Device_ID(child, instanceId, sizeof instanceId, 0);
        status != CR_SUCCESS) {
      PluginLog(3, "%s: DynLinkApi_CM_Get_Device_ID failed. Error = 0x%x.", kReleaseFn, status);
      return true;
    }
    bool walkEnds = false;
    if (ReleaseIfMatches(adapters, &adapter, instanceId, busType, port, bus, target, lun, error,
                         &walkEnds)) {
      // False stops the outer loop, here because the device was found and above because the
      // adapters ran out; `*error` tells the two apart.
      return false;
    }
    if (walkEnds) {
      return true;
    }
  } while (DynLinkApi_CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
  return true;
}

}  // namespace

// For SATA the target is compared with the path id, and `bus` and `lun` are ignored: target 2 on
// port 4 matches an address with PortNumber 4 and PathId 2. Otherwise all four numbers must agree.
bool ScsiEnumAddressMatches(uint32_t busType, uint32_t port, uint32_t bus, uint32_t target,
                            uint32_t lun, const SCSI_ADDRESS &found) {
  if (busType == SCSI_ENUM_BUS_SATA) {
    return found.PortNumber == port && found.PathId == target;
  }
  return found.PortNumber == port && found.PathId == bus && found.TargetId == target &&
         found.Lun == lun;
}

// The index counts only ports of the accepted bus types, so SATA ports are skipped. If port 0 is
// SATA and port 1 is SAS, adapter index 0 gives port 1.
uint32_t ScsiEnum_GetAdapterPort(uint32_t adapterIndex) {
  return NthPort("ScsiEnum_GetAdapterPort", adapterIndex, [](uint8_t busType) {
    return busType == BusTypeUnknown || busType == BusTypeScsi || busType == BusTypeFibre ||
           busType == BusTypeSas;
  });
}

// SATA adapters are numbered separately from the others, starting again at 0; the result is 16
// when there are too few.
uint32_t ScsiEnumSataIndexToAdapterPort(uint32_t adapterIndex) {
  uint32_t port = NthPort("ScsiEnumSataIndexToAdapterPort", adapterIndex,
                          [](uint8_t busType) { return busType == BusTypeSata; });
  PluginLog(6, "ScsiEnumSataIndexToAdapterPort: scsi adapterNdx: %d, portNum == %d", adapterIndex,
            port);
  return port;
}

uint32_t ScsiEnumPortOf(uint32_t busType, uint32_t adapterIndex) {
  return busType == SCSI_ENUM_BUS_SATA ? ScsiEnumSataIndexToAdapterPort(adapterIndex)
                                       : ScsiEnum_GetAdapterPort(adapterIndex);
}

char *ScsiEnum_GetNodeNameByAddress(uint32_t busType, uint32_t adapterIndex, uint32_t bus,
                                    uint32_t target, uint32_t lun) {
  return ScsiEnumGetNodeName(busType, ScsiEnumPortOf(busType, adapterIndex), bus, target, lun);
}

// The port comes from the device's own address, so no adapter index has to be translated. The
// caller owns the text.
char *ScsiEnum_GetNodeNameByDeviceName(uint32_t busType, const char *deviceName) {
  constexpr char kFn[] = "ScsiEnum_GetNodeNameByDeviceName";
  HANDLE device = ScsiEnumOpenDevice(deviceName);
  if (device == INVALID_HANDLE_VALUE) {
    PluginLog(6, "%s(): CreateFile %s failed %d", kFn, deviceName,
              static_cast<int32_t>(GetLastError()));
    return nullptr;
  }
  SCSI_ADDRESS address;
  bool addressed = ScsiEnumGetAddress(device, &address);
  DWORD error = GetLastError();
  CloseHandle(device);
  if (!addressed) {
    PluginLog(6, "%s(): DeviceIoControl %s failed %d", kFn, deviceName,
              static_cast<int32_t>(error));
    return nullptr;
  }
  return ScsiEnumGetNodeName(busType, address.PortNumber, address.PathId, address.TargetId,
                             address.Lun);
}

uint32_t ScsiEnum_RescanAdapter(uint32_t busType, uint32_t adapterIndex) {
  bool sata = busType == SCSI_ENUM_BUS_SATA;
  DWORD index = sata ? ScsiEnumSataIndexToAdapterPort(adapterIndex) : adapterIndex;
  // Logging is off because the messages of ClassDevices carry the name of the release function.
  HDEVINFO adapters = ClassDevices(sata ? "HDC" : "SCSIAdapter", false);
  if (adapters == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  SP_DEVINFO_DATA adapter = {};
  adapter.cbSize = sizeof adapter;
  // The value comes from one of two code families, the configuration manager's or the Windows
  // errors; 0 means success in both. GetLastError() is read before the set is destroyed below.
  uint32_t result = DynLinkApi_SetupDiEnumDeviceInfo(adapters, index, &adapter)
                        ? DynLinkApi_CM_Reenumerate_DevNode(adapter.DevInst, 0)
                        : GetLastError();
  DynLinkApi_SetupDiDestroyDeviceInfoList(adapters);
  return result;
}

// Walks every adapter of the class and the devices below each. The port does not select the
// adapter; it is compared with the address that each disk reports.
uint32_t ScsiEnum_ReleaseDevice(uint32_t busType, uint32_t adapterIndex, uint32_t bus,
                                uint32_t target, uint32_t lun) {
  uint32_t port = ScsiEnumPortOf(busType, adapterIndex);
  // SATA adapters are of the class "HDC", as the rescan has it.
  HDEVINFO adapters = ClassDevices(busType == SCSI_ENUM_BUS_SATA ? "HDC" : "SCSIAdapter", true);
  if (adapters == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  uint32_t error = 0;
  // The loop has no bound of its own and relies on TryReleaseDevice returning false after the last
  // adapter. With two adapters and no match, the call for index 2 ends it.
  for (DWORD index = 0;; index++) {
    PluginLog(6, "%s: Scanning adapter %d to find device", kReleaseFn, index);
    if (!TryReleaseDevice(adapters, index, busType, port, bus, target, lun, &error)) {
      break;
    }
  }
  DynLinkApi_SetupDiDestroyDeviceInfoList(adapters);
  return error;
}
