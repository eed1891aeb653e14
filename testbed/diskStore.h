/*
 * Where the host keeps the bytes of a disk that are not in its descriptor's extents: a disk on
 * the host's LUNs (sanDiskStore.h). The NFC service and the raw NBD server ask for a disk's store
 * at each open and, given one, read and write it there.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Testbed {

class DiskStore {
 public:
  virtual ~DiskStore() = default;
  /* The disk's size in bytes as its store holds it. */
  virtual uint64_t Capacity() const = 0;
  /* False with the reason in *why when refused; the range lies inside the disk. */
  virtual bool Read(uint64_t offset, uint8_t *buffer, size_t length, std::string *why) = 0;
  virtual bool Write(uint64_t offset, const uint8_t *data, size_t length, std::string *why) = 0;
};

/* The store of a datastore path's disk; nullptr: the descriptor's extents. */
using DiskStoreLookup = std::function<std::unique_ptr<DiskStore>(const std::string &datastorePath)>;

/* A service's lookup, which may be set while its sessions open disks. */
class DiskStores {
 public:
  void Set(DiskStoreLookup lookup) {
    std::lock_guard<std::mutex> hold(lock_);
    lookup_ = std::move(lookup);
  }
  /* Asked without the lock held, so that a lookup may take its own. */
  std::unique_ptr<DiskStore> Of(const std::string &datastorePath) const {
    DiskStoreLookup lookup;
    {
      std::lock_guard<std::mutex> hold(lock_);
      lookup = lookup_;
    }
    return lookup ? lookup(datastorePath) : nullptr;
  }

 private:
  mutable std::mutex lock_;
  DiskStoreLookup lookup_;
};

}  // namespace Testbed
