/*
 * The hot-add manager: its creation and shutdown, the queue and the thread "HotAddMgrLoop", the
 * cross-process instance lock, the processing of a batch, the proxy's reconfiguration and the
 * allocation of target slots. The guest-side device work is in hotAddDevices.cpp.
 */
#include "zubLib/hotAddMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "file/fileIO.h"
#include "file/fileLock.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "misc/appData.h"
#include "scsiEnum/scsiEnum.h"
#include "string/str.h"
#include "win32/win32Wmi.h"
#include "win32/winCrt.h"
#include "zubLib/diskOperator.h"
#include "zubLib/hostFaults.h"
#include "zubLib/hotAddInt.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;

const Oskan::Type kConfigSpecType("VirtualMachineConfigSpec", &Oskan::kDataObjectType);
const Oskan::Type kDeviceSpecType("VirtualDeviceConfigSpec", &Oskan::kDataObjectType);
const Oskan::Type kConnectInfoType("VirtualDeviceConnectInfo", &Oskan::kDataObjectType);
const Oskan::Type kOptionValueType("OptionValue", &Oskan::kDataObjectType);
const Oskan::Type kBackingSpecType("VirtualDeviceConfigSpecBackingSpec", &Oskan::kDataObjectType);
const Oskan::Type kCryptoRegisterType("CryptoSpecRegister", &Oskan::kDataObjectType);

namespace {

constexpr int64_t kPollMicros = 100000;
constexpr int64_t kAttemptMicros = 5000000;
constexpr uint32_t kLockWaitMs = 5000;
/* Taken by the front end's exit alone, with no other lock held. */
constexpr MX_Rank kDestroyLockRank = 0;

std::mutex sleepMutex;
std::function<void(int64_t)> sleepOverride;

/* Process-wide state of the manager's creation and shutdown. */
std::atomic<int32_t> creationState{0};
// Set once the manager and the lock file's path have been dealt with, and never reset. After
// DestroyHotAddMgr a null `singleton` tells that the manager is gone.
std::atomic<bool> ready{false};
std::atomic<HotAddMgr *> singleton{nullptr};
std::atomic<bool> stopFlag{false};
std::mutex lockPathMutex;
std::string lockFilePath;
std::atomic<MXUserRWLock *> destroyLock{nullptr};

const char *ModeName(bool parallel) {
  return parallel ? "parallel" : "serial";
}

std::string FaultMessage(const std::exception &error) {
  return error.what();
}

// Exceptions that carry no fault type give false. ProcessItems turns a true result into
// kFaultHostCommunication on the requesters.
bool IsHostCommunicationFault(const std::exception &error) {
  const Oskan::Type *type = Oskan::FaultTypeOf(error);
  return type != nullptr &&
         (type->IsA(Oskan::Fault::HostCommunication) || type->IsA(Oskan::Fault::HostNotConnected) ||
          type->IsA(Oskan::Fault::HostNotReachable));
}

}  // namespace

/* ---- Shared helpers ------------------------------------------------------------------------ */

bool IsOfKind(const Oskan::Type &type, std::string_view name) {
  for (const Oskan::Type *at = &type; at != nullptr; at = at->GetParent()) {
    if (name == at->GetName()) {
      return true;
    }
  }
  return false;
}

std::optional<int32_t> OptionalInt(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  if (value.GetKind() != Value::Kind::kInt) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value.AsInt());
}

Ref<DataObject> FieldObject(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.GetKind() == Value::Kind::kObject ? value.AsObject() : Ref<DataObject>();
}

namespace {
// Recurses through DeepCopy for objects, so the object graph must have no cycles. Null objects and
// plain values are returned as they are.
Value CopyValue(const Value &value) {
  switch (value.GetKind()) {
    case Value::Kind::kObject:
      return value.AsObject() ? Value(DeepCopy(*value.AsObject())) : value;
    case Value::Kind::kArray: {
      std::vector<Value> items;
      for (const Value &item : value.AsArray()) {
        items.push_back(CopyValue(item));
      }
      return Value(std::move(items));
    }
    default:
      return value;
  }
}
}  // namespace

