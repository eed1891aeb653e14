/*
 * The create parameters of one link as the descriptor composer reads them: the descriptor's
 * path (NULL when the descriptor is embedded in a single sparse extent), the extent entries, the
 * encoding and the encryption block. Disk creation fills them; link creation and the extent
 * formats read the rest of an entry.
 */
#pragma once

#include <cstdint>

#include "objlib/objLib.h"
#include "unicode/unicode.h"

struct CryptoCipher;
struct KeySafeUserRing;
struct KestorDataKeyList;

/* One extent to create. */
struct ExtentCreateParam {
  char *backingFile;
  char *objectName; /* the name the object library gives a newly created object, or NULL */
  uint32_t perm;    /* 1 read-only, 2 read/write, 3 no access */
  char *hintFile;
  uint64_t length; /* sectors */
  bool create;
  int32_t type; /* DescriptorExtentType */
  ObjLibExtParams *extParams;
  uint64_t backingFileOffset; /* sectors */
  uint32_t allocate;
  bool skipSparseSetup;
  /* Sparse extents. */
  uint32_t grainSize;
  uint64_t descriptorSize; /* sectors of an embedded descriptor area; 0: none */
  uint32_t headerKind;     /* 1 sparse header, 2 legacy copy-on-write header, 3 both */
  void *cowdParams;
  bool noPreallocTables;
  bool markers;
  uint16_t compressAlgorithm;
  /* Native clones and prepared snapshots: set by the link layer for the type's call only
   * (references, cleared afterwards): the new disk's directory and the source's first object. */
  const char *baseDir;
  const char *sourceObject;
};

struct DiskLinkEncryption {
  bool enabled;
  const CryptoCipher *cipher;
  KeySafeUserRing *ring;
  KestorDataKeyList *keyList;
  uint32_t keyId; /* 0: a fresh identifier */
};

struct DiskLinkCreateParam {
  char *descriptorPath;
  int32_t numExtents;
  ExtentCreateParam *extents;
  DiskLinkEncryption encryption;
  UnicodeEncoding encoding;
  bool encodingInHeader;
  const char *hint;     /* the file whose permissions a new descriptor file follows */
  uint32_t nativeFlags; /* native snapshots and clones: DISKLINK_NATIVE_* */
};

/* What a native snapshot request asks for beside the snapshot itself; the providers get the
 * whole word. */
constexpr uint32_t DISKLINK_NATIVE_LINKED_CLONE = 0x1; /* a linked clone instead of a snapshot */
constexpr uint32_t DISKLINK_NATIVE_HOT_SNAPSHOT = 0x2; /* the source is in use while snapped */
/* The new disk is made for metadata only: a preparation records no prepared object. */
constexpr uint32_t DISKLINK_NATIVE_NO_IO = 0x4;
/* The caller keeps the descriptors as they are; only the providers act on it. */
constexpr uint32_t DISKLINK_NATIVE_KEEP_DESCRIPTORS = 0x8;
