/*
 * Writing descriptors: text into a descriptor file under concurrent access (lock retries, atomic
 * replacement, the in-place fallback, the embedded area of a sparse extent), the write-back of a
 * changed record by its kind, and the descriptor of a new disk.
 *
 * A text that the reader would refuse (a line of DESCRIPTOR_MAX_LINE characters or more) or that
 * does not fit its embedded area is refused before the file is touched; a sealed blob is not read
 * as lines, so only its fit is checked.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "kestor/descriptorInt.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSettings.h"
#include "kestor/pluginExtentInt.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

// Brings descriptor text to disk, with WriteText as its central path: it checks the text, makes
// the file if asked, opens and locks it, writes and closes it, and cleans up on failure.
// DescriptorWrite and DescriptorWriteForce go through DescriptorWriteInt, which picks a writer by
// the record's kind; DescriptorWriteBytes and DescriptorCreate bring ready bytes. A WriteState
// carries both open files and one retry budget through the steps. Replace falls back to
// DescriptorRewriteInPlace when the file cannot be swapped. The pause between retries is the state
// shared across calls.
std::atomic<uint32_t> lockRetryPauseMicros{300000};

/* How a retry reads the stored descriptor: only to compare it, so without I/O or data key. */
constexpr uint32_t kReadStoredFlags = OPEN_RDONLY | OPEN_LOCK | OPEN_NOIO;

/* What a write of a locked file compares with the stored descriptor: the DDB, and with a record
 * everything else that the record's text holds. */
struct WriteCompare {
  const DDB *ddb;
  // Null when only the DDB counts, as for bytes handed to DescriptorWriteBytes.
  const DescriptorInfo *record;
};

/* What one write works on. */
struct WriteState {
  const char *path;
  // The path's form for log lines, owned by WriteText, which frees it on each way out.
  char *printable;
  FileIODesc file;
  // Stays reset unless Replace opens it, so DropTemp can test it at any time.
  FileIODesc temp;
  // Shared by the opening of the descriptor and of the temporary file: with 5 allowed and 3 used
  // up on the descriptor, Replace has 2 left.
  uint32_t retriesLeft;
};

// The format must take two strings and one integer in this order: the name, the error's text and
// its number.
void LogFailure(const char *format, const char *name, KestorError error) {
  LogInfo(format, name, Kestor_ErrorText(error), static_cast<int32_t>(error));
}

/* The thread's last operating-system error, never success. */
KestorError LastError() {
  return Kestor_FileIOErrorToKestor(FILEIO_ERROR);
}

void Pause() {
  Util_SleepMicros(lockRetryPauseMicros.load(std::memory_order_relaxed));
}

// Two nulls are equal, but a null and an empty string are not.
bool SameString(const char *a, const char *b) {
  return a == nullptr || b == nullptr ? a == b : strcmp(a, b) == 0;
}

// Only the first line of an extent's text counts, as DescriptorExtentTextLength stops at a
// newline; a text with a trailing newline thus equals the same text without one, and a null text
// equals an empty one.
bool SameExtent(const DescriptorExtent &a, const DescriptorExtent &b) {
  size_t length = DescriptorExtentTextLength(a.text);
  return a.type == b.type && a.access == b.access && a.sectors == b.sectors &&
         length == DescriptorExtentTextLength(b.text) &&
         (length == 0 || memcmp(a.text, b.text, length) == 0);
}

// Key safes are compared by their exported text. An export that fails counts as a difference, so
// the write goes ahead; the exported copies are wiped before they are freed.
bool SameKeySafe(const KeySafe *a, const KeySafe *b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  char *textA = nullptr;
  char *textB = nullptr;
  size_t lengthA = 0;
  size_t lengthB = 0;
  bool same = KeySafe_Export(a, &textA, &lengthA) == KEYSAFE_SUCCESS &&
              KeySafe_Export(b, &textB, &lengthB) == KEYSAFE_SUCCESS && lengthA == lengthB &&
              memcmp(textA, textB, lengthA) == 0;
  Util_ZeroFreeString(textA);
  Util_ZeroFreeString(textB);
  return same;
}

