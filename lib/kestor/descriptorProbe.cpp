/*
 * The probe of a descriptor path (DescriptorOpenInt): which kind of descriptor the path names,
 * tested in a fixed order, the first test that applies deciding: plug-in and network names by
 * the path alone, then the object's text (text descriptors, legacy plain disks), then the
 * formats' own tests, and last a sealed descriptor of its own or, by its name, a flat Parallels
 * disk. The probe opens the path's object for reading only; the kinds whose opener reads the
 * object's text keep it open.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/descriptorInt.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPluginPath.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

bool IsBlankLine(const char *line) {
  return line[strspn(line, " \t")] == '\0';
}

/* "version=" and a decimal number, as "version=%d" reads it: blanks may follow the '='. */
bool IsVersionLine(const char *line) {
  static const char kKey[] = "version=";
  if (strncmp(line, kKey, sizeof kKey - 1) != 0) {
    return false;
  }
  const char *p = line + sizeof kKey - 1;
  p += strspn(p, " \t");
  p += *p == '+' || *p == '-' ? 1 : 0;
  return *p >= '0' && *p <= '9';
}

/* Whether the first line that is neither a comment nor blank is a version line. A text that
 * cannot be read is not a text descriptor. */
bool DescriptorHasVersionLine(const DescriptorInfo *info) {
  bool found = false;
  KestorError read = DescriptorForEachObjectLine(info, [&found](const char *line) {
    bool skip = line[0] == '#' || IsBlankLine(line);
    found = !skip && IsVersionLine(line);
    return skip;
  });
  return read == KESTOR_SUCCESS && found;
}

/* The lines within which a legacy plain disk names its form. */
constexpr int kLegacyProbeLines = 22;

/* The probe reads only: no write, no open without I/O, no direct or 0x20 mode. */
ObjLibError OpenForProbe(DescriptorInfo *info, uint32_t openFlags) {
  uint32_t flags = KestorOpenFlagsToObjFlags(openFlags & ~(OPEN_DIRECT | 0x20));
  flags = (flags & ~(FILEIO_OPEN_ACCESS_WRITE | OBJLIB_OPEN_NO_IO)) | FILEIO_OPEN_ACCESS_READ;
  ObjLibOpenParams params = {};
  params.objectID = info->fileName;
  params.flags = flags;
  params.openAction = FILEIO_OPEN;
  params.lockRetries = (openFlags & (DESCRIPTOR_OPEN_PROBE_ONLY | 0x4000)) != 0
                           ? 0
                           : kestorSettings.descriptorLockRetries;
  params.ioMgrName = "Simple";
  return ObjLib_Open(&params, &info->object);
}

}  // namespace

