/*
 * Source disk validation against the simulated management server: the proxy vm-300 runs on
 * host-10, which mounts ds1 (datastore-11, maximum file size 100 GiB) and ds3 but not ds2; the
 * source is vm-104 "delta" of the basic fixture, with one disk on each of an IDE, a SCSI, a SATA
 * and an NVMe controller, the SCSI disk a snapshot file on ds1 whose parent lies on ds2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/heskSdkException.h"
#include "support/simulatedServer.h"
#include "support/thrownText.h"
#include "zubLib/hotAddInt.h"
#include "zubLib/sourceValidation.h"

namespace {

using HeskSdkClient::DiskMap;
using HeskSdkClient::Snapshot::BackupInfo;
using nlohmann::ordered_json;
using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using namespace ZubLib::HotAdd;

constexpr const char *kProxyPath = "[ds1] proxy/proxy.kvr";
/* 99/100 of ds1's maximum file size, in KB. */
constexpr int64_t kLimitKb = 107374182400LL * 99 / 100 / 1024;

ordered_json Runtime(const char *host) {
  ordered_json runtime = {{"_type", "VirtualMachineRuntimeInfo"}};
  if (host != nullptr) {
    runtime["host"] = {{"_ref", std::string("HostSystem:") + host}};
  }
  return runtime;
}

/* The proxy on host-10 with its configuration at kProxyPath, and a second datastore named ds1
 * (datastore-14, 1 GiB files) that host-10 mounts. */
void AddProxy(ordered_json &fixture) {
  ordered_json &proxy = SimulatedServer::Object(fixture, "vm-300")["properties"];
  proxy["config"]["files"]["vmPathName"] = kProxyPath;
  proxy["runtime"] = Runtime("host-10");
  ordered_json twin = SimulatedServer::Object(fixture, "datastore-13");
  twin["id"] = "datastore-14";
  twin["properties"]["name"] = "ds1";
  twin["properties"]["info"]["name"] = "ds1";
  twin["properties"]["info"]["maxFileSize"] = 1LL << 30;
  twin["properties"]["summary"]["datastore"] = {{"_ref", "Datastore:datastore-14"}};
  fixture["objects"].push_back(twin);
  SimulatedServer::Object(fixture, "host-10")["properties"]["datastore"].push_back(
      {{"_ref", "Datastore:datastore-14"}});
}

class SourceValidation : public ::testing::Test {
 protected:
  void SetUp() override { Start({AddProxy}); }

  void Start(const std::vector<FixtureEdit> &edits) {
    session_.Reset();
    server_ = std::make_unique<SimulatedServer>("basic", edits);
    server_->StartPinned();
    session_ = server_->LogIn("alice", "secret");
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, Vm("vm-104"), nullptr, false, source_);
  }

  Ref<Qiv::VirtualMachine> Vm(const std::string &id) {
    return Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, id,
                         session_->GetStubAdapter()->GetServerIdentity()),
        session_->GetStubAdapter()));
  }

  /* The source's disks of the given adapter types, in key order. */
  DiskMap Disks(std::initializer_list<int32_t> adapterTypes) {
    DiskMap disks;
    for (const auto &[key, files] : source_->disks) {
      for (int32_t type : adapterTypes) {
        if (key.adapterType == type) {
          disks.emplace(key, files);
        }
      }
    }
    return disks;
  }

  std::string Validate(const DiskMap &disks, const std::string &proxyPath = kProxyPath) {
    return ThrownText(
        [&] { ValidateSourceDisks(session_, Vm("vm-300"), proxyPath, Vm("vm-104"), disks); });
  }

  std::unique_ptr<SimulatedServer> server_;
  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<BackupInfo> source_;
};

constexpr int32_t kIde = HeskSdkClient::kAdapterIde;
constexpr int32_t kScsi = HeskSdkClient::kAdapterScsi;
constexpr int32_t kSata = HeskSdkClient::kAdapterSata;
constexpr int32_t kNvme = HeskSdkClient::kAdapterNvme;

/* A copy of the disk map whose only disk is the source's SATA disk with another device. */
DiskMap WithDevice(const DiskMap &disks, const std::function<void(DataObject &)> &change) {
  DiskMap copy = disks;
  for (auto &[key, files] : copy) {
    files.front().disk = DeepCopy(*files.front().disk);
    change(*files.front().disk);
  }
  return copy;
}

