/*
 * The hot-add object: attaches the disks of a virtual machine (usually of a snapshot) to the
 * proxy virtual machine through the process's hot-add manager, finds them as local disks, makes
 * for each one a stub descriptor ("fullDevice", in "SprxStubs" under the caller's directory)
 * whose path is the disk token, and detaches them again. One host thread uses an object at a
 * time; every failure is a HeskSdkException with an English text.
 */
#pragma once

#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"
#include "zubLib/hotAddMgr.h"

namespace ZubLib::HotAdd {

class ScsiHotAdd : public virtual Tandrel::Object {
 public:
  virtual void HotAdd(const Tandrel::Ref<Qiv::VirtualMachine> &proxy,
                      const Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> &info,
                      const std::string &diskPath, const std::string &baseDirectory,
                      bool readOnly) = 0;
  /* An empty disk path removes every disk of the machine. */
  virtual void HotRemove(const Tandrel::Ref<Qiv::VirtualMachine> &proxy,
                         const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                         const Tandrel::Ref<Oskan::MoRef> &snapshot, const std::string &diskPath,
                         const std::string &baseDirectory) = 0;
  /* The local path of the record whose key matches in its first four words; empty for none. */
  virtual void GetDiskToken(const HeskSdkClient::DiskKey &key, std::string &token) = 0;
  virtual bool IsDiskAttached(const std::string &diskPath) = 0;
  virtual bool HasDisks() = 0;
  virtual void UpdateCachedMetadata(const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                                    const Tandrel::Ref<Oskan::MoRef> &snapshot,
                                    const std::string &diskPath) = 0;
  virtual void WriteBackMetadata(const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                                 const Tandrel::Ref<Oskan::MoRef> &snapshot,
                                 const std::string &diskPath) = 0;
};

Tandrel::Ref<ScsiHotAdd> CreateScsiHotAdd(
    const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection, bool withNfcSession,
    bool parallel);

/*
 * A device change for one disk (add: a temporary negative key from the slot, the disk mode
 * "independent_nonpersistent" when read-only); replaces `spec`. The backing may be null.
 */
void BuildDeviceSpec(const Oskan::DataObject &disk, int32_t controllerKey, int32_t unitNumber,
                     bool adding, bool readOnly, const Tandrel::Ref<Oskan::DataObject> &backing,
                     const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                     Tandrel::Ref<Oskan::DataObject> &spec);

/*
 * Whether a disk of the map has the file as its top file or, with followParents, as a parent
 * backing (stored in `parent`).
 */
bool FindDiskByFileName(const HeskSdkClient::DiskMap &disks, const std::string &name,
                        bool followParents, Tandrel::Ref<Oskan::DataObject> *parent);

/* The stub directory's plain file name for a record; throws "Malformed datastore path: ". */
std::string StubName(const HotAddDiskRecord &record);

}  // namespace ZubLib::HotAdd
