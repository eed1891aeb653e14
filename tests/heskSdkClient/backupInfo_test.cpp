/* Backup information of a virtual machine, built from configurations made by the test. */
#include "heskSdkClient/backupInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakeStubAdapter.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"
#include "support/pinnedThumbprint.h"
#include "testbed/mgmtServer.h"

namespace {

using HeskSdkClient::DiskFile;
using HeskSdkClient::DiskKey;
using HeskSdkClient::DiskMap;
using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Snapshot::BackupInfo;
using Oskan::DataObject;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

// Builds virtual machine configurations in memory as generic data objects and checks what the
// backup code makes of them: which disks it keeps, their keys, file chains and names, and the
// exact text when it refuses. Small builders nest backing, disk, controller and configuration. The
// tests pass the result straight to the scan, or script it as an answer of a recording adapter and
// let CreateBackupInfo fetch it through a session. The last group drives the same entry points
// over a session to a simulated server. Answers must be scripted before the call that reads them,
// and expected texts are compared whole.
constexpr const char *kSparse1 = "VirtualDiskSparseVer1BackingInfo";
constexpr const char *kSparse2 = "VirtualDiskSparseVer2BackingInfo";
constexpr const char *kFlat1 = "VirtualDiskFlatVer1BackingInfo";
constexpr const char *kFlat2 = "VirtualDiskFlatVer2BackingInfo";
constexpr const char *kRdm = "VirtualDiskRawDiskMappingVer1BackingInfo";
constexpr const char *kSeSparse = "VirtualDiskSeSparseBackingInfo";
// Disk mode, parent, key id and thin flag are expected to read as absent for this type, even when
// a test sets those fields on the object.
constexpr const char *kPlainFile = "VirtualDeviceFileBackingInfo";

/*
 * A server that answers by object id and property (or method) name, and records each call. An
 * unscripted call throws, so a test sees it as an error.
 */
class IdScriptedAdapter : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  // One recorded request. For a property read, name holds the property, so a configuration read
  // shows up as "vm-1 config" and not under the method's name.
  struct Call {
    std::string type;
    std::string id;
    std::string name;
  };

  // An answer is not used up by a call: repeated reads get the same one, and Count tells how many
  // there were. Scripting the same id and name again replaces the earlier answer.
  void Answer(const std::string &id, const std::string &name, FakeAnswer answer) {
    answers_[{id, name}] = std::move(answer);
  }

  const std::vector<Call> &Calls() const { return calls_; }

  // Counts calls that failed as well, because Invoke records before it looks for an answer. The
  // datastore test depends on this when it expects two reads of a datastore that gives a fault.
  int Count(const std::string &id, const std::string &name) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call &call) {
      return call.id == id && call.name == name;
    }));
  }

  std::string GetServerIdentity() const override { return FakeStubAdapter::kServerIdentity; }
  // The result of the lookup is dereferenced, so the name has to stay one that the lookup finds.
  const Oskan::Version &GetVersion() const override {
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }
  Oskan::Value Invoke(const Oskan::MoRef &self, const std::string &method,
                      const Oskan::Params &params) override {
    std::string name = method;
    // A property read arrives as the method "RetrieveProperty" with the property's name as the
    // value of its first parameter. Putting that name in place of the method lets a test script
    // "config" or "summary" directly.
    if (method == "RetrieveProperty" && !params.empty()) {
      name = params.front().second.AsString();
    }
    // Recorded ahead of the lookup so that calls ending in an exception still appear in Calls().
    calls_.push_back({self.GetType().GetName(), self.GetId(), name});
    auto found = answers_.find({self.GetId(), name});
    if (found == answers_.end()) {
      throw Tandrel::Exception("unscripted call " + self.GetId() + " " + name);
    }
    // A scripted fault takes precedence over the value of the answer. It is raised with its own
    // message, as a server fault would reach the client.
    if (found->second.fault != nullptr) {
      Oskan::ThrowFault(*found->second.fault, found->second.message);
    }
    // The value may be unset: the "no summary" and "no configuration" cases script
    // FakeAnswer(Value()) to act as a server that answers with nothing.
    return found->second.value;
  }
  void Close() override {}

 private:
  std::map<std::pair<std::string, std::string>, FakeAnswer> answers_;
  std::vector<Call> calls_;
};

/* ---- Builders of what the server holds ------------------------------------------------------ */

Value Array(std::vector<Value> items) {
  return Value(std::move(items));
}

/* A backing of the type; `more` adds fields after the file name and datastore. */
Ref<DataObject> Backing(const char *type, const std::string &fileName, Oskan::Params more = {},
                        const char *datastore = "ds-1") {
  Oskan::Params fields = {{"fileName", fileName}};
  // A null datastore leaves the field out altogether instead of setting an empty reference, which
  // is how a backing without a datastore is made.
  if (datastore != nullptr) {
    fields.emplace_back("datastore", FakeMoRef("Datastore", datastore));
  }
  fields.insert(fields.end(), more.begin(), more.end());
  return FakeObject(type, fields);
}

/* A chain of backings of one type and mode, top file first; each file's parent is the next. */
Ref<DataObject> Chain(const char *type, const char *mode, const std::vector<std::string> &files,
                      const char *datastore = "ds-1") {
  // Starts null, so the file built first, the base, gets no "parent" field. An empty list
  // therefore returns null.
  Ref<DataObject> parent;
  // Runs from the last name to the first, because a parent has to exist before the child that
  // refers to it. For kDeltaChain, data.sprx is built first, data-000001.sprx is put on it, and
  // data-000002.sprx comes last and is returned as the top.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    Oskan::Params more = {{"diskMode", mode}};
    if (parent) {
      more.emplace_back("parent", parent);
    }
    parent = Backing(type, *file, more, datastore);
  }
  return parent;
}

// An empty optional leaves its field unset instead of writing 0. The difference matters: unit 0 is
// a valid place, while a missing unit makes the scan drop the disk. A null backing is left out in
// the same way.
Ref<DataObject> Disk(int32_t key, std::optional<int32_t> controllerKey, std::optional<int32_t> unit,
                     const Ref<DataObject> &backing) {
  Oskan::Params fields = {{"key", key}};
  if (controllerKey) {
    fields.emplace_back("controllerKey", *controllerKey);
  }
  if (unit) {
    fields.emplace_back("unitNumber", *unit);
  }
  if (backing) {
    fields.emplace_back("backing", backing);
  }
  return FakeObject("VirtualDisk", fields);
}

// A disk refers to the controller by key, while bus goes into the disk's place and name: an IDE
// controller on bus 1 gives names that start with "ide1-".
Ref<DataObject> Controller(const char *type, int32_t key, int32_t bus) {
  return FakeObject(type, {{"key", key}, {"busNumber", bus}});
}

/* The controllers of the usual test machine, one of each kind, all on bus 0 but IDE on 1. */
constexpr int32_t kScsiKey = 1000;
constexpr int32_t kIdeKey = 201;
constexpr int32_t kAhciKey = 15000;
constexpr int32_t kNvmeKey = 31000;

// The keyboard is neither a controller nor a disk. It checks that the scan passes over other
// devices, and the first test looks for its log line.
std::vector<Value> Controllers() {
  return {
      Controller("VirtualSCSIController", kScsiKey, 0),
      Controller("VirtualIDEController", kIdeKey, 1),
      Controller("VirtualAHCIController", kAhciKey, 0),
      Controller("VirtualNVMEController", kNvmeKey, 0),
      FakeObject("VirtualKeyboard", {{"key", 600}}),
  };
}

// The suspend directory is left unset on purpose of the check that an absent field is read as an
// empty string.
Ref<DataObject> FileInfo(const std::string &vmPathName) {
  return FakeObject("VirtualMachineFileInfo", {{"vmPathName", vmPathName},
                                               {"logDirectory", "[ds1] vm/logs"},
                                               {"snapshotDirectory", "[ds1] vm/snaps"}});
}

/* A configuration with the devices (the usual controllers first) and, when given, files. */
Ref<DataObject> Config(const std::vector<Value> &disks, const Ref<DataObject> &files = nullptr) {
  // The usual controllers come first in the device list, so a test that needs a disk ahead of its
  // controller has to build its own list.
  std::vector<Value> devices = Controllers();
  devices.insert(devices.end(), disks.begin(), disks.end());
  Oskan::Params fields;
  // Without files the "files" field is absent, not empty. A build for a virtual machine then ends
  // with "Could not get file info", while a plain scan does not need the field.
  if (files) {
    fields.emplace_back("files", files);
  }
  fields.emplace_back("hardware", FakeObject("VirtualHardware", {{"device", Array(devices)}}));
  return FakeObject("VirtualMachineConfigInfo", fields);
}

/* A layout of (name, type) files in order. */
Ref<DataObject> Layout(const std::vector<std::pair<std::string, std::string>> &files) {
  std::vector<Value> entries;
  for (const auto &[name, type] : files) {
    // The size is read before the entry is appended, so the keys are the positions 0, 1, 2 and so
    // on.
    entries.emplace_back(
        FakeObject("VirtualMachineFileMapEntry", {{"key", static_cast<int32_t>(entries.size())},
                                                  {"name", name},
                                                  {"type", type},
                                                  {"size", int64_t{512}}}));
  }
  return FakeObject("VirtualMachineFileMap", {{"file", Array(entries)}});
}

