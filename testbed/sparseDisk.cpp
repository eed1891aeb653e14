/* Hosted sparse disk files: the testbed's own writer and reader of the stored format. */
#include "testbed/sparseDisk.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "testbed/wireBytes.h"

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kEntriesPerTable = 512;
constexpr uint32_t kNewline = 0x0A0D200A; /* 10 32 13 10 */
// As the directory offset of the leading header, this value sends the reader to the footer.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Rounds up: 513 bytes need 2 sectors, and 0 gives 0. The divisor must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return (a + b - 1) / b;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return CeilDiv(value, unit) * unit;
}

/* A file under construction, addressed in sectors. */
struct Image {
  std::string bytes;
  // Positions here are bytes, not sectors. Writing past the end first extends the file with zeros,
  // so fields can be put in any order, and putting a 0 at the last byte of a sector fills that
  // sector out.
  void Put(uint64_t byte, uint64_t value, size_t width) {
    if (bytes.size() < byte + width) {
      bytes.resize(byte + width, '\0');
    }
    PutLe(reinterpret_cast<uint8_t *>(bytes.data()) + byte, value, width);
  }
  void PutBytes(uint64_t byte, const std::string &data) {
    if (bytes.size() < byte + data.size()) {
      bytes.resize(byte + data.size(), '\0');
    }
    bytes.replace(byte, data.size(), data);
  }
  // The first sector with nothing in it; a partly filled one counts as used.
  uint64_t EndSector() const { return CeilDiv(bytes.size(), kSector); }
  void PadToSector() { bytes.resize(EndSector() * kSector, '\0'); }
};

// The fields are packed without padding, so those behind the single byte at 72 are unaligned. The
// closing byte at 511 makes the header a full sector even at the end of the file.
void PutSparseHeader(Image *image, uint64_t at, const SparseDiskHeader &h) {
  uint64_t b = at * kSector;
  image->PutBytes(b, "XRPS");
  image->Put(b + 4, h.version, 4);
  image->Put(b + 8, h.flags, 4);
  image->Put(b + 12, h.capacity, 8);
  image->Put(b + 20, h.grainSize, 8);
  image->Put(b + 28, h.descriptorOffset, 8);
  image->Put(b + 36, h.descriptorSize, 8);
  image->Put(b + 44, h.numGTEsPerGT, 4);
  image->Put(b + 48, h.rgdOffset, 8);
  image->Put(b + 56, h.gdOffset, 8);
  image->Put(b + 64, h.overhead, 8);
  image->Put(b + 72, h.uncleanShutdown, 1);
  image->Put(b + 73, kNewline, 4);
  image->Put(b + 77, h.compressionAlgorithm, 2);
  image->Put(b + 511, 0, 1);
}

bool IsZero(const std::string &data) {
  return std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
}

std::string GrainOf(const std::string &content, uint64_t grain, uint64_t grainBytes) {
  std::string data =
      content.substr(std::min<uint64_t>(grain * grainBytes, content.size()), grainBytes);
  data.resize(grainBytes, '\0');
  return data;
}

