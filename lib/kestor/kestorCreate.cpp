/* Disk creation: base disks, their extent layouts, file names and first data-base keys. */
#include "kestor/kestorCreate.h"

#include <cstdlib>
#include <cstring>

#include "diskgeo/diskGeo.h"
#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/kestorClone.h"
#include "kestor/descriptor.h"
#include "kestor/diskChain.h"
#include "kestor/kestorCreateDevice.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "kestor/sparseExtentInt.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "user/random.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kNoIndex = 0xFFFFFFFF;
constexpr uint32_t kNewDiskCid = 0xFFFFFFFE;
constexpr uint32_t kFilterPolicyCode = 28;
constexpr uint32_t kSparseHeaderOnly = 1;
constexpr uint32_t kLegacyHeaderOnly = 2;
constexpr uint32_t kLegacyGrain = 128;
constexpr uint64_t kLegacyPieceSectors = 0x3ff800;
constexpr uint64_t kLegacyIdeMaxSectors = 0x10000000;
constexpr uint64_t kLegacyScsiMaxSectors = 0x20000000;

/* The stem and extension of a name: the extension is what follows the last '.' of the base
 * name; with `redo`, a trailing ".REDO" belongs to the extension too. */
void SplitName(const char *name, bool redo, char **stem, const char **extension) {
  size_t length = strlen(name);
  size_t tail = 0;
  if (redo && length >= 5 && WinCrt_stricmp(name + length - 5, ".REDO") == 0) {
    tail = 5;
  }
  const char *base = name;
  for (const char *p = name; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  const char *dot = nullptr;
  for (const char *p = base; p < name + length - tail; p++) {
    if (*p == '.') {
      dot = p;
    }
  }
  const char *cut = dot != nullptr ? dot : name + length - tail;
  *stem = Util_MustStrndup(name, static_cast<size_t>(cut - name));
  *extension = cut;
}

const char *AdapterText(uint32_t adapter) {
  static const char *const kNames[] = {"ide", "buslogic", "lsilogic", "legacyQuarl"};
  return adapter >= 1 && adapter <= 4 ? kNames[adapter - 1] : "Invalid";
}

/* A text of the create line's info for the type. */
char *InfoText(const KestorCreateParam *param) {
  switch (param->createType) {
    case CREATETYPE_CUSTOM:
      return Str_AllocFormatOrPanic(nullptr, "numExtents=%d", static_cast<int32_t>(param->capacity));
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_2GB_FLAT:
      return Str_AllocFormatOrPanic(nullptr, "allocateType=%s",
                                    param->allocation == KESTOR_ALLOC_ON_DEMAND ||
                                            param->allocation == KESTOR_ALLOC_ZRFS_SCRUBBED ||
                                            param->allocation == KESTOR_ALLOC_ZERO
                                        ? KestorAllocTypeName(param->allocation)
                                        : "");
    case CREATETYPE_FULL_DEVICE:
      return Str_AllocFormatOrPanic(nullptr, "device='%s'",
                                    param->device != nullptr ? param->device : "");
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_2GB_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
    case CREATETYPE_LEGACY_SPARSE:
      return Str_AllocFormatOrPanic(nullptr, "grainSize=%I64u",
                                    static_cast<uint64_t>(param->grain));
    case CREATETYPE_ZRFS_RDM:
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
    case CREATETYPE_ZRFS_RAW:
      return Str_AllocFormatOrPanic(nullptr, "devicePath='%s'",
                                    param->devicePath != nullptr ? param->devicePath : "");
    default:
      return Str_AllocFormatOrPanic(nullptr, "cowGran=%d allocType=%d", param->cowGranularity,
                                    param->allocation);
  }
}

void LogCreate(const KestorCreateParam *param, const ObjLibExtParams *objParams) {
  char *typeName = Kestor_CreateTypeName(static_cast<int32_t>(param->createType));
  char *size = Util_FormatByteSize(param->capacity * 512);
  char *info = InfoText(param);
  const char *backing = objParams != nullptr ? ObjLib_GetBEName(objParams->beType) : nullptr;
  const char *policy = objParams != nullptr && objParams->policy != nullptr ? objParams->policy
                                                                              : "";
  LogInfo("KESTOR-LIB_CREATE   : CREATE: \"%s\" -- %s capacity=%I64u (%s) adapter=%s%s%s info=%s "
          "objType=%s policy='%s'\n",
          param->descriptorPath != nullptr ? param->descriptorPath : "",
          typeName != nullptr ? typeName : "", param->capacity, size,
          AdapterText(param->adapterType),
          param->createType == CREATETYPE_STREAM_OPTIMIZED ? " COMPRESSED" : "",
          param->encryption != nullptr && param->encryption->encrypt != 0 ? " ENCRYPTED" : "",
          info, backing != nullptr ? backing : "file", policy);
  if (param->createType == CREATETYPE_CUSTOM && param->extents != nullptr) {
    for (uint64_t i = 0; i < param->capacity; i++) {
      KestorDumpExtentCreateParam(&param->extents[i]);
    }
  }
  free(info);
  free(size);
  free(typeName);
}

/* Whether a policy names the filter namespace, which creation cannot honour. */
bool PolicyNamesFilters(const char *policy) {
  if (policy == nullptr) {
    return false;
  }
  while (*policy == ' ' || *policy == '\t' || *policy == '\r' || *policy == '\n') {
    policy++;
  }
  return *policy == '<' && strstr(policy, "<namespace>IOFILTERS</namespace>") != nullptr;
}

/* The link of the create and what it owns. */
struct Layout {
  DiskLinkCreateParam link;
  int32_t capacity; /* entries reserved in link.extents */
  bool ownsExtents;
  bool thin;
  CowdCreateParams *cowd; /* the legacy headers of the entries, one each */
};

ExtentCreateParam *AddEntry(Layout *layout, char *name, uint64_t length, uint32_t allocate,
                            const ObjLibExtParams *objParams, const char *hint) {
  DiskLinkCreateParam &link = layout->link;
  if (link.numExtents == layout->capacity) {
    layout->capacity = layout->capacity * 2 + 1;
    link.extents = static_cast<ExtentCreateParam *>(Util_MustRealloc(
        link.extents, sizeof(ExtentCreateParam) * static_cast<size_t>(layout->capacity)));
  }
  ExtentCreateParam *entry = &link.extents[link.numExtents++];
  *entry = {};
  entry->backingFile = name;
  entry->perm = DESCRIPTOR_ACCESS_RW;
  entry->hintFile = const_cast<char *>(hint);
  entry->length = length;
  entry->create = true;
  entry->type = EXTENT_TYPE_FLAT;
  entry->allocate = allocate;
  if (objParams != nullptr) {
    ObjLib_CopyExtParams(objParams, &entry->extParams);
  }
  return entry;
}

void FreeLayout(Layout *layout) {
  if (layout->ownsExtents) {
    for (int32_t i = 0; i < layout->link.numExtents; i++) {
      ExtentCreateParam &entry = layout->link.extents[i];
      free(entry.backingFile);
      free(entry.objectName);
      ObjLib_FreeExtParams(&entry.extParams);
    }
    free(layout->link.extents);
  }
  free(layout->cowd);
  layout->cowd = nullptr;
  layout->link.extents = nullptr;
  layout->link.numExtents = 0;
}

/* A sparse extent with a header of its own and the record's grain. */
void MakeSparse(ExtentCreateParam *entry, uint32_t grain) {
  entry->type = EXTENT_TYPE_SPARSE;
  entry->allocate = 0;
  entry->grainSize = grain;
  entry->headerKind = kSparseHeaderOnly;
}

/* Split extents named `word` and numbered from 1, each of at most the limit (given, or what the
 * volume supports), the last holding the remainder; sparse ones when asked. */
KestorError SplitLayout(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                        const char *word, uint32_t allocate, bool sparse, Layout *layout) {
  const char *path = param->descriptorPath;
  uint64_t limit = param->extentSizeLimit;
  if (limit == 0) {
    KestorError error = KestorMaxExtentSectors(path, param->capacity, &limit);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  uint32_t index = 0;
  for (uint64_t left = param->capacity; left > 0; index++) {
    uint64_t length = left < limit ? left : limit;
    ExtentCreateParam *entry = AddEntry(layout, KestorExtentFileName(path, index, word), length,
                                        allocate, objParams, param->hint);
    if (sparse) {
      MakeSparse(entry, param->grain);
    }
    left -= length;
  }
  return KESTOR_SUCCESS;
}

/* The flat layouts: one extent named "flat", or split extents named "f". */
KestorError FlatLayout(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                       Layout *layout) {
  layout->ownsExtents = true;
  if (param->createType == CREATETYPE_MONOLITHIC_FLAT) {
    AddEntry(layout, KestorExtentFileName(param->descriptorPath, kNoIndex, "flat"),
             param->capacity, param->allocation, objParams, param->hint);
    layout->thin = param->allocation == KESTOR_ALLOC_ON_DEMAND;
    return KESTOR_SUCCESS;
  }
  uint32_t allocate =
      param->allocation == KESTOR_ALLOC_ZERO ? KESTOR_ALLOC_ZERO : KESTOR_ALLOC_ON_DEMAND;
  return SplitLayout(param, objParams, "f", allocate, false, layout);
}

/* The sparse layouts: one extent that carries the descriptor in its own area ("monolithicSparse",
 * and "streamOptimized" with markers and deflated grains), or split extents named "s" behind a
 * descriptor file. */
KestorError SparseLayout(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                         Layout *layout) {
  layout->ownsExtents = true;
  if (param->createType == CREATETYPE_2GB_SPARSE) {
    return SplitLayout(param, objParams, "s", 0, true, layout);
  }
  ExtentCreateParam *entry = AddEntry(layout, Util_MustStrdup(param->descriptorPath),
                                      param->capacity, 0, objParams, param->hint);
  MakeSparse(entry, param->grain);
  entry->descriptorSize = kestorSettings.embeddedDescriptorSectors;
  if (param->createType == CREATETYPE_STREAM_OPTIMIZED) {
    entry->markers = true;
    entry->compressAlgorithm = SPARSE_COMPRESSION_DEFLATE;
  }
  layout->link.descriptorPath = nullptr;
  return KESTOR_SUCCESS;
}

/*
 * The legacy layout: pieces of at most kLegacyPieceSectors named by the split-extent rule, each
 * a file with a legacy header only (the first piece is the disk itself, there is no descriptor
 * file), over whole cylinders of the legacy geometry of an IDE or BusLogic disk.
 */
KestorError LegacyLayout(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                         Layout *layout, DiskGeometry *geometry) {
  uint32_t adapter = param->adapterType;
  if (adapter != KESTOR_ADAPTER_IDE && adapter != KESTOR_ADAPTER_BUSLOGIC) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid adapter type (%d)\n", static_cast<int32_t>(adapter));
    return KESTOR_INVAL;
  }
  uint64_t limit = adapter == KESTOR_ADAPTER_IDE ? kLegacyIdeMaxSectors : kLegacyScsiMaxSectors;
  if (param->capacity > limit) {
    LogInfo("KESTOR-LIB_CREATE   : Too big a disk for legacy use (%I64u)\n", param->capacity);
    return KESTOR_INVAL;
  }
  uint64_t capacity = 0;
  if (!DiskGeo_GuessLegacy(adapter, param->capacity, &capacity, geometry) || capacity == 0) {
    LogInfo("KESTOR-LIB_CREATE   : Disk is too small\n");
    return KESTOR_INVAL;
  }
  layout->ownsExtents = true;
  auto pieces = static_cast<uint32_t>((capacity + kLegacyPieceSectors - 1) / kLegacyPieceSectors);
  layout->cowd = static_cast<CowdCreateParams *>(Util_MustCalloc(pieces, sizeof(CowdCreateParams)));
  for (uint32_t i = 0; i < pieces; i++) {
    uint64_t first = static_cast<uint64_t>(i) * kLegacyPieceSectors;
    uint64_t length = capacity - first < kLegacyPieceSectors ? capacity - first : kLegacyPieceSectors;
    ExtentCreateParam *entry = AddEntry(layout, KestorSplitExtentName(param->descriptorPath, i),
                                        length, 0, objParams, param->hint);
    MakeSparse(entry, kLegacyGrain);
    entry->headerKind = kLegacyHeaderOnly;
    CowdCreateParams &cowd = layout->cowd[i];
    cowd.root = true;
    cowd.driveType = adapter == KESTOR_ADAPTER_IDE ? "ide" : "scsi";
    cowd.cylinders = geometry->cylinders;
    cowd.heads = geometry->heads;
    cowd.sectors = geometry->sectors;
    cowd.totalCapacity = static_cast<uint32_t>(capacity);
    cowd.diskNum = i;
    cowd.numDisks = pieces;
    cowd.capacity = static_cast<uint32_t>(length);
    entry->cowdParams = &cowd;
  }
  layout->link.descriptorPath = nullptr;
  return KESTOR_SUCCESS;
}

}  // namespace

