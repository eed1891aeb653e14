/*
 * LUN images of the testbed's SAN, written from the stored formats of the cluster file system:
 * an MBR with one partition of type 0xFB at 1 MiB, or a GPT whose one partition has the cluster
 * file system's type; on the partition either the file-system superblock at + 2 MiB or a
 * logical-volume header at + 1 MiB with its volume records; then the datastore's files in whole
 * blocks from the image's data offset. Every field can be set to a damaged value, so that tests
 * build the broken forms a client must survive.
 *
 * Each path of a LUN is one line of the Win32 stand-in's device table (win32SetupApi.h and
 * win32Scsi.h): inquiry data and a 16-byte NAA designator, so that a client identifies the LUN
 * from what the device answers. Images are sparse host files.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testbed/sanPlacement.h"

namespace Testbed {

using SanUuid = std::array<uint8_t, 16>;

inline constexpr uint64_t kSanMiB = 1024 * 1024;
/* Where the one partition starts. */
inline constexpr uint64_t kSanPartitionOffset = kSanMiB;
/* Where the files' blocks start: behind the partition's headers. */
inline constexpr uint64_t kSanDataOffset = kSanPartitionOffset + 4 * kSanMiB;
/* The bytes a lazily zeroed block holds on its LUN (its file reads zeros there). */
inline constexpr uint8_t kSanLazyFiller = 0xA5;

struct SanLvmVolume {
  uint32_t state = 1; /* 1 valid */
  std::string name;
  SanUuid uuid{};
  uint32_t number = 0;
};

struct SanLunImage {
  enum class Table { kMbr, kGpt, kNone };
  enum class Volume { kZrfs, kLvm, kNone };
  uint64_t bytes = 64 * kSanMiB;
  Table table = Table::kMbr;
  uint8_t mbrType = 0xFB;
  bool gptForeignType = false; /* the GPT partition gets a basic-data type instead */
  Volume volume = Volume::kZrfs;
  uint32_t zrfsMagic = 0x2FABF15E;
  uint32_t zrfsVersion = 5;
  SanUuid fsUuid{};
  std::string label; /* up to 128 bytes; longer texts fill all 128 without a terminator */
  uint32_t lvmMagic = 0xC001D00D;
  uint32_t lvmVersion = 5;
  int64_t lvmRecordCount = -1;  /* -1: the number of volumes */
  uint32_t lvmRecordsOffset = 512; /* version 6: records at 1 MiB + this */
  SanUuid lvmDeviceUuid{};
  std::vector<SanLvmVolume> lvmVolumes;
};

/* Writes the image as a sparse file of image.bytes; false when the file cannot be written. */
bool SanLun_Write(const std::string &hostPath, const SanLunImage &image);
/* The id a server names the LUN by, formatted from the image: "ZRFS:..." of the superblock, or
 * "LVID:..." of the volume at `volumeIndex`. */
std::string SanLun_ZrfsId(const SanLunImage &image);
std::string SanLun_LvmId(const SanLunImage &image, size_t volumeIndex);

/* The identity a device of this designator and product reports: "NAA:", the designator's and
 * then the product's first six bytes in lowercase hexadecimal. */
std::string SanLun_NaaId(const SanUuid &naa, const std::string &product);

/* One path to a LUN: its adapter port and bus word, physical drive number and SCSI address. */
struct SanLunPath {
  uint32_t port = 0;
  std::string bus = "FC";
  uint32_t drive = 0;
  uint32_t pathId = 0;
  uint32_t target = 0;
  uint32_t lun = 0;
  std::string extra; /* further fields of the line ("inactive", "busy=3", ...) */
};
/* The device-table line of a path to the LUN image at `hostPath`. */
std::string SanLun_DeviceLine(const SanLunPath &path, const std::string &hostPath,
                              const SanUuid &naa, const std::string &product);

/* How one block of a file is stored. */
struct SanBlock {
  enum class Kind { kData, kHole, kZero, kLazyZero };
  Kind kind = Kind::kData;
  std::string lunHostPath; /* kData and kLazyZero */
  std::string lunName;
  uint64_t lunBlock = 0;   /* the block's place from kSanDataOffset, in blocks */
  bool writable = false;   /* the extent's kSanExtentWritable */
};

/*
 * Lays `content` out block by block as `blocks` say (one entry per block of `blockSize`; the
 * content's size is the file's capacity): data blocks are written to their LUN, lazy-zero
 * blocks get a filler of non-zero bytes there (the file reads zeros there), holes and zero
 * blocks write nothing. Returns the placement record, one extent per stored block.
 */
SanDiskPlacement SanLun_PlaceFile(const std::string &datastorePath,
                                  const std::vector<uint8_t> &content, int32_t blockSize, const std::vector<SanBlock> &blocks);

}  // namespace Testbed
