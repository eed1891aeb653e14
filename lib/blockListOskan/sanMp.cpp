/* The "SanMp" multipath I/O manager: path choice, busy back-off, transfers and the bounce pool. */
#include "blockListOskan/sanMp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "blockListOskan/volumeScan.h"
#include "log/log.h"
#include "misc/iovector.h"
#include "misc/random.h"
#include "pluginLog.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "user/hostinfo.h"
#include "win32/win32Scsi.h"
#include "win32/win32System.h"
#include "win32/winCrtPoison.h"

// One instance of these counters sits in the manager's private memory and is shared by its
// devices. They are atomic because the device lock covers a single handle.
struct SanMpStats {
  std::atomic<uint32_t> opens;
  std::atomic<uint32_t> reads;
  std::atomic<uint32_t> writes;
  std::atomic<uint32_t> ioctls; /* never counted */
  std::atomic<uint64_t> bytesRead;
  std::atomic<uint64_t> bytesWritten;
};

// A manager handle has this struct in its AIOHandle's private memory, a scan handle on the heap.
// After the open, `lock` guards the descriptor, the current path, the busy flag and the random
// source, since a path change replaces them in the middle of an operation.
struct SanMpDevice {
  SanMpStats *stats; /* NULL for a scan handle */
  ScsiDevicePaths *paths;
  // True when the list came from ScsiEnum_GetDevicePaths in SanMpOpen and FreeDevice must free it.
  // A scan handle borrows its caller's list, which must outlive the handle.
  bool ownsPaths;
  int32_t currentPath; /* -1 when none is open */
  uint32_t access;
  int32_t openAction;
  FileIODesc file;
  // Whether a busy answer may still be waited out. It goes false when the back-off is used up, so
  // later requests fail at their first busy answer; a complete transfer or a newly chosen path
  // sets it again.
  bool retryBusy;
  TT800State *rng;
  MXUserExclLock *lock;
};

namespace {

constexpr uint32_t kUnbuffered = FILEIO_OPEN_UNBUFFERED;
constexpr uint32_t kScanAccess = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED;
constexpr uint32_t kProbeBytes = 4096;
constexpr size_t kBufferAlignment = 4096;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPathPauseMs = 1000;
constexpr uint32_t kBusyPauseMs = 50;
constexpr uint32_t kBusyGiveUp = 16;
/* A device that keeps writing short gets this many further whole attempts. */
constexpr uint32_t kShortWriteRetries = 3;
constexpr AIOMgrError kNoPathsError = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, ERROR_FILE_NOT_FOUND);
constexpr AIOMgrError kNoAccessError = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, ERROR_ACCESS_DENIED);
constexpr AIOMgrError kInvalidFunction =
    AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_OS, ERROR_INVALID_FUNCTION);
/* No path in use: a generic file failure, never success whatever the thread's last error. */
constexpr AIOMgrError kNoPathInUse = AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_FILEIO, FILEIO_ERROR);

constexpr uint32_t kPoolBuffers = 30;
constexpr size_t kPoolBufferBytes = 0x400000;
constexpr uint64_t kPoolIdleNanos = 1000000000ULL;
constexpr MX_Rank kPoolRank = 0xff000000;
constexpr MX_Rank kDeviceRank = 0xff000001;

std::atomic<void (*)(uint32_t)> gSleep{nullptr};

void Pause(uint32_t milliseconds) {
  void (*sleep)(uint32_t) = gSleep.load();
  if (sleep != nullptr) {
    sleep(milliseconds);
  } else {
    Sleep(milliseconds);
  }
}

/* The pool, under "alignedPoolLock": buffers below `lent` are lent out. */
struct AlignedPool {
  void *buffers[kPoolBuffers];
  uint64_t returned[kPoolBuffers];
  // Entries from `lent` up to `allocated` are free buffers kept for reuse, so lent <= allocated <=
  // kPoolBuffers holds whenever the lock is free. `returned` has a meaning for those free entries
  // alone.
  uint32_t allocated;
  uint32_t lent;
};
// Stays null until the first unaligned read creates the lock; until then both pool functions
// decline and their caller allocates for itself.
constinit std::atomic<MXUserExclLock *> gPoolLockSlot{nullptr};
AlignedPool gPool;
std::atomic<bool> gUnalignedWarned{false};
std::atomic<bool> gMallocWithoutLockLogged{false};
std::atomic<bool> gFreeWithoutLockLogged{false};

