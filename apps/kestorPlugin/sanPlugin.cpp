/*
 * The "san" disk plug-in (see sanPlugin.h). Process-wide state is set by the first Init and
 * cleared by the last Exit only; the disk records are plain heap records owned by their handle.
 */
#include "sanPlugin.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "aiomgr/aioMgr.h"
#include "blockListOskan/blockList.h"
#include "kestor/kestor.h"
#include "log/log.h"
#include "misc/iovector.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "pluginLog.h"
#include "productState/productState.h"
#include "sanPluginInt.h"
#include "win32/winCrt.h"
#include "win32/win32Loader.h"
#include "zubLib/hostFaults.h"
#include "win32/winCrtPoison.h"

namespace {

// Turns a token of the form path.sprx@server?user/password into an open disk and serves that disk
// to the host through a table of functions. Init must succeed first, because it loads the host's
// library, finds the fault query and starts the runtime that PluginLog writes through. Open then
// connects, opens the map, starts I/O and builds a heap record, whose address Close, ReadWrite,
// Wait and the metadata functions take back as the handle. Block-list calls go through one
// replaceable table pointer, and their statuses become host codes in SanPlugin_MapError. Log lines
// travel back to the host through the callbacks that Init stored.
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kOpenReadOnly = 0x4;
// Lies outside the real types 1 to 3, so Open can tell a refused adapter from an accepted one by
// this value alone.
constexpr uint32_t kAdapterUnsupported = 0x100;
constexpr int32_t kHostLevelInfo = 125;
constexpr int32_t kHostLevelWarning = 115;
constexpr int32_t kHostLevelError = 110;

/* Fault points of the host's query. */
enum SanFault : uint32_t {
  // The numbers are what the host's query receives as faultId, so renumbering an entry would make
  // the plug-in ask about a different fault.
  kFaultConnect = 0,
  kFaultOpenMap = 1,
  kFaultStartIO = 2,
  kFaultAdapterType = 3,
  kFaultLunOpen = 4,
  kFaultLunIO = 5,
  kFaultReadWrite = 6,
};

using FaultQuery = bool (*)(uint32_t faultId, uint32_t *parameter);

// Both texts are heap blocks owned by the entry: the key is a copy made while parsing, the value
// is the block that getMetadata returned. FreeDisk frees both.
struct SanPluginMetaEntry {
  char *key;  // without "ddb."
  char *value;
};

// Owns its path and entries, which FreeDisk releases. The connection and the map are not released
// there: whoever drops the record must first end I/O, close the map and release the connection, as
// Close and the last failure branch of Open do.
struct SanPluginDisk {
  char *path;
  BlockListConnection connection;
  BlockListMap map;
  uint32_t numEntries;
  SanPluginMetaEntry *entries;
};

/* What Open hands the host: its fields first, the plug-in's record after them. */
struct SanPluginDiskInfo {
  // Must stay the first member: the host only sees the address of this part, and InfoOf casts that
  // address back to the whole record.
  KestorPluginDiskInfo host;
  SanPluginDisk *disk;
};
// Pins the layout: 48 bytes of host fields, then the 8-byte pointer, 56 in all. A changed host
// structure stops the build here instead of shifting the fields at run time.
static_assert(offsetof(SanPluginDiskInfo, disk) == 48 && sizeof(SanPluginDiskInfo) == 56);

// Carries the host's completion across an asynchronous write. ReadWrite allocates it, and
// SanPluginAsyncDone frees it once the write was accepted.
struct SanPluginAsyncWrapper {
  KestorPluginCompletion completion;
  void *completionData;
};

/* Set by the first Init; only Init and Exit change them. */
uint32_t gInitCount = 0;
// Null until the first Init gets past its argument check; SanPluginHostLogV drops text as long as
// the chosen callback is null.
KestorPluginLogFunc gLogCallback = nullptr;
KestorPluginLogFunc gWarningCallback = nullptr;
HMODULE gHostLibrary = nullptr;
// While this is null no fault point fires, so the disk code can ask at any time without checking
// it.
FaultQuery gFaultQuery = nullptr;
LogSink *gSink = nullptr;

const BlockListInterface *gBlockList = &gBlockListInterface;

/* ---- Logging to the host ------------------------------------------------------------------- */

void SanPluginHostLogV(int32_t level, const char *format, va_list args) {
  // Only level 115 goes to the warning callback. Levels 125 and 110 both end at the log callback,
  // so an error text arrives there too.
  KestorPluginLogFunc callback = level == kHostLevelWarning ? gWarningCallback : gLogCallback;
  if (callback != nullptr) {
    // The callback gets the argument list itself and may consume it, so the list must not be read
    // again after this call.
    callback(format, args);
  }
}

void SanPluginHostLog(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  SanPluginHostLogV(level, format, args);
  va_end(args);
}

// Receives the lines of the sink that Init adds and keeps their level, so that warnings reach the
// warning callback. The line goes in as an argument of "%s": a percent sign inside it is not taken
// for a format.
void SanPluginSinkLine(int32_t level, const char *line) {
  SanPluginHostLog(level, "%s", line);
}

// End of the path that PluginLog takes: the runtime's logger, the "hook" writer, then this
// function. The runtime's level is no longer known here, so each line goes out at the info level,
// even one that began as an error.
void SanPluginHookLine(const char *line) {
  SanPluginHostLog(kHostLevelInfo, "%s", line);
}

/* True when the fault point fires; `parameter` receives what the query wrote. */
bool FaultQueried(uint32_t id, uint32_t *parameter) {
  *parameter = 0;
  // The query may write a parameter as well as answer yes or no. Clearing it first means that a
  // query which writes nothing leaves 0, which FaultFires relies on.
  return gFaultQuery != nullptr && gFaultQuery(id, parameter);
}

// A plain on/off fault: it counts only when the query says yes and leaves the parameter at 0. A
// yes with parameter 5, for example, does not fire here; the adapter type point reads the
// parameter itself through FaultQueried.
bool FaultFires(uint32_t id) {
  uint32_t parameter = 0;
  return FaultQueried(id, &parameter) && parameter == 0;
}

/* ---- The block-list calls, through the table pointer read at each call ---------------------- */

uint32_t BlockListConnectWrapper(uint64_t, const char *server, const char *user,
                                 const char *password, BlockListConnection *connection) {
  return gBlockList->connect(server, user, password, connection);
}

uint32_t BlockListCloseMapWrapper(BlockListConnection, BlockListMap map) {
  return gBlockList->closeMap(map);
}

/* ---- Text helpers -------------------------------------------------------------------------- */

/* The heap copy of `length` bytes of `text`. */
char *CopyRange(const char *text, size_t length) {
  // The extra byte holds the terminating NUL, so a length of 0 gives an empty text that can still
  // be freed.
  char *copy = static_cast<char *>(Util_MustMalloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

/* Stores the size when asked; 24 when the buffer is too small, 0 when it can take the bytes. */
QelError CheckRoom(uint64_t needed, uint64_t bufferSize, uint64_t *neededOut) {
  // The size is stored before the room is judged, so a caller whose buffer is too small still
  // learns how much to bring. A size request with a null buffer and size 0 therefore gets the size
  // together with the too-small code.
  if (neededOut != nullptr) {
    *neededOut = needed;
  }
  return bufferSize < needed ? QEL_E_BUFFER_TOOSMALL : QEL_OK;
}

/* The printable prefix of a token (see MaskToken) and its length with the "XXX" and NUL. */
size_t MaskedPrefixLength(const char *token) {
  // Stands in for any separator that is not found, so the scan then runs to the end of the token
  // and the whole text counts as printable.
  const char *end = token + strlen(token);
  // A token without '@' is searched for '?' and '/' from its start, so no password passes.
  const char *at = strchr(token, '@');
  const char *scan = at != nullptr ? at : token;
  const char *question = strchr(scan, '?');
  scan = question != nullptr ? question : end;
  const char *slash = strchr(scan, '/');
  scan = slash != nullptr ? slash : end;
  // The extra 1 takes in the '/' itself. For "d.sprx@h?u/pw" the slash is at index 10, the prefix
  // is 11 and the printed form is "d.sprx@h?u/XXX". Without a slash the 1 points past the text,
  // which WriteMasked corrects.
  return static_cast<size_t>(scan - token) + 1;
}

/* The masked token in the buffer; the buffer holds at least prefix + 4 bytes. */
void WriteMasked(const char *token, size_t prefix, char *buffer) {
  // Without a slash the prefix is one more than the token's length; the smaller value keeps the
  // token's NUL from being copied in front of the "XXX".
  size_t copied = std::min(prefix, strlen(token));
  memcpy(buffer, token, copied);
  // Four bytes, so the literal's NUL ends the buffer.
  memcpy(buffer + copied, "XXX", 4);
}

/* ---- Descriptor entries -------------------------------------------------------------------- */

struct AdapterName {
  const char *name;
  uint32_t type;
};

const AdapterName kAdapterNames[] = {
    {"ide", 1},
    {"buslogic", 2},
    {"lsilogic", 3},
    {"legacyQuarl", kAdapterUnsupported},
};

// The name is compared without regard to case, so "LsiLogic" gives 3. An unknown name gives the
// unsupported type, on which Open refuses the disk.
uint32_t SanPlugin_AdapterTypeFromName(const char *name) {
  uint32_t parameter = 0;
  if (FaultQueried(kFaultAdapterType, &parameter)) {
    // Here the fault's parameter is the answer: the host can force any type, and 256 makes Open
    // fail as it does for an unsupported adapter.
    return parameter;
  }
  for (const AdapterName &adapter : kAdapterNames) {
    if (WinCrt_stricmp(name, adapter.name) == 0) {
      return adapter.type;
    }
  }
  return kAdapterUnsupported;
}

// Sorts the map's metadata into the host's fields and the disk's entry list. It takes the disk
// without freeing it and returns a new record that points to it. The caller must have checked that
// the sector size is not 0, because the capacity is divided by it. A map without an adapterType
// entry keeps type 0 from the cleared memory, which Open accepts.
SanPluginDiskInfo *SanPlugin_ParseDescriptor(SanPluginDisk *disk) {
  auto *info = static_cast<SanPluginDiskInfo *>(Util_MustCalloc(1, sizeof(SanPluginDiskInfo)));
  info->host.capacitySectors =
      gBlockList->getCapacity(disk->map) / gBlockList->getSectorSize(disk->map);
  struct Geometry {
    const char *key;
    uint32_t KestorPluginDiskInfo::*field;
  };
  const Geometry kGeometry[] = {
      {"geometry.cylinders", &KestorPluginDiskInfo::cylinders},
      {"geometry.heads", &KestorPluginDiskInfo::heads},
      {"geometry.sectors", &KestorPluginDiskInfo::sectors},
      {"geometry.biosCylinders", &KestorPluginDiskInfo::biosCylinders},
      {"geometry.biosHeads", &KestorPluginDiskInfo::biosHeads},
      {"geometry.biosSectors", &KestorPluginDiskInfo::biosSectors},
  };
  // The array and each key in it are freed here, the keys one by one inside the loop and the array
  // after it. A null array skips the loop.
  char **keys = gBlockList->getMetadataKeys(disk->map);
  for (char **key = keys; key != nullptr && *key != nullptr; key++) {
    // Keys outside "ddb." are dropped without reading their value. For the others the four prefix
    // bytes are skipped, so "ddb.geometry.heads" is handled as "geometry.heads".
    if (strncmp(*key, "ddb.", 4) != 0) {
      free(*key);
      continue;
    }
    const char *name = *key + 4;
    char *value = gBlockList->getMetadata(disk->map, *key);
    // Tells whether the value now belongs to an entry. Only then may it survive the end of this
    // pass; a value that was merely parsed is freed below.
    bool kept = false;
    if (value != nullptr && strcmp(name, "adapterType") == 0) {
      info->host.adapterType = SanPlugin_AdapterTypeFromName(value);
    } else if (value != nullptr) {
      const Geometry *geometry = nullptr;
      for (const Geometry &candidate : kGeometry) {
        if (strcmp(name, candidate.key) == 0) {
          geometry = &candidate;
        }
      }
      if (geometry != nullptr) {
        info->host.*(geometry->field) = WinCrt_strtoul(value, nullptr, 10);
      } else {
        // Grows by one entry each time. The first call passes the null pointer of the cleared
        // record and so acts as a plain allocation.
        disk->entries = static_cast<SanPluginMetaEntry *>(
            Util_MustRealloc(disk->entries, (disk->numEntries + 1) * sizeof(SanPluginMetaEntry)));
        // The name points into the key, which is freed at the end of this pass, so the entry needs
        // a copy. The value is moved, not copied.
        disk->entries[disk->numEntries++] = {Util_MustStrdup(name), value};
        kept = true;
      }
    }
    if (!kept) {
      free(value);
    }
    free(*key);
  }
  free(keys);
  info->disk = disk;
  return info;
}

// Frees memory only. It leaves out the SanPluginDiskInfo around the record, which its callers free
// themselves.
void FreeDisk(SanPluginDisk *disk) {
  for (uint32_t i = 0; i < disk->numEntries; i++) {
    free(disk->entries[i].key);
    free(disk->entries[i].value);
  }
  free(disk->entries);
  free(disk->path);
  free(disk);
}

/* ---- LUN callbacks ------------------------------------------------------------------------- */

int32_t SanPluginLunOpen(void *, uint32_t, const char *devicePath, bool readOnly,
                         uint64_t *device) {
  *device = 0;
  // Asked before the device is opened, so a fired fault leaves no handle behind and the device
  // stays 0.
  if (FaultFires(kFaultLunOpen)) {
    return 3;
  }
  AIOHandle *handle = nullptr;
  // The handle travels through the block-list code as a 64-bit number, and the close and I/O
  // callbacks cast it back.
  AIOMgrError status = AIOMgr_Open(&handle, devicePath, readOnly ? 1 : 3, 0, "SanMp");
  *device = reinterpret_cast<uintptr_t>(handle);
  return static_cast<int32_t>(status);
}

int32_t SanPluginLunClose(void *, uint32_t, const char *, uint64_t device) {
  AIOMgr_Close(reinterpret_cast<AIOHandle *>(device));
  return 0;
}

// Runs one block-list request on a device that SanPluginLunOpen opened, turning its start sector
// into a byte offset: sector 8 becomes offset 4096.
int32_t SanPluginLunIO(uint64_t device, IOVec *vector, uint64_t) {
  if (FaultFires(kFaultLunIO)) {
    return -1;
  }
  // Refuses a start whose byte offset would wrap around in 64 bits and so reach the wrong place on
  // the device. The sign is tested first because the cast would turn a negative sector into a huge
  // positive one.
  if (vector->startSector < 0 ||
      static_cast<uint64_t>(vector->startSector) > std::numeric_limits<uint64_t>::max() /
                                                        kSectorBytes) {
    return -1;
  }
  AIOMgrError status = AIOMgr_Queue(reinterpret_cast<AIOHandle *>(device), vector->entries,
                                    vector->numEntries, !vector->read,
                                    static_cast<uint64_t>(vector->startSector) * kSectorBytes,
                                    vector->numBytes, 0, nullptr, nullptr);
  // Only the low byte decides: a status with nothing but higher bits set still counts as success.
  return (status & 0xff) == 0 ? 0 : -1;
}

const BlockListLunCallbacks kLunCallbacks = {
    .clientData = 0,
    .openLun = SanPluginLunOpen,
    .closeLun = SanPluginLunClose,
    .lunIo = SanPluginLunIO,
};

// Called by the block-list code when an accepted write ends. It must run once per wrapper, since
// it frees the wrapper after handing the mapped status to the host.
void SanPluginAsyncDone(void *data, uint32_t status) {
  auto *wrapper = static_cast<SanPluginAsyncWrapper *>(data);
  wrapper->completion(wrapper->completionData, SanPlugin_MapError(status));
  free(wrapper);
}

/* ---- The descriptor's functions ------------------------------------------------------------ */

QelError SanPlugin_Init(KestorPluginLogFunc log, KestorPluginLogFunc warning,
                        KestorPluginLogFunc panic) {
  // Later calls only count, and their arguments are not looked at: the callbacks of the first
  // successful Init stay in use. Each such call needs its own Exit.
  if (gInitCount != 0) {
    gInitCount++;
    return QEL_OK;
  }
  if (log == nullptr || warning == nullptr || panic == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  // Stored before anything that can fail, because the failure texts below already go out through
  // these callbacks.
  gLogCallback = log;
  gWarningCallback = warning;
  std::string libraryName = std::string("") + "qelKestor" + ".dll";
  gHostLibrary = Win32U_LoadLibrary(libraryName.c_str());
  if (gHostLibrary == nullptr) {
    SanPluginHostLog(kHostLevelError, "Failed to dlopen qelKestor\n");
    return QEL_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  gFaultQuery = reinterpret_cast<FaultQuery>(
      GetProcAddress(gHostLibrary, "QelKestor_IsFaultEnabled_Func"));
  if (gFaultQuery == nullptr) {
    SanPluginHostLog(kHostLevelError, "Failed to resolve QelKestor_IsFaultEnabled_Func\n");
    return QEL_E_DISK_SUBSYSTEM_INIT_FAIL;
  }
  // The hot-add transport of this module consults the same query.
  ZubLib::HotAdd::HotAdd_SetHostFaultQuery(gFaultQuery);
  Kestor_InitLibrary();
  // Level 6 selects the name "trivia", the most detailed one. From here on PluginLog has a runtime
  // to write to, which Open and SanPlugin_MapError depend on.
  PluginLogSetup(6, SanPluginHookLine);
  Log_SetProductIdentity(ProductState_ProductName(), ProductState_ProductVersion(),
                         ProductState_BuildText(), ProductState_BuildKind());
  gSink = Log_AddCallbackSink(SanPluginSinkLine, kHostLevelInfo);
  // Set last, so an Init that failed earlier leaves the count at 0 and the next call runs the
  // whole set-up again.
  gInitCount = 1;
  return QEL_OK;
}

void SanPlugin_Exit() {
  if (gInitCount == 0) {
    return;
  }
  // Only the Exit that matches the first Init tears things down; with two Inits the first Exit
  // just lowers the count to 1. An Exit without an Init returns above, so the unsigned count
  // cannot wrap.
  if (--gInitCount == 0) {
    Kestor_Exit();
    if (gSink != nullptr) {
      Log_SwapSink(gSink, nullptr, false);
      gSink = nullptr;
    }
  }
}

// Each step that succeeds is undone in reverse order when a later one fails: end I/O, close the
// map, release the connection. The out pointer is written only on full success, and the handle it
// then holds must go to SanPlugin_Close.
QelError SanPlugin_Open(const char *token, uint32_t openFlags, KestorPluginDiskInfo **out) {
  if (token == nullptr || out == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  PluginLog(6, "Received valid san token arg.");
  const char *marker = strstr(token, ".sprx@");
  if (marker == nullptr) {
    // The token may hold a password even when it is malformed, so only its masked form is logged.
    size_t prefix = MaskedPrefixLength(token);
    char *masked = static_cast<char *>(Util_MustMalloc(prefix + 4));
    WriteMasked(token, prefix, masked);
    PluginLog(3, "Invalid san specifier: %s.", masked);
    free(masked);
    return QEL_E_INVALID_ARG;
  }
  // Skips the five characters of ".sprx" to the '@'. The path later ends just before it, so
  // "d.sprx@h?u/pw" gives path "d.sprx", server "h", user "u" and password "pw".
  const char *at = marker + 5;
  const char *serverStart = at + 1;
  const char *question = strchr(serverStart, '?');
  char *server = nullptr;
  char *user = nullptr;
  char *password = nullptr;
  if (question == nullptr) {
    server = Util_MustStrdup(serverStart);
    user = Util_MustStrdup("");
    password = Util_MustStrdup("");
  } else {
    server = CopyRange(serverStart, static_cast<size_t>(question - serverStart));
    // The first slash after the '?' splits user and password, so a password may contain further
    // slashes but a user name may not.
    const char *slash = strchr(question + 1, '/');
    user = slash == nullptr ? Util_MustStrdup(question + 1)
                            : CopyRange(question + 1, static_cast<size_t>(slash - question - 1));
    password = Util_MustStrdup(slash == nullptr ? "" : slash + 1);
  }
  char *path = nullptr;
  BlockListConnection connection = nullptr;
  BlockListMap map = nullptr;
  uint32_t status = BLOCKLIST_OK;

  PluginLog(6, "Attempting server connect.");
  status = BlockListConnectWrapper(0, server, user, password, &connection);
  // Fault points are asked only after the real step succeeded, so a fired fault goes through the
  // clean-up with live resources.
  if (status == BLOCKLIST_OK && FaultFires(kFaultConnect)) {
    status = BLOCKLIST_CONNECT_FAILED;
  }
  if (status != BLOCKLIST_OK) {
    PluginLog(3, "Connecting to server %s as user %s failed.", server, user);
    // A connection made before the fault point fired is not the caller's to keep.
    gBlockList->release(connection);
  } else {
    path = CopyRange(token, static_cast<size_t>(at - token));
    status = gBlockList->openMap(connection, path, (openFlags & kOpenReadOnly) != 0, 2,
                                 &kLunCallbacks, &map);
    if (status == BLOCKLIST_OK && FaultFires(kFaultOpenMap)) {
      status = BLOCKLIST_NOT_FOUND;
    }
    if (status != BLOCKLIST_OK) {
      PluginLog(3, "Could not initialize block map.");
      // The map exists here when the fault fired after a successful open; a real failure may have
      // left it null.
      if (map != nullptr) {
        BlockListCloseMapWrapper(connection, map);
      }
      gBlockList->release(connection);
    } else {
      status = gBlockList->startIO(map);
      if (status == BLOCKLIST_OK && FaultFires(kFaultStartIO)) {
        gBlockList->endIO(map);
        status = BLOCKLIST_NOT_FOUND;
      }
      if (status != BLOCKLIST_OK) {
        PluginLog(3, "Could not start I/O.");
        BlockListCloseMapWrapper(connection, map);
        gBlockList->release(connection);
      } else if (gBlockList->getSectorSize(map) == 0) {
        // No capacity in sectors can be given: the disk is unusable.
        PluginLog(3, "The block map of %s gives no sector size.", path);
        status = BLOCKLIST_IO_FAILED;
        gBlockList->endIO(map);
        BlockListCloseMapWrapper(connection, map);
        gBlockList->release(connection);
      } else {
        auto *disk = static_cast<SanPluginDisk *>(Util_MustCalloc(1, sizeof(SanPluginDisk)));
        // The local path is freed at the end of this function, so the record needs its own copy.
        disk->path = Util_MustStrdup(path);
        disk->connection = connection;
        disk->map = map;
        SanPluginDiskInfo *info = SanPlugin_ParseDescriptor(disk);
        // The type is known only after the metadata has been parsed, so by now everything is open
        // and has to be undone, the two heap records included.
        if (info->host.adapterType == kAdapterUnsupported) {
          status = BLOCKLIST_INVALID_ADAPTER;
          gBlockList->endIO(map);
          BlockListCloseMapWrapper(connection, map);
          gBlockList->release(connection);
          FreeDisk(disk);
          free(info);
        } else {
          *out = &info->host;
        }
      }
    }
  }
  free(server);
  free(user);
  free(path);
  // Wipes the password before its memory goes back to the heap, unlike the plain frees above.
  Util_ZeroFreeString(password);
  return SanPlugin_MapError(status);
}

SanPluginDiskInfo *InfoOf(KestorPluginDiskInfo *handle) {
  return reinterpret_cast<SanPluginDiskInfo *>(handle);
}

// The handle must come from a successful Open and is gone afterwards, whatever the result. The
// remaining steps run even when endIO fails, and its status is the one reported.
QelError SanPlugin_Close(KestorPluginDiskInfo *handle) {
  SanPluginDiskInfo *info = InfoOf(handle);
  SanPluginDisk *disk = info->disk;
  uint32_t status = gBlockList->endIO(disk->map);
  BlockListCloseMapWrapper(disk->connection, disk->map);
  gBlockList->release(disk->connection);
  FreeDisk(disk);
  free(info);
  return SanPlugin_MapError(status);
}

// Moves sectors between one host buffer and the disk. Only a write with a completion runs
// asynchronously; a read is passed on without the host's completion, and its result is the return
// value.
QelError SanPlugin_ReadWrite(KestorPluginDiskInfo *handle, bool read, uint64_t startSector,
                             uint64_t numSectors, uint8_t *buffer,
                             KestorPluginCompletion completion, void *completionData) {
  SanPluginDisk *disk = InfoOf(handle)->disk;
  constexpr uint64_t kMaxSectors = std::numeric_limits<uint64_t>::max() / kSectorBytes;
  // The largest accepted value is 2^64 - 1 divided by 512, or 36028797018963967. Below it the byte
  // products cannot wrap and the casts to signed 64-bit fields keep their value.
  if (numSectors > kMaxSectors || startSector > kMaxSectors ||
      startSector > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      numSectors > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return QEL_E_INVALID_ARG;  // the byte counts would not fit in 64 bits
  }
  IOVecEntry entry{buffer, numSectors * kSectorBytes};
  IOVec vector{};
  vector.startSector = static_cast<int64_t>(startSector);
  vector.numSectors = static_cast<int64_t>(numSectors);
  vector.numBytes = numSectors * kSectorBytes;
  vector.numEntries = 1;
  vector.read = read;
  vector.entries = &entry;
  uint64_t unused = 0;
  uint32_t status;
  if (!read && completion != nullptr) {
    auto *wrapper =
        static_cast<SanPluginAsyncWrapper *>(Util_MustMalloc(sizeof(SanPluginAsyncWrapper)));
    *wrapper = {completion, completionData};
    status = gBlockList->readWrite(disk->map, 0, &vector, &unused, SanPluginAsyncDone, wrapper);
    if (status == BLOCKLIST_OK) {
      // From here on the wrapper belongs to SanPluginAsyncDone and may already be freed, so it
      // must not be touched. The code tells the host that the result comes through its completion.
      return QEL_ASYNC;
    }
    // The write was not accepted, so the error is returned directly and the wrapper goes back
    // here.
    free(wrapper);
  } else {
    status = gBlockList->readWrite(disk->map, 0, &vector, &unused, nullptr, nullptr);
  }
  if (FaultFires(kFaultReadWrite)) {
    status = BLOCKLIST_INVALID_REQUEST;
  }
  return SanPlugin_MapError(status);
}

QelError SanPlugin_MaskToken(const char *token, char *buffer, uint64_t bufferSize,
                             uint64_t *needed) {
  if (token == nullptr || (buffer == nullptr && needed == nullptr)) {
    return QEL_E_INVALID_ARG;
  }
  size_t prefix = MaskedPrefixLength(token);
  // Four more than the prefix: three for "XXX" and one for the NUL. "d.sprx@h?u/pw" needs 11 + 4 =
  // 15 bytes.
  QelError room = CheckRoom(prefix + 4, bufferSize, needed);
  if (room != QEL_OK || buffer == nullptr) {
    return room;
  }
  WriteMasked(token, prefix, buffer);
  return QEL_OK;
}

QelError SanPlugin_Wait(KestorPluginDiskInfo *handle) {
  gBlockList->wait(InfoOf(handle)->disk->map);
  return QEL_OK;
}

// Writes the names one after another, each with its NUL, and one more NUL as the end of the list.
// Adapter type and geometry are not among them, because parsing moved those into the host's
// fields.
QelError SanPlugin_GetMetadataKeys(KestorPluginDiskInfo *handle, char *buffer,
                                   uint64_t bufferSize, uint64_t *needed) {
  if (handle == nullptr) {
    return QEL_E_INVALID_HANDLE;
  }
  if (buffer == nullptr && needed == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  const SanPluginDisk *disk = InfoOf(handle)->disk;
  // Starts at 1 for the closing NUL. Keys "a" and "bc" need 1 + 2 + 3 = 6 bytes, and a disk
  // without entries needs 1.
  uint64_t total = 1;
  for (uint32_t i = 0; i < disk->numEntries; i++) {
    total += strlen(disk->entries[i].key) + 1;
  }
  QelError room = CheckRoom(total, bufferSize, needed);
  if (room != QEL_OK || buffer == nullptr) {
    return room;
  }
  for (uint32_t i = 0; i < disk->numEntries; i++) {
    size_t length = strlen(disk->entries[i].key) + 1;
    memcpy(buffer, disk->entries[i].key, length);
    buffer += length;
  }
  *buffer = '\0';
  return QEL_OK;
}

// Expects the key as GetMetadataKeys lists it, without "ddb." and in the same case. The first
// match answers; for an unknown key the needed size is left unwritten.
QelError SanPlugin_ReadMetadata(KestorPluginDiskInfo *handle, const char *key, char *buffer,
                                uint64_t bufferSize, uint64_t *needed) {
  if (handle == nullptr) {
    return QEL_E_INVALID_HANDLE;
  }
  if (key == nullptr || (buffer == nullptr && needed == nullptr)) {
    return QEL_E_INVALID_ARG;
  }
  const SanPluginDisk *disk = InfoOf(handle)->disk;
  for (uint32_t i = 0; i < disk->numEntries; i++) {
    if (strcmp(disk->entries[i].key, key) == 0) {
      size_t length = strlen(disk->entries[i].value) + 1;
      QelError room = CheckRoom(length, bufferSize, needed);
      if (room != QEL_OK || buffer == nullptr) {
        return room;
      }
      memcpy(buffer, disk->entries[i].value, length);
      return QEL_OK;
    }
  }
  return QEL_E_DISK_KEY_NOTFOUND;
}

/* In slot order (the record's "open" slot cannot be named here: the C runtime poisons it). */
const KestorPluginDescriptor kSanDescriptor = {
    1,                          // version
    0,                          // active
    2,                          // type: "san://rest", the host hands over the rest
    "san",                      // name
    SanPlugin_Init,             // init
    SanPlugin_Exit,             // exit
    SanPlugin_Open,             // open
    SanPlugin_Close,            // close
    SanPlugin_ReadWrite,        // readWrite
    SanPlugin_MaskToken,        // printablePath
    SanPlugin_Wait,             // wait
    SanPlugin_GetMetadataKeys,  // getMetadataKeys
    SanPlugin_ReadMetadata,     // readMetadata
    nullptr,                    // writeMetadata
    nullptr,                    // setGeometry
};

// The null at the end is the only mark of the list's length, so a further descriptor must go in
// front of it.
const KestorPluginDescriptor *const kSanDescriptors[] = {&kSanDescriptor, nullptr};

}  // namespace

const KestorPluginList QelKestorPlugin_EntryPoint = kSanDescriptors;

// A null table brings back the built-in one, and the returned pointer lets the caller restore what
// was set. Swap only while no disk is open, because an open disk's map and connection would
// otherwise be passed to a table that did not create them.
const BlockListInterface *SanPlugin_SetBlockListInterface(const BlockListInterface *table) {
  const BlockListInterface *previous = gBlockList;
  gBlockList = table != nullptr ? table : &gBlockListInterface;
  return previous;
}

uint64_t SanPlugin_MapError(uint32_t status) {
  if (status == BLOCKLIST_OK) {
    return QEL_OK;
  }
  // Comes after the success test so that normal calls log nothing. It needs the runtime that Init
  // starts.
  PluginLog(3, "San transport error: %s.", BlockList_GetErrorText(status));
  switch (status) {
    case BLOCKLIST_CONNECT_FAILED:
    case BLOCKLIST_VERSION_MISMATCH:
      return QEL_E_CANNOT_CONNECT_TO_HOST;
    case BLOCKLIST_NOT_FOUND:
      return QEL_E_FILE_NOT_FOUND;
    case BLOCKLIST_LOCKED:
      return QEL_E_FILE_ALREADY_LOCKED;
    case BLOCKLIST_NO_MEMORY:
      return QEL_E_OUT_OF_MEMORY;
    case BLOCKLIST_LUN_INACCESSIBLE:
      return QEL_E_FILE_ACCESS_ERROR;
    case BLOCKLIST_OUT_OF_RANGE:
      return QEL_E_DISK_OUTOFRANGE;
    case BLOCKLIST_NOT_MAPPABLE:
      return QEL_E_DISK_NEEDZRFS;
    case BLOCKLIST_BROKEN_CHAIN:
      return QEL_E_DISK_INVALIDCHAIN;
    case BLOCKLIST_INVALID_ARGUMENT:
      return QEL_E_INVALID_ARG;
    case BLOCKLIST_IO_FAILED:
      return QEL_E_DISK_INVAL;
    // Statuses without a case end here, among them the invalid adapter that Open sets and the
    // invalid request of the read/write fault.
    default:
      return QEL_E_FAIL;
  }
}
