/*
 * The Virtual Disk Service of the Win32 stand-in's machine, as far as the hot-add transport reads
 * and changes it: the service loader (a local COM server, CoCreateInstance of CLSID_VdsLoader),
 * the service, one software provider with one pack, the disks of the pack and the unallocated
 * ones, each with its properties, its read-only flag and its online state. Interfaces are C++
 * abstract classes with the COM method names over the Win32 stand-in's IUnknown.
 *
 * The disks are the present lines of the device table that have a drive number ("devices",
 * win32/win32SetupApi.h), named "\\?\PhysicalDriveN". Each disk's state is a line of the state
 * file "vds/disks", "N KEY=VALUE...", read at each query:
 *
 *     status=S   VDS_DISK_STATUS (1 online, 4 offline; default 4)
 *     reason=R   the offline reason (default 1, the system's policy; 4 a signature collision)
 *     flags=F    the disk's flags, decimal or 0x hexadecimal (0x40 read-only; default 0)
 *     pack=none  the disk belongs to no pack and is listed among the unallocated disks
 *
 * Online, Offline, SetFlags and ClearFlags change that line and append "PhysicalDriveN CALL"
 * ("Online", "Offline", "SetFlags 0x40", "ClearFlags 0x40") to the state file "vds/calls". The
 * state file "vds/loader" holding "failures=N" makes the next N LoadService calls fail with
 * E_FAIL (each counts it down).
 */
#pragma once

#include <cstdint>

#include "win32/win32.h"
#include "win32/win32Wmi.h"

extern const CLSID CLSID_VdsLoader;
extern const IID IID_IVdsServiceLoader;
extern const IID IID_IVdsSwProvider;
extern const IID IID_IVdsPack;
extern const IID IID_IVdsDisk3;
extern const IID IID_IVdsDisk;
extern const IID IID_IVdsDiskOnline;

using VDS_OBJECT_ID = GUID;

constexpr DWORD VDS_QUERY_SOFTWARE_PROVIDERS = 0x1;

enum VDS_DISK_STATUS : int32_t {
  VDS_DS_UNKNOWN = 0,
  VDS_DS_ONLINE = 1,
  VDS_DS_NOT_READY = 2,
  VDS_DS_NO_MEDIA = 3,
  VDS_DS_OFFLINE = 4,
  VDS_DS_FAILED = 5,
  VDS_DS_MISSING = 6,
};

enum VDS_DISK_OFFLINE_REASON : int32_t {
  VDSDiskOfflineReasonNone = 0,
  VDSDiskOfflineReasonPolicy = 1,
  VDSDiskOfflineReasonRedundantPath = 2,
  VDSDiskOfflineReasonSnapshot = 3,
  VDSDiskOfflineReasonCollision = 4,
};

constexpr ULONG VDS_DF_READ_ONLY = 0x40;

/* The disk's properties; the six texts are CoTaskMemAlloc blocks the caller frees. */
struct VDS_DISK_PROP2 {
  VDS_OBJECT_ID id;
  VDS_DISK_STATUS status;
  VDS_DISK_OFFLINE_REASON OfflineReason;
  int32_t ReserveMode;
  int32_t health;
  DWORD dwDeviceType;
  DWORD dwMediaType;
  uint64_t ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  int32_t BusType;
  int32_t PartitionStyle;
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  char16_t *pwszDiskAddress;
  char16_t *pwszName;
  char16_t *pwszFriendlyName;
  char16_t *pwszAdaptorName;
  char16_t *pwszDevicePath;
  char16_t *pwszLocationPath;
};

class IEnumVdsObject : public IUnknown {
 public:
  /* Up to `count` objects; S_FALSE (1) when fewer were left. */
  virtual HRESULT Next(ULONG count, IUnknown **objects, ULONG *fetched) = 0;

 protected:
  ~IEnumVdsObject() = default;
};

class IVdsService : public IUnknown {
 public:
  virtual HRESULT WaitForServiceReady() = 0;
  virtual HRESULT QueryProviders(DWORD masks, IEnumVdsObject **providers) = 0;
  virtual HRESULT QueryUnallocatedDisks(IEnumVdsObject **disks) = 0;

 protected:
  ~IVdsService() = default;
};

class IVdsServiceLoader : public IUnknown {
 public:
  /* A null machine name is the local machine. */
  virtual HRESULT LoadService(const char16_t *machineName, IVdsService **service) = 0;

 protected:
  ~IVdsServiceLoader() = default;
};

class IVdsSwProvider : public IUnknown {
 public:
  virtual HRESULT QueryPacks(IEnumVdsObject **packs) = 0;

 protected:
  ~IVdsSwProvider() = default;
};

class IVdsPack : public IUnknown {
 public:
  virtual HRESULT QueryDisks(IEnumVdsObject **disks) = 0;

 protected:
  ~IVdsPack() = default;
};

class IVdsDisk : public IUnknown {
 public:
  virtual HRESULT SetFlags(ULONG flags) = 0;
  virtual HRESULT ClearFlags(ULONG flags) = 0;

 protected:
  ~IVdsDisk() = default;
};

class IVdsDisk3 : public IUnknown {
 public:
  virtual HRESULT GetProperties2(VDS_DISK_PROP2 *properties) = 0;

 protected:
  ~IVdsDisk3() = default;
};

class IVdsDiskOnline : public IUnknown {
 public:
  virtual HRESULT Online() = 0;
  virtual HRESULT Offline() = 0;

 protected:
  ~IVdsDiskOnline() = default;
};
