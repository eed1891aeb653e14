/*
 * The translation context of one SAN disk opened for access: its block map (which byte ranges
 * of the virtual disk lie where on which LUN), the LUNs met in the map with their device
 * handles, the disk's descriptor entries and geometry, and the translation of sector reads and
 * writes into LUN transfers through the caller's three callbacks.
 *
 * The map is an ordered set of disjoint extents (an extent comes before another when it ends at
 * or before the other's start), merged with neighbours that continue them on the same LUN with
 * the same flags. A piece of a request never crosses an extent, hole or block border.
 *
 * Locking: `mapLock` guards the block map; the synchronous path translates under it, and so do
 * the write pipeline's threads, which also change the map under it. The LUN set is built while
 * the map is opened and changes only inside block-list calls. Each LUN is opened once and closed
 * once: OpenLuns opens only LUNs without a handle, CloseLuns closes and clears the handles, and
 * the destruction closes what is still open.
 *
 * The lease side (validity checks and re-acquisition) belongs to the lease bookkeeping, which the
 * SAN disk map (sanDiskMap.h) joins with this class; the transfers ask it before every LUN
 * transfer.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blockListOskan/blockList.h"
#include "blockListOskan/lunInfo.h"
#include "misc/iovector.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

class AsyncWrite;
class TranslationContext;

/* The caller's four words, in their order: the block-list interface's LUN callbacks. The map
 * argument of the open and close callbacks is the translation context. */
using TranslationCallbacks = BlockListLunCallbacks;
using OpenLunFn = decltype(BlockListLunCallbacks::openLun);
using CloseLunFn = decltype(BlockListLunCallbacks::closeLun);
using LunIoFn = decltype(BlockListLunCallbacks::lunIo);
/* The completion of an asynchronous write: (data, status). */
using TranslationCompletion = BlockListCompletion;

/* The block information of the management server, as its answer decodes: mappings of a LUN
 * name (or a "<ZERO>" name for ranges without storage) to extents. A flag of -1 is not given. */
struct DiskBlockExtent {
  uint64_t diskOffset;
  uint64_t lunOffset;
  uint64_t length;
  int8_t readOnly = -1;
  int8_t lazyZero = -1;
};
struct DiskBlockMapping {
  std::string name;
  std::vector<DiskBlockExtent> extents;
};
struct DiskBlockInfo {
  uint64_t size = 0;
  uint32_t sectorSize = 0;
  std::optional<uint32_t> blockSize;
  std::optional<uint64_t> mappedSize;
  std::vector<DiskBlockMapping> mappings;
};

/* The server's answer as the map takes it; throws Tandrel::Exception for a negative size,
 * offset or length, or a disk range that overflows. */
DiskBlockInfo DiskBlockInfoFromWire(const Qiv::Host::DiskBlockInfo &wire);

/* One extent of the block map, or a piece of a request. */
struct BlockExtent {
  uint64_t start;     /* byte offset in the virtual disk */
  uint64_t lunOffset; /* byte offset on the LUN; 0 without one */
  uint64_t length;
  bool readOnly;
  bool lazyZero;
  Tandrel::Ref<LunInfo> lun; /* NULL for a range without storage */
};

struct BlockExtentOrder {
  bool operator()(const BlockExtent &a, const BlockExtent &b) const {
    return a.start + a.length <= b.start;
  }
};

/* States of a context. */
enum : uint32_t {
  TRANSLATION_FRESH = 0,      /* or re-acquiring its lease */
  TRANSLATION_MAPPED = 1,     /* lease and map obtained */
  TRANSLATION_IO_STARTED = 2,
  TRANSLATION_IO_ENDED = 3,
  TRANSLATION_LUN_FAILED = 4,
};

class TranslationContext {
 public:
  TranslationContext(std::string diskPath, bool openReadOnly,
                     const TranslationCallbacks &callbacks);
  virtual ~TranslationContext();
  TranslationContext(const TranslationContext &) = delete;
  TranslationContext &operator=(const TranslationContext &) = delete;

  /* Whether the lease is valid, or was acquired again (the lease bookkeeping). */
  virtual bool EnsureLease() = 0;
  /* The same under `mapLock`, for the asynchronous path. */
  virtual bool EnsureLeaseMapLocked() = 0;

