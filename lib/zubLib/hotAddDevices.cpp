/*
 * The proxy's controllers as the hot-add manager sees them, and the guest side of a batch: bus
 * rescans, the guest's disk lists, finding a new disk by its UUID and making sure that freed
 * slots hold no device.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "heskSdkClient/heskSdkException.h"
#include "scsiEnum/scsiEnum.h"
#include "win32/winCrt.h"
#include "zubLib/hotAddInt.h"
#include "zubLib/hotAddMgr.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::HeskSdkException;
using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;

namespace {

// A failed refresh attempt costs one such wait when removing and two when adding, since
// RescanBuses sleeps as well. Ten attempts can thus hold the batch for about 50 or 100 seconds for
// a single disk.
constexpr int64_t kAttemptMicros = 5000000;
constexpr int kRefreshAttempts = 10;

// Takes over a string allocated with malloc and frees it after copying. A null name becomes an
// empty one, which RefreshDevices reads as no device at the address.
std::string TakeName(char *name) {
  std::string text = name != nullptr ? name : "";
  free(name);
  return text;
}

// LinkName("scsi", "d", 1, 2, 3) gives "scsi1-2-3-d".
std::string LinkName(const char *prefix, const std::string &text, int32_t a, int32_t b, int32_t c) {
  return std::string(prefix) + std::to_string(a) + "-" + std::to_string(b) + "-" +
         std::to_string(c) + "-" + text;
}

// Addresses the guest by the controller's busNumber and keeps the used targets in a 16-bit mask.
// The controller occupies a unit on its own bus, so the constructor reserves it: with
// scsiCtlrUnitNumber 7 the mask starts as 128. Without that field the controller stays unusable
// and AllocateTarget passes it over.
class ScsiHba : public Tandrel::ObjectImpl, public virtual Hba {
 public:
  explicit ScsiHba(Ref<DataObject> controller) : controller_(std::move(controller)) {
    if (std::optional<int32_t> own = OptionalInt(*controller_, "scsiCtlrUnitNumber")) {
      usable_ = true;
      MarkTargetUsed(*own);
    }
  }
  uint32_t GetTargetMask() const override { return mask_; }
  void MarkTargetUsed(int32_t target) override {
    if (target >= 0 && target < 16) {
      mask_ = static_cast<uint16_t>(mask_ | (1u << target));
    }
  }
  bool IsTargetUsed(int32_t target) const override {
    return target >= 0 && target < 16 && (mask_ & (1u << target)) != 0;
  }
  bool IsUsable() const override { return usable_; }
  int32_t GetTargetCount() const override { return 16; }
  const Ref<DataObject> &GetController() const override { return controller_; }
  uint32_t Rescan() override { return ScsiEnum_RescanAdapter(SCSI_ENUM_BUS_SCSI, Bus()); }
  int32_t GetGuestAddress(int32_t target, int32_t &guestBus, int32_t &guestTarget) const override {
    guestBus = static_cast<int32_t>(Bus());
    guestTarget = target;
    return 0;
  }
  std::string MakeLinkName(const std::string &text, int32_t a, int32_t b,
                           int32_t c) const override {
    return LinkName("scsi", text, a, b, c);
  }
  std::string GetDeviceName(int32_t target) const override {
    return TakeName(ScsiEnum_GetNodeNameByAddress(SCSI_ENUM_BUS_SCSI, Bus(), 0,
                                                  static_cast<uint32_t>(target), 0));
  }
  uint32_t ReleaseDevice(int32_t target, uint32_t lun) const override {
    return ScsiEnum_ReleaseDevice(SCSI_ENUM_BUS_SCSI, Bus(), 0, static_cast<uint32_t>(target), lun);
  }
  uint32_t GetBusType() const override { return SCSI_ENUM_BUS_SCSI; }
  std::string ToString() const override {
    return "SCSI Controller [busId: " + std::to_string(Bus()) +
           ", targetMask: " + std::to_string(mask_) + "]";
  }

 private:
  uint32_t Bus() const {
    return static_cast<uint32_t>(OptionalInt(*controller_, "busNumber").value_or(0));
  }

  Ref<DataObject> controller_;
  bool usable_ = false;
  uint16_t mask_ = 0;
};

// Addresses the guest by an adapter index in place of a bus number; GetControllers takes it from
// NumberAhciControllers. The 32-bit mask can record units 30 and 31, but AllocateTarget stops at
// GetTargetCount, so new disks get 0 to 29.
class SataHba : public Tandrel::ObjectImpl, public virtual Hba {
 public:
  SataHba(int32_t index, Ref<DataObject> controller)
      : controller_(std::move(controller)), index_(index) {}
  uint32_t GetTargetMask() const override { return mask_; }
  void MarkTargetUsed(int32_t target) override {
    if (target >= 0 && target < 32) {
      mask_ |= 1u << target;
    }
  }
  bool IsTargetUsed(int32_t target) const override {
    return target >= 0 && target < 32 && (mask_ & (1u << target)) != 0;
  }
  bool IsUsable() const override { return true; }
  int32_t GetTargetCount() const override { return 30; }
  const Ref<DataObject> &GetController() const override { return controller_; }
  uint32_t Rescan() override {
    return ScsiEnum_RescanAdapter(SCSI_ENUM_BUS_SATA, static_cast<uint32_t>(index_));
  }
  int32_t GetGuestAddress(int32_t target, int32_t &guestBus, int32_t &guestTarget) const override {
    guestBus = index_;
    guestTarget = target;
    return index_ >= 0 ? 0 : -1;
  }
  std::string MakeLinkName(const std::string &text, int32_t a, int32_t b,
                           int32_t c) const override {
    return LinkName("sata", text, a, b, c);
  }
  std::string GetDeviceName(int32_t target) const override {
    return TakeName(ScsiEnum_GetNodeNameByAddress(SCSI_ENUM_BUS_SATA, static_cast<uint32_t>(index_),
                                                  0, static_cast<uint32_t>(target), 0));
  }
  uint32_t ReleaseDevice(int32_t target, uint32_t lun) const override {
    return ScsiEnum_ReleaseDevice(SCSI_ENUM_BUS_SATA, static_cast<uint32_t>(index_), 0,
                                  static_cast<uint32_t>(target), lun);
  }
  uint32_t GetBusType() const override { return SCSI_ENUM_BUS_SATA; }
  std::string ToString() const override {
    return "AHCI Controller [ndex: " + std::to_string(index_) +
           ", adapterId: -1, targetMask: " + std::to_string(mask_) + "]";
  }

 private:
  Ref<DataObject> controller_;
  uint32_t mask_ = 0;
  int32_t index_;
};

/* Which record of an item belongs to one of its changes. */
bool BelongsToItem(const HotAddItem &item, const HotAddDiskRecord &record) {
  // The file name is the link between a change and its record. RefreshDevices leaves a record
  // alone if no change names it.
  for (const Ref<DataObject> &change : item.changes) {
    if (ChangeFileName(*change) == record.diskPath) {
      return true;
    }
  }
  return false;
}

