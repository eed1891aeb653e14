/*
 * The mount coordinator of a mode, the automatic unmounter of a leftover mount directory, and the
 * "unmount.dat" file that carries what has to be undone from one to the other.
 */
#include "zubLib/mountCoordinator.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "file/file.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/snapshotManager.h"
#include "heskSdkClient/vmFinder.h"
#include "misc/utf8Posix.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "win32/win32Winsock.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Mount {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using HeskSdkClient::Snapshot::BackupInfo;
using Oskan::MoRef;
using Tandrel::Ref;
using Tandrel::Service::kLogError;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

// WriteUnmountInfo and ReadUnmountInfo both build their path from this name, directly inside the
// mount directory. A record stored under another name would not be found when that directory is
// unmounted later.
constexpr const char *kUnmountFile = "unmount.dat";
constexpr const char *kTempPrefix = "1-";
// Stands in for the mode name when a record ends after its third line.
constexpr const char *kDefaultModeName = "san";
constexpr const char *kWriteFailed = "Could not write unmount information";
constexpr const char *kReadFailed = "Could not read unmount information";

// FindOrCreateBackupSnapshot both searches for this name and creates under it, so a changed name
// makes snapshots taken under the old one invisible to later mounts.
constexpr const char *kBackupSnapshotName = "_ZUB-BACKUP_";
constexpr const char *kCleanupSnapshotName = "_ZUB-CLEANUP_";
constexpr const char *kCleanupSnapshotDescription = "Cleaning up VM snapshot database.";
constexpr const char *kConsolidateHelperPrefix = "Consolidate Helper";

// The events run in pairs around a snapshot operation. A "pre" event passes an empty result, its
// "post" event passes kResultSuccess or kResultFail.
constexpr const char *kPreSnapshotCreate = "pre-snapshot-create";
constexpr const char *kPostSnapshotCreate = "post-snapshot-create";
constexpr const char *kPreSnapshotDelete = "pre-snapshot-delete";
constexpr const char *kPostSnapshotDelete = "post-snapshot-delete";
constexpr const char *kResultSuccess = "success";
constexpr const char *kResultFail = "fail";

/* The buffer the host name is asked into. */
constexpr int kHostNameSize = 255;

// Used for reading, where the result of fclose does not matter. WriteUnmountInfo closes its file
// by hand because there the result decides whether the write succeeded.
struct FileClose {
  void operator()(FILE *file) const { fclose(file); }
};
using FileCloser = std::unique_ptr<FILE, FileClose>;

