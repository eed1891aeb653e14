/*
 * Thumbprints and the in-memory thumbprint table. The table is a circular doubly linked list in
 * the order entries were first added, which is the order in which they are examined for expiry.
 */
#include "ssl/sslIdDb.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "ssl/sslIdDbInt.h"
#include "ssl/sslInt.h"
#include "user/hostinfo.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

// Keeps one thumbprint per host and type, and converts thumbprints between bytes and hex text. The
// public functions dispatch through the operation table held in the db, whose in-memory versions
// take the state lock around each use of the list. Adding stores a copy of the thumbprint's text,
// and a lookup parses that text into a fresh SSLId, so callers and table share no memory. Expiry
// runs only inside an add, before the search, and can drop entries that still have references.
struct SSLIdMapping {
  SSLIdMapping *prev;
  SSLIdMapping *next;
  uint32_t type;
  char *thumbprint;
  char *hostName;
  uint32_t refCount;
  // Set only when an entry is added or registered again; a lookup leaves it alone.
  uint64_t lastUse;
};

struct SSLIdDbOps {
  bool (*add)(SSLIdDb *db, const char *hostName, SSLId *sslId);
  SSLId *(*lookup)(SSLIdDb *db, const char *hostName, uint32_t type);
  bool (*remove)(SSLIdDb *db, const char *hostName, uint32_t type);
};

struct SSLIdDb {
  const SSLIdDbOps *ops;
  SSLIdMapping *first; /* oldest-added entry, or NULL */
};

namespace {

constexpr uint64_t kExpiryMicros = 300000000ULL;

std::atomic<SSLIdDbClock> gClock{nullptr};

uint64_t Now() {
  SSLIdDbClock clock = gClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : Hostinfo_UptimeMicros();
}

bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

const char *SkipBlanks(const char *p) {
  while (IsBlank(*p)) {
    p++;
  }
  return p;
}

// Frees the entry and its strings, so the caller must hold the lock and not touch the entry
// afterwards. An entry that is its own neighbour is the last one, and the list becomes empty.
void Unlink(SSLIdDb *db, SSLIdMapping *entry) {
  if (entry->next == entry) {
    db->first = nullptr;
  } else {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    if (db->first == entry) {
      db->first = entry->next;
    }
  }
  free(entry->thumbprint);
  free(entry->hostName);
  free(entry);
}

void Append(SSLIdDb *db, SSLIdMapping *entry) {
  if (db->first == nullptr) {
    entry->prev = entry->next = entry;
    db->first = entry;
    return;
  }
  // The head's prev is the tail, so appending needs no walk. It must be read before the head's
  // prev is overwritten below.
  SSLIdMapping *last = db->first->prev;
  entry->prev = last;
  entry->next = db->first;
  last->next = entry;
  db->first->prev = entry;
}

// The result points into the list and is good only while the caller holds the lock.
SSLIdMapping *Find(SSLIdDb *db, const char *hostName, uint32_t type) {
  SSLIdMapping *entry = db->first;
  if (entry == nullptr) {
    return nullptr;
  }
  do {
    if (entry->type == type && WinCrt_stricmp(entry->hostName, hostName) == 0) {
      return entry;
    }
    entry = entry->next;
  } while (entry != db->first);
  return nullptr;
}

/* Only the head is examined: an entry registered again keeps its place and holds back the
 * expiry of the entries added after it. */
void MemoryDbMappingsExpire(SSLIdDb *db, uint64_t now) {
  // The first comparison guards the unsigned subtraction: with lastUse 1000 and now 900 the
  // difference would wrap to a huge value and expire the entry. An age of exactly 300000000 stays;
  // 300000001 goes.
  while (db->first != nullptr && db->first->lastUse < now &&
         now - db->first->lastUse > kExpiryMicros) {
    LogInfo("%s: Expiring SSL ID mapping, hostname %s SSL ID %s\n", "MemoryDbMappingsExpire",
            db->first->hostName, db->first->thumbprint);
    Unlink(db, db->first);
  }
}

bool MemoryDbAdd(SSLIdDb *db, const char *hostName, SSLId *sslId) {
  // Copied because the SSLId keeps its own text, while the table frees this one.
  char *text = Util_MustStrdup(SSLId_ToString(sslId));
  uint32_t type = SSLId_GetType(sslId);
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  uint64_t now = Now();
  // Must come before the search, since it may free the very entry the search would return.
  MemoryDbMappingsExpire(db, now);
  SSLIdMapping *entry = Find(db, hostName, type);
  if (entry != nullptr) {
    free(entry->thumbprint);
    entry->thumbprint = text;
    entry->refCount++;
    entry->lastUse = now;
  } else {
    entry = static_cast<SSLIdMapping *>(Util_MustCalloc(1, sizeof *entry));
    entry->type = type;
    entry->thumbprint = text;
    entry->hostName = Util_MustStrdup(hostName);
    entry->refCount = 1;
    entry->lastUse = now;
    Append(db, entry);
  }
  MXUser_ReleaseRecLock(lock);
  return true;
}

SSLId *MemoryDbLookup(SSLIdDb *db, const char *hostName, uint32_t type) {
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  SSLIdMapping *entry = Find(db, hostName, type);
  // Parsed under the lock, because another thread's add may free this text.
  SSLId *sslId = entry != nullptr ? SSLId_FromString(type, entry->thumbprint) : nullptr;
  MXUser_ReleaseRecLock(lock);
  return sslId;
}

bool MemoryDbRemove(SSLIdDb *db, const char *hostName, uint32_t type) {
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  SSLIdMapping *entry = Find(db, hostName, type);
  // The count drops only when an entry exists; a missing one is ignored.
  if (entry != nullptr && --entry->refCount == 0) {
    Unlink(db, entry);
  }
  MXUser_ReleaseRecLock(lock);
  return true;
}

const SSLIdDbOps kMemoryDbOps = {
    .add = MemoryDbAdd,
    .lookup = MemoryDbLookup,
    .remove = MemoryDbRemove,
};

SSLIdDb gMemoryDb = {.ops = &kMemoryDbOps, .first = nullptr};

}  // namespace

