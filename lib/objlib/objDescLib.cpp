/* Object descriptor files: the reader, the writer, and the object operations through them. */
#include "objlib/objDescLib.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "misc/utf8Posix.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr int32_t kVersion = 1;
constexpr uint32_t kFileMode = 384;
constexpr ObjLibError kLockRefused = (16ull << 16) | OBJLIB_SYSTEM;
constexpr ObjLibError kLineTooLong = (7ull << 16) | OBJLIB_SYSTEM;
constexpr ObjLibError kFileNotFound = (2ull << 16) | OBJLIB_SYSTEM;
constexpr const char kLockKey[] = "swapObj.lock";

/* ---- Scanning one line, as the descriptor's scan patterns read it ---- */

/* A space of a pattern: any run of white space, also none. */
void SkipSpace(const char **p) {
  while (isspace(static_cast<unsigned char>(**p))) {
    (*p)++;
  }
}

bool Literal(const char **p, const char *text) {
  size_t length = strlen(text);
  if (strncmp(*p, text, length) != 0) {
    return false;
  }
  *p += length;
  return true;
}

/* `name` = : the name, white space, '=', white space. */
bool NameEquals(const char **p, const char *name) {
  if (!Literal(p, name)) {
    return false;
  }
  SkipSpace(p);
  if (!Literal(p, "=")) {
    return false;
  }
  SkipSpace(p);
  return true;
}

/* "%d": white space, a sign, at least one digit. */
bool Number(const char **p, int64_t *value) {
  SkipSpace(p);
  const char *q = *p;
  bool negative = *q == '-';
  if (*q == '-' || *q == '+') {
    q++;
  }
  if (!isdigit(static_cast<unsigned char>(*q))) {
    return false;
  }
  int64_t n = 0;
  while (isdigit(static_cast<unsigned char>(*q)) && n < (1ll << 40)) {
    n = n * 10 + (*q++ - '0');
  }
  *value = negative ? -n : n;
  *p = q;
  return true;
}

/* "%[^stop]": at least one byte up to `stop` or the end; a new text. */
char *TextUntil(const char **p, char stop) {
  const char *end = strchr(*p, stop);
  size_t length = end != nullptr ? static_cast<size_t>(end - *p) : strlen(*p);
  if (length == 0) {
    return nullptr;
  }
  char *text = Util_MustStrndup(*p, length);
  *p += length;
  return text;
}

/* name = "text...": the quoted text, or NULL. */
char *QuotedValue(const char *line, const char *name) {
  const char *p = line;
  if (!NameEquals(&p, name) || !Literal(&p, "\"")) {
    return nullptr;
  }
  return TextUntil(&p, '"');
}

/* key = "value" or "key" = "value": both texts, or false. */
bool KeyValue(const char *line, char **key, char **value) {
  const char *p = line;
  bool quoted = Literal(&p, "\"");
  *key = TextUntil(&p, quoted ? '"' : ' ');
  if (*key == nullptr || (quoted && !Literal(&p, "\""))) {
    free(*key);
    return false;
  }
  SkipSpace(&p);
  if (Literal(&p, "=")) {
    SkipSpace(&p);
    if (Literal(&p, "\"")) {
      *value = TextUntil(&p, '"');
      if (*value != nullptr) {
        return true;
      }
    }
  }
  free(*key);
  return false;
}

bool IsBlank(const char *line) {
  for (; *line != '\0'; line++) {
    if (*line != ' ' && *line != '\t') {
      return false;
    }
  }
  return true;
}

/* A text of the local encoding as UTF-8; NULL when it does not convert. */
char *LocalToUtf8(char *text) {
  char *utf8 = nullptr;
  if (Unicode_CheckBuffer(text, -1, Unicode_LocalEncoding())) {
    utf8 = Unicode_AllocWithLength(text, -1, Unicode_LocalEncoding());
  }
  free(text);
  return utf8;
}

/* ---- The parsed descriptor ---- */

struct Descriptor {
  char *objectID;
  char *className;
  DDB *pairs;
  uint32_t numPairs;
};

