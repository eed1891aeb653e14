/* Reconfiguration of a machine and the proxy guest's device table. */
#include "testbed/mgmtProxy.h"

#include <algorithm>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testbed/sanLun.h"
#include "win32/standinState.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

using Soap::Value;

namespace {

constexpr uint64_t kSystemDiskBytes = 8u << 20;

int64_t IntOf(const Value *value, int64_t fallback) {
  if (value == nullptr || value->GetKind() != Value::Kind::kScalar) {
    return fallback;
  }
  try {
    return std::stoll(value->text);
  } catch (const std::exception &) {
    return fallback;
  }
}

Value IntValue(int64_t number) {
  return Value::Scalar("xsd:int", std::to_string(number));
}

bool IsController(const Value &device, const char *kind) {
  return device.type.find(kind) != std::string::npos;
}

/* The index of an AHCI controller among the machine's AHCI controllers ordered by PCI slot. */
int32_t SataIndex(const std::vector<Value> &devices, int64_t controllerKey) {
  std::map<int64_t, int64_t> bySlot;
  for (const Value &device : devices) {
    const Value *slot = device.Field("slotInfo");
    if (IsController(device, "AHCIController") && slot != nullptr) {
      bySlot[IntOf(slot->Field("pciSlotNumber"), -1)] = IntOf(device.Field("key"), -1);
    }
  }
  int32_t index = 0;
  for (const auto &[slot, key] : bySlot) {
    if (key == controllerKey) {
      return index;
    }
    index++;
  }
  return -1;
}

Value *FindDevice(std::vector<Value> &devices, int64_t key) {
  for (Value &device : devices) {
    if (IntOf(device.Field("key"), INT64_MIN) == key) {
      return &device;
    }
  }
  return nullptr;
}

DiskChange Describe(bool added, const Value &disk, std::vector<Value> &devices) {
  int64_t controllerKey = IntOf(disk.Field("controllerKey"), -1);
  Value *controller = FindDevice(devices, controllerKey);
  if (controller == nullptr) {
    throw Soap::RequestError("the disk's controller " + std::to_string(controllerKey) +
                             " does not exist");
  }
  DiskChange change;
  change.added = added;
  change.disk = disk;
  change.controller = *controller;
  change.sata = IsController(*controller, "AHCIController");
  change.adapterIndex = change.sata
                            ? SataIndex(devices, controllerKey)
                            : static_cast<int32_t>(IntOf(controller->Field("busNumber"), 0));
  return change;
}

void Unlink(Value *controller, int64_t key) {
  Value *list = controller != nullptr ? controller->Field("device") : nullptr;
  if (list != nullptr) {
    std::erase_if(list->items, [key](const Value &item) { return IntOf(&item, -1) == key; });
  }
}

/* One line of the device table, split into its port, bus and the rest. */
struct TableLine {
  std::string text;
  int64_t port = -1;
  std::string bus;
  bool adapterOnly = false;
};

std::vector<TableLine> ReadTable() {
  std::vector<TableLine> lines;
  std::string text;
  StandIn_ReadState("devices", &text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    TableLine entry{line, -1, "", false};
    std::istringstream fields(line);
    std::string port, bus, instance;
    if (!line.empty() && line[0] != '#' && (fields >> port >> bus) &&
        port.find_first_not_of("0123456789") == std::string::npos) {
      entry.port = std::stoll(port);
      entry.bus = bus;
      entry.adapterOnly = !(fields >> instance);
    }
    lines.push_back(entry);
  }
  return lines;
}

void WriteTable(const std::vector<TableLine> &lines) {
  std::string text;
  for (const TableLine &line : lines) {
    text += line.text + "\n";
  }
  StandIn_WriteState("devices", text);
}

/* The drive number after the highest one of the table's lines. */
int64_t NextDrive(const std::vector<TableLine> &lines) {
  int64_t drive = 0;
  for (const TableLine &line : lines) {
    size_t at = line.text.find(" drive=");
    if (at != std::string::npos) {
      drive = std::max<int64_t>(drive, std::stoll(line.text.substr(at + 7)) + 1);
    }
  }
  return drive;
}

/* The port of the index-th adapter of the kind, added to the table when missing. */
int64_t AdapterPort(std::vector<TableLine> &lines, bool sata, int32_t index) {
  std::set<int64_t> ports;
  int64_t highest = -1;
  for (const TableLine &line : lines) {
    if (line.port < 0) {
      continue;
    }
    highest = std::max(highest, line.port);
    if ((line.bus == "SATA") == sata) {
      ports.insert(line.port);
    }
  }
  int32_t at = 0;
  for (int64_t port : ports) {
    if (at++ == index) {
      return port;
    }
  }
  int64_t port = highest + 1;
  for (; at <= index; at++, port++) {
    lines.push_back(
        {std::to_string(port) + (sata ? " SATA" : " SCSI"), port, sata ? "SATA" : "SCSI", true});
  }
  return port - 1;
}

std::string HexDigits(const std::string &text) {
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
  }
  return digits;
}

