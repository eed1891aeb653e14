/* Composing the descriptor of a new link from its create parameters. */
#include <x86intrin.h>

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorInt.h"
#include "kestor/extent.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorPath.h"
#include "kestor/linkCreateParam.h"
#include "log/log.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

// Builds the text of a new link's descriptor in the caller's buffer and, when the descriptor has a
// path of its own, creates the object that will hold it. DescriptorComposeFromCreateParam settles
// where the text belongs, then ComposeText gathers the extent lines, encodes them together with
// the change track path, seals the data key if there is one, and appends to the buffer only once
// all of that has succeeded. Lists of lines end with a null pointer, which the release loop relies
// on. The text itself is not written to disk here; the caller gets the path, or the byte range
// inside the first extent.
void FreeLines(char **lines) {
  for (char **line = lines; line != nullptr && *line != nullptr; line++) {
    free(*line);
  }
  free(lines);
}

/* Layouts whose descriptor is not text of this library: a sparse disk without a descriptor
 * area, and the legacy server-side extents, which carry their own information. */
bool HasNoDescriptor(const DiskLinkCreateParam *params) {
  // Reads the first extent unchecked, so the caller must have ruled out an empty list before
  // asking.
  const ExtentCreateParam &first = params->extents[0];
  return (params->descriptorPath == nullptr && first.type == EXTENT_TYPE_SPARSE &&
          first.descriptorSize == 0) ||
         first.type == EXTENT_TYPE_LEGACYZRFS || first.type == EXTENT_TYPE_LEGACYZRFSSPARSE ||
         first.type == EXTENT_TYPE_LEGACYZRFSRDM;
}

/* A key identifier nobody chose: the two halves of the time-stamp counter. */
uint32_t FreshKeyId() {
  // A counter of 0x0000001200000034 gives 0x34 ^ 0x12 = 0x26.
  uint64_t tsc = __rdtsc();
  return static_cast<uint32_t>(tsc) ^ static_cast<uint32_t>(tsc >> 32);
}

KestorError ComposeText(const DiskLinkCreateParam *params, CryptoDataKey *dataKey,
                        const char *changeTrackPath, bool objectExtents, const char *path,
                        GrowBuf *out) {
  // An encoding outside the known range falls back to the system's own, which is checked in turn
  // because it may be unusable too.
  UnicodeEncoding encoding =
      Unicode_EncodingInRange(params->encoding) ? params->encoding : Unicode_LocalEncoding();
  if (!Unicode_EncodingInRange(encoding)) {
    LogInfo("KESTOR-DSCPTR: %s : Invalid system encoding %d", path, params->encoding);
    return Kestor_ComposeError(KESTOR_ENCODING, 0);
  }
  char **lines = DescriptorComposeExtentLines(params, path, false);
  if (lines == nullptr) {
    LogInfo("KESTOR-DSCPTR: Failed to compose extent lines.\n");
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  // Slot 0 belongs to the change track path, so extent lines shift up by one: two extents give a
  // count of 3, with lines[0] in strings[1].
  auto count = 1 + static_cast<size_t>(params->numExtents);
  auto *strings = static_cast<DescriptorString *>(Util_MustCalloc(count, sizeof(DescriptorString)));
  strings[0] = {changeTrackPath, "KESTOR-DSCPTR: Invalid change track path '%s' for encoding %s.\n",
                nullptr};
  for (size_t i = 1; i < count; i++) {
    strings[i] = {lines[i - 1], "KESTOR-DSCPTR: Invalid extent line '%s' for encoding %s.\n",
                  nullptr};
  }
  // All strings go through one call because a single one that needs UTF-8 switches the whole
  // descriptor. The call may change the encoding variable, so its name must not be looked up
  // before this point.
  KestorError error = DescriptorEncodeStrings(
      strings, count, &encoding, "KESTOR-DSCPTR: Upgrading disk encoding to utf-8.\n", nullptr);
  char *exported = nullptr;
  uint32_t keyId = 0;
  if (error == KESTOR_SUCCESS && dataKey != nullptr) {
    // A key identifier of 0 in the parameters means that none was chosen.
    keyId = params->encryption.keyId != 0 ? params->encryption.keyId : FreshKeyId();
    error = DescriptorSealDataKey(&params->encryption, dataKey, keyId, &exported);
  }
  if (error == KESTOR_SUCCESS) {
    // The highest feature present decides: object extents with a change track path give 4, and a
    // data key with a change track path gives 3, not 2.
    int32_t version = objectExtents                ? 4
                      : changeTrackPath != nullptr ? 3
                      : dataKey != nullptr         ? 2
                                                   : 1;
    const char *name = Unicode_EncodingEnumToName(encoding);
    // The encoding is recorded in one place only, either here in the header or as a ddb entry at
    // the end of the text.
    char *encodingLine = params->encodingInHeader
                             ? Str_AllocFormatOrPanic(nullptr, "encoding=\"%s\"\n", name)
                             : nullptr;
    char *keyLines = exported != nullptr
                         ? Str_AllocFormatOrPanic(nullptr, "keyID=%08x\nencryptionKeys=\"%s\"\n",
                                                  keyId, exported)
                         : nullptr;
    DescriptorAppendF(out, "# Disk Descriptor file\nversion=%d\n%s%s# Extent description\n",
                      version, encodingLine != nullptr ? encodingLine : "",
                      keyLines != nullptr ? keyLines : "");
    free(encodingLine);
    // This text repeats the exported key safe, so it is wiped before release, unlike the encoding
    // line.
    Util_ZeroFreeString(keyLines);
    for (size_t i = 1; i < count; i++) {
      DescriptorAppendF(out, "%s", strings[i].encoded);
    }
    DescriptorAppendChangeTrack(out, strings[0].encoded);
    DescriptorAppendF(out, "\n# The Disk Data Base \n#DDB\n\n");
    if (!params->encodingInHeader) {
      DescriptorAppendF(out, "ddb.%s = \"%s\"\n", "encoding", name);
    }
  }
  Util_ZeroFreeString(exported);
  DescriptorFreeStrings(strings, count);
  free(strings);
  FreeLines(lines);
  return error;
}

/* The format's own extent line (keyword, quoted name, a flat extent's offset, newline), a new
 * text naming the extent's object when it has one, else its file; NULL for a type without a
 * table, an extent without a name, or a format that writes none. */
char *FormatExtentLine(const ExtentCreateParam *entry, const char *dir) {
  if (entry->type < 0 || entry->type >= EXTENT_TYPE_COUNT || entry->type == EXTENT_TYPE_EMPTY ||
      entry->type == EXTENT_TYPE_ZRFSFLATDELTA || entry->type == EXTENT_TYPE_PLUGIN) {
    return nullptr;
  }
  // Works on a shallow copy so that the object name can stand in for the file name without
  // changing the caller's entry. The copy owns nothing and must not be released.
  ExtentCreateParam named = *entry;
  if (named.objectName != nullptr) {
    named.backingFile = named.objectName;
  }
  // A zero extent has no backing file, so it alone may go on without a name.
  if (named.type != EXTENT_TYPE_ZERO && named.backingFile == nullptr) {
    return nullptr;
  }
  char *line = nullptr;
  if (ExtentTypeToInterface(named.type)->ComposeExtentLine(&named, dir, &line) != KESTOR_SUCCESS) {
    free(line);
    return nullptr;
  }
  return line;
}

}  // namespace

