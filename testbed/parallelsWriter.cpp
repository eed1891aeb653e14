/* Parallels images and bundles for tests, written from the published layout. */
#include "testbed/parallelsWriter.h"

#include <cstdio>
#include <fstream>

namespace Testbed {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kHeaderBytes = 64;
/* Data starts on a 32 KiB boundary behind the table. */
constexpr uint64_t kDataAlignment = 32768;

void PutLE(std::string *bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
  }
}

// Clips the range to the string, so bytes past its end count as zero and a short last block is
// judged by the bytes it has.
bool AllZero(const std::string &bytes, size_t offset, size_t length) {
  for (size_t i = offset; i < offset + length && i < bytes.size(); i++) {
    if (bytes[i] != '\0') {
      return false;
    }
  }
  return true;
}

bool WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

// The string's length doubles as the write position: it starts as the zeroed header and table up
// to the first data sector, and grows by one whole block for each block present. Header fields not
// set below stay zero. blockSectors must not be 0, since it divides.
std::string ParallelsBuildImage(const ParallelsImageSpec &spec) {
  uint64_t sectors = spec.content.size() / kSector;
  uint64_t blockBytes = static_cast<uint64_t>(spec.blockSectors) * kSector;
  // Rounds up so that a partial last block gets an entry: 5000 sectors in blocks of 2048 make
  // (5000 + 2047) / 2048 = 3 blocks.
  uint32_t blocks = static_cast<uint32_t>((sectors + spec.blockSectors - 1) / spec.blockSectors);
  // Without countsBlocks, cylinders times heads must give back the exact block count, so 16 heads
  // are used only when they divide it: 48 blocks give 3 by 16, 50 blocks give 50 by 1.
  uint32_t heads = blocks % 16 == 0 || spec.countsBlocks ? 16 : 1;
  uint64_t cylinders = spec.countsBlocks ? sectors / (16 * 32) : blocks / heads;
  uint64_t alignment = spec.countsBlocks ? blockBytes : kDataAlignment;
  // 100 blocks need 64 + 400 = 464 bytes, which rounds up to 32768, or to 1 MiB with countsBlocks
  // and blocks of 2048 sectors.
  uint64_t dataStart = (kHeaderBytes + 4ULL * blocks + alignment - 1) / alignment * alignment;
  uint64_t entryUnit = spec.countsBlocks ? spec.blockSectors : 1;
  std::string image(dataStart, '\0');
  image.replace(0, 16, spec.countsBlocks ? "WithouFreSpacExt" : "WithoutFreeSpace");
  PutLE(&image, 16, 4, 2);
  PutLE(&image, 20, 4, heads);
  PutLE(&image, 24, 4, cylinders);
  PutLE(&image, 28, 4, spec.blockSectors);
  PutLE(&image, 32, 4, blocks);
  PutLE(&image, 36, 8, sectors);
  PutLE(&image, 48, 4, dataStart / kSector);
  for (uint32_t b = 0; b < blocks; b++) {
    uint64_t offset = b * blockBytes;
    // A given list decides alone, even for blocks of zeros, and blocks beyond its end are absent.
    bool present = spec.present.empty() ? !AllZero(spec.content, offset, blockBytes)
                                        : b < spec.present.size() && spec.present[b];
    if (!present) {
      continue;
    }
    // Must run before the block is appended, while the size is still the block's own start. In a
    // small image with 2048-sector blocks the first entry is 32768 / 512 = 64, or 1048576 / 512 /
    // 2048 = 1 with countsBlocks.
    PutLE(&image, kHeaderBytes + 4ULL * b, 4, image.size() / kSector / entryUnit);
    std::string block = spec.content.substr(offset, blockBytes);
    block.resize(blockBytes, '\0');
    image += block;
  }
  return image;
}

bool ParallelsWriteImage(const std::string &path, const ParallelsImageSpec &spec) {
  return WriteFile(path, ParallelsBuildImage(spec));
}

std::string ParallelsSnapshotGuid(uint32_t snapshot) {
  char guid[64];
  // Depends on the number alone, so the XML and the file names, built by separate calls, agree.
  // Snapshot 1 gives {51e0a001-7a3e-4c21-9d0b-6b2f40000001}.
  std::snprintf(guid, sizeof guid, "{%08x-7a3e-4c21-9d0b-%012llx}", 0x51e0a000 + snapshot,
                0x6b2f40000000ULL + snapshot);
  return guid;
}

