/* Virtual machine specifiers, the filter registry and the eight filters. */
#include "heskSdkClient/vmFilter.h"

#include <map>
#include <string>
#include <utility>

#include "heskSdkClient/folderWalker.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient::Search {

namespace {

using Oskan::DataArray;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::LogInternal;

constexpr const char *kSourcePath = "lib/heskSdkClient/vmFilter";

/* ASCII letters lower-cased, every other byte as it is (the C locale's tolower). */
std::string AsciiLower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

/* ---- Walking filters ---------------------------------------------------------------------- */

class NoVmFilter : public VmFilter {
 public:
  static constexpr const char *kTypeWord = "No";
  explicit NoVmFilter(std::string criteria) : VmFilter(std::move(criteria), kTypeWord) {}
  bool Match(const Ref<Qiv::VirtualMachine> &) override { return false; }
  bool StopAtFirstMatch() override { return true; }
};

class AnyVmFilter : public VmFilter {
 public:
  static constexpr const char *kTypeWord = "Any";
  explicit AnyVmFilter(std::string criteria) : VmFilter(std::move(criteria), kTypeWord) {}
  bool Match(const Ref<Qiv::VirtualMachine> &) override { return true; }
  bool StopAtFirstMatch() override { return false; }
};

class PowerStateVmFilter : public VmFilter {
 public:
  static constexpr const char *kTypeWord = "PowerState";
  explicit PowerStateVmFilter(std::string criteria) : VmFilter(std::move(criteria), kTypeWord) {}

  void ParseCriteria() override {
    RequireCriteria();
    std::string state = AsciiLower(GetCriteria());
    if (state != "on" && state != "off" && state != "suspended") {
      throw HeskSdkException("Invalid powerstate: " + GetCriteria());
    }
    SetSearchValue(std::move(state));
  }

  /*
   * The runtime information is server data: a virtual machine without it, or with a state the
   * API does not have, fails this search with a message instead of stopping the process.
   */
  bool Match(const Ref<Qiv::VirtualMachine> &vm) override {
    Ref<Oskan::DataObject> runtime = vm->GetRuntime();
    if (!runtime) {
      throw HeskSdkException("Encountered virtual machine without runtime info:" +
                             vm->GetMoRef()->GetId());
    }
    const Value &state = runtime->Get("powerState");
    const std::string text = state.GetKind() == Value::Kind::kString ? state.AsString() : "";
    const std::pair<const char *, const char *> kStates[] = {
        {"poweredOff", "off"},
        {"poweredOn", "on"},
        {"suspended", "suspended"},
    };
    for (const auto &[apiState, word] : kStates) {
      if (text == apiState) {
        return GetSearchValue() == word;
      }
    }
    throw HeskSdkException("Encountered virtual machine with an unknown power state:" +
                           vm->GetMoRef()->GetId() + " (" + text + ")");
  }

  bool StopAtFirstMatch() override { return false; }
};

class NameVmFilter : public VmFilter {
 public:
  static constexpr const char *kTypeWord = "Name";
  explicit NameVmFilter(std::string criteria) : VmFilter(std::move(criteria), kTypeWord) {}
  bool Match(const Ref<Qiv::VirtualMachine> &vm) override {
    return vm->GetName() == GetSearchValue();
  }
  bool StopAtFirstMatch() override { return false; }
};

/* ---- Search-index filters ----------------------------------------------------------------- */

/*
 * The "ipaddr" and "uuid" searches find nothing when the server answers with a fault; a failure
 * to reach the server or to read its answer is not an answer and goes to the caller.
 */
template <typename Search>
void SearchOrNothing(DataArray<MoRef> &found, Search search) {
  found.clear();
  try {
    search();
  } catch (const Oskan::MethodFaultException &) {
    found.clear();
  }
}

class IpAddrVmFilter : public VmSearchIndexFilter {
 public:
  static constexpr const char *kTypeWord = "IpAddr";
  explicit IpAddrVmFilter(std::string criteria)
      : VmSearchIndexFilter(std::move(criteria), kTypeWord) {}

  void ParseCriteria() override {
    RequireCriteria();
    std::string address;
    ResolveIpAddress(GetCriteria(), address);
    SetSearchValue(std::move(address));
  }

  void SearchAll(const Ref<RpcConnection> &, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, DataArray<MoRef> &found) override {
    SearchOrNothing(found,
                    [&] { found = searchIndex->FindAllByIp(datacenter, GetSearchValue(), true); });
  }

