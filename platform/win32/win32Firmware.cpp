/* The firmware tables of the Win32 stand-in. */
#include "win32/win32Firmware.h"

#include "win32/standinState.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

void Append(std::string *table, std::initializer_list<int> bytes) {
  for (int b : bytes) {
    table->push_back(static_cast<char>(b));
  }
}

/* A string set: each string with its NUL, then the NUL that ends the set. */
void Strings(std::string *table, std::initializer_list<const char *> strings) {
  for (const char *s : strings) {
    table->append(s, std::strlen(s) + 1);
  }
  table->push_back('\0');
}

/* A minimal SMBIOS 2.8 table: BIOS information, system information, end of table. */
std::string DefaultTable() {
  BYTE uuid[16];
  StandIn_MachineUuid(uuid);
  std::string data;
  Append(&data, {0, 0x12, 0x00, 0x00, 1, 2, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Strings(&data, {"Stand-in", "1.0"});
  Append(&data, {1, 0x1B, 0x01, 0x00, 1, 2, 0, 0});
  data.append(reinterpret_cast<const char *>(uuid), 16);
  Append(&data, {6, 0, 0});
  Strings(&data, {"Stand-in", "Machine"});
  Append(&data, {127, 4, 0x02, 0x00, 0, 0});
  std::string table;
  Append(&table, {0, 2, 8, 0});
  uint32_t length = static_cast<uint32_t>(data.size());
  table.append(reinterpret_cast<const char *>(&length), 4);
  return table + data;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

}  // namespace

UINT GetSystemFirmwareTable(DWORD provider, DWORD tableId, void *buffer, DWORD bufferSize) {
  std::string table;
  if (provider == FIRMWARE_PROVIDER_RSMB && tableId == 0 && !StandIn_ReadState("smbios", &table)) {
    table = DefaultTable();
  }
  if (table.empty()) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || bufferSize < table.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<UINT>(table.size());
  }
  std::memcpy(buffer, table.data(), table.size());
  return static_cast<UINT>(table.size());
}

void StandIn_MachineUuid(BYTE uuid[16]) {
  std::memset(uuid, 0, 16);
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  for (size_t i = 0; i < 16 && 2 * i + 1 < id.size(); i++) {
    int high = HexValue(id[2 * i]);
    int low = HexValue(id[2 * i + 1]);
    if (high < 0 || low < 0) {
      std::memset(uuid, 0, 16);
      return;
    }
    uuid[i] = static_cast<BYTE>(high << 4 | low);
  }
}
