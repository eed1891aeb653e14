/*
 * The NBD client: the disk library's network extent reads and writes a remote disk through it.
 * The disk is named by a connection string (the NBD disk token of the transport front end):
 *
 *   [ZLIB-|FASTLZ-|SKIPZ-][zela-nfc://|zela-nfcssl://|ha-nfc://|ha-nfcssl://]path@host:port
 *   followed by ?user/password or !session-id (required with a scheme)
 *
 * where the last '@' ends the path and an IPv6 host is bracketed. Without a scheme the client
 * speaks the raw NBD protocol over plain TCP (kind 0); with one it reaches the disk through an
 * NFC session set up by the host's authentication daemon, synchronously or, with the feature
 * switch "NBD_AIO" on and a server that reports an NFC version, in the asynchronous NFC mode.
 *
 * A context (one per open disk) is used by one thread at a time. Completion routines run on the
 * calling thread before the call returns, except in the asynchronous NFC mode, where they run on
 * the NFC receive thread. Every call returns an NBD code (nbdError.h); code 19 says that the disk
 * library's error is in the caller's error out-value. No password or session id reaches a log
 * line.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "kestor/nbdError.h"
#include "misc/iovector.h"

struct NBD_Context;

/* What the open found: capacity, sector size and three geometry values in the server's order. */
struct NBD_DiskInfo {
  uint64_t capacity;  // bytes
  uint32_t sectorSize;
  uint64_t capacitySectors;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectorsPerTrack;
};

/* Open flag of NBD_ClientOpen's `flags` that is refused: read-only NBD access. */
constexpr uint32_t NBD_FLAG_READONLY = 0x1;
/* Offsets of the vectored calls count sectors of this size. */
constexpr uint32_t NBD_SECTOR_SIZE = 512;

/* A completion routine: the operation's NBD code and the caller's data. */
using NbdDoneFn = void (*)(int32_t code, void *doneData);

/*
 * Parses the string, connects, opens the disk with the disk library's open flags. On success the
 * context and the disk information go to the out-values; on failure nothing is left open.
 */
NbdErr NBD_ClientOpen(const char *connectionString, uint32_t flags, uint32_t openFlags,
                      NBD_Context **outContext, NBD_DiskInfo *outInfo,
                      KestorError *outKestorError);
/*
 * Closes the disk and the connection and frees the context whatever happens. The result is the
 * close's: a write of the raw kind whose reply reports a failure fails the close (10 or 11).
 */
NbdErr NBD_ClientClose(NBD_Context *context, KestorError *outKestorError);

/*
 * Vectored I/O of `count` entries at a sector offset. Without a completion routine the async
 * variants are the synchronous calls; with one they return 20 and call it exactly once, or return
 * another code without calling it. Zero entries move nothing and succeed.
 */
NbdErr NBD_ClientReadv(NBD_Context *context, uint64_t startSector, uint32_t count,
                       const IOVecEntry *entries, KestorError *outKestorError);
NbdErr NBD_ClientWritev(NBD_Context *context, uint64_t startSector, uint32_t count,
                        const IOVecEntry *entries, KestorError *outKestorError);
NbdErr NBD_ClientReadvAsync(NBD_Context *context, uint64_t startSector, uint32_t count,
                            const IOVecEntry *entries, KestorError *outKestorError, NbdDoneFn done,
                            void *doneData);
NbdErr NBD_ClientWritevAsync(NBD_Context *context, uint64_t startSector, uint32_t count,
                             const IOVecEntry *entries, KestorError *outKestorError,
                             NbdDoneFn done, void *doneData);

/*
 * Sync makes the written data durable and reports any write that failed; wait returns once no
 * operation is outstanding, with the failure of any that failed. A NULL context gives 2.
 */
NbdErr NBD_ClientSync(NBD_Context *context, KestorError *outKestorError, NbdDoneFn done,
                      void *doneData);
NbdErr NBD_ClientWait(NBD_Context *context, KestorError *outKestorError);

/* The disk database. A value got is a heap text (free()), NULL when the key has none. */
NbdErr NBD_ClientDDBGet(NBD_Context *context, const char *key, char **outValue);
NbdErr NBD_ClientDDBSet(NBD_Context *context, const char *key, const char *value);
/*
 * 0 with a NULL-terminated array of key copies (each and the array freed with free()); 19 and
 * NULL for any failure and for an empty key list.
 */
NbdErr NBD_ClientDDBEnum(NBD_Context *context, char ***outKeys);

