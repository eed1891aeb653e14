/*
 * Lock files: advisory shared or exclusive locks on a path, held between threads, processes and
 * hosts through a directory of member files beside the path (the path with ".lck" appended).
 * The caller owns a ticket from FileLock_Acquire until it hands it to FileLock_Release.
 */
#pragma once

#include <cstdint>

struct FileLockTicket;
struct MsgList;

/*
 * Takes the lock, shared when `readOnly`, waiting at most `maxWaitMsec` (0: not at all,
 * 0xFFFFFFFF: without limit). NULL on failure, with *err 0 when the wait limit was reached and
 * the error number otherwise; problems also go to *msgs. `err` and `msgs` may be NULL.
 */
FileLockTicket *FileLock_Acquire(const char *path, bool readOnly, uint32_t maxWaitMsec, int *err,
                                 MsgList **msgs);
/* Releases the lock and frees the ticket; true on success. */
bool FileLock_Release(FileLockTicket *ticket, int *err, MsgList **msgs);
