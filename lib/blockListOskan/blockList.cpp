/* The block-list interface's slots and its process-wide state (see blockList.h). */
#include "blockListOskan/blockList.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "blockListOskan/diskMap.h"
#include "blockListOskan/poolEnter.h"
#include "blockListOskan/rpcConnectionCache.h"
#include "blockListOskan/sanDiskMap.h"
#include "blockListOskan/sanMp.h"
#include "heskSdkClient/faultText.h"
#include "heskSdkClient/heskSdkException.h"
#include "misc/util.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace {

using rpcOskan::CachedConnection;
using rpcOskan::DiskMap;
using Tandrel::Ref;

const char *const kStatusTexts[] = {
    "Operation success",
    "Unspecified error",
    "Connect to RPC server failed",
    "RPC Protocol version mismatch",
    "No file/virt. disk/datastore with the specified name exists",
    "Specified file/virt disk is locked exclusively by another process or virtual machine",
    "Operation timed out",
    "Invalid block list handle",
    "The specified request is invalid",
    "Block list lease expired already",
    "Invalid RPC reply received",
    "Block map does not describe all blocks",
    "Out of memory",
    "Invalid map type (file or virt. disk expected)",
    "RPC communication failure",
    "Lease renewal failed",
    "Need to call EndIO before attempting this operation",
    "StartIO has been called successfully on this handle already",
    "Cannot access a SAN/iSCSI LUN backing this virtual disk",
    "One LUN could not be closed",
    "Specified offset is beyond the end of the file/virt. disk",
    "Attempt to map a file that is not handled by the tessik (no Fs_FileHandleID for it)",
    "Could not open entire COW hierarchy (redo logs/base disk missing or corrupted?)",
    "Backend is not initialized",
    "Invalid argument in initialization",
    "Attempt to initialize more than once",
    "Invalid SCSI disk ID specified",
    "Invalid Adapter input specified",
    "I/O Operation failed",
};

/* Fault classes and their statuses, tested in this order against the exact class. */
const std::pair<const Oskan::Type *, uint32_t> kFaultStatuses[] = {
    {&Qiv::Fault::InvalidDatastore, BLOCKLIST_NOT_FOUND},
    {&Oskan::Fault::InvalidArgument, BLOCKLIST_INVALID_REQUEST},
    {&Qiv::Fault::FileNotFound, BLOCKLIST_NOT_FOUND},
    {&Qiv::Fault::ConcurrentAccess, BLOCKLIST_LOCKED},
    {&Qiv::Fault::CannotAccessFile, BLOCKLIST_LUN_INACCESSIBLE},
    {&Qiv::Fault::LeaseFault, BLOCKLIST_FAIL},
    {&Qiv::Fault::FileNotWritable, BLOCKLIST_IO_FAILED},
    {&Qiv::Fault::OutOfBounds, BLOCKLIST_OUT_OF_RANGE},
};

/* The process's SAN state: the "BlockList" logger; the cache and "SanMp" are set up with it. */
class RpcGlobalState : public Tandrel::ObjectImpl {
 public:
  explicit RpcGlobalState(Ref<Tandrel::Service::Logger> logger) : logger_(std::move(logger)) {}
  const Ref<Tandrel::Service::Logger> &GetLogger() const { return logger_; }

 private:
  const Ref<Tandrel::Service::Logger> logger_;
};

std::mutex gStateLock;  // serialises the creation of gState; guards gState and gOpener
Ref<RpcGlobalState> gState;
rpcOskan::DiskMapOpener gOpener = rpcOskan::OpenSanDiskMap;

/* Registers "SanMp" unless the registry holds it; under gStateLock. */
void RegisterSanMp() {
  if (!AIOMgr_IsRegistered(SanMpManager.name) && !AIOMgr_AddMgr(&SanMpManager)) {
    throw HeskSdkClient::HeskSdkException("Cannot initialize SCSI/SAN IO manager.");
  }
}

