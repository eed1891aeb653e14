/* The block map of a SAN disk and the translation of its reads and writes to LUN transfers. */
#include "blockListOskan/translationContext.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "blockListOskan/asyncWrite.h"
#include "heskSdkClient/heskSdkException.h"
#include "log/log.h"
#include "pluginLog.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr char kZeroMapping[] = "<ZERO>";
constexpr MX_Rank kMapLockRank = 0xf0005070;
/* Without a block size a piece is limited by its extent and stays below 4 GiB. */
constexpr uint64_t kMaxPieceBytes = 0xFFFFFE00;

[[noreturn]] void ThrowFileNotWritable(const std::string &path) {
  Oskan::ThrowFault(Qiv::Fault::FileNotWritable, "Cannot write to file " + path,
                    {{"file", Oskan::Value(path)}});
}

[[noreturn]] void ThrowCannotAccessFile(const std::string &file) {
  Oskan::ThrowFault(Qiv::Fault::CannotAccessFile, "Cannot access file " + file,
                    {{"file", Oskan::Value(file)}});
}

// Only the start of the name is compared, so a name with more text after the marker still counts.
// Such mappings have no LUN behind them: AddMappings and DropMappedBlocks pass over them.
bool IsZeroMapping(const std::string &name) {
  return name.rfind(kZeroMapping, 0) == 0;
}

// Two extents may merge only when they adjoin on the disk and on the LUN alike, and agree in LUN
// object and flags. Disk 0 to 1 MiB at LUN offset 5 MiB continues into disk 1 MiB at LUN offset 6
// MiB, but not into one at 7 MiB.
bool Continues(const BlockExtent &first, const BlockExtent &second) {
  return first.start + first.length == second.start &&
         first.lunOffset + first.length == second.lunOffset && first.lun.Get() == second.lun.Get() &&
         first.readOnly == second.readOnly && first.lazyZero == second.lazyZero;
}

// A one-byte search key. The map treats overlapping extents as equal, so finding this key yields
// the extent that holds the byte at the offset.
BlockExtent Probe(uint64_t offset) {
  return BlockExtent{offset, 0, 1, false, false, nullptr};
}

struct IOVecRelease {
  void operator()(IOVec *vector) const { IOVec_Release(vector); }
};
using OwnedIOVec = std::unique_ptr<IOVec, IOVecRelease>;

}  // namespace

// Every number is checked while still signed, since a negative one cast to unsigned would become a
// huge offset. An absent block size or mapped length leaves the field at its default.
DiskBlockInfo DiskBlockInfoFromWire(const Qiv::Host::DiskBlockInfo &wire) {
  auto invalid = [] { throw Tandrel::Exception("The server's block map is invalid."); };
  // Requests and LUN transfers go in whole sectors: a map in other units would move the data.
  if (wire.size < 0 || wire.sectorSize < 0 || wire.blockSize.value_or(0) < 0 ||
      wire.mappedLength.value_or(0) < 0 || wire.blockSize.value_or(0) % kSector != 0) {
    invalid();
  }
  DiskBlockInfo info;
  info.size = static_cast<uint64_t>(wire.size);
  info.sectorSize = static_cast<uint32_t>(wire.sectorSize);
  if (wire.blockSize) {
    info.blockSize = static_cast<uint32_t>(*wire.blockSize);
  }
  if (wire.mappedLength) {
    info.mappedSize = static_cast<uint64_t>(*wire.mappedLength);
  }
  for (const Qiv::Host::DiskBlockInfo::Mapping &mapping : wire.GetMap()) {
    DiskBlockMapping &converted = info.mappings.emplace_back();
    converted.name = mapping.name;
    for (const Qiv::Host::DiskBlockInfo::Extent &extent : mapping.GetExtent()) {
      // The sign tests come first, so subtracting the length from INT64_MAX cannot overflow. The
      // later sums of offset and length then fit as well.
      if (extent.diskOffset < 0 || extent.lunOffset < 0 || extent.length < 0 ||
          extent.diskOffset > INT64_MAX - extent.length ||
          extent.lunOffset > INT64_MAX - extent.length || extent.diskOffset % kSector != 0 ||
          extent.lunOffset % kSector != 0 || extent.length % kSector != 0) {
        invalid();
      }
      converted.extents.push_back({static_cast<uint64_t>(extent.diskOffset),
                                   static_cast<uint64_t>(extent.lunOffset),
                                   static_cast<uint64_t>(extent.length), extent.readOnly,
                                   extent.lazyZero});
    }
  }
  return info;
}

