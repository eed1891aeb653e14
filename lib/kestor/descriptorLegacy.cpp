/*
 * Legacy plain disks: the descriptor text of the system's earlier versions, in two forms. The
 * DRIVETYPE form lists files ("ACCESS "disk.dat" 0 2048") that follow each other; the DEVICE
 * form names a raw device and its partitions ("ACCESS 63 2047"), the sectors between and after
 * them made no-access extents. The reader makes a record of FLAT extent lines; the writer keeps
 * the file's own lines and stores only the record's version lines.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/createType.h"
#include "kestor/descriptorInt.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorOpenFlags.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr int32_t kMaxExtents = 10000;
/* The longest device name of a DEVICE line. */
constexpr size_t kMaxDeviceName = 64;

/* What the reader has found so far. */
struct LegacyReader {
  DescriptorInfo *info;
  bool driveTypeForm;
  const char *reason;  /* the first failure, NULL while there is none */
  KestorError error;   /* its result */
  char *devicePath;    /* DEVICE form: "\\.\<name>" once its line was read */
  uint64_t capacity;   /* DEVICE form: sectors of the device */
  uint64_t covered;    /* sectors of the extents so far */
  bool driveTypeSeen;
};

/* A decimal number at *p (after blanks), as "%I64u" reads one; false without a digit or when it
 * does not fit. */
bool TakeNumber(const char **p, uint64_t *value) {
  const char *q = DescriptorSkipBlanks(*p);
  if (*q < '0' || *q > '9') {
    return false;
  }
  uint64_t n = 0;
  for (; *q >= '0' && *q <= '9'; q++) {
    uint64_t digit = static_cast<uint64_t>(*q - '0');
    if (n > (UINT64_MAX - digit) / 10) {
      return false;
    }
    n = n * 10 + digit;
  }
  *value = n;
  *p = q;
  return true;
}

/* `prefix`, then blanks and a number, as "<prefix> %d" reads it. */
bool MatchNumberLine(const char *line, const char *prefix, int32_t *value) {
  size_t length = strlen(prefix);
  if (strncmp(line, prefix, length) != 0) {
    return false;
  }
  const char *p = DescriptorSkipBlanks(line + length);
  char *end = nullptr;
  *value = WinCrt_strtol(p, &end, 10);
  return end != p;
}

/* A blank-delimited word at *p (after blanks): its start and length, 0 at the end of the line. */
size_t TakeWord(const char **p, const char **word) {
  const char *q = DescriptorSkipBlanks(*p);
  *word = q;
  while (*q != '\0' && !DescriptorIsBlank(*q)) {
    q++;
  }
  *p = q;
  return static_cast<size_t>(q - *word);
}

bool WordIs(const char *word, size_t length, const char *expected) {
  return length == strlen(expected) && strncmp(word, expected, length) == 0;
}

void Fail(LegacyReader *reader, const char *reason, KestorError error = KESTOR_INVALIDDISK) {
  if (reader->reason == nullptr) {
    reader->reason = reason;
    reader->error = error;
  }
}