  void SearchOne(const Ref<RpcConnection> &, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, Ref<MoRef> &found) override {
    found = searchIndex->FindByIp(datacenter, GetSearchValue(), true);
  }
};

/* A search index filter whose criteria must not be empty and is searched for unchanged. */
class RequiredCriteriaFilter : public VmSearchIndexFilter {
 public:
  using VmSearchIndexFilter::VmSearchIndexFilter;

  void ParseCriteria() override {
    RequireCriteria();
    VmFilter::ParseCriteria();
  }
};

class UuidVmFilter : public RequiredCriteriaFilter {
 public:
  static constexpr const char *kTypeWord = "Uuid";
  explicit UuidVmFilter(std::string criteria)
      : RequiredCriteriaFilter(std::move(criteria), kTypeWord) {}

  void SearchAll(const Ref<RpcConnection> &connection, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, DataArray<MoRef> &found) override {
    SearchOrNothing(found, [&] {
      Ref<MoRef> one;
      SearchOne(connection, searchIndex, datacenter, one);
      if (one) {
        found = searchIndex->FindAllByUuid(datacenter, GetSearchValue(), true, false);
      }
    });
  }

  /* A virtual machine's BIOS UUID, not its instance UUID. */
  void SearchOne(const Ref<RpcConnection> &, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, Ref<MoRef> &found) override {
    found = searchIndex->FindByUuid(datacenter, GetSearchValue(), true, false);
  }
};

/* A search index filter whose full search is its single search. */
class SingleVmSearchFilter : public RequiredCriteriaFilter {
 public:
  using RequiredCriteriaFilter::RequiredCriteriaFilter;

  void SearchAll(const Ref<RpcConnection> &connection, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, DataArray<MoRef> &found) override {
    Ref<MoRef> one;
    SearchOne(connection, searchIndex, datacenter, one);
    if (one) {
      found.push_back(one);
    }
  }
};

/* The criteria is the datastore path of the virtual machine's configuration file. */
class KvrVmFilter : public SingleVmSearchFilter {
 public:
  static constexpr const char *kTypeWord = "Kvr";
  explicit KvrVmFilter(std::string criteria)
      : SingleVmSearchFilter(std::move(criteria), kTypeWord) {}

  /* Without a datacenter, each one in walk order until one knows the path. */
  void SearchOne(const Ref<RpcConnection> &connection, const Ref<Qiv::SearchIndex> &searchIndex,
                 const Ref<MoRef> &datacenter, Ref<MoRef> &found) override {
    if (datacenter) {
      found = searchIndex->FindByDatastorePath(datacenter, GetSearchValue());
      return;
    }
    DataArray<MoRef> datacenters;
    Tandrel::MakeRef<DatacenterLocator>(connection, datacenters)->Walk(false);
    for (const Ref<MoRef> &each : datacenters) {
      if (found) {
        break;
      }
      found = searchIndex->FindByDatastorePath(each, GetSearchValue());
    }
  }
};

/* Checks that the reference names a virtual machine by reading its configuration. */
class MoRefVmFilter : public SingleVmSearchFilter {
 public:
  static constexpr const char *kTypeWord = "MoRef";
  explicit MoRefVmFilter(std::string criteria)
      : SingleVmSearchFilter(std::move(criteria), kTypeWord) {}

  void SearchOne(const Ref<RpcConnection> &connection, const Ref<Qiv::SearchIndex> &,
                 const Ref<MoRef> &, Ref<MoRef> &found) override {
    Ref<Qiv::VirtualMachine> vm =
        Walker::MakeStubAs<Qiv::VirtualMachine>(connection, GetSearchValue());
    Ref<Tandrel::Service::Logger> logger = connection->GetLogger();
    try {
      vm->GetConfig();
    } catch (const Oskan::MethodFaultException &e) {
      if (!e.GetFault()->GetType().IsA(Oskan::Fault::ManagedObjectNotFound)) {
        throw;
      }
      LogInternal(logger, kLogInfo, "MoRef %1 is not a valid virtual machine MoRef.",
                  GetSearchValue());
      return;
    }
    found = vm->GetMoRef();
    LogInternal(logger, kLogInfo, "MoRef %1 is a valid virtual machine.", GetSearchValue());
  }
};

/* ---- The registry ------------------------------------------------------------------------- */

using VmFilterFactory = Ref<VmFilter> (*)(const std::string &criteria);

template <typename T>
Ref<VmFilter> MakeFilter(const std::string &criteria) {
  return Tandrel::MakeRef<T>(criteria);
}

/* Lower-case type words to factories; made once, only read afterwards, never freed. */
class VmFilterRegistry {
 public:
  template <typename T>
  void Register() {
    factories_[AsciiLower(T::kTypeWord)] = &MakeFilter<T>;
  }