/* Header, descriptor room, redundant map, map, then whole grains in disk order. */
std::string WritePlain(const SparseDiskSpec &spec, const std::string &content, uint64_t sectors) {
  uint64_t grainBytes = spec.grainSize * kSector;
  // A table of 512 entries maps 512 grains; with grains of 128 sectors that is 65536 sectors, or
  // 32 MiB.
  uint64_t tables = CeilDiv(sectors, kEntriesPerTable * spec.grainSize);
  uint64_t gdSectors = CeilDiv(tables * 4, kSector);
  // One map copy is its directory followed by its tables, 4 sectors each (512 entries of 4 bytes).
  // For 64 MiB with grains of 128 sectors that is 1 + 2 * 4 = 9 sectors.
  uint64_t block = gdSectors + tables * 4;
  SparseDiskHeader h;
  // Entry value 1 for a zero grain goes together with flag 0x4 and version 2; without it zero
  // grains get entry 0.
  h.flags = 0x1 | 0x2 | (spec.zeroGrainEntries ? 0x4 : 0);
  h.version = spec.zeroGrainEntries ? 2 : 1;
  h.capacity = sectors;
  h.grainSize = spec.grainSize;
  h.numGTEsPerGT = kEntriesPerTable;
  if (spec.descriptorSectors != 0) {
    h.descriptorOffset = 1;
    h.descriptorSize = spec.descriptorSectors;
  }
  // With 20 descriptor sectors and map copies of 9, the redundant map starts at 21, the main one
  // at 30, and the grains at 39 rounded up to 128.
  h.rgdOffset = 1 + spec.descriptorSectors;
  h.gdOffset = h.rgdOffset + block;
  h.overhead = RoundUp(h.gdOffset + block, spec.grainSize);
  Image image;
  PutSparseHeader(&image, 0, h);
  // The text must fit into the sectors reserved for it, as the redundant directory follows
  // directly and is written later.
  image.PutBytes(kSector, spec.descriptor);
  uint64_t next = h.overhead;
  for (uint64_t t = 0; t < tables; t++) {
    for (uint64_t base : {h.rgdOffset, h.gdOffset}) {
      // Each directory points to the tables of its own copy, so either map can be followed without
      // the other.
      image.Put(base * kSector + t * 4, base + gdSectors + t * 4, 4);
    }
  }
  for (uint64_t g = 0; g < CeilDiv(sectors, spec.grainSize); g++) {
    std::string data = GrainOf(content, g, grainBytes);
    uint64_t entry = 0;
    // A grain of zeros takes no space; only its entry tells how it reads.
    if (!IsZero(data)) {
      image.PutBytes(next * kSector, data);
      entry = next;
      next += spec.grainSize;
    } else if (spec.zeroGrainEntries) {
      entry = 1;
    }
    for (uint64_t base : {h.rgdOffset, h.gdOffset}) {
      // The tables of a copy lie back to back, so the grain number indexes straight through them:
      // grain 512 lands on the first entry of the second table.
      image.Put((base + gdSectors) * kSector + g * 4, entry, 4);
    }
  }
  // Without any stored grain the file still reaches to the overhead.
  image.bytes.resize(std::max<uint64_t>(next, h.overhead) * kSector, '\0');
  return image.bytes;
}

/* A foreign writer's marker sector: u64 value, u32 size 0, u32 type. */
void PutTypedMarker(Image *image, uint64_t value, uint32_t type) {
  // Starts at a sector boundary, also after a partly filled sector. The size of 0 at byte 8 tells
  // this marker from a grain's, which has its compressed length there.
  uint64_t at = image->EndSector() * kSector;
  image->Put(at, value, 8);
  image->Put(at + 8, 0, 4);
  image->Put(at + 12, type, 4);
  image->Put(at + 511, 0, 1);
}

/* Header, compressed grains behind markers, then each used table and the directory behind
 * typed markers of their own, the footer and the end-of-stream marker. */
