/* The enumeration state (filter, extra device names, the disk list), grouping by identity and
 * the lookups in the disk list. */
#include "scsiEnum/scsiEnum.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/util.h"
#include "pluginLog.h"
#include "scsiEnum/scsiEnumInt.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kScsiStateRank = 0xf0005060;

// The slot is constant-initialised to null and the lock is made on first use, so a StateHold works
// even while other static objects are still being constructed.
constinit std::atomic<MXUserExclLock *> gStateLockSlot{nullptr};
/* Guarded by the state lock. */
ScsiEnumDeviceFilter gFilter = nullptr;
constinit std::vector<std::string> gExtraDevices;  // newest first
// Records reachable from here may be read only under the state lock. Whoever unlinks the list
// under the lock becomes its sole owner and can free it afterwards without the lock.
ScsiDevicePaths *gDiskList = nullptr;
// Only the pointer is kept, and it is used after the lock is dropped, so the table must stay valid
// for as long as any disk record may need it.
const ScsiEnumVolumeOps *gVolumeOps = nullptr;

// Holds the state lock for the length of a scope, so every early return releases it. Copying is
// disabled because two holders would release the lock twice.
class StateHold {
 public:
  StateHold()
      : lock_(MXUser_CreateSingletonExclLock(&gStateLockSlot, "scsiStateLock", kScsiStateRank)) {
    MXUser_AcquireExclLock(lock_);
  }
  ~StateHold() { MXUser_ReleaseExclLock(lock_); }
  StateHold(const StateHold &) = delete;
  StateHold &operator=(const StateHold &) = delete;

 private:
  MXUserExclLock *lock_;
};

const ScsiEnumVolumeOps *VolumeOps() {
  StateHold hold;
  return gVolumeOps;
}

// Frees one record and does not follow its `next`, so a caller walking a list must read the link
// first. The volumes go back through `ops`, as their type is opaque here.
void FreeRecord(ScsiDevicePaths *record, const ScsiEnumVolumeOps *ops) {
  if (record->volumes != nullptr && ops != nullptr) {
    ops->release(record->volumes);
  }
  for (uint32_t i = 0; i < record->pathCount; i++) {
    free(record->paths[i].devicePath);
  }
  free(record->paths);
  free(record);
}

// Grows the array by one element and relies on a zeroed record for the first path. The device path
// is duplicated because the grouping frees the entry it came from.
void AddPath(ScsiDevicePaths *record, const ScsiEnumDiskEntry &entry) {
  record->paths = static_cast<ScsiDevicePath *>(
      Util_MustRealloc(record->paths, (record->pathCount + 1) * sizeof(ScsiDevicePath)));
  record->paths[record->pathCount++] = {Util_MustStrdup(entry.devicePath), entry.bus,
                                        entry.target, entry.lun};
}

/* One record per identity, each newer record in front; the entries are freed. */
ScsiDevicePaths *ScsiEnumGroupPaths(ScsiEnumDiskEntry *entries) {
  // Each pass takes the first remaining entry and pulls out all later ones with the same identity.
  // Entries A1, B1, A2 give record A with paths A1 and A2, then record B placed in front of it: B,
  // A.
  ScsiDevicePaths *result = nullptr;
  while (entries != nullptr) {
    ScsiEnumDiskEntry *first = entries;
    entries = first->next;
    auto *record = static_cast<ScsiDevicePaths *>(Util_MustCalloc(1, sizeof(ScsiDevicePaths)));
    memcpy(record->identity, first->identity, SCSI_ENUM_ID_SIZE);
    AddPath(record, *first);
    // `at` points to the link that leads to the current entry, so unlinking needs no separate
    // pointer to the previous one and also works at the head.
    for (ScsiEnumDiskEntry **at = &entries; *at != nullptr;) {
      ScsiEnumDiskEntry *entry = *at;
      if (strcmp(entry->identity, record->identity) != 0) {
        at = &entry->next;
        continue;
      }
      AddPath(record, *entry);
      *at = entry->next;
      // The free function takes a whole list; without cutting the link it would free the entries
      // still to be grouped.
      entry->next = nullptr;
      ScsiEnum_FreeDiskEntries(entry);
    }
    first->next = nullptr;
    ScsiEnum_FreeDiskEntries(first);
    record->next = result;
    result = record;
  }
  return result;
}

/* The part before the last '/' (its length) and the decimal number after it (0 when there is
 * none or it is no number). */
void SplitId(const char *text, size_t *prefixLength, uint32_t *number) {
  // For "SERIAL_NUM:3132/00005" the prefix length is 15 and the number 5. Without a slash the
  // whole text is the prefix.
  const char *slash = strrchr(text, '/');
  *prefixLength = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
  *number = 0;
  if (slash == nullptr || slash[1] == '\0') {
    return;
  }
  uint64_t value = 0;
  for (const char *p = slash + 1; *p != '\0'; p++) {
    // The limit is tested after each digit, so the 64-bit value cannot overflow. "4294967296"
    // passes the limit and leaves the number at 0.
    if (*p < '0' || *p > '9' || (value = value * 10 + static_cast<uint64_t>(*p - '0')) > UINT32_MAX) {
      return;
    }
  }
  *number = static_cast<uint32_t>(value);
}

