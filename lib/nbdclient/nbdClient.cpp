/*
 * The NBD client's front: the connection string, the context and its operation table, and the
 * vectored calls that gather and scatter around the kind's one-buffer operations.
 */
#include "nbdclient/nbdClient.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcSession.h"
#include "public/verify.h"
#include "win32/winCrt.h"
#include "win32/win32Socket.h"

#include "win32/winCrtPoison.h"

namespace {

/* Whether `text` begins with `prefix`, ignoring case; moves `text` behind it when it does. */
bool TakePrefix(const char **text, const char *prefix) {
  // The comparison covers only the prefix's own length, so the rest of `text` does not matter.
  // "zlib-disk@h:902" tested with "ZLIB-" matches and leaves `text` at "disk@h:902"; without a
  // match `text` stays where it was.
  size_t length = strlen(prefix);
  if (WinCrt_strnicmp(*text, prefix, length) != 0) {
    return false;
  }
  *text += length;
  return true;
}

struct Scheme {
  const char *text;
  uint32_t kind;
};
/* Tested in this order. */
const Scheme kSchemes[] = {
    {"zela-nfc://", NBD_KIND_ZELA_NFC},
    {"zela-nfcssl://", NBD_KIND_ZELA_NFCSSL},
    {"ha-nfc://", NBD_KIND_HA_NFC},
    {"ha-nfcssl://", NBD_KIND_HA_NFCSSL},
};

struct Compression {
  const char *prefix;
  uint32_t type;
};
// The parser takes one of these at most, and it must stand before the scheme. Without one, the
// compression stays at the zero its memset stored.
const Compression kCompressions[] = {
    {"ZLIB-", NFC_COMPRESSION_ZLIB},
    {"FASTLZ-", NFC_COMPRESSION_FASTLZ},
    {"SKIPZ-", NFC_COMPRESSION_SKIPZ},
};

// `message` is itself the format and must hold exactly one %s. The parser's name is passed as a
// literal because __func__ would name this helper here.
NbdErr Malformed(const char *message) {
  LogInfo(message, "NbdParseConnectionString");
  return NBD_ERR_MALFORMED_NAME;
}

/*
 * Where the secrets of a text may start: its endpoint's ':' (after the last '@', behind a
 * bracketed host's ']'), or the start when there is no such ':'.
 */
size_t EndpointColon(const char *text) {
  // The last '@' is the same split the parser uses, so an '@' inside the path does not shift the
  // endpoint.
  const char *at = strrchr(text, '@');
  const char *endpoint = at != nullptr ? at + 1 : text;
  // A bracketed IPv6 host has colons of its own, so the search for the port's colon starts at the
  // closing bracket. If that bracket is absent, it starts at the '['.
  if (*endpoint == '[') {
    const char *close = strchr(endpoint, ']');
    endpoint = close != nullptr ? close : endpoint;
  }
  const char *colon = strchr(endpoint, ':');
  // Returning 0 makes the sanitizer cut at the first '?' or '!' of the whole text, so a string
  // without a port loses more of its text rather than showing what follows.
  return colon != nullptr ? static_cast<size_t>(colon - text) : 0;
}

// The kind is stored as well as the table because two kinds share one table: the NFC connect reads
// context->kind later to decide on TLS.
void SetOps(NBD_Context *context, uint32_t kind) {
  context->kind = kind;
  switch (kind) {
    case NBD_KIND_RAW:
      context->ops = &kNbdRawOps;
      return;
    case NBD_KIND_ZELA_NFC:
    case NBD_KIND_ZELA_NFCSSL:
      context->ops = &kNbdZelaNfcOps;
      return;
    case NBD_KIND_HA_NFC:
    case NBD_KIND_HA_NFCSSL:
      context->ops = &kNbdHostNfcOps;
      return;
    case NBD_KIND_LOCAL_NFC:
      context->ops = &kNbdLocalNfcOps;
      return;
    default:
      NOT_IMPLEMENTED();
  }
}

/* A multi-entry transfer in flight with a completion routine. */
struct VecRecord {
  // Owned by the record. For a write it holds the gathered data, for a read it receives the data
  // that VecDone scatters.
  void *buffer;
  uint64_t length;
  bool read;
  uint32_t count;
  IOVecEntry *entries;  // a copy, in the same block
  NbdDoneFn done;
  void *doneData;
};

// The entry copy lies in the record's own block, so it needs no free of its own.
void FreeVecRecord(VecRecord *record) {
  free(record->buffer);
  free(record);
}

// The routine ClientRW hands to the slot in place of the caller's. It finishes the scatter before
// the caller's routine runs, so that routine finds its buffers filled.
void VecDone(int32_t code, void *data) {
  auto *record = static_cast<VecRecord *>(data);
  // After a failed read the caller's buffers are left as they were.
  if (record->read && code == NBD_ERR_SUCCESS) {
    IOVec_ScatterFromBuf(record->buffer, record->length, record->entries, record->count);
  }
  // Both values are copied out first because the record is gone before the caller's routine is
  // called.
  NbdDoneFn done = record->done;
  void *doneData = record->doneData;
  FreeVecRecord(record);
  done(code, doneData);
}

// All four vectored calls meet here. A slot takes a single buffer, so several entries are joined
// into one temporary buffer, while a single entry goes through without a copy.
NbdErr ClientRW(NBD_Context *context, bool read, uint64_t startSector, uint32_t count,
                const IOVecEntry *entries, KestorError *outKestorError, NbdDoneFn done,
                void *doneData) {
  // A null entry array is accepted only together with a count of 0.
  if (context == nullptr || (count > 0 && entries == nullptr)) {
    return NBD_ERR_INVALID_INPUT;
  }
  auto slot = read ? context->ops->read : context->ops->write;
  if (count == 0) {
    NbdSetError(outKestorError, KESTOR_SUCCESS);
    // With a routine, the empty transfer still calls it, before this function returns, and the
    // result is then NBD_ERR_ASYNC.
    return NbdComplete(NBD_ERR_SUCCESS, done, doneData);
  }
  if (count == 1) {
    return slot(context, startSector, entries, outKestorError, done, doneData);
  }
  // Entries of 512, 1024 and 512 bytes give a total of 2048, which the slot sees as one transfer
  // from startSector on.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    total += entries[i].len;
  }
  // At least one byte is requested, since an allocation of zero bytes may yield a null pointer.
  IOVecEntry whole = {Util_MustMalloc(total > 0 ? total : 1), total};
  // A write must have its data in place before the slot is called; a read has nothing to gather.
  if (!read) {
    IOVec_GatherToBuf(entries, count, whole.base, total);
  }
  // Without a routine the slot has finished when it returns, so the scatter and the free can
  // follow directly.
  if (done == nullptr) {
    NbdErr result = slot(context, startSector, &whole, outKestorError, nullptr, nullptr);
    if (read && result == NBD_ERR_SUCCESS) {
      IOVec_ScatterFromBuf(whole.base, total, entries, count);
    }
    free(whole.base);
    return result;
  }
  // The entry array is copied behind the record because the caller's array may be gone when the
  // operation completes. Only the array is copied: the buffers of a read must stay valid until
  // then.
  auto *record = static_cast<VecRecord *>(
      Util_MustMalloc(sizeof(VecRecord) + count * sizeof(IOVecEntry)));
  *record = {whole.base, total, read, count, reinterpret_cast<IOVecEntry *>(record + 1), done,
             doneData};
  memcpy(record->entries, entries, count * sizeof(IOVecEntry));
  // `whole` lives in this stack frame, so a slot may use its base and length but must not keep the
  // pointer to it after returning.
  NbdErr result = slot(context, startSector, &whole, outKestorError, VecDone, record);
  // After NBD_ERR_ASYNC the record belongs to VecDone, which may have freed it even before the
  // slot returned, so it must not be touched here.
  if (result != NBD_ERR_ASYNC) {
    FreeVecRecord(record);  // the routine was not called and never will be
  }
  return result;
}

}  // namespace

