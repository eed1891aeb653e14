/* Files, directories, pipes and overlapped transfers of the Win32 stand-in. */
#include "win32/win32File.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32FileShare.h"
#include "win32/win32CodePage.h"
#include "win32/win32Path.h"
#include "win32/win32Security.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusFailed = 0xC0000000;
constexpr DWORD kPageSize = 4096; /* one segment of ReadFileScatter/WriteFileGather */

/* A transfer running on a worker; the cancel descriptor wakes the worker at CancelIo. */
struct PendingIo {
  OVERLAPPED *overlapped;
  int cancelFd;
};

/*
 * An open file, directory or pipe. `sectorSize_` is the volume's bytes per sector for a handle
 * opened with FILE_FLAG_NO_BUFFERING (0 otherwise); `tracked_` says the handle is counted for
 * delete-on-close.
 */
class FileObject final : public StandInObject {
 public:
  FileObject(int fd, std::string host, bool overlapped, bool socket)
      : fd_(fd), host_(std::move(host)), overlapped_(overlapped), socket_(socket) {}
  ~FileObject() override {
    close(fd_);
    if (tracked_) {
      StandIn_TrackClose(device_, inode_);
    }
  }
  int fd_;
  std::string host_;
  bool overlapped_;
  bool socket_;
  DWORD access_ = FILE_ALL_ACCESS; /* the file rights the handle was opened with */
  DWORD sectorSize_ = 0;
  bool tracked_ = false;
  bool rawDisk_ = false;
  StandIn_RawDisk disk_{};
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::mutex lock_;
  std::condition_variable completed_; /* a pending transfer ended (under lock_) */
  std::vector<std::shared_ptr<PendingIo>> pending_;
};

class FindObject : public StandInObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries_;
  size_t next_ = 0;
};

ULONG_PTR LoadStatus(OVERLAPPED *ov) {
  return std::atomic_ref<ULONG_PTR>(ov->Internal).load(std::memory_order_acquire);
}

void StoreStatus(OVERLAPPED *ov, ULONG_PTR status) {
  std::atomic_ref<ULONG_PTR>(ov->Internal).store(status, std::memory_order_release);
}