Ref<DataObject> DeepCopy(const DataObject &object) {
  Ref<DataObject> copy = Tandrel::MakeRef<DataObject>(object.GetType());
  for (const auto &[field, value] : object.GetFields()) {
    copy->Set(field, CopyValue(value));
  }
  return copy;
}

// Only the listed kinds are asked; a backing of another kind gives null even if it has a field
// "parent".
Ref<DataObject> ParentBackingOf(const DataObject &backing) {
  for (const char *kind : {"VirtualDiskSparseVer1BackingInfo", "VirtualDiskSparseVer2BackingInfo",
                           "VirtualDiskFlatVer1BackingInfo", "VirtualDiskFlatVer2BackingInfo",
                           "VirtualDiskRawDiskMappingVer1BackingInfo"}) {
    if (IsOfKind(backing.GetType(), kind)) {
      return FieldObject(backing, "parent");
    }
  }
  return nullptr;
}

bool IsFileBacking(const DataObject &backing) {
  for (const char *kind : {"VirtualDeviceFileBackingInfo", "VirtualDiskSparseVer1BackingInfo",
                           "VirtualDiskSparseVer2BackingInfo", "VirtualDiskFlatVer1BackingInfo",
                           "VirtualDiskFlatVer2BackingInfo", "VirtualDiskRawDiskMappingVer1BackingInfo",
                           "VirtualDiskSeSparseBackingInfo"}) {
    if (IsOfKind(backing.GetType(), kind)) {
      return true;
    }
  }
  return false;
}

bool HasBackingUuid(const DataObject &backing) {
  for (const char *kind :
       {"VirtualDiskSparseVer2BackingInfo", "VirtualDiskFlatVer2BackingInfo",
        "VirtualDiskRawDiskVer2BackingInfo", "VirtualDiskRawDiskMappingVer1BackingInfo",
        "VirtualDiskSeSparseBackingInfo"}) {
    if (IsOfKind(backing.GetType(), kind)) {
      return true;
    }
  }
  return false;
}

// A missing device, backing or name gives an empty string. This name is what ties a change to its
// HotAddDiskRecord throughout the batch.
std::string ChangeFileName(const DataObject &change) {
  Ref<DataObject> device = FieldObject(change, "device");
  Ref<DataObject> backing = device ? FieldObject(*device, "backing") : Ref<DataObject>();
  const Value &name = backing ? backing->Get("fileName") : Value();
  return name.GetKind() == Value::Kind::kString ? name.AsString() : std::string();
}

// Anything but the string "add" is false, an unset operation included, and ManagerLoop then treats
// the item as a removal.
bool IsAddChange(const DataObject &change) {
  const Value &operation = change.Get("operation");
  return operation.GetKind() == Value::Kind::kString && operation.AsString() == "add";
}

void HotAdd_Sleep(int64_t microseconds) {
  std::function<void(int64_t)> sleep;
  {
    // The function is copied out under the lock and called without it, so a long sleep does not
    // block HotAdd_SetSleep or other sleepers.
    std::lock_guard<std::mutex> hold(sleepMutex);
    sleep = sleepOverride;
  }
  if (sleep) {
    sleep(microseconds);
  } else {
    Tandrel::System::GetThisThread()->Sleep(microseconds);
  }
}

void HotAdd_SetSleep(std::function<void(int64_t)> sleep) {
  std::lock_guard<std::mutex> hold(sleepMutex);
  sleepOverride = std::move(sleep);
}

/* ---- Requesters ---------------------------------------------------------------------------- */

void HotAddRequester::PostResult(bool success, const std::string &message) {
  // Flag and text are written under the lock that WaitForResult holds while testing, so a woken
  // requester sees them complete.
  Lock();
  success_ = success;
  message_ = message;
  completed_ = true;
  Signal();
  Unlock();
}

void HotAddRequester::SetFaultFlag(uint32_t bit) {
  Lock();
  faultFlags_ |= bit;
  Unlock();
}

uint32_t HotAddRequester::GetFaultFlags() {
  Lock();
  uint32_t flags = faultFlags_;
  Unlock();
  return flags;
}