/* A line that does not have the parts of its form. */
void FailLine(LegacyReader *reader, const char *line, const char *what) {
  LogInfo("KESTOR-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line, what);
  Fail(reader, "Wrong format in descriptor line.");
}

/* A name of the text, which is in the machine's encoding, as a new UTF-8 text; NULL (the line
 * refused) when it is not valid in that encoding. */
char *NameOf(LegacyReader *reader, const char *line, const char *name, size_t length) {
  UnicodeEncoding encoding = Unicode_LocalEncoding();
  if (encoding == UNICODE_ENCODING_UNKNOWN ||
      !Unicode_CheckBuffer(name, static_cast<ptrdiff_t>(length), encoding)) {
    FailLine(reader, line, "FileName error");
    return nullptr;
  }
  return Unicode_AllocWithLength(name, static_cast<ptrdiff_t>(length), encoding);
}

void AddFlat(LegacyReader *reader, int32_t access, uint64_t sectors, const char *text) {
  if (reader->info->numExtents >= kMaxExtents) {
    Fail(reader, "Too many extents.");
    return;
  }
  DescriptorAddExtent(reader->info, EXTENT_TYPE_FLAT, access, sectors, text);
  reader->covered += sectors;
}

/* A FLAT extent over `sectors` sectors of the device from `start`. */
void AddDeviceExtent(LegacyReader *reader, int32_t access, uint64_t start, uint64_t sectors) {
  char *text = Str_AllocFormatOrPanic(nullptr, "\"%s\" %I64u ", reader->devicePath, start);
  AddFlat(reader, access, sectors, text);
  free(text);
}

/* "DEVICE <name>": the device's capacity and geometry. */
void ReadDevice(LegacyReader *reader, const char *line, const char *name, size_t length) {
  if (length > kMaxDeviceName) {
    Fail(reader, "Extent name too long.");
    return;
  }
  char *device = NameOf(reader, line, name, length);
  if (device == nullptr) {
    return;
  }
  reader->devicePath = Str_AllocFormatOrPanic(nullptr, "\\\\.\\%s", device);
  free(device);
  ObjLibOpenParams params = {};
  params.objectID = reader->devicePath;
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Simple";
  ObjLibHandle handle = {};
  ObjLibError opened = ObjLib_Open(&params, &handle);
  if (!ObjLib_IsSuccess(opened)) {
    Fail(reader, "Couldn't get Device Facts",
         Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened)));
    return;
  }
  KestorDriveFacts facts = {};
  KestorError error = KestorGetDriveFacts(handle, &facts);
  ObjLib_Close(&handle);
  if (error != KESTOR_SUCCESS) {
    Fail(reader, "Couldn't get Device Facts", error);
    return;
  }
  if (facts.logicalSectorSize != 512 || facts.physicalSectorSize != 512) {
    Fail(reader, "Unsupported sector size");
    return;
  }
  reader->capacity = facts.capacity / 512;
  static const char *const kGeometryKeys[] = {"geometry.cylinders", "geometry.heads",
                                              "geometry.sectors"};
  static const char *const kBiosKeys[] = {"geometry.biosCylinders", "geometry.biosHeads",
                                          "geometry.biosSectors"};
  for (int i = 0; i < 3; i++) {
    DDB_StoreF(reader->info->ddb, kGeometryKeys[i], "%d",
               static_cast<int32_t>(facts.physical[i]));
    DDB_StoreF(reader->info->ddb, kBiosKeys[i], "%d",
               static_cast<int32_t>(facts.bios[i]));
  }
  DDB_Store(reader->info->ddb, "adapterType", facts.isIDE ? "ide" : "buslogic");
}

/* The access of a partition line's permission word, 0 for a word not permitted. */
int32_t DeviceAccess(const char *word, size_t length) {
  if (WordIs(word, length, "RDONLY")) {
    return DESCRIPTOR_ACCESS_RDONLY;
  }
  if (WordIs(word, length, "ACCESS")) {
    return DESCRIPTOR_ACCESS_RW;
  }
  if (length >= 9 && WinCrt_strnicmp(word, "NO_ACCESS", 9) == 0) {
    return DESCRIPTOR_ACCESS_NOACCESS;
  }
  return 0;
}

/* "<perm> <first> <last>" of the DEVICE form. */
void ReadPartition(LegacyReader *reader, const char *line) {
  const char *p = line;
  const char *perm = nullptr;
  size_t permLength = TakeWord(&p, &perm);
  if (*DescriptorSkipBlanks(p) == '\0') {
    FailLine(reader, line, "Perm Line Error");
    return;
  }
  uint64_t first = 0;
  uint64_t last = 0;
  /* Both numbers are needed: a line without its last sector says nothing of the extent. */
  if (!TakeNumber(&p, &first) || !TakeNumber(&p, &last)) {
    FailLine(reader, line, "FirstSecond error");
    return;
  }
  int32_t access = DeviceAccess(perm, permLength);
  if (access == 0) {
    Fail(reader, "Unknown permStr.");
  } else if (first < reader->covered) {
    Fail(reader, "Bad offset in descriptor line.");
  } else if (last < first || last == UINT64_MAX) {
    Fail(reader, "Bad format in descriptor line.");
  } else {
    if (first > reader->covered) {
      AddDeviceExtent(reader, DESCRIPTOR_ACCESS_NOACCESS, reader->covered,
                      first - reader->covered);
    }
    AddDeviceExtent(reader, access, first, last - first + 1);
  }
}

