/*
 * The VHDX metadata log, replayed in memory only: the search for the active sequence of log
 * entries, the replay table of the pages and zero ranges that sequence would write, and the read
 * of metadata through that table.
 *
 * Every read of the log stays inside the log as read into memory: an entry's length, its
 * descriptors and its data sectors are tested against the log and the entry before anything of
 * them is read, a sequence never holds more than the log, and a tail must be the position of an
 * entry of its own sequence, so that every walk ends.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <vector>

#include "kestor/vhdxExtentInt.h"
#include "log/log.h"
#include "misc/crc32c.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-Vhdx";
constexpr uint32_t kEntryHeaderSize = 64;
constexpr uint32_t kDescriptorSize = 32;
constexpr uint32_t kPageDataSize = 4084; /* a data sector's bytes 8 to 4091 */

constexpr uint32_t Signature(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
constexpr uint32_t kEntrySignature = Signature("loge");
constexpr uint32_t kZeroSignature = Signature("zero");
constexpr uint32_t kDataDescSignature = Signature("desc");
constexpr uint32_t kDataSectorSignature = Signature("data");

#pragma pack(push, 1)
struct LogEntryHeader {
  uint32_t signature;
  uint32_t checksum;
  uint32_t entryLength;
  uint32_t tail;
  uint64_t sequenceNumber;
  uint32_t descriptorCount;
  uint32_t reserved;
  VhdxGuid logGuid;
  uint64_t flushedFileOffset;
  uint64_t lastFileOffset;
};

struct LogDescriptor {
  uint32_t signature;
  uint32_t trailingBytes; /* data; reserved in a zero descriptor */
  uint64_t leadingBytes;  /* data; the zero length in a zero descriptor */
  uint64_t fileOffset;
  uint64_t sequenceNumber;
};

struct LogDataSector {
  uint32_t signature;
  uint32_t sequenceHigh;
  uint8_t data[kPageDataSize];
  uint32_t sequenceLow;
};
#pragma pack(pop)
static_assert(sizeof(LogEntryHeader) == kEntryHeaderSize);
static_assert(sizeof(LogDescriptor) == kDescriptorSize);
static_assert(sizeof(LogDataSector) == VHDX_LOG_SECTOR);

/* What the tests of one position found, kept so that each entry is tested once. */
struct EntryFacts {
  bool tested;
  bool valid;
  uint32_t sectors; /* the entry's length in 4 KiB units */
  uint32_t tail;    /* in 4 KiB units; valid only when tailAligned */
  bool tailAligned;
  uint64_t sequenceNumber;
};

/* The log as read into memory. */
struct Log {
  const VhdxExtent *vhdx;
  const uint8_t *bytes;
  uint32_t sectors;
  std::vector<EntryFacts> facts;
  std::vector<uint8_t> joined; /* an entry that runs past the log's end, put together */
};

uint32_t DescriptorSectors(uint64_t descriptorCount) {
  return static_cast<uint32_t>((kEntryHeaderSize + kDescriptorSize * descriptorCount +
                                VHDX_LOG_SECTOR - 1) /
                               VHDX_LOG_SECTOR);
}

const LogEntryHeader *HeaderAt(const Log &log, uint32_t position) {
  return reinterpret_cast<const LogEntryHeader *>(log.bytes +
                                                  static_cast<size_t>(position) * VHDX_LOG_SECTOR);
}

/* The whole entry at `position` of `sectors` units as one piece of memory. */
const uint8_t *EntryBytes(Log &log, uint32_t position, uint32_t sectors) {
  const uint8_t *start = log.bytes + static_cast<size_t>(position) * VHDX_LOG_SECTOR;
  if (position + sectors <= log.sectors) {
    return start;
  }
  size_t first = static_cast<size_t>(log.sectors - position) * VHDX_LOG_SECTOR;
  log.joined.assign(start, start + first);
  log.joined.insert(log.joined.end(), log.bytes,
                    log.bytes + static_cast<size_t>(sectors) * VHDX_LOG_SECTOR - first);
  return log.joined.data();
}

const LogDescriptor *DescriptorOf(const uint8_t *entry, uint32_t index) {
  return reinterpret_cast<const LogDescriptor *>(entry + kEntryHeaderSize +
                                                 static_cast<size_t>(index) * kDescriptorSize);
}

const LogDataSector *DataSectorOf(const uint8_t *entry, uint32_t sector) {
  return reinterpret_cast<const LogDataSector *>(entry +
                                                 static_cast<size_t>(sector) * VHDX_LOG_SECTOR);
}

/* The four tests of an entry, after its length and its descriptors are known to fit the log. */
bool EntryIsValid(const VhdxExtent *vhdx, const uint8_t *entry) {
  const LogEntryHeader *header = reinterpret_cast<const LogEntryHeader *>(entry);
  if (header->signature != kEntrySignature ||
      !VhdxGuidEquals(header->logGuid, vhdx->header.logGuid)) {
    return false;
  }
  const uint32_t zero = 0;
  uint32_t crc = Crc32c_Update(0, entry, offsetof(LogEntryHeader, checksum));
  crc = Crc32c_Update(crc, &zero, sizeof zero);
  crc = Crc32c_Update(crc, entry + 8, header->entryLength - 8);
  if (crc != header->checksum) {
    return false;
  }
  uint32_t sectors = header->entryLength / VHDX_LOG_SECTOR;
  uint32_t dataSector = DescriptorSectors(header->descriptorCount);
  uint64_t sequence = header->sequenceNumber;
  for (uint32_t i = 0; i < header->descriptorCount; i++) {
    const LogDescriptor *descriptor = DescriptorOf(entry, i);
    if (descriptor->sequenceNumber != sequence) {
      return false;
    }
    if (descriptor->signature == kZeroSignature) {
      if (descriptor->fileOffset + descriptor->leadingBytes < descriptor->fileOffset) {
        return false; /* the range wraps */
      }
    } else if (descriptor->signature != kDataDescSignature || dataSector++ == sectors ||
               descriptor->fileOffset + VHDX_LOG_SECTOR < descriptor->fileOffset) {
      return false;
    }
  }
  for (uint32_t s = DescriptorSectors(header->descriptorCount); s < sectors; s++) {
    const LogDataSector *data = DataSectorOf(entry, s);
    if (data->signature != kDataSectorSignature ||
        (static_cast<uint64_t>(data->sequenceHigh) << 32 | data->sequenceLow) != sequence) {
      return false;
    }
  }
  return true;
}

/* Tests the entry at `position` once (VhdxLogEntryIsValid). */
const EntryFacts &FactsAt(Log &log, uint32_t position) {
  EntryFacts &facts = log.facts[position];
  if (facts.tested) {
    return facts;
  }
  facts.tested = true;
  const LogEntryHeader *header = HeaderAt(log, position);
  uint32_t length = header->entryLength;
  if (length == 0 || length % VHDX_LOG_SECTOR != 0 || length / VHDX_LOG_SECTOR > log.sectors ||
      DescriptorSectors(header->descriptorCount) > length / VHDX_LOG_SECTOR) {
    return facts;
  }
  facts.sectors = length / VHDX_LOG_SECTOR;
  facts.valid = EntryIsValid(log.vhdx, EntryBytes(log, position, facts.sectors));
  facts.tailAligned = header->tail % VHDX_LOG_SECTOR == 0;
  facts.tail = header->tail / VHDX_LOG_SECTOR;
  facts.sequenceNumber = header->sequenceNumber;
  return facts;
}

struct Sequence {
  bool found;
  uint32_t tail;
  uint32_t head;
  uint64_t sequenceNumber;
};

/* The walk from `start`: consecutive valid entries with sequence numbers one apart. Sets *last
 * to the last entry's position and answers whether its tail is an entry of the walk. */
bool Walk(Log &log, uint32_t start, std::vector<uint32_t> *walked, uint32_t *last) {
  walked->clear();
  uint32_t position = start;
  uint64_t used = 0;
  uint64_t previous = 0;
  for (;;) {
    const EntryFacts &facts = FactsAt(log, position);
    if (!facts.valid || (!walked->empty() && facts.sequenceNumber != previous + 1) ||
        used + facts.sectors > log.sectors) {
      break;
    }
    walked->push_back(position);
    used += facts.sectors;
    previous = facts.sequenceNumber;
    position = static_cast<uint32_t>((position + facts.sectors) % log.sectors);
  }
  if (walked->empty()) {
    return false;
  }
  *last = walked->back();
  const EntryFacts &head = log.facts[*last];
  return head.tailAligned &&
         std::find(walked->begin(), walked->end(), head.tail) != walked->end();
}

Sequence FindActiveSequence(Log &log) {
  Sequence best = {};
  std::vector<uint32_t> walked;
  uint32_t start = 0;
  while (start < log.sectors) {
    uint32_t last = 0;
    bool tailInWalk = Walk(log, start, &walked, &last);
    const EntryFacts &head = log.facts[last];
    if (tailInWalk && (!best.found || head.sequenceNumber > best.sequenceNumber)) {
      best = {true, head.tail, last, head.sequenceNumber};
    }
    start = tailInWalk && last > start ? last : start + 1;
  }
  return best;
}

/* VhdxCheckTruncation. */
KestorError CheckTruncation(VhdxExtent *vhdx, const Log &log, uint32_t head) {
  uint64_t size = 0;
  ObjLibError error = ObjLib_GetSize(vhdx->file.handle, &size);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to get file size.\n", kPrefix);
    return Kestor_ObjLibErrorToKestor(error);
  }
  const LogEntryHeader *header = HeaderAt(log, head);
  if (size < header->flushedFileOffset) {
    LogInfo("%s: File has been truncated.\n", kPrefix);
    return KESTOR_NEEDSREPAIR;
  }
  vhdx->fileSizeAtOpen = size;
  vhdx->logLastFileOffset = header->lastFileOffset;
  return KESTOR_SUCCESS;
}

