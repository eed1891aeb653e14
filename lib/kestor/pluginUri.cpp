/*
 * Plug-in disks: resolving a "scheme://rest" path to its plug-in, opening the disk as one
 * plug-in extent, the disk data base entries built from the plug-in's disk information, and
 * the metadata, geometry and printable paths the plug-in answers.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/createType.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPluginPath.h"
#include "kestor/pluginExtentInt.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// Turns a path into a counted reference on a plug-in node and sends the later calls through that
// node's descriptor. PluginExtent_Open resolves the path, opens the disk, fills the record and
// hands the PluginUri to the extent. The metadata and geometry calls pass uri->info and so need
// that open disk, while a printable path needs only the node. Answers of unknown length take two
// calls: a size query with a NULL buffer, then a fetch into a buffer of the announced size. Each
// PluginUri obtained must be closed once, or its node keeps a user.
constexpr QelError kPluginNotSupported = 6;
/* The disk open flag that opens an offloaded parent. */
constexpr uint32_t kOpenOffloadedParent = 0x2;

// The order is relied on: PluginUri_SetGeometry reads entries 0 to 2 as the geometry and 3 to 5 as
// the BIOS geometry, and PluginDiskInfo_ToDdb stores its values by the same index.
constexpr const char *kGeometryKeys[6] = {
    "geometry.cylinders",     "geometry.heads",     "geometry.sectors",
    "geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors",
};

const KestorPluginDescriptor *PluginOf(const PluginUri *uri) {
  return uri->node->descriptor;
}

/* The plug-in's open mode for the disk open flags. */
uint32_t OpenMode(uint32_t flags) {
  // The first two bits are inverted: they are set when their open flag is absent, while 0x4 is set
  // when OPEN_RDONLY is present. Flags of 0 therefore give 0x3.
  uint32_t mode = 0;
  mode |= (flags & OPEN_BUFFERED) == 0 ? 0x1 : 0;
  mode |= (flags & kOpenOffloadedParent) == 0 ? 0x2 : 0;
  mode |= (flags & OPEN_RDONLY) != 0 ? 0x4 : 0;
  return mode;
}

/*
 * A zeroed buffer for an answer of `needed` bytes with `extra` bytes to spare after it, so that
 * the answer can always be terminated; NULL when it cannot be had.
 */
char *AnswerBuffer(uint64_t needed, size_t extra) {
  // Compared by subtraction because needed + extra could wrap to a small size. With one spare
  // byte, a needed of SIZE_MAX is refused.
  if (needed > SIZE_MAX - extra) {
    return nullptr;
  }
  return static_cast<char *>(calloc(1, static_cast<size_t>(needed) + extra));
}

// A missing entry and a text without a number both read as 0, the value that PluginDiskInfo_ToDdb
// takes as a missing geometry.
uint32_t GeometryValue(const DDB *ddb, const char *key) {
  char *text = DDB_Lookup(ddb, key);
  uint32_t value = text != nullptr ? WinCrt_strtoul(text, nullptr, 10) : 0;
  free(text);
  return value;
}

// Reverses the names that PluginDiskInfo_ToDdb writes. Type 2 stands for "buslogic", but also for
// a missing entry and for any other text; the comparison is case-sensitive.
uint32_t AdapterTypeOf(const DDB *ddb) {
  char *text = DDB_Lookup(ddb, "adapterType");
  uint32_t type = 2;
  if (text != nullptr && strcmp(text, "lsilogic") == 0) {
    type = 3;
  } else if (text != nullptr && strcmp(text, "ide") == 0) {
    type = 1;
  }
  free(text);
  return type;
}

}  // namespace

