/*
 * The disk NFC file types: open (creating the target first on the write side), the metadata
 * block of disk-database entries, run-length data blocks read and written through a buffer of
 * 512 sectors, delta records of a child's allocated chunks, positioned I/O, and the slots that
 * delete, clone, create and describe disks. Composite errors carry the disk library's error
 * above NFC_KESTOR_ERROR.
 */
#include "nfcKestor/nfcFileDsk.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "misc/bitVector.h"
#include "misc/util.h"
#include "nfcKestor/kestorWrap.h"
#include "nfcKestor/nfcKestor.h"
#include "nfcKestor/nfcKestorInt.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// The stream buffer takes 512 * 512 = 262144 bytes. FreeHandle passes the same product as the
// allocation in the open, so both must change together.
constexpr uint32_t kBufferSectors = 512;
constexpr uint32_t kSector = 512;
constexpr uint32_t kDefaultOpenFlags = 0x20A;
constexpr uint32_t kKeepFiltersOpenFlag = 0x80000;
// Content IDs have 32 bits but are kept in 64, so this value cannot equal one that was read or
// received.
constexpr uint64_t kUnknownCid = ~0ull;
// Four bytes of magic, then four bytes of block kind.
constexpr size_t kBlockHeader = 8;
// Four bytes of magic, a 16-bit word with count and data flag, then two zero bytes. Only data runs
// have sectors behind the header.
constexpr size_t kRunHeader = 8;
// Magic, key length and value length, four bytes each; the key and the value follow without
// padding, so the next entry can start at any byte.
constexpr size_t kEntryHeader = 12;
// Magic and four zero bytes, then the start sector and the sector count in eight bytes each.
constexpr size_t kDeltaHeader = 24;
// Serves two ends: how long one read call goes on filling its block, and how much time passes
// between two progress reports of a write.
constexpr auto kCallBudget = std::chrono::seconds(15);
/* The most bits of one allocation map that a delta read asks for. */
constexpr uint64_t kDeltaMapBits = 33554432;
constexpr uint32_t kSparseGrain = 128;
constexpr uint32_t kOnDemand = 1;

using Clock = std::chrono::steady_clock;

// The state behind the opaque handle of both disk types. Positions and counts are in sectors, not
// bytes. While reading, the stream stands at bufferStart + used; while writing, used stays 0 and
// the stream stands at bufferStart + held. Delta streams transfer straight from or to the caller's
// block, so they leave held and used at 0 and move bufferStart alone.
struct NfcFileDsk {
  KestorHandle *disk;
  // Owned. It is kept for opening the disk again under a received key and for the last step of a
  // raw-device mapping clone, both of which work by path.
  char *name;
  bool writeSide;
  uint32_t flags;     /* the open flag word's low half */
  uint64_t capacity;  /* sectors */
  bool delta;         /* the delta disk type */
  uint64_t cid;       /* kUnknownCid when not read */
  uint64_t parentCid; /* read by the delta type's open */
  uint64_t sourceCid;
  uint64_t sourceParentCid;
  uint32_t openFlags;     /* the disk library's */
  KeySafeUserRing *ring; /* of the open's password, for the disk's lifetime; NULL for none */
  uint32_t sourceKeyId;   /* 0: none received */
  char *sourceKeySafe;  /* received in the metadata */
  // Set by a failure and not cleared by a later success. After the disk is gone it is also the
  // result that the close reports.
  KestorError lastError;
  uint8_t *buffer;      /* kBufferSectors sectors */
  uint64_t bufferStart; /* the disk sector of the buffer's first sector; the delta cursor */
  uint32_t held;        /* sectors in the buffer */
  uint32_t used;        /* of them, those already encoded (read) */
  // Judged by the kind of run received, not by content: a data run that happens to hold zeros
  // clears it as well. FlushBuffer sets it again for the next fill.
  bool bufferAllZero;   /* no data run reached the held sectors */
  // NfcFileDskRead branches on this, which makes the metadata the first block of a read stream and
  // lets a failed metadata read be repeated.
  bool metadataDone;
  bool created;        /* the write side made the disk */
  bool skipZeroWrites; /* a created disk reads zero where nothing was written */
  /* Delta reads: the chunk (sectors) and the cached map of the top link's chunks from
   * mapStart (NULL when none is cached). */
  uint64_t chunkSize;
  // One bit per chunk of chunkSize sectors, bit 0 being the chunk at mapStart. It has to be
  // dropped whenever chunkSize changes, as its bits would then name other sectors.
  BitVector *map;
  uint64_t mapStart;
};

NfcFileDsk *DskOf(void *handle) {
  return static_cast<NfcFileDsk *>(handle);
}

// Shifts the disk library's error up by 8 bits and puts the NFC code in the low byte; an error of
// 13 becomes (13 << 8) | NFC_KESTOR_ERROR. The widening comes before the shift, so the error's top
// bits survive. NfcFileDskErrorText undoes this, so the two must agree on the 8 bits.
uint64_t Composite(KestorError error) {
  if (Nfc_Kestor_IsSuccess(error)) {
    return NFC_SUCCESS;
  }
  return (static_cast<uint64_t>(error) << 8) | NFC_KESTOR_ERROR;
}

// Gives a failure in both forms: the composite error through out and the mapped NFC code as the
// result. A null dsk is for callers that have no handle yet or have just freed it; for them
// nothing is remembered.
NfcErr Fail(NfcFileDsk *dsk, KestorError error, uint64_t *out) {
  if (dsk != nullptr) {
    dsk->lastError = error;
  }
  NfcFileSetError(out, Composite(error));
  return NfcFileDsk_KestorToNfc(error);
}

// Copies bytes because headers sit at unaligned offsets behind text of any length. The value goes
// out in the machine's own byte order, and Get32 reads it back the same way.
void Put32(uint8_t *at, uint32_t value) {
  memcpy(at, &value, 4);
}

