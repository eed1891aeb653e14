/*
 * The file functions of Microsoft's C runtime by wide Windows path, with names of their own.
 *
 * They are built on the Win32 stand-in's files (win32File.h), as the Windows runtime is built on
 * CreateFileW: paths go through the border mapping, and the stand-in's access list, read-only
 * attribute and share modes decide what may be opened or deleted. A failure sets WinCrt_errno()
 * to the Windows errno number the runtime maps the Windows error to, and leaves that error as
 * the thread's last error. Runtime descriptors are small numbers of this module's own table, each
 * naming one Win32 handle until WinCrt_close.
 *
 * WinCrt_wfopen's streams are the C library's FILE: a mode without "b" is Windows text mode (CR
 * LF reads as LF, a CR alone stays, Ctrl-Z ends the data; LF writes as CR LF); positions are
 * bytes of the file.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* _open flags, Windows' values. */
constexpr int WINCRT_O_RDONLY = 0x0000;
constexpr int WINCRT_O_WRONLY = 0x0001;
constexpr int WINCRT_O_RDWR = 0x0002;
constexpr int WINCRT_O_APPEND = 0x0008;
constexpr int WINCRT_O_CREAT = 0x0100;
constexpr int WINCRT_O_TRUNC = 0x0200;
constexpr int WINCRT_O_EXCL = 0x0400;
constexpr int WINCRT_O_TEXT = 0x4000;
constexpr int WINCRT_O_BINARY = 0x8000;

/* st_mode bits, Windows' values. */
constexpr uint16_t WINCRT_S_IFMT = 0xF000;
constexpr uint16_t WINCRT_S_IFDIR = 0x4000;
constexpr uint16_t WINCRT_S_IFREG = 0x8000;
constexpr uint16_t WINCRT_S_IREAD = 0x0100;
constexpr uint16_t WINCRT_S_IWRITE = 0x0080;
constexpr uint16_t WINCRT_S_IEXEC = 0x0040;

/* struct _stat64: 64-bit size and times (seconds since 1970, UTC). */
struct WinCrt_stat64 {
  uint32_t st_dev; /* drive number, 0 for A: */
  uint16_t st_ino; /* always 0 */
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid; /* always 0 */
  int16_t st_gid; /* always 0 */
  uint32_t st_rdev;
  int64_t st_size;
  /* st_atime, st_mtime and st_ctime of Windows, named apart from the C library's macros */
  int64_t st_atime64;
  int64_t st_mtime64;
  int64_t st_ctime64; /* the creation time */
};

/*
 * _wopen: a runtime descriptor, or -1. `pmode` counts only with WINCRT_O_CREAT: a new file
 * without WINCRT_S_IWRITE is made read-only. Other handles may read and write the file meanwhile.
 */
int WinCrt_wopen(const char16_t *path, int flags, int pmode);
/* _close: 0, or -1 with EBADF for a descriptor that is not open. */
int WinCrt_close(int fd);
/* _wfopen of mode "r", "w" or "a", optionally "+", then "b" or "t"; NULL with EINVAL for another
 * mode. */
FILE *WinCrt_wfopen(const char16_t *path, const char16_t *mode);
/* _wstat64, following links: 0, or -1 (ENOENT for a missing path). */
int WinCrt_wstat64(const char16_t *path, WinCrt_stat64 *buffer);
/* _wunlink: 0, or -1 (EACCES for a read-only file or a directory). */
int WinCrt_wunlink(const char16_t *path);
/*
 * _wfullpath, lexical as GetFullPathNameW; NULL or empty `relPath` gives the current directory.
 * Without `absPath` the result is a new malloc() block of the size needed; with one, a result of
 * `maxLength` units or more (NUL included) fails with ERANGE.
 */
char16_t *WinCrt_wfullpath(char16_t *absPath, const char16_t *relPath, size_t maxLength);
/*
 * _wgetdcwd: the current directory of the drive (0 the current drive, 1 A: to 26 Z:), the root
 * for a drive other than the current one; EACCES for a drive that is not mapped. Buffer rules as
 * WinCrt_wfullpath.
 */
char16_t *WinCrt_wgetdcwd(int drive, char16_t *buffer, int maxLength);
