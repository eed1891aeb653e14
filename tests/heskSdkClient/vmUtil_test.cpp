/* Datastore paths, base disk names, host lookup, task waits and the fault-tolerance test. */
#include "heskSdkClient/vmUtil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fakeStubAdapter.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"

namespace {

using HeskSdkClient::HeskSdkException;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

constexpr const char *kUnknownStateWarning =
    "fakeSession|8|WaitCompletion is ignoring an unknown task state.";
constexpr const char *kCannotCancelWarning =
    "fakeSession|8|Please wait. (The current operation cannot be cancelled.)";

/* The lines of the recorder that equal the line. */
int CountLines(LogRecorder &log, const std::string &line) {
  int count = 0;
  for (const std::string &recorded : log.Lines()) {
    count += recorded == line ? 1 : 0;
  }
  return count;
}

/* One path and what a splitter gives for it: the result and both parts. */
struct SplitCase {
  const char *path;
  bool ok;
  const char *first;
  const char *second;
};

/* Both outputs start stale, so a part the splitter forgets to set shows. */
template <size_t N>
void CheckSplits(bool (*split)(const std::string &, std::string &, std::string &),
                 const SplitCase (&cases)[N]) {
  for (const SplitCase &c : cases) {
    SCOPED_TRACE(c.path);
    std::string first = "stale";
    std::string second = "stale";
    EXPECT_EQ(split(c.path, first, second), c.ok);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST(SplitDatastorePath, SplitsTheDatastoreFromTheRelativePath) {
  const SplitCase kCases[] = {
      {"[ds1] vm/disk.sprx", true, "ds1", "vm/disk.sprx"},
      {"[ds1]vm/disk.sprx", true, "ds1", "vm/disk.sprx"},
      {"[ds1]  vm", true, "ds1", " vm"},
      {"[ds1]", true, "ds1", ""},
      {"[ds1 vm/disk.sprx", false, "", ""},
      {"vm/disk.sprx", true, "", "vm/disk.sprx"},
      {"[] vm", true, "", "vm"},
      {"", true, "", ""},
  };
  CheckSplits(HeskSdkClient::SplitDatastorePath, kCases);
}

TEST(SplitDirFile, SplitsAtTheLastSlash) {
  const SplitCase kCases[] = {
      {"a/b/c.sprx", true, "a/b", "c.sprx"},
      {"/c.sprx", true, "", "c.sprx"},
      {"a/b/", false, "a/b/", ""},
      {"c.sprx", true, "", "c.sprx"},
  };
  CheckSplits(HeskSdkClient::SplitDirFile, kCases);
}

TEST(BaseDiskName, DropsOnlyTheSnapshotDeltaSuffix) {
  struct Case {
    const char *name;
    const char *base;
  };
  const Case kCases[] = {
      {"disk-000001.sprx", "disk.sprx"},
      {"x-987654.sprx", "x.sprx"},
      {"disk-000001-000002.sprx", "disk-000001.sprx"},
      {"disk-00001a.sprx", "disk-00001a.sprx"},
      {"disk_000001.sprx", "disk_000001.sprx"},
      {"disk-000001.SPRX", "disk-000001.SPRX"},
      {"-000001.sprx", "-000001.sprx"},
      {"disk.sprx", "disk.sprx"},
      {"disk-000001.sprxx", "disk-000001.sprxx"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string base = "stale";
    HeskSdkClient::BaseDiskName(c.name, base);
    EXPECT_EQ(base, c.base);
  }
}

TEST(ResolveIpAddress, WritesEachByteOfTheFirstAddressInDecimal) {
  struct Case {
    const char *host;
    const char *address;
  };
  const Case kCases[] = {
      {"localhost", "127.0.0.1"},
      {"127.1.2.250", "127.1.2.250"},  // a byte above 127 stays unsigned
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    std::string address = "stale";
    HeskSdkClient::ResolveIpAddress(c.host, address);
    EXPECT_EQ(address, c.address);
  }
}

TEST(ResolveIpAddress, NameWithoutAddressThrows) {
  std::string address = "stale";
  try {
    HeskSdkClient::ResolveIpAddress("", address);
    FAIL() << "no exception";
  } catch (const HeskSdkException &e) {
    EXPECT_EQ(e.GetMessage(), "Could not resolve IP address for ");
  }
  EXPECT_EQ(address, "stale");
}

class ServerTest : public ::testing::Test {
 protected:
  static constexpr int64_t kPollMicroseconds = 2000;

  void SetUp() override {
    Qiv::InitTypes();
    HeskSdkClient::SetTaskPollInterval(kPollMicroseconds);
    NewServer();
  }

  /* A server without scripts or calls, for the next case of a table. */
  void NewServer() {
    adapter_ = MakeRef<FakeStubAdapter>();
    session_ = MakeRef<FakeRpcConnection>(adapter_);
    task_ = FakeMoRef("Task", "task-1");
  }

  Ref<FakeStubAdapter> adapter_;
  Ref<HeskSdkClient::RpcConnection> session_;
  Ref<Oskan::MoRef> task_;
};

using WaitCompletion = ServerTest;

TEST_F(WaitCompletion, FinishedTaskGivesItsResultAfterOneReadWithoutPausing) {
  RunInChild([this] {
    HeskSdkClient::SetTaskPollInterval(3600LL * 1000 * 1000);
    adapter_->Script("info", {FakeTaskInfo("success", {{"result", FakeMoRef("X", "snap-7")}})});
    // The task is addressed as a Task whatever type the given reference names.
    Value result = "stale";
    HeskSdkClient::WaitCompletion(session_, FakeMoRef("ManagedEntity", "task-1"), result);
    ASSERT_EQ(result.GetKind(), Value::Kind::kMoRef);
    EXPECT_EQ(result.AsMoRef()->GetId(), "snap-7");
    std::vector<FakeStubAdapter::Call> calls = adapter_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "info");
    EXPECT_EQ(calls[0].type, "Task");
    EXPECT_EQ(calls[0].id, "task-1");
  });
}

TEST_F(WaitCompletion, PausesBetweenReadsUntilTheTaskEnds) {
  struct Case {
    const char *name;
    std::vector<std::string> states;
    int unknownWarnings;
  };
  const Case kCases[] = {
      {"queued, running, success", {"queued", "running", "success"}, 0},
      {"unset, success", {"", "success"}, 1},
      {"unknown word, running, unset, success", {"paused", "running", "", "success"}, 2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NewServer();
    LogRecorder log;
    std::vector<FakeAnswer> answers;
    for (const std::string &state : c.states) {
      answers.push_back(FakeTaskInfo(
          state, state == "success" ? Oskan::Params{{"result", Value("done")}} : Oskan::Params{}));
    }
    adapter_->Script("info", answers);
    Value result;
    HeskSdkClient::WaitCompletion(session_, task_, result);
    ASSERT_EQ(result.GetKind(), Value::Kind::kString);
    EXPECT_EQ(result.AsString(), "done");

    std::vector<FakeStubAdapter::Call> calls = adapter_->Calls();
    ASSERT_EQ(calls.size(), c.states.size());
    for (size_t i = 1; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].name, "info");
      // The runtime's sleep lasts at least what it was asked, so this bound cannot flake: a
      // state that is re-read without a pause fails it.
      EXPECT_GE(calls[i].at - calls[i - 1].at, std::chrono::microseconds(kPollMicroseconds))
          << "no pause before read " << i;
    }
    EXPECT_EQ(CountLines(log, kUnknownStateWarning), c.unknownWarnings);
  }
}

TEST_F(WaitCompletion, FailedTaskRaisesItsFaultAndWaitTaskGivesItsText) {
  auto decodedFault = MakeRef<Oskan::MethodFault>(Qiv::Fault::ConcurrentAccess, "locked");
  auto plainFault = MakeRef<Oskan::DataObject>(Qiv::Fault::FileNotFound);
  plainFault->Set("file", Value("[ds1] vm/disk.sprx"));
  plainFault->Set("localizedMessage", Value("File [ds1] vm/disk.sprx was not found"));
  const char *kNoFault = "The task failed without reporting a fault.";
  struct Case {
    const char *name;
    Oskan::Params error;
    const Oskan::Type *type;
    std::string message;
    std::string text;
  };
  const Case kCases[] = {
      {"decoded fault",
       {{"error", Ref<Oskan::DataObject>(decodedFault)}},
       &Qiv::Fault::ConcurrentAccess,
       "locked",
       "Resource is locked by another task or process"},
      {"fault-typed data object",
       {{"error", Ref<Oskan::DataObject>(plainFault)}},
       &Qiv::Fault::FileNotFound,
       "File [ds1] vm/disk.sprx was not found",
       "File not found: \"[ds1] vm/disk.sprx\""},
      {"no error field", {}, &Oskan::Fault::MethodFault, kNoFault, kNoFault},
      {"error of another kind",
       {{"error", Value("boom")}},
       &Oskan::Fault::MethodFault,
       kNoFault,
       kNoFault},
      {"error of a non-fault type",
       {{"error", FakeObject("TaskInfo", {})}},
       &Oskan::Fault::MethodFault,
       kNoFault,
       kNoFault},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    adapter_->Script("info", {FakeTaskInfo("running"), FakeTaskInfo("error", c.error)});
    Value result = "stale";
    try {
      HeskSdkClient::WaitCompletion(session_, task_, result);
      ADD_FAILURE() << "no exception";
    } catch (const Oskan::MethodFaultException &e) {
      EXPECT_EQ(&e.GetFault()->GetType(), c.type);
      EXPECT_EQ(e.GetFault()->GetMsg(), c.message);
    }

    adapter_->Script("info", {FakeTaskInfo("error", c.error)});
    std::string text;
    EXPECT_FALSE(HeskSdkClient::WaitTask(session_, task_, text, result));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(WaitCompletion, FaultTypedDataObjectKeepsItsFields) {
  auto error = MakeRef<Oskan::DataObject>(Qiv::Fault::FileNotFound);
  error->Set("file", Value("[ds1] a.sprx"));
  adapter_->Script("info", {FakeTaskInfo("error", {{"error", Ref<Oskan::DataObject>(error)}})});
  Value result;
  try {
    HeskSdkClient::WaitCompletion(session_, task_, result);
    FAIL() << "no exception";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_EQ(e.GetFault()->GetString("file"), "[ds1] a.sprx");
    EXPECT_EQ(e.GetFault()->GetMsg(), "");
  }
}

TEST_F(WaitCompletion, WaitTaskGivesTheResultAndLetsOtherExceptionsThrough) {
  adapter_->Script("info", {FakeTaskInfo("queued"), FakeTaskInfo("success", {{"result", 42}})});
  std::string text;
  Value result;
  EXPECT_TRUE(HeskSdkClient::WaitTask(session_, task_, text, result));
  ASSERT_EQ(result.GetKind(), Value::Kind::kInt);
  EXPECT_EQ(result.AsInt(), 42);

  // A failure that is not a server fault (here the fake's own for an unscripted read) is not
  // turned into a task error.
  auto silent = MakeRef<FakeStubAdapter>();
  Ref<HeskSdkClient::RpcConnection> broken = MakeRef<FakeRpcConnection>(silent);
  try {
    HeskSdkClient::WaitTask(broken, task_, text, result);
    FAIL() << "no exception";
  } catch (const Oskan::MethodFaultException &) {
    FAIL() << "caught as a fault";
  } catch (const Tandrel::Exception &e) {
    EXPECT_EQ(e.GetMessage(), "unscripted call info");
  }
}

TEST_F(WaitCompletion, MissingTaskReferenceIsATypeMismatch) {
  Value result;
  EXPECT_THROW(HeskSdkClient::WaitCompletion(session_, nullptr, result),
               Tandrel::TypeMismatchException);
  EXPECT_TRUE(adapter_->Calls().empty());
}

TEST_F(WaitCompletion, CancelRequestAsksTheServerOnce) {
  RunInChild([this] {
    HeskSdkClient::SetCancelEnabled(true);
    HeskSdkClient::RequestCancel("Operation canceled by user.");
    ASSERT_TRUE(HeskSdkClient::IsCancelRequested());
    struct Case {
      const char *name;
      std::vector<std::string> states;
      FakeAnswer cancelAnswer;
      const Oskan::Type *thrown;  // nullptr: the wait ends in success
      std::vector<std::string> calls;
      int warnings;
    };
    const std::vector<std::string> kLongTask = {"queued", "running", "running", "success"};
    const std::vector<std::string> kLongCalls = {"info", "CancelTask", "info", "info", "info"};
    const Case kCases[] = {
        {"server cancels", kLongTask, FakeAnswer(), nullptr, kLongCalls, 0},
        {"server cannot cancel", kLongTask,
         FakeAnswer::Fault(Oskan::Fault::NotSupported, "not supported"), nullptr, kLongCalls, 1},
        {"cancel refused otherwise",
         kLongTask,
         FakeAnswer::Fault(Qiv::Fault::NoPermission, "denied"),
         &Qiv::Fault::NoPermission,
         {"info", "CancelTask"},
         0},
        {"already finished", {"success"}, FakeAnswer(), nullptr, {"info"}, 0},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      NewServer();
      LogRecorder log;
      std::vector<FakeAnswer> answers;
      for (const std::string &state : c.states) {
        answers.push_back(FakeTaskInfo(state));
      }
      adapter_->Script("info", answers);
      adapter_->Script("CancelTask", {c.cancelAnswer});
      Value result;
      try {
        HeskSdkClient::WaitCompletion(session_, task_, result);
        EXPECT_EQ(c.thrown, nullptr) << "no exception";
      } catch (const Oskan::MethodFaultException &e) {
        EXPECT_EQ(&e.GetFault()->GetType(), c.thrown);
      }
      EXPECT_EQ(adapter_->CallNames(), c.calls);
      EXPECT_EQ(CountLines(log, kCannotCancelWarning), c.warnings);
    }
  });
}

using IsFaultToleranceSecondary = ServerTest;

TEST_F(IsFaultToleranceSecondary, ComparesTheOwnInstanceUuidWithThePrimarys) {
  auto ftInfo = [](Oskan::Params fields) {
    return Oskan::Params{{"ftInfo", FakeObject("FaultToleranceConfigInfo", fields)}};
  };
  auto config = [](Oskan::Params fields) {
    return FakeObject("VirtualMachineSummary",
                      {{"config", FakeObject("VirtualMachineConfigSummary", fields)}});
  };
  const std::vector<Value> kPair = {Value("uuid-a"), Value("uuid-b")};
  struct Case {
    const char *name;
    Ref<Oskan::DataObject> summary;
    bool secondary;
  };
  Oskan::Params primary = ftInfo({{"instanceUuids", kPair}});
  primary.insert(primary.begin(), {"instanceUuid", Value("uuid-a")});
  Oskan::Params secondary = ftInfo({{"instanceUuids", kPair}});
  secondary.insert(secondary.begin(), {"instanceUuid", Value("uuid-b")});
  Oskan::Params emptyList = ftInfo({{"instanceUuids", std::vector<Value>{}}});
  emptyList.insert(emptyList.begin(), {"instanceUuid", Value("uuid-b")});
  Oskan::Params noList = ftInfo({});
  noList.insert(noList.begin(), {"instanceUuid", Value("uuid-b")});
  const Case kCases[] = {
      {"primary", config(primary), false},
      {"secondary", config(secondary), true},
      {"no fault-tolerance information", config({{"instanceUuid", Value("uuid-a")}}), false},
      {"empty instance list", config(emptyList), false},
      {"no instance list", config(noList), false},
      {"own instance UUID absent", config(ftInfo({{"instanceUuids", kPair}})), true},
  };
  Ref<Qiv::VirtualMachine> vm = Oskan::NarrowStub<Qiv::VirtualMachine>(
      Qiv::VirtualMachine::kType.CreateStub(FakeMoRef("VirtualMachine", "vm-12"), adapter_));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    adapter_->Script("summary", {c.summary});
    EXPECT_EQ(HeskSdkClient::IsFaultToleranceSecondary(vm), c.secondary);
  }
}

TEST_F(IsFaultToleranceSecondary, VirtualMachineWithoutConfigurationSummaryThrows) {
  struct Case {
    const char *name;
    FakeAnswer summary;
  };
  const Case kCases[] = {
      {"summary without config", FakeObject("VirtualMachineSummary", {})},
      {"config of another kind", FakeObject("VirtualMachineSummary", {{"config", Value("x")}})},
      {"no summary", FakeAnswer()},
  };
  Ref<Qiv::VirtualMachine> vm = Oskan::NarrowStub<Qiv::VirtualMachine>(
      Qiv::VirtualMachine::kType.CreateStub(FakeMoRef("VirtualMachine", "vm-12"), adapter_));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    adapter_->Script("summary", {c.summary});
    try {
      HeskSdkClient::IsFaultToleranceSecondary(vm);
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), "Encountered virtual machine without configuration info:vm-12");
    }
  }
}

}  // namespace