PluginUri *PluginUri_Open(const char *path) {
  const char *separator = strstr(path, "://");
  if (separator == nullptr) {
    return nullptr;
  }
  char *scheme = Util_MustStrndup(path, static_cast<size_t>(separator - path));
  PluginUri *uri = nullptr;
  // The search and the new user share one hold of the lock, so the registry cannot change between
  // finding the node and counting the reference. When the lock cannot be had, the result is NULL,
  // as for a scheme without a plug-in.
  if (KestorPlugin_Lock()) {
    KestorPluginNode **link = KestorPlugin_Find(scheme, KESTOR_PLUGIN_TYPE_DISK);
    if (link == nullptr) {
      link = KestorPlugin_Find(scheme, KESTOR_PLUGIN_TYPE_DISK2);
    }
    if (link != nullptr) {
      uri = static_cast<PluginUri *>(Util_MustCalloc(1, sizeof(PluginUri)));
      uri->node = *link;
      uri->rest = Util_MustStrdup(separator + 3);
      uri->node->users++;
    }
    KestorPlugin_Unlock();
  }
  free(scheme);
  return uri;
}

void PluginUri_Close(PluginUri *uri) {
  if (uri == nullptr) {
    return;
  }
  // Takes back the user counted by PluginUri_Open. An open disk is not closed here, so whoever
  // opened it must have closed it through the descriptor first.
  KestorPlugin_AddUsers(uri->node, -1);
  free(uri->rest);
  free(uri);
}

// The record is changed only after the plug-in has opened the disk, so a failed open leaves it as
// it was and gives the PluginUri back.
KestorError PluginExtent_Open(DescriptorInfo *info, uint32_t openFlags, size_t callerAreaSize,
                              ExtentHeader **extent) {
  PluginUri *uri = PluginUri_Open(info->fileName);
  if (uri == nullptr) {
    return Kestor_ComposeError(KESTOR_FILENOTFOUND, 0);
  }
  KestorPluginDiskInfo *disk = nullptr;
  QelError opened = KestorPlugin_OpenSlot(PluginOf(uri))(uri->rest, OpenMode(openFlags), &disk);
  // Success without a disk is treated as QEL_E_FAIL, since the lines below read through the
  // pointer.
  if (opened != 0 || disk == nullptr) {
    PluginUri_Close(uri);
    return Kestor_PluginErrorToKestor(opened != 0 ? opened : QEL_E_FAIL);
  }
  // Must come before PluginExtentNew, which reads the capacity through uri->info.
  uri->info = disk;
  DescriptorAddExtent(info, EXTENT_TYPE_PLUGIN, DESCRIPTOR_ACCESS_RW, disk->capacitySectors,
                      nullptr);
  info->createType = CREATETYPE_PLUGIN;
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  info->cid = disk->contentId;
  if (disk->hwVersion != 0) {
    DDB_StoreF(info->ddb, "virtualHWVersion", "%d", static_cast<int32_t>(disk->hwVersion));
  }
  // Also completes a missing geometry in the disk information itself, so later users of uri->info
  // see the same values as the data base.
  PluginDiskInfo_ToDdb(disk, info->ddb);
  *extent = PluginExtentNew(uri, openFlags, callerAreaSize);
  // PluginExtentNew does not set this. With it, PluginExtentClose also releases the PluginUri
  // after closing the disk.
  reinterpret_cast<PluginExtent *>(*extent)->ownsUri = true;
  return KESTOR_SUCCESS;
}

// Relies on PluginExtentNew having put the PluginUri into context. The pointer is borrowed: an
// extent that owns its PluginUri still closes it.
PluginUri *PluginExtent_GetUri(const ExtentHeader *extent) {
  return static_cast<PluginUri *>(extent->context);
}

