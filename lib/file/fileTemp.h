/*
 * The process's temporary directory and, inside it, the safe temporary directory: a directory of
 * the current user's that other users cannot tamper with ("orbalt-<user>" or an alternative
 * "orbalt-<user>-<n>"), where lock files of raw drives live.
 *
 * The safe temporary directory is found once and kept for the process under the singleton lock
 * "getSafeTmpDirLock", and checked again on every request while that lock is held (new names
 * then take "fileSimpleRandomLock", always in that order). Paths are new UTF-8 strings the
 * caller frees, without a trailing backslash.
 */
#pragma once

/* A writable temporary directory: the "tmpDirectory" preference (when `usePreference`), the
 * Windows temporary path, or the local application-data folder's "Temp"; NULL when none is. */
char *FileGetTmpDir(bool usePreference);
/* The safe temporary directory, made when missing; NULL when none can be had. */
char *File_GetSafeTmpDir(bool usePreference);
