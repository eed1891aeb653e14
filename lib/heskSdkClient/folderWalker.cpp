/* The inventory walker and the datacenter locator. */
#include "heskSdkClient/folderWalker.h"

#include <utility>

#include "heskSdkClient/heskSdkCancel.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient::Walker {

namespace {

using Oskan::MoRef;
using Tandrel::Ref;
using Tandrel::Service::kLogVerbose;
using Tandrel::Service::LogInternal;

bool IsOfType(const MoRef &ref, const Oskan::ManagedType &type) {
  return ref.GetType().IsA(type);
}

}  // namespace

FolderWalker::FolderWalker(Ref<RpcConnection> connection, uint32_t walkFlags, Ref<MoRef> start)
    : connection_(std::move(connection)),
      walkFlags_(walkFlags),
      logger_(connection_->GetLogger()),
      start_(std::move(start)) {}

bool FolderWalker::ShouldWalkDatacenter(const Ref<MoRef> &) {
  return true;
}

bool FolderWalker::ShouldWalkComputeResource(const Ref<MoRef> &) {
  return true;
}

bool FolderWalker::ShouldWalkResourcePool(const Ref<MoRef> &) {
  return true;
}

void FolderWalker::Walk(bool stop) {
  stop_ = stop;
  if (!start_) {
    start_ = connection_->GetServiceInstance()->RetrieveContent()->GetMoRef("rootFolder");
  }
  if (VisitStops(start_)) {
    return;
  }
  if (ShouldWalkFolder(start_)) {
    WalkFolder(start_);
  }
}

bool FolderWalker::VisitStops(const Ref<MoRef> &entity) {
  return Visit(entity) && stop_;
}

void FolderWalker::WalkFolder(const Ref<MoRef> &folder) {
  CheckCancel();
  Ref<Qiv::Folder> stub = MakeStubAs<Qiv::Folder>(connection_, folder->GetId());
  for (const Ref<MoRef> &child : stub->GetChildEntity()) {
    if (VisitStops(child)) {
      return;
    }
    if (IsOfType(*child, Qiv::Folder::kType)) {
      if (ShouldWalkFolder(child)) {
        WalkFolder(child);
      }
    } else if (IsOfType(*child, Qiv::Datacenter::kType)) {
      if (ShouldWalkDatacenter(child)) {
        WalkDatacenter(child);
      }
    } else if (IsOfType(*child, Qiv::ComputeResource::kType)) {
      if (ShouldWalkComputeResource(child)) {
        WalkComputeResource(child);
      }
    } else if (IsOfType(*child, Qiv::ResourcePool::kType)) {
      if (ShouldWalkResourcePool(child)) {
        WalkResourcePool(child);
      }
    }
  }
}

void FolderWalker::WalkDatacenter(const Ref<MoRef> &datacenter) {
  CheckCancel();
  Ref<Qiv::Datacenter> stub = MakeStubAs<Qiv::Datacenter>(connection_, datacenter->GetId());
  Ref<MoRef> vmFolder = stub->GetVmFolder();
  Ref<MoRef> hostFolder = stub->GetHostFolder();
  // A datacenter that names no such folder simply has nothing there to visit or walk.
  if (vmFolder && VisitStops(vmFolder)) {
    return;
  }
  if (hostFolder && VisitStops(hostFolder)) {
    return;
  }
  if ((walkFlags_ & kWalkVirtualMachines) != 0 && vmFolder && ShouldWalkFolder(vmFolder)) {
    WalkFolder(vmFolder);
  }
  if ((walkFlags_ & kWalkHosts) != 0 && hostFolder && ShouldWalkFolder(hostFolder)) {
    WalkFolder(hostFolder);
  }
}

void FolderWalker::WalkComputeResource(const Ref<MoRef> &computeResource) {
  CheckCancel();
  Ref<Qiv::ComputeResource> stub =
      MakeStubAs<Qiv::ComputeResource>(connection_, computeResource->GetId());
  Ref<MoRef> pool = stub->GetResourcePool();
  LogInternal(logger_, kLogVerbose, "Found a Resource Pool.");
  if (!pool || VisitStops(pool)) {
    return;
  }
  if (ShouldWalkResourcePool(pool)) {
    LogInternal(logger_, kLogVerbose, "Going to traverse resource pool.");
    WalkResourcePool(pool);
  }
}

void FolderWalker::WalkResourcePool(const Ref<MoRef> &resourcePool) {
  CheckCancel();
  Ref<Qiv::ResourcePool> stub = MakeStubAs<Qiv::ResourcePool>(connection_, resourcePool->GetId());
  if ((walkFlags_ & kWalkVirtualMachines) != 0) {
    for (const Ref<MoRef> &vm : stub->GetVm()) {
      if (VisitStops(vm)) {
        return;
      }
    }
  }
  for (const Ref<MoRef> &child : stub->GetResourcePool()) {
    if (VisitStops(child)) {
      return;
    }
    if (ShouldWalkResourcePool(child)) {
      WalkResourcePool(child);
    }
  }
}

}  // namespace HeskSdkClient::Walker

namespace HeskSdkClient::Search {

DatacenterLocator::DatacenterLocator(Tandrel::Ref<RpcConnection> connection,
                                     Oskan::DataArray<Oskan::MoRef> &found)
    : FolderWalker(std::move(connection), 0, nullptr), found_(found) {}

bool DatacenterLocator::ShouldWalkFolder(const Tandrel::Ref<Oskan::MoRef> &) {
  return true;
}

bool DatacenterLocator::Visit(const Tandrel::Ref<Oskan::MoRef> &entity) {
  if (entity->GetType().IsA(Qiv::Datacenter::kType)) {
    found_.push_back(entity);
  }
  return false;
}

}  // namespace HeskSdkClient::Search
