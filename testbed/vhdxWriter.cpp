/* VHDX images for tests: the writer of the published layout, with a log to replay. */
#include "testbed/vhdxWriter.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

namespace Testbed {
namespace {

// Builds a whole VHDX image in memory from a spec and can save it to disk. VhdxPlace runs first
// and fixes the BAT, the block offsets and the file size; VhdxBuildImage then fills a zeroed
// string of that size with headers, region tables, metadata, payload, bitmaps, BAT and log. Both
// passes ask Holds which sectors the file carries, so placement and data agree. Each checksummed
// structure gets its checksum as its last step, since the sum covers every other byte.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kLogSector = 4096;
constexpr uint32_t kTableSize = 64 * 1024;
constexpr uint64_t kHeader1 = 64 * 1024;
constexpr uint64_t kHeader2 = 128 * 1024;
constexpr uint64_t kRegionTable1 = 192 * 1024;
constexpr uint64_t kRegionTable2 = 256 * 1024;
constexpr uint32_t kItemsOffset = 64 * 1024;
constexpr uint32_t kRequired = 4;
constexpr uint32_t kVirtualDisk = 2;

using Guid = std::array<uint8_t, 16>;

/* A GUID's 16 bytes from its text groups: the first three little-endian. */
Guid GuidOf(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  Guid g = {};
  // The low byte comes first, so 0x2DC27766 is stored as 66 77 C2 2D.
  for (int i = 0; i < 4; i++) {
    g[i] = static_cast<uint8_t>(a >> (8 * i));
  }
  for (int i = 0; i < 2; i++) {
    g[4 + i] = static_cast<uint8_t>(b >> (8 * i));
    g[6 + i] = static_cast<uint8_t>(c >> (8 * i));
  }
  // The last eight bytes keep the order of the text, so the top byte of `d` lands at index 8.
  for (int i = 0; i < 8; i++) {
    g[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
  }
  return g;
}

const Guid kBatGuid = GuidOf(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
const Guid kMetadataGuid = GuidOf(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
const Guid kFileParameters = GuidOf(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
const Guid kVirtualDiskSize = GuidOf(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
const Guid kVirtualDiskId = GuidOf(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
const Guid kLogicalSectorSize = GuidOf(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
const Guid kPhysicalSectorSize = GuidOf(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
const Guid kParentLocator = GuidOf(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
const Guid kLocatorType = GuidOf(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913);
// Goes into the headers and into every log entry; the two must match for a reader to accept the
// entries as belonging to the current log.
const Guid kLogGuid = GuidOf(0x6C6F6721, 0x7465, 0x7374, 0x0102030405060708);

// Stores the low `width` bytes of the value, lowest first, and drops higher ones. `at` throws when
// a field would run past the string, so a wrong offset cannot silently grow the image.
void Put(std::string *bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    bytes->at(offset + i) = static_cast<char>(value >> (8 * i));
  }
}

void PutGuid(std::string *bytes, size_t offset, const Guid &guid) {
  for (size_t i = 0; i < guid.size(); i++) {
    bytes->at(offset + i) = static_cast<char>(guid[i]);
  }
}

// Adds a zero high byte to each character, which is right for ASCII input alone. Seven characters
// give 14 bytes.
std::string Utf16le(const std::string &ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A virtualSize below the end of the content is raised to that end, so the content always fits on
// the disk.
uint64_t VirtualSize(const VhdxImageSpec &spec) {
  return std::max<uint64_t>(spec.virtualSize, spec.contentOffset + spec.content.size());
}

/* Whether the file holds logical sector `s`. */
bool Holds(const VhdxImageSpec &spec, uint64_t s) {
  // An explicit list decides alone: a listed sector counts even when its bytes are zero, and
  // sectors past the list's end are not held.
  if (!spec.present.empty()) {
    return s < spec.present.size() && spec.present[s];
  }
  uint64_t at = s * spec.logicalSectorSize;
  // The lower bound is tested first because the unsigned subtraction after it would wrap for a
  // sector before the content.
  if (at < spec.contentOffset || at - spec.contentOffset >= spec.content.size()) {
    return false;
  }
  at -= spec.contentOffset;
  // Content may end inside a sector, so the scan stops at whichever end comes first.
  uint64_t end = std::min<uint64_t>(at + spec.logicalSectorSize, spec.content.size());
  return std::any_of(spec.content.begin() + static_cast<std::ptrdiff_t>(at),
                     spec.content.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char c) { return c != 0; });
}

std::string Header(const VhdxImageSpec &spec, uint64_t sequence) {
  std::string header(kLogSector, '\0');
  header.replace(0, 4, "head");
  Put(&header, 8, 8, sequence);
  // The sequence is part of this GUID, so two headers with different sequences also differ here.
  PutGuid(&header, 16, GuidOf(0x11111111, 0x2222, 0x3333, sequence));
  PutGuid(&header, 32, GuidOf(0x44444444, 0x5555, 0x6666, 0x7777));
  // Without log entries the GUID field stays zero, which tells a reader that there is nothing to
  // replay.
  bool hasLog = spec.batInLog || !spec.log.empty();
  if (hasLog) {
    PutGuid(&header, 48, kLogGuid);
  }
  Put(&header, 64, 2, 0);
  Put(&header, 66, 2, 1);
  Put(&header, 68, 4, kVhdxLogLength);
  Put(&header, 72, 8, kVhdxLogOffset);
  VhdxSetChecksum(&header, 0, kLogSector);
  return header;
}

// Two 32-byte entries follow the 16-byte table header, at 16 and 48. The BAT's length comes from
// the placement, while the metadata region has a fixed 1 MiB.
std::string RegionTable(const VhdxPlacement &place) {
  std::string table(kTableSize, '\0');
  table.replace(0, 4, "regi");
  Put(&table, 8, 4, 2);
  PutGuid(&table, 16, kBatGuid);
  Put(&table, 32, 8, kVhdxBatOffset);
  Put(&table, 40, 4, place.batLength);
  Put(&table, 44, 4, 1);
  PutGuid(&table, 48, kMetadataGuid);
  Put(&table, 64, 8, kVhdxMetadataOffset);
  Put(&table, 72, 4, kMiB);
  Put(&table, 76, 4, 1);
  VhdxSetChecksum(&table, 0, kTableSize);
  return table;
}

// Lays out a 20-byte header, 12 bytes per pair and then the strings. With one pair the strings
// start at 32: a two-character key takes 32 to 35 and its value starts at 36.
std::string ParentLocatorItem(const VhdxImageSpec &spec) {
  size_t count = spec.parentLocator.size();
  std::string item(20 + 12 * count, '\0');
  PutGuid(&item, 0, kLocatorType);
  Put(&item, 18, 2, count);
  for (size_t i = 0; i < count; i++) {
    std::string key = Utf16le(spec.parentLocator[i].first);
    std::string value = Utf16le(spec.parentLocator[i].second);
    // The item's size before the append is the offset at which the key will start; the value's
    // offset is taken the same way after the key is in.
    Put(&item, 20 + 12 * i, 4, item.size());
    Put(&item, 28 + 12 * i, 2, key.size());
    item += key;
    Put(&item, 24 + 12 * i, 4, item.size());
    Put(&item, 30 + 12 * i, 2, value.size());
    item += value;
  }
  return item;
}

std::string Metadata(const VhdxImageSpec &spec) {
  struct Item {
    Guid id;
    std::string bytes;
    uint32_t flags;
  };
  std::string parameters(8, '\0');
  Put(&parameters, 0, 4, spec.blockSize);
  // Bit 0 marks a fixed image and bit 1 one with a parent.
  Put(&parameters, 4, 4, (spec.fixed ? 1 : 0) | (spec.hasParent ? 2 : 0));
  std::string size(8, '\0');
  Put(&size, 0, 8, VirtualSize(spec));
  std::string logical(4, '\0');
  Put(&logical, 0, 4, spec.logicalSectorSize);
  std::string physical(4, '\0');
  Put(&physical, 0, 4, spec.physicalSectorSize);
  std::string id(16, '\0');
  PutGuid(&id, 0, GuidOf(0x76646964, 0x1234, 0x5678, 0x9ABCDEF012345678));
  std::vector<Item> items = {
      {kFileParameters, parameters, kRequired},
      {kVirtualDiskSize, size, kRequired | kVirtualDisk},
      {kVirtualDiskId, id, kRequired | kVirtualDisk},
      {kLogicalSectorSize, logical, kRequired | kVirtualDisk},
      {kPhysicalSectorSize, physical, kRequired | kVirtualDisk},
  };
  if (spec.hasParent) {
    items.push_back({kParentLocator, ParentLocatorItem(spec), kRequired});
  }
  std::string region(kMiB, '\0');
  region.replace(0, 8, "metadata");
  Put(&region, 10, 2, items.size());
  uint32_t at = kItemsOffset;
  for (size_t i = 0; i < items.size(); i++) {
    // The table header and each entry take 32 bytes, so item 0 is described at 32 and item 1 at
    // 64.
    size_t entry = 32 + 32 * i;
    PutGuid(&region, entry, items[i].id);
    Put(&region, entry + 16, 4, at);
    Put(&region, entry + 20, 4, items[i].bytes.size());
    Put(&region, entry + 24, 4, items[i].flags);
    region.replace(at, items[i].bytes.size(), items[i].bytes);
    // Items start on 8-byte boundaries: a 4-byte sector size moves the next item on by 8, while
    // the entry still records the true length of 4.
    at += static_cast<uint32_t>((items[i].bytes.size() + 7) / 8 * 8);
  }
  return region;
}

/* One log entry: header, descriptors, data sectors; its checksum over the whole. */
std::string LogEntry(const VhdxLogEntrySpec &entry, uint64_t fileSize) {
  uint64_t count = entry.writes.size();
  // Rounds the 64-byte header and 32-byte descriptors up to whole sectors. 126 descriptors fill
  // one sector exactly (64 + 32 * 126 = 4096); a 127th needs a second.
  uint64_t descriptorSectors = (64 + 32 * count + kLogSector - 1) / kLogSector;
  uint64_t dataSectors = 0;
  for (const VhdxLogWrite &write : entry.writes) {
    // A zero descriptor says everything itself, so only real pages get a data sector.
    dataSectors += write.page.empty() ? 0 : 1;
  }
  std::string bytes((descriptorSectors + dataSectors) * kLogSector, '\0');
  bytes.replace(0, 4, "loge");
  Put(&bytes, 8, 4, bytes.size());
  // The tail is stored in bytes: position 3 becomes 12288. A negative tail makes the entry its own
  // tail, so replay starts and ends with it.
  Put(&bytes, 12, 4, (entry.tail < 0 ? entry.position : entry.tail) * uint64_t{kLogSector});
  Put(&bytes, 16, 8, entry.sequence);
  Put(&bytes, 24, 4, count);
  PutGuid(&bytes, 32, kLogGuid);
  Put(&bytes, 48, 8, entry.flushedFileOffset == ~0ULL ? fileSize : entry.flushedFileOffset);
  Put(&bytes, 56, 8, entry.lastFileOffset == ~0ULL ? fileSize : entry.lastFileOffset);
  uint64_t sector = descriptorSectors;
  for (uint64_t i = 0; i < count; i++) {
    const VhdxLogWrite &write = entry.writes[i];
    size_t d = 64 + 32 * i;
    Put(&bytes, d + 16, 8, write.fileOffset);
    Put(&bytes, d + 24, 8, entry.sequence);
    if (write.page.empty()) {
      bytes.replace(d, 4, "zero");
      Put(&bytes, d + 8, 8, write.zeroLength);
      continue;
    }
    if (write.page.size() != kLogSector) {
      throw std::invalid_argument("a log page is 4096 bytes");
    }
    bytes.replace(d, 4, "desc");
    // The page's last 4 and first 8 bytes travel in the descriptor because the data sector uses
    // those places for its signature and the two halves of the sequence. Replay puts them back.
    bytes.replace(d + 4, 4, write.page.substr(4092, 4));
    bytes.replace(d + 8, 8, write.page.substr(0, 8));
    // The counter moves for pages alone, so data sectors follow in the order of the "desc"
    // descriptors, with no gaps for "zero" ones.
    size_t s = sector++ * kLogSector;
    bytes.replace(s, 4, "data");
    Put(&bytes, s + 4, 4, entry.sequence >> 32);
    bytes.replace(s + 8, 4084, write.page.substr(8, 4084));
    Put(&bytes, s + 4092, 4, entry.sequence & 0xFFFFFFFF);
  }
  // Comes last because the sum covers descriptors and data sectors as well as the header.
  Put(&bytes, 4, 4, VhdxCrc32c(bytes, 0, bytes.size(), 4));
  return bytes;
}

/* The entry that carries the BAT: its pages, or zeros for pages without a present block. */
VhdxLogEntrySpec BatEntry(const std::string &bat) {
  VhdxLogEntrySpec entry;
  for (size_t page = 0; page < bat.size(); page += kLogSector) {
    std::string bytes = bat.substr(page, kLogSector);
    // The BAT's length is a multiple of 8, not of 4096, so the last page may be short and is
    // filled up with zeros.
    bytes.resize(kLogSector, '\0');
    // Holds when each entry has state 0 and no offset. A nonzero absentState therefore gives a
    // data page even where no block is allocated.
    if (bytes == std::string(kLogSector, '\0')) {
      entry.writes.push_back({kVhdxBatOffset + page, "", kLogSector});
    } else {
      entry.writes.push_back({kVhdxBatOffset + page, bytes, 0});
    }
  }
  return entry;
}

}  // namespace

// Works bit by bit with the reflected Castagnoli polynomial, without a table. Reading the field's
// four bytes as zero lets the same call compute a checksum and verify a stored one.
uint32_t VhdxCrc32c(const std::string &bytes, size_t offset, size_t length, size_t field) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; i++) {
    uint8_t byte = i >= field && i < field + 4 ? 0 : static_cast<uint8_t>(bytes.at(offset + i));
    crc ^= byte;
    for (int k = 0; k < 8; k++) {
      // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      crc = (crc >> 1) ^ (0x82F63B78 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

// The checksum sits right after the 4-byte signature. Call this again after any change to the
// structure; the old value does not influence the new one.
void VhdxSetChecksum(std::string *file, size_t offset, size_t length) {
  Put(file, offset + 4, 4, VhdxCrc32c(*file, offset, length, 4));
}

VhdxPlacement VhdxPlace(const VhdxImageSpec &spec) {
  VhdxPlacement place;
  // A 1 MiB bitmap block has 2^23 bits, one per logical sector. With 512-byte sectors and 1 MiB
  // blocks that covers 4096 payload blocks.
  place.chunkRatio =
      static_cast<uint32_t>((uint64_t{1} << 23) * spec.logicalSectorSize / spec.blockSize);
  uint64_t size = VirtualSize(spec);
  place.payloadBlocks = (size + spec.blockSize - 1) / spec.blockSize;
  uint64_t chunks = (place.payloadBlocks + place.chunkRatio - 1) / place.chunkRatio;
  // With a parent, every chunk is complete with its bitmap entry. Without one, the table ends at
  // the last payload entry: 4097 blocks at ratio 4096 give 4098 entries, against 8194 with a
  // parent. Zero blocks are handled apart because the subtraction would wrap.
  place.batEntries = spec.hasParent ? chunks * (place.chunkRatio + 1)
                     : place.payloadBlocks == 0
                         ? 0
                         : place.payloadBlocks + (place.payloadBlocks - 1) / place.chunkRatio;
  place.batLength = std::max<uint64_t>((place.batEntries * 8 + kMiB - 1) / kMiB * kMiB, kMiB);
  place.dataOffset = kVhdxBatOffset + place.batLength;
  place.bat.assign(place.batEntries, spec.absentState);
  uint64_t next = place.dataOffset;
  uint64_t sectorsPerBlock = spec.blockSize / spec.logicalSectorSize;
  for (uint64_t b = 0; b < place.payloadBlocks; b++) {
    uint64_t held = 0;
    for (uint64_t s = b * sectorsPerBlock; s < (b + 1) * sectorsPerBlock; s++) {
      held += Holds(spec, s) ? 1 : 0;
    }
    // Skips the bitmap entries in between: at ratio 4096, block 4095 has index 4095 and block 4096
    // has index 4097.
    uint64_t index = b + b / place.chunkRatio;
    // Without a parent one held sector makes the block fully present, its other sectors reading as
    // zeros. With a parent that would hide the parent's data, so all sectors must be held.
    if (spec.fixed || (held > 0 && (!spec.hasParent || held == sectorsPerBlock))) {
      place.bat[index] = next | kVhdxFullyPresent;
      next += spec.blockSize;
    } else if (held > 0) {
      place.bat[index] = next | kVhdxPartiallyPresent;
      next += spec.blockSize;
      uint64_t chunk = b / place.chunkRatio;
      // The bitmap entry follows its chunk's payload entries: at ratio 4096 that is index 4096 for
      // chunk 0 and 8193 for chunk 1.
      uint64_t bitmapIndex = (chunk + 1) * place.chunkRatio + chunk;
      // The chunk's partial blocks share one bitmap block, allocated right after the first of
      // them; later ones find the state already set.
      if ((place.bat[bitmapIndex] & 7) != kVhdxFullyPresent) {
        place.bat[bitmapIndex] = next | kVhdxFullyPresent;
        next += kMiB;
      }
    }
  }
  place.fileSize = next;
  return place;
}

std::string VhdxBuildImage(const VhdxImageSpec &spec) {
  VhdxPlacement place = VhdxPlace(spec);
  std::string file(place.fileSize, '\0');
  file.replace(0, 8, "vhdxfile");
  file.replace(8, 14, Utf16le("testbed"));
  file.replace(kHeader1, kLogSector, Header(spec, spec.headerSequence[0]));
  file.replace(kHeader2, kLogSector, Header(spec, spec.headerSequence[1]));
  std::string regions = RegionTable(place);
  file.replace(kRegionTable1, kTableSize, regions);
  file.replace(kRegionTable2, kTableSize, regions);
  file.replace(kVhdxMetadataOffset, kMiB, Metadata(spec));
  std::string bat(place.batEntries * 8, '\0');
  for (uint64_t i = 0; i < place.batEntries; i++) {
    Put(&bat, i * 8, 8, place.bat[i]);
  }
  uint64_t sectorsPerBlock = spec.blockSize / spec.logicalSectorSize;
  for (uint64_t b = 0; b < place.payloadBlocks; b++) {
    uint64_t entry = place.bat[b + b / place.chunkRatio];
    // Blocks in other states have no space in the file.
    if ((entry & 7) != kVhdxFullyPresent && (entry & 7) != kVhdxPartiallyPresent) {
      continue;
    }
    bool partial = (entry & 7) == kVhdxPartiallyPresent;
    uint64_t chunk = b / place.chunkRatio;
    // Clearing the low 20 bits removes the state and leaves the byte offset in the file.
    uint64_t bitmapAt =
        partial ? place.bat[(chunk + 1) * place.chunkRatio + chunk] & ~0xFFFFFULL : 0;
    for (uint64_t k = 0; k < sectorsPerBlock; k++) {
      uint64_t s = b * sectorsPerBlock + k;
      if (partial && !Holds(spec, s)) {
        continue;
      }
      if (partial) {
        // Bits count sectors from the start of the chunk. With 2048 sectors per block, sector 3 of
        // block 1 is bit 2051: byte 256, bit 3.
        uint64_t bit = b % place.chunkRatio * sectorsPerBlock + k;
        file[bitmapAt + bit / 8] = static_cast<char>(file[bitmapAt + bit / 8] | 1 << (bit % 8));
      }
      uint64_t at = s * spec.logicalSectorSize;
      // Held sectors outside the content stay zero, as the file began. The last piece may be
      // shorter than a sector, hence the replacement by its actual length.
      if (at >= spec.contentOffset && at - spec.contentOffset < spec.content.size()) {
        std::string bytes = spec.content.substr(at - spec.contentOffset, spec.logicalSectorSize);
        file.replace((entry & ~0xFFFFFULL) + k * spec.logicalSectorSize, bytes.size(), bytes);
      }
    }
  }
  std::vector<VhdxLogEntrySpec> entries = spec.log;
  // The file's own BAT then reads as all zero blocks, so the payload can be reached only by
  // replaying the log.
  if (spec.batInLog) {
    std::string stale = bat;
    for (uint64_t i = 0; i < place.batEntries; i++) {
      Put(&stale, i * 8, 8, kVhdxZero);
    }
    entries.insert(entries.begin(), BatEntry(bat));
    bat = stale;
  }
  file.replace(kVhdxBatOffset, bat.size(), bat);
  // Entries are written in list order and a later one overwrites sectors it shares with an earlier
  // one. With batInLog, further entries must start after the BAT entry, which takes two sectors
  // for a single nonzero page.
  for (const VhdxLogEntrySpec &entry : entries) {
    std::string bytes = LogEntry(entry, place.fileSize);
    for (size_t i = 0; i < bytes.size(); i += kLogSector) {
      // The log is a ring of 256 sectors: an entry of two sectors at position 255 continues at
      // sector 0.
      uint64_t sector = (entry.position + i / kLogSector) % (kVhdxLogLength / kLogSector);
      file.replace(kVhdxLogOffset + sector * kLogSector, kLogSector, bytes.substr(i, kLogSector));
    }
  }
  return file;
}

bool VhdxWriteImage(const std::string &path, const VhdxImageSpec &spec) {
  // The image is built before the file is opened, so a spec that throws leaves an existing file
  // untouched.
  std::string bytes = VhdxBuildImage(spec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace Testbed