void FreeDescriptor(Descriptor *desc) {
  free(desc->objectID);
  free(desc->className);
  DDB_Destroy(desc->pairs);
  *desc = {};
}

ObjLibError InvalidContent(const char *descPath) {
  LogInfo("OBJDESC-LIB :  Invalid content in descriptor %s.\n", descPath);
  return OBJLIB_INVALID;
}

/* One line into the descriptor; 9 for content that is not a descriptor's. */
ObjLibError ParseLine(const char *descPath, const char *line, Descriptor *desc) {
  if (line[0] == '#' || IsBlank(line)) {
    return OBJLIB_SUCCESS;
  }
  const char *p = line;
  int64_t version = 0;
  if (NameEquals(&p, "version")) {
    Literal(&p, "\""); /* version = "N" or version = N */
    if (Number(&p, &version)) {
      if (version != kVersion) {
        LogInfo("OBJDESC-LIB :  Invalid version in descriptor %d.\n",
                static_cast<int32_t>(version));
        return OBJLIB_INVALID;
      }
      return OBJLIB_SUCCESS;
    }
  }
  if (char *id = QuotedValue(line, "objectID")) {
    if (desc->objectID == nullptr) {
      desc->objectID = id;
    } else {
      free(id);
    }
    return OBJLIB_SUCCESS;
  }
  if (char *name = QuotedValue(line, "object.class")) {
    if (desc->className == nullptr) {
      desc->className = name;
    } else {
      free(name);
    }
    return OBJLIB_SUCCESS;
  }
  char *key = nullptr;
  char *value = nullptr;
  if (KeyValue(line, &key, &value)) {
    DDB_Store(desc->pairs, key, value);
    desc->numPairs++;
    free(key);
    free(value);
    return OBJLIB_SUCCESS;
  }
  return InvalidContent(descPath);
}

/* Reads the whole descriptor; on failure nothing is left in `desc`. */
ObjLibError ReadDescriptorFile(const char *descPath, Descriptor *desc) {
  *desc = {};
  FILE *file = Utf8Posix_Fopen(descPath, "rb");
  if (file == nullptr) {
    int error = *WinCrt_errno();
    /* An open that failed without an error number is still a failure. */
    return error == 0 ? ObjLib_MakeError(OBJLIB_FILEIO, FILEIO_ERROR)
                      : ObjLib_MakeError(OBJLIB_SYSTEM, static_cast<uint64_t>(error));
  }
  desc->pairs = DDB_Create();
  ObjLibError err = OBJLIB_SUCCESS;
  for (;;) {
    char *line = nullptr;
    size_t length = 0;
    int got = Util_ReadLineFromFile(file, &line, OBJDESC_MAX_LINE, &length);
    if (got == UTIL_READLINE_EOF) {
      break;
    }
    if (got != UTIL_READLINE_LINE || length > OBJDESC_MAX_LINE) {
      /* An overlong line makes the descriptor invalid rather than silently ending it. */
      free(line);
      err = InvalidContent(descPath);
      break;
    }
    err = ParseLine(descPath, line, desc);
    free(line);
    if (!ObjLib_IsSuccess(err)) {
      break;
    }
  }
  fclose(file);
  if (ObjLib_IsSuccess(err) && desc->objectID == nullptr) {
    LogInfo("OBJDESC-LIB :  Invalid descriptor, no Object ID \n");
    err = OBJLIB_INVALID;
  }
  if (ObjLib_IsSuccess(err)) {
    desc->objectID = LocalToUtf8(desc->objectID);
    if (desc->className != nullptr) {
      desc->className = LocalToUtf8(desc->className);
      if (desc->className == nullptr) {
        err = InvalidContent(descPath);
      }
    }
    if (desc->objectID == nullptr) {
      err = InvalidContent(descPath);
    } else if (ObjLib_IsFileBackedPath(desc->objectID)) {
      /* Only object-store objects have descriptors: a plain path would reach a host file. */
      LogInfo("OBJDESC-LIB :  Invalid object ID in descriptor %s.\n", descPath);
      err = OBJLIB_INVALID;
    }
  }
  if (!ObjLib_IsSuccess(err)) {
    FreeDescriptor(desc);
    return err;
  }
  if (desc->className == nullptr) {
    desc->className =
        Util_MustStrdup(ObjLib_ObjClassToString(ObjDescLib_GetObjClassFromPath(descPath)));
  }
  return OBJLIB_SUCCESS;
}

