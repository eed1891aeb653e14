/*
 * Partition tables: the MBR with its chain of extended boot records, BSD disklabels inside MBR
 * slices, and GPT with its primary and backup headers, read from a disk through a sector-read
 * callback. A table lists its partitions sorted by position (increasing start; for equal starts
 * the larger first; otherwise in reading order) and keeps copies of the sectors that hold the
 * tables, so that a caller can change them in memory (Partition_Hide) and write them where it
 * needs them; the disk itself is never written.
 *
 * All numbers on disk are little-endian. Reads never go past a known capacity: the 63-sector
 * read of an MBR or EBR stops at the end of the disk, so a short disk or a boot record near its
 * end still reads; any other read past the end fails as a read error would.
 *
 * Ownership: a table and everything it points to belong to the caller, who frees it with
 * Partition_FreeTable. State: none but the CRC-32 table, built once on first use; every call may
 * come from any thread.
 */
#pragma once

#include <cstdint>

#include "misc/growBuf.h"

/* Reads `count` sectors from `first` into `buffer`; non-zero on success. */
using PartitionReadCallback = uint32_t (*)(void *data, uint64_t first, uint64_t count,
                                           void *buffer);

/* A GPT GUID as it is stored on disk: the first three fields little-endian, the rest as is. */
struct PartitionGuid {
  uint8_t bytes[16];
};

/* The GUID written as "a-b-c-d-e" (a 32 bits, b and c 16 bits, d 16 bits, e 48 bits). */
constexpr PartitionGuid PartitionGuidFromFields(uint32_t a, uint16_t b, uint16_t c, uint16_t d,
                                                uint64_t e) {
  return PartitionGuid{
      {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
       static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
       static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(d >> 8),
       static_cast<uint8_t>(d), static_cast<uint8_t>(e >> 40), static_cast<uint8_t>(e >> 32),
       static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
       static_cast<uint8_t>(e)}};
}

/* The system's own GPT partition types; naming, hiding and the SAN transport's search for
 * cluster file systems all use these. */
inline constexpr PartitionGuid ZrfsPartitionTypeGuid =
    PartitionGuidFromFields(0x341E23B7, 0xA0C1, 0x4EDC, 0x92B4, 0xDBCCCF861D2D);
inline constexpr PartitionGuid TessikCorePartitionTypeGuid =
    PartitionGuidFromFields(0x3515AB4D, 0x22CC, 0x4ABA, 0xA016, 0x4A5082A21C08);
/* The type that Partition_Hide gives a GPT partition ("Orbalt Reserved"). */
inline constexpr PartitionGuid ReservedPartitionTypeGuid =
    PartitionGuidFromFields(0xACBD604B, 0xE030, 0x4478, 0x8233, 0x5D9DC53EF8B0);

/* Table kinds. */
enum : uint32_t {
  PARTITION_TABLE_MBR = 0,
  PARTITION_TABLE_GPT = 1,
};

/* Partition kinds. */
enum : uint32_t {
  PARTITION_KIND_MBR = 0,
  PARTITION_KIND_BSD = 1,
  PARTITION_KIND_GPT = 2,
};

/* The MBR type that Partition_Hide gives an MBR entry ("Orbalt Hidden"). */
constexpr uint8_t PARTITION_MBR_TYPE_HIDDEN = 0x2D;
/* The type of a GPT's protective MBR entry, also the `type` of every GPT partition. */
constexpr uint8_t PARTITION_MBR_TYPE_GPT = 0xEE;
/* The bytes of a GPT entry kept as `extra`: type GUID, unique GUID, attributes and name. */
constexpr uint32_t PARTITION_GPT_EXTRA_SIZE = 112;

/* Sectors that hold tables, as read. */
struct PartitionTableCopy {
  uint64_t firstSector;
  GrowBuf bytes;
};

struct PartitionInfo {
  /* MBR primary entries 1-4 by slot; logical partitions and BSD partitions from 5 upward in
   * reading order, an extended link inside an EBR sharing the number of the logical partition
   * that follows it; GPT entry index + 1. */
  uint32_t number;
  /* 1 for an extended partition or a BSD slice, which hold other partitions. */
  uint32_t container;
  /* MBR: the boot indicator (0x80 active); GPT: 1 for the EFI system partition; BSD: 0. */
  uint32_t flag;
  uint32_t kind;
  /* MBR: the type byte; BSD: the fstype; GPT: PARTITION_MBR_TYPE_GPT. */
  uint32_t type;
  uint64_t start;
  uint64_t size;
  /* MBR entries: the index of the table copy that holds the entry. */
  uint8_t tableCopy;
  /* MBR entries: the slot 0-3 in its sector; GPT: the entry index (up to 65,535). */
  uint32_t slot;
  /* MBR and BSD: the type byte; GPT: PARTITION_GPT_EXTRA_SIZE bytes of the entry. */
  uint32_t extraSize;
  uint8_t *extra;
};

struct PartitionTable {
  uint32_t numCopies;
  PartitionTableCopy *copies; /* in reading order */
  uint32_t kind;
  uint32_t numPartitions;
  PartitionInfo *partitions; /* sorted */
};

/*
 * Reads the table of a disk of `capacity` sectors (0 when unknown) of `sectorSize` bytes: a GPT
 * when one is found behind a protective MBR, else an MBR. NULL when there is no table or it
 * cannot be read or is structurally broken; single bad entries are skipped with a warning. A
 * sector size below 512 or above 65,536 is refused: the tables do not fit such sectors.
 */
PartitionTable *Partition_ReadTable(PartitionReadCallback read, void *data, uint64_t capacity,
                                    uint32_t sectorSize);
/* NULL is allowed. */
void Partition_FreeTable(PartitionTable *table);
/* The disk signature (the u32 at byte 440) of sector 0 when it carries the MBR signature. */
bool Partition_GetMbrSignature(PartitionReadCallback read, void *data, uint32_t sectorSize,
                               uint32_t *signature);
/* A static name: "Unknown" for a type no row names, "Bug!" for an unknown kind. */
const char *Partition_TypeName(const PartitionInfo *partition);
/* An MBR entry of an extended type (5, 15, 133); a kind other than the three stops the process. */
bool Partition_IsExtended(const PartitionInfo *partition);
/* For a GPT entry copies its type GUID and returns 1; otherwise 0. */
uint8_t Partition_GetGptTypeGuid(const PartitionInfo *partition, PartitionGuid *guid);
/*
 * Marks a data partition hidden in the table copies: an MBR entry gets PARTITION_MBR_TYPE_HIDDEN
 * and boot indicator 0; a GPT entry gets ReservedPartitionTypeGuid in every copy, with both CRCs
 * recomputed, and the protective MBR entry of the same extent (a hybrid MBR's) is hidden too.
 * False for a BSD partition or a container, and, with nothing changed, when an entry lies
 * outside a copy (a sector size other than the one the table was read with).
 */
bool Partition_Hide(PartitionTable *table, const PartitionInfo *partition, uint32_t sectorSize);
