/* The snapshot manager against a scripted server, its name filters and snapshot id texts. */
#include "heskSdkClient/snapshotManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeStubAdapter.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "heskSdkTestSupport.h"

namespace {

using HeskSdkClient::HeskSdkException;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;
namespace Snapshot = HeskSdkClient::Snapshot;

/* A snapshot tree as the test writes it; a null id leaves the node without its reference. */
struct Node {
  const char *name;
  const char *id;
  // A vector may be declared of the type still being defined, which lets a node hold its subtree
  // by value.
  std::vector<Node> children;
};

// Builds the subtree from the leaves up: the recursion turns each child into a finished object
// before the parent's field list is complete. Absent parts are left out instead of being set to
// null or an empty list, so the code under test meets nodes that lack the field itself.
Ref<Oskan::DataObject> MakeTree(const Node &node) {
  Oskan::Params fields = {{"name", Value(node.name)}};
  if (node.id != nullptr) {
    fields.emplace_back("snapshot", FakeMoRef("VirtualMachineSnapshot", node.id));
  }
  // A leaf gets no childSnapshotList at all, so the walk has to cope with a missing list at the
  // end of every branch.
  if (!node.children.empty()) {
    std::vector<Value> children;
    for (const Node &child : node.children) {
      children.emplace_back(MakeTree(child));
    }
    fields.emplace_back("childSnapshotList", children);
  }
  return FakeObject("VirtualMachineSnapshotTree", fields);
}

// Unlike the child lists, rootSnapshotList is set even when there are no roots. An empty argument
// thus gives an object with an empty list, which is a different case from an object without the
// field.
Ref<Oskan::DataObject> MakeSnapshotInfo(const std::vector<Node> &roots) {
  std::vector<Value> list;
  for (const Node &root : roots) {
    list.emplace_back(MakeTree(root));
  }
  return FakeObject("VirtualMachineSnapshotInfo", {{"rootSnapshotList", list}});
}

// Keeps the order of the references, so comparing the result also checks the order in which they
// were found. Each reference must be set, since its id is read without a check.
std::vector<std::string> Ids(const Oskan::DataArray<Oskan::MoRef> &refs) {
  std::vector<std::string> ids;
  for (const Ref<Oskan::MoRef> &ref : refs) {
    ids.push_back(ref->GetId());
  }
  return ids;
}

/* The texts of the lines the session's logger wrote at info. */
std::vector<std::string> InfoLines(LogRecorder &log) {
  // A recorded line has the form logger|level|text; this prefix selects one logger at one level
  // and is cut off below, leaving the bare text.
  const std::string prefix = "fakeSession|16|";
  std::vector<std::string> lines;
  for (const std::string &line : log.Lines()) {
    // Searching backwards from position 0 can match only at the start, so a line that merely
    // contains the prefix further on is not taken.
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

/* The parameter of the call, or an unset value. */
Value Param(const FakeStubAdapter::Call &call, const std::string &name) {
  for (const auto &[key, value] : call.params) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

// The kind before the first colon is compared without regard to case, while the rest is kept as it
// is: "ssid:a:b" gives the id "a:b", and "ssid:" gives a reference with an empty id. For the kind
// "any" the rest is ignored and the reference comes back unset.
TEST(ParseSnapshotId, ReadsTheKindInAnyCaseAndKeepsTheValue) {
  struct Case {
    const char *text;
    bool isNone;
    const char *id;  // for a reference
  };
  const Case kCases[] = {
      {"ssid:snapshot-42", false, "snapshot-42"},
      {"SSID:snapshot-42", false, "snapshot-42"},
      {"sSiD:snapshot-42", false, "snapshot-42"},
      {"ssid:", false, ""},
      {"ssid:a:b", false, "a:b"},
      {"any:", true, nullptr},
      {"ANY:snapshot-42", true, nullptr},
      {"Any:whatever:else", true, nullptr},
  };
  Qiv::InitTypes();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts from a set reference, so the "any:" cases pass only if the parser clears it and does
    // not just leave it alone.
    Ref<Oskan::MoRef> snapshot = FakeMoRef("VirtualMachineSnapshot", "stale");
    Snapshot::ParseSnapshotId(c.text, snapshot);
    if (c.isNone) {
      EXPECT_FALSE(snapshot);
      continue;
    }
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->GetId(), c.id);
    // The addresses are compared: the reference must carry the very type object that belongs to
    // the snapshot class, not merely one of the same name.
    EXPECT_EQ(&snapshot->GetType(), &Oskan::GetMoType<Qiv::Vm::Snapshot>());
  }
}

// The kind has to match as a whole: "ssidx:5" only begins with a known kind, ":5" has an empty
// one, and the blank in "s sid:5" is not skipped. A text without a colon is refused as well, even
// if it would make a plausible id.
TEST(ParseSnapshotId, OtherTextsThrowWithTheWholeText) {
  const char *const kTexts[] = {"snapshot-42", "id:5", "ssidx:5", ":5", "", "s sid:5"};
  for (const char *text : kTexts) {
    SCOPED_TRACE(text);
    Ref<Oskan::MoRef> snapshot = FakeMoRef("VirtualMachineSnapshot", "kept");
    try {
      Snapshot::ParseSnapshotId(text, snapshot);
      // Records the failure without leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), std::string("Unknown snapshot ID: ") + text);
    }
  }
}

// Puts the manager and the machine's stub on one scripted adapter, so a test sets the server's
// answers and reads back the calls of both in the order they were made.
class SnapshotManager : public ::testing::Test {
 protected:
  void SetUp() override {
    Qiv::InitTypes();
    // The interval is in microseconds; one millisecond keeps the pause between two reads of a
    // running task short.
    HeskSdkClient::SetTaskPollInterval(1000);
    adapter_ = MakeRef<FakeStubAdapter>();
    session_ = MakeRef<FakeRpcConnection>(adapter_);
    manager_ = Snapshot::CreateManager(session_);
    vm_ = Oskan::NarrowStub<Qiv::VirtualMachine>(
        Qiv::VirtualMachine::kType.CreateStub(FakeMoRef("VirtualMachine", "vm-1"), adapter_));
  }

  /* The task the server starts answers these states, then success with the result. */
  void ScriptTask(const char *method, const Value &result) {
    // Starting the task only yields its reference. The tests look for the id task-5 in the later
    // "info" calls to see that this very task is waited for.
    adapter_->Script(method, {FakeMoRef("Task", "task-5")});
    // Two answers mean two reads, one finding the task running and one finding it done. With the
    // starting call this makes the three calls that the tests count.
    adapter_->Script("info",
                     {FakeTaskInfo("running"), FakeTaskInfo("success", {{"result", result}})});
  }
  // The task is in error at its first read. Its fault carries the message "locked", which differs
  // from the sentence the tests expect, so they show that the text is chosen by the fault's type
  // and not copied from its message.
  void ScriptFailedTask(const char *method) {
    adapter_->Script(method, {FakeMoRef("Task", "task-5")});
    auto fault = MakeRef<Oskan::MethodFault>(Qiv::Fault::ConcurrentAccess, "locked");
    adapter_->Script("info", {FakeTaskInfo("error", {{"error", Ref<Oskan::DataObject>(fault)}})});
  }

  Ref<FakeStubAdapter> adapter_;
  Ref<HeskSdkClient::RpcConnection> session_;
  // Holds a reference to the session of its own, so a test that replaces session_ must create a
  // new manager too.
  Ref<Snapshot::Manager> manager_;
  Ref<Qiv::VirtualMachine> vm_;
};

/*
 * base (snap-1)
 *   _ZUB-BACKUP_ (snap-2)
 *     _ZUB-BACKUP_2 (snap-3)
 *   other (snap-4)
 * _ZUB-BACKUP_ (snap-5)
 */
const std::vector<Node> kTree = {
    {"base",
     "snap-1",
     {{"_ZUB-BACKUP_", "snap-2", {{"_ZUB-BACKUP_2", "snap-3", {}}}}, {"other", "snap-4", {}}}},
    {"_ZUB-BACKUP_", "snap-5", {}},
};

// A name filter wants the whole name in the same case, a multi-name filter only its beginning, and
// an empty text matches everything in both. The two snapshots named "_ZUB-BACKUP_" show that equal
// names are all returned, at whatever depth they lie.
TEST_F(SnapshotManager, FindReturnsMatchesParentsFirstInServerOrder) {
  struct Case {
    const char *name;
    Ref<Snapshot::Filter> filter;
    std::vector<std::string> ids;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"empty name",
       Snapshot::CreateNameFilter(""),
       {"snap-1", "snap-2", "snap-3", "snap-4", "snap-5"},
       {"base", "_ZUB-BACKUP_", "_ZUB-BACKUP_2", "other", "_ZUB-BACKUP_"}},
      {"exact name",
       Snapshot::CreateNameFilter("_ZUB-BACKUP_"),
       {"snap-2", "snap-5"},
       {"_ZUB-BACKUP_", "_ZUB-BACKUP_"}},
      {"name in another case", Snapshot::CreateNameFilter("_zub-backup_"), {}, {}},
      {"name prefix only", Snapshot::CreateNameFilter("_ZUB"), {}, {}},
      {"prefix",
       Snapshot::CreateMultiNameFilter("_ZUB"),
       {"snap-2", "snap-3", "snap-5"},
       {"_ZUB-BACKUP_", "_ZUB-BACKUP_2", "_ZUB-BACKUP_"}},
      {"empty prefix",
       Snapshot::CreateMultiNameFilter(""),
       {"snap-1", "snap-2", "snap-3", "snap-4", "snap-5"},
       {"base", "_ZUB-BACKUP_", "_ZUB-BACKUP_2", "other", "_ZUB-BACKUP_"}},
      {"prefix longer than names", Snapshot::CreateMultiNameFilter("other-than"), {}, {}},
  };
  // This one answer has to serve two finds in each of the seven cases, 14 reads in all.
  adapter_->Script("snapshot", {MakeSnapshotInfo(kTree)});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Both outputs start with an old entry, which would remain in front of the matches if Find
    // appended without clearing.
    Oskan::DataArray<Oskan::MoRef> snapshots = {FakeMoRef("VirtualMachineSnapshot", "stale")};
    std::vector<std::string> names = {"stale"};
    manager_->Find(vm_, c.filter, snapshots, &names);
    EXPECT_EQ(Ids(snapshots), c.ids);
    EXPECT_EQ(names, c.names);

    // The names are optional. The references still hold the previous find's matches here, so a
    // list that was not cleared would come out doubled.
    manager_->Find(vm_, c.filter, snapshots, nullptr);
    EXPECT_EQ(Ids(snapshots), c.ids);
  }
}

