/* Values and data objects. */
#include <string>

#include "oskan/oskan.h"
#include "win32/winCrtPoison.h"

namespace Oskan {

namespace {

const char *KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kUnset:
      return "unset";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kInt:
      return "integer";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kMoRef:
      return "managed object reference";
    case Value::Kind::kObject:
      return "data object";
    case Value::Kind::kArray:
      return "array";
  }
  return "unknown";
}

void Expect(Value::Kind actual, Value::Kind expected) {
  if (actual != expected) {
    throw Tandrel::Exception(std::string("Expected a ") + KindName(expected) + " value, found " +
                             (actual == Value::Kind::kUnset ? "none" : KindName(actual)));
  }
}

}  // namespace

Value::Value(bool value) : kind_(Kind::kBool), bool_(value) {}
Value::Value(int32_t value) : kind_(Kind::kInt), int_(value) {}
Value::Value(int64_t value) : kind_(Kind::kInt), int_(value) {}
Value::Value(std::string value) : kind_(Kind::kString), string_(std::move(value)) {}
/* A null text or reference is no value, as an absent optional parameter is. */
Value::Value(const char *value) : kind_(value != nullptr ? Kind::kString : Kind::kUnset) {
  if (value != nullptr) {
    string_ = value;
  }
}
Value::Value(Tandrel::Ref<MoRef> value)
    : kind_(value ? Kind::kMoRef : Kind::kUnset), moRef_(std::move(value)) {}
Value::Value(Tandrel::Ref<DataObject> value)
    : kind_(value ? Kind::kObject : Kind::kUnset), object_(std::move(value)) {}
Value::Value(std::vector<Value> value) : kind_(Kind::kArray), array_(std::move(value)) {}

bool Value::AsBool() const {
  Expect(kind_, Kind::kBool);
  return bool_;
}

int64_t Value::AsInt() const {
  Expect(kind_, Kind::kInt);
  return int_;
}

const std::string &Value::AsString() const {
  Expect(kind_, Kind::kString);
  return string_;
}

const Tandrel::Ref<MoRef> &Value::AsMoRef() const {
  Expect(kind_, Kind::kMoRef);
  return moRef_;
}

const Tandrel::Ref<DataObject> &Value::AsObject() const {
  Expect(kind_, Kind::kObject);
  return object_;
}

const std::vector<Value> &Value::AsArray() const {
  Expect(kind_, Kind::kArray);
  return array_;
}

const Value &DataObject::Get(std::string_view field) const {
  static const Value kNone;
  for (const auto &[name, value] : fields_) {
    if (name == field) {
      return value;
    }
  }
  return kNone;
}

void DataObject::Set(const std::string &field, Value value) {
  for (auto &[name, current] : fields_) {
    if (name == field) {
      current = std::move(value);
      return;
    }
  }
  fields_.emplace_back(field, std::move(value));
}

}  // namespace Oskan
