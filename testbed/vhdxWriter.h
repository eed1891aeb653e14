/*
 * VHDX images for tests, written from the published layout (version 1, all numbers
 * little-endian, GUIDs mixed-endian):
 *
 *   0        file identifier "vhdxfile" and the creator in UTF-16
 *   64 KiB   header 1, 128 KiB header 2: "head", CRC-32C (over 4096 bytes, field as zero),
 *            sequence u64, file write, data write and log GUIDs, log version u16, version u16
 *            (1), log length u32, log offset u64
 *   192 KiB  region table, 256 KiB its copy: "regi", CRC-32C over 64 KiB, count, then
 *            {GUID, offset u64, length u32, flags u32 (1 required)} for the BAT and metadata
 *   1 MiB    the log (1 MiB): entries "loge" {CRC-32C over the entry, length, tail, sequence,
 *            descriptor count, log GUID, flushed and last file offsets}, 32-byte descriptors
 *            "zero" {length, offset, sequence} and "desc" {trailing 4 bytes, leading 8 bytes,
 *            offset, sequence}, then data sectors "data" {sequence high, 4084 bytes, low}
 *   2 MiB    metadata region (1 MiB): "metadata" table of {item GUID, offset, length, flags
 *            (4 required)}, items from 64 KiB: file parameters, virtual disk size, virtual disk
 *            id, logical and physical sector size, parent locator
 *   3 MiB    the BAT (u64 entries: state in bits 0-2, offset in MiB from bit 20; after every
 *            chunk-ratio payload entries one sector-bitmap entry), rounded to 1 MiB, then the
 *            payload blocks and the sector-bitmap blocks (1 MiB, a bit per logical sector,
 *            least significant first)
 *
 * The CRC-32C is this file's own. The image's content is the whole disk as it reads; a
 * differencing disk's content is read where its sectors are present and its parent's elsewhere.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Testbed {

constexpr uint32_t kVhdxNotPresent = 0;
constexpr uint32_t kVhdxUndefined = 1;
constexpr uint32_t kVhdxZero = 2;
constexpr uint32_t kVhdxUnmapped = 3;
constexpr uint32_t kVhdxFullyPresent = 6;
constexpr uint32_t kVhdxPartiallyPresent = 7;

constexpr uint64_t kVhdxLogOffset = 1 << 20;
constexpr uint32_t kVhdxLogLength = 1 << 20;
constexpr uint64_t kVhdxMetadataOffset = 2 << 20;
constexpr uint64_t kVhdxBatOffset = 3 << 20;

/* One write of a log entry: a 4096-byte page, or zeros over `zeroLength` bytes. */
struct VhdxLogWrite {
  uint64_t fileOffset = 0;
  std::string page; /* empty: a zero descriptor */
  uint64_t zeroLength = 0;
};

struct VhdxLogEntrySpec {
  uint32_t position = 0; /* in 4 KiB units of the log; an entry may run past the log's end */
  uint64_t sequence = 1;
  int64_t tail = -1; /* in 4 KiB units; -1: the entry's own position */
  std::vector<VhdxLogWrite> writes;
  uint64_t flushedFileOffset = ~0ULL; /* ~0: the file's size */
  uint64_t lastFileOffset = ~0ULL;    /* ~0: the file's size */
};

struct VhdxImageSpec {
  std::string content;        /* the disk's bytes from contentOffset; zeros elsewhere */
  uint64_t contentOffset = 0; /* a multiple of the logical sector size */
  uint64_t virtualSize = 0;   /* 0: up to the content's end */
  uint32_t blockSize = 1 << 20;
  uint32_t logicalSectorSize = 512;
  uint32_t physicalSectorSize = 4096;
  bool fixed = false;                     /* every block allocated and fully present */
  uint32_t absentState = kVhdxNotPresent; /* the BAT state of blocks the file does not hold */
  /* Logical sectors the file holds; empty: those whose bytes are not all zero. Without a parent
   * a block holding one is fully present. */
  std::vector<bool> present;
  bool hasParent = false;
  std::vector<std::pair<std::string, std::string>> parentLocator; /* keys and values, ASCII */
  uint64_t headerSequence[2] = {1, 2};
  /* The file's BAT has every entry in the zero state; one log entry (sequence 1 at position 0)
   * holds the true BAT's pages, and zeros for its pages without a present block. */
  bool batInLog = false;
  std::vector<VhdxLogEntrySpec> log; /* further entries; the log GUID is set when there is one */
};

/* Where the image's structures lie. */
struct VhdxPlacement {
  uint32_t chunkRatio = 0;
  uint64_t payloadBlocks = 0;
  uint64_t batEntries = 0;
  uint64_t batLength = 0;
  uint64_t dataOffset = 0;
  uint64_t fileSize = 0;
  std::vector<uint64_t> bat;
};

VhdxPlacement VhdxPlace(const VhdxImageSpec &spec);
/* The file's bytes. */
std::string VhdxBuildImage(const VhdxImageSpec &spec);
/* Writes the file; false when it could not be written. */
bool VhdxWriteImage(const std::string &path, const VhdxImageSpec &spec);
/* CRC-32C of `length` bytes at `offset`, the 4 at `field` (from `offset`) taken as zero. */
uint32_t VhdxCrc32c(const std::string &bytes, size_t offset, size_t length, size_t field);
/* Stores the checksum of a header (4096 bytes) or table (64 KiB) at `offset` of the file. */
void VhdxSetChecksum(std::string *file, size_t offset, size_t length);

}  // namespace Testbed
