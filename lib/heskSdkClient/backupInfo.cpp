/* Backup information of a virtual machine: its files, disks and the disks' backing chains. */
#include "heskSdkClient/backupInfo.h"

#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogVerbose;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::Logger;
using Tandrel::Service::LogInternal;

/* ---- Reading server data ------------------------------------------------------------------ */

[[noreturn]] void ThrowMalformed(const DataObject &object, std::string_view field,
                                 std::string_view what) {
  std::string text = "Malformed server data: the field \"";
  text.append(field).append("\" of a ").append(object.GetType().GetName()).append(" is not ");
  text.append(what).append(".");
  throw HeskSdkException(text);
}

/* Each reads an optional field: nullopt or null when unset, a throw when of another kind. */
std::optional<std::string> OptionalText(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (!value.IsSet()) {
    return std::nullopt;
  }
  if (value.GetKind() != Value::Kind::kString) {
    ThrowMalformed(object, field, "a text");
  }
  return value.AsString();
}

std::optional<int32_t> OptionalInt32(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (!value.IsSet()) {
    return std::nullopt;
  }
  if (value.GetKind() != Value::Kind::kInt || value.AsInt() < std::numeric_limits<int32_t>::min() ||
      value.AsInt() > std::numeric_limits<int32_t>::max()) {
    ThrowMalformed(object, field, "a 32-bit integer");
  }
  return static_cast<int32_t>(value.AsInt());
}

std::optional<bool> OptionalBool(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (!value.IsSet()) {
    return std::nullopt;
  }
  if (value.GetKind() != Value::Kind::kBool) {
    ThrowMalformed(object, field, "a boolean");
  }
  return value.AsBool();
}

Ref<DataObject> OptionalObject(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (!value.IsSet()) {
    return nullptr;
  }
  if (value.GetKind() != Value::Kind::kObject || !value.AsObject()) {
    ThrowMalformed(object, field, "a data object");
  }
  return value.AsObject();
}

const std::vector<Value> *OptionalArray(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (!value.IsSet()) {
    return nullptr;
  }
  if (value.GetKind() != Value::Kind::kArray) {
    ThrowMalformed(object, field, "an array");
  }
  return &value.AsArray();
}

/* Every file backing names its file; one without a name is not a usable answer. */
std::string BackingFileName(const DataObject &backing) {
  std::optional<std::string> fileName = OptionalText(backing, "fileName");
  if (!fileName) {
    ThrowMalformed(backing, "fileName", "set");
  }
  return *fileName;
}

/* A device list entry; anything but a data object is a malformed list. */
const DataObject &DeviceAt(const Value &item) {
  if (item.GetKind() != Value::Kind::kObject || !item.AsObject()) {
    throw HeskSdkException("Malformed server data: a device list entry is not a data object.");
  }
  return *item.AsObject();
}

/* ---- Kinds by type name ------------------------------------------------------------------- */

/* The first of the type and its ancestors whose name the predicate takes, or nullptr. */
template <typename Match>
const Oskan::Type *FindInLineage(const Oskan::Type &type, Match match) {
  for (const Oskan::Type *t = &type; t != nullptr; t = t->GetParent()) {
    if (match(std::string_view(t->GetName()))) {
      return t;
    }
  }
  return nullptr;
}

bool IsOfKind(const Oskan::Type &type, std::string_view name) {
  return FindInLineage(type, [name](std::string_view n) { return n == name; }) != nullptr;
}

enum class BackingKind {
  kNotFile,
  kOtherFile,  // a file backing of none of the disk kinds below
  kSparseVer1,
  kSparseVer2,
  kFlatVer1,
  kFlatVer2,
  kRawDiskMappingVer1,
  kSeSparse,
};

struct BackingKindRow {
  const char *typeName;
  BackingKind kind;
  bool hasKeyId;
};

