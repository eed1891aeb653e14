/*
 * COM and WMI of the Win32 stand-in, as far as the system reads them: apartments per thread, a
 * table of creatable classes that other stand-ins add to (the Virtual Disk Service's loader,
 * platform/vds/), the COM error text, the task allocator, the WBEM locator, a
 * connection to "root\cimv2", the instances of "Win32_ComputerSystemProduct" and their
 * properties as VARIANTs. Interfaces are C++ abstract classes with the COM method names; Release
 * frees an object at its last reference.
 *
 * The state file "wmi/Win32_ComputerSystemProduct" gives the one instance as "name=value" lines;
 * a name may carry a type, "name:bool=1" (VT_BOOL), "name:i4=5" (VT_I4) or "name:null=" (VT_NULL),
 * else the value is a string; "instances=0" leaves the class empty. Without the file the instance
 * has Name "Stand-in Machine", Vendor "Stand-in" and the UUID of the firmware's default table in
 * canonical form. The state file "wmi/connect" holding "fail" makes ConnectServer fail.
 */
#pragma once

#include <atomic>
#include <string>

#include "win32/win32.h"

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using CLSID = GUID;
using IID = GUID;

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr LONG WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80;
constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;

using BSTR = char16_t *;
BSTR SysAllocString(const char16_t *text);
void SysFreeString(BSTR text);

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  VARTYPE vt;
  union {
    BSTR bstrVal;
    VARIANT_BOOL boolVal;
    LONG lVal;
  };
};
void VariantInit(VARIANT *value);
/* Frees what the value holds and leaves it VT_EMPTY. */
HRESULT VariantClear(VARIANT *value);

class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  /* Another interface of the object, counted; E_NOINTERFACE (and null) when it has none. */
  virtual HRESULT QueryInterface(const IID &, void **object) {
    *object = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  ~IUnknown() = default;
};

/*
 * The counting of the stand-ins' COM objects: one count for all the interfaces it implements,
 * starting at 1 for its maker; the last Release deletes.
 */
template <class... Interfaces>
class StandIn_ComObject : public Interfaces... {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  virtual ~StandIn_ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

class IWbemClassObject : public IUnknown {
 public:
  /* WBEM_E_NOT_FOUND for a property the class does not have. */
  virtual HRESULT Get(const char16_t *name, LONG flags, VARIANT *value, LONG *type,
                      LONG *flavor) = 0;

 protected:
  ~IWbemClassObject() = default;
};

class IEnumWbemClassObject : public IUnknown {
 public:
  /* Up to `count` objects; WBEM_S_FALSE when fewer were left. */
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject **objects, ULONG *returned) = 0;

 protected:
  ~IEnumWbemClassObject() = default;
};

class IWbemServices : public IUnknown {
 public:
  virtual HRESULT CreateInstanceEnum(const BSTR className, LONG flags, void *context,
                                     IEnumWbemClassObject **result) = 0;

 protected:
  ~IWbemServices() = default;
};

class IWbemLocator : public IUnknown {
 public:
  virtual HRESULT ConnectServer(const BSTR nameSpace, const BSTR user, const BSTR password,
                                const BSTR locale, LONG securityFlags, const BSTR authority,
                                void *context, IWbemServices **services) = 0;

 protected:
  ~IWbemLocator() = default;
};

/*
 * S_OK on the thread's first call, S_FALSE on later ones in the same apartment kind, and
 * RPC_E_CHANGED_MODE on a thread initialised in the other kind; each success wants a
 * CoUninitialize. CoInitialize is the single-threaded apartment.
 */
HRESULT CoInitializeEx(void *reserved, DWORD coInit);
HRESULT CoInitialize(void *reserved);
void CoUninitialize();
/*
 * The WBEM locator and the classes registered with StandIn_RegisterComClass, in any context;
 * CO_E_NOTINITIALIZED-like failures are not modelled.
 */
HRESULT CoCreateInstance(const CLSID &classId, IUnknown *outer, DWORD context, const IID &iid,
                         void **result);
/* Makes CoCreateInstance of the class call `create`; for the stand-ins of COM servers. */
void StandIn_RegisterComClass(const CLSID &classId, HRESULT (*create)(const IID &iid, void **result));
bool IsEqualGUID(const GUID &a, const GUID &b);

/* The COM task allocator. */
void *CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void *block);

/* The system's text of a result code, as the compiler's COM support gives it. */
class _com_error {
 public:
  explicit _com_error(HRESULT result);
  HRESULT Error() const { return result_; }
  /* The system message of the code (with its line break), or "Unknown error 0x%08X". */
  const char16_t *ErrorMessage() const { return text_.c_str(); }

 private:
  HRESULT result_;
  std::u16string text_;
};
/* The proxy blanket of a WMI services object: kept per object, starting at the defaults. */
HRESULT CoQueryProxyBlanket(IUnknown *proxy, DWORD *authnService, DWORD *authzService,
                            char16_t **serverPrincipal, DWORD *authnLevel, DWORD *impLevel,
                            void **authInfo, DWORD *capabilities);
HRESULT CoSetProxyBlanket(IUnknown *proxy, DWORD authnService, DWORD authzService,
                          char16_t *serverPrincipal, DWORD authnLevel, DWORD impLevel,
                          void *authInfo, DWORD capabilities);
