/*
 * The LUNs of a SAN disk's block map: the record kept for each (its id, taken from the name the
 * management server gives it, and the device handle of its open), and the rules about the
 * hypervisor host that runs a snapshot's virtual machine.
 *
 * A LUN is counted: the map's LUN set and every extent on it hold it. Its handle is 0 while it
 * is not open; the map opens a LUN once and closes it once (TranslationContext::OpenLuns,
 * CloseLuns and the context's destruction).
 */
#pragma once

#include <cstdint>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

class LunInfo : public Tandrel::ObjectImpl {
 public:
  /* A record for the mapping name: "NAA:" names are cut before their first '/'. */
  explicit LunInfo(const std::string &mappingName);

  uint32_t lunOrdinal = 1;
  std::string lunId;
  uint64_t platformHandle = 0;
};

/* The id of a mapping name: a name beginning "NAA:" up to its first '/', any other name whole. */
std::string LunIdOf(const std::string &mappingName);

/* Whether a host of this product and version needs the legacy access mode: "Orbalt Quarl"
 * versions 3.0.0 and 3.0.1, alone or followed by something other than a digit. */
bool IsLegacyHostVersion(const std::string &productName, const std::string &version);

/* Whether the snapshot is a node of the snapshot trees (a "VirtualMachineSnapshotTree" array
 * value) or of their children, at any depth. */
bool SnapshotTreeContains(const Oskan::Value &trees, const Oskan::MoRef &snapshot);

/*
 * The product name and version of the host that runs the virtual machine owning the snapshot
 * (the first machine of the snapshot's UUID whose snapshot trees hold it); both empty when no
 * machine's tree holds it. Server faults and FindVms' failure (no machine) pass on.
 */
void GetSnapshotHost(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                     const Tandrel::Ref<Oskan::MoRef> &snapshot, std::string &productName,
                     std::string &version);
/* Whether the snapshot's host needs the legacy access mode; logs the host found. */
bool IsLegacyHost(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                  const Tandrel::Ref<Oskan::MoRef> &snapshot);