// Only the type varies. The tests expect exactly "nimbo" and "drova" to mark an object store, with
// case counting.
Ref<DataObject> DatastoreSummary(const char *type) {
  return FakeObject("DatastoreSummary", {{"name", "ds1"}, {"type", type}});
}

// Top file first and base last, the order that Chain takes and that the scan is expected to
// return, so the list serves both as input and as expected result.
const std::vector<std::string> kDeltaChain = {"[ds1] vm/data-000002.sprx",
                                              "[ds1] vm/data-000001.sprx", "[ds1] vm/data.sprx"};

// Keeps the order of the chain, so a comparison checks the order of the files as well as their
// paths.
std::vector<std::string> Paths(const std::vector<DiskFile> &files) {
  std::vector<std::string> paths;
  for (const DiskFile &file : files) {
    paths.push_back(file.path);
  }
  return paths;
}

std::vector<std::string> Names(const std::vector<DiskFile> &files) {
  std::vector<std::string> names;
  for (const DiskFile &file : files) {
    names.push_back(file.name);
  }
  return names;
}

/* The first four fields of each key, in map order. */
std::vector<std::vector<int32_t>> Places(const DiskMap &disks) {
  std::vector<std::vector<int32_t>> places;
  for (const auto &[key, files] : disks) {
    // The controller key and the object store mark are left out because they take no part in the
    // order or the identity of a key. Tests that care about them check them separately.
    places.push_back({key.adapterType, key.bus, key.unit, key.extra});
  }
  return places;
}

// Lets a test compare the text of a refusal in one expression. Only HeskSdkException is caught;
// any other exception leaves the function and fails the test. When nothing is thrown, the fixed
// text returned matches no expected message, so the comparison fails with a readable reason.
template <typename Body>
std::string ThrownText(Body body) {
  try {
    body();
  } catch (const HeskSdkException &e) {
    return e.GetMessage();
  }
  return "(no HeskSdkException)";
}

// Gives each test its own scripted server, with a session and a virtual machine stub that share
// one adapter. Whatever a test scripts on adapter_ is seen by both, and calls made through either
// are recorded in one list, in order.
class BackupInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Qiv::InitTypes();
    // The name given here starts the recorded lines, as in "backupTest|8|...". Tests that compare
    // whole lines depend on it, and it tells these lines from those of the "Default" logger.
    Tandrel::Service::Logger::CreateLogger("backupTest", Tandrel::Service::kLogTrivia, logger_);
    NewServer();
  }

  // Replaces the adapter, the session and the stub together, since the last two are bound to the
  // adapter. Old answers and recorded calls go with it, so table tests call it for each case to
  // start counting from zero.
  void NewServer() {
    adapter_ = MakeRef<IdScriptedAdapter>();
    session_ = MakeRef<FakeRpcConnection>(adapter_);
    vm_ = Oskan::NarrowStub<Qiv::VirtualMachine>(Oskan::GetMoType<Qiv::VirtualMachine>().CreateStub(
        FakeMoRef("VirtualMachine", "vm-1"), adapter_));
  }

  /* Scans the configuration without a session; the map starts empty. */
  DiskMap Scan(const Ref<DataObject> &config, bool checkModes = true) {
    DiskMap disks;
    // With a null session no datastore is asked for its type, and the object store mark is
    // expected to stay false even though the backings name a datastore. An exception passes to the
    // caller, and the local map is lost with it.
    BackupInfo::ScanDevices(config, logger_, checkModes, disks, nullptr);
    return disks;
  }

  /* The lines written at that level, as "level|text", by the test's or the session's logger. */
  std::vector<std::string> Lines(int32_t level) {
    std::vector<std::string> lines;
    // A recorded line has the form "logger|level|text". Searching for "|8|" with both bars keeps
    // level 8 from matching inside another number, and the cut after the mark leaves only the
    // text: "backupTest|8|Disk x" gives "Disk x".
    std::string mark = "|" + std::to_string(level) + "|";
    for (const std::string &line : log_.Lines()) {
      size_t at = line.find(mark);
      if (at != std::string::npos) {
        lines.push_back(line.substr(at + mark.size()));
      }
    }
    return lines;
  }

  // Compares the whole text, so a part of a message does not count as logged.
  bool Logged(int32_t level, const std::string &text) {
    std::vector<std::string> lines = Lines(level);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  LogRecorder log_;
  Ref<Tandrel::Service::Logger> logger_;
  Ref<IdScriptedAdapter> adapter_;
  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<Qiv::VirtualMachine> vm_;
};

/* ---- The disks of a configuration ----------------------------------------------------------- */

TEST_F(BackupInfoTest, DeltaChainOnScsiGivesOneKeyWithThreeNamedFilesTopFirst) {
  // Unit 1 on the SCSI controller with key 1000 and bus 0 should give the place {2, 0, 1, 0}, with
  // the three files of the chain under that one key.
  Ref<DataObject> disk = Disk(2000, kScsiKey, 1, Chain(kSparse2, "persistent", kDeltaChain));
  DiskMap disks = Scan(Config({disk}));
  ASSERT_EQ(disks.size(), 1u);
  const auto &[key, files] = *disks.begin();
  EXPECT_EQ(key.adapterType, HeskSdkClient::kAdapterScsi);
  EXPECT_EQ(key.bus, 0);
  EXPECT_EQ(key.unit, 1);
  EXPECT_EQ(key.extra, 0);
  EXPECT_EQ(key.controllerKey, kScsiKey);
  EXPECT_FALSE(key.objectStore);
  EXPECT_EQ(Paths(files), kDeltaChain);
  // The name is made of the adapter and its bus, the unit, a further 0, the position in the chain
  // counted from the top, and the file name without its delta number: data-000002.sprx on scsi0,
  // unit 1, becomes "scsi0-1-0-P0-data.sprx". The position keeps the three names apart once the
  // numbers are gone.
  EXPECT_EQ(Names(files),
            (std::vector<std::string>{"scsi0-1-0-P0-data.sprx", "scsi0-1-0-P1-data.sprx",
                                      "scsi0-1-0-P2-data.sprx"}));
  for (const DiskFile &file : files) {
    // The files of a chain carry the disk device itself, which is how a lookup by one path gets to
    // the device key and the backing.
    EXPECT_EQ(file.disk, disk);
    EXPECT_FALSE(file.thin);
  }
  // Devices are logged at level 32 whether or not they matter for the backup, so controllers and
  // the keyboard appear beside the disk.
  for (const char *device : {"VirtualSCSIController", "VirtualKeyboard", "VirtualDisk"}) {
    EXPECT_TRUE(Logged(32, std::string("Found a device: ") + device)) << device;
  }
}

TEST_F(BackupInfoTest, ControllerKindGivesTheAdapterTypeAndItsName) {
  // A subtype the type table knows counts as its parent's kind.
  static const Oskan::Type scsiBase("VirtualSCSIController", &Oskan::kDataObjectType);
  // The subtype is given the address of its base, so the base must live at least as long; both are
  // static for that reason. The controller below is created from this Type directly, so that it
  // carries the link to its parent kind.
  static const Oskan::Type scsiSubtype("ParaVirtualSCSIController", &scsiBase);
  Ref<DataObject> subtype = MakeRef<DataObject>(scsiSubtype);
  subtype->Set("key", 7);
  subtype->Set("busNumber", 5);
  struct Case {
    const char *name;
    Value controller;
    int32_t adapterType;
    int32_t bus;
    const char *fileName;
  };
  // The adapter type is a number in the key but a word in the file name: an AHCI controller is
  // type 3 and is written "sata". The subtype on bus 5 is expected as plain SCSI, so its name
  // starts with "scsi5".
  const Case kCases[] = {
      {"scsi", Controller("VirtualSCSIController", 7, 3), 2, 3, "scsi3-0-0-P0-d.sprx"},
      {"ide", Controller("VirtualIDEController", 7, 1), 1, 1, "ide1-0-0-P0-d.sprx"},
      {"ahci", Controller("VirtualAHCIController", 7, 0), 3, 0, "sata0-0-0-P0-d.sprx"},
      {"nvme", Controller("VirtualNVMEController", 7, 2), 4, 2, "nvme2-0-0-P0-d.sprx"},
      {"subtype", subtype, 2, 5, "scsi5-0-0-P0-d.sprx"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The disk comes before its controller, and another controller's key differs by kind only.
    Ref<DataObject> disk = Disk(2000, 7, 0, Chain(kFlat2, "persistent", {"[ds1] vm/d.sprx"}));
    // Built by hand because Config would put the usual controllers first. Three devices here share
    // key 7: a network card, the case's controller and an IDE controller on bus 9. The card must
    // not be taken for a controller, and the first controller listed must win; in the "ide" case
    // that means bus 1 and not bus 9.
    Ref<DataObject> config = FakeObject(
        "VirtualMachineConfigInfo",
        {{"hardware",
          FakeObject(
              "VirtualHardware",
              {{"device", Array({disk, FakeObject("VirtualEthernetCard", {{"key", 7}}),
                                 c.controller, Controller("VirtualIDEController", 7, 9)})}})}});
    DiskMap disks = Scan(config);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(Places(disks), (std::vector<std::vector<int32_t>>{{c.adapterType, c.bus, 0, 0}}));
    EXPECT_EQ(disks.begin()->first.controllerKey, 7);
    EXPECT_EQ(disks.begin()->second.front().name, c.fileName);
  }
}

// The disks are listed from NVMe down to IDE, the reverse of the expected order, so the result can
// only come from the ordering of the keys: adapter types 1, 2, 3, 4. The AHCI disk on unit 4 gives
// {3, 0, 4, 0}. The four disks also use four different kinds of backing.
TEST_F(BackupInfoTest, DisksOfEveryKindAreOrderedByTheirPlace) {
  DiskMap disks = Scan(Config({
      Disk(2003, kNvmeKey, 0, Chain(kSeSparse, "persistent", {"[ds1] vm/n.sprx"})),
      Disk(2002, kAhciKey, 4, Chain(kFlat1, "persistent", {"[ds1] vm/s.sprx"})),
      Disk(2001, kScsiKey, 1, Chain(kSparse1, "persistent", {"[ds1] vm/c.sprx"})),
      Disk(2000, kIdeKey, 0, Chain(kFlat2, "persistent", {"[ds1] vm/i.sprx"})),
  }));
  EXPECT_EQ(Places(disks), (std::vector<std::vector<int32_t>>{
                               {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 0, 4, 0}, {4, 0, 0, 0}}));
  std::vector<std::string> names;
  for (const auto &[key, files] : disks) {
    names.push_back(files.front().name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ide1-0-0-P0-i.sprx", "scsi0-1-0-P0-c.sprx",
                                             "sata0-4-0-P0-s.sprx", "nvme0-0-0-P0-n.sprx"}));
}

