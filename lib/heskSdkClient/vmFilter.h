/*
 * Virtual machine specifiers and the filters they become. A specifier is a type word, ":" and a
 * value ("moref:vm-7", "uuid:<BIOS UUID>", "ipaddr:<host>", "name:<name>", "powerstate:on",
 * "kvr:<datastore path>", "any", "no"); the type word is compared without regard to ASCII case,
 * the value stays as given. The finder (vmFinder.h) is the filters' one user.
 *
 * A filter either queries the server's search index itself (FindAll returns true: the
 * VmSearchIndexFilter kinds "ipaddr", "uuid", "kvr", "moref") or lets the finder's inventory walk
 * show it every virtual machine and judges each with Match ("no", "any", "name", "powerstate").
 * Failures with a message of their own are HeskSdkException; server faults travel as
 * Oskan::MethodFaultException. A filter is used by one search at a time.
 *
 * The fields read (docs/soapWireFormat.md): ServiceContent searchIndex; VirtualMachine name,
 * runtime (VirtualMachineRuntimeInfo: powerState, "poweredOn", "poweredOff" or "suspended").
 */
#pragma once

#include <cstdint>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient::Search {

class VmFilter : public Tandrel::ObjectImpl {
 public:
  /* The type word is kept lower-cased. */
  VmFilter(std::string criteria, const std::string &typeWord);

  /* The specifier's value unchanged. */
  const std::string &GetCriteria() const { return criteria_; }
  /* What the filter compares or sends to the server; empty until ParseCriteria. */
  const std::string &GetSearchValue() const { return searchValue_; }
  /* "no", "any", "powerstate", "name", "ipaddr", "uuid", "kvr" or "moref". */
  const std::string &GetTypeName() const { return typeName_; }

  /* Checks the criteria and sets the search value; throws HeskSdkException on bad criteria. */
  virtual void ParseCriteria();
  /* Whether a virtual machine the walk shows is wanted. */
  virtual bool Match(const Tandrel::Ref<Qiv::VirtualMachine> &vm) = 0;
  /*
   * Searches the server directly (within `datacenter`, or everywhere when it is null) and fills
   * `found`; false means the filter did not search and the finder is to walk instead.
   */
  virtual bool FindAll(const Tandrel::Ref<RpcConnection> &connection,
                       const Tandrel::Ref<Oskan::MoRef> &datacenter,
                       Oskan::DataArray<Oskan::MoRef> &found);
  /* The same for one reference (null when none). */
  virtual bool FindOne(const Tandrel::Ref<RpcConnection> &connection,
                       const Tandrel::Ref<Oskan::MoRef> &datacenter,
                       Tandrel::Ref<Oskan::MoRef> &found);
  /* Whether the walk may stop once something matched. */
  virtual bool StopAtFirstMatch() = 0;
  /* How many walk passes the finder makes when FindAll returned false. */
  virtual int32_t GetWalkPasses();

 protected:
  ~VmFilter() override = default;

  void SetSearchValue(std::string value) { searchValue_ = std::move(value); }
  /* Throws "Invalid search criteria specification " when the criteria is empty. */
  void RequireCriteria() const;

 private:
  std::string criteria_;
  std::string searchValue_;
  std::string typeName_;
};

/*
 * The base of the filters that query the server's search index: FindAll and FindOne read the
 * service content, make the search index's stub and hand it to SearchAll or SearchOne. It never
 * walks (no passes), so its Match is never called; calling it is a programming error that stops
 * the process.
 */
class VmSearchIndexFilter : public VmFilter {
 public:
  using VmFilter::VmFilter;

  bool Match(const Tandrel::Ref<Qiv::VirtualMachine> &vm) final;
  bool FindAll(const Tandrel::Ref<RpcConnection> &connection,
               const Tandrel::Ref<Oskan::MoRef> &datacenter,
               Oskan::DataArray<Oskan::MoRef> &found) final;
  bool FindOne(const Tandrel::Ref<RpcConnection> &connection,
               const Tandrel::Ref<Oskan::MoRef> &datacenter,
               Tandrel::Ref<Oskan::MoRef> &found) final;
  bool StopAtFirstMatch() final;
  int32_t GetWalkPasses() final;

  virtual void SearchAll(const Tandrel::Ref<RpcConnection> &connection,
                         const Tandrel::Ref<Qiv::SearchIndex> &searchIndex,
                         const Tandrel::Ref<Oskan::MoRef> &datacenter,
                         Oskan::DataArray<Oskan::MoRef> &found) = 0;
  virtual void SearchOne(const Tandrel::Ref<RpcConnection> &connection,
                         const Tandrel::Ref<Qiv::SearchIndex> &searchIndex,
                         const Tandrel::Ref<Oskan::MoRef> &datacenter,
                         Tandrel::Ref<Oskan::MoRef> &found) = 0;

 protected:
  ~VmSearchIndexFilter() override = default;
};

/*
 * Splits at the first ":" (without one the whole specifier is the type and the value is empty)
 * and lower-cases the type's ASCII letters.
 */
void ParseVmSpecifier(const std::string &specifier, std::string &type, std::string &value);

/*
 * A new filter of the specifier's type with its value as criteria; an unknown type throws
 * HeskSdkException "Invalid search specifier: " followed by the specifier.
 */
void CreateVmFilter(const std::string &specifier, Tandrel::Ref<VmFilter> &filter);

}  // namespace HeskSdkClient::Search
