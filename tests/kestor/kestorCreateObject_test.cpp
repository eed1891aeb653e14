/* New files under the permission policy of the settings. */
#include "kestor/kestorCreateObject.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestor/kestorSettings.h"
#include "objLibScratchTest.h"

namespace {

// What RecordingHook was last given. The count adds up over a whole test, while the other fields
// hold the latest call alone.
struct HookCall {
  int calls = 0;
  std::string objectID;
  std::string hint;
  bool truncate = false;
};
HookCall hookCall;

// Notes its arguments and reports success without making a file, so a missing file together with a
// raised count shows that creation was left to the hook. A null hint is stored as "(none)", since
// a std::string can't be built from a null pointer.
KestorError RecordingHook(ObjLibCreateParams *record, const char *hint, bool truncate) {
  hookCall.calls++;
  hookCall.objectID = record->objectID;
  hookCall.hint = hint != nullptr ? hint : "(none)";
  hookCall.truncate = truncate;
  return KESTOR_SUCCESS;
}

class KestorCreateObjectTest : public ObjLibScratchTest {
 protected:
  // Settings and record are globals that outlive the fixture. Without this reset a mode or hook
  // set in one test would govern the next.
  void TearDown() override {
    kestorSettings = kestorDefaultSettings;
    hookCall = HookCall{};
    ObjLibScratchTest::TearDown();
  }
  std::string Path() const { return WinScratch() + "\\new.img"; }
};

TEST_F(KestorCreateObjectTest, ANewFileIsMadeNewOrTruncatedAsAsked) {
  WriteScratch("new.img", "old");
  EXPECT_EQ(KESTOR_FILEEXISTS, KestorCreateObjectByPath(Path().c_str(), nullptr, false));
  EXPECT_EQ("old", ReadScratch("new.img"));
  // Same arguments as the refused call above, but the hinted function empties an existing file.
  EXPECT_EQ(KESTOR_SUCCESS, KestorCreateObjectWithHint(Path().c_str(), nullptr, false));
  EXPECT_EQ("", ReadScratch("new.img"));
  std::filesystem::remove(Scratch() + "/new.img");
  EXPECT_EQ(KESTOR_SUCCESS, KestorCreateObjectByPath(Path().c_str(), nullptr, false));
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/new.img"));
}

TEST_F(KestorCreateObjectTest, ThePermissionModeChoosesTheWayFilesAreMade) {
  struct Case {
    uint64_t mode;
    KestorCreatePermissionHook hook;
    KestorError expected;
    bool made;
    int hookCalls;
    int warnings;
  };
  const Case kCases[] = {
      {0, nullptr, KESTOR_SUCCESS, true, 0, 0},
      {1, nullptr, KESTOR_SUCCESS, true, 0, 0},
      {2, nullptr, KESTOR_SUCCESS, true, 0, 1},
      {2, RecordingHook, KESTOR_SUCCESS, true, 0, 1},  // a hook serves only its own modes
      {7, RecordingHook, KESTOR_SUCCESS, false, 1, 0},
      {7, nullptr, KESTOR_INVAL, false, 0, 0},  // a mode is never called as code
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(Scratch() + "/new.img");
    kestorSettings.createPermissionMode = c.mode;
    kestorSettings.createPermissionHook = c.hook;
    // The record isn't cleared between rows, so each row counts from here.
    int callsBefore = hookCall.calls;
    LogLines_Clear();
    EXPECT_EQ(c.expected, KestorCreateObjectWithHint(Path().c_str(), "C:\\hint.img", false));
    EXPECT_EQ(c.made, std::filesystem::exists(Scratch() + "/new.img"));
    EXPECT_EQ(c.hookCalls, hookCall.calls - callsBefore);
    EXPECT_EQ(c.warnings,
              LogLines_Count("KESTOR-LIB_CREATE   : Cannot get file permission (hint "
                             "'C:\\hint.img'), using default"));
  }
  // Mode 7 with a hook is the one row that reached it, so the record still shows that call. The
  // hook is told to truncate although the caller passed false.
  EXPECT_EQ(Path(), hookCall.objectID);
  EXPECT_EQ("C:\\hint.img", hookCall.hint);
  EXPECT_TRUE(hookCall.truncate);
}

}  // namespace
