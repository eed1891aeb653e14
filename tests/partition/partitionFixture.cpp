#include "partition/partitionFixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace PartitionFixture {
namespace {

void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void Put64(uint8_t *p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

/* The CRC of a header in a buffer of `room` bytes; a size past the room counts what is there. */
uint32_t HeaderCrc(const uint8_t *header, size_t room) {
  size_t size = std::min<size_t>(Le32(header + 12), room);
  std::vector<uint8_t> copy(header, header + size);
  /* The CRC field counts as zero, as far as a short header reaches into it. */
  std::fill(copy.begin() + static_cast<ptrdiff_t>(std::min<size_t>(16, size)),
            copy.begin() + static_cast<ptrdiff_t>(std::min<size_t>(20, size)), 0);
  return Crc32(copy.data(), copy.size());
}

uint64_t ArraySectors(const Disk &disk, const GptLayout &layout) {
  uint64_t bytes = static_cast<uint64_t>(layout.numEntries) * layout.entrySize;
  return (bytes + disk.SectorSize() - 1) / disk.SectorSize();
}

void WriteGptCopy(Disk &disk, const GptLayout &layout, const std::vector<uint8_t> &array,
                  uint64_t headerLba, uint64_t alternateLba, uint64_t entriesLba) {
  uint8_t *h = disk.Sector(headerLba);
  memset(h, 0, disk.SectorSize());
  memcpy(h, "EFI PART", 8);
  Put32(h + 8, 0x00010000);
  Put32(h + 12, layout.headerSize);
  Put64(h + 24, headerLba);
  Put64(h + 32, alternateLba);
  uint64_t arraySectors = ArraySectors(disk, layout);
  Put64(h + 40, 2 + arraySectors);
  Put64(h + 48, disk.Capacity() - 2 - arraySectors);
  Guid diskGuid = GuidFromText("6A3F0C12-8D4B-4E21-9C7A-1B2D3E4F5061");
  memcpy(h + 56, diskGuid.bytes, 16);
  Put64(h + 72, entriesLba);
  Put32(h + 80, layout.numEntries);
  Put32(h + 84, layout.entrySize);
  Put32(h + 88, Crc32(array.data(), array.size()));
  disk.WriteBytes(entriesLba * disk.SectorSize(), array.data(), array.size());
  ResealGptHeader(disk, headerLba);
}

}  // namespace

Disk::Disk(uint64_t capacity, uint32_t sectorSize) : capacity_(capacity), sectorSize_(sectorSize) {}

uint8_t *Disk::Sector(uint64_t lba) {
  if (lba >= capacity_) {
    throw std::out_of_range("sector past the end of the fixture disk");
  }
  std::vector<uint8_t> &sector = sectors_[lba];
  sector.resize(sectorSize_);
  return sector.data();
}

void Disk::WriteBytes(uint64_t offset, const void *bytes, size_t count) {
  const uint8_t *from = static_cast<const uint8_t *>(bytes);
  while (count > 0) {
    uint64_t lba = offset / sectorSize_;
    if (lba >= capacity_) {
      return;
    }
    uint32_t within = static_cast<uint32_t>(offset % sectorSize_);
    size_t piece = std::min<size_t>(count, sectorSize_ - within);
    memcpy(Sector(lba) + within, from, piece);
    from += piece;
    offset += piece;
    count -= piece;
  }
}

bool Disk::Read(uint64_t first, uint64_t count, void *buffer) const {
  if (first >= capacity_ || count > capacity_ - first) {
    return false;
  }
  uint8_t *to = static_cast<uint8_t *>(buffer);
  for (uint64_t i = 0; i < count; i++, to += sectorSize_) {
    auto found = sectors_.find(first + i);
    if (found == sectors_.end()) {
      memset(to, 0, sectorSize_);
    } else {
      memcpy(to, found->second.data(), sectorSize_);
    }
  }
  return true;
}

void Disk::SaveTo(const std::string &hostPath) const {
  {
    std::ofstream file(hostPath, std::ios::binary | std::ios::trunc);
    for (const auto &[lba, bytes] : sectors_) {
      file.seekp(static_cast<std::streamoff>(lba * sectorSize_));
      file.write(reinterpret_cast<const char *>(bytes.data()), sectorSize_);
    }
    if (!file) {
      throw std::runtime_error("cannot write " + hostPath);
    }
  }
  std::filesystem::resize_file(hostPath, capacity_ * sectorSize_);
}

void WriteBootRecord(Disk &disk, uint64_t lba, const std::vector<MbrEntry> &entries,
                     uint32_t diskSignature, bool signature) {
  uint8_t *s = disk.Sector(lba);
  Put32(s + 440, diskSignature);
  for (size_t slot = 0; slot < entries.size() && slot < 4; slot++) {
    uint8_t *e = s + 446 + 16 * slot;
    e[0] = entries[slot].boot;
    e[4] = entries[slot].type;
    Put32(e + 8, entries[slot].first);
    Put32(e + 12, entries[slot].size);
  }
  Put16(s + 510, signature ? 0xAA55 : 0);
}

void WriteEbrChain(Disk &disk, uint64_t extendedStart, const std::vector<Logical> &logicals) {
  for (size_t i = 0; i < logicals.size(); i++) {
    const Logical &l = logicals[i];
    std::vector<MbrEntry> entries = {{0, l.type, l.data, l.size}};
    if (i + 1 < logicals.size()) {
      const Logical &next = logicals[i + 1];
      entries.push_back({0, 0x05, next.ebr, next.data + next.size});
    }
    WriteBootRecord(disk, extendedStart + l.ebr, entries);
  }
}

void WriteDisklabel(Disk &disk, uint64_t sliceStart, const std::vector<BsdEntry> &entries,
                    int count) {
  uint8_t *s = disk.Sector(sliceStart + 1);
  Put32(s, 0x82564557);
  Put32(s + 132, 0x82564557);
  Put16(s + 138, static_cast<uint16_t>(count >= 0 ? count : static_cast<int>(entries.size())));
  for (size_t i = 0; i < entries.size() && 148 + 16 * (i + 1) <= disk.SectorSize(); i++) {
    uint8_t *e = s + 148 + 16 * i;
    Put32(e, entries[i].size);
    Put32(e + 4, entries[i].offset);
    e[12] = entries[i].fstype;
  }
}

Guid GuidFromText(const std::string &text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') {
      hex += c;
    }
  }
  if (hex.size() != 32) {
    throw std::invalid_argument("GUID text: " + text);
  }
  uint8_t plain[16];
  for (int i = 0; i < 16; i++) {
    plain[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  /* Text order is big-endian throughout; the first three fields are stored little-endian. */
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid guid;
  for (int i = 0; i < 16; i++) {
    guid.bytes[i] = plain[order[i]];
  }
  return guid;
}

void WriteGpt(Disk &disk, const std::vector<GptEntry> &entries, const GptLayout &layout, int copies,
              bool protectiveMbr) {
  std::vector<uint8_t> array(static_cast<size_t>(layout.numEntries) * layout.entrySize);
  for (const GptEntry &e : entries) {
    if (e.index >= layout.numEntries || layout.entrySize < 128) {
      continue;
    }
    uint8_t *p = array.data() + static_cast<size_t>(e.index) * layout.entrySize;
    memcpy(p, e.type.bytes, 16);
    memcpy(p + 16, e.unique.bytes, 16);
    Put64(p + 32, e.first);
    Put64(p + 40, e.last);
    Put64(p + 48, e.attributes);
    for (size_t i = 0; i < e.name.size() && i < 36; i++) {
      Put16(p + 56 + 2 * i, e.name[i]);
    }
  }
  uint64_t last = disk.Capacity() - 1;
  if (copies & GPT_PRIMARY) {
    WriteGptCopy(disk, layout, array, 1, last, 2);
  }
  if (copies & GPT_BACKUP) {
    WriteGptCopy(disk, layout, array, last, 1, GptBackupEntriesLba(disk, layout));
  }
  if (protectiveMbr) {
    WriteBootRecord(disk, 0,
                    {{0, 0xEE, 1, static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX))}});
  }
}

uint64_t GptBackupEntriesLba(const Disk &disk, const GptLayout &layout) {
  return disk.Capacity() - 1 - ArraySectors(disk, layout);
}

void ResealGptHeader(Disk &disk, uint64_t lba) {
  uint8_t *h = disk.Sector(lba);
  Put32(h + 16, HeaderCrc(h, disk.SectorSize()));
}

uint32_t Crc32(const uint8_t *bytes, size_t count) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (count > 0) {
    uInt piece = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    count -= piece;
  }
  return static_cast<uint32_t>(crc);
}

bool GptCrcsHold(const uint8_t *header, const uint8_t *entries) {
  size_t arrayBytes = static_cast<size_t>(Le32(header + 80)) * Le32(header + 84);
  return Le32(header + 16) == HeaderCrc(header, Le32(header + 12)) &&
         Le32(header + 88) == Crc32(entries, arrayBytes);
}

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t *p) {
  return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

}  // namespace PartitionFixture