struct EntryList {
  ScsiEnumDiskEntry *list = nullptr;
  ~EntryList() { ScsiEnum_FreeDiskEntries(list); }
};

/* The device name of a record's disk among the devices new since `earlier`; empty for none. */
std::string GetAddedDiskDeviceName(HotAddDiskRecord &record, const ScsiEnumDiskEntry *earlier,
                                   const Ref<Tandrel::Service::Logger> &logger) {
  EntryList current;
  current.list = BuildDiskList();
  // `added` points into current.list, so the search has to finish before `current` goes out of
  // scope; the name returned is a copy. On success the search also overwrites the record's bus,
  // target and lun.
  std::vector<const ScsiEnumDiskEntry *> added = GetNewAddedDisks(earlier, current.list, logger);
  return FindDiskByUuid(added, logger, record) ? record.deviceName : std::string();
}

}  // namespace

Ref<Hba> CreateScsiHba(const Ref<DataObject> &controller) {
  return Tandrel::MakeRef<ScsiHba>(controller);
}

Ref<Hba> CreateSataHba(int32_t index, const Ref<DataObject> &controller) {
  return Tandrel::MakeRef<SataHba>(index, controller);
}

// Numbers the AHCI controllers by rising PCI slot, whatever their order in the device list. Key
// 15000 in slot 35 and key 15001 in slot 33 give 15001 index 0 and 15000 index 1. A controller
// without a PCI slot number gets no index, and GetControllers then skips it.
std::map<int32_t, int32_t> NumberAhciControllers(const std::vector<Value> &devices) {
  std::map<int32_t, Ref<DataObject>> bySlot;
  for (const Value &device : devices) {
    if (device.GetKind() != Value::Kind::kObject || !device.AsObject() ||
        !IsOfKind(device.AsObject()->GetType(), "VirtualAHCIController")) {
      continue;
    }
    Ref<DataObject> slot = FieldObject(*device.AsObject(), "slotInfo");
    std::optional<int32_t> number = slot && IsOfKind(slot->GetType(), "VirtualDevicePciBusSlotInfo")
                                        ? OptionalInt(*slot, "pciSlotNumber")
                                        : std::nullopt;
    if (number) {
      // The ordered map does the sorting. If two controllers reported the same slot, the later
      // would replace the earlier.
      bySlot[*number] = device.AsObject();
    }
  }
  std::map<int32_t, int32_t> indexes;
  int32_t next = 0;
  for (const auto &[slot, controller] : bySlot) {
    indexes[OptionalInt(*controller, "key").value_or(-1)] = next++;
  }
  return indexes;
}

