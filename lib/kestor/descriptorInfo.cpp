/* Descriptor records: allocation, extent lines, release, the clone's copy, versions and the
 * clear header of a sealed descriptor. */
#include <cstdlib>
#include <cstring>

#include "kestor/descriptorInt.h"
#include "kestor/kestorPath.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Manages descriptor records from allocation to release and derives facts from them, such as the
// version to write and the small clear header of a sealed descriptor. A record owns its strings,
// extent array, ddb and key safes, so copying duplicates text and DescriptorFree releases
// everything at once. DescriptorUpdateVersion relies on the ddb entries and, for newer versions,
// on DescriptorIsObject, which reads the names out of the stored extent lines.
char *CopyOrNull(const char *text) {
  return text == nullptr ? nullptr : Util_MustStrdup(text);
}

bool DdbHas(const DDB *ddb, const char *key) {
  char *value = DDB_Lookup(ddb, key);
  free(value);
  return value != nullptr;
}

/* Entries a clone does not take over: filters and sidecars are the source's own. */
bool StaysWithSource(const char *key) {
  return strcmp(key, "KMFilters") == 0 || strcmp(key, "sidecars") == 0 ||
         strcmp(key, "iofilters") == 0;
}

void FreeExtentText(const DescriptorExtent &extent) {
  /* A THIRDPARTY text may hold the image password after its first line. */
  if (extent.type == EXTENT_TYPE_THIRDPARTY) {
    Util_ZeroFreeString(extent.text);
  } else {
    free(extent.text);
  }
}

}  // namespace

// Sets the fields whose neutral value is not zero. The lock descriptor is reset here because
// DescriptorFree unlocks it whether or not a lock was ever taken.
DescriptorInfo *DescriptorAlloc(const char *path) {
  auto *info = static_cast<DescriptorInfo *>(Util_MustCalloc(1, sizeof(DescriptorInfo)));
  info->fileName = Util_MustStrdup(path);
  info->printableName = KestorPrintablePath(path);
  info->encoding = UNICODE_ENCODING_UNKNOWN;
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  info->ddb = DDB_Create();
  FileIO_ResetDesc(&info->lockDesc);
  return info;
}

void DescriptorAddExtent(DescriptorInfo *info, int32_t type, int32_t access, uint64_t sectors,
                         const char *text) {
  // Guards the count before it is raised, so the increment below cannot overflow.
  VERIFY(info->numExtents >= 0 && info->numExtents < INT32_MAX);
  // The array grows by one and may move, so pointers to earlier extents do not survive this call.
  // The text is duplicated and the caller keeps its own.
  info->extents = static_cast<DescriptorExtent *>(Util_MustRealloc(
      info->extents, (static_cast<size_t>(info->numExtents) + 1) * sizeof(DescriptorExtent)));
  info->extents[info->numExtents++] = DescriptorExtent{type, access, sectors, CopyOrNull(text)};
}

// Accepts NULL. The file lock ends here, so a record must live as long as its descriptor has to
// stay locked.
void DescriptorFree(DescriptorInfo *info) {
  if (info == nullptr) {
    return;
  }
  FileIO_Unlock(&info->lockDesc);
  FileIO_DropName(&info->lockDesc);
  for (int32_t i = 0; i < info->numExtents; i++) {
    FreeExtentText(info->extents[i]);
  }
  free(info->extents);
  KeySafe_Destroy(info->keySafe);
  KeySafe_Destroy(info->descriptorKeySafe);
  DDB_Destroy(info->ddb);
  free(info->fileName);
  free(info->printableName);
  free(info->parentFileNameHint);
  free(info->changeTrackPath);
  free(info);
}

// The key safes, the change track path and the lock are not carried over; they keep the values a
// fresh record has. Everything else is duplicated, so either record can be freed first.
void DescriptorCopy(const DescriptorInfo *info, DescriptorInfo **copy) {
  DescriptorInfo *out = DescriptorAlloc(info->fileName);
  out->embeddedOffset = info->embeddedOffset;
  out->embeddedSize = info->embeddedSize;
  out->kind = info->kind;
  out->dirty = info->dirty;
  out->version = info->version;
  out->encoding = info->encoding;
  out->encodingInHeader = info->encodingInHeader;
  out->cid = info->cid;
  out->parentCid = info->parentCid;
  out->keyId = info->keyId;
  out->parentFileNameHint = CopyOrNull(info->parentFileNameHint);
  out->createType = info->createType;
  for (int32_t i = 0; i < info->numExtents; i++) {
    const DescriptorExtent &extent = info->extents[i];
    DescriptorAddExtent(out, extent.type, extent.access, extent.sectors, extent.text);
  }
  for (const DDBEntry *entry = info->ddb->first; entry != nullptr; entry = entry->next) {
    if (!StaysWithSource(entry->key)) {
      DDB_Store(out->ddb, entry->key, entry->value);
    }
  }
  *copy = out;
}

