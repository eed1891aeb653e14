/* Object descriptor files, over a fake object store put in place of the "nimbo" back end. */
#include "objlib/objDescLib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "file/fileIO.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"

#include "objLibFakes.h"

namespace {

/* The fake store: object identifiers and their sizes. */
std::map<std::string, uint64_t> store;
int storeCount;
int unlinks;

extern const ObjLibBEOps kStoreOps;

ObjLibError StoreCreate(ObjLibCreateParams *params) {
  std::string id = "nimbo://obj-" + std::to_string(++storeCount);
  store[id] = params->size;
  free(params->objectID);
  params->objectID = strdup(id.c_str());
  return OBJLIB_SUCCESS;
}

ObjLibError StoreOpen(const ObjLibOpenParams *params, uint32_t recordSize, ObjLibBEObject **out) {
  if (store.count(params->objectID) == 0) {
    return (2ull << 16) | OBJLIB_SYSTEM;
  }
  static const ObjLibBEDesc desc = {"nimbo", &kStoreOps, nullptr, nullptr, nullptr};
  *out = FakeObject_New(&desc, recordSize, params->flags);
  return OBJLIB_SUCCESS;
}

ObjLibError StoreClose(ObjLibBEObject *object) {
  free(object);
  return OBJLIB_SUCCESS;
}

ObjLibError StoreUnlink(const char *objectID, uint32_t, const char *) {
  unlinks++;
  return store.erase(objectID) == 1 ? OBJLIB_SUCCESS : (2ull << 16) | OBJLIB_SYSTEM;
}

ObjLibError StoreSizes(const char *objectID, uint32_t, ObjLibSizeInfo *sizeInfo) {
  auto it = store.find(objectID);
  if (it == store.end()) {
    return (2ull << 16) | OBJLIB_SYSTEM;
  }
  *sizeInfo = {it->second, it->second, 0, 0, 0};
  return OBJLIB_SUCCESS;
}

ObjLibError StoreClone(ObjLibBEObject *, ObjLibCloneRequest *request) {
  std::string id = "nimbo://obj-" + std::to_string(++storeCount);
  store[id] = 1;
  request->cloneObjectID = strdup(id.c_str());
  return OBJLIB_SUCCESS;
}

const ObjLibBEOps kStoreOps = [] {
  ObjLibBEOps ops = {};
  ops.create = StoreCreate;
  ops.openObject = StoreOpen;
  ops.close = StoreClose;
  ops.unlinkObject = StoreUnlink;
  ops.getAllocSizeByPath = StoreSizes;
  ops.clone = StoreClone;
  return ops;
}();

class ObjDescLibTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    store.clear();
    storeCount = 0;
    unlinks = 0;
    ObjLibTest_SetObjectStoreOps(&kStoreOps);
    ASSERT_TRUE(ObjLib_Init());
  }
  void TearDown() override {
    ObjLib_Exit();
    ObjLibTest_SetObjectStoreOps(nullptr);
    StateDirTest::TearDown();
  }
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  bool Exists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
};

TEST_F(ObjDescLibTest, TheSeamPutsTheStoreInPlaceOfNimboAndRefusesASecondOne) {
  EXPECT_EQ(ObjLib_GetBEOps(OBJLIB_BE_NIMBO), &kStoreOps);
  const ObjLibBEDesc other = {"nimbo", &kStoreOps, nullptr, nullptr, nullptr};
  EXPECT_FALSE(ObjLib_RegisterBE(&other, OBJLIB_BE_NIMBO));
  struct Case {
    const char *name;
    bool isDesc;
  };
  const Case kCases[] = {
      {"a.vswp", true},  {"a.vmem", true},  {"a.nelk", true},  {"a.psf", true},
      {"a.sprx", false}, {"a.VMEM", false}, {"a.disk", false},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(ObjDescLib_IsObjDescPath(Win(c.name).c_str()), c.isDesc) << c.name;
  }
}

class ObjDescLibSystemTest : public StateDirTest {};

TEST_F(ObjDescLibSystemTest, NoPathIsADescriptorInThisSystem) {
  ASSERT_TRUE(ObjLib_Init());
  for (const char *path : {"C:\\vm\\a.vswp", "C:\\vm\\a.vmem", "C:\\a.nelk", "C:\\a.psf"}) {
    EXPECT_FALSE(ObjDescLib_IsObjDescPath(path)) << path;
  }
  std::string path = WinScratch() + "\\never.vmem";
  EXPECT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_VMEM, 0, 0), OBJLIB_INVALID_BE);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/never.vmem"));
  ObjLib_Exit();
}

