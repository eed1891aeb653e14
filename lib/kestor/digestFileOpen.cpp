/* Opening, re-creating, syncing and closing a digest; its unlink and metadata copy. */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "crypto/cryptoHash.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "kestor/digestFileInt.h"
#include "kestor/kestor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorUnlink.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// On its own this bit makes DigestLib_FileOpen return success with no digest; together with 0x40
// the digest disk is opened but its header is left unread.
constexpr uint32_t kNoFiltersFlag = 0x80000;
constexpr uint32_t kNoHeaderFlag = 0x40;
// Added to the flags of the digest disk's opens in DigestLib_FileOpen and, through
// digestOpenFlags, in the re-creation.
constexpr uint32_t kKeepContentId = 0x200;
constexpr MX_Rank kDigestIoRank = 0xf0005004;

// Frees the record but not its disk handles, so the digest disk must be closed first. The lock is
// null when the open failed before creating it. The delete names the same 4096 alignment as the
// new in DigestLib_FileOpen; the two must stay equal.
void Free(DigestFile *digest) {
  if (digest->ioLock != nullptr) {
    MXUser_DestroyExclLock(digest->ioLock);
  }
  BitVector_Free(digest->journal);
  free(digest->path);
  ::operator delete(digest, std::align_val_t(4096));
}

/* Closes the digest disk and frees the record. */
void Discard(DigestFile *digest) {
  // The handle is null here when a re-creation had already closed the old disk and then failed at
  // a later step.
  if (digest->digestDisk != nullptr) {
    Kestor_CloseHandle(digest->digestDisk);
  }
  Free(digest);
}

// Slot 0 takes SHA-1's digest size and slot 1 SHA-256's. A hash that is not found is logged and
// leaves its slot at the 0 the record was made with; the open goes on.
void InitCryptoHash(DigestFile *digest, const char *name) {
  static const char *const kHashes[] = {"SHA-1", "SHA-256"};
  for (int i = 0; i < 2; i++) {
    const CryptoHash *hash = nullptr;
    if (CryptoHash_FromString(kHashes[i], &hash) != 0 || hash == nullptr) {
      LogInfo("DIGESTLIB-FILE : %s: crypto hash failure.\n", name);
      continue;
    }
    digest->recordSizes[i] = static_cast<uint32_t>(hash->digestSize);
  }
}

// Gathers what the callers need from a disk's info in one call; cid and parent may be null when
// not wanted. The parent path is link 1 of the chain, or null for a disk with a single link. It is
// duplicated because the info is freed before returning, so the caller must free it. On failure
// the outputs are left untouched.
KestorError DiskFacts(KestorHandle *disk, uint64_t *capacity, uint32_t *cid, char **parent) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(disk, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  *capacity = info->capacity;
  if (cid != nullptr) {
    *cid = info->cid;
  }
  if (parent != nullptr) {
    *parent = info->numLinks > 1 ? Util_MustStrdup(info->linkFileNames[1]) : nullptr;
  }
  Kestor_FreeInfo(info);
  return KESTOR_SUCCESS;
}

// The format must take a string, a string and an int, in that order: the function's name, the
// error text and the code. Messages that also carry a path call LogInfo directly.
void LogKestor(const char *format, const char *name, KestorError error) {
  LogInfo(format, name, Kestor_ErrorText(error), static_cast<int32_t>(error));
}

// Reads 8 sectors of 512 bytes, exactly the 4096 bytes of DigestHeader, straight into the caller's
// struct. The detailed error is dropped, so callers that want to log it read the sectors
// themselves.
DigestLibError ReadHeader(KestorHandle *disk, DigestHeader *header) {
  return Kestor_ReadSectors(disk, 0, DIGEST_HEADER_SECTORS, header, nullptr, nullptr) ==
                 KESTOR_SUCCESS
             ? DIGESTLIB_SUCCESS
             : DIGESTLIB_IO;
}

