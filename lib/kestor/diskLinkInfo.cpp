/*
 * Links: the information record and its write-back, the disk data base, the attach check, the
 * keys, and the slots that run an extent operation on every extent.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/diskLink.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/pluginExtentInt.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr const char kAttachFn[] = "DiskLinkIsAttachPossible";

PluginUri *PluginOf(const DiskLink *link) {
  return static_cast<PluginUri *>(link->pluginContext);
}

bool SameText(const char *a, const char *b) {
  return (a == nullptr || *a == '\0') ? (b == nullptr || *b == '\0')
                                      : (b != nullptr && strcmp(a, b) == 0);
}

void ReplaceText(char **slot, const char *text) {
  free(*slot);
  *slot = text != nullptr ? Util_MustStrdup(text) : nullptr;
}

/* The link's content ID as its create type keeps it. */
uint32_t ContentIDOf(const DiskLink *link, const DiskLinkInfo *info) {
  int32_t type = link->descriptor->createType;
  if (KestorCreateTypeHasNoContentId(type)) {
    return 0;
  }
  if (KestorCreateTypeIsZrfsFamily(type) && KestorCreateTypeIsLegacy(type) &&
      info->extentCount > 0) {
    return info->extentInfos[0]->cid;
  }
  return link->descriptor->cid;
}

/* The extents' object parameters: the first non-ZERO extent's, which every later non-ZERO
 * extent must share the back end of. */
KestorError FillObjectParams(DiskLink *link, DiskLinkInfo *info) {
  if (info->extentCount == 0) {
    return KESTOR_SUCCESS;
  }
  if ((link->openFlags & DISKLINK_OPEN_METADATA) != 0) {
    int32_t beType = OBJLIB_BE_FILE;
    const char *name = info->extentInfos[0]->fileName;
    if (name == nullptr || !ObjLib_IsSuccess(ObjLib_GetBEType(name, &beType))) {
      beType = OBJLIB_BE_FILE;
    }
    return Kestor_ObjLibErrorToKestor(ObjLib_CreateExtParams(
        nullptr, beType, OBJLIB_CLASS_INVALID, 0, nullptr, nullptr, &info->objectParams));
  }
  const ExtentInfo *chosen = nullptr;
  for (int32_t i = 0; i < info->extentCount; i++) {
    const ExtentInfo *extent = info->extentInfos[i];
    if (extent->objectParams == nullptr) {
      continue;
    }
    bool zero = extent->type == EXTENT_TYPE_ZERO;
    if (chosen == nullptr || (chosen->type == EXTENT_TYPE_ZERO && !zero)) {
      chosen = extent;
    } else if (!zero && extent->objectParams->beType != chosen->objectParams->beType) {
      LogInfo("KESTOR-LINK  :Disk extents backed by different object types.\n");
      return KESTOR_INVALIDDISK;
    }
  }
  if (chosen == nullptr) {
    return KESTOR_SUCCESS;
  }
  return Kestor_ObjLibErrorToKestor(
      ObjLib_CopyExtParams(chosen->objectParams, &info->objectParams));
}

/* Each extent takes the record's content ID and file name; a changed name rewrites its line. */
bool SetExtentInfos(DiskLink *link, const DiskLinkInfo *info) {
  bool changed = false;
  DescriptorInfo *descriptor = link->descriptor;
  int32_t i = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr && i < info->extentCount;
       extent = DescriptorNextExtent(extent), i++) {
    ExtentInfo record = *info->extentInfos[i];
    record.cid = info->cid;
    extent->interface->SetInfo(extent, &record);
    char *name = extent->interface->ComposeFileName(extent);
    if (i < descriptor->numExtents && !SameText(name, descriptor->extents[i].text)) {
      ReplaceText(&descriptor->extents[i].text, name);
      changed = true;
    }
    free(name);
  }
  return changed;
}

/* Stores a value that differs from the stored one; whether it did. */
bool StoreIfChanged(DDB *ddb, const char *key, const char *value) {
  char *stored = DDB_Lookup(ddb, key);
  bool differs = stored == nullptr || strcmp(stored, value) != 0;
  free(stored);
  if (differs) {
    DDB_Store(ddb, key, value);
  }
  return differs;
}

}  // namespace

/* ---- Information ------------------------------------------------------------------------- */