KestorError PluginUri_GetMetadata(PluginUri *uri, const char *key, char **value) {
  *value = nullptr;
  const KestorPluginDescriptor *plugin = PluginOf(uri);
  if (plugin->readMetadata == nullptr) {
    return KESTOR_SUCCESS;
  }
  uint64_t needed = 0;
  QelError result = plugin->readMetadata(uri->info, key, nullptr, 0, &needed);
  if (result == QEL_E_DISK_KEY_NOTFOUND) {
    return KESTOR_SUCCESS;
  }
  // Only the "too small" error comes with a usable size. Any other result, 0 included, ends the
  // query here with *value still NULL.
  if (result != QEL_E_BUFFER_TOOSMALL) {
    return Kestor_PluginErrorToKestor(result);
  }
  char *buffer = AnswerBuffer(needed, 1);
  if (buffer == nullptr) {
    return Kestor_PluginErrorToKestor(QEL_E_OUT_OF_MEMORY);
  }
  // The plug-in is told the announced size, not the buffer's real one, which keeps the spare byte
  // for the terminator: a 5-byte value gets a 6-byte buffer and its NUL at index 5.
  result = plugin->readMetadata(uri->info, key, buffer, needed, nullptr);
  if (result != 0) {
    free(buffer);
    return Kestor_PluginErrorToKestor(result);
  }
  buffer[needed] = '\0';
  *value = buffer;
  return KESTOR_SUCCESS;
}

KestorError PluginUri_SetMetadata(PluginUri *uri, const char *key, const char *value) {
  const KestorPluginDescriptor *plugin = PluginOf(uri);
  // A read without the operation succeeds with no value, but a write must fail, or the caller
  // would believe the value was stored.
  if (plugin->writeMetadata == nullptr) {
    return Kestor_PluginErrorToKestor(kPluginNotSupported);
  }
  return Kestor_PluginErrorToKestor(plugin->writeMetadata(uri->info, key, value));
}

char **PluginUri_GetMetadataKeys(PluginUri *uri) {
  const KestorPluginDescriptor *plugin = PluginOf(uri);
  uint64_t needed = 0;
  if (plugin->getMetadataKeys == nullptr ||
      plugin->getMetadataKeys(uri->info, nullptr, 0, &needed) != QEL_E_BUFFER_TOOSMALL) {
    return nullptr;
  }
  char *buffer = AnswerBuffer(needed, 1);
  if (buffer == nullptr || plugin->getMetadataKeys(uri->info, buffer, needed, nullptr) != 0) {
    free(buffer);
    return nullptr;
  }
  /* The keys up to the empty one, or up to the announced size when the plug-in left it out. */
  size_t size = static_cast<size_t>(needed);
  size_t count = 0;
  // The keys are packed, each with its NUL. For "ab", "c" and the empty key, 6 bytes in all, `at`
  // goes 0, 3, 5 and count ends at 2. The spare zero byte stops strlen when the last key lacks its
  // NUL.
  for (size_t at = 0; at < size && buffer[at] != '\0'; at += strlen(buffer + at) + 1) {
    count++;
  }
  // The extra zeroed slot is the terminating NULL. An empty list gives an array holding just that
  // slot, unlike the NULL returned when the plug-in gives no answer.
  char **keys = static_cast<char **>(Util_MustCalloc(count + 1, sizeof(char *)));
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    keys[i] = Util_MustStrdup(buffer + at);
    at += strlen(buffer + at) + 1;
  }
  free(buffer);
  return keys;
}

KestorError PluginUri_SetGeometry(PluginUri *uri, DDB *ddb) {
  const KestorPluginDescriptor *plugin = PluginOf(uri);
  KestorPluginDiskInfo *info = uri->info;
  QelError result = 0;
  if (plugin->setGeometry != nullptr) {
    uint32_t adapterType = AdapterTypeOf(ddb);
    KestorPluginGeometry geometry = {GeometryValue(ddb, kGeometryKeys[0]),
                                     GeometryValue(ddb, kGeometryKeys[1]),
                                     GeometryValue(ddb, kGeometryKeys[2])};
    KestorPluginGeometry bios = {GeometryValue(ddb, kGeometryKeys[3]),
                                 GeometryValue(ddb, kGeometryKeys[4]),
                                 GeometryValue(ddb, kGeometryKeys[5])};
    result = plugin->setGeometry(info, adapterType, &geometry, &bios);
    // The disk information takes the new values only once the plug-in has accepted them. After a
    // refusal, or without the operation, the call below writes the old values back over those in
    // `ddb`.
    if (result == 0) {
      info->adapterType = adapterType;
      info->cylinders = geometry.cylinders;
      info->heads = geometry.heads;
      info->sectors = geometry.sectors;
      info->biosCylinders = bios.cylinders;
      info->biosHeads = bios.heads;
      info->biosSectors = bios.sectors;
    }
  }
  PluginDiskInfo_ToDdb(info, ddb);
  return Kestor_PluginErrorToKestor(result);
}

