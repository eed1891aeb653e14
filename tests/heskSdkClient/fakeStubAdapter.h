/*
 * A scripted server behind a stub adapter, a session that hands it out, and builders of the data
 * objects the server answers with, for tests of the management client's code above the wire.
 *
 * Answers are scripted per method name, or per property name for RetrieveProperty; each call takes
 * the next answer of its name and the last one repeats. A call without a script throws, so a test
 * sees an unexpected call as a failure. Every call is recorded.
 */
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

/* One answer: a value, or a fault of a type and message. */
struct FakeAnswer {
  FakeAnswer(Oskan::Value value = {}) : value(std::move(value)) {}
  FakeAnswer(Tandrel::Ref<Oskan::DataObject> object) : value(std::move(object)) {}
  FakeAnswer(Tandrel::Ref<Oskan::MoRef> ref) : value(std::move(ref)) {}
  static FakeAnswer Fault(const Oskan::Type &type, std::string message) {
    FakeAnswer answer;
    answer.fault = &type;
    answer.message = std::move(message);
    return answer;
  }

  Oskan::Value value;
  const Oskan::Type *fault = nullptr;
  std::string message;
};

class FakeStubAdapter : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  struct Call {
    std::string type;  // the managed type of the object called
    std::string id;
    std::string name;  // the method, or the property RetrieveProperty read
    Oskan::Params params;
    std::chrono::steady_clock::time_point at;
  };

  static constexpr const char *kServerIdentity = "mgmt.example:443";

  void Script(const std::string &name, std::vector<FakeAnswer> answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    scripts_[name] = std::deque<FakeAnswer>(answers.begin(), answers.end());
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

  /* The names of the calls in order. */
  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const Call &call : Calls()) {
      names.push_back(call.name);
    }
    return names;
  }

  int Count(const std::string &name) const {
    int count = 0;
    for (const Call &call : Calls()) {
      count += call.name == name ? 1 : 0;
    }
    return count;
  }

  std::string GetServerIdentity() const override { return kServerIdentity; }

  const Oskan::Version &GetVersion() const override {
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }

  Oskan::Value Invoke(const Oskan::MoRef &self, const std::string &method,
                      const Oskan::Params &params) override {
    std::string name = method;
    if (method == "RetrieveProperty" && !params.empty() &&
        params.front().second.GetKind() == Oskan::Value::Kind::kString) {
      name = params.front().second.AsString();
    }
    FakeAnswer answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(
          {self.GetType().GetName(), self.GetId(), name, params, std::chrono::steady_clock::now()});
      auto script = scripts_.find(name);
      if (script == scripts_.end() || script->second.empty()) {
        throw Tandrel::Exception("unscripted call " + name);
      }
      answer = script->second.front();
      if (script->second.size() > 1) {
        script->second.pop_front();
      }
    }
    if (answer.fault != nullptr) {
      Oskan::ThrowFault(*answer.fault, answer.message);
    }
    return answer.value;
  }

  void Close() override {}

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<FakeAnswer>> scripts_;
  std::vector<Call> calls_;
};

/* A session that only hands out its adapter and a logger that writes every level. */
class FakeRpcConnection : public Tandrel::ObjectImpl, public virtual HeskSdkClient::RpcConnection {
 public:
  explicit FakeRpcConnection(Tandrel::Ref<Oskan::StubAdapter> adapter)
      : adapter_(std::move(adapter)) {
    Tandrel::Service::Logger::CreateLogger("fakeSession", Tandrel::Service::kLogTrivia, logger_);
  }

  Tandrel::Ref<Tandrel::Service::Logger> GetLogger() override { return logger_; }
  Tandrel::Ref<Oskan::StubAdapter> GetStubAdapter() override { return adapter_; }

  void Login(const std::string &, const std::string &) override { Unused(); }
  void LoginExtension(const std::string &, const std::optional<std::string> &,
                      const std::optional<std::string> &) override {
    Unused();
  }
  void Logout() override { Unused(); }
  void ImpersonateUser(const std::string &, const std::optional<std::string> &) override {
    Unused();
  }
  bool SessionIsActive(const std::string &, const std::string &) override { Unused(); }
  std::string GetHost() override { Unused(); }
  int32_t GetPort() override { Unused(); }
  std::string GetFile(const std::string &) override { Unused(); }
  void PutFile(const std::string &, const std::string &) override { Unused(); }
  void CreateKeepAliveTimer(Tandrel::Ref<HeskSdkClient::ConnKeepAliveTimer> &) override {
    Unused();
  }
  std::string GetApiVersion() override { Unused(); }
  Tandrel::Ref<Qiv::ServiceInstance> GetServiceInstance() override { Unused(); }
  void CreateStubAdapter(Tandrel::Ref<Oskan::StubAdapter> &) override { Unused(); }
  Tandrel::Ref<Oskan::DataObject> GetUserSession() override { Unused(); }
  bool IsLoggedIn() override { Unused(); }
  void GetSelfVm(Tandrel::Ref<Qiv::VirtualMachine> &) override { Unused(); }

 private:
  [[noreturn]] static void Unused() { throw Tandrel::Exception("not part of the fake session"); }

  Tandrel::Ref<Oskan::StubAdapter> adapter_;
  Tandrel::Ref<Tandrel::Service::Logger> logger_;
};

/* The registered data-object type of that name, or one made for the test. */
inline const Oskan::Type &FakeType(const char *name) {
  if (const Oskan::Type *type = Oskan::FindType(name)) {
    return *type;
  }
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Oskan::Type>> made;
  std::lock_guard<std::mutex> hold(mutex);
  std::unique_ptr<Oskan::Type> &type = made[name];
  if (!type) {
    type = std::make_unique<Oskan::Type>(name, &Oskan::kDataObjectType);
  }
  return *type;
}

/* A data object of the type with the fields in order. */
inline Tandrel::Ref<Oskan::DataObject> FakeObject(const char *typeName,
                                                  const Oskan::Params &fields) {
  auto object = Tandrel::MakeRef<Oskan::DataObject>(FakeType(typeName));
  for (const auto &[name, value] : fields) {
    object->Set(name, value);
  }
  return object;
}

inline Tandrel::Ref<Oskan::MoRef> FakeMoRef(const char *typeName, const std::string &id) {
  return Oskan::MakeMoRef(Oskan::GetMoType(typeName), id, FakeStubAdapter::kServerIdentity);
}

/* A TaskInfo in the state ("queued", "running", "success", "error"; "" leaves it unset). */
inline Tandrel::Ref<Oskan::DataObject> FakeTaskInfo(const std::string &state,
                                                    Oskan::Params more = {}) {
  Oskan::Params fields;
  if (!state.empty()) {
    fields.emplace_back("state", Oskan::Value(state));
  }
  fields.insert(fields.end(), more.begin(), more.end());
  return FakeObject("TaskInfo", fields);
}
