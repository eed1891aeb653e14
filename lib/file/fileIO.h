/*
 * FileIO: the handle-level file layer. A FileIODesc wraps one open Windows file handle; opens map
 * portable access bits to Windows access, sharing and flags, reads and writes move whole buffers
 * or vectors (sequential or positioned), and every operation returns a FileIOStatus.
 *
 * Invariants: a descriptor is open exactly when `handle` is not INVALID_HANDLE_VALUE; the reset
 * state is that handle with every other field zero. The descriptor owns `fileName` (a heap UTF-8
 * copy) and `lockTicket`, which lives exactly as long as the descriptor is open and across
 * FileIO_AtomicReplace. A descriptor belongs to one thread at a time; nothing here takes a lock.
 * Counts of 2^31 bytes or more stop the process. No operation compares the descriptor's access
 * bits with the request: Windows refuses what the handle does not allow and its error is mapped.
 */
#pragma once

#include <cstdint>

#include "misc/iovector.h"
#include "win32/win32.h"

struct FileLockTicket;

struct FileIODesc {
  HANDLE handle;
  uint32_t flags; /* FileIOAccess bits as normalised at open */
  char *fileName;
  FileLockTicket *lockTicket;
};

enum FileIOStatus : int32_t {
  FILEIO_SUCCESS = 0,
  FILEIO_CANCELLED = 1,
  FILEIO_ERROR = 2,
  FILEIO_EXISTS = 3,
  FILEIO_LOCK_FAILED = 4,
  FILEIO_EOF = 5,
  FILEIO_NOT_FOUND = 6,
  FILEIO_NO_PERMISSION = 7,
  FILEIO_NAME_TOO_LONG = 8,
  FILEIO_FILE_TOO_BIG = 9,
  FILEIO_NO_SPACE = 10,
  FILEIO_QUOTA_EXCEEDED = 11,
  FILEIO_ERROR_LAST = 12, /* one past the last; has no text */
};

/* FileIOAccess bits. */
constexpr uint32_t FILEIO_OPEN_ACCESS_READ = 0x1;
constexpr uint32_t FILEIO_OPEN_ACCESS_WRITE = 0x2;
constexpr uint32_t FILEIO_OPEN_SYNC = 0x4;
constexpr uint32_t FILEIO_OPEN_DELETE_ASAP = 0x8;
constexpr uint32_t FILEIO_OPEN_UNBUFFERED = 0x10;
constexpr uint32_t FILEIO_OPEN_LOCKED = 0x20;
constexpr uint32_t FILEIO_ASYNCHRONOUS = 0x40;
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_READ = 0x200;
constexpr uint32_t FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400;
constexpr uint32_t FILEIO_OPEN_SEQUENTIAL = 0x800;
constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY = 0x2000;
constexpr uint32_t FILEIO_OPEN_APPEND = 0x20000;
constexpr uint32_t FILEIO_OPEN_SHARE_DELETE = 0x80000;
constexpr uint32_t FILEIO_OPEN_LOCK_ADVISORY = 0x100000;
constexpr uint32_t FILEIO_OPEN_LOCK_MANDATORY_NORMALIZED = 0x200000;

/* FileIOOpenAction: an index into the Windows creation dispositions. */
enum FileIOOpenAction : int32_t {
  FILEIO_OPEN = 0,
  FILEIO_OPEN_EMPTY = 1,
  FILEIO_OPEN_CREATE = 2,
  FILEIO_OPEN_CREATE_SAFE = 3,
  FILEIO_OPEN_CREATE_EMPTY = 4,
};

/* Seek origins. */
enum FileIOSeekOrigin : int32_t {
  FILEIO_SEEK_BEGIN = 0,
  FILEIO_SEEK_CURRENT = 1,
  FILEIO_SEEK_END = 2,
};

void FileIO_ResetDesc(FileIODesc *fd);
bool FileIO_DescIsOpen(const FileIODesc *fd);
/* Adopts an open handle; the flags follow from the Windows access and flags; no name, no lock. */
void FileIO_AttachHandle(FileIODesc *fd, HANDLE handle, DWORD desiredAccess, DWORD flagsAndAttrs);

/* FileIOCreateRetry without a mode, with a 2000 ms budget when the access asks for deny read,
 * deny write or an advisory lock, else a single attempt. */
FileIOStatus FileIO_OpenPath(FileIODesc *fd, const char *pathName, uint32_t access,
                             FileIOOpenAction action);
/* Opens or creates, retrying sharing violations and access denied until `retryMs` have been
 * slept; `mode` has no effect on this platform. */
