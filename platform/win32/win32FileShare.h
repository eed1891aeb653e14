/*
 * Share modes and delete-on-close of the Win32 stand-in's file handles, private to the stand-in.
 *
 * Share modes hold across the machine's processes: every handle marks what it holds and what it
 * denies with open-file-description read locks on single bytes of a range reserved far beyond any
 * data, and a new open (or a delete, move or directory removal) tests those bytes for locks of
 * other descriptions. A short flock() of the file makes test and mark one step. Locks go with the
 * descriptor, so a process that ends releases its modes.
 *
 * Delete-on-close is counted per file within the process: the file is unlinked when the last
 * handle of this process on it closes after a delete-on-close handle was opened.
 */
#pragma once

#include "win32/win32.h"

#include <sys/types.h>

#include <string>

/*
 * Checks `access` (file rights, generic rights already mapped) and `share` against the handles
 * open on the file of `fd` and marks them for this handle; ERROR_SHARING_VIOLATION when they
 * conflict.
 */
DWORD StandIn_ShareEnter(int fd, DWORD access, DWORD share);
/* ERROR_SHARING_VIOLATION while a handle without delete sharing is open on the path (a link
 * itself is never held open); else ERROR_SUCCESS. */
DWORD StandIn_ShareCheckDelete(const std::string &hostPath);

/* Counts a handle on the file; `deleteOnClose` asks for the unlink of `hostPath`. */
void StandIn_TrackOpen(dev_t device, ino_t inode, const std::string &hostPath, bool deleteOnClose);
/* Ends a handle counted by StandIn_TrackOpen; call after its descriptor is closed. */
void StandIn_TrackClose(dev_t device, ino_t inode);
