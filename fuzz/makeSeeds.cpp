/*
 * Writes the fuzz targets' seed inputs that the system's own writers and the testbed's make:
 * `makeSeeds <seeds dir>` (fuzz/seeds from the repository root) writes each input as
 * <seeds dir>/<seed directory>/<name>, in the form its target reads it (a flag byte before a
 * disk, pieces laid over zeros). Inputs made by hand stay as they are.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "encFile/encFile.h"
#include "fuzzKey.h"
#include "fuzzScratch.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcMessage.h"
#include "tests/partition/partitionFixture.h"
#include "testbed/mgmtInventory.h"
#include "testbed/mgmtSoap.h"
#include "testbed/parallelsWriter.h"
#include "testbed/sanLun.h"
#include "testbed/sparseDisk.h"
#include "testbed/vhdWriter.h"
#include "testbed/vhdxWriter.h"

namespace {

namespace fs = std::filesystem;

fs::path gRoot;
int gWritten = 0;

std::string ReadFile(const std::string &hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string &dir, const std::string &name, const std::string &bytes) {
  fs::create_directories(gRoot / dir);
  std::ofstream out(gRoot / dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    std::exit(1);
  }
  gWritten++;
}

/* `count` sectors, each its number's digit (from `first`) and then `fill`. */
std::string Sectors(char fill, uint64_t first, uint64_t count) {
  std::string bytes;
  for (uint64_t s = first; s < first + count; s++) {
    bytes += static_cast<char>('0' + s % 10);
    bytes.append(511, fill);
  }
  return bytes;
}

/* The partition target's input: the flag byte (bit 0: 4096-byte sectors) and every sector. */
std::string PartitionInput(const PartitionFixture::Disk &disk) {
  std::string bytes(1, disk.SectorSize() == 4096 ? '\x01' : '\x00');
  std::string sector(disk.SectorSize(), '\0');
  for (uint64_t lba = 0; lba < disk.Capacity(); lba++) {
    disk.Read(lba, 1, sector.data());
    bytes += sector;
  }
  return bytes;
}

void PartitionSeeds() {
  using namespace PartitionFixture;
  const Guid kData = GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  const Guid kEfi = GuidFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

  Disk mbr(80);
  WriteBootRecord(mbr, 0, {{0x80, 0x07, 2, 10}, {0, 0x0F, 20, 60}}, 0x11223344);
  WriteEbrChain(mbr, 20, {{0, 1, 5, 0x83}, {10, 1, 5, 0x82}, {30, 2, 8, 0x07}});
  Write("partition", "mbr-ebr.bin", PartitionInput(mbr));

  Disk bsd(24);
  WriteBootRecord(bsd, 0, {{0, 0xA5, 4, 20}, {0, 0x83, 1, 3}});
  WriteDisklabel(bsd, 4, {{4, 6, 7}, {4, 12, 1}, {0, 18, 7}});
  Write("partition", "bsd.bin", PartitionInput(bsd));

  /* A hybrid MBR: the protective entry and one partition of the GPT. */
  Disk gpt(12);
  WriteGpt(gpt, {{0, kEfi, {}, 4, 5, 0, u"efi"}, {2, kData, {}, 6, 8, 1, u"data"}}, {4, 128, 92},
           GPT_BOTH, false);
  WriteBootRecord(gpt, 0, {{0, 0xEE, 1, 11}, {0, 0x07, 6, 3}});
  Write("partition", "gpt.bin", PartitionInput(gpt));

  Disk gpt4k(8, 4096);
  WriteGpt(gpt4k,
           {{1, GuidFromText("0FC63DAF-8483-4772-8E79-3D69D8477DE4"), {}, 3, 5, 0, u"linux"}},
           {32, 128, 92});
  Write("partition", "gpt4k.bin", PartitionInput(gpt4k));
}

void VhdSeeds() {
  using namespace Testbed;
  VhdImageSpec fixed;
  fixed.diskType = kVhdFixed;
  fixed.content = Sectors('f', 0, 8);
  Write("vhd", "fixed.vhd", VhdBuildImage(fixed));
  fixed.shortFooter = true;
  Write("vhd", "fixed-short-footer.vhd", VhdBuildImage(fixed));

  VhdImageSpec dynamic;
  dynamic.capacity = 1 << 20;
  dynamic.blockSize = 512 << 10;
  Write("vhd", "dynamic-empty.vhd", VhdBuildImage(dynamic));
  dynamic.content = std::string((1024 + 3) * 512, '\0') + Sectors('d', 0, 2);  // in block 1
  Write("vhd", "dynamic-one-block.vhd", VhdBuildImage(dynamic));

  VhdImageSpec child;
  child.diskType = kVhdDifferencing;
  child.capacity = 1 << 20;
  child.blockSize = 512 << 10;
  child.parentName = "parent.vhd";
  child.locators = {{kVhdLocatorAbsolute, "C:\\disks\\parent.vhd"},
                    {kVhdLocatorRelative, ".\\parent.vhd"}};
  Write("vhd", "differencing-locators.vhd", VhdBuildImage(child));
}

