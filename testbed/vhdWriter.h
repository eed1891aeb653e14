/*
 * VHD images for tests, written and read from the published layout (all numbers big-endian):
 *
 *   footer, 512 bytes: "conectix" at 0, features u32 8, version u32 12, data offset u64 16,
 *     time stamp u32 24, creator application 28, creator version u32 32, creator host 36,
 *     original size u64 40, current size u64 48, geometry (cylinders u16, heads u8, sectors u8)
 *     56, disk type u32 60 (2 fixed, 3 dynamic, 4 differencing), checksum u32 64 (one's
 *     complement of the byte sum with the field as zero), unique id 68, saved state 84
 *   fixed:   the disk's bytes, then the footer
 *   dynamic: footer copy at 0, header "cxsparse" at 512 (data offset u64 8, table offset u64 16,
 *     version u32 24, max table entries u32 28, block size u32 32, checksum u32 36, parent id
 *     40, parent time stamp u32 56, parent name UTF-16BE 64 (512 bytes), 8 locators of 24 bytes
 *     at 576: code, data space (sectors), data length (bytes), reserved, data offset u64), the
 *     BAT (u32 sector per block, 0xFFFFFFFF absent) padded to a sector, locator data, then per
 *     allocated block its sector bitmap (most significant bit first) and its data, then the
 *     footer
 *
 * The image's content is the whole disk as it reads; the reader rebuilds it (differencing disks
 * over their parent's content) and checks what the format requires of the layout.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Testbed {

constexpr uint32_t kVhdFixed = 2;
constexpr uint32_t kVhdDynamic = 3;
constexpr uint32_t kVhdDifferencing = 4;
constexpr uint32_t kVhdLocatorRelative = 0x57327275; /* "W2ru" */
constexpr uint32_t kVhdLocatorAbsolute = 0x57326B75; /* "W2ku" */

struct VhdLocatorSpec {
  uint32_t code;
  std::string path; /* stored UTF-16LE */
};

struct VhdImageSpec {
  uint32_t diskType = kVhdDynamic;
  std::string content;           /* the disk's bytes, a multiple of 512 */
  uint64_t capacity = 0;         /* bytes; 0: the content's size; past the content: zeros */
  uint32_t blockSize = 0x200000; /* dynamic and differencing */
  /* Sectors the file holds (dynamic and differencing); empty: every sector whose bytes are not
   * all zero. A block is allocated when it holds one. */
  std::vector<bool> present;
  std::string parentName; /* differencing: the header's UTF-16BE name */
  std::vector<VhdLocatorSpec> locators;
  bool shortFooter = false; /* the trailing footer without its last byte */
};

/* The file's bytes. */
std::string VhdBuildImage(const VhdImageSpec &spec);
/* Writes the file; false when it could not be written. */
bool VhdWriteImage(const std::string &path, const VhdImageSpec &spec);

/* What the reader found of a file's layout. */
struct VhdLayout {
  uint32_t diskType = 0;
  uint64_t currentSize = 0;
  uint32_t geometry = 0;
  uint32_t blockSize = 0;
  uint64_t tableOffset = 0;
  uint32_t maxTableEntries = 0;
  std::vector<uint32_t> bat;
  std::string parentName;
  std::vector<VhdLocatorSpec> locators;
  /* The disk's sectors as the file gives them; for a differencing disk only those it holds. */
  std::string content;
  std::vector<bool> present;
};

/* Reads a file's layout; "" when it is intact, else the first thing the format does not allow
 * (checksums, footer copies, cookies, block places, bitmaps, locators). */
std::string VhdReadLayout(const std::string &bytes, VhdLayout *layout);
/* The disk's content: the file's sectors over the parent's content (differencing) or zeros. */
std::string VhdDiskContent(const VhdLayout &layout, const std::string &parentContent = "");
/* The published CHS geometry field of a capacity in sectors. */
uint32_t VhdGeometry(uint64_t sectors);
/* Lower-case hex of the SHA-256 of the bytes. */
std::string VhdSha256Hex(const std::string &bytes);

}  // namespace Testbed
