/* The names of MBR types, BSD fstypes and GPT type GUIDs. */
#include "partition/partition.h"

#include <cstring>

#include "partition/partitionInt.h"

#include "win32/winCrtPoison.h"

namespace {

struct MbrTypeRow {
  uint8_t type;
  const char *name;
};

/* Searched in order: the first row with the type wins. */
const MbrTypeRow kMbrTypeNames[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x2D, "Orbalt Hidden"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xAF, "HFS+"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFB, "zrfs"},
    {0xFC, "tessikCore"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};

/* Indexed by fstype; NULL where no name is given. */
const char *const kBsdTypeNames[] = {
    "Empty",     "Swap",   "Version 6", "Version 7", "System V", "4.1BSD",
    "Version 8", "4.2BSD", "MSDOS",     "4.4LFS",    "Unknown",  "HPFS",
    "ISO9660",   "Boot",   "Vinum",     nullptr,     nullptr,    "Linux",
};

struct GptTypeRow {
  PartitionGuid guid;
  const char *name;
};

constexpr PartitionGuid Guid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e) {
  return PartitionGuidFromFields(a, b, c, d, e);
}

const GptTypeRow kGptTypeNames[] = {
    {ZrfsPartitionTypeGuid, "zrfs"},
    {Guid(0x516E7CB6, 0x6ECF, 0x11D6, 0x8FF8, 0x00022D09712B), "ufs"},
    {TessikCorePartitionTypeGuid, "tessikCore"},
    {ReservedPartitionTypeGuid, "Orbalt Reserved"},
    {Guid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C0, 0x68B6B72699C7), "Basic Data"},
    {Guid(0x0657FD6D, 0xA4AB, 0x43C4, 0x84E5, 0x0933C84B4F4F), "Linux Swap"},
    {Guid(0xE6D6D379, 0xF507, 0x44C2, 0xA23C, 0x238F2A3DF928), "Linux Lvm"},
    {Guid(0xA19D880F, 0x05FC, 0x4D3B, 0xA006, 0x743F0F84911E), "Linux Raid"},
    {Guid(0x8DA63339, 0x0007, 0x60C0, 0xC436, 0x083AC8230908), "Linux Reserved"},
    {kPartitionEfiSystemTypeGuid, "Efi System"},
    {Guid(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817D, 0xF92DF00215AE), "Microsoft Reserved"},
    {Guid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC68, 0x3311714A69AD), "Windows LDM Data"},
    {Guid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2, 0xE1E90434CFB3), "Windows LDM Metadata"},
    {Guid(0x024DEE41, 0x33E7, 0x11D3, 0x9D69, 0x0008C781F39F), "Legacy Mbr"},
    {Guid(0xE2A1E728, 0x32E3, 0x11D6, 0xA682, 0x7B03A0000000), "HP Service"},
    {Guid(0x48465300, 0x0000, 0x11AA, 0xAA11, 0x00306543ECAC), "Apple HFS"},
    {Guid(0x00000000, 0x0000, 0x0000, 0x0000, 0x000000000000), "Empty"},
    {Guid(0x0FC63DAF, 0x8483, 0x4772, 0x8E79, 0x3D69D8477DE4), "Linux FS"},
};

const char kUnknown[] = "Unknown";

const char *MbrTypeName(uint32_t type) {
  for (const MbrTypeRow &row : kMbrTypeNames) {
    if (row.type == type) {
      return row.name;
    }
  }
  return kUnknown;
}

const char *BsdTypeName(uint32_t fstype) {
  if (fstype < sizeof kBsdTypeNames / sizeof kBsdTypeNames[0] && kBsdTypeNames[fstype] != nullptr) {
    return kBsdTypeNames[fstype];
  }
  return kUnknown;
}

const char *GptTypeName(const PartitionInfo *partition) {
  PartitionGuid guid;
  if (Partition_GetGptTypeGuid(partition, &guid) != 0) {
    for (const GptTypeRow &row : kGptTypeNames) {
      if (memcmp(row.guid.bytes, guid.bytes, sizeof guid.bytes) == 0) {
        return row.name;
      }
    }
  }
  return kUnknown;
}

}  // namespace

const char *Partition_TypeName(const PartitionInfo *partition) {
  switch (partition->kind) {
    case PARTITION_KIND_MBR:
      return MbrTypeName(partition->type);
    case PARTITION_KIND_BSD:
      return BsdTypeName(partition->type);
    case PARTITION_KIND_GPT:
      return GptTypeName(partition);
    default:
      return "Bug!";
  }
}