std::string WriteStreamOptimized(const SparseDiskSpec &spec, const std::string &content,
                                 uint64_t sectors) {
  uint64_t grainBytes = spec.grainSize * kSector;
  uint64_t tables = CeilDiv(sectors, kEntriesPerTable * spec.grainSize);
  SparseDiskHeader h;
  h.flags = 0x1 | 0x10000 | 0x20000;
  h.version = 3;
  h.capacity = sectors;
  h.grainSize = spec.grainSize;
  h.numGTEsPerGT = kEntriesPerTable;
  h.overhead = RoundUp(1, spec.grainSize);
  h.compressionAlgorithm = 1;
  Image image;
  // Reserves the header's place up to the first grain boundary; the header itself is written at
  // the very end.
  image.bytes.resize(h.overhead * kSector, '\0');
  std::vector<uint32_t> entries(tables * kEntriesPerTable, 0);
  for (uint64_t g = 0; g < CeilDiv(sectors, spec.grainSize); g++) {
    std::string data = GrainOf(content, g, grainBytes);
    if (IsZero(data)) {
      continue;
    }
    // On input this is the room in the buffer, enough for the worst case; compress2 replaces it
    // with the length used, to which the stream is then cut.
    uLongf packed = compressBound(data.size());
    std::string stream(packed, '\0');
    if (compress2(reinterpret_cast<Bytef *>(stream.data()), &packed,
                  reinterpret_cast<const Bytef *>(data.data()), data.size(), 6) != Z_OK) {
      throw std::runtime_error("deflate failed");
    }
    stream.resize(packed);
    uint64_t at = image.EndSector();
    entries[g] = static_cast<uint32_t>(at);
    // The marker holds the grain's first disk sector, 384 for grain 3 with grains of 128 sectors,
    // then the stream's length; the stream itself follows at byte 12.
    image.Put(at * kSector, g * spec.grainSize, 8);
    image.Put(at * kSector + 8, stream.size(), 4);
    image.PutBytes(at * kSector + 12, stream);
    // Padding lets the next marker start on a sector, since the table entries count in sectors.
    image.PadToSector();
  }
  std::vector<uint32_t> directory(tables, 0);
  for (uint64_t t = 0; t < tables; t++) {
    auto first = entries.begin() + static_cast<int64_t>(t * kEntriesPerTable);
    // A table without grains is not written, and its directory entry stays 0.
    if (std::all_of(first, first + kEntriesPerTable, [](uint32_t e) { return e == 0; })) {
      continue;
    }
    PutTypedMarker(&image, 4, 1);
    // Taken after the marker is written, so the directory points to the table and not to its
    // marker.
    directory[t] = static_cast<uint32_t>(image.EndSector());
    for (uint32_t e = 0; e < kEntriesPerTable; e++) {
      image.Put(directory[t] * kSector + e * 4, first[e], 4);
    }
  }
  PutTypedMarker(&image, CeilDiv(tables * 4, kSector), 2);
  h.gdOffset = image.EndSector();
  for (uint64_t t = 0; t < tables; t++) {
    image.Put(h.gdOffset * kSector + t * 4, directory[t], 4);
  }
  image.PadToSector();
  // Empty content has no tables and so no directory; one blank sector takes its place, keeping the
  // directory offset off the footer's marker.
  if (tables == 0) {
    image.bytes.resize(image.bytes.size() + kSector, '\0');
  }
  PutTypedMarker(&image, 1, 3);
  // The footer carries the real directory offset. With the blank end-of-stream sector behind it,
  // it starts 1024 bytes before the end, where ReadSparseDisk looks for it.
  PutSparseHeader(&image, image.EndSector(), h);
  image.bytes.resize(image.bytes.size() + kSector, '\0');
  // Changed only after the footer is written: the leading header then refers to the footer, while
  // without this option it names the directory itself.
  if (spec.footer) {
    h.gdOffset = kAllOnes;
  }
  PutSparseHeader(&image, 0, h);
  return image.bytes;
}

