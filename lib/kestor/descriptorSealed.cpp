/*
 * Sealed descriptors: the descriptor text encrypted and authenticated under a key that a key
 * safe holds, behind a small clear header. The blob, little-endian, without padding:
 *   24 | clear header (24 bytes) | N | key safe text (N) | M | sealed text (M)
 * and at most DESCRIPTOR_SEALED_MAX bytes in all. A sealed descriptor is a file of its own or the
 * embedded descriptor area of a sparse extent.
 *
 * Secrets never outlive their use: exported key-safe texts, sealed texts and plain texts are
 * zeroed before they are freed.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoAuth.h"
#include "crypto/cryptoHash.h"
#include "crypto/cryptoKeyText.h"
#include "kestor/descriptorInt.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

namespace {

// Written as the blob's first word, and the one value accepted there on reading.
constexpr uint32_t kHeaderLength = DESCRIPTOR_NOIO_INFO_SIZE;
constexpr char kMacName[] = "HMAC-SHA-1";

// Built from single bytes, so the source needs no alignment and the host's byte order does not
// matter: 18 00 00 00 (hex) gives 24.
uint32_t GetLE32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Walks the blob from front to back and fills the outputs that are not null. The header and key
// safe lengths are checked in every call, the sealed text's only when it is asked for, so a call
// with all outputs null, as the probe makes, tests just the front part. A failure after the import
// leaves the safe in *safe for the caller to destroy.
KestorError Unpack(const uint8_t *blob, uint64_t size, uint8_t *header, KeySafe **safe,
                   uint8_t **sealed, uint32_t *sealedLength) {
  static const char kFn[] = "DescriptorReadEncDescFromBuf";
  if (size > DESCRIPTOR_SEALED_MAX) {
    LogInfo("KESTOR-DSCPTR: %s: Encrypted descriptor above max size: %I64d\n", kFn,
            static_cast<int64_t>(size));
    return Kestor_ComposeError(KESTOR_NOTENCDESC, 0);
  }
  // The size test must come first: below 4 bytes the length word could not be read and `size - 4`
  // would wrap.
  if (size < 4 || GetLE32(blob) > size - 4 || GetLE32(blob) != kHeaderLength) {
    return Kestor_ComposeError(KESTOR_NEEDSREPAIR, 0);
  }
  if (header != nullptr) {
    memcpy(header, blob + 4, kHeaderLength);
  }
  /* From here every length is checked against what is left, so no sum can wrap. */
  constexpr uint64_t kSafeAt = 4 + kHeaderLength + 4;
  // With a 24-byte header the key safe text starts at byte 32. A blob of 200 bytes can therefore
  // hold a key safe text of at most 168.
  if (size < kSafeAt || GetLE32(blob + 4 + kHeaderLength) > size - kSafeAt) {
    LogInfo("KESTOR-DSCPTR: %s: DescriptorUnpackageBytes failed (2)\n", kFn);
    return Kestor_ComposeError(KESTOR_NEEDSREPAIR, 0);
  }
  uint32_t safeLength = GetLE32(blob + 4 + kHeaderLength);
  if (safe != nullptr) {
    KeySafeError imported =
        KeySafe_Import(reinterpret_cast<const char *>(blob + kSafeAt), safeLength, safe);
    if (imported != KEYSAFE_SUCCESS) {
      LogInfo("KESTOR-DSCPTR: %s: KeySafe_Import failed\n", kFn);
      return Kestor_ComposeError(KESTOR_KEYSAFE, imported);
    }
  }
  if (sealed == nullptr) {
    return KESTOR_SUCCESS;
  }
  // Cannot pass `size`, because the key safe length was checked against what follows `kSafeAt`.
  // For a key safe text of 100 bytes the sealed length sits at byte 132 and the sealed text at
  // 136.
  uint64_t lengthAt = kSafeAt + safeLength;
  // The sealed text may end before the blob does. Bytes behind it are ignored, so an embedded area
  // can be larger than its content.
  if (size - lengthAt < 4 || GetLE32(blob + lengthAt) > size - lengthAt - 4) {
    LogInfo("KESTOR-DSCPTR: %s: error unpackaging descriptor\n", kFn);
    return Kestor_ComposeError(KESTOR_NEEDSREPAIR, 0);
  }
  *sealedLength = GetLE32(blob + lengthAt);
  *sealed = static_cast<uint8_t *>(Util_MustMalloc(*sealedLength != 0 ? *sealedLength : 1));
  memcpy(*sealed, blob + lengthAt + 4, *sealedLength);
  return KESTOR_SUCCESS;
}

