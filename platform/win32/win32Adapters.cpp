/* The network adapter list of the Win32 stand-in. */
#include "win32/win32Adapters.h"

#include "win32/standinState.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Answers GetAdaptersInfo from a list built anew on each call, taken from the state file or, when
// that cannot be read, from the machine's own interfaces. ParseAddress turns the text of either
// source into bytes, and GetAdaptersInfo lays the adapters out as an array of linked records in
// the caller's buffer. As nothing is cached, the size needed may change between a size query and
// the call that fills the buffer.
constexpr UINT kEthernetType = 6;

struct Adapter {
  std::vector<BYTE> address;
  std::string name;
  std::string description;
};

std::vector<BYTE> ParseAddress(const std::string &text) {
  std::string hex;
  std::copy_if(text.begin(), text.end(), std::back_inserter(hex), [](char c) { return c != ':'; });
  std::vector<BYTE> bytes;
  // Takes the digits in pairs: "00:1a:2b" becomes 0x00, 0x1A, 0x2B. An odd last digit is dropped,
  // and the length limit keeps the later copy inside IP_ADAPTER_INFO::Address.
  for (size_t i = 0; i + 1 < hex.size() && bytes.size() < MAX_ADAPTER_ADDRESS_LENGTH; i += 2) {
    bytes.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// False for an empty address as well as for one of zeros only, such as the loopback interface
// reports.
bool HasAddress(const std::vector<BYTE> &address) {
  return std::any_of(address.begin(), address.end(), [](BYTE b) { return b != 0; });
}

std::vector<Adapter> MachineAdapters() {
  std::vector<Adapter> adapters;
  std::error_code error;
  // With the error argument, a directory that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto &entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    std::ifstream in(entry.path() / "address");
    std::string text;
    std::getline(in, text);
    std::vector<BYTE> address = ParseAddress(text);
    if (HasAddress(address)) {
      std::string name = entry.path().filename().string();
      adapters.push_back({address, name, name});
    }
  }
  // Directory order is unspecified; sorting keeps the indexes, which follow list position, steady
  // between calls.
  std::sort(adapters.begin(), adapters.end(),
            [](const Adapter &a, const Adapter &b) { return a.name < b.name; });
  return adapters;
}

/* The listed adapters; false when the state makes the call unsupported. */
bool ListAdapters(std::vector<Adapter> *adapters) {
  std::string text;
  if (!StandIn_ReadState("adapters", &text)) {
    *adapters = MachineAdapters();
    return true;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Must match the whole line. It may stand after adapters, which the caller then ignores.
    if (line == "unsupported") {
      return false;
    }
    std::istringstream fields(line);
    Adapter adapter;
    std::string address;
    // Lines with fewer than two fields, blank ones included, are skipped; the description may be
    // missing.
    if (!(fields >> address >> adapter.name)) {
      continue;
    }
    std::getline(fields >> std::ws, adapter.description);
    adapter.address = ParseAddress(address);
    adapters->push_back(adapter);
  }
  return true;
}

// Copies at most size - 1 bytes, so the text stays terminated: a 132-byte field keeps 131
// characters. `size` must not be 0.
void CopyText(char *dest, size_t size, const std::string &text) {
  std::memset(dest, 0, size);
  std::memcpy(dest, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

ULONG GetAdaptersInfo(IP_ADAPTER_INFO *buffer, ULONG *size) {
  std::vector<Adapter> adapters;
  if (size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!ListAdapters(&adapters)) {
    return ERROR_NOT_SUPPORTED;
  }
  if (adapters.empty()) {
    return ERROR_NO_DATA;
  }
  ULONG needed = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < adapters.size(); i++) {
    IP_ADAPTER_INFO *info = &buffer[i];
    std::memset(info, 0, sizeof *info);
    // The links point into the caller's own buffer, so they hold only while it stays where it is.
    info->Next = i + 1 < adapters.size() ? &buffer[i + 1] : nullptr;
    info->ComboIndex = info->Index = static_cast<DWORD>(i + 1);
    CopyText(info->AdapterName, sizeof info->AdapterName, adapters[i].name);
    CopyText(info->Description, sizeof info->Description, adapters[i].description);
    info->AddressLength = static_cast<UINT>(adapters[i].address.size());
    std::memcpy(info->Address, adapters[i].address.data(), adapters[i].address.size());
    info->Type = kEthernetType;
  }
  return ERROR_SUCCESS;
}