/* The header of a digest disk just made as a child of its parent's. */
DigestLibError InitHeaderFromParent(DigestFile *digest, uint32_t cid, bool processJournal) {
  static const char kName[] = "DigestLibFileInitHeaderFromParent";
  // Nothing has been written to the new child yet, so this read yields the parent's header, whose
  // layout and configuration are thereby inherited.
  KestorError error = Kestor_ReadSectors(digest->digestDisk, 0, DIGEST_HEADER_SECTORS,
                                         &digest->header, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: read of digest header failed: %s (%d).\n", kName, error);
    return DIGESTLIB_IO;
  }
  if (digest->header.magic != DIGEST_MAGIC) {
    LogInfo("DIGESTLIB-FILE : %s: corrupted header 0x%x.\n", kName, digest->header.magic);
    return DIGESTLIB_IO;
  }
  // The inherited CID is that of the parent's data disk. It has to become this data disk's CID, or
  // DigestHeader_IsSound would turn the header down at the next open.
  digest->header.cid = cid;
  // The inherited copy of sector 0 also belongs to the parent's data disk, so it is read again
  // from this one.
  DigestLibError result = DigestLibFileCopySector0(digest);
  if (result == DIGESTLIB_SUCCESS && processJournal) {
    result = DigestLibFileProcessJournal(digest, true);
    if (result != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not process journal.\n", kName);
    }
  }
  return result;
}

/* Where a digest disk is made again before it takes the old one's place. */
std::string RemadePath(const char *path) {
  // Puts "-remade" before the extension: "disks/base.dig" gives "disks/base-remade.dig". The name
  // depends on the path alone, which lets OpenDigestDisk find the new disk after a crash without
  // any stored state.
  std::string remade = path;
  size_t dot = remade.rfind('.');
  size_t slash = remade.find_last_of("\\/");
  // A dot in a directory name is no extension: for "d.x/base" the last dot lies before the slash,
  // so the suffix goes to the end and gives "d.x/base-remade".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    dot = remade.size();
  }
  return remade.insert(dot, "-remade");
}

/* A disk step of the re-creation; a crash test stops them with the metadata writes. */
KestorError Step(KestorError (*step)(const char *, const KeySafeUserRing *), const char *path) {
  // The crash point counts down at each call, so it must be asked exactly once per step, and
  // before the step. A stopped step touches nothing and looks like a file I/O error to the caller.
  return DigestFileCrashPointForTest() ? KESTOR_FILEIO : step(path, nullptr);
}

// Separate from Step only because a rename takes two paths; the crash point works the same way.
KestorError RenameRemade(const char *remade, const char *path) {
  return DigestFileCrashPointForTest() ? KESTOR_FILEIO : KestorRenameNewChild(remade, path);
}

/* The new child of the parent digest at `remade`, its header taken from the parent with the
 * data disk's CID and its journal processed with the allocated regions, written as valid. */
