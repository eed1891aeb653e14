/*
 * Files, directories, pipes and overlapped transfers of the Win32 stand-in, by wide Windows path.
 *
 * Paths go through the border mapping (win32Path.h). The stand-in decides access from the
 * emulated access list (win32Security.h), not the kernel: a file without the owner-write bit is
 * FILE_ATTRIBUTE_READONLY and refuses write opens. Handles opened with FILE_FLAG_OVERLAPPED
 * complete on a worker: ReadFile/WriteFile report ERROR_IO_PENDING and set the OVERLAPPED's event
 * when done; CancelIo ends pending transfers with ERROR_OPERATION_ABORTED, and
 * GetOverlappedResult with `wait` returns only once the buffer is no longer touched.
 * "\\.\pipe\NAME" connects to the Unix socket "pipes/NAME" of the state directory. A raw disk
 * of the device table opens as its backing file (win32SetupApi.h).
 *
 * File faults: each line "OP ERROR NAME" of the state file "faults" fails the next operation OP
 * on the file or raw disk NAME (a Windows path or any name of the disk; the rest of the line)
 * with the Windows error ERROR, which may be 0: the call fails and leaves the last error 0. OP is
 * "read" or "write" (ReadFile, WriteFile), "flush" (FlushFileBuffers), "setlength"
 * (SetEndOfFile), "close" (CloseHandle, which still closes the handle), "control"
 * (DeviceIoControl) or "move" (MoveFileExW of NAME to another name). A fault fires once and its
 * line leaves the file.
 */
#pragma once

#include "win32/win32.h"

using ULONG_PTR = uintptr_t;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void *lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    void *Pointer;
  };
  HANDLE hEvent;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
};

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

constexpr DWORD DRIVE_UNKNOWN = 0;
constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
constexpr DWORD DRIVE_REMOVABLE = 2;
constexpr DWORD DRIVE_FIXED = 3;
constexpr DWORD DRIVE_REMOTE = 4;
constexpr DWORD DRIVE_CDROM = 5;

constexpr DWORD FILE_PERSISTENT_ACLS = 0x8;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

/*
 * Share modes hold across processes: an open that conflicts with the access or sharing of a handle
 * open anywhere on the machine fails with ERROR_SHARING_VIOLATION, before any truncation. With
 * FILE_FLAG_DELETE_ON_CLOSE the file is unlinked when the process's last handle on it closes.
 * FILE_FLAG_NO_BUFFERING is checked, not passed on: a transfer whose offset, length or buffer
 * address is not a multiple of the volume's bytes per sector fails with ERROR_INVALID_PARAMETER;
 * the data goes through the page cache. FILE_FLAG_WRITE_THROUGH writes synchronously.
 */
HANDLE CreateFileW(const char16_t *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *security, DWORD creationDisposition, DWORD flags,
                   HANDLE templateFile);
/*
 * With an OVERLAPPED on a synchronous handle the transfer is positioned at its offset (a read at
 * or past the end fails with ERROR_HANDLE_EOF); on an overlapped handle it runs on a worker.
 */
BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *overlapped);
BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *done, OVERLAPPED *overlapped);

union FILE_SEGMENT_ELEMENT {
  void *Buffer;
  ULONGLONG Alignment;
};

/*
 * One transfer of `count` bytes at the OVERLAPPED's offset into or out of page-sized segments
 * (4096 bytes each, page-aligned; the last one may be partly used), in one host call. As on
 * Windows the handle must be overlapped and unbuffered, `count` and the offset whole sectors, the
 * OVERLAPPED given and `reserved` NULL, else ERROR_INVALID_PARAMETER; access and faults ("read",
 * "write") are those of ReadFile/WriteFile. The transfer completes like theirs on an overlapped
 * handle: ERROR_IO_PENDING, then the result through GetOverlappedResult, where a read starting at
 * or past the end fails with ERROR_HANDLE_EOF and one meeting the end moves fewer bytes.
 */
BOOL ReadFileScatter(HANDLE file, FILE_SEGMENT_ELEMENT segments[], DWORD count, DWORD *reserved,
                     OVERLAPPED *overlapped);
BOOL WriteFileGather(HANDLE file, FILE_SEGMENT_ELEMENT segments[], DWORD count, DWORD *reserved,
                     OVERLAPPED *overlapped);
