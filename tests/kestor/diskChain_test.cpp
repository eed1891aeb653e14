/* Chains: opening links down to the base (content IDs, alternate parent IDs, cycles, the flags
 * of each link), which link answers each sector, zero writes, the chain's disk data base, new
 * content IDs and joining chains. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diskSupport.h"
#include "kestor/diskChain.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorZeroBuffer.h"

namespace {

constexpr uint32_t kParents = DISKCHAIN_OPEN_PARENTS;

// Tests open chains through Open, which records them in open_, so a test that stops early at a
// failed ASSERT still has its chains closed by TearDown.
class DiskChainTest : public DiskTest {
 protected:
  void TearDown() override {
    // The chains are closed before the base class tears down, and a failing close fails the test.
    for (DiskChain *chain : open_) {
      EXPECT_EQ(DiskChainClose(chain), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  // Only a chain that opened is recorded; after a failed open there is nothing for TearDown to
  // close.
  KestorError Open(const std::string &name, uint32_t flags, DiskChain **chain) {
    KestorError error =
        DiskChainOpen(Path(name).c_str(), flags, sizeof(DiskChainCallerHead), nullptr, chain);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*chain);
    }
    return error;
  }
  // The chain leaves open_ first, otherwise TearDown would close it a second time. A test calls
  // this when it needs the chain closed before it goes on, for example to open the same file
  // again.
  void Close(DiskChain *chain) {
    std::erase(open_, chain);
    EXPECT_EQ(DiskChainClose(chain), KESTOR_SUCCESS);
  }
  // Start and length count sectors of 512 bytes. DiskChainRWv must answer KESTOR_ASYNC even when
  // the transfer later fails; the real result comes from the completion, which has to fire exactly
  // once. The vector, its entry and the completion live on this stack frame, so the wait must end
  // before the return.
  static KestorError Transfer(DiskChain *chain, int64_t start, int64_t sectors, void *buffer,
                              bool read) {
    IOVec vec;
    IOVecEntry entry;
    IOVec_InitSingle(&vec, &entry, start, sectors, 512, buffer, read);
    WaitedCompletion done(vec.numBytes);
    EXPECT_EQ(DiskChainRWv(chain, &vec, &done.record, 0), KESTOR_ASYNC);
    KestorError error = done.Wait();
    EXPECT_EQ(done.calls, 1);
    return error;
  }
  static std::string Read(DiskChain *chain, int64_t start, int64_t sectors) {
    // The '?' filling shows up bytes that the read never wrote; a zeroed buffer would let them
    // pass for sectors that read as zeros.
    std::string buffer(static_cast<size_t>(sectors) * 512, '?');
    EXPECT_EQ(Transfer(chain, start, sectors, buffer.data(), true), KESTOR_SUCCESS);
    return buffer;
  }
  /* top -> middle -> base, the two upper ones partial. */
  void ThreeLinks() {
    // The arguments are the descriptor, the letter of its data file and pattern, its content ID,
    // its parent's content ID and the parent's name. Each parent ID repeats the content ID of the
    // link below (0x30 to 0xb0, 0x70 to 0x30); the base has 0xffffffff and an empty name because
    // it has no parent.
    Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
    Link("middle.sprx", 'm', 0x30, 0xb0, "base.sprx", "SPARSE");
    Link("top.sprx", 't', 0x70, 0x30, "middle.sprx", "SPARSE");
  }
  std::vector<DiskChain *> open_;
};

