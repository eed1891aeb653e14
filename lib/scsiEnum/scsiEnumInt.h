/* What the enumeration's files share: device opens, SCSI addresses and the device probe. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "scsiEnum/scsiEnum.h"
#include "win32/win32.h"
#include "win32/win32Scsi.h"

/* The bytes of every INQUIRY answer asked for, and the most identity bytes kept. */
inline constexpr size_t kScsiEnumInquiryBytes = 255;
inline constexpr size_t kScsiEnumMaxIdBytes = 44;

/* The inquiry answers of one device: standard data and the pages 0x00, 0x83 and 0x80, each of
 * kScsiEnumInquiryBytes (a page the device could not give is all zeros). */
struct ScsiEnumInquiryPages {
  uint8_t standard[kScsiEnumInquiryBytes];
  uint8_t supported[kScsiEnumInquiryBytes];
  uint8_t identification[kScsiEnumInquiryBytes];
  uint8_t serial[kScsiEnumInquiryBytes];
};

/* The identity kind of a device's answers (0 when it has none) with its bytes, at most
 * kScsiEnumMaxIdBytes, in `bytes`. */
uint32_t ScsiEnumGetDiskId(const ScsiEnumInquiryPages &pages, const char *devicePath,
                           uint8_t *bytes, uint32_t *count);
/* Writes the identity text (SCSI_ENUM_ID_SIZE) into `identity`; false for kind 0. */
bool ScsiEnumFormatId(uint32_t kind, uint32_t count, const uint8_t *bytes, uint32_t lun,
                      char *identity);
/* Opens a device for reading and writing, shared both ways, existing only. */
HANDLE ScsiEnumOpenDevice(const char *devicePath);
/* IOCTL_SCSI_GET_ADDRESS; false with the last error set. */
bool ScsiEnumGetAddress(HANDLE device, SCSI_ADDRESS *address);
/* Probes the device and puts an entry for it at the front of the list; 0 or -1. */
int32_t ScsiEnumProbeDevice(const char *devicePath, ScsiEnumDiskEntry **list);
/* The port of the index-th SATA adapter; 16 when there is none. */
uint32_t ScsiEnumSataIndexToAdapterPort(uint32_t adapterIndex);
/* The port of the adapter index for the bus type (SATA or the others). */
uint32_t ScsiEnumPortOf(uint32_t busType, uint32_t adapterIndex);
/* Whether a device at `found` is the one asked for: SCSI compares port, path id, target and LUN;
 * SATA the port, and the path id with the asked target. */
bool ScsiEnumAddressMatches(uint32_t busType, uint32_t port, uint32_t bus, uint32_t target,
                            uint32_t lun, const SCSI_ADDRESS &found);
