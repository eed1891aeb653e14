/*
 * Disk tests: a started library over a scratch directory, flat backing files with a pattern
 * that names each sector's file and number, descriptors written as text, and an extent table
 * that holds only the sectors a test gives it (installed in place of the "sparse" table).
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "kestor/diskLink.h"
#include "kestor/extentTables.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/ddb.h"

/* 512 bytes that say which file (tag) and which sector they are. */
inline std::string SectorPattern(char tag, uint64_t sector) {
  char head[32];
  snprintf(head, sizeof head, "%c:%08llu:", tag, static_cast<unsigned long long>(sector));
  std::string out(512, tag);
  memcpy(&out[0], head, strlen(head));
  return out;
}

inline std::string Pattern(char tag, uint64_t start, uint64_t sectors) {
  std::string out;
  for (uint64_t s = 0; s < sectors; s++) {
    out += SectorPattern(tag, start + s);
  }
  return out;
}

struct DescriptorSpec {
  uint32_t cid = 0x1234abcd;
  uint32_t parentCid = 0xffffffff;
  std::string createType = "monolithicFlat";
  std::string extents;    /* extent lines */
  std::string parentHint; /* empty: none */
  std::string ddb;        /* extra "ddb.key = \"value\"" lines */
};

inline std::string DescriptorText(const DescriptorSpec &spec) {
  char ids[64];
  snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", spec.cid, spec.parentCid);
  std::string text = "# Disk DescriptorFile\nversion=1\n" + std::string(ids) + "createType=\"" +
                     spec.createType + "\"\n";
  if (!spec.parentHint.empty()) {
    text += "parentFileNameHint=\"" + spec.parentHint + "\"\n";
  }
  return text + "\n# Extent description\n" + spec.extents +
         "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n" + spec.ddb;
}

/*
 * The "sparse" stand-in: a flat extent whose line names a file without an offset, holding only
 * the sectors in `held` under the first letter of its file's name (extent-relative). Others are
 * handed
 * back with `missingMode`; what is written to the file becomes held. Ranges go back in runs of
 * one mode.
 */
struct PartialExtents {
  static inline std::mutex mutex;
  static inline std::map<char, std::set<uint64_t>> held;
  static inline uint32_t missingMode = EXTENT_RANGE_PARENT_MAY_HOLD;

  /* The first letter of the file's name as the extent line writes it. */
  static char Tag(ExtentHeader *extent) {
    char *name = extent->interface->ComposeFileName(extent);
    const char *base = strrchr(name, '\\');
    base = base != nullptr ? base + 1 : name;
    char tag = *base == '"' ? base[1] : base[0];
    free(name);
    return tag;
  }
  static bool Held(char tag, uint64_t sector) {
    std::lock_guard<std::mutex> lock(mutex);
    return held[tag].count(sector) != 0;
  }
  static KestorError Open(const ExtentOpenParams *params, const char *text, const char *dir,
                          size_t callerAreaSize, CryptoDataKey *dataKey, ExtentHeader **out) {
    std::string line = std::string(text) + " 0";
    KestorError error =
        FlatExtentInterface.Open(params, line.c_str(), dir, callerAreaSize, dataKey, out);
    if (error == KESTOR_SUCCESS) {
      (*out)->interface = ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
    }
    return error;
  }
  static KestorError RWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                         KestorCompletion *completion, const DiskChainHook *hook,
                         uint32_t flags) {
    char tag = Tag(extent);
    while (range->numSectors > 0) {
      uint64_t start = static_cast<uint64_t>(range->startSector);
      bool first = Held(tag, start);
      int64_t run = 1;
      while (run < range->numSectors && Held(tag, start + run) == first) {
        run++;
      }
      IOVec *piece = run == range->numSectors ? range : IOVec_SplitOff(range, run, 512);
      DiskLinkParentRWv(link, chain, extent, piece, completion,
                        first ? EXTENT_RANGE_HELD : missingMode, hook, flags);
      if (piece == range) {
        return KESTOR_ASYNC;
      }
    }
    IOVec_Release(range);
    return KESTOR_ASYNC;
  }
  /* What reaches the file becomes held. */
  static KestorError DoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                           KestorCompletion *completion, uint32_t flags) {
    if (!range->read) {
      char tag = Tag(extent);
      std::lock_guard<std::mutex> lock(mutex);
      for (int64_t s = 0; s < range->numSectors; s++) {
        held[tag].insert(static_cast<uint64_t>(range->startSector + s));
      }
    }
    return FlatExtentInterface.DoRWv(extent, chain, range, completion, flags);
  }
  static inline ExtentInterface table = [] {
    ExtentInterface t = FlatExtentInterface;
    t.name = "partial";
    t.Open = Open;
    t.RWv = RWv;
    t.DoRWv = DoRWv;
    return t;
  }();

  static void Install(std::map<char, std::set<uint64_t>> sectors, uint32_t mode) {
    held = std::move(sectors);
    missingMode = mode;
    ExtentTableSetForTest(EXTENT_TYPE_SPARSE, &table);
  }
  static void Remove() { ExtentTableSetForTest(EXTENT_TYPE_SPARSE, nullptr); }
};

