/*
 * The binary interface between the host disk library and the plug-in: the records of the two
 * tables the plug-in exports and the host's error codes, laid out as the host lays them out
 * (little-endian, 64-bit pointers). The plug-in and the host stand-in both build on this header
 * and on nothing else of each other.
 *
 * - "TransportPlugin_EntryPoint": a TransportPluginTable, through which the host drives the
 *   transports. The host owns the ConnectParams and DiskToken records it passes; the texts a
 *   DiskToken points to belong to the plug-in until the token is released.
 * - "QelKestorPlugin_EntryPoint": a KestorPluginList, the disk plug-ins the host's disk library
 *   routes "scheme://rest" paths to. Each descriptor stays valid while the module is loaded.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "public/qelError.h"  // the host's error codes

/* ---- The transport table ---- */

/* ConnectParams::credType: which form of `creds` the host filled in. */
constexpr uint32_t QEL_CRED_TYPE_UID = 1;           // creds.uid: user name and password
constexpr uint32_t QEL_CRED_TYPE_SESSION_ID = 2;    // creds.sessionId: an existing session
constexpr uint32_t QEL_CRED_TYPE_CURRENT_USER = 4;  // none: the current Windows user

struct ConnectParams {
  char *vmSpec;
  char *serverName;
  char *thumbprint;
  uint32_t passThrough;
  uint32_t credType;
  union {
    struct {
      char *userName;
      char *password;
    } uid;
    struct {
      char *cookie;
      char *userName;
      char *key;
    } sessionId;
  } creds;
  uint32_t port;
  char *apiVersion;
};

struct DiskToken {
  char *diskPath;
  char *token;
  char *modeName;
  uint32_t flags;
};

/* A connection of the table: the handle Connect returns. */
using TransportConnection = void *;

/* The exported transport table: version 3, revision 1, then the entries in this order. */
struct TransportPluginTable {
  uint32_t version;
  uint32_t revision;
  char *(*init)(const char *tmpDir, const char *modes, uint32_t logLevel);
  void (*exit)();
  TransportConnection (*connect)(const ConnectParams *params, const char *snapshotMoRef,
                                 int8_t readOnly, char **errText);
  void (*disconnect)(TransportConnection connection);
  const char *(*getModes)(TransportConnection connection);
  void (*setModes)(TransportConnection connection, const char *modes);
  QelError (*getToken)(TransportConnection connection, const char *diskPath, uint32_t flags,
                       DiskToken *token, char **errText);
  QelError (*getNextToken)(TransportConnection connection, DiskToken *token, char **errText);
  void (*releaseToken)(TransportConnection connection, DiskToken *token);
  QelError (*unmount)(TransportConnection connection, const char *vmSpec, char **errText);
  QelError (*cleanup)(const ConnectParams *params, uint32_t *numCleanedUp, uint32_t *numRemaining,
                      char **errText);
  QelError (*setOption)(uint32_t kind, void *value);
  QelError (*setConnectOption)(TransportConnection connection, uint32_t option, void *value);
};

/* ---- The disk plug-in table ---- */

/* A host log callback (log, warning or panic): printf-style, the arguments as a list. */
using KestorPluginLogFunc = void (*)(const char *format, va_list args);

/* Reports the end of an I/O that ReadWrite left running (it returned 25000). */
using KestorPluginCompletion = void (*)(void *completionData, QelError result);

/*
 * What Open hands back as the disk handle. The host reads these leading fields; a plug-in's own
 * record begins with them and keeps its private state after them.
 */
struct KestorPluginDiskInfo {
  uint64_t capacitySectors;
  uint32_t adapterType;  // 1 "ide", 2 "buslogic", 3 "lsilogic"
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t biosCylinders;
  uint32_t biosHeads;
  uint32_t biosSectors;
  uint32_t contentId;
  uint16_t hwVersion;  // 0: none
};

struct KestorPluginGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};

/*
 * One disk plug-in: version 1; a negative `active` keeps it unregistered; `type` 0 or 2 serves
 * paths "name://rest" (the host hands the plug-in the rest), 1 is a NAS offload plug-in. Open,
 * Close and ReadWrite are required; every other slot may be NULL. Buffer sizes are in bytes; a
 * `needed` pointer may be NULL.
 */
struct KestorPluginDescriptor {
  uint32_t version;
  int32_t active;
  uint32_t type;
  const char *name;
  QelError (*init)(KestorPluginLogFunc log, KestorPluginLogFunc warning, KestorPluginLogFunc panic);
  void (*exit)();
  QelError (*open)(const char *rest, uint32_t mode, KestorPluginDiskInfo **info);
  QelError (*close)(KestorPluginDiskInfo *info);
  QelError (*readWrite)(KestorPluginDiskInfo *info, bool read, uint64_t startSector,
                        uint64_t numSectors, uint8_t *buffer, KestorPluginCompletion completion,
                        void *completionData);
  QelError (*printablePath)(const char *rest, char *buffer, uint64_t size, uint64_t *needed);
  QelError (*wait)(KestorPluginDiskInfo *info);
  QelError (*getMetadataKeys)(KestorPluginDiskInfo *info, char *buffer, uint64_t size,
                              uint64_t *needed);
  QelError (*readMetadata)(KestorPluginDiskInfo *info, const char *key, char *buffer,
                           uint64_t size, uint64_t *needed);
  QelError (*writeMetadata)(KestorPluginDiskInfo *info, const char *key, const char *value);
  QelError (*setGeometry)(KestorPluginDiskInfo *info, uint32_t adapterType,
                          const KestorPluginGeometry *geometry,
                          const KestorPluginGeometry *biosGeometry);
};

/* The value of "QelKestorPlugin_EntryPoint": a NULL-terminated array of descriptors. */
using KestorPluginList = const KestorPluginDescriptor *const *;

/* The host reads these records at fixed offsets. */
static_assert(sizeof(void *) == 8, "the host's records have 64-bit pointers");
static_assert(offsetof(ConnectParams, creds) == 32 && offsetof(ConnectParams, port) == 56 &&
              sizeof(ConnectParams) == 72);
static_assert(sizeof(DiskToken) == 32);
static_assert(offsetof(TransportPluginTable, setConnectOption) == 8 + 12 * 8);
static_assert(offsetof(KestorPluginDiskInfo, contentId) == 36 &&
              offsetof(KestorPluginDiskInfo, hwVersion) == 40);
static_assert(offsetof(KestorPluginDescriptor, name) == 16 &&
              offsetof(KestorPluginDescriptor, setGeometry) == 16 + 11 * 8);