// Gives one text per extent, in order, plus a closing null from the zeroed extra slot. One extent
// that cannot be written discards the whole list and gives NULL, so a caller never sees a partial
// one.
char **DescriptorComposeExtentLines(const DiskLinkCreateParam *params, const char *descriptorPath,
                                    bool namesOnly) {
  char *dir = nullptr;
  if (descriptorPath != nullptr) {
    File_DirAndBase(descriptorPath, &dir, nullptr);
  }
  auto count = static_cast<size_t>(params->numExtents);
  auto **lines = static_cast<char **>(Util_MustCalloc(count + 1, sizeof(char *)));
  for (size_t i = 0; i < count && lines != nullptr; i++) {
    const ExtentCreateParam &entry = params->extents[i];
    char *own = FormatExtentLine(&entry, dir);
    const char *quote = own == nullptr ? nullptr : strchr(own, '"');
    if (own == nullptr || (namesOnly && quote == nullptr)) {
      FreeLines(lines);
      lines = nullptr;
    } else if (namesOnly) {
      // Copies from the first quote up to, but not including, the final newline: FLAT "a.dat" 0
      // becomes "a.dat" 0, so a flat extent keeps its offset.
      lines[i] = Util_MustStrndup(quote, strlen(quote) - 1);
    } else {
      // The format's own line already ends in a newline, so none is added here.
      lines[i] = Str_AllocFormatOrPanic(nullptr, "%s %I64u %s", DescriptorAccessWord(entry.perm),
                                        entry.length, own);
    }
    free(own);
  }
  free(dir);
  return lines;
}

// Success has two forms: a layout without a descriptor leaves the path NULL and the buffer
// untouched, any other hands out a path that the caller must free. The outputs are reset first so
// that an early return leaves no stale values.
KestorError DescriptorComposeFromCreateParam(const DiskLinkCreateParam *params,
                                             CryptoDataKey *dataKey, const char *changeTrackPath,
                                             bool objectExtents, GrowBuf *out, uint64_t *offset,
                                             uint64_t *size, char **descriptorPath, bool *created) {
  *offset = 0;
  *size = 0;
  *descriptorPath = nullptr;
  *created = false;
  if (params->numExtents < 1 || params->extents == nullptr) {
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  if (HasNoDescriptor(params)) {
    return KESTOR_SUCCESS;
  }
  const ExtentCreateParam &first = params->extents[0];
  char *path = nullptr;
  if (params->descriptorPath != nullptr) {
    // The object is made before the text is composed, so a later failure has to remove it again.
    // When creation itself fails, nothing is unlinked, which spares an object that was already
    // there.
    KestorError error = KestorCreateObjectWithHint(params->descriptorPath, params->hint, false);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    *created = true;
    path = Util_MustStrdup(params->descriptorPath);
  } else {
    *offset = ExtentTypeToInterface(first.type)->EmbeddedDescriptorSector(&first) * 512;
    *size = first.descriptorSize * 512;
    path = Util_MustStrdup(first.backingFile);
  }
  // The buffer may already hold text; on failure it is cut back to this size, so only what was
  // added here is dropped.
  size_t before = out->size;
  KestorError error = ComposeText(params, dataKey, changeTrackPath, objectExtents, path, out);
  char *printable = KestorPrintablePath(path);
  if (error == KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: \"%s\" : creation successful.\n", printable);
    *descriptorPath = path;
  } else {
    out->size = before;
    if (*created) {
      ObjLib_Unlink(path, 0, nullptr);
      *created = false;
    }
    *offset = 0;
    *size = 0;
    free(path);
  }
  free(printable);
  return error;
}
