/*
 * The inventory of the simulated management server (see mgmtInventory.h) and the reader of the
 * fixture format of testbed/fixtures/README.md.
 */
#include "mgmtInventory.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

using Json = nlohmann::ordered_json;
using Soap::Value;

// Loads a JSON fixture into a graph of managed objects, answers searches over it and changes it
// through tasks. The constructor decodes every property into a Value and then checks that the
// references resolve. objects_ owns the objects in order and index_ finds them by id; Add and
// Remove keep the two in step. StartTask applies a change at once or, with a script, parks it in
// scripted_ until AdvanceTask reaches the step "success", so completions hold ids and look their
// objects up again. Changes to nested values are made on a copy that SetProperty puts back.
[[noreturn]] void Invalid(const std::string &where, const std::string &what) {
  throw std::runtime_error("fixture: " + where + ": " + what);
}

// An integer becomes its decimal digits and a boolean "true" or "false", so "v": 5 and "v": "5"
// give the same text. Fractions, null and containers are refused.
std::string TextOf(const Json &json, const std::string &where) {
  if (json.is_string()) {
    return json.get<std::string>();
  }
  if (json.is_boolean()) {
    return json.get<bool>() ? "true" : "false";
  }
  if (json.is_number_integer()) {
    return json.dump();
  }
  Invalid(where, "a scalar needs a text, integer or boolean \"v\"");
}

/* One value of the fixture's compact form (README.md). */
Value DecodeValue(const Json &json, const std::string &where) {
  if (json.is_string()) {
    return Value::String(json.get<std::string>());
  }
  if (json.is_boolean()) {
    return Value::Boolean(json.get<bool>());
  }
  // A bare integer is taken as a long; any other scalar type needs the spelled-out form with
  // "_type" and "v".
  if (json.is_number_integer()) {
    return Value::Scalar(Soap::kTypeLong, json.dump());
  }
  if (json.is_array()) {
    Value array = Value::Array();
    for (size_t i = 0; i < json.size(); i++) {
      // The index joins the place named in errors, so a bad third item of "vm-1.disks" is reported
      // at "vm-1.disks[2]".
      array.items.push_back(DecodeValue(json[i], where + "[" + std::to_string(i) + "]"));
    }
    return array;
  }
  if (!json.is_object()) {
    Invalid(where, "not a value");
  }
  if (json.contains("_ref")) {
    std::string ref = json["_ref"].is_string() ? json["_ref"].get<std::string>() : "";
    // The first colon splits the type from the id: "Folder:group-1" gives "Folder" and "group-1".
    // Both sides must be non-empty, while further colons would belong to the id.
    size_t colon = ref.find(':');
    if (json.size() != 1 || colon == std::string::npos || colon == 0 || colon + 1 == ref.size()) {
      Invalid(where, "\"_ref\" must be the only key, \"Type:id\"");
    }
    return Value::MoRef(ref.substr(0, colon), ref.substr(colon + 1));
  }
  if (!json.contains("_type") || !json["_type"].is_string()) {
    Invalid(where, "an object value needs \"_type\" or \"_ref\"");
  }
  Value value;
  // The type has to be set before the switch, since GetKind derives the kind from it.
  value.type = json["_type"].get<std::string>();
  switch (value.GetKind()) {
    case Value::Kind::kScalar:
      // Exactly two keys are allowed here, "_type" and "v", so a stray or misspelt key fails the
      // load instead of being ignored.
      if (!Soap::IsScalarType(value.type) || !json.contains("v") || json.size() != 2) {
        Invalid(where, "a scalar is {\"_type\": \"xsd:...\", \"v\": ...}");
      }
      value.text = TextOf(json["v"], where);
      if (!Soap::IsValidScalar(value.type, value.text)) {
        Invalid(where, "\"" + value.text + "\" is not a valid " + value.type);
      }
      break;
    case Value::Kind::kMoRef:
      if (!json.contains("moType") || !json.contains("v") || !json["moType"].is_string() ||
          !json["v"].is_string() || json.size() != 3) {
        Invalid(where, "a reference is {\"_type\": \"ManagedObjectReference\", \"moType\", \"v\"}");
      }
      value.moType = json["moType"].get<std::string>();
      value.text = json["v"].get<std::string>();
      break;
    case Value::Kind::kArray:
      if (!json.contains("items") || !json["items"].is_array() || json.size() != 2) {
        Invalid(where, "an array is {\"_type\": \"soapenc:Array\", \"items\": [...]}");
      }
      // The whole value is replaced by the decoded plain array, so the long and the short notation
      // of an array end up the same.
      value = DecodeValue(json["items"], where);
      break;
    case Value::Kind::kObject:
      // Names with a prefix are kept for scalars and arrays. One that arrives here was recognised
      // as neither, so it is refused rather than loaded as an object.
      if (value.type.find(':') != std::string::npos) {
        Invalid(where, "unknown type " + value.type);
      }
      // The ordered JSON type keeps the fixture's key order, and the fields are appended in that
      // order.
      for (const auto &[key, field] : json.items()) {
        if (key != "_type") {
          value.fields.emplace_back(key, DecodeValue(field, where + "." + key));
        }
      }
      break;
  }
  return value;
}

