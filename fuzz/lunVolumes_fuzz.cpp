/*
 * A LUN image made of the input (partition table, logical-volume header and records, cluster
 * file-system superblock), scanned for its volumes through the device table's one disk as a
 * client scans a SAN's LUNs. Every record found must carry a terminated id of its kind and a
 * terminated name, must be found by its id, and a copy of the list must hold the same records.
 *
 * The structures lie at 1 and 2 MiB past a partition's start, mostly zeros between; so the
 * input is a list of pieces laid over a device of zeros: {offset u32, length u16, bytes},
 * little-endian, until the input ends. The device ends at the last piece (16 MiB at most).
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blockListOskan/sanMp.h"
#include "blockListOskan/volumeScan.h"
#include "fuzzPieces.h"
#include "fuzzScratch.h"
#include "win32/standinState.h"

namespace {

constexpr uint64_t kMaxDevice = 16u << 20;

std::string lunPath;

void NoSleep(uint32_t) {}

/* Lays the pieces over a device of zeros; false when one lies past kMaxDevice. */
bool WriteDevice(const uint8_t *data, size_t size) {
  int fd = open(lunPath.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) {
    abort();
  }
  uint64_t end = 0;
  bool fits = FuzzPieces_Walk(data, size, kMaxDevice,
                              [fd, &end](uint32_t offset, const uint8_t *bytes, uint16_t length) {
                                if (pwrite(fd, bytes, length, offset) != length) {
                                  abort();
                                }
                                end = std::max<uint64_t>(end, offset + length);
                              });
  if (fits && ftruncate(fd, static_cast<off_t>(end)) != 0) {
    abort();
  }
  close(fd);
  return fits;
}

bool Terminated(const char *text, size_t size) {
  return memchr(text, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lunPath = FuzzScratch_Get().host + "/lun";
  FuzzScratch_WriteFile(lunPath, "", 0);
  if (!StandIn_WriteState("devices", "2 FC SCSI\\DISK&VEN_FUZZ&PROD_LUN\\1 drive=1 file=" +
                                         lunPath + " naa=600a0b80001122334455667788990011\n")) {
    abort();
  }
  SanMp_SetSleepFunction(&NoSleep);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!WriteDevice(data, size)) {
    return 0;
  }
  char drive[] = "\\\\.\\PhysicalDrive1";
  ScsiDevicePath one = {drive, 0, 0, 0};
  ScsiDevicePaths device = {};
  device.pathCount = 1;
  device.paths = &one;
  VolumeRecord *list = ScanDeviceVolumes(&device);
  VolumeRecord *copy = CopyVolumeList(list);
  const VolumeRecord *copied = copy;
  for (const VolumeRecord *record = list; record != nullptr; record = record->next) {
    if (!Terminated(record->id, sizeof record->id) ||
        !Terminated(record->name, sizeof record->name) || !FindVolumeById(record->id, list)) {
      abort();
    }
    const char *prefix = record->kind == VOLUME_KIND_ZRFS ? "ZRFS:" : "LVID:";
    if ((record->kind != VOLUME_KIND_ZRFS && record->kind != VOLUME_KIND_LVM) ||
        strncmp(record->id, prefix, 5) != 0) {
      abort();
    }
    if (copied == nullptr || copied->kind != record->kind || strcmp(copied->id, record->id) != 0 ||
        strcmp(copied->name, record->name) != 0 ||
        copied->partitionOffset != record->partitionOffset) {
      abort();
    }
    copied = copied->next;
  }
  if (copied != nullptr) {
    abort();
  }
  FreeVolumeList(copy);
  FreeVolumeList(list);
  return 0;
}