/* The thread's last operating-system error as a result; never success. */
AIOMgrError LastOsError() {
  return AIOMgr_MakeErrorFromFileIO(FILEIO_ERROR);
}

// ERROR_IO_DEVICE counts as busy too, so such a failure is retried on the same path before another
// one is tried. The detail comes from the thread's last error, which callers must therefore keep
// intact up to this test.
bool IsBusy(AIOMgrError result) {
  uint32_t code = AIOMGR_ERROR_CODE(result);
  uint64_t detail = AIOMGR_ERROR_DETAIL(result);
  return (code == AIOMGR_ERROR_OS || code == AIOMGR_ERROR_FILEIO) &&
         (detail == ERROR_BUSY || detail == ERROR_IO_DEVICE);
}

/* One more retry of a busy device after its pause; false (logged) when they are used up. */
bool SanMpBusyBackoff(SanMpDevice *device, uint32_t *retries) {
  // `before` is the number of pauses already taken: 0 to 5 give a fixed 50 ms, 6 to 15 a growing
  // random one, and 16 gives up. A request thus waits at most 16 times per path attempt.
  uint32_t before = (*retries)++;
  if (before <= 5) {
    Pause(kBusyPauseMs);
    return true;
  }
  if (before < kBusyGiveUp) {
    // d is a multiple of 6 from 6 to 96, and the shift grows from 1 to 5. With before = 6 the
    // pause is 62 to 242 ms; from before = 10 on it is 242 to 3122 ms. The random part keeps
    // devices that became busy together from retrying in step.
    uint32_t d = 6 * ((TT800_Next(device->rng) & 15) + 1);
    uint32_t shift = before <= 10 ? before - 5 : 5;
    Pause((d << shift) + kBusyPauseMs);
    return true;
  }
  // The probe of a first open can end up here before any path has been adopted, so there is no
  // index to look up.
  if (device->currentPath < 0) {
    PluginLog(4, "Failed to issue SCSI command after retrying %d times. Giving up.", *retries);
  } else {
    const ScsiDevicePath &path = device->paths->paths[device->currentPath];
    PluginLog(4,
              "Failed to issue SCSI command on bus %d, target %d, LUN %d mapped to device %s. "
              "Device remains busy. Giving up after %d retries.",
              path.bus, path.target, path.lun, path.devicePath, *retries);
  }
  return false;
}

// A path may open and still not serve I/O, so a real read of the first 4096 bytes decides. The
// buffer is aligned because the descriptor is opened unbuffered. Busy answers get their own
// back-off here, whatever `retryBusy` says.
bool SanMpProbePath(SanMpDevice *device) {
  void *buffer = Aligned_Malloc(kProbeBytes, kBufferAlignment);
  VERIFY(buffer != nullptr);
  uint32_t retries = 0;
  bool works = false;
  for (;;) {
    size_t done = 0;
    FileIO_SetPosition(&device->file, 0, FILEIO_SEEK_BEGIN);
    FileIOStatus status = FileIO_ReadBytes(&device->file, buffer, kProbeBytes, &done);
    // Saved because rewinding may overwrite the last error, which the busy test below reads.
    DWORD error = GetLastError();
    FileIO_SetPosition(&device->file, 0, FILEIO_SEEK_BEGIN);
    SetLastError(error);
    if (status == FILEIO_SUCCESS) {
      works = true;
      break;
    }
    if (!IsBusy(AIOMgr_MakeErrorFromFileIO(status)) || !SanMpBusyBackoff(device, &retries)) {
      break;
    }
  }
  Aligned_Free(buffer);
  return works;
}