KestorError KestorPrepareCreateEncryption(const KestorCreateParam *param, DiskLinkEncryption *out,
                                          KestorDataKeyList **ownedList) {
  *ownedList = nullptr;
  const KestorCreateEncryption *encryption = param->encryption;
  if (encryption == nullptr || encryption->encrypt == 0) {
    return KESTOR_SUCCESS;
  }
  if (encryption->ring == nullptr) {
    return KESTOR_NOKEY;
  }
  KeySafeError safe = KeySafeUserRing_FollowAllLocators(nullptr, encryption->ring);
  if (safe != KEYSAFE_SUCCESS) {
    return Kestor_ComposeError(KESTOR_KEYSAFE, safe);
  }
  if (KeySafeUserRing_IsEmpty(encryption->ring)) {
    return KESTOR_NOKEY;
  }
  const CryptoCipher *cipher = encryption->cipher;
  if (cipher == nullptr) {
    safe = KeySafeUserRing_GetAppropriateCipher(encryption->ring, &cipher);
    if (safe != KEYSAFE_SUCCESS) {
      return Kestor_ComposeError(KESTOR_KEYSAFE, safe);
    }
  }
  out->enabled = true;
  out->cipher = cipher;
  out->ring = encryption->ring;
  out->keyList = encryption->keyList;
  if (out->keyList == nullptr) {
    *ownedList = KestorDataKeyListCreate();
    out->keyList = *ownedList;
  }
  return KESTOR_SUCCESS;
}