uint32_t Get32(const uint8_t *at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

void PutBlockHeader(uint8_t *at, uint32_t kind) {
  Put32(at, NFC_DSK_BLOCK_MAGIC);
  Put32(at + 4, kind);
}

bool SectorIsZero(const uint8_t *sector) {
  static const uint8_t kZero[kSector] = {};
  return memcmp(sector, kZero, kSector) == 0;
}

// Releases what the handle owns but does not close the disk. An open disk has to be closed first,
// because it was opened with the ring that is destroyed here. Open failures also end here with
// members that are still null from the zeroed allocation.
void FreeHandle(NfcFileDsk *dsk) {
  NfcFreeStreamBuffer(dsk->buffer, kBufferSectors * kSector);
  BitVector_Free(dsk->map);
  KeySafeUserRing_Destroy(dsk->ring);
  free(dsk->sourceKeySafe);
  free(dsk->name);
  free(dsk);
}

// A taken name can come back in three classes of error, so all three are tested. The create loop
// relies on this to tell a name worth replacing from a failure that another name would not cure.
bool Exists(KestorError error) {
  return Nfc_Kestor_FileIOError(error) == 3 || Nfc_Kestor_SystemError(error) == 17 ||
         Nfc_Kestor_ErrorCode(error) == KESTOR_FILEEXISTS;
}

/* `name` with "_<counter>" before its extension. */
char *NumberedName(const char *name, uint32_t counter) {
  const char *separator = strrchr(name, '\\');
  const char *dot = strrchr(name, '.');
  // A dot counts as the extension's start only behind the last backslash. "d:\vm\disk.ext" with
  // counter 2 has a stem of 10 characters and gives "d:\vm\disk_2.ext"; in "d:\a.b\disk" the dot
  // belongs to the directory, so the number goes to the end.
  size_t stem = dot != nullptr && (separator == nullptr || dot > separator)
                    ? static_cast<size_t>(dot - name)
                    : strlen(name);
  return Str_AllocFormatOrPanic(nullptr, "%.*s_%d%s", static_cast<int32_t>(stem), name,
                                static_cast<int32_t>(counter), name + stem);
}

/* Makes the target of a copy, under another name when the request allows one: the name used
 * goes to *used. */
NfcErr NfcFileDskCreateFile(const char *name, const NfcFileOpenParams *params, char **used,
                            uint64_t *error) {
  // The old file goes before the create. If it cannot be removed, the call ends here with that
  // error and no other name is tried, even when the flags would allow one.
  if ((params->flags & NFC_CONV_OVERWRITE) != 0 && File_PathExists(name)) {
    NfcLog_Info("Overwrite flag is set, deleting existing file %s\n", name);
    KestorError removed = Nfc_Kestor_Unlink(name, nullptr);
    if (!Nfc_Kestor_IsSuccess(removed)) {
      NfcLog_Error("Failed to delete the existing file %s\n", name);
      return Fail(nullptr, removed, error);
    }
  }
  char *candidate = Util_MustStrdup(name);
  bool renamed = false;
  KestorError result = Nfc_Kestor_Create(params, candidate);
  // Each further name is built from the given name, not from the last candidate, so the tries run
  // disk_1, disk_2 and not disk_1_2. The loop ends with a success or with an error other than a
  // taken name, and does not start unless the flags allow a new name.
  for (uint32_t counter = 1;
       !Nfc_Kestor_IsSuccess(result) && Exists(result) && (params->flags & NFC_CONV_NEW_NAME) != 0;
       counter++) {
    free(candidate);
    candidate = NumberedName(name, counter);
    renamed = true;
    result = Nfc_Kestor_Create(params, candidate);
  }
  if (Nfc_Kestor_IsSuccess(result)) {
    *used = candidate;
    return NFC_SUCCESS;
  }
  if (Exists(result) &&
      (params->flags & (NFC_CONV_OVERWRITE | NFC_CONV_NEW_NAME)) == NFC_CONV_OVERWRITE) {
    NfcLog_Error("Failed to create the file with overwrite flag set.");
  }
  // Logged before the free below, as the message names the candidate that failed last.
  NfcLog_Error("Failed to create disk %s: %s (%d).\n", candidate, Nfc_Kestor_GetErrorText(result),
               static_cast<int32_t>(result));
  free(candidate);
  NfcErr mapped = Fail(nullptr, result, error);
  // Once another name was tried, the result is NFC_WOULD_OVERWRITE whatever the last create failed
  // with; the real cause is then found in *error alone.
  return renamed ? NFC_WOULD_OVERWRITE : mapped;
}

/* A decimal text that uses the whole text. */
bool ScanDecimal(const char *text, uint32_t *value) {
  char *end = nullptr;
  uint32_t parsed = WinCrt_strtoul(text, &end, 10);
  // The first test refuses text without digits, the second refuses anything behind the number:
  // "128" gives 128, "128k" fails. On failure *value keeps what it had, and WriteMetaDataEntry
  // counts on that.
  if (end == text || *end != '\0') {
    return false;
  }
  *value = parsed;
  return true;
}

// Works through a chain of steps in which the first error makes the later ones fall through to one
// cleanup. On success the caller gets the handle, on the write side also an owned copy of the name
// really used, and params->grainSize is filled in for the creation of a target. On failure *handle
// is not set.
NfcErr NfcFileDskOpen(const char *given, NfcFileOpenParams *params, void **handle,
                      char **storedName, uint64_t *error) {
  static const char kFn[] = "NfcFileDskOpen";
  char *created = nullptr;
  // A write-side request with size 0 makes no disk and opens the existing one under the given
  // name.
  if (params->writeSide && params->size != 0) {
    NfcErr made = NfcFileDskCreateFile(given, params, &created, error);
    if (made != NFC_SUCCESS) {
      return made;
    }
  }
  // An alias without ownership. The created string is freed separately on the early failures; once
  // dsk->name holds it, FreeHandle releases it, and name must not be used after that.
  const char *name = created != nullptr ? created : given;
  // A caller's openArg replaces the defaults as a whole, including OPEN_BUFFERED. The read-only,
  // no-I/O and filter bits below are added to either choice.
  uint32_t openFlags = params->openArg != nullptr ? *static_cast<const uint32_t *>(params->openArg)
                                                  : kDefaultOpenFlags | OPEN_BUFFERED;
  openFlags |= params->writeSide ? 0 : OPEN_RDONLY;
  openFlags |= params->noIO ? OPEN_NOIO : 0;
  openFlags |= (params->flags & NFC_CONV_KEEP_FILTERS) != 0 ? kKeepFiltersOpenFlag : 0;
  auto *dsk = static_cast<NfcFileDsk *>(Util_MustCalloc(1, sizeof(NfcFileDsk)));
  dsk->writeSide = params->writeSide;
  dsk->flags = static_cast<uint32_t>(params->flags);
  // The zeroed allocation would leave 0 here, which is a possible content ID, so the members are
  // set to the value that stands for none.
  dsk->cid = dsk->parentCid = dsk->sourceCid = dsk->sourceParentCid = kUnknownCid;
  dsk->bufferAllZero = true;
  dsk->openFlags = openFlags;
  // Failing to make the ring and failing to add the password are both reported as NFC_NO_MEMORY.
  // The disk is not open yet, so there is nothing to close.
  if (params->password != nullptr &&
      (KeySafeUserRing_Create(&dsk->ring) != KEYSAFE_SUCCESS ||
       KeySafeUserRing_AddPassword(dsk->ring, params->password, "AES-128") != KEYSAFE_SUCCESS)) {
    FreeHandle(dsk);
    free(created);
    NfcFileSetError(error, NFC_NO_MEMORY);
    return NFC_NO_MEMORY;
  }
  // The ring travels as a plain integer, 0 when there is no password. The handle goes on owning it
  // for as long as the disk is open.
  KestorError result =
      Nfc_Kestor_Open(name, openFlags, reinterpret_cast<uint64_t>(dsk->ring), &dsk->disk);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to open '%s': %s (%d).\n", kFn, name, Nfc_Kestor_GetErrorText(result),
                 static_cast<int32_t>(result));
    // dsk->name is not set yet, so FreeHandle does not release the created name and it needs its
    // own free. Fail then gets a null handle because this one no longer exists.
    FreeHandle(dsk);
    free(created);
    return Fail(nullptr, result, error);
  }
  dsk->name = created != nullptr ? created : Util_MustStrdup(name);
  dsk->created = created != nullptr;
  /* A new disk reads zero where nothing was written, unless it was made eagerly zeroed. */
  dsk->skipZeroWrites = dsk->created && ((params->flags & NFC_CONV_PREALLOCATED) == 0 ||
                                         (params->flags & NFC_CONV_THIN) != 0);
  // The info is fetched only to learn whether the disk has a cipher. If that fails, the error
  // stays in result and the steps below are passed over.
  KestorInfo *info = nullptr;
  result = Nfc_Kestor_GetInfo(dsk->disk, &info);
  bool encrypted = Nfc_Kestor_IsSuccess(result) && info->cipher != nullptr;
  Nfc_Kestor_FreeInfo(info);
  // An encrypted disk is refused unless the caller allows it or opens without I/O. The refusal is
  // put into result, so it takes the common cleanup below.
  if (encrypted && !params->allowEncrypted && !params->noIO) {
    NfcLog_Error(
        "%s: Failing illegal open of encrypted disk '%s' (probably because the network "
        "connection is not SSL).\n",
        kFn, name);
    result = Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
  }
  if (Nfc_Kestor_IsSuccess(result)) {
    result = Nfc_Kestor_GetCapacity(dsk->disk, &dsk->capacity, nullptr);
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("%s: Failed to get size info for disk '%s': %s (%d).\n", kFn, name,
                   Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    }
  }
  uint32_t cid = 0;
  // Only the read side needs the disk's own content ID, to send it with the metadata. On the write
  // side cid stays unknown, and the ID to set comes from the stream.
  if (Nfc_Kestor_IsSuccess(result) && !params->writeSide) {
    result = Nfc_Kestor_GetContentID(dsk->disk, &cid);
    if (Nfc_Kestor_IsSuccess(result)) {
      dsk->cid = cid;
    } else {
      NfcLog_Error("%s: Failed to get content ID for disk '%s': %s (%d)\n", kFn, name,
                   Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    }
  }
  if (Nfc_Kestor_IsSuccess(result)) {
    dsk->buffer = static_cast<uint8_t *>(NfcAllocStreamBuffer(kBufferSectors * kSector, nullptr));
    if (dsk->buffer == nullptr) {
      Nfc_Kestor_Close(dsk->disk);
      FreeHandle(dsk);
      NfcFileSetError(error, NFC_NO_MEMORY);
      return NFC_NO_MEMORY;
    }
  }
  // Close before free, because the open disk still refers to the ring that FreeHandle destroys.
  if (!Nfc_Kestor_IsSuccess(result)) {
    Nfc_Kestor_Close(dsk->disk);
    FreeHandle(dsk);
    return Fail(nullptr, result, error);
  }
  NfcLog_Info("%s: Succesfully opened disk %s, capacity = %I64u\n", kFn, name, dsk->capacity);
  /* The copy engine creates a target in the source's grains. */
  char *grain = nullptr;
  // A missing or unreadable grain does not fail the open. An entry of "128" gives a grainSize of
  // 128; without an entry, or with one that is not wholly a number, it becomes 0.
  KestorError got = Nfc_Kestor_DBGet(dsk->disk, "grain", &grain);
  if (!Nfc_Kestor_IsSuccess(got)) {
    NfcLog_Error("%s: Failed to get grain size for disk '%s': %s (%d)\n", kFn, name,
                 Nfc_Kestor_GetErrorText(got), static_cast<int32_t>(got));
  }
  if (grain == nullptr || !ScanDecimal(grain, &params->grainSize)) {
    params->grainSize = 0;
  }
  free(grain);
  // Returned because the name may differ from the one asked for when the create had to number it.
  // The read side gets null.
  if (storedName != nullptr) {
    *storedName = params->writeSide ? Util_MustStrdup(name) : nullptr;
  }
  *handle = dsk;
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

// Declared ahead because the delta open below has to close a disk it opened but cannot use.
NfcErr NfcFileDskClose(void *handle, uint64_t *error);

/* The disk open, then the parent's content ID, which the delta stream carries, and the chunk of
 * the child's own link in which its allocation is read. */
NfcErr NfcFileDeltaDskOpen(const char *name, NfcFileOpenParams *params, void **handle,
                           char **storedName, uint64_t *error) {
  static const char kFn[] = "NfcFileDeltaDskOpen";
  NfcErr result = NfcFileDskOpen(name, params, handle, storedName, error);
  if (result != NFC_SUCCESS) {
    return result;
  }
  NfcFileDsk *dsk = DskOf(*handle);
  // Set after the shared open succeeded; NfcFileDskRead and NfcFileDskWrite choose the delta
  // format by it.
  dsk->delta = true;
  uint32_t parentCid = 0;
  KestorError got = Nfc_Kestor_GetParentContentID(dsk->disk, &parentCid);
  if (!Nfc_Kestor_IsSuccess(got)) {
    NfcLog_Error("%s: Failed to get parent content ID for disk '%s': %s (%d)\n", kFn, name,
                 Nfc_Kestor_GetErrorText(got), static_cast<int32_t>(got));
  } else {
    dsk->parentCid = parentCid;
    // The link arguments 0 and 1 are the same as in DeltaMap. They must stay alike, or the chunk
    // size would belong to other links than the map.
    got = Nfc_Kestor_GetChunkSize(dsk->disk, 0, 1, &dsk->chunkSize);
    if (!Nfc_Kestor_IsSuccess(got)) {
      NfcLog_Error("%s: Failed to get chunk size for disk '%s': %s (%d)\n", kFn, name,
                   Nfc_Kestor_GetErrorText(got), static_cast<int32_t>(got));
    }
  }
  if (!Nfc_Kestor_IsSuccess(got)) {
    // The close releases dsk, so the error to report was kept in got. The handle and the stored
    // name are taken back as well, leaving the caller of a failed open nothing to release.
    NfcFileDskClose(dsk, nullptr);
    *handle = nullptr;
    if (storedName != nullptr) {
      free(*storedName);
      *storedName = nullptr;
    }
    return Fail(nullptr, got, error);
  }
  NfcLog_Info("%s: ParentCID is %x, Chunk size is %I64u\n", kFn, parentCid, dsk->chunkSize);
  return NFC_SUCCESS;
}

/* Writes the buffer's held sectors at its start and empties it. */
bool FlushBuffer(NfcFileDsk *dsk) {
  // An empty buffer counts as written, so the close and the zero skipping can call this without a
  // test of their own.
  if (dsk->held == 0) {
    return true;
  }
  bool zero = dsk->bufferAllZero;
  dsk->bufferAllZero = true;
  // On a created thin target a buffer that received no data run is not written, which leaves its
  // sectors unallocated. The cursor still moves on, or later sectors would land too low on the
  // disk.
  if (zero && dsk->created && (dsk->flags & NFC_CONV_THIN) != 0) {
    dsk->bufferStart += dsk->held;
    dsk->held = 0;
    return true;
  }
  NfcLog_Debug("Writing %d sectors, @ %I64d\n", static_cast<int32_t>(dsk->held),
               static_cast<int64_t>(dsk->bufferStart));
  // With no callback given, the result of the write is the return value. After 512 sectors written
  // at 1024 the next fill starts at 1536.
  KestorError result =
      Nfc_Kestor_Write(dsk->disk, dsk->bufferStart, dsk->held, dsk->buffer, nullptr, nullptr);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("Write failed curSector = %I64d, numSectors = %d :%s (%d)\n",
                 static_cast<int64_t>(dsk->bufferStart), static_cast<int32_t>(dsk->held),
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    dsk->lastError = result;
    return false;
  }
  dsk->bufferStart += dsk->held;
  dsk->held = 0;
  return true;
}

// The handle is gone afterwards whatever is returned. The steps run in a fixed order: last
// sectors, content ID, close of the disk, release of the ring and buffers; the first error among
// them is the one reported.
NfcErr NfcFileDskClose(void *handle, uint64_t *error) {
  static const char kFn[] = "NfcFileDskClose";
  NfcFileDsk *dsk = DskOf(handle);
  if (dsk->disk == nullptr) {
    /* Closed by a raw-device mapping clone, or lost when a reopen under a new key failed. */
    KestorError lost = dsk->lastError;
    FreeHandle(dsk);
    NfcFileSetError(error, Composite(lost));
    return Nfc_Kestor_ToNfcError(Nfc_Kestor_ErrorCode(lost));
  }
  /* Sectors a stream ended on without filling the buffer are the disk's too. */
  bool flushed = !dsk->writeSide || FlushBuffer(dsk);
  KestorError result = flushed ? KESTOR_SUCCESS : dsk->lastError;
  // The source's content ID says that the data is the same, so it is set after the last flush
  // succeeded, and only on a disk that this handle created.
  if (dsk->created && dsk->sourceCid != kUnknownCid && Nfc_Kestor_IsSuccess(result)) {
    result = Nfc_Kestor_SetContentID(dsk->disk, static_cast<uint32_t>(dsk->sourceCid));
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("Failed to set disk content ID\n");
    }
  }
  // A different parent is logged and does not change the result of the close.
  if (dsk->sourceParentCid != kUnknownCid) {
    uint32_t parentCid = 0;
    KestorError got = Nfc_Kestor_GetParentContentID(dsk->disk, &parentCid);
    if (!Nfc_Kestor_IsSuccess(got)) {
      NfcLog_Error("%s: Failed to get disk parent content ID\n", kFn);
    } else if (parentCid != dsk->sourceParentCid) {
      NfcLog_Info("%s: Parent CID mismatch.\n", kFn);
    }
  }
  // The disk is closed after an earlier failure too; the close's own error counts only when
  // nothing failed before it.
  KestorError closed = Nfc_Kestor_Close(dsk->disk);
  if (Nfc_Kestor_IsSuccess(result)) {
    result = closed;
  }
  FreeHandle(dsk);
  NfcFileSetError(error, Composite(result));
  return Nfc_Kestor_ToNfcError(Nfc_Kestor_ErrorCode(result));
}

