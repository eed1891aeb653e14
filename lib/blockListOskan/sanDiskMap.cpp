/* Opening a SAN disk's map: lease, block map, descriptor entries (see sanDiskMap.h). */
#include "blockListOskan/sanDiskMap.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "blockListOskan/lunInfo.h"
#include "blockListOskan/poolEnter.h"
#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "pluginLog.h"
#include "win32/winCrtPoison.h"

namespace rpcOskan {

using Tandrel::Ref;

namespace {

constexpr std::string_view kSeSparseBacking = "VirtualDiskSeSparseBackingInfo";

bool IsKindOf(const Oskan::Type &type, std::string_view name) {
  for (const Oskan::Type *t = &type; t != nullptr; t = t->GetParent()) {
    if (name == t->GetName()) {
      return true;
    }
  }
  return false;
}

}  // namespace

SanDiskMap::SanDiskMap(const CachedConnection &connection, const std::string &diskPath,
                       bool readOnly, const BlockListLunCallbacks &callbacks)
    : TranslationContext(diskPath, readOnly, callbacks),
      DiskLeaseKeeper(connection, diskPath, mapLock, state) {}

SanDiskMap::~SanDiskMap() {
  /* The writers use the lease bookkeeping, which goes before the context's own destruction. */
  if (asyncWrite) {
    asyncWrite->Shutdown();
    asyncWrite = nullptr;
  }
  if (lease_) {
    DropLease();  // a failed open: the session must not keep renewing for a map that is gone
  }
}

Ref<HeskSdkClient::RpcConnection> SanDiskMap::Session() {
  Ref<HeskSdkClient::RpcConnection> session = connection_.GetRpcConnection();
  if (!session) {
    throw HeskSdkClient::HeskSdkException("The disk map has no server session.");
  }
  return session;
}

void SanDiskMap::DropLease() {
  PluginLog(5, "Releasing lease for %s.\n", diskPath.c_str());
  LeaseRef lease = std::move(lease_);
  connection_.RemoveLease(lease);
  try {
    lease->Release();
  } catch (const std::exception &e) {  // also from the destructor: nothing may escape
    PluginLog(4, "Releasing the lease for %s failed: %s.", diskPath.c_str(), e.what());
  }
}

void SplitDiskPath(const std::string &text, const std::string &serverIdentity,
                   Ref<Oskan::MoRef> &snapshot, std::string &datastorePath) {
  size_t bracket = text.find('[');
  if (bracket == std::string::npos) {
    Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "A specified parameter was not correct: " + text,
                      {{"invalidProperty", Oskan::Value(text)}});
  }
  snapshot = Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, text.substr(0, bracket), serverIdentity);
  datastorePath = text.substr(bracket);
}

void SanDiskMap::RequestLease(Qiv::Host::DiskManager::LeaseInfo &info, int32_t &periodMs) {
  Ref<HeskSdkClient::RpcConnection> session = Session();
  const Ref<Qiv::Host::DiskManager> &diskManager = connection_.GetShared()->GetDiskManager();
  HeskSdkClient::CheckCancel();
  PluginLog(6, "Starting to fetch block map.");
  Ref<Oskan::MoRef> snapshot;
  std::string datastorePath;
  SplitDiskPath(diskPath, session->GetStubAdapter()->GetServerIdentity(), snapshot,
                datastorePath);
  bool legacy = IsLegacyHost(session, snapshot);
  connection_.RenewNow();
  if (!legacy) {
    try {
      info = diskManager->AcquireLease(snapshot, datastorePath, openReadOnly);
      // One second less than the lease time; a server's time too large for the period is cut.
      periodMs = static_cast<int32_t>(std::min<int64_t>(
          int64_t{info.leaseTimeSeconds} * 1000 - 1000, std::numeric_limits<int32_t>::max()));
      connection_.RenewNow();
      return;
    } catch (const Oskan::MethodFaultException &e) {
      if (Oskan::FaultTypeOf(e) != &Oskan::Fault::MethodNotFound) {
        throw;
      }
    }
  }
  PluginLog(5, "Using legacy access mode for disk \"%s\".\n", diskPath.c_str());
  if (!openReadOnly) {
    throw HeskSdkClient::HeskSdkException(
        "Cannot open disk \"" + diskPath + "\" for writing: This feature is only supported by " +
        "Quarl 3.0.2 or newer and HESK 2.0.2 or newer.");
  }
  connection_.RenewNow();
  connection_.UseLegacyLeases();
  info = diskManager->AcquireLeaseLegacy(snapshot, datastorePath);
  periodMs = LegacyLeasePeriodMs;
  connection_.RenewNow();
}