/* The low half of the new position (the high half through `distanceHigh`), last error 0; or
 * INVALID_SET_FILE_POINTER with the error (ERROR_NEGATIVE_SEEK before the start). */
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG *distanceHigh, DWORD moveMethod);
/* Truncates or extends the file to the current position. */
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
/* Serial from st_dev, index from the inode. */
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION *info);
/* With `wait` and no event in the OVERLAPPED, waits on the handle as Windows does. */
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *overlapped, DWORD *done, BOOL wait);
/* Cancels the pending transfers of the handle; they end with ERROR_OPERATION_ABORTED. */
BOOL CancelIo(HANDLE file);

HANDLE CreateEventW(SECURITY_ATTRIBUTES *security, BOOL manualReset, BOOL initialState,
                    const char16_t *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
/* Events only; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. */
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

DWORD GetFileAttributesW(const char16_t *fileName);
/* The standard level only; a link reports itself (FILE_ATTRIBUTE_REPARSE_POINT). */
BOOL GetFileAttributesExW(const char16_t *fileName, GET_FILEEX_INFO_LEVELS level, void *info);
/* The Windows path of the mount point holding the path, with a trailing "". */
BOOL GetVolumePathNameW(const char16_t *fileName, char16_t *volumePathName, DWORD bufferLength);
/* Only FILE_ATTRIBUTE_READONLY has an effect (the owner-write bit); the rest is accepted. */
BOOL SetFileAttributesW(const char16_t *fileName, DWORD attributes);
/* A descriptor in `security` is kept as the directory's access list (win32Security.h). */
BOOL CreateDirectoryW(const char16_t *pathName, SECURITY_ATTRIBUTES *security);
BOOL RemoveDirectoryW(const char16_t *pathName);
/*
 * Deletes, moves and directory removals fail with ERROR_SHARING_VIOLATION while a handle without
 * FILE_SHARE_DELETE is open on the object (on a replaced target too); a link is removed or moved
 * itself. A device name ("\\.\...", a volume or a disk interface path) is neither deleted nor
 * moved, as on Windows: ERROR_ACCESS_DENIED, and a raw disk's backing file stays.
 */
BOOL DeleteFileW(const char16_t *fileName);
/* Without MOVEFILE_REPLACE_EXISTING an existing target fails with ERROR_ALREADY_EXISTS; a
 * read-only or directory target with ERROR_ACCESS_DENIED; another volume with
 * ERROR_NOT_SAME_DEVICE. */
BOOL MoveFileExW(const char16_t *existingFileName, const char16_t *newFileName, DWORD flags);

/* The pattern's last component may hold "*" and "?", matched ignoring case. */
HANDLE FindFirstFileW(const char16_t *fileName, WIN32_FIND_DATAW *findData);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW *findData);
BOOL FindClose(HANDLE find);

/*
 * Volumes: every mount of this machine reports "NTFS" with persistent ACLs, a serial from
 * st_dev, DRIVE_FIXED and 512 bytes per sector; the state file "volumes/<drive letter>" may give
 * lines "fs NAME", "noacls", "type N", "sector N" and "free N" (the bytes GetDiskFreeSpaceExW
 * reports free, for the caller and in all, instead of the host volume's).
 */
DWORD GetDriveTypeW(const char16_t *rootPathName);
/* The root in the current code page. */
DWORD GetDriveTypeA(const char *rootPathName);
BOOL GetVolumeInformationW(const char16_t *rootPathName, char16_t *volumeName, DWORD volumeNameSize,
                           DWORD *serialNumber, DWORD *maxComponentLength, DWORD *fileSystemFlags,
                           char16_t *fileSystemName, DWORD fileSystemNameSize);
BOOL GetDiskFreeSpaceW(const char16_t *rootPathName, DWORD *sectorsPerCluster,
                       DWORD *bytesPerSector, DWORD *freeClusters, DWORD *totalClusters);
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};

/* Bytes free for the caller, bytes in all and bytes free on the volume of any directory. */
BOOL GetDiskFreeSpaceExW(const char16_t *directoryName, ULARGE_INTEGER *freeBytesAvailableToCaller,
                         ULARGE_INTEGER *totalNumberOfBytes,
                         ULARGE_INTEGER *totalNumberOfFreeBytes);
/* The allocated size of the file (its blocks). */
DWORD GetCompressedFileSizeW(const char16_t *fileName, DWORD *fileSizeHigh);