void HotAddRequester::ClearResult() {
  // Needed before a requester is used again; otherwise WaitForResult would return at once because
  // of the former answer. The fault flags are not reset here.
  Lock();
  completed_ = false;
  Unlock();
}

void HotAddRequester::WaitForResult() {
  Lock();
  // The loop covers a result posted before the wait as well as wake-ups without a result. There is
  // no time limit, so whoever takes an item from the queue has to answer it, also on failure.
  while (!completed_) {
    Wait();
  }
  Unlock();
}

/* ---- Creation and shutdown ----------------------------------------------------------------- */

HotAddMgr::HotAddMgr(const Ref<RpcConnection> &connection, bool parallel) : parallel_(parallel) {
  // Comes first because it sets the logger used below. It throws when the connection finds no
  // virtual machine for this process, and then no manager comes into being.
  BindConnection(connection);
  LogInternal(logger_, 16, "HotAddMgr was instantiated in %1 mode.", ModeName(parallel_));
}

HotAddMgr::~HotAddMgr() {
  if (lockToken_ != nullptr) {
    ReleaseInstanceLock();
  }
  Shutdown();
}

Ref<Tandrel::Service::Logger> HotAddMgr::Logger() const {
  return logger_;
}

void HotAddMgr::BindConnection(const Ref<RpcConnection> &connection) {
  connection_ = connection;
  logger_ = connection->GetLogger();
  Ref<Qiv::VirtualMachine> self;
  connection->GetSelfVm(self);
  if (!self) {
    throw HeskSdkException("Not running in a Virtual Machine managed by " + connection->GetHost() +
                           ".");
  }
  proxyVm_ = self;
}

// The proxy's settings come first: if they cannot be made, no thread is started. The thread's
// function holds a reference, so the manager stays alive for the loop until JoinLoop drops the
// thread object.
void HotAddMgr::StartLoop() {
  AllowDuplicateUuids();
  Ref<HotAddMgr> self(this);
  try {
    Tandrel::Service::GetApp()->GetWorkerPool()->StartThread([self] { self->ManagerLoop(); },
                                                             "HotAddMgrLoop", thread_);
  } catch (const std::exception &) {
    throw HeskSdkException("failed to launch thread");
  }
}

// The first caller creates the manager; later callers get the same one, and their connection and
// mode are not used. No reference is added for the caller, so the pointer must not be used after
// DestroyHotAddMgr.
HotAddMgr *GetHotAddMgr(const Ref<RpcConnection> &connection, bool parallel) {
  int32_t expected = 0;
  if (!creationState.compare_exchange_strong(expected, 1)) {
    // A failed exchange has put the current state into `expected`; 1 means that another caller has
    // claimed the creation.
    if (expected != 1 || stopFlag) {
      throw HeskSdkException("HotAddMgr failed to init");
    }
    while (!ready) {
      HotAdd_Sleep(kPollMicros);
      // State 0 again means that the creating thread failed. The waiters then fail too and do not
      // try themselves.
      if (creationState != 1) {
        throw HeskSdkException("HotAddMgr failed to init");
      }
    }
    HotAddMgr *manager = singleton;
    if (manager == nullptr) {
      // Destroyed: no manager is made again in this process.
      throw HeskSdkException("HotAddMgr failed to init");
    }
    return manager;
  }
  HotAddMgr *manager = nullptr;
  try {
    manager = new HotAddMgr(connection, parallel);
    // This reference belongs to `singleton`, and DestroyHotAddMgr gives it back. It is taken
    // before StartLoop, whose own temporary reference could otherwise be the last.
    manager->IncRef();
    singleton = manager;
    manager->StartLoop();
  } catch (const std::exception &error) {
    // creationState is reset last, so a new try can begin only after this manager has been given
    // up. `manager` is still null when the constructor threw.
    singleton = nullptr;
    if (manager != nullptr) {
      manager->DecRef();
    }
    creationState = 0;
    throw HeskSdkException(std::string("Failed to init HotAddMgr: ") + error.what());
  }
  {
    // The path is settled before `ready` lets other callers in, because AcquireInstanceLock reads
    // it for a batch. The file is opened and closed without writing anything; a failure to open it
    // does not stop the creation.
    std::lock_guard<std::mutex> hold(lockPathMutex);
    if (lockFilePath.empty()) {
      char *path = AppData_CommonFilePath("hotAddLock.dat");
      if (path != nullptr) {
        lockFilePath = path;
        free(path);
        FileIODesc file;
        FileIO_ResetDesc(&file);
        if (FileIO_OpenPath(&file, lockFilePath.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE_EMPTY) == FILEIO_SUCCESS) {
          FileIO_CloseDesc(&file);
        }
      }
    }
  }
  ready = true;
  return manager;
}

