/* Volumes of the device table of the Win32 stand-in. */
#include "win32/win32Volume.h"

#include "win32/standinAnswer.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

struct Volume {
  std::u16string name;  // "\\?\Volume{GUID}\"
  bool answersExtents = true;
  std::vector<DISK_EXTENT> extents;
};

class VolumeObject : public StandInObject {
 public:
  VolumeObject(std::string guid, DWORD access) : guid_(std::move(guid)), access_(access) {}
  ~VolumeObject() override;
  std::string guid_;
  DWORD access_;
  uint64_t id_ = nextId_++;
  static std::atomic<uint64_t> nextId_;
};
std::atomic<uint64_t> VolumeObject::nextId_{1};

class VolumeFind : public StandInObject {
 public:
  std::vector<Volume> volumes_;
  size_t next_ = 0;
};

std::vector<Volume> ReadVolumes() {
  std::vector<Volume> volumes;
  std::string text;
  if (!StandIn_ReadState("diskvolumes", &text)) {
    return volumes;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, extent;
    if (!(words >> name)) {
      continue;
    }
    Volume v{StandIn_Widen(name), true, {}};
    while (words >> extent) {
      unsigned long disk;
      long long offset, length;
      if (extent == "none") {
        v.answersExtents = false;
      } else if (std::sscanf(extent.c_str(), "%lu:%lld:%lld", &disk, &offset, &length) == 3) {
        v.extents.push_back({static_cast<DWORD>(disk), offset, length});
      }
    }
    volumes.push_back(v);
  }
  return volumes;
}

/* "{GUID}" of a volume name with or without its trailing backslash. */
std::string GuidOf(const std::u16string &name) {
  size_t open = name.find(u'{');
  size_t close = name.find(u'}');
  return open == std::u16string::npos || close == std::u16string::npos
             ? std::string()
             : StandIn_Narrow(name.substr(open, close - open + 1));
}

std::string StateName(const std::string &guid) {
  return "diskvolumes.state/" + guid;
}

struct LockState {
  long pid = 0;
  uint64_t handle = 0;
  bool dismounted = false;
};

LockState ReadLock(const std::string &guid) {
  LockState state;
  std::string text;
  if (StandIn_ReadState(StateName(guid), &text)) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      if (word == "locked") {
        words >> state.pid >> state.handle;
      } else if (word == "dismounted") {
        state.dismounted = true;
      }
    }
  }
  if (state.pid != 0 && kill(static_cast<pid_t>(state.pid), 0) != 0 && errno == ESRCH) {
    state.pid = 0;  // the locking process has ended
  }
  return state;
}

void WriteLock(const std::string &guid, const LockState &state) {
  std::string text;
  if (state.pid != 0) {
    text += "locked " + std::to_string(state.pid) + " " + std::to_string(state.handle) + "\n";
  }
  if (state.dismounted) {
    text += "dismounted\n";
  }
  StandIn_WriteState(StateName(guid), text);
}

bool HoldsLock(const LockState &state, const VolumeObject &v) {
  return state.pid == getpid() && state.handle == v.id_;
}

VolumeObject::~VolumeObject() {
  LockState state = ReadLock(guid_);
  if (HoldsLock(state, *this)) {
    state.pid = 0;
    WriteLock(guid_, state);
  }
}

bool CopyName(const std::u16string &name, char16_t *out, DWORD length) {
  if (out == nullptr || length < name.size() + 1) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = 0;
  return true;
}

BOOL QueryExtents(const std::string &guid, void *out, DWORD outSize, DWORD *returned) {
  for (const Volume &v : ReadVolumes()) {
    if (GuidOf(v.name) != guid) {
      continue;
    }
    if (!v.answersExtents) {
      return StandIn_Fail(ERROR_INVALID_FUNCTION);
    }
    size_t needed = offsetof(VOLUME_DISK_EXTENTS, Extents) + v.extents.size() * sizeof(DISK_EXTENT);
    if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) {
      return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto *extents = static_cast<VOLUME_DISK_EXTENTS *>(out);
    extents->NumberOfDiskExtents = static_cast<DWORD>(v.extents.size());
    size_t fit = (outSize - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    std::memcpy(extents->Extents, v.extents.data(),
                std::min(fit, v.extents.size()) * sizeof(DISK_EXTENT));
    if (returned != nullptr) {
      *returned = static_cast<DWORD>(std::min<size_t>(needed, outSize));
    }
    return outSize < needed ? StandIn_Fail(ERROR_MORE_DATA) : TRUE;
  }
  return StandIn_Fail(ERROR_FILE_NOT_FOUND);
}

}  // namespace

