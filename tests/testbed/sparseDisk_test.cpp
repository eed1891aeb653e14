/* The testbed's sparse disk writer and reader against the disk library: files the testbed wrote
 * are read through the sparse extent, files the extent wrote are read by the testbed, and every
 * header field the extent stores is checked against the testbed's reading of it. */
#include "testbed/sparseDisk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestor/sparseExtentSupport.h"
#include "kestor/extentCheck.h"
#include "kestor/kestorOpenFlags.h"

namespace {

// The last grain starts at sector 23 * 128 = 2944 and holds 56 sectors.
constexpr uint64_t kSectors = 3000; /* 23 grains of 128 and a partial one */

/* Disk content of 24 grains: four with data (the last one partial), twenty of zeros. */
std::string Content() {
  // The filled ranges fall in grains 0, 2 (sectors 300 to 339 lie within 256 to 383), 5 (640 = 5 *
  // 128) and 23. The tests below count on these 4 data grains and 20 zero ones, so a change here
  // has to change their numbers too.
  std::string content(kSectors * 512, '\0');
  content.replace(0, 128 * 512, Pattern(128 * 512, 1));
  content.replace(300 * 512, 40 * 512, Pattern(40 * 512, 2));
  content.replace(640 * 512, 512, Pattern(512, 3));
  content.replace(2990 * 512, 10 * 512, Pattern(10 * 512, 4));
  return content;
}

class SparseDiskTest : public SparseExtentTest {
 protected:
  // Opens a scratch file read-only, reads it whole, runs the extent's own check on it and closes
  // it, so that the caller can write the same name again for its next case. Unless a line is
  // passed, the file is given by its name in quotes.
  std::string ReadAll(const std::string &name, const std::string &line = "") {
    ExtentHeader *extent = nullptr;
    ExtentOpenParams params = {OPEN_RDONLY, 1, 0, 0, EXTENT_TYPE_SPARSE};
    std::string text = line.empty() ? "\"" + name + "\"" : line;
    EXPECT_EQ(Sparse()->Open(&params, text.c_str(), WinScratch().c_str(), 16, nullptr, &extent),
              KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    // The expectations here do not stop the helper, since gtest's ASSERT macros need a function
    // returning void. A failed open therefore has to leave by hand before extent is used.
    if (extent == nullptr) {
      return "";
    }
    open_.push_back(extent);
    // The length comes from the opened extent, so comparing the result with the content also
    // checks the capacity.
    std::string content = Read(extent, 0, static_cast<int64_t>(extent->params.numSectors));
    ExtentCheckResult *found = nullptr;
    // A null result means that the check found nothing to report.
    EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_SUCCESS);
    EXPECT_EQ(found, nullptr) << ::testing::PrintToString(LogLines_All());
    extent->interface->FreeCheckResult(found);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    return content;
  }
};

TEST_F(SparseDiskTest, FilesOfTheTestbedsWriterReadBackThroughTheExtent) {
  using Testbed::SparseDiskKind;
  struct Case {
    const char *name;
    Testbed::SparseDiskSpec spec;
  };
  const Case kCases[] = {
      {"plain", {}},
      {"zero-grain entries", {.zeroGrainEntries = true}},
      {"embedded descriptor", {.descriptorSectors = 20, .descriptor = "# Disk DescriptorFile\n"}},
      {"grain 16", {.grainSize = 16}},
      {"stream-optimised with a footer", {.kind = SparseDiskKind::StreamOptimized}},
      {"stream-optimised without", {.kind = SparseDiskKind::StreamOptimized, .footer = false}},
      {"legacy", {.kind = SparseDiskKind::Legacy}},
  };
  const std::string content = Content();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = Testbed::WriteSparseDisk(c.spec, content);
    WriteScratch("t.sprx", file);
    EXPECT_EQ(ReadAll("t.sprx"), content);
    // The testbed's reader agrees with its writer.
    Testbed::SparseDiskImage image = Testbed::ReadSparseDisk(file);
    EXPECT_EQ(image.content, content);
    // 24 grains less the 4 with data leave 20, marked as zero entries when the spec asks for it.
    EXPECT_EQ(image.zeroEntries, c.spec.zeroGrainEntries ? 20u : 0u);
  }
}