void SanDiskMap::AcquireLeaseAndMap() {
  if (lease_) {
    // Left by an earlier failed attempt of this open: not renewed for a map that replaces it.
    DropLease();
  }
  Qiv::Host::DiskManager::LeaseInfo info;
  int32_t periodMs = 0;
  RequestLease(info, periodMs);
  Ref<HeskSdkClient::RpcConnection> session = Session();
  lease_ = Oskan::NarrowStub<Qiv::Host::DiskManager::Lease>(
      Qiv::Host::DiskManager::Lease::kType.CreateStub(info.lease, session->GetStubAdapter()));
  if (!openReadOnly && info.blockInfo.blockSize.value_or(0) <= 0) {
    // Blocks cannot be told without a block size, so nothing could be allocated or written.
    DropLease();
    throw HeskSdkClient::HeskSdkException("The block map of " + diskPath +
                                          " gives no block size: it cannot be written.");
  }
  connection_.AddLease(lease_, periodMs);
  // A failure while the map is built or fetched releases the lease and goes on as a plain
  // runtime exception with its message, which the retry loop takes as worth one more try.
  auto guarded = [this](auto step) {
    try {
      step();
    } catch (const Tandrel::Exception &e) {
      std::string message = e.what();
      DropLease();
      throw Tandrel::Exception(message);
    }
  };
  blockMap.clear();
  DiskBlockInfo first;
  guarded([&] {
    first = DiskBlockInfoFromWire(info.blockInfo);
    AddMappings(first.mappings);
    EnsureWritableLun();
  });
  capacity = first.size;
  uint64_t known = first.mappedSize.value_or(capacity);
  guarded([&] {
    if (known > capacity) {
      throw Tandrel::Exception("The block map of " + diskPath + " maps beyond the disk.");
    }
    FetchRemainingMap(known, capacity - known);
    HeskSdkClient::CheckCancel();
  });
  blockSize = first.blockSize.value_or(0);
  sectorSize = first.sectorSize;
  LoadMetadata(info.GetDdbOption());
  state = TRANSLATION_MAPPED;
  Ref<Oskan::MoRef> snapshot;
  std::string datastorePath;
  SplitDiskPath(diskPath, session->GetStubAdapter()->GetServerIdentity(), snapshot,
                datastorePath);
  seSparse = IsSeSparse(snapshot, datastorePath);
  if (!openReadOnly && !asyncWrite) {
    PluginLog(5, "Enabling asynchronous writes.\n");
    asyncWrite = CreateAsyncWrite(this);
  }
}

bool SanDiskMap::IsSeSparse(const Ref<Oskan::MoRef> &snapshot, const std::string &datastorePath) {
  Ref<HeskSdkClient::Snapshot::BackupInfo> backupInfo;
  HeskSdkClient::Snapshot::CreateBackupInfo(Session(), nullptr, snapshot, true, backupInfo);
  bool found = false;
  for (const auto &[key, files] : backupInfo->disks) {
    if (files.empty() || files.front().path != datastorePath || !files.front().disk) {
      continue;
    }
    const Oskan::Value &backing = files.front().disk->Get("backing");
    if (backing.GetKind() == Oskan::Value::Kind::kObject && backing.AsObject() &&
        IsKindOf(backing.AsObject()->GetType(), kSeSparseBacking)) {
      found = true;
    }
  }
  return found;
}

void SanDiskMap::FetchRemainingMap(uint64_t start, uint64_t count) {
  for (uint64_t done = 0; done < count;) {
    HeskSdkClient::CheckCancel();
    PluginLog(6, "Fetching large block map: (%I64d out of %I64d bytes mapped).",
              static_cast<int64_t>(start + done), static_cast<int64_t>(count));
    DiskBlockInfo piece = DiskBlockInfoFromWire(lease_->QueryBlockMap(
        static_cast<int64_t>(start + done), static_cast<int64_t>(count - done)));
    uint64_t mapped = piece.mappedSize.value_or(count - done);
    // An answer mapping nothing would be asked for again forever; one beyond the disk is wrong.
    if (mapped == 0 || mapped > count - done) {
      throw Tandrel::Exception("The server's block map answer for " + diskPath + " maps " +
                               std::to_string(mapped) + " of the " +
                               std::to_string(count - done) + " bytes asked for.");
    }
    AddMappings(piece.mappings);
    done += mapped;
  }
  PluginLog(6, "Blockmap fetch completed.");
}

void SanDiskMap::EnsureWritableLun() {
  if (!luns.empty() || openReadOnly) {
    return;
  }
  PoolEnter enter;
  AddMappings(DiskBlockInfoFromWire(lease_->AllocateBlocks(0, 1, true)).mappings);
}

void SanDiskMap::LoadMetadata(const std::vector<std::pair<std::string, Oskan::Value>> &options) {
  for (const auto &[key, value] : options) {
    if (value.GetKind() != Oskan::Value::Kind::kString) {
      Tandrel::ThrowTypeMismatchException("string", "another kind");
    }
    metadata[key] = value.AsString();
  }
}

void SanDiskMap::ReleaseLease() {
  if (!lease_) {
    return;
  }
  // Out of the renewal even while re-acquiring (state 0): a lease an attempt registered must
  // not stay in the session's renewal after the map is gone.
  LeaseRef lease = std::move(lease_);
  connection_.RemoveLease(lease);
  lease->Release();
}

std::unique_ptr<DiskMap> OpenSanDiskMap(const CachedConnection &connection,
                                        const std::string &diskPath, bool readOnly,
                                        const BlockListLunCallbacks &callbacks) {
  auto map = std::make_unique<SanDiskMap>(connection, diskPath, readOnly, callbacks);
  map->AcquireLeaseWithRetries();
  return map;
}

}  // namespace rpcOskan