class DiskTest : public ExtentTest {
 protected:
  void SetUp() override {
    ExtentTest::SetUp();
    ASSERT_TRUE(Kestor_InitLibrary());
  }
  void TearDown() override {
    PartialExtents::Remove();
    Kestor_Exit();
    ExtentTest::TearDown();
  }
  std::string Path(const std::string &name) const { return WinScratch() + "\\" + name; }
  /* The scratch directory's file names, sorted. */
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(Scratch())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void WriteFlat(const std::string &name, char tag, uint64_t sectors) const {
    WriteScratch(name, Pattern(tag, 0, sectors));
  }
  void WriteDescriptor(const std::string &name, const DescriptorSpec &spec) const {
    WriteScratch(name, DescriptorText(spec));
  }
  /* name over file (tag) of 16 sectors, with a parent hint and the IDs given. */
  void Link(const std::string &name, char tag, uint32_t cid, uint32_t parentCid,
            const std::string &parent, const std::string &keyword = "FLAT",
            const std::string &ddb = "") {
    WriteFlat(std::string(1, tag) + ".img", tag, 16);
    DescriptorSpec spec;
    spec.cid = cid;
    spec.parentCid = parentCid;
    spec.createType = keyword == "FLAT" ? "monolithicFlat" : "twoGbMaxExtentSparse";
    spec.extents = "RW 16 " + keyword + " \"" + std::string(1, tag) + ".img\"" +
                   (keyword == "FLAT" ? " 0" : "") + "\n";
    spec.parentHint = parent;
    spec.ddb = ddb;
    WriteDescriptor(name, spec);
  }
  /* The stored descriptor's DDB value, "(absent)" when it has none. */
  std::string StoredKey(const std::string &name, const std::string &key) const {
    std::string text = ReadScratch(name);
    std::string marker = "ddb." + key + " = \"";
    size_t at = text.find(marker);
    if (at == std::string::npos) {
      return "(absent)";
    }
    at += marker.size();
    return text.substr(at, text.find('"', at) - at);
  }
  /* The stored descriptor's header value ("CID", "parentCID"). */
  std::string StoredHeader(const std::string &name, const std::string &key) const {
    std::string text = ReadScratch(name);
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
      return "(absent)";
    }
    at += key.size() + 2;
    return text.substr(at, text.find_first_of("\r\n", at) - at);
  }
};

/* Disk tests that open disks by name: every handle still open at the end must close. */
class OpenDiskTest : public DiskTest {
 protected:
  void TearDown() override {
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  KestorError TryOpen(const std::string &name, uint32_t flags, KestorHandle **handle) {
    KestorError error = Kestor_OpenByPath(Path(name).c_str(), flags, 0, handle);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*handle);
    }
    return error;
  }
  KestorHandle *Open(const std::string &name, uint32_t flags = OPEN_LOCK) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(TryOpen(name, flags, &handle), KESTOR_SUCCESS);
    return handle;
  }
  void Close(KestorHandle *handle) {
    std::erase(open_, handle);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  std::vector<KestorHandle *> open_;
};

/* Disk tests that open links by name: every link still open at the end must close. */
class OpenLinkTest : public DiskTest {
 protected:
  void TearDown() override {
    for (DiskLink *link : open_) {
      EXPECT_EQ(DiskLinkClose(link), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  DiskLink *Open(const std::string &name, uint32_t flags = OPEN_LOCK) {
    DiskLink *link = nullptr;
    EXPECT_EQ(DiskLinkOpen(Path(name).c_str(), flags, 16, nullptr, nullptr, &link),
              KESTOR_SUCCESS);
    if (link != nullptr) {
      open_.push_back(link);
    }
    return link;
  }
  void Close(DiskLink *link) {
    std::erase(open_, link);
    EXPECT_EQ(DiskLinkClose(link), KESTOR_SUCCESS);
  }
  std::vector<DiskLink *> open_;
};
