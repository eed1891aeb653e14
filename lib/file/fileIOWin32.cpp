/* FileIO transfers, positions, sizes and the temporary-file replacement, over Windows handles. */
#include "file/fileIO.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/win32File.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kMaxCount = 0x80000000; /* counts stay below 2^31 */

using Transfer = BOOL (*)(HANDLE, void *, DWORD, DWORD *, OVERLAPPED *);

BOOL ReadCall(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *ov) {
  return ReadFile(file, buffer, count, done, ov);
}

BOOL WriteCall(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *ov) {
  return WriteFile(file, buffer, count, done, ov);
}

/* The status of a failed call: one that fails with the last error 0 is still a failure. */
FileIOStatus FailedCallStatus() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? FILEIO_ERROR : FileIOErrorToStatus(error);
}

/*
 * Moves the whole buffer at the current position. A read of nothing is the end of the file; a
 * write of nothing would never finish, so it ends as a write error.
 */
FileIOStatus WholeBuffer(FileIODesc *fd, Transfer call, bool write, void *buffer, size_t count,
                         size_t *actual) {
  VERIFY(count < kMaxCount);
  size_t total = 0;
  FileIOStatus status = FILEIO_SUCCESS;
  while (total < count) {
    DWORD done = 0;
    BOOL ok = call(fd->handle, static_cast<char *>(buffer) + total,
                   static_cast<DWORD>(count - total), &done, nullptr);
    total += done;
    if (!ok) {
      status = FailedCallStatus();
      break;
    }
    if (done == 0) {
      status = write ? FILEIO_ERROR : FILEIO_EOF;
      break;
    }
  }
  if (actual != nullptr) {
    *actual = total;
  }
  return status;
}

FileIOStatus Vector(FileIODesc *fd, Transfer call, bool write, const IOVecEntry *entries,
                    int32_t numEntries, size_t totalSize, size_t *actual) {
  VERIFY(totalSize < kMaxCount);
  size_t sum = 0;
  for (int32_t i = 0; i < numEntries; i++) {
    size_t done = 0;
    FileIOStatus status = WholeBuffer(fd, call, write, entries[i].base, entries[i].len, &done);
    sum += done;
    if (status != FILEIO_SUCCESS) {
      if (actual != nullptr) {
        *actual = sum;
      }
      return status;
    }
  }
  if (actual != nullptr) {
    *actual = totalSize;
  }
  return FILEIO_SUCCESS;
}

/* The scatter/gather calls move one page per segment, at most kMaxSegments pages a call. */
constexpr size_t kPageSize = 4096;
constexpr int32_t kMaxSegments = 256;

using PagedTransfer = BOOL (*)(HANDLE, FILE_SEGMENT_ELEMENT *, DWORD, DWORD *, OVERLAPPED *);

OVERLAPPED OverlappedAt(uint64_t offset) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

/* A call on an overlapped handle is waited for: the OVERLAPPED lives on the caller's stack. */
bool Finish(HANDLE file, BOOL ok, OVERLAPPED *ov, DWORD *done) {
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    return GetOverlappedResult(file, ov, done, TRUE) != FALSE;
  }
  return ok != FALSE;
}

/* Scatter/gather needs an overlapped, unbuffered handle and entries of whole, aligned pages. */
bool SuitsPages(const FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries) {
  if ((fd->flags & FILEIO_ASYNCHRONOUS) == 0) {
    return false;
  }
  for (int32_t i = 0; i < numEntries; i++) {
    if (reinterpret_cast<uintptr_t>(entries[i].base) % kPageSize != 0 ||
        entries[i].len % kPageSize != 0) {
      return false;
    }
  }
  return true;
}

/* A place in a vector: an entry and the bytes of it already moved. */
struct VectorPlace {
  int32_t entry;
  size_t within;
};

/* Moves the place on by `bytes`, and past entries that are used up or empty. */
void Advance(const IOVecEntry *entries, int32_t numEntries, VectorPlace *at, size_t bytes) {
  while (at->entry < numEntries && (bytes > 0 || entries[at->entry].len == at->within)) {
    size_t step = std::min(bytes, entries[at->entry].len - at->within);
    at->within += step;
    bytes -= step;
    if (at->within == entries[at->entry].len) {
      at->entry++;
      at->within = 0;
    }
  }
}

/* One positioned vector operation: the descriptor, its two calls and the entries. */
struct VectorJob {
  FileIODesc *fd;
  Transfer call;
  PagedTransfer pagedCall;
  const IOVecEntry *entries;
  int32_t numEntries;
  bool paged;
};

