/* LUN images of the testbed's SAN and their device-table lines. */
#include "testbed/sanLun.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "testbed/wireBytes.h"

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;
// 128 entries of 128 bytes are 16384 bytes, so each copy of the table takes 32 sectors.
constexpr uint64_t kGptEntrySectors = kGptEntries * kGptEntrySize / kSector;

/* The GPT type of the cluster file system, and a foreign one (basic data), as written on disk:
 * the first three fields little-endian. */
constexpr uint8_t kZrfsGptType[16] = {0xB7, 0x23, 0x1E, 0x34, 0xC1, 0xA0, 0xDC, 0x4E,
                                      0x92, 0xB4, 0xDB, 0xCC, 0xCF, 0x86, 0x1D, 0x2D};
constexpr uint8_t kBasicDataGptType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                           0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

/* Sparse writes into one image: byte ranges kept until the file is written. */
class Image {
 public:
  explicit Image(uint64_t bytes) : bytes_(bytes) {}
  // A piece is keyed by its exact start. The first call returns zeroed bytes, and a later call at
  // the same offset returns the same piece with what was already put there, grown if need be but
  // never cut. Growing may move the bytes, so a pointer from an earlier call at that offset must
  // not be used after it.
  uint8_t *At(uint64_t offset, size_t count) {
    std::vector<uint8_t> &piece = pieces_[offset];
    piece.resize(std::max(piece.size(), count));
    return piece.data();
  }
  bool SaveTo(const std::string &hostPath) const {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    for (const auto &[offset, bytes] : pieces_) {
      // Pieces come in ascending offset, and seeking past the end leaves a gap that reads as
      // zeros. Where two pieces overlap, the one with the higher start wins.
      out.seekp(static_cast<std::streamoff>(offset));
      out.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    // Closing flushes, so the stream is tested only afterwards; a write that fails late still
    // gives false.
    out.close();
    if (!out) {
      return false;
    }
    std::error_code error;
    // The last piece may end well before the image does. This sets the exact size without writing
    // the rest.
    std::filesystem::resize_file(hostPath, bytes_, error);
    return !error;
  }

 private:
  uint64_t bytes_;
  std::map<uint64_t, std::vector<uint8_t>> pieces_;
};

uint32_t Crc(const uint8_t *bytes, size_t count) {
  return static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(count)));
}

