/* Environment, temporary directory, known folders, user and computer names of the stand-in. */
#include "win32/win32Environment.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32Path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace {

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualNoCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Upper(x) == Upper(y); });
}

/* The state file's first line without its line end, or `fallback`. */
std::string StateValue(const char *name, const std::string &fallback) {
  std::string text;
  if (!StandIn_ReadState(name, &text)) {
    return fallback;
  }
  text = text.substr(0, text.find_first_of("\r\n"));
  return text.empty() ? fallback : text;
}

/* The host path of a folder: from the state file "folders", else under the state directory. */
std::string FolderPath(const char *key, const char *defaultInState) {
  std::string text;
  if (StandIn_ReadState("folders", &text)) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(std::string(key) + " ", 0) == 0) {
        return line.substr(std::strlen(key) + 1);
      }
    }
  }
  // A machine always has these folders: without a state directory they live in one per user.
  std::string dir = StandIn_StateDir();
  if (dir.empty()) {
    dir = "/var/tmp/kestor-standin-" + std::to_string(geteuid());
  }
  return dir + "/" + defaultInState;
}

bool MakeDirs(const std::string &path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
  }
}

/* Copies with Windows' size rules: the length without the NUL, or the size needed with it. */
DWORD CopyOut(const std::u16string &value, char16_t *buffer, DWORD size) {
  if (buffer == nullptr || size < value.size() + 1) {
    return static_cast<DWORD>(value.size() + 1);
  }
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = 0;
  return static_cast<DWORD>(value.size());
}

}  // namespace

DWORD GetEnvironmentVariableW(const char16_t *name, char16_t *buffer, DWORD size) {
  std::string wanted = StandIn_Narrow(name);
  const char *value = wanted.empty() ? nullptr : getenv(wanted.c_str());
  for (char **entry = environ; value == nullptr && entry != nullptr && *entry != nullptr; entry++) {
    const char *equals = std::strchr(*entry, '=');
    if (equals != nullptr &&
        EqualNoCase(std::string(*entry, static_cast<size_t>(equals - *entry)), wanted)) {
      value = equals + 1;
    }
  }
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(StandIn_Widen(value), buffer, size);
}

DWORD GetTempPathW(DWORD bufferLength, char16_t *buffer) {
  std::string host = StandIn_StateDir().empty() ? std::string("/tmp") : FolderPath("temp", "Temp");
  std::u16string path = StandIn_WindowsPath(host);
  if (path.back() != u'\\') {
    path += u'\\';
  }
  return CopyOut(path, buffer, bufferLength);
}

BOOL GetUserNameW(char16_t *buffer, DWORD *size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  passwd *pw = getpwuid(geteuid());
  std::u16string name = StandIn_Widen(
      StateValue("username", pw != nullptr ? pw->pw_name : std::to_string(geteuid())));
  DWORD n = CopyOut(name, buffer, *size);
  if (n > name.size()) {
    *size = n;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = n + 1;
  return TRUE;
}

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, char16_t *path) {
  std::string host;
  switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA:
      host = FolderPath("appdata", "AppData/Roaming");
      break;
    case CSIDL_LOCAL_APPDATA:
      host = FolderPath("localappdata", "AppData/Local");
      break;
    case CSIDL_COMMON_APPDATA:
      host = FolderPath("commonappdata", "ProgramData");
      break;
    default:
      return E_INVALIDARG;
  }
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  struct stat st;
  bool exists = !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!exists && !host.empty() && (folder & CSIDL_FLAG_CREATE) != 0) {
    exists = MakeDirs(host);
  }
  std::u16string windows = StandIn_WindowsPath(host);
  if (!exists || windows.size() >= MAX_PATH) {
    path[0] = 0;
    return HResultFromWin32(ERROR_PATH_NOT_FOUND);
  }
  CopyOut(windows, path, MAX_PATH);
  return S_OK;
}