/* A scatter/gather call of up to kMaxSegments pages from `at`. */
BOOL PagedCall(const VectorJob &job, VectorPlace at, OVERLAPPED *ov, VectorPlace *end,
               DWORD *asked) {
  FILE_SEGMENT_ELEMENT segments[kMaxSegments + 1];
  int32_t count = 0;
  *end = at;
  while (end->entry < job.numEntries && count < kMaxSegments) {
    segments[count++].Buffer = static_cast<char *>(job.entries[end->entry].base) + end->within;
    Advance(job.entries, job.numEntries, end, kPageSize);
  }
  segments[count].Buffer = nullptr;
  *asked = static_cast<DWORD>(count * kPageSize);
  return job.pagedCall(job.fd->handle, segments, *asked, nullptr, ov);
}

/* One call from `at` of the run of entries that follow each other in memory. */
BOOL RunCall(const VectorJob &job, VectorPlace at, OVERLAPPED *ov, VectorPlace *end, DWORD *asked,
             DWORD *done) {
  const IOVecEntry *entries = job.entries;
  char *base = static_cast<char *>(entries[at.entry].base) + at.within;
  char *next = base + (entries[at.entry].len - at.within);
  *end = {at.entry + 1, 0};
  while (end->entry < job.numEntries &&
         (entries[end->entry].len == 0 ||
          (entries[end->entry].base == next &&
           static_cast<uint64_t>(next - base) + entries[end->entry].len < kMaxCount))) {
    next += entries[end->entry].len;
    end->entry++;
  }
  *asked = static_cast<DWORD>(next - base);
  return job.call(job.fd->handle, base, *asked, done, ov);
}

/*
 * The Windows rule is one call per entry at the running offset, which advances by what each call
 * moved; the rest of a short entry is not retried. One call for several entries gives the same
 * results: when it moves less than it asked, the entry it stopped in counts as the short one
 * and the calls go on after it (or at the entry it stopped before), at the running offset. One
 * call takes whole pages in a scatter/gather call where the descriptor and the entries allow
 * it, else the entries that follow each other in memory.
 */
FileIOStatus VectorAt(FileIODesc *fd, Transfer call, PagedTransfer pagedCall,
                      const IOVecEntry *entries, int32_t numEntries, uint64_t offset,
                      size_t totalSize, size_t *actual) {
  VERIFY(totalSize < kMaxCount);
  const VectorJob job = {fd,         call, pagedCall, entries, numEntries,
                         SuitsPages(fd, entries, numEntries)};
  if (numEntries == 1 && !job.paged && entries[0].len != 0) {
    /* Most transfers are one buffer, which the loop below moves in this one call: a failure of
     * the first call (the end of the file included) or a call that moved bytes ends it. A call
     * that moved nothing is made again by the loop. */
    OVERLAPPED ov = OverlappedAt(offset);
    DWORD done = 0;
    BOOL started = call(fd->handle, entries[0].base, static_cast<DWORD>(entries[0].len), &done, &ov);
    bool ok = Finish(fd->handle, started, &ov, &done);
    if (!ok || done != 0) {
      if (actual != nullptr) {
        *actual = done;
      }
      return ok ? FILEIO_SUCCESS : FailedCallStatus();
    }
  }
  size_t total = 0;
  FileIOStatus status = FILEIO_SUCCESS;
  VectorPlace at = {0, 0};
  Advance(entries, numEntries, &at, 0);
  while (at.entry < numEntries) {
    OVERLAPPED ov = OverlappedAt(offset);
    VectorPlace end;
    DWORD asked = 0;
    DWORD done = 0;
    BOOL started = job.paged ? PagedCall(job, at, &ov, &end, &asked)
                             : RunCall(job, at, &ov, &end, &asked, &done);
    bool ok = Finish(fd->handle, started, &ov, &done);
    total += done;
    offset += done;
    // An end-of-file failure in the middle of an entry only ends that entry, as a short call.
    if (!ok && (GetLastError() != ERROR_HANDLE_EOF || at.within == 0)) {
      status = FailedCallStatus();
      break;
    }
    if (ok && done == asked) {
      at = end;
      Advance(entries, numEntries, &at, 0);
      continue;
    }
    Advance(entries, numEntries, &at, done);
    at = {at.within > 0 ? at.entry + 1 : at.entry, 0};
    Advance(entries, numEntries, &at, 0);
  }
  if (actual != nullptr) {
    *actual = total;
  }
  return status;
}

/* The allocated size of a file by name; all ones is a failure only with a last error set. */
bool AllocatedSize(const char *pathName, uint64_t *allocedBytes) {
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD low = Win32U_GetCompressedFileSize(pathName, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
    return false;
  }
  *allocedBytes = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

}  // namespace

int64_t FileIO_SetPosition(const FileIODesc *fd, int64_t offset, FileIOSeekOrigin origin) {
  LONG high = static_cast<LONG>(offset >> 32);
  DWORD low =
      SetFilePointer(fd->handle, static_cast<LONG>(offset), &high, static_cast<DWORD>(origin));
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    return -1;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low);
}