TEST_F(DiskChainTest, ChainsOfTwoAndThreeLinksOpenToTheBase) {
  PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
  ThreeLinks();
  struct Case {
    const char *top;
    uint32_t flags;
    int32_t links;
    // A chain is complete when its last link has no parent. The base alone is therefore complete
    // even without kParents, while the top alone is not.
    bool complete;
  };
  const Case kCases[] = {
      {"top.sprx", kParents, 3, true},
      {"middle.sprx", kParents, 2, true},
      {"top.sprx", 0, 1, false},
      {"base.sprx", 0, 1, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.top) + " " + std::to_string(c.flags));
    DiskChain *chain = nullptr;
    ASSERT_EQ(Open(c.top, c.flags | OPEN_RDONLY, &chain), KESTOR_SUCCESS);
    DiskChainInfo *info = nullptr;
    ASSERT_EQ(DiskChainGetInfo(chain, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->count, c.links);
    EXPECT_EQ(chain->complete, c.complete);
    EXPECT_EQ(chain->capacity, 16u);
    // The last record belongs to the lowest open link. Its name is a full path, so the length of
    // the directory prefix is cut off before comparing.
    EXPECT_EQ(std::string(info->records[c.links - 1]->fileName).substr(Path("").size()),
              c.links == 1 ? c.top : "base.sprx");
    DiskChainFreeInfo(info);
    Close(chain);
  }
}