std::string BackingFile(const Value &disk) {
  const Value *backing = disk.Field("backing");
  const Value *name = backing != nullptr ? backing->Field("fileName") : nullptr;
  return name != nullptr ? name->text : "";
}

/* Each added disk's line names it by this mark, which removal looks for. */
std::string Mark(const std::string &datastorePath) {
  std::string mark;
  for (char c : datastorePath) {
    mark += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return "hotadd=" + mark;
}

}  // namespace

std::vector<DiskChange> ApplyConfigSpec(Value &config, const Value &spec) {
  std::vector<DiskChange> changes;
  Value *hardware = config.Field("hardware");
  Value *deviceList = hardware != nullptr ? hardware->Field("device") : nullptr;
  if (const Value *deviceChange = spec.Field("deviceChange")) {
    if (deviceList == nullptr) {
      throw Soap::RequestError("the machine has no device list");
    }
    std::vector<Value> &devices = deviceList->items;
    for (const Value &item : deviceChange->items) {
      const Value *operation = item.Field("operation");
      const Value *device = item.Field("device");
      if (operation == nullptr || device == nullptr) {
        throw Soap::RequestError("a device change without operation or device");
      }
      if (operation->text == "add") {
        int64_t key = 0;
        for (const Value &existing : devices) {
          key = std::max(key, IntOf(existing.Field("key"), 0));
        }
        Value added = *device;
        added.SetField("key", IntValue(key + 1));
        DiskChange change = Describe(true, added, devices);
        devices.push_back(added);
        Value *controller = FindDevice(devices, IntOf(added.Field("controllerKey"), -1));
        if (Value *list = controller->Field("device")) {
          list->items.push_back(IntValue(key + 1));
        }
        changes.push_back(change);
      } else if (operation->text == "remove") {
        int64_t key = IntOf(device->Field("key"), INT64_MIN);
        Value *existing = FindDevice(devices, key);
        if (existing == nullptr) {
          throw Soap::RequestError("no device " + std::to_string(key) + " to remove");
        }
        DiskChange change = Describe(false, *existing, devices);
        Unlink(FindDevice(devices, IntOf(existing->Field("controllerKey"), -1)), key);
        std::erase_if(devices, [key](const Value &d) { return IntOf(d.Field("key"), -1) == key; });
        changes.push_back(change);
      } else {
        throw Soap::RequestError("unknown device operation " + operation->text);
      }
    }
  }
  if (const Value *extra = spec.Field("extraConfig")) {
    if (config.Field("extraConfig") == nullptr) {
      config.SetField("extraConfig", Value::Array());
    }
    std::vector<Value> &options = config.Field("extraConfig")->items;
    for (const Value &option : extra->items) {
      const Value *key = option.Field("key");
      auto same = std::find_if(options.begin(), options.end(), [key](const Value &o) {
        return key != nullptr && o.Field("key") != nullptr && o.Field("key")->text == key->text;
      });
      if (same != options.end()) {
        *same = option;
      } else {
        options.push_back(option);
      }
    }
  }
  return changes;
}

namespace {

/* Sets (or with an empty state drops) the disk service's line of the drive. */
void SetVdsState(int64_t drive, const std::string &state) {
  std::string text;
  StandIn_ReadState("vds/disks", &text);
  std::istringstream in(text);
  std::string line;
  std::string kept;
  const std::string prefix = std::to_string(drive) + " ";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) && line != std::to_string(drive)) {
      kept += line + "\n";
    }
  }
  if (!state.empty()) {
    kept += prefix + state + "\n";
  }
  StandIn_WriteState("vds/disks", kept);
}