TEST_F(ObjDescLibTest, ClassFollowsTheFileNameAndCloneFlagsTheClass) {
  struct Case {
    const char *path;
    uint32_t objClass;
  };
  const Case kCases[] = {{"x.vswp", 4}, {"x.vmem", 6}, {"x.nelk", 8},
                         {"x.psf", 9},  {"x.txt", 5},  {"x.vswp.bak", 5}};
  for (const Case &c : kCases) {
    EXPECT_EQ(ObjDescLib_GetObjClassFromPath(c.path), c.objClass) << c.path;
  }
  EXPECT_EQ(ObjDescLib_CloneFlagsForClass(9), 4u);
  EXPECT_EQ(ObjDescLib_CloneFlagsForClass(6), 3u);
}

TEST_F(ObjDescLibTest, CreatedDescriptorReadsBackAndOpensItsObject) {
  std::string path = Win("vm.vmem");
  ASSERT_EQ(ObjDescLib_Create(path.c_str(), nullptr, OBJLIB_CLASS_VMEM, 0, 4096), OBJLIB_SUCCESS);
  EXPECT_EQ(ReadScratch("vm.vmem"),
            "# Object DescriptorFile\nversion = \"1\"\n\nobjectID = \"nimbo://obj-1\"\n"
            "object.class = \"vmem\"\n\n");
  char *id = nullptr;
  char *className = nullptr;
  DDB *dictionary = reinterpret_cast<DDB *>(1);
  ASSERT_EQ(ObjDescLib_Parse(path.c_str(), &id, &className, &dictionary), OBJLIB_SUCCESS);
  EXPECT_STREQ(id, "nimbo://obj-1");
  EXPECT_STREQ(className, "vmem");
  EXPECT_EQ(dictionary, nullptr);
  free(id);
  free(className);
  EXPECT_TRUE(ObjDescLib_GetAllocSize(path.c_str()));
  ObjLibHandle handle = 0;
  ASSERT_EQ(ObjDescLib_Open(path.c_str(), FILEIO_OPEN_ACCESS_READ, &handle), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
  /* A clone gets its own object and descriptor. */
  std::string copy = Win("copy.vmem");
  ASSERT_EQ(ObjDescLib_Clone(path.c_str(), copy.c_str(), nullptr, 3, nullptr), OBJLIB_SUCCESS);
  char *cloneID = nullptr;
  ASSERT_EQ(ObjDescLib_ReadDescriptor(copy.c_str(), &cloneID), OBJLIB_SUCCESS);
  EXPECT_STREQ(cloneID, "nimbo://obj-2");
  free(cloneID);
  /* Deleting removes object and descriptor. */
  ASSERT_EQ(ObjDescLib_Unlink(path.c_str(), false, nullptr), OBJLIB_SUCCESS);
  EXPECT_FALSE(Exists("vm.vmem"));
  EXPECT_EQ(store.count("nimbo://obj-1"), 0u);
  EXPECT_EQ(ObjDescLib_UnlinkIfExists(path.c_str(), false, nullptr), OBJLIB_SUCCESS);
  EXPECT_EQ(ObjDescLib_Unlink(path.c_str(), false, nullptr), (2ull << 16) | OBJLIB_SYSTEM);
}

TEST_F(ObjDescLibTest, CreationRefusesWhatItCannotHold) {
  /* Classes with a lock file need a mandatory lock, which this file library never grants. */
  EXPECT_EQ(ObjDescLib_Create(Win("a.vswp").c_str(), nullptr, OBJLIB_CLASS_VMSWAP, 0, 1),
            (16ull << 16) | OBJLIB_SYSTEM);
  EXPECT_FALSE(Exists("a.vswp"));
  /* An existing descriptor is not overwritten. */
  WriteScratch("b.vmem", "keep");
  EXPECT_EQ(ObjDescLib_Create(Win("b.vmem").c_str(), nullptr, OBJLIB_CLASS_VMEM, 0, 1),
            (static_cast<uint64_t>(FILEIO_EXISTS) << 16) | OBJLIB_FILEIO);
  EXPECT_EQ(ReadScratch("b.vmem"), "keep");
  EXPECT_TRUE(store.empty());
}

TEST_F(ObjDescLibTest, AnOverlongKeyLineFailsTheWriterButTheOtherKeysAreWritten) {
  DDB *dictionary = DDB_Create();
  DDB_Store(dictionary, "a", std::string(8200, 'v').c_str());
  DDB_Store(dictionary, "b", "two");
  GrowBuf text;
  GrowBuf_Init(&text);
  EXPECT_EQ(ObjDescLib_WriteDescriptor(&text, "nimbo://x", OBJLIB_CLASS_VMEM, dictionary),
            (7ull << 16) | OBJLIB_SYSTEM);
  std::string written(static_cast<char *>(text.data), text.size);
  EXPECT_NE(written.find("b = \"two\"\n"), std::string::npos);
  EXPECT_EQ(written.find("a = "), std::string::npos);
  EXPECT_EQ(LogLines_Count("OBJDESC-LIB :  Descriptor maximum line limit exceeded a = "), 1);
  GrowBuf_Destroy(&text);
  DDB_Destroy(dictionary);
}

TEST_F(ObjDescLibTest, ReaderAcceptsTheDescriptorForms) {
  struct Case {
    const char *name;
    std::string text;
    const char *id;
    const char *className;
    uint32_t pairs;
  };
  const std::string head = "# Object DescriptorFile\nversion = \"1\"\n\n";
  const Case kCases[] = {
      {"a.vswp",
       head + "objectID = \"nimbo://o1\"\nobject.class = \"vmswap\"\n\nswapObj.lock = \"C:\\x\"\n",
       "nimbo://o1", "vmswap", 1},
      {"b.vmem", "objectID = \"nimbo://o2\"\r\n", "nimbo://o2", "vmem", 0},
      {"c.bin", "version = 1\nobjectID=\"drova://o3\"\n\"my key\" = \"v\"\nk = \"w\"\n",
       "drova://o3", "generic", 2},
      {"d.psf", "\t \nobjectID = \"nimbo://o4\"\nobjectID = \"nimbo://later\"\n", "nimbo://o4",
       "pemrapersist", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch(c.name, c.text);
    char *id = nullptr;
    char *className = nullptr;
    DDB *dictionary = nullptr;
    ASSERT_EQ(ObjDescLib_Parse(Win(c.name).c_str(), &id, &className, &dictionary), OBJLIB_SUCCESS);
    EXPECT_STREQ(id, c.id);
    EXPECT_STREQ(className, c.className);
    EXPECT_EQ(dictionary != nullptr ? dictionary->count : 0u, c.pairs);
    free(id);
    free(className);
    DDB_Destroy(dictionary);
  }
}

TEST_F(ObjDescLibTest, DamagedDescriptorsAreInvalidAndNeverReachAHostFile) {
  WriteScratch("victim", "precious");
  struct Case {
    const char *what;
    std::string text;
    ObjLibError result;
  };
  const Case kCases[] = {
      {"version 2", "version = \"2\"\nobjectID = \"nimbo://o\"\n", OBJLIB_INVALID},
      {"empty id", "objectID = \"\"\n", OBJLIB_INVALID},
      {"no id", "# only a comment\nk = \"v\"\n", OBJLIB_INVALID},
      {"empty file", "", OBJLIB_INVALID},
      {"stray text", "objectID = \"nimbo://o\"\nnonsense\n", OBJLIB_INVALID},
      {"empty value", "objectID = \"nimbo://o\"\nk = \"\"\n", OBJLIB_INVALID},
      {"plain path", "objectID = \"" + Win("victim") + "\"\n", OBJLIB_INVALID},
      {"other case prefix", "objectID = \"NIMBO://o\"\n", OBJLIB_INVALID},
      {"overlong line", "objectID = \"nimbo://o\"\nk = \"" + std::string(9000, 'x') + "\"\n",
       OBJLIB_INVALID},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    WriteScratch("bad.vmem", c.text);
    char *id = nullptr;
    EXPECT_EQ(ObjDescLib_ReadDescriptor(Win("bad.vmem").c_str(), &id), c.result);
    EXPECT_EQ(id, nullptr);
    ObjLibHandle handle = 0;
    EXPECT_EQ(ObjDescLib_Open(Win("bad.vmem").c_str(), FILEIO_OPEN_ACCESS_READ, &handle), c.result);
    /* An invalid descriptor is deleted, its named file is not. */
    EXPECT_EQ(ObjDescLib_Unlink(Win("bad.vmem").c_str(), false, nullptr), OBJLIB_SUCCESS);
    EXPECT_FALSE(Exists("bad.vmem"));
    EXPECT_EQ(ReadScratch("victim"), "precious");
  }
  EXPECT_EQ(unlinks, 0);
  char *id = nullptr;
  EXPECT_EQ(ObjDescLib_ReadDescriptor(Win("missing.vmem").c_str(), &id),
            (2ull << 16) | OBJLIB_SYSTEM);
}

TEST_F(ObjDescLibTest, UnlinkKeepsTheDescriptorOfAnObjectThatCouldNotBeDeletedUnlessForced) {
  WriteScratch("gone.vmem", "objectID = \"nimbo://missing\"\nk = \"v\"\n");
  EXPECT_EQ(ObjDescLib_Unlink(Win("gone.vmem").c_str(), false, nullptr),
            (2ull << 16) | OBJLIB_SYSTEM);
  EXPECT_TRUE(Exists("gone.vmem"));
  DDB *dictionary = nullptr;
  EXPECT_EQ(ObjDescLib_Unlink(Win("gone.vmem").c_str(), true, &dictionary), OBJLIB_SUCCESS);
  EXPECT_FALSE(Exists("gone.vmem"));
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->count, 1u);
  DDB_Destroy(dictionary);
}

}  // namespace