// The first extent whose name is not a file-backed path settles the answer, and later lines are
// then not parsed. A record without extents gives false.
KestorError DescriptorIsObject(const DescriptorInfo *info, bool *isObject) {
  *isObject = false;
  for (int32_t i = 0; i < info->numExtents; i++) {
    const char *text = info->extents[i].text;
    // Both quote searches stay within this length, as the stored text may go on after the extent
    // line.
    size_t length = DescriptorExtentTextLength(text);
    const char *first =
        text == nullptr ? nullptr : static_cast<const char *>(memchr(text, '"', length));
    const char *last = nullptr;
    if (first == nullptr) {
      LogInfo("KESTOR-DSCPTR: %s: Failed to parse first quote in extent line.",
              info->printableName);
    } else {
      // Searches backwards so that a quote inside the name does not end it: "a"b" yields a"b. The
      // bound keeps the opening quote from also serving as the closing one.
      for (const char *p = text + length; p > first + 1 && last == nullptr; p--) {
        last = p[-1] == '"' ? p - 1 : nullptr;
      }
      if (last == nullptr) {
        LogInfo("KESTOR-DSCPTR: %s: Failed to parse last quote in extent line.",
                info->printableName);
      }
    }
    if (last == nullptr) {
      KestorError error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
      LogInfo("KESTOR-DSCPTR: %s: Failed to extract extent name from extent line%s, %s\n",
              info->printableName, "", Kestor_ErrorText(error));
      return error;
    }
    char *name = Util_MustStrndup(first + 1, static_cast<size_t>(last - first - 1));
    bool fileBacked = ObjLib_IsFileBackedPath(name);
    free(name);
    if (!fileBacked) {
      *isObject = true;
      return KESTOR_SUCCESS;
    }
  }
  return KESTOR_SUCCESS;
}

// Checks run from the strongest demand down, and their order matters: sector sizes force version 6
// before filters or sidecars are even looked at, and those make the update fail.
KestorError DescriptorUpdateVersion(DescriptorInfo *info) {
  const DDB *ddb = info->ddb;
  if (DdbHas(ddb, "logicalSectorSize") || DdbHas(ddb, "physicalSectorSize")) {
    info->version = 6;
    return KESTOR_SUCCESS;
  }
  if (DdbHas(ddb, "iofilters") || DdbHas(ddb, "iofilters.copy") || DdbHas(ddb, "sidecars")) {
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  // Version 5 or above is worked out anew: a version 6 record without sector sizes becomes 4 with
  // an object extent, or 3 when file-backed with a change track path.
  if (info->version >= 5) {
    bool isObject = false;
    KestorError error = DescriptorIsObject(info, &isObject);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-DSCPTR: %s: Failed to update the descriptor version of %s, %s.\n", __func__,
              info->printableName, Kestor_ErrorText(error));
      return error;
    }
    if (isObject) {
      info->version = 4;
      return KESTOR_SUCCESS;
    }
  } else if (info->version == 4) {
    // Version 4 is kept without looking at the extents again.
    return KESTOR_SUCCESS;
  }
  if (info->changeTrackPath != nullptr) {
    info->version = 3;
  } else if (info->kind == DESCRIPTOR_KIND_SEALED) {
    info->version = 2;
  } else {
    info->version = 1;
  }
  return KESTOR_SUCCESS;
}

// Layout: bytes 0 to 15 hold the adapter type, 16 to 19 the hardware version and 20 to 23 the cid,
// both little-endian. Missing entries are logged but do not fail.
void DescriptorComposeNoIOInfo(const DescriptorInfo *info, uint8_t out[DESCRIPTOR_NOIO_INFO_SIZE]) {
  memset(out, 0, DESCRIPTOR_NOIO_INFO_SIZE);
  char *adapter = DDB_Lookup(info->ddb, "adapterType");
  if (adapter == nullptr) {
    LogInfo("KESTOR-DSCPTR: %s: couldn't get adapterType\n", info->printableName);
  } else {
    // A name of 16 characters or more fills the field with no terminator; a shorter one is padded
    // by the zeros set above.
    memcpy(out, adapter, strnlen(adapter, 16));
    free(adapter);
  }
  int32_t hwVersion = 3;
  if (!DDB_LookupInt(info->ddb, "virtualHWVersion", &hwVersion)) {
    LogInfo("KESTOR-DSCPTR: %s: couldn't get hwVersion\n", info->printableName);
    // Set again so that the result does not depend on what a failed lookup left in the variable.
    hwVersion = 3;
  }
  DescriptorPutLE32(out + 16, static_cast<uint32_t>(hwVersion));
  DescriptorPutLE32(out + 20, info->cid);
}
