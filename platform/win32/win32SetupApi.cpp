/* Device setup and the configuration-manager tree of the Win32 stand-in. */
#include "win32/win32SetupApi.h"

#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "win32/standinAnswer.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"

namespace {

/* Device node numbers: the adapter's port + 1 in the high half, the disk's place + 1 below. */
constexpr DEVINST kPortShift = 16;
// The +1 keeps an adapter's number from being 0 and leaves place 0 to mean the adapter itself.
// Port 2 is node 0x30000 and its second disk 0x30002.
constexpr DEVINST kPlaceMask = 0xFFFF;

// A self-contained copy of one adapter or disk, built from the list at lookup time, so it stays
// usable after the state file changes.
struct Device {
  DEVINST node;
  GUID classGuid;
  std::string instanceId;
  std::string interfacePath;  // empty for an adapter
};

// What ReadAdapters gathers for one port. Only present disks are in `disks`, so an index there
// plus 1 is the place in the node number, and a pending disk takes no place until it appears.
struct Adapter {
  uint32_t port;
  bool sata;
  std::vector<std::string> disks;  // instance ids
};

/* One device information set; `params` are the class-install parameters last set. */
struct DeviceInfoSet {
  // Filled before the handle is given out and not changed afterwards. FindMember and FindInterface
  // return pointers into it, so adding or removing members later would break them.
  std::vector<Device> members;
  // True when the members are disks listed through their interfaces, false when they are adapters.
  bool interfaces;
  std::vector<uint8_t> params;
};

// Guards the registry of sets, not the contents of a set. One set must not be destroyed while
// another call still works on it.
std::mutex setsLock;
std::set<DeviceInfoSet *> liveSets;  // guarded by setsLock

// For example, SCSI\DISK&VEN_X\1&2 becomes \\?\scsi#disk&ven_x#1&2 followed by the braced
// interface class.
std::string InterfacePath(const std::string &instanceId) {
  std::string path = "\\\\?\\";
  for (char c : instanceId) {
    // Lower-cases ASCII letters by hand, so the result does not depend on the locale; other bytes
    // pass unchanged.
    path += c == '\\' ? '#' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The braces hold the text form of GUID_DEVINTERFACE_DISK; the two must stay equal.
  return path + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

/*
 * A disk line's "appear=N" (N re-enumerations of its adapter from now, "never" for none): until
 * then the disk is not present. 0 when the line has no such field, -1 for "never".
 */
int32_t PendingCount(const std::string &line) {
  std::istringstream fields(line);
  std::string field;
  while (fields >> field) {
    if (field.starts_with("appear=")) {
      // 7 is the length of "appear=". The first such field decides, and later ones are not read.
      std::string value = field.substr(7);
      if (value == "never") {
        return -1;
      }
      // Nine digits give at most 999999999, which fits an int32_t and keeps std::stoul from
      // throwing.
      bool number = !value.empty() && value.size() <= 9 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      // A malformed count is taken as 0, so "appear=soon" means the disk is present.
      return number ? static_cast<int32_t>(std::stoul(value)) : 0;
    }
  }
  return 0;
}

/* The adapters of the "devices" state file, ordered by port. */
std::vector<Adapter> ReadAdapters() {
  std::vector<Adapter> adapters;
  std::string text;
  if (!StandIn_ReadState("devices", &text)) {
    return adapters;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string port, bus, instanceId;
    // Comment lines, blank lines and malformed ports all end here, since their first word is not a
    // number of up to four digits. The limit also keeps std::stoul from throwing and fits the four
    // digits of an adapter's instance id.
    if (!(fields >> port >> bus) || port.size() > 4 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    fields >> instanceId;
    uint32_t number = static_cast<uint32_t>(std::stoul(port));
    auto at = adapters.begin();
    // Stops at the port's own entry or at the place where it belongs. Lines for ports 3, 1, 3 give
    // the adapters 1, 3, with the third line joining the existing 3.
    while (at != adapters.end() && at->port < number) {
      ++at;
    }
    if (at == adapters.end() || at->port != number) {
      // The first line of a port settles its class; a different bus on a later line of the same
      // port changes nothing.
      at = adapters.insert(at, Adapter{number, strcasecmp(bus.c_str(), "SATA") == 0, {}});
    }
    // The adapter is added even when its disk is pending, because re-enumerating needs the
    // adapter's node to count the disk down.
    if (!instanceId.empty() && PendingCount(line) == 0) {
      at->disks.push_back(instanceId);
    }
  }
  return adapters;
}

/* A disk line's "KEY=VALUE" fields (and the bare "ide" and "nolength" marks) as a raw disk; false without a drive
 * number or a backing file. */
bool ParseRawDisk(std::istringstream &fields, StandIn_RawDisk *disk) {
  *disk = StandIn_RawDisk{};
  // Drive 0 is a valid number, so having seen one needs its own flag.
  bool hasDrive = false;
  std::string field;
  while (fields >> field) {
    size_t equals = field.find('=');
    // Without an '=' the position is npos, and the key is then the whole word with an empty value.
    std::string key = field.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
    bool number = !value.empty() && value.size() <= 9 &&
                  value.find_first_not_of("0123456789") == std::string::npos;
    if (key == "drive" && number) {
      disk->drive = static_cast<DWORD>(std::stoul(value));
      hasDrive = true;
    } else if (key == "file") {
      // Everything after the first '=' belongs to the path, so it may contain further '=' signs
      // but no blanks, which end the field.
      disk->file = value;
    } else if (key == "sector" && number && std::stoul(value) != 0) {
      // Reached only for a nonzero number; "sector=0" falls through to the last branch and leaves
      // the default here.
      disk->bytesPerSector = static_cast<DWORD>(std::stoul(value));
    } else if (field == "ide") {
      // The mark is compared with the whole word, so "ide=1" does not set it.
      disk->ide = true;
    } else if (field == "nolength") {
      disk->noLength = true;
    } else {
      // Takes every word not handled above, including "appear=N" and a drive or sector with an
      // unusable value.
      StandIn_ParseScsiField(key, value, disk);
    }
  }
  return hasDrive && !disk->file.empty();
}

// The size test keeps a name with an embedded NUL from matching the shorter text before it, where
// strcasecmp stops.
bool EqualNoCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

/* The drive number of "\\.\PhysicalDriveN" or "\\.\Global\PhysicalDriveN"; false otherwise. */
bool DriveNumberOf(const std::string &name, DWORD *drive) {
  for (const char *prefix : {"\\\\.\\PhysicalDrive", "\\\\.\\Global\\PhysicalDrive"}) {
    size_t length = strlen(prefix);
    // The size test must come first, since substr throws when it starts beyond the end of the
    // name.
    std::string digits = name.size() > length ? name.substr(length) : "";
    // All that follows the prefix must be digits: "\\.\physicaldrive12" gives 12, while
    // "\\.\PhysicalDrive1x" and a bare "\\.\PhysicalDrive" do not match.
    if (EqualNoCase(name.substr(0, length), prefix) && !digits.empty() && digits.size() <= 9 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      *drive = static_cast<DWORD>(std::stoul(digits));
      return true;
    }
  }
  return false;
}

// Port 2 on SATA gives node 0x30000, class HDC and id ROOT\SCSIADAPTER\0002. That id takes 22
// bytes with its NUL, well inside the buffer.
Device AdapterDevice(const Adapter &adapter) {
  char id[32];
  snprintf(id, sizeof id, "ROOT\\SCSIADAPTER\\%04u", adapter.port);
  return {(adapter.port + 1) << kPortShift,
          adapter.sata ? GUID_DEVCLASS_HDC : GUID_DEVCLASS_SCSIADAPTER, id, ""};
}

// `place` counts from 0 here and must be below the number of disks; the node number stores it
// counted from 1.
Device DiskDevice(const Adapter &adapter, size_t place) {
  const std::string &id = adapter.disks[place];
  return {((adapter.port + 1) << kPortShift) | static_cast<DEVINST>(place + 1),
          GUID_DEVCLASS_DISKDRIVE, id, InterfacePath(id)};
}

/* The device of a node number in the current list; false when there is none. */
bool FindNode(DEVINST node, Device *device) {
  // The state file is read again on each lookup, so a node number resolves to whatever disk holds
  // that place now.
  for (const Adapter &adapter : ReadAdapters()) {
    if ((node >> kPortShift) != adapter.port + 1) {
      continue;
    }
    // Place 0 is the adapter, 1 the first disk. Node 0 finds nothing, because the high half of a
    // real node is at least 1.
    DEVINST place = node & kPlaceMask;
    if (place == 0) {
      *device = AdapterDevice(adapter);
      return true;
    }
    if (place <= adapter.disks.size()) {
      *device = DiskDevice(adapter, place - 1);
      return true;
    }
  }
  return false;
}

// Compares the handle as a pointer value and does not follow it, so a destroyed set or
// INVALID_HANDLE_VALUE yields NULL. The lock ends on return; the caller relies on nobody
// destroying the set meanwhile.
DeviceInfoSet *FindSet(HDEVINFO handle) {
  std::lock_guard<std::mutex> guard(setsLock);
  auto *set = static_cast<DeviceInfoSet *>(handle);
  return liveSets.count(set) != 0 ? set : nullptr;
}

/* The member of the set that `data` names; NULL (with the last error set) when none does. */
const Device *FindMember(const DeviceInfoSet &set, const SP_DEVINFO_DATA *data) {
  // `data` must not be NULL; callers test that before coming here.
  if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  for (const Device &device : set.members) {
    // Only the node number identifies the member; the class GUID in `data` is not compared.
    if (device.node == data->DevInst) {
      return &device;
    }
  }
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return nullptr;
}

// Leaves cbSize as the caller set it, so callers check it beforehand.
void FillInfo(const Device &device, SP_DEVINFO_DATA *data) {
  data->ClassGuid = device.classGuid;
  data->DevInst = device.node;
  data->Reserved = 0;
}

/* The member owning the interface that `data` names (its Reserved field is the member's place
 * + 1); NULL with the last error set when none does. */
const Device *FindInterface(const DeviceInfoSet &set, const SP_DEVICE_INTERFACE_DATA *data) {
  if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // A structure that is merely zeroed has Reserved 0 and is refused; SetupDiEnumDeviceInterfaces
  // is what writes a usable value.
  if (!set.interfaces || data->Reserved == 0 || data->Reserved > set.members.size()) {
    SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
    return nullptr;
  }
  return &set.members[data->Reserved - 1];
}

// The enumerator must be the whole first part of the id: "SCSI" matches SCSI\DISK&VEN_X but not
// SCSIX\DISK. NULL matches every id.
bool MatchesEnumerator(const std::string &instanceId, const char *enumerator) {
  if (enumerator == nullptr) {
    return true;
  }
  size_t length = strlen(enumerator);
  // Equality over `length` characters shows that the id is at least that long, so the index that
  // follows stays in range.
  return strncasecmp(instanceId.c_str(), enumerator, length) == 0 &&
         (instanceId.size() == length || instanceId[length] == '\\');
}

/* ---- the exported functions, in the order of the export list ---- */

HDEVINFO SetupDiGetClassDevsA(const GUID *classGuid, const char *enumerator, HWND, DWORD flags) {
  if (classGuid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Only DIGCF_DEVICEINTERFACE is looked at; the other flags have no effect, and absent disks are
  // left out in any case.
  auto *set = new DeviceInfoSet{{}, (flags & DIGCF_DEVICEINTERFACE) != 0, {}};
  for (const Adapter &adapter : ReadAdapters()) {
    if (set->interfaces) {
      for (size_t place = 0; place < adapter.disks.size(); place++) {
        // Another interface class is no error: the set comes back empty and the enumeration ends
        // at once.
        if (*classGuid == GUID_DEVINTERFACE_DISK &&
            MatchesEnumerator(adapter.disks[place], enumerator)) {
          set->members.push_back(DiskDevice(adapter, place));
        }
      }
    } else if (*classGuid == AdapterDevice(adapter).classGuid &&
               MatchesEnumerator(AdapterDevice(adapter).instanceId, enumerator)) {
      // HDC collects the SATA adapters and SCSIAdapter the others; any other class gives an empty
      // set.
      set->members.push_back(AdapterDevice(adapter));
    }
  }
  // Registered only once it is complete, so the lock is not held while the state file is read.
  std::lock_guard<std::mutex> guard(setsLock);
  liveSets.insert(set);
  SetLastError(ERROR_SUCCESS);
  // The caller owns the set and releases it with SetupDiDestroyDeviceInfoList.
  return set;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  std::lock_guard<std::mutex> guard(setsLock);
  auto *set = static_cast<DeviceInfoSet *>(handle);
  // Erasing and deleting under one lock lets only one of two calls with the same handle reach the
  // delete.
  if (liveSets.erase(set) == 0) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  delete set;
  return TRUE;
}

// Callers count `index` up from 0 until ERROR_NO_MORE_ITEMS. The numbering holds for the life of
// the set, even when the state file changes.
BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA *data) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    return StandIn_Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (index >= set->members.size()) {
    return StandIn_Fail(ERROR_NO_MORE_ITEMS);
  }
  FillInfo(set->members[index], data);
  return TRUE;
}

BOOL SetupDiRemoveDeviceInterface(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA *data) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  // FindInterface has already set the last error, so FALSE goes back as it is.
  if (FindInterface(*set, data) == nullptr) {
    return FALSE;
  }
  // A present disk is in use by its disk driver.
  return StandIn_Fail(ERROR_DEVICE_INTERFACE_ACTIVE);
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO handle, SP_DEVINFO_DATA *data,
                                   SP_CLASSINSTALL_HEADER *params, DWORD size) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  // `data` is only checked for membership; the parameters are kept for the set as a whole, not per
  // device.
  if (data != nullptr && FindMember(*set, data) == nullptr) {
    return FALSE;
  }
  // NULL with size 0 clears the stored parameters; NULL with any other size is an error.
  if (params == nullptr) {
    if (size != 0) {
      return StandIn_Fail(ERROR_INVALID_PARAMETER);
    }
    set->params.clear();
    return TRUE;
  }
  // cbSize covers the header alone, while `size` covers the whole structure that follows from it.
  if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
    return StandIn_Fail(ERROR_INVALID_USER_BUFFER);
  }
  if (size < sizeof(SP_CLASSINSTALL_HEADER) ||
      (params->InstallFunction == DIF_PROPERTYCHANGE && size != sizeof(SP_PROPCHANGE_PARAMS))) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(params);
  // Copies the bytes, so the caller's buffer need not outlive the call.
  set->params.assign(bytes, bytes + size);
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO handle, SP_DEVINFO_DATA *data) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (data != nullptr && FindMember(*set, data) == nullptr) {
    return FALSE;
  }
  // Each enumeration reads the list afresh, so restarting a device has nothing to change.
  return function == DIF_PROPERTYCHANGE ? TRUE : StandIn_Fail(ERROR_DI_DO_DEFAULT);
}

