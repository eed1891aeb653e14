#include "kestor/kestorDevice.h"

#include <cstdlib>
#include <cstring>

#include "file/fileIO.h"
#include "kestor/kestorSettings.h"
#include "partition/partition.h"
#include "log/log.h"
#include "misc/dynLinkApi.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/win32Disk.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kDrivePrefix[] = "\\\\.\\PhysicalDrive";
constexpr char kGlobalDrivePrefix[] = "\\\\.\\Global\\PhysicalDrive";

/* What a drive tells of itself; sectors of bytesPerSector. */
struct DriveFacts {
  uint64_t sectors;
  uint32_t physical[3]; /* cylinders, heads, sectors */
  uint32_t bios[3];
  uint32_t bytesPerSector;
  bool haveLength;
  uint64_t lengthBytes;
};

bool DriveRequest(ObjLibHandle handle, uint32_t code, void *in, uint32_t inSize, void *out,
                  uint32_t outSize, ObjLibError *error) {
  uint32_t returned = 0;
  ObjLibIoctlRequest request = {};
  request.code = code;
  request.inBuf = in;
  request.inSize = inSize;
  request.outBuf = out;
  request.outSize = outSize;
  request.bytesReturned = &returned;
  ObjLibError result = ObjLib_Ioctl(handle, &request);
  if (error != nullptr) {
    *error = result;
  }
  return ObjLib_IsSuccess(result) && returned > 0;
}

/* The ATA identify data of an IDE drive. */
bool DriveIdentify(ObjLibHandle handle, uint16_t words[256]) {
  SENDCMDINPARAMS in = {};
  in.cBufferSize = IDENTIFY_BUFFER_SIZE;
  in.irDriveRegs.bCommandReg = ID_CMD;
  uint8_t out[sizeof(SENDCMDOUTPARAMS) - 1 + IDENTIFY_BUFFER_SIZE] = {};
  if (!DriveRequest(handle, SMART_RCV_DRIVE_DATA, &in, 33, out, sizeof out, nullptr)) {
    return false;
  }
  memcpy(words, out + offsetof(SENDCMDOUTPARAMS, bBuffer), IDENTIFY_BUFFER_SIZE);
  return true;
}

bool GeometryAnswers(ObjLibHandle handle, DISK_GEOMETRY *geometry, ObjLibError *error) {
  return DriveRequest(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, geometry,
                      sizeof *geometry, error);
}

KestorError DriveGeometry(ObjLibHandle handle, DriveFacts *facts, uint32_t cylinderCap) {
  DISK_GEOMETRY geometry = {};
  ObjLibError error = OBJLIB_SUCCESS;
  if (!GeometryAnswers(handle, &geometry, &error)) {
    LogInfo("Unabled to get geometry of disk.\n");
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
  }
  uint64_t cylinders = static_cast<uint64_t>(geometry.Cylinders.QuadPart);
  facts->bios[0] = static_cast<uint32_t>(cylinders < cylinderCap ? cylinders : cylinderCap);
  facts->bios[1] = geometry.TracksPerCylinder;
  facts->bios[2] = geometry.SectorsPerTrack;
  facts->bytesPerSector = geometry.BytesPerSector;
  facts->sectors = cylinders * geometry.TracksPerCylinder * geometry.SectorsPerTrack;
  GET_LENGTH_INFORMATION length = {};
  facts->haveLength = DriveRequest(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                   sizeof length, nullptr) &&
                      geometry.BytesPerSector != 0;
  facts->lengthBytes = static_cast<uint64_t>(length.Length.QuadPart);
  if (facts->haveLength) {
    facts->sectors = facts->lengthBytes / geometry.BytesPerSector;
  }
  return KESTOR_SUCCESS;
}

KestorError FactsSCSI(ObjLibHandle handle, DriveFacts *facts) {
  KestorError error = DriveGeometry(handle, facts, UINT32_MAX);
  memcpy(facts->physical, facts->bios, sizeof facts->physical);
  return error;
}

KestorError FactsIDE(ObjLibHandle handle, DriveFacts *facts) {
  uint16_t identify[256] = {};
  if (!DriveIdentify(handle, identify)) {
    LogInfo("Unable to retrieve IDE Drive Identity.\n");
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(OBJLIB_UNSUPPORTED));
  }
  facts->physical[0] = identify[1];
  facts->physical[1] = identify[3];
  facts->physical[2] = identify[6];
  KestorError error = DriveGeometry(handle, facts, 1024);
  if (error != KESTOR_SUCCESS || facts->haveLength) {
    return error;
  }
  uint64_t biosSectors = static_cast<uint64_t>(facts->bios[0]) * facts->bios[1] * facts->bios[2];
  uint64_t identifySectors =
      (identify[49] & 0x200) != 0
          ? identify[60] | (static_cast<uint64_t>(identify[61]) << 16)
          : static_cast<uint64_t>(identify[1]) * identify[3] * identify[6];
  facts->sectors = biosSectors > identifySectors ? biosSectors : identifySectors;
  return KESTOR_SUCCESS;
}