/* Calls visit on every reference inside the value. */
void ForEachRef(const Value &value, const std::function<void(const Value &)> &visit) {
  switch (value.GetKind()) {
    case Value::Kind::kMoRef:
      visit(value);
      break;
    case Value::Kind::kArray:
      for (const Value &item : value.items) {
        ForEachRef(item, visit);
      }
      break;
    case Value::Kind::kObject:
      for (const auto &field : value.fields) {
        ForEachRef(field.second, visit);
      }
      break;
    case Value::Kind::kScalar:
      break;
  }
}

/* The value at "property.field.field" of an object, or nullptr. */
const Value *AtPath(const ManagedObject &object, const std::string &path) {
  // For "config.files.vmPathName" the part before the first dot names the property "config"; the
  // loop then steps into "files" and "vmPathName". A path without a dot skips the loop, and the
  // first missing step ends it with nullptr.
  size_t dot = path.find('.');
  const Value *value = object.Property(path.substr(0, dot));
  while (value != nullptr && dot != std::string::npos) {
    size_t next = path.find('.', dot + 1);
    // With "config.uuid" the dot is at 6 and no further one follows, so the rest, "uuid", is taken
    // and dot becomes npos, which ends the loop after this step.
    value = value->Field(path.substr(dot + 1, next == std::string::npos ? next : next - dot - 1));
    dot = next;
  }
  return value;
}

/* The items of an array value, none for a missing one. */
const std::vector<Value> &ItemsOf(const Value *array) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<Value> kNone;
  return array != nullptr ? array->items : kNone;
}

/* The text of an object's scalar field, "" when it is missing. */
std::string FieldText(const Value *object, const std::string &field) {
  // Only the field may be missing; the object itself must not be null.
  const Value *value = object->Field(field);
  return value != nullptr ? value->text : "";
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed because tolower is undefined for negative char values.
bool EqualNoCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The types whose references Candidates follows. Objects of other types can be found by its walk
// but do not lead it any further.
bool IsContainer(const std::string &type) {
  return type == "Datacenter" || type == "Folder" || type == "ComputeResource" ||
         type == "ClusterComputeResource" || type == "ResourcePool";
}

/*
 * Where a snapshot sits in a snapshot tree: the list holding its node, the node's index there and
 * the parent node (nullptr at the root list).
 */
struct TreePlace {
  // Points at the value that holds the list, not at an item of it, so it stays good while items
  // are erased from or inserted into that list, as DropSnapshot does.
  Value *list = nullptr;
  size_t index = 0;
  Value *parent = nullptr;
};

// Searches depth first, each node before its children. The place is written only on a match, so
// after a false result it still holds what the caller put there.
bool FindInTree(Value &list, Value *parent, const std::string &snapshotId, TreePlace &place) {
  for (size_t i = 0; i < list.items.size(); i++) {
    Value &node = list.items[i];
    const Value *ref = node.Field("snapshot");
    if (ref != nullptr && ref->text == snapshotId) {
      place = {&list, i, parent};
      return true;
    }
    if (Value *children = node.Field("childSnapshotList")) {
      if (FindInTree(*children, &node, snapshotId, place)) {
        return true;
      }
    }
  }
  return false;
}

// Appends the node's own id and then those of all its descendants. The list is not cleared first,
// which lets callers gather several subtrees into one list.
void CollectSnapshots(const Value &node, std::vector<std::string> &ids) {
  if (const Value *ref = node.Field("snapshot")) {
    ids.push_back(ref->text);
  }
  if (const Value *children = node.Field("childSnapshotList")) {
    for (const Value &child : children->items) {
      CollectSnapshots(child, ids);
    }
  }
}

/* A fault as a task's `error` holds it: its class as the type, its fields, its message. */
Value FaultObject(const std::string &type, const std::string &message,
                  std::vector<std::pair<std::string, Value>> fields = {}) {
  Value fault = Value::Object(type);
  for (auto &[name, value] : fields) {
    fault.SetField(name, std::move(value));
  }
  fault.SetField("localizedMessage", Value::String(message));
  return fault;
}

// An empty state counts as not pending, so CancelTask answers kFinished for a task whose script
// shows no state at that point.
bool IsPending(const std::string &state) {
  return state == "queued" || state == "running";
}

/* Ends the task with what the completion sets: "error" when it set an error, else "success". */
void Finish(Value &info, const std::function<void(Value &)> &complete) {
  // The completion has to run first, because whether it sets "error" decides the final state.
  complete(info);
  info.SetField("state", Value::String(info.Field("error") != nullptr ? "error" : "success"));
  std::string now = NowDateTime();
  // A task that never showed "running" gets its completion time as its start time too, so each
  // task ended here has both.
  if (info.Field("startTime") == nullptr) {
    info.SetField("startTime", Value::Scalar(Soap::kTypeDateTime, now));
  }
  info.SetField("completeTime", Value::Scalar(Soap::kTypeDateTime, now));
}

// Ends the task as an error without calling its completion, so the change it stood for never
// happens. No start time is added: a task canceled while queued stays without one.
void MarkCanceled(Value &info) {
  info.SetField("state", Value::String("error"));
  info.SetField("cancelled", Value::Boolean(true));
  info.SetField("error", FaultObject("RequestCanceled", "The task was canceled by a user."));
  info.SetField("completeTime", Value::Scalar(Soap::kTypeDateTime, NowDateTime()));
}

}  // namespace