// A disk that cannot be placed is left out with a log line at level 8 and does not end the scan,
// unlike the unknown modes and malformed data tested below. Each case adds a sound disk on unit 2
// to show that the scan goes on.
TEST_F(BackupInfoTest, DiskWithoutAKnownPlaceIsDroppedWithItsReason) {
  static const Oskan::Type controllerBase("VirtualController", &Oskan::kDataObjectType);
  // Derived from VirtualController but from none of the four kinds that have an adapter type. A
  // disk that names its key 400 does find a device, yet still has no place.
  static const Oskan::Type usb("VirtualUSBController", &controllerBase);
  Ref<DataObject> usbController = MakeRef<DataObject>(usb);
  usbController->Set("key", 400);
  usbController->Set("busNumber", 0);
  struct Case {
    const char *name;
    std::optional<int32_t> controllerKey;
    std::optional<int32_t> unit;
    const char *line;
    bool unknownAdapter;
  };
  const Case kCases[] = {
      {"no controller key", std::nullopt, 0,
       "Disk [ds1] vm/x.sprx is not attached to any contoller in the VM. Ignoring it.", false},
      {"no unit", kScsiKey, std::nullopt,
       "Disk [ds1] vm/x.sprx is attached to a controller,but has no target ID. Ignoring it.",
       false},
      {"no such controller", 999, 0, "Controller for disk [ds1] vm/x.sprx could not be found.",
       false},
      {"unknown controller kind", 400, 0, "Controller for disk [ds1] vm/x.sprx could not be found.",
       true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps a line logged by an earlier case from satisfying this
    // one.
    LogRecorder log;
    DiskMap disks = Scan(Config({
        usbController,
        Disk(2000, c.controllerKey, c.unit, Chain(kFlat2, "persistent", {"[ds1] vm/x.sprx"})),
        Disk(2001, kScsiKey, 2, Chain(kFlat2, "persistent", {"[ds1] vm/kept.sprx"})),
    }));
    // The other disk of the machine stays.
    EXPECT_EQ(Places(disks), (std::vector<std::vector<int32_t>>{{2, 0, 2, 0}}));
    std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("backupTest|8|") + c.line),
              lines.end());
    // This extra line is expected from the "Default" logger and not from the logger passed to the
    // scan. It must appear only when a controller of unknown kind was met, not when the key
    // matches no device at all.
    bool unknown = std::find(lines.begin(), lines.end(),
                             "Default|8|Encountered an unknown disk adapter type.") != lines.end();
    EXPECT_EQ(unknown, c.unknownAdapter);
  }
}

// A mode has one of three results: the disk is taken, it is dropped with a log line, or the whole
// scan is refused. Case does not matter: "PERSISTENT" is taken, and "Append" is quoted as "append"
// in the refusal.
TEST_F(BackupInfoTest, DiskModesDecideWhichDisksAreTaken) {
  struct Case {
    const char *name;
    const char *type;
    // No value leaves "diskMode" unset. The backing type then decides: a raw disk mapping is
    // dropped with a line at level 8, while a sparse backing is refused with the mode shown as "".
    std::optional<const char *> mode;
    bool takenWithChecks;  // else dropped, or refused when `refused` is set
    const char *refused;
    const char *line;  // logged when dropped, "level|text"
  };
  // In the last case the mode is set to "persistent" and still reported as "", because the mode is
  // not read from a plain file backing.
  const Case kCases[] = {
      {"persistent", kSparse1, "persistent", true, nullptr, nullptr},
      {"nonpersistent", kFlat1, "nonpersistent", true, nullptr, nullptr},
      {"undoable", kSeSparse, "undoable", true, nullptr, nullptr},
      {"upper case", kSparse2, "PERSISTENT", true, nullptr, nullptr},
      {"rdm with mode", kRdm, "persistent", true, nullptr, nullptr},
      {"independent persistent", kFlat2, "independent_persistent", false, nullptr,
       "16|Disk [ds1] vm/m.sprx is marked as independent. Ignoring for backup."},
      {"independent nonpersistent", kFlat2, "Independent_NonPersistent", false, nullptr,
       "16|Disk [ds1] vm/m.sprx is marked as independent. Ignoring for backup."},
      {"rdm without mode", kRdm, std::nullopt, false, nullptr,
       "8|Disk [ds1] vm/m.sprx is a raw disk mapping without a disk mode. Ignoring it."},
      {"unknown mode", kFlat2, "Append", false,
       "Disk [ds1] vm/m.sprx has disk mode \"append\", which is unknown to the backup "
       "framework.",
       nullptr},
      {"sparse without mode", kSparse1, std::nullopt, false,
       "Disk [ds1] vm/m.sprx has disk mode \"\", which is unknown to the backup framework.",
       nullptr},
      {"plain file backing", kPlainFile, "persistent", false,
       "Disk [ds1] vm/m.sprx has disk mode \"\", which is unknown to the backup framework.",
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Oskan::Params more;
    if (c.mode) {
      more.emplace_back("diskMode", *c.mode);
    }
    // The second disk is sound, so a scan with checks gives 2 disks when the first is taken and 1
    // when it is dropped.
    Ref<DataObject> config =
        Config({Disk(2000, kScsiKey, 0, Backing(c.type, "[ds1] vm/m.sprx", more)),
                Disk(2001, kScsiKey, 1, Chain(kFlat2, "persistent", {"[ds1] vm/o.sprx"}))});
    // Without checks every disk is taken, whatever its mode.
    EXPECT_EQ(Scan(config, false).size(), 2u);
    LogRecorder log;
    if (c.refused != nullptr) {
      DiskMap disks;
      // One entry is put in beforehand so that the size of 1 after the refusal proves both that
      // nothing was added and that the caller's map was not cleared.
      disks[DiskKey{}] = {};
      EXPECT_EQ(ThrownText([&] { BackupInfo::ScanDevices(config, logger_, true, disks, nullptr); }),
                c.refused);
      EXPECT_EQ(disks.size(), 1u) << "a refused scan leaves the map as it was";
      continue;
    }
    DiskMap disks = Scan(config, true);
    EXPECT_EQ(disks.size(), c.takenWithChecks ? 2u : 1u);
    if (c.line != nullptr) {
      std::vector<std::string> lines = log.Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("backupTest|") + c.line),
                lines.end());
    }
  }
}

// Tries a disk with no backing at all and one whose backing names a device instead of a file. The
// mode check is off, so the refusal does not depend on it.
TEST_F(BackupInfoTest, DiskNotBackedByAFileEndsTheScan) {
  for (const Ref<DataObject> &backing :
       {Ref<DataObject>(),
        FakeObject("VirtualDiskPartitionedRawDiskVer2BackingInfo", {{"deviceName", "/dev/sda"}})}) {
    DiskMap disks;
    EXPECT_EQ(ThrownText([&] {
                BackupInfo::ScanDevices(Config({Disk(2000, kScsiKey, 0, backing)}), logger_, false,
                                        disks, nullptr);
              }),
              "Warning: Encountered a disk not backed by a file or a raw disk map.");
    EXPECT_TRUE(disks.empty());
  }
}