KestorError DriveFactsOf(ObjLibHandle handle, DriveFacts *facts, bool *isIDE) {
  *isIDE = !KestorDriveIsSCSI(handle);
  return *isIDE ? FactsIDE(handle, facts) : FactsSCSI(handle, facts);
}

KestorError PublicFacts(KestorError (*take)(ObjLibHandle, DriveFacts *), ObjLibHandle handle,
                        uint64_t *sectors, uint32_t physical[3], uint32_t bios[3]) {
  DriveFacts facts = {};
  KestorError error = take(handle, &facts);
  if (error == KESTOR_SUCCESS) {
    *sectors = facts.sectors;
    memcpy(physical, facts.physical, sizeof facts.physical);
    memcpy(bios, facts.bios, sizeof facts.bios);
  }
  return error;
}

void LogFacts(const DriveFacts *facts, const uint32_t *bios, bool isIDE) {
  LogInfo("KESTOR-DEVCRW: Facts: Cap=%I64d Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n",
          static_cast<int64_t>(facts->sectors), facts->physical[0], facts->physical[1],
          facts->physical[2], bios[0], bios[1], bios[2], isIDE ? "IDE" : "SCSI");
}

/* The facts callers see, logged. The capacity in bytes is the length request's answer whatever
 * the bytes per sector, else the geometry's sectors of the drive's own size: sectors x 512
 * would show a 4 KiB-sector drive an eighth of its size. */
KestorDriveFacts PublicDriveFacts(const DriveFacts &drive, bool isIDE) {
  LogFacts(&drive, drive.bios, isIDE);
  KestorDriveFacts facts = {};
  facts.capacity = drive.haveLength ? drive.lengthBytes : drive.sectors * drive.bytesPerSector;
  facts.logicalSectorSize = 512;
  facts.physicalSectorSize = 512;
  memcpy(facts.physical, drive.physical, sizeof facts.physical);
  memcpy(facts.bios, drive.bios, sizeof facts.bios);
  facts.isIDE = isIDE ? 1 : 0;
  return facts;
}

}  // namespace

bool KestorDriveIsSCSI(ObjLibHandle handle) {
  uint16_t identify[256];
  if (DriveIdentify(handle, identify)) {
    return false;
  }
  DISK_GEOMETRY geometry = {};
  return GeometryAnswers(handle, &geometry, nullptr);
}

KestorError KestorDriveFactsSCSI(ObjLibHandle handle, uint64_t *sectors, uint32_t physical[3],
                                 uint32_t bios[3]) {
  return PublicFacts(FactsSCSI, handle, sectors, physical, bios);
}

KestorError KestorDriveFactsIDE(ObjLibHandle handle, uint64_t *sectors, uint32_t physical[3],
                                uint32_t bios[3]) {
  return PublicFacts(FactsIDE, handle, sectors, physical, bios);
}

