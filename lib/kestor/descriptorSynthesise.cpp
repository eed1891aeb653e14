/*
 * Records for disks that carry no descriptor: foreign files (VHDX, VPC, Parallels), legacy
 * sparse chains, network disks, Parallels bundles and plug-in disks. Each opener opens the
 * disk's extents through their formats, makes the record's lines and fields from what the
 * formats report (their legacy information), and hands the extents out as the link's list
 * when it is asked for one, else closes them. On failure everything it opened is closed again.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/descriptorInt.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extent.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorPath.h"
#include "kestor/legacyInfo.h"
#include "kestor/pluginExtentInt.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* A format whose disk is one file. */
struct ForeignFormat {
  // Picks the interface that opens the file and is also the type recorded in the extent line. In
  // OpenForeign it further decides whether the Parallels loader is used instead of an interface's
  // Open.
  int32_t extentType;
  int32_t createType;
  // The three messages are passed to LogInfo as format strings with the file name as the only
  // argument, so each must hold exactly one %s.
  const char *openFailed;
  const char *infoFailed;
  const char *notFirst;
};

const ForeignFormat kVhdx = {
    EXTENT_TYPE_VHDX, CREATETYPE_VHDX,
    "KESTOR-DSCPTR: : \"%s\" : Failed to open first VHDX member.\n",
    "KESTOR-DSCPTR: : \"%s\" : Failed to get info on first VHDX member.\n",
    "KESTOR-DSCPTR: : \"%s\" : This is not the first VHDX member.\n"};
const ForeignFormat kVpcSparse = {
    EXTENT_TYPE_VPCSPARSE, CREATETYPE_VPC_SPARSE,
    "KESTOR-DSCPTR: : \"%s\" : Failed to open first VPC sparse member.\n",
    "KESTOR-DSCPTR: : \"%s\" : Failed to get info on first VPC Sparse member.\n",
    "KESTOR-DSCPTR: : \"%s\" : This is not the first VPC sparse member.\n"};
const ForeignFormat kVpcFlat = {
    EXTENT_TYPE_VPCFLAT, CREATETYPE_VPC_FLAT,
    "KESTOR-DSCPTR: : \"%s\" : Failed to open first VPC flat member.\n",
    "KESTOR-DSCPTR: : \"%s\" : Failed to get info on first VPC flat member.\n",
    "KESTOR-DSCPTR: : \"%s\" : This is not the first VPC flat member.\n"};
// The sparse Parallels extent type makes OpenForeign open this one read-only and record it with a
// null name; the other three formats are asked for read-write access.
const ForeignFormat kParallels2x = {
    EXTENT_TYPE_PARALLELSSPARSE, CREATETYPE_PARALLELS,
    "KESTOR-DSCPTR: : \"%s\" : Failed to open 2x sparse Parallels member.\n",
    "KESTOR-DSCPTR: : \"%s\" : Failed to get info on 2x sparse Parallels member.\n",
    "KESTOR-DSCPTR: : \"%s\" : This is not the 2x sparse Parallels member.\n"};

/* The name a format opens a file of its own by: blank, quoted path, blank. */
char *QuotedName(const char *path) {
  // The result is allocated, and the caller frees it once the open and the extent line no longer
  // need it.
  return Str_AllocFormatOrPanic(nullptr, " \"%s\" ", path);
}

// Passing 0 for both firstSector and sectors is how the openers here ask for a disk's first or
// only file, whose size they then read back from the opened extent.
ExtentOpenParams ParamsOf(uint32_t openFlags, uint32_t access, uint64_t firstSector,
                          uint64_t sectors, int32_t type) {
  // OPEN_LOCK is masked out because each opener that builds its parameters here has already given
  // the full flags to DescriptorLockFile; the extent open is not asked to lock again.
  return ExtentOpenParams{openFlags & ~OPEN_LOCK, access, firstSector, sectors,
                          static_cast<uint32_t>(type)};
}

/* The legacy information of an opened extent, which must be the disk's first member. */
KestorError FirstMemberInfo(ExtentHeader *extent, const char *fileName, const char *infoFailed,
                            const char *notFirst, LegacyInfo **legacy) {
  // The caller owns *legacy on success and releases it with KestorFreeLegacyInfo. On either
  // failure it is set to null, so the caller must test the error before reading it.
  KestorError error = extent->interface->GetLegacyInfo(extent, legacy);
  if (error != KESTOR_SUCCESS) {
    LogInfo(infoFailed, fileName);
    *legacy = nullptr;
    return error;
  }
  // A member from the middle of a split disk can be opened by itself, but its sectors do not begin
  // at 0. For example, a file that reports memberIndex 2 is refused as an invalid disk rather than
  // recorded as a whole one.
  if ((*legacy)->memberIndex != 0) {
    LogInfo(notFirst, fileName);
    KestorFreeLegacyInfo(*legacy);
    *legacy = nullptr;
    return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
  }
  return KESTOR_SUCCESS;
}

