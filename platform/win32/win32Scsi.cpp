/* SCSI identity, adapters and per-path faults of the raw disks of the Win32 stand-in. */
#include "win32/win32Scsi.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "win32/standinAnswer.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"

namespace {

// The allocation length is taken from one CDB byte, so no answer can be longer than 255. Buffers
// passed to InquiryData must have this size.
constexpr size_t kInquiryBytes = 255;

// The bus type is fixed when the adapter is opened; a later edit of the device table does not
// change what an open handle answers.
class ScsiAdapterObject final : public StandInObject {
 public:
  ScsiAdapterObject(uint32_t port, uint8_t busType) : port_(port), busType_(busType) {}
  uint32_t port_;
  uint8_t busType_;
};

// Atomic, so that SetErrorMode stores the new mode and fetches the earlier one in a single step.
std::atomic<UINT> errorMode{0};

// Takes plain decimal digits only, without the sign or blanks that stoul would accept. Nine digits
// at most keep the value below 2^32; on failure the output is left as it was.
bool ParseNumber(const std::string &value, uint32_t limit, uint32_t *number) {
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long parsed = std::stoul(value);
  if (parsed > limit) {
    return false;
  }
  *number = static_cast<uint32_t>(parsed);
  return true;
}

/* "OFFSET+LENGTH" in bytes as the range [from, to); false when malformed or empty. */
bool ParseRange(const std::string &value, int64_t *from, int64_t *to) {
  size_t plus = value.find('+');
  std::string first = value.substr(0, plus);
  std::string length = plus == std::string::npos ? "" : value.substr(plus + 1);
  for (const std::string *part : {&first, &length}) {
    // With at most 18 digits each part stays below 10^18, so their sum fits an int64_t. Without a
    // "+" the length is empty and is refused here. "512+1024" gives the range [512, 1536).
    if (part->empty() || part->size() > 18 ||
        part->find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
  }
  *from = std::stoll(first);
  *to = *from + std::stoll(length);
  return *to > *from;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 turns "A" to "F" into lower case, so one comparison covers both cases.
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Needs whole pairs of digits. Empty text is valid and gives no bytes; after a failure the output
// may hold the pairs read so far.
bool ParseHex(const std::string &text, std::vector<uint8_t> *bytes) {
  bytes->clear();
  if (text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

/* "%20" stands for a blank, so that a text field stays one word of its line. */
std::string Unescape(const std::string &value) {
  std::string text;
  for (size_t i = 0; i < value.size(); i++) {
    // A "%" without two hex digits behind it stays as it is, so "50%" needs no escape while
    // "A%20B" becomes "A B".
    if (value[i] == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 &&
        HexDigit(value[i + 2]) >= 0) {
      text += static_cast<char>(HexDigit(value[i + 1]) << 4 | HexDigit(value[i + 2]));
      i += 2;
    } else {
      text += value[i];
    }
  }
  return text;
}

// Longer text is cut at the width and no terminator is written, as INQUIRY text fields are fixed
// in size and filled with blanks.
void PutPadded(uint8_t *at, size_t width, const std::string &text) {
  std::memset(at, ' ', width);
  std::memcpy(at, text.data(), std::min(width, text.size()));
}

/* The 255 bytes a device answers to INQUIRY of the page (standard data without EVPD); false
 * for a page it does not have. */
bool InquiryData(const StandIn_RawDisk &disk, bool vpd, uint8_t page, uint8_t *data) {
  std::memset(data, 0, kInquiryBytes);
  if (!vpd) {
    // Byte 3 is the response data format and byte 4 the count of bytes that follow it: 255 - 5 =
    // 250.
    data[2] = disk.version;
    data[3] = 0x02;
    data[4] = static_cast<uint8_t>(kInquiryBytes - 5);
    PutPadded(data + 8, 8, disk.vendor);
    PutPadded(data + 16, 16, disk.product);
    PutPadded(data + 32, 4, disk.revision);
    // Patches go in last, so they can override every field above, and a later patch wins over an
    // earlier one. Bytes that would land past the end are dropped.
    for (const auto &[offset, bytes] : disk.inquiryPatches) {
      for (size_t i = 0; i < bytes.size() && offset + i < kInquiryBytes; i++) {
        data[offset + i] = bytes[i];
      }
    }
    return true;
  }
  // Page 0x00 and the pages themselves use the same two conditions, so the list agrees with what
  // is answered.
  bool has80 = !disk.serial.empty();
  bool has83 = disk.hasVpd83 || !disk.naa.empty();
  data[1] = page;
  switch (page) {
    // Lists the pages in ascending order behind the 4-byte header. A disk with both a serial and
    // an NAA gets a count of 3 and the bytes 00 80 83.
    case 0x00: {
      size_t count = 0;
      data[4 + count++] = 0x00;
      if (has80) {
        data[4 + count++] = 0x80;
      }
      if (has83) {
        data[4 + count++] = 0x83;
      }
      data[3] = static_cast<uint8_t>(count);
      return true;
    }
    case 0x80: {
      if (!has80) {
        return false;
      }
      size_t length = std::min(disk.serial.size(), kInquiryBytes - 4);
      data[3] = static_cast<uint8_t>(length);
      std::memcpy(data + 4, disk.serial.data(), length);
      return true;
    }
    case 0x83: {
      // The given bytes replace the page from byte 0 on, including the page code set above, so
      // header and length are whatever the line says. Bytes it does not cover stay zero.
      if (disk.hasVpd83) {
        std::memcpy(data, disk.vpd83.data(), std::min(disk.vpd83.size(), kInquiryBytes));
        return true;
      }
      if (!has83) {
        return false;
      }
      // The page length counts the 4-byte designator header too: an NAA of 8 bytes gives 12 in
      // byte 3 and 8 in byte 7. The limit of 247 leaves room for both headers.
      size_t length = std::min(disk.naa.size(), kInquiryBytes - 8);
      data[3] = static_cast<uint8_t>(4 + length);
      data[4] = 0x01; /* binary code set */
      data[5] = 0x03; /* association 0 (the LUN), designator type 3 (NAA) */
      data[7] = static_cast<uint8_t>(length);
      std::memcpy(data + 8, disk.naa.data(), length);
      return true;
    }
    default:
      return false;
  }
}

/* IOCTL_SCSI_PASS_THROUGH with an INQUIRY, the data buffer inside the request (in == out). */
BOOL PassThrough(const StandIn_RawDisk &disk, const void *in, DWORD inSize, void *out,
                 DWORD outSize, DWORD *returned) {
  if (in == nullptr || out == nullptr || inSize < sizeof(SCSI_PASS_THROUGH) ||
      outSize < sizeof(SCSI_PASS_THROUGH)) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  SCSI_PASS_THROUGH request;
  // Copied out because the caller's buffer need not be aligned for the structure, and because the
  // same memory is overwritten with the answer.
  std::memcpy(&request, in, sizeof request);
  // At least 6 CDB bytes are needed since the page and allocation length are read from them. The
  // data must start behind the structure, or the header copied back would overwrite it, and must
  // end within the smaller of the two buffers.
  if (request.Length != sizeof(SCSI_PASS_THROUGH) || request.CdbLength < 6 ||
      request.CdbLength > sizeof request.Cdb || request.DataIn != SCSI_IOCTL_DATA_IN ||
      request.DataBufferOffset < sizeof(SCSI_PASS_THROUGH) ||
      request.DataBufferOffset + request.DataTransferLength > std::min(inSize, outSize)) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  if (request.Cdb[0] != SCSIOP_INQUIRY) {
    return StandIn_Fail(ERROR_INVALID_FUNCTION);
  }
  uint8_t data[kInquiryBytes];
  // Bit 0 of CDB byte 1 is EVPD, which asks for the page in byte 2 instead of the standard data.
  bool vpd = (request.Cdb[1] & 1) != 0;
  bool answered = InquiryData(disk, vpd, request.Cdb[2], data);
  // The shorter of the two lengths counts: 96 in the CDB with room for 255 moves 96 bytes.
  size_t allocation = std::min<size_t>(request.Cdb[4], request.DataTransferLength);
  // A page the disk lacks is no failure of the call: it returns TRUE with CHECK CONDITION and no
  // data, so callers must look at ScsiStatus as well.
  request.ScsiStatus = answered ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION;
  request.DataTransferLength = answered ? static_cast<ULONG>(std::min(allocation, kInquiryBytes)) : 0;
  request.PathId = disk.pathId;
  request.TargetId = disk.target;
  request.Lun = disk.lun;
  auto *bytes = static_cast<uint8_t *>(out);
  // Only the transferred bytes are written; the rest of the caller's data buffer keeps its
  // content.
  std::memcpy(bytes + request.DataBufferOffset, data, request.DataTransferLength);
  std::memcpy(bytes, &request, sizeof request);
  *returned = static_cast<DWORD>(request.DataBufferOffset + request.DataTransferLength);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* Splits a line into its words. */
std::vector<std::string> Words(const std::string &line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

/* Lowers the count of the fault `key` in the words when it is above 0; true when it did. */
bool UseCount(std::vector<std::string> *words, const char *key) {
  // The "=" belongs to the prefix, so a longer key that starts alike does not match. "busy=2"
  // becomes "busy=1"; "busy=0" is passed over and leaves the disk without that fault.
  std::string prefix = std::string(key) + "=";
  for (std::string &word : *words) {
    uint32_t count = 0;
    if (word.rfind(prefix, 0) == 0 && ParseNumber(word.substr(prefix.size()), 999999999, &count) &&
        count > 0) {
      word = prefix + std::to_string(count - 1);
      return true;
    }
  }
  return false;
}

}  // namespace

// Ignores case. An unlisted word is not an error and gives BusTypeUnknown.
uint8_t StandIn_BusTypeOf(const std::string &word) {
  static const struct {
    const char *word;
    uint8_t type;
  } kBuses[] = {{"SCSI", BusTypeScsi}, {"SAS", BusTypeSas}, {"FC", BusTypeFibre},
                {"SATA", BusTypeSata}};
  for (const auto &bus : kBuses) {
    if (strcasecmp(word.c_str(), bus.word) == 0) {
      return bus.type;
    }
  }
  return BusTypeUnknown;
}

// Takes one key and value of a disk line. The value check is part of each condition, so a known
// key with a malformed value falls through to the end and returns false, just as an unknown key
// does.
bool StandIn_ParseScsiField(const std::string &key, const std::string &value,
                            StandIn_RawDisk *disk) {
  uint32_t number = 0;
  std::vector<uint8_t> bytes;
  if ((key == "path" || key == "target" || key == "lun" || key == "version") &&
      ParseNumber(value, 255, &number)) {
    uint8_t *field = key == "path"     ? &disk->pathId
                     : key == "target" ? &disk->target
                     : key == "lun"    ? &disk->lun
                                       : &disk->version;
    *field = static_cast<uint8_t>(number);
  } else if (key == "vendor" || key == "product" || key == "revision" || key == "serial") {
    std::string *field = key == "vendor"    ? &disk->vendor
                         : key == "product" ? &disk->product
                         : key == "revision" ? &disk->revision
                                             : &disk->serial;
    *field = Unescape(value);
  } else if (key == "inq" && value.find(':') != std::string::npos &&
             ParseNumber(value.substr(0, value.find(':')), 254, &number) &&
             ParseHex(value.substr(value.find(':') + 1), &bytes)) {
    // The offset may be at most 254, the last byte of the answer. "inq=8:4142" puts "AB" over the
    // first two bytes of the vendor field. Patches are collected, while a repeated text field
    // replaces the earlier one.
    disk->inquiryPatches.emplace_back(number, bytes);
  } else if (key == "naa" && ParseHex(value, &bytes)) {
    disk->naa = bytes;
  } else if (key == "vpd83" && ParseHex(value, &bytes)) {
    disk->vpd83 = bytes;
    disk->hasVpd83 = true;
  } else if (key == "inactive" && value.empty()) {
    disk->inactive = true;
  } else if (key == "writelog" && !value.empty()) {
    disk->writeLog = Unescape(value);
  } else if (key == "failwrite" && ParseRange(value, &disk->failWriteFrom, &disk->failWriteTo)) {
  } else if ((key == "busy" || key == "ioerror" || key == "shortwrite") &&
             ParseNumber(value, 999999999, &number)) {
    // The count is parsed only to check it and is not stored. StandIn_TakePathFault reads the
    // current one from the device table, so even a count of 0 sets this mark.
    disk->countedFaults = true;
  } else {
    return false;
  }
  return true;
}

// True means the code was handled and the result is set, possibly to a failure; false leaves the
// result alone for a code that does not belong here.
bool StandIn_ScsiDiskControl(const StandIn_RawDisk &disk, DWORD code, const void *in,
                             DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                             BOOL *result) {
  switch (code) {
    case IOCTL_SCSI_GET_ADDRESS:
      *result = StandIn_Answer(SCSI_ADDRESS{sizeof(SCSI_ADDRESS), static_cast<uint8_t>(disk.port),
                                    disk.pathId, disk.target, disk.lun},
                       out, outSize, returned);
      return true;
    case IOCTL_SCSI_PASS_THROUGH:
      *result = PassThrough(disk, in, inSize, out, outSize, returned);
      return true;
    default:
      return false;
  }
}

bool StandIn_WatchWrite(const StandIn_RawDisk &disk, uint64_t offset, uint64_t length,
                        DWORD *error) {
  // Both ranges exclude their end. With failing bytes [512, 1536), a write of 512 bytes at 0 only
  // touches the range and passes, while one at 1024 overlaps and fails. A negative start means
  // that no range is set.
  bool fail = disk.failWriteFrom >= 0 && offset < static_cast<uint64_t>(disk.failWriteTo) &&
              static_cast<uint64_t>(disk.failWriteFrom) < offset + length;
  if (!disk.writeLog.empty()) {
    static std::mutex logLock;  // one line per write, whole, whatever thread writes
    std::lock_guard<std::mutex> hold(logLock);
    std::string line = std::to_string(offset) + " " + std::to_string(length) +
                       (fail ? " failed\n" : "\n");
    // The file is opened for each write in append mode and the line goes out in one call, so lines
    // from several processes add up in one log. When it cannot be opened the line is lost, but the
    // outcome for the disk write stays the same.
    int fd = open(disk.writeLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t written = write(fd, line.data(), line.size());
      (void)written;
      close(fd);
    }
  }
  *error = fail ? ERROR_IO_DEVICE : ERROR_SUCCESS;
  return fail;
}

// Uses up at most one counted fault per transfer. True means a fault applies: either the error is
// set, or the error stays ERROR_SUCCESS and shortWrite is set, so callers must look at both.
bool StandIn_TakePathFault(const StandIn_RawDisk &disk, bool write, DWORD *error,
                           bool *shortWrite) {
  *error = ERROR_SUCCESS;
  *shortWrite = false;
  // Decided before the counts are looked at, so an inactive path uses none of them up.
  if (disk.inactive) {
    *error = ERROR_NOT_READY;
    return true;
  }
  std::string text;
  // The mark spares disks without counted faults from reading the table at every transfer.
  if (!disk.countedFaults || !StandIn_ReadState("devices", &text)) {
    return false;
  }
  std::istringstream lines(text);
  std::string rest;
  bool taken = false;
  // Compared with whole words, so "drive=1" does not match a line with "drive=10".
  std::string drive = "drive=" + std::to_string(disk.drive);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = Words(line);
    if (!taken && !line.empty() && line[0] != '#' &&
        std::find(words.begin(), words.end(), drive) != words.end()) {
      // The order decides which count goes down: with "busy=1 ioerror=1" the first transfer is
      // busy and the second gets the I/O error. A read never lowers the shortwrite count, because
      // the write flag is tested before UseCount runs.
      if (UseCount(&words, "busy")) {
        *error = ERROR_BUSY;
        taken = true;
      } else if (UseCount(&words, "ioerror")) {
        *error = ERROR_IO_DEVICE;
        taken = true;
      } else if (write && UseCount(&words, "shortwrite")) {
        *shortWrite = true;
        taken = true;
      }
      if (taken) {
        // The line is rebuilt from its words, so runs of blanks shrink to one; other lines,
        // comments among them, are copied as they were.
        line.clear();
        for (const std::string &word : words) {
          line += (line.empty() ? "" : " ") + word;
        }
      }
    }
    rest += line + "\n";
  }
  // The table is written back only when a count went down.
  if (taken) {
    StandIn_WriteState("devices", rest);
  }
  return taken;
}

// False means the name is not of the adapter form, and the handle is not touched. True means the
// name was handled, even when no such adapter exists; the handle is then INVALID_HANDLE_VALUE and
// the last error tells why.
bool StandIn_OpenScsiAdapter(const std::u16string &wideName, HANDLE *handle) {
  std::string name = StandIn_Narrow(wideName);
  constexpr char kPrefix[] = "\\\\.\\Scsi";
  // sizeof counts the terminator too, hence the 1 taken off.
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  uint32_t port = 0;
  // The 2 stands for at least one digit and the colon. In "\\.\Scsi12:" the text between prefix
  // and colon is "12", the port.
  if (name.size() < kPrefixLength + 2 || strncasecmp(name.c_str(), kPrefix, kPrefixLength) != 0 ||
      name.back() != ':' ||
      !ParseNumber(name.substr(kPrefixLength, name.size() - kPrefixLength - 1), 255, &port)) {
    return false;
  }
  std::string text;
  // The result can be ignored: without a table the text stays empty, no line matches and the open
  // ends in ERROR_FILE_NOT_FOUND.
  StandIn_ReadState("devices", &text);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = Words(line);
    uint32_t linePort = 0;
    // A line starts with the port and the bus word, so both must be there. The first line with the
    // port decides the bus type, even if later ones name another.
    if (words.size() >= 2 && line[0] != '#' && words[0].size() <= 4 &&
        ParseNumber(words[0], 9999, &linePort) && linePort == port) {
      SetLastError(ERROR_SUCCESS);
      *handle = StandIn_NewHandle(
          std::make_shared<ScsiAdapterObject>(port, StandIn_BusTypeOf(words[1])));
      return true;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  *handle = INVALID_HANDLE_VALUE;
  return true;
}

// False means that the handle is not an adapter and nothing was set; otherwise the result holds
// the answer. Only the standard query for the adapter property is served.
bool StandIn_ScsiAdapterControl(HANDLE handle, DWORD code, const void *in, DWORD inSize,
                                void *out, DWORD outSize, DWORD *returned, BOOL *result) {
  std::shared_ptr<ScsiAdapterObject> adapter = StandIn_Find<ScsiAdapterObject>(handle);
  if (adapter == nullptr) {
    return false;
  }
  DWORD ignored = 0;
  // Lets the code below write the count even when the caller passed no pointer for it.
  returned = returned != nullptr ? returned : &ignored;
  *returned = 0;
  STORAGE_PROPERTY_QUERY query{};
  if (code != IOCTL_STORAGE_QUERY_PROPERTY) {
    *result = StandIn_Fail(ERROR_INVALID_FUNCTION);
    return true;
  }
  // Only the fields before AdditionalParameters are needed and copied, so a caller may pass a
  // query without that trailing byte.
  if (in == nullptr || inSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters)) {
    *result = StandIn_Fail(ERROR_INVALID_PARAMETER);
    return true;
  }
  std::memcpy(&query, in, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
  if (query.PropertyId != StorageAdapterProperty || query.QueryType != PropertyStandardQuery) {
    *result = StandIn_Fail(ERROR_INVALID_FUNCTION);
    return true;
  }
  // Fields not set below stay zero. The limits are the same for every adapter; only the bus type
  // comes from the device table.
  STORAGE_ADAPTER_DESCRIPTOR descriptor{};
  descriptor.Version = sizeof descriptor;
  descriptor.Size = sizeof descriptor;
  descriptor.MaximumTransferLength = 0x100000;
  descriptor.MaximumPhysicalPages = 256;
  descriptor.AlignmentMask = 0x3;
  descriptor.CommandQueueing = 1;
  descriptor.BusType = adapter->busType_;
  *result = StandIn_Answer(descriptor, out, outSize, returned);
  return true;
}

UINT SetErrorMode(UINT mode) {
  return errorMode.exchange(mode);
}
