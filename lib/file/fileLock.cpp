/*
 * The lock-file protocol: reserving an entry, choosing a number above every member's, publishing
 * the member file and waiting for the members ahead that conflict.
 */
#include "file/fileLock.h"

#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLockInt.h"
#include "file/fileTemp.h"
#include "log/log.h"
#include "misc/msgList.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

// A ticket owns both path strings. The one exception is kImplicitMember, a static array that the
// member pointer may hold instead; it must not be freed or deleted as a file, so release compares
// the pointer itself and not the text.
struct FileLockTicket {
  char signature[4]; /* "FLCK" while the ticket is live */
  uint32_t portable;
  char *lockFilePath;
  char *memberFilePath; /* or kImplicitMember */
};

namespace {

// The sleep budget of each single file operation, not of a whole acquisition. The caller's maximum
// wait covers only the sleeps in FileLockWaitForPossession, so retries and waits for entry
// directories come on top of it.
constexpr uint32_t kBudgetMs = 2000;
// Member files have exactly this size: the writer pads with zero bytes, and the reader discards a
// file of any other size as problematic.
constexpr uint32_t kMemberSize = 512;
constexpr int kMaxFields = 16;
constexpr uint32_t kWaitForever = 0xFFFFFFFF;
constexpr uint32_t kStaleEntryAge = 8000;
constexpr uint32_t kEntryPollMs = 200;
constexpr char kPhysicalDrivePrefix[] = "\\\\.\\PhysicalDrive";
constexpr char kLockSuffix[] = ".lck";

// Marks an expired wait inside the protocol. FileLockIntrinsicPortable turns it into error 0 with
// no ticket, which is how a caller of FileLock_Acquire tells a timeout from a failure.
constexpr int kErrTimeout = 11;
constexpr int kErrBusy = 16;
constexpr int kErrReadOnlyMedia = 30;
constexpr int kErrUnreadableDir = 33;

/* Stands for a shared lock held without files; never the address of a real path. */
char kImplicitMember[] = "implicit shared lock";

// An entry directory ("D" name) means that some process has reserved a name but not yet published
// its number. While one is listed no member can be judged, because the number still to come might
// be the lower one.
struct FileLockPendingEntry {
  FileLockPendingEntry *next;
  // Counted in polls of 200 added by the scanner, not read from a clock, so time spent on the
  // directory scans themselves is not included.
  uint32_t age; /* milliseconds */
  // The scanner clears this before each new scan and FileLockTrackEntry sets it again. An entry
  // still unset afterwards has left the directory.
  bool seen;
  char *entryName;
};

/* One member: this acquisition's own (which also carries the wait state) or one read from a
 * file. */
struct FileLockValues {
  char *machineId;
  char *executionId;
  char *lockType; /* "X" or "S" */
  char *locationChecksum;
  // The "M" file name, such as M00042.lck. It also breaks ties between members with equal numbers,
  // so it must be set for any member given to FileLockWaitForPossession.
  char *memberName;
  // Files hold 32 bits; 64 here so that one above the largest member's never wraps to 0.
  uint64_t lamportNumber;
  bool exclusive;
  // The total over all members waited for in one acquisition, so the limit is not granted anew for
  // each member ahead.
  uint32_t waitTime;
  // 0 means no sleeping at all, kWaitForever means no limit, and other values are milliseconds.
  uint32_t maxWaitTime;
  FileLockPendingEntry *pendingEntries;
};

using FileLockCallback = int (*)(const char *lockDir, const char *fileName,
                                 FileLockValues *memberValues, FileLockValues *myValues);

// Resets the struct after freeing, so a second call does no harm. The pending entries are not
// freed here: FileLockScanner empties that list before it returns.
void FreeValues(FileLockValues *values) {
  free(values->machineId);
  free(values->executionId);
  free(values->lockType);
  free(values->locationChecksum);
  free(values->memberName);
  *values = FileLockValues{};
}

char *JoinName(const char *dir, const char *name) {
  return Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, name);
}

/* The name of the same number with another letter. */
char *SiblingName(const char *name, char letter) {
  char *sibling = Util_MustStrdup(name);
  sibling[0] = letter;
  return sibling;
}

bool ValidName(const char *name) {
  size_t length = strlen(name);
  // The shortest valid name is ten characters: a letter, five digits and ".lck", as in D00042.lck.
  // Checking the length first keeps the digit loop and the suffix comparison inside the string.
  // Further characters between digits and suffix are accepted.
  if (length < 10 || (name[0] != 'M' && name[0] != 'D' && name[0] != 'E')) {
    return false;
  }
  for (int i = 1; i <= 5; i++) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
  }
  return strcmp(name + length - 4, kLockSuffix) == 0;
}

