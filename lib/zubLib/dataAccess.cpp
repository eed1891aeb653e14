/* The "disk handle" data access: the live attacher of a mode and the detacher of a clean-up. */
#include "zubLib/dataAccess.h"

#include <string>
#include <utility>

#include "heskSdkClient/heskSdkException.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::DataAccess {

namespace {

using HeskSdkClient::Snapshot::BackupInfo;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::LogInternal;

constexpr const char *kDiskHandleType = "diskhandle";

/* The backing's file name; none when the backing is not a file backing (server data may lack it).
 */
const std::string *FileBackingName(const Ref<DataObject> &backing) {
  if (!backing) {
    return nullptr;
  }
  const Value &fileName = backing->Get("fileName");
  return fileName.GetKind() == Value::Kind::kString ? &fileName.AsString() : nullptr;
}

/* The device's backing when it is a data object. */
Ref<DataObject> DeviceBacking(const Ref<DataObject> &device) {
  if (!device) {
    return nullptr;
  }
  const Value &backing = device->Get("backing");
  return backing.GetKind() == Value::Kind::kObject ? backing.AsObject() : nullptr;
}

class DiskHandleDetacherImpl : public Tandrel::ObjectImpl, public virtual Detacher {
 public:
  DiskHandleDetacherImpl(Ref<HeskSdkClient::RpcConnection> session,
                         Ref<Mount::Credentials> credentials)
      : conn(std::move(session)), credentials(std::move(credentials)) {}

  void Detach(const Ref<MoRef> &vm, const Ref<MoRef> &snapshot, const std::string &vmSpec,
              const std::string &directory) override {
    credentials->EndAccess(conn, vm, snapshot, vmSpec, directory);
  }
  void GetDetachType(std::string &type) override { type = kDiskHandleType; }
  bool IsExport() override { return false; }
  bool InUse() override { return credentials->InUse(); }

 protected:
  const Ref<HeskSdkClient::RpcConnection> conn;
  const Ref<Mount::Credentials> credentials;
};

class DiskHandleMountImpl : public DiskHandleDetacherImpl, public virtual Attacher {
 public:
  DiskHandleMountImpl(const Ref<HeskSdkClient::RpcConnection> &session,
                      Ref<Mount::Credentials> credentials)
      : DiskHandleDetacherImpl(session, std::move(credentials)), logger(session->GetLogger()) {}

  void Attach(const Ref<BackupInfo> &info, const std::string &diskPath, const std::string &mountDir,
              bool readOnly) override {
    directory = mountDir;
    vmRef = info && info->vm ? info->vm->GetMoRef() : nullptr;
    snapshotRef = info && info->snapshot ? info->snapshot->GetMoRef() : nullptr;
    credentials->PrepareForAccess(conn, info, diskPath, mountDir, readOnly);
    backupInfo = info;
  }

  void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) override {
    token.clear();
    if (backupInfo) {
      for (const auto &[key, files] : backupInfo->disks) {
        if (!token.empty()) {
          break;
        }
        // A disk without a backing record has nothing to compare.
        if (files.empty()) {
          continue;
        }
        const HeskSdkClient::DiskFile &top = files.front();
        if (top.path == diskPath) {
          credentials->GetDiskToken(top.path, token, readOnly);
        } else {
          FindInParents(top, diskPath, token, readOnly);
        }
      }
    }
    LogInternal(
        logger, kLogTrivia,
        token.empty() ? "**** GetAugmentedName: FAILED\n" : "**** GetAugmentedName: SUCCEEDED\n");
  }

  void DropBackupInfo() override { backupInfo.Reset(); }

  void DetachAll() override {
    if (!directory.empty()) {
      Detach(vmRef, snapshotRef, "", directory);
    }
  }

  bool IsMounted(const std::string &diskPath) override { return credentials->IsPrepared(diskPath); }
  void GetModeName(std::string &name) override { credentials->GetModeName(name); }

 private:
  /* The host may name a parent of the file the machine (or its snapshot) uses now. */
  void FindInParents(const HeskSdkClient::DiskFile &top, const std::string &diskPath,
                     std::string &token, bool readOnly) {
    LogInternal(logger, kLogInfo, "**** GetAugmentedName: Checking parent disks\n");
    Ref<DataObject> current = DeviceBacking(top.disk);
    for (const std::string *currentName = FileBackingName(current); currentName != nullptr;) {
      Ref<DataObject> parent = HeskSdkClient::GetParentBacking(current);
      LogInternal(logger, kLogInfo, "**** GetAugmentedName: Checking parent %1\n", *currentName);
      const std::string *parentName = FileBackingName(parent);
      if (parentName != nullptr && *parentName == diskPath) {
        LogInternal(logger, kLogTrivia, "**** GetAugmentedName: Found parent %1\n", diskPath);
        credentials->GetDiskToken(diskPath, token, readOnly);
        return;
      }
      current = std::move(parent);
      currentName = parentName;
    }
  }

  const Ref<Tandrel::Service::Logger> logger;
  std::string directory;
  Ref<MoRef> vmRef;
  Ref<MoRef> snapshotRef;
  Ref<BackupInfo> backupInfo;
};

}  // namespace

Ref<Attacher> CreateDiskHandleMount(const Ref<HeskSdkClient::RpcConnection> &session,
                                    const Ref<Mount::Credentials> &credentials) {
  return Tandrel::MakeRef<DiskHandleMountImpl>(session, credentials);
}

void CreateDetacher(const Ref<HeskSdkClient::RpcConnection> &session, const std::string &detachType,
                    const std::string &modeName, Ref<Detacher> &detacher) {
  Ref<Mount::Credentials> credentials;
  Mount::CreateCredentialsForMode(modeName, credentials);
  if (detachType != kDiskHandleType) {
    throw HeskSdkClient::HeskSdkException("Unknown detach type: " + detachType);
  }
  detacher = Tandrel::MakeRef<DiskHandleDetacherImpl>(session, credentials);
}

}  // namespace ZubLib::DataAccess
