/*
 * NFC local file types: each kind of local file (raw binary files, text files, disks) is a table
 * of 27 operations (NfcFileOps) through which a copy engine reads one side of a copy and writes
 * the other, the stream form of the type being what read returns and write takes. No table of
 * this system refers to the types; they are reached only by their own callers.
 *
 * A handle belongs to whoever opened it until the table's close frees it, and is used by one
 * thread at a time. Results are NfcErr codes; where a slot has one, a composite error (an NfcErr
 * in the low byte, the nested library's error above it) goes to the caller's out-value, which
 * may be NULL. The handle keeps its last error for slots 9 and 15.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcMessage.h"

struct BitVector;

/* Flag word of the open parameters. */
constexpr uint64_t NFC_CONV_CRLF = 0x2;            /* text written with CR LF */
constexpr uint64_t NFC_CONV_ZRFS = 0x8;            /* disks on the host's cluster file system */
constexpr uint64_t NFC_CONV_OVERWRITE = 0x10;      /* replace an existing target */
constexpr uint64_t NFC_CONV_NEW_NAME = 0x20;       /* pick another name when the target exists */
constexpr uint64_t NFC_CONV_PREALLOCATED = 0x40;
constexpr uint64_t NFC_CONV_THIN = 0x80;
constexpr uint64_t NFC_CONV_ADAPTER_LSILOGIC = 0x100;
constexpr uint64_t NFC_CONV_SKIP_HW_VERSION = 0x200; /* disks written: keep the target's */
constexpr uint64_t NFC_CONV_ONE_FILE = 0x400;
constexpr uint64_t NFC_CONV_STREAM_OPTIMIZED = 0x800;
constexpr uint64_t NFC_CONV_SCRUB = 0x1000;          /* zrfs disks: scrubbed preallocation */
constexpr uint64_t NFC_CONV_ADAPTER_IDE = 0x2000;
constexpr uint64_t NFC_CONV_SE_SPARSE = 0x4000;
constexpr uint64_t NFC_CONV_METADATA_ONLY = 0x8000;  /* disks read: the metadata block only */
constexpr uint64_t NFC_CONV_RDM = 0x8000;            /* disks created: a raw-device mapping */
constexpr uint64_t NFC_CONV_IDENTITY_KEYS = 0x10000; /* clones copy the identity keys */
constexpr uint64_t NFC_CONV_NO_DIGEST = 0x20000;
constexpr uint64_t NFC_CONV_KEEP_PARENT = 0x40000;   /* children: the parent made undeletable */
constexpr uint64_t NFC_CONV_NATIVE = 0x80000;        /* children: a native child */
constexpr uint64_t NFC_CONV_RAW_WRITE_LOCK = 0x100000; /* raw files read: read and lock */
constexpr uint64_t NFC_CONV_CHILD_FLAG_20 = 0x200000;  /* children: create flag 0x20 */
constexpr uint64_t NFC_CONV_KEEP_FILTERS = 0x400000;

/* What a copy engine hands to open, create and clone. */
struct NfcFileOpenParams {
  bool writeSide;  /* false: the read side */
  bool noIO;
  uint64_t size;   /* bytes of the file to create; 0: none */
  uint64_t flags;  /* NFC_CONV_* */
  /* Raw and disk types: raw open flags (a uint64_t: access in the low half, action in the high
   * half for raw files; the disk library's open flags for disks); text type: the mode text. */
  const void *openArg;
  const char *parentPath;
  bool passThrough;
  const char *devicePath;
  uint32_t grainSize;
  const char *policy;
  uint32_t allocType; /* objects created: 1, 3, 4 or 5; disks created by slot 18: the option */
  uint32_t createType; /* disks created by slot 18 */
  bool digest;
  bool allowEncrypted;
  const char *password; /* disks: unlocks an encrypted disk; NULL for none */
};

/* Filled by slot 11. */
struct NfcFileInfo {
  uint64_t size;
  uint32_t diskKind; /* disks only */
};

/* Completion of a positioned read or write: (data, result, composite error). */
using NfcFileDoneFn = void (*)(void *data, NfcErr result, uint64_t error);

