/*
 * What the Win32 stand-in's own sources share and the system never sees: the handle table, the
 * UTF-8/UTF-16 conversions of the stand-in's border (over the CP_UTF8 code page), and the
 * translation of host errno values to Windows error codes.
 *
 * Handles name objects of the table; a closed or unknown handle finds nothing, so a stale handle
 * fails with ERROR_INVALID_HANDLE instead of touching freed memory. Objects are shared pointers:
 * a transfer still running on a worker keeps its file alive after CloseHandle. Each thread keeps
 * the handles it looked up recently, so repeated calls on a few handles skip the table's lock.
 */
#pragma once

#include "win32/win32.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

class StandInObject {
 public:
  virtual ~StandInObject() = default;
  std::atomic<bool> closed_{false}; /* its handle left the table (set under the table's lock) */
};

HANDLE StandIn_NewHandle(std::shared_ptr<StandInObject> object);
std::shared_ptr<StandInObject> StandIn_FindObject(HANDLE handle);
/* Removes the handle from the table; false when it named nothing. */
bool StandIn_CloseObject(HANDLE handle);

/* The object of a handle if it is a T; a final T is told by its type alone, without a cast
 * search, as transfers look their file up on every call. */
template <class T>
std::shared_ptr<T> StandIn_Find(HANDLE handle) {
  std::shared_ptr<StandInObject> object = StandIn_FindObject(handle);
  if constexpr (std::is_final_v<T>) {
    if (object == nullptr) {
      return nullptr;
    }
    const StandInObject &held = *object;
    if (typeid(held) != typeid(T)) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(std::move(object));
  } else {
    return std::dynamic_pointer_cast<T>(std::move(object));
  }
}

/* UTF-16 to UTF-8 and back; an unpaired surrogate or invalid byte becomes U+FFFD. */
std::string StandIn_Narrow(const char16_t *text);
std::string StandIn_Narrow(const std::u16string &text);
std::u16string StandIn_Widen(const std::string &text);

/* The Windows error code for a host errno value. */
DWORD StandIn_ErrorFromErrno(int error);
/* Sets the last error from errno and returns FALSE, the common failure path of the wrappers. */
BOOL StandIn_FailFromErrno();

/* An event object: WaitForSingleObject and the overlapped workers use it. */
class StandInEvent : public StandInObject {
 public:
  StandInEvent(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}
  void Set();
  void Reset();
  /* True when signalled within the time (INFINITE waits for ever). */
  bool Wait(DWORD milliseconds);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool manualReset_;
  bool signaled_;
};

/*
 * The emulated access list (win32Security.cpp): the rights the caller holds on a path of this
 * machine, as if it were unprivileged; and keeping a security descriptor for a new object.
 */
DWORD StandIn_GrantedAccess(const std::string &hostPath);
bool StandIn_KeepDescriptor(const std::string &hostPath, const void *securityDescriptor);
/* True when the descriptor's DACL grants nobody but its owner and Administrators. */
bool StandIn_DescriptorIsPrivate(const void *securityDescriptor);
/* Generic rights mapped to the file rights they stand for. */
DWORD StandIn_MapGenericFileRights(DWORD mask);

/* Opens a device name ("\\.\..." or a volume name) of the device table (win32Volume.cpp). */
HANDLE StandIn_OpenDevice(const std::u16string &name, DWORD desiredAccess);

/* A raw disk of the device table: a disk line with a drive number and a backing file. */
struct StandIn_RawDisk {
  DWORD drive = 0;
  std::string file; /* host path */
  DWORD bytesPerSector = 512;
  bool ide = false;
  bool noLength = false; /* refuses IOCTL_DISK_GET_LENGTH_INFO */
  /* Its SCSI identity and per-path faults (win32Scsi.h). */
  uint32_t port = 0;
  uint8_t busType = 0;
  uint8_t pathId = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
  std::string vendor;
  std::string product;
  std::string revision;
  uint8_t version = 5;
  std::vector<std::pair<size_t, std::vector<uint8_t>>> inquiryPatches;
  std::vector<uint8_t> naa;
  std::string serial;
  bool hasVpd83 = false;
  std::vector<uint8_t> vpd83;
  bool inactive = false;
  bool countedFaults = false; /* the line had busy, ioerror or shortwrite when it was read */
  std::string writeLog;       /* host file each write is appended to ("" none) */
  int64_t failWriteFrom = -1; /* writes overlapping [from, to) fail; -1 none */
  int64_t failWriteTo = -1;
  bool Watched() const { return !writeLog.empty() || failWriteFrom >= 0; }
};
/* The disk that "\\.\PhysicalDriveN", "\\.\Global\PhysicalDriveN" or an interface path names,
 * ignoring case (win32SetupApi.cpp). */
