/*
 * The management API's types over the managed-object library (oskan.h): the stubs of the managed
 * objects the client calls, the API's fault classes and the data-object types it reads. Data
 * objects are read by field (docs/soapWireFormat.md lists the fields).
 *
 * Qiv::InitTypes must have run before a stub adapter decodes an answer, so that the answer's
 * type names find these types; the transport's start-up and the tests call it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskan/oskan.h"

namespace Qiv {

/* Registers the API's managed, data-object and fault types; once per process, race-free. */
void InitTypes();

/* Task states as TaskInfo.state reads ("queued", "running", "success", "error"). */
enum TaskState : int32_t {
  kTaskStateUnset = -1,
  kTaskQueued = 0,
  kTaskRunning = 1,
  kTaskSuccess = 2,
  kTaskError = 3,
};
/* The state of a TaskInfo data object; kTaskStateUnset when it has none or an unknown one. */
int32_t GetTaskState(const Oskan::DataObject &taskInfo);

/* Each stub method is one server call (wire method name in the comment where it differs). */

class ServiceInstance : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* RetrieveServiceContent: a ServiceContent. */
  Tandrel::Ref<Oskan::DataObject> RetrieveContent() const;
};

class SessionManager : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Each login gives a UserSession. */
  Tandrel::Ref<Oskan::DataObject> Login(const std::string &userName, const std::string &password,
                                        const std::optional<std::string> &locale) const;
  /* An SSPIChallenge fault carries the next challenge in its field "base64Token". */
  Tandrel::Ref<Oskan::DataObject> LoginBySSPI(const std::string &base64Token,
                                              const std::optional<std::string> &locale) const;
  Tandrel::Ref<Oskan::DataObject> LoginExtension(
      const std::string &extensionKey, const std::optional<std::string> &locale,
      const std::optional<std::string> &credential) const;
  Tandrel::Ref<Oskan::DataObject> ImpersonateUser(const std::string &userName,
                                                  const std::optional<std::string> &locale) const;
  bool SessionIsActive(const std::string &sessionId, const std::string &userName) const;
  void Logout() const;
};

class Task : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Property "info": a TaskInfo (state, error, result). */
  Tandrel::Ref<Oskan::DataObject> GetInfo() const;
  void CancelTask() const;
};

class VirtualMachine : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Properties; each null when the server has none. */
  Tandrel::Ref<Oskan::DataObject> GetConfig() const;
  Tandrel::Ref<Oskan::DataObject> GetFileMap() const;
  Tandrel::Ref<Oskan::DataObject> GetSummary() const;
  Tandrel::Ref<Oskan::DataObject> GetSnapshot() const;
  Tandrel::Ref<Oskan::DataObject> GetRuntime() const;
  std::string GetName() const;
  /* CreateSnapshotTask: the task's reference. */
  Tandrel::Ref<Oskan::MoRef> CreateSnapshot(const std::string &name,
                                            const std::optional<std::string> &description,
                                            bool memory, bool quiesce) const;
};

namespace Vm {
class Snapshot : public Oskan::ManagedObject {
 public:
  /* Wire type "VirtualMachineSnapshot". */
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  Tandrel::Ref<Oskan::DataObject> GetConfig() const;
  /* RemoveSnapshotTask. */
  Tandrel::Ref<Oskan::MoRef> RemoveSnapshot(bool removeChildren,
                                            const std::optional<bool> &consolidate) const;
};
}  // namespace Vm

/* Any object of the inventory tree (machine, folder, datacenter, ...), by its base type. */
class ManagedEntity : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Property "parent": the folder or datacenter above; null at the root folder. */
  Tandrel::Ref<Oskan::MoRef> GetParent() const;
  /* Property "name". */
  std::string GetName() const;
};

class Folder : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  Oskan::DataArray<Oskan::MoRef> GetChildEntity() const;
};