TranslationContext::TranslationContext(std::string path, bool readOnly,
                                       const TranslationCallbacks &callbacks)
    : diskPath(std::move(path)),
      openReadOnly(readOnly),
      openLunFn(callbacks.openLun),
      closeLunFn(callbacks.closeLun),
      lunIoFn(callbacks.lunIo),
      clientData(callbacks.clientData),
      mapLock(MXUser_CreateExclLock("mapLock", kMapLockRank)) {}

TranslationContext::~TranslationContext() {
  // The pipeline's threads use the map and the LUNs: they stop before either goes.
  if (asyncWrite) {
    asyncWrite->Shutdown();
    asyncWrite = nullptr;
  }
  // A LUN still open (I/O was never ended) is closed here, once.
  for (auto &[id, lun] : luns) {
    if (lun->platformHandle != 0 && closeLunFn != nullptr) {
      CloseLun(*lun);
    }
  }
  MXUser_DestroyExclLock(mapLock);
}

// Each LUN is opened before its extents go in, so an extent enters the map with a usable handle. A
// failure throws midway and leaves the mappings handled before it in place; ApplyBlockInfo holds
// mapLock around the call.
void TranslationContext::AddMappings(const std::vector<DiskBlockMapping> &mappings) {
  for (const DiskBlockMapping &mapping : mappings) {
    if (IsZeroMapping(mapping.name)) {
      continue;
    }
    Tandrel::Ref<LunInfo> lun = Tandrel::MakeRef<LunInfo>(mapping.name);
    auto known = luns.find(lun->lunId);
    // The LunInfo already listed is used again, because Continues compares LUN pointers. Reopening
    // it also serves the extents already in the map that point to it.
    if (known != luns.end()) {
      lun = known->second;
    }
    // A known LUN is open unless a start failed or I/O ended; then it is opened again here.
    if (known == luns.end() || lun->platformHandle == 0) {
      PluginLog(6, "Trying to open new LUN %s.\n", lun->lunId.c_str());
      uint64_t handle = 0;
      if (openLunFn == nullptr ||
          openLunFn(this, lun->lunOrdinal, lun->lunId.c_str(), openReadOnly, &handle) != 0) {
        PluginLog(3, "Failed to open new LUN %s.\n", lun->lunId.c_str());
        ThrowCannotAccessFile(lun->lunId);
      }
      // The LUN is listed only after a successful open, so a failed one leaves no new entry. For a
      // LUN already known the emplace changes nothing.
      lun->platformHandle = handle;
      luns.emplace(lun->lunId, lun);
    }
    // Zero marks a closed LUN throughout this class, so an open that reports success with a zero
    // handle cannot be represented.
    if (lun->platformHandle == 0) {
      Tandrel::PanicVerify("lunInfo->platformHandle != 0", __FILE__, __LINE__);
    }
    for (const DiskBlockExtent &extent : mapping.extents) {
      // The two flags treat negative values differently: a negative readOnly counts as read-only,
      // a negative lazyZero as not lazy-zeroed.
      InsertExtent(BlockExtent{extent.diskOffset, extent.lunOffset, extent.length,
                               extent.readOnly < 0 || extent.readOnly != 0, extent.lazyZero > 0,
                               lun});
    }
  }
}