/* The range of one descriptor; a data page is put together from the descriptor and its sector. */
VhdxReplayRange RangeOf(const LogDescriptor *descriptor, const LogDataSector *sector,
                        uint64_t order) {
  if (descriptor->signature == kZeroSignature) {
    return {descriptor->fileOffset, descriptor->leadingBytes, order, nullptr};
  }
  uint8_t *page = static_cast<uint8_t *>(Util_MustMalloc(VHDX_LOG_SECTOR));
  memcpy(page, &descriptor->leadingBytes, 8);
  memcpy(page + 8, sector->data, kPageDataSize);
  memcpy(page + 8 + kPageDataSize, &descriptor->trailingBytes, 4);
  return {descriptor->fileOffset, VHDX_LOG_SECTOR, order, page};
}

/* VhdxBuildReplay: one range per descriptor from the tail to the head, sorted and merged. */
KestorError BuildReplay(VhdxExtent *vhdx, Log &log, const Sequence &sequence) {
  KestorError error = CheckTruncation(vhdx, log, sequence.head);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  std::vector<VhdxReplayRange> ranges;
  uint32_t position = sequence.tail;
  for (uint32_t step = 0;; step++) {
    const EntryFacts &facts = log.facts[position];
    VERIFY(step < log.sectors && facts.valid);
    const uint8_t *entry = EntryBytes(log, position, facts.sectors);
    const LogEntryHeader *header = reinterpret_cast<const LogEntryHeader *>(entry);
    uint32_t dataSector = DescriptorSectors(header->descriptorCount);
    for (uint32_t i = 0; i < header->descriptorCount; i++) {
      const LogDescriptor *descriptor = DescriptorOf(entry, i);
      const LogDataSector *sector =
          descriptor->signature == kZeroSignature ? nullptr : DataSectorOf(entry, dataSector++);
      VhdxReplayRange range = RangeOf(descriptor, sector, ranges.size());
      if (range.length > 0) {
        ranges.push_back(range);
      }
    }
    if (position == sequence.head) {
      break;
    }
    position = static_cast<uint32_t>((position + facts.sectors) % log.sectors);
  }
  if (ranges.empty()) {
    LogInfo("%s: Zero log entry count.\n", kPrefix);
    return KESTOR_SUCCESS;
  }
  auto *owned = static_cast<VhdxReplayRange *>(Util_MustMalloc(ranges.size() * sizeof ranges[0]));
  std::copy(ranges.begin(), ranges.end(), owned);
  vhdx->replay =
      VhdxSortAndMerge(owned, static_cast<uint32_t>(ranges.size()), &vhdx->replayCount);
  return KESTOR_SUCCESS;
}

