/*
 * The built-in managers over the file library. "Simple" opens as asked and moves data with
 * positioned vector I/O. "Unbuf" always opens unbuffered, checks that the file or device suits
 * 512-byte sectors, and goes through a 4096-aligned bounce buffer only for a request whose offset,
 * length or buffers are not whole sectors. Every transfer is positioned, so requests on one handle
 * may run at once from several threads. Both complete every request before returning; the
 * statistics are shared by the manager's handles and updated atomically.
 */
#include <atomic>
#include <cstring>

#include "aiomgr/aioMgr.h"
#include "aiomgr/aioMgrInt.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/iovector.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "win32/win32Volume.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kBounceAlignment = 4096;
/* Callers split transfers so that one "Unbuf" request stays below this. */
constexpr uint64_t kUnbufMaxLength = 0xFFFFFFFF;

struct FileMgrStats {
  uint32_t opens;
  uint32_t reads;
  uint32_t writes;
  uint32_t controls;
  int64_t bytesRead;
  int64_t bytesWritten;
};

struct FileHandle {
  FileIODesc fd;
  FileMgrStats *stats;
  uint32_t syncModeCount;
};

/* Carries out one request and delivers its result, as the queue slot does. */
using UnbufTransferFn = AIOMgrError (*)(FileHandle *fh, const IOVecEntry *entries,
                                        uint32_t count, bool write, uint64_t offset,
                                        uint64_t length, uint32_t tag, AIOMgrCallback cb,
                                        void *cbData);

struct UnbufMgrPrivate {
  FileMgrStats stats;
  UnbufTransferFn transfer;
};

template <class T>
void AtomicAdd(T &field, T amount) {
  std::atomic_ref<T>(field).fetch_add(amount, std::memory_order_relaxed);
}

FileHandle *FileOf(AIOHandle *handle) {
  return static_cast<FileHandle *>(handle->handlePrivate);
}

/* A failed call that reports itself only through the thread's last error. */
AIOMgrError LastErrorFailure() {
  return AIOMgr_MakeErrorFromFileIO(FILEIO_ERROR);
}

/*
 * The result of a vector transfer. A read that ends before its length met the end of the file,
 * whichever entry it ended in, so the caller never takes unread bytes as data.
 */
AIOMgrError TransferResult(FileIOStatus status, bool write, size_t done, uint64_t length) {
  if (status == FILEIO_SUCCESS) {
    return !write && done < length ? AIOMgr_MakeError(AIOMGR_ERROR_EOF, 0) : AIOMGR_SUCCESS;
  }
  return AIOMgr_MakeErrorFromFileIO(status);
}

AIOMgrError VectorAt(FileHandle *fh, const IOVecEntry *entries, uint32_t count, bool write,
                     uint64_t offset, uint64_t length, uint64_t *transferred) {
  size_t done = 0;
  auto n = static_cast<int32_t>(count);
  FileIOStatus status = write ? FileIO_WriteVectorAt(&fh->fd, entries, n, offset, length, &done)
                              : FileIO_ReadVectorAt(&fh->fd, entries, n, offset, length, &done);
  *transferred = done;
  return TransferResult(status, write, done, length);
}

void CountRequest(FileMgrStats *stats, bool write, uint64_t length) {
  if (write) {
    AtomicAdd(stats->writes, 1u);
    AtomicAdd(stats->bytesWritten, static_cast<int64_t>(length));
  } else {
    AtomicAdd(stats->reads, 1u);
    AtomicAdd(stats->bytesRead, static_cast<int64_t>(length));
  }
}

AIOMgrError Deliver(uint32_t tag, uint64_t bytes, AIOMgrError result, AIOMgrCallback cb,
                    void *cbData) {
  return cb != nullptr ? AIOMgr_Complete(cb, cbData, tag, bytes, result) : result;
}

void LogStats(const char *prefix, const FileMgrStats *s) {
  if (s->opens != 0) {
    LogInfo("%s : stat o=%d r=%d w=%d i=%d br=%I64d bw=%I64d\n", prefix, s->opens, s->reads,
            s->writes, s->controls, s->bytesRead, s->bytesWritten);
  }
}