KestorError DescriptorCloseObject(DescriptorInfo *info, const char *function) {
  if (!info->objectOpen) {
    return KESTOR_SUCCESS;
  }
  info->objectOpen = false;
  ObjLibError error = ObjLib_Close(&info->object);
  if (ObjLib_IsSuccess(error)) {
    return KESTOR_SUCCESS;
  }
  LogInfo("KESTOR-DSCPTR:%s: Failed to close: %s (%I64u)\n", function, ObjLib_Err2String(error),
          error);
  return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

bool DescriptorIsLegacyPlain(const DescriptorInfo *info, bool *driveTypeForm) {
  bool device = false;
  bool driveType = false;
  int count = 0;
  KestorError read = DescriptorForEachObjectLine(info, [&](const char *line) {
    device = device || strncmp(line, "DEVICE", 6) == 0;
    driveType = driveType || strncmp(line, "DRIVETYPE", 9) == 0;
    return ++count < kLegacyProbeLines;
  });
  *driveTypeForm = driveType;
  return read == KESTOR_SUCCESS && device != driveType;
}

KestorError DescriptorOpenInt(DescriptorInfo *info, uint32_t openFlags) {
  static const char kFn[] = "DescriptorOpenInt";
  const DescriptorProbeFormats *formats = DescriptorProbeFormatsInUse();
  if (KestorPluginServesPath(info->fileName)) {
    info->kind = DESCRIPTOR_KIND_PLUGIN;
    return KESTOR_SUCCESS;
  }
  if (formats->isRemoteName(info->fileName)) {
    info->kind = DESCRIPTOR_KIND_NETWORK;
    return KESTOR_SUCCESS;
  }
  if (strstr(info->fileName, "://") != nullptr) {
    LogInfo("KESTOR-DSCPTR: %s: Attempt to open non-existent plugin %s.\n", kFn,
            info->printableName);
    return Kestor_ComposeError(KESTOR_FILENOTFOUND, 0);
  }
  ObjLibError opened = OpenForProbe(info, openFlags);
  if (!ObjLib_IsSuccess(opened)) {
    LogInfo("KESTOR-DSCPTR: %s: failed to open '%s': %s (%I64x)\n", kFn, info->printableName,
            ObjLib_Err2String(opened), opened);
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened));
  }
  info->objectOpen = true;
  info->kind = DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR;
  bool driveTypeForm = false;
  if (DescriptorHasVersionLine(info)) {
    info->kind = DESCRIPTOR_KIND_NORMAL;
    return KESTOR_SUCCESS;
  }
  if (DescriptorIsLegacyPlain(info, &driveTypeForm)) {
    info->kind = DESCRIPTOR_KIND_LEGACY_PLAIN;
    return KESTOR_SUCCESS;
  }
  ObjLibHandle object = info->object;
  uint64_t offset = 0;
  uint64_t size = 0;
  if (formats->isLegacySparse(object)) {
    info->kind = DESCRIPTOR_KIND_LEGACY_SPARSE;
  } else if (formats->sparseDescriptorArea(object, &offset, &size)) {
    if (offset == 0) {
      return KESTOR_SUCCESS; /* a sparse extent without a descriptor */
    }
    info->embeddedOffset = offset;
    info->embeddedSize = size;
    if (DescriptorReadEncDescFromObj(object, offset, size, nullptr, nullptr, nullptr, nullptr) !=
        KESTOR_SUCCESS) {
      info->kind = DESCRIPTOR_KIND_NORMAL;
      return KESTOR_SUCCESS;
    }
    info->kind = DESCRIPTOR_KIND_SEALED;
  } else if (formats->isVhdx(object)) {
    info->kind = DESCRIPTOR_KIND_VHDX;
  } else if (formats->isVpcSparse(object)) {
    info->kind = DESCRIPTOR_KIND_VPC_SPARSE;
  } else if (formats->isVpcFlat(object)) {
    info->kind = DESCRIPTOR_KIND_VPC_FLAT;
  } else if (formats->isBundle3x(info->fileName)) {
    info->kind = DESCRIPTOR_KIND_PARALLELS_BUNDLE;
  } else if (formats->isParallels2x(object)) {
    info->kind = DESCRIPTOR_KIND_PARALLELS_SPARSE;
  } else if (formats->hasHddExtension(info->fileName)) {
    info->kind = DESCRIPTOR_KIND_PARALLELS_FLAT;
  } else {
    ObjLibError sized = ObjLib_GetSize(object, &size);
    if (!ObjLib_IsSuccess(sized)) {
      DescriptorCloseObject(info, kFn);
      return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(sized));
    }
    if (DescriptorReadEncDescFromObj(object, 0, size, nullptr, nullptr, nullptr, nullptr) !=
        KESTOR_SUCCESS) {
      DescriptorCloseObject(info, kFn);
      return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
    }
    info->kind = DESCRIPTOR_KIND_SEALED;
    info->embeddedOffset = 0;
    info->embeddedSize = size;
  }
  /* The openers of these kinds open the file themselves. */
  return DescriptorCloseObject(info, kFn);
}
