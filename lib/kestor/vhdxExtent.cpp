/*
 * VHDX extents: the probe, open and close, the headers, the region table, the metadata items,
 * the parent path, the information slots and the "vhdx" table. Files are only read: an open
 * that could write is refused, and neither the header nor the log is ever updated.
 *
 * Every structure read from the file is bounded by its container before it is used: region
 * entries by the 64 KiB table, metadata items by their region, the BAT by the entries the disk
 * needs, parent-locator keys and values by their item.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyGeometry.h"
#include "kestor/legacyInfo.h"
#include "kestor/vhdxExtentInt.h"
#include "log/log.h"
#include "misc/crc32c.h"
#include "misc/util.h"
#include "unicode/unicode.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-Vhdx";
constexpr char kFileSignature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
constexpr uint32_t kIdentifierSize = 520;
constexpr uint32_t kHeaderSignature = 0x64616568;      /* "head" */
constexpr uint32_t kRegionSignature = 0x69676572;      /* "regi" */
constexpr char kMetadataSignature[8] = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a'};
constexpr uint32_t kRegionRequired = 0x1;
// Tested in the flags of a metadata entry; the matching flag of a region entry is a different bit.
constexpr uint32_t kMetadataRequired = 0x4;
// Tested in the second 32-bit word of the file parameters item, not in any entry's flags.
constexpr uint32_t kHasParent = 0x2;
// Must equal the number of distinct bits that ReadMetadataItem can set in *known.
constexpr uint32_t kRequiredItems = 4;
constexpr uint32_t kMiB = 1u << 20;
constexpr uint64_t kMaxDiskSize = 0x400000000000ULL; /* 64 TiB */
// A limit in bytes, not characters: 260 bytes hold at most 130 UTF-16 code units.
constexpr uint32_t kMaxPathBytes = 260;
constexpr uint32_t kHardwareVersion = 10;

constexpr VhdxGuid kBatRegion = {0x2DC27766, 0xF623, 0x4200,
                                 {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08}};
constexpr VhdxGuid kMetadataRegion = {0x8B7CA206, 0x4790, 0x4B9A,
                                      {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E}};
