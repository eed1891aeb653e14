/*
 * A device's INQUIRY answers made of the input: the standard data and the pages 0x00, 0x83 and
 * 0x80, 255 bytes each one after the other (a short input leaves the rest zero, as a page the
 * device cannot give), then four bytes of the LUN. The identity taken from them must hold at
 * most 44 bytes, end in the product's first six bytes (a zero first byte shown as a blank), and
 * format to a text of its kind that fits the entry: "NAA:" and the bytes in hexadecimal, or the
 * kind's name, the bytes and the LUN.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scsiEnum/scsiEnumInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ScsiEnumInquiryPages pages = {};
  size_t pageBytes = std::min(size, sizeof pages);
  memcpy(&pages, data, pageBytes);
  uint32_t lun = 0;
  memcpy(&lun, data + pageBytes, std::min(size - pageBytes, sizeof lun));
  uint8_t bytes[kScsiEnumMaxIdBytes];
  uint32_t count = 0;
  uint32_t kind = ScsiEnumGetDiskId(pages, "\\\\.\\PhysicalDrive1", bytes, &count);
  char identity[SCSI_ENUM_ID_SIZE];
  memset(identity, 'x', sizeof identity);
  if (!ScsiEnumFormatId(kind, count, bytes, lun, identity)) {
    if (kind != 0) {
      abort();  // every kind found formats
    }
    return 0;
  }
  // A leading zero byte is shown as a blank, even when it is the product's.
  if (count < 6 || count > kScsiEnumMaxIdBytes || bytes[0] == 0 ||
      memcmp(bytes + count - 5, pages.standard + 17, 5) != 0 ||
      (count > 6 && bytes[count - 6] != pages.standard[16])) {
    abort();
  }
  size_t length = strnlen(identity, sizeof identity);
  if (length == sizeof identity) {
    abort();
  }
  const std::string text(identity, length);
  const std::string hexStart = text.substr(text.find(':') + 1);
  if (text.rfind("NAA:", 0) == 0) {
    if (hexStart.size() != 2 * count) {
      abort();
    }
  } else if (text.find('/') != 2 * count + text.find(':') + 1) {
    abort();  // the name, the bytes, then "/" and the LUN
  }
  return 0;
}
