/* What the descriptor sources share: string encoding for composing, text appends, the probe and
 * the openers and writers of each kind, the extent list, and the data keys of encrypted
 * descriptors. */
#pragma once

#include <cstdlib>

#include "kestor/descriptor.h"
#include "kestor/linkCreateParam.h"
#include "misc/util.h"

struct GrowBuf;
struct LegacyInfo;

/* The blanks of descriptor lines. */
inline bool DescriptorIsBlank(char c) {
  return c == ' ' || c == '\t';
}
inline const char *DescriptorSkipBlanks(const char *p) {
  while (DescriptorIsBlank(*p)) {
    p++;
  }
  return p;
}

/* A little-endian word, as stored formats keep it. */
inline void DescriptorPutLE32(uint8_t *out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

enum DescriptorEncodeResult {
  DESCRIPTOR_ENCODE_OK,
  DESCRIPTOR_ENCODE_UPGRADE, /* valid UTF-8 that the encoding cannot represent */
  DESCRIPTOR_ENCODE_FAILED,  /* logged */
};

/*
 * A UTF-8 string as the encoding writes it (NULL stays NULL): a new text in *out on OK. A
 * string the encoding cannot represent but that is valid UTF-8 asks for the upgrade to UTF-8
 * and logs `upgradeFormat` with the string.
 */
DescriptorEncodeResult DescriptorEncodeString(const char *text, UnicodeEncoding encoding,
                                              char **out, const char *upgradeFormat);
/* A string to write, the line that names it when it cannot be written ("%s" the string, then
 * the encoding's name), and its encoded form once encoded. */
struct DescriptorString {
  const char *text;
  const char *failFormat;
  char *encoded;
};

/*
 * Encodes every string in *encoding. When one needs UTF-8 (logged with `upgradeFormat` and the
 * string), *encoding becomes UTF-8, `upgradedLine` is logged (when not NULL) and every string is
 * encoded again. ENCODING when a string cannot be written; the encoded forms are freed by
 * DescriptorFreeStrings either way.
 */
KestorError DescriptorEncodeStrings(DescriptorString *strings, size_t count,
                                    UnicodeEncoding *encoding, const char *upgradeFormat,
                                    const char *upgradedLine);
void DescriptorFreeStrings(DescriptorString *strings, size_t count);
/* Appends text of the printf engine's format; running out of memory stops the process. */
void DescriptorAppendF(GrowBuf *out, const char *format, ...);
/* The change-tracking section, when there is a path. */
void DescriptorAppendChangeTrack(GrowBuf *out, const char *changeTrackPath);

/* ---- Opening -------------------------------------------------------------------------------- */

/* Hands each line of the object's text (DescriptorReadObjectLine) to `take` until it returns
 * false or the text ends: success, or the read's error. */
template <typename Take>
KestorError DescriptorForEachObjectLine(const DescriptorInfo *info, Take take) {
  auto *reader =
      static_cast<DescriptorObjectReader *>(Util_MustMalloc(sizeof(DescriptorObjectReader)));
  DescriptorObjectReaderInit(reader, info);
  KestorError error = KESTOR_SUCCESS;
  for (;;) {
    char *line = nullptr;
    if (DescriptorReadObjectLine(reader, &line, &error) != DESCRIPTOR_LINE_READ) {
      break;
    }
    bool more = take(line);
    Util_ZeroFreeString(line);
    if (!more) {
      break;
    }
  }
  free(reader);
  return error;
}

/* The open flag that hands out the record right after the probe. */
constexpr uint32_t DESCRIPTOR_OPEN_PROBE_ONLY = 0x1000000;

/*
 * The probe: decides the record's kind and, for the kinds that have one, its embedded area.
 * The object stays open (objectOpen) for the kinds whose opener reads it.
 */
KestorError DescriptorOpenInt(DescriptorInfo *info, uint32_t openFlags);
/* Closes the record's object when it is open; a failure is logged under `function` and given as
 * OBJLIB. */
KestorError DescriptorCloseObject(DescriptorInfo *info, const char *function);
/* The opener of a text descriptor (kind 0): parse the object's text, close it, then open the
 * extents when asked. *dataKey may be NULL. */
KestorError DescriptorOpenNormal(DescriptorInfo *info, uint32_t openFlags,
                                 const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                                 ExtentHeader **extents, CryptoDataKey **dataKey);
/* An opener's data key to *dataKey on success when it is asked for, else released. */
void DescriptorHandOutDataKey(KestorError error, CryptoDataKey *key, CryptoDataKey **dataKey);

/* The caller area of the extents of a descriptor's list: {the extent, the next extent}. */
constexpr size_t DESCRIPTOR_CALLER_AREA_SIZE = 2 * sizeof(void *);
/* The slot of an extent that holds the next extent of its list. */
ExtentHeader **DescriptorNextSlot(const ExtentHeader *extent);
/* Takes the descriptor file's lock, held until DescriptorFree. */
KestorError DescriptorLockFile(DescriptorInfo *info, uint32_t openFlags);

/* ---- Legacy and foreign disks --------------------------------------------------------------- */

/* Whether the object's first 22 lines hold a line beginning with "DEVICE" or one beginning with
 * "DRIVETYPE" but not both; *driveTypeForm says which. */
bool DescriptorIsLegacyPlain(const DescriptorInfo *info, bool *driveTypeForm);
/* The reader of a legacy plain disk (kind 1) over the open object, which it closes. */
KestorError DescriptorOpenLegacy(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents);
/* The writer of kind 1: the file's lines with the record's version lines in place of its own. */
KestorError DescriptorWriteLegacy(DescriptorInfo *info, bool compare);

/* The openers that make a record from what a disk's extent format reports (kinds 2, 8 to 11,
 * 13 to 15); the extents are handed out when asked for, else closed again. */
KestorError DescriptorOpenLegacyCowd(DescriptorInfo *info, uint32_t openFlags,
                                     ExtentHeader **extents);
KestorError DescriptorOpenVhdx(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents);
KestorError DescriptorOpenVpcSparse(DescriptorInfo *info, uint32_t openFlags,
                                    ExtentHeader **extents);
KestorError DescriptorOpenVpcFlat(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents);
KestorError DescriptorOpenParallels2xSparse(DescriptorInfo *info, uint32_t openFlags,
                                            ExtentHeader **extents);
KestorError DescriptorOpenParallels2xFlat(DescriptorInfo *info, uint32_t openFlags,
                                          ExtentHeader **extents);
KestorError DescriptorOpenParallels3x(DescriptorInfo *info, uint32_t openFlags,
                                      ExtentHeader **extents);
KestorError DescriptorOpenNbd(DescriptorInfo *info, uint32_t openFlags, ExtentHeader **extents);
KestorError DescriptorOpenPlugin(DescriptorInfo *info, uint32_t openFlags,
                                 ExtentHeader **extents);
/* The legacy information of a disk into the record: cid, versions, adapter, parent or geometry. */
void DescriptorLegacyInfo2DescriptorInfo(DescriptorInfo *info, const LegacyInfo *legacy);
/* The writer of kinds 2 to 5: the record's legacy information into every extent of the list. An
 * incomplete record is not written (a warning) and gives success. */
KestorError DescriptorSetLegacyInfo(DescriptorInfo *info, ExtentHeader *extents);

/* ---- Writing -------------------------------------------------------------------------------- */

/* DescriptorWriteFromBuffer, where `lockHeld` says that the caller's record holds the
 * descriptor's lock, and `lines` that the bytes are read as lines (a sealed blob is not). */
KestorError DescriptorWriteBytes(const char *path, uint64_t embeddedOffset, uint64_t embeddedSize,
                                 const DDB *compareDDB, const void *bytes, size_t length,
                                 bool created, const char *creationHint, bool lockHeld,
                                 bool lines);
/* A new descriptor's text sealed under a fresh key safe of the ring behind an all-zero clear
 * header: a new blob (Crypto_ZeroFree). */
KestorError DescriptorSealNewText(const KeySafeUserRing *ring, const char *text, size_t length,
                                  uint8_t **blob, size_t *blobLength);

/* ---- Data keys ------------------------------------------------------------------------------ */

/*
 * Unlocks the record's key safe with the ring, imports its data keys into `keyList` (a
 * temporary list when NULL), locks the safe again and hands out the data key of keyId (a new
 * reference) or NULL. A ring that holds no fitting key is not an error; any other unlock
 * failure is KEYSAFE.
 */
KestorError DescriptorImportDataKeys(DescriptorInfo *info, const KeySafeUserRing *ring,
                                     KestorDataKeyList *keyList, CryptoDataKey **dataKey);
/*
 * Adds the data key to the encryption block's data-key list under `keyId`, seals the list into
 * a key safe for the block's ring and hands out the safe's export text (Util_ZeroFreeString).
 */
KestorError DescriptorSealDataKey(const DiskLinkEncryption *encryption, CryptoDataKey *dataKey,
                                  uint32_t keyId, char **exported);
