/*
 * The records that cross the exported transport table, laid out as the host lays them out
 * (little-endian, 64-bit pointers); its error codes are the host API's (public/qelError.h).
 */
#pragma once

#include <cstdint>

#include "public/qelError.h"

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
