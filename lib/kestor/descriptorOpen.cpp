/*
 * Opening a descriptor: the record, the probe, the opener of its kind, and the extents that its
 * lines name. The extent list is threaded through each extent's caller area, which holds
 * {the extent, the next extent}.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/descriptorInt.h"
#include "kestor/extent.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* Open a missing extent as a zero extent (only without I/O). */
constexpr uint32_t kOpenMissingAsZero = 0x400;
/* The format an extent line opens with and the name handed to it (a new text). */
const ExtentInterface *FormatAndName(const DescriptorExtent &line, char **name) {
  // A line without a text is handled as an empty one, so the formatting below never gets a null
  // string.
  const char *text = line.text != nullptr ? line.text : "";
  switch (line.type) {
    case EXTENT_TYPE_ZRFSSPARSE:
    case EXTENT_TYPE_SESPARSE: {
      // Both kinds are opened by the sparse format. The create type's name is appended directly to
      // the text, with no separator, and tells the format which of the two it has.
      int32_t createType =
          line.type == EXTENT_TYPE_ZRFSSPARSE ? CREATETYPE_ZRFS_SPARSE : CREATETYPE_SE_SPARSE;
      *name = Str_AllocFormatOrPanic(nullptr, "%s%s", text, KestorCreateTypeNameRef(createType));
      return ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
    }
    case EXTENT_TYPE_ZRFS:
      *name = Str_AllocFormatOrPanic(nullptr, "%s 0", text);
      // A ZRFS line names no start, so 0 is appended: the text "disk.dat" in its quotes becomes
      // "disk.dat" 0, the name and start sector that a flat extent's text holds.
      return ExtentTypeToInterface(EXTENT_TYPE_FLAT);
    default:
      *name = Util_MustStrdup(text);
      return ExtentTypeToInterface(line.type);
  }
}

/* The part of an extent text that may reach a log line, a new text. */
char *PrintableText(const char *text) {
  // The parser may have joined an image password to the text as a second line, so log lines use
  // this copy instead of the line's own text. The caller frees it.
  return Util_MustStrndup(text != nullptr ? text : "", DescriptorExtentTextLength(text));
}

// The create types under which a ZRFS extent line makes OpenLine change the record's type.
bool ZrfsFamilySparse(int32_t createType) {
  return createType == CREATETYPE_2GB_SPARSE || createType == CREATETYPE_ZRFS_SPARSE ||
         createType == CREATETYPE_SE_SPARSE;
}

/* Opens line `index` of the record, falling back to a zero extent when asked. */
KestorError OpenLine(DescriptorInfo *info, int32_t index, uint32_t openFlags, uint64_t firstSector,
                     const char *dir, CryptoDataKey *dataKey, ExtentHeader **extent) {
  DescriptorExtent &line = info->extents[index];
  // A ZRFS line does not fit a sparse create type, so the record becomes CREATETYPE_ZRFS and is
  // marked dirty. This happens before the open and stays even if the open fails; later ZRFS lines
  // no longer match the test.
  if (line.type == EXTENT_TYPE_ZRFS && ZrfsFamilySparse(info->createType)) {
    info->createType = CREATETYPE_ZRFS;
    info->dirty = true;
  }
  char *name = nullptr;
  const ExtentInterface *format = FormatAndName(line, &name);
  // Extents are opened without OPEN_LOCK; DescriptorOpenExtents has already locked the descriptor
  // file with the full flags. The type passed is the line's own, so a format that serves several
  // types can still tell them apart.
  ExtentOpenParams params = {openFlags & ~OPEN_LOCK, static_cast<uint32_t>(line.access),
                             firstSector, line.sectors, static_cast<uint32_t>(line.type)};
  KestorError error = format->Open(&params, name, dir, DESCRIPTOR_CALLER_AREA_SIZE, dataKey, extent);
  // Any failure leads here, not just a missing file. The zero extent gets the same sector range
  // but neither directory nor key. DescriptorOpenExtents has made sure that this flag comes only
  // with OPEN_NOIO.
  if (error != KESTOR_SUCCESS && (openFlags & kOpenMissingAsZero) != 0) {
    error = ExtentTypeToInterface(EXTENT_TYPE_ZERO)
                ->Open(&params, name, nullptr, DESCRIPTOR_CALLER_AREA_SIZE, nullptr, extent);
  }
  free(name);
  return error;
}