/* The end of an opener: the list handed out when asked for, else (and on failure) closed. */
KestorError HandOut(KestorError error, ExtentHeader *first, ExtentHeader **extents) {
  // A null extents means the caller wants only the record filled in, so the extents are closed
  // even after success. On failure *extents is left untouched.
  if (error != KESTOR_SUCCESS || extents == nullptr) {
    KestorError closed = DescriptorCloseExtents(first);
    // The first error wins over the result of closing; a close error is returned only when
    // everything before it succeeded.
    return error != KESTOR_SUCCESS ? error : closed;
  }
  *extents = first;
  return KESTOR_SUCCESS;
}

/* The Parallels record's fixed fields. */
void SetParallelsFields(DescriptorInfo *info) {
  info->createType = CREATETYPE_PARALLELS;
  // The content ID is fixed at 0, which a Parallels child relies on when it names 0 as its
  // parent's ID.
  info->cid = 0;
  DDB_Store(info->ddb, "virtualHWVersion", "1");
  DDB_Store(info->ddb, "toolsVersion", "1");
  DDB_Store(info->ddb, "adapterType", "buslogic");
}

KestorError OpenForeign(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents,
                        const ForeignFormat &format) {
  KestorError error = DescriptorLockFile(info, openFlags);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The sparse Parallels format takes the bare file name through its own loader, while the others
  // go through their interface's Open with a quoted name. That is why name stays null for
  // Parallels, both in the extent line and when it is freed.
  bool parallels = format.extentType == EXTENT_TYPE_PARALLELSSPARSE;
  ExtentOpenParams params =
      ParamsOf(openFlags, parallels ? DESCRIPTOR_ACCESS_RDONLY : DESCRIPTOR_ACCESS_RW, 0, 0,
               format.extentType);
  ExtentHeader *extent = nullptr;
  char *name = parallels ? nullptr : QuotedName(info->fileName);
  error = parallels ? ParallelsSparseExtentLoad(&params, info->fileName, "",
                                                DESCRIPTOR_CALLER_AREA_SIZE, 0, &extent)
                    : ExtentTypeToInterface(format.extentType)
                          ->Open(&params, name, "", DESCRIPTOR_CALLER_AREA_SIZE, nullptr, &extent);
  // No extent has been obtained at this point, so the function returns directly instead of going
  // through HandOut.
  if (error != KESTOR_SUCCESS) {
    LogInfo(format.openFailed, info->fileName);
    free(name);
    return error;
  }
  LegacyInfo *legacy = nullptr;
  error = FirstMemberInfo(extent, info->fileName, format.infoFailed, format.notFirst, &legacy);
  if (error == KESTOR_SUCCESS) {
    // Access and size come from the opened extent, not from params, because the open was requested
    // with 0 sectors and the format works out the real length.
    DescriptorAddExtent(info, format.extentType, static_cast<int32_t>(extent->params.access),
                        extent->params.numSectors, name);
    info->createType = format.createType;
    // Cleared before the conversion below, so that the record is built from a content ID of 0
    // instead of whatever the format reported.
    legacy->cid = 0;
    DescriptorLegacyInfo2DescriptorInfo(info, legacy);
  }
  // After a failure legacy is already null, because FirstMemberInfo clears it, so the information
  // is not released twice.
  KestorFreeLegacyInfo(legacy);
  free(name);
  return HandOut(error, extent, extents);
}

/* A storage file of a bundle stays inside the bundle's directory. */
bool IsBundleRelative(const char *file) {
  // Refuses an empty name, a leading separator of either kind, and a colon anywhere, which covers
  // drive letters such as "c:x" that have no leading separator.
  if (file[0] == '\0' || file[0] == '\\' || file[0] == '/' || strchr(file, ':') != nullptr ||
      File_PathIsAbsolute(file)) {
    return false;
  }
  // Walks the name one component at a time, splitting at both separators. "a\..\b" is refused at
  // its second component, while "..a" and "a..b" pass because only a component of exactly two dots
  // counts. A doubled separator gives a component of length 0, which is stepped over.
  for (const char *p = file; *p != '\0';) {
    size_t length = strcspn(p, "\\/");
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      return false;
    }
    p += length;
    // Steps over the separator but not over the terminating zero, so the loop ends on the last
    // component.
    p += *p != '\0' ? 1 : 0;
  }
  return true;
}