DigestLibError MakeRemade(DigestFile *digest, const char *parentPath, const char *remade,
                          uint32_t cid) {
  static const char kName[] = "DigestLibFileInitHeaderUnlinkAndRFP";
  KestorHandle *parent = nullptr;
  // The parent is only read, and stays open until the child is created, since both the default
  // parameters and the creation work from its handle.
  KestorError error = Kestor_OpenByPath(parentPath, OPEN_LOCK | OPEN_RDONLY, 0, &parent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: open of '%s' failed: %s (%d).\n", kName, parentPath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_KESTORERROR;
  }
  // What an earlier crash left at the new name goes first.
  error = Step(KestorUnlinkNewChild, remade);
  // Finding nothing to delete is the usual case and no error.
  if (error == KESTOR_FILENOTFOUND) {
    error = KESTOR_SUCCESS;
  }
  KestorCreateParam param = {};
  if (error == KESTOR_SUCCESS) {
    // This fills param.createType, which the object parameters below are made from, so the order
    // of the two calls matters.
    error = KestorDefaultChildParams(parent, remade, &param);
  }
  ObjLibExtParams *objParams = nullptr;
  if (error == KESTOR_SUCCESS) {
    error =
        Kestor_CreateDigestObjExtParams(remade, param.createType, -1, nullptr, nullptr, &objParams);
  }
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: could not create child param: %s (%d).\n", kName, error);
  } else {
    param.objParams = objParams;
    // The creation counts as one crash-test step, like the delete before it.
    error = DigestFileCrashPointForTest() ? KESTOR_FILEIO
                                          : Kestor_CreateChild(parent, &param, nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      LogKestor("DIGESTLIB-FILE : %s: could not create child disk: %s (%d).\n", kName, error);
    }
  }
  // The parameters and the parent are released on success and failure alike, which is why the
  // error is tested only afterwards.
  ObjLib_FreeExtParams(&objParams);
  Kestor_CloseHandle(parent);
  if (error != KESTOR_SUCCESS) {
    return DIGESTLIB_KESTORERROR;
  }
  // The helpers below work on digest->digestDisk, so the new disk stands in for the old one while
  // its header is made. Every way out puts the old handle back, still open, and the caller closes
  // it.
  KestorHandle *old = digest->digestDisk;
  error = Kestor_OpenByPath(remade, digest->digestOpenFlags | OPEN_LOCK, 0, &digest->digestDisk);
  if (error != KESTOR_SUCCESS) {
    digest->digestDisk = old;
    return DIGESTLIB_KESTORERROR;
  }
  // The order carries the crash guarantee: the header is written with its valid mark only after
  // the CID, sector 0 and the journal have been dealt with. The first failure stops the chain, and
  // any failure is reported as DIGESTLIB_KESTORERROR.
  DigestLibError result =
      DiskFacts(digest->digestDisk, &digest->digestCapacity, nullptr, nullptr) == KESTOR_SUCCESS &&
              InitHeaderFromParent(digest, cid, true) == DIGESTLIB_SUCCESS &&
              DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER) == DIGESTLIB_SUCCESS
          ? DIGESTLIB_SUCCESS
          : DIGESTLIB_KESTORERROR;
  // The new disk is closed here because it is about to be renamed; the caller opens it again under
  // its final path.
  Kestor_CloseHandle(digest->digestDisk);
  digest->digestDisk = old;
  return result;
}

/*
 * Makes the digest disk again as a child of its parent digest and takes the header from it.
 * The new disk is made whole beside the old one, which it replaces only then: a crash before
 * leaves the old digest, whose header the next open finds unsound again; a crash between the
 * old one's delete and the rename leaves the new one, which the next open takes in its place.
 */
DigestLibError InitHeaderUnlinkAndRFP(DigestFile *digest, const char *parentPath, uint32_t cid) {
  static const char kName[] = "DigestLibFileInitHeaderUnlinkAndRFP";
  const std::string remade = RemadePath(digest->path);
  // Until this succeeds the old disk is neither closed nor deleted. A half-made new disk may stay
  // behind at its own path, where the next MakeRemade deletes it first.
  DigestLibError result = MakeRemade(digest, parentPath, remade.c_str(), cid);
  if (result != DIGESTLIB_SUCCESS) {
    return result;
  }
  KestorError error = Kestor_CloseHandle(digest->digestDisk);
  // Cleared before the error is looked at, so that Discard does not close the same handle again
  // when one of the next steps fails.
  digest->digestDisk = nullptr;
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: close failed: %s (%d).\n", kName, error);
    return DIGESTLIB_KESTORERROR;
  }
  error = Step(KestorUnlinkNewChild, digest->path);
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: unlink failed: %s (%d).\n", kName, error);
    return DIGESTLIB_KESTORERROR;
  }
  error = RenameRemade(remade.c_str(), digest->path);
  if (error == KESTOR_SUCCESS) {
    error = Kestor_OpenByPath(digest->path, digest->digestOpenFlags | OPEN_LOCK, 0,
                              &digest->digestDisk);
  }
  if (error == KESTOR_SUCCESS) {
    // The capacity is taken again from the disk now open under the final path.
    error = DiskFacts(digest->digestDisk, &digest->digestCapacity, nullptr, nullptr);
  }
  if (error != KESTOR_SUCCESS) {
    return DIGESTLIB_KESTORERROR;
  }
  // The header is read back from the renamed disk, so the record holds what is on the disk that
  // will be used from here on.
  return ReadHeader(digest->digestDisk, &digest->header) == DIGESTLIB_SUCCESS
             ? DIGESTLIB_SUCCESS
             : DIGESTLIB_KESTORERROR;
}