FileIOStatus FileIO_ReadBytes(FileIODesc *fd, void *buffer, size_t count, size_t *actual) {
  return WholeBuffer(fd, ReadCall, false, buffer, count, actual);
}

FileIOStatus FileIO_WriteBytes(FileIODesc *fd, const void *buffer, size_t count, size_t *actual) {
  return WholeBuffer(fd, WriteCall, true, const_cast<void *>(buffer), count, actual);
}

FileIOStatus FileIO_ReadVector(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                               size_t totalSize, size_t *actual) {
  return Vector(fd, ReadCall, false, entries, numEntries, totalSize, actual);
}

FileIOStatus FileIO_WriteVector(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                size_t totalSize, size_t *actual) {
  return Vector(fd, WriteCall, true, entries, numEntries, totalSize, actual);
}

FileIOStatus FileIO_ReadVectorAt(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                 uint64_t offset, size_t totalSize, size_t *actual) {
  return VectorAt(fd, ReadCall, ReadFileScatter, entries, numEntries, offset, totalSize, actual);
}

FileIOStatus FileIO_WriteVectorAt(FileIODesc *fd, const IOVecEntry *entries, int32_t numEntries,
                                  uint64_t offset, size_t totalSize, size_t *actual) {
  return VectorAt(fd, WriteCall, WriteFileGather, entries, numEntries, offset, totalSize, actual);
}

FileIOStatus FileIO_ReadAt(FileIODesc *fd, void *buffer, size_t count, uint64_t offset) {
  IOVecEntry entry = {buffer, count};
  return FileIO_ReadVectorAt(fd, &entry, 1, offset, count, nullptr);
}

FileIOStatus FileIO_WriteAt(FileIODesc *fd, const void *buffer, size_t count, uint64_t offset) {
  IOVecEntry entry = {const_cast<void *>(buffer), count};
  return FileIO_WriteVectorAt(fd, &entry, 1, offset, count, nullptr);
}

bool FileIO_SetLength(FileIODesc *fd, uint64_t length) {
  int64_t position = FileIO_SetPosition(fd, 0, FILEIO_SEEK_CURRENT);
  if (position == -1 ||
      FileIO_SetPosition(fd, static_cast<int64_t>(length), FILEIO_SEEK_BEGIN) == -1) {
    return false;
  }
  BOOL truncated = SetEndOfFile(fd->handle);
  DWORD error = GetLastError();
  FileIO_SetPosition(fd, position, FILEIO_SEEK_BEGIN);
  if (!truncated) {
    SetLastError(error);
    return false;
  }
  return true;
}

FileIOStatus FileIO_FlushToDisk(FileIODesc *fd) {
  return FlushFileBuffers(fd->handle) ? FILEIO_SUCCESS : FailedCallStatus();
}

FileIOStatus FileIO_QuerySizes(FileIODesc *fd, uint64_t *logicalBytes, uint64_t *allocedBytes) {
  if (logicalBytes != nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(fd->handle, &info)) {
      return FILEIO_ERROR;
    }
    *logicalBytes = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  if (allocedBytes != nullptr && !AllocatedSize(fd->fileName, allocedBytes)) {
    return FILEIO_ERROR;
  }
  return FILEIO_SUCCESS;
}

FileIOStatus FileIO_QuerySizesByPath(const char *pathName, uint64_t *logicalBytes,
                                     uint64_t *allocedBytes) {
  FileIODesc fd;
  FileIO_ResetDesc(&fd);
  FileIOStatus status = FileIOCreateRetry(&fd, pathName, 0, FILEIO_OPEN, 0, 0);
  if (status != FILEIO_SUCCESS) {
    return status;
  }
  status = FileIO_QuerySizes(&fd, logicalBytes, allocedBytes);
  DWORD error = GetLastError();
  if (FileIO_CloseDesc(&fd) == FILEIO_SUCCESS) {
    SetLastError(error);
  }
  return status;
}

int64_t FileIO_LengthOf(FileIODesc *fd) {
  uint64_t size = 0;
  return FileIO_QuerySizes(fd, &size, nullptr) == FILEIO_SUCCESS ? static_cast<int64_t>(size) : -1;
}

int64_t FileIO_LengthByPath(const char *pathName) {
  uint64_t size = 0;
  return FileIO_QuerySizesByPath(pathName, &size, nullptr) == FILEIO_SUCCESS
             ? static_cast<int64_t>(size)
             : -1;
}

