/*
 * What the block-list slots ask of one open disk map, and the opener that builds one. The SAN
 * disk map (sanDiskMap.h) implements DiskMap and is the opener from the start; the slots hold a
 * map only through this interface. Every operation throws the runtime's exceptions, which the
 * slots turn into statuses.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "blockListOskan/blockList.h"
#include "blockListOskan/rpcConnectionCache.h"

namespace rpcOskan {

class DiskMap {
 public:
  virtual ~DiskMap() = default;

  virtual uint64_t GetCapacity() const = 0;
  virtual uint32_t GetSectorSize() const = 0;
  /* The clientData of the callbacks given to the opener. */
  virtual uint64_t GetClientData() const = 0;
  /* Opens and closes the map's LUNs through the callbacks. */
  virtual void StartIO() = 0;
  virtual void EndIO() = 0;
  /* Synchronous without a completion; with one, a write that reports through it later. */
  virtual void ReadWrite(uint64_t clientValue, IOVec *vector, uint64_t *out,
                         BlockListCompletion completion, void *completionData) = 0;
  /* Returns once no asynchronous write is outstanding. */
  virtual void Wait() = 0;
  /* The descriptor entries, by key. */
  virtual const std::map<std::string, std::string> &GetMetadata() const = 0;
  /* Unregisters the lease from its session's renewal and releases it on the server. */
  virtual void ReleaseLease() = 0;
};

/*
 * Builds the map of the disk (the snapshot id followed by its datastore path) on its own claim of
 * the connection's session, acquires its lease and fetches its block map; throws on failure.
 */
using DiskMapOpener = std::unique_ptr<DiskMap> (*)(const CachedConnection &connection,
                                                   const std::string &diskPath, bool readOnly,
                                                   const BlockListLunCallbacks &callbacks);

/* Replaces the opener OpenMap calls (tests); with none OpenMap fails. */
void SetDiskMapOpener(DiskMapOpener opener);

}  // namespace rpcOskan
