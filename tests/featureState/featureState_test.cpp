/*
 * Checks how feature switches get their values: from a configuration file found through an
 * environment variable, or from built-in defaults when the file or an entry cannot be used. The
 * fixture maps drive D: to the scratch directory, so a test writes the file on the host and the
 * library reads it by its Windows path. Log lines serve as evidence of which path a load took. A
 * successful load lasts, so the load tests need switches not yet loaded when they start.
 */
#include "featureState/featureState.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dict/dictionary.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

const char kErrorLine[] = "FeatureStateLib: Error while loading feature config file: ";

class FeatureStateTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(StandIn_WriteState("drives", "D: " + Scratch() + "\n"));
    setenv("ORBALT_CFG_DIR", "D:\\cfg", 1);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the lines
  // are on disk before a load follows.
  void WriteSwitches(const std::string &lines) {
    std::filesystem::create_directories(Scratch() + "/cfg/calyraFeatures");
    std::ofstream(Scratch() + "/cfg/calyraFeatures/calyraFeatures.cfg") << lines;
  }
};

// The suffix is joined on without looking at how the directory ends, hence the double backslash
// after C:\. The caller frees the result, and without the variable there is no path at all.
TEST_F(FeatureStateTest, PathIsTheDirectoryAndTheFixedSuffix) {
  struct Case {
    const char *dir;
    const char *path;
  };
  const Case kCases[] = {
      {"D:\\cfg", "D:\\cfg\\calyraFeatures\\calyraFeatures.cfg"},
      {"C:\\", "C:\\\\calyraFeatures\\calyraFeatures.cfg"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.dir);
    setenv("ORBALT_CFG_DIR", c.dir, 1);
    char *path = FeatureStateLibConfigPath();
    EXPECT_STREQ(path, c.path);
    free(path);
  }
  unsetenv("ORBALT_CFG_DIR");
  EXPECT_EQ(FeatureStateLibConfigPath(), nullptr);
}

// Case does not matter in the two accepted words; other text such as "on" or "off" leaves the
// built-in value. The log shows the text as found, whether or not it was accepted.
TEST_F(FeatureStateTest, SwitchValuesOverrideOnlyWhenEnabledOrDisabled) {
  const bool on = true;
  const bool off = false;
  struct Case {
    const char *value;  // NULL: no entry
    const bool *builtIn;
    bool expected;
  };
  const Case kCases[] = {
      {"Enabled", &off, true}, {"ENABLED", &off, true}, {"disabled", &on, false},
      {"on", &off, false},     {"off", &on, true},      {nullptr, &off, false},
      {nullptr, &on, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    Dictionary *dict = Dictionary_New();
    if (c.value != nullptr) {
      Dictionary_PutTextF(dict, c.value, "NBD_AIO");
    }
    LogLines_Clear();
    EXPECT_EQ(*FeatureStateLibReadSwitch(dict, "NBD_AIO", c.builtIn), c.expected);
    EXPECT_EQ(
        LogLines_Count(c.value != nullptr ? std::string("FeatureStateLib: NBD_AIO = ") + c.value
                                          : "FeatureStateLib: NBD_AIO = entry not in dict"),
        1);
    Dictionary_Dispose(dict);
  }
}

TEST_F(FeatureStateTest, MissingFileKeepsDefaultsAndIsTriedAgain) {
  FeatureStateLib_Load();
  EXPECT_FALSE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_TRUE(*FeatureStateLib_Lockfen.load());
  EXPECT_EQ(LogLines_Count(std::string(kErrorLine) + "D:\\cfg\\calyraFeatures\\calyraFeatures.cfg"),
            1);
  // A failed load does not count as done, so the second call finds the file that has appeared
  // since.
  WriteSwitches("NBD_AIO = \"Enabled\"\n");
  FeatureStateLib_Load();
  EXPECT_TRUE(*FeatureStateLib_NBD_AIO.load());
}

TEST_F(FeatureStateTest, FileSetsSwitchesOnceAndLaterLoadsDoNothing) {
  WriteSwitches("NBD_AIO = \"Enabled\"\nLockfen = \"disabled\"\n");
  FeatureStateLib_Load();
  EXPECT_TRUE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_FALSE(*FeatureStateLib_Lockfen.load());
  EXPECT_EQ(LogLines_Count("FeatureStateLib: reading feature states from config file: "
                           "D:\\cfg\\calyraFeatures\\calyraFeatures.cfg"),
            1);
  WriteSwitches("NBD_AIO = \"disabled\"\n");
  // An unchanged line count shows that the later load returns before it even logs that it is
  // reading; the rewritten file has no effect.
  size_t logged = LogLines_All().size();
  FeatureStateLib_Load();
  EXPECT_TRUE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_EQ(LogLines_All().size(), logged);
}

TEST_F(FeatureStateTest, FileWithoutTheSwitchKeepsItsDefault) {
  WriteSwitches("Lockfen = \"enabled\"\n");
  FeatureStateLib_Load();
  EXPECT_FALSE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_EQ(LogLines_Count("FeatureStateLib: NBD_AIO = entry not in dict"), 1);
}

// The second line lacks its equals sign, which rejects the file as a whole: the valid first line
// is not applied either.
TEST_F(FeatureStateTest, BadFileKeepsDefaults) {
  WriteSwitches("NBD_AIO = \"Enabled\"\nLockfen \"disabled\"\n");
  FeatureStateLib_Load();
  EXPECT_FALSE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_EQ(LogLines_Count("[msg.dictionary.read.syntaxError] "), 1);
  EXPECT_EQ(LogLines_Count(kErrorLine), 1);
}

TEST_F(FeatureStateTest, WithoutTheDirectoryNoRelativePathIsRead) {
  /* A file where the unexpanded default would point, relative to the working directory. */
  std::string planted = Scratch() + "/%SystemDrive%/%ProgramData%/Orbalt/cordexServer/cfg";
  std::filesystem::create_directories(planted + "/calyraFeatures");
  std::ofstream(planted + "/calyraFeatures/calyraFeatures.cfg") << "Lockfen = \"disabled\"\n";
  ASSERT_EQ(chdir(Scratch().c_str()), 0);
  unsetenv("ORBALT_CFG_DIR");
  FeatureStateLib_Load();
  FeatureStateLib_Load();
  // Lockfen is true by default and the planted file disables it, so reading that file would show
  // here. Each of the two loads logs its own error.
  EXPECT_TRUE(*FeatureStateLib_Lockfen.load());
  EXPECT_EQ(LogLines_Count(kErrorLine), 2);
}

// Whichever thread does the loading, both switches must hold their final values after the join.
TEST_F(FeatureStateTest, ConcurrentLoadsAgree) {
  WriteSwitches("NBD_AIO = \"Enabled\"\n");
  std::thread other(FeatureStateLib_Load);
  FeatureStateLib_Load();
  other.join();
  EXPECT_TRUE(*FeatureStateLib_NBD_AIO.load());
  EXPECT_TRUE(*FeatureStateLib_Lockfen.load());
}

}  // namespace