/* Appends one metadata entry when it fits. */
bool PutEntry(uint8_t *buffer, size_t size, size_t *at, const char *key, const char *value) {
  // Lengths include the terminating NUL, and a null pointer counts 0. Key "grain" with value "128"
  // gives 6 and 4, so the entry takes 12 + 10 = 22 bytes; two null pointers give the bare header
  // that ends the block.
  uint32_t keyLength = key != nullptr ? static_cast<uint32_t>(strlen(key) + 1) : 0;
  uint32_t valueLength = value != nullptr ? static_cast<uint32_t>(strlen(value) + 1) : 0;
  // The subtraction cannot wrap: *at starts at 8 in a buffer of at least 8 bytes and moves on only
  // after this test has passed.
  if (size - *at < kEntryHeader + keyLength + valueLength) {
    return false;
  }
  uint8_t *entry = buffer + *at;
  Put32(entry, NFC_DSK_ENTRY_MAGIC);
  Put32(entry + 4, keyLength);
  Put32(entry + 8, valueLength);
  if (keyLength != 0) {
    memcpy(entry + kEntryHeader, key, keyLength);
  }
  if (valueLength != 0) {
    memcpy(entry + kEntryHeader + keyLength, value, valueLength);
  }
  *at += kEntryHeader + keyLength + valueLength;
  return true;
}

/* Keys that a read leaves out: the stream's own, the grain, and unless the filters and keys are
 * kept, the filters' and sidecars' keys. */
bool SkippedOnRead(const NfcFileDsk *dsk, const char *key) {
  static const char *const kFilterKeys[] = {"KMFilters", "iofilters.copy", "iofilters.dirty",
                                            "sidecars"};
  // The metadata read appends this key itself from the open disk, so an entry stored in the
  // database would send it twice.
  if (strcmp(key, "nfcSourceCID") == 0) {
    return true;
  }
  // Tested before the filter flag, so the grain is left out even when filters and keys are kept.
  if (strcmp(key, "grain") == 0) {
    NfcLog_Debug("%s: skipping over DDB grain entry\n", "NfcFileDskReadMetaData");
    return true;
  }
  if ((dsk->flags & NFC_CONV_KEEP_FILTERS) != 0) {
    return false;
  }
  for (const char *filterKey : kFilterKeys) {
    if (strcmp(key, filterKey) == 0) {
      NfcLog_Debug("%s: skipping over DDB %s entry\n", "NfcFileDskReadMetaData", key);
      return true;
    }
  }
  return false;
}

/* Appends the disk-database entries; false when one does not fit or cannot be read. */
bool PutDBEntries(NfcFileDsk *dsk, uint8_t *buffer, size_t size, size_t *at) {
  static const char kFn[] = "NfcFileDskReadMetaData";
  char **keys = Nfc_Kestor_DBListKeys(dsk->disk);
  // A list that cannot be made is logged and the block goes on without database entries; only an
  // entry that cannot be read or does not fit fails the call.
  if (keys == nullptr) {
    NfcLog_Error("%s: Failed to get and DD entries\n", kFn);
    return true;
  }
  bool fits = true;
  for (char **key = keys; *key != nullptr; key++) {
    // After a failure the loop still runs to its end, because it also frees the remaining key
    // strings; fits merely stops the work on them.
    if (fits && !SkippedOnRead(dsk, *key)) {
      char *value = nullptr;
      KestorError got = Nfc_Kestor_DBGet(dsk->disk, *key, &value);
      if (!Nfc_Kestor_IsSuccess(got) || value == nullptr) {
        NfcLog_Error("%s: Failed to get DB entry\n", kFn);
        dsk->lastError = got;
        fits = false;
      } else {
        fits = PutEntry(buffer, size, at, *key, value);
      }
      free(value);
    }
    free(*key);
  }
  free(keys);
  return fits;
}

/* Appends the key safe and its key ID of an encrypted disk, which only a read that keeps the
 * filters and keys may send. */
bool PutKeyEntries(NfcFileDsk *dsk, uint8_t *buffer, size_t size, size_t *at) {
  static const char kFn[] = "NfcFileDskReadMetaData";
  KestorInfo *info = nullptr;
  KestorError result = Nfc_Kestor_GetInfo(dsk->disk, &info);
  bool encrypted = Nfc_Kestor_IsSuccess(result) && info->cipher != nullptr;
  Nfc_Kestor_FreeInfo(info);
  if (!Nfc_Kestor_IsSuccess(result)) {
    dsk->lastError = result;
    return false;
  }
  // A plain disk has nothing to add, which is a success. An encrypted one fails the whole metadata
  // read unless the flag is set, so its data is not sent without its key safe.
  if (!encrypted) {
    return true;
  }
  if ((dsk->flags & NFC_CONV_KEEP_FILTERS) == 0) {
    NfcLog_Error("%s: Reading from encrypted disk requires NFC_CONV_KEEP_FILTERS flag set.\n", kFn);
    return false;
  }
  char *keySafe = nullptr;
  uint32_t keyId = 0;
  result = Nfc_Kestor_GetEncryptionKey(dsk->disk, &keySafe, &keyId);
  if (!Nfc_Kestor_IsSuccess(result)) {
    dsk->lastError = result;
    return false;
  }
  // Sixteen bytes hold the ten digits of the largest 32-bit number and the NUL. The receiver
  // parses the ID as decimal, unlike the content IDs, which travel in hexadecimal.
  char id[16];
  Str_FormatOrPanic(id, sizeof id, "%u", keyId);
  bool fits = PutEntry(buffer, size, at, "nfcKeySafe", keySafe) &&
              PutEntry(buffer, size, at, "nfcKeyID", id);
  free(keySafe);
  return fits;
}

// Builds the whole metadata as one block in one call; there is no continuation, so a buffer that
// is too small fails. metadataDone then stays false and the next read starts the block again. The
// result is the length in bytes, or -1.
int64_t NfcFileDskReadMetaData(NfcFileDsk *dsk, uint8_t *buffer, size_t size) {
  static const char kFn[] = "NfcFileDskReadMetaData";
  if (size < kBlockHeader) {
    NfcLog_Error("%s: buffer of %I64u bytes holds no metadata\n", kFn, static_cast<uint64_t>(size));
    return -1;
  }
  PutBlockHeader(buffer, NFC_DSK_BLOCK_METADATA);
  size_t at = kBlockHeader;
  bool fits = PutDBEntries(dsk, buffer, size, &at);
  // Sent as hexadecimal text without a prefix, so 0x1a2b goes out as "1a2b", which DecodeCid reads
  // back.
  if (fits && dsk->cid != kUnknownCid) {
    char text[16];
    Str_FormatOrPanic(text, sizeof text, "%x", static_cast<uint32_t>(dsk->cid));
    fits = PutEntry(buffer, size, &at, "nfcSourceCID", text);
  }
  // Known only when the delta open has read it, so a plain disk's stream does not have this entry.
  if (fits && dsk->parentCid != kUnknownCid) {
    char text[16];
    Str_FormatOrPanic(text, sizeof text, "%x", static_cast<uint32_t>(dsk->parentCid));
    fits = PutEntry(buffer, size, &at, "nfcSourceParentCID", text);
  }
  // The tracking file's name stays here; the entry merely says that there is one, and the receiver
  // names its own file.
  char *tracker = fits ? Nfc_Kestor_BlockTrackFileName(dsk->disk) : nullptr;
  if (tracker != nullptr) {
    fits = PutEntry(buffer, size, &at, "nfcBlockTrack", "true");
    free(tracker);
  }
  // The entry of two null pointers comes last. The receiver walks the entries until it meets this
  // one and takes a block without it as malformed.
  fits = fits && PutKeyEntries(dsk, buffer, size, &at) &&
         PutEntry(buffer, size, &at, nullptr, nullptr);
  if (!fits) {
    NfcLog_Error("%s: metadata does not fit a buffer of %I64u bytes or cannot be read\n", kFn,
                 static_cast<uint64_t>(size));
    return -1;
  }
  dsk->metadataDone = true;
  NfcLog_Debug("Read %I64d bytes of metaData\n", static_cast<int64_t>(at));
  return static_cast<int64_t>(at);
}

