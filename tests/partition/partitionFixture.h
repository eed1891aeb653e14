/*
 * A writer of partition tables for tests: MBRs, EBR chains, BSD disklabels and GPTs (CRC-32
 * through zlib) on a sparse in-memory disk, which can be saved as a drive's backing file. It
 * writes the on-disk layouts itself and never calls the partition library, so that a misreading
 * shared by reader and writer cannot hide.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PartitionFixture {

/* A disk of `capacity` sectors that stores only the sectors written; the rest read as zeros. */
class Disk {
 public:
  explicit Disk(uint64_t capacity, uint32_t sectorSize = 512);

  uint64_t Capacity() const { return capacity_; }
  uint32_t SectorSize() const { return sectorSize_; }
  /* The sector's bytes, zeros until written; `lba` must lie on the disk. */
  uint8_t *Sector(uint64_t lba);
  /* Writes bytes from a byte offset; what lies past the end of the disk is dropped. */
  void WriteBytes(uint64_t offset, const void *bytes, size_t count);
  /* Copies whole sectors; false when the range leaves the disk. */
  bool Read(uint64_t first, uint64_t count, void *buffer) const;
  /* Writes the disk as a file of capacity × sector size bytes (holes where nothing was written). */
  void SaveTo(const std::string &hostPath) const;

 private:
  uint64_t capacity_;
  uint32_t sectorSize_;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
};

/* One 16-byte MBR or EBR entry. */
struct MbrEntry {
  uint8_t boot;
  uint8_t type;
  uint32_t first;
  uint32_t size;
};

/* An MBR or EBR at `lba` with the entries in slots 0.. and the signature 0xAA55 when asked. */
void WriteBootRecord(Disk &disk, uint64_t lba, const std::vector<MbrEntry> &entries,
                     uint32_t diskSignature = 0, bool signature = true);

/* One logical partition of an extended partition: its EBR at `ebr` sectors from the extended
 * partition's start, its data `data` sectors after its EBR. */
struct Logical {
  uint32_t ebr;
  uint32_t data;
  uint32_t size;
  uint8_t type;
};

/* The EBR chain of an extended partition that starts at `extendedStart`, each EBR linking the
 * next as the layout says (link entry in slot 1, relative to the extended partition). */
void WriteEbrChain(Disk &disk, uint64_t extendedStart, const std::vector<Logical> &logicals);

struct BsdEntry {
  uint32_t size;
  uint32_t offset; /* absolute sector */
  uint8_t fstype;
};

/* A disklabel in the sector after `sliceStart`; the count field is `count` when not negative,
 * else the number of entries; entries that do not fit the sector are left out. */
void WriteDisklabel(Disk &disk, uint64_t sliceStart, const std::vector<BsdEntry> &entries,
                    int count = -1);

struct Guid {
  uint8_t bytes[16];
};
/* "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" in the on-disk order (first three fields LE). */
Guid GuidFromText(const std::string &text);

struct GptEntry {
  uint32_t index;
  Guid type;
  Guid unique;
  uint64_t first;
  uint64_t last;
  uint64_t attributes;
  std::u16string name;
};

/* Header values; the counts may be out of range for tests of damaged headers. */
struct GptLayout {
  uint32_t numEntries = 128;
  uint32_t entrySize = 128;
  uint32_t headerSize = 92;
};

enum GptCopies : int {
  GPT_PRIMARY = 1,
  GPT_BACKUP = 2,
  GPT_BOTH = 3,
};

/* A GPT: the primary header at LBA 1 with its entries from LBA 2, the backup header in the last
 * sector with its entries right before it, and (when asked) a protective MBR. */
void WriteGpt(Disk &disk, const std::vector<GptEntry> &entries, const GptLayout &layout = {},
              int copies = GPT_BOTH, bool protectiveMbr = true);
/* The LBA of the backup's entry array for a layout. */
uint64_t GptBackupEntriesLba(const Disk &disk, const GptLayout &layout = {});
/* Recomputes the header CRC of the header sector at `lba` after a test changed its fields. */
void ResealGptHeader(Disk &disk, uint64_t lba);

/* zlib's CRC-32 over the bytes. */
uint32_t Crc32(const uint8_t *bytes, size_t count);
/* Whether a header (in its sector) and its entry array agree with both of its CRCs. */
bool GptCrcsHold(const uint8_t *header, const uint8_t *entries);

uint32_t Le32(const uint8_t *p);
uint64_t Le64(const uint8_t *p);

}  // namespace PartitionFixture