/* ---- Files beside the descriptor ---- */

char *DirectoryOf(const char *path) {
  char *dir = nullptr;
  File_DirAndBase(path, &dir, nullptr);
  return dir;
}

bool HasLockFile(uint32_t objClass) {
  return objClass == OBJLIB_CLASS_VMSWAP || objClass == OBJLIB_CLASS_PEMRAPERSIST;
}

char *LockPathOf(const char *descPath) {
  return Str_AllocFormatOrPanic(nullptr, "%s.lck", descPath);
}

/* Creates the lock file when there is none; the file library's status. */
FileIOStatus EnsureLockFile(const char *lockPath) {
  if (File_PathExists(lockPath)) {
    return FILEIO_SUCCESS;
  }
  FileIODesc fd;
  FileIO_ResetDesc(&fd);
  FileIOStatus status = FileIO_OpenPath(&fd, lockPath, 0, FILEIO_OPEN_CREATE_SAFE);
  if (status == FILEIO_SUCCESS) {
    status = FileIO_CloseDesc(&fd);
  }
  return status;
}

/* Takes the lock file with a mandatory lock; this file library never grants one. */
ObjLibError OpenLockFile(const char *lockPath, FileIODesc *lockFd) {
  FileIOStatus status = FileIO_OpenPath(lockFd, lockPath, FILEIO_OPEN_LOCK_MANDATORY, FILEIO_OPEN);
  return status == FILEIO_SUCCESS ? OBJLIB_SUCCESS : kLockRefused;
}

void CloseAndRemove(FileIODesc *fd, const char *path) {
  if (FileIO_DescIsOpen(fd)) {
    FileIO_CloseDesc(fd);
  }
  File_RemoveFileIfPresent(path);
}

/* The descriptor file (new) and, for classes 4 and 9, its lock file. */
ObjLibError CreateDescriptorFile(const char *descPath, uint32_t objClass, DDB *dictionary,
                                 FileIODesc *descFd, FileIODesc *lockFd, char **lockPath) {
  FileIO_ResetDesc(descFd);
  FileIO_ResetDesc(lockFd);
  *lockPath = nullptr;
  if (HasLockFile(objClass)) {
    *lockPath = LockPathOf(descPath);
    FileIOStatus status = EnsureLockFile(*lockPath);
    if (status != FILEIO_SUCCESS) {
      LogInfo("OBJDESC-LIB :  Error creating lock file '%s': %d (%s).\n", *lockPath, status,
              FileIO_ResultText(status));
      return ObjLib_MakeErrorFromFileIO(status);
    }
    ObjLibError err = OpenLockFile(*lockPath, lockFd);
    if (!ObjLib_IsSuccess(err)) {
      return err;
    }
    DDB_Store(dictionary, kLockKey, *lockPath);
  }
  FileIOStatus status =
      FileIO_OpenPath(descFd, descPath, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJDESC-LIB : %s: Error creating file '%s': %d (%s).\n", __func__, descPath, status,
            FileIO_ResultText(status));
    ObjLibError err = ObjLib_MakeErrorFromFileIO(status);
    if (*lockPath != nullptr) {
      CloseAndRemove(lockFd, *lockPath);
    }
    return err;
  }
  return OBJLIB_SUCCESS;
}

