/* The simulated disk manager (see mgmtSan.h and docs/soapWireFormat.md). */
#include "mgmtSan.h"

#include <algorithm>
#include <chrono>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

using Soap::ThrowFault;
using Soap::Value;

// Shared by the lease's managed object, the references to it and the not-found fault. The server's
// Dispatch compares a call's type with the same text to look the object up here instead of in the
// inventory.
constexpr const char *kLeaseType = "HostDiskLease";

// Puts no range check on the number. Byte offsets and lengths go out through Value::Long instead.
Value IntValue(int64_t value) {
  return Value::Scalar("xsd:int", std::to_string(value));
}

/* The extents of the disk's placement in disk order. */
void SortExtents(SanDiskPlacement &disk) {
  std::sort(disk.extents.begin(), disk.extents.end(),
            [](const SanExtent &a, const SanExtent &b) { return a.fileOffset < b.fileOffset; });
}

// Describes the part [from, to) of the extent, which must lie inside it; BlockInfo clips the range
// first. An extent at fileOffset 1000 and lunOffset 5000 asked from 1200 has skip 200 and so
// reports lunOffset 5200.
Value ExtentValue(const SanExtent &extent, int64_t from, int64_t to) {
  Value value = Value::Object("HostDiskBlockExtent");
  int64_t skip = from - extent.fileOffset;
  value.SetField("diskOffset", Value::Long(from));
  value.SetField("lunOffset", Value::Long(extent.lunOffset + skip));
  value.SetField("length", Value::Long(to - from));
  // Flags of 0 leave both fields out, so the answer says nothing about the extent's state. With
  // just the lazy-zero bit set it says readOnly true and lazyZero true.
  if (extent.flags != 0) {
    value.SetField("readOnly", Value::Boolean((extent.flags & kSanExtentWritable) == 0));
    value.SetField("lazyZero", Value::Boolean((extent.flags & kSanExtentLazyZero) != 0));
  }
  return value;
}

}  // namespace

SanDiskManager::SanDiskManager() {
  nowMs_ = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
}

// Leases hold the disk's path and not a pointer to its record, so replacing a disk keeps its
// leases alive and their next call sees the new placement.
void SanDiskManager::SetDisk(SanDiskPlacement disk) {
  SortExtents(disk);
  std::string path = disk.datastorePath;
  disks_[path] = std::move(disk);
}

bool SanDiskManager::GetDisk(const std::string &datastorePath, SanDiskPlacement *disk) const {
  auto found = disks_.find(datastorePath);
  if (found == disks_.end()) {
    return false;
  }
  *disk = found->second;
  return true;
}

// With nth 3 the next two renewals pass and the third fails. A value of 0 or less cancels a
// pending failure, and a new call replaces the one before.
void SanDiskManager::FailRenewal(int32_t nth, const std::string &faultType) {
  failInCalls_ = nth;
  failType_ = faultType;
}

int32_t SanDiskManager::LiveLeaseCount() {
  EndExpired();
  return static_cast<int32_t>(std::count_if(leases_.begin(), leases_.end(),
                                            [](const auto &entry) { return entry.second.live; }));
}

// Ended leases are found too, since entries stay in the map. That is why a call on an ended lease
// reaches LiveLease and answers LeaseFault instead of ManagedObjectNotFound.
ManagedObject *SanDiskManager::FindLease(const std::string &id) {
  auto found = leases_.find(id);
  return found == leases_.end() ? nullptr : found->second.object.get();
}

void SanDiskManager::EndExpired() {
  int64_t now = nowMs_();
  for (auto &[id, lease] : leases_) {
    // A lease that expires at 120000 still lives at exactly 120000 and ends at 120001. Nothing
    // sets `live` back to true, so an ended lease stays ended even if the clock is set back.
    if (lease.live && now > lease.expiresMs) {
      lease.live = false;
    }
  }
}

SanDiskManager::Lease &SanDiskManager::LiveLease(const std::string &leaseId) {
  EndExpired();
  auto found = leases_.find(leaseId);
  if (found == leases_.end()) {
    ThrowFault("ManagedObjectNotFound", "The lease " + leaseId + " does not exist",
               {{"obj", Value::MoRef(kLeaseType, leaseId)}});
  }
  if (!found->second.live) {
    ThrowFault("LeaseFault", "The disk lease " + leaseId + " has ended.");
  }
  return found->second;
}

