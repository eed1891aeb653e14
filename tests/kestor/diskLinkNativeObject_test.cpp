/*
 * Native snapshots taken through the object library, over a snapshot back end of the test's own
 * ("tsnap"): objects are files of the scratch directory named "tsnap://<file>"; preparing copies
 * an object to a new one, reverting copies the other object over it. The finishing of a copied
 * child and the snapshot of a native snapshot, step by step, with each step's failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/diskLinkNative.h"
#include "misc/ddb.h"
#include "objlib/objLibBackend.h"
#include "support/logLines.h"

namespace {

constexpr int32_t kSnapType = 8;
// Kept as an array so that BaseOf can take its length with sizeof: nine bytes with the terminating
// zero, hence eight characters to cut off.
constexpr char kPrefix[] = "tsnap://";

// The library hands back a pointer to head and Of casts it to the whole object, so head must stay
// the first member. The string member means the constructor and destructor have to be run by hand
// around the raw memory that SnapOpen allocates.
struct SnapObject {
  ObjLibBEObject head;
  // The file opened through the library's own file back end; owned by this object and closed in
  // SnapClose.
  ObjLibHandle inner;
  std::string name; /* the file's base name */
};

/* What the back end was asked and how it answers. */
struct SnapState {
  std::string winDir;   /* where the stand-in's file back end finds the files */
  std::string linuxDir; /* the same directory for the test's own copies */
  std::map<std::string, std::string> descriptorOf; /* "nimbo.descriptorPath" of an object */
  // Compared with the step's name in Answer; a value that names no step lets all three succeed.
  std::string failing;                             /* "prepare", "snapshot" or "revert" */
  // The three snapshot steps and the unlinks, in the order they were made. Opening, closing and
  // size questions are not recorded, so tests can compare the whole list.
  std::vector<std::string> calls;
  // This and the next two fields hold what the latest snapshot request carried; they are filled
  // even when that step is told to fail.
  uint32_t snapshotFlags = 0;
  std::string snapshotDescriptor;
  std::string snapshotBaseDir;
  // Numbers the prepared copies, so the first copy of c.img in a test is c.img.prep1 and a later
  // one gets another name.
  int prepared = 0;
};
// The operations are plain functions without a context argument, so the test and the back end
// share this one global. SetUp replaces it before each test.
SnapState snap;
// SnapOpen has to put the back end's description into each object, but kSnapDesc is defined below
// and depends on SnapOpen through kSnapOps. The pointer breaks that circle and must be set before
// an object is opened.
const ObjLibBEDesc *snapDesc = nullptr;

std::string BaseOf(const char *id) {
  return std::string(id).substr(sizeof kPrefix - 1);
}

SnapObject *Of(ObjLibBEObject *object) {
  return reinterpret_cast<SnapObject *>(object);
}

// Works on the files directly, past the object library. Overwriting is needed by the revert, whose
// target already exists.
void Copy(const std::string &from, const std::string &to) {
  std::filesystem::copy_file(snap.linuxDir + "/" + from, snap.linuxDir + "/" + to,
                             std::filesystem::copy_options::overwrite_existing);
}

// The step is recorded before it is refused, so a failed step still appears in the list of calls.
// Callers change files only after a success.
ObjLibError Answer(const char *step) {
  snap.calls.push_back(step);
  return snap.failing == step ? OBJLIB_UNSUPPORTED : OBJLIB_SUCCESS;
}

// Opens the named file through the library a second time, as an ordinary path, and wraps the
// resulting handle. The inner open comes before the allocation, so its failure can be returned
// with nothing to undo.
ObjLibError SnapOpen(const ObjLibOpenParams *params, uint32_t recordSize, ObjLibBEObject **out) {
  std::string name = BaseOf(params->objectID);
  std::string path = snap.winDir + "\\" + name;
  // A copy of the caller's parameters with only the name and the I/O manager replaced; flags and
  // the rest reach the inner open unchanged. It borrows path, which lives until the function
  // returns.
  ObjLibOpenParams inner = *params;
  inner.objectID = path.c_str();
  inner.ioMgrName = nullptr;
  ObjLibHandle handle = 0;
  ObjLibError error = ObjLib_Open(&inner, &handle);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  // The library's record of recordSize bytes follows the object in the same block. The record
  // array only marks where it starts, with an alignment that suits whatever is kept there; its
  // real length comes from the extra bytes of the allocation.
  struct Layout {
    SnapObject object;
    alignas(std::max_align_t) unsigned char record[1];
  };
  // calloc leaves the bytes past the end of Layout zero, and the placement new then constructs the
  // string inside. Because object is at offset zero, SnapClose can free the block through the
  // SnapObject pointer.
  auto *layout = new (calloc(1, sizeof(Layout) + recordSize)) Layout{};
  layout->object.head = {snapDesc, layout->record, params->flags};
  layout->object.inner = handle;
  layout->object.name = name;
  *reinterpret_cast<ObjLibBEObject **>(layout->record) = &layout->object.head;
  *out = &layout->object.head;
  return OBJLIB_SUCCESS;
}