/* One line as a text-mode getline reads it: false when nothing is left to read. */
bool ReadLine(FILE *file, std::string &line) {
  line.clear();
  // Tells an empty last line from the end of the file. For the text "a\n\nb" four calls give "a",
  // "", "b" and then false.
  bool any = false;
  for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
    any = true;
    if (c == '\n') {
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without a line feed still counts, unless the loop ended because of a read error.
  return any && ferror(file) == 0;
}

/* A value that a text-mode read would split, cut or end early. */
bool BreaksLine(const std::string &value) {
  // The explicit length 4 keeps the final NUL in the search set; built from the bare literal, the
  // string would end before it. Character 0x1a is listed because a Windows text-mode read takes it
  // as the end of the file.
  return value.find_first_of(std::string("\r\n\x1a\0", 4)) != std::string::npos;
}

/* The machine's stub, checked to be a virtual machine's (the runtime's type mismatch if not). */
Ref<Qiv::VirtualMachine> MakeVmObject(const Ref<RpcConnection> &conn, const Ref<MoRef> &vm) {
  // A null reference is refused here, before the stub is created through it, so callers need no
  // null check of their own but must expect the exception.
  if (!vm) {
    Tandrel::ThrowTypeMismatchException(Qiv::VirtualMachine::kType.GetName(), "none");
  }
  return Oskan::NarrowStub<Qiv::VirtualMachine>(
      vm->GetType().CreateStub(vm, conn->GetStubAdapter()));
}

/*
 * The machine's BIOS UUID, which the finder's "uuid:" specifier searches. Without one the clean-up
 * could never find the machine again, so a mount refuses it.
 */
std::string ReadVmUuid(const Qiv::VirtualMachine &vm) {
  Ref<Oskan::DataObject> config = vm.GetConfig();
  // The pointer refers to a value held by the configuration object, so the local reference above
  // must live until the text has been copied out.
  const Oskan::Value *uuid = config ? &config->Get("uuid") : nullptr;
  if (uuid == nullptr || uuid->GetKind() != Oskan::Value::Kind::kString ||
      uuid->AsString().empty()) {
    throw HeskSdkException("Virtual Machine with MoRef \"" + vm.GetMoRef()->GetId() +
                           "\" is missing configuration data.");
  }
  return uuid->AsString();
}

/* The local computer's name, or "<unknown>". */
std::string LocalHostName() {
  std::string name = "<unknown>";
  HMODULE winsock = Win32U_LoadLibrary("ws2_32");
  if (winsock == nullptr) {
    return name;
  }
  auto getHostName = reinterpret_cast<GetHostNameFn>(GetProcAddress(winsock, "gethostname"));
  char buffer[kHostNameSize];
  if (getHostName != nullptr && getHostName(buffer, sizeof buffer) == 0) {
    // Copied into the string before the library is released.
    name = buffer;
  }
  FreeLibrary(winsock);
  return name;
}

/* The current UTC time in the standard asctime form, line feed included. */
std::string AscTimeUtc() {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  // Zeroed first, and the table indexes below are reduced modulo 7 and 12, so that the lookups
  // stay inside the tables when the conversion fills nothing in.
  struct tm utc = {};
  gmtime_r(&now, &utc);
  // The month is followed by a three-wide day without a space between the two formats. With
  // tm_wday 0, tm_mon 0, tm_mday 5, tm_year 125 and the time 09:07:03 the text is "Sun Jan  5
  // 09:07:03 2025" and a line feed.
  char *text = Str_AllocFormatOrPanic(nullptr, "%s %s%3d %02d:%02d:%02d %d\n",
                                      kDays[utc.tm_wday % 7], kMonths[utc.tm_mon % 12], utc.tm_mday,
                                      utc.tm_hour, utc.tm_min, utc.tm_sec, utc.tm_year + 1900);
  std::string out = text;
  free(text);
  return out;
}

void BuildSnapshotDescription(std::string &description) {
  description = "Automatically created by ZUB Framework on host " + LocalHostName() + " at " +
                AscTimeUtc() + " (UTC).";
}

/* An event-handler call whose own failure must not hide the failure being reported. */
void RunEventHandlerQuietly(const std::string &event, const std::string &subject1,
                            const std::string &subject2, const std::string &result) {
  // Used for the "fail" events, which run while an exception is being turned into a
  // HeskSdkException. A second exception escaping from here would replace the first one's message.
  try {
    HeskSdkClient::RunEventHandler(event, subject1, subject2, result, "");
  } catch (...) {
  }
}

// Holds the undo sequence shared by the coordinator, which still has its attacher, and the
// automatic unmounter, which rebuilds a detacher from the stored record. PerformUnmount detaches
// the disks, then deletes the snapshot if asked, then removes the directory. The order matters:
// the directory holds the record needed to try again, so it goes last, and an exception in an
// earlier step leaves it in place.
class UnmountBaseImpl : public Tandrel::ObjectImpl {
 protected:
  explicit UnmountBaseImpl(Ref<RpcConnection> session)
      : conn(std::move(session)), logger(conn->GetLogger()) {}

  // A null snapshot is accepted and skips the deletion even when deleteSnapshot is set. A null
  // machine is passed on to the detacher and to DeleteBackupSnapshot, which has its own handling
  // for it.
  void PerformUnmount(const Ref<DataAccess::Detacher> &detacher, bool deleteSnapshot,
                      const std::string &vmSpec, const std::string &directory,
                      const Ref<MoRef> &snapshot, const Ref<MoRef> &vm) {
    LogInternal(logger, kLogInfo, "Performing unmount of %1 on %2", vmSpec, directory);
    detacher->Detach(vm, snapshot, vmSpec, directory);
    // The credentials still hold disks: the snapshot and the directory are still needed.
    if (detacher->InUse()) {
      return;
    }
    if (deleteSnapshot && snapshot) {
      LogInternal(logger, kLogInfo, "Deleting snapshot %1", snapshot->GetId());
      DeleteBackupSnapshot(vm, snapshot, directory);
    }
    if (!File_RemoveTree(directory.c_str())) {
      throw HeskSdkException("Could not remove directory " + directory + ".");
    }
    LogInternal(logger, kLogInfo, "Deleted directory %1", directory);
  }

  // Tries the removal once, and on failure cleans up the machine's snapshot database and tries a
  // second time. A failure of the clean-up or of the second attempt is reported as a "fail" event
  // and then thrown as HeskSdkException. A null snapshot is a no-op without events.
  void DeleteBackupSnapshot(const Ref<MoRef> &vm, const Ref<MoRef> &snapshot,
                            const std::string &directory) {
    if (!snapshot) {
      return;
    }
    Ref<HeskSdkClient::Snapshot::Manager> manager = HeskSdkClient::Snapshot::CreateManager(conn);
    // The event handlers receive this placeholder when there is no machine or its UUID cannot be
    // read; neither case may stop the deletion.
    std::string uuid = "unknown";
    if (vm) {
      try {
        uuid = ReadVmUuid(*MakeVmObject(conn, vm));
      } catch (...) {
      }
    }
    try {
      HeskSdkClient::RunEventHandler(kPreSnapshotDelete, uuid, directory, "", "");
      manager->Remove(snapshot);
    } catch (const Tandrel::Exception &first) {
      // Without a machine its snapshots are gone with it.
      if (vm) {
        try {
          CleanUpSnapshotDatabase(vm, manager, first);
          // The clean-up only makes the removal possible again; the snapshot is still there.
          manager->Remove(snapshot);
        } catch (const Tandrel::Exception &failure) {
          RunEventHandlerQuietly(kPostSnapshotDelete, uuid, directory, kResultFail);
          throw HeskSdkException(failure.what());
        }
      }
    }
    // Reached after a first or second successful removal, and also after a failed one when there
    // is no machine. Unlike the quiet "fail" event, an exception from this handler reaches the
    // caller.
    HeskSdkClient::RunEventHandler(kPostSnapshotDelete, uuid, directory, kResultSuccess, "");
  }

  // Must stay declared before the logger: members are initialised in declaration order, and the
  // logger is obtained from this connection after the constructor's argument has been moved into
  // it.
  const Ref<RpcConnection> conn;
  const Ref<Tandrel::Service::Logger> logger;

 private:
  /* Consolidation helpers left by the server block the removal of other snapshots. */
  void CleanUpSnapshotDatabase(const Ref<MoRef> &vm,
                               const Ref<HeskSdkClient::Snapshot::Manager> &manager,
                               const Tandrel::Exception &first) {
    LogInternal(logger, kLogWarning,
                "Snapshot deletion failed. Attempting to clean up snapshot database...");
    Ref<Qiv::VirtualMachine> vmObject;
    try {
      vmObject = MakeVmObject(conn, vm);
    } catch (const Tandrel::Exception &) {
    }
    if (!vmObject) {
      // Without a stub no clean-up is possible, so the message of the original removal failure is
      // passed on instead of the one from creating the stub.
      throw HeskSdkException(first.what());
    }
    Oskan::DataArray<MoRef> helpers;
    manager->Find(vmObject,
                  HeskSdkClient::Snapshot::CreateMultiNameFilter(kConsolidateHelperPrefix), helpers,
                  nullptr);
    for (const Ref<MoRef> &helper : helpers) {
      manager->Remove(helper);
    }
    // With no helper to remove, creating a snapshot and removing it at once is the other way to
    // make the server tidy its database. If two helpers were found, both are removed above and
    // this step is skipped.
    if (helpers.empty()) {
      Ref<MoRef> cleanup;
      manager->Create(vmObject, kCleanupSnapshotName, kCleanupSnapshotDescription, false, false,
                      cleanup);
      manager->Remove(cleanup);
    }
    LogInternal(logger, kLogWarning, "Snapshot database cleanup was successful.");
  }
};

// Runs one mount from directory creation to release and keeps what later calls need: the
// directory, the snapshot and the backup information. Mount must come first, because it sets the
// UUID used by the record and the snapshot events. Unmount undoes a named mount and reports
// failures by exception, whereas Release undoes whatever is left and logs the failures of its
// steps.
class CoordinatorImpl : public UnmountBaseImpl, public virtual Coordinator {
 public:
  CoordinatorImpl(Ref<RpcConnection> session, Ref<DataAccess::Attacher> dataAccess, Ref<MoRef> vm,
                  bool createSnapshot, bool exportAndRelease, bool quiesce)
      : UnmountBaseImpl(std::move(session)),
        createSnapshot(createSnapshot),
        exportAndRelease(exportAndRelease),
        quiesce(quiesce),
        vm(std::move(vm)),
        dataAccess(std::move(dataAccess)) {}

  void Mount(const std::string &diskPath, const std::string &directory, Ref<MoRef> &snapshotRef,
             bool readOnly, bool useBackupSnapshot) override {
    std::string dir = directory;
    // Without this, "D:\mnt\" and "D:\mnt" would compare as different directories against
    // mountDir, and a repeated mount would be refused. One separator is removed, not a run of
    // them.
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) {
      dir.pop_back();
    }
    bool existed = File_PathExists(dir.c_str());
    // The directory of an earlier mount of this coordinator is taken again.
    if (existed && dir != mountDir) {
      throw HeskSdkException("Mount point \"" + dir + "\" already exists.");
    }
    char *parentText = nullptr;
    File_DirAndBase(dir.c_str(), &parentText, nullptr);
    std::string parent = parentText != nullptr ? parentText : "";
    // The text was allocated for the caller and has been copied by now; free accepts the null
    // pointer too.
    free(parentText);
    if (parent.empty()) {
      parent = "/";
    }
    if (!File_MakeDirTree(parent.c_str(), nullptr)) {
      throw HeskSdkException(parent + ": directory problem.");
    }
    LogInternal(
        logger, kLogInfo,
        dataAccess->IsExport() ? "Creating export directory %1." : "Creating mount directory %1.",
        dir);
    if (!existed && !File_MakeDir(dir.c_str())) {
      throw HeskSdkException("Cannot create directory " + dir);
    }
    // Set as soon as the directory exists, so that Release can remove it if a later step throws.
    // When the directory could not be created or belonged to someone else, the old value stays and
    // Release leaves that directory alone.
    mountDir = dir;

    Ref<Qiv::VirtualMachine> vmObject = MakeVmObject(conn, vm);
    vmUuid = ReadVmUuid(*vmObject);
    // A snapshot given by the caller wins over the backup snapshot. With neither, the member keeps
    // its value, which is null on a first mount, and the machine itself is mounted.
    if (snapshotRef) {
      snapshot = snapshotRef;
    } else if (useBackupSnapshot) {
      FindOrCreateBackupSnapshot(vmObject, HeskSdkClient::Snapshot::CreateManager(conn), snapshot);
      LogInternal(logger, kLogInfo, "Mount operation created snapshot.");
    }

    // Written before anything is attached, so that an interrupted process leaves enough to undo.
    LogInternal(logger, kLogInfo, "Starting to write unmount info.");
    WriteUnmountInfo(dir);
    HeskSdkClient::CheckCancel();

    Ref<BackupInfo> info;
    HeskSdkClient::Snapshot::CreateBackupInfo(conn, vmObject, snapshot, true, info);
    if (info->snapshot) {
      try {
        // The configuration is not used; the call is a probe that makes a snapshot already deleted
        // on the server show up here as a clear message, before the disks are attached. Other
        // faults pass through unchanged.
        info->snapshot->GetConfig();
      } catch (const Oskan::MethodFaultException &e) {
        if (e.GetFault()->GetType().IsA(Oskan::Fault::ManagedObjectNotFound)) {
          throw HeskSdkException("Specified snapshot does not exist.");
        }
        throw;
      }
    }
    LogInternal(logger, kLogInfo, "Mount operation obtained backup info.");
    dataAccess->Attach(info, diskPath, dir, readOnly);
    HeskSdkClient::CheckCancel();

    std::string message;
    // A finished export no longer needs its snapshot. The attacher drops its backup information
    // before the snapshot goes, and the record is then written again with "any:" in place of the
    // snapshot's id, so that a later unmount does not look for a deleted snapshot.
    if (exportAndRelease && dataAccess->IsExport()) {
      dataAccess->DropBackupInfo();
      DeleteBackupSnapshot(vm, snapshot, mountDir);
      snapshot.Reset();
      WriteUnmountInfo(dir);
      message = "Successfully exported data to directory " + dir + ".";
    } else if (!snapshot) {
      message = "Successfully mounted Virtual Machine :" + vm->GetId() + "on mount point " + dir;
    } else {
      message =
          "Successfully mounted snapshot ssid:" + snapshot->GetId() + " on mount point " + dir;
    }
    // Hands the snapshot found or created back to the caller; after an export that released its
    // snapshot this is null.
    snapshotRef = snapshot;
    LogInternal(logger, kLogInfo, "%1", message);
    backupInfo = std::move(info);
  }

  void GetBackupInfo(Ref<BackupInfo> &info) override { info = backupInfo; }

  void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) override {
    dataAccess->GetDiskToken(diskPath, token, readOnly);
  }

  void Unmount(const std::string &vmSpec, const std::string &directory,
               const Ref<MoRef> &snapshotRef) override {
    // The attacher serves as the detacher here. The snapshot deleted is the caller's, not the
    // member, and exportAndRelease decides whether it is deleted at all. If this throws, mountDir
    // and backupInfo keep their values.
    PerformUnmount(dataAccess, exportAndRelease, vmSpec, directory, snapshotRef, vm);
    mountDir = directory;
    backupInfo.Reset();
  }

  void Release() override {
    backupInfo.Reset();
    try {
      dataAccess->DetachAll();
    } catch (...) {
      LogInternal(logger, kLogError, "Could not perform unmount, stopping cleanup.");
      // Stopping here keeps the snapshot, the directory and its record, so the automatic unmounter
      // can still finish the work while disks may be attached.
      return;
    }
    bool removeTree = true;
    if (snapshot && exportAndRelease) {
      try {
        DeleteBackupSnapshot(vm, snapshot, mountDir);
      } catch (...) {
        // The tree then stays, because its record names the snapshot that still has to be deleted.
        removeTree = false;
      }
    }
    // Nothing was mounted, so there is no directory to remove; an empty path must not reach the
    // tree removal.
    if (mountDir.empty()) {
      return;
    }
    if (removeTree && !File_RemoveTree(mountDir.c_str())) {
      LogInternal(logger, kLogError, "Could not remove directory %1.", mountDir);
      return;
    }
    File_RemoveEmptyDir(mountDir.c_str());
    LogInternal(logger, kLogInfo, "Deleted directory %1", mountDir);
  }

  bool IsMounted(const std::string &diskPath) override { return dataAccess->IsMounted(diskPath); }

 private:
  void WriteUnmountInfo(const std::string &directory) {
    UnmountInfo info;
    dataAccess->GetDetachType(info.detachType);
    info.vmSpec = "uuid:" + vmUuid;
    // For a snapshot with the id "snapshot-12" the line is "ssid:snapshot-12"; "any:" stands for a
    // mount without one. AutoUnmountImpl passes this text to ParseSnapshotId.
    info.snapshotId = snapshot ? "ssid:" + snapshot->GetId() : std::string("any:");
    dataAccess->GetModeName(info.modeName);
    // Qualified because the member function of the same name would otherwise hide the one in the
    // namespace.
    ZubLib::Mount::WriteUnmountInfo(directory, info);
  }

  // The flag createSnapshot makes the two cases exclusive. When set, one existing backup snapshot
  // is an error and a new one is made; when clear, exactly one must exist and is used. Two or more
  // are refused in both cases, since the right one cannot be told.
  void FindOrCreateBackupSnapshot(const Ref<Qiv::VirtualMachine> &vmObject,
                                  const Ref<HeskSdkClient::Snapshot::Manager> &manager,
                                  Ref<MoRef> &found) {
    Oskan::DataArray<MoRef> snapshots;
    manager->Find(vmObject, HeskSdkClient::Snapshot::CreateNameFilter(kBackupSnapshotName),
                  snapshots, nullptr);
    if (snapshots.size() > 1) {
      throw HeskSdkException("More than one backup snapshot found.");
    }
    if (snapshots.size() == 1) {
      if (createSnapshot) {
        throw HeskSdkException("Backup snapshot already exists.");
      }
      found = snapshots.front();
      return;
    }
    if (!createSnapshot) {
      throw HeskSdkException("No snapshots found.");
    }
    std::string description;
    BuildSnapshotDescription(description);
    HeskSdkClient::RunEventHandler(kPreSnapshotCreate, vmUuid, mountDir, "", "");
    try {
      manager->Create(vmObject, kBackupSnapshotName, description, false, quiesce, found);
    } catch (const Tandrel::Exception &e) {
      RunEventHandlerQuietly(kPostSnapshotCreate, vmUuid, mountDir, kResultFail);
      throw HeskSdkException(e.what());
    }
    HeskSdkClient::RunEventHandler(kPostSnapshotCreate, vmUuid, mountDir, kResultSuccess, "");
  }

  const bool createSnapshot;
  // Decides two things: an export deletes its snapshot at the end of Mount, and Unmount and
  // Release delete the snapshot together with the directory.
  const bool exportAndRelease;
  const bool quiesce;
  const Ref<MoRef> vm;
  Ref<MoRef> snapshot;
  const Ref<DataAccess::Attacher> dataAccess;
  std::string mountDir;
  std::string vmUuid;
  Ref<BackupInfo> backupInfo;
};