std::string WriteLegacy(const SparseDiskSpec &spec, const std::string &content, uint64_t sectors) {
  uint64_t grainBytes = spec.grainSize * kSector;
  uint64_t entries = CeilDiv(sectors, kEntriesPerTable * spec.grainSize);
  uint64_t dirSectors = CeilDiv(entries * 4, kSector);
  Image image;
  image.PutBytes(0, "COWD");
  image.Put(4, 1, 4);
  image.Put(8, 0x1 | 0x2, 4);
  image.Put(12, sectors, 4);
  image.Put(16, spec.grainSize, 4);
  // The directory starts at sector 4, right behind the 2048-byte header.
  image.Put(20, 4, 4);
  image.Put(24, entries, 4);
  // The geometry is the sector count times 1 head times 1 sector, so the product LegacyLength
  // forms for a root disk is the exact size.
  image.Put(32, sectors, 4);
  image.Put(36, 1, 4);
  image.Put(40, 1, 4);
  image.Put(1060, 1, 4);
  image.PutBytes(1064, "nothing");
  image.PutBytes(1124, "nothing");
  image.Put(1636, 1, 4);
  image.PutBytes(1640, "ide");
  image.Put(2047, 0, 1);
  // Header, directory, then 4 sectors for each table: with 2 tables the grains start at 4 + 1 + 8
  // = 13.
  uint64_t next = 4 + dirSectors + entries * 4;
  for (uint64_t t = 0; t < entries; t++) {
    image.Put(4 * kSector + t * 4, 4 + dirSectors + t * 4, 4);
  }
  // Zeroes the tables in advance, so a grain skipped below keeps entry 0.
  image.bytes.resize(next * kSector, '\0');
  for (uint64_t g = 0; g < CeilDiv(sectors, spec.grainSize); g++) {
    std::string data = GrainOf(content, g, grainBytes);
    if (IsZero(data)) {
      continue;
    }
    image.PutBytes(next * kSector, data);
    image.Put((4 + dirSectors) * kSector + g * 4, next, 4);
    next += spec.grainSize;
  }
  // The first free sector is known only once the grains are placed.
  image.Put(28, next, 4);
  return image.bytes;
}

/* ---- Reading ----------------------------------------------------------------------------- */

struct Reader {
  // Only a reference: the file's bytes must outlive the reader.
  const std::string &file;
  void Need(uint64_t byte, uint64_t width, const char *what) const {
    // Compares the width with what is left instead of adding it to the position, because both can
    // come from the file and their sum could wrap around.
    if (byte > file.size() || width > file.size() - byte) {
      throw std::runtime_error(std::string(what) + " lies beyond the end of the file");
    }
  }
  uint64_t Get(uint64_t byte, size_t width) const {
    Need(byte, width, "a field");
    return GetLe(reinterpret_cast<const uint8_t *>(file.data()) + byte, width);
  }
  std::string Text(uint64_t byte, size_t width) const {
    Need(byte, width, "a text field");
    std::string field = file.substr(byte, width);
    // Cuts at the first zero byte; a field without one is taken in full.
    return field.substr(0, field.find('\0'));
  }
};

SparseDiskHeader ParseSparseHeader(const Reader &r, uint64_t byte) {
  if (r.Text(byte, 4) != "XRPS") {
    throw std::runtime_error("no sparse header");
  }
  SparseDiskHeader h;
  h.version = static_cast<uint32_t>(r.Get(byte + 4, 4));
  h.flags = static_cast<uint32_t>(r.Get(byte + 8, 4));
  h.capacity = r.Get(byte + 12, 8);
  h.grainSize = r.Get(byte + 20, 8);
  h.descriptorOffset = r.Get(byte + 28, 8);
  h.descriptorSize = r.Get(byte + 36, 8);
  h.numGTEsPerGT = static_cast<uint32_t>(r.Get(byte + 44, 4));
  h.rgdOffset = r.Get(byte + 48, 8);
  h.gdOffset = r.Get(byte + 56, 8);
  h.overhead = r.Get(byte + 64, 8);
  h.uncleanShutdown = static_cast<uint8_t>(r.Get(byte + 72, 1));
  // Kept as stored and not checked, so that the caller can see damaged line ends.
  h.newline = r.file.substr(byte + 73, 4);
  h.compressionAlgorithm = static_cast<uint16_t>(r.Get(byte + 77, 2));
  return h;
}