  VmFilterFactory Find(const std::string &type) const {
    auto found = factories_.find(type);
    return found != factories_.end() ? found->second : nullptr;
  }

 private:
  std::map<std::string, VmFilterFactory> factories_;
};

const VmFilterRegistry &GetRegistry() {
  static const VmFilterRegistry *registry = [] {
    auto *made = new VmFilterRegistry;
    made->Register<NoVmFilter>();
    made->Register<AnyVmFilter>();
    made->Register<PowerStateVmFilter>();
    made->Register<NameVmFilter>();
    made->Register<IpAddrVmFilter>();
    made->Register<UuidVmFilter>();
    made->Register<KvrVmFilter>();
    made->Register<MoRefVmFilter>();
    return made;
  }();
  return *registry;
}

}  // namespace

/* ---- VmFilter ----------------------------------------------------------------------------- */

VmFilter::VmFilter(std::string criteria, const std::string &typeWord)
    : criteria_(std::move(criteria)), typeName_(AsciiLower(typeWord)) {}

void VmFilter::ParseCriteria() {
  searchValue_ = criteria_;
}

bool VmFilter::FindAll(const Ref<RpcConnection> &, const Ref<MoRef> &, DataArray<MoRef> &) {
  return false;
}

bool VmFilter::FindOne(const Ref<RpcConnection> &, const Ref<MoRef> &, Ref<MoRef> &) {
  return false;
}

int32_t VmFilter::GetWalkPasses() {
  return 1;
}

void VmFilter::RequireCriteria() const {
  if (criteria_.empty()) {
    throw HeskSdkException("Invalid search criteria specification ");
  }
}

/* ---- VmSearchIndexFilter ------------------------------------------------------------------ */

namespace {

Ref<Qiv::SearchIndex> GetSearchIndex(const Ref<RpcConnection> &connection) {
  LogInternal(connection->GetLogger(), kLogInfo, "Performing SearchIndex find.");
  Ref<MoRef> ref = connection->GetServiceInstance()->RetrieveContent()->GetMoRef("searchIndex");
  return Oskan::NarrowStub<Qiv::SearchIndex>(
      ref->GetType().CreateStub(ref, connection->GetStubAdapter()));
}

}  // namespace

bool VmSearchIndexFilter::Match(const Ref<Qiv::VirtualMachine> &) {
  Tandrel::PanicNotReached(kSourcePath, __LINE__);
}

bool VmSearchIndexFilter::FindAll(const Ref<RpcConnection> &connection,
                                  const Ref<MoRef> &datacenter, DataArray<MoRef> &found) {
  found.clear();
  Ref<Qiv::SearchIndex> searchIndex = GetSearchIndex(connection);
  SearchAll(connection, searchIndex, datacenter, found);
  return true;
}

bool VmSearchIndexFilter::FindOne(const Ref<RpcConnection> &connection,
                                  const Ref<MoRef> &datacenter, Ref<MoRef> &found) {
  found.Reset();
  Ref<Qiv::SearchIndex> searchIndex = GetSearchIndex(connection);
  SearchOne(connection, searchIndex, datacenter, found);
  return true;
}

bool VmSearchIndexFilter::StopAtFirstMatch() {
  return true;
}

int32_t VmSearchIndexFilter::GetWalkPasses() {
  return 0;
}

/* ---- Specifiers --------------------------------------------------------------------------- */

void ParseVmSpecifier(const std::string &specifier, std::string &type, std::string &value) {
  size_t colon = specifier.find(':');
  if (colon == std::string::npos) {
    type = AsciiLower(specifier);
    value.clear();
    return;
  }
  type = AsciiLower(specifier.substr(0, colon));
  value = specifier.substr(colon + 1);
}

void CreateVmFilter(const std::string &specifier, Ref<VmFilter> &filter) {
  std::string type;
  std::string value;
  ParseVmSpecifier(specifier, type, value);
  VmFilterFactory factory = GetRegistry().Find(type);
  if (factory == nullptr) {
    throw HeskSdkException("Invalid search specifier: " + specifier);
  }
  filter = factory(value);
}

}  // namespace HeskSdkClient::Search
