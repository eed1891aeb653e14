/*
 * The checks a hot-add makes before it asks the manager for anything: every disk of the source
 * on a SCSI, SATA or NVMe controller, every file of every disk on a datastore the proxy's host
 * mounts, and no disk above 99% of the maximum file size of the proxy's own datastore. They only
 * read the server's view; each refusal is a HeskSdkException with its fixed text, raised at the
 * first offending item (the proxy's datastore first, then the disks in key order).
 */
#pragma once

#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

namespace ZubLib::HotAdd {

/* The datastores of the host that runs the machine, in the host's order. */
void GetReachableDatastores(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                            const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                            std::vector<Tandrel::Ref<Oskan::MoRef>> &datastores);

/*
 * Returns when the source's disks can be hot-added to the proxy, whose configuration file is
 * `proxyConfigPath` ("[datastore] path"); throws otherwise.
 */
void ValidateSourceDisks(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                         const Tandrel::Ref<Qiv::VirtualMachine> &proxy,
                         const std::string &proxyConfigPath,
                         const Tandrel::Ref<Qiv::VirtualMachine> &source,
                         const HeskSdkClient::DiskMap &disks);

}  // namespace ZubLib::HotAdd
