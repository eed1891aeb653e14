/*
 * The encrypted-object back end ("encobj", type 7): an encrypted object lives inside another
 * object of the library (the inner object) that begins with a 36-byte header ("ENCOBJBE",
 * version, data offset, logical size, key-safe text length), the key safe's text at 4096, and
 * from the data offset the object's bytes encrypted sector by sector under a data key. The key is
 * generated at creation, sealed under the creator's key ring and unsealed at every open.
 *
 * Data is handled in units of 4096 bytes (eight sectors, each encrypted with its inner sector
 * number); a stored sector of zeros reads as zeros, so space never written reads as zeros. The
 * inner object always spans the data offset plus the logical size rounded up to a unit, and the
 * bytes past the logical size in its last unit are zero.
 *
 * All I/O is synchronous, through the front end on the inner handle. An open object belongs to
 * one caller at a time: a write's read-modify-write of its edge units and the header's logical
 * size take no lock. Own failures are code 20; the inner object's are passed up unchanged.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr const char kPrefix[] = "encobj://";
// sizeof counts the terminating NUL, so one is taken off: comparisons and skips cover the 9
// visible characters only.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr const char kMagic[] = "ENCOBJBE";
constexpr size_t kMagicLength = sizeof kMagic - 1;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kUnit = 4096;
constexpr uint64_t kSector = CRYPTO_DATAKEY_SECTOR_SIZE;
constexpr uint64_t kSectorsPerUnit = kUnit / kSector;
constexpr uint64_t kTextOffset = 4096;
// One read of this size brings in the header and up to 4096 bytes of text, so short texts need no
// second read. It is also the smallest data offset ParseHeader accepts, which keeps this read
// inside the inner object even when the logical size is 0.
constexpr uint64_t kFirstHeaderRead = 8192;
constexpr uint64_t kLargestDataOffset = 10485760;
// The data offset limit bites first: the text starts at 4096 and must end at or before the data,
// so an accepted text has at most 10485760 - 4096 = 10481664 bytes.
constexpr uint64_t kLargestTextLength = 10485760;
constexpr uint32_t kMaintenanceFlags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
// Flag bit of the size query: the answer comes from the header in memory and the inner object is
// not asked.
constexpr uint32_t kSizesHeaderOnly = 0x1;

/* Offsets of the header's fields. */
constexpr size_t kVersionAt = 8;
// The fields are packed without padding: 8 bytes of magic, 4 of version, then three 8-byte numbers
// at 12, 20 and 28, ending at 36. These three are not 8-byte aligned, so they are read and written
// with memcpy and not through a struct.
constexpr size_t kDataOffsetAt = 12;
constexpr size_t kLogicalSizeAt = 20;
constexpr size_t kTextLengthAt = 28;

// The header in memory. While an object is open this copy, not the stored one, decides offsets and
// sizes, and whoever changes logicalSize has to follow with WriteHeader. The data offset is fixed
// at creation; the other code only reads it.
struct EncObjHeader {
  uint64_t dataOffset;
  uint64_t logicalSize;
  uint64_t textLength;
  // ReadHeader adds a NUL that textLength does not count.
  char *text; /* the key safe's text, textLength bytes, owned */
};

// State of one open object. It owns the text, both keys and the inner handle, and EncObjBEClose
// gives them all up.
struct EncObjBEObject {
  // Has to stay the first member: the library holds a pointer to it, and AsEncObj casts that
  // pointer back to the whole struct.
  ObjLibBEObject head;
  EncObjHeader header;
  CryptoKey *key;
  CryptoDataKey *dataKey;
  ObjLibHandle inner;
};

// Valid only for objects made by EncObjBEOpen; nothing here checks the type.
EncObjBEObject *AsEncObj(ObjLibBEObject *object) {
  return reinterpret_cast<EncObjBEObject *>(object);
}

// Values already on a boundary stay as they are: with a unit of 4096, 0 gives 0, 4096 gives 4096
// and 4097 gives 8192. The result holds only while value + unit - 1 fits in 64 bits.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

uint64_t RoundDown(uint64_t value, uint64_t unit) {
  return value / unit * unit;
}

/* The data offset of a key-safe text of `length` bytes. */
uint64_t DataOffsetFor(uint64_t textLength) {
  // A text of 3000 bytes ends at 7096 and gives 8192; one of 5000 bytes ends at 9096 and gives
  // 12288. Because the result is a multiple of the unit, unit boundaries of the logical object and
  // of the inner object fall together, which the rounding of inner offsets in the read and write
  // paths relies on.
  return RoundUp(kTextOffset + textLength, kUnit);
}

ObjLibError OwnError() {
  return ObjLib_MakeError(OBJLIB_ENCOBJ, 0);
}

/* Buffers handed to the inner object are unit-aligned, as unbuffered managers require. */
uint8_t *NewBuffer(uint64_t size) {
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(size, kUnit));
  VERIFY(buffer != nullptr);
  // WriteHeader fills in only the fields and the text, so the zeros set here are what gets stored
  // in the gaps around them.
  memset(buffer, 0, size);
  return buffer;
}

// The contents are wiped because these buffers hold decrypted data in the read and write paths.
// The size only controls the wipe, so EncObjBEQueue may pass the used length that EncryptWrite
// reported, which can be less than was allocated. Null is accepted, as DecryptRead passes it when
// it needed no scratch unit.
void FreeBuffer(uint8_t *buffer, uint64_t size) {
  if (buffer != nullptr) {
    Util_Zero(buffer, size);
    Aligned_Free(buffer);
  }
}

// The pointer is cleared so that a second call, or one after a failed read, does nothing. The text
// is still sealed here, so it is freed without a wipe.
void FreeHeader(EncObjHeader *header) {
  free(header->text);
  header->text = nullptr;
}