// Shared by the object and file readers, which turn a refusal into KESTOR_NOTENCDESC.
bool SizeAllowed(uint64_t size) {
  if (size <= DESCRIPTOR_SEALED_MAX) {
    return true;
  }
  LogInfo("KESTOR-DSCPTR: descriptor above max size: %I64u\n", size);
  return false;
}

/* "HMAC-SHA-1"; `error` is the result when it cannot be had, logged with `format` under `fn`. */
KestorError MacOf(const char *fn, const char *format, uint32_t error,
                  const CryptoKeyedHash **mac) {
  CryptoError found = CryptoKeyedHash_FromString(kMacName, mac);
  if (found == CRYPTO_ERROR_SUCCESS) {
    return KESTOR_SUCCESS;
  }
  LogInfo(format, fn);
  // The crypto error is attached only under KESTOR_CRYPTO. DescriptorOpenEncrypted asks for
  // KESTOR_NEEDSREPAIR and so gets a detail of 0.
  return Kestor_ComposeError(error, error == KESTOR_CRYPTO ? static_cast<int64_t>(found) : 0);
}

}  // namespace

// Wraps Unpack so that a failure hands out no safe and no sealed text: both outputs are cleared
// first, which also makes them valid to release on the failure path. On success the caller owns
// both. When `sealed` is given, `sealedLength` must be too.
KestorError DescriptorReadEncDescFromBuf(const uint8_t *blob, uint64_t size, uint8_t *header,
                                         KeySafe **safe, uint8_t **sealed,
                                         uint32_t *sealedLength) {
  if (safe != nullptr) {
    *safe = nullptr;
  }
  if (sealed != nullptr) {
    *sealed = nullptr;
    *sealedLength = 0;
  }
  KestorError error = Unpack(blob, size, header, safe, sealed, sealedLength);
  if (error != KESTOR_SUCCESS) {
    if (safe != nullptr) {
      KeySafe_Destroy(*safe);
      *safe = nullptr;
    }
    if (sealed != nullptr) {
      Crypto_ZeroFree(*sealed, *sealedLength);
      *sealed = nullptr;
      *sealedLength = 0;
    }
  }
  return error;
}

// Reads the whole range into a temporary blob and unpacks that, so the outputs are copies that
// outlive it. The handle stays open and remains the caller's.
KestorError DescriptorReadEncDescFromObj(ObjLibHandle handle, uint64_t offset, uint64_t size,
                                         uint8_t *header, KeySafe **safe, uint8_t **sealed,
                                         uint32_t *sealedLength) {
  // Comes before the allocation, since the size may have been taken from a sparse header and would
  // otherwise decide how much memory is requested.
  if (!SizeAllowed(size)) {
    return Kestor_ComposeError(KESTOR_NOTENCDESC, 0);
  }
  auto *blob = static_cast<uint8_t *>(Util_MustMalloc(size != 0 ? size : 1));
  // An empty range skips the read, and the unpacking then refuses it with KESTOR_NEEDSREPAIR,
  // being shorter than a length word.
  ObjLibError read = size != 0 ? ObjLib_Read(handle, blob, size, offset) : OBJLIB_SUCCESS;
  KestorError error = KESTOR_SUCCESS;
  if (!ObjLib_IsSuccess(read)) {
    LogInfo("KESTOR-DSCPTR: %s: failed to read: %s (%I64x)\n", "DescriptorReadEncDescFromObj",
            ObjLib_Err2String(read), read);
    error = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(read));
  } else {
    error = DescriptorReadEncDescFromBuf(blob, size, header, safe, sealed, sealedLength);
  }
  Crypto_ZeroFree(blob, size);
  return error;
}