// The lookup cannot miss: a lease is made only for a path found in disks_, and disks are replaced
// but not erased.
SanDiskPlacement &SanDiskManager::DiskOf(const Lease &lease) {
  return disks_.at(lease.diskPath);
}

Value SanDiskManager::AcquireLease(const std::string &sessionKey, const std::string &diskPath,
                                   bool readOnly) {
  // Must come before the writer check below, or a writable lease that has run out would still
  // block a new one.
  EndExpired();
  auto disk = disks_.find(diskPath);
  if (disk == disks_.end()) {
    ThrowFault("FileNotFound", "File " + diskPath + " was not found",
               {{"file", Value::String(diskPath)}});
  }
  // Read-only leases skip this check and are passed over by it, so readers can share a disk with
  // each other and with one writer.
  if (!readOnly) {
    for (const auto &[id, lease] : leases_) {
      if (lease.live && !lease.readOnly && lease.diskPath == diskPath) {
        ThrowFault("ConcurrentAccess", "The disk " + diskPath + " is open for writing elsewhere.");
      }
    }
  }
  std::string id = "lease-" + std::to_string(nextLease_++);
  Lease &lease = leases_[id];
  lease.sessionKey = sessionKey;
  lease.diskPath = diskPath;
  lease.readOnly = readOnly;
  // Widened before multiplying: in 32 bits the product would overflow above 2147483 seconds.
  lease.expiresMs = nowMs_() + int64_t{leaseTimeSeconds_} * 1000;
  lease.object = std::make_unique<ManagedObject>(ManagedObject{kLeaseType, id, {}});

  const SanDiskPlacement &placement = disk->second;
  // With pieces of 1 MiB and a disk of 10 MiB the answer maps the first 1 MiB and says so in
  // mappedLength. With pieces off it maps the whole disk and leaves mappedLength out.
  int64_t first = mapPieceBytes_ > 0 ? std::min(mapPieceBytes_, placement.capacity)
                                     : placement.capacity;
  Value info = Value::Object("HostDiskLeaseInfo");
  info.SetField("lease", Value::MoRef(kLeaseType, id));
  info.SetField("blockInfo", BlockInfo(placement, 0, first, mapPieceBytes_ > 0));
  info.SetField("leaseTime", IntValue(leaseTimeSeconds_));
  Value options = Value::Array();
  for (const auto &[key, text] : placement.ddb) {
    Value option = Value::Object("OptionValue");
    option.SetField("key", Value::String(key));
    option.SetField("value", Value::String(text));
    options.items.push_back(std::move(option));
  }
  info.SetField("ddbOption", std::move(options));
  return info;
}

// The hook comes first, before any expiry check or new deadline, so a hook that moves the clock
// can make a lease run out during its own renewal.
void SanDiskManager::RenewalCall() {
  if (renewHook_) {
    renewHook_();
  }
  // Counts down to a single failure: from 2 the first call leaves 1 and passes, the second reaches
  // 0 and throws. At 0 the test is false again, so later calls pass.
  if (failInCalls_ > 0 && --failInCalls_ == 0) {
    ThrowFault(failType_, "The disk lease could not be renewed.");
  }
}

// Ended leases of the session are skipped without a fault, unlike in Renew, which answers
// LeaseFault for one. A client learns of the loss at its next call on that lease.
void SanDiskManager::RenewAll(const std::string &sessionKey) {
  RenewalCall();
  EndExpired();
  int64_t until = nowMs_() + int64_t{leaseTimeSeconds_} * 1000;
  for (auto &[id, lease] : leases_) {
    if (lease.live && lease.sessionKey == sessionKey) {
      lease.expiresMs = until;
    }
  }
}

void SanDiskManager::Renew(const std::string &leaseId) {
  RenewalCall();
  LiveLease(leaseId).expiresMs = nowMs_() + int64_t{leaseTimeSeconds_} * 1000;
}

// The entry stays in the map as ended, so a second release answers LeaseFault.
void SanDiskManager::Release(const std::string &leaseId) {
  LiveLease(leaseId).live = false;
}