bool StandIn_FindRawDisk(const std::u16string &name, StandIn_RawDisk *disk);
/* The bus type of an adapter line's BUS word: SCSI, SAS, FC, SATA, else unknown (win32Scsi.cpp). */
uint8_t StandIn_BusTypeOf(const std::string &word);
/* A disk line's SCSI field (win32Scsi.h); false when the key is none of them. */
bool StandIn_ParseScsiField(const std::string &key, const std::string &value,
                            StandIn_RawDisk *disk);
/* The SCSI requests of a raw disk (address, pass-through INQUIRY); false for other codes. */
bool StandIn_ScsiDiskControl(const StandIn_RawDisk &disk, DWORD code, const void *in,
                             DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                             BOOL *result);
/* Logs a write of a watched disk (writelog=, failwrite=; win32Scsi.h); true with the error when
 * it must fail. */
bool StandIn_WatchWrite(const StandIn_RawDisk &disk, uint64_t offset, uint64_t length,
                        DWORD *error);
/* The per-path fault of the disk's next transfer: true with the error to fail it with, or with
 * `*shortWrite` set and error 0 for a write that moves half its sectors. */
bool StandIn_TakePathFault(const StandIn_RawDisk &disk, bool write, DWORD *error,
                           bool *shortWrite);
/* "\.\ScsiN:": true when the name has that form, with the adapter's handle in `*handle`
 * (INVALID_HANDLE_VALUE and ERROR_FILE_NOT_FOUND when no adapter has the port). */
bool StandIn_OpenScsiAdapter(const std::u16string &name, HANDLE *handle);
/* DeviceIoControl on an adapter handle; false when the handle is no adapter. */
bool StandIn_ScsiAdapterControl(HANDLE handle, DWORD code, const void *in, DWORD inSize,
                                void *out, DWORD outSize, DWORD *returned, BOOL *result);
/* A device request on a raw disk whose backing file is open on `fd` (win32Disk.cpp). */
BOOL StandIn_DiskControl(const StandIn_RawDisk &disk, int fd, DWORD code, const void *in,
                         DWORD inSize, void *out, DWORD outSize, DWORD *returned);
/* DeviceIoControl on a file handle (win32File.cpp): a raw disk's requests or a set fault; false
 * with ERROR_INVALID_HANDLE set when the handle is no file. */
bool StandIn_FileDeviceControl(HANDLE handle, DWORD code, const void *in, DWORD inSize, void *out,
                               DWORD outSize, DWORD *returned, BOOL *result);
/* CloseHandle's fault on a file handle: true with the error to report (win32File.cpp). */
bool StandIn_TakeCloseFault(HANDLE handle, DWORD *error);

/* The operations that the "faults" state file can fail (win32FileFault.cpp). */
enum class StandIn_FaultOp { Read, Write, Flush, SetLength, Close, Control, Move };
/* Re-reads the "faults" state file; each open calls it, so faults of other processes apply to
 * later opens. */
void StandIn_LoadFaults();
/* True, with the error, once for a set fault of the operation on the host path (the fault is
 * used up and removed from the state file). */
bool StandIn_TakeFault(StandIn_FaultOp op, const std::string &hostPath, DWORD *error);

/* The fields of /proc/<id>/stat after the command name, the state first (win32Process.cpp); false
 * when no process or thread has the id. */
bool StandIn_ReadProcStat(DWORD id, std::vector<std::string> *fields);