// Takes the bytes in the machine's own order, the same way WriteHeader stores them, and accepts an
// unaligned address.
uint64_t GetU64(const uint8_t *at) {
  uint64_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

/* The identifier without the prefix; an identifier without it is used as it is, after the log
 * line when `func` is given. */
const char *InnerID(const char *objectID, const char *func) {
  // Only one prefix is removed. The result points into the caller's string and is valid only as
  // long as that string; EncObjBECreate therefore makes its own copy.
  if (strncmp(objectID, kPrefix, kPrefixLength) == 0) {
    return objectID + kPrefixLength;
  }
  if (func != nullptr) {
    LogInfo("OBJLIB-encObjBE : %s: Could not parse the object uri '%s'.\n", func, objectID);
  }
  return objectID;
}

/* Logs an inner or crypto failure of one step with its text and returns it. */
ObjLibError Failed(const char *format, const char *func, ObjLibError err) {
  // The format has to take exactly three arguments in this order: the function name, the error's
  // text and its 64-bit code. Returning the error unchanged lets callers log and return in one
  // statement.
  LogInfo(format, func, ObjLib_Err2String(err), err);
  return err;
}

constexpr const char kOpenFailed[] = "OBJLIB-encObjBE :%s: Failed to open object: %s (%I64u).\n";
constexpr const char kReadFailed[] = "OBJLIB-encObjBE : %s: Could not read header: %s (%I64u).\n";

/* Opens the inner object for the back end's own maintenance: read-write, unbuffered, no keys; a
 * failure is logged with `openText`. */
ObjLibError OpenForMaintenance(const char *innerID, const char *baseDir, uint32_t objClass,
                               const char *openText, const char *func, ObjLibHandle *handle) {
  ObjLibOpenParams params = {};
  params.objectID = innerID;
  params.flags = kMaintenanceFlags;
  params.openAction = FILEIO_OPEN;
  params.lockRetries = 0;
  params.ioMgrName = "Unbuf";
  params.baseDir = baseDir;
  // Without keys the inner object is opened as a plain one, so reads and writes through this
  // handle see the stored bytes, header included.
  params.keyRing = nullptr;
  params.objClass = objClass;
  ObjLibError err = ObjLib_Open(&params, handle);
  return ObjLib_IsSuccess(err) ? err : Failed(openText, func, err);
}

/* ---- The header ---------------------------------------------------------------------------- */

/* Checks the first 36 bytes; 20 after the log line when they are refused. */
ObjLibError ParseHeader(const uint8_t *bytes, EncObjHeader *header, const char *func) {
  // The checks run from the most general to the most specific: the magic first, then the version,
  // since the fields after them have a known meaning only for version 1.
  if (memcmp(bytes, kMagic, kMagicLength) != 0) {
    LogInfo(
        "OBJLIB-encObjBE :%s: Wrong header magic number: (%I64u). This does not look like an "
        "encrypted file.\n",
        func, GetU64(bytes));
    return OwnError();
  }
  uint32_t version;
  memcpy(&version, bytes + kVersionAt, sizeof version);
  if (version != kVersion) {
    LogInfo("OBJLIB-encObjBE :%s: EncObj version mismatch: (%d != %d).\n", func,
            static_cast<int32_t>(version), static_cast<int32_t>(kVersion));
    return OwnError();
  }
  // The fields are filled in before they are checked, so after a refusal the header may hold
  // values that must not be used. The text pointer is not touched here.
  header->dataOffset = GetU64(bytes + kDataOffsetAt);
  header->logicalSize = GetU64(bytes + kLogicalSizeAt);
  header->textLength = GetU64(bytes + kTextLengthAt);
  // This limit has to come before the offset check below: it keeps kTextOffset + textLength from
  // overflowing there, and it bounds the allocations ReadHeader makes from this number.
  if (header->textLength > kLargestTextLength) {
    LogInfo("OBJLIB-encObjBE :%s: Invalid key safe size in the header: (%I64u).\n", func,
            header->textLength);
    return OwnError();
  }
  /* The data may not begin inside the key safe's text, which a rewrite of the header would
   * otherwise spread over the first data. */
  if (header->dataOffset < kFirstHeaderRead || header->dataOffset > kLargestDataOffset ||
      header->dataOffset < kTextOffset + header->textLength) {
    LogInfo("OBJLIB-encObjBE :%s: Invalid data start offset in the header: (%I64u).\n", func,
            header->dataOffset);
    return OwnError();
  }
  return OBJLIB_SUCCESS;
}

// Reads in two stages, since the text's length is known only after the header is parsed. On
// failure the text pointer stays null, so callers may run FreeHeader on every path.
ObjLibError ReadHeader(ObjLibHandle inner, EncObjHeader *header, const char *func) {
  *header = {};
  uint64_t size = kFirstHeaderRead;
  uint8_t *bytes = NewBuffer(size);
  ObjLibError err = ObjLib_Read(inner, bytes, size, 0);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("%s: Failed to read from object.\n", func);
  } else {
    err = ParseHeader(bytes, header, func);
  }
  // True for texts longer than 4096 bytes. For one of 5000 bytes the buffer is replaced by one of
  // 12288 bytes and read again from offset 0, not from 8192, so the text sits at kTextOffset in
  // the buffer in both cases.
  if (ObjLib_IsSuccess(err) && header->textLength > kFirstHeaderRead - kTextOffset) {
    // Has to run before size changes, as the wipe needs the length of the old buffer.
    FreeBuffer(bytes, size);
    size = DataOffsetFor(header->textLength);
    bytes = NewBuffer(size);
    err = ObjLib_Read(inner, bytes, size, 0);
    if (!ObjLib_IsSuccess(err)) {
      LogInfo("%s: Failed to read keysafe blob.\n", func);
    }
  }
  if (ObjLib_IsSuccess(err)) {
    // One byte more than the text for the NUL; a text of length 0 becomes an empty string.
    header->text = static_cast<char *>(Util_MustMalloc(header->textLength + 1));
    memcpy(header->text, bytes + kTextOffset, header->textLength);
    header->text[header->textLength] = '\0';
  }
  FreeBuffer(bytes, size);
  return err;
}

/*
 * Opens the inner object for maintenance and reads its header. On success the caller frees the
 * header and closes the handle; on failure, logged with the failing step's text, both are done.
 */
ObjLibError OpenWithHeader(const char *innerID, const char *baseDir, uint32_t objClass,
                           const char *openText, const char *readText, const char *func,
                           ObjLibHandle *inner, EncObjHeader *header) {
  *header = {};
  ObjLibError err = OpenForMaintenance(innerID, baseDir, objClass, openText, func, inner);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  err = ReadHeader(*inner, header, func);
  if (!ObjLib_IsSuccess(err)) {
    // The result of Failed is not needed: the read error itself is returned, and the close that
    // follows does not replace it.
    Failed(readText, func, err);
    FreeHeader(header);
    ObjLib_Close(inner);
  }
  return err;
}

/* Writes the header with the data offset it holds and the text, up to the data. */
ObjLibError WriteHeader(ObjLibHandle inner, const EncObjHeader *header, const char *func) {
  uint64_t size = DataOffsetFor(header->textLength);
  // The write is capped at the data offset, so rewriting the header can never reach the data. With
  // a text of 3000 bytes and a data offset of 8192 it covers exactly 8192 bytes.
  size = size < header->dataOffset ? size : header->dataOffset;
  uint8_t *bytes = NewBuffer(size);
  memcpy(bytes, kMagic, kMagicLength);
  memcpy(bytes + kVersionAt, &kVersion, sizeof kVersion);
  memcpy(bytes + kDataOffsetAt, &header->dataOffset, sizeof header->dataOffset);
  memcpy(bytes + kLogicalSizeAt, &header->logicalSize, sizeof header->logicalSize);
  memcpy(bytes + kTextLengthAt, &header->textLength, sizeof header->textLength);
  // The text is stored again at each header write, even if only the logical size changed, so the
  // header passed in has to carry its text. It fits the buffer because the data offset is never
  // less than kTextOffset + textLength.
  memcpy(bytes + kTextOffset, header->text, header->textLength);
  ObjLibError err = ObjLib_Write(inner, bytes, size, 0);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("%s: Failed to write to object.\n", func);
  }
  FreeBuffer(bytes, size);
  return err;
}