KestorError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out) {
  DescriptorInfo *descriptor = link->descriptor;
  DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Util_MustCalloc(1, sizeof *info));
  info->createType = descriptor->createType;
  KestorError error = KESTOR_SUCCESS;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    ExtentInfo *extentInfo = nullptr;
    error = extent->interface->GetInfo(extent, &extentInfo);
    if (error != KESTOR_SUCCESS) {
      DiskLinkFreeInfo(info);
      return error;
    }
    int32_t grain = 0;
    if (extentInfo->grainSize == 0 && DDB_LookupInt(descriptor->ddb, "grain", &grain)) {
      extentInfo->grainSize = static_cast<uint32_t>(grain);
    }
    extentInfo->sectors = extent->params.numSectors;
    extentInfo->access = extent->params.access;
    info->extentInfos = static_cast<ExtentInfo **>(Util_MustRealloc(
        info->extentInfos, sizeof(ExtentInfo *) * static_cast<size_t>(info->extentCount + 1)));
    info->extentInfos[info->extentCount++] = extentInfo;
  }
  error = FillObjectParams(link, info);
  if (error != KESTOR_SUCCESS) {
    DiskLinkFreeInfo(info);
    return error;
  }
  info->fileName = Util_MustStrdup(descriptor->fileName);
  info->changeTrackPath =
      link->changeTrackPath != nullptr ? Util_MustStrdup(link->changeTrackPath) : nullptr;
  info->encodingInHeader = descriptor->encodingInHeader;
  info->encoding = static_cast<uint32_t>(descriptor->encoding);
  info->capacity = link->capacity;
  if (descriptor->parentFileNameHint != nullptr && *descriptor->parentFileNameHint != '\0') {
    info->parentFileNameHint = Util_MustStrdup(descriptor->parentFileNameHint);
  }
  info->nativeParentHint = DDB_Lookup(descriptor->ddb, "nativeParentHint");
  info->digestFilename = DDB_Lookup(descriptor->ddb, "digestFilename");
  info->digestType = DDB_Lookup(descriptor->ddb, "digestType");
  info->cid = ContentIDOf(link, info);
  info->parentCid = descriptor->parentCid;
  info->nativeParentCid = DiskLinkDBGetHex32(link, "nativeParentCID");
  info->hasNativeParent = info->nativeParentHint != nullptr;
  char *deletable = DDB_Lookup(descriptor->ddb, "deletable");
  info->deletable = deletable == nullptr || WinCrt_stricmp(deletable, "true") == 0;
  free(deletable);
  if (!DDB_LookupUint64(descriptor->ddb, "immutableLength", &info->immutableLength)) {
    info->immutableLength = 0;
  }
  info->keyId = descriptor->keyId;
  info->dataKey = link->dataKey != nullptr ? CryptoDataKey_Ref(link->dataKey) : nullptr;
  info->firstExtentWord = info->extentCount > 0 ? info->extentInfos[0]->word : 0;
  info->sealedDescriptor = descriptor->kind == DESCRIPTOR_KIND_SEALED;
  info->hasKeySafe = descriptor->keySafe != nullptr;
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info) {
  DescriptorInfo *descriptor = link->descriptor;
  bool changed = SetExtentInfos(link, info);
  if (info->parentFileNameHint != nullptr) {
    if (descriptor->parentFileNameHint == nullptr ||
        strcmp(descriptor->parentFileNameHint, info->parentFileNameHint) != 0) {
      ReplaceText(&descriptor->parentFileNameHint, info->parentFileNameHint);
      changed = true;
    }
  } else if (descriptor->parentFileNameHint != nullptr) {
    changed = *descriptor->parentFileNameHint != '\0';
    ReplaceText(&descriptor->parentFileNameHint, nullptr);
  }
  if (info->nativeParentHint != nullptr) {
    changed |= StoreIfChanged(descriptor->ddb, "nativeParentHint", info->nativeParentHint);
  }
  if (info->nativeParentCid != 0 &&
      info->nativeParentCid != DiskLinkDBGetHex32(link, "nativeParentCID")) {
    DDB_StoreF(descriptor->ddb, "nativeParentCID", "%08x", info->nativeParentCid);
    changed = true;
  }
  if (info->digestFilename != nullptr) {
    changed |= StoreIfChanged(descriptor->ddb, "digestFilename", info->digestFilename);
  }
  if (descriptor->createType != info->createType || descriptor->cid != info->cid ||
      descriptor->parentCid != info->parentCid || descriptor->keyId != info->keyId) {
    descriptor->createType = info->createType;
    descriptor->cid = info->cid;
    descriptor->parentCid = info->parentCid;
    descriptor->keyId = info->keyId;
    changed = true;
  }
  return changed ? DiskLinkWriteBack(link) : KESTOR_SUCCESS;
}

