/*
 * NAS offload over the test NAS plug-in: the built-in path that loads nothing, the bounded
 * mapping with its eviction and ageing, sessions, the two offloads with their statistics, and
 * the error table of the plug-ins' answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "diskSupport.h"
#include "kestor/diskLinkNative.h"
#include "kestor/extentTables.h"
#include "kestor/nasPluginInt.h"
#include "misc/win32u.h"
#include "support/logLines.h"
#include "support/testNasPlugin.h"

namespace {

// Runs the NAS offload code against a loadable test plug-in. Its settings block works in both
// directions: a test writes into it which file systems are claimed and what a request answers, and
// then reads from it how often the plug-in was called and with what. The fixture loads the plug-in
// itself, and UsePlugin then points the library at the same file. Time and the file system of a
// path come from the functions below, so ageing, statistics and claims do not depend on the
// machine.
uint64_t nowMs = 0;
// Time stands still unless a test adds to nowMs, which allows checks one millisecond before a
// limit and exactly on it.
uint64_t TestClock() {
  return nowMs;
}

/* Every path is on "NFS3" with the identifier its first letter names: "a..." on "fs-a". */
bool TestFsQuery(const char *path, NasOffloadClaim *claim) {
  static const char *const kIds[] = {"fs-a", "fs-b", "fs-c"};
  // Takes the first letter after the last backslash, or of the whole path if it has none. A path
  // ending in \b.img gives 'b' and so "fs-b".
  const char *base = strrchr(path, '\\');
  char first = base != nullptr ? base[1] : path[0];
  // Names that start with another letter have no known file system.
  if (first < 'a' || first > 'c') {
    return false;
  }
  *claim = {first == 'c' ? "EXT4" : "NFS3", 3, kIds[first - 'a']};
  return true;
}

NasOffloadClaim Claim(const char *id) {
  return {"NFS3", 3, id};
}

class NasPluginTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    LogLines_Attach();
    nowMs = 1000000;
    NasPlugin_SetClock(TestClock);
    std::filesystem::copy_file(TEST_NAS_PLUGIN, Scratch() + "/testnas.so");
    // Makes the load of testnas.dll find the copied shared object.
    ASSERT_TRUE(StandIn_WriteState("dlls.map", "testnas.dll=" + Scratch() + "/testnas.so\n"));
    // The fixture keeps its own reference to the plug-in. The settings and counters stay readable
    // even when the library has not loaded the plug-in or has let go of it.
    held_ = Win32U_LoadLibrary(Path("testnas.dll").c_str());
    ASSERT_NE(held_, nullptr);
    // The exported symbol is a variable holding a pointer to the settings, so its address is a
    // pointer to a pointer and is read once more below.
    auto entry = reinterpret_cast<TestNasPluginSettings *const *>(
        GetProcAddress(held_, "TestNasPlugin_Settings"));
    ASSERT_NE(entry, nullptr);
    plugin_ = *entry;
  }
  // The plug-in is let go last, after the base class and the hooks are done with it; plugin_
  // points into it and is invalid from then on. The null check is needed because TearDown also
  // runs when SetUp stopped before the load.
  void TearDown() override {
    DiskTest::TearDown();
    NasPlugin_SetLoadPath(nullptr);
    NasPlugin_SetClock(nullptr);
    NasPlugin_SetFsQuery(nullptr);
    if (held_ != nullptr) {
      FreeLibrary(held_);
    }
  }
  // The claim is written before the library loads the plug-in; null means that it claims nothing.
  // A failed assertion in here ends just this helper, and the calling test goes on.
  void UsePlugin(const char *claimed) {
    plugin_->claims[0] = claimed;
    NasPlugin_SetLoadPath(Path("testnas.dll").c_str());
    ASSERT_EQ(NasPlugin_Init(), 0u);
  }
  // Returns the code of the search: 0 for a claimed file system, 1 when no plug-in could be
  // loaded, 6 when none claims it. The session is ended after a failed search too, so ending one
  // that did not start must do no harm.
  uint32_t Search(const char *id) {
    NasOffloadClaim claim = Claim(id);
    NasPluginSession session;
    uint32_t code = KestorNasPluginFindAndStartSession(&claim, 0, &session);
    KestorNasPluginEndSession(&session);
    return code;
  }

  HMODULE held_ = nullptr;
  // Lies in the memory of the plug-in and is valid while held_ is loaded.
  TestNasPluginSettings *plugin_ = nullptr;
};

