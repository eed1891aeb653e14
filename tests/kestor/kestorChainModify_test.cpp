/*
 * Chain modification on small chains the tests write: the delta estimate along native parents,
 * reparenting descriptor and native children, cutting a disk loose from its native parent, the
 * offloaded parent's path and open, and hints that point in a circle.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diskSupport.h"
#include "kestor/kestorChainModify.h"
#include "kestor/kestorInt.h"
#include "support/logLines.h"

namespace {

std::string Ddb(const std::string &key, const std::string &value) {
  return "ddb." + key + " = \"" + value + "\"\n";
}

std::string NativeChild(const std::string &parent, const std::string &parentCid,
                        const std::string &delta) {
  // parentCid is the eight-digit hex text of the parent's content ID, as in 00000100 for a parent
  // linked with 0x100.
  return Ddb("nativeParentHint", parent) + Ddb("nativeParentCID", parentCid) +
         Ddb("nativeDeltaBytes", delta);
}

class ChainModifyTest : public OpenDiskTest {
 protected:
  void SetUp() override {
    OpenDiskTest::SetUp();
    LogLines_Attach();
  }
  /* base <- mid <- top along native parents, with 1000, 200 and 30 delta bytes. */
  void NativeChain() {
    // All three disks pass DESCRIPTOR_NO_PARENT_CID, so the chain exists through the native hint
    // and CID entries alone, and code that follows descriptor parents sees three separate disks.
    Link("base.sprx", 'b', 0x100, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
         Ddb("nativeDeltaBytes", "1000"));
    Link("mid.sprx", 'm', 0x200, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
         NativeChild("base.sprx", "00000100", "200"));
    Link("top.sprx", 't', 0x300, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
         NativeChild("mid.sprx", "00000200", "30"));
  }
  // A null target asks for the whole chain. The error is handed back and not asserted, so that
  // tests can expect failures; the handle is closed either way.
  KestorError Estimate(const std::string &disk, const char *target, uint64_t *bytes) {
    KestorHandle *handle = Open(disk, OPEN_NOIO);
    KestorError error = KestorGetEstimateDeltaBytes(handle, target, 0, bytes);
    Close(handle);
    return error;
  }
};

TEST_F(ChainModifyTest, EstimateSumsTheNativeChainUpToItsTarget) {
  NativeChain();
  uint64_t bytes = 1;
  EXPECT_EQ(Estimate("top.sprx", nullptr, &bytes), KESTOR_SUCCESS);
  // 1000 + 200 + 30, summed from top down to the base.
  EXPECT_EQ(bytes, 1230u);
  // The target's own bytes are not added.
  EXPECT_EQ(Estimate("top.sprx", Path("base.sprx").c_str(), &bytes), KESTOR_SUCCESS);
  // 30 + 200: the walk stops on reaching base and leaves out its 1000.
  EXPECT_EQ(bytes, 230u);
  Link("other.sprx", 'o', 0x400, DESCRIPTOR_NO_PARENT_CID, "");
  EXPECT_EQ(Estimate("top.sprx", Path("other.sprx").c_str(), &bytes), KESTOR_INVAL);
  // bytes held 230 from the call before, so a failed search must reset the output.
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LIB_CHAINMODIFY   : KestorGetEstimateDeltaBytes: Cannot "
                               "find '" + Path("other.sprx") + "' in disk chain\n"));
}

TEST_F(ChainModifyTest, HintsInACircleEndTheWalks) {
  // The CIDs match their hints in both circles, so a mismatch cannot be what ends the walk; the
  // circle itself has to be noticed.
  Link("a.sprx", 'a', 0x1, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       NativeChild("b.sprx", "00000002", "1"));
  Link("b.sprx", 'b', 0x2, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       NativeChild("a.sprx", "00000001", "1"));
  Link("self.sprx", 's', 0x3, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       NativeChild("self.sprx", "00000003", "1"));
  uint64_t bytes = 0;
  EXPECT_EQ(Estimate("a.sprx", nullptr, &bytes), KESTOR_INVALIDCHAIN);
  EXPECT_EQ(Estimate("self.sprx", nullptr, &bytes), KESTOR_INVALIDCHAIN);
  // A target that is not in the circle is never found, but the walk still ends.
  EXPECT_EQ(Estimate("a.sprx", Path("elsewhere.sprx").c_str(), &bytes), KESTOR_INVALIDCHAIN);
  char *offloaded = nullptr;
  EXPECT_EQ(KestorGetOffloadSPRXPath(Path("a.sprx").c_str(), 0, &offloaded), KESTOR_INVALIDCHAIN);
  EXPECT_EQ(offloaded, nullptr);
  // Cutting the disk loose does not depend on the estimate: the circle makes the estimate fail,
  // the call succeeds all the same, and the recorded number is kept but flagged as an estimate.
  EXPECT_EQ(Kestor_RemoveNativeParent(Path("a.sprx").c_str(), 0, true), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("a.sprx", "nativeDeltaBytes"), "1");  // a failed estimate keeps the number
  EXPECT_EQ(StoredKey("a.sprx", "nativeDeltaBytesIsEstimate"), "yes");
}

