/* Device requests of the raw disks of the Win32 stand-in's device table. */
#include "win32/win32Disk.h"

#include "win32/standinAnswer.h"
#include "win32/standinObject.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr DWORD kHeads = 255;
constexpr DWORD kSectorsPerTrack = 63;

void PutWord(uint8_t *identify, size_t word, uint16_t value) {
  identify[2 * word] = static_cast<uint8_t>(value);
  identify[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

/* ATA identify data: the logical geometry (words 1, 3, 6), LBA support and the LBA capacity. */
BOOL Identify(uint64_t sectors, const void *in, DWORD inSize, void *out, DWORD outSize,
              DWORD *returned) {
  constexpr size_t kOutSize = offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE;
  constexpr size_t kInSize = offsetof(SENDCMDINPARAMS, bBuffer);
  if (in == nullptr || inSize < kInSize || out == nullptr || outSize < kOutSize) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  SENDCMDINPARAMS command;
  std::memcpy(&command, in, kInSize);
  if (command.irDriveRegs.bCommandReg != ID_CMD) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  uint8_t reply[kOutSize] = {};
  DWORD size = IDENTIFY_BUFFER_SIZE;
  std::memcpy(reply, &size, sizeof size);
  uint8_t *identify = reply + offsetof(SENDCMDOUTPARAMS, bBuffer);
  constexpr uint64_t kHeadsIde = 16;
  uint64_t cylinders = std::min<uint64_t>(sectors / (kHeadsIde * kSectorsPerTrack), 16383);
  PutWord(identify, 1, static_cast<uint16_t>(cylinders));
  PutWord(identify, 3, kHeadsIde);
  PutWord(identify, 6, kSectorsPerTrack);
  PutWord(identify, 49, 1 << 9);
  uint32_t lba = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
  PutWord(identify, 60, static_cast<uint16_t>(lba));
  PutWord(identify, 61, static_cast<uint16_t>(lba >> 16));
  std::memcpy(out, reply, kOutSize);
  *returned = static_cast<DWORD>(kOutSize);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

BOOL StandIn_DiskControl(const StandIn_RawDisk &disk, int fd, DWORD code, const void *in,
                         DWORD inSize, void *out, DWORD outSize, DWORD *returned) {
  DWORD ignored = 0;
  returned = returned != nullptr ? returned : &ignored;
  *returned = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return StandIn_FailFromErrno();
  }
  auto length = static_cast<uint64_t>(st.st_size);
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      DISK_GEOMETRY geometry{};
      geometry.Cylinders.QuadPart = static_cast<LONGLONG>(
          length / (static_cast<uint64_t>(kHeads) * kSectorsPerTrack * disk.bytesPerSector));
      geometry.MediaType = FixedMedia;
      geometry.TracksPerCylinder = kHeads;
      geometry.SectorsPerTrack = kSectorsPerTrack;
      geometry.BytesPerSector = disk.bytesPerSector;
      return StandIn_Answer(geometry, out, outSize, returned);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (disk.noLength) {
        return StandIn_Fail(ERROR_INVALID_FUNCTION);
      }
      GET_LENGTH_INFORMATION info{};
      info.Length.QuadPart = static_cast<LONGLONG>(length);
      return StandIn_Answer(info, out, outSize, returned);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
      return StandIn_Answer(STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, disk.drive, 0}, out, outSize,
                    returned);
    case SMART_RCV_DRIVE_DATA:
      if (disk.ide) {
        return Identify(length / disk.bytesPerSector, in, inSize, out, outSize, returned);
      }
      return StandIn_Fail(ERROR_INVALID_FUNCTION);
    default:
      if (BOOL result; StandIn_ScsiDiskControl(disk, code, in, inSize, out, outSize, returned,
                                               &result)) {
        return result;
      }
      return StandIn_Fail(ERROR_INVALID_FUNCTION);
  }
}