/* Steps 6 to 8 of the open: the header checked, processed or made again. */
DigestLibError PrepareHeader(DigestFile *digest, const char *name) {
  KestorError error = Kestor_ReadSectors(digest->digestDisk, 0, DIGEST_HEADER_SECTORS,
                                         &digest->header, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not read digest header for disk '%s': %s (%d).\n", name,
            digest->path, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_FAILED;
  }
  uint64_t capacity = 0;
  uint32_t cid = 0;
  char *parentPath = nullptr;
  // The CID and capacity come from the data disk, for they are what the header is checked against.
  // The digest disk supplies its own capacity and its parent's path, which decides below how an
  // unsound header is made again.
  error = DiskFacts(digest->disk, &capacity, &cid, nullptr);
  if (error == KESTOR_SUCCESS) {
    error = DiskFacts(digest->digestDisk, &digest->digestCapacity, nullptr, &parentPath);
  }
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: could not get disk info: %s (%d).\n", name, error);
    return DIGESTLIB_FAILED;
  }
  bool readOnly = (digest->openFlags & OPEN_RDONLY) != 0;
  DigestLibError result = DIGESTLIB_SUCCESS;
  if (DigestHeader_IsSound(&digest->header, capacity, cid, digest->digestCapacity, name)) {
    // With a sound header the journal is processed without adding the allocated regions; only a
    // digest remade from its parent adds those.
    result = DigestLibFileProcessJournal(digest, false);
    if (result != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not process journal for disk '%s'.\n", name,
              digest->path);
      result = DIGESTLIB_FAILED;
    }
  } else if (readOnly) {
    // A read-only open does not repair the header. It still succeeds, with the header in the
    // record just as it was read.
    LogInfo("DIGESTLIB-FILE : %s: Digest opened read-only, skipping digest          header "
            "re-init 0x%x\n",
            name, digest->header.magic);
  } else {
    // A digest without a parent gets a new header in place, including a copy of sector 0. One with
    // a parent is made again as a fresh child, which replaces digest->digestDisk and
    // digest->header.
    result = parentPath == nullptr
                 ? DigestLibFileInitHeader(digest, nullptr, capacity, cid, false, true)
                 : InitHeaderUnlinkAndRFP(digest, parentPath, cid);
    if (result != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not init digest header: %s (%d).\n", name,
              DigestLib_ErrorText(result), static_cast<int32_t>(result));
      result = DIGESTLIB_FAILED;
    } else {
      Kestor_Sync(digest->digestDisk, nullptr, nullptr);
    }
  }
  free(parentPath);
  // The journal is loaded last because a re-creation may have exchanged both the disk and the
  // header. Read-only opens skip this load.
  if (result == DIGESTLIB_SUCCESS && !readOnly && DigestLibFileLoadJournal(digest) != 0) {
    result = DIGESTLIB_FAILED;
  }
  return result;
}

