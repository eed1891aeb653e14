/*
 * WMI's computer-system product. The WMI steps write their diagnostics through a filter that
 * passes only the error lines; their progress lines are never written.
 */
#include "user/hostinfo.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32Wmi.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char16_t kNamespace[] = u"root\\cimv2";
constexpr char16_t kProductClass[] = u"Win32_ComputerSystemProduct";
constexpr LONG kNextTimeoutMillis = 60000;
constexpr size_t kDiagnosticSize = 4096;

/* A WMI diagnostic: written only when it reports an error ("could not", "failed", "Failed"). */
void WmiLog(const char *format, ...) {
  char text[kDiagnosticSize];
  va_list args;
  va_start(args, format);
  Str_FormatV(text, sizeof text, format, args);
  va_end(args);
  if (strstr(text, "could not") != nullptr || strstr(text, "failed") != nullptr ||
      strstr(text, "Failed") != nullptr) {
    LogInfo("%s\n", text);
  }
}

/* Asks for a connect-level authenticated, impersonating proxy, keeping what else it had. */
bool AdjustSecurity(IWbemServices *services) {
  DWORD authnService, authzService, authnLevel, impLevel, capabilities;
  char16_t *principal = nullptr;
  void *authInfo = nullptr;
  HRESULT hr = CoQueryProxyBlanket(services, &authnService, &authzService, &principal, &authnLevel,
                                   &impLevel, &authInfo, &capabilities);
  if (FAILED(hr)) {
    WmiLog("AdjustSecurity: CoQueryProxyBlanket failed: 0x%08x", hr);
    return false;
  }
  hr = CoSetProxyBlanket(services, authnService, authzService, principal, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, authInfo, capabilities);
  if (FAILED(hr)) {
    WmiLog("AdjustSecurity: CoSetProxyBlanket failed: 0x%08x", hr);
    return false;
  }
  return true;
}

/* Windows 5.1 (XP) and later can bound the connect's wait. */
LONG ConnectFlags() {
  uint32_t major = Hostinfo_OSVersionField(0);
  uint32_t minor = Hostinfo_OSVersionField(1);
  return major > 5 || (major == 5 && minor >= 1) ? WBEM_FLAG_CONNECT_USE_MAX_WAIT : 0;
}

IWbemServices *WMI_ConnectToWMI(const char16_t *nameSpace) {
  IWbemLocator *locator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void **>(&locator));
  if (FAILED(hr)) {
    WmiLog("WMI_ConnectToWMI: could not create the WBEM locator: 0x%08x", hr);
    return nullptr;
  }
  BSTR name = SysAllocString(nameSpace);
  IWbemServices *services = nullptr;
  hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, ConnectFlags(), nullptr, nullptr,
                              &services);
  SysFreeString(name);
  locator->Release();
  if (FAILED(hr)) {
    WmiLog("WMI_ConnectToWMI: ConnectServer failed: 0x%08x", hr);
    return nullptr;
  }
  if (!AdjustSecurity(services)) {
    services->Release();
    return nullptr;
  }
  WmiLog("WMI_ConnectToWMI: connected");
  return services;
}

IEnumWbemClassObject *WMI_CreateWMIObjectEnum(IWbemServices *services, const char16_t *className) {
  BSTR name = SysAllocString(className);
  IEnumWbemClassObject *objects = nullptr;
  HRESULT hr = services->CreateInstanceEnum(
      name, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &objects);
  SysFreeString(name);
  if (FAILED(hr)) {
    WmiLog("WMI_CreateWMIObjectEnum: CreateInstanceEnum failed: 0x%08x", hr);
    return nullptr;
  }
  return objects;
}

IWbemClassObject *WMI_CreateWMIObjectInstance(IWbemServices *services, const char16_t *className) {
  IEnumWbemClassObject *objects = WMI_CreateWMIObjectEnum(services, className);
  if (objects == nullptr) {
    return nullptr;
  }
  IWbemClassObject *object = nullptr;
  ULONG returned = 0;
  HRESULT hr = objects->Next(kNextTimeoutMillis, 1, &object, &returned);
  objects->Release();
  if (FAILED(hr) || returned == 0) {
    WmiLog("WMI_CreateWMIObjectInstance: could not get an instance: 0x%08x", hr);
    return nullptr;
  }
  return object;
}

/* The property as new UTF-8 text: a string as it is, a boolean as "TRUE" or "FALSE". */
char *WMI_GetWMIObjectAttributeAsString(IWbemClassObject *object, const char16_t *property) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = object->Get(property, 0, &value, nullptr, nullptr);
  if (FAILED(hr)) {
    WmiLog("WMI_GetWMIObjectAttributeAsString: Get failed: 0x%08x", hr);
    return nullptr;
  }
  char *text = nullptr;
  switch (value.vt) {
    case VT_BSTR:
      text = Unicode_AllocWithLength(value.bstrVal, -1, UNICODE_ENCODING_UTF16LE);
      break;
    case VT_BOOL:
      text = Unicode_Duplicate(value.boolVal != VARIANT_FALSE ? "TRUE" : "FALSE");
      break;
    case VT_NULL:
      break;
    default:
      WmiLog("WMI_GetWMIObjectAttributeAsString: unrecognized/unsupported type: 0x%08x", value.vt);
      break;
  }
  VariantClear(&value);
  return text;
}

}  // namespace

bool Hostinfo_WmiComputerSystemProduct(char **name, char **uuid, char **vendor) {
  IWbemServices *services = WMI_ConnectToWMI(kNamespace);
  if (services == nullptr) {
    LogInfo("Failed to connect to WMI\n");
    return false;
  }
  IWbemClassObject *object = WMI_CreateWMIObjectInstance(services, kProductClass);
  services->Release();
  if (object == nullptr) {
    LogInfo("Failed to get system information\n");
    return false;
  }
  struct {
    char **out;
    const char16_t *property;
    char *text;
  } wanted[] = {{name, u"Name", nullptr}, {uuid, u"UUID", nullptr}, {vendor, u"Vendor", nullptr}};
  bool complete = true;
  for (auto &w : wanted) {
    if (w.out != nullptr && complete) {
      w.text = WMI_GetWMIObjectAttributeAsString(object, w.property);
      complete = w.text != nullptr;
    }
  }
  object->Release();
  for (auto &w : wanted) {
    if (complete && w.out != nullptr) {
      *w.out = w.text;
    } else {
      free(w.text);
    }
  }
  return complete;
}