/* `length` bytes counting up from `first` through seven letters. */
std::string Letters(char first, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i++) {
    bytes[i] = static_cast<char>(first + i % 7);
  }
  return bytes;
}

/* Pieces {offset u32, length u16, bytes} of a file of mostly zeros: each run of `unit`-byte
 * sectors that are not all zeros (cut at the length's limit), when `trim` only up to its last byte
 * that is not zero, and the file's last byte so that the file keeps its size. */
std::string Pieces(const std::string &file, size_t unit, bool trim) {
  std::string pieces;
  const auto piece = [&](size_t offset, size_t length) {
    uint32_t at = static_cast<uint32_t>(offset);
    uint16_t size = static_cast<uint16_t>(length);
    pieces.append(reinterpret_cast<const char *>(&at), 4);
    pieces.append(reinterpret_cast<const char *>(&size), 2);
    pieces.append(file, offset, length);
  };
  const auto zero = [&](size_t offset) {
    return std::all_of(file.begin() + offset, file.begin() + offset + unit,
                       [](char c) { return c == '\0'; });
  };
  for (size_t offset = 0; offset + unit <= file.size(); offset += unit) {
    if (zero(offset)) {
      continue;
    }
    size_t end = offset + unit;
    while (end + unit <= file.size() && !zero(end) && end - offset + unit <= 0xFFFF) {
      end += unit;
    }
    piece(offset, (trim ? file.find_last_not_of('\0', end - 1) + 1 : end) - offset);
    offset = end - unit;
  }
  piece(file.size() - 1, 1);
  return pieces;
}

void VhdxSeeds() {
  using namespace Testbed;
  constexpr uint32_t kBlock = 1 << 20;
  VhdxImageSpec two;
  two.content = Letters('a', 1024) + std::string(kBlock - 1024 + 512, '\0') + Letters('b', 512);
  two.virtualSize = 2 * kBlock;
  Write("vhdx", "dynamic-two-blocks.bin", Pieces(VhdxBuildImage(two), 4096, false));

  VhdxImageSpec child = two;
  child.hasParent = true;
  child.parentLocator = {{"relative_path", ".\\base.vhdx"},
                         {"absolute_win32_path", "C:\\disks\\base.vhdx"}};
  Write("vhdx", "differencing-locators.bin", Pieces(VhdxBuildImage(child), 4096, false));

  VhdxImageSpec logged = two;
  logged.batInLog = true;
  Write("vhdx", "bat-in-log.bin", Pieces(VhdxBuildImage(logged), 4096, false));

  /* The log's last two pages hold the older entry, which the newer one at its start names as
   * its tail; the newer one zeros two pages and writes one, in the free space after the region
   * tables. */
  constexpr uint64_t kFree = 0x60000;
  VhdxImageSpec wrapping = two;
  VhdxLogEntrySpec older;
  older.position = kVhdxLogLength / 4096 - 2;
  older.sequence = 4;
  older.writes = {{kFree, std::string(4096, 'q'), 0}};
  VhdxLogEntrySpec newer;
  newer.sequence = 5;
  newer.tail = older.position;
  newer.writes = {{kFree + 0x1000, "", 0x2000}, {kFree + 0x3000, std::string(4096, 'z'), 0}};
  wrapping.log = {older, newer};
  Write("vhdx", "log-wrapping.bin", Pieces(VhdxBuildImage(wrapping), 4096, false));

  VhdxImageSpec fixed;
  fixed.logicalSectorSize = 4096;
  fixed.fixed = true;
  fixed.contentOffset = 4096;
  fixed.virtualSize = kBlock;
  fixed.content = Letters('x', 8192);
  Write("vhdx", "fixed-4k-sectors.bin", Pieces(VhdxBuildImage(fixed), 4096, false));
}

