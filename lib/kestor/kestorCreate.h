/*
 * Disk creation: a base disk from a create-parameter record, the extent layout of each create
 * type, the names of a disk's extra files, and the first data-base keys of a new disk. What a
 * later step of a create fails leaves no file of the disk behind. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorProgress.h"
#include "kestor/linkCreateParam.h"
#include "objlib/objLib.h"
#include "unicode/unicode.h"

struct CryptoCipher;
struct KestorDataKeyList;
struct KestorPartitionList;
struct KeySafeUserRing;
struct KestorHandle;

/* What an encrypted disk is made with. */
struct KestorCreateEncryption {
  uint8_t encrypt;
  const CryptoCipher *cipher; /* NULL: the ring's one symmetric cipher */
  KeySafeUserRing *ring;
  KestorDataKeyList *keyList; /* NULL: a new list for this create */
};

/* The caller's record; a field a create type does not read stays zero. */
struct KestorCreateParam {
  uint32_t adapterType; /* 1 ide, 2 buslogic, 3 lsilogic, 4 legacyQuarl, 5 none */
  uint32_t createType;  /* KestorCreateType */
  uint32_t copyMask;    /* KestorDBCopy's mask of a full clone; the mode of a disk copy */
  uint32_t logicalSectorSize;  /* 0: 512 */
  uint32_t physicalSectorSize; /* 0: 512 */
  uint32_t childFlags;
  ObjLibExtParams *objParams; /* NULL: defaults for the path and type */
  KestorCreateEncryption *encryption; /* NULL: not encrypted */
  const char *hint;  /* a file whose permissions new files follow */
  uint32_t geometry[3]; /* cylinders, heads, sectors; 0 sectors: computed */
  const char *descriptorPath;
  uint64_t capacity; /* sectors; "custom": the number of extents */
  const char *device; /* "fullDevice": the physical drive path */
  KestorPartitionList *partitions; /* "partitionedDevice" */
  uint32_t grain;      /* sparse types: sectors */
  uint32_t allocation; /* flat and server-side types: 1 on demand, 3 zeroed thick, 5 zeroed */
  uint32_t cowGranularity;
  uint64_t extentSizeLimit;   /* split types: sectors; 0 chooses one */
  const char *devicePath;     /* device maps and raw server-side disks */
  ExtentCreateParam *extents; /* "custom" */
};

/* The request of KestorCreateParamFields. */
constexpr uint32_t KESTOR_FIELD_GET_CAPACITY = 1;
constexpr uint32_t KESTOR_FIELD_GET_NAME = 2;
constexpr uint32_t KESTOR_FIELD_GET_GRAIN = 4;
constexpr uint32_t KESTOR_FIELD_SET_CAPACITY = 8;
constexpr uint32_t KESTOR_FIELD_SET_NAME = 16;
constexpr uint32_t KESTOR_FIELD_SET_GRAIN = 32;
struct KestorCreateParamRequest {
  uint32_t flags; /* asked; on return what was done */
  uint64_t capacity;
  const char *name;
  uint32_t grain;
};

/* Kestor_Create with the caller's progress; creates of the legacy, server-side and foreign
 * types that have no extent layout here are NOTSUPPORTED. */
KestorError Kestor_Create(const KestorCreateParam *param, KestorProgressFn progress,
                          void *progressData);
KestorError KestorCreateInt(const KestorCreateParam *param, bool legacy, bool flag,
                            UnicodeEncoding encoding, KestorProgressFn progress,
                            void *progressData);
/* Child create flags. */
constexpr uint32_t KESTOR_CHILD_NATIVE = 0x2;
constexpr uint32_t KESTOR_CHILD_NO_DIGEST = 0x8;
constexpr uint32_t KESTOR_CHILD_ZERO_FCD_UUID = 0x20;

/* A child (delta) disk on an open disk, of the parent's capacity: a dirty parent is refused
 * (DIRTY) and the child's type checked against the parent's; child types without an extent
 * layout here are NOTSUPPORTED, and a native child of a disk of files is UNSUPPORTEDFEATURE
 * (NOTSUPPORTED when prepared). A failed child leaves no file of its own. */
KestorError Kestor_CreateChild(KestorHandle *parent, const KestorCreateParam *param,
                               KestorProgressFn progress, void *progressData);
/* A second child of the handle's parent (its second link). */
KestorError KestorCreateSiblingInt(KestorHandle *handle, const KestorCreateParam *param,
                                   KestorProgressFn progress, void *progressData,
                                   bool withDigest);
/* The chain's finalize of a child whose files were copied. */
KestorError Kestor_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                       void *progressData);
/* The create record of a default child at `childPath` (its path is referenced, not copied). */
KestorError KestorDefaultChildParams(KestorHandle *handle, const char *childPath,
                                     KestorCreateParam *param);

/* The ring's keys and cipher of a record that asks for encryption (nothing otherwise);
 * *ownedList is a data-key list made here for the caller to destroy. */
KestorError KestorPrepareCreateEncryption(const KestorCreateParam *param, DiskLinkEncryption *out,
                                          KestorDataKeyList **ownedList);
/* Builds the extents of the record's create type, creates its link (descriptor and extent
 * files) with the given encryption and encoding, and runs `post` on it: a child's own link.
 * When `post` fails, no file of the link stays. */
using KestorPostCreateFn = KestorError (*)(void *data);
KestorError KestorCreateTypedLink(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                                  const DiskLinkEncryption *encryption, UnicodeEncoding encoding,
                                  KestorProgressFn progress, void *progressData,
                                  KestorPostCreateFn post, void *postData);
/* The open of a new disk's first keys: metadata only, no I/O, no partition check. */
constexpr uint32_t KESTOR_POST_CREATE_OPEN_FLAGS = OPEN_NOIO | OPEN_NO_PARTITION_LIST | 0x100000;

/* Checks the link's create parameters through the chain, its free space (unless its first extent
 * is a server-side sparse kind) and creates it. */
KestorError KestorCreateLink(DiskLinkCreateParam *link, KestorProgressFn progress,
                             void *progressData);
/* The "uuid" text of a new disk: 16 random bytes as "xx xx xx xx xx xx xx xx-xx ... xx". */
/* Object parameters for a new disk at `path`: of `backingType`, or the path's default back end
 * when that is not a valid type. */
KestorError Kestor_CreateObjExtParams(const char *path, uint32_t createType, int32_t backingType,
                                      void *arg, const char *policy, ObjLibExtParams **params);
/* Reads and sets the capacity, name and grain of a record by its create type. */
void KestorCreateParamFields(KestorCreateParam *param, KestorCreateParamRequest *request);

/* "%s-%02d%s" with index + 1 before the extension (a trailing ".REDO" counts as part of it);
 * index 0: the name itself. A new text. */
char *KestorSplitExtentName(const char *name, uint32_t index);
/* "%s-%s%03d%s" (stem, word, index + 1, extension), or "%s-%s%s" for index 0xFFFFFFFF. */
char *KestorExtentFileName(const char *name, uint32_t index, const char *word);
/* The server-side file name of the type ("flat", "delta", ...) for a descriptor name. */
char *KestorTypeFileName(int32_t createType, const char *name);
void KestorDumpExtentCreateParam(const ExtentCreateParam *entry);