TEST_F(BackupInfoTest, MalformedFilePathsEndTheScanAndAddNothing) {
  struct Case {
    std::vector<std::string> chain;
    const char *text;
  };
  // The first and third cases lack the closing bracket of the datastore name; the second ends in a
  // slash and so names a directory. In the last two the top file is sound and the bad path comes
  // later, when files before it have already been looked at.
  const Case kCases[] = {
      {{"[ds1 vm/a.sprx"}, "Invalid ZRFS disk file name: [ds1 vm/a.sprx"},
      {{"[ds1] vm/top.sprx", "[ds1] vm/"},
       "Path vm/ is a directory name and not a disk file name."},
      {{"[ds1] vm/top.sprx", "[ds1] vm/mid.sprx", "[ds1 base.sprx"},
       "Invalid ZRFS disk file name: [ds1 base.sprx"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    DiskMap disks;
    // Serves only as the device handed along with the files; the paths being checked are those
    // passed in c.chain.
    Ref<DataObject> disk = Disk(2000, kScsiKey, 0, Chain(kSparse2, "persistent", c.chain));
    EXPECT_EQ(
        ThrownText([&] {
          HeskSdkClient::AddDiskFiles(DiskKey{2, 0, 0, 0, false, kScsiKey}, c.chain, disk, disks);
        }),
        c.text);
    // Not the head of a chain without its base: the whole chain or nothing.
    EXPECT_TRUE(disks.empty());
  }
}

// Both disks would have the key {2, 0, 0, 0}, and the map holds one entry for a place. The scan
// refuses instead of losing or mixing a chain; the text names the disk that came second and gives
// the place as bus and unit.
TEST_F(BackupInfoTest, TwoDisksAtOnePlaceAreRefused) {
  Ref<DataObject> config = Config({
      Disk(2000, kScsiKey, 0, Chain(kFlat2, "persistent", {"[ds1] vm/a.sprx"})),
      Disk(2001, kScsiKey, 0, Chain(kFlat2, "persistent", {"[ds1] vm/b.sprx"})),
  });
  EXPECT_EQ(ThrownText([&] { Scan(config); }),
            "Disk [ds1] vm/b.sprx is at the place of another disk (scsi0:0).");
}

TEST_F(BackupInfoTest, MalformedServerDataIsRefusedWithAText) {
  struct Case {
    const char *name;
    Value device;
    const char *text;
  };
  // The unit 1 << 32 is 4294967296; cut down to 32 bits it would be 0, a valid unit, so the value
  // has to be range checked and not simply converted. The last two cases show that parents are
  // checked as strictly as the top backing.
  const Case kCases[] = {
      {"device entry not an object", Value("VirtualDisk"),
       "Malformed server data: a device list entry is not a data object."},
      {"unit out of range",
       FakeObject("VirtualDisk", {{"key", 1},
                                  {"controllerKey", kScsiKey},
                                  {"unitNumber", int64_t{1} << 32},
                                  {"backing", Chain(kFlat2, "persistent", {"[ds1] a.sprx"})}}),
       "Malformed server data: the field \"unitNumber\" of a VirtualDisk is not a 32-bit integer."},
      {"file name missing", Disk(1, kScsiKey, 0, FakeObject(kFlat2, {{"diskMode", "persistent"}})),
       "Malformed server data: the field \"fileName\" of a VirtualDiskFlatVer2BackingInfo is not "
       "set."},
      {"mode not a text", Disk(1, kScsiKey, 0, Backing(kFlat2, "[ds1] a.sprx", {{"diskMode", 3}})),
       "Malformed server data: the field \"diskMode\" of a VirtualDiskFlatVer2BackingInfo is not a "
       "text."},
      {"parent not an object",
       Disk(1, kScsiKey, 0,
            Backing(kFlat2, "[ds1] a.sprx", {{"diskMode", "persistent"}, {"parent", "x"}})),
       "Malformed server data: the field \"parent\" of a VirtualDiskFlatVer2BackingInfo is not a "
       "data object."},
      {"parent without a file name",
       Disk(1, kScsiKey, 0,
            Backing(kFlat2, "[ds1] a.sprx",
                    {{"diskMode", "persistent"}, {"parent", FakeObject(kFlat2, {})}})),
       "Malformed server data: the field \"fileName\" of a VirtualDiskFlatVer2BackingInfo is not "
       "set."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownText([&] { Scan(Config({c.device})); }), c.text);
  }
  // A configuration without hardware or device list.
  EXPECT_EQ(ThrownText([&] { Scan(FakeObject("VirtualMachineConfigInfo", {})); }),
            "Cannot get hardware description");
  // Hardware that is present but has no device list gets a text of its own, distinct from missing
  // hardware.
  EXPECT_EQ(ThrownText([&] {
              Scan(FakeObject("VirtualMachineConfigInfo",
                              {{"hardware", FakeObject("VirtualHardware", {})}}));
            }),
            "Cannot get device list.");
}

// The bus number is required only of a controller whose kind gives an adapter type. An IDE
// controller without one is malformed data and ends the scan; a plain VirtualController has no use
// for it, so its disk is merely dropped and the map stays empty.
TEST_F(BackupInfoTest, ControllerWithoutBusNumberIsRefusedUnlessItsKindIsUnknown) {
  Ref<DataObject> disk = Disk(2000, 7, 0, Chain(kFlat2, "persistent", {"[ds1] vm/d.sprx"}));
  auto configWith = [&](const char *type) {
    return FakeObject(
        "VirtualMachineConfigInfo",
        {{"hardware", FakeObject("VirtualHardware",
                                 {{"device", Array({FakeObject(type, {{"key", 7}}), disk})}})}});
  };
  EXPECT_EQ(ThrownText([&] { Scan(configWith("VirtualIDEController")); }),
            "Malformed server data: the field \"busNumber\" of a VirtualIDEController is not set.");
  EXPECT_TRUE(Scan(configWith("VirtualController")).empty());
}

/* ---- Backing fields ------------------------------------------------------------------------- */

TEST_F(BackupInfoTest, KeyIdThinFlagAndParentAreReadFromTheKindsThatHaveThem) {
  // Compared as the object itself, so the lookup must hand back the key id held by the backing.
  Ref<DataObject> keyId = FakeObject("CryptoKeyId", {{"keyId", "k-1"}, {"providerId", "p"}});
  struct Case {
    const char *type;
    bool hasKeyId;
    bool thinWhenFlagged;
    bool hasParent;
  };
  // Three kinds carry a key id: sparse version 2, flat version 2 and SeSparse. The thin flag
  // counts for flat version 2 alone. Parent and mode are read from all but the plain file backing.
  const Case kCases[] = {
      {kSparse1, false, false, true},    {kSparse2, true, false, true},
      {kFlat1, false, false, true},      {kFlat2, true, true, true},
      {kRdm, false, false, true},        {kSeSparse, true, false, true},
      {kPlainFile, false, false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type);
    Ref<DataObject> parent = Backing(c.type, "[ds1] vm/p.sprx", {{"diskMode", "persistent"}});
    // All the fields are set on every type in the table, so a difference in the results comes from
    // the type and not from missing data.
    Ref<DataObject> backing = Backing(c.type, "[ds1] vm/c.sprx",
                                      {{"diskMode", "persistent"},
                                       {"parent", parent},
                                       {"keyId", keyId},
                                       {"thinProvisioned", true}});
    Ref<DataObject> disk = Disk(1, kScsiKey, 0, backing);
    EXPECT_EQ(HeskSdkClient::GetDiskBackingKeyId(disk), c.hasKeyId ? keyId : nullptr);
    EXPECT_EQ(HeskSdkClient::IsThinFlatDisk(disk), c.thinWhenFlagged);
    EXPECT_EQ(HeskSdkClient::GetParentBacking(backing), c.hasParent ? parent : nullptr);
    // The hasParent column also stands for having a mode, because in this table the same types
    // have both.
    EXPECT_EQ(HeskSdkClient::GetDiskMode(backing), c.hasParent ? "persistent" : "");
    // Unset optional fields read as absent.
    Ref<DataObject> bare = Disk(1, kScsiKey, 0, Backing(c.type, "[ds1] vm/c.sprx"));
    EXPECT_EQ(HeskSdkClient::GetDiskBackingKeyId(bare), nullptr);
    EXPECT_FALSE(HeskSdkClient::IsThinFlatDisk(bare));
    EXPECT_EQ(HeskSdkClient::GetParentBacking(bare->GetObject("backing")), nullptr);
  }
  // A null backing simply has no parent. This lets a walk along a chain end without a separate
  // test for the last file.
  EXPECT_EQ(HeskSdkClient::GetParentBacking(nullptr), nullptr);
  // A disk without a backing has no key id, which is not an error here, although the scan itself
  // refuses such a disk.
  EXPECT_EQ(HeskSdkClient::GetDiskBackingKeyId(Disk(1, kScsiKey, 0, nullptr)), nullptr);
  // The flag is set but false, which must differ from merely being present.
  EXPECT_FALSE(HeskSdkClient::IsThinFlatDisk(
      Disk(1, kScsiKey, 0, Backing(kFlat2, "[ds1] a.sprx", {{"thinProvisioned", false}}))));
}

TEST_F(BackupInfoTest, ThinFlagIsCarriedByEveryFileOfTheDisk) {
  Ref<DataObject> top = Chain(kFlat2, "persistent", kDeltaChain);
  // Set on the top backing only; the two parents have no such field. The mark on all three files
  // must therefore come from the disk's top backing and not from each file's own.
  top->Set("thinProvisioned", true);
  DiskMap disks = Scan(Config({Disk(2000, kScsiKey, 1, top)}));
  ASSERT_EQ(disks.size(), 1u);
  for (const DiskFile &file : disks.begin()->second) {
    EXPECT_TRUE(file.thin) << file.path;
  }
}

// Type 0 has the name "unknown", while numbers outside 0 to 4, negative ones included, give an
// empty string. Callers can thus tell a known value from one that is out of range.
TEST(AdapterTypeName, NamesTheFiveTypesAndNothingElse) {
  struct Case {
    int32_t type;
    const char *name;
  };
  const Case kCases[] = {{0, "unknown"}, {1, "ide"},  {2, "scsi"},
                         {3, "sata"},    {4, "nvme"}, {5, ""},
                         {99, ""},       {-1, ""},    {std::numeric_limits<int32_t>::min(), ""}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(HeskSdkClient::AdapterTypeName(c.type), c.name);
  }
}

// Five assignments leave four entries, because the second has the same place as the first. Signed
// order puts bus -1 ahead of bus 0 and extra -3 ahead of extra 0; an unsigned comparison would put
// them last.
TEST(DiskKey, OrdersByTheFirstFourFieldsAsSignedNumbers) {
  DiskMap disks;
  disks[DiskKey{2, 0, 1, 0, false, 1000}] = {};
  disks[DiskKey{2, 0, 1, 0, true, 1001}] = {};  // the same place: objectStore, key ignored
  disks[DiskKey{2, -1, 5, 0, false, 1}] = {};
  disks[DiskKey{1, 7, 7, 0, false, 1}] = {};
  disks[DiskKey{2, 0, 1, -3, false, 1}] = {};
  EXPECT_EQ(Places(disks), (std::vector<std::vector<int32_t>>{
                               {1, 7, 7, 0}, {2, -1, 5, 0}, {2, 0, 1, -3}, {2, 0, 1, 0}}));
  // Assigning through an equal key does not replace the key already stored, so controllerKey is
  // still 1000 and not 1001 from the second assignment.
  EXPECT_EQ(disks.find(DiskKey{2, 0, 1, 0, false, 1000})->first.controllerKey, 1000);
}

/* ---- Lookups -------------------------------------------------------------------------------- */

TEST_F(BackupInfoTest, LookupsFindADiskByAnyFileOfItsChain) {
  Ref<DataObject> keyId = FakeObject("CryptoKeyId", {{"keyId", "k-1"}});
  Ref<DataObject> encrypted = Chain(kSparse2, "persistent", kDeltaChain);
  // Set on the top backing only. Asking about data-000001.sprx must still report the disk as
  // encrypted, because the answer comes from the disk that owns the file.
  encrypted->Set("keyId", keyId);
  // Listed first but placed second: scsi0:1 comes after scsi0:0 in key order.
  DiskMap disks = Scan(Config({
      Disk(2001, kScsiKey, 1, encrypted),
      Disk(2000, kScsiKey, 0,
           Chain(kFlat2, "persistent", {"[ds1] vm/other-000001.sprx", "[ds1] vm/data.sprx"})),
      Disk(-1, kScsiKey, 2, Chain(kFlat2, "persistent", {"[ds1] vm/nokey.sprx"})),
      Disk(2003, kAhciKey, 0, Chain(kFlat1, "persistent", {"[ds1] vm/plain.sprx"})),
  }));
  ASSERT_EQ(disks.size(), 4u);
  struct Case {
    const char *path;
    int32_t deviceKey;  // -1: not found
    bool encrypted;
  };
  // Paths are compared exactly: other case, a second space after the datastore or an empty path
  // finds nothing. For the shared data.sprx, scsi0:0 comes before scsi0:1 in the map, so the
  // answer is device 2000, which is not encrypted.
  const Case kCases[] = {
      {"[ds1] vm/data-000002.sprx", 2001, true},
      {"[ds1] vm/data-000001.sprx", 2001, true},
      // The base both chains share gives the disk whose key comes first.
      {"[ds1] vm/data.sprx", 2000, false},
      {"[ds1] vm/other-000001.sprx", 2000, false},
      {"[ds1] vm/plain.sprx", 2003, false},
      {"[ds1] vm/DATA.sprx", -1, false},
      {"[ds1]  vm/data.sprx", -1, false},
      {"", -1, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    if (c.deviceKey == -1) {
      // Both lookups refuse an unknown path with an exception, each starting the text with its own
      // name.
      EXPECT_EQ(ThrownText([&] { HeskSdkClient::GetDeviceKeyForDisk(disks, c.path); }),
                std::string("GetDeviceKeyForDisk: Virtual Disk ") + c.path + " not found.");
      EXPECT_EQ(ThrownText([&] { HeskSdkClient::Snapshot::IsEncryptedDisk(disks, c.path); }),
                std::string("HeskSdkClient::Snapshot::IsEncryptedDisk: Virtual Disk ") + c.path +
                    " not found.");
      continue;
    }
    EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(disks, c.path), c.deviceKey);
    EXPECT_EQ(HeskSdkClient::Snapshot::IsEncryptedDisk(disks, c.path), c.encrypted);
  }
  // A disk whose device key is -1 is found but has no key to give.
  EXPECT_EQ(ThrownText([&] { HeskSdkClient::GetDeviceKeyForDisk(disks, "[ds1] vm/nokey.sprx"); }),
            "GetDeviceKeyForDisk: Virtual Disk [ds1] vm/nokey.sprx not found.");
  // Finding the disk is enough for this lookup, so the device key of -1 that stops the other one
  // does not matter here.
  EXPECT_FALSE(HeskSdkClient::Snapshot::IsEncryptedDisk(disks, "[ds1] vm/nokey.sprx"));
}

// Maps filled by hand may hold an entry with no files or a file with no device. The first must not
// be read for a front file. For the second the key lookup reports "not found", while the
// encryption lookup finds the path and answers false.
TEST(GetDeviceKeyForDisk, EntriesWithoutFilesOrDeviceAreSkipped) {
  DiskMap disks;
  disks[DiskKey{1, 0, 0, 0, false, 1}] = {};
  disks[DiskKey{2, 0, 0, 0, false, 1}] = {
      DiskFile{"[ds1] a.sprx", "scsi0-0-0-P0-a.sprx", false, nullptr}};
  EXPECT_EQ(ThrownText([&] { HeskSdkClient::GetDeviceKeyForDisk(disks, "[ds1] a.sprx"); }),
            "GetDeviceKeyForDisk: Virtual Disk [ds1] a.sprx not found.");
  EXPECT_FALSE(HeskSdkClient::Snapshot::IsEncryptedDisk(disks, "[ds1] a.sprx"));
}

/* ---- Datastores ----------------------------------------------------------------------------- */

TEST_F(BackupInfoTest, DatastoreTypeMarksObjectStoresAndIsReadOncePerDatastore) {
  struct Case {
    const char *name;
    // Besides a missing script there are two further ways to fail: a fault and an unset value. All
    // three must leave the disk in the map, without the object store mark.
    std::optional<FakeAnswer> summary;  // none: the datastore is not scripted
    bool objectStore;
  };
  const Case kCases[] = {
      {"nimbo", FakeAnswer(DatastoreSummary("nimbo")), true},
      {"drova", FakeAnswer(DatastoreSummary("drova")), true},
      {"other", FakeAnswer(DatastoreSummary("NFS")), false},
      {"case matters", FakeAnswer(DatastoreSummary("Nimbo")), false},
      {"no type", FakeAnswer(FakeObject("DatastoreSummary", {{"name", "ds1"}})), false},
      {"no summary", FakeAnswer(Value()), false},
      {"fault", FakeAnswer::Fault(Oskan::Fault::ManagedObjectNotFound, "gone"), false},
      {"unreachable", std::nullopt, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops the answers and calls of the previous case; otherwise a scripted "ds-1" would remain
    // for the "unreachable" case and the counts would add up.
    NewServer();
    LogRecorder log;
    if (c.summary) {
      adapter_->Answer("ds-1", "summary", *c.summary);
    }
    adapter_->Answer("ds-2", "summary", FakeAnswer(DatastoreSummary("drova")));
    DiskMap disks;
    // Two disks use ds-1 and one uses ds-2. The first disk has a chain of two files on ds-1, which
    // must not lead to a second read.
    BackupInfo::ScanDevices(
        Config({
            Disk(2000, kScsiKey, 0, Chain(kFlat2, "persistent", {"[ds1] a.sprx", "[ds1] b.sprx"})),
            Disk(2001, kScsiKey, 1, Chain(kFlat2, "persistent", {"[ds1] c.sprx"})),
            Disk(2002, kScsiKey, 2, Chain(kFlat2, "persistent", {"[ds2] d.sprx"}, "ds-2")),
        }),
        logger_, true, disks, session_);
    ASSERT_EQ(disks.size(), 3u);
    // The units 0, 1 and 2 set the map order, so the iterator meets the two ds-1 disks first and
    // the ds-2 disk last.
    auto disk = disks.begin();
    EXPECT_EQ(disk->first.objectStore, c.objectStore);
    EXPECT_EQ((++disk)->first.objectStore, c.objectStore);
    EXPECT_TRUE((++disk)->first.objectStore);
    // A datastore that answered is asked once per scan; one that failed is asked for each disk.
    bool answered = c.summary && c.summary->fault == nullptr && c.summary->value.IsSet();
    EXPECT_EQ(adapter_->Count("ds-1", "summary"), answered ? 1 : 2);
    EXPECT_EQ(adapter_->Count("ds-2", "summary"), 1);
    std::vector<std::string> lines = log.Lines();
    int errors =
        static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
          // A search limited to position 0 is a test for a prefix. The "[ds1] " at its end
          // restricts the count to the two disks on that datastore, so 2 lines are expected when
          // it fails.
          return line.rfind(
                     "backupTest|8|HeskSdkClient::Snapshot::GetBackingInfo: Error getting "
                     "datastore for [ds1] ",
                     0) == 0;
        }));
    EXPECT_EQ(errors, answered ? 0 : 2);
  }
}

