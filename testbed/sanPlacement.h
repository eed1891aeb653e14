/*
 * Where the bytes of a datastore file lie on the testbed's LUNs: the testbed's own record, from
 * which the management server answers block-map queries. A file's layout on a LUN is nowhere on
 * the LUN itself, so this record is the one truth that the LUN images and the maps share.
 *
 * Extents are sorted by file offset and never overlap; file bytes that no extent covers are a
 * hole (unallocated, read as zeros). A flag of -1 is "not given" on the wire: an extent without
 * a read-only flag is read-only to the client, one without a lazy-zero flag is not lazily zeroed.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Testbed {

/* The mapping name of ranges without storage; names beginning with it carry no LUN. */
inline constexpr char kSanZeroMapping[] = "<ZERO>";

struct SanExtent {
  uint64_t fileOffset;
  std::string lunName; /* "NAA:..." (maybe with "/" and a suffix), "ZRFS:...", "LVID:..." or "<ZERO>" */
  uint64_t lunOffset;  /* absolute byte offset on the LUN */
  uint64_t length;
  int8_t readOnly = -1;
  int8_t lazyZero = -1;
};

struct SanPlacement {
  std::string datastorePath; /* "[ds1] vm-101/vm-101.sprx"-style path of the file */
  uint64_t capacity = 0;     /* the file's (disk's) size in bytes */
  uint32_t blockSize = 0;    /* the datastore's allocation block, 0 when it has none */
  std::vector<SanExtent> extents;
};

}  // namespace Testbed