namespace {

/* The geometry and sector-size keys of a new disk. */
struct PostCreateFacts {
  int32_t createType;
  uint32_t adapter;
  DiskGeometry geometry;
  uint32_t logical;
  uint32_t physical;
  bool thin;
};

KestorError SetDecimal(KestorHandle *handle, const char *key, uint32_t value) {
  char *text = Str_AllocFormatOrPanic(nullptr, "%u", value);
  KestorError error = KestorDBSet(handle, key, text, false, true);
  free(text);
  return error;
}

KestorError WritePostCreateKeys(KestorHandle *handle, const PostCreateFacts &facts) {
  KestorInfo *info = nullptr;
  KestorError error = Kestor_GetInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  info->createType = static_cast<uint32_t>(facts.createType);
  info->cid = kNewDiskCid;
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  char *longId = KestorGenerateLongContentID(kNewDiskCid);
  error = KestorDBSet(handle, "longContentID", longId, false, true);
  free(longId);
  if (error == KESTOR_SUCCESS) {
    char *uuid = KestorNewDiskUuid();
    error = KestorDBSet(handle, "uuid", uuid, false, true);
    free(uuid);
  }
  if (error == KESTOR_SUCCESS) {
    const uint32_t geometry[3] = {facts.geometry.cylinders, facts.geometry.heads,
                                  facts.geometry.sectors};
    error = KestorSetGeometry(handle, geometry, false, false, true);
  }
  if (error == KESTOR_SUCCESS && facts.logical != 512) {
    error = SetDecimal(handle, "logicalSectorSize", facts.logical);
  }
  if (error == KESTOR_SUCCESS && facts.physical != 512) {
    error = SetDecimal(handle, "physicalSectorSize", facts.physical);
  }
  if (error == KESTOR_SUCCESS && facts.thin) {
    error = KestorDBSet(handle, "thinProvisioned", "1", false, true);
  }
  if (error == KESTOR_SUCCESS && facts.adapter != KESTOR_ADAPTER_NONE) {
    char *name = KestorAdapterTypeName(facts.adapter);
    error = KestorDBSet(handle, "adapterType", name, false, true);
    free(name);
  }
  if (error == KESTOR_SUCCESS) {
    error = KestorDBSet(handle, "virtualHWVersion", "13", false, true);
  }
  if (error == KESTOR_SUCCESS) {
    error = Kestor_UpdateInfo(handle, info);
  }
  Kestor_FreeInfo(info);
  return error;
}

/* The first keys and the information of a new disk, on the disk opened for metadata. */
KestorError KestorPostCreate(const char *path, const KeySafeUserRing *ring,
                             const PostCreateFacts &facts) {
  KestorHandle *handle = nullptr;
  KestorError error = KestorOpenInt(path, false, true, KESTOR_POST_CREATE_OPEN_FLAGS,
                                    reinterpret_cast<uint64_t>(ring), &handle, nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  error = WritePostCreateKeys(handle, facts);
  KestorError closed = Kestor_CloseHandle(handle);
  return error != KESTOR_SUCCESS ? error : closed;
}

/* Builds the link of the record's type, creates it and tells what the post-create step needs. */
KestorError BuildAndCreate(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                           Layout &layout, PostCreateFacts *facts, KestorProgressFn progress,
                           void *progressData) {
  DiskLinkCreateParam *link = &layout.link;
  KestorError error = KESTOR_SUCCESS;
  switch (param->createType) {
    case CREATETYPE_CUSTOM:
      layout.link.numExtents = static_cast<int32_t>(param->capacity);
      layout.link.extents = param->extents;
      break;
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_2GB_FLAT:
      error = FlatLayout(param, objParams, &layout);
      break;
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_2GB_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
      error = SparseLayout(param, objParams, &layout);
      break;
    case CREATETYPE_LEGACY_SPARSE:
      error = LegacyLayout(param, objParams, &layout, &facts->geometry);
      break;
    case CREATETYPE_FULL_DEVICE: {
      KestorDriveFacts drive = {};
      error = KestorCreateFullDevice(param, link, progress, progressData, &drive);
      if (error == KESTOR_SUCCESS) {
        facts->geometry = {drive.physical[0], drive.physical[1], drive.physical[2]};
        facts->logical = drive.logicalSectorSize;
        facts->physical = drive.physicalSectorSize;
      }
      KestorFreeDriveFacts(&drive);
      return error;
    }
    case CREATETYPE_PARTITIONED_DEVICE:
      error = KestorCreatePartitionedDevice(param, link, progress, progressData);
      if (error == KESTOR_SUCCESS) {
        const KestorDriveFacts &drive = param->partitions->facts;
        facts->geometry = {drive.physical[0], drive.physical[1], drive.physical[2]};
      }
      return error;
    case CREATETYPE_PLUGIN:
      LogInfo("KESTOR-LIB_CREATE   : Creating disk types backed by plugins is not supported.\n");
      return KESTOR_INVAL;
    default:
      /* Legacy, server-side and foreign types have no extents in this build. */
      LogInfo("KESTOR-LIB_CREATE   : Create type %d is not supported.\n", param->createType);
      return KESTOR_NOTSUPPORTED;
  }
  if (error == KESTOR_SUCCESS) {
    error = KestorCreateLink(&layout.link, progress, progressData);
  }
  facts->thin = layout.thin;
  return error;
}

/* What a failed post-create step leaves: the disk deleted by its path, else its descriptor, and
 * the files made here in any case (a descriptor whose first keys were never written names no
 * create type, so its extents are not known to be its own). `step` names the step in the log. */
void RemoveFailedCreate(const char *path, const KeySafeUserRing *ring, const Layout &layout,
                        int32_t type, const char *step) {
  KestorError removed = KestorUnlinkInt(path, ring, 0);
  if (removed != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : We could not clean-up the failed %s: %s.\n", step,
            Kestor_ErrorText(removed));
    KestorUnlinkDescriptor(path);
  }
  for (int32_t i = 0; i < layout.link.numExtents; i++) {
    const ExtentCreateParam &entry = layout.link.extents[i];
    if (entry.create && entry.backingFile != nullptr &&
        !Kestor_IsPhysicalDrivePath(entry.backingFile)) {
      File_RemoveFileIfPresent(entry.backingFile);
    }
  }
  if (type == CREATETYPE_PARTITIONED_DEVICE) {
    char *table = KestorExtentFileName(path, kNoIndex, "pt");
    File_RemoveFileIfPresent(table);
    free(table);
  }
}

/* The capacity a custom disk's extents add up to. */
uint64_t CustomCapacity(const KestorCreateParam *param) {
  uint64_t sum = 0;
  for (uint64_t i = 0; param->extents != nullptr && i < param->capacity; i++) {
    sum += param->extents[i].length;
  }
  return sum;
}

}  // namespace