/* Writes the descriptor text into the open file and finishes the object's creation. */
ObjLibError CommitDescriptor(FileIODesc *descFd, const char *descPath, const char *objectID,
                             uint32_t objClass, const DDB *dictionary, ObjLibExtParams *ext) {
  GrowBuf text;
  GrowBuf_Init(&text);
  ObjLibError err = ObjDescLib_WriteDescriptor(&text, objectID, objClass, dictionary);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB : %s: Error creating descriptor : %s (%s).\n", __func__,
            ObjLib_Err2String(err), descPath);
    GrowBuf_Destroy(&text);
    return err;
  }
  FileIOStatus status = FileIO_WriteBytes(descFd, text.data, text.size, nullptr);
  GrowBuf_Destroy(&text);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJDESC-LIB : %s: Error writing to file '%s': %d (%s).\n", __func__, descPath, status,
            FileIO_ResultText(status));
    return ObjLib_MakeErrorFromFileIO(status);
  }
  err = ObjLib_FinalizeCreate(objectID, ext);
  if (!ObjLib_IsSuccess(err) && err != OBJLIB_UNSUPPORTED) {
    LogInfo("OBJDESC-LIB : %s: Error finalizing creation of '%s': %s (%I64u).\n", __func__,
            objectID, ObjLib_Err2String(err), err);
    return err;
  }
  return OBJLIB_SUCCESS;
}

/* The end of a creation or clone: the files are kept on success, deleted otherwise. */
void FinishDescriptorFiles(ObjLibError err, FileIODesc *descFd, const char *descPath,
                           FileIODesc *lockFd, const char *lockPath) {
  if (ObjLib_IsSuccess(err)) {
    FileIO_CloseDesc(descFd);
    if (FileIO_DescIsOpen(lockFd)) {
      FileIO_CloseDesc(lockFd);
    }
    return;
  }
  CloseAndRemove(descFd, descPath);
  if (lockPath != nullptr) {
    CloseAndRemove(lockFd, lockPath);
  }
}

uint32_t UnlinkFlagsForClass(uint32_t objClass) {
  return HasLockFile(objClass) ? 2 : 0;
}

/* The back end that serves the directory of a descriptor; "file" is refused. */
ObjLibError StoreTypeFor(const char *descPath, int32_t *type) {
  char *dir = DirectoryOf(descPath);
  ObjLibError err = ObjLib_GetBETypeForPath(dir, type);
  free(dir);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Failed to determine object type for %s (%s).\n", descPath,
            ObjLib_Err2String(err));
    return err;
  }
  if (*type == OBJLIB_BE_FILE) {
    LogInfo("OBJDESC-LIB :  File backend is not supported, '%s'.\n", descPath);
    return OBJLIB_INVALID_BE;
  }
  return OBJLIB_SUCCESS;
}

ObjLibError UnlinkDescriptor(const char *descPath, bool force, DDB **dictionary) {
  if (dictionary != nullptr) {
    *dictionary = nullptr;
  }
  Descriptor desc;
  ObjLibError err = ReadDescriptorFile(descPath, &desc);
  uint32_t objClass = ObjLib_IsSuccess(err) ? ObjLib_StringToObjClass(desc.className)
                                            : ObjDescLib_GetObjClassFromPath(descPath);
  char *lockPath = nullptr;
  FileIODesc lockFd;
  FileIO_ResetDesc(&lockFd);
  if (HasLockFile(objClass)) {
    lockPath = LockPathOf(descPath);
    if (EnsureLockFile(lockPath) == FILEIO_SUCCESS) {
      ObjLibError lockErr = OpenLockFile(lockPath, &lockFd);
      if (!ObjLib_IsSuccess(lockErr)) {
        free(lockPath);
        FreeDescriptor(&desc);
        return lockErr;
      }
    }
  }
  if (ObjLib_IsSuccess(err)) {
    uint32_t flags = (objClass == OBJLIB_CLASS_VMSWAP ? 2u : 0u) | (force ? 8u : 0u);
    char *dir = DirectoryOf(descPath);
    err = ObjLib_Unlink(desc.objectID, flags, dir);
    free(dir);
  }
  uint32_t code = ObjLibError_Code(err);
  if (!ObjLib_IsSuccess(err) && !force && code != OBJLIB_INVALID && code != OBJLIB_INVALID_OBJID) {
    /* The object may still be there: its descriptor stays. */
  } else {
    if (!ObjLib_IsSuccess(err) && desc.objectID != nullptr) {
      LogInfo("OBJDESC-LIB :  Failed to unlink object '%s': %s (%I64x)\n", desc.objectID,
              ObjLib_Err2String(err), err);
    }
    err = File_RemoveFileIfPresent(descPath) == 0 ? OBJLIB_SUCCESS
                                                  : ObjLib_MakeErrorFromFileIO(FILEIO_ERROR);
    if (dictionary != nullptr && desc.numPairs > 0) {
      *dictionary = desc.pairs;
      desc.pairs = nullptr;
    }
  }
  if (FileIO_DescIsOpen(&lockFd)) {
    FileIO_CloseDesc(&lockFd);
    if (File_RemoveFile(lockPath) != 0) {
      ObjLibError lockErr = ObjLib_MakeErrorFromFileIO(FILEIO_ERROR);
      LogInfo("OBJDESC-LIB :  Failed to delete lock file '%s': %s (%d)\n", lockPath,
              ObjLib_Err2String(lockErr), static_cast<int32_t>(lockErr));
    }
  }
  free(lockPath);
  FreeDescriptor(&desc);
  return err;
}

}  // namespace