/* Opens the first path that answers, starting after the one in use; false when none does. */
bool SanMpEvaluatePaths(SanMpDevice *device) {
  // The caller holds the device lock, except while opening, when nobody else has the handle yet.
  // The old descriptor is closed first; if no path answers, it stays closed and `currentPath`
  // becomes -1.
  if (FileIO_DescIsOpen(&device->file)) {
    FileIO_CloseDesc(&device->file);
  }
  uint32_t count = device->paths->pathCount;
  PluginLog(7, "Evaluating %d paths.", count);
  for (uint32_t i = 0; i < count; i++) {
    // With 3 paths and path 1 in use the order is 2, 0, 1, so the path that just failed is tried
    // last but can be chosen again. With no current path (-1) the order starts at 0. An empty list
    // skips the loop and with it the division by zero.
    uint32_t index = static_cast<uint32_t>(
        (static_cast<int64_t>(i) + device->currentPath + 1) % static_cast<int64_t>(count));
    const char *path = device->paths->paths[index].devicePath;
    PluginLog(7, "Trying to open path %s.", path);
    if (FileIO_OpenPath(&device->file, path, device->access,
                        static_cast<FileIOOpenAction>(device->openAction)) != FILEIO_SUCCESS) {
      PluginLog(7, "Path %s could not be opened.", path);
      continue;
    }
    if (SanMpProbePath(device)) {
      PluginLog(5, "Now using Path %s.", path);
      // A newly chosen path starts with its full busy back-off, even if the previous one had used
      // its up.
      device->retryBusy = true;
      device->currentPath = static_cast<int32_t>(index);
      return true;
    }
    PluginLog(5, "Path %s seems to be inactive, ignoring.", path);
    FileIO_CloseDesc(&device->file);
    // The pause follows a failed probe when another path remains; a path that cannot even be
    // opened is skipped without waiting.
    if (i + 1 < count) {
      Pause(kPathPauseMs);
    }
  }
  PluginLog(device->stats != nullptr ? 3 : 5, "No active paths found.");
  device->currentPath = -1;
  return false;
}

/* Whether every entry suits an unbuffered transfer. */
bool EntriesAligned(const IOVecEntry *entries, uint32_t count) {
  // Address and length must both be multiples of 512: a 1024-byte entry at 0x1200 passes, the same
  // entry at 0x1210 does not. One bad entry sends the whole request through the bounce buffer.
  for (uint32_t i = 0; i < count; i++) {
    if (reinterpret_cast<uintptr_t>(entries[i].base) % kSectorBytes != 0 ||
        entries[i].len % kSectorBytes != 0) {
      return false;
    }
  }
  return true;
}

/* Reads at the current position; buffers that are not whole sectors go through one bounce
 * buffer for the whole request, scattered to the entries afterwards. */
FileIOStatus SanMpReadAligned(SanMpDevice *device, const IOVecEntry *entries, uint32_t count,
                              uint64_t length, size_t *done) {
  if (EntriesAligned(entries, count)) {
    return FileIO_ReadVector(&device->file, entries, static_cast<int32_t>(count), length, done);
  }
  // The exchange lets exactly one thread create the lock and log the hint. A thread that gets past
  // this before the lock exists receives null from the pool and uses an allocation of its own.
  if (!gUnalignedWarned.exchange(true)) {
    MXUser_CreateSingletonExclLock(&gPoolLockSlot, "alignedPoolLock", kPoolRank);
    PluginLog(4,
              "san transport detected use of unaligned buffers. Performance may be improved if "
              "buffers are aligned to a disk block size boundary.");
  }
  // Null is an ordinary answer here, for instance for a request above 4 MiB or when all pool
  // buffers are lent out.
  void *bounce = SanMpAlignedPoolMalloc(length);
  bool pooled = bounce != nullptr;
  if (!pooled) {
    bounce = Aligned_Malloc(length, kBufferAlignment);
    VERIFY(bounce != nullptr);
  }
  IOVecEntry whole = {bounce, length};
  FileIOStatus status = FileIO_ReadVector(&device->file, &whole, 1, length, done);
  // Scattering and freeing may change the last error, which SanMpDoIo needs for its busy test and
  // its result; it is put back before returning.
  DWORD error = GetLastError();
  if (status == FILEIO_SUCCESS) {
    // Copies the bytes that arrived, not the length asked for, so a short read leaves the rest of
    // the entries untouched.
    IOVec_ScatterFromBuf(bounce, *done, entries, count);
  }
  // A buffer the pool does not take back, or one that never came from it, is freed directly.
  if (!pooled || !SanMpAlignedPoolFree(bounce)) {
    Aligned_Free(bounce);
  }
  SetLastError(error);
  return status;
}

