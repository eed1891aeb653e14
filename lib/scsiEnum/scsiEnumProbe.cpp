/* The enumeration of the adapters' disks, the device probe with its INQUIRY requests, and the
 * identity taken from the answers. */
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "misc/dynLinkApi.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "pluginLog.h"
#include "scsiEnum/scsiEnumInt.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Message.h"
#include "win32/win32Volume.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kProductIdBytes = 6;
constexpr char kIdPrefix[] = "ORBALT SCSI Id";

enum ScsiIdKind : uint32_t {
  kIdNone = 0,
  kIdSerial = 1,
  kIdNaa = 2,
  kIdSymm = 3,
};

/* The request header, a filler, the sense bytes and the data in one buffer. */
struct PassThroughBuffer {
  SCSI_PASS_THROUGH request;
  ULONG filler;
  uint8_t sense[32];
  uint8_t data[kScsiEnumInquiryBytes];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 56);
static_assert(offsetof(PassThroughBuffer, sense) == 60);
static_assert(offsetof(PassThroughBuffer, data) == 92);

void ScsiEnumLogLastError(const char *text) {
  DWORD error = GetLastError();
  if (error == ERROR_SUCCESS) {
    PluginLog(4, "%s: Unknown error. (No proper error code was returned.)", text);
  } else if (char *message = Win32U_FormatMessage(
                 FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 nullptr)) {
    size_t length = strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) {
      message[--length] = '\0';
    }
    PluginLog(4, "%s: %s (Error code %x)", text, message, error);
    free(message);
  } else {
    PluginLog(4, "%s: Unknown error code: %x", text, error);
  }
  PluginLog(4,
            "Could not scan this device. The device will be ignored. This will only cause the "
            "operation to fail if the device contained relevant data.");
}

bool ScsiEnumInquiry(HANDLE device, uint8_t *buffer, bool vpd, uint8_t page,
                     const SCSI_ADDRESS &address) {
  PassThroughBuffer request = {};
  request.request.Length = sizeof(SCSI_PASS_THROUGH);
  request.request.PathId = address.PathId;
  request.request.TargetId = address.TargetId;
  request.request.Lun = address.Lun;
  request.request.CdbLength = 6;
  request.request.SenseInfoLength = 0;
  request.request.DataIn = SCSI_IOCTL_DATA_IN;
  request.request.DataTransferLength = kScsiEnumInquiryBytes;
  request.request.TimeOutValue = 2;
  request.request.DataBufferOffset = offsetof(PassThroughBuffer, data);
  request.request.SenseInfoOffset = offsetof(PassThroughBuffer, sense);
  request.request.Cdb[0] = SCSIOP_INQUIRY;
  request.request.Cdb[1] = vpd ? 1 : 0;
  request.request.Cdb[2] = page;
  request.request.Cdb[4] = static_cast<uint8_t>(kScsiEnumInquiryBytes);
  DWORD returned = 0;
  if (!DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, &request, sizeof request, &request,
                       sizeof request, &returned, nullptr)) {
    PluginLog(4, "Could not obtain inquiry page %u for device on path %u, target %u, lun %u",
              static_cast<uint32_t>(page), static_cast<uint32_t>(address.PathId),
              static_cast<uint32_t>(address.TargetId), static_cast<uint32_t>(address.Lun));
    ScsiEnumLogLastError("Sending SCSI inquiry failed");
    return false;
  }
  memcpy(buffer, request.data, kScsiEnumInquiryBytes);
  return true;
}

std::string HexBytes(const uint8_t *bytes, size_t count, const char *format) {
  std::string text;
  char piece[8];
  for (size_t i = 0; i < count; i++) {
    Str_FormatOrPanic(piece, sizeof piece, format, static_cast<uint32_t>(bytes[i]));
    text += piece;
  }
  return text;
}

bool PageListed(const uint8_t *supported, uint8_t page) {
  size_t count = supported[3];
  for (size_t i = 0; i < count && 4 + i < kScsiEnumInquiryBytes; i++) {
    if (supported[4 + i] == page) {
      return true;
    }
  }
  return false;
}

/* The first NAA designator (association 0) of page 0x83 that lies wholly inside the buffer; a
 * designator running past it ends the walk, as a damaged page must not be read beyond. */
bool FindNaaDesignator(const uint8_t *page, uint8_t *bytes, uint32_t *count) {
  size_t end = std::min<size_t>(page[3] + 4u, kScsiEnumInquiryBytes);
  for (size_t offset = 4; offset + 4 <= end;) {
    size_t length = page[offset + 3];
    if (offset + 4 + length > kScsiEnumInquiryBytes) {
      return false;
    }
    if (page[offset + 1] == 0x03) {
      *count = static_cast<uint32_t>(std::min(length, kScsiEnumMaxIdBytes));
      memcpy(bytes, page + offset + 4, *count);
      return true;
    }
    offset += 4 + length;
  }
  return false;
}

}  // namespace