void ReadDeviceFormLine(LegacyReader *reader, const char *line) {
  const char *p = line;
  const char *word = nullptr;
  size_t length = TakeWord(&p, &word);
  if (reader->devicePath == nullptr) {
    const char *name = nullptr;
    size_t nameLength = 0;
    if (strncmp(line, "DEVICE", 6) == 0) {
      p = line + 6;
      nameLength = TakeWord(&p, &name);
    }
    if (nameLength == 0) {
      Fail(reader, "Device not found.");
    } else {
      ReadDevice(reader, line, name, nameLength);
    }
    return;
  }
  if (WordIs(word, length, "DEVICE")) {
    /* One device per disk: a second one would need extents of its own. */
    FailLine(reader, line, "Perm Line Error");
    return;
  }
  ReadPartition(reader, line);
}

/* "<perm> <file> <first> <length>" of the DRIVETYPE form. */
void ReadFileExtent(LegacyReader *reader, const char *line) {
  const char *p = line;
  const char *perm = nullptr;
  size_t permLength = TakeWord(&p, &perm);
  p = DescriptorSkipBlanks(p);
  if (*p == '\0') {
    FailLine(reader, line, "Perm Line Error");
    return;
  }
  const char *name = nullptr;
  size_t nameLength = 0;
  if (*p == '"') {
    const char *close = strchr(p + 1, '"');
    if (close == nullptr) {
      FailLine(reader, line, "FileName error");
      return;
    }
    name = p + 1;
    nameLength = static_cast<size_t>(close - name);
    p = close + 1;
  } else {
    nameLength = TakeWord(&p, &name);
  }
  uint64_t first = 0;
  uint64_t sectors = 0;
  if (!TakeNumber(&p, &first) || !TakeNumber(&p, &sectors)) {
    FailLine(reader, line, "FirstSecond error");
    return;
  }
  int32_t access = WordIs(perm, permLength, "RDONLY")   ? DESCRIPTOR_ACCESS_RDONLY
                   : WordIs(perm, permLength, "ACCESS") ? DESCRIPTOR_ACCESS_RW
                                                        : 0;
  if (access == 0) {
    Fail(reader, "Unknown permStr.");
  } else if (first != reader->covered || sectors == 0) {
    Fail(reader, "Bad format in descriptor line.");
  } else {
    char *file = NameOf(reader, line, name, nameLength);
    if (file != nullptr) {
      char *text = Str_AllocFormatOrPanic(nullptr, "\"%s\" 0 ", file);
      AddFlat(reader, access, sectors, text);
      free(text);
      free(file);
    }
  }
}

void ReadDriveTypeFormLine(LegacyReader *reader, const char *line) {
  static const struct {
    const char *prefix;
    const char *key;
  } kGeometry[] = {{"CYLINDERS", "geometry.cylinders"},
                   {"HEADS", "geometry.heads"},
                   {"SECTORS", "geometry.sectors"}};
  int32_t value = 0;
  for (const auto &entry : kGeometry) {
    if (MatchNumberLine(line, entry.prefix, &value)) {
      DDB_StoreF(reader->info->ddb, entry.key, "%d", value);
      return;
    }
  }
  if (strncmp(line, "DRIVETYPE", 9) == 0) {
    const char *p = line + 9;
    const char *word = nullptr;
    size_t length = TakeWord(&p, &word);
    if (length != 0) {
      length = length < 16 ? length : 16;
      bool scsi = length == 4 && WinCrt_strnicmp(word, "scsi", 4) == 0;
      DDB_Store(reader->info->ddb, "adapterType", scsi ? "buslogic" : "ide");
      reader->driveTypeSeen = true;
      return;
    }
  }
  ReadFileExtent(reader, line);
}

bool ReadLine(LegacyReader *reader, const char *line) {
  int32_t value = 0;
  if (MatchNumberLine(line, "#vm|VERSION", &value)) {
    DDB_StoreF(reader->info->ddb, "virtualHWVersion", "%d", value);
  } else if (MatchNumberLine(line, "#vm|TOOLSVERSION", &value)) {
    DDB_StoreF(reader->info->ddb, "toolsVersion", "%d", value);
  } else if (reader->driveTypeForm && (MatchNumberLine(line, "#vm|CAPACITY", &value) ||
                                       MatchNumberLine(line, "CAPACITY", &value))) {
    if (value == 0) {
      Fail(reader, "Capacity of 0 sectors.");
    }
  } else if (line[0] == '\0' || line[0] == '#') {
    /* a comment */
  } else if (reader->driveTypeForm) {
    ReadDriveTypeFormLine(reader, line);
  } else {
    ReadDeviceFormLine(reader, line);
  }
  return reader->reason == nullptr;
}