TEST_F(DiskChainTest, BrokenChainsAreRefused) {
  struct Case {
    const char *what;
    // An empty hint makes the base a true bottom link. The cycle case names the child here, so
    // that the two descriptors point at each other.
    const char *baseHint;
    uint32_t childParentCid;
    const char *childHint;
    const char *childDDB;
    KestorError error;
    const char *line;
  };
  // In the self parent case the IDs disagree as well, 0xb0 against the child's own 0x99, yet the
  // expected error is KESTOR_INVALIDDISK and not a mismatch.
  const Case kCases[] = {
      {"content ID mismatch", "", 0x99, "base.sprx", "", KESTOR_CID_MISMATCH,
       "Content ID mismatch"},
      {"alternate parent ID", "", 0x99, "base.sprx", "ddb.alternateParentCID = \"b0\"\n",
       KESTOR_SUCCESS, "butparentCID == alternateParentCID"},
      {"missing parent", "", 0xb0, "absent.sprx", "", KESTOR_OPENPARENT,
       "Failed to open parent"},
      {"self parent", "", 0xb0, "child.sprx", "", KESTOR_INVALIDDISK,
       "points to itself as parent"},
      {"cycle", "child.sprx", 0xb0, "base.sprx", "", KESTOR_INVALIDDISK, "failed to open"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Lines logged by an earlier case must not satisfy this one's check.
    LogLines_Clear();
    // A base with a hint gets 0x99 as its parent ID, which is the child's content ID. The cycle
    // thus has matching IDs throughout and can fail only for being a cycle.
    Link("base.sprx", 'b', 0xb0, std::string(c.baseHint).empty() ? 0xffffffff : 0x99, c.baseHint);
    Link("child.sprx", 'c', 0x99, c.childParentCid, c.childHint, "FLAT", c.childDDB);
    DiskChain *chain = nullptr;
    // The child is opened writable, since accepting the alternate ID also rewrites its descriptor.
    EXPECT_EQ(Open("child.sprx", kParents | OPEN_LOCK, &chain), c.error);
    EXPECT_TRUE(LogLines_Mention(c.line));
    if (c.error == KESTOR_SUCCESS) {
      Close(chain);
      // The stored parent ID was 0x99 and the base has 0xb0. The alternate ID \"b0\" matched, so
      // it has become the parentCID, written as eight hex digits.
      EXPECT_EQ(StoredHeader("child.sprx", "parentCID"), "000000b0");
    } else {
      EXPECT_EQ(chain, nullptr);
    }
  }
}

TEST_F(DiskChainTest, ThreeLinkChainsFailAsAWholeAndCloseWhatTheyOpened) {
  struct Case {
    const char *what;
    uint32_t middleParentCid;
    const char *baseHint;
    KestorError error;
  };
  const Case kCases[] = {
      {"middle does not match the base", 0x99, "", KESTOR_CID_MISMATCH},
      {"the base points back at the top", 0xb0, "top.sprx", KESTOR_INVALIDDISK},
      {"the base points back at the middle", 0xb0, "middle.sprx", KESTOR_INVALIDDISK},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // A base that points back carries 0x70, the top's content ID. That fits the case naming the
    // top; in the case naming the middle, whose ID is 0x30, the IDs differ, and the loop is still
    // what gets reported.
    Link("base.sprx", 'b', 0xb0, std::string(c.baseHint).empty() ? 0xffffffff : 0x70,
         c.baseHint);
    Link("middle.sprx", 'm', 0x30, c.middleParentCid, "base.sprx");
    Link("top.sprx", 't', 0x70, 0x30, "middle.sprx");
    DiskChain *chain = nullptr;
    EXPECT_EQ(Open("top.sprx", kParents | OPEN_LOCK, &chain), c.error);
    EXPECT_EQ(chain, nullptr);
    /* Every link was closed: each opens again, writable and locked. */
    ASSERT_EQ(Open("base.sprx", OPEN_LOCK, &chain), KESTOR_SUCCESS);
    Close(chain);
    ASSERT_EQ(Open("middle.sprx", OPEN_LOCK, &chain), KESTOR_SUCCESS);
    Close(chain);
  }
}

TEST_F(DiskChainTest, ParentsOpenReadOnlyUnlessTheFlagsSayOtherwise) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
  Link("middle.sprx", 'm', 0x30, 0xb0, "base.sprx");
  Link("top.sprx", 't', 0x70, 0x30, "middle.sprx");
  struct Case {
    uint32_t flags;
    KestorError error;
    uint32_t middle; /* OPEN_RDONLY of the middle link */
    uint32_t base;
  };
  // By default both parents are read-only. DISKCHAIN_OPEN_WRITABLE_PARENT lifts that for the
  // immediate parent alone, the 0x40 rows for both parents. The two together are refused, and so
  // is a writable parent below a read-only top.
  const Case kCases[] = {
      {kParents | OPEN_LOCK, KESTOR_SUCCESS, OPEN_RDONLY, OPEN_RDONLY},
      {kParents | OPEN_LOCK | 0x40, KESTOR_SUCCESS, 0, 0},
      {kParents | OPEN_LOCK | DISKCHAIN_OPEN_WRITABLE_PARENT, KESTOR_SUCCESS, 0, OPEN_RDONLY},
      {kParents | OPEN_LOCK | DISKCHAIN_OPEN_WRITABLE_PARENT | 0x40, KESTOR_INVAL, 0, 0},
      {kParents | OPEN_RDONLY | DISKCHAIN_OPEN_WRITABLE_PARENT, KESTOR_INVAL, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.flags);
    DiskChain *chain = nullptr;
    // This has to be an ASSERT: if a chain expected to open did not, the code below would follow a
    // null pointer.
    ASSERT_EQ(Open("top.sprx", c.flags, &chain), c.error);
    if (c.error != KESTOR_SUCCESS) {
      continue;
    }
    DiskChainNode *top = chain->links;
    // The top link keeps the caller's flags unchanged; only the parents' flags are adjusted.
    EXPECT_EQ(top->link->openFlags, c.flags);
    EXPECT_EQ(top->next->link->openFlags & OPEN_RDONLY, c.middle);
    EXPECT_EQ(top->next->next->link->openFlags & OPEN_RDONLY, c.base);
    // The links form a list joined in both directions, from the top down through next and back up
    // through previous.
    EXPECT_EQ(top->next->next->previous, top->next);
    Close(chain);
  }
}

TEST_F(DiskChainTest, AReadFallsThroughToTheFirstLinkThatHoldsEachSector) {
  ThreeLinks();
  // Sector 1 is held by both upper links, and the top must win. Sectors 2 and 3 come from the
  // middle, and from 4 on the flat base answers, as it holds everything.
  PartialExtents::Install({{'t', {0, 1}}, {'m', {1, 2, 3}}}, EXTENT_RANGE_PARENT_MAY_HOLD);
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_RDONLY, &chain), KESTOR_SUCCESS);
  EXPECT_EQ(Read(chain, 0, 16), Pattern('t', 0, 2) + Pattern('m', 2, 2) + Pattern('b', 4, 12));
  // This read starts inside the middle's part and crosses into the base's, so the split must work
  // on disk sectors and not on offsets into the request.
  EXPECT_EQ(Read(chain, 3, 2), SectorPattern('m', 3) + SectorPattern('b', 4));
}