// Opens the path by itself rather than using a descriptor's open object, and closes it again
// before returning, whatever the read gave.
KestorError DescriptorReadEncDescFromFile(const char *path, uint32_t openFlags, uint64_t offset,
                                          uint64_t size, uint8_t *header, KeySafe **safe,
                                          uint8_t **sealed, uint32_t *sealedLength) {
  static const char kFn[] = "DescriptorReadEncDescFromFile";
  if (!SizeAllowed(size)) {
    return Kestor_ComposeError(KESTOR_NOTENCDESC, 0);
  }
  // OPEN_NOIO has to go because the content is needed. Below, write access is removed and read
  // access added, whatever the caller's flags ask for.
  uint32_t flags = KestorOpenFlagsToObjFlags(openFlags & ~(OPEN_NOIO | OPEN_DIRECT));
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = (flags & ~FILEIO_OPEN_ACCESS_WRITE) | FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  // Flag 0x4000 makes a locked file fail without retries; otherwise the configured count applies.
  params.lockRetries = (openFlags & 0x4000) != 0 ? 0 : kestorSettings.descriptorLockRetries;
  params.ioMgrName = "Simple";
  ObjLibHandle handle = {};
  ObjLibError opened = ObjLib_Open(&params, &handle);
  if (!ObjLib_IsSuccess(opened)) {
    LogInfo("KESTOR-DSCPTR:%s: Failed to open: %s (%I64x)\n", kFn, ObjLib_Err2String(opened),
            opened);
    return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened));
  }
  KestorError error =
      DescriptorReadEncDescFromObj(handle, offset, size, header, safe, sealed, sealedLength);
  ObjLibError closed = ObjLib_Close(&handle);
  if (!ObjLib_IsSuccess(closed)) {
    LogInfo("KESTOR-DSCPTR:%s: Failed to close: %s (%I64u)\n", kFn, ObjLib_Err2String(closed),
            closed);
    // A failed read has handed out nothing, so only a success has outputs to release here.
    if (error == KESTOR_SUCCESS) {
      /* What was handed out goes with the failed result. */
      if (safe != nullptr) {
        KeySafe_Destroy(*safe);
        *safe = nullptr;
      }
      if (sealed != nullptr) {
        Crypto_ZeroFree(*sealed, *sealedLength);
        *sealed = nullptr;
        *sealedLength = 0;
      }
    }
    // A close error replaces an earlier read error as well, which then remains only in the log.
    error = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(closed));
  }
  return error;
}

// Turns the data held in the safe into a usable cipher key. On success the caller frees it with
// CryptoKey_Free; on every failure *key is null. Both sealing and opening go through here, so they
// accept the same keys.
KestorError DescriptorGetKeyFromKeySafe(const KeySafe *safe, CryptoKey **key) {
  static const char kFn[] = "DescriptorGetKeyFromKeySafe";
  *key = nullptr;
  const uint8_t *data = nullptr;
  size_t size = 0;
  KeySafeError got = KeySafe_GetData(safe, &data, &size);
  if (got != KEYSAFE_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: %s: KeySafe_GetData failed\n", kFn);
    return Kestor_ComposeError(KESTOR_KEYSAFE, got);
  }
  CryptoError imported =
      CryptoKey_Import(reinterpret_cast<const char *>(data), size, nullptr, key);
  if (imported != CRYPTO_ERROR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR: %s: CryptoKey_Import failed\n", kFn);
    *key = nullptr;
    return Kestor_ComposeError(KESTOR_CRYPTO, imported);
  }
  // The import accepts other kinds of key too, but the descriptor text is sealed with a symmetric
  // one, so anything else is reported as damage to the descriptor.
  if (CryptoCipher_GetType(CryptoKey_GetCipher(*key)) != CRYPTO_CIPHER_SYMMETRIC) {
    LogInfo("KESTOR-DSCPTR: %s: imported key not symmetric\n", kFn);
    CryptoKey_Free(*key);
    *key = nullptr;
    return Kestor_ComposeError(KESTOR_NEEDSREPAIR, 0);
  }
  return KESTOR_SUCCESS;
}

// Builds the layout that Unpack takes apart. It does no encryption: `sealed` must already be the
// encrypted text. The inputs are copied, and the new blob belongs to the caller.
KestorError DescriptorAssembleEncrypted(const KeySafe *safe,
                                        const uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE],
                                        const uint8_t *sealed, size_t sealedLength,
                                        uint8_t **blob, size_t *blobLength) {
  *blob = nullptr;
  *blobLength = 0;
  char *exported = nullptr;
  size_t exportedLength = 0;
  KeySafeError error = KeySafe_Export(safe, &exported, &exportedLength);
  if (error != KEYSAFE_SUCCESS) {
    LogInfo("KESTOR-DSCPTR:%s: KeySafe_Export failed\n", "DescriptorAssembleEncrypted");
    return Kestor_ComposeError(KESTOR_KEYSAFE, error);
  }
  // The three length words in blob order: header, key safe text, sealed text.
  uint8_t words[3][4];
  DescriptorPutLE32(words[0], kHeaderLength);
  DescriptorPutLE32(words[1], static_cast<uint32_t>(exportedLength));
  DescriptorPutLE32(words[2], static_cast<uint32_t>(sealedLength));
  GrowBuf out;
  GrowBuf_Init(&out);
  // The order of the appends is the layout itself. With 100 bytes of key safe text and 50 of
  // sealed text the blob has 4 + 24 + 4 + 100 + 4 + 50 = 186 bytes.
  if (!GrowBuf_Append(&out, words[0], 4) || !GrowBuf_Append(&out, header, kHeaderLength) ||
      !GrowBuf_Append(&out, words[1], 4) || !GrowBuf_Append(&out, exported, exportedLength) ||
      !GrowBuf_Append(&out, words[2], 4) || !GrowBuf_Append(&out, sealed, sealedLength)) {
    Panic("%s: out of memory", "DescriptorPackageBytes");
  }
  Crypto_ZeroFree(exported, exportedLength);
  *blobLength = out.size;
  *blob = static_cast<uint8_t *>(GrowBuf_Detach(&out));
  return KESTOR_SUCCESS;
}

