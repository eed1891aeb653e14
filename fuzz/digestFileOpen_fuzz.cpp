/*
 * A digest disk whose metadata (header, journal and hash bitmaps) is made of the input, opened
 * as the digest of a flat data disk. A read-only open never changes the digest disk. After a
 * writable open that keeps the digest, the header on the disk is sound for the data disk and its
 * journal is empty: every entry was processed or the digest was made again.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "kestor/digestFileInt.h"
#include "kestor/kestor.h"
#include "kestor/kestorSpace.h"

namespace {

constexpr uint64_t kDataSectors = 65536;
constexpr uint64_t kDigestSectors = 2048;
constexpr uint32_t kCid = 0x1234abcd;
constexpr size_t kMaxInput = 64 * 1024;

std::string dir;
std::string digestImage;

std::string FlatDescriptor(uint32_t cid, uint64_t sectors, const char *image,
                           const char *ddb) {
  char head[128];
  snprintf(head, sizeof head, "CID=%08x\nparentCID=ffffffff\n", cid);
  return "# Disk DescriptorFile\nversion=1\n" + std::string(head) +
         "createType=\"monolithicFlat\"\n\n# Extent description\nRW " + std::to_string(sectors) +
         " FLAT \"" + image + "\" 0\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n" +
         ddb;
}

void Write(const std::string &name, const std::string &bytes) {
  FuzzScratch_WriteFile(FuzzScratch_Get().host + "/" + name, bytes.data(), bytes.size());
}

bool Setup() {
  if (!ObjLib_Init() || !Kestor_InitLibrary()) {
    abort();
  }
  dir = FuzzScratch_Get().win;
  digestImage = FuzzScratch_Get().host + "/digest.img";
  Write("data.img", std::string(kDataSectors * 512, '\0'));
  Write("data.sprx", FlatDescriptor(kCid, kDataSectors, "data.img",
                                    "ddb.digestType = \"file\"\n"
                                    "ddb.digestFilename = \"digest.sprx\"\n"));
  Write("digest.sprx", FlatDescriptor(7, kDigestSectors, "digest.img",
                                      "ddb.isDigest = \"true\"\n"));
  return true;
}

/* Opens and closes the data disk; true when its digest was open. */
bool OpenData(uint32_t flags) {
  KestorHandle *handle = nullptr;
  std::string path = dir + "\\data.sprx";
  if (Kestor_OpenByPath(path.c_str(), flags, 0, &handle) != KESTOR_SUCCESS) {
    abort();  // a digest never stops its disk from opening
  }
  bool digest = Kestor_HasDigestHandle(handle);
  if (Kestor_CloseHandle(handle) != KESTOR_SUCCESS) {
    abort();
  }
  return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  std::string image(kDigestSectors * 512, '\0');
  memcpy(image.data(), data, size < kMaxInput ? size : kMaxInput);
  FuzzScratch_WriteFile(digestImage, image.data(), image.size());

  OpenData(OPEN_LOCK | OPEN_RDONLY);
  if (FuzzExtent_ReadFile(digestImage) != image) {
    abort();  // read-only leaves the digest as it was
  }
  if (!OpenData(OPEN_LOCK)) {
    return 0;
  }
  std::string after = FuzzExtent_ReadFile(digestImage);
  DigestHeader header;
  memcpy(&header, after.data(), sizeof header);
  if (!DigestHeader_IsSound(&header, kDataSectors, kCid, kDigestSectors, "fuzz")) {
    abort();
  }
  const uint8_t *journal =
      reinterpret_cast<const uint8_t *>(after.data()) + header.journalBitmapStart * 512;
  for (uint32_t entry = 0; entry < header.numJournalEntries; entry++) {
    if ((journal[entry / 8] >> (entry % 8) & 1) != 0) {
      abort();  // every journal entry was processed
    }
  }
  return 0;
}