TEST_F(DiskChainTest, ModeTwoAndTheBottomLinkReadZeros) {
  // The base is sparse too, so that it can lack sectors; a flat base would answer every one with
  // data.
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "", "SPARSE");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "SPARSE");
  struct Case {
    uint32_t mode;
    const char *open;
  };
  const Case kCases[] = {
      {EXTENT_RANGE_NOT_HELD, "top.sprx"},          // the parent is never asked
      {EXTENT_RANGE_PARENT_MAY_HOLD, "base.sprx"},  // nothing below the bottom
      {EXTENT_RANGE_PARENT_MAY_HOLD, "top.sprx"},   // the base holds nothing either
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.open) + " " + std::to_string(c.mode));
    // Both links hold sector 0 alone. Of the four sectors read, the first shows the opened link's
    // own pattern and the other three must be zeros.
    PartialExtents::Install({{'t', {0}}, {'b', {0}}}, c.mode);
    DiskChain *chain = nullptr;
    ASSERT_EQ(Open(c.open, kParents | OPEN_RDONLY, &chain), KESTOR_SUCCESS);
    std::string got = Read(chain, 0, 4);
    EXPECT_EQ(got.substr(0, 512), SectorPattern(std::string(c.open) == "top.sprx" ? 't' : 'b', 0));
    EXPECT_EQ(got.substr(512), std::string(3 * 512, '\0'));
    Close(chain);
  }
}

TEST_F(DiskChainTest, ZerosAreStoredOnlyWhereAParentWouldShowThrough) {
  struct Case {
    const char *open;
    bool marker; /* the zero marker instead of a zeroed buffer */
    bool stored;
  };
  const Case kCases[] = {
      {"base.sprx", false, false},
      {"base.sprx", true, false},
      {"top.sprx", false, true},
      {"top.sprx", true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.open) + (c.marker ? " marker" : " buffer"));
    // The links are made anew for each case, so that zeros stored by one do not show up in the
    // next.
    Link("base.sprx", 'b', 0xb0, 0xffffffff, "", "SPARSE");
    Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "SPARSE");
    PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
    DiskChain *chain = nullptr;
    ASSERT_EQ(Open(c.open, kParents | OPEN_LOCK | 0x200, &chain), KESTOR_SUCCESS);
    std::string zeros(8 * 512, '\0');
    IOVec vec;
    IOVecEntry entry;
    IOVec_InitSingle(&vec, &entry, 2, 8, 512, zeros.data(), false);
    // The vector refers to this entry, so changing it after the setup changes the request. Its
    // byte count stays 8 * 512 although the marker entry has length 0.
    if (c.marker) {
      entry = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
    }
    WaitedCompletion done(vec.numBytes);
    EXPECT_EQ(DiskChainRWv(chain, &vec, &done.record, 0), KESTOR_ASYNC);
    EXPECT_EQ(done.Wait(), KESTOR_SUCCESS);
    const char *file = std::string(c.open) == "top.sprx" ? "t.img" : "b.img";
    char tag = file[0];
    // The file keeps its pattern when the zeros are dropped: a bottom link's missing sectors read
    // as zeros anyway. Over a parent, sectors 2 to 9 must really be written, or the base's data
    // would still be read there.
    std::string expected = Pattern(tag, 0, 16);
    if (c.stored) {
      expected.replace(2 * 512, 8 * 512, zeros);
      EXPECT_EQ(Read(chain, 2, 8), zeros);  // held now: the base's data stays hidden
    }
    EXPECT_EQ(ReadScratch(file), expected);
    // The base's file keeps its pattern in all four cases; when nothing is stored, expected is
    // that same pattern.
    EXPECT_EQ(ReadScratch("b.img"), c.stored ? Pattern('b', 0, 16) : expected);
    Close(chain);
  }
}