/* Encodes buffered sectors into runs while a run header and a sector still fit. */
size_t NfcFileDskRLEncode(NfcFileDsk *dsk, uint8_t *out, size_t room) {
  size_t at = 0;
  // A sector's room is asked for even when the next run is of zeros and needs a header alone. This
  // guarantees that a data run has room for at least one sector.
  while (dsk->used < dsk->held && room - at >= kRunHeader + kSector) {
    const uint8_t *first = dsk->buffer + static_cast<size_t>(dsk->used) * kSector;
    bool zero = SectorIsZero(first);
    // A zero run costs 8 bytes whatever its length, so it is bounded by the format. A data run is
    // bounded by the room: with 1600 bytes left, (1600 - 8) / 512 = 3 sectors.
    uint32_t limit =
        zero ? NFC_DSK_MAX_ZERO_RUN : static_cast<uint32_t>((room - at - kRunHeader) / kSector);
    uint32_t count = 1;
    // A run ends where zero and non-zero sectors meet. A full buffer of 3 zero and 509 other
    // sectors gives a bare header and a header with 260608 bytes, 260624 in all, when the room
    // allows.
    while (count < limit && dsk->used + count < dsk->held &&
           SectorIsZero(first + static_cast<size_t>(count) * kSector) == zero) {
      count++;
    }
    Put32(out + at, NFC_DSK_RUN_MAGIC);
    // Count and data flag share one word, so the count must stay below the flag's bit. It cannot
    // pass the 512 sectors of the buffer.
    uint16_t word = static_cast<uint16_t>(count | (zero ? 0 : NFC_DSK_RUN_DATA));
    memcpy(out + at + 4, &word, 2);
    // The caller's buffer may hold old bytes; the unused part of the header is cleared so that
    // they do not go out.
    memset(out + at + 6, 0, 2);
    at += kRunHeader;
    if (!zero) {
      memcpy(out + at, first, static_cast<size_t>(count) * kSector);
      at += static_cast<size_t>(count) * kSector;
    }
    dsk->used += count;
  }
  return at;
}

// Gives one data block per call, its length in bytes as the result, 0 at the disk's end and -1 on
// an error. Sectors that were read but found no room stay in the buffer, and the next call goes on
// with them.
int64_t NfcFileDskReadData(NfcFileDsk *dsk, uint8_t *buffer, size_t size) {
  uint64_t next = dsk->bufferStart + dsk->used;
  if (next >= dsk->capacity) {
    return 0;
  }
  // The least useful block is 8 + 8 + 512 = 528 bytes. With less, the loop below could not encode
  // a sector, and the stream would stand still.
  if (size < kBlockHeader + kRunHeader + kSector) {
    NfcLog_Error("%s: Buf size of %I64u is too small\n", "NfcFileDskReadData",
                 static_cast<uint64_t>(size));
    return -1;
  }
  PutBlockHeader(buffer, NFC_DSK_BLOCK_DATA);
  size_t at = kBlockHeader;
  Clock::time_point start = Clock::now();
  // Stops at the disk's end, at the end of the time budget or when no further sector fits. The
  // time is looked at between fills, so a slow read of the disk is not cut short.
  while (dsk->bufferStart + dsk->used < dsk->capacity && Clock::now() - start < kCallBudget &&
         size - at >= kRunHeader + kSector) {
    // The disk is read again only when the whole buffer has been encoded. On the first call held
    // and used are both 0, so the cursor does not move.
    if (dsk->used == dsk->held) {
      dsk->bufferStart += dsk->held;
      uint64_t count = dsk->capacity - dsk->bufferStart;
      // The last fill is cut to the disk's end: a disk of 1000 sectors is read as 512 and then
      // 488.
      count = count < kBufferSectors ? count : kBufferSectors;
      NfcLog_Debug("Reading %I64d sectors, @ %I64d\n", static_cast<int64_t>(count),
                   static_cast<int64_t>(dsk->bufferStart));
      KestorError result =
          Nfc_Kestor_Read(dsk->disk, dsk->bufferStart, count, dsk->buffer, nullptr, nullptr);
      if (!Nfc_Kestor_IsSuccess(result)) {
        NfcLog_Error("Read failed curSector = %I64d, nSectors = %I64d :%s (%d).\n",
                     static_cast<int64_t>(dsk->bufferStart), static_cast<int64_t>(count),
                     Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
        dsk->lastError = result;
        // The cursor already stands at the sectors that failed; emptying the buffer makes the next
        // call read the same ones again.
        dsk->held = dsk->used = 0;
        return -1;
      }
      dsk->held = static_cast<uint32_t>(count);
      dsk->used = 0;
    }
    at += NfcFileDskRLEncode(dsk, buffer + at, size - at);
  }
  NfcLog_Debug("returning %I64d bytes of data, leftover = %d\n", static_cast<int64_t>(at),
               static_cast<int32_t>(dsk->held - dsk->used));
  return static_cast<int64_t>(at);
}

void PutDeltaHeader(uint8_t *at, uint64_t start, uint64_t count) {
  Put32(at, NFC_DSK_DELTA_MAGIC);
  Put32(at + 4, 0);
  memcpy(at + 8, &start, 8);
  memcpy(at + 16, &count, 8);
}

/* The cached map of the chunks from the cursor on, fetched anew when it is used up. */
bool DeltaMap(NfcFileDsk *dsk) {
  static const char kFn[] = "NfcFileDeltaDskReadData";
  // The map reaches numBits * chunkSize sectors from its start: 1000 bits of 128-sector chunks
  // from sector 0 serve the cursor up to sector 127999.
  if (dsk->map != nullptr &&
      dsk->bufferStart < dsk->mapStart + uint64_t{dsk->map->numBits} * dsk->chunkSize) {
    NfcLog_Debug("%s: Using cached allocation bitmap.\n", kFn);
    return true;
  }
  BitVector_Free(dsk->map);
  dsk->map = nullptr;
  NfcLog_Debug(
      "%s: Getting new allocation bitmap, sector offset 0x%I64x, max bitmap size "
      "0x%I64x\n",
      kFn, dsk->bufferStart, kDeltaMapBits);
  // Passed by address, so it is not constant; the map's own numBits, not this request, tells how
  // far the result reaches.
  uint64_t bits = kDeltaMapBits;
  KestorError got = Nfc_Kestor_GetAllocatedSectorChunksInRange(
      dsk->disk, 0, 1, dsk->chunkSize, dsk->bufferStart, nullptr, nullptr, &bits, &dsk->map);
  if (!Nfc_Kestor_IsSuccess(got) || dsk->map == nullptr) {
    NfcLog_Error(
        "%s: Failed to get allocated sector chunks at sector offset 0x%I64x, bvSize "
        "0x%I64x\n",
        kFn, dsk->bufferStart, bits);
    dsk->lastError = got;
    return false;
  }
  // The request began at the cursor, so bit 0 is the cursor's chunk. The cursor therefore has to
  // stand on a chunk boundary whenever a map is fetched.
  dsk->mapStart = dsk->bufferStart;
  return true;
}

/*
 * Delta records of the child's allocated chunks from the cursor on, as many whole chunks as the
 * buffer holds; unallocated chunks are skipped. A call that found nothing in its time gives one
 * empty record at the cursor.
 */
int64_t NfcFileDeltaDskReadData(NfcFileDsk *dsk, uint8_t *buffer, size_t size) {
  static const char kFn[] = "NfcFileDeltaDskReadData";
  if (dsk->bufferStart >= dsk->capacity) {
    return 0;
  }
  /* The block header too: a record must fit behind it. */
  if (size < kBlockHeader + kDeltaHeader + kSector) {
    NfcLog_Error("%s: Buf size of %I64u is too small\n", kFn, static_cast<uint64_t>(size));
    return -1;
  }
  uint64_t chunk = dsk->chunkSize;
  // Halves the chunk until one record of a whole chunk fits and the chunk divides the capacity.
  // With 2048-sector chunks and a buffer of 262144 bytes, 512 sectors still miss by the 32 bytes
  // of headers, so 256 is taken if it divides the capacity. One sector satisfies both tests, so
  // the loop ends.
  while (chunk > 1 &&
         (kBlockHeader + kDeltaHeader + chunk * kSector > size || dsk->capacity % chunk != 0)) {
    chunk /= 2;
  }
  if (chunk != dsk->chunkSize) {
    /* The cursor stays on a chunk boundary: the new chunk divides the old one. */
    BitVector_Free(dsk->map);
    dsk->map = nullptr;
    // The smaller chunk stays for the rest of the stream, even if later calls bring a larger
    // buffer.
    dsk->chunkSize = chunk;
  }
  PutBlockHeader(buffer, NFC_DSK_BLOCK_DATA);
  size_t at = kBlockHeader;
  Clock::time_point start = Clock::now();
  while (dsk->bufferStart < dsk->capacity && size - at >= kDeltaHeader + chunk * kSector) {
    if (Clock::now() - start >= kCallBudget) {
      NfcLog_Info("%s: (1) exceeded timeout of %I64u while reading data\n", kFn,
                  static_cast<uint64_t>(kCallBudget.count()));
      break;
    }
    // Asked for on each turn, because the cursor may have left the cached map on the turn before.
    if (!DeltaMap(dsk)) {
      return -1;
    }
    uint32_t index = static_cast<uint32_t>((dsk->bufferStart - dsk->mapStart) / chunk);
    uint32_t first = 0;
    uint32_t length = 0;
    // With no allocated chunk left in this map, the cursor jumps to the map's end and the next
    // turn fetches the following one. The minimum keeps a last map that reaches past the disk from
    // moving the cursor beyond the capacity.
    if (!BitVector_FindRun(dsk->map, index, true, &first, &length)) {
      dsk->bufferStart =
          std::min(dsk->capacity, dsk->mapStart + uint64_t{dsk->map->numBits} * chunk);
      continue;
    }
    // How many whole chunks fit behind the record's header; the loop's condition makes this at
    // least 1.
    uint64_t fit = (size - at - kDeltaHeader) / (chunk * kSector);
    uint64_t sector = dsk->mapStart + uint64_t{first} * chunk;
    // A run longer than the room is cut to whole chunks. Of 10 chunks of 128 sectors with room for
    // 4, this takes 512 sectors, and the cursor then stands on the fifth chunk, where the next
    // search begins.
    uint64_t count = std::min<uint64_t>(length, fit) * chunk;
    count = std::min(count, dsk->capacity - sector);
    // Reads straight to the place behind the record's header. The header is written after the read
    // succeeded, and the cursor moves last, so a failed read leaves it at or before the chunk that
    // failed.
    KestorError read =
        Nfc_Kestor_Read(dsk->disk, sector, count, buffer + at + kDeltaHeader, nullptr, nullptr);
    if (!Nfc_Kestor_IsSuccess(read)) {
      NfcLog_Error("%s: Read failed offset = 0x%I64x, length = 0x%I64x : %s (%d).\n", kFn, sector,
                   count, Nfc_Kestor_GetErrorText(read), static_cast<int32_t>(read));
      dsk->lastError = read;
      return -1;
    }
    PutDeltaHeader(buffer + at, sector, count);
    at += kDeltaHeader + count * kSector;
    dsk->bufferStart = sector + count;
  }
  // Nothing was added to the block. At the disk's end that is the end of the stream; otherwise a 0
  // would be mistaken for it, so a record of 0 sectors goes out, which the receiver skips.
  if (at == kBlockHeader) {
    if (dsk->bufferStart >= dsk->capacity) {
      return 0;
    }
    PutDeltaHeader(buffer + at, dsk->bufferStart, 0);
    at += kDeltaHeader;
  }
  return static_cast<int64_t>(at);
}

// The caller reads until it gets 0: first the metadata block, then data blocks. With the
// metadata-only flag the second call already ends the stream. A negative result is an error.
int64_t NfcFileDskRead(void *handle, void *buffer, size_t size) {
  NfcFileDsk *dsk = DskOf(handle);
  auto *out = static_cast<uint8_t *>(buffer);
  if (!dsk->metadataDone) {
    return NfcFileDskReadMetaData(dsk, out, size);
  }
  if ((dsk->flags & NFC_CONV_METADATA_ONLY) != 0) {
    return 0;
  }
  return dsk->delta ? NfcFileDeltaDskReadData(dsk, out, size) : NfcFileDskReadData(dsk, out, size);
}

/* Reads a hexadecimal content ID of the metadata into *cid. */
void DecodeCid(const char *value, uint64_t *cid, const char *what) {
  uint32_t parsed = 0;
  // Text that cannot be decoded is logged and leaves *cid as it was, normally unknown; the rest of
  // the metadata is still taken, and the close then has no ID to set or compare.
  if (!KestorScanHex32(value, &parsed)) {
    NfcLog_Error("%s: Failed to decode %s ('%s')\n", "NfcFileDskWriteMetaData", what, value);
    return;
  }
  *cid = parsed;
}

/*
 * Installs the received key safe. The open handle would go on writing in the clear under a
 * descriptor that says the data is encrypted, so the disk is opened again with the password's
 * ring, which must unlock the new key safe; without a password nothing is installed.
 */
bool InstallKeySafe(NfcFileDsk *dsk) {
  static const char kFn[] = "NfcFileDskWriteMetaData";
  if (dsk->ring == nullptr) {
    NfcLog_Error("%s: An encrypted source needs the password of its key safe\n", kFn);
    return false;
  }
  // Three steps in this order: store the key safe through the old handle, close it, open the same
  // path again with the same flags and ring.
  KestorError result = Nfc_Kestor_SetEncryptionKey(dsk->disk, dsk->sourceKeySafe, dsk->sourceKeyId);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to set encryption key: %s (%d)\n", kFn,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    dsk->lastError = result;
    return false;
  }
  result = Nfc_Kestor_Close(dsk->disk);
  // Cleared before the reopen, so that after any failure the close finds no disk, does not flush
  // or close it again, and reports lastError instead.
  dsk->disk = nullptr;
  if (Nfc_Kestor_IsSuccess(result)) {
    result = Nfc_Kestor_Open(dsk->name, dsk->openFlags, reinterpret_cast<uint64_t>(dsk->ring),
                             &dsk->disk);
  }
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to open '%s' under its new key: %s (%d)\n", kFn, dsk->name,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    dsk->disk = nullptr;
    dsk->lastError = result;
    return false;
  }
  return true;
}

