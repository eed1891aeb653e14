/*
 * Removal of the mount directories that processes ended without Disconnect left under the
 * temporary directory: each one whose lock is free is undone from its "unmount.dat" files and
 * deleted. The directory locks are the shared lock files, so a directory in use by a live
 * connection of any process is left alone.
 */
#include "zubLib/transportCleanup.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "file/file.h"
#include "file/fileLock.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "zubLib/mountCoordinator.h"
#include "zubLib/transportSwitch.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Transport {

namespace {

using HeskSdkClient::RpcConnection;
using Tandrel::Ref;
using Tandrel::Service::kLogError;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogVerbose;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

constexpr const char *kLockName = "LOCK";
constexpr const char *kLockDirName = "LOCK.lck";

/*
 * The caller's *errText slot. The host's value at entry is not ours to free, but a text this walk
 * stored and then replaces would be lost, so that one is freed.
 */
class ErrTextSlot {
 public:
  explicit ErrTextSlot(char **errText) : slot(errText) {}
  void Store(char *text) {
    if (slot == nullptr) {
      free(text);
      return;
    }
    if (owned) {
      free(*slot);
    }
    *slot = text;
    owned = true;
  }

 private:
  char **const slot;
  bool owned = false;
};

/* A directory that is not a link: the walk never follows a link out of the base directory. */
bool IsPlainDirectory(const std::string &path) {
  DWORD attributes = Win32U_GetFileAttributes(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && File_IsDir(path.c_str());
}

bool CleanMountDirInto(const Ref<RpcConnection> &session, const std::string &directory,
                       ErrTextSlot &errText) {
  Ref<Tandrel::Service::Logger> logger = session->GetLogger();
  if (!File_IsDir(directory.c_str())) {
    LogInternal(logger, kLogVerbose, "Ignoring entry %1: Not a directory.", directory);
    return true;
  }
  LogInternal(logger, kLogVerbose, "Attempting to clean mount dir %1.", directory);
  char **names = nullptr;
  int count = File_EnumerateDir(directory.c_str(), &names);
  if (count < 0) {
    char *text = Str_AllocFormatOrPanic(nullptr, "Could not list directory %s.", directory.c_str());
    LogInternal(logger, kLogWarning, "%1", text);
    errText.Store(text);
    return false;
  }
  bool cleaned = true;
  for (int i = 0; i < count; i++) {
    // The mount directory's own lock.
    if (std::string(names[i]) == kLockDirName) {
      continue;
    }
    std::string entry = directory + "\\" + names[i];
    LogInternal(logger, kLogVerbose, "Trying to unmount %1.", entry);
    try {
      Ref<Mount::Unmounter> unmounter = Mount::CreateAutoUnmount(session, false);
      unmounter->Unmount("", entry);
    } catch (...) {
      std::string reason = ExceptionReason(std::current_exception());
      char *text = Str_AllocFormatOrPanic(nullptr, "Could not unmount %s: %s.", entry.c_str(),
                                          reason.c_str());
      LogInternal(logger, kLogWarning, "%1", text);
      errText.Store(text);
      cleaned = false;
    }
  }
  Util_FreeStringList(names, count);
  return cleaned;
}

/* Removes every entry of the directory but its lock directory; links are removed as links. */
bool RemoveAllButLock(const std::string &directory) {
  char **names = nullptr;
  int count = File_EnumerateDir(directory.c_str(), &names);
  bool removed = count >= 0;
  for (int i = 0; i < count; i++) {
    if (std::string(names[i]) == kLockDirName) {
      continue;
    }
    std::string entry = directory + "\\" + names[i];
    removed &= File_IsRegular(entry.c_str()) ? File_RemoveFile(entry.c_str()) == 0
                                             : File_RemoveTree(entry.c_str());
  }
  Util_FreeStringList(names, count < 0 ? 0 : count);
  return removed;
}

/* One entry of the base directory; a directory that is left in place counts as remaining. */
void CleanEntry(const Ref<RpcConnection> &session, const ConnectParams &params,
                const std::string &directory, uint32_t &cleaned, uint32_t &remaining,
                ErrTextSlot &errText) {
  Ref<Tandrel::Service::Logger> logger = session->GetLogger();
  if (!IsPlainDirectory(directory)) {
    LogInternal(logger, kLogVerbose, "Skipping %1: Not a directory.", directory);
    return;
  }
  std::string lockPath = directory + "\\" + kLockName;
  int err = 0;
  FileLockTicket *ticket = FileLock_Acquire(lockPath.c_str(), false, 0, &err, nullptr);
  if (ticket == nullptr || err != 0) {
    LogInternal(logger, kLogInfo, "Cannot lock directory %1.", lockPath);
    if (ticket != nullptr) {
      FileLock_Release(ticket, nullptr, nullptr);
    }
    remaining++;
    return;
  }
  bool emptied = params.credType == QEL_CRED_TYPE_UID &&
                 CleanMountDirInto(session, directory, errText) && RemoveAllButLock(directory);
  // The lock directory goes last, by its own release: it is never removed from under a holder.
  FileLock_Release(ticket, nullptr, nullptr);
  if (emptied && File_RemoveEmptyDir(directory.c_str())) {
    cleaned++;
  } else {
    remaining++;
  }
}

}  // namespace

int CleanLeftoverMountPoints(const std::string &baseDir, const ConnectParams &params,
                             uint32_t *numCleanedUp, uint32_t *numRemaining, char **errText) {
  uint32_t cleaned = 0;
  uint32_t remaining = 0;
  int result = 0;
  ErrTextSlot errSlot(errText);
  std::string apiVersion = params.apiVersion != nullptr ? params.apiVersion : "latest";
  Ref<RpcConnection> session;
  Ref<HeskSdkClient::ConnKeepAliveTimer> keepAlive;

  char **names = nullptr;
  int count = File_EnumerateDir(baseDir.c_str(), &names);
  if (count < 0) {
    errSlot.Store(Str_AllocFormatOrPanic(nullptr, "Invalid base dire (%s)", baseDir.c_str()));
    result = 1;
  } else if (count > 0) {
    std::string server;
    try {
      std::string user;
      SecretText password;
      SecretText cookie;
      GetLoginCredentials(params, server, user, password, cookie);
      HeskSdkClient::CreateRpcConnection(session, server, "cleanup", apiVersion,
                                         static_cast<int32_t>(params.passThrough), cookie.Get());
      if (params.credType == QEL_CRED_TYPE_UID) {
        session->Login(user, password.Get());
        session->CreateKeepAliveTimer(keepAlive);
      }
    } catch (...) {
      std::string reason = ExceptionReason(std::current_exception());
      char *text =
          Str_AllocFormatOrPanic(nullptr, "Cannot log into %s: %s", server.c_str(), reason.c_str());
      Ref<Tandrel::Service::Logger> logger =
          session ? session->GetLogger() : Tandrel::Service::GetApp()->GetDefaultLogger();
      LogInternal(logger, kLogError, "%1", text);
      errSlot.Store(text);
      result = 2;
    }
    if (result == 0) {
      LogInternal(session->GetLogger(), kLogVerbose, "Cleaning up all leftover mount points in %1",
                  baseDir);
      for (int i = 0; i < count; i++) {
        CleanEntry(session, params, baseDir + "\\" + names[i], cleaned, remaining, errSlot);
      }
    }
  }
  Util_FreeStringList(names, count < 0 ? 0 : count);

  if (numCleanedUp != nullptr) {
    *numCleanedUp = cleaned;
  }
  if (numRemaining != nullptr) {
    *numRemaining = remaining;
  }
  keepAlive.Reset();
  session.Reset();
  return result;
}

bool CleanMountDir(const Ref<RpcConnection> &session, const std::string &directory,
                   char **errText) {
  ErrTextSlot errSlot(errText);
  return CleanMountDirInto(session, directory, errSlot);
}

}  // namespace ZubLib::Transport