const BackingKindRow kBackingKinds[] = {
    {"VirtualDiskSparseVer1BackingInfo", BackingKind::kSparseVer1, false},
    {"VirtualDiskSparseVer2BackingInfo", BackingKind::kSparseVer2, true},
    {"VirtualDiskFlatVer1BackingInfo", BackingKind::kFlatVer1, false},
    {"VirtualDiskFlatVer2BackingInfo", BackingKind::kFlatVer2, true},
    {"VirtualDiskRawDiskMappingVer1BackingInfo", BackingKind::kRawDiskMappingVer1, false},
    {"VirtualDiskSeSparseBackingInfo", BackingKind::kSeSparse, true},
};
constexpr const char *kFileBackingType = "VirtualDeviceFileBackingInfo";

const BackingKindRow *FindBackingKindRow(const Oskan::Type &type) {
  const BackingKindRow *row = nullptr;
  FindInLineage(type, [&row](std::string_view name) {
    for (const BackingKindRow &candidate : kBackingKinds) {
      if (name == candidate.typeName) {
        row = &candidate;
        return true;
      }
    }
    return false;
  });
  return row;
}

BackingKind KindOfBacking(const DataObject &backing) {
  if (const BackingKindRow *row = FindBackingKindRow(backing.GetType())) {
    return row->kind;
  }
  return IsOfKind(backing.GetType(), kFileBackingType) ? BackingKind::kOtherFile
                                                       : BackingKind::kNotFile;
}

bool IsDiskBacking(BackingKind kind) {
  return kind != BackingKind::kNotFile && kind != BackingKind::kOtherFile;
}

struct ControllerKindRow {
  const char *typeName;
  int32_t adapterType;
};

/* Tested in this order; the closest ancestor in the table decides. */
const ControllerKindRow kControllerKinds[] = {
    {"VirtualSCSIController", kAdapterScsi}, {"VirtualAHCIController", kAdapterSata},
    {"VirtualIDEController", kAdapterIde},   {"VirtualNVMEController", kAdapterNvme},
    {"VirtualController", kAdapterUnknown},
};

/* The adapter type of a controller device, kAdapterUnknown for another kind; nullopt if none. */
std::optional<int32_t> ControllerAdapterType(const DataObject &device) {
  std::optional<int32_t> adapterType;
  FindInLineage(device.GetType(), [&adapterType](std::string_view name) {
    for (const ControllerKindRow &row : kControllerKinds) {
      if (name == row.typeName) {
        adapterType = row.adapterType;
        return true;
      }
    }
    return false;
  });
  return adapterType;
}

/* ---- Disks -------------------------------------------------------------------------------- */

/* The backing of a disk device, or null. */
Ref<DataObject> DiskBacking(const Ref<DataObject> &disk) {
  return disk ? OptionalObject(*disk, "backing") : nullptr;
}

bool IsObjectStoreType(const std::string &type) {
  return type == "nimbo" || type == "drova";
}

/* Whether each datastore read so far (by reference id) is an object store, for one scan. */
using DatastoreTypes = std::map<std::string, bool>;

/* Whether the backing's datastore is an object store; a failure to tell is logged, and false. */
bool ReadObjectStore(const Ref<Logger> &logger, const DataObject &backing,
                     const std::string &fileName, const Ref<RpcConnection> &session,
                     DatastoreTypes *cache) {
  try {
    const Value &datastore = backing.Get("datastore");
    if (datastore.GetKind() != Value::Kind::kMoRef || !datastore.AsMoRef()) {
      throw HeskSdkException("The disk backing names no datastore.");
    }
    const Ref<Oskan::MoRef> &ref = datastore.AsMoRef();
    if (cache != nullptr) {
      auto known = cache->find(ref->GetId());
      if (known != cache->end()) {
        return known->second;
      }
    }
    Ref<Qiv::Datastore> stub = Oskan::NarrowStub<Qiv::Datastore>(
        ref->GetType().CreateStub(ref, session->GetStubAdapter()));
    Ref<DataObject> summary = stub->GetSummary();
    if (!summary) {
      throw HeskSdkException("The datastore has no summary.");
    }
    bool objectStore = IsObjectStoreType(OptionalText(*summary, "type").value_or(""));
    if (cache != nullptr) {
      cache->emplace(ref->GetId(), objectStore);
    }
    return objectStore;
  } catch (const std::exception &) {
    LogInternal(logger, kLogWarning, "%1: Error getting datastore for %2",
                "HeskSdkClient::Snapshot::GetBackingInfo", fileName);
    return false;
  }
}

