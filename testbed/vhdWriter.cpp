/* VHD images for tests: the writer and the reader of the published layout. */
#include "testbed/vhdWriter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace Testbed {
namespace {

constexpr size_t kSector = 512;
constexpr uint32_t kAbsent = 0xFFFFFFFF;
constexpr uint64_t kTableOffset = 1536;
constexpr uint32_t kTimeStamp = 0x2d1c0e00; /* seconds since 2000-01-01, any fixed moment */

void PutBE(std::string *bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  }
}

uint64_t GetBE(const std::string &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value = value << 8 | static_cast<uint8_t>(bytes.at(offset + i));
  }
  return value;
}

/* One's complement of the byte sum of `length` bytes at `offset`, the 4 at `field` as zero. */
uint32_t Checksum(const std::string &bytes, size_t offset, size_t length, size_t field) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; i++) {
    if (i < field || i >= field + 4) {
      sum += static_cast<uint8_t>(bytes[offset + i]);
    }
  }
  return ~sum;
}

/* UTF-8 to UTF-16 code units. */
std::u16string Utf16Of(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    uint32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; k++) {
      point = point << 6 | (static_cast<uint8_t>(text.at(i + k)) & 0x3F);
    }
    i += extra + 1;
    if (point >= 0x10000) {
      point -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (point >> 10));
      out += static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
      out += static_cast<char16_t>(point);
    }
  }
  return out;
}

std::string Utf8Of(const std::u16string &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t point = units[i];
    if (point >= 0xD800 && point < 0xDC00 && i + 1 < units.size()) {
      point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | point >> 6);
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | point >> 12);
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | point >> 18);
      out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return out;
}

std::string Utf16Bytes(const std::string &text, bool bigEndian) {
  std::string out;
  for (char16_t unit : Utf16Of(text)) {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  }
  return out;
}

std::string TextOfUtf16(const std::string &bytes, size_t offset, size_t length, bool bigEndian) {
  std::u16string units;
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint8_t a = static_cast<uint8_t>(bytes.at(offset + i));
    uint8_t b = static_cast<uint8_t>(bytes.at(offset + i + 1));
    char16_t unit = static_cast<char16_t>(bigEndian ? a << 8 | b : b << 8 | a);
    if (unit == 0) {
      break;
    }
    units += unit;
  }
  return Utf8Of(units);
}

uint64_t CapacityOf(const VhdImageSpec &spec) {
  return std::max<uint64_t>(spec.capacity, spec.content.size());
}

std::string Footer(const VhdImageSpec &spec) {
  std::string footer(kSector, '\0');
  footer.replace(0, 8, "conectix");
  PutBE(&footer, 8, 4, 2);
  PutBE(&footer, 12, 4, 0x00010000);
  PutBE(&footer, 16, 8, spec.diskType == kVhdFixed ? ~0ULL : kSector);
  PutBE(&footer, 24, 4, kTimeStamp);
  footer.replace(28, 4, "tbed");
  PutBE(&footer, 32, 4, 0x00010000);
  footer.replace(36, 4, "Wi2k");
  PutBE(&footer, 40, 8, CapacityOf(spec));
  PutBE(&footer, 48, 8, CapacityOf(spec));
  PutBE(&footer, 56, 4, VhdGeometry(CapacityOf(spec) / kSector));
  PutBE(&footer, 60, 4, spec.diskType);
  for (int i = 0; i < 16; i++) {
    footer[68 + i] = static_cast<char>(0x40 + i + spec.diskType);
  }
  PutBE(&footer, 64, 4, Checksum(footer, 0, kSector, 64));
  return footer;
}

bool SectorPresent(const VhdImageSpec &spec, uint64_t sector) {
  if (!spec.present.empty()) {
    return sector < spec.present.size() && spec.present[sector];
  }
  if ((sector + 1) * kSector > spec.content.size()) {
    return false;
  }
  const char *bytes = spec.content.data() + sector * kSector;
  return std::any_of(bytes, bytes + kSector, [](char c) { return c != 0; });
}

size_t RoundUp(size_t bytes) {
  return (bytes + kSector - 1) / kSector * kSector;
}

}  // namespace

uint32_t VhdGeometry(uint64_t sectors) {
  uint64_t total = std::min<uint64_t>(sectors, 65535ULL * 16 * 255);
  uint64_t perTrack = 0;
  uint64_t heads = 0;
  uint64_t cylinderTimesHeads = 0;
  if (total >= 65535ULL * 16 * 63) {
    perTrack = 255;
    heads = 16;
    cylinderTimesHeads = total / perTrack;
  } else {
    perTrack = 17;
    cylinderTimesHeads = total / perTrack;
    heads = std::max<uint64_t>((cylinderTimesHeads + 1023) / 1024, 4);
    if (cylinderTimesHeads >= heads * 1024 || heads > 16) {
      perTrack = 31;
      heads = 16;
      cylinderTimesHeads = total / perTrack;
    }
    if (cylinderTimesHeads >= heads * 1024) {
      perTrack = 63;
      heads = 16;
      cylinderTimesHeads = total / perTrack;
    }
  }
  return static_cast<uint32_t>((cylinderTimesHeads / heads) << 16 | heads << 8 | perTrack);
}