// With no datastore reference there is nothing to ask: no call reaches the server, the error is
// logged at level 8, and the disk is still taken as an ordinary one.
TEST_F(BackupInfoTest, BackingWithoutDatastoreIsNoObjectStore) {
  DiskMap disks;
  BackupInfo::ScanDevices(
      Config({Disk(2000, kScsiKey, 0,
                   Backing(kFlat2, "[ds1] a.sprx", {{"diskMode", "persistent"}}, nullptr))}),
      logger_, true, disks, session_);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_FALSE(disks.begin()->first.objectStore);
  EXPECT_TRUE(adapter_->Calls().empty());
  EXPECT_TRUE(Logged(8,
                     "HeskSdkClient::Snapshot::GetBackingInfo: Error getting datastore for "
                     "[ds1] a.sprx"));
}

TEST(ReadVmFiles, LayoutFilesAreSortedByTypeAndMalformedEntriesRefused) {
  Ref<DataObject> fileInfo = FakeObject("VirtualMachineFileInfo", {{"vmPathName", "[ds1] a.kvr"}});
  Ref<DataObject> entry =
      FakeObject("VirtualMachineFileMapEntry", {{"name", "[ds1] a.log"}, {"type", "log"}});
  auto layoutOf = [](std::vector<Value> files) {
    return FakeObject("VirtualMachineFileMap", {{"file", Array(std::move(files))}});
  };
  struct Case {
    const char *name;
    Ref<DataObject> layout;
    size_t logFiles;
    const char *refused;
  };
  // A missing layout or file list means no files and is no error. An entry without a type goes
  // into neither list, but once an entry is known to be a log it must have a name.
  const Case kCases[] = {
      {"no layout", nullptr, 0, nullptr},
      {"no file list", FakeObject("VirtualMachineFileMap", {}), 0, nullptr},
      {"one log", layoutOf({entry}), 1, nullptr},
      {"entry without a type is neither",
       layoutOf({FakeObject("VirtualMachineFileMapEntry", {{"name", "[ds1] x"}}), entry}), 1,
       nullptr},
      {"log without a name",
       layoutOf({FakeObject("VirtualMachineFileMapEntry", {{"type", "log"}})}), 0,
       "Malformed server data: the field \"name\" of a VirtualMachineFileMapEntry is not "
       "set."},
      {"entry not an object", layoutOf({Value("[ds1] a.log")}), 0,
       "Malformed server data: the field \"file\" of a VirtualMachineFileMap is not an array "
       "of "
       "data objects."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    BackupInfo info;
    if (c.refused != nullptr) {
      EXPECT_EQ(ThrownText([&] { HeskSdkClient::ReadVmFiles(fileInfo, c.layout, nullptr, info); }),
                c.refused);
      continue;
    }
    HeskSdkClient::ReadVmFiles(fileInfo, c.layout, nullptr, info);
    EXPECT_EQ(info.vmPathName, "[ds1] a.kvr");
    EXPECT_EQ(info.logFiles.size(), c.logFiles);
    EXPECT_TRUE(info.configFiles.empty());
  }
  BackupInfo info;
  // No file information at all gives the same text as file information without a path.
  EXPECT_EQ(ThrownText([&] { HeskSdkClient::ReadVmFiles(nullptr, nullptr, nullptr, info); }),
            "No path to kvr file");
}

/* ---- Building over a session ---------------------------------------------------------------- */

TEST_F(BackupInfoTest, VirtualMachineGivesItsFilesAndDisks) {
  adapter_->Answer(
      "vm-1", "config",
      FakeAnswer(Config({Disk(2000, kScsiKey, 1, Chain(kSparse2, "persistent", kDeltaChain))},
                        FileInfo("[ds1] vm/vm.kvr"))));
  // The types "config", "firmwareState", "snapshotIndex" and "auxConfig" are expected among the
  // configuration files and "log" among the log files; "diskHeader" and "swap" go into neither.
  // Both lists keep the order of the layout, and the two logs are set apart here to show it.
  adapter_->Answer("vm-1", "fileMap",
                   FakeAnswer(Layout({{"[ds1] vm/vm.kvr", "config"},
                                      {"[ds1] vm/logs/a.log", "log"},
                                      {"[ds1] vm/vm.sprx", "diskHeader"},
                                      {"[ds1] vm/vm.fwst", "firmwareState"},
                                      {"[ds1] vm/vm-1.swap", "swap"},
                                      {"[ds1] vm/vm.snaps", "snapshotIndex"},
                                      {"[ds1] vm/vm.ext", "auxConfig"},
                                      {"[ds1] vm/logs/b.log", "log"}})));
  adapter_->Answer("ds-1", "summary", FakeAnswer(DatastoreSummary("nimbo")));
  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, nullptr, true, info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vm, vm_);
  EXPECT_FALSE(info->snapshot);
  EXPECT_EQ(info->vmPathName, "[ds1] vm/vm.kvr");
  EXPECT_EQ(info->logDirectory, "[ds1] vm/logs");
  EXPECT_EQ(info->suspendDirectory, "");
  EXPECT_EQ(info->snapshotDirectory, "[ds1] vm/snaps");
  EXPECT_EQ(info->configFiles, (std::vector<std::string>{"[ds1] vm/vm.kvr", "[ds1] vm/vm.fwst",
                                                         "[ds1] vm/vm.snaps", "[ds1] vm/vm.ext"}));
  EXPECT_EQ(info->logFiles,
            (std::vector<std::string>{"[ds1] vm/logs/a.log", "[ds1] vm/logs/b.log"}));
  ASSERT_EQ(info->disks.size(), 1u);
  EXPECT_TRUE(info->disks.begin()->first.objectStore);
  EXPECT_EQ(Names(info->disks.begin()->second).back(), "scsi0-1-0-P2-data.sprx");
  // A snapshot-less build reads the configuration, the layout and each datastore once.
  std::vector<std::string> calls;
  for (const IdScriptedAdapter::Call &call : adapter_->Calls()) {
    calls.push_back(call.id + " " + call.name);
  }
  // Compares the whole list of calls, so an additional read or a change in their order fails the
  // test, not only a missing one.
  EXPECT_EQ(calls, (std::vector<std::string>{"vm-1 config", "vm-1 fileMap", "ds-1 summary"}));
  EXPECT_TRUE(Logged(32, "Found a device: VirtualDisk"));
}