bool TakeDisk(const Ref<Logger> &logger, const std::vector<Value> &devices,
              const Ref<DataObject> &disk, bool checkModes, DiskKey &key,
              std::vector<std::string> &files, const Ref<RpcConnection> &session,
              DatastoreTypes *cache) {
  files.clear();
  Ref<DataObject> backing = DiskBacking(disk);
  if (!backing || KindOfBacking(*backing) == BackingKind::kNotFile) {
    throw HeskSdkException("Warning: Encountered a disk not backed by a file or a raw disk map.");
  }
  std::string fileName = BackingFileName(*backing);
  if (checkModes && !CheckDiskMode(logger, backing)) {
    return false;
  }
  std::optional<int32_t> controllerKey = OptionalInt32(*disk, "controllerKey");
  if (!controllerKey) {
    LogInternal(logger, kLogWarning,
                "Disk %1 is not attached to any contoller in the VM. Ignoring it.", fileName);
    return false;
  }
  key.controllerKey = *controllerKey;
  FindDiskController(devices, *controllerKey, key.adapterType, key.bus);
  if (key.adapterType == kAdapterUnknown) {
    LogInternal(logger, kLogWarning, "Controller for disk %1 could not be found.", fileName);
    return false;
  }
  std::optional<int32_t> unit = OptionalInt32(*disk, "unitNumber");
  if (!unit) {
    LogInternal(logger, kLogWarning,
                "Disk %1 is attached to a controller,but has no target ID. Ignoring it.", fileName);
    return false;
  }
  key.unit = *unit;
  if (session) {
    key.objectStore = ReadObjectStore(logger, *backing, fileName, session, cache);
  }
  files.push_back(fileName);
  for (Ref<DataObject> parent = GetParentBacking(backing); parent;
       parent = GetParentBacking(parent)) {
    files.push_back(BackingFileName(*parent));
  }
  return true;
}

/* The top file of the first disk, in key order, whose chain holds the path; nullptr if none. */
const DiskFile *FindDiskByPath(const DiskMap &disks, const std::string &path) {
  for (const auto &[key, files] : disks) {
    if (files.empty()) {
      continue;
    }
    const DiskFile &top = files.front();
    if (top.path == path) {
      return &top;
    }
    for (Ref<DataObject> parent = GetParentBacking(DiskBacking(top.disk)); parent;
         parent = GetParentBacking(parent)) {
      if (OptionalText(*parent, "fileName") == path) {
        return &top;
      }
    }
  }
  return nullptr;
}

/* The file types of a layout that make up a virtual machine's configuration. */
bool IsConfigFileType(const std::string &type) {
  return type == "config" || type == "auxConfig" || type == "firmwareState" ||
         type == "snapshotIndex";
}

/* Sorts the layout's files, in its order, into configuration and log files. */
void ReadLayoutFiles(const DataObject &layout, std::vector<std::string> &configFiles,
                     std::vector<std::string> &logFiles) {
  const std::vector<Value> *files = OptionalArray(layout, "file");
  if (files == nullptr) {
    return;
  }
  for (const Value &item : *files) {
    if (item.GetKind() != Value::Kind::kObject || !item.AsObject()) {
      ThrowMalformed(layout, "file", "an array of data objects");
    }
    const DataObject &file = *item.AsObject();
    std::string type = OptionalText(file, "type").value_or("");
    std::vector<std::string> *list = IsConfigFileType(type) ? &configFiles
                                     : type == "log"        ? &logFiles
                                                            : nullptr;
    if (list == nullptr) {
      continue;
    }
    std::optional<std::string> name = OptionalText(file, "name");
    if (!name) {
      ThrowMalformed(file, "name", "set");
    }
    list->push_back(*name);
  }
}