off_t OffsetOf(const OVERLAPPED *ov) {
  return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

/* The caller's buffers of one transfer as host vectors, with their total. */
struct TransferParts {
  const iovec *parts;
  int partCount;
  DWORD count;
  bool pages; /* ReadFileScatter/WriteFileGather: one page per segment */
};

/*
 * One transfer, straight to the descriptor; returns the Windows error and the bytes moved.
 * Inlined with StartTransfer into ReadFile and WriteFile: each frame still open when the system
 * call returns costs a mispredicted return on hosts that clear the return predictor in the
 * kernel, which is much of a small transfer's cost above the bare call.
 */
[[gnu::always_inline]] inline DWORD Transfer(const FileObject &file, const TransferParts &request,
                                             bool write, const OVERLAPPED *ov, DWORD *done) {
  *done = 0;
  int fd = file.fd_;
  bool positioned = ov != nullptr && !file.socket_;
  off_t offset = positioned ? OffsetOf(ov) : 0;
  const iovec *parts = request.parts;
  int n = request.partCount;
  ssize_t moved;
  do {
    if (n == 1) {
      void *base = parts[0].iov_base;
      size_t len = parts[0].iov_len;
      if (write) {
        moved = positioned ? pwrite(fd, base, len, offset) : ::write(fd, base, len);
      } else {
        moved = positioned ? pread(fd, base, len, offset) : read(fd, base, len);
      }
    } else if (write) {
      moved = positioned ? pwritev(fd, parts, n, offset) : writev(fd, parts, n);
    } else {
      moved = positioned ? preadv(fd, parts, n, offset) : readv(fd, parts, n);
    }
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) {
    return StandIn_ErrorFromErrno(errno);
  }
  *done = static_cast<DWORD>(moved);
  if (!write && moved == 0 && request.count > 0) {
    if (positioned) {
      return ERROR_HANDLE_EOF;
    }
    if (file.socket_) {
      return ERROR_BROKEN_PIPE;
    }
  }
  return ERROR_SUCCESS;
}

/* Waits until the descriptor is ready or the transfer is cancelled (false). */
bool WaitReady(int fd, bool write, int cancelFd) {
  pollfd fds[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {cancelFd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void RunOnWorker(std::shared_ptr<FileObject> file, std::shared_ptr<PendingIo> io,
                 const TransferParts &request, bool write) {
  std::vector<iovec> parts(request.parts, request.parts + request.partCount);
  std::thread([file, io, parts = std::move(parts), request, write] {
    OVERLAPPED *ov = io->overlapped;
    TransferParts kept = request;
    kept.parts = parts.data();
    DWORD done = 0;
    DWORD error = WaitReady(file->fd_, write, io->cancelFd)
                      ? Transfer(*file, kept, write, ov, &done)
                      : ERROR_OPERATION_ABORTED;
    std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(ov->hEvent);
    ov->InternalHigh = done;
    {
      std::lock_guard<std::mutex> guard(file->lock_);
      std::erase(file->pending_, io);
      StoreStatus(ov, error == ERROR_SUCCESS ? 0 : kStatusFailed | error);
    }
    close(io->cancelFd);
    // The handle itself is signalled too, for waits on an OVERLAPPED without an event.
    file->completed_.notify_all();
    if (event != nullptr) {
      event->Set();
    }
  }).detach();
}

/*
 * FILE_FLAG_NO_BUFFERING: offset, length and buffer address are whole sectors. Scatter/gather
 * asks in addition for an overlapped, unbuffered handle and page-aligned segments.
 */
/* Whether `value` is a multiple of `unit`; sector and page sizes, powers of two, need no division,
 * which would cost a small transfer more than the rest of the check. */
inline bool IsMultiple(uint64_t value, DWORD unit) {
  return (unit & (unit - 1)) == 0 ? (value & (unit - 1)) == 0 : value % unit == 0;
}

[[gnu::always_inline]] inline bool IsAligned(const FileObject &file, const TransferParts &request,
                                             const OVERLAPPED *ov) {
  DWORD sector = file.sectorSize_;
  if (request.pages && (sector == 0 || !file.overlapped_)) {
    return false;
  }
  if (sector == 0) {
    return true;
  }
  DWORD alignment = request.pages ? kPageSize : sector;
  for (int i = 0; i < request.partCount; i++) {
    if (!IsMultiple(reinterpret_cast<uintptr_t>(request.parts[i].iov_base), alignment)) {
      return false;
    }
  }
  off_t offset = ov != nullptr ? OffsetOf(ov) : lseek(file.fd_, 0, SEEK_CUR);
  return offset >= 0 && IsMultiple(static_cast<uint64_t>(offset), sector) &&
         IsMultiple(request.count, sector);
}

/* The overlapped part of StartTransfer: the transfer goes to a worker, ERROR_IO_PENDING. */
BOOL StartOnWorker(std::shared_ptr<FileObject> file, const TransferParts &request, OVERLAPPED *ov,
                   bool write) {
  if (ov == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto io = std::make_shared<PendingIo>(PendingIo{ov, eventfd(0, EFD_CLOEXEC)});
  if (io->cancelFd < 0) {
    return StandIn_FailFromErrno();
  }
  if (std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(ov->hEvent)) {
    event->Reset();
  }
  StoreStatus(ov, kStatusPending);
  {
    std::lock_guard<std::mutex> guard(file->lock_);
    file->pending_.push_back(io);
  }
  RunOnWorker(std::move(file), io, request, write);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

/* The first half of a transfer's sectors (a raw disk's short write), its parts in `storage`. */
TransferParts HalfOf(const TransferParts &request, DWORD sector, std::vector<iovec> *storage) {
  DWORD keep = request.count / 2 / sector * sector;
  TransferParts half = request;
  half.count = keep;
  for (int i = 0; i < request.partCount && keep > 0; i++) {
    size_t length = std::min<size_t>(request.parts[i].iov_len, keep);
    storage->push_back({request.parts[i].iov_base, length});
    keep -= static_cast<DWORD>(length);
  }
  half.parts = storage->data();
  half.partCount = static_cast<int>(storage->size());
  return half;
}

/* Inlined into its callers, as Transfer is (the frames after a system call cost). */
[[gnu::always_inline]] inline BOOL StartTransfer(HANDLE handle, const TransferParts &request,
                                                 DWORD *done, OVERLAPPED *ov, bool write) {
  std::shared_ptr<FileObject> file = StandIn_Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (done != nullptr) {
    *done = 0;
  }
  if (DWORD error; StandIn_TakeFault(write ? StandIn_FaultOp::Write : StandIn_FaultOp::Read,
                                     file->host_, &error)) {
    SetLastError(error);
    return FALSE;
  }
  DWORD needed = write ? FILE_WRITE_DATA | FILE_APPEND_DATA : FILE_READ_DATA;
  if ((file->access_ & needed) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!IsAligned(*file, request, ov)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<iovec> halfParts;
  TransferParts half = request;
  if (DWORD error; file->rawDisk_ && (file->disk_.inactive || file->disk_.countedFaults)) {
    bool shortWrite = false;
    if (StandIn_TakePathFault(file->disk_, write, &error, &shortWrite) && !shortWrite) {
      SetLastError(error);
      return FALSE;
    }
    if (shortWrite) {
      half = HalfOf(request, file->disk_.bytesPerSector, &halfParts);
    }
  }
  if (DWORD error; write && file->rawDisk_ && file->disk_.Watched()) {
    off_t at = ov != nullptr ? OffsetOf(ov) : lseek(file->fd_, 0, SEEK_CUR);
    if (StandIn_WatchWrite(file->disk_, static_cast<uint64_t>(at), half.count, &error)) {
      SetLastError(error);
      return FALSE;
    }
  }
  if (!file->overlapped_) {
    DWORD moved = 0;
    DWORD error = Transfer(*file, half, write, ov, &moved);
    if (done != nullptr) {
      *done = moved;
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
  }
  return StartOnWorker(std::move(file), half, ov, write);
}

/* ReadFileScatter and WriteFileGather: the segments as host vectors, adjacent pages joined. */
BOOL StartPagedTransfer(HANDLE handle, FILE_SEGMENT_ELEMENT *segments, DWORD count,
                        DWORD *reserved, OVERLAPPED *ov, bool write) {
  if (segments == nullptr || reserved != nullptr || ov == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<iovec> parts;
  for (DWORD at = 0, i = 0; at < count; at += kPageSize, i++) {
    void *base = segments[i].Buffer;
    size_t len = std::min<size_t>(kPageSize, count - at);
    if (!parts.empty() && static_cast<char *>(parts.back().iov_base) + parts.back().iov_len == base) {
      parts.back().iov_len += len;
    } else {
      parts.push_back({base, len});
    }
  }
  TransferParts request = {parts.data(), static_cast<int>(parts.size()), count, true};
  return StartTransfer(handle, request, nullptr, ov, write);
}

DWORD AttributesOf(const struct stat &st) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  }
  if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

void ToFileTime(const timespec &t, FILETIME *out) {
  uint64_t units = (static_cast<uint64_t>(t.tv_sec) + 11644473600ULL) * 10000000ULL +
                   static_cast<uint64_t>(t.tv_nsec) / 100;
  out->dwLowDateTime = static_cast<DWORD>(units);
  out->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

void FillFindData(const std::string &name, const struct stat &st, WIN32_FIND_DATAW *data) {
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = AttributesOf(st);
  ToFileTime(st.st_ctim, &data->ftCreationTime);
  ToFileTime(st.st_atim, &data->ftLastAccessTime);
  ToFileTime(st.st_mtim, &data->ftLastWriteTime);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  std::u16string wide = StandIn_Widen(name);
  wide.resize(std::min<size_t>(wide.size(), 259));
  std::copy(wide.begin(), wide.end(), data->cFileName);
}

char16_t Fold(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

/* Windows wildcard match ignoring case: "*" any run, "?" one unit. */
bool Matches(const char16_t *pattern, const char16_t *name) {
  if (*pattern == 0) {
    return *name == 0;
  }
  if (*pattern == u'*') {
    return Matches(pattern + 1, name) || (*name != 0 && Matches(pattern, name + 1));
  }
  return *name != 0 && (*pattern == u'?' || Fold(*pattern) == Fold(*name)) &&
         Matches(pattern + 1, name + 1);
}

bool ParentOf(const std::string &host, std::string *parent) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) {
    return false;
  }
  *parent = slash == 0 ? "/" : host.substr(0, slash);
  return true;
}

/* Whether the directory that holds (or would hold) the path exists. */
bool ParentIsDir(const std::string &host) {
  std::string parent;
  struct stat st;
  return ParentOf(host, &parent) && stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Fails with Windows' error for a path whose lookup failed with `error`: a missing entry is "file
 * not found" only when its directory exists, else "path not found". */
BOOL FailLookup(const std::string &host, int error) {
  DWORD missing = ParentIsDir(host) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  SetLastError(error == ENOENT ? missing : StandIn_ErrorFromErrno(error));
  return FALSE;
}

/* Access to add an entry to (or remove one from) the directory holding the path. */
bool MayChangeParent(const std::string &host, DWORD right) {
  std::string parent;
  return ParentOf(host, &parent) && (StandIn_GrantedAccess(parent) & right) == right;
}

bool IsDeviceName(const std::u16string &name) {
  return (name.rfind(u"\\\\.\\", 0) == 0 && name.rfind(u"\\\\.\\pipe\\", 0) != 0) ||
         name.rfind(u"\\\\?\\Volume{", 0) == 0 || name.rfind(u"\\\\?\\scsi#", 0) == 0;
}

HANDLE OpenPipe(const std::u16string &name, DWORD flags) {
  std::string path = StandIn_StateDir() + "/pipes/" + StandIn_Narrow(name.substr(9));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    if (fd >= 0) {
      close(fd);
    }
    return INVALID_HANDLE_VALUE;
  }
  return StandIn_NewHandle(
      std::make_shared<FileObject>(fd, path, (flags & FILE_FLAG_OVERLAPPED) != 0, true));
}

bool HostPathOf(const char16_t *name, std::string *host) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return StandIn_HostPath(name, host);
}

/* The state file of the volume holding a Windows path: "volumes/<drive letter>". */
std::string VolumeSetting(const char16_t *root, const std::string &key) {
  std::string text;
  if (root == nullptr || root[0] == 0 || root[1] != u':' ||
      !StandIn_ReadState(std::string("volumes/") + static_cast<char>(Fold(root[0]) | 0x20),
                         &text)) {
    return "";
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) {
      return line.size() > key.size() ? line.substr(key.size() + 1) : "1";
    }
  }
  return "";
}

}  // namespace

void StandInEvent::Set() {
  std::lock_guard<std::mutex> guard(lock_);
  signaled_ = true;
  changed_.notify_all();
}

void StandInEvent::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  signaled_ = false;
}

bool StandInEvent::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  auto ready = [this] { return signaled_; };
  if (milliseconds == INFINITE) {
    changed_.wait(guard, ready);
  } else if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), ready)) {
    return false;
  }
  if (!manualReset_) {
    signaled_ = false;
  }
  return true;
}