// Without a record a matching DDB is enough. With one, all the fields tested below must agree,
// since a missed difference would make the caller drop a change as already stored.
bool StoredMatches(const DescriptorInfo *stored, const WriteCompare &compare) {
  if (!DDB_Equal(stored->ddb, compare.ddb)) {
    return false;
  }
  const DescriptorInfo *record = compare.record;
  if (record == nullptr) {
    return true;
  }
  if (stored->version != record->version || stored->cid != record->cid ||
      stored->parentCid != record->parentCid || stored->createType != record->createType ||
      stored->keyId != record->keyId ||
      !SameString(stored->parentFileNameHint, record->parentFileNameHint) ||
      !SameString(stored->changeTrackPath, record->changeTrackPath) ||
      stored->numExtents != record->numExtents || !SameKeySafe(stored->keySafe, record->keySafe)) {
    return false;
  }
  // The counts are known to be equal here, so one index serves both arrays.
  for (int32_t i = 0; i < record->numExtents; i++) {
    if (!SameExtent(stored->extents[i], record->extents[i])) {
      return false;
    }
  }
  return true;
}

/* Whether the stored descriptor already holds what is to be written. */
bool StoredIsUpToDate(const WriteState &state, const WriteCompare &compare) {
  DescriptorInfo *stored = nullptr;
  KestorError error = DescriptorOpen(state.path, &stored, kReadStoredFlags, nullptr, nullptr,
                                     nullptr, nullptr);
  // A stored descriptor that cannot be read does not fail the write: the answer is false, and the
  // caller tries to open the file again.
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: %s(): Failed to read the descriptor (%s). Will try updating it "
            "anyway: %s(%d)\n",
            "DescriptorWriteFromBuffer", state.printable, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    return false;
  }
  bool same = StoredMatches(stored, compare);
  DescriptorFree(stored);
  if (same) {
    LogInfo("KESTOR-DSCPTR: %s: Descriptor file %s up-to-date. Skip updating it again\n",
            "DescriptorWriteFromBuffer", state.printable);
  }
  return same;
}