// Keeps the map free of overlaps and joins neighbours. With disk 0-1 MiB at LUN 5 MiB and disk 2-3
// MiB at LUN 7 MiB present, adding 1-2 MiB at LUN 6 MiB leaves one extent, 0-3 MiB at 5 MiB. On
// overlap the old extent wins, so a caller that wants to replace blocks must drop them first.
void TranslationContext::InsertExtent(BlockExtent extent) {
  if (!openReadOnly && extent.readOnly) {
    ThrowFileNotWritable(diskPath);
  }
  // An empty extent has no place in the order; one that overlaps the map adds nothing.
  if (extent.length == 0 || blockMap.find(extent) != blockMap.end()) {
    return;
  }
  // At offset 0 there is no byte before the extent, and the subtraction would wrap round.
  if (extent.start > 0) {
    auto before = blockMap.find(Probe(extent.start - 1));
    if (before != blockMap.end() && Continues(*before, extent)) {
      extent.start = before->start;
      extent.lunOffset = before->lunOffset;
      extent.length += before->length;
      blockMap.erase(before);
    }
  }
  // Joining the extent in front moved the start but not the end, so this still probes the first
  // byte after the new range.
  auto after = blockMap.find(Probe(extent.start + extent.length));
  if (after != blockMap.end() && Continues(extent, *after)) {
    extent.length += after->length;
    blockMap.erase(after);
  }
  blockMap.insert(extent);
}

// Gives the longest leading piece of the request that lies in one extent or hole and in one block.
// With 1 MiB blocks and disk 1-4 MiB at LUN 10 MiB, a 2 MiB request at sector 3072 (1.5 MiB) gives
// LUN offset 10.5 MiB and 0.5 MiB, the distance to the block border. The map must not change
// meanwhile; TranslateLocked takes the lock for that.
BlockExtent TranslationContext::Translate(const IOVec &request) const {
  uint64_t offset = static_cast<uint64_t>(request.startSector) * kSector;
  BlockExtent piece{offset, 0, 0, false, false, nullptr};
  uint64_t available = 0;
  // The result is the first extent not wholly before the offset: it either holds the offset or
  // begins after it, and the start tells which.
  auto at = blockMap.lower_bound(Probe(offset));
  if (at != blockMap.end() && at->start <= offset) {
    piece.lunOffset = at->lunOffset + (offset - at->start);
    available = at->length - (offset - at->start);
    piece.readOnly = at->readOnly;
    piece.lazyZero = at->lazyZero;
    piece.lun = at->lun;
  } else {
    // A hole runs to the next extent, or to the end of the disk after the last one. Its piece
    // keeps a null LUN.
    uint64_t end = at != blockMap.end() ? at->start : capacity;
    available = end > offset ? end - offset : 0;
  }
  uint64_t toBorder =
      blockSize != 0 ? (offset / blockSize + 1) * blockSize - offset : kMaxPieceBytes;
  piece.length = std::min({toBorder, available, request.numBytes});
  return piece;
}

BlockExtent TranslationContext::TranslateLocked(const IOVec &request) {
  MXUserExclHold hold(mapLock);
  return Translate(request);
}