/* What the storages of a bundle image open as. */
struct BundleImage {
  // Borrowed from the opener, which must keep it allocated until the last storage has been opened.
  const char *dir;
  uint64_t padding;
  bool sparse;
};

/* Opens storage `index` of `count` over its sectors from `firstSector`. */
KestorError OpenStorage(DescriptorInfo *info, uint32_t openFlags, const BundleImage &image,
                        const ParallelsLinkInfo &link, uint32_t index, uint32_t count,
                        uint64_t firstSector, ExtentHeader **extent) {
  uint64_t padding = image.padding;
  // Link positions count the padding at the front of the image, while the disk's sectors do not,
  // so positions after the first start are shifted down by it. With padding 64 and blockSize 128,
  // links 0-1064 and 1064-2128 become sectors 0-1000 and 1000-2000: the first end loses 64, the
  // second start loses 64, and the last end loses 128.
  uint64_t start = index == 0 ? link.start : link.start - padding;
  // With padding present, the last storage gives up a whole block at its end instead of the
  // padding. A bundle with one storage takes this branch too, since index 0 is then also the last.
  uint64_t end = index + 1 == count && padding != 0 ? link.end - link.blockSize
                                                    : link.end - padding;
  // The subtractions above are unsigned and wrap when a link is smaller than the padding or the
  // block, so start and end may be used only after these checks pass. The file name is checked
  // here too, before any path is built from it.
  bool valid = IsBundleRelative(link.file) && link.start >= (index == 0 ? 0 : padding) &&
               link.end >= padding && link.end >= link.blockSize && end >= start;
  if (!valid) {
    LogInfo("KESTOR-DSCPTR: %s: storage [%d] of bundle %s is not a file of its bundle.\n",
            "DescriptorOpenParallels3x", static_cast<int32_t>(index), info->printableName);
    return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
  }
  uint64_t sectors = end - start;
  // Only the first storage holds the padding, so its data begins that many sectors into the file;
  // later storages are read from their beginning.
  uint64_t offset = index == 0 ? padding : 0;
  char *path = Str_AllocFormatOrPanic(nullptr, "%s%s%s", image.dir, "\\", link.file);
  char *name = nullptr;
  KestorError error = KESTOR_SUCCESS;
  // The sparse loader takes file and directory separately and is opened read-only, and its extent
  // line gets a null name. The flat interface takes a single string holding the joined, quoted
  // path and the offset. The joined path is built for both because the log messages use it.
  if (image.sparse) {
    ExtentOpenParams params = ParamsOf(openFlags, DESCRIPTOR_ACCESS_RDONLY, firstSector, sectors,
                                       EXTENT_TYPE_PARALLELSSPARSE);
    error = ParallelsSparseExtentLoad(&params, link.file, image.dir, DESCRIPTOR_CALLER_AREA_SIZE,
                                      offset, extent);
  } else {
    name = Str_AllocFormatOrPanic(nullptr, " \"%s\" %d", path, static_cast<int32_t>(offset));
    ExtentOpenParams params =
        ParamsOf(openFlags, DESCRIPTOR_ACCESS_RW, firstSector, sectors, EXTENT_TYPE_FLAT);
    error = ExtentTypeToInterface(EXTENT_TYPE_FLAT)
                ->Open(&params, name, "", DESCRIPTOR_CALLER_AREA_SIZE, nullptr, extent);
  }
  if (error != KESTOR_SUCCESS) {
    // A failed open leaves no extent to close, so this case only logs and passes the error on.
    LogInfo("KESTOR-DSCPTR: : \"%s\" : Failed to open Parallels 3x member.\n", path);
  } else if ((*extent)->params.numSectors != sectors) {
    // The opened size must equal the link's range exactly, because the next storage starts where
    // this one ends. On a mismatch the extent is closed here and set to null, since the caller
    // links only extents that were returned with success.
    LogInfo("KESTOR-DSCPTR: Capacity of [%d]: %s changed from %I64u to %I64u.  Disk "
            "corrupted.\n",
            static_cast<int32_t>(index), path, sectors, (*extent)->params.numSectors);
    (*extent)->interface->Close(*extent);
    *extent = nullptr;
    error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
  } else {
    if ((openFlags & OPEN_NOIO) == 0) {
      LogInfo("KESTOR-DSCPTR:%s: Opened [%d]: %s (%#x)\n", "DescriptorOpenParallels3x",
              static_cast<int32_t>(index), path, openFlags);
    }
    // The line is added only after the size check, so sectors equals the extent's own count.
    DescriptorAddExtent(info, image.sparse ? EXTENT_TYPE_PARALLELSSPARSE : EXTENT_TYPE_FLAT,
                        static_cast<int32_t>((*extent)->params.access), sectors, name);
  }
  free(name);
  free(path);
  return error;
}

}  // namespace

