/*
 * The disk operator over the Virtual Disk Service: the service loaded with retries, the disk
 * found among every pack of every software provider and then among the unallocated disks, by its
 * name without the first three characters ("\\?\" against the device's "\\.\"), ignoring case.
 */
#include "zubLib/diskOperator.h"

#include <cstring>

#include "heskSdkClient/heskSdkException.h"
#include "vds/vds.h"
#include "win32/win32CodePage.h"
#include "win32/winCrt.h"
#include "zubLib/hotAddMgr.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAddWin32 {

using HeskSdkClient::HeskSdkException;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;
using Logger = Tandrel::Service::Logger;

namespace {

constexpr int kLoadAttempts = 50;
constexpr int64_t kLoadPauseMicros = 100000;

std::string Hex(uint32_t value) {
  std::string text;
  do {
    text.insert(text.begin(), "0123456789abcdef"[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

std::string Narrow(const char16_t *wide) {
  if (wide == nullptr) {
    return std::string();
  }
  int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) {
    return std::string();
  }
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(static_cast<size_t>(size - 1));
  return text;
}

void FreeTexts(VDS_DISK_PROP2 &properties) {
  for (char16_t **text : {&properties.pwszDiskAddress, &properties.pwszName,
                          &properties.pwszFriendlyName, &properties.pwszAdaptorName,
                          &properties.pwszDevicePath, &properties.pwszLocationPath}) {
    CoTaskMemFree(*text);
    *text = nullptr;
  }
}

/* One counted COM reference, released when it goes. */
template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef &) = delete;
  ComRef &operator=(const ComRef &) = delete;
  ~ComRef() { Reset(); }
  void Reset(Interface *object = nullptr) {
    if (object_ != nullptr) {
      object_->Release();
    }
    object_ = object;
  }
  Interface *operator->() const { return object_; }
  Interface *Get() const { return object_; }
  Interface **Out() {
    Reset();
    return &object_;
  }
  void **OutVoid() { return reinterpret_cast<void **>(Out()); }

 private:
  Interface *object_ = nullptr;
};

class DiskOperatorWin : public Tandrel::ObjectImpl, public virtual DiskOperator {
 public:
  DiskOperatorWin(const Ref<Logger> &logger, const std::string &deviceName)
      : logger_(logger), deviceName_(deviceName) {
    std::memset(&properties_, 0, sizeof properties_);
    LoadService();
    FindDisk();
  }
  ~DiskOperatorWin() override { FreeTexts(properties_); }

  bool IsOnline() override { return properties_.status == VDS_DS_ONLINE; }
  bool IsHealthy() override {
    return properties_.status == VDS_DS_ONLINE ||
           (properties_.status == VDS_DS_OFFLINE &&
            properties_.OfflineReason == VDSDiskOfflineReasonPolicy);
  }
  bool IsReadOnly() override { return (properties_.ulFlags & VDS_DF_READ_ONLY) != 0; }

  void SetReadOnly(bool readOnly) override {
    ComRef<IVdsDisk> disk;
    CheckHResult(logger_, "Failed to access vds disk", disk_->QueryInterface(IID_IVdsDisk, disk.OutVoid()));
    LogInternal(logger_, 32, "Set disk state to %1 for  %2", readOnly ? "readonly" : "writable",
                deviceName_);
    CheckHResult(logger_, "Failed to set vds disk readonly state",
                 readOnly ? disk->SetFlags(VDS_DF_READ_ONLY) : disk->ClearFlags(VDS_DF_READ_ONLY));
  }

  void SetOnline(bool online) override {
    ComRef<IVdsDiskOnline> disk;
    CheckHResult(logger_, "Failed to access vds disk online",
                 disk_->QueryInterface(IID_IVdsDiskOnline, disk.OutVoid()));
    LogInternal(logger_, 32, "Set disk to %1 for  %2", online ? "online" : "offline", deviceName_);
    CheckHResult(logger_, "Failed to set vds disk online status",
                 online ? disk->Online() : disk->Offline());
  }

 private:
  void LoadService() {
    ComRef<IVdsServiceLoader> loader;
    CheckHResult(logger_, "Failed to access vds loader",
                 CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IVdsServiceLoader, loader.OutVoid()));
    HRESULT result = E_FAIL;
    for (int tries = 0;;) {
      result = loader->LoadService(nullptr, service_.Out());
      if (result >= 0) {
        break;
      }
      LogInternal(logger_, 16, "LoadService failed, error %1 - Trying again...", result);
      HotAdd::HotAdd_Sleep(kLoadPauseMicros);
      if (++tries == kLoadAttempts) {
        LogInternal(logger_, 4, "Failed to access vds service after %1 retries.", tries);
        break;
      }
    }
    CheckHResult(logger_, "Fail to load vds service", result);
    CheckHResult(logger_, "Vds service not ready", service_->WaitForServiceReady());
  }

  void FindDisk() {
    ComRef<IEnumVdsObject> providers;
    CheckHResult(logger_, "Failed to query vds providers",
                 service_->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.Out()));
    LogInternal(logger_, 32, "Looking for %1", deviceName_);
    ComRef<IUnknown> object;
    ULONG fetched = 0;
    while (providers->Next(1, object.Out(), &fetched) == S_OK) {
      ComRef<IVdsSwProvider> provider;
      CheckHResult(logger_, "Failed to access vds provider",
                   object->QueryInterface(IID_IVdsSwProvider, provider.OutVoid()));
      ComRef<IEnumVdsObject> packs;
      CheckHResult(logger_, "Failed to query vds pack", provider->QueryPacks(packs.Out()));
      ComRef<IUnknown> packObject;
      while (packs->Next(1, packObject.Out(), &fetched) == S_OK) {
        ComRef<IVdsPack> pack;
        CheckHResult(logger_, "Failed to access vds pack",
                     packObject->QueryInterface(IID_IVdsPack, pack.OutVoid()));
        ComRef<IEnumVdsObject> disks;
        CheckHResult(logger_, "Failed to query vds disk", pack->QueryDisks(disks.Out()));
        if (MatchDisk(disks.Get())) {
          return;
        }
      }
    }
    ComRef<IEnumVdsObject> unallocated;
    CheckHResult(logger_, "Failed to query unallocated disks",
                 service_->QueryUnallocatedDisks(unallocated.Out()));
    if (MatchDisk(unallocated.Get())) {
      return;
    }
    CheckHResult(logger_, "Failed to find vds disk for device " + deviceName_, E_FAIL);
  }