// Gives UTC in whole seconds with a trailing "Z", as in "2001-02-03T04:05:06Z". That is 20
// characters and a terminator, which fits the buffer.
std::string NowDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The pointer reaches into the object's property list, so it must not be kept across a call that
// adds or removes a property.
const Value *ManagedObject::Property(const std::string &name) const {
  for (const auto &property : properties) {
    if (property.first == name) {
      return &property.second;
    }
  }
  return nullptr;
}

// An existing property is replaced where it stands, which keeps the order of the list; a new one
// goes to the end and may move the others in memory.
void ManagedObject::SetProperty(const std::string &name, Value value) {
  for (auto &property : properties) {
    if (property.first == name) {
      property.second = std::move(value);
      return;
    }
  }
  properties.emplace_back(name, std::move(value));
}

// Throws std::runtime_error naming the place when a check fails. The three lists may be absent,
// but the service objects checked at the end may not.
Inventory::Inventory(const std::string &fixtureJson) {
  // With exceptions turned off, malformed text comes back as a discarded value, so it is reported
  // through Invalid like the other faults of a fixture.
  Json root = Json::parse(fixtureJson, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    Invalid("(top)", "not a JSON object");
  }
  for (const auto &user : root.value("users", Json::array())) {
    if (!user.is_object() || !user.contains("name") || !user.contains("password") ||
        !user["name"].is_string() || !user["password"].is_string()) {
      Invalid("users", "each user is {\"name\", \"password\"[, \"fullName\"]}");
    }
    std::string name = user["name"].get<std::string>();
    // A user without "fullName" gets the login name in its place, and a repeated name replaces the
    // earlier entry.
    users_[name] = {user["password"].get<std::string>(), user.value("fullName", name)};
  }
  for (const auto &key : root.value("extensionKeys", Json::array())) {
    if (!key.is_string()) {
      Invalid("extensionKeys", "each key is a text");
    }
    extensionKeys_.insert(key.get<std::string>());
  }
  for (const auto &entry : root.value("objects", Json::array())) {
    if (!entry.is_object() || !entry.contains("type") || !entry.contains("id") ||
        !entry["type"].is_string() || !entry["id"].is_string()) {
      Invalid("objects", "each object is {\"type\", \"id\", \"properties\"}");
    }
    std::string id = entry["id"].get<std::string>();
    // Ids are unique across all types, since index_ is keyed by the id alone: a Folder and a
    // Datastore cannot share one.
    if (id.empty() || index_.count(id) != 0) {
      Invalid(id, "empty or repeated id");
    }
    ManagedObject &object = Add(entry["type"].get<std::string>(), id);
    // Copied into a local because value() returns a temporary, which the loop over items() below
    // would otherwise outlive.
    const Json properties = entry.value("properties", Json::object());
    if (!properties.is_object()) {
      Invalid(id, "\"properties\" must be an object");
    }
    for (const auto &[name, property] : properties.items()) {
      object.properties.emplace_back(name, DecodeValue(property, id + "." + name));
    }
  }
  // The references are checked only after every object is in, so an object may refer to a later
  // one and two objects may refer to each other.
  for (const auto &object : objects_) {
    for (const auto &[name, property] : object->properties) {
      ForEachRef(property, [&](const Value &ref) {
        // The type is compared as well, so a reference with an existing id but the wrong type is
        // refused.
        if (Find(ref.moType, ref.text) == nullptr) {
          Invalid(object->id + "." + name, "no object " + ref.moType + ":" + ref.text);
        }
      });
    }
  }
  // GetServiceContent relies on this check: it follows the same object and property later without
  // testing them.
  ManagedObject *service = Find("ServiceInstance", "ServiceInstance");
  const Value *content = service != nullptr ? service->Property("content") : nullptr;
  if (content == nullptr || content->type != "ServiceContent") {
    Invalid("ServiceInstance", "needs the property \"content\" of type ServiceContent");
  }
  const Value *sessionManager = content->Field("sessionManager");
  if (sessionManager == nullptr || sessionManager->GetKind() != Value::Kind::kMoRef ||
      sessionManager->moType != "SessionManager") {
    Invalid("ServiceInstance.content", "needs a sessionManager reference");
  }
}