char *KestorSplitExtentName(const char *name, uint32_t index) {
  if (index == 0) {
    return Util_MustStrdup(name);
  }
  char *stem = nullptr;
  const char *extension = nullptr;
  SplitName(name, true, &stem, &extension);
  char *out = Str_AllocFormatOrPanic(nullptr, "%s-%02d%s", stem, index + 1, extension);
  free(stem);
  return out;
}

char *KestorExtentFileName(const char *name, uint32_t index, const char *word) {
  char *stem = nullptr;
  const char *extension = nullptr;
  SplitName(name, false, &stem, &extension);
  char *out = index == kNoIndex
                  ? Str_AllocFormatOrPanic(nullptr, "%s-%s%s", stem, word, extension)
                  : Str_AllocFormatOrPanic(nullptr, "%s-%s%03d%s", stem, word, index + 1,
                                           extension);
  free(stem);
  return out;
}

char *KestorTypeFileName(int32_t createType, const char *name) {
  const char *word = nullptr;
  switch (createType) {
    case CREATETYPE_ZRFS:
    case CREATETYPE_MONOLITHIC_FLAT:
      word = "flat";
      break;
    case CREATETYPE_ZRFS_SPARSE:
      word = "delta";
      break;
    case CREATETYPE_ZRFS_RDM:
      word = "rdm";
      break;
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
      word = "rdmp";
      break;
    case CREATETYPE_SE_SPARSE:
      word = "sesparse";
      break;
    case CREATETYPE_DROVA_SPARSE:
      word = "drovasparse";
      break;
    default:
      NOT_IMPLEMENTED();
  }
  return KestorExtentFileName(name, kNoIndex, word);
}

