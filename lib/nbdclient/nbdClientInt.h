/*
 * The NBD client's insides: the parsed connection string, the context with its operation table,
 * and the tables of the raw kind (nbdRaw.cpp) and the NFC kinds (nbdNfc.cpp).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nbdclient/nbdClient.h"
#include "nfclib/nfcAio.h"

struct CnxConnection;
struct NfcSession;
struct SSLSocket;

/* Connection kinds. */
enum : uint32_t {
  NBD_KIND_RAW = 0,
  NBD_KIND_ZELA_NFC = 1,
  NBD_KIND_HA_NFC = 2,
  NBD_KIND_ZELA_NFCSSL = 3,
  NBD_KIND_HA_NFCSSL = 4,
  NBD_KIND_LOCAL_NFC = 5,
};

/* Connection strings must be shorter than this. */
constexpr size_t NBD_MAX_CONNECTION_STRING = 1024;

/* A parsed connection string: the fields point into `text`, the private copy cut in place. */
struct NbdConnection {
  char text[NBD_MAX_CONNECTION_STRING];
  uint32_t compression;  // NfcCompressionType
  uint32_t kind;
  const char *path;
  const char *host;
  int32_t port;
  const char *user;       // NULL unless '?'
  const char *password;   // NULL unless '?'
  const char *sessionId;  // NULL unless '!'
};

/*
 * 0, or 5 (malformed, also for a string of NBD_MAX_CONNECTION_STRING bytes or more) or 18
 * ("authd://"), each logged. The copy holds secrets: wipe it (Util_Zero) when done.
 */
NbdErr NbdParseConnectionString(const char *connectionString, NbdConnection *parsed);
/* A copy (free()) without anything from the first '?' or '!' after the endpoint's ':' on. */
char *NbdSanitizeConnectionString(const char *connectionString);

/* The twelve operations of a kind, in slot order. */
struct NbdOps {
  /* secret: the password, or the session id without a user. errorText: a heap text or NULL. */
  NbdErr (*connect)(NBD_Context *context, const char *host, int32_t port, const char *user,
                    const char *secret, char **errorText);
  NbdErr (*openDisk)(NBD_Context *context, const char *path, uint32_t openFlags, NBD_DiskInfo *info,
                 KestorError *outKestorError);
  NbdErr (*read)(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
                 KestorError *outKestorError, NbdDoneFn done, void *doneData);
  NbdErr (*write)(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
                  KestorError *outKestorError, NbdDoneFn done, void *doneData);
  NbdErr (*close)(NBD_Context *context, KestorError *outKestorError);
  void (*disconnect)(NBD_Context *context);
  NbdErr (*ddbGet)(NBD_Context *context, const char *key, char **outValue, NbdDoneFn done,
                   void *doneData);
  NbdErr (*ddbSet)(NBD_Context *context, const char *key, const char *value, NbdDoneFn done,
                   void *doneData);
  NbdErr (*ddbEnum)(NBD_Context *context, char ***outKeys, NbdDoneFn done, void *doneData);
  NbdErr (*sync)(NBD_Context *context, KestorError *outKestorError, NbdDoneFn done,
                 void *doneData);
  bool (*isAsync)(NBD_Context *context);
  NbdErr (*wait)(NBD_Context *context, KestorError *outKestorError);
};

extern const NbdOps kNbdRawOps;
extern const NbdOps kNbdZelaNfcOps;   // kinds 1 and 3
extern const NbdOps kNbdHostNfcOps;   // kinds 2 and 4
extern const NbdOps kNbdLocalNfcOps;  // kind 5

/* Raw NBD chunks and the writes sent before their replies are read. */
constexpr uint32_t NBD_RAW_CHUNK = 10240;
constexpr int32_t NBD_RAW_MAX_OUTSTANDING_WRITES = 20;

struct NBD_Context {
  SSLSocket *socket;  // kind 0: the plain TCP socket object
  uint32_t kind;
  const NbdOps *ops;
  CnxConnection *authd;  // kinds 1-4
  NfcSession *session;   // kinds 1-5
  uint32_t compression;  // NfcCompressionType, for NFC reads and writes
  uint32_t flags;
  bool socketsStarted;   // WSAStartup by this context, undone at disconnect
  NfcAioOpenResult aio;  // the asynchronous file and its disk information
  int32_t writesOutstanding;  // kind 0
  bool broken;  // kind 0: a reply failed or reported an error; later I/O gives 17
};

/*
 * NBD_ClientOpen after its parse: makes the context for the parsed kind, connects and opens.
 * Exposed so that the local NFC kind, which no connection string names, can be opened.
 */
NbdErr NbdClientOpenParsed(const NbdConnection *parsed, const char *sanitized, uint32_t flags,
                           uint32_t openFlags, NBD_Context **outContext, NBD_DiskInfo *outInfo,
                           KestorError *outKestorError);

/* Stores into a caller's error out-value that may be NULL. */
inline void NbdSetError(KestorError *outKestorError, KestorError error) {
  if (outKestorError != nullptr) {
    *outKestorError = error;
  }
}

/*
 * A call that completes before it returns: without a routine its code, else the routine gets
 * exactly that code and the call gives 20.
 */
inline NbdErr NbdComplete(NbdErr result, NbdDoneFn done, void *doneData) {
  if (done == nullptr) {
    return result;
  }
  done(result, doneData);
  return NBD_ERR_ASYNC;
}

/* Starts the socket library for the context ("Started up WSA\n"); false when it fails. */
bool NbdStartSockets(NBD_Context *context);
/* What every kind's disconnect ends: the NFC session, the daemon connection, the sockets. */
void NbdReleaseConnection(NBD_Context *context);
