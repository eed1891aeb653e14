/*
 * Disks served by the test disk plug-in, opened by path: resolution of the scheme, the open
 * mode, I/O, the record and disk data base built from the plug-in's disk information,
 * metadata, geometry changes and printable paths, with the plug-in's answers bounded and
 * terminated whatever their shape.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestor/createType.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorPath.h"
#include "kestor/pluginExtentInt.h"
#include "pluginSupport.h"

namespace {

// The disk is a flat file of this many sectors, which the plug-in serves.
constexpr uint64_t kSectors = 64;

// Takes over a null-terminated list, freeing the strings and the array. A null list and an empty
// one both give an empty vector, so a test that cares about the difference checks the pointer
// first.
std::vector<std::string> TakeList(char **list) {
  std::vector<std::string> out;
  for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) {
    out.emplace_back(list[i]);
    free(list[i]);
  }
  free(list);
  return out;
}

// The disk file is written in SetUp but the plug-in is not yet loaded. That lets a test change the
// plug-in's slots and answers, or look up the path with nothing registered, before it calls Load
// or Open.
class PluginUriTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    WriteFlat("disk.img", 'p', kSectors);
  }
  void TearDown() override {
    // The handle has to be closed while the library and plug-in are still there; tests that close
    // it themselves reset it to null.
    if (handle_ != nullptr) {
      EXPECT_EQ(Kestor_CloseHandle(handle_), KESTOR_SUCCESS);
    }
    PluginTest::TearDown();
  }
  std::string DiskPath() const { return "tfile://" + Scratch() + "/disk.img"; }
  KestorError Open(uint32_t flags = 0) {
    // Loads as well as opens, so settings that registration or opening should see must be made
    // before this call.
    EXPECT_EQ(Load(), KESTOR_SUCCESS);
    return Kestor_OpenByPath(DiskPath().c_str(), flags | OPEN_LOCK, 0, &handle_);
  }
  std::string Get(const char *key) {
    char *value = nullptr;
    EXPECT_EQ(Kestor_DBGet(handle_, key, false, &value), KESTOR_SUCCESS);
    // A missing key is a success without a value, kept apart here from a key whose value is an
    // empty string.
    std::string out = value != nullptr ? value : "(none)";
    free(value);
    return out;
  }
  /* The path's PluginUri with its disk opened straight through the plug-in. */
  PluginUri *OpenUri() {
    // PluginUri_Open resolves the path and takes a reference on the plug-in's node, but does not
    // open the disk; the open slot called below fills uri->info. Load must have been called
    // before.
    PluginUri *uri = PluginUri_Open(DiskPath().c_str());
    EXPECT_NE(uri, nullptr);
    if (uri != nullptr) {
      EXPECT_EQ(KestorPlugin_OpenSlot(uri->node->descriptor)(uri->rest, 0, &uri->info), 0u);
    }
    return uri;
  }
  void CloseUri(PluginUri *uri) {
    // The plug-in's disk goes first, because its close function is reached through the node whose
    // reference the next call gives back.
    uri->node->descriptor->close(uri->info);
    PluginUri_Close(uri);
  }

  KestorHandle *handle_ = nullptr;
};