KestorError DescriptorOpenVhdx(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents) {
  return OpenForeign(info, openFlags, extents, kVhdx);
}

KestorError DescriptorOpenVpcSparse(DescriptorInfo *info, uint32_t openFlags,
                                    ExtentHeader **extents) {
  return OpenForeign(info, openFlags, extents, kVpcSparse);
}

KestorError DescriptorOpenVpcFlat(DescriptorInfo *info, uint32_t openFlags,
                                  ExtentHeader **extents) {
  return OpenForeign(info, openFlags, extents, kVpcFlat);
}

KestorError DescriptorOpenParallels2xSparse(DescriptorInfo *info, uint32_t openFlags,
                                            ExtentHeader **extents) {
  return OpenForeign(info, openFlags, extents, kParallels2x);
}

KestorError DescriptorOpenParallels2xFlat(DescriptorInfo *info, uint32_t openFlags,
                                          ExtentHeader **extents) {
  KestorError error = DescriptorLockFile(info, openFlags);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The trailing 0 is the offset into the file, in the same form OpenStorage uses for flat
  // storages.
  char *name = Str_AllocFormatOrPanic(nullptr, " \"%s\" 0", info->fileName);
  ExtentOpenParams params = ParamsOf(openFlags, DESCRIPTOR_ACCESS_RW, 0, 0, EXTENT_TYPE_FLAT);
  ExtentHeader *extent = nullptr;
  error = ExtentTypeToInterface(EXTENT_TYPE_FLAT)
              ->Open(&params, name, "", DESCRIPTOR_CALLER_AREA_SIZE, nullptr, &extent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: : \"%s\" : Failed to open Parallels 2.x Flat extent.\n",
            info->fileName);
    free(name);
    return error;
  }
  DescriptorAddExtent(info, EXTENT_TYPE_FLAT, static_cast<int32_t>(extent->params.access),
                      extent->params.numSectors, name);
  free(name);
  // A flat file is not asked for legacy information; the fixed Parallels fields and the absence of
  // a parent complete the record.
  SetParallelsFields(info);
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  return HandOut(KESTOR_SUCCESS, extent, extents);
}

KestorError DescriptorOpenNbd(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents) {
  // DescriptorLockFile is not called here, so the flags are passed on whole, OPEN_LOCK included,
  // instead of through ParamsOf.
  ExtentOpenParams params = {openFlags, DESCRIPTOR_ACCESS_RW, 0, 0, EXTENT_TYPE_NBD};
  ExtentHeader *extent = nullptr;
  // The name is passed as it stands, without the quotes and blanks that the file formats expect.
  KestorError error = ExtentTypeToInterface(EXTENT_TYPE_NBD)
                          ->Open(&params, info->fileName, "", DESCRIPTOR_CALLER_AREA_SIZE,
                                 nullptr, &extent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: : \"%s\" : Failed to open NBD extent.\n", info->printableName);
    return error;
  }
  LegacyInfo *legacy = nullptr;
  error = extent->interface->GetLegacyInfo(extent, &legacy);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: : \"%s\" : Failed to get info on NBD extent.\n", info->printableName);
  } else {
    // The extent line carries a null name, and no member index is checked, unlike for the
    // single-file formats.
    DescriptorAddExtent(info, EXTENT_TYPE_NBD, static_cast<int32_t>(extent->params.access),
                        extent->params.numSectors, nullptr);
    info->createType = CREATETYPE_CUSTOM;
    legacy->cid = 0;
    DescriptorLegacyInfo2DescriptorInfo(info, legacy);
    KestorFreeLegacyInfo(legacy);
  }
  return HandOut(error, extent, extents);
}