/* The global state, made on first use; a failed creation leaves none, so the next call retries. */
Ref<RpcGlobalState> EnsureGlobalState() {
  std::lock_guard<std::mutex> hold(gStateLock);
  if (gState) {
    // The I/O-manager registry ends with its last user (the disk library's exit) while this state
    // lives on: a plug-in started again after its Exit needs "SanMp" registered again.
    RegisterSanMp();
    return gState;
  }
  Tandrel::Service::InitApp();  // a runtime started already is accepted as it is
  Qiv::InitTypes();
  Ref<Tandrel::Service::Logger> logger;
  Tandrel::Service::Logger::CreateLogger("BlockList", logger);
  rpcOskan::RpcConnectionCache::Initialize(logger, "latest");
  RegisterSanMp();
  gState = Ref<RpcGlobalState>(new RpcGlobalState(std::move(logger)));
  return gState;
}

/* The slot frame: the pool's enter around the work, every failure turned into a status. */
template <typename Work>
uint32_t RunSlot(Work work) {
  rpcOskan::PoolEnter enter;
  try {
    work();
    return BLOCKLIST_OK;
  } catch (const std::exception &e) {
    return BlockList_ExceptionToError(e);
  } catch (...) {
    return BLOCKLIST_FAIL;
  }
}

DiskMap *MapOf(BlockListMap map) {
  if (map == nullptr) {
    Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "No block map handle given.");
  }
  return static_cast<DiskMap *>(map);
}

uint32_t BlockListConnect(const char *server, const char *userName, const char *password,
                          BlockListConnection *connection) {
  std::unique_ptr<CachedConnection> claim;
  uint32_t status = RunSlot([&] {
    if (server == nullptr || userName == nullptr || password == nullptr || connection == nullptr) {
      Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "Incomplete connection arguments.");
    }
    EnsureGlobalState();
    claim = std::make_unique<CachedConnection>();
    rpcOskan::RpcConnectionCache::GetInstance()->Connect(server, userName, password, *claim);
  });
  if (connection != nullptr) {
    *connection = status == BLOCKLIST_OK ? claim.release() : nullptr;
  }
  return status;
}

void BlockListRelease(BlockListConnection connection) {
  RunSlot([&] { delete static_cast<CachedConnection *>(connection); });
}

uint32_t BlockListOpenMap(BlockListConnection connection, const char *diskPath, bool readOnly,
                          uint64_t, const BlockListLunCallbacks *callbacks, BlockListMap *map) {
  std::unique_ptr<DiskMap> opened;
  uint32_t status = RunSlot([&] {
    if (connection == nullptr || diskPath == nullptr || callbacks == nullptr || map == nullptr) {
      Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "Incomplete block map arguments.");
    }
    rpcOskan::DiskMapOpener opener;
    {
      std::lock_guard<std::mutex> hold(gStateLock);
      opener = gOpener;
    }
    if (opener == nullptr) {
      throw Tandrel::Exception("SAN disk maps are not available.");
    }
    opened = opener(*static_cast<CachedConnection *>(connection), diskPath, readOnly, *callbacks);
  });
  if (map != nullptr) {
    *map = status == BLOCKLIST_OK ? opened.release() : nullptr;
  }
  return status;
}

uint32_t BlockListCloseMap(BlockListMap map) {
  uint32_t status = RunSlot([&] { MapOf(map)->ReleaseLease(); });
  uint32_t destroyed = RunSlot([&] { delete static_cast<DiskMap *>(map); });
  return status != BLOCKLIST_OK ? status : destroyed;
}

uint32_t BlockListStartIO(BlockListMap map) {
  return RunSlot([&] { MapOf(map)->StartIO(); });
}

uint32_t BlockListEndIO(BlockListMap map) {
  return RunSlot([&] { MapOf(map)->EndIO(); });
}