// Undoes a mount whose coordinator no longer exists, working from the directory's record alone.
// The machine, the detacher and the snapshot are all rebuilt from its lines and then go through
// the shared PerformUnmount.
class AutoUnmountImpl : public UnmountBaseImpl, public virtual Unmounter {
 public:
  AutoUnmountImpl(Ref<RpcConnection> session, bool deleteSnapshot)
      : UnmountBaseImpl(std::move(session)), deleteSnapshot(deleteSnapshot) {}

  void Unmount(const std::string &vmSpec, const std::string &directory) override {
    UnmountInfo info;
    ReadUnmountInfo(directory, info);

    Ref<HeskSdkClient::Search::VmFinder> finder;
    HeskSdkClient::Search::CreateVmFinder(conn, "", finder);
    // The search uses the specifier stored at mount time; the caller's vmSpec is just handed on to
    // the detacher and the log.
    finder->SetSpecifier(info.vmSpec);
    HeskSdkClient::Search::VmList found;
    finder->Find(nullptr, true, found);
    // A machine that is gone is no failure: the credentials are asked without one.
    Ref<MoRef> vm;
    // Several matches are treated like none, so that the unmount does not act on a machine picked
    // by chance.
    if (found.size() == 1) {
      vm = found.front()->GetMoRef();
      LogInternal(logger, kLogInfo, "Found VM to unmount for.");
    } else {
      LogInternal(logger, kLogInfo, "Could not find VM to unmount.");
    }

    Ref<DataAccess::Detacher> detacher;
    DataAccess::CreateDetacher(conn, info.detachType, info.modeName, detacher);
    Ref<MoRef> snapshot;
    HeskSdkClient::Snapshot::ParseSnapshotId(info.snapshotId, snapshot);
    PerformUnmount(detacher, deleteSnapshot && snapshot, vmSpec, directory, snapshot, vm);
  }