TEST_F(SnapshotManager, FindLogsEachScannedNodeAndEachMatch) {
  adapter_->Script("snapshot", {MakeSnapshotInfo(kTree)});
  LogRecorder log;
  Oskan::DataArray<Oskan::MoRef> snapshots;
  manager_->Find(vm_, Snapshot::CreateNameFilter("_ZUB-BACKUP_"), snapshots, nullptr);
  // The match line follows the scan line of its own node and precedes those of its children, so
  // snap-2 is reported before "_ZUB-BACKUP_2" is scanned.
  const std::vector<std::string> kLines = {
      "Scanning snapshot base",  "Scanning snapshot _ZUB-BACKUP_",
      "Found match: snap-2",     "Scanning snapshot _ZUB-BACKUP_2",
      "Scanning snapshot other", "Scanning snapshot _ZUB-BACKUP_",
      "Found match: snap-5",
  };
  EXPECT_EQ(InfoLines(log), kLines);
  // A single read brings the whole tree; the walk asks the server for nothing more.
  ASSERT_EQ(adapter_->Calls().size(), 1u);
  EXPECT_EQ(adapter_->Calls()[0].type, "VirtualMachine");
  EXPECT_EQ(adapter_->Calls()[0].id, "vm-1");
}

// Three kinds of nothing are told apart in the log: an unset property, an information object
// lacking its root list, and a root list with no entries. The last one is simply walked and logs
// no line.
TEST_F(SnapshotManager, FindOnAVirtualMachineWithoutSnapshotsGivesEmptyLists) {
  struct Case {
    const char *name;
    FakeAnswer info;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"no snapshot information", FakeAnswer(), {"No snapshot info for this VM, nothing to do."}},
      {"no root list",
       FakeObject("VirtualMachineSnapshotInfo", {}),
       {"No snapshots, nothing to do."}},
      {"empty root list", MakeSnapshotInfo({}), {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    adapter_->Script("snapshot", {c.info});
    LogRecorder log;
    Oskan::DataArray<Oskan::MoRef> snapshots = {FakeMoRef("VirtualMachineSnapshot", "stale")};
    std::vector<std::string> names = {"stale"};
    manager_->Find(vm_, Snapshot::CreateNameFilter(""), snapshots, &names);
    EXPECT_TRUE(snapshots.empty());
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(InfoLines(log), c.lines);
  }
}

// With the empty filter the walk takes "first", then fails on its child "broken" before it reaches
// "last". The outputs are filled during the walk, so the one match made so far remains in them
// after the exception.
TEST_F(SnapshotManager, FindStopsAtAMatchWithoutReferenceKeepingEarlierMatches) {
  adapter_->Script(
      "snapshot",
      {MakeSnapshotInfo({{"first", "snap-1", {{"broken", nullptr, {}}}}, {"last", "snap-9", {}}})});
  Oskan::DataArray<Oskan::MoRef> snapshots;
  std::vector<std::string> names;
  try {
    manager_->Find(vm_, Snapshot::CreateNameFilter(""), snapshots, &names);
    FAIL() << "no exception";
  } catch (const HeskSdkException &e) {
    EXPECT_EQ(e.GetMessage(), "Failed to get Snapshot broken");
  }
  EXPECT_EQ(Ids(snapshots), std::vector<std::string>{"snap-1"});
  EXPECT_EQ(names, std::vector<std::string>{"first"});

  // A node without a reference that does not match is only scanned.
  manager_->Find(vm_, Snapshot::CreateNameFilter("last"), snapshots, &names);
  EXPECT_EQ(Ids(snapshots), std::vector<std::string>{"snap-9"});
}

TEST_F(SnapshotManager, CreatePassesItsArgumentsAndGivesTheNewSnapshot) {
  struct Case {
    const char *description;
    bool memory;
    bool quiesce;
  };
  const Case kCases[] = {{"", true, false}, {"nightly backup", false, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.description);
    // The adapter keeps every call it has seen, so each case takes a new one to count from zero.
    // Session, manager and stub are tied to the old adapter and have to be rebuilt with it.
    adapter_ = MakeRef<FakeStubAdapter>();
    session_ = MakeRef<FakeRpcConnection>(adapter_);
    manager_ = Snapshot::CreateManager(session_);
    vm_ = Oskan::NarrowStub<Qiv::VirtualMachine>(
        Qiv::VirtualMachine::kType.CreateStub(FakeMoRef("VirtualMachine", "vm-1"), adapter_));
    ScriptTask("CreateSnapshotTask", FakeMoRef("VirtualMachineSnapshot", "snap-9"));
    LogRecorder log;
    Ref<Oskan::MoRef> snapshot = FakeMoRef("VirtualMachineSnapshot", "stale");
    manager_->Create(vm_, "_ZUB-BACKUP_", c.description, c.memory, c.quiesce, snapshot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->GetId(), "snap-9");

    std::vector<FakeStubAdapter::Call> calls = adapter_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "CreateSnapshotTask");
    EXPECT_EQ(calls[0].id, "vm-1");
    EXPECT_EQ(Param(calls[0], "name").AsString(), "_ZUB-BACKUP_");
    // The description is passed even when empty.
    EXPECT_EQ(Param(calls[0], "description").AsString(), c.description);
    // The two flags have opposite values in both cases, so passing them in the wrong order would
    // be noticed.
    EXPECT_EQ(Param(calls[0], "memory").AsBool(), c.memory);
    EXPECT_EQ(Param(calls[0], "quiesce").AsBool(), c.quiesce);
    EXPECT_EQ(calls[1].name, "info");
    EXPECT_EQ(calls[1].id, "task-5");
    EXPECT_EQ(InfoLines(log),
              (std::vector<std::string>{"Creating snapshot", "Snapshot created, ID: snap-9"}));
  }
}

