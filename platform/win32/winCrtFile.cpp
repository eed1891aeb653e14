/* The file functions of the Windows C runtime over the Win32 stand-in's files. */
#include "win32/winCrtFile.h"

#include "win32/standinObject.h"
#include "win32/win32File.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/* What the runtime's error mapping gives for the Windows errors a file call can meet. */
struct ErrorToErrno {
  DWORD error;
  int errorNumber;
};

const ErrorToErrno kErrnoOfError[] = {
    {ERROR_INVALID_FUNCTION, WINCRT_EINVAL},
    {ERROR_FILE_NOT_FOUND, WINCRT_ENOENT},
    {ERROR_PATH_NOT_FOUND, WINCRT_ENOENT},
    {ERROR_ACCESS_DENIED, WINCRT_EACCES},
    {ERROR_INVALID_HANDLE, WINCRT_EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, WINCRT_ENOMEM},
    {ERROR_INVALID_ACCESS, WINCRT_EINVAL},
    {ERROR_INVALID_DATA, WINCRT_EINVAL},
    {ERROR_NOT_SAME_DEVICE, WINCRT_EXDEV},
    {ERROR_NO_MORE_FILES, WINCRT_ENOENT},
    {ERROR_BAD_NETPATH, WINCRT_ENOENT},
    {ERROR_FILE_EXISTS, WINCRT_EEXIST},
    {ERROR_INVALID_PARAMETER, WINCRT_EINVAL},
    {ERROR_BROKEN_PIPE, WINCRT_EPIPE},
    {ERROR_DISK_FULL, WINCRT_ENOSPC},
    {ERROR_NEGATIVE_SEEK, WINCRT_EINVAL},
    {ERROR_DIR_NOT_EMPTY, WINCRT_ENOTEMPTY},
    {ERROR_NOT_LOCKED, WINCRT_EACCES},
    {ERROR_LOCK_FAILED, WINCRT_EACCES},
    {ERROR_ALREADY_EXISTS, WINCRT_EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, WINCRT_ENOENT},
    {ERROR_NOT_ENOUGH_QUOTA, WINCRT_ENOMEM},
};

/* Sets errno from the thread's last error, as the runtime does after a failed Windows call. */
int FailFromLastError() {
  DWORD error = GetLastError();
  int number = WINCRT_EINVAL;
  if (error >= ERROR_WRITE_PROTECT && error <= 36) {
    number = WINCRT_EACCES;  // the range of write-protect, sharing and lock errors
  }
  for (const ErrorToErrno &entry : kErrnoOfError) {
    number = entry.error == error ? entry.errorNumber : number;
  }
  *WinCrt_errno() = number;
  return -1;
}

int Fail(int errorNumber) {
  *WinCrt_errno() = errorNumber;
  return -1;
}

/* The descriptor table: slot i is descriptor i; 0 to 2 stay the standard streams'. */
std::mutex descriptorLock;
std::vector<HANDLE> descriptors(3, INVALID_HANDLE_VALUE);

int NewDescriptor(HANDLE handle) {
  std::lock_guard<std::mutex> guard(descriptorLock);
  auto free = std::find(descriptors.begin() + 3, descriptors.end(), INVALID_HANDLE_VALUE);
  if (free != descriptors.end()) {
    *free = handle;
    return static_cast<int>(free - descriptors.begin());
  }
  descriptors.push_back(handle);
  return static_cast<int>(descriptors.size() - 1);
}

HANDLE TakeDescriptor(int fd) {
  std::lock_guard<std::mutex> guard(descriptorLock);
  if (fd < 3 || static_cast<size_t>(fd) >= descriptors.size()) {
    return INVALID_HANDLE_VALUE;
  }
  return std::exchange(descriptors[fd], INVALID_HANDLE_VALUE);
}

/* CreateFileW as the runtime's open calls it: read and write sharing, `pmode` for new files. */
HANDLE OpenFile(const char16_t *path, DWORD access, DWORD disposition, bool readOnlyIfNew) {
  HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return handle;
  }
  bool created = GetLastError() != ERROR_ALREADY_EXISTS && disposition != OPEN_EXISTING &&
                 disposition != TRUNCATE_EXISTING;
  if (created && readOnlyIfNew) {
    DWORD attributes = GetFileAttributesW(path);
    SetFileAttributesW(path, attributes | FILE_ATTRIBUTE_READONLY);
  }
  SetLastError(ERROR_SUCCESS);
  return handle;
}

