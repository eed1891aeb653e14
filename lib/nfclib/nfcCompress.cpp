/* Compression of NFC data: worst-case bounds, zlib, FastLZ and SkipZ. */
#include "nfclib/nfcCompress.h"

#include <zlib.h>

#include <cstring>

#include "nfclib/fastlz.h"
#include "nfclib/nfcMessage.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kFastLZMaxBuffer = uint64_t{1} << 31;
constexpr uint32_t kFastLZLevel2From = 65536;
constexpr uint32_t kSkipZWord = 8;
constexpr uint32_t kSkipZRecordHeader = 8;

uint64_t ZlibAddition(uint64_t n) {
  return n <= 1000 ? n * 1500 / 10000 : (n / 100) * 15;
}

uint64_t FastLZAddition(uint64_t n) {
  return n <= 100 ? n * 500 / 10000 + 1 : (n / 100) * 5 + 1;
}

uint32_t LoadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t LoadU64(const uint8_t *p) {
  return static_cast<uint64_t>(LoadU32(p)) | static_cast<uint64_t>(LoadU32(p + 4)) << 32;
}

void StoreU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void StoreU64(uint8_t *p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

bool IsZeroWord(const uint8_t *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word == 0;
}

/* The SkipZ output cursor; a write that would pass outMax marks the output as not fitting. */
struct SkipZOutput {
  uint8_t *base;
  uint32_t size;
  uint32_t pos;
  bool full;

  void PutRecord(uint32_t offset, const uint8_t *data, uint32_t count) {
    if (full || static_cast<uint64_t>(kSkipZRecordHeader) + count > size - pos) {
      full = true;
      return;
    }
    StoreU32(base + pos, offset);
    StoreU32(base + pos + 4, count);
    memcpy(base + pos + kSkipZRecordHeader, data, count);
    pos += kSkipZRecordHeader + count;
  }
};

/*
 * Finds, in the whole words from `p`, the first run of two or more zero words that is followed by
 * a non-zero word or by the end of the words. Gives the bytes before it and the run's bytes.
 */
bool FindZeroRun(const uint8_t *p, uint32_t words, uint32_t *before, uint32_t *runBytes) {
  uint32_t i = 0;
  while (i < words) {
    if (!IsZeroWord(p + static_cast<size_t>(i) * kSkipZWord)) {
      i++;
      continue;
    }
    uint32_t j = i + 1;
    while (j < words && IsZeroWord(p + static_cast<size_t>(j) * kSkipZWord)) {
      j++;
    }
    if (j - i >= 2) {
      *before = i * kSkipZWord;
      *runBytes = (j - i) * kSkipZWord;
      return true;
    }
    i = j;
  }
  return false;
}

/* Logs a payload that cannot be decoded; `what` names the fault. */
void LogBadPayload(const char *function, const char *what, uint32_t inSize, uint32_t outMax) {
  NfcLog_Error("%s: %s inSize=%I64u outMaxSize=%I64u.\n", function, what,
               static_cast<uint64_t>(inSize), static_cast<uint64_t>(outMax));
}

/* FastLZ's limits: both sizes below 2^31. */
bool FastLZSizesOk(const char *function, uint32_t inSize, uint32_t outMax) {
  if (inSize < kFastLZMaxBuffer && outMax < kFastLZMaxBuffer) {
    return true;
  }
  LogBadPayload(function, "Overly large buffer size(s)", inSize, outMax);
  return false;
}

/* One compression type's pair of functions. */
struct NfcCodec {
  bool (*compress)(const void *in, uint32_t inSize, void *out, uint32_t outMax, uint32_t *outSize);
  bool (*decompress)(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                     uint32_t *outSize);
};

const NfcCodec kZlibCodec = {
    .compress = NfcFssrvrCompressZlib,
    .decompress = NfcFssrvrDecompressZlib,
};

const NfcCodec kFastLZCodec = {
    .compress = NfcFssrvrCompressFastLZ,
    .decompress = NfcFssrvrDecompressFastLZ,
};

const NfcCodec kSkipZCodec = {
    .compress = NfcFssrvrCompressSkipZ,
    .decompress = NfcFssrvrDecompressSkipZ,
};

/* The codec of a type; NULL (logged for `function`) for type 0 and unknown types. */
const NfcCodec *CodecOf(uint32_t type, const char *function) {
  switch (type) {
    case NFC_COMPRESSION_ZLIB:
      return &kZlibCodec;
    case NFC_COMPRESSION_FASTLZ:
      return &kFastLZCodec;
    case NFC_COMPRESSION_SKIPZ:
      return &kSkipZCodec;
    default:
      NfcLog_Error("%s: Unknown/unsupported compression type %u\n", function, type);
      return nullptr;
  }
}

}  // namespace

