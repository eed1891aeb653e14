/*
 * Certificate thumbprints and the process-wide table of the thumbprint expected from each host.
 *
 * An SSLId holds the raw bytes of a thumbprint and, once asked for, its text (lower-case hex pairs
 * joined by ':'); it belongs to whoever received it and is used by one thread at a time. The
 * table keeps one entry per (host name ignoring case, type) with a reference count and the time of
 * its last registration; every operation runs under "sslStateLock". Entries expire 300 s after
 * their last registration, checked only when an entry is added, oldest-added first.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* The only kind of identifier in use: the SHA-1 thumbprint of a certificate. */
constexpr uint32_t SSLID_TYPE_SHA1 = 1;

struct SSLId {
  uint8_t *bytes;
  size_t length;
  char *text;      /* cached text form; NULL until SSLId_ToString */
  size_t textSize; /* 3 * length */
  uint32_t type;
};

struct SSLIdDb;

/* Hex numbers joined by ':' (blanks around them and one trailing ':' allowed); NULL when the text
 * does not parse or holds no byte. */
SSLId *SSLId_FromString(uint32_t type, const char *text);
/* The cached text form; the SSLId keeps it. */
const char *SSLId_ToString(SSLId *sslId);
uint32_t SSLId_GetType(const SSLId *sslId);
void SSLId_Free(SSLId *sslId);

/* The in-memory table of the process; never NULL. */
SSLIdDb *SSLIdDb_GetMemoryDb();
/* Registers the thumbprint for the host (the newest registration wins); always true. The caller
 * keeps its SSLId. */
bool SSLIdDb_Add(SSLIdDb *db, const char *hostName, SSLId *sslId);
/* A new SSLId (caller frees) from the host's entry, or NULL without one. */
SSLId *SSLIdDb_Lookup(SSLIdDb *db, const char *hostName, uint32_t type);
/* Drops one registration; the entry goes with its last. Always true. */
bool SSLIdDb_Release(SSLIdDb *db, const char *hostName, uint32_t type);