constexpr VhdxGuid kFileParameters = {0xCAA16737, 0xFA36, 0x4D43,
                                      {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};
constexpr VhdxGuid kVirtualDiskSize = {0x2FA54224, 0xCD1B, 0x4876,
                                       {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}};
constexpr VhdxGuid kLogicalSectorSize = {0x8141BF1D, 0xA96F, 0x4709,
                                         {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F}};
constexpr VhdxGuid kPhysicalSectorSize = {0xCDA348C7, 0x445D, 0x4471,
                                          {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
constexpr VhdxGuid kParentLocator = {0xA8D35F2D, 0xB30B, 0x454D,
                                     {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}};
constexpr VhdxGuid kVirtualDiskId = {0xBECA12AB, 0xB2E6, 0x4523,
                                     {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}};
constexpr VhdxGuid kLocatorType = {0xB04AEFB7, 0xD19E, 0x4A81,
                                   {0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13}};

#pragma pack(push, 1)
// This structure and those below are read straight over the file's bytes with no swapping, unlike
// the big-endian VHD footer, so the code relies on a little-endian host. The packing keeps the
// members at their disk offsets.
struct RegionTableHeader {
  uint32_t signature;
  uint32_t checksum;
  uint32_t entryCount;
  uint32_t reserved;
};

struct RegionEntry {
  VhdxGuid guid;
  uint64_t fileOffset;
  uint32_t length;
  uint32_t flags;
};

struct MetadataTableHeader {
  char signature[8];
  uint16_t reserved;
  uint16_t entryCount;
  uint8_t reserved2[20];
};

struct MetadataEntry {
  VhdxGuid itemId;
  uint32_t offset;
  uint32_t length;
  uint32_t flags;
  uint32_t reserved;
};

struct ParentLocatorHeader {
  VhdxGuid locatorType;
  uint16_t reserved;
  uint16_t keyValueCount;
};

// Both offsets count from the start of the whole locator item, not from the end of the entry
// array, and both lengths are in bytes.
struct ParentLocatorEntry {
  uint32_t keyOffset;
  uint32_t valueOffset;
  uint16_t keyLength;
  uint16_t valueLength;
};
#pragma pack(pop)
// The sizes are used to step through the tables and to compute kMaxTableEntries, so a changed
// member must break the build rather than shift every later read.
static_assert(sizeof(RegionEntry) == 32 && sizeof(MetadataEntry) == 32);
static_assert(sizeof(MetadataTableHeader) == 32 && sizeof(ParentLocatorHeader) == 20);
static_assert(sizeof(ParentLocatorEntry) == 12);

// One limit serves both tables. With a 64 KiB table it is (65536 - 32) / 32 = 2047 entries: behind
// the 32-byte metadata header they fill the table exactly, and behind the 16-byte region header
// they end 16 bytes short of it.
constexpr uint32_t kMaxTableEntries = (VHDX_TABLE_SIZE - 32) / 32;

// The reason is a string literal that nobody frees, and it is null only together with success.
struct OpenFailure {
  KestorError error;
  const char *reason;
};

/* A failure of a step of the open, with its own log line. */
KestorError Refuse(KestorError error, const char *line) {
  LogInfo("%s: %s\n", kPrefix, line);
  return error;
}

// The stored checksum is computed with its own field taken as zero. Three chained updates cover
// the bytes before the field, four zero bytes in its place, and the rest from byte 8, so the
// header need not be copied or changed. The CRC tables must have been set up first, which
// VhdxExtentOpen does before LoadStructures.
bool HeaderIsValid(const VhdxHeader &header) {
  if (header.signature != kHeaderSignature) {
    return false;
  }
  const uint32_t zero = 0;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&header);
  uint32_t crc = Crc32c_Update(0, bytes, offsetof(VhdxHeader, checksum));
  crc = Crc32c_Update(crc, &zero, sizeof zero);
  crc = Crc32c_Update(crc, bytes + 8, sizeof header - 8);
  return crc == header.checksum;
}

/* The current header: the valid one, or of two the one with the larger sequence number. */
KestorError LoadHeader(VhdxExtent *vhdx) {
  // Both copies must be readable: a read error on either one ends the open, even if the other
  // would have been valid. A copy that reads well but fails its check is tolerated as long as the
  // other one passes.
  std::vector<VhdxHeader> read(2);
  if (VhdReadAt(vhdx->file.handle, VHDX_HEADER_SIZE, false, &read[0], VHDX_HEADER1_OFFSET) !=
      KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read the first VHDX header.");
  }
  if (VhdReadAt(vhdx->file.handle, VHDX_HEADER_SIZE, false, &read[1], VHDX_HEADER2_OFFSET) !=
      KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read the second VHDX header.");
  }
  bool first = HeaderIsValid(read[0]);
  bool second = HeaderIsValid(read[1]);
  if (!first && !second) {
    return Refuse(KESTOR_INVALIDDISK, "Both headers are invalid.");
  }
  // With two valid headers and equal numbers there is no way to tell which is current, so the
  // image is refused.
  if (first && second && read[0].sequenceNumber == read[1].sequenceNumber) {
    LogInfo("%s: Both headers have the same sequence number: %I64u.\n", kPrefix,
            read[0].sequenceNumber);
    return KESTOR_INVALIDDISK;
  }
  // The numbers are compared only when both headers are valid. With 7 and 8 the second is used; if
  // only the first is valid, it is used whatever its number.
  bool useFirst = first && (!second || read[0].sequenceNumber > read[1].sequenceNumber);
  vhdx->header = read[useFirst ? 0 : 1];
  // Only the chosen header's version counts; the other copy may carry any value.
  if (vhdx->header.version != 1) {
    LogInfo("%s: VHDX version %u not supported. Only version 1 supported.\n", kPrefix,
            static_cast<uint32_t>(vhdx->header.version));
    return KESTOR_UNSUPPORTEDDISKVERSION;
  }
  return KESTOR_SUCCESS;
}

// Fills vhdx->bat and vhdx->metadata, which ReadMetadata and the table size check in
// LoadStructures depend on. If a region is listed twice, the later entry replaces the earlier one
// and still counts once.
KestorError ReadRegions(VhdxExtent *vhdx) {
  RegionTableHeader header = {};
  if (VhdxRead(vhdx, VHDX_REGION_TABLE_OFFSET, sizeof header, &header) != KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read region header.");
  }
  if (header.signature != kRegionSignature) {
    return Refuse(KESTOR_INVALIDDISK, "Region table signature doesn`t match.");
  }
  // The count comes from the file, so it is bounded before it sizes the vector and the read.
  if (header.entryCount > kMaxTableEntries) {
    return Refuse(KESTOR_INVALIDDISK, "Region table entry count beyond the table.");
  }
  std::vector<RegionEntry> entries(header.entryCount);
  // An empty table skips the read and is refused further down, with 0 regions found.
  if (!entries.empty() &&
      VhdxRead(vhdx, VHDX_REGION_TABLE_OFFSET + sizeof header, entries.size() * sizeof entries[0],
               entries.data()) != KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read region entry.");
  }
  bool haveBat = false;
  bool haveMetadata = false;
  for (const RegionEntry &entry : entries) {
    VhdxRegion region = {entry.guid, entry.fileOffset, entry.length, entry.flags};
    if (VhdxGuidEquals(entry.guid, kBatRegion)) {
      vhdx->bat = region;
      haveBat = true;
    } else if (VhdxGuidEquals(entry.guid, kMetadataRegion)) {
      vhdx->metadata = region;
      // An unknown region is skipped unless its entry carries the required flag. In that case the
      // image can't be interpreted correctly and the open stops with NOTSUPPORTED.
      haveMetadata = true;
    } else if ((entry.flags & kRegionRequired) != 0) {
      return Refuse(KESTOR_NOTSUPPORTED, "Required region not recognized.");
    }
  }
  int32_t found = (haveBat ? 1 : 0) + (haveMetadata ? 1 : 0);
  if (found < 2) {
    LogInfo("%s: Could not read all of the required regions (%d read, %d required).\n", kPrefix,
            found, 2);
    return KESTOR_INVALIDDISK;
  }
  return KESTOR_SUCCESS;
}

// A power of two has a single bit set, so size & (size - 1) is 0. For 3 MiB, 0x300000 & 0x2FFFFF
// leaves 0x200000 and the size is refused. The lower bound also rules out 0, by which
// LoadStructures and VhdxBatEntriesNeeded would otherwise divide.
bool ValidBlockSize(uint32_t size) {
  return size >= kMiB && size <= 256 * kMiB && (size & (size - 1)) == 0;
}

/* Reads `bytes` of an item that holds at least that many. */
KestorError ReadItem(VhdxExtent *vhdx, const MetadataEntry &entry, uint32_t bytes, void *buffer,
                     const char *failure) {
  // A longer item is accepted and only its first bytes are read; a shorter one is refused, so a
  // field is never filled in part. That the item lies inside the region has already been checked
  // by ReadMetadata.
  if (entry.length < bytes ||
      VhdxRead(vhdx, vhdx->metadata.offset + entry.offset, bytes, buffer) != KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, failure);
  }
  return KESTOR_SUCCESS;
}

/* One metadata item by its GUID; *known says whether it is one of the four required ones. */
KestorError ReadMetadataItem(VhdxExtent *vhdx, const MetadataEntry &entry, uint32_t *known) {
  const VhdxGuid &id = entry.itemId;
  KestorError error = KESTOR_SUCCESS;
  if (VhdxGuidEquals(id, kFileParameters)) {
    uint32_t parameters[2] = {};
    error = ReadItem(vhdx, entry, sizeof parameters, parameters,
                     "Cannot read FileParamters metadata.");
    if (error == KESTOR_SUCCESS && !ValidBlockSize(parameters[0])) {
      LogInfo("%s: %u - Invalid block size.\n", kPrefix, parameters[0]);
      error = KESTOR_INVALIDDISK;
    }
    // Stored even after a failure; that does no harm, because the error makes ReadMetadata return
    // and the open then discards the record.
    vhdx->blockSize = parameters[0];
    vhdx->hasParent = (parameters[1] & kHasParent) != 0;
    *known |= 1;
  } else if (VhdxGuidEquals(id, kVirtualDiskSize)) {
    error = ReadItem(vhdx, entry, sizeof vhdx->virtualDiskSize, &vhdx->virtualDiskSize,
                     "Cannot read virtual disk size.");
    // This limit of 2^46 bytes also keeps the rounding sum in VhdxBatEntriesNeeded far from
    // overflowing 64 bits.
    if (error == KESTOR_SUCCESS && vhdx->virtualDiskSize > kMaxDiskSize) {
      LogInfo("%s: %I64u - virtual disk size too big.\n", kPrefix, vhdx->virtualDiskSize);
      error = KESTOR_INVALIDDISK;
    }
    *known |= 2;
  } else if (VhdxGuidEquals(id, kLogicalSectorSize)) {
    error = ReadItem(vhdx, entry, sizeof vhdx->logicalSectorSize, &vhdx->logicalSectorSize,
                     "Cannot read logical sector size.");
    // Together with the block size range this bounds the chunk ratio computed in LoadStructures,
    // which therefore is never 0.
    if (error == KESTOR_SUCCESS && vhdx->logicalSectorSize != 512 &&
        vhdx->logicalSectorSize != 4096) {
      LogInfo("%s: %u - Invalid logical sector size. Only 512 and 4096 are valid.\n", kPrefix,
              vhdx->logicalSectorSize);
      error = KESTOR_INVALIDDISK;
    }
    *known |= 4;
  } else if (VhdxGuidEquals(id, kPhysicalSectorSize)) {
    // The item has to be present and readable, but its value is not kept.
    uint32_t physical = 0;
    error = ReadItem(vhdx, entry, sizeof physical, &physical, "Cannot read physical sector size.");
    *known |= 8;
  } else if (VhdxGuidEquals(id, kParentLocator)) {
    // A repeated locator replaces the earlier one, whose buffer would leak without this. The
    // pointer therefore has to be null or owned whenever an item is read.
    free(vhdx->parentLocator);
    // The length is bounded by the region length, which ReadMetadata checks first. At least one
    // byte is allocated, so a non-null pointer means that the item was present even if it is
    // empty; GetParentPath then refuses an empty one as too short for its header.
    vhdx->parentLocator = static_cast<uint8_t *>(Util_MustMalloc(std::max(entry.length, 1u)));
    vhdx->parentLocatorLength = entry.length;
    error = ReadItem(vhdx, entry, entry.length, vhdx->parentLocator, "Cannot read parent locator.");
  } else if (!VhdxGuidEquals(id, kVirtualDiskId) && (entry.flags & kMetadataRequired) != 0) {
    error = Refuse(KESTOR_NOTSUPPORTED, "Required metadata entry not recognized.");
  }
  return error;
}

KestorError ReadMetadata(VhdxExtent *vhdx) {
  const VhdxRegion &region = vhdx->metadata;
  MetadataTableHeader header = {};
  if (VhdxRead(vhdx, region.offset, sizeof header, &header) != KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read metadata table header.");
  }
  if (memcmp(header.signature, kMetadataSignature, sizeof header.signature) != 0) {
    return Refuse(KESTOR_INVALIDDISK, "Metadata header signature doesn`t match.");
  }
  vhdx->hasParent = false;
  if (header.entryCount == 0) {
    LogInfo("%s: Could not read all of the required metadata entries (%d read, %d required).\n",
            kPrefix, 0, static_cast<int32_t>(kRequiredItems));
    return KESTOR_INVALIDDISK;
  }
  // Two bounds apply: the fixed table size, and the region, which may be smaller than a full
  // table. Both are checked before the entries are allocated and read.
  if (header.entryCount > kMaxTableEntries ||
      sizeof header + header.entryCount * sizeof(MetadataEntry) > region.length) {
    return Refuse(KESTOR_INVALIDDISK, "Metadata table entry count beyond the table.");
  }
  std::vector<MetadataEntry> entries(header.entryCount);
  if (VhdxRead(vhdx, region.offset + sizeof header, entries.size() * sizeof entries[0],
               entries.data()) != KESTOR_SUCCESS) {
    return Refuse(KESTOR_INVALIDDISK, "Cannot read metadata table entry.");
  }
  uint32_t known = 0;
  for (const MetadataEntry &entry : entries) {
    // The sum is made in 64 bits. An offset of 0xFFFFFFF0 with a length of 0x20 would wrap to 0x10
    // in 32 bits and pass.
    if (static_cast<uint64_t>(entry.offset) + entry.length > region.length) {
      return Refuse(KESTOR_INVALIDDISK, "Metadata item outside its region.");
    }
    KestorError error = ReadMetadataItem(vhdx, entry, &known);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  // Counts distinct required items. If only the virtual disk size is missing, known is 1 + 4 + 8 =
  // 13, the count is 3 and the image is refused.
  int32_t count = __builtin_popcount(known);
  if (count < static_cast<int32_t>(kRequiredItems)) {
    LogInfo("%s: Could not read all of the required metadata entries (%d read, %d required).\n",
            kPrefix, count, static_cast<int32_t>(kRequiredItems));
    return KESTOR_INVALIDDISK;
  }
  // Can only be tested after the loop, because the locator may come before or after the file
  // parameters that say whether there is a parent.
  if (vhdx->hasParent && vhdx->parentLocator == nullptr) {
    return Refuse(KESTOR_INVALIDDISK, "Could not read the parent locator entry.");
  }
  return KESTOR_SUCCESS;
}

// Frees memory only. The handle and the names must already have been released by VhdCloseFile,
// since the record that holds them goes away here. It also serves an open that failed halfway,
// where the later members have not been filled.
void FreeExtent(VhdxExtent *vhdx) {
  VhdxFreeReplay(vhdx->replay, vhdx->replayCount);
  free(vhdx->parentLocator);
  free(vhdx->batPage);
  delete vhdx->batLock;
  ExtentFreeRecord(&vhdx->file.header);
}

/* The steps of the open after the file is opened, each failure with its reason. */
OpenFailure LoadStructures(VhdxExtent *vhdx) {
  if (KestorError error = LoadHeader(vhdx); error != KESTOR_SUCCESS) {
    return {error, "Failed to load the VHDX header."};
  }
  if (KestorError error = VhdxLoadLog(vhdx); error != KESTOR_SUCCESS) {
    return {error, "Failed to load the redo log."};
  }
  if (KestorError error = ReadRegions(vhdx); error != KESTOR_SUCCESS) {
    return {error, "Failed to read the VHDX regions."};
  }
  if (KestorError error = ReadMetadata(vhdx); error != KESTOR_SUCCESS) {
    return {error, "Failed to read the VHDX metadata."};
  }
  // The number of data blocks that share one extra table entry. With 512-byte sectors and 1 MiB
  // blocks it is 2^32 / 2^20 = 4096. Over all accepted sizes it runs from 16 to 32768, so the cast
  // loses nothing.
  vhdx->chunkRatio =
      static_cast<uint32_t>((1ULL << 23) * vhdx->logicalSectorSize / vhdx->blockSize);
  uint64_t needed = VhdxBatEntriesNeeded(vhdx->virtualDiskSize, vhdx->blockSize, vhdx->chunkRatio,
                                         vhdx->hasParent);
  // An entry takes 8 bytes, and a partial one at the end doesn't count. Refusing a short table
  // here means that any block of the disk has its entry inside the region.
  if (needed > vhdx->bat.length / 8) {
    LogInfo("%s: Block allocation table too small for the disk (%I64u entries needed).\n", kPrefix,
            needed);
    return {KESTOR_INVALIDDISK, "Failed to read the VHDX regions."};
  }
  return {KESTOR_SUCCESS, nullptr};
}

KestorError VhdxExtentOpen(const ExtentOpenParams *params, const char *text, const char *dir,
                           size_t callerAreaSize, CryptoDataKey *, ExtentHeader **out) {
  // Parsed only for the log lines; VhdOpenFile parses the line again for itself. When parsing
  // fails, the raw line is shown instead, and the failure is logged as "parse" rather than "open".
  char *name = ExtentQuotedName(text);
  const char *shown = name != nullptr ? name : text;
  // Read-only or no-I/O must be asked for explicitly. The test comes before the file is opened, so
  // a refused open never touches it.
  if ((params->flags & (OPEN_RDONLY | OPEN_NOIO)) == 0) {
    VhdLogOpenFailure(kPrefix, shown, "open", KESTOR_OPENRDONLY,
                      "VHDX cannot be opened for writing.");
    free(name);
    return KESTOR_OPENRDONLY;
  }
  VhdFile file = {};
  const char *reason = "";
  KestorError error = VhdOpenFile(params, text, dir, kPrefix, &file, &reason);
  if (error != KESTOR_SUCCESS) {
    VhdLogOpenFailure(kPrefix, shown, name != nullptr ? "open" : "parse", error, reason);
    free(name);
    return error;
  }
  // Can't happen sooner, as shown may point into this string and the failure line above prints it.
  free(name);
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(VhdxExtent), callerAreaSize, &VhdxExtentInterface, params);
  VhdxExtent *vhdx = VhdxOf(extent);
  // From here on the record owns the name and the handle, so a later failure is cleaned up through
  // the record and not through the local file.
  VhdAdoptFile(&vhdx->file, &file);
  vhdx->batLock = new std::mutex;
  vhdx->batPage = static_cast<uint8_t *>(Util_MustMalloc(VHDX_BAT_PAGE_BYTES));
  // Must come before LoadStructures, whose first step checks the header checksums.
  Crc32c_InitTables();
  OpenFailure failure = LoadStructures(vhdx);
  if (failure.error != KESTOR_SUCCESS) {
    // Logged before the close, because VhdCloseFile frees the file name printed here. The close in
    // turn has to come before FreeExtent, which releases the record with the handle in it.
    VhdLogOpenFailure(kPrefix, vhdx->file.fileName, "open", failure.error, failure.reason);
    VhdCloseFile(&vhdx->file, kPrefix, "VhdxExtentOpen");
    FreeExtent(vhdx);
    return failure.error;
  }
  // A size given by the caller is kept as it is. The derived one counts 512-byte sectors even when
  // the disk's logical sectors are 4096 bytes.
  if (params->numSectors == 0) {
    extent->params.numSectors = vhdx->virtualDiskSize / 512;
  }
  *out = extent;
  return KESTOR_SUCCESS;
}

// The record is freed even if closing the handle fails, so the extent must not be used again
// whatever the result.
KestorError VhdxExtentClose(ExtentHeader *extent) {
  VhdxExtent *vhdx = VhdxOf(extent);
  KestorError result = VhdCloseFile(&vhdx->file, kPrefix, "VhdxExtentClose");
  FreeExtent(vhdx);
  return result;
}

KestorError VhdxExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  VhdxExtent *vhdx = VhdxOf(extent);
  KestorError error = ExtentNewFileInfo(extent, vhdx->file.fileName, EXTENT_TYPE_VHDX, out);
  if (error == KESTOR_SUCCESS) {
    (*out)->sectors = vhdx->virtualDiskSize / 512;
    // The grain is capped at 128 sectors, or 64 KiB. A 1 MiB block has 2048 sectors, which is
    // above the cap; as no smaller block passes ValidBlockSize, an opened image reports 128.
    uint32_t blockSectors = vhdx->blockSize / 512;
    (*out)->grainSize = blockSectors * 512 <= 0x10000 ? blockSectors : 128;
  }
  return error;
}