// An embeddedOffset of 0 means a descriptor file of its own, without a size limit. Any other value
// requires length <= embeddedSize, which WriteEmbedded relies on when it copies the text into its
// area.
KestorError CheckText(const char *printable, uint64_t embeddedOffset, uint64_t embeddedSize,
                      const char *text, size_t length, bool lines) {
  if (embeddedOffset != 0 && length > embeddedSize) {
    LogInfo("KESTOR-DSCPTR: %s: The new descriptor file is longer than the embedded descriptor "
            "size.\n",
            printable);
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  size_t run = 0;
  for (size_t i = 0; lines && i < length; i++) {
    // Either CR or LF ends a run, so the longest line let through has DESCRIPTOR_MAX_LINE - 1
    // characters, its line end not counted.
    run = text[i] == '\n' || text[i] == '\r' ? 0 : run + 1;
    if (run >= DESCRIPTOR_MAX_LINE) {
      LogInfo("KESTOR-DSCPTR: %s: A line of the new descriptor is %u characters or longer.\n",
              printable, static_cast<uint32_t>(DESCRIPTOR_MAX_LINE));
      return Kestor_ComposeError(KESTOR_INVAL, 0);
    }
  }
  return KESTOR_SUCCESS;
}

/* The descriptor opened for reading and writing. Unless the caller holds the descriptor's lock,
 * the write takes it exclusively, without waiting: the retries below do the waiting. */
FileIOStatus OpenDescriptorFile(WriteState *state, bool lockHeld) {
  FileIOStatus status = FileIO_OpenPath(&state->file, state->path,
                                        FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                        FILEIO_OPEN);
  // When the caller holds the lock, or the settings switch locking off, the plain open is the
  // whole job.
  if (status != FILEIO_SUCCESS || lockHeld || kestorSettings.lockFiles == 0) {
    return status;
  }
  int err = 0;
  state->file.lockTicket = FileLock_Acquire(state->path, false, 0, &err, nullptr);
  if (state->file.lockTicket != nullptr) {
    return FILEIO_SUCCESS;
  }
  // The file was opened before the lock was tried, so it is closed again; otherwise each retry
  // would leave a handle behind.
  FileIO_CloseDesc(&state->file);
  // A null ticket with err 0 means that another holder has the lock, which OpenWithRetries waits
  // for. A real error becomes FILEIO_ERROR and ends that loop at once.
  return err == 0 ? FILEIO_LOCK_FAILED : FILEIO_ERROR;
}

/* Opens the descriptor, retrying while another holder has it locked; *upToDate when the stored
 * descriptor turned out to hold the text already. */
KestorError OpenWithRetries(WriteState *state, const WriteCompare *compare, bool lockHeld,
                            bool *upToDate) {
  // There is one attempt more than the setting says: with 3 retries a locked file is tried 4
  // times, with 0 just once.
  uint32_t total = kestorSettings.descriptorLockRetries;
  state->retriesLeft = total;
  FileIOStatus status = OpenDescriptorFile(state, lockHeld);
  while (status == FILEIO_LOCK_FAILED && state->retriesLeft > 0) {
    LogInfo("KESTOR-DSCPTR: %s: %s: Descriptor file is locked (retries left %u/%d).\n",
            "DescriptorWriteFromBuffer", state->printable, state->retriesLeft,
            static_cast<int32_t>(total));
    state->retriesLeft--;
    // The comparison comes after the pause, because the holder may have stored the same content
    // meanwhile. In that case the file stays closed and nothing is written.
    Pause();
    if (compare != nullptr && StoredIsUpToDate(*state, *compare)) {
      *upToDate = true;
      return KESTOR_SUCCESS;
    }
    status = OpenDescriptorFile(state, lockHeld);
  }
  if (status == FILEIO_SUCCESS) {
    return KESTOR_SUCCESS;
  }
  KestorError error = Kestor_FileIOErrorToKestor(status);
  LogFailure("KESTOR-DSCPTR: %s: Couldn't open descriptor file for writing: %s (%d).\n",
             state->printable, error);
  return error;
}

/* Closes and deletes the temporary file, by name when it is no longer open; a failure is only
 * logged with `format`. */
void DropTemp(WriteState *state, const char *tempName, const char *format) {
  // An open temporary file is removed through its descriptor. tempName covers a swap that failed
  // after closing it; with a null name and nothing open there is nothing to do.
  KestorError error = KESTOR_SUCCESS;
  if (FileIO_DescIsOpen(&state->temp)) {
    FileIOStatus status = FileIO_CloseAndRemove(&state->temp);
    error = Kestor_FileIOErrorToKestor(status);
  } else if (tempName != nullptr && File_RemoveFileIfPresent(tempName) != 0) {
    error = LastError();
  }
  if (error != KESTOR_SUCCESS) {
    LogFailure(format, state->printable, error);
  }
}

/* The text into a temporary file beside the descriptor, moved over it; in place when that
 * fails. */
KestorError Replace(WriteState *state, const char *text, size_t length) {
  FileIOStatus status = FileIO_AtomicTempFile(&state->file, &state->temp);
  while (status == FILEIO_LOCK_FAILED && state->retriesLeft > 0) {
    LogInfo("KESTOR-DSCPTR: %s: Temporary descriptor file is locked (retries left %u).\n",
            state->printable, state->retriesLeft);
    state->retriesLeft--;
    Pause();
    status = FileIO_AtomicTempFile(&state->file, &state->temp);
  }
  // A non-null format marks a failure from here on and names the step that failed. The chain stops
  // at the first one, so status belongs to that step.
  const char *format = nullptr;
  KestorError error = KESTOR_SUCCESS;
  if (status != FILEIO_SUCCESS) {
    format = "KESTOR-DSCPTR: %s: Couldn't open temporary descriptor file for writing: %s (%d).\n";
  } else if ((status = FileIO_WriteAt(&state->temp, text, length, 0)) != FILEIO_SUCCESS) {
    format = "KESTOR-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n";
  } else if ((status = FileIO_FlushToDisk(&state->temp)) != FILEIO_SUCCESS) {
    format = "KESTOR-DSCPTR: Could not commit descriptor \"%s\" after update: %s (%d)\n";
  }
  error = Kestor_FileIOErrorToKestor(status);
  // The name is copied now, since a swap that fails may already have closed the descriptor that
  // holds it.
  char *tempName = FileIO_DescIsOpen(&state->temp) ? Util_MustStrdup(state->temp.fileName)
                                                   : nullptr;
  // The swap is tried only after the new text was written and flushed, so the old descriptor is
  // not given up for a file whose content could still be lost.
  if (format == nullptr && !FileIO_AtomicReplace(&state->temp, &state->file)) {
    format = "KESTOR-DSCPTR: Error while updating descriptor file \"%s\": %s (%d)\n";
    error = LastError();
  }
  if (format == nullptr) {
    free(tempName);
    // After a swap the temporary descriptor may still be open, and it is then closed and removed
    // here.
    if (FileIO_DescIsOpen(&state->temp)) {
      error = Kestor_FileIOErrorToKestor(FileIO_CloseAndRemove(&state->temp));
      if (error != KESTOR_SUCCESS) {
        LogFailure("KESTOR-DSCPTR: Error while closing and unlinking temporary descriptor "
                   "\"%s\": %s (%d)\n",
                   state->printable, error);
      }
    }
    return error;
  }
  LogFailure(format, state->printable, error);
  DropTemp(state, tempName,
           "KESTOR-DSCPTR: Ignoring error while closing and unlinking temporary descriptor "
           "\"%s\": %s (%d)\n");
  free(tempName);
  // The earlier failure is only logged and the in-place rewrite decides the result. A directory in
  // which no second file can be made thus still gets its descriptor updated.
  return DescriptorRewriteInPlace(state->path, &state->file, text, length);
}

/* The whole embedded area: the text, then zeros. */
KestorError WriteEmbedded(WriteState *state, uint64_t offset, uint64_t size, const char *text,
                          size_t length) {
  // CheckText made sure that length <= size. Writing the whole area clears the tail of a longer
  // old text: 700 bytes of text in an area of 10240 are followed by 9540 zeros.
  auto *area = static_cast<char *>(Util_MustCalloc(1, static_cast<size_t>(size)));
  memcpy(area, text, length);
  FileIOStatus status = FileIO_WriteAt(&state->file, area, static_cast<size_t>(size), offset);
  free(area);
  KestorError error = Kestor_FileIOErrorToKestor(status);
  if (error != KESTOR_SUCCESS) {
    LogFailure("KESTOR-DSCPTR: Could not update embedded descriptor in \"%s\": %s (%d)\n",
               state->printable, error);
  }
  return error;
}

/* Undoes a failed write: the temporary file, the open descriptor and a file made here. */
void CleanUp(WriteState *state, bool created) {
  // Failures in here are logged but not returned, so the caller still sees the error that made the
  // write fail.
  DropTemp(state, nullptr,
           "KESTOR-DSCPTR: Additional error while closing and unlinking temporary descriptor "
           "\"%s\": %s (%d)\n");
  if (FileIO_DescIsOpen(&state->file)) {
    KestorError error = Kestor_FileIOErrorToKestor(FileIO_CloseDesc(&state->file));
    if (error != KESTOR_SUCCESS) {
      LogFailure("KESTOR-DSCPTR: Additional error while closing descriptor \"%s\": %s (%d)\n",
                 state->printable, error);
    }
  }
  if (created && File_RemoveFileIfPresent(state->path) != 0) {
    LogFailure("KESTOR-DSCPTR: Additional error while deleting descriptor \"%s\": %s (%d)\n",
               state->printable, LastError());
  }
}

// The parameter compare may be null and matters only while the file is locked. lockHeld promises
// that the caller already has the descriptor's lock, and lines is false for bytes that are not
// text.
KestorError WriteText(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                      const WriteCompare *compare, const char *text, size_t length, bool created,
                      const char *creationHint, bool lockHeld, bool lines) {
  WriteState state = {};
  state.path = path;
  state.printable = KestorPrintablePath(path);
  FileIO_ResetDesc(&state.file);
  FileIO_ResetDesc(&state.temp);
  KestorError error =
      CheckText(state.printable, embeddedOffset, embeddedSize, text, length, lines);
  if (error == KESTOR_SUCCESS && created) {
    /* Made new: an existing file (an embedded descriptor's extent above all) is never replaced
     * by an empty one. */
    error = KestorCreateObjectByPath(path, creationHint, false);
    // A file that was already there is written like any other, and with created cleared a later
    // failure does not delete it.
    if (error == KESTOR_FILEEXISTS) {
      created = false;
      error = KESTOR_SUCCESS;
    } else if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-DSCPTR: %s: %s: Couldn't create descriptor file.\n",
              "DescriptorWriteFromBuffer", state.printable);
      // Neither file is open yet, so this way out does without CleanUp and frees only the
      // printable name.
      free(state.printable);
      return error;
    }
  }
  bool upToDate = false;
  if (error == KESTOR_SUCCESS) {
    error = OpenWithRetries(&state, compare, lockHeld, &upToDate);
  }
  if (error == KESTOR_SUCCESS && !upToDate) {
    error = embeddedOffset != 0
                ? WriteEmbedded(&state, embeddedOffset, embeddedSize, text, length)
                : Replace(&state, text, length);
  }
  // The file is not open when the stored descriptor turned out to be up to date. A failed close
  // counts as a failed write, because data may be lost at that point too.
  if (error == KESTOR_SUCCESS && FileIO_DescIsOpen(&state.file)) {
    error = Kestor_FileIOErrorToKestor(FileIO_CloseDesc(&state.file));
    if (error != KESTOR_SUCCESS) {
      LogFailure("KESTOR-DSCPTR: Error while closing descriptor \"%s\": %s (%d)\n",
                 state.printable, error);
    }
  }
  if (error != KESTOR_SUCCESS) {
    CleanUp(&state, created);
  }
  free(state.printable);
  return error;
}

