/*
 * Descriptors: the in-memory record of one link of a disk (its extents, content IDs, create
 * type, keys, change-tracking file and disk data base), the text form it is stored in, the line
 * readers and the parser that read that text, and the composers that write it.
 *
 * Ownership: a DescriptorInfo belongs to its link and is freed by DescriptorFree, which releases
 * every string, extent line, key safe and the DDB, and unlocks lockDesc. Strings in a parsed
 * record are UTF-8; the composers convert them back into the record's encoding. The text of a
 * THIRDPARTY extent may carry the image password on a second line (from the user ring); that
 * line never leaves memory: composers and log lines use an extent text only up to its first
 * newline, and the text is zeroed when freed.
 *
 * No state of its own and no locks: a record is used by one thread at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileIO.h"
#include "kestor/kestorError.h"
#include "objlib/objLib.h"
#include "unicode/unicode.h"

struct CryptoDataKey;
struct CryptoKey;
struct DDB;
struct ExtentHeader;
struct GrowBuf;
struct KeySafe;
struct KeySafeUserRing;
struct KestorDataKeyList;

/* Extent types, numbered as descriptors and extent tables number them. */
enum DescriptorExtentType : int32_t {
  EXTENT_TYPE_SPARSE = 0,
  EXTENT_TYPE_FLAT = 1,
  EXTENT_TYPE_ZERO = 2,
  EXTENT_TYPE_ZRFS = 3,
  EXTENT_TYPE_VPCSPARSE = 4,
  EXTENT_TYPE_VHDX = 5,
  EXTENT_TYPE_NBD = 6,
  EXTENT_TYPE_VPCFLAT = 7,
  EXTENT_TYPE_LEGACYZRFS = 8,
  EXTENT_TYPE_ZRFSSPARSE = 9,
  EXTENT_TYPE_EMPTY = 10,
  EXTENT_TYPE_ZRFSRDM = 11,
  EXTENT_TYPE_ZRFSRAW = 12,
  EXTENT_TYPE_ZRFSFLATDELTA = 13,
  EXTENT_TYPE_LEGACYZRFSSPARSE = 14,
  EXTENT_TYPE_LEGACYZRFSRDM = 15,
  EXTENT_TYPE_PARALLELSSPARSE = 16,
  EXTENT_TYPE_THIRDPARTY = 17,
  EXTENT_TYPE_PLUGIN = 18,
  EXTENT_TYPE_SESPARSE = 19,
  EXTENT_TYPE_DROVASPARSE = 20,
};
constexpr int32_t EXTENT_TYPE_COUNT = 21;

enum DescriptorAccess : int32_t {
  DESCRIPTOR_ACCESS_RDONLY = 1,
  DESCRIPTOR_ACCESS_RW = 2,
  DESCRIPTOR_ACCESS_NOACCESS = 3,
};

/* What a descriptor's file is, as the probe finds it. */
enum DescriptorKind : int32_t {
  DESCRIPTOR_KIND_NORMAL = 0,
  DESCRIPTOR_KIND_LEGACY_PLAIN = 1,
  DESCRIPTOR_KIND_LEGACY_SPARSE = 2,
  DESCRIPTOR_KIND_LEGACY_ZRFS = 3,
  DESCRIPTOR_KIND_LEGACY_ZRFS_SPARSE = 4,
  DESCRIPTOR_KIND_LEGACY_ZRFS_RDM = 5,
  DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR = 6,
  DESCRIPTOR_KIND_SEALED = 7,
  DESCRIPTOR_KIND_VHDX = 8,
  DESCRIPTOR_KIND_VPC_SPARSE = 9,
  DESCRIPTOR_KIND_VPC_FLAT = 10,
  DESCRIPTOR_KIND_NETWORK = 11,
  DESCRIPTOR_KIND_UNUSED_12 = 12,
  DESCRIPTOR_KIND_PARALLELS_SPARSE = 13,
  DESCRIPTOR_KIND_PARALLELS_FLAT = 14,
  DESCRIPTOR_KIND_PARALLELS_BUNDLE = 15,
  DESCRIPTOR_KIND_UNUSED_16 = 16,
  DESCRIPTOR_KIND_PLUGIN = 17,
};

