/*
 * The snapshot manager and the task waits against the simulated management server, through a
 * logged-in session. The server's tasks follow scripts that advance one step per read, so no test
 * waits on time; the poll pause is set to a millisecond.
 *
 * The fixture's vm-103 "gamma" has the snapshot tree, in pre-order: snapshot-31 "_ZUB-BACKUP_",
 * its child snapshot-32 "_zub-backup_", its grandchild snapshot-33 "_ZUB-BACKUP_2" (the current
 * one), then the second root snapshot-34 "_ZUB-BACKUP_". vm-102 "beta" has no snapshots.
 */
#include "heskSdkClient/snapshotManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakeInventory.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/vmUtil.h"
#include "mgmtSessionTestSupport.h"

namespace {

using HeskSdkClient::Snapshot::CreateMultiNameFilter;
using HeskSdkClient::Snapshot::CreateNameFilter;
using HeskSdkClient::Snapshot::Filter;
using HeskSdkClient::Snapshot::Manager;
using Oskan::Value;
using Tandrel::Ref;
using Testbed::TaskStep;

constexpr int64_t kPollMicroseconds = 1000;
// The number before the bar is the log level; the logger's name is passed separately when lines
// are counted.
constexpr const char *kUnknownStateWarning = "8|WaitCompletion is ignoring an unknown task state.";
constexpr const char *kCannotCancelWarning =
    "8|Please wait. (The current operation cannot be cancelled.)";

// The ids in the order Find returns them, used both as the expected result of a full search and as
// proof that a failed operation left the tree alone.
const std::vector<std::string> kFixtureTree = {"snapshot-31", "snapshot-32", "snapshot-33",
                                               "snapshot-34"};

// Runs the manager over a real session to the simulated server, so the tests can check the
// requests as sent, the number of reads and the tree the server holds afterwards.
class SnapshotServerTest : public MgmtSessionTest {
 protected:
  void SetUp() override {
    MgmtSessionTest::SetUp();
    HeskSdkClient::SetTaskPollInterval(kPollMicroseconds);
    session_ = LoggedIn();
    manager_ = HeskSdkClient::Snapshot::CreateManager(session_);
    gamma_ = Vm("vm-103");
    // Logging in makes calls and log lines of its own. Clearing both as the last step lets the
    // tests compare complete lists that begin with their own first call.
    server_.ResetCalls();
    ClearLog();
  }
  void TearDown() override {
    // The manager holds the session too, so it has to go before session_.Reset() can release the
    // last reference. The session logs out when it is destroyed, which needs the server that the
    // base class takes down afterwards.
    manager_.Reset();
    gamma_.Reset();
    session_.Reset();
    // The interval is not a property of the session, so it is put back to 100 ms for tests that
    // run later in the same process.
    HeskSdkClient::SetTaskPollInterval(100000);
    MgmtSessionTest::TearDown();
  }

  // The reference carries the identity of the connected server, and the stub sends through the
  // adapter that identity was read from.
  Ref<Qiv::VirtualMachine> Vm(const std::string &id) {
    Ref<Oskan::StubAdapter> adapter = session_->GetStubAdapter();
    return Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, id, adapter->GetServerIdentity()), adapter));
  }
  // The id need not exist on the server; "stale" serves as a recognisable old value for output
  // parameters.
  Ref<Oskan::MoRef> SnapshotRef(const std::string &id) {
    return Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, id,
                            session_->GetStubAdapter()->GetServerIdentity());
  }

  /* The ids Find gives for the machine and filter, and the names when `names` is given. */
  std::vector<std::string> FindIds(const Ref<Qiv::VirtualMachine> &vm, const Ref<Filter> &filter,
                                   std::vector<std::string> *names = nullptr) {
    Oskan::DataArray<Oskan::MoRef> found;
    manager_->Find(vm, filter, found, names);
    std::vector<std::string> ids;
    for (const Ref<Oskan::MoRef> &ref : found) {
      // Checked here so that every search in these tests also proves that the references read from
      // the server's answer have the snapshot type.
      EXPECT_EQ(&ref->GetType(), &Qiv::Vm::Snapshot::kType);
      ids.push_back(ref->GetId());
    }
    return ids;
  }
  // This is a search of its own: it adds a RetrieveProperty call and several log lines. Tests
  // therefore check their counts and lines first and ask for the tree last.
  std::vector<std::string> AllSnapshots() { return FindIds(gamma_, CreateNameFilter("")); }

  /* The reads of task information (every property read of these tests is one). */
  int32_t InfoReads() { return server_.GetCallCount("RetrieveProperty"); }

  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<Manager> manager_;
  Ref<Qiv::VirtualMachine> gamma_;
};

