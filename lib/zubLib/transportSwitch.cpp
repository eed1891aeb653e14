/*
 * The mode switch of one connection. Set-up logs in, finds the virtual machine and its disks,
 * creates and locks the connection's mount directory and keeps the modes that pass their checks;
 * afterwards the switch tries its modes in order for each disk token. Destruction unmounts every
 * mode the connection used, also those the host dropped with SetModes after they had mounted,
 * and removes the mount directory when nothing is left in it.
 */
#include "zubLib/transportSwitch.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file/file.h"
#include "file/fileLock.h"
#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/faultText.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/rpcConnection.h"
#include "heskSdkClient/vmFinder.h"
#include "string/str.h"
#include "zubLib/modeList.h"
#include "zubLib/transportMode.h"
#include "zubLib/transportWrapper.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Transport {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogError;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::kLogVerbose;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

/* A text of the host's block; NULL reads as empty. */
std::string HostText(const char *text) {
  return text != nullptr ? std::string(text) : std::string();
}

void ClearErrText(char **errText) {
  if (errText != nullptr) {
    free(*errText);
    *errText = nullptr;
  }
}

void ClearTokenTexts(TokenEntry *entry) {
  entry->diskPath.clear();
  entry->token.clear();
  entry->modeName.clear();
}

/* The reference equality of the object model: the same type and the same id. */
bool SameMoRef(const MoRef *a, const MoRef *b) {
  return a != nullptr && b != nullptr &&
         std::string_view(a->GetType().GetName()) == b->GetType().GetName() &&
         a->GetId() == b->GetId();
}

/*
 * The mount directory's name comes from the server; it must name one directory right inside the
 * temporary directory, never a path elsewhere or a name that Windows would shorten into another.
 */
