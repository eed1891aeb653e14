/*
 * The front door: the disk information record and its write-back, re-encrypting descriptors,
 * and the disk data base writes of the geometry.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "kestor/createType.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// A top link whose cid equals this value is reported as unchanged by FillInfo, whatever its parent
// cids are.
constexpr uint32_t kNewDiskCid = 0xFFFFFFFE;

char *CopyOrNull(const char *text) {
  return text != nullptr ? Util_MustStrdup(text) : nullptr;
}

// The result of DBGet is not looked at: a key that yields no text, for whatever reason, counts as
// 512. Text without leading digits parses to 0, which Kestor_ValidateSectorSizes later refuses, so
// a garbled entry fails the whole query instead of passing as the default.
uint32_t SectorSizeKey(DiskChain *chain, const char *key) {
  char *text = nullptr;
  chain->interface->DBGet(chain, key, false, &text);
  uint32_t value = 512;
  if (text != nullptr) {
    value = WinCrt_strtoul(text, nullptr, 10);
    free(text);
  }
  return value;
}

/* The distinct names of "iofilters" (split at ','). */
void FillIOFilters(DiskChain *chain, KestorInfo *info) {
  char *text = nullptr;
  chain->interface->DBGet(chain, "iofilters", false, &text);
  if (text == nullptr) {
    return;
  }
  int32_t index = 0;
  // Each token is a text of its own that must end up either freed or in the array. For "a,b,a" the
  // first two are kept in that order and the third is freed as a duplicate.
  for (char *name = Util_NextToken(&index, text, ","); name != nullptr;
       name = Util_NextToken(&index, text, ",")) {
    bool seen = false;
    for (uint32_t i = 0; i < info->numIOFilters && !seen; i++) {
      seen = strcmp(info->ioFilters[i], name) == 0;
    }
    if (seen) {
      free(name);
      continue;
    }
    // The array grows by one slot per kept name and the count rises with it, so Kestor_FreeInfo
    // can release exactly the names stored so far.
    info->ioFilters = static_cast<char **>(
        Util_MustRealloc(info->ioFilters, sizeof(char *) * (info->numIOFilters + 1)));
    info->ioFilters[info->numIOFilters++] = name;
  }
  free(text);
}

/* The device behind a disk whose extent is a device. */
char *DevicePathOf(const DiskLinkInfo *top) {
  switch (top->createType) {
    case CREATETYPE_PARTITIONED_DEVICE:
      /* Its first extent holds the partition tables, not the drive. */
      return CopyOrNull(KestorLinkDrivePath(top));
    case CREATETYPE_FULL_DEVICE:
    case CREATETYPE_LEGACY_SAFE_RAW:
    case CREATETYPE_ZRFS_RAW:
      // A link without extents gives null here, since extentInfos[0] would not exist.
      return top->extentCount > 0 ? CopyOrNull(top->extentInfos[0]->fileName) : nullptr;
    default:
      return nullptr;
  }
}

