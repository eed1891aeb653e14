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

/* The strings of a record as they are written, in the record's encoding. */
struct PreparedStrings {
  char *parent;
  char *changeTrack;
  char **texts;
  int32_t count;
};

void FreePrepared(PreparedStrings *prepared) {
  free(prepared->parent);
  free(prepared->changeTrack);
  for (int32_t i = 0; i < prepared->count; i++) {
    free(prepared->texts[i]);
  }
  free(prepared->texts);
  *prepared = PreparedStrings{};
}

KestorError PrepareAll(const DescriptorInfo *info, UnicodeEncoding encoding, bool *upgrade,
                       PreparedStrings *prepared) {
  const char *name = Unicode_EncodingEnumToName(encoding);
  DescriptorEncodeResult result =
      DescriptorEncodeString(info->parentFileNameHint, encoding, &prepared->parent,
                             "KESTOR-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n");
  if (result == DESCRIPTOR_ENCODE_FAILED) {
    LogInfo(
        "KESTOR-DSCPTR: Failed to write descriptor: Invalid parentFileNameHint '%s' for "
        "encoding %s.\n",
        info->parentFileNameHint, name);
    return Kestor_ComposeError(KESTOR_ENCODING, 0);
  }
  *upgrade = result == DESCRIPTOR_ENCODE_UPGRADE;
  result = DescriptorEncodeString(info->changeTrackPath, encoding, &prepared->changeTrack,
                                  "KESTOR-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n");
  if (result == DESCRIPTOR_ENCODE_FAILED) {
    LogInfo(
        "KESTOR-DSCPTR: Failed to write descriptor: Invalid change track path '%s' for "
        "encoding %s.\n",
        info->changeTrackPath, name);
    return Kestor_ComposeError(KESTOR_ENCODING, 0);
  }
  *upgrade = *upgrade || result == DESCRIPTOR_ENCODE_UPGRADE;
  prepared->texts = static_cast<char **>(
      Util_MustCalloc(static_cast<size_t>(info->numExtents) + 1, sizeof(char *)));
  for (int32_t i = 0; i < info->numExtents; i++) {
    const char *text = info->extents[i].text;
    char *line =
        text == nullptr ? nullptr : Util_MustStrndup(text, DescriptorExtentTextLength(text));
    result =
        DescriptorEncodeString(line, encoding, &prepared->texts[i],
                               "KESTOR-DSCPTR: Upgrading encoding to utf-8 for string '%s'.\n");
    prepared->count = i + 1;
    if (result == DESCRIPTOR_ENCODE_FAILED) {
      LogInfo(
          "KESTOR-DSCPTR: Failed to write descriptor: Invalid extentLine '%s' for "
          "encoding %s.\n",
          line, name);
      free(line);
      return Kestor_ComposeError(KESTOR_ENCODING, 0);
    }
    free(line);
    *upgrade = *upgrade || result == DESCRIPTOR_ENCODE_UPGRADE;
  }
  return KESTOR_SUCCESS;
}

/* The strings in the record's encoding, or all of them in UTF-8 once one needs it. */
KestorError Prepare(DescriptorInfo *info, PreparedStrings *prepared) {
  bool upgrade = false;
  KestorError error = PrepareAll(info, info->encoding, &upgrade, prepared);
  if (error == KESTOR_SUCCESS && upgrade) {
    FreePrepared(prepared);
    LogInfo("KESTOR-DSCPTR: Upgraded disk encoding to utf-8.\n");
    info->encoding = UNICODE_ENCODING_UTF8;
    error = PrepareAll(info, info->encoding, &upgrade, prepared);
  }
  return error;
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
  char *parentLine =
      prepared->parent != nullptr
          ? Str_AllocFormatOrPanic(nullptr, "parentFileNameHint=\"%s\"\n", prepared->parent)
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
    DescriptorAppendF(out, "%s %I64u %s %s\n", DescriptorAccessWord(extent.access), extent.sectors,
                      DescriptorExtentTypeKeyword(extent.type),
                      prepared->texts[i] != nullptr ? prepared->texts[i] : "");
  }
  DescriptorAppendChangeTrack(out, prepared->changeTrack);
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
