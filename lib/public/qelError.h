/*
 * The host API's error code, shared by the transport table, the host stand-in and the disk
 * library's error model (which holds the table of every code with its text).
 */
#pragma once

#include <cstdint>

using QelError = uint64_t;

/* Zero is the one success value, so callers can test a result with a plain comparison to 0. */
constexpr QelError QEL_OK = 0;
constexpr QelError QEL_E_FAIL = 1;
constexpr QelError QEL_E_OUT_OF_MEMORY = 2;
constexpr QelError QEL_E_INVALID_ARG = 3;
constexpr QelError QEL_E_FILE_NOT_FOUND = 4;
constexpr QelError QEL_E_OBJECT_IS_BUSY = 5;
constexpr QelError QEL_E_NOT_SUPPORTED = 6;
constexpr QelError QEL_E_DISK_FULL = 8;
constexpr QelError QEL_E_CANCELLED = 10;
constexpr QelError QEL_E_FILE_READ_ONLY = 11;
constexpr QelError QEL_E_FILE_ALREADY_EXISTS = 12;
constexpr QelError QEL_E_FILE_ACCESS_ERROR = 13;
constexpr QelError QEL_E_FILE_ALREADY_LOCKED = 15;
constexpr QelError QEL_E_FILE_TOO_BIG = 21;
constexpr QelError QEL_E_FILE_NAME_INVALID = 22;
constexpr QelError QEL_E_BUFFER_TOOSMALL = 24;
constexpr QelError QEL_E_OBJECT_NOT_FOUND = 25;
constexpr QelError QEL_E_HOST_NOT_CONNECTED = 26;
/* The numbers cross the binary interface, so each constant states its value explicitly; the
   sequence has gaps and must not be renumbered or left to count itself. */
constexpr QelError QEL_E_INVALID_HANDLE = 1000;
constexpr QelError QEL_E_SNAPSHOT_MAXSNAPSHOTS = 13019;
constexpr QelError QEL_E_SNAPSHOT_HIERARCHY_TOODEEP = 13021;
constexpr QelError QEL_E_DISK_INVAL = 16000;
constexpr QelError QEL_E_DISK_OUTOFRANGE = 16007;
constexpr QelError QEL_E_DISK_NEEDZRFS = 16022;
constexpr QelError QEL_E_DISK_INVALIDCHAIN = 16030;
constexpr QelError QEL_E_DISK_KEY_NOTFOUND = 16052;
constexpr QelError QEL_E_DISK_SUBSYSTEM_INIT_FAIL = 16053;
constexpr QelError QEL_E_CANNOT_CONNECT_TO_HOST = 18000;
constexpr QelError QEL_E_NOT_A_DIRECTORY = 20002;
/* This is not a failure: ReadWrite returns it when the I/O is still running, and the final result
   arrives later through the KestorPluginCompletion callback. Code that treats every non-zero
   result as an error has to test for this value first. */
constexpr QelError QEL_ASYNC = 25000;