/* The content ID of a link without a parent. */
constexpr uint32_t DESCRIPTOR_NO_PARENT_CID = 0xFFFFFFFF;
/* Versions 1 to 6 are read; 7 and above are refused as too new. */
constexpr int32_t DESCRIPTOR_VERSION_MAX = 6;
/* The first version that may hold "iofilters", "iofilters.copy" and "sidecars". */
constexpr int32_t DESCRIPTOR_VERSION_SIDECARS = 6;
/* A line read from a descriptor object is refused once it reaches this many characters. */
constexpr size_t DESCRIPTOR_MAX_LINE = 8192;
/* Bytes of the clear header of a sealed descriptor. */
constexpr size_t DESCRIPTOR_NOIO_INFO_SIZE = 24;
/* The largest sealed descriptor blob. */
constexpr uint64_t DESCRIPTOR_SEALED_MAX = 0x1000000;

struct DescriptorExtent {
  int32_t type;   /* DescriptorExtentType */
  int32_t access; /* DescriptorAccess */
  uint64_t sectors;
  char *text; /* the rest of the line after the keyword; NULL when there is none */
};

struct DescriptorInfo {
  char *fileName;
  UnicodeEncoding encoding; /* UNICODE_ENCODING_UNKNOWN until resolved */
  bool encodingInHeader;
  char *printableName;     /* fileName as log lines show it */
  uint64_t embeddedOffset; /* 0 for a descriptor file of its own */
  uint64_t embeddedSize;
  int32_t kind; /* DescriptorKind */
  FileIODesc lockDesc;
  ObjLibHandle object;
  bool objectOpen;
  bool dirty;
  int32_t version;
  uint32_t cid;
  uint32_t parentCid;
  bool isNativeSnapshot;
  uint32_t keyId;
  KeySafe *keySafe;           /* the sealed data keys of "encryptionKeys" */
  KeySafe *descriptorKeySafe; /* the safe that seals the descriptor text itself */
  char *parentFileNameHint;
  int32_t createType;
  char *changeTrackPath;
  DDB *ddb;
  int32_t numExtents;
  DescriptorExtent *extents;
};

/* ---- Tables ------------------------------------------------------------------------------- */

/* The keyword written for an extent type (0 to 20); any other type is a broken invariant. */
const char *DescriptorExtentTypeKeyword(int32_t type);
/* The extent type of a keyword read from a line (ignoring case), or -1 when it is not one of
 * the words the parser accepts. */
int32_t DescriptorExtentTypeFromKeyword(const char *word, size_t length);
/* "RDONLY", "RW", "NOACCESS"; "XXX" for any other value. */
const char *DescriptorAccessWord(int32_t access);
/* The access of a word (ignoring case), or 0. */
int32_t DescriptorAccessFromWord(const char *word, size_t length);
/* Bytes of an extent text that may leave memory: up to its first newline. */
size_t DescriptorExtentTextLength(const char *text);

/* ---- Records ------------------------------------------------------------------------------ */

/* A new record for a path: fileName, printableName, unknown encoding, an empty DDB, no parent,
 * a closed lockDesc. */
DescriptorInfo *DescriptorAlloc(const char *path);
/* Appends an extent line (the text is copied; NULL stays NULL). */
void DescriptorAddExtent(DescriptorInfo *info, int32_t type, int32_t access, uint64_t sectors,
                         const char *text);
void DescriptorFree(DescriptorInfo *info);
/* The record a clone's new link starts from: no key safes, no change tracking, no filter or
 * sidecar entries in its DDB, a closed lockDesc. */
void DescriptorCopy(const DescriptorInfo *info, DescriptorInfo **copy);

/* ---- Reading ------------------------------------------------------------------------------ */

enum : int {
  DESCRIPTOR_LINE_FAILED = 0, /* the text could not be read: *error says why */
  DESCRIPTOR_LINE_END = 1,
  DESCRIPTOR_LINE_READ = 2, /* *line is a new text for the caller to free */
};
using DescriptorLineReader = int (*)(void *state, char **line, KestorError *error);

/* Lines of the descriptor's object: from embeddedOffset, at most embeddedSize bytes when the
 * descriptor is embedded (offset not 0), read in chunks of 16 KiB. */
struct DescriptorObjectReader {
  ObjLibHandle object;
  uint64_t offset;
  uint64_t remaining; /* UINT64_MAX: up to the end of the object */
  bool ended;         /* end of file, NUL byte or limit */
  bool skipLF;        /* the last line ended at a CR: an LF right after it belongs to it */
  size_t start;
  size_t end;
  char chunk[16384];
};
void DescriptorObjectReaderInit(DescriptorObjectReader *reader, const DescriptorInfo *info);
int DescriptorReadObjectLine(void *reader, char **line, KestorError *error);