TEST_F(ChainModifyTest, ReparentingANativeChildTakesTheParentsCidAndEstimate) {
  NativeChain();
  ASSERT_EQ(KestorReparent(Path("top.sprx").c_str(), Path("base.sprx").c_str(), 0, false),
            KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("top.sprx", "nativeParentHint"), "base.sprx");
  EXPECT_EQ(StoredKey("top.sprx", "nativeParentCID"), "00000100");
  // 30 of its own plus 200 of mid, which no longer lies between it and base. The sum needs the old
  // chain, since mid cannot be reached from top once the hint has changed.
  EXPECT_EQ(StoredKey("top.sprx", "nativeDeltaBytes"), "230");
  EXPECT_EQ(StoredKey("top.sprx", "nativeDeltaBytesIsEstimate"), "yes");
  EXPECT_EQ(StoredKey("top.sprx", "isNativeLinkedClone"), "(absent)");
  // With the object flag the child records its parent's object.
  ASSERT_EQ(KestorReparentInt(Path("top.sprx").c_str(), Path("mid.sprx").c_str(), 0, false, true),
            KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("top.sprx", "nativeParentHint"), "mid.sprx");
  EXPECT_EQ(StoredKey("top.sprx", "nativeParentCID"), "00000200");
  EXPECT_EQ(StoredKey("top.sprx", "isNativeLinkedClone"), "true");
  // The data of mid lies in m.img, so the URI must lead to the new parent's file.
  EXPECT_NE(StoredKey("top.sprx", "objectParentUri").find("m.img"), std::string::npos);
  EXPECT_EQ(StoredKey("top.sprx", "nativeDeltaBytes"), "230");  // no estimate asked for
}

TEST_F(ChainModifyTest, ReparentingADescriptorChildMovesItsHint) {
  // Both parents carry content ID 0x10, so the child's parentCID is right for either and just the
  // hint has to change.
  Link("p1.sprx", 'p', 0x10, DESCRIPTOR_NO_PARENT_CID, "");
  Link("p2.sprx", 'q', 0x10, DESCRIPTOR_NO_PARENT_CID, "");
  Link("child.sprx", 'c', 0x20, 0x10, "p1.sprx");
  ASSERT_EQ(KestorReparent(Path("child.sprx").c_str(), Path("p2.sprx").c_str(), 0, false),
            KESTOR_SUCCESS);
  EXPECT_NE(ReadScratch("child.sprx").find("parentFileNameHint=\"p2.sprx\""), std::string::npos);
  EXPECT_EQ(StoredHeader("child.sprx", "parentCID"), "00000010");
}

TEST_F(ChainModifyTest, ReparentRefusesAChildWithoutParent) {
  // The hint names p1.sprx but the parent CID says there is none; the CID decides, so the disk
  // counts as having no parent.
  Link("lone.sprx", 'l', 0x30, DESCRIPTOR_NO_PARENT_CID, "p1.sprx");
  Link("p2.sprx", 'q', 0x10, DESCRIPTOR_NO_PARENT_CID, "");
  std::string before = ReadScratch("lone.sprx");
  EXPECT_EQ(KestorReparent(Path("lone.sprx").c_str(), Path("p2.sprx").c_str(), 0, false),
            KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("Cannot reparent '" + Path("lone.sprx") + "' - no parent detected"));
  // A refusal must leave the descriptor text unchanged, byte for byte.
  EXPECT_EQ(ReadScratch("lone.sprx"), before);
  // A null child path is answered with the same error code.
  EXPECT_EQ(KestorReparent(nullptr, Path("p2.sprx").c_str(), 0, false), KESTOR_INVAL);
}

TEST_F(ChainModifyTest, RemovingTheNativeParentWorksOnce) {
  NativeChain();
  ASSERT_EQ(Kestor_RemoveNativeParent(Path("mid.sprx").c_str(), 0, true), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("mid.sprx", "nativeParentHint"), "(absent)");
  EXPECT_EQ(StoredKey("mid.sprx", "nativeParentCID"), "(absent)");
  // 200 of its own plus 1000 of base.
  EXPECT_EQ(StoredKey("mid.sprx", "nativeDeltaBytes"), "1200");  // its whole chain, estimated
  EXPECT_EQ(StoredKey("mid.sprx", "nativeDeltaBytesIsEstimate"), "yes");
  // The first call took the hint away, so a repeat finds no native child and fails.
  EXPECT_EQ(Kestor_RemoveNativeParent(Path("mid.sprx").c_str(), 0, true), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LIB_CHAINMODIFY   : Kestor_RemoveNativeParent: '" +
                               Path("mid.sprx") + "' is not a native snapshot child disk\n"));
  EXPECT_EQ(Kestor_RemoveNativeParent(Path("base.sprx").c_str(), 0, false), KESTOR_INVAL);
}

