/* The sidecars of open disks: names, open flags, the "sidecars" value through open, create,
 * copy, clone, rename and delete, and the table module's own refusals. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSidecar.h"
#include "kestor/sidecar.h"
#include "public/memaligned.h"
#include "support/logLines.h"

namespace {

constexpr char kNameA[] = "disk-dfef5a36583ef315.nelk";
constexpr char kNameB[] = "disk-2176e27bc1d04a55.nelk";
constexpr uint64_t kSize = 8192;

class SidecarTest : public OpenDiskTest {
 protected:
  /* A version 6 descriptor (its sector size key keeps it there), which may hold "sidecars". */
  void MakeDisk(const std::string &name, const std::string &ddb = "") {
    WriteFlat(name + ".img", 'a', 64);
    DescriptorSpec spec;
    spec.extents = "RW 64 FLAT \"" + name + ".img\" 0\n";
    spec.ddb = "ddb.logicalSectorSize = \"512\"\n" + ddb;
    std::string text = DescriptorText(spec);
    text.replace(text.find("version=1"), 9, "version=6");
    WriteScratch(name + ".sprx", text);
  }
  bool Exists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
  /* The "sidecars" entries of the stored descriptor as a set. */
  std::set<std::string> Stored(const std::string &descriptor) const {
    std::string value = StoredKey(descriptor, "sidecars");
    std::set<std::string> out;
    if (value == "(absent)") {
      return out;
    }
    size_t start = 0;
    for (size_t end; (end = value.find(';', start)) != std::string::npos; start = end + 1) {
      out.insert(value.substr(start, end - start));
    }
    out.insert(value.substr(start));
    return out;
  }
  /* Creates the sidecar of `key` and fills it with its letter. */
  void Create(KestorHandle *handle, const char *key) {
    ObjLibHandle object = 0;
    ASSERT_EQ(KestorSidecarOpenInt(handle, key, kSize, SIDECAR_CREATE, &object), KESTOR_SUCCESS);
    uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(kSize, 4096));
    memset(buffer, key[0], kSize);
    EXPECT_EQ(ObjLib_Write(object, buffer, kSize, 0), OBJLIB_SUCCESS);
    Aligned_Free(buffer);
    EXPECT_EQ(Kestor_SidecarClose(handle, key, object), KESTOR_SUCCESS);
  }
  std::string Content(const std::string &name) const { return ReadScratch(name); }
};

TEST_F(SidecarTest, FileNamesHashTheBaseNameAndTheKey) {
  struct Case {
    const char *descriptor;
    const char *key;
    const char *name;
  };
  const Case kCases[] = {
      {"D:\\v\\disk.sprx", "A", "D:\\v\\disk-dfef5a36583ef315.nelk"},
      {"D:\\v\\disk.sprx", "B", "D:\\v\\disk-2176e27bc1d04a55.nelk"},
      {"D:\\w\\disk.other", "A", "D:\\w\\disk-dfef5a36583ef315.nelk"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.descriptor);
    char *name = KestorSidecarFileName(c.descriptor, c.key);
    EXPECT_STREQ(name, c.name);
    free(name);
  }
  char *other = KestorSidecarFileName("D:\\v\\disk2.sprx", "A");
  EXPECT_STRNE(other, kCases[0].name);
  free(other);
  char *relative = KestorSidecarFileName("disk.sprx", "A");
  EXPECT_TRUE(std::string(relative).ends_with(std::string("\\") + kNameA)) << relative;
  EXPECT_EQ(std::string(relative).find(':'), 1u) << "made full";
  free(relative);
}

TEST_F(SidecarTest, OpenFlagsFollowTheDisk) {
  EXPECT_EQ(KestorSidecarOpenFlags(OPEN_LOCK), 0x13u);
  EXPECT_EQ(KestorSidecarOpenFlags(OPEN_LOCK | OPEN_RDONLY), 0x11u);
  EXPECT_EQ(KestorSidecarOpenFlags(OPEN_LOCK | 0x40), 0x4013u);
  EXPECT_EQ(KestorSidecarOpenFlags(OPEN_RDONLY | 0x40), 0x11u);
}

