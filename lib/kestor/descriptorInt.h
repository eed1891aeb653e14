/* What the descriptor sources share: string encoding for composing, text appends, the probe and
 * the kind-0 opener, and the data keys of encrypted descriptors. */
#pragma once

#include "kestor/descriptor.h"
#include "kestor/linkCreateParam.h"

struct GrowBuf;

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