std::string HotAddLockPath() {
  std::lock_guard<std::mutex> hold(lockPathMutex);
  return lockFilePath;
}

void HotAddMgr::JoinLoop() {
  // Shutdown has to come first, or Join waits for a loop that does not end. The loop's own thread
  // must not call this.
  if (thread_) {
    thread_->Join();
    // The thread's call holds the manager: dropping the thread breaks that circle.
    thread_.Reset();
  }
}

void HotAddMgr::Enqueue(const HotAddItem &item) {
  // In serial mode an item waits until the queue is empty, so at most one is queued while another
  // is in work. The last test and the push happen under one hold of the lock, so two waiting
  // callers cannot both slip in. In parallel mode items pile up and the loop takes them as one
  // batch.
  Lock();
  while (!stopped_ && !parallel_ && !queue_.empty()) {
    Unlock();
    HotAdd_Sleep(kPollMicros);
    Lock();
  }
  // After the wait: the loop may have ended meanwhile, and then nobody would take the item.
  if (stopped_) {
    Unlock();
    item.requester->PostResult(false, "HotAddMgr failed to init");
    return;
  }
  queue_.push_back(item);
  Signal();
  Unlock();
}

void HotAddMgr::Shutdown() {
  Lock();
  // A second call does nothing, so the destructor may call this after DestroyHotAddMgr did. The
  // function does not wait for the loop's end; that is left to JoinLoop.
  if (stopped_) {
    Unlock();
    return;
  }
  stopped_ = true;
  Unlock();
  Signal();
  HotAdd_Sleep(kPollMicros);
}

void DestroyHotAddMgr() {
  MXUserRWLock *lock =
      MXUser_CreateSingletonRWLock(&destroyLock, "hotAddMgrLock", kDestroyLockRank);
  MXUser_AcquireForWrite(lock);
  // The flag rises before the pointer is taken, so new callers of GetHotAddMgr are turned away.
  // The exchange hands the manager to one call only; a repeated call finds null.
  stopFlag = true;
  HotAddMgr *manager = singleton.exchange(nullptr);
  if (manager != nullptr) {
    manager->Shutdown();
    // The loop finishes its batch and ends; then nothing uses the manager any more.
    manager->JoinLoop();
    manager->DecRef();
  }
  MXUser_ReleaseRWLock(lock);
}

/* ---- The loop ------------------------------------------------------------------------------ */

void HotAddMgr::FailItems(std::vector<HotAddItem> &list, bool success, const std::string &message) {
  // Also reports success, as at the end of ProcessItems. An item leaves the list before its
  // requester is answered, so a later failure of the batch cannot answer it twice.
  while (!list.empty()) {
    HotAddItem item = list.front();
    list.erase(list.begin());
    item.requester->PostResult(success, message);
  }
}