// Cuts one block out of the map and puts back what lay around it. With 1 MiB blocks and disk 0-4
// MiB at LUN 8 MiB, taking block 2 leaves 0-2 MiB at 8 MiB and 3-4 MiB at 11 MiB, and returns 2-3
// MiB at 10 MiB. A block in a hole comes back with a null LUN.
BlockExtent TranslationContext::TakeBlock(uint64_t block) {
  if (blockSize == 0) {
    throw Tandrel::Exception("The disk " + diskPath + " has no block size.");
  }
  uint64_t offset = block * blockSize;
  auto at = blockMap.find(Probe(offset));
  if (at == blockMap.end()) {
    return BlockExtent{offset, 0, blockSize, false, false, nullptr};
  }
  // Copied because the erase ends the iterator, and erased first because the remainders would
  // overlap the old extent.
  BlockExtent extent = *at;
  blockMap.erase(at);
  if (extent.start < offset) {
    blockMap.insert(BlockExtent{extent.start, extent.lunOffset, offset - extent.start,
                                extent.readOnly, extent.lazyZero, extent.lun});
  }
  // The distance from the extent's start to the end of the block; it moves the disk and LUN
  // offsets of the tail alike.
  uint64_t skip = offset + blockSize - extent.start;
  if (offset + blockSize < extent.start + extent.length) {
    blockMap.insert(BlockExtent{extent.start + skip, extent.lunOffset + skip,
                                extent.length - skip, extent.readOnly, extent.lazyZero,
                                extent.lun});
  }
  return BlockExtent{offset, extent.lunOffset + (offset - extent.start), blockSize,
                     extent.readOnly, extent.lazyZero, extent.lun};
}

void TranslationContext::DropBlock(uint64_t block) {
  TakeBlock(block);
}

// Makes room for a new map, since InsertExtent ignores an extent that overlaps an old one. With 1
// MiB blocks, an extent of 3 MiB at disk offset 5 MiB drops blocks 5, 6 and 7.
void TranslationContext::DropMappedBlocks(const DiskBlockInfo &info) {
  if (blockSize == 0) {
    throw Tandrel::Exception("The disk " + diskPath + " has no block size.");
  }
  for (const DiskBlockMapping &mapping : info.mappings) {
    if (IsZeroMapping(mapping.name)) {
      continue;
    }
    for (const DiskBlockExtent &extent : mapping.extents) {
      for (uint64_t n = 0; n < extent.length / blockSize; n++) {
        DropBlock(extent.diskOffset / blockSize + n);
      }
    }
  }
}

// Dropping and adding share one hold of the lock, so TranslateLocked never sees the replaced
// blocks as holes in between.
void TranslationContext::ApplyBlockInfo(const DiskBlockInfo &info) {
  MXUserExclHold hold(mapLock);
  DropMappedBlocks(info);
  AddMappings(info.mappings);
}

// The conversion runs before the lock is taken, so an invalid map throws with the current one
// untouched.
void TranslationContext::ApplyBlockInfo(const Qiv::Host::DiskBlockInfo &info) {
  ApplyBlockInfo(DiskBlockInfoFromWire(info));
}

// Goes block by block, and InsertExtent joins the cleared ones again. Clearing blocks 1 and 2 of a
// lazy extent over blocks 0-3 leaves three extents: 0 lazy, 1-2 cleared, 3 lazy.
void TranslationContext::ClearLazyZero(uint64_t first, uint64_t count) {
  MXUserExclHold hold(mapLock);
  for (uint64_t n = 0; n < count; n++) {
    BlockExtent piece = TakeBlock(first + n);
    piece.lazyZero = false;
    if (piece.lun) {  // a hole stays a hole
      InsertExtent(piece);
    }
  }
}

// The completion selects the mode: without one the transfer is done on return, with one the
// request goes to the write pipeline. There the word is not used and the byte count stays zero.
void TranslationContext::ReadWrite(uint64_t word, IOVec *request, uint64_t *bytes,
                                   TranslationCompletion completion, void *data) {
  if (completion == nullptr) {
    ReadWriteSync(word, request, bytes);
    return;
  }
  *bytes = 0;
  WriteAsync(word, request, completion, data);
}

void TranslationContext::CheckBounds(const IOVec &request) const {
  uint64_t sector = static_cast<uint64_t>(request.startSector);
  // Each test protects the next: the sector is known to be non-negative and small enough before it
  // is multiplied, and the sum is known not to wrap before it is compared. A request ending
  // exactly at the capacity passes.
  if (request.startSector < 0 || sector > UINT64_MAX / kSector ||
      request.numBytes > UINT64_MAX - sector * kSector ||
      sector * kSector + request.numBytes > capacity) {
    Oskan::ThrowFault(Qiv::Fault::OutOfBounds, "Argument " + diskPath + " is out of bounds",
                      {{"argumentName", Oskan::Value(diskPath)}});
  }
}

