/*
 * The native operations of links: without a native provider each ends in its refusal, with its
 * code and its line, after its own checks; the descriptor of a native child; and an extent table
 * that answers the snapshot question but has no snapshot.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "encryptedDiskSupport.h"
#include "kestor/diskLinkNative.h"
#include "kestor/extentTables.h"
#include "misc/ddb.h"
#include "support/logLines.h"

namespace {

// Sets up a source disk src.sprx over the plain file s.img, with content ID 0x11 and three ddb
// entries that a native child must not take over. Tests that need a provider put a table of their
// own into the slot of the sparse type; the source is flat and so keeps its usual table.
class DiskLinkNativeTest : public OpenLinkTest {
 protected:
  void SetUp() override {
    OpenLinkTest::SetUp();
    LogLines_Attach();
    Link("src.sprx", 's', 0x11, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
         "ddb.nativeDeltaBytes = \"5\"\nddb.deletable = \"false\"\nddb.offloadedParent = \"x\"\n");
  }
  /* A request for one new extent of `type` under the descriptor `target`. */
  DiskLinkCreateParam Params(const std::string &target, int32_t type = EXTENT_TYPE_FLAT) {
    // The request returned points into target_ and entry_, so just one request is current at a
    // time: another call of Params changes what the earlier one refers to. Fields of the entry
    // have to be set after the call, as it starts the entry afresh.
    target_ = Path(target);
    entry_ = ExtentCreateParam{};
    entry_.type = type;
    entry_.length = 16;
    DiskLinkCreateParam params = {};
    params.descriptorPath = target_.data();
    params.numExtents = 1;
    params.extents = &entry_;
    return params;
  }

  // Owns the characters behind descriptorPath in the latest request.
  std::string target_;
  // The single extent of the latest request. Since the request holds its address, later changes to
  // it are seen by the call under test.
  ExtentCreateParam entry_;
};

