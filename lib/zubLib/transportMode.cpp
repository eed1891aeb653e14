/*
 * The transport modes and their registry. Every mode prepares disks through one mount coordinator
 * (created by the mode's first successful Mount, dropped when its mount count falls back to 0), a
 * data access and the mode's credentials; the concrete modes add their pre-flight checks, their
 * Unmount rule and, for the network modes, the compression prefix of the next token.
 */
#include "zubLib/transportMode.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "featureState/featureState.h"
#include "file/file.h"
#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/folderWalker.h"
#include "heskSdkClient/heskSdkException.h"
#include "misc/secretText.h"
#include "string/str.h"
#include "zubLib/dataAccess.h"
#include "zubLib/mountCoordinator.h"
#include "zubLib/mountCredentials.h"
#include "zubLib/transportWrapper.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Transport {

std::atomic<bool> gSanAllowedInVm{false};
std::atomic<bool> gHotAddWithoutNfcSession{false};

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Tandrel::Ref;
using Tandrel::Service::kLogError;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogVerbose;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

std::atomic<bool> strictDiskStatusCheck{false};

enum ModeIndex : uint32_t {
  kModeUnknown = 0,
  kModeNbd = 1,
  kModeNbdSsl = 2,
  kModeSan = 3,
  kModeHotAdd = 4,
};

const char *const kModeNames[] = {"<unknown>", "nbd", "nbdssl", "san", "hotadd"};
constexpr const char *kInvalidModeName = "<invalid mode name>";

/* What every factory hands its mode. */
struct ModeArgs {
  std::string server;
  std::string user;
  SecretText password;
  Ref<RpcConnection> conn;
  std::string mountDir;
  Ref<Oskan::MoRef> vm;
  Ref<Oskan::MoRef> snapshot;
};

/* A new heap text (free()) for the host, formatted by the system's printf engine. */
template <typename... Args>
char *HeapText(const char *format, const Args &...args) {
  return Str_AllocFormatOrPanic(nullptr, format, args...);
}

/* Stores the text in *errText (replacing a text left there) and logs it as a failure. */
void ReportFailure(const Ref<RpcConnection> &conn, char **errText, char *text) {
  LogInternal(conn->GetLogger(), kLogError, "%1", text);
  if (errText == nullptr) {
    free(text);
    return;
  }
  free(*errText);
  *errText = text;
}

/*
 * The text of the exception being handled: the runtime's exceptions (the management client's
 * among them) with their own message, anything else with the fixed text.
 */
char *FailureText(const char *runtimeFormat, const char *otherFormat, const std::string &vmId,
                  const std::string &modeName) {
  try {
    throw;
  } catch (const Tandrel::Exception &e) {
    return HeapText(runtimeFormat, vmId.c_str(), modeName.c_str(), e.GetMessage().c_str());
  } catch (...) {
    return HeapText(otherFormat, vmId.c_str(), modeName.c_str());
  }
}

/* Whether the session finds the virtual machine this process runs in; a failed search finds none.
 */
bool RunsInVirtualMachine(const Ref<RpcConnection> &conn) {
  Ref<Qiv::VirtualMachine> self;
  try {
    conn->GetSelfVm(self);
  } catch (...) {
    return false;
  }
  return static_cast<bool>(self);
}

bool EqualsIgnoringCase(const char *text, const char *lowerName) {
  for (; *text != '\0' && *lowerName != '\0'; text++, lowerName++) {
    char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *lowerName) {
      return false;
    }
  }
  return *text == '\0' && *lowerName == '\0';
}

class ModeImpl : public Tandrel::ObjectImpl, public virtual Mode {
 public:
  explicit ModeImpl(uint32_t modeIndex)
      : name_(TransportModeName(static_cast<int32_t>(modeIndex))) {}
  std::string GetName() override { return name_; }

 private:
  const std::string name_;
};

class ManagedMode : public ModeImpl {
 public:
  ManagedMode(uint32_t modeIndex, ModeArgs args)
      : ModeImpl(modeIndex),
        conn_(std::move(args.conn)),
        user_(std::move(args.user)),
        password_(std::move(args.password)),
        server_(std::move(args.server)),
        vm_(std::move(args.vm)),
        snapshot_(std::move(args.snapshot)),
        modeIndex_(modeIndex),
        mountDir_(std::move(args.mountDir)) {}

  bool PreFlight() override {
    try {
      SanityCheckCredentials();
    } catch (...) {
      return false;
    }
    return true;
  }

