#include "oskan/oskan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "oskan/oskanInternal.h"

namespace {

using Oskan::DataObject;
using Oskan::Type;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

const Type kBaseType("OskanTestBase", &Oskan::kDataObjectType);
const Type kDerivedType("OskanTestDerived", &kBaseType);
const Type kOtherDerivedType("OskanTestBase", &Oskan::kDataObjectType);

TEST(OskanType, IsAFollowsTheParentChain) {
  struct Case {
    const Type *type;
    const Type *base;
    bool isA;
  };
  const Case kCases[] = {
      {&kDerivedType, &kDerivedType, true},
      {&kDerivedType, &kBaseType, true},
      {&kDerivedType, &Oskan::kDataObjectType, true},
      {&kBaseType, &kDerivedType, false},
      {&Oskan::Fault::HostNotReachable, &Oskan::Fault::HostCommunication, true},
      {&Oskan::Fault::HostNotConnected, &Oskan::Fault::MethodFault, true},
      {&Oskan::Fault::ManagedObjectNotFound, &Oskan::kDataObjectType, true},
      {&Oskan::Fault::MethodFault, &Oskan::Fault::HostCommunication, false},
      /* A type of the same name is another type. */
      {&kOtherDerivedType, &kBaseType, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.type->GetName()) + " / " + c.base->GetName());
    EXPECT_EQ(c.type->IsA(*c.base), c.isA);
  }
}

TEST(OskanType, RegistryFindsOwnAndRegisteredTypesAndKeepsTheFirstOfAName) {
  EXPECT_EQ(Oskan::FindType("ManagedObjectNotFound"), &Oskan::Fault::ManagedObjectNotFound);
  EXPECT_EQ(Oskan::FindType("DataObject"), &Oskan::kDataObjectType);
  EXPECT_EQ(Oskan::FindType("OskanTestDerived"), nullptr);

  const Type *const table[] = {&kBaseType, &kDerivedType};
  Oskan::RegisterTypes(table, 2);
  Oskan::RegisterTypes(table, 2);
  const Type *const clash[] = {&kOtherDerivedType};
  Oskan::RegisterTypes(clash, 1);
  EXPECT_EQ(Oskan::FindType("OskanTestBase"), &kBaseType);
  EXPECT_EQ(Oskan::FindType("OskanTestDerived"), &kDerivedType);
  EXPECT_EQ(Oskan::FindType(""), nullptr);
}

TEST(OskanType, UnknownManagedTypeNamesKeepTheirNameAndMakePlainStubs) {
  const Oskan::ManagedType &type = Oskan::GetMoType("OskanTestHostSystem");
  EXPECT_STREQ(type.GetName(), "OskanTestHostSystem");
  EXPECT_EQ(&Oskan::GetMoType("OskanTestHostSystem"), &type);
  EXPECT_NE(&Oskan::GetMoType("OskanTestOther"), &type);
  /* Data-object names live apart from managed ones. */
  EXPECT_EQ(Oskan::FindType("OskanTestHostSystem"), nullptr);
}

/* What a server can make the process keep is bounded; the child process keeps the tables of
 * the other tests clean. */