uint32_t ScsiEnumGetDiskId(const ScsiEnumInquiryPages &pages, const char *devicePath, uint8_t *bytes,
                           uint32_t *count) {
  const uint8_t *vendor = pages.standard + 8;
  const uint8_t *product = pages.standard + 16;
  uint32_t kind = kIdNone;
  *count = 0;
  if (memcmp(vendor, "EMC     ", 8) == 0 && memcmp(product, "SYMMETRIX       ", 16) == 0) {
    uint8_t version = pages.standard[2];
    if (version == 2) {
      LogInfo("%s:  Symmetrix device with a Symm6 device id\n", kIdPrefix);
      memcpy(bytes, pages.standard + 124, 5);
      memcpy(bytes + 5, pages.standard + 132, 4);
      *count = 9;
      kind = kIdSymm;
    } else if (version == 4) {
      LogInfo("%s:  Symmetrix device with a Symm7 device id\n", kIdPrefix);
    } else {
      LogInfo("%s:  Symmetrix device with an unknown version of 0x%x\n", kIdPrefix,
              static_cast<uint32_t>(version));
    }
  }
  if (kind == kIdNone) {
    LogInfo("%s: Supported VPD pages for %s : \n", kIdPrefix, devicePath);
    size_t listed = std::min<size_t>(pages.supported[3], kScsiEnumInquiryBytes - 4);
    LogInfo("%s\n", HexBytes(pages.supported + 4, listed, "0x%x ").c_str());
    if (listed == 0) {
      LogInfo("%s: Could not get disk id for %s\n", kIdPrefix, devicePath);
      return kIdNone;
    }
    if (PageListed(pages.supported, 0x83) && pages.identification[1] == 0x83) {
      LogInfo("%s: Device id info for %s: \n", kIdPrefix, devicePath);
      size_t length = std::min<size_t>(pages.identification[3] + 4u, kScsiEnumInquiryBytes);
      LogInfo("%s\n", HexBytes(pages.identification, length, "0x%02x ").c_str());
      if (FindNaaDesignator(pages.identification, bytes, count)) {
        kind = kIdNaa;
      }
    }
    if (kind == kIdNone && PageListed(pages.supported, 0x80) && pages.serial[1] == 0x80) {
      *count = std::min<uint32_t>(pages.serial[3], kScsiEnumMaxIdBytes);
      memcpy(bytes, pages.serial + 4, *count);
      kind = kIdSerial;
    }
    if (kind == kIdNone) {
      LogInfo("%s: Could not get disk id for %s\n", kIdPrefix, devicePath);
      return kIdNone;
    }
  }
  if (*count + kProductIdBytes > kScsiEnumMaxIdBytes) {
    *count = kScsiEnumMaxIdBytes - kProductIdBytes;
  }
  memcpy(bytes + *count, product, kProductIdBytes);
  *count += kProductIdBytes;
  LogInfo("%s: Id for %s \n", kIdPrefix, devicePath);
  LogInfo("%s\n", HexBytes(bytes, *count, "0x%02x ").c_str());
  if (*count >= 1 && bytes[0] == 0) {
    bytes[0] = ' ';
  }
  return kind;
}

bool ScsiEnumFormatId(uint32_t kind, uint32_t count, const uint8_t *bytes, uint32_t lun,
                      char *identity) {
  char name[16];
  switch (kind) {
    case kIdNone:
      return false;
    case kIdSerial:
      Str_CopyOrPanic(name, "SERIAL_NUM", sizeof name);
      break;
    case kIdNaa:
      Str_CopyOrPanic(name, "NAA", sizeof name);
      break;
    case kIdSymm:
      Str_CopyOrPanic(name, "SYMM", sizeof name);
      break;
    default:
      Str_FormatOrPanic(name, sizeof name, "UNKNOWN_%02x", kind & 0xFF);
      break;
  }
  std::string text = std::string(name) + ":" + HexBytes(bytes, count, "%02x");
  if (kind == kIdNaa) {
    Str_FormatOrPanic(identity, SCSI_ENUM_ID_SIZE, "%s", text.c_str());
  } else {
    Str_FormatOrPanic(identity, SCSI_ENUM_ID_SIZE, "%s/%05d", text.c_str(),
                      static_cast<int32_t>(lun));
  }
  return true;
}

namespace {

bool ScsiEnumFilterDevice(const char *devicePath) {
  ScsiEnumDeviceFilter filter = ScsiEnum_GetDeviceFilter();
  if (filter == nullptr) {
    PluginLog(5, "ScsiEnumFilterDevice: filter not set, device %s", devicePath);
    return false;
  }
  bool excluded = filter(devicePath) != 0;
  PluginLog(5, "ScsiEnumFilterDevice: device %s %s", devicePath,
            excluded ? "filtered" : "not filtered");
  return excluded;
}

/* The device path of the first disk interface of a device instance; NULL when it has none. */
char *InterfacePathOf(const char *instanceId) {
  HDEVINFO set = DynLinkApi_SetupDiGetClassDevs(&GUID_DEVINTERFACE_DISK, instanceId, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  char *path = nullptr;
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  DWORD required = 0;
  if (DynLinkApi_SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data)) {
    DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr);
    if (required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
      auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(Util_MustCalloc(1, required));
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, detail, required, nullptr,
                                                     nullptr)) {
        path = Util_MustStrdup(detail->DevicePath);
      }
      free(detail);
    }
  }
  DynLinkApi_SetupDiDestroyDeviceInfoList(set);
  return path;
}