HANDLE StandIn_OpenDevice(const std::u16string &name, DWORD desiredAccess) {
  if (HANDLE adapter; StandIn_OpenScsiAdapter(name, &adapter)) {
    return adapter;
  }
  std::string guid = name.rfind(u"\\\\?\\Volume{", 0) == 0 || name.rfind(u"\\\\.\\Volume{", 0) == 0
                         ? GuidOf(name)
                         : std::string();
  for (const Volume &v : ReadVolumes()) {
    if (!guid.empty() && GuidOf(v.name) == guid && name.back() != u'\\') {
      SetLastError(ERROR_SUCCESS);
      return StandIn_NewHandle(std::make_shared<VolumeObject>(guid, desiredAccess));
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

HANDLE FindFirstVolumeW(char16_t *volumeName, DWORD bufferLength) {
  auto find = std::make_shared<VolumeFind>();
  find->volumes_ = ReadVolumes();
  if (find->volumes_.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  if (!CopyName(find->volumes_[0].name, volumeName, bufferLength)) {
    return INVALID_HANDLE_VALUE;
  }
  find->next_ = 1;
  return StandIn_NewHandle(find);
}

BOOL FindNextVolumeW(HANDLE handle, char16_t *volumeName, DWORD bufferLength) {
  std::shared_ptr<VolumeFind> find = StandIn_Find<VolumeFind>(handle);
  if (find == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (find->next_ >= find->volumes_.size()) {
    return StandIn_Fail(ERROR_NO_MORE_FILES);
  }
  return CopyName(find->volumes_[find->next_++].name, volumeName, bufferLength);
}

BOOL FindVolumeClose(HANDLE handle) {
  if (StandIn_Find<VolumeFind>(handle) == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  StandIn_CloseObject(handle);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned, OVERLAPPED *) {
  std::shared_ptr<VolumeObject> volume = StandIn_Find<VolumeObject>(device);
  if (volume == nullptr) {
    BOOL result = FALSE;
    if (StandIn_FileDeviceControl(device, code, in, inSize, out, outSize, returned, &result) ||
        StandIn_ScsiAdapterControl(device, code, in, inSize, out, outSize, returned, &result)) {
      return result;
    }
    return StandIn_Fail(StandIn_FindObject(device) != nullptr ? ERROR_INVALID_FUNCTION
                                                      : ERROR_INVALID_HANDLE);
  }
  if (returned != nullptr) {
    *returned = 0;
  }
  if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
    return QueryExtents(volume->guid_, out, outSize, returned);
  }
  if (code != FSCTL_LOCK_VOLUME && code != FSCTL_UNLOCK_VOLUME && code != FSCTL_DISMOUNT_VOLUME) {
    return StandIn_Fail(ERROR_INVALID_FUNCTION);
  }
  if ((volume->access_ & (GENERIC_READ | GENERIC_WRITE)) == 0) {
    return StandIn_Fail(ERROR_ACCESS_DENIED);
  }
  LockState state = ReadLock(volume->guid_);
  bool mine = HoldsLock(state, *volume);
  if (code == FSCTL_LOCK_VOLUME) {
    if (state.pid != 0 && !mine) {
      return StandIn_Fail(ERROR_ACCESS_DENIED);
    }
    state.pid = getpid();
    state.handle = volume->id_;
  } else if (code == FSCTL_UNLOCK_VOLUME) {
    if (!mine) {
      return StandIn_Fail(ERROR_NOT_LOCKED);
    }
    state.pid = 0;
    state.dismounted = false;  // the file system mounts again at the next access
  } else {
    if (state.pid != 0 && !mine) {
      return StandIn_Fail(ERROR_ACCESS_DENIED);
    }
    state.dismounted = true;
  }
  WriteLock(volume->guid_, state);
  return TRUE;
}
