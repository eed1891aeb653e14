/* Datastore paths, task waits and the fault-tolerance test of the management client. */
#include "heskSdkClient/vmUtil.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "heskSdkClient/faultText.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "win32/win32Winsock.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

/* "-" + six digits + ".sprx": the suffix of a snapshot's delta file. */
constexpr size_t kDeltaSuffixLength = 12;
constexpr size_t kDeltaDigits = 6;
constexpr const char *kDiskExtension = ".sprx";

constexpr int64_t kDefaultTaskPollInterval = 100000;
std::atomic<int64_t> taskPollInterval{kDefaultTaskPollInterval};

/* The data object a field holds; null when the field is unset, empty or of another kind. */
Ref<DataObject> FieldObject(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.GetKind() == Value::Kind::kObject ? value.AsObject() : nullptr;
}

/* The text a field holds; "" when it is unset or of another kind. */
std::string FieldText(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.GetKind() == Value::Kind::kString ? value.AsString() : std::string();
}

/*
 * Raises a failed task's fault. A fault the object model decoded as such travels as it is; a
 * plain data object of a fault type becomes a fault of that type and fields. A task that failed
 * without a readable fault still failed: it raises a plain MethodFault saying so, so that callers
 * report a failure instead of mistaking it for anything else.
 */
[[noreturn]] void ThrowTaskError(const DataObject &info) {
  Ref<DataObject> error = FieldObject(info, "error");
  if (error) {
    if (auto *fault = dynamic_cast<Oskan::MethodFault *>(error.Get())) {
      throw Oskan::MethodFaultException(Ref<Oskan::MethodFault>(fault));
    }
    if (error->GetType().IsA(Oskan::Fault::MethodFault)) {
      Oskan::ThrowFault(error->GetType(), FieldText(*error, "localizedMessage"),
                        error->GetFields());
    }
  }
  Oskan::ThrowFault(Oskan::Fault::MethodFault, "The task failed without reporting a fault.");
}

/* Asks the server to cancel the task; a server that cannot is waited for all the same. */
void CancelTask(const Qiv::Task &task, const Ref<Tandrel::Service::Logger> &logger) {
  try {
    task.CancelTask();
  } catch (const Oskan::MethodFaultException &e) {
    if (!e.GetFault()->GetType().IsA(Oskan::Fault::NotSupported)) {
      throw;
    }
    LogInternal(logger, kLogWarning, "Please wait. (The current operation cannot be cancelled.)");
  }
}

void PauseBeforeNextPoll() {
  Tandrel::System::GetThisThread()->Sleep(GetTaskPollInterval());
}

}  // namespace

bool SplitDatastorePath(const std::string &path, std::string &datastore, std::string &relative) {
  datastore.clear();
  relative.clear();
  if (path.empty() || path[0] != '[') {
    relative = path;
    return true;
  }
  size_t close = path.find(']');
  if (close == std::string::npos) {
    return false;
  }
  datastore = path.substr(1, close - 1);
  size_t start = close + 1;
  if (start < path.size() && path[start] == ' ') {
    ++start;
  }
  relative = path.substr(start);
  return true;
}

bool SplitDirFile(const std::string &path, std::string &directory, std::string &file) {
  directory.clear();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    file = path;
    return true;
  }
  if (slash + 1 == path.size()) {
    directory = path;
    file.clear();
    return false;
  }
  file = path.substr(slash + 1);
  directory = path.substr(0, slash);
  return true;
}

void BaseDiskName(const std::string &fileName, std::string &baseName) {
  if (fileName.size() <= kDeltaSuffixLength) {
    baseName = fileName;
    return;
  }
  const size_t suffix = fileName.size() - kDeltaSuffixLength;
  bool isDelta =
      fileName[suffix] == '-' &&
      fileName.compare(suffix + 1 + kDeltaDigits, std::string::npos, kDiskExtension) == 0;
  for (size_t i = suffix + 1; isDelta && i <= suffix + kDeltaDigits; ++i) {
    isDelta = fileName[i] >= '0' && fileName[i] <= '9';
  }
  baseName = isDelta ? fileName.substr(0, suffix) + kDiskExtension : fileName;
}

void ResolveIpAddress(const std::string &hostName, std::string &address) {
  const HOSTENT *host = Ws_gethostbyname(hostName.c_str());
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
    throw HeskSdkException("Could not resolve IP address for " + hostName);
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(host->h_addr_list[0]);
  std::string text;
  for (int32_t i = 0; i < host->h_length; ++i) {
    if (i > 0) {
      text += '.';
    }
    text += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  address = text;
}

void WaitCompletion(const Ref<RpcConnection> &session, const Ref<Oskan::MoRef> &task,
                    Value &result) {
  const Oskan::ManagedType &taskType = Oskan::GetMoType<Qiv::Task>();
  if (!task) {
    Tandrel::ThrowTypeMismatchException(taskType.GetName(), "none");
  }
  Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(taskType, task->GetId(), adapter->GetServerIdentity());
  Ref<Qiv::Task> stub = Oskan::NarrowStub<Qiv::Task>(taskType.CreateStub(ref, adapter));
  Ref<Tandrel::Service::Logger> logger = session->GetLogger();

  bool cancelAsked = false;
  for (;;) {
    Ref<DataObject> info = stub->GetInfo();
    // A missing information reads as an unset state: logged and polled again.
    switch (info ? Qiv::GetTaskState(*info) : Qiv::kTaskStateUnset) {
      case Qiv::kTaskQueued:
      case Qiv::kTaskRunning:
        if (!cancelAsked && IsCancelRequested()) {
          cancelAsked = true;
          CancelTask(*stub, logger);
        }
        break;
      case Qiv::kTaskSuccess:
        result = info->Get("result");
        return;
      case Qiv::kTaskError:
        ThrowTaskError(*info);
      default:
        // Paused as the other states are: a server stuck in such a state is not polled flat out.
        LogInternal(logger, kLogWarning, "WaitCompletion is ignoring an unknown task state.");
        break;
    }
    PauseBeforeNextPoll();
  }
}

bool WaitTask(const Ref<RpcConnection> &session, const Ref<Oskan::MoRef> &task,
              std::string &errorText, Value &result) {
  try {
    WaitCompletion(session, task, result);
  } catch (const Oskan::MethodFaultException &e) {
    ExceptionToMessage(e, errorText);
    return false;
  }
  return true;
}

bool IsFaultToleranceSecondary(const Ref<Qiv::VirtualMachine> &vm) {
  Ref<DataObject> summary = vm->GetSummary();
  Ref<DataObject> config = summary ? FieldObject(*summary, "config") : nullptr;
  if (!config) {
    throw HeskSdkException("Encountered virtual machine without configuration info:" +
                           vm->GetMoRef()->GetId());
  }
  Ref<DataObject> ftInfo = FieldObject(*config, "ftInfo");
  if (!ftInfo) {
    return false;
  }
  // Without a primary's UUID to compare with there is no evidence of being a secondary.
  const Value &uuids = ftInfo->Get("instanceUuids");
  if (uuids.GetKind() != Value::Kind::kArray || uuids.AsArray().empty() ||
      uuids.AsArray().front().GetKind() != Value::Kind::kString) {
    return false;
  }
  return FieldText(*config, "instanceUuid") != uuids.AsArray().front().AsString();
}

void SetTaskPollInterval(int64_t microseconds) {
  taskPollInterval = microseconds;
}

int64_t GetTaskPollInterval() {
  return taskPollInterval;
}

}  // namespace HeskSdkClient