void KestorDumpExtentCreateParam(const ExtentCreateParam *entry) {
  LogInfo("KESTOR-LIB_CREATE   : extent: file='%s' perm=%u length=%I64u create=%s type=%d "
          "offset=%I64u allocate=%u\n",
          entry->backingFile != nullptr ? entry->backingFile : "", entry->perm, entry->length,
          entry->create ? "TRUE" : "FALSE", entry->type, entry->backingFileOffset,
          entry->allocate);
}

KestorError Kestor_CreateObjExtParams(const char *path, uint32_t createType, int32_t backingType,
                                      void *arg, const char *policy, ObjLibExtParams **params) {
  *params = nullptr;
  int32_t type = backingType;
  if (!ObjLib_IsValidBEType(type)) {
    KestorError error = Kestor_GetDefaultObjType(path, createType, &type);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  char *dir = nullptr;
  File_DirAndBase(path, &dir, nullptr);
  ObjLibError error = ObjLib_CreateExtParams(dir, type, OBJLIB_CLASS_VDISK, 0, policy, arg, params);
  free(dir);
  return Kestor_ObjLibErrorToKestor(error);
}

void KestorCreateParamFields(KestorCreateParam *param, KestorCreateParamRequest *request) {
  /* What a set stores is taken before the request is cleared for what is read. */
  const KestorCreateParamRequest given = *request;
  uint32_t asked = request->flags;
  request->flags = 0;
  request->capacity = 0;
  request->name = nullptr;
  request->grain = 0;
  bool capacityGet = false, capacitySet = false, nameSet = false, grainField = false;
  uint32_t *grain = nullptr;
  switch (param->createType) {
    case CREATETYPE_CUSTOM:
      capacityGet = true;
      break;
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_2GB_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
      capacityGet = capacitySet = nameSet = grainField = true;
      grain = &param->grain;
      break;
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_LEGACY_SPARSE:
    case CREATETYPE_2GB_FLAT:
      capacityGet = capacitySet = nameSet = true;
      break;
    case CREATETYPE_FULL_DEVICE:
    case CREATETYPE_PARTITIONED_DEVICE:
      break;
    case CREATETYPE_ZRFS:
    case CREATETYPE_ZRFS_SPARSE:
    case CREATETYPE_ZRFS_LEGACY:
    case CREATETYPE_ZRFS_LEGACY_SPARSE:
    case 15:
    case CREATETYPE_ZRFS_RDM:
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
    case CREATETYPE_ZRFS_RAW:
    case CREATETYPE_SE_SPARSE:
    case CREATETYPE_DROVA_SPARSE:
      capacityGet = capacitySet = nameSet = grainField = true;
      grain = &param->cowGranularity;
      break;
    default:
      return; /* "plugin" and the types without a layout have no fields */
  }
  bool nameGet = param->createType != CREATETYPE_PLUGIN;
  if ((asked & KESTOR_FIELD_SET_CAPACITY) != 0 && capacitySet) {
    param->capacity = given.capacity;
    request->flags |= KESTOR_FIELD_SET_CAPACITY;
  } else if ((asked & KESTOR_FIELD_GET_CAPACITY) != 0 && capacityGet) {
    request->capacity = param->createType == CREATETYPE_CUSTOM ? CustomCapacity(param)
                                                               : param->capacity;
    request->flags |= KESTOR_FIELD_GET_CAPACITY;
  }
  if ((asked & KESTOR_FIELD_SET_NAME) != 0 && nameSet) {
    param->descriptorPath = given.name;
    request->flags |= KESTOR_FIELD_SET_NAME;
  } else if ((asked & KESTOR_FIELD_GET_NAME) != 0 && nameGet) {
    request->name = param->descriptorPath;
    if (param->createType == CREATETYPE_CUSTOM && request->name == nullptr &&
        param->extents != nullptr && param->capacity > 0) {
      request->name = param->extents[0].backingFile;
    }
    request->flags |= KESTOR_FIELD_GET_NAME;
  }
  if ((asked & KESTOR_FIELD_SET_GRAIN) != 0 && grainField) {
    *grain = given.grain;
    request->flags |= KESTOR_FIELD_SET_GRAIN;
  } else if ((asked & KESTOR_FIELD_GET_GRAIN) != 0 && grainField) {
    request->grain = *grain;
    request->flags |= KESTOR_FIELD_GET_GRAIN;
  }
}

KestorError KestorCreateLink(DiskLinkCreateParam *link, KestorProgressFn progress,
                             void *progressData) {
  KestorError error = chainInterface.CheckCreateParams(link);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  int32_t first = link->extents[0].type;
  if (first != EXTENT_TYPE_ZRFSSPARSE && first != EXTENT_TYPE_SESPARSE &&
      first != EXTENT_TYPE_DROVASPARSE) {
    error = KestorCheckFreeSpace(link);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return chainInterface.Create(link, progress, progressData);
}

KestorError KestorCreateTypedLink(const KestorCreateParam *param, const ObjLibExtParams *objParams,
                                  const DiskLinkEncryption *encryption, UnicodeEncoding encoding,
                                  KestorProgressFn progress, void *progressData,
                                  KestorPostCreateFn post, void *postData) {
  Layout layout = {};
  layout.link.descriptorPath = const_cast<char *>(param->descriptorPath);
  layout.link.encryption = *encryption;
  layout.link.encoding = encoding;
  layout.link.hint = param->hint;
  PostCreateFacts facts = {};
  KestorError error = BuildAndCreate(param, objParams, layout, &facts, progress, progressData);
  if (error == KESTOR_SUCCESS) {
    error = post(postData);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : Encountered error in KestorPostCreateChild: %s.\n",
              Kestor_ErrorText(error));
      RemoveFailedCreate(param->descriptorPath, encryption->ring, layout,
                         static_cast<int32_t>(param->createType), "ChildCreate");
    }
  }
  FreeLayout(&layout);
  return error;
}