char *PluginUri_PrintablePath(PluginUri *uri, const char *path) {
  const KestorPluginDescriptor *plugin = PluginOf(uri);
  if (plugin->printablePath == nullptr) {
    return Util_MustStrdup(path);
  }
  size_t prefixLength = static_cast<size_t>(strstr(path, "://") + 3 - path);
  const char *rest = path + prefixLength;
  static const char kUnknown[] = "???";
  uint64_t needed = 0;
  char *buffer = nullptr;
  if (plugin->printablePath(rest, nullptr, 0, &needed) == QEL_E_BUFFER_TOOSMALL &&
      needed <= SIZE_MAX - prefixLength) {
    /* Room for the prefix, the answer and "???" with its NUL behind the answer. */
    buffer = AnswerBuffer(needed + prefixLength, sizeof kUnknown);
  }
  if (buffer == nullptr) {
    return Str_AllocFormatOrPanic(nullptr, "%.*s%s", static_cast<int32_t>(prefixLength), path,
                                  kUnknown);
  }
  memcpy(buffer, path, prefixLength);
  char *answer = buffer + prefixLength;
  QelError result = plugin->printablePath(rest, answer, needed, nullptr);
  size_t length = Str_BoundedLen(answer, static_cast<size_t>(needed));
  memcpy(answer + length, result != 0 ? kUnknown : "", result != 0 ? sizeof kUnknown : 1);
  return buffer;
}

void PluginDiskInfo_ToDdb(KestorPluginDiskInfo *info, DDB *ddb) {
  const char *adapter = info->adapterType == 1   ? "ide"
                        : info->adapterType == 3 ? "lsilogic"
                                                 : "buslogic";
  DDB_StoreF(ddb, "adapterType", "%s", adapter);
  // One zero replaces all three values. 8 heads of 64 sectors make 512 sectors a cylinder, hence
  // the shift by 9: 2097152 sectors give 4096 cylinders, and a remainder is dropped.
  if (info->cylinders == 0 || info->heads == 0 || info->sectors == 0) {
    info->heads = 8;
    info->sectors = 64;
    info->cylinders = static_cast<uint32_t>(info->capacitySectors >> 9);
  }
  // Runs after the block above, so a missing BIOS geometry copies completed values instead of
  // zeros.
  if (info->biosCylinders == 0 || info->biosHeads == 0 || info->biosSectors == 0) {
    info->biosCylinders = info->cylinders;
    info->biosHeads = info->heads;
    info->biosSectors = info->sectors;
  }
  const uint32_t values[6] = {info->cylinders,     info->heads,     info->sectors,
                              info->biosCylinders, info->biosHeads, info->biosSectors};
  for (size_t i = 0; i < 6; i++) {
    DDB_StoreF(ddb, kGeometryKeys[i], "%d", static_cast<int32_t>(values[i]));
  }
}

// Works without opening the disk, because the plug-in's printablePath takes only text. NULL means
// that no plug-in serves the path; otherwise the caller frees the result.
char *KestorPluginPrintablePath(const char *path) {
  PluginUri *uri = PluginUri_Open(path);
  if (uri == nullptr) {
    return nullptr;
  }
  char *printable = PluginUri_PrintablePath(uri, path);
  PluginUri_Close(uri);
  return printable;
}

bool KestorPluginServesPath(const char *path) {
  PluginUri *uri = PluginUri_Open(path);
  bool served = uri != nullptr;
  PluginUri_Close(uri);
  return served;
}
