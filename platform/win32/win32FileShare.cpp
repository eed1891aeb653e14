/* Share modes across processes and delete-on-close of the Win32 stand-in's file handles. */
#include "win32/win32FileShare.h"

#include "win32/win32File.h"
#include "win32/win32Security.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

/* The reserved range: far beyond any size a file of this machine reaches. */
constexpr off_t kShareBase = 0x7FFFFFFF00000000;

/* One byte per right held and one per sharing denied. */
enum ShareByte : off_t {
  kHoldsRead = 0,
  kHoldsWrite = 1,
  kHoldsDelete = 2,
  kDeniesRead = 3,
  kDeniesWrite = 4,
  kDeniesDelete = 5,
};

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

struct flock ShareLock(short type, off_t byte) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareBase + byte;
  lock.l_len = 1;
  return lock;
}

/* Whether a description other than the caller's holds a lock on the byte. */
bool HeldByOther(int fd, off_t byte) {
  struct flock probe = ShareLock(F_WRLCK, byte);
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool Mark(int fd, off_t byte) {
  struct flock mark = ShareLock(F_RDLCK, byte);
  return fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

struct Tracked {
  int handles = 0;
  std::string deletePath;
};

std::mutex trackLock;
std::map<std::pair<dev_t, ino_t>, Tracked> &TrackTable() {
  static auto *table = new std::map<std::pair<dev_t, ino_t>, Tracked>();
  return *table;
}

}  // namespace

DWORD StandIn_ShareEnter(int fd, DWORD access, DWORD share) {
  struct Rule {
    bool wanted;   // this open asks for the right
    bool shared;   // this open lets others hold it
    off_t holds;   // byte of handles holding the right
    off_t denies;  // byte of handles denying it to others
  };
  const Rule rules[] = {
      {(access & kReadRights) != 0, (share & FILE_SHARE_READ) != 0, kHoldsRead, kDeniesRead},
      {(access & kWriteRights) != 0, (share & FILE_SHARE_WRITE) != 0, kHoldsWrite, kDeniesWrite},
      {(access & DELETE) != 0, (share & FILE_SHARE_DELETE) != 0, kHoldsDelete, kDeniesDelete},
  };
  while (flock(fd, LOCK_EX) != 0) {
  }
  DWORD error = ERROR_SUCCESS;
  for (const Rule &r : rules) {
    if ((r.wanted && HeldByOther(fd, r.denies)) || (!r.shared && HeldByOther(fd, r.holds))) {
      error = ERROR_SHARING_VIOLATION;
    }
  }
  for (const Rule &r : rules) {
    if (error == ERROR_SUCCESS &&
        ((r.wanted && !Mark(fd, r.holds)) || (!r.shared && !Mark(fd, r.denies)))) {
      error = ERROR_SHARING_VIOLATION;
    }
  }
  flock(fd, LOCK_UN);
  return error;
}

DWORD StandIn_ShareCheckDelete(const std::string &hostPath) {
  int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return ERROR_SUCCESS;
  }
  bool held = HeldByOther(fd, kDeniesDelete);
  close(fd);
  return held ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

void StandIn_TrackOpen(dev_t device, ino_t inode, const std::string &hostPath, bool deleteOnClose) {
  std::lock_guard<std::mutex> guard(trackLock);
  Tracked &t = TrackTable()[{device, inode}];
  t.handles++;
  if (deleteOnClose) {
    t.deletePath = hostPath;
  }
}

void StandIn_TrackClose(dev_t device, ino_t inode) {
  std::lock_guard<std::mutex> guard(trackLock);
  auto it = TrackTable().find({device, inode});
  if (it == TrackTable().end() || --it->second.handles > 0) {
    return;
  }
  if (!it->second.deletePath.empty()) {
    unlink(it->second.deletePath.c_str());
  }
  TrackTable().erase(it);
}
