/* COM and WMI of the Win32 stand-in. */
#include "win32/win32Wmi.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32Firmware.h"
#include "win32/win32Message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

const CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace {

constexpr char kProductClass[] = "Win32_ComputerSystemProduct";

thread_local int tlsComDepth = 0;
thread_local DWORD tlsApartment = 0;

bool SameGuid(const GUID &a, const GUID &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct ComClass {
  CLSID id;
  HRESULT (*create)(const IID &iid, void **result);
};

/* Registered at static initialisation, before any thread may create an object. */
std::vector<ComClass> &ComClasses() {
  static std::vector<ComClass> classes;
  return classes;
}

struct Property {
  VARTYPE type;
  std::string value;
};
using Instance = std::map<std::string, Property>;

std::string DefaultUuidText() {
  BYTE b[16];
  StandIn_MachineUuid(b);
  char text[40];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::vector<Instance> ProductInstances() {
  std::map<std::string, std::string> settings;
  if (!StandIn_ReadSettings(std::string("wmi/") + kProductClass, &settings)) {
    return {{{"Name", {VT_BSTR, "Stand-in Machine"}},
             {"Vendor", {VT_BSTR, "Stand-in"}},
             {"UUID", {VT_BSTR, DefaultUuidText()}}}};
  }
  if (settings.count("instances") != 0 && settings["instances"] == "0") {
    return {};
  }
  static const std::map<std::string, VARTYPE> kTypes = {
      {"bool", VT_BOOL}, {"i4", VT_I4}, {"null", VT_NULL}};
  Instance instance;
  for (const auto &[key, value] : settings) {
    size_t colon = key.find(':');
    auto type = colon == std::string::npos ? kTypes.end() : kTypes.find(key.substr(colon + 1));
    instance[key.substr(0, colon)] = {type == kTypes.end() ? VT_BSTR : type->second, value};
  }
  return {instance};
}

class ClassObject : public StandIn_ComObject<IWbemClassObject> {
 public:
  explicit ClassObject(Instance instance) : instance_(std::move(instance)) {}
  HRESULT Get(const char16_t *name, LONG, VARIANT *value, LONG *type, LONG *flavor) override {
    auto it = name != nullptr ? instance_.find(StandIn_Narrow(name)) : instance_.end();
    if (value == nullptr) {
      return E_POINTER;
    }
    if (it == instance_.end()) {
      return WBEM_E_NOT_FOUND;
    }
    VariantInit(value);
    value->vt = it->second.type;
    if (value->vt == VT_BSTR) {
      value->bstrVal = SysAllocString(StandIn_Widen(it->second.value).c_str());
    } else if (value->vt == VT_BOOL) {
      value->boolVal = std::atoi(it->second.value.c_str()) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (value->vt == VT_I4) {
      value->lVal = std::atoi(it->second.value.c_str());
    }
    if (type != nullptr) {
      *type = value->vt;
    }
    if (flavor != nullptr) {
      *flavor = 0;
    }
    return S_OK;
  }

 private:
  Instance instance_;
};

class InstanceEnum : public StandIn_ComObject<IEnumWbemClassObject> {
 public:
  explicit InstanceEnum(std::vector<Instance> instances) : instances_(std::move(instances)) {}
  HRESULT Next(LONG, ULONG count, IWbemClassObject **objects, ULONG *returned) override {
    if (objects == nullptr || returned == nullptr) {
      return E_POINTER;
    }
    *returned = 0;
    while (*returned < count && next_ < instances_.size()) {
      objects[(*returned)++] = new ClassObject(instances_[next_++]);
    }
    return *returned == count ? S_OK : WBEM_S_FALSE;
  }

 private:
  std::vector<Instance> instances_;
  size_t next_ = 0;
};

class Services : public StandIn_ComObject<IWbemServices> {
 public:
  HRESULT CreateInstanceEnum(const BSTR className, LONG, void *,
                             IEnumWbemClassObject **result) override {
    if (result == nullptr) {
      return E_POINTER;
    }
    if (className == nullptr || StandIn_Narrow(className) != kProductClass) {
      return WBEM_E_INVALID_CLASS;
    }
    *result = new InstanceEnum(ProductInstances());
    return S_OK;
  }
  DWORD authnLevel_ = RPC_C_AUTHN_LEVEL_CONNECT;
  DWORD impLevel_ = 2;  // identify
};

bool SameNamespace(const char16_t *name) {
  std::string text = name != nullptr ? StandIn_Narrow(name) : "";
  for (char &c : text) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text == "root\\cimv2";
}

class Locator : public StandIn_ComObject<IWbemLocator> {
 public:
  HRESULT ConnectServer(const BSTR nameSpace, const BSTR, const BSTR, const BSTR, LONG, const BSTR,
                        void *, IWbemServices **services) override {
    std::string connect;
    if (services == nullptr) {
      return E_POINTER;
    }
    if (StandIn_ReadState("wmi/connect", &connect) && connect.rfind("fail", 0) == 0) {
      return E_FAIL;
    }
    if (!SameNamespace(nameSpace)) {
      return WBEM_E_INVALID_NAMESPACE;
    }
    *services = new Services();
    return S_OK;
  }
};

}  // namespace

BSTR SysAllocString(const char16_t *text) {
  size_t n = 0;
  while (text != nullptr && text[n] != 0) {
    n++;
  }
  auto *copy = static_cast<char16_t *>(std::malloc((n + 1) * sizeof(char16_t)));
  if (copy != nullptr) {
    std::memcpy(copy, text != nullptr ? text : u"", n * sizeof(char16_t));
    copy[n] = 0;
  }
  return copy;
}

void SysFreeString(BSTR text) {
  std::free(text);
}

void VariantInit(VARIANT *value) {
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT *value) {
  if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  }
  VariantInit(value);
  return S_OK;
}

HRESULT CoInitializeEx(void *, DWORD coInit) {
  const DWORD apartment = coInit & COINIT_APARTMENTTHREADED;
  if (tlsComDepth > 0 && tlsApartment != apartment) {
    return RPC_E_CHANGED_MODE;
  }
  tlsApartment = apartment;
  return tlsComDepth++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void *reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() {
  if (tlsComDepth > 0) {
    tlsComDepth--;
  }
}

bool IsEqualGUID(const GUID &a, const GUID &b) {
  return SameGuid(a, b);
}

void StandIn_RegisterComClass(const CLSID &classId, HRESULT (*create)(const IID &, void **)) {
  ComClasses().push_back({classId, create});
}

HRESULT CoCreateInstance(const CLSID &classId, IUnknown *, DWORD, const IID &iid, void **result) {
  if (result == nullptr) {
    return E_POINTER;
  }
  *result = nullptr;
  for (const ComClass &known : ComClasses()) {
    if (SameGuid(known.id, classId)) {
      return known.create(iid, result);
    }
  }
  if (!SameGuid(classId, CLSID_WbemLocator)) {
    return REGDB_E_CLASSNOTREG;
  }
  if (!SameGuid(iid, IID_IWbemLocator)) {
    return E_NOINTERFACE;
  }
  *result = static_cast<IWbemLocator *>(new Locator());
  return S_OK;
}

void *CoTaskMemAlloc(size_t bytes) {
  return std::malloc(bytes);
}

void CoTaskMemFree(void *block) {
  std::free(block);
}

_com_error::_com_error(HRESULT result) : result_(result) {
  char16_t buffer[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(result), 0, buffer,
                                sizeof buffer / sizeof buffer[0], nullptr);
  if (length > 0) {
    text_.assign(buffer, length);
    return;
  }
  char narrow[32];
  std::snprintf(narrow, sizeof narrow, "Unknown error 0x%08X", static_cast<uint32_t>(result));
  for (const char *at = narrow; *at != 0; at++) {
    text_.push_back(static_cast<char16_t>(*at));
  }
}

HRESULT CoQueryProxyBlanket(IUnknown *proxy, DWORD *authnService, DWORD *authzService,
                            char16_t **serverPrincipal, DWORD *authnLevel, DWORD *impLevel,
                            void **authInfo, DWORD *capabilities) {
  auto *services = dynamic_cast<Services *>(proxy);
  if (services == nullptr) {
    return E_NOINTERFACE;
  }
  constexpr DWORD kWinNt = 10;  // RPC_C_AUTHN_WINNT
  if (authnService != nullptr) {
    *authnService = kWinNt;
  }
  if (authzService != nullptr) {
    *authzService = 0;
  }
  if (serverPrincipal != nullptr) {
    *serverPrincipal = nullptr;
  }
  if (authnLevel != nullptr) {
    *authnLevel = services->authnLevel_;
  }
  if (impLevel != nullptr) {
    *impLevel = services->impLevel_;
  }
  if (authInfo != nullptr) {
    *authInfo = nullptr;
  }
  if (capabilities != nullptr) {
    *capabilities = 0;
  }
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown *proxy, DWORD, DWORD, char16_t *, DWORD authnLevel,
                          DWORD impLevel, void *, DWORD) {
  auto *services = dynamic_cast<Services *>(proxy);
  if (services == nullptr) {
    return E_NOINTERFACE;
  }
  services->authnLevel_ = authnLevel;
  services->impLevel_ = impLevel;
  return S_OK;
}
