/*
 * The process-wide hot-add manager through which every hot-add and hot-remove passes. Hot-add
 * objects (scsiHotAdd.h) queue requests as items; the manager's thread "HotAddMgrLoop" takes
 * them in batches (one item in serial mode, every queued item in parallel mode), holds the
 * cross-process instance lock ("hotAddLock.dat") for the batch, processes its removals and then
 * its additions with one reconfiguration of the proxy virtual machine each, and posts every
 * item's result to its requester. Requesters wait on their own condition, without a time-out.
 *
 * The fixed waits of the transport (100 ms polls, 5 s between attempts, 30 s before a reload)
 * go through HotAdd_Sleep, which tests replace.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

struct FileLockTicket;
struct ScsiEnumDiskEntry;

namespace ZubLib::HotAdd {

/* Fault-flag bits of a result. */
constexpr uint32_t kFaultHostCommunication = 0x1;
constexpr uint32_t kFaultNotHealthy = 0x2;
constexpr uint32_t kFaultNotOffline = 0x4;

/* The transport's pause (microseconds); the default is the current thread's sleep. */
void HotAdd_Sleep(int64_t microseconds);
/* Replaces the pause; an empty function restores the default. For tests. */
void HotAdd_SetSleep(std::function<void(int64_t)> sleep);

/*
 * One controller of the proxy: SCSI (16 targets, usable only when its own unit is known) or
 * SATA (30 targets, addressed in the guest by its index among the AHCI controllers).
 */
class Hba : public virtual Tandrel::Object {
 public:
  virtual uint32_t GetTargetMask() const = 0;
  virtual void MarkTargetUsed(int32_t target) = 0;
  virtual bool IsTargetUsed(int32_t target) const = 0;
  virtual bool IsUsable() const = 0;
  virtual int32_t GetTargetCount() const = 0;
  virtual const Tandrel::Ref<Oskan::DataObject> &GetController() const = 0;
  virtual uint32_t Rescan() { return 0; }
  virtual int32_t GetGuestAddress(int32_t target, int32_t &guestBus,
                                  int32_t &guestTarget) const = 0;
  virtual std::string MakeLinkName(const std::string &text, int32_t a, int32_t b,
                                   int32_t c) const = 0;
  /* Empty when the guest has no device there. */
  virtual std::string GetDeviceName(int32_t target) const = 0;
  virtual uint32_t ReleaseDevice(int32_t target, uint32_t lun) const = 0;
  virtual uint32_t GetBusType() const = 0;
  virtual std::string ToString() const = 0;
};

using ControllerMap = std::map<int32_t, Tandrel::Ref<Hba>>;

Tandrel::Ref<Hba> CreateScsiHba(const Tandrel::Ref<Oskan::DataObject> &controller);
Tandrel::Ref<Hba> CreateSataHba(int32_t index, const Tandrel::Ref<Oskan::DataObject> &controller);
/* Controller key to index, the AHCI controllers with PCI slot information ordered by slot. */
std::map<int32_t, int32_t> NumberAhciControllers(const std::vector<Oskan::Value> &devices);

/* One disk of a hot-add object; its local path is the disk token. */
struct HotAddDiskRecord {
  HeskSdkClient::DiskKey key;
  int32_t guestBus = -1;
  int32_t target = -1;
  uint32_t lun = 0;
  int32_t controllerKey = -1;
  std::string diskPath;
  std::string deviceName = "<unknown>";
  std::string localPath = "<unknown>";
  std::string uuid;
  Tandrel::Ref<Hba> controller;
  bool readOnly = false;
  std::map<std::string, std::string> changed;
};

/* What the manager posts a result to: a hot-add object, waiting on its own condition. */
class HotAddRequester : public Tandrel::System::WaitableObjectImpl {
 public:
  explicit HotAddRequester(Tandrel::Ref<HeskSdkClient::RpcConnection> connection)
      : connection_(std::move(connection)) {}
  const Tandrel::Ref<HeskSdkClient::RpcConnection> &GetConnection() const { return connection_; }
  /* Under the requester's lock: the result, then the completed mark, then a signal. */
  void PostResult(bool success, const std::string &message);
  void SetFaultFlag(uint32_t bit);
  uint32_t GetFaultFlags();

 protected:
  void ClearResult();
  /* Waits until the posted result is complete. */
  void WaitForResult();

  Tandrel::Ref<HeskSdkClient::RpcConnection> connection_;
  bool success_ = true;
  std::string message_;
  uint32_t faultFlags_ = 0;
  bool completed_ = false;
};

/* One queued request. */
struct HotAddItem {
  HotAddRequester *requester = nullptr;
  /* VirtualDeviceConfigSpec objects, all additions or all removals. */
  std::vector<Tandrel::Ref<Oskan::DataObject>> changes;
  std::vector<HotAddDiskRecord> *records = nullptr;
  const HeskSdkClient::Snapshot::BackupInfo *backupInfo = nullptr;
  bool readOnly = false;
};