/* The configuration saved with the snapshot; a snapshot the server no longer knows throws. */
Ref<DataObject> ReadSnapshotConfig(const Ref<RpcConnection> &session,
                                   const Ref<Oskan::MoRef> &snapshot,
                                   Ref<Qiv::Vm::Snapshot> &stub) {
  Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
  Ref<Oskan::ManagedObject> made;
  if (adapter) {
    made = snapshot->GetType().CreateStub(snapshot, adapter);
  }
  if (!made) {
    throw HeskSdkException("Could not create snapshot stub (server communication error?).");
  }
  stub = Oskan::NarrowStub<Qiv::Vm::Snapshot>(made);
  try {
    return stub->GetConfig();
  } catch (const Oskan::MethodFaultException &e) {
    if (e.GetFault()->GetType().IsA(Oskan::Fault::ManagedObjectNotFound)) {
      throw HeskSdkException("Specified snapshot does not exist.");
    }
    throw;
  }
}

}  // namespace

bool DiskKey::operator<(const DiskKey &other) const {
  return std::tie(adapterType, bus, unit, extra) <
         std::tie(other.adapterType, other.bus, other.unit, other.extra);
}

namespace Snapshot {

void BackupInfo::ScanDevices(const Ref<DataObject> &config, const Ref<Logger> &logger,
                             bool checkModes, DiskMap &disks, const Ref<RpcConnection> &session) {
  Ref<DataObject> hardware = config ? OptionalObject(*config, "hardware") : nullptr;
  if (!hardware) {
    throw HeskSdkException("Cannot get hardware description");
  }
  const std::vector<Value> *devices = OptionalArray(*hardware, "device");
  if (devices == nullptr) {
    throw HeskSdkException("Cannot get device list.");
  }
  // Built aside so that a disk that ends the scan leaves the caller's map as it was.
  DiskMap scanned = disks;
  DatastoreTypes datastores;
  for (const Value &item : *devices) {
    const DataObject &device = DeviceAt(item);
    LogInternal(logger, kLogVerbose, "Found a device: %1", device.GetType().GetName());
    if (!IsOfKind(device.GetType(), "VirtualDisk")) {
      continue;
    }
    Ref<DataObject> disk = item.AsObject();
    DiskKey key;
    std::vector<std::string> files;
    if (TakeDisk(logger, *devices, disk, checkModes, key, files, session, &datastores)) {
      AddDiskFiles(key, files, disk, scanned);
    }
  }
  disks.swap(scanned);
}

void CreateBackupInfo(const Ref<RpcConnection> &session, const Ref<Qiv::VirtualMachine> &vm,
                      const Ref<Oskan::MoRef> &snapshot, bool checkModes,
                      Ref<BackupInfo> &backupInfo) {
  backupInfo.Reset();
  if (!session) {
    throw HeskSdkException("No session to read the virtual machine through.");
  }
  if (!vm && !snapshot) {
    throw HeskSdkException("Neither a virtual machine nor a snapshot was given.");
  }
  Ref<BackupInfo> info = Tandrel::MakeRef<BackupInfo>();
  Ref<Qiv::Vm::Snapshot> snapshotStub;
  Ref<DataObject> config =
      snapshot ? ReadSnapshotConfig(session, snapshot, snapshotStub) : vm->GetConfig();
  if (!config) {
    throw HeskSdkException("Could not get the virtual machine configuration.");
  }
  info->vm = vm;
  info->snapshot = snapshotStub;
  if (vm) {
    Ref<DataObject> layout = vm->GetFileMap();
    Ref<DataObject> fileInfo = OptionalObject(*config, "files");
    if (!fileInfo) {
      throw HeskSdkException("Could not get file info");
    }
    ReadVmFiles(fileInfo, layout, session->GetLogger(), *info);
  }
  BackupInfo::ScanDevices(config, session->GetLogger(), checkModes, info->disks, session);
  backupInfo = std::move(info);
}

bool GetBackingInfo(const Ref<Logger> &logger, const std::vector<Value> &devices,
                    const Ref<DataObject> &disk, bool checkModes, DiskKey &key,
                    std::vector<std::string> &files, const Ref<RpcConnection> &session) {
  return TakeDisk(logger, devices, disk, checkModes, key, files, session, nullptr);
}

bool IsEncryptedDisk(const DiskMap &disks, const std::string &path) {
  const DiskFile *top = FindDiskByPath(disks, path);
  if (top == nullptr) {
    throw HeskSdkException("HeskSdkClient::Snapshot::IsEncryptedDisk: Virtual Disk " + path +
                           " not found.");
  }
  return static_cast<bool>(GetDiskBackingKeyId(top->disk));
}

}  // namespace Snapshot