/* ---- Sectors and units --------------------------------------------------------------------- */

bool SectorIsZero(const uint8_t *sector) {
  // Tells space that was never written from encrypted data. The scan stops at the first byte that
  // is not zero, so encrypted sectors are usually settled after a byte or two and only empty ones
  // are read in full.
  for (uint64_t i = 0; i < kSector; i++) {
    if (sector[i] != 0) {
      return false;
    }
  }
  return true;
}

/*
 * Encrypts or decrypts whole sectors in place; the first lies at inner byte `innerOffset`.
 * Decryption leaves stored sectors of zeros as zeros.
 */
ObjLibError CryptSectors(CryptoDataKey *dataKey, bool encrypt, uint64_t innerOffset,
                         uint8_t *bytes, uint64_t length) {
  // The sector number comes from the inner offset, not the logical one: with 512-byte sectors,
  // data at inner byte 8192 starts at sector 16. The same number is needed to decrypt, so stored
  // sectors cannot be moved to another place in the inner object. Offset and length have to be
  // multiples of a sector, as the divisions drop any rest.
  uint64_t first = innerOffset / kSector;
  uint64_t count = length / kSector;
  // The loop has no step of its own: i moves on by the zeros skipped and by each run handled.
  for (uint64_t i = 0; i < count;) {
    uint64_t run = 0;
    if (encrypt) {
      // Encryption takes everything in one run. Sectors of plain zeros are encrypted too, so only
      // space that was never written or was cleared on purpose is stored as zeros.
      run = count - i;
    } else {
      // Example with eight sectors, Z for stored zeros and D for data: Z Z D D Z D Z Z. The first
      // pass skips to 2 and decrypts 2 sectors, the second skips to 5 and decrypts 1, the third
      // skips to 8 and finds an empty run.
      while (i < count && SectorIsZero(bytes + i * kSector)) {
        i++;
      }
      while (i + run < count && !SectorIsZero(bytes + (i + run) * kSector)) {
        run++;
      }
      // Only zeros were left, so i has reached count and there is nothing to pass to the cipher.
      if (run == 0) {
        break;
      }
    }
    CryptoError err = CryptoDataKey_CryptSectors(encrypt, dataKey, first + i, run,
                                                 bytes + i * kSector, bytes + i * kSector);
    // Runs finished before the failure stay converted, so after an error the buffer may be part
    // plain and part encrypted and callers have to discard it.
    if (err != CRYPTO_ERROR_SUCCESS) {
      LogInfo("%s: Failed to encrypt/decrypt block: %s.\n", __func__, CryptoError_ToString(err));
      return OwnError();
    }
    i += run;
  }
  return OBJLIB_SUCCESS;
}

/* Reads the stored unit at `innerOffset` and decrypts it; `readText` and `decryptText` log the
 * failing step. */
ObjLibError ReadPlainUnit(EncObjBEObject *encObj, uint64_t innerOffset, uint8_t *unit,
                          const char *readText, const char *decryptText, const char *func) {
  // A whole unit is read even if the caller wants a few bytes of it. The offset has to be that of
  // a unit, and the unit has to exist; the inner object spans whole units, so this holds for the
  // last one too.
  ObjLibError err = ObjLib_Read(encObj->inner, unit, kUnit, innerOffset);
  if (!ObjLib_IsSuccess(err)) {
    return Failed(readText, func, err);
  }
  err = CryptSectors(encObj->dataKey, false, innerOffset, unit, kUnit);
  return ObjLib_IsSuccess(err) ? err : Failed(decryptText, func, err);
}

/* Decrypts the stored bytes of a read of `length` bytes at `innerOffset` in `buffer`. */
ObjLibError DecryptRead(EncObjBEObject *encObj, uint64_t innerOffset, uint8_t *buffer,
                        uint64_t length) {
  // The helpers log under the name of the slot they work for, so a failed request shows one name
  // in the log.
  const char *func = "EncObjBEQueue";
  uint64_t end = innerOffset + length;
  uint64_t pos = innerOffset;
  uint8_t *scratch = nullptr;
  ObjLibError err = OBJLIB_SUCCESS;
  // The caller's buffer already holds the stored bytes, but a cut unit may begin or end inside a
  // sector, which cannot be decrypted in part. Edge units are therefore read again in full into
  // scratch. Example: data offset 8192, offset 1000, length 10000 covers inner bytes 9192 to
  // 19192, handled as 3096 bytes from the first unit, 4096 whole and 2808 from the last.
  if (pos % kUnit != 0) {
    uint64_t unitStart = RoundDown(pos, kUnit);
    // A read that stays inside one unit ends at `end`, so pos reaches it here and the two steps
    // below have nothing to do.
    uint64_t unitEnd = unitStart + kUnit < end ? unitStart + kUnit : end;
    scratch = NewBuffer(kUnit);
    err = ReadPlainUnit(encObj, unitStart, scratch,
                        "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%I64u).\n",
                        "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s "
                        "(%I64u).\n",
                        func);
    if (ObjLib_IsSuccess(err)) {
      memcpy(buffer, scratch + (pos - unitStart), unitEnd - pos);
      pos = unitEnd;
    }
  }
  // pos is on a unit boundary now, unless the read is finished or has failed. Whole units are
  // decrypted where they lie, without a copy.
  uint64_t whole = RoundDown(end - pos, kUnit);
  if (ObjLib_IsSuccess(err) && whole > 0) {
    err = CryptSectors(encObj->dataKey, false, pos, buffer + (pos - innerOffset), whole);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE :%s: Failed to decrypt block: %s (%I64u).\n", func, err);
    }
    pos += whole;
  }
  if (ObjLib_IsSuccess(err) && pos < end) {
    // The unit allocated for the first edge is used again for the last.
    if (scratch == nullptr) {
      scratch = NewBuffer(kUnit);
    }
    err = ReadPlainUnit(encObj, pos, scratch,
                        "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%I64u).\n",
                        "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s "
                        "(%I64u).\n",
                        func);
    if (ObjLib_IsSuccess(err)) {
      // Replaces the undecrypted tail in the caller's buffer; the unit's bytes beyond the end of
      // the read stay in scratch and are wiped.
      memcpy(buffer + (pos - innerOffset), scratch, end - pos);
    }
  }
  FreeBuffer(scratch, kUnit);
  return err;
}

/* An edge unit of a write: the stored unit decrypted when it holds data, else zeros. */
ObjLibError EdgeUnit(EncObjBEObject *encObj, uint64_t unitStart, uint8_t *unit,
                     const char *readText, const char *decryptText) {
  const EncObjHeader &h = encObj->header;
  // Nothing is stored from the rounded logical size on, so a read there would run past the inner
  // object's end. With a logical size of 5000 the stored units are those at data bytes 0 and 4096;
  // the one at 8192 starts out as zeros. The subtraction cannot wrap, since a write's units never
  // begin before the data.
  if (unitStart - h.dataOffset >= RoundUp(h.logicalSize, kUnit)) {
    memset(unit, 0, kUnit);
    return OBJLIB_SUCCESS;
  }
  return ReadPlainUnit(encObj, unitStart, unit, readText, decryptText, "EncObjBEQueue");
}