HANDLE CreateFileW(const char16_t *fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES *, DWORD disposition, DWORD flags, HANDLE) {
  std::u16string name = fileName != nullptr ? fileName : u"";
  if (name.rfind(u"\\\\.\\pipe\\", 0) == 0) {
    return OpenPipe(name, flags);
  }
  StandIn_LoadFaults();
  // A raw disk of the device table opens its backing file under the rules of files.
  StandIn_RawDisk disk;
  bool rawDisk = IsDeviceName(name) && StandIn_FindRawDisk(name, &disk);
  if (IsDeviceName(name) && !rawDisk) {
    return StandIn_OpenDevice(name, desiredAccess);
  }
  std::string host = rawDisk ? disk.file : "";
  if (!rawDisk && !HostPathOf(fileName, &host)) {
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  bool follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
  bool exists = (follow ? stat(host.c_str(), &st) : lstat(host.c_str(), &st)) == 0;
  if (!exists && errno != ENOENT) {
    return SetLastError(StandIn_ErrorFromErrno(errno)), INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  }
  if (exists && disposition == CREATE_NEW) {
    return SetLastError(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
  }
  if (!exists &&
      (!ParentIsDir(host) || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    // A missing directory is "path not found" whether the open would create the file or not.
    return FailLookup(host, ENOENT), INVALID_HANDLE_VALUE;
  }
  DWORD wanted = StandIn_MapGenericFileRights(desiredAccess);
  bool writing = (wanted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 ||
                 disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if (exists && S_ISDIR(st.st_mode)) {
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || writing) {
      return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    }
  } else if (exists) {
    DWORD granted = StandIn_GrantedAccess(host);
    if ((granted & wanted) != wanted || (writing && (st.st_mode & S_IWUSR) == 0)) {
      return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    }
  } else if (!MayChangeParent(host, FILE_ADD_FILE)) {
    return SetLastError(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
  }
  int oflags = O_CLOEXEC | (exists && S_ISDIR(st.st_mode) ? O_RDONLY : O_RDWR);
  if (!exists) {
    oflags |= O_CREAT | O_EXCL;
  }
  if (!follow) {
    oflags |= O_NOFOLLOW;
  }
  if ((flags & FILE_FLAG_WRITE_THROUGH) != 0) {
    oflags |= O_DSYNC;
  }
  if ((wanted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == FILE_APPEND_DATA) {
    oflags |= O_APPEND;  // append rights alone write at the end
  }
  int fd = open(host.c_str(), oflags, 0666);
  if (fd < 0 && errno == EACCES) {
    fd = open(host.c_str(), (oflags & ~O_RDWR) | O_RDONLY, 0666);
  }
  if (fd < 0) {
    return SetLastError(StandIn_ErrorFromErrno(errno)), INVALID_HANDLE_VALUE;
  }
  // Delete-on-close needs delete access, so it meets the delete sharing of other handles.
  bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  DWORD error = StandIn_ShareEnter(fd, wanted | (deleteOnClose ? DELETE : 0), shareMode);
  // Truncation waits for the sharing check: a refused open leaves the data alone.
  bool truncate = exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (error == ERROR_SUCCESS && truncate && ftruncate(fd, 0) != 0) {
    error = StandIn_ErrorFromErrno(errno);
  }
  if (error != ERROR_SUCCESS) {
    close(fd);
    return SetLastError(error), INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<FileObject>(fd, host, (flags & FILE_FLAG_OVERLAPPED) != 0, false);
  file->access_ = wanted;
  if (rawDisk) {
    file->rawDisk_ = true;
    file->disk_ = disk;
  }
  if ((flags & FILE_FLAG_NO_BUFFERING) != 0) {
    std::string sector = rawDisk ? std::to_string(disk.bytesPerSector)
                                 : VolumeSetting(fileName, "sector");
    file->sectorSize_ = sector.empty() ? 512 : static_cast<DWORD>(std::stoul(sector));
  }
  struct stat opened;
  if (fstat(fd, &opened) == 0) {
    file->tracked_ = true;
    file->device_ = opened.st_dev;
    file->inode_ = opened.st_ino;
    StandIn_TrackOpen(opened.st_dev, opened.st_ino, host, deleteOnClose);
  }
  HANDLE handle = StandIn_NewHandle(file);
  bool reused = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  SetLastError(reused ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done, OVERLAPPED *overlapped) {
  iovec part = {buffer, count};
  return StartTransfer(file, {&part, 1, count, false}, done, overlapped, false);
}

BOOL WriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *done, OVERLAPPED *overlapped) {
  iovec part = {const_cast<void *>(buffer), count};
  return StartTransfer(file, {&part, 1, count, false}, done, overlapped, true);
}

BOOL ReadFileScatter(HANDLE file, FILE_SEGMENT_ELEMENT segments[], DWORD count, DWORD *reserved,
                     OVERLAPPED *overlapped) {
  return StartPagedTransfer(file, segments, count, reserved, overlapped, false);
}

BOOL WriteFileGather(HANDLE file, FILE_SEGMENT_ELEMENT segments[], DWORD count, DWORD *reserved,
                     OVERLAPPED *overlapped) {
  return StartPagedTransfer(file, segments, count, reserved, overlapped, true);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED *ov, DWORD *done, BOOL wait) {
  std::shared_ptr<FileObject> object = StandIn_Find<FileObject>(file);
  if (object == nullptr || ov == nullptr) {
    SetLastError(ov == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (LoadStatus(ov) == kStatusPending) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(ov->hEvent)) {
      while (LoadStatus(ov) == kStatusPending) {
        event->Wait(INFINITE);
      }
    } else {
      std::unique_lock<std::mutex> guard(object->lock_);
      object->completed_.wait(guard, [ov] { return LoadStatus(ov) != kStatusPending; });
    }
  }
  ULONG_PTR status = LoadStatus(ov);
  if (done != nullptr) {
    *done = static_cast<DWORD>(ov->InternalHigh);
  }
  if (status != 0) {
    SetLastError(static_cast<DWORD>(status & ~kStatusFailed));
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIo(HANDLE handle) {
  std::shared_ptr<FileObject> file = StandIn_Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(file->lock_);
  for (const auto &io : file->pending_) {
    uint64_t one = 1;
    ssize_t n = write(io->cancelFd, &one, sizeof one);
    (void)n;
  }
  return TRUE;
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES *, BOOL manualReset, BOOL initialState,
                    const char16_t *name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // named events are not needed on this platform
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return StandIn_NewHandle(std::make_shared<StandInEvent>(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE handle) {
  std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<StandInEvent> event = StandIn_Find<StandInEvent>(handle);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return event->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD GetFileAttributesW(const char16_t *fileName) {
  std::string host;
  struct stat st;
  if (!HostPathOf(fileName, &host)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  if (lstat(host.c_str(), &st) != 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st);
}

BOOL SetFileAttributesW(const char16_t *fileName, DWORD attributes) {
  std::string host;
  struct stat st;
  if (!HostPathOf(fileName, &host)) {
    return FALSE;
  }
  if (stat(host.c_str(), &st) != 0) {
    return StandIn_FailFromErrno();
  }
  if ((StandIn_GrantedAccess(host) & FILE_WRITE_ATTRIBUTES) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? mode & ~S_IWUSR : mode | S_IWUSR;
  return chmod(host.c_str(), mode) == 0 ? TRUE : StandIn_FailFromErrno();
}

BOOL CreateDirectoryW(const char16_t *pathName, SECURITY_ATTRIBUTES *security) {
  std::string host;
  if (!HostPathOf(pathName, &host)) {
    return FALSE;
  }
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (!MayChangeParent(host, FILE_ADD_SUBDIRECTORY)) {
    // errno cannot tell: the lookups of the access check leave ENOENT behind too.
    SetLastError(ParentIsDir(host) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  const void *descriptor = security != nullptr ? security->lpSecurityDescriptor : nullptr;
  mode_t mode = descriptor != nullptr && StandIn_DescriptorIsPrivate(descriptor) ? 0700 : 0777;
  if (mkdir(host.c_str(), mode) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : StandIn_ErrorFromErrno(errno));
    return FALSE;
  }
  if (descriptor != nullptr && !StandIn_KeepDescriptor(host, descriptor)) {
    DWORD error = GetLastError();
    rmdir(host.c_str());
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RemoveDirectoryW(const char16_t *pathName) {
  std::string host;
  struct stat st;
  if (!HostPathOf(pathName, &host)) {
    return FALSE;
  }
  if (lstat(host.c_str(), &st) != 0) {
    return FailLookup(host, errno);  // not the access check's denial: that would be retried
  }
  if (!MayChangeParent(host, FILE_DELETE_CHILD)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DWORD error = StandIn_ShareCheckDelete(host); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  if (rmdir(host.c_str()) != 0) {
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : StandIn_ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(const char16_t *fileName) {
  std::string host;
  struct stat st;
  if (fileName != nullptr && IsDeviceName(fileName)) {
    SetLastError(ERROR_ACCESS_DENIED); /* a device is never a file to delete */
    return FALSE;
  }
  if (!HostPathOf(fileName, &host)) {
    return FALSE;
  }
  if (lstat(host.c_str(), &st) != 0) {
    return FailLookup(host, errno);
  }
  if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) ||
      !MayChangeParent(host, FILE_DELETE_CHILD)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DWORD error = StandIn_ShareCheckDelete(host); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return unlink(host.c_str()) == 0 ? TRUE : StandIn_FailFromErrno();
}

BOOL MoveFileExW(const char16_t *existingFileName, const char16_t *newFileName, DWORD flags) {
  std::string from;
  std::string to;
  struct stat st;
  struct stat target;
  if ((existingFileName != nullptr && IsDeviceName(existingFileName)) ||
      (newFileName != nullptr && IsDeviceName(newFileName))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!HostPathOf(existingFileName, &from) || !HostPathOf(newFileName, &to)) {
    return FALSE;
  }
  if (lstat(from.c_str(), &st) != 0) {
    return FailLookup(from, errno);
  }
  if (DWORD fault; StandIn_TakeFault(StandIn_FaultOp::Move, from, &fault)) {
    SetLastError(fault);
    return FALSE;
  }
  if (!ParentIsDir(to)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  bool replacing = lstat(to.c_str(), &target) == 0;
  if (replacing && (flags & MOVEFILE_REPLACE_EXISTING) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if ((replacing && (S_ISDIR(target.st_mode) ||
                     (!S_ISLNK(target.st_mode) && (target.st_mode & S_IWUSR) == 0))) ||
      !MayChangeParent(from, FILE_DELETE_CHILD) || !MayChangeParent(to, FILE_ADD_FILE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = StandIn_ShareCheckDelete(from);
  if (error == ERROR_SUCCESS && replacing) {
    error = StandIn_ShareCheckDelete(to);
  }
  if (error == ERROR_SUCCESS && rename(from.c_str(), to.c_str()) != 0) {
    error = errno == EXDEV ? ERROR_NOT_SAME_DEVICE : StandIn_ErrorFromErrno(errno);
  }
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

HANDLE FindFirstFileW(const char16_t *fileName, WIN32_FIND_DATAW *findData) {
  std::u16string pattern = fileName != nullptr ? fileName : u"";
  size_t sep = pattern.find_last_of(u"\\/");
  std::u16string dir = sep == std::u16string::npos ? u"." : pattern.substr(0, sep + 1);
  std::u16string last = pattern.substr(sep == std::u16string::npos ? 0 : sep + 1);
  std::string hostDir;
  if (last.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!HostPathOf(dir.c_str(), &hostDir)) {
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  bool wildcard = last.find_first_of(u"*?") != std::u16string::npos;
  if (!wildcard) {
    // A plain name is looked up like a path, so its case and 8.3 aliases resolve.
    std::string host;
    struct stat st;
    if (!HostPathOf(pattern.c_str(), &host)) {
      return INVALID_HANDLE_VALUE;
    }
    if (lstat(host.c_str(), &st) != 0) {
      SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : StandIn_ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    find->entries_.emplace_back();
    FillFindData(host.substr(host.find_last_of('/') + 1), st, &find->entries_.back());
  } else {
    DIR *d = opendir(hostDir.c_str());
    if (d == nullptr) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                       : StandIn_ErrorFromErrno(errno));
      return INVALID_HANDLE_VALUE;
    }
    while (dirent *e = readdir(d)) {
      struct stat st;
      std::u16string wide = StandIn_Widen(e->d_name);
      if (Matches(last.c_str(), wide.c_str()) &&
          lstat((hostDir + "/" + e->d_name).c_str(), &st) == 0) {
        find->entries_.emplace_back();
        FillFindData(e->d_name, st, &find->entries_.back());
      }
    }
    closedir(d);
    if (find->entries_.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  *findData = find->entries_[0];
  find->next_ = 1;
  SetLastError(ERROR_SUCCESS);
  return StandIn_NewHandle(find);
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW *findData) {
  std::shared_ptr<FindObject> find = StandIn_Find<FindObject>(handle);
  if (find == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next_ >= find->entries_.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *findData = find->entries_[find->next_++];
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  if (StandIn_Find<FindObject>(handle) == nullptr || !StandIn_CloseObject(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetDriveTypeW(const char16_t *rootPathName) {
  std::string host;
  struct stat st;
  if (rootPathName == nullptr || !StandIn_HostPath(rootPathName, &host) ||
      stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return DRIVE_NO_ROOT_DIR;
  }
  std::string type = VolumeSetting(rootPathName, "type");
  return type.empty() ? DRIVE_FIXED : static_cast<DWORD>(std::stoul(type));
}

DWORD GetDriveTypeA(const char *rootPathName) {
  if (rootPathName == nullptr) {
    return GetDriveTypeW(nullptr);
  }
  char16_t wide[MAX_PATH];
  return MultiByteToWideChar(CP_ACP, 0, rootPathName, -1, wide, MAX_PATH) > 0 ? GetDriveTypeW(wide)
                                                                              : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationW(const char16_t *rootPathName, char16_t *volumeName, DWORD volumeNameSize,
                           DWORD *serialNumber, DWORD *maxComponentLength, DWORD *fileSystemFlags,
                           char16_t *fileSystemName, DWORD fileSystemNameSize) {
  std::string host;
  struct stat st;
  if (!HostPathOf(rootPathName, &host)) {
    return FALSE;
  }
  if (stat(host.c_str(), &st) != 0) {
    return StandIn_FailFromErrno();
  }
  std::u16string fs = StandIn_Widen(VolumeSetting(rootPathName, "fs"));
  fs = fs.empty() ? u"NTFS" : fs;
  if ((volumeName != nullptr && volumeNameSize < 1) ||
      (fileSystemName != nullptr && fileSystemNameSize < fs.size() + 1)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (volumeName != nullptr) {
    volumeName[0] = 0;
  }
  if (fileSystemName != nullptr) {
    std::copy(fs.begin(), fs.end(), fileSystemName);
    fileSystemName[fs.size()] = 0;
  }
  if (serialNumber != nullptr) {
    *serialNumber = static_cast<DWORD>(st.st_dev);
  }
  if (maxComponentLength != nullptr) {
    *maxComponentLength = 255;
  }
  if (fileSystemFlags != nullptr) {
    *fileSystemFlags = VolumeSetting(rootPathName, "noacls").empty() ? FILE_PERSISTENT_ACLS : 0;
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceW(const char16_t *rootPathName, DWORD *sectorsPerCluster,
                       DWORD *bytesPerSector, DWORD *freeClusters, DWORD *totalClusters) {
  std::string host;
  struct statvfs vfs;
  if (!HostPathOf(rootPathName, &host)) {
    return FALSE;
  }
  if (statvfs(host.c_str(), &vfs) != 0) {
    return StandIn_FailFromErrno();
  }
  std::string sector = VolumeSetting(rootPathName, "sector");
  DWORD bytes = sector.empty() ? 512 : static_cast<DWORD>(std::stoul(sector));
  DWORD perCluster = static_cast<DWORD>(std::max<uint64_t>(vfs.f_frsize / bytes, 1));
  uint64_t clusterBytes = static_cast<uint64_t>(perCluster) * bytes;
  auto clamp = [](uint64_t v) { return static_cast<DWORD>(std::min<uint64_t>(v, 0xFFFFFFFF)); };
  if (sectorsPerCluster != nullptr) {
    *sectorsPerCluster = perCluster;
  }
  if (bytesPerSector != nullptr) {
    *bytesPerSector = bytes;
  }
  if (freeClusters != nullptr) {
    *freeClusters = clamp(vfs.f_bavail * vfs.f_frsize / clusterBytes);
  }
  if (totalClusters != nullptr) {
    *totalClusters = clamp(vfs.f_blocks * vfs.f_frsize / clusterBytes);
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(const char16_t *directoryName, ULARGE_INTEGER *freeBytesAvailableToCaller,
                         ULARGE_INTEGER *totalNumberOfBytes,
                         ULARGE_INTEGER *totalNumberOfFreeBytes) {
  std::string host;
  struct statvfs vfs;
  if (!HostPathOf(directoryName, &host)) {
    return FALSE;
  }
  if (statvfs(host.c_str(), &vfs) != 0) {
    return StandIn_FailFromErrno();
  }
  std::string setting = VolumeSetting(directoryName, "free");
  uint64_t available = vfs.f_bavail * vfs.f_frsize;
  uint64_t free = vfs.f_bfree * vfs.f_frsize;
  if (!setting.empty()) {
    available = free = std::stoull(setting);
  }
  const std::pair<ULARGE_INTEGER *, uint64_t> results[] = {
      {freeBytesAvailableToCaller, available},
      {totalNumberOfBytes, vfs.f_blocks * vfs.f_frsize},
      {totalNumberOfFreeBytes, free}};
  for (const auto &[out, bytes] : results) {
    if (out != nullptr) {
      out->QuadPart = bytes;
    }
  }
  return TRUE;
}

DWORD GetCompressedFileSizeW(const char16_t *fileName, DWORD *fileSizeHigh) {
  std::string host;
  struct stat st;
  if (!HostPathOf(fileName, &host)) {
    return INVALID_FILE_SIZE;
  }
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_blocks) * 512;
  if (fileSizeHigh != nullptr) {
    *fileSizeHigh = static_cast<DWORD>(size >> 32);
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

namespace {

/* The file object of a handle; NULL with ERROR_INVALID_HANDLE for anything else. */
std::shared_ptr<FileObject> FindFile(HANDLE handle) {
  std::shared_ptr<FileObject> file = StandIn_Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  return file;
}

}  // namespace

DWORD SetFilePointer(HANDLE handle, LONG distanceLow, LONG *distanceHigh, DWORD moveMethod) {
  std::shared_ptr<FileObject> file = FindFile(handle);
  if (file == nullptr) {
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high half the distance is the signed 32-bit low half, as on Windows.
  int64_t distance = distanceHigh != nullptr
                         ? static_cast<int64_t>((static_cast<uint64_t>(*distanceHigh) << 32) |
                                                static_cast<uint32_t>(distanceLow))
                         : distanceLow;
  int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
               : moveMethod == FILE_CURRENT ? SEEK_CUR
                                            : SEEK_END;
  off_t base = whence == SEEK_SET ? 0 : lseek(file->fd_, 0, whence);
  if (moveMethod > FILE_END || base < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base + distance < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  off_t position = lseek(file->fd_, base + distance, SEEK_SET);
  if (position < 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

BOOL SetEndOfFile(HANDLE handle) {
  std::shared_ptr<FileObject> file = FindFile(handle);
  if (file == nullptr) {
    return FALSE;
  }
  if (DWORD error; StandIn_TakeFault(StandIn_FaultOp::SetLength, file->host_, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if ((file->access_ & FILE_WRITE_DATA) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  off_t position = lseek(file->fd_, 0, SEEK_CUR);
  return position >= 0 && ftruncate(file->fd_, position) == 0 ? TRUE : StandIn_FailFromErrno();
}

BOOL FlushFileBuffers(HANDLE handle) {
  std::shared_ptr<FileObject> file = FindFile(handle);
  if (file == nullptr) {
    return FALSE;
  }
  if (DWORD error; StandIn_TakeFault(StandIn_FaultOp::Flush, file->host_, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return fsync(file->fd_) == 0 ? TRUE : StandIn_FailFromErrno();
}

bool StandIn_FileDeviceControl(HANDLE handle, DWORD code, const void *in, DWORD inSize, void *out,
                               DWORD outSize, DWORD *returned, BOOL *result) {
  std::shared_ptr<FileObject> file = FindFile(handle);
  if (file == nullptr) {
    return false;
  }
  if (DWORD error; StandIn_TakeFault(StandIn_FaultOp::Control, file->host_, &error)) {
    SetLastError(error);
    *result = FALSE;
  } else if (file->rawDisk_) {
    *result = StandIn_DiskControl(file->disk_, file->fd_, code, in, inSize, out, outSize, returned);
  } else {
    SetLastError(ERROR_INVALID_FUNCTION);
    *result = FALSE;
  }
  return true;
}

bool StandIn_TakeCloseFault(HANDLE handle, DWORD *error) {
  std::shared_ptr<FileObject> file = StandIn_Find<FileObject>(handle);
  return file != nullptr && StandIn_TakeFault(StandIn_FaultOp::Close, file->host_, error);
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info) {
  std::shared_ptr<FileObject> file = FindFile(handle);
  struct stat st;
  if (file == nullptr) {
    return FALSE;
  }
  if (fstat(file->fd_, &st) != 0) {
    return StandIn_FailFromErrno();
  }
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = AttributesOf(st);
  ToFileTime(st.st_ctim, &info->ftCreationTime);
  ToFileTime(st.st_atim, &info->ftLastAccessTime);
  ToFileTime(st.st_mtim, &info->ftLastWriteTime);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

BOOL GetFileAttributesExW(const char16_t *fileName, GET_FILEEX_INFO_LEVELS level, void *info) {
  std::string host;
  struct stat st;
  if (level != GetFileExInfoStandard || info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!HostPathOf(fileName, &host)) {
    return FALSE;
  }
  if (lstat(host.c_str(), &st) != 0) {
    return StandIn_FailFromErrno();
  }
  WIN32_FIND_DATAW find;
  FillFindData("", st, &find);
  auto *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(info);
  data->dwFileAttributes = find.dwFileAttributes;
  data->ftCreationTime = find.ftCreationTime;
  data->ftLastAccessTime = find.ftLastAccessTime;
  data->ftLastWriteTime = find.ftLastWriteTime;
  data->nFileSizeHigh = find.nFileSizeHigh;
  data->nFileSizeLow = find.nFileSizeLow;
  return TRUE;
}

BOOL GetVolumePathNameW(const char16_t *fileName, char16_t *volumePathName, DWORD bufferLength) {
  std::string host;
  struct stat st;
  if (!HostPathOf(fileName, &host)) {
    return FALSE;
  }
  // The nearest existing ancestor, then up while the device stays the same; a drive's root is
  // its volume's mount point whatever lies above it.
  while (stat(host.c_str(), &st) != 0 && ParentOf(host, &host)) {
  }
  auto isDriveRoot = [](const std::u16string &w) {
    return (w.size() == 2 || (w.size() == 3 && w[2] == u'\\')) && w[1] == u':';
  };
  std::string parent;
  struct stat above;
  while (host != "/" && !isDriveRoot(StandIn_WindowsPath(host)) && ParentOf(host, &parent) &&
         stat(parent.c_str(), &above) == 0 && above.st_dev == st.st_dev) {
    host = parent;
  }
  std::u16string mount = StandIn_WindowsPath(host);
  if (mount.empty() || mount.back() != u'\\') {
    mount += u'\\';
  }
  if (mount.size() + 1 > bufferLength) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  std::copy(mount.begin(), mount.end(), volumePathName);
  volumePathName[mount.size()] = 0;
  return TRUE;
}