TEST_F(BackupInfoTest, SnapshotGivesTheDisksAndTheCurrentLayoutTheFiles) {
  // The machine's present configuration is scripted with a different disk so that reading it by
  // mistake would show in the results; the count further down expects that it is not read.
  adapter_->Answer(
      "vm-1", "config",
      FakeAnswer(Config(
          {Disk(2000, kScsiKey, 0, Chain(kFlat2, "persistent", {"[ds1] vm/now-000003.sprx"}))},
          FileInfo("[ds1] vm/vm.kvr"))));
  adapter_->Answer(
      "snap-1", "config",
      FakeAnswer(Config(
          {Disk(2000, kScsiKey, 0,
                Chain(kFlat2, "persistent", {"[ds1] vm/then-000001.sprx", "[ds1] vm/then.sprx"})),
           Disk(2001, kIdeKey, 0, Chain(kFlat2, "persistent", {"[ds1] vm/ide.sprx"}))},
          FileInfo("[ds1] vm/then.kvr"))));
  adapter_->Answer("vm-1", "fileMap", FakeAnswer(Layout({{"[ds1] vm/vm.kvr", "config"}})));
  adapter_->Answer("ds-1", "summary", FakeAnswer(DatastoreSummary("NFS")));
  Ref<Oskan::MoRef> snapshot = FakeMoRef("VirtualMachineSnapshot", "snap-1");

  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, snapshot, true, info);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->snapshot);
  EXPECT_EQ(info->snapshot->GetMoRef()->GetId(), "snap-1");
  EXPECT_EQ(info->vm, vm_);
  // The IDE disk, type 1, comes first although it is listed second, so rbegin() below is the SCSI
  // disk with the chain of two files.
  EXPECT_EQ(Places(info->disks), (std::vector<std::vector<int32_t>>{{1, 1, 0, 0}, {2, 0, 0, 0}}));
  EXPECT_EQ(Paths(info->disks.rbegin()->second),
            (std::vector<std::string>{"[ds1] vm/then-000001.sprx", "[ds1] vm/then.sprx"}));
  // The path comes from the configuration held by the snapshot, "then.kvr", while the list of
  // configuration files comes from the machine's current layout, "vm.kvr". The two may therefore
  // differ in one result.
  EXPECT_EQ(info->vmPathName, "[ds1] vm/then.kvr");
  EXPECT_EQ(info->configFiles, (std::vector<std::string>{"[ds1] vm/vm.kvr"}));
  EXPECT_TRUE(info->logFiles.empty());
  EXPECT_EQ(adapter_->Count("vm-1", "config"), 0);
  EXPECT_EQ(adapter_->Count("snap-1", "config"), 1);

  // Without a virtual machine only the snapshot is read, and the file fields stay empty.
  NewServer();
  // This configuration has no file information. That is accepted because no virtual machine is
  // given; with one, the same gap ends the build.
  adapter_->Answer("snap-1", "config",
                   FakeAnswer(Config({Disk(2000, kScsiKey, 0,
                                           Chain(kFlat2, "persistent", {"[ds1] vm/then.sprx"}))})));
  adapter_->Answer("ds-1", "summary", FakeAnswer(DatastoreSummary("NFS")));
  // The variable still holds the earlier result when it is passed in, so the empty file fields
  // checked below also show that nothing was carried over.
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, nullptr, snapshot, true, info);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->vm);
  EXPECT_EQ(info->disks.size(), 1u);
  EXPECT_EQ(info->vmPathName, "");
  EXPECT_TRUE(info->configFiles.empty());
  EXPECT_EQ(adapter_->Count("vm-1", "fileMap"), 0);
}