// Record 0 is the top link and the last record the bottom one, so the chain must have at least one
// link. Content fields (capacity, cid, key, encoding, digest) come from the top; what ties the
// chain to something beneath it (parent cid, hints, native parent) comes from the bottom. On an
// error the record stays partly filled, and the caller frees it with Kestor_FreeInfo, which works
// because the record starts zeroed.
KestorError FillInfo(KestorHandle *handle, const DiskChainInfo *chainInfo, bool skipObjParams,
                     KestorInfo *info) {
  const DiskLinkInfo *top = chainInfo->records[0];
  const DiskLinkInfo *bottom = chainInfo->records[chainInfo->count - 1];
  DiskChain *chain = handle->chain;
  info->capacity = top->capacity;
  // This is the bottom link's type; the top link's goes into topCreateType below. With a single
  // link the two are equal.
  info->createType = static_cast<uint32_t>(bottom->createType);
  if (!skipObjParams && top->objectParams != nullptr) {
    KestorError error =
        Kestor_ObjLibErrorToKestor(ObjLib_CopyExtParams(top->objectParams, &info->objParams));
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  info->encodingInHeader = top->encodingInHeader ? 1 : 0;
  info->encoding = top->encoding;
  info->parentFileNameHint = CopyOrNull(bottom->parentFileNameHint);
  info->numLinks = chainInfo->count;
  // The extra zeroed slot leaves a null entry after the last name, so a chain of 3 links gets 4
  // slots.
  info->linkFileNames =
      static_cast<char **>(Util_MustCalloc(static_cast<size_t>(chainInfo->count) + 1,
                                           sizeof(char *)));
  for (int32_t i = 0; i < chainInfo->count; i++) {
    info->linkFileNames[i] = CopyOrNull(chainInfo->records[i]->fileName);
  }
  info->cid = top->cid;
  info->parentCid = bottom->parentCid;
  info->hasNativeParentHint = bottom->hasNativeParent ? 1 : 0;
  info->keyId = top->keyId;
  // The answer is 1 as soon as the top cid matches its own parent cid, its native parent cid or
  // the new-disk value. The comparison uses the top link's parent cids, while the parentCid
  // reported above is the bottom link's.
  info->contentUnchanged = top->cid != top->parentCid && top->cid != top->nativeParentCid &&
                                   top->cid != kNewDiskCid
                               ? 0
                               : 1;
  info->devicePath = DevicePathOf(top);
  info->openFlags = handle->openFlags;
  info->cipher = top->dataKey != nullptr ? CryptoDataKey_GetCipher(top->dataKey) : nullptr;
  info->extentFactLast = 0xFFFFFFFF;
  info->numIOs = handle->numIOs.load();
  info->numMergedIOs = handle->numMergedIOs.load();
  info->numSplitIOs = handle->numSplitIOs.load();
  info->sealedDescriptor = top->sealedDescriptor ? 1 : 0;
  info->hasKeySafe = top->hasKeySafe ? 1 : 0;
  info->nativeParentHint = CopyOrNull(bottom->nativeParentHint);
  info->digestFilename = CopyOrNull(top->digestFilename);
  info->digestType = CopyOrNull(top->digestType);
  FillIOFilters(chain, info);
  info->logicalSectorSize = SectorSizeKey(chain, "logicalSectorSize");
  info->physicalSectorSize = SectorSizeKey(chain, "physicalSectorSize");
  // Capacity counts 512-byte sectors, hence the factor. A capacity of 2048 gives 1,048,576 bytes,
  // which passes with 512 and 4096; a capacity of 0 is refused and fails the query.
  if (!Kestor_ValidateSectorSizes(info->capacity * 512, info->logicalSectorSize,
                                  info->physicalSectorSize)) {
    LogInfo("KESTOR-LIB   : Invalid combination of capacity (%I64u bytes) and sector sizes (%u "
            "logical, %u physical).\n",
            info->capacity * 512, info->logicalSectorSize, info->physicalSectorSize);
    LogInfo("KESTOR-LIB   : Failed to get sector size information.\n");
    return KESTOR_INVAL;
  }
  info->immutableLength = bottom->immutableLength;
  info->deletable = top->deletable ? 1 : 0;
  info->nativeParentCid = bottom->nativeParentCid;
  info->topCreateType = static_cast<uint32_t>(top->createType);
  return KESTOR_SUCCESS;
}

// The old text is freed before the new one is copied, so `text` must not point into the slot's own
// text. A null `text` clears the slot.
void ReplaceText(char **slot, const char *text) {
  free(*slot);
  *slot = CopyOrNull(text);
}

}  // namespace

// Asks the chain for its link records, then builds the caller's record out of copies of their
// texts. `*out` is written on success alone, and the caller then owns the record and releases it
// with Kestor_FreeInfo.
KestorError KestorGetInfoInt(KestorHandle *handle, KestorInfo **out, bool withPartitions,
                             bool skipObjParams, DiskChainInfo **outChainInfo) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr || out == nullptr) {
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = chain->interface->GetInfo(chain, &chainInfo);
  KestorInfo *info = nullptr;
  if (error == KESTOR_SUCCESS) {
    // Zeroed memory matters: Kestor_FreeInfo may run on this record after FillInfo has stopped
    // halfway, and it relies on unset pointers being null and unset counts being 0.
    info = static_cast<KestorInfo *>(Util_MustCalloc(1, sizeof *info));
    error = FillInfo(handle, chainInfo, skipObjParams, info);
  }
  // createType here is the bottom link's, which is why the partition list is read from the last
  // record too. Opening with OPEN_NO_PARTITION_LIST leaves the list null without an error.
  if (error == KESTOR_SUCCESS && withPartitions &&
      info->createType == CREATETYPE_PARTITIONED_DEVICE &&
      (handle->openFlags & OPEN_NO_PARTITION_LIST) == 0) {
    error = KestorGetLinkPartitionList(chainInfo->records[chainInfo->count - 1],
                                       &info->partitions);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : Failed to get partition list\n");
    }
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to get info : %s (%d).\n", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    Kestor_FreeInfo(info);
    DiskChainFreeInfo(chainInfo);
    return error;
  }
  // A caller that passes outChainInfo takes over the link records and must free them with
  // DiskChainFreeInfo; otherwise they end here.
  if (outChainInfo != nullptr) {
    *outChainInfo = chainInfo;
  } else {
    DiskChainFreeInfo(chainInfo);
  }
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError Kestor_GetInfo(KestorHandle *handle, KestorInfo **info) {
  return KestorGetInfoInt(handle, info, true, false, nullptr);
}