/* Whether a key of the locator is the UTF-16 little-endian form of `text`. */
bool KeyIs(const uint8_t *key, uint32_t length, const char *text) {
  size_t units = strlen(text);
  if (length != units * 2) {
    return false;
  }
  for (size_t i = 0; i < units; i++) {
    if (key[2 * i] != static_cast<uint8_t>(text[i]) || key[2 * i + 1] != 0) {
      return false;
    }
  }
  return true;
}

/* A value of the locator: an even length below 261 bytes of valid UTF-16 little-endian, as a new
 * UTF-8 text; INVAL otherwise. */
KestorError ReadValue(const uint8_t *value, uint32_t length, char **text) {
  // These tests run before anything is allocated, so on a refusal *text keeps the null its caller
  // put there.
  if (length % 2 != 0 || length > kMaxPathBytes ||
      !Unicode_CheckBuffer(value, length, UNICODE_ENCODING_UTF16LE)) {
    return KESTOR_INVAL;
  }
  *text = Unicode_AllocWithLength(value, length, UNICODE_ENCODING_UTF16LE);
  return *text != nullptr ? KESTOR_SUCCESS : KESTOR_INVAL;
}

/* The relative path joined to the directory of the child's absolute path. */
KestorError JoinRelative(const VhdxExtent *vhdx, const char *relative, char **path) {
  // The stored file name may itself be relative, so it is made absolute before its directory is
  // taken. The joined path is a new string that passes to the caller.
  char *absolute = File_FullPath(vhdx->file.fileName);
  if (absolute == nullptr) {
    return KESTOR_FILENOTFOUND;
  }
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(absolute, &dir, &base);
  *path = File_JoinPath(dir, relative);
  free(dir);
  free(base);
  free(absolute);
  return KESTOR_SUCCESS;
}