// Fills the first of the four partition slots and the boot signature. The status byte and the
// cylinder/head/sector fields keep the buffer's zeros. The slot's sector count has 32 bits, so a
// larger one is stored as 0xFFFFFFFF.
void PutMbrEntry(uint8_t *mbr, uint8_t type, uint64_t first, uint64_t sectors) {
  uint8_t *entry = mbr + 446;
  entry[4] = type;
  PutLe(entry + 8, first, 4);
  PutLe(entry + 12, std::min<uint64_t>(sectors, 0xFFFFFFFF), 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

// Expects a zeroed sector: the fields not set here, the checksum's own among them, must be 0 when
// the checksum is taken.
void PutGptHeader(uint8_t *header, uint64_t self, uint64_t other, uint64_t lastUsable,
                  uint64_t entriesLba, uint32_t entriesCrc) {
  memcpy(header, "EFI PART", 8);
  PutLe(header + 8, 0x00010000, 4);
  PutLe(header + 12, 92, 4);
  PutLe(header + 24, self, 8);
  PutLe(header + 32, other, 8);
  // The first usable sector lies behind the MBR, the header and the 32 table sectors: 2 + 32 = 34.
  PutLe(header + 40, 2 + kGptEntrySectors, 8);
  PutLe(header + 48, lastUsable, 8);
  for (int i = 0; i < 16; i++) {
    header[56 + i] = static_cast<uint8_t>(0x40 + i);  // the disk GUID
  }
  PutLe(header + 72, entriesLba, 8);
  PutLe(header + 80, kGptEntries, 4);
  PutLe(header + 84, kGptEntrySize, 4);
  PutLe(header + 88, entriesCrc, 4);
  // Must stay last. The checksum covers all 92 header bytes with its own field still 0, so a field
  // changed after this makes the header invalid.
  PutLe(header + 16, Crc(header, 92), 4);
}

/* A GPT of one partition from kSanPartitionOffset to the last usable sector; returns its end. */
void WriteGpt(Image &image, uint64_t sectors, const uint8_t *type) {
  // The protective MBR: one partition of type 0xEE over everything behind sector 0.
  PutMbrEntry(image.At(0, kSector), 0xEE, 1, sectors - 1);
  // The tail mirrors the head, table copy first and header in the very last sector. A 64 MiB image
  // has 131072 sectors: the last usable one is 131038, the backup table starts at 131039 and the
  // backup header is sector 131071.
  uint64_t lastUsable = sectors - 2 - kGptEntrySectors;
  std::vector<uint8_t> entries(kGptEntries * kGptEntrySize);
  memcpy(entries.data(), type, 16);
  for (int i = 0; i < 16; i++) {
    entries[16 + i] = static_cast<uint8_t>(0x80 + i);  // the partition's own GUID
  }
  PutLe(entries.data() + 32, kSanPartitionOffset / kSector, 8);
  PutLe(entries.data() + 40, lastUsable, 8);
  uint32_t entriesCrc = Crc(entries.data(), entries.size());
  memcpy(image.At(2 * kSector, entries.size()), entries.data(), entries.size());
  uint64_t backupEntries = sectors - 1 - kGptEntrySectors;
  memcpy(image.At(backupEntries * kSector, entries.size()), entries.data(), entries.size());
  // The two headers swap their own and the other's position, and each names the table copy on its
  // side. The copies are equal, so one table checksum serves both.
  PutGptHeader(image.At(kSector, kSector), 1, sectors - 1, lastUsable, 2, entriesCrc);
  PutGptHeader(image.At((sectors - 1) * kSector, kSector), sectors - 1, 1, lastUsable,
               backupEntries, entriesCrc);
}

void PutUuid(uint8_t *at, const SanUuid &uuid) {
  memcpy(at, uuid.data(), uuid.size());
}

/* "%08x-%08x-%04hx-" and six bytes, the fields read little-endian from the stored bytes. */
std::string UuidText(const SanUuid &uuid) {
  static const char kHex[] = "0123456789abcdef";
  // Fills the digits from the right and drops what exceeds the width, so leading zeros are kept.
  auto hex = [&](uint64_t value, int digits) {
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; i--, value >>= 4) {
      text[static_cast<size_t>(i)] = kHex[value & 15];
    }
    return text;
  };
  // Stored bytes 01 02 03 04 read as "04030201" here, while the last six bytes appear in stored
  // order.
  std::string text = hex(GetLe(uuid.data(), 4), 8) + "-" + hex(GetLe(uuid.data() + 4, 4), 8) +
                     "-" + hex(GetLe(uuid.data() + 8, 2), 4) + "-";
  for (size_t i = 10; i < 16; i++) {
    text += hex(uuid[i], 2);
  }
  return text;
}

// Prints the bytes in stored order, without the reversal that UuidText applies to its first three
// fields.
std::string Hex(const uint8_t *bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

/* A text field of a device line: blanks as %20, so the field stays one word. */
std::string Escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c == ' ' ? std::string("%20") : std::string(1, c);
  }
  return out;
}

}  // namespace