/* The composed text of a kind-0 record written into its file or embedded area. */
KestorError WriteNormal(DescriptorInfo *info, const WriteCompare *compare, bool created) {
  GrowBuf text;
  GrowBuf_Init(&text);
  KestorError error = DescriptorComposeNormal(info, &text);
  if (error == KESTOR_SUCCESS) {
    // A lock ticket in the record tells WriteText not to ask for a lock that the record already
    // holds.
    error = WriteText(info->fileName, info->embeddedOffset, info->embeddedSize, compare,
                      static_cast<const char *>(text.data), text.size, created, nullptr,
                      info->lockDesc.lockTicket != nullptr, true);
  }
  GrowBuf_Destroy(&text);
  return error;
}

}  // namespace

// One value for the whole process, read anew at each pause. The default of 300000 microseconds
// lets 10 retries wait about 3 seconds.
void DescriptorSetLockRetryPauseMicros(uint32_t micros) {
  lockRetryPauseMicros.store(micros, std::memory_order_relaxed);
}

// For lines of text from a caller that does not hold the descriptor's lock; the lock is taken
// during the write. DescriptorWriteBytes offers both choices.
KestorError DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset,
                                      uint64_t embeddedSize, const DDB *compareDDB,
                                      const char *text, size_t length, bool created,
                                      const char *creationHint) {
  return DescriptorWriteBytes(path, embeddedOffset, embeddedSize, compareDDB, text, length,
                              created, creationHint, false, true);
}