bool IsPlainDirectoryName(const std::string &name) {
  if (name.empty() || name.find("..") != std::string::npos || name.back() == '.' ||
      name.back() == ' ') {
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

class SwitchImpl : public Tandrel::ObjectImpl, public virtual Switch {
 public:
  void Init(const std::string &modes, const ConnectParams &params, const std::string &tmpDir,
            const Ref<MoRef> &snapshotRef, bool readOnly);

  std::string GetModeNames() override {
    std::vector<std::string> names;
    for (const Ref<Mode> &mode : modes_) {
      names.push_back(mode->GetName());
    }
    return JoinModeList(names);
  }

  void SelectModes(const std::string &requested) override;
  void GetToken(const std::string &diskPath, TokenEntry *result, char **errText) override;
  void GetNextToken(TokenEntry *entry, char **errText) override;

  void Unmount(const std::string &vmSpec, char **errText) override {
    for (const Ref<Mode> &mode : modes_) {
      ClearErrText(errText);
      mode->Unmount(vmSpec, errText);
    }
  }

  bool SetConnectOption(uint32_t option, const void *value) override;

 protected:
  ~SwitchImpl() override { ReleaseAll(); }

 private:
  Ref<Tandrel::Service::Logger> Logger() const {
    return conn_ ? conn_->GetLogger() : Tandrel::Service::GetApp()->GetDefaultLogger();
  }

  void CheckSnapshotOfVm(const Ref<Qiv::VirtualMachine> &vm, Ref<Qiv::Vm::Snapshot> &snapshot);
  bool FindSnapshotInTree(const Value &list) const;
  void CreateMountDir(const std::string &tmpDir, const Oskan::DataObject &config);
  void ExamineModes(const std::string &modes, const std::string &server, const std::string &user,
                    const std::string &password);
  void TryMode(const Ref<Mode> &mode, const std::string &diskPath, TokenEntry *result,
               char **errText);
  /* Unmounts the mode for good; false when it could not. */
  static bool ReleaseMode(const Ref<Mode> &mode);
  void ReleaseAll();

  Ref<RpcConnection> conn_;
  /* Set once this switch created the directory: only then is it this switch's to remove. */
  std::string mountDir_;
  Ref<MoRef> vm_;
  Ref<MoRef> snapshotRef_;
  Ref<Qiv::Vm::Snapshot> snapshot_;
  HeskSdkClient::DiskMap devices_;
  bool readOnly_ = false;
  FileLockTicket *lockTicket_ = nullptr;
  std::string lockPath_;
  std::vector<Ref<Mode>> modes_;
  /* Modes SelectModes took out; they may have mounted, so ReleaseAll unmounts them too. */
  std::vector<Ref<Mode>> droppedModes_;
  Ref<HeskSdkClient::ConnKeepAliveTimer> keepAlive_;
};

void SwitchImpl::Init(const std::string &modes, const ConnectParams &params,
                      const std::string &tmpDir, const Ref<MoRef> &snapshotRef, bool readOnly) {
  if (!File_IsDir(tmpDir.c_str())) {
    throw HeskSdkException(tmpDir + " is not a usable directory.");
  }
  snapshotRef_ = snapshotRef;
  readOnly_ = readOnly;
  const std::string apiVersion =
      params.apiVersion != nullptr ? std::string(params.apiVersion) : std::string("latest");

  std::string server;
  std::string user;
  SecretText password;
  SecretText cookie;
  GetLoginCredentials(params, server, user, password, cookie);

  HeskSdkClient::CreateRpcConnection(conn_, server, "transport", apiVersion,
                                     static_cast<int32_t>(params.passThrough), cookie.Get());
  Ref<Tandrel::Service::Logger> logger = conn_->GetLogger();
  if (params.credType == QEL_CRED_TYPE_SESSION_ID) {
    LogInternal(logger, kLogInfo, "Using the existing session; no login.");
  } else {
    // Type 4 logs in as the current Windows user and is kept alive like a password login.
    conn_->Login(user, password.Get());
    conn_->CreateKeepAliveTimer(keepAlive_);
  }

  const std::string vmSpec = HostText(params.vmSpec);
  size_t equals = vmSpec.find('=');
  if (equals == std::string::npos) {
    throw HeskSdkException("Invalid VM MoRef: " + vmSpec);
  }
  std::string specifier = vmSpec;
  specifier[equals] = ':';
  HeskSdkClient::Search::FindVm(conn_, specifier, "", vm_);
  LogInternal(logger, kLogTrivia, "Found vm %1", vmSpec);

  Ref<Qiv::VirtualMachine> vmObject = Oskan::NarrowStub<Qiv::VirtualMachine>(
      vm_->GetType().CreateStub(vm_, conn_->GetStubAdapter()));
  Ref<Oskan::DataObject> config = vmObject->GetConfig();
  if (!config) {
    throw HeskSdkException("Virtual Machine with MoRef \"" + vm_->GetId() +
                           "\" is missing configuration data.");
  }
  if (snapshotRef_) {
    CheckSnapshotOfVm(vmObject, snapshot_);
    Ref<Oskan::DataObject> snapshotConfig = snapshot_->GetConfig();
    if (!snapshotConfig) {
      throw HeskSdkException("Snapshot for Virtual Machine with MoRef \"" + vm_->GetId() +
                             "\" is missing configuration data.");
    }
    HeskSdkClient::Snapshot::BackupInfo::ScanDevices(snapshotConfig, logger, true, devices_,
                                                     nullptr);
  } else {
    HeskSdkClient::Snapshot::BackupInfo::ScanDevices(config, logger, true, devices_, nullptr);
  }

  CreateMountDir(tmpDir, *config);
  ExamineModes(modes, server, user, password.Get());
}

void SwitchImpl::CheckSnapshotOfVm(const Ref<Qiv::VirtualMachine> &vm,
                                   Ref<Qiv::Vm::Snapshot> &snapshot) {
  if (!snapshotRef_) {
    throw HeskSdkException("Cannot use advanced transports: No snapshot MoRef specified.");
  }
  Ref<Oskan::ManagedObject> stub =
      snapshotRef_->GetType().CreateStub(snapshotRef_, conn_->GetStubAdapter());
  if (!stub) {
    throw HeskSdkException("Snapshot MoRef \"" + snapshotRef_->GetId() + "\" is invalid.");
  }
  snapshot = Oskan::NarrowStub<Qiv::Vm::Snapshot>(stub);
  Ref<Oskan::DataObject> info = vm->GetSnapshot();
  if (!info) {
    throw HeskSdkException("Virtual Machine with MoRef \"" + vm_->GetId() + "\" has no snapshot.");
  }
  if (!FindSnapshotInTree(info->Get("rootSnapshotList"))) {
    throw HeskSdkException("Snapshot with MoRef \"" + snapshotRef_->GetId() +
                           "\" does not belong to Virtual Machine with MoRef \"" + vm_->GetId() +
                           "\".");
  }
}

/* Depth first, a node before its children; entries that are not tree nodes are passed over. */
bool SwitchImpl::FindSnapshotInTree(const Value &list) const {
  if (list.GetKind() != Value::Kind::kArray) {
    return false;
  }
  for (const Value &item : list.AsArray()) {
    if (item.GetKind() != Value::Kind::kObject || !item.AsObject()) {
      continue;
    }
    const Oskan::DataObject &node = *item.AsObject();
    const Value &ref = node.Get("snapshot");
    if (ref.GetKind() == Value::Kind::kMoRef &&
        SameMoRef(ref.AsMoRef().Get(), snapshotRef_.Get())) {
      return true;
    }
    if (FindSnapshotInTree(node.Get("childSnapshotList"))) {
      return true;
    }
  }
  return false;
}

void SwitchImpl::CreateMountDir(const std::string &tmpDir, const Oskan::DataObject &config) {
  const Value &uuid = config.Get("uuid");
  const std::string name =
      (uuid.GetKind() == Value::Kind::kString ? uuid.AsString() : std::string()) + "-" +
      vm_->GetId();
  const std::string mountDir = tmpDir + "\\" + name;
  if (!IsPlainDirectoryName(name)) {
    throw HeskSdkException("Cannot create directory " + mountDir +
                           ": the virtual machine's UUID and MoRef do not make a plain "
                           "directory name.");
  }
  if (!File_MakeDir(mountDir.c_str())) {
    throw HeskSdkException("Cannot create directory " + mountDir);
  }
  mountDir_ = mountDir;
  lockPath_ = mountDir_ + "\\" + "LOCK";
  int err = 0;
  lockTicket_ = FileLock_Acquire(lockPath_.c_str(), false, 0, &err, nullptr);
  if (lockTicket_ == nullptr || err != 0) {
    throw HeskSdkException("Cannot lock directory " + mountDir_);
  }
}

void SwitchImpl::ExamineModes(const std::string &modes, const std::string &server,
                              const std::string &user, const std::string &password) {
  Ref<Tandrel::Service::Logger> logger = Logger();
  LogInternal(logger, kLogVerbose, "Examining special transport modes.");
  TransportModeRegistry registry;
  FillTransportModeRegistry(registry);
  std::vector<std::string> names = SplitModeList(modes);
  for (const TransportModeEntry &entry : registry) {
    LogInternal(logger, kLogTrivia, "Checking transport mode %1.", entry.name);
    if (entry.needsPlugin) {
      auto found = std::find(names.begin(), names.end(), entry.name);
      if (found == names.end()) {
        LogInternal(logger, kLogTrivia,
                    "Not using transport mode %1. The required kestor plugin is not available.",
                    entry.name);
        continue;
      }
      names.erase(found);
    }
    Ref<Mode> mode = entry.factory(server, user, password, conn_, mountDir_, vm_, snapshotRef_);
    if (mode && mode->PreFlight()) {
      modes_.push_back(mode);
      LogInternal(logger, kLogTrivia,
                  "Transport mode %1 passed pre-flight checks. Adding to list of available "
                  "transports.",
                  entry.name);
    } else {
      LogInternal(logger, kLogTrivia, "Transport mode %1 failed pre-flight check. Ignoring.",
                  entry.name);
    }
  }
}

void SwitchImpl::SelectModes(const std::string &requested) {
  Ref<Tandrel::Service::Logger> logger = Logger();
  std::vector<std::string> names = SplitModeList(requested);
  LogInternal(logger, kLogTrivia, "Narrowing down applicable transport modes.");
  std::vector<Ref<Mode>> selected;
  for (const std::string &name : names) {
    auto found = std::find_if(modes_.begin(), modes_.end(),
                              [&name](const Ref<Mode> &mode) { return mode->GetName() == name; });
    if (found != modes_.end()) {
      LogInternal(logger, kLogTrivia, "Confirmed that mode %1 is applicable.", (*found)->GetName());
      selected.push_back(*found);
    } else {
      LogInternal(logger, kLogTrivia, "Disregarding transport mode %1.", name);
    }
  }
  for (const Ref<Mode> &mode : modes_) {
    bool kept = std::find(selected.begin(), selected.end(), mode) != selected.end();
    bool known = std::find(droppedModes_.begin(), droppedModes_.end(), mode) != droppedModes_.end();
    if (!kept && !known) {
      droppedModes_.push_back(mode);
    }
  }
  modes_ = std::move(selected);
}

void SwitchImpl::GetToken(const std::string &diskPath, TokenEntry *result, char **errText) {
  ClearTokenTexts(result);
  for (const Ref<Mode> &mode : modes_) {
    if (!result->diskPath.empty()) {
      break;
    }
    ClearErrText(errText);
    TryMode(mode, diskPath, result, errText);
  }
}

void SwitchImpl::GetNextToken(TokenEntry *entry, char **errText) {
  if (entry->diskPath.empty()) {
    return;
  }
  const std::string diskPath = entry->diskPath;
  auto current = std::find_if(modes_.begin(), modes_.end(), [entry](const Ref<Mode> &mode) {
    return mode->GetName() == entry->modeName;
  });
  ClearTokenTexts(entry);
  if (current == modes_.end()) {
    return;
  }
  for (auto next = current + 1; next != modes_.end() && entry->diskPath.empty(); ++next) {
    ClearErrText(errText);
    TryMode(*next, diskPath, entry, errText);
  }
}

void SwitchImpl::TryMode(const Ref<Mode> &mode, const std::string &diskPath, TokenEntry *result,
                         char **errText) {
  Ref<Tandrel::Service::Logger> logger = Logger();
  const std::string name = mode->GetName();
  LogInternal(logger, kLogVerbose, "**** TryMode: Use mode %1 to access %2\n", name, diskPath);
  ClearTokenTexts(result);
  if (!mode->IsMounted(diskPath) && !mode->Mount(diskPath, readOnly_, errText)) {
    const char *reason = errText != nullptr && *errText != nullptr ? *errText : "";
    LogInternal(logger, kLogError,
                "Cannot use mode %1 to access %2: Cannot mount using this method. (%3)", name,
                diskPath, reason);
    return;
  }
  std::string token;
  mode->GetDiskToken(diskPath, token, readOnly_);
  if (token.empty()) {
    return;
  }
  LogInternal(logger, kLogVerbose, "**** TryMode: Use mode %1 to access %2, diskToken %3\n", name,
              diskPath, MaskDiskToken(token));
  result->diskPath = diskPath;
  result->token = std::move(token);
  result->modeName = name;
  LogInternal(logger, kLogVerbose, "Got credentials to access disk %1 using mode %2.", diskPath,
              name);
}

bool SwitchImpl::SetConnectOption(uint32_t option, const void *value) {
  Ref<Tandrel::Service::Logger> logger = Logger();
  bool accepted = false;
  for (const Ref<Mode> &mode : modes_) {
    if (mode->SetConnectOption(option, value)) {
      LogInternal(logger, kLogInfo, "Set connect option '%1' for mode '%2'\n", option,
                  mode->GetName());
      accepted = true;
    }
  }
  if (!accepted) {
    LogInternal(logger, kLogWarning, "Cannot set connect option '%1' in any mode!\n", option);
  }
  return accepted;
}

bool SwitchImpl::ReleaseMode(const Ref<Mode> &mode) {
  char *text = nullptr;
  bool released = false;
  try {
    released = mode->Unmount("", &text);
  } catch (...) {
    // The destruction goes on; the directory stays for a later clean-up.
  }
  free(text);
  return released;
}

void SwitchImpl::ReleaseAll() {
  bool released = true;
  for (const std::vector<Ref<Mode>> *list : {&modes_, &droppedModes_}) {
    for (const Ref<Mode> &mode : *list) {
      released = ReleaseMode(mode) && released;
    }
  }
  if (released) {
    LogInternal(Logger(), kLogInfo, "Successfully released all resources.");
  } else {
    LogInternal(Logger(), kLogWarning,
                "Could not release all resources used to access disks in this connection. You "
                "should attempt a cleanup later.");
  }
  if (lockTicket_ != nullptr) {
    FileLock_Release(lockTicket_, nullptr, nullptr);
    lockTicket_ = nullptr;
  }
  if (!mountDir_.empty() && File_IsDir(mountDir_.c_str())) {
    File_RemoveEmptyDir(mountDir_.c_str());
  }
  keepAlive_.Reset();
  modes_.clear();
  droppedModes_.clear();
  snapshot_.Reset();
  snapshotRef_.Reset();
  vm_.Reset();
  conn_.Reset();
  devices_.clear();
}

}  // namespace

Ref<Switch> CreateSwitch(const std::string &modes, const ConnectParams &params,
                         const std::string &tmpDir, const std::string &snapshotId, bool readOnly,
                         char **errText) {
  Ref<Tandrel::Service::Logger> logger = Tandrel::Service::GetApp()->GetDefaultLogger();
  LogInternal(logger, kLogTrivia, "Get advanced transport modes.");
  Ref<SwitchImpl> transportSwitch;
  try {
    Ref<MoRef> snapshotRef;
    if (!snapshotId.empty()) {
      snapshotRef = Oskan::MakeMoRef(Oskan::GetMoType<Qiv::Vm::Snapshot>(), snapshotId, "");
    }
    transportSwitch = Tandrel::MakeRef<SwitchImpl>();
    transportSwitch->Init(modes, params, tmpDir, snapshotRef, readOnly);
    return transportSwitch;
  } catch (...) {
    const std::string reason = ExceptionReason(std::current_exception());
    char *text =
        Str_AllocFormatOrPanic(nullptr, "Cannot use advanced transport modes for %s/%s/%s: %s.",
                               HostText(params.serverName).c_str(), HostText(params.vmSpec).c_str(),
                               snapshotId.c_str(), reason.c_str());
    LogInternal(logger, kLogError, "%1", text);
    if (errText != nullptr) {
      *errText = text;
    } else {
      free(text);
    }
  }
  // Releasing the half-built switch gives back what Init had taken.
  transportSwitch.Reset();
  return nullptr;
}

void GetLoginCredentials(const ConnectParams &params, std::string &server, std::string &user,
                         SecretText &password, SecretText &cookie) {
  const std::string name = HostText(params.serverName);
  const std::string port = std::to_string(params.port != 0 ? params.port : 443u);
  // An IPv6 literal the host already bracketed keeps its one pair of brackets.
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  server = name.find(':') != std::string::npos && !bracketed ? "[" + name + "]:" + port
                                                             : name + ":" + port;
  user.clear();
  password.Clear();
  cookie.Clear();
  switch (params.credType) {
    case QEL_CRED_TYPE_UID:
      user = HostText(params.creds.uid.userName);
      password = HostText(params.creds.uid.password);
      break;
    case QEL_CRED_TYPE_SESSION_ID:
      user = HostText(params.creds.sessionId.userName);
      password = HostText(params.creds.sessionId.key);
      cookie = HostText(params.creds.sessionId.cookie);
      break;
    case QEL_CRED_TYPE_CURRENT_USER:
      user = "__sspi__";
      break;
    default:
      throw HeskSdkException("Unsupported login credential type.");
  }
}

std::string ExceptionReason(const std::exception_ptr &exception) {
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const Tandrel::Exception &e) {
      std::string text;
      HeskSdkClient::ExceptionToMessage(e, text);
      return text;
    } catch (...) {
    }
  }
  return "Internal error occurred";
}

}  // namespace ZubLib::Transport
