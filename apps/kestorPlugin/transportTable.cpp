/*
 * The transport table's entries. Every entry except SetOption and ReleaseToken holds the
 * runtime's process lock for its whole run; the wrapper-list lock is only ever taken inside it.
 * No exception leaves an entry, and every entry that takes a connection handle refuses one that
 * is not (or no longer) a live wrapper.
 */
#include "transportTable.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "featureState/featureState.h"
#include "heskSdkClient/rpcConnection.h"
#include "misc/util.h"
#include "preferences/preferences.h"
#include "qiv/qiv.h"
#include "scsiEnum/scsiEnum.h"
#include "ssl/sslIdDb.h"
#include "tandrel/tandrel.h"
#include "zubLib/hotAddMgr.h"
#include "zubLib/modeList.h"
#include "zubLib/transportCleanup.h"
#include "zubLib/transportMode.h"
#include "zubLib/transportWrapper.h"
#include "win32/winCrtPoison.h"

namespace {

using Tandrel::Ref;
using Tandrel::Service::GetApp;
using ZubLib::Transport::Wrapper;

// Gives the host a table of C functions for choosing a transport and getting disk tokens. Init
// starts the runtime and stores the settings, Connect builds a wrapper from them, and the token,
// mode and unmount entries work on that wrapper until Disconnect or Exit deletes it. Handles are
// checked and used under one hold of the process lock, so a wrapper cannot be deleted by another
// entry between the two. Exceptions are turned into null pointers or error codes before they reach
// the host.
constexpr uint32_t kTableVersion = 3;
constexpr uint32_t kTableRevision = 1;

/* Runtime levels of the host's log levels 0 to 6; above 6 the last. */
const int32_t kHostLogLevels[] = {Tandrel::Service::kLogNone,  Tandrel::Service::kLogPanic,
                                  Tandrel::Service::kLogError, Tandrel::Service::kLogWarning,
                                  Tandrel::Service::kLogInfo,  Tandrel::Service::kLogVerbose,
                                  Tandrel::Service::kLogTrivia};

/* Init's texts, heap copies; guarded by the process lock. */
struct TransportSettings {
  // All three are null before Init and after Exit, and readers go through TextOrEmpty. Connect
  // uses the modes as the host gave them; the normalized form is kept because Init returns a
  // pointer to it.
  char *tmpDir;
  char *modes;
  char *normalizedModes;
};

constinit TransportSettings gSettings{};
// One second by default. Atomic because TransportPlugin_SetExitPause writes it without the process
// lock.
constinit std::atomic<int64_t> gExitPauseMicroseconds{1000 * 1000};

// Holds the runtime's process lock for a scope, also when an exception leaves it. It needs a
// started runtime, which is why Init creates it only after InitApp. The kept reference makes sure
// the lock that was taken is the one released.
class ProcessHold {
 public:
  ProcessHold() : lock_(GetApp()->GetProcessLock()) { lock_->Lock(); }
  ~ProcessHold() { lock_->Unlock(); }
  ProcessHold(const ProcessHold &) = delete;
  ProcessHold &operator=(const ProcessHold &) = delete;

 private:
  const Ref<Tandrel::System::Lockable> lock_;
};

/* The host's error text slot; one of the system's own when the host gives none. */
class ErrTextSlot {
 public:
  // Lets the code below write an error text without asking whether the host wants one. A text in
  // the host's slot is left to the host; one in the own slot is freed with this object. Copying is
  // barred because a copy's slot would still point into the first object.
  explicit ErrTextSlot(char **errText) : slot_(errText != nullptr ? errText : &own_) {}
  ~ErrTextSlot() { free(own_); }
  ErrTextSlot(const ErrTextSlot &) = delete;
  ErrTextSlot &operator=(const ErrTextSlot &) = delete;
  char **Get() const { return slot_; }