/* The opener of the record's kind. */
KestorError OpenKind(DescriptorInfo *info, uint32_t openFlags, const KeySafeUserRing *ring,
                     KestorDataKeyList *keyList, ExtentHeader **extents, CryptoDataKey **dataKey) {
  // Only the normal and sealed openers take the key ring and hand out a data key. For the other
  // kinds *dataKey stays as DescriptorOpen cleared it.
  switch (info->kind) {
    case DESCRIPTOR_KIND_NORMAL:
      return DescriptorOpenNormal(info, openFlags, ring, keyList, extents, dataKey);
    case DESCRIPTOR_KIND_LEGACY_PLAIN:
      return DescriptorOpenLegacy(info, openFlags, extents);
    case DESCRIPTOR_KIND_LEGACY_SPARSE:
      return DescriptorOpenLegacyCowd(info, openFlags, extents);
    case DESCRIPTOR_KIND_SEALED:
      return DescriptorOpenEncrypted(info, openFlags, ring, keyList, extents, dataKey);
    case DESCRIPTOR_KIND_VHDX:
      return DescriptorOpenVhdx(info, openFlags, extents);
    case DESCRIPTOR_KIND_VPC_SPARSE:
      return DescriptorOpenVpcSparse(info, openFlags, extents);
    case DESCRIPTOR_KIND_VPC_FLAT:
      return DescriptorOpenVpcFlat(info, openFlags, extents);
    case DESCRIPTOR_KIND_NETWORK:
      return DescriptorOpenNbd(info, openFlags, extents);
    case DESCRIPTOR_KIND_PARALLELS_SPARSE:
      return DescriptorOpenParallels2xSparse(info, openFlags, extents);
    case DESCRIPTOR_KIND_PARALLELS_FLAT:
      return DescriptorOpenParallels2xFlat(info, openFlags, extents);
    case DESCRIPTOR_KIND_PARALLELS_BUNDLE:
      return DescriptorOpenParallels3x(info, openFlags, extents);
    case DESCRIPTOR_KIND_PLUGIN:
      return DescriptorOpenPlugin(info, openFlags, extents);
    case DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR:
      return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
    default:
      /* Legacy ZRFS disks exist only on the system's own hypervisor: the probe never gives
       * these kinds here. */
      LogInfo("KESTOR-DSCPTR: %s: Cannot open a descriptor of kind %d.\n", info->printableName,
              info->kind);
      return Kestor_ComposeError(KESTOR_NOTSUPPORTED, 0);
  }
}

}  // namespace

// The caller area is an array of two pointers, and index 1 is the link to the next extent. This
// holds only for extents opened with DESCRIPTOR_CALLER_AREA_SIZE, as OpenLine does.
ExtentHeader **DescriptorNextSlot(const ExtentHeader *extent) {
  return static_cast<ExtentHeader **>(extent->callerArea) + 1;
}

// The lock is kept in the record's lockDesc and is still held on return. Read access is added
// whatever the open flags ask for.
KestorError DescriptorLockFile(DescriptorInfo *info, uint32_t openFlags) {
  FileIO_SetName(&info->lockDesc, info->fileName);
  FileIOStatus status =
      FileIO_Lock(&info->lockDesc, KestorOpenFlagsToObjFlags(openFlags) | FILEIO_OPEN_ACCESS_READ);
  if (status == FILEIO_SUCCESS) {
    return KESTOR_SUCCESS;
  }
  LogInfo("KESTOR-DSCPTR: Couldn't lock descriptor file %s: %s (%d).\n", info->printableName,
          FileIO_ResultText(status), static_cast<int32_t>(status));
  return Kestor_FileIOErrorToKestor(status);
}

ExtentHeader *DescriptorNextExtent(const ExtentHeader *extent) {
  return *DescriptorNextSlot(extent);
}

// Closes the whole list even when some closes fail, and returns the last error met. An empty list
// gives success.
KestorError DescriptorCloseExtents(ExtentHeader *extents) {
  KestorError result = KESTOR_SUCCESS;
  while (extents != nullptr) {
    // The link lives in the extent's own caller area, so it must be read before Close ends the
    // extent.
    ExtentHeader *next = DescriptorNextExtent(extents);
    KestorError error = extents->interface->Close(extents);
    result = error != KESTOR_SUCCESS ? error : result;
    extents = next;
  }
  return result;
}