// Accepts null as well as a record that was filled in part, which is what the failure path of
// KestorGetInfoInt hands it.
void Kestor_FreeInfo(KestorInfo *info) {
  if (info == nullptr) {
    return;
  }
  ObjLib_FreeExtParams(&info->objParams);
  free(info->parentFileNameHint);
  // The name array is missing when filling stopped at the object parameters, so it is tested
  // before any entry is read. Entries may be null themselves, which free accepts.
  for (int32_t i = 0; info->linkFileNames != nullptr && i < info->numLinks; i++) {
    free(info->linkFileNames[i]);
  }
  free(info->linkFileNames);
  KestorFreePartitionList(info->partitions);
  free(info->devicePath);
  free(info->spare);
  free(info->nativeParentHint);
  free(info->digestFilename);
  free(info->digestType);
  for (uint32_t i = 0; i < info->numIOFilters; i++) {
    free(info->ioFilters[i]);
  }
  free(info->ioFilters);
  free(info);
}

// Reads the chain's current records, overwrites a few fields and hands the records back through
// SetInfo. Fields are put into the same link FillInfo took them from, so a record from
// Kestor_GetInfo can be edited and returned. Changes to others, such as capacity or the file
// names, have no effect.
KestorError Kestor_UpdateInfo(KestorHandle *handle, const KestorInfo *info) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  // Starting from INVAL lets a null argument fall through to the shared log line at the end.
  KestorError error = KESTOR_INVAL;
  DiskChainInfo *chainInfo = nullptr;
  if (handle != nullptr && info != nullptr) {
    DiskChain *chain = handle->chain;
    error = chain->interface->GetInfo(chain, &chainInfo);
    if (error == KESTOR_SUCCESS) {
      DiskLinkInfo *top = chainInfo->records[0];
      DiskLinkInfo *bottom = chainInfo->records[chainInfo->count - 1];
      bottom->createType = static_cast<int32_t>(info->createType);
      ReplaceText(&bottom->parentFileNameHint, info->parentFileNameHint);
      ReplaceText(&bottom->nativeParentHint, info->nativeParentHint);
      bottom->parentCid = info->parentCid;
      bottom->nativeParentCid = info->nativeParentCid;
      bottom->immutableLength = info->immutableLength;
      top->cid = info->cid;
      top->keyId = info->keyId;
      // The link records are freed whatever SetInfo answers, and its error goes straight to the
      // caller.
      error = chain->interface->SetInfo(chain, chainInfo);
      DiskChainFreeInfo(chainInfo);
      return error;
    }
  }
  LogInfo("KESTOR-LIB   : Failed to set info : %s (%d).\n", Kestor_ErrorText(error),
          static_cast<int32_t>(error));
  return error;
}

// A stopped library gives INVAL here, not the NOINIT of the other entry points, so the code alone
// does not tell it from a null handle; the log lines do.
KestorError Kestor_ReencryptDescriptor(KestorHandle *handle, const KeySafeUserRing *ring) {
  if (!KestorIsStarted()) {
    LogWarning("KESTOR-LIB   : Kestor_ReencryptDescriptor called on uninitialized Kestor\n");
    return KESTOR_INVAL;
  }
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB   : incorrect ReencryptDescriptor operation\n");
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->ReencryptDescriptor(chain, ring);
}

// Expects cylinders, heads and sectors in that order. The three writes are separate, so an error
// at the second leaves the first one already handed to KestorDBSet.
KestorError KestorSetGeometry(KestorHandle *handle, const uint32_t geometry[3], bool bios,
                              bool completeChain, bool defer) {
  static const char *const kKeys[2][3] = {
      {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
      {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
  };
  for (int i = 0; i < 3; i++) {
    char *text = Str_AllocFormatOrPanic(nullptr, "%u", geometry[i]);
    // The first two writes are deferred in any case and the last follows the caller's `defer`.
    // With `defer` false, the third write is thus the one that is not put off, after the other two
    // values have been set.
    KestorError error = KestorDBSet(handle, kKeys[bios ? 1 : 0][i], text, completeChain,
                                    i < 2 ? true : defer);
    free(text);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}
