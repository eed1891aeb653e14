/* The virtual machine finder, its search run and the inventory walker of a search. */
#include "heskSdkClient/vmFinder.h"

#include <string>
#include <utility>

#include "heskSdkClient/folderWalker.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/ipCache.h"
#include "heskSdkClient/vmUtil.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient::Search {

namespace {

using Oskan::DataArray;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::kLogWarning;
using Tandrel::Service::LogInternal;

constexpr const char *kUuidType = "uuid";

/* Collects the virtual machines the filter names: from its own search, else by walking. */
class VirtualMachineLocator : public Walker::FolderWalker {
 public:
  VirtualMachineLocator(const Ref<RpcConnection> &connection, Ref<MoRef> scope,
                        Ref<VmFilter> filter)
      : FolderWalker(connection, Walker::kWalkVirtualMachines, scope),
        filter_(std::move(filter)),
        connection_(connection),
        scope_(std::move(scope)) {}

  void Run() {
    DataArray<MoRef> refs;
    if (filter_->FindAll(connection_, scope_, refs)) {
      for (const Ref<MoRef> &ref : refs) {
        found_.push_back(Walker::MakeStubAs<Qiv::VirtualMachine>(connection_, ref->GetId()));
      }
      return;
    }
    const int32_t passes = filter_->GetWalkPasses();
    const bool stop = filter_->StopAtFirstMatch();
    for (int32_t pass = 0; pass < passes; pass++) {
      Walk(stop);
      if (stop && !found_.empty()) {
        break;
      }
    }
  }

  const VmList &GetFound() const { return found_; }

  bool ShouldWalkFolder(const Ref<MoRef> &) override { return true; }

  bool Visit(const Ref<MoRef> &entity) override {
    if (!entity->GetType().IsA(Qiv::VirtualMachine::kType)) {
      return false;
    }
    Ref<Qiv::VirtualMachine> vm =
        Walker::MakeStubAs<Qiv::VirtualMachine>(connection_, entity->GetId());
    if (!filter_->Match(vm)) {
      return false;
    }
    found_.push_back(vm);
    return true;
  }

 private:
  ~VirtualMachineLocator() override = default;

  Ref<VmFilter> filter_;
  VmList found_;
  Ref<RpcConnection> connection_;
  Ref<MoRef> scope_;
};

/* One search run of a finder. */
class VmIterator : public Tandrel::ObjectImpl {
 public:
  VmIterator(Ref<RpcConnection> connection, Ref<VmFilter> filter)
      : connection_(std::move(connection)), filter_(std::move(filter)) {
    Tandrel::Service::Logger::CreateLogger("VmIterator", logger_);
  }

  void Search(const Ref<MoRef> &scope, VmList &found) {
    auto locator = Tandrel::MakeRef<VirtualMachineLocator>(connection_, scope, filter_);
    locator->Run();
    found = locator->GetFound();
  }

 private:
  ~VmIterator() override = default;

  Ref<RpcConnection> connection_;
  Ref<VmFilter> filter_;
  Ref<Tandrel::Service::Logger> logger_;
};

class VmFinderImpl : public Tandrel::ObjectImpl, public virtual VmFinder {
 public:
  VmFinderImpl(Ref<RpcConnection> connection, std::string cachePath)
      : connection_(std::move(connection)), cachePath_(std::move(cachePath)) {}

  void SetFilter(const Ref<VmFilter> &filter) override {
    if (!filter) {
      value_.clear();
      filter_ = nullptr;
      return;
    }
    std::string type;
    std::string value;
    ParseVmSpecifier(filter->GetTypeName() + ":" + filter->GetCriteria(), type, value);
    value_ = std::move(value);
    ipFlag_ = type == "ipaddr";
    filter_ = filter;
  }

  void SetSpecifier(const std::string &specifier) override {
    Ref<VmFilter> filter;
    CreateVmFilter(specifier, filter);
    SetFilter(filter);
  }

  void Find(const Ref<MoRef> &scope, bool skipFtSecondaries, VmList &found) override {
    if (!filter_) {
      throw HeskSdkException("No virtual machine specifier was set.");
    }
    const std::string key = filter_->GetTypeName() + ":" + filter_->GetCriteria();
    AttachCache();
    try {
      filter_->ParseCriteria();
    } catch (...) {
      RemoveFromCache(key);
      throw;
    }
    auto iterator = Tandrel::MakeRef<VmIterator>(connection_, filter_);
    iterator->Search(scope, found);
    if (found.empty()) {
      CachedLookup(key, scope, skipFtSecondaries, found);
    } else {
      UpdateCache(key, found);
    }
    if (skipFtSecondaries) {
      DropFtSecondaries(found);
    }
  }

 private:
  ~VmFinderImpl() override = default;

  Ref<Tandrel::Service::Logger> Logger() const { return connection_->GetLogger(); }

  void AttachCache() {
    if (!ipFlag_ || cachePath_.empty()) {
      return;
    }
    cache_ = IpCache::CreateIpCache();
    if (cache_->Load(cachePath_) != 0) {
      LogInternal(Logger(), kLogWarning, "Could not attach to cache file %1", cachePath_);
    }
  }