 private:
  const bool deleteSnapshot;
};

}  // namespace

void WriteUnmountInfo(const std::string &directory, const UnmountInfo &info) {
  // This order is the file format and must match the order of the reads in ReadUnmountInfo. The
  // mode name comes last because it is the one line a reader can do without.
  const std::string *const lines[] = {&info.detachType, &info.vmSpec, &info.snapshotId,
                                      &info.modeName};
  // The values are checked before the file is opened, so a refused value leaves an existing record
  // untouched.
  for (const std::string *line : lines) {
    if (BreaksLine(*line)) {
      throw HeskSdkException(kWriteFailed);
    }
  }
  std::string target = directory + "\\" + kUnmountFile;
  bool replace = File_PathExists(target.c_str());
  // An existing record is replaced through "1-unmount.dat" in the same directory, so a write that
  // fails halfway leaves the old record readable.
  std::string path = replace ? directory + "\\" + kTempPrefix + kUnmountFile : target;
  FILE *file = Utf8Posix_Fopen(path.c_str(), "w");
  if (file == nullptr) {
    throw HeskSdkException(kWriteFailed);
  }
  bool written = true;
  for (const std::string *line : lines) {
    written = written && fputs(line->c_str(), file) >= 0 && fputc('\n', file) != EOF;
  }
  written = ferror(file) == 0 && written;
  // Buffered data may reach the disk no earlier than here, so a full disk can first show up in
  // this result. The call stands left of the && so that the file is closed even after a failed
  // write.
  written = fclose(file) == 0 && written;
  if (!written) {
    throw HeskSdkException(kWriteFailed);
  }
  if (replace && !File_MoveOrCopy(path.c_str(), target.c_str(), nullptr)) {
    throw HeskSdkException(kWriteFailed);
  }
}