/* Lines of a buffer (a sealed descriptor's text), without a length limit. */
struct DescriptorBufferReader {
  const char *buffer;
  size_t size;
  size_t pos;
};
int DescriptorReadBufferLine(void *reader, char **line, KestorError *error);

/*
 * Parses the text into the record. The user ring (may be NULL) gives a THIRDPARTY extent its
 * image password; the data-key list (may be NULL) receives the keys of "encryptionKeys"; the
 * data key of keyId is handed out in *dataKey (a new reference, NULL when none). The first
 * failing line decides the error; the caller frees the record on failure.
 */
KestorError DescriptorParse(DescriptorLineReader reader, void *readerState, DescriptorInfo *info,
                            uint32_t openFlags, const KeySafeUserRing *ring,
                            KestorDataKeyList *keyList, CryptoDataKey **dataKey);

/* ---- Composing ---------------------------------------------------------------------------- */

/* The text of an open descriptor, appended to `out` (not NUL-terminated). May upgrade the
 * record's encoding to UTF-8 and sets its DDB "encoding" when the header has none. */
KestorError DescriptorComposeNormal(DescriptorInfo *info, GrowBuf *out);
/* The clear header of a sealed descriptor: adapter type name (16 bytes), virtual hardware
 * version and CID, little-endian. */
void DescriptorComposeNoIOInfo(const DescriptorInfo *info, uint8_t out[DESCRIPTOR_NOIO_INFO_SIZE]);

/* ---- Sealed descriptors ------------------------------------------------------------------- */

/*
 * Unpacks a sealed blob: the clear header into `header` (24 bytes), the key safe (imported,
 * locked) into *safe and a copy of the sealed text into *sealed (Crypto_ZeroFree), each when
 * asked for. With every output NULL only the layout up to the key safe is checked. NOTENCDESC
 * above DESCRIPTOR_SEALED_MAX bytes, NEEDSREPAIR for a broken layout, KEYSAFE when the key safe
 * cannot be imported; on failure nothing is handed out.
 */
KestorError DescriptorReadEncDescFromBuf(const uint8_t *blob, uint64_t size, uint8_t *header,
                                         KeySafe **safe, uint8_t **sealed,
                                         uint32_t *sealedLength);
/* The same over `size` bytes at `offset` of an open object, read at once (OBJLIB on failure). */
KestorError DescriptorReadEncDescFromObj(ObjLibHandle handle, uint64_t offset, uint64_t size,
                                         uint8_t *header, KeySafe **safe, uint8_t **sealed,
                                         uint32_t *sealedLength);
/* The same over a file opened for reading only for the call. */
KestorError DescriptorReadEncDescFromFile(const char *path, uint32_t openFlags, uint64_t offset,
                                          uint64_t size, uint8_t *header, KeySafe **safe,
                                          uint8_t **sealed, uint32_t *sealedLength);
/* The symmetric key that an unlocked safe holds as key text (CryptoKey_Free). */
KestorError DescriptorGetKeyFromKeySafe(const KeySafe *safe, CryptoKey **key);
/* A new blob (Crypto_ZeroFree) of the text sealed under the safe's key behind the header. */
KestorError DescriptorFileEncrypt(const char *text, size_t length,
                                  const uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE],
                                  const KeySafe *safe, uint8_t **blob, size_t *blobLength);
/* A new blob (Crypto_ZeroFree) of the header, the safe's text and the sealed text. */
KestorError DescriptorAssembleEncrypted(const KeySafe *safe,
                                        const uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE],
                                        const uint8_t *sealed, size_t sealedLength,
                                        uint8_t **blob, size_t *blobLength);
/*
 * The opener of a sealed descriptor (kind 7): the blob at the record's embedded area, its key
 * safe unlocked with the ring (NEEDKEY without a ring or a fitting key), the text decrypted and
 * authenticated (NEEDSREPAIR when it was altered) and parsed. Once the text is decrypted the
 * unlocked safe is the record's descriptorKeySafe. See DescriptorOpen for the outputs.
 */
KestorError DescriptorOpenEncrypted(DescriptorInfo *info, uint32_t openFlags,
                                    const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                                    ExtentHeader **extents, CryptoDataKey **dataKey);
/* The writer of kind 7: the composed text sealed again under descriptorKeySafe with the
 * record's clear header (RDONLY without the safe). */
KestorError DescriptorWriteEncrypted(DescriptorInfo *info, bool created, bool compare);

/* ---- Versions ----------------------------------------------------------------------------- */

/* Sets the version that a write-back stores; INVAL when the DDB holds filter or sidecar
 * state, which this system neither reads nor writes. */