NbdErr NbdParseConnectionString(const char *connectionString, NbdConnection *parsed) {
  // Zeroing comes first so that fields the string does not name are null, which the caller uses to
  // tell a user from a session id.
  memset(parsed, 0, sizeof *parsed);
  // Equality is refused too, because the terminator needs the last byte: 1023 characters are the
  // longest text that fits.
  if (strlen(connectionString) >= sizeof parsed->text) {
    return Malformed("%s: connection string too long\n");
  }
  const char *rest = connectionString;
  for (const Compression &c : kCompressions) {
    if (TakePrefix(&rest, c.prefix)) {
      parsed->compression = c.type;
      break;
    }
  }
  const char *probe = rest;
  if (TakePrefix(&probe, "authd://")) {
    LogInfo("%s: authd connection strings are not supported\n", __func__);
    return NBD_ERR_NOT_IMPLEMENTED;
  }
  parsed->kind = NBD_KIND_RAW;
  for (const Scheme &s : kSchemes) {
    if (TakePrefix(&rest, s.text)) {
      parsed->kind = s.kind;
      break;
    }
  }
  char *text = parsed->text;
  // `rest` is a tail of the string whose length was checked above, so it fits with its terminator.
  memcpy(text, rest, strlen(rest) + 1);
  // Searching from the end lets the path contain '@' characters.
  char *at = strrchr(text, '@');
  if (at == nullptr || at[1] == '\0') {
    return Malformed("%s: Failed to get hostname\n");
  }
  *at = '\0';
  parsed->path = text;
  char *endpoint = at + 1;
  char *colon;
  if (*endpoint == '[') {
    char *close = strchr(endpoint, ']');
    if (close == nullptr) {
      return Malformed("%s: Malformed hostname\n");
    }
    // Reading behind the bracket stays inside the text, as at worst it finds the terminator.
    if (close[1] != ':') {
      return Malformed("%s: Failed to get port\n");
    }
    *close = '\0';
    parsed->host = endpoint + 1;
    colon = close + 1;
  } else {
    colon = strchr(endpoint, ':');
    if (colon == nullptr) {
      return Malformed("%s: Failed to get port\n");
    }
    parsed->host = endpoint;
  }
  *colon = '\0';
  char *portText = colon + 1;
  // The '?' is looked for first, so a '!' behind it is ordinary text: "902?u/p!x" gives the
  // password "p!x". The first '/' ends the user, so a password may contain '/' but a user may not.
  if (char *question = strchr(portText, '?'); question != nullptr) {
    *question = '\0';
    char *slash = strchr(question + 1, '/');
    if (slash == nullptr) {
      return Malformed("%s: Failed to get password\n");
    }
    *slash = '\0';
    parsed->user = question + 1;
    parsed->password = slash + 1;
  } else if (char *bang = strchr(portText, '!'); bang != nullptr) {
    *bang = '\0';
    parsed->sessionId = bang + 1;
  }
  // The text was cut at '?' or '!' above. Base 0 also accepts other notations, so "0x386" means
  // 902, and a text without digits gives 0, which the range check refuses.
  int32_t port = WinCrt_strtol(portText, nullptr, 0);
  // A value that is no TCP port would be cut to another port on the wire.
  if (port <= 0 || port > 65535) {
    return Malformed("%s: Failed to get port\n");
  }
  parsed->port = port;
  // An empty name counts as none, so "?/pw" fails for an NFC kind. The raw kind is accepted
  // without any credentials.
  bool named = (parsed->user != nullptr && parsed->user[0] != '\0') ||
               (parsed->sessionId != nullptr && parsed->sessionId[0] != '\0');
  if (parsed->kind != NBD_KIND_RAW && !named) {
    return Malformed(
        "%s: connection string must provide either a username or ticketed session Id\n");
  }
  return NBD_ERR_SUCCESS;
}

