/* Streams of the Win32 stand-in's C runtime, with Windows text mode over a host stream. */
#include "win32/win32Stdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "win32/standinObject.h"
#include "win32/win32Path.h"
#include "win32/win32Security.h"
#include "win32/winCrt.h"

namespace {

struct TextStream {
  FILE *host;
  bool ended;  // a Ctrl-Z was read
};

ssize_t TextRead(void *cookie, char *buffer, size_t size) {
  auto *s = static_cast<TextStream *>(cookie);
  size_t n = 0;
  while (n < size && !s->ended) {
    int c = fgetc(s->host);
    if (c == EOF) {
      break;
    }
    if (c == 0x1A) {
      s->ended = true;
      break;
    }
    if (c == '\r') {
      int next = fgetc(s->host);
      if (next != '\n' && next != EOF) {
        ungetc(next, s->host);
      }
      c = next == '\n' ? '\n' : '\r';
    }
    buffer[n++] = static_cast<char>(c);
  }
  return static_cast<ssize_t>(n);
}

ssize_t TextWrite(void *cookie, const char *buffer, size_t size) {
  auto *s = static_cast<TextStream *>(cookie);
  for (size_t i = 0; i < size; i++) {
    if ((buffer[i] == '\n' && fputc('\r', s->host) == EOF) || fputc(buffer[i], s->host) == EOF) {
      return i > 0 ? static_cast<ssize_t>(i) : -1;
    }
  }
  return static_cast<ssize_t>(size);
}

/* Positions are those of the file's bytes, as Windows text streams report them. */
int TextSeek(void *cookie, off64_t *offset, int whence) {
  auto *s = static_cast<TextStream *>(cookie);
  if (fseeko(s->host, *offset, whence) != 0) {
    return -1;
  }
  *offset = ftello(s->host);
  s->ended = false;
  return 0;
}

int TextClose(void *cookie) {
  auto *s = static_cast<TextStream *>(cookie);
  int result = fclose(s->host);
  delete s;
  return result;
}

}  // namespace

FILE *_wfopen(const char16_t *fileName, const char16_t *mode) {
  std::string host;
  if (fileName == nullptr || mode == nullptr) {
    *WinCrt_errno() = WINCRT_EINVAL;
    return nullptr;
  }
  if (!StandIn_HostPath(fileName, &host)) {
    *WinCrt_errno() = WINCRT_ENOENT;
    return nullptr;
  }
  std::string hostMode;
  bool binary = false;
  for (const char16_t *m = mode; *m != 0; m++) {
    binary = binary || *m == u'b';
    if (*m != u't') {
      hostMode += static_cast<char>(*m);
    }
  }
  // The stand-in decides access: a write open of an existing file needs the right to write it.
  bool writes = hostMode.find_first_of("wa+") != std::string::npos;
  errno = 0;
  FILE *stream = nullptr;
  if (writes && access(host.c_str(), F_OK) == 0 &&
      (StandIn_GrantedAccess(host) & FILE_WRITE_DATA) == 0) {
    errno = EACCES;
  } else {
    stream = fopen(host.c_str(), hostMode.c_str());
  }
  if (stream == nullptr) {
    SetLastError(StandIn_ErrorFromErrno(errno));
    *WinCrt_errno() = WinCrt_ErrnoFromHost(errno);
    return nullptr;
  }
  if (binary) {
    return stream;
  }
  cookie_io_functions_t functions = {TextRead, TextWrite, TextSeek, TextClose};
  return fopencookie(new TextStream{stream, false}, hostMode.c_str(), functions);
}
