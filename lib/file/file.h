/*
 * Path-level file operations by UTF-8 Windows path. Results are booleans or standard errno
 * values (Windows numbers); the thread's last error is left at the Windows error behind a
 * failure. Separators are "\" and "/" alike; path indices count Unicode code points. Strings
 * returned are new heap strings owned by the caller.
 */
#pragma once

#include <cstdint>

/* Times, size, type and mode of a path. */
struct FileStatData {
  uint64_t accessTime; /* Windows file times: 100 ns units since 1601 */
  uint64_t creationTime;
  uint64_t modificationTime;
  uint64_t size;
  uint32_t type; /* 1 directory, 0 anything else */
  uint32_t mode; /* 0777/0555 for a directory, 0666/0444 for a file, by the read-only bit */
  uint32_t owner;
  uint32_t group;
};

struct WalkDirContext;
struct FileIODesc;

/* File_RenameRetry with no retry. */
int File_RenameNow(const char *fromPath, const char *toPath);
/* MoveFileExW replacing an existing file, retried on sharing violation and access denied
 * until `msecMaxWaitTime` have been slept; an errno value. */
int File_RenameRetry(const char *fromPath, const char *toPath, uint32_t msecMaxWaitTime);
bool File_PathExists(const char *pathName);
bool File_IsDir(const char *pathName);
bool File_IsRegular(const char *pathName);
/* 0, or -1 when the delete fails. */
int File_RemoveFile(const char *pathName);
/* 0 when the file was deleted or was not there, else -1. */
int File_RemoveFileIfPresent(const char *pathName);
/* Creates the directory; true on success. */
bool File_MakeDir(const char *path);
/* As File_MakeDir, and true also when the directory already exists. */
bool File_MakeDirIfAbsent(const char *path);
/* Removes an empty directory, clearing its read-only attribute for a second try. */
bool File_RemoveEmptyDir(const char *pathName);
/* Creates every missing directory of the path; `topMostCreated`, when given, gets the first
 * directory actually created (or NULL). */
bool File_MakeDirTree(const char *pathName, char **topMostCreated);
bool File_MakeDirTreeMode(const char *pathName, int mode, char **topMostCreated);
/* Deletes the directory and everything below it; links are removed, never followed. True when
 * nothing failed, also for a missing path or one that is not a directory. */
bool File_RemoveTree(const char *pathName);
/* The number of entries other than "." and "..", with their names when asked; -1 on failure. */
int File_EnumerateDir(const char *dirName, char ***ids);
/* A walk of the directory, or NULL when it is not a directory; File_WalkDirectoryEnd frees it. */
WalkDirContext *File_WalkDirectoryStart(const char *dirName, uint32_t msecMaxWaitTime);
/* The next name (new string) skipping "." and ".."; false at the end (last error
 * ERROR_NO_MORE_FILES) or on failure. */
bool File_WalkDirectoryNext(WalkDirContext *context, char **fileName);
/* Ends the walk; its last Windows error is kept as the thread's last error. */
void File_WalkDirectoryEnd(WalkDirContext *context);
/* Frees `count` strings, or up to a NULL entry for a negative count, then the array. */
void Util_FreeStringList(char **list, int count);
/* The size, or -1. */
int64_t File_Length(const char *pathName);

/* Sets the read-only attribute unless the mode has the owner-write bit (0x80). */
bool File_SetFilePermissions(const char *pathName, int mode);
/* True for equal strings, else when both exist, are of one kind and have the same volume serial
 * and file index. */
bool File_PathsAreSameFile(const char *path1, const char *path2);
/* Whether the calling thread's token may write into the existing directory. */
bool FileIsWritableDir(const char *dirName);

/*
 * Copies. A failure adds a message to the calling thread's list (misc/msg.h) and keeps the last
 * error it met; a destination left by a failed copy is deleted.
 */
/* Copies the file; an existing destination is replaced only with `overwriteExisting`. */
bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting);
/* Copies the rest of the open file into a new file of that name. */
bool File_CopyFromFdToName(FileIODesc *src, const char *dstName, bool overwriteExisting);
/* Copies the rest of the source in blocks of 8192 bytes. */
bool File_CopyFromFdToFd(FileIODesc *src, FileIODesc *dst);
/* Renames, else copies (overwriting) and deletes the source; true with the last error cleared.
 * `asRename`, when given, tells whether the rename alone did it. */
bool File_MoveOrCopy(const char *srcName, const char *dstName, bool *asRename);

/* The absolute form of the path (the current directory for NULL), or NULL. */
char *File_FullPath(const char *pathName);
/* The current directory of the path's drive (NULL or empty: the current drive), or NULL. */
char *File_Cwd(const char *drive);
/* 0 for NULL or empty, 1 to 26 for a leading letter, else -1. */
int File_DriveNumber(const char *pathName);
/* True for a leading "\" or a letter followed by ":\". */
bool File_PathIsAbsolute(const char *pathName);
/* The volume mount point of the path, or NULL. */
char *File_GetVolumePath(const char *pathName);
/* Bytes free for the caller on the path's volume, or -1. */
int64_t File_FreeBytes(const char *pathName);
/* The volume path for a volume path beginning with "\\", else the volume serial number in
 * decimal; NULL on failure. */
char *File_VolumeIdText(const char *pathName);
/* Whether the path's volume keeps ACLs (FILE_PERSISTENT_ACLS). */
bool File_DoesVolumeSupportAcls(const char *pathName);
/* Not available on this platform: always -1. */
int File_QueryFsAttributes(const char *pathName, uint64_t *fsType, uint64_t *blockSize,
                           uint64_t *freeBlocks, uint64_t *totalBlocks);
/* The largest file size of the volume; always true. */
bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize);
bool File_SupportsFileSize(const char *pathName, uint64_t fileSize);
/* Volume ("C:" or "\\server\share"), directory (up to the last separator) and base name. */
void File_SplitVolDirBase(const char *pathName, char **volume, char **dir, char **base);
/* The directory with the volume in front and its trailing separators removed, and the base. */
void File_DirAndBase(const char *pathName, char **dir, char **base);
/* The path without the trailing separators of its directory part (one character stays). */
char *File_TrimTrailingSeparators(const char *pathName);
/* The directory without its trailing separators (one character of it stays), "\" and the name
 * without its leading separators; a new string. */
char *File_JoinPath(const char *dirName, const char *baseName);
/* The code-point index of the first (last) separator at or after `start`, or -1. */
int File_FindFirstSeparator(const char *pathName, int start);
int File_FindLastSeparator(const char *pathName, int start);
bool File_ErrorInList(int error, int count, const int *list);