char *NbdSanitizeConnectionString(const char *connectionString) {
  char *copy = Util_MustStrdup(connectionString);
  size_t from = EndpointColon(copy);
  // When neither character occurs, strcspn reaches the end and the terminator is written over
  // itself. "a@h:902?u/p" becomes "a@h:902".
  copy[from + strcspn(copy + from, "?!")] = '\0';
  return copy;
}

// Requests Winsock 2.2. The flag is set only after success, so that the release calls WSACleanup
// exactly when there is a startup to balance.
bool NbdStartSockets(NBD_Context *context) {
  WSADATA data;
  if (WSAStartup(0x0202, &data) != 0) {
    return false;
  }
  LogInfo("Started up WSA\n");
  context->socketsStarted = true;
  return true;
}

// The connection is closed while the sockets are still started. Clearing the pointers and the flag
// keeps a second call from undoing the same things again; the context itself stays allocated for
// the caller to free.
void NbdReleaseConnection(NBD_Context *context) {
  Nfc_CloseAuthdConnection(context->session, context->authd);
  context->session = nullptr;
  context->authd = nullptr;
  if (context->socketsStarted) {
    WSACleanup();
    context->socketsStarted = false;
  }
}

NbdErr NbdClientOpenParsed(const NbdConnection *parsed, const char *sanitized, uint32_t flags,
                           uint32_t openFlags, NBD_Context **outContext, NBD_DiskInfo *outInfo,
                           KestorError *outKestorError) {
  // The zeroed block matters: a connect that fails early is followed by disconnect, which reads
  // the session, the daemon connection and the sockets flag.
  auto *context = static_cast<NBD_Context *>(calloc(1, sizeof(NBD_Context)));
  if (context == nullptr) {
    LogInfo("Could not allocate NBD_Context\n");
    return NBD_ERR_INSUFFICIENT_RESOURCES;
  }
  context->flags = flags;
  context->compression = parsed->compression;
  // Must come before connect, which is reached through the table and reads the kind.
  SetOps(context, parsed->kind);
  const char *secret = parsed->user != nullptr ? parsed->password : parsed->sessionId;
  char *errorText = nullptr;
  NbdErr result = context->ops->connect(context, parsed->host, parsed->port, parsed->user, secret,
                                        &errorText);
  // NBD_ERR_ASYNC counts as success, since a connect that opens the asynchronous session may
  // report a queued request.
  if (result != NBD_ERR_SUCCESS && result != NBD_ERR_ASYNC) {
    LogInfo("%s: Couldn't connect to %s:%d %s\n", "NBD_ClientOpen", parsed->host, parsed->port,
            errorText != nullptr ? errorText : "");
    free(errorText);
    // A failed connect may already have started the sockets or made a session, so disconnect runs
    // here as well.
    context->ops->disconnect(context);
    free(context);
    return result;
  }
  free(errorText);
  LogInfo("Opening file %s (%s)\n", parsed->path, sanitized);
  // Gives openDisk a place to write when the caller wants no disk information, as the slot stores
  // it without a null check.
  NBD_DiskInfo scratch;
  result = context->ops->openDisk(context, parsed->path, openFlags,
                              outInfo != nullptr ? outInfo : &scratch, outKestorError);
  if (result != NBD_ERR_SUCCESS && result != NBD_ERR_ASYNC) {
    context->ops->disconnect(context);
    free(context);
    return result;
  }
  *outContext = context;
  return NBD_ERR_SUCCESS;
}