TEST_F(PluginUriTest, DiskOpensReadsWritesAndClosesThroughThePlugin) {
  ASSERT_EQ(Open(), KESTOR_SUCCESS);
  EXPECT_EQ(plugin_->openDisks, 1u);
  std::string buffer(4 * 512, '?');
  ASSERT_EQ(Kestor_ReadSectors(handle_, 10, 4, buffer.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(buffer, Pattern('p', 10, 4));
  std::string written = Pattern('w', 0, 2);
  // The last two sectors of the disk, 62 and 63.
  ASSERT_EQ(Kestor_WriteSectors(handle_, 62, 2, written.data(), nullptr, nullptr), KESTOR_SUCCESS);
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_GetInfo(handle_, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->capacity, kSectors);
  EXPECT_EQ(info->createType, static_cast<uint32_t>(CREATETYPE_PLUGIN));
  EXPECT_EQ(info->parentCid, 0xffffffffu);
  Kestor_FreeInfo(info);
  plugin_->readWriteError = 16007;
  EXPECT_EQ(Kestor_ReadSectors(handle_, 0, 1, buffer.data(), nullptr, nullptr),
            Kestor_PluginErrorToKestor(16007));
  plugin_->readWriteError = 0;
  EXPECT_EQ(Kestor_CloseHandle(handle_), KESTOR_SUCCESS);
  handle_ = nullptr;
  EXPECT_EQ(plugin_->openDisks, 0u);
  // Everything from sector 62 to the end must equal the two written sectors, which also shows that
  // the file did not grow.
  EXPECT_EQ(ReadScratch("disk.img").substr(62 * 512), written);
  // The disk's PluginUri went with it: nothing holds the plug-in.
  ASSERT_TRUE(KestorPlugin_Lock());
  // The list of plug-ins is read under the library's plug-in lock, so this lookup and the count
  // are bracketed by Lock and Unlock.
  KestorPluginNode **link = KestorPlugin_Find("tfile", KESTOR_PLUGIN_TYPE_DISK2);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ((*link)->users, 0u);
  KestorPlugin_Unlock();
}

TEST_F(PluginUriTest, OpenModeFollowsTheOpenFlags) {
  struct Case {
    uint32_t flags;
    uint32_t mode;
  };
  // The expected modes differ bit by bit: OPEN_RDONLY adds 0x4, OPEN_BUFFERED takes away 0x1, and
  // 0x2 is set throughout.
  const Case kCases[] = {
      {0, 0x3},
      {OPEN_RDONLY, 0x7},
      {OPEN_BUFFERED, 0x2},
      {OPEN_BUFFERED | OPEN_RDONLY, 0x6},
  };
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(DiskPath().c_str(), c.flags | OPEN_LOCK, 0, &handle),
              KESTOR_SUCCESS);
    EXPECT_EQ(plugin_->lastOpenMode, c.mode);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
}

TEST_F(PluginUriTest, PathsResolveOnlyToRegisteredDiskPlugins) {
  // Nothing registered yet: the path is no plug-in's.
  EXPECT_EQ(PluginUri_Open(DiskPath().c_str()), nullptr);
  EXPECT_EQ(Kestor_OpenByPath(DiskPath().c_str(), OPEN_LOCK, 0, &handle_),
            Kestor_ComposeError(KESTOR_FILENOTFOUND, 0));
  // Set before Load, so the plug-in is registered under the same name but as the other type.
  plugin_->slots[0].type = 1;  // a NAS plug-in of that name is never a disk's
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  EXPECT_EQ(PluginUri_Open(DiskPath().c_str()), nullptr);
  EXPECT_EQ(PluginUri_Open(Path("disk.img").c_str()), nullptr);  // no "://"
  // A second descriptor with the name "tfile", now of the disk type. The name may be registered
  // once per type, and the path lookup has to pass over the first and find this one.
  plugin_->slots[1] = plugin_->slots[0];
  plugin_->slots[1].type = 0;
  ASSERT_EQ(KestorPlugin_Register(nullptr, &plugin_->slots[1]), KESTOR_SUCCESS);
  PluginUri *uri = PluginUri_Open("tfile://a://b");
  ASSERT_NE(uri, nullptr);
  EXPECT_STREQ(uri->rest, "a://b");  // after the first "://"
  EXPECT_EQ(uri->node->descriptor, &plugin_->slots[1]);
  // One reference for the open PluginUri; PluginUri_Close gives it back.
  EXPECT_EQ(uri->node->users, 1u);
  EXPECT_EQ(uri->info, nullptr);
  PluginUri_Close(uri);
}

TEST_F(PluginUriTest, PluginOpenFailureGivesItsCode) {
  // The plug-in refuses after the path has been resolved, so the reference taken for the lookup
  // has to be undone on the error path.
  plugin_->openError = 16000;
  EXPECT_EQ(Open(), Kestor_PluginErrorToKestor(16000));
  EXPECT_EQ(handle_, nullptr);
  ASSERT_TRUE(KestorPlugin_Lock());
  KestorPluginNode **link = KestorPlugin_Find("tfile", KESTOR_PLUGIN_TYPE_DISK2);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ((*link)->users, 0u);  // the failed open gave its reference back
  KestorPlugin_Unlock();
}

TEST_F(PluginUriTest, DataBaseEntriesComeFromTheDiskInformation) {
  struct Case {
    KestorPluginDiskInfo info;
    const char *adapter;
    std::vector<std::string> geometry;  // cylinders, heads, sectors, then the BIOS ones
  };
  // A geometry with a zero in it is replaced as a whole. In the second case the BIOS triple
  // becomes a copy of 100/16/63 and its own 32 heads are not kept. In the third, zero heads drop
  // the disk's triple for a computed one of 8 heads and 64 sectors, where a capacity below 512
  // sectors gives 0 cylinders. Adapter type 7 has no name of its own and is reported as
  // "buslogic".
  const Case kCases[] = {
      {{0, 1, 100, 16, 63, 50, 32, 63, 7, 0}, "ide", {"100", "16", "63", "50", "32", "63"}},
      {{0, 3, 100, 16, 63, 0, 32, 63, 7, 0}, "lsilogic", {"100", "16", "63", "100", "16", "63"}},
      {{0, 2, 100, 0, 63, 50, 32, 63, 7, 0}, "buslogic", {"0", "8", "64", "50", "32", "63"}},
      {{0, 7, 0, 0, 0, 0, 0, 0, 7, 0}, "buslogic", {"0", "8", "64", "0", "8", "64"}},
  };
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  static const char *const kKeys[] = {"geometry.cylinders", "geometry.heads",
                                      "geometry.sectors",   "geometry.biosCylinders",
                                      "geometry.biosHeads", "geometry.biosSectors"};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.adapter);
    plugin_->geometry = c.info;
    ASSERT_EQ(Kestor_OpenByPath(DiskPath().c_str(), OPEN_LOCK, 0, &handle_), KESTOR_SUCCESS);
    EXPECT_EQ(Get("adapterType"), c.adapter);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(Get(kKeys[i]), c.geometry[i]) << kKeys[i];
    }
    EXPECT_EQ(Get("virtualHWVersion"), "(none)");
    EXPECT_EQ(Kestor_CloseHandle(handle_), KESTOR_SUCCESS);
    handle_ = nullptr;
  }
  // A capacity of 2048 sectors makes 4 cylinders of 8 heads and 64 sectors.
  KestorPluginDiskInfo info = {2048, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  DDB *ddb = DDB_Create();
  PluginDiskInfo_ToDdb(&info, ddb);
  char *cylinders = DDB_Lookup(ddb, "geometry.biosCylinders");
  EXPECT_STREQ(cylinders, "4");
  // The computed values go into the plug-in's information as well as the data base, so the two
  // agree afterwards.
  EXPECT_EQ(info.cylinders, 4u);  // written back
  EXPECT_EQ(info.biosHeads, 8u);
  free(cylinders);
  DDB_Destroy(ddb);
  // Changes the information left by the loop's last case; it is read at the next open.
  plugin_->geometry.hwVersion = 13;
  plugin_->geometry.contentId = 0xfeedbeef;
  ASSERT_EQ(Kestor_OpenByPath(DiskPath().c_str(), OPEN_LOCK, 0, &handle_), KESTOR_SUCCESS);
  EXPECT_EQ(Get("virtualHWVersion"), "13");
  KestorInfo *diskInfo = nullptr;
  ASSERT_EQ(Kestor_GetInfo(handle_, &diskInfo), KESTOR_SUCCESS);
  EXPECT_EQ(diskInfo->cid, 0xfeedbeefu);
  Kestor_FreeInfo(diskInfo);
}