// A null compareDDB writes without any comparison. A given one is compared alone, as there is no
// record to check the rest of the stored descriptor against.
KestorError DescriptorWriteBytes(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 const DDB *compareDDB, const void *bytes, size_t length,
                                 bool created, const char *creationHint, bool lockHeld,
                                 bool lines) {
  WriteCompare compare = {compareDDB, nullptr};
  return WriteText(path, embeddedOffset, embeddedSize, compareDDB != nullptr ? &compare : nullptr,
                   static_cast<const char *>(bytes), length, created, creationHint, lockHeld,
                   lines);
}

// Overwrites an open descriptor without a second file, in an order that depends on the old length.
// Text of 700 bytes over 500: extend to 700, flush, write, flush. Text of 700 bytes over 900:
// write 701 bytes with the NUL, flush, cut to 700, flush. The file stays open for the caller to
// close.
KestorError DescriptorRewriteInPlace(const char *path, FileIODesc *file, const char *text,
                                     size_t length) {
  char *printable = KestorPrintablePath(path);
  int64_t current = FileIO_LengthOf(file);
  const char *format = nullptr;
  KestorError error = KESTOR_SUCCESS;
  FileIOStatus status = FILEIO_SUCCESS;
  // The space is claimed and committed first, so that a full disk shows itself while the old text
  // is still whole.
  if (current > 0 && static_cast<uint64_t>(current) < length) {
    if (!FileIO_SetLength(file, length)) {
      format = "KESTOR-DSCPTR: Could not extend descriptor \"%s\": %s (%d)\n";
      error = LastError();
    } else if ((status = FileIO_FlushToDisk(file)) != FILEIO_SUCCESS) {
      format = "KESTOR-DSCPTR: Could not commit descriptor \"%s\" after extend: %s (%d)\n";
      error = Kestor_FileIOErrorToKestor(status);
    }
  }
  // Here current is still the length from before the extension, so a file that was just extended
  // takes this branch too. An unknown length (negative) goes to the other branch, which works for
  // any old length.
  if (format == nullptr && current >= 0 && static_cast<uint64_t>(current) <= length) {
    if ((status = FileIO_WriteAt(file, text, length, 0)) != FILEIO_SUCCESS) {
      format = "KESTOR-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n";
      error = Kestor_FileIOErrorToKestor(status);
    }
  } else if (format == nullptr) {
    /* The NUL ends the text for a reader until the truncation drops the old tail. */
    auto *terminated = static_cast<char *>(Util_MustMalloc(length + 1));
    memcpy(terminated, text, length);
    terminated[length] = '\0';
    // The flush after this write keeps the truncation from being committed ahead of the new text.
    status = FileIO_WriteAt(file, terminated, length + 1, 0);
    free(terminated);
    if (status != FILEIO_SUCCESS) {
      format = "KESTOR-DSCPTR: Could not update descriptor \"%s\": %s (%d)\n";
      error = Kestor_FileIOErrorToKestor(status);
    } else if ((status = FileIO_FlushToDisk(file)) != FILEIO_SUCCESS) {
      format = "KESTOR-DSCPTR: Could not commit descriptor \"%s\" after write: %s (%d)\n";
      error = Kestor_FileIOErrorToKestor(status);
    } else if (!FileIO_SetLength(file, length)) {
      format = "KESTOR-DSCPTR: Could not truncate descriptor \"%s\" after write: %s (%d)\n";
      error = LastError();
    }
  }
  // Commits the last write or the new length; skipped once a step has failed.
  if (format == nullptr && (status = FileIO_FlushToDisk(file)) != FILEIO_SUCCESS) {
    format = "KESTOR-DSCPTR: Could not commit descriptor \"%s\" after update: %s (%d)\n";
    error = Kestor_FileIOErrorToKestor(status);
  }
  if (format != nullptr) {
    LogFailure(format, printable, error);
  }
  free(printable);
  return error;
}