TEST_F(SourceValidation, ControllersOtherThanScsiSataNvmeAreRefused) {
  EXPECT_EQ(Validate(Disks({kSata, kNvme})), "");
  EXPECT_EQ(Validate(Disks({kIde, kSata, kNvme})),
            "Cannot use hotadd transport to mount Virtual Machines with disks that are not SCSI, "
            "SATA or NVME (adapter type: ide)");
  struct Case {
    int32_t adapterType;
    const char *name;
  };
  const Case kCases[] = {{0, "unknown"}, {1, "ide"}, {5, ""}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.adapterType);
    DiskMap disks;
    HeskSdkClient::DiskKey key = Disks({kNvme}).begin()->first;
    key.adapterType = c.adapterType;
    disks.emplace(key, Disks({kNvme}).begin()->second);
    EXPECT_EQ(Validate(disks),
              std::string("Cannot use hotadd transport to mount Virtual Machines with disks that "
                          "are not SCSI, SATA or NVME (adapter type: ") +
                  c.name + ")");
  }
}

TEST_F(SourceValidation, EveryFileOfEveryDiskMustLieOnAReachableDatastore) {
  // The SCSI disk's top file is on ds1; its parent is on ds2, which host-10 does not mount.
  EXPECT_EQ(Validate(Disks({kScsi, kSata})),
            "Cannot access datastore for one of the disks of Virtual Machine delta.");
  DiskMap noDatastore = WithDevice(Disks({kSata}), [](DataObject &device) {
    Ref<DataObject> backing = DeepCopy(*FieldObject(device, "backing"));
    backing->Set("datastore", Value());
    device.Set("backing", Value(backing));
  });
  EXPECT_EQ(Validate(noDatastore), "Missing datastore MoRef for disk [ds3] delta/sata.sprx");
}

TEST_F(SourceValidation, SizeLimitIsNinetyNinePercentOfTheProxyDatastoresMaximum) {
  auto sized = [&](int64_t kb) {
    return WithDevice(Disks({kSata}),
                      [kb](DataObject &device) { device.Set("capacityInKB", Value(kb)); });
  };
  EXPECT_EQ(Validate(sized(kLimitKb)), "");
  EXPECT_EQ(Validate(sized(kLimitKb + 1)),
            "Disk [ds3] delta/sata.sprx is bigger than the maximum file size supported on "
            "datastore ds1");
  // A raw device: no datastore is checked, and the refusal names the disk with an empty name.
  auto raw = [&](int64_t kb) {
    return WithDevice(Disks({kSata}), [kb](DataObject &device) {
      static const Oskan::Type kRawDevice("VirtualDiskRawDiskVer2BackingInfo", nullptr);
      Ref<DataObject> backing = Tandrel::MakeRef<DataObject>(kRawDevice);
      backing->Set("deviceName", Value("/dev/disks/lun0"));
      device.Set("backing", Value(backing));
      device.Set("capacityInKB", Value(kb));
    });
  };
  EXPECT_EQ(Validate(raw(kLimitKb)), "");
  EXPECT_EQ(Validate(raw(kLimitKb + 1)),
            "Disk  is bigger than the maximum file size supported on datastore ds1");
}

TEST_F(SourceValidation, TheProxysOwnDatastoreIsCheckedFirst) {
  const DiskMap ide = Disks({kIde});
  EXPECT_EQ(Validate(ide, "proxy/proxy.kvr"), "Cannot validate malformed path: proxy/proxy.kvr");
  EXPECT_EQ(Validate(ide, "[ds2] proxy/proxy.kvr"),
            "Cannot find datastore object for: [ds2] proxy/proxy.kvr");
}

TEST_F(SourceValidation, TheFirstOfTwoSameNamedDatastoresGivesTheLimit) {
  // datastore-14, also "ds1", comes after datastore-11 in the host's list and takes 1 GiB files.
  auto twoGiB = [this] {
    return WithDevice(Disks({kSata}),
                      [](DataObject &device) { device.Set("capacityInKB", Value(2 << 20)); });
  };
  EXPECT_EQ(Validate(twoGiB()), "");
  Start({AddProxy, [](ordered_json &fixture) {
           ordered_json &list =
               SimulatedServer::Object(fixture, "host-10")["properties"]["datastore"];
           std::reverse(list.begin(), list.end());
         }});
  EXPECT_EQ(Validate(twoGiB()),
            "Disk [ds3] delta/sata.sprx is bigger than the maximum file size supported on "
            "datastore ds1");
}

TEST_F(SourceValidation, TheProxysHostMustBeKnown) {
  struct Case {
    const char *name;
    ordered_json runtime;
    const char *text;
  };
  const Case kCases[] = {
      {"no runtime", nullptr, "Cannot obtain information for Virtual Machine proxy."},
      {"no host", Runtime(nullptr), "Cannot obtain host for Virtual Machine proxy."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Start({AddProxy, [&c](ordered_json &fixture) {
             ordered_json &props = SimulatedServer::Object(fixture, "vm-300")["properties"];
             if (c.runtime.is_null()) {
               props.erase("runtime");
             } else {
               props["runtime"] = c.runtime;
             }
           }});
    EXPECT_EQ(Validate(Disks({kSata})), c.text);
  }
}

}  // namespace