  /* Adds every mapping, opening LUNs met for the first time; "<ZERO>" mappings add nothing.
   * Throws CannotAccessFile when a new LUN cannot be opened, FileNotWritable from InsertExtent. */
  void AddMappings(const std::vector<DiskBlockMapping> &mappings);
  /* Inserts one extent merged with equal neighbours; an extent overlapping one present, or of
   * length 0, adds nothing. Throws FileNotWritable for a read-only extent of a writable map. */
  void InsertExtent(BlockExtent extent);
  /* Where the request's first byte lies and how many bytes from there make one piece. */
  BlockExtent Translate(const IOVec &request) const;
  BlockExtent TranslateLocked(const IOVec &request);
  /* Cuts block `block` out of the map: its mapping, or a piece without a LUN for a hole. */
  BlockExtent TakeBlock(uint64_t block);
  void DropBlock(uint64_t block);
  /* Drops every block the information maps to a LUN. */
  void DropMappedBlocks(const DiskBlockInfo &info);
  /* Under `mapLock`: DropMappedBlocks, then AddMappings of the same information. */
  void ApplyBlockInfo(const DiskBlockInfo &info);
  /* The same for the server's own form of the information. */
  void ApplyBlockInfo(const Qiv::Host::DiskBlockInfo &info);
  /* Under `mapLock`: the blocks lose their lazy-zero flag and merge with their neighbours. */
  void ClearLazyZero(uint64_t first, uint64_t count);

  /* The stub of the disk's lease; none until the lease is granted (the lease bookkeeping). */
  virtual Tandrel::Ref<Qiv::Host::DiskManager::Lease> GetLease() const { return nullptr; }
  /* The lease's allocation of `count` blocks from `first` (flag false): the new extents. Throws
   * what the server call throws, FileNotWritable without a lease. */
  virtual Qiv::Host::DiskBlockInfo RequestBlockAllocation(uint64_t first, int32_t count);
  /* The lease's clear of the blocks' lazy-zero state on the server; throws as above. */
  virtual void RequestLazyZeroClear(uint64_t first, int32_t count);
  /* One write of the pipeline through `extent` (TranslateLocked of the vector): the lease check
   * under `mapLock`, then the LUN transfer. Throws FileNotWritable when either fails. */
  void PieceWrite(IOVec *piece, const BlockExtent &extent);

  /* A read or write of the block-list interface: synchronous without a completion. */
  void ReadWrite(uint64_t word, IOVec *request, uint64_t *bytes, TranslationCompletion completion,
                 void *data);
  void ReadWriteSync(uint64_t word, IOVec *request, uint64_t *bytes);
  void WriteAsync(uint64_t word, IOVec *request, TranslationCompletion completion, void *data);

  /* Block-list StartIO: opens every LUN without a handle; state 2, or 4 and CannotAccessFile
   * when one fails (those opened in this call are closed again). */
  void OpenLuns();
  /* Block-list EndIO: state 3; closes every open LUN and clears its handle. */
  void CloseLuns();

  std::string diskPath;
  bool openReadOnly;
  OpenLunFn openLunFn;
  CloseLunFn closeLunFn;
  LunIoFn lunIoFn;
  uint64_t clientData;
  std::set<BlockExtent, BlockExtentOrder> blockMap;
  std::map<std::string, Tandrel::Ref<LunInfo>> luns; /* by id, compared byte by byte */
  std::map<std::string, std::string> metadata;
  uint64_t capacity = 0;
  uint32_t sectorSize = 0;
  uint32_t blockSize = 0; /* 0 when the server gives none */
  bool seSparse = false;
  MXUserExclLock *mapLock;
  /* The asynchronous write pipeline of a map opened for writing; none otherwise. */
  Tandrel::Ref<AsyncWrite> asyncWrite;
  uint32_t state = TRANSLATION_FRESH;

 private:
  void PieceIo(IOVec *piece, uint64_t word, const BlockExtent &extent, uint64_t *bytes);
  /* Throws OutOfBounds when the request ends beyond the capacity. */
  void CheckBounds(const IOVec &request) const;
  void CloseLun(LunInfo &lun);
  /* The lease, or FileNotWritable without one. */
  Tandrel::Ref<Qiv::Host::DiskManager::Lease> LeaseOrThrow() const;
};