void DiskLinkFreeInfo(DiskLinkInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (int32_t i = 0; i < info->extentCount; i++) {
    ExtentFreeInfo(info->extentInfos[i]);
  }
  free(info->extentInfos);
  free(info->fileName);
  free(info->changeTrackPath);
  free(info->parentFileNameHint);
  free(info->nativeParentHint);
  free(info->digestFilename);
  free(info->digestType);
  ObjLib_FreeExtParams(&info->objectParams);
  CryptoDataKey_Release(info->dataKey);
  free(info);
}

/* ---- Disk data base ---------------------------------------------------------------------- */

KestorError DiskLinkDBGet(DiskLink *link, const char *key, char **value) {
  *value = DDB_Lookup(link->descriptor->ddb, key);
  if (*value == nullptr && link->pluginContext != nullptr) {
    /* A value the plug-in cannot give counts as none. */
    if (PluginUri_GetMetadata(PluginOf(link), key, value) != KESTOR_SUCCESS) {
      *value = nullptr;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, bool defer) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  DescriptorInfo *descriptor = link->descriptor;
  if (link->pluginContext != nullptr) {
    /* The plug-in keeps its own keys; the entries of its disk information go back as a whole
     * with the descriptor's write. */
    char *stored = DDB_Lookup(descriptor->ddb, key);
    free(stored);
    if (stored == nullptr) {
      return PluginUri_SetMetadata(PluginOf(link), key, value);
    }
  }
  if (!StoreIfChanged(descriptor->ddb, key, value)) {
    return KESTOR_SUCCESS;
  }
  descriptor->dirty = true;
  return defer ? KESTOR_SUCCESS : DescriptorWrite(descriptor, link->extents);
}

KestorError DiskLinkDBRemoveKey(DiskLink *link, const char *key, bool defer) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  DescriptorInfo *descriptor = link->descriptor;
  char *stored = DDB_Lookup(descriptor->ddb, key);
  if (stored == nullptr) {
    return KESTOR_SUCCESS;
  }
  free(stored);
  DDB_Erase(descriptor->ddb, key);
  descriptor->dirty = true;
  return defer ? KESTOR_SUCCESS : DescriptorWriteForce(descriptor, link->extents, false);
}

char **DiskLinkDBListKeys(DiskLink *link) {
  char **keys = DDB_KeyList(link->descriptor->ddb);
  char **pluginKeys =
      link->pluginContext != nullptr ? PluginUri_GetMetadataKeys(PluginOf(link)) : nullptr;
  if (pluginKeys == nullptr) {
    return keys;
  }
  size_t own = 0;
  size_t added = 0;
  while (keys != nullptr && keys[own] != nullptr) {
    own++;
  }
  while (pluginKeys[added] != nullptr) {
    added++;
  }
  char **all = static_cast<char **>(Util_MustCalloc(own + added + 1, sizeof(char *)));
  if (own != 0) {
    memcpy(all, keys, own * sizeof(char *));
  }
  memcpy(all + own, pluginKeys, added * sizeof(char *));
  free(keys);
  free(pluginKeys);
  return all;
}

uint32_t DiskLinkDBGetHex32(DiskLink *link, const char *key) {
  char *text = nullptr;
  DiskLinkDBGet(link, key, &text);
  uint32_t value = 0;
  if (text != nullptr) {
    char *end = nullptr;
    uint32_t parsed = WinCrt_strtoul(text, &end, 16);
    value = end != text ? parsed : 0;
    free(text);
  }
  return value;
}

/* ---- Attach check ------------------------------------------------------------------------ */