// Takes the key from the safe, encrypts the text under it with a MAC, then packs the result
// together with the safe's export. The safe therefore travels with the text it seals, and
// DescriptorOpenEncrypted needs only a user ring to open it.
KestorError DescriptorFileEncrypt(const char *text, size_t length,
                                  const uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE],
                                  const KeySafe *safe, uint8_t **blob, size_t *blobLength) {
  static const char kFn[] = "DescriptorFileEncrypt";
  *blob = nullptr;
  *blobLength = 0;
  CryptoKey *key = nullptr;
  KestorError error = DescriptorGetKeyFromKeySafe(safe, &key);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const CryptoKeyedHash *mac = nullptr;
  error = MacOf(kFn, "KESTOR-DSCPTR: %s: CryptoKeyedHash_FromString failed\n", KESTOR_CRYPTO,
                  &mac);
  uint8_t *sealed = nullptr;
  size_t sealedLength = 0;
  // From here each step runs only while `error` is still success, so every path reaches the
  // release of the key and the sealed text at the end.
  if (error == KESTOR_SUCCESS) {
    CryptoError encrypted = CryptoKey_EncryptWithMAC(
        key, mac, reinterpret_cast<const uint8_t *>(text), length, &sealed, &sealedLength);
    if (encrypted != CRYPTO_ERROR_SUCCESS) {
      LogInfo("KESTOR-DSCPTR: %s: CryptoKey_EncryptWithMAC failed\n", kFn);
      error = Kestor_ComposeError(KESTOR_CRYPTO, encrypted);
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = DescriptorAssembleEncrypted(safe, header, sealed, sealedLength, blob, blobLength);
  }
  Crypto_ZeroFree(sealed, sealedLength);
  CryptoKey_Free(key);
  return error;
}

// Reads the blob, unlocks its safe with the ring, decrypts the text, parses it into `info` and,
// when `extents` is given, opens the extents. It relies on the embedded offset and size that the
// probe stored in `info`.
KestorError DescriptorOpenEncrypted(DescriptorInfo *info, uint32_t openFlags,
                                    const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                                    ExtentHeader **extents, CryptoDataKey **dataKey) {
  static const char kFn[] = "DescriptorOpenEncrypted";
  // Without a ring nothing could be unlocked, so the call ends before the file is opened.
  if (ring == nullptr) {
    return Kestor_ComposeError(KESTOR_NEEDKEY, 0);
  }
  KeySafe *safe = nullptr;
  uint8_t *sealed = nullptr;
  uint32_t sealedLength = 0;
  KestorError error =
      DescriptorReadEncDescFromFile(info->fileName, openFlags, info->embeddedOffset,
                                    info->embeddedSize, nullptr, &safe, &sealed, &sealedLength);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR:%s: DescriptorReadEncDescFromFile failed\n", kFn);
    return error;
  }
  CryptoKey *key = nullptr;
  uint8_t *plain = nullptr;
  size_t plainLength = 0;
  KeySafeError unlocked = KeySafe_Unlock(nullptr, safe, ring);
  // Every unlock failure becomes KESTOR_NEEDKEY, with no detail, which keeps a ring that does not
  // fit apart from a text that fails to decrypt (KESTOR_NEEDSREPAIR).
  if (unlocked != KEYSAFE_SUCCESS) {
    LogInfo("KESTOR-DSCPTR:%s: KeySafe_Unlock failed\n", kFn);
    error = Kestor_ComposeError(KESTOR_NEEDKEY, 0);
  } else {
    error = DescriptorGetKeyFromKeySafe(safe, &key);
  }
  const CryptoKeyedHash *mac = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = MacOf(kFn, "KESTOR-DSCPTR:%s: CryptoKeyedHash_FromString failed\n",
                  KESTOR_NEEDSREPAIR, &mac);
  }
  // A wrong MAC and an undecryptable text give the same error. Parsing starts only after this
  // check has passed.
  if (error == KESTOR_SUCCESS &&
      CryptoKey_DecryptWithMAC(key, mac, sealed, sealedLength, &plain, &plainLength) !=
          CRYPTO_ERROR_SUCCESS) {
    LogInfo("KESTOR-DSCPTR:%s: CryptoKey_DecryptWithMAC failed\n", kFn);
    error = Kestor_ComposeError(KESTOR_NEEDSREPAIR, 0);
  }
  // The key and the sealed text are finished with on both paths. The safe is destroyed only on
  // failure, because on success it moves into `info`.
  CryptoKey_Free(key);
  Crypto_ZeroFree(sealed, sealedLength);
  if (error != KESTOR_SUCCESS) {
    KeySafe_Destroy(safe);
    return error;
  }
  /* The safe seals the text again at every write-back, whatever the text turns out to hold. */
  KeySafe_Destroy(info->descriptorKeySafe);
  // `info` owns the safe from here on, so the paths below must not destroy it, even when parsing
  // fails.
  info->descriptorKeySafe = safe;
  // The reader borrows the plain text and is bounded by its length, so no terminator is needed.
  // The text must stay until the parse is done, and is zeroed right after it.
  DescriptorBufferReader reader = {reinterpret_cast<const char *>(plain), plainLength, 0};
  CryptoDataKey *found = nullptr;
  error = DescriptorParse(DescriptorReadBufferLine, &reader, info, openFlags, ring, keyList,
                          &found);
  Crypto_ZeroFree(plain, plainLength);
  if (error == KESTOR_SUCCESS) {
    info->objectOpen = false;
    // A null `extents` asks for the descriptor alone: the text is parsed and no extent is opened.
    if (extents != nullptr) {
      error = DescriptorOpenExtents(info, openFlags, found, extents);
    }
  }
  // Reached after a failure too, as the parse may have found a data key before opening the extents
  // failed. The error goes along with it.
  DescriptorHandOutDataKey(error, found, dataKey);
  return error;
}

