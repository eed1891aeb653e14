/*
 * The inventory of the simulated management server: the managed objects of a fixture
 * (testbed/fixtures/README.md) with their properties as wire values, the users and extension keys
 * that may log in, and the few operations that change the inventory (snapshot tasks) or search it
 * (the SearchIndex finders).
 *
 * A scripted task (MgmtServer::ScriptTasks) keeps its script and the change its method makes; the
 * change runs at the read that reports "success", so a task that fails or is cancelled leaves the
 * inventory as it was.
 *
 * Not thread-safe: the server holds its lock around every use. Every reference inside the fixture
 * must name an object of the fixture with that type, so a mistyped id fails at load.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mgmtSoap.h"
#include "testbed/mgmtProxy.h"
#include "testbed/mgmtServer.h"

namespace Testbed {

/* The built-in fixture, testbed/fixtures/basic.json, embedded at build time. */
extern const char *const kBasicFixture;

/* Now as an xsd:dateTime text in UTC ("2026-01-02T03:04:05Z"). */
std::string NowDateTime();

struct ManagedObject {
  std::string type;
  std::string id;
  std::vector<std::pair<std::string, Soap::Value>> properties;

  const Soap::Value *Property(const std::string &name) const;
  void SetProperty(const std::string &name, Soap::Value value);
  Soap::Value Ref() const { return Soap::Value::MoRef(type, id); }
};

/* The steps a task's `info` reports on successive reads, and whether it may be cancelled. */
struct TaskScript {
  std::vector<TaskStep> steps;
  bool cancelable = true;
};

/* What CancelTask did: cancelled it, left a finished task, or refused (the fault NotSupported). */
enum class CancelResult { kCancelled, kFinished, kNotCancelable };

struct User {
  std::string password;
  std::string fullName;
};

class Inventory {
 public:
  /* Loads a fixture text; throws std::runtime_error naming what is wrong. */
  explicit Inventory(const std::string &fixtureJson);
  /* Scripted tasks hold completions bound to this inventory. */
  Inventory(const Inventory &) = delete;
  Inventory &operator=(const Inventory &) = delete;

  ManagedObject *Find(const std::string &id);
  /* The object when it exists with that type, else nullptr. */
  ManagedObject *Find(const std::string &type, const std::string &id);

  /* The ServiceInstance's "content". */
  const Soap::Value &GetServiceContent() const;

  std::map<std::string, User> &Users() { return users_; }
  std::set<std::string> &ExtensionKeys() { return extensionKeys_; }

  /*
   * The finders: references of the virtual machines (vmSearch) or hosts that match, in fixture
   * order, limited to those below the datacenter when one is given.
   */
  std::vector<Soap::Value> FindByUuid(const ManagedObject *datacenter, const std::string &uuid,
                                      bool vmSearch, bool instanceUuid);
  std::vector<Soap::Value> FindByIp(const ManagedObject *datacenter, const std::string &ip,
                                    bool vmSearch);
  std::vector<Soap::Value> FindByDatastorePath(const ManagedObject *datacenter,
                                               const std::string &path);

  /* The virtual disks of a machine's configuration, in device order, with their extents. */
  std::vector<VmDisk> VmDisks(const std::string &vmId);

  /*
   * Snapshot tasks; each gives the reference of its Task. Without a script the change is made and
   * the task finished at once; with one, the task follows the script.
   */
  Soap::Value CreateSnapshot(ManagedObject &vm, const std::string &name,
                             const std::string *description, bool memory, bool quiesce,
                             const TaskScript *script);
  Soap::Value RemoveSnapshot(ManagedObject &snapshot, bool removeChildren,
                             const TaskScript *script);
  /*
   * ReconfigVM_Task: applies the VirtualMachineConfigSpec to the machine's config when the task
   * succeeds (an invalid spec ends it in "error" with InvalidArgument), then hands the disks it
   * attached and detached to `applied`.
   */
  using ReconfigureHook = std::function<void(const std::string &vmId,
                                             const std::vector<DiskChange> &changes)>;
  Soap::Value Reconfigure(ManagedObject &vm, const Soap::Value &spec, const TaskScript *script,
                          ReconfigureHook applied);
  /* The backing uuid that a configuration of the inventory gives the datastore path; "" none. */
  std::string DiskUuid(const std::string &datastorePath) const;
  /* The file names of every disk backing of the machines' and snapshots' configurations, each
   * once, with the owning disk's capacity in KB (0 when it has none). */
  std::map<std::string, int64_t> DiskFiles() const;
  /* Called before each read of a task's "info": a scripted task reports its next step. */
  void AdvanceTask(ManagedObject &task);
  /*
   * A queued or running task that is cancelable ends in "error" with RequestCanceled (a scripted
   * one at its next read); one that is not cancelable is refused; any other stays as it is.
   */
  CancelResult CancelTask(ManagedObject &task);

 private:
  ManagedObject &Add(const std::string &type, const std::string &id);
  void Remove(const std::string &id);
  std::string NewId(const std::string &prefix);
  std::vector<ManagedObject *> Candidates(const ManagedObject *datacenter, bool vmSearch);
  /* Sets the task's "result", or its "error" when the change cannot be made. */
  using Completion = std::function<void(Soap::Value &info)>;
  struct ScriptedTask {
    TaskScript script;
    size_t next = 0;   /* the step the next read reports */
    std::string state; /* as the last read reported it; the first step's before any read */
    bool cancelled = false;
    Completion complete;
  };
  Soap::Value StartTask(const std::string &descriptionId, const ManagedObject &entity,
                        const TaskScript *script, Completion complete);
  Soap::Value TakeSnapshot(ManagedObject &vm, const std::string &name,
                           const std::string *description, bool memory, bool quiesce);
  ManagedObject *TreeOwner(const std::string &snapshotId);
  void DropSnapshot(const std::string &snapshotId, bool removeChildren);

  /* In fixture order, then in the order added; the index finds them by id. */
  std::vector<std::unique_ptr<ManagedObject>> objects_;
  std::map<std::string, ManagedObject *> index_;
  std::map<std::string, User> users_;
  std::set<std::string> extensionKeys_;
  /* Scripted tasks that have not ended, by task id. */
  std::map<std::string, ScriptedTask> scripted_;
  uint64_t nextId_ = 1000;
};

}  // namespace Testbed