void Finish(LegacyReader *reader) {
  if (reader->reason != nullptr) {
    return;
  }
  if (!reader->driveTypeForm && reader->devicePath != nullptr &&
      reader->covered < reader->capacity) {
    AddDeviceExtent(reader, DESCRIPTOR_ACCESS_NOACCESS, reader->covered,
                    reader->capacity - reader->covered);
  }
  if (reader->driveTypeForm && !reader->driveTypeSeen) {
    Fail(reader, "No driveType.");
  } else if (reader->info->numExtents == 0) {
    Fail(reader, "No extent.");
  }
}

}  // namespace

KestorError DescriptorOpenLegacy(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents) {
  static const char kFn[] = "DescriptorOpenLegacy";
  LegacyReader reader = {};
  reader.info = info;
  DescriptorIsLegacyPlain(info, &reader.driveTypeForm);
  KestorError read = DescriptorForEachObjectLine(
      info, [&reader](const char *line) { return ReadLine(&reader, line); });
  if (read != KESTOR_SUCCESS) {
    Fail(&reader, "Wrong format in descriptor line.");
  }
  Finish(&reader);
  free(reader.devicePath);
  KestorError closed = DescriptorCloseObject(info, kFn);
  if (reader.reason != nullptr) {
    LogInfo("KESTOR-DSCPTR: Failed to parse in legacy mode : %s\n", reader.reason);
    return reader.error;
  }
  if (closed != KESTOR_SUCCESS) {
    return closed;
  }
  info->cid = 0;
  info->parentCid = DESCRIPTOR_NO_PARENT_CID;
  info->createType = reader.driveTypeForm ? CREATETYPE_LEGACY_PLAIN : CREATETYPE_LEGACY_SAFE_RAW;
  return extents != nullptr ? DescriptorOpenExtents(info, openFlags, nullptr, extents)
                            : KESTOR_SUCCESS;
}

KestorError DescriptorWriteLegacy(DescriptorInfo *info, bool compare) {
  static const char kFn[] = "DescriptorWriteLegacy";
  ObjLibOpenParams params = {};
  params.objectID = info->fileName;
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Simple";
  ObjLibError opened = ObjLib_Open(&params, &info->object);
  if (!ObjLib_IsSuccess(opened)) {
    LogInfo("KESTOR-DSCPTR: %s: failed to open '%s': %s (%I64x)\n", kFn, info->printableName,
            ObjLib_Err2String(opened), opened);
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened));
  }
  info->objectOpen = true;
  GrowBuf text;
  GrowBuf_Init(&text);
  /* A line too long for the reader fails the read: the file is never rewritten with it cut. */
  KestorError error = DescriptorForEachObjectLine(info, [&text](const char *line) {
    int32_t value = 0;
    if (!MatchNumberLine(line, "#vm|VERSION", &value) &&
        !MatchNumberLine(line, "#vm|TOOLSVERSION", &value)) {
      DescriptorAppendF(&text, "%s\n", line);
    }
    return true;
  });
  KestorError closed = DescriptorCloseObject(info, kFn);
  error = error != KESTOR_SUCCESS ? error : closed;
  static const struct {
    const char *key;
    const char *format;
  } kVersions[] = {{"virtualHWVersion", "#vm|VERSION %s\n"},
                   {"toolsVersion", "#vm|TOOLSVERSION %s\n"}};
  for (const auto &entry : kVersions) {
    char *value = DDB_Lookup(info->ddb, entry.key);
    if (value != nullptr) {
      DescriptorAppendF(&text, entry.format, value);
      free(value);
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = DescriptorWriteBytes(info->fileName, 0, 0, compare ? info->ddb : nullptr, text.data,
                                 text.size, false, nullptr, info->lockDesc.lockTicket != nullptr,
                                 true);
  } else {
    LogInfo("KESTOR-DSCPTR: %s: Could not read the legacy descriptor %s: %s.\n", kFn,
            info->printableName, Kestor_ErrorText(error));
  }
  GrowBuf_Destroy(&text);
  return error;
}