// The string's destructor must run before the memory goes, as free knows nothing of it. The block
// is released even if the inner close fails, and that error is still returned, so the object must
// not be used again either way.
ObjLibError SnapClose(ObjLibBEObject *object) {
  SnapObject *snapObject = Of(object);
  ObjLibError error = ObjLib_Close(&snapObject->inner);
  snapObject->~SnapObject();
  free(snapObject);
  return error;
}

// Only the logical size is filled, taken from the inner file; the other fields of info stay as the
// caller set them.
ObjLibError SnapSize(ObjLibBEObject *object, uint32_t, ObjLibSizeInfo *info) {
  return ObjLib_GetSize(Of(object)->inner, &info->logicalSize);
}

bool SnapExists(const char *id) {
  return std::filesystem::exists(snap.linuxDir + "/" + BaseOf(id));
}

// Removing a file that does not exist is no error here, so the step succeeds either way. It is
// recorded by name and cannot be made to fail through snap.failing.
ObjLibError SnapUnlink(const char *id, uint32_t, const char *) {
  snap.calls.push_back("unlink " + BaseOf(id));
  std::filesystem::remove(snap.linuxDir + "/" + BaseOf(id));
  return OBJLIB_SUCCESS;
}

// An object without an entry in descriptorOf still gets success, just without the option. The
// caller then has to notice the missing path itself, which the "object without descriptor" case
// relies on.
ObjLibError SnapExtParams(const char *id, void *, ObjLibExtParams *ext) {
  auto found = snap.descriptorOf.find(BaseOf(id));
  if (found != snap.descriptorOf.end()) {
    DDB_Store(ext->options, "nimbo.descriptorPath", found->second.c_str());
  }
  return OBJLIB_SUCCESS;
}

// The copy holds what the object held at this moment: preparing c.img first yields c.img.prep1.
// The new name is duplicated on the heap because the local string ends with the call.
ObjLibError SnapPrepare(ObjLibBEObject *object, ObjLibSnapshotRequest *request) {
  ObjLibError error = Answer("prepare");
  if (ObjLib_IsSuccess(error)) {
    std::string copy = Of(object)->name + ".prep" + std::to_string(++snap.prepared);
    Copy(Of(object)->name, copy);
    request->objectID = strdup((kPrefix + copy).c_str());
  }
  return error;
}

// Copies the request's values into snap before answering, since the request belongs to the caller.
// No file is touched: the tests look only at what was asked.
ObjLibError SnapSnapshot(ObjLibBEObject *, ObjLibSnapshotRequest *request) {
  snap.snapshotFlags = request->flags;
  char *descriptor = DDB_Lookup(request->extParams->options, "nimbo.Descriptor");
  snap.snapshotDescriptor = descriptor != nullptr ? descriptor : "";
  snap.snapshotBaseDir = request->extParams->baseDir != nullptr ? request->extParams->baseDir : "";
  free(descriptor);
  return Answer("snapshot");
}

// Copies by name, so the object keeps its own name and takes over the content of the other.
ObjLibError SnapRevert(ObjLibBEObject *object, ObjLibBEObject *to, void *) {
  ObjLibError error = Answer("revert");
  if (ObjLib_IsSuccess(error)) {
    Copy(Of(to)->name, Of(object)->name);
  }
  return error;
}

// Starting from an empty table leaves each operation that is not assigned here null.
const ObjLibBEOps kSnapOps = [] {
  ObjLibBEOps ops = {};
  ops.openObject = SnapOpen;
  ops.close = SnapClose;
  ops.getAllocSize = SnapSize;
  ops.exists = SnapExists;
  ops.unlinkObject = SnapUnlink;
  ops.getExtParams = SnapExtParams;
  ops.prepareSnapshot = SnapPrepare;
  ops.snapshot = SnapSnapshot;
  ops.revertSnapshot = SnapRevert;
  return ops;
}();
const ObjLibBEDesc kSnapDesc = {"tsnap", &kSnapOps, nullptr, nullptr, nullptr};