bool ObjDescLib_IsObjDescPath(const char *path) {
  uint32_t objClass = ObjDescLib_GetObjClassFromPath(path);
  if (objClass != OBJLIB_CLASS_VMSWAP && objClass != OBJLIB_CLASS_VMEM &&
      objClass != OBJLIB_CLASS_SIDECAR && objClass != OBJLIB_CLASS_PEMRAPERSIST) {
    return false;
  }
  char *dir = DirectoryOf(path);
  int32_t type = OBJLIB_BE_FILE;
  ObjLibError err = ObjLib_GetBETypeForPath(dir, &type);
  free(dir);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Failed to determine object type, '%s': %s (%I64x)\n", path,
            ObjLib_Err2String(err), err);
    return false;
  }
  if (type == OBJLIB_BE_NIMBO) {
    return true;
  }
  return type == OBJLIB_BE_DROVA && objClass != OBJLIB_CLASS_SIDECAR;
}

uint32_t ObjDescLib_GetObjClassFromPath(const char *path) {
  struct Suffix {
    const char *text;
    uint32_t objClass;
  };
  static const Suffix kSuffixes[] = {
      {".vswp", OBJLIB_CLASS_VMSWAP},
      {".vmem", OBJLIB_CLASS_VMEM},
      {".nelk", OBJLIB_CLASS_SIDECAR},
      {".psf", OBJLIB_CLASS_PEMRAPERSIST},
  };
  size_t length = path != nullptr ? strlen(path) : 0;
  for (const Suffix &suffix : kSuffixes) {
    size_t suffixLength = strlen(suffix.text);
    if (length >= suffixLength && strcmp(path + length - suffixLength, suffix.text) == 0) {
      return suffix.objClass;
    }
  }
  return OBJLIB_CLASS_GENERIC;
}

uint32_t ObjDescLib_CloneFlagsForClass(uint32_t objClass) {
  return objClass == OBJLIB_CLASS_PEMRAPERSIST ? 4 : 3;
}

ObjLibError ObjDescLib_Create(const char *descPath, const char *policy, uint32_t objClass,
                              uint32_t flags, uint64_t size) {
  return ObjDescLib_CreateWithParams(descPath, policy, objClass, flags, size, nullptr);
}