TEST_F(SnapshotManager, CreateReportsTheTaskErrorAndKeepsTheOutput) {
  ScriptFailedTask("CreateSnapshotTask");
  Ref<Oskan::MoRef> snapshot = FakeMoRef("VirtualMachineSnapshot", "kept");
  try {
    manager_->Create(vm_, "_ZUB-BACKUP_", "", false, true, snapshot);
    FAIL() << "no exception";
  } catch (const HeskSdkException &e) {
    EXPECT_EQ(e.GetMessage(),
              "Snapshot creation failed: Resource is locked by another task or process");
  }
  ASSERT_TRUE(snapshot);
  // The output is assigned only after the task has succeeded, so a caller's earlier reference
  // survives a failure.
  EXPECT_EQ(snapshot->GetId(), "kept");
}

// The task itself succeeds here, but its result is unset, a string or a data object. Even a string
// that reads like a snapshot id is not turned into a reference.
TEST_F(SnapshotManager, CreateWhoseTaskResultIsNoReferenceIsATypeMismatch) {
  const Value kResults[] = {Value(), Value("snap-9"), Value(FakeObject("TaskInfo", {}))};
  for (const Value &result : kResults) {
    ScriptTask("CreateSnapshotTask", result);
    Ref<Oskan::MoRef> snapshot;
    EXPECT_THROW(manager_->Create(vm_, "_ZUB-BACKUP_", "", false, false, snapshot),
                 Tandrel::TypeMismatchException);
    EXPECT_FALSE(snapshot);
  }
}

