/*
 * The system UUID of the firmware's SMBIOS table. The walk is bounded by the table's size at every
 * step: a header length beyond the buffer, a structure running off the end or a string set
 * without its closing pair of zero bytes ends the walk instead of reading past the table.
 */
#include "user/uuid.h"

#include <cstdlib>
#include <cstring>

#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kSystemInformation = 1;
constexpr size_t kSystemInformationMinLength = 24;
constexpr size_t kUuidOffset = 8;

/* A UUID of sixteen equal bytes (all zeros or all 0xFF in practice) means "not set". */
bool UuidIsSet(const uint8_t *uuid) {
  for (int i = 1; i < 16; i++) {
    if (uuid[i] != uuid[0]) {
      return true;
    }
  }
  return false;
}

/* The start of the structure after the one at `at`: past its formatted part and its string set;
 * `end` when the string set does not end inside the data. */
size_t NextStructure(const uint8_t *data, size_t at, size_t end) {
  for (size_t i = at + data[at + 1]; i + 1 < end; i++) {
    if (data[i] == 0 && data[i + 1] == 0) {
      return i + 2;
    }
  }
  return end;
}

}  // namespace

bool Uuid_SmbiosFindSystemUuid(const uint8_t *table, size_t size, char uuid[UUID_HOST_TEXT_SIZE]) {
  if (table == nullptr || size < kHeaderSize) {
    return false;
  }
  uint32_t length;
  std::memcpy(&length, table + 4, sizeof length);
  const uint8_t *data = table + kHeaderSize;
  size_t end = length < size - kHeaderSize ? length : size - kHeaderSize;
  bool found = false;
  // Each structure needs its type and length bytes; the walk always moves forward.
  for (size_t at = 0; at + 2 <= end; at = NextStructure(data, at, end)) {
    if (data[at] == kSystemInformation && data[at + 1] >= kSystemInformationMinLength &&
        at + kSystemInformationMinLength <= end && UuidIsSet(data + at + kUuidOffset)) {
      char *text = Uuid_FormatSpaced(data + at + kUuidOffset);
      Str_CopyOrPanic(uuid, text, UUID_HOST_TEXT_SIZE);
      free(text);
      found = true;
    }
  }
  return found;
}