TEST_F(NasPluginTest, BuiltInPathLoadsNothingAndOffloadsAreNotSupported) {
  const std::string line = "KESTOR-PLUGIN : Could not load NAS plugin(s) from '|invalid|': ";
  EXPECT_EQ(Search("fs-a"), 1u);
  EXPECT_EQ(Search("fs-a"), 1u);
  EXPECT_EQ(LogLines_Count(line), 2);  // tried again on every search
  EXPECT_EQ(Kestor_NasPluginClone(Path("a.img").c_str(), Path("b.img").c_str(), 0, nullptr),
            KESTOR_NOTSUPPORTED);
  EXPECT_EQ(Kestor_NasPluginReserveSpace(Path("a.img").c_str(), 100, nullptr),
            KESTOR_NOTSUPPORTED);
  // Even with file systems to claim, nothing is loaded to claim them.
  NasPlugin_SetFsQuery(TestFsQuery);
  // The search gives 1 because no plug-in is loaded, and the clone hands on that code translated.
  EXPECT_EQ(Kestor_NasPluginClone(Path("a.img").c_str(), Path("b.img").c_str(), 0, nullptr),
            Kestor_NasErrorToKestor(1));
  EXPECT_EQ(plugin_->startCalls, 0u);
}

TEST_F(NasPluginTest, ThirtyThirdMappingEvictsTheLeastRecentlyUsed) {
  UsePlugin(nullptr);
  // Fills the mapping to its limit of 32 entries, fs0 being the oldest.
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(NasPluginAddMapping(("fs" + std::to_string(i)).c_str(), nullptr, nullptr), 0u);
  }
  EXPECT_EQ(NasPluginAddMapping("fs5", nullptr, nullptr), 1u);  // already there: made newest
  // A search counts as a use, so fs0 becomes newer than fs1. With fs5 refreshed as well, fs1 is
  // now the oldest and has to make way for fs32.
  EXPECT_EQ(Search("fs0"), 6u);                                  // answered by the mapping
  EXPECT_EQ(plugin_->startCalls, 0u);
  ASSERT_EQ(NasPluginAddMapping("fs32", nullptr, nullptr), 0u);
  EXPECT_EQ(NasPluginDeleteMapping("fs1"), 1u);  // the least recently used went
  for (const char *kept : {"fs0", "fs2", "fs5", "fs31", "fs32"}) {
    EXPECT_EQ(NasPluginDeleteMapping(kept), 0u) << kept;
  }
  // The five deletes left 27 of 32 entries, so this one fits without pushing out fs3, the oldest
  // that remains.
  ASSERT_EQ(NasPluginAddMapping("fs33", nullptr, nullptr), 0u);
  EXPECT_EQ(NasPluginDeleteMapping("fs3"), 0u);  // room was made by the deletes: nothing evicted
}

TEST_F(NasPluginTest, KeysLongerThanTheEntryAreRefusedNotCut) {
  UsePlugin(nullptr);
  // 39 characters is the longest key an entry can hold; one more is refused.
  const std::string fits(39, 'k');
  const std::string longer = fits + "x";
  EXPECT_EQ(NasPluginAddMapping(longer.c_str(), nullptr, nullptr), 1u);
  EXPECT_EQ(NasPluginAddMapping(fits.c_str(), nullptr, nullptr), 0u);
  // A longer key is not taken for the entry of its first 39 bytes.
  EXPECT_EQ(Search(longer.c_str()), static_cast<uint32_t>(QEL_E_INVALID_ARG));
  EXPECT_EQ(plugin_->startCalls, 0u);
  // The entry with the fitting key is still there after the refused add and search.
  EXPECT_EQ(NasPluginDeleteMapping(fits.c_str()), 0u);
}

TEST_F(NasPluginTest, UnclaimedFileSystemIsAnswered6UntilItAgesOut) {
  UsePlugin("fs-a");
  EXPECT_EQ(Search("fs-b"), 6u);
  EXPECT_EQ(plugin_->startCalls, 1u);
  nowMs += NAS_AGEING_PERIOD_MS - 1;
  // Answered from the mapping one millisecond before the limit. This use does not renew the entry:
  // a millisecond later it is stale, so its age counts from when it was added.
  EXPECT_EQ(Search("fs-b"), 6u);
  EXPECT_EQ(plugin_->startCalls, 1u);  // from the mapping, the plug-in not asked
  nowMs += 1;
  EXPECT_EQ(Search("fs-b"), 6u);  // stale now: asked again, and remembered again
  EXPECT_EQ(plugin_->startCalls, 2u);
  EXPECT_EQ(Search("fs-b"), 6u);
  EXPECT_EQ(plugin_->startCalls, 2u);
}