Value SanDiskManager::QueryMap(const std::string &leaseId, int64_t offset, int64_t length) {
  const SanDiskPlacement &disk = DiskOf(LiveLease(leaseId));
  // Written as a subtraction so that offset + length cannot overflow. With capacity 1000 and
  // offset 900, length 100 passes and 101 fails; offset 1000 with length 0 passes.
  if (offset < 0 || length < 0 || offset > disk.capacity || length > disk.capacity - offset) {
    ThrowFault("OutOfBounds", "The range lies beyond the end of the disk.",
               {{"argumentName", Value::String("offset")}});
  }
  if (mapPieceBytes_ > 0) {
    length = std::min(length, mapPieceBytes_);
  }
  Value info = BlockInfo(disk, offset, length, true);
  // Changes the claimed length alone; the mappings in the answer still cover the range computed
  // above.
  if (queryMappedLength_ >= 0) {
    info.SetField("mappedLength", Value::Long(queryMappedLength_));
  }
  return info;
}

Value SanDiskManager::Allocate(const std::string &leaseId, int64_t firstBlock, int64_t count) {
  Lease &lease = LiveLease(leaseId);
  SanDiskPlacement &disk = DiskOf(lease);
  if (lease.readOnly) {
    ThrowFault("FileNotWritable", "The lease of " + disk.datastorePath + " is read-only.",
               {{"file", Value::String(disk.datastorePath)}});
  }
  // With blocks of 1000 and a capacity of 2500, block 2 starts at 2000 and is accepted with length
  // 500, while block 3 would start at 3000 and is refused.
  int64_t block = disk.blockSize;
  // The last block may run past the disk's end; its extent stops there.
  if (block <= 0 || firstBlock < 0 || count <= 0 ||
      (firstBlock + count - 1) * block >= disk.capacity) {
    ThrowFault("InvalidArgument", "Invalid block range.",
               {{"invalidProperty", Value::String("firstBlock")}});
  }
  blockCalls_.Receive({SanBlockCall::Kind::kAllocate, firstBlock, count});
  const std::string inPlace = blockCalls_.InPlaceLun();
  for (int64_t b = firstBlock; b < firstBlock + count; b++) {
    int64_t at = b * block;
    int64_t length = std::min(block, disk.capacity - at);
    // One overlapping byte makes the block count as mapped, and it is left as it is. Repeating an
    // allocation therefore takes no space.
    bool mapped = std::any_of(disk.extents.begin(), disk.extents.end(), [&](const SanExtent &e) {
      return e.fileOffset < at + block && at < e.fileOffset + e.length;
    });
    if (mapped) {
      continue;
    }
    // In-place allocation uses the disk offset as the LUN offset and leaves freeSpace untouched.
    if (!inPlace.empty()) {
      disk.extents.push_back({at, inPlace, at, length, kSanExtentWritable | kSanExtentLazyZero});
      blockCalls_.FillAllocated(inPlace, at, length);
      continue;
    }
    if (disk.freeSpace.empty() || disk.freeSpace.front().length < block) {
      ThrowFault("NoDiskSpace", "No space left to allocate blocks.");
    }
    SanExtent &space = disk.freeSpace.front();
    disk.extents.push_back(
        {at, space.lunId, space.lunOffset, length, kSanExtentWritable | kSanExtentLazyZero});
    blockCalls_.FillAllocated(space.lunId, space.lunOffset, length);
    // Free space is used up in whole blocks, even when the extent was cut short at the disk's end.
    // A free range of 2 MiB at 8 MiB becomes 1 MiB at 9 MiB after one block of 1 MiB.
    space.lunOffset += block;
    space.length -= block;
    if (space.length == 0) {
      disk.freeSpace.erase(disk.freeSpace.begin());
    }
  }
  // New extents were appended at the end, while BlockInfo lists extents in stored order, so they
  // must be sorted before the answer is built.
  SortExtents(disk);
  Value info = BlockInfo(disk, firstBlock * block,
                         std::min(count * block, disk.capacity - firstBlock * block), true);
  // Alters the answer only; the disk's record keeps the real LUN offsets.
  if (blockCalls_.Unmergeable()) {
    for (Value &mapping : info.Field("mapping")->items) {
      for (Value &extent : mapping.Field("extent")->items) {
        extent.SetField("lunOffset", Value::Long(-1));
      }
    }
  }
  return info;
}