TEST_F(BackupInfoTest, FailedBuildHandsOutNothing) {
  Ref<DataObject> goodDisk = Disk(2000, kScsiKey, 0, Chain(kFlat2, "persistent", {"[ds1] a.sprx"}));
  struct Case {
    const char *name;
    std::optional<FakeAnswer> vmConfig;
    std::optional<FakeAnswer> layout;
    std::optional<FakeAnswer> snapshotConfig;
    bool withVm;
    const char *snapshotType;  // nullptr: no snapshot
    const char *text;
  };
  // Each case scripts just the answers the build should reach before it stops. In the late mode
  // case the first disk has already passed when the second, with mode "append", is refused, so a
  // partly filled result exists at that point and must not get out.
  const Case kCases[] = {
      {"snapshot gone", std::nullopt, std::nullopt,
       FakeAnswer::Fault(Oskan::Fault::ManagedObjectNotFound, "gone"), true,
       "VirtualMachineSnapshot", "Specified snapshot does not exist."},
      {"no file info", FakeAnswer(Config({goodDisk})), FakeAnswer(Layout({})), std::nullopt, true,
       nullptr, "Could not get file info"},
      {"no kvr path",
       FakeAnswer(
           Config({goodDisk}, FakeObject("VirtualMachineFileInfo", {{"logDirectory", "x"}}))),
       FakeAnswer(Layout({})), std::nullopt, true, nullptr, "No path to kvr file"},
      {"no configuration", FakeAnswer(Value()), std::nullopt, std::nullopt, true, nullptr,
       "Could not get the virtual machine configuration."},
      {"unknown mode late in the scan",
       FakeAnswer(
           Config({goodDisk, Disk(2001, kScsiKey, 1, Chain(kFlat2, "append", {"[ds1] b.sprx"}))},
                  FileInfo("[ds1] vm.kvr"))),
       FakeAnswer(Layout({{"[ds1] vm.kvr", "config"}})), std::nullopt, true, nullptr,
       "Disk [ds1] b.sprx has disk mode \"append\", which is unknown to the backup framework."},
      {"neither vm nor snapshot", std::nullopt, std::nullopt, std::nullopt, false, nullptr,
       "Neither a virtual machine nor a snapshot was given."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NewServer();
    adapter_->Answer("ds-1", "summary", FakeAnswer(DatastoreSummary("NFS")));
    if (c.vmConfig) {
      adapter_->Answer("vm-1", "config", *c.vmConfig);
    }
    if (c.layout) {
      adapter_->Answer("vm-1", "fileMap", *c.layout);
    }
    if (c.snapshotConfig) {
      adapter_->Answer("snap-1", "config", *c.snapshotConfig);
    }
    // Stays null unless the case names a type, and a null reference means a build without a
    // snapshot.
    Ref<Oskan::MoRef> snapshot;
    if (c.snapshotType != nullptr) {
      snapshot = FakeMoRef(c.snapshotType, "snap-1");
    }
    // Starts with an object in the output so that the final check proves the failing call cleared
    // it. A null start would pass even if the output were never touched.
    Ref<BackupInfo> info = MakeRef<BackupInfo>();
    EXPECT_EQ(ThrownText([&] {
                HeskSdkClient::Snapshot::CreateBackupInfo(session_, c.withVm ? vm_ : nullptr,
                                                          snapshot, true, info);
              }),
              c.text);
    EXPECT_FALSE(info);
  }
}

// The reference names a virtual machine where a snapshot is needed. The mismatch is found from the
// reference alone, before any call to the server, and the output is cleared as for other failures.
TEST_F(BackupInfoTest, SnapshotReferenceOfAnotherTypeIsATypeMismatch) {
  Ref<BackupInfo> info = MakeRef<BackupInfo>();
  EXPECT_THROW(HeskSdkClient::Snapshot::CreateBackupInfo(
                   session_, vm_, FakeMoRef("VirtualMachine", "vm-2"), true, info),
               Tandrel::TypeMismatchException);
  EXPECT_FALSE(info);
  EXPECT_TRUE(adapter_->Calls().empty());
}

// Only a missing snapshot is turned into a text of the backup code. Another fault, here
// NotAuthenticated, keeps its own exception type, so a caller can still react to it, for example
// by logging in again.
TEST_F(BackupInfoTest, OtherServerFaultsPassThrough) {
  adapter_->Answer("snap-1", "config", FakeAnswer::Fault(Oskan::Fault::NotAuthenticated, "who?"));
  Ref<BackupInfo> info;
  // Written out as try and catch because the type of the fault inside the exception is checked
  // too, not just the type of the exception.
  try {
    HeskSdkClient::Snapshot::CreateBackupInfo(
        session_, vm_, FakeMoRef("VirtualMachineSnapshot", "snap-1"), true, info);
    FAIL() << "no exception";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_TRUE(e.GetFault()->GetType().IsA(Oskan::Fault::NotAuthenticated));
  }
}

/* A session without a stub adapter, as after a lost connection. */
class AdapterlessSession : public FakeRpcConnection {
 public:
  // The null adapter goes to the base class, so the session exists and can be passed on but has
  // nothing to bind a stub to.
  AdapterlessSession() : FakeRpcConnection(nullptr) {}
};

// The build must notice the lack of an adapter when it makes the snapshot stub and stop there with
// a text.
TEST_F(BackupInfoTest, SnapshotWithoutAStubAdapterCannotBeRead) {
  Ref<BackupInfo> info;
  EXPECT_EQ(ThrownText([&] {
              HeskSdkClient::Snapshot::CreateBackupInfo(
                  MakeRef<AdapterlessSession>(), nullptr,
                  FakeMoRef("VirtualMachineSnapshot", "snap-1"), true, info);
            }),
            "Could not create snapshot stub (server communication error?).");
}

/* ---- Against the simulated management server ------------------------------------------------ */

/* The simulated server with the backup fixture, its thumbprint pinned as the front end pins it. */
class BackupInfoServerTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    Qiv::InitTypes();
    server_ = MakeServer();
    // MakeServer returns null when the fixture cannot be read. The assertion leaves SetUp early,
    // which is why TearDown checks what was really set up.
    ASSERT_TRUE(server_);
    server_->Start();
    // Comes after the start of the server and before the connection, since the client is to accept
    // the server by this thumbprint.
    ASSERT_TRUE(PinLoopbackThumbprint(server_->GetThumbprint()));
    // Set only after pinning has succeeded, so TearDown removes just what this fixture added.
    pinned_ = true;
    HeskSdkClient::CreateRpcConnection(session_, server_->GetServerText(), "backupE2e", "latest", 0,
                                       "");
    session_->Login("alice", "secret");
    Ref<Oskan::StubAdapter> adapter = session_->GetStubAdapter();
    vm_ = Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, VmId(), adapter->GetServerIdentity()),
        adapter));
    // Forgets the calls made while connecting and logging in, so the counts in the tests cover
    // only the build.
    server_->ResetCalls();
  }
  void TearDown() override {
    // The session and the stub are released while the server is still running, so that anything
    // they send when they end has a peer to answer it.
    session_.Reset();
    vm_.Reset();
    if (server_) {
      server_->Stop();
    }
    if (pinned_) {
      UnpinLoopbackThumbprint();
    }
    StateDirTest::TearDown();
  }

  /* The backup fixture and its machine; the subclass below serves the built-in fixture. */
  virtual std::unique_ptr<Testbed::MgmtServer> MakeServer() {
    std::ifstream file(BACKUP_FIXTURE);
    if (!file) {
      // Records the failure without leaving the function, which a fatal assertion could not do
      // here because the function returns a value. The null result then stops SetUp.
      ADD_FAILURE() << BACKUP_FIXTURE;
      return nullptr;
    }
    return std::make_unique<Testbed::MgmtServer>(
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
  }
  virtual const char *VmId() { return "vm-201"; }

  // Uses the server identity of the live session, so the reference belongs to the server that the
  // session talks to. It may name a snapshot that does not exist.
  Ref<Oskan::MoRef> SnapshotRef(const std::string &id) {
    return Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, id,
                            session_->GetStubAdapter()->GetServerIdentity());
  }

  LogRecorder log_;
  std::unique_ptr<Testbed::MgmtServer> server_;
  bool pinned_ = false;
  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<Qiv::VirtualMachine> vm_;
};