/* Keys that a write does not set: those the target keeps as its own, and those the flag word
 * asks to keep. */
bool SkippedOnWrite(const NfcFileDsk *dsk, const char *key) {
  static const char *const kAlways[] = {
      "deletable",        "thinProvisioned", "nativeParentHint",   "nativeParentCID",
      "nativeDeltaBytes", "objectParentUri", "isNativeLinkedClone"};
  // Either adapter bit alone selects an adapter and lets the received adapterType be set; both
  // bits together ask to leave the target's value alone.
  constexpr uint32_t kBothAdapters = NFC_CONV_ADAPTER_LSILOGIC | NFC_CONV_ADAPTER_IDE;
  for (const char *always : kAlways) {
    if (strcmp(key, always) == 0) {
      return true;
    }
  }
  return (strcmp(key, "adapterType") == 0 && (dsk->flags & kBothAdapters) == kBothAdapters) ||
         (strcmp(key, "virtualHWVersion") == 0 && (dsk->flags & NFC_CONV_SKIP_HW_VERSION) != 0) ||
         (strcmp(key, "grain") == 0 && (dsk->flags & NFC_CONV_SE_SPARSE) != 0);
}

bool SetDBValue(NfcFileDsk *dsk, const char *key, const char *value) {
  KestorError result = Nfc_Kestor_DBSet(dsk->disk, key, value);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to set DDB %s: %s.\n", "NfcFileDskWriteMetaData", key,
                 Nfc_Kestor_GetErrorText(result));
    dsk->lastError = result;
    return false;
  }
  return true;
}

/* One received entry other than the content IDs; false ends the block with an error. */
bool WriteMetaDataEntry(NfcFileDsk *dsk, const char *key, const char *value) {
  static const char kFn[] = "NfcFileDskWriteMetaData";
  if (strcmp(key, "nfcBlockTrack") == 0) {
    // A target that cannot name a tracking file is still a good copy of the data, so this failure
    // is logged and the metadata goes on.
    KestorError result = Nfc_Kestor_BlockTrackSetFileName(dsk->disk);
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("%s: Failed to set tracker file: %s.\n", kFn, Nfc_Kestor_GetErrorText(result));
    }
    return true;
  }
  // A source's filters are stored under another key, and it is the write of that key that decides
  // the result.
  if (strcmp(key, "iofilters") == 0) {
    NfcLog_Info("%s: DBSet('DDB_IO_FILTERS_COPY', '%s')\n", kFn, value);
    return SetDBValue(dsk, "iofilters.copy", value);
  }
  if (strcmp(key, "nfcKeyID") == 0) {
    // A number that cannot be parsed leaves sourceKeyId at its earlier value, 0 if none came.
    if (!ScanDecimal(value, &dsk->sourceKeyId)) {
      NfcLog_Error("%s: Failed to decode source key ID ('%s')\n", kFn, value);
    }
    return true;
  }
  if (strcmp(key, "nfcKeySafe") == 0) {
    // A repeated key safe replaces the one before it. It is only stored here, because its key ID
    // comes in a later entry; NfcFileDskWriteMetaData installs both after the last entry.
    free(dsk->sourceKeySafe);
    dsk->sourceKeySafe = Util_MustStrdup(value);
    return true;
  }
  if (SkippedOnWrite(dsk, key)) {
    NfcLog_Info("%s: Skipping DBSet('%s', '%s')\n", kFn, key, value);
    return true;
  }
  NfcLog_Debug("%s: DBSet('%s', '%s')\n", kFn, key, value);
  return SetDBValue(dsk, key, value);
}

// Applies the entries one by one as they are parsed, so an error in the middle leaves the earlier
// ones set. Bytes behind the ending entry are not looked at, and the result is the size of the
// whole block.
int64_t NfcFileDskWriteMetaData(NfcFileDsk *dsk, const uint8_t *block, size_t size) {
  static const char kFn[] = "NfcFileDskWriteMetaData";
  size_t at = kBlockHeader;
  for (;;) {
    // The remaining length is tested before the magic is read. at does not pass size, as the
    // caller has checked the 8 header bytes and each step forward is checked first.
    if (size - at < kEntryHeader || Get32(block + at) != NFC_DSK_ENTRY_MAGIC) {
      NfcLog_Error("%s: malformed metadata entry at byte %I64u\n", kFn, static_cast<uint64_t>(at));
      return -1;
    }
    uint32_t keyLength = Get32(block + at + 4);
    uint32_t valueLength = Get32(block + at + 8);
    at += kEntryHeader;
    if (keyLength == 0 && valueLength == 0) {
      break;
    }
    const char *key = reinterpret_cast<const char *>(block + at);
    const char *value = key + keyLength;
    // The order matters: the lengths must be non-zero and within the block before the last bytes
    // are read, and those must be NUL before strlen may run. The sum is taken in 64 bits, since
    // 0xFFFFFFFF + 2 would wrap to 1 in 32. Comparing strlen with the lengths refuses a NUL inside
    // the text.
    if (keyLength == 0 || valueLength == 0 || size - at < uint64_t{keyLength} + valueLength ||
        key[keyLength - 1] != '\0' || value[valueLength - 1] != '\0' ||
        strlen(key) + 1 != keyLength || strlen(value) + 1 != valueLength) {
      NfcLog_Error("%s: malformed metadata entry at byte %I64u\n", kFn,
                   static_cast<uint64_t>(at - kEntryHeader));
      return -1;
    }
    at += keyLength + valueLength;
    if (strcmp(key, "nfcSourceCID") == 0) {
      DecodeCid(value, &dsk->sourceCid, "source CID");
    } else if (strcmp(key, "nfcSourceParentCID") == 0) {
      DecodeCid(value, &dsk->sourceParentCid, "source parentCID");
    } else if (!WriteMetaDataEntry(dsk, key, value)) {
      return -1;
    }
  }
  // Runs after all entries, since they may have brought database values that it works on.
  KestorError result = Nfc_Kestor_SidecarUpdateDDB(dsk->disk);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to update sidecar DDB: %s (%d)\n", kFn,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    dsk->lastError = result;
    return -1;
  }
  // Last of the steps, because it closes the handle through which the entries were set and
  // replaces it with one that has the new key.
  if (dsk->sourceKeySafe != nullptr && !InstallKeySafe(dsk)) {
    return -1;
  }
  dsk->metadataDone = true;
  NfcLog_Debug("Wrote %I64d bytes of metaData\n", static_cast<int64_t>(at));
  return static_cast<int64_t>(size);
}