void FindDiskController(const std::vector<Value> &devices, int32_t controllerKey,
                        int32_t &adapterType, int32_t &bus) {
  adapterType = kAdapterUnknown;
  bus = 0;
  for (const Value &item : devices) {
    const DataObject &device = DeviceAt(item);
    std::optional<int32_t> type = ControllerAdapterType(device);
    if (!type || OptionalInt32(device, "key") != controllerKey) {
      continue;
    }
    std::optional<int32_t> busNumber = OptionalInt32(device, "busNumber");
    if (*type == kAdapterUnknown) {
      LogInternal(Tandrel::Service::GetApp()->GetDefaultLogger(), kLogWarning,
                  "Encountered an unknown disk adapter type.");
    } else if (!busNumber) {
      // A known controller's disks are keyed by its bus: without one they cannot be told apart.
      ThrowMalformed(device, "busNumber", "set");
    }
    adapterType = *type;
    bus = busNumber.value_or(0);
    return;
  }
}

std::string GetDiskMode(const Ref<DataObject> &backing) {
  if (!backing || !IsDiskBacking(KindOfBacking(*backing))) {
    return "";
  }
  std::string mode = OptionalText(*backing, "diskMode").value_or("");
  for (char &c : mode) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return mode;
}

bool CheckDiskMode(const Ref<Logger> &logger, const Ref<DataObject> &backing) {
  std::string mode = GetDiskMode(backing);
  std::string fileName = backing ? BackingFileName(*backing) : "";
  if (mode == "independent_persistent" || mode == "independent_nonpersistent") {
    LogInternal(logger, kLogInfo, "Disk %1 is marked as independent. Ignoring for backup.",
                fileName);
    return false;
  }
  if (mode == "persistent" || mode == "nonpersistent" || mode == "undoable") {
    return true;
  }
  // A raw disk mapping may come without a mode; like an independent disk it is left out, so that
  // the rest of the virtual machine can still be backed up.
  if (mode.empty() && backing && KindOfBacking(*backing) == BackingKind::kRawDiskMappingVer1) {
    LogInternal(logger, kLogWarning,
                "Disk %1 is a raw disk mapping without a disk mode. Ignoring it.", fileName);
    return false;
  }
  throw HeskSdkException("Disk " + fileName + " has disk mode \"" + mode +
                         "\", which is unknown to the backup framework.");
}

Ref<DataObject> GetParentBacking(const Ref<DataObject> &backing) {
  if (!backing || !IsDiskBacking(KindOfBacking(*backing))) {
    return nullptr;
  }
  return OptionalObject(*backing, "parent");
}