/* A stream of WinCrt_wfopen: the handle, and in text mode the raw bytes read but not yet given
 * out and a CR held back until the next byte shows whether it starts a line end. */
struct Stream {
  HANDLE handle;
  bool text;
  bool append;
  bool heldCr;
  bool ended;  // Ctrl-Z seen
  size_t rawPos;
  size_t rawLength;
  char raw[4096];
};

constexpr char kCtrlZ = 0x1A;

ssize_t FailStream() {
  FailFromLastError();
  errno = EIO;
  return -1;
}

bool RefillRaw(Stream *s) {
  DWORD done = 0;
  if (!ReadFile(s->handle, s->raw, sizeof s->raw, &done, nullptr)) {
    return false;
  }
  s->rawPos = 0;
  s->rawLength = done;
  return true;
}

ssize_t StreamRead(void *cookie, char *out, size_t size) {
  auto *s = static_cast<Stream *>(cookie);
  if (!s->text) {
    DWORD done = 0;
    DWORD count = static_cast<DWORD>(std::min<size_t>(size, 1 << 30));
    return ReadFile(s->handle, out, count, &done, nullptr) ? done : FailStream();
  }
  size_t n = 0;
  while (n < size && !s->ended) {
    if (s->rawPos == s->rawLength) {
      if (n > 0) {
        break;
      }
      if (!RefillRaw(s)) {
        return FailStream();
      }
      if (s->rawLength == 0) {
        if (s->heldCr) {
          out[n++] = '\r';
          s->heldCr = false;
        }
        break;
      }
    }
    char c = s->raw[s->rawPos];
    if (s->heldCr) {
      s->heldCr = false;
      out[n++] = c == '\n' ? '\n' : '\r';
      s->rawPos += c == '\n' ? 1 : 0;
    } else if (c == kCtrlZ) {
      s->ended = true;
    } else {
      s->rawPos++;
      if (c == '\r') {
        s->heldCr = true;
      } else {
        out[n++] = c;
      }
    }
  }
  return static_cast<ssize_t>(n);
}