// Composes the text from `info`, seals it under the safe kept since the descriptor was opened, and
// writes it over the same area. Nothing is written unless composing and sealing have both
// succeeded.
KestorError DescriptorWriteEncrypted(DescriptorInfo *info, bool created, bool compare) {
  // Without the safe the text cannot be sealed again, so the descriptor is treated as read-only.
  if (info->descriptorKeySafe == nullptr) {
    return Kestor_ComposeError(KESTOR_RDONLY, 0);
  }
  GrowBuf text;
  GrowBuf_Init(&text);
  KestorError error = DescriptorComposeNormal(info, &text);
  uint8_t *blob = nullptr;
  size_t blobLength = 0;
  if (error == KESTOR_SUCCESS) {
    // The clear header is composed anew from `info` at each write, so it matches the text sealed
    // beside it.
    uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE];
    DescriptorComposeNoIOInfo(info, header);
    error = DescriptorFileEncrypt(static_cast<const char *>(text.data), text.size, header,
                                  info->descriptorKeySafe, &blob, &blobLength);
  }
  if (error == KESTOR_SUCCESS) {
    // The offset and size keep the write to the descriptor's own area. The `ddb` goes along only
    // when a comparison is asked for.
    error = DescriptorWriteBytes(info->fileName, info->embeddedOffset, info->embeddedSize,
                                 compare ? info->ddb : nullptr, blob, blobLength, created,
                                 info->fileName, info->lockDesc.lockTicket != nullptr, false);
  }
  Crypto_ZeroFree(blob, blobLength);
  // The composed text is the plain form of the descriptor, so it is zeroed whether or not the
  // write succeeded. The test covers a buffer that never received data.
  if (text.data != nullptr) {
    Util_Zero(text.data, text.size);
  }
  GrowBuf_Destroy(&text);
  return error;
}

// Seals a text that has no DescriptorInfo yet, under a new safe made from the ring.
// DescriptorWriteEncrypted, by contrast, reuses the safe that is already there.
KestorError DescriptorSealNewText(const KeySafeUserRing *ring, const char *text, size_t length,
                                  uint8_t **blob, size_t *blobLength) {
  *blob = nullptr;
  *blobLength = 0;
  KeySafe *safe = nullptr;
  KestorError error = KestorNewKeySafeFromUserRing(ring, &safe);
  if (error == KESTOR_SUCCESS) {
    // There is no DescriptorInfo to compose a clear header from, so all its bytes are zero.
    const uint8_t header[DESCRIPTOR_NOIO_INFO_SIZE] = {};
    error = DescriptorFileEncrypt(text, length, header, safe, blob, blobLength);
  }
  // The blob already carries the safe's exported text, so the object itself is not needed any
  // longer.
  KeySafe_Destroy(safe);
  return error;
}