NbdErr NBD_ClientOpen(const char *connectionString, uint32_t flags, uint32_t openFlags,
                      NBD_Context **outContext, NBD_DiskInfo *outInfo,
                      KestorError *outKestorError) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  if (connectionString == nullptr || outContext == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  *outContext = nullptr;
  if ((flags & NBD_FLAG_READONLY) != 0) {
    LogInfo("Do not support NBD readonly flag any more\n");
    return NBD_ERR_INVALID_INPUT;
  }
  // Made before parsing, so that the log line shows a malformed string without its secrets as
  // well.
  char *sanitized = NbdSanitizeConnectionString(connectionString);
  LogInfo("%s: attempting to create connection to %s\n", __func__, sanitized);
  auto *parsed = static_cast<NbdConnection *>(Util_MustMalloc(sizeof(NbdConnection)));
  NbdErr result = NbdParseConnectionString(connectionString, parsed);
  if (result == NBD_ERR_SUCCESS) {
    result = NbdClientOpenParsed(parsed, sanitized, flags, openFlags, outContext, outInfo,
                                 outKestorError);
  }
  // Runs on success and failure alike. The strings given to connect and openDisk point into this
  // block, so nothing may hold on to them beyond this point.
  Util_Zero(parsed, sizeof *parsed);
  free(parsed);
  free(sanitized);
  return result;
}