struct NfcFileOps {
  /* 0: the disk types also hand the opened disk's grain size back in the parameters. */
  NfcErr (*openFile)(const char *name, NfcFileOpenParams *params, void **handle,
                     char **storedName, uint64_t *error);
  /* 1 */ NfcErr (*close)(void *handle, uint64_t *error);
  /* 2: bytes read, 0 at the end, -1 on error. */
  int64_t (*read)(void *handle, void *buffer, size_t size);
  /* 3: bytes written or -1. */
  int64_t (*write)(void *handle, const void *buffer, size_t size,
                   const NfcProgressCallback *progress);
  /* 4, 5 */ void (*pread)(void *handle, void *buffer, size_t length, uint64_t offset,
                           NfcFileDoneFn done, void *data);
  void (*pwrite)(void *handle, const void *buffer, size_t length, uint64_t offset,
                 NfcFileDoneFn done, void *data);
  /* 6 */ NfcErr (*sync)(void *handle, uint64_t *error);
  /* 7: the size and the size the file takes. */
  NfcErr (*size)(void *handle, uint64_t *size, uint64_t *stored, uint64_t *error);
  /* 8: percent of the bytes moved; 100 for a size of 0. */
  int32_t (*progress)(void *handle);
  /* 9: the last error's text; "File not open" without a handle. */
  const char *(*lastErrorText)(void *handle, uint64_t *error);
  /* 10 */ NfcErr (*remove)(const char *name, uint64_t *error);
  /* 11 */ NfcErr (*fileInfo)(void *handle, NfcFileInfo *info);
  /* 12 */ NfcErr (*clone)(void *handle, const char *target, const NfcFileOpenParams *params,
                          const NfcProgressCallback *progress, uint64_t *error);
  /* 13 */ void *(*nativeHandle)(void *handle);
  /* 14 */ const char *(*errorText)(uint64_t error);
  /* 15 */ NfcErr (*lastError)(void *handle);
  /* 16 */ NfcErr (*finish)(void *handle, const NfcProgressCallback *progress, uint64_t *error);
  /* 17 */ NfcErr (*prepareBindingChange)(const char *name);
  /* 18 */ NfcErr (*create)(const char *name, const NfcFileOpenParams *params, uint64_t *error);
  /* 19-21 */ NfcErr (*unused19)();
  NfcErr (*unused20)();
  NfcErr (*unused21)();
  /* 22: a bit per chunk of `numBits` chunks from `offset` (bytes). */
  NfcErr (*allocatedChunks)(void *handle, uint64_t chunkSize, uint64_t offset, uint64_t numBits,
                            BitVector **bits, uint64_t *error);
  /* 23-25: disks only. A value got or the keys (NULL-terminated) are heap texts (free()). */
  NfcErr (*dbSet)(void *handle, const char *key, const char *value, uint64_t *error);
  NfcErr (*dbGet)(void *handle, const char *key, char **value, uint64_t *error);
  NfcErr (*dbEnum)(void *handle, char ***keys, uint64_t *error);
  /* 26 */ NfcErr (*diffChunks)(void *handle, const char *parent, uint64_t offset,
                                uint64_t length, uint64_t chunkSize, BitVector **bits,
                                uint64_t *error);
};

/* The slots a type does not support. */
template <typename... Args>
NfcErr NfcFileNotSupported(Args...) {
  return NFC_NOT_SUPPORTED;
}

/* The slots in which a type has nothing to do (finish, prepare for a binding change). */
template <typename... Args>
NfcErr NfcFileNothingToDo(Args...) {
  return NFC_SUCCESS;
}

/* Stores a composite error into an out-value that may be NULL. */
inline void NfcFileSetError(uint64_t *out, uint64_t error) {
  if (out != nullptr) {
    *out = error;
  }
}

/* The file library's status as an NfcErr (the raw type's own reading of open failures aside). */
NfcErr NfcFile_FileIOToNfc(uint32_t status);
/* Percent of `done` in `total`; 100 for a total of 0. */
int32_t NfcFile_Percent(uint64_t done, uint64_t total);
/*
 * The clone of the raw and text types: reads the source through its table and writes the target
 * opened through the same table on the write side, in 262,144-byte blocks, calling the progress
 * routine after each (a false answer gives NFC_CANCELLED).
 */
NfcErr NfcFile_CopyThrough(const NfcFileOps *ops, void *source, const char *target,
                           const NfcFileOpenParams *params, const NfcProgressCallback *progress,
                           uint64_t *error);
/* Slot 26 of types without allocation data: every chunk of the range changed; a parent is
 * refused (NFC_INVALID_ARGUMENT). */
NfcErr NfcFile_AllChunksChanged(const char *parent, uint64_t length, uint64_t chunkSize,
                                BitVector **bits);

extern const NfcFileOps nfcFileRawOps;
extern const NfcFileOps nfcFileTxtOps;
extern const NfcFileOps nfcFileObjDescOps;