TEST_F(SnapshotManager, RemoveRemovesOnlyTheSnapshotAndWaits) {
  ScriptTask("RemoveSnapshotTask", Value());
  manager_->Remove(FakeMoRef("VirtualMachineSnapshot", "snap-2"));
  std::vector<FakeStubAdapter::Call> calls = adapter_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "RemoveSnapshotTask");
  EXPECT_EQ(calls[0].type, "VirtualMachineSnapshot");
  EXPECT_EQ(calls[0].id, "snap-2");
  EXPECT_FALSE(Param(calls[0], "removeChildren").AsBool());
  EXPECT_TRUE(Param(calls[0], "consolidate").AsBool());
  // The last of the three calls is the second read, the one that reports success, so Remove has
  // not returned while the task was still running.
  EXPECT_EQ(calls[2].name, "info");
  EXPECT_EQ(calls[2].id, "task-5");
}

TEST_F(SnapshotManager, RemoveReportsTheTaskError) {
  ScriptFailedTask("RemoveSnapshotTask");
  try {
    manager_->Remove(FakeMoRef("VirtualMachineSnapshot", "snap-2"));
    FAIL() << "no exception";
  } catch (const HeskSdkException &e) {
    EXPECT_EQ(e.GetMessage(),
              "Snapshot remove failed: Resource is locked by another task or process");
  }
}

// The type is checked before anything is sent: a machine's reference and a null one both throw,
// and the adapter records no call.
TEST_F(SnapshotManager, RemoveOfAReferenceThatIsNoSnapshotIsATypeMismatch) {
  EXPECT_THROW(manager_->Remove(FakeMoRef("VirtualMachine", "vm-1")),
               Tandrel::TypeMismatchException);
  EXPECT_THROW(manager_->Remove(nullptr), Tandrel::TypeMismatchException);
  EXPECT_TRUE(adapter_->Calls().empty());
}

TEST_F(SnapshotManager, ManagerKeepsItsSessionAlive) {
  // Drops the test's own reference to the session. The adapter stays reachable through adapter_,
  // so the call can still be counted afterwards.
  session_.Reset();
  ScriptTask("RemoveSnapshotTask", Value());
  manager_->Remove(FakeMoRef("VirtualMachineSnapshot", "snap-2"));
  EXPECT_EQ(adapter_->Count("RemoveSnapshotTask"), 1);
}

}  // namespace