class Datacenter : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  Tandrel::Ref<Oskan::MoRef> GetVmFolder() const;
  Tandrel::Ref<Oskan::MoRef> GetHostFolder() const;
};

class ComputeResource : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  Tandrel::Ref<Oskan::MoRef> GetResourcePool() const;
};

class ResourcePool : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Property "resourcePool": the child pools. */
  Oskan::DataArray<Oskan::MoRef> GetResourcePool() const;
  Oskan::DataArray<Oskan::MoRef> GetVm() const;
};

class SearchIndex : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* The finders give null (or an empty array) when nothing matches. */
  Tandrel::Ref<Oskan::MoRef> FindByUuid(const Tandrel::Ref<Oskan::MoRef> &datacenter,
                                        const std::string &uuid, bool vmSearch,
                                        const std::optional<bool> &instanceUuid) const;
  Oskan::DataArray<Oskan::MoRef> FindAllByUuid(const Tandrel::Ref<Oskan::MoRef> &datacenter,
                                               const std::string &uuid, bool vmSearch,
                                               const std::optional<bool> &instanceUuid) const;
  Tandrel::Ref<Oskan::MoRef> FindByIp(const Tandrel::Ref<Oskan::MoRef> &datacenter,
                                      const std::string &ip, bool vmSearch) const;
  Oskan::DataArray<Oskan::MoRef> FindAllByIp(const Tandrel::Ref<Oskan::MoRef> &datacenter,
                                             const std::string &ip, bool vmSearch) const;
  Tandrel::Ref<Oskan::MoRef> FindByDatastorePath(const Tandrel::Ref<Oskan::MoRef> &datacenter,
                                                 const std::string &path) const;
};

class Datastore : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Property "summary": a DatastoreSummary (field "type"). */
  Tandrel::Ref<Oskan::DataObject> GetSummary() const;
  /* Property "info": a DatastoreInfo (fields "name", "maxFileSize" in bytes). */
  Tandrel::Ref<Oskan::DataObject> GetInfo() const;
};

/*
 * The management server's NFC service. Each ticket method gives an NfcTicket: `host` (opt),
 * `port` (opt int), `sslThumbprint` (opt), `service` ("zela-nfc" or "nfc") and `sessionId`, the
 * one-time id the host's authentication daemon accepts. `hostName` is left unset by this client.
 */
class NfcService : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* A ticket for the files of one virtual disk, named by its device key. */
  Tandrel::Ref<Oskan::DataObject> GetVmFileTicket(const Tandrel::Ref<Oskan::MoRef> &vm,
                                                  int32_t diskKey,
                                                  const std::optional<std::string> &hostName) const;
  /* A ticket for the machine's files. */
  Tandrel::Ref<Oskan::DataObject> GetVmTicket(const Tandrel::Ref<Oskan::MoRef> &vm,
                                              const std::optional<std::string> &hostName) const;
};

class HostSystem : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
  /* Property "summary": a HostListSummary (config.product: name, version). */
  Tandrel::Ref<Oskan::DataObject> GetSummary() const;
  /* Property "datastore": the datastores the host mounts. */
  Oskan::DataArray<Oskan::MoRef> GetDatastore() const;
};

namespace Host {

/*
 * A disk's block map as the server describes it (HostDiskBlockInfo): the disk's size in bytes,
 * its sector size, optionally its block size and the bytes this answer maps from its start
 * offset, and the mappings, one per LUN name, each with its extents.
 */
struct DiskBlockInfo {
  struct Extent {
    int64_t diskOffset = 0;
    int64_t lunOffset = 0;
    int64_t length = 0;
    /* Tri-state: 1 true, 0 false, -1 not given. */
    int8_t readOnly = -1;
    int8_t lazyZero = -1;
  };
  struct Mapping {
    std::string name;
    std::vector<Extent> extents;
    const std::vector<Extent> &GetExtent() const { return extents; }
  };

