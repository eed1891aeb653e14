/*
 * The probe of a descriptor path (DescriptorOpenInt): which kind of descriptor the path names,
 * tested in a fixed order, the first test that applies deciding. The probe opens the path's
 * object for reading only; kinds whose opener reads the text keep it open.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/descriptorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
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
  auto *reader = static_cast<DescriptorObjectReader *>(Util_MustMalloc(sizeof(DescriptorObjectReader)));
  DescriptorObjectReaderInit(reader, info);
  bool found = false;
  for (;;) {
    char *line = nullptr;
    KestorError error = KESTOR_SUCCESS;
    if (DescriptorReadObjectLine(reader, &line, &error) != DESCRIPTOR_LINE_READ) {
      break;
    }
    bool skip = line[0] == '#' || IsBlankLine(line);
    found = !skip && IsVersionLine(line);
    Util_ZeroFreeString(line);
    if (!skip) {
      break;
    }
  }
  free(reader);
  return found;
}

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

KestorError DescriptorOpenInt(DescriptorInfo *info, uint32_t openFlags) {
  static const char kFn[] = "DescriptorOpenInt";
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
  if (DescriptorHasVersionLine(info)) {
    info->kind = DESCRIPTOR_KIND_NORMAL;
    return KESTOR_SUCCESS;
  }
  DescriptorCloseObject(info, kFn);
  return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
}