class NativeObjectSnapTest : public OpenLinkTest {
 protected:
  // The base class goes first because the scratch directories are asked for below. The state is
  // replaced as a whole, so a failure or a copy number set by one test does not reach the next.
  void SetUp() override {
    OpenLinkTest::SetUp();
    LogLines_Attach();
    snapDesc = &kSnapDesc;
    ASSERT_TRUE(ObjLib_RegisterBE(&kSnapDesc, kSnapType));
    snap = SnapState{};
    snap.winDir = WinScratch();
    snap.linuxDir = Scratch();
  }
  /* `name` over the object "tsnap://<tag>.img" of 16 sectors. */
  void ObjectLink(const std::string &name, char tag, const std::string &header,
                  const std::string &ddb) {
    WriteFlat(std::string(1, tag) + ".img", tag, 16);
    DescriptorSpec spec;
    spec.cid = 0x21;
    spec.parentCid = DESCRIPTOR_NO_PARENT_CID;
    spec.createType = "monolithicFlat";
    spec.extents = std::string("RW 16 FLAT \"") + kPrefix + tag + ".img\" 0\n";
    spec.ddb = ddb;
    std::string text = DescriptorText(spec);
    // The header lines go in front of the createType line, among the descriptor's header entries.
    // An empty header leaves the text as it was.
    text.insert(text.find("createType"), header);
    WriteScratch(name, text);
  }
  std::string Object(const std::string &file) const { return kPrefix + file; }
};

// The finish first saves c.img as c.img.prep1, takes the snapshot, copies p.img over c.img and
// then deletes p.img. The descriptor ends up naming c.img.prep1, the object with the child's
// former data.
TEST_F(NativeObjectSnapTest, CopiedChildIsFinishedFromItsPreparedCopy) {
  ObjectLink("copied.sprx", 'c', "",
             "ddb.nativeCopyPrepareID = \"tsnap://p.img\"\nddb.forceCreatedLockFile = \"true\"\n"
             "ddb.objectParentUri = \"tsnap://s.img\"\n");
  WriteFlat("p.img", 'p', 16);
  WriteFlat("s.img", 's', 16);
  DiskLink *copied = Open("copied.sprx");
  struct Reported {
    uint64_t done = 0;
    uint64_t total = 0;
  } reported;
  // Each report overwrites the last, so the checks below see the final one. Returning true lets
  // the work go on.
  auto report = [](void *data, uint64_t done, uint64_t total, uint64_t) {
    *static_cast<Reported *>(data) = {done, total};
    return true;
  };
  ASSERT_EQ(DiskLinkFinalizeCopiedChild(copied, report, &reported), KESTOR_SUCCESS);
  EXPECT_EQ(snap.calls,
            (std::vector<std::string>{"prepare", "snapshot", "revert", "unlink p.img"}));
  // Comes from ddb.forceCreatedLockFile in the descriptor; without that key the flags are zero, as
  // the next test checks.
  EXPECT_EQ(snap.snapshotFlags, OBJLIB_SNAPSHOT_FORCED_LOCK_FILE);
  EXPECT_EQ(snap.snapshotDescriptor, Path("copied.sprx"));
  EXPECT_EQ(snap.snapshotBaseDir, WinScratch());  // the descriptor's directory
  EXPECT_EQ(reported.done, 16u);                  // the first extent's sectors, all done
  EXPECT_EQ(reported.total, 16u);
  EXPECT_EQ(ReadScratch("c.img"), Pattern('p', 0, 16));        // reverted to the copy
  EXPECT_EQ(ReadScratch("c.img.prep1"), Pattern('c', 0, 16));  // what it held before
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/p.img"));
  ASSERT_EQ(DiskLinkClose(copied), KESTOR_SUCCESS);
  open_.clear();
  // The descriptor file is read only after the link is closed. Both keys that asked for the finish
  // are gone from it.
  EXPECT_NE(ReadScratch("copied.sprx").find("\"tsnap://c.img.prep1\" 0"), std::string::npos);
  EXPECT_EQ(StoredKey("copied.sprx", "nativeCopyPrepareID"), "(absent)");
  EXPECT_EQ(StoredKey("copied.sprx", "forceCreatedLockFile"), "(absent)");
}