NbdErr NBD_ClientClose(NBD_Context *context, KestorError *outKestorError) {
  if (context == nullptr) {
    NbdSetError(outKestorError, KESTOR_SUCCESS);
    return NBD_ERR_INVALID_INPUT;
  }
  // The close needs the connection and therefore goes first; its result is kept while the rest is
  // torn down regardless.
  NbdErr result = context->ops->close(context, outKestorError);
  context->ops->disconnect(context);
  free(context);
  return result;
}

NbdErr NBD_ClientReadv(NBD_Context *context, uint64_t startSector, uint32_t count,
                       const IOVecEntry *entries, KestorError *outKestorError) {
  return ClientRW(context, true, startSector, count, entries, outKestorError, nullptr, nullptr);
}

NbdErr NBD_ClientWritev(NBD_Context *context, uint64_t startSector, uint32_t count,
                        const IOVecEntry *entries, KestorError *outKestorError) {
  return ClientRW(context, false, startSector, count, entries, outKestorError, nullptr, nullptr);
}

NbdErr NBD_ClientReadvAsync(NBD_Context *context, uint64_t startSector, uint32_t count,
                            const IOVecEntry *entries, KestorError *outKestorError, NbdDoneFn done,
                            void *doneData) {
  return ClientRW(context, true, startSector, count, entries, outKestorError, done, doneData);
}

NbdErr NBD_ClientWritevAsync(NBD_Context *context, uint64_t startSector, uint32_t count,
                             const IOVecEntry *entries, KestorError *outKestorError,
                             NbdDoneFn done, void *doneData) {
  return ClientRW(context, false, startSector, count, entries, outKestorError, done, doneData);
}

NbdErr NBD_ClientSync(NBD_Context *context, KestorError *outKestorError, NbdDoneFn done,
                      void *doneData) {
  if (context == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  return context->ops->sync(context, outKestorError, done, doneData);
}

NbdErr NBD_ClientWait(NBD_Context *context, KestorError *outKestorError) {
  if (context == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  return context->ops->wait(context, outKestorError);
}

NbdErr NBD_ClientDDBGet(NBD_Context *context, const char *key, char **outValue) {
  if (context == nullptr || key == nullptr || outValue == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  *outValue = nullptr;
  // Null routine arguments make the slot return the operation's own code instead of NBD_ERR_ASYNC.
  return context->ops->ddbGet(context, key, outValue, nullptr, nullptr);
}

NbdErr NBD_ClientDDBSet(NBD_Context *context, const char *key, const char *value) {
  if (context == nullptr || key == nullptr || value == nullptr) {
    return NBD_ERR_INVALID_INPUT;
  }
  return context->ops->ddbSet(context, key, value, nullptr, nullptr);
}

NbdErr NBD_ClientDDBEnum(NBD_Context *context, char ***outKeys) {
  if (outKeys == nullptr) {
    return NBD_ERR_KESTOR;
  }
  *outKeys = nullptr;
  if (context == nullptr) {
    return NBD_ERR_KESTOR;
  }
  // A local receives the array, so the caller's out-value changes from NULL only when there is a
  // list to hand over.
  char **keys = nullptr;
  NbdErr result = context->ops->ddbEnum(context, &keys, nullptr, nullptr);
  if (result != NBD_ERR_SUCCESS || keys == nullptr) {
    return NBD_ERR_KESTOR;
  }
  *outKeys = keys;
  return NBD_ERR_SUCCESS;
}