// Each case runs one operation up to the point where it is refused and checks the code and the
// logged line. The flat type's own table is used throughout.
TEST_F(DiskLinkNativeTest, RefusalsWithoutANativeProvider) {
  WriteFlat("t.img", 't', 8);
  WriteFlat("u.img", 'u', 8);
  DescriptorSpec two;
  two.extents = "RW 8 FLAT \"t.img\" 0\nRW 8 FLAT \"u.img\" 0\n";
  WriteDescriptor("two.sprx", two);
  // One character and no valid descriptor: the refusal depends on the file being there, not on its
  // content.
  WriteScratch("exists.sprx", "x");
  DiskLink *src = Open("src.sprx");
  DiskLink *twoExtents = Open("two.sprx");
  struct Case {
    const char *what;
    std::function<KestorError()> run;
    KestorError code;
    std::string line;
  };
  // This request borrows target_, which later cases overwrite through Params. It therefore has to
  // be used by the first case in the list, before any other request is made.
  DiskLinkCreateParam clone = Params("clone.sprx");
  // A copy, because the expected lines are built before the cases run and target_ changes while
  // they do.
  std::string clonePath = target_;
  const Case kCases[] = {
      {"clone without the type's clone",
       [&] { return DiskLinkNativeClone(src, &clone, nullptr, nullptr); }, KESTOR_INVAL,
       "KESTOR-LINK  : DiskLinkNativeClone: Object Cloning not supported for '" + clonePath +
           "'.\n"},
      {"clone onto an existing file",
       [&] {
         DiskLinkCreateParam p = Params("exists.sprx");
         return DiskLinkNativeClone(src, &p, nullptr, nullptr);
       },
       Kestor_ComposeError(KESTOR_FILEIO, 3),
       "KESTOR-LINK  : File '" + Path("exists.sprx") + "' already exists.\n"},
      {"clone of two extents",
       [&] {
         // The count in the expected line is that of the source, two.sprx; the request itself has
         // one extent.
         DiskLinkCreateParam p = Params("clone2.sprx");
         return DiskLinkNativeClone(twoExtents, &p, nullptr, nullptr);
       },
       KESTOR_INVAL, "Multiple extents are not supported : 2\n"},
      {"prepare without the type's snapshot",
       [&] {
         DiskLinkCreateParam p = Params("snap.sprx");
         return DiskLinkPrepareNativeSnap(src, &p, nullptr, nullptr, nullptr, nullptr);
       },
       KESTOR_INVAL,
       "KESTOR-LINK  : DiskLinkPrepareNativeSnap: No Native SnapExtent for '" +
           Path("snap.sprx") + "' (1).\n"},
      {"snapshot of a type that cannot say whether to prepare",
       [&] {
         // Differs from the preparation above in its code: the question whether to prepare comes
         // first and already cannot be answered. A type that answers it gets as far as the missing
         // snapshot and KESTOR_INVAL, as a later test shows.
         DiskLinkCreateParam p = Params("snap.sprx");
         return DiskLinkNativeSnap(src, &p, nullptr, nullptr);
       },
       KESTOR_NOTSUPPORTED, "KESTOR-LINK  : DiskLinkNativeSnap: Failed to create native snapshot"},
      {"revert with both flags",
       [&] { return DiskLinkRevert(src, src, nullptr, nullptr, 3); }, KESTOR_INVAL,
       "KESTOR-LINK  :DiskLinkRevert: Invalid flags passed 3\n"},
      {"revert of a sealed descriptor",
       [&] {
         // The kind is changed in memory only and put back before returning, because twoExtents is
         // used again by a later case and closed afterwards.
         twoExtents->descriptor->kind = DESCRIPTOR_KIND_SEALED;
         KestorError error = DiskLinkRevert(src, twoExtents, nullptr, nullptr, 0);
         twoExtents->descriptor->kind = DESCRIPTOR_KIND_NORMAL;
         return error;
       },
       KESTOR_INVAL, "KESTOR-LINK  :DiskLinkRevert: Invalid descriptor type given\n"},
      {"revert without the type's revert",
       [&] { return DiskLinkRevert(src, src, nullptr, nullptr, 0); }, KESTOR_NOTSUPPORTED, ""},
      {"copy of differences from a disk without native parent",
       [&] { return DiskLinkCopyDiffs(src, src, nullptr, nullptr); }, KESTOR_INVAL,
       "KESTOR-LINK  :DiskLinkCopyDiffs: Given source object '" + Path("src.sprx") +
           "' is not a native snapshot!\n"},
      {"server-side clone with no NAS plug-in",
       [&] {
         return DiskLinkNativeZrfsClone(src, nullptr, Path("z.sprx").c_str(), 0, nullptr,
                                        nullptr, nullptr);
       },
       KESTOR_NOTSUPPORTED,
       "KESTOR-LINK  : DiskLinkNativeZrfsCloneNew: Failed to create native clone '" +
           Path("z.sprx") + "' (24).\n"},
      {"server-side clone onto a target of other extents",
       [&] {
         // Here an open link is the target instead of a path: two extents of 8 sectors against the
         // source's one.
         return DiskLinkNativeZrfsClone(src, twoExtents, nullptr, 0, nullptr, nullptr, nullptr);
       },
       KESTOR_INVAL, ""},
      {"server-side clone onto an existing file",
       [&] {
         return DiskLinkNativeZrfsClone(src, nullptr, Path("exists.sprx").c_str(), 0, nullptr,
                                        nullptr, nullptr);
       },
       Kestor_ComposeError(KESTOR_FILEIO, 3), "The destination file already exists.\n"},
  };
  for (const Case &c : kCases) {
    // Cleared for each case so that a line logged by an earlier one cannot satisfy the check.
    LogLines_Clear();
    EXPECT_EQ(c.run(), c.code) << c.what;
    // A case with no expected line checks the code alone.
    if (!c.line.empty()) {
      EXPECT_TRUE(LogLines_Mention(c.line)) << c.what;
    }
  }
  // Covers the targets that did not exist beforehand; exists.sprx was written by the test and is
  // not among them.
  for (const char *made : {"clone.sprx", "clone2.sprx", "snap.sprx", "z.sprx"}) {
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/" + made)) << made;  // nothing left behind
  }
}