TEST_F(PluginUriTest, MetadataGoesToThePluginForKeysTheDescriptorLacks) {
  ASSERT_EQ(Open(), KESTOR_SUCCESS);
  // The descriptor has no such entry, so the question is passed to the plug-in.
  EXPECT_EQ(Get("tfile.origin"), "test");
  EXPECT_EQ(Get("no.such.key"), "(none)");  // 16052: no value, success
  ASSERT_EQ(KestorDBSet(handle_, "tfile.new", "value", false, false), KESTOR_SUCCESS);
  EXPECT_EQ(Get("tfile.new"), "value");
  std::vector<std::string> keys = TakeList(Kestor_DBListKeys(handle_));
  // The seven entries built from the disk information come first and the plug-in's own keys
  // follow.
  std::vector<std::string> expected = {
      "adapterType",        "geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors",
      "geometry.cylinders", "geometry.heads",         "geometry.sectors",   "tfile.new",
      "tfile.origin"};
  EXPECT_EQ(keys, expected);
  plugin_->keysAnswer = TEST_DISK_ANSWER_EMPTY;
  keys = TakeList(Kestor_DBListKeys(handle_));
  EXPECT_EQ(keys.size(), 7u);  // the descriptor's own only
}

TEST_F(PluginUriTest, MissingMetadataOperations) {
  // Cleared before the open. Reading and listing then treat the plug-in as having no metadata,
  // while setting a key fails, since the value could not be stored.
  plugin_->slots[0].readMetadata = nullptr;
  plugin_->slots[0].writeMetadata = nullptr;
  plugin_->slots[0].getMetadataKeys = nullptr;
  ASSERT_EQ(Open(), KESTOR_SUCCESS);
  EXPECT_EQ(Get("tfile.origin"), "(none)");
  EXPECT_EQ(Get("adapterType"), "lsilogic");  // the descriptor's entries stay
  EXPECT_EQ(KestorDBSet(handle_, "tfile.new", "value", false, false),
            Kestor_PluginErrorToKestor(6));
  EXPECT_EQ(TakeList(Kestor_DBListKeys(handle_)).size(), 7u);
}