KestorError DescriptorOpenPlugin(DescriptorInfo *info, uint32_t openFlags,
                                 ExtentHeader **extents) {
  ExtentHeader *extent = nullptr;
  // The plug-in layer receives info itself; no extent line or field is added here.
  KestorError error = PluginExtent_Open(info, openFlags, DESCRIPTOR_CALLER_AREA_SIZE, &extent);
  return HandOut(error, extent, extents);
}

KestorError DescriptorOpenLegacyCowd(DescriptorInfo *info, uint32_t openFlags,
                                     ExtentHeader **extents) {
  KestorError error = DescriptorLockFile(info, openFlags);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const ExtentInterface *sparse = ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
  char *name = QuotedName(info->fileName);
  ExtentOpenParams params = ParamsOf(openFlags, DESCRIPTOR_ACCESS_RW, 0, 0, EXTENT_TYPE_SPARSE);
  ExtentHeader *first = nullptr;
  error = sparse->Open(&params, name, "", DESCRIPTOR_CALLER_AREA_SIZE, nullptr, &first);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: : \"%s\" : Failed to open first BigCOWMember.\n", info->fileName);
    free(name);
    return error;
  }
  LegacyInfo *legacy = nullptr;
  // The first member supplies what the loop below needs to find the rest: the number of members,
  // the size of each and the capacity of the whole disk.
  error = FirstMemberInfo(first, info->fileName, "KESTOR-DSCPTR: : \"%s\" : Failed to get info on "
                                                 "first COWMember.\n",
                          "KESTOR-DSCPTR: : \"%s\" : This is not the first COWMember.\n", &legacy);
  if (error == KESTOR_SUCCESS) {
    DescriptorAddExtent(info, EXTENT_TYPE_SPARSE, static_cast<int32_t>(first->params.access),
                        first->params.numSectors, name);
  }
  free(name);
  // Each opened extent is hung on the chain at once, so when a later member fails, HandOut can
  // close all the earlier ones from first.
  ExtentHeader **tail = DescriptorNextSlot(first);
  uint64_t covered = first->params.numSectors;
  // The error is tested before legacy is read, because legacy is null when FirstMemberInfo failed.
  for (uint32_t i = 1; error == KESTOR_SUCCESS && i < legacy->members; i++) {
    // Guards the unsigned subtraction below and refuses a member with no sectors left to cover.
    // With capacity 5000 and memberSize 2000, members 0 to 2 take 2000, 2000 and 1000 sectors; a
    // fourth would find covered at 5000 and fail the disk.
    if (covered >= legacy->capacity) {
      LogInfo("KESTOR-DSCPTR: : \"%s\" : %u members do not fit a capacity of %I64u sectors.\n",
              info->fileName, legacy->members, legacy->capacity);
      error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
      break;
    }
    uint64_t left = legacy->capacity - covered;
    // The other members' names are derived from the first file's name and the index, so the record
    // must be opened through the first member.
    char *member = KestorSplitExtentName(info->fileName, i);
    name = QuotedName(member);
    // The member starts where the previous ones ended and asks for a full member size, or for what
    // is left if that is less.
    params = ParamsOf(openFlags, DESCRIPTOR_ACCESS_RW, covered,
                      legacy->memberSize < left ? legacy->memberSize : left, EXTENT_TYPE_SPARSE);
    ExtentHeader *extent = nullptr;
    error = sparse->Open(&params, name, "", DESCRIPTOR_CALLER_AREA_SIZE, nullptr, &extent);
    if (error == KESTOR_SUCCESS) {
      *tail = extent;
      tail = DescriptorNextSlot(extent);
      // Advances by the size the extent reports, not by the size requested, so the next member's
      // first sector follows what was really opened.
      covered += extent->params.numSectors;
      DescriptorAddExtent(info, EXTENT_TYPE_SPARSE, static_cast<int32_t>(extent->params.access),
                          extent->params.numSectors, name);
      if ((openFlags & OPEN_NOIO) == 0) {
        LogInfo("KESTOR-DSCPTR: Opened [%d]: %s (%#x)\n", static_cast<int32_t>(i), member,
                openFlags);
      }
    }
    free(name);
    free(member);
  }
  // The content ID from the first member is kept here, whereas the foreign and NBD openers clear
  // it before this conversion.
  if (error == KESTOR_SUCCESS) {
    info->createType = CREATETYPE_LEGACY_SPARSE;
    DescriptorLegacyInfo2DescriptorInfo(info, legacy);
  }
  KestorFreeLegacyInfo(legacy);
  return HandOut(error, first, extents);
}