// Translates and transfers one piece at a time, taking the map lock for the translation only. A 2
// MiB request at 1.5 MiB with 1 MiB blocks goes in pieces of 0.5, 1 and 0.5 MiB. If a piece
// throws, the byte count holds what the earlier ones moved.
void TranslationContext::ReadWriteSync(uint64_t word, IOVec *request, uint64_t *bytes) {
  *bytes = 0;
  bool write = !request->read;
  // Without a block size the map cannot take writes (their blocks cannot be told).
  if ((write && (openReadOnly || blockSize == 0)) || !EnsureLease()) {
    ThrowFileNotWritable(diskPath);
  }
  CheckBounds(*request);
  OwnedIOVec copy;
  IOVec *current = request;
  for (uint64_t remaining = request->numBytes; remaining > 0;) {
    BlockExtent piece = TranslateLocked(*current);
    // The last piece needs no split. A request that fits in one piece is passed on itself, so
    // PieceIo may rewrite its start sector.
    if (piece.length >= remaining) {
      PieceIo(current, word, piece, bytes);
      break;
    }
    // Splitting counts in whole sectors. A piece of zero sectors would leave the remaining length
    // unchanged and the loop would not end.
    uint64_t pieceBytes = piece.length - piece.length % kSector;
    if (pieceBytes == 0) {
      throw Tandrel::Exception("The block map of " + diskPath + " is not sector-aligned.");
    }
    // Splitting alters the vector, so it is done on a clone, made only when a first split is
    // needed.
    if (!copy) {
      copy.reset(IOVec_Clone(request));
      current = copy.get();
    }
    OwnedIOVec part(IOVec_SplitOff(current, static_cast<int64_t>(pieceBytes / kSector), kSector));
    remaining -= part->numBytes;
    piece.length = part->numBytes;
    PieceIo(part.get(), word, piece, bytes);
  }
}

void TranslationContext::PieceIo(IOVec *piece, uint64_t word, const BlockExtent &extent,
                                 uint64_t *bytes) {
  // A lazy-zero block goes to the LUN only for an seSparse disk; otherwise it is handled like a
  // hole.
  if (extent.lun && (!extent.lazyZero || seSparse)) {
    piece->startSector = static_cast<int64_t>(extent.lunOffset / kSector);
    // The lease is asked for again at each piece, because it may be lost during a long request.
    if (!EnsureLease() || lunIoFn == nullptr ||
        lunIoFn(extent.lun->platformHandle, piece, word) != 0) {
      ThrowFileNotWritable(diskPath);
    }
    *bytes += piece->numBytes;
    return;
  }
  // A hole, a range without storage, or a block not zeroed yet reads as zeros; a synchronous
  // write there would land nowhere (or be zeroed later), so it is refused.
  if (!piece->read) {
    ThrowFileNotWritable(diskPath);
  }
  IOVec_ZeroFill(piece);
  *bytes += piece->numBytes;
}

// Accepts writes only. Each refusal is thrown before the pipeline gets the request, so it reaches
// the caller as an exception and not through the completion.
void TranslationContext::WriteAsync(uint64_t, IOVec *request, TranslationCompletion completion,
                                    void *data) {
  if (openReadOnly || request->read) {
    throw HeskSdkClient::HeskSdkException(
        "Async and sync modes cannot be mixed on the same file handle");
  }
  if (!EnsureLeaseMapLocked()) {
    ThrowFileNotWritable(diskPath);
  }
  CheckBounds(*request);
  if (!asyncWrite) {
    throw HeskSdkClient::HeskSdkException("Asynchronous SAN writes are not available yet.");
  }
  asyncWrite->Write(*request, completion, data);
}

