/*
 * The hot-add object: requests for the manager (hot-add and hot-remove), the attempt loop with
 * its one retry, the stub descriptors of the attached disks and the answers about them.
 */
#include "zubLib/scsiHotAdd.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "featureState/featureState.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "kestor/kestor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorError.h"
#include "kestor/kestorMisc.h"
#include "kestor/createType.h"
#include "zubLib/hostFaults.h"
#include "zubLib/hotAddInt.h"
#include "zubLib/nfcUtil.h"
#include "zubLib/sourceValidation.h"
#include "zubLib/stubMetadata.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::DiskKey;
using HeskSdkClient::DiskMap;
using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using HeskSdkClient::Snapshot::BackupInfo;
using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::MessageFormatter::ASPrint;
using Tandrel::Service::LogInternal;

namespace {

constexpr int64_t kReloadPauseMicros = 30000000;
constexpr int kReloadAttempts = 21;

std::string IdOf(const Ref<Oskan::MoRef> &ref) {
  return ref ? ref->GetId() : "NULL";
}

template <typename Stub>
std::string IdOf(const Ref<Stub> &stub) {
  return stub ? stub->GetMoRef()->GetId() : "NULL";
}

std::string NameOf(const Ref<Qiv::VirtualMachine> &vm) {
  try {
    return vm ? vm->GetName() : std::string();
  } catch (const std::exception &) {
    return std::string();
  }
}

void SetDiskMode(const Ref<DataObject> &backing, const std::string &mode) {
  if (!backing) {
    return;
  }
  for (const char *kind : {"VirtualDiskSparseVer1BackingInfo", "VirtualDiskSparseVer2BackingInfo",
                           "VirtualDiskFlatVer1BackingInfo", "VirtualDiskFlatVer2BackingInfo",
                           "VirtualDiskRawDiskMappingVer1BackingInfo"}) {
    if (IsOfKind(backing->GetType(), kind)) {
      backing->Set("diskMode", Value(mode));
      return;
    }
  }
}

bool SameDisk(const DiskKey &a, const DiskKey &b) {
  return a.adapterType == b.adapterType && a.bus == b.bus && a.unit == b.unit && a.extra == b.extra;
}

/* Whether the descriptor at `path` has an extent line naming `device`. */
bool StubLinksTo(const std::string &path, const std::string &device) {
  FileIODesc file;
  FileIO_ResetDesc(&file);
  if (FileIO_OpenPath(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) !=
      FILEIO_SUCCESS) {
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t actual = 0;
  // Stub descriptors are a few hundred bytes; a larger file is no stub of ours.
  while (text.size() < (1u << 16) &&
         FileIO_ReadBytes(&file, buffer, sizeof buffer, &actual) == FILEIO_SUCCESS && actual > 0) {
    text.append(buffer, actual);
  }
  FileIO_CloseDesc(&file);
  const std::string quoted = "\"" + device + "\"";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if ((line.starts_with("RW ") || line.starts_with("RDONLY ")) &&
        line.find(quoted) != std::string::npos) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

class ScsiHotAddImpl : public HotAddRequester, public virtual ScsiHotAdd {
 public:
  ScsiHotAddImpl(const Ref<RpcConnection> &connection, bool withNfcSession, bool parallel)
      : HotAddRequester(connection), withNfcSession_(withNfcSession) {
    // Held counted: an object outlives the manager's shutdown with a manager that refuses it.
    manager_ = Ref<HotAddMgr>(GetHotAddMgr(connection, parallel));
  }

  void HotAdd(const Ref<Qiv::VirtualMachine> &proxy, const Ref<BackupInfo> &info,
              const std::string &diskPath, const std::string &baseDirectory,
              bool readOnly) override;
  void HotRemove(const Ref<Qiv::VirtualMachine> &proxy, const Ref<Qiv::VirtualMachine> &vm,
                 const Ref<Oskan::MoRef> &snapshot, const std::string &diskPath,
                 const std::string &baseDirectory) override;
  void GetDiskToken(const DiskKey &key, std::string &token) override;
  bool IsDiskAttached(const std::string &diskPath) override;
  bool HasDisks() override { return !dstMap_.empty(); }
  void UpdateCachedMetadata(const Ref<Qiv::VirtualMachine> &vm, const Ref<Oskan::MoRef> &snapshot,
                            const std::string &diskPath) override;
  /* Metadata is written back only by objects that read it over HTTP. */
  void WriteBackMetadata(const Ref<Qiv::VirtualMachine> &vm, const Ref<Oskan::MoRef> & /*snapshot*/,
                         const std::string &diskPath) override {
    if (!withNfcSession_ && !diskPath.empty()) {
      HotAdd::WriteBackMetadata(connection_, vm->GetMoRef(), diskPath, changedMetadata_);
    }
  }

 private:
  Ref<Tandrel::Service::Logger> Log() const { return connection_->GetLogger(); }
  void SetStubDirectory(const std::string &baseDirectory) {
    stubDirectory_ = baseDirectory + "\\SprxStubs";
  }
  void AddDisks(const Ref<BackupInfo> &info, const std::string &diskPath, bool readOnly);
  void ScheduleRemoval(const DiskMap &proxyDisks, const Ref<Qiv::VirtualMachine> &vm,
                       const std::string &diskPath, const Ref<Oskan::MoRef> &snapshot,
                       std::vector<Ref<DataObject>> &changes);
  bool CheckDisksAttached(const Ref<Qiv::VirtualMachine> &proxy, const BackupInfo &source);
  void CreateStubs();
  bool CreateStubDescriptor(HotAddDiskRecord &record);
  void DeleteStubs(const std::string &diskPath);
  void ReadProxyInfo(bool checkModes) {
    HeskSdkClient::Snapshot::CreateBackupInfo(connection_, proxyVm_, nullptr, checkModes,
                                              proxyInfo_);
  }

  Ref<HotAddMgr> manager_;
  Ref<Qiv::VirtualMachine> proxyVm_;
  Ref<Qiv::VirtualMachine> vm_;
  std::vector<HotAddDiskRecord> dstMap_;
  std::string stubDirectory_;
  Ref<BackupInfo> proxyInfo_;
  ControllerMap controllers_;
  MetadataCache metadataCache_;
  std::vector<HotAddDiskRecord> changedMetadata_;
  const bool withNfcSession_;
  bool readOnly_ = false;
};

}  // namespace

/* ---- Finding disks ------------------------------------------------------------------------- */

bool FindDiskByFileName(const DiskMap &disks, const std::string &name, bool followParents,
                        Ref<DataObject> *parent) {
  for (const auto &[key, files] : disks) {
    if (files.empty()) {
      continue;
    }
    if (files.front().path == name) {
      return true;
    }
    if (!followParents || !files.front().disk) {
      continue;
    }
    for (Ref<DataObject> backing = FieldObject(*files.front().disk, "backing"); backing;) {
      backing = ParentBackingOf(*backing);
      if (!backing) {
        break;
      }
      const Value &fileName = backing->Get("fileName");
      if (fileName.GetKind() == Value::Kind::kString && fileName.AsString() == name) {
        if (parent != nullptr) {
          *parent = backing;
        }
        return true;
      }
    }
  }
  return false;
}

/* ---- Device changes ------------------------------------------------------------------------ */

void BuildDeviceSpec(const DataObject &disk, int32_t controllerKey, int32_t unitNumber, bool adding,
                     bool readOnly, const Ref<DataObject> &backing,
                     const Ref<Tandrel::Service::Logger> &logger, Ref<DataObject> &spec) {
  Ref<DataObject> copy = DeepCopy(disk);
  copy->Set("controllerKey", Value(controllerKey));
  copy->Set("unitNumber", Value(unitNumber));
  copy->Set("deviceInfo", Value());
  const Value &backingName = backing ? backing->Get("fileName") : Value();
  LogInternal(logger, 32,
              "Building device spec for disk %1, controllerKey = %2, target = %3 (op = %4)",
              backingName.GetKind() == Value::Kind::kString ? backingName.AsString() : "<empty>",
              controllerKey, unitNumber, adding ? 0 : 1);
  copy->Set("shares", Value());
  copy->Set("storageIOAllocation", Value());
  if (adding) {
    copy->Set("key", Value(-100 - controllerKey - unitNumber));
    if (backing) {
      copy->Set("backing", Value(DeepCopy(*backing)));
    }
    if (readOnly) {
      SetDiskMode(FieldObject(*copy, "backing"), "independent_nonpersistent");
    }
  }
  Ref<DataObject> connectable = Tandrel::MakeRef<DataObject>(kConnectInfoType);
  connectable->Set("startConnected", Value(true));
  connectable->Set("allowGuestControl", Value(false));
  connectable->Set("connected", Value(true));
  copy->Set("connectable", Value(connectable));
  if (Ref<DataObject> own = FieldObject(*copy, "backing"); own && HasBackingUuid(*own)) {
    own->Set("uuid", Value());
  }
  Ref<DataObject> change = Tandrel::MakeRef<DataObject>(kDeviceSpecType);
  change->Set("operation", Value(adding ? "add" : "remove"));
  change->Set("device", Value(copy));
  if (adding && *FeatureStateLib_Lockfen.load()) {
    Ref<DataObject> keyId = HeskSdkClient::GetDiskBackingKeyId(copy);
    if (keyId) {
      LogInternal(logger, 32, "%1: the mounting disk is encrypted.",
                  "ZubLib::HotAdd::ScsiHotAddImpl::BuildDeviceSpec");
      Ref<DataObject> crypto = Tandrel::MakeRef<DataObject>(kCryptoRegisterType);
      crypto->Set("cryptoKeyId", Value(keyId));
      Ref<DataObject> backingSpec = Tandrel::MakeRef<DataObject>(kBackingSpecType);
      backingSpec->Set("crypto", Value(crypto));
      change->Set("backing", Value(backingSpec));
    }
  }
  spec = change;
}

/* ---- Stub names ---------------------------------------------------------------------------- */

std::string StubName(const HotAddDiskRecord &record) {
  std::string datastore;
  std::string relative;
  const std::string malformed = "Malformed datastore path: " + record.diskPath;
  if (!HeskSdkClient::SplitDatastorePath(record.diskPath, datastore, relative) ||
      !record.diskPath.starts_with("[")) {
    throw HeskSdkException(malformed);
  }
  char *base = nullptr;
  File_SplitVolDirBase(relative.c_str(), nullptr, nullptr, &base);
  std::string name = base != nullptr ? base : "";
  free(base);
  // The name lands inside the stub directory: server text must not make it a path of its own.
  bool plain = !name.empty() && name != "." && name != "..";
  for (unsigned char c : name) {
    plain = plain && c >= 0x20 && c != 0x7F && c != ':' && c != '\\' && c != '/';
  }
  if (!plain) {
    throw HeskSdkException(malformed);
  }
  if (!record.controller) {
    throw HeskSdkException(malformed);
  }
  return record.controller->MakeLinkName(name, record.key.bus, record.key.unit, record.key.extra);
}

/* ---- The object ---------------------------------------------------------------------------- */

Ref<ScsiHotAdd> CreateScsiHotAdd(const Ref<RpcConnection> &connection, bool withNfcSession,
                                 bool parallel) {
  return Tandrel::MakeRef<ScsiHotAddImpl>(connection, withNfcSession, parallel);
}

void ScsiHotAddImpl::AddDisks(const Ref<BackupInfo> &info, const std::string &diskPath,
                              bool readOnly) {
  if (!FindDiskByFileName(info->disks, diskPath, true, nullptr) ||
      HotAdd_HostFaultEnabled(kHostFaultNotInHierarchy)) {
    throw HeskSdkException(ASPrint("disk %1 not present in hierarchy", diskPath));
  }
  HotAddItem item;
  item.requester = this;
  item.records = &dstMap_;
  item.backupInfo = info.Get();
  item.readOnly = readOnly;
  for (const auto &[key, files] : info->disks) {
    const HeskSdkClient::DiskFile *match = nullptr;
    for (const HeskSdkClient::DiskFile &file : files) {
      if (file.path == diskPath) {
        match = &file;
        break;
      }
    }
    if (match == nullptr || !match->disk) {
      continue;
    }
    std::map<std::string, std::string> &cached = metadataCache_[MetadataCacheKey(key, match->path)];
    std::string uuid;
    auto known = cached.find("uuid");
    if (known != cached.end()) {
      uuid = KeepHexDigits(known->second);
    } else {
      Ref<DataObject> backing = FieldObject(*match->disk, "backing");
      const Value &value = backing && HasBackingUuid(*backing) ? backing->Get("uuid") : Value();
      if (value.GetKind() == Value::Kind::kString) {
        uuid = KeepHexDigits(value.AsString());
      }
      cached["uuid"] = uuid;
    }
    LogInternal(Log(), 32, "AddDisks: attempting hot-add of disk \"%1\".", match->path);
    HotAddDiskRecord record;
    record.key = key;
    record.diskPath = match->path;
    record.uuid = uuid;
    record.readOnly = readOnly;
    dstMap_.push_back(record);
    Ref<DataObject> change;
    BuildDeviceSpec(*match->disk, -1, -1, true, readOnly, nullptr, Log(), change);
    item.changes.push_back(change);
  }
  if (item.changes.empty()) {
    throw HeskSdkException(ASPrint("disk %1 not present in hierarchy", diskPath));
  }
  ClearResult();
  manager_->Enqueue(item);
  WaitForResult();
}

void ScsiHotAddImpl::HotAdd(const Ref<Qiv::VirtualMachine> &proxy, const Ref<BackupInfo> &info,
                            const std::string &diskPath, const std::string &baseDirectory,
                            bool readOnly) {
  readOnly_ = readOnly;
  proxyVm_ = proxy;
  vm_ = info->vm;
  LogInternal(Log(), 32,
              "Hot-adding the following disks of VM \"%1\"(%2), Snapshot \"%3\", Read-Only: %4.",
              NameOf(vm_), IdOf(vm_), IdOf(info->snapshot), readOnly ? "True" : "False");
  ReadProxyInfo(false);
  ValidateSourceDisks(connection_, proxy, proxyInfo_->vmPathName, vm_, info->disks);
  if (!FindDiskByFileName(info->disks, diskPath, true, nullptr) ||
      HotAdd_HostFaultEnabled(kHostFaultNotInHierarchy)) {
    throw HeskSdkException(ASPrint("disk %1 not present in hierarchy", diskPath));
  }
  if (withNfcSession_) {
    CacheSprxMetadata(connection_, vm_->GetMoRef(), info->disks, metadataCache_);
  } else {
    CacheSprxMetadataOverHttp(connection_, vm_->GetMoRef(), info->disks, metadataCache_);
  }
  const Ref<Oskan::MoRef> snapshot = info->snapshot ? info->snapshot->GetMoRef() : nullptr;
  for (int attempt = 1;; attempt++) {
    Lock();
    faultFlags_ = 0;
    Unlock();
    SetStubDirectory(baseDirectory);
    if (!File_MakeDirTree(stubDirectory_.c_str(), nullptr)) {
      throw HeskSdkException("Cannot create SPRX Meta file dir.");
    }
    AddDisks(info, diskPath, readOnly);
    Lock();
    const bool success = success_ && !HotAdd_HostFaultEnabled(kHostFaultHotAdd);
    const std::string message = message_;
    const uint32_t flags = faultFlags_;
    Unlock();
    if (success) {
      break;
    }
    std::erase_if(dstMap_, [](const HotAddDiskRecord &record) { return record.target < 0; });
    LogInternal(Log(), 32, "SCSI hot-add failed for VM \"%1\"(%2).", NameOf(vm_), IdOf(vm_));
    bool attached = (flags & kFaultHostCommunication) == 0 || CheckDisksAttached(proxy, *info);
    if (attached) {
      HotRemove(proxy, vm_, snapshot, diskPath, baseDirectory);
    }
    if ((flags & (kFaultNotHealthy | kFaultNotOffline)) == 0) {
      throw HeskSdkException(message);
    }
    if (attempt == 2) {
      LogInternal(Log(), 32, "SCSI hot-add retry still failed for VM \"%1\"(%2).", NameOf(vm_),
                  IdOf(vm_));
      throw HeskSdkException(message);
    }
    LogInternal(Log(), 32, "Will retry SCSI hot-add for VM \"%1\"(%2).", NameOf(vm_), IdOf(vm_));
  }
  CreateStubs();
  LogInternal(Log(), 32, "SCSI hot-add was successful for VM \"%1\"(%2).", NameOf(vm_), IdOf(vm_));
}

void ScsiHotAddImpl::CreateStubs() {
  LogInternal(Log(), 16, "Creating dir %1.", stubDirectory_);
  std::vector<const HotAddDiskRecord *> created;
  for (HotAddDiskRecord &record : dstMap_) {
    if (CreateStubDescriptor(record)) {
      created.push_back(&record);
    }
  }
  // A stub that already linked to its device keeps its metadata.
  for (const HotAddDiskRecord *record : created) {
    SetLinkMetadata(metadataCache_, *record, Log());
  }
}

void ScsiHotAddImpl::UpdateCachedMetadata(const Ref<Qiv::VirtualMachine> & /*vm*/,
                                          const Ref<Oskan::MoRef> & /*snapshot*/,
                                          const std::string &diskPath) {
  if (withNfcSession_ || diskPath.empty()) {
    return;
  }
  auto found = std::find_if(dstMap_.begin(), dstMap_.end(),
                            [&](const HotAddDiskRecord &r) { return r.diskPath == diskPath; });
  if (found == dstMap_.end()) {
    throw HeskSdkException("Could not find the disk hot-added");
  }
  RecordChangedMetadata(metadataCache_, *found, changedMetadata_, Log());
}

bool ScsiHotAddImpl::CreateStubDescriptor(HotAddDiskRecord &record) {
  record.localPath = stubDirectory_ + "\\" + StubName(record);
  if (File_PathExists(record.localPath.c_str())) {
    if (StubLinksTo(record.localPath, record.deviceName)) {
      return false;
    }
    // A stub of another device (left from an earlier attachment) would hand out the wrong disk.
    File_RemoveFile(record.localPath.c_str());
  }
  KestorCreateParam param = {};
  param.adapterType = KESTOR_ADAPTER_LSILOGIC;
  param.createType = CREATETYPE_FULL_DEVICE;
  param.descriptorPath = record.localPath.c_str();
  param.device = record.deviceName.c_str();
  // The library's start is counted: this holds it for the create whoever else started it.
  if (!Kestor_InitLibrary()) {
    throw HeskSdkException("Could not create kestor link for device " + record.deviceName +
                           ". Reason: " + Kestor_ErrorText(KESTOR_NOINIT));
  }
  KestorError error = Kestor_Create(&param, nullptr, nullptr);
  Kestor_Exit();
  if ((error & 0xFF) != 0) {
    throw HeskSdkException("Could not create kestor link for device " + record.deviceName +
                           ". Reason: " + Kestor_ErrorText(error));
  }
  return true;
}

void ScsiHotAddImpl::DeleteStubs(const std::string &diskPath) {
  if (diskPath.empty()) {
    if (!File_RemoveTree(stubDirectory_.c_str())) {
      throw HeskSdkException("Could not remove temp. directory.");
    }
    return;
  }
  for (const HotAddDiskRecord &record : dstMap_) {
    if (record.diskPath == diskPath && File_PathExists(record.localPath.c_str()) &&
        File_RemoveFile(record.localPath.c_str()) == 0) {
      LogInternal(Log(), 16, "Deleted Sprx descriptor file %1", record.localPath);
      break;
    }
  }
  if (File_RemoveEmptyDir(stubDirectory_.c_str())) {
    LogInternal(Log(), 16, "Deleted SprxStub directory - %1", stubDirectory_);
  }
}

void ScsiHotAddImpl::ScheduleRemoval(const DiskMap &proxyDisks, const Ref<Qiv::VirtualMachine> &vm,
                                     const std::string &diskPath, const Ref<Oskan::MoRef> &snapshot,
                                     std::vector<Ref<DataObject>> &changes) {
  changes.clear();
  LogInternal(Log(), 16, "Will remove all disks belonging to VM \"%1\"(%2), Snapshot \"%3\".",
              NameOf(vm), IdOf(vm), IdOf(snapshot));
  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(connection_, vm, snapshot, false, info);
  manager_->GetControllers(proxyVm_, controllers_);
  std::vector<int32_t> scheduledDevices;
  for (const auto &[key, files] : proxyDisks) {
    for (const HeskSdkClient::DiskFile &file : files) {
      if (!FindDiskByFileName(info->disks, file.path, true, nullptr) ||
          (!diskPath.empty() && file.path != diskPath)) {
        LogInternal(Log(), 32, "Not scheduling disk \"%1\" for removal at this time. (%2)",
                    file.path, diskPath);
        continue;
      }
      auto controller = controllers_.find(key.controllerKey);
      if (controller == controllers_.end() || !file.disk) {
        LogInternal(Log(), 32, "Not scheduling disk \"%1\" for removal at this time. (%2)",
                    file.path, diskPath);
        continue;
      }
      // One remove per device, however many of its chain's files match.
      const int32_t deviceKey = OptionalInt(*file.disk, "key").value_or(INT32_MIN);
      if (std::find(scheduledDevices.begin(), scheduledDevices.end(), deviceKey) !=
          scheduledDevices.end()) {
        continue;
      }
      scheduledDevices.push_back(deviceKey);
      LogInternal(Log(), 16, "Disk \"%1\" at SCSI %2:%3 is scheduled for removal.", file.path,
                  key.bus, key.unit);
      int32_t guestBus = -1;
      int32_t guestTarget = -1;
      controller->second->GetGuestAddress(key.unit, guestBus, guestTarget);
      LogInternal(Log(), 32, "Found hba |%1|, adapterId: %2, target: %3 [i->first._adapterId: %4]",
                  controller->second->ToString(), guestBus, guestTarget, key.bus);
      auto found = std::find_if(dstMap_.begin(), dstMap_.end(),
                                [&](const HotAddDiskRecord &r) { return r.diskPath == file.path; });
      if (found == dstMap_.end()) {
        HotAddDiskRecord record;
        record.key = key;
        record.diskPath = file.path;
        dstMap_.push_back(record);
        found = dstMap_.end() - 1;
      }
      // The proxy's view is the truth of where the disk sits now.
      found->controller = controller->second;
      found->controllerKey = key.controllerKey;
      found->guestBus = guestBus;
      found->target = guestTarget;
      Ref<DataObject> change;
      BuildDeviceSpec(*file.disk, key.controllerKey, key.unit, false, false, nullptr, Log(),
                      change);
      changes.push_back(change);
    }
  }
}

void ScsiHotAddImpl::HotRemove(const Ref<Qiv::VirtualMachine> &proxy,
                               const Ref<Qiv::VirtualMachine> &vm,
                               const Ref<Oskan::MoRef> &snapshot, const std::string &diskPath,
                               const std::string &baseDirectory) {
  proxyVm_ = proxy;
  vm_ = vm;
  SetStubDirectory(baseDirectory);
  LogInternal(Log(), 32, "SCSI Hot-removing the disks of VM \"%1\"(%2), Snapshot \"%3\".",
              NameOf(vm), IdOf(vm), IdOf(snapshot));
  // Read-only attachments are independent disks: the mode check would hide them.
  ReadProxyInfo(false);
  HotAddItem item;
  item.requester = this;
  item.records = &dstMap_;
  if (snapshot || IdOf(vm) != IdOf(proxy)) {
    ScheduleRemoval(proxyInfo_->disks, vm, diskPath, snapshot, item.changes);
  }
  DeleteStubs(diskPath);
  if (item.changes.empty()) {
    LogInternal(Log(), 32, "No disks to remove for VM \"%1\"(%2)", NameOf(vm), IdOf(vm));
    return;
  }
  ClearResult();
  manager_->Enqueue(item);
  WaitForResult();
  Lock();
  const bool success = success_ && !HotAdd_HostFaultEnabled(kHostFaultHotRemove);
  const std::string message = message_;
  Unlock();
  if (!success) {
    LogInternal(Log(), 32, "SCSI hot-remove failed for VM \"%1\"(%2).", NameOf(vm), IdOf(vm));
    throw HeskSdkException(message);
  }
  for (const Ref<DataObject> &change : item.changes) {
    const std::string fileName = ChangeFileName(*change);
    auto found = std::find_if(dstMap_.begin(), dstMap_.end(),
                              [&](const HotAddDiskRecord &r) { return r.diskPath == fileName; });
    if (found != dstMap_.end()) {
      dstMap_.erase(found);
    }
  }
  LogInternal(Log(), 32, "SCSI hot-remove was successful for VM \"%1\"(%2).", NameOf(vm), IdOf(vm));
}

void ScsiHotAddImpl::GetDiskToken(const DiskKey &key, std::string &token) {
  token.clear();
  for (const HotAddDiskRecord &record : dstMap_) {
    if (SameDisk(record.key, key)) {
      token = record.localPath;
      break;
    }
  }
  LogInternal(Log(), 64, "Disk resolves to >>%1<<", token);
}

bool ScsiHotAddImpl::IsDiskAttached(const std::string &diskPath) {
  Ref<Qiv::VirtualMachine> self;
  connection_->GetSelfVm(self);
  if (!self) {
    return false;
  }
  Ref<BackupInfo> proxy;
  // Read-only attachments are independent disks: the mode check would hide them.
  HeskSdkClient::Snapshot::CreateBackupInfo(connection_, self, nullptr, false, proxy);
  return FindDiskByFileName(proxy->disks, diskPath, false, nullptr);
}

bool ScsiHotAddImpl::CheckDisksAttached(const Ref<Qiv::VirtualMachine> &proxy,
                                        const BackupInfo &source) {
  int failures = 0;
  for (;;) {
    HotAdd_Sleep(kReloadPauseMicros);
    try {
      Ref<DataObject> ticket;
      NfcUtil::GetVmTicket(connection_, proxy->GetMoRef(), ticket);
      LogInternal(Log(), 16, "Got ticket \"%1\"", "****");
      proxy->Invoke("Reload");
      LogInternal(Log(), 16, "State for VM \"%1\" reloaded", IdOf(proxy));
      break;
    } catch (const std::exception &) {
      LogInternal(Log(), 4, "Data for VM \"%1\" unavailable (attempt %2)", IdOf(proxy), failures);
      if (++failures >= kReloadAttempts) {
        break;
      }
    }
  }
  Ref<BackupInfo> current;
  HeskSdkClient::Snapshot::CreateBackupInfo(connection_, proxy, nullptr, false, current);
  for (const auto &[key, files] : source.disks) {
    for (const HeskSdkClient::DiskFile &file : files) {
      if (FindDiskByFileName(current->disks, file.path, false, nullptr)) {
        return true;
      }
    }
  }
  LogInternal(Log(), 4, "Hot remove attempt %1 detected no drives", failures);
  return false;
}

}  // namespace ZubLib::HotAdd