void HotAddMgr::ManagerLoop() {
  LogInternal(logger_, 16, "The HotAddMgr::ManagerLoop has started.");
  bool comReady = false;
  try {
    // COM is set up for this thread, and CoUninitialize matches it at the end. If this fails, the
    // loop does no work but still goes on to answer what is queued and to refuse new items.
    HotAddWin32::InitializeCom(logger_);
    comReady = true;
  } catch (const std::exception &error) {
    LogInternal(logger_, 4, "%1", error.what());
  }
  for (;;) {
    Lock();
    while (comReady && !stopped_ && queue_.empty()) {
      Wait();
    }
    if (!comReady || stopped_) {
      // Nobody will process what is still queued: every requester gets its answer.
      std::vector<HotAddItem> left = std::move(queue_);
      // A moved-from vector has no specified content, hence the clear. Setting `stopped_` under
      // the same lock makes Enqueue refuse later items, so none is left without an answer.
      queue_.clear();
      stopped_ = true;
      Unlock();
      FailItems(left, false, "HotAddMgr is not running");
      break;
    }
    // Serial mode takes one item, parallel mode the whole queue. An item is sorted by its first
    // change alone, so its changes have to share one operation; an item without changes lands
    // among the removals.
    do {
      HotAddItem item = queue_.front();
      queue_.erase(queue_.begin());
      bool adding = !item.changes.empty() && IsAddChange(*item.changes.front());
      (adding ? addList_ : removeList_).push_back(item);
    } while (parallel_ && !queue_.empty());
    Unlock();

    LogInternal(logger_, 16, "HotAdd::ManagerLoop: processing %1 VMs in %2 mode.",
                removeList_.size() + addList_.size(), ModeName(parallel_));
    try {
      // Held for the whole batch, so managers in other processes that use the same lock do not
      // change slots meanwhile. Removals go first, and the add pass reads the controllers anew, so
      // slots just freed can be used again.
      AcquireInstanceLock();
      if (!removeList_.empty()) {
        ProcessItems(removeList_, false);
      }
      if (!addList_.empty()) {
        ProcessItems(addList_, true);
      }
    } catch (const std::exception &error) {
      LogInternal(logger_, 4, "HotAdd ManagerLoop caught an exception");
      // The cause, for whoever reads the log; the requesters get the line above.
      LogInternal(logger_, 8, "HotAdd ManagerLoop: %1", error.what());
      // Items answered before the exception are no longer in the lists, so this reaches just the
      // rest and leaves both lists empty for the next round.
      FailItems(removeList_, false, "HotAdd ManagerLoop caught an exception");
      FailItems(addList_, false, "HotAdd ManagerLoop caught an exception");
    } catch (...) {
      LogInternal(logger_, 4, "HotAdd ManagerLoop caught an exception");
      FailItems(removeList_, false, "HotAdd ManagerLoop caught an exception");
      FailItems(addList_, false, "HotAdd ManagerLoop caught an exception");
    }
    // Also reached when AcquireInstanceLock threw; the token is null then and the call only writes
    // a log line.
    ReleaseInstanceLock();
  }
  if (comReady) {
    CoUninitialize();
  }
}

/* ---- The instance lock --------------------------------------------------------------------- */

void HotAddMgr::AcquireInstanceLock() {
  if (lockToken_ != nullptr) {
    Tandrel::PanicVerify("lockToken_ == NULL", "lib/zubLib/hotAddMgr", __LINE__);
  }
  const std::string path = HotAddLockPath();
  // Time-outs and errors are counted apart. Time-outs, with err 0, go on without limit and are
  // logged at waits 0, 10, 20; errors end the attempt at the third, after two pauses of five
  // seconds.
  int waits = 0;
  int errorAttempt = 1;
  for (;;) {
    int err = 0;
    lockToken_ = FileLock_Acquire(path.c_str(), false, kLockWaitMs, &err, nullptr);
    if (lockToken_ != nullptr) {
      LogInternal(logger_, 16, "Successfully obtained instance lock");
      return;
    }
    HeskSdkClient::CheckCancel();
    if (err != 0) {
      LogInternal(logger_, 4, "Error acquiring instance lock.%1 time(s)", errorAttempt);
      if (errorAttempt == 3) {
        throw HeskSdkException("Error acquiring instance lock!");
      }
      errorAttempt++;
      HotAdd_Sleep(kAttemptMicros);
    } else {
      if (waits % 10 == 0) {
        LogInternal(logger_, 16, "Waiting for instance lock");
      }
      waits++;
    }
  }
}

void HotAddMgr::ReleaseInstanceLock() {
  if (lockToken_ == nullptr) {
    LogInternal(logger_, 4, "ReleaseInstanceLock: Called with _lockToken == NULL");
    return;
  }
  FileLock_Release(lockToken_, nullptr, nullptr);
  lockToken_ = nullptr;
}

/* ---- Reconfiguration ----------------------------------------------------------------------- */

