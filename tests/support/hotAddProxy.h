/*
 * The proxy machine of the hot-add tests, vm-300 on host-10 in the basic fixture: its BIOS UUID is
 * the one the Win32 stand-in reports when the state holds WriteProxyIdentity's product, so the
 * process runs "in" it; a SCSI controller 1000 (bus 0, own unit 7, system disk at unit 0), a SCSI
 * controller 1001 without own unit and AHCI controllers at PCI slots 35 and 33.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "support/simulatedServer.h"
#include "win32/standinState.h"

constexpr const char *kProxyHostUuid = "67452301-ab89-efcd-0123-456789abcdef";

/* The state that makes this process run in the proxy. */
inline bool WriteProxyIdentity() {
  return StandIn_WriteState("smbios", "") &&
         StandIn_WriteState("wmi/Win32_ComputerSystemProduct",
                            "UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n");
}

/*
 * The proxy guest's adapters and its system disk (drive 0, backed by the host file): the SATA
 * adapters come first, as a SATA rescan takes the adapter's port as its index among the disk
 * controllers; the system volume lies on the system disk, as every booted guest's does.
 */
inline bool WriteProxyDevices(const std::string &systemImage) {
  return StandIn_WriteState(
             "devices",
             "0 SATA\n1 SATA\n2 SCSI SCSI\\DISK&VEN_QIV&PROD_VIRTUAL_DISK\\sys drive=0 file=" +
                 systemImage +
                 " path=0 target=0 lun=0 product=VIRTUAL%20DISK "
                 "naa=6000c299000000000000000000000001\n3 SCSI\n") &&
         StandIn_WriteState("diskvolumes",
                            "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\ 0:0:1048576\n");
}

inline nlohmann::ordered_json ProxyInt(int value) {
  return {{"_type", "xsd:int"}, {"v", value}};
}

/* The proxy machine's configuration. */
inline nlohmann::ordered_json ProxyConfig() {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  devices.push_back({{"_type", "VirtualSCSIController"},
                     {"key", ProxyInt(1000)},
                     {"busNumber", ProxyInt(0)},
                     {"device", {ProxyInt(2000)}},
                     {"scsiCtlrUnitNumber", ProxyInt(7)}});
  devices.push_back({{"_type", "VirtualDisk"},
                     {"key", ProxyInt(2000)},
                     {"backing",
                      {{"_type", "VirtualDiskFlatVer2BackingInfo"},
                       {"fileName", "[ds1] proxy/proxy.sprx"},
                       {"datastore", {{"_ref", "Datastore:datastore-11"}}},
                       {"diskMode", "persistent"},
                       {"uuid", "6000C299-0000-0000-0000-000000000001"}}},
                     {"controllerKey", ProxyInt(1000)},
                     {"unitNumber", ProxyInt(0)}});
  devices.push_back({{"_type", "VirtualSCSIController"},
                     {"key", ProxyInt(1001)},
                     {"busNumber", ProxyInt(1)},
                     {"device", nlohmann::ordered_json::array()}});
  for (auto [key, slot] : {std::pair{15000, 35}, std::pair{15001, 33}}) {
    devices.push_back(
        {{"_type", "VirtualAHCIController"},
         {"key", ProxyInt(key)},
         {"busNumber", ProxyInt(key - 15000)},
         {"slotInfo", {{"_type", "VirtualDevicePciBusSlotInfo"}, {"pciSlotNumber", ProxyInt(slot)}}},
         {"device", nlohmann::ordered_json::array()}});
  }
  return {{"_type", "VirtualMachineConfigInfo"},
          {"name", "proxy"},
          {"uuid", kProxyHostUuid},
          {"instanceUuid", "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b99"},
          {"files", {{"_type", "VirtualMachineFileInfo"}, {"vmPathName", "[ds1] proxy/proxy.kvr"}}},
          {"hardware", {{"_type", "VirtualHardware"}, {"device", devices}}}};
}

inline void AddProxy(nlohmann::ordered_json &fixture) {
  nlohmann::ordered_json config = ProxyConfig();
  nlohmann::ordered_json summary = {{"_type", "VirtualMachineSummary"},
                          {"vm", {{"_ref", "VirtualMachine:vm-300"}}},
                          {"config",
                           {{"_type", "VirtualMachineConfigSummary"},
                            {"name", "proxy"},
                            {"uuid", kProxyHostUuid},
                            {"instanceUuid", config["instanceUuid"]}}}};
  fixture["objects"].push_back(
      {{"type", "VirtualMachine"},
       {"id", "vm-300"},
       {"properties",
        {{"name", "proxy"},
         {"config", config},
         {"summary", summary},
         {"runtime",
          {{"_type", "VirtualMachineRuntimeInfo"}, {"host", {{"_ref", "HostSystem:host-10"}}}}}}}});
  SimulatedServer::Object(fixture, "fold-v3")["properties"]["childEntity"].push_back(
      {{"_ref", "VirtualMachine:vm-300"}});
}
