/*
 * Hosted sparse disk files as the testbed writes and reads them, from the stored format alone
 * (little-endian, 512-byte sectors), never through the client's code:
 *
 *   sparse header, 512 bytes at sector 0: "XRPS" at 0, u32 version at 4, u32 flags at 8,
 *     u64 capacity at 12, u64 grainSize at 20, u64 descriptorOffset at 28, u64 descriptorSize
 *     at 36, u32 numGTEsPerGT at 44, u64 rgdOffset at 48, u64 gdOffset at 56, u64 overhead at
 *     64, u8 uncleanShutdown at 72, the bytes 10 32 13 10 at 73, u16 compressionAlgorithm at 77.
 *     Flags 0x1 newline test, 0x2 redundant map, 0x4 zero-grain entries, 0x10000 compressed,
 *     0x20000 markers. A gdOffset of all ones defers to the footer at file size - 1024.
 *   directory of u32 table sectors; tables of u32 grain sectors (0 unallocated, 1 zeros);
 *     a compressed grain begins with its marker (u64 disk sector with markers, u32 byte count)
 *     and a zlib stream.
 *   legacy header, 2048 bytes at sector 0: "COWD", u32 version, flags (0x1 root, 0x8 big),
 *     numSectors, grainSize, rootOffset, numRootEntries, freeSector at 4..28; root geometry
 *     (or the parent's name, 1024 bytes, and generation at 1056) at 32; generation 1060, name
 *     1064 (60), description 1124 (512), savedGeneration 1636, driveType 1640 (8), then u32
 *     diskNum, numDisks, totalCylinders, totalHeads, totalSectors, totalCapacity,
 *     sequenceNumber, singleCOWDiskSize, virtualHWVersion, toolsVersion from 1648. Its tables
 *     have 512 entries.
 */
#pragma once

#include <cstdint>
#include <string>

namespace Testbed {

struct SparseDiskHeader {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint64_t capacity = 0;
  uint64_t grainSize = 0;
  uint64_t descriptorOffset = 0;
  uint64_t descriptorSize = 0;
  uint32_t numGTEsPerGT = 0;
  uint64_t rgdOffset = 0;
  uint64_t gdOffset = 0;
  uint64_t overhead = 0;
  uint8_t uncleanShutdown = 0;
  std::string newline; /* the four test bytes */
  uint16_t compressionAlgorithm = 0;
};

struct LegacyDiskHeader {
  uint32_t version = 0, flags = 0, numSectors = 0, grainSize = 0, rootOffset = 0,
           numRootEntries = 0, freeSector = 0;
  uint32_t cylinders = 0, heads = 0, sectors = 0; /* root */
  std::string parentFileName;                     /* child */
  uint32_t parentGeneration = 0;
  uint32_t generation = 0;
  std::string name, description;
  uint32_t savedGeneration = 0;
  std::string driveType;
  uint32_t diskNum = 0, numDisks = 0, totalCylinders = 0, totalHeads = 0, totalSectors = 0,
           totalCapacity = 0, sequenceNumber = 0, singleCOWDiskSize = 0, virtualHWVersion = 0,
           toolsVersion = 0;
};

enum class SparseDiskKind {
  Plain,           /* both maps, tables in front of the grains */
  StreamOptimized, /* compressed grains behind markers, tables and directory after them */
  Legacy,          /* the legacy header alone, a root disk of geometry capacity x 1 x 1 */
};

struct SparseDiskSpec {
  SparseDiskKind kind = SparseDiskKind::Plain;
  uint64_t grainSize = 128;
  bool zeroGrainEntries = false;  /* plain: grains of zeros become entries of 1 */
  uint64_t descriptorSectors = 0; /* plain: room for an embedded descriptor */
  std::string descriptor = {};    /* its text */
  bool footer = true;             /* stream-optimised: the header defers to the footer */
};

/* A file holding `content`, whose length in sectors (rounded up) is the capacity. Grains that
 * are all zeros are left unallocated, or become zero-grain entries when asked. */
std::string WriteSparseDisk(const SparseDiskSpec &spec, const std::string &content);

struct SparseDiskImage {
  bool legacy = false;
  bool hasSparseHeader = false;
  SparseDiskHeader header; /* the one in force (the footer's when deferred) */
  LegacyDiskHeader legacyHeader;
  std::string descriptor;       /* the embedded area, trailing NULs dropped */
  std::string content;          /* capacity * 512 bytes */
  uint64_t allocatedGrains = 0; /* entries naming a grain */
  uint64_t zeroEntries = 0;     /* entries of 1 */
};

/* Parses a file; std::runtime_error names what does not follow the format. */
SparseDiskImage ReadSparseDisk(const std::string &file);

}  // namespace Testbed
