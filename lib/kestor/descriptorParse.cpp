/* The descriptor parser: extent lines, key lines, the encoding and the data key. */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorInt.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* Keys that may appear once, and the reason of a failed line. */
struct ParseState {
  bool version;
  bool cid;
  bool parentCid;
  bool createType;
  bool parent;
  bool keyId;
  bool keys;
  // A constant text, never freed. It stays null for failures that log their own reason, such as a
  // bad encoding, and DescriptorParse then logs a general one.
  const char *reason;
};

// The length up to the next blank or the end of the line; 0 when no word is left.
size_t WordLength(const char *p) {
  size_t length = 0;
  while (p[length] != '\0' && !DescriptorIsBlank(p[length])) {
    length++;
  }
  return length;
}

bool EqualsNoCase(const char *a, const char *b) {
  return WinCrt_stricmp(a, b) == 0;
}

// Records the reason for DescriptorParse to log and builds the result, so that a setter can refuse
// in one return statement.
KestorError Refuse(ParseState *state, const char *reason, uint32_t code, int64_t sub = 0) {
  state->reason = reason;
  return Kestor_ComposeError(code, sub);
}

/* A decimal count of sectors: digits only, within 64 bits. */
bool ParseSectors(const char *p, size_t length, uint64_t *sectors) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so a longer word is refused
  // even if it only has leading zeros.
  if (length == 0 || length > 20) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < length; i++) {
    if (p[i] < '0' || p[i] > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(p[i] - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // just fits, while for 6 the limit drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *sectors = value;
  return true;
}

/* Access word, count and keyword, then the optional text; false when the line is none. */
bool ParseExtentLine(const char *line, DescriptorInfo *info) {
  // The record is changed only once all three words have proved right. A line that fails earlier
  // leaves no trace, and ParseLine can go on to read it as a key line.
  const char *p = DescriptorSkipBlanks(line);
  size_t length = WordLength(p);
  int32_t access = DescriptorAccessFromWord(p, length);
  p += length;
  // An access of 0 is an unknown word. The blank check also refuses a line that ends after the
  // access word.
  if (access == 0 || !DescriptorIsBlank(*p)) {
    return false;
  }
  p = DescriptorSkipBlanks(p);
  length = WordLength(p);
  uint64_t sectors = 0;
  if (!ParseSectors(p, length, &sectors)) {
    return false;
  }
  p = DescriptorSkipBlanks(p + length);
  length = WordLength(p);
  int32_t type = DescriptorExtentTypeFromKeyword(p, length);
  if (type < 0) {
    return false;
  }
  p = DescriptorSkipBlanks(p + length);
  // A line with nothing after the keyword gets a null text, not an empty one; code that uses the
  // text must allow for that.
  DescriptorAddExtent(info, type, access, sectors, *p == '\0' ? nullptr : p);
  return true;
}

/* Key before the first '=', value after it; a quoted value runs to the last same quote. */
bool SplitKeyLine(const char *line, char **key, char **value) {
  // The first '=' divides the line, so a value may itself contain more of them.
  const char *equals = strchr(line, '=');
  if (equals == nullptr) {
    return false;
  }
  const char *keyStart = DescriptorSkipBlanks(line);
  const char *keyEnd = equals;
  // Blanks before the '=' are not part of the key: both "CID = 1" and "CID=1" give the key "CID".
  while (keyEnd > keyStart && DescriptorIsBlank(keyEnd[-1])) {
    keyEnd--;
  }
  const char *valueStart = DescriptorSkipBlanks(equals + 1);
  const char *valueEnd = valueStart + strlen(valueStart);
  // Searching from the end keeps quotes inside the value: "a"b" gives a"b. Anything after the last
  // quote is dropped, and blanks inside the quotes are kept.
  if (*valueStart == '"' || *valueStart == '\'') {
    const char *close = strrchr(valueStart, *valueStart);
    // The search found the opening quote itself, so the value is never closed and the line is
    // refused.
    if (close == valueStart) {
      return false;
    }
    valueStart++;
    valueEnd = close;
  } else {
    // An unquoted value loses its trailing blanks; the leading ones were skipped above.
    while (valueEnd > valueStart && DescriptorIsBlank(valueEnd[-1])) {
      valueEnd--;
    }
  }
  *key = Util_MustStrndup(keyStart, static_cast<size_t>(keyEnd - keyStart));
  *value = Util_MustStrndup(valueStart, static_cast<size_t>(valueEnd - valueStart));
  return true;
}

// Reached from both the createType and ddb.createType keys. They share one flag, so a text with
// one of each is refused as a duplicate.
KestorError SetCreateType(ParseState *state, DescriptorInfo *info, const char *value) {
  if (state->createType) {
    return Refuse(state, "Multiple create types specified.", KESTOR_INVALIDDISK);
  }
  state->createType = true;
  info->createType = KestorCreateTypeFromName(value);
  if (info->createType == CREATETYPE_UNKNOWN) {
    return Refuse(state, "Invalid create type.", KESTOR_INVALIDDISK);
  }
  return KESTOR_SUCCESS;
}

// Serves both parentFileNameHint and ddb.parentFileName, which together may appear once. The name
// is kept in the text's own encoding until DescriptorReadHandleEncoding converts it.
KestorError SetParent(ParseState *state, DescriptorInfo *info, const char *value) {
  if (state->parent) {
    return Refuse(state, "Multiple parents specified.", KESTOR_INVALIDDISK);
  }
  state->parent = true;
  info->parentFileNameHint = Util_MustStrdup(value);
  return KESTOR_SUCCESS;
}

// `seen` is the key's flag in the parse state, and `multiple` and `invalid` are the reasons to
// log. A null `invalid` makes an unreadable number acceptable, as for keyID.
KestorError SetHex(ParseState *state, bool *seen, uint32_t *field, const char *value,
                   const char *multiple, const char *invalid) {
  if (*seen) {
    return Refuse(state, multiple, KESTOR_INVALIDDISK);
  }
  *seen = true;
  if (!KestorScanHex32(value, field) && invalid != nullptr) {
    return Refuse(state, invalid, KESTOR_INVALIDDISK);
  }
  return KESTOR_SUCCESS;
}

// The number is read from the start of the value and what follows it is ignored, so "4 x" counts
// as 4. A value without a number, or below 1, is refused.
KestorError SetVersion(ParseState *state, DescriptorInfo *info, const char *value) {
  if (state->version) {
    return Refuse(state, "Multiple descriptor versions specified.", KESTOR_INVALIDDISK);
  }
  state->version = true;
  char *end = nullptr;
  int32_t version = WinCrt_strtol(value, &end, 10);
  if (end == value || version < 1) {
    return Refuse(state, "Invalid version string.", KESTOR_INVALIDDISK);
  }
  // A newer version gets its own result code, so a caller can tell it from a damaged descriptor.
  if (version > DESCRIPTOR_VERSION_MAX) {
    return Refuse(state, "Descriptor version too new.", KESTOR_UNSUPPORTEDDISKVERSION);
  }
  // Set as soon as the line is read, because SetDdbEntry compares later keys with it. The version
  // line must therefore come before ddb entries that need a newer version.
  info->version = version;
  return KESTOR_SUCCESS;
}

// Only imports the key safe into the record. It is opened with the ring after the last line, in
// Finish, which takes a record without a key safe as not encrypted.
KestorError SetKeySafe(ParseState *state, DescriptorInfo *info, const char *value) {
  if (state->keys) {
    return Refuse(state, "Multiple encryption keys specified.", KESTOR_INVALIDDISK);
  }
  state->keys = true;
  KeySafeError ksError = KeySafe_Import(value, strlen(value), &info->keySafe);
  if (ksError != KEYSAFE_SUCCESS) {
    return Refuse(state, "Error parsing encryption keys.", KESTOR_KEYSAFE, ksError);
  }
  return KESTOR_SUCCESS;
}

KestorError SetDdbEntry(ParseState *state, DescriptorInfo *info, const char *key,
                        const char *value) {
  // Skips the four characters of "ddb.", which ApplyKey has checked. The entry ddb.adapterType is
  // stored as adapterType, the name by which other code looks it up.
  const char *name = key + 4;
  if (EqualsNoCase(name, "createType")) {
    // The value belongs in a header key, not in the database. It is moved to the record's field
    // and the record is marked dirty.
    info->dirty = true;
    return SetCreateType(state, info, value);
  }
  if (EqualsNoCase(name, "parentFileName")) {
    info->dirty = true;
    return SetParent(state, info, value);
  }
  /* Version 6, which the writer gives a descriptor that holds them, carries these keys. */
  if (info->version < DESCRIPTOR_VERSION_SIDECARS &&
      (EqualsNoCase(name, "iofilters") || EqualsNoCase(name, "iofilters.copy") ||
       EqualsNoCase(name, "sidecars"))) {
    LogInfo("KESTOR-DSCPTR: Unsupported ddb entry. ID='%s' Val='%s'\n", key, value);
    return Refuse(state, "Unsupported ddb entry.", KESTOR_INVALIDDISK);
  }
  DDB_Store(info->ddb, name, value);
  return KESTOR_SUCCESS;
}

// Key names match without regard to case. An unknown key is logged and passed over, so an extra
// key does not stop a disk from opening.
KestorError ApplyKey(ParseState *state, DescriptorInfo *info, const char *key, const char *value) {
  if (EqualsNoCase(key, "version")) {
    return SetVersion(state, info, value);
  }
  if (EqualsNoCase(key, "CID")) {
    return SetHex(state, &state->cid, &info->cid, value, "Multiple CIDs specified.", "CID invalid");
  }
  if (EqualsNoCase(key, "parentCID")) {
    return SetHex(state, &state->parentCid, &info->parentCid, value,
                  "Multiple parentCIDs specified.", "parent CID invalid");
  }
  if (EqualsNoCase(key, "createType")) {
    return SetCreateType(state, info, value);
  }
  if (EqualsNoCase(key, "parentFileNameHint")) {
    return SetParent(state, info, value);
  }
  if (EqualsNoCase(key, "isNativeSnapshot")) {
    // Any value other than "yes", in any case, means false. The key may repeat, and the last one
    // counts.
    info->isNativeSnapshot = EqualsNoCase(value, "yes");
    return KESTOR_SUCCESS;
  }
  if (EqualsNoCase(key, "keyID")) {
    // The null reason lets an unreadable key ID pass, but a second keyID line is still refused.
    return SetHex(state, &state->keyId, &info->keyId, value, "Multiple key IDs specified.",
                  nullptr);
  }
  if (EqualsNoCase(key, "encryptionKeys")) {
    return SetKeySafe(state, info, value);
  }
  if (EqualsNoCase(key, "changeTrackPath")) {
    // This key may repeat: the earlier path is freed and the last one kept.
    free(info->changeTrackPath);
    info->changeTrackPath = Util_MustStrdup(value);
    return KESTOR_SUCCESS;
  }
  if (EqualsNoCase(key, "encoding")) {
    UnicodeEncoding encoding = Unicode_LookupEncoding(value);
    if (encoding == UNICODE_ENCODING_UNKNOWN) {
      return Refuse(state, "Invalid encoding tag value in descriptor file.", KESTOR_ENCODING);
    }
    // The tag is only noted here. Strings read before it need it as well, so conversion waits
    // until the whole text has been read.
    info->encoding = encoding;
    info->encodingInHeader = true;
    return KESTOR_SUCCESS;
  }
  // Tested after the header keys, which do not start with this prefix.
  if (Util_HasPrefixNoCase(key, "ddb.")) {
    return SetDdbEntry(state, info, key, value);
  }
  LogInfo("KESTOR-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", key, value);
  return KESTOR_SUCCESS;
}

KestorError ParseLine(ParseState *state, DescriptorInfo *info, const char *line) {
  // The extent form is tried before the key form because an extent's file name may contain '=',
  // which would otherwise split the line as a key and value. A '#' marks a comment only as the
  // very first character.
  if (line[0] == '#' || *DescriptorSkipBlanks(line) == '\0' || ParseExtentLine(line, info)) {
    return KESTOR_SUCCESS;
  }
  char *key = nullptr;
  char *value = nullptr;
  if (!SplitKeyLine(line, &key, &value)) {
    return Refuse(state, "Wrong line format.", KESTOR_INVALIDDISK);
  }
  KestorError error = ApplyKey(state, info, key, value);
  free(key);
  /* The value may be an exported key safe. */
  Util_ZeroFreeString(value);
  return error;
}

/* Checks that a string read from the text is valid in the encoding and makes it UTF-8. */
KestorError ToUtf8(char **field, UnicodeEncoding encoding, const char *format) {
  // An optional string that was not given needs no conversion.
  if (*field == nullptr) {
    return KESTOR_SUCCESS;
  }
  auto length = static_cast<ptrdiff_t>(strlen(*field));
  if (!Unicode_CheckBuffer(*field, length, encoding)) {
    // `format` must take two strings, the text and the encoding's name, in that order.
    LogInfo(format, *field, Unicode_EncodingEnumToName(encoding));
    return Kestor_ComposeError(KESTOR_ENCODING, 0);
  }
  // The old string is freed only after its converted copy exists, and the field then owns the
  // copy.
  char *utf8 = Unicode_AllocWithLength(*field, length, encoding);
  free(*field);
  *field = utf8;
  return KESTOR_SUCCESS;
}

// Settles the encoding in order of precedence: the header's tag, then the database's encoding
// entry, then the machine's own. It then converts the parent hint, the change track path and the
// extent texts to UTF-8. It must run once per record, since a second pass would convert UTF-8 text
// again.
KestorError DescriptorReadHandleEncoding(DescriptorInfo *info) {
  if (!info->encodingInHeader) {
    char *name = DDB_Lookup(info->ddb, "encoding");
    if (name != nullptr) {
      info->encoding = Unicode_LookupEncoding(name);
      free(name);
      if (info->encoding == UNICODE_ENCODING_UNKNOWN) {
        LogInfo("KESTOR-DSCPTR: %s : Invalid encoding tag in DDB.\n", info->printableName);
        return Kestor_ComposeError(KESTOR_ENCODING, 0);
      }
    } else {
      // With no tag at all, the text is taken to be in the encoding of the machine that reads it.
      info->encoding = Unicode_LocalEncoding();
      if (info->encoding == UNICODE_ENCODING_UNKNOWN) {
        LogInfo("KESTOR-DSCPTR: %s : Current system encoding not supported.\n",
                info->printableName);
        return Kestor_ComposeError(KESTOR_ENCODING, 0);
      }
    }
  }
  KestorError error = ToUtf8(&info->parentFileNameHint, info->encoding,
                             "KESTOR-DSCPTR: Failed to read descriptor: Invalid parentFileNameHint "
                             "'%s' for encoding %s.\n");
  if (error == KESTOR_SUCCESS) {
    error = ToUtf8(&info->changeTrackPath, info->encoding,
                   "KESTOR-DSCPTR: Failed to read descriptor: Invalid change track path '%s' for "
                   "encoding %s.\n");
  }
  for (int32_t i = 0; i < info->numExtents && error == KESTOR_SUCCESS; i++) {
    error = ToUtf8(
        &info->extents[i].text, info->encoding,
        "KESTOR-DSCPTR: Failed to read descriptor: Invalid extentLine '%s' for encoding %s.\n");
  }
  // Records the encoding that was used, so that a text without a header tag has it named in its
  // database. This is done only when all strings converted.
  if (error == KESTOR_SUCCESS && !info->encodingInHeader) {
    DDB_Store(info->ddb, "encoding", Unicode_EncodingEnumToName(info->encoding));
  }
  return error;
}

/* The image password of a single-password ring goes on a second line of every THIRDPARTY
 * text, for the image library; it is added after the encoding checks so that no log line of
 * theirs can show it. */
void AddImagePassword(DescriptorInfo *info, const KeySafeUserRing *ring) {
  char *password = nullptr;
  // Without a ring, or with one that gives no password, the texts stay as they are.
  if (ring == nullptr || KeySafeUserRing_GetPassword(ring, &password) != KEYSAFE_SUCCESS ||
      password == nullptr) {
    return;
  }
  // An empty password adds no second line. The password is wiped after the loop in this case too.
  for (int32_t i = 0; i < info->numExtents && password[0] != '\0'; i++) {
    DescriptorExtent &extent = info->extents[i];
    if (extent.type == EXTENT_TYPE_THIRDPARTY && extent.text != nullptr) {
      // The password follows a line break, so code that logs or shows the text must cut it there,
      // as PrintableText in the opener does.
      char *joined = Str_AllocFormatOrPanic(nullptr, "%s\n%s", extent.text, password);
      free(extent.text);
      extent.text = joined;
    }
  }
  Util_ZeroFreeString(password);
}

// Runs once, after the last line, for the checks and changes that need the whole record.
// Conversion comes first, so the texts replaced or extended below are not converted in their turn.
KestorError Finish(ParseState *state, DescriptorInfo *info, uint32_t openFlags,
                   const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                   CryptoDataKey **dataKey) {
  KestorError error = DescriptorReadHandleEncoding(info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The checks below rely on this one: the monolithic case uses extents[0] without looking at the
  // count.
  if (info->numExtents == 0) {
    return Refuse(state, "Descriptor file contains no extents.", KESTOR_INVALIDDISK);
  }
  AddImagePassword(info, ring);
  if (info->createType == CREATETYPE_MONOLITHIC_SPARSE ||
      info->createType == CREATETYPE_STREAM_OPTIMIZED) {
    /* The descriptor lives in that extent's file, whatever name its line gives. */
    char *base = nullptr;
    // Only the base name is used, in quotes, since the extent opener gets the directory
    // separately. A disk file that was renamed thus still opens, although its line holds the old
    // name.
    File_SplitVolDirBase(info->fileName, nullptr, nullptr, &base);
    free(info->extents[0].text);
    info->extents[0].text = Str_AllocFormatOrPanic(nullptr, "\"%s\"", base);
    free(base);
  }
  // No key safe means no encryption: success, with *dataKey still null.
  if (info->keySafe == nullptr) {
    return KESTOR_SUCCESS;
  }
  error = DescriptorImportDataKeys(info, ring, keyList, dataKey);
  if (error != KESTOR_SUCCESS) {
    state->reason = " Failed to interpret encryption keys.";
    return error;
  }
  // A missing key is accepted only with OPEN_NOIO, where the record can be examined but no data is
  // read or written. Other opens are refused with KESTOR_NEEDKEY.
  if (*dataKey == nullptr && (openFlags & OPEN_NOIO) == 0) {
    return Refuse(state, " Encryption key not available.", KESTOR_NEEDKEY);
  }
  return KESTOR_SUCCESS;
}

}  // namespace

// Pulls lines from `reader` until the text ends or something fails, so the same parser serves any
// source of lines. On failure the record may be partly filled; it remains the caller's to free.
KestorError DescriptorParse(DescriptorLineReader reader, void *readerState, DescriptorInfo *info,
                            uint32_t openFlags, const KeySafeUserRing *ring,
                            KestorDataKeyList *keyList, CryptoDataKey **dataKey) {
  ParseState state{};
  *dataKey = nullptr;
  KestorError error = KESTOR_SUCCESS;
  for (;;) {
    // Each line read becomes the parser's to free, and is wiped because it may hold the exported
    // key safe.
    char *line = nullptr;
    KestorError readError = KESTOR_SUCCESS;
    int status = reader(readerState, &line, &readError);
    if (status == DESCRIPTOR_LINE_FAILED) {
      /* A text that cannot be read whole is not a descriptor to trust. */
      VERIFY(readError != KESTOR_SUCCESS);
      // The reader reports a line beyond its limit as KESTOR_INVALIDDISK with sub-code 0; other
      // errors count as failed reads.
      state.reason = readError == Kestor_ComposeError(KESTOR_INVALIDDISK, 0)
                         ? "Line too long."
                         : "Failed to read descriptor.";
      error = readError;
      break;
    }
    // Neither failed nor read means the end of the text, the only way to reach Finish. A text that
    // breaks off with an error is never completed.
    if (status != DESCRIPTOR_LINE_READ) {
      error = Finish(&state, info, openFlags, ring, keyList, dataKey);
      break;
    }
    error = ParseLine(&state, info, line);
    Util_ZeroFreeString(line);
    if (error != KESTOR_SUCCESS) {
      break;
    }
  }
  if (error != KESTOR_SUCCESS) {
    // Both offset and size must be set for a descriptor inside another file. This affects only the
    // wording of the log line.
    bool embedded = info->embeddedOffset != 0 && info->embeddedSize != 0;
    LogInfo("KESTOR-DSCPTR: Failed to parse %sdescriptor file in normal mode: %s\n",
            embedded ? "embedded " : "",
            state.reason != nullptr ? state.reason : "Possible invalid line in descriptor");
  }
  return error;
}