uint64_t BlockListGetCapacity(BlockListMap map) {
  rpcOskan::PoolEnter enter;
  return static_cast<DiskMap *>(map)->GetCapacity();
}

uint32_t BlockListGetSectorSize(BlockListMap map) {
  rpcOskan::PoolEnter enter;
  return static_cast<DiskMap *>(map)->GetSectorSize();
}

uint64_t BlockListGetField8(BlockListMap map) {
  rpcOskan::PoolEnter enter;
  return static_cast<DiskMap *>(map)->GetClientData();
}

uint32_t BlockListReadWrite(BlockListMap map, uint64_t clientValue, IOVec *vector, uint64_t *out,
                            BlockListCompletion completion, void *completionData) {
  return RunSlot(
      [&] { MapOf(map)->ReadWrite(clientValue, vector, out, completion, completionData); });
}

uint32_t BlockListWait(BlockListMap map) {
  return RunSlot([&] { MapOf(map)->Wait(); });
}

char **BlockListGetMetadataKeys(BlockListMap map) {
  rpcOskan::PoolEnter enter;
  const std::map<std::string, std::string> &metadata = static_cast<DiskMap *>(map)->GetMetadata();
  auto **keys = static_cast<char **>(Util_MustCalloc(metadata.size() + 1, sizeof(char *)));
  size_t next = 0;
  for (const auto &[key, value] : metadata) {
    keys[next++] = Util_MustStrdup(key.c_str());
  }
  return keys;
}

char *BlockListGetMetadata(BlockListMap map, const char *key) {
  rpcOskan::PoolEnter enter;
  const std::map<std::string, std::string> &metadata = static_cast<DiskMap *>(map)->GetMetadata();
  auto found = key != nullptr ? metadata.find(key) : metadata.end();
  return found != metadata.end() ? Util_MustStrdup(found->second.c_str()) : nullptr;
}

}  // namespace

const BlockListInterface gBlockListInterface = {
    .connect = BlockListConnect,
    .release = BlockListRelease,
    .openMap = BlockListOpenMap,
    .closeMap = BlockListCloseMap,
    .startIO = BlockListStartIO,
    .endIO = BlockListEndIO,
    .getCapacity = BlockListGetCapacity,
    .getSectorSize = BlockListGetSectorSize,
    .getField8 = BlockListGetField8,
    .readWrite = BlockListReadWrite,
    .wait = BlockListWait,
    .getMetadataKeys = BlockListGetMetadataKeys,
    .getMetadata = BlockListGetMetadata,
};

const char *BlockList_GetErrorText(uint32_t status) {
  return status < std::size(kStatusTexts) ? kStatusTexts[status] : "Unknown error code";
}

uint32_t BlockList_FaultToStatus(const std::exception &exception) {
  const Oskan::Type *fault = Oskan::FaultTypeOf(exception);
  for (const auto &[type, mapped] : kFaultStatuses) {
    if (fault == type) {
      return mapped;
    }
  }
  return BLOCKLIST_FAIL;
}

uint32_t BlockList_ExceptionToError(const std::exception &exception) {
  uint32_t status = BlockList_FaultToStatus(exception);
  // Without a global state there is no logger: the status still goes back, unlogged.
  Ref<RpcGlobalState> state;
  try {
    state = EnsureGlobalState();
  } catch (const std::exception &) {
    return status;
  }
  const Ref<Tandrel::Service::Logger> &logger = state->GetLogger();
  if (logger->GetLevel() >= Tandrel::Service::kLogWarning) {
    std::string text;
    HeskSdkClient::ExceptionToMessage(exception, text);
    Tandrel::Service::LogInternal(logger, Tandrel::Service::kLogWarning, text);
  }
  return status;
}

namespace rpcOskan {

void SetDiskMapOpener(DiskMapOpener opener) {
  std::lock_guard<std::mutex> hold(gStateLock);
  gOpener = opener;
}

}  // namespace rpcOskan
