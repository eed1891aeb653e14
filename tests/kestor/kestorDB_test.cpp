/* The disk data base front: the checks of every call, typed readers, delimited lists, the
 * filtered copy between disks and the delta-size keys. */
#include "kestor/kestorDB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "diskSupport.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/hashTable.h"

namespace {

// Fixture for tests that work on real descriptor files. Disk writes a disk, Open opens it and
// records the handle in open_, and TearDown closes whatever is still recorded, so a test that
// stops at a failed ASSERT does not leave its handles open. A test that must close a handle
// earlier has to do so through Close, or TearDown would close it a second time.
class KestorDBTest : public DiskTest {
 protected:
  void TearDown() override {
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  /* name.sprx over name.img, with extra DDB lines; a parent hint makes it a child of base. */
  void Disk(const std::string &name, const std::string &ddb, const std::string &parent = "") {
    // The length 16 appears here and in the extent line below; change both together.
    WriteFlat(name + ".img", 'a', 16);
    DescriptorSpec spec;
    spec.extents = "RW 16 FLAT \"" + name + ".img\" 0\n";
    spec.ddb = ddb;
    if (!parent.empty()) {
      // The child names 0xb0 as its parent's content id, the same value given below to every disk
      // without a parent. The base must therefore come from a Disk call with no hint.
      spec.parentCid = 0xb0;
      spec.parentHint = parent;
    } else {
      spec.cid = 0xb0;
    }
    WriteDescriptor(name + ".sprx", spec);
  }
  // A failed open is reported without stopping the test, so the caller may go on with a null
  // handle; null is not recorded for TearDown.
  KestorHandle *Open(const std::string &name, uint32_t flags = OPEN_LOCK) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), flags, 0, &handle), KESTOR_SUCCESS);
    if (handle != nullptr) {
      open_.push_back(handle);
    }
    return handle;
  }
  void Close(KestorHandle *handle) {
    // Forget the handle before closing it, so that TearDown does not close it again.
    std::erase(open_, handle);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  // A missing key is a success with a null value, not an error; it is shown as "(absent)". The
  // returned string belongs to the caller and is released with free.
  static std::string Get(KestorHandle *handle, const char *key) {
    char *value = nullptr;
    EXPECT_EQ(Kestor_DBGetValue(handle, key, &value), KESTOR_SUCCESS);
    std::string out = value != nullptr ? value : "(absent)";
    free(value);
    return out;
  }
  static std::set<std::string> Keys(KestorHandle *handle) {
    std::set<std::string> out;
    // The result is a null-terminated array in which the strings and the array itself are freed
    // separately. A null result skips the loop and yields an empty set.
    char **keys = Kestor_DBListKeys(handle);
    for (char **key = keys; key != nullptr && *key != nullptr; key++) {
      out.insert(*key);
      free(*key);
    }
    free(keys);
    return out;
  }
  std::vector<KestorHandle *> open_;
};

TEST(KestorDBStoppedTest, EveryCallRefusesBeforeTheLibraryStarts) {
  // Start from a non-null pointer so that the next check proves the refused call itself cleared
  // the output.
  char *value = reinterpret_cast<char *>(1);
  EXPECT_EQ(Kestor_DBGet(nullptr, "k", true, &value), KESTOR_INVAL);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(KestorDBSet(nullptr, "k", "v", true, true), KESTOR_INVAL);
  EXPECT_EQ(Kestor_DBRemoveKey(nullptr, "k"), KESTOR_INVAL);
  EXPECT_EQ(Kestor_DBListKeys(nullptr), nullptr);
  EXPECT_EQ(Kestor_DBSetDelimited(nullptr, true, "k", ',', "a"), KESTOR_NOINIT);
  EXPECT_EQ(KestorDBCopy(nullptr, nullptr, false, 0), KESTOR_INVAL);
}

