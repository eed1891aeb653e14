#include "testbed/sanDatastore.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "testbed/sanLun.h"
#include "win32/standinState.h"

namespace Testbed {

namespace {

constexpr uint32_t kBlockBytes = 1 << 20;
constexpr char kProduct[] = "VIRTUAL DISK";
constexpr SanUuid kVolumeLunNaa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x11, 0x55,
                                   0x00, 0x00, 0xc0, 0xde, 0x00, 0x00, 0x00, 0x01};
constexpr SanUuid kNaaLunNaa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x11, 0x55,
                                0x00, 0x00, 0xc0, 0xde, 0x00, 0x00, 0x00, 0x02};

// Rounds up: 2.5 MiB of content make 3 blocks.
uint64_t BlocksOf(const SanDatastoreDisk &disk) {
  return (disk.content.size() + kBlockBytes - 1) / kBlockBytes;
}

bool IsZeroBlock(const std::vector<uint8_t> &content, uint64_t block) {
  auto begin = content.begin() + static_cast<ptrdiff_t>(block * kBlockBytes);
  // The end is clipped to the content, so a short last block is judged by its own bytes.
  auto end = content.begin() +
             static_cast<ptrdiff_t>(std::min<uint64_t>(content.size(), (block + 1) * kBlockBytes));
  return std::all_of(begin, end, [](uint8_t byte) { return byte == 0; });
}

}  // namespace

void SanDatastore_Place(MgmtServer &server, HypervisorHost &host, const std::string &dir,
                        const std::vector<SanDatastoreDisk> &disks) {
  uint64_t blocks = 0;
  for (const SanDatastoreDisk &disk : disks) {
    blocks += BlocksOf(disk);
  }
  std::filesystem::create_directories(dir);
  const std::string volumeLun = dir + "/lun-zrfs.img";
  const std::string naaLun = dir + "/lun-naa.img";
  SanLunImage volume;
  // Each image has room for the blocks of all disks, though they are split between the two, so
  // neither can run out however the holes fall.
  volume.bytes = kSanDataOffset + blocks * kBlockBytes;
  volume.fsUuid = {0x5a, 0x52, 0x46, 0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  volume.label = "ds1";
  SanLunImage plain;
  plain.bytes = volume.bytes;
  plain.table = SanLunImage::Table::kNone;
  plain.volume = SanLunImage::Volume::kNone;
  if (!SanLun_Write(volumeLun, volume) || !SanLun_Write(naaLun, plain)) {
    throw std::runtime_error("SAN datastore: cannot write the LUN images in " + dir);
  }
  // Ports 0 to 3 stay free for a proxy guest's own adapters (Testbed::ProxyGuest_WriteState).
  if (!StandIn_WriteState(
          "devices",
          SanLun_DeviceLine({4, "FC", 1, 0, 0, 0, ""}, volumeLun, kVolumeLunNaa, kProduct) + "\n" +
              SanLun_DeviceLine({4, "FC", 2, 0, 1, 0, ""}, naaLun, kNaaLunNaa, kProduct) + "\n" +
              SanLun_DeviceLine({5, "FC", 3, 1, 1, 0, ""}, naaLun, kNaaLunNaa, kProduct) + "\n")) {
    throw std::runtime_error("SAN datastore: cannot write the device table");
  }
  const std::string volumeName = SanLun_ZrfsId(volume);
  const std::string naaName = SanLun_NaaId(kNaaLunNaa, kProduct) + "/lun0";
  host.AttachLun(volumeName, volumeLun);
  host.AttachLun(naaName, naaLun);
  // The next free block on each LUN. It lives outside the loop so that one disk's blocks follow
  // the previous disk's instead of overlapping them.
  uint64_t next[2] = {0, 0};
  for (const SanDatastoreDisk &disk : disks) {
    std::vector<SanBlock> layout;
    for (uint64_t b = 0; b < BlocksOf(disk); b++) {
      if (IsZeroBlock(disk.content, b)) {
        layout.push_back({SanBlock::Kind::kHole, "", "", 0, false});
        continue;
      }
      // The block's index picks the LUN, holes included: in a disk of data, hole, data, blocks 0
      // and 2 both go to the volume LUN, and nothing goes to the other.
      size_t lun = b % 2;
      layout.push_back({SanBlock::Kind::kData, lun == 0 ? volumeLun : naaLun,
                        lun == 0 ? volumeName : naaName, next[lun]++, false});
    }
    SanDiskPlacement placement =
        SanLun_PlaceFile(disk.datastorePath, disk.content, kBlockBytes, layout);
    placement.ddb = {{"ddb.adapterType", "lsilogic"}};
    server.SetSanDisk(placement);
  }
}

}  // namespace Testbed
