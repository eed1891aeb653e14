/*
 * The credentials of the transport modes. The SAN credentials build their token from text alone;
 * the network credentials build theirs from an NFC ticket per disk and read a disk's database
 * over an NFC session of their own; the hot-add credentials attach the disks to the proxy virtual
 * machine and hand out the paths of their stub descriptors.
 */
#include "zubLib/mountCredentials.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "misc/secretText.h"
#include "nfclib/nfcSession.h"
#include "zubLib/nfcUtil.h"
#include "zubLib/scsiHotAdd.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Mount {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using HeskSdkClient::Snapshot::BackupInfo;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;

constexpr const char *kSourcePath = "lib/zubLib/mountCredentials";

/* Broken invariants stop the process under the module's name, as the runtime's VERIFY does. */
#define CREDENTIALS_VERIFY(cond)                          \
  do {                                                    \
    if (!(cond)) {                                        \
      Tandrel::PanicVerify(#cond, kSourcePath, __LINE__); \
    }                                                     \
  } while (0)

/* The defaults every credentials class starts from. */
class CredentialsImpl : public virtual Credentials, public Tandrel::ObjectImpl {
 public:
  void PrepareForAccess(const Ref<RpcConnection> & /*session*/,
                        const Ref<BackupInfo> & /*backupInfo*/, const std::string & /*diskPath*/,
                        const std::string & /*directory*/, bool /*readOnly*/) override {}
  void EndAccess(const Ref<RpcConnection> & /*session*/, const Ref<Oskan::MoRef> & /*vm*/,
                 const Ref<Oskan::MoRef> & /*snapshot*/, const std::string & /*vmSpec*/,
                 const std::string & /*directory*/) override {}
  /* Only the classes that name a transport answer; no caller asks the others. */
  void GetModeName(std::string & /*name*/) override { CREDENTIALS_VERIFY(false); }
  void GetDiskDatabase(const std::string & /*fileName*/,
                       std::map<std::string, std::string> & /*database*/) override {}
  bool InUse() override { return false; }
  bool IsPrepared(const std::string &diskPath) override { return !diskPath.empty(); }
};

/* Serves the clean-up of modes that hold nothing to give back. */
class NullCredentialsImpl : public CredentialsImpl {
 public:
  void GetDiskToken(const std::string &fileName, std::string &token, bool /*readOnly*/) override {
    token = fileName;
  }
};

/* A token that carries the server and the login to the disk-library plug-in that opens it. */
class WireCredentialsImpl : public CredentialsImpl {
 public:
  WireCredentialsImpl(std::string user, std::string password, std::string server,
                      std::string prefix)
      : user_(std::move(user)),
        password_(std::move(password)),
        server_(std::move(server)),
        prefix_(std::move(prefix)) {}

 protected:
  void BuildWireDiskToken(const std::string &scheme, const std::string &cookedPath,
                          std::string &token) const {
    token = scheme;
    token.append("://").append(prefix_).append(cookedPath);
    token.append("@").append(server_).append("?").append(user_).append("/").append(password_.Get());
  }

 private:
  const std::string user_;
  const SecretText password_;  // leaves the process only inside tokens
  const std::string server_;
  const std::string prefix_;
};

class BlockListCredentialsImpl : public WireCredentialsImpl {
 public:
  using WireCredentialsImpl::WireCredentialsImpl;

  void PrepareForAccess(const Ref<RpcConnection> & /*session*/, const Ref<BackupInfo> &backupInfo,
                        const std::string & /*diskPath*/, const std::string & /*directory*/,
                        bool /*readOnly*/) override {
    CREDENTIALS_VERIFY(backupInfo != 0);
    if (!backupInfo->snapshot) {
      throw HeskSdkException("Block list/SAN transport mode cannot be used without a snapshot.");
    }
    snapshotRef_ = backupInfo->snapshot->GetMoRef();
  }

  void GetModeName(std::string &name) override { name = "san"; }

  void GetDiskToken(const std::string &fileName, std::string &token, bool /*readOnly*/) override {
    std::string cooked = snapshotRef_ ? snapshotRef_->GetId() : std::string();
    // The plug-in finds the file name by its opening bracket.
    CREDENTIALS_VERIFY(cooked.find('[') == std::string::npos);
    if (!fileName.starts_with("[")) {
      cooked += "[]";
    }
    cooked += fileName;
    BuildWireDiskToken("san", cooked, token);
  }

 private:
  Ref<Oskan::MoRef> snapshotRef_;
};

/*
 * The network modes: each token carries a one-time NFC ticket for its disk. Whether the token
 * asks for TLS is decided per disk, so an encrypted disk never travels in clear, whichever disk
 * of the machine was prepared first. The NFC sessions opened here for a disk's database take a
 * ticket of their own for that disk.
 */
class NbdCredentialsImpl : public CredentialsImpl, public virtual NbdCredentials {
 public:
  explicit NbdCredentialsImpl(bool useTls) : useTls_(useTls) {}

  void PrepareForAccess(const Ref<RpcConnection> &session, const Ref<BackupInfo> &backupInfo,
                        const std::string & /*diskPath*/, const std::string & /*directory*/,
                        bool /*readOnly*/) override {
    CREDENTIALS_VERIFY(session != 0);
    CREDENTIALS_VERIFY(backupInfo != 0);
    conn_ = session;
    backupInfo_ = backupInfo;
  }

  void GetModeName(std::string &name) override { name = useTls_ ? "nbdssl" : "nbd"; }

  void GetDiskToken(const std::string &fileName, std::string &token, bool /*readOnly*/) override {
    // A ticket for this disk alone, whatever the access: the token leaves the process with the
    // host, so it grants no more than the disk it names.
    Ref<Oskan::DataObject> ticket = DiskTicket(fileName);
    NfcUtil::BuildNfcDiskToken(conn_->GetHost(), TlsFor(fileName), fileName, ticket, token);
  }

  void GetDiskDatabase(const std::string &fileName,
                       std::map<std::string, std::string> &database) override {
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    OpenNfcSession(fileName, &session, &connection);
    try {
      NfcUtil::GetDiskDatabase(fileName, session, database);
    } catch (...) {
      CloseNfcSession(session, connection);
      throw;
    }
    CloseNfcSession(session, connection);
  }

  void OpenNfcSession(const std::string &fileName, NfcSession **session,
                      CnxConnection **connection) override {
    Ref<Oskan::DataObject> ticket = DiskTicket(fileName);
    NfcUtil::ConnectWithTicket(ticket, conn_->GetHost(), TlsFor(fileName), session, connection);
  }

  void CloseNfcSession(NfcSession *session, CnxConnection *connection) override {
    Nfc_CloseAuthdConnection(session, connection);
  }

 private:
  Ref<Oskan::DataObject> DiskTicket(const std::string &fileName) {
    CREDENTIALS_VERIFY(backupInfo_ != 0);
    int32_t diskKey = HeskSdkClient::GetDeviceKeyForDisk(backupInfo_->disks, fileName);
    Ref<Oskan::DataObject> ticket;
    NfcUtil::GetVmFileTicket(conn_, backupInfo_->vm->GetMoRef(), diskKey, false, ticket);
    return ticket;
  }

  bool TlsFor(const std::string &fileName) const {
    return useTls_ || HeskSdkClient::Snapshot::IsEncryptedDisk(backupInfo_->disks, fileName);
  }

  const bool useTls_;
  Ref<RpcConnection> conn_;
  Ref<BackupInfo> backupInfo_;
};

/*
 * The hot-add credentials serve one virtual machine: every disk they prepared is attached to the
 * proxy, and its token is the path of its stub descriptor. Whatever text the end of access gets
 * (the host's specifier of the machine, or the empty text of a release), it gives up every disk
 * it prepared, with one hot-remove of all of them.
 */
class HotAddCredentialsImpl : public CredentialsImpl {
 public:
  HotAddCredentialsImpl(bool withNfcSession, bool parallel)
      : withNfcSession_(withNfcSession), parallel_(parallel) {}

  void PrepareForAccess(const Ref<RpcConnection> &session, const Ref<BackupInfo> &backupInfo,
                        const std::string &diskPath, const std::string &directory,
                        bool readOnly) override {
    CREDENTIALS_VERIFY(session != 0);
    CREDENTIALS_VERIFY(backupInfo != 0);
    conn_ = session;
    backupInfo_ = backupInfo;
    const Ref<Tandrel::Service::Logger> logger = session->GetLogger();
    LogInternal(logger, 16, "PrepareForAccess: getting a hot-add instance in %1 mode",
                parallel_ ? "parallel" : "serial");
    session->GetSelfVm(selfVm_);
    if (!selfVm_) {
      throw HeskSdkException("Not running in a Virtual Machine managed by " + session->GetHost() +
                             ".");
    }
    if (backupInfo->vm && backupInfo->vm->GetMoRef()->GetId() == selfVm_->GetMoRef()->GetId()) {
      LogInternal(logger, 4, "Cannot hot-add the proxy's own disks to itself!");
      throw HeskSdkException("Cannot hot-add the proxy's own disks to itself");
    }
    EnsureHotAdd("ZubLib::Mount::HotAddCredentialsImpl::PrepareForAccess");
    hotAdd_->HotAdd(selfVm_, backupInfo, diskPath, directory, readOnly);
    if (std::find(prepared_.begin(), prepared_.end(), diskPath) == prepared_.end()) {
      prepared_.push_back(diskPath);
    }
    LogInternal(logger, 16, "Add clone disks successful.");
  }

  void EndAccess(const Ref<RpcConnection> &session, const Ref<Oskan::MoRef> &vm,
                 const Ref<Oskan::MoRef> &snapshot, const std::string & /*vmSpec*/,
                 const std::string &directory) override {
    const Ref<Tandrel::Service::Logger> logger = session ? session->GetLogger() : nullptr;
    LogInternal(logger, 64, "Hotadd End Access: vm: %1 snap: %2", vm ? vm->GetId() : "NULL",
                snapshot ? snapshot->GetId() : "NULL");
    if (!vm) {
      throw HeskSdkException(
          "HotAdd: Cannot remove hot-added disk for VM that does not exist anymore.");
    }
    CREDENTIALS_VERIFY(session != 0);
    conn_ = session;
    session->GetSelfVm(selfVm_);
    if (!selfVm_) {
      LogInternal(logger, 32, "Not running in a Virtual Machine managed by %1.",
                  session->GetHost());
      return;
    }
    Ref<Qiv::VirtualMachine> machine = Oskan::NarrowStub<Qiv::VirtualMachine>(
        Qiv::VirtualMachine::kType.CreateStub(vm, session->GetStubAdapter()));
    EnsureHotAdd("ZubLib::Mount::HotAddCredentialsImpl::EndAccess");
    for (const std::string &path : prepared_) {
      hotAdd_->UpdateCachedMetadata(machine, snapshot, path);
    }
    hotAdd_->HotRemove(selfVm_, machine, snapshot, std::string(), directory);
    std::vector<std::string> removed = std::move(prepared_);
    prepared_.clear();
    for (const std::string &path : removed) {
      hotAdd_->WriteBackMetadata(machine, snapshot, path);
    }
    LogInternal(logger, 16, "Remove clone disks successful.");
  }

  void GetModeName(std::string &name) override { name = "hotadd"; }

  void GetDiskToken(const std::string &fileName, std::string &token, bool /*readOnly*/) override {
    CREDENTIALS_VERIFY(hotAdd_ != 0);
    token.clear();
    for (const auto &[key, files] : backupInfo_->disks) {
      for (const HeskSdkClient::DiskFile &file : files) {
        if (file.path == fileName) {
          hotAdd_->GetDiskToken(key, token);
          return;
        }
      }
    }
  }

  bool InUse() override { return hotAdd_ && hotAdd_->HasDisks(); }
  bool IsPrepared(const std::string &diskPath) override {
    return hotAdd_ && hotAdd_->IsDiskAttached(diskPath);
  }

 private:
  void EnsureHotAdd(const char *where) {
    if (hotAdd_) {
      return;
    }
    LogInternal(conn_->GetLogger(), 16,
                "%1: getting a hot-add instance in %2 mode with%3 nfc session", where,
                parallel_ ? "parallel" : "serial", withNfcSession_ ? "" : "out");
    hotAdd_ = HotAdd::CreateScsiHotAdd(conn_, withNfcSession_, parallel_);
  }

  const bool withNfcSession_;
  const bool parallel_;
  Ref<RpcConnection> conn_;
  Ref<BackupInfo> backupInfo_;
  Ref<Qiv::VirtualMachine> selfVm_;
  Ref<HotAdd::ScsiHotAdd> hotAdd_;
  /* The disks prepared and not yet given up, in the order of their preparation. */
  std::vector<std::string> prepared_;
};

}  // namespace

Ref<Credentials> CreateSanCredentials(const std::string &user, const std::string &password,
                                      const std::string &server, const std::string &prefix) {
  return Tandrel::MakeRef<BlockListCredentialsImpl>(user, password, server, prefix);
}

Ref<Credentials> CreateNbdCredentials(bool useTls) {
  return Tandrel::MakeRef<NbdCredentialsImpl>(useTls);
}

Ref<Credentials> CreateHotAddCredentials(bool withNfcSession, bool parallel) {
  return Tandrel::MakeRef<HotAddCredentialsImpl>(withNfcSession, parallel);
}

void CreateCredentialsForMode(const std::string &modeName, Ref<Credentials> &credentials) {
  if (modeName == "hotadd") {
    credentials = CreateHotAddCredentials(false, false);
  } else {
    credentials = Tandrel::MakeRef<NullCredentialsImpl>();
  }
}

}  // namespace ZubLib::Mount
