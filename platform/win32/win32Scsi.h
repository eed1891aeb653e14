/*
 * SCSI identity of the raw disks and adapters of the Win32 stand-in's device table
 * (win32SetupApi.h): the address and INQUIRY answers of a disk handle, the adapters
 * "\\.\ScsiN:" with their bus type, the process error mode, and the per-path faults of a disk.
 *
 * A disk line may carry these further fields (values with blanks write them as %20):
 *
 *     path=N target=N lun=N   its SCSI address below its adapter (default 0); the port is the
 *                             line's PORT
 *     vendor=TEXT product=TEXT revision=TEXT
 *                             standard INQUIRY data, blank-padded to 8, 16 and 4 bytes
 *     version=N               the INQUIRY version byte (default 5)
 *     inq=OFFSET:HEX          bytes patched into the standard data at OFFSET (repeatable)
 *     naa=HEX                 a binary NAA designator (association 0) in VPD page 0x83
 *     serial=TEXT             the unit serial number, VPD page 0x80
 *     vpd83=HEX               page 0x83 exactly as given (for damaged pages), in place of naa
 *     inactive                a mark: every read and write fails with ERROR_NOT_READY, as a
 *                             standby path does; INQUIRY still answers
 *     busy=N ioerror=N        the next N reads or writes fail with ERROR_BUSY (170) or
 *                             ERROR_IO_DEVICE (1117), busy first
 *     shortwrite=N            the next N writes move only half their sectors and succeed
 *     writelog=PATH           every write appends "OFFSET LENGTH" (bytes, decimal) to the host
 *                             file PATH, " failed" after it when it fails, in the order written
 *     failwrite=OFFSET+LENGTH every write that overlaps these bytes fails with ERROR_IO_DEVICE
 *
 * A counted fault is used up in the state file itself (the line's count goes down), so it holds
 * across the processes that share the device table; a disk whose line had one of these keys when
 * it was opened (a count of 0 included) reads its line again at every transfer, so a test may
 * raise a count while the disk is open. Page 0x00 lists 0x00 and the pages a line
 * has; INQUIRY of another page answers CHECK CONDITION with no data, as a device does.
 */
#pragma once

#include <cstdint>

#include "win32/win32.h"

constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_IO_DEVICE = 1117;

struct SCSI_ADDRESS {
  ULONG Length;
  uint8_t PortNumber;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
};

struct SCSI_PASS_THROUGH {
  uint16_t Length;
  uint8_t ScsiStatus;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
  uint8_t CdbLength;
  uint8_t SenseInfoLength;
  uint8_t DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG_PTR DataBufferOffset;
  ULONG SenseInfoOffset;
  uint8_t Cdb[16];
};

constexpr uint8_t SCSI_IOCTL_DATA_IN = 1;
constexpr uint8_t SCSIOP_INQUIRY = 0x12;
constexpr uint8_t SCSISTAT_GOOD = 0;
constexpr uint8_t SCSISTAT_CHECK_CONDITION = 2;

enum STORAGE_PROPERTY_ID : int32_t { StorageDeviceProperty = 0, StorageAdapterProperty = 1 };
enum STORAGE_QUERY_TYPE : int32_t { PropertyStandardQuery = 0, PropertyExistsQuery = 1 };

struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  uint8_t AdditionalParameters[1];
};

enum STORAGE_BUS_TYPE : uint8_t {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeFibre = 6,
  BusTypeSas = 10,
  BusTypeSata = 11,
};

struct STORAGE_ADAPTER_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD MaximumTransferLength;
  DWORD MaximumPhysicalPages;
  DWORD AlignmentMask;
  uint8_t AdapterUsesPio;
  uint8_t AdapterScansDown;
  uint8_t CommandQueueing;
  uint8_t AcceleratedTransfer;
  uint8_t BusType;
  uint16_t BusMajorVersion;
  uint16_t BusMinorVersion;
  uint8_t SrbType;
  uint8_t AddressType;
};

constexpr DWORD IOCTL_SCSI_GET_ADDRESS = 0x00041018;
constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004;
constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;

/* SetErrorMode flags. */
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

/* Sets the process error mode and returns the earlier one (no dialog ever shows here). */
UINT SetErrorMode(UINT mode);