KestorError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child) {
  const char *childName = child->descriptor->fileName;
  if (parent->capacity != child->capacity) {
    LogInfo("KESTOR-LINK  : %s: the capacity of each link is different (%I64u != %I64u).\n",
            kAttachFn, parent->capacity, child->capacity);
    return KESTOR_CAPACITY_MISMATCH;
  }
  DiskLinkInfo *parentInfo = nullptr;
  KestorError error = DiskLinkGetInfo(parent, &parentInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: failed to get parent CID %s (%d).\n", kAttachFn,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  uint32_t parentCid = parentInfo->cid;
  int32_t parentType = parentInfo->createType;
  DiskLinkFreeInfo(parentInfo);
  uint32_t childParentCid = child->descriptor->parentCid;
  if (!KestorCreateTypeIsParentAllowed(parentType)) {
    LogInfo("KESTOR-LINK  : %s: base disk type %d not allowed as parent.\n", kAttachFn, parentType);
    return KESTOR_PARENT_NOTALLOWED;
  }
  if (childParentCid == DESCRIPTOR_NO_PARENT_CID) {
    LogInfo("KESTOR-LINK  : %s: can't attach 2 root links.\n", kAttachFn);
    return KESTOR_ATTACH_ROOTLINK;
  }
  if (childParentCid == parentCid) {
    return KESTOR_SUCCESS;
  }
  uint32_t alternate = DiskLinkDBGetHex32(child, "alternateParentCID");
  if (alternate != parentCid) {
    LogInfo("KESTOR-LINK  : %s: Content ID mismatch (parentCID %08x != %08x) %s %s.\n", kAttachFn,
            childParentCid, parentCid, childName, parent->descriptor->fileName);
    return KESTOR_CID_MISMATCH;
  }
  if (DiskLinkIsReadOnly(child)) {
    /* A read-only open writes no file: the correction lives as long as this open. */
    child->descriptor->parentCid = alternate;
    DDB_Erase(child->descriptor->ddb, "alternateParentCID");
  } else {
    DiskLinkInfo *childInfo = nullptr;
    error = DiskLinkGetInfo(child, &childInfo);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to get child link info.\n", kAttachFn);
      return error;
    }
    childInfo->parentCid = alternate;
    DDB_Erase(child->descriptor->ddb, "alternateParentCID");
    error = DiskLinkSetInfo(child, childInfo);
    DiskLinkFreeInfo(childInfo);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to set child link info.\n", kAttachFn);
      return error;
    }
  }
  LogInfo(
      "KESTOR-LINK  : %s: Content ID mismatch (parentCID %08X != %08x) butparentCID == "
      "alternateParentCID. parentCID has been set to%08x. Disk open should not fail.\n",
      kAttachFn, childParentCid, parentCid, alternate);
  return KESTOR_SUCCESS;
}

/* ---- Keys -------------------------------------------------------------------------------- */

KestorError DiskLinkRekey(DiskLink *link, DiskChain *, KestorDataKeyList *keyList,
                          const KeySafeUserRing *ring) {
  DescriptorInfo *descriptor = link->descriptor;
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  if (descriptor->keySafe == nullptr) {
    return KESTOR_NOTENCRYPTED;
  }
  if (link->dataKey == nullptr) {
    return KESTOR_NEEDKEY;
  }
  KestorDataKeyListAdd(keyList, descriptor->keyId, link->dataKey);
  KeySafe *safe = nullptr;
  KestorError error = KestorDataKeyListSeal(ring, keyList, &safe);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KeySafe_Destroy(descriptor->keySafe);
  descriptor->keySafe = safe;
  return DiskLinkWriteBack(link);
}

KestorError DiskLinkReencryptDescriptor(DiskLink *link, const KeySafeUserRing *ring) {
  DescriptorInfo *descriptor = link->descriptor;
  if (descriptor->kind != DESCRIPTOR_KIND_NORMAL && descriptor->kind != DESCRIPTOR_KIND_SEALED) {
    LogInfo("KESTOR-LINK  :%s: can only reencrypt normal and encrypted descriptors\n",
            "DiskLinkReencryptDescriptor");
    return KESTOR_NOTNORMAL;
  }
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  KeySafe *safe = nullptr;
  if (ring != nullptr) {
    KestorError error = KestorNewKeySafeFromUserRing(ring, &safe);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  KeySafe_Destroy(descriptor->descriptorKeySafe);
  descriptor->descriptorKeySafe = safe;
  descriptor->kind = ring != nullptr ? DESCRIPTOR_KIND_SEALED : DESCRIPTOR_KIND_NORMAL;
  return DiskLinkWriteBack(link);
}

KestorError DiskLinkGetKeySafe(DiskLink *link, KeySafe **out) {
  *out = nullptr;
  if (link->descriptor->keySafe == nullptr) {
    return KESTOR_SUCCESS;
  }
  KeySafeError error = KeySafe_Clone(link->descriptor->keySafe, out);
  if (error != KEYSAFE_SUCCESS) {
    LogInfo("%s: Failed to clone keysafe, %s\n", "DiskLinkGetKeySafe",
            KeySafeError_ToString(error));
    return Kestor_ComposeError(KESTOR_KEYSAFE, static_cast<int64_t>(error));
  }
  return KESTOR_SUCCESS;
}

KestorError DiskLinkSetKeySafe(DiskLink *link, const char *text, uint32_t keyId) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  KeySafe *safe = nullptr;
  KeySafeError error = KeySafe_Import(text, strlen(text), &safe);
  if (error != KEYSAFE_SUCCESS) {
    return Kestor_ComposeError(KESTOR_KEYSAFE, static_cast<int64_t>(error));
  }
  KeySafe_Destroy(link->descriptor->keySafe);
  link->descriptor->keySafe = safe;
  link->descriptor->keyId = keyId;
  return DiskLinkWriteBack(link);
}