// Sets *digestDisk to an open handle that the caller owns, but only for a disk marked as a digest.
// A missing disk gives DIGESTLIB_FILENOTFOUND, apart from the DIGESTLIB_FAILED of other open
// errors and of a bad mark.
DigestLibError OpenDigestDisk(const char *path, KestorHandle *disk, uint32_t flags,
                              KestorHandle **digestDisk, const char *name) {
  KestorError error = Kestor_OpenByPath(path, flags, 0, digestDisk);
  const std::string remade = RemadePath(path);
  // The new disk is looked for only when the real path is missing. If the old disk still exists it
  // wins, and whatever lies at the other name is ignored here.
  if (error == KESTOR_FILENOTFOUND && File_PathExists(remade.c_str()) &&
      KestorRenameNewChild(remade.c_str(), path) == KESTOR_SUCCESS) {
    // A re-creation stopped after the old disk's delete: the whole new one takes its place.
    LogInfo("DIGESTLIB-FILE : %s: digest disk '%s' taken from its re-creation.\n", name, path);
    error = Kestor_OpenByPath(path, flags, 0, digestDisk);
  }
  if (error == KESTOR_FILENOTFOUND) {
    LogInfo("DIGESTLIB-FILE :%s : digest disk '%s' not present.\n", name, path);
    static const char *const kKeys[][2] = {{"digestFilename", "DDB_DIGEST"},
                                           {"digestType", "DDB_DIGEST_TYPE"}};
    // The data disk's database should not go on naming a digest that is gone, so both entries are
    // removed. A removal that fails is only logged; the result stays the same.
    for (const auto &key : kKeys) {
      KestorError removed = KestorDBRemove(disk, key[0], false);
      if (removed != KESTOR_SUCCESS) {
        LogInfo("DIGESTLIB-FILE : %s: could not remove %s : %s (%d).\n", name, key[1],
                Kestor_ErrorText(removed), static_cast<int32_t>(removed));
      }
    }
    return DIGESTLIB_FILENOTFOUND;
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not open digest disk '%s': %s (%d).\n", name, path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_FAILED;
  }
  char *mark = nullptr;
  // A mark that stays null stands for a missing entry. Otherwise the string belongs to this
  // function and is freed below; its case does not matter, so "TRUE" passes too.
  Kestor_DBGet(*digestDisk, "isDigest", false, &mark);
  DigestLibError result = DIGESTLIB_SUCCESS;
  if (mark == nullptr) {
    LogInfo("DIGESTLIB-FILE : %s: DDB_DIGEST_FLAG is likely not set.\n", name);
    result = DIGESTLIB_FAILED;
  } else if (WinCrt_stricmp(mark, "true") != 0) {
    LogInfo("DIGESTLIB-FILE : %s: DDB_DIGEST_FLAG is not set to TRUE.\n", name);
    result = DIGESTLIB_FAILED;
  }
  free(mark);
  if (result != DIGESTLIB_SUCCESS) {
    Kestor_CloseHandle(*digestDisk);
    *digestDisk = nullptr;
  }
  return result;
}

}  // namespace

DigestLibError DigestLib_FileOpen(const char *path, KestorHandle *disk, uint32_t openFlags,
                                  uint32_t, uint32_t, DigestFile **digest) {
  static const char kName[] = "DigestLibFileOpenInt";
  *digest = nullptr;
  uint32_t both = kNoFiltersFlag | kNoHeaderFlag;
  // With 0x80000 alone the call succeeds and *digest stays null, so callers must test the pointer
  // as well as the result. With 0x80040 the open goes on.
  if ((openFlags & both) == kNoFiltersFlag) {
    return DIGESTLIB_SUCCESS;
  }
  // The digest disk does not get the 0x80000 bit, while the record keeps the caller's flags
  // unchanged. For example, 0x80040 becomes 0x240 for the disk.
  uint32_t diskFlags = (openFlags & ~kNoFiltersFlag) | kKeepContentId;
  KestorHandle *digestDisk = nullptr;
  DigestLibError result = OpenDigestDisk(path, disk, diskFlags, &digestDisk, kName);
  if (result != DIGESTLIB_SUCCESS) {
    return result;
  }
  // The alignment puts the header, the first member, on a 4096-byte boundary for its sector
  // transfers. The parentheses zero the record, and the cleanup relies on that: journal, path and
  // lock are null until they are set.
  DigestFile *made = new (std::align_val_t(4096), std::nothrow) DigestFile();
  if (made == nullptr) {
    // No record owns the handle yet, so it is closed directly; later failures leave this to
    // Discard.
    Kestor_CloseHandle(digestDisk);
    return DIGESTLIB_MEM;
  }
  made->disk = disk;
  made->digestDisk = digestDisk;
  made->path = Util_MustStrdup(path);
  made->openFlags = openFlags;
  made->digestOpenFlags = diskFlags;
  InitCryptoHash(made, kName);
  // The 0x80000 bit alone has already returned above, so what skips the header here is OPEN_NOIO
  // or the pair 0x80040. Such a record's header stays zeroed.
  if ((openFlags & OPEN_NOIO) == 0 && (openFlags & both) != both) {
    result = PrepareHeader(made, kName);
  }
  if (result == DIGESTLIB_SUCCESS) {
    // The lock can come last because no other caller can reach the record before *digest is set.
    made->ioLock = MXUser_CreateExclLock("ZAZE Digest IO Sema", kDigestIoRank);
    if (made->ioLock == nullptr) {
      LogInfo("DIGESTLIB-FILE :%s: could not create ZAZE Digest IO semaphore:\n", kName);
      result = DIGESTLIB_FAILED;
    }
  }
  if (result != DIGESTLIB_SUCCESS) {
    Discard(made);
    return result;
  }
  *digest = made;
  return DIGESTLIB_SUCCESS;
}

