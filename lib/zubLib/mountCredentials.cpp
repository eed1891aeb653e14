/*
 * The credentials of the transport modes. The SAN credentials build their token from text alone;
 * the network credentials build theirs from an NFC ticket per disk and read a disk's database
 * over an NFC session of their own; the hot-add credentials stand in for their transport, which
 * is not built yet: they refuse to prepare a disk, build no token and refuse to give access up.
 */
#include "zubLib/mountCredentials.h"

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "heskSdkClient/heskSdkException.h"
#include "misc/secretText.h"
#include "nfclib/nfcSession.h"
#include "string/str.h"
#include "zubLib/nfcUtil.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Mount {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using HeskSdkClient::Snapshot::BackupInfo;
using Tandrel::Ref;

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
 * The credentials of a transport that is not built yet (hot-add): nothing is prepared, no token
 * is made, and access is never given up, so that the disks a leftover mount directory records
 * stay recorded until the transport can remove them.
 */
class UnavailableCredentialsImpl : public CredentialsImpl {
 public:
  explicit UnavailableCredentialsImpl(const char *modeName) : modeName_(modeName) {}

  void PrepareForAccess(const Ref<RpcConnection> & /*session*/,
                        const Ref<BackupInfo> & /*backupInfo*/, const std::string & /*diskPath*/,
                        const std::string & /*directory*/, bool /*readOnly*/) override {
    ThrowUnavailable();
  }
  void EndAccess(const Ref<RpcConnection> & /*session*/, const Ref<Oskan::MoRef> &vm,
                 const Ref<Oskan::MoRef> & /*snapshot*/, const std::string & /*vmSpec*/,
                 const std::string & /*directory*/) override {
    if (!vm) {
      throw HeskSdkException(
          "HotAdd: Cannot remove hot-added disk for VM that does not exist anymore.");
    }
    ThrowUnavailable();
  }
  void GetModeName(std::string &name) override { name = modeName_; }
  void GetDiskToken(const std::string & /*fileName*/, std::string &token,
                    bool /*readOnly*/) override {
    token.clear();
  }

 private:
  [[noreturn]] void ThrowUnavailable() const {
    char *text =
        Str_AllocFormatOrPanic(nullptr, "Transport mode %s is not available yet.", modeName_);
    std::string message(text);
    free(text);
    throw HeskSdkException(message);
  }

  const char *const modeName_;
};

}  // namespace

Ref<Credentials> CreateSanCredentials(const std::string &user, const std::string &password,
                                      const std::string &server, const std::string &prefix) {
  return Tandrel::MakeRef<BlockListCredentialsImpl>(user, password, server, prefix);
}

Ref<Credentials> CreateNbdCredentials(bool useTls) {
  return Tandrel::MakeRef<NbdCredentialsImpl>(useTls);
}

Ref<Credentials> CreateHotAddCredentials(bool /*withNfcSession*/, bool /*parallel*/) {
  return Tandrel::MakeRef<UnavailableCredentialsImpl>("hotadd");
}

void CreateCredentialsForMode(const std::string &modeName, Ref<Credentials> &credentials) {
  if (modeName == "hotadd") {
    credentials = CreateHotAddCredentials(false, false);
  } else {
    credentials = Tandrel::MakeRef<NullCredentialsImpl>();
  }
}

}  // namespace ZubLib::Mount