std::string ParallelsImageFile(uint32_t snapshot, uint32_t storage) {
  return "harddisk.s" + std::to_string(storage) +
         (snapshot == 0 ? "" : "." + ParallelsSnapshotGuid(snapshot)) + ".hds";
}

std::string ParallelsBundleXml(const ParallelsBundleSpec &spec) {
  // Needs at least one snapshot; the root's size stands for the whole disk.
  uint64_t sectors = spec.snapshots.front().size() / kSector;
  uint64_t heads = 16;
  uint64_t perTrack = 63;
  std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n";
  xml += "  <Disk_Parameters>\n    <Disk_size>" + std::to_string(sectors) + "</Disk_size>\n";
  // Rounds down, so Disk_size alone carries the exact size: 4096 sectors give 4096 / 1008 = 4
  // cylinders, which cover 4032.
  xml += "    <Cylinders>" + std::to_string(sectors / (heads * perTrack)) + "</Cylinders>\n";
  xml += "    <Heads>" + std::to_string(heads) + "</Heads>\n    <Sectors>" +
         std::to_string(perTrack) + "</Sectors>\n    <Padding>0</Padding>\n";
  xml += "  </Disk_Parameters>\n  <StorageData>\n";
  uint64_t start = 0;
  for (uint32_t s = 0; s < spec.storageEnds.size(); s++) {
    xml += "    <Storage>\n      <Start>" + std::to_string(start) + "</Start>\n      <End>" +
           std::to_string(spec.storageEnds[s]) + "</End>\n      <Blocksize>" +
           std::to_string(spec.blockSectors) + "</Blocksize>\n";
    for (uint32_t k = 0; k < spec.snapshots.size(); k++) {
      xml += "      <Image>\n        <GUID>" + ParallelsSnapshotGuid(k) +
             "</GUID>\n        <Type>" + (spec.plain ? "Plain" : "Compressed") +
             "</Type>\n        <File>" + ParallelsImageFile(k, s) + "</File>\n      </Image>\n";
    }
    xml += "    </Storage>\n";
    start = spec.storageEnds[s];
  }
  xml += "  </StorageData>\n  <Snapshots>\n";
  for (uint32_t k = 0; k < spec.snapshots.size(); k++) {
    xml += "    <Shot>\n      <GUID>" + ParallelsSnapshotGuid(k) + "</GUID>\n      <ParentGUID>" +
           (k == 0 ? "{00000000-0000-0000-0000-000000000000}" : ParallelsSnapshotGuid(k - 1)) +
           "</ParentGUID>\n    </Shot>\n";
  }
  return xml + "  </Snapshots>\n</Parallels_disk_image>\n";
}

bool ParallelsWriteBundle(const std::string &dir, const ParallelsBundleSpec &spec) {
  bool written = WriteFile(dir + "/DiskDescriptor.xml", ParallelsBundleXml(spec));
  uint64_t blockBytes = static_cast<uint64_t>(spec.blockSectors) * kSector;
  uint64_t start = 0;
  for (uint32_t s = 0; s < spec.storageEnds.size(); s++) {
    uint64_t bytes = (spec.storageEnds[s] - start) * kSector;
    for (uint32_t k = 0; k < spec.snapshots.size(); k++) {
      ParallelsImageSpec image;
      image.blockSectors = spec.blockSectors;
      image.content = spec.snapshots[k].substr(start * kSector, bytes);
      // The root leaves the list empty, so ParallelsBuildImage drops its zero blocks. A child gets
      // one flag per block in the order that function reads them; a block that turned to zeros
      // differs from the parent's and is stored, which keeps the parent's old data from showing
      // through.
      for (uint64_t offset = 0; k > 0 && offset < bytes; offset += blockBytes) {
        image.present.push_back(
            spec.snapshots[k].compare(start * kSector + offset, blockBytes, spec.snapshots[k - 1],
                                      start * kSector + offset, blockBytes) != 0);
      }
      std::string path = dir + "/" + ParallelsImageFile(k, s);
      // After the first failure no further file is written, though the loops run on. Plain images
      // take the storage's content whole and do not use the flags.
      written = written &&
                (spec.plain ? WriteFile(path, image.content) : ParallelsWriteImage(path, image));
    }
    start = spec.storageEnds[s];
  }
  return written;
}

}  // namespace Testbed