// Takes the record over: past the null check it is freed on every path, so the pointer must not be
// used again even when an error is returned.
DigestLibError DigestLib_FileClose(DigestFile *digest) {
  static const char kName[] = "DigestLib_FileClose";
  if (digest == nullptr) {
    return DIGESTLIB_INVALID;
  }
  DigestLibError result = DIGESTLIB_SUCCESS;
  if ((digest->openFlags & (kNoFiltersFlag | OPEN_NOIO)) == 0) {
    DigestHeader onDisk = {};
    if (ReadHeader(digest->digestDisk, &onDisk) != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: read of digest header failed: %s (%d).\n", kName,
              DigestLib_ErrorText(DIGESTLIB_IO), static_cast<int32_t>(DIGESTLIB_IO));
      result = DIGESTLIB_IO;
    } else if (onDisk.magic == DIGEST_MAGIC && onDisk.headerValid != 0) {
      digest->header = onDisk;
    }
  }
  KestorError error = Kestor_CloseHandle(digest->digestDisk);
  digest->digestDisk = nullptr;
  if (error != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: error closing the digest disk: %s (%d).\n", kName, error);
    // An earlier read error is kept in preference to the close error, so the caller sees the first
    // failure.
    result = result != DIGESTLIB_SUCCESS ? result : DIGESTLIB_FAILED;
  }
  Free(digest);
  return result;
}