  bool Mount(const std::string &diskPath, bool readOnly, char **errText) override {
    if (!PreMountDisk(diskPath, readOnly, errText)) {
      return false;
    }
    try {
      if (!coordinator_) {
        mountPath_ = mountDir_ + "\\" + GetName();
        Ref<ZubLib::Mount::Credentials> credentials = CreateCredentials();
        Ref<DataAccess::Attacher> dataAccess =
            DataAccess::CreateDiskHandleMount(conn_, credentials);
        coordinator_ =
            ZubLib::Mount::CreateCoordinator(conn_, dataAccess, vm_, false, false, false);
      }
      coordinator_->Mount(diskPath, mountPath_, snapshot_, readOnly, false);
      mountCount_++;
      return true;
    } catch (...) {
      ReportFailure(conn_, errText,
                    FailureText("Mounting VM %s using transport %s failed : %s.",
                                "Unexpected error when trying to mount VM %s using transport %s.",
                                vm_->GetId(), GetName()));
    }
    if (mountCount_ != 0) {
      // An earlier disk of this mode stays mounted; the failed one is undone with it.
      mountCount_++;
      return false;
    }
    CleanMountPath();
    coordinator_.Reset();
    return false;
  }

  bool Unmount(const std::string &vmSpec, char **errText) override {
    if (!coordinator_) {
      return true;
    }
    bool unmounted = true;
    try {
      coordinator_->Unmount(vmSpec, mountPath_, snapshot_);
    } catch (...) {
      ReportFailure(conn_, errText,
                    FailureText("Unmounting VM %s using transport %s failed : %s.",
                                "Unexpected error when trying to unmount VM %s using transport %s.",
                                vm_->GetId(), GetName()));
      unmounted = false;
    }
    if (--mountCount_ == 0) {
      coordinator_.Reset();
    }
    return unmounted;
  }

  bool IsMounted(const std::string &diskPath) override {
    return coordinator_ && coordinator_->IsMounted(diskPath);
  }

  void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) override {
    token.clear();
    if (coordinator_) {
      coordinator_->GetDiskToken(diskPath, token, readOnly);
    }
  }

  bool SetConnectOption(uint32_t /*option*/, const void * /*value*/) override { return false; }

 protected:
  /* The flag of the host's SetOption kind 3. */
  virtual bool GetSanAllowedInVmFlag() { return gSanAllowedInVm.load(); }
  virtual Ref<ZubLib::Mount::Credentials> CreateCredentials() = 0;
  /* The mode's own checks of a disk before it is prepared. */
  virtual bool PreMountDisk(const std::string & /*diskPath*/, bool /*readOnly*/,
                            char ** /*errText*/) {
    return true;
  }

  bool HasCoordinator() const { return static_cast<bool>(coordinator_); }

  const Ref<RpcConnection> conn_;
  const std::string user_;
  const SecretText password_;
  const std::string server_;
  const Ref<Oskan::MoRef> vm_;
  Ref<Oskan::MoRef> snapshot_;

 private:
  void SanityCheckCredentials() const {
    if (mountPath_.empty()) {
      throw HeskSdkException("Local directory not specified.");
    }
    if (modeIndex_ == kModeUnknown) {
      throw HeskSdkException("Access mode not set (nbd/san).");
    }
    if (modeIndex_ > kModeHotAdd) {
      throw HeskSdkException("InternalError: SanityCheckCredentials");
    }
    if (user_.empty()) {
      throw HeskSdkException("Username not specified.");
    }
    if (server_.empty()) {
      throw HeskSdkException("RPC server not specified.");
    }
  }

  /* Removes what a failed first mount left directly in the mode's path, then the empty path. */
  void CleanMountPath() {
    Ref<Tandrel::Service::Logger> logger = conn_->GetLogger();
    char **names = nullptr;
    int count = File_EnumerateDir(mountPath_.c_str(), &names);
    for (int i = 0; i < count; i++) {
      std::string path = mountPath_ + "\\" + names[i];
      if (File_RemoveFile(path.c_str()) == 0) {
        LogInternal(logger, kLogInfo, "Deleted file %1", path);
      }
    }
    if (count > 0) {
      Util_FreeStringList(names, count);
    }
    if (File_RemoveEmptyDir(mountPath_.c_str())) {
      LogInternal(logger, kLogInfo, "Deleted directory %1", mountPath_);
    }
  }

  const uint32_t modeIndex_;
  std::string mountPath_ = "<unknown>";
  const std::string mountDir_;
  Ref<ZubLib::Mount::Coordinator> coordinator_;
  uint32_t mountCount_ = 0;
};

class NfcMode : public ManagedMode {
 public:
  NfcMode(uint32_t modeIndex, ModeArgs args) : ManagedMode(modeIndex, std::move(args)) {}