TEST_F(ChainModifyTest, OffloadedParentIsNamedAtTheBaseOfTheNativeChain) {
  NativeChain();
  char *offloaded = nullptr;
  // The walk goes from top over mid to base. A base without the entry gives success with a null
  // path, so callers have to test both the result and the pointer.
  ASSERT_EQ(KestorGetOffloadSPRXPath(Path("top.sprx").c_str(), 0, &offloaded), KESTOR_SUCCESS);
  EXPECT_EQ(offloaded, nullptr);  // the base names none
  // Rewrites base under the same CID 0x100, so the CID recorded in mid still fits.
  Link("base.sprx", 'b', 0x100, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       Ddb("offloadedParent", Path("off.sprx")));
  ASSERT_EQ(KestorGetOffloadSPRXPath(Path("top.sprx").c_str(), 0, &offloaded), KESTOR_SUCCESS);
  ASSERT_NE(offloaded, nullptr);
  EXPECT_EQ(std::string(offloaded), Path("off.sprx"));
  free(offloaded);
}

/* Opens `name` without I/O, with its chain information made to say "pmem" for the top link. */
class OffloadOpenTest : public ChainModifyTest {
 protected:
  // Returns the result of the offload open alone. Whatever it is, *handle stays open and belongs
  // to the caller, who closes it.
  KestorError OpenOffload(const std::string &name, KestorHandle **handle) {
    KestorInfo *info = nullptr;
    DiskChainInfo *chainInfo = nullptr;
    // Besides the handle, this open hands out the disk and chain information, and both are freed
    // separately here.
    EXPECT_EQ(KestorOpenInt(Path(name).c_str(), true, false, OPEN_NOIO, 0, handle, &info,
                            &chainInfo),
              KESTOR_SUCCESS);
    Kestor_FreeInfo(info);
    ObjLibExtParams *params = chainInfo->records[0]->objectParams;
    // A link may come without object parameters; the copy then starts from an empty struct.
    ObjLibExtParams pmem = params != nullptr ? *params : ObjLibExtParams{};
    pmem.beType = OBJLIB_BE_PMEM;
    chainInfo->records[0]->objectParams = &pmem;
    KestorError error = KestorOpenOffloadSPRX(*handle, Path(name).c_str(), 0, chainInfo);
    // pmem lives on the stack, so the link's own pointer goes back before the chain information is
    // freed.
    chainInfo->records[0]->objectParams = params;
    DiskChainFreeInfo(chainInfo);
    return error;
  }
};

TEST_F(OffloadOpenTest, OffloadedParentOpensBesideTheDiskAndClosesWithIt) {
  Link("off.sprx", 'o', 0x50, DESCRIPTOR_NO_PARENT_CID, "");
  Link("main.sprx", 'm', 0x60, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       Ddb("offloadedParent", Path("off.sprx")));
  KestorHandle *handle = nullptr;
  ASSERT_EQ(OpenOffload("main.sprx", &handle), KESTOR_SUCCESS);
  // Kept apart because handle cannot be read after the close.
  KestorHandle *offloaded = handle->offloadedParent;
  ASSERT_NE(offloaded, nullptr);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(offloaded), KESTOR_INVAL);  // no longer open

  // Without "offloadedParent" there is nothing to open; a disk of another back end never asks.
  Link("plain.sprx", 'p', 0x70, DESCRIPTOR_NO_PARENT_CID, "");
  ASSERT_EQ(OpenOffload("plain.sprx", &handle), KESTOR_SUCCESS);
  EXPECT_EQ(handle->offloadedParent, nullptr);
  EXPECT_TRUE(LogLines_Mention("KESTOR-LIB_OFFLOADSPRX : KestorOpenOffloadSPRX: No offload file "
                               "present for SPRX: " + Path("plain.sprx") + "\n"));
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
}

TEST_F(OffloadOpenTest, OffloadedParentMustMatchTheCapacityAndNotLoop) {
  // 32 sectors, against the 16 of a disk made by Link.
  WriteFlat("w.img", 'w', 32);
  DescriptorSpec wide;
  wide.extents = "RW 32 FLAT \"w.img\" 0\n";
  WriteDescriptor("wide.sprx", wide);
  Link("main.sprx", 'm', 0x60, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       Ddb("offloadedParent", Path("wide.sprx")));
  KestorHandle *handle = nullptr;
  // The main disk survives the failed offload: no parent is attached and its handle still closes
  // normally.
  EXPECT_EQ(OpenOffload("main.sprx", &handle), KESTOR_INVAL);
  EXPECT_EQ(handle->offloadedParent, nullptr);
  EXPECT_TRUE(LogLines_Mention("Offloaded SPRX's capacity (32) doesn't match with Main SPRX's "
                               "capacity (16).\n"));
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  // A disk that names itself as its offloaded parent.
  Link("loop.sprx", 'l', 0x61, DESCRIPTOR_NO_PARENT_CID, "", "FLAT",
       Ddb("offloadedParent", Path("loop.sprx")));
  // One step is enough to close this circle, so the check must cover the starting disk itself.
  EXPECT_EQ(OpenOffload("loop.sprx", &handle), KESTOR_INVALIDCHAIN);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
}

}  // namespace