LegacyDiskHeader ParseLegacyHeader(const Reader &r) {
  LegacyDiskHeader h;
  // In stored order, one 32-bit word each from byte 4 on.
  uint32_t *words[] = {&h.version,    &h.flags,          &h.numSectors, &h.grainSize,
                       &h.rootOffset, &h.numRootEntries, &h.freeSector};
  for (size_t i = 0; i < 7; i++) {
    *words[i] = static_cast<uint32_t>(r.Get(4 + i * 4, 4));
  }
  // The bytes from 32 on have two meanings: a root disk keeps its geometry there, any other the
  // name and generation of its parent.
  if ((h.flags & 0x1) != 0) {
    h.cylinders = static_cast<uint32_t>(r.Get(32, 4));
    h.heads = static_cast<uint32_t>(r.Get(36, 4));
    h.sectors = static_cast<uint32_t>(r.Get(40, 4));
  } else {
    h.parentFileName = r.Text(32, 1024);
    h.parentGeneration = static_cast<uint32_t>(r.Get(1056, 4));
  }
  h.generation = static_cast<uint32_t>(r.Get(1060, 4));
  h.name = r.Text(1064, 60);
  h.description = r.Text(1124, 512);
  h.savedGeneration = static_cast<uint32_t>(r.Get(1636, 4));
  h.driveType = r.Text(1640, 8);
  uint32_t *tail[] = {&h.diskNum,        &h.numDisks,          &h.totalCylinders,
                      &h.totalHeads,     &h.totalSectors,      &h.totalCapacity,
                      &h.sequenceNumber, &h.singleCOWDiskSize, &h.virtualHWVersion,
                      &h.toolsVersion};
  for (size_t i = 0; i < 10; i++) {
    *tail[i] = static_cast<uint32_t>(r.Get(1648 + i * 4, 4));
  }
  return h;
}

/* Sectors of a legacy extent that starts at sector 0. */
uint64_t LegacyLength(const LegacyDiskHeader &h) {
  bool root = (h.flags & 0x1) != 0;
  // Without flag 0x8 the extent is the whole disk. The product is formed in 64 bits, as three
  // 32-bit factors can exceed 32.
  if ((h.flags & 0x8) == 0) {
    return root ? static_cast<uint64_t>(h.cylinders) * h.heads * h.sectors : h.numSectors;
  }
  // For a split disk the first extent covers one piece, or the whole disk if that is smaller. A
  // header without a piece size gets 4192256 sectors.
  uint64_t piece = h.singleCOWDiskSize != 0 ? h.singleCOWDiskSize : 0x3FF800;
  return std::min<uint64_t>(piece,
                            root ? h.totalCapacity : std::max(h.numSectors, h.totalCapacity));
}

std::string Inflate(const Reader &r, uint64_t at, bool markers, uint64_t grainBytes,
                    uint64_t expectedSector) {
  uint64_t byte = at * kSector;
  if (markers && r.Get(byte, 8) != expectedSector) {
    throw std::runtime_error("a grain marker names another sector");
  }
  // With markers the length is at byte 8 and the stream at 12; without them they are at 0 and 4.
  uint64_t sizeAt = byte + (markers ? 8 : 0);
  uint64_t size = r.Get(sizeAt, 4);
  // The length comes from the file, so it is checked before zlib reads that many bytes.
  r.Need(sizeAt + 4, size, "a compressed grain");
  std::string out(grainBytes, '\0');
  uLongf length = grainBytes;
  if (uncompress(reinterpret_cast<Bytef *>(out.data()), &length,
                 reinterpret_cast<const Bytef *>(r.file.data() + sizeAt + 4), size) != Z_OK ||
      length != grainBytes) {
    throw std::runtime_error("a compressed grain does not inflate to a whole grain");
  }
  return out;
}

}  // namespace

std::string WriteSparseDisk(const SparseDiskSpec &spec, const std::string &content) {
  // The disk has whole sectors: 513 bytes of content make a disk of 2, which reads back as 1024
  // bytes with zeros behind.
  uint64_t sectors = CeilDiv(content.size(), kSector);
  switch (spec.kind) {
    case SparseDiskKind::StreamOptimized:
      return WriteStreamOptimized(spec, content, sectors);
    case SparseDiskKind::Legacy:
      return WriteLegacy(spec, content, sectors);
    default:
      return WritePlain(spec, content, sectors);
  }
}