Tandrel::Ref<Qiv::Host::DiskManager::Lease> TranslationContext::LeaseOrThrow() const {
  Tandrel::Ref<Qiv::Host::DiskManager::Lease> lease = GetLease();
  if (!lease) {
    ThrowFileNotWritable(diskPath);
  }
  return lease;
}

// Only asks the server; the map stays as it is until the returned block information is given to
// ApplyBlockInfo.
Qiv::Host::DiskBlockInfo TranslationContext::RequestBlockAllocation(uint64_t first,
                                                                    int32_t count) {
  return LeaseOrThrow()->AllocateBlocks(static_cast<int64_t>(first), count, false);
}

// Changes the server's side only. The flags in the local map are cleared by ClearLazyZero.
void TranslationContext::RequestLazyZeroClear(uint64_t first, int32_t count) {
  LeaseOrThrow()->ClearLazyZero(static_cast<int64_t>(first), count);
}

// Unlike PieceIo, this does not look at the lazy-zero flag: the data goes to the LUN either way.
// The piece must already fit in the extent, since its length is not checked here.
void TranslationContext::PieceWrite(IOVec *piece, const BlockExtent &extent) {
  // A range without storage here means the map lost the block: the write has no place.
  if (!extent.lun) {
    ThrowFileNotWritable(diskPath);
  }
  piece->startSector = static_cast<int64_t>(extent.lunOffset / kSector);
  if (!EnsureLeaseMapLocked() || lunIoFn == nullptr ||
      lunIoFn(extent.lun->platformHandle, piece, 0) != 0) {
    ThrowFileNotWritable(diskPath);
  }
}

// All or nothing for the LUNs it opens: when one fails, those opened by this call are closed
// again, while those open before it stay open.
void TranslationContext::OpenLuns() {
  if (openLunFn == nullptr) {
    state = TRANSLATION_IO_STARTED;
    return;
  }
  std::vector<LunInfo *> opened;
  for (auto &[id, lun] : luns) {
    if (lun->platformHandle != 0) {
      continue;  // opened when the map was built, and not closed since
    }
    uint64_t handle = 0;
    int32_t status = openLunFn(this, lun->lunOrdinal, id.c_str(), openReadOnly, &handle);
    if (status != 0) {
      LogInfo("Opening LUN #%s failed with error %d\n", id.c_str(), status);
      for (LunInfo *undo : opened) {
        if (closeLunFn != nullptr) {
          closeLunFn(this, undo->lunOrdinal, undo->lunId.c_str(), undo->platformHandle);
        }
        // Back to zero, so that a later start opens the LUN again and the destructor does not
        // close it twice.
        undo->platformHandle = 0;
      }
      state = TRANSLATION_LUN_FAILED;
      ThrowCannotAccessFile(id);
    }
    lun->platformHandle = handle;
    opened.push_back(lun.Get());
  }
  state = TRANSLATION_IO_STARTED;
}

// The LUNs stay listed with a zero handle, and the extents keep pointing to them, so OpenLuns or
// AddMappings can bring them back without rebuilding the map.
void TranslationContext::CloseLuns() {
  state = TRANSLATION_IO_ENDED;
  if (closeLunFn == nullptr) {
    return;
  }
  for (auto &[id, lun] : luns) {
    if (lun->platformHandle != 0) {
      CloseLun(*lun);
    }
  }
}

// The caller makes sure that the close callback exists and the handle is not zero. The handle is
// cleared even when closing fails, so it is not closed a second time.
void TranslationContext::CloseLun(LunInfo &lun) {
  if (closeLunFn(this, lun.lunOrdinal, lun.lunId.c_str(), lun.platformHandle) != 0) {
    LogInfo("Could not close device %s.\n", lun.lunId.c_str());
  }
  lun.platformHandle = 0;
}