ObjLibError ObjDescLib_CreateWithParams(const char *descPath, const char *policy, uint32_t objClass,
                                        uint32_t flags, uint64_t size, KeySafeUserRing *keyRing) {
  if (descPath == nullptr) {
    return OBJLIB_INVALID;
  }
  DDB *dictionary = DDB_Create();
  FileIODesc descFd;
  FileIODesc lockFd;
  char *lockPath = nullptr;
  ObjLibError err =
      CreateDescriptorFile(descPath, objClass, dictionary, &descFd, &lockFd, &lockPath);
  if (!ObjLib_IsSuccess(err)) {
    free(lockPath);
    DDB_Destroy(dictionary);
    return err;
  }
  int32_t type = OBJLIB_BE_FILE;
  ObjLibExtParams *ext = nullptr;
  ObjLibCreateParams params = {};
  err = StoreTypeFor(descPath, &type);
  if (ObjLib_IsSuccess(err)) {
    err = ObjLib_CreateExtParams(descPath, type, objClass, flags, policy, nullptr, &ext);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo("OBJDESC-LIB :  Failed to initialize object creation params: %s (%s).\n",
              ObjLib_Err2String(err), descPath);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    ext->keyRing = keyRing;
    params = {nullptr, size, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ACCESS_WRITE, kFileMode, ext};
    err = ObjLib_Create(&params);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo("OBJDESC-LIB :  Cannot create the requested object : %s (%I64u)\n",
              ObjLib_Err2String(err), err);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    err = CommitDescriptor(&descFd, descPath, params.objectID, objClass, dictionary, ext);
    if (!ObjLib_IsSuccess(err)) {
      char *dir = DirectoryOf(descPath);
      ObjLib_Unlink(params.objectID, UnlinkFlagsForClass(objClass), dir);
      free(dir);
    }
  }
  FinishDescriptorFiles(err, &descFd, descPath, &lockFd, lockPath);
  free(params.objectID);
  free(lockPath);
  ObjLib_FreeExtParams(&ext);
  DDB_Destroy(dictionary);
  return err;
}

ObjLibError ObjDescLib_Parse(const char *descPath, char **objectID, char **className,
                             DDB **dictionary) {
  if (descPath == nullptr) {
    return OBJLIB_INVALID;
  }
  Descriptor desc;
  ObjLibError err = ReadDescriptorFile(descPath, &desc);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  if (objectID != nullptr) {
    *objectID = desc.objectID;
    desc.objectID = nullptr;
  }
  if (className != nullptr) {
    *className = desc.className;
    desc.className = nullptr;
  }
  if (dictionary != nullptr) {
    *dictionary = desc.numPairs > 0 ? desc.pairs : nullptr;
    if (desc.numPairs > 0) {
      desc.pairs = nullptr;
    }
  }
  FreeDescriptor(&desc);
  return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLib_ReadDescriptor(const char *descPath, char **objectID) {
  if (descPath == nullptr || objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  *objectID = nullptr;
  ObjLibError err = ObjDescLib_Parse(descPath, objectID, nullptr, nullptr);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Unable to the read the descriptor file '%s' (%s)", descPath,
            ObjLib_Err2String(err));
  }
  return err;
}

ObjLibError ObjDescLib_WriteDescriptor(GrowBuf *buffer, const char *objectID, uint32_t objClass,
                                       const DDB *dictionary) {
  char *header = Str_AllocFormatOrPanic(
      nullptr,
      "# Object DescriptorFile\nversion = \"%d\"\n\nobjectID = \"%s\"\nobject.class = \"%s\"\n\n",
      kVersion, objectID, ObjLib_ObjClassToString(objClass));
  bool grown = GrowBuf_Append(buffer, header, strlen(header));
  free(header);
  ObjLibError err = grown ? OBJLIB_SUCCESS : ObjLib_MakeError(OBJLIB_SYSTEM, WINCRT_ENOMEM);
  for (const DDBEntry *entry = dictionary != nullptr ? dictionary->first : nullptr;
       entry != nullptr; entry = entry->next) {
    size_t length = 0;
    char *line = Str_AllocFormatOrPanic(&length, "%s = \"%s\"\n", entry->key, entry->value);
    if (length > OBJDESC_MAX_LINE) {
      LogInfo("OBJDESC-LIB :  Descriptor maximum line limit exceeded %s:%zd (%d).\n", line, length,
              static_cast<int32_t>(OBJDESC_MAX_LINE));
      err = kLineTooLong;
    } else if (!GrowBuf_Append(buffer, line, length)) {
      err = ObjLib_MakeError(OBJLIB_SYSTEM, WINCRT_ENOMEM);
    }
    free(line);
  }
  return err;
}