void ScsiEnumAdapterDisks(DEVINST adapter, ScsiEnumDiskEntry **list) {
  DEVINST child = 0;
  if (DynLinkApi_CM_Get_Child(&child, adapter, 0) != CR_SUCCESS) {
    return;
  }
  do {
    char instanceId[MAX_DEVICE_ID_LEN + 1];
    if (DynLinkApi_CM_Get_Device_ID(child, instanceId, sizeof instanceId, 0) != CR_SUCCESS) {
      return;
    }
    char *path = InterfacePathOf(instanceId);
    if (path == nullptr) {
      return;
    }
    if (!ScsiEnumFilterDevice(path)) {
      ScsiEnumProbeDevice(path, list);
    }
    free(path);
  } while (DynLinkApi_CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
}

/* Probes the extra devices, oldest first, and puts those that answer before the list, the last
 * probed first. The filter does not apply to them. */
void ScsiEnumAddExtraDevices(ScsiEnumDiskEntry **list) {
  std::vector<std::string> names = ScsiEnum_GetExtraDevices();
  ScsiEnumDiskEntry *extras = nullptr;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    ScsiEnumProbeDevice(name->c_str(), &extras);
  }
  if (extras == nullptr) {
    return;
  }
  ScsiEnumDiskEntry *last = extras;
  while (last->next != nullptr) {
    last = last->next;
  }
  last->next = *list;
  *list = extras;
}

}  // namespace

HANDLE ScsiEnumOpenDevice(const char *devicePath) {
  char16_t *wide = Unicode_ToUtf16(devicePath);
  if (wide == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE device = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  DWORD error = GetLastError();
  free(wide);
  SetLastError(error);
  return device;
}

bool ScsiEnumGetAddress(HANDLE device, SCSI_ADDRESS *address) {
  DWORD returned = 0;
  *address = SCSI_ADDRESS{};
  return DeviceIoControl(device, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, sizeof *address,
                         &returned, nullptr) != FALSE;
}

int32_t ScsiEnumProbeDevice(const char *devicePath, ScsiEnumDiskEntry **list) {
  HANDLE device = ScsiEnumOpenDevice(devicePath);
  if (device == INVALID_HANDLE_VALUE) {
    return -1;
  }
  SCSI_ADDRESS address;
  if (!ScsiEnumGetAddress(device, &address)) {
    CloseHandle(device);
    return -1;
  }
  ScsiEnumInquiryPages pages = {};
  if (!ScsiEnumInquiry(device, pages.standard, false, 0, address)) {
    CloseHandle(device);
    return -1;
  }
  // A page the device cannot give stays zero, which lists and identifies nothing.
  ScsiEnumInquiry(device, pages.supported, true, 0x00, address);
  ScsiEnumInquiry(device, pages.identification, true, 0x83, address);
  ScsiEnumInquiry(device, pages.serial, true, 0x80, address);
  CloseHandle(device);
  uint8_t bytes[kScsiEnumMaxIdBytes];
  uint32_t count = 0;
  uint32_t kind = ScsiEnumGetDiskId(pages, devicePath, bytes, &count);
  auto *entry = static_cast<ScsiEnumDiskEntry *>(Util_MustCalloc(1, sizeof(ScsiEnumDiskEntry)));
  if (!ScsiEnumFormatId(kind, count, bytes, address.Lun, entry->identity)) {
    free(entry);
    return -1;
  }
  entry->bus = address.PathId;
  entry->target = address.TargetId;
  entry->lun = address.Lun;
  entry->devicePath = Util_MustStrdup(devicePath);
  entry->next = *list;
  *list = entry;
  return 0;
}

uint32_t ScsiEnum_ListDisks(ScsiEnumDiskEntry **list) {
  *list = nullptr;
  GUID adapterClass;
  DWORD required = 0;
  if (!DynLinkApi_SetupDiClassGuidsFromName("SCSIAdapter", &adapterClass, 1, &required)) {
    return GetLastError();
  }
  if (required == 0) {
    return ERROR_NOT_FOUND;  // no such class
  }
  HDEVINFO adapters = DynLinkApi_SetupDiGetClassDevs(&adapterClass, nullptr, nullptr, DIGCF_PRESENT);
  if (adapters == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS);
  SP_DEVINFO_DATA adapter = {};
  adapter.cbSize = sizeof adapter;
  for (DWORD index = 0; DynLinkApi_SetupDiEnumDeviceInfo(adapters, index, &adapter); index++) {
    ScsiEnumAdapterDisks(adapter.DevInst, list);
  }
  DynLinkApi_SetupDiDestroyDeviceInfoList(adapters);
  ScsiEnumAddExtraDevices(list);
  SetErrorMode(oldMode);
  return 0;
}

void ScsiEnum_FreeDiskEntries(ScsiEnumDiskEntry *list) {
  while (list != nullptr) {
    ScsiEnumDiskEntry *next = list->next;
    free(list->devicePath);
    free(list);
    list = next;
  }
}