TEST_F(NasPluginTest, ClaimedFileSystemStartsSessionsThatEndWithTheirReference) {
  UsePlugin("fs-a");
  NasOffloadClaim claim = Claim("fs-a");
  NasPluginSession session;
  ASSERT_EQ(KestorNasPluginFindAndStartSession(&claim, 0, &session), 0u);
  EXPECT_STREQ(session.descriptor->name, "tnas");
  EXPECT_EQ(plugin_->openSessions, 1u);
  // The mapping keeps a reference of its own, so the node outlives the session.
  EXPECT_EQ(session.node->users, 2u);  // the session's and the mapping's
  NasPluginSession second;
  ASSERT_EQ(KestorNasPluginFindAndStartSession(&claim, 0, &second), 0u);  // through the mapping
  EXPECT_EQ(session.node->users, 3u);
  KestorNasPluginEndSession(&second);
  KestorNasPluginEndSession(&session);
  // Both sessions are closed in the plug-in although the mapping still refers to the node.
  EXPECT_EQ(plugin_->openSessions, 0u);
  // Claimed entries never age.
  nowMs += 10 * NAS_AGEING_PERIOD_MS;
  EXPECT_EQ(Search("fs-a"), 0u);
  // A claim without an identifier is keyed by its version.
  EXPECT_EQ(NasPluginDeleteMapping("ZRFSv3"), 1u);
  NasOffloadClaim byVersion = {"NFS3", 3, nullptr};
  ASSERT_EQ(KestorNasPluginFindAndStartSession(&byVersion, 0, &session), 6u);
  EXPECT_EQ(NasPluginDeleteMapping("ZRFSv3"), 0u);
}