ObjLibError ObjDescLib_OpenWithParams(const char *descPath, uint32_t flags,
                                      KeySafeUserRing *keyRing, ObjLibHandle *handle) {
  if (descPath == nullptr || handle == nullptr) {
    return OBJLIB_INVALID;
  }
  Descriptor desc;
  ObjLibError err = ReadDescriptorFile(descPath, &desc);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Unable to read descriptor '%s' : %s.\n", descPath,
            ObjLib_Err2String(err));
    return err;
  }
  char *dir = DirectoryOf(descPath);
  ObjLibOpenParams params = {};
  params.objectID = desc.objectID;
  params.flags = flags;
  params.openAction = FILEIO_OPEN;
  params.lockRetries = 0;
  params.ioMgrName = (flags & FILEIO_OPEN_UNBUFFERED) != 0 ? "Unbuf" : "Simple";
  params.baseDir = dir;
  params.keyRing = keyRing;
  params.objClass = ObjLib_StringToObjClass(desc.className);
  err = ObjLib_Open(&params, handle);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Unable to open object '%s' : %s.\n", desc.objectID,
            ObjLib_Err2String(err));
  }
  free(dir);
  FreeDescriptor(&desc);
  return err;
}

ObjLibError ObjDescLib_Open(const char *descPath, uint32_t flags, ObjLibHandle *handle) {
  return ObjDescLib_OpenWithParams(descPath, flags, nullptr, handle);
}

bool ObjDescLib_GetAllocSize(const char *descPath) {
  char *objectID = nullptr;
  if (!ObjLib_IsSuccess(ObjDescLib_ReadDescriptor(descPath, &objectID))) {
    return false;
  }
  ObjLibSizeInfo sizeInfo = {};
  bool found = ObjLib_IsSuccess(ObjLib_GetAllocSizeByPath(objectID, 0, &sizeInfo));
  free(objectID);
  return found;
}