TEST_F(DiskChainTest, ZeroWritesOverAParentUseTheSharedZeroBuffer) {
  // A member function of a local struct cannot reach the test's ordinary locals, so the spy
  // reports through statics. They describe the latest call.
  static uint32_t entries;
  static uint64_t first;
  static bool shared;
  struct Spy {
    static KestorError DoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                             KestorCompletion *completion, uint32_t flags) {
      entries = range->numEntries;
      first = range->entries[0].len;
      shared = true;
      for (uint32_t i = 0; i < range->numEntries; i++) {
        shared &= range->entries[i].base == kestorZeroBuffer;
      }
      return PartialExtents::DoRWv(extent, chain, range, completion, flags);
    }
  };
  // A copy of the partial table with only DoRWv replaced. It is static because the extent table
  // keeps a pointer to it.
  static ExtentInterface spying = PartialExtents::table;
  spying.DoRWv = Spy::DoRWv;
  PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
  // This follows Install, so that the spy and not the plain table serves the sparse extents.
  ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &spying);
  WriteScratch("b.img", std::string(9 << 20, 'b'));
  WriteScratch("t.img", std::string(9 << 20, 't'));
  // That makes 10241 sectors. Link builds disks of 16 sectors, so the descriptors are written by
  // hand below.
  const uint64_t sectors = (5 << 20) / 512 + 1;  // 5 MiB and one sector
  for (const char *name : {"base.sprx", "top.sprx"}) {
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentSparse";
    spec.cid = std::string(name) == "top.sprx" ? 0x70 : 0xb0;
    spec.parentCid = std::string(name) == "top.sprx" ? 0xb0 : 0xffffffff;
    spec.parentHint = std::string(name) == "top.sprx" ? "base.sprx" : "";
    spec.extents = "RW " + std::to_string(sectors) + " SPARSE \"" + name[0] + ".img\"\n";
    WriteDescriptor(name, spec);
  }
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_LOCK | 0x200, &chain), KESTOR_SUCCESS);
  IOVec vec;
  IOVecEntry entry = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  IOVec_InitSingle(&vec, &entry, 0, static_cast<int64_t>(sectors), 512, nullptr, false);
  // The setup was given a null buffer, so the marker is put into the entry once more.
  entry = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  WaitedCompletion done(vec.numBytes);
  EXPECT_EQ(DiskChainRWv(chain, &vec, &done.record, 0), KESTOR_ASYNC);
  EXPECT_EQ(done.Wait(), KESTOR_SUCCESS);
  // The request of 5 MiB + 512 bytes becomes three entries. The odd part goes into the first, 1
  // MiB + 512 bytes, and the other two cover the remaining 4 MiB. Every entry points at the same
  // zero buffer, so no memory of the request's size is needed.
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(first, (1u << 20) + 512);
  EXPECT_TRUE(shared);
}

TEST_F(DiskChainTest, TheDataBaseIsReadDownTheChainAndWrittenToTheTop) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "", "FLAT",
       "ddb.shared = \"base\"\nddb.KMFilters = \"base\"\nddb.only = \"base\"\n");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "FLAT", "ddb.shared = \"top\"\n");
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_LOCK, &chain), KESTOR_SUCCESS);
  struct Case {
    const char *key;
    const char *value;
  };
  const Case kCases[] = {
      {"shared", "top"},
      {"only", "base"},
      {"KMFilters", nullptr},  // link-local: the top's answer alone
      {"absent", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.key);
    char *value = nullptr;
    // A key that is found nowhere is no error: the call succeeds and gives null. A value that is
    // found belongs to the caller, and free accepts the null too.
    EXPECT_EQ(DiskChainDBGet(chain, c.key, true, &value), KESTOR_SUCCESS);
    EXPECT_EQ(value == nullptr ? std::string("(null)") : std::string(value),
              c.value == nullptr ? "(null)" : c.value);
    free(value);
  }
  // Setting a key that so far came from the base creates it in the top, where it hides the base's
  // value; the base's descriptor stays as it was.
  EXPECT_EQ(DiskChainDBSet(chain, "only", "top", true, false), KESTOR_SUCCESS);
  EXPECT_EQ(StoredKey("top.sprx", "only"), "top");
  EXPECT_EQ(StoredKey("base.sprx", "only"), "base");
}