KestorError DescriptorOpenParallels3x(DescriptorInfo *info, uint32_t openFlags,
                                      ExtentHeader **extents) {
  KestorError error = DescriptorLockFile(info, openFlags);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  char *dir = nullptr;
  char *base = nullptr;
  // The base name selects this file's links in the bundle's XML; the directory locates both that
  // XML and the storages.
  File_DirAndBase(info->fileName, &dir, &base);
  char *xml = Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, "DiskDescriptor.xml");
  ParallelsParser parser = {};
  ParallelsLinkInfo *links = nullptr;
  uint32_t count = 0;
  char *parent = nullptr;
  // Starts as a failure so that each of the three steps only has to log; success is set once all
  // of them have passed. Their order matters: links[0] may be read only after count is known not
  // to be 0.
  error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
  if (!ParallelsParserParse(xml, &parser)) {
    LogInfo("KESTOR-DSCPTR: Parsing disk descriptor %s failed.\n", xml);
  } else if (!ParallelsParserGetLinkInfo(&parser, base, &links, &count) || count == 0) {
    LogInfo("KESTOR-DSCPTR: ParallelsParserGetLinkInfo for file %s failed.\n", base);
  } else if (!ParallelsParserGetParent(&parser, links[0].guid, &parent)) {
    LogInfo("KESTOR-DSCPTR: ParallelsParserGetParent for GUID %s failed.\n", links[0].guid);
  } else {
    error = KESTOR_SUCCESS;
  }
  ExtentHeader *first = nullptr;
  ExtentHeader **tail = &first;
  // The first link's type decides for all storages of the image. The count test comes first
  // because links is still null if parsing failed.
  BundleImage image = {dir, parser.padding, count > 0 && strcmp(links[0].type, "Compressed") == 0};
  uint64_t covered = 0;
  for (uint32_t i = 0; error == KESTOR_SUCCESS && i < count; i++) {
    ExtentHeader *extent = nullptr;
    // Receives the sectors covered so far as its start. In the example at OpenStorage the two
    // calls get 0 and 1000.
    error = OpenStorage(info, openFlags, image, links[i], i, count, covered, &extent);
    if (error == KESTOR_SUCCESS) {
      *tail = extent;
      tail = DescriptorNextSlot(extent);
      covered += extent->params.numSectors;
    }
  }
  // Sparse storages are given the geometry and parent from the XML through the first extent, which
  // exists here because count is at least 1 and every storage opened.
  if (error == KESTOR_SUCCESS && image.sparse) {
    LegacyInfo legacy = {};
    legacy.members = count;
    legacy.hasParent = parent != nullptr;
    legacy.parentName = parent;
    // One field serves two purposes: the parent's content ID, 0 for Parallels, when there is a
    // parent, and the cylinder count when there is none.
    legacy.parentCidOrCylinders = parent != nullptr ? 0 : parser.cylinders;
    legacy.heads = parser.heads;
    legacy.sectors = parser.sectors;
    error = first->interface->SetLegacyInfo(first, &legacy);
  }
  if (error == KESTOR_SUCCESS) {
    SetParallelsFields(info);
    if (parent != nullptr) {
      // The old hint is released before it is replaced, and the record gets its own copy because
      // parent is freed below.
      free(info->parentFileNameHint);
      info->parentFileNameHint = Util_MustStrdup(parent);
      /* Every Parallels record has content ID 0: the child names its parent's. */
      info->parentCid = 0;
    } else {
      // Geometry is stored only for a disk without a parent.
      info->parentCid = DESCRIPTOR_NO_PARENT_CID;
      DDB_StoreF(info->ddb, "geometry.cylinders", "%d", static_cast<int32_t>(parser.cylinders));
      DDB_StoreF(info->ddb, "geometry.heads", "%d", static_cast<int32_t>(parser.heads));
      DDB_StoreF(info->ddb, "geometry.sectors", "%d", static_cast<int32_t>(parser.sectors));
    }
  }
  // Failures after the lock also come through here. The cleanup has to follow the loop and the
  // field setting, since image borrows dir and the links, and the legacy information borrows
  // parent.
  free(parent);
  ParallelsParserFreeLinkInfo(links, count);
  ParallelsParserFree(&parser);
  free(xml);
  free(base);
  free(dir);
  return HandOut(error, first, extents);
}
