/*
 * The identity of lock-file members, shared by the lock protocol and its tests: who wrote a
 * member (machine id, execution id), whether that writer still lives, and the checksum that ties
 * a member to its lock directory. These texts are stored in member files read by other processes
 * and hosts, so their forms never change.
 *
 * The two machine ids are computed once per process and published by compare-and-swap; the
 * returned texts live for the process. Other results are new strings the caller frees.
 */
#pragma once

#include <cstdint>

/* "uuid=" and the host UUID with white space as "-"; the hardware-based id when the host has no
 * UUID, so that two hosts without one never share an id. */
const char *FileLockMachineId();
/* Base64 of the host-name hash and the hardware id (12 little-endian bytes), "/" as "-". */
const char *FileLockHardwareMachineId();
/* Whether a member's machine id names this machine, given this machine's id. */
bool FileLockSameMachine(const char *ownMachineId, const char *otherMachineId);

/* "%d-%I64u(%s)": process id, creation time (100 ns units since 1601, 0 when unknown) and the
 * program's file name with spaces as "_"; without the parenthesised part when that has no name. */
char *FileLockExecutionId();
/* False only when the process named by the id is known to have ended, or its id now belongs to
 * a process created at another time. */
bool FileLockValidExecutionId(const char *executionId);
/* Process id and, when the id carries one, creation time of an execution id: the numbers of
 * "%d-%I64u" with the Windows widths. 0 when no process id scans, 1 without a time, else 2. */
int FileLockScanExecutionId(const char *executionId, int32_t *processId, uint64_t *creationTime);

/* The "%u" text of the djb2 hash of the ASCII-lower-cased path, bytes taken as signed. */
char *FileLockLocationChecksum(const char *path);
