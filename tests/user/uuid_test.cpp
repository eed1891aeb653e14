#include "user/uuid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/stateDir.h"
#include "win32/win32Firmware.h"
#include "win32/win32Registry.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kVolatileKey[] = "SOFTWARE\\Orbalt, Inc.\\volatile";
const uint8_t kUuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr char kSpaced[] = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";

std::string Take(char *text) {
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

/* A structure: type, formatted length, handle, the rest of the formatted part, then the strings
 * with the two zero bytes that end the set. */
Bytes Structure(uint8_t type, const Bytes &formatted, const std::string &strings = "") {
  Bytes s;
  s.reserve(6 + formatted.size() + strings.size());
  s.push_back(type);
  s.push_back(static_cast<uint8_t>(4 + formatted.size()));
  s.push_back(0x10);
  s.push_back(0x00);
  s.insert(s.end(), formatted.begin(), formatted.end());
  s.insert(s.end(), strings.begin(), strings.end());
  s.push_back(0);
  if (strings.empty()) {
    s.push_back(0);
  }
  return s;
}

/* A system-information structure (length 27) carrying the UUID bytes. */
Bytes SystemInfo(const uint8_t *uuid) {
  Bytes formatted = {1, 2, 0, 0};
  formatted.insert(formatted.end(), uuid, uuid + 16);
  formatted.insert(formatted.end(), {6, 0, 0});
  return Structure(1, formatted, std::string("Maker\0Model\0", 12));
}

Bytes Table(const std::vector<Bytes> &structures, int64_t declaredLength = -1) {
  Bytes data;
  for (const Bytes &s : structures) {
    data.insert(data.end(), s.begin(), s.end());
  }
  uint32_t length = declaredLength < 0 ? static_cast<uint32_t>(data.size())
                                       : static_cast<uint32_t>(declaredLength);
  Bytes table = {0, 2, 8, 0};
  for (int shift = 0; shift < 32; shift += 8) {
    table.push_back(static_cast<uint8_t>(length >> shift));
  }
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

std::string AsState(const Bytes &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(UuidText, SpacedFormAndParse) {
  EXPECT_EQ(Take(Uuid_FormatSpaced(kUuid)), kSpaced);

  struct Case {
    const char *text;
    bool parses;
  };
  const Case kCases[] = {
      {kSpaced, true},
      {"00 11 22 33 44 55 66 77-88 99 AA BB CC DD EE FF", true},
      {"0 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff  ", true},     // trailing blanks only
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff 00", false},  // a seventeenth item
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff x", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", false},  // above ff
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},   // no "-"
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},
      {"", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    uint8_t parsed[16] = {};
    ASSERT_EQ(Uuid_ParseSpaced(parsed, c.text), c.parses);
    if (c.parses) {
      EXPECT_EQ(std::memcmp(parsed, kUuid, 16), 0);
    }
  }
}

TEST(UuidText, ToCanonicalCutsToTheBufferAndRefusesBadText) {
  char buffer[37];
  EXPECT_STREQ(Uuid_ToCanonical(kSpaced, buffer, sizeof buffer),
               "00112233-4455-6677-8899-aabbccddeeff");
  char small[9];
  EXPECT_STREQ(Uuid_ToCanonical(kSpaced, small, sizeof small), "00112233");
  EXPECT_EQ(Uuid_ToCanonical("00 11", buffer, sizeof buffer), nullptr);
}

TEST(UuidText, CanonicalParseStoresTheFirstGroupsLittleEndian) {
  struct Case {
    const char *text;
    bool parses;
    const char *spaced;
  };
  const Case kCases[] = {
      {"01234567-89AB-CDEF-0123-456789ABCDEF", true,
       "67 45 23 01 ab 89 ef cd-01 23 45 67 89 ab cd ef"},
      {"00112233-4455-6677-8899-aabbccddeeff trailing", true,
       "33 22 11 00 55 44 77 66-88 99 aa bb cc dd ee ff"},
      {"01234567-89AB-CDEF-0123-456789ABCDE", false, nullptr},   // 35 characters
      {"01234567-89AB-CDEF+0123-456789ABCDEF", false, nullptr},  // no "-" at 18
      {"0123456x-89AB-CDEF-0123-456789ABCDEF", false, nullptr},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", false, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    uint8_t parsed[16];
    ASSERT_EQ(Uuid_ParseCanonical(parsed, c.text), c.parses);
    if (c.parses) {
      EXPECT_EQ(Take(Uuid_FormatSpaced(parsed)), c.spaced);
    }
  }
}

TEST(UuidSmbios, WalkFindsTheSystemUuidWithinTheTable) {
  uint8_t ones[16], zeros[16], other[16];
  std::memset(ones, 0xFF, 16);
  std::memset(zeros, 0, 16);
  for (int i = 0; i < 16; i++) {
    other[i] = static_cast<uint8_t>(0xf0 + i);
  }
  Bytes bios = Structure(0, {1, 2, 0, 0xF0}, std::string("Vendor\0", 7));
  Bytes end = Structure(127, {});
  Bytes system = SystemInfo(kUuid);
  Bytes shortSystem = Structure(1, Bytes(19, 0x11));        // length 23
  Bytes unterminated = {0, 8, 0, 0, 1, 2, 3, 4, 'a', 'b'};  // strings run off the table
  Bytes zeroLength = {7, 0, 0, 0, 5, 5, 5};

  struct Case {
    const char *name;
    Bytes table;
    const char *uuid;  // NULL: none found
  };
  const Case kCases[] = {
      {"bios, system, end", Table({bios, system, end}), kSpaced},
      {"all 0xFF is not set", Table({bios, SystemInfo(ones), end}), nullptr},
      {"all zero is not set", Table({SystemInfo(zeros)}), nullptr},
      {"a later usable system structure replaces an earlier one",
       Table({SystemInfo(kUuid), SystemInfo(other)}),
       "f0 f1 f2 f3 f4 f5 f6 f7-f8 f9 fa fb fc fd fe ff"},
      {"a later unset one does not", Table({SystemInfo(kUuid), SystemInfo(ones)}), kSpaced},
      {"formatted part shorter than 24", Table({shortSystem, end}), nullptr},
      {"string set runs off the table", Table({bios, unterminated}), nullptr},
      {"zero-length structure", Table({zeroLength, system}), nullptr},
      {"declared length beyond the buffer", Table({bios, system}, 100000), kSpaced},
      {"declared length cuts the system structure", Table({bios, system}, bios.size() + 20),
       nullptr},
      {"no structures", Table({}), nullptr},
      {"header only, cut", Bytes{0, 2, 8, 0, 40}, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that a read past the end is caught.
    std::vector<uint8_t> table(c.table);
    char uuid[UUID_HOST_TEXT_SIZE] = {};
    ASSERT_EQ(Uuid_SmbiosFindSystemUuid(table.data(), table.size(), uuid), c.uuid != nullptr);
    if (c.uuid != nullptr) {
      EXPECT_STREQ(uuid, c.uuid);
    }
  }
}

TEST(UuidSmbios, TruncatedTablesNeverReadPastTheirEnd) {
  Bytes full = Table({Structure(0, {1, 2}, std::string("V\0", 2)), SystemInfo(kUuid)});
  for (size_t size = 0; size < full.size(); size++) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
    char uuid[UUID_HOST_TEXT_SIZE];
    Uuid_SmbiosFindSystemUuid(cut.data(), cut.size(), uuid);
  }
}

class HostUuidTest : public StateDirTest {
 protected:
  void SetRegistryString(const char *keyPath, const char *name, const char *value,
                         DWORD options = REG_OPTION_NON_VOLATILE) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, options, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                             static_cast<DWORD>(strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::string RegistryCache() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVolatileKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return "<none>";
    }
    char value[64] = {};
    DWORD size = sizeof value;
    LSTATUS status =
        RegQueryValueExA(key, "UUIDHost", nullptr, nullptr, reinterpret_cast<BYTE *>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? value : "<none>";
  }
  void SetSmbios(const Bytes &table) { ASSERT_TRUE(StandIn_WriteState("smbios", AsState(table))); }
  void SetWmi(const std::string &settings) {
    ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct", settings));
  }
  void SetMachineGuid(const char *guid) {
    SetRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", guid);
  }
};

TEST_F(HostUuidTest, RegistryCacheComesFirst) {
  SetRegistryString("SOFTWARE\\Orbalt, Inc.", "x", "y");
  SetRegistryString(kVolatileKey, "UUIDHost", "cached text", REG_OPTION_VOLATILE);
  SetSmbios(Table({SystemInfo(kUuid)}));
  EXPECT_EQ(Take(Uuid_HostUuidText()), "cached text");
}

TEST_F(HostUuidTest, SmbiosUuidIsKeptForTheProcessButNotInTheRegistry) {
  SetSmbios(Table({SystemInfo(kUuid)}));
  EXPECT_EQ(Take(Uuid_HostUuidText()), kSpaced);
  EXPECT_EQ(RegistryCache(), "<none>");
  SetSmbios(Bytes{});
  EXPECT_EQ(Take(Uuid_HostUuidText()), kSpaced);
}

TEST_F(HostUuidTest, DefaultFirmwareTableGivesThisMachinesId) {
  uint8_t machine[16];
  StandIn_MachineUuid(machine);
  EXPECT_EQ(Take(Uuid_HostUuidText()), Take(Uuid_FormatSpaced(machine)));
}

TEST_F(HostUuidTest, UnsetSmbiosUuidFallsBackToWmiWhichIsCachedInTheRegistry) {
  uint8_t ones[16];
  std::memset(ones, 0xFF, 16);
  SetSmbios(Table({SystemInfo(ones)}));
  SetWmi("UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n");
  const char *expected = "67 45 23 01 ab 89 ef cd-01 23 45 67 89 ab cd ef";
  EXPECT_EQ(Take(Uuid_HostUuidText()), expected);
  EXPECT_EQ(RegistryCache(), expected);
}

TEST_F(HostUuidTest, NonCanonicalWmiTextIsKeptAsItIs) {
  SetSmbios(Bytes{});
  SetWmi("UUID=not a canonical uuid\n");
  EXPECT_EQ(Take(Uuid_HostUuidText()), "not a canonical uuid");
}

TEST_F(HostUuidTest, MachineGuidWhenFirmwareAndWmiFailAndTheNextCallLooksAgain) {
  SetSmbios(Bytes{});
  SetWmi("instances=0\n");
  SetMachineGuid("6f1a2b3c-0000-4000-8000-0123456789ab");
  EXPECT_EQ(Take(Uuid_HostUuidText()), "6f1a2b3c-0000-4000-8000-0123456789ab");
  EXPECT_EQ(RegistryCache(), "<none>");
  SetSmbios(Table({SystemInfo(kUuid)}));
  EXPECT_EQ(Take(Uuid_HostUuidText()), kSpaced);
}

TEST_F(HostUuidTest, WmiTextTooLongForTheBufferIsRefused) {
  SetSmbios(Bytes{});
  SetWmi("UUID=" + std::string(48, 'u') + "\n");
  SetMachineGuid("guid");
  EXPECT_EQ(Take(Uuid_HostUuidText()), "guid");
}

TEST_F(HostUuidTest, NothingAnswersGivesEmptyNotNull) {
  SetSmbios(Bytes{});
  SetWmi("UUID:null=\n");
  EXPECT_EQ(Take(Uuid_HostUuidText()), "");
  EXPECT_EQ(Take(Uuid_MachineGuidText()), "");
}

/* A system without GetSystemFirmwareTable (the function or all of kernel32 missing): WMI answers,
 * and its UUID is cached in the registry. Each case runs in its own process, since the function
 * is looked up once. */
class HostUuidWithoutFirmwareTest : public HostUuidTest,
                                    public ::testing::WithParamInterface<const char *> {};

TEST_P(HostUuidWithoutFirmwareTest, WmiAnswersInsteadOfTheFirmware) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", GetParam()));
  SetSmbios(Table({SystemInfo(kUuid)}));
  SetWmi("UUID=01234567-89AB-CDEF-0123-456789ABCDEF\n");
  const char *expected = "67 45 23 01 ab 89 ef cd-01 23 45 67 89 ab cd ef";
  EXPECT_EQ(Take(Uuid_HostUuidText()), expected);
  EXPECT_EQ(RegistryCache(), expected);
}

INSTANTIATE_TEST_SUITE_P(TurnedOff, HostUuidWithoutFirmwareTest,
                         ::testing::Values("Kernel32.dll!GetSystemFirmwareTable\n", "KERNEL32\n"),
                         [](const auto &info) {
                           return std::string(info.index == 0 ? "Function" : "Dll");
                         });

TEST_F(HostUuidTest, RandomUuidsStartWithRAndDiffer) {
  std::string a = Take(Uuid_NewRandomText());
  std::string b = Take(Uuid_NewRandomText());
  EXPECT_EQ(a.substr(0, 3), "52 ");
  EXPECT_NE(a, b);
  uint8_t parsed[16];
  EXPECT_TRUE(Uuid_ParseSpaced(parsed, a.c_str()));
}

}  // namespace