/* One transfer with its busy retries; the result of the last attempt. */
AIOMgrError SanMpDoIo(SanMpDevice *device, const IOVecEntry *entries, uint32_t count, bool write,
                      uint64_t offset, uint64_t length, uint64_t *bytesDone) {
  // Runs under the device lock, except that it takes no lock itself: the caller must hold it.
  // Changing paths is also left to the caller.
  const char *words = write ? "write to" : "read from";
  uint32_t retries = 0;
  size_t done = 0;
  FileIOStatus status = FILEIO_SUCCESS;
  for (;;) {
    done = 0;
    if (write) {
      status = FileIO_WriteVectorAt(&device->file, entries, static_cast<int32_t>(count), offset,
                                    length, &done);
      // A write that succeeds but is short is repeated whole from the same offset, which puts the
      // same bytes in the same place. Together with the first attempt that makes at most four
      // writes per round of the busy loop.
      for (uint32_t again = 0; status == FILEIO_SUCCESS && done < length &&
                               again < kShortWriteRetries;
           again++) {
        status = FileIO_WriteVectorAt(&device->file, entries, static_cast<int32_t>(count),
                                      offset, length, &done);
      }
    } else {
      // Reads use the descriptor's position, so it is set anew in each round; a failed attempt may
      // have moved it.
      if (FileIO_SetPosition(&device->file, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN) !=
          static_cast<int64_t>(offset)) {
        *bytesDone = 0;
        return LastOsError();
      }
      status = SanMpReadAligned(device, entries, count, length, &done);
    }
    if (status == FILEIO_SUCCESS && done == length) {
      device->retryBusy = true;
      break;
    }
    // Reaching this with FILEIO_SUCCESS means a short transfer, which is not a busy condition and
    // ends the loop. Other failures end it too unless they are busy answers and `retryBusy` still
    // allows waiting.
    if (status == FILEIO_SUCCESS || !device->retryBusy ||
        !IsBusy(AIOMgr_MakeErrorFromFileIO(status))) {
      break;
    }
    if (!SanMpBusyBackoff(device, &retries)) {
      device->retryBusy = false;
      break;
    }
  }
  // Logging may change the last error, and the result built at the end takes its detail from it.
  DWORD detail = GetLastError();
  // A short transfer becomes a failure even if the device reported success: 4096 of 8192 bytes
  // ends as FILEIO_ERROR, which makes the callers try another path.
  if (done != length) {
    PluginLog(3, "Incomplete %s, Wanted %I64d Got %d, Error %d (%d)", words, length,
              static_cast<int32_t>(done), status, detail);
    status = FILEIO_ERROR;
  } else if (status != FILEIO_SUCCESS) {
    PluginLog(3, "Failed to %s, Error was %d (%d)", words, status, detail);
  }
  SetLastError(detail);
  *bytesDone = done;
  return AIOMgr_MakeErrorFromFileIO(status);
}

// Frees what the device refers to, not the struct itself, which is the manager's or the scan
// caller's. The descriptor must be closed before, and no thread may hold or await the lock.
void FreeDevice(SanMpDevice *device) {
  if (device->ownsPaths) {
    ScsiEnum_FreeDevicePaths(&device->paths);
  }
  free(device->rng);
  device->rng = nullptr;
  if (device->lock != nullptr) {
    MXUser_DestroyExclLock(device->lock);
    device->lock = nullptr;
  }
}

