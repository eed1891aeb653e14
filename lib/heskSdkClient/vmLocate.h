/*
 * Locating a virtual machine for the rest of the system: by its managed-object reference or its
 * BIOS UUID, and as the virtual machine in which this process itself runs. Both search through
 * the virtual machine finder (vmFinder.h) over the whole inventory, without fault-tolerance
 * secondaries, and keep no state of their own; RpcConnection::GetSelfVm keeps the answer of
 * LocateSelfVm for its session.
 *
 * The field read (docs/soapWireFormat.md): VirtualMachine config (VirtualMachineConfigInfo: uuid,
 * the BIOS UUID).
 */
#pragma once

#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient {

/*
 * The virtual machine of the reference (when given), kept only when its BIOS UUID equals the
 * given one (when given, compared exactly); else, with a BIOS UUID, the one virtual machine that
 * has it. `vm` is emptied first and stays empty when nothing is found. A BIOS UUID that several
 * virtual machines share throws HeskSdkException "Non-unique BIOS UUID!"; a virtual machine of
 * the reference without configuration throws HeskSdkException. A missing session stops the
 * process.
 */
void FindVmByMoRefOrUuid(const Tandrel::Ref<RpcConnection> &session, const std::string &moRef,
                         const std::string &biosUuid, Tandrel::Ref<Qiv::VirtualMachine> &vm);

/*
 * The virtual machine whose BIOS UUID is this host's, found by FindVmByMoRefOrUuid; empty when
 * none is, which is not an error. A host without a BIOS UUID, or with one that is not a UUID,
 * throws HeskSdkException.
 */
void LocateSelfVm(const Tandrel::Ref<RpcConnection> &session,
                  Tandrel::Ref<Qiv::VirtualMachine> &vm);

}  // namespace HeskSdkClient
