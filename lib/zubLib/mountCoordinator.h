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

/*
 * The four lines of a mount directory's "unmount.dat": the data access's detach type, "uuid:" and
 * the machine's BIOS UUID, "ssid:" and the snapshot's id or "any:", the credentials' mode name.
 */
struct UnmountInfo {
  std::string detachType;
  std::string vmSpec;
  std::string snapshotId;
  std::string modeName;
};

/*
 * Writes "unmount.dat" in the directory (text mode: CR LF lines). An existing one is replaced by
 * writing "1-unmount.dat" and moving it over, never truncated in place. A value that holds a line
 * end, Ctrl-Z or NUL would be read back as other lines and is refused. Throws HeskSdkException
 * "Could not write unmount information".
 */
void WriteUnmountInfo(const std::string &directory, const UnmountInfo &info);
/*
 * Reads it back; a file without a fourth line gives the mode name "san". Throws HeskSdkException
 * "Could not read unmount information" when the file or one of its first three lines is missing.
 */
void ReadUnmountInfo(const std::string &directory, UnmountInfo &info);

Tandrel::Ref<Coordinator> CreateCoordinator(
    const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
    const Tandrel::Ref<DataAccess::Attacher> &dataAccess, const Tandrel::Ref<Oskan::MoRef> &vm,
    bool createSnapshot, bool exportAndRelease, bool quiesce);
Tandrel::Ref<Unmounter> CreateAutoUnmount(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                                          bool deleteSnapshot);

}  // namespace ZubLib::Mount