// An extent 0 to 100 at lunOffset 500 split at 30 becomes 0 to 30 at 500 and 30 to 100 at 530. An
// offset on an extent's edge or in a hole changes nothing.
void SanDiskManager::SplitAt(SanDiskPlacement &disk, int64_t offset) {
  for (size_t i = 0; i < disk.extents.size(); i++) {
    SanExtent &extent = disk.extents[i];
    if (extent.fileOffset < offset && offset < extent.fileOffset + extent.length) {
      int64_t head = offset - extent.fileOffset;
      SanExtent tail{offset, extent.lunId, extent.lunOffset + head, extent.length - head,
                     extent.flags};
      extent.length = head;
      // The insertion can move the vector's elements and leave `extent` dangling, so the head is
      // shortened first and the function returns right after.
      disk.extents.insert(disk.extents.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
      return;
    }
  }
}

void SanDiskManager::ClearLazyZero(const std::string &leaseId, int64_t firstBlock,
                                   int64_t count) {
  Lease &lease = LiveLease(leaseId);
  SanDiskPlacement &disk = DiskOf(lease);
  int64_t block = disk.blockSize;
  if (lease.readOnly || block <= 0) {
    ThrowFault("FileNotWritable", "The blocks of " + disk.datastorePath + " cannot be changed.",
               {{"file", Value::String(disk.datastorePath)}});
  }
  blockCalls_.Receive({SanBlockCall::Kind::kClear, firstBlock, count});
  int64_t from = firstBlock * block;
  int64_t to = from + count * block;
  // Both ends are cut first so that extents lie wholly inside or outside the range. Clearing 200
  // to 400 in an extent 0 to 1000 makes three extents and clears the middle one; uncut, the extent
  // would fail the test below and keep its flag.
  SplitAt(disk, from);
  SplitAt(disk, to);
  for (SanExtent &extent : disk.extents) {
    if (extent.fileOffset >= from && extent.fileOffset + extent.length <= to) {
      extent.flags &= ~kSanExtentLazyZero;
    }
  }
}

Value SanDiskManager::BlockInfo(const SanDiskPlacement &disk, int64_t offset, int64_t length,
                                bool giveMapped) const {
  int64_t end = offset + length;
  Value info = Value::Object("HostDiskBlockInfo");
  info.SetField("size", Value::Long(disk.capacity));
  info.SetField("sectorSize", IntValue(disk.sectorSize));
  if (disk.blockSize > 0) {
    info.SetField("blockSize", IntValue(disk.blockSize));
  }
  if (giveMapped) {
    info.SetField("mappedLength", Value::Long(length));
  }
  /* One mapping per LUN name, in the order the names first appear in the range. */
  std::vector<std::pair<std::string, Value>> mappings;
  // Extents are clipped to the range, and holes simply do not appear. Extents on LUNs A, B, A give
  // two mappings, A with two extents and B with one.
  for (const SanExtent &extent : disk.extents) {
    int64_t from = std::max(offset, extent.fileOffset);
    int64_t to = std::min(end, extent.fileOffset + extent.length);
    if (from >= to) {
      continue;
    }
    auto mapping = std::find_if(mappings.begin(), mappings.end(),
                                [&](const auto &entry) { return entry.first == extent.lunId; });
    if (mapping == mappings.end()) {
      Value value = Value::Object("HostDiskBlockMapping");
      value.SetField("name", Value::String(extent.lunId));
      value.SetField("extent", Value::Array());
      mappings.emplace_back(extent.lunId, std::move(value));
      // emplace_back can reallocate the vector, so the iterator is taken anew.
      mapping = std::prev(mappings.end());
    }
    mapping->second.Field("extent")->items.push_back(ExtentValue(extent, from, to));
  }
  Value list = Value::Array();
  for (auto &[name, value] : mappings) {
    list.items.push_back(std::move(value));
  }
  info.SetField("mapping", std::move(list));
  return info;
}

}  // namespace Testbed