void ReadUnmountInfo(const std::string &directory, UnmountInfo &info) {
  std::string path = directory + "\\" + kUnmountFile;
  FileCloser file(Utf8Posix_Fopen(path.c_str(), "r"));
  // The reads run left to right and stop at the first failure. An empty line is accepted as a
  // value; a missing one is not.
  if (!file || !ReadLine(file.get(), info.detachType) || !ReadLine(file.get(), info.vmSpec) ||
      !ReadLine(file.get(), info.snapshotId)) {
    throw HeskSdkException(kReadFailed);
  }
  // A fourth line that is present but empty gives an empty mode name, not the default.
  if (!ReadLine(file.get(), info.modeName)) {
    info.modeName = kDefaultModeName;
  }
}

Ref<Coordinator> CreateCoordinator(const Ref<RpcConnection> &session,
                                   const Ref<DataAccess::Attacher> &dataAccess,
                                   const Ref<MoRef> &vm, bool createSnapshot, bool exportAndRelease,
                                   bool quiesce) {
  return Tandrel::MakeRef<CoordinatorImpl>(session, dataAccess, vm, createSnapshot,
                                           exportAndRelease, quiesce);
}

Ref<Unmounter> CreateAutoUnmount(const Ref<RpcConnection> &session, bool deleteSnapshot) {
  return Tandrel::MakeRef<AutoUnmountImpl>(session, deleteSnapshot);
}

}  // namespace ZubLib::Mount
