/*
 * A mode's mount state: the mode's mount directory with its "unmount.dat" (what to undo), the
 * machine's backup information and the data access that prepares each disk. The automatic
 * unmounter undoes a directory that an earlier process left behind from its "unmount.dat".
 * Failures are HeskSdkException with their texts.
 */
#pragma once

#include <string>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "tandrel/tandrel.h"
#include "zubLib/dataAccess.h"

namespace ZubLib::Mount {

class Coordinator : public virtual Tandrel::Object {
 public:
  virtual void Mount(const std::string &diskPath, const std::string &mountDir,
                     Tandrel::Ref<Oskan::MoRef> &snapshot, bool readOnly,
                     bool useBackupSnapshot) = 0;
  virtual void GetBackupInfo(Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> &backupInfo) = 0;
  virtual void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) = 0;
  virtual void Unmount(const std::string &vmSpec, const std::string &mountDir,
                       const Tandrel::Ref<Oskan::MoRef> &snapshot) = 0;
  virtual void Release() = 0;
  virtual bool IsMounted(const std::string &diskPath) = 0;
};

class Unmounter : public virtual Tandrel::Object {
 public:
  virtual void Unmount(const std::string &vmSpec, const std::string &mountDir) = 0;
};

Tandrel::Ref<Coordinator> CreateCoordinator(
    const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
    const Tandrel::Ref<DataAccess::Attacher> &dataAccess, const Tandrel::Ref<Oskan::MoRef> &vm,
    bool createSnapshot, bool exportAndRelease, bool quiesce);
Tandrel::Ref<Unmounter> CreateAutoUnmount(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                                          bool deleteSnapshot);

}  // namespace ZubLib::Mount