  int64_t size = 0;
  int32_t sectorSize = 0;
  std::optional<int32_t> blockSize;
  std::optional<int64_t> mappedLength;
  std::vector<Mapping> map;

  const std::vector<Mapping> &GetMap() const { return map; }
  /* Reads the data object; throws Tandrel::Exception when a field has another kind. */
  static DiskBlockInfo FromObject(const Oskan::DataObject &object);
};

/* The server's disk manager: leases on the disks of snapshots. */
class DiskManager : public Oskan::ManagedObject {
 public:
  /* Wire type "HostDiskManager". */
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;

  /* One lease (wire type "HostDiskLease"). */
  class Lease : public Oskan::ManagedObject {
   public:
    static const Oskan::ManagedType kType;
    using ManagedObject::ManagedObject;
    /* RenewDiskLease. */
    void Renew() const;
    /* ReleaseDiskLease. */
    void Release() const;
    /* AllocateDiskBlocks: the block information of the blocks allocated. */
    DiskBlockInfo AllocateBlocks(int64_t firstBlock, int32_t count, bool fill) const;
    /* ClearDiskLazyZero. */
    void ClearLazyZero(int64_t firstBlock, int32_t count) const;
    /* QueryDiskBlockMap: the block map from the byte offset on. */
    DiskBlockInfo QueryBlockMap(int64_t offset, int64_t length) const;
  };

  /* What a lease request answers (HostDiskLeaseInfo). */
  struct LeaseInfo {
    Tandrel::Ref<Oskan::MoRef> lease;
    DiskBlockInfo blockInfo;
    int32_t leaseTimeSeconds = 0;
    /* The descriptor entries: a key and a value of any kind each. */
    std::vector<std::pair<std::string, Oskan::Value>> ddbOption;
    const std::vector<std::pair<std::string, Oskan::Value>> &GetDdbOption() const {
      return ddbOption;
    }
  };

  /* AcquireDiskLeaseEx; servers that lack it answer the fault MethodNotFound. */
  LeaseInfo AcquireLease(const Tandrel::Ref<Oskan::MoRef> &snapshot, const std::string &diskPath,
                         bool readOnly) const;
  /* AcquireDiskLease: the older request, always read-only. */
  LeaseInfo AcquireLeaseLegacy(const Tandrel::Ref<Oskan::MoRef> &snapshot,
                               const std::string &diskPath) const;
  /* RenewAllDiskLeases: every lease of the calling session. */
  void RenewAll() const;
};

}  // namespace Host

/* The API's fault classes (wire type names as here). */
namespace Fault {
extern const Oskan::Type QivFault;  // derives from MethodFault; the base of those below
extern const Oskan::Type AlreadyExists;
extern const Oskan::Type ApplicationQuiesceFault;
extern const Oskan::Type ConcurrentAccess;
extern const Oskan::Type FileFault;
extern const Oskan::Type FileNotFound;  // FileFault; field "file"
extern const Oskan::Type FilesystemQuiesceFault;
extern const Oskan::Type HttpFault;         // fields "statusCode" (int), "statusText"
extern const Oskan::Type InvalidDatastore;  // field "name"
extern const Oskan::Type InvalidDatastorePath;  // InvalidDatastore; field "datastorePath"
extern const Oskan::Type CannotAccessFile;      // FileFault; field "file"
extern const Oskan::Type FileNotWritable;       // FileFault; field "file"
extern const Oskan::Type OutOfBounds;           // field "argumentName"
extern const Oskan::Type InvalidLogin;
extern const Oskan::Type InvalidState;  // the machine is in no state for the operation
extern const Oskan::Type LeaseFault;
extern const Oskan::Type NoPermission;
extern const Oskan::Type NotSupportedHost;  // fields "productName", "productVersion" (optional)
extern const Oskan::Type SSPIChallenge;     // field "base64Token"
}  // namespace Fault

}  // namespace Qiv