bool SanLun_Write(const std::string &hostPath, const SanLunImage &spec) {
  Image image(spec.bytes);
  uint64_t sectors = spec.bytes / kSector;
  // Leaves room for a backup GPT even under an MBR, so both tables describe the same partition:
  // 131072 - 2048 - 1 - 32 = 128991 sectors for 64 MiB. The image must be larger than 1 MiB plus
  // 33 sectors, as the subtraction is unsigned.
  uint64_t partitionSectors = sectors - kSanPartitionOffset / kSector - 1 - kGptEntrySectors;
  if (spec.table == SanLunImage::Table::kMbr) {
    PutMbrEntry(image.At(0, kSector), spec.mbrType, kSanPartitionOffset / kSector,
                partitionSectors);
  } else if (spec.table == SanLunImage::Table::kGpt) {
    WriteGpt(image, sectors, spec.gptForeignType ? kBasicDataGptType : kZrfsGptType);
  }
  if (spec.volume == SanLunImage::Volume::kZrfs) {
    // The superblock lies 2 MiB into the partition, at 3 MiB of the image. It is written whatever
    // the table kind, so a volume can exist without a partition table.
    uint8_t *super = image.At(kSanPartitionOffset + 2 * kSanMiB, kSector);
    PutLe(super, spec.zrfsMagic, 4);
    PutLe(super + 4, spec.zrfsVersion, 4);
    PutUuid(super + 9, spec.fsUuid);
    memcpy(super + 29, spec.label.data(), std::min<size_t>(spec.label.size(), 128));
  } else if (spec.volume == SanLunImage::Volume::kLvm) {
    uint8_t *header = image.At(kSanPartitionOffset + kSanMiB, kSector);
    PutLe(header, spec.lvmMagic, 4);
    PutLe(header + 4, spec.lvmVersion, 4);
    // A count of 0 or more is stored as given and may disagree with the records written below,
    // which always follow the volume list.
    uint64_t count = spec.lvmRecordCount >= 0 ? static_cast<uint64_t>(spec.lvmRecordCount)
                                              : spec.lvmVolumes.size();
    PutLe(header + 102, count, 4);
    PutUuid(header + 130, spec.lvmDeviceUuid);
    PutLe(header + 202, spec.lvmRecordsOffset, 4);
    // Only version 6 places the records by the stored offset. Other versions store that field too,
    // but their records begin one sector behind the header. The default offset of 512 gives the
    // same place both ways.
    uint64_t records = kSanPartitionOffset + kSanMiB +
                       (spec.lvmVersion == 6 ? spec.lvmRecordsOffset : kSector);
    for (size_t i = 0; i < spec.lvmVolumes.size(); i++) {
      const SanLvmVolume &volume = spec.lvmVolumes[i];
      uint8_t *record = image.At(records + i * kSector, kSector);
      PutLe(record + 16, volume.state, 4);
      // The name has the 64 bytes up to the UUID at 84; a longer one is cut and has no terminator.
      memcpy(record + 20, volume.name.data(), std::min<size_t>(volume.name.size(), 64));
      PutUuid(record + 84, volume.uuid);
      PutLe(record + 100, volume.number, 4);
    }
  }
  return image.SaveTo(hostPath);
}

std::string SanLun_ZrfsId(const SanLunImage &image) {
  return "ZRFS:" + UuidText(image.fsUuid);
}

std::string SanLun_LvmId(const SanLunImage &image, size_t volumeIndex) {
  // An index without a volume throws std::out_of_range.
  const SanLvmVolume &volume = image.lvmVolumes.at(volumeIndex);
  std::string digits;
  uint32_t value = volume.number;
  // Hexadecimal without leading zeros: 26 gives "1a". The test comes after the first digit, so 0
  // gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[value & 15]);
    value >>= 4;
  } while (value != 0);
  return "LVID:" + UuidText(image.lvmDeviceUuid) + "/" + UuidText(volume.uuid) + "/" + digits;
}

std::string SanLun_NaaId(const SanUuid &naa, const std::string &product) {
  std::string padded = product;
  // Pads a short product with blanks and cuts a long one: "AB" ends the id with 414220202020.
  padded.resize(6, ' ');
  return "NAA:" + Hex(naa.data(), naa.size()) +
         Hex(reinterpret_cast<const uint8_t *>(padded.data()), 6);
}