// Writes a changed record in the way its kind needs. On failure dirty stays set, so a later call
// tries again. The extents are used by the sparse and ZRFS legacy kinds and by plug-ins, and may
// be null for a plug-in.
KestorError DescriptorWriteInt(DescriptorInfo *info, ExtentHeader *extents, bool created,
                               bool compare) {
  if (!info->dirty) {
    return KESTOR_SUCCESS;
  }
  // Has to come before the text is composed and before any comparison, since StoredMatches also
  // compares the version.
  KestorError error = DescriptorUpdateVersion(info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("%s: Failed to update the descriptor version of '%s', %s.\n", "DescriptorWriteInt",
            info->printableName, Kestor_ErrorText(error));
    return error;
  }
  WriteCompare record = {info->ddb, info};
  switch (info->kind) {
    case DESCRIPTOR_KIND_NORMAL:
      error = WriteNormal(info, compare ? &record : nullptr, created);
      break;
    case DESCRIPTOR_KIND_LEGACY_PLAIN:
      error = DescriptorWriteLegacy(info, compare);
      break;
    case DESCRIPTOR_KIND_LEGACY_SPARSE:
    case DESCRIPTOR_KIND_LEGACY_ZRFS:
    case DESCRIPTOR_KIND_LEGACY_ZRFS_SPARSE:
    case DESCRIPTOR_KIND_LEGACY_ZRFS_RDM:
      error = DescriptorSetLegacyInfo(info, extents);
      break;
    case DESCRIPTOR_KIND_SEALED:
      error = DescriptorWriteEncrypted(info, created, compare);
      break;
    case DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR:
      error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
      break;
    // These kinds have no text to write here: the call succeeds and clears dirty.
    case DESCRIPTOR_KIND_VPC_SPARSE:
    case DESCRIPTOR_KIND_VPC_FLAT:
    case DESCRIPTOR_KIND_NETWORK:
    case DESCRIPTOR_KIND_PARALLELS_SPARSE:
    case DESCRIPTOR_KIND_PARALLELS_FLAT:
    case DESCRIPTOR_KIND_PARALLELS_BUNDLE:
      break;
    case DESCRIPTOR_KIND_PLUGIN:
      /* The plug-in keeps the disk's adapter type and geometry. */
      if (extents != nullptr) {
        error = PluginUri_SetGeometry(PluginExtent_GetUri(extents), info->ddb);
      }
      break;
    default:
      /* A VHDX record has no text to write; its extents refuse writes, so the change can only
       * be refused, the file left as it is. */
      LogInfo("KESTOR-DSCPTR: %s: No writer for a descriptor of kind %d.\n", info->printableName,
              info->kind);
      error = Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
      break;
  }
  if (error == KESTOR_SUCCESS) {
    info->dirty = false;
  }
  return error;
}

