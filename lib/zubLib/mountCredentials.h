/*
 * What a transport mode needs to reach the disks of its virtual machine: one credentials object
 * per mode prepares access to a disk, turns the disk's file name into the disk token the host
 * opens, and gives access up again. The SAN credentials build their token from text alone, the
 * network ("nbd", "nbdssl") credentials from an NFC ticket of the management server per disk. The
 * hot-add credentials attach each disk to the proxy virtual machine; a token is the path of the
 * disk's stub descriptor, and giving access up detaches every disk they prepared at once.
 */
#pragma once

#include <map>
#include <string>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "tandrel/tandrel.h"

struct CnxConnection;
struct NfcSession;

namespace ZubLib::Mount {

class Credentials : public virtual Tandrel::Object {
 public:
  virtual void PrepareForAccess(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                                const Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> &backupInfo,
                                const std::string &diskPath, const std::string &directory,
                                bool readOnly) = 0;
  virtual void EndAccess(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                         const Tandrel::Ref<Oskan::MoRef> &vm,
                         const Tandrel::Ref<Oskan::MoRef> &snapshot, const std::string &vmSpec,
                         const std::string &directory) = 0;
  virtual void GetModeName(std::string &name) = 0;
  /* The token stays empty when the credentials cannot build one. */
  virtual void GetDiskToken(const std::string &fileName, std::string &token, bool readOnly) = 0;
  virtual void GetDiskDatabase(const std::string &fileName,
                               std::map<std::string, std::string> &database) = 0;
  virtual bool InUse() = 0;
  virtual bool IsPrepared(const std::string &diskPath) = 0;
};

/* The network credentials also open an NFC session to a disk's host (one ticket each). */
class NbdCredentials : public virtual Credentials {
 public:
  virtual void OpenNfcSession(const std::string &fileName, NfcSession **session,
                              CnxConnection **connection) = 0;
  virtual void CloseNfcSession(NfcSession *session, CnxConnection *connection) = 0;
};

Tandrel::Ref<Credentials> CreateSanCredentials(const std::string &user, const std::string &password,
                                               const std::string &server,
                                               const std::string &prefix);
Tandrel::Ref<Credentials> CreateNbdCredentials(bool useTls);
Tandrel::Ref<Credentials> CreateHotAddCredentials(bool withNfcSession, bool parallel);
/* Hot-add credentials for "hotadd", credentials that do nothing for any other name. */
void CreateCredentialsForMode(const std::string &modeName, Tandrel::Ref<Credentials> &credentials);

}  // namespace ZubLib::Mount