/*
 * Encrypts a write of `length` bytes at `innerOffset` into whole units: *start gets the first
 * unit's inner offset, *buffer (NewBuffer, *size bytes) the encrypted units.
 */
ObjLibError EncryptWrite(EncObjBEObject *encObj, uint64_t innerOffset, const uint8_t *plain,
                         uint64_t length, uint64_t *start, uint8_t **buffer, uint64_t *size) {
  const char *func = "EncObjBEQueue";
  // Room for the worst case, where the write cuts into a unit at both ends. 4096 bytes at offset
  // 100 touch two units and need 8192 bytes; the formula gives 12288, so it is an upper bound, and
  // the true size is reported at the end.
  uint64_t capacity = RoundUp(length, kUnit) + 2 * kUnit;
  uint8_t *units = NewBuffer(capacity);
  uint8_t *out = units;
  // `done` counts the plain bytes consumed and `out` marks the end of the units built so far; the
  // three steps below share them.
  uint64_t done = 0;
  *start = RoundDown(innerOffset, kUnit);
  ObjLibError err = OBJLIB_SUCCESS;
  if (innerOffset % kUnit != 0) {
    uint64_t inUnit = innerOffset - *start;
    err = EdgeUnit(encObj, *start, out,
                   "OBJLIB-encObjBE :%s: Failed to read misaligned offset block: %s (%I64u).\n",
                   "OBJLIB-encObjBE :%s: Failed to decrypt misaligned offset block: %s (%I64u).\n");
    if (ObjLib_IsSuccess(err)) {
      // The smaller of the room left in the unit and the write itself. 100 bytes at position 4050
      // give 46 here and 54 to the last step; 10 bytes at that position are all taken here and the
      // later steps are skipped.
      done = kUnit - inUnit < length ? kUnit - inUnit : length;
      // The new bytes go over the decrypted old ones before the whole unit is encrypted, so the
      // neighbouring bytes of the unit keep their values.
      memcpy(out + inUnit, plain, done);
      err = CryptSectors(encObj->dataKey, true, *start, out, kUnit);
      if (!ObjLib_IsSuccess(err)) {
        Failed("OBJLIB-encObjBE :%s: Failed to encrypt misaligned offset block: %s (%I64u).\n",
               func, err);
      }
      out += kUnit;
    }
  }
  uint64_t whole = RoundDown(length - done, kUnit);
  if (ObjLib_IsSuccess(err) && whole > 0) {
    // The copy is needed because encryption works in place and the caller's data must stay as it
    // is.
    memcpy(out, plain + done, whole);
    err = CryptSectors(encObj->dataKey, true, innerOffset + done, out, whole);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE :%s: Failed to encrypt block: %s (%I64u).\n", func, err);
    }
    out += whole;
    done += whole;
  }
  if (ObjLib_IsSuccess(err) && done < length) {
    uint64_t unitStart = innerOffset + done;
    // The unit's bytes after the end of the write come from the stored unit or are zeros, which
    // keeps the bytes past the logical size zero.
    err = EdgeUnit(encObj, unitStart, out,
                   "OBJLIB-encObjBE :%s: Failed to read misaligned length block: %s (%I64u).\n",
                   "OBJLIB-encObjBE :%s: Failed to decrypt misaligned length block: %s (%I64u).\n");
    if (ObjLib_IsSuccess(err)) {
      memcpy(out, plain + done, length - done);
      err = CryptSectors(encObj->dataKey, true, unitStart, out, kUnit);
      if (!ObjLib_IsSuccess(err)) {
        Failed("OBJLIB-encObjBE :%s: Failed to encrypt misaligned length block: %s (%I64u).\n",
               func, err);
      }
      out += kUnit;
    }
  }
  if (!ObjLib_IsSuccess(err)) {
    // The full capacity is wiped here, as a failed step may have left plain bytes past the units
    // already counted.
    FreeBuffer(units, capacity);
    return err;
  }
  *buffer = units;
  *size = static_cast<uint64_t>(out - units);
  return OBJLIB_SUCCESS;
}

/*
 * Before the object shrinks to `size`: clears the dropped bytes of the unit that becomes the
 * last, so that growing again reads zeros. Whole dropped sectors become stored zeros; the sector
 * holding the new end is re-encrypted with zeros past it, which needs the data key (without one,
 * as for a shrink by identifier, that sector is left as it is).
 */
ObjLibError ClearDroppedTail(ObjLibHandle inner, CryptoDataKey *dataKey, const EncObjHeader &h,
                             uint64_t size) {
  // The number of bytes kept in the new last unit. When it is 0 the truncation itself drops
  // everything past the end, and when the object does not shrink nothing is dropped at all.
  uint64_t keep = size % kUnit;
  if (size >= h.logicalSize || keep == 0) {
    return OBJLIB_SUCCESS;
  }
  uint64_t unitStart = h.dataOffset + RoundDown(size, kUnit);
  uint8_t *unit = NewBuffer(kUnit);
  // Brings in the stored bytes, still encrypted, so that sectors wholly before the new end go back
  // unchanged.
  ObjLibError err = ObjLib_Read(inner, unit, kUnit, unitStart);
  // Example for a new size of 1000: sector 0 is left alone, sector 1 spans 512 to 1023 and loses
  // its last 24 bytes, and sectors 2 to 7 become stored zeros. For a new size of 1024 no sector
  // straddles the end, so the data key is not used.
  for (uint64_t s = 0; ObjLib_IsSuccess(err) && s < kSectorsPerUnit; s++) {
    uint8_t *sector = unit + s * kSector;
    uint64_t sectorStart = s * kSector;
    if (sectorStart >= keep) {
      memset(sector, 0, kSector);
    } else if (sectorStart + kSector > keep && dataKey != nullptr && !SectorIsZero(sector)) {
      // Both calls below need this same offset, as it determines the sector number. A straddling
      // sector that is stored as zeros does not get here: it already reads as zeros, and
      // decrypting it would turn it into noise.
      uint64_t innerOffset = unitStart + sectorStart;
      err = CryptSectors(dataKey, false, innerOffset, sector, kSector);
      if (ObjLib_IsSuccess(err)) {
        memset(sector + (keep - sectorStart), 0, kSector - (keep - sectorStart));
        err = CryptSectors(dataKey, true, innerOffset, sector, kSector);
      }
    }
  }
  if (ObjLib_IsSuccess(err)) {
    // Written only if every step succeeded, so after a crypto failure the stored unit is as it
    // was.
    err = ObjLib_Write(inner, unit, kUnit, unitStart);
  }
  FreeBuffer(unit, kUnit);
  return err;
}