/* Fills a fresh handle; false when there is no memory for its random source. */
bool InitDevice(SanMpDevice *device, SanMpStats *stats, uint32_t access, int32_t action) {
  *device = SanMpDevice{};
  device->stats = stats;
  device->currentPath = -1;
  // Unbuffered access is forced whatever the caller asked for, which is why reads check the
  // alignment of their buffers.
  device->access = access | kUnbuffered;
  device->openAction = action;
  FileIO_ResetDesc(&device->file);
  device->retryBusy = true;
  device->rng = TT800_Create(static_cast<uint32_t>(GetTickCount64()));
  if (device->rng == nullptr) {
    return false;
  }
  // Created after the one step that can return false, so a failed initialization leaves no lock
  // behind.
  device->lock = MXUser_CreateExclLock("sanMpDeviceLock", kDeviceRank);
  return true;
}

// Holds the device lock for a scope, so early returns release it. Copying is disabled because a
// copy would release the lock a second time.
class DeviceHold {
 public:
  explicit DeviceHold(SanMpDevice *device) : device_(device) {
    MXUser_AcquireExclLock(device_->lock);
  }
  ~DeviceHold() { MXUser_ReleaseExclLock(device_->lock); }
  DeviceHold(const DeviceHold &) = delete;
  DeviceHold &operator=(const DeviceHold &) = delete;

 private:
  SanMpDevice *device_;
};

SanMpDevice *DeviceOf(AIOHandle *handle) {
  return static_cast<SanMpDevice *>(handle->handlePrivate);
}

/* ---- the manager's slots ---- */

void SanMpGetSizes(uint64_t *mgrPrivateSize, uint64_t *handlePrivateSize) {
  *mgrPrivateSize = sizeof(SanMpStats);
  *handlePrivateSize = sizeof(SanMpDevice);
}

bool SanMpInit(AIOMgrInstance *) {
  ScsiEnum_SetVolumeOps(&VolumeScanOps);
  if (ScsiEnum_BuildDiskList() != 0) {
    PluginLog(3, "SanMp: Could not build list of SCSI disk devices.");
    return false;
  }
  PluginLog(7, "Obtained list of SCSI disk devices.");
  return true;
}

void SanMpExit(AIOMgrInstance *instance) {
  PluginLog(7, "Releasing SCSI disk device list.");
  ScsiEnum_FreeDiskList();
  // The summary is logged when at least one open was attempted, including opens that failed.
  const auto *stats = static_cast<const SanMpStats *>(instance->mgrPrivate);
  if (stats->opens.load() != 0) {
    LogInfo("AIOMGR-U : stat o=%d r=%d w=%d i=%d br=%I64d bw=%I64d\n", stats->opens.load(),
            stats->reads.load(), stats->writes.load(), stats->ioctls.load(),
            stats->bytesRead.load(), stats->bytesWritten.load());
  }
}

AIOMgrError SanMpOpen(AIOMgrInstance *instance, AIOHandle *handle, const char *lunId,
                      uint32_t access, int32_t action) {
  SanMpDevice *device = DeviceOf(handle);
  auto *stats = static_cast<SanMpStats *>(instance->mgrPrivate);
  if (!InitDevice(device, stats, access, action)) {
    PluginLog(3, "Cannot initialize SAN IO manager. Out of memory.");
    return kNoAccessError;
  }
  // Counted before the paths are looked up, so an open that fails later still counts.
  stats->opens++;
  PluginLog(7, "Attempting to open %s.", lunId);
  device->paths = ScsiEnum_GetDevicePaths(lunId);
  device->ownsPaths = true;
  if (device->paths == nullptr) {
    PluginLog(3, "No path to device %s found.", lunId);
    FreeDevice(device);
    return kNoPathsError;
  }
  // No lock is needed yet, since the handle has not been given out. An unknown LUN ends in
  // kNoPathsError above, a known one without an answering path in kNoAccessError.
  if (!SanMpEvaluatePaths(device)) {
    PluginLog(3, "No active paths to device %s found.", lunId);
    FreeDevice(device);
    return kNoAccessError;
  }
  return AIOMGR_SUCCESS;
}

