/* The loader of the Win32 stand-in. */
#include "win32/win32Loader.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32Adapters.h"
#include "win32/win32Debug.h"
#include "win32/win32Environment.h"
#include "win32/win32File.h"
#include "win32/win32Firmware.h"
#include "win32/win32Path.h"
#include "win32/win32Process.h"
#include "win32/win32Registry.h"
#include "win32/win32Security.h"
#include "win32/win32SetupApi.h"
#include "win32/win32Sspi.h"
#include "win32/win32Sync.h"
#include "win32/win32System.h"
#include "win32/win32Volume.h"
#include "win32/win32Winsock.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

struct SystemExport {
  const char *name;
  FARPROC proc;
};

struct SystemDll {
  const char *name;  // lower case, without ".dll"
  std::vector<SystemExport> exports;
};

/* The exports of a DLL whose file of the stand-in lists them itself. */
std::vector<SystemExport> Listed(StandIn_ExportList list) {
  std::vector<SystemExport> exports;
  for (size_t i = 0; i < list.count; i++) {
    exports.push_back({list.exports[i].name, list.exports[i].proc});
  }
  return exports;
}

#define EXPORT_AS(name, fn) \
  { name, reinterpret_cast<FARPROC>(&fn) }
#define EXPORT(fn) EXPORT_AS(#fn, fn)

/* The system DLLs the system binds by name, with the stand-in's own functions. */
const SystemDll kSystemDlls[] = {
    {"kernel32",
     {EXPORT(CancelIo),
      EXPORT(CloseHandle),
      EXPORT(CreateEventW),
      EXPORT(CreateFileW),
      EXPORT(CreateToolhelp32Snapshot),
      EXPORT(DeleteCriticalSection),
      EXPORT(DeviceIoControl),
      EXPORT(EnterCriticalSection),
      EXPORT(FindFirstVolumeW),
      EXPORT(FindNextVolumeW),
      EXPORT(FindVolumeClose),
      EXPORT(FreeLibrary),
      EXPORT(GetComputerNameExW),
      EXPORT(GetEnvironmentVariableW),
      EXPORT(GetFullPathNameW),
      EXPORT(GetLastError),
      EXPORT(GetModuleFileNameW),
      EXPORT(GetModuleHandleExW),
      EXPORT(GetModuleHandleW),
      EXPORT(GetOverlappedResult),
      EXPORT(GetProcAddress),
      EXPORT(GetProcessTimes),
      EXPORT(GetShortPathNameW),
      EXPORT(GetSystemFirmwareTable),
      EXPORT(GetTempPathW),
      EXPORT(InitializeCriticalSectionAndSpinCount),
      EXPORT(LeaveCriticalSection),
      EXPORT(LoadLibraryExW),
      EXPORT(LoadLibraryW),
      EXPORT(OutputDebugStringA),
      EXPORT(Process32FirstW),
      EXPORT(Process32NextW),
      EXPORT(ReadFile),
      EXPORT(SetLastError),
      EXPORT(Sleep),
      EXPORT(WaitForSingleObject),
      EXPORT(WriteFile)}},
    {"advapi32",
     {EXPORT(AllocateAndInitializeSid), EXPORT(FreeSid), EXPORT(GetExplicitEntriesFromAclW),
      EXPORT(GetNamedSecurityInfoW), EXPORT(GetSecurityDescriptorControl),
      EXPORT(GetTokenInformation), EXPORT(GetUserNameW), EXPORT(InitializeAcl),
      EXPORT(InitializeSecurityDescriptor), EXPORT(OpenProcessToken), EXPORT(OpenThreadToken),
      EXPORT(RegCloseKey), EXPORT(RegCreateKeyExW), EXPORT(RegOpenKeyExW), EXPORT(RegQueryValueExW),
      EXPORT(RegSetValueExW), EXPORT(SetSecurityDescriptorControl),
      EXPORT(SetSecurityDescriptorDacl), EXPORT(SetSecurityDescriptorOwner)}},
    {"icmp", {}},
    {"iphlpapi", {EXPORT(GetAdaptersInfo)}},
    {"secur32",
     {EXPORT(AcquireCredentialsHandleA), EXPORT(CompleteAuthToken), EXPORT(DeleteSecurityContext),
      EXPORT(FreeCredentialsHandle), EXPORT(InitSecurityInterfaceA),
      EXPORT(InitializeSecurityContextA)}},
    {"shell32", {EXPORT(SHGetFolderPathW)}},
    {"shlwapi", {EXPORT(PathCanonicalizeW)}},
    {"setupapi", Listed(StandIn_SetupApiExports())},
    {"cfgmgr32", Listed(StandIn_CfgMgr32Exports())},
    {"user32", {EXPORT(MessageBoxW)}},
    {"ws2_32",
     {EXPORT_AS("gethostbyname", Ws_gethostbyname), EXPORT_AS("gethostname", Ws_gethostname)}},
    {"wsock32",
     {EXPORT_AS("gethostbyname", Ws_gethostbyname), EXPORT_AS("gethostname", Ws_gethostname)}},
};