KestorError DescriptorOpenExtents(DescriptorInfo *info, uint32_t openFlags, CryptoDataKey *dataKey,
                                  ExtentHeader **extents) {
  *extents = nullptr;
  // Zero extents in place of real ones would let a caller read or write data that is not the
  // disk's, so the flag is refused unless OPEN_NOIO is set too.
  if ((openFlags & kOpenMissingAsZero) != 0 && (openFlags & OPEN_NOIO) == 0) {
    LogInfo("KESTOR-DSCPTR: %s : Invalid disk open flags (0x%x)\n", info->printableName,
            openFlags);
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  KestorError error = DescriptorLockFile(info, openFlags);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  char *dir = nullptr;
  File_DirAndBase(info->fileName, &dir, nullptr);
  // A file name without a directory part gives an empty text; "." makes the extents' names
  // relative to the current directory.
  if (dir[0] == '\0') {
    free(dir);
    dir = Util_MustStrdup(".");
  }
  ExtentHeader *first = nullptr;
  // `tail` points at the slot that takes the next extent, first the head and then the link of the
  // last one opened, so the list keeps the order of the lines.
  ExtentHeader **tail = &first;
  uint64_t firstSector = 0;
  for (int32_t i = 0; i < info->numExtents && error == KESTOR_SUCCESS; i++) {
    ExtentHeader *extent = nullptr;
    error = OpenLine(info, i, openFlags, firstSector, dir, dataKey, &extent);
    if (error != KESTOR_SUCCESS) {
      break;
    }
    *tail = extent;
    // The extent is linked before its capacity is checked, so the cleanup after the loop closes it
    // too if the check fails.
    tail = DescriptorNextSlot(extent);
    DescriptorExtent &line = info->extents[i];
    uint64_t capacity = extent->params.numSectors;
    char *text = PrintableText(line.text);
    // Only the last extent may differ from its line, because a changed size earlier would shift
    // the sectors of those after it. With lines of 2048 and 4096 sectors, a second extent found to
    // have 8192 updates the record and marks it dirty, while a first one found to have 1024 fails
    // the open.
    if (capacity != line.sectors) {
      if (i + 1 < info->numExtents) {
        LogInfo("KESTOR-DSCPTR: Capacity of [%d]: %s changed from %I64u to %I64u.  Disk "
                "corrupted.\n",
                i, text, line.sectors, capacity);
        error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
      } else {
        info->dirty = true;
      }
    }
    // From here the record holds what was really opened, not what the line said.
    line.access = static_cast<int32_t>(extent->params.access);
    line.sectors = capacity;
    // The next extent starts where this one ends: after extents of 2048 and 4096 sectors, the
    // third gets 6144.
    firstSector += capacity;
    if (error == KESTOR_SUCCESS && (openFlags & OPEN_NOIO) == 0) {
      LogInfo("KESTOR-DSCPTR: Opened [%d]: %s (%#x)\n", i, text, openFlags);
    }
    free(text);
  }
  free(dir);
  // On failure the extents opened so far are closed and *extents stays null; an error from those
  // closes is dropped in favour of the first one.
  if (error != KESTOR_SUCCESS) {
    DescriptorCloseExtents(first);
    return error;
  }
  *extents = first;
  return KESTOR_SUCCESS;
}

KestorError DescriptorOpenNormal(DescriptorInfo *info, uint32_t openFlags,
                                 const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                                 ExtentHeader **extents, CryptoDataKey **dataKey) {
  auto *reader =
      static_cast<DescriptorObjectReader *>(Util_MustMalloc(sizeof(DescriptorObjectReader)));
  DescriptorObjectReaderInit(reader, info);
  CryptoDataKey *key = nullptr;
  KestorError error =
      DescriptorParse(DescriptorReadObjectLine, reader, info, openFlags, ring, keyList, &key);
  free(reader);
  // The object is closed whether or not the parse succeeded, and before any extent is opened. A
  // parse error takes precedence over a close error.
  KestorError closed = DescriptorCloseObject(info, "DescriptorOpenNormal");
  error = error != KESTOR_SUCCESS ? error : closed;
  if (error == KESTOR_SUCCESS && extents != nullptr) {
    error = DescriptorOpenExtents(info, openFlags, key, extents);
  }
  // This must come last, since the extents are opened with the key and this call may release it.
  DescriptorHandOutDataKey(error, key, dataKey);
  return error;
}

// Ends the caller's hold on `key` in every case: it passes to *dataKey on success, and is released
// on failure or when nobody asked for it.
void DescriptorHandOutDataKey(KestorError error, CryptoDataKey *key, CryptoDataKey **dataKey) {
  if (error == KESTOR_SUCCESS && dataKey != nullptr) {
    *dataKey = key;
  } else {
    CryptoDataKey_Release(key);
  }
}

// On success the caller owns the record, and the extents and data key it asked for. On failure
// *info stays null; the record is freed here. Passing null for `extents` reads the descriptor
// without opening its extents.
KestorError DescriptorOpen(const char *path, DescriptorInfo **info, uint32_t openFlags,
                           const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                           ExtentHeader **extents, CryptoDataKey **dataKey) {
  *info = nullptr;
  if (extents != nullptr) {
    *extents = nullptr;
  }
  if (dataKey != nullptr) {
    *dataKey = nullptr;
  }
  DescriptorInfo *record = DescriptorAlloc(path);
  KestorError error = DescriptorOpenInt(record, openFlags);
  if (error != KESTOR_SUCCESS) {
    DescriptorCloseObject(record, "DescriptorOpen");
    DescriptorFree(record);
    return error;
  }
  // A probe stops once the record's kind is known: no lines are parsed and no extents opened. The
  // record is already the caller's when the object is closed.
  if ((openFlags & DESCRIPTOR_OPEN_PROBE_ONLY) != 0) {
    *info = record;
    return DescriptorCloseObject(record, "DescriptorOpen");
  }
  error = OpenKind(record, openFlags, ring, keyList, extents, dataKey);
  if (error != KESTOR_SUCCESS) {
    // An opener can return with the object still open, as the refusing cases of OpenKind do, so it
    // is closed here before the record goes.
    DescriptorCloseObject(record, "DescriptorOpen");
    DescriptorFree(record);
    // Only a failure of the kind's opener is remembered; a failed probe returned earlier.
    KestorRememberFailedPath(path);
    return error;
  }
  *info = record;
  return KESTOR_SUCCESS;
}
