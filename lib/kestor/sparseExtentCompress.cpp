/*
 * Compressed grains: the table of algorithms (1 is deflate through zlib at its fastest level),
 * the packing of a grain behind its marker with the optional seal of an encrypted disk, and the
 * unpacking of a grain read back.
 */
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

/* The stream layout this code was written for; zlib checks its own against it. */
constexpr char kZlibVersion[] = "1.2.8";

void LogZlibVersionOnce() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    LogInfo("Using zlib version %s\n", zlibVersion());
  }
}

const char *StreamMessage(const z_stream &stream, int status) {
  return stream.msg != nullptr ? stream.msg : zError(status);
}

uint64_t DeflateBound(uint64_t inputBytes) {
  return (inputBytes >> 9) + 13;
}

bool CompressionDeflate(const IOVecEntry *input, uint32_t numInput, uint8_t *output,
                        uint64_t capacity, uint64_t *outputBytes) {
  LogZlibVersionOnce();
  z_stream stream = {};
  int status = deflateInit_(&stream, Z_BEST_SPEED, kZlibVersion, sizeof stream);
  if (status != Z_OK) {
    LogInfo("Deflate failed (%s)\n", StreamMessage(stream, status));
    return false;
  }
  stream.next_out = output;
  stream.avail_out = static_cast<uInt>(std::min<uint64_t>(capacity, UINT32_MAX));
  bool ok = true;
  for (uint32_t i = 0; i < numInput && ok; i++) {
    bool last = i + 1 == numInput;
    stream.next_in = static_cast<Bytef *>(input[i].base);
    stream.avail_in = static_cast<uInt>(input[i].len);
    status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    ok = last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0;
  }
  if (numInput == 0) {
    status = deflate(&stream, Z_FINISH);
    ok = status == Z_STREAM_END;
  }
  if (!ok) {
    LogInfo("Deflate failed (%s)\n", StreamMessage(stream, status));
  }
  *outputBytes = stream.total_out;
  deflateEnd(&stream);
  return ok;
}

uint64_t CompressionInflate(const uint8_t *input, uint64_t inputBytes, uint64_t skip,
                            const IOVecEntry *output, uint32_t numOutput, uint64_t bytesAfter) {
  LogZlibVersionOnce();
  z_stream stream = {};
  int status = inflateInit_(&stream, kZlibVersion, sizeof stream);
  if (status != Z_OK) {
    LogInfo("Inflate failed (%s)\n", StreamMessage(stream, status));
    return SPARSE_DATA_ERROR;
  }
  stream.next_in = const_cast<Bytef *>(input);
  stream.avail_in = static_cast<uInt>(inputBytes);
  uint8_t scratch[512];
  status = Z_OK;
  while (skip > 0 && status == Z_OK) {
    uInt step = static_cast<uInt>(std::min<uint64_t>(skip, sizeof scratch));
    stream.next_out = scratch;
    stream.avail_out = step;
    status = inflate(&stream, Z_SYNC_FLUSH);
    skip -= step - stream.avail_out;
    if (status == Z_OK && stream.avail_out == step) {
      status = Z_DATA_ERROR; /* no progress: the stream is short */
    }
  }
  bool ended = false;
  for (uint32_t i = 0; i < numOutput && status == Z_OK; i++) {
    stream.next_out = static_cast<Bytef *>(output[i].base);
    stream.avail_out = static_cast<uInt>(output[i].len);
    while (stream.avail_out > 0 && status == Z_OK) {
      uInt before = stream.avail_out;
      status = inflate(&stream, Z_SYNC_FLUSH);
      if (status == Z_OK && stream.avail_out == before) {
        status = Z_DATA_ERROR;
      }
    }
    if (status == Z_STREAM_END) {
      ended = stream.avail_out == 0 && i + 1 == numOutput;
    }
  }
  bool ok = status == Z_OK || (status == Z_STREAM_END && ended && bytesAfter == 0);
  if (!ok) {
    LogInfo("Inflate failed (%s)\n", StreamMessage(stream, status));
  }
  inflateEnd(&stream);
  return ok ? 0 : SPARSE_DATA_ERROR;
}

const CompressionAlgorithm kDeflate = {
    .bound = DeflateBound,
    .compress = CompressionDeflate,
    .decompress = CompressionInflate,
};

uint32_t MarkerBytes(bool markers) {
  return markers ? SPARSE_MARKER_BYTES : SPARSE_SIZE_ONLY_MARKER_BYTES;
}

