#include "win32/win32Loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32Environment.h"
#include "win32/win32Memory.h"
#include "win32/win32Path.h"

namespace {

class Win32LoaderTest : public StateDirTest {};

TEST_F(Win32LoaderTest, SystemNamesResolveThroughTheStandInsOwnTable) {
  struct Case {
    const char16_t *dll;
    const char *proc;
    DWORD loadError;  // 0: loads
    DWORD procError;  // 0: found
  };
  const Case kCases[] = {
      {u"kernel32.dll", "GetTempPathW", 0, 0},
      {u"KERNEL32", "GetTempPathW", 0, 0},
      {u"Advapi32.DLL", "SetSecurityDescriptorControl", 0, 0},
      {u"Kernel32.dll", "GetSystemFirmwareTable", 0, 0},
      {u"kernel32", "Process32NextW", 0, 0},
      {u"IpHlpApi.dll", "GetAdaptersInfo", 0, 0},
      {u"icmp.dll", "IcmpCreateFile", 0, ERROR_PROC_NOT_FOUND},  // loads, but nothing is bound
      {u"ws2_32", "gethostbyname", 0, 0},
      {u"WSOCK32.dll", "gethostname", 0, 0},
      {u"ws2_32", "Ws_gethostname", 0, ERROR_PROC_NOT_FOUND},      // by the Windows name only
      {u"kernel32.dll", "gettemppathw", 0, ERROR_PROC_NOT_FOUND},  // names keep their case
      {u"kernel32.dll", "dlopen", 0, ERROR_PROC_NOT_FOUND},        // never dlsym
      {u"newdev.dll", nullptr, ERROR_MOD_NOT_FOUND, 0},
      {u"C:\\somewhere\\foo.dll", nullptr, ERROR_MOD_NOT_FOUND, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(StandIn_Narrow(c.dll) + " " + (c.proc != nullptr ? c.proc : ""));
    HMODULE module = LoadLibraryExW(c.dll, nullptr, 0);
    if (c.loadError != 0) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), c.loadError);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetModuleHandleW(c.dll), module);
    FARPROC proc = GetProcAddress(module, c.proc);
    if (c.procError != 0) {
      EXPECT_EQ(proc, nullptr);
      EXPECT_EQ(GetLastError(), c.procError);
    } else {
      EXPECT_NE(proc, nullptr);
    }
    EXPECT_TRUE(FreeLibrary(module));
  }
  HMODULE kernel = GetModuleHandleW(u"kernel32");
  EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(kernel, "GetTempPathW")),
            reinterpret_cast<void *>(&GetTempPathW));
}

TEST_F(Win32LoaderTest, StateTurnsDllsAndFunctionsOff) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "shell32.dll\nADVAPI32!GetUserNameW\n"));
  EXPECT_EQ(LoadLibraryW(u"shell32"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"shell32.dll"), nullptr);
  HMODULE advapi = LoadLibraryW(u"advapi32.dll");
  ASSERT_NE(advapi, nullptr);
  EXPECT_EQ(GetProcAddress(advapi, "GetUserNameW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(advapi, "GetTokenInformation"), nullptr);
}

TEST_F(Win32LoaderTest, ThirdPartyLibrariesMapToThisMachinesLibraries) {
  // Not in the given directory: found on the loader's search path.
  HMODULE crypto = LoadLibraryExW(u"C:\\nowhere\\LIBEAY32.dll", nullptr, 0);
  ASSERT_NE(crypto, nullptr);
  EXPECT_NE(GetProcAddress(crypto, "OpenSSL_version_num"), nullptr);
  EXPECT_EQ(GetProcAddress(crypto, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"libeay32.dll"), crypto);
  char16_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(crypto, path, MAX_PATH), 0u);
  EXPECT_NE(std::u16string(path).find(u"libcrypto.so.3"), std::u16string::npos);
  EXPECT_EQ(path[1], u':');
  // A second load shares the module; the last FreeLibrary unloads it.
  EXPECT_EQ(LoadLibraryW(u"libeay32"), crypto);
  EXPECT_TRUE(FreeLibrary(crypto));
  EXPECT_NE(GetProcAddress(crypto, "OpenSSL_version_num"), nullptr);
  EXPECT_TRUE(FreeLibrary(crypto));
  EXPECT_EQ(GetProcAddress(crypto, "OpenSSL_version_num"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"libeay32.dll"), nullptr);
}

TEST_F(Win32LoaderTest, ThirdPartyLibraryInTheGivenDirectoryComesFirst) {
  // A copy of the TLS library beside the "module" is the one that is loaded.
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libssl.so.3", Scratch() + "/libssl.so.3");
  std::u16string name = StandIn_Widen(WinScratch() + "\\ssleay32.dll");
  HMODULE ssl = LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(ssl, nullptr);
  char16_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(ssl, path, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(path), StandIn_Widen(WinScratch() + "\\libssl.so.3"));
  FreeLibrary(ssl);
}