/* A new range of `part`'s kind covering [from, to) of it. */
VhdxReplayRange Slice(const VhdxReplayRange &part, uint64_t from, uint64_t to) {
  VhdxReplayRange slice = {from, to - from, part.order, nullptr};
  if (part.data != nullptr) {
    slice.data = static_cast<uint8_t *>(Util_MustMalloc(to - from));
    memcpy(slice.data, part.data + (from - part.fileOffset), to - from);
  }
  return slice;
}

uint64_t EndOf(const VhdxReplayRange &range) {
  return range.fileOffset + range.length;
}

/* The ranges still to sweep, smallest offset first. */
struct LaterOffset {
  bool operator()(const VhdxReplayRange &a, const VhdxReplayRange &b) const {
    return a.fileOffset > b.fileOffset || (a.fileOffset == b.fileOffset && a.order < b.order);
  }
};
using Sweep = std::priority_queue<VhdxReplayRange, std::vector<VhdxReplayRange>, LaterOffset>;

/* Appends a finished range, joining it to the previous one when they touch and are alike. */
void Finish(std::vector<VhdxReplayRange> *table, VhdxReplayRange range) {
  if (!table->empty()) {
    VhdxReplayRange &previous = table->back();
    if (EndOf(previous) == range.fileOffset && (previous.data == nullptr) == (range.data == nullptr)) {
      if (range.data != nullptr) {
        previous.data =
            static_cast<uint8_t *>(Util_MustRealloc(previous.data, previous.length + range.length));
        memcpy(previous.data + previous.length, range.data, range.length);
        free(range.data);
      }
      previous.length += range.length;
      previous.order = std::max(previous.order, range.order);
      return;
    }
  }
  table->push_back(range);
}

}  // namespace