void SSLIdDbSetClock(SSLIdDbClock clock) {
  gClock.store(clock, std::memory_order_release);
}

SSLId *SSLId_FromString(uint32_t type, const char *text) {
  // Each number needs at least one digit and all but the last a separator, so "a:b" (3 characters)
  // gives room for 2 bytes.
  size_t capacity = (strlen(text) + 1) / 2;
  uint8_t *bytes = static_cast<uint8_t *>(Util_MustMalloc(capacity > 0 ? capacity : 1));
  size_t count = 0;
  const char *p = text;
  bool valid = true;
  while (count < capacity) {
    char *end;
    *WinCrt_errno() = 0;
    int32_t value = WinCrt_strtol(p, &end, 16);
    // No number here is accepted only at the end of the text: "ab:" passes, "ab::cd" does not.
    if (end == p) {
      p = SkipBlanks(p);
      valid = *p == '\0';
      break;
    }
    if (*WinCrt_errno() == ERANGE || value < 0 || value > 255) {
      valid = false;
      break;
    }
    bytes[count++] = static_cast<uint8_t>(value);
    p = SkipBlanks(end);
    if (*p == '\0') {
      break;
    }
    if (*p != ':') {
      valid = false;
      break;
    }
    p++;
  }
  if (!valid || count == 0) {
    free(bytes);
    return nullptr;
  }
  // Zeroed memory leaves the cached text NULL, which makes the first SSLId_ToString build it.
  SSLId *sslId = static_cast<SSLId *>(Util_MustCalloc(1, sizeof *sslId));
  sslId->bytes = bytes;
  sslId->length = count;
  sslId->type = type;
  return sslId;
}

const char *SSLId_ToString(SSLId *sslId) {
  static const char kHex[] = "0123456789abcdef";
  if (sslId->text != nullptr) {
    return sslId->text;
  }
  // Two digits plus a separator or the final NUL per byte: 0a and ff become "0a:ff", 6 bytes with
  // the NUL.
  sslId->textSize = 3 * sslId->length;
  char *text = static_cast<char *>(Util_MustMalloc(sslId->textSize > 0 ? sslId->textSize : 1));
  // Gives an empty SSLId an empty string, as the loop then writes nothing.
  text[0] = '\0';
  for (size_t i = 0; i < sslId->length; i++) {
    VERIFY(3 * i + 2 < sslId->textSize);
    text[3 * i] = kHex[sslId->bytes[i] >> 4];
    text[3 * i + 1] = kHex[sslId->bytes[i] & 0xF];
    text[3 * i + 2] = i + 1 < sslId->length ? ':' : '\0';
  }
  sslId->text = text;
  return text;
}

uint32_t SSLId_GetType(const SSLId *sslId) {
  return sslId->type;
}

void SSLId_Free(SSLId *sslId) {
  if (sslId == nullptr) {
    return;
  }
  free(sslId->bytes);
  free(sslId->text);
  free(sslId);
}

SSLIdDb *SSLIdDb_GetMemoryDb() {
  return &gMemoryDb;
}

bool SSLIdDb_Add(SSLIdDb *db, const char *hostName, SSLId *sslId) {
  return db->ops->add(db, hostName, sslId);
}

SSLId *SSLIdDb_Lookup(SSLIdDb *db, const char *hostName, uint32_t type) {
  return db->ops->lookup(db, hostName, type);
}

bool SSLIdDb_Release(SSLIdDb *db, const char *hostName, uint32_t type) {
  return db->ops->remove(db, hostName, type);
}