 private:
  char *own_ = nullptr;
  char **slot_;
};

// Call this with the process lock held and use the result under the same hold; otherwise
// Disconnect could delete the wrapper after the check.
Wrapper *LiveWrapper(TransportConnection connection) {
  Wrapper *wrapper = static_cast<Wrapper *>(connection);
  return Wrapper::IsLive(wrapper) ? wrapper : nullptr;
}

/*
 * Runs the call on the handle's wrapper under the process lock: `refused` for a handle that is
 * no live wrapper, `failed` when the call throws.
 */
template <typename Result, typename Call>
Result OnLiveWrapper(TransportConnection connection, Result refused, Result failed, Call call) {
  if (connection == nullptr) {
    return refused;
  }
  try {
    // Declared inside the try block, so an exception releases the lock before the failure value is
    // returned, and a failure to take the lock is caught as well.
    ProcessHold hold;
    Wrapper *wrapper = LiveWrapper(connection);
    return wrapper != nullptr ? call(wrapper) : refused;
  } catch (...) {
    return failed;
  }
}

const char *TextOrEmpty(const char *text) {
  return text != nullptr ? text : "";
}

void ReplaceSetting(char **setting, const char *value) {
  // The old text goes first, so the new value must not point into it. A null value just clears the
  // setting, which is how Exit uses it.
  free(*setting);
  *setting = value != nullptr ? Util_MustStrdup(value) : nullptr;
}

void Log(int32_t level, const char *text) {
  Tandrel::Service::LogInternal(GetApp()->GetDefaultLogger(), level, text);
}

/*
 * Registers the host's expected thumbprint of the server for the TLS check of later connections,
 * under the server name without enclosing square brackets. The whole name is registered,
 * however long, so that the check of that very host finds it.
 */
void RegisterThumbprint(const ConnectParams &params) {
  if (params.thumbprint == nullptr) {
    return;
  }
  Log(Tandrel::Service::kLogTrivia, "Process SSL thumbprint.");
  SSLId *thumbprint = SSLId_FromString(SSLID_TYPE_SHA1, params.thumbprint);
  // A thumbprint that cannot be parsed is skipped without an error, and the caller carries on with
  // no entry added by this call.
  if (thumbprint == nullptr) {
    return;
  }
  std::string host = HeskSdkClient::GetThumbprintKey(TextOrEmpty(params.serverName));
  SSLIdDb_Add(SSLIdDb_GetMemoryDb(), host.c_str(), thumbprint);
  SSLId_Free(thumbprint);
}

// Returns the normalized mode list, or null on failure. The text stays the table's own: the host
// must not free it, and it ends with the next successful Init or with Exit.
char *TransportPlugin_Init(const char *tmpDir, const char *modes, uint32_t logLevel) {
  if (tmpDir == nullptr || modes == nullptr) {
    return nullptr;
  }
  try {
    FeatureStateLib_Load();
    Qiv::InitTypes();
    Preference_Unload();
    // A runtime that runs already (the "san" plug-in may have started it) counts as started.
    Tandrel::Service::InitApp();

    ProcessHold hold;
    std::string normalized = ZubLib::Transport::NormalizeModeList(modes);
    // An empty list means that no mode remained. Returning before the settings are replaced leaves
    // those of an earlier Init in force.
    if (normalized.empty()) {
      return nullptr;
    }
    ReplaceSetting(&gSettings.tmpDir, tmpDir);
    ReplaceSetting(&gSettings.modes, modes);
    ReplaceSetting(&gSettings.normalizedModes, normalized.c_str());

    // The index is capped at 6, so a host level of 9 selects the same runtime level as 6 and
    // cannot read past the array.
    int32_t level = kHostLogLevels[std::min<uint32_t>(logLevel, std::size(kHostLogLevels) - 1)];
    Ref<Tandrel::Service::Logger> logger = GetApp()->GetDefaultLogger();
    logger->SetLevel(level);
    // The runtime keeps no list of its loggers: the level's name is what loggers made from now
    // on take.
    GetApp()->SetConfig("log/level", Tandrel::Service::GetLogLevelName(logger->GetLevel()));
    return gSettings.normalizedModes;
  } catch (...) {
    return nullptr;
  }
}

void TransportPlugin_Exit() {
  try {
    Ref<Tandrel::Service::WorkerPool> pool = GetApp()->GetWorkerPool();
    ProcessHold hold;
    // Wrappers go first, then the hot-add manager, then the settings; the worker pool is stopped
    // last, so that none of the earlier steps meets a stopped pool.
    Wrapper::DestroyAll();
    ZubLib::HotAdd::DestroyHotAddMgr();
    for (char **setting : {&gSettings.tmpDir, &gSettings.modes, &gSettings.normalizedModes}) {
      ReplaceSetting(setting, nullptr);
    }
    Log(Tandrel::Service::kLogTrivia, "Shutting down worker thread pool.");
    pool->Shutdown();
    // The lock is still held during the pause, so entries that need it wait until Exit is done.
    Tandrel::System::GetThisThread()->Sleep(gExitPauseMicroseconds.load());
  } catch (...) {
  }
}

// The returned handle belongs to the host until it calls Disconnect, or until Exit destroys the
// wrappers still left.
TransportConnection TransportPlugin_Connect(const ConnectParams *params, const char *snapshotMoRef,
                                            int8_t readOnly, char **errText) {
  if (params == nullptr) {
    return nullptr;
  }
  ErrTextSlot error(errText);
  try {
    ProcessHold hold;
    // Must come before the wrapper is built, so that the thumbprint is registered by the time the
    // set-up contacts the server.
    RegisterThumbprint(*params);
    // Before a successful Init the empty temporary directory fails the set-up with its text.
    auto wrapper = std::make_unique<Wrapper>(
        TextOrEmpty(gSettings.modes), *params, TextOrEmpty(gSettings.tmpDir),
        TextOrEmpty(snapshotMoRef), readOnly != 0, error.Get());
    // A wrapper without a switch is of no use to the host. The unique pointer deletes it on
    // return, still under the lock, since it was declared after the hold.
    if (!wrapper->HasSwitch()) {
      return nullptr;
    }
    return wrapper.release();
  } catch (...) {
    return nullptr;
  }
}

void TransportPlugin_Disconnect(TransportConnection connection) {
  if (connection == nullptr) {
    return;
  }
  try {
    ProcessHold hold;
    // A handle that is no longer live gives a null pointer here, and deleting null does nothing.
    delete LiveWrapper(connection);
  } catch (...) {
  }
}

const char *TransportPlugin_GetModes(TransportConnection connection) {
  return OnLiveWrapper(connection, static_cast<const char *>(nullptr),
                       static_cast<const char *>(nullptr),
                       [](Wrapper *wrapper) { return wrapper->GetModeNames(); });
}

void TransportPlugin_SetModes(TransportConnection connection, const char *modes) {
  if (connection == nullptr) {
    return;
  }
  try {
    ProcessHold hold;
    // Written out instead of using OnLiveWrapper, which needs a result to return. A dead handle
    // and an exception both pass without a sign to the host.
    if (Wrapper *wrapper = LiveWrapper(connection)) {
      wrapper->SetModes(modes);
    }
  } catch (...) {
  }
}

// Returns the invalid-argument code for a null or dead handle and the file-access code when the
// wrapper throws; otherwise the wrapper's own result.
QelError TransportPlugin_GetToken(TransportConnection connection, const char *diskPath,
                                  uint32_t flags, DiskToken *token, char **errText) {
  ErrTextSlot error(errText);
  return OnLiveWrapper(
      connection, QEL_E_INVALID_ARG, QEL_E_FILE_ACCESS_ERROR,
      [&](Wrapper *wrapper) { return wrapper->GetToken(diskPath, flags, token, error.Get()); });
}

QelError TransportPlugin_GetNextToken(TransportConnection connection, DiskToken *token,
                                      char **errText) {
  ErrTextSlot error(errText);
  return OnLiveWrapper(connection, QEL_E_INVALID_ARG, QEL_E_FILE_ACCESS_ERROR,
                       [&](Wrapper *wrapper) { return wrapper->GetNextToken(token, error.Get()); });
}

void TransportPlugin_ReleaseToken(TransportConnection connection, DiskToken *token) {
  try {
    // There is no result to carry a failure, so an exception simply ends here.
    Wrapper::ReleaseToken(static_cast<Wrapper *>(connection), token);
  } catch (...) {
  }
}

QelError TransportPlugin_Unmount(TransportConnection connection, const char *vmSpec,
                                 char **errText) {
  if (vmSpec == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  ErrTextSlot error(errText);
  return OnLiveWrapper(connection, QEL_E_INVALID_ARG, QEL_E_OBJECT_NOT_FOUND,
                       [&](Wrapper *wrapper) {
                         // Once the call returns, the entry reports success. Only an exception
                         // gives the object-not-found code.
                         wrapper->Unmount(vmSpec, error.Get());
                         return QEL_OK;
                       });
}

QelError TransportPlugin_Cleanup(const ConnectParams *params, uint32_t *numCleanedUp,
                                 uint32_t *numRemaining, char **errText) {
  // Cleared before any check, so the host reads 0 instead of leftover values on each early return.
  // Either pointer may be null.
  for (uint32_t *count : {numCleanedUp, numRemaining}) {
    if (count != nullptr) {
      *count = 0;
    }
  }
  if (params == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  ErrTextSlot error(errText);
  try {
    ProcessHold hold;
    RegisterThumbprint(*params);
    // Turns the clean-up's small result numbers into host codes; a number other than 0, 1 or 2
    // becomes the general failure.
    switch (ZubLib::Transport::CleanLeftoverMountPoints(TextOrEmpty(gSettings.tmpDir), *params,
                                                        numCleanedUp, numRemaining, error.Get())) {
      case 0:
        return QEL_OK;
      case 1:
        return QEL_E_NOT_A_DIRECTORY;
      case 2:
        return QEL_E_HOST_NOT_CONNECTED;
      default:
        return QEL_E_FAIL;
    }
  } catch (...) {
    return QEL_E_FAIL;
  }
}

// Options for the whole process, not for one connection. The kind decides how the pointer is read:
// a function for 1, a text for 2, and a plain switch for 3 to 5.
QelError TransportPlugin_SetOption(uint32_t kind, void *value) {
  try {
    switch (kind) {
      case 1:
        ScsiEnum_SetDeviceFilter(reinterpret_cast<ScsiEnumDeviceFilter>(value));
        return QEL_OK;
      case 2:
        ScsiEnum_AddExtraDevice(static_cast<const char *>(value));
        return QEL_OK;
      case 3:
        // Only null or not null counts: any non-null pointer turns the option on, and the memory
        // behind it is not read.
        ZubLib::Transport::gSanAllowedInVm.store(value != nullptr);
        return QEL_OK;
      case 4:
        ZubLib::Transport::gHotAddWithoutNfcSession.store(value != nullptr);
        return QEL_OK;
      case 5:
        ZubLib::Transport::SetStrictDiskStatusCheckFlag(value != nullptr);
        return QEL_OK;
      default:
        return QEL_E_FAIL;
    }
  } catch (...) {
    return QEL_E_FAIL;
  }
}

// Acts on a single wrapper, in contrast to SetOption; the meaning of the option number is left to
// the wrapper.
QelError TransportPlugin_SetConnectOption(TransportConnection connection, uint32_t option,
                                          void *value) {
  return OnLiveWrapper(connection, QEL_E_INVALID_ARG, QEL_E_FAIL,
                       [&](Wrapper *wrapper) { return wrapper->SetConnectOption(option, value); });
}

}  // namespace

// The functions above are local to this source, so the host reaches them only through these slots.
const TransportPluginTable TransportPlugin_EntryPoint = {
    .version = kTableVersion,
    .revision = kTableRevision,
    .init = TransportPlugin_Init,
    .exit = TransportPlugin_Exit,
    .connect = TransportPlugin_Connect,
    .disconnect = TransportPlugin_Disconnect,
    .getModes = TransportPlugin_GetModes,
    .setModes = TransportPlugin_SetModes,
    .getToken = TransportPlugin_GetToken,
    .getNextToken = TransportPlugin_GetNextToken,
    .releaseToken = TransportPlugin_ReleaseToken,
    .unmount = TransportPlugin_Unmount,
    .cleanup = TransportPlugin_Cleanup,
    .setOption = TransportPlugin_SetOption,
    .setConnectOption = TransportPlugin_SetConnectOption,
};

// Takes microseconds, so 250000 is a quarter of a second. The value is read when Exit reaches its
// pause, so it must be set before then.
void TransportPlugin_SetExitPause(int64_t microseconds) {
  gExitPauseMicroseconds.store(microseconds);
}