// Whichever step fails, p.img stays and the descriptor still names it as its prepared copy. The
// last case refuses no step but leaves out p.img, so opening it is what fails.
TEST_F(NativeObjectSnapTest, EachFailedStepOfTheFinishKeepsThePreparedCopy) {
  struct Case {
    const char *failing;
    bool copyPresent;
    std::string line;
  };
  const Case kCases[] = {
      {"prepare", true, "Failed to do an inline prepare for object tsnap://c.img\n"},
      {"snapshot", true, "Failed to do temp snapshot for object tsnap://c.img\n"},
      {"revert", true, "Failed to revert object tsnap://c.img to tsnap://p.img\n"},
      {"", false, "Failed to open object tsnap://p.img\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.failing);
    // Writes c.img and the descriptor anew, so each round starts from the same state whatever the
    // one before it changed.
    ObjectLink("copied.sprx", 'c', "",
               "ddb.nativeCopyPrepareID = \"tsnap://p.img\"\n"
               "ddb.objectParentUri = \"tsnap://s.img\"\n");
    if (c.copyPresent) {
      WriteFlat("p.img", 'p', 16);
    }
    snap.failing = c.failing;
    LogLines_Clear();
    DiskLink *copied = Open("copied.sprx");
    EXPECT_NE(DiskLinkFinalizeCopiedChild(copied, nullptr, nullptr), KESTOR_SUCCESS);
    EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  :DiskLinkFinalizeCopiedChild: " + c.line));
    EXPECT_EQ(snap.snapshotFlags, 0u);
    ASSERT_EQ(DiskLinkClose(copied), KESTOR_SUCCESS);
    open_.clear();
    EXPECT_EQ(std::filesystem::exists(Scratch() + "/p.img"), c.copyPresent);
    EXPECT_EQ(StoredKey("copied.sprx", "nativeCopyPrepareID"), "tsnap://p.img");
    // Without this the copy kept by the "revert" round would still be there in the last round,
    // which needs it missing.
    std::filesystem::remove(Scratch() + "/p.img");
  }
}

// The child is given the prepared copy n.img.prep1 as its nativeCopyPrepareID, and the source's
// descriptor is moved to that same object.
TEST_F(NativeObjectSnapTest, SnapshotOfANativeSnapshotPreparesItsObjectInPlace) {
  ObjectLink("snapped.sprx", 'n', "isNativeSnapshot=\"yes\"\n", "");
  snap.descriptorOf["n.img"] = Path("snapped.sprx");
  DiskLink *src = Open("snapped.sprx");
  ExtentCreateParam entry = {};
  entry.type = EXTENT_TYPE_FLAT;
  entry.length = 16;
  // The request only borrows pointers into these local strings, and the cases below use it again,
  // so they must outlive the last call.
  std::string backing = Object("nested.img");
  entry.backingFile = backing.data();
  std::string target = Path("nested.sprx");
  DiskLinkCreateParam params = {};
  params.descriptorPath = target.data();
  params.numExtents = 1;
  params.extents = &entry;
  ASSERT_EQ(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(snap.calls, (std::vector<std::string>{"prepare", "snapshot", "revert"}));
  // The snapshot is asked for under the source's descriptor, not the child's.
  EXPECT_EQ(snap.snapshotDescriptor, Path("snapped.sprx"));
  EXPECT_EQ(StoredKey("nested.sprx", "nativeCopyPrepareID"), "tsnap://n.img.prep1");
  // A later finish of this child turns the key into the forced lock file flag, as the first test
  // shows.
  EXPECT_EQ(StoredKey("nested.sprx", "forceCreatedLockFile"), "TRUE");
  EXPECT_EQ(StoredKey("nested.sprx", "nativeParentHint"), "snapped.sprx");
  EXPECT_NE(ReadScratch("snapped.sprx").find("\"tsnap://n.img.prep1\" 0"), std::string::npos);

  // Refusals and failures, each leaving no child behind.
  struct Case {
    const char *what;
    std::function<void()> arrange;
    std::string line;
  };
  // By now the source stands on n.img.prep1, so the expected lines name that object and no longer
  // n.img.
  const Case kCases[] = {
      {"hot snapshot", [&] { params.nativeFlags = DISKLINK_NATIVE_HOT_SNAPSHOT; },
       "KESTOR-LINK  :DiskLinkNestedNativeSnap: Nested snapshots not supported on "
       "hot-snapshots\n"},
      {"object without descriptor", [&] { snap.descriptorOf.clear(); },
       "Failed to reverse-lookup descriptor for object 'tsnap://n.img.prep1'\n"},
      {"temporary snapshot", [&] { snap.failing = "snapshot"; },
       "Failed to do temp snapshot for object tsnap://n.img.prep1\n"},
  };
  for (const Case &c : kCases) {
    // The successful snapshot above left this descriptor, and the check at the end of each round
    // needs it gone.
    std::filesystem::remove(Scratch() + "/nested.sprx");
    params.nativeFlags = 0;
    snap.descriptorOf["n.img.prep1"] = Path("snapped.sprx");
    snap.failing.clear();
    // Must follow the resets, as each case spoils just one of the values they set.
    c.arrange();
    LogLines_Clear();
    EXPECT_NE(DiskLinkNativeSnap(src, &params, nullptr, nullptr), KESTOR_SUCCESS) << c.what;
    EXPECT_TRUE(LogLines_Mention(c.line)) << c.what;
    EXPECT_TRUE(LogLines_Mention("KESTOR-LINK  : Nested snapshot failed: ")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(Scratch() + "/nested.sprx")) << c.what;
  }
}

}  // namespace