void ParallelsSeeds() {
  using namespace Testbed;
  ParallelsImageSpec two;
  two.blockSectors = 63;
  two.content = Sectors('p', 0, 63) + std::string(63 * 512, '\0');
  Write("parallels", "two-blocks-one-present.hds", ParallelsBuildImage(two));

  ParallelsImageSpec small;
  small.blockSectors = 16;
  small.content = Sectors('s', 0, 60);
  small.present = {true, false, true, true};
  Write("parallels", "small-blocks.hds", ParallelsBuildImage(small));

  ParallelsImageSpec blockUnits;
  blockUnits.blockSectors = 8;
  blockUnits.content = Sectors('u', 0, 60);
  blockUnits.present = {true, false, false, true, false, false, false, true};
  blockUnits.countsBlocks = true;
  Write("parallels", "newer-magic-small-blocks.hds", ParallelsBuildImage(blockUnits));
}

/* Data files of the encrypted-file target, written through the library under its fixed key. */
void EncFileSeeds() {
  const std::string host = FuzzScratch_Get().host + "/data.enc";
  const std::string win = FuzzScratch_Get().win + "\\data.enc";
  const struct {
    const char *name;
    size_t length;
  } kStreams[] = {{"empty", 0}, {"wholeBlock", 4064}, {"twoBlocks", 5000}};
  for (const auto &stream : kStreams) {
    std::filesystem::remove(host);
    EncFile *file = nullptr;
    std::string bytes = Sectors('e', 0, (stream.length + 511) / 512).substr(0, stream.length);
    uint64_t written = 0;
    if (EncFile_OpenDefault(&file, win.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_OPEN_CREATE, FuzzKey_Get()) != ENCFILE_SUCCESS ||
        EncFile_Write(file, bytes.data(), bytes.size(), &written) != ENCFILE_SUCCESS ||
        EncFile_Close(file) != 0) {
      std::fprintf(stderr, "cannot write the encrypted file %s\n", stream.name);
      std::exit(1);
    }
    Write("encfile", stream.name, ReadFile(host));
  }
}

std::string MessageBytes(const NfcMessage &message) {
  return std::string(reinterpret_cast<const char *>(message.bytes), sizeof message.bytes);
}

/* A server's control messages, made with the library's message writer: its greeting, its
 * capability reply (with or without the version message) and a version or an error reply. */
void NfcReplySeeds() {
  NfcMessage greeting;
  NfcMessage_Init(&greeting, NFC_MSG_HANDSHAKE);
  for (size_t i = 0; kNfcDefaultServerGreeting[i] != '\0'; i++) {
    NfcMessage_SetU8(&greeting, NFC_HANDSHAKE_GREETING_OFFSET + i,
                     static_cast<uint8_t>(kNfcDefaultServerGreeting[i]));
  }
  NfcMessage capability;
  NfcMessage_Init(&capability, NFC_MSG_CAPABILITY);
  Write("nfcReply", "no-version-message", MessageBytes(greeting) + MessageBytes(capability));

  NfcMessage_SetU32(&capability, NFC_CAPABILITY_VERSION_MSG_OFFSET, 1);
  NfcMessage version;
  NfcMessage_Init(&version, NFC_MSG_VERSION);
  NfcMessage_SetU32(&version, NFC_VERSION_VALUE_OFFSET, 7);
  const std::string head = MessageBytes(greeting) + MessageBytes(capability);
  Write("nfcReply", "version-reply", head + MessageBytes(version));

  const std::string text("no version", sizeof "no version");
  NfcMessage error;
  NfcMessage_Init(&error, NFC_MSG_ERROR);
  NfcMessage_SetU32(&error, NFC_ERROR_KIND_OFFSET, NFC_ERROR_KIND_NFC);
  NfcMessage_SetU32(&error, NFC_ERROR_CODE_OFFSET, NFC_INVALID_REQUEST);
  NfcMessage_SetU32(&error, NFC_ERROR_TEXT_LENGTH_OFFSET, static_cast<uint32_t>(text.size()));
  Write("nfcReply", "error-reply-with-text", head + MessageBytes(error) + text);
}

/* LUN images of the testbed's writer (8 MiB, as pieces of their sectors): a cluster file system
 * or logical volumes behind an MBR or a GPT. */