Ref<DataObject> GetDiskBackingKeyId(const Ref<DataObject> &disk) {
  Ref<DataObject> backing = DiskBacking(disk);
  if (!backing) {
    return nullptr;
  }
  const BackingKindRow *row = FindBackingKindRow(backing->GetType());
  if (row == nullptr || !row->hasKeyId) {
    return nullptr;
  }
  return OptionalObject(*backing, "keyId");
}

bool IsThinFlatDisk(const Ref<DataObject> &disk) {
  Ref<DataObject> backing = DiskBacking(disk);
  return backing && KindOfBacking(*backing) == BackingKind::kFlatVer2 &&
         OptionalBool(*backing, "thinProvisioned").value_or(false);
}

void AddDiskFiles(const DiskKey &key, const std::vector<std::string> &files,
                  const Ref<DataObject> &disk, DiskMap &disks) {
  if (files.empty()) {
    return;
  }
  // A second disk at the same place would mix two chains in one entry.
  if (disks.count(key) != 0) {
    throw HeskSdkException("Disk " + files.front() + " is at the place of another disk (" +
                           AdapterTypeName(key.adapterType) + std::to_string(key.bus) + ":" +
                           std::to_string(key.unit) + ").");
  }
  bool thin = IsThinFlatDisk(disk);
  std::string prefix = AdapterTypeName(key.adapterType) + std::to_string(key.bus) + "-" +
                       std::to_string(key.unit) + "-" + std::to_string(key.extra) + "-P";
  std::vector<DiskFile> chain;
  for (const std::string &path : files) {
    std::string datastore;
    std::string relative;
    if (!SplitDatastorePath(path, datastore, relative)) {
      throw HeskSdkException("Invalid ZRFS disk file name: " + path);
    }
    std::string directory;
    std::string file;
    if (!SplitDirFile(relative, directory, file)) {
      throw HeskSdkException("Path " + relative + " is a directory name and not a disk file name.");
    }
    std::string baseName;
    BaseDiskName(file, baseName);
    std::string name = prefix + std::to_string(chain.size()) + "-" + baseName;
    chain.push_back(DiskFile{path, std::move(name), thin, disk});
  }
  // Only a whole chain goes in: a partial one would be backed up as if it were the disk.
  disks.emplace(key, std::move(chain));
}

void ReadVmFiles(const Ref<DataObject> &fileInfo, const Ref<DataObject> &layout,
                 const Ref<Logger> & /*logger*/, Snapshot::BackupInfo &backupInfo) {
  std::optional<std::string> vmPathName =
      fileInfo ? OptionalText(*fileInfo, "vmPathName") : std::nullopt;
  if (!vmPathName) {
    throw HeskSdkException("No path to kvr file");
  }
  backupInfo.vmPathName = *vmPathName;
  backupInfo.logDirectory = OptionalText(*fileInfo, "logDirectory").value_or("");
  backupInfo.suspendDirectory = OptionalText(*fileInfo, "suspendDirectory").value_or("");
  backupInfo.snapshotDirectory = OptionalText(*fileInfo, "snapshotDirectory").value_or("");
  if (layout) {
    ReadLayoutFiles(*layout, backupInfo.configFiles, backupInfo.logFiles);
  }
}

int32_t GetDeviceKeyForDisk(const DiskMap &disks, const std::string &path) {
  const DiskFile *top = FindDiskByPath(disks, path);
  int32_t deviceKey = -1;
  if (top != nullptr && top->disk) {
    deviceKey = OptionalInt32(*top->disk, "key").value_or(-1);
  }
  if (deviceKey == -1) {
    throw HeskSdkException("GetDeviceKeyForDisk: Virtual Disk " + path + " not found.");
  }
  return deviceKey;
}

std::string AdapterTypeName(int32_t adapterType) {
  const char *const kNames[] = {"unknown", "ide", "scsi", "sata", "nvme"};
  if (adapterType < 0 || adapterType >= static_cast<int32_t>(std::size(kNames))) {
    return "";
  }
  return kNames[adapterType];
}

}  // namespace HeskSdkClient