/* Sets the inner object's size for a logical size; the shrunk unit's tail is cleared first. */
ObjLibError SizeInner(ObjLibHandle inner, CryptoDataKey *dataKey, const EncObjHeader &h,
                      uint64_t size, void *arg) {
  // The header still has to hold the old logical size here, because the comparison with it tells a
  // shrink from growth. If clearing fails, the inner object keeps its size.
  ObjLibError err = ClearDroppedTail(inner, dataKey, h, size);
  // With a data offset of 8192 and a size of 5000 the inner object becomes 8192 + 8192 = 16384
  // bytes long.
  return ObjLib_IsSuccess(err) ? ObjLib_Truncate(inner, h.dataOffset + RoundUp(size, kUnit), arg)
                               : err;
}

/* ---- Slots --------------------------------------------------------------------------------- */

/* Action 4 on an existing object: its data goes, its header and key safe stay, and it is sized
 * anew for the requested size. */
ObjLibError Recreate(const char *innerID, const char *directory, uint32_t objClass,
                     uint64_t size) {
  const char *func = "EncObjBECreate";
  ObjLibHandle inner = 0;
  EncObjHeader header;
  ObjLibError err =
      OpenWithHeader(innerID, directory, objClass, kOpenFailed,
                     "OBJLIB-encObjBE :%s: Failed to read EncObj header data: %s (%I64u).\n", func,
                     &inner, &header);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  // Cutting back to the data offset first is what discards the old data. Going straight to the new
  // size would keep the old sectors, and the unchanged key would decrypt them again.
  err = ObjLib_Truncate(inner, header.dataOffset, nullptr);
  if (ObjLib_IsSuccess(err)) {
    err = ObjLib_Truncate(inner, header.dataOffset + RoundUp(size, kUnit), nullptr);
  }
  if (!ObjLib_IsSuccess(err)) {
    Failed("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%I64u).\n", func, err);
  } else {
    // Changed only after both truncations worked, so the stored header is not touched when sizing
    // failed.
    header.logicalSize = size;
    err = WriteHeader(inner, &header, func);
  }
  FreeHeader(&header);
  ObjLib_Close(&inner);
  return err;
}

/* Steps 6 and 7 of create: the header and the creation size on the new inner object. */
ObjLibError WriteNewObject(const char *innerID, const char *directory, uint32_t objClass,
                           const EncObjHeader &header, uint64_t creationSize) {
  const char *func = "EncObjBECreate";
  ObjLibHandle inner = 0;
  ObjLibError err = OpenForMaintenance(innerID, directory, objClass, kOpenFailed, func, &inner);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  // The header goes in first and reaches only to the end of the text's last unit; the truncation
  // then extends the object to its full creation size.
  err = WriteHeader(inner, &header, func);
  if (!ObjLib_IsSuccess(err)) {
    Failed("OBJLIB-encObjBE :%s: Failed to write EncObj header data: %s (%I64u)\n.", func, err);
  } else {
    /* A new plain object is empty: sized here, the never-written data reads as stored zeros. */
    err = ObjLib_Truncate(inner, creationSize, nullptr);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%I64u).\n", func, err);
    }
  }
  ObjLib_Close(&inner);
  return err;
}