void LunVolumeSeeds() {
  using namespace Testbed;
  const SanUuid kUuid = {0x5E, 0xF1, 0xAB, 0x2F, 0x01, 0x02, 0x03, 0x04,
                         0xAA, 0xBB, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  const std::string host = FuzzScratch_Get().host + "/lun";
  const auto write = [&](const char *name, SanLunImage image) {
    image.bytes = 8 * kSanMiB;
    image.fsUuid = kUuid;
    image.lvmDeviceUuid = kUuid;
    if (!SanLun_Write(host, image)) {
      std::fprintf(stderr, "cannot write the LUN image %s\n", name);
      std::exit(1);
    }
    Write("lunVolumes", name, Pieces(ReadFile(host), 512, true));
  };
  const auto volume = [&](uint32_t state, uint32_t number) {
    SanUuid uuid = kUuid;
    uuid[15] = static_cast<uint8_t>(number);
    return SanLvmVolume{state, "volume" + std::to_string(number), uuid, number};
  };

  SanLunImage zrfs;
  zrfs.label = "datastore1";
  write("mbr-zrfs.bin", zrfs);

  SanLunImage longLabel;
  longLabel.table = SanLunImage::Table::kGpt;
  longLabel.label = std::string(200, 'L');
  write("gpt-zrfs-long-label.bin", longLabel);

  SanLunImage lvm5;
  lvm5.volume = SanLunImage::Volume::kLvm;
  lvm5.lvmVolumes = {volume(1, 0), volume(2, 1), volume(1, 2)};
  write("mbr-lvm5-three-one-invalid.bin", lvm5);

  SanLunImage lvm6;
  lvm6.table = SanLunImage::Table::kGpt;
  lvm6.volume = SanLunImage::Volume::kLvm;
  lvm6.lvmVersion = 6;
  lvm6.lvmVolumes = {volume(1, 0)};
  write("gpt-lvm6.bin", lvm6);
}

/* Hosted sparse extents of the testbed's writer, 64 sectors in grains of 8: a plain file with a
 * grain of data and a zero-grain entry, and stream-optimised files with one
 * compressed grain whose header holds the directory or defers to the footer. */
void SparseSeeds() {
  using namespace Testbed;
  std::string content(64 * 512, '\0');
  for (size_t i = 0; i < 8 * 512; i++) {
    content[i] = static_cast<char>((3 + i * 7) % 251);
  }
  SparseDiskSpec plain;
  plain.grainSize = 8;
  std::string file = WriteSparseDisk(plain, content);
  /* The second grain's entry says zeros (1) while the header leaves the flag for such entries
   * clear. */
  uint64_t directory = 0;
  uint32_t table = 0;
  std::memcpy(&directory, file.data() + 56, sizeof directory);
  std::memcpy(&table, file.data() + directory * 512, sizeof table);
  file[table * 512 + 4] = 1;
  Write("sparse", "plain.sprx", file);
  SparseDiskSpec stream;
  stream.kind = SparseDiskKind::StreamOptimized;
  stream.grainSize = 8;
  stream.footer = false;
  Write("sparse", "stream.sprx", WriteSparseDisk(stream, content));
  stream.footer = true;
  Write("sparse", "footer.sprx", WriteSparseDisk(stream, content));
}


/* The client readers' target: the testbed's answers about the backup fixture's machine, encoded
 * by its SOAP writer as "Answer" results in the order the readers ask (a mode byte first). */
void SdkReplySeeds() {
  Testbed::Inventory inventory(ReadFile(std::string(KESTOR_SOURCE_DIR) +
                                        "/testbed/fixtures/backup.json"));
  auto answers = [&](std::initializer_list<std::pair<const char *, const char *>> properties) {
    std::string joined;
    for (const auto &[id, property] : properties) {
      joined += (joined.empty() ? "" : "\f") +
                Testbed::Soap::EncodeResponse("Answer", inventory.Find(id)->Property(property));
    }
    return joined;
  };
  const std::string datastores = answers(
      {{"datastore-11", "summary"}, {"datastore-12", "summary"}, {"datastore-13", "summary"}});
  Write("sdkReply", "backup-info-vm",
        '\0' + answers({{"vm-201", "config"}, {"vm-201", "fileMap"}}) + '\f' + datastores);
  Write("sdkReply", "backup-info-snapshot-modes-checked",
        '\5' + answers({{"snapshot-21", "config"}}) + '\f' + datastores);
  Write("sdkReply", "snapshots", '\3' + answers({{"vm-201", "snapshot"}}));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seeds dir>\n", argv[0]);
    return 2;
  }
  gRoot = argv[1];
  PartitionSeeds();
  VhdSeeds();
  VhdxSeeds();
  ParallelsSeeds();
  EncFileSeeds();
  NfcReplySeeds();
  LunVolumeSeeds();
  SparseSeeds();
  SdkReplySeeds();
  std::printf("%d seeds written under %s\n", gWritten, gRoot.c_str());
  return 0;
}
