/*
 * Creating, finding and removing a virtual machine's snapshots over a logged-in session, the name
 * filters a search applies, and the snapshot id texts a host hands over ("ssid:<id>" or
 * "any:..."). Everything runs on the caller's thread; log lines go to the session's logger at
 * info. A manager holds a counted reference to its session for as long as it lives.
 *
 * The fields read (docs/soapWireFormat.md lists them for the testbed):
 *   VirtualMachine property "snapshot": VirtualMachineSnapshotInfo (rootSnapshotList, an array of
 *     VirtualMachineSnapshotTree: name, snapshot (the reference), childSnapshotList (an array of
 *     the same)).
 * A task's result and error are read as WaitTask (vmUtil.h) reads them.
 */
#pragma once

#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient::Snapshot {

/* Chooses the snapshot tree nodes (VirtualMachineSnapshotTree data objects) a search returns. */
class Filter : public virtual Tandrel::Object {
 public:
  virtual bool Match(const Oskan::DataObject &node) = 0;
};

/* Nodes named exactly `name` (case-sensitive); the empty name matches every node. */
Tandrel::Ref<Filter> CreateNameFilter(const std::string &name);
/* Nodes whose name begins with `prefix`. */
Tandrel::Ref<Filter> CreateMultiNameFilter(const std::string &prefix);

class Manager : public virtual Tandrel::Object {
 public:
  /*
   * Takes a snapshot and waits for it; `snapshot` gets its reference. A failed task throws
   * HeskSdkException "Snapshot creation failed: <text>"; a task result that is not a reference
   * throws the runtime's TypeMismatchException.
   */
  virtual void Create(const Tandrel::Ref<Qiv::VirtualMachine> &vm, const std::string &name,
                      const std::string &description, bool memory, bool quiesce,
                      Tandrel::Ref<Oskan::MoRef> &snapshot) = 0;
  /*
   * The matching snapshots in pre-order (a snapshot before its children, siblings in the server's
   * order). `snapshots` and, when given, `names` are emptied first and receive each match as it is
   * found, so a failure ("Failed to get Snapshot <name>" for a match without a reference) leaves
   * what was found before it.
   */
  virtual void Find(const Tandrel::Ref<Qiv::VirtualMachine> &vm, const Tandrel::Ref<Filter> &filter,
                    Oskan::DataArray<Oskan::MoRef> &snapshots, std::vector<std::string> *names) = 0;
  /*
   * Removes the snapshot (not its children) and waits for it; a reference that is not a
   * snapshot's throws TypeMismatchException, a failed task "Snapshot remove failed: <text>".
   */
  virtual void Remove(const Tandrel::Ref<Oskan::MoRef> &snapshot) = 0;
};

Tandrel::Ref<Manager> CreateManager(const Tandrel::Ref<RpcConnection> &session);

/*
 * "ssid:<id>" (the kind in any case) gives a snapshot reference with that id, "any:..." gives
 * null; any other text throws HeskSdkException "Unknown snapshot ID: <text>".
 */
void ParseSnapshotId(const std::string &snapshotId, Tandrel::Ref<Oskan::MoRef> &snapshot);

}  // namespace HeskSdkClient::Snapshot