/* VhdxGetParentPath. */
KestorError GetParentPath(const VhdxExtent *vhdx, char **path) {
  const uint8_t *item = vhdx->parentLocator;
  uint64_t length = vhdx->parentLocatorLength;
  ParentLocatorHeader header = {};
  if (item == nullptr || length < sizeof header) {
    return KESTOR_INVALIDDISK;
  }
  memcpy(&header, item, sizeof header);
  // The entry array must fit in the item before any entry is copied: three entries need 20 + 3 *
  // 12 = 56 bytes. A locator of another type is refused because its keys could mean something
  // else.
  if (!VhdxGuidEquals(header.locatorType, kLocatorType) || header.keyValueCount == 0 ||
      sizeof header + static_cast<uint64_t>(header.keyValueCount) * sizeof(ParentLocatorEntry) >
          length) {
    return KESTOR_INVALIDDISK;
  }
  char *kept[2] = {nullptr, nullptr}; /* volume path, absolute path */
  char *relative = nullptr;
  KestorError error = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < header.keyValueCount && error == KESTOR_SUCCESS; i++) {
    ParentLocatorEntry entry = {};
    // Copied out rather than accessed in place, since nothing guarantees the alignment of an entry
    // within the item.
    memcpy(&entry, item + sizeof header + i * sizeof entry, sizeof entry);
    // The offsets are the file's own, so both ranges are checked, in 64 bits, before the pointers
    // are formed.
    if (static_cast<uint64_t>(entry.keyOffset) + entry.keyLength > length ||
        static_cast<uint64_t>(entry.valueOffset) + entry.valueLength > length) {
      error = KESTOR_INVALIDDISK;
      break;
    }
    const uint8_t *key = item + entry.keyOffset;
    const uint8_t *value = item + entry.valueOffset;
    if (KeyIs(key, entry.keyLength, "relative_path")) {
      error = ReadValue(value, entry.valueLength, &relative);
      // The preferred key ends the search, so entries behind it are neither checked nor decoded.
      // Keys found before it stay in kept and are freed at the end.
      break;
    }
    int slot = KeyIs(key, entry.keyLength, "volume_path")           ? 0
               : KeyIs(key, entry.keyLength, "absolute_win32_path") ? 1
                                                                    : -1;
    if (slot >= 0) {
      // A repeated key replaces the earlier value. The slot is nulled at once, because ReadValue
      // may fail without writing it and the old pointer would then be freed again below.
      free(kept[slot]);
      kept[slot] = nullptr;
      error = ReadValue(value, entry.valueLength, &kept[slot]);
    }
  }
  *path = nullptr;
  if (error == KESTOR_SUCCESS && relative != nullptr) {
    error = JoinRelative(vhdx, relative, path);
  }
  // Reached without a path when there was no relative one. If neither kept slot is filled, the
  // locator names no usable parent and the result is INVALIDDISK.
  if (error == KESTOR_SUCCESS && *path == nullptr) {
    int slot = kept[0] != nullptr ? 0 : 1;
    *path = kept[slot];
    // Ownership moves to *path; without this the cleanup below would free the string just
    // returned.
    kept[slot] = nullptr;
    error = *path != nullptr ? KESTOR_SUCCESS : KESTOR_INVALIDDISK;
  }
  free(relative);
  free(kept[0]);
  free(kept[1]);
  return error;
}