/* The open common to both: the handle's statistics, a reset descriptor, one more open. */
FileHandle *StartOpen(AIOMgrInstance *instance, AIOHandle *handle) {
  FileHandle *fh = FileOf(handle);
  fh->stats = static_cast<FileMgrStats *>(instance->mgrPrivate);
  FileIO_ResetDesc(&fh->fd);
  AtomicAdd(fh->stats->opens, 1u);
  return fh;
}

/* ---- Operations both managers share ---------------------------------------------------------- */

AIOMgrError FileMgrClose(AIOHandle *handle) {
  return FileIO_CloseDesc(&FileOf(handle)->fd) == FILEIO_SUCCESS ? AIOMGR_SUCCESS
                                                                 : LastErrorFailure();
}

AIOMgrError FileMgrIoctl(AIOHandle *handle, uint32_t code, void *in, uint32_t inSize, void *out,
                         uint32_t outSize, uint32_t *bytesReturned, uint32_t tag,
                         AIOMgrCallback cb, void *cbData) {
  FileHandle *fh = FileOf(handle);
  AtomicAdd(fh->stats->controls, 1u);
  DWORD returned = 0;
  AIOMgrError result =
      DeviceIoControl(fh->fd.handle, code, in, inSize, out, outSize, &returned, nullptr)
          ? AIOMGR_SUCCESS
          : LastErrorFailure();
  if (bytesReturned != nullptr) {
    *bytesReturned = returned;
  }
  return Deliver(tag, 0, result, cb, cbData);
}

bool FileMgrWait(AIOHandle *, uint32_t, uint64_t) {
  return false;  // nothing is ever outstanding
}

AIOMgrError FileMgrGetSize(AIOHandle *handle, uint64_t *bytes) {
  int64_t length = FileIO_LengthOf(&FileOf(handle)->fd);
  if (length < 0) {
    return LastErrorFailure();
  }
  *bytes = static_cast<uint64_t>(length);
  return AIOMGR_SUCCESS;
}

AIOMgrError FileMgrSetSize(AIOHandle *handle, uint64_t bytes) {
  return FileIO_SetLength(&FileOf(handle)->fd, bytes) ? AIOMGR_SUCCESS : LastErrorFailure();
}

AIOMgrError FileMgrSync(AIOHandle *handle) {
  return FileIO_FlushToDisk(&FileOf(handle)->fd) == FILEIO_SUCCESS ? AIOMGR_SUCCESS
                                                                   : LastErrorFailure();
}

bool FileMgrIsAsync(AIOHandle *) {
  return false;
}

/* The count is kept for the callers that read it as their synchronous switch; it changes no I/O. */
void FileMgrSyncMode(AIOHandle *handle, bool on) {
  std::atomic_ref<uint32_t> count(FileOf(handle)->syncModeCount);
  if (on) {
    count.fetch_add(1, std::memory_order_relaxed);
  } else {
    count.fetch_sub(1, std::memory_order_relaxed);
  }
}

void FileMgrNoRole(AIOHandle *) {}

bool FileMgrSizeFits(AIOHandle *handle, uint64_t size) {
  return FileIO_SizeFits(&FileOf(handle)->fd, size);
}

AIOMgrError FileMgrGetAllocSizes(AIOHandle *handle, uint64_t *size, uint64_t *allocated) {
  return AIOMgr_MakeErrorFromFileIO(FileIO_QuerySizes(&FileOf(handle)->fd, size, allocated));
}

AIOMgrError FileMgrGetOpenFlags(AIOHandle *handle, uint32_t *flags) {
  *flags = FileOf(handle)->fd.flags;
  return AIOMGR_SUCCESS;
}

/* ---- "Simple" ------------------------------------------------------------------------------- */

void SimpleSizes(uint64_t *mgrPrivateSize, uint64_t *handlePrivateSize) {
  *mgrPrivateSize = sizeof(FileMgrStats);
  *handlePrivateSize = sizeof(FileHandle);
}

bool SimpleInit(AIOMgrInstance *) {
  return true;
}

void SimpleExit(AIOMgrInstance *instance) {
  LogStats("AIOMGR-S", static_cast<FileMgrStats *>(instance->mgrPrivate));
}

