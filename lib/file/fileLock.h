/*
 * Lock files: advisory shared or exclusive locks on a path, held between threads, processes and
 * hosts through a directory beside the path (the path with ".lck" appended) of 512-byte member
 * files, one per holder or waiter, ordered as a bakery queue by (number, name). The directory and
 * its files are a format shared with every other process or host that locks the same path.
 *
 * Nothing in the process is locked: threads contend through the lock directory like processes.
 * Members of this machine whose process has ended are removed by whoever scans next; members of
 * other machines are only waited for. Results are errno values (Windows numbers).
 *
 * The caller owns a ticket from FileLock_Acquire until it hands it to FileLock_Release.
 */
#pragma once

#include <cstdint>

struct FileLockTicket;
struct MsgList;

/*
 * Takes the lock, shared when `readOnly`, waiting at most `maxWaitMsec` (0: not at all,
 * 0xFFFFFFFF: without limit) for the members ahead. NULL on failure, with *err 0 and the last
 * error ERROR_LOCK_VIOLATION when the wait limit was reached, else the error number; a failure
 * also adds a message to *msgs. `err` and `msgs` may be NULL. A path beginning with
 * "\\.\PhysicalDrive" locks under the safe temporary directory. A shared lock where the lock
 * directory cannot be made for want of access or on read-only media is held without any file.
 */
FileLockTicket *FileLock_Acquire(const char *path, bool readOnly, uint32_t maxWaitMsec, int *err,
                                 MsgList **msgs);
/* Removes the own member (and the lock directory when it is left empty) and frees the ticket;
 * true on success. */
bool FileLock_Release(FileLockTicket *ticket, int *err, MsgList **msgs);