#undef EXPORT
#undef EXPORT_AS

/* Third-party libraries by Windows name (lower case, without ".dll"). */
struct ForeignLibrary {
  const char *name;
  const char *hostName;
};

const ForeignLibrary kForeignLibraries[] = {
    {"libeay32", "libcrypto.so.3"},
    {"ssleay32", "libssl.so.3"},
    {"libxml2", "libxml2.so.2"},
    {"qelkestor", "libqelKestor.so"},
};

/* One loaded module; the record outlives its library so that a stale handle finds nothing. */
struct Module {
  const SystemDll *system = nullptr;
  void *library = nullptr;     // dlopen handle of a third-party library
  const void *base = nullptr;  // load address of a module found by address
  std::string hostPath;
  std::string dllName;  // the lower-case base name a library was loaded by, for the state's offs
  int references = 0;
};

std::mutex modulesLock;

std::vector<std::unique_ptr<Module>> &Modules() {
  static auto *modules = new std::vector<std::unique_ptr<Module>>();
  return *modules;
}

std::string Lower(std::string text) {
  for (char &c : text) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return text;
}

/* The lower-case base name without ".dll" and the directory part (with its separator). */
void SplitName(const std::u16string &name, std::string *base, std::u16string *dir) {
  size_t sep = name.find_last_of(u"\\/:");
  *dir = sep == std::u16string::npos ? std::u16string() : name.substr(0, sep + 1);
  *base = Lower(StandIn_Narrow(name.substr(sep == std::u16string::npos ? 0 : sep + 1)));
  if (base->size() > 4 && base->compare(base->size() - 4, 4, ".dll") == 0) {
    base->resize(base->size() - 4);
  }
}

/* True when the state turns the DLL off, or (with a function name) that function of it. */
bool TurnedOff(const std::string &dll, const char *function) {
  std::string text;
  if (!StandIn_ReadState("dlls.off", &text)) {
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t bang = line.find('!');
    std::string name;
    std::u16string dir;
    SplitName(StandIn_Widen(line.substr(0, bang)), &name, &dir);
    if (name == dll &&
        (bang == std::string::npos ||
         (function != nullptr && line.compare(bang + 1, line.npos, function) == 0))) {
      return true;
    }
  }
  return false;
}

const SystemDll *FindSystemDll(const std::string &base) {
  for (const SystemDll &dll : kSystemDlls) {
    if (base == dll.name) {
      return &dll;
    }
  }
  return nullptr;
}

const ForeignLibrary *FindForeign(const std::string &base) {
  for (const ForeignLibrary &lib : kForeignLibraries) {
    if (base == Lower(lib.name)) {
      return &lib;
    }
  }
  return nullptr;
}

/*
 * The library of this machine that the state file "dlls.map" maps the name to, or "". Each line
 * is "NAME=HOSTPATH": a NAME with a directory matches that Windows path, any other NAME a DLL of
 * that base name wherever it is asked for; both ignoring case, as Windows does.
 */
std::string MappedLibrary(const std::u16string &fileName, const std::string &base) {
  std::string text;
  if (!StandIn_ReadState("dlls.map", &text)) {
    return "";
  }
  std::string wanted = Lower(StandIn_Narrow(fileName));
  std::replace(wanted.begin(), wanted.end(), '/', '\\');
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string name = Lower(line.substr(0, equals));
    std::replace(name.begin(), name.end(), '/', '\\');
    std::string nameBase;
    std::u16string nameDir;
    SplitName(StandIn_Widen(name), &nameBase, &nameDir);
    if (nameDir.empty() ? nameBase == base : name == wanted) {
      return line.substr(equals + 1);
    }
  }
  return "";
}