// The comparison is made only after waiting for a locked file, so a file that opens at the first
// attempt is rewritten without being read.
KestorError DescriptorWrite(DescriptorInfo *info, ExtentHeader *extents) {
  return DescriptorWriteInt(info, extents, false, true);
}

// This leaves out the comparison with the stored descriptor, not the dirty test: a record without
// changes is still not written.
KestorError DescriptorWriteForce(DescriptorInfo *info, ExtentHeader *extents, bool created) {
  return DescriptorWriteInt(info, extents, created, false);
}

// Goes straight to composing and writing the text; the dirty flag, the version update and the
// choice by kind in DescriptorWriteInt are all passed over.
KestorError DescriptorWriteNew(DescriptorInfo *info) {
  return WriteNormal(info, nullptr, true);
}

// Composes, seals if a ring is given, and writes the descriptor of a new disk. With a ring the
// stored bytes are the sealed blob instead of the text. *created comes from the composer and is
// cleared when the file is deleted again after a failure.
KestorError DescriptorCreate(const DiskLinkCreateParam *params, CryptoDataKey *dataKey,
                             const char *changeTrackPath, const KeySafeUserRing *ring,
                             bool objectExtents, bool *created) {
  GrowBuf text;
  GrowBuf_Init(&text);
  uint64_t offset = 0;
  uint64_t size = 0;
  char *path = nullptr;
  KestorError error = DescriptorComposeFromCreateParam(params, dataKey, changeTrackPath,
                                                       objectExtents, &text, &offset, &size, &path,
                                                       created);
  // Success with a null path means that there is no separate descriptor to write.
  if (error != KESTOR_SUCCESS || path == nullptr) {
    GrowBuf_Destroy(&text);
    return error;
  }
  const void *bytes = text.data;
  size_t length = text.size;
  uint8_t *blob = nullptr;
  size_t blobLength = 0;
  if (ring != nullptr) {
    error = DescriptorSealNewText(ring, static_cast<const char *>(text.data), text.size, &blob,
                                  &blobLength);
    bytes = blob;
    length = blobLength;
  }
  // The created argument is false because making the file was the composer's part, reported in
  // *created. The last argument exempts a sealed blob from the line check, while its fit in an
  // embedded area is still tested.
  if (error == KESTOR_SUCCESS) {
    error = DescriptorWriteBytes(path, offset, size, nullptr, bytes, length, false, path, false,
                                 ring == nullptr);
  }
  // With *created false the file was there before this call, perhaps as an extent with an embedded
  // descriptor, and it is kept.
  if (error != KESTOR_SUCCESS && *created) {
    File_RemoveFileIfPresent(path);
    *created = false;
  }
  Crypto_ZeroFree(blob, blobLength);
  // The plain text is wiped before it is freed, as it may be the readable form of what was just
  // sealed.
  if (text.data != nullptr) {
    Util_Zero(text.data, text.size);
  }
  GrowBuf_Destroy(&text);
  free(path);
  return error;
}
