/*
 * One SAN disk map as the block-list slots hold it: the translation context of the disk, its
 * lease bookkeeping and the slots' map interface in one object, and the opening of the map (the
 * lease request with its legacy fallback, the block map fetched in pieces, the descriptor
 * entries, the disk's backing kind).
 *
 * The context's `mapLock` is the lock the lease bookkeeping re-acquires under, and its `state`
 * the state word the bookkeeping sets. A lease granted by an attempt that then fails while the
 * map is built or fetched is taken out of the renewal and released at once; a lease still held
 * when the map goes (a failed open) is released by the destruction, so no session keeps a claim
 * of a map that is gone.
 *
 * A map opened for writing gets the asynchronous write pipeline with its first successful
 * attempt; the map's destruction shuts it down before anything the writers use goes.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blockListOskan/asyncWrite.h"
#include "blockListOskan/diskLease.h"
#include "blockListOskan/diskMap.h"
#include "blockListOskan/translationContext.h"

namespace rpcOskan {

/* Renewal period of a legacy lease, milliseconds. */
constexpr int32_t LegacyLeasePeriodMs = 150 * 1000;

class SanDiskMap : public TranslationContext, public DiskLeaseKeeper, public DiskMap {
 public:
  SanDiskMap(const CachedConnection &connection, const std::string &diskPath, bool readOnly,
             const BlockListLunCallbacks &callbacks);
  ~SanDiskMap() override;

  bool EnsureLease() override { return DiskLeaseKeeper::EnsureLease(); }
  bool EnsureLeaseMapLocked() override { return DiskLeaseKeeper::EnsureLeaseMapLocked(); }

  uint64_t GetCapacity() const override { return capacity; }
  uint32_t GetSectorSize() const override { return sectorSize; }
  uint64_t GetClientData() const override { return clientData; }
  void StartIO() override { OpenLuns(); }
  void EndIO() override { CloseLuns(); }
  void ReadWrite(uint64_t clientValue, IOVec *vector, uint64_t *out,
                 BlockListCompletion completion, void *completionData) override {
    TranslationContext::ReadWrite(clientValue, vector, out, completion, completionData);
  }
  /* Until the pipeline has no outstanding writes (at once without one). */
  void Wait() override {
    if (asyncWrite) {
      asyncWrite->Wait();
    }
  }
  const std::map<std::string, std::string> &GetMetadata() const override { return metadata; }
  void ReleaseLease() override;

  /* The lease request with the legacy fallback: the lease information and the renewal period. */
  void RequestLease(Qiv::Host::DiskManager::LeaseInfo &info, int32_t &periodMs);
  /* The rest of a large map: `count` bytes from `start`, in the pieces the server answers. */
  void FetchRemainingMap(uint64_t start, uint64_t count);
  /* A writable map that knows no LUN has block 0 allocated, so it has one to write to. */
  void EnsureWritableLun();
  /* The descriptor entries; each value must be a text, a later key replaces an earlier one. */
  void LoadMetadata(const std::vector<std::pair<std::string, Oskan::Value>> &options);

  /* The lease stub, null when none is held (the pipeline's server calls go to it). */
  LeaseRef GetLease() const override { return lease_; }

 protected:
  void AcquireLeaseAndMap() override;

 private:
  /* Out of the renewal and released on the server; failures of the release are logged. */
  void DropLease();
  Tandrel::Ref<HeskSdkClient::RpcConnection> Session();
  /* Whether the disk's first file has a space-efficient sparse backing. */
  bool IsSeSparse(const Tandrel::Ref<Oskan::MoRef> &snapshot, const std::string &datastorePath);
};

/* Splits the token's disk path before its first '[' into the snapshot reference (made for the
 * session's server) and the datastore path; without '[' throws InvalidArgument. */
void SplitDiskPath(const std::string &text, const std::string &serverIdentity,
                   Tandrel::Ref<Oskan::MoRef> &snapshot, std::string &datastorePath);

/* The opener of the block-list slots: a SanDiskMap with its lease and map acquired. */
std::unique_ptr<DiskMap> OpenSanDiskMap(const CachedConnection &connection,
                                        const std::string &diskPath, bool readOnly,
                                        const BlockListLunCallbacks &callbacks);

}  // namespace rpcOskan