AIOMgrError SanMpClose(AIOHandle *handle) {
  SanMpDevice *device = DeviceOf(handle);
  AIOMgrError result = AIOMGR_SUCCESS;
  // After a failed path evaluation the descriptor is already closed, and that is no error. The
  // result is taken before FreeDevice, which could change the last error; the device is freed even
  // when closing fails.
  if (FileIO_DescIsOpen(&device->file) && FileIO_CloseDesc(&device->file) != FILEIO_SUCCESS) {
    result = LastOsError();
  }
  FreeDevice(device);
  return result;
}

AIOMgrError SanMpQueue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count, bool write,
                       uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback cb,
                       void *cbData) {
  SanMpDevice *device = DeviceOf(handle);
  // Counts the request once with the length asked for, whatever is really transferred and however
  // often it is repeated.
  if (device->stats != nullptr) {
    (write ? device->stats->writes : device->stats->reads)++;
    (write ? device->stats->bytesWritten : device->stats->bytesRead) += length;
  }
  // 0xFFFFFFFF itself is refused as well; the longest request that passes is 0xFFFFFFFE bytes.
  if (length >= 0xFFFFFFFFULL) {
    Panic("VERIFY %s:%d\n", "sanMP", __LINE__);
  }
  uint64_t done = 0;
  AIOMgrError result = kNoPathInUse;
  {
    // The scope ends before the callback runs, so a callback that uses the same handle does not
    // wait on a lock its own thread holds.
    DeviceHold hold(device);
    if (device->currentPath >= 0) {
      result = SanMpDoIo(device, entries, count, write, offset, length, &done);
      // One failover per request: the evaluation may settle on another path or return to the same
      // one, and the whole request is then repeated. If no path answers, the first failure stands.
      if (!AIOMGR_ERROR_IS_SUCCESS(result) && SanMpEvaluatePaths(device)) {
        result = SanMpDoIo(device, entries, count, write, offset, length, &done);
      }
    }
  }
  if (cb != nullptr) {
    // The transfer is already finished, so the callback runs on the calling thread before this
    // function returns. With a callback the real outcome goes to it alone and the return value
    // just says asynchronous; without one the result is returned directly.
    cb(cbData, tag, done, result);
    return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_ASYNC, 0);
  }
  return result;
}

AIOMgrError SanMpIoctl(AIOHandle *, uint32_t, void *, uint32_t, void *, uint32_t, uint32_t *,
                       uint32_t, AIOMgrCallback, void *) {
  PluginLog(3, "ioctls on SAN devices (SanMp) are not supported.");
  return kNoAccessError;
}

// Fills the wait slot: SanMpQueue completes each transfer before it returns, so nothing is left to
// wait for.
bool SanMpAnswerFalse(AIOHandle *, uint32_t, uint64_t) {
  return false;
}

/* A size query or flush with one retry on another path. */
AIOMgrError WithPathRetry(SanMpDevice *device, bool (*operation)(SanMpDevice *, uint64_t *),
                          uint64_t *value) {
  DeviceHold hold(device);
  if (device->currentPath < 0) {
    return kNoPathInUse;
  }
  // Evaluated left to right: operation, path change, operation again. The second attempt runs only
  // if a path was found, and `value` holds what the last attempt stored.
  if (operation(device, value) || (SanMpEvaluatePaths(device) && operation(device, value))) {
    return AIOMGR_SUCCESS;
  }
  return LastOsError();
}

AIOMgrError SanMpGetSize(AIOHandle *handle, uint64_t *bytes) {
  return WithPathRetry(
      DeviceOf(handle),
      [](SanMpDevice *device, uint64_t *size) {
        int64_t length = FileIO_LengthOf(&device->file);
        *size = length >= 0 ? static_cast<uint64_t>(length) : 0;
        return length >= 0;
      },
      bytes);
}

AIOMgrError SanMpTruncate(AIOHandle *, uint64_t) {
  PluginLog(3, "Truncating a SAN device (SanMp) is not supported.");
  return kInvalidFunction;
}