// The id must be unused; NewId or the constructor's check sees to that. Each object lives in its
// own allocation, so its address, which index_ and callers hold, stays the same when objects_
// grows.
ManagedObject &Inventory::Add(const std::string &type, const std::string &id) {
  auto object = std::make_unique<ManagedObject>();
  object->type = type;
  object->id = id;
  ManagedObject &added = *object;
  objects_.push_back(std::move(object));
  index_[id] = &added;
  return added;
}

// Destroys the object, so pointers to it end here. The id must be a string that outlives it, not
// the object's own id member, because the comparisons go on while the object is being destroyed.
void Inventory::Remove(const std::string &id) {
  index_.erase(id);
  std::erase_if(objects_, [&id](const auto &object) { return object->id == id; });
}

// One counter serves all prefixes, so "task-7" may be followed by "snapshot-8". Numbers whose id
// the fixture already uses are skipped, and a removed object's number is not handed out again.
std::string Inventory::NewId(const std::string &prefix) {
  std::string id;
  do {
    id = prefix + std::to_string(nextId_++);
  } while (index_.count(id) != 0);
  return id;
}

ManagedObject *Inventory::Find(const std::string &id) {
  auto found = index_.find(id);
  return found == index_.end() ? nullptr : found->second;
}

// An id that exists under another type gives nullptr, the same as an unknown id. Only
// "ManagedEntity" matches more than one type, namely those of the set below.
ManagedObject *Inventory::Find(const std::string &type, const std::string &id) {
  ManagedObject *object = Find(id);
  // ManagedEntity is the base type of every object of the inventory tree.
  static const std::set<std::string> kEntities = {"VirtualMachine", "Folder", "Datacenter",
                                                  "ComputeResource", "ResourcePool",
                                                  "HostSystem", "Datastore"};
  const bool matches = object != nullptr && (object->type == type ||
                                             (type == "ManagedEntity" && kEntities.count(object->type) != 0));
  return matches ? object : nullptr;
}

// The property is dereferenced untested because the constructor refuses a fixture without it.
const Value &Inventory::GetServiceContent() const {
  return *index_.at("ServiceInstance")->Property("content");
}

// Lists the machines or hosts that a search looks at: all of them without a datacenter, otherwise
// those that a breadth-first walk along references from the datacenter reaches.
std::vector<ManagedObject *> Inventory::Candidates(const ManagedObject *datacenter, bool vmSearch) {
  const std::string wanted = vmSearch ? "VirtualMachine" : "HostSystem";
  std::set<std::string> reached;
  if (datacenter != nullptr) {
    std::deque<const ManagedObject *> pending{datacenter};
    reached.insert(datacenter->id);
    while (!pending.empty()) {
      const ManagedObject *next = pending.front();
      pending.pop_front();
      // The object has been marked as reached by now, so a machine is still a candidate; its own
      // references, say to a host or a datastore, are not followed.
      if (!IsContainer(next->type)) {
        continue;
      }
      for (const auto &property : next->properties) {
        ForEachRef(property.second, [&](const Value &ref) {
          ManagedObject *child = Find(ref.moType, ref.text);
          // Marking an id when it is queued makes the walk end even where references form a
          // circle, such as parent and child.
          if (child != nullptr && reached.insert(child->id).second) {
            pending.push_back(child);
          }
        });
      }
    }
  }
  std::vector<ManagedObject *> out;
  // Going through objects_ once more gives the results in inventory order, whatever order the walk
  // reached them in.
  for (const auto &object : objects_) {
    if (object->type == wanted && (datacenter == nullptr || reached.count(object->id) != 0)) {
      out.push_back(object.get());
    }
  }
  return out;
}

std::vector<Value> Inventory::FindByUuid(const ManagedObject *datacenter, const std::string &uuid,
                                         bool vmSearch, bool instanceUuid) {
  // The instanceUuid flag matters only for machines; a host search takes the hardware UUID either
  // way.
  const std::string path = !vmSearch      ? "hardware.systemInfo.uuid"
                           : instanceUuid ? "config.instanceUuid"
                                          : "config.uuid";
  std::vector<Value> out;
  for (ManagedObject *object : Candidates(datacenter, vmSearch)) {
    const Value *value = AtPath(*object, path);
    // Objects without the value do not match, and letter case is ignored, so "AB-1" finds "ab-1".
    if (value != nullptr && EqualNoCase(value->text, uuid)) {
      out.push_back(object->Ref());
    }
  }
  return out;
}

std::vector<Value> Inventory::FindByIp(const ManagedObject *datacenter, const std::string &ip,
                                       bool vmSearch) {
  /* Hosts are named by their address. */
  const std::string path = vmSearch ? "guest.ipAddress" : "name";
  std::vector<Value> out;
  for (ManagedObject *object : Candidates(datacenter, vmSearch)) {
    const Value *value = AtPath(*object, path);
    // The texts are compared as they stand, so another spelling of the same address does not
    // match.
    if (value != nullptr && value->text == ip) {
      out.push_back(object->Ref());
    }
  }
  return out;
}