void HotAddMgr::Reconfigure(const Ref<Qiv::VirtualMachine> &vm, const Ref<DataObject> &spec) {
  for (int attempt = 0;;) {
    try {
      // The call only starts a task; WaitCompletion follows it to its end over `connection_`, so
      // `vm` should come from that connection.
      Value task = vm->Invoke("ReconfigVM_Task", {{"spec", Value(spec)}});
      Value result;
      HeskSdkClient::WaitCompletion(connection_, task.AsMoRef(), result);
      return;
    } catch (const Oskan::MethodFaultException &fault) {
      const std::string text =
          std::string("qiv.fault.") + fault.GetFault()->GetType().GetName() + ": " + fault.what();
      LogInternal(logger_, 4,
                  "Reconfigure attempt failed for VM \"%1\" with Oskan::MethodFault::Exception "
                  "(\"%2\")",
                  vm->GetMoRef()->GetId(), text);
      // 22 is the length of the prefix: 10 characters of "qiv.fault." and 12 of "InvalidState".
      // Only such faults are tried again; others go to the caller at once, and the bare throw
      // keeps their type so that ProcessItems can classify them.
      if (text.compare(0, 22, "qiv.fault.InvalidState") != 0) {
        throw;
      }
      LogInternal(logger_, 4, "Reconfigure attempt %1 failed", attempt);
      attempt++;
      HotAdd_Sleep(kAttemptMicros);
      // Reached after ten failures, numbered 0 to 9 in the log, and about 50 seconds of pauses;
      // the last fault is passed on.
      if (attempt == 10) {
        throw;
      }
    } catch (...) {
      LogInternal(logger_, 4, "Reconfigure attempt failed for VM \"%1\" with exception",
                  vm->GetMoRef()->GetId());
      throw;
    }
  }
}

void HotAddMgr::AllowDuplicateUuids() {
  Ref<DataObject> config = proxyVm_->GetConfig();
  bool allowDup = false;
  bool enableUuid = false;
  const Value &extra = config ? config->Get("extraConfig") : Value();
  if (extra.GetKind() == Value::Kind::kArray) {
    for (const Value &option : extra.AsArray()) {
      if (option.GetKind() != Value::Kind::kObject || !option.AsObject()) {
        continue;
      }
      const Value &key = option.AsObject()->Get("key");
      const Value &value = option.AsObject()->Get("value");
      bool isTrue = value.IsSet() && WinCrt_strnicmp(value.AsString().c_str(), "true", 4) == 0;
      if (key.GetKind() != Value::Kind::kString) {
        continue;
      }
      if (key.AsString() == "disk.AllowDupUUID" && isTrue) {
        allowDup = true;
      } else if (key.AsString() == "disk.EnableUUID" && isTrue) {
        enableUuid = true;
      }
    }
  }
  // With both options on, the proxy is not touched. If only disk.EnableUUID is true, the spec
  // carries just disk.AllowDupUUID; without a readable config it carries both.
  if (allowDup && enableUuid) {
    return;
  }
  std::vector<Value> options;
  auto addOption = [&options](const char *key) {
    Ref<DataObject> option = Tandrel::MakeRef<DataObject>(kOptionValueType);
    option->Set("key", Value(key));
    option->Set("value", Value("TRUE"));
    options.emplace_back(option);
  };
  if (!allowDup) {
    addOption("disk.AllowDupUUID");
  }
  if (!enableUuid) {
    addOption("disk.EnableUUID");
  }
  Ref<DataObject> spec = Tandrel::MakeRef<DataObject>(kConfigSpecType);
  spec->Set("extraConfig", Value(std::move(options)));
  try {
    Reconfigure(proxyVm_, spec);
    LogInternal(logger_, 32, "Proxy reconfigured to accept disks with duplicate UUIDs.");
  } catch (const Oskan::MethodFaultException &fault) {
    LogInternal(logger_, 32,
                "Proxy reconfigured to accept disks with duplicate UUIDs failed for VM %1 "
                "(\"%2\")",
                proxyVm_->GetMoRef()->GetId(), fault.what());
    throw HeskSdkException(std::string("Failed to reconfigure proxy: ") + fault.what());
  } catch (...) {
    LogInternal(logger_, 32,
                "Proxy reconfigured to accept disks with duplicate UUIDs failed for VM %1",
                proxyVm_->GetMoRef()->GetId());
    throw HeskSdkException("Failed to reconfigure proxy: <generic exception>");
  }
}