TEST_F(KestorDBTest, SetGetRemoveAndListReachTheDescriptor) {
  Disk("disk", "ddb.thinProvisioned = \"1\"\n");
  KestorHandle *handle = Open("disk.sprx");
  EXPECT_EQ(Get(handle, "adapterType"), "ide");
  EXPECT_EQ(Kestor_DBSetValue(handle, "toolsVersion", "42"), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "toolsVersion"), "(absent)") << "the write is deferred";
  // Keys are listed without the "ddb." prefix they carry in the descriptor, and the list already
  // holds toolsVersion although it has not reached the file yet.
  EXPECT_EQ(Keys(handle), (std::set<std::string>{"adapterType", "thinProvisioned", "toolsVersion",
                                                 "encoding"}));
  EXPECT_EQ(Kestor_DBRemoveKey(handle, "thinProvisioned"), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "thinProvisioned"), "(absent)") << "a removal writes now";
  // The removal wrote out the pending set as well, not just its own change.
  EXPECT_EQ(StoredKey("disk.sprx", "toolsVersion"), "42");
  EXPECT_EQ(Get(handle, "thinProvisioned"), "(absent)");
}

TEST_F(KestorDBTest, ArgumentsAreCheckedAndLogged) {
  Disk("disk", "");
  KestorHandle *handle = Open("disk.sprx");
  char *value = nullptr;
  struct Case {
    const char *what;
    KestorError result;
    const char *line;
  };
  // The calls run while this table is being built, so all the log lines exist before the loop
  // starts. Each case needs a line of its own: two cases logging the same text would make the
  // count 2 and fail both.
  const Case kCases[] = {
      {"get without handle", Kestor_DBGet(nullptr, "k", true, &value),
       "KESTOR-LIB_MISC   : DB: invalid handle\n"},
      {"get without key", Kestor_DBGet(handle, nullptr, true, &value),
       "KESTOR-LIB_MISC   : DB: incorrect query id = '(null)'.\n"},
      {"set without value", KestorDBSet(handle, "k", nullptr, true, true),
       "KESTOR-LIB_MISC   : DB: incorrect set operation 'k' = '(null)'.\n"},
      {"remove without key", Kestor_DBRemoveKey(handle, nullptr),
       "KESTOR-LIB_MISC   : DB: incorrect remove operation '(null)'.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, KESTOR_INVAL);
    EXPECT_EQ(LogLines_Count(c.line), 1);
  }
  EXPECT_EQ(Kestor_DBListKeys(nullptr), nullptr);
}

TEST_F(KestorDBTest, TypedReadersTakeWholeNumbersAndDefaults) {
  Disk("disk", "ddb.a = \"123\"\nddb.b = \"12ab\"\nddb.c = \"-7\"\n");
  KestorHandle *handle = Open("disk.sprx");
  uint32_t number = 0;
  EXPECT_TRUE(KestorDBGetUint(handle, "a", &number));
  EXPECT_EQ(number, 123u);
  // A new value shows whether a failed read touches the output: after three refusals it must still
  // be 9, not 123 or 0.
  number = 9;
  EXPECT_FALSE(KestorDBGetUint(handle, "b", &number)) << "trailing letters";
  EXPECT_FALSE(KestorDBGetUint(handle, "c", &number));
  EXPECT_FALSE(KestorDBGetUint(handle, "missing", &number));
  EXPECT_EQ(number, 9u);
  int32_t value = 0;
  // The signed reader accepts the "-7" that the unsigned one refused. A missing key is also a
  // success here and yields the default, 5.
  EXPECT_EQ(KestorDBGetIntDefault(handle, "c", &value, 5), KESTOR_SUCCESS);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(KestorDBGetIntDefault(handle, "missing", &value, 5), KESTOR_SUCCESS);
  EXPECT_EQ(value, 5);
}

TEST_F(KestorDBTest, AdapterTypeIsNamedOrNone) {
  Disk("disk", "");
  KestorHandle *handle = Open("disk.sprx");
  KestorCreateParam param = {};
  EXPECT_EQ(KestorGetAdapterType(handle, &param), KESTOR_SUCCESS);
  EXPECT_EQ(param.adapterType, 1u);
  // The new name is only set, not removed or closed, yet the reader must already see it. An
  // unknown name is an error, while a missing key below is a success with type 5.
  ASSERT_EQ(Kestor_DBSetValue(handle, "adapterType", "pvscsi"), KESTOR_SUCCESS);
  EXPECT_EQ(KestorGetAdapterType(handle, &param), KESTOR_INVAL);
  ASSERT_EQ(Kestor_DBRemoveKey(handle, "adapterType"), KESTOR_SUCCESS);
  EXPECT_EQ(KestorGetAdapterType(handle, &param), KESTOR_SUCCESS);
  EXPECT_EQ(param.adapterType, 5u);
}

TEST_F(KestorDBTest, DelimitedListsAreCaseFreeSetsOfTrimmedItems) {
  Disk("disk", "ddb.filters = \"alpha,, Beta \"\n");
  KestorHandle *handle = Open("disk.sprx");
  struct Step {
    bool add;
    const char *item;
    std::set<std::string> items; /* empty: the key is gone */
  };
  // The steps build on each other, so their order matters. The list starts as alpha and Beta, the
  // empty run between the commas being dropped; adding "  beta  " trims to a name that is already
  // there, so two items remain.
  const Step kSteps[] = {
      {true, "  beta  ", {"alpha", "Beta"}},
      {true, "gamma", {"alpha", "Beta", "gamma"}},
      {false, "ALPHA", {"Beta", "gamma"}},
      {false, "missing", {"Beta", "gamma"}},
      {true, "   ", {"Beta", "gamma", ""}},
      {false, "", {"Beta", "gamma"}},
      {false, "beta", {"gamma"}},
      {false, "gamma", {}},
  };
  for (const Step &step : kSteps) {
    SCOPED_TRACE(std::string(step.add ? "add '" : "remove '") + step.item + "'");
    ASSERT_EQ(Kestor_DBSetDelimited(handle, step.add, "filters", ',', step.item), KESTOR_SUCCESS);
    // Read from the file straight after the call, with the handle still open: a list change is
    // written at once, unlike a plain Kestor_DBSetValue.
    std::string stored = StoredKey("disk.sprx", "filters");
    if (step.items.empty()) {
      EXPECT_EQ(stored, "(absent)") << "an emptied list removes the key";
      continue;
    }
    // This case cannot go through the parser below, which would return two items instead of three.
    // Only the length is compared, because the item order is not fixed: "Beta,gamma," and
    // ",gamma,Beta" are both 11 characters.
    if (step.items.count("") != 0) {
      /* The empty item is kept, though a later read drops it as an empty run. */
      EXPECT_EQ(stored.size(), std::string("Beta,gamma,").size()) << stored;
      continue;
    }
    HashTable *set = KestorDelimitedListParse(stored.c_str(), ',');
    // An equal count plus every expected item found means the sets are equal, whatever the stored
    // order or case.
    EXPECT_EQ(HashTable_EntryCount(set), step.items.size()) << stored;
    for (const std::string &item : step.items) {
      EXPECT_TRUE(HashTable_Find(set, item.c_str(), nullptr)) << item << " in " << stored;
    }
    HashTable_Destroy(set);
  }
  ASSERT_EQ(Kestor_DBSetDelimited(handle, true, "filters", ';', "x"), KESTOR_SUCCESS);
  // A null item drops the whole key even when adding, whereas "" is an item like the others.
  EXPECT_EQ(Kestor_DBSetDelimited(handle, true, "filters", ';', nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "filters"), "(absent)") << "no item removes the key";
}

TEST_F(KestorDBTest, CopyFollowsTheMaskAndNeverCopiesTheCopyMarkOrAGrain) {
  const std::string source =
      "ddb.uuid = \"60 00\"\nddb.fcd.name = \"n\"\nddb.thinProvisioned = \"1\"\n"
      "ddb.nativeDeltaBytes = \"4096\"\nddb.isNativeLinkedClone = \"yes\"\n"
      "ddb.grain = \"128\"\nddb.toolsVersion = \"9\"\n";
  struct Case {
    uint32_t mask;
    std::set<std::string> copied;
    std::set<std::string> kept;
  };
  // With mask 0 an ordinary key such as toolsVersion is still copied; the mask only lets further
  // keys through. Here "kept" means left out of the destination, and grain stays out even with all
  // bits set.
  const Case kCases[] = {
      {0,
       {"toolsVersion", "adapterType"},
       {"uuid", "fcd.name", "thinProvisioned", "nativeDeltaBytes", "isNativeLinkedClone", "grain"}},
      {KESTOR_DBCOPY_UUID | KESTOR_DBCOPY_THIN,
       {"uuid", "fcd.name", "thinProvisioned", "toolsVersion"},
       {"nativeDeltaBytes", "isNativeLinkedClone", "grain"}},
      {0xFFFFFFFF, {"uuid", "nativeDeltaBytes", "isNativeLinkedClone"}, {"grain"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mask);
    // Both disks are written anew each round, so a key copied under one mask cannot satisfy or
    // spoil the checks of the next.
    Disk("src", source);
    Disk("dst", "");
    KestorHandle *from = Open("src.sprx");
    KestorHandle *to = Open("dst.sprx");
    ASSERT_EQ(KestorDBCopy(from, to, false, c.mask), KESTOR_SUCCESS);
    // Close before reading the file, since a set value may stay in memory until something writes
    // it out.
    Close(to);
    Close(from);
    for (const std::string &key : c.copied) {
      EXPECT_NE(StoredKey("dst.sprx", key), "(absent)") << key;
    }
    for (const std::string &key : c.kept) {
      EXPECT_EQ(StoredKey("dst.sprx", key), "(absent)") << key;
    }
  }
}

TEST_F(KestorDBTest, DirtyMarkAndDeltaBytes) {
  Disk("base", "");
  Disk("disk", "ddb.iofilters.dirty = \"\"\n");
  KestorHandle *handle = Open("disk.sprx");
  // Starts true so that the false below has to come from the call.
  bool dirty = true;
  EXPECT_EQ(KestorIsDirty(handle, &dirty), KESTOR_SUCCESS);
  EXPECT_FALSE(dirty) << "an empty mark is clean";
  // The mark is not read as a boolean word: "f" is simply not empty, so the disk counts as dirty.
  ASSERT_EQ(Kestor_DBSetValue(handle, "iofilters.dirty", "f"), KESTOR_SUCCESS);
  EXPECT_EQ(KestorIsDirty(handle, &dirty), KESTOR_SUCCESS);
  EXPECT_TRUE(dirty);

  EXPECT_EQ(KestorSetDeltaBytes(handle, UINT64_MAX, true), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "nativeDeltaBytesIsEstimate"), "yes");
  EXPECT_EQ(StoredKey("disk.sprx", "nativeDeltaBytes"), "(absent)") << "all ones sets no size";
  // 8589934592 is 2 to the power 33, so a size cut to 32 bits would be stored as 0.
  EXPECT_EQ(KestorSetDeltaBytes(handle, 8589934592ull, false), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("disk.sprx", "nativeDeltaBytes"), "8589934592");
  EXPECT_EQ(StoredKey("disk.sprx", "nativeDeltaBytesIsEstimate"), "no");

  Disk("redo", "", "base.sprx");
  KestorHandle *redo = Open("redo.sprx", OPEN_LOCK | 0x2);
  // Refused for this disk, which differs from the one above in having a parent and in its open
  // flags. The estimate key must stay absent, so the refusal has to come before that write.
  EXPECT_EQ(KestorSetDeltaBytes(redo, 1, true), KESTOR_INVAL);
  EXPECT_EQ(StoredKey("redo.sprx", "nativeDeltaBytesIsEstimate"), "(absent)");
}

}  // namespace
