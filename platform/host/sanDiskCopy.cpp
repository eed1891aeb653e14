/*
 * Reads a whole disk through the "san" plug-in's function table and, for a backup, streams it into
 * a local file and hashes the result. CopySanDisk creates the file and runs ReadSanDisk with a
 * sink that writes each piece; a false from the sink ends the read. ReadSanDisk follows a
 * successful init with exit and a successful open with close before it. It fills in the capacity
 * before the first piece, since the sink's progress report reads it.
 */
#include "host/sanDiskCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/hostChecksum.h"
#include "host/qelKestorHost.h"
#include "public/memaligned.h"

namespace QelKestorHost {

namespace {

constexpr uint32_t kOpenReadOnly = 0x4;
constexpr char kScheme[] = "san://";
/* The plug-in's LUN reads are unbuffered: memory of whole pages is read into in place. */
constexpr size_t kPieceAlignment = 4096;

struct AlignedFree {
  void operator()(uint8_t *block) const { Aligned_Free(block); }
};

std::string Failure(const std::string &step, QelError error) {
  return step + " failed with code " + std::to_string(static_cast<unsigned long long>(error));
}

}  // namespace

const KestorPluginDescriptor *FindSanPlugin(KestorPluginList plugins) {
  for (; plugins != nullptr && *plugins != nullptr; plugins++) {
    if ((*plugins)->name != nullptr && std::strcmp((*plugins)->name, "san") == 0) {
      return *plugins;
    }
  }
  return nullptr;
}

bool ReadSanDisk(const KestorPluginDescriptor &plugin, const std::string &token,
                 const PieceSink &sink, uint64_t *capacity, std::string *why) {
  Callbacks callbacks = GetCallbacks();
  QelError error = plugin.init(callbacks.log, callbacks.warning, callbacks.panic);
  if (error != QEL_OK) {
    *why = Failure("Init of the \"san\" plug-in", error);
    return false;
  }
  // The host hands the plug-in the rest of a "san://rest" path.
  std::string rest = token.starts_with(kScheme) ? token.substr(std::strlen(kScheme)) : token;
  KestorPluginDiskInfo *info = nullptr;
  error = plugin.open(rest.c_str(), kOpenReadOnly, &info);
  if (error != QEL_OK) {
    // Init has succeeded and must be undone, but there is no open disk to close.
    plugin.exit();
    *why = Failure("Opening the disk", error);
    return false;
  }
  const uint64_t sectors = info->capacitySectors;
  *capacity = sectors * 512;
  std::unique_ptr<uint8_t, AlignedFree> piece(
      static_cast<uint8_t *>(Aligned_Malloc(kRingPieceSectors * 512, kPieceAlignment)));
  // A failed allocation does not return here: ok skips the loop, and control still reaches close
  // and exit.
  bool ok = piece != nullptr;
  if (!ok) {
    *why = "no memory for a piece";
  }
  for (uint64_t sector = 0; ok && sector < sectors;) {
    // The last piece may be short: with 10 sectors left it is 10 sectors, 5120 bytes.
    uint64_t count = std::min<uint64_t>(kRingPieceSectors, sectors - sector);
    error = plugin.readWrite(info, true, sector, count, piece.get(), nullptr, nullptr);
    if (error != QEL_OK) {
      *why = Failure("Reading the disk at sector " + std::to_string(sector), error);
      ok = false;
    } else if (!sink(sector, piece.get(), count * 512)) {
      ok = false;
    } else {
      sector += count;
    }
  }
  error = plugin.close(info);
  plugin.exit();
  // A close error is reported only if nothing failed earlier, so the first reason survives.
  if (ok && error != QEL_OK) {
    *why = Failure("Closing the disk", error);
    ok = false;
  }
  return ok;
}

bool CopySanDisk(const KestorPluginDescriptor &plugin, const std::string &token,
                 const std::string &localFile, const CopyProgress &progress, NetworkDiskCopy *copy,
                 std::string *why) {
  FILE *out = std::fopen(localFile.c_str(), "wb");
  if (out == nullptr) {
    *why = "cannot create " + localFile;
    return false;
  }
  uint64_t capacity = 0;
  // Tells a failed file write apart from a plug-in failure, whose reason is already in *why.
  bool written = true;
  bool ok = ReadSanDisk(
      plugin, token,
      [&](uint64_t sector, const uint8_t *data, size_t length) {
        written = std::fwrite(data, 1, length, out) == length;
        if (written && progress) {
          progress(sector * 512 + length, capacity);
        }
        return written;
      },
      &capacity, why);
  // The fclose comes first in the condition so that it runs even after a failed write; buffered
  // data may also fail only here.
  written = std::fclose(out) == 0 && written;
  if (!written) {
    *why = "cannot write " + localFile;
    return false;
  }
  if (ok) {
    copy->capacity = capacity;
    // Hashing needs the closed file, with its buffers flushed.
    copy->sha256 = FileSha256(localFile);
  }
  return ok;
}

}  // namespace QelKestorHost
