/* The Virtual Disk Service stand-in over the device table and the state files "vds/...". */
#include "vds/vds.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "win32/standinState.h"

namespace {

// Answers the disk service's COM calls from text state instead of real disks. A static object
// registers CreateLoader at start-up; from there a caller goes from loader to service, then
// through provider and pack, or straight to the unallocated disks, receiving each list as an
// Enumeration. A Disk keeps only its drive number, so every query reads the state afresh and all
// objects for one drive agree. Changes rewrite the state under stateLock, which is not recursive:
// the functions that take it must not be called with it held.
HRESULT CreateLoader(const IID &iid, void **result);

/* Registers the loader wherever the system names its class. */
struct LoaderRegistration {
  LoaderRegistration() { StandIn_RegisterComClass(CLSID_VdsLoader, &CreateLoader); }
};

}  // namespace

// These constants are visible to other sources only through the extern declarations in vds.h; a
// const at namespace scope is otherwise local to its source.
const CLSID CLSID_VdsLoader = {
    0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};
const IID IID_IVdsServiceLoader = {
    0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
const IID IID_IVdsSwProvider = {
    0x9AA58360, 0xCE33, 0x4F92, {0xB6, 0x58, 0xED, 0x24, 0xB1, 0x44, 0x25, 0xB8}};
const IID IID_IVdsPack = {
    0x3B69D7F5, 0x9D94, 0x4648, {0x91, 0xCA, 0x79, 0x93, 0x9B, 0xA2, 0x63, 0xBF}};
const IID IID_IVdsDisk3 = {
    0x8F4B2F5D, 0xEC15, 0x4357, {0x99, 0x2F, 0x47, 0x3E, 0xF1, 0x09, 0x75, 0xB9}};
const IID IID_IVdsDisk = {
    0x07E5C822, 0xF00C, 0x47A1, {0x8F, 0xCE, 0xB2, 0x44, 0xDA, 0x56, 0xFD, 0x06}};
const IID IID_IVdsDiskOnline = {
    0x90681B1D, 0x6A7F, 0x48E8, {0x90, 0x61, 0x31, 0xB7, 0xAA, 0x12, 0x53, 0x22}};

namespace {

// Stands after CLSID_VdsLoader, so the class id has its value when the constructor registers it.
const LoaderRegistration kRegistration;

/* Serialises the read-change-write of the state files within the process. */
std::mutex stateLock;

using Settings = std::map<std::string, std::string>;

/* The drive numbers of the device table's present disks, in table order. */
std::vector<int32_t> PresentDrives() {
  std::vector<int32_t> drives;
  std::string text;
  StandIn_ReadState("devices", &text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream words(line);
    std::string word;
    // Stays -1 on a line that names no drive, which the test after the loop then drops.
    int32_t drive = -1;
    bool present = true;
    while (words >> word) {
      if (word.starts_with("drive=")) {
        drive = std::atoi(word.c_str() + 6);
      } else if (word.starts_with("appear=")) {
        // A line without this word counts as present; with it, only the exact "appear=0" does. So
        // "drive=2 appear=0" is listed and "drive=2 appear=5" is not.
        present = word == "appear=0";
      }
    }
    if (drive >= 0 && present) {
      drives.push_back(drive);
    }
  }
  return drives;
}

// Callers hold stateLock. The line "2 flags=0x40 pack=none" becomes entry 2 with two settings,
// values kept as text. If a key is repeated for a drive, the last value wins; a line with no
// settings leaves no entry.
std::map<int32_t, Settings> ReadDiskStates() {
  std::map<int32_t, Settings> states;
  std::string text;
  StandIn_ReadState("vds/disks", &text);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int32_t drive = -1;
    if (line.empty() || line[0] == '#' || !(words >> drive)) {
      continue;
    }
    std::string word;
    while (words >> word) {
      size_t equals = word.find('=');
      if (equals != std::string::npos) {
        states[drive][word.substr(0, equals)] = word.substr(equals + 1);
      }
    }
  }
  return states;
}

// Writes the full text anew, so the map must hold every drive, not just the changed one. Comment
// lines and words without "=" were not read into the map and are not written back.
void WriteDiskStates(const std::map<int32_t, Settings> &states) {
  std::string text;
  for (const auto &[drive, settings] : states) {
    text += std::to_string(drive);
    for (const auto &[key, value] : settings) {
      text += " " + key + "=" + value;
    }
    text += "\n";
  }
  StandIn_WriteState("vds/disks", text);
}

// Base 0 lets strtoll read both "64" and "0x40" as 64, while a leading zero means octal. The
// fallback serves only a missing key; text that is no number gives 0.
long long Number(const Settings &settings, const char *key, long long fallback) {
  auto found = settings.find(key);
  return found == settings.end() ? fallback : std::strtoll(found->second.c_str(), nullptr, 0);
}

// Takes stateLock itself. A drive with no line, or with no "pack" setting, counts as being in the
// pack.
bool InNoPack(int32_t drive) {
  std::lock_guard<std::mutex> hold(stateLock);
  std::map<int32_t, Settings> states = ReadDiskStates();
  auto found = states.find(drive);
  return found != states.end() && found->second.count("pack") != 0 &&
         found->second.at("pack") == "none";
}

char16_t *TaskText(const std::string &text) {
  auto *copy = static_cast<char16_t *>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  for (size_t i = 0; i < text.size(); i++) {
    // Widens byte by byte, without decoding. The unsigned cast keeps a byte such as 0xE9 at 0x00E9
    // where char is signed, instead of 0xFFE9.
    copy[i] = static_cast<unsigned char>(text[i]);
  }
  copy[text.size()] = 0;
  return copy;
}

/* Hands out `objects` (each counted once by the enumeration) one call at a time. */
class Enumeration : public StandIn_ComObject<IEnumVdsObject> {
 public:
  explicit Enumeration(std::vector<IUnknown *> objects) : objects_(std::move(objects)) {}
  ~Enumeration() override {
    // Only the objects not yet handed out are still owned here; the earlier ones belong to the
    // callers of Next.
    for (size_t i = next_; i < objects_.size(); i++) {
      objects_[i]->Release();
    }
  }
  HRESULT Next(ULONG count, IUnknown **objects, ULONG *fetched) override {
    ULONG given = 0;
    while (given < count && next_ < objects_.size()) {
      // The enumeration's own count passes to the caller, hence no AddRef.
      objects[given++] = objects_[next_++];
    }
    if (fetched != nullptr) {
      *fetched = given;
    }
    // With three objects, Next(2) gives two and S_OK; a second Next(2) gives the last one and
    // S_FALSE, so a caller must look at the fetched count before stopping.
    return given == count ? S_OK : S_FALSE;
  }

 private:
  std::vector<IUnknown *> objects_;
  size_t next_ = 0;
};

class Disk : public StandIn_ComObject<IVdsDisk, IVdsDisk3, IVdsDiskOnline> {
 public:
  explicit Disk(int32_t drive) : drive_(drive) {}

  HRESULT QueryInterface(const IID &iid, void **object) override {
    // Each interface is a separate base with its own address within the object, so the pointer
    // must be cast to the very interface asked for before it becomes a void pointer.
    if (IsEqualGUID(iid, IID_IVdsDisk)) {
      *object = static_cast<IVdsDisk *>(this);
    } else if (IsEqualGUID(iid, IID_IVdsDisk3)) {
      *object = static_cast<IVdsDisk3 *>(this);
    } else if (IsEqualGUID(iid, IID_IVdsDiskOnline)) {
      *object = static_cast<IVdsDiskOnline *>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT GetProperties2(VDS_DISK_PROP2 *properties) override {
    // Fields not set below, such as the id, size and health, read as zero.
    std::memset(properties, 0, sizeof *properties);
    Settings settings;
    {
      std::lock_guard<std::mutex> hold(stateLock);
      // A drive without a line gets empty settings here, and so the defaults below. The lock
      // covers only the read; the copy is used after it is released.
      settings = ReadDiskStates()[drive_];
    }
    properties->status = static_cast<VDS_DISK_STATUS>(Number(settings, "status", VDS_DS_OFFLINE));
    properties->OfflineReason =
        static_cast<VDS_DISK_OFFLINE_REASON>(Number(settings, "reason", VDSDiskOfflineReasonPolicy));
    properties->ulFlags = static_cast<ULONG>(Number(settings, "flags", 0));
    properties->ulBytesPerSector = 512;
    const std::string drive = "PhysicalDrive" + std::to_string(drive_);
    properties->pwszDiskAddress = TaskText("Port0Path0Target" + std::to_string(drive_) + "Lun0");
    properties->pwszName = TaskText("\\\\?\\" + drive);
    properties->pwszFriendlyName = TaskText("VIRTUAL DISK");
    properties->pwszAdaptorName = TaskText("SCSI adapter");
    properties->pwszDevicePath = TaskText("\\\\?\\" + drive);
    properties->pwszLocationPath = TaskText("PCIROOT(0)#SCSI(P00T" + std::to_string(drive_) + "L00)");
    return S_OK;
  }

  HRESULT SetFlags(ULONG flags) override { return Change("SetFlags", flags, true); }
  HRESULT ClearFlags(ULONG flags) override { return Change("ClearFlags", flags, false); }
  HRESULT Online() override { return Change("Online", 0, true); }
  HRESULT Offline() override { return Change("Offline", 0, false); }

 private:
  /* A flag change when `flags` is given, else the online state. */
  HRESULT Change(const char *call, ULONG flags, bool set) {
    // Held over the read, the change and both writes, so that no parallel change is lost and the
    // call records keep the order of the changes.
    std::lock_guard<std::mutex> hold(stateLock);
    std::map<int32_t, Settings> states = ReadDiskStates();
    // A reference into the map, so edits reach WriteDiskStates. For a drive without a line this
    // creates the entry, and its first change adds the line.
    Settings &settings = states[drive_];
    std::string record = "PhysicalDrive" + std::to_string(drive_) + " " + call;
    if (flags != 0) {
      ULONG now = static_cast<ULONG>(Number(settings, "flags", 0));
      // With 0x41 stored, clearing 0x40 leaves 0x1; setting it again gives 0x41.
      now = set ? (now | flags) : (now & ~flags);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", flags);
      // The record takes the flags of the call, before the buffer is reused for the resulting
      // value that goes into the state.
      record += std::string(" ") + hex;
      std::snprintf(hex, sizeof hex, "0x%x", now);
      settings["flags"] = hex;
    } else {
      settings["status"] = std::to_string(set ? VDS_DS_ONLINE : VDS_DS_OFFLINE);
      // Going online leaves a stored reason in place; going offline replaces it with the policy
      // reason.
      if (!set) {
        settings["reason"] = std::to_string(VDSDiskOfflineReasonPolicy);
      }
    }
    WriteDiskStates(states);
    std::string calls;
    StandIn_ReadState("vds/calls", &calls);
    StandIn_WriteState("vds/calls", calls + record + "\n");
    return S_OK;
  }

  const int32_t drive_;
};

std::vector<IUnknown *> Disks(bool inPack) {
  std::vector<IUnknown *> disks;
  for (int32_t drive : PresentDrives()) {
    // True when the drive is on the side asked for: for the pack's disks, InNoPack must be false,
    // and for the unallocated ones true.
    if (InNoPack(drive) != inPack) {
      // Disk has three IUnknown bases, so the conversion needs one of them named. Callers reach
      // the other interfaces through QueryInterface.
      disks.push_back(static_cast<IVdsDisk3 *>(new Disk(drive)));
    }
  }
  return disks;
}

class Pack : public StandIn_ComObject<IVdsPack> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return Itself(this, IID_IVdsPack, iid, object);
  }
  HRESULT QueryDisks(IEnumVdsObject **disks) override {
    *disks = new Enumeration(Disks(true));
    return S_OK;
  }

  // The QueryInterface of a class with a single interface, static so that Provider can use it too.
  // Success adds a count for the caller.
  template <class Object>
  static HRESULT Itself(Object *self, const IID &own, const IID &iid, void **object) {
    if (!IsEqualGUID(own, iid)) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    self->AddRef();
    *object = self;
    return S_OK;
  }
};

class Provider : public StandIn_ComObject<IVdsSwProvider> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return Pack::Itself(this, IID_IVdsSwProvider, iid, object);
  }
  HRESULT QueryPacks(IEnumVdsObject **packs) override {
    *packs = new Enumeration({new Pack()});
    return S_OK;
  }
};