AIOMgrError SanMpFlush(AIOHandle *handle) {
  uint64_t unused = 0;
  return WithPathRetry(
      DeviceOf(handle),
      [](SanMpDevice *device, uint64_t *) {
        return FileIO_FlushToDisk(&device->file) == FILEIO_SUCCESS;
      },
      &unused);
}

// The manager calls itself asynchronous because results go through the callback, although that
// callback runs inside the queue call.
bool SanMpAnswerTrue(AIOHandle *) {
  return true;
}

void SanMpNotify(AIOHandle *, bool) {}

void SanMpNotifyOnly(AIOHandle *) {}

bool SanMpSizeFitsNever(AIOHandle *, uint64_t) {
  return false;
}

// Unlike SanMpGetSize, a failure here is returned at once, without trying another path.
AIOMgrError SanMpQuerySizes(AIOHandle *handle, uint64_t *size, uint64_t *allocated) {
  SanMpDevice *device = DeviceOf(handle);
  DeviceHold hold(device);
  if (device->currentPath < 0) {
    return kNoPathInUse;
  }
  return AIOMgr_MakeErrorFromFileIO(FileIO_QuerySizes(&device->file, size, allocated));
}

AIOMgrError SanMpGetAccessFlags(AIOHandle *handle, uint32_t *flags) {
  SanMpDevice *device = DeviceOf(handle);
  DeviceHold hold(device);
  if (device->currentPath < 0) {
    return kNoPathInUse;
  }
  *flags = device->file.flags;
  return AIOMGR_SUCCESS;
}

}  // namespace

const AIOMgr SanMpManager = {
    .name = "SanMp",
    .sizes = SanMpGetSizes,
    .init = SanMpInit,
    .exit = SanMpExit,
    .openFile = SanMpOpen,
    .close = SanMpClose,
    .queue = SanMpQueue,
    .ioctl = SanMpIoctl,
    .ioctl2 = SanMpIoctl,
    .wait = SanMpAnswerFalse,
    .getSize = SanMpGetSize,
    .setSize = SanMpTruncate,
    .sync = SanMpFlush,
    .isAsync = SanMpAnswerTrue,
    .syncMode = SanMpNotify,
    .unused = SanMpNotifyOnly,
    .sizeFits = SanMpSizeFitsNever,
    .getAllocSizes = SanMpQuerySizes,
    .setAllocSize = nullptr,
    .getOpenFlags = SanMpGetAccessFlags,
};

// Opens a handle outside the manager, for reading and without counters. The caller keeps the path
// list and must end the handle with SanMpClosePaths; on failure `*handle` stays null.
bool SanMpOpenPaths(const ScsiDevicePaths *paths, SanMpDevice **handle) {
  *handle = nullptr;
  auto *device = static_cast<SanMpDevice *>(Util_MustCalloc(1, sizeof(SanMpDevice)));
  if (!InitDevice(device, nullptr, kScanAccess, FILEIO_OPEN)) {
    free(device);
    return false;
  }
  // The cast drops const just to fit the field: with `ownsPaths` false the list is not freed
  // through this handle.
  device->paths = const_cast<ScsiDevicePaths *>(paths);
  device->ownsPaths = false;
  if (!SanMpEvaluatePaths(device)) {
    FreeDevice(device);
    free(device);
    return false;
  }
  *handle = device;
  return true;
}

// True means that all `count` bytes were read. Like a queued request it gets one path change, but
// it adds nothing to the counters.
bool SanMpReadAt(SanMpDevice *device, uint64_t offset, uint32_t count, void *buffer) {
  PluginLog(7, "Reading %d bytes from offset %I64d.", count, offset);
  IOVecEntry entry = {buffer, count};
  uint64_t done = 0;
  DeviceHold hold(device);
  AIOMgrError result = SanMpDoIo(device, &entry, 1, false, offset, count, &done);
  if (!AIOMGR_ERROR_IS_SUCCESS(result) && SanMpEvaluatePaths(device)) {
    result = SanMpDoIo(device, &entry, 1, false, offset, count, &done);
  }
  if (!AIOMGR_ERROR_IS_SUCCESS(result) || done != count) {
    PluginLog(7, "Cannot read %d bytes from offset %I64d.", count, offset);
    return false;
  }
  return true;
}