TEST(OskanTypeDeathTest, TypesMadeForUnknownNamesAreCappedAndThenShared) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = []() -> std::string {
    const Oskan::ManagedType &first = Oskan::GetMoType("OskanCapManaged0");
    const Type &firstData = Oskan::GetDataType("OskanCapData0");
    for (int i = 1; i < 2000; i++) {
      Oskan::GetMoType("OskanCapManaged" + std::to_string(i));
      Oskan::GetDataType("OskanCapData" + std::to_string(i));
    }
    const Oskan::ManagedType &late = Oskan::GetMoType("OskanCapManagedLate");
    if (std::string(late.GetName()) != "ManagedObject" ||
        &Oskan::GetMoType("OskanCapManagedLater") != &late) {
      return "managed names past the cap do not share one type";
    }
    if (&Oskan::GetDataType("OskanCapDataLate") != &Oskan::kDataObjectType) {
      return "data names past the cap do not share the data-object type";
    }
    if (&Oskan::GetMoType("OskanCapManaged0") != &first ||
        &Oskan::GetDataType("OskanCapData0") != &firstData ||
        std::string(first.GetName()) != "OskanCapManaged0") {
      return "types made before the cap changed";
    }
    if (Oskan::FindType("MethodFault") != &Oskan::Fault::MethodFault) {
      return "registered types lost";
    }
    return "";
  };
  EXPECT_EXIT(
      {
        std::string problem = check();
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

/* ---- Values ------------------------------------------------------------------------------- */

TEST(OskanValue, EachKindGivesItsValueAndRefusesTheOthers) {
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType("OskanTestVm"), "vm-1", "h:443");
  Ref<DataObject> object = MakeRef<DataObject>(kBaseType);
  struct Case {
    const char *name;
    Value value;
    Value::Kind kind;
  };
  const Case kCases[] = {
      {"unset", Value(), Value::Kind::kUnset},
      {"bool", Value(true), Value::Kind::kBool},
      {"int32", Value(int32_t{-7}), Value::Kind::kInt},
      {"int64", Value(int64_t{1} << 40), Value::Kind::kInt},
      {"string", Value(std::string("text")), Value::Kind::kString},
      {"literal", Value("text"), Value::Kind::kString},
      {"moref", Value(ref), Value::Kind::kMoRef},
      {"object", Value(object), Value::Kind::kObject},
      {"array", Value(std::vector<Value>{Value(1), Value("x")}), Value::Kind::kArray},
      {"null text", Value(static_cast<const char *>(nullptr)), Value::Kind::kUnset},
      {"null moref", Value(Ref<Oskan::MoRef>()), Value::Kind::kUnset},
      {"null object", Value(Ref<DataObject>()), Value::Kind::kUnset},
  };
  using Getter = std::function<void(const Value &)>;
  const std::pair<Value::Kind, Getter> kGetters[] = {
      {Value::Kind::kBool, [](const Value &v) { v.AsBool(); }},
      {Value::Kind::kInt, [](const Value &v) { v.AsInt(); }},
      {Value::Kind::kString, [](const Value &v) { v.AsString(); }},
      {Value::Kind::kMoRef, [](const Value &v) { v.AsMoRef(); }},
      {Value::Kind::kObject, [](const Value &v) { v.AsObject(); }},
      {Value::Kind::kArray, [](const Value &v) { v.AsArray(); }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.GetKind(), c.kind);
    EXPECT_EQ(c.value.IsSet(), c.kind != Value::Kind::kUnset);
    for (const auto &[kind, get] : kGetters) {
      if (kind == c.kind) {
        EXPECT_NO_THROW(get(c.value));
      } else {
        EXPECT_THROW(get(c.value), Tandrel::Exception);
      }
    }
  }
  EXPECT_TRUE(kCases[1].value.AsBool());
  EXPECT_EQ(kCases[2].value.AsInt(), -7);
  EXPECT_EQ(kCases[3].value.AsInt(), int64_t{1} << 40);
  EXPECT_EQ(kCases[5].value.AsString(), "text");
  EXPECT_EQ(kCases[6].value.AsMoRef(), ref);
  EXPECT_EQ(kCases[7].value.AsObject(), object);
  ASSERT_EQ(kCases[8].value.AsArray().size(), 2u);
  EXPECT_EQ(kCases[8].value.AsArray()[1].AsString(), "x");
}

TEST(OskanValue, DataObjectKeepsFieldOrderAndReplacesInPlace) {
  DataObject object(kDerivedType);
  object.Set("b", Value(1));
  object.Set("a", Value("first"));
  object.Set("b", Value(2));
  ASSERT_EQ(object.GetFields().size(), 2u);
  EXPECT_EQ(object.GetFields()[0].first, "b");
  EXPECT_EQ(object.GetInt("b"), 2);
  EXPECT_EQ(object.GetString("a"), "first");
  EXPECT_FALSE(object.Get("missing").IsSet());
  EXPECT_THROW(object.GetString("missing"), Tandrel::Exception);
  EXPECT_THROW(object.GetBool("a"), Tandrel::Exception);
  EXPECT_EQ(&object.GetType(), &kDerivedType);
}

/* ---- Stubs and faults --------------------------------------------------------------------- */

/* An adapter that records calls and answers with a fixed value. */
class RecordingAdapter : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  std::string GetServerIdentity() const override { return "host:443"; }
  const Oskan::Version &GetVersion() const override {
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }
  Value Invoke(const Oskan::MoRef &self, const std::string &method,
               const Oskan::Params &params) override {
    calls.push_back(self.GetId() + "." + method);
    lastParams = params;
    return answer;
  }
  void Close() override {}

  std::vector<std::string> calls;
  Oskan::Params lastParams;
  Value answer;
};