// The first pass over the device list creates the Hba objects, the second marks the units that
// devices occupy. The result is built aside and moved into the map at the end, so after an
// exception the caller finds an empty map and not one that shows taken slots as free.
void HotAddMgr::GetControllers(const Ref<Qiv::VirtualMachine> &vm, ControllerMap &map) {
  map.clear();
  Ref<DataObject> config = vm->GetConfig();
  Ref<DataObject> hardware = config ? FieldObject(*config, "hardware") : Ref<DataObject>();
  if (!hardware) {
    throw HeskSdkException("Cannot get hardware description.");
  }
  const Value &deviceList = hardware->Get("device");
  if (deviceList.GetKind() != Value::Kind::kArray) {
    throw HeskSdkException("Cannot get device list.");
  }
  const std::vector<Value> &devices = deviceList.AsArray();
  std::map<int32_t, int32_t> ahci = NumberAhciControllers(devices);
  ControllerMap found;
  for (const Value &value : devices) {
    if (value.GetKind() != Value::Kind::kObject || !value.AsObject()) {
      continue;
    }
    const Ref<DataObject> &device = value.AsObject();
    const int32_t key = OptionalInt(*device, "key").value_or(-1);
    Ref<Hba> hba;
    if (IsOfKind(device->GetType(), "VirtualSCSIController")) {
      hba = CreateScsiHba(device);
    } else if (IsOfKind(device->GetType(), "VirtualAHCIController")) {
      auto index = ahci.find(key);
      if (index == ahci.end()) {
        LogInternal(logger_, 32, "Skipping controller key %1 bad ndex?", key);
        continue;
      }
      hba = CreateSataHba(index->second, device);
    } else {
      continue;
    }
    found[key] = hba;
    LogInternal(logger_, 32, "Found hba %1 bus %2, target %3", key,
                OptionalInt(*device, "busNumber").value_or(-1), hba->GetTargetMask());
  }
  // A second pass is needed because a device may stand in the list before its controller. A disk
  // with controllerKey 1000 and unitNumber 3 sets bit 3 of that controller's mask, so
  // AllocateTarget will not give the slot away. Devices on controllers outside the map are passed
  // over.
  for (const Value &value : devices) {
    if (value.GetKind() != Value::Kind::kObject || !value.AsObject()) {
      continue;
    }
    std::optional<int32_t> controllerKey = OptionalInt(*value.AsObject(), "controllerKey");
    std::optional<int32_t> unit = OptionalInt(*value.AsObject(), "unitNumber");
    if (controllerKey && unit) {
      auto at = found.find(*controllerKey);
      if (at != found.end()) {
        at->second->MarkTargetUsed(*unit);
      }
    }
  }
  map = std::move(found);
  for (const auto &[key, hba] : map) {
    LogInternal(logger_, 64, "Controller w. key %1 |%2|", key, hba->ToString());
  }
}

// Covers SCSI and SATA controllers alike and throws at the first failure, leaving the rest
// unscanned. The pause comes once, after the last controller.
void HotAddMgr::RescanBuses() {
  for (const auto &[key, hba] : controllers_) {
    uint32_t result = hba->Rescan();
    if (result != 0) {
      LogInternal(logger_, 32, "Failed to scan SCSI bus %1, error %2",
                  OptionalInt(*hba->GetController(), "busNumber").value_or(-1), result);
      throw HeskSdkException("Failed to scan SCSI bus.");
    }
  }
  HotAdd_Sleep(kAttemptMicros);
  LogInternal(logger_, 32, "Rescanned scsi buses");
}