TEST_F(NasPluginTest, OffloadsSendTheirRequestsAndCountThem) {
  UsePlugin("fs-b");
  NasPlugin_SetFsQuery(TestFsQuery);
  KestorProgress progress = {};
  progress.total = 100;
  progress.step = 1;
  // The plug-in reports bytes and the progress counts sectors, so 50 * 512 bytes must show as 50
  // done.
  plugin_->progressBytes = 50 * 512;
  // A lazy dry-run clone across file systems.
  EXPECT_EQ(Kestor_NasPluginClone(Path("a.img").c_str(), Path("b.img").c_str(), 0x5, &progress),
            KESTOR_SUCCESS);
  EXPECT_STREQ(plugin_->lastTag, "1SAN");
  EXPECT_EQ(plugin_->lastMode, NAS_OFFLOAD_MODE_LAZY + 0x8 + NAS_OFFLOAD_MODE_CROSS_FS);
  EXPECT_TRUE(plugin_->lastHadSourceFs);
  EXPECT_EQ(std::string(plugin_->lastDestination), Path("b.img"));
  EXPECT_EQ(progress.done, 50u);
  EXPECT_TRUE(
      LogLines_Mention("TULKA-NAS [tnas : NFS3] : CLONE [" + Path("b.img") + "] succeeded.\n"));
  // A full clone within one file system that the plug-in fails.
  plugin_->requestResult = QEL_E_DISK_FULL;
  // Both files are on "fs-b", so the mode is 0 and no source file system is sent. The refusal
  // closes its session and is counted as a failed full clone.
  EXPECT_EQ(Kestor_NasPluginClone(Path("b1.img").c_str(), Path("b2.img").c_str(), 0, nullptr),
            KESTOR_NOSPACE);
  EXPECT_EQ(plugin_->lastMode, 0u);
  EXPECT_FALSE(plugin_->lastHadSourceFs);
  EXPECT_EQ(plugin_->openSessions, 0u);
  // Reservations: nothing to do off NFS, a "2SAN" request on it.
  plugin_->requestResult = QEL_OK;
  uint32_t requests = plugin_->requests;
  // The 'c' file is on "EXT4". Reserving there succeeds with nothing sent, so the count of
  // requests stays the same.
  EXPECT_EQ(Kestor_NasPluginReserveSpace(Path("c.img").c_str(), 100, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(plugin_->requests, requests);
  nowMs += NAS_STATS_PERIOD_MS;  // the next counted offload reports
  EXPECT_EQ(Kestor_NasPluginReserveSpace(Path("b.img").c_str(), 100, nullptr), KESTOR_SUCCESS);
  EXPECT_STREQ(plugin_->lastTag, "2SAN");
  // The single lazy dry run counts under both Cln-Lazy and cln-DRun. The full clone that failed
  // appears in the failures below, and the reservation just made is already included.
  EXPECT_TRUE(LogLines_Mention(" TULKA-NAS :: tnas: SUCCESSES: RsrvSpace [1] Cln-Full [0] "
                               "Cln-Lazy [1] cln-DRun [1], Ext-stats [0] \n"));
  EXPECT_TRUE(LogLines_Mention(" TULKA-NAS :: tnas: FAILURES: RsrvSpace [0] Cln-Full [1] "
                               "Cln-Lazy [0] cln-DRun [0], Ext-stats [0] \n"));
  EXPECT_EQ(LogLines_Count(" TULKA-NAS :: NAS Mapping Used successfully for "), 1);  // per process
  // Flag 0x2 is the caller's mistake.
  EXPECT_EQ(Kestor_NasPluginClone(Path("a.img").c_str(), Path("b.img").c_str(), 0x2, nullptr),
            KESTOR_INVAL);
}

TEST_F(NasPluginTest, ServerSideCloneOfALinkGoesThroughThePlugin) {
  UsePlugin("fs-b");
  NasPlugin_SetFsQuery(TestFsQuery);
  // The leading 'b' puts the disk on "fs-b", which the plug-in claims. The id 0x77 must reappear
  // in the clone as its native parent's CID.
  Link("bsrc.sprx", 'b', 0x77, DESCRIPTOR_NO_PARENT_CID, "");
  DiskLink *source = nullptr;
  ASSERT_EQ(DiskLinkOpen(Path("bsrc.sprx").c_str(), OPEN_LOCK, 16, nullptr, nullptr, &source),
            KESTOR_SUCCESS);
  EXPECT_EQ(DiskLinkNativeZrfsClone(source, nullptr, Path("bclone.sprx").c_str(), 0, nullptr,
                                    nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_STREQ(plugin_->lastTag, "1SAN");
  // The plug-in copies the data file, whose name is the descriptor's with "-flat" before the
  // extension. The library writes the descriptor beside it.
  EXPECT_EQ(std::string(plugin_->lastDestination), Path("bclone-flat.sprx"));
  EXPECT_EQ(StoredKey("bclone.sprx", "nativeParentHint"), "bsrc.sprx");
  EXPECT_EQ(StoredKey("bclone.sprx", "nativeParentCID"), "00000077");
  EXPECT_EQ(StoredKey("bclone.sprx", "nativeDeltaBytesIsEstimate"), "no");
  EXPECT_NE(ReadScratch("bclone.sprx").find("\"bclone-flat.sprx\" 0"), std::string::npos);
  // A destination that exists is refused before anything is asked of the plug-in.
  uint32_t requests = plugin_->requests;
  EXPECT_EQ(DiskLinkNativeZrfsClone(source, nullptr, Path("bclone.sprx").c_str(), 0, nullptr,
                                    nullptr, nullptr),
            Kestor_ComposeError(KESTOR_FILEIO, 3));
  EXPECT_EQ(plugin_->requests, requests);
  EXPECT_EQ(DiskLinkClose(source), KESTOR_SUCCESS);
  // Cloning also changes the source: its stored descriptor now says that it is not deletable.
  EXPECT_EQ(StoredKey("bsrc.sprx", "deletable"), "false");
}

TEST_F(NasPluginTest, NewPreallocatedFlatFileHasItsSpaceReservedByThePlugin) {
  UsePlugin("fs-b");
  NasPlugin_SetFsQuery(TestFsQuery);
  // asked means that the plug-in gets one request. reserved means that its answer was used and no
  // zeros were written.
  struct Case {
    const char *file;
    bool create;
    QelError answer;
    bool asked;
    bool reserved;
  };
  const Case kCases[] = {
      {"b-new.img", true, QEL_OK, true, true},             // claimed NFS: no zeros written
      {"a-new.img", true, QEL_OK, false, false},           // unclaimed NFS: zero-filled
      {"c-new.img", true, QEL_OK, false, false},           // not NFS: nothing to reserve
      {"b-full.img", true, QEL_E_DISK_FULL, true, false},  // refused: zero-filled after all
      {"b-old.img", false, QEL_OK, false, false},          // an existing file is zeroed
  };
  // This tells the two ways apart: a reserved file ends with the 32 sectors the plug-in reported,
  // a zero-filled one with all 64.
  plugin_->progressBytes = 32 * 512;  // half of the file, from the plug-in's report
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.file);
    if (!c.create) {
      // Filled with x, so that the check for zeros fails if the existing file is left as it was.
      WriteScratch(c.file, std::string(64 * 512, 'x'));
    }
    plugin_->requestResult = c.answer;
    uint32_t requests = plugin_->requests;
    // backingFile points into this string, so the string has to live until Create has returned.
    std::string path = Path(c.file);
    ExtentCreateParam entry = {};
    entry.backingFile = path.data();
    entry.length = 64;
    entry.create = c.create;
    entry.type = EXTENT_TYPE_FLAT;
    entry.perm = 2;
    entry.allocate = c.create ? 5 : 3;
    KestorProgress progress = {64, 0, 1, nullptr, nullptr, 0, 0};
    ASSERT_EQ(FlatExtentInterface.Create(&entry, nullptr, 0, &progress, 0), KESTOR_SUCCESS);
    // However the space was obtained, the file has its full 64 sectors and reads as zeros.
    EXPECT_EQ(ReadScratch(c.file), std::string(64 * 512, '\0'));
    EXPECT_EQ(plugin_->requests - requests, c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_STREQ(plugin_->lastTag, "2SAN");
      EXPECT_EQ(std::string(plugin_->lastSource), path);
    }
    EXPECT_EQ(progress.done, c.reserved ? 32u : 64u);
  }
  EXPECT_TRUE(LogLines_Mention("KESTOR-FLAT  : Could not reserve space for '" + Path("b-full.img") +
                               "': "));
}

// Needs no plug-in and no fixture, as the translation depends on the code alone. Both kinds of not
// found become one error, the snapshot limits become composed errors, and the last row shows a
// code without a translation of its own falling back to the general plug-in conversion.
TEST(NasErrorTable, PluginAnswersBecomeDiskLibraryErrors) {
  const struct {
    QelError in;
    KestorError out;
  } kCases[] = {
      {QEL_OK, KESTOR_SUCCESS},
      {QEL_E_INVALID_ARG, KESTOR_INVAL},
      {QEL_E_FILE_NOT_FOUND, KESTOR_FILENOTFOUND},
      {QEL_E_OBJECT_NOT_FOUND, KESTOR_FILENOTFOUND},
      {QEL_E_OBJECT_IS_BUSY, KESTOR_BUSY},
      {QEL_E_NOT_SUPPORTED, KESTOR_NOTSUPPORTED},
      {QEL_E_DISK_FULL, KESTOR_NOSPACE},
      {QEL_E_CANCELLED, KESTOR_CANCELLED},
      {QEL_E_FILE_READ_ONLY, KESTOR_OPENRDONLY},
      {QEL_E_FILE_ALREADY_EXISTS, KESTOR_FILEEXISTS},
      {QEL_E_FILE_ACCESS_ERROR, KESTOR_FILENOPERMISSION},
      {QEL_E_FILE_TOO_BIG, KESTOR_TOOBIGFORFS},
      {QEL_E_FILE_NAME_INVALID, KESTOR_NAMETOOLONG},
      {QEL_E_SNAPSHOT_MAXSNAPSHOTS,
       Kestor_ComposeError(KESTOR_SNAPSHOT, KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS)},
      {QEL_E_SNAPSHOT_HIERARCHY_TOODEEP,
       Kestor_ComposeError(KESTOR_SNAPSHOT, KESTOR_SNAPSHOT_TOOMANY_LEVELS)},
      {QEL_E_BUFFER_TOOSMALL, Kestor_PluginErrorToKestor(QEL_E_BUFFER_TOOSMALL)},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(Kestor_NasErrorToKestor(c.in), c.out) << c.in;
  }
}

}  // namespace
