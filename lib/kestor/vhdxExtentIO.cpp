/*
 * Reads of VHDX extents: slot 3 cuts a request at block boundaries and hands each piece to the
 * link with the state its BAT entry gives (a partially present block split by its sector
 * bitmap); slot 4 reads the pieces the file holds straight from the file. Writes are refused.
 *
 * A failed piece completes what is left of the request with its error, so every request
 * completes exactly once whoever called the slot.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "kestor/diskLink.h"
#include "kestor/vhdxExtentInt.h"
#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-Vhdx";
constexpr uint64_t kOffsetMask = ~0xFFFFFULL; /* the entry's offset: bits 20 to 63 */

enum VhdxBlockState : uint32_t {
  VHDX_BLOCK_NOT_PRESENT = 0,
  VHDX_BLOCK_UNDEFINED = 1,
  VHDX_BLOCK_ZERO = 2,
  VHDX_BLOCK_UNMAPPED = 3,
  VHDX_BLOCK_FULLY_PRESENT = 6,
  VHDX_BLOCK_PARTIALLY_PRESENT = 7,
};

/* Where a piece of a request lies: its payload block and the bytes from its offset in it. */
struct BlockPiece {
  uint64_t block;
  uint64_t offsetInBlock;
  uint64_t bytes;
};

BlockPiece PieceOf(const VhdxExtent *vhdx, const IOVec *range) {
  uint64_t at = static_cast<uint64_t>(range->startSector) * 512;
  uint64_t offsetInBlock = at % vhdx->blockSize;
  return {at / vhdx->blockSize, offsetInBlock,
          std::min<uint64_t>(vhdx->blockSize - offsetInBlock, range->numBytes)};
}

uint64_t PayloadIndex(const VhdxExtent *vhdx, uint64_t block) {
  return block + block / vhdx->chunkRatio;
}

IOVec *TakeFront(IOVec *range, uint64_t sectors) {
  return IOVec_SplitOff(range, static_cast<int64_t>(sectors), 512);
}

/* The arguments of slot 3 that each handed-on piece carries. */
struct Handing {
  VhdxExtent *vhdx;
  DiskLink *link;
  DiskChain *chain;
  KestorCompletion *completion;
  const DiskChainHook *hook;
  uint32_t flags;
};

KestorError HandOn(const Handing &to, IOVec *range, uint64_t sectors, uint32_t mode) {
  return DiskLinkParentRWv(to.link, to.chain, &to.vhdx->file.header, TakeFront(range, sectors),
                           to.completion, mode, to.hook, to.flags);
}

/* A partially present block: its runs of set bits are held here, the others are not. */
KestorError SplitByBitmap(const Handing &to, IOVec *range, const BlockPiece &piece) {
  VhdxExtent *vhdx = to.vhdx;
  uint64_t chunk = piece.block / vhdx->chunkRatio;
  uint64_t index = (chunk + 1) * vhdx->chunkRatio + chunk;
  uint64_t entry = 0;
  if (VhdxReadBatEntry(vhdx, index, &entry) != KESTOR_SUCCESS ||
      (entry & 7) != VHDX_BLOCK_FULLY_PRESENT) {
    LogInfo("%s: Failed to read bat entry.\n", kPrefix);
    return KESTOR_INVALIDDISK;
  }
  uint64_t sectorSize = vhdx->logicalSectorSize;
  uint64_t firstBit = piece.block % vhdx->chunkRatio * (vhdx->blockSize / sectorSize);
  uint64_t first = piece.offsetInBlock / sectorSize;
  uint64_t last = (piece.offsetInBlock + piece.bytes - 1) / sectorSize;
  uint64_t firstByte = (firstBit + first) / 8;
  std::vector<uint8_t> bitmap((firstBit + last) / 8 - firstByte + 1);
  if (VhdxRead(vhdx, (entry & kOffsetMask) + firstByte, bitmap.size(), bitmap.data()) !=
      KESTOR_SUCCESS) {
    LogInfo("%s: Failed to read the bitmap.\n", kPrefix);
    return KESTOR_INVALIDDISK;
  }
  auto bit = [&](uint64_t sector) {
    uint64_t at = firstBit + sector - firstByte * 8;
    return (bitmap[at / 8] >> (at % 8) & 1) != 0;
  };
  uint64_t left = piece.bytes;
  uint64_t skip = piece.offsetInBlock % sectorSize;
  for (uint64_t sector = first; sector <= last;) {
    bool present = bit(sector);
    uint64_t end = sector + 1;
    while (end <= last && bit(end) == present) {
      end++;
    }
    uint64_t bytes = std::min((end - sector) * sectorSize - skip, left);
    skip = 0;
    if (HandOn(to, range, bytes / 512,
               present ? EXTENT_RANGE_HELD : EXTENT_RANGE_PARENT_MAY_HOLD) != KESTOR_ASYNC) {
      LogInfo("%s: %s\n", kPrefix,
              present ? "Failed to read present chunk from the block."
                      : "Failed to read not present chunk from the block.");
      return KESTOR_INVALIDDISK;
    }
    left -= bytes;
    sector = end;
  }
  return KESTOR_ASYNC;
}