ObjLibError EncObjBECreate(ObjLibCreateParams *params) {
  ObjLibExtParams *ext = params->extParams;
  if (ext->extText != nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  if (params->objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  const char *func = __func__;
  // A private copy, because the path is used until the end, also while params->objectID is
  // replaced for the inner create.
  char *innerID = Util_MustStrdup(InnerID(params->objectID, nullptr));
  char *directory = nullptr;
  char *base = nullptr;
  // The directory of the inner identifier serves as the base directory for the later opens and for
  // the unlink; the base name is not needed.
  File_DirAndBase(innerID, &directory, &base);
  free(base);
  ObjLibError err = OBJLIB_SUCCESS;
  bool done = false;
  /* The inner identifier is asked about: this back end's own identifiers have no exists slot. */
  if (ObjLib_Exists(innerID)) {
    // An existing object satisfies this action as it is: nothing is opened or changed and success
    // is returned. With other actions than these two the code goes on, and the inner create
    // receives the action unchanged.
    if (params->openAction == FILEIO_OPEN_CREATE) {
      done = true;
    } else if (params->openAction == FILEIO_OPEN_CREATE_EMPTY) {
      err = Recreate(innerID, directory, ext->objClass, params->size);
      done = true;
    }
  }

  EncObjHeader header = {};
  size_t textLength = 0;
  if (!done) {
    CryptoKey *key = nullptr;
    /* Without a ring the key would be sealed for no one and the object never open again. */
    KeySafeError sealErr = ext->keyRing == nullptr
                               ? KEYSAFE_ERROR_PARAM
                               : KeySafe_Seal(ext->keyRing, &key, nullptr, &header.text,
                                              &textLength);
    // The plain key is not needed any longer: only its sealed text is stored, and EncObjBEOpen
    // gets the key back from that.
    CryptoKey_Free(key);
    if (sealErr != KEYSAFE_SUCCESS) {
      LogInfo("OBJLIB-encObjBE :%s: Failed to seal keySafe: %s (%d).\n", func,
              KeySafeError_ToString(sealErr), static_cast<int32_t>(sealErr));
      // Sealing comes before the inner create, so a failure here leaves no object behind.
      err = OwnError();
      done = true;
    }
  }
  if (!done) {
    /* The exported length counts the text's NUL, which is not stored. */
    header.textLength = textLength - 1;
    // Example: a text of 3000 bytes and a size of 10000 give a data offset of 8192 and a creation
    // size of 8192 + 12288 = 20480.
    header.dataOffset = DataOffsetFor(header.textLength);
    header.logicalSize = params->size;
    uint64_t creationSize = header.dataOffset + RoundUp(params->size, kUnit);

    // The caller's parameters are reused for the inner create. These four values are saved because
    // they are changed for it, and they are put back below whether or not it succeeds.
    KeySafeUserRing *ring = ext->keyRing;
    int32_t type = ext->beType;
    uint64_t size = params->size;
    char *objectID = params->objectID;
    int32_t innerType = 0;
    // The inner object's own type has to replace this back end's type; with the old one the create
    // would be aimed at this back end again.
    err = ObjLib_GetBEType(innerID, &innerType);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE :%s: Failed to get object type: %s (%I64u).\n", func, err);
    } else {
      // With no key ring the inner object is created as a plain one; the encryption is done here
      // only.
      ext->keyRing = nullptr;
      ext->beType = innerType;
      params->size = creationSize;
      // A heap copy, as the field is freed below. From the create on, the code names the new
      // object by this field and not by innerID, so it would follow an identifier that the call
      // had put in its place.
      params->objectID = Util_MustStrdup(innerID);
      err = ObjLib_Create(params);
      if (!ObjLib_IsSuccess(err)) {
        Failed("OBJLIB-encObjBE :%s: Cannot create the requested object : %s (%I64u).\n", func,
               err);
      } else {
        err = WriteNewObject(params->objectID, directory, ext->objClass, header, creationSize);
        if (!ObjLib_IsSuccess(err)) {
          // An object without a complete header could not be opened, so it is removed. The result
          // of the unlink is ignored in favour of the error that caused it.
          ObjLib_Unlink(params->objectID, 0, directory);
        }
      }
      free(params->objectID);
    }
    // Reached also when the type query failed and nothing was changed; the caller gets its
    // structure back as it passed it.
    ext->keyRing = ring;
    ext->beType = type;
    params->size = size;
    params->objectID = objectID;
  }
  Util_ZeroFreeString(header.text);
  free(directory);
  free(innerID);
  return err;
}

ObjLibError EncObjBEOpen(const ObjLibOpenParams *params, uint32_t recordSize,
                         ObjLibBEObject **object) {
  const char *func = __func__;
  // Works on a copy, so the caller's parameters stay as they are. Flags and open action reach the
  // inner object unchanged; only the identifier and the key ring differ.
  ObjLibOpenParams innerParams = *params;
  innerParams.objectID = InnerID(params->objectID, nullptr);
  innerParams.keyRing = nullptr;
  ObjLibHandle inner = 0;
  ObjLibError err = ObjLib_Open(&innerParams, &inner);
  if (!ObjLib_IsSuccess(err)) {
    return Failed("OBJLIB-encObjBE :%s: Failed to Open object: %s (%I64u).\n", func, err);
  }
  EncObjHeader header = {};
  CryptoKey *key = nullptr;
  CryptoDataKey *dataKey = nullptr;
  err = ReadHeader(inner, &header, func);
  if (!ObjLib_IsSuccess(err)) {
    Failed("OBJLIB-encObjBE :%s: Failed to read EncObj header data: %s (%I64u)\n.", func, err);
  } else {
    // The caller's key ring is used here, against the text from the header. It was kept from the
    // inner open, which handles a plain object.
    KeySafeError keyErr = KeySafe_ImportAndUnlockKey(nullptr, header.text, header.textLength,
                                                     params->keyRing, nullptr, &key);
    if (keyErr == KEYSAFE_SUCCESS) {
      size_t ivSize = CryptoCipher_GetIVSize(CryptoKey_GetCipher(key));
      uint8_t *iv = static_cast<uint8_t *>(Util_MustCalloc(1, ivSize));
      dataKey = CryptoDataKey_Create(key, iv, ivSize);
      free(iv);
    }
    // One test covers both failures: the data key is null if the key could not be unsealed and
    // also if it could not be made from the unsealed key. The second case has no key-safe error of
    // its own and is logged as KEYSAFE_ERROR_CRYPTO.
    if (dataKey == nullptr) {
      LogInfo("OBJLIB-encObjBE :%s: Failed to unseal keySafe: %s (%d).\n", func,
              KeySafeError_ToString(keyErr != KEYSAFE_SUCCESS ? keyErr : KEYSAFE_ERROR_CRYPTO),
              static_cast<int32_t>(keyErr != KEYSAFE_SUCCESS ? keyErr : KEYSAFE_ERROR_CRYPTO));
      err = OwnError();
    }
  }
  if (!ObjLib_IsSuccess(err)) {
    // The data key needs no release here, because every path that fails leaves it null.
    CryptoKey_Free(key);
    FreeHeader(&header);
    ObjLib_Close(&inner);
    return err;
  }
  // Allocated after the last step that can fail, so no error path has to undo it. The size passed
  // is that of the whole struct, with the library's part at its start.
  EncObjBEObject *encObj = reinterpret_cast<EncObjBEObject *>(
      ObjLibBENewObject(&objLibEncObjBE, sizeof(EncObjBEObject), recordSize, params->flags));
  // A shallow copy that hands the text over to the object, so the local header must not be freed.
  encObj->header = header;
  encObj->key = key;
  encObj->dataKey = dataKey;
  encObj->inner = inner;
  *object = &encObj->head;
  return OBJLIB_SUCCESS;
}

ObjLibError EncObjBEClose(ObjLibBEObject *object) {
  EncObjBEObject *encObj = AsEncObj(object);
  // The inner handle goes first. If closing it fails, the function returns before anything is
  // freed, and the object still has its keys and header.
  ObjLibError err = ObjLib_Close(&encObj->inner);
  if (!ObjLib_IsSuccess(err)) {
    return Failed("OBJLIB-encObjBE : %s: Could not close object handle: %s (%I64u).\n", __func__,
                  err);
  }
  // The data key was made from the key, so it is released before it.
  CryptoDataKey_Release(encObj->dataKey);
  CryptoKey_Free(encObj->key);
  Util_ZeroFreeString(encObj->header.text);
  free(encObj);
  return OBJLIB_SUCCESS;
}

ObjLibError EncObjBEUnlink(const char *objectID, uint32_t flags, const char *baseDir) {
  const char *func = __func__;
  const char *innerID = InnerID(objectID, func);
  ObjLibHandle inner = 0;
  EncObjHeader header;
  ObjLibError err =
      OpenWithHeader(innerID, baseDir, OBJLIB_CLASS_GENERIC,
                     "OBJLIB-encObjBE :%s: Failed to open object before unlinking: %s (%I64u).\n",
                     kReadFailed, func, &inner, &header);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  /* Shredding the only sealed copy of the key makes the data unreadable even if the delete
   * below fails. */
  CryptoError cryptoErr = CryptoRandom_GetBytes(header.text, header.textLength);
  if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
    LogInfo("%s: Failed to shred keySafeBlob: %s.\n", func, CryptoError_ToString(cryptoErr));
    err = OwnError();
  } else {
    err = WriteHeader(inner, &header, func);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE : %s: Could not Write header: %s (%I64u).\n", func, err);
    }
  }
  FreeHeader(&header);
  // Closed before the unlink so that this back end holds no handle on the object being deleted. A
  // close failure is reported only if no earlier step failed.
  ObjLibError closeErr = ObjLib_Close(&inner);
  if (ObjLib_IsSuccess(err) && !ObjLib_IsSuccess(closeErr)) {
    err = Failed("OBJLIB-encObjBE : %s: Could not close object handle: %s (%I64u).\n", func,
                 closeErr);
  }
  // If shredding, writing or closing failed, the object is not deleted and the caller gets that
  // error.
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  err = ObjLib_Unlink(innerID, flags, baseDir);
  return ObjLib_IsSuccess(err)
             ? err
             : Failed("OBJLIB-encObjBE : %s: Could not unlink object: %s (%I64u).\n", func, err);
}