std::vector<Value> Inventory::FindByDatastorePath(const ManagedObject *datacenter,
                                                  const std::string &path) {
  std::vector<Value> out;
  for (ManagedObject *object : Candidates(datacenter, true)) {
    const Value *value = AtPath(*object, "config.files.vmPathName");
    if (value != nullptr && value->text == path) {
      out.push_back(object->Ref());
    }
  }
  return out;
}

// Joins two parts of the machine: its virtual disk devices give the descriptors, and the file map
// gives the extent files. An unknown machine gives an empty list.
std::vector<VmDisk> Inventory::VmDisks(const std::string &vmId) {
  std::vector<VmDisk> disks;
  ManagedObject *vm = Find("VirtualMachine", vmId);
  if (vm == nullptr) {
    return disks;
  }
  const Value *fileMap = vm->Property("fileMap");
  const Value *files = fileMap != nullptr ? fileMap->Field("file") : nullptr;
  const Value *mapDisks = fileMap != nullptr ? fileMap->Field("disk") : nullptr;
  for (const Value &device : ItemsOf(AtPath(*vm, "config.hardware.device"))) {
    const Value *backing = device.type == "VirtualDisk" ? device.Field("backing") : nullptr;
    const Value *fileName = backing != nullptr ? backing->Field("fileName") : nullptr;
    // Devices other than virtual disks, and disks whose backing names no file, are passed over.
    if (fileName == nullptr) {
      continue;
    }
    // The disk is listed before the file map is consulted, so one that the map does not cover is
    // still returned, with no extents.
    VmDisk &disk = disks.emplace_back();
    disk.descriptor = fileName->text;
    disk.thinProvisioned = FieldText(backing, "thinProvisioned") == "true";
    /* The extents: the files of type "diskExtent" that the map's entry for this disk names. */
    for (const Value &mapDisk : ItemsOf(mapDisks)) {
      if (FieldText(&mapDisk, "key") != FieldText(&device, "key")) {
        continue;
      }
      // Device key 2000, for instance, leads to the map's disk with key 2000. If a part of its
      // chain lists file key 4, the file with key 4 gives its name, provided its type is
      // "diskExtent"; the chain's other files are skipped. The extents keep the order of the
      // chain.
      for (const Value &part : ItemsOf(mapDisk.Field("chain"))) {
        for (const Value &fileKey : ItemsOf(part.Field("fileKey"))) {
          for (const Value &file : ItemsOf(files)) {
            if (FieldText(&file, "key") == fileKey.text && FieldText(&file, "type") == "diskExtent") {
              disk.extents.push_back(FieldText(&file, "name"));
            }
          }
        }
      }
    }
  }
  return disks;
}

// Without a script the change is complete when this returns and the task has already ended. With
// one, the task stays "queued" and nothing changes until AdvanceTask gets to the end of the
// script.
Value Inventory::StartTask(const std::string &descriptionId, const ManagedObject &entity,
                           const TaskScript *script, Completion complete) {
  ManagedObject &task = Add("Task", NewId("task-"));
  Value info = Value::Object("TaskInfo");
  info.SetField("key", Value::String(task.id));
  info.SetField("task", task.Ref());
  info.SetField("descriptionId", Value::String(descriptionId));
  info.SetField("entity", entity.Ref());
  if (const Value *name = entity.Property("name")) {
    info.SetField("entityName", *name);
  }
  info.SetField("state", Value::String("queued"));
  info.SetField("cancelled", Value::Boolean(false));
  info.SetField("cancelable", Value::Boolean(script != nullptr && script->cancelable));
  info.SetField("queueTime", Value::Scalar(Soap::kTypeDateTime, NowDateTime()));
  if (script != nullptr) {
    // The script must have at least one step. The first step's state is noted already, so a cancel
    // that comes before the first advance is judged by that state, although the task's info still
    // says "queued".
    scripted_[task.id] = {*script, 0, script->steps.front().state, false, std::move(complete)};
  } else {
    Finish(info, complete);
  }
  // Stored last, because an immediate completion fills in the local info. The task reference is
  // still good even if that completion added objects.
  task.SetProperty("info", std::move(info));
  return task.Ref();
}