/* The unbuffered bit is for "Unbuf": a caller falling back from it gets a buffered open here. */
AIOMgrError SimpleOpen(AIOMgrInstance *instance, AIOHandle *handle, const char *path,
                       uint32_t access, int32_t action) {
  FileHandle *fh = StartOpen(instance, handle);
  if ((access & AIOMGR_OPEN_AUTHD) != 0) {
    return AIOMgr_MakeError(AIOMGR_ERROR_AUTHD, 0);  // no authentication daemon in this system
  }
  return AIOMgr_MakeErrorFromFileIO(FileIO_OpenPath(
      &fh->fd, path, access & ~AIOMGR_OPEN_UNBUFFERED, static_cast<FileIOOpenAction>(action)));
}

AIOMgrError SimpleQueue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                        uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                        void *cbData) {
  FileHandle *fh = FileOf(handle);
  CountRequest(fh->stats, write, length);
  uint64_t transferred = 0;
  AIOMgrError result = VectorAt(fh, entries, count, write, offset, length, &transferred);
  return Deliver(tag, transferred, result, cb, cbData);
}

/* ---- "Unbuf" -------------------------------------------------------------------------------- */

bool IsRawDevicePath(const char *path) {
  return Util_HasPrefixNoCase(path, "\\\\.\\PhysicalDrive") ||
         Util_HasPrefixNoCase(path, "\\\\.\\A:") || Util_HasPrefixNoCase(path, "\\\\.\\B:") ||
         Util_HasPrefixNoCase(path, "\\\\?\\scsi");
}

bool SuitsSectors(FileHandle *fh, const char *path) {
  if (IsRawDevicePath(path)) {
    return true;
  }
  uint32_t sectorSize = 0;
  if (!File_VolumeSectorSize(path, &sectorSize) || sectorSize == 0 || sectorSize > kSector) {
    return false;
  }
  int64_t length = FileIO_LengthOf(&fh->fd);
  return length >= 0 && length % sectorSize == 0;
}

bool IsAligned(const IOVecEntry *entries, uint32_t count, uint64_t offset, uint64_t length) {
  if (offset % kSector != 0 || length % kSector != 0) {
    return false;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (reinterpret_cast<uintptr_t>(entries[i].base) % kSector != 0 ||
        entries[i].len % kSector != 0) {
      return false;
    }
  }
  return true;
}

/* Into the bounce buffer: the span's sectors as the file holds them, zeros beyond its end. */
AIOMgrError PreRead(FileHandle *fh, char *buffer, uint64_t start, uint64_t span) {
  IOVecEntry entry = {buffer, span};
  size_t done = 0;
  FileIOStatus status = FileIO_ReadVectorAt(&fh->fd, &entry, 1, start, span, &done);
  if (status != FILEIO_SUCCESS && status != FILEIO_EOF) {
    return AIOMgr_MakeErrorFromFileIO(status);
  }
  memset(buffer + done, 0, span - done);
  return AIOMGR_SUCCESS;
}

AIOMgrError BounceTransfer(FileHandle *fh, const IOVecEntry *entries, uint32_t count, bool write,
                           uint64_t offset, uint64_t length, uint64_t *transferred) {
  uint64_t start = offset & ~(kSector - 1);
  uint64_t span = ((offset + length + kSector - 1) & ~(kSector - 1)) - start;
  uint64_t skip = offset - start;
  auto *buffer = static_cast<char *>(Aligned_Malloc(span, kBounceAlignment));
  VERIFY(buffer != nullptr);
  IOVecEntry whole = {buffer, span};
  AIOMgrError result = AIOMGR_SUCCESS;
  if (write) {
    if (span != length) {
      result = PreRead(fh, buffer, start, span);
    }
    if (AIOMGR_ERROR_IS_SUCCESS(result)) {
      IOVec_GatherToBuf(entries, count, buffer + skip, length);
      result = VectorAt(fh, &whole, 1, true, start, span, transferred);
    }
  } else {
    result = VectorAt(fh, &whole, 1, false, start, span, transferred);
    if (AIOMGR_ERROR_IS_SUCCESS(result)) {
      IOVec_ScatterFromBuf(buffer + skip, length, entries, count);
    } else if (AIOMGR_ERROR_CODE(result) != AIOMGR_ERROR_EOF) {
      int64_t fileLength = FileIO_LengthOf(&fh->fd);
      if (fileLength >= 1 && static_cast<uint64_t>(fileLength) < start + span) {
        result = AIOMgr_MakeError(AIOMGR_ERROR_EOF, 0);
      }
    }
  }
  Aligned_Free(buffer);
  *transferred = AIOMGR_ERROR_IS_SUCCESS(result) ? length : 0;
  return result;
}

