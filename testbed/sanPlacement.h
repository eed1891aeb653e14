/*
 * Where the testbed keeps a SAN disk's bytes: the record that the simulated management server
 * answers block maps from. No on-LUN metadata tells a client a file's layout, so this record is
 * the testbed's own: the fixture or test that writes the LUN images fills it, and the server's
 * lease requests, map queries and block allocations read and change it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Testbed {

/* The mapping name of ranges without storage; names beginning with it carry no LUN. */
inline constexpr char kSanZeroMapping[] = "<ZERO>";

/* Extent flags. An extent without flags is answered without them, which clients read as
 * read-only and not lazily zeroed; one with either is answered with both. */
constexpr uint32_t kSanExtentWritable = 0x1;
constexpr uint32_t kSanExtentLazyZero = 0x2;

/*
 * One stretch of the disk's file on a LUN: `length` bytes from `fileOffset` of the disk lie at
 * `lunOffset` of the LUN named `lunId` (an "NAA:..." identity, a volume id, or a name beginning
 * "<ZERO>" for a range without storage). Ranges of the disk no extent covers are holes.
 */
struct SanExtent {
  int64_t fileOffset = 0;
  std::string lunId;
  int64_t lunOffset = 0;
  int64_t length = 0;
  uint32_t flags = 0;
};

/* One disk of a snapshot as the disk manager serves it. */
struct SanDiskPlacement {
  /* The datastore path the lease requests name ("[ds1] alpha/alpha.sprx"). */
  std::string datastorePath;
  int64_t capacity = 0;
  int32_t sectorSize = 512;
  /* 0: the answers give no block size (and allocation is refused). */
  int32_t blockSize = 0;
  std::vector<SanExtent> extents;
  /* Where allocated blocks go, taken from the front (fileOffset unused). */
  std::vector<SanExtent> freeSpace;
  /* The descriptor entries the lease answers carry ("ddb.adapterType", ...), in order. */
  std::vector<std::pair<std::string, std::string>> ddb;
};

}  // namespace Testbed