TEST_F(SidecarTest, TheOpenLoadsTheValueBesideTheDescriptor) {
  struct Case {
    const char *what;
    std::string value;
    uint32_t flags;
    KestorError error;
    std::string path; /* of key a; empty: no table or no entry */
    const char *logged;
  };
  const Case kCases[] = {
      {"plain", "a,x.nelk", OPEN_LOCK, KESTOR_SUCCESS, "x.nelk", ""},
      {"blanks and a directory", " a , E:\\elsewhere\\y.nelk ;b,z.nelk", OPEN_LOCK,
       KESTOR_SUCCESS, "y.nelk", "Sidecar name 'E:\\elsewhere\\y.nelk' for key 'a' has path "
       "component, truncating it."},
      {"without a comma", "a;b,x.nelk", OPEN_LOCK, KESTOR_INVAL, "",
       "Malformed sidecar DDB entry \"a\""},
      {"without I/O", "a,x.nelk", OPEN_NOIO, KESTOR_SUCCESS, "", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    LogLines_Clear();
    MakeDisk("disk", "ddb.sidecars = \"" + c.value + "\"\n");
    KestorHandle *handle = nullptr;
    ASSERT_EQ(TryOpen("disk.sprx", c.flags, &handle), c.error);
    EXPECT_TRUE(*c.logged == '\0' || LogLines_Mention(c.logged));
    if (c.error != KESTOR_SUCCESS) {
      continue;
    }
    if (c.path.empty()) {
      EXPECT_EQ(handle->sidecarContext, nullptr);
    } else {
      char *path = nullptr;
      ASSERT_TRUE(Sidecar_Lookup(handle->sidecarContext, "a", &path, nullptr));
      EXPECT_EQ(std::string(path), Path(c.path));
      free(path);
    }
    Close(handle);
  }
}

TEST_F(SidecarTest, CreateOpenAndCloseKeepTheValueInStep) {
  MakeDisk("disk");
  KestorHandle *handle = Open("disk.sprx");
  Create(handle, "A");
  EXPECT_EQ(Stored("disk.sprx"), (std::set<std::string>{std::string("A,") + kNameA}));
  EXPECT_EQ(std::filesystem::file_size(Scratch() + "/" + kNameA), kSize);

  ObjLibHandle object = 0;
  EXPECT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_CREATE, &object), KESTOR_FILEEXISTS);
  EXPECT_EQ(KestorSidecarOpenInt(handle, "B", 0, SIDECAR_OPEN, &object), KESTOR_FILENOTFOUND);
  EXPECT_EQ(KestorSidecarOpenInt(handle, "A", 0, 3, &object), KESTOR_INVAL);
  ASSERT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_OPEN, &object), KESTOR_SUCCESS);
  ObjLibHandle again = 0;
  EXPECT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_OPEN_OR_CREATE, &again), KESTOR_SUCCESS);
  EXPECT_EQ(again, object) << "an open sidecar is handed out as it is";
  EXPECT_EQ(Kestor_SidecarClose(handle, "A", object + 1000) & 0xff,
            static_cast<uint32_t>(KESTOR_INVAL));
  EXPECT_EQ(Kestor_SidecarClose(handle, "A", object), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_SidecarClose(nullptr, "A", object), KESTOR_INVAL);
  ASSERT_EQ(KestorSidecarOpenInt(handle, "B", 512, SIDECAR_OPEN_OR_CREATE, &object),
            KESTOR_SUCCESS);
  Close(handle); /* closes B's open object */
  EXPECT_EQ(Stored("disk.sprx"), (std::set<std::string>{std::string("A,") + kNameA,
                                                         std::string("B,") + kNameB}));

  /* A reopen finds both; a read-only disk opens them but creates nothing. */
  handle = Open("disk.sprx", OPEN_LOCK | OPEN_RDONLY);
  ASSERT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_OPEN, &object), KESTOR_SUCCESS);
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(512, 4096));
  EXPECT_EQ(ObjLib_Read(object, buffer, 512, kSize - 512), OBJLIB_SUCCESS);
  EXPECT_EQ(buffer[0], 'A');
  Aligned_Free(buffer);
  EXPECT_EQ(KestorSidecarOpenInt(handle, "C", 512, SIDECAR_CREATE, &object), KESTOR_RDONLY);
  EXPECT_EQ(Kestor_SidecarDeleteAll(handle), KESTOR_RDONLY);
  Close(handle);
  EXPECT_EQ(Stored("disk.sprx").size(), 2u);
}

struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t cancelAt = SIZE_MAX;
  static bool Fn(void *data, uint64_t done, uint64_t total) {
    Progress *self = static_cast<Progress *>(data);
    self->calls.emplace_back(done, total);
    return self->calls.size() < self->cancelAt;
  }
};

TEST_F(SidecarTest, ACloneReplacesTheTargetsSidecarsWithCopies) {
  MakeDisk("disk");
  MakeDisk("copy");
  KestorHandle *source = Open("disk.sprx");
  Create(source, "A");
  Create(source, "B");
  KestorHandle *target = Open("copy.sprx");
  Create(target, "Z");
  char *zPath = KestorSidecarFileName(Path("copy.sprx").c_str(), "Z");
  Progress progress;
  ASSERT_EQ(KestorSidecarClone(source, target, Progress::Fn, &progress), KESTOR_SUCCESS);
  char *aPath = KestorSidecarFileName(Path("copy.sprx").c_str(), "A");
  char *bPath = KestorSidecarFileName(Path("copy.sprx").c_str(), "B");
  std::string aName = strrchr(aPath, '\\') + 1;
  std::string bName = strrchr(bPath, '\\') + 1;
  EXPECT_EQ(Stored("copy.sprx"), (std::set<std::string>{"A," + aName, "B," + bName}));
  EXPECT_EQ(Content(aName), Content(kNameA));
  EXPECT_EQ(Content(bName), Content(kNameB));
  EXPECT_FALSE(Exists(strrchr(zPath, '\\') + 1));
  ASSERT_EQ(progress.calls.size(), 2u);
  EXPECT_EQ(progress.calls[0].second, 1024u);
  EXPECT_EQ(progress.calls[1], (std::pair<uint64_t, uint64_t>{1024, 1024}));

  /* A cancelled clone leaves the target without sidecars. */
  Progress cancel;
  cancel.cancelAt = 1;
  EXPECT_EQ(KestorSidecarClone(source, target, Progress::Fn, &cancel), KESTOR_CANCELLED);
  EXPECT_TRUE(Stored("copy.sprx").empty());
  EXPECT_FALSE(Exists(aName));
  EXPECT_FALSE(Exists(bName));
  free(aPath);
  free(bPath);
  free(zPath);
}

TEST_F(SidecarTest, ARenameCopiesToTheNewNamesAndKeepsAFileThatAlreadyHasIt) {
  MakeDisk("disk");
  KestorHandle *handle = Open("disk.sprx");
  Create(handle, "A");
  std::string data = Content(kNameA);

  /* The same descriptor name: the file is its own target and stays. */
  ASSERT_EQ(KestorSidecarRename(handle, Path("disk.sprx").c_str(), nullptr, nullptr),
            KESTOR_SUCCESS);
  EXPECT_EQ(Content(kNameA), data);
  EXPECT_EQ(Stored("disk.sprx"), (std::set<std::string>{std::string("A,") + kNameA}));

  ASSERT_EQ(KestorSidecarRename(handle, Path("moved.sprx").c_str(), nullptr, nullptr),
            KESTOR_SUCCESS);
  char *moved = KestorSidecarFileName(Path("moved.sprx").c_str(), "A");
  std::string movedName = strrchr(moved, '\\') + 1;
  free(moved);
  EXPECT_FALSE(Exists(kNameA));
  EXPECT_EQ(Content(movedName), data);
  EXPECT_EQ(Stored("disk.sprx"), (std::set<std::string>{"A," + movedName}));
  char *path = nullptr;
  ASSERT_TRUE(Sidecar_Lookup(handle->sidecarContext, "A", &path, nullptr));
  EXPECT_EQ(std::string(path), Path(movedName)) << "the table is loaded again";
  free(path);

  /* After the descriptor moved, its entries take the names of the new descriptor. */
  Close(handle);
  std::filesystem::rename(Scratch() + "/disk.sprx", Scratch() + "/moved.sprx");
  handle = Open("moved.sprx");
  MakeDisk("disk", "ddb.sidecars = \"A,old.nelk\"\n");
  KestorHandle *old = Open("disk.sprx");
  EXPECT_EQ(Kestor_SidecarUpdateDDB(old), KESTOR_SUCCESS);
  EXPECT_EQ(Stored("disk.sprx"), (std::set<std::string>{std::string("A,") + kNameA}));
  EXPECT_EQ(Kestor_SidecarUpdateDDB(nullptr), KESTOR_INVAL);
  Close(old);
  Close(handle);
}