bool HotAddMgr::AllocateTarget(ControllerMap &map, Ref<Hba> &controller, int32_t &target) {
  // Takes the lowest free target of the first usable controller that has one. With mask 129,
  // targets 0 and 7 are taken and the result is 1. The target is marked at once, so the next disk
  // of the batch gets another; the mark lasts until GetControllers builds the map anew. Without a
  // free target the outputs stay as they were.
  for (auto &[key, hba] : map) {
    if (!hba->IsUsable() ||
        (hba->GetBusType() == SCSI_ENUM_BUS_SCSI && HotAdd_HostFaultEnabled(kHostFaultSataOnly))) {
      continue;
    }
    for (int32_t t = 0; t < hba->GetTargetCount(); t++) {
      if (!hba->IsTargetUsed(t)) {
        hba->MarkTargetUsed(t);
        controller = hba;
        target = t;
        return true;
      }
    }
  }
  return false;
}

/* ---- A batch ------------------------------------------------------------------------------- */

int32_t TemporaryDeviceKey(int32_t controllerKey, int32_t target, std::vector<int32_t> &taken) {
  // Controller 1000 with target 1 gives -1101, and so does controller 1001 with target 0; the
  // second one moves on to -1102. `taken` has to cover one whole spec, so that no two new devices
  // in it share a key.
  int32_t key = -100 - controllerKey - target;
  while (std::find(taken.begin(), taken.end(), key) != taken.end()) {
    key--;
  }
  taken.push_back(key);
  return key;
}