  bool Unmount(const std::string &vmSpec, char **errText) override {
    return vmSpec.empty() ? ManagedMode::Unmount(vmSpec, errText) : true;
  }

  void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) override {
    ManagedMode::GetDiskToken(diskPath, token, readOnly);
    if (compression_.empty() || token.empty()) {
      return;
    }
    token = compression_ + "-" + token;
    // The network token's session id grants access to the disk: the log shows the masked form.
    LogInternal(conn_->GetLogger(), kLogInfo, "apply compression algorithm in the filename '%1'\n",
                MaskDiskToken(token));
    compression_.clear();
  }

  bool SetConnectOption(uint32_t option, const void *value) override {
    if (option != 1) {
      return false;
    }
    if (value == nullptr) {
      compression_.clear();
      LogInternal(conn_->GetLogger(), kLogInfo, "Set NBD without Compression\n");
      return true;
    }
    const char *name = static_cast<const char *>(value);
    for (const char *known : {"zlib", "fastlz", "skipz"}) {
      if (EqualsIgnoringCase(name, known)) {
        compression_ = known;
        for (char &c : compression_) {
          c = static_cast<char>(c - 'a' + 'A');
        }
        LogInternal(conn_->GetLogger(), kLogInfo, "Set NBD Compression algorithm '%1'\n",
                    compression_);
        return true;
      }
    }
    return true;
  }

 protected:
  Ref<ZubLib::Mount::Credentials> CreateCredentials() override {
    return ZubLib::Mount::CreateNbdCredentials(GetName() == kModeNames[kModeNbdSsl]);
  }

 private:
  std::string compression_;
};

class HotAddMode : public ManagedMode {
 public:
  explicit HotAddMode(ModeArgs args) : ManagedMode(kModeHotAdd, std::move(args)) {}

  bool PreFlight() override { return RunsInVirtualMachine(conn_) && ManagedMode::PreFlight(); }

 protected:
  Ref<ZubLib::Mount::Credentials> CreateCredentials() override {
    return ZubLib::Mount::CreateHotAddCredentials(!gHotAddWithoutNfcSession.load(), false);
  }
};

/*
 * The SAN checks (object store, encryption) hold for each disk, not only for the one whose Mount
 * created the coordinator: the credentials count every disk as prepared once the coordinator
 * exists, so a disk counts as mounted here only after it passed the checks itself, and a Mount of
 * such a later disk runs just the checks.
 */
class SanMode : public ManagedMode {
 public:
  explicit SanMode(ModeArgs args) : ManagedMode(kModeSan, std::move(args)) {}

  bool PreFlight() override {
    if (!snapshot_) {
      LogInternal(conn_->GetLogger(), kLogWarning, "SAN transport mode requires a snapshot.");
      return false;
    }
    if (!GetSanAllowedInVmFlag() && RunsInVirtualMachine(conn_)) {
      return false;
    }
    return ManagedMode::PreFlight();
  }

  bool Mount(const std::string &diskPath, bool readOnly, char **errText) override {
    if (ManagedMode::IsMounted(diskPath)) {
      if (!PreMountDisk(diskPath, readOnly, errText)) {
        return false;
      }
    } else if (!ManagedMode::Mount(diskPath, readOnly, errText)) {
      return false;
    }
    checkedDisks_.insert(diskPath);
    return true;
  }

  bool Unmount(const std::string &vmSpec, char **errText) override {
    if (!vmSpec.empty()) {
      return true;
    }
    bool unmounted = ManagedMode::Unmount(vmSpec, errText);
    if (!HasCoordinator()) {
      checkedDisks_.clear();
    }
    return unmounted;
  }

  bool IsMounted(const std::string &diskPath) override {
    return checkedDisks_.count(diskPath) != 0 && ManagedMode::IsMounted(diskPath);
  }

 protected:
  Ref<ZubLib::Mount::Credentials> CreateCredentials() override {
    return ZubLib::Mount::CreateSanCredentials(user_, password_.Get(), server_, "");
  }

  bool PreMountDisk(const std::string &diskPath, bool /*readOnly*/, char **errText) override;

 private:
  std::set<std::string> checkedDisks_;
};

/* Whether the path is one of the disk's files (its own or a parent). */
bool DiskHasFile(const std::vector<HeskSdkClient::DiskFile> &files, const std::string &path) {
  for (const HeskSdkClient::DiskFile &file : files) {
    if (file.path == path) {
      return true;
    }
  }
  return false;
}