/* Reports progress every 15 seconds; false when the routine asks to stop. */
bool ReportProgress(NfcFileDsk *dsk, const NfcProgressCallback *progress, Clock::time_point *last) {
  // True means go on, so a caller without a progress routine is not stopped. Sectors waiting in
  // the buffer count as done.
  if (progress == nullptr || progress->function == nullptr || Clock::now() - *last < kCallBudget) {
    return true;
  }
  *last = Clock::now();
  return progress->function(progress->argument,
                            NfcFile_Percent(dsk->bufferStart + dsk->held, dsk->capacity));
}

/* Decodes the runs of a data block into the buffer, writing it whenever it fills or reaches the
 * disk's end; a run larger than the buffer's room is split across fills. */
int64_t NfcFileDskWriteData(NfcFileDsk *dsk, const uint8_t *block, size_t size,
                            const NfcProgressCallback *progress) {
  static const char kFn[] = "NfcFileDskRLDecode";
  size_t at = kBlockHeader;
  Clock::time_point last = Clock::now();
  while (at < size) {
    uint16_t word = 0;
    // The length test comes first, so the magic is not read past the block's end.
    if (size - at < kRunHeader || Get32(block + at) != NFC_DSK_RUN_MAGIC) {
      NfcLog_Error("%s: bad run header at byte %I64u\n", kFn, static_cast<uint64_t>(at));
      return -1;
    }
    memcpy(&word, block + at + 4, 2);
    at += kRunHeader;
    bool data = (word & NFC_DSK_RUN_DATA) != 0;
    uint32_t count = word & ~NFC_DSK_RUN_DATA;
    // Dividing the remaining bytes avoids a product: 1000 bytes hold 1 whole sector, so a run of 2
    // is refused. A zero run carries no bytes and needs no such test; the capacity test below
    // bounds it.
    if (data && (size - at) / kSector < count) {
      NfcLog_Error("%s: run of %d sectors passes the block\n", kFn, static_cast<int32_t>(count));
      return -1;
    }
    while (count > 0) {
      if (dsk->bufferStart + dsk->held >= dsk->capacity) {
        NfcLog_Error("%s: data beyond the disk's %I64u sectors\n", kFn, dsk->capacity);
        return -1;
      }
      // The smaller of the buffer's free sectors and the disk's rest. With 500 held, a data run of
      // 20 puts 12 into the buffer, which is written, and 8 into the next fill.
      uint64_t room = std::min<uint64_t>(kBufferSectors - dsk->held,
                                         dsk->capacity - dsk->bufferStart - dsk->held);
      // A zero run is jumped over when it is of the longest kind, or when the buffer is empty and
      // the run would fill it. Shorter ones are stored as zeros between the data, which keeps the
      // writes large.
      if (!data && dsk->skipZeroWrites &&
          (count >= NFC_DSK_MAX_ZERO_RUN || (dsk->held == 0 && count >= room))) {
        /* The new disk reads zero there already. */
        uint64_t skip = std::min<uint64_t>(count, dsk->capacity - dsk->bufferStart - dsk->held);
        NfcLog_Debug("Skipping zero write of %d sectors @%I64d (%d nz remaining)\n",
                     static_cast<int32_t>(skip), static_cast<int64_t>(dsk->bufferStart + dsk->held),
                     static_cast<int32_t>(dsk->held));
        // The held sectors must be written before bufferStart jumps, because FlushBuffer writes at
        // bufferStart. Held sectors 100 to 109 and a skip of 4000 leave the cursor at 110 + 4000 =
        // 4110.
        if (!FlushBuffer(dsk)) {
          return -1;
        }
        dsk->bufferStart += skip;
        // If the run was longer than the rest of the disk, some count is left, and the next turn
        // refuses it as data beyond the capacity.
        count -= static_cast<uint32_t>(skip);
        continue;
      }
      uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, room));
      uint8_t *to = dsk->buffer + static_cast<size_t>(dsk->held) * kSector;
      if (data) {
        memcpy(to, block + at, static_cast<size_t>(take) * kSector);
        at += static_cast<size_t>(take) * kSector;
        dsk->bufferAllZero = false;
      } else {
        memset(to, 0, static_cast<size_t>(take) * kSector);
      }
      dsk->held += take;
      count -= take;
      // The disk's end has to flush as well, since the last fill is seldom a full buffer. Anything
      // less stays held for the next block or for the close.
      if ((dsk->held == kBufferSectors || dsk->bufferStart + dsk->held == dsk->capacity) &&
          !FlushBuffer(dsk)) {
        return -1;
      }
    }
    // Asked after each run, so a long block can be stopped in its middle; what was decoded up to
    // there remains.
    if (!ReportProgress(dsk, progress, &last)) {
      return -1;
    }
  }
  return static_cast<int64_t>(size);
}

/* Writes each delta record's sectors at its start sector. */
int64_t NfcFileDeltaDskWriteData(NfcFileDsk *dsk, const uint8_t *block, size_t size,
                                 const NfcProgressCallback *progress) {
  static const char kFn[] = "NfcFileDeltaDskWriteData";
  size_t at = kBlockHeader;
  Clock::time_point last = Clock::now();
  while (at < size) {
    if (size - at < kDeltaHeader || Get32(block + at) != NFC_DSK_DELTA_MAGIC) {
      NfcLog_Error("%s: bad delta record at byte %I64u\n", kFn, static_cast<uint64_t>(at));
      return -1;
    }
    uint64_t start = 0;
    uint64_t count = 0;
    memcpy(&start, block + at + 8, 8);
    memcpy(&count, block + at + 16, 8);
    at += kDeltaHeader;
    // The sender's sign of life when it found nothing in its time. There is nothing to write, and
    // the cursor does not move.
    if (count == 0) {
      NfcLog_Info("%s: Getting a NfcFileDeltaDiskHdr with 0 sectors. Skipping.\n", kFn);
      continue;
    }
    // start is compared first, so that capacity - start cannot wrap; the count is then held
    // against the rest of the block and the rest of the disk without forming a sum or product that
    // could overflow.
    if (count > (size - at) / kSector || start > dsk->capacity || count > dsk->capacity - start) {
      NfcLog_Error("%s: record of %I64u sectors @ %I64u passes the block or the disk\n", kFn, count,
                   start);
      return -1;
    }
    // Nothing is buffered here, so held stays 0 and the close has nothing to flush. The cursor
    // serves the progress figures only.
    dsk->bufferStart = start;
    NfcLog_Debug("Writing %I64u sectors, @ %I64u\n", count, start);
    KestorError result = Nfc_Kestor_Write(dsk->disk, start, count, block + at, nullptr, nullptr);
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("Write failed curSector = %I64u, numSectors = %I64u : %s (%d)\n", start, count,
                   Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
      dsk->lastError = result;
      return -1;
    }
    at += count * kSector;
    dsk->bufferStart = start + count;
    if (!ReportProgress(dsk, progress, &last)) {
      return -1;
    }
  }
  return static_cast<int64_t>(size);
}

// The buffer must hold one whole block as the read side made it; a block split over two calls is
// not put together again. The result is the full size or -1.
int64_t NfcFileDskWrite(void *handle, const void *buffer, size_t size,
                        const NfcProgressCallback *progress) {
  NfcFileDsk *dsk = DskOf(handle);
  auto *block = static_cast<const uint8_t *>(buffer);
  if (size < kBlockHeader || Get32(block) != NFC_DSK_BLOCK_MAGIC) {
    NfcLog_Error("%s: not a block of the disk stream\n", "NfcFileDskWrite");
    return -1;
  }
  switch (Get32(block + 4)) {
    case NFC_DSK_BLOCK_METADATA:
      return NfcFileDskWriteMetaData(dsk, block, size);
    case NFC_DSK_BLOCK_DATA:
      return dsk->delta ? NfcFileDeltaDskWriteData(dsk, block, size, progress)
                        : NfcFileDskWriteData(dsk, block, size, progress);
    default:
      NfcLog_Error("%s: unknown block kind %u\n", "NfcFileDskWrite", Get32(block + 4));
      return -1;
  }
}

/* A positioned transfer in flight. */
struct PositionedIO {
  NfcFileDsk *dsk;
  bool read;
  uint64_t sector;
  uint64_t sectors;
  NfcFileDoneFn done;
  void *data;
};

void NfcFileDskPIOCB(void *data, KestorError result) {
  auto *io = static_cast<PositionedIO *>(data);
  NfcErr code = NFC_SUCCESS;
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: %s failed curSector = %I64d, nSectors = %I64d :%s (%d)\n", "NfcFileDskPIOCB",
                 io->read ? "Pread" : "Pwrite", static_cast<int64_t>(io->sector),
                 static_cast<int64_t>(io->sectors), Nfc_Kestor_GetErrorText(result),
                 static_cast<int32_t>(result));
    io->dsk->lastError = result;
    // The callback's code is the general one for every failure of the disk library; the precise
    // error is in the composite passed beside it.
    code = NFC_KESTOR_ERROR;
  }
  // The members are copied out and the record is freed before done runs, so nothing of this
  // transfer is touched after the caller regains control.
  NfcFileDoneFn done = io->done;
  void *doneData = io->data;
  free(io);
  done(doneData, code, Composite(result));
}

// Works on the disk directly and leaves the stream's buffer and cursor alone. Offset and length
// come in bytes and must be whole sectors: offset 1024 is sector 2, a length of 700 is refused.
void PositionedTransfer(NfcFileDsk *dsk, bool read, void *buffer, size_t length, uint64_t offset,
                        NfcFileDoneFn done, void *data) {
  static const char kFn[] = "NfcFileDskPIO";
  if (offset % kSector != 0 || length % kSector != 0) {
    if (offset % kSector != 0) {
      NfcLog_Error("%s: offset %I64d is not sector aligned\n", kFn, static_cast<int64_t>(offset));
    } else {
      NfcLog_Error("%s: size %d is not sector aligned\n", kFn, static_cast<int32_t>(length));
    }
    // A refusal is also given through done, and here done runs before this function returns.
    done(data, NFC_INVALID_ARGUMENT, Composite(KESTOR_INVAL));
    return;
  }
  auto *io = static_cast<PositionedIO *>(Util_MustMalloc(sizeof(PositionedIO)));
  *io = {dsk, read, offset / kSector, length / kSector, done, data};
  /* The disk library calls back with every result, also of a refused request. */
  if (read) {
    // io belongs to the callback from this call on and may already be freed when it returns, so it
    // must not be used below.
    Nfc_Kestor_Read(dsk->disk, io->sector, io->sectors, buffer, NfcFileDskPIOCB, io);
  } else {
    Nfc_Kestor_Write(dsk->disk, io->sector, io->sectors, buffer, NfcFileDskPIOCB, io);
  }
}

