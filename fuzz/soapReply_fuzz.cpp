/*
 * A management server's SOAP answer made of the input (after a first byte: bit 0 the HTTP status
 * 500 instead of 200), read by the SOAP stub adapter over a fake user agent (fuzzAgent.h) as the
 * answer to a call. The call returns a value, or throws a method fault (of a fault type) or the
 * runtime's exception. A value returned goes out again as a call's parameter and, answered back
 * as a result, must decode to the same value: an answer is never decoded into something the
 * adapter cannot send, or sends differently.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzAgent.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"

namespace {

using Oskan::Value;
using Tandrel::Ref;

Ref<FuzzAgent> agent;
Ref<Oskan::StubAdapter> adapter;
Ref<Oskan::MoRef> collector;

bool Same(const Value &a, const Value &b) {
  if (a.GetKind() != b.GetKind()) {
    return false;
  }
  switch (a.GetKind()) {
    case Value::Kind::kUnset:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kMoRef:
      return std::string(a.AsMoRef()->GetType().GetName()) == b.AsMoRef()->GetType().GetName() &&
             a.AsMoRef()->GetId() == b.AsMoRef()->GetId() &&
             a.AsMoRef()->GetServerIdentity() == b.AsMoRef()->GetServerIdentity();
    case Value::Kind::kObject: {
      const auto &fieldsA = a.AsObject()->GetFields();
      const auto &fieldsB = b.AsObject()->GetFields();
      if (std::string(a.AsObject()->GetType().GetName()) != b.AsObject()->GetType().GetName() ||
          fieldsA.size() != fieldsB.size()) {
        return false;
      }
      for (size_t i = 0; i < fieldsA.size(); i++) {
        if (fieldsA[i].first != fieldsB[i].first || !Same(fieldsA[i].second, fieldsB[i].second)) {
          return false;
        }
      }
      return true;
    }
    case Value::Kind::kArray: {
      const auto &itemsA = a.AsArray();
      const auto &itemsB = b.AsArray();
      if (itemsA.size() != itemsB.size()) {
        return false;
      }
      for (size_t i = 0; i < itemsA.size(); i++) {
        if (!Same(itemsA[i], itemsB[i])) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

/* Sends the value as the result of "Echo" (the request's envelope is the answer's shape) and
 * answers that call with the request; the value decoded from it must be the same. */
void CheckEchoes(const Value &value) {
  agent->status = Tandrel::Http::kStatusOK;
  agent->body.clear();
  agent->sent = 0;
  try {
    adapter->Invoke(*collector, "EchoResponse", {{"returnval", value}});
  } catch (const Tandrel::Exception &e) {
    if (agent->sent != 1 && e.GetMessage() != "Cannot encode a SOAP value nested this deeply") {
      abort();  // a decoded value the adapter cannot send
    }
    if (agent->sent != 1) {
      return;
    }
  }
  agent->body = agent->lastRequest;
  if (!Same(value, adapter->Invoke(*collector, "Echo", {}))) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  adapter = FuzzAgent_Start(agent);
  collector = Oskan::MakeMoRef(Oskan::GetMoType("PropertyCollector"), "propertyCollector",
                               adapter->GetServerIdentity());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  agent->status =
      (data[0] & 1) != 0 ? Tandrel::Http::kStatusInternalServerError : Tandrel::Http::kStatusOK;
  agent->body.assign(reinterpret_cast<const char *>(data + 1), size - 1);
  Value result;
  try {
    result = adapter->Invoke(*collector, "RetrievePropertiesEx", {});
  } catch (const Oskan::MethodFaultException &e) {
    if (!e.GetFault() || !e.GetFault()->GetType().IsA(Oskan::Fault::MethodFault)) {
      abort();
    }
    CheckEchoes(Value(Ref<Oskan::DataObject>(e.GetFault())));
    return 0;
  } catch (const Tandrel::Exception &) {
    return 0;
  }
  CheckEchoes(result);
  return 0;
}