ObjLibError EncObjBEQueue(ObjLibBEObject *object, const ObjLibIORequest *request) {
  const char *func = __func__;
  EncObjBEObject *encObj = AsEncObj(object);
  // Only a synchronous request with a single buffer that covers the whole length is taken, because
  // decryption needs the data in one piece and complete when the inner call returns.
  if (request->callback != nullptr || request->numEntries != 1 ||
      request->entries[0].len != request->length) {
    LogInfo("OBJLIB-encObjBE : %s: EncObj backend does not support asynchronous operations\n",
            func);
    return OBJLIB_INVALID;
  }
  EncObjHeader &h = encObj->header;
  // Callers count from the start of the data; the inner object counts from its header. With a data
  // offset of 8192, offset 100 is inner byte 8292.
  uint64_t innerOffset = request->offset + h.dataOffset;
  uint8_t *data = static_cast<uint8_t *>(request->entries[0].base);
  if (request->write == 0) {
    // Only the offset differs in the copy, so the inner read puts the stored bytes straight into
    // the caller's buffer, where DecryptRead converts them.
    ObjLibIORequest innerRequest = *request;
    innerRequest.offset = innerOffset;
    ObjLibError err = ObjLib_Queue(encObj->inner, &innerRequest);
    if (!ObjLib_IsSuccess(err)) {
      return Failed("OBJLIB-encObjBE :%s: Failed to read object data : %s (%I64u)\n.", func, err);
    }
    err = DecryptRead(encObj, innerOffset, data, request->length);
    return ObjLib_IsSuccess(err)
               ? err
               : Failed("OBJLIB-encObjBE :%s: Failed to decrypt object data : %s (%I64u)\n.",
                        func, err);
  }
  uint64_t start = 0;
  uint8_t *units = nullptr;
  uint64_t size = 0;
  // The caller's data is only read. What comes back is whole encrypted units, so `start` may lie
  // before the write's offset and `size` may exceed its length.
  ObjLibError err = EncryptWrite(encObj, innerOffset, data, request->length, &start, &units, &size);
  if (!ObjLib_IsSuccess(err)) {
    return Failed("OBJLIB-encObjBE :%s: Failed to encrypt object data : %s (%I64u)\n.", func, err);
  }
  err = ObjLib_Write(encObj->inner, units, size, start);
  FreeBuffer(units, size);
  if (!ObjLib_IsSuccess(err)) {
    return Failed("OBJLIB-encObjBE :%s: Failed to write object : %s (%I64u)\n.", func, err);
  }
  // The header is written only when the write ends past the logical size; overwriting existing
  // data leaves it alone. 4000 bytes at offset 3000 of an object of 5000 bytes make the size 7000.
  // The data is stored first, so the stored size does not cover bytes that have not been written.
  if (request->offset + request->length > h.logicalSize) {
    h.logicalSize = request->offset + request->length;
    err = WriteHeader(encObj->inner, &h, func);
    if (!ObjLib_IsSuccess(err)) {
      Failed("OBJLIB-encObjBE : %s: Could not Write header: %s (%I64u).\n", func, err);
    }
  }
  return err;
}

ObjLibError EncObjBETruncate(ObjLibBEObject *object, uint64_t size, void *arg) {
  EncObjBEObject *encObj = AsEncObj(object);
  ObjLibError err = SizeInner(encObj->inner, encObj->dataKey, encObj->header, size, arg);
  if (!ObjLib_IsSuccess(err)) {
    return Failed("OBJLIB-encObjBE :%s: Failed to truncate object : %s (%I64u)\n.", __func__, err);
  }
  // Set only after SizeInner, which needs the old size, and only if it succeeded.
  encObj->header.logicalSize = size;
  err = WriteHeader(encObj->inner, &encObj->header, __func__);
  return ObjLib_IsSuccess(err)
             ? err
             : Failed("OBJLIB-encObjBE : %s: Could not Write header: %s (%I64u).\n", __func__, err);
}

ObjLibError EncObjBETruncateByObjID(const char *objectID, uint64_t size, uint32_t objClass,
                                    void *arg) {
  const char *func = __func__;
  const char *innerID = InnerID(objectID, func);
  ObjLibHandle inner = 0;
  EncObjHeader header;
  ObjLibError err =
      OpenWithHeader(innerID, nullptr, objClass, kOpenFailed, kReadFailed, func, &inner, &header);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  // There is no key ring in this call and so no data key; clearing works on whole sectors only.
  // Growing, or shrinking to a multiple of the sector size, needs no key.
  err = SizeInner(inner, nullptr, header, size, arg);
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-encObjBE : %s: Could not truncate by objID '%s'.\n", func, objectID);
  } else {
    header.logicalSize = size;
    err = WriteHeader(inner, &header, func);
  }
  FreeHeader(&header);
  ObjLib_Close(&inner);
  return err;
}

ObjLibError EncObjBEGetAllocSize(ObjLibBEObject *object, uint32_t flags,
                                 ObjLibSizeInfo *sizeInfo) {
  EncObjBEObject *encObj = AsEncObj(object);
  *sizeInfo = {};
  // When the inner object is not asked, the fields other than the logical size stay zero.
  if ((flags & kSizesHeaderOnly) == 0) {
    ObjLibError err = ObjLib_GetAllocSize(encObj->inner, flags, sizeInfo);
    if (!ObjLib_IsSuccess(err)) {
      return Failed("OBJLIB-encObjBE :%s: Failed to get object size: %s (%I64u)\n.", __func__,
                    err);
    }
  }
  // Replaces the inner object's figure, which would include the header area and the rounding to a
  // unit: 10000 logical bytes behind a data offset of 8192 take an inner object of 20480.
  sizeInfo->logicalSize = encObj->header.logicalSize;
  return OBJLIB_SUCCESS;
}

ObjLibError EncObjBEUriForName(const void *, const char *name, char **uri) {
  if (name == nullptr || uri == nullptr) {
    LogInfo("OBJLIB-encObjBE : %s: Failed to generate URI. Bad arguments.\n", __func__);
    return OBJLIB_INVALID;
  }
  *uri = Str_AllocFormatOrPanic(nullptr, "%s%s", kPrefix, name);
  return OBJLIB_SUCCESS;
}

// Swaps the handle only. The previous one is not closed here, and the header and keys stay in use,
// so the new handle has to refer to an object with the same layout and data key.
ObjLibError EncObjBESetInnerHandle(ObjLibBEObject *object, uint32_t handle) {
  AsEncObj(object)->inner = handle;
  return OBJLIB_SUCCESS;
}

// The object keeps the handle, and EncObjBEClose will still close it.
ObjLibError EncObjBEGetInnerHandle(ObjLibBEObject *object, uint32_t *handle) {
  *handle = AsEncObj(object)->inner;
  return OBJLIB_SUCCESS;
}

/* ---- Slots forwarded to the inner handle --------------------------------------------------- */

/* The front-end call's result, logged with `text` on failure. */
ObjLibError Forwarded(ObjLibError err, const char *text, const char *func) {
  // The text takes one argument, the function name, unlike those given to Failed. The call has
  // already been made when this runs, as its result is the first argument.
  if (!ObjLib_IsSuccess(err)) {
    LogInfo(text, func);
  }
  return err;
}

ObjLibHandle InnerOf(ObjLibBEObject *object) {
  return AsEncObj(object)->inner;
}

ObjLibError EncObjBEIoctl(ObjLibBEObject *object, const ObjLibIoctlRequest *request) {
  // The cast only fits the front end's parameter type; the request is passed on as it is, with no
  // offset translated.
  return Forwarded(ObjLib_Ioctl(InnerOf(object), const_cast<ObjLibIoctlRequest *>(request)),
                   "OBJLIB-encObjBE : %s: IOCTL on object failed.\n", __func__);
}