uint32_t NfcFssrvrCompressOutputMaxSize(uint32_t type, uint32_t inSize, bool *overflow) {
  *overflow = false;
  uint64_t addition;
  switch (type) {
    case NFC_COMPRESSION_ZLIB:
      addition = ZlibAddition(inSize);
      break;
    case NFC_COMPRESSION_FASTLZ:
      addition = FastLZAddition(inSize);
      break;
    case NFC_COMPRESSION_SKIPZ:
      addition = NFC_SKIPZ_HEADER_SIZE;
      break;
    default:
      return 0;
  }
  uint64_t total = static_cast<uint64_t>(inSize) + addition;
  if (total > UINT32_MAX) {
    NfcLog_Error("%s: Input size is too large to fit in size type, inSize=%u.\n", __func__, inSize);
    *overflow = true;
    return 0;
  }
  return static_cast<uint32_t>(total);
}

bool NfcFssrvrCompress(uint32_t type, const void *in, uint32_t inSize, void *out, uint32_t outMax,
                       uint32_t *outSize) {
  const NfcCodec *codec = CodecOf(type, __func__);
  return codec != nullptr && codec->compress(in, inSize, out, outMax, outSize);
}

bool NfcFssrvrDecompress(uint32_t type, const void *in, uint32_t inSize, void *out, uint32_t outMax,
                         uint32_t *outSize) {
  const NfcCodec *codec = CodecOf(type, __func__);
  return codec != nullptr && codec->decompress(in, inSize, out, outMax, outSize);
}

bool NfcFssrvrCompressZlib(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                           uint32_t *outSize) {
  if (in == nullptr || inSize == 0 || out == nullptr) {
    return false;
  }
  z_stream stream{};
  int ret = deflateInit(&stream, 1);
  if (ret != Z_OK) {
    NfcLog_Error("%s: failure in zlib init, error = %d\n", __func__, ret);
    return false;
  }
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
  stream.avail_in = inSize;
  stream.next_out = static_cast<Bytef *>(out);
  stream.avail_out = outMax;
  ret = deflate(&stream, Z_FINISH);
  uint32_t written = static_cast<uint32_t>(stream.total_out);
  deflateEnd(&stream);
  if (ret == Z_OK || ret == Z_BUF_ERROR) {
    NfcLog_Error("%s: failed to deflate. Output buffer was too small.\n", __func__);
    return false;
  }
  if (ret != Z_STREAM_END) {
    NfcLog_Error("%s: failed to deflate, error = %d\n", __func__, ret);
    return false;
  }
  *outSize = written;
  return true;
}

bool NfcFssrvrDecompressZlib(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                             uint32_t *outSize) {
  if (in == nullptr || inSize == 0 || out == nullptr) {
    return false;
  }
  z_stream stream{};
  int ret = inflateInit(&stream);
  if (ret != Z_OK) {
    NfcLog_Info("%s: error in zlib initialization, error = %d\n", __func__, ret);
    return false;
  }
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
  stream.avail_in = inSize;
  stream.next_out = static_cast<Bytef *>(out);
  stream.avail_out = outMax;
  ret = inflate(&stream, Z_FINISH);
  uint32_t written = static_cast<uint32_t>(stream.total_out);
  bool consumedAll = stream.avail_in == 0;
  inflateEnd(&stream);
  // A stream without its final block is accepted; the caller checks the size produced.
  if (ret != Z_STREAM_END && ret != Z_OK && !(ret == Z_BUF_ERROR && consumedAll)) {
    NfcLog_Error("%s: failed to inflate, error = %d\n", __func__, ret);
    return false;
  }
  if (outSize != nullptr) {
    *outSize = written;
  }
  return true;
}

bool NfcFssrvrCompressFastLZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                             uint32_t *outSize) {
  if (!FastLZSizesOk(__func__, inSize, outMax)) {
    return false;
  }
  uint64_t minOut = inSize + FastLZAddition(inSize);
  if (outMax < minOut) {
    NfcLog_Error(
        "%s: Compression output buffer not large enough. inSize=%I64u outMaxSize=%I64u "
        "minOutSize = %I64u\n",
        __func__, static_cast<uint64_t>(inSize), static_cast<uint64_t>(outMax), minOut);
    return false;
  }
  int level = inSize < kFastLZLevel2From ? 1 : 2;
  size_t written = FastLZ_Compress(level, in, inSize, out, outMax);
  if (written == 0) {
    return false;  // empty input, or the output does not fit: the piece goes uncompressed
  }
  *outSize = static_cast<uint32_t>(written);
  return true;
}

bool NfcFssrvrDecompressFastLZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                               uint32_t *outSize) {
  if (!FastLZSizesOk(__func__, inSize, outMax)) {
    return false;
  }
  size_t written = FastLZ_Decompress(in, inSize, out, outMax);
  if (written == 0) {
    LogBadPayload(__func__, "Corrupt data or output buffer too small", inSize, outMax);
    return false;
  }
  if (outSize != nullptr) {
    *outSize = static_cast<uint32_t>(written);
  }
  return true;
}

bool NfcFssrvrCompressSkipZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                            uint32_t *outSize) {
  if ((in == nullptr && inSize > 0) || out == nullptr || outMax < NFC_SKIPZ_HEADER_SIZE) {
    return false;
  }
  const uint8_t *src = static_cast<const uint8_t *>(in);
  SkipZOutput dst{static_cast<uint8_t *>(out), outMax, NFC_SKIPZ_HEADER_SIZE, false};
  StoreU64(dst.base, inSize);

  uint32_t p = 0;
  uint32_t r = inSize;
  bool skipped = false;
  while (r >= kSkipZWord && !dst.full) {
    uint32_t before;
    uint32_t run;
    if (!FindZeroRun(src + p, r / kSkipZWord, &before, &run)) {
      break;
    }
    if (before > 0) {
      dst.PutRecord(p, src + p, before);
    }
    skipped = true;
    p += before + run;
    r -= before + run;
  }
  if (r > 0) {
    if (skipped) {
      dst.PutRecord(p, src + p, r);
    } else if (r <= dst.size - dst.pos) {
      memcpy(dst.base + dst.pos, src, r);
      dst.pos += r;
    } else {
      dst.full = true;
    }
  }
  if (dst.full) {
    return false;
  }
  // A record form of exactly length + 8 bytes would read back as the raw form: write that.
  if (skipped && dst.pos == static_cast<uint64_t>(inSize) + NFC_SKIPZ_HEADER_SIZE) {
    memcpy(dst.base + NFC_SKIPZ_HEADER_SIZE, src, inSize);
  }
  *outSize = dst.pos;
  return true;
}

bool NfcFssrvrDecompressSkipZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                              uint32_t *outSize) {
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  if (src == nullptr || inSize < NFC_SKIPZ_HEADER_SIZE) {
    LogBadPayload(__func__, "Corrupt data", inSize, outMax);
    return false;
  }
  uint64_t length = LoadU64(src);
  if (outSize != nullptr) {
    *outSize = static_cast<uint32_t>(length);
  }
  if (length > outMax) {
    LogBadPayload(__func__, "Output buffer too small", inSize, outMax);
    return false;
  }
  uint8_t none;
  if (dst == nullptr) {
    if (length > 0) {
      return false;
    }
    dst = &none;  // a zero length still walks the records, and copies need a real address
  }
  if (inSize == NFC_SKIPZ_HEADER_SIZE) {
    memset(dst, 0, length);
    return true;
  }
  if (inSize == length + NFC_SKIPZ_HEADER_SIZE) {
    memcpy(dst, src + NFC_SKIPZ_HEADER_SIZE, length);
    return true;
  }
  uint64_t pos = NFC_SKIPZ_HEADER_SIZE;
  uint64_t filled = 0;
  while (pos < inSize) {
    bool headerFits = inSize - pos >= kSkipZRecordHeader;
    uint64_t offset = headerFits ? LoadU32(src + pos) : 0;
    uint64_t count = headerFits ? LoadU32(src + pos + 4) : 0;
    // Records run forward, inside the length and inside the payload.
    if (!headerFits || offset < filled || offset + count > length ||
        count > inSize - pos - kSkipZRecordHeader) {
      LogBadPayload(__func__, "Corrupt data", inSize, outMax);
      return false;
    }
    memset(dst + filled, 0, offset - filled);
    memcpy(dst + offset, src + pos + kSkipZRecordHeader, count);
    filled = offset + count;
    pos += kSkipZRecordHeader + count;
  }
  memset(dst + filled, 0, length - filled);
  return true;
}