// Waits until the guest shows the wanted state: with `adding` a device name for the record,
// otherwise no device at its address. ProcessItems uses the second form before an add too, to make
// sure that the chosen slots are empty. `earlier` is read only when adding. The first disk that
// uses up its attempts ends the call with false, and later disks are not looked at.
bool HotAddMgr::RefreshDevices(std::vector<HotAddItem> &items, bool adding,
                               const ScsiEnumDiskEntry *earlier) {
  RescanBuses();
  for (HotAddItem &item : items) {
    for (HotAddDiskRecord &record : *item.records) {
      if (!BelongsToItem(item, record) || !record.controller) {
        continue;
      }
      for (int attempt = 0;; attempt++) {
        std::string name = record.controller->GetDeviceName(record.target);
        // The address is tried first. If it shows nothing, the disk may have come up elsewhere, so
        // it is searched by UUID among the disks that `earlier` lacks.
        if (adding && name.empty()) {
          name = GetAddedDiskDeviceName(record, earlier, logger_);
        }
        if (adding && !name.empty()) {
          LogInternal(logger_, 32, "Obtained device name %1 for SCSI %2:%3 for disk %4", name,
                      record.guestBus, record.target, record.diskPath);
          record.deviceName = name;
          break;
        }
        if (!adding && name.empty()) {
          LogInternal(logger_, 32, "Released disk %1 at SCSI %2:%3", record.diskPath,
                      record.guestBus, record.target);
          break;
        }
        if (adding) {
          LogInternal(logger_, 16, "Refresh device attempt %1 to add disk %2 at SCSI %3:%4 failed",
                      attempt, record.diskPath, record.guestBus, record.target);
          HotAdd_Sleep(kAttemptMicros);
          RescanBuses();
        } else {
          LogInternal(logger_, 16,
                      "Refresh device attempt %1 to remove disk %2 at SCSI %3:%4 failed", attempt,
                      record.diskPath, record.guestBus, record.target);
          // An error here is only logged: the next round's name query decides whether the device
          // is gone.
          uint32_t error = record.controller->ReleaseDevice(record.target, record.lun);
          if (error != 0) {
            LogInternal(logger_, 32, "Could not release disk %1 at SCSI %2:%3, error %4",
                        record.diskPath, record.guestBus, record.target, error);
          }
          HotAdd_Sleep(kAttemptMicros);
        }
        // Attempts count from 0, so the tenth failure, attempt 9, gives up.
        if (attempt + 1 == kRefreshAttempts) {
          return false;
        }
      }
    }
  }
  return true;
}

// Called before the reconfiguration takes the disks away, so the guest is asked to let go of them
// first. Failures do not stop the batch; RefreshDevices checks afterwards and releases again if
// needed.
void HotAddMgr::ReleaseDevices(std::vector<HotAddItem> &items) {
  for (HotAddItem &item : items) {
    for (const Ref<DataObject> &change : item.changes) {
      const std::string fileName = ChangeFileName(*change);
      for (HotAddDiskRecord &record : *item.records) {
        if (record.diskPath != fileName || !record.controller) {
          continue;
        }
        uint32_t error = record.controller->ReleaseDevice(record.target, record.lun);
        if (error != 0) {
          LogInternal(logger_, 32, "Could not release disk %1 at SCSI %2:%3, error %4",
                      record.diskPath, record.guestBus, record.target, error);
        } else {
          LogInternal(logger_, 32, "Released disk %1 at SCSI %2:%3", record.diskPath,
                      record.guestBus, record.target);
        }
      }
    }
  }
}

// The caller owns the list and has to pass it to ScsiEnum_FreeDiskEntries, as EntryList does.
ScsiEnumDiskEntry *BuildDiskList() {
  ScsiEnumDiskEntry *list = nullptr;
  if (ScsiEnum_ListDisks(&list) != 0) {
    throw HeskSdkException("Failed to build disk list.");
  }
  return list;
}