KestorError VhdxExtentGetGeometry(ExtentHeader *extent, LegacyInfo **info) {
  VhdxExtent *vhdx = VhdxOf(extent);
  uint64_t capacity = vhdx->virtualDiskSize / 512;
  char *parent = nullptr;
  // A disk with a parent gets a geometry of 0/0/0, and its record takes over the parent path. The
  // path is resolved first, so that a failure returns before an info record exists.
  if (vhdx->hasParent) {
    KestorError error = GetParentPath(vhdx, &parent);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    *info = LegacyGeometryNewSingleRoot(capacity, 0, 0, 0);
    (*info)->hasParent = true;
    (*info)->parentName = parent;
  } else {
    uint32_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectors = 0;
    VhdComputeCHS(capacity, &cylinders, &heads, &sectors);
    *info = LegacyGeometryNewSingleRoot(capacity, cylinders, heads, sectors);
  }
  (*info)->hwVersion = kHardwareVersion;
  return KESTOR_SUCCESS;
}

KestorError VhdxExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  return VhdFileSizes(&VhdxOf(extent)->file, kPrefix, sizes);
}

KestorError VhdxExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  return VhdFileSpaceUsed(&VhdxOf(extent)->file, kPrefix, used);
}

}  // namespace

uint64_t VhdxBatEntriesNeeded(uint64_t virtualDiskSize, uint32_t blockSize, uint32_t chunkRatio,
                              bool hasParent) {
  // Rounds up, so a partly used last block gets an entry: 1.5 MiB with 1 MiB blocks gives 2. An
  // empty disk needs none, and returning early keeps blocks - 1 from wrapping.
  uint64_t blocks = (virtualDiskSize + blockSize - 1) / blockSize;
  if (blocks == 0) {
    return 0;
  }
  // One extra entry follows each chunkRatio data entries. For 10 GiB with 1 MiB blocks and a ratio
  // of 4096 there are 10240 blocks and lastChunk is 2, so a disk without a parent needs 10242
  // entries. With a parent the last chunk's extra entry is needed too, and it lies behind a full
  // chunk: 3 * 4096 + 3 = 12291.
  uint64_t lastChunk = (blocks - 1) / chunkRatio;
  return hasParent ? (lastChunk + 1) * chunkRatio + lastChunk + 1 : blocks + lastChunk;
}