// Goes through the checks in order: a hint that is present but empty, a good hint whose target's
// type lacks the operation, and a hint to a file that does not exist. A source without the key at
// all is refused earlier, with another line.
TEST_F(DiskLinkNativeTest, CopyDiffsNeedsANamedNativeParentAndTheTargetsSlot) {
  Link("empty.sprx", 'e', 0x12, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       "ddb.nativeParentHint = \"\"\n");
  // The hint and the CID match src.sprx, whose content ID is 0x11, so the parent can be found and
  // only the target's type stops the copy.
  Link("child.sprx", 'c', 0x13, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       "ddb.nativeParentHint = \"src.sprx\"\nddb.nativeParentCID = \"00000011\"\n");
  DiskLink *empty = Open("empty.sprx");
  DiskLink *child = Open("child.sprx");
  EXPECT_EQ(DiskLinkCopyDiffs(empty, child, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  :DiskLinkCopyDiffs: Unable to determine native "
                               "parent!\n"));
  EXPECT_EQ(DiskLinkCopyDiffs(child, empty, nullptr, nullptr), KESTOR_NOTSUPPORTED);
  Link("orphan.sprx", 'o', 0x15, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       "ddb.nativeParentHint = \"gone.sprx\"\n");
  DiskLink *orphan = Open("orphan.sprx");
  EXPECT_NE(DiskLinkCopyDiffs(orphan, empty, nullptr, nullptr), KESTOR_SUCCESS);
  // The hint is a bare file name, and the line shows it completed with the scratch directory where
  // the child lies.
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  :DiskLinkCopyDiffs: Cannot open parent '" +
                               Path("gone.sprx") + "': "));
}

TEST_F(DiskLinkNativeTest, SnapshotNeedsTheTypesSnapshotAndRefusesSnapshotsOfSnapshots) {
  // A copy of the flat table with one answer added. It still has no snapshot operation, so the
  // call gets past the question and stops at the next check.
  ExtentInterface answering = FlatExtentInterface;
  answering.NativeSnapNeedsPrepare = [](const ExtentCreateParam *) { return false; };
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &answering);
  DiskLink *src = Open("src.sprx");
  DiskLinkCreateParam params = Params("snap.sprx", EXTENT_TYPE_SPARSE);
  EXPECT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : DiskLinkNativeSnap: No Native SnapExtent for '" +
                               Path("snap.sprx") + "' (0).\n"));
  // The slot was given the address of a local table, so it has to be reset before the test
  // returns. The same holds for the other tests that set it.
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);

  std::string text = ReadScratch("src.sprx");
  // Marks the source as a native snapshot by a header entry in front of createType. The refusal
  // concerns this source, whose extent is a plain file; the request is otherwise the one used
  // above.
  text.insert(text.find("createType"), "isNativeSnapshot=\"yes\"\n");
  WriteScratch("snapped.sprx", text);
  DiskLink *snapped = Open("snapped.sprx");
  EXPECT_EQ(DiskLinkNativeSnap(snapped, &params, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("Attempting to take a snapshot of '" + Path("snap.sprx") +
                               "' which is already a snapshot of '" + Path("snapped.sprx")));
}

/* A provider of snapshots for the "sparse" entry type: answers as `result` says. */
struct SnapProvider {
  // Decides the outcome of the next calls. The members are static and nothing resets them between
  // tests, so a test has to set what it depends on.
  static inline KestorError result = KESTOR_SUCCESS;
  // Counts snapshots, preparations and clones together, since one function serves all three slots.
  static inline int calls = 0;
  static inline uint32_t flags = 0;
  // "(none)" stands for a null pointer here and in the two strings below, which tells it from a
  // value that was cleared and never filled.
  static inline std::string prepareId;
  static inline std::string baseDir; /* what the entry was handed */
  static inline std::string sourceObject;
  // Keeps what the request carried and makes no object, so a test whose new descriptor must open
  // afterwards writes the data file itself. The strings are copied because the entry's references
  // end with the call.
  static KestorError Answer(ExtentHeader *, void *request) {
    calls++;
    auto *asked = static_cast<ExtentNativeRequest *>(request);
    flags = asked->flags;
    prepareId = asked->prepareId != nullptr ? asked->prepareId : "(none)";
    const ExtentCreateParam *entry = asked->entry;
    baseDir = entry != nullptr && entry->baseDir != nullptr ? entry->baseDir : "(none)";
    sourceObject =
        entry != nullptr && entry->sourceObject != nullptr ? entry->sourceObject : "(none)";
    return result;
  }
  // Starts from the flat table, so extents declared sparse are opened and read as flat files. The
  // table is returned by value, and the caller must keep it alive while it is installed.
  static ExtentInterface Table(bool needsPrepare) {
    ExtentInterface table = FlatExtentInterface;
    table.NativeSnap = Answer;
    table.PrepareNativeSnap = Answer;
    table.NativeClone = Answer;
    // The slot is a plain function pointer, so the lambda cannot capture needsPrepare. There are
    // two of them instead, and the choice is made here.
    table.NativeSnapNeedsPrepare = needsPrepare ? [](const ExtentCreateParam *) { return true; }
                                                : [](const ExtentCreateParam *) { return false; };
    return table;
  }
};

