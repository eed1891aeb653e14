/* VHD images: the footer, the CHS rule and the object handling that every VHD extent shares. */
#include "kestor/vhdExtentInt.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/flatExtentInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

// The cast holds because VhdFile begins with its ExtentHeader, and each VHD family record begins
// with a VhdFile. A record laid out in another way must not reach the shared slots below.
VhdFile *FileOf(ExtentHeader *extent) {
  return reinterpret_cast<VhdFile *>(extent);
}

// Returns a new string that the caller frees, or null with *reason pointing at a literal. A
// missing first quote and a missing last quote give different reasons; null text counts as a
// missing first quote.
char *PathOfLine(const char *text, const char *dir, const char **reason) {
  char *name = ExtentQuotedName(text);
  if (name == nullptr) {
    *reason = text == nullptr || strchr(text, '"') == nullptr
                  ? "Failed to parse first quote in extent line."
                  : "Failed to parse last quote in extent line.";
    return nullptr;
  }
  // An absolute name ignores the directory. With no directory, a relative name is handed on as it
  // stands.
  if (dir == nullptr || dir[0] == '\0' || File_PathIsAbsolute(name)) {
    return name;
  }
  char *joined = Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, name);
  free(name);
  return joined;
}

}  // namespace

uint32_t VhdSwap32(uint32_t value) {
  return __builtin_bswap32(value);
}

uint64_t VhdSwap64(uint64_t value) {
  return __builtin_bswap64(value);
}

// Works in place and is its own inverse, so it must run exactly once on each footer read. The byte
// arrays and the checksum keep their disk order.
void VhdByteSwapFooter(VhdFooter *footer) {
  footer->features = VhdSwap32(footer->features);
  footer->formatVersion = VhdSwap32(footer->formatVersion);
  footer->dataOffset = VhdSwap64(footer->dataOffset);
  footer->timeStamp = VhdSwap32(footer->timeStamp);
  footer->creatorVersion = VhdSwap32(footer->creatorVersion);
  footer->creatorHostOS = VhdSwap32(footer->creatorHostOS);
  footer->originalSize = VhdSwap64(footer->originalSize);
  footer->currentSize = VhdSwap64(footer->currentSize);
  footer->geometry = VhdSwap32(footer->geometry);
  footer->diskType = VhdSwap32(footer->diskType);
}

// The type test needs a swapped footer: on a little-endian host, type 2 straight from disk reads
// as 0x02000000 and would not match.
bool VhdFooterIs(const VhdFooter *footer, uint32_t diskType) {
  return memcmp(footer->cookie, VHD_FOOTER_COOKIE, sizeof footer->cookie) == 0 &&
         footer->diskType == diskType;
}