/* ---- Create ---- */

TEST_F(SnapshotServerTest, CreateWaitsThroughQueuedAndRunningAndTheSnapshotIsFoundAfterwards) {
  // One step is used up per read, so these three steps account for the three RetrieveProperty
  // calls expected below.
  server_.ScriptTasks("CreateSnapshotTask",
                      {TaskStep::Queued(), TaskStep::Running(), TaskStep::Success()});
  Ref<Oskan::MoRef> snapshot = SnapshotRef("stale");
  manager_->Create(gamma_, "_ZUB-BACKUP_", "nightly backup", false, true, snapshot);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(&snapshot->GetType(), &Qiv::Vm::Snapshot::kType);
  EXPECT_NE(snapshot->GetId(), "stale");
  EXPECT_EQ(server_.GetCalls(), (std::vector<std::string>{"CreateSnapshotTask", "RetrieveProperty",
                                                          "RetrieveProperty", "RetrieveProperty"}));
  // The request is checked as sent, which shows that each argument reaches the server under its
  // own name and with its type, including a flag that is false.
  const std::string request = server_.GetLastRequest("CreateSnapshotTask");
  for (const char *parameter : {"<name xsi:type=\"xsd:string\">_ZUB-BACKUP_</name>",
                                "<description xsi:type=\"xsd:string\">nightly backup</description>",
                                "<memory xsi:type=\"xsd:boolean\">false</memory>",
                                "<quiesce xsi:type=\"xsd:boolean\">true</quiesce>"}) {
    EXPECT_NE(request.find(parameter), std::string::npos) << parameter << " in " << request;
  }
  EXPECT_EQ(Texts("transport"), (std::vector<std::string>{
                                    "16|Creating snapshot",
                                    "16|Snapshot created, ID: " + snapshot->GetId(),
                                }));

  // The new snapshot is a child of the current one, the grandchild, and comes before the second
  // root in pre-order.
  std::vector<std::string> names;
  // The walk goes 31, 32, 33, the new one, 34. Of these, 32 differs in case and 33 has a longer
  // name, so three matches remain, with the new snapshot in the middle.
  EXPECT_EQ(FindIds(gamma_, CreateNameFilter("_ZUB-BACKUP_"), &names),
            (std::vector<std::string>{"snapshot-31", snapshot->GetId(), "snapshot-34"}));
  EXPECT_EQ(names, std::vector<std::string>(3, "_ZUB-BACKUP_"));
}

// The text after the prefix depends on the fault's class: its own message, a fixed sentence, or a
// sentence built from one of its fields. A class the client does not know loses even its message,
// so "Too many snapshots." does not appear and a general sentence takes its place.
TEST_F(SnapshotServerTest, FailedCreateTaskThrowsItsErrorTextAndLeavesTheTree) {
  struct Case {
    const char *what;
    std::vector<TaskStep> steps;
    const char *text;
  };
  const Case kCases[] = {
      {"a fault with its own message",
       {TaskStep::Running(), TaskStep::Error("FileFault", "Unable to create the snapshot file.")},
       "Snapshot creation failed: Unable to create the snapshot file."},
      {"a fault with a fixed sentence",
       {TaskStep::Queued(), TaskStep::Error("ConcurrentAccess", "locked")},
       "Snapshot creation failed: Resource is locked by another task or process"},
      {"a fault whose text is built from its field",
       {TaskStep::Error("FileNotFound", "File was not found",
                        {{"file", "[ds1] gamma/data-000002.sprx"}})},
       "Snapshot creation failed: File not found: \"[ds1] gamma/data-000002.sprx\""},
      {"a class the client does not know",
       {TaskStep::Running(), TaskStep::Error("SnapshotLimitFault", "Too many snapshots.")},
       "Snapshot creation failed: The task failed without reporting a fault."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    server_.ScriptTasks("CreateSnapshotTask", c.steps);
    server_.ResetCalls();
    ClearLog();
    Ref<Oskan::MoRef> snapshot = SnapshotRef("stale");
    EXPECT_EQ(
        ThrownText([&] { manager_->Create(gamma_, "_ZUB-BACKUP_", "", false, false, snapshot); }),
        c.text);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->GetId(), "stale") << "the output is kept";
    // Waiting ends at the step that reports the error, so there are as many reads as steps, for
    // example one for the task that fails at once.
    EXPECT_EQ(InfoReads(), static_cast<int32_t>(c.steps.size()));
    // Only the opening line is logged; the line with the new id is written after success.
    EXPECT_EQ(Texts("transport"), std::vector<std::string>{"16|Creating snapshot"});
    EXPECT_EQ(AllSnapshots(), kFixtureTree);
  }
}