SparseDiskImage ReadSparseDisk(const std::string &file) {
  Reader r{file};
  SparseDiskImage image;
  uint64_t capacity = 0;
  uint64_t gdOffset = 0;
  uint64_t entriesPerTable = kEntriesPerTable;
  uint64_t grainSize = 0;
  uint64_t tables = 0;
  uint64_t headerAt = 0;
  if (r.Text(0, 4) == "COWD") {
    image.legacy = true;
    image.legacyHeader = ParseLegacyHeader(r);
    headerAt = 4 * kSector;
    // The size is tested first because Text throws beyond the end, and a legacy file that stops
    // here is still valid. If a sparse header is found, its grain size and map replace the legacy
    // ones, while the capacity stays the legacy length.
    image.hasSparseHeader = file.size() >= headerAt + kSector && r.Text(headerAt, 4) == "XRPS";
    capacity = LegacyLength(image.legacyHeader);
    grainSize = image.legacyHeader.grainSize;
    gdOffset = image.legacyHeader.rootOffset;
    tables = image.legacyHeader.numRootEntries;
  } else {
    image.hasSparseHeader = true;
  }
  if (image.hasSparseHeader) {
    image.header = ParseSparseHeader(r, headerAt);
    if (image.header.gdOffset == kAllOnes) {
      if (file.size() < 1024 + kSector) {
        throw std::runtime_error("no room for a footer");
      }
      image.header = ParseSparseHeader(r, file.size() - 1024);
    }
    const SparseDiskHeader &h = image.header;
    if (!image.legacy) {
      capacity = h.capacity;
    }
    grainSize = h.grainSize;
    gdOffset = h.gdOffset;
    entriesPerTable = h.numGTEsPerGT;
    // Both values are divisors below, so zeros are refused first.
    if (entriesPerTable == 0 || grainSize == 0) {
      throw std::runtime_error("tables or grains of size 0");
    }
    tables = CeilDiv(h.capacity, entriesPerTable * grainSize);
    if (h.descriptorOffset != 0) {
      r.Need(h.descriptorOffset * kSector, h.descriptorSize * kSector, "the descriptor");
      image.descriptor = r.Text(h.descriptorOffset * kSector, h.descriptorSize * kSector);
    }
  }
  // Reached with 0 only by a legacy file without a sparse header; the other case was refused
  // above.
  if (grainSize == 0) {
    throw std::runtime_error("grains of size 0");
  }
  bool compressed = image.hasSparseHeader && (image.header.flags & 0x10000) != 0;
  bool markers = image.hasSparseHeader && (image.header.flags & 0x20000) != 0;
  uint64_t grainBytes = grainSize * kSector;
  // Everything starts as zeros, so the loops below copy only stored grains.
  image.content.assign(capacity * kSector, '\0');
  for (uint64_t t = 0; t < tables; t++) {
    uint64_t table = r.Get(gdOffset * kSector + t * 4, 4);
    if (table == 0) {
      continue;
    }
    for (uint64_t e = 0; e < entriesPerTable; e++) {
      uint64_t grain = t * entriesPerTable + e;
      uint64_t entry = r.Get(table * kSector + e * 4, 4);
      if (entry == 1) {
        image.zeroEntries++;
      }
      // Neither 0 nor 1 is a position: both leave zeros, and only 1 is counted.
      if (entry <= 1) {
        continue;
      }
      // The last table usually has entries beyond the disk, which may be 0 or 1 only. With 1000
      // sectors and grains of 128, grain 7 starts at 896 and is accepted, grain 8 at 1024 is not.
      if (grain * grainSize >= capacity) {
        throw std::runtime_error("an entry past the capacity names a grain");
      }
      image.allocatedGrains++;
      std::string data;
      if (compressed) {
        data = Inflate(r, entry, markers, grainBytes, grain * grainSize);
      } else {
        r.Need(entry * kSector, grainBytes, "a grain");
        data = file.substr(entry * kSector, grainBytes);
      }
      // The last grain is stored whole but may reach past the disk: in the same example grain 7
      // keeps 104 of its 128 sectors.
      uint64_t keep = std::min<uint64_t>(grainBytes, image.content.size() - grain * grainBytes);
      image.content.replace(grain * grainBytes, keep, data.substr(0, keep));
    }
  }
  return image;
}

}  // namespace Testbed