AIOMgrError UnbufTransfer(FileHandle *fh, const IOVecEntry *entries, uint32_t count, bool write,
                          uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                          void *cbData) {
  uint64_t transferred = 0;
  AIOMgrError result;
  if (length >= kUnbufMaxLength) {
    result = AIOMgr_MakeError(AIOMGR_ERROR_OS, ERROR_INVALID_PARAMETER);
  } else if (IsAligned(entries, count, offset, length)) {
    result = VectorAt(fh, entries, count, write, offset, length, &transferred);
  } else {
    result = BounceTransfer(fh, entries, count, write, offset, length, &transferred);
  }
  return Deliver(tag, transferred, result, cb, cbData);
}

void UnbufSizes(uint64_t *mgrPrivateSize, uint64_t *handlePrivateSize) {
  *mgrPrivateSize = sizeof(UnbufMgrPrivate);
  *handlePrivateSize = sizeof(FileHandle);
}

bool UnbufInit(AIOMgrInstance *instance) {
  static_cast<UnbufMgrPrivate *>(instance->mgrPrivate)->transfer = UnbufTransfer;
  return true;
}

void UnbufExit(AIOMgrInstance *instance) {
  LogStats("AIOMGR-U", &static_cast<UnbufMgrPrivate *>(instance->mgrPrivate)->stats);
}

AIOMgrError UnbufOpen(AIOMgrInstance *instance, AIOHandle *handle, const char *path,
                      uint32_t access, int32_t action) {
  FileHandle *fh = StartOpen(instance, handle);
  if ((access & AIOMGR_OPEN_AUTHD) != 0) {
    return AIOMgr_MakeError(AIOMGR_ERROR_AUTHD, 0);
  }
  AIOMgrError result = AIOMgr_MakeErrorFromFileIO(FileIO_OpenPath(
      &fh->fd, path, access | AIOMGR_OPEN_UNBUFFERED, static_cast<FileIOOpenAction>(action)));
  if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
    return result;
  }
  if (!SuitsSectors(fh, path)) {
    FileIO_CloseDesc(&fh->fd);
    return AIOMgr_MakeError(AIOMGR_ERROR_SECTORCHECK, 0);
  }
  return AIOMGR_SUCCESS;
}

AIOMgrError UnbufQueue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                       uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                       void *cbData) {
  FileHandle *fh = FileOf(handle);
  CountRequest(fh->stats, write, length);
  auto *mgr = static_cast<UnbufMgrPrivate *>(handle->instance->mgrPrivate);
  return mgr->transfer(fh, entries, count, write, offset, length, tag, cb, cbData);
}

/* The table of a manager over the file library: its name, sizes, start, stop, open and queue
 * are its own; every other slot is shared by the file managers. */
constexpr AIOMgr FileMgrTable(const char *name, decltype(AIOMgr::sizes) sizes,
                              decltype(AIOMgr::init) init, decltype(AIOMgr::exit) exit,
                              decltype(AIOMgr::openFile) openFile, decltype(AIOMgr::queue) queue) {
  return AIOMgr{
      .name = name,
      .sizes = sizes,
      .init = init,
      .exit = exit,
      .openFile = openFile,
      .close = FileMgrClose,
      .queue = queue,
      .ioctl = FileMgrIoctl,
      .ioctl2 = nullptr,
      .wait = FileMgrWait,
      .getSize = FileMgrGetSize,
      .setSize = FileMgrSetSize,
      .sync = FileMgrSync,
      .isAsync = FileMgrIsAsync,
      .syncMode = FileMgrSyncMode,
      .unused = FileMgrNoRole,
      .sizeFits = FileMgrSizeFits,
      .getAllocSizes = FileMgrGetAllocSizes,
      .setAllocSize = nullptr,
      .getOpenFlags = FileMgrGetOpenFlags,
  };
}

}  // namespace

const AIOMgr AIOMgr_SimpleMgr =
    FileMgrTable(AIOMGR_SIMPLE, SimpleSizes, SimpleInit, SimpleExit, SimpleOpen, SimpleQueue);

const AIOMgr AIOMgr_UnbufMgr =
    FileMgrTable(AIOMGR_UNBUF, UnbufSizes, UnbufInit, UnbufExit, UnbufOpen, UnbufQueue);