/* VhdxProcessBlock: ASYNC once the piece is handed on. */
KestorError ProcessBlock(const Handing &to, IOVec *range, const BlockPiece &piece) {
  VhdxExtent *vhdx = to.vhdx;
  uint64_t index = PayloadIndex(vhdx, piece.block);
  uint64_t entry = 0;
  const char *reason = nullptr;
  KestorError error = VhdxReadBatEntry(vhdx, index, &entry);
  uint64_t sectors = std::min<uint64_t>(static_cast<uint64_t>(range->numSectors), piece.bytes / 512);
  if (error != KESTOR_SUCCESS) {
    reason = "Failed to read bat entry.";
  } else {
    switch (entry & 7) {
      case VHDX_BLOCK_NOT_PRESENT:
        reason = "Failed to read data from unpresent block";
        error = HandOn(to, range, sectors, EXTENT_RANGE_PARENT_MAY_HOLD);
        break;
      case VHDX_BLOCK_UNDEFINED:
      case VHDX_BLOCK_UNMAPPED:
        reason = "Failed to read data from undefined block";
        error = HandOn(to, range, sectors, EXTENT_RANGE_PARENT_MAY_HOLD);
        break;
      case VHDX_BLOCK_ZERO:
        reason = "Failed to read data from zero block";
        error = HandOn(to, range, sectors, EXTENT_RANGE_NOT_HELD);
        break;
      case VHDX_BLOCK_FULLY_PRESENT:
        reason = "Failed to read data from fully present block";
        error = HandOn(to, range, sectors, EXTENT_RANGE_HELD);
        break;
      case VHDX_BLOCK_PARTIALLY_PRESENT:
        reason = "Failed to read data from partially present block";
        error = SplitByBitmap(to, range, piece);
        break;
      default:
        reason = "Invalid block state.";
        error = KESTOR_INVALIDDISK;
        break;
    }
  }
  if (error != KESTOR_ASYNC) {
    LogInfo("%s: %s: Failed to read block %I64u - %s\n", kPrefix, "VhdxProcessBlock", index,
            reason);
  }
  return error;
}

/* Completes what is left of a range with an error. */
KestorError FailRest(IOVec *range, KestorCompletion *completion, KestorError error) {
  DiskLinkCompleteBytes(completion, range->numBytes, error);
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

/* One asynchronous read of a piece straight from the file. */
void ReadFromFile(VhdxExtent *vhdx, const IOVec *piece, uint64_t offset,
                  KestorCompletion *completion) {
  DiskLinkSubRequest *sub = DiskLinkNewSubRequest(completion, piece->numBytes);
  ObjLibIORequest request = {};
  request.entries = piece->entries;
  request.numEntries = piece->numEntries;
  request.write = 0;
  request.offset = offset;
  request.length = piece->numBytes;
  request.callback = DiskLinkSubRequestDone;
  request.callbackData = sub;
  ObjLibError error = ObjLib_Queue(vhdx->file.handle, &request);
  if (error != OBJLIB_ASYNC) {
    DiskLinkSubRequestDone(sub, 0, 0,
                           ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_READEOF, 0) : error);
  }
}

}  // namespace

KestorError VhdxReadBatEntry(VhdxExtent *vhdx, uint64_t index, uint64_t *entry) {
  if (index >= vhdx->bat.length / 8) {
    return KESTOR_INVALIDDISK;
  }
  uint64_t at = vhdx->bat.offset + index * 8;
  std::lock_guard<std::mutex> guard(*vhdx->batLock);
  if (at < vhdx->batPageOffset || at + 8 > vhdx->batPageOffset + vhdx->batPageLength) {
    /* The page around the entry (and the rest of an entry that crosses its end), cut to the
     * region so that no read passes the region's end. */
    uint64_t page = at / VHDX_LOG_SECTOR * VHDX_LOG_SECTOR;
    uint64_t start = std::max(page, vhdx->bat.offset);
    uint64_t end = std::min(std::max(page + VHDX_LOG_SECTOR, at + 8),
                            vhdx->bat.offset + vhdx->bat.length);
    uint64_t length = end - start;
    vhdx->batPageLength = 0;
    KestorError error = VhdxRead(vhdx, start, length, vhdx->batPage);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    vhdx->batPageOffset = start;
    vhdx->batPageLength = length;
  }
  memcpy(entry, vhdx->batPage + (at - vhdx->batPageOffset), sizeof *entry);
  return KESTOR_SUCCESS;
}

KestorError VhdxExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                          KestorCompletion *completion, const DiskChainHook *hook,
                          uint32_t flags) {
  if (!range->read) {
    return FailRest(range, completion, KESTOR_NOTSUPPORTED);
  }
  Handing to = {VhdxOf(extent), link, chain, completion, hook, flags};
  while (range->numSectors > 0) {
    KestorError error = ProcessBlock(to, range, PieceOf(to.vhdx, range));
    if (error != KESTOR_ASYNC) {
      return FailRest(range, completion, error);
    }
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

KestorError VhdxExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *request,
                            KestorCompletion *completion, uint32_t) {
  if (!request->read) {
    return KESTOR_NOTSUPPORTED;
  }
  VhdxExtent *vhdx = VhdxOf(extent);
  IOVec *range = IOVec_Clone(request);
  while (range->numSectors > 0) {
    BlockPiece piece = PieceOf(vhdx, range);
    uint64_t entry = 0;
    KestorError error = VhdxReadBatEntry(vhdx, PayloadIndex(vhdx, piece.block), &entry);
    if (error != KESTOR_SUCCESS) {
      LogInfo("%s: Failed to read bat entry.\n", kPrefix);
      LogInfo("%s:%s: Failed to read extent.\n", kPrefix, "VhdxExtentDoRWv");
      return FailRest(range, completion, error);
    }
    uint64_t blockOffset = entry & kOffsetMask;
    IOVec *part = TakeFront(range, piece.bytes / 512);
    if (blockOffset >= vhdx->fileSizeAtOpen && blockOffset < vhdx->logLastFileOffset) {
      /* A block the log had allocated beyond the file's flushed end: never written. */
      IOVec_ZeroFill(part);
      DiskLinkCompleteBytes(completion, part->numBytes, KESTOR_SUCCESS);
    } else {
      ReadFromFile(vhdx, part, blockOffset + piece.offsetInBlock, completion);
    }
    IOVec_Release(part);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}