/* ---- Find ---- */

TEST_F(SnapshotServerTest, FindWalksTheNestedTreeInPreOrder) {
  struct Case {
    const char *what;
    Ref<Filter> filter;
    std::vector<std::string> ids;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"every snapshot",
       CreateNameFilter(""),
       kFixtureTree,
       {"_ZUB-BACKUP_", "_zub-backup_", "_ZUB-BACKUP_2", "_ZUB-BACKUP_"}},
      {"the exact name, in its case",
       CreateNameFilter("_ZUB-BACKUP_"),
       {"snapshot-31", "snapshot-34"},
       {"_ZUB-BACKUP_", "_ZUB-BACKUP_"}},
      {"the exact longer name",
       CreateNameFilter("_ZUB-BACKUP_2"),
       {"snapshot-33"},
       {"_ZUB-BACKUP_2"}},
      {"a name no snapshot has", CreateNameFilter("_ZUB"), {}, {}},
      {"a prefix of four characters",
       CreateMultiNameFilter("_ZUB"),
       {"snapshot-31", "snapshot-33", "snapshot-34"},
       {"_ZUB-BACKUP_", "_ZUB-BACKUP_2", "_ZUB-BACKUP_"}},
      {"the empty prefix",
       CreateMultiNameFilter(""),
       kFixtureTree,
       {"_ZUB-BACKUP_", "_zub-backup_", "_ZUB-BACKUP_2", "_ZUB-BACKUP_"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    server_.ResetCalls();
    ClearLog();
    std::vector<std::string> names = {"stale"};
    EXPECT_EQ(FindIds(gamma_, c.filter, &names), c.ids);
    EXPECT_EQ(names, c.names);
    // The nested tree comes in one property read, however deep it is.
    EXPECT_EQ(server_.GetCalls(), std::vector<std::string>{"RetrieveProperty"});
    // Every node is scanned in pre-order, and each match is logged as it is found.
    std::vector<std::string> expected;
    // The same four lines are expected in every case, even where the filter matches nothing.
    for (const char *name : {"_ZUB-BACKUP_", "_zub-backup_", "_ZUB-BACKUP_2", "_ZUB-BACKUP_"}) {
      expected.push_back(std::string("16|Scanning snapshot ") + name);
    }
    std::vector<std::string> scanned;
    int matches = 0;
    for (const std::string &text : Texts("transport")) {
      if (text.starts_with("16|Scanning snapshot ")) {
        scanned.push_back(text);
      }
      // Matches are only counted here, since their ids and order have already been compared
      // through the returned list.
      matches += text.starts_with("16|Found match: snapshot-") ? 1 : 0;
    }
    EXPECT_EQ(scanned, expected);
    EXPECT_EQ(matches, static_cast<int>(c.ids.size()));
  }
}

TEST_F(SnapshotServerTest, FindOnAMachineWithoutSnapshotsGivesEmptyLists) {
  std::vector<std::string> names = {"stale"};
  EXPECT_TRUE(FindIds(Vm("vm-102"), CreateNameFilter(""), &names).empty());
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(Texts("transport"),
            std::vector<std::string>{"16|No snapshot info for this VM, nothing to do."});
}

/* ---- Remove ---- */

TEST_F(SnapshotServerTest, RemoveWaitsForItsTaskAndReportsAFailedOne) {
  struct Case {
    const char *what;
    const char *snapshot;
    std::optional<std::vector<TaskStep>> steps; /* none: the server's finished task */
    const char *text;                           /* nullptr: removed */
    std::vector<std::string> after;
  };
  const Case kCases[] = {
      {"a child, whose child moves up",
       "snapshot-32",
       std::vector<TaskStep>{TaskStep::Running(), TaskStep::Success()},
       nullptr,
       {"snapshot-31", "snapshot-33", "snapshot-34"}},
      {"a failed task",
       "snapshot-33",
       std::vector<TaskStep>{TaskStep::Queued(), TaskStep::Running(),
                             TaskStep::Error("FileFault", "Unable to consolidate the disks.")},
       "Snapshot remove failed: Unable to consolidate the disks.",
       {"snapshot-31", "snapshot-33", "snapshot-34"}},
      {"a root, at once", "snapshot-31", std::nullopt, nullptr, {"snapshot-33", "snapshot-34"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.steps) {
      // Each script covers one task and is used up by its own case, so the last case gets the
      // server's own finished task.
      server_.ScriptTasks("RemoveSnapshotTask", *c.steps);
    }
    server_.ResetCalls();
    std::string text = ThrownText([&] { manager_->Remove(SnapshotRef(c.snapshot)); });
    EXPECT_EQ(text, c.text != nullptr ? c.text : "<none>");
    EXPECT_EQ(server_.GetCallCount("RemoveSnapshotTask"), 1);
    // Even a task that is already finished has to be read once to learn so.
    EXPECT_EQ(InfoReads(), c.steps ? static_cast<int32_t>(c.steps->size()) : 1);
    // Its children stay, and the disks are consolidated.
    const std::string request = server_.GetLastRequest("RemoveSnapshotTask");
    // The snapshot is the object the method is called on, so its type and id are looked for
    // together in the request.
    EXPECT_NE(request.find(std::string("type=\"VirtualMachineSnapshot\">") + c.snapshot + "<"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("<removeChildren xsi:type=\"xsd:boolean\">false</removeChildren>"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("<consolidate xsi:type=\"xsd:boolean\">true</consolidate>"),
              std::string::npos)
        << request;
    EXPECT_EQ(AllSnapshots(), c.after);
  }
}

TEST_F(SnapshotServerTest, RemoveOfAReferenceToAnotherTypeCallsNothing) {
  // This machine exists on the server, so only the type of the reference can be the reason for the
  // refusal.
  Ref<Oskan::MoRef> vm = Oskan::MakeMoRef(Qiv::VirtualMachine::kType, "vm-103",
                                          session_->GetStubAdapter()->GetServerIdentity());
  EXPECT_THROW(manager_->Remove(vm), Tandrel::TypeMismatchException);
  // Must come before AllSnapshots, which makes a call itself.
  EXPECT_TRUE(server_.GetCalls().empty());
  EXPECT_EQ(AllSnapshots(), kFixtureTree);
}

/* ---- Task waits ---- */

TEST_F(SnapshotServerTest, WaitCompletionReadsEveryStepAndPassesUnknownStates) {
  server_.ScriptTasks("CreateSnapshotTask", {TaskStep::Queued(),
                                             {"paused", "", "", {}},
                                             {"", "", "", {}},
                                             TaskStep::Running(),
                                             TaskStep::Success()});
  // Called on the stub and not through the manager, so it returns the task's reference at once and
  // leaves the waiting to the test.
  Ref<Oskan::MoRef> task = gamma_->CreateSnapshot("waited", std::nullopt, false, false);
  ASSERT_TRUE(task);
  // A value of another kind, so the check for a reference below shows that the wait has replaced
  // it.
  Value result = "stale";
  HeskSdkClient::WaitCompletion(session_, task, result);
  ASSERT_EQ(result.GetKind(), Value::Kind::kMoRef);
  EXPECT_EQ(&result.AsMoRef()->GetType(), &Qiv::Vm::Snapshot::kType);
  EXPECT_EQ(InfoReads(), 5);
  EXPECT_EQ(CountLines("transport", kUnknownStateWarning), 2);
  EXPECT_EQ(FindIds(gamma_, CreateNameFilter("waited")),
            std::vector<std::string>{result.AsMoRef()->GetId()});
}

TEST_F(SnapshotServerTest, FailedTaskRaisesTheFaultWithItsFieldsAndWaitTaskGivesItsText) {
  const TaskStep error = TaskStep::Error("FileNotFound", "File [ds1] gamma/gamma.kvr was not found",
                                         {{"file", "[ds1] gamma/gamma.kvr"}});
  // The script is given for two tasks, because the same failure is met twice: once by
  // WaitCompletion, which throws the fault, and once by WaitTask, which returns false and hands
  // out a text.
  server_.ScriptTasks("CreateSnapshotTask", {TaskStep::Running(), error}, true, 2);
  Value result = "stale";
  try {
    HeskSdkClient::WaitCompletion(session_, gamma_->CreateSnapshot("x", "", false, false), result);
    ADD_FAILURE() << "no exception";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_EQ(&e.GetFault()->GetType(), &Qiv::Fault::FileNotFound);
    EXPECT_EQ(e.GetFault()->GetMsg(), "File [ds1] gamma/gamma.kvr was not found");
    EXPECT_EQ(e.GetFault()->GetString("file"), "[ds1] gamma/gamma.kvr");
  }
  std::string text;
  EXPECT_FALSE(HeskSdkClient::WaitTask(session_, gamma_->CreateSnapshot("x", "", false, false),
                                       text, result));
  // The text is built from the fault's file field and differs from the message that the server
  // sent and the exception carried.
  EXPECT_EQ(text, "File not found: \"[ds1] gamma/gamma.kvr\"");
  ASSERT_EQ(result.GetKind(), Value::Kind::kString);
  // Neither of the two failed waits has touched the result.
  EXPECT_EQ(result.AsString(), "stale");
  EXPECT_EQ(AllSnapshots(), kFixtureTree);
}

TEST_F(SnapshotServerTest, CancelRequestCancelsTheTaskOnceOrWaitsForOneThatCannotBe) {
  // The cancel request belongs to no session and stays in force once made, as the cases below rely
  // on. Running in a child keeps it away from the other tests.
  RunInChild([this] {
    HeskSdkClient::SetCancelEnabled(true);
    HeskSdkClient::RequestCancel("Operation canceled by user.");
    ASSERT_TRUE(HeskSdkClient::IsCancelRequested());
    const std::vector<TaskStep> kLongTask = {TaskStep::Queued(), TaskStep::Running(),
                                             TaskStep::Running(), TaskStep::Success()};
    struct Case {
      const char *what;
      std::optional<std::vector<TaskStep>> steps; /* none: the server's finished task */
      bool cancelable;
      const Oskan::Type *thrown; /* nullptr: the wait ends in success */
      std::vector<std::string> calls;
      int warnings;
    };
    // The request is already pending when each wait begins, yet the task is read once before it is
    // acted on. A cancelled task ends at its second read. A refusal gives one warning and no
    // second CancelTask, and the wait goes on through all four steps. A task found finished at the
    // first read is not cancelled at all.
    const Case kCases[] = {
        {"the server cancels",
         kLongTask,
         true,
         &Oskan::Fault::RequestCanceled,
         {"CreateSnapshotTask", "RetrieveProperty", "CancelTask", "RetrieveProperty"},
         0},
        {"the server cannot cancel",
         kLongTask,
         false,
         nullptr,
         {"CreateSnapshotTask", "RetrieveProperty", "CancelTask", "RetrieveProperty",
          "RetrieveProperty", "RetrieveProperty"},
         1},
        {"the task has finished",
         std::nullopt,
         true,
         nullptr,
         {"CreateSnapshotTask", "RetrieveProperty"},
         0},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.what);
      if (c.steps) {
        server_.ScriptTasks("CreateSnapshotTask", *c.steps, c.cancelable);
      }
      server_.ResetCalls();
      ClearLog();
      Value result;
      try {
        HeskSdkClient::WaitCompletion(
            session_, gamma_->CreateSnapshot("cancelled?", std::nullopt, false, false), result);
        // Reached only when nothing was thrown, so it fails for the case that expects a fault. In
        // the opposite case the null type in c.thrown makes the comparison in the handler fail.
        EXPECT_EQ(c.thrown, nullptr) << "no exception";
        EXPECT_EQ(result.GetKind(), Value::Kind::kMoRef);
      } catch (const Oskan::MethodFaultException &e) {
        EXPECT_EQ(&e.GetFault()->GetType(), c.thrown);
      }
      EXPECT_EQ(server_.GetCalls(), c.calls);
      EXPECT_EQ(CountLines("transport", kCannotCancelWarning), c.warnings);
    }
    // Three creations were started under this name and one was cancelled.
    EXPECT_EQ(FindIds(gamma_, CreateNameFilter("cancelled?")).size(), 2u)
        << "only the cancelled task left no snapshot";

    // The manager reports a cancelled creation as a failed one.
    server_.ScriptTasks("CreateSnapshotTask", kLongTask);
    server_.ResetCalls();
    Ref<Oskan::MoRef> snapshot;
    EXPECT_EQ(
        ThrownText([&] { manager_->Create(gamma_, "_ZUB-BACKUP_", "", false, false, snapshot); }),
        "Snapshot creation failed: The request has been canceled.");
    // The output was unset before the call and stays so, as for other failed creations.
    EXPECT_FALSE(snapshot);
    // The manager's wait passes the pending request on to the server as well, and does so once.
    EXPECT_EQ(server_.GetCallCount("CancelTask"), 1);
  });
}

}  // namespace