void NfcFileDskPread(void *handle, void *buffer, size_t length, uint64_t offset, NfcFileDoneFn done,
                     void *data) {
  PositionedTransfer(DskOf(handle), true, buffer, length, offset, done, data);
}

void NfcFileDskPwrite(void *handle, const void *buffer, size_t length, uint64_t offset,
                      NfcFileDoneFn done, void *data) {
  PositionedTransfer(DskOf(handle), false, const_cast<void *>(buffer), length, offset, done, data);
}

NfcErr NfcFileDskSync(void *handle, uint64_t *error) {
  static const char kFn[] = "NfcFileDskSync";
  NfcFileDsk *dsk = DskOf(handle);
  // The disk is null after a raw-device mapping clone and after a failed reopen under a new key,
  // so a valid handle can get here without one.
  if (dsk == nullptr || dsk->disk == nullptr) {
    NfcLog_Error("%s: Disk sync failed because handle was invalid.\n", kFn);
    NfcFileSetError(error, NFC_INVALID_ARGUMENT);
    return NFC_INVALID_ARGUMENT;
  }
  KestorError result = Nfc_Kestor_Sync(dsk->disk);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Disk sync failed: %s\n", kFn, Nfc_Kestor_GetErrorText(result));
    return Fail(dsk, result, error);
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

// Gives the capacity in bytes, 2048 sectors being 1048576. The stored size is the same figure, not
// the space that the disk's files really take.
NfcErr NfcFileDskSize(void *handle, uint64_t *size, uint64_t *stored, uint64_t *error) {
  *size = DskOf(handle)->capacity * kSector;
  if (stored != nullptr) {
    *stored = *size;
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

// While reading, this counts encoded sectors; in a delta stream used is 0, so the cursor alone
// counts. While writing, sectors still in the buffer are not included, unlike in ReportProgress.
int32_t NfcFileDskProgress(void *handle) {
  NfcFileDsk *dsk = DskOf(handle);
  return NfcFile_Percent(dsk->bufferStart + dsk->used, dsk->capacity);
}

const char *NfcFileDskLastErrorText(void *handle, uint64_t *error) {
  if (handle == nullptr) {
    return "File not open";
  }
  KestorError last = DskOf(handle)->lastError;
  NfcFileSetError(error, Composite(last));
  return Nfc_Kestor_GetErrorText(last);
}

NfcErr NfcFileDskFileInfo(void *handle, NfcFileInfo *info) {
  NfcFileDsk *dsk = DskOf(handle);
  uint32_t type = 0;
  KestorError result = Nfc_Kestor_GetCreateType(dsk->disk, &type);
  if (!Nfc_Kestor_IsSuccess(result)) {
    return Fail(dsk, result, nullptr);
  }
  // Any create type other than these four is reported as 4.
  info->diskKind = type == 2 ? 2 : type == 3 ? 3 : type == 8 ? 0 : type == 9 ? 1 : 4;
  info->size = dsk->capacity * kSector;
  return NFC_SUCCESS;
}

// The handle keeps ownership, so the caller must not close it. A reopen under a received key
// replaces the disk, so a pointer taken before the metadata was written does not stay valid.
void *NfcFileDskNativeHandle(void *handle) {
  return DskOf(handle)->disk;
}

// Takes the low NFC code off again, leaving the disk library's 32-bit error, so it expects a value
// made by Composite.
const char *NfcFileDskErrorText(uint64_t error) {
  return Nfc_Kestor_GetErrorText(static_cast<uint32_t>(error >> 8));
}

NfcErr NfcFileDskLastError(void *handle) {
  return NfcFileDsk_KestorToNfc(DskOf(handle)->lastError);
}

/* What a slot that names no handle reports: the mapped result and the composite error. */
NfcErr Report(NfcFileDsk *dsk, KestorError result, uint64_t *error) {
  if (!Nfc_Kestor_IsSuccess(result)) {
    return Fail(dsk, result, error);
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileDskDelete(const char *name, uint64_t *error) {
  KestorError result = Nfc_Kestor_Unlink(name, nullptr);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("Failed to delete disk '%s': %s (%d).\n", name, Nfc_Kestor_GetErrorText(result),
                 static_cast<int32_t>(result));
  }
  return Report(nullptr, result, error);
}

/* The disk library's progress as percent for the copy engine's routine. */
bool CloneProgress(void *data, uint64_t done, uint64_t total, uint64_t) {
  // A total of 0 has no percentage, so it counts as go on and the routine is not called. The
  // fourth argument is not used.
  return total == 0 ||
         NfcProgressCbWrapper(static_cast<const NfcProgressCallback *>(data), done, total);
}

bool SidecarProgress(void *data, uint64_t done, uint64_t total) {
  return CloneProgress(data, done, total, 0);
}

/* The source's identity given to a new mapping at `target`, opened without I/O: its content ID
 * and a copy of its change tracking (the tracking file named by `tracker`, NULL for none). */
KestorError GiveRdmIdentity(const char *target, uint32_t cid, const char *tracker) {
  KestorHandle *dest = nullptr;
  // Opened without I/O, since only the descriptor's values change and the device's data stays as
  // it is.
  KestorError result = Nfc_Kestor_Open(target, OPEN_NOIO, 0, &dest);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("Failed to open Destination Disk %s.\n", target);
    return result;
  }
  result = Nfc_Kestor_SetContentID(dest, cid);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("Failed to set disk content ID\n");
  } else if (tracker != nullptr) {
    result = Nfc_Kestor_BlockTrackRdmClone(tracker, dest);
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("Failed to clone block tracker for disk %s.\n", target);
    }
  }
  // Closed after a failure too; the close's error is returned only when the steps before it
  // succeeded.
  KestorError closed = Nfc_Kestor_Close(dest);
  return Nfc_Kestor_IsSuccess(result) ? closed : result;
}

/*
 * A raw-device mapping clone maps the source's device anew instead of copying its sectors: the
 * target is created by the request, takes the source's content ID, change tracking, identity
 * keys and sidecars. The source is closed first, as both map the one device; the handle keeps
 * no disk afterwards.
 */
NfcErr NfcFileDskRdmClone(NfcFileDsk *dsk, const char *target, const NfcFileOpenParams *params,
                          const NfcProgressCallback *progress, uint64_t *error) {
  static const char kFn[] = "NfcFileDskRdmClone";
  uint32_t cid = 0;
  // Content ID, capacity and tracking file name are all fetched while the source is still open;
  // after the close below nothing more can be asked of it. A failure up to there leaves the handle
  // its disk.
  KestorError result = Nfc_Kestor_GetContentID(dsk->disk, &cid);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("Failed to get CID for source disk.\n");
    return Fail(dsk, result, error);
  }
  KestorInfo *info = nullptr;
  result = Nfc_Kestor_GetInfo(dsk->disk, &info);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Could not get kestor info.\n", kFn);
    return Fail(dsk, result, error);
  }
  /* The mapping spans the source's capacity whatever size the request names. */
  NfcFileOpenParams request = *params;
  request.size = info->capacity * kSector;
  Nfc_Kestor_FreeInfo(info);
  char *tracker = Nfc_Kestor_BlockTrackFileName(dsk->disk);
  result = Nfc_Kestor_Close(dsk->disk);
  // Cleared even if the close failed, so that NfcFileDskClose takes its path for a handle without
  // a disk and does not close it twice.
  dsk->disk = nullptr;
  if (Nfc_Kestor_IsSuccess(result)) {
    result = Nfc_Kestor_Create(&request, target);
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("Failed to create Destination Disk %s.\n", target);
    } else {
      result = GiveRdmIdentity(target, cid, tracker);
    }
  }
  free(tracker);
  if (Nfc_Kestor_IsSuccess(result)) {
    // Works by path, as neither disk is open at this point.
    result = Nfc_Kestor_PostCloneRDM(dsk->name, target, SidecarProgress,
                                     const_cast<NfcProgressCallback *>(progress));
    if (!Nfc_Kestor_IsSuccess(result)) {
      NfcLog_Error("Failed to clone sidecars and copy DDBs for RDM disk %s.\n", target);
    }
  }
  // A failure is also kept in lastError, which the later close of the handle returns once more.
  return Report(dsk, result, error);
}

NfcErr NfcFileDskClone(void *handle, const char *target, const NfcFileOpenParams *params,
                       const NfcProgressCallback *progress, uint64_t *error) {
  NfcFileDsk *dsk = DskOf(handle);
  // Mappings go their own way because their sectors are not copied. Otherwise the disk library
  // copies the whole capacity from the open handle, which stays usable afterwards.
  if (NfcKestorIsRdmRequest(params)) {
    return NfcFileDskRdmClone(dsk, target, params, progress, error);
  }
  KestorError result = Nfc_Kestor_Clone(dsk->disk, dsk->capacity, target, params, CloneProgress,
                                        const_cast<NfcProgressCallback *>(progress));
  return Report(dsk, result, error);
}

NfcErr NfcFileDeltaDskClone(void *handle, const char *target, const NfcFileOpenParams *params,
                            const NfcProgressCallback *progress, uint64_t *error) {
  NfcFileDsk *dsk = DskOf(handle);
  KestorError result =
      Nfc_Kestor_CloneToZrfs(dsk->disk, dsk->capacity, target, params, CloneProgress,
                             const_cast<NfcProgressCallback *>(progress));
  return Report(dsk, result, error);
}

NfcErr NfcFileDeltaDskFinish(void *handle, const NfcProgressCallback *progress, uint64_t *error) {
  NfcFileDsk *dsk = DskOf(handle);
  KestorError result = Nfc_Kestor_FinalizeCopiedChild(dsk->disk, CloneProgress,
                                                      const_cast<NfcProgressCallback *>(progress));
  return Report(dsk, result, error);
}

// Begins the change and completes it at once, the second step only if the first succeeded. There
// is no handle or error output, so the mapped code is all the caller learns.
NfcErr NfcFileDskPrepareBindingChange(const char *name) {
  KestorError result = Nfc_Kestor_GlidraHintBegin(name, nullptr, nullptr);
  if (Nfc_Kestor_IsSuccess(result)) {
    result = Nfc_Kestor_GlidraHintComplete(name);
  }
  return NfcFileDsk_KestorToNfc(result);
}

/* A new disk of the request's create type, with its option (allocation) where the type has
 * one. */