ObjLibError ObjDescLib_Clone(const char *sourceDesc, const char *destDesc, const char *policy,
                             uint32_t cloneFlags, void *const *callerWords) {
  if (sourceDesc == nullptr || destDesc == nullptr) {
    return OBJLIB_INVALID;
  }
  char *sourceID = nullptr;
  ObjLibError err = ObjDescLib_Parse(sourceDesc, &sourceID, nullptr, nullptr);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Unable to read descriptor : %s (%s).\n", ObjLib_Err2String(err),
            sourceDesc);
    return err;
  }
  uint32_t destClass = ObjDescLib_GetObjClassFromPath(destDesc);
  DDB *dictionary = DDB_Create();
  FileIODesc descFd;
  FileIODesc lockFd;
  char *lockPath = nullptr;
  char *sourceDir = nullptr;
  ObjLibExtParams *sourceExt = nullptr;
  ObjLibExtParams *destExt = nullptr;
  ObjLibHandle source = 0;
  ObjLibCloneRequest request = {};
  err = CreateDescriptorFile(destDesc, destClass, dictionary, &descFd, &lockFd, &lockPath);
  bool filesMade = ObjLib_IsSuccess(err);
  if (!filesMade) {
    LogInfo("OBJDESC-LIB :  %s: Failed to create descriptor '%s': %s (%I64u)\n", __func__, destDesc,
            ObjLib_Err2String(err), err);
  }
  if (ObjLib_IsSuccess(err)) {
    sourceDir = DirectoryOf(sourceDesc);
    if (sourceDir == nullptr) {
      LogInfo("OBJDESC-LIB :  %s: Failed to determine basepath.\n", __func__);
      err = OBJLIB_INVALID;
    }
  }
  if (ObjLib_IsSuccess(err)) {
    err = ObjLib_GetExtParams(sourceID, nullptr, &sourceExt);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo(
          "OBJDESC-LIB :  %s: Failed to acquire parameters of source object '%s': %s "
          "(%I64u)\n",
          __func__, sourceID, ObjLib_Err2String(err), err);
    }
  }
  int32_t destType = OBJLIB_BE_FILE;
  if (ObjLib_IsSuccess(err)) {
    err = StoreTypeFor(destDesc, &destType);
  }
  if (ObjLib_IsSuccess(err)) {
    err = ObjLib_CloneExtParams(sourceExt, sourceDesc, destDesc, destType, destClass, policy,
                                nullptr, &destExt);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo(
          "OBJDESC-LIB :  %s: Failed to clone ext params for source object '%s': %s "
          "(%I64u)\n",
          __func__, sourceID, ObjLib_Err2String(err), err);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    ObjLibOpenParams params = {};
    params.objectID = sourceID;
    params.flags = OBJLIB_OPEN_NO_IO;
    params.baseDir = sourceDir;
    params.objClass = ObjDescLib_GetObjClassFromPath(sourceDesc);
    err = ObjLib_Open(&params, &source);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo("OBJDESC-LIB :  %s: Failed to open object '%s': %s (%I64u)\n", __func__, sourceID,
              ObjLib_Err2String(err), err);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    request.cloneFlags = cloneFlags;
    request.destParams = destExt;
    for (int i = 0; callerWords != nullptr && i < 5; i++) {
      request.callerWords[i] = callerWords[i];
    }
    err = ObjLib_Clone(source, &request);
    if (!ObjLib_IsSuccess(err) && err != OBJLIB_UNSUPPORTED) {
      LogInfo("OBJDESC-LIB :  %s: Object clone of '%s' failed: %s (%I64u)\n", __func__, sourceID,
              ObjLib_Err2String(err), err);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    err =
        CommitDescriptor(&descFd, destDesc, request.cloneObjectID, destClass, dictionary, destExt);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo("OBJDESC-LIB :  %s: Failed to commit descriptor '%s': %s (%I64u)\n", __func__,
              destDesc, ObjLib_Err2String(err), err);
      char *destDir = DirectoryOf(destDesc);
      ObjLibError unlinkErr =
          ObjLib_Unlink(request.cloneObjectID, UnlinkFlagsForClass(destClass), destDir);
      free(destDir);
      if (!ObjLib_IsSuccess(unlinkErr)) {
        LogInfo(
            "OBJDESC-LIB :  %s: Failed to unlink clone object '%s' on failure: %s "
            "(%I64u)\n",
            __func__, request.cloneObjectID, ObjLib_Err2String(unlinkErr), unlinkErr);
      }
    }
  }
  if (filesMade) {
    FinishDescriptorFiles(err, &descFd, destDesc, &lockFd, lockPath);
  }
  if (source != 0) {
    ObjLib_Close(&source);
  }
  ObjLib_FreeExtParams(&sourceExt);
  ObjLib_FreeExtParams(&destExt);
  DDB_Destroy(dictionary);
  free(request.cloneObjectID);
  free(sourceDir);
  free(lockPath);
  free(sourceID);
  return err;
}

ObjLibError ObjDescLib_Unlink(const char *descPath, bool force, DDB **dictionary) {
  if (descPath == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = UnlinkDescriptor(descPath, force, dictionary);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Failed to unlink '%s': %s (%I64x)\n", descPath, ObjLib_Err2String(err),
            err);
  }
  return err;
}

ObjLibError ObjDescLib_UnlinkIfExists(const char *descPath, bool force, DDB **dictionary) {
  if (descPath == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = UnlinkDescriptor(descPath, force, dictionary);
  if (err == kFileNotFound) {
    return OBJLIB_SUCCESS;
  }
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJDESC-LIB :  Failed to unlink '%s': %s (%I64x)\n", descPath, ObjLib_Err2String(err),
            err);
  }
  return err;
}