Value Inventory::TakeSnapshot(ManagedObject &vm, const std::string &name,
                              const std::string *description, bool memory, bool quiesce) {
  ManagedObject &snapshot = Add("VirtualMachineSnapshot", NewId("snapshot-"));
  if (const Value *config = vm.Property("config")) {
    // The snapshot gets a copy of the configuration, so a later reconfiguration of the machine
    // leaves it as it was.
    snapshot.SetProperty("config", *config);
  }
  snapshot.SetProperty("vm", vm.Ref());

  Value node = Value::Object("VirtualMachineSnapshotTree");
  node.SetField("snapshot", snapshot.Ref());
  node.SetField("vm", vm.Ref());
  node.SetField("name", Value::String(name));
  node.SetField("description", Value::String(description != nullptr ? *description : ""));
  // NewId has already moved the counter on, so "snapshot-12" gets the number 13. The counter is
  // only read here, yet the numbers of snapshots taken this way differ, since each takes a new id
  // first.
  node.SetField("id", Value::Long(static_cast<int64_t>(nextId_)));
  node.SetField("createTime", Value::Scalar(Soap::kTypeDateTime, NowDateTime()));
  node.SetField("state", Value::String(memory ? "poweredOn" : "poweredOff"));
  node.SetField("quiesced", Value::Boolean(quiesce));

  // The tree is edited in a copy and put back at the end; a machine without snapshots starts with
  // an empty one.
  Value info = vm.Property("snapshot") != nullptr ? *vm.Property("snapshot")
                                                  : Value::Object("VirtualMachineSnapshotInfo");
  if (info.Field("rootSnapshotList") == nullptr) {
    info.SetField("rootSnapshotList", Value::Array());
  }
  /* A new snapshot is a child of the current one. */
  TreePlace place;
  // If there is no current snapshot, or the tree does not hold it, the new node becomes another
  // root.
  const Value *current = info.Field("currentSnapshot");
  if (current != nullptr &&
      FindInTree(*info.Field("rootSnapshotList"), nullptr, current->text, place)) {
    Value &parent = place.list->items[place.index];
    if (parent.Field("childSnapshotList") == nullptr) {
      parent.SetField("childSnapshotList", Value::Array());
    }
    parent.Field("childSnapshotList")->items.push_back(std::move(node));
  } else {
    info.Field("rootSnapshotList")->items.push_back(std::move(node));
  }
  // Makes the new snapshot current, so the next one taken becomes its child.
  info.SetField("currentSnapshot", snapshot.Ref());
  vm.SetProperty("snapshot", std::move(info));
  return snapshot.Ref();
}

Value Inventory::CreateSnapshot(ManagedObject &vm, const std::string &name,
                                const std::string *description, bool memory, bool quiesce,
                                const TaskScript *script) {
  // A scripted task completes after this call has returned, when the pointer may no longer be
  // good, so the text is copied. For the same reason the completion keeps the machine's id and not
  // the reference.
  std::optional<std::string> text;
  if (description != nullptr) {
    text = *description;
  }
  return StartTask("VirtualMachine.createSnapshot", vm, script,
                   [this, vmId = vm.id, name, text, memory, quiesce](Value &info) {
                     /* Machines are never removed, so the machine is still there. */
                     ManagedObject &machine = *Find("VirtualMachine", vmId);
                     // The new snapshot's reference becomes the task's result, which is where a
                     // client finds it once the task has succeeded.
                     info.SetField("result", TakeSnapshot(machine, name, text ? &*text : nullptr,
                                                          memory, quiesce));
                   });
}

namespace {
/* The uuid of the first disk backing under the value whose file name is the path. */
const Value *FindBackingUuid(const Value &value, const std::string &path) {
  // Each object is tested before what it contains. One with the right file name but no uuid does
  // not end the search, which goes on into its items and fields.
  if (const Value *name = value.Field("fileName"); name != nullptr && name->text == path) {
    if (const Value *uuid = value.Field("uuid")) {
      return uuid;
    }
  }
  for (const Value &item : value.items) {
    if (const Value *found = FindBackingUuid(item, path)) {
      return found;
    }
  }
  for (const auto &[name, field] : value.fields) {
    if (const Value *found = FindBackingUuid(field, path)) {
      return found;
    }
  }
  return nullptr;
}
}  // namespace

namespace {
void CollectDiskFiles(const Value &value, int64_t capacityKb, std::map<std::string, int64_t> &files) {
  // A disk's capacity is handed down to everything nested in it, so all the backing files of a
  // chain get the capacity of their disk. A disk without the field counts as 0.
  if (value.type == "VirtualDisk") {
    const Value *capacity = value.Field("capacityInKB");
    capacityKb = capacity != nullptr ? std::stoll(capacity->text) : 0;
  }
  const Value *name = value.Field("fileName");
  // Both ends of the type are needed: "VirtualDiskFlatVer2BackingInfo" passes, whereas
  // "VirtualDisk" itself lacks the ending and the backing of another kind of device lacks the
  // beginning.
  if (name != nullptr && value.type.starts_with("VirtualDisk") &&
      value.type.ends_with("BackingInfo")) {
    // emplace keeps the entry that is already there, so a file met more than once has the capacity
    // it was first seen with.
    files.emplace(name->text, capacityKb);
  }
  for (const Value &item : value.items) {
    CollectDiskFiles(item, capacityKb, files);
  }
  for (const auto &[field, inner] : value.fields) {
    CollectDiskFiles(inner, capacityKb, files);
  }
}
}  // namespace

