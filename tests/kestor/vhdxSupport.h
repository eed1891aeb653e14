/*
 * VHDX tests: images from the testbed's writer in the scratch directory, opened read-only
 * through the disk library or the "vhdx" table, content that names each sector, and the file's
 * bytes edited where a case damages a structure.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kestor/vhdxExtentInt.h"
#include "testbed/vhdxWriter.h"
#include "vhdSupport.h"

constexpr uint32_t kVhdxMiB = 1u << 20;

/* A dynamic image of `sectors` whose content has the given present runs of 512-byte sectors. */
inline Testbed::VhdxImageSpec VhdxDynamic(char tag, uint64_t sectors,
                                          const std::vector<std::pair<uint64_t, uint64_t>> &runs,
                                          uint32_t blockSize = kVhdxMiB) {
  Testbed::VhdxImageSpec spec;
  spec.blockSize = blockSize;
  spec.content.assign(sectors * 512, '\0');
  for (const auto &[first, count] : runs) {
    spec.content.replace(first * 512, count * 512, Pattern(tag, first, count));
  }
  return spec;
}

/* Stores a little-endian number into a file's bytes. */
inline void SetLE(std::string *bytes, size_t at, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
  }
}

/* Offsets of the testbed's layout. */
constexpr size_t kVhdxHeader1 = 0x10000;
constexpr size_t kVhdxHeader2 = 0x20000;
constexpr size_t kVhdxRegions = 0x30000;
constexpr size_t kVhdxMetadata = Testbed::kVhdxMetadataOffset;
/* The metadata table's entry i, and the items' place (in the writer's order: file parameters,
 * virtual disk size, virtual disk id, logical and physical sector size, parent locator). */
constexpr size_t VhdxMetadataEntry(size_t i) {
  return kVhdxMetadata + 32 + 32 * i;
}
constexpr size_t kVhdxItems = kVhdxMetadata + 0x10000;

class VhdxDiskTest : public VhdDiskTest {
 protected:
  void WriteVhdx(const std::string &name, const Testbed::VhdxImageSpec &spec) const {
    ASSERT_TRUE(Testbed::VhdxWriteImage(HostPath(name), spec));
  }
  /* Opens an image read-only through the "vhdx" table. */
  KestorError OpenVhdx(const std::string &name, ExtentHeader **extent,
                       uint32_t flags = OPEN_RDONLY) {
    return OpenExtent(EXTENT_TYPE_VHDX, name, extent, flags);
  }
  /* Both headers' checksums after an edit. */
  static void FixHeaders(std::string *file) {
    Testbed::VhdxSetChecksum(file, kVhdxHeader1, 4096);
    Testbed::VhdxSetChecksum(file, kVhdxHeader2, 4096);
  }
};