TEST_F(DiskChainTest, AChainWithoutItsParentsAnswersOnlyForSomeKeys) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx");
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", OPEN_LOCK, &chain), KESTOR_SUCCESS);
  ASSERT_FALSE(chain->complete);
  char *value = nullptr;
  // With true the search would have to go on into the parents, which are not open, so the answer
  // is unknown. With false the top alone is asked, and a missing key is simply null.
  EXPECT_EQ(DiskChainDBGet(chain, "absent", true, &value), KESTOR_PARTIALCHAIN);
  EXPECT_EQ(DiskChainDBGet(chain, "absent", false, &value), KESTOR_SUCCESS);
  // This key gets a definite answer without the parents, here that it is not set.
  EXPECT_EQ(DiskChainDBGet(chain, "longContentID", true, &value), KESTOR_SUCCESS);
  EXPECT_EQ(value, nullptr);
  // The same division holds for writing: \"grain\" is accepted on the incomplete chain, \"color\"
  // only when the fourth argument is false.
  EXPECT_EQ(DiskChainDBSet(chain, "grain", "128", true, false), KESTOR_SUCCESS);
  EXPECT_EQ(DiskChainDBSet(chain, "color", "red", true, false), KESTOR_PARTIALCHAIN);
  EXPECT_EQ(DiskChainDBSet(chain, "color", "red", false, false), KESTOR_SUCCESS);
  /* The parents' keys cannot be gathered from a chain that lacks them. */
  EXPECT_EQ(DiskChainRekey(chain, nullptr, nullptr), KESTOR_PARTIALCHAIN);
}

TEST_F(DiskChainTest, UpdateContentIdGivesTheTopANewIdAndEndsAResumePoint) {
  Link("top.sprx", 't', 0x70, 0xffffffff, "", "FLAT",
       "ddb.resumeConsolidateSector = \"12\"\n");
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_LOCK, &chain), KESTOR_SUCCESS);
  ASSERT_EQ(DiskChainUpdateContentID(chain), KESTOR_SUCCESS);
  std::string cid = StoredHeader("top.sprx", "CID");
  EXPECT_NE(cid, "00000070");
  // The long ID has 32 hex digits, and the last eight, from position 24, repeat the new content
  // ID. The two must change together.
  EXPECT_EQ(StoredKey("top.sprx", "longContentID").substr(24), cid);
  EXPECT_EQ(StoredKey("top.sprx", "resumeConsolidateSector"), "0");
  // Starting from 1 proves that the call wrote the 0.
  uint64_t sector = 1;
  DiskLinkGetResumeSector(DiskChainTopLink(chain), &sector);
  EXPECT_EQ(sector, 0u);
  EXPECT_TRUE(LogLines_Mention("KESTOR-CHAIN : DiskChainUpdateContentID: old=0x70, new=0x"));
}

TEST(LongContentIdTest, IsThirtyTwoLowercaseHexDigitsEndingInTheSeed) {
  char *one = KestorGenerateLongContentID(0xabc);
  char *two = KestorGenerateLongContentID(0xabc);
  std::string text = one;
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The seed is padded to eight digits. Two calls with one seed still differ, so the 24 digits
  // before it must vary from call to call.
  EXPECT_EQ(text.substr(24), "00000abc");
  EXPECT_NE(text, std::string(two));
  free(one);
  free(two);
}