// With a provider that needs no preparation the snapshot is one request. The child records its
// source by name and content ID, and a provider's failure takes the new descriptor away again.
TEST_F(DiskLinkNativeTest, SnapshotThroughAProviderMarksTheSourceAsParent) {
  ExtentInterface table = SnapProvider::Table(false);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  DiskLinkCreateParam params = Params("snap.sprx", EXTENT_TYPE_SPARSE);
  std::string backing = Path("snap.img");
  WriteFlat("snap.img", 'n', 16);  // what the provider makes
  // Set after Params, which empties the entry; the request sees it through its pointer.
  entry_.backingFile = backing.data();
  SnapProvider::result = KESTOR_SUCCESS;
  ASSERT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
  // Closed first so that the stored keys are read with no link to the source still open.
  Close(src);
  EXPECT_EQ(StoredKey("snap.sprx", "nativeParentHint"), "src.sprx");
  EXPECT_EQ(StoredKey("snap.sprx", "nativeParentCID"), "00000011");
  // The source has this key, so its absence shows that the child's entries are not a plain copy of
  // the source's.
  EXPECT_EQ(StoredKey("snap.sprx", "deletable"), "(absent)");
  EXPECT_NE(ReadScratch("snap.sprx").find("snap.img"), std::string::npos);
  EXPECT_EQ(StoredKey("src.sprx", "deletable"), "false");
  EXPECT_NE(StoredKey("src.sprx", "nativeDeltaBytes"), "(absent)");
  // A provider that fails leaves no descriptor behind.
  src = Open("src.sprx");
  DiskLinkCreateParam again = Params("snap2.sprx", EXTENT_TYPE_SPARSE);
  entry_.backingFile = backing.data();
  SnapProvider::result = KESTOR_NOSPACE;
  // The provider's own code comes back unchanged.
  EXPECT_EQ(DiskLinkNativeSnap(src, &again, nullptr, nullptr), KESTOR_NOSPACE);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/snap2.sprx"));
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// Runs the preparation once with success and once with failure, then a whole snapshot whose
// preparation fails. In both failures no descriptor remains.
TEST_F(DiskLinkNativeTest, PreparedSnapshotRecordsItsPreparationOrGoes) {
  ExtentInterface table = SnapProvider::Table(true);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  std::string backing = Path("prep.img");
  std::string object = "prep-object";
  for (KestorError result : {KESTOR_SUCCESS, KESTOR_NOSPACE}) {
    DiskLinkCreateParam params = Params("prep.sprx", EXTENT_TYPE_SPARSE);
    entry_.backingFile = backing.data();
    // This name, not the backing file, is what the descriptor records as its prepare ID.
    entry_.objectName = object.data();
    SnapProvider::result = result;
    EXPECT_EQ(DiskLinkPrepareNativeSnap(src, &params, nullptr, nullptr, nullptr, nullptr),
              result);
    if (result == KESTOR_SUCCESS) {
      EXPECT_EQ(StoredKey("prep.sprx", "nativeSnapPrepareID"), "prep-object");
      EXPECT_EQ(StoredKey("prep.sprx", "nativeParentHint"), "src.sprx");
      // The target must be free again for the second round, which also checks that a failure
      // leaves no file there.
      std::filesystem::remove(Scratch() + "/prep.sprx");
    } else {
      EXPECT_FALSE(std::filesystem::exists(Scratch() + "/prep.sprx"));
      EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : DiskLinkPrepareNativeSnap: NativeSnap failed"));
    }
  }
  // A snapshot that needs preparing fails with its preparation and leaves nothing.
  DiskLinkCreateParam params = Params("snap.sprx", EXTENT_TYPE_SPARSE);
  // The provider still answers KESTOR_NOSPACE from the loop's last round, so the preparation that
  // the snapshot starts by itself is what fails.
  entry_.backingFile = backing.data();
  EXPECT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_NOSPACE);
  EXPECT_TRUE(LogLines_Mention(
      "KESTOR-LINK  : DiskLinkNativeSnap: Native PrepareSnap failed for '" + Path("snap.sprx") +
      "' (" + std::to_string(static_cast<int32_t>(KESTOR_NOSPACE)) + ").\n"));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/snap.sprx"));
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// Covers the three states a target can be in: not there, prepared, and prepared but without its
// identifier. Only the first makes the snapshot prepare anything.
TEST_F(DiskLinkNativeTest, PreparedSnapshotIsTakenWithItsPrepareId) {
  ExtentInterface table = SnapProvider::Table(true);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  std::string backing = Path("prep.img");
  WriteFlat("prep.img", 'p', 16);  // what the provider makes
  // Preparing records this name in the descriptor and the snapshot reads it back, so it is given
  // as the path of a file that exists.
  std::string object = backing;    // the prepared object, named in the new descriptor
  SnapProvider::result = KESTOR_SUCCESS;
  // Not prepared yet: prepared now, then taken with what the preparation recorded.
  DiskLinkCreateParam params = Params("prep.sprx", EXTENT_TYPE_SPARSE);
  entry_.backingFile = backing.data();
  entry_.objectName = object.data();
  SnapProvider::calls = 0;
  ASSERT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
  // One call for the preparation and one for the snapshot.
  EXPECT_EQ(SnapProvider::calls, 2);
  // Holds what the last call was given, so it shows the snapshot receiving the ID that the
  // preparation stored.
  EXPECT_EQ(SnapProvider::prepareId, backing);
  EXPECT_EQ(StoredKey("prep.sprx", "nativeParentCID"), "00000011");
  EXPECT_EQ(StoredKey("src.sprx", "deletable"), "false");
  // Prepared before: only taken; a failure keeps the prepared descriptor it did not make.
  std::filesystem::remove(Scratch() + "/prep.sprx");
  ASSERT_EQ(DiskLinkPrepareNativeSnap(src, &params, nullptr, nullptr, nullptr, nullptr),
            KESTOR_SUCCESS);
  // Reset after the explicit preparation, so the count of one below is the snapshot alone.
  SnapProvider::calls = 0;
  SnapProvider::result = KESTOR_NOSPACE;
  EXPECT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_NOSPACE);
  EXPECT_EQ(SnapProvider::calls, 1);
  // Unlike a descriptor the call made itself, this one was there before and survives the failure,
  // with its preparation still recorded.
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/prep.sprx"));
  // A prepared descriptor without its identifier cannot be snapped.
  std::string text = ReadScratch("prep.sprx");
  // Erases from the key to the end of the text, so whatever entries follow it go as well.
  text.erase(text.find("ddb.nativeSnapPrepareID"));
  WriteScratch("prep.sprx", text);
  // The provider would succeed again, so the refusal can come only from the missing identifier.
  SnapProvider::result = KESTOR_SUCCESS;
  EXPECT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : Cannot get prepare snap ID from '" +
                               Path("prep.sprx") + "'\n"));
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// With the no-I/O flag the child descriptor is still written and linked to its source, but the
// object's name is left out even though the request carries one.
TEST_F(DiskLinkNativeTest, PreparationForNoIORecordsNoPreparedObject) {
  ExtentInterface table = SnapProvider::Table(true);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  std::string object = "prep-object";
  DiskLinkCreateParam params = Params("prep.sprx", EXTENT_TYPE_SPARSE);
  entry_.objectName = object.data();
  params.nativeFlags = DISKLINK_NATIVE_NO_IO;
  SnapProvider::result = KESTOR_SUCCESS;
  ASSERT_EQ(DiskLinkPrepareNativeSnap(src, &params, nullptr, nullptr, nullptr, nullptr),
            KESTOR_SUCCESS);
  // The flag is not consumed on the way: the provider sees it too.
  EXPECT_EQ(SnapProvider::flags, DISKLINK_NATIVE_NO_IO);
  EXPECT_EQ(StoredKey("prep.sprx", "nativeParentHint"), "src.sprx");
  EXPECT_EQ(StoredKey("prep.sprx", "nativeSnapPrepareID"), "(absent)");
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : DiskLinkPrepareNativeSnap: Native snap " +
                               Path("prep.sprx") + " created successfully.\n"));
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

