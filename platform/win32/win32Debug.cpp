/* Message boxes and debugger output of the Win32 stand-in. */
#include "win32/win32Debug.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

/* Appends to a state file; O_APPEND keeps lines of concurrent writers whole. */
void AppendState(const char *name, const std::string &text) {
  std::string dir = StandIn_StateDir();
  if (dir.empty()) {
    return;
  }
  int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;  // nobody is told when debugger output is lost
    close(fd);
  }
}

}  // namespace

void OutputDebugStringA(const char *text) {
  DWORD error = GetLastError();
  AppendState("debugoutput", text != nullptr ? text : "");
  SetLastError(error);
}

int MessageBoxW(HWND, const char16_t *text, const char16_t *caption, DWORD) {
  AppendState("messagebox", StandIn_Narrow(caption) + ": " + StandIn_Narrow(text) + "\n");
  return IDOK;
}