  bool MatchDisk(IEnumVdsObject *disks) {
    ComRef<IUnknown> object;
    ULONG fetched = 0;
    while (disks->Next(1, object.Out(), &fetched) == S_OK) {
      ComRef<IVdsDisk3> disk;
      CheckHResult(logger_, "Failed to access vds disk",
                   object->QueryInterface(IID_IVdsDisk3, disk.OutVoid()));
      VDS_DISK_PROP2 properties;
      std::memset(&properties, 0, sizeof properties);
      CheckHResult(logger_, "Failed to get vds disk properties", disk->GetProperties2(&properties));
      if (properties.status != VDS_DS_ONLINE && properties.status != VDS_DS_OFFLINE) {
        FreeTexts(properties);
        continue;
      }
      std::string name = Narrow(properties.pwszName);
      if (name.size() > 3) {
        name.erase(0, 3);
      }
      if (deviceName_.size() > 3 && WinCrt_stricmp(deviceName_.c_str() + 3, name.c_str()) == 0) {
        LogInternal(logger_, 32, "Found VDS disk %1 with flags 0x%2 status %3", name,
                    Hex(properties.ulFlags), static_cast<int32_t>(properties.status));
        FreeTexts(properties_);
        properties_ = properties;
        disk_.Reset(disk.Get());
        disk_->AddRef();
        return true;
      }
      FreeTexts(properties);
    }
    return false;
  }

  const Ref<Logger> logger_;
  const std::string deviceName_;
  VDS_DISK_PROP2 properties_;
  ComRef<IVdsService> service_;
  ComRef<IVdsDisk3> disk_;
};

}  // namespace

Ref<DiskOperator> CreateDiskOperator(const Ref<Logger> &logger, const std::string &deviceName) {
  return Tandrel::MakeRef<DiskOperatorWin>(logger, deviceName);
}

void CheckHResult(const Ref<Logger> &logger, const std::string &message, int32_t result) {
  if (result >= 0) {
    return;
  }
  std::string text = Narrow(_com_error(result).ErrorMessage());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  const std::string detail = "error (0x" + Hex(static_cast<uint32_t>(result)) + ") : " + text;
  LogInternal(logger, 4, "%1, %2", message, detail);
  throw HeskSdkException(message + ", " + detail);
}

void InitializeCom(const Ref<Logger> &logger) {
  HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (result == S_OK || result == S_FALSE) {
    LogInternal(logger, 32, "Initialize COM successfully.");
    return;
  }
  CheckHResult(logger, "Fail to initialize COM", result);
}

}  // namespace ZubLib::HotAddWin32
