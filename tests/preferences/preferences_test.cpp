#include "preferences/preferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "productState/productState.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

std::string Take(char *text) {
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

enum File { kSettings, kUserPreferences, kUserConfig, kGlobalConfig, kNumFiles };

class PreferencesTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(StandIn_WriteState("folders", "appdata " + Scratch() + "/roaming\ncommonappdata " +
                                                  Scratch() + "/programdata\n"));
    std::string product = Scratch() + "/programdata/Orbalt/" + ProductState_ShortProductName();
    std::string user = Scratch() + "/roaming/Orbalt";
    std::filesystem::create_directories(product);
    std::filesystem::create_directories(user);
    paths_[kSettings] = product + "/settings.ini";
    paths_[kUserPreferences] = user + "/preferences.ini";
    paths_[kUserConfig] = user + "/config.ini";
    paths_[kGlobalConfig] = product + "/config.ini";
  }
  void TearDown() override {
    Preference_Unload();
    StateDirTest::TearDown();
  }
  void Write(File file, const std::string &lines) { std::ofstream(paths_[file]) << lines; }
  void RemoveAll() {
    for (const std::string &path : paths_) {
      std::filesystem::remove(path);
    }
  }

  std::string paths_[kNumFiles];
};

TEST_F(PreferencesTest, WithoutFilesTheDefaultsAnswer) {
  Preference_Load();
  EXPECT_EQ(Take(Preference_GetText("tls1.2", "tls.protocols")), "tls1.2");
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tmpDirectory")), "(null)");
  EXPECT_EQ(LogLines_Count("PREF Optional preferences file not found at "), 5);
}

TEST_F(PreferencesTest, TheFirstFileInLookupOrderWins) {
  struct Case {
    bool defines[kNumFiles];
    const char *expected;
  };
  const Case kCases[] = {
      {{true, true, true, true}, "settings"},     {{false, true, true, true}, "userPreferences"},
      {{false, false, true, true}, "userConfig"}, {{false, false, false, true}, "globalConfig"},
      {{true, true, false, false}, "settings"},   {{false, false, false, false}, "default"},
  };
  const char *names[kNumFiles] = {"settings", "userPreferences", "userConfig", "globalConfig"};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    RemoveAll();
    for (int f = 0; f < kNumFiles; f++) {
      if (c.defines[f]) {
        Write(static_cast<File>(f), std::string("tls.ciphers = \"") + names[f] + "\"\n");
      }
    }
    Preference_Load();
    EXPECT_EQ(Take(Preference_GetText("default", "TLS.Ciphers")), c.expected);
    Preference_Unload();
  }
}

TEST_F(PreferencesTest, OnlyTheGlobalConfigCanDisableUserFiles) {
  struct Case {
    File where;
    const char *expected;
    int disablingLines;
  };
  const Case kCases[] = {
      {kGlobalConfig, "global", 1},
      {kSettings, "user", 0},
      {kUserConfig, "user", 0},
      {kUserPreferences, "user", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.where);
    RemoveAll();
    LogLines_Clear();
    Write(kUserPreferences, "tmpDirectory = \"user\"\n");
    Write(kGlobalConfig, "tmpDirectory = \"global\"\n");
    std::ofstream(paths_[c.where], std::ios::app) << "disableUserPreferences = \"TRUE\"\n";
    Preference_Load();
    EXPECT_EQ(Take(Preference_GetText(nullptr, "tmpDirectory")), c.expected);
    EXPECT_EQ(LogLines_Count("PREF Disabling user preferences because disableUserPreferences is "
                             "set.\n"),
              c.disablingLines);
    Preference_Unload();
  }
}

TEST_F(PreferencesTest, ABadFileIsReportedAndLeavesTheOthersInForce) {
  Write(kSettings, "tls.protocols = \"tls1.3\"\n");
  Write(kUserConfig, "tls.ciphers = \"x\" y\n");
  Write(kUserPreferences, "tmpDirectory = \"C:\\tmp\"\n");
  Preference_Load();
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tls.protocols")), "tls1.3");
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tmpDirectory")), "C:\\tmp");
  EXPECT_EQ(Take(Preference_GetText("dflt", "tls.ciphers")), "dflt");
  EXPECT_EQ(LogLines_Count("[msg.dictionary.read.syntaxError] "), 1);
}

TEST_F(PreferencesTest, EarlyLookupsUseTheDefaultAndSayso) {
  EXPECT_EQ(Take(Preference_GetText("/tmp", "tmpDirectory")), "/tmp");
  EXPECT_EQ(LogLines_Count("PREF early PreferenceGet(tmpDirectory), using default\n"), 1);
  Preference_Load();
  Preference_Unload();
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tmpDirectory")), "(null)");
  EXPECT_EQ(LogLines_Count("PREF early PreferenceGet(tmpDirectory), using default\n"), 2);
}

TEST_F(PreferencesTest, DefaultsAreRecordedUntilTheUnload) {
  Preference_Load();
  EXPECT_EQ(Take(Preference_GetText("first", "tls.protocols")), "first");
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tls.protocols")), "first");
  Preference_Unload();
  Write(kUserPreferences, "tls.protocols = \"tls1.2\"\n");
  Preference_Load();
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tls.protocols")), "tls1.2");
}

TEST_F(PreferencesTest, TypedEntriesAnswerTextLookupsWithTheirText) {
  Write(kGlobalConfig, "disableUserPreferences = \"yes\"\n");
  Preference_Load();
  EXPECT_EQ(Take(Preference_GetText(nullptr, "disableUserPreferences")), "TRUE");
}

TEST_F(PreferencesTest, ConcurrentLoadsEndWithOneState) {
  Write(kSettings, "tls.protocols = \"tls1.3\"\n");
  std::thread other(Preference_Load);
  Preference_Load();
  other.join();
  EXPECT_EQ(Take(Preference_GetText(nullptr, "tls.protocols")), "tls1.3");
}

TEST_F(PreferencesTest, UnloadNeverFreesAStateALookupUses) {
  Write(kSettings, "tls.protocols = \"tls1.3\"\n");
  Preference_Load();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = Take(Preference_GetText("early", "tls.protocols"));
      EXPECT_TRUE(text == "tls1.3" || text == "early") << text;
    }
  });
  for (int i = 0; i < 50; i++) {
    Preference_Unload();
    Preference_Load();
  }
  done.store(true);
  reader.join();
}

}  // namespace