uint8_t EncObjBEWait(ObjLibBEObject *object, uint32_t arg1, uint64_t arg2) {
  uint8_t answer = ObjLib_Wait(InnerOf(object), arg1, arg2);
  // Any answer other than 0 is logged as a failure, then returned unchanged.
  if (answer != 0) {
    LogInfo("OBJLIB-encObjBE : %s: Failed to wait for IO.\n", __func__);
  }
  return answer;
}

ObjLibError EncObjBEIsAsync(ObjLibBEObject *object, bool *isAsync) {
  return Forwarded(ObjLib_IsHandleAsync(InnerOf(object), isAsync),
                   "OBJLIB-encObjBE : %s: ObjLib_IsHandleAsync failed.\n", __func__);
}

ObjLibError EncObjBESync(ObjLibBEObject *object) {
  // Nothing is held back in this back end: data and header changes go to the inner object within
  // the call that makes them, so syncing the inner handle is enough.
  return Forwarded(ObjLib_Sync(InnerOf(object)),
                   "OBJLIB-encObjBE : %s: Failed to sync object state.\n", __func__);
}

ObjLibError EncObjBEForceSyncMode(ObjLibBEObject *object, uint8_t on) {
  return Forwarded(ObjLib_ForceSyncMode(InnerOf(object), on),
                   "OBJLIB-encObjBE : %s: Unable to force sync mode.\n", __func__);
}

ObjLibError EncObjBEPrepareSnapshot(ObjLibBEObject *object, ObjLibSnapshotRequest *request) {
  return Forwarded(ObjLib_PrepareSnapshot(InnerOf(object), request),
                   "OBJLIB-encObjBE : %s: Object prepare snapshot failed.\n", __func__);
}

ObjLibError EncObjBESnapshot(ObjLibBEObject *object, ObjLibSnapshotRequest *request) {
  return Forwarded(ObjLib_Snapshot(InnerOf(object), request),
                   "OBJLIB-encObjBE : %s: Unable to snapshot the object.\n", __func__);
}

ObjLibError EncObjBERevertSnapshot(ObjLibBEObject *object, ObjLibBEObject *second, void *arg) {
  // Both objects have to belong to this back end, since the second is cast in the same way as the
  // first.
  return Forwarded(ObjLib_RevertSnapshot(InnerOf(object), InnerOf(second), arg),
                   "OBJLIB-encObjBE : %s: Object revert snapshot failed.\n", __func__);
}

ObjLibError EncObjBEGetAllocatedChunks(ObjLibBEObject *object, uint64_t offset, void *arg1,
                                       void *arg2, void *arg3, void *arg4) {
  // The start is moved past the header area, as the inner object's map counts from its own first
  // byte.
  return Forwarded(
      ObjLib_GetAllocatedSectorChunksInRange(InnerOf(object),
                                             offset + AsEncObj(object)->header.dataOffset, arg1,
                                             arg2, arg3, arg4),
      "OBJLIB-encObjBE : %s: Unable to get allocated bit map.\n", __func__);
}

ObjLibError EncObjBEClone(ObjLibBEObject *object, ObjLibCloneRequest *request) {
  return Forwarded(ObjLib_Clone(InnerOf(object), request),
                   "OBJLIB-encObjBE : %s: Object Clone failed.\n", __func__);
}

ObjLibError EncObjBEGetBlockSize(ObjLibBEObject *object, uint64_t *blockSize) {
  return Forwarded(ObjLib_GetBlockSize(InnerOf(object), blockSize),
                   "OBJLIB-encObjBE : %s: Failed to get object block size.\n", __func__);
}

ObjLibError EncObjBESetOpenFlags(ObjLibBEObject *object, uint32_t flags, uint8_t set) {
  return Forwarded(ObjLib_SetOpenFlags(InnerOf(object), flags, set),
                   "OBJLIB-encObjBE : %s: Failed to set open flags.\n", __func__);
}

// The table through which the library reaches this back end. Slots left null are operations it
// does not provide. Designated initializers in C++ have to follow the order of the struct's
// members, so a new slot goes in at its declared place.
const ObjLibBEOps kEncObjOps = {
    .init = nullptr,
    .exit = nullptr,
    .create = EncObjBECreate,
    .openObject = EncObjBEOpen,
    .close = EncObjBEClose,
    .getOpenFlags = ObjLibBEGetOpenFlags,
    .fullPath = nullptr,
    .unlinkObject = EncObjBEUnlink,
    .queue = EncObjBEQueue,
    .ioctl = EncObjBEIoctl,
    .wait = EncObjBEWait,
    .truncate = EncObjBETruncate,
    .truncateByObjID = EncObjBETruncateByObjID,
    .getAllocSize = EncObjBEGetAllocSize,
    .getAllocSizeByPath = nullptr,
    .setAllocSize = nullptr,
    .supportsSize = nullptr,
    .unused17 = nullptr,
    .isAsync = EncObjBEIsAsync,
    .sync = EncObjBESync,
    .forceSyncMode = EncObjBEForceSyncMode,
    .exists = nullptr,
    .getRenameFileSet = nullptr,
    .createExtParams = nullptr,
    .getExtParams = nullptr,
    .copyExtParams = nullptr,
    .cloneExtParams = nullptr,
    .acceptParamKind = nullptr,
    .freeExtParams = nullptr,
    .prepareSnapshot = EncObjBEPrepareSnapshot,
    .snapshot = EncObjBESnapshot,
    .revertSnapshot = EncObjBERevertSnapshot,
    .unused32 = nullptr,
    .unused33 = nullptr,
    .getAllocatedChunks = EncObjBEGetAllocatedChunks,
    .diffAllocatedChunks = nullptr,
    .unused36 = nullptr,
    .unused37 = nullptr,
    .clone = EncObjBEClone,
    .objectIDForPath = nullptr,
    .slot40 = nullptr,
    .unused41 = nullptr,
    .getBlockSize = EncObjBEGetBlockSize,
    .getMaxSize = nullptr,
    .slot44 = nullptr,
    .slot45 = nullptr,
    .setOpenFlags = EncObjBESetOpenFlags,
    .uriForName = EncObjBEUriForName,
    .finalizeCreate = nullptr,
    .glidraHintBegin = nullptr,
    .unused50 = nullptr,
    .glidraHintComplete = nullptr,
    .err2MsgString = nullptr,
    .slot53 = nullptr,
    .unused54 = {},
    .setInnerHandle = EncObjBESetInnerHandle,
    .getInnerHandle = EncObjBEGetInnerHandle,
    .unused61 = nullptr,
};

// The list ends with a null pointer, which has to stay last when a name is added.
const char *const kEncObjCaps[] = {"namespaceFileNeeded", "snapshotPrepare", nullptr};

}  // namespace

// The one definition here outside the unnamed namespace. EncObjBEOpen passes its address to
// ObjLibBENewObject, which ties each open object to this table.
const ObjLibBEDesc objLibEncObjBE = {
    .name = "encobj",
    .ops = &kEncObjOps,
    .capabilities = kEncObjCaps,
    .unused = nullptr,
    .classes = nullptr,
};