std::string SanLun_DeviceLine(const SanLunPath &path, const std::string &hostPath,
                              const SanUuid &naa, const std::string &product) {
  // The instance id names the product and the address, so that every path has its own.
  std::string instance = "SCSI\\DISK&VEN_TESTBED&PROD_" + product + "\\" +
                         std::to_string(path.port) + "&" + std::to_string(path.pathId) + "&" +
                         std::to_string(path.target) + "&" + std::to_string(path.lun) + "&" +
                         std::to_string(path.drive);
  // Fields of the line are separated by blanks, so the instance id takes underscores instead.
  for (char &c : instance) {
    c = c == ' ' ? '_' : c;
  }
  std::string line = std::to_string(path.port) + " " + path.bus + " " + instance +
                     " drive=" + std::to_string(path.drive) + " file=" + hostPath +
                     " path=" + std::to_string(path.pathId) + " target=" +
                     std::to_string(path.target) + " lun=" + std::to_string(path.lun) +
                     " vendor=TESTBED product=" + Escaped(product) + " revision=1.0 naa=" +
                     Hex(naa.data(), naa.size());
  if (!path.extra.empty()) {
    line += " " + path.extra;
  }
  return line;
}

SanDiskPlacement SanLun_PlaceFile(const std::string &datastorePath,
                                  const std::vector<uint8_t> &content, int32_t blockSize,
                                  const std::vector<SanBlock> &blocks) {
  SanDiskPlacement placement;
  placement.datastorePath = datastorePath;
  placement.capacity = static_cast<int64_t>(content.size());
  placement.blockSize = blockSize;
  const auto size = static_cast<int64_t>(blockSize);
  // Stops at the end of the block list or of the content, whichever comes first. Content behind
  // the last listed block gets no extent and is therefore a hole.
  for (size_t b = 0; b < blocks.size() && static_cast<int64_t>(b) * size < placement.capacity;
       b++) {
    const SanBlock &block = blocks[b];
    int64_t fileOffset = static_cast<int64_t>(b) * size;
    // The last block may be short: 1.5 MiB in blocks of 1 MiB gives lengths of 1048576 and 524288.
    int64_t length = std::min(size, placement.capacity - fileOffset);
    if (block.kind == SanBlock::Kind::kHole) {
      continue;
    }
    // With blocks of 1 MiB, LUN block 3 lies at 5 MiB + 3 MiB = 8388608.
    SanExtent extent{fileOffset, block.lunName,
                     static_cast<int64_t>(kSanDataOffset + block.lunBlock * blockSize), length,
                     block.writable ? kSanExtentWritable : 0};
    if (block.kind == SanBlock::Kind::kZero) {
      // A zero block has an extent but no storage, so the LUN name and offset are replaced; the
      // writable flag stays.
      extent.lunId = kSanZeroMapping;
      extent.lunOffset = 0;
    } else {
      // This mode neither creates nor empties the file, so the LUN image must have been written
      // before files are placed on it.
      std::fstream lun(block.lunHostPath, std::ios::binary | std::ios::in | std::ios::out);
      lun.seekp(static_cast<std::streamoff>(extent.lunOffset));
      if (block.kind == SanBlock::Kind::kLazyZero) {
        extent.flags |= kSanExtentLazyZero;
        // A reader that ignores the lazy-zero flag gets these filler bytes instead of zeros, which
        // makes the mistake visible.
        std::vector<char> filler(length, static_cast<char>(kSanLazyFiller));
        lun.write(filler.data(), static_cast<std::streamsize>(length));
      } else {
        lun.write(reinterpret_cast<const char *>(content.data() + fileOffset),
                  static_cast<std::streamsize>(length));
      }
    }
    placement.extents.push_back(extent);
  }
  return placement;
}

}  // namespace Testbed
