/* Composing the text of an open descriptor. */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorInt.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* The largest cylinder count a geometry carries. */
constexpr uint64_t kMaxCylinders = 2147483647;

/*
 * The strings of a record as they are written: parentFileNameHint, changeTrackPath, then the
 * first line of every extent text, in the record's encoding or, once one needs it, in UTF-8.
 */
struct PreparedStrings {
  DescriptorString *strings;
  char **lines; /* the extent texts' first lines */
  size_t count;
};

void FreePrepared(PreparedStrings *prepared) {
  DescriptorFreeStrings(prepared->strings, prepared->count);
  for (size_t i = 2; i < prepared->count; i++) {
    free(prepared->lines[i - 2]);
  }
  free(prepared->lines);
  free(prepared->strings);
}

KestorError Prepare(DescriptorInfo *info, PreparedStrings *prepared) {
  auto extents = static_cast<size_t>(info->numExtents);
  prepared->count = 2 + extents;
  prepared->strings =
      static_cast<DescriptorString *>(Util_MustCalloc(prepared->count, sizeof(DescriptorString)));
  prepared->lines = static_cast<char **>(Util_MustCalloc(extents + 1, sizeof(char *)));
  prepared->strings[0] = {info->parentFileNameHint,
                          "KESTOR-DSCPTR: Failed to write descriptor: Invalid parentFileNameHint "
                          "'%s' for encoding %s.\n",
                          nullptr};
  prepared->strings[1] = {info->changeTrackPath,
                          "KESTOR-DSCPTR: Failed to write descriptor: Invalid change track path "
                          "'%s' for encoding %s.\n",
                          nullptr};
  for (size_t i = 0; i < extents; i++) {
    const char *text = info->extents[i].text;
    prepared->lines[i] =
        text == nullptr ? nullptr : Util_MustStrndup(text, DescriptorExtentTextLength(text));
    prepared->strings[2 + i] = {
        prepared->lines[i],
        "KESTOR-DSCPTR: Failed to write descriptor: Invalid extentLine '%s' for encoding %s.\n",
        nullptr};
  }
  return DescriptorEncodeStrings(prepared->strings, prepared->count, &info->encoding,
                                 "KESTOR-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n",
                                 "KESTOR-DSCPTR: Upgraded disk encoding to utf-8.\n");
}

/* The cylinders of a device map follow from its extent's size. */
void RecomputeRdmCylinders(DescriptorInfo *info) {
  int32_t heads = 0;
  int32_t sectors = 0;
  DDB_LookupInt(info->ddb, "geometry.heads", &heads);
  DDB_LookupInt(info->ddb, "geometry.sectors", &sectors);
  if (heads <= 0 || sectors <= 0) {
    LogInfo("KESTOR-DSCPTR: %s: could not recompute geometry for RDM: heads (%d), sectors (%d).\n",
            info->printableName, heads, sectors);
    return;
  }
  uint64_t cylinders =
      info->extents[0].sectors / static_cast<uint64_t>(heads) / static_cast<uint64_t>(sectors);
  cylinders = cylinders < kMaxCylinders ? cylinders : kMaxCylinders;
  DDB_StoreF(info->ddb, "geometry.cylinders", "%u", static_cast<uint32_t>(cylinders));
}

void ComposeBody(DescriptorInfo *info, const PreparedStrings *prepared, const char *exportedKeys,
                 GrowBuf *out) {
  const char *encodingName = Unicode_EncodingEnumToName(info->encoding);
  char *encodingLine = info->encodingInHeader
                           ? Str_AllocFormatOrPanic(nullptr, "encoding=\"%s\"\n", encodingName)
                           : nullptr;
  if (!info->encodingInHeader) {
    DDB_Store(info->ddb, "encoding", encodingName);
  }
  char *keyIdLine =
      info->keyId != 0 ? Str_AllocFormatOrPanic(nullptr, "keyID=%08x\n", info->keyId) : nullptr;
  char *keysLine = exportedKeys != nullptr
                       ? Str_AllocFormatOrPanic(nullptr, "encryptionKeys=\"%s\"\n", exportedKeys)
                       : nullptr;
  char *parentLine = prepared->strings[0].encoded != nullptr
                         ? Str_AllocFormatOrPanic(nullptr, "parentFileNameHint=\"%s\"\n",
                                                  prepared->strings[0].encoded)
                         : nullptr;
  DescriptorAppendF(out,
                    "# Disk DescriptorFile\nversion=%d\n%sCID=%08x\nparentCID=%08x\n"
                    "isNativeSnapshot=\"%s\"\ncreateType=\"%s\"\n%s%s%s# Extent description\n",
                    info->version, encodingLine != nullptr ? encodingLine : "", info->cid,
                    info->parentCid, info->isNativeSnapshot ? "yes" : "no",
                    KestorCreateTypeNameRef(info->createType),
                    keyIdLine != nullptr ? keyIdLine : "", keysLine != nullptr ? keysLine : "",
                    parentLine != nullptr ? parentLine : "\n");
  free(encodingLine);
  free(keyIdLine);
  Util_ZeroFreeString(keysLine);
  free(parentLine);
  for (int32_t i = 0; i < info->numExtents; i++) {
    const DescriptorExtent &extent = info->extents[i];
    DescriptorAppendF(
        out, "%s %I64u %s %s\n", DescriptorAccessWord(extent.access), extent.sectors,
        DescriptorExtentTypeKeyword(extent.type),
        prepared->strings[2 + i].encoded != nullptr ? prepared->strings[2 + i].encoded : "");
  }
  DescriptorAppendChangeTrack(out, prepared->strings[1].encoded);
  DescriptorAppendF(out, "\n# The Disk Data Base \n#DDB\n\n");
  if (info->numExtents > 0 && info->extents[0].type == EXTENT_TYPE_ZRFSRDM) {
    RecomputeRdmCylinders(info);
  }
  for (const DDBEntry *entry = info->ddb->first; entry != nullptr; entry = entry->next) {
    DescriptorAppendF(out, "ddb.%s = \"%s\"\n", entry->key, entry->value);
  }
}

}  // namespace

KestorError DescriptorComposeNormal(DescriptorInfo *info, GrowBuf *out) {
  if (KestorCreateTypeNameRef(info->createType) == nullptr) {
    /* A text naming no type could never be opened again. */
    LogInfo("KESTOR-DSCPTR: %s: Invalid create type %d.\n", info->printableName, info->createType);
    return Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
  }
  if (info->encoding == UNICODE_ENCODING_UNKNOWN || info->encoding == UNICODE_ENCODING_DEFAULT) {
    info->encoding = Unicode_LocalEncoding();
  }
  if (info->encoding == UNICODE_ENCODING_UNKNOWN) {
    LogInfo("KESTOR-DSCPTR: %s : Current system encoding not supported.\n", info->printableName);
    return Kestor_ComposeError(KESTOR_ENCODING, 0);
  }
  PreparedStrings prepared{};
  KestorError error = Prepare(info, &prepared);
  char *exported = nullptr;
  if (error == KESTOR_SUCCESS && info->keySafe != nullptr) {
    size_t length = 0;
    KeySafeError ksError = KeySafe_Export(info->keySafe, &exported, &length);
    if (ksError != KEYSAFE_SUCCESS) {
      error = Kestor_ComposeError(KESTOR_KEYSAFE, ksError);
    }
  }
  if (error == KESTOR_SUCCESS) {
    ComposeBody(info, &prepared, exported, out);
  }
  Util_ZeroFreeString(exported);
  FreePrepared(&prepared);
  return error;
}