/* Under the state lock. */
const ScsiDevicePaths *ScsiEnumFindDeviceById(const char *name) {
  size_t nameLength = 0;
  uint32_t nameNumber = 0;
  SplitId(name, &nameLength, &nameNumber);
  for (const ScsiDevicePaths *record = gDiskList; record != nullptr; record = record->next) {
    size_t length = 0;
    uint32_t number = 0;
    SplitId(record->identity, &length, &number);
    // Comparing the lengths first keeps memcmp inside both texts. The numeric comparison lets a
    // name ending in "/5" find an identity ending in "/00005".
    if (length == nameLength && memcmp(record->identity, name, length) == 0 &&
        number == nameNumber) {
      return record;
    }
  }
  return nullptr;
}

}  // namespace

void ScsiEnum_SetDeviceFilter(ScsiEnumDeviceFilter filter) {
  StateHold hold;
  gFilter = filter;
}

void ScsiEnum_AddExtraDevice(const char *deviceName) {
  if (deviceName == nullptr) {
    return;
  }
  {
    StateHold hold;
    gExtraDevices.emplace(gExtraDevices.begin(), deviceName);
  }
  PluginLog(5, "ScsiEnum_AddExtraDevice: added %s", deviceName);
}

ScsiEnumDeviceFilter ScsiEnum_GetDeviceFilter() {
  StateHold hold;
  return gFilter;
}

std::vector<std::string> ScsiEnum_GetExtraDevices() {
  StateHold hold;
  // The returned vector is copied before `hold` is destroyed, so the copying still happens under
  // the lock.
  return gExtraDevices;
}

void ScsiEnum_SetVolumeOps(const ScsiEnumVolumeOps *ops) {
  StateHold hold;
  gVolumeOps = ops;
}

// Builds the new list privately, then swaps it in. If the enumeration fails, the list published
// earlier stays in place.
uint32_t ScsiEnum_BuildDiskList() {
  ScsiEnumDiskEntry *entries = nullptr;
  if (uint32_t error = ScsiEnum_ListDisks(&entries); error != 0) {
    return error;
  }
  ScsiDevicePaths *list = ScsiEnumGroupPaths(entries);
  const ScsiEnumVolumeOps *ops = VolumeOps();
  for (ScsiDevicePaths *record = list; record != nullptr && ops != nullptr;
       record = record->next) {
    // The scan runs without the lock, which is possible because no other thread can reach these
    // records until they are published below.
    record->volumes = ops->scan(record);
  }
  ScsiDevicePaths *old = nullptr;
  {
    StateHold hold;
    old = gDiskList;
    gDiskList = list;
  }
  while (old != nullptr) {
    ScsiDevicePaths *next = old->next;
    FreeRecord(old, ops);
    old = next;
  }
  return 0;
}

// Detaches everything under the lock and frees it afterwards, so the lock is not held during the
// release calls. The filter and the volume operations stay set; the swapped-out names go when
// `extras` leaves scope.
void ScsiEnum_FreeDiskList() {
  ScsiDevicePaths *list = nullptr;
  std::vector<std::string> extras;
  const ScsiEnumVolumeOps *ops = nullptr;
  {
    StateHold hold;
    list = gDiskList;
    gDiskList = nullptr;
    extras.swap(gExtraDevices);
    ops = gVolumeOps;
  }
  while (list != nullptr) {
    ScsiDevicePaths *next = list->next;
    FreeRecord(list, ops);
    list = next;
  }
}

// A volume id match on any disk wins over an identity match, which is tried only after the whole
// list has been searched. The copy is completed under the lock, so a later rebuild cannot free
// records while they are being read.
ScsiDevicePaths *ScsiEnum_GetDevicePaths(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  StateHold hold;
  const ScsiDevicePaths *found = nullptr;
  for (const ScsiDevicePaths *record = gDiskList; record != nullptr && gVolumeOps != nullptr;
       record = record->next) {
    if (gVolumeOps->find(name, record->volumes)) {
      found = record;
      break;
    }
  }
  if (found == nullptr) {
    found = ScsiEnumFindDeviceById(name);
  }
  if (found == nullptr) {
    return nullptr;
  }
  // Zeroed memory leaves `next` null, which marks the copy as a single record outside the list.
  auto *copy = static_cast<ScsiDevicePaths *>(Util_MustCalloc(1, sizeof(ScsiDevicePaths)));
  memcpy(copy->identity, found->identity, SCSI_ENUM_ID_SIZE);
  copy->volumes = gVolumeOps != nullptr ? gVolumeOps->copy(found->volumes) : nullptr;
  copy->pathCount = found->pathCount;
  copy->paths = static_cast<ScsiDevicePath *>(
      Util_MustCalloc(found->pathCount, sizeof(ScsiDevicePath)));
  for (uint32_t i = 0; i < found->pathCount; i++) {
    // The assignment also copies the text pointer, so the next line must replace it; otherwise the
    // copy and the list would both free the same text.
    copy->paths[i] = found->paths[i];
    copy->paths[i].devicePath = Util_MustStrdup(found->paths[i].devicePath);
  }
  return copy;
}

void ScsiEnum_FreeDevicePaths(ScsiDevicePaths **paths) {
  if (paths == nullptr || *paths == nullptr) {
    return;
  }
  FreeRecord(*paths, VolumeOps());
  *paths = nullptr;
}