std::string VhdBuildImage(const VhdImageSpec &spec) {
  if (spec.content.size() % kSector != 0 || CapacityOf(spec) % kSector != 0 ||
      (spec.diskType == kVhdFixed && spec.capacity > spec.content.size())) {
    throw std::invalid_argument("VHD content must be whole sectors");
  }
  std::string footer = Footer(spec);
  std::string trailer = spec.shortFooter ? footer.substr(0, kSector - 1) : footer;
  if (spec.diskType == kVhdFixed) {
    return spec.content + trailer;
  }
  uint64_t sectors = CapacityOf(spec) / kSector;
  uint64_t blockSectors = spec.blockSize / kSector;
  uint32_t blocks = static_cast<uint32_t>((sectors + blockSectors - 1) / blockSectors);
  std::string header(1024, '\0');
  header.replace(0, 8, "cxsparse");
  PutBE(&header, 8, 8, ~0ULL);
  PutBE(&header, 16, 8, kTableOffset);
  PutBE(&header, 24, 4, 0x00010000);
  PutBE(&header, 28, 4, blocks);
  PutBE(&header, 32, 4, spec.blockSize);
  if (spec.diskType == kVhdDifferencing) {
    for (int i = 0; i < 16; i++) {
      header[40 + i] = static_cast<char>(0x40 + i + kVhdDynamic);
    }
    PutBE(&header, 56, 4, kTimeStamp);
    std::string name = Utf16Bytes(spec.parentName, true).substr(0, 510);
    header.replace(64, name.size(), name);
  }
  std::string file = footer + header + std::string(RoundUp(blocks * 4ULL), '\0');
  for (size_t i = 0; i < spec.locators.size() && i < 8; i++) {
    std::string data = Utf16Bytes(spec.locators[i].path, false);
    size_t entry = 576 + i * 24;
    size_t space = std::max<size_t>(RoundUp(data.size()), kSector);
    PutBE(&file, kSector + entry, 4, spec.locators[i].code);
    PutBE(&file, kSector + entry + 4, 4, space / kSector);
    PutBE(&file, kSector + entry + 8, 4, data.size());
    PutBE(&file, kSector + entry + 16, 8, file.size());
    file += data + std::string(space - data.size(), '\0');
  }
  for (uint32_t b = 0; b < blocks; b++) {
    std::string bitmap(kSector, '\0');
    std::string data(spec.blockSize, '\0');
    bool any = false;
    for (uint64_t s = 0; s < blockSectors && b * blockSectors + s < sectors; s++) {
      uint64_t sector = b * blockSectors + s;
      if (SectorPresent(spec, sector)) {
        any = true;
        bitmap[s / 8] = static_cast<char>(bitmap[s / 8] | (0x80 >> (s % 8)));
        data.replace(s * kSector, kSector, spec.content, sector * kSector, kSector);
      }
    }
    PutBE(&file, kTableOffset + b * 4ULL, 4, any ? file.size() / kSector : kAbsent);
    if (any) {
      file += bitmap + data;
    }
  }
  PutBE(&file, kSector + 36, 4, Checksum(file, kSector, 1024, 36));
  return file + trailer;
}