// A negative answer covers both a handle without a path and a failed length query.
int64_t SanMpDeviceLength(SanMpDevice *device) {
  DeviceHold hold(device);
  return device->currentPath >= 0 ? FileIO_LengthOf(&device->file) : -1;
}

// Takes no lock, so no other thread may still be using the handle. Clearing the caller's pointer
// makes a second call do nothing.
void SanMpClosePaths(SanMpDevice **handle) {
  if (handle == nullptr || *handle == nullptr) {
    return;
  }
  SanMpDevice *device = *handle;
  if (FileIO_DescIsOpen(&device->file)) {
    FileIO_CloseDesc(&device->file);
  }
  FreeDevice(device);
  free(device);
  *handle = nullptr;
}

void *SanMpAlignedPoolMalloc(size_t size) {
  MXUserExclLock *lock = gPoolLockSlot.load();
  if (lock == nullptr) {
    if (!gMallocWithoutLockLogged.exchange(true)) {
      LogInfo("%s called without SanMpAlignedPool lock\n", "SanMpAlignedPoolMalloc");
    }
    return nullptr;
  }
  // Pool buffers all have the same 4 MiB size, however small the request, so a larger one cannot
  // be served.
  if (size > kPoolBufferBytes) {
    return nullptr;
  }
  MXUser_AcquireExclLock(lock);
  void *buffer = nullptr;
  if (gPool.lent < kPoolBuffers) {
    // The entry at `lent` is the free buffer returned last, so reuse favours recent buffers and
    // lets the older ones age. A new buffer is allocated only when no free one is left, and is
    // appended as lent.
    if (gPool.allocated > gPool.lent) {
      buffer = gPool.buffers[gPool.lent++];
    } else if ((buffer = Aligned_Malloc(kPoolBufferBytes, kBufferAlignment)) != nullptr) {
      gPool.buffers[gPool.allocated++] = buffer;
      gPool.lent++;
    }
  }
  MXUser_ReleaseExclLock(lock);
  return buffer;
}

bool SanMpAlignedPoolFree(void *buffer) {
  MXUserExclLock *lock = gPoolLockSlot.load();
  if (lock == nullptr) {
    if (!gFreeWithoutLockLogged.exchange(true)) {
      LogInfo("%s called without SanMpAlignedPool lock\n", "SanMpAlignedPoolFree");
    }
    return false;
  }
  MXUser_AcquireExclLock(lock);
  uint32_t at = 0;
  // Searches the lent part alone. A buffer not found there gets false, and the caller keeps the
  // duty to free it.
  while (at < gPool.lent && gPool.buffers[at] != buffer) {
    at++;
  }
  bool found = at < gPool.lent;
  if (found) {
    // The last lent buffer fills the gap and the returned one takes its place as first free entry.
    // With A, B, C lent, returning A gives C, B lent and A free at index 2, so the lent part stays
    // without holes.
    uint32_t last = --gPool.lent;
    gPool.buffers[at] = gPool.buffers[last];
    gPool.buffers[last] = buffer;
    uint64_t now = Hostinfo_MonotonicNanos();
    gPool.returned[last] = now;
    // Free buffers lie with the longest unused at the top, so trimming stops at the first one
    // returned within the last second. It happens only during a return, there being no timer, and
    // the buffer just returned has age 0 and stays.
    while (gPool.allocated > gPool.lent &&
           now - gPool.returned[gPool.allocated - 1] > kPoolIdleNanos) {
      Aligned_Free(gPool.buffers[--gPool.allocated]);
    }
  }
  MXUser_ReleaseExclLock(lock);
  return found;
}

// Replaces the pause used between retries and paths; null goes back to the system's Sleep.
void SanMp_SetSleepFunction(void (*sleep)(uint32_t milliseconds)) {
  gSleep.store(sleep);
}