// Handles a list of only adds or only removals: it allocates slots for adds, prepares the guest,
// reconfigures the proxy once and then checks the guest. Items leave the list as their requesters
// are answered. The list must not be empty on entry, and the first requester's connection serves
// the whole batch.
void HotAddMgr::ProcessItems(std::vector<HotAddItem> &list, bool adding) {
  HotAdd_Sleep(kAttemptMicros);
  const Ref<RpcConnection> &requesterConnection = list.front().requester->GetConnection();
  if (requesterConnection.Get() != connection_.Get()) {
    BindConnection(requesterConnection);
  }
  GetControllers(proxyVm_, controllers_);
  Ref<DataObject> spec = Tandrel::MakeRef<DataObject>(kConfigSpecType);
  std::vector<Value> deviceChanges;
  std::vector<int32_t> takenKeys;

  bool allocationFailed = false;
  // The index moves on only for items that stay, because erase shifts the next one into place. The
  // answer is posted before the erase, which invalidates `item`.
  for (size_t i = 0; i < list.size();) {
    HotAddItem &item = list[i];
    // After one failed allocation the rest of the list is refused too, without looking for slots;
    // items placed earlier still go ahead.
    if (allocationFailed) {
      item.requester->PostResult(false, "Failed to allocate SCSI target ID");
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    bool failed = false;
    for (const Ref<DataObject> &change : item.changes) {
      const std::string fileName = ChangeFileName(*change);
      if (!adding) {
        for (const HotAddDiskRecord &record : *item.records) {
          if (record.diskPath == fileName) {
            LogInternal(logger_, 32, "HotAddMgr::ProcessItems: Hot-removing disk %1 at SCSI %2:%3",
                        fileName, record.guestBus, record.target);
          }
        }
        continue;
      }
      Ref<Hba> hba;
      int32_t target = -1;
      if (!AllocateTarget(controllers_, hba, target)) {
        failed = true;
        break;
      }
      int32_t guestBus = -1;
      int32_t guestTarget = -1;
      hba->GetGuestAddress(target, guestBus, guestTarget);
      const DataObject &controller = *hba->GetController();
      const int32_t controllerKey = OptionalInt(controller, "key").value_or(-1);
      LogInternal(logger_, 32,
                  "HotAddMgr::ProcessItems: Hot-adding disk %1 at SCSI %2 (%3) guest %4", fileName,
                  std::to_string(OptionalInt(controller, "busNumber").value_or(-1)) + ":" +
                      std::to_string(target),
                  std::to_string(controllerKey) + ":" + std::to_string(target),
                  std::to_string(guestBus) + ":" + std::to_string(guestTarget));
      // `device` is the object inside the change, so the values set here reach the spec when the
      // change is added below. An add change must therefore carry a device.
      Ref<DataObject> device = FieldObject(*change, "device");
      device->Set("controllerKey", Value(controllerKey));
      device->Set("unitNumber", Value(target));
      device->Set("key", Value(TemporaryDeviceKey(controllerKey, target, takenKeys)));
      for (HotAddDiskRecord &record : *item.records) {
        if (record.diskPath == fileName) {
          record.guestBus = guestBus;
          record.target = guestTarget;
          record.controller = hba;
          record.controllerKey = controllerKey;
          LogInternal(logger_, 32,
                      "ProcessItems[update]: dstMap = key: %1, target: %2, adapter: %3, name: %4",
                      controllerKey, guestTarget, guestBus, fileName);
        }
      }
    }
    if (failed) {
      item.requester->PostResult(false, "Failed to allocate SCSI target ID.");
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      allocationFailed = true;
      continue;
    }
    i++;
  }
  if (list.empty()) {
    return;
  }
  // The changes of all remaining items go into one spec, so the proxy's task succeeds or fails for
  // them as a whole.
  for (const HotAddItem &item : list) {
    for (const Ref<DataObject> &change : item.changes) {
      deviceChanges.emplace_back(change);
    }
  }
  spec->Set("deviceChange", Value(std::move(deviceChanges)));

  struct ListHolder {
    ScsiEnumDiskEntry *list = nullptr;
    ~ListHolder() { ScsiEnum_FreeDiskEntries(list); }
  } earlier;
  if (adding) {
    // The config showed these slots as free, but the guest may still hold an old device there,
    // which this call tries to release. The snapshot comes after that and before the
    // reconfiguration; taken later, it could contain the new disks, and GetNewAddedDisks would not
    // report them.
    if (!RefreshDevices(list, false, nullptr)) {
      FailItems(list, false, "Device already exists at SCSI slot.");
      return;
    }
    earlier.list = BuildDiskList();
  } else {
    ReleaseDevices(list);
  }

  try {
    Reconfigure(proxyVm_, spec);
  } catch (const Oskan::MethodFaultException &fault) {
    std::string message =
        adding ? "Failed to hot-add SCSI targets: " : "Failed to hot-remove SCSI targets: ";
    message += "Oskan::MethodFault::Exception: " + FaultMessage(fault);
    if (IsHostCommunicationFault(fault)) {
      // Set before FailItems wakes the requesters, so that they see the flag along with the
      // failure.
      for (const HotAddItem &item : list) {
        item.requester->SetFaultFlag(kFaultHostCommunication);
      }
    }
    FailItems(list, false, message);
    return;
  } catch (...) {
    FailItems(list, false,
              adding ? "Failed to hot-add SCSI targets: exception caught"
                     : "Failed to hot-remove SCSI targets: exception caught");
    return;
  }
  LogInternal(logger_, 32, "Reconfigured proxy to %1 disks", adding ? "add" : "remove");

  if (!RefreshDevices(list, adding, earlier.list)) {
    FailItems(list, false, "Could not locate device nodes for new disks.");
    return;
  }
  // A false result fails the whole batch. The first item with one of the two flags chooses the
  // message, and within an item the health flag goes before the offline flag; without either the
  // general text remains.
  if (adding && !CheckDeviceStates(list)) {
    std::string message = "The device nodes found are not suitable for use";
    for (const HotAddItem &item : list) {
      const uint32_t flags = item.requester->GetFaultFlags();
      if ((flags & kFaultNotHealthy) != 0) {
        message = "The device nodes found are not healthy for read/write";
        break;
      }
      if ((flags & kFaultNotOffline) != 0) {
        message = "The device nodes found are not offline for read/write";
        break;
      }
    }
    FailItems(list, false, message);
    return;
  }
  FailItems(list, true, "");
}

}  // namespace ZubLib::HotAdd