bool VhdxGuidIsZero(const VhdxGuid &guid) {
  static const VhdxGuid kZero = {};
  return VhdxGuidEquals(guid, kZero);
}

bool VhdxGuidEquals(const VhdxGuid &a, const VhdxGuid &b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

KestorError VhdxLoadLog(VhdxExtent *vhdx) {
  const VhdxHeader &header = vhdx->header;
  if (VhdxGuidIsZero(header.logGuid)) {
    return KESTOR_SUCCESS;
  }
  uint64_t size = 0;
  ObjLibError sizeError = ObjLib_GetSize(vhdx->file.handle, &size);
  if (!ObjLib_IsSuccess(sizeError)) {
    LogInfo("%s: Failed to get file size.\n", kPrefix);
    return Kestor_ObjLibErrorToKestor(sizeError);
  }
  if (header.logLength == 0 || header.logLength % VHDX_LOG_SECTOR != 0 ||
      header.logOffset > size || header.logLength > size - header.logOffset) {
    LogInfo("%s: The log does not lie inside the file.\n", kPrefix);
    return KESTOR_INVALIDDISK;
  }
  uint8_t *bytes = static_cast<uint8_t *>(Aligned_Malloc(header.logLength, VHDX_LOG_SECTOR));
  VERIFY(bytes != nullptr);
  KestorError error = VhdReadAt(vhdx->file.handle, header.logLength, false, bytes, header.logOffset);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s: Could not read the log.\n", kPrefix);
  } else {
    Log log = {vhdx, bytes, header.logLength / VHDX_LOG_SECTOR, {}, {}};
    log.facts.assign(log.sectors, EntryFacts{});
    Sequence sequence = FindActiveSequence(log);
    if (!sequence.found) {
      LogInfo("%s: Could not find an active sequence in the log.\n", kPrefix);
      error = KESTOR_NEEDSREPAIR;
    } else {
      error = BuildReplay(vhdx, log, sequence);
    }
  }
  Aligned_Free(bytes);
  return error;
}