TEST_F(PluginUriTest, AnswersAreBoundedByTheAnnouncedSizeAndTerminated) {
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  PluginUri *uri = OpenUri();
  ASSERT_NE(uri, nullptr);
  ASSERT_EQ(PluginUri_SetMetadata(uri, "tfile.long", "abcdefghijkl"), KESTOR_SUCCESS);
  struct Case {
    TestDiskAnswer answer;
    const char *value;  // of "tfile.long"
    std::vector<std::string> keys;
    const char *printable;
  };
  // The oversized answer shows the bound. The value keeps 6 of its 12 characters. The key block is
  // cut after 12 bytes, which are "tfile.long", its terminator and the "t" of the next key. The
  // printable text keeps 8 characters after the scheme. In each case the library ends the string
  // itself. The empty answer changes the key list alone.
  const Case kCases[] = {
      {TEST_DISK_ANSWER_NORMAL,
       "abcdefghijkl",
       {"tfile.long", "tfile.origin"},
       "tfile://[test] disk.img"},
      {TEST_DISK_ANSWER_UNTERMINATED,
       "abcdefghijkl",
       {"tfile.long", "tfile.origin"},
       "tfile://[test] disk.img"},
      {TEST_DISK_ANSWER_OVERSIZED, "abcdef", {"tfile.long", "t"}, "tfile://[test] d"},
      {TEST_DISK_ANSWER_EMPTY, "abcdefghijkl", {}, "tfile://[test] disk.img"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.answer);
    // One answer shape is applied to the three operations together, so each row covers keys, value
    // and printable path.
    plugin_->keysAnswer = c.answer;
    plugin_->metadataAnswer = c.answer;
    plugin_->printableAnswer = c.answer;
    char *value = nullptr;
    ASSERT_EQ(PluginUri_GetMetadata(uri, "tfile.long", &value), KESTOR_SUCCESS);
    EXPECT_STREQ(value, c.value);
    free(value);
    char **keys = PluginUri_GetMetadataKeys(uri);
    ASSERT_NE(keys, nullptr);  // an empty list is an array holding only NULL
    EXPECT_EQ(TakeList(keys), c.keys);
    char *printable = PluginUri_PrintablePath(uri, DiskPath().c_str());
    EXPECT_STREQ(printable, c.printable);
    free(printable);
  }
  CloseUri(uri);
}

TEST_F(PluginUriTest, PrintablePathFallsBackToQuestionMarks) {
  struct Case {
    QelError sizeError;
    QelError textError;
    bool slot;
    TestDiskAnswer answer;
    std::string expected;
  };
  const std::string path = "tfile://" + Scratch() + "/disk.img";
  const Case kCases[] = {
      {0, 0, true, TEST_DISK_ANSWER_NORMAL, "tfile://[test] disk.img"},
      {1, 0, true, TEST_DISK_ANSWER_NORMAL, "tfile://???"},
      {0, 1, true, TEST_DISK_ANSWER_NORMAL, "tfile://[test] disk.img???"},
      // A failing second call after filling the whole buffer: "???" still fits.
      {0, 1, true, TEST_DISK_ANSWER_UNTERMINATED, "tfile://[test] disk.img???"},
      {0, 0, false, TEST_DISK_ANSWER_NORMAL, path},
  };
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  // Kept so that a case after the one without the slot could still restore it.
  auto printablePath = plugin_->slots[0].printablePath;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    plugin_->printableSizeError = c.sizeError;
    plugin_->printableError = c.textError;
    plugin_->printableAnswer = c.answer;
    plugin_->slots[0].printablePath = c.slot ? printablePath : nullptr;
    // No disk is opened for this: the registered scheme is enough.
    char *printable = KestorPrintablePath(path.c_str());
    EXPECT_EQ(printable, c.expected);
    free(printable);
  }
  char *other = KestorPrintablePath("other://x");  // no plug-in: the path as it is
  EXPECT_STREQ(other, "other://x");
  free(other);
}