class OskanTestStub : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
};
const Oskan::ManagedType OskanTestStub::kType(
    "OskanTestStub",
    [](const Ref<Oskan::MoRef> &ref, const Ref<Oskan::StubAdapter> &a) -> Oskan::ManagedObject * {
      return new OskanTestStub(ref, a);
    });

class OskanOtherStub : public Oskan::ManagedObject {
 public:
  static const Oskan::ManagedType kType;
  using ManagedObject::ManagedObject;
};
const Oskan::ManagedType OskanOtherStub::kType("OskanOtherStub", nullptr);

TEST(OskanStub, RegisteredManagedTypesMakeTheirStubsAndNarrowingChecksTheClass) {
  const Oskan::ManagedType *const table[] = {&OskanTestStub::kType};
  Oskan::RegisterManagedTypes(table, 1);
  ASSERT_EQ(&Oskan::GetMoType("OskanTestStub"), &OskanTestStub::kType);
  EXPECT_EQ(&Oskan::GetMoType<OskanTestStub>(), &OskanTestStub::kType);

  Ref<RecordingAdapter> adapter = MakeRef<RecordingAdapter>();
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType("OskanTestStub"), "s-1", "host:443");
  Ref<Oskan::ManagedObject> stub = ref->GetType().CreateStub(ref, adapter);
  EXPECT_NE(Oskan::NarrowStub<OskanTestStub>(stub), nullptr);
  EXPECT_THROW(Oskan::NarrowStub<OskanOtherStub>(stub), Tandrel::TypeMismatchException);

  Ref<Oskan::MoRef> plainRef = Oskan::MakeMoRef(Oskan::GetMoType("OskanTestPlain"), "p", "h:1");
  Ref<Oskan::ManagedObject> plain = plainRef->GetType().CreateStub(plainRef, adapter);
  EXPECT_EQ(plain->GetMoRef(), plainRef);
  EXPECT_THROW(Oskan::NarrowStub<OskanTestStub>(plain), Tandrel::TypeMismatchException);
  EXPECT_THROW(Oskan::NarrowStub<OskanTestStub>(nullptr), Tandrel::TypeMismatchException);
  EXPECT_THROW(ref->GetType().CreateStub(nullptr, adapter), Tandrel::Exception);
}

TEST(OskanStub, GetPropertyIsOneRetrievePropertyCallWithTheName) {
  Ref<RecordingAdapter> adapter = MakeRef<RecordingAdapter>();
  adapter->answer = Value("vm one");
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType("OskanTestVm"), "vm-1", "host:443");
  Oskan::ManagedObject stub(ref, adapter);
  EXPECT_EQ(stub.GetProperty("name").AsString(), "vm one");
  ASSERT_EQ(adapter->calls, std::vector<std::string>{"vm-1.RetrieveProperty"});
  ASSERT_EQ(adapter->lastParams.size(), 1u);
  EXPECT_EQ(adapter->lastParams[0].first, "name");
  EXPECT_EQ(adapter->lastParams[0].second.AsString(), "name");
}

TEST(OskanFault, ThrowFaultCarriesTypeMessageAndSetFields) {
  try {
    Oskan::ThrowFault(Oskan::Fault::SystemError, "disk gone",
                      {{"reason", Value("full")}, {"absent", Value()}});
    FAIL() << "no fault thrown";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_STREQ(e.what(), "disk gone");
    EXPECT_EQ(&e.GetFault()->GetType(), &Oskan::Fault::SystemError);
    EXPECT_EQ(e.GetFault()->GetMsg(), "disk gone");
    EXPECT_EQ(e.GetFault()->GetString("reason"), "full");
    EXPECT_EQ(e.GetFault()->GetFields().size(), 1u);
  }
}

}  // namespace
