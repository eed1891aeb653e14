/*
 * Plug-in tests: a started library and a fresh copy of the test disk plug-in per test, mapped
 * to "testdisk.dll" in the scratch directory, so that every test loads a library of its own
 * with default settings (a type-2 plug-in stays loaded after the library's exit). The test holds
 * one reference on the copy, through which it reaches the plug-in's settings.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diskSupport.h"
#include "kestor/kestorPlugin.h"
#include "misc/win32u.h"
#include "support/logLines.h"
#include "support/testDiskPlugin.h"

class PluginTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    LogLines_Attach();
    std::filesystem::copy_file(TEST_DISK_PLUGIN, Scratch() + "/testdisk.so");
    ASSERT_TRUE(StandIn_WriteState("dlls.map", "testdisk.dll=" + Scratch() + "/testdisk.so\n"));
    held_ = Win32U_LoadLibrary(DllPath().c_str());
    ASSERT_NE(held_, nullptr);
    auto entry = reinterpret_cast<TestDiskPluginSettings *const *>(
        GetProcAddress(held_, "TestDiskPlugin_Settings"));
    ASSERT_NE(entry, nullptr);
    plugin_ = *entry;
  }
  void TearDown() override {
    DiskTest::TearDown();
    if (held_ != nullptr) {
      FreeLibrary(held_);
    }
  }
  std::string DllPath() const { return Path("testdisk.dll"); }
  KestorError Load() const { return KestorPlugin_LoadLibrary(DllPath().c_str()); }
  /* Lists the given descriptors, each starting as the full one. */
  void List(uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
      plugin_->slots[i] = plugin_->slots[0];
      plugin_->list[i] = &plugin_->slots[i];
    }
    plugin_->list[count] = nullptr;
  }
  /* Drops the test's reference: true when the library is then unloaded. */
  bool ReleaseUnloads() {
    FreeLibrary(held_);
    held_ = nullptr;
    plugin_ = nullptr;
    return GetModuleHandleW(u"testdisk.dll") == nullptr;
  }

  HMODULE held_ = nullptr;
  TestDiskPluginSettings *plugin_ = nullptr;
};
