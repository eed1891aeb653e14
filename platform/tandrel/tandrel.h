/*
 * The core runtime that the system imports: process stops, named ranked locks, reference-counted
 * objects, exceptions, the application object (default logger, worker pool), named loggers, the
 * system factory (reader/writer locks, processes), sleeping and the message formatter.
 *
 * This is the one header of the runtime; the system includes it as it would the imported one.
 */
#pragma once

#include <atomic>
#include <cstdint>

/* ---- Process stops ------------------------------------------------------------------------ */

/*
 * Prints the formatted text to stderr and aborts. The format is the runtime's own (the C
 * library's); the system passes only "%s", "%d" and "%.*s" conversions.
 */
[[noreturn]] void Panic(const char *format, ...);

namespace Tandrel {
[[noreturn]] void PanicNotReached(const char *file, int line);
[[noreturn]] void PanicVerify(const char *text, const char *file, int line);
}  // namespace Tandrel

/* ---- Named ranked locks ------------------------------------------------------------------- */

/*
 * Locks carry a name and a rank for diagnosis; the rank is kept, not enforced. A recursive lock
 * may be taken again by its holder; an exclusive lock may not. The singleton functions create the
 * lock of a slot once, race-free, and return that lock on every call.
 */
using MX_Rank = uint32_t;
struct MXUserExclLock;
struct MXUserRecLock;
struct MXUserRWLock;

MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
MXUserExclLock *MXUser_CreateSingletonExclLock(std::atomic<MXUserExclLock *> *slot,
                                               const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateSingletonRecLock(std::atomic<MXUserRecLock *> *slot, const char *name,
                                             MX_Rank rank);
MXUserRWLock *MXUser_CreateSingletonRWLock(std::atomic<MXUserRWLock *> *slot, const char *name,
                                           MX_Rank rank);

void MXUser_AcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
void MXUser_DestroyExclLock(MXUserExclLock *lock);

void MXUser_AcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
void MXUser_DestroyRecLock(MXUserRecLock *lock);
/* True when the calling thread holds the lock. */
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);

void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);
void MXUser_DestroyRWLock(MXUserRWLock *lock);

const char *MXUser_GetName(const MXUserExclLock *lock);
const char *MXUser_GetName(const MXUserRecLock *lock);
const char *MXUser_GetName(const MXUserRWLock *lock);
MX_Rank MXUser_GetRank(const MXUserExclLock *lock);
MX_Rank MXUser_GetRank(const MXUserRecLock *lock);
MX_Rank MXUser_GetRank(const MXUserRWLock *lock);
