/*
 * The inventory walker: a depth-first visit of the management server's inventory from a start
 * folder (the root folder by default) through folders, datacenters with their virtual machine and
 * host folders, compute resources and resource pools. A subclass chooses which containers to enter
 * and judges every entity the walk meets; a hit with the stop flag set ends the walk of the
 * container in which it happened, while the enclosing containers go on with their next children.
 *
 * Every container entered costs one stub and one or two property reads, and checks the
 * process-wide cancellation state first (CheckCancel), so a cancel ends the walk at the next
 * container. Server faults, the runtime's exceptions and the cancellation exception go to the
 * walker's caller; nothing is retried. A walker runs on its caller's thread and is not shared.
 *
 * The properties read (docs/soapWireFormat.md): ServiceContent rootFolder; Folder childEntity;
 * Datacenter vmFolder, hostFolder; ComputeResource resourcePool; ResourcePool vm, resourcePool.
 */
#pragma once

#include <cstdint>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient::Walker {

/* Walk flags. */
enum : uint32_t {
  /* Walk each datacenter's virtual machine folder; visit the virtual machines of resource pools. */
  kWalkVirtualMachines = 1,
  /* Walk each datacenter's host folder. */
  kWalkHosts = 2,
};

/*
 * A stub of class T for the object with that id, made by the session's stub adapter from a
 * reference of T's type; the runtime's type-mismatch error when the adapter's stub is not a T.
 */
template <typename T>
Tandrel::Ref<T> MakeStubAs(const Tandrel::Ref<RpcConnection> &connection, const std::string &id) {
  Tandrel::Ref<Oskan::StubAdapter> adapter = connection->GetStubAdapter();
  const Oskan::ManagedType &type = Oskan::GetMoType<T>();
  Tandrel::Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(type, id, adapter->GetServerIdentity());
  return Oskan::NarrowStub<T>(type.CreateStub(ref, adapter));
}

class FolderWalker : public Tandrel::ObjectImpl {
 public:
  /* `start` null: the first walk starts at the service content's root folder and keeps it. */
  FolderWalker(Tandrel::Ref<RpcConnection> connection, uint32_t walkFlags,
               Tandrel::Ref<Oskan::MoRef> start);

  /* Walks the inventory once; may be called again (later walks reuse the start found first). */
  void Walk(bool stop);

  /* Whether to enter the container. */
  virtual bool ShouldWalkFolder(const Tandrel::Ref<Oskan::MoRef> &folder) = 0;
  virtual bool ShouldWalkDatacenter(const Tandrel::Ref<Oskan::MoRef> &datacenter);
  virtual bool ShouldWalkComputeResource(const Tandrel::Ref<Oskan::MoRef> &computeResource);
  virtual bool ShouldWalkResourcePool(const Tandrel::Ref<Oskan::MoRef> &resourcePool);
  /* Judges one entity the walk meets; true is a hit. */
  virtual bool Visit(const Tandrel::Ref<Oskan::MoRef> &entity) = 0;

 protected:
  ~FolderWalker() override = default;

  const Tandrel::Ref<RpcConnection> &GetConnection() const { return connection_; }
  const Tandrel::Ref<Tandrel::Service::Logger> &GetLogger() const { return logger_; }

 private:
  /* Visits the entity; true when the current container's walk ends here. */
  bool VisitStops(const Tandrel::Ref<Oskan::MoRef> &entity);
  void WalkFolder(const Tandrel::Ref<Oskan::MoRef> &folder);
  void WalkDatacenter(const Tandrel::Ref<Oskan::MoRef> &datacenter);
  void WalkComputeResource(const Tandrel::Ref<Oskan::MoRef> &computeResource);
  void WalkResourcePool(const Tandrel::Ref<Oskan::MoRef> &resourcePool);

  Tandrel::Ref<RpcConnection> connection_;
  uint32_t walkFlags_;
  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  Tandrel::Ref<Oskan::MoRef> start_;
  bool stop_ = false;
};

}  // namespace HeskSdkClient::Walker

namespace HeskSdkClient::Search {

/*
 * Collects every datacenter of the inventory, in walk order, into the caller's list (appending);
 * it enters every container but walks no datacenter's folders (walk flags 0).
 */
class DatacenterLocator : public Walker::FolderWalker {
 public:
  DatacenterLocator(Tandrel::Ref<RpcConnection> connection, Oskan::DataArray<Oskan::MoRef> &found);

  bool ShouldWalkFolder(const Tandrel::Ref<Oskan::MoRef> &folder) override;
  bool Visit(const Tandrel::Ref<Oskan::MoRef> &entity) override;

 private:
  Oskan::DataArray<Oskan::MoRef> &found_;
};

}  // namespace HeskSdkClient::Search