KestorError VhdReadAt(ObjLibHandle handle, uint64_t length, bool write, void *buffer,
                      uint64_t offset) {
  ObjLibError error = OBJLIB_SUCCESS;
  uint64_t size = 0;
  // Rounds down to the sector that holds the first byte. For a footer at 489 in a 1000-byte file,
  // start is 0, the window is 1000 bytes and the copy begins 489 bytes into it.
  uint64_t start = offset / 512 * 512;
  /* A 511-byte footer ends the file inside a sector: the read stops at the file's end. */
  if (!write && (offset + length) % 512 != 0 && ObjLib_IsSuccess(ObjLib_GetSize(handle, &size)) &&
      offset + length == size) {
    std::vector<uint8_t> window(size - start);
    error = ObjLib_Read(handle, window.data(), window.size(), start);
    if (ObjLib_IsSuccess(error)) {
      memcpy(buffer, window.data() + (offset - start), length);
    }
  } else {
    // Writes come here, and so do reads that end on a sector boundary or short of the file's end.
    // If the size query fails, the read is tried here too.
    error = SparseUtil_ReadWrite(handle, length, write, buffer, offset);
  }
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS
                                 : Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

// A size of 1536 gives offset 1024. A size of 1535 also gives 1024, leaving 511 bytes to read.
bool VhdFooterOffset(uint64_t fileSize, uint64_t *offset) {
  if (fileSize < sizeof(VhdFooter)) {
    return false;
  }
  *offset = fileSize % 512 == 0 ? fileSize - 512 : fileSize - 511;
  return true;
}

KestorError VhdReadTrailingFooter(ObjLibHandle handle, VhdFooter *footer, uint64_t *fileSize) {
  ObjLibError sizeError = ObjLib_GetSize(handle, fileSize);
  if (!ObjLib_IsSuccess(sizeError)) {
    return Kestor_ObjLibErrorToKestor(sizeError);
  }
  uint64_t offset = 0;
  if (!VhdFooterOffset(*fileSize, &offset)) {
    return KESTOR_INVAL;
  }
  // A 511-byte read leaves the last byte of the structure untouched, so clearing it first is what
  // makes that byte zero.
  memset(footer, 0, sizeof *footer);
  KestorError error = VhdReadAt(handle, *fileSize - offset, false, footer, offset);
  if (error == KESTOR_SUCCESS) {
    VhdByteSwapFooter(footer);
  }
  return error;
}

KestorError VhdReadFooter(ObjLibHandle handle, VhdFooter **footer, bool *found) {
  *found = false;
  VhdFooter read = {};
  uint64_t size = 0;
  KestorError error = VhdReadTrailingFooter(handle, &read, &size);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // A footer that doesn't match is no error: the result is success, *found stays false and *footer
  // is not written. A file too short for a footer does fail, with INVAL from the read above.
  if (VhdFooterIs(&read, VHD_DISK_FIXED)) {
    *footer = static_cast<VhdFooter *>(Util_MustMalloc(sizeof read));
    **footer = read;
    *found = true;
  }
  return KESTOR_SUCCESS;
}

void VhdComputeCHS(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                   uint32_t *sectorsPerTrack) {
  // Larger disks are clamped to the biggest geometry, so cylinders * heads * sectors can be less
  // than the capacity.
  if (capacity > 65535ULL * 16 * 255) {
    *cylinders = 65535;
    *heads = 16;
    *sectorsPerTrack = 255;
    return;
  }
  uint64_t c = 0;
  uint64_t h = 0;
  uint64_t s = 0;
  if (capacity >= 65535ULL * 16 * 63) {
    s = 255;
    h = 16;
    c = capacity / s;
  } else {
    // Here c counts tracks, and h is the number of heads that keeps cylinders within 1024, rounded
    // up. For 204800 sectors, c is 12047 and h is 12, which gives 1003 cylinders, 12 heads and 17
    // sectors.
    s = 17;
    c = capacity / s;
    h = (c + 1023) / 1024;
    // The minimum of 4 also keeps the final division by h from dividing by zero when the capacity
    // is 0.
    if (h < 4) {
      h = 4;
    }
    if (c >= h * 1024 || h > 16) {
      s = 31;
      h = 16;
      c = capacity / s;
    }
    // Tests the values the step above may just have changed. For 2097152 sectors, 17 per track
    // needs 121 heads, 31 gives 67650 tracks against a limit of 16384, and so 63 is taken: 33288
    // tracks, or 2080 cylinders with 16 heads.
    if (c >= h * 1024) {
      s = 63;
      h = 16;
      c = capacity / s;
    }
  }
  *cylinders = static_cast<uint32_t>(c / h);
  *heads = static_cast<uint32_t>(h);
  *sectorsPerTrack = static_cast<uint32_t>(s);
}

KestorError VhdOpenFile(const ExtentOpenParams *params, const char *text, const char *dir,
                        const char *prefix, VhdFile *file, const char **reason) {
  char *name = PathOfLine(text, dir, reason);
  if (name == nullptr) {
    return KESTOR_INVALIDDISK;
  }
  // Read access is added and the no-I/O flag dropped whatever the caller asked for, since the
  // image's own structures must be read even for an open without I/O.
  uint32_t objFlags =
      (KestorOpenFlagsToObjFlags(params->flags) & ~OBJLIB_OPEN_NO_IO) | FILEIO_OPEN_ACCESS_READ;
  if (params->access == DESCRIPTOR_ACCESS_RDONLY) {
    objFlags &= ~FILEIO_OPEN_ACCESS_WRITE;
  }
  const char *manager = (params->flags & OPEN_BUFFERED) != 0 ? kestorSettings.bufferedIOManager
                                                             : kestorSettings.unbufferedIOManager;
  for (;;) {
    ObjLibOpenParams request = {};
    request.objectID = name;
    request.flags = objFlags;
    request.openAction = FILEIO_OPEN;
    request.lockRetries = FlatExtentLockRetries(params->flags);
    request.ioMgrName = manager;
    request.baseDir = dir;
    ObjLibHandle handle = 0;
    ObjLibError error = ObjLib_Open(&request, &handle);
    if (ObjLib_IsSuccess(error)) {
      // The name moves into *file without a copy, so it is not freed on this path. *file is
      // written only on success.
      file->fileName = name;
      file->descBasePath = Util_MustStrdup(dir != nullptr ? dir : "");
      file->handle = handle;
      return KESTOR_SUCCESS;
    }
    // The comparison is by manager name, so when both settings name the same manager there is one
    // attempt and no retry. It also ends the loop after the fallback has failed.
    if (strcmp(manager, kestorSettings.bufferedIOManager) == 0) {
      *reason = "ObjLib_Open failed";
      free(name);
      return Kestor_ObjLibErrorToKestor(error);
    }
    LogInfo("%s: Opening unbuffered failed; trying Simple\n", prefix);
    manager = kestorSettings.bufferedIOManager;
  }
}

// The record's header is left alone, as it was set up when the record was allocated. Clearing the
// source leaves one owner for the strings and the handle.
void VhdAdoptFile(VhdFile *record, VhdFile *opened) {
  record->fileName = opened->fileName;
  record->descBasePath = opened->descBasePath;
  record->handle = opened->handle;
  *opened = VhdFile{};
}

void VhdLogOpenFailure(const char *prefix, const char *name, const char *verb, KestorError error,
                       const char *reason) {
  LogInfo("%s: \"%s\" : failed to %s (%d): %s\n", prefix, name, verb, static_cast<int32_t>(error),
          reason != nullptr ? reason : "");
}

KestorError VhdCloseFile(VhdFile *file, const char *prefix, const char *function) {
  KestorError result = KESTOR_SUCCESS;
  if (file->handle != 0) {
    // The value is saved for the log line, because ObjLib_Close is given the address of the field
    // and may change it.
    ObjLibHandle handle = file->handle;
    ObjLibError error = ObjLib_Close(&file->handle);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("%s:%s: Failed to close objhandle %d: %s (%I64x)\n", prefix, function,
              static_cast<int32_t>(handle), ObjLib_Err2String(error), error);
      result = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
  }
  // The names are freed even when the close failed, and nulled so that a second call frees nothing
  // twice.
  free(file->fileName);
  free(file->descBasePath);
  file->fileName = nullptr;
  file->descBasePath = nullptr;
  return result;
}

KestorError VhdFileSize(const VhdFile *file, const char *prefix, uint64_t *size) {
  ObjLibError error = ObjLib_GetSize(file->handle, size);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to calculate extent size : %s (%I64x)\n", prefix, ObjLib_Err2String(error),
            error);
    return Kestor_ObjLibErrorToKestor(error);
  }
  return KESTOR_SUCCESS;
}