/* The record matching `match`, made by `make` when there is none; the caller holds the lock. */
template <class Match, class Make>
Module *FindOrAdd(Match match, Make make) {
  for (auto &m : Modules()) {
    if (match(*m)) {
      return m.get();
    }
  }
  auto record = std::make_unique<Module>();
  make(record.get());
  Modules().push_back(std::move(record));
  return Modules().back().get();
}

Module *SystemModule(const SystemDll *dll) {
  return FindOrAdd([&](const Module &m) { return m.system == dll; },
                   [&](Module *m) { m->system = dll; });
}

std::string LibraryPath(void *library) {
  link_map *map = nullptr;
  return dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr ? map->l_name : "";
}

/* dlopen of the library in `dir` (a Windows directory) when it is there, else by its name. */
void *OpenForeign(const ForeignLibrary &lib, const std::u16string &dir, bool searchPathOnly) {
  std::string hostDir;
  struct stat st;
  if (!searchPathOnly && !dir.empty() && StandIn_HostPath(dir.c_str(), &hostDir)) {
    std::string candidate = hostDir + "/" + lib.hostName;
    if (stat(candidate.c_str(), &st) == 0) {
      return dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  return dlopen(lib.hostName, RTLD_NOW | RTLD_LOCAL);
}

HMODULE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

struct AddressSearch {
  explicit AddressSearch(const void *where) : address(where) {}
  const void *address;  // NULL: the executable
  const void *base = nullptr;
  std::string path;
  bool found = false;
  int index = 0;
};

std::string ExecutablePath() {
  char resolved[4096];
  ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  return n > 0 ? std::string(resolved, static_cast<size_t>(n)) : std::string();
}

int ContainsAddress(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<AddressSearch *>(data);
  auto address = reinterpret_cast<ElfW(Addr)>(search->address);
  bool inside = search->address == nullptr;
  for (int i = 0; i < info->dlpi_phnum && !inside; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    inside = ph.p_type == PT_LOAD && address >= start && address < start + ph.p_memsz;
  }
  if (inside) {
    search->found = true;
    search->base = reinterpret_cast<const void *>(info->dlpi_addr);
    // The first object is the executable, whose name the loader leaves empty.
    search->path = search->index == 0 ? ExecutablePath() : std::string(info->dlpi_name);
    return 1;
  }
  search->index++;
  return 0;
}

/* The module holding an address (NULL: the executable); the caller holds the lock. */
Module *ModuleOfAddress(const void *address) {
  AddressSearch search(address);
  dl_iterate_phdr(ContainsAddress, &search);
  if (!search.found) {
    return nullptr;
  }
  return FindOrAdd([&](const Module &m) { return m.base == search.base && m.base != nullptr; },
                   [&](Module *m) {
                     m->base = search.base;
                     m->hostPath = search.path;
                   });
}

/* The record of a handle; a module's load base (what VirtualQuery reports as the allocation base)
 * is its handle too, as on Windows. The caller holds the lock. */
Module *Lookup(HMODULE handle) {
  for (auto &m : Modules()) {
    if (reinterpret_cast<HMODULE>(m.get()) == handle &&
        (m->system != nullptr || m->library != nullptr || m->base != nullptr)) {
      return m.get();
    }
  }
  Dl_info info;
  if (handle != nullptr && dladdr(handle, &info) != 0 && info.dli_fbase == handle) {
    return ModuleOfAddress(handle);
  }
  return nullptr;
}

/* The module named `name`: a system DLL, or a library of the second table while loaded. */
Module *ModuleOfName(const char16_t *name) {
  std::string base;
  std::u16string dir;
  SplitName(name, &base, &dir);
  if (const SystemDll *dll = FindSystemDll(base)) {
    return TurnedOff(base, nullptr) ? nullptr : SystemModule(dll);
  }
  const ForeignLibrary *lib = FindForeign(base);
  std::string mapped = lib == nullptr ? MappedLibrary(name, base) : "";
  for (auto &m : Modules()) {
    bool named = lib != nullptr ? m->hostPath.ends_with(std::string("/") + lib->hostName)
                                : !mapped.empty() && m->hostPath == mapped;
    if (named && m->library != nullptr) {
      return m.get();
    }
  }
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryExW(const char16_t *fileName, HANDLE, DWORD flags) {
  if (fileName == nullptr || fileName[0] == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string base;
  std::u16string dir;
  SplitName(fileName, &base, &dir);
  std::lock_guard<std::mutex> guard(modulesLock);
  if (const SystemDll *dll = FindSystemDll(base)) {
    if (TurnedOff(base, nullptr)) {
      return Fail(ERROR_MOD_NOT_FOUND);
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(SystemModule(dll));
  }
  const ForeignLibrary *lib = FindForeign(base);
  void *library = nullptr;
  if (!TurnedOff(base, nullptr)) {
    std::string mapped = lib == nullptr ? MappedLibrary(fileName, base) : "";
    if (lib != nullptr) {
      library = OpenForeign(*lib, dir, (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0);
    } else if (!mapped.empty()) {
      library = dlopen(mapped.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  if (library == nullptr) {
    return Fail(ERROR_MOD_NOT_FOUND);
  }
  std::string path = LibraryPath(library);
  Module *m = FindOrAdd([&](const Module &r) { return r.system == nullptr && r.hostPath == path; },
                        [&](Module *r) {
                          r->hostPath = path;
                          r->dllName = base;
                        });
  if (m->library != nullptr) {
    dlclose(library);  // already loaded: the record's reference stands for it
  } else {
    m->library = library;
  }
  m->references++;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(m);
}

HMODULE LoadLibraryW(const char16_t *fileName) {
  return LoadLibraryExW(fileName, nullptr, 0);
}

HMODULE GetModuleHandleW(const char16_t *moduleName) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName, &module)
             ? module
             : nullptr;
}

BOOL GetModuleHandleExW(DWORD flags, const char16_t *moduleName, HMODULE *module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(modulesLock);
  Module *found = (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0 || moduleName == nullptr
                      ? ModuleOfAddress(moduleName)
                      : ModuleOfName(moduleName);
  *module = reinterpret_cast<HMODULE>(found);
  if (found == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (found->library != nullptr && (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                             GET_MODULE_HANDLE_EX_FLAG_PIN)) == 0) {
    found->references++;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE handle, const char *procName) {
  std::lock_guard<std::mutex> guard(modulesLock);
  Module *m = Lookup(handle);
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Lookups by ordinal (a "name" below 0x10000) are not served.
  bool byName = reinterpret_cast<uintptr_t>(procName) >= 0x10000;
  FARPROC proc = nullptr;
  if (byName && m->system != nullptr && !TurnedOff(m->system->name, procName)) {
    for (const SystemExport &e : m->system->exports) {
      if (std::strcmp(e.name, procName) == 0) {
        proc = e.proc;
      }
    }
  } else if (byName && m->library != nullptr && !TurnedOff(m->dllName, procName)) {
    proc = reinterpret_cast<FARPROC>(dlsym(m->library, procName));
  }
  SetLastError(proc != nullptr ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
  return proc;
}

BOOL FreeLibrary(HMODULE handle) {
  std::lock_guard<std::mutex> guard(modulesLock);
  Module *m = Lookup(handle);
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (m->library != nullptr && --m->references == 0) {
    dlclose(m->library);
    m->library = nullptr;
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE handle, char16_t *fileName, DWORD size) {
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(modulesLock);
    Module *m = handle == nullptr ? ModuleOfAddress(nullptr) : Lookup(handle);
    if (m == nullptr || (m->system == nullptr && m->hostPath.empty())) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = m->system != nullptr
               ? u"C:\\Windows\\System32\\" + StandIn_Widen(m->system->name) + u".dll"
               : StandIn_WindowsPath(m->hostPath);
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
  std::copy(path.begin(), path.begin() + n, fileName);
  fileName[n] = 0;
  if (n < path.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  SetLastError(ERROR_SUCCESS);
  return n;
}