bool WriteAll(HANDLE handle, const char *data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(std::min<size_t>(size, 1 << 30)), &done,
                   nullptr)) {
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

ssize_t StreamWrite(void *cookie, const char *data, size_t size) {
  auto *s = static_cast<Stream *>(cookie);
  if (s->append) {
    LONG high = 0;
    SetFilePointer(s->handle, 0, &high, FILE_END);
  }
  if (!s->text) {
    return WriteAll(s->handle, data, size) ? static_cast<ssize_t>(size) : FailStream();
  }
  char chunk[8192];
  size_t used = 0;
  for (size_t i = 0; i < size; i++) {
    if (used + 2 > sizeof chunk) {
      if (!WriteAll(s->handle, chunk, used)) {
        return FailStream();
      }
      used = 0;
    }
    if (data[i] == '\n') {
      chunk[used++] = '\r';
    }
    chunk[used++] = data[i];
  }
  return WriteAll(s->handle, chunk, used) ? static_cast<ssize_t>(size) : FailStream();
}

int StreamSeek(void *cookie, off64_t *offset, int whence) {
  auto *s = static_cast<Stream *>(cookie);
  LONG high = 0;
  DWORD low = SetFilePointer(s->handle, 0, &high, FILE_CURRENT);
  int64_t position = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  // The bytes read ahead (and a held CR) are not yet the caller's.
  position -= static_cast<int64_t>(s->rawLength - s->rawPos) + (s->heldCr ? 1 : 0);
  int64_t target = whence == SEEK_SET ? *offset : *offset + position;
  DWORD method = FILE_BEGIN;
  if (whence == SEEK_END) {
    target = *offset;
    method = FILE_END;
  }
  high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  low = SetFilePointer(s->handle, static_cast<LONG>(target), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
    FailFromLastError();
    errno = EINVAL;
    return -1;
  }
  s->rawPos = s->rawLength = 0;
  s->heldCr = s->ended = false;
  *offset = static_cast<off64_t>((static_cast<uint64_t>(high) << 32) | low);
  return 0;
}

int StreamClose(void *cookie) {
  auto *s = static_cast<Stream *>(cookie);
  bool closed = CloseHandle(s->handle);
  delete s;
  return closed ? 0 : (FailFromLastError(), EOF);
}

bool EndsWithNoCase(const std::u16string &text, const char16_t *suffix) {
  size_t n = std::char_traits<char16_t>::length(suffix);
  if (text.size() < n) {
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    char16_t c = text[text.size() - n + i];
    if ((c >= u'A' && c <= u'Z' ? c + 32 : c) != suffix[i]) {
      return false;
    }
  }
  return true;
}

/* The runtime's st_mode: the type, read always, write unless read-only, execute for directories
 * and programs; the owner's bits copied to group and others. */
uint16_t ModeOf(const struct stat &st, const std::u16string &path) {
  bool directory = S_ISDIR(st.st_mode);
  uint16_t mode = directory ? WINCRT_S_IFDIR : WINCRT_S_IFREG;
  mode |= WINCRT_S_IREAD;
  mode |= (st.st_mode & S_IWUSR) != 0 ? WINCRT_S_IWRITE : 0;
  bool program = EndsWithNoCase(path, u".exe") || EndsWithNoCase(path, u".cmd") ||
                 EndsWithNoCase(path, u".bat") || EndsWithNoCase(path, u".com");
  mode |= directory || program ? WINCRT_S_IEXEC : 0;
  return static_cast<uint16_t>(mode | ((mode & 0700) >> 3) | ((mode & 0700) >> 6));
}

/* Copies `result` into the caller's buffer, or a new one sized for it without a buffer. */
char16_t *HandOut(const std::u16string &result, char16_t *buffer, size_t maxLength) {
  if (buffer == nullptr) {
    buffer = static_cast<char16_t *>(malloc((result.size() + 1) * sizeof(char16_t)));
    if (buffer == nullptr) {
      return Fail(WINCRT_ENOMEM), nullptr;
    }
  } else if (result.size() + 1 > maxLength) {
    return Fail(WINCRT_ERANGE), nullptr;
  }
  std::copy(result.begin(), result.end(), buffer);
  buffer[result.size()] = 0;
  return buffer;
}

/* GetFullPathNameW into a string; false with errno set on failure. */
bool FullPath(const char16_t *path, std::u16string *full) {
  DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (needed == 0) {
    return FailFromLastError(), false;
  }
  full->assign(needed, 0);
  DWORD length = GetFullPathNameW(path, needed, full->data(), nullptr);
  full->resize(length);
  return true;
}

}  // namespace

int WinCrt_wopen(const char16_t *path, int flags, int pmode) {
  DWORD access = (flags & WINCRT_O_RDWR) != 0     ? GENERIC_READ | GENERIC_WRITE
                 : (flags & WINCRT_O_WRONLY) != 0 ? GENERIC_WRITE
                                                  : GENERIC_READ;
  bool create = (flags & WINCRT_O_CREAT) != 0;
  bool truncate = (flags & WINCRT_O_TRUNC) != 0;
  DWORD disposition = create && (flags & WINCRT_O_EXCL) != 0 ? CREATE_NEW
                      : create && truncate                   ? CREATE_ALWAYS
                      : create                               ? OPEN_ALWAYS
                      : truncate                             ? TRUNCATE_EXISTING
                                                             : OPEN_EXISTING;
  HANDLE handle = OpenFile(path, access, disposition, create && (pmode & WINCRT_S_IWRITE) == 0);
  return handle == INVALID_HANDLE_VALUE ? FailFromLastError() : NewDescriptor(handle);
}

int WinCrt_close(int fd) {
  HANDLE handle = TakeDescriptor(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return Fail(WINCRT_EBADF);
  }
  return CloseHandle(handle) ? 0 : FailFromLastError();
}