/* The backing file name of a device change's disk; empty without one. */
std::string ChangeFileName(const Oskan::DataObject &change);
/* Whether the change adds its device. */
bool IsAddChange(const Oskan::DataObject &change);

class HotAddMgr : public Tandrel::System::WaitableObjectImpl {
 public:
  HotAddMgr(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection, bool parallel);
  ~HotAddMgr() override;

  void Enqueue(const HotAddItem &item);
  void Shutdown();
  void StartLoop();
  /* Waits for the thread to end; after Shutdown. */
  void JoinLoop();

  /* The steps of a batch; public for the transport's own tests. */
  void ManagerLoop();
  void ProcessItems(std::vector<HotAddItem> &list, bool adding);
  void BindConnection(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection);
  void GetControllers(const Tandrel::Ref<Qiv::VirtualMachine> &vm, ControllerMap &map);
  bool AllocateTarget(ControllerMap &map, Tandrel::Ref<Hba> &controller, int32_t &target);
  void AllowDuplicateUuids();
  void Reconfigure(const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                   const Tandrel::Ref<Oskan::DataObject> &spec);
  void RescanBuses();
  bool RefreshDevices(std::vector<HotAddItem> &items, bool adding,
                      const ScsiEnumDiskEntry *earlier);
  void ReleaseDevices(std::vector<HotAddItem> &items);
  /* The state checks of every record of the items' requesters (CheckDiskStates). */
  bool CheckDeviceStates(std::vector<HotAddItem> &items);
  void AcquireInstanceLock();
  void ReleaseInstanceLock();
  bool HoldsInstanceLock() const { return lockToken_ != nullptr; }

  const Tandrel::Ref<Qiv::VirtualMachine> &GetProxyVm() const { return proxyVm_; }
  Tandrel::Ref<Tandrel::Service::Logger> Logger() const;

 private:
  static void FailItems(std::vector<HotAddItem> &list, bool success, const std::string &message);

  const bool parallel_;
  ControllerMap controllers_;
  std::vector<HotAddItem> removeList_;
  std::vector<HotAddItem> addList_;
  Tandrel::Ref<Qiv::VirtualMachine> proxyVm_;
  Tandrel::Ref<HeskSdkClient::RpcConnection> connection_;
  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  FileLockTicket *lockToken_ = nullptr;
  Tandrel::Ref<Tandrel::System::NamedThread> thread_;
  std::vector<HotAddItem> queue_;
  bool stopped_ = false;
};

/*
 * Checks and prepares, through a disk operator each, every disk record of every item's requester
 * for the Windows version id (19 is Windows Server 2008); false at the first disk to be read that
 * fails the strict check, with bit kFaultNotOffline or kFaultNotHealthy set in its requester's
 * fault flags and the disk left offline. Disk-service failures throw.
 */
bool CheckDiskStates(std::vector<HotAddItem> &items, int32_t windowsVersion, bool strict,
                     const Tandrel::Ref<Tandrel::Service::Logger> &logger);

/* The process's manager, created by the first call; throws HeskSdkException. */
HotAddMgr *GetHotAddMgr(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                        bool parallel);

/* Stops the process's manager and forgets it; nothing when there is none. Called at Exit. */
void DestroyHotAddMgr();

/* The full path of "hotAddLock.dat"; empty before the first manager. */
std::string HotAddLockPath();

/*
 * The temporary key of an added device: -100 minus the controller key minus the target, or the
 * next lower key free among `taken` (controller 1000 target 1 and 1001 target 0 would share
 * one); the key returned joins `taken`.
 */
int32_t TemporaryDeviceKey(int32_t controllerKey, int32_t target, std::vector<int32_t> &taken);

/* The disks of the guest, freed with ScsiEnum_FreeDiskEntries; throws "Failed to build disk list.".
 */
ScsiEnumDiskEntry *BuildDiskList();
/* The serial of an identity text: after the first ':' up to '/', less its last 12 characters. */
std::string DeviceSerial(const char *identity);
/* Only the hexadecimal digits of the text, in order. */
std::string KeepHexDigits(const std::string &text);
/* The one device whose serial is the record's uuid; fills the record's name and address. */
bool FindDiskByUuid(const std::vector<const ScsiEnumDiskEntry *> &devices,
                    const Tandrel::Ref<Tandrel::Service::Logger> &logger, HotAddDiskRecord &record);
/* The entries of `current` that `earlier` does not hold (bus, target, LUN and identity). */
std::vector<const ScsiEnumDiskEntry *> GetNewAddedDisks(
    const ScsiEnumDiskEntry *earlier, const ScsiEnumDiskEntry *current,
    const Tandrel::Ref<Tandrel::Service::Logger> &logger);

}  // namespace ZubLib::HotAdd