NfcErr NfcFileDskCreate(const char *name, const NfcFileOpenParams *params, uint64_t *error) {
  // Makes an empty disk and leaves it closed. It tries the given name alone: replacing a file or
  // numbering the name is done in NfcFileDskCreateFile. The size is cut to whole sectors, so 1000
  // bytes ask for 1.
  static const char kFn[] = "NfcFileDskCreate";
  KestorCreateParam param = {};
  param.adapterType = NfcKestorAdapterType(params->flags);
  param.createType = params->createType;
  param.descriptorPath = name;
  param.capacity = params->size / kSector;
  switch (params->createType) {
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_2GB_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
      // In sectors: 128 * 512 bytes make grains of 64 KB.
      param.grain = kSparseGrain;
      break;
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_ZRFS:
      param.allocation = params->allocType;
      break;
    case CREATETYPE_2GB_FLAT:
      // The request's own allocType is not used for this type.
      param.allocation = kOnDemand;
      break;
    case CREATETYPE_ZRFS_SPARSE:
      break;
    // Types outside the list are refused before anything is allocated or made. The name text is
    // owned here and freed after the message.
    default: {
      char *typeName = Kestor_CreateTypeName(static_cast<int32_t>(params->createType));
      NfcLog_Error("%s: Unsupported disk create type %d: %s", kFn,
                   static_cast<int32_t>(params->createType), typeName);
      free(typeName);
      NfcFileSetError(error, NFC_NOT_SUPPORTED);
      return NFC_NOT_SUPPORTED;
    }
  }
  ObjLibExtParams *objParams = nullptr;
  KestorError result =
      KestorWrap_CreateObjExtParams(name, param.createType, params->policy, &objParams);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Could not create ext params: %s", kFn, Nfc_Kestor_GetErrorText(result));
    return Report(nullptr, result, error);
  }
  param.objParams = objParams;
  result = KestorWrap_Create(&param);
  // param points to these parameters, so they are freed after the create, whether it succeeded or
  // not.
  KestorWrap_FreeObjExtParams(&objParams);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Could not create the disk: %s", kFn, Nfc_Kestor_GetErrorText(result));
  }
  return Report(nullptr, result, error);
}

bool IsPowerOfTwo(uint64_t value) {
  // Taking 1 away flips the lowest set bit and all below it: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024. Zero would pass that test, so it is excluded first.
  return value != 0 && (value & (value - 1)) == 0;
}

// The interface counts in bytes, the disk library in sectors. Success gives a vector that the
// caller owns, possibly with no bits; the handle's cached delta map is not involved.
NfcErr NfcFileDskGetAllocatedSectorChunksInRange(void *handle, uint64_t chunkSize, uint64_t offset,
                                                 uint64_t numBits, BitVector **bits,
                                                 uint64_t *error) {
  static const char kFn[] = "NfcFileDskGetAllocatedSectorChunksInRange";
  NfcFileDsk *dsk = DskOf(handle);
  *bits = nullptr;
  // A power of two of at least 512 is a multiple of 512, and so is an offset that it divides, so
  // both divisions below are exact: 65536 and 131072 become 128 and 256. The first test also keeps
  // a chunk size of 0 away from the remainder.
  if (chunkSize < kSector || !IsPowerOfTwo(chunkSize) || offset % chunkSize != 0) {
    NfcLog_Error(
        " %s : Invalid parameter, chunkSizeBytes=%I64u, nbBits=%I64u, "
        "offsetBytes=%I64u\n",
        kFn, chunkSize, numBits, offset);
    NfcFileSetError(error, NFC_INVALID_ARGUMENT);
    return NFC_INVALID_ARGUMENT;
  }
  uint64_t count = numBits;
  // The link arguments are 0 and 0 here, where the delta stream passes 0 and 1.
  KestorError result = Nfc_Kestor_GetAllocatedSectorChunksInRange(
      dsk->disk, 0, 0, chunkSize / kSector, offset / kSector, nullptr, nullptr, &count, bits);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to get allocated chunks: %s (%d)\n", kFn,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
    return Fail(dsk, result, error);
  }
  if (*bits == nullptr) {
    *bits = BitVector_MustAlloc(0); /* the range lies past the disk's end */
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileDskDiffAllocatedChunks(void *handle, const char *parent, uint64_t offset,
                                     uint64_t length, uint64_t chunkSize, BitVector **bits,
                                     uint64_t *error) {
  if (parent != nullptr) {
    NfcLog_Error("%s: Non-null parent path not supported\n", "NfcFileDskDiffAllocatedChunks");
    NfcFileSetError(error, NFC_INVALID_ARGUMENT);
    return NFC_INVALID_ARGUMENT;
  }
  // Rounds up so that a partial last chunk gets its bit: 100000 bytes in chunks of 65536 give 1 +
  // 1 = 2. A chunk size of 0 is not divided by; it goes on as it is and the called function
  // refuses it.
  uint64_t numBits = chunkSize != 0 ? length / chunkSize + (length % chunkSize != 0) : 0;
  return NfcFileDskGetAllocatedSectorChunksInRange(handle, chunkSize, offset, numBits, bits, error);
}

// Sets the key as it is given; the keys that a metadata block may not set are not filtered here.
NfcErr NfcFileDskDBSet(void *handle, const char *key, const char *value, uint64_t *error) {
  static const char kFn[] = "NfcFileDskDBSet";
  NfcFileDsk *dsk = DskOf(handle);
  NfcLog_Debug("%s: DB Set\n", kFn);
  KestorError result = Nfc_Kestor_DBSet(dsk->disk, key, value);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to set DDB key %s: %s (%d)\n", kFn, key,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
  }
  return Report(dsk, result, error);
}

NfcErr NfcFileDskDBGet(void *handle, const char *key, char **value, uint64_t *error) {
  static const char kFn[] = "NfcFileDskDBGet";
  NfcFileDsk *dsk = DskOf(handle);
  NfcLog_Debug("%s: DB Get\n", kFn);
  *value = nullptr;
  // The value is a string of its own that the caller has to free, as PutDBEntries does.
  KestorError result = Nfc_Kestor_DBGet(dsk->disk, key, value);
  if (!Nfc_Kestor_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to get DDB key %s: %s (%d)\n", kFn, key,
                 Nfc_Kestor_GetErrorText(result), static_cast<int32_t>(result));
  }
  return Report(dsk, result, error);
}

NfcErr NfcFileDskDBEnum(void *handle, char ***keys, uint64_t *error) {
  NfcLog_Debug("%s: DB Enum\n", "NfcFileDskDBEnum");
  *keys = Nfc_Kestor_DBListKeys(DskOf(handle)->disk);
  /* The disk library gives no code for a list it could not make. */
  NfcErr result = *keys != nullptr ? NFC_SUCCESS : NFC_KESTOR_ERROR;
  // A bare NFC code, not a composite, so there is no disk library error in it; lastError is not
  // changed either.
  NfcFileSetError(error, result);
  return result;
}

}  // namespace

// Maps the disk library's error class to the NFC codes that callers act on. Two classes are split
// by the error inside them, a locked file and a full disk being singled out. What has no code of
// its own becomes NFC_KESTOR_ERROR, and its detail is left to the composite error.
NfcErr NfcFileDsk_KestorToNfc(KestorError error) {
  switch (Nfc_Kestor_ErrorCode(error)) {
    case KESTOR_SUCCESS:
      return NFC_SUCCESS;
    case KESTOR_FILEIO:
      return Nfc_Kestor_FileIOError(error) == 4 ? NFC_FILE_LOCKED : NFC_KESTOR_ERROR;
    case KESTOR_SYSTEM:
      return Nfc_Kestor_SystemError(error) == 28 ? NFC_NO_DISKSPACE : NFC_KESTOR_ERROR;
    case KESTOR_NOSPACE:
      return NFC_NO_DISKSPACE;
    case KESTOR_INVALIDDISK:
      return NFC_NOT_VDISK;
    case KESTOR_PERMISSIONS:
    case KESTOR_FILENOPERMISSION:
      return NFC_NO_PERMISSION;
    // A parent that cannot be opened is reported in the same way as a locked file.
    case KESTOR_OPENPARENT:
      return NFC_FILE_LOCKED;
    case KESTOR_NOTSUPPORTED:
      return NFC_NOT_SUPPORTED;
    case KESTOR_FILENOTFOUND:
      return NFC_FILE_MISSING;
    case KESTOR_CANCELLED:
      return NFC_CANCELLED;
    case KESTOR_FILEEXISTS:
      return NFC_PATH_EXISTS;
    case KESTOR_TOOMANYOPENFILES:
      return NFC_TOOMANY_FILES;
    default:
      return NFC_KESTOR_ERROR;
  }
}

namespace {

/* The disk types' table: they differ in open, clone and finish. */
constexpr NfcFileOps DiskTypeTable(decltype(NfcFileOps::openFile) openFn,
                                   decltype(NfcFileOps::clone) clone,
                                   decltype(NfcFileOps::finish) finish) {
  // The members are named in the order in which NfcFileOps declares them, as C++ requires; a slot
  // added to the type has to be added at the same place here.
  return NfcFileOps{
      .openFile = openFn,
      .close = NfcFileDskClose,
      .read = NfcFileDskRead,
      .write = NfcFileDskWrite,
      .pread = NfcFileDskPread,
      .pwrite = NfcFileDskPwrite,
      .sync = NfcFileDskSync,
      .size = NfcFileDskSize,
      .progress = NfcFileDskProgress,
      .lastErrorText = NfcFileDskLastErrorText,
      .remove = NfcFileDskDelete,
      .fileInfo = NfcFileDskFileInfo,
      .clone = clone,
      .nativeHandle = NfcFileDskNativeHandle,
      .errorText = NfcFileDskErrorText,
      .lastError = NfcFileDskLastError,
      .finish = finish,
      .prepareBindingChange = NfcFileDskPrepareBindingChange,
      .create = NfcFileDskCreate,
      .unused19 = NfcFileNotSupported,
      .unused20 = NfcFileNotSupported,
      .unused21 = NfcFileNotSupported,
      .allocatedChunks = NfcFileDskGetAllocatedSectorChunksInRange,
      .dbSet = NfcFileDskDBSet,
      .dbGet = NfcFileDskDBGet,
      .dbEnum = NfcFileDskDBEnum,
      .diffChunks = NfcFileDskDiffAllocatedChunks,
  };
}

}  // namespace

// Reading, writing and closing are the same functions in both tables, which tell the types apart
// by the handle's delta member. A plain disk has nothing to finish after a copy.
const NfcFileOps nfcFileDskOps = DiskTypeTable(NfcFileDskOpen, NfcFileDskClone, NfcFileNothingToDo);
const NfcFileOps nfcFileDeltaDskOps =
    DiskTypeTable(NfcFileDeltaDskOpen, NfcFileDeltaDskClone, NfcFileDeltaDskFinish);