FILE *WinCrt_wfopen(const char16_t *path, const char16_t *mode) {
  if (path == nullptr || mode == nullptr ||
      (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) {
    return Fail(WINCRT_EINVAL), nullptr;
  }
  bool update = false;
  bool binary = false;
  bool text = false;
  for (const char16_t *m = mode + 1; *m != 0; m++) {
    if (*m == u'+' && !update) {
      update = true;
    } else if ((*m == u'b' || *m == u't') && !binary && !text) {
      (*m == u'b' ? binary : text) = true;
    } else {
      return Fail(WINCRT_EINVAL), nullptr;
    }
  }
  DWORD access = mode[0] == u'r' ? GENERIC_READ : GENERIC_WRITE;
  access |= update ? GENERIC_READ | GENERIC_WRITE : 0;
  DWORD disposition = mode[0] == u'r'   ? OPEN_EXISTING
                      : mode[0] == u'w' ? CREATE_ALWAYS
                                        : OPEN_ALWAYS;
  HANDLE handle = OpenFile(path, access, disposition, false);
  if (handle == INVALID_HANDLE_VALUE) {
    return FailFromLastError(), nullptr;
  }
  auto *stream = new Stream{handle, !binary, mode[0] == u'a', false, false, 0, 0, {}};
  const cookie_io_functions_t functions = {
      .read = StreamRead, .write = StreamWrite, .seek = StreamSeek, .close = StreamClose};
  const char *hostMode = update ? "r+" : mode[0] == u'r' ? "r" : "w";
  FILE *file = fopencookie(stream, hostMode, functions);
  if (file == nullptr) {
    CloseHandle(handle);
    delete stream;
    return Fail(WINCRT_ENOMEM), nullptr;
  }
  return file;
}

int WinCrt_wstat64(const char16_t *path, WinCrt_stat64 *buffer) {
  std::u16string full;
  std::string host;
  struct stat st;
  if (path == nullptr || buffer == nullptr) {
    return Fail(WINCRT_EINVAL);
  }
  if (!FullPath(path, &full)) {
    return -1;
  }
  if (!StandIn_HostPath(path, &host)) {
    return FailFromLastError();
  }
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    return FailFromLastError();
  }
  bool lettered = full.size() >= 2 && full[1] == u':';
  *buffer = WinCrt_stat64{};
  buffer->st_dev = lettered ? static_cast<uint32_t>((full[0] | 0x20) - u'a') : 0;
  buffer->st_rdev = buffer->st_dev;
  buffer->st_mode = ModeOf(st, full);
  buffer->st_nlink = static_cast<int16_t>(std::min<nlink_t>(st.st_nlink, INT16_MAX));
  buffer->st_size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  buffer->st_atime64 = st.st_atim.tv_sec;
  buffer->st_mtime64 = st.st_mtim.tv_sec;
  buffer->st_ctime64 = st.st_ctim.tv_sec;
  return 0;
}

int WinCrt_wunlink(const char16_t *path) {
  return DeleteFileW(path) ? 0 : FailFromLastError();
}

char16_t *WinCrt_wfullpath(char16_t *absPath, const char16_t *relPath, size_t maxLength) {
  std::u16string full;
  bool current = relPath == nullptr || relPath[0] == 0;
  return FullPath(current ? u"." : relPath, &full) ? HandOut(full, absPath, maxLength) : nullptr;
}

char16_t *WinCrt_wgetdcwd(int drive, char16_t *buffer, int maxLength) {
  std::u16string full;
  std::string host;
  if (drive < 0 || drive > 26 || maxLength < 0) {
    return Fail(WINCRT_EACCES), nullptr;
  }
  // "X:." is the current directory of drive X, lexically.
  const char16_t driveText[] = {static_cast<char16_t>(u'A' + drive - 1), u':', u'.', 0};
  if (!FullPath(drive == 0 ? u"." : driveText, &full)) {
    return nullptr;
  }
  if (!StandIn_HostPath(full.c_str(), &host)) {
    return Fail(WINCRT_EACCES), nullptr;
  }
  return HandOut(full, buffer, static_cast<size_t>(maxLength));
}
