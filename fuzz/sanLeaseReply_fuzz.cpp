/*
 * A management server's SOAP answer made of the input, read by the disk manager's lease calls
 * through the SOAP stub adapter over a fake user agent (fuzzAgent.h). The first byte picks the
 * call (bits 0-1: AcquireDiskLeaseEx, AcquireDiskLease, QueryDiskBlockMap, AllocateDiskBlocks)
 * and the HTTP status (bit 2: 500 instead of 200); the rest is the body. A call ends with a lease
 * answer or block map, or throws the runtime's exception (a fault as MethodFaultException). The
 * answer's descriptor entries must encode again into a call's request.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzAgent.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"

namespace {

using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Http::kStatusInternalServerError;
using Tandrel::Http::kStatusOK;

Ref<FuzzAgent> agent;
Ref<Qiv::Host::DiskManager> manager;
Ref<Qiv::Host::DiskManager::Lease> lease;
Ref<Oskan::MoRef> snapshot;

void CheckBlockInfo(const Qiv::Host::DiskBlockInfo &info) {
  for (const auto &mapping : info.GetMap()) {
    for (const auto &extent : mapping.GetExtent()) {
      if (extent.readOnly < -1 || extent.readOnly > 1 || extent.lazyZero < -1 ||
          extent.lazyZero > 1) {
        abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Ref<Oskan::StubAdapter> adapter = FuzzAgent_Start(agent);
  manager = FuzzAgent_Stub<Qiv::Host::DiskManager>(adapter, "ha-diskmanager");
  lease = FuzzAgent_Stub<Qiv::Host::DiskManager::Lease>(adapter, "lease-1");
  snapshot = Oskan::MakeMoRef(Oskan::GetMoType("VirtualMachineSnapshot"), "snapshot-1",
                              adapter->GetServerIdentity());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  agent->status = (data[0] & 4) != 0 ? kStatusInternalServerError : kStatusOK;
  agent->body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  try {
    switch (data[0] & 3) {
      case 0:
      case 1: {
        Qiv::Host::DiskManager::LeaseInfo info =
            (data[0] & 3) == 0 ? manager->AcquireLease(snapshot, "[ds1] vm/vm.sprx", true)
                               : manager->AcquireLeaseLegacy(snapshot, "[ds1] vm/vm.sprx");
        CheckBlockInfo(info.blockInfo);
        if (!info.lease) {
          abort();
        }
        // The entries go out again as a call's parameters: encoding them must not fail.
        Oskan::Params params;
        for (const auto &[key, value] : info.GetDdbOption()) {
          params.emplace_back("value", value);
        }
        agent->body.clear();
        agent->sent = 0;
        try {
          lease->Invoke("RenewDiskLease", params);
        } catch (const Tandrel::Exception &) {
          if (agent->sent != 1) {
            abort();  // the request was not made
          }
        }
        break;
      }
      case 2:
        CheckBlockInfo(lease->QueryBlockMap(0, 1 << 20));
        break;
      default:
        CheckBlockInfo(lease->AllocateBlocks(0, 1, true));
        break;
    }
  } catch (const Tandrel::Exception &) {
  }
  return 0;
}