FileIOStatus FileIOCreateRetry(FileIODesc *fd, const char *pathName, uint32_t access,
                               FileIOOpenAction action, int mode, uint32_t retryMs);
/* Closes, releases the lock and the name and resets, whatever the close gives. */
FileIOStatus FileIO_CloseDesc(FileIODesc *fd);
/* Closes, then deletes the file when the close succeeded. */
FileIOStatus FileIO_CloseAndRemove(FileIODesc *fd);
void FileIO_SetName(FileIODesc *fd, const char *pathName);
void FileIO_DropName(FileIODesc *fd);

/* The new absolute position, or -1. */
int64_t FileIO_SetPosition(const FileIODesc *fd, int64_t offset, FileIOSeekOrigin origin);
/* Whole-buffer transfers at the current position; `actual` gets the bytes moved in every case.
 * A read that meets the end gives FILEIO_EOF; a write that moves nothing gives FILEIO_ERROR. */
FileIOStatus FileIO_ReadBytes(FileIODesc *fd, void *buffer, size_t count, size_t *actual);
FileIOStatus FileIO_WriteBytes(FileIODesc *fd, const void *buffer, size_t count, size_t *actual);
/* The whole-buffer transfer on each entry in order. */
FileIOStatus FileIO_ReadVector(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                               size_t totalSize, size_t *actual);
FileIOStatus FileIO_WriteVector(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                size_t totalSize, size_t *actual);
/*
 * Positioned: one Windows call per entry at the running offset, which advances by the bytes
 * each call moved (the rest of a short entry is not retried); `actual` is the running total.
 * The file position is not used. Entries that follow each other in memory go in one call, and
 * on an asynchronous descriptor (whose calls are waited for) entries of whole, page-aligned
 * pages go in scatter/gather calls, with the results of one call per entry.
 */
FileIOStatus FileIO_ReadVectorAt(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                 uint64_t offset, size_t totalSize, size_t *actual);
FileIOStatus FileIO_WriteVectorAt(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                  uint64_t offset, size_t totalSize, size_t *actual);
FileIOStatus FileIO_ReadAt(FileIODesc *fd, void *buffer, size_t count, uint64_t offset);
FileIOStatus FileIO_WriteAt(FileIODesc *fd, const void *buffer, size_t count, uint64_t offset);

/* Truncates or extends; the position is kept. */
bool FileIO_SetLength(FileIODesc *fd, uint64_t length);
FileIOStatus FileIO_FlushToDisk(FileIODesc *fd);
FileIOStatus FileIO_QuerySizes(FileIODesc *fd, uint64_t *logicalBytes, uint64_t *allocedBytes);
FileIOStatus FileIO_QuerySizesByPath(const char *pathName, uint64_t *logicalBytes,
                                     uint64_t *allocedBytes);
/* The size, or -1. */
int64_t FileIO_LengthOf(FileIODesc *fd);
int64_t FileIO_LengthByPath(const char *pathName);
/* FILEIO_ERROR when the path's attributes cannot be read, or when write (0x2) is wanted on a
 * read-only file. */
FileIOStatus FileIO_CheckAccess(const char *pathName, uint32_t accessMode);
/* True below 128 MiB, for a descriptor without a name, or when the volume takes the size. */
bool FileIO_SizeFits(const FileIODesc *fd, uint64_t size);
bool File_VolumeSectorSize(const char *pathName, uint32_t *sectorSize);

/* The full path with "~" appended (new string), or NULL. */
char *FileIO_AtomicTempPath(const char *pathName);
/* Creates the temporary file beside the open target, deleting any file already there. */
FileIOStatus FileIO_AtomicTempFile(FileIODesc *fileFD, FileIODesc *tempFD);
/* Renames the temporary file over the target and reopens it into the target's descriptor, whose
 * advisory lock stays held; true when the rename succeeded. A failed reopen stops the process. */
bool FileIO_AtomicReplace(FileIODesc *newFD, FileIODesc *currFD);

/* The status text with its message id; status 12 stops the process. */
const char *FileIO_MsgError(FileIOStatus status);
/* The same text without the message id. */
const char *FileIO_ResultText(FileIOStatus status);

/* Takes (per the access bits) or releases the advisory lock of the descriptor's name. */
FileIOStatus FileIO_Lock(FileIODesc *fd, uint32_t access);
FileIOStatus FileIO_Unlock(FileIODesc *fd);
/* The status of a Windows error of a read, write, flush or vector operation. */
FileIOStatus FileIOErrorToStatus(DWORD error);