class Service : public StandIn_ComObject<IVdsService> {
 public:
  HRESULT WaitForServiceReady() override { return S_OK; }
  // Without the software provider bit the call still succeeds, with an empty enumeration.
  HRESULT QueryProviders(DWORD masks, IEnumVdsObject **providers) override {
    std::vector<IUnknown *> list;
    if ((masks & VDS_QUERY_SOFTWARE_PROVIDERS) != 0) {
      list.push_back(new Provider());
    }
    *providers = new Enumeration(std::move(list));
    return S_OK;
  }
  HRESULT QueryUnallocatedDisks(IEnumVdsObject **disks) override {
    *disks = new Enumeration(Disks(false));
    return S_OK;
  }
};

class Loader : public StandIn_ComObject<IVdsServiceLoader> {
 public:
  HRESULT LoadService(const char16_t *, IVdsService **service) override {
    *service = nullptr;
    std::lock_guard<std::mutex> hold(stateLock);
    Settings settings;
    StandIn_ReadSettings("vds/loader", &settings);
    // With "failures=2" the first two calls store 1 and 0 and fail, and the third succeeds. The
    // lock keeps parallel calls from counting the same failure twice.
    long long failures = Number(settings, "failures", 0);
    if (failures > 0) {
      StandIn_WriteState("vds/loader", "failures=" + std::to_string(failures - 1) + "\n");
      return E_FAIL;
    }
    *service = new Service();
    return S_OK;
  }
};

// The new loader goes out with the count it was made with; none is added here.
HRESULT CreateLoader(const IID &iid, void **result) {
  if (!IsEqualGUID(iid, IID_IVdsServiceLoader)) {
    return E_NOINTERFACE;
  }
  *result = static_cast<IVdsServiceLoader *>(new Loader());
  return S_OK;
}

}  // namespace