// The SetInfo and Wait slots are the shared VHD functions, which cast the extent to VhdFile, so
// VhdxExtent must keep its file member first. Sync is a plain success stub, since nothing is ever
// written that would have to reach the disk.
const ExtentInterface VhdxExtentInterface = {
    .name = "vhdx",
    .Open = VhdxExtentOpen,
    .Close = VhdxExtentClose,
    .RWv = VhdxExtentRWv,
    .DoRWv = VhdxExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = VhdxExtentGetInfo,
    .SetInfo = VhdExtentSetFileName,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = KestorSuccessStub,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = VhdxExtentGetGeometry,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = VhdExtentFlush,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = KestorSuccessStub,
    .GetSizes = VhdxExtentGetExtentSizes,
    .GetSpaceUsed = VhdxExtentGetSpaceUsed,
    .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
    .AsyncOp = DefaultExtentAsyncOp,
    .Unmap = DefaultExtentUnmap,
    .NativeClone = nullptr,
    .NativeSnap = nullptr,
    .PrepareNativeSnap = nullptr,
    .Revert = nullptr,
    .CopyDiffs = nullptr,
    .Query = DefaultExtentQuery,
    .NativeSnapNeedsPrepare = nullptr,
    .unused41 = nullptr,
};

// A probe that reports a plain no for whatever goes wrong: an empty file, one that can't be read
// for 520 bytes and a failed size query are logged and return false. The caller can't tell these
// from a file of another format. The handle stays open and remains the caller's.
bool VhdxExtentIsVhdxExtent(ObjLibHandle handle) {
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(handle, &size);
  KestorError error = !ObjLib_IsSuccess(sizeError) ? Kestor_ObjLibErrorToKestor(sizeError)
                      : size == 0                  ? KESTOR_INVAL
                                                   : KESTOR_SUCCESS;
  char identifier[kIdentifierSize] = {};
  if (error == KESTOR_SUCCESS) {
    error = VhdReadAt(handle, sizeof identifier, false, identifier, 0);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s: %s: %s (%d)\n", kPrefix, "VhdxExtentIsVhdxExtent", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    return false;
  }
  // Only the 8 signature bytes decide; headers and checksums are left to the open.
  return memcmp(identifier, kFileSignature, sizeof kFileSignature) == 0;
}