/* Sector 0 of a pattern encrypted under the key: equal for equal keys. */
std::string SealedSector(CryptoDataKey *key) {
  // A fixed plain text lets two keys be compared by what they encrypt to, without looking at the
  // key bytes.
  std::string in(512, 'k');
  std::string out(512, '\0');
  EXPECT_EQ(CryptoDataKey_CryptSector(true, key, 0, reinterpret_cast<const uint8_t *>(in.data()),
                                      reinterpret_cast<uint8_t *>(out.data())),
            CRYPTO_ERROR_SUCCESS);
  return out;
}

// Takes a snapshot and then a linked clone of an encrypted source, and opens each child with the
// same ring. Since the provider's data stands for the source's own, the child has to carry the
// same data key and not a new one.
TEST_F(DiskLinkNativeTest, SnapshotKeepsTheSourcesKeysAndPassesTheCallersWishes) {
  ExtentInterface table = SnapProvider::Table(false);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  KeySafeUserRing *ring = KeyRing();
  WriteScratch("enc.sprx", WithNewDataKey(ReadScratch("src.sprx"), ring, 0x77));
  DiskLink *src = nullptr;
  // Opened directly because the ring has to be passed along; the test therefore closes the link
  // itself at the end.
  ASSERT_EQ(DiskLinkOpen(Path("enc.sprx").c_str(), OPEN_LOCK, 16, ring, nullptr, &src),
            KESTOR_SUCCESS);
  ASSERT_NE(src->dataKey, nullptr);
  std::string backing = Path("snap.img");
  WriteFlat("snap.img", 'n', 16);  // what the provider makes
  for (bool linkedClone : {false, true}) {
    SCOPED_TRACE(linkedClone ? "linked clone" : "snapshot");
    // The child of the first round must be gone before the second makes one under the same name.
    std::filesystem::remove(Scratch() + "/snap.sprx");
    DiskLinkCreateParam params = Params("snap.sprx", EXTENT_TYPE_SPARSE);
    entry_.backingFile = backing.data();
    // Both rounds ask for the descriptors to be kept; only the second adds the linked clone flag,
    // which sends the request to the provider's clone operation.
    params.nativeFlags =
        DISKLINK_NATIVE_KEEP_DESCRIPTORS | (linkedClone ? DISKLINK_NATIVE_LINKED_CLONE : 0);
    SnapProvider::result = KESTOR_SUCCESS;
    LogLines_Clear();
    ASSERT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_TRUE(LogLines_Mention(
        "KESTOR-LINK  :DiskLinkNativeSnap: Caller requests to not swizzle descriptors\n"));
    EXPECT_EQ(SnapProvider::flags, params.nativeFlags);  // the providers decide what it means
    // The child's data is the source's: it opens with the ring and holds the source's key.
    DiskLink *child = nullptr;
    // This open already needs the right key, as the child's descriptor is encrypted under the
    // ring.
    ASSERT_EQ(DiskLinkOpen(Path("snap.sprx").c_str(), OPEN_LOCK, 16, ring, nullptr, &child),
              KESTOR_SUCCESS);
    EXPECT_EQ(child->descriptor->keyId, 0x77u);
    ASSERT_NE(child->dataKey, nullptr);
    // Equal key IDs alone would not show that the keys are the same; equal output for the same
    // sector does.
    EXPECT_EQ(SealedSector(child->dataKey), SealedSector(src->dataKey));
    EXPECT_EQ(DiskLinkClose(child), KESTOR_SUCCESS);
  }
  EXPECT_EQ(DiskLinkClose(src), KESTOR_SUCCESS);
  // The ring goes only after the links opened with it are closed.
  KeySafeUserRing_Destroy(ring);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// The flag turns a snapshot request into a clone: the type's clone operation is asked, and the new
// descriptor is marked as a linked clone while still naming its source as parent.
TEST_F(DiskLinkNativeTest, LinkedCloneIsMadeByTheTypesCloneUnderALinkedCloneDescriptor) {
  ExtentInterface table = SnapProvider::Table(false);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  std::string backing = Path("lc.img");
  WriteFlat("lc.img", 'l', 16);  // what the provider makes
  DiskLinkCreateParam params = Params("lc.sprx", EXTENT_TYPE_SPARSE);
  entry_.backingFile = backing.data();
  params.nativeFlags = DISKLINK_NATIVE_LINKED_CLONE;
  SnapProvider::result = KESTOR_SUCCESS;
  SnapProvider::calls = 0;
  ASSERT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
  // The table says that no preparation is needed, so the clone is the only request.
  EXPECT_EQ(SnapProvider::calls, 1);
  EXPECT_EQ(SnapProvider::flags, DISKLINK_NATIVE_LINKED_CLONE);  // the provider sees the request
  EXPECT_EQ(StoredKey("lc.sprx", "isNativeLinkedClone"), "true");
  EXPECT_EQ(StoredKey("lc.sprx", "nativeParentHint"), "src.sprx");
  EXPECT_NE(ReadScratch("lc.sprx").find("lc.img"), std::string::npos);
  EXPECT_EQ(StoredKey("src.sprx", "deletable"), "false");

  struct Case {
    const char *what;
    std::string target;
    const ExtentInterface *type;
    KestorError result;
    KestorError code;
    std::string line;
  };
  // Has the snapshot operation but no clone. The refusal below shows that a linked clone does not
  // fall back to a snapshot.
  ExtentInterface noClone = table;
  noClone.NativeClone = nullptr;
  // The first case meets the lc.sprx made above. The other two use a name that does not exist, so
  // they pass that check and reach the type.
  const Case kCases[] = {
      {"existing target", "lc.sprx", &table, KESTOR_SUCCESS, KESTOR_INVAL,
       "KESTOR-LINK  :DiskLinkNativeSnap: '" + Path("lc.sprx") + "' already exists.\n"},
      {"type without clone", "lc2.sprx", &noClone, KESTOR_SUCCESS, KESTOR_INVAL,
       "KESTOR-LINK  : DiskLinkNativeSnap: Object Cloning not supported for '" + Path("lc2.sprx") +
           "'.\n"},
      {"clone fails", "lc2.sprx", &table, KESTOR_NOSPACE, KESTOR_NOSPACE,
       "KESTOR-LINK  : Linked clone request failed for '" + Path("lc2.sprx") + "': "},
  };
  for (const Case &c : kCases) {
    ExtentTableSetForTest(EXTENT_TYPE_SPARSE, c.type);
    SnapProvider::result = c.result;
    // Params clears the entry, so the backing file has to be set again in each round.
    DiskLinkCreateParam again = Params(c.target, EXTENT_TYPE_SPARSE);
    entry_.backingFile = backing.data();
    again.nativeFlags = DISKLINK_NATIVE_LINKED_CLONE;
    LogLines_Clear();
    EXPECT_EQ(DiskLinkNativeSnap(src, &again, nullptr, nullptr), c.code) << c.what;
    EXPECT_TRUE(LogLines_Mention(c.line)) << c.what;
    // True in the first case as well, which never names this file.
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/lc2.sprx")) << c.what;
  }
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
  // A null request is refused with a code before anything in it is read.
  EXPECT_EQ(DiskLinkNativeSnap(src, nullptr, nullptr, nullptr), KESTOR_INVAL);  // no request
}

// The provider's clone leaves a plain file behind the new descriptor. The lack of a finishing step
// for files must not be taken as a failure, which would remove the clone.
TEST_F(DiskLinkNativeTest, NativeCloneOfFilesHasNoObjectToFinish) {
  ExtentInterface table = SnapProvider::Table(false);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  WriteFlat("nc.img", 'k', 16);  // what the provider makes
  std::string backing = Path("nc.img");
  DiskLinkCreateParam params = Params("nc.sprx", EXTENT_TYPE_SPARSE);
  entry_.backingFile = backing.data();
  SnapProvider::result = KESTOR_SUCCESS;
  // The file back end has no finishing step: the clone stands and keeps its data.
  EXPECT_EQ(DiskLinkNativeClone(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_NE(ReadScratch("nc.sprx").find("nc.img"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/nc.img"));
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// Runs a clone and a preparation, each with success and with failure, and checks two references
// that the call adds to the entry for the provider: the directory of the new descriptor and the
// full path of the source's extent.
TEST_F(DiskLinkNativeTest, CloneAndPreparationHandTheEntryTheDirectoryAndTheSourcesObject) {
  ExtentInterface table = SnapProvider::Table(true);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  DiskLink *src = Open("src.sprx");
  WriteFlat("made.img", 'm', 16);    // what the provider makes
  // Needs a base directory to be found, which is why the entry has to carry one.
  std::string backing = "made.img";  // relative: the type finds it in the directory
  struct Case {
    const char *what;
    std::function<KestorError(DiskLinkCreateParam *)> run;
  };
  const Case kCases[] = {
      {"clone",
       [&](DiskLinkCreateParam *p) { return DiskLinkNativeClone(src, p, nullptr, nullptr); }},
      {"preparation",
       [&](DiskLinkCreateParam *p) {
         return DiskLinkPrepareNativeSnap(src, p, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  for (const Case &c : kCases) {
    for (KestorError result : {KESTOR_SUCCESS, KESTOR_NOSPACE}) {
      SCOPED_TRACE(std::string(c.what) + (result == KESTOR_SUCCESS ? "" : " that fails"));
      std::filesystem::remove(Scratch() + "/new.sprx");
      DiskLinkCreateParam params = Params("new.sprx", EXTENT_TYPE_SPARSE);
      entry_.backingFile = backing.data();
      SnapProvider::result = result;
      // Cleared so that the values checked below must come from this round's call.
      SnapProvider::baseDir.clear();
      SnapProvider::sourceObject.clear();
      EXPECT_EQ(c.run(&params), result);
      EXPECT_EQ(SnapProvider::baseDir, WinScratch());
      // The source's descriptor names its extent as s.img; the provider is given the full path.
      EXPECT_EQ(SnapProvider::sourceObject, Path("s.img"));
      // The references end with the call: the caller's entry keeps none.
      EXPECT_EQ(entry_.baseDir, nullptr);
      EXPECT_EQ(entry_.sourceObject, nullptr);
    }
  }
  // A directory that cannot be had stops before the type is asked.
  DiskLinkCreateParam params = Params("new.sprx", EXTENT_TYPE_SPARSE);
  // The directory is derived from this path, so without it no base directory can be worked out.
  params.descriptorPath = nullptr;
  SnapProvider::calls = 0;
  // The provider is still set to KESTOR_NOSPACE by the last round, so KESTOR_INVAL also shows that
  // the code is not the provider's.
  EXPECT_EQ(DiskLinkNativeClone(src, &params, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : DiskLinkGetBasePath: Could not get the full path"));
  EXPECT_EQ(SnapProvider::calls, 0);
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr);
}

// A disk without nativeCopyPrepareID has nothing to finish, which counts as success and leaves the
// file byte for byte the same. With the ID but no objectParentUri the finish is refused.
TEST_F(DiskLinkNativeTest, FinalizingACopiedChildNeedsItsPrepareIdAndParentObject) {
  std::string before = ReadScratch("src.sprx");
  DiskLink *src = Open("src.sprx");
  EXPECT_EQ(DiskLinkFinalizeCopiedChild(src, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("src.sprx"), before);  // nothing written
  Link("copied.sprx", 'c', 0x14, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       "ddb.nativeCopyPrepareID = \"prep-1\"\n");
  DiskLink *copied = Open("copied.sprx");
  EXPECT_EQ(DiskLinkFinalizeCopiedChild(copied, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("Unable to determine objectParentURI in " + Path("copied.sprx")));
}

// Builds the child's descriptor in memory and checks its entries before anything is written: links
// to the source are added, and the source's own state is dropped.
TEST_F(DiskLinkNativeTest, NativeChildDescriptorPointsAtItsSource) {
  DiskLink *src = Open("src.sprx");
  DiskLinkInfo *info = nullptr;
  ASSERT_EQ(DiskLinkGetInfo(src, &info), KESTOR_SUCCESS);
  DiskLinkCreateParam params = Params("child.sprx");
  DescriptorInfo *desc = nullptr;
  ASSERT_EQ(DiskLinkCreateNativeDesc(src, info, Path("child.sprx").c_str(), &params, true, &desc),
            KESTOR_SUCCESS);
  // Freed before the descriptor is examined, so the descriptor must not borrow anything from info.
  DiskLinkFreeInfo(info);
  EXPECT_TRUE(desc->isNativeSnapshot);
  EXPECT_EQ(std::string(desc->fileName), Path("child.sprx"));
  // Names are given without the "ddb." that precedes them in the file. The value looked up is the
  // caller's to free, so it is copied first; a missing key reads as "(absent)".
  auto key = [&](const char *name) {
    char *value = DDB_Lookup(desc->ddb, name);
    std::string out = value != nullptr ? value : "(absent)";
    free(value);
    return out;
  };
  EXPECT_EQ(key("nativeParentHint"), "src.sprx");
  EXPECT_EQ(key("nativeParentCID"), "00000011");
  EXPECT_EQ(key("isNativeLinkedClone"), "true");
  // The extent's name just as the source's descriptor has it, relative and not completed to a
  // path.
  EXPECT_EQ(key("objectParentUri"), "s.img");
  // SetUp gave the source all three of these, so their absence means they were removed for the
  // child.
  for (const char *gone : {"nativeDeltaBytes", "deletable", "offloadedParent"}) {
    EXPECT_EQ(key(gone), "(absent)") << gone;
  }
  DescriptorFree(desc);
}

}  // namespace