std::map<std::string, int64_t> Inventory::DiskFiles() const {
  std::map<std::string, int64_t> files;
  // Every object with a configuration counts, not only machines, so files named just by the
  // configuration copied into a snapshot are listed too.
  for (const auto &object : objects_) {
    if (const Value *config = object->Property("config")) {
      CollectDiskFiles(*config, 0, files);
    }
  }
  return files;
}

// The first match in inventory order wins; "" means that no configuration holds a uuid for the
// path.
std::string Inventory::DiskUuid(const std::string &datastorePath) const {
  for (const auto &object : objects_) {
    const Value *config = object->Property("config");
    if (config != nullptr) {
      if (const Value *uuid = FindBackingUuid(*config, datastorePath)) {
        return uuid->text;
      }
    }
  }
  return "";
}

Value Inventory::Reconfigure(ManagedObject &vm, const Value &spec, const TaskScript *script,
                             ReconfigureHook applied) {
  return StartTask("VirtualMachine.reconfigure", vm, script,
                   [this, vmId = vm.id, spec, applied](Value &info) {
                     ManagedObject &machine = *Find("VirtualMachine", vmId);
                     // The spec is applied to a copy, so one that is refused halfway leaves the
                     // machine's configuration as it was.
                     Value config = machine.Property("config") != nullptr
                                        ? *machine.Property("config")
                                        : Value::Object("VirtualMachineConfigInfo");
                     std::vector<DiskChange> changes;
                     try {
                       changes = ApplyConfigSpec(config, spec);
                     } catch (const Soap::RequestError &error) {
                       // The exception becomes the task's fault, from which Finish derives the
                       // state "error". Returning here also skips the hook.
                       info.SetField("error", FaultObject("InvalidArgument", error.what()));
                       return;
                     }
                     // The new configuration is in place before the hook runs, so a hook that
                     // looks at the machine sees the result of the change.
                     machine.SetProperty("config", std::move(config));
                     if (applied) {
                       applied(vmId, changes);
                     }
                   });
}

// Finds the machine whose tree holds the snapshot at any depth, or nullptr when it is in no tree.
ManagedObject *Inventory::TreeOwner(const std::string &snapshotId) {
  for (const auto &object : objects_) {
    const Value *info = object->type == "VirtualMachine" ? object->Property("snapshot") : nullptr;
    const Value *roots = info != nullptr ? info->Field("rootSnapshotList") : nullptr;
    if (roots == nullptr) {
      continue;
    }
    std::vector<std::string> ids;
    for (const Value &root : roots->items) {
      CollectSnapshots(root, ids);
    }
    if (std::find(ids.begin(), ids.end(), snapshotId) != ids.end()) {
      return object.get();
    }
  }
  return nullptr;
}

void Inventory::DropSnapshot(const std::string &snapshotId, bool removeChildren) {
  ManagedObject *owner = TreeOwner(snapshotId);
  if (owner == nullptr) {
    /* A snapshot outside every tree is removed alone. */
    Remove(snapshotId);
    return;
  }
  // The place found below points into this copy, so the machine's own tree stays unchanged until
  // the edited one is put back.
  Value info = *owner->Property("snapshot");
  Value *roots = info.Field("rootSnapshotList");
  TreePlace place;
  // The result is not tested because TreeOwner has just found the id in this same tree.
  FindInTree(*roots, nullptr, snapshotId, place);
  // Copied out before the erase, since the node's children are still needed afterwards.
  Value node = place.list->items[place.index];
  place.list->items.erase(place.list->items.begin() + static_cast<ptrdiff_t>(place.index));
  std::vector<std::string> removed{snapshotId};
  if (const Value *children = node.Field("childSnapshotList")) {
    // With a list of A, B, C and B's children D and E, removing B alone gives A, D, E, C. With
    // removeChildren it gives A, C, and the ids of D and E and of everything below them join the
    // removed ones.
    if (removeChildren) {
      for (const Value &child : children->items) {
        CollectSnapshots(child, removed);
      }
    } else {
      /* The children take the removed node's place. */
      place.list->items.insert(place.list->items.begin() + static_cast<ptrdiff_t>(place.index),
                               children->items.begin(), children->items.end());
    }
  }
  const Value *current = info.Field("currentSnapshot");
  if (current != nullptr &&
      std::find(removed.begin(), removed.end(), current->text) != removed.end()) {
    if (place.parent != nullptr) {
      // The removed node's parent becomes current, also when the current snapshot was a descendant
      // dropped along with the node. The pointer is still good because only the parent's list of
      // children has changed.
      info.SetField("currentSnapshot", *place.parent->Field("snapshot"));
    } else {
      info.RemoveField("currentSnapshot");
    }
  }
  if (roots->items.empty()) {
    std::erase_if(owner->properties,
                  [](const auto &property) { return property.first == "snapshot"; });
  } else {
    owner->SetProperty("snapshot", std::move(info));
  }
  // The ids in this list are copies, so they outlive the objects that are destroyed here.
  for (const std::string &id : removed) {
    Remove(id);
  }
}