// The three sizes are stored even when the query fails, so the caller must check the result before
// using them.
KestorError VhdFileSizes(const VhdFile *file, const char *prefix, ExtentSizes *sizes) {
  uint64_t size = 0;
  KestorError error = VhdFileSize(file, prefix, &size);
  *sizes = {{size, size, size, 0}, 0};
  return error;
}

KestorError VhdFileSpaceUsed(const VhdFile *file, const char *prefix, ExtentSpaceUsed *used) {
  uint64_t size = 0;
  KestorError error = VhdFileSize(file, prefix, &size);
  if (error == KESTOR_SUCCESS) {
    // The name is a fresh copy that passes to the caller. On failure *used is not touched.
    used->fileName = Util_MustStrdup(file->fileName);
    used->bytes = size;
  }
  return error;
}

KestorError VhdExtentSetFileName(ExtentHeader *extent, const ExtentInfo *info) {
  return ExtentTakeFileName(&FileOf(extent)->fileName, info);
}

// Without an open handle the answer is false, unlike the sync below, which treats that case as
// success.
bool VhdExtentFlush(ExtentHeader *extent) {
  VhdFile *file = FileOf(extent);
  return file->handle != 0 && ObjLib_Wait(file->handle, 0, 0) != 0;
}

KestorError VpcFlatExtentSync(ExtentHeader *extent) {
  VhdFile *file = FileOf(extent);
  return file->handle == 0 ? KESTOR_SUCCESS : Kestor_ObjLibErrorToKestor(ObjLib_Sync(file->handle));
}