// Works from the path alone and needs no open digest. Any failure, a missing disk included, comes
// back as DIGESTLIB_KESTORERROR.
DigestLibError DigestLib_FileUnlink(const char *path) {
  KestorError error = Kestor_UnlinkDisk(path, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("DIGESTLIB-FILE : %s: could not unlink digest disk '%s': %s (%d).\n",
            "DigestLib_FileUnlink", path, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return DIGESTLIB_KESTORERROR;
  }
  return DIGESTLIB_SUCCESS;
}

// The handle is lent: it still belongs to the record and ends with DigestLib_FileClose.
KestorHandle *DigestLib_FileGetDiskHandle(DigestFile *digest) {
  return digest != nullptr ? digest->digestDisk : nullptr;
}

// Copies the front of the digest disk, header and bitmaps up to the hash data, to dest and gives
// the copied header the CID passed in. The digest must not be null. The capacity is used only when
// the source is locked and a new header has to be made instead.
DigestLibError DigestLib_FlushMetaDataToDisk(uint32_t cid, KestorHandle *dest, DigestFile *digest,
                                             uint64_t capacity) {
  static const char kName[] = "DigestLib_FlushMetaDataToDisk";
  KestorHandle *source = digest->digestDisk;
  KestorHandle *opened = nullptr;
  // A digest opened with OPEN_NOIO has neither a loaded header nor a handle for reading, so the
  // disk is opened a second time, read-only, for this copy.
  if ((digest->openFlags & OPEN_NOIO) != 0) {
    uint32_t flags = OPEN_LOCK | OPEN_RDONLY;
    KestorError error = Kestor_OpenByPath(digest->path, flags, 0, &opened);
    // When the digest disk is locked its metadata cannot be copied, so dest gets a newly made
    // header and the call ends there.
    if (error == Kestor_FileIOErrorToKestor(FILEIO_LOCK_FAILED)) {
      LogInfo("DIGESTLIB-FILE : %s: open (0x%x) failed with lock failure: %s (0x%x).\n", kName,
              flags, Kestor_ErrorText(error), error);
      // A temporary record aimed at dest lets DigestLibFileInitHeader do the work. It borrows both
      // disk handles, so only the journal is freed afterwards.
      DigestFile fresh = {};
      fresh.disk = digest->disk;
      fresh.digestDisk = dest;
      memcpy(fresh.recordSizes, digest->recordSizes, sizeof fresh.recordSizes);
      DigestLibError result = DigestLibFileInitHeader(&fresh, nullptr, capacity, cid, false, false);
      BitVector_Free(fresh.journal);
      if (result != DIGESTLIB_SUCCESS) {
        LogInfo("DIGESTLIB-FILE : %s: could not init digest header: %s (%d).\n", kName,
                DigestLib_ErrorText(result), static_cast<int32_t>(result));
      }
      return result;
    }
    if (error != KESTOR_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: open (0x%x) failed: %s (0x%x).\n", kName, flags,
              Kestor_ErrorText(error), error);
      return DIGESTLIB_KESTORERROR;
    }
    source = opened;
    // This fills the record's own header, which the OPEN_NOIO open left zeroed, and the code below
    // takes the layout from it.
    DigestLibError result = ReadHeader(source, &digest->header);
    if (result != DIGESTLIB_SUCCESS) {
      LogInfo("DIGESTLIB-FILE : %s: could not read digest header for disk '%s': %s (%d).\n",
              kName, digest->path, DigestLib_ErrorText(result), static_cast<int32_t>(result));
    } else if (digest->header.magic != DIGEST_MAGIC || digest->header.hashDataStart == 0) {
      LogInfo("DIGESTLIB-FILE : %s: digest header is corrupted (magic 0x%x, offset=%I64u).\n",
              kName, digest->header.magic, digest->header.hashDataStart);
      result = DIGESTLIB_INVALID;
    }
    if (result != DIGESTLIB_SUCCESS) {
      Kestor_CloseHandle(opened);
      return result;
    }
  }
  // The record's CID is changed only for the copy and put back before returning. No return may be
  // added between here and that point without restoring it.
  uint32_t keptCid = digest->header.cid;
  digest->header.cid = cid;
  int32_t grain = 0;
  KestorDBGetIntDefault(dest, "grain", &grain, 128);
  // A zero or negative grain would break the division below, so it falls back to 128.
  uint64_t grainSectors = grain > 0 ? static_cast<uint64_t>(grain) : 128;
  uint64_t digestSectors = 0;
  DiskFacts(source, &digestSectors, nullptr, nullptr);
  // Rounds the start of the hash data up to a whole grain: 1000 sectors with a grain of 128 give
  // 1127 / 128 = 8 grains, or 1024 sectors.
  uint64_t count = (digest->header.hashDataStart + grainSectors - 1) / grainSectors * grainSectors;
  // The rounding may run past the end of the source, so the count is cut to its capacity: 1024
  // becomes 1010 on a disk of 1010 sectors.
  count = count < digestSectors ? count : digestSectors;
  // The buffer must hold at least the 8 sectors of the header, which is copied into it whole
  // below.
  count = count > DIGEST_HEADER_SECTORS ? count : DIGEST_HEADER_SECTORS;
  uint8_t *buffer = static_cast<uint8_t *>(calloc(count, 512));
  DigestLibError result = buffer != nullptr ? DIGESTLIB_SUCCESS : DIGESTLIB_MEM;
  KestorError error = KESTOR_SUCCESS;
  if (result == DIGESTLIB_SUCCESS &&
      (error = Kestor_ReadSectors(source, 0, count, buffer, nullptr, nullptr)) != KESTOR_SUCCESS) {
    LogKestor("DIGESTLIB-FILE : %s: read failed: %s (%d).\n", kName, error);
    result = DIGESTLIB_IO;
  }
  if (result == DIGESTLIB_SUCCESS) {
    // The header in memory carries the new CID, so it replaces the one just read; the sectors
    // after it go to dest as they were read.
    memcpy(buffer, &digest->header, sizeof digest->header);
    error = Kestor_WriteSectors(dest, 0, count, buffer, nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      LogKestor("DIGESTLIB-FILE : %s: write failed: %s (%d).\n", kName, error);
      result = DIGESTLIB_IO;
    }
  }
  free(buffer);
  digest->header.cid = keptCid;
  // Only the handle opened here is closed; digest->digestDisk stays open for its owner.
  if (opened != nullptr) {
    Kestor_CloseHandle(opened);
  }
  return result;
}