FileIOStatus FileIO_CheckAccess(const char *pathName, uint32_t accessMode) {
  if (pathName == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FILEIO_ERROR;
  }
  DWORD attributes = Win32U_GetFileAttributes(pathName);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return FILEIO_ERROR;
  }
  if ((accessMode & FILEIO_OPEN_ACCESS_WRITE) != 0 && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return FILEIO_ERROR;
  }
  return FILEIO_SUCCESS;
}

bool FileIO_SizeFits(const FileIODesc *fd, uint64_t size) {
  return size < 0x8000000 || fd->fileName == nullptr || File_SupportsFileSize(fd->fileName, size);
}

bool File_VolumeSectorSize(const char *pathName, uint32_t *sectorSize) {
  const char *lastBackslash = strrchr(pathName, '\\');
  bool endsInBackslash = lastBackslash != nullptr && lastBackslash[1] == '\0';
  char *root = Str_AllocFormatOrPanic(nullptr, "%s%s", pathName, endsInBackslash ? "" : "\\");
  DWORD driveType = Win32U_GetDriveType(root);
  free(root);
  if (driveType == DRIVE_CDROM) {
    *sectorSize = 2048;
    return true;
  }
  char *full = File_FullPath(pathName);
  if (full != nullptr && strncmp(full, "\\\\.\\", 4) == 0) {
    free(full);
    full = File_FullPath(nullptr);
  }
  if (full == nullptr) {
    return false;
  }
  // The root: a UNC path up to the separator after its share, else the drive root.
  char *end = full + 3;
  if (strncmp(full, "\\\\", 2) == 0) {
    char *server = strchr(full + 2, '\\');
    char *share = server != nullptr ? strchr(server + 1, '\\') : nullptr;
    end = share != nullptr ? share + 1 : nullptr;
  } else if (strlen(full) < 3) {
    end = nullptr;
  }
  bool cut = end != nullptr;
  if (cut) {
    *end = '\0';
  }
  DWORD sectorsPerCluster = 0;
  DWORD bytesPerSector = 0;
  DWORD freeClusters = 0;
  DWORD totalClusters = 0;
  bool ok = cut && Win32U_GetDiskFreeSpace(full, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                           &totalClusters);
  free(full);
  if (ok) {
    *sectorSize = bytesPerSector;
  }
  return ok;
}

char *FileIO_AtomicTempPath(const char *pathName) {
  char *full = File_FullPath(pathName);
  if (full == nullptr) {
    LogWarning("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath", pathName);
    return nullptr;
  }
  char *temp = Str_AllocFormatOrPanic(nullptr, "%s~", full);
  free(full);
  return temp;
}

FileIOStatus FileIO_AtomicTempFile(FileIODesc *fileFD, FileIODesc *tempFD) {
  char *tempPath = FileIO_AtomicTempPath(fileFD->fileName);
  if (tempPath == nullptr) {
    return FILEIO_ERROR;
  }
  File_RemoveFileIfPresent(tempPath);
  FileIOStatus status =
      FileIO_OpenPath(tempFD, tempPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                      FILEIO_OPEN_CREATE_SAFE);
  if (status != FILEIO_SUCCESS) {
    LogInfo("%s: Failed to create temporary file, %s (%d). errno: %d\n", "FileIO_AtomicTempFile",
            FileIO_ResultText(status), status, GetLastError());
    if (FileIO_DescIsOpen(tempFD)) {
      FileIO_CloseAndRemove(tempFD);
    }
  }
  free(tempPath);
  return status;
}

bool FileIO_AtomicReplace(FileIODesc *newFD, FileIODesc *currFD) {
  char *tempName = Util_MustStrdup(newFD->fileName);
  char *targetName = Util_MustStrdup(currFD->fileName);
  FileIO_CloseDesc(newFD);
  // The target's name, flags and lock ticket stay: the advisory lock is held throughout.
  CloseHandle(currFD->handle);
  currFD->handle = INVALID_HANDLE_VALUE;
  bool renamed = File_RenameRetry(tempName, targetName, 10) == 0;
  constexpr uint32_t kLockBits =
      FILEIO_OPEN_LOCKED | FILEIO_OPEN_LOCK_ADVISORY | FILEIO_OPEN_LOCK_MANDATORY_NORMALIZED;
  FileIODesc reopened;
  FileIO_ResetDesc(&reopened);
  FileIOStatus status =
      FileIO_OpenPath(&reopened, targetName, currFD->flags & ~kLockBits, FILEIO_OPEN);
  if (status != FILEIO_SUCCESS) {
    Panic("Failed to reopen dictionary after renaming \"%s\" to \"%s\": %s (%d)\n", tempName,
          targetName, FileIO_ResultText(status), status);
  }
  currFD->handle = reopened.handle;
  FileIO_DropName(&reopened);
  free(tempName);
  free(targetName);
  return renamed;
}