bool SanMode::PreMountDisk(const std::string &diskPath, bool /*readOnly*/, char **errText) {
  static constexpr const char *kFunction = "ZubLib::Transport::SanMode::PreMountDisk";
  try {
    Ref<Qiv::VirtualMachine> vmObject =
        HeskSdkClient::Walker::MakeStubAs<Qiv::VirtualMachine>(conn_, vm_->GetId());
    Ref<HeskSdkClient::Snapshot::BackupInfo> backupInfo;
    HeskSdkClient::Snapshot::CreateBackupInfo(conn_, vmObject, snapshot_, true, backupInfo);
    const HeskSdkClient::DiskMap disks = backupInfo->disks;
    for (const auto &[key, files] : disks) {
      // A parent file reaches the same disk through the data access, so it is checked as the
      // disk's own file is.
      if (!DiskHasFile(files, diskPath)) {
        continue;
      }
      if (key.objectStore) {
        ReportFailure(
            conn_, errText,
            HeapText("%s: A disk is on a datastore that is incompatible with SAN mode: %s",
                     kFunction, diskPath.c_str()));
        return false;
      }
      if (*FeatureStateLib_Lockfen.load()) {
        if (HeskSdkClient::GetDiskBackingKeyId(files.front().disk)) {
          ReportFailure(conn_, errText,
                        HeapText("%s: %s is encrypted.", kFunction, diskPath.c_str()));
          return false;
        }
        LogInternal(conn_->GetLogger(), kLogVerbose, "%1: %2 is not encrypted.", kFunction,
                    diskPath);
      }
      return true;
    }
    return true;
  } catch (const HeskSdkException &e) {
    ReportFailure(conn_, errText,
                  HeapText("%s: Failed to get BackupInfo for %s, Error: %s.", kFunction,
                           vm_->GetId().c_str(), e.GetMessage().c_str()));
    return false;
  }
}

ModeArgs MakeArgs(const std::string &server, const std::string &user, const std::string &password,
                  const Ref<RpcConnection> &conn, const std::string &mountDir,
                  const Ref<Oskan::MoRef> &vm, const Ref<Oskan::MoRef> &snapshot) {
  return ModeArgs{server, user, SecretText(password), conn, mountDir, vm, snapshot};
}

}  // namespace

const char *TransportModeName(int32_t index) {
  if (index < 0 || index > static_cast<int32_t>(kModeHotAdd)) {
    return kInvalidModeName;
  }
  return kModeNames[index];
}

void FillTransportModeRegistry(TransportModeRegistry &registry) {
  registry.clear();
  registry.push_back({kModeNames[kModeSan], true, CreateSanMode});
  registry.push_back({kModeNames[kModeHotAdd], false, CreateHotAddMode});
  registry.push_back({kModeNames[kModeNbdSsl], true, CreateNfcSslMode});
  registry.push_back({kModeNames[kModeNbd], true, CreateNfcMode});
}

Ref<Mode> CreateNfcMode(const std::string &server, const std::string &user,
                        const std::string &password, const Ref<RpcConnection> &conn,
                        const std::string &mountDir, const Ref<Oskan::MoRef> &vm,
                        const Ref<Oskan::MoRef> &snapshot) {
  return Tandrel::MakeRef<NfcMode>(kModeNbd,
                                   MakeArgs(server, user, password, conn, mountDir, vm, snapshot));
}

Ref<Mode> CreateNfcSslMode(const std::string &server, const std::string &user,
                           const std::string &password, const Ref<RpcConnection> &conn,
                           const std::string &mountDir, const Ref<Oskan::MoRef> &vm,
                           const Ref<Oskan::MoRef> &snapshot) {
  return Tandrel::MakeRef<NfcMode>(kModeNbdSsl,
                                   MakeArgs(server, user, password, conn, mountDir, vm, snapshot));
}

Ref<Mode> CreateHotAddMode(const std::string &server, const std::string &user,
                           const std::string &password, const Ref<RpcConnection> &conn,
                           const std::string &mountDir, const Ref<Oskan::MoRef> &vm,
                           const Ref<Oskan::MoRef> &snapshot) {
  return Tandrel::MakeRef<HotAddMode>(
      MakeArgs(server, user, password, conn, mountDir, vm, snapshot));
}

Ref<Mode> CreateSanMode(const std::string &server, const std::string &user,
                        const std::string &password, const Ref<RpcConnection> &conn,
                        const std::string &mountDir, const Ref<Oskan::MoRef> &vm,
                        const Ref<Oskan::MoRef> &snapshot) {
  return Tandrel::MakeRef<SanMode>(MakeArgs(server, user, password, conn, mountDir, vm, snapshot));
}

void SetStrictDiskStatusCheckFlag(bool strict) {
  strictDiskStatusCheck.store(strict);
}

bool GetStrictDiskStatusCheckFlag() {
  return strictDiskStatusCheck.load();
}

}  // namespace ZubLib::Transport