bool HasPrefixIgnoringCase(const char *text, const char *prefix) {
  for (; *prefix != '\0'; text++, prefix++) {
    // A text shorter than the prefix ends the loop here, since its terminating NUL differs from
    // the prefix character, so nothing is read past its end.
    if (WinCrt_tolower(static_cast<unsigned char>(*text)) !=
        WinCrt_tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

/* The path whose lock directory is used, or NULL. */
char *FileLockMapPath(const char *path) {
  if (!HasPrefixIgnoringCase(path, kPhysicalDrivePrefix)) {
    return File_FullPath(path);
  }
  // Raw drives have no directory of their own to hold a lock directory.
  char *safeDir = File_GetSafeTmpDir(true);
  if (safeDir == nullptr) {
    return nullptr;
  }
  // The size of the prefix array counts its NUL, hence the minus one: what follows the prefix is
  // kept, and drive 3 gets a path ending in \pd3 under the temporary directory.
  char *mapped =
      Str_AllocFormatOrPanic(nullptr, "%s\\pd%s", safeDir, path + sizeof kPhysicalDrivePrefix - 1);
  free(safeDir);
  return mapped;
}

/* Deletes a file of the lock directory; a missing file counts as deleted. */
int FileLockRemoveLockingFile(const char *lockDir, const char *fileName) {
  char *path = JoinName(lockDir, fileName);
  int err = FileDeletionRetry(path, false, kBudgetMs);
  if (err == WINCRT_ENOENT) {
    err = 0;
  } else if (err != 0) {
    LogInfo("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile", path,
            WinCrt_strerror(err));
  }
  free(path);
  return err;
}

/* Splits at runs of spaces; the field count, or kMaxFields + 1 when there are more. */
int SplitFields(char *text, char *fields[kMaxFields]) {
  // The text is cut in place and the fields point into it, so they are valid only while the
  // caller's buffer is unchanged.
  int count = 0;
  char *p = text;
  for (;;) {
    while (*p == ' ') {
      *p++ = '\0';
    }
    if (*p == '\0') {
      return count;
    }
    // Tested before storing, so a seventeenth field is reported as kMaxFields + 1 without being
    // written past the array.
    if (count == kMaxFields) {
      return kMaxFields + 1;
    }
    fields[count++] = p;
    while (*p != '\0' && *p != ' ') {
      p++;
    }
  }
}

/* Whether a field has the form name, "=", value with both parts non-empty. */
bool IsNamedValue(const char *field) {
  const char *equals = strchr(field, '=');
  // "lc=5" passes, while "=5" has no name and "lc=" has no value, and both fail.
  return equals != nullptr && equals != field && equals[1] != '\0';
}

/* Logs a problematic member, deletes it and gives the delete's error, or 2 once it is gone. */
int DiscardProblematicMember(const char *path, char *const *fields, int count) {
  LogInfo("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues", path);
  if (count > 0) {
    LogInfo("FILE: %s '%s' contents are:\n", "FileLockMemberValues", path);
    for (int i = 0; i < count; i++) {
      LogInfo("FILE: %s %s argv[%u]: '%s'\n", "FileLockMemberValues", path, i, fields[i]);
    }
  }
  // A successful delete is reported as "no such file", so the scan treats a discarded member like
  // one that was released and goes on with the next name.
  int err = FileDeletionRetry(path, false, kBudgetMs);
  return err != 0 ? err : WINCRT_ENOENT;
}

/* Reads the member's 512 bytes into `buffer` (kMemberSize + 1 bytes, NUL-terminated); 0, an
 * error number, or -1 when the size is wrong. */
int ReadMember(const char *path, char *buffer) {
  FileIODesc fd;
  FileIO_ResetDesc(&fd);
  // Deletion is shared because the owner releases its lock by deleting this very file, perhaps
  // while it is being read here.
  FileIOStatus status = FileIOCreateRetry(
      &fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_SHARE_DELETE, FILEIO_OPEN, 0444, kBudgetMs);
  if (status != FILEIO_SUCCESS) {
    int err = FileMapErrorToErrno("FileLockMemberValues", GetLastError());
    // A missing file is ordinary, since the owner may release its lock between the directory
    // listing and this open; it is returned but not logged.
    if (err != WINCRT_ENOENT) {
      LogInfo("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues", path,
              WinCrt_strerror(err));
    }
    return err;
  }
  uint64_t size = 0;
  if (FileIO_QuerySizes(&fd, &size, nullptr) != FILEIO_SUCCESS) {
    int err = FileMapErrorToErrno("FileLockMemberValues", GetLastError());
    if (err != WINCRT_ENOENT) {
      LogInfo("FILE: %s file size failure on '%s': %s\n", "FileLockMemberValues", path,
              WinCrt_strerror(err));
    }
    FileIO_CloseDesc(&fd);
    return err;
  }
  if (size != kMemberSize) {
    LogInfo("FILE: %s file '%s': size %I64u, required size %I64d\n", "FileLockMemberValues", path,
            size, static_cast<int64_t>(kMemberSize));
    FileIO_CloseDesc(&fd);
    // Negative, to stay apart from the positive error numbers: the caller deletes a member of the
    // wrong size, but leaves the file alone after an open or read error.
    return -1;
  }
  size_t actual = 0;
  status = FileIO_ReadBytes(&fd, buffer, kMemberSize, &actual);
  // Taken before the close, which may replace the thread's last error.
  DWORD error = GetLastError();
  FileIO_CloseDesc(&fd);
  // Reaching the end of the file is let through here, as the length check below decides whether
  // all 512 bytes arrived.
  if (status != FILEIO_SUCCESS && status != FILEIO_EOF) {
    int err = FileMapErrorToErrno("FileLockMemberValues", error);
    LogInfo("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues", path,
            WinCrt_strerror(err));
    return err;
  }
  if (actual != kMemberSize) {
    LogInfo("FILE: %s read length issue on '%s': %I64d and %I64d\n", "FileLockMemberValues", path,
            static_cast<int64_t>(actual), static_cast<int64_t>(kMemberSize));
    return WINCRT_EIO;
  }
  // Other hosts write these files: the text ends within its 512 bytes whatever they hold.
  buffer[kMemberSize] = '\0';
  return 0;
}

/* Reads the member file `fileName`; 0 with its values, 2 when it is gone (or was problematic
 * and has been deleted), else an error number. */
int FileLockMemberValues(const char *lockDir, const char *fileName, FileLockValues *values) {
  char buffer[kMemberSize + 1];
  char *path = JoinName(lockDir, fileName);
  char *fields[kMaxFields];
  int count = 0;
  int err = ReadMember(path, buffer);
  if (err > 0) {
    free(path);
    return err;
  }
  bool problematic = err < 0;
  // Runs at most twice: once for a member in the current form, and a second time after an older
  // one has been rewritten in the buffer.
  for (bool rewritten = false; !problematic;) {
    count = SplitFields(buffer, fields);
    // Five positional fields are required: machine id, execution id, number, lock type and
    // creation time. What follows must be name=value; names other than "lc" are accepted and
    // ignored.
    if (count < 5 || count > kMaxFields) {
      // Clamped because the discard logs this many fields, and only kMaxFields of them were
      // stored.
      count = count > kMaxFields ? kMaxFields : count;
      problematic = true;
      break;
    }
    const char *checksum = nullptr;
    for (int i = 5; i < count && !problematic; i++) {
      problematic = !IsNamedValue(fields[i]);
      if (!problematic && strncmp(fields[i], "lc=", 3) == 0) {
        checksum = fields[i] + 3;
      }
    }
    if (problematic) {
      break;
    }
    // An older member carries the bare process id; read it as "pid-creationTime".
    if (!rewritten && strpbrk(fields[1], "-()") == nullptr && count == 6 &&
        IsNamedValue(fields[5])) {
      // For example "host 1234 7 X 99 lc=5" becomes "host 1234-99 7 X 99 lc=5". There are still
      // six fields, but the second now holds a "-", as the checks of execution ids expect.
      char modern[kMemberSize];  // the fields point into the buffer: format beside it
      Str_FormatTruncated(modern, sizeof modern, "%s %s-%s %s %s %s %s", fields[0], fields[1],
                          fields[4], fields[2], fields[3], fields[4], fields[5]);
      memcpy(buffer, modern, strlen(modern) + 1);
      rewritten = true;
      continue;
    }
    // A number out of 32-bit range would read as the largest and hide the member's place.
    uint32_t lamportNumber = 0;
    const char *number = fields[2];
    if (!Util_ScanUint32(&lamportNumber, &number) ||
        (strcmp(fields[3], "S") != 0 && strcmp(fields[3], "X") != 0)) {
      problematic = true;
      break;
    }
    // Copies are needed because the fields point into the local buffer. The checksum stays NULL
    // when the member has none, and DiscardReason then skips its test for a moved file.
    values->machineId = Util_MustStrdup(fields[0]);
    values->executionId = Util_MustStrdup(fields[1]);
    values->lamportNumber = lamportNumber;
    values->lockType = Util_MustStrdup(fields[3]);
    values->locationChecksum = checksum != nullptr ? Util_MustStrdup(checksum) : nullptr;
    values->memberName = Util_MustStrdup(fileName);
    free(path);
    return 0;
  }
  err = DiscardProblematicMember(path, fields, count);
  free(path);
  return err;
}

/* Records an entry directory seen by this scan. */
void FileLockTrackEntry(FileLockValues *myValues, const char *entryName) {
  // An entry already listed keeps its age and is only marked as seen again; a duplicate would
  // start from age 0 and delay the point where it counts as stale.
  for (FileLockPendingEntry *e = myValues->pendingEntries; e != nullptr; e = e->next) {
    if (strcmp(e->entryName, entryName) == 0) {
      e->seen = true;
      return;
    }
  }
  auto *entry =
      static_cast<FileLockPendingEntry *>(Util_MustCalloc(1, sizeof(FileLockPendingEntry)));
  entry->seen = true;
  entry->entryName = Util_MustStrdup(entryName);
  entry->next = myValues->pendingEntries;
  myValues->pendingEntries = entry;
}

/* The reason to discard a member of this machine, or NULL to keep it. */
char *DiscardReason(const FileLockValues *member, const char *myExecutionId,
                    const char *myChecksum) {
  if (!FileLockValidExecutionId(member->executionId)) {
    return Str_AllocFormatOrPanic(nullptr, "invalid executionID %s.", member->executionId);
  }
  // This process wrote the member, but for a lock directory with another checksum, so the file
  // does not stand for a lock held here. A member without a checksum is kept.
  if (strcmp(member->executionId, myExecutionId) == 0 && member->locationChecksum != nullptr &&
      strcmp(member->locationChecksum, myChecksum) != 0) {
    return Util_MustStrdup("lock file has been moved.");
  }
  return nullptr;
}

/* One pass over the lock directory: drops what does not belong there, notes entry directories
 * and, when none is pending, hands every member to the callback. */
int FileLockScanDirectory(const char *lockDir, FileLockCallback callback, FileLockValues *myValues,
                          bool trackEntries) {
  char **names = nullptr;
  int count = FileListDirectoryRetry(lockDir, kBudgetMs, &names);
  if (count < 0) {
    LogInfo("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory", lockDir,
            GetLastError());
    return kErrUnreadableDir;
  }
  int err = 0;
  for (int i = 0; i < count && err == 0; i++) {
    if (!ValidName(names[i])) {
      LogInfo("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
              names[i], lockDir);
      err = FileLockRemoveLockingFile(lockDir, names[i]);
    } else if (names[i][0] == 'D') {
      // Off during the first scan of an acquisition, when the caller's own entry directory still
      // exists: tracking it would make the scanner wait for itself.
      if (trackEntries) {
        FileLockTrackEntry(myValues, names[i]);
      }
    } else {
      continue;
    }
    free(names[i]);
    // NULL marks the name as dealt with for the second loop and keeps the list's release from
    // freeing it again.
    names[i] = nullptr;
  }
  // With tracking off the list stays empty, so members are looked at in the first pass.
  if (err == 0 && myValues->pendingEntries == nullptr) {
    char *myExecutionId = FileLockExecutionId();
    char *myChecksum = FileLockLocationChecksum(lockDir);
    for (int i = 0; i < count && err == 0; i++) {
      const char *name = names[i];
      // An "E" file is a member still being written; its content counts only once it has been
      // renamed to its "M" name.
      if (name == nullptr || name[0] == 'E') {
        continue;
      }
      // The caller's own member is not read back from disk. Its values are passed on both sides,
      // and FileLockWaitForPossession finds it not ahead of itself.
      if (myValues->memberName != nullptr && strcmp(name, myValues->memberName) == 0) {
        err = callback(lockDir, name, myValues, myValues);
        continue;
      }
      FileLockValues member = {};
      err = FileLockMemberValues(lockDir, name, &member);
      // Released since the listing, or discarded as problematic: either way it holds nothing any
      // more.
      if (err == WINCRT_ENOENT) {
        err = 0;
        continue;
      }
      if (err != 0) {
        break;
      }
      // Execution ids can be checked only on the machine that issued them, so members of other
      // machines are kept whatever their state.
      char *reason = FileLockSameMachine(myValues->machineId, member.machineId)
                         ? DiscardReason(&member, myExecutionId, myChecksum)
                         : nullptr;
      if (reason != nullptr) {
        LogInfo("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory", name, lockDir,
                reason);
        free(reason);
        // A discarded member is not given to the callback, so it neither raises the number chosen
        // nor causes a wait.
        err = FileLockRemoveLockingFile(lockDir, name);
      } else {
        err = callback(lockDir, name, &member, myValues);
      }
      FreeValues(&member);
    }
    free(myExecutionId);
    free(myChecksum);
  }
  Util_FreeStringList(names, count);
  return err;
}

/* Removes an entry directory that stayed without its member too long, with its files. */
void DiscardStaleEntry(const char *lockDir, const char *entryName) {
  LogInfo("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner", entryName, lockDir);
  char *member = SiblingName(entryName, 'M');
  char *entryFile = SiblingName(entryName, 'E');
  // The files go before the directory, because the directory is what reserves the number: until it
  // is gone no other process can take the same names. Errors are not passed on; if the directory
  // survives, the next scan lists it afresh with age 0.
  FileLockRemoveLockingFile(lockDir, member);
  FileLockRemoveLockingFile(lockDir, entryFile);
  char *entryDir = JoinName(lockDir, entryName);
  FileRemoveDirectoryRetry(entryDir, kBudgetMs);
  free(entryDir);
  free(entryFile);
  free(member);
}

/* Scans until no entry directory is pending (members are only looked at then). */
int FileLockScanner(const char *lockDir, FileLockCallback callback, FileLockValues *myValues,
                    bool trackEntries) {
  myValues->pendingEntries = nullptr;
  int err = FileLockScanDirectory(lockDir, callback, myValues, trackEntries);
  // An entry that disappears takes one more round: the rescan leaves it listed but unseen, the
  // next round unlinks it, and the scan after that finds the list empty and looks at the members.
  while (err == 0 && myValues->pendingEntries != nullptr) {
    for (FileLockPendingEntry **link = &myValues->pendingEntries; *link != nullptr;) {
      FileLockPendingEntry *entry = *link;
      // The age goes 0, 200, 400 and so on, one step a round. At 8000 the entry is still kept and
      // becomes 8200; the following round discards it, after 41 pauses.
      if (entry->seen && entry->age <= kStaleEntryAge) {
        entry->age += kEntryPollMs;
        entry->seen = false;
        link = &entry->next;
        continue;
      }
      // Only an entry still present is cleaned up on disk. One that was not seen again finished by
      // itself and is just unlinked, as its member may now be a live lock.
      if (entry->seen) {
        DiscardStaleEntry(lockDir, entry->entryName);
      }
      *link = entry->next;
      free(entry->entryName);
      free(entry);
    }
    FileSleepRandom(kEntryPollMs, kEntryPollMs);
    err = FileLockScanDirectory(lockDir, callback, myValues, trackEntries);
  }
  // The list still has entries when a scan failed; after success it is already empty.
  while (FileLockPendingEntry *entry = myValues->pendingEntries) {
    myValues->pendingEntries = entry->next;
    free(entry->entryName);
    free(entry);
  }
  return err;
}

// Leaves the largest number found in the caller's own values, which start at 0. Members numbered 3
// and 7 leave 7, and the caller then takes 8; an empty directory gives 1.
int FileLockLamportMax(const char *, const char *, FileLockValues *memberValues,
                       FileLockValues *myValues) {
  if (memberValues->lamportNumber > myValues->lamportNumber) {
    myValues->lamportNumber = memberValues->lamportNumber;
  }
  return 0;
}

// The pause before check k: 100 ms for k = 0 to 20, then 200 ms at k = 21, rising by 100 ms to
// 2000 ms at k = 39, and 2000 ms from there on.
uint32_t WaitStepMs(uint32_t k) {
  if (k < 21) {
    return 100;
  }
  return k < 40 ? 200 + 100 * (k - 21) : 2000;
}

int FileLockWaitForPossession(const char *lockDir, const char *fileName,
                              FileLockValues *memberValues, FileLockValues *myValues) {
  // Two processes that scan at the same time can choose the same number. The names decide then, as
  // M00100.lck comes before M00200.lck, and since the names differ both sides reach the same
  // order.
  bool ahead = memberValues->lamportNumber < myValues->lamportNumber ||
               (memberValues->lamportNumber == myValues->lamportNumber &&
                strcmp(memberValues->memberName, myValues->memberName) < 0);
  // Two shared locks do not wait for each other; one exclusive lock on either side is enough to
  // conflict.
  bool conflict = strcmp(memberValues->lockType, "X") == 0 || strcmp(myValues->lockType, "X") == 0;
  if (!ahead || !conflict) {
    return 0;
  }
  bool thisMachine = FileLockSameMachine(myValues->machineId, memberValues->machineId);
  char *path = JoinName(lockDir, fileName);
  int err = 0;
  for (uint32_t k = 0;; k++) {
    // Checked before sleeping, so the last pause can overrun the limit: with a maximum of 250 the
    // pauses are 100, 100 and 100 ms, and the wait ends at 300. A maximum of 0 gives up at the
    // first conflicting member ahead.
    if (myValues->maxWaitTime == 0 ||
        (myValues->maxWaitTime != kWaitForever && myValues->waitTime > myValues->maxWaitTime)) {
      err = kErrTimeout;
      break;
    }
    uint32_t step = WaitStepMs(k);
    myValues->waitTime += step;
    // Sleeps in pieces of at most 900 ms; a step of 2000 becomes 900, 900 and 200.
    for (uint32_t left = step; left > 0;) {
      uint32_t piece = left < 900 ? left : 900;
      FileSleepRandom(piece, piece);
      left -= piece;
    }
    // Only existence matters here: the holder deletes its member to release the lock, so a missing
    // file ends the wait with success.
    err = FileAttributesRetry(path, kBudgetMs, nullptr);
    if (err != 0) {
      err = err == WINCRT_ENOENT ? 0 : err;
      break;
    }
    // A holder on this machine whose execution id is no longer valid will not delete its member,
    // so the waiter does. For another machine this cannot be told, and the wait runs on until the
    // file goes or time is up.
    if (thisMachine && !FileLockValidExecutionId(memberValues->executionId)) {
      LogInfo("FILE: %s discarding file '%s'; invalid executionID.\n", "FileLockWaitForPossession",
              path);
      err = FileDeletionRetry(path, false, kBudgetMs);
      break;
    }
  }
  if (err == kErrTimeout && myValues->maxWaitTime != 0) {
    if (thisMachine) {
      LogInfo("FILE: %s timeout on '%s' due to a local process '%s'\n", "FileLockWaitForPossession",
              path, memberValues->executionId);
    } else {
      LogInfo("FILE: %s timeout on '%s' due to another machine '%s'\n", "FileLockWaitForPossession",
              path, memberValues->machineId);
    }
  }
  free(path);
  return err;
}

/* The paths of one acquisition's entry: lock directory, entry directory, entry and member file. */
struct EntryPaths {
  char *lockDir;
  char *entryDir;
  char *entryFile;
  char *memberFile;
};

// The lock directory's path is left alone because it stays the same across attempts, while these
// three change with each number drawn. Setting them to NULL makes repeated calls harmless.
void FreeEntryNames(EntryPaths *paths) {
  free(paths->entryDir);
  free(paths->entryFile);
  free(paths->memberFile);
  paths->entryDir = paths->entryFile = paths->memberFile = nullptr;
}

/* Makes the lock directory when missing and reserves a number with its entry directory. */
int FileLockCreateEntryDirectory(EntryPaths *paths, FileLockValues *myValues) {
  for (;;) {
    FileStatData status;
    int err = FileAttributesRetry(paths->lockDir, kBudgetMs, &status);
    if (err == WINCRT_ENOENT) {
      err = FileCreateDirectoryRetry(paths->lockDir, 0777, kBudgetMs);
      // "Already exists" is no failure: another process made the lock directory between the check
      // and this call.
      if (err != 0 && err != WINCRT_EEXIST) {
        LogInfo("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                paths->lockDir, WinCrt_strerror(err));
        return err;
      }
    } else if (err != 0) {
      LogInfo("FILE: %s stat failure on '%s': %s\n", "FileLockCreateEntryDirectory", paths->lockDir,
              WinCrt_strerror(err));
      return err;
    } else if (status.type != 1) {
      LogInfo("FILE: %s: '%s' exists; an old style lock file?\n", "FileLockCreateEntryDirectory",
              paths->lockDir);
      return kErrBusy;
    }
    // Sixteen bits give 0 to 65535, which fits the five digits that ValidName demands; 42 becomes
    // D00042.lck, eleven bytes with its NUL.
    uint32_t number = (FileSimpleRandom() >> 8) & 0xFFFF;
    char entryName[16];
    Str_FormatOrPanic(entryName, sizeof entryName, "D%05u%s", number, kLockSuffix);
    free(myValues->memberName);
    myValues->memberName = SiblingName(entryName, 'M');
    char *entryFileName = SiblingName(entryName, 'E');
    FreeEntryNames(paths);
    paths->entryDir = JoinName(paths->lockDir, entryName);
    paths->entryFile = JoinName(paths->lockDir, entryFileName);
    paths->memberFile = JoinName(paths->lockDir, myValues->memberName);
    free(entryFileName);

    // Creating a directory fails when it exists, so of several processes that draw the same number
    // only one gets past this step. That makes the directory the reservation.
    err = FileCreateDirectoryRetry(paths->entryDir, 0777, kBudgetMs);
    if (err == 0) {
      // A published member has already given up its entry directory, so the number is free only if
      // the member file is missing too. Otherwise the reservation is undone and another number
      // drawn.
      if (FileAttributesRetry(paths->memberFile, kBudgetMs, nullptr) == WINCRT_ENOENT) {
        return 0;
      }
      FileRemoveDirectoryRetry(paths->entryDir, kBudgetMs);
    } else if (err != WINCRT_EEXIST && err != WINCRT_ENOENT) {
      LogInfo("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
              paths->entryDir, WinCrt_strerror(err));
      return err;
    }
    // A taken number, or the lock directory was removed meanwhile: look at it again.
  }
}

/* Writes the 512-byte member into the entry file, closes it and renames it to the member. */
int FileLockCreateMemberFile(FileIODesc *entryFd, const FileLockValues *myValues,
                             const EntryPaths *paths) {
  if (myValues->lamportNumber > UINT32_MAX) {
    // A member holds the largest number the field takes: no place behind it can be written.
    LogInfo("FILE: %s no number is left above %u in '%s'\n", "FileLockCreateMemberFile", UINT32_MAX,
            paths->lockDir);
    // The entry file is closed on every way out of this function, so the caller must not close it
    // again.
    FileIO_CloseDesc(entryFd);
    return kErrBusy;
  }
  // Zero-filled, because all 512 bytes are written and the text is shorter: the rest is the
  // padding that ends the text for a reader.
  char buffer[kMemberSize] = {};
  int32_t processId = 0;
  uint64_t creationTime = 0;
  FileLockScanExecutionId(myValues->executionId, &processId, &creationTime);
  // The text reads like "host 1234-99 8 X 99 lc=5", in the field order that FileLockMemberValues
  // expects. The creation time also stands alone as the fifth field.
  Str_FormatTruncated(buffer, sizeof buffer, "%s %s %u %s %I64u lc=%s", myValues->machineId,
                      myValues->executionId, static_cast<uint32_t>(myValues->lamportNumber),
                      myValues->lockType, creationTime, myValues->locationChecksum);
  size_t written = 0;
  if (FileIO_WriteBytes(entryFd, buffer, sizeof buffer, &written) != FILEIO_SUCCESS) {
    LogInfo("FILE: %s write of '%s' failed: %s\n", "FileLockCreateMemberFile", paths->entryFile,
            Err_LastErrorText());
  }
  if (FileIO_CloseDesc(entryFd) != FILEIO_SUCCESS) {
    LogInfo("FILE: %s close of '%s' failed: %s\n", "FileLockCreateMemberFile", paths->entryFile,
            Err_LastErrorText());
  }
  if (written != sizeof buffer) {
    LogInfo("FILE: %s write length issue on '%s': %I64d and %I64d\n", "FileLockCreateMemberFile",
            paths->entryFile, static_cast<int64_t>(written), static_cast<int64_t>(sizeof buffer));
    return WINCRT_EIO;
  }
  // The rename publishes the member with its whole content at once. Scanners skip "E" names, so no
  // other process reads a half-written member.
  int err = File_RenameNow(paths->entryFile, paths->memberFile);
  if (err != 0) {
    LogInfo("FILE: %s FileRename of '%s' to '%s' failed: %s\n", "FileLockCreateMemberFile",
            paths->entryFile, paths->memberFile, WinCrt_strerror(err));
  }
  return err;
}

FileLockTicket *NewTicket(char *lockPath, char *memberPath) {
  // Takes over both paths without copying; the caller must clear its own pointers so that they are
  // not freed twice.
  auto *ticket = static_cast<FileLockTicket *>(Util_MustMalloc(sizeof(FileLockTicket)));
  memcpy(ticket->signature, "FLCK", 4);
  ticket->portable = 1;
  ticket->lockFilePath = lockPath;
  ticket->memberFilePath = memberPath;
  return ticket;
}

void RemoveLockDirectory(const char *lockPath) {
  char *lockDir = Str_AllocFormatOrPanic(nullptr, "%s%s", lockPath, kLockSuffix);
  FileRemoveDirectoryRetry(lockDir, kBudgetMs);  // fails while other names remain
  free(lockDir);
}

/* Runs the protocol on the lock path (whose ownership passes to the ticket). */
FileLockTicket *FileLockIntrinsicPortable(char *lockPath, FileLockValues *myValues, int *err) {
  EntryPaths paths = {};
  paths.lockDir = Str_AllocFormatOrPanic(nullptr, "%s%s", lockPath, kLockSuffix);
  FileLockTicket *ticket = nullptr;
  FileIODesc entryFd;
  FileIO_ResetDesc(&entryFd);

  *err = FileLockCreateEntryDirectory(&paths, myValues);
  if (*err != 0) {
    // Where the files cannot be created for lack of access or on read-only media, a shared request
    // is granted without any. An exclusive request fails with the error instead.
    if (!myValues->exclusive && (*err == WINCRT_EACCES || *err == kErrReadOnlyMedia)) {
      LogInfo("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S",
              lockPath);
      *err = 0;
      ticket = NewTicket(lockPath, kImplicitMember);
      lockPath = nullptr;
    }
  } else if (FileIOCreateRetry(&entryFd, paths.entryFile,
                               FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SHARE_DELETE,
                               FILEIO_OPEN_CREATE_SAFE, 0644, kBudgetMs) != FILEIO_SUCCESS) {
    *err = FileMapErrorToErrno("FileLockIntrinsicPortable", GetLastError());
    // Undone from the inside out. The lock directory goes only if it is empty, so the files of
    // other processes keep it in place.
    FileRemoveDirectoryRetry(paths.entryDir, kBudgetMs);
    FileRemoveDirectoryRetry(paths.lockDir, kBudgetMs);
  } else if ((*err = FileLockScanner(paths.lockDir, FileLockLamportMax, myValues, false)) != 0) {
    FileIO_CloseDesc(&entryFd);
    FileDeletionRetry(paths.entryFile, false, kBudgetMs);
    FileRemoveDirectoryRetry(paths.entryDir, kBudgetMs);
    FileRemoveDirectoryRetry(paths.lockDir, kBudgetMs);
  } else {
    // One above every number found, which places this request behind the members already there.
    myValues->lamportNumber++;
    *err = FileLockCreateMemberFile(&entryFd, myValues, &paths);
    // Must come after the member is published and before the next scan. Removed earlier, others
    // could judge the members without knowing this number; left in place, the tracking scan below
    // would wait for this process's own entry.
    FileRemoveDirectoryRetry(paths.entryDir, kBudgetMs);
    if (*err != 0) {
      // Both names are deleted because the failure may have come before or after the rename.
      FileDeletionRetry(paths.entryFile, false, kBudgetMs);
      FileDeletionRetry(paths.memberFile, false, kBudgetMs);
      FileRemoveDirectoryRetry(paths.lockDir, kBudgetMs);
    } else {
      *err = FileLockScanner(paths.lockDir, FileLockWaitForPossession, myValues, true);
      if (*err == 0) {
        ticket = NewTicket(lockPath, paths.memberFile);
        lockPath = nullptr;
        // The ticket owns this path now, and the cleanup at the end must not free it.
        paths.memberFile = nullptr;
      } else {
        // Whatever stopped the wait, a member left behind would block every later holder.
        FileDeletionRetry(paths.memberFile, false, kBudgetMs);
        FileRemoveDirectoryRetry(paths.lockDir, kBudgetMs);
        *err = *err == kErrTimeout ? 0 : *err;
      }
    }
  }
  FreeEntryNames(&paths);
  free(paths.lockDir);
  free(lockPath);
  return ticket;
}

/* Takes the lock on a mapped lock path (whose ownership passes to the call). */
FileLockTicket *FileLockEnter(char *lockPath, bool exclusive, uint32_t maxWaitTime, int *err) {
  FileLockValues myValues = {};
  myValues.machineId = Util_MustStrdup(FileLockMachineId());
  myValues.executionId = FileLockExecutionId();
  myValues.lockType = Util_MustStrdup(exclusive ? "X" : "S");
  char *lockDir = Str_AllocFormatOrPanic(nullptr, "%s%s", lockPath, kLockSuffix);
  // Computed from the path with its suffix, the same string the scanner passes when it compares
  // checksums; a different spelling here would make the process's own members look moved.
  myValues.locationChecksum = FileLockLocationChecksum(lockDir);
  free(lockDir);
  myValues.exclusive = exclusive;
  myValues.maxWaitTime = maxWaitTime;
  FileLockTicket *ticket = FileLockIntrinsicPortable(lockPath, &myValues, err);
  FreeValues(&myValues);
  return ticket;
}

void AppendLockError(MsgList **msgs, int err) {
  // Read first and put back last, because building the message may change the thread's last error
  // and the caller may still want it.
  DWORD error = GetLastError();
  MsgList_Append(msgs,
                 MSG_MAGIC
                 "(msg.fileLock.win32)A file locking error (%d [errno %d]) has "
                 "occurred: %s",
                 error, err, Err_CodeToText(error));
  SetLastError(error);
}

}  // namespace

FileLockTicket *FileLock_Acquire(const char *path, bool readOnly, uint32_t maxWaitMsec, int *err,
                                 MsgList **msgs) {
  // Stands when the path is NULL or cannot be mapped, as FileLockEnter is then not called.
  int result = WINCRT_EINVAL;
  FileLockTicket *ticket = nullptr;
  char *lockPath = path != nullptr ? FileLockMapPath(path) : nullptr;
  if (lockPath != nullptr) {
    ticket = FileLockEnter(lockPath, !readOnly, maxWaitMsec, &result);
  }
  if (ticket == nullptr) {
    // No ticket and no error means the wait ran out. The last error is set so that the message has
    // a reason to show; the message carries kErrTimeout, while the caller's error number stays 0.
    if (result == 0) {
      SetLastError(ERROR_LOCK_VIOLATION);
    }
    AppendLockError(msgs, result == 0 ? kErrTimeout : result);
  }
  if (err != nullptr) {
    *err = result;
  }
  return ticket;
}

// The ticket is used up even when this returns false, so the caller must not release it again.
bool FileLock_Release(FileLockTicket *ticket, int *err, MsgList **msgs) {
  VERIFY(ticket != nullptr && memcmp(ticket->signature, "FLCK", 4) == 0);
  int result = 0;
  if (ticket->memberFilePath != kImplicitMember) {
    // Deleting the member is what releases the lock, since waiters poll for that file. It comes
    // before the removal of the lock directory, which can succeed only once the directory is
    // empty.
    result = FileDeletionRetry(ticket->memberFilePath, false, kBudgetMs);
    RemoveLockDirectory(ticket->lockFilePath);
    free(ticket->memberFilePath);
  }
  free(ticket->lockFilePath);
  memset(ticket->signature, 0, sizeof ticket->signature);
  free(ticket);
  if (result != 0) {
    AppendLockError(msgs, result);
  }
  if (err != nullptr) {
    *err = result;
  }
  return result == 0;
}