size_t SealOverhead(CryptoDataKey *dataKey, uint64_t bytes) {
  return dataKey != nullptr ? CryptoDataKey_MACOverhead(dataKey, bytes) : 0;
}

uint32_t SizeField(const uint8_t *buffer, bool markers) {
  uint32_t size = 0;
  memcpy(&size, buffer + (markers ? 8 : 0), sizeof size);
  return size;
}

}  // namespace

const CompressionAlgorithm *Compression_GetAlgorithm(uint16_t number) {
  return number == SPARSE_COMPRESSION_DEFLATE ? &kDeflate : nullptr;
}

uint64_t SparsePackedBound(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                           uint64_t grainSectors) {
  uint64_t grainBytes = grainSectors * 512;
  uint64_t seal = dataKey != nullptr ? CryptoDataKey_MaxMACOverhead(dataKey) : 0;
  return (grainBytes + algorithm->bound(grainBytes) + SPARSE_MARKER_BYTES + seal + 511) / 512 *
         512;
}

bool SparseCompressGrain(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                         uint64_t grainSector, const IOVecEntry *input, uint32_t numInput,
                         uint64_t grainSectors, bool markers, SparsePackedGrain *packed,
                         uint64_t *packedSectors) {
  uint64_t capacity = SparsePackedBound(algorithm, dataKey, grainSectors);
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(capacity, SPARSE_ALIGNMENT));
  VERIFY(buffer != nullptr);
  uint32_t markerBytes = MarkerBytes(markers);
  size_t maxSeal = dataKey != nullptr ? CryptoDataKey_MaxMACOverhead(dataKey) : 0;
  uint64_t compressed = 0;
  if (!algorithm->compress(input, numInput, buffer + markerBytes,
                           capacity - markerBytes - maxSeal, &compressed)) {
    Aligned_Free(buffer);
    return false;
  }
  VERIFY(compressed <= UINT32_MAX);
  uint32_t size = static_cast<uint32_t>(compressed);
  if (markers) {
    memcpy(buffer, &grainSector, sizeof grainSector);
  }
  memcpy(buffer + (markers ? 8 : 0), &size, sizeof size);
  size_t seal = SealOverhead(dataKey, size);
  if (dataKey != nullptr &&
      CryptoDataKey_EncryptWithMAC(dataKey, grainSector, buffer + markerBytes, size, seal,
                                   buffer + (markers ? 8 : 0), sizeof size) != 0) {
    LogInfo("KESTOR-SPARSE: Failed to seal compressed grain at sector %I64u.\n", grainSector);
    Aligned_Free(buffer);
    return false;
  }
  uint64_t used = markerBytes + size + seal;
  uint64_t padded = (used + 511) / 512 * 512;
  memset(buffer + used, 0, padded - used);
  packed->buffer = buffer;
  packed->packedBytes = static_cast<uint32_t>(padded);
  packed->grainBytes = grainSectors * 512;
  *packedSectors = padded / 512;
  return true;
}

uint64_t SparsePackedLength(CryptoDataKey *dataKey, const uint8_t *buffer, bool markers) {
  uint32_t size = SizeField(buffer, markers);
  return MarkerBytes(markers) + static_cast<uint64_t>(size) + SealOverhead(dataKey, size);
}

uint64_t SparseUnpackGrain(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                           uint8_t *buffer, uint64_t readBytes, uint64_t expectedSector,
                           bool markers, uint64_t grainBytes, uint64_t skip,
                           const IOVecEntry *output, uint32_t numOutput, uint64_t outputBytes) {
  uint32_t markerBytes = MarkerBytes(markers);
  if (readBytes < markerBytes) {
    return SPARSE_DATA_ERROR;
  }
  if (markers) {
    uint64_t sector = 0;
    memcpy(&sector, buffer, sizeof sector);
    if (sector != expectedSector) {
      return SPARSE_DATA_ERROR;
    }
  }
  uint32_t size = SizeField(buffer, markers);
  size_t seal = SealOverhead(dataKey, size);
  if (static_cast<uint64_t>(size) + seal + markerBytes > readBytes) {
    return SPARSE_DATA_ERROR;
  }
  if (dataKey != nullptr &&
      CryptoDataKey_DecryptWithMAC(dataKey, expectedSector, buffer + markerBytes, size, seal,
                                   buffer + (markers ? 8 : 0), sizeof size) != 0) {
    return SPARSE_DATA_ERROR;
  }
  uint64_t after = grainBytes > skip + outputBytes ? grainBytes - skip - outputBytes : 0;
  return algorithm->decompress(buffer + markerBytes, size, skip, output, numOutput, after);
}