KestorError DescriptorUpdateVersion(DescriptorInfo *info);
/* Whether an extent names an object that is not a file-backed path. */
KestorError DescriptorIsObject(const DescriptorInfo *info, bool *isObject);

/* ---- New descriptors ---------------------------------------------------------------------- */

struct DiskLinkCreateParam;

/*
 * One line per extent of the create parameters: the access word, the sector count and the
 * format's own line; with `namesOnly` the quoted file name alone. An array of `numExtents` new
 * texts (free each and the array), or NULL when a format gives no line.
 */
char **DescriptorComposeExtentLines(const DiskLinkCreateParam *params, const char *descriptorPath,
                                    bool namesOnly);
/*
 * The text of a new descriptor for the create parameters, appended to `out`. With a
 * descriptor path the file is created first (*created set; deleted again on failure), else the
 * text goes into the embedded area of the first (sparse) extent (*offset, *size in bytes).
 * Success with *descriptorPath NULL means that the layout has no descriptor to write.
 */
KestorError DescriptorComposeFromCreateParam(const DiskLinkCreateParam *params,
                                             CryptoDataKey *dataKey, const char *changeTrackPath,
                                             bool objectExtents, GrowBuf *out, uint64_t *offset,
                                             uint64_t *size, char **descriptorPath, bool *created);

/* ---- Opening and writing back ------------------------------------------------------------- */

/*
 * Opens the descriptor that `path` names: a new record in *info, probed for its kind and opened
 * by that kind's opener. With `extents` the extent lines are opened too (the descriptor file is
 * then locked until DescriptorFree) and *extents is the first extent; *dataKey receives the data
 * key of the descriptor's keyId (a new reference, NULL when none). Flag 0x1000000 only probes.
 * On failure *info is NULL and the path is remembered as failed.
 */
KestorError DescriptorOpen(const char *path, DescriptorInfo **info, uint32_t openFlags,
                           const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                           ExtentHeader **extents, CryptoDataKey **dataKey);
/* Opens and appends the extents of the record's lines, in order; see DescriptorOpen. */
KestorError DescriptorOpenExtents(DescriptorInfo *info, uint32_t openFlags, CryptoDataKey *dataKey,
                                  ExtentHeader **extents);
/* The extent after `extent` in an opened list, or NULL. */
ExtentHeader *DescriptorNextExtent(const ExtentHeader *extent);
/* Closes every extent of a list through its table; the last failure, else success. */
KestorError DescriptorCloseExtents(ExtentHeader *extents);

/*
 * Writes descriptor text into the file at `path` (or into the embedded area at `embeddedOffset`
 * bytes, `embeddedSize` long), retrying a locked file; with `compareDDB` a stored descriptor
 * whose DDB already equals it is left alone. `created` asks for the file to be made first with
 * the permissions of `creationHint` (an existing file is kept, and the flag cleared). A text
 * that does not fit the embedded area, or with a line the reader would refuse, is refused (INVAL)
 * and nothing is touched.
 */
KestorError DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset,
                                      uint64_t embeddedSize, const DDB *compareDDB,
                                      const char *text, size_t length, bool created,
                                      const char *creationHint);
/* The pause between retries of a locked descriptor file: 300,000 microseconds unless a test
 * shortens it. */
void DescriptorSetLockRetryPauseMicros(uint32_t micros);
/* Rewrites the open descriptor file in place, leaving exactly `text` behind. */
KestorError DescriptorRewriteInPlace(const char *path, FileIODesc *file, const char *text,
                                     size_t length);
/* Writes a dirty record back by its kind; success clears dirty, a failure leaves it set. */
KestorError DescriptorWriteInt(DescriptorInfo *info, ExtentHeader *extents, bool created,
                               bool compare);
/* After a change of the disk data base: a locked file whose stored descriptor already holds the
 * whole record is left alone. */
KestorError DescriptorWrite(DescriptorInfo *info, ExtentHeader *extents);
KestorError DescriptorWriteForce(DescriptorInfo *info, ExtentHeader *extents, bool created);
/* Composes the record and writes it into its (new) file or embedded area. */
KestorError DescriptorWriteNew(DescriptorInfo *info);

/*
 * Composes and writes the descriptor of a new disk (sealed with a fresh key safe when a ring
 * is given). *created says whether the descriptor file was made; a failure leaves none behind.
 */
KestorError DescriptorCreate(const DiskLinkCreateParam *params, CryptoDataKey *dataKey,
                             const char *changeTrackPath, const KeySafeUserRing *ring,
                             bool objectExtents, bool *created);
