/*
 * The inventory of the simulated management server: the managed objects of a fixture
 * (testbed/fixtures/README.md) with their properties as wire values, the users and extension keys
 * that may log in, and the few operations that change the inventory (snapshot tasks) or search it
 * (the SearchIndex finders).
 *
 * Not thread-safe: the server holds its lock around every use. Every reference inside the fixture
 * must name an object of the fixture with that type, so a mistyped id fails at load.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mgmtSoap.h"

namespace Testbed {

/* The built-in fixture, testbed/fixtures/basic.json, embedded at build time. */
extern const char *const kBasicFixture;

/* Now as an xsd:dateTime text in UTC ("2026-01-02T03:04:05Z"). */
std::string NowDateTime();

struct ManagedObject {
  std::string type;
  std::string id;
  std::vector<std::pair<std::string, Soap::Value>> properties;

  const Soap::Value *Property(const std::string &name) const;
  void SetProperty(const std::string &name, Soap::Value value);
  Soap::Value Ref() const { return Soap::Value::MoRef(type, id); }
};

struct User {
  std::string password;
  std::string fullName;
};

class Inventory {
 public:
  /* Loads a fixture text; throws std::runtime_error naming what is wrong. */
  explicit Inventory(const std::string &fixtureJson);

  ManagedObject *Find(const std::string &id);
  /* The object when it exists with that type, else nullptr. */
  ManagedObject *Find(const std::string &type, const std::string &id);

  /* The ServiceInstance's "content". */
  const Soap::Value &GetServiceContent() const;

  std::map<std::string, User> &Users() { return users_; }
  std::set<std::string> &ExtensionKeys() { return extensionKeys_; }

  /*
   * The finders: references of the virtual machines (vmSearch) or hosts that match, in fixture
   * order, limited to those below the datacenter when one is given.
   */
  std::vector<Soap::Value> FindByUuid(const ManagedObject *datacenter, const std::string &uuid,
                                      bool vmSearch, bool instanceUuid);
  std::vector<Soap::Value> FindByIp(const ManagedObject *datacenter, const std::string &ip,
                                    bool vmSearch);
  std::vector<Soap::Value> FindByDatastorePath(const ManagedObject *datacenter,
                                               const std::string &path);

  /* Snapshot tasks complete at once; each gives the reference of its Task. */
  Soap::Value CreateSnapshot(ManagedObject &vm, const std::string &name,
                             const std::string *description, bool memory, bool quiesce);
  Soap::Value RemoveSnapshot(ManagedObject &snapshot, bool removeChildren);
  /* Cancels a queued or running cancelable task; a finished one stays as it is. */
  void CancelTask(ManagedObject &task);

 private:
  ManagedObject &Add(const std::string &type, const std::string &id);
  void Remove(const std::string &id);
  std::string NewId(const std::string &prefix);
  std::vector<ManagedObject *> Candidates(const ManagedObject *datacenter, bool vmSearch);
  Soap::Value AddTask(const std::string &descriptionId, const ManagedObject &entity,
                      const Soap::Value *result);

  /* In fixture order, then in the order added; the index finds them by id. */
  std::vector<std::unique_ptr<ManagedObject>> objects_;
  std::map<std::string, ManagedObject *> index_;
  std::map<std::string, User> users_;
  std::set<std::string> extensionKeys_;
  uint64_t nextId_ = 1000;
};

}  // namespace Testbed