Value Inventory::RemoveSnapshot(ManagedObject &snapshot, bool removeChildren,
                                const TaskScript *script) {
  // The task is reported against the machine, or against the snapshot itself when no tree holds
  // it. StartTask reads the entity before it runs the completion, which may destroy that very
  // snapshot.
  ManagedObject *owner = TreeOwner(snapshot.id);
  return StartTask("VirtualMachineSnapshot.remove", owner != nullptr ? *owner : snapshot, script,
                   [this, snapshotId = snapshot.id, removeChildren](Value &info) {
                     /* Another task may have removed it while this one ran. */
                     if (Find("VirtualMachineSnapshot", snapshotId) == nullptr) {
                       Value ref = Value::MoRef("VirtualMachineSnapshot", snapshotId);
                       // The snapshot is gone, so the fault names it by a reference built from the
                       // saved id.
                       info.SetField("error", FaultObject("ManagedObjectNotFound",
                                                          "The object has already been deleted.",
                                                          {{"obj", ref}}));
                       return;
                     }
                     DropSnapshot(snapshotId, removeChildren);
                   });
}

// Each call moves a scripted task on by one step. Tasks without a script, and scripted ones that
// have ended, are left as they are.
void Inventory::AdvanceTask(ManagedObject &task) {
  auto found = scripted_.find(task.id);
  if (found == scripted_.end() || task.Property("info") == nullptr) {
    return;
  }
  ScriptedTask &scripted = found->second;
  Value info = *task.Property("info");
  bool ended = true;
  // A cancel noted by CancelTask takes effect here and goes before whatever step the script has
  // next.
  if (scripted.cancelled) {
    MarkCanceled(info);
  } else {
    const std::vector<TaskStep> &steps = scripted.script.steps;
    // The last step repeats when the script runs out. With two steps, "queued" and "running", next
    // goes 0, 1, 2, 2 and the task stays "running" until it is canceled.
    const TaskStep &step = steps[std::min(scripted.next, steps.size() - 1)];
    scripted.next = std::min(scripted.next + 1, steps.size());
    // Kept because CancelTask decides by the state shown last.
    scripted.state = step.state;
    if (step.state == "success") {
      // Only now is the change that the task stands for carried out.
      Finish(info, scripted.complete);
    } else if (step.state == "error") {
      std::vector<std::pair<std::string, Value>> fields;
      for (const auto &[name, text] : step.fields) {
        fields.emplace_back(name, Value::String(text));
      }
      // A scripted failure puts its own completion in place of the stored one, so the inventory
      // does not change.
      Finish(info, [&step, &fields](Value &out) {
        out.SetField("error", FaultObject(step.faultType, step.message, std::move(fields)));
      });
    } else {
      ended = false;
      // A step with an empty state shows the client a task info without the field.
      if (step.state.empty()) {
        info.RemoveField("state");
      } else {
        info.SetField("state", Value::String(step.state));
      }
      // The start time is set at the first "running" step only; later ones leave it alone.
      if (step.state == "running" && info.Field("startTime") == nullptr) {
        info.SetField("startTime", Value::Scalar(Soap::kTypeDateTime, NowDateTime()));
      }
    }
  }
  task.SetProperty("info", std::move(info));
  // Dropping the entry also drops the stored completion, so it cannot run twice, and the info just
  // stored stays final.
  if (ended) {
    scripted_.erase(found);
  }
}

CancelResult Inventory::CancelTask(ManagedObject &task) {
  auto found = scripted_.find(task.id);
  if (found != scripted_.end()) {
    ScriptedTask &scripted = found->second;
    // This test comes before the one for cancelable, so a second cancel, or one after the script
    // has left "queued" and "running", is answered with kFinished.
    if (scripted.cancelled || !IsPending(scripted.state)) {
      return CancelResult::kFinished;
    }
    if (!scripted.script.cancelable) {
      return CancelResult::kNotCancelable;
    }
    // Only a mark: the task's info keeps its old state until the next AdvanceTask writes the end.
    scripted.cancelled = true;
    return CancelResult::kCancelled;
  }
  // A task without a script entry, such as one from the fixture, is judged by its stored info. A
  // missing info or state counts as finished.
  const Value *current = task.Property("info");
  const Value *state = current != nullptr ? current->Field("state") : nullptr;
  if (state == nullptr || !IsPending(state->text)) {
    return CancelResult::kFinished;
  }
  const Value *cancelable = current->Field("cancelable");
  // A task that does not say whether it can be canceled counts as one that cannot.
  if (cancelable == nullptr || cancelable->text != "true") {
    return CancelResult::kNotCancelable;
  }
  Value info = *current;
  // AdvanceTask ignores tasks without a script entry, so the end has to be written here at once.
  MarkCanceled(info);
  task.SetProperty("info", std::move(info));
  return CancelResult::kCancelled;
}

}  // namespace Testbed