TEST_F(SidecarTest, DeletingAllRemovesTheFilesAndTheKey) {
  MakeDisk("disk");
  KestorHandle *handle = Open("disk.sprx");
  Create(handle, "A");
  Create(handle, "B");
  ObjLibHandle object = 0;
  ASSERT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_OPEN, &object), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_SidecarDeleteAll(handle), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("is currently open, closing it before deleting it"));
  EXPECT_FALSE(Exists(kNameA));
  EXPECT_FALSE(Exists(kNameB));
  EXPECT_EQ(StoredKey("disk.sprx", "sidecars"), "(absent)");
  EXPECT_EQ(Kestor_SidecarDeleteAll(nullptr), KESTOR_INVAL);
  Close(handle);
  handle = Open("disk.sprx", OPEN_NOIO);
  EXPECT_EQ(Kestor_SidecarDeleteAll(handle), KESTOR_NOIO);
  ObjLibHandle none = 0;
  EXPECT_EQ(KestorSidecarOpenInt(handle, "A", 0, SIDECAR_OPEN, &none), KESTOR_NOIO);
  Close(handle);
}

TEST(SidecarTableTest, TheTableRefusesDuplicatesUnknownKeysAndBadActions) {
  SidecarTable *table = Sidecar_NewTable();
  EXPECT_FALSE(Sidecar_HasEntries(table));
  EXPECT_EQ(Sidecar_Add(table, "a", "C:\\x.nelk"), OBJLIB_SUCCESS);
  EXPECT_EQ(Sidecar_Add(table, "a", "C:\\y.nelk"), OBJLIB_INVALID);
  EXPECT_EQ(Sidecar_UpdatePath(table, "b", "C:\\z.nelk"), OBJLIB_INVALID);
  EXPECT_EQ(Sidecar_UpdatePath(table, "a", "C:\\z.nelk"), OBJLIB_SUCCESS);
  char *path = nullptr;
  ASSERT_TRUE(Sidecar_Lookup(table, "a", &path, nullptr));
  EXPECT_STREQ(path, "C:\\z.nelk");
  free(path);
  EXPECT_EQ(Sidecar_Close(table, "a", 0), OBJLIB_INVALID);
  EXPECT_EQ(Sidecar_Close(table, "b", 7), OBJLIB_INVALID);
  EXPECT_EQ(Sidecar_Close(table, "a", 7), OBJLIB_INVALID) << "not the entry's handle";
  bool deleted = true;
  EXPECT_EQ(Sidecar_Delete(table, "b", &deleted), OBJLIB_INVALID);
  EXPECT_FALSE(deleted);
  ObjLibHandle handle = 0;
  EXPECT_EQ(Sidecar_Open(table, "a", "C:\\z.nelk", 0, 0x11, 3, nullptr, &handle),
            OBJLIB_INVALID);
  Sidecar_FreeTable(table);
}

}  // namespace