int64_t DriveOf(const std::string &line) {
  size_t at = line.find(" drive=");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + 7));
}

}  // namespace

void ApplyToDeviceTable(ProxyGuest &guest, const std::vector<DiskChange> &changes) {
  std::vector<TableLine> lines = ReadTable();
  for (const DiskChange &change : changes) {
    const std::string path = BackingFile(change.disk);
    const std::string mark = Mark(path);
    if (!change.added) {
      if (!guest.staysAfterRemove) {
        std::erase_if(lines, [&mark](const TableLine &line) {
          std::istringstream fields(line.text);
          std::string field;
          while (fields >> field) {
            if (field == mark) {
              if (DriveOf(line.text) >= 0) {
                SetVdsState(DriveOf(line.text), "");
              }
              return true;
            }
          }
          return false;
        });
      }
      continue;
    }
    const std::string hostFile = guest.hostFileOf ? guest.hostFileOf(path) : "";
    if (hostFile.empty()) {
      continue;
    }
    int64_t port = AdapterPort(lines, change.sata, change.adapterIndex);
    const int64_t drive = NextDrive(lines);
    if (!guest.vdsStates.empty()) {
      SetVdsState(drive, guest.vdsStates.front());
      guest.vdsStates.erase(guest.vdsStates.begin());
    }
    const Value *backing = change.disk.Field("backing");
    const Value *uuid = backing != nullptr ? backing->Field("uuid") : nullptr;
    const std::string hex = HexDigits(uuid != nullptr ? uuid->text : "");
    SanUuid naa{};
    for (size_t i = 0; i < naa.size() && 2 * i + 1 < hex.size(); i++) {
      naa[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    const uint32_t unit = static_cast<uint32_t>(IntOf(change.disk.Field("unitNumber"), 0));
    SanLunPath place;
    place.port = static_cast<uint32_t>(port);
    place.bus = change.sata ? "SATA" : "SCSI";
    place.drive = static_cast<uint32_t>(drive);
    // A SATA disk's address is its port's path; a SCSI disk's its target.
    place.pathId = change.sata ? unit : 0;
    place.target = change.sata ? 0 : unit;
    place.extra = mark;
    if (guest.appearAfterRescans != 0) {
      place.extra += guest.appearAfterRescans < 0
                         ? " appear=never"
                         : " appear=" + std::to_string(guest.appearAfterRescans);
    }
    const std::string text = SanLun_DeviceLine(place, hostFile, naa, "VIRTUAL DISK");
    lines.push_back({text, port, change.sata ? "SATA" : "SCSI", false});
  }
  WriteTable(lines);
}

void ProxyGuest_WriteState(const std::string &systemDiskFile) {
  std::vector<TableLine> lines = ReadTable();
  const int64_t drive = NextDrive(lines);
  const std::vector<TableLine> adapters = {{"0 SATA", 0, "SATA", true},
                                           {"1 SATA", 1, "SATA", true},
                                           {"2 SCSI", 2, "SCSI", true},
                                           {"3 SCSI", 3, "SCSI", true}};
  lines.insert(lines.begin(), adapters.begin(), adapters.end());
  // The system disk at unit 0 of bus 0, [ds1] proxy/proxy.sprx with its backing's UUID; empty.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(systemDiskFile).parent_path(), error);
  std::ofstream(systemDiskFile, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(systemDiskFile, kSystemDiskBytes, error);
  SanLunPath place;
  place.port = 2;
  place.bus = "SCSI";
  place.drive = static_cast<uint32_t>(drive);
  const SanUuid naa = {0x60, 0x00, 0xc2, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string systemDisk = SanLun_DeviceLine(place, systemDiskFile, naa, "VIRTUAL DISK");
  lines.push_back({systemDisk, place.port, "SCSI", false});
  WriteTable(lines);
  // The guest's system volume lies on its system disk, as every booted guest's does.
  if (error || !StandIn_WriteState("smbios", "") ||
      !StandIn_WriteState("wmi/Win32_ComputerSystemProduct",
                          "UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n") ||
      !StandIn_WriteState("diskvolumes", "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\ " +
                                             std::to_string(drive) + ":0:1048576\n")) {
    throw std::runtime_error("cannot write the proxy guest's state");
  }
}

}  // namespace Testbed