TEST_F(BackupInfoServerTest, VirtualMachineOverTheWire) {
  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, nullptr, true, info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vmPathName, "[ds1] gamma/gamma.kvr");
  EXPECT_EQ(info->logDirectory, "[ds1] gamma/logs/");
  EXPECT_EQ(info->configFiles,
            (std::vector<std::string>{"[ds1] gamma/gamma.kvr", "[ds1] gamma/gamma.fwst",
                                      "[ds1] gamma/gamma.snaps"}));
  EXPECT_EQ(info->logFiles, (std::vector<std::string>{"[ds1] gamma/logs/gamma.log",
                                                      "[ds1] gamma/logs/gamma-1.log"}));
  // The independent disk, the raw disk mapping without a mode, the disk on the USB controller and
  // the one without a controller are left out.
  EXPECT_EQ(Places(info->disks),
            (std::vector<std::vector<int32_t>>{
                {1, 1, 0, 0}, {2, 0, 0, 0}, {2, 0, 1, 0}, {3, 0, 2, 0}, {4, 0, 0, 0}}));
  std::vector<std::string> names;
  std::vector<bool> objectStores;
  for (const auto &[key, files] : info->disks) {
    objectStores.push_back(key.objectStore);
    for (const DiskFile &file : files) {
      // The thin mark is added to the name so that one comparison covers the names, the order of
      // the chains and the flag: only gamma.sprx is expected to be thin.
      names.push_back(file.name + (file.thin ? " thin" : ""));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ide1-0-0-P0-ide.sprx", "scsi0-0-0-P0-gamma.sprx thin",
                                             "scsi0-1-0-P0-data.sprx", "scsi0-1-0-P1-data.sprx",
                                             "scsi0-1-0-P2-data.sprx", "sata0-2-0-P0-sata.sprx",
                                             "nvme0-0-0-P0-nvme.sprx"}));
  // Follows the map order, so the two object store disks are the SATA and the NVMe one, at the
  // end.
  EXPECT_EQ(objectStores, (std::vector<bool>{false, false, false, true, true}));
  // Configuration, layout and one summary for each of the three datastores.
  EXPECT_EQ(server_->GetCallCount("RetrieveProperty"), 5);

  EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[ds1] gamma/data.sprx"), 2001);
  EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[obj1] gamma/sata.sprx"), 16000);
  EXPECT_TRUE(
      HeskSdkClient::Snapshot::IsEncryptedDisk(info->disks, "[ds1] gamma/data-000002.sprx"));
  EXPECT_FALSE(HeskSdkClient::Snapshot::IsEncryptedDisk(info->disks, "[ds1] gamma/gamma.sprx"));
  // This disk was dropped by the mode check, so its path is unknown to the lookup although the
  // machine has the disk.
  EXPECT_EQ(
      ThrownText([&] { HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[ds1] gamma/rdm.sprx"); }),
      "GetDeviceKeyForDisk: Virtual Disk [ds1] gamma/rdm.sprx not found.");

  // Without the mode check the independent disk and the raw disk mapping are taken as well.
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, nullptr, false, info);
  ASSERT_TRUE(info);
  // The 5 disks from before plus the independent one and the raw disk mapping make 7. The disk on
  // the USB controller and the one without a controller stay out even now, because they have no
  // place in the map.
  EXPECT_EQ(info->disks.size(), 7u);
}

TEST_F(BackupInfoServerTest, SnapshotOverTheWire) {
  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, SnapshotRef("snapshot-21"), true, info);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->snapshot);
  EXPECT_EQ(info->snapshot->GetMoRef()->GetId(), "snapshot-21");
  // The snapshot has two disks where the machine now has five that are taken. The chain of
  // data.sprx is two files long here and three in the current configuration, as a later delta was
  // added on top.
  EXPECT_EQ(Places(info->disks), (std::vector<std::vector<int32_t>>{{2, 0, 0, 0}, {2, 0, 1, 0}}));
  EXPECT_EQ(Names(info->disks.rbegin()->second),
            (std::vector<std::string>{"scsi0-1-0-P0-data.sprx", "scsi0-1-0-P1-data.sprx"}));
  // These still come from the current layout of the machine, so there are 3 of them, as in a build
  // without a snapshot.
  EXPECT_EQ(info->configFiles.size(), 3u);

  HeskSdkClient::Snapshot::CreateBackupInfo(session_, nullptr, SnapshotRef("snapshot-21"), true,
                                            info);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->disks.size(), 2u);
  EXPECT_TRUE(info->vmPathName.empty());

  EXPECT_EQ(ThrownText([&] {
              HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, SnapshotRef("snapshot-99"),
                                                        true, info);
            }),
            "Specified snapshot does not exist.");
  // The variable held the result of the previous build, so this shows that a failure clears an
  // older result too.
  EXPECT_FALSE(info);
}

}  // namespace

/* The built-in fixture's machine "gamma": a delta chain, an encrypted, an independent and a raw
 * disk, and two disks whose chains end in one shared base file. */
class BackupInfoBasicFixtureTest : public BackupInfoServerTest {
 protected:
  // A server made without text serves its built-in data. SetUp calls this through the virtual
  // function, so the rest of the preparation stays the same.
  std::unique_ptr<Testbed::MgmtServer> MakeServer() override {
    return std::make_unique<Testbed::MgmtServer>();
  }
  const char *VmId() override { return "vm-103"; }
};

TEST_F(BackupInfoBasicFixtureTest, DisksSharingABaseFileKeepTheirOwnChains) {
  Ref<BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session_, vm_, nullptr, true, info);
  ASSERT_TRUE(info);
  // Holds the names of each chain separately, so that a file of one disk appearing in another
  // disk's chain would change a length.
  std::vector<std::vector<std::string>> chains;
  for (const auto &[key, files] : info->disks) {
    chains.push_back(Names(files));
  }
  // The independent disk is left out; the raw disk mapping has a mode and stays.
  EXPECT_EQ(chains.size(), 5u);
  // Each clone's chain ends in the shared base; the lookup by the base gives the first disk.
  EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[ds1] golden/golden.sprx"), 2004);
  // The top file of a clone belongs to that clone alone, so the lookup gives 2005 even though its
  // base resolves to 2004.
  EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[ds1] gamma/clone-b.sprx"), 2005);
  EXPECT_EQ(HeskSdkClient::GetDeviceKeyForDisk(info->disks, "[ds1] gamma/data-000001.sprx"), 2000);
  EXPECT_TRUE(HeskSdkClient::Snapshot::IsEncryptedDisk(info->disks, "[ds1] gamma/secure.sprx"));
  EXPECT_FALSE(HeskSdkClient::Snapshot::IsEncryptedDisk(info->disks, "[ds1] gamma/data.sprx"));
  for (const std::vector<std::string> &chain : chains) {
    SCOPED_TRACE(chain.front());
    // The expected length is chosen by the name of the top file: the delta chain "data" has 3
    // files, a clone has its own file and the shared base, so 2, and the remaining disks have 1. A
    // shared base that was merged or listed once only would shorten a clone's chain to 1.
    EXPECT_EQ(chain.size(), chain.front().find("data") != std::string::npos    ? 3u
                            : chain.front().find("clone") != std::string::npos ? 2u
                                                                               : 1u);
  }
}