BOOL SetupDiClassGuidsFromNameA(const char *className, GUID *guids, DWORD size, DWORD *required) {
  if (className == nullptr || required == nullptr || (guids == nullptr && size != 0)) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  struct Class {
    const char *name;
    GUID guid;
  };
  static const Class kClasses[] = {
      {"SCSIAdapter", GUID_DEVCLASS_SCSIADAPTER},
      {"HDC", GUID_DEVCLASS_HDC},
      {"DiskDrive", GUID_DEVCLASS_DISKDRIVE},
  };
  *required = 0;
  // An unknown name is no failure: the call returns TRUE with a count of 0.
  for (const Class &c : kClasses) {
    if (strcasecmp(c.name, className) == 0) {
      *required = 1;
      // A first call with size 0 learns the count this way. It also means `guids` is not NULL
      // below, as NULL was accepted only with size 0.
      if (size < 1) {
        return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      guids[0] = c.guid;
    }
  }
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA *interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD size,
                                      DWORD *required, SP_DEVINFO_DATA *infoData) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  const Device *device = FindInterface(*set, interfaceData);
  if (device == nullptr) {
    return FALSE;
  }
  // Past this check `detail` is either NULL with size 0 or a structure with the right cbSize.
  if ((detail == nullptr && size != 0) ||
      (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) ||
      (infoData != nullptr && infoData->cbSize != sizeof(SP_DEVINFO_DATA))) {
    return StandIn_Fail(ERROR_INVALID_USER_BUFFER);
  }
  // Counted from the offset of DevicePath, not from sizeof, which includes padding. A path of 60
  // characters needs 4 + 60 + 1 = 65 bytes.
  DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                    device->interfacePath.size() + 1);
  if (required != nullptr) {
    *required = needed;
  }
  // Also catches the size query with a NULL `detail`, whose size 0 is always too small, before the
  // copy below writes through it.
  if (size < needed) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(detail->DevicePath, device->interfacePath.c_str(), device->interfacePath.size() + 1);
  if (infoData != nullptr) {
    FillInfo(*device, infoData);
  }
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA *infoData,
                                 const GUID *interfaceGuid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA *data) {
  DeviceInfoSet *set = FindSet(handle);
  if (set == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (interfaceGuid == nullptr || data == nullptr ||
      data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return StandIn_Fail(interfaceGuid == nullptr ? ERROR_INVALID_PARAMETER
                                                 : ERROR_INVALID_USER_BUFFER);
  }
  // With `infoData` only that member's interface is listed; without it, those of all members.
  const Device *owner = infoData != nullptr ? FindMember(*set, infoData) : nullptr;
  if (infoData != nullptr && owner == nullptr) {
    return FALSE;
  }
  DWORD seen = 0;
  for (size_t place = 0;
       set->interfaces && *interfaceGuid == GUID_DEVINTERFACE_DISK && place < set->members.size();
       place++) {
    // `seen` advances only for members that pass the owner test, so the order of the two
    // conditions matters. With an owner, index 0 is its one interface and index 1 ends the list.
    if ((owner == nullptr || owner == &set->members[place]) && seen++ == index) {
      data->InterfaceClassGuid = GUID_DEVINTERFACE_DISK;
      data->Flags = SPINT_ACTIVE;
      // Ties the structure to the member for FindInterface; it is meaningful only with the same
      // set.
      data->Reserved = place + 1;
      return TRUE;
    }
  }
  return StandIn_Fail(ERROR_NO_MORE_ITEMS);
}

/* The checks every device-tree query makes of its output, flags and node. */
CONFIGRET LookUpNode(const void *out, DEVINST node, ULONG flags, Device *device) {
  // Results come back as CR_ codes. The pointer is tested before the flags and the flags before
  // the node, which fixes the code when several are wrong.
  if (out == nullptr) {
    return CR_INVALID_POINTER;
  }
  if (flags != 0) {
    return CR_INVALID_FLAG;
  }
  return FindNode(node, device) ? CR_SUCCESS : CR_INVALID_DEVNODE;
}

/* The first child or the next sibling of a node. */
CONFIGRET Relative(DEVINST *result, DEVINST node, ULONG flags, bool child) {
  Device device;
  CONFIGRET status = LookUpNode(result, node, flags, &device);
  if (status != CR_SUCCESS) {
    return status;
  }
  *result = 0;
  bool isAdapter = (node & kPlaceMask) == 0;
  // An adapter's place bits are 0, so setting bit 0 names its first disk: 0x30000 gives 0x30001.
  // The next disk is one higher, and FindNode rejects it when the list has ended.
  DEVINST candidate = child ? node | 1 : node + 1;
  // An adapter's siblings and a disk's children are not part of the simulated tree.
  if (child != isAdapter || !FindNode(candidate, &device)) {
    return CR_NO_SUCH_DEVNODE;
  }
  *result = candidate;
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Child(DEVINST *child, DEVINST node, ULONG flags) {
  return Relative(child, node, flags, true);
}

CONFIGRET CM_Get_Device_IDA(DEVINST node, char *buffer, ULONG length, ULONG flags) {
  Device device;
  CONFIGRET status = LookUpNode(buffer, node, flags, &device);
  if (status != CR_SUCCESS) {
    return status;
  }
  // `length` counts the NUL: ROOT\SCSIADAPTER\0002 has 21 characters and needs 22.
  if (device.instanceId.size() + 1 > length) {
    return CR_BUFFER_SMALL;
  }
  memcpy(buffer, device.instanceId.c_str(), device.instanceId.size() + 1);
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Sibling(DEVINST *sibling, DEVINST node, ULONG flags) {
  return Relative(sibling, node, flags, false);
}

/* Re-enumerating an adapter brings each pending disk of its port one step nearer. */
void CountDownPending(uint32_t port) {
  std::string text;
  if (!StandIn_ReadState("devices", &text)) {
    return;
  }
  std::istringstream lines(text);
  std::string line;
  std::string updated;
  bool changed = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string linePort;
    // Absent for good (-1) and already present (0) are both left alone by the test for a positive
    // count.
    int32_t pending = PendingCount(line);
    if (pending > 0 && (fields >> linePort) && linePort.size() <= 4 &&
        linePort.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(linePort) == port) {
      // Only this field is rewritten: "appear=2" becomes "appear=1", and at "appear=0" the next
      // read of the list shows the disk.
      size_t at = line.find("appear=");
      size_t end = line.find(' ', at);
      line.replace(at, end == std::string::npos ? std::string::npos : end - at,
                   "appear=" + std::to_string(pending - 1));
      changed = true;
    }
    // Every line is carried over, comments and foreign ports included, because the whole file is
    // written back.
    updated += line + "\n";
  }
  if (changed) {
    StandIn_WriteState("devices", updated);
  }
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST node, ULONG) {
  Device device;
  if (!FindNode(node, &device)) {
    return CR_INVALID_DEVNODE;
  }
  // A disk's node is accepted but counts nothing down.
  if ((node & kPlaceMask) == 0) {
    // Undoes the node numbering: 0x30000 gives 3 - 1 = port 2.
    CountDownPending((node >> kPortShift) - 1);
  }
  return CR_SUCCESS;
}

// The exported name is the function's own spelling, so renaming a function changes what the loader
// finds.
#define EXPORT(fn) \
  { #fn, reinterpret_cast < FARPROC>(&fn) }

}  // namespace

bool StandIn_FindRawDisk(const std::u16string &wideName, StandIn_RawDisk *disk) {
  std::string name = StandIn_Narrow(wideName);
  DWORD drive = 0;
  bool byNumber = DriveNumberOf(name, &drive);
  std::string text;
  if (!StandIn_ReadState("devices", &text)) {
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string port, bus, instanceId;
    // ParseRawDisk goes on with the same stream, right after the instance id, so the three words
    // must be read first. PendingCount scans the line on its own.
    if (line.empty() || line[0] == '#' || !(fields >> port >> bus >> instanceId) ||
        port.size() > 4 || port.find_first_not_of("0123456789") != std::string::npos ||
        PendingCount(line) != 0 || !ParseRawDisk(fields, disk)) {
      continue;
    }
    disk->port = static_cast<uint32_t>(std::stoul(port));
    disk->busType = StandIn_BusTypeOf(bus);
    // The first match in file order wins. `*disk` is also overwritten by lines that do not match,
    // so it means something only when the result is true.
    if (byNumber ? disk->drive == drive : EqualNoCase(name, InterfacePath(instanceId))) {
      return true;
    }
  }
  return false;
}

// The list points at a static table, so it stays valid for the whole run.
StandIn_ExportList StandIn_SetupApiExports() {
  static const StandIn_Export kExports[] = {
      EXPORT(SetupDiGetClassDevsA),
      EXPORT(SetupDiDestroyDeviceInfoList),
      EXPORT(SetupDiEnumDeviceInfo),
      EXPORT(SetupDiRemoveDeviceInterface),
      EXPORT(SetupDiSetClassInstallParamsA),
      EXPORT(SetupDiCallClassInstaller),
      EXPORT(SetupDiClassGuidsFromNameA),
      EXPORT(SetupDiGetDeviceInterfaceDetailA),
      EXPORT(SetupDiEnumDeviceInterfaces),
      EXPORT(CM_Get_Child),
      EXPORT(CM_Get_Device_IDA),
      EXPORT(CM_Get_Sibling),
      EXPORT(CM_Reenumerate_DevNode),
  };
  return {kExports, sizeof kExports / sizeof kExports[0]};
}

// The same CM_ functions are listed in both tables; a new one has to be entered in each.
StandIn_ExportList StandIn_CfgMgr32Exports() {
  static const StandIn_Export kExports[] = {
      EXPORT(CM_Get_Child),
      EXPORT(CM_Get_Device_IDA),
      EXPORT(CM_Get_Sibling),
      EXPORT(CM_Reenumerate_DevNode),
  };
  return {kExports, sizeof kExports / sizeof kExports[0]};
}

#undef EXPORT