KestorError KestorOpenDrive(const char *path, uint32_t flags, ObjLibHandle *handle) {
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = flags;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = kestorSettings.bufferedIOManager;
  params.objClass = OBJLIB_CLASS_VDISK;
  ObjLibError error = ObjLib_Open(&params, handle);
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS
                                 : Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

KestorError KestorDeviceFacts(const char *path, KestorDriveFacts *out) {
  if (!Kestor_IsPhysicalDrivePath(path)) {
    LogInfo("KESTOR-DEVCRW: '%s' does not appear to be a valid device.\n", path);
    return KESTOR_INVALIDDEVICE;
  }
  ObjLibHandle handle = 0;
  KestorError error =
      KestorOpenDrive(path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, &handle);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DriveFacts facts = {};
  bool isIDE = false;
  error = DriveFactsOf(handle, &facts, &isIDE);
  ObjLib_Close(&handle);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  *out = PublicDriveFacts(facts, isIDE);
  out->drivePath = Util_MustStrdup(path);
  return KESTOR_SUCCESS;
}

void KestorFreeDriveFacts(KestorDriveFacts *facts) {
  free(facts->drivePath);
  Partition_FreeTable(facts->table);
  *facts = KestorDriveFacts{};
}

bool Kestor_IsPhysicalDrivePath(const char *path) {
  return path != nullptr &&
         (WinCrt_strnicmp(path, kDrivePrefix, sizeof kDrivePrefix - 1) == 0 ||
          WinCrt_strnicmp(path, kGlobalDrivePrefix, sizeof kGlobalDrivePrefix - 1) == 0);
}

KestorError KestorDriveNumber(const char *devicePath, uint32_t *number) {
  AIOHandle *aio = nullptr;
  AIOMgrError error =
      AIOMgr_Open(&aio, devicePath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                  FILEIO_OPEN, kestorSettings.bufferedIOManager);
  if (error != AIOMGR_SUCCESS) {
    LogInfo("failed to open the device: %s\n", devicePath);
    return Kestor_IoMgrErrorToKestor(error);
  }
  STORAGE_DEVICE_NUMBER device = {};
  uint32_t returned = 0;
  error = AIOMgr_Ioctl(aio, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device,
                       &returned);
  AIOMgr_Close(aio);
  if (error != AIOMGR_SUCCESS) {
    LogInfo("Unabled to get device number of device: %s\n", devicePath);
    return Kestor_IoMgrErrorToKestor(error);
  }
  *number = device.DeviceNumber;
  return KESTOR_SUCCESS;
}

KestorError KestorGetDriveFacts(ObjLibHandle handle, KestorDriveFacts *facts) {
  DriveFacts drive = {};
  bool isIDE = false;
  KestorError error = DriveFactsOf(handle, &drive, &isIDE);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  *facts = PublicDriveFacts(drive, isIDE);
  return KESTOR_SUCCESS;
}

KestorError DeviceCreateHost_GetDriveFacts(ObjLibHandle handle, uint64_t *capacityBytes,
                                           uint32_t *logicalSectorSize,
                                           uint32_t *physicalSectorSize) {
  KestorDriveFacts facts = {};
  KestorError error = KestorGetDriveFacts(handle, &facts);
  if (error == KESTOR_SUCCESS) {
    *capacityBytes = facts.capacity;
    *logicalSectorSize = facts.logicalSectorSize;
    *physicalSectorSize = facts.physicalSectorSize;
  }
  return error;
}

char *DeviceCreateHost_DiskDeviceToUniqueID(const char *drivePath) {
  static const char kFn[] = "DeviceCreateHost_DiskDeviceToUniqueID";
  if (!Kestor_IsPhysicalDrivePath(drivePath)) {
    LogInfo("%s: %s not in \\\\.\\PhysicalDriveX format.\n", kFn, drivePath);
    return nullptr;
  }
  size_t digits = strlen(drivePath);
  while (digits > 0 && drivePath[digits - 1] >= '0' && drivePath[digits - 1] <= '9') {
    digits--;
  }
  uint32_t wanted = WinCrt_strtoul(drivePath + digits, nullptr, 10);
  HDEVINFO set = DynLinkApi_SetupDiGetClassDevs(
      &GUID_DEVINTERFACE_DISK, nullptr, nullptr,
      DIGCF_PRESENT | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    LogInfo("%s: DynLinkApi_SetupDiGetClassDevs failed: %u\n", kFn, GetLastError());
    return nullptr;
  }
  char *found = nullptr;
  DWORD bufferSize = 0;
  SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail = nullptr;
  for (DWORD index = 0; found == nullptr; index++) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    if (!DynLinkApi_SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, index,
                                                &data)) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) {
        LogInfo("%s: DynLinkApi_SetupDiEnumDeviceInterfaces failed: %u\n", kFn, GetLastError());
      }
      break;
    }
    DWORD required = 0;
    if (DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &required, nullptr)) {
      LogInfo("%s: DynLinkApi_SetupDiGetDeviceInterfaceDetail returned success while should have "
              "returned failure.\n",
              kFn);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      LogInfo("%s: DynLinkApi_SetupDiGetDeviceInterfaceDetail failed while fetching required "
              "size. Error code: %u\n",
              kFn, GetLastError());
      break;
    }
    if (required < 8) {
      LogInfo("%s: DynLinkApi_SetupDiGetDeviceInterfaceDetail required size (%u) is too small "
              "(minimum size is %u)\n",
              kFn, required, 8u);
      break;
    }
    if (required > bufferSize) {
      detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(Util_MustRealloc(detail, required));
      bufferSize = required;
    }
    detail->cbSize = 8;
    if (!DynLinkApi_SetupDiGetDeviceInterfaceDetail(set, &data, detail, bufferSize, nullptr,
                                                    nullptr)) {
      LogInfo("%s: DynLinkApi_SetupDiGetDeviceInterfaceDetail failed while fetching interface "
              "details. Error code: %u\n",
              kFn, GetLastError());
      break;
    }
    uint32_t number = 0;
    if (KestorDriveNumber(detail->DevicePath, &number) != KESTOR_SUCCESS) {
      LogInfo("%s: Failed to get the drive number of %s\n", kFn, detail->DevicePath);
      break;
    }
    if (number == wanted) {
      found = Util_MustStrdup(detail->DevicePath);
    }
  }
  free(detail);
  DynLinkApi_SetupDiDestroyDeviceInfoList(set);
  return found;
}

char *DeviceCreateHost_UniqueIDToDiskDevice(const char *interfacePath) {
  uint32_t number = 0;
  if (KestorDriveNumber(interfacePath, &number) != KESTOR_SUCCESS) {
    LogInfo("%s: Failed to get the drive number for %s\n", "DeviceCreateHost_UniqueIDToDiskDevice",
            interfacePath);
    return nullptr;
  }
  return Str_AllocFormatOrPanic(nullptr, "\\\\.\\PhysicalDrive%d", static_cast<int32_t>(number));
}