TEST_F(Win32LoaderTest, ModulePathsComeBackInWindowsForm) {
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const char16_t *>(&GetTempPathW), &self));
  EXPECT_EQ(self, GetModuleHandleW(nullptr));  // the stand-in is linked into this test
  char16_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::u16string windows(path, n);
  EXPECT_EQ(windows.substr(0, 3), u"C:\\");
  EXPECT_EQ(windows.find(u'/'), std::u16string::npos);
  EXPECT_NE(windows.find(u"win32Loader_test"), std::u16string::npos);

  // Too small a buffer: truncated with its NUL, the size returned and the error set.
  char16_t small[4];
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"C:\\");

  // A drive mapped to the executable's directory gives the longest matching root.
  std::string exe = StandIn_Narrow(windows.substr(2));
  for (char &c : exe) {
    c = c == '\\' ? '/' : c;
  }
  std::string dir = exe.substr(0, exe.rfind('/'));
  ASSERT_TRUE(StandIn_WriteState("drives", "E: " + dir + "\n"));
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(path),
            u"E:" + StandIn_Widen(exe.substr(dir.size())).replace(0, 1, u"\\"));
}

TEST_F(Win32LoaderTest, AllocationBaseOfAnAddressIsItsModulesHandle) {
  struct Case {
    const char *name;
    const void *address;
  };
  const Case kCases[] = {
      {"the program", reinterpret_cast<const void *>(&GetTempPathW)},
      {"a library", reinterpret_cast<const void *>(&getpid)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    MEMORY_BASIC_INFORMATION region;
    ASSERT_EQ(VirtualQuery(c.address, &region, sizeof region), sizeof region);
    EXPECT_EQ(region.State, MEM_COMMIT);
    EXPECT_EQ(region.Type, MEM_IMAGE);
    HMODULE byAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<const char16_t *>(c.address), &byAddress));
    char16_t expected[MAX_PATH];
    char16_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(byAddress, expected, MAX_PATH), 0u);
    ASSERT_GT(GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(path), std::u16string(expected));
    EXPECT_EQ(GetProcAddress(static_cast<HMODULE>(region.AllocationBase), "GetTempPathW"),
              nullptr);  // never dlsym
  }
  // Memory of no module has no allocation base; an address inside a module is no handle.
  auto heap = std::make_unique<int>(0);
  MEMORY_BASIC_INFORMATION region;
  ASSERT_EQ(VirtualQuery(heap.get(), &region, sizeof region), sizeof region);
  EXPECT_EQ(region.State, MEM_FREE);
  EXPECT_EQ(region.AllocationBase, nullptr);
  char16_t path[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(heap.get()), path, MAX_PATH), 0u);
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(const_cast<char *>(
                                   reinterpret_cast<const char *>(&GetTempPathW))),
                               path, MAX_PATH),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(VirtualQuery(heap.get(), &region, sizeof region - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32LoaderTest, StateMapsDllNamesAndPathsToLibrariesOfThisMachine) {
  ASSERT_TRUE(StandIn_WriteState("dlls.map", std::string("TestDisk.dll=") + TEST_DISK_PLUGIN +
                                                 "\nD:\\Plugins\\Other.dll=" + TEST_DISK_PLUGIN +
                                                 "\nmissing.dll=" + Scratch() + "/none.so\n"));
  struct Case {
    const char16_t *name;
    bool loads;
  };
  const Case kCases[] = {
      {u"testdisk.dll", true},
      {u"C:\\anywhere\\TESTDISK.DLL", true},  // a bare name matches in any directory
      {u"d:\\plugins\\other.dll", true},      // a path matches ignoring case
      {u"D:/Plugins/Other.dll", true},
      {u"C:\\Plugins\\Other.dll", false},  // only at that path
      {u"other.dll", false},
      {u"missing.dll", false},  // mapped to a file that is not there
      {u"unmapped.dll", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(StandIn_Narrow(c.name));
    HMODULE module = LoadLibraryExW(c.name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!c.loads) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
      continue;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "QelKestorPlugin_EntryPoint"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
  }
  // References count across names of one library; the last FreeLibrary unloads it.
  HMODULE first = LoadLibraryW(u"testdisk");
  HMODULE second = LoadLibraryW(u"D:\\Plugins\\Other.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(GetModuleHandleW(u"TestDisk.dll"), first);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_NE(GetProcAddress(first, "QelKestorPlugin_EntryPoint"), nullptr);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(GetProcAddress(first, "QelKestorPlugin_EntryPoint"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"TestDisk.dll"), nullptr);
}

}  // namespace