/* ---- Every extent ------------------------------------------------------------------------ */

void DiskLinkLogName(DiskLink *link) {
  LogInfo("KESTOR-LINK  :  | %s\n", link->descriptor->fileName);
}

KestorError DiskLinkGetFragmentation(DiskLink *link, uint32_t *fragmented, uint32_t *allocated) {
  *fragmented = 0;
  *allocated = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    uint32_t one = 0;
    uint32_t two = 0;
    KestorError error = extent->interface->GetFragmentation(extent, &one, &two);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    *fragmented += one;
    *allocated += two;
  }
  return KESTOR_SUCCESS;
}

bool DiskLinkWait(DiskLink *link) {
  bool any = false;
  for (bool waited = true; waited;) {
    waited = false;
    for (ExtentHeader *extent = link->extents; extent != nullptr;
         extent = DescriptorNextExtent(extent)) {
      waited |= extent->interface->Wait(extent);
    }
    any |= waited;
  }
  return any;
}

KestorError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint) {
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    KestorError error = extent->interface->SetPerformanceHint(extent, hint);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

void DiskLinkFlushMetadata(DiskLink *link) {
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    extent->interface->FlushMetadata(extent);
  }
}

KestorError DiskLinkSync(DiskLink *link) {
  KestorError result = KESTOR_SUCCESS;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    KestorError error = extent->interface->Sync(extent);
    if (error != KESTOR_SUCCESS) {
      result = error;
    }
  }
  return result;
}

KestorError DiskLinkQueryExtent(DiskLink *link, uint64_t record[4]) {
  ExtentHeader *first = link->extents;
  if (first == nullptr || first->interface->Query == nullptr) {
    return KESTOR_NOTSUPPORTED;
  }
  return first->interface->Query(first, record);
}

/* ---- Descriptor-level slots -------------------------------------------------------------- */

KestorError DiskLinkSetChangeTrackPath(DiskLink *link, const char *path) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  DescriptorInfo *descriptor = link->descriptor;
  ReplaceText(&link->changeTrackPath, path);
  char *base = nullptr;
  if (path != nullptr) {
    char *dir = nullptr;
    File_DirAndBase(path, &dir, &base);
    free(dir);
  }
  if (!SameText(base, descriptor->changeTrackPath)) {
    ReplaceText(&descriptor->changeTrackPath, base);
    descriptor->dirty = true;
  }
  free(base);
  return DescriptorWriteForce(descriptor, link->extents, false);
}

KestorError DiskLinkReloadDescriptor(DiskLink *link) {
  if ((link->openFlags & DISKLINK_OPEN_PARENTS_AS_GIVEN) == 0) {
    return KESTOR_SUCCESS;
  }
  /* The old record stays until the new one is read, so a failed reload leaves a usable link. */
  KestorDataKeyList *keys = KestorDataKeyListCreate();
  DescriptorInfo *descriptor = nullptr;
  CryptoDataKey *dataKey = nullptr;
  KestorError error = DescriptorOpen(link->descriptor->fileName, &descriptor, link->openFlags,
                                     nullptr, keys, nullptr, &dataKey);
  CryptoDataKey_Release(dataKey);
  KestorDataKeyListDestroy(keys);
  if (error == KESTOR_SUCCESS) {
    DescriptorFree(link->descriptor);
    link->descriptor = descriptor;
  }
  return error;
}

void DiskLinkGetResumeSector(DiskLink *link, uint64_t *sector) {
  *sector = link->resumeSector;
}

void DiskLinkSetResumeSector(DiskLink *link, uint64_t sector) {
  link->resumeSector = sector;
}
