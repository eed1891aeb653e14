/* Locating a virtual machine by reference or BIOS UUID, and the one this process runs in. */
#include "heskSdkClient/vmLocate.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmFinder.h"
#include "user/uuid.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::LogInternal;

/* The broken invariants below are reported under the module name the rest of the system uses. */
constexpr const char *kSourcePath = "lib/heskSdkClient/util";

/* The virtual machines the specifier names over the whole inventory, secondaries dropped. */
Search::VmList FindBySpecifier(const Ref<RpcConnection> &session, const std::string &specifier) {
  Ref<Search::VmFinder> finder;
  Search::CreateVmFinder(session, "", finder);
  finder->SetSpecifier(specifier);
  Search::VmList found;
  finder->Find(nullptr, true, found);
  return found;
}

/* The configuration's BIOS UUID; the configuration is server data and may be missing. */
std::string ConfiguredBiosUuid(const Qiv::VirtualMachine &vm) {
  Ref<Oskan::DataObject> config = vm.GetConfig();
  if (!config) {
    throw HeskSdkException("Encountered virtual machine without configuration info:" +
                           vm.GetMoRef()->GetId());
  }
  const Value &uuid = config->Get("uuid");
  return uuid.GetKind() == Value::Kind::kString ? uuid.AsString() : std::string();
}

}  // namespace

void FindVmByMoRefOrUuid(const Ref<RpcConnection> &session, const std::string &moRef,
                         const std::string &biosUuid, Ref<Qiv::VirtualMachine> &vm) {
  if (!session) {
    Tandrel::PanicVerify("conn != 0", kSourcePath, __LINE__);
  }
  vm.Reset();
  if (!moRef.empty()) {
    Search::VmList found = FindBySpecifier(session, "moref:" + moRef);
    if (found.size() > 1) {
      Tandrel::PanicVerify("0", kSourcePath, __LINE__);
    }
    if (found.size() == 1) {
      vm = found.front();
      if (!biosUuid.empty() && ConfiguredBiosUuid(*vm) != biosUuid) {
        vm.Reset();
      }
    }
  }
  if (!vm && !biosUuid.empty()) {
    Search::VmList found = FindBySpecifier(session, "uuid:" + biosUuid);
    if (found.size() > 1) {
      throw HeskSdkException("Non-unique BIOS UUID!");
    }
    if (found.size() == 1) {
      vm = found.front();
    }
  }
}

void LocateSelfVm(const Ref<RpcConnection> &session, Ref<Qiv::VirtualMachine> &vm) {
  std::unique_ptr<char, decltype(&free)> spaced(Uuid_HostUuidText(), &free);
  if (spaced == nullptr || spaced.get()[0] == '\0') {
    throw HeskSdkException("Failed to locate virtual machine: Cannot determine BIOS UUID.");
  }
  char canonical[UUID_HOST_TEXT_SIZE];
  if (Uuid_ToCanonical(spaced.get(), canonical, sizeof canonical) == nullptr) {
    throw HeskSdkException("Failed to locate virtual machine: Invalid BIOS UUID.");
  }
  Ref<Tandrel::Service::Logger> logger = session->GetLogger();
  LogInternal(logger, kLogTrivia, "BIOS UUID obtained: %1", canonical);
  FindVmByMoRefOrUuid(session, "", canonical, vm);
  if (vm) {
    LogInternal(logger, kLogTrivia, "Running in VM: moref:%1", vm->GetMoRef()->GetId());
  } else {
    LogInternal(logger, kLogTrivia, "Could not find virtual machine.");
  }
}

}  // namespace HeskSdkClient