bool VhdWriteImage(const std::string &path, const VhdImageSpec &spec) {
  std::string bytes = VhdBuildImage(spec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string VhdReadLayout(const std::string &bytes, VhdLayout *layout) {
  *layout = VhdLayout{};
  if (bytes.size() < kSector) {
    return "file shorter than a footer";
  }
  size_t footerAt = bytes.size() % kSector == 0 ? bytes.size() - kSector : bytes.size() - 511;
  std::string footer = bytes.substr(footerAt);
  footer.resize(kSector, '\0');
  if (footer.compare(0, 8, "conectix") != 0) {
    return "trailing footer without its cookie";
  }
  if (GetBE(footer, 64, 4) != Checksum(footer, 0, kSector, 64)) {
    return "trailing footer checksum";
  }
  layout->diskType = static_cast<uint32_t>(GetBE(footer, 60, 4));
  layout->currentSize = GetBE(footer, 48, 8);
  layout->geometry = static_cast<uint32_t>(GetBE(footer, 56, 4));
  uint64_t sectors = layout->currentSize / kSector;
  if (layout->diskType == kVhdFixed) {
    if (layout->currentSize > footerAt) {
      return "capacity past the footer";
    }
    layout->content = bytes.substr(0, layout->currentSize);
    layout->present.assign(sectors, true);
    return "";
  }
  if (layout->diskType != kVhdDynamic && layout->diskType != kVhdDifferencing) {
    return "unknown disk type";
  }
  if (bytes.size() < 1536 || bytes.compare(0, kSector, footer) != 0) {
    return "footer copy differs from the trailing footer";
  }
  if (bytes.compare(kSector, 8, "cxsparse") != 0) {
    return "dynamic header without its cookie";
  }
  if (GetBE(bytes, kSector + 36, 4) != Checksum(bytes, kSector, 1024, 36)) {
    return "dynamic header checksum";
  }
  layout->tableOffset = GetBE(bytes, kSector + 16, 8);
  layout->maxTableEntries = static_cast<uint32_t>(GetBE(bytes, kSector + 28, 4));
  layout->blockSize = static_cast<uint32_t>(GetBE(bytes, kSector + 32, 4));
  layout->parentName = TextOfUtf16(bytes, kSector + 64, 512, true);
  uint64_t blockSectors = layout->blockSize / kSector;
  if (blockSectors == 0 || layout->blockSize % kSector != 0) {
    return "block size";
  }
  uint64_t blocks = (sectors + blockSectors - 1) / blockSectors;
  if (layout->maxTableEntries < blocks ||
      layout->tableOffset + layout->maxTableEntries * 4ULL > footerAt) {
    return "BAT size or place";
  }
  /* Every stored piece (BAT, locator data, blocks) lies between the header and the footer,
   * none over another. */
  std::vector<std::pair<uint64_t, uint64_t>> pieces = {
      {layout->tableOffset, layout->tableOffset + layout->maxTableEntries * 4ULL}};
  for (int i = 0; i < 8; i++) {
    size_t entry = kSector + 576 + i * 24;
    uint32_t code = static_cast<uint32_t>(GetBE(bytes, entry, 4));
    if (code == 0) {
      continue;
    }
    uint64_t length = GetBE(bytes, entry + 8, 4);
    uint64_t offset = GetBE(bytes, entry + 16, 8);
    if (offset + length > footerAt || length > GetBE(bytes, entry + 4, 4) * kSector) {
      return "locator data outside the file or its space";
    }
    layout->locators.push_back({code, TextOfUtf16(bytes, offset, length, false)});
    pieces.push_back({offset, offset + length});
  }
  for (uint64_t b = 0; b < layout->maxTableEntries; b++) {
    uint32_t entry = static_cast<uint32_t>(GetBE(bytes, layout->tableOffset + b * 4, 4));
    layout->bat.push_back(entry);
    if (entry == kAbsent) {
      continue;
    }
    if (b >= blocks) {
      return "BAT entry beyond the capacity";
    }
    uint64_t start = entry * static_cast<uint64_t>(kSector);
    pieces.push_back({start, start + kSector + layout->blockSize});
    if (start < 1536 || start + kSector + layout->blockSize > footerAt) {
      return "block outside the file";
    }
  }
  std::sort(pieces.begin(), pieces.end());
  for (size_t i = 0; i < pieces.size(); i++) {
    if (pieces[i].first < 1536 || (i > 0 && pieces[i].first < pieces[i - 1].second)) {
      return "stored pieces overlap";
    }
  }
  layout->content.assign(layout->currentSize, '\0');
  layout->present.assign(sectors, false);
  for (uint64_t s = 0; s < sectors; s++) {
    uint32_t entry = layout->bat[s / blockSectors];
    if (entry == kAbsent) {
      continue;
    }
    uint64_t bitmapAt = entry * static_cast<uint64_t>(kSector);
    uint64_t index = s % blockSectors;
    if ((static_cast<uint8_t>(bytes[bitmapAt + index / 8]) & (0x80 >> (index % 8))) != 0) {
      layout->present[s] = true;
      layout->content.replace(s * kSector, kSector, bytes, bitmapAt + kSector + index * kSector,
                              kSector);
    }
  }
  return "";
}

std::string VhdDiskContent(const VhdLayout &layout, const std::string &parentContent) {
  std::string content = layout.content;
  for (size_t s = 0; s < layout.present.size(); s++) {
    if (!layout.present[s]) {
      std::string fill(kSector, '\0');
      if (layout.diskType == kVhdDifferencing && s * kSector < parentContent.size()) {
        fill = parentContent.substr(s * kSector, kSector);
        fill.resize(kSector, '\0');
      }
      content.replace(s * kSector, kSector, fill);
    }
  }
  return content;
}

std::string VhdSha256Hex(const std::string &bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace Testbed