// Takes the text between the first colon and the next slash and drops its last 12 characters.
// "x:ABCDEF123456789012/y" is cut to "ABCDEF123456789012", 18 characters, and gives "ABCDEF".
// Without a colon the serial is empty, and FindDiskByUuid skips the device.
std::string DeviceSerial(const char *identity) {
  const char *colon = strchr(identity, ':');
  if (colon == nullptr) {
    return "";
  }
  std::string part(colon + 1, strnlen(colon + 1, SCSI_ENUM_ID_SIZE));
  size_t slash = part.find('/');
  if (slash != std::string::npos) {
    part.resize(slash);
  }
  // The length test keeps the unsigned subtraction from wrapping; 12 characters or fewer leave no
  // serial.
  return part.size() > 12 ? part.substr(0, part.size() - 12) : std::string();
}

std::string KeepHexDigits(const std::string &text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digits += c;
    }
  }
  return digits;
}

// Succeeds only if exactly one device carries the record's UUID and has a node name. The record
// then gets that name and the address at which the disk was found, whose target and lun a later
// ReleaseDevice uses. Without a match, or with two, the name is cleared.
bool FindDiskByUuid(const std::vector<const ScsiEnumDiskEntry *> &devices,
                    const Ref<Tandrel::Service::Logger> &logger, HotAddDiskRecord &record) {
  static constexpr const char *kName = "::findDiskByUUID";
  LogInternal(logger, 32, "%1: uuid=\"%2\".", kName, record.uuid);
  if (record.uuid.empty()) {
    return false;
  }
  const ScsiEnumDiskEntry *found = nullptr;
  for (const ScsiEnumDiskEntry *device : devices) {
    const std::string serial = DeviceSerial(device->identity);
    if (serial.empty()) {
      continue;
    }
    LogInternal(logger, 32, "%1: disk \"%2\" id=\"%3\" serial#=\"%4\".", kName, device->devicePath,
                device->identity, serial);
    // Compares whole strings up to the size limit without regard to case, so a serial that is just
    // the start of the UUID does not match.
    if (WinCrt_strnicmp(serial.c_str(), record.uuid.c_str(), SCSI_ENUM_ID_SIZE) != 0) {
      continue;
    }
    // The proxy is set up to accept duplicate UUIDs, so two matches can occur. Picking either
    // could mean the wrong disk, so none is taken.
    if (found != nullptr) {
      LogInternal(logger, 4, "%1: There are two or more devices with the same UUID \"%2\".", kName,
                  serial);
      record.deviceName.clear();
      return false;
    }
    found = device;
  }
  if (found == nullptr) {
    record.deviceName.clear();
    return false;
  }
  std::string node =
      TakeName(ScsiEnum_GetNodeNameByDeviceName(SCSI_ENUM_BUS_SCSI, found->devicePath));
  if (node.empty()) {
    return false;
  }
  record.deviceName = node;
  record.guestBus = found->bus;
  record.target = found->target;
  record.lun = found->lun;
  // Five values: the function's name goes into the format itself.
  LogInternal(logger, 16, "::findDiskByUUID: found device '%1' (adapter=%2, target=%3, lun=%4).",
              node, found->bus, found->target, found->lun);
  return true;
}

// Returns pointers into `current`, valid only while that list lives. With `earlier` null, all
// current entries count as new.
std::vector<const ScsiEnumDiskEntry *> GetNewAddedDisks(
    const ScsiEnumDiskEntry *earlier, const ScsiEnumDiskEntry *current,
    const Ref<Tandrel::Service::Logger> &logger) {
  std::vector<const ScsiEnumDiskEntry *> added;
  for (const ScsiEnumDiskEntry *entry = current; entry != nullptr; entry = entry->next) {
    bool old = false;
    for (const ScsiEnumDiskEntry *seen = earlier; seen != nullptr && !old; seen = seen->next) {
      // All four parts must agree. A different disk at a reused address is therefore new, and so
      // is the same disk at another address.
      old = seen->bus == entry->bus && seen->target == entry->target && seen->lun == entry->lun &&
            strncmp(seen->identity, entry->identity, SCSI_ENUM_ID_SIZE) == 0;
    }
    if (!old) {
      LogInternal(logger, 16,
                  "::getNewAddedDisks: new added device '%1' (adapter=%2, target=%3, lun=%4).",
                  entry->devicePath, entry->bus, entry->target, entry->lun);
      added.push_back(entry);
    }
  }
  return added;
}

}  // namespace ZubLib::HotAdd
