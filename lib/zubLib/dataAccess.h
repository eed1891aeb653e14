/*
 * Between a mount coordinator and a mode's credentials: the "disk handle" data access hands one
 * disk of the machine's backup information to the credentials, finds a disk (or a parent file of
 * it) for a token, and lets the credentials give their access up.
 */
#pragma once

#include <string>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "tandrel/tandrel.h"
#include "zubLib/mountCredentials.h"

namespace ZubLib::DataAccess {

class Detacher : public virtual Tandrel::Object {
 public:
  virtual void Detach(const Tandrel::Ref<Oskan::MoRef> &vm,
                      const Tandrel::Ref<Oskan::MoRef> &snapshot, const std::string &vmSpec,
                      const std::string &directory) = 0;
  virtual void GetDetachType(std::string &type) = 0;
  virtual bool IsExport() = 0;
  virtual bool InUse() = 0;
};

class Attacher : public virtual Detacher {
 public:
  virtual void Attach(const Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> &backupInfo,
                      const std::string &diskPath, const std::string &directory, bool readOnly) = 0;
  virtual void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) = 0;
  virtual void DropBackupInfo() = 0;
  virtual void DetachAll() = 0;
  virtual bool IsMounted(const std::string &diskPath) = 0;
  virtual void GetModeName(std::string &name) = 0;
};

Tandrel::Ref<Attacher> CreateDiskHandleMount(
    const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
    const Tandrel::Ref<Mount::Credentials> &credentials);
/* Throws HeskSdkException "Unknown detach type: " for a type other than "diskhandle". */
void CreateDetacher(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                    const std::string &detachType, const std::string &modeName,
                    Tandrel::Ref<Detacher> &detacher);

}  // namespace ZubLib::DataAccess