VhdxReplayRange *VhdxSortAndMerge(VhdxReplayRange *ranges, uint32_t count, uint32_t *resultCount) {
  Sweep sweep(LaterOffset{}, std::vector<VhdxReplayRange>(ranges, ranges + count));
  free(ranges);
  std::vector<VhdxReplayRange> table;
  while (!sweep.empty()) {
    VhdxReplayRange current = sweep.top();
    sweep.pop();
    /* Every range still in the sweep starts at or after `current`. */
    while (!sweep.empty() && sweep.top().fileOffset < EndOf(current)) {
      VhdxReplayRange next = sweep.top();
      sweep.pop();
      if (next.order < current.order) {
        if (EndOf(next) > EndOf(current)) {
          sweep.push(Slice(next, EndOf(current), EndOf(next)));
        }
        free(next.data);
        continue;
      }
      /* The later range keeps the overlap: what is left of `current` after it goes back. */
      if (EndOf(current) > EndOf(next)) {
        sweep.push(Slice(current, EndOf(next), EndOf(current)));
      }
      if (next.fileOffset > current.fileOffset) {
        Finish(&table, Slice(current, current.fileOffset, next.fileOffset));
      }
      free(current.data);
      current = next;
    }
    Finish(&table, current);
  }
  *resultCount = static_cast<uint32_t>(table.size());
  auto *result = static_cast<VhdxReplayRange *>(Util_MustMalloc(table.size() * sizeof table[0]));
  std::copy(table.begin(), table.end(), result);
  return result;
}

void VhdxFreeReplay(VhdxReplayRange *ranges, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    free(ranges[i].data);
  }
  free(ranges);
}

KestorError VhdxRead(VhdxExtent *vhdx, uint64_t offset, uint64_t length, void *buffer) {
  if (vhdx->replay == nullptr) {
    return VhdReadAt(vhdx->file.handle, length, false, buffer, offset);
  }
  const VhdxReplayRange *begin = vhdx->replay;
  const VhdxReplayRange *end = begin + vhdx->replayCount;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  uint64_t position = offset;
  uint64_t stop = offset + length;
  while (position < stop) {
    /* The first range beyond the position, and the one before it. */
    const VhdxReplayRange *after =
        std::upper_bound(begin, end, position, [](uint64_t at, const VhdxReplayRange &range) {
          return at < range.fileOffset;
        });
    const VhdxReplayRange *range = after == begin ? nullptr : after - 1;
    uint64_t piece = 0;
    if (range != nullptr && position < EndOf(*range)) {
      piece = std::min(EndOf(*range), stop) - position;
      if (range->data != nullptr) {
        memcpy(out, range->data + (position - range->fileOffset), piece);
      } else {
        memset(out, 0, piece);
      }
    } else {
      uint64_t boundary = (position / VHDX_LOG_SECTOR + 1) * VHDX_LOG_SECTOR;
      if (after != end) {
        boundary = std::min(boundary, after->fileOffset);
      }
      piece = std::min(boundary, stop) - position;
      KestorError error = VhdReadAt(vhdx->file.handle, piece, false, out, position);
      if (error != KESTOR_SUCCESS) {
        return error;
      }
    }
    out += piece;
    position += piece;
  }
  return KESTOR_SUCCESS;
}
