/*
 * Lock files shared with other processes and hosts: an advisory shared or exclusive lock on a
 * path, held as a ticket until released. Results are errno values: 0 when the wait limit was
 * reached, else the failure.
 */
#pragma once

#include <cstdint>

struct FileLockTicket;
struct MsgList;

/* A ticket, or NULL with the error number in `err` (0 when the wait limit was reached). */
FileLockTicket *FileLock_Acquire(const char *pathName, bool readOnly, uint32_t msecMaxWaitTime,
                                 int *err, MsgList **msgs);
/* Releases and frees the ticket; true on success. */
bool FileLock_Release(FileLockTicket *ticket, int *err, MsgList **msgs);
