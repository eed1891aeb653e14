/*
 * The virtual machine finder: turns a specifier (vmFilter.h) into the virtual machines of the
 * management server's inventory that it names, either through the server's search index or by
 * walking the inventory (folderWalker.h) and letting the filter judge each virtual machine, and
 * drops the secondaries of fault-tolerance pairs from what it found.
 *
 * With a cache path, an "ipaddr" search keeps an IP cache file (ipCache.h) that maps the
 * specifier to "uuid:" and the BIOS UUID of the virtual machine last found for it, so that a
 * virtual machine whose address the server no longer reports can still be found. IP cache
 * trouble never fails a search; it is only logged.
 *
 * A finder is used by one thread at a time; log lines go to the session's logger. Failures with a
 * message of their own are HeskSdkException; server faults travel as Oskan::MethodFaultException.
 *
 * The fields read (docs/soapWireFormat.md): VirtualMachine config (VirtualMachineConfigInfo:
 * uuid, the BIOS UUID) for the cache, and what IsFaultToleranceSecondary (vmUtil.h) reads.
 */
#pragma once

#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "heskSdkClient/vmFilter.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient::Search {

/* Virtual machine stubs in the order they were found; duplicates are kept. */
using VmList = std::vector<Tandrel::Ref<Qiv::VirtualMachine>>;

class VmFinder : public virtual Tandrel::Object {
 public:
  /* Makes the filter (or none) the current one. */
  virtual void SetFilter(const Tandrel::Ref<VmFilter> &filter) = 0;
  /* Sets a filter made from the specifier; a bad specifier throws and leaves the finder as it was.
   */
  virtual void SetSpecifier(const std::string &specifier) = 0;
  /*
   * Replaces `found` with the virtual machines the current filter names within `scope` (null:
   * the whole inventory), without the secondaries of fault-tolerance pairs when
   * `skipFtSecondaries`. Nothing found is an empty list, not an error. A filter must be set
   * (none throws HeskSdkException).
   */
  virtual void Find(const Tandrel::Ref<Oskan::MoRef> &scope, bool skipFtSecondaries,
                    VmList &found) = 0;
};

/* A finder on the session; an empty cache path means no IP cache. */
void CreateVmFinder(const Tandrel::Ref<RpcConnection> &connection, const std::string &cachePath,
                    Tandrel::Ref<VmFinder> &finder);

/*
 * The one virtual machine the specifier names, over the whole inventory and without
 * fault-tolerance secondaries; `vmRef` gets its reference. None throws "Could not find virtual
 * machine specified by <specifier>", more than one "Specifier <specifier> matches more than one
 * VM.".
 */
void FindVm(const Tandrel::Ref<RpcConnection> &connection, const std::string &specifier,
            const std::string &cachePath, Tandrel::Ref<Oskan::MoRef> &vmRef);

/* Every virtual machine the specifier names, in found order; none throws as FindVm does. */
void FindVms(const Tandrel::Ref<RpcConnection> &connection, const std::string &specifier,
             const std::string &cachePath, Oskan::DataArray<Oskan::MoRef> &vmRefs);

}  // namespace HeskSdkClient::Search