  void RemoveFromCache(const std::string &key) {
    if (!cache_) {
      return;
    }
    LogInternal(Logger(), kLogInfo, "Removing %1 from cache.", key);
    cache_->Remove(key);
    cache_->Flush();
  }

  /*
   * The cache file is outside input: only a BIOS UUID specifier, the one form the cache writes,
   * is searched for, so that a changed file cannot turn an address into any other search.
   */
  void CachedLookup(const std::string &key, const Ref<MoRef> &scope, bool skipFtSecondaries,
                    VmList &found) {
    if (!cache_) {
      return;
    }
    LogInternal(Logger(), kLogInfo, "Looking up %1 in cache.", value_);
    std::string cached;
    if (cache_->Lookup(key, cached) != 0) {
      LogInternal(Logger(), kLogInfo, "Key %1 not found in cache.", value_);
      return;
    }
    std::string type;
    std::string value;
    ParseVmSpecifier(cached, type, value);
    if (type != kUuidType || value.empty()) {
      LogInternal(Logger(), kLogWarning, "Ignoring cache entry %1 -> %2: not a BIOS UUID.", value_,
                  cached);
      return;
    }
    LogInternal(Logger(), kLogInfo, "Performing cached lookup: %1 -> %2", value_, cached);
    Ref<VmFinder> finder;
    CreateVmFinder(connection_, "", finder);
    finder->SetSpecifier(cached);
    finder->Find(scope, skipFtSecondaries, found);
  }

  void UpdateCache(const std::string &key, const VmList &found) {
    if (!cache_) {
      return;
    }
    if (found.size() == 1) {
      try {
        cache_->Set(key, std::string(kUuidType) + ":" + BiosUuidForCache(*found.front()));
      } catch (const Oskan::MethodFaultException &e) {
        LogInternal(Logger(), kLogWarning,
                    "Could not update cache: No config info for VM was available. (%1)",
                    e.GetMessage());
      }
    } else {
      cache_->Remove(key);
    }
    if (cache_->Flush() != 0) {
      LogInternal(Logger(), kLogWarning, "Could not update cache.");
    }
  }

  /* The BIOS UUID of the configuration; a fault when there is none to store. */
  static std::string BiosUuidForCache(const Qiv::VirtualMachine &vm) {
    Ref<Oskan::DataObject> config = vm.GetConfig();
    if (config) {
      const Value &uuid = config->Get("uuid");
      if (uuid.GetKind() == Value::Kind::kString) {
        return uuid.AsString();
      }
    }
    Oskan::ThrowFault(Oskan::Fault::SystemError, "Internal error");
  }

  void DropFtSecondaries(VmList &found) {
    VmList kept;
    for (const Ref<Qiv::VirtualMachine> &vm : found) {
      if (IsFaultToleranceSecondary(vm)) {
        LogInternal(Logger(), kLogTrivia,
                    "Ignoring virtual machine %1 since it is a secondary for an FT VM.",
                    vm->GetMoRef()->GetId());
      } else {
        kept.push_back(vm);
      }
    }
    found = std::move(kept);
  }

  Ref<RpcConnection> connection_;
  std::string cachePath_;
  Ref<IpCache::IpCache> cache_;
  Ref<VmFilter> filter_;
  std::string value_;
  bool ipFlag_ = false;
};

/* The virtual machines the specifier names over the whole inventory; none throws. */
VmList FindAtLeastOne(const Ref<RpcConnection> &connection, const std::string &specifier,
                      const std::string &cachePath) {
  Ref<VmFinder> finder;
  CreateVmFinder(connection, cachePath, finder);
  finder->SetSpecifier(specifier);
  VmList found;
  finder->Find(nullptr, true, found);
  if (found.empty()) {
    throw HeskSdkException("Could not find virtual machine specified by " + specifier);
  }
  return found;
}

}  // namespace

void CreateVmFinder(const Ref<RpcConnection> &connection, const std::string &cachePath,
                    Ref<VmFinder> &finder) {
  finder = Ref<VmFinder>(new VmFinderImpl(connection, cachePath));
}

void FindVm(const Ref<RpcConnection> &connection, const std::string &specifier,
            const std::string &cachePath, Ref<MoRef> &vmRef) {
  VmList found = FindAtLeastOne(connection, specifier, cachePath);
  if (found.size() > 1) {
    throw HeskSdkException("Specifier " + specifier + " matches more than one VM.");
  }
  vmRef = found.front()->GetMoRef();
}

void FindVms(const Ref<RpcConnection> &connection, const std::string &specifier,
             const std::string &cachePath, DataArray<MoRef> &vmRefs) {
  VmList found = FindAtLeastOne(connection, specifier, cachePath);
  DataArray<MoRef> refs;
  for (const Ref<Qiv::VirtualMachine> &vm : found) {
    refs.push_back(vm->GetMoRef());
  }
  vmRefs = std::move(refs);
}

}  // namespace HeskSdkClient::Search