TEST_F(PluginUriTest, GeometryChangesGoThroughThePlugin) {
  ASSERT_EQ(Open(), KESTOR_SUCCESS);
  const uint32_t geometry[3] = {100, 16, 63};
  ASSERT_EQ(KestorSetGeometry(handle_, geometry, false, false, false), KESTOR_SUCCESS);
  // Type 3 is the "lsilogic" adapter; it is passed along with the geometry although only the
  // geometry changes.
  EXPECT_EQ(plugin_->lastAdapterType, 3u);
  EXPECT_EQ(plugin_->lastGeometry.cylinders, 100u);
  EXPECT_EQ(plugin_->lastGeometry.heads, 16u);
  EXPECT_EQ(plugin_->lastGeometry.sectors, 63u);
  // The caller gave no BIOS geometry, so the plug-in receives the disk's present one.
  EXPECT_EQ(plugin_->lastBiosGeometry.heads, 8u);
  EXPECT_EQ(Get("geometry.cylinders"), "100");
  // Refused: the error comes back and the entries show the disk's geometry again.
  plugin_->setGeometryError = 16000;
  const uint32_t refused[3] = {200, 255, 62};
  EXPECT_EQ(KestorSetGeometry(handle_, refused, false, false, false),
            Kestor_PluginErrorToKestor(16000));
  // The entries return to 100/16/63, the geometry last accepted, and not to the one the disk was
  // opened with.
  EXPECT_EQ(Get("geometry.cylinders"), "100");
  EXPECT_EQ(Get("geometry.heads"), "16");
  // The close writes the descriptor data again, which the plug-in still refuses.
  EXPECT_EQ(Kestor_CloseHandle(handle_), Kestor_PluginErrorToKestor(16000));
  // Close returned an error, yet the handle is released and the plug-in's disk closed, as the
  // count below shows; TearDown must not close it a second time.
  handle_ = nullptr;
  EXPECT_EQ(plugin_->openDisks, 0u);
}

TEST_F(PluginUriTest, WithoutSetGeometryTheEntriesStayTheDisks) {
  plugin_->slots[0].setGeometry = nullptr;
  ASSERT_EQ(Open(), KESTOR_SUCCESS);
  std::string cylinders = Get("geometry.cylinders");
  const uint32_t geometry[3] = {100, 16, 63};
  // Reported as a success although nothing could be changed: the entries are filled from the
  // disk's information again, so the data base does not claim a geometry the disk lacks.
  EXPECT_EQ(KestorSetGeometry(handle_, geometry, false, false, false), KESTOR_SUCCESS);
  EXPECT_EQ(Get("geometry.cylinders"), cylinders);
}

TEST_F(PluginUriTest, PathHeldAtExitIsReportedAndReleasedLater) {
  ASSERT_EQ(Load(), KESTOR_SUCCESS);
  PluginUri *uri = PluginUri_Open(DiskPath().c_str());
  ASSERT_NE(uri, nullptr);
  LogLines_Clear();
  // The open PluginUri still refers to the plug-in, so the exit warns and leaves out the plug-in's
  // own exit function.
  Kestor_Exit();
  EXPECT_TRUE(
      LogLines_Mention("KESTOR-PLUGIN : Warning: plugin tfile is still in use when unloading.\n"));
  // The settings can still be read because the fixture holds its own reference on the library.
  EXPECT_EQ(plugin_->exitCalls, 0u);
  PluginUri_Close(uri);  // after the exit: nothing to count off under a lock
  // The exit emptied the list of plug-ins: after a new start the same path resolves to nothing
  // until the plug-in is loaded again.
  ASSERT_TRUE(Kestor_InitLibrary());
  EXPECT_EQ(PluginUri_Open(DiskPath().c_str()), nullptr);
}

}  // namespace