TEST_F(DiskChainTest, AttachJoinsAParentChainBelowAChild) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx");
  DiskChain *child = nullptr;
  DiskChain *parent = nullptr;
  ASSERT_EQ(Open("top.sprx", OPEN_RDONLY, &child), KESTOR_SUCCESS);
  ASSERT_EQ(Open("base.sprx", OPEN_RDONLY, &parent), KESTOR_SUCCESS);
  // After the join the parent's links belong to the child chain and are closed with it; leaving
  // the parent in open_ would close them twice.
  std::erase(open_, parent);
  ASSERT_EQ(DiskChainAttach(parent, child), KESTOR_SUCCESS);
  EXPECT_TRUE(child->complete);
  EXPECT_EQ(std::string(DiskChainBottomLink(child)->descriptor->fileName), Path("base.sprx"));
  EXPECT_EQ(Read(child, 0, 2), Pattern('t', 0, 2));
}

TEST_F(DiskChainTest, OperationsOfOneLinkRefuseLongerChains) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx");
  DiskChain *chain = nullptr;
  // With kParents the chain has two links, which is what the three calls must refuse; the same
  // file opened without it is a chain of one.
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_RDONLY, &chain), KESTOR_SUCCESS);
  EXPECT_EQ(chain->interface->NativeClone(chain, nullptr, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_EQ(chain->interface->NativeSnap(chain, nullptr, nullptr, nullptr), KESTOR_INVAL);
  EXPECT_EQ(chain->interface->SetChangeTrackPath(chain, 2, nullptr), KESTOR_INVAL);
}

TEST_F(DiskChainTest, KeysOfEveryLinkAreListedTopFirstAndWorkWithoutAnyFinishesAtOnce) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "", "FLAT", "ddb.shared = \"base\"\n");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "FLAT", "ddb.shared = \"top\"\n");
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_RDONLY, &chain), KESTOR_SUCCESS);
  char **keys = chain->interface->DBListKeys(chain);
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> names;
  // The list ends with a null pointer, and both the strings and the array are the caller's to
  // free. A key present in two links is listed twice, since the links' lists are joined without
  // removing duplicates.
  for (char **key = keys; *key != nullptr; key++) {
    names.push_back(*key);
    free(*key);
  }
  free(keys);
  EXPECT_EQ(names, (std::vector<std::string>{"adapterType", "encoding", "shared", "adapterType",
                                             "encoding", "shared"}));

  uint32_t percent = 99;
  EXPECT_EQ(chain->interface->GetFragmentation(chain, &percent), KESTOR_SUCCESS);
  EXPECT_EQ(percent, 0u);
  // It starts as success, so finding KESTOR_RDONLY right after the call proves that the callback
  // ran before the return, even though the call answers KESTOR_ASYNC.
  KestorError done = KESTOR_SUCCESS;
  EXPECT_EQ(DiskChainDefragment(chain, nullptr, nullptr, KestorStoreResult, &done, nullptr),
            KESTOR_ASYNC);
  EXPECT_EQ(done, KESTOR_RDONLY);
}

TEST_F(DiskChainTest, WritesLandInTheTopLinkOnly) {
  Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
  Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "SPARSE");
  PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD);
  DiskChain *chain = nullptr;
  ASSERT_EQ(Open("top.sprx", kParents | OPEN_LOCK, &chain), KESTOR_SUCCESS);
  std::string data = Pattern('w', 0, 3);
  ASSERT_EQ(Transfer(chain, 5, 3, data.data(), false), KESTOR_SUCCESS);
  // Sectors 4 and 8, on either side of the write to 5 through 7, still come from the base: the
  // write must not claim its neighbours for the top.
  EXPECT_EQ(Read(chain, 4, 5), SectorPattern('b', 4) + data + SectorPattern('b', 8));
  EXPECT_EQ(ReadScratch("b.img"), Pattern('b', 0, 16));
  Close(chain);
  EXPECT_NE(StoredHeader("top.sprx", "CID"), "00000070");  // the first write's new ID
}

}  // namespace