KestorError Kestor_Create(const KestorCreateParam *param, KestorProgressFn progress,
                          void *progressData) {
  UnicodeEncoding encoding = Unicode_LocalEncoding();
  if (!Unicode_EncodingInRange(encoding)) {
    LogInfo("KESTOR-LIB_CREATE   : %s : Current system encoding not supported.\n",
            "Kestor_Create");
    return KESTOR_ENCODING;
  }
  return KestorCreateInt(param, false, false, encoding, progress, progressData);
}

KestorError KestorCreateInt(const KestorCreateParam *param, bool, bool, UnicodeEncoding encoding,
                            KestorProgressFn progress, void *progressData) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (param == nullptr) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  LogCreate(param, param->objParams);
  int32_t type = static_cast<int32_t>(param->createType);
  if (type < 1 || type > 28) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create type (%d)\n", type);
    return KESTOR_INVAL;
  }
  if (type == CREATETYPE_LEGACY_PLAIN || type == CREATETYPE_LEGACY_SAFE_RAW) {
    LogInfo("KESTOR-LIB_CREATE   : Unsupported create type (%d)\n", type);
    return KESTOR_INVAL;
  }
  if (param->adapterType < 1 || param->adapterType > 5) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid adapter type (%d)\n", param->adapterType);
    return KESTOR_INVAL;
  }
  if (param->descriptorPath == nullptr && type != CREATETYPE_CUSTOM) {
    LogInfo("KESTOR-LIB_CREATE   : Invalid create param\n");
    return KESTOR_INVAL;
  }
  DiskLinkCreateParam link = {};
  KestorDataKeyList *ownedList = nullptr;
  KestorError error = KestorPrepareCreateEncryption(param, &link.encryption, &ownedList);
  ObjLibExtParams *objParams = nullptr;
  if (error == KESTOR_SUCCESS && param->objParams != nullptr) {
    if (PolicyNamesFilters(param->objParams->policy)) {
      error = Kestor_ComposeError(KESTOR_FILTLIB, kFilterPolicyCode);
    } else {
      error = Kestor_ObjLibErrorToKestor(ObjLib_CopyExtParams(param->objParams, &objParams));
    }
  } else if (error == KESTOR_SUCCESS) {
    const char *path = param->descriptorPath != nullptr ? param->descriptorPath
                       : param->extents != nullptr       ? param->extents[0].backingFile
                                                         : nullptr;
    error = path != nullptr
                ? Kestor_CreateObjExtParams(path, param->createType, -1, nullptr, nullptr,
                                            &objParams)
                : KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS && !ObjLib_IsValidBEType(objParams->beType)) {
    LogInfo("KESTOR-LIB_CREATE   : Object backing type invalid: %u\n",
            static_cast<uint32_t>(objParams->beType));
    error = KESTOR_INVAL;
  }
  PostCreateFacts facts = {type, param->adapterType, {}, 512, 512, false};
  uint64_t capacity = type == CREATETYPE_CUSTOM ? CustomCapacity(param) : param->capacity;
  if (error == KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : CREATE: Creating disk backed by '%s'\n",
            ObjLib_GetBEName(objParams->beType));
    if (!KestorCreateTypeIsDevice(type) &&
        !DiskGeo_Guess(param->adapterType, capacity, false, &facts.geometry)) {
      LogInfo("KESTOR-LIB_CREATE   : Invalid disk size of %I64u sectors specified\n", capacity);
      error = KESTOR_INVAL;
    }
  }
  const char *descriptorPath = param->descriptorPath;
  Layout layout = {};
  if (error == KESTOR_SUCCESS) {
    link.descriptorPath = const_cast<char *>(descriptorPath);
    link.encoding = encoding;
    link.hint = param->hint;
    layout.link = link;
    error = BuildAndCreate(param, objParams, layout, &facts, progress, progressData);
  }
  if (error == KESTOR_SUCCESS) {
    facts.logical = param->logicalSectorSize != 0 ? param->logicalSectorSize : facts.logical;
    facts.physical = param->physicalSectorSize != 0 ? param->physicalSectorSize : facts.physical;
    if (param->geometry[2] != 0 && !KestorCreateTypeIsDevice(type)) {
      facts.geometry = {param->geometry[0], param->geometry[1], param->geometry[2]};
    }
    const char *created = descriptorPath != nullptr ? descriptorPath : param->extents[0].backingFile;
    const KeySafeUserRing *ring = param->encryption != nullptr ? param->encryption->ring : nullptr;
    error = KestorPostCreate(created, ring, facts);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_CREATE   : Encountered error in KestorPostCreate, unlinking disk: %s.\n",
              Kestor_ErrorText(error));
      RemoveFailedCreate(created, ring, layout, type, "PostCreate");
    }
  }
  FreeLayout(&layout);
  ObjLib_FreeExtParams(&objParams);
  KestorDataKeyListDestroy(ownedList);
  return error;
}