TEST_F(SparseDiskTest, FilesWrittenHereReadBackThroughTheTestbedWithEveryField) {
  // Header values a row must give. The legacy-only row leaves them zero, since the loop moves on
  // before comparing them.
  struct Expect {
    uint32_t version, flags;
    uint64_t descriptorOffset, descriptorSize, rgdOffset, gdOffset, overhead;
    uint16_t algorithm;
  };
  struct Case {
    const char *name;
    uint32_t kind; /* 1 sparse, 2 legacy, 3 both */
    CreateOptions options;
    Expect expect;
  };
  // The offsets follow from what lies before them. Plain: redundant directory at sector 1, main
  // one five sectors later at 6. A 20-sector descriptor at sector 1 moves them to 1 + 20 = 21 and
  // 26, a legacy header in front to 5 and 10. The stream-optimised row has rgdOffset 0 and the
  // flag 0x2 clear, and its main directory takes sector 1.
  const Case kCases[] = {
      {"plain", 1, {.capacity = kSectors}, {1, 0x3, 0, 0, 1, 6, 128, 0}},
      {"embedded descriptor",
       1,
       {.capacity = kSectors, .descriptorSize = 20},
       {1, 0x3, 1, 20, 21, 26, 128, 0}},
      // Created without the redundant map, which the first writable open adds.
      {"compressed", 1, {.capacity = kSectors, .compress = 1}, {3, 0x10003, 0, 0, 1, 6, 128, 1}},
      {"stream-optimised",
       1,
       {.capacity = kSectors, .markers = true, .compress = 1},
       {3, 0x30001, 0, 0, 0, 1, 128, 1}},
      {"both headers", 3, {.capacity = kSectors}, {1, 0x3, 0, 0, 5, 10, 128, 0}},
      {"legacy only", 2, {.capacity = kSectors}, {}},
  };
  const std::string content = Content();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    KestorError created = c.kind == 1 ? Create("w.sprx", c.options)
                                      : CreateLegacyFile(Path("w.sprx"), c.kind,
                                                         LegacyRootParams(kSectors), kSectors);
    ASSERT_EQ(created, KESTOR_SUCCESS);
    ExtentHeader *extent = MustOpen("w.sprx");
    // Writes whole grains and leaves out those of zeros, so that exactly four get allocated. In
    // the last pass substr cuts the data to the 56 sectors left, which is why the zero string
    // takes its size from data.
    for (uint64_t grain = 0; grain * 128 < kSectors; grain++) {
      std::string data = content.substr(grain * 128 * 512, 128 * 512);
      if (data != std::string(data.size(), '\0')) {
        ASSERT_EQ(Write(extent, static_cast<int64_t>(grain * 128), data), KESTOR_SUCCESS);
      }
    }
    // The bytes are read back after the close, when the header must show no unclean shutdown.
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    Testbed::SparseDiskImage image = Testbed::ReadSparseDisk(ReadScratch("w.sprx"));
    EXPECT_EQ(image.content, content);
    EXPECT_EQ(image.allocatedGrains, 4u);
    EXPECT_EQ(image.legacy, c.kind != 1);
    // Kind 3 passes through both blocks of checks, kind 2 through this one and kind 1 through the
    // one below.
    if (image.legacy) {
      const Testbed::LegacyDiskHeader &l = image.legacyHeader;
      EXPECT_EQ(l.version, 3u);
      EXPECT_EQ(l.flags, 27u);
      EXPECT_EQ(l.numSectors, kSectors);
      EXPECT_EQ(l.grainSize, 128u);
      EXPECT_EQ(l.rootOffset, 4u);
      EXPECT_EQ(l.numRootEntries, 1u);
      // With one head and one sector per track the cylinder count equals the capacity: 3000 * 1 *
      // 1.
      EXPECT_EQ(l.cylinders, kSectors);
      EXPECT_EQ(l.heads, 1u);
      EXPECT_EQ(l.sectors, 1u);
      EXPECT_EQ(l.generation, 0x1234u);
      EXPECT_EQ(l.savedGeneration, 0x1234u);
      EXPECT_EQ(l.name, "nothing");
      EXPECT_EQ(l.description, "nothing");
      EXPECT_EQ(l.driveType, "scsi");
      EXPECT_EQ(l.numDisks, 1u);
      // This geometry is rounded down: 3000 / 1008 gives 2 cylinders, or 2016 sectors. The exact
      // size is in totalCapacity.
      EXPECT_EQ(l.totalCylinders, kSectors / (16 * 63));
      EXPECT_EQ(l.totalHeads, 16u);
      EXPECT_EQ(l.totalSectors, 63u);
      EXPECT_EQ(l.totalCapacity, kSectors);
      EXPECT_EQ(l.singleCOWDiskSize, 0x3FF800u);
      EXPECT_EQ(l.virtualHWVersion, 2u);
      EXPECT_EQ(l.toolsVersion, 5u);
    }
    EXPECT_EQ(image.hasSparseHeader, c.kind != 2);
    if (!image.hasSparseHeader) {
      continue;
    }
    const Testbed::SparseDiskHeader &h = image.header;
    EXPECT_EQ(h.version, c.expect.version);
    EXPECT_EQ(h.flags, c.expect.flags);
    EXPECT_EQ(h.capacity, kSectors);
    EXPECT_EQ(h.grainSize, 128u);
    EXPECT_EQ(h.descriptorOffset, c.expect.descriptorOffset);
    EXPECT_EQ(h.descriptorSize, c.expect.descriptorSize);
    EXPECT_EQ(h.numGTEsPerGT, 512u);
    EXPECT_EQ(h.rgdOffset, c.expect.rgdOffset);
    EXPECT_EQ(h.gdOffset, c.expect.gdOffset);
    EXPECT_EQ(h.overhead, c.expect.overhead);
    EXPECT_EQ(h.uncleanShutdown, 0u);
    EXPECT_EQ(h.newline, std::string("\n \r\n"));
    EXPECT_EQ(h.compressionAlgorithm, c.expect.algorithm);
  }
}

TEST_F(SparseDiskTest, TheTestbedsReaderRefusesFilesOutsideTheFormat) {
  std::string file = Testbed::WriteSparseDisk({}, Content());
  // Pairs of an offset and the value put into the two bytes from there on. Two bytes of 0xFF at 56
  // make a sector number of at least 65535 when the low byte comes first, some 32 MB into a file
  // with 1.5 MB of content.
  const std::vector<std::pair<size_t, uint8_t>> kDamage = {
      {0, 'Y'},    // no magic
      {56, 0xFF},  // the directory far beyond the end
  };
  for (const auto &[offset, byte] : kDamage) {
    SCOPED_TRACE(offset);
    // A fresh copy for each entry, so that the damage does not add up and a refusal has one cause.
    std::string bad = file;
    bad[offset] = static_cast<char>(byte);
    bad[offset + 1] = static_cast<char>(byte);
    EXPECT_THROW(Testbed::ReadSparseDisk(bad), std::runtime_error);
  }
}

}  // namespace
